#pragma once

#include "core/BackupEngineError.h"
#include "core/runtime/Published.h"
#include "engine/controller/BackupEngineLiveState.h"
#include "engine/journals/RecoveryJournalRecords.h"
// The engine's recovery checkpoints: after a snapshot is published, one numbered recovery bundle that
// holds the retained manifests, the daemon's metadata of every object they use and the owner's
// settings, sealed under the wallet seed, uploaded, confirmed on hosts and read back, and only then
// anchored in the wallet, so that the seed alone finds the backups again. When nothing changed since
// the newest journaled checkpoint, that one is reused. Also the way back (discovery from the seed), the
// anchors' confirmation and the pruning of bundles that two newer confirmed generations replace.
//
// Main thread only. Daemon requests are awaited one at a time; sealing and opening run detached.

#include "engine/model/BackupEngineSharedManifest.h"
#include "engine/model/BackupEngineSnapshotManifest.h"
#include "engine/model/TessellariumRecoveryEncodedRecords.h"
#include "engine/model/TessellariumRecoveryRecords.h"
#include "engine/recovery/TessellariumRecoveryBundle.h"
#include "engine/recovery/TessellariumRecoveryBundleEncoding.h"
#include "engine/recovery/TessellariumRecoveryCleanupSafety.h"
#include "engine/recovery/TessellariumRecoveryDatabaseCopy.h"
#include "engine/recovery/TessellariumRecoveryImportRecords.h"
#include "engine/startup/TessellariumRetiredWarpRecoveryGate.h"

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
#include <utility>
#include <vector>

#include <qcoro/qcorotask.h>

