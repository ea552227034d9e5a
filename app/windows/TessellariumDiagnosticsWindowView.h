#pragma once

#include "app/windows/TessellariumDiagnosticsCardWindow.h"
#include "core/TessellariumActivityLogEntry.h"
#include "core/TessellariumLanguage.h"
#include "core/runtime/Published.h"
#include "core/runtime/TaskHandle.h"

#include <QString>
#include <QWidget>

#include <atomic>
#include <list>
#include <memory>
#include <string>
#include <vector>

class QGridLayout;
class QLineEdit;

namespace tess {

class TessellariumWindowViewHost;
class TessellariumDiagnosticsBackupEngineCard;
class TessellariumDiagnosticsRenterdCard;
class TessellariumDiagnosticsRecoveryLabCard;
class TessellariumDiagnosticsActivityLogCard;
class TessellariumInstallLabPanel;

// The engineers' diagnostics window: one scrolling column of six cards (backup engine, renterd, Install
// Lab, Recovery Lab, design demos, activity log) over the program's live state, with hand controls.
// From 1480 points wide the engine and daemon cards share a row. Every change any of the five sources
// publishes redraws every card, once per turn of the main thread.
class TessellariumDiagnosticsWindowView : public QWidget, public TessellariumDiagnosticsCardWindow {
public:
    explicit TessellariumDiagnosticsWindowView(TessellariumWindowViewHost& host, QWidget* parent = nullptr);
    ~TessellariumDiagnosticsWindowView() override;

    void refresh();
    bool usesWideArrangement() const { return isWide_; }

    // The activity log as the search keeps it, and the copy of such a list to the clipboard.
    std::vector<TessellariumActivityLogEntry> filteredActivityLogEntries() const;
    void copyActivityLog(const std::vector<TessellariumActivityLogEntry>& entries) const;

    TessellariumLanguage language() const override;
    QString text(const char* english) const override;
    TessellariumWindowViewHost& host() const { return host_; }
    void keepTask(TaskHandle<void> task) override;
    void log(const std::string& source, const std::string& kind, const std::string& message) const override;

protected:
    // Escape and the platform's close-window keys (Ctrl+W) close the window, as a person expects of a
    // secondary window; the search field and the log pass these keys on.
    void keyPressEvent(QKeyEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void scheduleRefresh();
    void arrange(bool wide);

    TessellariumWindowViewHost& host_;
    QWidget* column_ = nullptr;
    QGridLayout* pair_ = nullptr;
    TessellariumDiagnosticsBackupEngineCard* engineCard_ = nullptr;
    TessellariumDiagnosticsRenterdCard* renterdCard_ = nullptr;
    TessellariumInstallLabPanel* installLabCard_ = nullptr;
    TessellariumDiagnosticsRecoveryLabCard* recoveryLabCard_ = nullptr;
    TessellariumDiagnosticsActivityLogCard* activityLogCard_ = nullptr;
    bool isWide_ = false;
    bool hasArranged_ = false;
    std::atomic<bool> isRefreshScheduled_{false};
    std::list<TaskHandle<void>> tasks_;
    std::vector<std::unique_ptr<Subscription>> subscriptions_;
};

} // namespace tess
