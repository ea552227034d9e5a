#include "engine/restore/RestoreDestinationSafety.h"

#include "core/BackupEngineError.h"
#include "core/TessellariumPathHelpers.h"
#include "platform/base/OwnedDescriptor.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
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

// An O_PATH descriptor of what `path` names, reached through folders only, no link on the way (and
// with `flags` holding O_NOFOLLOW, the link itself where one stands at the end), in one lookup; none
// where anything is missing or otherwise (and where the kernel has no such lookup).
OwnedDescriptor openThroughRealFolders(const std::string& path, std::uint64_t flags)
{
    open_how how{};
    how.flags = O_PATH | O_CLOEXEC | flags;
    how.resolve = RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
    return OwnedDescriptor(static_cast<int>(::syscall(SYS_openat2, AT_FDCWD, path.c_str(), &how, sizeof how)));
}

// The folder the whole path names, reached through folders only, no link on the way or at its end;
// none when anything is missing or otherwise: the walk below then finds and says what.
OwnedDescriptor openRealFolderAllTheWay(const std::string& path)
{
    return openThroughRealFolders(path, O_DIRECTORY);
}

// The folder's standardized text, refused where it lies outside the restore root.
std::string folderTextInside(std::string_view folder, const fs::path& restoreRoot)
{
    std::string folderText = resolveStandardizedFilePath(folder);
    // A root already in its standardized form (a restore's always is) is judged as it is: a copy of
    // it for every file's proof was only compared and let go.
    const std::string& root = restoreRoot.native();
    const bool inside = isCanonicalAbsolutePath(root)
                            ? isPathInsideOrEqual(folderText, root)
                            : isPathInsideOrEqual(folderText, resolveStandardizedFilePath(root));
    if (!inside)
        throw outsideDestination(folderText);
    return folderText;
}

void walkAndCreateFolders(const std::string& folderText, std::vector<fs::path>* created);

} // namespace

void createRestoreDirectorySafely(const fs::path& folder, const fs::path& restoreRoot, std::vector<fs::path>* created)
{
    // Texts first: a restore proves every file's folder before and after its commit, and a folder that
    // is already there needs neither a path object nor more than one lookup.
    const std::string folderText = folderTextInside(folder.native(), restoreRoot);
    if (openRealFolderAllTheWay(folderText).valid())
        return;
    walkAndCreateFolders(folderText, created);
}

OwnedDescriptor openRestoreDirectorySafely(std::string_view folder, const fs::path& restoreRoot,
                                           std::string& folderText)
{
    folderText = folderTextInside(folder, restoreRoot);
    if (OwnedDescriptor proven = openRealFolderAllTheWay(folderText); proven.valid())
        return proven;
    walkAndCreateFolders(folderText, nullptr);
    return openRealFolderAllTheWay(folderText);
}

ProvenRestoreFolders::Held ProvenRestoreFolders::open(std::string_view folder)
{
    {
        const std::lock_guard guard(mutex_);
        for (auto entry = entries_.rbegin(); entry != entries_.rend(); ++entry)
            if (entry->asked == folder)
                return entry->held;
    }
    // Proven outside the lock: the other threads go on with the folders already held.
    auto proven = std::make_shared<Folder>();
    proven->descriptor = openRestoreDirectorySafely(folder, restoreRoot_, proven->text);
    if (struct stat status{}; proven->descriptor.valid() && ::fstat(proven->descriptor.get(), &status) == 0)
        proven->device = status.st_dev;
    Held held = std::move(proven);
    // A folder that did not open is not held: the next file tries again.
    if (!held->descriptor.valid())
        return held;
    const std::lock_guard guard(mutex_);
    // Another thread may have proven the same folder meanwhile: one is held, this one serves its file.
    if (std::none_of(entries_.begin(), entries_.end(),
                     [&](const Entry& entry) { return entry.asked == folder; })) {
        if (entries_.size() == kHeld)
            entries_.erase(entries_.begin());
        entries_.push_back(Entry{std::string(folder), held});
    }
    return held;
}

void ProvenRestoreFolders::forget(std::string_view folder)
{
    const std::lock_guard guard(mutex_);
    std::erase_if(entries_, [&](const Entry& entry) { return entry.asked == folder; });
}

bool lstatThroughRealFolders(const std::string& path, struct stat& status)
{
    const OwnedDescriptor item = openThroughRealFolders(path, O_NOFOLLOW);
    return item.valid() && ::fstat(item.get(), &status) == 0;
}

namespace {

void walkAndCreateFolders(const std::string& folderText, std::vector<fs::path>* created)
{
    const fs::path resolvedFolder = folderText;

    // The restore makes its folders parent first, so mostly only the last one is missing: a parent
    // proven the same way leaves only that one to look at and make.
    fs::path current = "/";
    auto component = std::next(resolvedFolder.begin());
    if (const fs::path parent = resolvedFolder.parent_path();
        resolvedFolder.has_filename() && parent != resolvedFolder && openRealFolderAllTheWay(parent.string()).valid()) {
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
            if (lstatErrno(path, again) != 0)
                throw std::system_error(creationFailure, std::generic_category(), path);
            // Something other than a folder took the name between the look and the creation (a link
            // put where the folder was moved away): refused as the look would have refused it.
            if (!S_ISDIR(again.st_mode))
                throw nonFolderItem(path);
        } else if (created) {
            created->push_back(current);
        }
        struct stat made {};
        if (lstatErrno(path, made) != 0 || !S_ISDIR(made.st_mode))
            throw BackupEngineError::stageFailed(
                kSafetyStage, "Tessellarium could not create a safe restore directory at " + path + ".");
    }
}

} // namespace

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

