#pragma once

#include "core/runtime/Published.h"
#include "engine/controller/BackupEngineLiveState.h"
#include "engine/controller/BackupEngineSelectedPaths.h"
#include "engine/model/BackupEngineSnapshotManifest.h"
#include "engine/restore/BackupEngineRestoreServices.h"
#include "engine/restore/RestoredMetadata.h"
#include "engine/startup/BackupEnginePayloadObjectAccess.h"

#include <qcoro/qcorotask.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

namespace tess {

namespace crypto {
class Sha256;
}

class BackupEngineLoadedBrowserSnapshot;
class BackupEngineManifestIndex;
class MemoryBudget;
class ProvenRestoreFolders;
class RenterdWorkerObjectRead;
class TessellariumOperationGate;

struct BackupEngineRestoredFileResult {
    std::string path;
    std::uint64_t restoredBytes = 0;
    bool ownershipNotApplied = false;
    bool privilegedAttributesNotApplied = false;
    bool operator==(const BackupEngineRestoredFileResult&) const = default;
};

struct BackupEngineSnapshotRestoreResult {
    std::string manifestKey;
    std::int64_t restoredEntryCount = 0;
    std::string destinationPath;
    // Items whose recorded owner and group this process could not give them (it may not chown):
    // they were restored as the process's own user.
    std::int64_t ownershipNotAppliedCount = 0;
    // Items whose recorded security.* or trusted.* attributes this process may not write: restored
    // without them.
    std::int64_t privilegedAttributesNotAppliedCount = 0;
    // Files whose entry records no content checksum (written before entries carried one): restored,
    // but only their size could be checked.
    std::int64_t unverifiedFileCount = 0;
    bool operator==(const BackupEngineSnapshotRestoreResult&) const = default;
};

using BackupEngineDownloadProgress = std::function<void(std::int64_t bytesReceived, double bytesPerSecond)>;

// Chosen paths with repeats and paths inside other chosen paths left out; ascending.
std::vector<std::string> collapseNestedRestorePaths(std::vector<std::string_view> paths);
// Whether the stored bytes of an entry must go through the payload codec to become the file.
bool entryPayloadNeedsDecoding(const BackupEngineSnapshotEntry& entry);

// A restore that the program's end cut short (Quit, a crash, a power cut) never reached the step that
// gives the folders it made their final mode: they stay owner-only. Its record, in the engine folder,
// names them with the mode each is to have; at the next start this gives each folder that mode (one
// that is no longer a folder is left alone), keeps the record's destination for the browser's word and
// answers it (`isNewlyFound` at the first start after the end only). None when no restore was cut short.
// Never throws.
struct BackupEngineStoppedRestore {
    std::string destination;
    bool isNewlyFound = false;
};
std::optional<BackupEngineStoppedRestore>
settleRestoreStoppedAtLastRun(const std::filesystem::path& engineDirectory);
// The process's share of memory for stored bodies above 4 MiB that come into memory (a compressed
// whole-file payload, or one part of a file stored in parts): one that finds too little of it left goes
// through a staged copy instead.
MemoryBudget& restoreLargePayloadMemory();

// The restore side of the engine: payload downloads, the per-item restore and the snapshot restore
// in four passes, with the engine's restore progress. Lives on the main thread beside its engine.
class BackupEngineSnapshotRestore {
public:
    static constexpr std::size_t kFileWindow = 12;
    // The small files (whole objects that come into memory) handed to the file threads and not yet
    // counted, at most.
    static constexpr std::size_t kSmallFilesHandedAtMost = 3 * kFileWindow;

    using ManifestDownload = std::function<QCoro::Task<std::string>(std::string key, std::stop_token)>;
    // What the restore needs of the engine: the live state it shows its progress in, the manifest cache
    // and index it reads the snapshot from, and the start-up work it waits for.
    struct Needs {
        const Published<BackupEngineLiveState>& liveState;
        std::function<void(const std::function<void(BackupEngineLiveState&)>& change)> changeLiveState;
        // The failure a run left unresolved: shown instead of the restore's own while it stands.
        std::function<std::optional<std::string>()> unresolvedFailure;
        std::function<void()> refreshLastErrorPresentation;
        // The engine's one checked fetch of a manifest into the cache, through `download` when missing.
        std::function<QCoro::Task<BackupEngineSnapshotManifest>(std::string manifestKey,
                                                                ManifestDownload download)>
            ensureManifestCached;
        std::function<std::filesystem::path()> engineDirectory;
        std::function<std::filesystem::path()> manifestCacheDirectory;
        const BackupEngineLoadedBrowserSnapshot& loadedBrowserSnapshot;
        const BackupEngineManifestIndex& manifestIndex;
        // The start-up recovery and discard of a pending snapshot, which change the bucket read.
        std::function<QCoro::Task<void>()> waitForPendingSnapshotStartupTasks;
        // Removes what restores and other work left in the engine folder.
        std::function<void()> removeStaleEngineArtifacts;
        // Forgets when the last restore's bytes began to move: a restore that starts within a tick of
        // the one before would otherwise measure its speed from the earlier one's start.
        std::function<void()> forgetRestoreSpeed;
    };

