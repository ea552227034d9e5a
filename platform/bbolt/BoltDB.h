#pragma once

#include "platform/bbolt/BoltFormat.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

// The store, its transactions, their buckets and cursors are one object graph: a cursor reads the
// pages of its bucket's transaction, a bucket allocates and frees pages through its transaction, a
// transaction maps and commits through its database. They are declared together so that the four
// implementations can reach one another's internals without an include running back up.

namespace tess::bbolt {

class BoltBucket;
class BoltTx;
class BoltDB;
class BoltFreelist;
struct BoltMapping;
struct BoltNode;

// Walks a bucket's entries in key order (unsigned byte order). The views it returns stay valid until
// the transaction ends or the bucket is changed.
class BoltCursor {
public:
    struct Entry {
        std::string_view key;
        // Absent for a nested bucket.
        std::optional<std::string_view> value;
    };

    std::optional<Entry> first();
    std::optional<Entry> last();
    std::optional<Entry> next();
    std::optional<Entry> prev();
    // Positions at the first key at or after `key`.
    std::optional<Entry> seek(std::string_view key);

    BoltBucket& bucket() const { return *bucket_; }

private:
    friend class BoltBucket;
    explicit BoltCursor(BoltBucket& bucket) : bucket_(&bucket) {}

    struct Frame {
        const BoltNode* node = nullptr;
        const std::uint8_t* page = nullptr;
        std::size_t span = 0;
        std::size_t count = 0;
        std::size_t index = 0;
        bool leaf = true;
    };

    struct RawEntry {
        std::uint32_t flags = 0;
        std::string_view key;
        std::string_view value;
    };

    Frame rootFrame() const;
    Frame childFrame(const Frame& frame, std::size_t index) const;
    std::string_view keyAt(const Frame& frame, std::size_t index) const;
    RawEntry leafAt(const Frame& frame, std::size_t index) const;
    void push(Frame frame);
    void goFirst();
    void goLast();
    bool moveNext();
    bool movePrev();
    // Positions at the first key at or after `key` and gives the raw entry there.
    std::optional<RawEntry> seekRaw(std::string_view key);
    std::optional<RawEntry> currentRaw() const;
    std::optional<Entry> current() const;

    BoltBucket* bucket_;
    std::vector<Frame> stack_;
};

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

struct BoltOptions {
    // Read-only opens take a shared lock and never write; read-write opens take an exclusive lock and
    // create the file when it is missing.
    bool readOnly = false;
    // How long to wait for the file lock; none waits for ever.
    std::optional<std::chrono::milliseconds> lockTimeout;
    // Leave the freelist out of each commit (it is rebuilt from the tree when the file is next opened).
    bool noFreelistSync = false;
    // Skip the sync after the file grows.
    bool noGrowSync = false;
    // Page size of a new file; 0 takes the system's page size.
    std::uint32_t pageSize = 0;
    // Permission bits of a new file.
    unsigned mode = 0600;

    // Seams for tests: the clock and the pause of the lock wait, and a step run after a commit's pages
    // are on disk and before its meta page is written.
    std::function<std::chrono::steady_clock::time_point()> now;
    std::function<void(std::chrono::milliseconds)> sleep;
    std::function<void()> beforeMetaWrite;
};

struct BoltMapping {
    BoltMapping(int fd, std::size_t size);
    ~BoltMapping();
    BoltMapping(const BoltMapping&) = delete;
    BoltMapping& operator=(const BoltMapping&) = delete;
    const std::uint8_t* data = nullptr;
    std::size_t size = 0;
};

// A single-file copy-on-write B+tree key-value store in the bbolt file format: two checksummed meta
// pages, branch and leaf pages, inline and nested buckets, a freelist page. Other processes are kept
// out with flock on the file, as the storage daemon does.
class BoltDB {
public:
    static std::unique_ptr<BoltDB> open(const std::filesystem::path& path, BoltOptions options = {});
    ~BoltDB();
    BoltDB(const BoltDB&) = delete;
    BoltDB& operator=(const BoltDB&) = delete;

    // Releases the lock and the file. Every transaction must have ended.
    void close();

    std::unique_ptr<BoltTx> begin(bool writable);
    // Runs `work` in a read-write transaction and commits it; rolls back when `work` throws.
    void update(const std::function<void(BoltTx&)>& work);
    // Runs `work` in a read-only transaction.
    void view(const std::function<void(BoltTx&)>& work);
    // Flushes the file to disk.
    void sync();

    const std::filesystem::path& path() const { return path_; }
    std::uint32_t pageSize() const { return pageSize_; }
    bool readOnly() const { return options_.readOnly; }
    format::Meta meta() const;

private:
    friend class BoltTx;

    BoltDB(std::filesystem::path path, BoltOptions options);
    void lockFile();
    void initialize();
    void readMetaPages();
    void loadFreelist();
    void remap(std::uint64_t minimumSize);
    void grow(std::uint64_t size);
    void readerEnded(std::uint64_t txid);

    std::filesystem::path path_;
    BoltOptions options_;
    int fd_ = -1;
    std::uint32_t pageSize_ = 0;
    std::uint64_t fileSize_ = 0;

    mutable std::mutex stateMutex_;
    format::Meta meta_;
    std::shared_ptr<const BoltMapping> map_;
    std::multiset<std::uint64_t> readers_;

    std::mutex writerMutex_;
    std::unique_ptr<BoltFreelist> freelist_;
};

} // namespace tess::bbolt