std::vector<fs::path> distinctParentFolders(const RestoreTargetTexts& targets, std::vector<fs::path>& firstSeen)
{
    // Canonical targets (all of a restore's, as a rule) are cut at their last separator, without a path
    // object for each of them; any other takes the path objects' own answer.
    const std::size_t seenBefore = firstSeen.size();
    std::vector<fs::path> ordered;
    {
        std::set<std::string, CanonicalPathOrder> parents;
        bool allCanonical = true;
        for (std::size_t place = 0; place < targets.count && allCanonical; ++place) {
            const std::string target = targets.at(place);
            allCanonical = isCanonicalAbsolutePath(target) && target != "/";
            if (!allCanonical)
                break;
            const std::size_t slash = target.rfind('/');
            std::string parent = slash == 0 ? std::string("/") : target.substr(0, slash);
            if (const auto [at, inserted] = parents.insert(std::move(parent)); inserted)
                firstSeen.emplace_back(*at);
        }
        if (allCanonical) {
            ordered.reserve(parents.size());
            for (const auto& parent : parents)
                ordered.emplace_back(parent);
            return ordered;
        }
    }
    firstSeen.resize(seenBefore);
    std::set<fs::path> parents;
    for (std::size_t place = 0; place < targets.count; ++place)
        if (fs::path parent = fs::path(targets.at(place)).parent_path(); parents.insert(parent).second)
            firstSeen.push_back(std::move(parent));
    ordered.assign(parents.begin(), parents.end());
    return ordered;
}

std::vector<fs::path> distinctParentFolders(const std::vector<std::string>& targets, std::vector<fs::path>& firstSeen)
{
    return distinctParentFolders(RestoreTargetTexts{targets.size(), [&](std::size_t place) { return targets[place]; }},
                                 firstSeen);
}

namespace {

void ensureCleanRestoreTarget(const std::string& path, const std::string& resolvedDestination)
{
    if (!isPathInsideOrEqual(path, resolvedDestination))
        throw outsideDestination(path);
    struct stat status {};
    if (::lstat(path.c_str(), &status) == 0)
        throw BackupEngineError::stageFailed(kSafetyStage,
                                             "The selected destination already contains " + path +
                                                 ". Choose a clean destination so Tessellarium never replaces "
                                                 "existing files during a multi-item restore.");
}

} // namespace

void ensureCleanMultiItemRestoreDestination(const RestoreTargetTexts& targets, const fs::path& destination)
{
    const std::string resolvedDestination = resolveStandardizedFilePath(destination.native());
    // Targets that come canonical and in ascending order (a restore's entries are sorted by path, so
    // theirs do) are judged one at a time as they come, each path once: the same order and the same
    // first refusal as a sorted list of them all, without that list.
    bool ascending = true;
    {
        std::string previous;
        for (std::size_t place = 0; place < targets.count && ascending; ++place) {
            std::string target = targets.at(place);
            ascending = isCanonicalAbsolutePath(target) && (place == 0 || previous <= target);
            previous = std::move(target);
        }
    }
    if (ascending) {
        std::string previous;
        for (std::size_t place = 0; place < targets.count; ++place) {
            std::string target = targets.at(place);
            if (place > 0 && target == previous)
                continue;
            ensureCleanRestoreTarget(target, resolvedDestination);
            previous = std::move(target);
        }
        return;
    }
    // Any other order: the canonical ones are judged where they are and only the others are resolved
    // into texts of their own. Each path once, in path order, as a set of copies would give them.
    std::vector<std::string> canonical;
    std::vector<std::string> resolvedOthers;
    for (std::size_t place = 0; place < targets.count; ++place) {
        std::string target = targets.at(place);
        if (isCanonicalAbsolutePath(target))
            canonical.push_back(std::move(target));
        else
            resolvedOthers.push_back(resolveStandardizedFilePath(target));
    }
    std::vector<std::string_view> paths;
    paths.reserve(canonical.size() + resolvedOthers.size());
    paths.insert(paths.end(), canonical.begin(), canonical.end());
    paths.insert(paths.end(), resolvedOthers.begin(), resolvedOthers.end());
    std::sort(paths.begin(), paths.end());
    paths.erase(std::unique(paths.begin(), paths.end()), paths.end());
    for (const auto view : paths)
        ensureCleanRestoreTarget(std::string(view), resolvedDestination);
}

void ensureCleanMultiItemRestoreDestination(const std::vector<std::string>& targets, const fs::path& destination)
{
    ensureCleanMultiItemRestoreDestination(
        RestoreTargetTexts{targets.size(), [&](std::size_t place) { return targets[place]; }}, destination);
}

} // namespace tess
