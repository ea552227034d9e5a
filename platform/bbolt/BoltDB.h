#pragma once

#include "platform/bbolt/BoltFormat.h"
#include "platform/bbolt/BoltTx.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>

namespace tess::bbolt {

class BoltFreelist;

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