namespace tess {

class BackupEngineCompactionJournal;
class BackupEngineRecoveryWarpManifests;
class BackupEngineSafetyFaults;
class TessellariumOperationGate;
class TessellariumRecoveryKeptObjectRecords;

// What one retry pass of journaled recovery anchors did. Every list of generations is distinct,
// newest first; the failure texts come in the order their candidates were handled.
struct BackupEngineRecoveryAnchorRetryReport {
    // Moved to confirmed or broadcasted by what the wallet shows.
    std::vector<std::int64_t> reconciledGenerations;
    std::vector<std::int64_t> confirmedGenerations;
    std::vector<std::int64_t> walletPendingGenerations;
    std::vector<std::int64_t> broadcastGenerations;
    // Candidates left without a broadcast: yielded, over the pass's limit, retired or not due yet.
    std::vector<std::int64_t> deferredGenerations;
    std::vector<std::string> failureDescriptions;
    bool operator==(const BackupEngineRecoveryAnchorRetryReport&) const = default;
};

struct BackupEngineRecoveryAnchorRetryOptions {
    // Most successful broadcasts per pass; below 1 counts as 1.
    std::int64_t maximumBroadcastCount = 1;
    // A pass with failures is recorded as an automatic operation failure.
    bool recordsFailures = false;
    // Yields to a waiting foreground operation before each candidate and shows no customer detail.
    bool isBackgroundMaintenance = true;
    // Rest after an entry's last change before it goes out again; below 1800 s counts as 1800 s.
    double rebroadcastInterval = 1800;
};

// Whether the recovery maintenance job has old recovery points to prune now: `nextCheckDelay` names how
// long until the newest kept checkpoints have settled (then something may become prunable), and
// `keepKeys` the bundles that stay whatever happens (the newest confirmed ones and those an unfinished
// storage optimization depends on), newest first.
struct BackupEngineRecoveryPointCleanupEvaluation {
    bool isDue = false;
    std::optional<double> nextCheckDelay;
    std::vector<std::string> keepKeys;
};

// What one pruning pass kept, deleted and could not delete ("<key>: <reason>").
struct BackupEngineRecoveryPointPruningResult {
    std::vector<std::string> retainedKeys;
    std::vector<std::string> deletedKeys;
    std::vector<std::string> failureDescriptions;
};

// The records a bundle carries of the objects it protects, in the objects' order.
struct TessellariumRecoveryExportedObjectMetadata {
    std::vector<TessellariumRecoveryObjectMetadataRecord> records;
    // Compressed as they come: a hundred thousand full records would otherwise hold half a GiB.
    TessellariumRecoveryImportRecords importRecords;
};

enum class TessellariumRecoveryCheckpointDisposition { reused, created };

struct TessellariumRecoveryCheckpointResult {
    std::int64_t generation = 0;
    std::string bundleKey;
    std::int64_t bundleSize = 0;
    std::string bundleHashSHA256;
    // "confirmed", "broadcasted" or "pendingBroadcastRetry": a checkpoint whose broadcast failed says
    // so, and is never reported as anchored.
    std::string anchorStatus;
    std::int64_t retainedBundleCount = 0;
    std::chrono::system_clock::time_point createdAt;
    TessellariumRecoveryCheckpointDisposition disposition = TessellariumRecoveryCheckpointDisposition::created;
    std::int64_t createdBundleCount = 0;
    std::int64_t createdAnchorJournalEntryCount = 0;
    std::int64_t broadcastAnchorCount = 0;
    bool operator==(const TessellariumRecoveryCheckpointResult&) const = default;
};

// One validated bundle found from the seed, with the locator and anchor payloads that led to it.
struct TessellariumDecodedRecoveryBundle {
    TessellariumRecoveryBundle bundle;
    TessellariumRecoveryLocator locator;
    std::vector<std::vector<std::uint8_t>> anchorPayloads;
    // The daemon database the bundle carried, when the reader was asked to keep it.
    std::optional<std::vector<std::uint8_t>> renterdSQLiteBackupData;
    // Whether the bundle carried one at all: an install must not fall back to importing records one by
    // one over a database it was sealed with but did not keep.
    bool bundleHadRenterdSQLiteBackup = false;
    // "discoveredFromConfirmedWalletEvents", "discoveredFromWalletEventsIncludingUnconfirmed" or
    // "discoveredFromLocalRecoveryAnchorJournal".
    std::string anchorStatus;
    // Newer generations whose anchors were found but whose bundle did not validate (generation, why),
    // newest first: the bundle found is then older than the newest checkpoint.
    std::vector<std::pair<std::int64_t, std::string>> newerGenerationFailures;
};

// One-shot failures a test can arm on the next checkpoint: before the bundle upload, at the anchor
// journaling once the bundle is durable, or at the broadcast once the anchors are journaled. The raw
// strings are the case names.
enum class TessellariumRecoveryCheckpointTestFailure { bundleUploadFailureOnce, anchorJournalFailureOnce, anchorBroadcastFailureOnce };
std::string_view rawValue(TessellariumRecoveryCheckpointTestFailure failure);
std::optional<TessellariumRecoveryCheckpointTestFailure> recoveryCheckpointTestFailureFromRawValue(std::string_view raw);

// The passing faults of a bundle upload that earn one dedicated wait each, in the order they are tried.
enum class TessellariumRecoveryUploadRetryKind { apiRecovery, uploadAccounts, hostPricing, hostHealth, stalledUpload };

// What checkpoints need of the daemon, the wallet seed and the owner's settings. Every default refuses,
// so a program without the real environment never makes or trusts a checkpoint.
class BackupEngineRecoveryCheckpointEnvironment {
public:
    virtual ~BackupEngineRecoveryCheckpointEnvironment() = default;

