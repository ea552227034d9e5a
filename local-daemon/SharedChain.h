#pragma once

#include "local-daemon/DaemonValues.h"
#include "platform/chainstore/ChainTypes.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace tess::localdaemon {

class LocalNetwork;

// A v2 transaction of the simulated chain. The simulation only carries what the wallet shows: the
// funding address, the miner fee it pays and the arbitrary data.
struct ChainTransaction {
    std::string id;            // 64 lower-case hex digits
    std::string address;       // the funding wallet's 76-hex address
    std::string arbitraryData; // standard Base64 with padding
    Hastings minerFee = 0;

    bool operator==(const ChainTransaction&) const = default;
};

struct ChainBlock {
    std::uint64_t height = 0;
    chainstore::BlockHeader header;
    chainstore::BlockID id{};
    std::vector<ChainTransaction> transactions;

    bool operator==(const ChainBlock&) const = default;
    TimePoint time() const { return Clock::from_time_t(static_cast<std::time_t>(header.timestamp)); }
};

// The chain every daemon of one network folder follows: blocks appended to chain/blocks.jsonl and a
// pool of unconfirmed transactions in chain/pool/, both changed only under the folder's lock. Any
// daemon may mine: the next block takes the whole pool. Readers need no lock, since a block becomes
// visible only once its line is complete.
class SharedChain {
public:
    explicit SharedChain(const LocalNetwork& network);
    ~SharedChain();
    SharedChain(const SharedChain&) = delete;
    SharedChain& operator=(const SharedChain&) = delete;

    // Reads the blocks other daemons appended since the last call.
    void refresh();
    std::size_t size() const;
    // Blocks by position (0 is the first block of the folder's chain).
    std::vector<ChainBlock> blocksFrom(std::size_t position) const;
    std::optional<ChainBlock> blockAt(std::uint64_t height) const;
    ChainBlock tip() const;
    ChainBlock first() const;

    // Mines `count` blocks now; the first takes the pool.
    void advance(std::uint64_t count);
    // Mines one block when the tip is at least `interval` old; false when none was due.
    bool mineIfDue(std::chrono::seconds interval);

    void broadcast(const ChainTransaction& transaction);
    // The pool in arrival order.
    std::vector<ChainTransaction> pool() const;

    bool synced() const;
    void setSynced(bool synced);

private:
    std::filesystem::path blocksFile() const;
    std::filesystem::path poolFolder() const;
    void refreshLocked();
    // Appends one block on top of the tip; the caller holds the folder lock.
    void mineLocked(TimePoint time, bool takePool);

    const LocalNetwork& network_;
    // Present while the network's chain counts as not synced (the test hook sets it for every daemon).
    std::filesystem::path unsyncedMarker_;
    // A watch of the network's folder (-1 without one): while no change in it is queued, the marker is
    // as it was at the last look, which an upload then takes without a look of its own.
    int folderWatch_ = -1;
    mutable std::mutex markerMutex_;
    mutable std::atomic<int> markerLooked_{-1}; // -1: look again; else the last look (1: synced)
    mutable std::atomic<bool> watchLost_{false};
    // Looks at the marker itself after the watch's queue is read out (under markerMutex_).
    bool lookAfterChanges() const;
    std::filesystem::path folder_;
    mutable std::mutex mutex_;
    std::vector<ChainBlock> blocks_;
    std::uint64_t consumed_ = 0; // bytes of blocks.jsonl read so far
};

} // namespace tess::localdaemon
