#pragma once

#include "renterd/configuration/RenterdProtectedObjectHealth.h"
#include "renterd/records/RenterdContractRecords.h"
#include "renterd/records/RenterdObjectRecords.h"
#include "renterd/records/RenterdReportsAndJournals.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include <qcoro/qcorotask.h>

namespace tess {

// What the backup bucket's objects are: manifests, payloads and the rest, plus the bytes still in
// slab buffers.
struct RenterdBackupBucketObjectSummary {
    std::int64_t manifestCount = 0;
    std::int64_t payloadCount = 0;
    std::int64_t otherCount = 0;
    std::uint64_t manifestBytes = 0;
    std::uint64_t payloadBytes = 0;
    std::uint64_t otherBytes = 0;
    std::uint64_t bufferedBytes = 0;
    bool operator==(const RenterdBackupBucketObjectSummary&) const = default;
};

struct RenterdNetworkUsageAndSpendingInputs {
    std::vector<RenterdContractResponse> activeContracts;
    std::vector<RenterdPrunableContractResponse> prunableContracts;
    std::uint64_t totalPrunable = 0;
    std::map<std::string, std::uint64_t> capacityByContractID;
    std::uint64_t totalCapacityBytes = 0;
    bool isContractCapacityExact = false;
    std::map<std::string, std::string> hostStoragePrices;
    RenterdBackupBucketObjectSummary backupObjectSummary;
    RenterdBackupBucketObjectStatsResponse backupBucketStats;
    RenterdBackupBucketObjectStatsResponse warpBucketStats;
    RenterdCrossBucketPhysicalFootprintSnapshot crossBucketPhysicalFootprint;
    RenterdProtectedObjectHealthSnapshot protectedObjectHealth;
};

// Manifests are keys (trimmed of "/" at both ends) that begin "manifest_", payloads "payload_",
// everything else is other; a negative size counts as 0, and so does a negative slab buffer size.
RenterdBackupBucketObjectSummary summarizeBackupBucketObjects(const std::vector<RenterdObjectMetadata>& objects,
                                                              const std::vector<RenterdSlabBufferResponse>& slabBuffers);

// Adds the summary of a page of the listing (or any share of it) into the whole's; the byte sums saturate as above, so
// summing page by page gives the summary of the whole listing.
void addBackupBucketObjectSummary(RenterdBackupBucketObjectSummary& total,
                                  const RenterdBackupBucketObjectSummary& part);

// The summary's task body: it walks every object of the bucket, so it runs off the main thread and
// hands the summary back unchanged. A stop ends the wait with CancellationError.
QCoro::Task<RenterdBackupBucketObjectSummary>
summarizeBackupBucketObjectsDetached(std::vector<RenterdObjectMetadata> objects,
                                     std::vector<RenterdSlabBufferResponse> slabBuffers, std::stop_token token = {});

// price x bytes x 4320 (the blocks of a month), exactly; a price that is no number counts as 0.
std::string monthlyStorageCostHastings(const std::string& price, std::uint64_t bytes);

// Pure; never fails.
RenterdNetworkUsageAndSpendingSnapshot makeNetworkUsageAndSpendingSnapshot(const RenterdNetworkUsageAndSpendingInputs& in);

// The byte count as file sizes are shown: decimal units ("999 bytes", "1.5 MB", "2.25 GB").
std::string fileStyleByteCount(std::uint64_t bytes);

// One "ZIRE CAPACITY" line, given to logAction, when the exact paid capacity grew between two snapshots.
void logPaidCapacityIncrease(const std::function<void(const std::string&)>& logAction,
                             const RenterdNetworkUsageAndSpendingSnapshot& previous,
                             const RenterdNetworkUsageAndSpendingSnapshot& current);

} // namespace tess
