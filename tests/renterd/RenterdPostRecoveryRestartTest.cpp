/*
 * Checks when the daemon may be restarted to free resources after a recovery. The fixture builds a
 * service whose state allows the restart and replaces the restart itself with a counter. Tests
 * then spoil one condition at a time, ask the policy to schedule, and compare the counter. The
 * last two tests use work that really is in progress: an open commit wait that must hold the
 * restart back, and a running restart that termination must stop.
 */
#include "core/TessellariumOperationGate.h"
#include "core/runtime/Cancellation.h"
#include "core/runtime/Sleep.h"
#include "renterd/RenterdService.h"
#include "renterd/configuration/RenterdConfigurationPolicy.h"
#include "tests/renterd/RenterdServiceFixture.h"
#include "tests/support/RunSync.h"

#include <gtest/gtest.h>

using namespace tess;
using namespace std::chrono_literals;

namespace {

// A service whose live state shows an idle, healthy daemon, with the restart armed and counted.
struct PostRecoveryRestart : test::ServiceFixture {
    // The service reads this through a callback on each query, so a test changes the gate simply
    // by assigning to it.
    TessellariumOperationGateState gate;
    int restarts = 0;

    void SetUp() override
    {
        // The collaborators must be complete before they are moved into the service on creation.
        auto c = collaborators();
        c.operationGateState = [this] { return gate; };
        // The commit wait switches contract pruning off and back on through the daemon; these tests hold
        // the daemon's answers, so the switch is left out to keep no request waiting past a test.
        c.setContractPruningEnabled = [](bool, std::string, std::stop_token) -> QCoro::Task<void> { co_return; };
        service = std::make_unique<RenterdService>(settings, true, std::move(c));
        auto& policy = service->configurationPolicy();
        // Only counts its calls, so no daemon is touched and the tests see just the policy's
        // decision.
        policy.installPostRecoveryResourceRestart([this](std::stop_token) -> QCoro::Task<void> {
            ++restarts;
            co_return;
        });
        policy.isPostRecoveryResourceRestartArmed = true;
        // Together with the arming above, the idle gate and the healthy object below, these flags
        // are what lets the restart through. A test that expects it to be refused has to break one
        // of them.
        service->updateLiveState([](RenterdLiveState& s) {
            s.isProcessRunning = true;
            s.isApiResponsive = true;
            s.isConsensusSynced = true;
        });
        setProtectedObjectsMissing(0);
    }
    // The live state's protected-object figures as a health pass leaves them: one object protected,
    // `missing` of it gone.
    void setProtectedObjectsMissing(std::int64_t missing)
    {
        service->updateLiveState([missing](RenterdLiveState& s) {
            s.protectedObjectHealthCalculatedAt = now();
            s.isProtectedObjectReferenceSetComplete = true;
            s.protectedObjectReferenceCount = 1;
            s.protectedObjectPresentCount = 1 - missing;
            s.protectedObjectMissingCount = missing;
            s.protectedObjectUnresolvedHealthCount = 0;
            s.protectedObjectMinimumHealth = missing == 0 ? std::optional<double>(1.0) : std::nullopt;
        });
    }
    // Calls the gate and lets a started task run to its end.
    int attempt()
    {
        // Counting from here lets one test make several attempts.
        const int before = restarts;
        service->configurationPolicy().schedulePostRecoveryResourceRestart();
        test::runEventsUntil([&] { return !service->configurationPolicy().isPostRecoveryResourceRestartRunning(); });
        return restarts - before;
    }
};

} // namespace

