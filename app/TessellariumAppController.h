#pragma once

#include "app/presentation/TessellariumTrayStatusPresentation.h"
#include "core/runtime/Published.h"
#include "core/runtime/TaskHandle.h"
#include "platform/TimeSource.h"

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

class BackupEngineController;
class DistributedNotificationCenter;
class NotificationObservation;
class RenterdService;
class TessellariumCommonDocumentsBackupController;
class TessellariumConsumerSeedRecoveryCoordinator;
class TessellariumGuidedSetupStore;
class TessellariumInstallLabController;
class TessellariumInternetUsageService;
class TessellariumLanguageStore;
class TessellariumMaintenanceCoordinator;
class TessellariumMCPServer;
class TessellariumOperationGate;
class TessellariumRecoveryLabController;
class TessellariumRestoreBrowserBackupSide;
class TessellariumUpdateService;
class TessellariumWarpController;
class TessellariumFinderServiceProvider;

// Everything the application controller reaches. shared() gives the process-wide instances; tests give
// their own. The backup engine may be absent (a test of the shell alone).
struct TessellariumAppServices {
    RenterdService* renterd = nullptr;
    TessellariumInternetUsageService* internetUsage = nullptr;
    TessellariumRecoveryLabController* recoveryLab = nullptr;
    TessellariumGuidedSetupStore* guidedSetup = nullptr;
    TessellariumInstallLabController* installLab = nullptr;
    TessellariumConsumerSeedRecoveryCoordinator* seedRecovery = nullptr;
    TessellariumWarpController* warp = nullptr;
    TessellariumCommonDocumentsBackupController* commonDocuments = nullptr;
    TessellariumOperationGate* operationGate = nullptr;
    TessellariumMaintenanceCoordinator* maintenance = nullptr;
    TessellariumUpdateService* updates = nullptr;
    TessellariumMCPServer* mcp = nullptr;
    TessellariumLanguageStore* language = nullptr;
    BackupEngineController* engine = nullptr;
    DistributedNotificationCenter* notifications = nullptr;
    // The activity log: source, kind ("action" or "error"), message.
    std::function<void(const std::string&, const std::string&, const std::string&)> log;
    // Whether the current account must be recovered from its seed after a local reset.
    std::function<bool()> currentAccountNeedsSeedRecoveryAfterLocalReset;
    // Asks the person to approve a transfer on a metered link (the program shows a dialog).
    std::function<bool(TessellariumUserInitiatedTransferKind)> askMeteredTransferApproval;
    // Starts this program again after a delay; throws when the child cannot be started.
    std::function<void()> relaunchAfterDelay;
    // Whether the desktop has a system tray host; unset, Qt is asked.
    std::function<bool()> isSystemTrayAvailable;

    static TessellariumAppServices shared();
};

// Who quits the process: the application object. The controller asks it to terminate again once the
// daemon has stopped.
class TessellariumTerminationRequester {
public:
    virtual ~TessellariumTerminationRequester() = default;
    virtual void requestTermination() = 0;
};

enum class TessellariumTerminateReply { now, cancel };

struct TessellariumConsumerWindowLayout {
    double windowWidth = 368;
    double windowHeight = 770;
    double outerPadding = 26;
    double mainIslandWidth = 342;
    double restoreIslandWidth = 0;
    double islandSpacing = 13;
    bool isRestoreLayout = false;
    bool operator==(const TessellariumConsumerWindowLayout&) const = default;
};

enum class TessellariumConsumerExpansion { none, sources, actions, restore };

enum class TessellariumNewAccountCreationPhase { idle, creating, needsAttention };

// The control window's interface state, written by the shell and read by the control window's views.
class TessellariumConsumerWindowStateStore {
public:
    static TessellariumConsumerWindowStateStore& shared();
    Published<bool> isWindowPresented{false};
    Published<bool> isLowerIslandExpanded{false};
    Published<bool> isGuidedSetupFocused{true};
    Published<bool> isSourceManagerPresented{false};
    Published<bool> isSeedRecoveryPanelPresented{false};
    Published<bool> isRecoverySeedEntryPresented{false};
    Published<bool> isProtectedSeedCreationPresented{false};
    Published<bool> isNewSetupConfirmationPresented{false};
    Published<TessellariumNewAccountCreationPhase> newAccountCreationPhase{TessellariumNewAccountCreationPhase::idle};
    Published<bool> isSetupResetConfirmationPresented{false};
    Published<bool> isLocalStateResetConfirmationPresented{false};
    Published<bool> isLocalStateResetFinalConfirmationPresented{false};
    Published<bool> isSeedRecoveryCleanStartConfirmationPresented{false};
    Published<TessellariumConsumerExpansion> expandedSection{TessellariumConsumerExpansion::none};
    Published<std::string> recoverySeedInput{std::string()};
    Published<std::optional<std::string>> selectedSeedArchivePath{std::nullopt};
    Published<std::optional<std::string>> pendingSeedArchiveDeletePath{std::nullopt};
    Published<std::string> sourceSearchText{std::string()};
    Published<bool> areSourceExclusionsExpanded{false};
    Published<bool> areAdvancedActionsExpanded{false};
    Published<bool> isStoredProtectionChangeUnlocked{false};
    Published<bool> isCostDetailsPresented{false};
    Published<bool> isLowerIslandLayoutMounted{false};
    Published<bool> isLowerIslandVisuallyPresented{false};
    Published<bool> isRestoreIslandLayoutMounted{false};
    Published<bool> isRestoreIslandVisuallyPresented{false};
    bool isRestoreSectionShown() const
    {
        return isLowerIslandExpanded.get() && expandedSection.get() == TessellariumConsumerExpansion::restore;
    }
    // Opens the lower island on the actions section and closes the editor, the recovery panel and the
    // seed entry.
    void showActionsSection(bool focus = false);
    // What a section button or the island header does: the section, the editor flag, and the panels
    // that belong to other sections closed.
    void selectSection(TessellariumConsumerExpansion section);
};

