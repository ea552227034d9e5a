/*
 * Runs the program's life from launch to quit on top of services handed in from outside: it starts
 * the renterd daemon when the account allows it, takes up file manager handoffs, keeps the cache
 * job scheduled and feeds the tray. Launch, wake from sleep and the watchdog meet in
 * refreshRuntimeServices, which can be repeated at will and decides whether a start is tried.
 * State changes flow the other way, through subscriptions and timers into the tray refresh, which
 * builds its picture from the services' current values. Delayed work reaches the controller
 * through a weak cell that empties on destruction. Quitting takes two rounds, because the daemon
 * has to stop before the program may end.
 */
#include "app/TessellariumAppController.h"

#include "app/TessellariumFinderServiceProvider.h"
#include "app/TessellariumMCPServer.h"
#include "app/TessellariumSnapshotDeletionCheckpointSteps.h"
#include "app/TessellariumUpdateService.h"
#include "app/presentation/BackupEngineWorkflowPresentation.h"
#include "app/presentation/RestoreBrowserModel.h"
#include "app/presentation/RestoreBrowserSearch.h"
#include "app/presentation/TessellariumOperationTexts.h"
#include "app/presentation/TessellariumRestoreBrowserBackupSide.h"
#include "app/setup/TessellariumConsumerSeedRecoveryCoordinator.h"
#include "app/setup/TessellariumGuidedSetupStore.h"
#include "app/setup/TessellariumInstallLabController.h"
#include "common-documents/TessellariumCommonDocumentsBackupController.h"
#include "core/TessellariumActivityLogStore.h"
#include "core/TessellariumConsumerMainCopy.h"
#include "core/TessellariumLanguageStore.h"
#include "core/TessellariumMaintenanceCoordinator.h"
#include "core/TessellariumOperationGate.h"
#include "core/TessellariumOwnerMutationFreezeGate.h"
#include "core/TessellariumSettingsStore.h"
#include "core/runtime/Cancellation.h"
#include "core/runtime/Sleep.h"
#include "engine/controller/BackupEngineController.h"
#include "engine/recovery/RenterdBackupEngineRecoveryCheckpointEnvironment.h"
#include "engine/runs/BackupEngineScanPassFeed.h"
#include "engine/runs/RenterdBackupEngineRunsEnvironment.h"
#include "engine/startup/BackupEngineStartupEnvironment.h"
#include "platform/EventLoop.h"
#include "platform/notifications/DistributedNotificationCenter.h"
#include "recovery-lab/TessellariumRecoveryLabController.h"
#include "renterd/RenterdService.h"
#include "renterd/configuration/TessellariumRedundancySettingsStore.h"
#include "renterd/internet/TessellariumInternetUsageService.h"
#include "renterd/seed/RenterdSeedCustody.h"
#include "warp/TessellariumWarpController.h"

#include <algorithm>

