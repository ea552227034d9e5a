#pragma once

#include "platform/chainstore/ChainTypes.h"

#include <optional>
#include <string>
#include <string_view>

namespace tess::chainstore {

class ChainDB;

inline constexpr std::string_view kMainnet = "mainnet";
inline constexpr std::uint8_t kChainStoreVersion = 4;

// Bucket and key names of the chain store's layout inside the consensus database.
namespace layout {
inline constexpr std::string_view kVersionBucket = "Version";
inline constexpr std::string_view kNetworkBucket = "Network";
inline constexpr std::string_view kMainChainBucket = "MainChain";
inline constexpr std::string_view kStatesBucket = "States";
inline constexpr std::string_view kBlocksBucket = "Blocks";
inline constexpr std::string_view kChangeLogBucket = "ChangeLog";
inline constexpr std::string_view kHeightKey = "Height";
} // namespace layout

// Big-endian 8-byte height key of the MainChain bucket.
std::string heightKey(std::uint64_t height);

// What a `Blocks` entry holds.
struct StoredBlockInfo {
    std::uint8_t version = 0;
    std::optional<BlockHeader> header;
    bool hasFullBlock = false;
    bool operator==(const StoredBlockInfo&) const = default;
};
StoredBlockInfo parseBlockEntry(std::string_view value);

// The chain store over an open consensus database: the best chain by height, stored blocks and their
// pruning. Checks the layout's version, network and age when made.
class ChainStore {
public:
    explicit ChainStore(ChainDB& db, std::string_view network = kMainnet);

    ChainIndex tip();
    std::optional<ChainIndex> bestIndex(std::uint64_t height);
    std::optional<StoredBlockInfo> blockInfo(const BlockID& id);
    // Whether the full block (not only its header) of `id` is stored.
    bool hasFullBlock(const BlockID& id);
    // Rewrites a stored full block as its header alone; the key and the state stay. Gives false when
    // there is nothing to prune or the entry keeps no header to fall back on (it is then left alone).
    bool pruneBlock(const BlockID& id);

private:
    ChainDB& db_;
};

} // namespace tess::chainstore
