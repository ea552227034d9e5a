#pragma once

// The records of Common Documents storage: one manifest per snapshot with an entry per protected
// document, the restore-point summary, the scan's records, the reports of each operation and the
// unresolved-failure record (the availability condition is the controller's). Decoding a manifest is
// the single gate for stored manifests: a manifest that decodes has passed every rule, so payload
// reuse, restore, deletion and retention trust it.

#include "engine/model/BackupEngineSnapshotManifest.h"
#include "engine/retention/BackupEngineRetentionPolicy.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tess {

using CommonDocumentsDate = std::chrono::system_clock::time_point;

inline constexpr std::int64_t kCommonDocumentsManifestVersion = 4;
inline constexpr std::string_view kCommonDocumentsSourceName = "Common Documents";

// One protected document: where it was, which sealed payload holds its bytes, its file-system
// metadata and the cheap content identity that named the payload.
struct TessellariumCommonDocumentsBackupEntry {
    std::string absolutePath;
    std::string payloadKey;
    std::uint64_t size = 0;
    std::string kind = "file";
    std::int64_t modificationTimeNanoseconds = 0;
    std::optional<std::int64_t> birthTimeNanoseconds;
    std::optional<std::int64_t> statusChangeTimeNanoseconds;
    std::uint32_t ownerUserID = 0;
    std::uint32_t ownerGroupID = 0;
    std::uint16_t posixPermissions = 0;
    std::uint32_t bsdFlags = 0;
    bool hasModificationTimeMetadata = false;
    bool hasOwnershipMetadata = false;
    bool hasPOSIXPermissionsMetadata = false;
    bool hasBSDFlagsMetadata = false;
    bool hasExtendedAttributesMetadata = false;
    std::vector<BackupEngineSnapshotExtendedAttribute> extendedAttributes;
    bool hasACLMetadata = false;
    std::optional<std::string> aclText;
    std::string contentIdentity;
    bool operator==(const TessellariumCommonDocumentsBackupEntry&) const = default;
};

struct TessellariumCommonDocumentsBackupManifest {
    std::int64_t version = kCommonDocumentsManifestVersion;
    std::string snapshotID;
    std::string displayName;
    CommonDocumentsDate createdAt;
    std::string sourceName;
    std::vector<std::string> sourceRootPaths;
    std::uint64_t totalLogicalBytes = 0;
    std::int64_t fileCount = 0;
    std::vector<TessellariumCommonDocumentsBackupEntry> entries;
    bool operator==(const TessellariumCommonDocumentsBackupManifest&) const = default;

    // The entries a restore writes, sorted by path: all of them without a selection (or with "/"),
    // else those at or under each selected path. A selected path that matches nothing throws
    // BackupEngineError restoreSourceMissing with its normalized form.
    static std::vector<TessellariumCommonDocumentsBackupEntry>
    entriesMatchingSelection(const TessellariumCommonDocumentsBackupManifest& manifest,
                             const std::optional<std::vector<std::string>>& selectedPaths);
};

// A snapshot's identity, read without its entries (restore-point lists).
struct TessellariumCommonDocumentsBackupManifestHeader {
    std::string snapshotID;
    CommonDocumentsDate createdAt;
    bool operator==(const TessellariumCommonDocumentsBackupManifestHeader&) const = default;
};

// The manifest's JSON: keys sorted, pretty-printed, dates as ISO 8601 with whole seconds. Encoding
// does not validate.
std::string encodeCommonDocumentsManifestJSON(const TessellariumCommonDocumentsBackupManifest& manifest);
// Decoding applies every rule of the format while the JSON is read, in a fixed order; a failure is an
// engine::EngineDecodingError naming the offending key with the rule's sentence.
TessellariumCommonDocumentsBackupManifest decodeCommonDocumentsManifestJSON(std::span<const std::uint8_t> json);
// Reads only version, snapshotID and createdAt, checking the first two.
TessellariumCommonDocumentsBackupManifestHeader
decodeCommonDocumentsManifestHeaderJSON(std::span<const std::uint8_t> json);

// "^[A-Za-z0-9_-]+$": an identifier that can name a file in the storage folder.
bool isStorageSafeCommonDocumentsSnapshotID(std::string_view snapshotID);
// "yyyy-MM-dd_HHmmss" in local time.
std::string formatCommonDocumentsSnapshotTimestamp(CommonDocumentsDate date);
// "icloud_snapshot_" + the timestamp + "_" + the millisecond (three digits) + "_" + 8 random
// lower-case hexadecimal digits: 46 characters. The prefix is the stored format's, kept whatever the
// storage folder is.
std::string makeCommonDocumentsSnapshotID(CommonDocumentsDate date);

