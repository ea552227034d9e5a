#include "engine/publication/BackupEngineFIFOPayloadUpload.h"

#include "core/BackupEngineError.h"
#include "core/TessellariumActivityLogStore.h"
#include "core/runtime/Cancellation.h"
#include "core/runtime/RunDetached.h"
#include "core/runtime/TaskHandle.h"
#include "core/runtime/WorkerResult.h"
#include "engine/model/BackupEngineLogSource.h"
#include "engine/publication/BackupEngineMultipartBuilds.h"
#include "engine/publication/BackupEnginePayloadPreparationsAhead.h"
#include "engine/publication/BackupEngineUploadAttempt.h"
#include "engine/restore/RestoreIntegrityChecks.h"
#include "platform/EventLoop.h"
#include "platform/TimeSource.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <span>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace tess {

namespace {

// How long whole files' turns waited for their payloads, measured around each wait on the engine's
// clock: a turn whose payload was prepared ahead waits for nothing, so this is what the workers did
// not hide.
std::atomic<std::int64_t> preparationWaitNanoseconds{0};

struct PreparationWait {
    PreparationWait() : startedAt(tess::now()) {}
    PreparationWait(const PreparationWait&) = delete;
    PreparationWait& operator=(const PreparationWait&) = delete;
    ~PreparationWait()
    {
        const auto waited = std::chrono::duration_cast<std::chrono::nanoseconds>(tess::now() - startedAt);
        preparationWaitNanoseconds.fetch_add(std::max<std::int64_t>(0, waited.count()),
                                             std::memory_order_relaxed);
    }
    std::chrono::system_clock::time_point startedAt;
};

void logUpload(const std::string& message)
{
    TessellariumActivityLogStore::shared().append(kBackupEngineLogSource,
                                                  TessellariumActivityLogEntryKind::action, message);
}

class RenterdPayloadUploadEnvironment final : public BackupEnginePayloadUploadEnvironment {
public:
    RenterdPayloadUploadEnvironment(RenterdService& service, const BackupEnginePayloadUploadNeeds& engine)
        : service_(service),
          retries_(makeRenterdPayloadUploadRetryEnvironment(
              service,
              [change = engine.changeLiveState](const std::function<void(BackupEngineLiveState&)>& update) {
                  change(update);
              },
              [record = engine.recordOperationFailure](const std::string& message) {
                  record(message, true);
              }))
    {
    }

    BackupEnginePayloadUploadRetryEnvironment& retries() override { return *retries_; }

    QCoro::Task<void> uploadTransfer(const BackupEngineQueuedUploadTransfer& transfer,
                                     const BackupEngineQueuedUpload& queuedUpload,
                                     BackupEnginePayloadUploadBody body, std::int64_t uploadSize,
                                     std::int64_t minShards, std::int64_t totalShards,
                                     BackupEngineUploadProgressHandler progress,
                                     std::stop_token token) override
    {
        return uploadQueuedTransfer(service_, transfer, queuedUpload, std::move(body), uploadSize, minShards,
                                    totalShards, std::move(progress), std::move(token));
    }

    void prepareNextTransfer(const std::string& payloadKey) override
    {
        prepareQueuedTransferAhead(service_, payloadKey);
    }

private:
    RenterdService& service_;
    std::unique_ptr<BackupEnginePayloadUploadRetryEnvironment> retries_;
};

QCoro::Task<std::string> sha256OfSourceFile(std::filesystem::path file, std::stop_token token)
{
    auto hashing = runDetached([file = std::move(file)] { return sha256HexOfFile(file); }, std::move(token));
    auto digest = co_await std::move(hashing);
    co_return digest;
}

// The digest a worker read ahead when that read succeeded, else the source read now (whose failure is
// the one the retries handle).
QCoro::Task<std::string> sourceDigest(std::shared_ptr<TaskHandle<std::string>> early, std::string file,
                                      std::stop_token token)
{
    if (early && early->isValid()) {
        std::optional<std::string> digest;
        try {
            auto result = early->result();
            digest = co_await std::move(result);
        } catch (...) {
            if (token.stop_requested())
                throw;
        }
        if (digest)
            co_return std::move(*digest);
    }
    auto hashing = sha256OfSourceFile(std::move(file), token);
    co_return co_await std::move(hashing);
}

void showProgress(const BackupEnginePayloadUploadNeeds& engine, const std::string& path, std::int64_t sent,
                  std::int64_t total, double speed)
{
    auto samples = engine.uploadProgressSamples();
    engine.changeLiveState([&](BackupEngineLiveState& live) {
        trackUploadProgress(samples, live, path, sent, total, speed, tess::now());
    });
    engine.storeUploadProgressSamples(samples);
}

// What the codec made of a whole file, as the working entries record it, and the digest of the
// source's bytes when the preparation read them.
struct PreparedShape {
    TessellariumPayloadEncoding encoding = TessellariumPayloadEncoding::raw;
    std::vector<TessellariumSparseExtent> sparseExtents;
    std::optional<std::string> contentSHA256;
};

using PreparedPayload = TessellariumPayloadStorageCodec::PreparedPayload;

// Whole files prepared ahead of their turn: at most as many, holding at most as many source bytes with
// the one being sent, as the pause before the package prepares. A file larger than that is prepared
// alone, once nothing else is held. A file joins the window only when one leaves it, so the window's
// depth is how long a file has to be prepared before its turn: compressible files of a megabyte or two
// go up (compressed) several times faster than one worker compresses one, and a window of eight of
// them, 16 MiB, left their turns waiting on their compression, most workers idle.
constexpr std::size_t kPreparedAheadFiles = BackupEnginePayloadPreparationsAhead::kFilesInMemory;
constexpr std::int64_t kPreparedAheadBytes = BackupEnginePayloadPreparationsAhead::kBytesInMemory;
// Files up to this size are prepared by one worker a group at a time, this many to a group (or fewer
// when that is all that waits): each takes the worker some microseconds to some tens of them, and a
// group starts while the window still holds as many files ahead of it, whose turns (each a round trip
// to the daemon) give a worker the machine's load holds back a millisecond or more to end before the
// group's first turn. Each hand-over wakes a sleeping worker, which costs the main thread and the
// worker together about what a small file's preparation costs: a tree of small files paid that once
// for every four files with groups of four. A larger file keeps a worker of its own.
constexpr std::int64_t kGroupedFileBytes = 64 * 1024;
constexpr std::size_t kFilesPerHandOver = 8;

// A package's transfers, each with the place of its record. A whole file's transfer is made again from
// its record in its turn, or when it is prepared ahead, and not held meanwhile: a large tree's last
// package holds most of its files and would otherwise hold a transfer beside each record until the
// package ends. Any other transfer (a segment of a split file) is held, with its path, file and key
// left to its record where they are the record's.
class PackageTransfers {
public:
    static constexpr std::size_t kNoRecord = static_cast<std::size_t>(-1);

