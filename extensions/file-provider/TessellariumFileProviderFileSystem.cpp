#define FUSE_USE_VERSION 35
#include "extensions/file-provider/TessellariumFileProviderFileSystem.h"
#include "core/TessellariumSystemReason.h"

#include "core/TessellariumActivityLogFile.h"
#include "core/UUID.h"
#include "extensions/file-provider/TessellariumFileProviderContentFetch.h"
#include "extensions/file-provider/TessellariumFileProviderTree.h"
#include "extensions/file-provider/TessellariumFileProviderWriteback.h"
#include "platform/base/Crypto.h"
#include "warp-shared/TessellariumWarpCachedItemsJournal.h"
#include "warp-shared/TessellariumWarpMaterializationState.h"

#include <fuse.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <iostream>
#include <memory>
#include <mutex>
#include <set>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace tess::fileprovider {

namespace {

constexpr const char* kCachedCopiesFolder = "TessellariumFileProvider";
constexpr const char* kEditsFolder = "Edits";

// One open of an item: a read of its current contents, or a private writable copy that becomes the
// item's new contents when it is closed.
struct OpenFile {
    int descriptor = -1;
    Item item;
    bool writable = false;
    bool dirty = false;
    std::filesystem::path editCopy;
};

struct Served {
    FileSystemOptions options;
    std::unique_ptr<Tree> tree;
    std::unique_ptr<ContentFetch> fetch;
    std::unique_ptr<TessellariumActivityLogFile> log;
    // One fetch per item at a time: a second open of the same item waits for the first.
    std::mutex fetchingLock;
    std::map<std::string, std::shared_ptr<std::mutex>> fetching;
    // Items open for writing, by identifier: the edit copy their size is read from meanwhile.
    std::mutex editingLock;
    std::multimap<std::string, std::filesystem::path> editing;
    // The cached-items journal as last read (at most the manifest cache's lifetime ago), for the queued
    // edits it names.
    std::mutex journalLock;
    std::optional<std::chrono::steady_clock::time_point> journalLoadedAt;
    std::vector<TessellariumWarpSharedCachedItemRecord> journal;
    std::atomic<fuse*> session{nullptr};
};

Served& served()
{
    return *static_cast<Served*>(fuse_get_context()->private_data);
}

timespec timeOf(const std::optional<std::chrono::system_clock::time_point>& date)
{
    timespec t{};
    if (!date)
        return t;
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(date->time_since_epoch()).count();
    t.tv_sec = static_cast<time_t>(ns / 1'000'000'000);
    t.tv_nsec = static_cast<long>(ns % 1'000'000'000);
    return t;
}

void logRefusal(const std::string& operation, const char* path)
{
    auto& s = served();
    const CustomerErrorCondition refusal(CustomerErrorCondition::Kind::unsupportedChange);
    if (s.log) {
        TessellariumActivityLogEntry entry;
        entry.id = UUID::random();
        entry.recordedAt = std::chrono::system_clock::now();
        entry.source = "File Provider";
        entry.kind = TessellariumActivityLogEntryKind::error;
        entry.message = std::string(refusal.what()) + " (" + operation + " " + path + ")";
        s.log->persistActivityLogEntry(entry);
    }
}

std::filesystem::path cachedCopyOf(const Item& item)
{
    return cachedCopyPath(served().options.cacheFolder, item.itemIdentifier);
}

std::shared_ptr<std::mutex> fetchGateOf(Served& s, const std::string& identifier)
{
    std::lock_guard guard(s.fetchingLock);
    auto& slot = s.fetching[identifier];
    if (!slot)
        slot = std::make_shared<std::mutex>();
    return slot;
}

void forgetJournal(Served& s)
{
    std::lock_guard guard(s.journalLock);
    s.journalLoadedAt.reset();
}

// A queued edit the main program has not uploaded yet is the item's contents until it has.
std::optional<std::filesystem::path> queuedEditOf(const Item& item)
{
    auto& s = served();
    std::vector<TessellariumWarpSharedCachedItemRecord> records;
    {
        std::lock_guard guard(s.journalLock);
        const auto now = std::chrono::steady_clock::now();
        if (!s.journalLoadedAt || now - *s.journalLoadedAt >= Tree::kManifestCacheLifetime) {
            try {
                s.journal = loadWarpCachedItemRecords(s.options.warpRoot);
            } catch (...) {
                s.journal.clear();
            }
            s.journalLoadedAt = now;
        }
        records = s.journal;
    }
    return queuedEditCopy(records, item);
}

std::optional<std::filesystem::path> openEditOf(const Item& item)
{
    auto& s = served();
    std::lock_guard guard(s.editingLock);
    const auto found = s.editing.find(item.itemIdentifier);
    if (found == s.editing.end())
        return std::nullopt;
    return found->second;
}

std::string mountPathOf(const Item& item)
{
    return std::string("/") + kWarpedFilesName + item.entry->relativePath;
}

bool hasCachedCopy(const Item& item, struct stat* copy = nullptr)
{
    struct stat st {};
    if (::stat(cachedCopyOf(item).c_str(), &st) != 0 || !S_ISREG(st.st_mode) ||
        st.st_size != item.entry->size)
        return false;
    if (copy)
        *copy = st;
    return true;
}

void fillAttributes(const Item& item, struct stat* st)
{
    std::memset(st, 0, sizeof *st);
    st->st_uid = ::getuid();
    st->st_gid = ::getgid();
    st->st_mtim = timeOf(item.contentModificationDate);
    st->st_ctim = st->st_mtim;
    st->st_atim = st->st_mtim;
    st->st_blksize = 4096;
    // What the item lets the file manager do: read it, and write it back when it may be written.
    const bool writable = (item.capabilities() & Item::kCapabilityWriting) != 0;
    if (item.contentType == ItemContentType::folder) {
        st->st_mode = S_IFDIR | (writable ? 0755 : 0555);
        st->st_nlink = 2;
        return;
    }
    st->st_nlink = 1;
    if (item.contentType == ItemContentType::symbolicLink) {
        st->st_mode = S_IFLNK | 0777;
        st->st_size = static_cast<off_t>(item.entry->symlinkTarget.value_or("").size());
        return;
    }
    // A file entry takes new contents (written back by the main program); nothing else changes.
    st->st_mode = S_IFREG | (writable ? 0644 : 0444);
    st->st_size = static_cast<off_t>(item.entry->size);
    // An edit open or queued is what the file holds now.
    auto edited = openEditOf(item);
    if (!edited)
        edited = queuedEditOf(item);
    struct stat copy {};
    if (edited && ::stat(edited->c_str(), &copy) == 0) {
        st->st_size = copy.st_size;
        st->st_blocks = copy.st_blocks;
        st->st_mtim = copy.st_mtim;
        st->st_ctim = copy.st_mtim;
        return;
    }
    // Dataless until fetched: no blocks are held for the contents.
    st->st_blocks = hasCachedCopy(item, &copy) ? copy.st_blocks : 0;
}

int getattrOf(const char* path, struct stat* st, fuse_file_info*)
{
    const auto item = served().tree->itemAtMountPath(path);
    if (!item)
        return -ENOENT;
    fillAttributes(*item, st);
    return 0;
}

int readlinkOf(const char* path, char* buffer, size_t size)
{
    const auto item = served().tree->itemAtMountPath(path);
    if (!item)
        return -ENOENT;
    if (item->contentType != ItemContentType::symbolicLink)
        return -EINVAL;
    const auto target = item->entry->symlinkTarget.value_or("");
    if (target.empty())
        return -EINVAL;
    std::snprintf(buffer, size, "%s", target.c_str());
    return 0;
}

int readdirOf(const char* path, void* buffer, fuse_fill_dir_t fill, off_t, fuse_file_info*,
              fuse_readdir_flags flags)
{
    const auto item = served().tree->itemAtMountPath(path);
    if (!item)
        return -ENOENT;
    if (item->contentType != ItemContentType::folder)
        return -ENOTDIR;
    fill(buffer, ".", nullptr, 0, static_cast<fuse_fill_dir_flags>(0));
    fill(buffer, "..", nullptr, 0, static_cast<fuse_fill_dir_flags>(0));
    std::set<std::string> seen;
    for (const auto& child : served().tree->children(item->itemIdentifier)) {
        if (!seen.insert(child.mountName).second)
            continue;
        struct stat st {};
        fillAttributes(child, &st);
        fill(buffer, child.mountName.c_str(), &st, 0,
             (flags & FUSE_READDIR_PLUS) ? FUSE_FILL_DIR_PLUS : static_cast<fuse_fill_dir_flags>(0));
    }
    return 0;
}

// Brings the item's stored contents into its cached copy unless it is there already; 0 or -errno.
// The person's program only gets an error number for an open that failed: the activity log says why
// and what to do, in the words a system's own error window would show.
void logFailedOpen(const CustomerErrorCondition& condition, const Item& item)
{
    auto& s = served();
    if (!s.log)
        return;
    TessellariumActivityLogEntry entry;
    entry.id = UUID::random();
    entry.recordedAt = std::chrono::system_clock::now();
    entry.source = "File Provider";
    entry.kind = TessellariumActivityLogEntryKind::error;
    entry.message =
        std::string(condition.what()) + " (open " + (item.entry ? mountPathOf(item) : item.filename) + ")";
    s.log->persistActivityLogEntry(entry);
}

int ensureCachedCopy(Served& s, const Item& item)
{
    const auto gate = fetchGateOf(s, item.itemIdentifier);
    std::lock_guard fetching(*gate);
    if (hasCachedCopy(item))
        return 0;
    const auto copy = cachedCopyOf(item);
    const auto incoming = copy.parent_path() / ("." + UUID::random().uuidString() + ".incoming");
    try {
        s.fetch->fetch(item, incoming,
                       [](std::function<void()> finish) { std::thread(std::move(finish)).detach(); });
        std::filesystem::rename(incoming, copy);
    } catch (const CustomerErrorCondition& condition) {
        std::error_code ignored;
        std::filesystem::remove(incoming, ignored);
        logFailedOpen(condition, item);
        return -condition.posixError();
    } catch (...) {
        std::error_code ignored;
        std::filesystem::remove(incoming, ignored);
        logFailedOpen(CustomerErrorCondition(CustomerErrorCondition::Kind::openFailed,
                                             item.entry ? item.entry->relativePath : item.filename),
                      item);
        return -EIO;
    }
    return 0;
}

// The private copy a writer changes: the item's current contents, or nothing when it is truncated.
int openForWriting(Served& s, const Item& item, fuse_file_info* info)
{
    std::optional<std::filesystem::path> source;
    if (!(info->flags & O_TRUNC)) {
        source = openEditOf(item);
        if (!source)
            source = queuedEditOf(item);
        if (!source) {
            if (const int fetched = ensureCachedCopy(s, item); fetched != 0)
                return fetched;
            source = cachedCopyOf(item);
        }
    }
    const auto folder = s.options.cacheFolder / kCachedCopiesFolder / kEditsFolder;
    const auto copy = folder / UUID::random().uuidString();
    try {
        std::filesystem::create_directories(folder);
        if (source)
            std::filesystem::copy_file(*source, copy);
    } catch (...) {
        return -EIO;
    }
    const int fd = ::open(copy.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) {
        const int error = errno;
        std::error_code ignored;
        std::filesystem::remove(copy, ignored);
        return -error;
    }
    auto* file = new OpenFile{fd, item, true, (info->flags & O_TRUNC) != 0, copy};
    {
        std::lock_guard guard(s.editingLock);
        s.editing.emplace(item.itemIdentifier, copy);
    }
    info->fh = reinterpret_cast<std::uint64_t>(file);
    info->direct_io = 1;
    return 0;
}

int openOf(const char* path, fuse_file_info* info)
{
    auto& s = served();
    const auto item = s.tree->itemAtMountPath(path);
    if (!item)
        return -ENOENT;
    if (!item->isOpenableOnDemand() || item->contentType != ItemContentType::data)
        return -EISDIR;
    if ((info->flags & O_ACCMODE) != O_RDONLY)
        return openForWriting(s, *item, info);
    if (info->flags & O_TRUNC) {
        logRefusal("write", path);
        return -EPERM;
    }
    // An edit not yet uploaded is read from its queued copy; otherwise the stored contents, fetched once.
    auto source = queuedEditOf(*item);
    if (!source) {
        if (const int fetched = ensureCachedCopy(s, *item); fetched != 0)
            return fetched;
        source = cachedCopyOf(*item);
    }
    const int fd = ::open(source->c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return -errno;
    info->fh = reinterpret_cast<std::uint64_t>(new OpenFile{fd, *item, false, false, {}});
    // A queued edit's copy goes once it is uploaded: its pages are not kept for a later open.
    info->keep_cache = !queuedEditOf(*item);
    return 0;
}

OpenFile& openFileOf(fuse_file_info* info)
{
    return *reinterpret_cast<OpenFile*>(info->fh);
}

int readOf(const char*, char* buffer, size_t size, off_t offset, fuse_file_info* info)
{
    const auto got = ::pread(openFileOf(info).descriptor, buffer, size, offset);
    return got < 0 ? -errno : static_cast<int>(got);
}

int writeOf(const char*, const char* buffer, size_t size, off_t offset, fuse_file_info* info)
{
    auto& file = openFileOf(info);
    if (!file.writable)
        return -EBADF;
    const auto put = ::pwrite(file.descriptor, buffer, size, offset);
    if (put < 0)
        return -errno;
    file.dirty = true;
    return static_cast<int>(put);
}

// The edit becomes the item's queued contents when its writer closes it, so that close() reports a
// save that failed.
int queueEdit(OpenFile& file)
{
    if (!file.writable || !file.dirty)
        return 0;
    file.dirty = false;
    try {
        (void)queueEditedContents(file.item, file.editCopy, served().options.warpRoot);
    } catch (const CustomerErrorCondition& condition) {
        if (served().log) {
            TessellariumActivityLogEntry entry;
            entry.id = UUID::random();
            entry.recordedAt = std::chrono::system_clock::now();
            entry.source = "File Provider";
            entry.kind = TessellariumActivityLogEntryKind::error;
            entry.message = condition.what();
            served().log->persistActivityLogEntry(entry);
        }
        forgetJournal(served());
        return -condition.posixError();
    }
    forgetJournal(served());
    return 0;
}

int flushOf(const char*, fuse_file_info* info)
{
    return queueEdit(openFileOf(info));
}

int releaseOf(const char*, fuse_file_info* info)
{
    auto* file = &openFileOf(info);
    (void)queueEdit(*file);
    ::close(file->descriptor);
    if (file->writable) {
        auto& s = served();
        {
            std::lock_guard guard(s.editingLock);
            for (auto it = s.editing.begin(); it != s.editing.end(); ++it)
                if (it->second == file->editCopy) {
                    s.editing.erase(it);
                    break;
                }
        }
        std::error_code ignored;
        std::filesystem::remove(file->editCopy, ignored);
    }
    delete file;
    return 0;
}

int fsyncOf(const char*, int, fuse_file_info* info)
{
    return ::fsync(openFileOf(info).descriptor) == 0 ? 0 : -errno;
}

int refuseCreate(const char* path, mode_t, fuse_file_info*)
{
    logRefusal("create", path);
    return -EPERM;
}
int refuseMkdir(const char* path, mode_t)
{
    logRefusal("mkdir", path);
    return -EPERM;
}
int refuseMknod(const char* path, mode_t, dev_t)
{
    logRefusal("mknod", path);
    return -EPERM;
}
int refuseUnlink(const char* path)
{
    logRefusal("unlink", path);
    return -EPERM;
}
int refuseRmdir(const char* path)
{
    logRefusal("rmdir", path);
    return -EPERM;
}
int refuseSymlink(const char*, const char* path)
{
    logRefusal("symlink", path);
    return -EPERM;
}
int refuseLink(const char*, const char* path)
{
    logRefusal("link", path);
    return -EPERM;
}
int refuseRename(const char* path, const char*, unsigned int)
{
    logRefusal("rename", path);
    return -EPERM;
}
int refuseChmod(const char* path, mode_t, fuse_file_info*)
{
    logRefusal("chmod", path);
    return -EPERM;
}
int refuseChown(const char* path, uid_t, gid_t, fuse_file_info*)
{
    logRefusal("chown", path);
    return -EPERM;
}
// Only a writer's own copy may change its length.
int truncateOf(const char* path, off_t size, fuse_file_info* info)
{
    if (info && info->fh) {
        auto& file = openFileOf(info);
        if (file.writable) {
            if (::ftruncate(file.descriptor, size) != 0)
                return -errno;
            file.dirty = true;
            return 0;
        }
    }
    logRefusal("truncate", path);
    return -EPERM;
}
int refuseUtimens(const char* path, const timespec[2], fuse_file_info*)
{
    logRefusal("utimens", path);
    return -EPERM;
}

void* initOf(fuse_conn_info*, fuse_config* config)
{
    // Attributes and entries change as the manifests do; the kernel keeps them no longer than the
    // manifest cache does.
    config->attr_timeout = 0.5;
    config->entry_timeout = 0.5;
    config->negative_timeout = 0;
    config->use_ino = 0;
    return fuse_get_context()->private_data;
}

// The main program's eviction of a cached copy: the item becomes dataless again and its next open
// fetches the stored contents. An item open for writing keeps its copy.
std::optional<std::string> evictItem(Served& s, const std::string& identifier)
{
    const auto item = s.tree->item(identifier);
    if (!item || !item->entry || item->contentType != ItemContentType::data)
        return "No warped file has the identifier " + identifier + ".";
    {
        std::lock_guard guard(s.editingLock);
        if (s.editing.count(identifier))
            return item->entry->relativePath + " is open for changes.";
    }
    {
        const auto gate = fetchGateOf(s, identifier);
        std::lock_guard fetching(*gate);
        std::error_code error;
        // Outside a file system call: the served state is the one given, never the call's context.
        std::filesystem::remove(cachedCopyPath(s.options.cacheFolder, identifier), error);
        if (error)
            return "Could not remove the cached copy of " + item->entry->relativePath + ": " +
                   systemReasonText(error);
    }
    forgetJournal(s);
    // The kernel's attributes and pages of the old contents go too.
    if (auto* session = s.session.load())
        (void)fuse_invalidate_path(session, mountPathOf(*item).c_str());
    return std::nullopt;
}

// Requests of the main program, one a line on standard input; each is answered by one line on
// standard output: "evicted <identifier>" or "evict-failed <identifier> <sentence>".
void serveRequests(Served& s, std::mutex& output)
{
    std::string line;
    while (std::getline(std::cin, line)) {
        constexpr std::string_view evict = "evict ";
        if (!line.starts_with(evict))
            continue;
        const auto identifier = line.substr(evict.size());
        const auto failure = evictItem(s, identifier);
        std::lock_guard guard(output);
        if (failure)
            std::printf("evict-failed %s %s\n", identifier.c_str(), failure->c_str());
        else
            std::printf("evicted %s\n", identifier.c_str());
        std::fflush(stdout);
    }
}

} // namespace

std::filesystem::path cachedCopyPath(const std::filesystem::path& cacheFolder,
                                     const std::string& itemIdentifier)
{
    return cacheFolder / kCachedCopiesFolder / crypto::sha256Hex(crypto::bytesOf(itemIdentifier));
}

int serveFileSystem(const FileSystemOptions& options)
{
    auto state = std::make_shared<Served>();
    state->options = options;
    setMaterializationUpdateProgramSocket(options.programSocket);
    state->tree = std::make_unique<Tree>(options.warpRoot);
    state->fetch = std::make_unique<ContentFetch>(
        ContentFetchEnvironment{options.warpRoot, options.cacheFolder / kCachedCopiesFolder, {}, {}, {}});
    TessellariumActivityLogFile::Options logOptions;
    if (!options.activityLogFolder.empty())
        logOptions.diagnosticsFolder = options.activityLogFolder;
    state->log = std::make_unique<TessellariumActivityLogFile>(logOptions);
    std::filesystem::create_directories(options.cacheFolder / kCachedCopiesFolder);
    // Copies of writers a stopped process never closed held no saved change.
    std::error_code ignored;
    std::filesystem::remove_all(options.cacheFolder / kCachedCopiesFolder / kEditsFolder, ignored);
    std::filesystem::create_directories(options.mountPoint);

    fuse_operations operations{};
    operations.init = initOf;
    operations.getattr = getattrOf;
    operations.readlink = readlinkOf;
    operations.readdir = readdirOf;
    operations.open = openOf;
    operations.read = readOf;
    operations.release = releaseOf;
    operations.create = refuseCreate;
    operations.mkdir = refuseMkdir;
    operations.mknod = refuseMknod;
    operations.unlink = refuseUnlink;
    operations.rmdir = refuseRmdir;
    operations.symlink = refuseSymlink;
    operations.link = refuseLink;
    operations.rename = refuseRename;
    operations.chmod = refuseChmod;
    operations.chown = refuseChown;
    operations.truncate = truncateOf;
    operations.write = writeOf;
    operations.flush = flushOf;
    operations.fsync = fsyncOf;
    operations.utimens = refuseUtimens;

    const char* arguments[] = {"tessellarium-file-provider", "-o", "fsname=tessellarium-file-provider"};
    fuse_args args = FUSE_ARGS_INIT(3, const_cast<char**>(arguments));
    auto* fuse = fuse_new(&args, &operations, sizeof operations, state.get());
    if (!fuse) {
        fuse_opt_free_args(&args);
        std::fprintf(stderr, "The on-demand file system could not be made.\n");
        return 1;
    }
    if (fuse_mount(fuse, options.mountPoint.c_str()) != 0) {
        std::fprintf(stderr, "The on-demand file system could not be mounted at %s.\n",
                     options.mountPoint.c_str());
        fuse_destroy(fuse);
        fuse_opt_free_args(&args);
        return 1;
    }
    fuse_set_signal_handlers(fuse_get_session(fuse));
    state->session = fuse;
    static std::mutex output;
    {
        std::lock_guard guard(output);
        std::printf("mounted\n");
        std::fflush(stdout);
    }
    // Ends with the process (its read of standard input never returns otherwise).
    std::thread([served = state] { serveRequests(*served, output); }).detach();
    fuse_loop_config* config = fuse_loop_cfg_create();
    const int result = fuse_loop_mt(fuse, config);
    fuse_loop_cfg_destroy(config);
    state->session = nullptr;
    fuse_remove_signal_handlers(fuse_get_session(fuse));
    fuse_unmount(fuse);
    fuse_destroy(fuse);
    fuse_opt_free_args(&args);
    return result == 0 ? 0 : 1;
}

} // namespace tess::fileprovider
