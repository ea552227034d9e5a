#pragma once

#include "renterd/configuration/TessellariumRedundancyPreset.h"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// One record of how much the user protects, what that storage costs each month and how the paid
// storage splits into data in use, data awaiting cleanup, reserved and stranded capacity. The control
// window's storage and cost views, the account status and the bug report all show this one record.
namespace tess {

struct RenterdLiveState;

// What the snapshot needs of the backup engine and of Zira, which the daemon service cannot reach on
// its own; the composition root supplies it.
struct TessellariumAccountUsageEngineFigures {
    std::int64_t manifestCount = 0;
    std::uint64_t latestManifestLogicalBytesUsed = 0;
    std::uint64_t retainedDeletedLogicalBytes = 0;
    struct WarpedFolder {
        // The folder's status in its raw form ("uploading", "verified", "replaced", ...).
        std::string status;
        std::uint64_t logicalBytesUsed = 0;
        bool operator==(const WarpedFolder&) const = default;
    };
    std::vector<WarpedFolder> warpedFolders;
    bool operator==(const TessellariumAccountUsageEngineFigures&) const = default;
};

// Byte counts are logical bytes (the size of the user's files) unless the name says physical; amounts
// in hastings are decimal texts, empty when a sum had an operand that is not a number. A record made
// without figures (no daemon service) estimates every money text.
struct TessellariumAccountUsageSnapshot {
    std::uint64_t backupProtectedBytes = 0;
    std::uint64_t warpProtectedBytes = 0;
    std::uint64_t protectedBytes = 0;
    std::uint64_t deletedRetainedBytes = 0;
    std::uint64_t totalRentedLogicalBytes = 0;
    std::uint64_t extraLogicalBytes = 0;
    std::uint64_t allocatedLogicalBytes = 0;
    std::uint64_t retainedLogicalCapacityBytes = 0;
    std::uint64_t cleanupPendingLogicalEquivalentBytes = 0;
    std::uint64_t prunableLogicalEquivalentBytes = 0;
    std::uint64_t strandedPaidCapacityLogicalEquivalentBytes = 0;
    std::uint64_t networkRentedPhysicalBytes = 0;
    std::uint64_t paidContractCapacityPhysicalBytes = 0;
    std::uint64_t freeReservedPhysicalBytes = 0;
    std::uint64_t strandedPaidCapacityPhysicalBytes = 0;
    std::uint64_t unavailablePaidCapacityPhysicalBytes = 0;
    bool paidContractCapacityIsExact = false;
    double storedStorageFraction = 0;
    double extraStorageFraction = 0;
    double prunableStorageFraction = 0;
    double strandedPaidCapacityStorageFraction = 0;
    double cleanupPendingStorageFraction = 0;
    double allocatedStorageFraction = 0;
    std::uint64_t allocatedCapacityBytes = 0;
    std::uint64_t freeAllocatedBytes = 0;
    double storageUtilizationFraction = 0;
    std::string monthlyCostText = "Estimating";
    std::uint64_t monthlyCostCents = 0;
    std::uint64_t monthlyCostMicros = 0;
    std::string monthlyCostHastings;
    std::string ongoingMonthlyCostText = "Estimating";
    std::uint64_t ongoingMonthlyCostMicros = 0;
    std::string ongoingMonthlyCostHastings;
    std::string cleanupMonthlyCostText = "Estimating";
    std::string cleanupMonthlyCostHastings;
    std::string freeReservedMonthlyCostText = "Estimating";
    std::string freeReservedMonthlyCostHastings;
    std::string baseStoragePricePer100GBText = "Estimating";
    std::string baseStoragePricePer100GBHastings;
    std::string selectedStoragePricePer100GBText = "Estimating";
    std::string selectedStoragePricePer100GBHastings;
    std::string selectedStoragePricePer100GBTPText = "Estimating";
    std::string selectedProtectionTitle;
    std::uint64_t retainedNetworkBytes = 0;
    std::uint64_t cleanupPendingBytes = 0;
    std::uint64_t prunablePhysicalBytes = 0;
    std::optional<std::string> customerPriceNanoUSDPerTP;
    std::optional<std::chrono::system_clock::time_point> usdPriceObservedAt;
    std::optional<std::string> usdPriceSource;
    bool operator==(const TessellariumAccountUsageSnapshot&) const = default;
};

// The physical byte count x as logical bytes under a preset of `totalShards` shards per 10 data
// shards: x * 10 / totalShards rounded up, without overflow.
std::uint64_t logicalEquivalentBytes(std::uint64_t physicalBytes, std::int64_t totalShards);

// Computes the record from published values; changes nothing, never throws.
TessellariumAccountUsageSnapshot makeAccountUsageSnapshot(const RenterdLiveState& live,
                                                          const TessellariumAccountUsageEngineFigures& engine,
                                                          TessellariumRedundancyPreset preset,
                                                          std::chrono::system_clock::time_point now);

} // namespace tess