    // What the package's planning reads of a transfer.
    struct Figures {
        std::int64_t fileOffset = 0;
        std::int64_t byteCount = 0;
        bool completesLogicalFile = false;
    };

    PackageTransfers(std::vector<BackupEngineQueuedUploadTransfer> transfers,
                     const std::vector<BackupEngineQueuedUpload>& records,
                     const std::unordered_map<std::string_view, std::size_t>& recordsByPath)
        : records_(records), recordOf_(transfers.size(), kNoRecord), heldOf_(transfers.size(), kMadeFromRecord)
    {
        for (std::size_t index = 0; index < transfers.size(); ++index) {
            auto& transfer = transfers[index];
            const auto found = recordsByPath.find(transfer.sourcePath);
            if (found != recordsByPath.end())
                recordOf_[index] = found->second;
            keep(index, std::move(transfer));
        }
    }

    // Each record's own transfers, in the records' order: a record's whole file is made from it in
    // its turn, and only a split file's segments are held, as above.
    explicit PackageTransfers(const std::vector<BackupEngineQueuedUpload>& records) : records_(records)
    {
        for (std::size_t record = 0; record < records.size(); ++record) {
            // A whole file's one transfer is its record's by construction.
            if (records[record].payloadParts.empty()) {
                recordOf_.push_back(record);
                heldOf_.push_back(kMadeFromRecord);
                continue;
            }
            for (auto& transfer : queuedUploadTransfers(records[record])) {
                recordOf_.push_back(record);
                heldOf_.push_back(kMadeFromRecord);
                keep(recordOf_.size() - 1, std::move(transfer));
            }
        }
    }

    std::size_t size() const { return recordOf_.size(); }
    // The place of the transfer's record, kNoRecord for a file that is not in the package.
    std::size_t recordOf(std::size_t index) const { return recordOf_[index]; }
    Figures figures(std::size_t index) const
    {
        if (heldOf_[index] == kMadeFromRecord)
            return {0, records_[recordOf_[index]].size, true};
        const auto& transfer = held_[heldOf_[index]].transfer;
        return {transfer.fileOffset, transfer.byteCount, transfer.completesLogicalFile};
    }
    // The key the transfer creates, read where it is kept.
    std::string payloadKeyOf(std::size_t index) const
    {
        if (heldOf_[index] == kMadeFromRecord || (held_[heldOf_[index]].shared & kSharesKey))
            return records_[recordOf_[index]].payloadKey;
        return held_[heldOf_[index]].transfer.payloadKey;
    }
    // The whole transfer.
    BackupEngineQueuedUploadTransfer whole(std::size_t index) const
    {
        if (heldOf_[index] == kMadeFromRecord)
            return queuedWholeFileTransfer(records_[recordOf_[index]]);
        const auto& held = held_[heldOf_[index]];
        auto transfer = held.transfer;
        restore(transfer, held.shared, index);
        return transfer;
    }
    // The whole transfer for its turn; a held one is not held any longer.
    BackupEngineQueuedUploadTransfer takeTurn(std::size_t index)
    {
        if (heldOf_[index] == kMadeFromRecord)
            return whole(index);
        auto& held = held_[heldOf_[index]];
        auto transfer = std::exchange(held.transfer, {});
        restore(transfer, std::exchange(held.shared, 0), index);
        return transfer;
    }

private:
    static constexpr std::size_t kMadeFromRecord = static_cast<std::size_t>(-1);
    static constexpr std::uint8_t kSharesPath = 1;
    static constexpr std::uint8_t kSharesFile = 2;
    static constexpr std::uint8_t kSharesKey = 4;

    struct Held {
        BackupEngineQueuedUploadTransfer transfer;
        std::uint8_t shared = 0;
    };

    // Holds the transfer at `index` unless it is its record's whole file, which is made from the
    // record when it is read; a held one leaves its path, file and key to its record where they are
    // the record's.
    void keep(std::size_t index, BackupEngineQueuedUploadTransfer transfer)
    {
        const bool hasRecord = recordOf_[index] != kNoRecord;
        if (hasRecord) {
            const auto& record = records_[recordOf_[index]];
            if (record.payloadParts.empty() && transfer == queuedWholeFileTransfer(record))
                return;
        }
        heldOf_[index] = held_.size();
        std::uint8_t shared = 0;
        if (hasRecord) {
            const auto& record = records_[recordOf_[index]];
            shared = kSharesPath;
            if (transfer.fileURL == record.readURL())
                shared |= kSharesFile;
            if (transfer.payloadKey == record.payloadKey)
                shared |= kSharesKey;
            release(transfer, shared);
        }
        held_.push_back({std::move(transfer), shared});
    }

    static void release(BackupEngineQueuedUploadTransfer& transfer, std::uint8_t shared)
    {
        if (shared & kSharesPath)
            std::string().swap(transfer.sourcePath);
        if (shared & kSharesFile)
            std::string().swap(transfer.fileURL);
        if (shared & kSharesKey)
            std::string().swap(transfer.payloadKey);
    }
    void restore(BackupEngineQueuedUploadTransfer& transfer, std::uint8_t shared, std::size_t index) const
    {
        if (shared == 0)
            return;
        const auto& record = records_[recordOf_[index]];
        if (shared & kSharesPath)
            transfer.sourcePath = record.sourcePath.str();
        if (shared & kSharesFile)
            transfer.fileURL = record.readURL();
        if (shared & kSharesKey)
            transfer.payloadKey = record.payloadKey;
    }

