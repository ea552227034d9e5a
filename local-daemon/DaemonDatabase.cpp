#include "local-daemon/DaemonDatabase.h"

#include "platform/base/AsciiText.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <utility>
#include <vector>

namespace tess::localdaemon {

std::int64_t DbValue::asInt(std::int64_t fallback) const
{
    if (auto v = std::get_if<std::int64_t>(&value_))
        return *v;
    if (auto v = std::get_if<double>(&value_))
        return static_cast<std::int64_t>(*v);
    if (auto v = std::get_if<std::string>(&value_)) {
        try {
            return std::stoll(*v);
        } catch (...) {
            return fallback;
        }
    }
    return fallback;
}

double DbValue::asDouble(double fallback) const
{
    if (auto v = std::get_if<double>(&value_))
        return *v;
    if (auto v = std::get_if<std::int64_t>(&value_))
        return static_cast<double>(*v);
    return fallback;
}

std::string DbValue::asText() const
{
    if (auto v = std::get_if<std::string>(&value_))
        return *v;
    if (auto v = std::get_if<std::int64_t>(&value_))
        return std::to_string(*v);
    if (auto v = std::get_if<Blob>(&value_))
        return std::string(v->begin(), v->end());
    if (auto v = std::get_if<double>(&value_))
        return std::to_string(*v);
    return {};
}

Blob DbValue::asBlob() const
{
    if (auto v = std::get_if<Blob>(&value_))
        return *v;
    if (auto v = std::get_if<std::string>(&value_))
        return Blob(v->begin(), v->end());
    return {};
}

namespace {

// The writer's write-ahead log, gathered into one write a commit. SQLite writes each frame of a commit
// as two writes of its own (the frame's 24-byte header, then its page), so a small commit of seven pages
// took fifteen system calls where one does. The bytes, their places in the file and their order
// against everything else SQLite does stay the same: a write that does not follow the gathered ones,
// and every read, size, truncation, sync and close of the log, writes what is gathered first, and the
// page of a commit's last frame (whose header carries the database's size in pages, the one frame that
// does) writes the whole commit before SQLite publishes it to readers, as it did frame by frame.
//
// A copy of the database the daemon writes (Database::backupTo) is gathered the same way: SQLite writes
// the copy a page at a time, in order, and with the daemon's small pages a copy of a large store took
// a system call per kilobyte, most of the copy's time. Its writes are gathered up to kGatheredLogBytes
// while they follow each other, and written before any other call on the file (its unlock included),
// so the copy's bytes and what each of its syncs covers stay as SQLite wrote them.
struct GatheredLog {
    sqlite3_file base;
    sqlite3_file* real;
    std::vector<unsigned char> pending;
    sqlite3_int64 pendingAt = 0;
    // The last write was the header of a commit's last frame: its page ends the commit.
    bool commitPageNext = false;
    // A copy's file, not a log: no commit ends a gathering, and its writes count apart.
    bool copy = false;
};

// At most this much is gathered into one write: SQLite's own file layer writes no more than 128 KiB
// less a byte in one call (and reports a full disk for the rest), so a larger transaction takes a write
// per so many frames.
constexpr std::size_t kGatheredLogBytes = 96 << 10;

std::atomic<std::uint64_t> logWriteCalls{0};
std::atomic<std::uint64_t> copyWriteCalls{0};

std::atomic<std::uint64_t>& writeCalls(const GatheredLog& file)
{
    return file.copy ? copyWriteCalls : logWriteCalls;
}

// The files of the copies being written now, by the full names SQLite opens them under.
std::mutex copiesMutex;
std::vector<std::string> copiesBeingWritten;

bool isCopyBeingWritten(const char* name)
{
    if (name == nullptr)
        return false;
    const std::lock_guard guard(copiesMutex);
    return std::find(copiesBeingWritten.begin(), copiesBeingWritten.end(), name) != copiesBeingWritten.end();
}

// Names a copy's file as one whose writes are gathered while it lives.
class CopyBeingWritten {
public:
    explicit CopyBeingWritten(std::string name) : name_(std::move(name))
    {
        const std::lock_guard guard(copiesMutex);
        copiesBeingWritten.push_back(name_);
    }
    ~CopyBeingWritten()
    {
        const std::lock_guard guard(copiesMutex);
        const auto found = std::find(copiesBeingWritten.begin(), copiesBeingWritten.end(), name_);
        if (found != copiesBeingWritten.end())
            copiesBeingWritten.erase(found);
    }
    CopyBeingWritten(const CopyBeingWritten&) = delete;
    CopyBeingWritten& operator=(const CopyBeingWritten&) = delete;

private:
    std::string name_;
};

sqlite3_vfs* baseVfs()
{
    static sqlite3_vfs* const found = sqlite3_vfs_find(nullptr);
    return found;
}

// The name SQLite opens `path` under (it opens every database by its full name).
std::string fullName(const std::string& path)
{
    sqlite3_vfs* vfs = baseVfs();
    std::string name(static_cast<std::size_t>(vfs->mxPathname) + 1, '\0');
    // A name reached through a link is full too (SQLite's own code for that is an extended OK).
    if ((vfs->xFullPathname(vfs, path.c_str(), vfs->mxPathname + 1, name.data()) & 0xff) != SQLITE_OK)
        return path;
    name.resize(std::strlen(name.c_str()));
    return name;
}

GatheredLog& gathered(sqlite3_file* file)
{
    return *reinterpret_cast<GatheredLog*>(file);
}

int writeGathered(GatheredLog& log)
{
    if (log.pending.empty())
        return SQLITE_OK;
    writeCalls(log).fetch_add(1, std::memory_order_relaxed);
    const int rc = log.real->pMethods->xWrite(log.real, log.pending.data(),
                                              static_cast<int>(log.pending.size()), log.pendingAt);
    log.pending.clear();
    return rc;
}

int logClose(sqlite3_file* file)
{
    GatheredLog& log = gathered(file);
    const int written = writeGathered(log);
    const int closed = log.real->pMethods->xClose(log.real);
    log.~GatheredLog();
    return written != SQLITE_OK ? written : closed;
}

int logWrite(sqlite3_file* file, const void* data, int amount, sqlite3_int64 offset)
{
    GatheredLog& log = gathered(file);
    if (!log.pending.empty() && (offset != log.pendingAt + static_cast<sqlite3_int64>(log.pending.size()) ||
                                 log.pending.size() + static_cast<std::size_t>(amount) > kGatheredLogBytes))
        if (const int rc = writeGathered(log); rc != SQLITE_OK)
            return rc;
    if (static_cast<std::size_t>(amount) > kGatheredLogBytes) {
        log.commitPageNext = false;
        writeCalls(log).fetch_add(1, std::memory_order_relaxed);
        return log.real->pMethods->xWrite(log.real, data, amount, offset);
    }
    if (log.pending.empty())
        log.pendingAt = offset;
    const auto* bytes = static_cast<const unsigned char*>(data);
    log.pending.insert(log.pending.end(), bytes, bytes + amount);
    if (log.copy)
        return SQLITE_OK;
    const bool endsCommit = log.commitPageNext;
    // A frame header is 24 bytes; its second big-endian word is nonzero only in a commit's last frame.
    log.commitPageNext = amount == 24 && (bytes[4] | bytes[5] | bytes[6] | bytes[7]) != 0;
    if (endsCommit)
        return writeGathered(log);
    return SQLITE_OK;
}

// The other methods write what is gathered, then do what the log's own method does.
template <auto Method, typename... A> int afterGathered(sqlite3_file* file, A... args)
{
    GatheredLog& log = gathered(file);
    if (const int rc = writeGathered(log); rc != SQLITE_OK)
        return rc;
    return (log.real->pMethods->*Method)(log.real, args...);
}

template <auto Method, typename R, typename... A> R passedOn(sqlite3_file* file, A... args)
{
    GatheredLog& log = gathered(file);
    return (log.real->pMethods->*Method)(log.real, args...);
}

sqlite3_io_methods gatheredLogMethods(const sqlite3_io_methods& real)
{
    using M = sqlite3_io_methods;
    sqlite3_io_methods methods{};
    methods.iVersion = std::min(real.iVersion, 3);
    methods.xClose = logClose;
    methods.xRead = [](sqlite3_file* f, void* out, int amount, sqlite3_int64 offset) {
        return afterGathered<&M::xRead>(f, out, amount, offset);
    };
    methods.xWrite = logWrite;
    methods.xTruncate = [](sqlite3_file* f, sqlite3_int64 size) {
        return afterGathered<&M::xTruncate>(f, size);
    };
    methods.xSync = [](sqlite3_file* f, int flags) { return afterGathered<&M::xSync>(f, flags); };
    methods.xFileSize = [](sqlite3_file* f, sqlite3_int64* size) {
        return afterGathered<&M::xFileSize>(f, size);
    };
    methods.xLock = [](sqlite3_file* f, int level) { return passedOn<&M::xLock, int>(f, level); };
    // Nothing gathered is left behind a lock another connection may take next.
    methods.xUnlock = [](sqlite3_file* f, int level) { return afterGathered<&M::xUnlock>(f, level); };
    methods.xCheckReservedLock = [](sqlite3_file* f, int* out) {
        return passedOn<&M::xCheckReservedLock, int>(f, out);
    };
    methods.xFileControl = [](sqlite3_file* f, int op, void* arg) {
        return afterGathered<&M::xFileControl>(f, op, arg);
    };
    methods.xSectorSize = [](sqlite3_file* f) { return passedOn<&M::xSectorSize, int>(f); };
    methods.xDeviceCharacteristics = [](sqlite3_file* f) {
        return passedOn<&M::xDeviceCharacteristics, int>(f);
    };
    if (methods.iVersion >= 2) {
        methods.xShmMap = [](sqlite3_file* f, int region, int size, int extend, void volatile** out) {
            return passedOn<&M::xShmMap, int>(f, region, size, extend, out);
        };
        methods.xShmLock = [](sqlite3_file* f, int offset, int n, int flags) {
            return passedOn<&M::xShmLock, int>(f, offset, n, flags);
        };
        methods.xShmBarrier = [](sqlite3_file* f) {
            GatheredLog& log = gathered(f);
            (void)writeGathered(log);
            log.real->pMethods->xShmBarrier(log.real);
        };
        methods.xShmUnmap = [](sqlite3_file* f, int remove) {
            return passedOn<&M::xShmUnmap, int>(f, remove);
        };
    }
    if (methods.iVersion >= 3) {
        methods.xFetch = [](sqlite3_file* f, sqlite3_int64 offset, int amount, void** out) {
            return afterGathered<&M::xFetch>(f, offset, amount, out);
        };
        methods.xUnfetch = [](sqlite3_file* f, sqlite3_int64 offset, void* page) {
            return passedOn<&M::xUnfetch, int>(f, offset, page);
        };
    }
    return methods;
}

constexpr std::size_t kRealFileAt = (sizeof(GatheredLog) + 15) / 16 * 16;

int gatheringOpen(sqlite3_vfs* vfs, const char* name, sqlite3_file* file, int flags, int* outFlags)
{
    sqlite3_vfs* base = static_cast<sqlite3_vfs*>(vfs->pAppData);
    // Only the log and a copy being written are gathered; every other file is the base file itself,
    // in the same memory.
    const bool copy = (flags & SQLITE_OPEN_MAIN_DB) != 0 && isCopyBeingWritten(name);
    if ((flags & SQLITE_OPEN_WAL) == 0 && !copy)
        return base->xOpen(base, name, file, flags, outFlags);
    auto* real = reinterpret_cast<sqlite3_file*>(reinterpret_cast<char*>(file) + kRealFileAt);
    file->pMethods = nullptr;
    const int rc = base->xOpen(base, name, real, flags, outFlags);
    if (rc != SQLITE_OK || real->pMethods == nullptr) {
        if (real->pMethods != nullptr)
            real->pMethods->xClose(real);
        return rc != SQLITE_OK ? rc : SQLITE_CANTOPEN;
    }
    // One table of methods for every log: the base VFS gives all its files the same methods.
    static const sqlite3_io_methods methods = gatheredLogMethods(*real->pMethods);
    auto* log = new (file) GatheredLog{};
    log->real = real;
    log->copy = copy;
    log->pending.reserve(kGatheredLogBytes);
    log->base.pMethods = &methods;
    return SQLITE_OK;
}

// The name of the VFS whose logs gather their writes (registered on first use, not as the default).
const char* gatheringVfsName()
{
    static const char* const name = [] {
        static sqlite3_vfs vfs = *baseVfs();
        vfs.szOsFile = static_cast<int>(kRealFileAt) + baseVfs()->szOsFile;
        vfs.zName = "tess-gathered-log";
        vfs.pAppData = baseVfs();
        vfs.xOpen = gatheringOpen;
        vfs.pNext = nullptr;
        if (sqlite3_vfs_register(&vfs, 0) != SQLITE_OK)
            return static_cast<const char*>(nullptr);
        return vfs.zName;
    }();
    return name;
}

} // namespace

std::uint64_t Database::logWrites()
{
    return logWriteCalls.load(std::memory_order_relaxed);
}

std::uint64_t Database::copyWrites()
{
    return copyWriteCalls.load(std::memory_order_relaxed);
}

namespace {

// SQLite's page cache drops the pages past the database's end at the end of every transaction. It
// decides whether any may be there from the highest page number it ever held, and a B-tree that puts
// its new pages in order parks one under a page number a gigabyte out while it swaps two. After that
// the drop walks every page of the cache: on the writer's cache of tens of thousands of pages this
// cost a small upload's commit more than its own rows. This cache passes every call on to SQLite's
// own, and tells it to drop pages only when a page past the end may really be held: one fetched past
// it, or one moved there and not moved back.
struct TrackedPageCache {
    sqlite3_pcache* inner = nullptr;
    // The highest page number any fetch has returned since the last drop that reached SQLite.
    unsigned fetchedHighest = 0;
    // Pages moved past fetchedHighest (rarely more than one, and only while two are swapped).
    std::vector<std::pair<sqlite3_pcache_page*, unsigned>> movedHigher;

