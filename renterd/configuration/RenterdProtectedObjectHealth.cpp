#include "renterd/configuration/RenterdProtectedObjectHealth.h"

#include "core/runtime/Cancellation.h"
#include "platform/base/Crypto.h"

#include <algorithm>
#include <cmath>
#include <tuple>
#include <utility>

namespace tess {

namespace {

std::string_view withoutSurroundingSlashes(std::string_view key)
{
    const auto first = key.find_first_not_of('/');
    if (first == std::string_view::npos)
        return {};
    const auto last = key.find_last_not_of('/');
    return key.substr(first, last - first + 1);
}

QCoro::Task<void> walkBucket(RenterdBucketObjectWalker walker, std::string bucket,
                             RenterdLaunchConfiguration configuration, std::string apiPassword,
                             RenterdBucketObjectPageConsumer consume, std::stop_token token)
{
    if (!walker)
        throw CancellationError();
    auto walking = walker(std::move(bucket), std::move(configuration), std::move(apiPassword), std::move(consume), token);
    co_await std::move(walking);
}

} // namespace

RenterdProtectedObjectReferenceSelectionDigest
digestOfProtectedObjectReferenceSelection(const RenterdProtectedObjectReferenceSelection& selection)
{
    crypto::Sha256 digest;
    const auto appendCount = [&digest](std::uint64_t value) {
        std::array<std::uint8_t, 8> bytes{};
        for (std::size_t i = 0; i < bytes.size(); ++i)
            bytes[i] = static_cast<std::uint8_t>(value >> (8 * i));
        digest.update(crypto::ByteView(bytes.data(), bytes.size()));
    };
    appendCount(selection.references.size());
    for (const auto& reference : selection.references) {
        const std::uint8_t bucket = reference.objectNamespace == RenterdProtectedObjectNamespace::warp ? 1 : 0;
        digest.update(crypto::ByteView(&bucket, 1));
        appendCount(reference.key.size());
        digest.update(reference.key);
    }
    const std::uint8_t complete = selection.isComplete ? 1 : 0;
    digest.update(crypto::ByteView(&complete, 1));
    return digest.finish();
}

const RenterdProtectedObjectReferenceSelectionDigest& digestOfEmptyCompleteProtectedObjectReferenceSelection()
{
    static const RenterdProtectedObjectReferenceSelectionDigest digest =
        digestOfProtectedObjectReferenceSelection({{}, true});
    return digest;
}

RenterdProtectedObjectHealthTally::RenterdProtectedObjectHealthTally(
    const std::set<RenterdProtectedObjectReference>& references, bool isComplete)
    : isComplete_(isComplete)
{
    entries_.reserve(references.size());
    for (const auto& reference : references)
        entries_.push_back({.key = std::string(withoutSurroundingSlashes(reference.key)),
                            .objectNamespace = reference.objectNamespace});
    sortEntries();
}

RenterdProtectedObjectHealthTally::RenterdProtectedObjectHealthTally(
    std::set<RenterdProtectedObjectReference>&& references, bool isComplete)
    : isComplete_(isComplete)
{
    entries_.reserve(references.size());
    while (!references.empty()) {
        auto node = references.extract(references.begin());
        auto& reference = node.value();
        std::string key = std::move(reference.key);
        // Trimmed where it is, without a second string.
        const std::string_view trimmed = withoutSurroundingSlashes(key);
        const std::size_t first = trimmed.empty() ? 0 : static_cast<std::size_t>(trimmed.data() - key.data());
        key.erase(first + trimmed.size());
        key.erase(0, first);
        entries_.push_back({.key = std::move(key), .objectNamespace = reference.objectNamespace});
    }
    sortEntries();
}

void RenterdProtectedObjectHealthTally::sortEntries()
{
    // The set orders by the untrimmed keys; two references may trim to the same key, and both count.
    std::stable_sort(entries_.begin(), entries_.end(), [](const Entry& a, const Entry& b) {
        return std::tie(a.objectNamespace, a.key) < std::tie(b.objectNamespace, b.key);
    });
}

void RenterdProtectedObjectHealthTally::add(RenterdProtectedObjectNamespace bucket,
                                            const std::vector<RenterdObjectMetadata>& page)
{
    struct Order {
        bool operator()(const Entry& entry, const std::pair<RenterdProtectedObjectNamespace, std::string_view>& key) const
        {
            return std::pair(entry.objectNamespace, std::string_view(entry.key)) < key;
        }
        bool operator()(const std::pair<RenterdProtectedObjectNamespace, std::string_view>& key, const Entry& entry) const
        {
            return key < std::pair(entry.objectNamespace, std::string_view(entry.key));
        }
    };
    for (const auto& object : page) {
        const std::pair key{bucket, withoutSurroundingSlashes(object.key)};
        const auto [first, last] = std::equal_range(entries_.begin(), entries_.end(), key, Order());
        for (auto entry = first; entry != last; ++entry) {
            entry->isPresent = true;
            entry->hasHealth = object.health.has_value();
            entry->health = object.health.value_or(0);
        }
    }
}

void RenterdProtectedObjectHealthTally::forget(RenterdProtectedObjectNamespace bucket)
{
    for (auto& entry : entries_) {
        if (entry.objectNamespace != bucket)
            continue;
        entry.isPresent = false;
        entry.hasHealth = false;
        entry.health = 0;
    }
}

RenterdProtectedObjectHealthSnapshot
RenterdProtectedObjectHealthTally::snapshot(std::chrono::system_clock::time_point calculatedAt) const
{
    RenterdProtectedObjectHealthSnapshot snapshot;
    for (const auto& entry : entries_) {
        if (!entry.isPresent) {
            ++snapshot.missingCount;
            continue;
        }
        ++snapshot.presentCount;
        if (!entry.hasHealth || !std::isfinite(entry.health)) {
            ++snapshot.unresolvedHealthCount;
            continue;
        }
        if (!snapshot.minimumHealth || entry.health < *snapshot.minimumHealth)
            snapshot.minimumHealth = entry.health;
    }
    snapshot.referenceCount = static_cast<std::int64_t>(entries_.size());
    snapshot.isReferenceSetComplete = isComplete_;
    snapshot.calculatedAt = calculatedAt;
    return snapshot;
}

RenterdProtectedObjectHealthSnapshot
makeProtectedObjectHealthSnapshot(const std::set<RenterdProtectedObjectReference>& references, bool isComplete,
                                  const std::vector<RenterdObjectMetadata>& backupObjects,
                                  const std::vector<RenterdObjectMetadata>& warpObjects,
                                  std::chrono::system_clock::time_point calculatedAt)
{
    RenterdProtectedObjectHealthTally tally(references, isComplete);
    tally.add(RenterdProtectedObjectNamespace::backup, backupObjects);
    tally.add(RenterdProtectedObjectNamespace::warp, warpObjects);
    return tally.snapshot(calculatedAt);
}

QCoro::Task<void> walkProtectedBackupBucketObjects(RenterdBucketObjectWalker walker,
                                                   RenterdLaunchConfiguration configuration, std::string apiPassword,
                                                   RenterdBucketObjectPageConsumer consume, std::stop_token token)
{
    return walkBucket(std::move(walker), "tessellarium", std::move(configuration), std::move(apiPassword),
                      std::move(consume), token);
}

QCoro::Task<void> walkProtectedWarpBucketObjects(RenterdBucketObjectWalker walker,
                                                 RenterdLaunchConfiguration configuration, std::string apiPassword,
                                                 RenterdBucketObjectPageConsumer consume, std::stop_token token)
{
    return walkBucket(std::move(walker), "tessellarium-warped", std::move(configuration), std::move(apiPassword),
                      std::move(consume), token);
}

} // namespace tess
