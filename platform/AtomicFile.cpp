/*
 * Replaces a file through a temporary sibling and reads files whole, using POSIX descriptors so
 * that each step's errno can be reported. The writer keeps the first error and skips the remaining
 * write, flush and rename steps, so closing and removing the temporary file happen before its
 * final throw.
 */
#include "platform/AtomicFile.h"

#include "platform/Crypto.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

namespace tess {

namespace {

[[noreturn]] void fail(const char* what, const std::filesystem::path& path, int error)
{
    throw std::filesystem::filesystem_error(what, path, std::error_code(error, std::generic_category()));
}

} // namespace

void writeFileAtomically(const std::filesystem::path& path, std::string_view bytes,
                         std::optional<mode_t> mode)
{
    const auto folder = path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
    // A sibling stays on the target's filesystem, which rename needs. Six random bytes add 12 hex
    // digits, and O_EXCL makes a name clash fail instead of sharing a file.
    const auto temporary =
        folder / ("." + path.filename().string() + ".tmp-" + crypto::lowerHex(crypto::randomBytes(6)));
    const int fd =
        ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode ? *mode : 0666);
    if (fd < 0)
        fail("The file could not be written", path, errno);
    int error = 0;
    // The umask may have removed bits from the mode given to open; this sets them exactly.
    if (mode && ::fchmod(fd, *mode) != 0)
        error = errno;
    std::size_t written = 0;
    while (error == 0 && written < bytes.size()) {
        const ssize_t count = ::write(fd, bytes.data() + written, bytes.size() - written);
        if (count < 0) {
            if (errno == EINTR)
                continue;
            error = errno;
            break;
        }
        written += static_cast<std::size_t>(count);
    }
    // Flushed before the rename, or a crash could leave the target's name on incomplete contents.
    if (error == 0 && ::fsync(fd) != 0)
        error = errno;
    if (::close(fd) != 0 && error == 0)
        error = errno;
    if (error == 0 && ::rename(temporary.c_str(), path.c_str()) != 0)
        error = errno;
    if (error != 0) {
        ::unlink(temporary.c_str());
        fail("The file could not be written", path, error);
    }
    // Flushing the folder makes the rename itself last through a crash. Failure is ignored because
    // the new file is already in place.
    if (const int folderFd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); folderFd >= 0) {
        ::fsync(folderFd);
        ::close(folderFd);
    }
}

std::string readWholeFile(const std::filesystem::path& path)
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        fail("The file could not be read", path, errno);
    std::string result;
    char buffer[65536];
    for (;;) {
        const ssize_t count = ::read(fd, buffer, sizeof buffer);
        if (count < 0 && errno == EINTR)
            continue;
        if (count < 0) {
            // Saved first, since close may overwrite errno.
            const int error = errno;
            ::close(fd);
            fail("The file could not be read", path, error);
        }
        if (count == 0)
            break;
        result.append(buffer, static_cast<std::size_t>(count));
    }
    ::close(fd);
    return result;
}

} // namespace tess
