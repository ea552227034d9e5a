#pragma once

#include "platform/bbolt/BoltCursor.h"
#include "platform/bbolt/BoltFormat.h"

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tess::bbolt {

class BoltTx;
struct BoltNode;

// A sorted collection of keys, each holding a value or a nested bucket. Buckets belong to their
// transaction; pointers and views into them stay valid until it ends (views: until the next change).
class BoltBucket {
public:
    ~BoltBucket();
    BoltBucket(const BoltBucket&) = delete;
    BoltBucket& operator=(const BoltBucket&) = delete;

    // The value for `key`; none when the key is missing or names a nested bucket.
    std::optional<std::string_view> get(std::string_view key);
    void put(std::string_view key, std::string_view value);
    // Removes `key`; a missing key is not an error.
    void del(std::string_view key);

    // The nested bucket `name`, or nullptr.
    BoltBucket* bucket(std::string_view name);
    BoltBucket& createBucket(std::string_view name);
    BoltBucket& createBucketIfNotExists(std::string_view name);
    void deleteBucket(std::string_view name);

    std::uint64_t sequence() const { return header_.sequence; }
    void setSequence(std::uint64_t value);
    std::uint64_t nextSequence();

    // How full split pages are filled (0.1 to 1.0; the default is 0.5). Not stored in the file.
    double fillPercent() const { return fillPercent_; }
    void setFillPercent(double value) { fillPercent_ = value; }

    BoltCursor cursor() { return BoltCursor(*this); }
    // Visits every entry in key order; a nested bucket comes without a value.
    void
    forEach(const std::function<void(std::string_view key, std::optional<std::string_view> value)>& visit);

    BoltTx& tx() const { return tx_; }

private:
    friend class BoltTx;
    friend class BoltCursor;

    BoltBucket(BoltTx& tx, format::BucketHeader header, std::string inlinePage);

    void requireWritable() const;
    BoltNode& rootNode();
    BoltNode& childNode(BoltNode& parent, std::size_t index);
    BoltNode& leafFor(std::string_view key, std::vector<BoltNode*>* path = nullptr);
    void splitLargeLeaf(std::vector<BoltNode*>& path, std::size_t insertedAt);
    std::unique_ptr<BoltBucket> openChild(std::string_view value);

    // Commit steps.
    void rebalance();
    // Writes the changed parts; returns whether anything of this bucket was written.
    bool spill();
    bool inlineable() const;
    std::string inlineValue() const;
    void freeTree();
    void freeAll();
    void freeNodeTree(BoltNode& node);
    void freePageTree(format::PageID id, int depth);

    BoltTx& tx_;
    format::BucketHeader header_;
    std::string inlinePage_;
    std::unique_ptr<BoltNode> root_;
    std::map<std::string, std::unique_ptr<BoltBucket>, std::less<>> children_;
    double fillPercent_ = format::kDefaultFillPercent;
};

} // namespace tess::bbolt
