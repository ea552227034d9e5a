#include "engine/restore/AtomicStagedReplace.h"

#include "core/BackupEngineError.h"
#include "core/TessellariumPathHelpers.h"
#include "core/UUID.h"
#include "engine/restore/BackupEngineSharedUtilities.h"
#include "engine/restore/RestoreDestinationSafety.h"
#include "platform/base/AtomicFile.h"
#include "platform/base/OwnedDescriptor.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <system_error>
#include <unistd.h>
#include <vector>

namespace tess {

namespace fs = std::filesystem;

namespace {

std::atomic<bool> exchangeUnavailableForTesting{false};
std::atomic<int> moveRenameFailuresForTesting{0};
std::atomic<int> moveRenameFailureErrorForTesting{EXDEV};
std::function<void(const fs::path&)> beforeFinalDestinationCheckForTesting;
std::atomic<int> unnamedLinkFailuresForTesting{0};
std::atomic<int> unnamedLinkFailureErrorForTesting{EXDEV};
std::atomic<bool> emptyPathLinksRefusedForTesting{false};
// Told of every exchange and move once it is done; set by the tests that stop the process there.
std::function<void(std::string_view, const fs::path&, const fs::path&)> itemMoveObserverForTesting;

void itemMoved([[maybe_unused]] std::string_view what, [[maybe_unused]] const fs::path& from,
               [[maybe_unused]] const fs::path& to)
{
#ifdef TESS_ENGINE_TEST_HOOKS
    if (itemMoveObserverForTesting)
        itemMoveObserverForTesting(what, from, to);
#endif
}

[[noreturn]] void throwPosix(const fs::path& path)
{
    const int code = errno > 0 ? errno : EIO;
    throw std::system_error(code, std::generic_category(), path.string());
}

bool itemIsPresent(const fs::path& path)
{
    struct stat status {};
    return ::lstat(path.c_str(), &status) == 0;
}

void removeQuietly(const fs::path& path) noexcept
{
    try {
        removeItemIfPresent(path);
    } catch (...) {
    }
}

fs::path standardized(const fs::path& path)
{
    return resolveStandardizedFileURL(path.string());
}

fs::path hiddenSibling(const fs::path& of, std::string_view marker)
{
    return of.parent_path() / ("." + of.filename().string() + std::string(marker) + UUID::random().uuidString());
}

void copyAttributesAndTimes(const fs::path& source, const fs::path& target, const struct stat& status)
{
    const bool isLink = S_ISLNK(status.st_mode);
    // Every attribute, the two ACL attributes among them, travels as the kernel keeps it.
    errno = 0;
    const ssize_t size = ::llistxattr(source.c_str(), nullptr, 0);
    if (size < 0 && errno != ENOTSUP)
        throwPosix(source);
    if (size > 0) {
        std::string names(static_cast<std::size_t>(size), '\0');
        if (::llistxattr(source.c_str(), names.data(), names.size()) != size)
            throwPosix(source);
        for (std::size_t start = 0; start < names.size();) {
            std::size_t end = names.find('\0', start);
            if (end == std::string::npos)
                end = names.size();
            const std::string name = names.substr(start, end - start);
            start = end + 1;
            if (name.empty())
                continue;
            const ssize_t valueSize = ::lgetxattr(source.c_str(), name.c_str(), nullptr, 0);
            if (valueSize < 0)
                throwPosix(source);
            std::string value(static_cast<std::size_t>(valueSize), '\0');
            if (valueSize > 0 && ::lgetxattr(source.c_str(), name.c_str(), value.data(), value.size()) != valueSize)
                throwPosix(source);
            if (::lsetxattr(target.c_str(), name.c_str(), value.data(), value.size(), 0) != 0)
                throwPosix(target);
        }
    }
    // Giving a file away is for processes that may; the final verification judges the result.
    if (::lchown(target.c_str(), status.st_uid, status.st_gid) != 0 && errno != EPERM)
        throwPosix(target);
    if (!isLink && ::chmod(target.c_str(), status.st_mode & 07777) != 0)
        throwPosix(target);
    const timespec times[2] = {status.st_atim, status.st_mtim};
    if (::utimensat(AT_FDCWD, target.c_str(), times, AT_SYMLINK_NOFOLLOW) != 0)
        throwPosix(target);
}

void copyFileBytes(const fs::path& source, const fs::path& target)
{
    const int in = ::open(source.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (in < 0)
        throwPosix(source);
    const int out = ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (out < 0) {
        const int saved = errno;
        ::close(in);
        errno = saved;
        throwPosix(target);
    }
    std::vector<char> buffer(1 << 20);
    for (;;) {
        const ssize_t got = ::read(in, buffer.data(), buffer.size());
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0) {
            const int saved = errno;
            ::close(in);
            ::close(out);
            errno = saved;
            throwPosix(source);
        }
        if (got == 0)
            break;
        if (const auto error =
                writeFully(out, std::string_view(buffer.data(), static_cast<std::size_t>(got)))) {
            ::close(in);
            ::close(out);
            throw std::system_error(error, target.string());
        }
    }
    ::close(in);
    if (::fsync(out) != 0 || ::close(out) != 0)
        throwPosix(target);
}

// A move from one folder into another as a new name for the item and the removal of the old one. A
// rename between folders holds the file system's one lock for such renames and both folders' locks at
// once, and a restore's twelve file tasks each moved every candidate out of the one staging folder
// that way, so that they mostly waited for each other; a link takes the target's folder only, the
// removal the source's. Like the no-replace rename, the link never replaces an existing target. False
// (nothing changed) where the two lie in one folder, where the link is refused (a folder, another file
// system, a file system without links, a link limit) or the old name cannot be removed: the rename
// below then moves the item as before.
bool movedByLinkAcrossFolders(const fs::path& source, const fs::path& target)
{
    if (source.parent_path() == target.parent_path())
        return false;
    if (::linkat(AT_FDCWD, source.c_str(), AT_FDCWD, target.c_str(), 0) != 0) {
        if (errno == EEXIST) {
            errno = EEXIST;
            throwPosix(target);
        }
        return false;
    }
    if (::unlink(source.c_str()) == 0)
        return true;
    // The new name goes again and the rename decides; where even that fails, the removal's error.
    const int saved = errno;
    if (::unlink(target.c_str()) != 0) {
        errno = saved;
        throwPosix(source);
    }
    return false;
}

// Set once the empty-path form was refused where the /proc name linked the same file: the kernel
// gives that form to privileged processes only (before 6.10, or to none but the file's opener since).
std::atomic<bool> emptyPathLinksRefused{false};

// Gives the unnamed file open at `fd` its first name; 0, or the errno of the failed link. The
// empty-path form links the descriptor's file without a lookup of it; where the kernel refuses that
// form to this process (ENOENT), the descriptor's /proc name links the file itself without privilege,
// at the cost of a walk through /proc for every file.
// `target` is a name in the folder open at `folder`, or a path where `folder` is AT_FDCWD.
int linkUnnamedFile(int fd, int folder, const char* target)
{
    int emptyPathFailure = 0;
    if (!emptyPathLinksRefused.load(std::memory_order_relaxed)) {
        bool refused = false;
#ifdef TESS_ENGINE_TEST_HOOKS
        refused = emptyPathLinksRefusedForTesting.load();
#endif
        if (!refused && ::linkat(fd, "", folder, target, AT_EMPTY_PATH) == 0)
            return 0;
        emptyPathFailure = refused ? ENOENT : errno > 0 ? errno : EIO;
        if (emptyPathFailure == EEXIST || emptyPathFailure == EXDEV)
            return emptyPathFailure;
    }
    const std::string name = "/proc/self/fd/" + std::to_string(fd);
    if (::linkat(AT_FDCWD, name.c_str(), folder, target, AT_SYMLINK_FOLLOW) == 0) {
        if (emptyPathFailure == ENOENT)
            emptyPathLinksRefused.store(true, std::memory_order_relaxed);
        return 0;
    }
    return errno > 0 ? errno : EIO;
}

int linkUnnamedFile(int fd, const fs::path& target)
{
    return linkUnnamedFile(fd, AT_FDCWD, target.c_str());
}

// Whether an unnamed file made in the folder can be linked to a name there, tried once per folder
// with a file of its own: a candidate that could never be named would be lost once written.
bool unnamedFilesLinkIn(const fs::path& folder)
{
    static std::mutex lock;
    static std::map<std::string, bool> known;
    // An answer never changes once known. A restore asks for its one staging folder with every file,
    // from all its file threads at once: the shared look-up made them queue for its lock (and sleep
    // on it) where each thread's own last answer serves.
    thread_local std::string lastFolder;
    thread_local bool lastAnswer = false;
    if (!lastFolder.empty() && lastFolder == folder.native())
        return lastAnswer;
    const auto remember = [&folder](bool answer) {
        lastFolder = folder.native();
        lastAnswer = answer;
        return answer;
    };
    {
        const std::lock_guard guard(lock);
        if (const auto found = known.find(folder.native()); found != known.end())
            return remember(found->second);
    }
    bool links = false;
    const OwnedDescriptor probe(::open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600));
    if (probe.valid()) {
        const fs::path name = folder / (".tessellarium-link-probe-" + UUID::random().uuidString());
        links = linkUnnamedFile(probe.get(), name) == 0;
        if (links)
            ::unlink(name.c_str());
    }
    const std::lock_guard guard(lock);
    // A thread that probed the same folder meanwhile answered first: its answer stands for both.
    return remember(known.emplace(folder.native(), links).first->second);
}

// Whether an unnamed file on the file system `device` can be linked to a name, tried once per file
// system with a file of its own in the folder open at `folder`, which is on it.
bool unnamedFilesLinkOn(dev_t device, int folder)
{
    static std::mutex lock;
    static std::map<dev_t, bool> known;
    // Each file thread's own last answer serves without the shared lock, as above.
    thread_local std::optional<std::pair<dev_t, bool>> last;
    if (last && last->first == device)
        return last->second;
    const auto remember = [device](bool answer) {
        last = std::pair(device, answer);
        return answer;
    };
    {
        const std::lock_guard guard(lock);
        if (const auto found = known.find(device); found != known.end())
            return remember(found->second);
    }
    bool links = false;
    const OwnedDescriptor probe(::openat(folder, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600));
    if (probe.valid()) {
        const std::string name = ".tessellarium-link-probe-" + UUID::random().uuidString();
        links = linkUnnamedFile(probe.get(), folder, name.c_str()) == 0;
        if (links)
            ::unlinkat(folder, name.c_str(), 0);
    }
    const std::lock_guard guard(lock);
    return remember(known.emplace(device, links).first->second);
}

} // namespace