class TessellariumAppearanceStateStore {
public:
    static TessellariumAppearanceStateStore& shared();
    Published<int> revision{0};
};

struct TessellariumTrayStatusRenderSnapshot {
    TessellariumTrayStatusPresentation presentation;
    TessellariumSourceProtectionPresentation sourceProtection;
    RenterdLiveState renterdLiveState;
    TessellariumInternetUsageState internetUsageState;
    std::vector<TessellariumTrayStatusPresentation::IconLayerPresentation> iconLayers;
};

// The 18 x 18 point status icon: the outer ring (protection), the middle ring (Ziz3 Oreve activity)
// and the centre dot (network permission), at `scale` device pixels per point.
QImage
drawTrayStatusIcon(const TessellariumTrayStatusPresentation& presentation,
                   const std::vector<TessellariumTrayStatusPresentation::IconLayerPresentation>& layers,
                   bool darkAppearance, double scale = 2);

// The application delegate: it starts, runs and stops the program. One per process, on the main
// thread; TessellariumAppController::shared() reaches it weakly.
class TessellariumAppController {
public:
    static constexpr const char* kControlWindowIdentifier = "tessellarium-control-window";
    static constexpr const char* kDiagnosticsWindowIdentifier = "tessellarium-diagnostics-window";
    static constexpr const char* kBugReportWindowIdentifier = "tessellarium-bug-report-window";
    static constexpr const char* kRestoreBrowserWindowIdentifier = "tessellarium-backup-browser-window";
    static constexpr const char* kDesignDemoWindowIdentifier = "design-demo-noir-signal";

    // The controller, while it exists.
    static TessellariumAppController* shared();

    // The initialiser: installs the metered-transfer approval, starts the internet usage monitoring,
    // installs the observers, refreshes the runtime services and starts the watchdog.
    explicit TessellariumAppController(TessellariumAppServices services);
    ~TessellariumAppController();
    TessellariumAppController(const TessellariumAppController&) = delete;
    TessellariumAppController& operator=(const TessellariumAppController&) = delete;

    const TessellariumAppServices& services() const { return services_; }
    // The backup engine's browser, restore and snapshot deletion that the restore browser drives; made on
    // first use, none without an engine and an operation gate.
    TessellariumRestoreBrowserBackupSide* restoreBrowserBackupSide();

    // ---- Launch ----
    void prepareLaunchEnvironment();
    void didFinishLaunching();
    void observeAppearanceChanges();
    void observeSystemWake();

    // ---- Termination and activation ----
    TessellariumTerminateReply
    shouldTerminate(const std::shared_ptr<TessellariumTerminationRequester>& sender);
    void willTerminate();
    void refreshAfterActivation(bool fromWake);
    void quitApplication();
    void relaunchToRefreshFinderFeatures();
    void setApplicationHiddenBySystem(bool hidden) { isApplicationHiddenBySystem_ = hidden; }
    // The reopen request of a second start: processes the queued handoffs.
    void handleReopen();
    bool isPreparingApplicationTermination() const { return isPreparingApplicationTermination_; }
    bool isApplicationTerminationReady() const { return isApplicationTerminationReady_; }
    // Installs who is asked to quit by quitApplication (the application object).
    void setTerminationRequester(std::weak_ptr<TessellariumTerminationRequester> requester)
    {
        terminationRequester_ = std::move(requester);
    }

    // ---- Runtime services ----
    void refreshRuntimeServices();
    void startupWatchdog();
    void startRenterdForNewAccount();
    bool isStartupWatchdogRunning() const { return runtimeStartupWatchdogTask_.has_value(); }

    // ---- Handoffs ----
    void observeFinderHandoffs();
    void checkFinderHandoffFolder();
    void processWarpHandoffs();
    bool isProcessingWarpHandoffs() const { return isProcessingWarpHandoffs_; }
    QCoro::Task<void> runMaterializedCacheJob();