// Where the snapshots are kept.
enum class TessellariumCommonDocumentsBackupStorageMode {
    appUbiquityContainer,
    userICloudDriveFallback,
    mcpTestStorage,
    unavailable
};
std::string_view rawValue(TessellariumCommonDocumentsBackupStorageMode mode);
std::optional<TessellariumCommonDocumentsBackupStorageMode> commonDocumentsStorageMode(std::string_view raw);

// One restore point without its entries.
struct TessellariumCommonDocumentsBackupSnapshotSummary {
    std::string snapshotID;
    std::string displayName;
    CommonDocumentsDate createdAt;
    std::string manifestPath;
    std::int64_t fileCount = 0;
    std::uint64_t totalLogicalBytes = 0;
    BackupEngineRetentionReason retentionReason = BackupEngineRetentionReason::latest;
    std::optional<BackupEngineDeletedFileRecoveryInfo> deletedFileRecoveryInfo;
    bool operator==(const TessellariumCommonDocumentsBackupSnapshotSummary&) const = default;
};

// Newest first: the later createdAt, then the greater snapshotID.
bool isNewerCommonDocumentsSummary(const TessellariumCommonDocumentsBackupSnapshotSummary& a,
                                   const TessellariumCommonDocumentsBackupSnapshotSummary& b);
void sortCommonDocumentsSummariesNewestFirst(std::vector<TessellariumCommonDocumentsBackupSnapshotSummary>& summaries);

// The list to publish once a snapshot is published: the new summary replaces one of the same ID, and
// the retention policy decides, at the snapshot's creation time, which of the others stay listed.
std::vector<TessellariumCommonDocumentsBackupSnapshotSummary>
commonDocumentsSummariesAfterPublishing(const TessellariumCommonDocumentsBackupSnapshotSummary& newSummary,
                                        const std::vector<TessellariumCommonDocumentsBackupSnapshotSummary>& published,
                                        const BackupEngineRetentionPolicy& policy, CommonDocumentsDate createdAt);

// A restore point as the retention planner sees it.
BackupEngineSnapshotSummary
retentionPlannerSummary(const TessellariumCommonDocumentsBackupSnapshotSummary& summary);

// A document the scan left out: "singleFileLimit", "snapshotBudgetLimit", "unsupportedFileType" or
// "notRegularFile".
struct TessellariumCommonDocumentsBackupSkippedFile {
    std::string absolutePath;
    std::string reason;
    bool operator==(const TessellariumCommonDocumentsBackupSkippedFile&) const = default;
};

// One document the scan selected, with what its manifest entry will record.
struct TessellariumCommonDocumentsBackupScannedFile {
    std::filesystem::path fileURL;
    std::string absolutePath;
    std::string contentIdentity;
    std::uint64_t fileSize = 0;
    std::string kind = "file";
    std::int64_t modificationTimeNanoseconds = 0;
    std::optional<std::int64_t> birthTimeNanoseconds;
    std::optional<std::int64_t> statusChangeTimeNanoseconds;
    std::uint32_t ownerUserID = 0;
    std::uint32_t ownerGroupID = 0;
    std::uint16_t posixPermissions = 0;
    std::uint32_t bsdFlags = 0;
    std::vector<BackupEngineSnapshotExtendedAttribute> extendedAttributes;
    std::optional<std::string> aclText;
    std::optional<CommonDocumentsDate> modificationDate;
    std::optional<CommonDocumentsDate> creationDate;
    bool operator==(const TessellariumCommonDocumentsBackupScannedFile&) const = default;
};

struct TessellariumCommonDocumentsBackupScanResult {
    std::vector<TessellariumCommonDocumentsBackupScannedFile> selectedFiles;
    std::int64_t scannedFileCount = 0;
    std::int64_t skippedFileCount = 0;
    // The first ones only (kCommonDocumentsListedSkippedFileLimit); the count has them all.
    std::vector<TessellariumCommonDocumentsBackupSkippedFile> skippedFiles;
    bool operator==(const TessellariumCommonDocumentsBackupScanResult&) const = default;
};

struct TessellariumCommonDocumentsBackupReport {
    std::string snapshotID;
    std::string manifestPath;
    std::int64_t scannedFileCount = 0;
    std::int64_t snapshotFileCount = 0;
    std::int64_t storedFileCount = 0;
    std::int64_t reusedPayloadCount = 0;
    std::uint64_t totalLogicalBytes = 0;
    std::int64_t skippedFileCount = 0;
    std::vector<TessellariumCommonDocumentsBackupSkippedFile> skippedFiles;
    // A backup run leaves pruning to the background retention job: both stay 0 there.
    std::int64_t prunedSnapshotCount = 0;
    std::int64_t prunedPayloadCount = 0;
    bool operator==(const TessellariumCommonDocumentsBackupReport&) const = default;
};

