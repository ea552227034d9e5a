#pragma once

#include "app/setup/TessellariumComputerAccess.h"

#include "app/presentation/TessellariumMacAccessChecklistPresentation.h"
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

class TessellariumInstallLabController;

// The sign before a checklist row: a tick, a dotted circle or an information sign, each one that the
// DejaVu fonts of a Debian desktop draw.
QString macAccessIconGlyph(TessellariumMacAccessIcon icon);

// What the checklist reaches besides the Install Lab; every entry may be left empty.
struct TessellariumMacAccessChecklistServices {
    using Log =
        std::function<void(const std::string& source, const std::string& kind, const std::string& message)>;
    TessellariumInstallLabController* installLab = nullptr;
    std::function<TessellariumLanguage()> language;
    // True while guided setup is incomplete and on its computer-access step: the automatic recheck
    // runs only then.
    std::function<bool()> isAccessStepCurrent;
    // Starts the installed program again and quits this one, so the desktop reads its launcher anew.
    std::function<void()> reopenFromInstallFolder;
    // Opens a folder or a link with the desktop; the desktop services' opener when empty.
    std::function<void(const QUrl&)> openUrl;
    Log log;
};

// The computer-access checklist: five rows from the Install Lab's live state, the required count with
// Recheck, and the last action's result sentence. Its rows follow whatever the Install Lab publishes and,
// while it is on screen, rechecks every 5 s until guided setup leaves the step.
class TessellariumMacAccessChecklistView final : public QWidget {
public:
    explicit TessellariumMacAccessChecklistView(TessellariumMacAccessChecklistServices services,
                                                QWidget* parent = nullptr);
    ~TessellariumMacAccessChecklistView() override;

    // Written by the Prepare step's own action and by Finish as well.
    void setMacAccessMessage(std::optional<std::string> message);

    // The actions behind the rows and the rechecks.
    void showInstalledApp();
    void enableLoginItem();
    void openReadAccessSettings();
    void setUpOrReopenFileManagerIntegration();
    void startFileManagerPreparation();
    // Prepares the installation and checks it again; false, with the failure said and logged, when the
    // preparation failed or the checklist went meanwhile.
    QCoro::Task<bool> prepareAndRecheck(TessellariumLocalizableText failed, std::string logPrefix);
    QCoro::Task<void> prepareFileManagerFeatures();
    // Prepares the whole installation and says how far the computer is ready.
    QCoro::Task<void> prepareMacSetup();
    QCoro::Task<void> recheckMacAccess();
    QCoro::Task<void> refreshMacAccessState(bool reportReadiness);
    QCoro::Task<void> autoRecheckMacAccess(std::stop_token token);
    // Starts work on the main thread's loop; the view cancels what is left when it goes away.
    void startViewTask(std::function<QCoro::Task<void>()> body);
    bool isAutoRecheckRunning() const { return autoRecheck_.isValid() && !autoRecheck_.isFinished(); }

protected:
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private:
    void rebuild();
    void showRows(const std::vector<TessellariumMacAccessRow>& rows, TessellariumLanguage language);
    std::string localizedText(const TessellariumLocalizableText& text) const;
    void write(const TessellariumLocalizableText& sentence);
    void open(const QUrl& url) const;
    void log(const std::string& kind, const std::string& message) const;

    TessellariumMacAccessChecklistServices services_;
    std::optional<std::string> message_;
    // The rows as they were last shown, and in which language.
    std::optional<std::vector<TessellariumMacAccessRow>> shownRows_;
    TessellariumLanguage shownRowsLanguage_ = TessellariumLanguage::systemDefault;
    struct RowWidgets {
        QWidget* row = nullptr;
        QLabel* icon = nullptr;
        QLabel* title = nullptr;
        QLabel* detail = nullptr;
        QPushButton* button = nullptr;
        std::optional<TessellariumMacAccessAction> action;
    };
    std::vector<RowWidgets> shownRowWidgets_;
    QVBoxLayout* rows_ = nullptr;
    QLabel* count_ = nullptr;
    QPushButton* recheck_ = nullptr;
    QLabel* messageLabel_ = nullptr;
    Subscription liveStateSubscription_;
    TaskHandle<void> autoRecheck_;
    std::list<TaskHandle<void>> viewTasks_;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

// The checklist for the guided setup's computer-access step, over the program's Install Lab.
std::unique_ptr<TessellariumMacAccessChecklistView>
makeMacAccessChecklistView(TessellariumMacAccessChecklistServices services, QWidget* parent = nullptr);

// What the checklist reaches in the program's shell: its Install Lab, presentation language, guided
// setup, activity log and the application controller's reopen.
class TessellariumWindowViewHost;
struct TessellariumAppServices;
TessellariumMacAccessChecklistServices macAccessChecklistServices(TessellariumWindowViewHost& controller);
// The same from the services alone, for a caller that has no controller yet; `reopen` restarts the
// program (the controller's relaunchToRefreshFinderFeatures once it exists).
TessellariumMacAccessChecklistServices macAccessChecklistServices(const TessellariumAppServices& services,
                                                                  std::function<void()> reopen);
// Guided setup's view of this computer's checks: the Install Lab's count and state, its preparation and
// recheck, and this checklist under the step's card.
TessellariumComputerAccess computerAccessOverInstallLab(const TessellariumAppServices& services,
                                                        std::function<void()> reopen);

} // namespace tess
