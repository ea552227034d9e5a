#pragma once

#include "core/TessellariumFreshInstallationOwnerMutationAuthorization.h"
#include "core/runtime/Published.h"
#include "platform/Plist.h"
#include "platform/TimeSource.h"
#include "platform/fileprovider/FileProviderManager.h"
#include "warp/model/TessellariumWarpRuntimeState.h"

#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <qcoro/qcorotask.h>

namespace tess {

class TessellariumSettingsProviding;

// The one on-demand files domain ("warped-files", hidden) through which the file manager presents
// warped items: registered once per process, reset when an earlier build left it, retried while the
// file manager finishes an extension update, and told to read its items again after Zira changed
// them. What it sees is published as the runtime state's domain status and condition. During the
// owner-mutation freeze nothing is registered, removed, stored, published or logged. Main thread only.
class TessellariumWarpFileProviderDomain {
public:
    static constexpr const char* kDomainIdentifier = "warped-files";
    static constexpr const char* kDomainDisplayName = "Tessellarium";
    static constexpr const char* kRootItemIdentifier = "warped-root";
    static constexpr const char* kRegistrationVersionKey =
        "TessellariumWarpFileProviderDomainRegistrationVersion";
    static constexpr std::int64_t kRegistrationVersion = 17;
    static constexpr const char* kGuidedSetupCompletedKey = "TessellariumGuidedSetupCompletedV1";

    struct Needs {
        Published<TessellariumWarpRuntimeState>& runtimeState;
        // None: every call fails as the system does without a manager.
        fileprovider::Manager* manager = nullptr;
        // None: the registration version reads 0 and is never stored.
        TessellariumSettingsProviding* settings = nullptr;
        std::function<bool()> ownerFreezeIsActive;
        std::function<void(const std::string& source, const std::string& kind, const std::string& message)>
            log;
        // The Fresh Installation capability check: throws unless the capability matches the active
        // transaction. None: every capability is refused.
        std::function<void(const TessellariumFreshInstallationOwnerMutationAuthorization&)>
            verifyAuthorization;
        // Under the settings' lock, applies the changes and removals as one verified write, running the
        // check inside the write before it commits; throws what refused it. None: refused.
        std::function<void(const plist::Dictionary& changes, const std::set<std::string>& removals,
                           const std::function<void()>& checkInsideWrite)>
            guardedSettingsWrite;
    };

    explicit TessellariumWarpFileProviderDomain(Needs needs);
    ~TessellariumWarpFileProviderDomain();

    static fileprovider::Domain domain();

    // Starts one registration per process unless one is under way or done.
    void ensureFileProviderDomainRegistered();
    // Checks up to six times, 0.2 s apart, that the domain is listed, registering it after the first
    // miss; "Needs approval" when it never shows.
    QCoro::Task<void> refreshFileProviderDomainRegistrationState();
    // Asks the domain to read the working set, its root, the Warped Files folder and the given items
    // again; the outcome reaches the runtime state when every signal has answered.
    void signalFileProviderEnumerators(const std::vector<std::string>& itemIdentifiers);

    // The Install Lab's registration while a Fresh Installation holds the owner freeze: every step is
    // admitted by the capability again; an add refused while the file manager finishes an extension
    // update is tried up to six times, 1 s apart. Throws stageFailed "Mac setup" for a failed add.
    QCoro::Task<void> registerFileProviderDomainForInstallLab(
        TessellariumFreshInstallationOwnerMutationAuthorization authorization);
    // The Install Lab's diagnostics uninstall: "Removed", or "Remove reported: " and the system's
    // sentence when the system refused. Throws only the admission's refusal.
    QCoro::Task<std::string> removeFileProviderDomainForDiagnosticsUninstall(
        std::optional<TessellariumFreshInstallationOwnerMutationAuthorization> authorization);

    // Drops the domain's local copy of one item so that it is remote only again: a wait for the domain
    // to settle, then up to three requests, each answered within 8 s, with the containers that show the
    // item signalled, another wait to settle and a pause of 1 s and then 2 s between them. Throws
    // stageFailed "Zira cache" without a manager, else the third request's error ("Zira cache
    // eviction").
    QCoro::Task<void> evictCachedWarpItem(std::string warpID, std::string relativePath,
                                          std::string parentItemIdentifier);

    // The domain settled, or 8 s passed; never fails, and returns at once without a manager.
    QCoro::Task<void> waitForFileProviderStabilization();
    // The domain asked for the item's newest contents, answered or 3 s passed; never fails, and returns
    // at once without a manager. The caller reads the item afterwards to see what arrived.
    QCoro::Task<void> requestFileProviderContentModification(std::string itemIdentifier);

    bool didRequestRegistration() const { return didRequestRegistration_; }

private:
    bool isFrozen() const;
    void publish(const std::string& status, TessellariumWarpFileProviderDomainCondition condition);
    void log(const std::string& source, const std::string& kind, const std::string& message) const;
    std::int64_t storedVersion() const;
    void storeVersion();
    void addDomain();
    void didRegister(bool logsRegistration);
    // True when a retry was scheduled.
    bool scheduleUpgradeRetryIfQualifying(const fileprovider::ManagerError& error);
    void forgetRetry();
    void verify(const TessellariumFreshInstallationOwnerMutationAuthorization& authorization) const;
    void admitRemoval(
        const std::optional<TessellariumFreshInstallationOwnerMutationAuthorization>& authorization) const;
    // The registration version changed (set or removed) in one capability-checked write.
    void
    writeVersionUnderCapability(const plist::Dictionary& changes, const std::set<std::string>& removals,
                                const TessellariumFreshInstallationOwnerMutationAuthorization& authorization);
    QCoro::Task<std::optional<fileprovider::ManagerError>> awaitAdd();
    QCoro::Task<std::optional<fileprovider::ManagerError>> awaitRemove();
    QCoro::Task<std::vector<fileprovider::Domain>> awaitDomains();

    Needs needs_;
    std::shared_ptr<bool> alive_;
    bool didRequestRegistration_ = false;
    int retryCount_ = 0;
    ScheduledWake retry_;
};

} // namespace tess