    // Throws "No persisted renterd wallet seed phrase exists yet." when there is none.
    virtual QCoro::Task<std::string> walletSeedPhrase(std::stop_token token);
    // Keys of the backup bucket that begin with the prefix, without leading "/".
    virtual QCoro::Task<std::vector<std::string>> listBackupObjectKeys(std::string prefix, std::stop_token token);
    virtual QCoro::Task<std::string> downloadBackupObject(std::string key, std::stop_token token);
    // An object read from its hosts through its pinned-object description (the JSON text), without any
    // record of it in the daemon.
    virtual QCoro::Task<std::string> downloadPinnedObject(std::string pinnedObjectJSON, std::stop_token token);
    // The same two read into `destination` as the bytes arrive, never held whole: the answer is the
    // SHA-256 (lower-case hex) of the bytes written there. The defaults write what the reads above answer.
    virtual QCoro::Task<std::string> downloadBackupObjectToFile(std::string key, std::filesystem::path destination,
                                                                std::stop_token token);
    virtual QCoro::Task<std::string> downloadPinnedObjectToFile(std::string pinnedObjectJSON,
                                                                std::filesystem::path destination,
                                                                std::stop_token token);
    // The daemon's full record of the object with its slabs, as JSON text; none when it has no such object.
    virtual QCoro::Task<std::optional<std::string>> objectMetadataJSON(std::string key, std::string bucket,
                                                                       std::stop_token token);
    // Makes sure the bucket exists once before many `objectMetadataJSONInEnsuredBucket` reads of it.
    // The default checks nothing: its reads are `objectMetadataJSON`, which checks for itself.
    virtual QCoro::Task<void> ensureObjectMetadataBucket(std::string bucket, std::stop_token token);
    // `objectMetadataJSON` in a bucket `ensureObjectMetadataBucket` made sure of.
    virtual QCoro::Task<std::optional<std::string>>
    objectMetadataJSONInEnsuredBucket(std::string key, std::string bucket, std::stop_token token);
    // The worker's pinned-object record of a backup-bucket object; none when it has no such object.
    virtual QCoro::Task<std::optional<std::string>> pinnedObjectJSON(std::string key, std::stop_token token);
    // The Backup manifests the owner's retention choice keeps of `summaries` at `now` (its deleted-files
    // rule reads manifests through `load`): a checkpoint carries those and the latest one. None when
    // every listed manifest is carried: no choice is known, or the saved one could not be read.
    // Default: none.
    virtual std::optional<std::set<std::string>>
    retentionKeptManifestKeys(const std::vector<BackupEngineSnapshotSummary>& summaries,
                              std::chrono::system_clock::time_point now,
                              const BackupEngineCachedManifestReader& load);
    // Stores the bundle as an immutable object with the given redundancy.
    virtual QCoro::Task<void> uploadRecoveryBundle(std::string bytes, std::string key, std::int64_t minShards,
                                                   std::int64_t totalShards, std::stop_token token);
    // The same with the bundle's bytes in a file, sent from there. The default reads the file and
    // stores its bytes through `uploadRecoveryBundle`.
    virtual QCoro::Task<void> uploadRecoveryBundleFile(std::filesystem::path file, std::string key,
                                                       std::int64_t minShards, std::int64_t totalShards,
                                                       std::stop_token token);
    // The highest generation the anchor journal of a pending Recovery Lab archive of this seed names;
    // none without one (the default). Its error ends the generation numbering.
    virtual std::optional<std::int64_t> highestArchivedRecoveryGeneration(const std::string& seed);
    // The internet usage policy's sentence while it holds automatic transfers back; none otherwise.
    virtual std::optional<std::string> automaticTransfersHeldBack();
    // The durable upload session that spans every attempt of a bundle upload and each attempt's own.
    virtual QCoro::Task<void> beginDurableUploadSession(std::stop_token token);
    virtual QCoro::Task<void> endDurableUploadSession();
    // The daemon's recovery before a dedicated retry of a bundle upload; records its own failure and
    // never throws.
    virtual QCoro::Task<void> recoverBeforeUploadRetry(TessellariumRecoveryUploadRetryKind kind, std::stop_token token);
    // The daemon made reachable again after a passing fault of a read while a new bundle is confirmed on
    // its hosts, waiting no later than `deadline`. Its failure is thrown: the confirmation then ends with
    // it rather than waiting out its deadline on a daemon that did not come back. The default is the
    // upload's recovery from a passing API fault.
    virtual QCoro::Task<void> recoverBeforeDurabilityRead(std::chrono::system_clock::time_point deadline,
                                                          std::stop_token token);
    virtual QCoro::Task<void> deleteBackupObject(std::string key, std::stop_token token);
    // A consistent copy of the daemon's metadata database for the bundle, which a new installation puts
    // in place of its fresh one; none when the daemon cannot give one now (the bundle then carries none).
    virtual QCoro::Task<std::optional<TessellariumRecoveryDatabaseCopy>>
    exportRecoveryDatabaseCopy(std::stop_token token);
    // The recovery bootstrap of the uploaded bundle object, from its metadata JSON as the daemon gave it
    // and the shards a slab it was uploaded with: the hosts and contracts of one shard per host of each
    // slab and the daemon's rows of them, as a fresh daemon would import them.
    virtual QCoro::Task<RenterdRecoveryBootstrapDatabaseState>
    makeRecoveryBootstrapDatabaseState(std::string bundleKey, std::string objectMetadataJSON,
                                       std::int64_t totalShards, std::stop_token token);
    // The transaction ID.
    virtual QCoro::Task<std::string> broadcastRecoveryAnchor(std::vector<std::uint8_t> payload, std::stop_token token);
    virtual QCoro::Task<std::vector<std::vector<std::uint8_t>>> walletAnchorPayloads(bool includeUnconfirmed,
                                                                                   std::stop_token token);
    // The owner's settings that a fresh installation takes over.
    virtual TessellariumRecoveryAppConfiguration ownerRecoverySettings();
    // Whether a bundle's backup level is one this program offers.
    virtual bool isSupportedBackupLevel(const std::map<std::string, std::int64_t>& level);
    virtual void log(const std::string& message, bool isError);
    // Whether the daemon reports its chain in step; an inventory waits for it.
    virtual bool isConsensusSynced();
    // The backup bytes the daemon still buffers locally (packed slab buffers, unfinished objects), as
    // its live state last reported them. None by default: the bundle then says nothing about them.
    virtual std::optional<std::pair<std::uint64_t, std::uint64_t>> bufferedBackupBytes();
};

// "No confirmed recovery bundles", or "Protected by <count> independently authenticated recovery bundle(s)".
std::string recoveryProtectionSummaryText(std::int64_t count);

class BackupEngineRecoveryCheckpoints {
public:
    // What the checkpoints need of the engine: its folder and manifest cache, the live state and
    // finalize progress they report in, the anchor journal it holds, the journals and faults that hold
    // them back, and the recovery-and-retention job they schedule.
    struct Needs {
        // Throws stageFailed when there is no Application Support folder.
        std::function<std::filesystem::path()> engineDirectoryURL;
        const Published<BackupEngineLiveState>& liveState;
        std::function<void(const std::function<void(BackupEngineLiveState&)>& change)> changeLiveState;
        std::function<void(BackupEngineLiveState state)> publishLiveState;
        std::function<void(const std::string& text, BackupEngineFinalizePresentationStage stage,
                           double fraction)>
            advanceFinalizeProgress;
        std::function<void(const std::string& message, bool isAutomatic)> recordOperationFailure;
        std::function<void()> refreshLastErrorPresentation;
        std::function<bool()> isOwnerFreezeActive;
        // Throws stageFailed while any saved state is recorded unsafe.
        std::function<void(const std::string& operationName)> requirePersistedStateSafe;
        const BackupEngineSafetyFaults& persistedStateSafetyFaults;
        const BackupEngineCompactionJournal& compactionJournal;
        std::function<std::vector<BackupEngineSnapshotSummary>()> currentSnapshotSummaries;
        BackupEngineCachedManifestReader sharedCachedManifest;
        // The anchor journal: read again from the engine folder, as last loaded, and a journal read
        // elsewhere taken as the engine's.
        std::function<void()> loadRecoveryAnchorJournal;
        std::function<const std::optional<TessellariumRecoveryAnchorJournal>&()> loadedRecoveryAnchorJournal;
        std::function<void(TessellariumRecoveryAnchorJournal journal)> publishRecoveryAnchorJournal;
        std::function<void()> clearSupersededRecoveryReadbackFailure;
        // A recovery status refresh begun under an older generation publishes and saves nothing.
        std::function<std::uint64_t()> currentRecoveryLiveStateRefreshGeneration;
        std::function<void()> advanceRecoveryLiveStateRefreshGeneration;
        std::function<void(double delaySeconds)> scheduleRecoveryAndRetentionMaintenance;
        // Zira's manifests where none were installed on these checkpoints (checkpoints made for one
        // piece of work reach the program's this way). Empty: none.
        std::function<std::shared_ptr<BackupEngineRecoveryWarpManifests>()> warpManifests;
    };

