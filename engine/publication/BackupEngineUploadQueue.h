#pragma once

#include "engine/scan/BackupEngineSourceScan.h"

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace tess {

// What is left to send of one queued upload: its parts from the first not completed yet (the whole
// payload when it has none), in bytes and in objects.
std::size_t completedPartIndex(const BackupEngineQueuedUpload& upload);
std::uint64_t remainingPayloadBytes(const BackupEngineQueuedUpload& upload);
void addRemainingPayloadBytes(std::uint64_t& accumulator, const BackupEngineQueuedUpload& upload);
void addRemainingPayloadPartCount(std::int64_t& accumulator, const BackupEngineQueuedUpload& upload);

// The files still to feed, in feeding order. Packages are taken from the head, and a package that
// begins a split file puts what remains of it back in its place; the queue keeps the sums of what it
// holds as records come and go, so neither a package's planning nor its counts walk the records
// behind the head, and the records behind it are never shifted forward for each package: a large
// tree's queue would otherwise cost its whole length once per package.
class BackupEngineUploadQueue {
public:
    BackupEngineUploadQueue() = default;
    // Implicit: a scan's list becomes the queue as it is.
    BackupEngineUploadQueue(std::vector<BackupEngineQueuedUpload> records);
    BackupEngineUploadQueue& operator=(std::vector<BackupEngineQueuedUpload> records);
    BackupEngineUploadQueue(BackupEngineUploadQueue&& other) noexcept;
    BackupEngineUploadQueue& operator=(BackupEngineUploadQueue&& other) noexcept;
    BackupEngineUploadQueue(const BackupEngineUploadQueue&) = default;
    BackupEngineUploadQueue& operator=(const BackupEngineUploadQueue&) = default;
    ~BackupEngineUploadQueue() = default;

    std::size_t size() const { return records_.size() - head_; }
    bool empty() const { return head_ == records_.size(); }
    const BackupEngineQueuedUpload& operator[](std::size_t index) const { return records_[head_ + index]; }
    const BackupEngineQueuedUpload& front() const { return records_[head_]; }
    std::span<const BackupEngineQueuedUpload> records() const
    {
        return std::span<const BackupEngineQueuedUpload>(records_).subspan(head_);
    }
    auto begin() const { return records().begin(); }
    auto end() const { return records().end(); }

    // What the records still have to upload: bytes, and objects (whole payloads and parts).
    std::uint64_t remainingBytes() const { return remainingBytes_; }
    std::int64_t remainingPartCount() const { return remainingPartCount_; }

    // Removes the first `count` records (all of them when there are fewer).
    void dropFront(std::size_t count);
    // Puts `record` in the place of the record at `index`.
    void replace(std::size_t index, BackupEngineQueuedUpload record);
    // Every record, in order; the queue is left empty.
    std::vector<BackupEngineQueuedUpload> take();

    bool operator==(const BackupEngineUploadQueue& other) const;

private:
    void add(const BackupEngineQueuedUpload& record);
    void subtract(const BackupEngineQueuedUpload& record);
    void recount();

    std::vector<BackupEngineQueuedUpload> records_;
    // The records before it left the queue; their places are taken back once they are half of it,
    // and the list's room goes when the queue is empty.
    std::size_t head_ = 0;
    std::uint64_t remainingBytes_ = 0;
    std::int64_t remainingPartCount_ = 0;
};

} // namespace tess