    const std::vector<BackupEngineQueuedUpload>& records_;
    std::vector<std::size_t> recordOf_;
    // The place of each held transfer in `held_`, kMadeFromRecord for one made from its record.
    std::vector<std::size_t> heldOf_;
    std::vector<Held> held_;
};

// The whole files of a package prepared ahead on workers while the file before them is sent. Only a
// payload prepared in memory is kept ahead: one that needs temporary files, or whose early
// preparation failed, is prepared again in its own turn, so that its files and its error are those
// of that turn, as when nothing was prepared ahead.
class PreparationWindow {
public:
    // A whole file by its places in the package: its transfer and its queued record. They are read
    // only when the file is started, before its turn clears its transfer, so the package's records
    // are not held twice.
    struct Candidate {
        std::size_t transferIndex = 0;
        std::size_t queuedIndex = 0;
    };

    // A file prepared during the pause before the package is taken from `ahead` instead of again.
    PreparationWindow(std::vector<Candidate> candidates, const PackageTransfers& transfers,
                      const std::vector<BackupEngineQueuedUpload>& queuedUploads, std::stop_token token,
                      BackupEnginePayloadPreparationsAhead* ahead)
        : candidates_(std::move(candidates)), transfers_(transfers), queuedUploads_(queuedUploads),
          token_(std::move(token)), ahead_(ahead)
    {
    }

    // Starts the next preparations while the window has room. Small files go to a worker a group at a
    // time: one handed over as each slot frees woke a worker for each file, which cost the main thread
    // about as much as the file's preparation cost the worker. While the window still holds a group's
    // worth of files ahead, small files wait until a whole group fits (or the package's last ones do).
    void fill()
    {
        // Decided before any file is looked at, so that a turn that waits for room makes nothing.
        const std::size_t room = kPreparedAheadFiles - std::min(kPreparedAheadFiles, slots_.size());
        if (room < kFilesPerHandOver && slots_.size() >= kFilesPerHandOver &&
            next_ + room < candidates_.size() &&
            transfers_.figures(candidates_[next_].transferIndex).byteCount <= kGroupedFileBytes)
            return;
        std::vector<Slot> group;
        std::vector<std::function<std::optional<PreparedPayload>()>> works;
        std::int64_t groupBytes = 0;
        const auto startGroup = [&] {
            if (group.empty())
                return;
            auto results =
                WorkerResult<std::optional<PreparedPayload>>::startInOrder(std::move(works), token_);
            for (std::size_t index = 0; index < group.size(); ++index) {
                group[index].preparation = std::move(results[index]);
                slots_.push_back(std::move(group[index]));
            }
            next_ += group.size();
            group.clear();
            works.clear();
            groupBytes = 0;
        };
        for (std::size_t considered = next_; considered < candidates_.size(); ++considered) {
            if (slots_.size() + group.size() >= kPreparedAheadFiles)
                break;
            const auto& candidate = candidates_[considered];
            const auto bytes = std::max<std::int64_t>(0, transfers_.figures(candidate.transferIndex).byteCount);
            const bool alone = slots_.empty() && group.empty() && currentBytes_ == 0;
            if (!alone && heldBytes() + groupBytes + bytes > kPreparedAheadBytes)
                break;
            auto transfer = transfers_.whole(candidate.transferIndex);
            Slot slot;
            slot.transferIndex = candidate.transferIndex;
            slot.bytes = bytes;
            // The window's slots stay in the files' order: a group goes before any file behind it.
            if (auto taken = ahead_ ? ahead_->take(transfer) : std::nullopt) {
                startGroup();
                slot.madeBeforePackage = TaskHandle<std::optional<PreparedPayload>>::start(
                    [taken = std::move(*taken)](std::stop_token) { return taken.payload(); });
                slots_.push_back(std::move(slot));
                ++next_;
                continue;
            }
            // Started on a worker, and taken in the file's turn: the worker's end wakes the main thread
            // only when that turn already waits for it. The transfer is handed over, not copied, and the
            // file's path is split into its parts on the worker: both cost the main thread a few
            // allocations a file between one answer and the next PUT.
            auto work = [transfer = std::move(transfer),
                         file = queuedUploads_[candidate.queuedIndex].readURL(),
                         buffers = ahead_ ? ahead_->buffers() : nullptr]() -> std::optional<PreparedPayload> {
                verifyQueuedUploadSourceUnchanged(transfer);
                auto payload = TessellariumPayloadStorageCodec::preparePayloadInMemory(
                    std::filesystem::path(file), transfer.byteCount, buffers);
                // A payload in memory is sent from its bytes, and nothing here reads the source's name
                // it carries: let go of it on the worker rather than on the main thread after the PUT.
                if (payload && payload->uploadBytes)
                    payload->uploadURL.clear();
                verifyQueuedUploadSourceUnchanged(transfer);
                return payload;
            };
            if (bytes > kGroupedFileBytes) {
                startGroup();
                slot.preparation =
                    WorkerResult<std::optional<PreparedPayload>>::start(std::move(work), token_);
                slots_.push_back(std::move(slot));
                ++next_;
                continue;
            }
            // Made for a whole group at its first file: growing them one file at a time cost three
            // moves of each list for every group.
            if (group.empty()) {
                group.reserve(kFilesPerHandOver);
                works.reserve(kFilesPerHandOver);
            }
            group.push_back(std::move(slot));
            works.push_back(std::move(work));
            groupBytes += bytes;
            if (group.size() >= kFilesPerHandOver)
                startGroup();
        }
        startGroup();
    }

    // The transfer's payload when it was prepared ahead; nothing when it is to be prepared in its turn.
    // Its bytes count in the window until `finishCurrent`.
    QCoro::Task<std::optional<PreparedPayload>> take(std::size_t transferIndex, std::int64_t bytes)
    {
        currentBytes_ = std::max<std::int64_t>(0, bytes);
        // A file whose turn came before the window reached it is prepared in that turn and never
        // started here afterwards.
        while (next_ < candidates_.size() && candidates_[next_].transferIndex <= transferIndex)
            ++next_;
        while (!slots_.empty() && slots_.front().transferIndex < transferIndex)
            slots_.pop_front();
        if (slots_.empty() || slots_.front().transferIndex != transferIndex)
            co_return std::nullopt;
        auto slot = std::move(slots_.front());
        slots_.pop_front();
        std::optional<PreparedPayload> prepared;
        try {
            if (slot.preparation.isValid()) {
                auto result = slot.preparation.take(token_);
                prepared = co_await std::move(result);
            } else {
                auto result = slot.madeBeforePackage.takeResult();
                prepared = co_await std::move(result);
            }
        } catch (const CancellationError&) {
            throw;
        } catch (...) {
            if (token_.stop_requested())
                throw;
        }
        co_return prepared;
    }

