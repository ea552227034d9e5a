#pragma once

#include "local-daemon/SharedChain.h"
#include "platform/chainstore/ChainTypes.h"

#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>

namespace tess::chainstore {
class ChainDB;
class ChainStoreWriter;
} // namespace tess::chainstore

namespace tess::localdaemon {

// The bus could not bring its chain cursor onto the consensus database, even from the start: the
// storage daemon ends (panics) with this message.
class ChainSyncFailure : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// "<height>::<64 hex>", the way the storage daemon writes a chain index.
std::string chainIndexText(const chainstore::ChainIndex& index);

// The daemon's own consensus.db in the chain-store layout, written with our bbolt store. It holds the
// folder's chain from the block it started at (its checkpoint) on, and stays open and locked while the
// daemon runs, as the storage daemon keeps it.
class ConsensusStore {
public:
    // Opens (or creates, starting at `checkpoint`) the database. Throws when another process holds it
    // beyond the time-out, or when it does not follow the folder's chain.
    ConsensusStore(const std::filesystem::path& file, const SharedChain& chain, const ChainBlock& checkpoint);
    ~ConsensusStore();
    ConsensusStore(const ConsensusStore&) = delete;
    ConsensusStore& operator=(const ConsensusStore&) = delete;

    chainstore::ChainIndex tip() const { return tip_; }
    // Appends the folder's blocks above the tip, committing in batches; returns how many were added.
    std::size_t sync(const SharedChain& chain);
    // Whether the bus can continue from `cursor`: it is on the best chain and its full block is stored.
    bool canContinueFrom(const chainstore::ChainIndex& cursor);

private:
    std::unique_ptr<chainstore::ChainDB> db_;
    std::unique_ptr<chainstore::ChainStoreWriter> writer_;
    chainstore::ChainIndex tip_;
};

} // namespace tess::localdaemon
