#include "engine/restore/RestoreDestinationSafety.h"

#include "core/BackupEngineError.h"
#include "core/TessellariumPathHelpers.h"
#include "platform/base/OwnedDescriptor.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <fstream>
#include <set>
#include <string>
#include <sys/stat.h>
#include <system_error>

namespace tess {

namespace fs = std::filesystem;

namespace {

constexpr const char* kSafetyStage = "Restore destination safety";

BackupEngineError outsideDestination(const std::string& path)
{
    return BackupEngineError::stageFailed(kSafetyStage, path + " is outside the selected restore destination.");
}

BackupEngineError nonFolderItem(const std::string& path)
{
    return BackupEngineError::stageFailed(
        kSafetyStage, path + " is a symbolic link or non-directory item. Tessellarium did not write through it.");
}

// Moves `parent` to its child folder `name`, not following a link: 0, or the errno of the lookup
// (ENOTDIR for a link or another item that is not a folder, ENOENT when nothing is there).
int descendInto(OwnedDescriptor& parent, const std::string& name)
{
    errno = 0;
    const int child = ::openat(parent.get(), name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (child < 0)
        return errno > 0 ? errno : EIO;
    parent.reset(child);
    return 0;
}

} // namespace

void createRestoreDirectorySafely(const fs::path& folder, const fs::path& restoreRoot, std::vector<fs::path>* created)
{
    const fs::path resolvedFolder = resolveStandardizedFileURL(folder.string());
    const fs::path resolvedRoot = resolveStandardizedFileURL(restoreRoot.string());
    if (!isPathInsideOrEqual(resolvedFolder.string(), resolvedRoot.string()))
        throw outsideDestination(resolvedFolder.string());

    // Each component is looked up in the folder proven just before it, through that folder's
    // descriptor and never followed: the kernel walks one name per step instead of the whole path
    // again (a restore checks every file's folder), and no step can be sent elsewhere by a link that
    // replaced a folder already proven.
    OwnedDescriptor parent(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!parent.valid())
        throw std::system_error(errno > 0 ? errno : EIO, std::generic_category(), "/");
    fs::path current = "/";
    bool first = true;
    for (const auto& component : resolvedFolder) {
        if (first) {
            first = false;
            continue;
        }
        current /= component;
        const std::string name = component.string();
        const int failure = descendInto(parent, name);
        if (failure == 0)
            continue;
        const std::string path = current.string();
        if (failure == ENOTDIR)
            throw nonFolderItem(path);
        if (failure != ENOENT)
            throw std::system_error(failure, std::generic_category(), path);
        // Without intermediate folders: every folder above was proven real a moment ago. Owner-only
        // until the restore ends, so that what a failed restore leaves is never open to others.
        errno = 0;
        if (::mkdirat(parent.get(), name.c_str(), 0700) != 0) {
            const int creationFailure = errno > 0 ? errno : EIO;
            struct stat again {};
            if (::fstatat(parent.get(), name.c_str(), &again, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(again.st_mode))
                throw std::system_error(creationFailure, std::generic_category(), path);
        } else if (created) {
            created->push_back(current);
        }
        if (descendInto(parent, name) != 0)
            throw BackupEngineError::stageFailed(
                kSafetyStage, "Tessellarium could not create a safe restore directory at " + path + ".");
    }
}

unsigned int defaultFolderMode()
{
    // Read, never set: setting the umask to learn it would race with the restore's other threads.
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.starts_with("Umask:"))
            return 0777u & ~static_cast<unsigned int>(std::stoul(line.substr(6), nullptr, 8));
    return 0755;
}

void ensureCleanMultiItemRestoreDestination(const std::vector<fs::path>& targets, const fs::path& destination)
{
    const std::string resolvedDestination = resolveStandardizedFileURL(destination.string()).string();
    std::set<std::string> paths;
    for (const auto& target : targets)
        paths.insert(resolveStandardizedFileURL(target.string()).string());
    for (const auto& path : paths) {
        if (!isPathInsideOrEqual(path, resolvedDestination))
            throw outsideDestination(path);
        struct stat status {};
        if (::lstat(path.c_str(), &status) == 0)
            throw BackupEngineError::stageFailed(
                kSafetyStage, "The selected destination already contains " + path +
                                  ". Choose a clean destination so Tessellarium never replaces existing "
                                  "files during a multi-item restore.");
    }
}

} // namespace tess
