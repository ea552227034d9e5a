#pragma once

#include "app/TessellariumAppWindows.h"
#include "app/TessellariumInstanceChannel.h"
#include "app/presentation/TessellariumConsumerWindowState.h"
#include "app/presentation/TessellariumTrayStatusPresentation.h"
#include "app/presentation/TessellariumTrayStatusRenderSnapshot.h"
#include "app/presentation/TessellariumZiz3OrevePreparationPresentation.h"
#include "app/setup/TessellariumComputerAccess.h"
#include "app/widgets/TessellariumQtTexts.h"
#include "app/windows/TessellariumAppServices.h"
#include "core/runtime/Published.h"
#include "core/runtime/TaskHandle.h"
#include "platform/TimeSource.h"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

class QImage;
class QWidget;

namespace tess {

// Who quits the process: the application object. The controller asks it to terminate again once the
// daemon has stopped.
class TessellariumTerminationRequester {
public:
    virtual ~TessellariumTerminationRequester() = default;
    virtual void requestTermination() = 0;
};

enum class TessellariumTerminateReply { now, cancel };



// The application delegate: it starts, runs and stops the program. One per process, on the main
// thread; TessellariumAppController::shared() reaches it weakly. It owns the status item and the
// windows (`TessellariumAppWindows`), which reach it back only as their host.
class TessellariumAppController final : public TessellariumAppWindowsHost {
public:
    static constexpr const char* kControlWindowIdentifier = TessellariumAppWindows::kControlWindowIdentifier;
    static constexpr const char* kDiagnosticsWindowIdentifier = TessellariumAppWindows::kDiagnosticsWindowIdentifier;
    static constexpr const char* kBugReportWindowIdentifier = TessellariumAppWindows::kBugReportWindowIdentifier;
    static constexpr const char* kRestoreBrowserWindowIdentifier =
        TessellariumAppWindows::kRestoreBrowserWindowIdentifier;
    static constexpr const char* kDesignDemoWindowIdentifier = TessellariumAppWindows::kDesignDemoWindowIdentifier;

    // The controller, while it exists.
    static TessellariumAppController* shared();

    // The initialiser: installs the metered-transfer approval, starts the internet usage monitoring,
    // installs the observers, refreshes the runtime services and starts the watchdog.
    explicit TessellariumAppController(TessellariumAppServices services);
    ~TessellariumAppController() override;
    TessellariumAppController(const TessellariumAppController&) = delete;
    TessellariumAppController& operator=(const TessellariumAppController&) = delete;

    const TessellariumAppServices& services() const override { return services_; }
    // The backup engine's browser, restore and snapshot deletion that the restore browser drives; made on
    // first use, none without an engine and an operation gate.
    TessellariumRestoreBrowserBackupSide* restoreBrowserBackupSide() override;
    RestoreBrowserSearchStore& restoreBrowserSearch() override;
    RestoreBrowserSourceSectionStore& restoreBrowserSections() override;

    // ---- Launch ----
    void prepareLaunchEnvironment();
    void didFinishLaunching();
    void observeAppearanceChanges();
    void showQtTextsInTheChosenLanguage();
    void observeSystemWake();

    // ---- Termination and activation ----
    TessellariumTerminateReply
    shouldTerminate(const std::shared_ptr<TessellariumTerminationRequester>& sender);
    void willTerminate();
    void refreshAfterActivation(bool fromWake);
    void quitApplication();
    void relaunchToRefreshFinderFeatures() override;
    void setApplicationHiddenBySystem(bool hidden) { windows_->setApplicationHiddenBySystem(hidden); }
    // The reopen request of a second start: processes the queued handoffs.
    void handleReopen();
    // The file-manager services the program offers (its bus methods answer through it).
    TessellariumFinderServiceProvider& finderServiceProvider() { return *finderServiceProvider_; }
    // What the program's own socket answers: a second start's reopen, the file-manager services, and
    // the notifications the file manager's and the on-demand files' processes post, which reach the
    // program's observers as they do from the bus.
    TessellariumInstanceChannel::Handlers instanceChannelHandlers();
    bool isPreparingApplicationTermination() const { return isPreparingApplicationTermination_; }
    bool isApplicationTerminationReady() const { return isApplicationTerminationReady_; }
    // Installs who is asked to quit by quitApplication (the application object).
    void setTerminationRequester(std::weak_ptr<TessellariumTerminationRequester> requester)
    {
        terminationRequester_ = std::move(requester);
    }

