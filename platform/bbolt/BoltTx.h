#pragma once

#include "platform/bbolt/BoltBucket.h"
#include "platform/bbolt/BoltCursor.h"
#include "platform/bbolt/BoltFormat.h"

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace tess::bbolt {

class BoltDB;
struct BoltMapping;

// One read-only or read-write transaction. A read-write transaction sees its own changes; a read-only
// one sees the state committed when it began. A transaction must end before its database closes; one
// that is destroyed while open is rolled back.
class BoltTx {
public:
    ~BoltTx();
    BoltTx(const BoltTx&) = delete;
    BoltTx& operator=(const BoltTx&) = delete;

    bool writable() const { return writable_; }
    bool isOpen() const { return open_; }
    std::uint64_t id() const { return meta_.txid; }
    // Bytes of the file in use by this transaction's view (high-water page times page size).
    std::uint64_t size() const;
    BoltDB& db() const { return db_; }
    std::size_t pageSize() const { return meta_.pageSize; }

    // Top-level buckets.
    BoltBucket* bucket(std::string_view name);
    BoltBucket& createBucket(std::string_view name);
    BoltBucket& createBucketIfNotExists(std::string_view name);
    void deleteBucket(std::string_view name);
    // Cursor over the top-level bucket names (every entry comes without a value).
    BoltCursor cursor();
    void forEachBucket(const std::function<void(std::string_view name, BoltBucket& bucket)>& visit);

    void commit();
    void rollback();

    // The store's consistency check over the committed state this transaction sees: every page is
    // reachable once or free, nothing is both, keys are ordered. Gives one text per problem found.
    std::vector<std::string> check();

private:
    friend class BoltDB;
    friend class BoltBucket;
    friend class BoltCursor;

    struct PageRef {
        const std::uint8_t* data = nullptr;
        std::size_t span = 0;
        format::PageHeader header;
    };

    BoltTx(BoltDB& db, bool writable, std::unique_lock<std::mutex> writerLock);

    void requireOpen() const;
    void requireWritable() const;
    // A validated committed page (branch, leaf or freelist) with all its overflow pages.
    PageRef page(format::PageID id) const;
    format::PageID allocate(std::size_t count);
    std::uint8_t* dirtyPage(format::PageID id, std::size_t count);
    void freePage(format::PageID id, std::uint32_t overflow);
    void writeFreelist();
    void writeToDisk();
    void close();
    // The ids listed on the stored freelist page; damage throws, or is reported into `errors`.
    std::vector<format::PageID> readFreelistPage(std::vector<std::string>* errors) const;
    // Marks every page the committed tree reaches (with overflow); reports problems into `errors`.
    void walkReachable(std::vector<bool>& reachable, const std::vector<bool>* freed,
                       std::vector<std::string>& errors) const;
    // Pages below the high-water mark that the tree does not reach; throws when the tree is damaged.
    std::vector<format::PageID> unreachablePages() const;

    BoltDB& db_;
    bool writable_;
    bool open_ = true;
    format::Meta meta_;
    std::shared_ptr<const BoltMapping> map_;
    std::unique_lock<std::mutex> writerLock_;
    std::unique_ptr<BoltBucket> root_;
    std::vector<format::PageID> freed_;
    std::vector<format::PageID> allocatedFromFreelist_;
    std::map<format::PageID, std::vector<std::uint8_t>> dirty_;
};

} // namespace tess::bbolt