int openUnnamedCandidateIn(int folder, mode_t permissions)
{
    const int fd = ::openat(folder, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, permissions & 0777);
    if (fd < 0)
        return -1;
    struct stat status {};
    if (::fstat(fd, &status) != 0 || !unnamedFilesLinkOn(status.st_dev, folder)) {
        ::close(fd);
        return -1;
    }
    return fd;
}

int openUnnamedCandidateIn(int folder, dev_t folderDevice, mode_t permissions)
{
    // The file is made on the folder's own file system: the folder's device is the file's, and the
    // answer for it needs no look at the new file.
    if (!unnamedFilesLinkOn(folderDevice, folder))
        return -1;
    return std::max(-1, ::openat(folder, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, permissions & 0777));
}

int openUnnamedCandidate(const fs::path& stagingFolder, mode_t permissions)
{
    const int fd = ::open(stagingFolder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, permissions & 0777);
    if (fd < 0)
        return -1;
    if (!unnamedFilesLinkIn(stagingFolder)) {
        ::close(fd);
        return -1;
    }
    return fd;
}

void removeItemIfPresent(const fs::path& path)
{
    if (!itemIsPresent(path))
        return;
    fs::remove_all(path);
}

namespace {

bool exchangeItemsIfAtomicUnobserved(const fs::path& a, const fs::path& b)
{
    if (exchangeUnavailableForTesting.load())
        return false;
    errno = 0;
    if (::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) == 0)
        return true;
    if (errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP)
        throwPosix(a);
    return false;
}

