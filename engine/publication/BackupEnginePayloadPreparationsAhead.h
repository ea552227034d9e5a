#pragma once

#include "core/runtime/TaskHandle.h"
#include "engine/payload/TessellariumPayloadStorageCodec.h"
#include "engine/publication/BackupEngineUploadPlanning.h"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <vector>

#include <qcoro/qcorotask.h>

namespace tess {

// One whole file's payload made between the two checks of its source: from one read in memory, or
// (when the source cannot be read whole) with the codec's temporary files.
// `demand`: made ahead of its turn, which raises it when it starts to wait (see LzfsePieceSettings).
TessellariumPayloadStorageCodec::PreparedPayload
prepareCheckedWholeFilePayload(const BackupEngineQueuedUploadTransfer& transfer,
                               const std::filesystem::path& file,
                               std::shared_ptr<const compression::LzfseDemand> demand = nullptr);

// Whole files of the package expected next, prepared on workers while the scan pass pauses between
// packages, so that the first files of a package (a large one above all, which nothing else overlaps)
// do not start with their compression. Which package comes next is known only once the pause has ended,
// so the files are those the plan names at the pause's start; a package takes a preparation only for
// a transfer equal to the one it was made for. One it leaves waits for the next pause, which keeps it
// while its plan still names the file and drops it otherwise (its temporary files removed, also when
// its worker ends later), as the pass's end does. While a package is sent, its next large file is
// prepared here too. A large file takes one worker for as long as a package or several take to go up,
// so the first large whole files still queued beyond the next package are started as well, at every
// package and pause, while fewer than the holder's count of large files are held: their payloads are staged
// files, so the bound is the disk's, not memory's, and their turns find them made. A taken file is still
// checked against its source in its own turn, and a preparation that failed is made again then, so that its
// error is that turn's.
class BackupEnginePayloadPreparationsAhead {
public:
    using PreparedPayload = TessellariumPayloadStorageCodec::PreparedPayload;

    // At most this many files in memory, holding at most this many source bytes, and beside them one
    // file too large for memory, whose payload and digest are made from temporary files. The package's
    // own window ahead of its turns keeps the same bounds, so that it starts as deep as it goes on.
    // Files of one or two megabytes that compress take a worker several milliseconds each, and go up in
    // one or two: with 16 files the byte bound was never reached and their turns still waited for their
    // preparation, on a loaded machine most of all. The byte bound holds the memory as before.
    static constexpr std::size_t kFilesInMemory = 24;
    static constexpr std::int64_t kBytesInMemory = 32 * 1024 * 1024;
    // Large files a scan pass prepares at once, each on a worker of its own with its staged files,
    // where the machine has the cores for them beside the files in memory; one on a smaller machine.
    static std::size_t largeFilesAheadForThisMachine();
    // How far into the queue the large files ahead are looked for, so that a package's look costs the
    // same whatever the queue holds.
    static constexpr std::size_t kLargeFileLookahead = 4096;

    struct Outcome;
    // A preparation taken for its turn.
    class Taken {
    public:
        Taken(std::shared_ptr<TaskHandle<void>> done, std::shared_ptr<Outcome> outcome,
              std::shared_ptr<TaskHandle<std::string>> digest,
              std::shared_ptr<compression::LzfseDemand> demand = nullptr);
        // Waits for the worker; the payload, or nothing when its preparation failed or gave none. A
        // large file's compression still under way takes every core it can from here on.
        QCoro::Task<std::optional<PreparedPayload>> payload() const;
        // The SHA-256 of a large file's source, read beside its preparation; empty for one in memory.
        const std::shared_ptr<TaskHandle<std::string>>& digest() const { return digest_; }

    private:
        std::shared_ptr<TaskHandle<void>> done_;
        std::shared_ptr<Outcome> outcome_;
        std::shared_ptr<TaskHandle<std::string>> digest_;
        std::shared_ptr<compression::LzfseDemand> demand_;
    };

