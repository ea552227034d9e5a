// Rows of the chain readiness rule at its edges: a wallet ahead of the chain, the three-block margin
// at its ends, and heights far from zero.

#include "engine/startup/BackupEngineChainReadiness.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>

namespace tess {
namespace {

TEST(ChainReadinessRows, MarginAndExtremeHeights)
{
    struct Case {
        const char* name;
        std::optional<std::int64_t> height;
        std::optional<std::int64_t> walletScan;
        bool ready;
    };
    constexpr auto kMaximum = std::numeric_limits<std::int64_t>::max();
    const std::vector<Case> cases = {
        {"wallet ahead of the chain", 100, 150, true},
        {"height 1, nothing replayed", 1, std::nullopt, true},
        {"height 4, wallet at 1", 4, 1, true},
        {"negative height", -5, 0, false},
        {"largest height, wallet three behind", kMaximum, kMaximum - 3, true},
        {"largest height, wallet four behind", kMaximum, kMaximum - 4, false},
        {"largest height, negative wallet", kMaximum, std::numeric_limits<std::int64_t>::min(), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RenterdLiveState state;
        state.isProcessRunning = state.isApiResponsive = state.isConsensusSynced = true;
        state.blockHeight = c.height;
        state.walletScanHeight = c.walletScan;
        EXPECT_EQ(isRenterdChainReady(state), c.ready);
    }
}

} // namespace
} // namespace tess
