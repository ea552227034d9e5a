#pragma once

#include <filesystem>
#include <string>
#include <vector>

// The tags and label colour that warped folders and items carry on themselves. A tag is a name, or a
// name, a newline and a decimal colour number ("Tessellarium Cached\n2"). Each attribute is written only
// when its bytes change, so a repeated pass over items whose cues are in place writes nothing.
// Failures are not reported: a cue that cannot be written is left as it was.
namespace tess {

// Stores the tags' names (the text before each tag's last newline) as the item's tags and, when a tag's
// text after its last newline (the whole tag when it has none) is a decimal number, the first such
// number as the label colour; without one the label colour stays untouched. `followLinks` false acts
// on a link itself.
void writeFinderUserTags(const std::vector<std::string>& tags, const std::filesystem::path& item,
                         bool followLinks);

// Sets the label colour (clamped to 0...7) in bits 1 to 3 of byte 9 of the item's 32-byte Finder
// information, keeping every other bit; a missing value or one of another size starts from 32 zero
// bytes.
void writeFinderLabelColor(int colour, const std::filesystem::path& item, bool followLinks);

// Drops the five tags the Zira itself puts on items ("Tessellarium", "Tessellarium Remote",
// "Tessellarium Cached", "Tessellarium Opening", "Tessellarium Issue"; exact names only) from the item's
// tags, keeping the person's own in their order; the attribute goes when none remains. Never fails.
void stripWarpUserTags(const std::filesystem::path& item);

// Clears the label colour bits of the item's Finder information; the attribute goes when nothing else
// was set in it, and one of another size than 32 bytes is left alone. Never fails.
void clearFinderInfoColorLabel(const std::filesystem::path& item);

// The text the tags are stored as (names joined by commas).
std::string encodedFinderUserTags(const std::vector<std::string>& tags);

} // namespace tess
