/*
 * Opens a single-file page store, holds its file lock, mapping and current meta, and hands out
 * transactions. Opening runs in a fixed order: take the lock, write the starting pages if the file
 * is empty, choose the newest valid meta page, and load the freelist unless the store is
 * read-only. Afterwards update and view wrap begin with a commit or rollback. Writers queue on
 * writerMutex_, while stateMutex_ covers brief access to the meta, the mapping and the set of
 * reader ids. Failures are thrown as BoltError.
 */
#include "platform/bbolt/BoltDB.h"

#include "platform/bbolt/BoltError.h"
#include "platform/bbolt/BoltFreelist.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <optional>
#include <string>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace tess::bbolt {

using format::Meta;
using format::PageID;

namespace {

constexpr std::chrono::milliseconds kLockRetryInterval{50};
constexpr std::uint64_t kMaxPageSize = 1u << 16;
constexpr std::uint64_t kMinPageSize = 1u << 10;

std::string systemError(const std::string& what, int error)
{
    return what + ": " + std::strerror(error);
}

// Either fills the whole buffer or throws. pread may return fewer bytes than asked, so the loop
// resumes at `done`, and it takes an explicit offset, leaving the descriptor's own position alone.
void preadFully(int fd, std::uint8_t* buffer, std::size_t size, std::uint64_t offset)
{
    std::size_t done = 0;
    while (done < size) {
        const ssize_t n = ::pread(fd, buffer + done, size - done, static_cast<off_t>(offset + done));
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            throw BoltError(BoltError::Kind::io, systemError("read", errno));
        }
        // Zero means the end of the file. Without this check `done` would stop advancing and the
        // loop would never end.
        if (n == 0) {
            throw BoltError(BoltError::Kind::io, "unexpected end of file");
        }
        done += static_cast<std::size_t>(n);
    }
}

} // namespace

BoltMapping::BoltMapping(int fd, std::size_t mappedSize) : size(mappedSize)
{
    // mmap rejects a length of zero, so an empty mapping keeps `data` null and the destructor then
    // has nothing to unmap.
    if (size == 0) {
        return;
    }
    void* p = ::mmap(nullptr, size, PROT_READ, MAP_SHARED, fd, 0);
    // mmap reports failure with MAP_FAILED, which is not null. Throwing before `data` is set is
    // enough, as the destructor does not run for a half-built object.
    if (p == MAP_FAILED) {
        throw BoltError(BoltError::Kind::io, systemError("mmap", errno));
    }
    data = static_cast<const std::uint8_t*>(p);
}

BoltMapping::~BoltMapping()
{
    if (data != nullptr) {
        ::munmap(const_cast<std::uint8_t*>(data), size);
    }
}

BoltDB::BoltDB(std::filesystem::path path, BoltOptions options)
    : path_(std::move(path)), options_(std::move(options))
{
}

BoltDB::~BoltDB()
{
    close();
}

std::unique_ptr<BoltDB> BoltDB::open(const std::filesystem::path& path, BoltOptions options)
{
    // The constructor is private, so make_unique cannot reach it. Owning the object from here on
    // means that a throw in any later step runs the destructor, which closes the descriptor and
    // drops the lock.
    std::unique_ptr<BoltDB> db(new BoltDB(path, std::move(options)));
    const int flags = (db->options_.readOnly ? O_RDONLY : (O_RDWR | O_CREAT)) | O_CLOEXEC;
    db->fd_ = ::open(path.c_str(), flags, static_cast<mode_t>(db->options_.mode));
    if (db->fd_ < 0) {
        throw BoltError(BoltError::Kind::io, systemError("open " + path.string(), errno));
    }
    // The lock comes before the size check. Otherwise a file that another process has just created
    // and is still filling could look empty and be initialized twice.
    db->lockFile();

    struct stat st {};
    if (::fstat(db->fd_, &st) != 0) {
        throw BoltError(BoltError::Kind::io, systemError("stat " + path.string(), errno));
    }
    db->fileSize_ = static_cast<std::uint64_t>(st.st_size);
    if (db->fileSize_ == 0) {
        if (db->options_.readOnly) {
            throw BoltError(BoltError::Kind::invalidFile, "the file " + path.string() + " is empty");
        }
        db->initialize();
    }
    db->readMetaPages();
    if (!db->options_.readOnly) {
        db->loadFreelist();
    }
    return db;
}

