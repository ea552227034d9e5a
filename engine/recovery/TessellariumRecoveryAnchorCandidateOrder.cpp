/*
 * Ranks decoded anchor candidates and reorders them together with their generation hints. The
 * comparison reads ranks that point into the candidate list, so sorting works on indices and the
 * candidates move only once the order is settled.
 */
#include "engine/recovery/TessellariumRecoveryAnchorCandidateOrder.h"

#include <algorithm>
#include <numeric>

namespace tess {

bool isPreferredAnchorCandidate(const TessellariumAnchorCandidateRank& lhs,
                                const TessellariumAnchorCandidateRank& rhs)
{
    if (lhs.locator->generation != rhs.locator->generation)
        return lhs.locator->generation > rhs.locator->generation;
    const bool lhsPinned = lhs.locator->bundlePinnedObjectJSONBase64.has_value();
    const bool rhsPinned = rhs.locator->bundlePinnedObjectJSONBase64.has_value();
    if (lhsPinned != rhsPinned)
        return lhsPinned;
    // Reached only when generation and pinning agree: 300 bytes goes before 420.
    if (lhs.payloadBytes != rhs.payloadBytes)
        return lhs.payloadBytes < rhs.payloadBytes;
    return lhs.generationHint > rhs.generationHint;
}

void sortAnchorCandidates(
    std::vector<std::pair<TessellariumRecoveryLocator, std::vector<std::uint8_t>>>& candidates,
    std::vector<std::int64_t>& generationHints)
{
    std::vector<TessellariumAnchorCandidateRank> ranks;
    ranks.reserve(candidates.size());
    // With fewer hints than candidates, at() throws here, before anything has been moved, and both
    // lists stay as they were.
    for (std::size_t i = 0; i < candidates.size(); ++i)
        ranks.push_back({&candidates[i].first, candidates[i].second.size(), generationHints.at(i)});
    std::vector<std::size_t> order(candidates.size());
    std::iota(order.begin(), order.end(), std::size_t{0});
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
        return isPreferredAnchorCandidate(ranks[a], ranks[b]);
    });
    std::vector<std::pair<TessellariumRecoveryLocator, std::vector<std::uint8_t>>> sorted;
    std::vector<std::int64_t> sortedHints;
    sorted.reserve(candidates.size());
    for (const auto index : order) {
        // From here on the ranks point at moved-from locators and must not be compared again.
        sorted.push_back(std::move(candidates[index]));
        sortedHints.push_back(generationHints[index]);
    }
    candidates = std::move(sorted);
    generationHints = std::move(sortedHints);
}

} // namespace tess
