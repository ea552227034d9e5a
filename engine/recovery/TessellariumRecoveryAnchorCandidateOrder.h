#pragma once

#include "engine/model/TessellariumRecoveryEncodedRecords.h"

#include <cstdint>
#include <utility>
#include <vector>

namespace tess {

// What decides the order in which the anchors found for a seed are tried.
struct TessellariumAnchorCandidateRank {
    const TessellariumRecoveryLocator* locator = nullptr;
    // The bytes of every single-form payload that carries the locator.
    std::uint64_t payloadBytes = 0;
    // The generation the chunk headers named, or minus the payload's position among the single
    // payloads gathered (0, -1, ...): a named generation sorts before every placeholder.
    std::int64_t generationHint = 0;
};

// Whether `lhs` is tried before `rhs`: the newer locator generation first; then one whose locator
// describes its pinned bundle object; then the smaller anchor; then the higher generation hint. A strict
// weak order: candidates equal in all four are tried in the order found.
bool isPreferredAnchorCandidate(const TessellariumAnchorCandidateRank& lhs,
                                const TessellariumAnchorCandidateRank& rhs);

// Puts the decoded anchors found in one source into that order: each locator with its single-form
// payload, and beside them each one's generation hint.
void sortAnchorCandidates(
    std::vector<std::pair<TessellariumRecoveryLocator, std::vector<std::uint8_t>>>& candidates,
    std::vector<std::int64_t>& generationHints);

} // namespace tess