    BackupEngineSnapshotRestore(Needs needs, TessellariumOperationGate& gate,
                                BackupEngineRestoreServices services);
    ~BackupEngineSnapshotRestore();
    BackupEngineSnapshotRestore(const BackupEngineSnapshotRestore&) = delete;
    BackupEngineSnapshotRestore& operator=(const BackupEngineSnapshotRestore&) = delete;

    // Restore progress shared by the running file restores.
    std::uint64_t currentRestoreCompletedBytes = 0;
    std::map<std::string, std::uint64_t> currentRestoreInFlightBytesByPath;
    std::map<std::string, double> currentRestoreInFlightSpeedsByPath;

    QCoro::Task<BackupEngineSnapshotRestoreResult>
    restoreSnapshotItems(std::string manifestKey, std::vector<std::string> chosenPaths,
                         std::filesystem::path destination, bool skipsApprovalQuestion = false);
    // The same with a selection held elsewhere too (the browser's), shared rather than copied: a
    // restore of everything is given every path of the snapshot.
    QCoro::Task<BackupEngineSnapshotRestoreResult>
    restoreSnapshotItems(std::string manifestKey, BackupEngineSelectedPaths chosenPaths,
                         std::filesystem::path destination, bool skipsApprovalQuestion = false);

    // One stored payload object into a local file, with the size-based time-out and up to 8 attempts.
    QCoro::Task<void> downloadStoredPayloadObject(std::string key, std::int64_t size,
                                                  std::optional<TessellariumPayloadNamespace> payloadNamespace,
                                                  std::filesystem::path destination,
                                                  BackupEngineDownloadProgress progress = {},
                                                  std::stop_token token = {});
    // The entry's content as it was backed up, at the destination.
    QCoro::Task<void> downloadEntryContentForVerification(BackupEngineSnapshotEntry entry,
                                                          std::filesystem::path destination);
    // The manifest from the local cache, downloaded into it first when missing.
    QCoro::Task<BackupEngineSnapshotManifest> ensureManifestCached(std::string manifestKey);

    // Owner-only, created when missing.
    std::filesystem::path restoreStagingDirectoryURL() const;
    // `folders`, when given, holds the folders the restore's files proved for the next files in them.
    QCoro::Task<BackupEngineRestoredFileResult>
    restoreRegularFile(BackupEngineSnapshotEntry entry, std::filesystem::path target,
                       std::filesystem::path restoreRoot, std::filesystem::path stagingFolder,
                       BackupEngineDownloadProgress progress = {}, std::stop_token token = {},
                       std::shared_ptr<ProvenRestoreFolders> folders = {});
    // Both return what of the recorded metadata could not be applied (best effort only).
    static TessellariumMetadataApplyOutcome restoreSymbolicLink(const BackupEngineSnapshotEntry& entry,
                                                                const std::filesystem::path& target,
                                                                const std::filesystem::path& restoreRoot);
    static TessellariumMetadataApplyOutcome restoreHardLink(const BackupEngineSnapshotEntry& entry,
                                                            const std::filesystem::path& primaryTarget,
                                                            const std::filesystem::path& target,
                                                            const std::filesystem::path& restoreRoot);

    void recordRestoreFileProgress(const std::string& path, std::int64_t bytes, double speed);
    void resetRestoreProgress();
    void publishRestoreProgress();

private:
    struct DownloadedPayload {
        // The object's bytes when it came into memory.
        std::string bytes;
        // The SHA-256 (lowercase hex) of the file's bytes, taken as they were written, when it was asked for.
        std::optional<std::string> fileSHA256;
    };
    // The object into `destination`, or into memory without one; `hashesFile` asks for the file's digest.
    // `firstAttempt` takes the place of the first attempt's download (the remaining transfer attempts
    // after a worker's failed read): for a read into memory it gives the bytes, into a file the file's
    // digest (empty when none was asked for).
    QCoro::Task<DownloadedPayload> downloadStoredPayload(
        std::string key, std::int64_t size, std::optional<TessellariumPayloadNamespace> payloadNamespace,
        std::optional<std::filesystem::path> destination, BackupEngineDownloadProgress progress,
        std::stop_token token, bool hashesFile = false,
        std::function<QCoro::Task<std::string>()> firstAttempt = {});