namespace tess {

using namespace std::chrono_literals;

namespace {

// What the update-check box says of a state, in the stored language: a newer version in the table's own
// sentence for it, every other state's sentence as the tables word it.
TessellariumUpdateCheckBoxContent updateCheckBoxContent(const TessellariumUpdateState& state)
{
    // The language is read at the moment the content is built, so an answer that arrives after a
    // language change is worded in the language stored by then.
    const auto selection = TessellariumLanguageStore::readStoredSelection();
    TessellariumUpdateCheckBoxContent content;
    content.isChecking = state.isChecking;
    // A running check hides the error of the one before it: with isChecking true and an old
    // lastErrorDescription still present, the box shows progress and no failure.
    content.isFailure = !state.isChecking && state.lastErrorDescription.has_value();
    // Three things must hold before a version is announced: no check running, a version known and
    // no error. A known version together with an error takes the other branch, so the error's
    // status text is shown and the release notes link stays empty.
    if (!state.isChecking && state.availableVersion && !state.lastErrorDescription) {
        content.text = fillFormat(localizedString("updates.newer-version-available.format",
                                                  "Tessellarium %@ is available.", selection),
                                  {*state.availableVersion});
        content.releaseNotesLink = state.availableReleaseNotesLink;
    } else {
        content.text = TessellariumConsumerMainCopy::translate(state.statusText, selection);
    }
    return content;
}

// The process-wide weak reference: set by the initialiser, cleared by the destructor.
std::weak_ptr<TessellariumAppController*>& sharedControllerReference()
{
    // A static inside the function is created on first use, so the reference exists whenever
    // shared() is called, whatever order the program's other statics are initialised in.
    static std::weak_ptr<TessellariumAppController*> reference;
    return reference;
}

// Work that outlives its call holds the controller through this and skips its controller-bound
// steps once the controller is gone.
class WeakController {
public:
    // The shared cell holds a plain pointer to the controller and does not own the controller.
    // Locking it therefore keeps the cell alive, not the object behind it, and a pointer obtained
    // before a co_await proves nothing after it; get() has to be asked again.
    explicit WeakController(const std::shared_ptr<TessellariumAppController*>& self) : self_(self) {}
    TessellariumAppController* get() const
    {
        auto strong = self_.lock();
        return strong ? *strong : nullptr;
    }

private:
    std::weak_ptr<TessellariumAppController*> self_;
};
} // namespace

// Null before a controller has been constructed and again once its destructor has let go of self_,
// so callers test the result. A second controller would take the place of the first here.
TessellariumAppController* TessellariumAppController::shared()
{
    auto strong = sharedControllerReference().lock();
    return strong ? *strong : nullptr;
}

// The window layer receives a reference to a controller whose constructor body has not run yet, so
// its own constructor may store the reference but cannot count on the observers, the language
// hookup or the watchdog set up below.
TessellariumAppController::TessellariumAppController(TessellariumAppServices services)
    : services_(std::move(services)), self_(std::make_shared<TessellariumAppController*>(this)),
      finderServiceProvider_(std::make_unique<TessellariumFinderServiceProvider>([this] { presentMainWindow(); })),
      windows_(std::make_unique<TessellariumAppWindows>(*this))
{
    // Published before the services are touched, so that a callback which goes through shared()
    // during the rest of the construction already finds this controller.
    sharedControllerReference() = self_;
    trace("init");
    auto& internet = *services_.internetUsage;
    // A handler that is already in place wins. The one set here copies the asking function instead
    // of capturing the controller, so it keeps working without one, and with no asking function it
    // answers false, which refuses the transfer.
    if (!internet.meteredTransferApprovalHandler) {
        internet.meteredTransferApprovalHandler =
            [ask = services_.askMeteredTransferApproval](TessellariumUserInitiatedTransferKind kind) {
                return ask ? ask(kind) : false;
            };
    }
    internet.startMonitoring();
    observeAppearanceChanges();
    showQtTextsInTheChosenLanguage();
    observeSystemWake();
    refreshRuntimeServices();
    // The backup side of the restore browser is what runs the snapshot deletions an earlier launch
    // queued; they resume at launch, whether or not a window is ever opened.
    restoreBrowserBackupSide();
    // Comes after the first refresh and keeps repeating it for about half a minute, because the
    // seed lookup a start depends on may not have finished yet.
    startupWatchdog();
}

TessellariumAppController::~TessellariumAppController()
{
    // Nothing started here may run on a controller that is gone.
    runtimeStartupWatchdogTask_.reset();
    applicationTerminationTask_.reset();
    detachedTasks_.clear();
    launchWorkItems_.clear();
    throttles_.clear();
    trayStatusCancellables_.clear();
    // From here on WeakController yields null, so a callback that fires while the remaining
    // members, such as timers and observers, are being destroyed skips its controller-bound steps.
    self_.reset();
}

void TessellariumAppController::log(const std::string& source, const std::string& kind,
                                    const std::string& message) const
{
    if (services_.log)
        services_.log(source, kind, message);
}

void TessellariumAppController::trace(std::string step)
{
    // Steps are appended in the order they run, which makes the list a record of how far a launch
    // got.
    launchTrace_.push_back(std::move(step));
}

// ---------------------------------------------------------------------------------------------
// Launch

void TessellariumAppController::prepareLaunchEnvironment()
{
    // No saved window state exists on this platform and the tray icon is the program's presence; there
    // is nothing else to prepare before launching finishes.
    trace("prepareLaunchEnvironment");
}

// The filled observer slot is the sign that observation is on, so a repeated call adds no second
// observer. willTerminate empties it.
void TessellariumAppController::observeAppearanceChanges()
{
    if (appearanceChangeObserver_)
        return;
    // The desktop's theme change reaches the program as a palette change (see the window layer); a
    // notification of the same name from another process of ours is honoured too.
    appearanceChangeObserver_ = std::make_unique<NotificationObservation>(
        services_.notifications->observe("AppleInterfaceThemeChangedNotification",
                                         [weak = WeakController(self_)](const DistributedNotification&) {
                                             if (auto* controller = weak.get())
                                                 controller->scheduleAppearanceRefresh();
                                         }));
}

// Qt's own dialogs (the folder chooser) speak the language the person chose, from launch and from each
// change of it on.
void TessellariumAppController::showQtTextsInTheChosenLanguage()
{
    if (!services_.language || qtTextsLanguage_.isActive())
        return;
    // The current choice is applied directly, and the subscription then carries later changes, so
    // Qt's texts do not have to wait for a first change to be right.
    qtTexts_.follow(services_.language->selection().get());
    qtTextsLanguage_ = services_.language->selection().subscribe(
        [weak = WeakController(self_)](const TessellariumLanguage& selection) {
            if (auto* controller = weak.get())
                controller->qtTexts_.follow(selection);
        });
}

void TessellariumAppController::observeSystemWake()
{
    if (systemWakeObserver_)
        return;
    // The program's wake watcher (logind's resume from sleep) posts this notification.
    systemWakeObserver_ = std::make_unique<NotificationObservation>(
        services_.notifications->observe("io.quorvatel.Tessellarium.systemDidWake",
                                         [weak = WeakController(self_)](const DistributedNotification&) {
                                             // Passing true marks the refresh as coming from a
                                             // wake, which also replans the automatic backup
                                             // schedule and lets held maintenance go on. Both had
                                             // their timing upset by the sleep.
                                             if (auto* controller = weak.get())
                                                 controller->refreshAfterActivation(true);
                                         }));
}

// Runs the launch steps in a fixed order and traces a step after it has returned, so when a launch
// stalls, the last entry names the last step that finished. Local directories come first, and the
// tray item exists before the subscriptions that refresh it.
void TessellariumAppController::didFinishLaunching()
{
    trace("didFinishLaunching");
    services_.installLab->prepareRequiredLocalDirectories();
    trace("prepareRequiredLocalDirectories");
    services_.internetUsage->startMonitoring();
    trace("startMonitoring");
    if (services_.updates)
        services_.updates->start();
    trace("updateService.start");
    services_.commonDocuments->refreshStorageStatus();
    trace("refreshStorageStatus");
    installStatusItem();
    trace("installStatusItem");
    orderOutAllWindows();
    trace("orderOutAllWindows");
    // Must follow orderOutAllWindows: when the window layer has a notice about the system tray,
    // the main window is shown to carry it, and hiding the windows afterwards would take it away
    // again.
    if (windows_->systemTrayNotice())
        presentMainWindow();
    subscribeTrayStatusUpdates();
    trace("subscribeTrayStatusUpdates");
    observeFinderHandoffs();
    trace("observeFinderHandoffs");
    // The set of queued edits is taken just before the first cache run is planned. An edit saved
    // between the two lines is not in the set, so bringCacheJobForwardForNewEdits still sees it as
    // new and nothing is missed.
    plannedEditCopies_ = services_.warp->queuedEditCopies();
    scheduleMaterializedCacheJob(services_.warp->materializedCacheMaintenanceDelay(false, tess::now()));
    trace("scheduleMaterializedCacheJob");
    // The constructor already made this call and the watchdog call below. Here they run with the
    // local directories prepared, and a second watchdog starts only if the first has ended.
    refreshRuntimeServices();
    trace("refreshRuntimeServices");
    startupWatchdog();
    trace("startupWatchdog");

    const auto weak = WeakController(self_);
    // The three wakes are kept in launchWorkItems_, which the destructor clears. Their steps
    // repeat the runtime refresh at 0.35, 1.2 and 5 seconds, so a launch that was not ready at one
    // step gets another chance at the next.
    launchWorkItems_.push_back(ScheduledWake::after(350ms, [weak] {
        if (auto* controller = weak.get())
            controller->runDelayedLaunchStep035();
    }));
    launchWorkItems_.push_back(ScheduledWake::after(1200ms, [weak] {
        if (auto* controller = weak.get())
            controller->runDelayedLaunchStep12();
    }));
    launchWorkItems_.push_back(ScheduledWake::after(5s, [weak] {
        if (auto* controller = weak.get())
            controller->runDelayedLaunchStep5();
    }));
}

void TessellariumAppController::runDelayedLaunchStep035()
{
    trace("step0.35");
    refreshRuntimeServices();
    // Someone who has not finished guided setup gets the window without asking for it; with setup
    // complete the program stays in the tray.
    if (!services_.guidedSetup->isComplete.get())
        presentMainWindow();
    // Seed recovery is asked to resume after the lab's live state has been refreshed, not
    // alongside it, so that the decision rests on current state.
    detachedTasks_.push_back(
        TaskHandle<void>::start([weak = WeakController(self_)](std::stop_token) -> QCoro::Task<void> {
            auto* controller = weak.get();
            if (!controller)
                co_return;
            auto& services = controller->services_;
            auto refresh = services.installLab->refreshLiveState();
            co_await std::move(refresh);
            services.seedRecovery->resumePendingRecoveryIfReady();
        }));
}

void TessellariumAppController::runDelayedLaunchStep12()
{
    trace("step1.2");
    refreshRuntimeServices();
    // Hides windows that came up during launch, but leaves them when somebody has explicitly asked
    // for one in the meantime. Without that second test a window opened in the first 1.2 seconds
    // would vanish under the person's hands.
    if (services_.guidedSetup->isComplete.get() && !windows_->hasExplicitConsumerWindowPresentationRequest())
        orderOutAllWindows();
    detachedTasks_.push_back(
        TaskHandle<void>::start([weak = WeakController(self_)](std::stop_token) -> QCoro::Task<void> {
            auto* controller = weak.get();
            if (!controller)
                co_return;
            auto* installLab = controller->services_.installLab;
            auto refresh = installLab->refreshLiveState();
            co_await std::move(refresh);
            // The refresh may have suspended this task for a while, so the controller is looked up
            // again before its services are used.
            controller = weak.get();
            if (!controller)
                co_return;
            // A submitted seed recovery takes precedence over handoffs. processWarpHandoffs makes
            // the same test itself, so the two paths do not run together even when it is called
            // from elsewhere.
            if (controller->services_.guidedSetup->isSeedRecoverySubmitted.get())
                controller->services_.seedRecovery->resumePendingRecoveryIfReady();
            else
                controller->processWarpHandoffs();
        }));
}

void TessellariumAppController::runDelayedLaunchStep5()
{
    trace("step5");
    refreshRuntimeServices();
    services_.commonDocuments->refreshStorageStatus();
    // While a seed recovery is submitted, neither handoffs nor remote destruction upkeep are
    // started from here; the early return leaves both for later.
    if (services_.guidedSetup->isSeedRecoverySubmitted.get()) {
        services_.seedRecovery->resumePendingRecoveryIfReady();
        return;
    }
    processWarpHandoffs();
    services_.warp->scheduleRemoteDestructionMaintenance(tess::now(), 900);
}

// ---------------------------------------------------------------------------------------------
// Runtime services and the start-up watchdog

bool TessellariumAppController::isNetworkUsableForAutomaticWork() const
{
    // Both refreshRuntimeServices and the watchdog ask this one question, so the watchdog stops
    // waiting under exactly the policy that keeps the refresh from trying a start.
    return !services_.internetUsage->state.get().blocksAutomaticTransfers();
}

// True between choosing a new account and completing the setup. In that span the daemon may start
// although no active seed exists; once setup is complete, a start depends on the seed alone.
bool TessellariumAppController::isNewAccountInGuidedSetup() const
{
    const auto& setup = *services_.guidedSetup;
    return setup.startChoice.get() == TessellariumGuidedSetupStore::StartChoice::newTessellarium &&
           !setup.isComplete.get();
}

// Answers false while the seed lookup is still running, which here means not known yet. After it,
// an existing seed permits a start unless the account needs recovery after a local reset, and a
// missing seed permits one only for a new account in guided setup.
bool TessellariumAppController::isStartApplicable() const
{
    const auto& lab = services_.recoveryLab->liveState.get();
    if (!lab.didFinishActiveSeedLookup)
        return false;
    if (lab.activeSeedExists)
        return !services_.currentAccountNeedsSeedRecoveryAfterLocalReset();
    return isNewAccountInGuidedSetup();
}

// Not the plain opposite of isStartApplicable: before the seed lookup finishes, both return false.
// The watchdog relies on this third state to go on waiting instead of giving up on an account it
// knows nothing about.
bool TessellariumAppController::isStartNotApplicable() const
{
    return services_.recoveryLab->liveState.get().didFinishActiveSeedLookup && !isStartApplicable();
}

// Called at launch, after activation and on each watchdog pass, so its steps have to bear
// repetition. The connection snapshot and the file provider registration come before the network
// test, because they are wanted even when the internet policy forbids a start.
void TessellariumAppController::refreshRuntimeServices()
{
    try {
        services_.renterd->persistWarpConnectionSnapshot();
    } catch (...) {
        // No launch configuration yet, or the file could not be written; the next refresh tries again.
    }
    services_.warp->ensureFileProviderDomainRegistered();
    if (!isNetworkUsableForAutomaticWork())
        return;
    // These tests repeat the rule in isStartApplicable. The two have to change together: if they
    // drift apart, the watchdog either waits for a start this method refuses or gives up on one it
    // would make.
    const auto& lab = services_.recoveryLab->liveState.get();
    if (!lab.didFinishActiveSeedLookup)
        return;
    if (lab.activeSeedExists) {
        if (services_.currentAccountNeedsSeedRecoveryAfterLocalReset())
            return;
    } else if (!isNewAccountInGuidedSetup()) {
        return;
    }
    services_.renterd->startRenterdIfAllowed(false, false, isNewAccountInGuidedSetup());
}

void TessellariumAppController::startupWatchdog()
{
    // One watchdog at a time: a filled slot turns further calls into no-ops, so callers after a
    // launch step or an activation need not check first.
    if (runtimeStartupWatchdogTask_)
        return;
    runtimeStartupWatchdogTask_ =
        TaskHandle<void>::start([weak = WeakController(self_)](std::stop_token token) -> QCoro::Task<void> {
            auto* controller = weak.get();
            if (!controller)
                co_return;
            auto pass = controller->runWatchdog(token);
            co_await std::move(pass);
            // A watchdog that was told to stop leaves the slot alone, since whoever stopped it has
            // already emptied the slot and may have put a newer task there.
            if (auto* still = weak.get(); still && !token.stop_requested())
                still->runtimeStartupWatchdogTask_.reset();
        });
}

// Tries a start about once a second for at most 30 passes. If the seed lookup finishes during the
// third sleep, pass 4 asks for the start roughly 3 seconds in, and a later pass sees the process
// running and ends. An unfinished lookup does not end the loop; a start that does not apply, a
// blocked network or a running process does.
QCoro::Task<void> TessellariumAppController::runWatchdog(std::stop_token token)
{
    const auto weak = WeakController(self_);
    for (int pass = 1; pass <= 30; ++pass) {
        // Looked up afresh on each pass, because the controller can be destroyed while the loop
        // sleeps.
        auto* controller = weak.get();
        if (!controller || token.stop_requested())
            co_return;
        // The refresh comes before the tests, so even a pass that is about to end has made its
        // attempt.
        controller->refreshRuntimeServices();
        if (controller->isStartNotApplicable() || !controller->isNetworkUsableForAutomaticWork() ||
            controller->services_.renterd->liveState.get().isProcessRunning)
            co_return;
        try {
            auto sleep = sleepFor(1s, token);
            co_await std::move(sleep);
        } catch (const CancellationError&) {
            // A cut-short sleep counts as done; the next pass ends at its first check.
        }
    }
}

// The path for a deliberate start in guided setup. It skips the network and seed tests of
// refreshRuntimeServices and asks the daemon service directly, while the watchdog that follows
// applies those tests again on its passes.
void TessellariumAppController::startRenterdForNewAccount()
{
    services_.renterd->startRenterdIfAllowed(true, false, true);
    if (!runtimeStartupWatchdogTask_)
        startupWatchdog();
}

// ---------------------------------------------------------------------------------------------
// Termination and activation

TessellariumTerminateReply
TessellariumAppController::shouldTerminate(const std::shared_ptr<TessellariumTerminationRequester>& sender)
{
    // Quitting takes two requests. The first is answered with cancel and starts stopping the
    // daemon; requests that come in meanwhile are cancelled too; when the daemon has stopped, the
    // ready flag is set, the request is made again, and that one is answered with now.
    if (isApplicationTerminationReady_)
        return TessellariumTerminateReply::now;
    if (isPreparingApplicationTermination_)
        return TessellariumTerminateReply::cancel;
    isPreparingApplicationTermination_ = true;
    // The watchdog has to go before the daemon is stopped, otherwise its next pass could ask for a
    // new start in the middle of the shutdown.
    runtimeStartupWatchdogTask_.reset();
    if (services_.engine)
        services_.engine->prepareForApplicationTermination();
    services_.renterd->prepareForApplicationTermination();
    // Both the controller and the requester are held weakly, so a pending shutdown does not
    // prolong the life of either.
    applicationTerminationTask_ = TaskHandle<void>::start(
        [weak = WeakController(self_), weakSender = std::weak_ptr<TessellariumTerminationRequester>(sender)](
            std::stop_token) -> QCoro::Task<void> {
            auto* controller = weak.get();
            if (!controller || weakSender.expired())
                co_return;
            auto stop = controller->services_.renterd->stopRenterd(true);
            co_await std::move(stop);
            controller = weak.get();
            if (!controller)
                co_return;
            // Both flags change in the same turn, before the new request is posted, so that
            // request finds the ready flag set and is let through.
            controller->isPreparingApplicationTermination_ = false;
            controller->isApplicationTerminationReady_ = true;
            // Asking to quit from inside this task would end the task's own handle; the request runs on
            // the next turn of the event loop instead.
            eventloop::postToMainThread([weak, weakSender] {
                if (auto* again = weak.get())
                    again->applicationTerminationTask_.reset();
                if (auto requester = weakSender.lock())
                    requester->requestTermination();
            });
        });
    // Cancel keeps the event loop running, which the asynchronous stop needs in order to finish;
    // the repeated request above is what ends the program.
    return TessellariumTerminateReply::cancel;
}

// Takes down what could still call back: timers, observers, subscriptions and the maintenance job.
// The repeating timers rearm themselves only while their slot is filled, so emptying the slots
// ends them for good. The engine and daemon preparations may already have run in quitApplication
// and shouldTerminate, so they have to tolerate being repeated.
void TessellariumAppController::willTerminate()
{
    applicationTerminationTask_.reset();
    if (services_.updates)
        services_.updates->stop();
    services_.internetUsage->stop();
    externalMaterializationObserver_.reset();
    trayStatusRefreshTimer_.reset();
    trayStatusCancellables_.clear();
    throttles_.clear();
    windows_->forgetTrayPresentation();
    appearanceChangeObserver_.reset();
    systemWakeObserver_.reset();
    warpHandoffObserver_.reset();
    warpHandoffPollingTimer_.reset();
    services_.maintenance->cancel(TessellariumMaintenanceJobKind::warpMaterializedCache);
    runtimeStartupWatchdogTask_.reset();
    if (services_.mcp)
        services_.mcp->stop();
    if (services_.engine)
        services_.engine->prepareForApplicationTermination();
    services_.renterd->prepareForApplicationTermination();
}

// Does not end the program itself. It ends the watchdog, prepares the services and passes the wish
// on to the termination requester, which is held weakly; if that is gone, no request is made.
void TessellariumAppController::quitApplication()
{
    runtimeStartupWatchdogTask_.reset();
    if (services_.engine)
        services_.engine->prepareForApplicationTermination();
    services_.renterd->prepareForApplicationTermination();
    if (auto requester = terminationRequester_.lock())
        requester->requestTermination();
}

void TessellariumAppController::relaunchToRefreshFinderFeatures()
{
    // The new instance is the installed program, the one the launcher and the file managers start, so
    // that it is the copy whose integration was just enabled; with nothing there, nothing happens.
    const auto program = services_.installLab->canonicalExecutable();
    std::error_code missing;
    // This form of exists reports trouble through the error code and returns false, so an
    // unreadable path is treated like a missing program and this instance simply keeps running.
    if (!services_.relaunchAfterDelay || program.empty() || !std::filesystem::exists(program, missing))
        return;
    // The new instance is arranged before this one quits. If that throws, the method logs it and
    // returns, so the person is not left with no running program at all.
    try {
        services_.relaunchAfterDelay(program);
    } catch (const std::exception& error) {
        log("Mac setup", "error", std::string("Could not reopen Tessellarium: ") + error.what());
        return;
    }
    log("Mac setup", "action", "Reopening Tessellarium so macOS can refresh enabled Finder features.");
    quitApplication();
}

// Starting the program a second time opens no window through this path; it is taken as a hint that
// handoffs may be waiting.
void TessellariumAppController::handleReopen()
{
    processWarpHandoffs();
}

// The handlers hold the controller directly, unlike the weak callbacks elsewhere, so the channel
// that receives them must stop calling before the controller is destroyed.
TessellariumInstanceChannel::Handlers TessellariumAppController::instanceChannelHandlers()
{
    TessellariumInstanceChannel::Handlers handlers;
    handlers.reopen = [this] { handleReopen(); };
    handlers.service = [this](const std::string& method,
                              const std::vector<std::string>& paths) -> std::optional<std::string> {
        auto& provider = finderServiceProvider();
        if (method == "warpToTessellarium")
            return provider.warpToTessellarium(paths);
        if (method == "restoreFromTessellarium")
            return provider.restoreFromTessellarium(paths);
        if (method == "materializeFromTessellarium")
            return provider.materializeFromTessellarium(paths);
        // A method name that matches none of the three is answered with this text and reaches no
        // provider method.
        return std::string("Unknown service.");
    };
    // Only the two wake-ups the program observes from its other processes; what they are about is in
    // the shared files, which the observers read and check as they do after the bus.
    handlers.notify = [this](const std::string& name) {
        if (name != kFinderHandoffNotificationName && name != kFileProviderMaterializationNotificationName)
            return false;
        services_.notifications->deliverHere(name);
        return true;
    };
    return handlers;
}

void TessellariumAppController::refreshAfterActivation(bool fromWake)
{
    // Once quitting has begun, a wake or an activation must not start the daemon again or take up
    // new work.
    if (isPreparingApplicationTermination_ || isApplicationTerminationReady_)
        return;
    refreshRuntimeServices();
    startupWatchdog();
    // With a seed recovery submitted, replanning, maintenance and handoffs are all passed over;
    // the resume call at the end is made either way.
    if (!services_.guidedSetup->isSeedRecoverySubmitted.get()) {
        if (fromWake) {
            const auto& gate = services_.operationGate->state();
            // The schedule is replanned only when nothing runs and no foreground operation is
            // waiting. With a backup active, for example, replanning is skipped, but maintenance
            // is still told to resume if it finds itself idle.
            if (services_.engine && gate.activeKind == TessellariumOperationKind::idle &&
                !gate.pendingForegroundKind)
                services_.engine->replanAutomaticBackupScheduleAfterWake();
            services_.maintenance->resumeIfIdle();
        }
        processWarpHandoffs();
    }
    services_.seedRecovery->resumePendingRecoveryIfReady();
}

// ---------------------------------------------------------------------------------------------
// Handoffs

void TessellariumAppController::observeFinderHandoffs()
{
    // Either slot being filled means observation is already set up, so a repeated call does not
    // start a second poll chain.
    if (warpHandoffObserver_ || warpHandoffPollingTimer_)
        return;
    const auto check = [] {
        // The notification is only a wake-up; the request files and their checks decide.
        if (auto* controller = TessellariumAppController::shared())
            controller->checkFinderHandoffFolder();
    };
    warpHandoffObserver_ = std::make_unique<NotificationObservation>(services_.notifications->observe(
        kFinderHandoffNotificationName, [check](const DistributedNotification&) { check(); }));
    // A repeating 30 s poll, so a request written while no notification arrived is still taken up.
    auto poll = std::make_shared<std::function<void()>>();
    *poll = [weak = WeakController(self_), check, weakPoll = std::weak_ptr<std::function<void()>>(poll)] {
        check();
        // An empty timer slot means willTerminate has ended the polling, so the chain stops here
        // instead of arming another wake.
        if (auto* controller = weak.get(); controller && controller->warpHandoffPollingTimer_)
            if (auto again = weakPoll.lock())
                *controller->warpHandoffPollingTimer_ = ScheduledWake::after(30s, [again] { (*again)(); });
    };
    warpHandoffPollingTimer_ =
        std::make_unique<ScheduledWake>(ScheduledWake::after(30s, [poll] { (*poll)(); }));
}

// A cheap look before the real work: notifications and polls come often, and a processing task is
// started only if at least one request file lies in the folder.
void TessellariumAppController::checkFinderHandoffFolder()
{
    std::filesystem::path folder;
    try {
        // If the folder cannot be worked out, there is nothing to look through, and the next
        // notification or poll tries again.
        folder = finderHandoffFolder(services_.warp->warpRoot());
    } catch (...) {
        return;
    }
    std::error_code error;
    // The error code form keeps a folder that does not exist yet from throwing; it simply counts
    // as no requests.
    std::filesystem::directory_iterator entries(folder, error);
    if (error)
        return;
    bool found = false;
    for (const auto& entry : entries) {
        auto extension = entry.path().extension().string();
        // Lower-casing lets a file ending in .JSON count as well. The parameter is an unsigned
        // char because tolower is undefined for negative values, which a plain char can hold for
        // non-ASCII bytes.
        std::transform(extension.begin(), extension.end(), extension.begin(),
                       [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        if (extension == ".json") {
            // One match is enough, as the file's name is not passed on; processing looks for the
            // requests itself.
            found = true;
            break;
        }
    }
    if (found)
        processWarpHandoffs();
}

void TessellariumAppController::processWarpHandoffs()
{
    // Calls that arrive during processing are dropped, not queued. A request written too late for
    // the current run is found by a later notification or by the 30 second poll.
    if (services_.guidedSetup->isSeedRecoverySubmitted.get() || isProcessingWarpHandoffs_)
        return;
    // Set before the task is created, so a second call made before the task has had its turn is
    // turned away too.
    isProcessingWarpHandoffs_ = true;
    detachedTasks_.push_back(
        TaskHandle<void>::start([weak = WeakController(self_)](std::stop_token) -> QCoro::Task<void> {
            auto* controller = weak.get();
            if (!controller)
                co_return;
            auto processing = controller->services_.warp->processFinderHandoffRequests();
            co_await std::move(processing);
            if (auto* still = weak.get())
                still->isProcessingWarpHandoffs_ = false;
        }));
    // Finished tasks are dropped as new ones start, so the list stays short.
    std::erase_if(detachedTasks_, [](const TaskHandle<void>& task) { return task.isFinished(); });
}

void TessellariumAppController::scheduleMaterializedCacheJob(double delaySeconds)
{
    services_.maintenance->schedule(TessellariumMaintenanceJobKind::warpMaterializedCache, delaySeconds,
                                    [weak = WeakController(self_)](std::stop_token) -> QCoro::Task<void> {
                                        if (auto* controller = weak.get()) {
                                            auto job = controller->runMaterializedCacheJob();
                                            co_await std::move(job);
                                        }
                                    });
}

// The job keeps itself going: each run plans the next one before it ends, whether the upkeep
// succeeded or threw. A path that left without scheduling would end cache upkeep until something
// else brings it forward.
QCoro::Task<void> TessellariumAppController::runMaterializedCacheJob()
{
    const auto weak = WeakController(self_);
    // During a submitted seed recovery the cache is left untouched and the job looks again in 30
    // seconds, instead of waiting out the longer delay planned after a run.
    if (services_.guidedSetup->isSeedRecoverySubmitted.get()) {
        scheduleMaterializedCacheJob(30);
        co_return;
    }
    try {
        auto upkeep =
            services_.warp->maintainMaterializedCache(200, std::nullopt, std::nullopt, true, 172800);
        co_await std::move(upkeep);
    } catch (...) {
        // The Zira controller reports its own failures; the job is scheduled again all the same.
    }
    // True asks for the delay that follows a run, whereas launch and newly saved edits pass false
    // to get the launch rule.
    if (auto* controller = weak.get())
        controller->scheduleMaterializedCacheJob(
            controller->services_.warp->materializedCacheMaintenanceDelay(true, tess::now()));
}

// The recorded materialization state is applied first, so both the look for new edits and the tray
// refresh work from it. Runs on the notification and on the 15 second tick, which catches a
// notification that did not arrive.
void TessellariumAppController::applyMaterializationAndRefreshTray()
{
    services_.warp->applyFileProviderMaterializationState();
    bringCacheJobForwardForNewEdits();
    refreshTrayStatusItem();
}

// The cache job's next run is planned from the journal as it was then: at launch a day away when
// nothing was cached, after a run hours away. An edit saved since through the on-demand files would
// wait all that time, and until it is stored the warped folder cannot be restored or deleted ("a local
// edit waiting for durable upload"). A save the plan does not know yet brings the run forward to the
// launch rule's time for a queued edit; the coordinator keeps the earlier of the two, and an edit that
// a run could not store keeps that run's own wait.
void TessellariumAppController::bringCacheJobForwardForNewEdits()
{
    auto copies = services_.warp->queuedEditCopies();
    // Compared against the old set before that set is replaced. With a and b planned and b and c
    // queued now, c is new and the job is brought forward; the next call sees b and c in the plan
    // and leaves the schedule alone. An edit that left the queue is forgotten and counts as new if
    // it returns.
    const bool anyNew = std::ranges::any_of(
        copies, [&](const std::string& copy) { return !plannedEditCopies_.contains(copy); });
    plannedEditCopies_ = std::move(copies);
    if (anyNew)
        scheduleMaterializedCacheJob(services_.warp->materializedCacheMaintenanceDelay(false, tess::now()));
}

// ---------------------------------------------------------------------------------------------
// Tray subscriptions

void TessellariumAppController::subscribeTrayStatusUpdates()
{
    // A non-empty list means the subscriptions exist, so a second call adds no duplicates and no
    // second tick.
    if (!trayStatusCancellables_.empty())
        return;
    const auto weak = WeakController(self_);
    const auto refresh = [weak] {
        if (auto* controller = weak.get())
            controller->refreshTrayStatusItem();
    };
    // A throttled source passes on at most one refresh per 250 ms.
    const auto throttled = [weak](const std::string& name) {
        return [weak, name] {
            auto* controller = weak.get();
            if (!controller)
                return;
            // The slot belongs to the name, so the engine, its source folders and the daemon share
            // one wait. Changes at 0, 100 and 240 ms give a single refresh at 250 ms, which reads
            // the state as it is then; a change at 300 ms gives the next at 550 ms.
            auto& slot = controller->throttles_[name];
            if (slot)
                return;
            slot = std::make_unique<ScheduledWake>(ScheduledWake::after(250ms, [weak, name] {
                if (auto* again = weak.get()) {
                    // The wake's work has been taken out of it, so its slot may go now.
                    again->throttles_.erase(name);
                    // The slot is freed before the refresh, so a change set off by the refresh
                    // itself can arm a new wake instead of being swallowed.
                    again->refreshTrayStatusItem();
                }
            }));
        };
    };
    auto engineAndDaemon = throttled("engineAndDaemon");
    if (services_.engine) {
        trayStatusCancellables_.push_back(
            services_.engine->liveState().subscribe([engineAndDaemon](const auto&) { engineAndDaemon(); }));
        trayStatusCancellables_.push_back(services_.engine->sourceFolders().subscribe(
            [engineAndDaemon](const auto&) { engineAndDaemon(); }));
        // Unlike the two sources above, a newly confirmed protection redraws the tray at once,
        // without the 250 ms wait.
        trayStatusCancellables_.push_back(services_.engine->confirmedProtectionAtBySourcePath().subscribe(
            [refresh](const auto&) { refresh(); }));
    }
    trayStatusCancellables_.push_back(
        services_.renterd->liveState.subscribe([engineAndDaemon](const auto&) { engineAndDaemon(); }));
    auto warp = throttled("warp");
    trayStatusCancellables_.push_back(
        services_.warp->runtimeState.subscribe([warp](const auto&) { warp(); }));
    trayStatusCancellables_.push_back(
        services_.commonDocuments->liveState.subscribe([refresh](const auto&) { refresh(); }));
    trayStatusCancellables_.push_back(
        services_.recoveryLab->liveState.subscribe([refresh](const auto&) { refresh(); }));
    trayStatusCancellables_.push_back(
        services_.operationGate->subscribe([refresh](const auto&) { refresh(); }));
    // The status asks to finish guided setup at its step and says a submitted seed recovery runs.
    if (auto* setup = services_.guidedSetup) {
        trayStatusCancellables_.push_back(setup->isComplete.subscribe([refresh](const auto&) { refresh(); }));
        trayStatusCancellables_.push_back(
            setup->currentStep.subscribe([refresh](const auto&) { refresh(); }));
        trayStatusCancellables_.push_back(
            setup->isSeedRecoverySubmitted.subscribe([refresh](const auto&) { refresh(); }));
    }
    auto internet = throttled("internet");
    trayStatusCancellables_.push_back(
        services_.internetUsage->state.subscribe([internet](const auto&) { internet(); }));
    if (services_.language)
        trayStatusCancellables_.push_back(services_.language->selection().subscribe([weak](const auto&) {
            if (auto* controller = weak.get()) {
                controller->windows_->forgetTrayPresentation();
                controller->refreshTrayStatusItem();
            }
        }));
    externalMaterializationObserver_ =
        std::make_unique<NotificationObservation>(services_.notifications->observe(
            kFileProviderMaterializationNotificationName, [weak](const DistributedNotification&) {
                if (auto* controller = weak.get())
                    controller->applyMaterializationAndRefreshTray();
            }));
    auto tick = std::make_shared<std::function<void()>>();
    *tick = [weak, weakTick = std::weak_ptr<std::function<void()>>(tick)] {
        auto* controller = weak.get();
        if (!controller)
            return;
        controller->applyMaterializationAndRefreshTray();
        if (controller->trayStatusRefreshTimer_)
            if (auto again = weakTick.lock())
                *controller->trayStatusRefreshTimer_ = ScheduledWake::after(15s, [again] { (*again)(); });
    };
    trayStatusRefreshTimer_ =
        std::make_unique<ScheduledWake>(ScheduledWake::after(15s, [tick] { (*tick)(); }));
}

// ---------------------------------------------------------------------------------------------
// Render snapshot

TessellariumSourceProtectionPresentation TessellariumAppController::sourceProtectionPresentation() const
{
    // Without an engine both lists stay empty, and the verdict rests on the common documents
    // source alone.
    std::vector<std::string> paths;
    std::map<std::string, std::chrono::system_clock::time_point> confirmed;
    if (services_.engine) {
        for (const auto& folder : services_.engine->sourceFolders().get())
            paths.push_back(folder.path);
        confirmed = services_.engine->confirmedProtectionAtBySourcePath().get();
    }
    const auto documents = services_.commonDocuments->liveState.get();
    return TessellariumSourceProtectionPresentation::make(paths, confirmed, documents.isSourceEnabled,
                                                          documents.lastSnapshotAt,
                                                          documents.hasLoadedSnapshotState, tess::now());
}

// The daemon and internet states are copied once and then used for the preparation, the texts and
// the icon layers, so these parts cannot contradict each other when a state changes meanwhile.
TessellariumTrayStatusRenderSnapshot TessellariumAppController::makeTrayStatusRenderSnapshot() const
{
    TessellariumTrayStatusRenderSnapshot snapshot;
    snapshot.renterdLiveState = services_.renterd->liveState.get();
    snapshot.internetUsageState = services_.internetUsage->state.get();
    snapshot.sourceProtection = sourceProtectionPresentation();
    const auto& setup = *services_.guidedSetup;
    const bool setupComplete = setup.isComplete.get();
    // Recovery and complete both count as the fifth step.
    const int setupStep = setupComplete ? 0 : std::min(static_cast<int>(setup.currentStep.get()), 4) + 1;
    const BackupEngineLiveState engineState =
        services_.engine ? services_.engine->liveState().get() : BackupEngineLiveState{};
    const bool pendingSnapshot = services_.engine && services_.engine->pendingSnapshot().state().has_value();
    const std::size_t sourceCount = services_.engine ? services_.engine->sourceFolders().get().size() : 0;
    const auto documents = services_.commonDocuments->liveState.get();
    const auto warp = services_.warp ? services_.warp->runtimeState.get() : TessellariumWarpRuntimeState{};
    const auto gate = services_.operationGate->state();
    const std::optional<TessellariumRecoveryLabLiveState> lab =
        services_.recoveryLab ? std::optional(services_.recoveryLab->liveState.get()) : std::nullopt;
    const auto now = tess::now();
    // With no recovery lab both flags are false, so a missing lab reads the same as one without a
    // seed that is not running.
    snapshot.ziz3OrevePreparation = makeZiz3OrevePreparationPresentation(
        lab && lab->activeSeedExists, lab && lab->isRunning, snapshot.renterdLiveState, now);
    // While the internet policy holds the daemon back nothing is being prepared: the daemon was stopped
    // on purpose, and the upload paths its stop left unknown are no setup under way. A recovered
    // setup's catch-up is told all the same, as its own transition outranks the policy.
    if (!snapshot.internetUsageState.allowsAutomaticTransfers() &&
        snapshot.ziz3OrevePreparation.phaseIdentifier != "recovery")
        snapshot.ziz3OrevePreparation = TessellariumZiz3OrevePreparationPresentation{};
    // Made after the preparation may have been blanked above, so the texts follow what the
    // snapshot will really show. The lab state is passed as a pointer to a local value and is
    // valid for the duration of this call only.
    snapshot.presentation = TessellariumTrayStatusPresentation::make({
        .backupEngineLiveState = engineState,
        .pendingSnapshotExists = pendingSnapshot,
        .sourceFolderCount = sourceCount,
        .commonDocumentsLiveState = documents,
        .sourceProtection = snapshot.sourceProtection,
        .renterdLiveState = snapshot.renterdLiveState,
        .internetUsageState = snapshot.internetUsageState,
        .warpRuntimeState = warp,
        .operationGateState = gate,
        .recoveryLabLiveState = lab ? &*lab : nullptr,
        .isSeedRecoverySubmitted = setup.isSeedRecoverySubmitted.get(),
        .setupStepNumber = setupStep,
        .isZiz3OrevePreparationVisible = snapshot.ziz3OrevePreparation.isVisible,
        .isGuidedSetupComplete = setupComplete,
        .now = now,
    });
    using Layer = TessellariumTrayStatusPresentation::IconLayerPresentation;
    using S = TessellariumSourceProtectionPresentation::State;
    Layer protection;
    protection.role = Layer::Role::protectionHealth;
    protection.fillFraction = 1;
    protection.meaning =
        TessellariumTrayStatusPresentation::protectionHealthMeaning(snapshot.sourceProtection);
    // Turns the protection verdict into a layer. Aging stays healthy and merely gets a paler role,
    // while an overdue backup shares the yellow warning with a check still under way. There is no
    // default case, so a compiler that checks enum switches can point out a newly added state.
    switch (snapshot.sourceProtection.state) {
    case S::setupNeeded:
    case S::expired:
    case S::neverProtected:
        protection.state = Layer::LayerState::majorFault;
        protection.colorRole = Layer::ColorRole::red;
        break;
    case S::checking:
    case S::overdue:
        protection.state = Layer::LayerState::warning;
        protection.colorRole = Layer::ColorRole::yellow;
        break;
    case S::current:
        protection.state = Layer::LayerState::healthy;
        protection.colorRole = Layer::ColorRole::green;
        break;
    case S::aging:
        protection.state = Layer::LayerState::healthy;
        protection.colorRole = Layer::ColorRole::partialGreen;
        break;
    }
    // The layers go in as protection, daemon activity and network permission; keep that order in
    // mind, since trayTooltip writes its lines in the order of the layers it is given.
    snapshot.iconLayers = TessellariumTrayStatusPresentation::applyMajorFaultLayer(
        {protection,
         TessellariumTrayStatusPresentation::ziz3OreveActivityLayer(
             snapshot.renterdLiveState, snapshot.internetUsageState, snapshot.presentation),
         TessellariumTrayStatusPresentation::networkPermissionLayer(snapshot.internetUsageState)},
        snapshot.presentation);
    return snapshot;
}

TessellariumConsumerActivityPresentation TessellariumAppController::makeConsumerActivityPresentation(
    const std::optional<TessellariumTrayStatusPresentation>& tray) const
{
    // The tray and the status island pass the status they have just made: the whole status is made
    // again only when none is given, and otherwise only the daemon's state is read.
    std::optional<TessellariumTrayStatusRenderSnapshot> snapshot;
    if (!tray)
        snapshot = makeTrayStatusRenderSnapshot();
    const auto& presentation = tray ? *tray : snapshot->presentation;
    // Without a backup engine (a shell of its own) the tray's own texts are all there is to say.
    if (!services_.engine)
        return TessellariumConsumerActivityPresentation::make(presentation);
    const RenterdLiveState daemon = snapshot ? snapshot->renterdLiveState : services_.renterd->liveState.get();
    const auto& engine = *services_.engine;
    const BackupEngineLiveState live = engine.liveState().get();
    const bool pending = engine.pendingSnapshot().state().has_value();
    const auto folderCount = engine.sourceFolders().get().size();
    const bool documents =
        services_.commonDocuments && services_.commonDocuments->liveState.get().isSourceEnabled;
    const auto gate =
        services_.operationGate ? services_.operationGate->state() : TessellariumOperationGateState{};
    // A missing guided setup counts as complete, so the fallback step index of 5 is not reported;
    // with setup complete the step is passed as nullopt.
    const bool setupComplete = !services_.guidedSetup || services_.guidedSetup->isComplete.get();
    const int stepIndex =
        services_.guidedSetup ? static_cast<int>(services_.guidedSetup->currentStep.get()) : 5;
    const bool seedRecoverySubmitted =
        services_.guidedSetup && services_.guidedSetup->isSeedRecoverySubmitted.get();
    const bool labRunning = services_.recoveryLab && services_.recoveryLab->liveState.get().isRunning;
    // The workflow is given the engine's own folders only, whereas the activity built below also
    // counts the common documents source.
    const auto workflow =
        makeWorkflowPresentation(folderCount, {live, pending, daemon}, tess::now());
    const auto warp = services_.warp ? services_.warp->runtimeState.get() : TessellariumWarpRuntimeState{};
    const auto commonDocuments = services_.commonDocuments ? services_.commonDocuments->liveState.get()
                                                           : TessellariumCommonDocumentsBackupLiveState{};
    // With two folders and the documents source enabled the count is 3. An unfinished setup at
    // index 2 is reported as step 3, and index 5 is capped at 5. The warp and documents states are
    // passed as pointers to locals, so they must not be kept beyond the call.
    return TessellariumConsumerActivityPresentation::make(
        {live, pending, daemon, gate, folderCount + (documents ? 1 : 0), presentation,
         workflow, labRunning, seedRecoverySubmitted,
         setupComplete ? std::nullopt : std::optional<int>(std::min(stepIndex + 1, 5)), &warp,
         &commonDocuments});
}

std::string TessellariumAppController::trayTooltip(
    const TessellariumConsumerActivityPresentation& activity,
    const std::vector<TessellariumTrayStatusPresentation::IconLayerPresentation>& layers) const
{
    const auto selection = services_.language ? services_.language->selection().get()
                                              : TessellariumLanguage(TessellariumLanguage::systemDefault);
    // The status line and the layer meanings are translated one by one and joined afterwards, as
    // the tables hold single sentences. With no layers the tooltip is the status line alone.
    auto text = TessellariumConsumerMainCopy::translate(activity.statusLine(), selection);
    for (const auto& layer : layers)
        text += "\n" + TessellariumConsumerMainCopy::translate(layer.meaning, selection);
    return text;
}

void TessellariumAppController::handleShowMainWindow()
{
    presentMainWindow();
}

void TessellariumAppController::handleCheckForUpdates()
{
    if (!services_.updates)
        return;
    // The box opens at once (the feed may take up to the check's minute to answer), so the menu item is
    // seen to have done something, and says in place how each check ends, a late answer after a time-out
    // too, for as long as it stays open. Closed while the check runs, it gives the check up: no answer
    // comes up later. A later check replaces the watch of an earlier one.
    updateCheckSubscription_.reset();
    // The number identifies one opening of the box. After a second press it is 2, so a late close
    // or answer belonging to number 1 finds a mismatch and does nothing.
    const auto watch = ++updateCheckWatch_;
    auto& updates = *services_.updates;
    // The check is started before the state is read below, so the box can open already showing it
    // in progress.
    updates.checkForUpdates();
    const auto weak = WeakController(self_);
    const auto dismissed = [weak, watch] {
        auto* controller = weak.get();
        if (!controller || controller->updateCheckWatch_ != watch)
            return;
        // Moving the number on makes an answer that is already posted to the event loop miss its
        // box, which would otherwise open again right after being closed.
        ++controller->updateCheckWatch_;
        // The subscription goes before the check is cancelled, so the state change the cancelling
        // causes is not taken for an answer.
        controller->updateCheckSubscription_.reset();
        if (controller->services_.updates && controller->services_.updates->state.get().isChecking)
            controller->services_.updates->cancelCheck();
    };
    const auto initial = updates.state.get();
    windows_->showUpdateCheckResult(updateCheckBoxContent(initial), dismissed);
    // Remembers the end of the last check the box has told of. If a check is running, nothing has
    // been told and its end will be news; otherwise the end already on screen is noted and not
    // shown twice. It is shared because the subscription's callback may be copied, and copies must
    // see the same value.
    auto shownEnd = std::make_shared<std::optional<std::chrono::system_clock::time_point>>(
        initial.isChecking ? std::nullopt : initial.lastCheckFinishedAt);
    updateCheckSubscription_ =
        updates.state.subscribe([weak, watch, dismissed, shownEnd](const TessellariumUpdateState& state) {
            // Only the end of a check changes what the box says; a network change in between does not.
            if (state.isChecking || !state.lastCheckFinishedAt || state.lastCheckFinishedAt == *shownEnd)
                return;
            *shownEnd = state.lastCheckFinishedAt;
            // The text is built from the state as it is now, but the box is updated on the next
            // turn of the event loop, outside the state's own notification. The number is compared
            // there once more, because the box may have been closed or replaced in between.
            eventloop::postToMainThread([weak, watch, dismissed, content = updateCheckBoxContent(state)] {
                if (auto* controller = weak.get(); controller && controller->updateCheckWatch_ == watch)
                    controller->windows_->showUpdateCheckResult(content, dismissed);
            });
        });
}

TessellariumConsumerWindowLayout TessellariumAppController::consumerWindowFrame() const
{
    return windows_->consumerWindowFrame();
}

void TessellariumAppController::handleShowBugReportWindow()
{
    showBugReportWindow();
}

void TessellariumAppController::handleQuitApp()
{
    quitApplication();
}

// Created on first use and kept from then on. Both the engine and the operation gate are needed,
// so the result is null without either of them and callers have to test it.
TessellariumRestoreBrowserBackupSide* TessellariumAppController::restoreBrowserBackupSide()
{
    if (!restoreBrowserBackupSide_ && services_.engine && services_.operationGate) {
        restoreBrowserBackupSide_ = std::make_shared<TessellariumRestoreBrowserBackupSide>(
            *services_.engine, *services_.operationGate, services_.renterd, services_.internetUsage);
        // Installed once, directly after creation, so the backup side is not handed out to a
        // window without its checkpoint steps.
        installSnapshotDeletionCheckpointSteps(*restoreBrowserBackupSide_, *services_.engine);
    }
    return restoreBrowserBackupSide_.get();
}

// Created on first request and then returned unchanged, so the search store belongs to the
// controller and is not tied to the life of a browser window.
RestoreBrowserSearchStore& TessellariumAppController::restoreBrowserSearch()
{
    if (!restoreBrowserSearch_)
        restoreBrowserSearch_ = std::make_unique<RestoreBrowserSearchStore>();
    return *restoreBrowserSearch_;
}

// Kept in the same way as the search store: repeated calls return the same object, and the
// reference holds as long as the controller keeps it.
RestoreBrowserSourceSectionStore& TessellariumAppController::restoreBrowserSections()
{
    if (!restoreBrowserSections_)
        restoreBrowserSections_ = std::make_unique<RestoreBrowserSourceSectionStore>();
    return *restoreBrowserSections_;
}

} // namespace tess