    void forget(sqlite3_pcache_page* page)
    {
        std::erase_if(movedHigher, [page](const auto& moved) { return moved.first == page; });
    }
};

sqlite3_pcache_methods2 innerPageCache{};
std::atomic<std::uint64_t> pageDropsPassedOn{0};
std::atomic<std::uint64_t> pageDropsSkipped{0};

TrackedPageCache& tracked(sqlite3_pcache* cache)
{
    return *reinterpret_cast<TrackedPageCache*>(cache);
}

sqlite3_pcache_methods2 trackedPageCacheMethods()
{
    sqlite3_pcache_methods2 methods = innerPageCache;
    methods.xCreate = [](int pageSize, int extraSize, int purgeable) -> sqlite3_pcache* {
        auto* cache = new (std::nothrow) TrackedPageCache;
        if (cache == nullptr)
            return nullptr;
        cache->inner = innerPageCache.xCreate(pageSize, extraSize, purgeable);
        if (cache->inner == nullptr) {
            delete cache;
            return nullptr;
        }
        return reinterpret_cast<sqlite3_pcache*>(cache);
    };
    methods.xCachesize = [](sqlite3_pcache* cache, int pages) {
        innerPageCache.xCachesize(tracked(cache).inner, pages);
    };
    methods.xPagecount = [](sqlite3_pcache* cache) {
        return innerPageCache.xPagecount(tracked(cache).inner);
    };
    methods.xFetch = [](sqlite3_pcache* cache, unsigned key, int create) {
        auto& self = tracked(cache);
        sqlite3_pcache_page* page = innerPageCache.xFetch(self.inner, key, create);
        if (page != nullptr) {
            self.fetchedHighest = std::max(self.fetchedHighest, key);
            // A page the cache hands out again under another number is no longer where it was moved.
            if (!self.movedHigher.empty())
                self.forget(page);
        }
        return page;
    };
    methods.xUnpin = [](sqlite3_pcache* cache, sqlite3_pcache_page* page, int discard) {
        auto& self = tracked(cache);
        if (discard && !self.movedHigher.empty())
            self.forget(page);
        innerPageCache.xUnpin(self.inner, page, discard);
    };
    methods.xRekey = [](sqlite3_pcache* cache, sqlite3_pcache_page* page, unsigned oldKey, unsigned newKey) {
        auto& self = tracked(cache);
        innerPageCache.xRekey(self.inner, page, oldKey, newKey);
        self.forget(page);
        if (newKey > self.fetchedHighest)
            self.movedHigher.emplace_back(page, newKey);
    };
    methods.xTruncate = [](sqlite3_pcache* cache, unsigned limit) {
        auto& self = tracked(cache);
        const bool held = self.fetchedHighest >= limit ||
                          std::any_of(self.movedHigher.begin(), self.movedHigher.end(),
                                      [limit](const auto& moved) { return moved.second >= limit; });
        if (!held) {
            pageDropsSkipped.fetch_add(1, std::memory_order_relaxed);
            return;
        }
        pageDropsPassedOn.fetch_add(1, std::memory_order_relaxed);
        innerPageCache.xTruncate(self.inner, limit);
        // Every page numbered `limit` or higher is gone.
        self.fetchedHighest = std::min(self.fetchedHighest, limit == 0 ? 0 : limit - 1);
        std::erase_if(self.movedHigher, [limit](const auto& moved) { return moved.second >= limit; });
    };
    methods.xDestroy = [](sqlite3_pcache* cache) {
        auto* self = &tracked(cache);
        innerPageCache.xDestroy(self->inner);
        delete self;
    };
    methods.xShrink = [](sqlite3_pcache* cache) { innerPageCache.xShrink(tracked(cache).inner); };
    return methods;
}

// Settable only before SQLite starts: once, before the first connection opens. Where SQLite started
// earlier (another part of the process opened a database first), its own cache stays in use as it is.
void useTrackedPageCache()
{
    static const bool installed = [] {
        sqlite3_pcache_methods2 inner{};
        if (sqlite3_config(SQLITE_CONFIG_GETPCACHE2, &inner) != SQLITE_OK || inner.xCreate == nullptr)
            return false;
        innerPageCache = inner;
        static const sqlite3_pcache_methods2 methods = trackedPageCacheMethods();
        if (sqlite3_config(SQLITE_CONFIG_PCACHE2, &methods) != SQLITE_OK) {
            innerPageCache = {};
            return false;
        }
        return true;
    }();
    (void)installed;
}

} // namespace

Database::PageDrops Database::pageDrops()
{
    return PageDrops{pageDropsPassedOn.load(std::memory_order_relaxed),
                     pageDropsSkipped.load(std::memory_order_relaxed)};
}

namespace {

[[noreturn]] void fail(sqlite3* db, std::string_view context)
{
    throw DatabaseError(std::string(context) + ": " + (db ? sqlite3_errmsg(db) : "out of memory"));
}

// Steps a bound statement to its end, handing each row's column count to `onRow`, which reads the row
// from the statement; an error fails as the statement's run.
template <typename OnRow>
void stepThroughRows(sqlite3* handle, sqlite3_stmt* raw, OnRow&& onRow)
{
    for (;;) {
        const int rc = sqlite3_step(raw);
        if (rc == SQLITE_DONE)
            return;
        if (rc != SQLITE_ROW)
            fail(handle, "failed to run statement");
        onRow(static_cast<std::size_t>(sqlite3_column_count(raw)));
    }
}

} // namespace

Database::Database(const std::filesystem::path& file)
{
    // SQLite counts every allocation under one process-wide lock, which the snapshots' connections,
    // reading at once, would take turns at; nothing here reads the counts. Settable only before SQLite
    // starts, so once, before the first connection opens (later calls are refused and change nothing).
    static const int memoryStatusOff = sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
    (void)memoryStatusOff;
    useTrackedPageCache();
    std::filesystem::create_directories(file.parent_path());
    file_ = file;
    // Every use of the writer's connection holds mutex_, which makes SQLite's lock of it redundant.
    // Only the writer writes the log, so only its connection gathers the log's writes.
    if (sqlite3_open_v2(file.c_str(), &main_.handle,
                        SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                        gatheringVfsName()) != SQLITE_OK) {
        std::string message = main_.handle ? sqlite3_errmsg(main_.handle) : "out of memory";
        sqlite3_close(main_.handle);
        main_.handle = nullptr;
        throw DatabaseError("failed to open database: " + message);
    }
    sqlite3_busy_timeout(main_.handle, 30000);
    // A new database takes pages of kPageBytes (set before anything writes the file; an existing one
    // keeps its own): every commit writes each page it changed whole to the log, checksums it and later
    // copies it into the file, and a small upload's commit changes six pages for a few hundred bytes of
    // rows. The caches are bounded in bytes, whatever the pages' size.
    execScript("PRAGMA page_size = " + std::to_string(kPageBytes) +
               "; PRAGMA journal_mode = WAL; PRAGMA synchronous = NORMAL; PRAGMA foreign_keys = ON; "
               "PRAGMA secure_delete = OFF;"
               "PRAGMA cache_size = -262144;");
    // Only a database in write-ahead-log mode can be checkpointed beside its writer.
    const auto mode = q("PRAGMA journal_mode");
    if (mode.empty() || mode.front().front().asText() != "wal")
        return;
    if (sqlite3_open_v2(file.c_str(), &checkpointConnection_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_FULLMUTEX,
                        nullptr) != SQLITE_OK) {
        sqlite3_close(checkpointConnection_);
        checkpointConnection_ = nullptr;
        // Without its own connection the log is checkpointed by the writer, as SQLite does by default.
        sqlite3_wal_autocheckpoint(main_.handle, kLogPages);
        openReader(file);
        return;
    }
    sqlite3_busy_timeout(checkpointConnection_, 1000);
    // A connection finds the write-ahead log on its first read; until then a checkpoint through it
    // does nothing (and says so only by a count of -1), and the log grows without end.
    sqlite3_exec(checkpointConnection_, "SELECT 1 FROM sqlite_master LIMIT 1", nullptr, nullptr, nullptr);
    execScript("PRAGMA wal_autocheckpoint = 0;");
    // The first commit after a checkpoint wakes the thread from its sleep, for a turn; a log that grew
    // by what SQLite's own checkpoint allows since the last checkpoint wakes the next one at once, not
    // at its next turn (once per so many pages, not after every commit).
    sqlite3_wal_hook(
        main_.handle,
        [](void* self, sqlite3*, const char*, int frames) {
            auto& db = *static_cast<Database*>(self);
            db.logFrames_.store(frames, std::memory_order_relaxed);
            if (!db.committedSinceCheckpoint_.load(std::memory_order_acquire)) {
                {
                    std::lock_guard guard(db.checkpointMutex_);
                    db.checkpointTurns_.committed();
                    db.committedSinceCheckpoint_.store(true, std::memory_order_release);
                }
                db.checkpointWake_.notify_one();
            } else if (frames >= db.nextCheckpointAt_.load(std::memory_order_relaxed)) {
                db.checkpointWake_.notify_one();
            }
            return SQLITE_OK;
        },
        this);
    keepsReads_ = true;
    noteFileSize();
    checkpointer_ = std::thread([this] { checkpointWhileOpen(); });
    openReader(file);
}

namespace {

// A read-only connection for snapshots, or none when it cannot be opened.
sqlite3* openReadOnly(const std::filesystem::path& file)
{
    sqlite3* handle = nullptr;
    // Each connection is used by one snapshot at a time, so SQLite's own lock of it is left out.
    if (sqlite3_open_v2(file.c_str(), &handle, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, nullptr) !=
        SQLITE_OK) {
        sqlite3_close(handle);
        return nullptr;
    }
    sqlite3_busy_timeout(handle, 30000);
    // Every commit of the writer empties this connection's cache at its next snapshot, so a large one
    // would only hold memory: enough for the pages one listing or one set of totals reads.
    sqlite3_exec(handle, "PRAGMA cache_size = -8000;", nullptr, nullptr, nullptr);
    // The database file is mapped or read by call as its size and the run of reads call for (see
    // Database::fitMapping).
    return handle;
}

} // namespace

void Database::openReader(const std::filesystem::path& file)
{
    // Only under a write-ahead log do a reader and the writer not wait for each other. The first
    // connection says whether readers open at all; the others open as snapshots come to need them.
    sqlite3* handle = openReadOnly(file);
    if (handle == nullptr)
        return;
    readerFile_ = file;
    auto reader = std::make_unique<Connection>();
    reader->handle = handle;
    idleReaders_.push_back(reader.get());
    readers_.push_back(std::move(reader));
}

void Database::waitForReaders(std::unique_lock<std::mutex>& lock, const std::function<bool()>& ready)
{
    if (ready())
        return;
    waitingForReaders_.fetch_add(1, std::memory_order_acq_rel);
    readerHandedBack_.wait(lock, ready);
    waitingForReaders_.fetch_sub(1, std::memory_order_acq_rel);
}

Database::Connection& Database::takeReader()
{
    std::unique_lock lock(readerMutex_);
    // A restart waiting for every snapshot to end goes first: under a steady stream of reads there
    // would otherwise never be a moment with all of them idle, and the restart holds the writer's lock.
    if (everyReaderWanted_ > 0)
        waitForReaders(lock, [this] { return everyReaderWanted_ == 0; });
    if (idleReaders_.empty() && readers_.size() < kReaders) {
        // A connection that does not open leaves the snapshot to wait for one of those open.
        if (sqlite3* handle = openReadOnly(readerFile_)) {
            auto reader = std::make_unique<Connection>();
            reader->handle = handle;
            readers_.push_back(std::move(reader));
            return *readers_.back();
        }
    }
    waitForReaders(lock, [this] { return !idleReaders_.empty(); });
    Connection* reader = idleReaders_.back();
    idleReaders_.pop_back();
    return *reader;
}

void Database::handBack(Connection& reader)
{
    {
        std::lock_guard lock(readerMutex_);
        idleReaders_.push_back(&reader);
    }
    // Both a snapshot and the log's restart (waiting for all of them) may be waiting.
    readerHandedBack_.notify_all();
}

std::unique_lock<std::mutex> Database::takeEveryReader()
{
    std::unique_lock lock(readerMutex_);
    ++everyReaderWanted_;
    waitForReaders(lock, [this] { return idleReaders_.size() == readers_.size(); });
    --everyReaderWanted_;
    for (auto& reader : readers_)
        endKeptRead(*reader);
    return lock;
}

void Database::endKeptRead(Connection& reader)
{
    if (!reader.keptRead)
        return;
    reader.keptRead = false;
    // Nothing was written: ending the transaction only lets go of its snapshot.
    try {
        run(reader, "COMMIT", {});
    } catch (...) {
        try {
            run(reader, "ROLLBACK", {});
        } catch (...) {
        }
    }
}

namespace {

// Snapshots in a row on one reader, each with no write since the one before, after which a reader of
// a large database maps its file: a run of reads, not a read between two uploads' commits.
constexpr std::uint32_t kQuietTakesBeforeMapping = 8;
constexpr const char* kMapFile = "PRAGMA mmap_size = 1073741824;";
constexpr const char* kReadByCall = "PRAGMA mmap_size = 0;";

// The database file's size in bytes, or 0 when it cannot be read.
std::uint64_t fileBytes(const std::filesystem::path& file)
{
    std::error_code error;
    const auto bytes = std::filesystem::file_size(file, error);
    return error ? 0 : static_cast<std::uint64_t>(bytes);
}

} // namespace

void Database::mapFilesSmallerThan(std::uint64_t bytes)
{
    mapBelowBytes_.store(bytes, std::memory_order_relaxed);
    noteFileSize();
}

void Database::noteFileSize()
{
    largeFile_.store(fileBytes(file_) >= mapBelowBytes_.load(std::memory_order_relaxed),
                     std::memory_order_relaxed);
}

bool Database::wantsMapping(const Connection& reader, bool quiet) const
{
    return !largeFile_.load(std::memory_order_relaxed) ||
           (quiet && reader.quietTakes + 1 >= kQuietTakesBeforeMapping);
}

void Database::fitMapping(Connection& reader, bool quiet)
{
    const bool map = wantsMapping(reader, quiet);
    reader.quietTakes = quiet ? reader.quietTakes + 1 : 0;
    // SQLite unmaps a reader's whole mapping at its first read after any commit, so a reader mapping
    // the file while the writer commits between its snapshots faults in every page it touches again
    // and unmaps what the last one mapped, at a cost growing with the database: under 1 us a snapshot
    // at a hundred thousand objects (about 100 MB), where reading by call costs a few more, but about
    // 60 us at a million (about 1 GB), where reading the same pages by call costs about 15. So a small
    // database's file is always mapped, and a large one's only for a run of reads with no commit
    // between them (the record reads after the last upload), where the mapping keeps every page it
    // read for the next snapshots, beyond the page cache's bound.
    // The setting changes only with no read transaction open, no mapped page held.
    if (map == reader.mapped || sqlite3_get_autocommit(reader.handle) == 0)
        return;
    if (sqlite3_exec(reader.handle, map ? kMapFile : kReadByCall, nullptr, nullptr, nullptr) == SQLITE_OK)
        reader.mapped = map;
}

void Database::endIdleKeptReads()
{
    std::lock_guard lock(readerMutex_);
    for (Connection* reader : idleReaders_)
        endKeptRead(*reader);
}

void Database::noteWriteStarts(std::string_view sql)
{
    if (!keepsReads_ || writes_.load(std::memory_order_relaxed) % 2 != 0 ||
        sqlite3_get_autocommit(main_.handle) == 0)
        return;
    // A SELECT alone changes nothing (BEGIN, whose statements follow, does count).
    const std::size_t start = sql.find_first_not_of(" \t\r\n");
    if (start != std::string_view::npos && sql.size() - start > 6 &&
        asciiCaseInsensitiveEqual(sql.substr(start, 6), "select") &&
        std::string_view(" \t\r\n").find(sql[start + 6]) != std::string_view::npos)
        return;
    writes_.fetch_add(1, std::memory_order_seq_cst);
}

void Database::noteCommitted()
{
    if (sqlite3_get_autocommit(main_.handle) == 0)
        return;
    // Whatever the write made is in the log (or rolled back) by now.
    if (writes_.load(std::memory_order_relaxed) % 2 != 0)
        writes_.fetch_add(1, std::memory_order_seq_cst);
    for (std::size_t group = 0; group < watchGroups_; ++group)
        committedChanges_[group].store(watchedChanges_[group].load(std::memory_order_acquire),
                                       std::memory_order_release);
}

void Database::Connection::close()
{
    for (const auto& [sql, statement] : statements)
        sqlite3_finalize(statement);
    statements.clear();
    for (sqlite3_stmt* statement : held)
        sqlite3_finalize(statement);
    held.clear();
    sqlite3_close(handle);
    handle = nullptr;
}

std::size_t Database::watchTables(std::vector<std::string> tables, bool removalsOnly)
{
    auto guard = lock();
    if (watchGroups_ == kWatchGroups)
        throw std::logic_error("too many groups of watched tables");
    const std::size_t group = watchGroups_++;
    for (std::string& table : tables)
        watchedTables_.push_back(WatchedTable{std::move(table), group, removalsOnly});
    sqlite3_update_hook(
        main_.handle,
        [](void* self, int operation, const char* database, const char* table, sqlite3_int64) {
            auto& db = *static_cast<Database*>(self);
            if (std::string_view(database) != "main")
                return;
            // Measured once: most watched names differ from the table's in length already.
            const std::string_view changed(table);
            for (const WatchedTable& watched : db.watchedTables_)
                if (watched.name == changed && !(watched.removalsOnly && operation == SQLITE_INSERT))
                    db.watchedChanges_[watched.group].fetch_add(1, std::memory_order_acq_rel);
        },
        this);
    return group;
}

int Database::checkpointLog()
{
    endIdleKeptReads();
    return checkpointPassively().second;
}

std::pair<int, int> Database::checkpointPassively()
{
    if (checkpointConnection_ == nullptr)
        return {-1, -1};
    int logged = 0;
    int copied = 0;
    // Passive: never waits for readers or the writer; what it cannot copy now is copied next time.
    sqlite3_wal_checkpoint_v2(checkpointConnection_, nullptr, SQLITE_CHECKPOINT_PASSIVE, &logged, &copied);
    // The file grows as checkpoints copy pages into it: its size decides how readers read it.
    noteFileSize();
    return {logged, copied};
}

void Database::checkpointWhileOpen()
{
    // Log sizes (in frames) at which the log is made to start over; only this thread uses them.
    int restartAt = kRestartPages;
    int lastLogged = 0;
    std::unique_lock lock(checkpointMutex_);
    while (!closing_) {
        checkpointWake_.wait(lock, [this] { return closing_ || checkpointTurns_.wantsTurn(); });
        if (closing_)
            break;
        // The turn: a first commit's wake does not cut it short, a log grown by a step does.
        checkpointWake_.wait_for(lock, std::chrono::milliseconds(250), [this] {
            return closing_ || logFrames_.load(std::memory_order_relaxed) >=
                                   nextCheckpointAt_.load(std::memory_order_relaxed);
        });
        if (closing_)
            break;
        checkpointTurns_.checkpointBegins();
        committedSinceCheckpoint_.store(false, std::memory_order_release);
        lock.unlock();
        // A kept read transaction would hold the checkpoint back (one that reads the database file
        // alone, from before a log it was copied in full, keeps the checkpoint from writing to the file
        // at all) and the log from starting over: each lasts at most until the next checkpoint. With
        // no commit since, a kept read reads what is committed still, and holds nothing back.
        endIdleKeptReads();
        const auto [logged, copied] = checkpointPassively();
        if (logged < lastLogged)
            restartAt = kRestartPages; // the log started over
        lastLogged = logged;
        // The writer starts the log over only when its transaction begins on a log copied in full.
        // Under a steady stream of commits that never happens by itself (each commit lands while the
        // checkpoint copies the ones before), and the log would grow for as long as the stream lasts.
        // So a long log gets its last frames copied while no commit can come between: the bulk was
        // copied above, but the writers wait for the two syncs of this checkpoint, which is why it
        // happens only once the log is several times the checkpoints' step. Should the log not start
        // over (a reader elsewhere holds an old snapshot), the next try waits until it grew as much
        // again.
        if (logged >= restartAt) {
            startLogOver();
            restartAt = logged + kRestartPages;
        }
        nextCheckpointAt_.store(std::max(logged, 0) + kLogPages, std::memory_order_relaxed);
        lock.lock();
        checkpointTurns_.checkpointEnded(logged, copied);
    }
}

int Database::startLogOver()
{
    auto writers = lock();
    // Nor may a snapshot hold on to the log's start: not one of them, on any connection.
    auto readers = takeEveryReader();
    const int copied = checkpointPassively().second;
    readers.unlock();
    // Snapshots that waited for the restart begin now.
    readerHandedBack_.notify_all();
    return copied;
}

Database::~Database()
{
    {
        std::lock_guard guard(checkpointMutex_);
        closing_ = true;
    }
    checkpointWake_.notify_all();
    if (checkpointer_.joinable())
        checkpointer_.join();
    sqlite3_close(checkpointConnection_);
    {
        // A snapshot still reading on another thread ends first.
        const auto readers = takeEveryReader();
        for (auto& reader : readers_)
            reader->close();
    }
    main_.close();
}

void Database::execScript(std::string_view sql)
{
    auto guard = lock();
    char* error = nullptr;
    const std::string text(sql);
    noteWriteStarts("");
    // A script may checkpoint the log in full (the daemon's stop truncates it), which would wait for a
    // kept read transaction until the checkpoint's thread ended it: the idle ones end first.
    endIdleKeptReads();
    const int rc = sqlite3_exec(main_.handle, text.c_str(), nullptr, nullptr, &error);
    noteCommitted();
    if (rc != SQLITE_OK) {
        std::string message = error ? error : "unknown error";
        sqlite3_free(error);
        throw DatabaseError(message);
    }
}

sqlite3_stmt* Database::prepare(Connection& connection, std::string_view sql)
{
    sqlite3* handle = connection.handle;
    sqlite3_stmt* raw = nullptr;
    if (sqlite3_prepare_v3(handle, sql.data(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT, &raw,
                           nullptr) != SQLITE_OK) {
        sqlite3_finalize(raw);
        fail(handle, "failed to prepare statement");
    }
    if (raw == nullptr)
        fail(handle, "failed to prepare statement: no statement in the text");
    return raw;
}

namespace {

// The texts of the held statements, by index: added to as each is made, never taken from.
std::mutex heldTextsMutex;
std::vector<std::string_view>& heldTexts()
{
    static std::vector<std::string_view> texts;
    return texts;
}

} // namespace

Database::HeldStatement::HeldStatement(std::string_view sql) : sql_(sql)
{
    std::lock_guard guard(heldTextsMutex);
    index_ = heldTexts().size();
    heldTexts().push_back(sql);
}

sqlite3_stmt* Database::statementFor(Connection& connection, const HeldStatement& statement)
{
    auto& held = connection.held;
    if (statement.index_ < held.size() && held[statement.index_] != nullptr)
        return held[statement.index_];
    sqlite3_stmt* raw = prepare(connection, statement.sql_);
    if (held.size() <= statement.index_)
        held.resize(statement.index_ + 1, nullptr);
    held[statement.index_] = raw;
    return raw;
}

sqlite3_stmt* Database::statementFor(Connection& connection, std::string_view sql)
{
    auto& statements = connection.statements;
    // Statements built with values in their text (limits, lists) could grow the cache without end.
    constexpr std::size_t kMaxStatements = 256;
    if (auto it = statements.find(sql); it != statements.end())
        return it->second;
    sqlite3_stmt* raw = prepare(connection, sql);
    if (statements.size() >= kMaxStatements) {
        for (const auto& [text, statement] : statements)
            sqlite3_finalize(statement);
        statements.clear();
    }
    statements.emplace(std::string(sql), raw);
    return raw;
}

std::vector<DbRow> Database::query(std::string_view sql, std::span<const Arg> args)
{
    auto guard = lock();
    // Counted as committed whichever way the statement ends: a failed one changed nothing that stays.
    struct NoteCommitted {
        Database& db;
        ~NoteCommitted() { db.noteCommitted(); }
    } note{*this};
    noteWriteStarts(sql);
    return run(main_, sql, args);
}

std::vector<DbRow> Database::query(const HeldStatement& statement, std::span<const Arg> args)
{
    auto guard = lock();
    struct NoteCommitted {
        Database& db;
        ~NoteCommitted() { db.noteCommitted(); }
    } note{*this};
    noteWriteStarts(statement.sql_);
    return runPrepared(main_.handle, statementFor(main_, statement), args);
}

namespace {

// Binds `args` in order to the statement's parameters, without copying text or bytes: they outlive
// the statement's run, whose ResetStatement clears the bindings before the run returns.
void bindAll(sqlite3* handle, sqlite3_stmt* raw, std::span<const Database::Arg> args)
{
    for (std::size_t i = 0; i < args.size(); ++i) {
        const int index = static_cast<int>(i + 1);
        int rc = SQLITE_OK;
        std::visit(
            [&](const auto& v) {
                using T = std::decay_t<decltype(v)>;
                if constexpr (std::is_same_v<T, DbNull>)
                    rc = sqlite3_bind_null(raw, index);
                else if constexpr (std::is_same_v<T, std::int64_t>)
                    rc = sqlite3_bind_int64(raw, index, v);
                else if constexpr (std::is_same_v<T, double>)
                    rc = sqlite3_bind_double(raw, index, v);
                else if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, std::string_view>)
                    // Empty text is text, never NULL (a view of nothing has no address of its own).
                    rc = sqlite3_bind_text(raw, index, v.data() != nullptr ? v.data() : "",
                                           static_cast<int>(v.size()), SQLITE_STATIC);
                else
                    // An empty byte string binds as NULL, as SQLite takes one without an address.
                    rc = sqlite3_bind_blob(raw, index, v.data(), static_cast<int>(v.size()), SQLITE_STATIC);
            },
            args[i]);
        if (rc != SQLITE_OK)
            fail(handle, "failed to bind argument");
    }
}

// Resets the statement whichever way its run ends, so that no statement holds a read snapshot or a
// lock between calls.
struct ResetStatement {
    sqlite3_stmt* statement;
    ~ResetStatement()
    {
        sqlite3_reset(statement);
        sqlite3_clear_bindings(statement);
    }
};

} // namespace

void Database::readColumn(sqlite3_stmt* raw, int column, DbValue& into)
{
    // Text and bytes go into the storage the value holds already, when it holds the same kind: a row
    // read again and again reuses its buffers.
    auto& value = into.value_;
    switch (sqlite3_column_type(raw, column)) {
    case SQLITE_INTEGER:
        value = static_cast<std::int64_t>(sqlite3_column_int64(raw, column));
        break;
    case SQLITE_FLOAT:
        value = sqlite3_column_double(raw, column);
        break;
    case SQLITE_TEXT: {
        const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(raw, column));
        const auto size = static_cast<std::size_t>(sqlite3_column_bytes(raw, column));
        if (auto* held = std::get_if<std::string>(&value))
            held->assign(text, size);
        else
            value = std::string(text, size);
        break;
    }
    case SQLITE_BLOB: {
        const auto* data = static_cast<const std::uint8_t*>(sqlite3_column_blob(raw, column));
        const auto size = static_cast<std::size_t>(sqlite3_column_bytes(raw, column));
        if (auto* held = std::get_if<Blob>(&value))
            held->assign(data, data + size);
        else
            value = Blob(data, data + size);
        break;
    }
    default:
        value = std::monostate{};
    }
}

