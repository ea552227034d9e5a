/*
 * Brings a single Zira file back, from stored parts to a committed item. restoreWarpFile is the
 * coroutine in charge: it picks the temporary names, awaits the downloads, and sends byte copying,
 * decoding and the commit to workers through runDetached. installCandidate is that last stage; it
 * gives the commit one callback that examines the item being replaced and another that examines
 * the restored one. Errors travel as exceptions and are held back until the temporary files have
 * been removed.
 */
#include "warp/restore/TessellariumWarpFileInstallation.h"

#include "core/BackupEngineError.h"
#include "core/TessellariumPathHelpers.h"
#include "core/UUID.h"
#include "core/runtime/RunDetached.h"
#include "engine/payload/TessellariumPayloadStorageCodec.h"
#include "engine/restore/AtomicStagedReplace.h"
#include "engine/restore/RestoreDestinationSafety.h"
#include "engine/restore/RestoreIntegrityChecks.h"
#include "platform/TimeSource.h"
#include "renterd/objects/RenterdObjectTransfer.h"
#include "warp-shared/TessellariumWarpRootPaths.h"
#include "warp/restore/TessellariumWarpRestoredTree.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>
#include <vector>

namespace tess {

namespace {

constexpr const char* kFileDownloadStage = "Zira download";
constexpr const char* kFileIntegrityStage = "Zira restore integrity";
constexpr const char* kFileMaterializeStage = "Zira materialize";
constexpr std::size_t kFileChunkBytes = 1'048'576;

// Reads errno, so it must be called straight after the failing call, before another call can
// overwrite it. A zero errno becomes EIO, so the exception does not carry a code that means
// success.
[[noreturn]] void throwInstallFileError(const std::filesystem::path& path)
{
    throw std::system_error(errno > 0 ? errno : EIO, std::generic_category(), path.string());
}

// Owns one open descriptor and closes it when the scope ends, also while an exception passes
// through. It must not be copied: two owners would close the same number twice.
struct InstallDescriptor {
    int fd = -1;
    ~InstallDescriptor()
    {
        // A close error is dropped here, because throwing from a destructor would end the process;
        // writers call close() first to learn of it.
        if (fd >= 0)
            ::close(fd);
    }
    void close(const std::filesystem::path& path)
    {
        // The member is emptied before the system call, so the destructor does not close the
        // number again, even when this close fails and throws.
        const int open = std::exchange(fd, -1);
        if (open >= 0 && ::close(open) != 0)
            throwInstallFileError(path);
    }
};

void writeAllInstallBytes(int fd, const char* bytes, std::size_t count, const std::filesystem::path& path)
{
    std::size_t written = 0;
    // write may take fewer bytes than offered, so the loop goes on from what was taken: of 1,000
    // bytes with 600 written, the next call offers the last 400. An interrupted call wrote nothing
    // and is repeated.
    while (written < count) {
        const auto n = ::write(fd, bytes + written, count - written);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            throwInstallFileError(path);
        }
        written += static_cast<std::size_t>(n);
    }
}

// Appends `length` bytes of `source` from `offset` (the whole file when length is none) to the open
// file, in reads of at most 1 MiB. Returns the bytes copied.
std::int64_t appendFileRange(const std::filesystem::path& source, std::int64_t offset,
                             std::optional<std::int64_t> length, int out,
                             const std::filesystem::path& outPath)
{
    InstallDescriptor in{::open(source.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW)};
    if (in.fd < 0)
        throwInstallFileError(source);
    if (offset > 0 && ::lseek(in.fd, offset, SEEK_SET) < 0)
        throwInstallFileError(source);
    std::vector<char> buffer(kFileChunkBytes);
    std::int64_t copied = 0;
    while (!length || copied < *length) {
        // A range of 2,500,000 bytes is read as at most 1,048,576, again 1,048,576, and then
        // 402,848, so nothing past the range is taken.
        const auto want = length ? std::min<std::int64_t>(*length - copied, kFileChunkBytes)
                                 : static_cast<std::int64_t>(kFileChunkBytes);
        const auto n = ::read(in.fd, buffer.data(), static_cast<std::size_t>(want));
        if (n < 0) {
            if (errno == EINTR)
                continue;
            throwInstallFileError(source);
        }
        // The source has ended. With a length given the count may then be short; judging that is
        // left to the caller.
        if (n == 0)
            break;
        writeAllInstallBytes(out, buffer.data(), static_cast<std::size_t>(n), outPath);
        copied += n;
    }
    return copied;
}

// The byte range [offset, offset + size) of a downloaded bundle object as the download file.
void writeDownloadedPayload(const std::filesystem::path& bundle, std::int64_t offset, std::int64_t size,
                            const std::filesystem::path& destination)
{
    // A leftover of the name is removed first because O_EXCL refuses an existing file. Mode 0600
    // keeps the bytes to the owner until the recorded metadata is applied.
    removeItemIfPresent(destination);
    InstallDescriptor out{::open(destination.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600)};
    if (out.fd < 0)
        throwInstallFileError(destination);
    // A bundle that ends early gives a smaller count: offset 4,096 and size 1,000 in a bundle of
    // 5,000 bytes yield only 904, and the call throws. A negative size counts as zero and makes an
    // empty file.
    if (appendFileRange(bundle, offset, std::max<std::int64_t>(0, size), out.fd, destination) <
        std::max<std::int64_t>(0, size))
        throw BackupEngineError::stageFailed(kFileDownloadStage,
                                             "Downloaded Zira bundle was shorter than expected.");
    out.close(destination);
}

// Clean-up must not replace the error or the result of the restore, so a failed removal is
// swallowed. No path means that the file was not named, or was already dealt with.
void removeInstallFileQuietly(const std::optional<std::filesystem::path>& path)
{
    if (!path)
        return;
    try {
        removeItemIfPresent(*path);
    } catch (...) {
    }
}

// Taken from the wall clock. Callers raise the result to at least one second before dividing, so
// 500,000 bytes in 0.2 s show as 500,000 bytes per second and not 2,500,000.
double secondsSinceInstallStart(std::chrono::system_clock::time_point start)
{
    return std::chrono::duration<double>(now() - start).count();
}

// Decodes, checks, gives metadata and commits; runs on a worker.
void installCandidate(const TessellariumWarpFileInstallRequest& request,
                      const std::filesystem::path& download,
                      const std::optional<std::filesystem::path>& decoded)
{
    const auto& entry = request.entry;
    auto candidate = download;
    // Whether decoding happens is decided by the caller: a decoded path selects it, and without
    // one the download itself is the candidate that gets committed.
    if (decoded) {
        removeItemIfPresent(*decoded);
        (void)TessellariumPayloadStorageCodec::restorePayload(download, *decoded, entry.payloadEncoding,
                                                              entry.size, entry.sparseExtents);
        candidate = *decoded;
    }
    // Comes before metadata and commit, so a wrong size or checksum stops the work while the
    // target is untouched.
    verifyRestoredWarpFile(candidate, entry);
    const auto record = metadataSnapshotOfWarpEntry(entry);
    (void)applyRestoredMetadata(record, candidate, AppliedMetadataCheck::byTheCaller);
    RestoredItemCommitRequest commit;
    commit.stagedItemURL = candidate;
    commit.destinationURL = request.targetURL;
    commit.restoreRootURL = request.destinationRootURL;
    commit.requiresAbsentDestination = request.destinationMustNotExist;
    if (request.placeholderURL)
        commit.supersededItemCheck = [placeholder = *request.placeholderURL,
                                      path = entry.relativePath](const std::filesystem::path& replaced) {
            verifyMaterializationPlaceholder(replaced, placeholder, path);
        };
    commit.verification = [entry, target = request.targetURL](const std::filesystem::path& item) {
        verifyCommittedWarpFile(item, entry, target);
    };
    (void)commitRestoredItemAtomically(commit);
}

} // namespace

