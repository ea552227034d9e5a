#include "platform/base/AtomicFile.h"

#include "platform/base/Crypto.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

namespace tess {

namespace {

[[noreturn]] void fail(const char* what, const std::filesystem::path& path, int error)
{
    throw std::filesystem::filesystem_error(what, path, std::error_code(error, std::generic_category()));
}

[[noreturn]] void fail(const char* what, const std::filesystem::path& path, std::error_code error)
{
    throw std::filesystem::filesystem_error(what, path, error);
}

std::error_code lastError()
{
    return std::error_code(errno, std::generic_category());
}

} // namespace

StagedFile::StagedFile(std::filesystem::path temporary, std::optional<mode_t> mode, int folder)
    : temporary_(std::move(temporary)), folder_(folder)
{
    fd_ = ::openat(folder_, temporary_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                   mode ? *mode : 0666);
    if (fd_ < 0) {
        creationError_ = lastError();
        return;
    }
    if (mode && ::fchmod(fd_, *mode) != 0) {
        creationError_ = lastError();
        ::close(std::exchange(fd_, -1));
        ::unlinkat(folder_, temporary_.c_str(), 0);
    }
}

StagedFile::~StagedFile()
{
    if (fd_ >= 0)
        ::close(fd_);
    if (!published_ && !creationError_)
        ::unlinkat(folder_, temporary_.c_str(), 0);
}

std::error_code StagedFile::write(std::span<const std::uint8_t> bytes)
{
    return write(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

std::error_code StagedFile::write(std::string_view bytes)
{
    if (fd_ < 0)
        return std::make_error_code(std::errc::bad_file_descriptor);
    return writeFully(fd_, bytes);
}

std::error_code StagedFile::sync()
{
    if (fd_ < 0)
        return std::make_error_code(std::errc::bad_file_descriptor);
    return ::fsync(fd_) == 0 ? std::error_code() : lastError();
}

std::error_code StagedFile::close()
{
    if (fd_ < 0)
        return creationError_ ? creationError_ : std::error_code();
    return ::close(std::exchange(fd_, -1)) == 0 ? std::error_code() : lastError();
}

std::error_code StagedFile::publish(const std::filesystem::path& target)
{
    if (creationError_)
        return creationError_;
    if (auto error = close())
        return error;
    if (::renameat(folder_, temporary_.c_str(), folder_, target.c_str()) != 0)
        return lastError();
    published_ = true;
    return {};
}

std::error_code StagedFile::publishExclusively(const std::filesystem::path& target)
{
    if (creationError_)
        return creationError_;
    if (auto error = close())
        return error;
    if (::renameat2(folder_, temporary_.c_str(), folder_, target.c_str(), RENAME_NOREPLACE) != 0) {
        // Where the file system lacks the no-replace rename, a hard link (which also fails on an
        // existing name) followed by removing the temporary name does the same.
        if (errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP)
            return lastError();
        if (::linkat(folder_, temporary_.c_str(), folder_, target.c_str(), 0) != 0)
            return lastError();
        ::unlinkat(folder_, temporary_.c_str(), 0);
    }
    published_ = true;
    return {};
}

std::error_code writeFully(int fd, std::string_view bytes)
{
    // One write of many megabytes (a large tree's journal, a download body that piled up) spends most
    // of its time in the kernel's copy into the page cache: measured here, 16 MiB writes ran at 40-70
    // MB/s and 256 KiB writes of the same bytes at 1.5-2.5 GB/s.
    constexpr std::size_t kWritePiece = 256 * 1024;
    while (!bytes.empty()) {
        const ssize_t count = ::write(fd, bytes.data(), std::min(bytes.size(), kWritePiece));
        if (count < 0 && errno == EINTR)
            continue;
        if (count < 0)
            return lastError();
        if (count == 0)
            return std::make_error_code(std::errc::io_error);
        bytes.remove_prefix(static_cast<std::size_t>(count));
    }
    return {};
}

std::error_code syncFolder(const std::filesystem::path& folder)
{
    const int fd = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return lastError();
    std::error_code error;
    if (::fsync(fd) != 0)
        error = lastError();
    ::close(fd);
    return error;
}

std::filesystem::path stagingPathBeside(const std::filesystem::path& path)
{
    const auto folder = path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
    return folder / ("." + path.filename().string() + ".tmp-" + crypto::lowerHex(crypto::randomBytes(6)));
}

namespace {

// Told of each staged file the moment before it is renamed over its target and the moment after; set
// only by the tests that stop the process there.
std::function<void(const std::filesystem::path&, bool)>& stagedFileObserver()
{
    static std::function<void(const std::filesystem::path&, bool)> observer;
    return observer;
}

// Stages a file beside `path`, lets `fill` write it, flushes it and renames it over `path`; the
// temporary file never stays behind.
void publishFile(const std::filesystem::path& path, std::optional<mode_t> mode,
                 const std::function<std::error_code(StagedFile&)>& fill)
{
    StagedFile staged(stagingPathBeside(path), mode);
    std::error_code error = staged.creationError();
    if (!error)
        error = fill(staged);
    if (!error)
        error = staged.sync();
    if (!error && stagedFileObserver())
        stagedFileObserver()(path, false);
    if (!error)
        error = staged.publish(path);
    if (error)
        fail("The file could not be written", path, error);
    if (stagedFileObserver())
        stagedFileObserver()(path, true);
}

// The same, then the folder is flushed.
void replaceFileAtomically(const std::filesystem::path& path, std::optional<mode_t> mode,
                           const std::function<std::error_code(StagedFile&)>& fill)
{
    publishFile(path, mode, fill);
    // The new content is in place; a folder that cannot be flushed does not undo that.
    (void)syncFolder(path.has_parent_path() ? path.parent_path() : std::filesystem::path("."));
}

std::function<std::error_code(StagedFile&)> copyOf(const std::filesystem::path& from)
{
    return [&from](StagedFile& staged) {
        std::error_code error;
        readFileInPieces(from, [&](std::span<const std::uint8_t> piece) {
            error = staged.write(piece);
            return !error;
        });
        return error;
    };
}

} // namespace

void setStagedFileObserverForTesting(
    std::function<void(const std::filesystem::path& target, bool published)> observer)
{
    stagedFileObserver() = std::move(observer);
}

void writeFileAtomically(const std::filesystem::path& path, std::string_view bytes,
                         std::optional<mode_t> mode)
{
    replaceFileAtomically(path, mode, [bytes](StagedFile& staged) { return staged.write(bytes); });
}

void copyFileAtomically(const std::filesystem::path& from, const std::filesystem::path& to,
                        std::optional<mode_t> mode)
{
    replaceFileAtomically(to, mode, copyOf(from));
}

void writeFileLeavingFolderUnflushed(const std::filesystem::path& path, std::string_view bytes,
                                     std::optional<mode_t> mode)
{
    publishFile(path, mode, [bytes](StagedFile& staged) { return staged.write(bytes); });
}

void copyFileLeavingFolderUnflushed(const std::filesystem::path& from, const std::filesystem::path& to,
                                    std::optional<mode_t> mode)
{
    publishFile(to, mode, copyOf(from));
}

void readFileInPieces(const std::filesystem::path& path,
                      const std::function<bool(std::span<const std::uint8_t>)>& onPiece)
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        fail("The file could not be read", path, errno);
    std::uint8_t buffer[65536];
    for (;;) {
        const ssize_t count = ::read(fd, buffer, sizeof buffer);
        if (count < 0 && errno == EINTR)
            continue;
        if (count < 0) {
            const int error = errno;
            ::close(fd);
            fail("The file could not be read", path, error);
        }
        if (count == 0)
            break;
        bool goOn = false;
        try {
            goOn = onPiece(std::span<const std::uint8_t>(buffer, static_cast<std::size_t>(count)));
        } catch (...) {
            ::close(fd);
            throw;
        }
        if (!goOn)
            break;
    }
    ::close(fd);
}

namespace {

// Reads the whole file into `out` (a string or a byte vector), sized from the file's length first so
// that a large journal is not grown by doubling and copied on the way in.
template <typename Buffer>
void readWholeFileInto(const std::filesystem::path& path, Buffer& out)
{
    std::error_code error;
    if (const auto size = std::filesystem::file_size(path, error); !error)
        out.reserve(static_cast<std::size_t>(size));
    readFileInPieces(path, [&out](std::span<const std::uint8_t> piece) {
        const auto* bytes = reinterpret_cast<const typename Buffer::value_type*>(piece.data());
        out.insert(out.end(), bytes, bytes + piece.size());
        return true;
    });
}

} // namespace

std::string readWholeFile(const std::filesystem::path& path)
{
    std::string result;
    readWholeFileInto(path, result);
    return result;
}

std::vector<std::uint8_t> readWholeFileBytes(const std::filesystem::path& path)
{
    std::vector<std::uint8_t> result;
    readWholeFileInto(path, result);
    return result;
}

bool fileHoldsExactly(const std::filesystem::path& path, std::span<const std::uint8_t> expected)
{
    std::size_t matched = 0;
    bool same = true;
    readFileInPieces(path, [&](std::span<const std::uint8_t> piece) {
        same = piece.size() <= expected.size() - matched &&
               std::memcmp(piece.data(), expected.data() + matched, piece.size()) == 0;
        matched += piece.size();
        return same;
    });
    return same && matched == expected.size();
}

bool itemExists(const std::filesystem::path& path)
{
    std::error_code error;
    return std::filesystem::symlink_status(path, error).type() != std::filesystem::file_type::not_found;
}

} // namespace tess