std::vector<DbRow> Database::run(Connection& connection, std::string_view sql, std::span<const Arg> args)
{
    // Each row is read into its place in the answer: a row read elsewhere and copied in cost every
    // text and blob value of it a second allocation and copy.
    return runPrepared(connection.handle, statementFor(connection, sql), args);
}

std::vector<DbRow> Database::runPrepared(sqlite3* handle, sqlite3_stmt* raw, std::span<const Arg> args)
{
    ResetStatement reset{raw};
    bindAll(handle, raw, args);
    std::vector<DbRow> rows;
    stepThroughRows(handle, raw, [&](std::size_t columns) {
        DbRow& row = rows.emplace_back(columns);
        for (std::size_t c = 0; c < columns; ++c)
            readColumn(raw, static_cast<int>(c), row[c]);
    });
    return rows;
}

void Database::runEachColumns(Connection& connection, std::string_view sql, std::span<const Arg> args,
                              const std::function<void(const DbColumns&)>& visit)
{
    sqlite3* handle = connection.handle;
    sqlite3_stmt* raw = statementFor(connection, sql);
    ResetStatement reset{raw};
    bindAll(handle, raw, args);
    stepThroughRows(handle, raw, [&](std::size_t columns) { visit(DbColumns(raw, columns)); });
}

