#pragma once

#include "platform/chainstore/ChainStore.h"
#include "platform/chainstore/ChainTypes.h"

#include <string>
#include <string_view>

namespace tess::chainstore {

class ChainDB;

// One block as the chain store keeps it.
struct StoredBlock {
    BlockHeader header;
    // Sia binary encoding of the block; empty stores the header alone (the pruned form).
    std::string block;
    // Encoding of the block supplement; only stored with the block.
    std::string supplement;
    // Binary consensus state after the block (stored behind its version byte).
    std::string state;
    bool operator==(const StoredBlock&) const = default;
};

// Writes the chain store's layout: used by the local daemon for its consensus database. Changes land
// in the handle's open transaction; `ChainDB::flush` commits them.
class ChainStoreWriter {
public:
    // Creates the layout (version, network, empty buckets) in a new database, or checks an existing one.
    explicit ChainStoreWriter(ChainDB& db, std::string_view network = kMainnet);

    // Stores `block` as the best chain's block at `height`; does not move the tip.
    ChainIndex putBlock(std::uint64_t height, const StoredBlock& block);
    // Makes `height` the tip; its block must be stored.
    void setTip(std::uint64_t height);
    // Stores `block` one above the current tip (at 0 in an empty chain) and makes it the tip.
    ChainIndex appendBlock(const StoredBlock& block);
    // The tip, or none in an empty chain.
    std::optional<ChainIndex> tip();

    // A synthetic empty v2 block on top of `parent` (none for the first block) at `height`.
    static StoredBlock syntheticBlock(const std::optional<ChainIndex>& parent, std::uint64_t height,
                                      std::uint64_t timestamp, std::string_view state);

private:
    ChainDB& db_;
    // The tip as last read or written, so that appending does not read it back every time.
    std::optional<ChainIndex> tip_;
    bool tipKnown_ = false;
};

} // namespace tess::chainstore