void BoltDB::lockFile()
{
    // LOCK_NB makes each attempt return at once, so the loop can watch the timeout itself.
    const int operation = (options_.readOnly ? LOCK_SH : LOCK_EX) | LOCK_NB;
    auto now = options_.now ? options_.now : [] { return std::chrono::steady_clock::now(); };
    auto sleep =
        options_.sleep ? options_.sleep : [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };
    const auto start = now();
    for (;;) {
        if (::flock(fd_, operation) == 0) {
            return;
        }
        if (errno == EINTR) {
            continue;
        }
        if (errno != EWOULDBLOCK) {
            throw BoltError(BoltError::Kind::io, systemError("lock " + path_.string(), errno));
        }
        // The time is checked only after a failed attempt, so even a timeout of zero tries once.
        // With 120 ms and pauses of 50 ms, attempts fall at about 0, 50, 100 and 150 ms, and the
        // last one throws if it fails.
        if (options_.lockTimeout && now() - start >= *options_.lockTimeout) {
            throw BoltError(BoltError::Kind::lockTimeout, path_.string());
        }
        sleep(kLockRetryInterval);
    }
}

void BoltDB::initialize()
{
    std::uint32_t size = options_.pageSize;
    if (size == 0) {
        // If sysconf fails, its -1 becomes a huge unsigned number here, which the range check
        // below rejects.
        size = static_cast<std::uint32_t>(::sysconf(_SC_PAGESIZE));
    }
    // A power of two shares no bits with the number below it: 4096 & 4095 is 0, while 6000 & 5999
    // is not, so 6000 is refused.
    if (size < kMinPageSize || size > kMaxPageSize || (size & (size - 1)) != 0) {
        throw BoltError(BoltError::Kind::invalidFile, "unsupported page size " + std::to_string(size));
    }
    // Four pages make up a new store: metas in 0 and 1, an empty freelist in 2 and an empty root
    // leaf in 3. Hence pgid, the first page id not yet in use, is 4.
    std::vector<std::uint8_t> buffer(std::size_t{size} * 4, 0);
    for (PageID id = 0; id < 2; ++id) {
        std::uint8_t* p = buffer.data() + id * size;
        format::writePageHeader(p, {id, format::kMetaPage, 0, 0});
        Meta meta;
        meta.pageSize = size;
        meta.root = {3, 0};
        meta.freelist = 2;
        meta.pgid = 4;
        // The two metas get transaction ids 0 and 1, so readMetaPages has a clear winner, page 1,
        // in a new file.
        meta.txid = id;
        format::writeMeta(p + format::kPageHeaderSize, meta);
    }
    format::writePageHeader(buffer.data() + 2 * size, {2, format::kFreelistPage, 0, 0});
    format::writePageHeader(buffer.data() + 3 * size, {3, format::kLeafPage, 0, 0});
    std::size_t done = 0;
    while (done < buffer.size()) {
        const ssize_t n = ::pwrite(fd_, buffer.data() + done, buffer.size() - done, static_cast<off_t>(done));
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            throw BoltError(BoltError::Kind::io, systemError("write " + path_.string(), errno));
        }
        done += static_cast<std::size_t>(n);
    }
    if (::fdatasync(fd_) != 0) {
        throw BoltError(BoltError::Kind::io, systemError("sync " + path_.string(), errno));
    }
    fileSize_ = buffer.size();
}

