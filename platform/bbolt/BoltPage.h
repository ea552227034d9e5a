/*
 * Decodes one leaf or branch element by index and returns nothing when its header or its data
 * would leave the page's span. Callers pass the full span, overflow pages included. The views
 * returned point into the page, so they last no longer than its bytes.
 */
#pragma once

// Bounds-checked access to the elements of a branch or leaf page image. A damaged file can hold any
// bytes, so every offset is checked against the bytes that really belong to the page.

#include "platform/bbolt/BoltFormat.h"

#include <optional>
#include <string_view>

namespace tess::bbolt::format {

struct LeafElement {
    std::uint32_t flags = 0;
    std::string_view key;
    std::string_view value;
};

struct BranchElement {
    std::string_view key;
    PageID child = 0;
};

// `pos` is relative to the element. The length is compared with what is left, so no sum with it
// can wrap: for span 4096, index 0, pos 4000 and length 100, start is 4016 and only 80 bytes
// remain, so it is refused.
inline bool elementSpanOK(std::size_t span, std::size_t index, std::uint64_t pos, std::uint64_t length)
{
    const std::uint64_t elementOffset = kPageHeaderSize + std::uint64_t{index} * kElementSize;
    if (elementOffset + kElementSize > span) {
        return false;
    }
    const std::uint64_t start = elementOffset + pos;
    return start <= span && length <= span - start;
}

inline std::optional<LeafElement> tryLeafElement(const std::uint8_t* page, std::size_t span,
                                                 std::size_t index)
{
    const std::uint64_t elementOffset = kPageHeaderSize + std::uint64_t{index} * kElementSize;
    // The element header has to be checked before its fields are loaded; elementSpanOK needs those
    // fields and so comes too late for this.
    if (elementOffset + kElementSize > span) {
        return std::nullopt;
    }
    const std::uint8_t* e = page + elementOffset;
    const auto flags = load<std::uint32_t>(e);
    const auto pos = load<std::uint32_t>(e + 4);
    const auto ksize = load<std::uint32_t>(e + 8);
    const auto vsize = load<std::uint32_t>(e + 12);
    // Widening to 64 bits keeps two large 32-bit sizes from wrapping to a small sum.
    if (!elementSpanOK(span, index, pos, std::uint64_t{ksize} + vsize)) {
        return std::nullopt;
    }
    const char* data = reinterpret_cast<const char*>(e + pos);
    return LeafElement{flags, std::string_view(data, ksize), std::string_view(data + ksize, vsize)};
}

inline std::optional<BranchElement> tryBranchElement(const std::uint8_t* page, std::size_t span,
                                                     std::size_t index)
{
    const std::uint64_t elementOffset = kPageHeaderSize + std::uint64_t{index} * kElementSize;
    if (elementOffset + kElementSize > span) {
        return std::nullopt;
    }
    const std::uint8_t* e = page + elementOffset;
    const auto pos = load<std::uint32_t>(e);
    const auto ksize = load<std::uint32_t>(e + 4);
    const auto child = load<std::uint64_t>(e + 8);
    if (!elementSpanOK(span, index, pos, ksize)) {
        return std::nullopt;
    }
    return BranchElement{std::string_view(reinterpret_cast<const char*>(e + pos), ksize), child};
}

} // namespace tess::bbolt::format
