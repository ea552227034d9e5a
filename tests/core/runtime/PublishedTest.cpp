/*
 * Tests an observable value whose subscribers are called from within set and update, so each
 * expectation can follow the change directly without an event loop. A Subscription stands for one
 * callback's registration, and destroying or cancelling it ends the calls. Callbacks may
 * themselves change the value or cancel another subscription, and the tests fix what the
 * notification under way then does.
 */
#include "core/runtime/Published.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

using tess::Published;
using tess::Subscription;

TEST(Published, NotifiesEachChangeAndStopsWhenTheSubscriptionDies)
{
    Published<std::string> state("idle");
    std::vector<std::string> seen;
    // Held in an optional so that reset() can destroy the subscription while the field lives on.
    std::optional<Subscription> subscription =
        state.subscribe([&](const std::string& v) { seen.push_back(v); });
    EXPECT_TRUE(seen.empty()) << "subscribing does not replay the current value";

    state.set("backing up");
    state.set("backing up"); // unchanged: nobody is told
    state.set("idle");
    EXPECT_EQ(seen, (std::vector<std::string>{"backing up", "idle"}));
    EXPECT_EQ(state.get(), "idle");

    subscription.reset();
    state.set("restoring");
    EXPECT_EQ(seen.size(), 2u);
    // The ended subscription leaves the count as well, rather than just falling silent.
    EXPECT_EQ(state.subscriberCount(), 0u);
}

TEST(Published, ASubscriberRemovedDuringANotificationIsNotCalled)
{
    Published<int> value(0);
    std::vector<std::string> calls;
    // Declared ahead of the first callback, which captures it by reference, and filled in before
    // the first set.
    Subscription second;
    Subscription first = value.subscribe([&](int) {
        calls.push_back("first");
        second.cancel();
    });
    second = value.subscribe([&](int) { calls.push_back("second"); });
    // Subscribers are called in the order they subscribed, so the first cancels the second before
    // its turn, within the same notification.
    value.set(1);
    EXPECT_EQ(calls, std::vector<std::string>{"first"});
}

TEST(Published, ASetFromASubscriberNotifiesAgainWithTheNewerValue)
{
    Published<int> value(0);
    std::vector<int> seen;
    // Setting 50 calls this with 50, which is over the limit, so it sets 10 and is called again
    // with 10. As 10 is not above 10, the chain ends there; a callback that changed the value on
    // every call would not settle.
    Subscription clamp = value.subscribe([&](int v) {
        seen.push_back(v);
        if (v > 10)
            value.set(10);
    });
    value.set(50);
    EXPECT_EQ(seen, (std::vector<int>{50, 10}));
    EXPECT_EQ(value.get(), 10);
}

TEST(Published, ASubscriptionMayOutliveTheField)
{
    Subscription subscription;
    {
        Published<int> value(1);
        subscription = value.subscribe([](int) {});
        EXPECT_TRUE(subscription.isActive());
    }
    // The field is already destroyed here, so cancelling has to work without it and still leave
    // the subscription inactive.
    subscription.cancel();
    EXPECT_FALSE(subscription.isActive());
}

// An update changes the value whether or not anyone listens, and tells the subscribers only of a
// change; one who subscribes after unobserved updates sees the value they left.
TEST(Published, UpdateChangesTheValueAndTellsOnlyOfAChange)
{
    struct Case {
        bool subscribed;
        std::string to;
        std::vector<std::string> told;
    };
    // Each case starts from "idle", so writing "idle" is no change and tells nobody, even with a
    // subscriber present.
    const Case cases[] = {
        {false, "backing up", {}},
        {false, "idle", {}},
        {true, "backing up", {"backing up"}},
        {true, "idle", {}},
    };
    for (const auto& c : cases) {
        Published<std::string> state("idle");
        std::vector<std::string> seen;
        Subscription subscription;
        if (c.subscribed)
            subscription = state.subscribe([&](const std::string& v) { seen.push_back(v); });
        state.update([&](std::string& value) { value = c.to; });
        EXPECT_EQ(state.get(), c.to) << c.subscribed;
        EXPECT_EQ(seen, c.told) << c.subscribed << " " << c.to;
    }

    Published<std::string> state("idle");
    state.update([](std::string& value) { value += " then scanning"; });
    std::vector<std::string> seen;
    // Subscribing does not deliver the text left by the first update. The subscriber's one call
    // comes with the second update and carries both additions, which shows that the unobserved one
    // was kept.
    Subscription late = state.subscribe([&](const std::string& v) { seen.push_back(v); });
    state.update([](std::string& value) { value += " then uploading"; });
    EXPECT_EQ(seen, std::vector<std::string>{"idle then scanning then uploading"});
}

// A subscriber's update during a notification is seen by everyone after it, as a set from there is.
TEST(Published, AnUpdateFromASubscriberNotifiesAgainWithTheNewerValue)
{
    Published<int> value(0);
    std::vector<int> seen;
    // The value is recorded before the inner update, so the log keeps the order 50, 10 even if the
    // inner notification runs inside this call.
    Subscription clamp = value.subscribe([&](int v) {
        seen.push_back(v);
        if (v > 10)
            value.update([](int& held) { held = 10; });
    });
    value.update([](int& held) { held = 50; });
    EXPECT_EQ(seen, (std::vector<int>{50, 10}));
    EXPECT_EQ(value.get(), 10);
}