void BoltDB::readMetaPages()
{
    // The page size is only known from a valid meta: try the first page, then the places where the
    // second meta page would start for each possible page size.
    std::uint8_t bytes[format::kPageHeaderSize + format::kMetaSize];
    // The first reason for rejection is kept, since later probes often land in ordinary data and
    // would report less useful failures.
    std::optional<format::MetaStatus> firstFailure;
    std::uint32_t size = 0;
    auto probe = [&](std::uint64_t offset) {
        if (offset + sizeof bytes > fileSize_) {
            return false;
        }
        preadFully(fd_, bytes, sizeof bytes, offset);
        const auto status = format::validateMeta(bytes + format::kPageHeaderSize);
        if (status != format::MetaStatus::valid) {
            if (!firstFailure) {
                firstFailure = status;
            }
            return false;
        }
        const std::uint32_t candidate = format::readMeta(bytes + format::kPageHeaderSize).pageSize;
        if (candidate < kMinPageSize || candidate > kMaxPageSize || (candidate & (candidate - 1)) != 0) {
            return false;
        }
        // A meta found past the start counts only if it sits exactly one of its own pages in. With
        // 4096-byte pages and a damaged first meta, the probes at 1024 and 2048 fail and the one
        // at 4096 matches.
        if (offset != 0 && offset != candidate) {
            return false;
        }
        size = candidate;
        return true;
    };
    bool found = probe(0);
    for (int i = 0; !found && i <= 14; ++i) {
        found = probe(std::uint64_t{1024} << i);
    }
    if (!found) {
        if (firstFailure == format::MetaStatus::badVersion) {
            throw BoltError(BoltError::Kind::versionMismatch, path_.string());
        }
        if (firstFailure == format::MetaStatus::badChecksum) {
            throw BoltError(BoltError::Kind::checksumMismatch, path_.string());
        }
        throw BoltError(BoltError::Kind::invalidFile, path_.string());
    }
    pageSize_ = size;
    // Both metas are read through the mapping below, and touching mapped pages beyond the end of
    // the file raises a signal instead of an error.
    if (fileSize_ < 2 * std::uint64_t{pageSize_}) {
        throw BoltError(BoltError::Kind::invalidFile, "the file is smaller than its two meta pages");
    }
    remap(fileSize_);

    std::optional<Meta> best;
    for (int i = 0; i < 2; ++i) {
        const std::uint8_t* p = map_->data + std::uint64_t{pageSize_} * i + format::kPageHeaderSize;
        if (format::validateMeta(p) != format::MetaStatus::valid) {
            continue;
        }
        const Meta m = format::readMeta(p);
        if (m.pageSize != pageSize_) {
            continue;
        }
        // The higher transaction id is the later commit. If that meta fails validation, the other
        // one is used, which gives the state it describes.
        if (!best || m.txid > best->txid) {
            best = m;
        }
    }
    if (!best) {
        throw BoltError(BoltError::Kind::checksumMismatch, path_.string());
    }
    // Page ids run below pgid, so that many whole pages must fit in the file. A file of 36864
    // bytes with 4096-byte pages holds 9, so a pgid of 10 is refused.
    if (best->pgid < 2 || best->pgid > fileSize_ / pageSize_) {
        throw BoltError(BoltError::Kind::corrupt, "the file is smaller than its meta page says");
    }
    // Accepts ids from 2 up to pgid - 1 and otherwise returns the text of the problem. With a pgid
    // of 4, only pages 2 and 3 pass.
    const auto misplaced = [&](const char* what, format::PageID id) -> std::optional<std::string> {
        if (id < 2)
            return std::string(what) + " " + std::to_string(id) + " is a meta page";
        if (id >= best->pgid)
            return std::string(what) + " " + std::to_string(id) + " is past the meta page's count of " +
                   std::to_string(best->pgid) + " pages";
        return std::nullopt;
    };
    if (auto problem = misplaced("the root bucket page", best->root.root)) {
        throw BoltError(BoltError::Kind::corrupt, *problem);
    }
    // kNoFreelist is a marker, not a page id, so it must skip the range check. loadFreelist then
    // rebuilds the list from the tree.
    if (best->freelist != format::kNoFreelist) {
        if (auto problem = misplaced("the freelist page", best->freelist)) {
            throw BoltError(BoltError::Kind::corrupt, *problem);
        }
    }
    meta_ = *best;
}

void BoltDB::loadFreelist()
{
    // The freelist object must exist before any writable begin, which calls release on it.
    freelist_ = std::make_unique<BoltFreelist>();
    std::vector<PageID> ids;
    {
        auto tx = begin(false);
        // Without a stored freelist every page that the tree does not reach is free.
        ids = meta_.freelist != format::kNoFreelist ? tx->readFreelistPage(nullptr) : tx->unreachablePages();
        tx->rollback();
    }
    // The list has to be filled before the update below, whose begin already works on it. That
    // update changes nothing itself; its commit is there to store a freelist in a file that had
    // none.
    freelist_->reset(std::move(ids), meta_.pgid);
    if (meta_.freelist == format::kNoFreelist && !options_.noFreelistSync) {
        update([](BoltTx&) {});
    }
}

void BoltDB::remap(std::uint64_t minimumSize)
{
    // Mapping first, outside the lock, means a failed mmap leaves the old mapping in place. The
    // old one is unmapped when its last shared owner lets go.
    auto mapping = std::make_shared<const BoltMapping>(fd_, static_cast<std::size_t>(minimumSize));
    std::lock_guard lock(stateMutex_);
    map_ = std::move(mapping);
}