    // ---- Runtime services ----
    void refreshRuntimeServices() override;
    void startupWatchdog();
    void startRenterdForNewAccount() override;
    bool isStartupWatchdogRunning() const { return runtimeStartupWatchdogTask_.has_value(); }

    // ---- Handoffs ----
    void observeFinderHandoffs();
    void checkFinderHandoffFolder() override;
    void processWarpHandoffs();
    bool isProcessingWarpHandoffs() const { return isProcessingWarpHandoffs_; }
    QCoro::Task<void> runMaterializedCacheJob();

    // ---- Tray ----
    void installStatusItem() { windows_->installStatusItem(); }
    // Why the control window stays open, when the desktop has no system tray to reach it from.
    const std::optional<std::string>& systemTrayNotice() const override { return windows_->systemTrayNotice(); }
    void subscribeTrayStatusUpdates();
    void refreshTrayStatusItem() { windows_->refreshTrayStatusItem(); }
    TessellariumTrayStatusRenderSnapshot makeTrayStatusRenderSnapshot() const override;
    TessellariumSourceProtectionPresentation sourceProtectionPresentation() const;
    TessellariumConsumerActivityPresentation
    makeConsumerActivityPresentation(const std::optional<TessellariumTrayStatusPresentation>& tray) const override;
    std::string
    trayTooltip(const TessellariumConsumerActivityPresentation& activity,
                const std::vector<TessellariumTrayStatusPresentation::IconLayerPresentation>& layers) const override;
    void handleStatusItemClick(bool rightButtonOrControl) { windows_->handleStatusItemClick(rightButtonOrControl); }
    void toggleConsumerWindowsFromTray() { windows_->toggleConsumerWindowsFromTray(); }
    void handleShowMainWindow() override;
    void handleCheckForUpdates() override;
    QWidget* updateCheckResultWindow() const { return windows_->updateCheckResultWindow(); }
    void handleShowBugReportWindow() override;
    void handleQuitApp() override;
    // How many times the status item's icon was redrawn (the change check lets equal refreshes pass).
    int trayRedrawCount() const { return windows_->trayRedrawCount(); }
    int trayTranslationCount() const { return windows_->trayTranslationCount(); }
    const std::optional<std::string>& lastTrayTooltip() const { return windows_->lastTrayTooltip(); }

    // ---- Windows ----
    void presentMainWindow() { windows_->presentMainWindow(); }
    void showRestoreBrowserWindow() override { windows_->showRestoreBrowserWindow(); }
    // Back from the restore layout to the compact control window.
    void closeRestoreBrowserWindow() override { windows_->closeRestoreBrowserWindow(); }
    void showDiagnosticsWindow() override { windows_->showDiagnosticsWindow(); }
    void showBugReportWindow() { windows_->showBugReportWindow(); }
    void showDesignDemoWindow() override { windows_->showDesignDemoWindow(); }
    TessellariumConsumerWindowLayout consumerWindowFrame() const;
    void layoutConsumerWindow(bool expanded) override { windows_->layoutConsumerWindow(expanded); }
    void fitConsumerWindowToContent(int contentHeight) override
    {
        windows_->fitConsumerWindowToContent(contentHeight);
    }
    QWidget* controlWindow() const { return windows_->controlWindow(); }
    QWidget* diagnosticsWindow() const { return windows_->diagnosticsWindow(); }
    QWidget* bugReportWindow() const { return windows_->bugReportWindow(); }
    QWidget* designDemoWindow() const { return windows_->designDemoWindow(); }
    bool hasExplicitConsumerWindowPresentationRequest() const
    {
        return windows_->hasExplicitConsumerWindowPresentationRequest();
    }
    // Orders out every window of the application.
    void orderOutAllWindows() { windows_->orderOutAllWindows(); }

