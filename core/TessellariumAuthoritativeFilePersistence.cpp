/*
 * Reads, replaces, repairs and rolls back small files whose loss matters, trusting a path no
 * further than the last check of it. A read returns the bytes with an identity taken from the
 * file's status, and later steps compare that identity to notice that the file was changed or
 * swapped in between. A write stages a temporary file beside the target, syncs it, checks that the
 * target is still what the caller expected, renames, syncs the folder and reads the result back.
 * The repair of unreadable settings builds on these: it keeps a copy of the bad bytes first, and
 * its rollback puts them back.
 */
#include "core/TessellariumAuthoritativeFilePersistence.h"

#include "core/TessellariumPathHelpers.h"
#include "core/UUID.h"
#include "platform/base/AtomicFile.h"
#include "platform/base/Crypto.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

namespace tess {

namespace {

using Error = TessellariumAuthoritativeFilePersistenceError;
using Kind = TessellariumAuthoritativeFilePersistenceError::Kind;
namespace fs = std::filesystem;

// Without O_NONBLOCK, opening a FIFO left at the path would wait for a writer; it opens at once
// and the regular-file check then refuses it. O_NOFOLLOW makes a symbolic link in the last
// component fail to open.
constexpr int kReadFlags = O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC;
constexpr int kFolderFlags = O_RDONLY | O_NOFOLLOW | O_DIRECTORY | O_CLOEXEC;

std::string sentenceFor(Kind kind, const std::string& path)
{
    switch (kind) {
    case Kind::interruptedReplacement:
        return "An earlier authoritative-file replacement is unresolved at " + path +
               ". Both copies were preserved.";
    case Kind::existingAuthorityUnreadable:
        return "The existing authoritative file at " + path + " is unreadable and was preserved unchanged.";
    case Kind::candidateUnreadable:
        return "The candidate authoritative file for " + path +
               " failed decoding or validation. Existing bytes were preserved.";
    case Kind::rollbackPreparationFailed:
        return "The previous authoritative file at " + path +
               " could not be preserved, so replacement did not start.";
    case Kind::persistedMismatch:
        return "The authoritative file at " + path + " did not read back exactly after replacement.";
    case Kind::rollbackFailed:
        return "The authoritative file at " + path +
               " could not restore its preserved bytes after a failed replacement.";
    }
    return "The authoritative file at " + path + " failed.";
}

std::mutex& injectorMutex()
{
    static std::mutex mutex;
    return mutex;
}

TessellariumAuthoritativeFilePersistence::FaultInjector& injector()
{
    static TessellariumAuthoritativeFilePersistence::FaultInjector value;
    return value;
}

// The lock is held while the injector runs, so an injector must not install another one from
// inside its call. With none installed no step fails.
bool injectedFailure(AuthoritativeWriteStep step)
{
    std::lock_guard guard(injectorMutex());
    return injector() && injector()(step);
}

class Descriptor {
public:
    explicit Descriptor(int fd) : fd_(fd) {}
    ~Descriptor()
    {
        if (fd_ >= 0)
            ::close(fd_);
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    // Closes now and reports whether the close succeeded.
    bool close()
    {
        // The number is given up before closing, so the destructor cannot close it a second time,
        // even after a failed close, when it may already belong to another file.
        const int fd = std::exchange(fd_, -1);
        return fd < 0 || ::close(fd) == 0;
    }

private:
    int fd_;
};

// A bare file name has an empty parent path, which the system calls would refuse; "." names the
// same folder.
fs::path parentOf(const fs::path& url)
{
    auto parent = url.parent_path();
    return parent.empty() ? fs::path(".") : parent;
}

std::string nameOf(const fs::path& url)
{
    return url.filename().string();
}

// Replacing the file normally changes the inode, and editing it in place the size or modification
// time. The mode is kept under 0755, so 0600 stays 0600, while group and other write bits and the
// special bits do not take part in comparisons.
SettingsFileIdentity identityOf(const struct stat& status)
{
    return SettingsFileIdentity{
        static_cast<std::uint64_t>(status.st_dev),         static_cast<std::uint64_t>(status.st_ino),
        static_cast<std::int64_t>(status.st_size),         static_cast<std::uint32_t>(status.st_uid),
        static_cast<std::uint16_t>(status.st_mode & 0755), static_cast<std::int64_t>(status.st_nlink),
        static_cast<std::int64_t>(status.st_mtim.tv_sec),  static_cast<std::int64_t>(status.st_mtim.tv_nsec),
    };
}

bool isSafeOwnedFolder(const struct stat& status)
{
    return S_ISDIR(status.st_mode) && status.st_uid == ::geteuid() &&
           (status.st_mode & TessellariumAuthoritativeFilePersistence::kForbiddenModeBits) == 0;
}

// A link count of exactly one is required because a second hard link would let the same bytes be
// changed under another name.
bool isAcceptableFile(const struct stat& status)
{
    return S_ISREG(status.st_mode) && status.st_uid == ::geteuid() && status.st_nlink == 1 &&
           static_cast<std::uint64_t>(status.st_size) <=
               TessellariumAuthoritativeFilePersistence::kMaximumByteCount &&
           (status.st_mode & TessellariumAuthoritativeFilePersistence::kForbiddenModeBits) == 0;
}

} // namespace

TessellariumAuthoritativeFilePersistenceError::TessellariumAuthoritativeFilePersistenceError(Kind kind,
                                                                                             std::string path)
    : kind_(kind), path_(std::move(path)), sentence_(sentenceFor(kind_, path_))
{
}

void TessellariumAuthoritativeFilePersistence::setFaultInjectorForTesting(FaultInjector newInjector)
{
    std::lock_guard guard(injectorMutex());
    injector() = std::move(newInjector);
}

// True when the folder exists and is acceptable, false when it or a folder above it is missing;
// anything else throws. As lstat does not follow links, a symbolic link in the folder's place is
// refused even when it leads to a good folder.
bool TessellariumAuthoritativeFilePersistence::checkAuthoritativeParentFolder(const fs::path& url)
{
    struct stat status {};
    if (::lstat(parentOf(url).c_str(), &status) == 0) {
        if (isSafeOwnedFolder(status))
            return true;
        throw Error(Kind::existingAuthorityUnreadable, url);
    }
    if (errno == ENOENT)
        return false;
    throw Error(Kind::existingAuthorityUnreadable, url);
}

// Empty means just one thing, that there is no file; a file that exists but cannot be read or
// accepted throws, so a caller does not take it for a first start.
std::optional<AuthoritativeFileContents>
TessellariumAuthoritativeFilePersistence::readAuthoritativeFile(const fs::path& url)
{
    // A missing folder is no error here: the open below then fails with ENOENT and the result is
    // empty.
    checkAuthoritativeParentFolder(url);
    Descriptor fd(::open(url.c_str(), kReadFlags));
    if (!fd.valid()) {
        if (errno == ENOENT)
            return std::nullopt;
        throw Error(Kind::existingAuthorityUnreadable, url);
    }
    auto unreadable = [&] { return Error(Kind::existingAuthorityUnreadable, url); };
    // Asked again now that the file is open: the folder has to exist and be acceptable after the
    // open as well as before it.
    if (!checkAuthoritativeParentFolder(url))
        throw unreadable();

    struct stat status {};
    // The status comes from the open descriptor, so the file that is checked is the one that is
    // read, whatever happens to the path.
    if (::fstat(fd.get(), &status) != 0 || !isAcceptableFile(status))
        throw unreadable();
    const SettingsFileIdentity identity = identityOf(status);

    Bytes bytes;
    bytes.reserve(static_cast<std::size_t>(status.st_size));
    std::vector<std::uint8_t> buffer(kReadBufferByteCount);
    while (true) {
        const ssize_t count = ::read(fd.get(), buffer.data(), buffer.size());
        if (count < 0 && errno == EINTR)
            continue;
        if (count < 0)
            throw unreadable();
        if (count == 0)
            break;
        // The size was checked before reading, but the file may have grown since; this keeps the
        // limit on what is really read.
        if (bytes.size() + static_cast<std::size_t>(count) > kMaximumByteCount)
            throw unreadable();
        bytes.insert(bytes.end(), buffer.begin(), buffer.begin() + count);
    }

    struct stat after {};
    // A writer at work during the read shows up as a changed size, time or link count, or as a
    // byte count that differs from the size, and half-old, half-new contents are refused.
    if (::fstat(fd.get(), &after) != 0 || after.st_nlink != 1 || identityOf(after) != identity ||
        bytes.size() != static_cast<std::size_t>(identity.byteCount))
        throw unreadable();
    struct stat atPath {};
    // A rename over the path leaves the descriptor on the old file, which would pass the check
    // above; the path must still lead to the file that was read.
    if (::lstat(url.c_str(), &atPath) != 0 || atPath.st_nlink != 1 || identityOf(atPath) != identity)
        throw unreadable();
    if (!fd.close())
        throw unreadable();
    return AuthoritativeFileContents{std::move(bytes), identity};
}

// Makes the existing folder exactly kParentFolderMode, working through one descriptor so that the
// folder checked is the folder changed. A folder with forbidden bits is refused, not corrected.
void TessellariumAuthoritativeFilePersistence::ensurePrivateParentFolder(const fs::path& url)
{
    const fs::path folder = parentOf(url);
    Descriptor fd(::open(folder.c_str(), kFolderFlags));
    struct stat status {};
    if (!fd.valid() || ::fstat(fd.get(), &status) != 0 || !isSafeOwnedFolder(status))
        throw FileWritePermissionError();
    if (::fchmod(fd.get(), kParentFolderMode) != 0)
        throw FileWritePermissionError();
    struct stat after {};
    // Read back because a file system may accept the change without storing it. The device and
    // inode comparison below then confirms that the path still names this folder.
    if (::fstat(fd.get(), &after) != 0 || (after.st_mode & 07777) != kParentFolderMode)
        throw FileWritePermissionError();
    struct stat atPath {};
    if (::lstat(folder.c_str(), &atPath) != 0 || !S_ISDIR(atPath.st_mode) || atPath.st_dev != after.st_dev ||
        atPath.st_ino != after.st_ino)
        throw FileWritePermissionError();
}

void TessellariumAuthoritativeFilePersistence::prepareAuthoritativeParentFolder(const fs::path& url)
{
    if (!checkAuthoritativeParentFolder(url)) {
        // Each missing folder is created owner-only from the start, outermost first.
        const fs::path folder = parentOf(url);
        std::vector<fs::path> missing;
        // Walks up to the nearest existing folder. For /a/b/c with only /a present it collects c,
        // then b, and the loop below makes b before c. A relative path ends at the empty parent,
        // an absolute one at the root, which is its own parent.
        for (fs::path current = folder; !current.empty(); current = current.parent_path()) {
            struct stat status {};
            if (::lstat(current.c_str(), &status) == 0)
                break;
            missing.push_back(current);
            if (current == current.parent_path())
                break;
        }
        for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
            // EEXIST is accepted because another process may have made the folder meanwhile;
            // ensurePrivateParentFolder judges the innermost one afterwards, whoever made it.
            if (::mkdir(it->c_str(), kParentFolderMode) != 0 && errno != EEXIST)
                throw Error(Kind::candidateUnreadable, url);
        }
    }
    ensurePrivateParentFolder(url);
}

// A rename or unlink is an entry in the folder, so syncing the file alone would not make it last
// through a power loss.
void TessellariumAuthoritativeFilePersistence::syncParentFolder(const fs::path& url)
{
    Descriptor fd(::open(parentOf(url).c_str(), kFolderFlags));
    if (!fd.valid() || injectedFailure(AuthoritativeWriteStep::syncParentFolder) || ::fsync(fd.get()) != 0)
        throw Error(Kind::candidateUnreadable, url);
}

// `expectedExisting` is the identity from the caller's own earlier read, or empty when the caller
// found no file. If the target no longer fits it, the write is refused and the target stays as it
// is.
AuthoritativeFileContents TessellariumAuthoritativeFilePersistence::writeAuthoritativeFile(
    const Bytes& data, const fs::path& url, std::uint16_t mode,
    const std::optional<SettingsFileIdentity>& expectedExisting, const Action& beforeCommit)
{
    if (data.size() > kMaximumByteCount || (mode & kForbiddenModeBits) != 0)
        throw Error(Kind::candidateUnreadable, url);
    prepareAuthoritativeParentFolder(url);

    const fs::path temporary = temporaryFileURL(url);
    auto candidateUnreadable = [&] { return Error(Kind::candidateUnreadable, url); };
    if (injectedFailure(AuthoritativeWriteStep::createTemporaryFile))
        throw candidateUnreadable();
    StagedFile staged(temporary, static_cast<mode_t>(mode));
    if (staged.creationError())
        throw candidateUnreadable();

    if (injectedFailure(AuthoritativeWriteStep::writeBytes) || staged.write(data))
        throw candidateUnreadable();
    struct stat status {};
    // The bytes must reach the disk before the rename does, or a crash could leave the new name on
    // an incomplete file.
    if (injectedFailure(AuthoritativeWriteStep::syncTemporaryFile) || staged.sync() ||
        ::fstat(staged.descriptor(), &status) != 0)
        throw candidateUnreadable();
    if (!S_ISREG(status.st_mode) || status.st_uid != ::geteuid() || status.st_nlink != 1 ||
        (status.st_mode & 07777) != mode || static_cast<std::size_t>(status.st_size) != data.size())
        throw candidateUnreadable();
    if (staged.close() || injectedFailure(AuthoritativeWriteStep::closeTemporaryFile))
        throw candidateUnreadable();

    // Runs when the new file is complete but before the target is read again, so a change to the
    // target during the action is still noticed. If the action throws, the target has not been
    // touched.
    if (beforeCommit)
        beforeCommit();

    const auto current = readAuthoritativeFile(url);
    if (current.has_value() != expectedExisting.has_value() ||
        (current && current->identity != *expectedExisting))
        throw Error(Kind::existingAuthorityUnreadable, url);
    if (injectedFailure(AuthoritativeWriteStep::replaceTarget))
        throw candidateUnreadable();
    // With no file expected, the rename must not replace one that appeared meanwhile.
    if (current ? staged.publish(url) : staged.publishExclusively(url))
        throw candidateUnreadable();

    syncParentFolder(url);
    // Compares against the caller's bytes, not the staged file. The mode is masked with 0755
    // because the identity holds it that way.
    auto readBack = readAuthoritativeFile(url);
    if (!readBack || readBack->bytes != data || readBack->identity.mode != (mode & 0755) ||
        injectedFailure(AuthoritativeWriteStep::readBack))
        throw Error(Kind::persistedMismatch, url);
    // The move hands over the bytes; returning the optional's value plainly would copy them.
    return std::move(*readBack);
}

// Changes the mode alone, through the descriptor that was checked. An empty `expectedIdentity`
// skips the comparison with an earlier read, but the owner, type and link checks still apply. A
// file that already has forbidden bits is refused.
void TessellariumAuthoritativeFilePersistence::repairAuthoritativeFilePermissions(
    const fs::path& url, const std::optional<SettingsFileIdentity>& expectedIdentity, std::uint16_t mode)
{
    if ((mode & kForbiddenModeBits) != 0)
        throw FileWritePermissionError();
    ensurePrivateParentFolder(url);
    Descriptor fd(::open(url.c_str(), kReadFlags));
    struct stat status {};
    if (!fd.valid() || ::fstat(fd.get(), &status) != 0 || !S_ISREG(status.st_mode) ||
        status.st_uid != ::geteuid() || status.st_nlink != 1 || (status.st_mode & kForbiddenModeBits) != 0)
        throw FileWritePermissionError();
    if (expectedIdentity && identityOf(status) != *expectedIdentity)
        throw FileWritePermissionError();
    if (::fchmod(fd.get(), static_cast<mode_t>(mode)) != 0)
        throw FileWritePermissionError();
    struct stat after {};
    if (::fstat(fd.get(), &after) != 0 || (after.st_mode & 07777) != mode)
        throw FileWritePermissionError();
    struct stat atPath {};
    // The path must still name the file whose mode was changed, so its identity is compared with
    // the one taken after the change, which carries the new mode.
    if (::lstat(url.c_str(), &atPath) != 0 || identityOf(atPath) != identityOf(after))
        throw FileWritePermissionError();
    if (!fd.close())
        throw FileWritePermissionError();
}

void TessellariumAuthoritativeFilePersistence::removeAuthoritativeFileIfUnchanged(
    const fs::path& url, const Bytes& expectedData, const SettingsFileIdentity& expectedIdentity)
{
    const auto current = readAuthoritativeFile(url);
    // Bytes and identity must both match: a file with equal bytes that somebody put there anew is
    // not this caller's to remove.
    if (!current || current->bytes != expectedData || current->identity != expectedIdentity)
        throw Error(Kind::rollbackFailed, url);
    if (::unlink(url.c_str()) != 0)
        throw Error(Kind::rollbackFailed, url);
    syncParentFolder(url);
}

// In the target's own folder because a rename cannot cross file systems; the random part keeps a
// leftover from an earlier write from blocking this one.
fs::path TessellariumAuthoritativeFilePersistence::temporaryFileURL(const fs::path& url)
{
    return parentOf(url) /
           ("." + nameOf(url) + ".tessellarium-write-" + UUID::random().lowercaseUUIDString() + ".tmp");
}

fs::path TessellariumAuthoritativeFilePersistence::previousCopyURL(const fs::path& url)
{
    return parentOf(url) / ("." + nameOf(url) + ".tessellarium-previous");
}

// The name comes from the contents, so repairing the same unreadable bytes twice leads to the same
// evidence file instead of a second copy.
fs::path TessellariumAuthoritativeFilePersistence::unreadableEvidenceURL(const fs::path& url,
                                                                         const Bytes& bytes)
{
    return parentOf(url) / ("." + nameOf(url) + ".tessellarium-unreadable-" +
                            sha256DigestText(crypto::sha256(crypto::ByteView(bytes))));
}

// Leaves the settings file's contents alone: it saves a copy of them and returns what the later
// rollback needs.
UnreadableSettingsRepair TessellariumAuthoritativeFilePersistence::prepareUnreadableSettingsRepair(
    const fs::path& url, const DecodeTest& decodes, const Action& beforeCommit)
{
    const auto original = readAuthoritativeFile(url);
    if (!original)
        throw Error(Kind::existingAuthorityUnreadable, url);
    // Contents that decode are not unreadable, and the repair is refused so that good settings are
    // not replaced. Without a decode test this question is skipped.
    if (decodes && decodes(original->bytes))
        throw Error(Kind::existingAuthorityUnreadable, url);
    ensurePrivateParentFolder(url);

    UnreadableSettingsRepair repair;
    repair.originalData = original->bytes;
    repair.originalIdentity = original->identity;
    repair.evidenceURL = unreadableEvidenceURL(url, original->bytes);

    if (const auto evidence = readAuthoritativeFile(repair.evidenceURL)) {
        if (evidence->bytes != original->bytes)
            throw Error(Kind::rollbackPreparationFailed, url);
        repairAuthoritativeFilePermissions(repair.evidenceURL, evidence->identity, kEvidenceMode);
        // Read again because the repair may have changed the mode, which is part of the identity;
        // the one stored must match a later read.
        const auto repaired = readAuthoritativeFile(repair.evidenceURL);
        if (!repaired || repaired->bytes != original->bytes || repaired->identity.mode != kEvidenceMode)
            throw Error(Kind::rollbackPreparationFailed, url);
        // This copy was there before the repair, so neither the refusal below nor a rollback may
        // delete it.
        repair.createdEvidence = false;
        repair.evidenceIdentity = repaired->identity;
    } else {
        try {
            // The empty expected identity makes the write refuse an evidence file that appeared
            // since the check above, instead of replacing it.
            const auto written = writeAuthoritativeFile(original->bytes, repair.evidenceURL, kEvidenceMode,
                                                        std::nullopt, nullptr);
            repair.evidenceIdentity = written.identity;
        } catch (...) {
            throw Error(Kind::rollbackPreparationFailed, url);
        }
        repair.createdEvidence = true;
    }

    if (beforeCommit)
        beforeCommit();

    // The saved copy is of use only if the settings are still the file it was made from. If they
    // have changed or gone, the repair is refused and a copy made here is taken away again.
    const auto again = readAuthoritativeFile(url);
    if (again && again->identity == original->identity)
        return repair;
    if (repair.createdEvidence) {
        try {
            removeAuthoritativeFileIfUnchanged(repair.evidenceURL, original->bytes, repair.evidenceIdentity);
        } catch (...) {
            // The evidence stays; the refusal below is what the caller needs to know.
        }
    }
    throw Error(Kind::rollbackPreparationFailed, url);
}

void TessellariumAuthoritativeFilePersistence::rollBackUnreadableSettingsRepair(
    const fs::path& url, const UnreadableSettingsRepair& repair, const std::optional<Bytes>& writtenData)
{
    auto rollbackFailed = [&] { return Error(Kind::rollbackFailed, url); };
    std::optional<AuthoritativeFileContents> current;
    try {
        current = readAuthoritativeFile(url);
    } catch (...) {
        throw rollbackFailed();
    }
    if (!current)
        throw rollbackFailed();
    // Overwrites just two known states: the original bytes, or the ones the caller says it wrote.
    // Anything else came from elsewhere and is kept. Without `writtenData` the original bytes
    // alone are accepted.
    if (current->bytes != repair.originalData && !(writtenData && current->bytes == *writtenData))
        throw rollbackFailed();
    try {
        // Runs even when the original bytes are already there, which also restores their mode. The
        // restored file is a new one, so `originalIdentity` need not match it afterwards.
        writeAuthoritativeFile(repair.originalData, url, repair.originalIdentity.mode, current->identity,
                               nullptr);
        const auto restored = readAuthoritativeFile(url);
        if (!restored || restored->bytes != repair.originalData)
            throw rollbackFailed();
        // The evidence goes last, once the original bytes have been read back from the settings
        // path, so at each moment at least one copy of them is on disk.
        if (repair.createdEvidence)
            removeAuthoritativeFileIfUnchanged(repair.evidenceURL, repair.originalData,
                                               repair.evidenceIdentity);
    } catch (...) {
        throw rollbackFailed();
    }
}

} // namespace tess
