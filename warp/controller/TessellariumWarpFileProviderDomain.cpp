/*
 * Keeps one File Provider domain registered with macOS, publishes its status and asks the system
 * to refresh, settle, update or evict items in it. Registration runs as a chain of manager
 * completions: list or remove, then add, then record the version and signal the enumerators, with
 * a timed retry while an older extension is still running. didRequestRegistration_ keeps a second
 * chain from starting, and steps that fail or retry must lower it again. Manager answers can
 * arrive late, so completions test a weak reference to alive_ before they touch the object, and
 * registration steps also stop when an owner freeze has begun.
 */
#include "warp/controller/TessellariumWarpFileProviderDomain.h"

#include "core/BackupEngineError.h"
#include "core/TessellariumFirstResultTimeoutBox.h"
#include "core/TessellariumSettingsProviding.h"
#include "core/runtime/Cancellation.h"
#include "core/runtime/Continuation.h"
#include "core/runtime/Sleep.h"
#include "warp/send/TessellariumWarpSourceScan.h"

#include <algorithm>
#include <set>

namespace tess {

namespace {

using Condition = TessellariumWarpFileProviderDomainCondition;
using fileprovider::ManagerError;

constexpr const char* kZira = "Zira";
constexpr const char* kMacSetup = "Mac setup";
// Retries are one second apart, so registration waits roughly 12 seconds for an extension update
// before it reports a failure.
constexpr int kMostUpgradeRetries = 12;
// Each check is followed by a 200 ms pause, so six checks take about 1.2 seconds plus the time the
// listings need.
constexpr int kRefreshChecks = 6;

// Lets the branches without a manager run the same completions as a real answer, so both cases
// share one failure path.
ManagerError managerUnavailable()
{
    return ManagerError{fileprovider::kErrorDomain, -2000, "File Provider manager unavailable"};
}

// Compares the identifier alone, so a domain listed under another display name still counts as
// registered.
bool isListed(const std::vector<fileprovider::Domain>& domains)
{
    return std::any_of(domains.begin(), domains.end(), [](const fileprovider::Domain& d) {
        return d.identifier == TessellariumWarpFileProviderDomain::kDomainIdentifier;
    });
}

} // namespace

// alive_ carries no data that is read. Completions and coroutines hold weak references to it,
// which expire with this object and tell them not to use it any more.
TessellariumWarpFileProviderDomain::TessellariumWarpFileProviderDomain(Needs needs)
    : needs_(std::move(needs)), alive_(std::make_shared<bool>(true))
{
}

TessellariumWarpFileProviderDomain::~TessellariumWarpFileProviderDomain() = default;

fileprovider::Domain TessellariumWarpFileProviderDomain::domain()
{
    return fileprovider::Domain{kDomainIdentifier, kDomainDisplayName, true};
}

// A missing callback counts as not frozen. Callers ask again after a manager answers, because a
// freeze can begin while the request is outstanding.
bool TessellariumWarpFileProviderDomain::isFrozen() const
{
    return needs_.ownerFreezeIsActive && needs_.ownerFreezeIsActive();
}

// Changes two fields on a copy of the current state, so the others, such as lastProviderRefreshAt,
// keep their values.
void TessellariumWarpFileProviderDomain::publish(const std::string& status, Condition condition)
{
    auto state = needs_.runtimeState.get();
    state.fileProviderDomainStatus = status;
    state.fileProviderDomainCondition = condition;
    needs_.runtimeState.set(std::move(state));
}

void TessellariumWarpFileProviderDomain::log(const std::string& source, const std::string& kind,
                                             const std::string& message) const
{
    if (needs_.log)
        needs_.log(source, kind, message);
}

// Without settings the version reads as 0, the same as a registration that was never recorded.
std::int64_t TessellariumWarpFileProviderDomain::storedVersion() const
{
    return needs_.settings ? needs_.settings->integer(kRegistrationVersionKey) : 0;
}

// Called only once the domain is known to be registered. A registration that breaks off earlier
// leaves the old number, so the next attempt resets the domain again.
void TessellariumWarpFileProviderDomain::storeVersion()
{
    if (needs_.settings)
        needs_.settings->setValue(plist::Value(kRegistrationVersion), kRegistrationVersionKey);
}

// Drops a pending wake and restores the full retry allowance for the next series.
void TessellariumWarpFileProviderDomain::forgetRetry()
{
    retry_.cancel();
    retryCount_ = 0;
}

void TessellariumWarpFileProviderDomain::didRegister(bool logsRegistration)
{
    forgetRetry();
    storeVersion();
    publish("Registered", Condition::ready);
    if (logsRegistration)
        log(kZira, "action", "Registered the Tessellarium File Provider domain for on-demand warped files.");
    // This calls back into ensureFileProviderDomainRegistered(), which returns at once because the
    // request that led here set didRequestRegistration_. With the flag down, the two would start
    // registering again.
    signalFileProviderEnumerators({});
}

void TessellariumWarpFileProviderDomain::ensureFileProviderDomainRegistered()
{
    if (isFrozen() || didRequestRegistration_)
        return;
    // Set before the manager is asked, because a completion may run before this method returns, as
    // it does without a manager. A failure then lowers the flag, and setting it afterwards would
    // block later attempts.
    didRequestRegistration_ = true;
    const std::weak_ptr<bool> alive = alive_;
    // True when the stored version is at least the current one. If the current version were 3, a
    // stored 3 would only list the domains, while 2 would remove the domain and add it again.
    if (storedVersion() > kRegistrationVersion - 1) {
        publish("Checking", Condition::notReady);
        const auto listed = [this, alive](std::vector<fileprovider::Domain> domains,
                                          std::optional<ManagerError>) {
            // A listing that failed counts as empty: the domain is added.
            if (alive.expired() || isFrozen())
                return;
            if (isListed(domains))
                didRegister(false);
            else
                addDomain();
        };
        if (needs_.manager)
            needs_.manager->getDomains(listed);
        else
            listed({}, managerUnavailable());
        return;
    }
    // A domain an earlier build registered may hold items of another layout: it is removed and added.
    publish("Resetting", Condition::notReady);
    // A removal error is logged but does not end the chain, so the add is tried either way and its
    // result decides the published status.
    const auto removed = [this, alive](std::optional<ManagerError> error) {
        if (alive.expired() || isFrozen())
            return;
        if (error)
            log(kZira, "action",
                "File Provider domain reset continued after remove reported: " + error->description);
        else
            log(kZira, "action",
                "Reset the Tessellarium File Provider domain to refresh on-demand Zira browsing.");
        publish("Registering", Condition::notReady);
        addDomain();
    };
    if (needs_.manager)
        needs_.manager->removeDomain(domain(), removed);
    else
        removed(managerUnavailable());
}

void TessellariumWarpFileProviderDomain::addDomain()
{
    if (isFrozen())
        return;
    const std::weak_ptr<bool> alive = alive_;
    const auto added = [this, alive](std::optional<ManagerError> error) {
        if (alive.expired() || isFrozen())
            return;
        if (!error) {
            didRegister(true);
            return;
        }
        // Asked first, because a running older extension is a temporary state and must not be
        // published as a failed registration.
        if (scheduleUpgradeRetryIfQualifying(*error))
            return;
        publish("Registration failed: " + error->description, Condition::registrationFailed);
        // Lowered so that a later call can try again; left up,
        // ensureFileProviderDomainRegistered() would return without doing anything.
        didRequestRegistration_ = false;
        // Until guided setup is complete, a failure is logged as waiting and not as an error.
        // Missing settings count as setup not complete.
        if (needs_.settings && needs_.settings->boolean(kGuidedSetupCompletedKey))
            log(kZira, "error", "File Provider domain registration failed: " + error->description);
        else
            log(kMacSetup, "action", "Finder integration is waiting for Tessellarium setup to finish.");
    };
    if (needs_.manager)
        needs_.manager->addDomain(domain(), added);
    else
        added(managerUnavailable());
}

// Returns true when a retry is scheduled, which leaves the caller nothing to report. The first 12
// matching errors raise retryCount_ from 0 to 12 and each schedules a wake; the 13th finds 12,
// clears the count and returns false. An error of another kind ends the series at once.
bool TessellariumWarpFileProviderDomain::scheduleUpgradeRetryIfQualifying(const ManagerError& error)
{
    if (error.domain != fileprovider::kErrorDomain ||
        error.code != fileprovider::kOlderExtensionVersionRunning || retryCount_ >= kMostUpgradeRetries) {
        forgetRetry();
        return false;
    }
    ++retryCount_;
    // The wake goes through ensureFileProviderDomainRegistered(), which would ignore it if the
    // flag were still up.
    didRequestRegistration_ = false;
    publish("Waiting for Finder to finish updating", Condition::notReady);
    if (retryCount_ == 1)
        log(kZira, "action",
            "Finder is finishing the Tessellarium extension update; registration will retry "
            "automatically.");
    // The wake dies with this part, so a retry never reaches a destroyed one.
    retry_ = ScheduledWake::after(std::chrono::seconds(1), [this] {
        // Empties retry_ before the new attempt, because that attempt may fail at once and store
        // the next wake there; clearing it afterwards would drop that wake.
        retry_ = ScheduledWake();
        ensureFileProviderDomainRegistered();
    });
    return true;
}

QCoro::Task<void> TessellariumWarpFileProviderDomain::refreshFileProviderDomainRegistrationState()
{
    const std::weak_ptr<bool> alive = alive_;
    // Remembered for the whole run: a refresh that starts during a freeze only looks and
    // publishes, and neither registers nor stores a version even if the freeze ends meanwhile.
    const bool frozenAtStart = isFrozen();
    for (int check = 0;; ++check) {
        Continuation<std::vector<fileprovider::Domain>> listing;
        if (needs_.manager)
            needs_.manager->getDomains(
                [listing](std::vector<fileprovider::Domain> domains, std::optional<ManagerError>) {
                    // The listing error is ignored, so a failed listing looks like an empty one
                    // and is checked again after the pause.
                    listing.resume(std::move(domains));
                });
        else
            listing.resume({});
        const auto domains = co_await listing;
        if (alive.expired())
            co_return;
        if (isListed(domains)) {
            // The domain exists, however it got there, so later calls must not start another
            // registration.
            didRequestRegistration_ = true;
            if (!frozenAtStart && !isFrozen())
                storeVersion();
            publish("Registered", Condition::ready);
            co_return;
        }
        // Only the first check starts a registration; the later ones watch for its result.
        // Lowering the flag first lets the request go out even if an earlier one was never
        // answered.
        if (check == 0 && !frozenAtStart && !isFrozen()) {
            didRequestRegistration_ = false;
            ensureFileProviderDomainRegistered();
        }
        try {
            auto waiting = sleepFor(std::chrono::milliseconds(200));
            co_await std::move(waiting);
        } catch (const CancellationError&) {
            // A cancelled wait only shortens the pause between checks.
        }
        if (alive.expired())
            co_return;
        if (check + 1 == kRefreshChecks) {
            // A failure that the add has already published is more exact than "Needs approval", so
            // it is left in place.
            if (needs_.runtimeState.get().fileProviderDomainCondition != Condition::registrationFailed)
                publish("Needs approval", Condition::notReady);
            co_return;
        }
    }
}

void TessellariumWarpFileProviderDomain::signalFileProviderEnumerators(
    const std::vector<std::string>& itemIdentifiers)
{
    if (isFrozen())
        return;
    ensureFileProviderDomainRegistered();
    // Checked again because the registration call above can run callbacks before it returns, and a
    // freeze may have begun by then.
    if (isFrozen())
        return;
    if (!needs_.manager) {
        publish("Signal failed: File Provider manager unavailable", Condition::notReady);
        return;
    }
    if (needs_.runtimeState.get().fileProviderDomainCondition != Condition::ready)
        publish("Registered", Condition::ready);
    // A set, so a container named twice, or one that is also a default, is signalled once. An
    // empty argument still refreshes the three defaults.
    std::set<std::string> containers = {fileprovider::kWorkingSetContainer, fileprovider::kRootContainer,
                                        kRootItemIdentifier};
    containers.insert(itemIdentifiers.begin(), itemIdentifiers.end());

    // Shared by the completions of one refresh, which may answer in any order and after this
    // method has returned. waiting counts the open answers; allAsked says that no more requests
    // will be added.
    struct Pass {
        std::size_t waiting = 0;
        bool allAsked = false;
        bool abandoned = false;
        std::vector<std::string> errors;
    };
    auto pass = std::make_shared<Pass>();
    const std::weak_ptr<bool> alive = alive_;
    const auto finishIfDone = [this, alive, pass] {
        // allAsked matters when the manager answers at once: after the first container waiting is
        // already back to 0, and without the flag the result would be published before the others
        // were signalled.
        if (!pass->allAsked || pass->waiting != 0 || pass->abandoned || alive.expired() || isFrozen())
            return;
        pass->abandoned = true; // published once
        if (pass->errors.empty()) {
            publish("Registered", Condition::ready);
        } else {
            // Sorts the messages and drops repeats: the errors "b", "a", "b" are published as "a;
            // b".
            std::set<std::string> distinct(pass->errors.begin(), pass->errors.end());
            std::string joined;
            for (const auto& text : distinct)
                joined += (joined.empty() ? "" : "; ") + text;
            publish("Refresh partial: " + joined, Condition::notReady);
        }
        // Fetched after publish(), so the new status is not overwritten. The time is also set when
        // some containers reported errors.
        auto state = needs_.runtimeState.get();
        state.lastProviderRefreshAt = now();
        needs_.runtimeState.set(std::move(state));
    };
    for (const auto& container : containers) {
        if (isFrozen()) {
            // Answers to requests already sent still arrive, but they no longer publish a result.
            pass->abandoned = true;
            return;
        }
        ++pass->waiting;
        needs_.manager->signalEnumerator(domain(), container,
                                         [pass, finishIfDone](std::optional<ManagerError> error) {
                                             if (error)
                                                 pass->errors.push_back(error->description);
                                             --pass->waiting;
                                             finishIfDone();
                                         });
    }
    pass->allAsked = true;
    // Covers the case in which each answer came during the loop, when no later completion is left
    // to finish the pass.
    finishIfDone();
}

namespace {

// One manager call that answers through its completion, waited for until it answers or the time limit
// passes, whichever comes first; its error, a missing answer and a late one all end as a normal return.
QCoro::Task<void> boundedManagerRequest(std::function<void(fileprovider::Manager::Completion)> request,
                                        double timeLimitSeconds)
{
    auto box = std::make_shared<TessellariumFirstResultTimeoutBox<void>>();
    try {
        auto waiting = TessellariumFirstResultTimeoutBox<void>::race(
            box,
            [request = std::move(request)](std::stop_token) -> QCoro::Task<void> {
                Continuation<void> answered;
                // The completion drops the error and only resumes the waiter, so an answer with an
                // error ends the wait like a success.
                request([answered](std::optional<fileprovider::ManagerError>) { answered.resume(); });
                co_await answered;
            },
            timeLimitSeconds, [] { return std::make_exception_ptr(CancellationError()); });
        co_await std::move(waiting);
    } catch (...) {
        // The caller looks at the item or the domain itself afterwards.
    }
}

} // namespace

// Waits at most 8 seconds and returns normally in each case, so a return does not prove that the
// domain has settled. After the wait it uses no member, which is why it needs no alive_ test;
// callers make their own.
QCoro::Task<void> TessellariumWarpFileProviderDomain::waitForFileProviderStabilization()
{
    if (!needs_.manager)
        co_return;
    auto manager = needs_.manager;
    co_await boundedManagerRequest(
        [manager](fileprovider::Manager::Completion completion) {
            manager->waitForStabilization(domain(), std::move(completion));
        },
        8.0);
}

// Works like the stabilization wait with a limit of 3 seconds: a return says that the wait is
// over, not that the content was changed.
QCoro::Task<void>
TessellariumWarpFileProviderDomain::requestFileProviderContentModification(std::string itemIdentifier)
{
    if (!needs_.manager)
        co_return;
    auto manager = needs_.manager;
    co_await boundedManagerRequest(
        [manager, itemIdentifier](fileprovider::Manager::Completion completion) {
            manager->requestContentModification(domain(), itemIdentifier, std::move(completion));
        },
        3.0);
}

// Unlike the two waits above, this reports failure by throwing. It makes up to three requests of
// at most 8 seconds, with a stabilization wait before each and pauses of 1 and 2 seconds between
// them: 24 + 24 + 3, so about 51 seconds if each limit is used up.
QCoro::Task<void> TessellariumWarpFileProviderDomain::evictCachedWarpItem(std::string warpID,
                                                                          std::string relativePath,
                                                                          std::string parentItemIdentifier)
{
    if (!needs_.manager)
        throw BackupEngineError::stageFailed("Zira cache",
                                             "File Provider manager is unavailable for cache eviction.");
    const auto identifier = warpFileProviderEntryIdentifier(warpID, relativePath);
    const std::weak_ptr<bool> alive = alive_;
    {
        auto settling = waitForFileProviderStabilization();
        co_await std::move(settling);
    }
    // No request has failed yet, so there is no error to pass on and the end of this object is
    // reported as a cancellation.
    if (alive.expired())
        throw CancellationError();
    for (int attempt = 1;; ++attempt) {
        std::exception_ptr failure;
        try {
            auto box = std::make_shared<TessellariumFirstResultTimeoutBox<void>>();
            auto manager = needs_.manager;
            auto requesting = TessellariumFirstResultTimeoutBox<void>::race(
                box,
                [manager, identifier](std::stop_token) -> QCoro::Task<void> {
                    Continuation<void> answered;
                    manager->evictItem(domain(), identifier, [answered](std::optional<ManagerError> error) {
                        // Here the manager's error is turned into an exception, so that it reaches
                        // the retry loop below instead of being dropped.
                        if (error)
                            answered.resumeThrowing(std::make_exception_ptr(
                                BackupEngineError::stageFailed("Zira cache eviction", error->description)));
                        else
                            answered.resume();
                    });
                    co_await answered;
                },
                8.0,
                [relativePath] {
                    return std::make_exception_ptr(BackupEngineError::stageFailed(
                        "Zira cache eviction",
                        "Timed out while asking macOS to evict " + relativePath + "."));
                });
            co_await std::move(requesting);
            co_return;
        } catch (...) {
            // Kept in a variable because C++ does not allow co_await inside a catch handler, and
            // the recovery steps below have to wait.
            failure = std::current_exception();
        }
        if (attempt == 3 || alive.expired())
            std::rethrow_exception(failure);
        // Refreshes the parent folder along with the default containers before the next request.
        // During a freeze this does nothing, but the retry still goes ahead.
        signalFileProviderEnumerators({parentItemIdentifier});
        {
            auto settling = waitForFileProviderStabilization();
            co_await std::move(settling);
        }
        if (alive.expired())
            std::rethrow_exception(failure);
        try {
            // The pause grows with the attempt number: 1 second after the first failure and 2
            // after the second. The third failure is thrown before it gets here.
            auto pausing = sleepFor(std::chrono::seconds(attempt));
            co_await std::move(pausing);
        } catch (const CancellationError&) {
            // A cancelled pause only shortens the wait before the next request.
        }
        // If the object is gone after a wait, the last eviction error is thrown, because another
        // attempt would need its members.
        if (alive.expired())
            std::rethrow_exception(failure);
    }
}

} // namespace tess
