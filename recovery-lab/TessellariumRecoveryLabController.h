#pragma once

#include "core/TessellariumFreshInstallationOwnerMutationAuthorization.h"
#include "core/runtime/Published.h"
#include "core/runtime/TaskHandle.h"
#include "engine/model/TessellariumRecoveryEncodedRecords.h"
#include "engine/seedrecovery/BackupEngineSeedRecovery.h"
#include "platform/Plist.h"
#include "recovery-lab/TessellariumRecoveryLabStateFiles.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include <qcoro/qcorotask.h>

namespace tess {

class TessellariumFreshInstallationArchiveTransaction;
class TessellariumSettingsProviding;

// The error a rolled-back setup change reports.
struct TessellariumRecoveryLabRollbackOutcome {
    std::exception_ptr error;
};

struct TessellariumRecoveryLabLiveState {
    bool isRunning = false;
    std::string statusDescription = "Recovery Lab is idle.";
    std::optional<std::string> lastErrorDescription;
    std::int64_t archiveCount = 0;
    std::optional<std::string> latestArchivePath;
    std::optional<std::chrono::system_clock::time_point> latestArchiveCreatedAt;
    std::optional<std::string> latestArchivedSeedPath;
    bool activeSeedExists = false;
    std::optional<std::string> activeSeedFingerprint;
    bool didFinishActiveSeedLookup = false;
    bool activeConsensusKept = false;
    bool hasPendingConsensusTransitionRecovery = false;
    std::optional<std::string> preparedDataRootPath;
    std::optional<std::string> preparedBackupSourcePath;
    std::optional<std::string> preparedWarpSourcePath;
    std::int64_t lastPreparedRecoveryGeneration = 0;
    std::int64_t lastSeedDryRunGeneration = 0;
    std::int64_t lastSeedDryRunManifestCount = 0;
    std::int64_t lastSeedRecoveryBundleVersion = 0;
    bool lastSeedRecoveryRestoredAppConfiguration = false;
    // After a seed recovery that stopped because the newest checkpoint did not validate: the older
    // generation that can be recovered now, when the owner chooses it over waiting (a rerun with it as
    // the expected generation).
    std::optional<std::int64_t> seedRecoveryOlderGenerationOnOffer;
    // The newest generation, which did not validate, while that older one is on offer (0: not known).
    std::int64_t seedRecoveryNewestUnvalidatedGeneration = 0;
    // What this launch did with a setup change that a stop had interrupted: finished it, rolled it
    // back, or left every file as it was. None when no change was pending.
    std::optional<std::string> interruptedChangeOutcome;
    bool operator==(const TessellariumRecoveryLabLiveState&) const = default;
};

// Whether a wallet seed is active and which one, without the seed itself.
struct TessellariumRecoveryLabSeedIdentity {
    bool exists = false;
    // The first 12 characters of the seed's fingerprint.
    std::optional<std::string> fingerprint;
    bool operator==(const TessellariumRecoveryLabSeedIdentity&) const = default;
};

// Where the Recovery Lab finds the program's files and seed, and where it reports. Every member left
// empty takes the process-wide default.
struct TessellariumRecoveryLabEnvironment {
    // The program's Application Support folder (the one that holds "Renterd"); none when there is none.
    std::function<std::optional<std::filesystem::path>()> programFolder;
    // The active wallet seed phrase, or none; may throw. Called off the main thread. Default: under an
    // owner freeze straight from the keychain under the seed lock (nothing migrated or written),
    // otherwise through the seed cache.
    std::function<std::optional<std::string>()> readActiveWalletSeedPhrase;
    // One activity-log line (source, kind "action" or "error", message). Default: the program's log.
    std::function<void(const std::string& source, const std::string& kind, const std::string& message)>
        appendActivityLogEntry;
    // Told each durable step of a setup change as it is made ("item-copied" for every file, link and
    // folder a copy lands, "settings-archived", "archive-copied", "archive-committed", "journal-written",
    // "active-removed", "state-installed", "journal-removed"); for tests that stop the program between
    // two of them. Empty: nothing is told.
    std::function<void(const char* step)> noteDurableStep;
};

enum class TessellariumOperationKind;

// What a recovery from entered seed words asks for.
struct TessellariumSeedRecoveryRequest {
    std::string seedPhrase;
    // With one, any other confirmed generation is refused.
    std::optional<std::int64_t> expectedGeneration;
    bool archivesCurrentStateFirst = true;
    // The seed was installed by an earlier, submitted run: it is compared, not installed again.
    bool usesInstalledSeed = false;
    // Runs once the seed is stored and before the daemon starts with it; a throw fails the recovery.
    std::function<void()> afterSeedInstalled;
};

// The neighbours a seed recovery calls. Every member left empty refuses (or, for the questions, gives
// the answer that stops the recovery), so that a program without them never installs a seed or
// changes local state on a guess.
struct TessellariumRecoveryLabSeedRecoveryServices {
    // Whether a Fresh Installation transaction owns the owner state. Empty: none exists in this build.
    std::function<bool()> freshInstallationOwnsState;
    // The metered-link approval of the transfer (an ID, or none when none was needed) and its end.
    std::function<QCoro::Task<std::optional<std::string>>()> beginUserInitiatedTransfer;
    std::function<void(const std::optional<std::string>&)> endUserInitiatedTransfer;
    // Whether a reset that kept the seed left this account waiting for its recovery, and its clearing.
    std::function<bool()> needsSeedRecoveryAfterLocalReset;
    std::function<void()> clearNeedsSeedRecoveryAfterLocalReset;
    // Archives the current setup (its seed sealed, never in the clear) and resets it.
    std::function<QCoro::Task<void>(std::stop_token)> archiveLocalStateAndReset;
    // The archive made by archiveLocalStateAndReset stays journaled (a launch puts the setup back) until
    // this is called: once the entered seed is installed and the guided setup knows of the recovery.
    // A commit that fails throws, the journal still held.
    std::function<void()> releaseArchiveJournal;
    // A failure while the journal is held: the archived setup put back, the error to report returned
    // (TessellariumRecoveryLabController::rollBackHeldSetupArchive). Left empty, the journal is
    // released instead and the archive stays a saved setup.
    std::function<QCoro::Task<TessellariumRecoveryLabRollbackOutcome>(std::exception_ptr cause)>
        rollBackArchiveJournal;
    // Throws "Cannot <action> while another core operation is active." when something else runs.
    std::function<void(const std::string& action, bool toleratesHeldSeedRecovery)>
        ensureNoOtherCoreOperationIsActive;
    std::function<TessellariumOperationKind(std::string detail)> beginSeedRecovery;
    std::function<void(TessellariumOperationKind)> finishOperation;
    // The status text mirrored into the operation gate's detail while the recovery holds the gate.
    std::function<void(TessellariumOperationKind, const std::string&)> mirrorStatusIntoGate;
    // Stores the phrase as the active wallet seed, runs the hook, starts the daemon with it and waits
    // until it answers.
    std::function<QCoro::Task<void>(std::string phrase, std::function<void()> afterSeedInstalled,
                                    std::stop_token)>
        installSeed;
    std::function<std::optional<std::string>()> installedSeedPhrase;
    std::function<void()> startDaemonIfAllowed;
    // Until the newest anchor can be chosen from confirmed wallet events; a time-out is an error.
    std::function<QCoro::Task<void>(std::stop_token)> waitForAuthoritativeRecoveryAnchorState;
    std::function<QCoro::Task<void>(std::stop_token)> ensureNetworkOperationCanStart;
    std::function<QCoro::Task<TessellariumSeedRecoveryRestoreReport>(
        std::string phrase, std::optional<std::int64_t> expectedGeneration, std::stop_token)>
        restoreMetadataFromSeedRecoveryBundle;
    // The recovered account handed back to normal work once its consensus and wallet are ready: the
    // no-spend boundary released and the daemon's restart after the repair armed. A failure leaves the
    // boundary in force (the recovered data stays) and fails the recovery.
    std::function<QCoro::Task<void>(std::stop_token)> commitRecoveredAccountState;
    // A checkpoint of the recovered state under a generation of this computer's own, anchored before
    // this computer uploads anything: another computer still working on the account learns from the
    // wallet that this one now keeps backups in the contracts both hold, before any of them is there
    // for its storage cleanup to take. Left empty, no checkpoint is made (a build without a backup
    // engine has none to make).
    std::function<QCoro::Task<void>(std::stop_token)> anchorRecoveredComputer;
    // What a recovery from the phrase would install, found without installing anything.
    std::function<QCoro::Task<TessellariumSeedRecoveryDryRunReport>(std::string phrase, std::stop_token)>
        runSeedRecoveryDryRun;
};

// The neighbours of the Recovery Lab's test-data preparation. Every member left empty refuses.
struct TessellariumRecoveryLabTestDataServices {
    std::function<bool()> freshInstallationOwnsState;
    std::function<void(const std::string& action, bool toleratesHeldSeedRecovery)>
        ensureNoOtherCoreOperationIsActive;
    std::function<void()> startDaemonIfAllowed;
    // Until the daemon is ready for uploads (900 s, every 0.75 s); a time-out is an error.
    std::function<QCoro::Task<void>(std::stop_token)> waitForUploadReadiness;
    // The folder that holds every run's test data (made when missing).
    std::function<std::filesystem::path()> prepareTestDataRoot;
    std::function<QCoro::Task<std::string>(std::filesystem::path folder)> warpFolder;
    // The backup sources now, and whether a snapshot is still being made that no manifest holds yet.
    std::function<std::vector<std::filesystem::path>()> sourceFolders;
    std::function<bool()> hasUnpublishedPendingSnapshot;
    // Makes the folder the only backup source and saves the sources.
    std::function<void(const std::filesystem::path&)> replaceSourceFolders;
    std::function<void(const std::string& operationName)> ensureAutomaticTransfersAllowed;
    std::function<QCoro::Task<void>(std::stop_token)> runScanPass;
    // Whether the daemon's chain became ready within 1800 s (every 2 s); never throws.
    std::function<QCoro::Task<bool>(std::stop_token)> waitForChainReady;
    // The bundle inventory, the checkpoint status and the bundle authentication, refreshed; never throws.
    std::function<QCoro::Task<void>(std::stop_token)> refreshRecoveryStatus;
    std::function<void()> raiseRecoveryLiveStateRefreshGeneration;
    std::function<std::int64_t()> latestRecoveryGeneration;
    std::function<std::string()> latestRecoveryAnchorStatus;
};

// "yyyy-MM-dd-HHmmss" in UTC: the names of saved-setup archives and of test-data runs.
std::string formatRecoveryLabArchiveTimestamp(std::chrono::system_clock::time_point at);

// How an archive-and-reset clears the local setup once its archive is committed.
enum class TessellariumRecoveryLabResetMode {
    // A new setup follows: the active seed goes too (it lives on, sealed, in the archive).
    startFresh,
    // The seed stays and the account waits for its recovery from that seed.
    resetKeepingSeed,
    // The seed stays and a clean account starts on it; nothing waits for a recovery.
    startCleanWithEnteredSeed,
    // The installation goes out of service: the setup is archived and cleared, the active seed goes
    // (it lives on, sealed, in the archive) and the daemon is not started again.
    stopAfterArchive,
};

// Who asks for an archive-and-reset, besides its mode and confirmation.
struct TessellariumRecoveryLabArchiveOptions {
    // Every existing saved setup kept exactly as it is: only the guarded stop-after-archive of a Fresh
    // Installation asks for it.
    bool retainExactBaselineArchive = false;
    // A request of a hand control or of the program's own steps, which comes without an authorization;
    // false: a guarded Fresh Installation request, which must come with one.
    bool isHandRequest = true;
    std::optional<TessellariumFreshInstallationOwnerMutationAuthorization> authorization;
};

// The neighbours of the saved-setup operations (archive and reset, list, delete, restore). Every member
// left empty refuses or answers so that nothing is moved, replaced or deleted on a guess.
struct TessellariumRecoveryLabArchiveServices {
    // The daemon's data folder; its consensus database stays in place when the rest is archived.
    std::function<std::optional<std::filesystem::path>()> daemonDataDirectory;
    // Stops the daemon with automatic starts suppressed, and asks it to start again if nothing forbids.
    std::function<QCoro::Task<void>(std::stop_token)> stopDaemon;
    // Whether a daemon of this setup still runs once the stop has returned (the stop never says that it
    // failed): its process or a daemon still listening on its address. Throws when it cannot tell, which
    // counts as running. Every setup change asks it before it moves the daemon's folder, and moves
    // nothing while the answer is yes. Left empty, the stop's return is taken as the daemon's end.
    std::function<QCoro::Task<bool>(std::stop_token)> isDaemonStillRunning;
    std::function<void()> startDaemonIfAllowed;
    // A fresh setup's own daemon: the daemon service told that the setup change may start it (and the
    // permission taken back at the change's end), then the clean start that may create a new seed,
    // answering whether it was queued; the daemon's process state in words for a start that was not.
    // `freshStartMaySettle`: the permission still holds, no state replacement is active and automatic
    // starts are not suppressed. Left empty, a fresh start is refused before anything changes.
    std::function<void()> allowFreshConsensusTransitionStart;
    std::function<void()> finishFreshConsensusTransition;
    std::function<bool()> startFreshDaemon;
    std::function<std::string()> daemonProcessStateDescription;
    std::function<bool()> freshStartMaySettle;
    // The active wallet seed (normalised) or none; its replacement and removal. May throw.
    std::function<std::optional<std::string>()> readActiveSeed;
    std::function<void(const std::string&)> storeActiveSeed;
    std::function<void()> deleteActiveSeed;
    std::function<bool()> needsSeedRecoveryAfterLocalReset;
    std::function<void(bool)> setNeedsSeedRecoveryAfterLocalReset;
    // The account a seed belongs to (lower-case hex).
    std::function<std::string(const std::string& seed)> accountIDOfSeed;
    // The settings of the restorable set that exist now, and their replacement: the given values set,
    // every other restorable key removed.
    std::function<std::map<std::string, plist::Value>()> captureRestorableSettings;
    std::function<void(const std::map<std::string, plist::Value>&)> replaceRestorableSettings;
    // The account's balance as the person sees it now, in decimal hastings: the saved setup keeps it as
    // the balance it had when it was saved. Left empty, an archive records "0".
    std::function<std::string()> effectiveCreditsHastings;
    // Every service that caches local state reads it again (engine, retention, redundancy, policy).
    std::function<void()> reloadLocalState;
    // After an archive took the active setup away: the engine forgets what it held of it, switches
    // Common Documents off and saves an empty configuration, read back (throws when it did not persist
    // exactly); then the retention, redundancy and internet usage settings are read again.
    std::function<void()> resetLocalBackupStateAfterArchive;
    // The same reset after a Fresh Installation's guarded archive: the empty configuration is saved under
    // the transaction's capability.
    std::function<void(const TessellariumFreshInstallationOwnerMutationAuthorization&)>
        resetLocalBackupStateAfterGuardedArchive;
    std::function<void()> reloadSettingsStores;
    // Guided setup reads its progress again from the settings a reset left.
    std::function<void()> reloadGuidedSetup;
    // The daemon service forgets what it derived from the daemon state an archive took (its storage,
    // contract, wallet and cost figures), so that nothing of the archived setup shows as the new one's.
    std::function<void()> resetDaemonServiceState;
    // An archived daemon state was put back: the daemon service drops the Recovery Lab's no-spend
    // markers of the state in force and leaves its seed-recovery mode, then forgets what it read from
    // the daemon database the archived one replaced, before that setup's daemon starts.
    std::function<void()> restoreArchivedDaemonState;
    // An archived setup's state took the place of the daemon's: the storage cleanup planned against the
    // state it replaced (its pending job, the service's and the live state's cleanup figures) no longer
    // applies and is dropped; the cleanup journal the restored settings carry is taken up afresh.
    std::function<void()> resetWorthwhilePruning;
    std::function<std::int64_t()> backupManifestCount;
    std::function<std::string()> latestRecoveryAnchorStatus;
    std::function<bool()> freshInstallationFreezeIsActive;
    std::function<void(const std::string& action, bool toleratesHeldSeedRecovery)>
        ensureNoOtherCoreOperationIsActive;
    // Whether Zira is warping a folder or restoring one now; a Recovery Lab run never starts beside
    // either (left empty: neither).
    std::function<bool()> warpIsWarpingOrRestoring;
    std::function<void(std::string detail)> beginReflectedSeedRecovery;
    // Drops every pending maintenance job, so that none starts on the state an archive takes away.
    std::function<void()> cancelPendingMaintenanceJobs;
    std::function<void()> finishReflectedSeedRecovery;
    std::function<void(const std::string&)> mirrorStatusIntoGate;
    // Whether the active compact consensus keeps the cursor of a daemon database (the daemon stopped).
    // A failed check answers false.
    std::function<QCoro::Task<bool>(std::filesystem::path database, std::stop_token)>
        isDatabaseCursorRetained;
    // Establishes or verifies the recovery protection of a restored setup; a throw rolls the restore back.
    std::function<QCoro::Task<void>(std::stop_token)> protectRestoredSetup;
    // A Zira lock of the shared Zira folder ("warp-mutation.lock", "warp-cached-items.lock"), waited for
    // at most `timeout`; the handle lets it go. A time-out throws.
    std::function<QCoro::Task<std::shared_ptr<void>>(std::string name, std::chrono::seconds timeout,
                                                     std::stop_token)>
        acquireWarpLock;
    // The daemon's state replacement: while it is begun nothing starts the daemon on a half-replaced
    // state. Its end raises the replacement generation; `suppressesAutomaticStart` keeps automatic
    // starts off, otherwise they may run again and the consensus size check is due at once.
    std::function<void()> beginStateReplacement;
    std::function<void(bool suppressesAutomaticStart)> endStateReplacement;
    // Until the public history on the current setup keeps the saved database's cursor (its daemon
    // started and stopped again as that needs); returns with the cursor proved, the daemon stopped and
    // the daemon's state replacement begun. A cursor that cannot be read is refused before anything
    // runs; the customer's cancel ends it with savedSetupRestoreCancelled; every failure leaves the
    // current setup active with its daemon's start asked for.
    std::function<QCoro::Task<void>(std::filesystem::path database, std::stop_token)>
        prepareSavedSetupHistory;
    // The customer's cancel of that preparation; true when the request was made.
    std::function<bool()> requestSavedSetupPreparationCancellation;
    // With the restored setup's daemon started: until it answers and its compact history covers the
    // database's cursor; a time-out or a cursor it lacks throws.
    std::function<QCoro::Task<void>(std::filesystem::path database, std::stop_token)> verifyRestoredDatabase;
    // The services outside the engine that cache the setup read it again: guided setup, Common
    // Documents, Zira's saved state.
    std::function<void()> reloadSetupServices;
    // After an archive and reset: Common Documents drops what it published of the archived setup (its
    // newest snapshot among it) and reads its folder again with the seed now in force.
    std::function<void()> reloadCommonDocuments;
    // Another setup's anchor journal over the engine's, which then reads it again.
    std::function<void(const std::filesystem::path&)> importRecoveryAnchorJournal;
    // The 32-byte key that seals archived seeds, kept in the keychain.
    std::function<std::vector<std::uint8_t>()> sealingKey;
    // The shared Zira folder, whose items (its lock files aside) belong to the setup; none: Zira's state
    // is neither archived nor replaced, and the reset leaves Zira as it is.
    std::function<std::optional<std::filesystem::path>()> sharedWarpRoot;
    // After an archive that holds Zira's state was committed and that state removed: Zira forgets it
    // (pending Zira jobs, its shared files, unresolved failures and runtime state). Never throws.
    std::function<void()> resetLocalWarpState;
    // The Zira manifests still shown (the mirror read, its unreadable files reported, the visibility
    // filter applied). Throws while Zira's saved state cannot be read.
    std::function<std::int64_t()> visibleWarpManifestCount;
    // The clean start on the seed entered for a recovery: that seed installed again as a funded one
    // (the daemon started on it without spending), then the recovered account enabled, `completion`
    // its outcome text. Left empty, a clean start is refused before anything changes.
    std::function<QCoro::Task<void>(std::string seed, std::stop_token)> installEnteredSeed;
    std::function<QCoro::Task<void>(std::string completion, std::stop_token)> enableRecoveredAccount;
    // After a committed change the daemon's live state is refreshed (not waited for) and, after a clean
    // start, the internet usage policy and the selected redundancy preset are applied to it again.
    // Each optional.
    std::function<QCoro::Task<void>()> requestLiveStateRefresh;
    std::function<QCoro::Task<void>()> applyInternetPolicy;
    std::function<QCoro::Task<void>()> applyRedundancyPreset;
    // The daemon's process, API and last output in one line: kept beside the program's data when a fresh
    // setup fails, and told when the new seed was not stored in time.
    std::function<std::string()> daemonDiagnosticSummary;
    // A setup put back from its archive (a rollback, the launch recovery) brought up again with a seed:
    // the daemon service's per-setup state forgotten, the saved setups' own start permitted and asked,
    // the daemon waited for (at most 120 s; a time-out throws), then the post-recovery restart armed.
    // The caller takes the start permission back. Left empty, the daemon is only asked to start.
    std::function<QCoro::Task<void>(std::stop_token)> startRestoredSetupDaemon;
    // Every setting of the settings file removed (a committed reset that kept the seed). Throws when the
    // removal could not be saved.
    std::function<void()> removeAllSettings;
};

// What an archive's manifest tells a person who opens it: the archive of a setup change (reset, stop,
// fresh start, the Fresh Installation's funded archive), and the one made of the active setup before a
// saved setup was restored.
const std::vector<std::string>& setupChangeArchiveManifestNotes();
const std::vector<std::string>& restoreRollbackArchiveManifestNotes();

// The neighbours of the guarded saved-setup restore, which a Fresh Installation transaction runs while
// its harness freezes the owner's state. Every member left empty refuses the guarded restore before
// anything changes.
struct TessellariumRecoveryLabGuardedRestoreServices {
    using Authorization = TessellariumFreshInstallationOwnerMutationAuthorization;
    // The transaction's staging intent, receipts and archive activation (not owned).
    TessellariumFreshInstallationArchiveTransaction* transaction = nullptr;
    // The run held on the operation gate as a reflected seed recovery, admitted under the freeze by the
    // capability (every other begin is refused while the owner's state is frozen).
    std::function<void(std::string detail, const Authorization&)> beginReflectedSeedRecovery;
    // The active wallet seed as the keyring holds it: no cache, no migration; none without one.
    std::function<std::optional<std::string>()> readActiveSeedWithoutMigration;
    // Under the freeze no daemon may be stopped the ordinary way: the protected launch authorisation
    // is revoked, automatic starts suppressed, and no daemon of the saved configuration may be left
    // (proved twice, the capability verified around it).
    std::function<QCoro::Task<void>(Authorization, std::stop_token)> quiesceDaemonForSeedlessRebind;
    // The saved-setup history preparation of an ordinary restore, in its guarded form: the capability
    // verified around every step, the daemon proved absent (never stopped or started the ordinary way),
    // and the saved database's cursor required in the retained compact consensus of the default launch
    // configuration (under the freeze no other is trusted) at once, without a daemon to fetch it.
    // Returns with the cursor proved and the daemon's state replacement begun; publishes and logs what
    // it waits for and what it verified, and throws what it refused.
    std::function<QCoro::Task<void>(std::filesystem::path database, Authorization, std::stop_token)>
        prepareSavedSetupHistory;
    // The restored settings as one owner-only write of the settings file under the store's lock, the
    // capability verified before and after it: every restorable key removed, the given ones set.
    std::function<void(const std::map<std::string, plist::Value>&, const Authorization&)>
        replaceRestorableSettings;
    // The daemon started for the restored setup: the protected checkpoint-read daemon's launch
    // authorised after guarded-task quiescence, the capability armed for the start decision, which
    // the start is then asked of (it routes to the protected daemon), and the daemon proved to answer.
    std::function<QCoro::Task<void>(Authorization, std::stop_token)> startProtectedDaemon;
    // Ends what starting it armed: the start decision holds the capability no longer. Called once at
    // the restore's end, whichever way it ends.
    std::function<void()> endProtectedStart;
    // The protected daemon stopped exactly again, for the way back to the fresh state.
    std::function<QCoro::Task<void>(Authorization, std::stop_token)> stopProtectedDaemon;
    // The restored daemon database handed to the daemon under the capability: its cursor verified in
    // compact consensus, the short gap replayed, and a failed hand-off rolled back.
    std::function<QCoro::Task<void>(std::string databaseBytes, Authorization, std::stop_token)>
        verifyRecoveredCursor;
    // The funded setup's daemon quiesced for its guarded archive, and again for the way back: the
    // capability verified, the exact daemon of the saved configuration stopped (none when no
    // configuration was ever saved) and the daemon service's guarded tasks waited for, so that nothing
    // writes into what the archive takes or puts back. Left empty, the guarded archive is refused
    // before anything changes.
    std::function<QCoro::Task<void>(Authorization, std::stop_token)> stopDaemonForGuardedArchive;
    // The guarded archive's proof that the funded setup can be found again from its seed reads from a
    // daemon proved to be the protected checkpoint-read one: its launch granted under the capability
    // once the saved daemon is stopped exactly and the guarded tasks are quiescent (when no grant is in
    // force), then the daemon started or reused and proved to answer. Left empty, the guarded archive
    // is refused before anything changes.
    std::function<QCoro::Task<void>(Authorization, std::stop_token)> startProtectedCheckpointReadDaemon;
    // That proof refuses while the engine's persisted state or the saved Zira state cannot be read
    // safely (each given the proof's operation title).
    std::function<void(const std::string& operationTitle)> requirePersistedEngineStateSafe;
    std::function<void(const std::string& operationTitle)> requireSavedWarpStateReadable;
};

// The Recovery Lab and Fresh Installation controller. Construction publishes a defined idle state,
// the archive summary and (a little later) the active seed's identity, and starts the recovery of a
// setup transition that a previous run left unfinished. No archive or Fresh Installation operation
// exists yet. Main thread only.
class TessellariumRecoveryLabController {
public:
    static constexpr const char* kLogSource = "Recovery Lab";
    static constexpr const char* kArchivesFolderName = "RecoveryLabArchives";
    static constexpr const char* kArchiveManifestFileName = "TessellariumRecoveryLabArchive.json";
    static constexpr const char* kConsensusTransitionJournalFileName = "RecoveryLabConsensusTransition.json";
    static constexpr const char* kSetupRollbackJournalFileName = "RecoveryLabArchiveTransaction.json";
    static constexpr const char* kArchivedSettingsFileName = "ArchivedUserDefaults.json";
    // The confirmation constants, each passed only by its one window action.
    static constexpr const char* kArchiveCurrentSeedConfirmation = "ARCHIVE-CURRENT-TESSELLARIUM-SEED";
    static constexpr const char* kResetKeepingSeedConfirmation = "RESET-LOCAL-STATE-KEEP-SEED";
    static constexpr const char* kStartCleanConfirmation = "START-CLEAN-WITH-RECOVERED-SEED";
    static constexpr const char* kDeleteSavedSetupConfirmation = "DELETE-SAVED-SETUP";
    // The outcomes of a launch that found an interrupted setup change.
    static constexpr const char* kInterruptedChangeFinished =
        "The setup change that a stop interrupted was finished at this launch.";
    static constexpr const char* kInterruptedChangeRolledBack =
        "The setup change that a stop interrupted was rolled back at this launch: the setup that was "
        "active before it is back.";
    static constexpr const char* kInterruptedChangeLeft =
        "The setup change that a stop interrupted was neither finished nor rolled back: every file was "
        "left as it is for the next launch.";