void BoltDB::grow(std::uint64_t needed)
{
    if (needed <= fileSize_) {
        return;
    }
    // Grow in doubling steps while small and in 16 MiB steps beyond, so that commits seldom have to
    // extend the file.
    constexpr std::uint64_t kAllocStep = 16u << 20;
    std::uint64_t target = std::uint64_t{32} << 10;
    // A need of 40000 bytes doubles 32 KiB once, to 64 KiB. A need of 20 MiB reaches 32 MiB, which
    // exceeds the step size, so the target becomes 20 + 16 = 36 MiB.
    while (target < needed && target < (std::uint64_t{1} << 30)) {
        target <<= 1;
    }
    if (target < needed) {
        target =
            (needed + (std::uint64_t{1} << 30) - 1) / (std::uint64_t{1} << 30) * (std::uint64_t{1} << 30);
    }
    if (target > kAllocStep) {
        target = needed + kAllocStep;
    }
    target = (target + pageSize_ - 1) / pageSize_ * pageSize_;
    if (::ftruncate(fd_, static_cast<off_t>(target)) != 0) {
        throw BoltError(BoltError::Kind::io, systemError("grow " + path_.string(), errno));
    }
    if (!options_.noGrowSync && ::fsync(fd_) != 0) {
        throw BoltError(BoltError::Kind::io, systemError("sync " + path_.string(), errno));
    }
    // Recorded only after the resize and any sync succeed, so a failed call leaves the old size
    // and a later one tries again.
    fileSize_ = target;
}

// Repeated calls do nothing, as fd_ is -1 after the first. Resetting map_ gives up only this
// object's share of the mapping.
void BoltDB::close()
{
    if (fd_ < 0) {
        return;
    }
    {
        std::lock_guard lock(stateMutex_);
        map_.reset();
    }
    ::flock(fd_, LOCK_UN);
    ::close(fd_);
    fd_ = -1;
}

Meta BoltDB::meta() const
{
    std::lock_guard lock(stateMutex_);
    return meta_;
}

std::unique_ptr<BoltTx> BoltDB::begin(bool writable)
{
    if (fd_ < 0) {
        throw BoltError(BoltError::Kind::io, "the database is closed");
    }
    if (writable && options_.readOnly) {
        throw BoltError(BoltError::Kind::databaseReadOnly);
    }
    std::unique_lock<std::mutex> writerLock;
    if (writable) {
        // Waits for any current writer, and takes writerMutex_ before stateMutex_; keep that order
        // everywhere to avoid a deadlock. The lock moves into the transaction below, which keeps
        // other writers out after begin returns.
        writerLock = std::unique_lock(writerMutex_);
        std::lock_guard lock(stateMutex_);
        // Pages freed by earlier commits become reusable once no open reader can still see them.
        const std::uint64_t oldestReader = readers_.empty() ? ~std::uint64_t{0} : *readers_.begin();
        // With open readers at 7 and 9, this releases up to 6; with none, the limit is practically
        // unbounded. A reader at 0 must skip the call, because 0 - 1 would wrap to the largest
        // number and release everything.
        if (oldestReader > 0) {
            freelist_->release(oldestReader - 1);
        }
    }
    return std::unique_ptr<BoltTx>(new BoltTx(*this, writable, std::move(writerLock)));
}

void BoltDB::readerEnded(std::uint64_t txid)
{
    std::lock_guard lock(stateMutex_);
    // Several readers may share one id, so a single entry is erased through its iterator. Erasing
    // by value would drop them all and let pages be reused under readers that are still open.
    if (auto it = readers_.find(txid); it != readers_.end()) {
        readers_.erase(it);
    }
}

void BoltDB::update(const std::function<void(BoltTx&)>& work)
{
    auto tx = begin(true);
    try {
        work(*tx);
    } catch (...) {
        tx->rollback();
        throw;
    }
    // Commit stays outside the try block, so its own exceptions reach the caller directly without
    // the rollback above.
    tx->commit();
}

void BoltDB::view(const std::function<void(BoltTx&)>& work)
{
    auto tx = begin(false);
    try {
        work(*tx);
    } catch (...) {
        tx->rollback();
        throw;
    }
    tx->rollback();
}

void BoltDB::sync()
{
    // Does nothing once the store is closed.
    if (fd_ >= 0 && ::fdatasync(fd_) != 0) {
        throw BoltError(BoltError::Kind::io, systemError("sync " + path_.string(), errno));
    }
}

} // namespace tess::bbolt