    // Where a worker's read puts the object instead of memory, and whether it hashes the file's bytes.
    struct WorkerFileTarget {
        std::filesystem::path file;
        bool hashes = false;
    };
    // Reads `part` into memory by `read` on a worker, which hands the bytes to `use` there; with
    // `intoFile`, into that file instead, and `use` gets the file's digest (empty when not hashed). A
    // failed read counts as the transfer's first attempt: the rest go through the session, and `use`
    // runs on a worker with what they gave.
    // The remaining attempts of a worker's read that failed with `readFailure`, through the session;
    // `unused` (the work the worker would have done) gets their bytes, on a worker.
    QCoro::Task<TessellariumMetadataApplyOutcome>
    retryWorkerRead(const RenterdWorkerObjectRead& read, BackupEngineSnapshotPayloadPart part,
                    std::exception_ptr readFailure,
                    std::function<TessellariumMetadataApplyOutcome(std::string)> unused,
                    BackupEngineDownloadProgress progress, std::stop_token token,
                    std::optional<WorkerFileTarget> intoFile);
    QCoro::Task<TessellariumMetadataApplyOutcome>
    readByWorkerThen(RenterdWorkerObjectRead read, BackupEngineSnapshotPayloadPart part,
                     std::function<TessellariumMetadataApplyOutcome(std::string)> use,
                     BackupEngineDownloadProgress progress, std::stop_token token,
                     std::optional<WorkerFileTarget> intoFile = std::nullopt);
    // restoreRegularFile for a whole-file payload a worker reads and then does the file work for: into
    // memory, or, with `intoStagedFile`, for a payload stored raw, straight into its staged file (hashed
    // on the way).
    QCoro::Task<BackupEngineRestoredFileResult>
    restoreFileByWorker(BackupEngineSnapshotEntry entry, BackupEngineSnapshotPayloadPart part,
                        RenterdWorkerObjectRead read, std::filesystem::path target,
                        std::filesystem::path restoreRoot, std::filesystem::path stagingFolder,
                        BackupEngineDownloadProgress progress, std::stop_token token, bool intoStagedFile,
                        std::shared_ptr<ProvenRestoreFolders> folders);

    // Appends one stored segment of a file to `out` (and `digest`, when given) as a worker receives it:
    // no staged copy of that segment is written, read back and removed, and no buffer holds it whole.
    // False, with nothing appended, when the segment cannot come that way (too large, too little of the
    // memory share left, which the session's attempts into memory after a failed read may need, no
    // worker read); a failed read counts as the transfer's first attempt, its bytes are taken back and
    // the rest go through the session.
    QCoro::Task<bool> appendPartReadByWorker(BackupEngineSnapshotPayloadPart part, int out,
                                             std::shared_ptr<crypto::Sha256> digest,
                                             BackupEngineDownloadProgress progress, std::stop_token token);

    struct Lifetime;
    // One snapshot restore's facts, shared by its steps.
    struct Run;

    // The steps of restoreSnapshotItems, in their order.
    QCoro::Task<void> admitRestore(Run& run, bool skipsApprovalQuestion);
    void releaseAdmission(Run& run);
    void selectChosenPaths(Run& run, const BackupEngineSelectedPaths& chosenPaths);
    void presentRestoreStart(const Run& run);
    QCoro::Task<void> restoreChosenItems(Run& run, const std::filesystem::path& destination);
    // From the manifest's entries, one per path (indexedSnapshotEntryPointers of them).
    void selectEntries(Run& run, const std::vector<const BackupEngineSnapshotEntry*>& indexed);
    void prepareDestination(Run& run, const std::filesystem::path& destination);
    void classifyEntries(Run& run);
    void restoreFoldersAndLinks(Run& run);
    // The record a start after the program's end reads (settleRestoreStoppedAtLastRun): the folders
    // the restore made so far and the mode each is to have.
    void recordRestoreUnderWay(const Run& run) const;
    QCoro::Task<void> restoreRegularFiles(Run& run);
    QCoro::Task<void> restoreHardLinks(Run& run);
    void applyFolderMetadata(Run& run);
    QCoro::Task<void> finishRestoredItems(Run& run);
    QCoro::Task<void> endFailedRestore(Run& run, const std::exception_ptr& failure);
    QCoro::Task<void> closeRestore(Run& run, const std::exception_ptr& failure);
    // Progress of the steps.
    void countProcessedItem(Run& run);
    void recordRestoredItem(Run& run, const std::string& path, std::uint64_t bytes, const char* restored);
    // The regular files restored together, counted in one change of the progress.
    void recordRestoredFiles(Run& run, const std::vector<const BackupEngineSnapshotEntry*>& files);
    // The count so far and `restored` with `path` as the last item restored.
    void publishRestoredItems(Run& run, const std::string& path, const char* restored);
    void updateLiveState(const std::function<void(struct BackupEngineLiveState&)>& change);
    // Writes the restored bytes, the speed and, when the bytes are known, the fraction into `state`.
    void applyRestoreProgress(struct BackupEngineLiveState& state) const;
    void log(const std::string& message);
    void recordOperationFailure(const std::string& message);

    Needs needs_;
    TessellariumOperationGate& gate_;
    BackupEngineRestoreServices services_;
    std::shared_ptr<Lifetime> lifetime_;
};

} // namespace tess
