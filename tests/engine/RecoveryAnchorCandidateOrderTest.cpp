/*
 * Pins down the order in which recovery anchor candidates are preferred, first pair by pair and
 * then through a whole sort. A rank joins a locator with a byte count and a hint, and a later
 * criterion counts only when the earlier ones tie. The sort has to move the separate hint list in
 * step with the candidates, since a hint belongs to its candidate by position alone.
 */
#include "engine/recovery/TessellariumRecoveryAnchorCandidateOrder.h"

#include <gtest/gtest.h>

namespace tess {
namespace {

TessellariumRecoveryLocator locatorOf(std::int64_t generation, bool pinned)
{
    TessellariumRecoveryLocator locator;
    locator.generation = generation;
    if (pinned)
        locator.bundlePinnedObjectJSONBase64 = "e30=";
    return locator;
}

TEST(RecoveryAnchorCandidateOrder, NewerThenPinnedThenSmallerThenNamedFirst)
{
    struct Side {
        std::int64_t generation;
        bool pinned;
        std::uint64_t bytes;
        std::int64_t hint;
    };
    struct Case {
        const char* why;
        Side first;
        Side second;
    };
    // The later criteria often favour the losing side, so a row fails if they are weighed too
    // early: in the second, 900 bytes beat 10 because only the first side is pinned.
    const Case cases[] = {
        {"the newer generation, whatever else", {12, false, 900, -3}, {11, true, 10, 11}},
        {"a locator describing its pinned object", {12, true, 900, -1}, {12, false, 10, 12}},
        {"both pinned: the compact anchor", {12, true, 100, -1}, {12, true, 101, 12}},
        {"neither pinned: the compact anchor", {12, false, 100, 0}, {12, false, 101, 12}},
        {"a named generation before a placeholder", {12, false, 100, 12}, {12, false, 100, 0}},
        {"the earlier-gathered placeholder", {12, false, 100, 0}, {12, false, 100, -1}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        // Named locals, because the ranks below are given their addresses.
        const auto a = locatorOf(c.first.generation, c.first.pinned);
        const auto b = locatorOf(c.second.generation, c.second.pinned);
        const TessellariumAnchorCandidateRank first{&a, c.first.bytes, c.first.hint};
        const TessellariumAnchorCandidateRank second{&b, c.second.bytes, c.second.hint};
        EXPECT_TRUE(isPreferredAnchorCandidate(first, second));
        EXPECT_FALSE(isPreferredAnchorCandidate(second, first));
    }
    const auto same = locatorOf(5, true);
    const TessellariumAnchorCandidateRank rank{&same, 7, 5};
    // A rank never precedes itself, as a strict ordering for sorting requires.
    EXPECT_FALSE(isPreferredAnchorCandidate(rank, rank));
}

TEST(RecoveryAnchorCandidateOrder, CandidatesAndTheirHintsAreSortedTogether)
{
    std::vector<std::pair<TessellariumRecoveryLocator, std::vector<std::uint8_t>>> candidates{
        {locatorOf(3, false), std::vector<std::uint8_t>(50, 'a')},
        {locatorOf(4, false), std::vector<std::uint8_t>(50, 'b')},
        {locatorOf(4, false), std::vector<std::uint8_t>(50, 'c')},
        {locatorOf(4, false), std::vector<std::uint8_t>(20, 'd')},
    };
    std::vector<std::int64_t> hints{0, -1, 4, -2};
    sortAnchorCandidates(candidates, hints);
    std::string order;
    for (const auto& candidate : candidates)
        order += static_cast<char>(candidate.second.front());
    // The 20 bytes of d win within generation 4, then c's hint 4 goes before b's -1, and a comes
    // last with generation 3 despite its hint 0.
    EXPECT_EQ(order, "dcba");
    EXPECT_EQ(hints, (std::vector<std::int64_t>{-2, 4, -1, 0}));
}

} // namespace
} // namespace tess
