#pragma once

#include "core/BackupEngineError.h"
#include "core/runtime/Published.h"
#include "engine/controller/BackupEngineLiveState.h"
// Storage compaction: payload objects whose slabs are poorly used are rewritten into replacement
// objects under the transaction's hidden keys, every manifest that names them gets a candidate that
// names the replacements, and the candidate layout is activated only behind two recovery checkpoints
// (one before activation, one after). Old objects are released only once the second is confirmed.
// Every phase is journaled first, so a pass that is cut off anywhere resumes on the next pass.
//
// Main thread only; daemon requests are awaited one at a time.

#include "engine/journals/BackupEngineCompactionJournalState.h"
#include "engine/publication/BackupEnginePayloadReferenceInventory.h"
#include "engine/startup/TessellariumRecoveryCheckpointHelpers.h"
#include "renterd/records/RenterdObjectRecords.h"
#include "renterd/records/RenterdUploadSettingsRecords.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include <qcoro/qcorotask.h>

namespace tess {

class BackupEngineCompactionJournal;
class BackupEngineManifestIndex;
class BackupEngineMultipartBuilds;
class BackupEnginePendingSnapshot;
class BackupEngineRunsEnvironment;
class BackupEngineSafetyFaults;
struct RenterdNetworkUsageAndSpendingSnapshot;
class TessellariumOperationGate;
class TessellariumMaintenanceCoordinator;

struct BackupEngineCompactionReport {
    std::chrono::system_clock::time_point startedAt;
    std::chrono::system_clock::time_point finishedAt;
    std::int64_t candidatePayloadCount = 0;
    std::uint64_t selectedPayloadBytes = 0;
    std::int64_t observedHostFootprintBeforeBytes = 0;
    std::int64_t observedHostFootprintAfterBytes = 0;
    std::vector<std::string> rewrittenPayloadKeys;
    std::int64_t rewrittenBytes = 0;
    std::optional<std::string> skippedReason;
    std::int64_t skippedPayloadCount = 0;
    std::vector<std::string> skippedPayloadKeys;
    std::vector<std::string> failedPayloads;
    bool operator==(const BackupEngineCompactionReport&) const = default;
};

enum class BackupEngineCompactionResumeOutcomeKind { deferred, completed, discarded, nothingToResume };

struct BackupEngineCompactionResumeOutcome {
    BackupEngineCompactionResumeOutcomeKind kind = BackupEngineCompactionResumeOutcomeKind::nothingToResume;
    std::string message;
    // For `completed`: the journal's rewritten payload reference texts.
    std::vector<std::string> rewrittenReferences;
    bool operator==(const BackupEngineCompactionResumeOutcome&) const = default;
};

struct BackupEngineCompactionSelection {
    std::vector<std::pair<std::string, std::int64_t>> selected;
    std::uint64_t totalBytes = 0;
    std::vector<std::string> notSelected;
    bool operator==(const BackupEngineCompactionSelection&) const = default;
};

// Largest first (equal sizes by reference text); a payload is taken while the count and byte limits
// allow it, and the walk goes on past one that does not fit. Limits below 1 act as 1.
BackupEngineCompactionSelection selectCompactionCandidates(const std::map<std::string, std::int64_t>& sizes,
                                                           std::int64_t maximumCount,
                                                           std::int64_t maximumBytes);

// The bytes the rewritten payloads fill once packed together: per shape (minimum, total shards) with
// logical bytes B, total x max(1, ceil(B / (minimum x slab))) x slab. None for a shape of 0 minimum
// shards or when the sum does not fit 64 bits.
std::optional<std::uint64_t> projectedCompactionPhysicalBytes(
    const std::map<std::pair<std::int64_t, std::int64_t>, std::uint64_t>& logicalBytesByShape,
    std::uint64_t slabBytes);

// Logical over unique physical bytes, held to 0..1; 0 without physical bytes.
double currentSlabUtilization(std::uint64_t logicalBytes, std::uint64_t physicalBytes);

// Percent rounded half away from zero.
std::int64_t roundedPercent(double fraction);

// The batch bounds and thresholds of a run.
struct BackupEngineCompactionLimits {
    std::int64_t maximumPayloadCount = 12;
    std::int64_t maximumPayloadBytes = 201326592;
    std::uint64_t rewriteFloorBytes = 167772160;
    std::uint64_t slabBytes = 4194304;
    double skipUtilization = 0.7;
    double minimumGain = 0.25;
};

// What the host storage holds across both buckets.
struct BackupEngineCompactionFootprint {
    bool isExact = false;
    std::uint64_t logicalObjectBytes = 0;
    std::uint64_t uniquePhysicalBytes = 0;
    std::int64_t retainedPhysicalBytes = 0;
};

// What a pruning of the recovery checkpoints left and removed.
struct BackupEngineRecoveryCheckpointPruning {
    std::int64_t retainedBundleCount = 0;
    std::int64_t deletedBundleCount = 0;
};

// What compaction needs of the daemon and the recovery checkpoints. Every default refuses: without the
// real environment nothing is listed, written, deleted or anchored.
class BackupEngineCompactionEnvironment {
public:
    virtual ~BackupEngineCompactionEnvironment() = default;