    // Made on first use with the program's own folders and the shared settings store.
    static TessellariumRecoveryLabController& shared();

    // Never throws. Cancels its tasks when destroyed.
    TessellariumRecoveryLabController(TessellariumSettingsProviding& settings,
                                      TessellariumRecoveryLabEnvironment environment = {});
    ~TessellariumRecoveryLabController();
    TessellariumRecoveryLabController(const TessellariumRecoveryLabController&) = delete;
    TessellariumRecoveryLabController& operator=(const TessellariumRecoveryLabController&) = delete;

    Published<TessellariumRecoveryLabLiveState> liveState;

    // A test hook of the seed-recovery test surfaces.
    bool forceNoConfirmedRecoveryAnchorOnceForMCPTests = false;

    // Publishes the archive summary at once and restarts the lookup of the active seed, whose answer
    // replaces that of any lookup still running.
    void refreshSeedAndSavedSetups();

    // Copies the active local state into `folder` as a saved setup holds it: the restorable settings
    // ("ArchivedUserDefaults.json", their keys listed in the manifest), the engine's folder, the
    // daemon's data but its consensus database (listed as kept) and the shared Zira folder's items but
    // its lock files (into "Zira"); `copied` hears each source copied.
    // Copies only: the active state stays as it is. Throws stageFailed without the program's folders.
    void copyActiveStateInto(const std::filesystem::path& folder,
                             TessellariumRecoveryLabArchiveManifest& manifest,
                             const std::function<void(const std::filesystem::path& source)>& copied = {});
    // The valid saved-setup manifests in the archives folder, in listing order; never throws.
    std::vector<TessellariumRecoveryLabArchiveManifest> listArchiveManifests();
    // Every entry of the archives folder as a saved setup with a valid manifest, in listing order; the
    // first stray file, partial archive or invalid manifest throws, so that a check of a Fresh
    // Installation's saved setups never passes over one.
    std::vector<TessellariumRecoveryLabArchiveManifest> strictArchiveInventory();

