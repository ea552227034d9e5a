#pragma once

// The on-disk layout of the single-file B+tree store, shared by the reader, the writer and the
// consistency check. Every integer is little-endian; every structure is read through memcpy so that
// a damaged or oddly aligned file cannot cause undefined behaviour.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace tess::bbolt::format {

using PageID = std::uint64_t;

inline constexpr std::size_t kPageHeaderSize = 16;
inline constexpr std::size_t kElementSize = 16; // both leaf and branch elements
inline constexpr std::size_t kBucketHeaderSize = 16;
inline constexpr std::size_t kMetaSize = 64; // magic .. checksum
inline constexpr std::size_t kMetaChecksummedSize = 56;

inline constexpr std::uint16_t kBranchPage = 0x01;
inline constexpr std::uint16_t kLeafPage = 0x02;
inline constexpr std::uint16_t kMetaPage = 0x04;
inline constexpr std::uint16_t kFreelistPage = 0x10;

inline constexpr std::uint32_t kBucketLeafFlag = 0x01;

inline constexpr std::uint32_t kMagic = 0xED0CDAED;
inline constexpr std::uint32_t kVersion = 2;
inline constexpr PageID kNoFreelist = ~PageID{0};

inline constexpr std::size_t kMaxKeySize = 32768;
inline constexpr std::size_t kMaxValueSize = (std::size_t{1} << 31) - 2;
inline constexpr std::size_t kMinKeysPerPage = 2;
inline constexpr std::uint16_t kFreelistCountOverflow = 0xFFFF;

inline constexpr double kDefaultFillPercent = 0.5;
inline constexpr double kMinFillPercent = 0.1;
inline constexpr double kMaxFillPercent = 1.0;

template <typename T> T load(const std::uint8_t* p)
{
    T value;
    std::memcpy(&value, p, sizeof(T));
    return value;
}

template <typename T> void store(std::uint8_t* p, T value)
{
    std::memcpy(p, &value, sizeof(T));
}

struct PageHeader {
    PageID id = 0;
    std::uint16_t flags = 0;
    std::uint16_t count = 0;
    std::uint32_t overflow = 0;
};

inline PageHeader readPageHeader(const std::uint8_t* p)
{
    return {load<std::uint64_t>(p), load<std::uint16_t>(p + 8), load<std::uint16_t>(p + 10),
            load<std::uint32_t>(p + 12)};
}

inline void writePageHeader(std::uint8_t* p, const PageHeader& h)
{
    store(p, h.id);
    store(p + 8, h.flags);
    store(p + 10, h.count);
    store(p + 12, h.overflow);
}

struct BucketHeader {
    PageID root = 0;
    std::uint64_t sequence = 0;
    bool operator==(const BucketHeader&) const = default;
};

inline BucketHeader readBucketHeader(const std::uint8_t* p)
{
    return {load<std::uint64_t>(p), load<std::uint64_t>(p + 8)};
}

inline void writeBucketHeader(std::uint8_t* p, const BucketHeader& h)
{
    store(p, h.root);
    store(p + 8, h.sequence);
}

struct Meta {
    std::uint32_t magic = kMagic;
    std::uint32_t version = kVersion;
    std::uint32_t pageSize = 0;
    std::uint32_t flags = 0;
    BucketHeader root;
    PageID freelist = kNoFreelist;
    PageID pgid = 0; // first page id never used
    std::uint64_t txid = 0;
    std::uint64_t checksum = 0;
    bool operator==(const Meta&) const = default;
};

std::uint64_t fnv1a64(const std::uint8_t* data, std::size_t size);

// Reads the meta that starts at `p` (right after a page header).
Meta readMeta(const std::uint8_t* p);
// Writes `meta` with a freshly computed checksum at `p` (right after a page header).
void writeMeta(std::uint8_t* p, Meta meta);

enum class MetaStatus { valid, badMagic, badVersion, badChecksum };
// Validates the meta bytes at `p`: magic, version and checksum.
MetaStatus validateMeta(const std::uint8_t* p);

} // namespace tess::bbolt::format
