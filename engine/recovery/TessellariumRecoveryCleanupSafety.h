#pragma once

// What retained recovery bundles protect from destructive cleanup, and the evidence cleanup must see in
// the wallet before it trusts them. Pure functions; every refusal is BackupEngineError stageFailed
// "Recovery cleanup safety" and changes nothing.

#include "engine/journals/RecoveryJournalRecords.h"
#include "engine/model/TessellariumRecoveryEncodedRecords.h"
#include "engine/model/TessellariumRecoveryRecords.h"

#include <cstdint>
#include <exception>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace tess {

inline constexpr const char* kRecoveryCleanupSafetyStage = "Recovery cleanup safety";

// One retained recovery bundle that was authenticated, and what it protects.
struct TessellariumRetainedRecoveryBundleEvidence {
    std::string bundleKey;
    std::int64_t generation = 0;
    TessellariumRecoveryProtectedObjectKeys protectedObjectKeys;
    bool operator==(const TessellariumRetainedRecoveryBundleEvidence&) const = default;
};

// The bundle itself and every object its records name, keys without outer "/", by bucket.
TessellariumRecoveryProtectedObjectKeys
retainedBundleProtectedObjectKeys(const std::string& bundleKey, std::int64_t generation,
                                  const std::vector<TessellariumRecoveryObjectMetadataRecord>& records);

TessellariumRecoveryProtectedObjectKeys
mergeRecoveryProtectedObjectKeys(const std::vector<TessellariumRetainedRecoveryBundleEvidence>& evidence);

// The SHA-256 of the payloads' sorted lower-case digests joined by "|": independent of their order.
std::string anchorPayloadFingerprint(const std::vector<std::vector<std::uint8_t>>& payloads);

// The live, not yet confirmed entries whose digest the wallet's confirmed payloads hold, by generation
// then digest.
std::vector<TessellariumRecoveryAnchorJournalEntry>
journalEntriesConfirmedByWallet(const std::vector<TessellariumRecoveryAnchorJournalEntry>& entries,
                                const std::set<std::string>& confirmedPayloadDigests);

// The gate before cleanup trusts its anchor evidence: no generation above the protected one may await
// confirmation, and the wallet's confirmed payloads must hold every anchor the journal records as
// confirmed for the two newest fully confirmed listed generations. Returns the wallet's confirmed
// payloads.
std::vector<std::vector<std::uint8_t>>
checkRecoveryCleanupAnchorEvidence(const std::vector<std::string>& bundleKeysNewestFirst,
                                   const std::vector<TessellariumRecoveryAnchorJournalEntry>& entries,
                                   std::optional<std::int64_t> protectedGeneration,
                                   std::vector<std::vector<std::uint8_t>> confirmedWalletPayloads);

// The newest generation among the recovery anchors of `walletPayloads` (pending or confirmed) that open
// with `seed` but that this computer's anchor journal did not write, counting only generations above the
// oldest one the journal names. Such an anchor is another computer's of the same account, made after
// this computer's own checkpoints began: that computer recovered from these words and keeps backups in
// the storage contracts both took over. Older anchors are the history this computer was recovered from.
// None while the journal is empty: a computer that has anchored nothing cannot tell its own history
// apart. Anchors of other seeds and undecodable payloads are skipped. Never throws.
std::optional<std::int64_t>
anotherComputersRecoveryGeneration(const std::vector<std::vector<std::uint8_t>>& walletPayloads,
                                   const std::vector<TessellariumRecoveryAnchorJournalEntry>& entries,
                                   const std::string& seed);

// Whether a cleanup refusal only asks to wait for a mined, confirmed checkpoint: its own wording says so,
// or no bundle authenticated while the anchor journal at `journalURL` still holds an unconfirmed live
// entry. False when the journal cannot be read.
bool isDeferrableRecoveryProtectionFailure(const std::exception_ptr& failure, const std::filesystem::path& journalURL);

// Destructive cleanup needs a retained recovery checkpoint: with no authenticated bundle nothing proves
// the remaining data recoverable, so the cleanup waits (a deferrable refusal) as it waits for a
// confirmation.
inline constexpr const char* kNoRetainedRecoveryProtectionMessage =
    "No recovery checkpoint protects the remaining backups yet; destructive cleanup will retry after "
    "confirmation.";
void requireRetainedRecoveryProtection(const TessellariumRecoveryProtectedObjectKeys& protection);

} // namespace tess
