#pragma once

// The encoded form of the recovery, Recovery Lab and Fresh Installation records that the engine keeps
// and reads back. Their owners (checkpoints, anchors, seed recovery, the Recovery Lab, Fresh
// Installation) decide what the fields mean and how a record is validated; here is only how each is
// written and read: keys equal field names, optional fields are left out when absent (a null reads
// as absent), unknown keys are ignored, enumerations are their case names, dates whole-second UTC
// ISO-8601 text. Decoding failures are engine::EngineDecodingError at the offending key.

#include "engine/model/BackupEngineOptionalPackedText.h"

#include <nlohmann/json_fwd.hpp>

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tess {

using RecoveryRecordDate = std::chrono::system_clock::time_point;

struct RenterdRecoveryBootstrapDatabaseState {
    std::int64_t version = 0;
    RecoveryRecordDate createdAt;
    std::string bundleKey;
    std::optional<std::string> highestMigrationID;
    std::vector<std::string> expectedContractIDHexes;
    std::vector<std::string> expectedHostPublicKeyHexes;
    std::string compressedSQLScriptBase64;
    std::int64_t compressedSQLScriptSize = 0;
    std::string sqlScriptSHA256;
    bool operator==(const RenterdRecoveryBootstrapDatabaseState&) const = default;
};

// An object's tag as the daemon gives a stored upload's: the MD5 of its bytes in 32 digits.
inline constexpr BackupEnginePackedTextForm kRecoveryObjectETagTextForm{"", 16};

// A checkpoint's bundle holds one of these for every stored object its snapshots retain, a million at
// a million files, all at once beside the objects' full records: the payload key and the tag of the
// program's own forms are held as the numbers their digits spell (24 bytes each, where a string and
// its heap block took about 100 and 90), any other text as itself.
struct TessellariumRecoveryObjectMetadataRecord {
    std::string bucket;
    BackupEnginePayloadKeyText key;
    std::int64_t size = 0;
    BackupEngineOptionalPackedText<kRecoveryObjectETagTextForm> etag;
    std::optional<double> health;
    std::int64_t slabCount = 0;
    bool isFullyBackedByRemoteShards = false;
    bool operator==(const TessellariumRecoveryObjectMetadataRecord&) const = default;
};

struct TessellariumRecoveryLocator {
    std::int64_t version = 0;
    std::int64_t generation = 0;
    RecoveryRecordDate createdAt;
    std::string bucketName;
    std::string bundleKey;
    std::int64_t bundleSize = 0;
    std::string bundleHashSHA256;
    TessellariumRecoveryObjectMetadataRecord bundleObjectMetadata;
    std::optional<std::string> bundleObjectMetadataJSONBase64;
    std::optional<std::string> bundlePinnedObjectJSONBase64;
    std::optional<RenterdRecoveryBootstrapDatabaseState> bundleBootstrapDatabaseState;
    std::string encryption;
    std::string redundancyShape;
    // Defined out of line: one compiled copy, not one in every unit that copies the record.
    TessellariumRecoveryLocator();
    TessellariumRecoveryLocator(const TessellariumRecoveryLocator&);
    TessellariumRecoveryLocator(TessellariumRecoveryLocator&&) noexcept;
    TessellariumRecoveryLocator& operator=(const TessellariumRecoveryLocator&);
    TessellariumRecoveryLocator& operator=(TessellariumRecoveryLocator&&) noexcept;
    ~TessellariumRecoveryLocator();

    bool operator==(const TessellariumRecoveryLocator&) const;
};

struct TessellariumRecoveryLabArchiveManifest {
    std::int64_t version = 0;
    RecoveryRecordDate createdAt;
    std::string archivePath;
    std::optional<std::string> archivedSeedCopyPath;
    std::vector<std::string> keptConsensusPaths;
    std::vector<std::string> archivedConsensusPaths;
    std::vector<std::string> movedPaths;
    std::vector<std::string> archivedUserDefaultsKeys;
    std::optional<std::string> archivedEffectiveTPHastings;
    std::vector<std::string> notes;
    // Defined out of line: one compiled copy, not one in every unit that copies the record.
    TessellariumRecoveryLabArchiveManifest();
    TessellariumRecoveryLabArchiveManifest(const TessellariumRecoveryLabArchiveManifest&);
    TessellariumRecoveryLabArchiveManifest(TessellariumRecoveryLabArchiveManifest&&) noexcept;
    TessellariumRecoveryLabArchiveManifest& operator=(const TessellariumRecoveryLabArchiveManifest&);
    TessellariumRecoveryLabArchiveManifest& operator=(TessellariumRecoveryLabArchiveManifest&&) noexcept;
    ~TessellariumRecoveryLabArchiveManifest();

    bool operator==(const TessellariumRecoveryLabArchiveManifest&) const;
};

enum class TessellariumRecoveryLabArchiveTransactionPurpose { startFresh, stopAfterArchive, restoreSavedSetup };

struct TessellariumRecoveryLabArchiveTransactionJournal {
    std::int64_t version = 0;
    RecoveryRecordDate createdAt;
    std::string rollbackArchivePath;
    std::optional<std::string> selectedArchivePath;
    TessellariumRecoveryLabArchiveTransactionPurpose purpose = TessellariumRecoveryLabArchiveTransactionPurpose::startFresh;
    bool operator==(const TessellariumRecoveryLabArchiveTransactionJournal&) const = default;
};

enum class TessellariumRecoveryLabConsensusTransitionPhase { rollbackAvailable, replacementCommitted };

struct TessellariumRecoveryLabConsensusTransitionJournal {
    std::int64_t version = 0;
    RecoveryRecordDate createdAt;
    std::string archivePath;
    std::string stagedConsensusDirectoryPath;
    std::vector<std::string> originalConsensusFileNames;
    TessellariumRecoveryLabConsensusTransitionPhase phase =
        TessellariumRecoveryLabConsensusTransitionPhase::rollbackAvailable;
    bool operator==(const TessellariumRecoveryLabConsensusTransitionJournal&) const = default;
};

enum class TessellariumRecoveryLabArchivedDefaultKind { data, string, stringArray, integer, double_, boolean };

struct TessellariumRecoveryLabArchivedDefaultValue {
    TessellariumRecoveryLabArchivedDefaultKind kind = TessellariumRecoveryLabArchivedDefaultKind::data;
    std::string encodedValue;
    bool operator==(const TessellariumRecoveryLabArchivedDefaultValue&) const = default;
};

struct TessellariumRecoveryLabArchivedDefaults {
    std::int64_t version = 0;
    std::map<std::string, TessellariumRecoveryLabArchivedDefaultValue> values;
    bool operator==(const TessellariumRecoveryLabArchivedDefaults&) const = default;
};

struct TessellariumRecoveryLabPreparedDataReport {
    RecoveryRecordDate createdAt;
    std::string rootPath;
    std::string backupSourcePath;
    std::string warpSourcePath;
    std::uint64_t backupLogicalBytes = 0;
    std::uint64_t warpLogicalBytes = 0;
    std::int64_t recoveryGeneration = 0;
    std::string recoveryAnchorStatus;
    std::string warpedManifestKey;
    bool operator==(const TessellariumRecoveryLabPreparedDataReport&) const = default;
};

struct TessellariumConsumerSeedArchiveSummary {
    RecoveryRecordDate createdAt;
    std::string archiveID;
    std::string setupID;
    std::string archivePath;
    std::optional<std::string> seedFingerprint;
    bool isCurrentSeed = false;
    bool isActiveSetup = false;
    bool hasRecoveryCheckpoint = false;
    std::optional<std::string> tpCreditsHastings;
    std::string tpCreditsText;
    bool canRestore = false;
    bool canDelete = false;
    std::optional<std::string> deleteDisabledReason;
    bool operator==(const TessellariumConsumerSeedArchiveSummary&) const = default;
};

enum class TessellariumFreshInstallationArchiveTransactionIntentPhase {
    preparingFundedArchive,
    fundedArchiveActivated,
    preparingRollbackArchive,
    rollbackArchiveActivated,
    retiringRollbackArchive,
    retiringFundedArchive,
};

struct TessellariumFreshInstallationArchiveTransactionIntent {
    std::int64_t version = 0;
    RecoveryRecordDate createdAt;
    RecoveryRecordDate updatedAt;
    TessellariumFreshInstallationArchiveTransactionIntentPhase phase =
        TessellariumFreshInstallationArchiveTransactionIntentPhase::preparingFundedArchive;
    std::string transactionCommitmentSHA256;
    std::int64_t expectedConfirmedRecoveryGeneration = 0;
    std::string baselineArchiveInventoryHMACSHA256;
    std::string fundedSeedIdentityHMACSHA256;
    std::string fundedArchivePath;
    std::optional<std::string> rollbackArchivePath;
    std::optional<std::string> workDirectoryPath;
    std::optional<std::uint64_t> workDirectoryDeviceID;
    std::optional<std::uint64_t> workDirectoryInode;
    std::optional<std::uint32_t> workDirectoryOwnerUserID;
    std::string receiptAuthenticationHMACSHA256;
    bool operator==(const TessellariumFreshInstallationArchiveTransactionIntent&) const = default;
};

enum class TessellariumFreshInstallationArchiveTransactionKind { fundedArchive, disposableRollback };

struct TessellariumFreshInstallationArchiveTransactionReceipt {
    std::int64_t version = 0;
    RecoveryRecordDate createdAt;
    std::string archivePath;
    TessellariumFreshInstallationArchiveTransactionKind kind =
        TessellariumFreshInstallationArchiveTransactionKind::fundedArchive;
    std::string transactionCommitmentSHA256;
    std::int64_t expectedConfirmedRecoveryGeneration = 0;
    std::string baselineArchiveInventoryHMACSHA256;
    std::string activeSeedIdentityHMACSHA256;
    std::string archiveManifestSHA256;
    std::string archivePayloadTreeHMACSHA256;
    std::int64_t archivePayloadEntryCount = 0;
    std::uint64_t archivePayloadLogicalBytes = 0;
    std::string receiptAuthenticationHMACSHA256;
    bool operator==(const TessellariumFreshInstallationArchiveTransactionReceipt&) const = default;
};

struct ObjectIdentity {
    std::uint64_t deviceID = 0;
    std::uint64_t inode = 0;
    std::string type;
    std::string mode;
    std::uint32_t ownerUserID = 0;
    std::optional<std::string> bytesHex;
    bool operator==(const ObjectIdentity&) const = default;
};

struct TessellariumFreshInstallationInheritedLockIdentity {
    std::int32_t ownerProcessID = 0;
    ObjectIdentity directory;
    ObjectIdentity processIDFile;
    ObjectIdentity suiteFile;
    bool operator==(const TessellariumFreshInstallationInheritedLockIdentity&) const = default;
};

struct TessellariumFreshInstallationOwnerMutationFreezeAuthority {
    std::int64_t version = 0;
    RecoveryRecordDate createdAt;
    std::string transactionCommitmentSHA256;
    std::int64_t expectedConfirmedRecoveryGeneration = 0;
    std::string baselineArchiveInventoryHMACSHA256;
    std::string fundedSeedIdentityHMACSHA256;
    TessellariumFreshInstallationInheritedLockIdentity inheritedLockIdentity;
    bool operator==(const TessellariumFreshInstallationOwnerMutationFreezeAuthority&) const = default;
};

// The case names, exactly as written; none for any other text.
std::string_view recoveryRecordEnumName(TessellariumRecoveryLabArchiveTransactionPurpose value);
std::string_view recoveryRecordEnumName(TessellariumRecoveryLabConsensusTransitionPhase value);
std::string_view recoveryRecordEnumName(TessellariumRecoveryLabArchivedDefaultKind value);
std::string_view recoveryRecordEnumName(TessellariumFreshInstallationArchiveTransactionIntentPhase value);
std::string_view recoveryRecordEnumName(TessellariumFreshInstallationArchiveTransactionKind value);

// The JSON value of a record and its decoding; `path` is the coding path reported on failure.
#define TESS_RECOVERY_ENCODED_RECORD(T)                                                                      \
    nlohmann::json recoveryRecordJSON(const T& value);                                                       \
    void decodeRecoveryRecordJSON(const nlohmann::json& json, const std::string& path, T& value);
TESS_RECOVERY_ENCODED_RECORD(RenterdRecoveryBootstrapDatabaseState)
TESS_RECOVERY_ENCODED_RECORD(TessellariumRecoveryObjectMetadataRecord)
TESS_RECOVERY_ENCODED_RECORD(TessellariumRecoveryLocator)
TESS_RECOVERY_ENCODED_RECORD(TessellariumRecoveryLabArchiveManifest)
TESS_RECOVERY_ENCODED_RECORD(TessellariumRecoveryLabArchiveTransactionJournal)
TESS_RECOVERY_ENCODED_RECORD(TessellariumRecoveryLabConsensusTransitionJournal)
TESS_RECOVERY_ENCODED_RECORD(TessellariumRecoveryLabArchivedDefaultValue)
TESS_RECOVERY_ENCODED_RECORD(TessellariumRecoveryLabArchivedDefaults)
TESS_RECOVERY_ENCODED_RECORD(TessellariumRecoveryLabPreparedDataReport)
TESS_RECOVERY_ENCODED_RECORD(TessellariumConsumerSeedArchiveSummary)
TESS_RECOVERY_ENCODED_RECORD(TessellariumFreshInstallationArchiveTransactionIntent)
TESS_RECOVERY_ENCODED_RECORD(TessellariumFreshInstallationArchiveTransactionReceipt)
TESS_RECOVERY_ENCODED_RECORD(ObjectIdentity)
TESS_RECOVERY_ENCODED_RECORD(TessellariumFreshInstallationInheritedLockIdentity)
TESS_RECOVERY_ENCODED_RECORD(TessellariumFreshInstallationOwnerMutationFreezeAuthority)
#undef TESS_RECOVERY_ENCODED_RECORD

// The canonical form (sorted keys, no white space, "\/"), used by the checkpoint, anchor and seed
// recovery records.
template <class T> std::vector<std::uint8_t> encodeCanonicalRecoveryRecord(const T& value);
// The pretty form with sorted keys and "\/", used by the Recovery Lab and Fresh Installation files the
// program writes itself.
template <class T> std::string encodePrettyRecoveryRecord(const T& value);
// Either form reads back.
template <class T> T decodeRecoveryRecord(std::span<const std::uint8_t> bytes);
template <class T> T decodeRecoveryRecord(std::string_view text);

} // namespace tess
