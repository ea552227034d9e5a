#pragma once

#include "core/runtime/Published.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <qcoro/qcorotask.h>

// The no-spend boundary that keeps a recovering daemon from forming contracts or spending, and its
// release once the recovered account state is complete. The durable part is two marker files in the
// daemon's Private folder; while either exists the daemon is launched with its autopilot off.
namespace tess {

class RenterdAccountStatus;
class RenterdConfigurationPolicy;
class RenterdDaemonClient;
class RenterdLiveStateRefresher;
class RenterdObjectTransfer;
class RenterdSupervisor;
class TessellariumOperationGate;
struct RenterdConsensusStateResponse;
struct RenterdLiveState;
struct RenterdObjectMetadata;
struct RenterdWalletStateResponse;
struct RenterdLaunchConfiguration;
struct RenterdRecoveredConsensusCursor;
struct RenterdRecoveryBootstrapImportRequest;

// Writes both markers ("enabled", owner-only) and reads each back; persistedStateUnreadable when the
// read-back differs.
void persistNoSpendBoundary(const RenterdLaunchConfiguration& configuration);
// Removes the markers that exist; a removal error is thrown at once.
void removeNoSpendBoundary(const RenterdLaunchConfiguration& configuration);

// The bootstrap rows of a recovery checkpoint as they leave this daemon: the script's UTF-8 bytes in
// Base64 with their count and SHA-256, and the selection they were made for, unchanged.
struct RenterdRecoveryBootstrapExport {
    std::chrono::system_clock::time_point createdAt;
    std::string bundleKey;
    std::optional<std::string> highestMigrationID;
    std::vector<std::string> expectedContractIDHexes;
    std::vector<std::string> expectedHostPublicKeyHexes;
    std::string scriptBase64;
    std::int64_t scriptSize = 0;
    std::string scriptSHA256;
    bool operator==(const RenterdRecoveryBootstrapExport&) const = default;
};

// How a hand-over of recovered metadata runs inside a guarded Fresh Installation: the transaction's
// capability verified after every step that waited, and the daemon stopped and started only as the
// protected checkpoint-read daemon. Under the owner freeze the live state is not refreshed, so the waits
// read the chain and wallet position from the protected daemon itself, under the same capability.
struct RenterdRecoveredMetadataGuard {
    std::function<void()> verify;
    std::function<QCoro::Task<void>(std::stop_token)> stopProtectedDaemon;
    std::function<QCoro::Task<void>(std::stop_token)> relaunchProtectedDaemon;
    std::function<QCoro::Task<std::pair<RenterdConsensusStateResponse, RenterdWalletStateResponse>>(
        std::stop_token)>
        readChainState;
};

// How a saved setup's history preparation runs inside a guarded Fresh Installation: the transaction's
// capability verified around every step, the default launch configuration's chain data asked (under the
// freeze no launch settings are read), and no daemon launched, stopped or asked to start by the
// preparation itself, since the transaction owns every launch: the daemon is proved absent instead.
struct RenterdSavedSetupHistoryGuard {
    std::function<void()> verify;
    // No daemon of the setup runs, and none may start: the protected daemon's launch grant revoked,
    // automatic starts suppressed, the absence proved. Throws when a daemon is found.
    std::function<QCoro::Task<void>(std::stop_token)> proveDaemonAbsent;
};

// The daemon side of a seed recovery, a component of RenterdService: the import of the bootstrap rows,
// the hand-over of recovered metadata, and the release with the two waits after its restart.
class RenterdSeedRecovery {
public:
    // What the seed recovery needs of the daemon service: the components it drives and the service's own
    // operations on the daemon.
    struct Needs {
        // Expires when the service goes: work still under way for it then touches nothing more.
        std::weak_ptr<const void> serviceLifetime;
        RenterdDaemonClient& client;
        RenterdSupervisor& supervisor;
        RenterdLiveStateRefresher& liveStateRefresher;
        RenterdConfigurationPolicy& configurationPolicy;
        RenterdAccountStatus& accountStatus;
        // Only what keeps the daemon busy: a restart waits until no upload needs it.
        const RenterdObjectTransfer& objectTransfer;
        const Published<RenterdLiveState>& liveState;
        std::function<void(const std::function<void(RenterdLiveState&)>&)> updateLiveState;
        // Moved on whenever the daemon's metadata database is replaced.
        std::uint64_t& liveStateDatabaseGeneration;
        std::function<bool()> isOwnerFreezeActive;
        std::function<RenterdLaunchConfiguration()> currentLaunchConfiguration;
        std::function<std::string(const RenterdLaunchConfiguration&)> localAPIPassword;
        std::function<RenterdLaunchConfiguration(const RenterdLaunchConfiguration&)>
            persistLaunchConfiguration;
        std::function<bool(bool resetsAutomaticStartSuppression, bool startsCleanForFreshSetup,
                           bool allowsNewSeedCreation)>
            startRenterdIfAllowed;
        std::function<QCoro::Task<void>(bool suppressesAutomaticStart)> stopRenterd;
        // The service's own begin of a replacement of the daemon's local state (see RenterdService).
        std::function<void()> beginRenterdStateReplacement;
        // The object records the hand-over edits, and the recoveries between read attempts.
        std::function<QCoro::Task<void>(std::string key, std::string bucket, RenterdLaunchConfiguration,
                                        std::stop_token)>
            deleteObjectRowsInDatabase;
        std::function<QCoro::Task<void>(std::string key, std::string bucket, RenterdLaunchConfiguration,
                                        std::stop_token)>
            purgeObjectFromDatabase;
        std::function<QCoro::Task<void>(std::string record, std::string key, std::string bucket,
                                        RenterdLaunchConfiguration, std::string apiPassword, std::stop_token)>
            putBusObjectRecord;
        std::function<QCoro::Task<void>(std::stop_token)> restartForDurableUploadRecovery;
        std::function<QCoro::Task<void>(std::stop_token)> recoverForBackupObjectRead;
        std::function<QCoro::Task<void>(std::stop_token)> enforceSeedRecoveryAutopilotSuppression;
        std::function<void()> invalidateStorageUsageCaches;
        // What the service learned from the database the hand-over replaced goes, its chain figures
        // included, so that the catch-up wait judges only the recovered daemon.
        std::function<void()> resetLiveStateAfterDatabaseReplacement;
        std::function<void(const std::string& source, const std::string& kind, const std::string& message)>
            appendActivity;
        std::function<void(const std::string&)> logAction;
        std::function<void(const std::string&)> recordLastError;
    };