std::string warpPayloadPartBucket(const TessellariumWarpPayloadPart& part)
{
    return part.payloadNamespace == TessellariumPayloadNamespace::backup
               ? RenterdObjectTransfer::kBackupBucket
               : RenterdObjectTransfer::kWarpBucket;
}

// 10 MiB gives 45 + 20 = 65 s, and the cap is reached at 427.5 MiB. A size below 1 gets the base
// time.
double warpPartDownloadTimeoutSeconds(std::int64_t partSize)
{
    if (partSize < 1)
        return 45;
    return std::clamp(45.0 + 2.0 * static_cast<double>(partSize) / 1'048'576.0, 45.0, 900.0);
}

// The second argument is put after the dot as it stands, and restoreWarpFile passes whole names:
// report.txt gives a name ending in .report.txt. The UUID keeps files restored at the same time
// apart in the shared folder.
std::filesystem::path uniqueDownloadFileURL(const std::filesystem::path& folder, const std::string& extension)
{
    return folder /
           (UUID::random().uuidString() + "." + (extension.empty() ? std::string("warp") : extension));
}

void verifyRestoredWarpFile(const std::filesystem::path& item, const TessellariumWarpEntry& entry)
{
    // lstat does not follow a link, so a symbolic link at this place is refused even if it leads
    // to a matching file.
    struct stat status {};
    if (::lstat(item.c_str(), &status) != 0)
        throwInstallFileError(item);
    // Anything but a regular file has no bytes to compare: it is refused with the size it was found to
    // have, which names what came back in place of the file.
    if (!S_ISREG(status.st_mode) || status.st_size != entry.size)
        throw BackupEngineError::stageFailed(
            kFileIntegrityStage, "The restored file size was " + std::to_string(status.st_size) +
                                     " bytes, expected " + std::to_string(entry.size) + " bytes.");
    // The size test runs first, so a file of the wrong length is refused without being hashed.
    // With no checksum recorded, the size is the only evidence about the content.
    if (entry.contentChecksumSHA256 && !entry.contentChecksumSHA256->empty() &&
        sha256HexOfFile(item) != *entry.contentChecksumSHA256)
        throw BackupEngineError::stageFailed(
            kFileIntegrityStage, "The restored file checksum did not match " + entry.relativePath + ".");
}