    void finishCurrent() { currentBytes_ = 0; }

    // Whether the transfer's payload was prepared ahead and is ready now: taking it does not wait.
    bool isReady(std::size_t transferIndex) const
    {
        for (const auto& slot : slots_) {
            if (slot.transferIndex == transferIndex)
                return slot.preparation.isValid() ? slot.preparation.isReady()
                                                  : slot.madeBeforePackage.isFinished();
            if (slot.transferIndex > transferIndex)
                break;
        }
        return false;
    }

private:
    struct Slot {
        std::size_t transferIndex = 0;
        std::int64_t bytes = 0;
        // One of the two: made here, or taken from what the pause before the package prepared.
        WorkerResult<std::optional<PreparedPayload>> preparation;
        TaskHandle<std::optional<PreparedPayload>> madeBeforePackage;
    };

    std::int64_t heldBytes() const
    {
        std::int64_t held = currentBytes_;
        for (const auto& slot : slots_)
            held += slot.bytes;
        return held;
    }

    std::vector<Candidate> candidates_;
    const PackageTransfers& transfers_;
    const std::vector<BackupEngineQueuedUpload>& queuedUploads_;
    std::stop_token token_;
    BackupEnginePayloadPreparationsAhead* ahead_ = nullptr;
    std::size_t next_ = 0;
    std::deque<Slot> slots_;
    std::int64_t currentBytes_ = 0;
};

// A turn's file as its held-back steps and progress reports show it.
struct TurnShown {
    std::shared_ptr<const BackupEnginePayloadUploadNeeds> engine;
    std::string path;
};

// The live-state changes and activity lines that follow a verified transfer and announce the next
// one, in their order. A small file's PUT leaves the main thread waiting for the daemon, so what was
// held back since the last verified transfer runs once the next PUT is with its connection instead of
// between the two PUTs. Anything that could show something in between (a wait before the PUT, a
// retry, a failure, a file that is still being prepared or goes from a file, the package's end) lets
// it out first: every change and line comes in the order it came before, a few dozen microseconds
// later.
class HeldBackBookkeeping {
public:
    // From now on work waits for `release`.
    void hold() { holding_ = true; }

    // Runs the work now, or after what is held back.
    void add(std::function<void()> work)
    {
        if (!holding_) {
            work();
            return;
        }
        held_.push_back(std::move(work));
    }

    // Runs what is held back, in its order, and stops holding. The work may hold and add again
    // meanwhile, so it runs from a list of its own; the two lists trade places rather than being
    // made anew, which cost a few allocations as each turn's work was added.
    void release()
    {
        holding_ = false;
        if (held_.empty())
            return;
        auto running = std::exchange(held_, std::move(spare_));
        spare_.clear();
        const auto keepRoom = [&] {
            running.clear();
            if (running.capacity() > spare_.capacity())
                spare_ = std::move(running);
        };
        try {
            for (auto& work : running)
                work();
        } catch (...) {
            keepRoom();
            throw;
        }
        keepRoom();
    }

    // The same on a way out with an error of its own, which is the one that counts.
    void releaseQuietly() noexcept
    {
        try {
            release();
        } catch (...) {
        }
    }

    // What the next turn may make while the current turn's PUT is with the daemon: set for the
    // package, taken once per turn (`expectNextTurn`), and cleared when the package ends, however it
    // ends, so that a PUT that still says it is under way afterwards makes nothing.
    void setNextTurnAhead(std::function<void()> work) { nextTurnAhead_ = std::move(work); }
    void expectNextTurn() { nextTurnExpected_ = true; }
    void makeNextTurnAhead() noexcept
    {
        if (!std::exchange(nextTurnExpected_, false) || !nextTurnAhead_)
            return;
        try {
            nextTurnAhead_();
        } catch (...) {
            // Made again in its own turn, which meets the failure itself.
        }
    }

private:
    bool holding_ = false;
    std::vector<std::function<void()>> held_;
    // Empty, with the room a release left.
    std::vector<std::function<void()>> spare_;
    std::function<void()> nextTurnAhead_;
    bool nextTurnExpected_ = false;
};

// The retries' recoveries, with held-back bookkeeping let out before any of them says anything.
class ReleasingRetryEnvironment final : public BackupEnginePayloadUploadRetryEnvironment {
public:
    ReleasingRetryEnvironment(BackupEnginePayloadUploadRetryEnvironment& inner, HeldBackBookkeeping& held)
        : inner_(inner), held_(held)
    {
    }

