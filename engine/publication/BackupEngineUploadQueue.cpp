#include "engine/publication/BackupEngineUploadQueue.h"

#include <algorithm>
#include <utility>

namespace tess {

namespace {

// Below this many records a queue's left places are not worth moving the others for.
constexpr std::size_t kCompactionFloor = 1024;

} // namespace

std::size_t completedPartIndex(const BackupEngineQueuedUpload& upload)
{
    const auto count = static_cast<std::int64_t>(upload.payloadParts.size());
    return static_cast<std::size_t>(std::clamp<std::int64_t>(upload.completedPayloadPartCount, 0, count));
}

std::uint64_t remainingPayloadBytes(const BackupEngineQueuedUpload& upload)
{
    const auto nonNegative = [](std::int64_t value) {
        return value > 0 ? static_cast<std::uint64_t>(value) : 0;
    };
    if (upload.payloadParts.empty())
        return nonNegative(upload.size);
    std::uint64_t total = 0;
    for (auto i = completedPartIndex(upload); i < upload.payloadParts.size(); ++i)
        total += nonNegative(upload.payloadParts[i].size);
    return total;
}

void addRemainingPayloadBytes(std::uint64_t& accumulator, const BackupEngineQueuedUpload& upload)
{
    accumulator += remainingPayloadBytes(upload);
}

void addRemainingPayloadPartCount(std::int64_t& accumulator, const BackupEngineQueuedUpload& upload)
{
    if (upload.payloadParts.empty()) {
        accumulator += upload.size > 0 ? 1 : 0;
        return;
    }
    accumulator += static_cast<std::int64_t>(upload.payloadParts.size() - completedPartIndex(upload));
}

BackupEngineUploadQueue::BackupEngineUploadQueue(std::vector<BackupEngineQueuedUpload> records)
    : records_(std::move(records))
{
    recount();
}

BackupEngineUploadQueue& BackupEngineUploadQueue::operator=(std::vector<BackupEngineQueuedUpload> records)
{
    records_ = std::move(records);
    head_ = 0;
    recount();
    return *this;
}

BackupEngineUploadQueue::BackupEngineUploadQueue(BackupEngineUploadQueue&& other) noexcept
    : records_(std::move(other.records_)), head_(std::exchange(other.head_, 0)),
      remainingBytes_(std::exchange(other.remainingBytes_, 0)),
      remainingPartCount_(std::exchange(other.remainingPartCount_, 0))
{
    other.records_.clear();
}

BackupEngineUploadQueue& BackupEngineUploadQueue::operator=(BackupEngineUploadQueue&& other) noexcept
{
    if (this == &other)
        return *this;
    records_ = std::move(other.records_);
    other.records_.clear();
    head_ = std::exchange(other.head_, 0);
    remainingBytes_ = std::exchange(other.remainingBytes_, 0);
    remainingPartCount_ = std::exchange(other.remainingPartCount_, 0);
    return *this;
}

void BackupEngineUploadQueue::add(const BackupEngineQueuedUpload& record)
{
    addRemainingPayloadBytes(remainingBytes_, record);
    addRemainingPayloadPartCount(remainingPartCount_, record);
}

void BackupEngineUploadQueue::subtract(const BackupEngineQueuedUpload& record)
{
    std::uint64_t bytes = 0;
    std::int64_t parts = 0;
    addRemainingPayloadBytes(bytes, record);
    addRemainingPayloadPartCount(parts, record);
    remainingBytes_ -= std::min(bytes, remainingBytes_);
    remainingPartCount_ -= std::min(parts, remainingPartCount_);
}

void BackupEngineUploadQueue::recount()
{
    remainingBytes_ = 0;
    remainingPartCount_ = 0;
    for (const auto& record : records())
        add(record);
}

void BackupEngineUploadQueue::dropFront(std::size_t count)
{
    count = std::min(count, size());
    for (std::size_t i = 0; i < count; ++i) {
        auto& record = records_[head_ + i];
        subtract(record);
        // The record's texts go now, not when its place is given back.
        record = BackupEngineQueuedUpload{};
    }
    head_ += count;
    if (empty()) {
        records_.clear();
        records_.shrink_to_fit();
        head_ = 0;
        remainingBytes_ = 0;
        remainingPartCount_ = 0;
        return;
    }
    // Moving the records left is paid for by the packages that took at least as many before them.
    // They move within the list's own room, which goes once the queue is empty: a list of their
    // exact size made beside it would hold a large tree's remaining records twice at once, above
    // what the whole queue held when it was full.
    if (head_ >= kCompactionFloor && head_ >= size()) {
        records_.erase(records_.begin(), records_.begin() + static_cast<std::ptrdiff_t>(head_));
        head_ = 0;
    }
}

void BackupEngineUploadQueue::replace(std::size_t index, BackupEngineQueuedUpload record)
{
    auto& place = records_.at(head_ + index);
    subtract(place);
    add(record);
    place = std::move(record);
}

std::vector<BackupEngineQueuedUpload> BackupEngineUploadQueue::take()
{
    auto records = std::move(records_);
    records_.clear();
    records.erase(records.begin(), records.begin() + static_cast<std::ptrdiff_t>(head_));
    head_ = 0;
    remainingBytes_ = 0;
    remainingPartCount_ = 0;
    return records;
}

bool BackupEngineUploadQueue::operator==(const BackupEngineUploadQueue& other) const
{
    const auto mine = records();
    const auto theirs = other.records();
    return std::equal(mine.begin(), mine.end(), theirs.begin(), theirs.end());
}

} // namespace tess
