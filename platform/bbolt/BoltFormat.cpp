/*
 * Reads, writes and checks the 64-byte meta record at fixed offsets. writeMeta and validateMeta
 * hash the same first 56 bytes, so a field moved in one function has to move in readMeta and
 * writeMeta alike.
 */
#include "platform/bbolt/BoltFormat.h"

namespace tess::bbolt::format {

std::uint64_t fnv1a64(const std::uint8_t* data, std::size_t size)
{
    std::uint64_t hash = 0xcbf29ce484222325ULL;
    for (std::size_t i = 0; i < size; ++i) {
        hash ^= data[i];
        hash *= 0x100000001b3ULL;
    }
    return hash;
}

Meta readMeta(const std::uint8_t* p)
{
    Meta m;
    m.magic = load<std::uint32_t>(p);
    m.version = load<std::uint32_t>(p + 4);
    m.pageSize = load<std::uint32_t>(p + 8);
    m.flags = load<std::uint32_t>(p + 12);
    m.root = readBucketHeader(p + 16);
    m.freelist = load<std::uint64_t>(p + 32);
    m.pgid = load<std::uint64_t>(p + 40);
    m.txid = load<std::uint64_t>(p + 48);
    m.checksum = load<std::uint64_t>(p + 56);
    return m;
}

void writeMeta(std::uint8_t* p, Meta meta)
{
    store(p, meta.magic);
    store(p + 4, meta.version);
    store(p + 8, meta.pageSize);
    store(p + 12, meta.flags);
    writeBucketHeader(p + 16, meta.root);
    store(p + 32, meta.freelist);
    store(p + 40, meta.pgid);
    store(p + 48, meta.txid);
    // The hash runs over the bytes stored just above, so this store must stay last; the checksum
    // that came in with `meta` is ignored.
    store(p + 56, fnv1a64(p, kMetaChecksummedSize));
}

MetaStatus validateMeta(const std::uint8_t* p)
{
    const Meta m = readMeta(p);
    // The checksum is compared last, so a file with another magic or version is reported as such
    // and not as damaged.
    if (m.magic != kMagic) {
        return MetaStatus::badMagic;
    }
    if (m.version != kVersion) {
        return MetaStatus::badVersion;
    }
    if (m.checksum != fnv1a64(p, kMetaChecksummedSize)) {
        return MetaStatus::badChecksum;
    }
    return MetaStatus::valid;
}

} // namespace tess::bbolt::format