    BackupEngineRecoveryCheckpoints(Needs needs,
                                    std::shared_ptr<BackupEngineRecoveryCheckpointEnvironment> environment);
    ~BackupEngineRecoveryCheckpoints();
    BackupEngineRecoveryCheckpoints(const BackupEngineRecoveryCheckpoints&) = delete;
    BackupEngineRecoveryCheckpoints& operator=(const BackupEngineRecoveryCheckpoints&) = delete;

    // The publication's preflight: the daemon holds a fully backed record of every object that the
    // retained manifests other than `manifestKeyToLeaveOut` use. Throws stageFailed "Recovery object
    // metadata" naming the first that is missing or not backed.
    QCoro::Task<void> exportRecoveryObjectMetadata(std::string manifestKeyToLeaveOut, std::stop_token token);

    // With `kept`, the records a durable wait of the same run read stand in for the export's reads of
    // their objects; they go once the export has run. A Zira-only checkpoint without any Zira manifest
    // is refused unless `acceptsEmptyWarpOnlyState` asks for one (nothing at all remains to protect).
    // `afterBundleUpload`, when given, is called once a new bundle is uploaded and the sealing's buffers
    // are gone, so that a caller can start work of its own beside the durability wait and read-back.
    QCoro::Task<TessellariumRecoveryCheckpointResult> createRecoveryCheckpoint(
        BackupEngineSnapshotManifest latestManifest, std::string latestManifestKey, std::int64_t minShards,
        std::int64_t totalShards, bool forcesNewGeneration, std::stop_token token,
        std::shared_ptr<TessellariumRecoveryKeptObjectRecords> kept = nullptr,
        bool acceptsEmptyWarpOnlyState = false, std::function<void()> afterBundleUpload = {});

