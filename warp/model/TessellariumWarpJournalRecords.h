#pragma once

#include "renterd/records/RenterdUploadSettingsRecords.h"
#include "warp-shared/TessellariumWarpSharedHandoff.h"
#include "warp/model/TessellariumWarpManifest.h"

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

// The records written down before a Zira mutation that must survive a crash, the program's reading of
// a Finder request and the failures the user has not seen yet. Decoding reads every required key and
// the embedded manifest's rules; versions, paths and uniqueness are judged when a journal is loaded
// (TessellariumWarpJournalValidation.h).
namespace tess {

enum class TessellariumWarpRemoteDestructionReason { verifiedRestore, customerDelete };
std::string_view rawValue(TessellariumWarpRemoteDestructionReason value);
std::optional<TessellariumWarpRemoteDestructionReason>
tessellariumWarpRemoteDestructionReason(std::string_view raw);

// The remote data of one restored or deleted Zira, waiting until it may be deleted.
struct TessellariumWarpPendingRemoteDestructionRecord {
    static constexpr std::int64_t kCurrentVersion = 1;

    std::int64_t version = kCurrentVersion;
    TessellariumWarpManifest manifest;
    std::int64_t restoredEntryCount = 0;
    std::string destinationRootPath;
    std::chrono::system_clock::time_point mutationCompletedAt;
    RenterdUploadRedundancySettings redundancySettings;
    std::vector<std::int64_t> observedRecoveryGenerations;
    std::chrono::system_clock::time_point createdAt;
    std::chrono::system_clock::time_point updatedAt;
    std::optional<std::string> lastErrorDescription;
    TessellariumWarpRemoteDestructionReason destructionReason =
        TessellariumWarpRemoteDestructionReason::verifiedRestore;
    bool operator==(const TessellariumWarpPendingRemoteDestructionRecord&) const = default;
};

// The content of PendingRemoteDestructionJournal.json.
struct TessellariumWarpPendingRemoteDestructionJournal {
    static constexpr std::int64_t kCurrentVersion = 1;

    std::int64_t version = kCurrentVersion;
    std::vector<TessellariumWarpPendingRemoteDestructionRecord> records;
    bool operator==(const TessellariumWarpPendingRemoteDestructionJournal&) const = default;

    // Throws stageFailed "Zira cleanup recovery" unless the journal and every record may be acted on
    // (TessellariumWarpJournalValidation.cpp). Run after decoding and before writing.
    static void validate(std::int64_t journalVersion,
                         const std::vector<TessellariumWarpPendingRemoteDestructionRecord>& records);
};

enum class TessellariumWarpLocalMutationKind { verifiedRootRestore, customerDelete };
std::string_view rawValue(TessellariumWarpLocalMutationKind value);
std::optional<TessellariumWarpLocalMutationKind> tessellariumWarpLocalMutationKind(std::string_view raw);

// The content of LocalMutationJournal.json: a warped folder being put back or deleted locally.
struct TessellariumWarpLocalMutationJournal {
    static constexpr std::int64_t kCurrentVersion = 1;

    std::int64_t version = kCurrentVersion;
    TessellariumWarpLocalMutationKind kind = TessellariumWarpLocalMutationKind::verifiedRootRestore;
    TessellariumWarpManifest manifest;
    std::string destinationRootPath;
    std::optional<std::string> stagingRootPath;
    std::string localDeleteCandidatePath;
    std::int64_t restoredEntryCount = 0;
    RenterdUploadRedundancySettings redundancySettings;
    std::chrono::system_clock::time_point createdAt;
    bool operator==(const TessellariumWarpLocalMutationJournal&) const = default;

    // Throws stageFailed "Zira local recovery" unless the journal names exactly its folder's transaction
    // paths (TessellariumWarpJournalValidation.cpp). Run before writing and when found at start-up.
    void validate() const;
};

enum class TessellariumWarpForegroundFailureKind {
    upload,
    restore,
    materialization,
    localState,
    manifestMirror,
    localMutationJournal,
    remoteDestructionJournal
};
std::string_view rawValue(TessellariumWarpForegroundFailureKind value);
std::optional<TessellariumWarpForegroundFailureKind>
tessellariumWarpForegroundFailureKind(std::string_view raw);
// Every kind, in declared order.
const std::vector<TessellariumWarpForegroundFailureKind>& allWarpForegroundFailureKinds();

// A failure the user has not seen resolved yet; at most one per kind is kept.
struct TessellariumWarpForegroundFailureRecord {
    static constexpr std::int64_t kCurrentVersion = 1;

    std::int64_t version = kCurrentVersion;
    TessellariumWarpForegroundFailureKind kind = TessellariumWarpForegroundFailureKind::upload;
    std::string description;
    std::chrono::system_clock::time_point recordedAt;
    bool operator==(const TessellariumWarpForegroundFailureRecord&) const = default;
};

// The identity of a local file taken from its file status. Equality compares all eleven fields.
struct TessellariumWarpLocalFileIdentity {
    std::uint64_t deviceID = 0;
    std::uint64_t inode = 0;
    std::uint64_t linkCount = 0;
    std::int64_t size = 0;
    std::int64_t modificationTimeNanoseconds = 0;
    std::int64_t statusChangeTimeNanoseconds = 0;
    std::optional<std::int64_t> birthTimeNanoseconds;
    std::uint32_t ownerUserID = 0;
    std::uint32_t ownerGroupID = 0;
    std::uint16_t posixPermissions = 0;
    std::uint32_t bsdFlags = 0;
    bool operator==(const TessellariumWarpLocalFileIdentity&) const = default;
};

// The journals and the handoff request in the Zira JSON form (pretty, keys sorted, whole-second UTC
// dates). Decoders throw engine::EngineDecodingError.
std::vector<std::uint8_t>
encodeWarpPendingRemoteDestructionJournalJSON(const TessellariumWarpPendingRemoteDestructionJournal& journal);
TessellariumWarpPendingRemoteDestructionJournal
decodeWarpPendingRemoteDestructionJournalJSON(std::span<const std::uint8_t> bytes);
std::vector<std::uint8_t>
encodeWarpPendingRemoteDestructionRecordJSON(const TessellariumWarpPendingRemoteDestructionRecord& record);
TessellariumWarpPendingRemoteDestructionRecord
decodeWarpPendingRemoteDestructionRecordJSON(std::span<const std::uint8_t> bytes);
std::vector<std::uint8_t>
encodeWarpLocalMutationJournalJSON(const TessellariumWarpLocalMutationJournal& journal);
TessellariumWarpLocalMutationJournal decodeWarpLocalMutationJournalJSON(std::span<const std::uint8_t> bytes);

// The saved list of unresolved failures, as the settings value keeps it: compact JSON with the keys in
// declared order and `recordedAt` as seconds since 2001-01-01T00:00:00Z.
std::vector<std::uint8_t>
encodeWarpForegroundFailureRecordsJSON(const std::vector<TessellariumWarpForegroundFailureRecord>& records);
std::vector<TessellariumWarpForegroundFailureRecord>
decodeWarpForegroundFailureRecordsJSON(std::span<const std::uint8_t> bytes);

} // namespace tess
