/*
 * Plain value records for the daemon's maintenance, cleanup, usage and spending, which compare
 * field by field. The helper report, the cursor and the restore journal have JSON codecs in the
 * matching source file; a journal read from disk should go through validate before its path is
 * used. Hasting amounts are kept as text, and pricePerTerabyteForHastings turns such a cost into a
 * unit price. Several snapshots use std::optional to keep "not known" apart from zero.
 */
#pragma once

#include "renterd/records/RenterdJSON.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace tess {

// Instants as the platform's default JSON coding writes them: seconds (with a fraction) since
// 2001-01-01 00:00:00 UTC. A double, so that a journal can be checked for a finite time.
using RenterdReferenceDate = std::chrono::sys_time<std::chrono::duration<double>>;
// 31 years with 8 leap days make 11323 days, times 86400 seconds. Both directions of the journal
// coding use this constant, so changing it would shift the times in journals already written.
inline constexpr std::chrono::sys_seconds kRenterdReferenceDateEpoch{std::chrono::seconds(978307200)};

// The consensus-maintenance helper's report on its standard output (decode only).
struct RenterdConsensusMaintenanceHelperReport {
    // Decoding stores the text as it comes and does not check it against these two values.
    std::string mode; // "maintenance" or "index-check"
    std::string dbPath;
    std::uint64_t retainedBlocks = 0;
    std::uint64_t tipHeight = 0;
    std::optional<std::uint64_t> pruneBelowHeight;
    // The helper's sizes are signed, but the maintenance report below uses unsigned ones. A
    // negative value copied across without a check would wrap: -1 becomes 18446744073709551615.
    std::int64_t sizeBeforeBytes = 0;
    std::int64_t sizeAfterPruneBytes = 0;
    std::int64_t sizeAfterBytes = 0;
    std::int64_t reclaimedBytes = 0;
    double durationSeconds = 0;
    bool didPrune = false;
    bool didCompact = false;
    bool didReplace = false;
    bool didCheck = false;
    std::string checkDescription;
    std::optional<std::uint64_t> requestedIndexHeight;
    std::optional<std::string> requestedIndexID;
    std::optional<std::string> actualIndexID;
    // Three states: no value, false and true. Testing the optional itself only tells whether a
    // value is present, not whether the index is.
    std::optional<bool> indexPresent;
    std::optional<bool> blockPresent;
    bool operator==(const RenterdConsensusMaintenanceHelperReport&) const = default;
};

// The decoder fills this struct by position, so swapping or inserting fields means changing it
// too.
struct RenterdRecoveredConsensusCursor {
    std::uint64_t height = 0;
    // validate accepts upper and lower case, but the defaulted equality is case-sensitive, so the
    // same ID in another case compares unequal.
    std::string blockIDHex;
    bool operator==(const RenterdRecoveredConsensusCursor&) const = default;
};

// RecoveryBootstrap/RecoveredMetadataRestoreJournal.json in the daemon's data directory.
struct RenterdRecoveryMetadataRestoreJournal {
    // validate accepts only 1, so a new format number needs a matching change there.
    std::int64_t version = 1;
    // The default is 1970-01-01, not the 2001 reference date, and would be encoded as -978307200.
    RenterdReferenceDate createdAt{};
    // To pass validate, this must name a direct child of the data directory's MaintenanceBackups
    // whose name starts with "snapshot-orphan-cleanup-".
    std::string freshDatabaseBackupDirectoryPath;
    RenterdRecoveredConsensusCursor recoveredCursor;
    bool operator==(const RenterdRecoveryMetadataRestoreJournal&) const = default;

    // The journal's backup folder, standardised, when every rule holds; otherwise
    // RenterdServiceError.databaseMaintenanceFailed with one sentence for all rules. An unsupported
    // version is never migrated: the journal is untrusted.
    static std::filesystem::path validate(const RenterdRecoveryMetadataRestoreJournal& journal,
                                          const std::filesystem::path& dataDirectory);
};

inline constexpr const char* kRenterdRestoreJournalInvalidSentence =
    "The seed-recovery rollback journal contains an unsupported version, path, or consensus cursor.";

