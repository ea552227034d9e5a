// The on-demand files domain as the Install Lab registers and removes it, during a Fresh Installation
// under its capability, and for a diagnostics uninstall.
#include "warp/controller/TessellariumWarpFileProviderDomain.h"

#include "core/BackupEngineError.h"
#include "core/TessellariumSettingsRestoreSurfaces.h"
#include "core/runtime/Continuation.h"
#include "core/runtime/Sleep.h"

#include <algorithm>

namespace tess {

namespace {

using Condition = TessellariumWarpFileProviderDomainCondition;
using fileprovider::ManagerError;

// Attempts count from 0, so 5 is the sixth add: a refusal at attempts 0 to 4 may be followed by a
// one second pause and another try, while one at 5 ends the loop. That makes at most six adds and
// five pauses.
constexpr int kLastGuardedAddAttempt = 5;

// Takes the place of the manager's answer when there is no manager, so callers handle that case
// through the same optional error as a refused call.
ManagerError unavailable()
{
    return ManagerError{fileprovider::kErrorDomain, -2000, "File Provider manager unavailable"};
}

// The pointer must hold an exception, since rethrowing a null one is undefined; the callers here
// pass the current exception from inside a catch block. A thrown value that is not a
// std::exception has no text to read and gets the fixed sentence.
std::string describe(const std::exception_ptr& error)
{
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "Unknown error.";
    }
}

} // namespace

// Refuses by throwing, so a plain return means only that the capability matched at this moment.
// The coroutines below ask again after each wait, because the transaction can change while they
// are suspended.
void TessellariumWarpFileProviderDomain::verify(
    const TessellariumFreshInstallationOwnerMutationAuthorization& authorization) const
{
    if (!needs_.verifyAuthorization)
        throw BackupEngineError::stageFailed("Fresh Installation owner freeze",
                                             "The Fresh Installation owner-freeze capability did not match.");
    needs_.verifyAuthorization(authorization);
}

// With a capability the freeze is not consulted, only the match; without one the removal is
// admitted only while no freeze is active.
void TessellariumWarpFileProviderDomain::admitRemoval(
    const std::optional<TessellariumFreshInstallationOwnerMutationAuthorization>& authorization) const
{
    if (authorization) {
        verify(*authorization);
        return;
    }
    if (isFrozen())
        throw BackupEngineError::stageFailed(
            "Fresh Installation owner freeze",
            "Removing the File Provider domain is unavailable while the exact "
            "Fresh Installation transaction preserves owner state.");
}

// Keys to set and keys to remove both have to be in the restorable settings keys. One key outside
// that set refuses the whole write before the settings are touched, so kRegistrationVersionKey
// must stay in it for the registration and removal below to work.
void TessellariumWarpFileProviderDomain::writeVersionUnderCapability(
    const plist::Dictionary& changes, const std::set<std::string>& removals,
    const TessellariumFreshInstallationOwnerMutationAuthorization& authorization)
{
    verify(authorization);
    verify(authorization);
    const auto& allowed = restorableSettingsKeys();
    const bool outside = std::any_of(changes.begin(), changes.end(),
                                     [&](const auto& change) { return !allowed.contains(change.first); }) ||
                         std::any_of(removals.begin(), removals.end(),
                                     [&](const std::string& key) { return !allowed.contains(key); });
    if (outside)
        throw BackupEngineError::stageFailed("Fresh Installation settings restore",
                                             "Recovered settings included a field outside the authenticated "
                                             "app-configuration allowlist.");
    if (!needs_.guardedSettingsWrite)
        throw BackupEngineError::stageFailed("Fresh Installation settings restore",
                                             "The settings cannot be written under a Fresh Installation "
                                             "capability here.");
    // The write takes the settings' lock; the capability is checked on both sides of it and inside.
    verify(authorization);
    // The callback holds its own copy of the capability. A throw from it stops the write before it
    // commits, whereas a throw from the check on the next line comes after the commit: the new
    // value stays stored and the caller still sees a failure.
    needs_.guardedSettingsWrite(changes, removals, [this, authorization] { verify(authorization); });
    verify(authorization);
}

// Without a manager the list is empty, the same as after a failed listing. Registration then goes
// on to the add, and it is the add that reports the missing manager.
QCoro::Task<std::vector<fileprovider::Domain>> TessellariumWarpFileProviderDomain::awaitDomains()
{
    Continuation<std::vector<fileprovider::Domain>> listing;
    if (needs_.manager)
        needs_.manager->getDomains(
            [listing](std::vector<fileprovider::Domain> domains, std::optional<ManagerError>) {
                // A listing that failed counts as empty.
                listing.resume(std::move(domains));
            });
    else
        listing.resume({});
    co_return co_await listing;
}

// An empty optional means the system accepted the domain; failures come back as values and are not
// thrown, so the caller can look at the domain and code before it decides to retry.
QCoro::Task<std::optional<ManagerError>> TessellariumWarpFileProviderDomain::awaitAdd()
{
    Continuation<std::optional<ManagerError>> adding;
    if (needs_.manager)
        needs_.manager->addDomain(domain(),
                                  [adding](std::optional<ManagerError> error) { adding.resume(error); });
    else
        adding.resume(unavailable());
    co_return co_await adding;
}

