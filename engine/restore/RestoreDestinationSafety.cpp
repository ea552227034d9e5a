#include "engine/restore/RestoreDestinationSafety.h"

#include "core/BackupEngineError.h"
#include "core/TessellariumPathHelpers.h"
#include "platform/base/OwnedDescriptor.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <fstream>
#include <iterator>
#include <linux/openat2.h>
#include <set>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <system_error>
#include <unistd.h>
#include <vector>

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

// 0 with the status filled, or the errno of the failed call.
int lstatErrno(const std::string& path, struct stat& status)
{
    errno = 0;
    if (::lstat(path.c_str(), &status) == 0)
        return 0;
    return errno > 0 ? errno : EIO;
}

// Whether the whole path names a folder reached through folders only, no link on the way or at its
// end, in one lookup. False when anything is missing or otherwise (and where the kernel has no such
// lookup): the walk below then finds and says what.
bool isRealFolderAllTheWay(const std::string& path)
{
    open_how how{};
    how.flags = O_PATH | O_DIRECTORY | O_CLOEXEC;
    how.resolve = RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
    const OwnedDescriptor folder(static_cast<int>(::syscall(SYS_openat2, AT_FDCWD, path.c_str(), &how, sizeof how)));
    return folder.valid();
}

} // namespace

void createRestoreDirectorySafely(const fs::path& folder, const fs::path& restoreRoot, std::vector<fs::path>* created)
{
    // Texts first: a restore proves every file's folder before and after its commit, and a folder that
    // is already there needs neither a path object nor more than one lookup.
    const std::string folderText = resolveStandardizedFilePath(folder.native());
    if (!isPathInsideOrEqual(folderText, resolveStandardizedFilePath(restoreRoot.native())))
        throw outsideDestination(folderText);
    if (isRealFolderAllTheWay(folderText))
        return;
    const fs::path resolvedFolder = folderText;

    // The restore makes its folders parent first, so mostly only the last one is missing: a parent
    // proven the same way leaves only that one to look at and make.
    fs::path current = "/";
    auto component = std::next(resolvedFolder.begin());
    if (const fs::path parent = resolvedFolder.parent_path();
        resolvedFolder.has_filename() && parent != resolvedFolder && isRealFolderAllTheWay(parent.string())) {
        current = parent;
        component = std::prev(resolvedFolder.end());
    }
    for (; component != resolvedFolder.end(); ++component) {
        current /= *component;
        const std::string path = current.string();
        struct stat status {};
        const int failure = lstatErrno(path, status);
        if (failure == 0) {
            if (!S_ISDIR(status.st_mode))
                throw nonFolderItem(path);
            continue;
        }
        if (failure != ENOENT)
            throw std::system_error(failure, std::generic_category(), path);
        // Without intermediate folders: every folder above was proven real a moment ago. Owner-only
        // until the restore ends, so that what a failed restore leaves is never open to others.
        errno = 0;
        if (::mkdir(path.c_str(), 0700) != 0) {
            const int creationFailure = errno > 0 ? errno : EIO;
            struct stat again {};
            if (lstatErrno(path, again) != 0 || !S_ISDIR(again.st_mode))
                throw std::system_error(creationFailure, std::generic_category(), path);
        } else if (created) {
            created->push_back(current);
        }
        struct stat made {};
        if (lstatErrno(path, made) != 0 || !S_ISDIR(made.st_mode))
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

namespace {

// The order std::filesystem::path gives canonical absolute paths, on their texts: component by
// component, so a separator sorts before every other character.
struct CanonicalPathOrder {
    bool operator()(const std::string& a, const std::string& b) const
    {
        const std::size_t common = std::min(a.size(), b.size());
        for (std::size_t i = 0; i < common; ++i) {
            if (a[i] == b[i])
                continue;
            if (a[i] == '/' || b[i] == '/')
                return a[i] == '/';
            return static_cast<unsigned char>(a[i]) < static_cast<unsigned char>(b[i]);
        }
        return a.size() < b.size();
    }
};

} // namespace

std::vector<fs::path> distinctParentFolders(const std::vector<std::string>& targets,
                                            std::vector<fs::path>& firstSeen)
{
    // Canonical targets (all of a restore's, as a rule) are cut at their last separator, without a path
    // object for each of them; any other takes the path objects' own answer.
    const bool allCanonical = std::all_of(targets.begin(), targets.end(), [](const std::string& target) {
        return isCanonicalAbsolutePath(target) && target != "/";
    });
    std::vector<fs::path> ordered;
    if (allCanonical) {
        std::set<std::string, CanonicalPathOrder> parents;
        for (const auto& target : targets) {
            const std::size_t slash = target.rfind('/');
            std::string parent = slash == 0 ? std::string("/") : target.substr(0, slash);
            if (const auto [at, inserted] = parents.insert(std::move(parent)); inserted)
                firstSeen.emplace_back(*at);
        }
        ordered.reserve(parents.size());
        for (const auto& parent : parents)
            ordered.emplace_back(parent);
        return ordered;
    }
    std::set<fs::path> parents;
    for (const auto& target : targets)
        if (fs::path parent = fs::path(target).parent_path(); parents.insert(parent).second)
            firstSeen.push_back(std::move(parent));
    ordered.assign(parents.begin(), parents.end());
    return ordered;
}

void ensureCleanMultiItemRestoreDestination(const std::vector<std::string>& targets, const fs::path& destination)
{
    const std::string resolvedDestination = resolveStandardizedFilePath(destination.native());
    // A restore's targets are canonical as a rule and are judged where they are; only the others are
    // resolved into texts of their own. Each path once, in path order, as a set of copies would give
    // them, without a second copy of every target.
    std::vector<std::string> resolvedOthers;
    for (const auto& target : targets)
        if (!isCanonicalAbsolutePath(target))
            resolvedOthers.push_back(resolveStandardizedFilePath(target));
    std::vector<std::string_view> paths;
    paths.reserve(targets.size());
    for (const auto& target : targets)
        if (isCanonicalAbsolutePath(target))
            paths.push_back(target);
    paths.insert(paths.end(), resolvedOthers.begin(), resolvedOthers.end());
    std::sort(paths.begin(), paths.end());
    paths.erase(std::unique(paths.begin(), paths.end()), paths.end());
    for (const auto view : paths) {
        const std::string path(view);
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