    explicit RenterdSeedRecovery(Needs needs);

    // The whole bootstrap step before a bundle read: the script checked, the daemon stopped, the rows
    // applied and the bundle object's stale local record removed, the daemon started again, the bundle
    // object's record registered, the autopilot woken and the worker accounts waited for (120 s, not
    // an error when they stay short). A failure while the daemon is stopped starts it again before
    // it is reported.
    QCoro::Task<void> importRecoveryBootstrapDatabase(RenterdRecoveryBootstrapImportRequest request,
                                                      std::string objectRecord, std::string objectKey,
                                                      std::string bucket, std::stop_token token = {});
    // The rows of this daemon's database that a fresh daemon needs to reach the listed hosts and
    // contracts (off the main thread; the database is only read). databaseMaintenanceFailed when there
    // is no database, or when a listed contract or host has no row.
    QCoro::Task<RenterdRecoveryBootstrapExport> exportRecoveryBootstrapDatabase(
        std::vector<std::string> expectedContractIDHexes, std::vector<std::string> expectedHostPublicKeyHexes,
        std::string bundleKey, std::stop_token token = {});
    // The recovery bootstrap of an uploaded recovery bundle object: one shard per host of each of its
    // slabs as its shape requires (`cap`: the total shards it was uploaded with), and this daemon's rows
    // of those hosts and contracts. The selection's and the export's databaseMaintenanceFailed pass on.
    QCoro::Task<RenterdRecoveryBootstrapExport>
    makeRecoveryBootstrapDatabaseState(std::string bundleKey, RenterdObjectMetadata metadata,
                                       std::int64_t cap, std::stop_token token = {});
    // The bootstrap rows into the stopped daemon's database, off the main thread (see
    // importRecoveryBootstrapSQL). The caller stops the daemon before and starts it after.
    QCoro::Task<void> applyRecoveryBootstrapDatabase(std::string script, std::vector<std::string> expectedContractIDHexes,
                                                      std::vector<std::string> expectedHostPublicKeyHexes,
                                                      RenterdLaunchConfiguration configuration, std::stop_token token = {});
    // The recovered database in place of the fresh one behind the restore journal (daemon stopped).
    // The database generation moves on, so that work begun against the fresh database writes nothing.
    QCoro::Task<void> installRecoveredRenterdMetadata(std::string databaseBytes, RenterdRecoveredConsensusCursor cursor,
                                                      RenterdLaunchConfiguration configuration,
                                                      std::stop_token token = {});
    bool rollBackRecoveredMetadata(const RenterdLaunchConfiguration& configuration);

