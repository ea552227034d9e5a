/*
 * Stages a sealed bundle in an owner-only file, reads such a file back in pieces, and measures one
 * by passing its bytes through the codec and a SHA-256 at the same time. A process-wide set of
 * staged paths, used only under one lock, tells files in use from leftovers, so that making a new
 * file can first sweep the folder. A file is constructed, written and closed in that order, and
 * those steps throw on failure; measuring returns its failure in the result instead.
 */
#include "engine/recovery/TessellariumRecoverySealedBundleFile.h"

#include "platform/base/Crypto.h"

#include <algorithm>

#include <cerrno>
#include <mutex>
#include <set>
#include <string>
#include <system_error>

#include <fcntl.h>
#include <unistd.h>

namespace tess {

namespace {

// The files this process is using now: a stale copy is one of the folder's staged names not among them.
std::mutex& liveFilesLock()
{
    static std::mutex lock;
    return lock;
}

std::set<std::filesystem::path>& liveFiles()
{
    static std::set<std::filesystem::path> files;
    return files;
}

} // namespace

TessellariumRecoverySealedBundleFile::TessellariumRecoverySealedBundleFile(
    const std::filesystem::path& folder, std::string_view fileName)
{
    namespace fs = std::filesystem;
    const fs::path target = folder / std::string(fileName);
    // The upload's copies begin with ".recovery-bundle-upload.sealed.tmp-", so sweeping for one
    // use leaves the staged copies of the other alone.
    const std::string stagedPrefix = "." + target.filename().string() + ".tmp-";
    // Held from the sweep until the new path is in the set: otherwise another thread's sweep could
    // find the file made but not yet listed, and remove it as stale.
    std::lock_guard guard(liveFilesLock());
    std::error_code listError;
    // With the error code, a folder that cannot be opened gives an empty loop instead of an
    // exception; the creation below then reports what is wrong.
    for (const auto& child : fs::directory_iterator(folder, listError)) {
        const auto name = child.path().filename().string();
        if (name.starts_with(stagedPrefix) && !liveFiles().contains(child.path()) &&
            !child.is_directory(listError)) {
            // A leftover that cannot be removed does not stop the new bundle; it stays for a later
            // sweep.
            std::error_code ignored;
            fs::remove(child.path(), ignored);
        }
    }
    file_ = std::make_unique<StagedFile>(stagingPathBeside(target), 0600);
    if (const auto error = file_->creationError()) {
        // Copied before the reset, because the path belongs to the StagedFile that the reset
        // destroys.
        const fs::path path = file_->temporaryPath();
        file_.reset();
        throw fs::filesystem_error("The sealed recovery bundle could not be staged", path, error);
    }
    liveFiles().insert(file_->temporaryPath());
}

TessellariumRecoverySealedBundleFile::~TessellariumRecoverySealedBundleFile()
{
    // The path leaves the set and the file goes under one lock, so no sweep runs between the two.
    // The erase comes first, since it needs the path that `file_` holds.
    std::lock_guard guard(liveFilesLock());
    liveFiles().erase(file_->temporaryPath());
    file_.reset();
}

void TessellariumRecoverySealedBundleFile::write(std::span<const std::uint8_t> bytes)
{
    if (const auto error = file_->write(bytes))
        throw std::filesystem::filesystem_error("The sealed recovery bundle could not be written", path(),
                                                error);
}

void TessellariumRecoverySealedBundleFile::close()
{
    if (const auto error = file_->close())
        throw std::filesystem::filesystem_error("The sealed recovery bundle could not be written", path(),
                                                error);
}

TessellariumSealedBundleFileReader::TessellariumSealedBundleFileReader(const std::filesystem::path& file)
    : file_(file), fd_(::open(file.c_str(), O_RDONLY | O_CLOEXEC))
{
    if (fd_ < 0)
        throw std::filesystem::filesystem_error("The recovery bundle read back could not be opened", file_,
                                                std::error_code(errno, std::generic_category()));
}

TessellariumSealedBundleFileReader::~TessellariumSealedBundleFileReader()
{
    ::close(fd_);
}

// May return fewer bytes than asked for; 0 means the end of the file when `room` is not empty. A
// read interrupted by a signal is tried again, so it never looks like a failure or an end.
std::size_t TessellariumSealedBundleFileReader::operator()(std::span<std::uint8_t> room)
{
    for (;;) {
        const ssize_t got = ::read(fd_, room.data(), room.size());
        if (got >= 0)
            return static_cast<std::size_t>(got);
        if (errno != EINTR)
            throw std::filesystem::filesystem_error("The recovery bundle read back could not be read", file_,
                                                    std::error_code(errno, std::generic_category()));
    }
}

TessellariumMeasuredSealedBundleFile measureSealedRecoveryBundleFile(const std::filesystem::path& file,
                                                                     std::string_view seedPhrase,
                                                                     std::stop_token stop)
{
    // The inner try keeps a failure of the codec and goes on to the digest; the outer one takes a
    // file that cannot be opened and a failure of the last read below.
    TessellariumMeasuredSealedBundleFile measured;
    crypto::Sha256 sealedHash;
    std::int64_t hashed = 0;
    bool readFailed = false;
    try {
        TessellariumSealedBundleFileReader reader(file);
        const TessellariumSealedBundleReader read = [&](std::span<std::uint8_t> room) {
            std::size_t got = 0;
            try {
                got = reader(room);
            } catch (...) {
                // Noted here because the catch around the codec cannot tell a failed read from a
                // bundle that the codec refused, and only the latter may still have a digest.
                readFailed = true;
                throw;
            }
            sealedHash.update(crypto::ByteView(room.data(), std::min(got, room.size())));
            hashed += static_cast<std::int64_t>(got);
            return got;
        };
        try {
            // The figures are filled through a pointer, so the count of bytes read is still there
            // for the check below when this throws.
            measured.plain = measureSealedRecoveryBundleStreamed(read, seedPhrase, stop, &measured.figures);
        } catch (...) {
            measured.failure = std::current_exception();
        }
        // Only a whole file's digest names the bytes: the measuring reads to the end, failing or not,
        // unless its reads failed or it was stopped.
        std::uint8_t beyond = 0;
        // The digest needs the end of the file and a byte count that agrees with the codec's. If a
        // stop comes after 600 of 1000 bytes, this one-byte read returns 1 and the digest stays
        // empty.
        if (!readFailed && reader(std::span(&beyond, 1)) == 0 && hashed == measured.figures.bytesRead) {
            const auto digest = sealedHash.finish();
            measured.sealedSHA256 = crypto::lowerHex(crypto::ByteView(digest.data(), digest.size()));
        }
    } catch (...) {
        // The codec's failure, being the earlier, is kept over that of the last read.
        if (!measured.failure)
            measured.failure = std::current_exception();
        measured.sealedSHA256.clear();
    }
    return measured;
}

} // namespace tess
