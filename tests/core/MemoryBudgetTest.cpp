#include "core/MemoryBudget.h"

#include <gtest/gtest.h>

#include <optional>
#include <utility>
#include <vector>

namespace tess {
namespace {

// Takes run in order against a budget of 100: each either gets its share or none, and the room left
// is what the shares still held leave.
TEST(MemoryBudget, ATakeGetsItsShareOnlyWhileThatMuchIsLeft)
{
    const struct {
        std::size_t bytes;
        bool granted;
        std::size_t left;
    } takes[] = {{60, true, 40}, {41, false, 40}, {40, true, 0}, {0, true, 0}, {1, false, 0}};
    MemoryBudget budget(100);
    std::vector<MemoryBudget::Share> held;
    for (const auto& take : takes) {
        SCOPED_TRACE(take.bytes);
        auto share = budget.tryTake(take.bytes);
        EXPECT_EQ(share.has_value(), take.granted);
        if (share) {
            EXPECT_EQ(share->bytes(), take.bytes);
            held.push_back(std::move(*share));
        }
        EXPECT_EQ(budget.available(), take.left);
    }
    held.clear();
    EXPECT_EQ(budget.available(), 100u);
    EXPECT_FALSE(budget.tryTake(101).has_value());
}

// A share goes back once, by whichever owner holds it last: a moved-from share gives nothing back, and
// a share assigned over another gives the other's bytes back first.
TEST(MemoryBudget, AShareGoesBackOnceWhoeverHoldsItLast)
{
    MemoryBudget budget(100);
    std::optional<MemoryBudget::Share> first = budget.tryTake(30);
    ASSERT_TRUE(first.has_value());
    MemoryBudget::Share moved = std::move(*first);
    first.reset();
    EXPECT_EQ(budget.available(), 70u);
    EXPECT_EQ(moved.bytes(), 30u);

    auto second = budget.tryTake(50);
    ASSERT_TRUE(second.has_value());
    EXPECT_EQ(budget.available(), 20u);
    moved = std::move(*second);
    EXPECT_EQ(budget.available(), 50u);
    EXPECT_EQ(moved.bytes(), 50u);
    second.reset();
    EXPECT_EQ(budget.available(), 50u);
    {
        MemoryBudget::Share last = std::move(moved);
    }
    EXPECT_EQ(budget.available(), 100u);
}

} // namespace
} // namespace tess