struct RenterdConsensusDatabaseMaintenanceReport {
    // Not optional: a report that was never filled in shows the clock's epoch here, not an absent
    // time.
    std::chrono::system_clock::time_point startedAt;
    std::chrono::system_clock::time_point finishedAt;
    // Independent flags; the record does not enforce that exactly one of didRun and didSkip is
    // set.
    bool didRun = false;
    bool didSkip = false;
    std::optional<std::string> skipReason;
    std::uint64_t tipHeight = 0;
    std::uint64_t sqlConsensusHeight = 0;
    std::uint64_t retainedBlocks = 0;
    std::optional<std::uint64_t> pruneBelowHeight;
    // Unsigned, so subtracting a larger size from a smaller one wraps to a huge number. Compare
    // the sizes before taking a difference.
    std::uint64_t sizeBeforeBytes = 0;
    std::uint64_t sizeAfterPruneBytes = 0;
    std::uint64_t sizeAfterBytes = 0;
    std::uint64_t reclaimedBytes = 0;
    double helperDurationSeconds = 0;
    bool didBoltCheck = false;
    std::optional<std::string> walletAddressBefore;
    std::optional<std::string> walletAddressAfter;
    // Text holds amounts of any length exactly, but equality is by character: "1" and "01" count
    // as different balances.
    std::string walletConfirmedBalanceBeforeHastings;
    std::string walletConfirmedBalanceAfterHastings;
    // The active counts can be absent, while the good counts below start at 0, so a 0 there may
    // also mean that nothing was recorded.
    std::optional<std::int64_t> activeContractCountBefore;
    std::optional<std::int64_t> activeContractCountAfter;
    std::int64_t goodContractCountBefore = 0;
    std::int64_t goodContractCountAfter = 0;
    bool hostAvailabilityVerified = false;
    std::optional<std::int64_t> backupObjectCountAfter;
    std::optional<std::int64_t> warpObjectCountAfter;
    std::optional<std::int64_t> recoveryAnchorPayloadCountAfter;
    bool storageSurfacesVerified = false;
    std::string verificationDescription;
    // Defined out of line: one compiled copy, not one in every unit that copies the record.
    RenterdConsensusDatabaseMaintenanceReport();
    RenterdConsensusDatabaseMaintenanceReport(const RenterdConsensusDatabaseMaintenanceReport&);
    // Has to be declared: the user-declared copy operations and destructor suppress the implicit
    // moves, and moving a report would then copy its strings.
    RenterdConsensusDatabaseMaintenanceReport(RenterdConsensusDatabaseMaintenanceReport&&) noexcept;
    RenterdConsensusDatabaseMaintenanceReport& operator=(const RenterdConsensusDatabaseMaintenanceReport&);
    RenterdConsensusDatabaseMaintenanceReport&
    operator=(RenterdConsensusDatabaseMaintenanceReport&&) noexcept;
    ~RenterdConsensusDatabaseMaintenanceReport();

    bool operator==(const RenterdConsensusDatabaseMaintenanceReport&) const;
};

// Used as a pair in the cleanup report below. The counts are signed, so after minus before may be
// negative without wrapping.
struct RenterdBackupBucketMetadataTableCounts {
    std::int64_t objectCount = 0;
    std::int64_t multipartUploadCount = 0;
    std::int64_t multipartPartCount = 0;
    std::int64_t sliceCount = 0;
    std::int64_t slabCount = 0;
    std::int64_t sectorCount = 0;
    std::int64_t contractSectorCount = 0;
    std::int64_t bufferedSlabCount = 0;
    bool operator==(const RenterdBackupBucketMetadataTableCounts&) const = default;
};

struct RenterdBackupBucketMetadataCleanupReport {
    std::vector<std::string> keptObjectKeys;
    std::string databaseBackupDirectoryPath;
    bool restartedRenterd = false;
    std::int64_t deletedOrphanPartialSlabFileCount = 0;
    // The record stores both counts but no difference; a caller works that out field by field.
    RenterdBackupBucketMetadataTableCounts countsBefore;
    RenterdBackupBucketMetadataTableCounts countsAfter;
    // Defined out of line: one compiled copy, not one in every unit that copies the record.
    RenterdBackupBucketMetadataCleanupReport();
    RenterdBackupBucketMetadataCleanupReport(const RenterdBackupBucketMetadataCleanupReport&);
    RenterdBackupBucketMetadataCleanupReport(RenterdBackupBucketMetadataCleanupReport&&) noexcept;
    RenterdBackupBucketMetadataCleanupReport& operator=(const RenterdBackupBucketMetadataCleanupReport&);
    RenterdBackupBucketMetadataCleanupReport& operator=(RenterdBackupBucketMetadataCleanupReport&&) noexcept;
    ~RenterdBackupBucketMetadataCleanupReport();