    // Keys of the backup bucket that begin with the prefix.
    virtual QCoro::Task<std::vector<std::string>> listBackupObjectKeys(std::string prefix,
                                                                       std::stop_token token);
    // None when the bucket has no such object.
    virtual QCoro::Task<std::optional<RenterdObjectMetadata>> objectMetadata(std::string key,
                                                                             std::stop_token token);
    virtual QCoro::Task<std::string> downloadObject(std::string key, std::stop_token token);
    // Stores the bytes with exactly this shape; returns once the daemon's record holds the whole object.
    virtual QCoro::Task<void> uploadObject(std::string key, std::string bytes,
                                           RenterdUploadRedundancySettings shape, std::stop_token token);
    // Writes the object into the file (replacing it) as it arrives; the time it may take grows with the
    // expected size.
    virtual QCoro::Task<void> downloadObjectToFile(std::string key, std::filesystem::path destination,
                                                   std::int64_t expectedSize, std::stop_token token);
    // Stores the file's bytes (`size` of them) with exactly this shape, telling `progress` the bytes sent
    // and the bytes to send as it goes; returns once the daemon's record holds the whole object.
    virtual QCoro::Task<void> uploadObjectFile(std::string key, std::filesystem::path source, std::int64_t size,
                                               RenterdUploadRedundancySettings shape,
                                               std::function<void(std::int64_t, std::int64_t)> progress,
                                               std::stop_token token);
    // Returns once the daemon holds every object of `keys` on the network (its packed buffers flushed),
    // with the shape they were uploaded with; throws when that does not happen in time.
    virtual QCoro::Task<void> secureObjects(std::vector<std::string> keys, std::stop_token token);
    // Removes the object and confirms it is gone; an absent object counts as removed.
    virtual QCoro::Task<void> deleteObject(std::string key, std::stop_token token);
    // The footprint after one refresh of the daemon's live state.
    virtual QCoro::Task<BackupEngineCompactionFootprint> footprint(std::stop_token token);
    // Total shards of the protection preset in force; minimum shards are always 10.
    virtual std::int64_t checkpointTotalShards();
    // A new recovery checkpoint over the bucket's manifests, where `manifestBytesByKey` stands in for the
    // stored manifest of the same key (the candidate layout before it is active). Returns its generation.
    virtual QCoro::Task<std::int64_t>
    createRecoveryCheckpoint(std::map<std::string, std::string> manifestBytesByKey, std::int64_t minShards,
                             std::int64_t totalShards, std::stop_token token);
    // Whether every anchor of the generation is confirmed in the wallet (after one status refresh).
    virtual QCoro::Task<bool> isRecoveryCheckpointConfirmed(std::int64_t generation, std::stop_token token);
    // Whether a recovery checkpoint newer than every confirmed one still waits for its confirmation,
    // after one refresh of the checkpoint status. True by default: without the real environment no run
    // stages anything.
    virtual QCoro::Task<bool> isNewerRecoveryCheckpointConfirming(std::stop_token token);
    // Of the generations, the bundle keys a new installation recovers from the seed alone: the wallet's
    // confirmed anchors lead to exactly that bundle and it opens. Highest generation first; nothing by
    // default, so that without the real environment no old storage is released.
    virtual QCoro::Task<std::vector<std::string>>
    confirmedRecoveryBundleKeys(std::set<std::int64_t> generations, std::stop_token token);
    // A recovery checkpoint of the bucket's current manifests, made or reused as after a deletion, once the
    // daemon is shown to hold a backed record of every object they use (throws stageFailed "Recovery
    // object metadata" naming the first it does not); none when no snapshot is left to protect. Throws
    // recoveryCheckpointRotationPending while an earlier checkpoint still waits for its confirmation.
    virtual QCoro::Task<std::optional<std::int64_t>> refreshCurrentLayoutCheckpoint(std::stop_token token);
    // The generations of the recovery bundles the bucket holds.
    virtual QCoro::Task<std::set<std::int64_t>> listedRecoveryGenerations(std::stop_token token);
    // While an earlier checkpoint rotation is pending: a newer refresh of the recovery live state
    // supersedes any older one, and once the daemon's chain is ready the bundle inventory, the
    // checkpoint status and the bundles' authentication are refreshed, so that what the windows show
    // follows the rotation the compaction waits for. Never throws; nothing by default.
    virtual QCoro::Task<void> refreshRecoveryStateWhileRotationPends(std::stop_token token);
    // What each fully confirmed checkpoint newer than `generation` retains, from its bundle opened through
    // the wallet's confirmed anchors alone; a bundle that cannot be proved so is left out. Never throws.
    virtual QCoro::Task<std::vector<BackupEngineCompactionRecoveryCheckpointSummary>>
    confirmedCheckpointSummariesAbove(std::int64_t generation, std::stop_token token);
    // The backup-bucket keys the authenticated recovery bundles name; throws when that cannot be proved.
    virtual QCoro::Task<std::set<std::string>> recoveryProtectedObjectKeys(std::stop_token token);
    // Removes the recovery bundles older than the two newest confirmed generations.
    virtual QCoro::Task<BackupEngineRecoveryCheckpointPruning>
    pruneRecoveryCheckpoints(std::stop_token token);
    // Puts the daemon's upload packing back to the protection setting the person chose.
    virtual QCoro::Task<void> applyPreferredUploadPacking(std::stop_token token);
    // The daemon's retained physical bytes as its live state last measured them; no refresh.
    virtual std::int64_t retainedPhysicalBytes();
    virtual void log(const std::string& message);
};

// The footprint of stored objects as their slabs show it: each slab counted once (by its key), at its
// total shards times the sector size, and each object's size as logical bytes. An object of some size
// whose slabs cannot all be told apart and measured leaves the footprint inexact.
BackupEngineCompactionFootprint measureCompactionFootprint(const std::vector<RenterdObjectMetadata>& objects,
                                                           std::uint64_t sectorBytes);

// One compaction transaction at a time, owned by the engine: the run that stages and secures a
// candidate layout, and the resume that activates it and releases the old storage.
class BackupEngineCompaction {
public:
    static constexpr const char* kStage = "Storage compaction";
    static constexpr const char* kCleanupStage = "Storage compaction cleanup";
    static constexpr const char* kRecoveryStage = "Storage compaction recovery";

