/*
 * Pins down how values from the daemon's JSON are interpreted: integers given as numbers or
 * strings, documents written back without changing their numbers, and the age test for dates. The
 * tests call the helpers directly, without a service or a clock.
 */
#include "renterd/RenterdServiceError.h"
#include "renterd/configuration/RenterdDaemonValueHelpers.h"
#include "renterd/configuration/RenterdJSONDocument.h"
#include "tests/support/Failures.h"
#include "tests/support/RunSync.h"
#include "tests/support/TemporaryDirectory.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>

using namespace tess;
using namespace std::chrono_literals;

TEST(DaemonValueHelpers, IntegersAreReadLeniently)
{
    struct Case {
        const char* json;
        std::optional<std::int64_t> expected;
    };
    // Fractions are cut toward zero, so -3.9 gives -3. A string may hold one sign and digits, but
    // no spaces, and a sign alone is no number. Values outside the signed 64-bit range give
    // nothing instead of being clamped, as the pair around 9223372036854775807 shows.
    const std::vector<Case> cases = {
        {"42", 42},
        {"-7", -7},
        {"3.9", 3},
        {"-3.9", -3},
        {"1e3", 1000},
        {"\"+42\"", 42},
        {"\"-7\"", -7},
        {"\"13104\"", 13104},
        {"\" 42\"", std::nullopt},
        {"\"\"", std::nullopt},
        {"\"+\"", std::nullopt},
        {"\"4 2\"", std::nullopt},
        {"\"9223372036854775807\"", 9223372036854775807LL},
        {"\"9223372036854775808\"", std::nullopt},
        {"\"-9223372036854775808\"", std::numeric_limits<std::int64_t>::min()},
        {"9223372036854775808", std::nullopt},
        {"123456789012345678901234567890", std::nullopt},
        {"true", std::nullopt},
        {"null", std::nullopt},
        {"[1]", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.json);
        const auto value = parseRenterdDocument(c.json);
        EXPECT_EQ(integerFromJSONValue(&value), c.expected);
    }
    EXPECT_EQ(integerFromJSONValue(nullptr), std::nullopt);
    // A number built directly, not by parseRenterdDocument, must be read by the same rules.
    const nlohmann::json plain = 3.9;
    EXPECT_EQ(integerFromJSONValue(&plain), 3);
}

TEST(DaemonValueHelpers, DocumentsKeepEveryNumberAsWritten)
{
    const std::string body =
        R"({"big":123456789012345678901234567890,"enabled":true,"fraction":0.1000,"nested":{"e":1.5e300,)"
        R"("list":[1,-2,"x",null]},"text":"\u00e9\"q"})";
    const auto document = parseRenterdDocument(body);
    EXPECT_EQ(serializeRenterdDocument(document),
              R"({"big":123456789012345678901234567890,"enabled":true,"fraction":0.1000,"nested":{"e":1.5e300,)"
              R"("list":[1,-2,"x",null]},"text":"é\"q"})");
    EXPECT_THROW(parseRenterdDocument("{"), std::exception);
}

TEST(DaemonValueHelpers, RecentDatesLieBetweenNowAndTheMaximumAge)
{
    const auto reference = std::chrono::system_clock::time_point(1000s);
    // A negative maximum age rejects even a date equal to the reference.
    EXPECT_FALSE(isDateRecent(reference, reference, -1));
    EXPECT_TRUE(isDateRecent(reference, reference, 0));
    EXPECT_FALSE(isDateRecent(reference - 1ms, reference, 0));
    // The maximum age is in seconds, may be fractional and is inclusive: 2.5 accepts 2500 ms and
    // rejects 2501 ms.
    EXPECT_TRUE(isDateRecent(reference - 2500ms, reference, 2.5));
    EXPECT_FALSE(isDateRecent(reference - 2501ms, reference, 2.5));
    // A date after the reference is not recent, however large the maximum age.
    EXPECT_FALSE(isDateRecent(reference + 1ms, reference, 10));
    EXPECT_FALSE(isDateRecent(std::nullopt, reference, 10));
}