DbValue DbColumns::value(int column) const
{
    DbValue value;
    Database::readColumn(statement_, column, value);
    return value;
}

std::string_view DbColumns::text(int column) const
{
    if (sqlite3_column_type(statement_, column) == SQLITE_TEXT) {
        const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(statement_, column));
        return std::string_view(text, static_cast<std::size_t>(sqlite3_column_bytes(statement_, column)));
    }
    converted_ = value(column).asText();
    return converted_;
}

std::int64_t DbColumns::integer(int column, std::int64_t fallback) const
{
    if (sqlite3_column_type(statement_, column) == SQLITE_INTEGER)
        return static_cast<std::int64_t>(sqlite3_column_int64(statement_, column));
    return value(column).asInt(fallback);
}

double DbColumns::real(int column, double fallback) const
{
    switch (sqlite3_column_type(statement_, column)) {
    case SQLITE_FLOAT:
        return sqlite3_column_double(statement_, column);
    case SQLITE_INTEGER:
        return static_cast<double>(sqlite3_column_int64(statement_, column));
    default:
        return value(column).asDouble(fallback);
    }
}

std::int64_t Database::lastInsertId()
{
    auto guard = lock();
    return sqlite3_last_insert_rowid(main_.handle);
}

int Database::changes()
{
    auto guard = lock();
    return sqlite3_changes(main_.handle);
}

