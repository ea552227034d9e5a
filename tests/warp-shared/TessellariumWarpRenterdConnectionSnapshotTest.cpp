/*
 * Checks that the daemon's connection record decodes from JSON only when its address, password and
 * time are all present and well formed, and that its time takes part in comparison.
 */
#include "renterd/records/RenterdDecodingError.h"
#include "renterd/supervisor/RenterdConnectionSnapshot.h"

#include <gtest/gtest.h>

namespace tess {
namespace {

using namespace std::chrono_literals;

// The record the File Provider extension reads to reach the daemon, as the main program writes it.
TEST(TessellariumWarpRenterdConnectionSnapshot, DecodesTheThreeFieldsInAnyOrderAndNothingLess)
{
    // The same instant as 2026-01-31T09:15:00Z in the JSON, given in seconds since 1970.
    const auto at = std::chrono::system_clock::from_time_t(1769850900);
    EXPECT_EQ(
        decodeWarpConnectionSnapshot(
            R"({"updatedAt":"2026-01-31T09:15:00Z","other":[1],"apiPassword":"PW","httpAddress":"127.0.0.1:9980"})"),
        (TessellariumWarpRenterdConnectionSnapshot{"127.0.0.1:9980", "PW", at}));
    // Each of the three keys is missing once, then come wrong forms. A number is refused as a time
    // even though it names the right instant.
    for (const auto* damaged : {
             R"({"apiPassword":"PW","httpAddress":"127.0.0.1:9980"})",
             R"({"updatedAt":"2026-01-31T09:15:00Z","httpAddress":"127.0.0.1:9980"})",
             R"({"updatedAt":"2026-01-31T09:15:00Z","apiPassword":"PW"})",
             R"({"updatedAt":"2026-01-31 09:15","apiPassword":"PW","httpAddress":"127.0.0.1:9980"})",
             R"({"updatedAt":1769850900,"apiPassword":"PW","httpAddress":"127.0.0.1:9980"})",
             R"({"updatedAt":"2026-01-31T09:15:00Z","apiPassword":7,"httpAddress":"127.0.0.1:9980"})",
             "[]",
         })
        EXPECT_THROW((void)decodeWarpConnectionSnapshot(damaged), RenterdDecodingError) << damaged;

    // A rewrite with a new time is a change.
    const TessellariumWarpRenterdConnectionSnapshot first{"127.0.0.1:9980", "PW", at};
    // Address and password stay equal, so the time alone must make the two differ.
    auto later = first;
    later.updatedAt += 1s;
    EXPECT_NE(first, later);
}

} // namespace
} // namespace tess
