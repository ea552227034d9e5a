#pragma once

#include <filesystem>
#include <string>

// The domain as a FUSE file system: folders and files listed from the shared manifests, a file
// dataless (no blocks) until it is opened, its contents then fetched once into a cached copy that
// later reads use. Creating, deleting, renaming and changing attributes are refused with EPERM, each
// refusal one line in the activity log.
namespace tess::fileprovider {

struct FileSystemOptions {
    std::filesystem::path mountPoint;
    std::filesystem::path warpRoot;
    // The domain's own folder for cached copies and downloads in progress.
    std::filesystem::path cacheFolder;
    // The activity log's folder; empty: the program's default.
    std::filesystem::path activityLogFolder;
    // The running program's own socket: each open's and save's state reaches the program there at once,
    // also where no session bus does; empty: the bus only.
    std::filesystem::path programSocket;
};

// Mounts and serves until unmounted or stopped by a signal (SIGTERM, SIGINT), then unmounts.
// Writes "mounted" and a newline to standard output once the mount is in place. Returns the
// process's exit status.
int serveFileSystem(const FileSystemOptions& options);

// Where the cached copy of an entry lives in the cache folder.
std::filesystem::path cachedCopyPath(const std::filesystem::path& cacheFolder,
                                     const std::string& itemIdentifier);

} // namespace tess::fileprovider