namespace {

// Every write's transaction begins and ends with one of these: held, not found by their text.
const Database::HeldStatement kBeginImmediate{"BEGIN IMMEDIATE"};
const Database::HeldStatement kBegin{"BEGIN"};
const Database::HeldStatement kCommit{"COMMIT"};
const Database::HeldStatement kRollback{"ROLLBACK"};

} // namespace

Database::Transaction::Transaction(Database& db) : db_(db), lock_(db.mutex_)
{
    db_.q(kBeginImmediate);
}

Database::Transaction::~Transaction()
{
    if (!done_) {
        try {
            db_.q(kRollback);
        } catch (...) {
        }
    }
}

void Database::Transaction::commit()
{
    db_.q(kCommit);
    done_ = true;
}

Database::ReadTransaction::ReadTransaction(Database& db) : db_(db), lock_(db.mutex_)
{
    if (sqlite3_get_autocommit(db_.main_.handle) != 0) {
        db_.q(kBegin);
        began_ = true;
    }
}

Database::ReadTransaction::~ReadTransaction()
{
    if (!began_)
        return;
    // Nothing was written: ending the transaction only lets go of its snapshot.
    try {
        db_.q(kCommit);
    } catch (...) {
        try {
            db_.q(kRollback);
        } catch (...) {
        }
    }
}