    // ---- Tray ----
    void installStatusItem();
    // Why the control window stays open, when the desktop has no system tray to reach it from.
    const std::optional<std::string>& systemTrayNotice() const { return systemTrayNotice_; }
    void subscribeTrayStatusUpdates();
    void refreshTrayStatusItem();
    TessellariumTrayStatusRenderSnapshot makeTrayStatusRenderSnapshot() const;
    TessellariumSourceProtectionPresentation sourceProtectionPresentation() const;
    TessellariumConsumerActivityPresentation
    makeConsumerActivityPresentation(const std::optional<TessellariumTrayStatusPresentation>& tray) const;
    std::string
    trayTooltip(const TessellariumConsumerActivityPresentation& activity,
                const std::vector<TessellariumTrayStatusPresentation::IconLayerPresentation>& layers) const;
    void handleStatusItemClick(bool rightButtonOrControl);
    void toggleConsumerWindowsFromTray();
    void handleShowMainWindow();
    void handleCheckForUpdates();
    // The result of a check the person asked for, in a small window of its own.
    void showUpdateCheckResult(const std::string& text);
    QWidget* updateCheckResultWindow() const;
    void handleShowBugReportWindow();
    void handleQuitApp();
    // How many times the status item's icon was redrawn (the change check lets equal refreshes pass).
    int trayRedrawCount() const { return trayRedrawCount_; }
    const std::optional<std::string>& lastTrayTooltip() const { return lastTrayTooltip_; }

    // ---- Windows ----
    void presentMainWindow();
    void showRestoreBrowserWindow();
    // Back from the restore layout to the compact control window.
    void closeRestoreBrowserWindow();
    void showDiagnosticsWindow();
    void showBugReportWindow();
    void showDesignDemoWindow();
    TessellariumConsumerWindowLayout consumerWindowFrame() const;
    void layoutConsumerWindow(bool expanded);
    QWidget* controlWindow() const;
    QWidget* diagnosticsWindow() const;
    QWidget* bugReportWindow() const;
    QWidget* designDemoWindow() const;
    bool hasExplicitConsumerWindowPresentationRequest() const
    {
        return hasExplicitConsumerWindowPresentationRequest_;
    }
    // Orders out every window of the application.
    void orderOutAllWindows();

    // ---- Appearance ----
    void scheduleAppearanceRefresh();
    void performAppearanceRefresh();
    bool isDarkAppearance() const;

    // The steps of the launch sequence as they ran, for the diagnostics window and tests.
    const std::vector<std::string>& launchTrace() const { return launchTrace_; }

    struct Ui;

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
    void drawStatusItem(bool checksChange);
    void log(const std::string& source, const std::string& kind, const std::string& message) const;

    TessellariumAppServices services_;
    // Before the windows, so that it goes after them.
    std::shared_ptr<TessellariumRestoreBrowserBackupSide> restoreBrowserBackupSide_;
    std::shared_ptr<TessellariumAppController*> self_;

    std::set<std::string> trayHiddenConsumerWindowIdentifiers_;
    bool hasExplicitConsumerWindowPresentationRequest_ = false;
    std::optional<std::string> systemTrayNotice_;
    std::set<std::string> designDemoWindowsRequestedForDisplay_;
    std::vector<Subscription> trayStatusCancellables_;
    std::optional<Subscription> updateCheckSubscription_;
    std::unique_ptr<NotificationObservation> appearanceChangeObserver_;
    std::unique_ptr<NotificationObservation> systemWakeObserver_;
    std::unique_ptr<ScheduledWake> trayStatusRefreshTimer_;
    std::unique_ptr<NotificationObservation> warpHandoffObserver_;
    std::unique_ptr<ScheduledWake> warpHandoffPollingTimer_;
    std::unique_ptr<NotificationObservation> externalMaterializationObserver_;
    bool isProcessingWarpHandoffs_ = false;
    std::unique_ptr<TessellariumFinderServiceProvider> finderServiceProvider_;
    std::optional<TessellariumTrayStatusPresentation> lastTrayStatusPresentation_;
    std::optional<TessellariumConsumerActivityPresentation> lastConsumerActivityPresentation_;
    std::vector<TessellariumTrayStatusPresentation::IconLayerPresentation> lastTrayIconLayers_;
    std::optional<std::string> lastTrayTooltip_;
    std::unique_ptr<ScheduledWake> pendingAppearanceRefreshWorkItem_;
    bool isApplicationHiddenBySystem_ = false;
    std::optional<TaskHandle<void>> runtimeStartupWatchdogTask_;
    std::optional<TaskHandle<void>> applicationTerminationTask_;
    bool isPreparingApplicationTermination_ = false;
    bool isApplicationTerminationReady_ = false;
    std::weak_ptr<TessellariumTerminationRequester> terminationRequester_;

    std::vector<ScheduledWake> launchWorkItems_;
    std::vector<TaskHandle<void>> detachedTasks_;
    std::map<std::string, std::unique_ptr<ScheduledWake>> throttles_;
    std::vector<std::string> launchTrace_;
    int trayRedrawCount_ = 0;
    bool isDarkAppearance_ = false;
    std::unique_ptr<Ui> ui_;
};

} // namespace tess