    void setActivityDescription(const std::string& text) override
    {
        held_.release();
        inner_.setActivityDescription(text);
    }
    void appendActivity(const std::string& source, const std::string& text) override
    {
        held_.release();
        inner_.appendActivity(source, text);
    }
    void countRetry() override
    {
        held_.release();
        inner_.countRetry();
    }
    void recordOperationFailure(const std::string& message) override
    {
        held_.release();
        inner_.recordOperationFailure(message);
    }
    QCoro::Task<void> recoverForBackupPayloadUpload(std::stop_token token) override
    {
        held_.release();
        return inner_.recoverForBackupPayloadUpload(std::move(token));
    }
    QCoro::Task<void> recoverUploadAccountsForRetry(std::stop_token token) override
    {
        held_.release();
        return inner_.recoverUploadAccountsForRetry(std::move(token));
    }
    QCoro::Task<void> restartForDurableUploadRecovery(std::stop_token token) override
    {
        held_.release();
        return inner_.restartForDurableUploadRecovery(std::move(token));
    }
    QCoro::Task<void> prepareUploadRecovery(bool forceScan, std::stop_token token) override
    {
        held_.release();
        return inner_.prepareUploadRecovery(forceScan, std::move(token));
    }
    QCoro::Task<void> triggerForcedAutopilotScan(std::stop_token token) override
    {
        held_.release();
        return inner_.triggerForcedAutopilotScan(std::move(token));
    }
    void recordDaemonLastError(const std::string& text) override
    {
        held_.release();
        inner_.recordDaemonLastError(text);
    }
    // Neither says anything: the source check runs before every attempt, and its failure ends the
    // package, which lets out what is held back.
    void verifySourceUnchanged(const BackupEngineQueuedUploadTransfer& transfer) override
    {
        inner_.verifySourceUnchanged(transfer);
    }
    bool isProgramStopping() override { return inner_.isProgramStopping(); }

private:
    BackupEnginePayloadUploadRetryEnvironment& inner_;
    HeldBackBookkeeping& held_;
};

// Steps after a stored upload: the source check, then the record of a part in its build (only the
// next part of the plan raises the count, so a part sent again after a failed journal save is not
// counted twice) or of a whole file in its working entries. The transfer, its record and its shape are
// those of the turn that awaits this, which outlives it.
QCoro::Task<void> recordVerifiedTransfer(
    const BackupEnginePayloadUploadNeeds& engine, BackupEnginePayloadUploadRetryEnvironment& retries,
    const BackupEngineQueuedUploadTransfer& transfer, const BackupEngineQueuedUpload& queued,
    const std::optional<PreparedShape>& prepared, std::int64_t uploadSize,
    std::vector<BackupEngineWorkingEntry>& workingEntries, std::span<const std::size_t> candidates,
    std::shared_ptr<TaskHandle<std::string>> earlyDigest, std::stop_token token)
{
    retries.verifySourceUnchanged(transfer);
    if (!queued.payloadParts.empty()) {
        if (const auto* found = engine.multipartBuilds.find(transfer.sourcePath)) {
            auto build = *found;
            const auto partCount = static_cast<std::int64_t>(build.payloadParts.size());
            const bool isNextPart = build.completedPayloadPartCount < partCount &&
                                    build.payloadParts[static_cast<std::size_t>(build.completedPayloadPartCount)]
                                            .key == transfer.payloadKey;
            if (isNextPart && build.completedPayloadPartCount + 1 == partCount) {
                retries.verifySourceUnchanged(transfer);
                // The digest read while the multipart segments went up; the checks on both sides
                // stand as they stood around the hashing read.
                auto hashing = sourceDigest(earlyDigest, queued.readURL(), token);
                const auto digest = co_await std::move(hashing);
                retries.verifySourceUnchanged(transfer);
                build.completedPayloadPartCount = partCount;
                applyUploadedPayloadParts(build, workingEntries, digest);
                engine.multipartBuilds.erase(transfer.sourcePath);
            } else if (isNextPart) {
                build.completedPayloadPartCount += 1;
                engine.multipartBuilds.put(transfer.sourcePath, build);
            }
            engine.saveMultipartBuildJournal();
        }
        showProgress(engine, transfer.sourcePath, transfer.byteCount, transfer.byteCount, 0);
        co_return;
    }

    // The digest of the bytes the preparation read and sent, taken with nothing read in between: the
    // check above is the one after the upload, and a second and third look at the same moment found
    // what it found (two path walks more between each answer and the next PUT). A digest read now has
    // the check after its read as well, as it stood around the hashing read.
    // The turn's shape outlives this record, so its digest is read where it is.
    std::string digestRead;
    const std::string* digestOf = nullptr;
    if (prepared && prepared->contentSHA256) {
        digestOf = &*prepared->contentSHA256;
    } else {
        auto hashing = sourceDigest(earlyDigest, queued.readURL(), token);
        digestRead = co_await std::move(hashing);
        retries.verifySourceUnchanged(transfer);
        digestOf = &digestRead;
    }
    const std::string& digest = *digestOf;

    const auto primary = std::find_if(candidates.begin(), candidates.end(), [&](std::size_t index) {
        return workingEntries[index].path == transfer.sourcePath;
    });
    if (primary == candidates.end())
        throw BackupEngineError::withText(BackupEngineError::Kind::restoreSourceMissing, transfer.sourcePath);
    const auto identity = workingEntries[*primary].hardLinkIdentity();
    for (const std::size_t index : candidates) {
        auto& entry = workingEntries[index];
        const bool isSibling = identity && entry.hardLinkIdentity() &&
                               *entry.hardLinkIdentity() == *identity && entry.hardLinkPrimaryPath() &&
                               *entry.hardLinkPrimaryPath() == transfer.sourcePath;
        if (entry.path != transfer.sourcePath && !isSibling)
            continue;
        entry.payloadKey = transfer.payloadKey;
        entry.payloadParts.clear();
        entry.contentChecksumSHA256 = digest;
        entry.payloadEncoding = prepared ? prepared->encoding : TessellariumPayloadEncoding::raw;
        entry.storedSize = uploadSize;
        entry.setSparseExtents(prepared ? prepared->sparseExtents : std::vector<TessellariumSparseExtent>{});
        entry.hasModificationTimeMetadata = true;
        entry.hasOwnershipMetadata = true;
        entry.hasPOSIXPermissionsMetadata = true;
        entry.hasBSDFlagsMetadata = true;
        entry.hasExtendedAttributesMetadata = true;
        entry.hasACLMetadata = true;
    }
}

} // namespace

std::chrono::nanoseconds payloadPreparationWaitTime()
{
    return std::chrono::nanoseconds(preparationWaitNanoseconds.load(std::memory_order_relaxed));
}

std::unique_ptr<BackupEnginePayloadUploadEnvironment>
makeRenterdPayloadUploadEnvironment(RenterdService& service, const BackupEnginePayloadUploadNeeds& engine)
{
    return std::make_unique<RenterdPayloadUploadEnvironment>(service, engine);
}

