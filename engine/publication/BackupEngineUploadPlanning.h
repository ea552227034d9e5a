#pragma once

#include "engine/journals/BackupEngineMultipartBuildJournal.h"
#include "engine/scan/BackupEngineSourceScan.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace tess {

struct RenterdLiveState;
class BackupEngineUploadQueue;

// Files of this size or more are split into payload parts.
constexpr std::int64_t kBackupEngineMultipartThresholdBytes = 104857600;

// One object transfer of an upload package: a whole payload, or one part of a split file.
struct BackupEngineQueuedUploadTransfer {
    std::string sourcePath;
    // Text, for the reason the queued upload's is.
    std::string fileURL;
    std::string payloadKey;
    std::int64_t fileOffset = 0;
    std::int64_t byteCount = 0;
    bool completesLogicalFile = false;
    std::int64_t expectedFileSize = 0;
    std::int64_t modificationTimeNanoseconds = 0;
    std::optional<std::int64_t> statusChangeTimeNanoseconds;
    // Defined out of line: one compiled copy, not one in every unit that copies the record.
    BackupEngineQueuedUploadTransfer();
    BackupEngineQueuedUploadTransfer(const BackupEngineQueuedUploadTransfer&);
    BackupEngineQueuedUploadTransfer(BackupEngineQueuedUploadTransfer&&) noexcept;
    BackupEngineQueuedUploadTransfer& operator=(const BackupEngineQueuedUploadTransfer&);
    BackupEngineQueuedUploadTransfer& operator=(BackupEngineQueuedUploadTransfer&&) noexcept;
    ~BackupEngineQueuedUploadTransfer();

    bool operator==(const BackupEngineQueuedUploadTransfer&) const;
};

// One way of taking from one queued upload: nothing (the first option), the whole file, or its
// first k remaining parts.
struct BackupEngineQueuedUploadBatchOption {
    std::int64_t bytesUsed = 0;
    std::int64_t selectedFileCount = 0;
    std::vector<BackupEngineQueuedUploadTransfer> transfers;
    std::optional<BackupEngineQueuedUpload> resultingQueuedUpload;
    bool operator==(const BackupEngineQueuedUploadBatchOption&) const = default;
};

// How much staged backup data the daemon may hold, and how much room is left of it.
struct BackupEngineFeedWindow {
    std::uint64_t windowBytes = 0;
    std::uint64_t targetBytes = 0;
    std::uint64_t hardLimitBytes = 0;
    std::uint64_t slabBytes = 0;
    bool operator==(const BackupEngineFeedWindow&) const = default;
};

// The next upload package.
struct BackupEngineQueuedUploadBatchPlan {
    std::vector<BackupEngineQueuedUpload> activeQueue;
    std::vector<BackupEngineQueuedUploadTransfer> activeTransfers;
    std::vector<BackupEngineQueuedUpload> deferredQueue;
    std::uint64_t windowBytes = 0;
    std::uint64_t targetBytes = 0;
    std::uint64_t hardLimitBytes = 0;
    // What deferredQueue holds, counted when the plan is made: the scan pass moves the deferred queue
    // out into its own queue instead of keeping a second copy of it with the package.
    std::int64_t remainingFileCount = 0;
    std::uint64_t remainingBytesUsed = 0;
    std::int64_t remainingPartCount = 0;
    // Set when `activeTransfers` is left empty because the package's transfers are each active
    // record's own (`queuedUploadTransfers`), in the records' order: a package that takes a consumed
    // queue whole, a large tree's last one, would otherwise hold a transfer beside each of its records,
    // each record's path twice more and its key once more. Read them through `forEachActiveTransfer`.
    bool transfersFollowActiveQueue = false;
    bool operator==(const BackupEngineQueuedUploadBatchPlan&) const = default;
};

// How many transfers the plan's package sends, and each of them in order, made one at a time from
// the records where the plan does not list them.
std::size_t activeTransferCount(const BackupEngineQueuedUploadBatchPlan& plan);
void forEachActiveTransfer(const BackupEngineQueuedUploadBatchPlan& plan,
                           const std::function<void(const BackupEngineQueuedUploadTransfer&)>& visit);