    // The launch step for an interrupted setup change (never throws). With the setup rollback journal:
    // an archive that was never committed is undone (its staged items put back), otherwise the setup the
    // journal's rollback archive holds is installed again; then the journal goes. A consensus transition
    // journal (this version writes none), an unreadable journal or any failure leaves every file as it is
    // and says "Interrupted setup recovery needs attention."; under the Fresh Installation freeze nothing
    // is touched.
    QCoro::Task<void> recoverInterruptedSetupTransition();

    // The seed recovery's neighbours, installed by the composition root.
    void installSeedRecoveryServices(TessellariumRecoveryLabSeedRecoveryServices services)
    {
        seedRecoveryServices_ = std::move(services);
    }
    // Everything back from entered seed words: admission (nothing visible changes before the gate is
    // taken), the seed brought into the daemon, the anchors waited for, the bundle restored. Refusals
    // are stageFailed; a cancellation ends with CancellationError and the stopped status.
    QCoro::Task<TessellariumSeedRecoveryRestoreReport>
    recoverFromEnteredSeed(TessellariumSeedRecoveryRequest request, std::stop_token token = {});
    // Also starts the recovery of a setup change that a previous run left unfinished, when construction
    // found its journal.
    void installArchiveServices(TessellariumRecoveryLabArchiveServices services);