QCoro::Task<std::optional<ManagerError>> TessellariumWarpFileProviderDomain::awaitRemove()
{
    Continuation<std::optional<ManagerError>> removing;
    if (needs_.manager)
        needs_.manager->removeDomain(
            domain(), [removing](std::optional<ManagerError> error) { removing.resume(error); });
    else
        removing.resume(unavailable());
    co_return co_await removing;
}

// Each round lists before it adds, so a domain that is already there, or that appeared during the
// pause, is recorded as registered without another add.
QCoro::Task<void> TessellariumWarpFileProviderDomain::registerFileProviderDomainForInstallLab(
    TessellariumFreshInstallationOwnerMutationAuthorization authorization)
{
    // Taken before the first suspension. The object can be destroyed while the coroutine waits, so
    // each resume tests this pointer before it touches a member, and leaves by CancellationError
    // when the object is gone.
    const std::weak_ptr<bool> alive = alive_;
    verify(authorization);
    int attempt = 0;
    verify(authorization);
    const plist::Dictionary version{{kRegistrationVersionKey, plist::Value(kRegistrationVersion)}};
    // The write comes first because it can throw: the flag, the pending retry and the published
    // status change only once the version is stored.
    const auto stored = [&] {
        writeVersionUnderCapability(version, {}, authorization);
        didRequestRegistration_ = true;
        forgetRetry();
        publish("Registered", Condition::ready);
    };
    for (;;) {
        auto listing = awaitDomains();
        const auto domains = co_await std::move(listing);
        if (alive.expired())
            throw CancellationError();
        verify(authorization);
        if (std::any_of(domains.begin(), domains.end(),
                        [](const fileprovider::Domain& d) { return d.identifier == kDomainIdentifier; })) {
            stored();
            co_return;
        }
        auto adding = awaitAdd();
        const auto added = co_await std::move(adding);
        if (alive.expired())
            throw CancellationError();
        std::optional<ManagerError> failure = added;
        if (!failure) {
            try {
                verify(authorization);
                stored();
                co_return;
            } catch (...) {
                // A capability that stopped matching after the add is reported as the add's failure.
                failure = ManagerError{"", 0, describe(std::current_exception())};
            }
        }
        // Only the older-extension code in the system's own error domain is retried. The failure
        // built in the catch above has an empty domain, so it ends here at once. For example, that
        // code at attempts 0 and 1 followed by success at 2 gives three adds and two pauses.
        if (failure->domain != fileprovider::kErrorDomain ||
            failure->code != fileprovider::kOlderExtensionVersionRunning || attempt == kLastGuardedAddAttempt)
            throw BackupEngineError::stageFailed(
                "Mac setup", "Could not register the File Provider domain during guarded restore: " +
                                 failure->description);
        auto waiting = sleepFor(std::chrono::seconds(1));
        co_await std::move(waiting);
        if (alive.expired())
            throw CancellationError();
        ++attempt;
        verify(authorization);
    }
}

// A refusal by the system becomes the returned text, but a refused admission leaves as an
// exception. Without a capability a freeze that began during the wait counts as a refusal too,
// since admission is asked again after it.
QCoro::Task<std::string> TessellariumWarpFileProviderDomain::removeFileProviderDomainForDiagnosticsUninstall(
    std::optional<TessellariumFreshInstallationOwnerMutationAuthorization> authorization)
{
    const std::weak_ptr<bool> alive = alive_;
    admitRemoval(authorization);
    publish("Removing", Condition::notReady);
    auto removing = awaitRemove();
    const auto removed = co_await std::move(removing);
    if (alive.expired())
        throw CancellationError();
    std::string description;
    if (!removed) {
        try {
            admitRemoval(authorization);
            // Reset before the stored version is removed, so it stays false even if that settings
            // write throws.
            didRequestRegistration_ = false;
            if (authorization) {
                writeVersionUnderCapability({}, {kRegistrationVersionKey}, *authorization);
            } else if (needs_.settings) {
                needs_.settings->removeValue(kRegistrationVersionKey);
            }
            publish("Removed", Condition::notReady);
            log("Zira", "action",
                "Removed the Tessellarium File Provider domain for diagnostics uninstall testing.");
            co_return std::string("Removed");
        } catch (...) {
            // The system has already removed the domain here; what failed is the admission or the
            // settings write, and its text is reported in place of a system error.
            description = describe(std::current_exception());
        }
    } else {
        description = removed->description;
    }
    // The catch above also takes in a refused admission, so the question is put once more. A
    // refusal that still holds leaves by exception here, before the status or the log is touched.
    admitRemoval(authorization);
    publish("Remove reported: " + description, Condition::notReady);
    log("Zira", "action", "File Provider domain removal reported: " + description);
    co_return "Remove reported: " + description;
}

} // namespace tess
