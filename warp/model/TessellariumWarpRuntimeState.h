#pragma once

#include "engine/model/BackupEngineSnapshotManifest.h"
#include "renterd/records/RenterdObjectRecords.h"
#include "warp/model/TessellariumWarpDeviceIdentity.h"
#include "warp/model/TessellariumWarpJournalRecords.h"
#include "warp/model/TessellariumWarpManifest.h"

#include <sys/stat.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

// What the Zira controller publishes and returns: its runtime state, the rows of the warped folders,
// request refusals and the reports of restores and maintenance jobs, with the working records the Zira
// operations pass between them. In memory only; all are values compared field by field.
namespace tess {

// The step a Zira action shows. The raw value is the case name.
enum class TessellariumWarpPresentationStage {
    idle,
    preparing,
    uploading,
    verifying,
    recoveryCheckpoint,
    securingRemoteData,
    replacingLocalFolder,
    restoring,
    opening,
    cleaning,
    cacheMaintenance,
    completed,
    blocked,
    failed
};
std::string_view rawValue(TessellariumWarpPresentationStage value);
// None for a text that names no stage.
std::optional<TessellariumWarpPresentationStage> tessellariumWarpPresentationStage(std::string_view raw);

// Why a Zira request was refused. The raw value is the case name.
// `backupSourceFolder`: the folder is or holds a folder that Backup protects (Backup would find the
// marker folder in place of the files it keeps).
enum class TessellariumWarpRequestBlockReason {
    invalidFolder,
    tooManyFolders,
    currentWarp,
    unownedWarpData,
    backupSourceFolder
};
// The refusal of `backupSourceFolder`, which the window's status, the actions and the log all give.
inline constexpr std::string_view kBackupSourceFolderRefusal =
    "This folder is or holds a folder that Backup protects. Choose a folder inside it, or remove that "
    "folder from Backup first.";
std::string_view rawValue(TessellariumWarpRequestBlockReason value);
std::optional<TessellariumWarpRequestBlockReason> tessellariumWarpRequestBlockReason(std::string_view raw);

enum class TessellariumWarpFileProviderDomainCondition { notReady, ready, registrationFailed };

// One warped folder as listed to the user.
struct TessellariumWarpSummary {
    std::string id;
    std::string warpID;
    std::string manifestKey;
    std::string displayName;
    std::string originalFolderPath;
    TessellariumWarpStatus status = TessellariumWarpStatus::uploading;
    std::chrono::system_clock::time_point createdAt;
    std::int64_t fileCount = 0;
    std::uint64_t logicalBytesUsed = 0;
    bool operator==(const TessellariumWarpSummary&) const = default;
};

// The controller's published state; a default-made value is the state of a fresh controller.
struct TessellariumWarpRuntimeState {
    bool isWarping = false;
    bool isRestoring = false;
    bool isMaintainingCache = false;
    std::string currentOperationTitle = "Idle";
    std::string currentOperationDetail = "No Zira operation is running.";
    TessellariumWarpPresentationStage presentationStage = TessellariumWarpPresentationStage::idle;
    std::optional<TessellariumWarpRequestBlockReason> requestBlockReason;
    std::optional<std::string> currentWarpID;
    std::optional<std::string> currentManifestKey;
    std::optional<double> currentProgressFraction;
    std::int64_t currentProcessedFileCount = 0;
    std::int64_t currentTotalFileCount = 0;
    std::uint64_t currentProcessedBytes = 0;
    std::uint64_t currentTotalBytes = 0;
    double currentTransferSpeedBytesPerSecond = 0;
    std::optional<std::chrono::system_clock::time_point> currentTransferSpeedUpdatedAt;
    std::string fileProviderDomainStatus = "Not registered";
    TessellariumWarpFileProviderDomainCondition fileProviderDomainCondition =
        TessellariumWarpFileProviderDomainCondition::notReady;
    std::string fileProviderDomainIdentifier = "warped-files";
    std::string fileProviderRootName = "Warped Files";
    bool isFileProviderDomainHidden = true;
    std::optional<std::string> lastMarkerFolderPath;
    std::optional<std::chrono::system_clock::time_point> lastProviderRefreshAt;
    std::optional<std::string> lastCompletedManifestKey;
    std::optional<std::string> lastErrorDescription;
    std::int64_t pendingRemoteDestructionCount = 0;
    std::string pendingRemoteDestructionStatus = "None";
    std::optional<std::chrono::system_clock::time_point> lastRemoteDestructionFinishedAt;
    std::vector<TessellariumWarpSummary> knownWarpedFolders;
    bool operator==(const TessellariumWarpRuntimeState&) const = default;
};

// The transfer speed the runtime state shows, as kilobytes or megabytes per second ("2 KB/s",
// "1.5 MB/s"); none for no speed, or for one not updated in the 8 s before `now`.
std::optional<std::string> currentTransferSpeedText(const TessellariumWarpRuntimeState& state,
                                                    std::chrono::system_clock::time_point now);

// The state shown once an operation ends: "Idle", "No Zira operation is running.", stage idle, no Zira,
// key or progress, and every count and byte total 0. What runs (isWarping and the like) is the caller's.
void presentIdleWarpOperation(TessellariumWarpRuntimeState& state);

// A refused Zira request; its description is exactly its message.
class TessellariumWarpRequestValidationError : public std::runtime_error {
public:
    TessellariumWarpRequestValidationError(TessellariumWarpRequestBlockReason reason,
                                           const std::string& message)
        : std::runtime_error(message), reason_(reason)
    {
    }
    TessellariumWarpRequestBlockReason reason() const { return reason_; }
    std::string message() const { return what(); }

private:
    TessellariumWarpRequestBlockReason reason_;
};

struct TessellariumWarpRestoreReport {
    std::string manifestKey;
    std::int64_t restoredEntryCount = 0;
    std::string destinationRootPath;
    std::int64_t destroyedRemoteObjectCount = 0;
    std::int64_t verifiedDestroyedRemoteObjectCount = 0;
    bool didDestroyRemoteWarpData = false;
    bool isRemoteDestructionPending = false;
    bool operator==(const TessellariumWarpRestoreReport&) const = default;
};

struct TessellariumWarpCacheMaintenanceReport {
    std::int64_t scannedRecordCount = 0;
    std::int64_t dueRecordCount = 0;
    std::int64_t evictedCleanCount = 0;
    std::int64_t uploadedModifiedCount = 0;
    std::int64_t deferredModifiedCount = 0;
    std::int64_t alreadyEvictedCount = 0;
    std::int64_t failedCount = 0;
    std::vector<std::string> failureDescriptions;
    bool operator==(const TessellariumWarpCacheMaintenanceReport&) const = default;
};

struct TessellariumWarpRemoteDestructionMaintenanceReport {
    std::int64_t pendingBeforeCount = 0;
    std::int64_t pendingAfterCount = 0;
    std::optional<std::string> processedWarpID;
    std::vector<std::int64_t> observedRecoveryGenerations;
    std::vector<std::int64_t> confirmedRecoveryGenerations;
    std::int64_t deletedRemoteObjectCount = 0;
    bool didFinishRemoteDestruction = false;
    std::string statusDescription;
    bool operator==(const TessellariumWarpRemoteDestructionMaintenanceReport&) const = default;
};

// Equal when both dates are equal (absent equals absent).
struct TessellariumWarpConsumerHealthCacheSignature {
    std::optional<std::chrono::system_clock::time_point> mirrorDirectoryModificationDate;
    std::optional<std::chrono::system_clock::time_point> destroyedManifestIndexModificationDate;
    bool operator==(const TessellariumWarpConsumerHealthCacheSignature&) const = default;
};

// The object keys that remote cleanup must not delete.
struct TessellariumWarpRemoteDestructionCleanupSafetyContext {
    std::set<std::string> activeWarpObjectKeys;
    std::set<std::string> activeBackupObjectKeys;
    std::set<std::string> recoveryProtectedWarpObjectKeys;
    std::set<std::string> recoveryProtectedBackupObjectKeys;
    std::set<std::string> backupReferencedWarpPayloadKeys;
    std::set<std::string> backupReferencedBackupPayloadKeys;
    std::set<std::string> compactionProtectedWarpObjectKeys;
    std::set<std::string> compactionProtectedBackupObjectKeys;
    bool operator==(const TessellariumWarpRemoteDestructionCleanupSafetyContext&) const = default;
};

// Carried through one batch of remote cleanup, which owns it and shares it (by reference or shared
// pointer) with every Zira of the batch.
struct TessellariumWarpRemoteDestructionBatchContext {
    std::optional<TessellariumWarpRemoteDestructionCleanupSafetyContext> cleanupSafetyContext;
    std::optional<std::vector<std::int64_t>> confirmedRecoveryGenerations;
};

struct TessellariumWarpCacheWritebackPublication {
    TessellariumWarpManifest manifest;
    TessellariumWarpEntry entry;
    std::vector<std::string> obsoletePayloadKeys;
    bool operator==(const TessellariumWarpCacheWritebackPublication&) const = default;
};

struct TessellariumWarpRestoredFileResult {
    std::string relativePath;
    std::uint64_t restoredBytes = 0;
    bool operator==(const TessellariumWarpRestoredFileResult&) const = default;
};

struct TessellariumWarpPayloadUploadResult {
    RenterdObjectMetadata metadata;
    std::string strategy;
    std::optional<std::int64_t> multipartPartCount;
    std::optional<std::int64_t> multipartPartSizeBytes;
};

// A local file read once while nothing changed it: its status, identity, content checksum and
// filtered extended attributes.
struct TessellariumWarpStableLocalFileSnapshot {
    struct stat fileStatus {};
    TessellariumWarpLocalFileIdentity identity;
    std::string checksumSHA256;
    std::vector<BackupEngineSnapshotExtendedAttribute> extendedAttributes;
    std::optional<std::string> aclText;
};

} // namespace tess
