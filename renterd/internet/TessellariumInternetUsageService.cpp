/*
 * Turns the chosen usage policy, the network path and any approved transfers into one published
 * state, and brings the daemon in line with it through collaborator callbacks. Path reports,
 * policy or speed changes and ended transfers update the state first and then request an
 * application; a periodic loop tunes the automatic speeds and requests one too. Applications run
 * one after another, and each decides from the state at its own turn whether to suspend the daemon
 * or release it and send limits. Because coroutines can outlive the service, they hold a weak
 * reference to its alive flag and test it after waits before touching members.
 */
#include "renterd/internet/TessellariumInternetUsageService.h"

#include "core/BackupEngineError.h"
#include "core/UUID.h"
#include "core/runtime/Cancellation.h"
#include "core/runtime/Sleep.h"
#include "core/runtime/TaskHandle.h"
#include "platform/Plist.h"
#include "platform/TimeSource.h"
#include "platform/network/NetworkPathMonitor.h"

#include <array>
#include <map>
#include <cmath>

namespace tess {

namespace {

using Policy = TessellariumInternetUsagePolicy;

// Megabits per second, in ascending order. The automatic limit moves along these steps, one at a
// time, so the ends 0.5 and 500 bound what a step can give.
constexpr std::array<double, 10> kSpeedLadder = {0.5, 1, 2, 5, 10, 20, 50, 100, 250, 500};
// The loop wakes more often than it adjusts: a wake within 15 seconds of the last adjustment
// leaves the speeds alone but still applies the policy.
constexpr auto kAdaptationWake = std::chrono::seconds(5);
constexpr auto kAdjustmentInterval = std::chrono::seconds(15);

bool isSatisfied(const TessellariumInternetUsageState& state)
{
    return state.pathStatus == TessellariumNetworkPathStatus::satisfied;
}

// A person-started transfer holds an approval of the metered or Low Data link it runs on: the daemon
// may run for it, while background transfers still wait.
bool daemonMayRunForApprovedTransfer(const TessellariumInternetUsageState& state)
{
    // Approval counts only under the automatic policy and on a satisfied path, so it never
    // overrides a pause or an offline link.
    return state.policy == Policy::automatic && isSatisfied(state) && state.isUserApprovedTransferActive;
}

// Wider than the gate for background work: on a metered link with an approved transfer this is
// true while allowsAutomaticTransfers() stays false.
bool daemonMayRun(const TessellariumInternetUsageState& state)
{
    return state.allowsAutomaticTransfers() || daemonMayRunForApprovedTransfer(state);
}

// When a link is both constrained and expensive, Low Data Mode is the reason given.
std::string meteredReason(const TessellariumInternetUsageState& state)
{
    return state.isConstrained ? "Low Data Mode: automatic transfers are paused."
                               : "Metered network: automatic transfers are paused.";
}

// The fallback stands in only for a missing key. A stored 0 is returned as 0, not replaced.
double readSpeed(TessellariumSettingsProviding& settings, const char* key, double fallback)
{
    if (!settings.object(key))
        return fallback;
    return settings.doubleValue(key);
}

// Every application still under way, per service: a termination cancels them all, oldest first, so
// that no application waits on another one when the event loop ends. Never destroyed: the registry is
// made at the first application, after a process-wide service, so it would otherwise go first at the
// process's end and that service's destructor would erase from a map that no longer exists.
std::map<const TessellariumInternetUsageService*, std::vector<std::weak_ptr<TaskHandle<void>>>>& applicationsUnderWay()
{
    static auto* registry =
        new std::map<const TessellariumInternetUsageService*, std::vector<std::weak_ptr<TaskHandle<void>>>>();
    return *registry;
}

} // namespace

std::string_view displayLabel(TessellariumInternetUsagePolicy policy)
{
    switch (policy) {
    case Policy::automatic:
        return "Automatic";
    case Policy::unlimited:
        return "Unlimited";
    case Policy::custom:
        return "Custom";
    case Policy::paused:
        return "Paused";
    }
    // Reached only by a value outside the enumerators, which is labelled like the default policy.
    return "Automatic";
}

// Gate for background work. Pause and a missing connection block it under every policy; the
// metered and Low Data flags matter only under the automatic one, so custom and unlimited
// transfers run on such links.
bool TessellariumInternetUsageState::allowsAutomaticTransfers() const
{
    if (policy == Policy::paused || !isSatisfied(*this))
        return false;
    if (policy == Policy::automatic)
        // An approval of a person-started transfer covers that transfer only: background transfers keep
        // off a metered or Low Data link while it runs.
        return !isExpensive && !isConstrained;
    return true;
}

// Unlike the gate above, this turns false while an approved transfer runs, although background
// work is still held back then.
bool TessellariumInternetUsageState::isPausedForMeteredConnection() const
{
    return policy == Policy::automatic && isSatisfied(*this) && !isUserApprovedTransferActive &&
           (isExpensive || isConstrained);
}

// The order of the tests sets the priority: a pause hides the offline state, and that hides the
// link's flags. A link that is both constrained and expensive reads "Low Data".
std::string TessellariumInternetUsageState::shortStatusLabel() const
{
    if (policy == Policy::paused)
        return "Paused";
    if (!isSatisfied(*this))
        return "Offline";
    if (isConstrained)
        return isUserApprovedTransferActive ? "Approved" : "Low Data";
    if (isExpensive)
        return isUserApprovedTransferActive ? "Approved" : "Metered";
    return std::string(displayLabel(policy));
}

// The text doubles as the reason handed over when the daemon is suspended or released. Custom and
// unlimited are answered before the link flags are read, because those flags do not hold them
// back.
std::string TessellariumInternetUsageState::statusDescription() const
{
    if (policy == Policy::paused)
        return "You paused all Tessellarium network transfers.";
    if (!isSatisfied(*this))
        return "No usable internet connection is available.";
    if (policy == Policy::custom)
        return "Caps transfers at your upload and download limits.";
    if (policy == Policy::unlimited)
        return "Uses all available speed on this internet connection.";
    if (isExpensive || isConstrained)
        return isUserApprovedTransferActive ? "An approved restore may use this metered link." : meteredReason(*this);
    return "Adapts speed; pauses on metered or Low Data links.";
}

std::optional<std::string> TessellariumInternetUsageState::automaticTransferBlockReason() const
{
    if (allowsAutomaticTransfers())
        return std::nullopt;
    // While an approved transfer runs, background work waits for the same reason as without it.
    if (daemonMayRunForApprovedTransfer(*this) && (isExpensive || isConstrained))
        return meteredReason(*this);
    // What is left here is a pause, an unusable path, or a metered link without approval, and the
    // general description names each of those correctly.
    return statusDescription();
}

// Throws a stage failure that carries the block reason, and returns normally when background
// transfers may run. The member function of the same name passes its current state to this one.
void ensureAutomaticTransfersAllowed(const TessellariumInternetUsageState& state, const std::string& operationName)
{
    if (const auto reason = state.automaticTransferBlockReason())
        throw BackupEngineError::stageFailed("Internet usage", operationName + " is waiting: " + *reason);
}

TessellariumInternetUsageSettings loadInternetUsageSettings(TessellariumSettingsProviding& settings)
{
    TessellariumInternetUsageSettings loaded;
    // Two extra spellings are mapped onto current policies. Any other unknown text falls back to
    // automatic, and with nothing saved the policy keeps the default of the settings type.
    if (const auto saved = settings.string(TessellariumInternetUsageService::kPolicySettingsKey)) {
        if (*saved == "unrestricted")
            loaded.policy = Policy::unlimited;
        else if (*saved == "avoidMetered")
            loaded.policy = Policy::automatic;
        else
            loaded.policy = internetUsagePolicyFromRawValue(*saved).value_or(Policy::automatic);
    }
    loaded.customUploadMegabitsPerSecond =
        readSpeed(settings, TessellariumInternetUsageService::kCustomUploadSettingsKey, 20);
    loaded.customDownloadMegabitsPerSecond =
        readSpeed(settings, TessellariumInternetUsageService::kCustomDownloadSettingsKey, 50);
    return loaded;
}

// One megabit is 125,000 bytes, so 20 Mbit/s gives 2,500,000 and 0.5 gives 62,500 bytes per
// second.
std::int64_t bytesPerSecondForMegabits(double megabitsPerSecond)
{
    // Written as a negated comparison so that NaN is caught along with zero and negative speeds;
    // all of them give 0.
    if (!(megabitsPerSecond > 0))
        return 0;
    return static_cast<std::int64_t>(std::round(megabitsPerSecond * 125000.0));
}

// Returns the next limit for one direction. Trouble steps down, a well-used limit steps up, and
// anything between keeps the limit exactly as it is, even when it lies between two steps of the
// ladder.
double adaptedAutomaticSpeed(double limit, double measuredSpeed, std::int64_t workerCount,
                             std::int64_t healthyWorkerCount, bool daemonReportsError)
{
    // Without workers or measured traffic there is nothing to judge by, so an idle daemon neither
    // gains nor loses speed, even when it reports an error.
    if (workerCount < 1 || !(measuredSpeed > 0))
        return limit;
    // The worker count is at least 1 here, so the minimum is 1 and the first test means that not a
    // single worker is healthy. One healthy worker out of many is enough to pass it.
    const bool inTrouble = healthyWorkerCount < std::min<std::int64_t>(workerCount, 1) || daemonReportsError;
    // Finds the closest step of the ladder. The strict comparison keeps the lower step on a tie: a
    // limit of 1.5 is as near to 1 as to 2 and counts as 1.
    std::size_t nearest = 0;
    for (std::size_t i = 1; i < kSpeedLadder.size(); ++i)
        if (std::abs(kSpeedLadder[i] - limit) < std::abs(kSpeedLadder[nearest] - limit))
            nearest = i;
    // A limit of 20 drops to 10; at the lowest step it stays at 0.5.
    if (inTrouble)
        return kSpeedLadder[nearest == 0 ? 0 : nearest - 1];
    // Limits up to 0.5 are treated as 0.5, which also avoids dividing by a limit of zero.
    const double utilisation = limit <= 0.5 ? measuredSpeed * 2 : measuredSpeed / limit;
    // With a limit of 10 and 8 measured, utilisation is 0.8 and the limit becomes 20; with 7
    // measured it stays at 10. Capping the index at 8 before adding 1 keeps the result inside the
    // ten entries, so 500 stays 500.
    if (utilisation >= 0.72)
        return kSpeedLadder[std::min<std::size_t>(nearest, 8) + 1];
    return limit;
}

TessellariumInternetUsageService::TessellariumInternetUsageService(TessellariumSettingsProviding& settings,
                                                                   std::unique_ptr<NetworkPathMonitor> monitor,
                                                                   TessellariumInternetUsageCollaborators collaborators)
    : settings_(settings), monitor_(std::move(monitor)), collaborators_(std::move(collaborators))
{
    // Without a daemon service the entries that are missing do nothing: nothing is stopped or limited.
    if (!collaborators_.ownerFreezeIsActive)
        collaborators_.ownerFreezeIsActive = [] { return false; };
    if (!collaborators_.appendActivity)
        collaborators_.appendActivity = [](const std::string&, const std::string&, const std::string&) {};
    if (!collaborators_.setNetworkActivitySuspended)
        collaborators_.setNetworkActivitySuspended = [](bool, std::string) -> QCoro::Task<bool> { co_return false; };
    if (!collaborators_.applyBandwidthLimits)
        collaborators_.applyBandwidthLimits = [](std::int64_t, std::int64_t, bool,
                                                 std::stop_token) -> QCoro::Task<void> { co_return; };
    if (!collaborators_.daemonView)
        collaborators_.daemonView = [] { return TessellariumDaemonNetworkView{}; };
    if (!collaborators_.stopNetworkWorkForBlockedInternet)
        collaborators_.stopNetworkWorkForBlockedInternet = [] {};
    if (!collaborators_.connectionIsUsableAgain)
        collaborators_.connectionIsUsableAgain = [] {};
    // The state starts from the saved settings, but nothing is sent to the daemon here. Path
    // reports and the adaptation loop begin with startMonitoring().
    const auto loaded = loadInternetUsageSettings(settings_);
    TessellariumInternetUsageState initial;
    initial.policy = loaded.policy;
    initial.customUploadMegabitsPerSecond = loaded.customUploadMegabitsPerSecond;
    initial.customDownloadMegabitsPerSecond = loaded.customDownloadMegabitsPerSecond;
    // Every gate query refuses until the first path report arrives.
    initial.pathStatus = TessellariumNetworkPathStatus::requiresConnection;
    state.set(initial);
}

// The alive flag is released before any task is cancelled, so a coroutine that resumes during
// cancellation finds its weak reference expired and leaves the members alone.
TessellariumInternetUsageService::~TessellariumInternetUsageService()
{
    applicationsUnderWay().erase(this);
    *alive_ = false;
    alive_.reset();
    if (adaptationTask_)
        adaptationTask_->cancel();
    for (auto& task : detachedTasks_)
        task->cancel();
    if (policyApplicationTask_)
        policyApplicationTask_->cancel();
}

// Final: once the flag is set, startDetached() and applyCurrentPolicyToRenterd() return at once,
// so cancelled work cannot queue a new application.
void TessellariumInternetUsageService::stop()
{
    isStopped_ = true;
    if (adaptationTask_)
        adaptationTask_->cancel();
    for (auto& task : detachedTasks_)
        task->cancel();
    auto& registry = applicationsUnderWay();
    if (const auto found = registry.find(this); found != registry.end()) {
        // The loop walks a copy, and the registry entry is gone before the first cancel, so code
        // that runs during a cancel cannot disturb the iteration. Weak entries whose application
        // has already been released are skipped.
        const auto applications = found->second;
        registry.erase(found);
        for (const auto& weak : applications)
            if (const auto application = weak.lock())
                application->cancel();
    }
    // Dropping the handles on the main thread unwinds their waits before this returns.
    adaptationTask_.reset();
    detachedTasks_.clear();
    policyApplicationTask_.reset();
}

// Edits a copy and publishes it once, so fields changed together, such as the path status and its
// link flags, appear together and never half done.
void TessellariumInternetUsageService::update(const std::function<void(TessellariumInternetUsageState&)>& change)
{
    auto next = state.get();
    change(next);
    state.set(next);
}

// Asked again after waits, because a stop or an owner freeze may have come meanwhile. It reads
// members, so a coroutine must check its alive reference first.
bool TessellariumInternetUsageService::mayContinue(const std::stop_token& token) const
{
    return !token.stop_requested() && !collaborators_.ownerFreezeIsActive();
}

// Runs work that no caller awaits. The handle is kept in the list so that stop() and the
// destructor can cancel it; finished handles are cleared out at the next start.
void TessellariumInternetUsageService::startDetached(
    std::function<QCoro::Task<void>(TessellariumInternetUsageService&)> work)
{
    if (isStopped_)
        return;
    std::erase_if(detachedTasks_, [](const auto& task) { return task->isFinished(); });
    auto task = std::make_shared<TaskHandle<void>>(TaskHandle<void>::start(
        [weak = std::weak_ptr<bool>(alive_), service = this, work = std::move(work)](std::stop_token) {
            // The inner lambda captures nothing and takes its values as parameters, which are
            // copied into the coroutine frame. With captures, the coroutine would depend on the
            // lambda object outliving its waits.
            return [](std::weak_ptr<bool> weak, TessellariumInternetUsageService* service,
                      std::function<QCoro::Task<void>(TessellariumInternetUsageService&)> work) -> QCoro::Task<void> {
                if (weak.expired())
                    co_return;
                co_await work(*service);
            }(weak, service, work);
        }));
    detachedTasks_.push_back(std::move(task));
}

// Only the first call has an effect. The adaptation loop starts even without a monitor, but the
// path then stays at its initial unsatisfied value and the gates keep refusing.
void TessellariumInternetUsageService::startMonitoring()
{
    if (didStartMonitoring_)
        return;
    didStartMonitoring_ = true;
    const auto generation = ++monitorGeneration_;
    if (monitor_)
        monitor_->start([this, weak = std::weak_ptr<bool>(alive_), generation](const NetworkPathState& path) {
            // The alive test comes first because reading the generation needs a living service. A
            // report from an earlier generation is dropped.
            if (weak.expired() || generation != monitorGeneration_)
                return;
            applyPath(path);
        });
    adaptationTask_ = std::make_shared<TaskHandle<void>>(TaskHandle<void>::start(
        [weak = std::weak_ptr<bool>(alive_), service = this](std::stop_token token) {
            return adaptationLoop(weak, service, token);
        }));
}

// The report is also remembered, so that reloadSettings() can restore the path facts. The
// application is forced: limits are sent even if the daemon's confirmed ones already match.
void TessellariumInternetUsageService::applyPath(const NetworkPathState& path)
{
    lastPath_ = path;
    update([&](TessellariumInternetUsageState& next) {
        next.pathStatus = path.isSatisfied ? TessellariumNetworkPathStatus::satisfied
                                           : TessellariumNetworkPathStatus::unsatisfied;
        next.isExpensive = path.isExpensive;
        next.isConstrained = path.isConstrained;
        next.availableInterfaceTypes = path.interfaceTypes;
    });
    startDetached([](TessellariumInternetUsageService& service) { return service.applyCurrentPolicyToRenterd(true); });
}

// Ignored entirely during an owner freeze: neither the state nor the saved setting changes.
// Otherwise the state changes before the detached application starts, so that application sees the
// new policy.
void TessellariumInternetUsageService::setPolicy(TessellariumInternetUsagePolicy policy)
{
    if (collaborators_.ownerFreezeIsActive())
        return;
    update([&](TessellariumInternetUsageState& next) { next.policy = policy; });
    settings_.setValue(plist::Value(std::string(rawValue(policy))), kPolicySettingsKey);
    collaborators_.appendActivity("Network", "action",
                                  "Internet usage policy set to " + std::string(displayLabel(policy)) + ".");
    startDetached([](TessellariumInternetUsageService& service) { return service.applyCurrentPolicyToRenterd(true); });
}

// The speeds are stored under every policy but shape the limits only under the custom one. Zero or
// less is stored as given and becomes 0 when converted to bytes per second.
void TessellariumInternetUsageService::setCustomSpeeds(double uploadMegabitsPerSecond, double downloadMegabitsPerSecond)
{
    if (collaborators_.ownerFreezeIsActive())
        return;
    update([&](TessellariumInternetUsageState& next) {
        next.customUploadMegabitsPerSecond = uploadMegabitsPerSecond;
        next.customDownloadMegabitsPerSecond = downloadMegabitsPerSecond;
    });
    settings_.setValue(plist::Value(uploadMegabitsPerSecond), kCustomUploadSettingsKey);
    settings_.setValue(plist::Value(downloadMegabitsPerSecond), kCustomDownloadSettingsKey);
    startDetached([](TessellariumInternetUsageService& service) { return service.applyCurrentPolicyToRenterd(true); });
}

// Rebuilds the state from the saved settings without starting an application. The automatic speeds
// stay as they are, and the approval flag is derived again from the transfers that still hold one.
void TessellariumInternetUsageService::reloadSettings()
{
    const auto loaded = loadInternetUsageSettings(settings_);
    const bool freeze = collaborators_.ownerFreezeIsActive();
    update([&](TessellariumInternetUsageState& next) {
        next.policy = loaded.policy;
        next.customUploadMegabitsPerSecond = loaded.customUploadMegabitsPerSecond;
        next.customDownloadMegabitsPerSecond = loaded.customDownloadMegabitsPerSecond;
        next.isUserApprovedTransferActive = !activeUserTransferApprovalIDs_.empty();
        // During an owner freeze the suspended mark is kept, since no application would run then
        // to set it again.
        if (!freeze)
            next.isNetworkActivitySuspended = false;
        next.lastAppliedAt.reset();
        next.lastApplyErrorDescription.reset();
        // Before the first path report there is nothing to restore, so the status set in the
        // constructor stands.
        if (didStartMonitoring_ && lastPath_) {
            next.pathStatus = lastPath_->isSatisfied ? TessellariumNetworkPathStatus::satisfied
                                                     : TessellariumNetworkPathStatus::unsatisfied;
            next.isExpensive = lastPath_->isExpensive;
            next.isConstrained = lastPath_->isConstrained;
            next.availableInterfaceTypes = lastPath_->interfaceTypes;
        }
    });
}

void TessellariumInternetUsageService::ensureAutomaticTransfersAllowed(const std::string& operationName) const
{
    tess::ensureAutomaticTransfersAllowed(state.get(), operationName);
}

void TessellariumInternetUsageService::applyCurrentPolicyToRenterdLater()
{
    startDetached(
        [](TessellariumInternetUsageService& service) { return service.applyCurrentPolicyToRenterd(true); });
}

// Queues one application behind the latest one and waits for it. With calls A, B and C in a row, C
// waits for B and B for A; C reads the state only at its turn, so the last change wins. Cancelling
// an application ends this wait without an error.
QCoro::Task<void> TessellariumInternetUsageService::applyCurrentPolicyToRenterd(bool force)
{
    if (isStopped_ || collaborators_.ownerFreezeIsActive())
        co_return;
    auto previous = policyApplicationTask_;
    auto next = std::make_shared<TaskHandle<void>>(TaskHandle<void>::start(
        [weak = std::weak_ptr<bool>(alive_), service = this, previous, force](std::stop_token token) {
            return runApplication(weak, service, previous, force, token);
        }));
    // The new task becomes the one the next call waits for. The registry gets only a weak entry,
    // in order of creation, which gives stop() its oldest-first order.
    policyApplicationTask_ = next;
    auto& underWay = applicationsUnderWay()[this];
    std::erase_if(underWay, [](const std::weak_ptr<TaskHandle<void>>& weak) { return weak.expired(); });
    underWay.push_back(next);
    try {
        co_await next->result();
    } catch (const CancellationError&) {
    }
}

QCoro::Task<void> TessellariumInternetUsageService::runApplication(std::weak_ptr<bool> alive,
                                                                   TessellariumInternetUsageService* service,
                                                                   std::shared_ptr<TaskHandle<void>> previous,
                                                                   bool force, std::stop_token token)
{
    // Only the end of the earlier application matters, not its outcome: a failed or cancelled one
    // must not keep this one from running.
    if (previous) {
        try {
            co_await previous->result();
        } catch (...) {
        }
        previous.reset();
    }
    // The service pointer may dangle after the wait, so the alive reference is tested before the
    // pointer is used.
    if (alive.expired() || !service->mayContinue(token))
        co_return;
    if (daemonMayRun(service->state.get()))
        co_await service->applyAllowed(force, token);
    else
        co_await service->applyBlocked(token);
}

// Network work is told to stop before the daemon is suspended. The state is marked as suspended
// only after that call returns and the application may still continue.
QCoro::Task<void> TessellariumInternetUsageService::applyBlocked(std::stop_token token)
{
    collaborators_.stopNetworkWorkForBlockedInternet();
    const auto alive = std::weak_ptr<bool>(alive_);
    co_await collaborators_.setNetworkActivitySuspended(true, state.get().statusDescription());
    if (alive.expired() || !mayContinue(token))
        co_return;
    update([](TessellariumInternetUsageState& next) {
        next.isNetworkActivitySuspended = true;
        next.lastAppliedAt = tess::now();
        next.lastApplyErrorDescription.reset();
    });
}

// Releases the daemon, waits for it if it was just asked to start, and then sends the limits. The
// suspended mark is cleared right after the release, even if the daemon does not answer later.
QCoro::Task<void> TessellariumInternetUsageService::applyAllowed(bool force, std::stop_token token)
{
    const auto alive = std::weak_ptr<bool>(alive_);
    const bool askedToStart =
        co_await collaborators_.setNetworkActivitySuspended(false, state.get().statusDescription());
    if (alive.expired() || !mayContinue(token))
        co_return;
    update([](TessellariumInternetUsageState& next) { next.isNetworkActivitySuspended = false; });
    // Only a forced application waits for a starting daemon, for up to 60 polls of 500 ms, about
    // 30 seconds. An unforced one moves on, and a later wake of the loop tries again.
    if (askedToStart && force && !collaborators_.daemonView().isApiResponsive) {
        for (int poll = 0; poll < 60; ++poll) {
            // The policy or path may change during the wait; giving up here lets the next queued
            // application run without sitting out the remaining polls.
            if (!daemonMayRun(state.get()) || !mayContinue(token))
                co_return;
            co_await sleepFor(std::chrono::milliseconds(500), token);
            if (alive.expired())
                co_return;
            if (collaborators_.daemonView().isApiResponsive)
                break;
        }
    }
    const auto view = collaborators_.daemonView();
    // A daemon that does not answer ends the application quietly: no error is recorded and the
    // last applied time stays as it was.
    if (!mayContinue(token) || !view.isApiResponsive)
        co_return;
    // Reached by each allowed application that finds the daemon responsive, including unforced
    // ones that then send no limits, so the callback must bear repeated calls.
    collaborators_.connectionIsUsableAgain();
    const auto& current = state.get();
    // The unlimited policy matches neither branch below and sends 0 for both directions.
    std::int64_t upload = 0;
    std::int64_t download = 0;
    if (current.policy == Policy::custom) {
        upload = bytesPerSecondForMegabits(current.customUploadMegabitsPerSecond);
        download = bytesPerSecondForMegabits(current.customDownloadMegabitsPerSecond);
    } else if (current.policy == Policy::automatic) {
        upload = bytesPerSecondForMegabits(current.automaticUploadMegabitsPerSecond);
        download = bytesPerSecondForMegabits(current.automaticDownloadMegabitsPerSecond);
    }
    // Spares the daemon a request at each wake: with 20 Mbit/s wanted and 2,500,000 bytes per
    // second confirmed, and the other direction equal too, nothing is sent. A daemon whose
    // bandwidth is paused still gets the request, which lifts the pause.
    if (!force && upload == view.confirmedUploadBytesPerSecond && download == view.confirmedDownloadBytesPerSecond &&
        !view.isBandwidthPaused)
        co_return;
    if (!mayContinue(token))
        co_return;
    try {
        co_await collaborators_.applyBandwidthLimits(upload, download, false, token);
        if (alive.expired() || !mayContinue(token))
            co_return;
        update([](TessellariumInternetUsageState& next) {
            next.lastAppliedAt = tess::now();
            next.lastApplyErrorDescription.reset();
        });
    } catch (const CancellationError&) {
    } catch (const std::exception& error) {
        // A failure is kept for display and not passed on, so the caller sees a normal end. The
        // last applied time still tells of the earlier success, and a cancellation is not recorded
        // as an error.
        if (!alive.expired())
            update([&](TessellariumInternetUsageState& next) { next.lastApplyErrorDescription = error.what(); });
    }
}

// Adjusts the automatic limits when one is due, then requests an unforced application under every
// policy. That also lets a limit or suspension that did not get through earlier be tried again.
QCoro::Task<void> TessellariumInternetUsageService::adaptAutomaticSpeeds()
{
    const auto& current = state.get();
    if (current.policy == Policy::automatic && daemonMayRun(current)) {
        const auto time = tess::now();
        // Without an earlier adjustment the first one is due at once. The time is recorded even
        // when both speeds stay the same, so the next judgement again waits 15 seconds.
        if (!current.lastAutomaticAdjustmentAt || time - *current.lastAutomaticAdjustmentAt >= kAdjustmentInterval) {
            const auto view = collaborators_.daemonView();
            update([&](TessellariumInternetUsageState& next) {
                // Each direction is judged by its own speed and workers, but a daemon error counts
                // against both.
                next.automaticUploadMegabitsPerSecond =
                    adaptedAutomaticSpeed(next.automaticUploadMegabitsPerSecond, view.uploadSpeedMegabitsPerSecond,
                                          view.uploaderCount, view.healthyUploaderCount, view.hasError);
                next.automaticDownloadMegabitsPerSecond = adaptedAutomaticSpeed(
                    next.automaticDownloadMegabitsPerSecond, view.downloadSpeedMegabitsPerSecond,
                    view.downloaderCount, view.healthyDownloaderCount, view.hasError);
                next.lastAutomaticAdjustmentAt = time;
            });
        }
    }
    co_await applyCurrentPolicyToRenterd(false);
}

// Takes the service as a pointer together with the alive reference, and tests that reference at
// the start of each round before using the pointer. The sleep gets the stop token, so a cancel
// need not wait out the five seconds.
QCoro::Task<void> TessellariumInternetUsageService::adaptationLoop(std::weak_ptr<bool> alive,
                                                                   TessellariumInternetUsageService* service,
                                                                   std::stop_token token)
{
    while (!token.stop_requested()) {
        if (alive.expired())
            co_return;
        co_await service->adaptAutomaticSpeeds();
        co_await sleepFor(kAdaptationWake, token);
    }
}

// Returns an identifier only when the transfer holds an approval for a metered link. On other
// links it passes the background gate, which throws if blocked, and returns nothing; either result
// can go to endUserInitiatedTransfer().
QCoro::Task<std::optional<std::string>>
TessellariumInternetUsageService::beginUserInitiatedTransfer(TessellariumUserInitiatedTransferKind kind,
                                                             std::string operationName, bool skipsApprovalPrompt)
{
    const auto current = state.get();
    const bool meteredUnderAutomatic = current.policy == Policy::automatic && isSatisfied(current) &&
                                       (current.isExpensive || current.isConstrained);
    if (!meteredUnderAutomatic) {
        ensureAutomaticTransfersAllowed(operationName);
        co_return std::nullopt;
    }
    // A transfer that starts while an approval runs joins it without a question, and holds it as long
    // as it runs: the approval ends with the last transfer that holds it.
    if (!current.isUserApprovedTransferActive && !skipsApprovalPrompt) {
        // With no handler installed the answer counts as a refusal, and the transfer fails before
        // any state has changed.
        const bool approved = meteredTransferApprovalHandler && meteredTransferApprovalHandler(kind);
        if (!approved)
            throw BackupEngineError::stageFailed("Internet usage",
                                                 operationName + " was cancelled before using the metered connection.");
    }
    // Read before the flag is set below. Only the first holder applies the policy and logs the
    // approval; later ones find the daemon already released for it.
    const bool joins = current.isUserApprovedTransferActive;
    auto id = UUID::random().lowercaseUUIDString();
    activeUserTransferApprovalIDs_.insert(id);
    update([](TessellariumInternetUsageState& next) { next.isUserApprovedTransferActive = true; });
    if (!joins) {
        // Awaited rather than detached, so the daemon has been released, and given its time to
        // start, before the transfer goes on.
        co_await applyCurrentPolicyToRenterd(true);
        collaborators_.appendActivity("Network", "action",
                                      "Approved " + operationName +
                                          " on the current metered or Low Data Mode connection.");
    }
    co_return id;
}

// If two transfers hold approvals, ending the first leaves one identifier and the flag stays set;
// ending the second clears it. The application that follows then suspends the daemon again on a
// metered link under the automatic policy.
void TessellariumInternetUsageService::endUserInitiatedTransfer(const std::optional<std::string>& approvalID)
{
    if (!approvalID)
        return;
    activeUserTransferApprovalIDs_.erase(*approvalID);
    update([&](TessellariumInternetUsageState& next) {
        next.isUserApprovedTransferActive = !activeUserTransferApprovalIDs_.empty();
    });
    startDetached([](TessellariumInternetUsageService& service) { return service.applyCurrentPolicyToRenterd(true); });
}

} // namespace tess

namespace tess {

TessellariumInternetUsageState::TessellariumInternetUsageState() = default;
TessellariumInternetUsageState::TessellariumInternetUsageState(const TessellariumInternetUsageState&) =
    default;
TessellariumInternetUsageState::TessellariumInternetUsageState(TessellariumInternetUsageState&&) noexcept =
    default;
TessellariumInternetUsageState&
TessellariumInternetUsageState::operator=(const TessellariumInternetUsageState&) = default;
TessellariumInternetUsageState&
TessellariumInternetUsageState::operator=(TessellariumInternetUsageState&&) noexcept = default;
TessellariumInternetUsageState::~TessellariumInternetUsageState() = default;
// Compares every field, the timestamps included, so two states with the same policy but different
// last applied times are unequal.
bool TessellariumInternetUsageState::operator==(const TessellariumInternetUsageState&) const = default;

} // namespace tess