void exchangeItemsUnobserved(const fs::path& a, const fs::path& b)
{
    if (exchangeItemsIfAtomicUnobserved(a, b))
        return;
    // No atomic exchange on this file system: b goes aside, a takes b's place, b takes a's place.
    // Each step is undone when a later one fails, so both items keep existing under a name we know.
    if (!itemIsPresent(a) || !itemIsPresent(b)) {
        errno = ENOENT;
        throwPosix(itemIsPresent(a) ? b : a);
    }
    const fs::path aside = hiddenSibling(a, ".tessellarium-exchange-");
    if (::rename(b.c_str(), aside.c_str()) != 0)
        throwPosix(b);
    if (::rename(a.c_str(), b.c_str()) != 0) {
        const int saved = errno;
        (void)::rename(aside.c_str(), b.c_str());
        errno = saved;
        throwPosix(a);
    }
    if (::rename(aside.c_str(), a.c_str()) != 0) {
        const int saved = errno;
        if (::rename(b.c_str(), a.c_str()) == 0)
            (void)::rename(aside.c_str(), b.c_str());
        errno = saved;
        throwPosix(aside);
    }
}

// Where no atomic exchange exists, a replacement whose previous item is to be retained takes three
// renames to names the caller knows (an exchange through a name of its own would leave the previous
// item where no recovery looks for it): the candidate from the retained path back to its staged name,
// the previous item to the retained path, the candidate to the destination. A stop between any two
// leaves each item at one of those names. A failed rename is undone and the candidate removed, as a
// failed exchange removes it; where undoing fails too, nothing is removed and the error is thrown.
void replaceThroughRetainedPath(const fs::path& staged, const fs::path& retained, const fs::path& destination)
{
    try {
        moveItem(retained, staged);
    } catch (...) {
        removeQuietly(retained);
        throw;
    }
    try {
        moveItem(destination, retained);
    } catch (...) {
        removeQuietly(staged);
        throw;
    }
    try {
        moveItem(staged, destination);
    } catch (...) {
        const auto failure = std::current_exception();
        moveItem(retained, destination);
        removeQuietly(staged);
        std::rethrow_exception(failure);
    }
}

} // namespace

