/*
 * Keeps an item's tag names as comma-joined text in one extended attribute and its label colour as
 * three bits of the Finder information in another. writeFinderUserTags stores the names and passes
 * the first colour number it finds to writeFinderLabelColor; stripWarpUserTags and
 * clearFinderInfoColorLabel take the two halves away separately. Writing tags replaces the whole
 * list, while the other three edit the bytes they have read, so foreign tags and flags survive
 * them.
 */
#include "warp-shared/TessellariumWarpSharedFinderTags.h"

#include "warp-shared/TessellariumWarpSharedExtendedAttributes.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <optional>
#include <string_view>

namespace tess {

namespace {

// The span only borrows the text's storage, so the string behind it must outlive the write call.
std::span<const std::uint8_t> tagBytes(std::string_view text)
{
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// "+2", "-1", "7": an optional sign and digits only.
std::optional<int> tagColourNumber(std::string_view tag)
{
    const auto newline = tag.rfind('\n');
    auto text = newline == std::string_view::npos ? tag : tag.substr(newline + 1);
    if (!text.empty() && text.front() == '+')
        text.remove_prefix(1);
    const bool negative = !text.empty() && text.front() == '-';
    const auto digits = negative ? text.substr(1) : text;
    // An empty rest is no number, so "Work\n" and a lone "+" carry no colour; neither does a plain
    // name such as "Home".
    if (digits.empty() ||
        !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return std::nullopt;
    long long value = 0;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (error == std::errc::result_out_of_range)
        return negative ? 0 : 7; // clamped below anyway
    if (error != std::errc() || end != digits.data() + digits.size())
        return std::nullopt;
    // The clamp keeps the cast to int in range and leaves the final limit of 0 to 7 to
    // writeFinderLabelColor: "99" gives 8 here and ends as 7, "-12" gives -1 and ends as 0.
    return static_cast<int>(std::clamp<long long>(negative ? -value : value, -1, 8));
}

} // namespace

std::string encodedFinderUserTags(const std::vector<std::string>& tags)
{
    std::string text;
    for (const auto& tag : tags) {
        const auto newline = tag.rfind('\n');
        if (!text.empty())
            text.push_back(',');
        // The colour suffix is not stored with the name: "Work\n2" and "Home" become "Work,Home".
        text.append(newline == std::string::npos ? tag : tag.substr(0, newline));
    }
    return text;
}

void writeFinderUserTags(const std::vector<std::string>& tags, const std::filesystem::path& item,
                         bool followLinks)
{
    const auto encoded = encodedFinderUserTags(tags);
    const auto* path = item.c_str();
    const auto* name = warpExtendedAttributeNames::userTags;
    // An empty list is an attribute of no bytes: its size says whether it is already there.
    std::optional<std::string> current;
    // current stays empty unless the attribute exists and is read at its full size, so a missing
    // or partly read value never compares equal and is written anew.
    if (const auto size = extendedAttributeSize(path, name, followLinks); size >= 0) {
        std::string bytes(static_cast<std::size_t>(size), '\0');
        if (size == 0 ||
            readExtendedAttribute(path, name, {reinterpret_cast<std::uint8_t*>(bytes.data()), bytes.size()},
                                  followLinks) == size)
            current = std::move(bytes);
    }
    if (current != encoded)
        (void)writeExtendedAttribute(path, name, tagBytes(encoded), followLinks);
    for (const auto& tag : tags) {
        // Zero is a colour too: the optional is tested, not the number, so "Work\n0" clears the
        // label and ends the search.
        if (const auto colour = tagColourNumber(tag)) {
            writeFinderLabelColor(*colour, item, followLinks);
            return;
        }
    }
}

void writeFinderLabelColor(int colour, const std::filesystem::path& item, bool followLinks)
{
    const auto* path = item.c_str();
    std::array<std::uint8_t, kFinderInfoByteCount> bytes{};
    std::optional<std::array<std::uint8_t, kFinderInfoByteCount>> current;
    // Only a value of exactly 32 bytes is taken over; otherwise current stays unset, which forces
    // the write below even when the new bytes are all zero.
    if (finderInfoSize(path, followLinks) == static_cast<ssize_t>(kFinderInfoByteCount)) {
        std::array<std::uint8_t, kFinderInfoByteCount> read{};
        if (readFinderInfo(path, read, followLinks) == static_cast<ssize_t>(kFinderInfoByteCount)) {
            bytes = read;
            current = read;
        }
    }
    const auto clamped = static_cast<std::uint8_t>(std::clamp(colour, 0, 7));
    // 0xF1 clears bits 1 to 3 and the shift puts the colour there: 0x4D with colour 2 becomes
    // 0x41, then 0x45.
    bytes[9] = static_cast<std::uint8_t>((bytes[9] & 0xF1) | (clamped << 1));
    if (current != bytes)
        (void)writeFinderInfo(path, bytes, followLinks);
}

void stripWarpUserTags(const std::filesystem::path& item)
{
    static const std::array<std::string_view, 5> warpTags{"Tessellarium", "Tessellarium Remote",
                                                          "Tessellarium Cached", "Tessellarium Opening",
                                                          "Tessellarium Issue"};
    const auto* path = item.c_str();
    const auto* name = warpExtendedAttributeNames::userTags;
    const auto size = extendedAttributeSize(path, name, false);
    if (size <= 0)
        return;
    std::string bytes(static_cast<std::size_t>(size), '\0');
    // A count other than the size asked for means the bytes are not the whole list, so nothing is
    // rewritten from them.
    if (readExtendedAttribute(path, name, {reinterpret_cast<std::uint8_t*>(bytes.data()), bytes.size()},
                              false) != size)
        return;
    std::string kept;
    bool dropped = false;
    std::string_view rest(bytes);
    while (true) {
        const auto comma = rest.find(',');
        const auto tag = rest.substr(0, comma);
        // The name is compared without any newline suffix, so a stored "Tessellarium\n2" is
        // dropped as well, while "Tessellarium Notes" stays.
        if (std::find(warpTags.begin(), warpTags.end(), tag.substr(0, tag.find('\n'))) != warpTags.end()) {
            dropped = true;
        } else {
            // Kept tags are copied with their suffix, each followed by a comma; the last comma
            // goes after the loop. "Work,Tessellarium,Home" builds "Work,Home," and ends as
            // "Work,Home".
            kept.append(tag).push_back(',');
        }
        if (comma == std::string_view::npos)
            break;
        rest.remove_prefix(comma + 1);
    }
    // Without a match the stored bytes are left exactly as they are.
    if (!dropped)
        return;
    if (!kept.empty())
        kept.pop_back();
    if (kept.empty())
        (void)removeExtendedAttribute(path, name, false);
    else
        (void)writeExtendedAttribute(path, name, tagBytes(kept), false);
}

void clearFinderInfoColorLabel(const std::filesystem::path& item)
{
    const auto* path = item.c_str();
    if (finderInfoSize(path, false) != static_cast<ssize_t>(kFinderInfoByteCount))
        return;
    std::array<std::uint8_t, kFinderInfoByteCount> bytes{};
    if (readFinderInfo(path, bytes, false) != static_cast<ssize_t>(kFinderInfoByteCount))
        return;
    bytes[9] = static_cast<std::uint8_t>(bytes[9] & 0xF1);
    // Removal looks at all 32 bytes, so a value that was already all zero goes too; one other set
    // bit is enough to keep the attribute.
    if (std::all_of(bytes.begin(), bytes.end(), [](std::uint8_t b) { return b == 0; }))
        (void)removeExtendedAttribute(path, warpExtendedAttributeNames::finderInfo, false);
    else
        (void)writeFinderInfo(path, bytes, false);
}

} // namespace tess