    // What a new bundle would carry of the objects the retained manifests (less one, with one more) use,
    // judged as a checkpoint judges them, with what `kept` holds standing in for their reads.
    QCoro::Task<TessellariumRecoveryExportedObjectMetadata>
    exportedRecoveryObjectMetadata(std::optional<std::string> manifestKeyToLeaveOut,
                                   std::optional<std::string> manifestKeyToInclude,
                                   TessellariumRecoveryKeptObjectRecords* kept, std::stop_token token);

    // The stored bundles, newest generation first.
    QCoro::Task<std::vector<std::string>> listRecoveryBundleKeys(std::stop_token token);

    // The newest bundle that the seed's anchors (confirmed wallet events first, then the pending pool,
    // then the local journal) locate, downloaded, opened and validated. Throws stageFailed with the
    // given title when none can be.
    // With `keepsDaemonDatabase` the bundle's daemon database comes back too.
    QCoro::Task<TessellariumDecodedRecoveryBundle> discoverRecoveryAnchor(std::string seedPhrase,
                                                                          std::string stageTitle,
                                                                          std::stop_token token,
                                                                          bool keepsDaemonDatabase = false);
    // The same search narrowed: only the anchors of an exact generation are candidates (the others are
    // never read), the confirmed wallet events alone unless pending anchors count, and then the given
    // local payloads in place of the engine's own journal.
    QCoro::Task<TessellariumDecodedRecoveryBundle>
    discoverRecoveryAnchor(std::string seedPhrase, std::string stageTitle, std::optional<std::int64_t> exactGeneration,
                           bool acceptsPendingAnchors, std::vector<std::vector<std::uint8_t>> localAnchorPayloads,
                           std::stop_token token, bool keepsDaemonDatabase = false);