void exchangeItems(const fs::path& a, const fs::path& b)
{
    exchangeItemsUnobserved(a, b);
    itemMoved("exchange", a, b);
}

bool exchangeItemsIfAtomic(const fs::path& a, const fs::path& b)
{
    if (!exchangeItemsIfAtomicUnobserved(a, b))
        return false;
    itemMoved("exchange", a, b);
    return true;
}

void copyItemPreservingMetadata(const fs::path& source, const fs::path& target)
{
    struct stat status {};
    if (::lstat(source.c_str(), &status) != 0)
        throwPosix(source);
    if (S_ISLNK(status.st_mode)) {
        std::string text(static_cast<std::size_t>(status.st_size) + 1, '\0');
        const ssize_t length = ::readlink(source.c_str(), text.data(), text.size());
        if (length < 0)
            throwPosix(source);
        text.resize(static_cast<std::size_t>(length));
        if (::symlink(text.c_str(), target.c_str()) != 0)
            throwPosix(target);
    } else if (S_ISDIR(status.st_mode)) {
        if (::mkdir(target.c_str(), 0700) != 0)
            throwPosix(target);
        for (const auto& child : fs::directory_iterator(source))
            copyItemPreservingMetadata(child.path(), target / child.path().filename());
    } else if (S_ISREG(status.st_mode)) {
        copyFileBytes(source, target);
    } else {
        errno = ENOTSUP;
        throwPosix(source);
    }
    copyAttributesAndTimes(source, target, status);
}

