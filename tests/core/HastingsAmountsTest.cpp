#include "core/HastingsAmounts.h"

#include <gtest/gtest.h>

using namespace tess;

TEST(HastingsAmounts, TextsAreNormalisedComparedAndCombinedExactly)
{
    EXPECT_EQ(normalizedHastings("000120"), "120");
    EXPECT_EQ(normalizedHastings("000"), "0");
    EXPECT_EQ(normalizedHastings(""), std::nullopt);
    EXPECT_EQ(normalizedHastings("-1"), std::nullopt);
    EXPECT_EQ(normalizedHastings("1.5"), std::nullopt);

    EXPECT_EQ(compareHastings("0300", "300"), 0);
    EXPECT_EQ(compareHastings("99", "100"), -1);
    EXPECT_EQ(compareHastings("1000000000000000000000000001", "1000000000000000000000000000"), 1);
    EXPECT_EQ(compareHastings("abc", "1"), std::nullopt);

    EXPECT_EQ(addHastings("999999999999999999999999999", "1"), "1000000000000000000000000000");
    EXPECT_EQ(addHastings("007", "003"), "10");
    EXPECT_EQ(subtractHastingsClampingAtZero("5", "7"), "0");
    EXPECT_EQ(subtractHastingsClampingAtZero("1000000000000000000000000000", "1"), "999999999999999999999999999");
    EXPECT_EQ(subtractHastingsClampingAtZero("x", "1"), std::nullopt);

    EXPECT_EQ(hastingsForBytes("2000000000000", 3), "6");
    EXPECT_EQ(hastingsForBytes("1999999999999", 1), "1");
    EXPECT_EQ(hastingsForBytes("123456789012345678901234", 0), "0");
    EXPECT_EQ(hastingsForBytes("100000000000000000000000000", 1000000000000), "100000000000000000000000000");
}