bool Database::Snapshot::takeConnection()
{
    // Set once, as the first connection opened (or did not), before any request runs.
    if (db_.readerFile_.empty()) {
        onWriter_.emplace(db_);
        for (std::size_t group = 0; group < kWatchGroups; ++group)
            changesBefore_[group] = db_.watchedChanges(group);
        return false;
    }
    reader_ = &db_.takeReader();
    // Read before the first read takes its snapshot, which then holds what they count.
    for (std::size_t group = 0; group < kWatchGroups; ++group)
        changesBefore_[group] = db_.committedChanges(group);
    // After the counts: a change they count was committed, and its write counted as ended, before
    // this is read. A transaction kept from before, begun while no write was under way, still reads
    // all that is committed while no write has started since.
    commitsBefore_ = db_.writes_.load(std::memory_order_seq_cst);
    const bool quiet = commitsBefore_ % 2 == 0 && commitsBefore_ == reader_->takenAt;
    reader_->takenAt = commitsBefore_;
    // A kept transaction is read on in, unless the run of reads in it grew long enough to map the
    // file, which only a new transaction can (it reads the same, nothing having been written since).
    if (reader_->keptRead && reader_->keptSince == commitsBefore_ &&
        (reader_->mapped || !db_.wantsMapping(*reader_, quiet))) {
        reusesKeptRead_ = true;
        reader_->quietTakes += 1;
    } else {
        endKeptRead(*reader_);
        db_.fitMapping(*reader_, quiet);
    }
    return true;
}

// Begins the snapshot's read transaction, or reads on in the one kept on its connection.
void Database::Snapshot::beginRead()
{
    if (!reusesKeptRead_) {
        try {
            run(*reader_, "BEGIN", {});
        } catch (...) {
            db_.handBack(*reader_);
            throw;
        }
        reader_->keptSince = commitsBefore_;
    }
    began_ = true;
}

Database::Snapshot::Snapshot(Database& db) : db_(db)
{
    if (takeConnection())
        beginRead();
}

Database::Snapshot::Snapshot(Database& db, OneStatement) : db_(db)
{
    if (!takeConnection())
        return;
    statementsLeft_ = 1;
    // The statement reads in a transaction kept for the snapshots after it; without one kept, the
    // statement takes its own snapshot, which holds what the counts taken before it count.
    if (db_.keepsReads_ || reusesKeptRead_)
        beginRead();
}

