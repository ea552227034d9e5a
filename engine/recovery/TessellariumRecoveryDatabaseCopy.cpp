/*
 * Hands out a file's bytes through positioned reads, each reader holding its own offset, so that
 * several readers of one copy do not disturb each other.
 */
#include "engine/recovery/TessellariumRecoveryDatabaseCopy.h"

#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <system_error>
#include <utility>

#include <sys/stat.h>
#include <unistd.h>

namespace tess {

TessellariumRecoveryDatabaseCopy::TessellariumRecoveryDatabaseCopy(OwnedDescriptor file)
    : file_(std::move(file))
{
}

std::optional<std::int64_t> TessellariumRecoveryDatabaseCopy::size() const
{
    struct stat status {};
    if (::fstat(file_.get(), &status) != 0)
        return std::nullopt;
    return static_cast<std::int64_t>(status.st_size);
}

TessellariumRecoveryBundleEncoding::DatabaseReader TessellariumRecoveryDatabaseCopy::reader() const
{
    // The lambda holds the bare descriptor number and does not own it.
    return [fd = file_.get(), offset = off_t(0)](std::span<std::uint8_t> into) mutable -> std::size_t {
        for (;;) {
            const ssize_t count = ::pread(fd, into.data(), into.size(), offset);
            // An interrupted read delivered nothing, so it is repeated at the same offset.
            if (count < 0 && errno == EINTR)
                continue;
            if (count < 0)
                throw std::filesystem::filesystem_error("Could not read the recovery SQLite backup",
                                                        std::error_code(errno, std::generic_category()));
            // A short read moves the offset only by what arrived. At the end of the file the count
            // is 0, the offset stays, and the caller gets 0.
            offset += count;
            return static_cast<std::size_t>(count);
        }
    };
}

} // namespace tess