    // ---- Appearance ----
    void scheduleAppearanceRefresh() { windows_->scheduleAppearanceRefresh(); }
    void performAppearanceRefresh() { windows_->performAppearanceRefresh(); }
    bool isDarkAppearance() const { return windows_->isDarkAppearance(); }

    // The steps of the launch sequence as they ran, for the diagnostics window and tests.
    const std::vector<std::string>& launchTrace() const { return launchTrace_; }

private:
    void trace(std::string step);
    QCoro::Task<void> runWatchdog(std::stop_token token);
    bool isNetworkUsableForAutomaticWork() const;
    bool isNewAccountInGuidedSetup() const;
    bool isStartApplicable() const;
    bool isStartNotApplicable() const;
    void runDelayedLaunchStep035();
    void runDelayedLaunchStep12();
    void runDelayedLaunchStep5();
    void scheduleMaterializedCacheJob(double delaySeconds);
    void applyMaterializationAndRefreshTray();
    void bringCacheJobForwardForNewEdits();
    void log(const std::string& source, const std::string& kind, const std::string& message) const override;

    TessellariumAppServices services_;
    // Before the windows, so that it goes after them.
    std::shared_ptr<TessellariumRestoreBrowserBackupSide> restoreBrowserBackupSide_;
    // The program's one controller keeps the browser's search and open sections for the whole run; made on
    // first use.
    std::unique_ptr<RestoreBrowserSearchStore> restoreBrowserSearch_;
    std::unique_ptr<RestoreBrowserSourceSectionStore> restoreBrowserSections_;
    std::shared_ptr<TessellariumAppController*> self_;

    std::vector<Subscription> trayStatusCancellables_;
    std::optional<Subscription> updateCheckSubscription_;
    // Raised by every new check and by the box's close, so that an answer queued for an earlier watch
    // is not shown.
    std::uint64_t updateCheckWatch_ = 0;
    std::unique_ptr<NotificationObservation> appearanceChangeObserver_;
    TessellariumQtTexts qtTexts_;
    Subscription qtTextsLanguage_;
    std::unique_ptr<NotificationObservation> systemWakeObserver_;
    std::unique_ptr<ScheduledWake> trayStatusRefreshTimer_;
    std::unique_ptr<NotificationObservation> warpHandoffObserver_;
    std::unique_ptr<ScheduledWake> warpHandoffPollingTimer_;
    std::unique_ptr<NotificationObservation> externalMaterializationObserver_;
    bool isProcessingWarpHandoffs_ = false;
    // The queued edits the cache job's pending run already accounts for.
    std::set<std::string> plannedEditCopies_;
    std::unique_ptr<TessellariumFinderServiceProvider> finderServiceProvider_;
    std::optional<TaskHandle<void>> runtimeStartupWatchdogTask_;
    std::optional<TaskHandle<void>> applicationTerminationTask_;
    bool isPreparingApplicationTermination_ = false;
    bool isApplicationTerminationReady_ = false;
    std::weak_ptr<TessellariumTerminationRequester> terminationRequester_;

    std::vector<ScheduledWake> launchWorkItems_;
    std::vector<TaskHandle<void>> detachedTasks_;
    std::map<std::string, std::unique_ptr<ScheduledWake>> throttles_;
    std::vector<std::string> launchTrace_;
    // Last, so that the windows and their callbacks go first.
    std::unique_ptr<TessellariumAppWindows> windows_;
};

} // namespace tess