TEST_F(PostRecoveryRestart, EachConditionHoldsTheRestartBack)
{
    struct Case {
        const char* name;
        std::function<void()> arrange;
        std::function<void()> undo;
    };
    // Each entry pairs one blocking condition with its exact reversal. An undo that left something
    // behind would hide the next condition, since the attempt would be refused for the wrong
    // reason.
    const std::vector<Case> cases = {
        {"not armed", [this] { service->configurationPolicy().isPostRecoveryResourceRestartArmed = false; },
         [this] { service->configurationPolicy().isPostRecoveryResourceRestartArmed = true; }},
        {"operation running", [this] { gate.activeKind = TessellariumOperationKind::backup; },
         [this] { gate = {}; }},
        {"freeze", [this] { freeze = true; }, [this] { freeze = false; }},
        {"scanning", [this] { service->updateLiveState([](auto& s) { s.isAutopilotScanning = true; }); },
         [this] { service->updateLiveState([](auto& s) { s.isAutopilotScanning = false; }); }},
        {"not synced", [this] { service->updateLiveState([](auto& s) { s.isConsensusSynced = false; }); },
         [this] { service->updateLiveState([](auto& s) { s.isConsensusSynced = true; }); }},
        {"durable session",
         [this] { service->updateLiveState([](auto& s) { s.isUsingDurableBackupUploadMode = true; }); },
         [this] { service->updateLiveState([](auto& s) { s.isUsingDurableBackupUploadMode = false; }); }},
        {"missing objects", [this] { setProtectedObjectsMissing(1); },
         [this] { setProtectedObjectsMissing(0); }},
        {"state replacement", [this] { service->supervisor().beginRenterdStateReplacement(); },
         [this] { service->supervisor().endRenterdStateReplacement(); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.arrange();
        EXPECT_EQ(attempt(), 0);
        c.undo();
    }
    // With everything undone the restart goes through. This shows that each undo worked and that
    // the refused attempts did not use up the arming.
    EXPECT_EQ(attempt(), 1);
}

TEST_F(PostRecoveryRestart, RecentHostTrafficWaitsTwoAndAHalfSeconds)
{
    // Upload activity one second ago is recent enough to count as traffic.
    service->updateLiveState([](auto& s) { s.lastNetworkHostUploadActivityAt = now() - 1s; });
    EXPECT_EQ(attempt(), 0);
    // The activity is now three seconds old, past the two and a half seconds of the wait.
    timers->advance(2s);
    EXPECT_EQ(attempt(), 1);
}

TEST_F(PostRecoveryRestart, OnlyOneRestartRunsAtATime)
{
    // No events run between the two calls, so the second finds the first restart still under way
    // and must not start another.
    service->configurationPolicy().schedulePostRecoveryResourceRestart();
    service->configurationPolicy().schedulePostRecoveryResourceRestart();
    test::runEventsUntil([&] { return !service->configurationPolicy().isPostRecoveryResourceRestartRunning(); });
    EXPECT_EQ(restarts, 1);
}

TEST_F(PostRecoveryRestart, HealthNotYetCalculatedKeepsTheDaemonRunning)
{
    // The counts still describe a healthy object; only the time of calculation is gone. Without it
    // the figures are not taken as known, and the restart is held back.
    service->updateLiveState([](RenterdLiveState& s) { s.protectedObjectHealthCalculatedAt.reset(); });
    EXPECT_EQ(attempt(), 0);
}

TEST_F(PostRecoveryRestart, ACommitWaitInProgressHoldsTheRestartBack)
{
    // The daemon keeps every request of the wait unanswered, so the wait stays open until cancelled.
    std::vector<std::shared_ptr<test::ScriptedHttpServer::Connection>> held;
    // Storing the connection without responding leaves the request open.
    server.setHandler([&](const test::ScriptedHttpServer::Received&,
                          const std::shared_ptr<test::ScriptedHttpServer::Connection>& connection) {
        held.push_back(connection);
    });
    auto defaults = service->currentLaunchConfiguration();
    // Points the configuration at the scripted server, so that the wait's requests arrive where
    // they are held.
    defaults.httpAddress = address();
    service->persistLaunchConfiguration(defaults);
    auto& transfer = service->objectTransfer();
    // The handle supplies the stop token, which makes the cancel call below reach the wait.
    auto wait = TaskHandle<void>::start([&transfer](std::stop_token token) -> QCoro::Task<void> {
        co_await transfer.waitForDurableNetworkCommit({}, "tessellarium", "__tessellarium_internal/flush_", 60,
                                                      std::nullopt, token);
    });
    // An attempt made before the wait has registered itself would find nothing in the way and
    // restart.
    ASSERT_TRUE(test::runEventsUntil([&] { return transfer.durableNetworkCommitWaitDepth() == 1; }));
    EXPECT_EQ(attempt(), 0);
    wait.cancel();
    // The depth drops only when the cancelled task has unwound, so its end is awaited before the
    // depth is checked.
    ASSERT_TRUE(test::runEventsUntil([&] { return wait.isFinished(); }));
    EXPECT_EQ(transfer.durableNetworkCommitWaitDepth(), 0);
    EXPECT_EQ(attempt(), 1);
}

// The termination sequence owns the daemon: a restart under way stops at its next wait, still armed.
TEST_F(PostRecoveryRestart, TerminationStopsARunningRestart)
{
    auto& policy = service->configurationPolicy();
    bool stoppedByTermination = false;
    // Replaces the fixture's counting restart with one that stays suspended. Nothing advances the
    // clock by an hour here, so only the token can end its sleep.
    policy.installPostRecoveryResourceRestart([&](std::stop_token token) -> QCoro::Task<void> {
        try {
            co_await sleepFor(std::chrono::hours(1), token);
        } catch (const CancellationError&) {
            stoppedByTermination = true;
            // Passed on so that the policy sees a restart that was cut short and not one that
            // completed.
            throw;
        }
    });
    policy.schedulePostRecoveryResourceRestart();
    // The restart counts as running as soon as it is scheduled.
    ASSERT_TRUE(policy.isPostRecoveryResourceRestartRunning());
    // Lets the restart reach its sleep, so that termination meets it in the middle of a wait.
    test::drainEventLoop();
    service->prepareForApplicationTermination();
    // The restart writes to a local variable of this test, so it must have ended before the checks
    // and before the test returns.
    test::runEventsUntil([&] { return !policy.isPostRecoveryResourceRestartRunning(); });
    EXPECT_TRUE(stoppedByTermination);
    // A restart that was stopped has not done its work, so the arming is kept.
    EXPECT_TRUE(policy.isPostRecoveryResourceRestartArmed);
}