    // `largeFilesAhead`: how many large files are held at once (at least one).
    explicit BackupEnginePayloadPreparationsAhead(std::size_t largeFilesAhead = 1);
    BackupEnginePayloadPreparationsAhead(const BackupEnginePayloadPreparationsAhead&) = delete;
    BackupEnginePayloadPreparationsAhead& operator=(const BackupEnginePayloadPreparationsAhead&) = delete;
    ~BackupEnginePayloadPreparationsAhead();

    // Starts the preparations of the whole files among `transfers`, in their order, within the bounds
    // above; a preparation already held for one of them is kept, every other one is dropped.
    void start(const std::vector<BackupEngineQueuedUploadTransfer>& transfers, std::stop_token token);
    // Starts the preparation of one large whole file (of the package being sent, or still queued), with
    // its staged files and digest as at a pause, unless it is held already or as many large files as
    // this holder keeps are: its turn then takes it instead of making it while the files after it wait.
    // Nothing for any other transfer.
    void startLargeFile(const BackupEngineQueuedUploadTransfer& transfer, std::stop_token token);
    // The whole-file transfers of the first large files (as many as this holder keeps) among the first
    // `kLargeFileLookahead` records of `queue`, in its order: what `startLargeFile` and `start` are given
    // beside a package's own files.
    std::vector<BackupEngineQueuedUploadTransfer>
    largeWholeFilesAhead(std::span<const BackupEngineQueuedUpload> queue) const;
    // The preparation made for exactly this transfer, which then leaves this holder.
    std::optional<Taken> take(const BackupEngineQueuedUploadTransfer& transfer);
    // The whole files of the package expected after the one being sent (as its plan names them when
    // that package starts), prepared in memory in their order as the package takes its own files from
    // here and leaves room within the bounds above: the next package's first turns then find their
    // payloads made, as its pause would have made them had it lasted. The next `start` or `drop` ends
    // the list; a preparation its plan then no longer names is dropped as any other.
    void startAfterPackage(std::vector<BackupEngineQueuedUploadTransfer> transfers, std::stop_token token);
    void drop();
    // The SHA-256 of a split file's source, read on a worker from the turn of the first of its parts
    // that asks on: its last part goes up packages later, and a digest started only in that part's
    // turn held the turn back for the rest of the read. One read for the file as another transfer saw
    // it (its size or times differ) is started anew. The digest's checks stand where the last part's
    // turn makes them; the file is forgotten once that turn is over.
    std::shared_ptr<TaskHandle<std::string>> splitFileDigest(const BackupEngineQueuedUploadTransfer& transfer,
                                                             const std::filesystem::path& file,
                                                             std::stop_token token);
    void forgetSplitFileDigest(const std::string& sourcePath);
    std::size_t size() const { return slots_.size(); }
    // The buffers the scan pass's payloads in memory are read and encoded into, here and in the
    // packages' own windows, kept up to the bytes those windows hold.
    const std::shared_ptr<TessellariumPayloadBuffers>& buffers() const { return buffers_; }

private:
    struct Slot {
        BackupEngineQueuedUploadTransfer transfer;
        std::shared_ptr<Outcome> outcome;
        std::shared_ptr<TaskHandle<void>> done;
        std::shared_ptr<TaskHandle<std::string>> digest;
        // A large file's: its compression keeps to a few cores until its turn waits for it.
        std::shared_ptr<compression::LzfseDemand> demand;
    };
    Slot startedSlot(const BackupEngineQueuedUploadTransfer& transfer, bool large,
                     std::stop_token token) const;
    static void dropSlot(Slot& slot);
    void startFollowing();
    struct SplitFileDigest {
        std::string sourcePath;
        std::int64_t expectedFileSize = 0;
        std::int64_t modificationTimeNanoseconds = 0;
        std::optional<std::int64_t> statusChangeTimeNanoseconds;
        std::shared_ptr<TaskHandle<std::string>> digest;
    };
    std::vector<SplitFileDigest> splitFileDigests_;
    std::size_t largeFilesAhead_ = 1;
    std::shared_ptr<TessellariumPayloadBuffers> buffers_;
    std::vector<Slot> slots_;
    std::vector<BackupEngineQueuedUploadTransfer> following_;
    std::size_t nextFollowing_ = 0;
    std::stop_token followingToken_;
};

} // namespace tess
