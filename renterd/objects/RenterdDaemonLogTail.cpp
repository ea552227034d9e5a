/*
 * Reads what a log gained past a cursor that the caller keeps between calls. Both calls turn file
 * errors into "nothing", so a caller cannot tell an unreadable log from a quiet one.
 */
#include "renterd/objects/RenterdDaemonLogTail.h"

#include "platform/base/Utf8.h"

#include <fstream>
#include <system_error>

namespace tess {

std::uint64_t renterdDaemonLogEndOffset(const std::filesystem::path& logFile)
{
    std::error_code error;
    const auto size = std::filesystem::file_size(logFile, error);
    return error ? 0 : static_cast<std::uint64_t>(size);
}

std::optional<std::string> readRenterdDaemonLogSince(std::uint64_t& cursor, const std::filesystem::path& logFile)
{
    std::error_code error;
    const auto measured = std::filesystem::file_size(logFile, error);
    if (error)
        return std::nullopt;
    const auto size = static_cast<std::uint64_t>(measured);
    if (size < cursor)
        cursor = 0;
    if (size == cursor)
        return std::nullopt;
    std::ifstream file(logFile, std::ios::binary);
    if (!file)
        return std::nullopt;
    file.seekg(static_cast<std::streamoff>(cursor));
    if (!file)
        return std::nullopt;
    // Read to the end as it is now; the daemon may have appended past the measured size meanwhile.
    std::string bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    if (file.bad())
        return std::nullopt;
    // Taken from the measured size, not from the bytes read: if 100 bytes were measured and 120
    // read from offset 0, the cursor becomes 100 and the last 20 bytes are returned again.
    cursor = size;
    return utf8Repaired(bytes);
}

} // namespace tess