    // What compaction needs of the engine: its journal and completion record, the manifest cache and
    // index it rewrites, the live state and failure record it reports in, the work it waits for or
    // stands back from, and the runs' environment it asks the internet policy and costs through.
    struct Needs {
        BackupEngineCompactionJournal& compactionJournal;
        std::function<const std::optional<BackupEngineCompactionCompletionState>&()> compactionCompletion;
        // Holds a completion that is already saved and shows its time.
        std::function<void(const BackupEngineCompactionCompletionState& completion)> holdCompactionCompletion;
        // Throws stageFailed when there is no Application Support folder.
        std::function<std::filesystem::path()> engineDirectoryURL;
        const BackupEngineManifestIndex& manifestIndex;
        std::function<void()> reloadLocalManifestIndex;
        std::function<void(std::span<const std::uint8_t> encodedManifest, const std::string& manifestKey)>
            writeCachedManifest;
        const Published<BackupEngineLiveState>& liveState;
        std::function<void(const std::function<void(BackupEngineLiveState&)>& change)> changeLiveState;
        std::function<void()> refreshLastErrorPresentation;
        std::function<void(const std::string& message, bool isAutomatic)> recordOperationFailure;
        const BackupEngineSafetyFaults& persistedStateSafetyFaults;
        std::function<void(BackupEnginePersistedStateSafetyFaultKind kind, const std::string& text)>
            recordPersistedStateSafetyFault;
        // Removes a journal with its absence confirmed; false (and a fault recorded) when it is not.
        std::function<bool(const std::filesystem::path& url, BackupEnginePersistedStateSafetyFaultKind kind,
                           const std::string& label)>
            removePersistedStateFile;
        // Throws stageFailed while any saved state is recorded unsafe.
        std::function<void(const std::string& operationName)> requirePersistedStateSafe;
        std::function<bool()> isOwnerFreezeActive;
        std::function<bool()> isAutomaticSchedulingSuspended;
        std::function<bool()> canRunBackgroundMaintenance;
        std::function<bool()> hasKnownWarpedFolders;
        // The entries of the visible Zira manifests and the mirror files that could not be read; none
        // while no reader of Zira's mirror is installed. It throws while Zira's references cannot be
        // known.
        std::function<std::optional<BackupEngineWarpManifestMirror>()> readWarpManifestMirror;
        const BackupEngineMultipartBuilds& multipartBuilds;
        const BackupEnginePendingSnapshot& pendingSnapshot;
        std::function<QCoro::Task<void>()> waitForPendingSnapshotStartupTasks;
        std::function<void(double delaySeconds, bool useJournalDelay)> scheduleDeferredCompactionResume;
        std::function<std::shared_ptr<BackupEngineRunsEnvironment>()> runsEnvironment;
        std::function<QCoro::Task<void>(
            std::string label, std::shared_ptr<const RenterdNetworkUsageAndSpendingSnapshot> baseline,
            bool failed)>
            logStorageCostSnapshot;
    };

