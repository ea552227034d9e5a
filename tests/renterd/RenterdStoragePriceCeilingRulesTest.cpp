/*
 * Checks the rules that propose a new storage price ceiling from the prices hosts ask, with prices
 * as decimal text and margins in ten-thousandths. The mark-up is tested alone, then the whole
 * decision, then its outlier rule and a raise at large scale. A proposal either lowers the ceiling
 * to a marked-up price or raises it within a bound; otherwise there is none. The tests share no
 * state.
 */
#include "renterd/configuration/RenterdStoragePriceCeilingRules.h"

#include <gtest/gtest.h>

using namespace tess;
using Proposal = RenterdStoragePriceCeilingProposal;

TEST(StoragePriceCeilingRules, MarkUpRoundsUpExactlyAndIgnoresANegativeMargin)
{
    struct Case {
        const char* amount;
        std::int64_t margin;
        std::optional<std::string> expected;
    };
    // 300 × 12500 / 10000 = 375. A margin below zero counts as zero, so 7 stays 7, while a zero
    // price or text that is no number gives no value.
    const std::vector<Case> cases = {
        {"300", 2500, "375"},
        {"1450", 500, "1523"}, // 1522.5 rounded up
        {"1000", 5000, "1500"},
        {"7", -300, "7"},
        {"0", 2500, std::nullopt},
        {"abc", 2500, std::nullopt},
        {"", 2500, std::nullopt},
        // 40 digits: far past what a double holds exactly.
        {"1234567890123456789012345678901234567891", 2500, "1543209862654320986265432098626543209864"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.amount);
        EXPECT_EQ(markUpHastings(c.amount, c.margin), c.expected);
    }
}

TEST(StoragePriceCeilingRules, TheWorkedExamples)
{
    struct Case {
        const char* name;
        std::vector<std::string> healthy;
        std::vector<std::string> candidates;
        std::string current;
        std::optional<Proposal> expected;
    };
    // The highest healthy price sets the lowering: 300 plus 25% is 375, proposed under 1000 but
    // not under 370. A candidate above the ceiling gets 5%: 1200 becomes 1260. With a ceiling of
    // 1000 the bound is 1500, so 1450, marked up to 1523, is cut to 1500 and 1600 is passed over.
    const std::vector<Case> cases = {
        {"outlier lowered", {"100", "300", "250"}, {}, "1000", Proposal{"375", false}},
        {"bound not below the ceiling", {"100", "300", "250"}, {}, "370", std::nullopt},
        {"no positive price", {"0", "000", "abc"}, {}, "1000", std::nullopt},
        {"leading zeros keep the first text", {"0300", "300"}, {}, "1000", Proposal{"375", false}},
        {"one candidate above", {"500"}, {"1200"}, "1000", Proposal{"1260", true}},
        {"capped at the safety bound", {}, {"1450", "1600"}, "1000", Proposal{"1500", true}},
        {"only beyond the bound", {"100"}, {"1600"}, "1000", std::nullopt},
        {"candidate joins the lowering", {"500"}, {"900"}, "2000", Proposal{"1125", false}},
        {"candidate joins, not below", {"500"}, {"900"}, "1000", std::nullopt},
        {"ceiling zero", {"100"}, {}, "0", std::nullopt},
        {"ceiling negative", {"100"}, {}, "-5", std::nullopt},
        {"ceiling empty", {"100"}, {"200"}, "", std::nullopt},
        {"ceiling with leading zeros", {"100"}, {}, "01000", Proposal{"125", false}},
        {"a candidate that is no decimal is ignored", {"100"}, {"12x0", "-1200"}, "1000", Proposal{"125", false}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(decideStoragePriceCeiling(c.healthy, c.candidates, c.current, 2500, 500, 5000), c.expected);
    }
}

TEST(StoragePriceCeilingRules, TheOutlierRuleWithANegativeMarginProposesNothing)
{
    // The mark-up alone would give 7, well below 1000, but this rule needs a margin above zero.
    EXPECT_EQ(storagePriceOutlierCeiling({"7"}, "1000", -300), std::nullopt);
    EXPECT_EQ(storagePriceOutlierCeiling({"7"}, "1000", 0), std::nullopt);
    EXPECT_EQ(storagePriceOutlierCeiling({"7"}, "abc", 2500), std::nullopt);
    EXPECT_EQ(storagePriceOutlierCeiling({"8"}, "1000", 2500), "10");
}

TEST(StoragePriceCeilingRules, ARaiseNeverPassesHalfAgainTheCeilingAtAnyScale)
{
    // Realistic per-byte-per-block prices in hastings (25 digits and more).
    const std::string current = "100000000000000000000000";
    // The candidates lie one unit either side of the bound, a gap a double could not show. The
    // lower one plus 5% passes the bound and is cut to it exactly.
    const auto proposal =
        decideStoragePriceCeiling({"90000000000000000000000"}, {"149999999999999999999999", "150000000000000000000001"},
                                  current, 2500, 500, 5000);
    ASSERT_TRUE(proposal);
    EXPECT_TRUE(proposal->raised);
    EXPECT_EQ(proposal->ceiling, "150000000000000000000000");
}
