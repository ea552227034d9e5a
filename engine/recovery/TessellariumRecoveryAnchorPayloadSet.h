#pragma once

#include <set>

// A checkpoint's locator on its way into the wallet: compact form, the shortest of no compression, LZFSE
// and LZMA, sealed under the seed's locator key, cut into anchor payloads. And the way back from one
// single-form anchor payload to its locator.

#include "engine/journals/RecoveryJournalRecords.h"
#include "engine/model/TessellariumRecoveryEncodedRecords.h"

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tess {

struct TessellariumRecoveryAnchorPayloadSet {
    std::string role;
    std::string plaintextSHA256;
    std::string compressionName;
    std::int64_t rawByteCount = 0;
    std::int64_t compressedByteCount = 0;
    std::int64_t encryptedByteCount = 0;
    std::vector<std::vector<std::uint8_t>> anchorPayloads;
    bool operator==(const TessellariumRecoveryAnchorPayloadSet&) const = default;
};

inline constexpr std::string_view kRecoveryAnchorRolePinnedDirect = "pinned-direct";

// Always one set, role "pinned-direct".
std::vector<TessellariumRecoveryAnchorPayloadSet> makeAnchorPayloadSets(const TessellariumRecoveryLocator& locator,
                                                                         std::string_view seedPhrase);

TessellariumRecoveryAnchorPayloadSet buildAnchorPayloadSet(std::string_view role,
                                                           std::span<const std::uint8_t> compactLocator,
                                                           std::string plaintextSHA256, std::string_view seedPhrase,
                                                           std::int64_t generation);

TessellariumRecoveryLocator decodeRecoveryLocatorFromAnchor(std::span<const std::uint8_t> payload,
                                                            std::string_view seedPhrase);

// Whether the locator `entry` carries is already carried by another anchor of its generation that
// counts: one confirmed or broadcast, or one the wallet shows (`walletDigests`, lower-case SHA-256 of
// the payloads it holds, pending or confirmed); superseded and pruned entries and exact copies of the
// payload never count. Anything that does not decode answers false. Never throws.
bool isLocatorCarriedByAnotherLiveAnchor(const TessellariumRecoveryAnchorJournalEntry& entry,
                                         const std::vector<TessellariumRecoveryAnchorJournalEntry>& entries,
                                         std::string_view seedPhrase, const std::set<std::string>& walletDigests);

// The one locator of `generation` that the journaled payloads prove; throws stageFailed "Durable recovery
// checkpoint reuse" when it is missing, ambiguous or malformed.
TessellariumRecoveryLocator
exactJournaledRecoveryLocator(std::int64_t generation, const std::vector<TessellariumRecoveryAnchorJournalEntry>& entries,
                              std::string_view seedPhrase);

} // namespace tess
