#include "engine/restore/RestoreIntegrityChecks.h"

#include "core/BackupEngineError.h"
#include "core/TessellariumPathHelpers.h"
#include "engine/restore/BackupEngineSharedUtilities.h"
#include "engine/restore/RestoredMetadata.h"
#include "platform/base/Crypto.h"

#include <cerrno>
#include <algorithm>
#include <fcntl.h>
#include <memory>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>
#include <vector>

namespace tess {

namespace fs = std::filesystem;

namespace {

BackupEngineError integrityError(const BackupEngineSnapshotEntry& entry, const std::string& message)
{
    return BackupEngineError::stageFailed("Restore integrity for " + entry.path, message);
}

struct ReadHandle {
    int fd = -1;
    ~ReadHandle()
    {
        if (fd >= 0)
            ::close(fd);
    }
};

} // namespace

namespace {

// The digest of the file open at `fd`, read from its start without moving its offset; `file` names it
// in the errors.
std::string sha256HexOfOpenFile(int fd, const fs::path& file)
{
    // Chunks of at most 1 MiB, in a buffer no larger than the file needs and never zeroed first: a
    // restore hashes thousands of small files, and clearing a whole megabyte each time cost more than
    // hashing the file.
    constexpr std::size_t kChunk = 1 << 20;
    struct stat status {};
    std::size_t capacity = kChunk;
    if (::fstat(fd, &status) == 0 && S_ISREG(status.st_mode) && status.st_size >= 0 &&
        static_cast<std::uint64_t>(status.st_size) < kChunk)
        capacity = std::max<std::size_t>(static_cast<std::size_t>(status.st_size) + 1, 4096);
    const auto chunk = std::make_unique_for_overwrite<std::uint8_t[]>(capacity);
    crypto::Sha256 digest;
    for (off_t offset = 0;;) {
        const ssize_t got = ::pread(fd, chunk.get(), capacity, offset);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            throw std::system_error(errno > 0 ? errno : EIO, std::generic_category(), file.string());
        if (got == 0)
            break;
        offset += got;
        digest.update(crypto::ByteView(chunk.get(), static_cast<std::size_t>(got)));
    }
    return sha256DigestText(digest.finish());
}

} // namespace

std::string sha256HexOfFile(const fs::path& file)
{
    ReadHandle handle;
    handle.fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (handle.fd < 0)
        throw std::system_error(errno > 0 ? errno : EIO, std::generic_category(), file.string());
    return sha256HexOfOpenFile(handle.fd, file);
}

RestoredFileProof RestoredFileProof::of(const fs::path& item, std::string sha256)
{
    return of(lstatOrThrow(item), std::move(sha256));
}

RestoredFileProof RestoredFileProof::of(const struct stat& status, std::string sha256)
{
    RestoredFileProof proof;
    proof.sha256 = std::move(sha256);
    proof.device = static_cast<std::uint64_t>(status.st_dev);
    proof.inode = static_cast<std::uint64_t>(status.st_ino);
    proof.size = static_cast<std::int64_t>(status.st_size);
    proof.modifiedSeconds = static_cast<std::int64_t>(status.st_mtim.tv_sec);
    proof.modifiedNanoseconds = static_cast<std::int64_t>(status.st_mtim.tv_nsec);
    return proof;
}

bool RestoredFileProof::describes(const struct stat& status) const
{
    return S_ISREG(status.st_mode) && static_cast<std::uint64_t>(status.st_dev) == device &&
           static_cast<std::uint64_t>(status.st_ino) == inode &&
           static_cast<std::int64_t>(status.st_size) == size &&
           static_cast<std::int64_t>(status.st_mtim.tv_sec) == modifiedSeconds &&
           static_cast<std::int64_t>(status.st_mtim.tv_nsec) == modifiedNanoseconds;
}

namespace {

// `openFile`, when not -1, is the item open for reading: its bytes are read through it.
void verifyRestoredFileIntegrity(const BackupEngineSnapshotEntry& entry, const fs::path& item,
                                 const RestoredFileProof* proof, const struct stat& status, int openFile = -1)
{
    if (static_cast<std::int64_t>(status.st_size) != entry.size)
        throw integrityError(entry, "The restored file size was " + std::to_string(status.st_size) +
                                        " bytes, expected " + std::to_string(entry.size) + " bytes.");
    // The recorded checksum is compared as it is held, and the proof's digest where it stands: spelled
    // out twice and copied, the two texts cost each of a file's two checks three allocations.
    if (entry.contentChecksumSHA256.size() == 0)
        return;
    const bool proven = proof != nullptr && proof->describes(status);
    std::string read;
    if (!proven)
        read = openFile >= 0 ? sha256HexOfOpenFile(openFile, item) : sha256HexOfFile(item);
    const std::string& digest = proven ? proof->sha256 : read;
    if (!(entry.contentChecksumSHA256 == digest))
        throw integrityError(entry, "The restored file checksum did not match the snapshot manifest.");
}

// `openFile`, when not -1, is the item itself, open for reading: its attributes are read through it,
// unless `attributesVerified` says they were verified through it already.
void verifyRestoredEntryMetadata(const TessellariumFilesystemMetadataSnapshot& record, const fs::path& item,
                                 const fs::path& finalDestination, const struct stat& status,
                                 int openFile = -1, bool attributesVerified = false)
{
    // The same text is the same place (the check where the item finally lies, as a rule): no
    // standardized copies of the two are needed to say so.
    const bool final = item.native() == finalDestination.native() ||
                       resolveStandardizedFilePath(item.native()) ==
                           resolveStandardizedFilePath(finalDestination.native());
    if (final && openFile >= 0 && attributesVerified)
        restoreFileFlagsAndVerifyStatusMetadata(record, item, status);
    else if (final && openFile >= 0)
        restoreFileFlagsAndVerifyMetadataThrough(openFile, record, item, status);
    else if (final)
        restoreFileFlagsAndVerifyMetadata(record, item, status);
    else if (openFile >= 0)
        verifyRestoredMetadataThrough(openFile, record, item, false, status);
    else
        verifyRestoredMetadata(record, item, false, status);
}

} // namespace

void verifyRestoredFileIntegrity(const BackupEngineSnapshotEntry& entry, const fs::path& item,
                                 const RestoredFileProof* proof)
{
    verifyRestoredFileIntegrity(entry, item, proof, lstatOrThrow(item));
}

void verifyRestoredEntryMetadata(const BackupEngineSnapshotEntry& entry, const fs::path& item,
                                 const fs::path& finalDestination)
{
    verifyRestoredEntryMetadata(metadataSnapshotOfEntry(entry), item, finalDestination, lstatOrThrow(item));
}

void verifyRestoredSymbolicLinkForCommit(const fs::path& item, const std::string& expectedTarget,
                                         const BackupEngineSnapshotEntry& entry, const fs::path& finalDestination)
{
    const fs::path target = fs::read_symlink(item);
    if (target.string() != expectedTarget)
        throw integrityError(entry, "The restored symbolic-link target did not match the snapshot manifest.");
    verifyRestoredEntryMetadata(entry, item, finalDestination);
}

void verifyRestoredEntryForCommit(const BackupEngineSnapshotEntry& entry, const fs::path& item,
                                  const fs::path& finalDestination, const RestoredFileProof* proof)
{
    // One look at the item serves its size, its proof and its metadata: nothing changes it between them.
    const struct stat status = lstatOrThrow(item);
    verifyRestoredFileIntegrity(entry, item, proof, status);
    verifyRestoredEntryMetadata(metadataSnapshotOfEntry(entry), item, finalDestination, status);
}

void verifyRestoredEntryForCommit(const BackupEngineSnapshotEntry& entry, const fs::path& item,
                                  const fs::path& finalDestination, const RestoredFileProof* proof,
                                  int openFile)
{
    const struct stat status = lstatOrThrow(item);
    struct stat opened {};
    if (openFile >= 0 && (!S_ISREG(status.st_mode) || ::fstat(openFile, &opened) != 0))
        openFile = -1;
    verifyRestoredEntryForCommit(entry, item, finalDestination, proof, openFile, status, opened);
}

void verifyRestoredEntryForCommit(const BackupEngineSnapshotEntry& entry, const fs::path& item,
                                  const fs::path& finalDestination, const RestoredFileProof* proof,
                                  int openFile, const struct stat& status, const struct stat& opened,
                                  bool attributesVerified)
{
    verifyRestoredEntryForCommit(entry, metadataSnapshotOfEntry(entry), item, finalDestination, proof,
                                 openFile, status, opened, attributesVerified);
}

void verifyRestoredEntryForCommit(const BackupEngineSnapshotEntry& entry,
                                  const TessellariumFilesystemMetadataSnapshot& record, const fs::path& item,
                                  const fs::path& finalDestination, const RestoredFileProof* proof,
                                  int openFile, const struct stat& status, const struct stat& opened,
                                  bool attributesVerified)
{
    // Anything else at the item (another file put there, a link) is read by its path as before.
    const bool sameFile = openFile >= 0 && S_ISREG(status.st_mode) && opened.st_dev == status.st_dev &&
                          opened.st_ino == status.st_ino;
    if (!sameFile)
        openFile = -1;
    verifyRestoredFileIntegrity(entry, item, proof, status, openFile);
    verifyRestoredEntryMetadata(record, item, finalDestination, status, openFile,
                                sameFile && attributesVerified);
}

void verifyRestoredEntryForCommitThrough(const BackupEngineSnapshotEntry& entry, int openFile,
                                         const fs::path& item, const RestoredFileProof* proof)
{
    struct stat status {};
    if (::fstat(openFile, &status) != 0)
        throw std::system_error(errno > 0 ? errno : EIO, std::generic_category(), item.string());
    verifyRestoredEntryForCommitThrough(entry, openFile, item, proof, status);
}

void verifyRestoredEntryForCommitThrough(const BackupEngineSnapshotEntry& entry, int openFile,
                                         const fs::path& item, const RestoredFileProof* proof,
                                         const struct stat& status)
{
    verifyRestoredEntryForCommitThrough(entry, metadataSnapshotOfEntry(entry), openFile, item, proof, status);
}

void verifyRestoredEntryForCommitThrough(const BackupEngineSnapshotEntry& entry,
                                         const TessellariumFilesystemMetadataSnapshot& record, int openFile,
                                         const fs::path& item, const RestoredFileProof* proof,
                                         const struct stat& status)
{
    verifyRestoredFileIntegrity(entry, item, proof, status, openFile);
    // Never the final destination: the flags step belongs to the check where the file finally lies.
    verifyRestoredMetadataThrough(openFile, record, item, false, status);
}

} // namespace tess
