#define FUSE_USE_VERSION 35
#include "extensions/file-provider/TessellariumFileProviderFileSystem.h"

#include "core/TessellariumActivityLogFile.h"
#include "core/UUID.h"
#include "extensions/file-provider/TessellariumFileProviderContentFetch.h"
#include "extensions/file-provider/TessellariumFileProviderTree.h"
#include "platform/base/Crypto.h"

#include <fuse.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <mutex>
#include <set>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace tess::fileprovider {

namespace {

constexpr const char* kCachedCopiesFolder = "TessellariumFileProvider";

struct Served {
    FileSystemOptions options;
    std::unique_ptr<Tree> tree;
    std::unique_ptr<ContentFetch> fetch;
    std::unique_ptr<TessellariumActivityLogFile> log;
    // One fetch per item at a time: a second open of the same item waits for the first.
    std::mutex fetchingLock;
    std::map<std::string, std::shared_ptr<std::mutex>> fetching;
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
    if (item.contentType == ItemContentType::folder) {
        st->st_mode = S_IFDIR | 0555;
        st->st_nlink = 2;
        return;
    }
    st->st_nlink = 1;
    if (item.contentType == ItemContentType::symbolicLink) {
        st->st_mode = S_IFLNK | 0777;
        st->st_size = static_cast<off_t>(item.entry->symlinkTarget.value_or("").size());
        return;
    }
    st->st_mode = S_IFREG | 0444;
    st->st_size = static_cast<off_t>(item.entry->size);
    // Dataless until fetched: no blocks are held for the contents.
    struct stat copy {};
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

int openOf(const char* path, fuse_file_info* info)
{
    auto& s = served();
    const auto item = s.tree->itemAtMountPath(path);
    if (!item)
        return -ENOENT;
    if (!item->isOpenableOnDemand() || item->contentType != ItemContentType::data)
        return -EISDIR;
    if ((info->flags & O_ACCMODE) != O_RDONLY || (info->flags & O_TRUNC)) {
        logRefusal("write", path);
        return -EPERM;
    }
    std::shared_ptr<std::mutex> gate;
    {
        std::lock_guard guard(s.fetchingLock);
        auto& slot = s.fetching[item->itemIdentifier];
        if (!slot)
            slot = std::make_shared<std::mutex>();
        gate = slot;
    }
    {
        std::lock_guard fetching(*gate);
        if (!hasCachedCopy(*item)) {
            const auto copy = cachedCopyOf(*item);
            const auto incoming = copy.parent_path() / ("." + UUID::random().uuidString() + ".incoming");
            try {
                s.fetch->fetch(*item, incoming,
                               [](std::function<void()> finish) { std::thread(std::move(finish)).detach(); });
                std::filesystem::rename(incoming, copy);
            } catch (const CustomerErrorCondition& condition) {
                std::error_code ignored;
                std::filesystem::remove(incoming, ignored);
                return -condition.posixError();
            } catch (...) {
                std::error_code ignored;
                std::filesystem::remove(incoming, ignored);
                return -EIO;
            }
        }
    }
    const int fd = ::open(cachedCopyOf(*item).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return -errno;
    info->fh = static_cast<std::uint64_t>(fd);
    info->keep_cache = 1;
    return 0;
}

int readOf(const char*, char* buffer, size_t size, off_t offset, fuse_file_info* info)
{
    const auto got = ::pread(static_cast<int>(info->fh), buffer, size, offset);
    return got < 0 ? -errno : static_cast<int>(got);
}

int releaseOf(const char*, fuse_file_info* info)
{
    ::close(static_cast<int>(info->fh));
    return 0;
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
int refuseTruncate(const char* path, off_t, fuse_file_info*)
{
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

} // namespace

std::filesystem::path cachedCopyPath(const std::filesystem::path& cacheFolder,
                                     const std::string& itemIdentifier)
{
    return cacheFolder / kCachedCopiesFolder / crypto::sha256Hex(crypto::bytesOf(itemIdentifier));
}

int serveFileSystem(const FileSystemOptions& options)
{
    auto state = std::make_unique<Served>();
    state->options = options;
    state->tree = std::make_unique<Tree>(options.warpRoot);
    state->fetch = std::make_unique<ContentFetch>(
        ContentFetchEnvironment{options.warpRoot, options.cacheFolder / kCachedCopiesFolder, {}, {}});
    TessellariumActivityLogFile::Options logOptions;
    if (!options.activityLogFolder.empty())
        logOptions.diagnosticsFolder = options.activityLogFolder;
    state->log = std::make_unique<TessellariumActivityLogFile>(logOptions);
    std::filesystem::create_directories(options.cacheFolder / kCachedCopiesFolder);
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
    operations.truncate = refuseTruncate;
    operations.utimens = refuseUtimens;

    const char* arguments[] = {"tessellarium-file-provider", "-o", "fsname=tessellarium-file-provider"};
    fuse_args args = FUSE_ARGS_INIT(3, const_cast<char**>(arguments));
    auto* fuse = fuse_new(&args, &operations, sizeof operations, state.get());
    if (!fuse) {
        std::fprintf(stderr, "The on-demand file system could not be made.\n");
        return 1;
    }
    if (fuse_mount(fuse, options.mountPoint.c_str()) != 0) {
        std::fprintf(stderr, "The on-demand file system could not be mounted at %s.\n",
                     options.mountPoint.c_str());
        fuse_destroy(fuse);
        return 1;
    }
    fuse_set_signal_handlers(fuse_get_session(fuse));
    std::printf("mounted\n");
    std::fflush(stdout);
    fuse_loop_config* config = fuse_loop_cfg_create();
    const int result = fuse_loop_mt(fuse, config);
    fuse_loop_cfg_destroy(config);
    fuse_remove_signal_handlers(fuse_get_session(fuse));
    fuse_unmount(fuse);
    fuse_destroy(fuse);
    return result == 0 ? 0 : 1;
}

} // namespace tess::fileprovider
