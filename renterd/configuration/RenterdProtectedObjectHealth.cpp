/*
 * Measures a set of referenced objects against the listings of two buckets and reduces the result
 * to counts and a lowest health. The tally's constructors pack the trimmed keys into one buffer
 * and sort small entries that point into it; add() then finds each listed object by binary search,
 * and snapshot() sums up what was found. That search relies on the sorted order, which add() and
 * forget() keep by changing only the findings. Beside the tally stand a digest that identifies a
 * selection and two functions that walk a bucket page by page.
 */
#include "renterd/configuration/RenterdProtectedObjectHealth.h"

#include "core/runtime/Cancellation.h"
#include "platform/base/Crypto.h"

#include <algorithm>
#include <cmath>
#include <tuple>
#include <utility>

namespace tess {

namespace {

// The result is a view into the caller's characters and lives no longer than they do. Slashes
// inside the key stay: "/a//b/" becomes "a//b".
std::string_view withoutSurroundingSlashes(std::string_view key)
{
    const auto first = key.find_first_not_of('/');
    // An empty key, or one made of slashes alone, ends here as an empty view; substr() would throw
    // if it were given npos as its start.
    if (first == std::string_view::npos)
        return {};
    const auto last = key.find_last_not_of('/');
    return key.substr(first, last - first + 1);
}

// The parameters are taken by value because a coroutine outlives the call that starts it: the
// copies stay in its frame until the walk has ended.
QCoro::Task<void> walkBucket(RenterdBucketObjectWalker walker, std::string bucket,
                             RenterdLaunchConfiguration configuration, std::string apiPassword,
                             RenterdBucketObjectPageConsumer consume, std::stop_token token)
{
    // Thrown inside a coroutine, this reaches the caller when the task is awaited, not at the
    // call. An empty std::function would otherwise throw bad_function_call, which does not read as
    // a cancellation.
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
        // Shifting fixes the order as lowest byte first, whatever the machine's own byte order:
        // 258 becomes 2, 1 and six zeros.
        std::array<std::uint8_t, 8> bytes{};
        for (std::size_t i = 0; i < bytes.size(); ++i)
            bytes[i] = static_cast<std::uint8_t>(value >> (8 * i));
        digest.update(crypto::ByteView(bytes.data(), bytes.size()));
    };
    appendCount(selection.references.size());
    for (const auto& reference : selection.references) {
        const std::uint8_t bucket = reference.objectNamespace == RenterdProtectedObjectNamespace::warp ? 1 : 0;
        digest.update(crypto::ByteView(&bucket, 1));
        // The length ahead of the key marks where the key ends, so its bytes cannot pass for the
        // next reference's namespace or length. The key is hashed untrimmed: "/a" and "a" give
        // different digests although the tally matches them alike.
        appendCount(reference.key.size());
        digest.update(reference.key);
    }
    const std::uint8_t complete = selection.isComplete ? 1 : 0;
    digest.update(crypto::ByteView(&complete, 1));
    return digest.finish();
}

const RenterdProtectedObjectReferenceSelectionDigest& digestOfEmptyCompleteProtectedObjectReferenceSelection()
{
    // A function-local static is made on the first call, and only once even when threads race for
    // it, so the returned reference stays good for later callers.
    static const RenterdProtectedObjectReferenceSelectionDigest digest =
        digestOfProtectedObjectReferenceSelection({{}, true});
    return digest;
}

RenterdProtectedObjectHealthTally::RenterdProtectedObjectHealthTally(
    const std::set<RenterdProtectedObjectReference>& references, bool isComplete)
    : isComplete_(isComplete)
{
    // The trimmed lengths are summed first so that the key buffer is allocated once at its final
    // size instead of being copied as it grows.
    std::size_t keyBytes = 0;
    for (const auto& reference : references)
        keyBytes += withoutSurroundingSlashes(reference.key).size();
    entries_.reserve(references.size());
    keys_.reserve(keyBytes);
    for (const auto& reference : references)
        append(reference.objectNamespace, withoutSurroundingSlashes(reference.key));
    sortEntries();
}

RenterdProtectedObjectHealthTally::RenterdProtectedObjectHealthTally(
    std::set<RenterdProtectedObjectReference>&& references, bool isComplete)
    : isComplete_(isComplete)
{
    // The sizes have to be taken before the loop below, which empties the set.
    std::size_t keyBytes = 0;
    for (const auto& reference : references)
        keyBytes += withoutSurroundingSlashes(reference.key).size();
    entries_.reserve(references.size());
    keys_.reserve(keyBytes);
    // Each reference goes as its key is copied, so that a large selection is never held whole beside
    // its entries.
    while (!references.empty()) {
        // extract() unlinks the node without copying its key. The node must outlive the append()
        // call, since the trimmed key is a view into it; it is freed at the end of each round.
        auto node = references.extract(references.begin());
        append(node.value().objectNamespace, withoutSurroundingSlashes(node.value().key));
    }
    sortEntries();
}

// Entries hold offsets rather than pointers, so they survive a reallocation of the buffer; a view
// returned here would not.
std::string_view RenterdProtectedObjectHealthTally::keyOf(const Entry& entry) const
{
    return {keys_.data() + entry.keyOffset, entry.keyLength};
}

void RenterdProtectedObjectHealthTally::append(RenterdProtectedObjectNamespace objectNamespace,
                                               std::string_view trimmedKey)
{
    // The offset is the buffer's size before the key goes in, so the entry must be pushed first.
    // After "abc" at offset 0, "de" gets offset 3 and length 2.
    entries_.push_back({.keyOffset = keys_.size(),
                        .keyLength = static_cast<std::uint32_t>(trimmedKey.size()),
                        .objectNamespace = static_cast<std::uint8_t>(objectNamespace)});
    keys_.insert(keys_.end(), trimmedKey.begin(), trimmedKey.end());
}

void RenterdProtectedObjectHealthTally::sortEntries()
{
    // The set orders by the untrimmed keys; two references may trim to the same key, and both count.
    const auto before = [this](const Entry& a, const Entry& b) {
        // The namespace leads, so the entries of a bucket lie side by side. "/b" comes before "a"
        // in the set, as "/" is the smaller character, but after it once trimmed; that is the case
        // that needs the sort.
        return std::pair(a.objectNamespace, keyOf(a)) < std::pair(b.objectNamespace, keyOf(b));
    };
    // The set's order is nearly always this one already (only surrounding slashes move a key).
    if (!std::is_sorted(entries_.begin(), entries_.end(), before))
        std::stable_sort(entries_.begin(), entries_.end(), before);
}

void RenterdProtectedObjectHealthTally::add(RenterdProtectedObjectNamespace bucket,
                                            const std::vector<RenterdObjectMetadata>& page)
{
    using Key = std::pair<std::uint8_t, std::string_view>;
    // equal_range() compares in both directions, entry with key and key with entry, hence the two
    // overloads. They must order exactly as sortEntries() does, or the search would miss entries.
    struct Order {
        const RenterdProtectedObjectHealthTally& tally;
        bool operator()(const Entry& entry, const Key& key) const
        {
            return Key(entry.objectNamespace, tally.keyOf(entry)) < key;
        }
        bool operator()(const Key& key, const Entry& entry) const
        {
            return key < Key(entry.objectNamespace, tally.keyOf(entry));
        }
    };
    for (const auto& object : page) {
        const Key key{static_cast<std::uint8_t>(bucket), withoutSurroundingSlashes(object.key)};
        // The range is empty for an object that is not referenced, which is then passed over. It
        // holds several entries when references such as "/a" and "a" trim to one key.
        const auto [first, last] = std::equal_range(entries_.begin(), entries_.end(), key, Order{*this});
        for (auto entry = first; entry != last; ++entry) {
            // Findings are overwritten without a comparison, so a later object lacking a health
            // also wipes out one found earlier.
            entry->isPresent = true;
            entry->hasHealth = object.health.has_value();
            entry->health = object.health.value_or(0);
        }
    }
}

void RenterdProtectedObjectHealthTally::forget(RenterdProtectedObjectNamespace bucket)
{
    for (auto& entry : entries_) {
        if (entry.objectNamespace != static_cast<std::uint8_t>(bucket))
            continue;
        // The entry and its place in the order remain, so the bucket can be walked again with
        // add(). Until then its references count as missing.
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
        // Missing and present add up to the reference count, and unresolved is a part of present.
        // With one reference absent, one without a health and one at 1.5, the result is 1 missing,
        // 2 present, 1 unresolved and a minimum of 1.5.
        if (!entry.isPresent) {
            ++snapshot.missingCount;
            continue;
        }
        ++snapshot.presentCount;
        // A NaN must not reach the minimum: every comparison with it is false, so as the first
        // value it would stay there for good.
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
    // The order of the two calls does not matter, because the namespace is part of the search key
    // and a listing touches only its own bucket's entries.
    tally.add(RenterdProtectedObjectNamespace::backup, backupObjects);
    tally.add(RenterdProtectedObjectNamespace::warp, warpObjects);
    return tally.snapshot(calculatedAt);
}

QCoro::Task<void> walkProtectedBackupBucketObjects(RenterdBucketObjectWalker walker,
                                                   RenterdLaunchConfiguration configuration, std::string apiPassword,
                                                   RenterdBucketObjectPageConsumer consume, std::stop_token token)
{
    // This function is no coroutine itself: the arguments move on into walkBucket()'s frame, so
    // nothing refers to this call's parameters after it returns.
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