Database::Snapshot::~Snapshot()
{
    if (reader_ == nullptr)
        return;
    // Kept open for the next snapshot on the connection, which reads on in it while no write started
    // in between.
    if (began_ && db_.keepsReads_ && !failed_ && reader_->keptSince % 2 == 0 &&
        sqlite3_get_autocommit(reader_->handle) == 0) {
        reader_->keptRead = true;
        db_.handBack(*reader_);
        return;
    }
    reader_->keptRead = false;
    // Nothing was written: ending the transaction only lets go of its snapshot.
    if (began_) {
        try {
            run(*reader_, "COMMIT", {});
        } catch (...) {
            try {
                run(*reader_, "ROLLBACK", {});
            } catch (...) {
            }
        }
    }
    db_.handBack(*reader_);
}

std::vector<DbRow> Database::Snapshot::query(std::string_view sql, std::span<const Arg> args)
{
    if (onWriter_)
        return db_.query(sql, args);
    if (statementsLeft_ == 0)
        throw std::logic_error("a snapshot for one statement runs no second one");
    if (statementsLeft_ > 0)
        --statementsLeft_;
    try {
        return run(*reader_, sql, args);
    } catch (...) {
        failed_ = true;
        throw;
    }
}

void Database::Snapshot::eachRow(std::string_view sql, std::span<const Arg> args,
                                 const std::function<void(const DbRow&)>& visit)
{
    DbRow row;
    eachColumnsRow(sql, args, [&](const DbColumns& columns) {
        row.resize(columns.size());
        for (std::size_t c = 0; c < columns.size(); ++c)
            readColumn(columns.statement_, static_cast<int>(c), row[c]);
        visit(row);
    });
}

void Database::Snapshot::eachColumnsRow(std::string_view sql, std::span<const Arg> args,
                                        const std::function<void(const DbColumns&)>& visit)
{
    if (onWriter_) {
        auto guard = db_.lock();
        runEachColumns(db_.main_, sql, args, visit);
        return;
    }
    if (statementsLeft_ == 0)
        throw std::logic_error("a snapshot for one statement runs no second one");
    if (statementsLeft_ > 0)
        --statementsLeft_;
    try {
        runEachColumns(*reader_, sql, args, visit);
    } catch (...) {
        failed_ = true;
        throw;
    }
}

void Database::backupTo(const std::filesystem::path& destination)
{
    auto guard = lock();
    // One pass writes the compacted copy. A page-by-page copy vacuumed in place afterwards wrote every
    // page twice, and the recovery checkpoint waits for this copy.
    const std::string target = destination.string();
    const CopyBeingWritten gathered(fullName(target));
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(main_.handle, "VACUUM INTO ?1", -1, &statement, nullptr) != SQLITE_OK)
        throw DatabaseError(sqlite3_errmsg(main_.handle));
    sqlite3_bind_text(statement, 1, target.c_str(), static_cast<int>(target.size()), SQLITE_TRANSIENT);
    const int rc = sqlite3_step(statement);
    const std::string failure = rc == SQLITE_DONE ? std::string() : sqlite3_errmsg(main_.handle);
    sqlite3_finalize(statement);
    if (rc != SQLITE_DONE)
        throw DatabaseError(failure);

    // The copy is a standalone file (its header names the rollback journal, as the copy writes it) and
    // on the disk before it is answered as made: the copy itself is written without a flush.
    const int fd = ::open(target.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0 || ::fsync(fd) != 0) {
        const std::string message = std::string("flush of the copy failed: ") + std::strerror(errno);
        if (fd >= 0)
            ::close(fd);
        throw DatabaseError(message);
    }
    ::close(fd);
}

