#include "platform/base/InternetDate.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace {

using namespace std::chrono;
using tess::formatInternetDate;
using tess::parseInternetDate;

const system_clock::time_point kMarchFirst = sys_days(2025y / March / 1) + 10h + 15min + 30s;

TEST(InternetDate, FormatsUtcWithWholeSeconds)
{
    EXPECT_EQ(formatInternetDate(kMarchFirst), "2025-03-01T10:15:30Z");
    // The fraction is dropped, not rounded: a date never moves into the next second.
    EXPECT_EQ(formatInternetDate(kMarchFirst + 999ms), "2025-03-01T10:15:30Z");
    EXPECT_EQ(formatInternetDate(system_clock::time_point{}), "1970-01-01T00:00:00Z");
    EXPECT_EQ(formatInternetDate(sys_days(2001y / January / 1) - 1s), "2000-12-31T23:59:59Z");
    EXPECT_EQ(formatInternetDate(sys_days(2024y / February / 29)), "2024-02-29T00:00:00Z");
}

TEST(InternetDate, ParsesZuluAndOffsetsAndNothingElse)
{
    struct Case {
        std::string text;
        std::optional<system_clock::time_point> date;
    };
    const std::vector<Case> cases = {
        {"2025-03-01T10:15:30Z", kMarchFirst},
        {"2025-03-01T12:15:30+02:00", kMarchFirst},
        {"2025-03-01T05:00:30-05:15", kMarchFirst},
        {"2025-03-01T10:15:30", std::nullopt},       // no zone
        {"2025-03-01T10:15:30.5Z", std::nullopt},    // a fraction
        {"2025-03-01t10:15:30z", std::nullopt},      // lower case
        {"2025-03-01 10:15:30Z", std::nullopt},      // a space for the T
        {"2025-02-29T10:15:30Z", std::nullopt},      // no such day
        {"2025-03-01T24:00:00Z", std::nullopt},      // no such hour
        {"2025-03-01T10:15:60Z", std::nullopt},      // no leap second
        {"2025-03-01T10:15:30+24:00", std::nullopt}, // no such offset
        {"2025-03-01T10:15:30+0200", std::nullopt},  // offset without a colon
        {" 2025-03-01T10:15:30Z", std::nullopt},     // leading space
        {"2025-3-01T10:15:30Z", std::nullopt},       // one-digit month
        {"", std::nullopt},
    };
    for (const Case& c : cases)
        EXPECT_EQ(parseInternetDate(c.text), c.date) << c.text;
}

TEST(InternetDate, FormattedDatesReadBack)
{
    const std::vector<system_clock::time_point> dates = {kMarchFirst, system_clock::time_point{},
                                                         sys_days(2099y / December / 31) + 23h + 59min};
    for (const auto date : dates)
        EXPECT_EQ(parseInternetDate(formatInternetDate(date)), date);
}

} // namespace
