/*
 * Prepares the payloads of whole files on workers before their upload turn, so that the turn
 * collects a result instead of starting from nothing. The start methods fill slots within limits
 * on files and bytes in memory and on large files; taking a slot hands its handles to the caller
 * and lets waiting files of the next package in. A worker shares its result with the holder only
 * through the slot's outcome, under that outcome's lock. The slots and lists themselves have no
 * lock, so calls on one object must not overlap.
 */
#include "engine/publication/BackupEnginePayloadPreparationsAhead.h"

#include "core/runtime/RunDetached.h"
#include "engine/publication/BackupEnginePayloadUploadRetries.h"
#include "engine/restore/RestoreIntegrityChecks.h"

#include <algorithm>
#include <mutex>
#include <thread>
#include <utility>

namespace tess {

// The source is checked on both sides of the read, so a file that changed while it was being read
// gives an error and not a payload of mixed content. The in-memory way is tried first; only when
// it gives nothing is the file prepared the other way, and only that way uses the demand.
TessellariumPayloadStorageCodec::PreparedPayload
prepareCheckedWholeFilePayload(const BackupEngineQueuedUploadTransfer& transfer,
                               const std::filesystem::path& file,
                               std::shared_ptr<const compression::LzfseDemand> demand)
{
    verifyQueuedUploadSourceUnchanged(transfer);
    auto inMemory = TessellariumPayloadStorageCodec::preparePayloadInMemory(file, transfer.byteCount);
    auto payload = inMemory ? std::move(*inMemory)
                            : TessellariumPayloadStorageCodec::preparePayload(file, transfer.byteCount,
                                                                              std::move(demand));
    try {
        verifyQueuedUploadSourceUnchanged(transfer);
    } catch (...) {
        // The caller never sees this payload, so nobody else could remove its files after the
        // throw.
        payload.removeTemporaryFiles();
        throw;
    }
    return payload;
}

// What a worker made, handed over under the lock: a preparation dropped before its worker ends has its
// temporary files removed by that worker, one dropped after by the holder.
struct BackupEnginePayloadPreparationsAhead::Outcome {
    std::mutex lock;
    // Set by the holder; a worker that finds it set hands nothing over.
    bool dropped = false;
    bool taken = false;
    std::optional<PreparedPayload> payload;
};

namespace {

using PreparedPayload = BackupEnginePayloadPreparationsAhead::PreparedPayload;

// A part fails this test: offset 0 with 100 bytes of an expected 300 is not whole, while 300 of
// 300 is. An empty file fails it too, so nothing is prepared ahead for it.
bool isWholeFile(const BackupEngineQueuedUploadTransfer& transfer)
{
    return transfer.fileOffset == 0 && transfer.byteCount > 0 &&
           transfer.byteCount == transfer.expectedFileSize;
}

// A file exactly at the limit still counts as one in memory.
bool isLarge(const BackupEngineQueuedUploadTransfer& transfer)
{
    return transfer.byteCount > TessellariumPayloadStorageCodec::kInMemoryPreparationLimit;
}

// Not a coroutine frame's captures: the values live in the parameters.
QCoro::Task<std::optional<PreparedPayload>>
collect(std::shared_ptr<TaskHandle<void>> done,
        std::shared_ptr<BackupEnginePayloadPreparationsAhead::Outcome> outcome)
{
    // A failed or stopped preparation is no error here: the caller gets whatever the outcome
    // holds, which is nothing when the worker handed nothing over.
    try {
        auto finished = done->result();
        co_await std::move(finished);
    } catch (...) {
    }
    std::lock_guard guard(outcome->lock);
    outcome->taken = true;
    // Moving out of an optional leaves it engaged with a moved-from value, so only the first
    // collection gets the real payload.
    co_return std::move(outcome->payload);
}

} // namespace

// The handles are shared, so what was taken stays usable after its slot is gone and even after the
// object that made it is destroyed.
BackupEnginePayloadPreparationsAhead::Taken::Taken(std::shared_ptr<TaskHandle<void>> done,
                                                   std::shared_ptr<Outcome> outcome,
                                                   std::shared_ptr<TaskHandle<std::string>> digest,
                                                   std::shared_ptr<compression::LzfseDemand> demand)
    : done_(std::move(done)), outcome_(std::move(outcome)), digest_(std::move(digest)),
      demand_(std::move(demand))
{
}

// Not a coroutine itself: the demand is raised by the call, before any waiting starts, because the
// file's turn has come and the upload now depends on the result.
QCoro::Task<std::optional<PreparedPayload>> BackupEnginePayloadPreparationsAhead::Taken::payload() const
{
    if (demand_)
        demand_->raise();
    return collect(done_, outcome_);
}

// At least one large file is allowed, since a limit of 0 would keep every large file from being
// started. The buffers are shared with the workers, which may outlive this object.
BackupEnginePayloadPreparationsAhead::BackupEnginePayloadPreparationsAhead(std::size_t largeFilesAhead)
    : largeFilesAhead_(std::max<std::size_t>(1, largeFilesAhead)),
      buffers_(std::make_shared<TessellariumPayloadBuffers>(static_cast<std::size_t>(kBytesInMemory)))
{
}

// The standard library may report 0 cores when it cannot tell; that gives 1 here, as 3 cores do,
// while 4 give 2.
std::size_t BackupEnginePayloadPreparationsAhead::largeFilesAheadForThisMachine()
{
    // Each large file keeps a core for seconds; the files in memory want the others.
    return std::thread::hardware_concurrency() >= 4 ? 2 : 1;
}

// Workers still running hold their own shares of what they use and need nothing of this object;
// dropping tells them to clean up after themselves.
BackupEnginePayloadPreparationsAhead::~BackupEnginePayloadPreparationsAhead()
{
    drop();
}

// With the payload already handed over, its files are removed here; otherwise the flag leaves that
// to the worker. Both sides decide under the same lock, so the files are neither missed nor
// removed twice.
void BackupEnginePayloadPreparationsAhead::dropSlot(Slot& slot)
{
    std::lock_guard guard(slot.outcome->lock);
    slot.outcome->dropped = true;
    if (slot.outcome->payload && !slot.outcome->taken)
        slot.outcome->payload->removeTemporaryFiles();
    slot.outcome->payload.reset();
}

// The waiting list goes too, or a later take would start its files again. Digests of split files
// are kept.
void BackupEnginePayloadPreparationsAhead::drop()
{
    for (auto& slot : slots_)
        dropSlot(slot);
    slots_.clear();
    following_.clear();
    nextFollowing_ = 0;
}

// Adds to the slots already held rather than replacing them. The token is stored because most of
// the list may be started only later, as takes make room.
void BackupEnginePayloadPreparationsAhead::startAfterPackage(
    std::vector<BackupEngineQueuedUploadTransfer> transfers, std::stop_token token)
{
    following_ = std::move(transfers);
    nextFollowing_ = 0;
    followingToken_ = std::move(token);
    startFollowing();
}

// The use of memory is counted afresh from the slots on each call, so no running total has to be
// kept right as slots come and go. Large files do not count towards it.
void BackupEnginePayloadPreparationsAhead::startFollowing()
{
    std::size_t filesInMemory = 0;
    std::int64_t bytesInMemory = 0;
    for (const auto& slot : slots_)
        if (!isLarge(slot.transfer)) {
            ++filesInMemory;
            bytesInMemory += slot.transfer.byteCount;
        }
    // In the plan's order: a file waits for room rather than letting one behind it go first, so the
    // next package's first turns are the ones made.
    while (nextFollowing_ < following_.size()) {
        const auto& transfer = following_[nextFollowing_];
        const bool held = std::any_of(slots_.begin(), slots_.end(),
                                      [&](const Slot& slot) { return slot.transfer == transfer; });
        // These are passed for good: parts and large files are not started from this list, and a
        // held file already has its preparation.
        if (!isWholeFile(transfer) || isLarge(transfer) || held) {
            ++nextFollowing_;
            continue;
        }
        // The position stays on this file, so the next take tries it again first.
        if (filesInMemory >= kFilesInMemory || bytesInMemory + transfer.byteCount > kBytesInMemory)
            return;
        slots_.push_back(startedSlot(transfer, false, followingToken_));
        ++filesInMemory;
        bytesInMemory += transfer.byteCount;
        ++nextFollowing_;
    }
}

BackupEnginePayloadPreparationsAhead::Slot
BackupEnginePayloadPreparationsAhead::startedSlot(const BackupEngineQueuedUploadTransfer& transfer,
                                                  bool large, std::stop_token token) const
{
    Slot slot;
    slot.transfer = transfer;
    slot.outcome = std::make_shared<Outcome>();
    // A large file is compressed a while before its turn, while the files before it go up: on all the
    // machine's cores at once, it held back the sending of those files (the main thread's and the
    // daemon's work for each) more than it needed to be ready in time.
    if (large)
        slot.demand = std::make_shared<compression::LzfseDemand>();
    // Only a large file has staged files and a digest of its own; one in memory carries its digest.
    slot.done = std::make_shared<TaskHandle<void>>(
        TaskHandle<void>::start([transfer, outcome = slot.outcome, large, buffers = buffers_,
                                 demand = slot.demand, token](std::stop_token) {
            // The task's own stop token is unused; stopping comes through the token given by the
            // caller. The work captures copies and shared pointers only, never this object.
            return runDetached(
                [transfer, outcome, large, buffers, demand] {
                    std::optional<PreparedPayload> payload;
                    try {
                        const std::filesystem::path file(transfer.fileURL);
                        if (large) {
                            payload = prepareCheckedWholeFilePayload(transfer, file, demand);
                        } else {
                            verifyQueuedUploadSourceUnchanged(transfer);
                            payload = TessellariumPayloadStorageCodec::preparePayloadInMemory(
                                file, transfer.byteCount, buffers);
                            verifyQueuedUploadSourceUnchanged(transfer);
                        }
                    } catch (...) {
                        // Met again, as that turn's error, when the file's turn prepares it.
                        payload.reset();
                    }
                    // Looking at the flag and storing the payload are one locked step. Were they
                    // apart, a drop could fall between them and the temporary files would stay
                    // behind.
                    std::lock_guard guard(outcome->lock);
                    if (outcome->dropped) {
                        if (payload)
                            payload->removeTemporaryFiles();
                        return;
                    }
                    outcome->payload = std::move(payload);
                },
                token);
        }));
    // The digest reads the source in a task of its own, beside the compression, so neither waits
    // for the other.
    if (large)
        slot.digest = std::make_shared<TaskHandle<std::string>>(TaskHandle<std::string>::start(
            [file = std::filesystem::path(transfer.fileURL), token](std::stop_token) {
                return runDetached([file] { return sha256HexOfFile(file); }, token);
            }));
    return slot;
}

// One digest serves all parts of a file: three parts with the same path, size and times ask three
// times and share one reading. If the size or either time differs, the file is read anew. The
// token of the call that starts the reading governs it for the later callers as well.
std::shared_ptr<TaskHandle<std::string>>
BackupEnginePayloadPreparationsAhead::splitFileDigest(const BackupEngineQueuedUploadTransfer& transfer,
                                                      const std::filesystem::path& file,
                                                      std::stop_token token)
{
    const auto found =
        std::find_if(splitFileDigests_.begin(), splitFileDigests_.end(),
                     [&](const SplitFileDigest& held) { return held.sourcePath == transfer.sourcePath; });
    if (found != splitFileDigests_.end() && found->expectedFileSize == transfer.expectedFileSize &&
        found->modificationTimeNanoseconds == transfer.modificationTimeNanoseconds &&
        found->statusChangeTimeNanoseconds == transfer.statusChangeTimeNanoseconds)
        return found->digest;
    auto digest = std::make_shared<TaskHandle<std::string>>(
        TaskHandle<std::string>::start([file, token](std::stop_token) {
            return runDetached([file] { return sha256HexOfFile(file); }, token);
        }));
    SplitFileDigest held{transfer.sourcePath, transfer.expectedFileSize, transfer.modificationTimeNanoseconds,
                         transfer.statusChangeTimeNanoseconds, digest};
    // An outdated entry is replaced in place, which keeps one entry per source path; callers
    // holding the old digest keep their share of it.
    if (found != splitFileDigests_.end())
        *found = std::move(held);
    else
        splitFileDigests_.push_back(std::move(held));
    return digest;
}

// The next request for this path reads the file again, even if its size and times are unchanged.
void BackupEnginePayloadPreparationsAhead::forgetSplitFileDigest(const std::string& sourcePath)
{
    std::erase_if(splitFileDigests_,
                  [&](const SplitFileDigest& held) { return held.sourcePath == sourcePath; });
}

// Adds one large file without disturbing the other slots. It does nothing for a part, a small
// file, a file already held, or when the large files are at their limit.
void BackupEnginePayloadPreparationsAhead::startLargeFile(const BackupEngineQueuedUploadTransfer& transfer,
                                                          std::stop_token token)
{
    if (!isWholeFile(transfer) || !isLarge(transfer))
        return;
    std::size_t largeHeld = 0;
    for (const auto& slot : slots_) {
        if (slot.transfer == transfer)
            return;
        if (isLarge(slot.transfer))
            ++largeHeld;
    }
    if (largeHeld >= largeFilesAhead_)
        return;
    slots_.push_back(startedSlot(transfer, true, std::move(token)));
}

// Only names candidates, in queue order, and starts nothing. With a limit of 2, a queue of large,
// small, large, large gives the first and third, provided they lie within the lookahead.
std::vector<BackupEngineQueuedUploadTransfer> BackupEnginePayloadPreparationsAhead::largeWholeFilesAhead(
    std::span<const BackupEngineQueuedUpload> queue) const
{
    std::vector<BackupEngineQueuedUploadTransfer> found;
    const auto looked = std::min(queue.size(), kLargeFileLookahead);
    for (std::size_t index = 0; index < looked && found.size() < largeFilesAhead_; ++index) {
        const auto& record = queue[index];
        // A file at the multipart threshold goes up in raw parts, which nothing prepares.
        if (!record.payloadParts.empty() ||
            record.size <= TessellariumPayloadStorageCodec::kInMemoryPreparationLimit ||
            record.size >= kBackupEngineMultipartThresholdBytes)
            continue;
        // Relies on a record without parts giving at least one transfer.
        auto transfer = queuedUploadTransfers(record).front();
        if (isWholeFile(transfer))
            found.push_back(std::move(transfer));
    }
    return found;
}

// Makes the slots match the new list. A file over a limit is skipped, not waited for: with room
// for 30 more bytes, a file of 40 is passed over and one of 20 behind it is still started.
void BackupEnginePayloadPreparationsAhead::start(
    const std::vector<BackupEngineQueuedUploadTransfer>& transfers, std::stop_token token)
{
    // A file still named keeps the preparation made for it before (a package may have left it for a
    // later one); the others are dropped once the new list is made.
    following_.clear();
    nextFollowing_ = 0;
    auto previous = std::exchange(slots_, {});
    std::size_t filesInMemory = 0;
    std::int64_t bytesInMemory = 0;
    std::size_t largeFilesStarted = 0;
    for (const auto& transfer : transfers) {
        if (!isWholeFile(transfer))
            continue;
        // Named twice (a large file of the plan and of the queue beyond it): one preparation.
        if (std::any_of(slots_.begin(), slots_.end(),
                        [&](const Slot& slot) { return slot.transfer == transfer; }))
            continue;
        const bool large = isLarge(transfer);
        if (large ? largeFilesStarted >= largeFilesAhead_
                  : filesInMemory >= kFilesInMemory || bytesInMemory + transfer.byteCount > kBytesInMemory)
            continue;
        if (large) {
            ++largeFilesStarted;
        } else {
            ++filesInMemory;
            bytesInMemory += transfer.byteCount;
        }
        // A kept preparation counts towards the limits like a new one, and goes on under the token
        // it was started with. It leaves the previous slots so that the loop at the end does not
        // drop it.
        if (const auto kept = std::find_if(previous.begin(), previous.end(),
                                           [&](const Slot& slot) { return slot.transfer == transfer; });
            kept != previous.end()) {
            slots_.push_back(std::move(*kept));
            previous.erase(kept);
            continue;
        }
        slots_.push_back(startedSlot(transfer, large, token));
    }
    for (auto& slot : previous)
        dropSlot(slot);
}

// Nothing comes back when the transfer has no slot, and the caller has to prepare it itself.
std::optional<BackupEnginePayloadPreparationsAhead::Taken>
BackupEnginePayloadPreparationsAhead::take(const BackupEngineQueuedUploadTransfer& transfer)
{
    const auto found = std::find_if(slots_.begin(), slots_.end(),
                                    [&](const Slot& slot) { return slot.transfer == transfer; });
    if (found == slots_.end())
        return std::nullopt;
    // The handles are copied before the erase ends the slot. The slot is erased without being
    // dropped, since a dropped outcome would lose the payload the caller is about to collect.
    Taken taken(found->done, found->outcome, found->digest, found->demand);
    slots_.erase(found);
    startFollowing();
    return taken;
}

} // namespace tess
