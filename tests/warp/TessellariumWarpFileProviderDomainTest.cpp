/*
 * Drives the File Provider domain through registration, retries, signalling, eviction and removal,
 * with a manager whose answers the test releases by hand and a clock it moves by hand. The fixture
 * gives the domain a published state, a settings store and callbacks for the freeze, the log, the
 * capability check and the guarded write, and the tests read the results back from those same
 * objects. A request leaves a completion in one of the manager's queues; answering it makes the
 * domain send its next request or publish a status. Where a timer or coroutine is involved, the
 * event loop must be drained after an answer or a clock step before its effect can be expected.
 */
#include "warp/controller/TessellariumWarpFileProviderDomain.h"

#include "core/BackupEngineError.h"
#include "platform/TimeSource.h"
#include "tests/support/MemorySettings.h"
#include "tests/support/RunSync.h"
#include "warp/send/TessellariumWarpSourceScan.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <functional>
#include <iterator>
#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

namespace tess {
namespace {

using Condition = TessellariumWarpFileProviderDomainCondition;
using fileprovider::ManagerError;

constexpr const char* kVersionKey = TessellariumWarpFileProviderDomain::kRegistrationVersionKey;

// Both the error family and the code mark this as an update in progress. The same code under
// another family, or another code in this family, counts as an ordinary failure and is not
// retried.
const ManagerError kUpdating{fileprovider::kErrorDomain, fileprovider::kOlderExtensionVersionRunning,
                             "An older extension is still running."};

// A manager whose calls wait until the test answers them, in the order they were made.
struct ScriptedManager final : fileprovider::Manager {
    // Every request except signalling is noted here in the order it was made. Signals go to
    // signalled alone, so exact comparisons of calls are not disturbed by a refresh of the
    // containers.
    std::vector<std::string> calls;
    std::deque<std::function<void()>> listings;
    // Completions still owed an answer, oldest first. The answering helpers take the front without
    // looking, so a test must know that a request is waiting before it answers one.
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
    // Eviction errors to answer, in order; then every eviction succeeds.
    std::deque<ManagerError> evictionErrors;
    // Answers inside the call itself, unlike adds and removals. Each queued error is used up by
    // one eviction, so two errors mean that the third request succeeds.
    void evictItem(const fileprovider::Domain&, const std::string& item, Completion completion) override
    {
        calls.push_back("evict " + item);
        std::optional<ManagerError> error;
        if (!evictionErrors.empty()) {
            error = evictionErrors.front();
            evictionErrors.pop_front();
        }
        completion(error);
    }
    // Waits for the domain to settle and requests for contents answer when the test says (or at once).
    bool answersAtOnce = true;
    std::deque<Completion> stabilizations, contentRequests;
    void waitForStabilization(const fileprovider::Domain&, Completion completion) override
    {
        calls.push_back("stabilize");
        if (answersAtOnce)
            completion(std::nullopt);
        else
            stabilizations.push_back(std::move(completion));
    }
    void requestContentModification(const fileprovider::Domain&, const std::string& item,
                                    Completion completion) override
    {
        calls.push_back("request-contents " + item);
        if (answersAtOnce)
            completion(std::nullopt);
        else
            contentRequests.push_back(std::move(completion));
    }

    void answerListing()
    {
        // Taken out of the queue before it runs, because the answer may make the domain send
        // another request and add to the same queue at once.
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
        // The list is emptied before any completion runs. An answer that leads to new signals then
        // fills a fresh list instead of growing the one being walked, which would invalidate the
        // loop's iterators.
        for (auto& [container, completion] : std::exchange(signalled, {}))
            completion(errorFor(container));
    }
};

// Declaration order matters here: domain comes after state, settings and manager, so it is
// destroyed before the objects it was given. SetUp can also be called again inside a test to
// replace the domain and the subscription while settings and state keep their contents.
struct WarpFileProviderDomain : ::testing::Test {
    VirtualClock::Install clock{VirtualClock::Mode::manual};
    test::MemorySettings settings;
    Published<TessellariumWarpRuntimeState> state;
    ScriptedManager manager;
    // The domain reads this through a callback whenever it asks, so a test can begin a freeze
    // between a request and its answer.
    bool frozen = false;
    std::vector<std::string> log;
    std::vector<std::string> statuses;
    Subscription watching;
    std::unique_ptr<TessellariumWarpFileProviderDomain> domain;