    // The recovered database's newest consensus cursor (off the main thread, through a working copy in
    // `dataDirectory`; none: the current launch configuration's).
    QCoro::Task<RenterdRecoveredConsensusCursor>
    inspectRecoveredRenterdDatabase(std::string databaseBytes, std::stop_token token = {},
                                    std::optional<std::filesystem::path> dataDirectory = std::nullopt);
    // Until the daemon runs, answers and its synced consensus reaches the height, polling every 2 s
    // with a live-state refresh; the progress is published in the live state. A time-out is an error
    // that says no database was replaced. A cancellable wait also ends on the user's cancel request.
    // With `authorized`, each poll is its read of the protected daemon instead, whose first failure
    // ends the wait.
    QCoro::Task<void>
    waitForCompactConsensusForRecoveredMetadata(std::uint64_t targetHeight, bool canCancel,
                                                double timeoutSeconds, std::stop_token token = {},
                                                const RenterdRecoveredMetadataGuard* authorized = nullptr);
    // Until the daemon on the restored metadata is synced and its wallet scan is within 3 blocks of the
    // tip (1800 s, polled every second); with `authorized`, as its read of the protected daemon says.
    QCoro::Task<void>
    waitForRestoredMetadataCatchUp(std::stop_token token = {},
                                   const RenterdRecoveredMetadataGuard* authorized = nullptr);
    // The whole hand-over of a recovered daemon database: its cursor read, compact consensus waited for,
    // the daemon stopped, the consensus helper's proof that the cursor's block is retained, the install
    // behind the restore journal, the restart, the gap replayed and the journal committed. Any failure
    // after the stop puts the fresh database back, starts the daemon again and is passed on unchanged.
    QCoro::Task<void> verifyRecoveredCursorInCompactConsensus(std::string databaseBytes, std::stop_token token = {});
    // The same under a Fresh Installation's capability (`guard`); without one it is refused while the
    // owner freeze holds.
    QCoro::Task<void> verifyRecoveredCursorInCompactConsensus(
        std::string databaseBytes, std::optional<RenterdRecoveredMetadataGuard> guard, std::stop_token token);
    // Whether the active compact consensus keeps the newest cursor of a daemon database file (a saved
    // setup's, the daemon stopped so that the helper may read its consensus database). Any failure of
    // the read or of the helper answers false; a cancellation is passed on. The compact consensus asked
    // is the current launch configuration's, the database's working copy made in its data folder.
    QCoro::Task<bool> isDatabaseCursorRetainedByCompactConsensus(std::filesystem::path database,
                                                                 std::stop_token token = {});
    // A saved setup's restore asks, before anything private is replaced, that the public history keep
    // the cursor of the setup's daemon database (`database`, a file): the cursor read (its refusal is
    // thrown before anything is published or the daemon touched), the daemon stopped and the
    // consensus helper asked; when the cursor is not retained, the daemon started on the current setup
    // and its compact consensus waited for (30 minutes, the one step the customer may cancel), stopped
    // and asked again. Returns with the cursor proved, the daemon stopped and the state replacement
    // begun. Any later failure leaves the current setup active, asks for its daemon's start and is
    // thrown unchanged (a cancellation as savedSetupRestoreCancelled).
    // With `guard` (a guarded Fresh Installation restore) the chain data asked is the default launch
    // configuration's (under the freeze no launch settings are read: the uninstall took them away with
    // the funded setup's daemon state), the daemon is proved absent instead of stopped, the cursor must
    // be in the retained history at once (no daemon is started to fetch it: a missing history is
    // refused), and a failure asks for no start.
    QCoro::Task<void>
    prepareSavedSetupHistory(std::filesystem::path database, std::stop_token token = {},
                             std::optional<RenterdSavedSetupHistoryGuard> guard = std::nullopt);
    // The user's cancel of a cancellable consensus wait; true when it was accepted.
    bool requestRecoveredMetadataPreparationCancellation();
    void removeRecoveredMetadataRestoreJournal(const RenterdLaunchConfiguration& configuration);

