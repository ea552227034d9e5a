/*
 * Copies a file, folder tree or symbolic link together with its metadata, then compares the result
 * with the source. The copy goes through open folder descriptors: copyEntry looks up the type and
 * passes the item to the matching helper, and copyFolder comes back to copyEntry for each child.
 * Files and folders get their contents first, then extended attributes, then owner, permissions
 * and times, and are flushed last, because earlier steps can disturb what later ones set.
 * Verification starts afresh from the two paths and reads both sides again. Any failure throws,
 * and nothing here removes a partial copy.
 */
#include "recovery-lab/TessellariumRecoveryLabPrivateStateCopy.h"

#include "core/BackupEngineError.h"
#include "platform/base/AtomicFile.h"
#include "platform/base/Crypto.h"
#include "platform/base/OwnedDescriptor.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <map>
#include <string>
#include <system_error>
#include <vector>

namespace tess {

namespace fs = std::filesystem;

namespace {

constexpr const char* kCopyStage = "Recovery Lab archive";

// For states the copy will not accept, where no system call supplies a reason; copyFailure is for
// calls that failed.
[[noreturn]] void refuseCopy(const char* message)
{
    throw BackupEngineError::stageFailed(kCopyStage, message);
}

// Takes the reason from errno, so it belongs directly after the failing call, before anything else
// can overwrite it.
[[noreturn]] void copyFailure(const std::string& what)
{
    throw std::system_error(errno, std::generic_category(), what);
}

struct stat lstatOfCopied(const fs::path& path)
{
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0)
        copyFailure("lstat " + path.string());
    return info;
}

// The extended attributes of an open file or folder, by name.
std::map<std::string, std::string> extendedAttributes(int fd, const std::string& what)
{
    std::map<std::string, std::string> attributes;
    // The size is asked first and the list read second. If the list outgrows its buffer in
    // between, the read fails with ERANGE and the loop starts again with a new size.
    for (;;) {
        const auto size = ::flistxattr(fd, nullptr, 0);
        if (size < 0) {
            // A filesystem without extended attributes counts as having none, so such a source can
            // still be copied.
            if (errno == ENOTSUP)
                return attributes;
            copyFailure("list extended attributes of " + what);
        }
        std::string names(static_cast<std::size_t>(size), '\0');
        const auto listed = ::flistxattr(fd, names.data(), names.size());
        if (listed < 0 && errno == ERANGE)
            continue;
        if (listed < 0)
            copyFailure("list extended attributes of " + what);
        // The list may have become shorter since its size was asked; the unused tail must not be
        // read as names.
        names.resize(static_cast<std::size_t>(listed));
        // The names lie end to end, each closed by a zero byte. For "user.a" and "user.b" the list
        // has 14 bytes: the first name starts at 0, the second at 7, and 14 ends the loop.
        for (std::size_t at = 0; at < names.size();) {
            const std::string name(names.c_str() + at);
            at += name.size() + 1;
            for (;;) {
                const auto length = ::fgetxattr(fd, name.c_str(), nullptr, 0);
                // The attribute was removed after the names were listed, so it is left out of the
                // result.
                if (length < 0 && errno == ENODATA)
                    break;
                if (length < 0)
                    copyFailure("read extended attribute " + name + " of " + what);
                std::string value(static_cast<std::size_t>(length), '\0');
                const auto read = ::fgetxattr(fd, name.c_str(), value.data(), value.size());
                if (read < 0 && errno == ERANGE)
                    continue;
                if (read < 0)
                    copyFailure("read extended attribute " + name + " of " + what);
                value.resize(static_cast<std::size_t>(read));
                attributes.emplace(name, std::move(value));
                break;
            }
        }
        return attributes;
    }
}

// Security labels are the system's to assign: a label the policy gave the copy stays when the source has
// none, and a label that cannot be set is accepted when the copy already carries the same one.
bool isSecurityLabel(const std::string& name)
{
    // Only the start of the name counts: "security.selinux" matches, "user.security.x" does not.
    return name.starts_with("security.");
}

// The copy gets exactly the source's attributes: those the destination got by inheritance (a default
// ACL of its folder) and the source lacks go.
void copyExtendedAttributes(int from, int to, const std::string& what)
{
    // Both sets are read before any change, so `present` still tells below what the copy carried
    // at the start. With user.a=1 wanted and user.a=2, user.b=3 present, user.b is removed and
    // user.a is overwritten with 1.
    const auto wanted = extendedAttributes(from, what);
    const auto present = extendedAttributes(to, what);
    for (const auto& [name, value] : present)
        if (!wanted.contains(name) && !isSecurityLabel(name) && ::fremovexattr(to, name.c_str()) != 0)
            copyFailure("remove inherited extended attribute " + name + " of " + what);
    for (const auto& [name, value] : wanted) {
        // Flag 0 creates the attribute or replaces its value, whichever applies.
        if (::fsetxattr(to, name.c_str(), value.data(), value.size(), 0) == 0)
            continue;
        const auto same = present.find(name);
        if (!isSecurityLabel(name) || same == present.end() || same->second != value)
            copyFailure("copy extended attribute " + name + " of " + what);
    }
}

// The attributes a copy is compared by.
std::map<std::string, std::string> comparedAttributes(std::map<std::string, std::string> attributes)
{
    // Labels may lawfully differ after copyExtendedAttributes, so comparing them would refuse
    // copies that it accepted.
    std::erase_if(attributes, [](const auto& item) { return isSecurityLabel(item.first); });
    return attributes;
}

// Owner and group first (a change of owner clears the set-user-ID and set-group-ID bits), then the
// permission bits, then the times, which every earlier step may have moved.
void applyAttributes(int fd, const struct stat& source, const std::string& what)
{
    if (::fchown(fd, source.st_uid, source.st_gid) != 0)
        copyFailure("set the owner of " + what);
    // The mask drops the file type and keeps the permission and special bits: 0104755 becomes
    // 04755.
    if (::fchmod(fd, source.st_mode & 07777) != 0)
        copyFailure("set the permissions of " + what);
    // The order is fixed by futimens: access time first, modification time second.
    const timespec times[2] = {source.st_atim, source.st_mtim};
    if (::futimens(fd, times) != 0)
        copyFailure("set the times of " + what);
    // The flush comes last so that it covers the attributes set above as well as the contents.
    if (::fsync(fd) != 0)
        copyFailure("flush " + what);
}

// Declared ahead because copyFolder and copyEntry call each other.
void copyEntry(int sourceFolder, const std::string& name, int destinationFolder, const std::string& copyName,
               const std::string& what, const std::function<void()>& afterEachItem);

void copyFile(int sourceFolder, const std::string& name, int destinationFolder, const std::string& copyName,
              const struct stat& info, const std::string& what)
{
    // If the name has become a symbolic link since copyEntry looked at it, O_NOFOLLOW makes the
    // open fail instead of reading the link's target.
    OwnedDescriptor from(::openat(sourceFolder, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!from.valid())
        copyFailure("open " + what);
    // O_EXCL refuses a name that already exists, so nothing is overwritten. Mode 0600 keeps the
    // contents to the owner until applyAttributes sets the final bits.
    OwnedDescriptor to(::openat(destinationFolder, copyName.c_str(),
                                O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!to.valid())
        copyFailure("create the copy of " + what);
    std::vector<char> buffer(65536);
    for (;;) {
        const auto n = ::read(from.get(), buffer.data(), buffer.size());
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            copyFailure("read " + what);
        if (n == 0)
            break;
        // writeFully hands back its error as a value, so this throw uses that and not errno.
        if (const auto error =
                writeFully(to.get(), std::string_view(buffer.data(), static_cast<std::size_t>(n))))
            throw std::system_error(error, "write the copy of " + what);
    }
    // Setting an access ACL can change the permission bits, and writing can clear the set-user-ID
    // bit, so the mode is applied after both.
    copyExtendedAttributes(from.get(), to.get(), what);
    applyAttributes(to.get(), info, what);
}

// Creates the folder, copies its children in name order, and only then gives it the source's
// attributes. Both folders stay open while the children are copied, so each level of nesting holds
// two descriptors.
void copyFolder(int sourceFolder, const std::string& name, int destinationFolder, const std::string& copyName,
                const struct stat& info, const std::string& what, const std::function<void()>& afterEachItem)
{
    OwnedDescriptor from(
        ::openat(sourceFolder, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!from.valid())
        copyFailure("open " + what);
    if (::mkdirat(destinationFolder, copyName.c_str(), 0700) != 0)
        copyFailure("create the copy of " + what);
    OwnedDescriptor to(
        ::openat(destinationFolder, copyName.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!to.valid())
        copyFailure("open the copy of " + what);
    // Until its own attributes are set the copy is owner-only (0700), whatever the umask or the folder's
    // default ACL would give it.
    if (::fchmod(to.get(), 0700) != 0)
        copyFailure("protect the copy of " + what);
    std::vector<std::string> names;
    {
        // fdopendir takes over the descriptor it is given and closedir closes it. The duplicate is
        // spent on that, so `from` stays open for the children and the attributes.
        const int listing = ::dup(from.get());
        if (listing < 0)
            copyFailure("list " + what);
        DIR* stream = ::fdopendir(listing);
        // After a failed fdopendir the duplicate is still owned here and has to be closed by hand.
        if (!stream) {
            ::close(listing);
            copyFailure("list " + what);
        }
        // readdir returns null both at the end and on an error, and only errno tells them apart.
        // It is cleared before each call so that an older value is not taken for a read error.
        errno = 0;
        while (const dirent* entry = ::readdir(stream)) {
            const std::string child = entry->d_name;
            if (child != "." && child != "..")
                names.push_back(child);
            errno = 0;
        }
        // Kept aside because closedir may change errno.
        const int readError = errno;
        ::closedir(stream);
        if (readError != 0) {
            errno = readError;
            copyFailure("list " + what);
        }
    }
    std::sort(names.begin(), names.end());
    for (const auto& child : names)
        copyEntry(from.get(), child, to.get(), child, what + "/" + child, afterEachItem);
    // The folder's attributes wait until its children exist: creating them moves its modification
    // time, a mode such as 0555 could block their creation, and a default ACL set earlier would be
    // inherited by them.
    copyExtendedAttributes(from.get(), to.get(), what);
    applyAttributes(to.get(), info, what);
}

void copyLink(int sourceFolder, const std::string& name, int destinationFolder, const std::string& copyName,
              const struct stat& info, const std::string& what)
{
    // The buffer is one byte longer than the reported target, so a full buffer shows that the
    // target grew. With a size of 5 the buffer has 6 bytes: a result of 5 is complete, 6 is
    // refused below. A reported size of 0 is treated as 1.
    std::string target(static_cast<std::size_t>(std::max<off_t>(info.st_size, 1)) + 1, '\0');
    const auto length = ::readlinkat(sourceFolder, name.c_str(), target.data(), target.size());
    if (length < 0)
        copyFailure("read the link " + what);
    if (static_cast<std::size_t>(length) >= target.size())
        refuseCopy("A copied private state symbolic link changed destination.");
    // readlinkat adds no closing zero byte; its result alone tells where the target ends.
    target.resize(static_cast<std::size_t>(length));
    if (::symlinkat(target.c_str(), destinationFolder, copyName.c_str()) != 0)
        copyFailure("create the copy of the link " + what);
    // AT_SYMLINK_NOFOLLOW, here and for the times, changes the link itself and leaves its target
    // alone. No permission bits are set on a link.
    if (::fchownat(destinationFolder, copyName.c_str(), info.st_uid, info.st_gid, AT_SYMLINK_NOFOLLOW) != 0)
        copyFailure("set the owner of the link " + what);
    const timespec times[2] = {info.st_atim, info.st_mtim};
    if (::utimensat(destinationFolder, copyName.c_str(), times, AT_SYMLINK_NOFOLLOW) != 0)
        copyFailure("set the times of the link " + what);
}

void copyEntry(int sourceFolder, const std::string& name, int destinationFolder, const std::string& copyName,
               const std::string& what, const std::function<void()>& afterEachItem)
{
    // Taken before the contents are read, so the access time given to the copy is the one from
    // before this reading. The same record then drives both the choice of helper and the
    // attributes.
    struct stat info {};
    if (::fstatat(sourceFolder, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0)
        copyFailure("lstat " + what);
    if (S_ISREG(info.st_mode))
        copyFile(sourceFolder, name, destinationFolder, copyName, info, what);
    else if (S_ISDIR(info.st_mode))
        copyFolder(sourceFolder, name, destinationFolder, copyName, info, what, afterEachItem);
    else if (S_ISLNK(info.st_mode))
        copyLink(sourceFolder, name, destinationFolder, copyName, info, what);
    else
        refuseCopy(
            "An unsupported private state filesystem object was preserved in place rather than archived "
            "incompletely.");
    // A folder reports after its children: for a folder x holding a and b the calls come after a,
    // b and x. An exception from the callback ends the copy at that point. An empty function is
    // skipped, as calling it would throw.
    if (afterEachItem)
        afterEachItem();
}

crypto::Sha256Digest digestOfFile(const fs::path& path)
{
    crypto::Sha256 hash;
    readFileInPieces(path, [&](std::span<const std::uint8_t> piece) {
        hash.update(piece);
        return true;
    });
    return hash.finish();
}

// Opens the item as the type found earlier, so a folder that has since become something else fails
// to open. Links cannot be opened this way, and verifyPrivateStateCopy does not ask for their
// attributes.
std::map<std::string, std::string> extendedAttributesAt(const fs::path& path, const struct stat& info)
{
    OwnedDescriptor fd(
        ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | (S_ISDIR(info.st_mode) ? O_DIRECTORY : 0)));
    if (!fd.valid())
        copyFailure("open " + path.string());
    return extendedAttributes(fd.get(), path.string());
}

// The iterator promises no order, so the names are sorted; otherwise two equal folders could give
// unequal lists.
std::vector<std::string> sortedCopyNames(const fs::path& folder)
{
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

} // namespace

void copyPrivateState(const fs::path& source, const fs::path& destination,
                      const std::function<void()>& afterEachItem)
{
    struct stat info {};
    struct stat existing {};
    // The second lstat has to fail with ENOENT. Success means the destination exists, even as a
    // dangling link, and another error such as EACCES leaves the question open, so both are
    // refused. errno is consulted only after that second call failed.
    if (::lstat(source.c_str(), &info) != 0 || ::lstat(destination.c_str(), &existing) == 0 ||
        errno != ENOENT)
        refuseCopy("A private state source was missing or its archive destination already existed.");
    const auto openFolder = [](const fs::path& folder) {
        // A bare relative name such as "data" has an empty parent path, which stands for the
        // current folder.
        OwnedDescriptor fd(::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (!fd.valid())
            copyFailure("open " + folder.string());
        return fd;
    };
    const auto sourceFolder = openFolder(source.parent_path());
    const auto destinationFolder = openFolder(destination.parent_path());
    // The last component of each path is used as the entry name, so neither path may end in a
    // slash: filename() would then be empty.
    copyEntry(sourceFolder.get(), source.filename().string(), destinationFolder.get(),
              destination.filename().string(), source.string(), afterEachItem);
    // Flushing the parent makes the new entry's name durable, which flushing the item itself does
    // not ensure.
    if (::fsync(destinationFolder.get()) != 0)
        copyFailure("flush " + destination.parent_path().string());
    verifyPrivateStateCopy(source, destination);
}

// Compares one item and calls itself for the children of a folder; the first mismatch throws, so
// returning normally means that every comparison held.
void verifyPrivateStateCopy(const fs::path& source, const fs::path& copy)
{
    const auto before = lstatOfCopied(source);
    const auto copied = lstatOfCopied(copy);
    if ((before.st_mode & S_IFMT) != (copied.st_mode & S_IFMT) ||
        (before.st_mode & 07777) != (copied.st_mode & 07777) || before.st_uid != copied.st_uid ||
        before.st_gid != copied.st_gid)
        refuseCopy("A copied private state item changed type, ownership, or permissions.");
    if (S_ISREG(before.st_mode)) {
        // Sizes are compared first, so files of different length are refused without hashing
        // either.
        if (before.st_size != copied.st_size || digestOfFile(source) != digestOfFile(copy))
            refuseCopy("A copied private state file did not match its source bytes.");
        if (comparedAttributes(extendedAttributesAt(source, before)) !=
            comparedAttributes(extendedAttributesAt(copy, copied)))
            refuseCopy("A copied private state item changed type, ownership, or permissions.");
        // Looks at the source again to notice a change made during the comparison. The change time
        // is included because a writer can set the modification time back, but futimens and its
        // relatives cannot set the change time.
        const auto after = lstatOfCopied(source);
        if (after.st_size != before.st_size || after.st_mtim.tv_sec != before.st_mtim.tv_sec ||
            after.st_mtim.tv_nsec != before.st_mtim.tv_nsec ||
            after.st_ctim.tv_sec != before.st_ctim.tv_sec || after.st_ctim.tv_nsec != before.st_ctim.tv_nsec)
            refuseCopy("A private state file changed while its rollback copy was verified.");
    } else if (S_ISDIR(before.st_mode)) {
        // Sorted lists show missing and extra entries alike: a, b against a, or against a, b, c,
        // is refused before any child is compared.
        const auto names = sortedCopyNames(source);
        if (names != sortedCopyNames(copy))
            refuseCopy("A copied private state directory did not contain the exact source entries.");
        if (comparedAttributes(extendedAttributesAt(source, before)) !=
            comparedAttributes(extendedAttributesAt(copy, copied)))
            refuseCopy("A copied private state item changed type, ownership, or permissions.");
        for (const auto& name : names)
            verifyPrivateStateCopy(source / name, copy / name);
    } else if (S_ISLNK(before.st_mode)) {
        // The target texts are compared without being resolved, so a dangling link can be verified
        // too.
        if (fs::read_symlink(source) != fs::read_symlink(copy))
            refuseCopy("A copied private state symbolic link changed destination.");
    } else {
        refuseCopy(
            "An unsupported private state filesystem object was preserved in place rather than archived "
            "incompletely.");
    }
}

} // namespace tess