    // Marks journaled anchors confirmed once the wallet's confirmed events hold every payload of their
    // generation, and broadcasts again the ones whose broadcast failed. Returns the live anchor status
    // of the newest generation ("Not created" without one).
    QCoro::Task<std::string> refreshRecoveryAnchorStatus(std::stop_token token);
    // The background retry of journaled anchors, inside the operation gate as storage maintenance:
    // entries the wallet shows confirmed or pending are moved so, then the entries still waiting for
    // the chain are handled newest generation first: retired when their bundle is gone or an equivalent
    // anchor already counts, broadcast again once they rested the interval, at most the options' count
    // per pass. A failed broadcast keeps its entry journaled for the next pass and adds a failure text.
    // Refused under the owner freeze and by a busy gate; a failed journal read, wallet read or journal
    // transition (but retiring) is thrown.
    QCoro::Task<BackupEngineRecoveryAnchorRetryReport>
    retryJournaledRecoveryProtection(TessellariumOperationGate& gate, BackupEngineRecoveryAnchorRetryOptions options,
                                     std::stop_token token);

    // The recovery checkpoint and anchor status from the anchor journal, the listed bundles and the
    // wallet's evidence of the journaled payloads (events and pending transactions): the retained
    // bundles (authenticated in full with `authenticatesRetainedBundles`, else those with a journaled
    // anchor the evidence asks about), the newest retained bundle, and each journal entry moved to the
    // status the evidence shows. Never broadcasts or deletes. Does nothing while the anchor journal is
    // kept as unreadable, while the chain is not in step, and after a newer refresh began; a failed
    // listing or wallet read publishes nothing. Never throws.
    QCoro::Task<void> refreshRecoveryCheckpointStatus(bool authenticatesRetainedBundles,
                                                      std::stop_token token);

    // Removes the bundles older than the two newest fully confirmed generations, and marks their
    // journal entries pruned. Returns the removed keys. Nothing is removed while fewer than two newer
    // generations are confirmed.
    // `details`, when given, receives the bundles kept, the ones deleted and the failed deletions.
    QCoro::Task<std::vector<std::string>> pruneRecoveryCheckpoints(
        std::stop_token token, BackupEngineRecoveryPointPruningResult* details = nullptr);
    // Whether the bundles listed (newest first) leave anything to prune at `now`, from the engine's
    // anchor journal (read from its file while none is loaded; an unreadable one keeps everything).
    // Fewer than three bundles are never pruned.
    BackupEngineRecoveryPointCleanupEvaluation
    evaluateRecoveryPointCleanup(const std::vector<std::string>& bundleKeys,
                                 std::chrono::system_clock::time_point now) const;
    // Publishes the bundle counts and retention status after a pass that pruned nothing, and logs why.
    void publishRecoveryBundlePruneStatus(const std::vector<std::string>& bundleKeys,
                                          const std::vector<std::string>& retainedKeys, const std::string& message);

