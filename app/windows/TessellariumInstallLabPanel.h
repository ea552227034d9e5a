#pragma once

#include "core/TessellariumLanguage.h"
#include "core/runtime/Published.h"
#include "core/runtime/TaskHandle.h"

#include <QWidget>

#include <functional>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <vector>

class QLabel;
class QPushButton;
class QUrl;
class QVBoxLayout;

namespace tess {

class TessellariumDiagnosticsDialGrid;
class TessellariumInstallLabController;

// The diagnostics window's Install Lab card content: the live state at a glance (six dials; the
// program, launcher actions, services, on-demand file system, read access, folders) and the hand
// controls that register the installation, show the folder that cannot be read, the autostart folder
// and the installed program, and archive and disable the installation.
class TessellariumInstallLabPanel final : public QWidget {
public:
    using Log =
        std::function<void(const std::string& source, const std::string& kind, const std::string& message)>;
    TessellariumInstallLabPanel(TessellariumInstallLabController& installLab,
                                std::function<TessellariumLanguage()> language, Log log,
                                std::function<void(const QUrl&)> openUrl = {}, QWidget* parent = nullptr);
    ~TessellariumInstallLabPanel() override;

    // Where the Recovery Lab keeps its latest archive: shown while the Install Lab has none of its own.
    void setRecoveryLabLatestArchivePath(std::function<std::optional<std::string>()> path);

    void prepareInstallation();
    // The guarded uninstall: the local state archived and the desktop integration taken away.
    void archiveAndDisableInstall();

protected:
    void showEvent(QShowEvent* event) override;

private:
    void refresh();
    QString text(const char* english) const;
    void open(const QUrl& url) const;

    TessellariumInstallLabController& installLab_;
    std::function<TessellariumLanguage()> language_;
    Log log_;
    std::function<void(const QUrl&)> openUrl_;
    std::unique_ptr<TessellariumDiagnosticsDialGrid> dials_;
    QLabel* progress_ = nullptr;
    std::function<std::optional<std::string>()> recoveryLabLatestArchivePath_;
    QLabel* details_ = nullptr;
    QLabel* extensions_ = nullptr;
    QPushButton* prepare_ = nullptr;
    QPushButton* disable_ = nullptr;
    Subscription subscription_;
    std::list<TaskHandle<void>> tasks_;
};

} // namespace tess