// The package planner's choice when its search finds no combination: the head of the queue (its
// first option that takes something) and nothing else.
struct BackupEngineFallbackBatchSelection {
    std::int64_t bytesUsed = 0;
    std::int64_t selectedFileCount = 0;
    std::vector<std::size_t> choices;
    bool operator==(const BackupEngineFallbackBatchSelection&) const = default;
};
// Throws std::invalid_argument when the queue, the option lists or the first upload's options are empty.
BackupEngineFallbackBatchSelection
fallbackBatchSelection(const std::vector<BackupEngineQueuedUpload>& queue,
                       const std::vector<std::vector<BackupEngineQueuedUploadBatchOption>>& options);

// Parts of one slab's worth (at least 40 MiB, at most 100 MiB) keyed payloadKey + "_part_" + six digits.
BackupEngineMultipartBuildState planPayloadParts(const BackupEngineQueuedUpload& upload, const RenterdLiveState& live);

// Once every part of a split file is stored: the file's entries (and hard links whose primary is the
// file) reference those pieces, raw, with the file's checksum.
void applyUploadedPayloadParts(const BackupEngineMultipartBuildState& build,
                               std::vector<BackupEngineWorkingEntry>& entries, const std::string& checksum);

// Whether the entries are exactly the source roots, each a folder.
bool sourceRootsMatch(const std::vector<std::string>& roots, const std::vector<BackupEngineSnapshotEntry>& entries);
// The same for a scan's working entries, copying none of a longer list.
bool workingEntriesAreSourceRoots(const std::vector<std::string>& roots,
                                  const std::vector<BackupEngineWorkingEntry>& entries);

BackupEngineFeedWindow renterdFeedWindow(const RenterdLiveState& live);
// Whether the daemon can take one more slab of backup data now.
bool renterdFeedWindowHasRoom(const RenterdLiveState& live);
std::int64_t plannedUploadPackageCount(const std::vector<BackupEngineQueuedUpload>& queue,
                                       const RenterdLiveState& live);
std::vector<BackupEngineQueuedUploadTransfer> queuedUploadTransfers(const BackupEngineQueuedUpload& upload);
// The one transfer of a record without parts, as `queuedUploadTransfers` makes it, without the list
// around it: a package makes it two or three times for each of its small files.
BackupEngineQueuedUploadTransfer queuedWholeFileTransfer(const BackupEngineQueuedUpload& upload);
std::vector<BackupEngineQueuedUploadBatchOption> batchOptions(const BackupEngineQueuedUpload& upload,
                                                              std::uint64_t budget);
BackupEngineQueuedUploadBatchPlan planQueuedUploadBatch(const std::vector<BackupEngineQueuedUpload>& queue,
                                                        const RenterdLiveState& live);
// The same plan. When it forms a package (active records and transfers), the records it takes whole
// or defers unchanged move out of `queue` instead of being copied, for a large tree's queue would be
// copied for every package; the caller then replaces its queue by `deferredQueue`. Otherwise `queue` is
// left as it was.
BackupEngineQueuedUploadBatchPlan planQueuedUploadBatch(std::vector<BackupEngineQueuedUpload>&& queue,
                                                        const RenterdLiveState& live);
// The same plan, taken from the queue's head: the records the package takes whole leave it and the
// split files it begins leave what remains of them in their places; the plan's deferred queue stays
// empty (the queue is it) and its remaining counts are the queue's. Without a package the queue is
// left as it was. A package that takes the whole queue lists no transfers: they follow its records.
BackupEngineQueuedUploadBatchPlan planQueuedUploadBatch(BackupEngineUploadQueue& queue,
                                                        const RenterdLiveState& live);
// The active transfers of the plan `planQueuedUploadBatch` makes of `queue` with `live`, without the
// copies of its records; of a package that takes the whole queue, those of its first 128 records.
std::vector<BackupEngineQueuedUploadTransfer>
plannedQueuedUploadBatchTransfers(const std::vector<BackupEngineQueuedUpload>& queue,
                                  const RenterdLiveState& live);
std::vector<BackupEngineQueuedUploadTransfer>
plannedQueuedUploadBatchTransfers(const BackupEngineUploadQueue& queue, const RenterdLiveState& live);
// The same count, from the queue's own sums (a name of its own: an empty list would match both).
std::int64_t plannedUploadPackageCountOf(const BackupEngineUploadQueue& queue, const RenterdLiveState& live);

} // namespace tess