void createSchema(Database& db)
{
    db.execScript(R"SQL(
PRAGMA auto_vacuum = INCREMENTAL;
CREATE TABLE IF NOT EXISTS migrations (id TEXT PRIMARY KEY);
CREATE TABLE IF NOT EXISTS buckets (
  id INTEGER PRIMARY KEY AUTOINCREMENT, created_at datetime, policy text, name text NOT NULL UNIQUE);
CREATE TABLE IF NOT EXISTS objects (
  id INTEGER PRIMARY KEY AUTOINCREMENT, created_at datetime,
  db_bucket_id integer NOT NULL REFERENCES buckets(id),
  object_id text, key blob, health real NOT NULL DEFAULT 1, size integer, mime_type text, etag text,
  UNIQUE(db_bucket_id, object_id));
-- Keys are looked up and listed within one bucket, through the unique index on (bucket, key); a second
-- index on the key alone only cost every stored object one more insert at a random place in its tree,
-- and every commit one more page of the log. Databases made before lose it on their next start.
DROP INDEX IF EXISTS idx_objects_object_id;
CREATE TABLE IF NOT EXISTS multipart_uploads (
  id INTEGER PRIMARY KEY AUTOINCREMENT, created_at datetime, key blob, upload_id text NOT NULL UNIQUE,
  object_id text NOT NULL, db_bucket_id integer NOT NULL REFERENCES buckets(id) ON DELETE CASCADE,
  mime_type text);
CREATE TABLE IF NOT EXISTS multipart_parts (
  id INTEGER PRIMARY KEY AUTOINCREMENT, created_at datetime, etag text, part_number integer, size integer,
  db_multipart_upload_id integer NOT NULL REFERENCES multipart_uploads(id) ON DELETE CASCADE);
CREATE TABLE IF NOT EXISTS buffered_slabs (
  id INTEGER PRIMARY KEY AUTOINCREMENT, created_at datetime, filename text);
CREATE TABLE IF NOT EXISTS slabs (
  id INTEGER PRIMARY KEY AUTOINCREMENT, created_at datetime,
  db_buffered_slab_id integer DEFAULT NULL REFERENCES buffered_slabs(id),
  health real NOT NULL DEFAULT 1, health_valid_until integer NOT NULL DEFAULT 0, key blob NOT NULL UNIQUE,
  min_shards integer, total_shards integer);
CREATE INDEX IF NOT EXISTS idx_slabs_buffered ON slabs(db_buffered_slab_id);
CREATE TABLE IF NOT EXISTS slices (
  id INTEGER PRIMARY KEY AUTOINCREMENT, created_at datetime,
  db_object_id integer REFERENCES objects(id) ON DELETE CASCADE, object_index integer,
  db_multipart_part_id integer REFERENCES multipart_parts(id) ON DELETE CASCADE,
  db_slab_id integer REFERENCES slabs(id), offset integer, length integer);
CREATE INDEX IF NOT EXISTS idx_slices_object ON slices(db_object_id);
CREATE INDEX IF NOT EXISTS idx_slices_part ON slices(db_multipart_part_id) WHERE db_multipart_part_id IS NOT NULL;
CREATE INDEX IF NOT EXISTS idx_slices_slab ON slices(db_slab_id);
CREATE TABLE IF NOT EXISTS sectors (
  id INTEGER PRIMARY KEY AUTOINCREMENT, created_at datetime,
  db_slab_id integer NOT NULL REFERENCES slabs(id) ON DELETE CASCADE, slab_index integer NOT NULL,
  root blob NOT NULL UNIQUE, UNIQUE(db_slab_id, slab_index));
CREATE TABLE IF NOT EXISTS hosts (
  id INTEGER PRIMARY KEY AUTOINCREMENT, created_at datetime, public_key blob NOT NULL UNIQUE, settings text,
  v2_settings text, total_scans integer, last_scan integer, last_scan_success numeric,
  second_to_last_scan_success numeric, scanned numeric, uptime integer, downtime integer,
  recent_downtime integer, recent_scan_failures integer, successful_interactions real,
  failed_interactions real, lost_sectors integer, last_announcement datetime);
CREATE TABLE IF NOT EXISTS host_addresses (
  id INTEGER PRIMARY KEY AUTOINCREMENT, created_at datetime NOT NULL,
  db_host_id integer NOT NULL REFERENCES hosts(id) ON DELETE CASCADE, net_address text NOT NULL,
  protocol integer NOT NULL);
CREATE TABLE IF NOT EXISTS host_checks (
  id INTEGER PRIMARY KEY AUTOINCREMENT, created_at datetime,
  db_host_id integer NOT NULL UNIQUE REFERENCES hosts(id) ON DELETE CASCADE,
  usability_blocked INTEGER NOT NULL DEFAULT 0, usability_offline INTEGER NOT NULL DEFAULT 0,
  usability_low_score INTEGER NOT NULL DEFAULT 0, usability_redundant_ip INTEGER NOT NULL DEFAULT 0,
  usability_gouging INTEGER NOT NULL DEFAULT 0, usability_low_max_duration INTEGER NOT NULL DEFAULT 0,
  usability_not_accepting_contracts INTEGER NOT NULL DEFAULT 0,
  usability_not_announced INTEGER NOT NULL DEFAULT 0, usability_not_completing_scan INTEGER NOT NULL DEFAULT 0,
  score_age REAL NOT NULL DEFAULT 0, score_collateral REAL NOT NULL DEFAULT 0,
  score_interactions REAL NOT NULL DEFAULT 0, score_storage_remaining REAL NOT NULL DEFAULT 0,
  score_uptime REAL NOT NULL DEFAULT 0, score_version REAL NOT NULL DEFAULT 0,
  score_prices REAL NOT NULL DEFAULT 0, gouging_download_err TEXT, gouging_gouging_err TEXT,
  gouging_prune_err TEXT, gouging_upload_err TEXT);
CREATE TABLE IF NOT EXISTS contracts (
  id INTEGER PRIMARY KEY AUTOINCREMENT, created_at datetime, fcid blob NOT NULL UNIQUE,
  host_id integer REFERENCES hosts(id), host_key blob NOT NULL, archival_reason text DEFAULT NULL,
  proof_height integer DEFAULT 0, renewed_from blob, renewed_to blob, revision_height integer DEFAULT 0,
  revision_number text NOT NULL DEFAULT '0', size integer, start_height integer NOT NULL,
  state integer NOT NULL DEFAULT 0, usability integer NOT NULL, window_start integer DEFAULT 0,
  window_end integer DEFAULT 0, contract_price text, initial_renter_funds text, delete_spending text,
  fund_account_spending text, sector_roots_spending text, upload_spending text);
CREATE TABLE IF NOT EXISTS contract_elements (
  id INTEGER PRIMARY KEY AUTOINCREMENT, created_at datetime,
  db_contract_id integer NOT NULL UNIQUE REFERENCES contracts(id) ON DELETE CASCADE, contract blob,
  leaf_index integer, merkle_proof blob);
CREATE TABLE IF NOT EXISTS contract_sectors (
  db_sector_id integer REFERENCES sectors(id) ON DELETE CASCADE,
  db_contract_id integer REFERENCES contracts(id) ON DELETE CASCADE,
  PRIMARY KEY (db_sector_id, db_contract_id));
CREATE INDEX IF NOT EXISTS idx_contract_sectors_contract ON contract_sectors(db_contract_id);
CREATE TABLE IF NOT EXISTS host_sectors (
  updated_at datetime, db_sector_id integer REFERENCES sectors(id) ON DELETE CASCADE,
  db_host_id integer REFERENCES hosts(id) ON DELETE CASCADE, PRIMARY KEY (db_sector_id, db_host_id));
CREATE TABLE IF NOT EXISTS ephemeral_accounts (
  id INTEGER PRIMARY KEY AUTOINCREMENT, created_at datetime, account_id blob NOT NULL UNIQUE,
  clean_shutdown numeric DEFAULT false, host blob NOT NULL, balance text, drift text, requires_sync numeric,
  owner text NOT NULL);
CREATE TABLE IF NOT EXISTS consensus_infos (
  id INTEGER PRIMARY KEY AUTOINCREMENT, created_at datetime, height integer, block_id blob);
CREATE TABLE IF NOT EXISTS settings (
  id INTEGER PRIMARY KEY AUTOINCREMENT, created_at datetime, key text NOT NULL UNIQUE, value text NOT NULL);
CREATE TABLE IF NOT EXISTS autopilot_config (
  id INTEGER PRIMARY KEY CHECK (id = 1), created_at datetime, enabled integer, contracts_amount integer,
  contracts_period integer, contracts_renew_window integer, contracts_download integer,
  contracts_upload integer, contracts_storage integer, contracts_prune integer,
  hosts_max_downtime_hours integer, hosts_min_protocol_version text,
  hosts_max_consecutive_scan_failures integer);
CREATE TABLE IF NOT EXISTS object_user_metadata (
  id INTEGER PRIMARY KEY AUTOINCREMENT, created_at datetime,
  db_object_id integer REFERENCES objects(id) ON DELETE CASCADE,
  db_multipart_upload_id integer REFERENCES multipart_uploads(id) ON DELETE SET NULL,
  key text NOT NULL, value text);
CREATE INDEX IF NOT EXISTS idx_object_user_metadata_object ON object_user_metadata(db_object_id);
CREATE TABLE IF NOT EXISTS host_blocklist_entries (
  id INTEGER PRIMARY KEY AUTOINCREMENT, created_at datetime, entry text NOT NULL UNIQUE);
CREATE TABLE IF NOT EXISTS host_blocklist_entry_hosts (
  db_blocklist_entry_id integer REFERENCES host_blocklist_entries(id) ON DELETE CASCADE,
  db_host_id integer REFERENCES hosts(id) ON DELETE CASCADE, PRIMARY KEY (db_blocklist_entry_id, db_host_id));
CREATE TABLE IF NOT EXISTS host_allowlist_entries (
  id INTEGER PRIMARY KEY AUTOINCREMENT, created_at datetime, entry blob NOT NULL UNIQUE);
CREATE TABLE IF NOT EXISTS host_allowlist_entry_hosts (
  db_allowlist_entry_id integer REFERENCES host_allowlist_entries(id) ON DELETE CASCADE,
  db_host_id integer REFERENCES hosts(id) ON DELETE CASCADE, PRIMARY KEY (db_allowlist_entry_id, db_host_id));
CREATE TABLE IF NOT EXISTS webhooks (
  id INTEGER PRIMARY KEY AUTOINCREMENT, created_at datetime, module text NOT NULL, event text NOT NULL,
  url text NOT NULL, headers text DEFAULT ('{}'), UNIQUE(module, event, url));
CREATE TABLE IF NOT EXISTS syncer_peers (
  id INTEGER PRIMARY KEY AUTOINCREMENT, created_at datetime, address text NOT NULL UNIQUE,
  first_seen integer NOT NULL, last_connect integer, synced_blocks integer, sync_duration integer);
CREATE TABLE IF NOT EXISTS syncer_bans (
  id INTEGER PRIMARY KEY AUTOINCREMENT, created_at datetime, net_cidr text NOT NULL UNIQUE, reason text,
  expiration integer NOT NULL);
CREATE TABLE IF NOT EXISTS wallet_events (
  id INTEGER PRIMARY KEY AUTOINCREMENT, created_at datetime, event_id blob NOT NULL UNIQUE, height integer,
  block_id blob, inflow text, outflow text, type text NOT NULL, data blob NOT NULL, maturity_height integer,
  timestamp integer);
CREATE TABLE IF NOT EXISTS wallet_outputs (
  id INTEGER PRIMARY KEY AUTOINCREMENT, created_at datetime, output_id blob NOT NULL UNIQUE,
  leaf_index integer, merkle_proof blob, value text, address blob, maturity_height integer);
CREATE TABLE IF NOT EXISTS wallet_broadcasted_txnsets (
  id INTEGER PRIMARY KEY AUTOINCREMENT, created_at datetime, block_id blob, height integer,
  txn_set_id blob NOT NULL UNIQUE, raw_transactions blob);
CREATE TABLE IF NOT EXISTS contract_capacities (
  fcid blob PRIMARY KEY, capacity integer NOT NULL DEFAULT 0);
CREATE TABLE IF NOT EXISTS autopilot_documents (
  id INTEGER PRIMARY KEY CHECK (id = 1), value text NOT NULL);
INSERT OR IGNORE INTO migrations (id) VALUES ('00001_init'), ('00039_host_settings_protocol_version');
)SQL");
}

} // namespace tess::localdaemon