namespace {

void moveItemUnobserved(const fs::path& source, const fs::path& target)
{
    const auto refuseExisting = [&] {
        errno = EEXIST;
        throwPosix(target);
    };
    int failure = 0;
    if (moveRenameFailuresForTesting.load() > 0) {
        if (itemIsPresent(target))
            refuseExisting();
        moveRenameFailuresForTesting.fetch_sub(1);
        failure = moveRenameFailureErrorForTesting.load();
    } else if (movedByLinkAcrossFolders(source, target)) {
        return;
    } else if (::renameat2(AT_FDCWD, source.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) != 0) {
        // The no-replace form refuses an existing target itself: no lookup of the target before it.
        failure = errno > 0 ? errno : EIO;
        if (failure == EEXIST)
            refuseExisting();
        if (failure == EINVAL || failure == ENOSYS || failure == EOPNOTSUPP) {
            // A file system without the no-replace form: a look at the target stands in for it.
            if (itemIsPresent(target))
                refuseExisting();
            failure = ::rename(source.c_str(), target.c_str()) == 0 ? 0 : (errno > 0 ? errno : EIO);
        }
    }
    if (failure == 0)
        return;
    if (failure != EXDEV)
        throw std::system_error(failure, std::generic_category(), source.string());
    try {
        copyItemPreservingMetadata(source, target);
    } catch (...) {
        std::error_code ignored;
        fs::remove_all(target, ignored);
        throw;
    }
    fs::remove_all(source);
}

} // namespace

void moveItem(const fs::path& source, const fs::path& target)
{
    moveItemUnobserved(source, target);
    itemMoved("move", source, target);
}

#ifdef TESS_ENGINE_TEST_HOOKS
void setAtomicExchangeUnavailableForTesting(bool unavailable)
{
    exchangeUnavailableForTesting.store(unavailable);
}
void setMoveRenameFailuresForTesting(int count, int error)
{
    moveRenameFailureErrorForTesting.store(error);
    moveRenameFailuresForTesting.store(count);
}
void setUnnamedCandidateLinkFailuresForTesting(int count, int error)
{
    unnamedLinkFailureErrorForTesting.store(error);
    unnamedLinkFailuresForTesting.store(count);
}
int unnamedCandidateLinkFailuresLeftForTesting()
{
    return unnamedLinkFailuresForTesting.load();
}
void setEmptyPathLinksRefusedForTesting(bool refused)
{
    emptyPathLinksRefusedForTesting.store(refused);
    emptyPathLinksRefused.store(false);
}
bool emptyPathLinksRefusalLearnedForTesting()
{
    return emptyPathLinksRefused.load();
}
void setBeforeFinalDestinationCheckForTesting(std::function<void(const fs::path&)> action)
{
    beforeFinalDestinationCheckForTesting = std::move(action);
}
void setItemMoveObserverForTesting(
    std::function<void(std::string_view, const fs::path&, const fs::path&)> observer)
{
    itemMoveObserverForTesting = std::move(observer);
}
#endif

