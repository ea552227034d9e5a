#pragma once

#include "engine/model/BackupEngineSnapshotManifest.h"

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

namespace tess {

struct BackupEngineMultipartBuildState {
    std::string sourcePath;
    std::int64_t size = 0;
    std::int64_t modificationTimeNanoseconds = 0;
    std::optional<std::int64_t> statusChangeTimeNanoseconds;
    std::vector<BackupEngineSnapshotPayloadPart> payloadParts;
    std::int64_t completedPayloadPartCount = 0;
    bool operator==(const BackupEngineMultipartBuildState&) const = default;
};

struct BackupEngineMultipartBuildJournal {
    std::int64_t version = 1;
    std::vector<BackupEngineMultipartBuildState> buildStates;
    // Parts of dropped builds that are still in the bucket because their removal was deferred or
    // failed; kept until a later cleanup removes them, so no stored part is ever forgotten. Written
    // only when there are some, so a journal without them is the plain version-1 form.
    std::vector<std::string> abandonedPartKeys;
    bool operator==(const BackupEngineMultipartBuildJournal&) const = default;

    // Throws stageFailed "Multipart upload journal" for an unsupported version or an unsafe build.
    static void validate(std::int64_t version,
                         const std::vector<BackupEngineMultipartBuildState>& buildStates);
};

// The builds of one journal: canonical unique source paths, parts that cover each file exactly in
// order, keys that are safe and unique across the whole journal. Throws stageFailed "Multipart upload
// journal". The journal writer runs it before every save.
void validateMultipartBuildStates(const std::vector<BackupEngineMultipartBuildState>& buildStates);
// Abandoned part keys: each a safe storage key, none twice.
void validateAbandonedMultipartPartKeys(const std::vector<std::string>& keys);

std::vector<std::uint8_t>
encodeBackupEngineMultipartBuildJournal(const BackupEngineMultipartBuildJournal& journal);
// Reads the fields only; validation is `validate`.
BackupEngineMultipartBuildJournal
decodeBackupEngineMultipartBuildJournal(std::span<const std::uint8_t> bytes);

struct BackupEngineAutomaticRetryJournal {
    std::int64_t version = 1;
    std::chrono::system_clock::time_point slotStartAt;
    std::string reason;
    bool operator==(const BackupEngineAutomaticRetryJournal&) const = default;
};

std::vector<std::uint8_t>
encodeBackupEngineAutomaticRetryJournal(const BackupEngineAutomaticRetryJournal& journal);
BackupEngineAutomaticRetryJournal
decodeBackupEngineAutomaticRetryJournal(std::span<const std::uint8_t> bytes);
bool isValidAutomaticRetryJournal(const BackupEngineAutomaticRetryJournal& journal);

struct BackupEngineAutomaticRetryRestoreDecision {
    enum class Kind { restored, recovered, none };
    Kind kind = Kind::none;
    std::optional<BackupEngineAutomaticRetryJournal> journal;
    bool operator==(const BackupEngineAutomaticRetryRestoreDecision&) const = default;
};

BackupEngineAutomaticRetryRestoreDecision
automaticRetryRestoreDecision(const std::optional<std::vector<std::uint8_t>>& stored,
                              std::chrono::system_clock::time_point fallbackSlotStart);

} // namespace tess