    BackupEngineCompaction(Needs needs, TessellariumOperationGate& gate,
                           TessellariumMaintenanceCoordinator& coordinator,
                           std::shared_ptr<BackupEngineCompactionEnvironment> environment,
                           BackupEngineCompactionLimits limits = {});
    ~BackupEngineCompaction();
    BackupEngineCompaction(const BackupEngineCompaction&) = delete;
    BackupEngineCompaction& operator=(const BackupEngineCompaction&) = delete;

    // The storage-optimization pass: admission, a safe wait while other work or nothing is there, then
    // under the gate it first advances a journaled transaction and starts a new run only when none is
    // held; a finished pass prunes old checkpoints and records its completion, a deferred one requeues
    // the deferred job, and a failure marks the journal failed (or keeps its phase for a connection
    // refusal). Every outcome is shown and logged.
    QCoro::Task<BackupEngineCompactionReport> optimizeStorage(bool isBackground, std::stop_token token = {});

    // The deferred-compaction maintenance job's body; never throws.
    QCoro::Task<void> runDeferredCompactionJob(std::stop_token token);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// The body of the deferred-compaction maintenance job; ends at once once the compaction is gone.
std::function<QCoro::Task<void>(std::stop_token)>
makeDeferredCompactionJob(std::weak_ptr<BackupEngineCompaction> compaction);

} // namespace tess