    // One recovered object record into the daemon's bucket. With `replacesStaleRecord` the key's
    // local record and the slabs it orphans are removed first with the daemon stopped; a failed removal
    // asks for the daemon's start again before it is reported.
    QCoro::Task<void> importRecoveredObjectRecord(std::string record, std::string key, std::string bucket,
                                                  bool replacesStaleRecord, std::stop_token token = {});
    // An object read straight from its hosts through a pinned-object description, with no record of it
    // in the daemon (a new installation reading its recovery bundle). Bounded by the time-out.
    QCoro::Task<std::string> downloadPinnedObjectForRecovery(std::string pinnedObjectRequest, double timeoutSeconds,
                                                             std::stop_token token = {});
    // The same read into `destination` (made afresh, owner-only) as the bytes arrive, never held whole:
    // a large bundle's read-back stays in bounded memory. Answers the SHA-256 (lower-case hex) of the
    // bytes written; a failed write fails the read.
    QCoro::Task<std::string> downloadPinnedObjectForRecoveryToFile(std::string pinnedObjectRequest,
                                                                   double timeoutSeconds,
                                                                   std::filesystem::path destination,
                                                                   std::stop_token token = {});

    // Polls the worker accounts once a second until enough are ready (true) or the time-out passed
    // (false). A transient failure runs the daemon recovery and goes on; any other failure is thrown.
    QCoro::Task<bool> waitForWorkerAccountsAfterMetadataImport(RenterdLaunchConfiguration configuration,
                                                               std::string apiPassword, double timeoutSeconds,
                                                               std::stop_token token = {});

    // Removes the boundary, restarts the daemon and (when asked) waits until it is fully live, then
    // proves nothing of the boundary is left. A failure after the stop puts the boundary back and
    // relaunches the daemon in its protected state, and reports both. A second call while one runs
    // is refused: two releases would interleave their stops, starts and restorations.
    QCoro::Task<void> enableRecoveredAccount(bool requiresAutomationRefresh, bool waitsForResponsiveDaemon,
                                             std::string successMessage, std::stop_token token = {});
    bool isEnablingRecoveredAccount() const { return isEnabling_; }

    // The end of a seed recovery: once consensus is synced and the wallet loaded (and no state
    // replacement runs) the boundary is released with the full waits, and one daemon restart is armed
    // for when the repair is done and the daemon idle. Refused as "not ready yet" with nothing changed.
    QCoro::Task<void> commitRecoveredAccountState(std::stop_token token = {});

