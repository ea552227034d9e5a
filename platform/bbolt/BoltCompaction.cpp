/*
 * Copies one database into another by walking the source depth first and writing what it meets
 * into batched destination transactions. The walker reports a bucket before its contents, so the
 * visitor can create that bucket before anything has to go inside it. The visitor shares the
 * current destination transaction and a running byte count, and replaces both when a batch is
 * full. One read transaction on the source stays open for the whole walk.
 */
#include "platform/bbolt/BoltCompaction.h"

#include "platform/bbolt/BoltDB.h"

#include <cstdio>

namespace tess::bbolt {

// `fillPercent` appears in the message for invalidFillPercent and is ignored for the other kinds.
BoltCompactionError::BoltCompactionError(Kind kind, double fillPercent) : kind_(kind)
{
    switch (kind) {
    case Kind::invalidFillPercent: {
        char text[64];
        std::snprintf(text, sizeof text, "%.2f", fillPercent);
        message_ = std::string("invalid compaction fill percent ") + text;
        break;
    }
    case Kind::destinationBucketPathMissing:
        message_ = "compaction destination bucket path is missing";
        break;
    case Kind::destinationBucketMissing:
        message_ = "compaction destination bucket is missing";
        break;
    }
}

void walkBoltBucket(BoltBucket& bucket, const std::vector<std::string>& path, std::string_view key,
                    std::optional<std::string_view> value, std::uint64_t sequence, const BoltWalkVisit& visit)
{
    visit(path, key, value, sequence);
    if (value) {
        return;
    }
    // With no value, `bucket` is the bucket that `key` names, so its entries get a path one step
    // longer: path {a} and key b give {a, b}.
    std::vector<std::string> inner = path;
    inner.emplace_back(key);
    BoltCursor cursor = bucket.cursor();
    for (auto entry = cursor.first(); entry; entry = cursor.next()) {
        if (entry->value) {
            walkBoltBucket(bucket, inner, entry->key, entry->value, bucket.sequence(), visit);
        } else if (BoltBucket* child = bucket.bucket(entry->key)) {
            walkBoltBucket(*child, inner, entry->key, std::nullopt, child->sequence(), visit);
        }
    }
}

void copyBoltDBWithFillPercent(BoltDB& destination, BoltDB& source, std::int64_t transactionByteLimit,
                               double fillPercent)
{
    // Written as a negated range test so that NaN, for which both comparisons are false, is
    // rejected too.
    if (!(fillPercent >= 0.1 && fillPercent <= 1.0)) {
        throw BoltCompactionError(BoltCompactionError::Kind::invalidFillPercent, fillPercent);
    }
    auto tx = destination.begin(true);
    std::int64_t size = 0;

    const BoltWalkVisit visit = [&](const std::vector<std::string>& path, std::string_view key,
                                    std::optional<std::string_view> value, std::uint64_t sequence) {
        const auto entry = static_cast<std::int64_t>(key.size() + (value ? value->size() : 0));
        // With a limit of 100, 80 bytes counted and an entry of 30, the sum of 110 commits first
        // and the entry starts the new batch at 30. An entry larger than the limit is still
        // written, in a batch that begins with it.
        if (transactionByteLimit > 0 && size + entry > transactionByteLimit) {
            tx->commit();
            tx = destination.begin(true);
            size = 0;
        }
        size += entry;

        if (path.empty()) {
            BoltBucket& created = tx->createBucket(key);
            created.setFillPercent(fillPercent);
            created.setSequence(sequence);
            return;
        }
        // Resolved from the top for each entry, because a commit above ends the transaction that
        // owned the earlier bucket pointers.
        BoltBucket* target = nullptr;
        for (std::size_t i = 0; i < path.size(); ++i) {
            target = i == 0 ? tx->bucket(path[0]) : target->bucket(path[i]);
            if (target == nullptr) {
                throw BoltCompactionError(i + 1 < path.size()
                                              ? BoltCompactionError::Kind::destinationBucketPathMissing
                                              : BoltCompactionError::Kind::destinationBucketMissing);
            }
        }
        // The fill percent is not stored in the file, so it has to be set again on buckets
        // reopened after a commit.
        target->setFillPercent(fillPercent);
        if (value) {
            target->put(key, *value);
        } else {
            BoltBucket& created = target->createBucket(key);
            created.setFillPercent(fillPercent);
            created.setSequence(sequence);
        }
    };

    auto sourceTx = source.begin(false);
    try {
        sourceTx->forEachBucket([&](std::string_view name, BoltBucket& bucket) {
            walkBoltBucket(bucket, {}, name, std::nullopt, bucket.sequence(), visit);
        });
        sourceTx->rollback();
        tx->commit();
    } catch (...) {
        sourceTx->rollback();
        // This undoes the current batch; batches committed earlier stay in the destination.
        tx->rollback();
        throw;
    }
}

} // namespace tess::bbolt
