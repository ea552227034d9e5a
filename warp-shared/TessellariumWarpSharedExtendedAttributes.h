#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include <sys/types.h>

// The extended attributes through which warped items carry their visible cues, and the three small
// calls that read and write them. Every attribute name the Zira cues use is here and nowhere else; all
// live in the "user." namespace, the one an ordinary user may write.
namespace tess {

namespace warpExtendedAttributeNames {
// The item's tags: their names joined by commas, the freedesktop convention file managers read.
inline constexpr const char* userTags = "user.xdg.tags";
// The 32 bytes of the item's Finder information; bits 1 to 3 of byte 9 hold the label colour.
inline constexpr const char* finderInfo = "user.tessellarium.finder-info";
} // namespace warpExtendedAttributeNames

inline constexpr std::size_t kFinderInfoByteCount = 32;

// The attribute's size, or -1 when it cannot be had (absent, unsupported). `followLinks` false acts on
// a link itself.
ssize_t extendedAttributeSize(const char* path, const char* name, bool followLinks);
// Reads `size` bytes of the attribute into `buffer`; the count read, or -1.
ssize_t readExtendedAttribute(const char* path, const char* name, std::span<std::uint8_t> buffer,
                              bool followLinks);
// Writes the whole value (replacing any); whether it was written.
bool writeExtendedAttribute(const char* path, const char* name, std::span<const std::uint8_t> value,
                            bool followLinks);
// Removes the attribute; whether it is gone now (an absent one counts as removed).
bool removeExtendedAttribute(const char* path, const char* name, bool followLinks);

// The same for the Finder information attribute.
ssize_t finderInfoSize(const char* path, bool followLinks);
ssize_t readFinderInfo(const char* path, std::span<std::uint8_t> buffer, bool followLinks);
bool writeFinderInfo(const char* path, std::span<const std::uint8_t> value, bool followLinks);

} // namespace tess