    // The one daemon restart that follows a committed seed recovery, for the configuration policy to
    // run when it schedules it (the daemon idle and the protected objects healthy): it holds `gate` as
    // database maintenance, checks everything again, restarts the daemon and counts it; any refusal or
    // failure leaves it armed for the next scheduling.
    using PostRecoveryRestart = std::function<QCoro::Task<void>(std::stop_token)>;
    PostRecoveryRestart postRecoveryResourceRestart(TessellariumOperationGate& gate);

    // A seed from the user or from an archive as the active one, on a daemon that cannot spend: the
    // daemon stopped, the boundary set (the mode, the published protection and both markers) before
    // anything runs with the new seed, the stored seed read back and its account identity proved, the
    // launch settings written, `beforeLaunch` run, the daemon started with its autopilot kept off and
    // (when asked) waited for. A failure after the seed is stored leaves it stored and the daemon
    // stopped, the boundary in force.
    QCoro::Task<void> installArchivedSeed(std::string seedPhrase, std::function<void()> beforeLaunch,
                                          bool waitForDaemonResponse, std::stop_token token = {});

    // Keeps a daemon on temporary seed-recovery state from forming contracts: its autopilot document is
    // read and, unless it already says "enabled": false, written back with that member false and every
    // other member as read, both under the autopilot writers' lock so that no other writer's stale copy
    // turns it on again. The live state follows a confirmed write. Never throws: a failure is logged
    // (a cancellation is not) and the live state is left as it was.
    QCoro::Task<void> enforceAutopilotSuppression(std::stop_token token = {});

    // Until the autopilot route answers; only the daemon's not-yet-served page is waited out, and only
    // until 60 s after the launch.
    QCoro::Task<void> waitForRecoveredAutopilotService(std::stop_token token = {});
    // Refreshes the live state until the daemon runs, answers, is synced and its autopilot is on; 60 s.
    QCoro::Task<void> waitForRecoveredConsensusAndAutomation(std::stop_token token = {});

private:
    // The pinned read itself; with `sink` a successful answer's body goes there as it arrives.
    QCoro::Task<std::string> readPinnedObjectForRecovery(std::string pinnedObjectRequest, double timeoutSeconds,
                                                         std::function<void(std::string_view)> sink,
                                                         std::stop_token token);
    // Up to 30 s for the daemon's API after a stop for an edit of its database.
    QCoro::Task<void> waitForAPIAfterMetadataCleanup(std::stop_token token);
    QCoro::Task<void> release(bool requiresAutomationRefresh, bool waitsForResponsiveDaemon,
                              std::string successMessage, std::stop_token token);
    QCoro::Task<void> restoreBoundary(const RenterdLaunchConfiguration& configuration, bool waitsForResponsiveDaemon,
                                      std::string failure, std::stop_token token);
    QCoro::Task<void> refreshLiveStateIfAllowed(std::stop_token token);

    // Whether the compact consensus at `consensus` holds the cursor's block, as the consensus helper
    // reports it (the daemon stopped). Failures of the helper run are thrown; a cancellation
    // terminates the helper.
    QCoro::Task<bool> consensusRetainsCursor(std::filesystem::path consensus,
                                             RenterdRecoveredConsensusCursor cursor, std::stop_token token);

    QCoro::Task<void> rollBackAfterFailedHandoff(const std::optional<RenterdRecoveredMetadataGuard>& guard,
                                                 std::stop_token token);

    Needs needs_;
    bool isEnabling_ = false;
    bool cancellationRequested_ = false;
};

// The sentence of a failure that a seed-recovery step reports inside its own message.
std::string seedRecoveryFailureText(const std::exception_ptr& error);

// A refusal caused by worker accounts that still need a resync or funding.
bool isWorkerAccountNotReadyFailure(const std::exception& error);

// A 404 that carries the daemon's HTML page: the autopilot route is not served yet.
bool isAutopilotRouteNotYetServed(const std::exception& error);

} // namespace tess
