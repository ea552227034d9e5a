#include "warp/controller/TessellariumWarpFileProviderDomain.h"

#include "platform/TimeSource.h"
#include "tests/support/MemorySettings.h"
#include "tests/support/RunSync.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace tess {
namespace {

using Condition = TessellariumWarpFileProviderDomainCondition;
using fileprovider::ManagerError;

constexpr const char* kVersionKey = TessellariumWarpFileProviderDomain::kRegistrationVersionKey;

const ManagerError kUpdating{fileprovider::kErrorDomain, fileprovider::kOlderExtensionVersionRunning,
                             "An older extension is still running."};

// A manager whose calls wait until the test answers them, in the order they were made.
struct ScriptedManager final : fileprovider::Manager {
    std::vector<std::string> calls;
    std::deque<std::function<void()>> listings;
    std::deque<Completion> adds, removes;
    std::vector<std::pair<std::string, Completion>> signalled;
    // What an unanswered listing answers once answered.
    std::vector<fileprovider::Domain> domains;

    void getDomains(DomainsCompletion completion) override
    {
        calls.push_back("list");
        listings.push_back([this, completion] { completion(domains, std::nullopt); });
    }
    void addDomain(const fileprovider::Domain& domain, Completion completion) override
    {
        calls.push_back("add " + domain.identifier);
        adds.push_back(std::move(completion));
    }
    void removeDomain(const fileprovider::Domain& domain, Completion completion) override
    {
        calls.push_back("remove " + domain.identifier);
        removes.push_back(std::move(completion));
    }
    void signalEnumerator(const fileprovider::Domain&, const std::string& container,
                          Completion completion) override
    {
        signalled.emplace_back(container, std::move(completion));
    }

    void answerListing()
    {
        auto next = std::move(listings.front());
        listings.pop_front();
        next();
    }
    static void answer(std::deque<Completion>& queue, std::optional<ManagerError> error = std::nullopt)
    {
        auto next = std::move(queue.front());
        queue.pop_front();
        next(error);
    }
    void answerSignals(const std::function<std::optional<ManagerError>(const std::string&)>& errorFor)
    {
        for (auto& [container, completion] : std::exchange(signalled, {}))
            completion(errorFor(container));
    }
};

struct WarpFileProviderDomain : ::testing::Test {
    VirtualClock::Install clock{VirtualClock::Mode::manual};
    test::MemorySettings settings;
    Published<TessellariumWarpRuntimeState> state;
    ScriptedManager manager;
    bool frozen = false;
    std::vector<std::string> log;
    std::vector<std::string> statuses;
    Subscription watching;
    std::unique_ptr<TessellariumWarpFileProviderDomain> domain;