struct TessellariumCommonDocumentsRestoreReport {
    std::string snapshotID;
    std::string destinationRootPath;
    std::int64_t restoredFileCount = 0;
    std::uint64_t restoredBytes = 0;
    std::int64_t verifiedFileCount = 0;
    bool operator==(const TessellariumCommonDocumentsRestoreReport&) const = default;
};

struct TessellariumCommonDocumentsBackupDeleteReport {
    std::string snapshotID;
    std::int64_t deletedPayloadCount = 0;
    std::int64_t retainedSharedPayloadCount = 0;
    std::vector<std::string> failedPayloadDeletes;
    bool operator==(const TessellariumCommonDocumentsBackupDeleteReport&) const = default;
};

struct TessellariumCommonDocumentsRetentionReport {
    std::int64_t prunedSnapshotCount = 0;
    std::int64_t prunedPayloadCount = 0;
    std::int64_t reconciledDeletionJournalCount = 0;
    bool operator==(const TessellariumCommonDocumentsRetentionReport&) const = default;
};

struct TessellariumCommonDocumentsProtectionCleanupReport {
    std::int64_t removedRootCount = 0;
    std::int64_t removedItemCount = 0;
    bool operator==(const TessellariumCommonDocumentsProtectionCleanupReport&) const = default;
};

struct TessellariumCommonDocumentsRetentionApplicationResult {
    TessellariumCommonDocumentsRetentionReport report;
    std::vector<TessellariumCommonDocumentsBackupSnapshotSummary> snapshotSummaries;
    TessellariumCommonDocumentsProtectionCleanupReport protectionCleanupReport;
    bool operator==(const TessellariumCommonDocumentsRetentionApplicationResult&) const = default;
};

// The area of an unresolved failure; the controller keeps at most one record per kind.
enum class TessellariumCommonDocumentsFailureKind { availability, statusRefresh, backup, restore, deletion, retention, cleanup };
std::string_view rawValue(TessellariumCommonDocumentsFailureKind kind);
std::optional<TessellariumCommonDocumentsFailureKind> commonDocumentsFailureKind(std::string_view raw);
// Every kind, in declaration order.
const std::vector<TessellariumCommonDocumentsFailureKind>& allCommonDocumentsFailureKinds();

inline constexpr std::int64_t kCommonDocumentsFailureRecordVersion = 1;

struct TessellariumCommonDocumentsFailureRecord {
    std::int64_t version = kCommonDocumentsFailureRecordVersion;
    TessellariumCommonDocumentsFailureKind kind = TessellariumCommonDocumentsFailureKind::backup;
    std::string description;
    CommonDocumentsDate recordedAt;
    bool operator==(const TessellariumCommonDocumentsFailureRecord&) const = default;
};

// The persisted list of unresolved failures (a JSON list of records with ISO 8601 dates). Decoding
// fails with engine::EngineDecodingError on a missing key, a wrong type or an unknown kind.
std::string encodeCommonDocumentsFailureRecordsJSON(const std::vector<TessellariumCommonDocumentsFailureRecord>& records);
std::vector<TessellariumCommonDocumentsFailureRecord>
decodeCommonDocumentsFailureRecordsJSON(std::span<const std::uint8_t> json);

// The latest record of each kind; on equal times the earlier one in the list.
std::map<TessellariumCommonDocumentsFailureKind, TessellariumCommonDocumentsFailureRecord>
makeUnresolvedFailuresByKind(const std::vector<TessellariumCommonDocumentsFailureRecord>& records);

inline constexpr std::string_view kCommonDocumentsHiddenRootDirectoryName = ".Tessellarium";

// The storage folder as the inventory found it.
struct TessellariumCommonDocumentsBackupStorageLayoutInspection {
    bool isCurrent = true;
    std::optional<std::string> rootPath;
    std::string expectedHiddenRootDirectoryName{kCommonDocumentsHiddenRootDirectoryName};
    bool isDotHiddenRoot = false;
    std::optional<bool> isHiddenResourceValue;
    bool isFlatLayout = true;
    std::int64_t nestedDirectoryCount = 0;
    std::int64_t manifestFileCount = 0;
    std::int64_t payloadFileCount = 0;
    std::int64_t otherFileCount = 0;
    std::uint64_t totalStoredBytes = 0;
    std::vector<std::string> legacyVisibleRootPaths;
    bool legacyVisibleRootExists = false;
    bool operator==(const TessellariumCommonDocumentsBackupStorageLayoutInspection&) const = default;
};

// Whether the app-private storage folder must be looked at again: pending (not before `notBefore`),
// idle (the value at start) or completed.
struct TessellariumCommonDocumentsPrivateRootRecheckState {
    enum class Phase { pending, idle, completed };
    Phase phase = Phase::idle;
    std::optional<CommonDocumentsDate> notBefore;
    bool operator==(const TessellariumCommonDocumentsPrivateRootRecheckState&) const = default;
};

} // namespace tess