void verifyMaterializationPlaceholder(const std::filesystem::path& item,
                                      const std::filesystem::path& placeholderURL,
                                      const std::string& relativePath)
{
    struct stat status {};
    if (::lstat(item.c_str(), &status) != 0)
        throw BackupEngineError::stageFailed(kFileMaterializeStage,
                                             "The placeholder for " + relativePath +
                                                 " disappeared while its data was opening. Nothing was "
                                                 "replaced.");
    // Placeholders here are symbolic links into the mounted domain; whatever else stands at the place
    // is the person's own.
    if (!S_ISLNK(status.st_mode))
        throw BackupEngineError::stageFailed(kFileMaterializeStage,
                                             relativePath + " is no longer a Tessellarium placeholder. The "
                                                            "newer local item was preserved.");
    // A relative text is joined to the link's folder, as the system would resolve it: the link
    // /r/a with the text b is compared as /r/b. Both sides go through the same standardizing
    // before the comparison.
    auto destination = std::filesystem::read_symlink(item);
    if (destination.is_relative())
        destination = item.parent_path() / destination;
    if (standardizedPath(destination.string()) != standardizedPath(placeholderURL.string()))
        throw BackupEngineError::stageFailed(kFileMaterializeStage,
                                             "The placeholder for " + relativePath +
                                                 " points somewhere else. Tessellarium preserved it and "
                                                 "stopped.");
}

void verifyCommittedWarpFile(const std::filesystem::path& item, const TessellariumWarpEntry& entry,
                             const std::filesystem::path& targetURL)
{
    verifyRestoredWarpFile(item, entry);
    const auto record = metadataSnapshotOfWarpEntry(entry);
    // The path tells the two stages apart. While the item is still elsewhere its metadata is only
    // compared; file flags wait until it stands at the target, since a flag that forbids changes
    // would also forbid the move.
    if (standardizedPath(item.string()) == standardizedPath(targetURL.string()))
        restoreFileFlagsAndVerifyMetadata(record, item);
    else
        verifyRestoredMetadata(record, item, false);
}

