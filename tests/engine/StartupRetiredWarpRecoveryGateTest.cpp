// The recovery pair a retired Zira's remote destruction waits for.

#include "engine/startup/TessellariumRetiredWarpRecoveryGate.h"

#include <gtest/gtest.h>

namespace tess {
namespace {

using Clock = std::chrono::system_clock;
// Recovery generations dated in hours around this moment are passed to the gate, which allows
// cleanup when enough confirmed ones are current and also retained in the batch. Otherwise its
// status tells whether a newer copy is needed, still confirming or not retained. The dates are
// fixed, so the result depends on the arguments alone.
const Clock::time_point kChange = Clock::from_time_t(1'800'000'000);

// Negative hours lie before the change, and 0 is the change itself.
Clock::time_point at(int hours) { return kChange + std::chrono::hours(hours); }

TEST(RetiredWarpRecoveryGate, TheFourOutcomesOfTheRecoveryPair)
{
    struct Case {
        const char* name;
        TessellariumRecoveryGenerationDates confirmed, unconfirmed;
        std::set<std::int64_t> batch;
        std::int64_t pairSize;
        bool mayProceed;
        std::vector<std::int64_t> confirmedGenerations;
        std::string status;
    };
    const std::string none = "The next retired Zira needs a newer recovery copy before cleanup can continue.";
    const std::string pending = "The next recovery copy is still confirming in the background.";
    // A copy dated exactly at the change, at(0), counts as current. Generations 6 and 7 do not
    // pass with a batch of just 6, because both must be retained. A pair size of 0 is raised to 1,
    // so 7 alone suffices, though the status text still says two.
    const std::vector<Case> cases = {
        {"older pair only", {{4, at(-2)}, {5, at(-1)}}, {}, {4, 5}, 2, false, {}, none},
        {"older pair, newer confirming", {{4, at(-2)}, {5, at(-1)}}, {{6, at(1)}}, {}, 2, false, {}, pending},
        {"current pair retained", {{6, at(0)}, {7, at(1)}}, {}, {5, 6, 7}, 2, true, {6, 7},
         "Two current recovery copies remain confirmed and retained for this cleanup batch."},
        {"current pair not retained", {{6, at(1)}, {7, at(2)}}, {}, {6}, 2, false, {6, 7},
         "The next retired Zira needs a separately retained recovery pair."},
        {"one current, one confirming", {{6, at(1)}}, {{7, at(2)}}, {6, 7}, 2, false, {6}, pending},
        {"pair size zero is one", {{6, at(1)}, {7, at(2)}}, {}, {7}, 0, true, {7},
         "Two current recovery copies remain confirmed and retained for this cleanup batch."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The first argument holds confirmed and unconfirmed generations together, as a map from
        // generation to date.
        auto all = c.confirmed;
        all.insert(c.unconfirmed.begin(), c.unconfirmed.end());
        const auto result = retiredWarpCleanupRecoveryGate(all, c.confirmed, c.unconfirmed, kChange, c.batch, c.pairSize);
        EXPECT_EQ(result.mayProceed, c.mayProceed);
        EXPECT_EQ(result.confirmedGenerations, c.confirmedGenerations);
        EXPECT_EQ(result.status, c.status);
    }
    // 6, 7 and 8 are dated after the change, but a pair size of 2 keeps the newest two, in
    // ascending order. They are observed even though none is confirmed.
    const auto observed = retiredWarpCleanupRecoveryGate({{5, at(-1)}, {6, at(1)}, {7, at(2)}, {8, at(3)}},
                                                         {}, {{8, at(3)}}, kChange, {}, 2);
    EXPECT_EQ(observed.observedGenerations, (std::vector<std::int64_t>{7, 8}));
}

} // namespace
} // namespace tess
