#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

namespace tess {

// The 32 bytes of a digest written as exactly 64 lower-case hex digits; anything else (an upper-case
// digit, another length) gives none.
std::optional<std::array<std::uint8_t, 32>> dataFromLowercaseHex64(std::string_view text);

// The bytes the file system allocates for a regular file, or for the visible regular files of a
// folder tree (hidden items skipped, links not followed); anything else counts 0. Throws
// std::filesystem::filesystem_error when the item itself or an item inside cannot be read.
std::uint64_t allocatedByteCount(const std::filesystem::path& path);

// A stored payload upload failure that only says the upload task was cancelled.
bool isCancelledPayloadUploadFailureText(std::string_view text);

} // namespace tess