    void SetUp() override
    {
        watching = (state.subscribe([this](const TessellariumWarpRuntimeState& s) {
            if (statuses.empty() || statuses.back() != s.fileProviderDomainStatus)
                statuses.push_back(s.fileProviderDomainStatus);
        }));
        domain =
            std::make_unique<TessellariumWarpFileProviderDomain>(TessellariumWarpFileProviderDomain::Needs{
                state, &manager, &settings, [this] { return frozen; },
                [this](const std::string& source, const std::string& kind, const std::string& message) {
                    log.push_back(source + " " + kind + ": " + message);
                }});
    }
};

TEST_F(WarpFileProviderDomain, AFirstStartResetsTheDomainAndAStoredVersionOnlyChecksIt)
{
    domain->ensureFileProviderDomainRegistered();
    EXPECT_EQ(manager.calls, std::vector<std::string>{"remove warped-files"});
    // A second call while the first waits for the system does nothing.
    domain->ensureFileProviderDomainRegistered();
    EXPECT_EQ(manager.calls.size(), 1u);
    ScriptedManager::answer(manager.removes, ManagerError{"other", 4, "No such domain."});
    ScriptedManager::answer(manager.adds);
    EXPECT_EQ(statuses, (std::vector<std::string>{"Resetting", "Registering", "Registered"}));
    EXPECT_EQ(state.get().fileProviderDomainCondition, Condition::ready);
    EXPECT_EQ(settings.integer(kVersionKey), 17);
    EXPECT_EQ(
        log,
        (std::vector<std::string>{
            "Zira action: File Provider domain reset continued after remove reported: No such domain.",
            "Zira action: Registered the Tessellarium File Provider domain for on-demand warped files."}));

    // Another launch with version 17 stored and the domain listed only checks it, without a log line;
    // a stored 16 resets it although it is there.
    for (const std::int64_t stored : {17, 16}) {
        settings.setValue(plist::Value(stored), kVersionKey);
        log.clear();
        statuses.clear();
        manager.calls.clear();
        manager.domains = {TessellariumWarpFileProviderDomain::domain()};
        TessellariumWarpFileProviderDomain next(TessellariumWarpFileProviderDomain::Needs{
            state,
            &manager,
            &settings,
            {},
            [this](const std::string&, const std::string&, const std::string& m) { log.push_back(m); }});
        next.ensureFileProviderDomainRegistered();
        if (stored == 17) {
            EXPECT_EQ(manager.calls, std::vector<std::string>{"list"});
            EXPECT_EQ(statuses, (std::vector<std::string>{"Checking"}));
            manager.answerListing();
            EXPECT_TRUE(log.empty());
        } else {
            EXPECT_EQ(manager.calls, std::vector<std::string>{"remove warped-files"});
            ScriptedManager::answer(manager.removes);
            ScriptedManager::answer(manager.adds);
            EXPECT_EQ(log.front(),
                      "Reset the Tessellarium File Provider domain to refresh on-demand Zira browsing.");
        }
        EXPECT_EQ(statuses.back(), "Registered");
        EXPECT_EQ(settings.integer(kVersionKey), 17);
    }
}

TEST_F(WarpFileProviderDomain, RefusalsDuringAFinderUpdateAreRetriedTwelveTimesOneSecondApart)
{
    settings.setValue(plist::Value(true), TessellariumWarpFileProviderDomain::kGuidedSetupCompletedKey);
    settings.setValue(plist::Value(std::int64_t(17)), kVersionKey);
    domain->ensureFileProviderDomainRegistered();
    for (int refusal = 1; refusal <= 12; ++refusal) {
        manager.answerListing();
        ScriptedManager::answer(manager.adds, kUpdating);
        EXPECT_EQ(state.get().fileProviderDomainStatus, "Waiting for Finder to finish updating");
        EXPECT_TRUE(manager.listings.empty()) << "the retry waits its second";
        clock->advance(std::chrono::milliseconds(999));
        test::drainEventLoop();
        EXPECT_TRUE(manager.listings.empty());
        clock->advance(std::chrono::milliseconds(1));
        test::drainEventLoop();
        ASSERT_EQ(manager.listings.size(), 1u);
    }
    manager.answerListing();
    ScriptedManager::answer(manager.adds, kUpdating);
    EXPECT_EQ(state.get().fileProviderDomainStatus,
              "Registration failed: An older extension is still running.");
    EXPECT_EQ(state.get().fileProviderDomainCondition, Condition::registrationFailed);
    EXPECT_FALSE(domain->didRequestRegistration()) << "the next call tries again";
    EXPECT_EQ(
        log,
        (std::vector<std::string>{
            "Zira action: Finder is finishing the Tessellarium extension update; registration will "
            "retry automatically.",
            "Zira error: File Provider domain registration failed: An older extension is still running."}));
    clock->advance(std::chrono::seconds(5));
    test::drainEventLoop();
    EXPECT_TRUE(manager.listings.empty()) << "no retry after the thirteenth refusal";
}

TEST_F(WarpFileProviderDomain, OtherAddFailuresAreNotRetriedAndBeforeSetupOnlyANoteIsLogged)
{
    settings.setValue(plist::Value(std::int64_t(17)), kVersionKey);
    // The same code in another family is not a Finder update.
    for (const auto& error : {ManagerError{"other", fileprovider::kOlderExtensionVersionRunning, "Refused."},
                              ManagerError{fileprovider::kErrorDomain, -1, "Refused."}}) {
        log.clear();
        domain->ensureFileProviderDomainRegistered();
        manager.answerListing();
        ScriptedManager::answer(manager.adds, error);
        EXPECT_EQ(state.get().fileProviderDomainStatus, "Registration failed: Refused.");
        EXPECT_EQ(log,
                  std::vector<std::string>{
                      "Mac setup action: Finder integration is waiting for Tessellarium setup to finish."});
        clock->advance(std::chrono::seconds(2));
        test::drainEventLoop();
        EXPECT_TRUE(manager.listings.empty());
    }
}

TEST_F(WarpFileProviderDomain, TheFreezeStopsRegistrationAndEveryCompletionInIt)
{
    frozen = true;
    domain->ensureFileProviderDomainRegistered();
    domain->signalFileProviderEnumerators({"item"});
    EXPECT_TRUE(manager.calls.empty());
    EXPECT_TRUE(manager.signalled.empty());
    EXPECT_FALSE(domain->didRequestRegistration());

    // A freeze that begins while the system answers leaves settings, state and log as they were.
    frozen = false;
    domain->ensureFileProviderDomainRegistered();
    frozen = true;
    ScriptedManager::answer(manager.removes);
    EXPECT_TRUE(manager.adds.empty());
    EXPECT_EQ(state.get().fileProviderDomainStatus, "Resetting");
    EXPECT_TRUE(log.empty());
    EXPECT_EQ(settings.integer(kVersionKey), 0);
    EXPECT_TRUE(domain->didRequestRegistration()) << "stays requested until a later step clears it";
}

TEST_F(WarpFileProviderDomain, SignallingAsksEachContainerOnceAndPublishesTheDistinctFailuresSorted)
{
    settings.setValue(plist::Value(std::int64_t(17)), kVersionKey);
    manager.domains = {TessellariumWarpFileProviderDomain::domain()};
    domain->ensureFileProviderDomainRegistered();
    manager.answerListing();
    // Registration signalled the three standing containers; they answer without error.
    manager.answerSignals([](const std::string&) { return std::nullopt; });
    EXPECT_EQ(state.get().fileProviderDomainStatus, "Registered");
    ASSERT_TRUE(state.get().lastProviderRefreshAt);
    EXPECT_EQ(*state.get().lastProviderRefreshAt, now());

    domain->signalFileProviderEnumerators({"warped-root", "w1:/Docs/a", "w1:/Docs/b"});
    std::vector<std::string> asked;
    for (const auto& [container, completion] : manager.signalled)
        asked.push_back(container);
    std::sort(asked.begin(), asked.end());
    EXPECT_EQ(asked,
              (std::vector<std::string>{"root", "w1:/Docs/a", "w1:/Docs/b", "warped-root", "working-set"}));
    // Nothing is published until the last answer.
    auto pending = std::exchange(manager.signalled, {});
    for (std::size_t i = 0; i + 1 < pending.size(); ++i) {
        const auto& container = pending[i].first;
        pending[i].second(container.starts_with("w1:") ? std::optional(ManagerError{"x", 1, "Zeta failed."})
                          : container == "root"        ? std::optional(ManagerError{"x", 2, "Alpha failed."})
                                                       : std::nullopt);
        EXPECT_EQ(state.get().fileProviderDomainStatus, "Registered");
    }
    pending.back().second(pending.back().first.starts_with("w1:")
                              ? std::optional(ManagerError{"x", 1, "Zeta failed."})
                              : std::nullopt);
    EXPECT_EQ(state.get().fileProviderDomainStatus, "Refresh partial: Alpha failed.; Zeta failed.");
    EXPECT_EQ(state.get().fileProviderDomainCondition, Condition::notReady);

    // A freeze that begins while the signals run publishes nothing of that pass. (A pass that starts
    // from a condition other than ready shows "Registered" at once, before any signal answers.)
    const auto refreshedAt = state.get().lastProviderRefreshAt;
    domain->signalFileProviderEnumerators({});
    EXPECT_EQ(state.get().fileProviderDomainCondition, Condition::ready);
    clock->advance(std::chrono::seconds(3));
    frozen = true;
    manager.answerSignals([](const std::string&) { return std::optional(ManagerError{"x", 3, "Late."}); });
    EXPECT_EQ(state.get().fileProviderDomainStatus, "Registered");
    EXPECT_EQ(state.get().lastProviderRefreshAt, refreshedAt);
}

TEST_F(WarpFileProviderDomain, WithoutAManagerSignallingFailsAsUnavailable)
{
    TessellariumWarpFileProviderDomain bare(
        TessellariumWarpFileProviderDomain::Needs{state, nullptr, &settings, {}, {}});
    bare.signalFileProviderEnumerators({});
    EXPECT_EQ(state.get().fileProviderDomainStatus, "Signal failed: File Provider manager unavailable");
    EXPECT_EQ(state.get().fileProviderDomainCondition, Condition::notReady);
}

TEST_F(WarpFileProviderDomain, ARefreshThatNeverSeesTheDomainAsksForApprovalAfterSixChecks)
{
    settings.setValue(plist::Value(std::int64_t(17)), kVersionKey);
    bool done = false;
    auto refreshing = [](TessellariumWarpFileProviderDomain& d, bool& finished) -> QCoro::Task<void> {
        co_await d.refreshFileProviderDomainRegistrationState();
        finished = true;
    }(*domain, done);
    test::drainEventLoop();
    // The first check's miss starts the on-demand registration (its own listing), once.
    ASSERT_EQ(manager.listings.size(), 1u);
    manager.answerListing();
    test::drainEventLoop();
    EXPECT_EQ(manager.calls, (std::vector<std::string>{"list", "list"}));
    manager.answerListing(); // the registration's listing: the domain is added, and the add waits
    ASSERT_EQ(manager.adds.size(), 1u);
    for (int check = 1; check < 6; ++check) {
        clock->advance(std::chrono::milliseconds(200));
        test::drainEventLoop();
        ASSERT_EQ(manager.listings.size(), 1u) << check;
        manager.answerListing();
        test::drainEventLoop();
    }
    EXPECT_FALSE(done);
    clock->advance(std::chrono::milliseconds(200));
    test::driveEventLoopUntil([&] { return done; });
    EXPECT_EQ(std::count(manager.calls.begin(), manager.calls.end(), "list"), 7)
        << "six checks and one registration";
    EXPECT_EQ(std::count(manager.calls.begin(), manager.calls.end(), "add warped-files"), 1);
    EXPECT_EQ(state.get().fileProviderDomainStatus, "Needs approval");
}

} // namespace
} // namespace tess