    // Archives the local setup (engine state, daemon data but its consensus database, the restorable
    // settings, the seed sealed) into a new saved setup and clears it by mode. Holds the operation gate
    // as a reflected seed recovery. A failure before the setup rollback journal names the archive
    // changed nothing and is rethrown as it is ("... No active state was committed." in the log); a
    // failure under that journal, before the mode's commit, puts the archived setup back whole and
    // keeps the archive as a saved setup ("The setup transition could not be committed. ..."); when
    // that rollback fails too the journal and the archive stay for the next launch.
    // With `holdsJournal` the archive's journal stays when the reset is through, so that a stop before
    // the caller's next step is also put back at the next launch; the caller ends it with
    // releaseSetupArchiveJournal.
    // `options` says who asks: a hand control or a program step (no authorization), or a guarded Fresh
    // Installation step (its authorization); what does not fit together is refused before anything changes.
    // A guarded request (stopAfterArchive only, never held) makes the transaction's funded archive and
    // takes the active state away under the capability; see archiveLocalStateAndStopGuarded.
    QCoro::Task<TessellariumRecoveryLabArchiveManifest>
    archiveLocalStateAndReset(TessellariumRecoveryLabResetMode mode, std::string confirmation,
                              std::stop_token token = {}, bool holdsJournal = false,
                              TessellariumRecoveryLabArchiveOptions options = {});
    // The archive held by archiveLocalStateAndReset becomes an ordinary saved setup: the fresh setup is
    // committed and the journals retired. A commit that fails throws, both journals still in place.
    void releaseSetupArchiveJournal();
    // The caller of a held archive failed before it released the journal: the archived setup is put back
    // whole (as a failure under the journal of archiveLocalStateAndReset is), the archive kept as a saved
    // setup, and the error to report is returned: "The setup transition could not be committed. ...
    // Cause: " and `cause`, or, when that rollback fails too, the journal and the archive stay for the
    // next launch and the error says where the archive is. Never throws.
    QCoro::Task<TessellariumRecoveryLabRollbackOutcome> rollBackHeldSetupArchive(std::exception_ptr cause);
    // While an archive transaction is pending and its archive's seed is `activeSeed` (up to case and
    // spacing): the highest generation its engine state's anchor journal names, so that a new checkpoint
    // never takes a number the setup that may come back already used. None otherwise; a journal or
    // archive that cannot be read throws.
    std::optional<std::int64_t> highestArchivedRecoveryGeneration(std::string_view activeSeed) const;
    // The customer's reset that keeps the wallet seed, leaving the account waiting for its recovery.
    QCoro::Task<void> resetLocalStateKeepingSeed(std::string confirmation, std::stop_token token = {});
    // Gives up a pending recovery: its state archived, a clean account on the same seed, then verified.
    QCoro::Task<TessellariumRecoveryLabArchiveManifest>
    startCleanWithRecoveredSeed(std::string confirmation, std::stop_token token = {});
    // One row per seed: the active setup first, then the newest archive of every other seed.
    std::vector<TessellariumConsumerSeedArchiveSummary> savedSetupSummaries();
    void deleteSavedSetup(const std::string& archivePath, const std::string& confirmation);
    // Puts a saved setup in place of the current one behind a rollback archive; every failure before
    // the commit puts the exact previous state back. Holds the operation gate and both Zira locks for
    // the whole run and the daemon's state replacement while its state is not whole. A saved database
    // whose cursor the compact consensus lacks first has the public history prepared, which the
    // customer may cancel. A guarded request (a Fresh Installation's nonce and generation) resolves the
    // transaction's funded archive itself and restores it behind a staged, receipted rollback archive of
    // the seedless fresh state.
    QCoro::Task<TessellariumRecoveryLabArchiveManifest>
    restoreSavedSetup(std::optional<std::string> archivePath,
                      std::optional<std::int64_t> expectedConfirmedRecoveryGeneration,
                      std::optional<std::string> transactionNonce, std::stop_token token = {});
    void installGuardedRestoreServices(TessellariumRecoveryLabGuardedRestoreServices services)
    {
        guardedRestoreServices_ = std::move(services);
    }
    // Asks a running public-history preparation of a restore to stop; true when the request was made
    // (never under the Fresh Installation freeze, nor when no cancellable preparation runs).
    bool cancelSavedSetupPreparation();
    // The archive a seed-recovery test uses: the newest whose sealed seed opens and whose anchor journal
    // has a confirmed entry.
    TessellariumRecoveryLabArchiveManifest latestSeedRecoveryTestArchive();
    // That archive's anchor journal over the engine's; returns the journal's path.
    std::string importArchivedRecoveryAnchors();
    // The dry run with the archive's seed. It installs nothing, so it runs only while that seed is the
    // active one; another seed is refused.
    QCoro::Task<TessellariumSeedRecoveryDryRunReport>
    runSeedRecoveryDryRunFromArchive(std::stop_token token = {});
    // The archive's seed recovered as a customer's would be: the current setup archived first, the seed
    // installed, the newest confirmed bundle restored.
    QCoro::Task<TessellariumSeedRecoveryRestoreReport>
    restoreFundedSeedFromArchive(std::optional<std::int64_t> expectedGeneration, std::stop_token token = {});
    // The newest saved setup's folder (the first of equal dates); none without one.
    std::optional<std::string> latestArchivePath();