    // After a change of the snapshot set (a deletion, a retention run, a new storage layout): a checkpoint
    // for the newest remaining snapshot, created or reused as after a publication; without snapshots one
    // of the Zira-only state for the Zira manifests that remain. With neither the refresh is skipped and
    // logged, and answers none, unless `refreshesWhenNothingRemains` asks for an empty Zira-only
    // checkpoint. Refused under the owner freeze and while saved state is unsafe; a failed checkpoint
    // is thrown unchanged.
    QCoro::Task<std::optional<TessellariumRecoveryCheckpointResult>>
    refreshSeedRecoveryCheckpoint(std::string reason, std::int64_t minShards, std::int64_t totalShards,
                                  bool forcesNewGeneration, bool refreshesWhenNothingRemains, std::stop_token token);
    // Before a retired Zira's remote data may go: two recovery generations taken at or after its local
    // change (`mutationCompletedAt`) confirmed and retained. With that pair the old checkpoints are
    // pruned and the retained bundles validated (ready only when exactly the pair is retained, else
    // stageFailed "Recovery checkpoint rotation"); with a newer generation still confirming it waits;
    // otherwise it makes the next one (a new generation, labelled "<label>, background recovery copy
    // <n> of 2") and waits for its confirmation; that copy's failure is thrown unchanged. The anchor
    // status is refreshed first.
    QCoro::Task<TessellariumRetiredWarpCleanupRecoveryGateResult> secureRecoveryCopiesForDeferredCleanup(
        std::string label, std::chrono::system_clock::time_point mutationCompletedAt, std::int64_t minShards,
        std::int64_t totalShards, std::stop_token token);
    // The guarded way in for flows that need the current state findable from the seed (a restored saved
    // setup): refused while saved state cannot be read safely, then a checkpoint of the newest snapshot
    // is reused or created as after a publication, with no forced generation.
    QCoro::Task<std::optional<TessellariumRecoveryCheckpointResult>>
    createSeedRecoveryCheckpoint(std::string reason, std::int64_t minShards, std::int64_t totalShards,
                                 std::stop_token token);

    // The preflight of destructive cleanup: the objects that the retained recovery bundles protect,
    // each bundle downloaded, opened with the seed and matched to confirmed anchors of its generation
    // that the wallet bears out. Without any bundle nothing is protected. Throws stageFailed "Recovery
    // cleanup safety" while a newer generation awaits confirmation ("... will retry after
    // confirmation."), when the wallet lacks a confirmed anchor the journal relies on, and when bundles
    // exist but none authenticates.
    QCoro::Task<TessellariumRecoveryProtectedObjectKeys> authenticateRecoveryProtectionForCleanup(std::stop_token token);

    // Whether another computer recovered from this account's words keeps working on it: the newest
    // generation of a recovery anchor in the wallet (pending or confirmed) that opens with the seed and
    // that this computer's anchor journal did not write, above the journal's oldest generation (see
    // anotherComputersRecoveryGeneration). None when there is no such anchor. A seed, journal or wallet
    // that cannot be read is thrown: the answer is then unknown, not "none".
    QCoro::Task<std::optional<std::int64_t>> anotherComputersRecoveryGeneration(std::stop_token token);

    // The proof, from the seed and the wallet's confirmed anchors alone, that the newest retained bundles
    // can be found and opened as a new installation would: candidates (listed newest first when none
    // are given) are walked down until two are accepted. A candidate is accepted when a live journal
    // entry of its generation matches a confirmed wallet payload and those payloads locate exactly this
    // bundle, which reads and opens. Entries the wallet shows confirmed are marked so first. A refused
    // candidate only adds a line to the log; an unreadable journal counts as empty.
    QCoro::Task<std::vector<TessellariumRetainedRecoveryBundleEvidence>> validateRetainedRecoveryBundles(
        std::optional<std::vector<std::string>> candidateKeys,
        std::optional<std::vector<std::vector<std::uint8_t>>> walletPayloads,
        std::optional<std::vector<TessellariumRecoveryAnchorJournalEntry>> journalEntries,
        std::stop_token token);

