#pragma once

#include "local-daemon/DaemonCrypto.h"
#include "local-daemon/DaemonValues.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tess::localdaemon {

inline constexpr std::uint64_t kSectorSize = 4ULL << 20;

// One simulated storage host of the network folder.
struct SimulatedHost {
    std::array<std::uint8_t, 32> publicKey{};
    std::string netAddress;
    Hastings contractPrice = 0;
    Hastings collateral = 0;
    Hastings storagePrice = 0;
    Hastings ingressPrice = 0;
    Hastings egressPrice = 0;
    Hastings freeSectorPrice = 0;
    std::uint64_t totalStorage = 0;
    std::uint64_t maxContractDuration = 0;
    bool acceptingContracts = true;
    TimePoint knownSince{};

    bool operator==(const SimulatedHost&) const = default;
    std::string keyText() const { return "ed25519:" + crypto::lowerHex(publicKey); }
};

struct ChainTip {
    std::uint64_t height = 0;
    Hash256 id{};
    TimePoint time{};
    bool synced = true;

    bool operator==(const ChainTip&) const = default;
};

// An exclusive lock on a network folder, shared by every daemon that uses the folder (and by the
// threads of one daemon).
class NetworkFolderLock {
public:
    explicit NetworkFolderLock(const std::filesystem::path& folder);
    ~NetworkFolderLock();
    NetworkFolderLock(const NetworkFolderLock&) = delete;
    NetworkFolderLock& operator=(const NetworkFolderLock&) = delete;

private:
    int fd_ = -1;
};

// The storage network every local daemon pointed at the same folder shares: its hosts and their sectors
// (stored by root, so that any daemon that knows a root and its host can read the bytes). The chain of
// the folder is SharedChain's.
class LocalNetwork {
public:
    explicit LocalNetwork(std::filesystem::path folder);

    const std::filesystem::path& folder() const { return folder_; }
    const std::vector<SimulatedHost>& hosts() const { return hosts_; }
    std::optional<SimulatedHost> host(const std::array<std::uint8_t, 32>& key) const;
    // Test hook: the host asks a new storage price from now on, as this daemon sees it (the network
    // folder keeps the price the host was created with). False for an unknown host.
    bool setHostStoragePrice(const std::array<std::uint8_t, 32>& key, Hastings storagePrice);

    const std::string& salt() const { return salt_; }
    // Where a folder made before the chain was stored block by block had its tip: its height followed
    // the clock (one block every ten minutes) plus blocks added by tests, with IDs derived from it.
    std::uint64_t legacyTipHeight() const;
    Hash256 legacyBlockId(std::uint64_t height) const;

    // Sector bytes on a host. Writes are atomic (a reader never sees half a sector). With `durable`
    // false the bytes and the name may still be lost in a crash until syncSectors has flushed them:
    // an upload writes all its sectors first and flushes them together before its commit, which costs
    // one journal commit for all of them instead of one per sector.
    void writeSector(const std::array<std::uint8_t, 32>& host, const Hash256& root, const std::uint8_t* data,
                     std::size_t size, bool durable = true);
    // Removes the staging files of sector writes that never finished (their writer was killed): those
    // older than `minimumAge` that no writer holds. Returns how many went.
    std::size_t sweepStagingFiles(std::chrono::seconds minimumAge);
    // Flushes the bytes and names of sectors written without `durable`; throws when one cannot be.
    void syncSectors(const std::vector<std::pair<std::array<std::uint8_t, 32>, Hash256>>& sectors);
    // Reads `size` bytes at `offset` of the sector; false when the host does not hold it.
    bool readSector(const std::array<std::uint8_t, 32>& host, const Hash256& root, std::uint64_t offset,
                    std::uint8_t* out, std::size_t size) const;
    // The same in blocks of at most `block` bytes, each handed to `withBlock` (where it starts in `out`,
    // its size) as soon as it is read, while its bytes are still in the processor's cache: one file
    // opened for the whole range. False, after any number of blocks, when the host does not hold the
    // sector or holds fewer bytes.
    bool readSector(const std::array<std::uint8_t, 32>& host, const Hash256& root, std::uint64_t offset,
                    std::uint8_t* out, std::size_t size, std::size_t block,
                    const std::function<void(std::size_t, std::size_t)>& withBlock) const;
    bool removeSector(const std::array<std::uint8_t, 32>& host, const Hash256& root);
    // The roots a contract's host holds for this renter, so that pruning can drop the ones no object
    // uses any more (the bytes stay on the host until the contract is pruned, like on the real network).
    void recordContractRoots(std::string_view contractId, const std::vector<Hash256>& roots);
    // Removes from the host every recorded root for which `keep` is false; returns how many went.
    std::size_t pruneContractRoots(std::string_view contractId, const std::array<std::uint8_t, 32>& host,
                                   const std::function<bool(const Hash256&)>& keep);
    // Every host that holds the sector.
    std::vector<std::array<std::uint8_t, 32>> holdersOf(const Hash256& root) const;

private:
    // A sector file kept open between reads: the small objects of a restore read the few sectors their
    // slabs share, one download after another, and opening the file by its name each time (a walk
    // of six folders, then a close) cost such a download more than its read.
    struct OpenSector;
    std::filesystem::path sectorPath(const std::array<std::uint8_t, 32>& host, const Hash256& root) const;
    std::string sectorFileName(const std::array<std::uint8_t, 32>& host, const Hash256& root) const;
    // The sector's file open for reading (a kept one while its name still names it), or none when the
    // host does not hold the sector.
    std::shared_ptr<const OpenSector> openSector(const std::array<std::uint8_t, 32>& host,
                                                 const Hash256& root) const;
    void forgetOpenSector(const std::array<std::uint8_t, 32>& host, const Hash256& root) const;

    std::filesystem::path folder_;
    std::vector<SimulatedHost> hosts_;
    std::uint64_t genesisHeight_ = 0;
    TimePoint genesisTime_{};
    std::string salt_;
    mutable std::mutex openSectorsMutex_;
    // Most recently used last.
    mutable std::vector<std::shared_ptr<const OpenSector>> openSectors_;
};

} // namespace tess::localdaemon