    bool operator==(const RenterdBackupBucketMetadataCleanupReport&) const;
};

// What one Application Support cleanup of the daemon's data directory removed: the maintenance copies,
// the stale daemon logs and the folders left empty (MaintenanceBackups when it went), and the bytes on
// disk given back by all of them.
struct RenterdApplicationSupportCleanupReport {
    std::vector<std::string> deletedMaintenanceBackupDirectoryPaths;
    std::vector<std::string> deletedTemporaryLogFilePaths;
    std::vector<std::string> deletedEmptyDirectoryPaths;
    // Stored on its own and not derived from the lists, so adding a path does not change it.
    std::uint64_t reclaimedBytes = 0;

    std::size_t deletedItemCount() const
    {
        // Files and folders weigh the same: 2 backup folders, 3 logs and 1 empty folder give 6. A
        // further list of deleted paths would have to be added to this sum.
        return deletedMaintenanceBackupDirectoryPaths.size() + deletedTemporaryLogFilePaths.size() +
               deletedEmptyDirectoryPaths.size();
    }
    bool operator==(const RenterdApplicationSupportCleanupReport&) const = default;
};

// Objects are split into manifests, payloads and others, each with a count and a byte total. The
// buffered bytes have no count of their own, and no grand total is stored.
struct RenterdBackupBucketUsageSnapshot {
    std::int64_t manifestObjectCount = 0;
    std::int64_t payloadObjectCount = 0;
    std::int64_t otherObjectCount = 0;
    std::uint64_t manifestBytesUsed = 0;
    std::uint64_t payloadBytesUsed = 0;
    std::uint64_t otherBytesUsed = 0;
    std::uint64_t bufferedPackedBytesUsed = 0;
    bool operator==(const RenterdBackupBucketUsageSnapshot&) const = default;
};

// Each amount is decimal text, so it must be parsed before it can be added or compared by size.
// The usage snapshot below has five fields with the same names.
struct RenterdNetworkSpendDelta {
    std::string contractPriceHastings;
    std::string uploadSpendHastings;
    std::string deletionSpendHastings;
    std::string fundAccountSpendHastings;
    std::string sectorRootsSpendHastings;
    bool operator==(const RenterdNetworkSpendDelta&) const = default;
};

struct RenterdCrossBucketPhysicalFootprintSnapshot {
    std::int64_t uniqueSlabCount = 0;
    // Unsigned, unlike the slab count above; comparing the two directly would convert a negative
    // slab count into a huge number.
    std::uint64_t uniqueSectorCount = 0;
    std::uint64_t uniquePhysicalBytes = 0;
    std::uint64_t logicalCapacityBytes = 0;
    std::uint64_t logicalObjectBytes = 0;
    std::int64_t unresolvedObjectCount = 0;
    std::optional<std::chrono::system_clock::time_point> calculatedAt;

    static const RenterdCrossBucketPhysicalFootprintSnapshot& empty();
    // Zero unresolved objects is not enough, because that is also the default. empty() has no
    // calculatedAt and so is not complete; a calculated snapshot with 2 unresolved objects is not
    // complete either.
    bool isComplete() const { return unresolvedObjectCount == 0 && calculatedAt.has_value(); }
    bool operator==(const RenterdCrossBucketPhysicalFootprintSnapshot&) const = default;
};

struct RenterdProtectedObjectHealthSnapshot {
    std::int64_t referenceCount = 0;
    std::int64_t presentCount = 0;
    std::int64_t missingCount = 0;
    std::int64_t unresolvedHealthCount = 0;
    // Optional, so that an unknown health is not mistaken for a health of 0.
    std::optional<double> minimumHealth;
    // True by default, so empty() also claims a complete set. Check calculatedAt to see whether
    // anything was calculated.
    bool isReferenceSetComplete = true;
    std::optional<std::chrono::system_clock::time_point> calculatedAt;

