#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include <qcoro/qcorotask.h>

// What RenterdService uses of the components around it, in one list. Each entry either reaches a
// service that exists (core, platform) or stands in for a component that is not built yet; a stand-in
// gives the safe answer (it refuses, reports "not available" or changes nothing) until the program's
// composition root installs the real one. docs/stand-ins.md repeats the list with the
// component that installs each real entry. The defaults are filled in by withRenterdServiceDefaults
// (renterd/RenterdServiceOwnDefaults.h); the service's parts read the entries through this header alone.
namespace tess {

struct RenterdLaunchConfiguration;
struct TessellariumAccountUsageEngineFigures;
struct TessellariumInternetUsageState;
struct TessellariumOperationGateState;
struct RenterdProtectedObjectReferenceSelection;
struct RenterdProtectedObjectReferenceSelectionRevision;

// What the data-directory housekeeping removed before a launch.
struct RenterdApplicationSupportCleanupReport;

// A test campaign's hold on automatic work: the test hooks' owner-data protection (its campaign
// admission and whether it is armed) and the backup engine's suspensions.
struct RenterdCampaignFenceState {
    bool suspendsAutomaticBackupSchedulingUntilCampaignAdmission = false;
    bool isAutomaticSchedulingExplicitlySuspendedForMCPTests = false;
    bool isCampaignCleanupRecoverySealSuspensionPinned = false;
    bool isArmed = false;
    bool operator==(const RenterdCampaignFenceState&) const = default;
};

// A folder a collaborator names, made once and never changed: the data directory is asked for by every
// request to the daemon, and a path handed on by value was copied (with its list of components) at
// each step. Empty when there is none.
using RenterdSharedFolder = std::shared_ptr<const std::filesystem::path>;

inline RenterdSharedFolder makeRenterdSharedFolder(std::filesystem::path folder)
{
    return std::make_shared<const std::filesystem::path>(std::move(folder));
}

struct RenterdServiceCollaborators {
    using Recovery = std::function<QCoro::Task<void>(std::stop_token)>;
    using DaemonStep =
        std::function<QCoro::Task<void>(RenterdLaunchConfiguration, std::string, std::stop_token)>;
    // A daemon step within its caller's deadline: its own waits end there at the latest (none given:
    // they keep their own limits).
    using Deadline = std::optional<std::chrono::system_clock::time_point>;
    using BoundedDaemonStep =
        std::function<QCoro::Task<void>(RenterdLaunchConfiguration, std::string, Deadline, std::stop_token)>;

    // ---- Services that exist; the default is the process-wide one ----

    // The owner-mutation freeze: the process-wide freeze gate.
    std::function<bool()> ownerFreezeIsActive;
    // The program's Application Support folder (the product folder); none when there is none.
    std::function<RenterdSharedFolder()> applicationSupportDirectory;
    // The daemon's data directory: <Application Support>/Renterd (never empty: it throws when there is
    // no Application Support folder).
    std::function<RenterdSharedFolder()> renterdDataDirectory;
    // The shared Zira folder of the extensions: the app-group container's.
    std::function<std::filesystem::path()> sharedWarpRoot;
    // Where the service's activity entries go (source, kind "action" or "error", message): the
    // program's activity log.
    std::function<void(const std::string& source, const std::string& kind, const std::string& message)>
        appendActivityLogEntry;
    // The operation gate's published state: the process-wide gate's.
    std::function<TessellariumOperationGateState()> operationGateState;
    // The stored wallet seed, read without migration: the keychain's.
    std::function<std::optional<std::string>()> readActiveWalletSeedPhrase;
    // Whether every listener on the daemon's port is the given process or, without one, a daemon of this
    // data directory: asked before the first request that carries the API password. Default: the
    // process table's sockets (RenterdProcessTable.h). A test whose daemon is a server in the test's
    // own process answers for it.
    std::function<QCoro::Task<bool>(RenterdLaunchConfiguration, std::optional<std::int32_t>, std::stop_token)>
        isDaemonListener;
    // The durable owner-freeze authority for a protected launch: the process-wide check, which refuses
    // until the backup engine installs its authority.
    std::function<bool()> isProtectedLaunchAuthorizedUnderOwnerFreeze;

    // ---- Stand-ins for components not built yet ----