    void SetUp() override
    {
        // A publication that changes some other field repeats the status, so equal neighbours are
        // dropped and statuses lists only the transitions.
        watching = (state.subscribe([this](const TessellariumWarpRuntimeState& s) {
            if (statuses.empty() || statuses.back() != s.fileProviderDomainStatus)
                statuses.push_back(s.fileProviderDomainStatus);
        }));
        // The members are filled by position: state, manager, settings, freeze, log, capability
        // check, guarded write. Other tests leave some of the callbacks empty or pass a null
        // manager.
        domain =
            std::make_unique<TessellariumWarpFileProviderDomain>(TessellariumWarpFileProviderDomain::Needs{
                state, &manager, &settings, [this] { return frozen; },
                [this](const std::string& source, const std::string& kind, const std::string& message) {
                    log.push_back(source + " " + kind + ": " + message);
                },
                [this](const TessellariumFreshInstallationOwnerMutationAuthorization& a) {
                    verifyCapability(a);
                },
                [this](const plist::Dictionary& changes, const std::set<std::string>& removals,
                       const std::function<void()>& check) { guardedWrite(changes, removals, check); }});
    }

    // The capability check and the guarded settings write, as the program's settings store makes it.
    int verifications = 0;
    // Counted from 1, and it holds from that verification onwards: with 3, the first two pass and
    // the third and later ones throw.
    std::optional<int> capabilityFailsAtVerification;
    std::vector<std::string> guardedWrites;
    void verifyCapability(const TessellariumFreshInstallationOwnerMutationAuthorization&)
    {
        ++verifications;
        if (capabilityFailsAtVerification && verifications >= *capabilityFailsAtVerification)
            throw BackupEngineError::stageFailed(
                "Fresh Installation owner freeze",
                "The Fresh Installation owner-freeze capability did not match.");
    }
    void guardedWrite(const plist::Dictionary& changes, const std::set<std::string>& removals,
                      const std::function<void()>& check)
    {
        // Runs before the first change, so a check that throws leaves both settings and
        // guardedWrites as they were.
        check();
        for (const auto& [key, value] : changes) {
            settings.setValue(value, key);
            guardedWrites.push_back("set " + key);
        }
        for (const auto& key : removals) {
            settings.removeValue(key);
            guardedWrites.push_back("remove " + key);
        }
    }
};

TEST_F(WarpFileProviderDomain, AFirstStartResetsTheDomainAndAStoredVersionOnlyChecksIt)
{
    // No version is stored, which differs from 17, so the domain is removed and then added without
    // being listed first.
    domain->ensureFileProviderDomainRegistered();
    EXPECT_EQ(manager.calls, std::vector<std::string>{"remove warped-files"});
    // A second call while the first waits for the system does nothing.
    domain->ensureFileProviderDomainRegistered();
    EXPECT_EQ(manager.calls.size(), 1u);
    // A removal that reports an error does not stop the reset. The error is logged and the add
    // follows, as the system may simply have had no such domain.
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
        // A second instance stands for another launch: it has no request outstanding but shares
        // state, settings and manager with the first. Its freeze, capability and write callbacks
        // are empty, so ordinary registration has to work without them. Its log callback keeps the
        // message alone, which is why the texts expected below carry no "Zira action: " in front.
        TessellariumWarpFileProviderDomain next(TessellariumWarpFileProviderDomain::Needs{
            state,
            &manager,
            &settings,
            {},
            [this](const std::string&, const std::string&, const std::string& m) { log.push_back(m); },
            {},
            {}});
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
    // With the setup marked complete, the final failure is logged as an error; without this flag
    // the log gets the setup note that the next test expects.
    settings.setValue(plist::Value(true), TessellariumWarpFileProviderDomain::kGuidedSetupCompletedKey);
    // The current version leads to a listing instead of a reset. As manager.domains stays empty,
    // each listing reports the domain as absent and an add follows.
    settings.setValue(plist::Value(std::int64_t(17)), kVersionKey);
    domain->ensureFileProviderDomainRegistered();
    for (int refusal = 1; refusal <= 12; ++refusal) {
        manager.answerListing();
        ScriptedManager::answer(manager.adds, kUpdating);
        EXPECT_EQ(state.get().fileProviderDomainStatus, "Waiting for Finder to finish updating");
        EXPECT_TRUE(manager.listings.empty()) << "the retry waits its second";
        // 999 ms must bring nothing and the next millisecond a new listing, which pins the pause
        // at exactly 1000 ms. A retry starts over with the listing, not with the add.
        clock->advance(std::chrono::milliseconds(999));
        test::drainEventLoop();
        EXPECT_TRUE(manager.listings.empty());
        clock->advance(std::chrono::milliseconds(1));
        test::drainEventLoop();
        ASSERT_EQ(manager.listings.size(), 1u);
    }
    // The thirteenth add: one first attempt and twelve retries. Its refusal ends the series and
    // clears the request, so that a later call can start again.
    manager.answerListing();
    ScriptedManager::answer(manager.adds, kUpdating);
    EXPECT_EQ(state.get().fileProviderDomainStatus,
              "Registration failed: An older extension is still running.");
    EXPECT_EQ(state.get().fileProviderDomainCondition, Condition::registrationFailed);
    EXPECT_FALSE(domain->didRequestRegistration()) << "the next call tries again";
    // The waiting note appears once for all twelve refusals, followed by the single final error.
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
        // The second round can start at all because the failure in the first one cleared the
        // pending request.
        domain->ensureFileProviderDomainRegistered();
        manager.answerListing();
        ScriptedManager::answer(manager.adds, error);
        EXPECT_EQ(state.get().fileProviderDomainStatus, "Registration failed: Refused.");
        EXPECT_EQ(log,
                  std::vector<std::string>{
                      "Mac setup action: Finder integration is waiting for Tessellarium setup to finish."});
        // Two seconds are longer than the one-second pause of a retry, so a retry scheduled by
        // mistake would show up as a listing.
        clock->advance(std::chrono::seconds(2));
        test::drainEventLoop();
        EXPECT_TRUE(manager.listings.empty());
    }
}

TEST_F(WarpFileProviderDomain, TheFreezeStopsRegistrationAndEveryCompletionInIt)
{
    // Under a freeze the call returns before it marks anything as requested, so registration can
    // still be started once the freeze is over.
    frozen = true;
    domain->ensureFileProviderDomainRegistered();
    domain->signalFileProviderEnumerators({"item"});
    EXPECT_TRUE(manager.calls.empty());
    EXPECT_TRUE(manager.signalled.empty());
    EXPECT_FALSE(domain->didRequestRegistration());

    // A freeze that begins while the system answers leaves settings, state and log as they were.
    frozen = false;
    domain->ensureFileProviderDomainRegistered();
    // Set between the removal request and its answer. The completion has to look at the freeze
    // again; otherwise it would go on to add the domain and store the version.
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
    // The clock has not been advanced since the answers, so the recorded time equals now()
    // exactly.
    EXPECT_EQ(*state.get().lastProviderRefreshAt, now());

    // "warped-root" is already one of the three standing containers, so three standing and three
    // given make five signals and not six.
    domain->signalFileProviderEnumerators({"warped-root", "w1:/Docs/a", "w1:/Docs/b"});
    std::vector<std::string> asked;
    for (const auto& [container, completion] : manager.signalled)
        asked.push_back(container);
    // Sorted because the order in which the containers are asked is not part of what is promised
    // here.
    std::sort(asked.begin(), asked.end());
    EXPECT_EQ(asked,
              (std::vector<std::string>{"root", "w1:/Docs/a", "w1:/Docs/b", "warped-root", "working-set"}));
    // Nothing is published until the last answer.
    auto pending = std::exchange(manager.signalled, {});
    // Stops one short of the end. Four of the five answers arrive in the loop, and the status must
    // not move until the fifth one after it.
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
    // Three containers failed with two different texts: "Zeta failed." came twice and is shown
    // once, and "Alpha failed." is sorted before it although the order of the answers did not
    // decide that.
    EXPECT_EQ(state.get().fileProviderDomainStatus, "Refresh partial: Alpha failed.; Zeta failed.");
    EXPECT_EQ(state.get().fileProviderDomainCondition, Condition::notReady);

    // A freeze that begins while the signals run publishes nothing of that pass. (A pass that starts
    // from a condition other than ready shows "Registered" at once, before any signal answers.)
    const auto refreshedAt = state.get().lastProviderRefreshAt;
    domain->signalFileProviderEnumerators({});
    EXPECT_EQ(state.get().fileProviderDomainCondition, Condition::ready);
    // Moves time on so that a refresh recorded by mistake would carry a different time than
    // refreshedAt. The errors answered below would likewise turn the status into a partial one.
    clock->advance(std::chrono::seconds(3));
    frozen = true;
    manager.answerSignals([](const std::string&) { return std::optional(ManagerError{"x", 3, "Late."}); });
    EXPECT_EQ(state.get().fileProviderDomainStatus, "Registered");
    EXPECT_EQ(state.get().lastProviderRefreshAt, refreshedAt);
}

TEST_F(WarpFileProviderDomain, WithoutAManagerSignallingFailsAsUnavailable)
{
    TessellariumWarpFileProviderDomain bare(
        TessellariumWarpFileProviderDomain::Needs{state, nullptr, &settings, {}, {}, {}, {}});
    // Even without a manager the outcome is published as a status; nothing is thrown and no
    // request is left waiting.
    bare.signalFileProviderEnumerators({});
    EXPECT_EQ(state.get().fileProviderDomainStatus, "Signal failed: File Provider manager unavailable");
    EXPECT_EQ(state.get().fileProviderDomainCondition, Condition::notReady);
}

TEST_F(WarpFileProviderDomain, ARefreshThatNeverSeesTheDomainAsksForApprovalAfterSixChecks)
{
    settings.setValue(plist::Value(std::int64_t(17)), kVersionKey);
    bool done = false;
    // The closure captures nothing and takes its objects as reference parameters. It is a
    // temporary that is gone at the end of this statement, while the coroutine is still suspended,
    // so captures would be read after their end. The returned task is kept in a variable until the
    // test is over.
    auto refreshing = [](TessellariumWarpFileProviderDomain& d, bool& finished) -> QCoro::Task<void> {
        co_await d.refreshFileProviderDomainRegistrationState();
        finished = true;
    }(*domain, done);
    test::drainEventLoop();
    // The first check's miss starts the on-demand registration (its own listing), once.
    ASSERT_EQ(manager.listings.size(), 1u);
    manager.answerListing();
    test::drainEventLoop();
    // The first "list" is the check, the second belongs to the registration that its miss started.
    EXPECT_EQ(manager.calls, (std::vector<std::string>{"list", "list"}));
    manager.answerListing(); // the registration's listing: the domain is added, and the add waits
    ASSERT_EQ(manager.adds.size(), 1u);
    // Checks two to six, 200 ms apart. Each finds one listing waiting and reports no domain. With
    // the first check and the registration's own listing this makes the seven counted below.
    for (int check = 1; check < 6; ++check) {
        clock->advance(std::chrono::milliseconds(200));
        test::drainEventLoop();
        ASSERT_EQ(manager.listings.size(), 1u) << check;
        manager.answerListing();
        test::drainEventLoop();
    }
    EXPECT_FALSE(done);
    // After the sixth miss one more pause of 200 ms passes before the refresh gives up, which is
    // why done is still false just above.
    clock->advance(std::chrono::milliseconds(200));
    test::driveEventLoopUntil([&] { return done; });
    EXPECT_EQ(std::count(manager.calls.begin(), manager.calls.end(), "list"), 7)
        << "six checks and one registration";
    // The add is never answered, so the registration stays pending and the later misses must not
    // start a second one.
    EXPECT_EQ(std::count(manager.calls.begin(), manager.calls.end(), "add warped-files"), 1);
    EXPECT_EQ(state.get().fileProviderDomainStatus, "Needs approval");
}

// A guarded operation started and left to the test's answers; its outcome once it ends.
template <class T> struct Running {
    // Index 0 means still running, 1 a normal end and 2 an exception. For a void task the first
    // two alternatives have the same type, so they must be told apart by index and not by type.
    std::variant<std::monostate, std::conditional_t<std::is_void_v<T>, std::monostate, T>, std::exception_ptr>
        outcome;
    bool done = false;
    // Declared last so that outcome and done exist before the runner starts writing to them. For
    // the same reason a Running must stay where it was built until its task has ended.
    QCoro::Task<void> runner;
    explicit Running(QCoro::Task<T> task) : runner(test::detail::capture<T>(std::move(task), outcome, done))
    {
    }
    std::string error() const
    {
        // Meant for an outcome that holds an exception. With any other outcome std::get throws
        // std::bad_variant_access inside this same try, and the text returned would be that one's.
        try {
            std::rethrow_exception(std::get<std::exception_ptr>(outcome));
        } catch (const std::exception& e) {
            return e.what();
        }
    }
};

// Its contents do not matter to the fixture's check, which looks at capabilityFailsAtVerification
// alone.
const TessellariumFreshInstallationOwnerMutationAuthorization kCapability{std::string(64, 'a'), 3};

// The wait for the domain to settle and the request for an item's contents end at the first of the
// manager's answer (whatever it says) and their time limit, once, and never fail.
TEST_F(WarpFileProviderDomain, TheSettleWaitAndTheContentsRequestEndAtTheFirstOfTheAnswerAndTheirLimit)
{
    manager.answersAtOnce = false;
    struct Case {
        const char* name;
        std::function<QCoro::Task<void>()> start;
        // A reference to the manager's own queue, so each case sees the requests as they arrive
        // and can empty it.
        std::deque<ScriptedManager::Completion>& answers;
        std::chrono::milliseconds limit;
    };
    const Case cases[] = {
        {"settle", [this] { return domain->waitForFileProviderStabilization(); }, manager.stabilizations,
         std::chrono::seconds(8)},
        {"contents", [this] { return domain->requestFileProviderContentModification("entry:w:YQ"); },
         manager.contentRequests, std::chrono::seconds(3)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Answered with an error after half a second: it returns then; the limit later changes nothing.
        {
            Running<void> asking(c.start());
            test::drainEventLoop();
            ASSERT_EQ(c.answers.size(), 1u);
            clock->advance(std::chrono::milliseconds(500));
            ScriptedManager::answer(c.answers, kUpdating);
            test::drainEventLoop();
            EXPECT_TRUE(asking.done);
            // Index 1 although the answer was an error: these waits end normally whatever the
            // manager says.
            EXPECT_EQ(asking.outcome.index(), 1u);
            // Lets the limit expire after the answer. A timer still acting then would try to end a
            // wait that is already over.
            clock->advance(c.limit);
            test::drainEventLoop();
        }
        // Never answered: it returns at its limit, not before.
        {
            Running<void> asking(c.start());
            test::drainEventLoop();
            clock->advance(c.limit - std::chrono::milliseconds(1));
            test::drainEventLoop();
            EXPECT_FALSE(asking.done);
            clock->advance(std::chrono::milliseconds(1));
            test::drainEventLoop();
            EXPECT_TRUE(asking.done);
            EXPECT_EQ(asking.outcome.index(), 1u);
            // The late answer finds the wait over.
            ScriptedManager::answer(c.answers);
            test::drainEventLoop();
        }
        // Answered as the limit is reached: it returns once.
        {
            Running<void> asking(c.start());
            test::drainEventLoop();
            // The clock reaches the limit and the answer comes before the loop is drained, so both
            // causes can be pending together and the wait may still end only once.
            clock->advance(c.limit);
            ScriptedManager::answer(c.answers);
            test::drainEventLoop();
            EXPECT_TRUE(asking.done);
            EXPECT_EQ(asking.outcome.index(), 1u);
        }
        EXPECT_TRUE(c.answers.empty());
    }
}

// An eviction waits for the domain to settle before its first request and again after signalling the
// containers between failed requests, pausing 1 s and then 2 s; the third failure is its error.
TEST_F(WarpFileProviderDomain, AnEvictionSettlesTheDomainBeforeEachRequestAfterTheFirstFailure)
{
    const auto item = warpFileProviderEntryIdentifier("w", "/Docs/a.txt");
    struct Case {
        const char* name;
        int failures;
        std::vector<std::string> calls;
        bool fails;
    };
    const std::vector<Case> cases{
        {"first request succeeds", 0, {"stabilize", "evict " + item}, false},
        {"third request succeeds",
         2,
         {"stabilize", "evict " + item, "stabilize", "evict " + item, "stabilize", "evict " + item},
         false},
        {"every request fails",
         3,
         {"stabilize", "evict " + item, "stabilize", "evict " + item, "stabilize", "evict " + item},
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        manager.calls.clear();
        // Queues as many errors as the case has failures; once they are used up the next eviction
        // succeeds. With three, no fourth request is made and the last error is the result.
        for (int i = 0; i < c.failures; ++i)
            manager.evictionErrors.push_back({"TessellariumFileProviderErrorDomain", 1, "The item is open."});
        Running<void> evicting(domain->evictCachedWarpItem("w", "/Docs/a.txt", "manifest:w"));
        test::drainEventLoop();
        // The first failure is followed by a pause of 1 s and the second by 2 s; a case that is
        // already done leaves the loop early. Each pause is tested one millisecond short and then
        // at its full length.
        for (const auto pause : {1000, 2000}) {
            if (evicting.done)
                break;
            // The signals sent between two requests are answered with success here, so none of
            // them is carried into the next pause or the next case.
            manager.answerSignals([](const std::string&) { return std::nullopt; });
            clock->advance(std::chrono::milliseconds(pause - 1));
            test::drainEventLoop();
            EXPECT_FALSE(evicting.done);
            clock->advance(std::chrono::milliseconds(1));
            test::drainEventLoop();
        }
        ASSERT_TRUE(evicting.done);
        // The eviction's own calls (a signal may also start the domain's registration).
        std::vector<std::string> asked;
        std::copy_if(
            manager.calls.begin(), manager.calls.end(), std::back_inserter(asked),
            [](const std::string& call) { return call == "stabilize" || call.starts_with("evict "); });
        EXPECT_EQ(asked, c.calls);
        if (c.fails)
            EXPECT_NE(evicting.error().find("The item is open."), std::string::npos) << evicting.error();
        else
            EXPECT_EQ(evicting.outcome.index(), 1u);
    }
}

TEST_F(WarpFileProviderDomain, GuardedRegistrationOfAListedDomainOnlyWritesTheVersionUnderTheCapability)
{
    manager.domains = {TessellariumWarpFileProviderDomain::domain()};
    frozen = true; // a Fresh Installation holds the owner freeze: the capability admits the change
    Running<void> registering(domain->registerFileProviderDomainForInstallLab(kCapability));
    test::drainEventLoop();
    manager.answerListing();
    test::driveEventLoopUntil([&] { return registering.done; });
    ASSERT_EQ(registering.outcome.index(), 1u);
    EXPECT_EQ(manager.calls, (std::vector<std::string>{"list"}));
    // The version must go through the guarded write, which runs the capability check first; a
    // plain settings write would leave this list empty.
    EXPECT_EQ(guardedWrites, (std::vector<std::string>{std::string("set ") + kVersionKey}));
    EXPECT_EQ(settings.integer(kVersionKey), 17);
    EXPECT_EQ(state.get().fileProviderDomainStatus, "Registered");
    EXPECT_EQ(state.get().fileProviderDomainCondition, Condition::ready);
    EXPECT_TRUE(domain->didRequestRegistration());
    EXPECT_TRUE(log.empty());
    EXPECT_TRUE(manager.signalled.empty()) << "the guarded registration signals no enumerator";
}

TEST_F(WarpFileProviderDomain, GuardedRegistrationRetriesAnExtensionUpdateFiveTimesOneSecondApart)
{
    struct Case {
        int refusals;
        bool registers;
    };
    for (const Case c : {Case{5, true}, Case{6, false}}) {
        // Builds a new domain for each case, so the request made in the previous one does not
        // count. The manager is then reset by assignment, which keeps its address and so the
        // pointer the new domain holds, and drops its old calls and queues.
        SetUp();
        manager = ScriptedManager{};
        guardedWrites.clear();
        Running<void> registering(domain->registerFileProviderDomainForInstallLab(kCapability));
        // With 5 refusals, attempts 0 to 4 are refused and attempt 5 is accepted. With 6, attempts
        // 0 to 5 are refused, the task ends with its error, and the test on done stops the loop
        // before a seventh add is expected.
        for (int attempt = 0; attempt <= c.refusals && !registering.done; ++attempt) {
            test::drainEventLoop();
            // Even with no version stored, the guarded registration begins with a listing and not
            // with the removal that an ordinary first start makes.
            manager.answerListing();
            test::drainEventLoop();
            ASSERT_EQ(manager.adds.size(), 1u) << c.refusals << " attempt " << attempt;
            if (attempt < c.refusals)
                ScriptedManager::answer(manager.adds, kUpdating);
            else
                ScriptedManager::answer(manager.adds);
            test::drainEventLoop();
            // Releases the pause between two attempts; the drain at the top of the next round then
            // lets the retry run.
            clock->advance(std::chrono::seconds(1));
        }
        test::driveEventLoopUntil([&] { return registering.done; });
        const auto adds = std::count(manager.calls.begin(), manager.calls.end(), "add warped-files");
        if (c.registers) {
            EXPECT_FALSE(std::holds_alternative<std::exception_ptr>(registering.outcome));
            EXPECT_EQ(adds, 6);
            EXPECT_EQ(state.get().fileProviderDomainStatus, "Registered");
        } else {
            ASSERT_TRUE(std::holds_alternative<std::exception_ptr>(registering.outcome));
            EXPECT_EQ(registering.error(),
                      "Mac setup failed. Could not register the File Provider domain during "
                      "guarded restore: An older extension is still running.");
            EXPECT_EQ(adds, 6) << "at most six adds";
            // A registration that failed must not store the version, or the next launch would take
            // the domain for current.
            EXPECT_TRUE(guardedWrites.empty());
        }
    }
}

TEST_F(WarpFileProviderDomain, ACapabilityLostDuringTheRetryWaitEndsWithItsOwnError)
{
    Running<void> registering(domain->registerFileProviderDomainForInstallLab(kCapability));
    test::drainEventLoop();
    manager.answerListing();
    test::drainEventLoop();
    ScriptedManager::answer(manager.adds, kUpdating);
    test::drainEventLoop();
    // Relative to the checks already made, so the test does not depend on how many the earlier
    // steps need. The next verification fails, and so would any after it.
    capabilityFailsAtVerification = verifications + 1; // the check after the wait
    clock->advance(std::chrono::seconds(1));
    test::driveEventLoopUntil([&] { return registering.done; });
    ASSERT_TRUE(std::holds_alternative<std::exception_ptr>(registering.outcome));
    // The capability's own error must come through, not the message about a domain that could not
    // be registered, and the single add shows that the retry was abandoned.
    EXPECT_EQ(registering.error(),
              "Fresh Installation owner freeze failed. The Fresh Installation owner-freeze "
              "capability did not match.");
    EXPECT_EQ(std::count(manager.calls.begin(), manager.calls.end(), "add warped-files"), 1);
}

TEST_F(WarpFileProviderDomain, DiagnosticsRemovalAnswersRemovedReportedOrRefusesUnderTheFreeze)
{
    // Removed, without a capability: the setting goes through the settings' own removal.
    settings.setValue(plist::Value(std::int64_t(17)), kVersionKey);
    Running<std::string> removing(domain->removeFileProviderDomainForDiagnosticsUninstall(std::nullopt));
    test::drainEventLoop();
    EXPECT_EQ(state.get().fileProviderDomainStatus, "Removing");
    ScriptedManager::answer(manager.removes);
    test::driveEventLoopUntil([&] { return removing.done; });
    EXPECT_EQ(std::get<1>(removing.outcome), "Removed");
    // Asks for the object because integer() gives 0 for a key that is absent, which could not be
    // told from a stored 0.
    EXPECT_FALSE(settings.object(kVersionKey).has_value());
    EXPECT_TRUE(guardedWrites.empty());
    EXPECT_EQ(state.get().fileProviderDomainStatus, "Removed");
    EXPECT_EQ(log.back(),
              "Zira action: Removed the Tessellarium File Provider domain for diagnostics uninstall "
              "testing.");

    // The system refuses: reported, not thrown, and the version stays.
    settings.setValue(plist::Value(std::int64_t(17)), kVersionKey);
    Running<std::string> refused(domain->removeFileProviderDomainForDiagnosticsUninstall(kCapability));
    test::drainEventLoop();
    ScriptedManager::answer(manager.removes, ManagerError{"x", 4, "The domain is busy."});
    test::driveEventLoopUntil([&] { return refused.done; });
    EXPECT_EQ(std::get<1>(refused.outcome), "Remove reported: The domain is busy.");
    // The domain is still there after a refused removal, so the version describing it has to stay
    // as well.
    EXPECT_EQ(settings.integer(kVersionKey), 17);
    EXPECT_EQ(state.get().fileProviderDomainStatus, "Remove reported: The domain is busy.");
    EXPECT_EQ(log.back(), "Zira action: File Provider domain removal reported: The domain is busy.");

    // With a capability the version is forgotten by the guarded write.
    Running<std::string> guarded(domain->removeFileProviderDomainForDiagnosticsUninstall(kCapability));
    test::drainEventLoop();
    ScriptedManager::answer(manager.removes);
    test::driveEventLoopUntil([&] { return guarded.done; });
    EXPECT_EQ(std::get<1>(guarded.outcome), "Removed");
    // The list was empty until now, so this one entry also shows that the refused removal before
    // it wrote nothing.
    EXPECT_EQ(guardedWrites, (std::vector<std::string>{std::string("remove ") + kVersionKey}));

    // Under the freeze and without a capability nothing is asked and nothing changes.
    frozen = true;
    // A copy taken before the attempt; comparing it afterwards shows that no request reached the
    // manager.
    const auto calls = manager.calls;
    Running<std::string> frozenRemoval(domain->removeFileProviderDomainForDiagnosticsUninstall(std::nullopt));
    test::driveEventLoopUntil([&] { return frozenRemoval.done; });
    ASSERT_TRUE(std::holds_alternative<std::exception_ptr>(frozenRemoval.outcome));
    EXPECT_EQ(frozenRemoval.error(),
              "Fresh Installation owner freeze failed. Removing the File Provider domain is "
              "unavailable while the exact Fresh Installation transaction preserves owner "
              "state.");
    EXPECT_EQ(manager.calls, calls);
    // Still the status of the removal before: the refusal comes before "Removing" would be
    // published.
    EXPECT_EQ(state.get().fileProviderDomainStatus, "Removed");
}

} // namespace
} // namespace tess