    // Authenticates the retained bundles again (`bundleKeys` listed when none are given; the wallet's
    // confirmed anchors read when no `walletEvidence` is given) and publishes the recovery protection
    // when `forcesPublication` or `refreshGeneration` is still current: a refresh another change of
    // recovery state overtook publishes nothing. The retained bundle keys; listing and authentication
    // errors are thrown, and nothing is published then.
    QCoro::Task<std::vector<std::string>>
    refreshRecoveryProtection(std::optional<std::vector<std::string>> bundleKeys,
                              std::optional<std::vector<std::vector<std::uint8_t>>> walletEvidence,
                              std::uint64_t refreshGeneration, bool forcesPublication, std::stop_token token);
    // The retained bundles' authentication, reused (in memory, else from the engine folder's
    // "RecoveryBundleAuthenticationCache.json" once it counted a success) while the seed, the wallet's
    // confirmed anchors and the retained set are those it saw; otherwise made afresh and counted. It is
    // saved (owner-only) when the refresh generation is still current or `persistsRegardless`; a result
    // that found nothing retained among listed bundles is never saved.
    QCoro::Task<TessellariumRecoveryBundleAuthenticationCache>
    authenticateRetainedRecoveryBundles(std::vector<std::string> availableKeys,
                                        std::optional<std::vector<std::vector<std::uint8_t>>> walletEvidence,
                                        std::uint64_t refreshGeneration, bool persistsRegardless,
                                        std::stop_token token);
    void saveRecoveryBundleAuthenticationCache(const TessellariumRecoveryBundleAuthenticationCache& cache);
    // After a relaunch, without the network: the cached retained set while it still fits the seed, the
    // listing and the journal (published as authenticated), otherwise the journal's expectation
    // (published as not yet verified).
    QCoro::Task<std::vector<std::string>>
    retainedRecoveryBundleKeysAfterRelaunch(std::vector<std::string> availableKeys, std::stop_token token);
    void publishRecoveryProtection(const TessellariumRecoveryBundleAuthenticationCache& cache,
                                   bool authenticated);
    // Authenticates the listed bundles again for destructive cleanup and publishes the result; a failure
    // shows "Cleanup blocked: " with its reason. A refresh that a newer one superseded publishes nothing.
    // Never throws.
    QCoro::Task<void> refreshRecoveryBundleAuthentication(std::stop_token token);

    // The live state's bundle inventory: the listed and retained counts, the newest bundle and whether
    // its object is durable on hosts, and the retention status. After a relaunch the retained set comes
    // from the cached authentication without the network. Nothing is published while the daemon's
    // chain is not in step, by a refresh that a newer one superseded, or from a listing older than the
    // newest generation already known. True when the inventory settled.
    QCoro::Task<bool> refreshRecoveryBundleInventory(bool reportsFailures, bool afterRelaunch,
                                                     std::stop_token token);

    std::filesystem::path anchorJournalURL() const;
    // Zira's manifests, which every new bundle carries from then on; none: bundles carry no Zira
    // manifest and a checkpoint of Zira alone is never made.
    void setWarpManifests(std::shared_ptr<BackupEngineRecoveryWarpManifests> warpManifests);
    std::shared_ptr<BackupEngineRecoveryWarpManifests> warpManifests() const;
    // What the last read-back of a bundle held and read; none before the first.
    std::optional<TessellariumSealedBundleReadFigures> lastBundleReadFigures() const;
#ifdef TESS_ENGINE_TEST_HOOKS
    // Test seam: the failure the next checkpoint meets once (its messages begin "INTENTIONAL_TEST");
    // firing clears it. The program itself never arms one.
    void setRecoveryCheckpointTestFailureMode(std::optional<TessellariumRecoveryCheckpointTestFailure> mode);
    std::optional<TessellariumRecoveryCheckpointTestFailure> recoveryCheckpointTestFailureMode() const;
#endif
    // An activity-log line of the checkpoints' own.
    void log(const std::string& message, bool isError);
    // Refuses `title` under the Fresh Installation owner freeze, and, with `andSavedState`, while saved
    // state cannot be read safely.
    void requireRecoveryStateOpen(const std::string& title, bool andSavedState) const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

} // namespace tess