void verifyCommittedWarpSymlink(const std::filesystem::path& item, const std::string& expectedTarget,
                                const TessellariumWarpEntry& entry, const std::filesystem::path& targetURL)
{
    // The link text is compared as stored, without resolving it: a link to ./a does not pass for
    // one to a.
    const auto text = std::filesystem::read_symlink(item);
    if (text.string() != expectedTarget)
        throw BackupEngineError::stageFailed(
            "Zira restore integrity for " + entry.relativePath,
            "The restored symbolic-link target did not match the Zira manifest.");
    const auto record = metadataSnapshotOfWarpEntry(entry);
    if (standardizedPath(item.string()) == standardizedPath(targetURL.string()))
        restoreFileFlagsAndVerifyMetadata(record, item);
    else
        verifyRestoredMetadata(record, item, false);
}

// The arguments are taken by value, so they live in the coroutine frame across the waits. The
// order is: refuse what cannot be restored, make the folder chain, fetch, install on a worker,
// clean up, and only then give the outcome.
QCoro::Task<TessellariumWarpRestoredFileResult> restoreWarpFile(TessellariumWarpFileInstallRequest request,
                                                                TessellariumWarpObjectFileDownload download,
                                                                std::stop_token token)
{
    const auto& entry = request.entry;
    const auto parts = entry.effectivePayloadParts();
    // An empty file stores nothing: it is made from no part at all, as the warp left it.
    const bool storesNothing = parts.empty() && entry.size == 0;
    if (parts.empty() && !storesNothing)
        throw BackupEngineError::withText(BackupEngineError::Kind::missingPayloadKey, entry.relativePath);
    // An item that is no longer its placeholder (the person put something of their own there, or
    // removed it) is never downloaded over; the commit checks again after its exchange.
    if (request.placeholderURL)
        verifyMaterializationPlaceholder(request.targetURL, *request.placeholderURL, entry.relativePath);
    createRestoreDirectorySafely(request.targetURL.parent_path(), request.destinationRootURL,
                                 request.createdFolders);
    // Dropped once used: the request is copied to a worker later, and that copy must not carry a
    // pointer to the caller's main-thread list.
    request.createdFolders = nullptr;
    const auto downloadFile =
        uniqueDownloadFileURL(request.temporaryDownloadsURL, request.targetURL.filename().string());
    removeItemMakingTreeWritable(downloadFile);
    const auto started = now();
    const std::int64_t total = std::max<std::int64_t>(0, entry.size);
    const auto report = [&](std::int64_t done, std::int64_t expected, double speed) {
        if (request.progress)
            request.progress(done, expected, speed);
    };

    std::optional<std::filesystem::path> bundleFile;
    std::optional<std::filesystem::path> decodedFile;
    std::exception_ptr failure;
    try {
        if (storesNothing) {
            InstallDescriptor made{
                ::open(downloadFile.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600)};
            if (made.fd < 0)
                throwInstallFileError(downloadFile);
            made.close(downloadFile);
        } else if (parts.size() == 1) {
            const auto& part = parts.front();
            // The expected count is raised to what has arrived, so the progress shown cannot pass
            // the whole: 120 bytes received of 100 are reported as 120 of 120.
            const auto live = [progress = request.progress, total](std::int64_t received, std::int64_t,
                                                                   double speed) {
                if (progress)
                    progress(received, std::max(total, received), speed);
            };
            // With this strategy the part is a range inside a larger object, so the object is
            // fetched to its own file and the range is cut out. The download gets no progress
            // callback; the report after the copy is the first for this file.
            if (entry.uploadStrategy == std::string("bundle-direct-unpacked")) {
                bundleFile =
                    uniqueDownloadFileURL(request.temporaryDownloadsURL, "bundle-" + entry.displayName);
                removeItemMakingTreeWritable(*bundleFile);
                auto fetching = download(part.key, warpPayloadPartBucket(part), *bundleFile,
                                         warpPartDownloadTimeoutSeconds(part.size), {}, token);
                co_await std::move(fetching);
                std::exception_ptr copying;
                try {
                    // Copying runs on a worker, as decoding does: a bundle may be large.
                    auto copyingRange = runDetached([bundle = *bundleFile, part, downloadFile] {
                        writeDownloadedPayload(bundle, part.offset, part.size, downloadFile);
                    });
                    co_await std::move(copyingRange);
                } catch (...) {
                    // Held for a moment so that the bundle file is removed before the error
                    // leaves.
                    copying = std::current_exception();
                }
                removeInstallFileQuietly(bundleFile);
                bundleFile.reset();
                if (copying)
                    std::rethrow_exception(copying);
            } else {
                auto fetching = download(part.key, warpPayloadPartBucket(part), downloadFile,
                                         warpPartDownloadTimeoutSeconds(part.size), live, token);
                co_await std::move(fetching);
            }
            report(total, total,
                   static_cast<double>(total) / std::max(1.0, secondsSinceInstallStart(started)));
        } else {
            // Several parts are joined in list order into one file, which stays open across the
            // waits. O_EXCL makes sure that it starts as a new, empty file.
            InstallDescriptor out{
                ::open(downloadFile.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600)};
            if (out.fd < 0)
                throw BackupEngineError::stageFailed(kFileDownloadStage,
                                                     "Could not create " + request.targetURL.string() + ".");
            std::int64_t done = 0;
            for (const auto& part : parts) {
                const auto partFile = uniqueDownloadFileURL(request.temporaryDownloadsURL, entry.displayName);
                removeItemMakingTreeWritable(partFile);
                // done is captured by value and stands for the parts already joined: after a first
                // part of 4 MiB, 1 MiB received of the second is reported as 5 MiB.
                const auto live = [progress = request.progress, total, done](std::int64_t received,
                                                                             std::int64_t, double speed) {
                    if (progress)
                        progress(done + received, std::max(total, done + received), speed);
                };
                std::exception_ptr partFailure;
                try {
                    auto fetching = download(part.key, warpPayloadPartBucket(part), partFile,
                                             warpPartDownloadTimeoutSeconds(part.size), live, token);
                    co_await std::move(fetching);
                    auto appending = runDetached([fd = out.fd, partFile, downloadFile] {
                        // Seeking to the end puts this part after those before it, whichever
                        // worker runs the append.
                        if (::lseek(fd, 0, SEEK_END) < 0)
                            throwInstallFileError(downloadFile);
                        (void)appendFileRange(partFile, 0, std::nullopt, fd, downloadFile);
                    });
                    co_await std::move(appending);
                } catch (...) {
                    partFailure = std::current_exception();
                }
                // The outer clean-up does not know this part's name, so the file is removed here
                // before the error goes on.
                if (partFailure) {
                    removeInstallFileQuietly(partFile);
                    std::rethrow_exception(partFailure);
                }
                removeItemIfPresent(partFile);
                // Adds stored bytes, whereas total is the entry's full size; the report below
                // therefore caps the count at total.
                done += std::max<std::int64_t>(0, part.size);
                report(std::min(total, done), total,
                       static_cast<double>(std::max<std::int64_t>(0, done)) /
                           std::max(1.0, secondsSinceInstallStart(started)));
            }
            out.close(downloadFile);
        }

        // LZFSE data, sparse extents, or a size with no stored bytes send the file through the
        // codec. Anything else is installed as downloaded.
        const bool needsDecoding = entry.payloadEncoding == TessellariumPayloadEncoding::lzfse ||
                                   !entry.sparseExtents.empty() || (entry.size >= 1 && entry.storedSize == 0);
        if (needsDecoding && !storesNothing) {
            decodedFile =
                uniqueDownloadFileURL(request.temporaryDownloadsURL, "decoded-" + entry.displayName);
            removeItemMakingTreeWritable(*decodedFile);
        }
        auto installing = runDetached(
            [request, downloadFile, decodedFile] { installCandidate(request, downloadFile, decodedFile); });
        co_await std::move(installing);
    } catch (...) {
        failure = std::current_exception();
    }
    // Reached on success and on failure alike. After a commit the candidate has normally left its
    // temporary name, so these calls mostly matter for the other files and for a restore that
    // stopped halfway.
    removeInstallFileQuietly(decodedFile);
    removeInstallFileQuietly(bundleFile);
    removeInstallFileQuietly(downloadFile);
    if (failure)
        std::rethrow_exception(failure);
    co_return TessellariumWarpRestoredFileResult{entry.relativePath, static_cast<std::uint64_t>(total)};
}

} // namespace tess
