#pragma once

// The least forms of two recovery journals that the engine's launch load reads: the recovery anchor
// journal (its owner is the anchors subsystem) and the seed-recovery local install journal (its owner
// is seed recovery). Only their encoded form and validity are here.

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace tess {

struct TessellariumRecoveryAnchorJournalEntry {
    std::int64_t version = 1;
    std::int64_t generation = 0;
    std::chrono::system_clock::time_point createdAt;
    std::chrono::system_clock::time_point updatedAt;
    std::string payloadBase64;
    std::string payloadSHA256;
    std::string status;
    std::int64_t retryCount = 0;
    std::optional<std::string> lastErrorDescription;
    bool operator==(const TessellariumRecoveryAnchorJournalEntry&) const = default;
};

struct TessellariumRecoveryAnchorJournal {
    std::int64_t version = 1;
    std::vector<TessellariumRecoveryAnchorJournalEntry> entries;
    bool operator==(const TessellariumRecoveryAnchorJournal&) const = default;

    // Every stored journal: version 1; each entry of version 1, generation at least 1, updatedAt not
    // before createdAt, a retry count not negative, one of the six statuses, a 64-digit digest (either
    // case) of its non-empty strict-Base64 payload, and no second entry of the same generation and
    // digest. Throws stageFailed "Recovery anchor journal".
    void validate() const;
};

std::vector<std::uint8_t>
encodeTessellariumRecoveryAnchorJournal(const TessellariumRecoveryAnchorJournal& journal);
TessellariumRecoveryAnchorJournal
decodeTessellariumRecoveryAnchorJournal(std::span<const std::uint8_t> bytes);

struct TessellariumSeedRecoveryLocalInstallJournal {
    std::int64_t version = 1;
    std::int64_t generation = 0;
    std::chrono::system_clock::time_point createdAt;
    std::string bundleHashSHA256;
    std::vector<std::string> expectedBackupManifestKeys;
    std::vector<std::string> expectedWarpIDs;
    bool operator==(const TessellariumSeedRecoveryLocalInstallJournal&) const = default;

    // Throws stageFailed "Seed recovery restore" unless the journal is supported and safe.
    void validate() const;
};

std::vector<std::uint8_t>
encodeTessellariumSeedRecoveryLocalInstallJournal(const TessellariumSeedRecoveryLocalInstallJournal& journal);
TessellariumSeedRecoveryLocalInstallJournal
decodeTessellariumSeedRecoveryLocalInstallJournal(std::span<const std::uint8_t> bytes);


} // namespace tess