std::optional<fs::path> commitRestoredItemAtomically(const RestoredItemCommitRequest& request)
{
    constexpr const char* kSafety = "Restore destination safety";
    constexpr const char* kCommit = "Restore commit";
    constexpr const char* kRollback = "Restore commit rollback";
    const fs::path& staged = request.stagedItemURL;
    const fs::path& destination = request.destinationURL;
    const auto verify = [&](const fs::path& url) {
        if (request.verification)
            request.verification(url);
    };
    const int unnamed = request.stagedItemDescriptor;
    if (unnamed >= 0 && request.retainedSupersededItemURL)
        throw std::invalid_argument("An unnamed candidate never replaces a retained item.");
    // An unnamed candidate stands nowhere until it is linked.
    if (request.stagedItemRemains)
        *request.stagedItemRemains = unnamed < 0;

    // 1-2. The destination's folder. Where an unnamed candidate goes straight to a destination that
    // must stay absent, the folder, once proven, stays open: the look at the destination before the
    // link and the link itself name the candidate in that very folder, without a walk of its path each
    // (and a folder on the way swapped for a link after the proof redirects neither).
    // A canonical destination's folder and name are its text on either side of its last separator, as
    // its path object's parent and name are: no path object for the folder is made where only its text
    // serves (every file of a restore comes this way), and one is made only where a step needs it.
    const std::string& destinationText = destination.native();
    const bool canonical = destinationText != "/" && isCanonicalAbsolutePath(destinationText);
    const std::size_t lastSeparator = canonical ? destinationText.rfind('/') : std::string::npos;
    const std::string_view parentText =
        canonical ? std::string_view(destinationText).substr(0, lastSeparator == 0 ? 1 : lastSeparator)
                  : std::string_view();
    std::optional<fs::path> parentPath;
    const auto parent = [&]() -> const fs::path& {
        if (!parentPath)
            parentPath = destination.parent_path();
        return *parentPath;
    };
    const std::string name =
        canonical ? destinationText.substr(lastSeparator + 1) : destination.filename().string();
    OwnedDescriptor opened;
    std::string folderText;
    // The proven folder's text: the caller's where it proved the folder, else the one proven here (no
    // copy of the caller's for every file).
    std::string_view provenFolderText;
    // The destination's folder, proven and open (-1: none, and the steps below go by paths).
    int folder = -1;
    if (unnamed >= 0 && request.requiresAbsentDestination && request.restoreRootURL && !name.empty() &&
        name != "." && name != "..") {
        if (request.provenDestinationFolder >= 0) {
            folder = request.provenDestinationFolder;
            provenFolderText = request.provenDestinationFolderText;
        } else {
            opened = openRestoreDirectorySafely(canonical ? parentText : std::string_view(parent().native()),
                                                *request.restoreRootURL, folderText);
            provenFolderText = folderText;
            folder = opened.valid() ? opened.get() : -1;
        }
    } else if (request.restoreRootURL)
        createRestoreDirectorySafely(parent(), *request.restoreRootURL);
    else
        fs::create_directories(parent());
    const auto destinationIsPresent = [&] {
        struct stat status {};
        return folder >= 0 ? ::fstatat(folder, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0
                           : itemIsPresent(destination);
    };

    // 3-4.
    if (request.requiresAbsentDestination && destinationIsPresent())
        throw BackupEngineError::stageFailed(kSafety, "The destination appeared after restore preparation. "
                                                      "Tessellarium preserved it and stopped instead of "
                                                      "replacing it.");
    if (unnamed < 0)
        verify(staged);
    else if (request.stagedDescriptorVerification)
        request.stagedDescriptorVerification(unnamed);

    // 5.
    if (request.retainedSupersededItemURL && !itemIsPresent(destination))
        throw BackupEngineError::stageFailed(kCommit,
                                             "The item being replaced disappeared before the retained atomic "
                                             "commit. The verified candidate was preserved and no replacement "
                                             "was inferred.");

    // Runs the moment before a look at the destination that is to be the last one: the direct link
    // below, and where that link is refused, the look after the move beside the destination.
    const auto beforeLastLook = [&] {
#ifdef TESS_ENGINE_TEST_HOOKS
        if (beforeFinalDestinationCheckForTesting)
            beforeFinalDestinationCheckForTesting(destination);
#endif
    };

    // An unnamed candidate for a destination that must stay absent takes the destination as its first
    // name: the link never replaces what stands there, so it is that last look itself. A link to a
    // hidden name and a rename onto the destination cost each file two more path walks, a random name
    // and a look at the destination; their outcome was the same. Where the link is refused for another
    // reason than an item at the destination (another file system, as a rule), the candidate goes the
    // way through its commit name below.
    int directLinkFailure = 0;
    if (unnamed >= 0 && request.requiresAbsentDestination) {
#ifdef TESS_ENGINE_TEST_HOOKS
        if (unnamedLinkFailuresForTesting.load() > 0) {
            unnamedLinkFailuresForTesting.fetch_sub(1);
            directLinkFailure = unnamedLinkFailureErrorForTesting.load();
        }
#endif
        beforeLastLook();
        if (directLinkFailure == 0)
            directLinkFailure = folder >= 0 ? linkUnnamedFile(unnamed, folder, name.c_str())
                                            : linkUnnamedFile(unnamed, destination);
        if (directLinkFailure == EEXIST)
            throw BackupEngineError::stageFailed(kSafety,
                                                 "The destination appeared while restore data was being "
                                                 "committed. Tessellarium preserved it and stopped "
                                                 "instead of replacing it.");
        if (directLinkFailure == 0) {
            // Only the name this commit made goes again on a failure below: whatever else may stand at
            // the destination by then is left as it is.
            const auto removeOwnName = [&]() noexcept {
                struct stat linked {};
                struct stat candidate {};
                const int at = folder >= 0 ? folder : AT_FDCWD;
                const char* linkedName = folder >= 0 ? name.c_str() : destination.c_str();
                if (::fstat(unnamed, &candidate) == 0 &&
                    ::fstatat(at, linkedName, &linked, AT_SYMLINK_NOFOLLOW) == 0 &&
                    linked.st_dev == candidate.st_dev && linked.st_ino == candidate.st_ino)
                    (void)::unlinkat(at, linkedName, 0);
            };
            try {
                // The folder chain and the destination as they are now, in one lookup through real
                // folders that also reads the destination for its check. Where that lookup fails,
                // the folder's own proof and the check by path find and say what.
                struct stat looked {};
                const auto destinationInFolder = [&] {
                    std::string text;
                    text.reserve(provenFolderText.size() + 1 + name.size());
                    text.append(provenFolderText);
                    if (!text.ends_with('/'))
                        text.push_back('/');
                    return text.append(name);
                };
                const bool lookedThroughRealFolders = folder >= 0 && request.verificationOfLookedItem &&
                                                      lstatThroughRealFolders(destinationInFolder(), looked);
                if (lookedThroughRealFolders) {
                    request.verificationOfLookedItem(destination, looked);
                } else {
                    if (request.restoreRootURL)
                        createRestoreDirectorySafely(parent(), *request.restoreRootURL);
                    verify(destination);
                }
            } catch (...) {
                removeOwnName();
                throw;
            }
            return std::nullopt;
        }
    }

    // 6. The commit path.
    fs::path commit;
    if (request.retainedSupersededItemURL) {
        const fs::path retained = standardized(*request.retainedSupersededItemURL);
        if (retained.parent_path() != standardized(parent()) || retained == standardized(destination) ||
            retained == standardized(staged) || itemIsPresent(retained))
            throw BackupEngineError::stageFailed(kCommit, "The retained superseded-item path is unavailable or "
                                                          "outside the destination parent. No customer item "
                                                          "was changed.");
        commit = retained;
    } else {
        // A fresh name: nothing is there to remove, and the move below never replaces what is.
        commit = hiddenSibling(destination, ".tessellarium-commit-");
    }

    // 7. Beside the destination: an unnamed candidate's link, or a move, or a copy where the move fails.
    bool candidateWasCopied = false;
    bool linkedBeside = false;
    if (unnamed >= 0) {
        // A link the destination's folder refused a moment ago is refused beside it too.
        int failure = directLinkFailure;
#ifdef TESS_ENGINE_TEST_HOOKS
        if (failure == 0 && unnamedLinkFailuresForTesting.load() > 0) {
            unnamedLinkFailuresForTesting.fetch_sub(1);
            failure = unnamedLinkFailureErrorForTesting.load();
        }
#endif
        if (failure == 0)
            failure = linkUnnamedFile(unnamed, commit);
        linkedBeside = failure == 0;
        if (!linkedBeside) {
            // Another file system, as a rule: the candidate takes its staged name on its own one and
            // goes on from there as a named candidate does.
            if (const int naming = linkUnnamedFile(unnamed, staged); naming != 0) {
                errno = naming;
                throwPosix(staged);
            }
            if (request.stagedItemRemains)
                *request.stagedItemRemains = true;
        }
    }
    if (!linkedBeside) {
        try {
            moveItem(staged, commit);
            if (request.stagedItemRemains)
                *request.stagedItemRemains = false;
        } catch (...) {
            try {
                removeItemIfPresent(commit);
            } catch (...) {
                removeQuietly(commit);
                throw;
            }
            try {
                copyItemPreservingMetadata(staged, commit);
                candidateWasCopied = true;
            } catch (...) {
                removeQuietly(commit);
                throw;
            }
        }
    }

    // 8-9.
    if (request.restoreRootURL) {
        try {
            createRestoreDirectorySafely(parent(), *request.restoreRootURL);
        } catch (...) {
            removeQuietly(commit);
            throw;
        }
    }
    // A destination that appeared meanwhile is found by the last look below, which a commit that must
    // never replace anything answers with the same refusal: one look, not two in a row.

    beforeLastLook();
    if (itemIsPresent(destination)) {
        // A commit that must never replace anything stops here: exchanging would remove what somebody
        // put at the destination since its preparation.
        if (request.requiresAbsentDestination) {
            removeQuietly(commit);
            throw BackupEngineError::stageFailed(kSafety, "The destination appeared while restore data was being "
                                                          "committed. Tessellarium preserved it and stopped "
                                                          "instead of replacing it.");
        }
        // 10. Replacement.
        bool exchanged = false;
        try {
            exchanged = exchangeItemsIfAtomic(commit, destination);
            if (!exchanged && !(request.retainedSupersededItemURL && !candidateWasCopied)) {
                exchangeItems(commit, destination);
                exchanged = true;
            }
        } catch (...) {
            removeQuietly(commit);
            throw;
        }
        if (!exchanged)
            replaceThroughRetainedPath(staged, commit, destination);
        std::exception_ptr failure;
        try {
            verify(destination);
            if (request.supersededItemCheck)
                request.supersededItemCheck(commit);
        } catch (...) {
            failure = std::current_exception();
        }
        if (failure) {
            try {
                exchangeItems(commit, destination);
            } catch (...) {
                throw BackupEngineError::stageFailed(
                    kRollback, "Final restore verification failed and the atomic rollback also failed. The "
                               "previous item remains preserved at " +
                                   commit.string() + ". Verification error: " + engineErrorText(failure) +
                                   ". Rollback error: " + engineErrorText(std::current_exception()) + ".");
            }
            removeQuietly(commit);
            std::rethrow_exception(failure);
        }
        if (request.retainedSupersededItemURL)
            return commit;
        std::exception_ptr cleanupFailure;
        try {
            removeItemIfPresent(commit);
        } catch (...) {
            cleanupFailure = std::current_exception();
        }
        if (cleanupFailure) {
            try {
                exchangeItems(commit, destination);
            } catch (...) {
                throw BackupEngineError::stageFailed(
                    kRollback, "Final restore cleanup failed and the atomic rollback also failed. The previous "
                               "item remains preserved at " +
                                   commit.string() + ". Cleanup error: " + engineErrorText(cleanupFailure) +
                                   ". Rollback error: " + engineErrorText(std::current_exception()) + ".");
            }
            removeQuietly(commit);
            std::rethrow_exception(cleanupFailure);
        }
        return std::nullopt;
    }

    // 11. Fresh install.
    if (request.retainedSupersededItemURL) {
        // The candidate stands at the retained path. It goes back to where the caller staged it, so
        // the caller still holds it; where that is impossible it stays at the retained path, which the
        // caller chose and so already knows.
        if (candidateWasCopied)
            removeQuietly(commit);
        else if (!itemIsPresent(staged))
            (void)::rename(commit.c_str(), staged.c_str());
        throw BackupEngineError::stageFailed(
            kCommit, "The item being replaced disappeared during the retained atomic "
                     "commit. The verified candidate was preserved and no replacement "
                     "was inferred.");
    }
    try {
        moveItem(commit, destination);
    } catch (...) {
        removeQuietly(commit);
        throw;
    }
    try {
        verify(destination);
    } catch (...) {
        try {
            moveItem(destination, commit);
        } catch (...) {
        }
        removeQuietly(commit);
        throw;
    }
    // The commit name went with the move: nothing is left to remove.
    return std::nullopt;
}

} // namespace tess