    // Test hooks and backup engine: the campaign fence the cleanup
    // checkpoint needs. Default: nothing holds and nothing is armed, so every campaign seal is refused.
    std::function<RenterdCampaignFenceState()> campaignFenceState;
    // Backup engine: the error its live state shows, which holds the automatic consensus maintenance
    // back. Default: "The backup engine is not available.", so nothing runs unasked without the engine.
    std::function<std::optional<std::string>()> backupEngineLastErrorDescription;
    // Backup engine: whether automatic scheduling is suspended. Default: not suspended,
    // since nothing schedules automatic work until the engine exists; new seeds still need the caller's
    // explicit permission.
    std::function<bool()> isAutomaticSchedulingSuspended;
    // Object transfer: the recoveries between read attempts and the stall recovery while
    // an upload is finalized. Default: the object transfer's own (the daemon restarted with its accounts
    // marked for resync; the daemon brought back for a read retry; the watcher of the daemon's log, given
    // the launch configuration of the upload's request and the log's size when the request was made). A
    // test that must not restart a daemon, or runs on an automatic virtual clock (the watcher's pauses
    // would move the clock past the upload's time-out), installs quiet ones.
    using UploadFinalizationWatch =
        std::function<QCoro::Task<void>(RenterdLaunchConfiguration, std::uint64_t, std::stop_token)>;
    Recovery restartForDurableUploadRecovery;
    Recovery recoverForBackupObjectRead;
    UploadFinalizationWatch uploadFinalizationStallRecovery;
    // Usage accounting: the daemon's own contract pruning switched (with the reason the
    // switch logs) and an active pruning stopped before durable uploads. Default: the live state's
    // own, with the launch configuration in force.
    std::function<QCoro::Task<void>(bool enabled, std::string reason, std::stop_token)> setContractPruningEnabled;
    Recovery stopActiveContractPruningBeforeBackupUpload;
    // Live state: one pass of the refresh. Default: the live state's whole pass
    // (RenterdLiveStateRefresher::performLiveStateRefreshPass).
    DaemonStep liveStateRefreshPass;
    // Database maintenance: the Application Support cleanup of the daemon's data directory before a
    // launch (runs off the main thread; the check tells whether it may go on). Default: the maintenance
    // copies pruned and the stale daemon logs removed (cleanApplicationSupportArtifacts,
    // renterd/maintenance/RenterdMaintenanceBackups.h).
    std::function<RenterdApplicationSupportCleanupReport(const RenterdLaunchConfiguration&,
                                                         const std::function<bool()>& mayContinue)>
        runDataDirectoryHousekeeping;
    // Configuration policy: the autopilot switched off for a suspended schedule. Default:
    // PUT /api/bus/autopilot {"enabled":false}.
    DaemonStep ensureAutopilotDisabled;
    // Seed recovery: the suppression of contract formation while a recovered seed's
    // contracts are unknown. Default: the service's own (RenterdSeedRecovery::enforceAutopilotSuppression),
    // which never throws.
    Recovery enforceSeedRecoveryAutopilotSuppression;
    // Seed recovery: the journaled rollback of recovered metadata; whether one was
    // rolled back. Default: the service's own rollback from the restore journal (renterd/seedrecovery).
    std::function<bool(const RenterdLaunchConfiguration&)> rollBackRecoveredMetadata;
    // Fresh Installation: the quarantine of a daemon retained across an owner
    // freeze. Default: the service's own exact stop, which keeps automatic starts suppressed when it
    // cannot stop the daemon.
    Recovery retainedOwnerFreezeDaemonQuarantine;
    // Fresh Installation: the quiescing of the lifecycle on entering an owner
    // freeze. Default: the service's own, which revokes the protected-launch authorisation.
    std::function<void()> quiesceLifecycleForOwnerFreeze;
    // Internet usage policy: applies the current internet policy to the daemon again (the flag of
    // applyCurrentPolicyToRenterd). The program installs the process-wide internet usage service's;
    // default for a service of its own (tests): nothing to apply.
    std::function<QCoro::Task<void>(bool, std::stop_token)> applyCurrentPolicyToRenterd;
    // Fresh Installation: whether the protected checkpoint-read daemon's process
    // runs. Default: the managed process runs and is the one the protected launch recorded.
    std::function<bool()> isProtectedCheckpointReadDaemonProcessRunning;
    // Usage accounting: the cached storage figures are stale after a deletion or a
    // republication, and a deletion may leave space worth pruning (the reason names the object).
    // Default: the live state's own caches and its journaled worthwhile pruning.
    std::function<void()> invalidateStorageUsageCaches;
    // Supervisor: the daemon made reachable again during durable publication. Default: the
    // supervisor's recovery restart (adopt a daemon that answers, else start one and wait 30 s for its
    // API, neither wait past the caller's deadline); it throws when the daemon does not come back.
    BoundedDaemonStep recoverForDurableBackupPublication;
    std::function<void(const std::string& reason)> requestWorthwhilePruning;
    // Backup engine: the stored objects the published snapshots and Zira protect, measured by the
    // live state's protected-object health. Default: none known, so no health is calculated and the
    // figures stay "not calculated" (which is never healthy).
    std::function<std::optional<RenterdProtectedObjectReferenceSelection>()> protectedObjectReferenceSelection;
    // Backup engine: what that selection is made of, asked before it is made. Default: none known, so
    // the selection is made on every check.
    std::function<std::optional<RenterdProtectedObjectReferenceSelectionRevision>()>
        protectedObjectReferenceSelectionRevision;
    // Backup engine: whether the restore browser is building a snapshot's tree just now; the selection
    // above waits for a pass after it. Default: never.
    std::function<bool()> isBackupBrowserLoadingTree;
    // Backup engine and Zira: the newest snapshot's size, the retained deleted bytes and the warped
    // folders that the account's usage record counts. Default: nothing is protected yet, so the
    // record and the account service hear of no protected bytes.
    std::function<TessellariumAccountUsageEngineFigures()> accountUsageEngineFigures;
    // Internet usage policy: the published state that decides whether the account status may be
    // sent and whether feedback waits. The program installs the process-wide policy's; default: no
    // network path, so nothing is sent.
    std::function<TessellariumInternetUsageState()> internetUsageState;
    // Internet usage policy: applied to the daemon again, without waiting for it, once a Recovery Lab
    // change that lifted the policy's suspension of the network ends. The program installs the
    // process-wide policy's; default: nothing is applied.
    std::function<void()> reapplyInternetPolicy;

    // Defined out of line (RenterdServiceDefaults.cpp): one compiled copy, not one in every unit that
    // copies the record.
    RenterdServiceCollaborators();
    RenterdServiceCollaborators(const RenterdServiceCollaborators&);
    RenterdServiceCollaborators(RenterdServiceCollaborators&&) noexcept;
    RenterdServiceCollaborators& operator=(const RenterdServiceCollaborators&);
    RenterdServiceCollaborators& operator=(RenterdServiceCollaborators&&) noexcept;
    ~RenterdServiceCollaborators();
};

} // namespace tess
