/*
 * Helpers for reading digests, measuring disk use and recognising one stored failure text. The
 * size walk and its per-item reader share the work: the reader measures one item and tells whether
 * it is a folder, and the walk adds up the results. Malformed digest text gives an empty result,
 * whereas an item that cannot be read throws.
 */
#include "engine/startup/BackupEngineFileHelpers.h"

#include "core/runtime/Cancellation.h"
#include "engine/startup/BackupEngineMessageClassification.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

namespace tess {

namespace {

int lowercaseHexDigitValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    return -1;
}

// The allocation of one item read without following a link: a regular file counts its blocks, else
// its size; anything else counts 0.
std::uint64_t allocatedBytesOfItem(const std::filesystem::path& path, bool& isFolder)
{
    struct stat status {};
    // lstat reports on a link itself, so a link falls under the zero case below and its target is
    // not counted.
    if (::lstat(path.c_str(), &status) != 0)
        throw std::filesystem::filesystem_error("Cannot read the allocated size", path,
                                                std::error_code(errno, std::generic_category()));
    isFolder = S_ISDIR(status.st_mode);
    if (!S_ISREG(status.st_mode))
        return 0;
    // st_blocks counts units of 512 bytes, so 8 blocks are 4096 bytes. A file reporting no blocks
    // falls back to its length.
    if (status.st_blocks > 0)
        return static_cast<std::uint64_t>(status.st_blocks) * 512u;
    return status.st_size > 0 ? static_cast<std::uint64_t>(status.st_size) : 0;
}

} // namespace

std::optional<std::array<std::uint8_t, 32>> dataFromLowercaseHex64(std::string_view text)
{
    if (text.size() != 64)
        return std::nullopt;
    std::array<std::uint8_t, 32> bytes{};
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        const int high = lowercaseHexDigitValue(text[2 * i]);
        const int low = lowercaseHexDigitValue(text[2 * i + 1]);
        if (high < 0 || low < 0)
            return std::nullopt;
        // The first digit is the high half of the byte: "a3" gives 10 * 16 + 3 = 163.
        bytes[i] = static_cast<std::uint8_t>(high * 16 + low);
    }
    return bytes;
}

std::uint64_t allocatedByteCount(const std::filesystem::path& path)
{
    bool isFolder = false;
    // The starting item is measured even when its own name begins with a dot; the hidden-name test
    // applies only to what lies inside it. A link to a folder counts 0 and is not walked.
    std::uint64_t total = allocatedBytesOfItem(path, isFolder);
    if (!isFolder)
        return total;
    std::filesystem::recursive_directory_iterator it(path);
    for (const auto end = std::filesystem::recursive_directory_iterator(); it != end; ++it) {
        if (it->path().filename().string().starts_with('.')) {
            // A hidden folder's contents are hidden too.
            it.disable_recursion_pending();
            continue;
        }
        bool descendantIsFolder = false;
        const std::uint64_t bytes = allocatedBytesOfItem(it->path(), descendantIsFolder);
        // The sum stops at the largest value instead of wrapping round to a small one.
        if (total > UINT64_MAX - bytes)
            total = UINT64_MAX;
        else
            total += bytes;
    }
    return total;
}

bool isCancelledPayloadUploadFailureText(std::string_view text)
{
    // The prefix and the closing sentence must both be present, so a cancellation wording on its
    // own does not match.
    constexpr std::string_view prefix = "FIFO payload upload failed. ";
    // Trimmed first, so that surrounding blanks or line ends do not defeat the tests at the start
    // and end of the text. The min below keeps substr within range when the text is shorter than
    // the prefix.
    const std::string_view trimmed = trimmedWhitespaceAndNewlines(text);
    // The older platform's wording of a cancelled task anywhere in the text, or this program's own
    // cancellation sentence as the upload failure's description.
    const bool cancelled = trimmed.find("(CancellationError error 1.)") != std::string_view::npos ||
                           trimmed.substr(std::min(prefix.size(), trimmed.size()))
                               .starts_with(std::string_view(CancellationError().what()));
    return trimmed.starts_with(prefix) && cancelled &&
           trimmed.ends_with("The source data remains local, and Tessellarium did not finalize a snapshot.");
}

} // namespace tess