    // The folder every saved setup is kept in ("RecoveryLabArchives" in the program's folder), made when
    // missing; throws when the program has no folder or the archives folder cannot be made.
    std::filesystem::path archivesFolder() const;

    void installTestDataServices(TessellariumRecoveryLabTestDataServices services)
    {
        testDataServices_ = std::move(services);
    }
    // A fresh pair of test folders (one warped, one the only backup source), backed up, with the chain
    // waited for and the recovery figures refreshed. Refuses while the backup sources hold folders of
    // the user's own or a snapshot is still unpublished: neither is ever given up for test data.
    QCoro::Task<TessellariumRecoveryLabPreparedDataReport>
    prepareRecoveryLabTestData(std::stop_token token = {});

    // Mirrors the status text into the live state.
    void setStatusDescription(std::string text);
    // The same for a step a long wait of a recovery comes to, which the activity log also gets once (a
    // wait for a checkpoint's block lasts up to a block interval: a silent log then reads as a hang).
    void announceStatusStep(std::string text);

private:
    std::optional<std::filesystem::path> programFolder() const;
    std::optional<std::filesystem::path> archivesDirectory() const;
    bool consensusTransitionJournalExists() const;
    bool setupRollbackJournalExists(bool createsProgramFolder) const;
    void refreshArchiveSummary();
    void publishActiveSeedIdentity(const TessellariumRecoveryLabSeedIdentity& identity);
    template <class Change> void update(Change change)
    {
        auto state = liveState.get();
        change(state);
        liveState.set(std::move(state));
    }
    std::vector<std::uint8_t> sealingKey() const;
    QCoro::Task<TessellariumSeedRecoveryRestoreReport>
    runSeedRestore(TessellariumSeedRecoveryRequest request, bool isCustomerRecovery, std::stop_token token);
    // The seed of the archive the Recovery Lab's tests use; throws stageFailed with `stage` without one.
    std::optional<std::string> seedOfLatestTestArchive(const char* stage);
    std::optional<std::string> archivedSeedOf(const TessellariumRecoveryLabArchiveManifest& manifest) const;
    std::optional<std::string> fingerprintOf(const TessellariumRecoveryLabArchiveManifest& manifest) const;
    std::set<std::string> protectedArchivePaths() const;
    // Copies the local state into a new archive folder (committed by its rename), writes the setup
    // rollback journal naming it (with `selectedArchive` for a restore), and only then removes the
    // archived active state. A failure before the journal leaves the setup untouched and no archive; a
    // failure while the state is removed puts it back from the archive at once, or leaves the journal to
    // the next launch when even that fails. Returns the archive's manifest.
    TessellariumRecoveryLabArchiveManifest
    stageArchiveOfLocalState(const std::optional<std::string>& seed,
                             TessellariumRecoveryLabArchiveTransactionPurpose purpose,
                             const std::optional<std::string>& selectedArchive = std::nullopt);
    // Takes an archive folder out of the archive root's names, then removes it.
    void discardArchiveFolder(const std::filesystem::path& archive);
    void noteDurableStep(const char* step);
    // Removes the archive copies and discarded archives that a stop left in the archive root, while no
    // journal is pending; never throws.
    void removeLeftoverArchiveWork();
    // Refuses "Cannot <action> while another core operation is active." while a run of this lab or a
    // Zira warp or restore is going on, then asks `servicesCheck` (the engine's work and the operation
    // gate). Nothing is changed either way.
    void ensureNoOtherCoreOperationIsActive(
        const std::function<void(const std::string& action, bool toleratesHeldSeedRecovery)>& servicesCheck,
        const std::string& action, bool toleratesHeldSeedRecovery) const;
    // With a setup rollback journal whose rollback archive was never committed (a journal of an earlier
    // build, written while the archive's items were moved into its staging folder): every item still in
    // that staging folder goes back to its place, then the staging folder and the journal go. True when
    // it settled such a journal; false (nothing done) when the archive exists or when neither the archive
    // nor its staging folder does (the archive was committed and has gone since).
    bool settleUncommittedRollbackArchive(const TessellariumRecoveryLabArchiveTransactionJournal& journal);
    // The staging folder of the journal's rollback archive when the archive itself is not there.
    std::optional<std::filesystem::path>
    uncommittedRollbackArchiveStaging(const TessellariumRecoveryLabArchiveTransactionJournal& journal) const;
    // What follows a committed archive of the current setup: settings cleared, the engine reset to an
    // empty configuration, the daemon service, Zira and the settings stores told, guided setup read
    // again (unless `holdsJournal`), the seed kept or removed by the mode, the journal removed.
    // Zira forgets its state only when `archiveHoldsWarpState` (the committed archive carries it).
    // Every mode but stopAfterArchive and the clean start sets the daemon's chain data aside under the
    // consensus transition journal and, unless `holdsJournal`, commits the fresh setup and retires both
    // journals; a fresh setup of its own (startFresh, not held) is committed by startFreshSetupDaemon
    // instead, and the clean start keeps its seed and goes on in startCleanOnEnteredSeed.
    void completeArchiveReset(TessellariumRecoveryLabResetMode mode, bool holdsJournal,
                              bool archiveHoldsWarpState,
                              const TessellariumRecoveryLabArchiveManifest& archive);
    // The fresh setup's own daemon, started on the chain data set aside: the daemon's seed stored before
    // the fresh setup is committed and both journals retired. `transitionOpened` tells the caller to
    // take the start permission back when this throws.
    QCoro::Task<void> startFreshSetupDaemon(bool& transitionOpened, bool& replacementActive,
                                            bool& replacementPending, std::stop_token token);
    // The fresh setup's chain data committed and both journals retired (their cleanup non-fatal).
    void commitFreshSetupWithArchive();
    // The seed retirement of a fresh start and of a stop after archive: the active seed deleted only when
    // the archive's sealed copy opens to the same phrase; otherwise the change fails under its journal
    // and is rolled back.
    void retireActiveSeedMatchingArchivedCopy(const TessellariumRecoveryLabArchiveManifest& archive);
    // The clean start on the entered seed, once its incomplete recovery state is archived and cleared:
    // the seed read again, the account marked for recovery, the chain data set aside, the seed installed
    // again, the clean local state and the recovered account waited for, then the commit. Throws before
    // the commit only. `transitionOpened` and `replacementPending` tell the caller what to take back.
    QCoro::Task<void> startCleanOnEnteredSeed(const TessellariumRecoveryLabArchiveManifest& archive,
                                              bool& transitionOpened, bool& replacementActive,
                                              bool& replacementPending, std::stop_token token);
    // Until the daemon's metadata database exists as a regular file of this user (30 s, a look every
    // 100 ms).
    QCoro::Task<void> waitForCleanLocalState(std::stop_token token);
    // The daemon stopped before a setup change moves its folder, and then proved gone: a daemon that
    // still runs (or one that cannot be told apart from a running one) throws before anything moves.
    QCoro::Task<void> stopDaemonBeforeItsFolderMoves(std::stop_token token);
    // The automatic rollback of a change that failed under its setup rollback journal: evidence of the
    // failure kept, the daemon stopped under a state replacement, the chain data set aside and the
    // archived setup (daemon state, engine, Zira, settings, seed) put back, its daemon started when it
    // has a seed, then the journal removed. The archive stays. Throws the rollback's own failure.
    // `replacementActive`: the run's daemon state replacement is still active (none is begun then);
    // `replacementPending`: one begun by the run and not yet ended.
    QCoro::Task<void> rollBackUncommittedArchiveReset(const TessellariumRecoveryLabArchiveManifest& archive,
                                                      bool replacementActive, bool& replacementPending);
    // The archived setup installed again in place of a change that did not commit, the daemon stopped:
    // the daemon's data folder handed over whole (handOffDaemonDataFolder, its chain data the active one),
    // the engine's folder, Zira's items, the settings and the seed, every service reloaded and the
    // restored anchor journal taken up again by the engine. The archive stays whole. With an
    // authorization (a guarded archive's way back) the settings go through the guarded settings write.
    void reinstallArchivedSetup(const std::filesystem::path& archive, const std::optional<std::string>& seed,
                                const std::optional<TessellariumFreshInstallationOwnerMutationAuthorization>&
                                    authorization = std::nullopt);
    // The archive's daemon data folder prepared as a sealed owner-only candidate beside the daemon's,
    // with the active chain data copied in, then exchanged with the daemon's folder in one atomic step
    // and the previous folder removed (a removal that fails is logged; the next hand-off under the same
    // rollback journal removes it). Refused without a setup rollback journal. With
    // `consensusCompatibleRoot` the metadata database comes from that root's daemon folder instead of
    // the archive's. Before the exchange nothing of the active state changed.
    void handOffDaemonDataFolder(
        const std::filesystem::path& archive,
        const std::optional<std::filesystem::path>& consensusCompatibleRoot = std::nullopt);
    // The candidate's database files replaced by those of `root`'s daemon folder, its bootstrap removed.
    void takeConsensusCompatibleDatabase(const std::filesystem::path& candidate,
                                         const std::filesystem::path& root);
    // A daemon folder left without chain data takes the consensus files the archive preserved (none
    // preserved: it stays without); a preserved-chain entry that is no folder fails with its listing
    // error.
    void preserveActiveConsensusAfterCrash(const std::filesystem::path& archive);
    // A setup put back from its archive brought up again: without a seed its daemon stays stopped and
    // only the policy and the preset are applied again; with one its daemon is started and waited for,
    // its live state refreshed, the policy and the preset applied again, and the account no longer
    // waits for a recovery. The start permission is taken back on every way out.
    QCoro::Task<void> startFromRestoredSetup(bool hasArchivedSeed, std::stop_token token);
    // After a committed reset that kept the seed: every setting removed, the saved setups the reset made
    // obsolete removed (those of the kept seed and those without a seed; a saved setup of another seed,
    // one whose seed cannot be read or one a pending journal protects stays, with its reason logged),
    // and the diagnostics folder removed. Never throws; every problem is logged.
    void removeSupersededLocalArtifactsAfterReset();
    // The daemon's one-line state and a copy of its log, beside the program's data, named by the archive
    // folder of the setup whose fresh start failed.
    void writeFreshSetupFailureEvidence(const std::filesystem::path& archive);
    // After a saved setup became the active one or was committed as the archive of a change: the other
    // archives of its seed go (those a pending journal protects, or that hold nested legacy state, stay).
    // Never throws; every problem is logged.
    void pruneSupersededSavedSetupArchives(const TessellariumRecoveryLabArchiveManifest& kept);
    // The archive of the current setup made and named by a new setup rollback journal, nothing of the
    // active setup touched; `archived` receives each source copied. A failure is thrown as it is, the
    // unfinished archive gone and no journal written.
    TessellariumRecoveryLabArchiveManifest captureArchiveUnderJournal(
        const std::optional<std::string>& seed, TessellariumRecoveryLabArchiveTransactionPurpose purpose,
        const std::optional<std::string>& selectedArchive, std::vector<std::filesystem::path>& archived);
    // Until the new daemon's seed is stored and its fresh start has settled (30 s, a look every 250 ms).
    QCoro::Task<void> waitForNewSeedStoredBeforeSetup(std::stop_token token);
    // After the commit of a reset: the setup rollback journal removed and the chain data set aside
    // discarded; a failure is logged after `committed` and left to the next launch.
    void retireJournalsOfCommittedReset(const std::string& committed);
    // Before a reset is committed: the chain data set aside goes back (nothing without its journal).
    void putBackChainDataOfUncommittedReset();
    // The launch recovery's rollback to the archive the setup rollback journal names, its manifest and
    // seed read before anything changed. `replacing`: whether the caller began the daemon's state
    // replacement and stopped the daemon after it (else both are done here); the replacement is ended
    // here, before the daemon starts on the restored setup, and `replacing` is false on return.
    QCoro::Task<void> rollBackToArchiveAtLaunch(const TessellariumRecoveryLabArchiveManifest& manifest,
                                                const std::optional<std::string>& seed, bool& replacing);
    // With an authorization (a guarded restore) the settings go through the guarded settings write.
    // Zira's state comes from `warpStateArchive` when given (an archive that carries it), else from the
    // archive itself; an archive without Zira state leaves the live Zira folder as it is.
    void installArchivedState(const std::filesystem::path& archive,
                              const std::optional<std::filesystem::path>& databaseRoot,
                              const std::optional<std::string>& seed,
                              const std::optional<TessellariumFreshInstallationOwnerMutationAuthorization>&
                                  authorization = std::nullopt,
                              const std::optional<std::filesystem::path>& warpStateArchive = std::nullopt);
    // What installArchivedState installs beside the daemon's folder, into an emptied engine folder: the
    // engine's folder, Zira's items, the settings and the seed (none: the active one removed), then
    // every service reloaded.
    void installArchivedEngineWarpSettingsAndSeed(
        const std::filesystem::path& archive, const std::optional<std::string>& seed,
        const std::optional<TessellariumFreshInstallationOwnerMutationAuthorization>& authorization =
            std::nullopt,
        const std::optional<std::filesystem::path>& warpStateArchive = std::nullopt);
    // The shared Zira folder, standardized; none without one.
    std::optional<std::filesystem::path> sharedWarpRoot() const;
    // The archive's preferences are each of their kind and exactly those its manifest lists.
    void checkArchivedPreferencesBeforeRestore(const TessellariumRecoveryLabArchiveManifest& manifest);
    // A restore or a guarded archive holds the gate from here: running, no earlier error, the status
    // shown.
    void markRestoreRunStarted(const std::string& status);
    // Same account only: refuses when the current daemon state holds contracts the archive lacks. Both
    // databases are read through snapshot copies, never in place.
    QCoro::Task<void> checkContractHistoryBeforeRestore(std::filesystem::path archive, bool sameSeed,
                                                        std::stop_token token);
    void restoreArchivedSettings(const std::filesystem::path& archive,
                                 const std::optional<TessellariumFreshInstallationOwnerMutationAuthorization>&
                                     authorization = std::nullopt);
    void finishArchiveRun();
    // The guarded restore (TessellariumRecoveryLabGuardedRestore.cpp).
    QCoro::Task<TessellariumRecoveryLabArchiveManifest>
    restoreSavedSetupGuarded(TessellariumFreshInstallationOwnerMutationAuthorization authorization,
                             std::stop_token token);
    struct GuardedRestoreSelection;
    GuardedRestoreSelection checkGuardedRestorePreconditions(
        const TessellariumFreshInstallationOwnerMutationAuthorization& authorization);
    TessellariumRecoveryLabArchiveManifest archiveFreshStateBeforeGuardedRestore(
        const TessellariumRecoveryLabArchiveManifest& selected,
        const TessellariumFreshInstallationArchiveTransactionReceipt& funded,
        const TessellariumFreshInstallationOwnerMutationAuthorization& authorization);
    void
    installGuardedArchivedState(const std::filesystem::path& archive, const std::optional<std::string>& seed,
                                const TessellariumFreshInstallationOwnerMutationAuthorization& authorization);
    // How an archive run that failed ends, in the status, the last error and the activity log: nothing
    // was committed; the archived setup was put back (the error to throw returned); or putting it back
    // failed too (likewise), the journal and the archive kept.
    void reportUncommittedArchiveFailure(const std::string& cause);
    void logAutomaticArchiveRollback(const std::string& archivePath);
    std::exception_ptr reportRolledBackArchiveFailure(const std::string& cause);
    std::exception_ptr reportFailedArchiveRollback(const std::string& cause,
                                                   const std::exception_ptr& rollbackFailure,
                                                   const std::string& archivePath);
    // The guarded stop-after-archive of a Fresh Installation (TessellariumRecoveryLabGuardedArchive.cpp),
    // once archiveLocalStateAndReset admitted its capability.
    QCoro::Task<TessellariumRecoveryLabArchiveManifest>
    archiveLocalStateAndStopGuarded(TessellariumFreshInstallationOwnerMutationAuthorization authorization,
                                    std::stop_token token);
    // The way back of a guarded archive that failed under its setup rollback journal: the funded setup
    // installed again from its archive through the guarded writes, the daemon left stopped for the
    // transaction, then the journal removed. Throws the rollback's own failure, the journal kept.
    QCoro::Task<void>
    rollBackGuardedArchive(const TessellariumRecoveryLabArchiveManifest& archive,
                           const TessellariumFreshInstallationOwnerMutationAuthorization& authorization,
                           bool replacementActive, bool& replacementPending);

    TessellariumSettingsProviding& userDefaults_;
    TessellariumRecoveryLabEnvironment environment_;
    TessellariumRecoveryLabStateFiles stateFiles_;
    TessellariumRecoveryLabSeedRecoveryServices seedRecoveryServices_;
    TessellariumRecoveryLabArchiveServices archiveServices_;
    TessellariumRecoveryLabTestDataServices testDataServices_;
    TessellariumRecoveryLabGuardedRestoreServices guardedRestoreServices_;
    // While an archive, reset or saved-setup restore holds the gate as a reflected seed recovery.
    bool archiveRunHoldsGate_ = false;
    // The gate's token while a seed recovery holds it.
    std::optional<TessellariumOperationKind> seedRecoveryOperation_;
    TaskHandle<void> activeSeedRefreshTask_;
    TaskHandle<void> transitionRecoveryTask_;
    // Construction found a journal and the recovery waits for the saved setups' neighbours.
    bool transitionRecoveryIsDue_ = false;

    // Tests look at the lab's journals on disk and at whether construction started a recovery.
    friend struct TessellariumRecoveryLabControllerTestAccess;
};

} // namespace tess