QCoro::Task<void>
uploadQueuedPayloads(BackupEnginePayloadUploadNeeds needs, BackupEnginePayloadUploadEnvironment& environment,
                     std::vector<BackupEngineQueuedUploadTransfer> transfers,
                     std::vector<BackupEngineQueuedUpload> queuedUploads,
                     std::vector<BackupEngineWorkingEntry>& workingEntries, std::int64_t minShards,
                     std::int64_t totalShards, std::stop_token token,
                     BackupEnginePayloadPreparationsAhead* preparedBeforePackage,
                     std::optional<std::span<const std::size_t>> packageEntries, bool transfersFollowRecords)
{
    // The package's transfers go one at a time, each answered before the next is sent: the main thread
    // stays on one processor for them, where the local daemon's connection follows it, until the
    // package's uploads end (done, cancelled or failed).
    const eventloop::MainThreadSerialExchange serialExchange;
    // Shared with the presentation steps held back for later, which may run after this returns.
    const auto engine = std::make_shared<const BackupEnginePayloadUploadNeeds>(std::move(needs));
    // Both indexes name the package's own records by position and read their paths where the records
    // hold them: a large tree's last package holds most of its files, and copies of their paths as
    // keys would cost about as much as the records themselves.
    std::unordered_map<std::string_view, std::size_t> queuedByPath;
    queuedByPath.reserve(queuedUploads.size());
    for (std::size_t index = 0; index < queuedUploads.size(); ++index) {
        const std::string_view path = queuedUploads[index].sourcePath;
        if (!queuedByPath.emplace(path, index).second)
            throw BackupEngineError::stageFailed("FIFO payload upload",
                                                 "The upload package names " + std::string(path) + " twice.");
    }

    // The entries an uploaded file may fill in: its own and its hard links'. Found in one pass over
    // the pass's entries per package; a pass per uploaded file would make a large tree quadratic.
    // They are kept in one list grouped by queued record, in entry order within each group.
    // Given the package's entries, only those are looked at.
    std::vector<std::pair<std::size_t, std::size_t>> candidatePairs;
    candidatePairs.reserve(queuedUploads.size());
    const auto addCandidates = [&](std::size_t index) {
        const auto& entry = workingEntries[index];
        if (const auto own = queuedByPath.find(entry.path); own != queuedByPath.end())
            candidatePairs.emplace_back(own->second, index);
        if (entry.hardLinkPrimaryPath() && *entry.hardLinkPrimaryPath() != entry.path)
            if (const auto primary = queuedByPath.find(*entry.hardLinkPrimaryPath());
                primary != queuedByPath.end())
                candidatePairs.emplace_back(primary->second, index);
    };
    if (packageEntries && std::all_of(packageEntries->begin(), packageEntries->end(),
                                      [&](std::size_t index) { return index < workingEntries.size(); })) {
        for (const auto index : *packageEntries)
            addCandidates(index);
    } else {
        for (std::size_t index = 0; index < workingEntries.size(); ++index)
            addCandidates(index);
    }
    std::stable_sort(candidatePairs.begin(), candidatePairs.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<std::size_t> candidateIndexes;
    candidateIndexes.reserve(candidatePairs.size());
    std::vector<std::size_t> candidateStarts(queuedUploads.size() + 1, 0);
    for (const auto& [queuedIndex, entryIndex] : candidatePairs) {
        candidateIndexes.push_back(entryIndex);
        candidateStarts[queuedIndex + 1] += 1;
    }
    std::vector<std::pair<std::size_t, std::size_t>>().swap(candidatePairs);
    for (std::size_t index = 0; index < queuedUploads.size(); ++index)
        candidateStarts[index + 1] += candidateStarts[index];

    // Only a whole file goes through the codec; a part is sent as its raw stretch of the file.
    const auto isWholeFileOf = [](const auto& transfer, const BackupEngineQueuedUpload& queued) {
        return transfer.fileOffset == 0 && transfer.byteCount == queued.size && queued.payloadParts.empty();
    };
    // How many of the package's transfers each record still has to send: a record whose last one
    // is sent and recorded lets go of its file name, key and parts, as its transfers do.
    std::vector<std::size_t> transfersLeft(queuedUploads.size(), 0);
    PackageTransfers package = transfersFollowRecords
                                   ? PackageTransfers(queuedUploads)
                                   : PackageTransfers(std::move(transfers), queuedUploads, queuedByPath);
    // Both indexes are made: the records are reached by their places from here on.
    std::unordered_map<std::string_view, std::size_t>().swap(queuedByPath);
    std::vector<PreparationWindow::Candidate> candidatesAhead;
    // A large whole file is made with staged files, which the window keeps none of: without a start
    // ahead it would be compressed in its own turn, with nothing going up meanwhile. The next one is
    // started beside the files before it, one at a time, where the pauses keep their preparations.
    std::vector<std::size_t> largeFilesAhead;
    for (std::size_t index = 0; index < package.size(); ++index) {
        const auto record = package.recordOf(index);
        if (record == PackageTransfers::kNoRecord)
            continue;
        transfersLeft[record] += 1;
        const auto figures = package.figures(index);
        if (!isWholeFileOf(figures, queuedUploads[record]))
            continue;
        if (figures.byteCount <= TessellariumPayloadStorageCodec::kInMemoryPreparationLimit)
            candidatesAhead.push_back({index, record});
        else
            largeFilesAhead.push_back(index);
    }
    PreparationWindow window(std::move(candidatesAhead), package, queuedUploads, token,
                             preparedBeforePackage);
    std::size_t nextLargeFile = 0;
    // The large file last asked for: asked again only once a large file's turn may have made room
    // among the preparations, since making its transfer to ask cost each small file before it twice.
    constexpr std::size_t kNoneAsked = static_cast<std::size_t>(-1);
    std::size_t largeFileAsked = kNoneAsked;
    const auto startNextLargeFile = [&](std::size_t current) {
        while (nextLargeFile < largeFilesAhead.size() && largeFilesAhead[nextLargeFile] <= current)
            ++nextLargeFile;
        if (preparedBeforePackage && nextLargeFile < largeFilesAhead.size() &&
            largeFileAsked != nextLargeFile) {
            largeFileAsked = nextLargeFile;
            preparedBeforePackage->startLargeFile(package.whole(largeFilesAhead[nextLargeFile]), token);
        }
    };
    // A large file goes up as a multipart upload, and its digest is read on a worker while its
    // segments go: from its first segment on where the pass holds it across packages, else when this
    // package holds the segment that completes it.
    std::unordered_map<std::string, std::shared_ptr<TaskHandle<std::string>>> multipartDigests;
    for (std::size_t index = 0; index < package.size(); ++index) {
        const auto record = package.recordOf(index);
        if (record != PackageTransfers::kNoRecord && !queuedUploads[record].payloadParts.empty() &&
            package.figures(index).completesLogicalFile)
            multipartDigests.emplace(queuedUploads[record].sourcePath.str(), nullptr);
    }

    // Shared with the progress reports, which may come after the package.
    const auto heldBack = std::make_shared<HeldBackBookkeeping>();
    auto& held = *heldBack;
    ReleasingRetryEnvironment retries(environment.retries(), held);
    // Once a turn's PUT is under way, the requests of the turn after it are made while the daemon
    // stores this one's; that turn still starts only after this one is verified and recorded.
    std::size_t currentTurn = 0;
    held.setNextTurnAhead([&environment, &package, &currentTurn] {
        for (auto next = currentTurn + 1; next < package.size(); ++next)
            if (package.recordOf(next) != PackageTransfers::kNoRecord) {
                environment.prepareNextTransfer(package.payloadKeyOf(next));
                return;
            }
    });
    // The removals of sent payloads' staged files, each on a worker; the package ends, however it
    // ends, only once they are done.
    std::vector<QCoro::Task<void>> removals;
    std::exception_ptr failure;
    try {
        for (std::size_t transferIndex = 0; transferIndex < package.size(); ++transferIndex) {
            const std::size_t queuedIndex = package.recordOf(transferIndex);
            if (queuedIndex == PackageTransfers::kNoRecord)
                continue;
            currentTurn = transferIndex;
            held.expectNextTurn();
            auto transfer = package.takeTurn(transferIndex);
            const BackupEngineQueuedUpload& queued = queuedUploads[queuedIndex];
            window.fill();
            startNextLargeFile(transferIndex);
            std::shared_ptr<TaskHandle<std::string>> earlyDigest;
            const bool isSplitFilePart = !queued.payloadParts.empty();
            if (isSplitFilePart && preparedBeforePackage) {
                earlyDigest = preparedBeforePackage->splitFileDigest(transfer, queued.readURL(), token);
            } else if (const auto digest = multipartDigests.find(transfer.sourcePath);
                       digest != multipartDigests.end()) {
                if (!digest->second)
                    digest->second = std::make_shared<TaskHandle<std::string>>(TaskHandle<std::string>::start(
                        [file = std::filesystem::path(queued.readURL()), token](std::stop_token) {
                            return runDetached([file] { return sha256HexOfFile(file); }, token);
                        }));
                earlyDigest = digest->second;
            }

            const bool isWholeFile = isWholeFileOf(transfer, queued);
            // Only a file whose payload is ready in memory goes without a wait before its PUT: any
            // other first shows what came before it, as it always did.
            if (!isWholeFile || !window.isReady(transferIndex))
                held.release();

            // What the turn's held-back steps and progress reports show, shared by them: each of them
            // holding a copy of the path cost an allocation and a copy for each of them, and the
            // progress handler is copied on its way to the connection.
            const auto shown = std::make_shared<const TurnShown>(TurnShown{engine, transfer.sourcePath});
            const auto startedAt = tess::now();
            held.add([shown, total = transfer.byteCount, startedAt] {
                const auto& presenter = shown->engine;
                presenter->changeLiveState([&](BackupEngineLiveState& live) {
                    live.currentQueueItemPath = shown->path;
                    live.currentUploadBytesSent = 0;
                    live.currentUploadTotalBytes = total;
                    live.currentUploadSpeedBytesPerSecond = 0;
                });
                auto samples = presenter->uploadProgressSamples();
                samples.currentUploadStartedAt = startedAt;
                samples.currentUploadLastProgressAt = startedAt;
                samples.currentUploadLastProgressBytesSent = 0;
                presenter->storeUploadProgressSamples(samples);
            });

            std::optional<PreparedPayload> prepared;
            if (isWholeFile) {
                std::optional<PreparationWait> waiting(std::in_place);
                auto ahead = window.take(transferIndex, transfer.byteCount);
                prepared = co_await std::move(ahead);
                if (!prepared)
                    held.release();
                // A large file prepared during the pause before the package, with its digest.
                if (!prepared && preparedBeforePackage &&
                    transfer.byteCount > TessellariumPayloadStorageCodec::kInMemoryPreparationLimit)
                    if (auto taken = preparedBeforePackage->take(transfer)) {
                        earlyDigest = taken->digest();
                        auto early = taken->payload();
                        prepared = co_await std::move(early);
                    }
                if (!prepared) {
                    // A large file keeps the staged files; its digest is read beside them.
                    if (transfer.byteCount > TessellariumPayloadStorageCodec::kInMemoryPreparationLimit &&
                        !earlyDigest)
                        earlyDigest =
                            std::make_shared<TaskHandle<std::string>>(TaskHandle<std::string>::start(
                                [file = std::filesystem::path(queued.readURL()), token](std::stop_token) {
                                    return runDetached([file] { return sha256HexOfFile(file); }, token);
                                }));
                    auto preparation = runDetached(
                        [transfer, file = queued.readURL()] {
                            return prepareCheckedWholeFilePayload(transfer, file);
                        },
                        token);
                    prepared = co_await std::move(preparation);
                }
                waiting.reset();
                // The files behind this one are prepared while it is sent: handed to the workers once
                // its PUT is with the connection, so that waking a worker does not come before it.
                held.add([&window] { window.fill(); });
                // A large file's turn took its preparation, if one was made: there may be room now.
                if (transfer.byteCount > TessellariumPayloadStorageCodec::kInMemoryPreparationLimit)
                    largeFileAsked = kNoneAsked;
                startNextLargeFile(transferIndex);
            }
            BackupEnginePayloadUploadBody uploadBody;
            if (prepared && prepared->uploadBytes)
                uploadBody = BackupEnginePayloadUploadBody(prepared->uploadBytes);
            else if (prepared)
                uploadBody = BackupEnginePayloadUploadBody(prepared->uploadURL);
            const std::int64_t uploadSize = prepared ? prepared->storedSize : transfer.byteCount;
            // Only a payload in memory goes as one PUT that says when it is under way.
            if (uploadBody.bytes)
                uploadBody.underWay = [heldBack] {
                    heldBack->releaseQuietly();
                    heldBack->makeNextTurnAhead();
                };
            else
                held.release();

            if (prepared &&
                (prepared->encoding != TessellariumPayloadEncoding::raw || !prepared->sparseExtents.empty())) {
                const auto saving = std::max<std::int64_t>(0, prepared->originalSize - prepared->storedSize);
                held.add([line = "ZIRE prepared " + transfer.sourcePath + " as " +
                                 (prepared->encoding == TessellariumPayloadEncoding::lzfse ? "lzfse" : "raw") +
                                 " payload; stored " + std::to_string(prepared->storedSize) + " of " +
                                 std::to_string(prepared->originalSize) + " bytes, saving " +
                                 std::to_string(saving) + " bytes before Ziz3 Oreve protection."] {
                    logUpload(line);
                });
            }

            // The text is made where it is shown, behind the PUT when that is held back: only its
            // pieces are taken here.
            const auto part = std::find_if(queued.payloadParts.begin(), queued.payloadParts.end(),
                                           [&](const auto& p) { return p.key == transfer.payloadKey; });
            const std::size_t partNumber =
                part != queued.payloadParts.end()
                    ? static_cast<std::size_t>(part - queued.payloadParts.begin()) + 1
                    : 0;
            held.add([shown, partNumber, partCount = queued.payloadParts.size(),
                      multipart = queued.size >= kBackupEngineMultipartThresholdBytes] {
                const auto& path = shown->path;
                std::string text;
                if (partNumber != 0)
                    text = "Uploading part " + std::to_string(partNumber) + " of " +
                           std::to_string(partCount) + " for " + path + ".";
                else if (!multipart)
                    text = "Uploading " + path + " through renterd.";
                else
                    text = "Uploading " + path + " through renterd via multipart transfer.";
                shown->engine->changeLiveState(
                    [&](BackupEngineLiveState& live) { live.activityDescription = text; });
                logUpload(text);
            });

            BackupEngineUploadProgressHandler progress;
            if (isWholeFile)
                progress = [shown, heldBack](std::int64_t sent, std::int64_t total, double speed) {
                    heldBack->releaseQuietly();
                    showProgress(*shown->engine, shown->path, sent, total, speed);
                };
            // Both steps run only while this turn awaits its sending below, so they read the turn's own
            // transfer, record and shape instead of copies of them.
            auto operation = [&environment, &transfer, &queued, &uploadBody, uploadSize, minShards, totalShards,
                              &progress](std::stop_token attemptToken) {
                return environment.uploadTransfer(transfer, queued, uploadBody, uploadSize, minShards,
                                                  totalShards, progress, std::move(attemptToken));
            };
            std::optional<PreparedShape> shape;
            if (prepared)
                // Nothing after this reads the payload's extents or digest but the record of its upload.
                shape = PreparedShape{prepared->encoding, std::move(prepared->sparseExtents),
                                      std::move(prepared->contentSHA256)};
            const std::span<const std::size_t> candidates(candidateIndexes.data() + candidateStarts[queuedIndex],
                                                          candidateStarts[queuedIndex + 1] -
                                                              candidateStarts[queuedIndex]);
            auto afterAttempt = [engine, &retries, &held, &workingEntries, candidates, &transfer, &queued,
                                 &shape, uploadSize, &earlyDigest, token] {
                held.release();
                return recordVerifiedTransfer(*engine, retries, transfer, queued, shape, uploadSize,
                                              workingEntries, candidates, earlyDigest, token);
            };
            // The retries read only the payload's stored size and its staged files: the rest of it (its
            // source's path, digest and extents) is not copied for them.
            std::optional<PreparedPayload> forRetries;
            if (prepared) {
                forRetries.emplace();
                forRetries->storedSize = prepared->storedSize;
                forRetries->temporaryURLs = prepared->temporaryURLs;
            }
            auto sending = uploadTransferWithRetries(retries, transfer, std::move(forRetries),
                                                     std::move(operation), token, std::move(afterAttempt));
            // The attempt ran up to its first wait: the PUT is under way, and what was held back ran
            // as it went, or something before it waits (a setting, the bucket), and nothing it does
            // after that wait may come before what was held back.
            held.release();
            co_await std::move(sending);
            if (isSplitFilePart && preparedBeforePackage && transfer.completesLogicalFile)
                preparedBeforePackage->forgetSplitFileDigest(transfer.sourcePath);

            // What follows a verified transfer waits for the next PUT to be under way.
            held.hold();
            held.add([shown, completes = transfer.completesLogicalFile,
                      counted = static_cast<std::uint64_t>(std::max<std::int64_t>(0, transfer.byteCount))] {
                const auto& presenter = shown->engine;
                const auto& path = shown->path;
                // One change of the live state for the counts, the flow's speed and the file: its
                // observers are told once a file, of the state all three leave together.
                auto flowSamples = presenter->uploadProgressSamples();
                presenter->changeLiveState([&](BackupEngineLiveState& live) {
                    live.currentFlowUploadedPayloadPartCount += 1;
                    live.currentFlowUploadedPayloadBytesUsed += counted;
                    live.currentBatchUploadedPayloadPartCount += 1;
                    live.currentBatchUploadedPayloadBytesUsed += counted;
                    trackFlowUploadProgress(flowSamples, live, live.currentFlowUploadedPayloadBytesUsed,
                                            tess::now());
                    if (completes) {
                        live.uploadedFileCount += 1;
                        live.currentFlowUploadedPayloadFileCount += 1;
                        live.currentBatchUploadedPayloadFileCount += 1;
                    }
                });
                presenter->storeUploadProgressSamples(flowSamples);

                if (completes) {
                    logUpload("Verified renterd upload for " + path + ".");
                } else {
                    logUpload("Verified renterd upload for one staged part of " + path + ".");
                }
            });
            // A large payload's staged files go on a worker: unlinking a file of tens of megabytes held
            // the next PUT back by milliseconds. Every removal is awaited before the package ends.
            if (prepared && !prepared->temporaryURLs.empty())
                removals.push_back(
                    runDetached([staged = std::move(*prepared)] { staged.removeTemporaryFiles(); }));
            else if (prepared)
                prepared->removeTemporaryFiles();
            window.finishCurrent();
            // A record whose last transfer is sent is not read again: its texts go while the rest of
            // the package is sent, as the entries gain their checksums.
            if (--transfersLeft[queuedIndex] == 0) {
                auto& done = queuedUploads[queuedIndex];
                done.sourcePath.clear();
                done.fileURL.clear();
                done.payloadKey.clear();
                done.payloadParts.clear();
            }
        }
    } catch (...) {
        held.releaseQuietly();
        failure = std::current_exception();
    }
    held.setNextTurnAhead({});
    for (auto& removal : removals)
        co_await std::move(removal);
    if (failure)
        std::rethrow_exception(failure);
    held.release();
    engine->resetCurrentUploadPresentation();
}

} // namespace tess