    static const RenterdProtectedObjectHealthSnapshot& empty();
    bool operator==(const RenterdProtectedObjectHealthSnapshot&) const = default;
};

struct RenterdNetworkUsageAndSpendingSnapshot {
    std::uint64_t backupBucketPayloadBytesUsed = 0;
    std::uint64_t backupBucketManifestBytesUsed = 0;
    std::uint64_t backupBucketOtherBytesUsed = 0;
    std::uint64_t backupBucketBufferedPackedBytesUsed = 0;
    std::uint64_t backupBucketUploadedBytesUsed = 0;
    std::uint64_t backupBucketUnfinishedObjectBytesUsed = 0;
    // A NaN in one of these health values would make the snapshot unequal even to its own copy,
    // since equality compares the doubles.
    std::optional<double> backupBucketMinimumObjectHealth;
    std::uint64_t warpBucketUploadedBytesUsed = 0;
    std::uint64_t warpBucketUnfinishedObjectBytesUsed = 0;
    std::optional<double> warpBucketMinimumObjectHealth;
    // Both nested snapshots start out equal to their empty() values, with no calculatedAt.
    RenterdProtectedObjectHealthSnapshot protectedObjectHealth;
    RenterdCrossBucketPhysicalFootprintSnapshot crossBucketPhysicalFootprint;
    std::int64_t activeContractCount = 0;
    std::int64_t goodContractCount = 0;
    std::vector<std::uint64_t> activeContractWindowStartHeights;
    std::uint64_t networkStorageBytesUsed = 0;
    std::uint64_t networkPrunableBytes = 0;
    std::uint64_t networkReclaimablePrunableBytes = 0;
    std::uint64_t networkUnavailablePrunableBytes = 0;
    std::uint64_t networkRetainedBytes = 0;
    std::uint64_t networkContractCapacityBytes = 0;
    std::uint64_t networkFreeReservedBytes = 0;
    std::uint64_t networkStrandedPaidCapacityBytes = 0;
    // False until set, so the capacity figures count as inexact unless the producer says
    // otherwise.
    bool isContractCapacityExact = false;
    std::string monthlyActiveStorageCostHastings;
    std::string monthlyPaidCapacityStorageCostHastings;
    std::string monthlyFreeReservedStorageCostHastings;
    std::string monthlyStrandedPaidCapacityStorageCostHastings;
    std::string monthlyRetainedStorageCostHastings;
    std::string monthlyUploadedBackupBucketStorageCostHastings;
    std::string monthlyUploadedWarpBucketStorageCostHastings;
    std::string monthlyUniqueCrossBucketStorageCostHastings;
    std::string monthlyPrunableStorageCostHastings;
    std::string effectivePricePerTerabyteMonthHastings;
    std::string contractPriceHastings;
    std::string uploadSpendHastings;
    std::string deletionSpendHastings;
    std::string fundAccountSpendHastings;
    std::string sectorRootsSpendHastings;
    // A stored value: changing one of the five spend fields above does not update the total, so a
    // producer must set them together.
    std::string totalSpendHastings;
    // Defined out of line: one compiled copy, not one in every unit that copies the record.
    RenterdNetworkUsageAndSpendingSnapshot();
    RenterdNetworkUsageAndSpendingSnapshot(const RenterdNetworkUsageAndSpendingSnapshot&);
    RenterdNetworkUsageAndSpendingSnapshot(RenterdNetworkUsageAndSpendingSnapshot&&) noexcept;
    RenterdNetworkUsageAndSpendingSnapshot& operator=(const RenterdNetworkUsageAndSpendingSnapshot&);
    RenterdNetworkUsageAndSpendingSnapshot& operator=(RenterdNetworkUsageAndSpendingSnapshot&&) noexcept;
    ~RenterdNetworkUsageAndSpendingSnapshot();

    // Defined out of line as well, and it covers the two nested snapshots along with the plain
    // fields.
    bool operator==(const RenterdNetworkUsageAndSpendingSnapshot&) const;
};

// The price per terabyte (10^12 bytes) and month that a monthly cost of `hastings` over `bytes`
// represents, computed exactly and rounded half away from zero. Text that is not a decimal number
// counts as 0, and 0 bytes gives "0".
std::string pricePerTerabyteForHastings(std::string_view hastings, std::uint64_t bytes);

} // namespace tess
