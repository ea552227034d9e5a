/*
 * Reads the best chain and the stored blocks out of the database's buckets, and can shrink a block
 * entry to its header. Construction checks the layout first and throws for a database it rejects.
 * Lookups go from a height to a block ID in one bucket, and from an ID to the block's entry in
 * another. Each lookup fetches its bucket anew through the handle's current transaction, so it
 * also sees changes not yet flushed.
 */
#include "platform/chainstore/ChainStore.h"

#include "platform/bbolt/BoltDB.h"
#include "platform/chainstore/ChainDB.h"
#include "platform/chainstore/ChainStoreError.h"

#include <cstring>

namespace tess::chainstore {

using namespace layout;

std::string heightKey(std::uint64_t height)
{
    std::string key(8, '\0');
    for (int i = 0; i < 8; ++i) {
        // The lowest byte goes last: height 258 ends in the bytes 01 02. Keys therefore sort
        // bytewise in the same order as their heights.
        key[7 - i] = static_cast<char>((height >> (8 * i)) & 0xFF);
    }
    return key;
}

namespace {

std::uint64_t readHeight(std::string_view bytes)
{
    std::uint64_t v = 0;
    for (char c : bytes) {
        // The cast stops bytes of 0x80 and above from being sign-extended where char is signed.
        // Input over 8 bytes would lose its leading bytes, so the caller checks the length first.
        v = (v << 8) | static_cast<std::uint8_t>(c);
    }
    return v;
}

bbolt::BoltBucket& requireBucket(bbolt::BoltTx& tx, std::string_view name)
{
    bbolt::BoltBucket* b = tx.bucket(name);
    if (b == nullptr) {
        throw ChainStoreError(ChainStoreError::Kind::notInitialised, "no " + std::string(name) + " bucket");
    }
    return *b;
}

// The view points into `id` itself, so `id` must outlive every use of it.
std::string_view idKey(const BlockID& id)
{
    return {reinterpret_cast<const char*>(id.data()), id.size()};
}

} // namespace

// Reads just the front of an entry: a version byte, a header flag, the header if that flag is 1,
// then a block flag. The block's own bytes are not examined, so damage further in goes unnoticed
// here.
StoredBlockInfo parseBlockEntry(std::string_view value)
{
    auto damaged = [] {
        return ChainStoreError(ChainStoreError::Kind::damagedEntry, "a stored block is truncated");
    };
    StoredBlockInfo info;
    if (value.empty()) {
        throw damaged();
    }
    info.version = static_cast<std::uint8_t>(value[0]);
    if (info.version == 2) {
        // The older form always holds the block and never a separate header.
        info.hasFullBlock = true;
        // The header stays unset, which is why pruneBlock leaves such entries alone.
        return info;
    }
    if (info.version != 3) {
        throw ChainStoreError(ChainStoreError::Kind::damagedEntry,
                              "a stored block has the unknown version " + std::to_string(info.version));
    }
    std::size_t pos = 1;
    if (pos >= value.size()) {
        throw damaged();
    }
    if (value[pos] == 1) {
        // With an 80-byte header, flag and header fill offsets 1 to 81, so at least 82 bytes are
        // needed here. The block flag then sits at offset 82, and the check further down requires
        // that byte too.
        if (value.size() < pos + 1 + BlockHeader::kEncodedSize) {
            throw damaged();
        }
        info.header = BlockHeader::decode(value.substr(pos + 1, BlockHeader::kEncodedSize));
        pos += 1 + BlockHeader::kEncodedSize;
    } else if (value[pos] == 0) {
        pos += 1;
    } else {
        throw damaged();
    }
    if (pos >= value.size() || (value[pos] != 0 && value[pos] != 1)) {
        throw damaged();
    }
    info.hasFullBlock = value[pos] == 1;
    return info;
}

ChainStore::ChainStore(ChainDB& db, std::string_view network) : db_(db)
{
    bbolt::BoltTx& tx = db_.tx();
    // Tested before the version bucket, so a database with a change log is reported as legacy
    // rather than as not initialised.
    if (tx.bucket(kChangeLogBucket) != nullptr) {
        throw ChainStoreError(ChainStoreError::Kind::legacyDatabase);
    }
    bbolt::BoltBucket* versionBucket = tx.bucket(kVersionBucket);
    if (versionBucket == nullptr) {
        throw ChainStoreError(ChainStoreError::Kind::notInitialised);
    }
    const auto version = versionBucket->get(kVersionBucket);
    if (!version || version->size() != 1) {
        throw ChainStoreError(ChainStoreError::Kind::unsupportedVersion);
    }
    const auto v = static_cast<std::uint8_t>((*version)[0]);
    // With a current version of 4, stored versions 1 to 3 ask for a migration, while 0 and
    // anything above 4 are unsupported.
    if (v >= 1 && v < kChainStoreVersion) {
        throw ChainStoreError(ChainStoreError::Kind::needsMigration, "version " + std::to_string(v));
    }
    if (v != kChainStoreVersion) {
        throw ChainStoreError(ChainStoreError::Kind::unsupportedVersion, "version " + std::to_string(v));
    }
    bbolt::BoltBucket* networkBucket = tx.bucket(kNetworkBucket);
    // The network name is stored under a key equal to its bucket's name, as the version is. A
    // missing bucket, a missing key and a different name all end in the same error.
    const auto stored = networkBucket != nullptr ? networkBucket->get(kNetworkBucket) : std::nullopt;
    if (!stored || *stored != network) {
        throw ChainStoreError(ChainStoreError::Kind::wrongNetwork, "expected " + std::string(network));
    }
    for (auto name : {kMainChainBucket, kBlocksBucket, kStatesBucket}) {
        requireBucket(tx, name);
    }
}

ChainIndex ChainStore::tip()
{
    bbolt::BoltBucket& mainChain = requireBucket(db_.tx(), kMainChainBucket);
    const auto height = mainChain.get(kHeightKey);
    if (!height || height->size() != 8) {
        throw ChainStoreError(ChainStoreError::Kind::missingTip);
    }
    const std::uint64_t h = readHeight(*height);
    // The stored height alone is not enough: the best chain must also have an entry there, or the
    // tip counts as missing.
    auto index = bestIndex(h);
    if (!index) {
        throw ChainStoreError(ChainStoreError::Kind::missingTip, "no block at height " + std::to_string(h));
    }
    return *index;
}

std::optional<ChainIndex> ChainStore::bestIndex(std::uint64_t height)
{
    bbolt::BoltBucket& mainChain = requireBucket(db_.tx(), kMainChainBucket);
    // The tip's "Height" key shares this bucket, but it is 6 bytes long and so cannot collide with
    // an 8-byte height key.
    const auto value = mainChain.get(heightKey(height));
    if (!value) {
        return std::nullopt;
    }
    // Guards the fixed 32-byte copy below against reading past a short value.
    if (value->size() != 32) {
        throw ChainStoreError(ChainStoreError::Kind::damagedEntry, "the best-chain entry at height " +
                                                                       std::to_string(height) +
                                                                       " is not a block ID");
    }
    ChainIndex index;
    index.height = height;
    std::memcpy(index.id.data(), value->data(), 32);
    return index;
}

// An absent block gives none, while an entry that cannot be parsed throws, so callers can tell the
// two apart.
std::optional<StoredBlockInfo> ChainStore::blockInfo(const BlockID& id)
{
    bbolt::BoltBucket& blocks = requireBucket(db_.tx(), kBlocksBucket);
    const auto value = blocks.get(idKey(id));
    if (!value) {
        return std::nullopt;
    }
    return parseBlockEntry(*value);
}

bool ChainStore::hasFullBlock(const BlockID& id)
{
    const auto info = blockInfo(id);
    return info && info->hasFullBlock;
}

bool ChainStore::pruneBlock(const BlockID& id)
{
    if (db_.readOnly()) {
        throw ChainStoreError(ChainStoreError::Kind::readOnly);
    }
    const auto info = blockInfo(id);
    // A block that is already pruned has its block flag at 0 and stops here, so pruning twice is
    // harmless and gives false the second time.
    if (!info || !info->hasFullBlock || !info->header) {
        return false;
    }
    std::string pruned;
    pruned.reserve(3 + BlockHeader::kEncodedSize);
    pruned.push_back(3);
    pruned.push_back(1);
    pruned += info->header->encode();
    pruned.push_back(0); // no block
    pruned.push_back(0); // no supplement
    requireBucket(db_.tx(), kBlocksBucket).put(idKey(id), pruned);
    return true;
}

} // namespace tess::chainstore
