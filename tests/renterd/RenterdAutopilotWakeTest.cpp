/*
 * Drives the autopilot wake against a scripted HTTP server and a clock the tests control, then
 * checks what was posted, logged and kept as the last error. A test may replace the replies of the
 * trigger and state routes, calls wake, and reads the counters that the request handler raises.
 * Replies are picked by call number, so a route can be missing at first and appear later. The
 * cases cover throttling, suppression, waiting for a late route and reporting a failure.
 */
#include "renterd/RenterdService.h"
#include "renterd/RenterdServiceError.h"
#include "renterd/supervisor/RenterdSupervisor.h"
#include "tests/renterd/RenterdConfigurationPolicyFixture.h"

#include <gtest/gtest.h>

#include <fstream>

using namespace tess;
using namespace std::chrono_literals;
using test::ConfigurationPolicyFixture;

namespace {

constexpr const char* kTrigger = "/api/autopilot/trigger";
constexpr const char* kState = "/api/autopilot/state";
// An HTML body is what marks a 404 as a route that is not served yet; a 404 with a JSON body is an
// ordinary failure.
constexpr const char* kHtmlPage = "<!DOCTYPE HTML>\n<html><body>404 page not found</body></html>";
constexpr const char* kStateBody =
    R"({"enabled":true,"migrating":false,"pruning":false,"scanning":false,"uptimeMs":1})";
constexpr const char* kHeartbeatLine = "The optional autopilot wake route was temporarily unavailable; renterd "
                                       "remains enabled and will continue through its autonomous heartbeat.";

struct AutopilotWake : ConfigurationPolicyFixture {
    // How the two routes answer, by the number of calls each has had so far.
    std::function<Answer(int)> trigger = [](int) { return Answer{200, R"({"triggered":true})"}; };
    std::function<Answer(int)> state = [](int) { return Answer{200, kStateBody}; };
    int triggerCalls = 0;
    int stateCalls = 0;

    void SetUp() override
    {
        // The base set-up runs first, so the handler assigned below is the one in place when a
        // test starts.
        ConfigurationPolicyFixture::SetUp();
        answer = [this](const test::ScriptedHttpServer::Received& r) -> Answer {
            // The counter is passed before it is raised, so the first call sees 0. A request with
            // another method falls through to the 404 and is not counted.
            if (r.target == kTrigger && r.method == "POST")
                return trigger(triggerCalls++);
            if (r.target == kState && r.method == "GET")
                return state(stateCalls++);
            return {404, "not found"};
        };
    }

    // Blocks until the wake has finished, retries included, so the counters and the log can be
    // read as soon as it returns.
    void wake(bool forceScan, bool automatic)
    {
        test::runSync(policy().triggerAutopilot(configuration, apiPassword, forceScan, automatic));
    }
    std::vector<test::LogEntry> renterdLog() const { return logOf("renterd"); }
    std::optional<std::string> lastError() const { return service->liveState.get().lastErrorDescription; }
};

} // namespace

TEST_F(AutopilotWake, TheThrottleDependsOnTheForcedScan)
{
    wake(false, true);
    clock->advance(100s);
    wake(false, true);
    EXPECT_EQ(triggerCalls, 1);
    ASSERT_EQ(requestsTo("POST", kTrigger).size(), 1u);
    EXPECT_EQ(Json::parse(requestsTo("POST", kTrigger)[0].body), Json::parse(R"({"forceScan":false})"));

    clock->advance(200s);
    // This is 300 s after the first wake. It is sent, and so is the forced one 25 s later, which
    // makes three posts; index 2 below is the last of them.
    wake(true, true);
    clock->advance(25s);
    wake(true, true);
    EXPECT_EQ(triggerCalls, 3);
    EXPECT_EQ(Json::parse(requestsTo("POST", kTrigger)[2].body), Json::parse(R"({"forceScan":true})"));
    // Within 20 s of a forced wake even a forced one waits.
    clock->advance(10s);
    wake(true, false);
    EXPECT_EQ(triggerCalls, 3);
    EXPECT_TRUE(log.empty());
}

TEST_F(AutopilotWake, TheFreezeAndTheSuspensionKeepItQuietWithoutMovingTheThrottle)
{
    freeze = true;
    wake(true, false);
    EXPECT_EQ(triggerCalls, 0);
    // A default Time means that no attempt was recorded, so a wake held back here cannot delay the
    // next one.
    EXPECT_EQ(policy().lastAutopilotTriggerAttemptDate(), RenterdConfigurationPolicy::Time{});

    freeze = false;
    suspended = true;
    wake(true, true);
    EXPECT_EQ(triggerCalls, 0);
    EXPECT_EQ(policy().lastAutopilotTriggerAttemptDate(), RenterdConfigurationPolicy::Time{});
    // A wake a caller asks for itself is sent during the suspension.
    wake(true, false);
    EXPECT_EQ(triggerCalls, 1);
}

TEST_F(AutopilotWake, ARouteNotServedYetIsPostedAgainOnceTheStateRouteAnswers)
{
    // The daemon was launched 10 s ago; its autopilot routes come up 3 s later.
    clock->step = 0ms;
    trigger = [](int call) { return call == 0 ? Answer{404, kHtmlPage} : Answer{200, R"({"triggered":true})"}; };
    // Calls 0 to 5 find the page and call 6 gets the state: seven probes with six pauses of 0.5 s
    // between them make the 3 s.
    state = [](int call) { return call < 6 ? Answer{404, kHtmlPage} : Answer{200, kStateBody}; };
    wake(true, false);
    EXPECT_EQ(triggerCalls, 2);
    EXPECT_EQ(stateCalls, 7);
    EXPECT_TRUE(log.empty());
    EXPECT_FALSE(lastError());
}

TEST_F(AutopilotWake, ARouteMissingUntilTheDeadlineWithTheAutopilotOnIsOnlyNoted)
{
    // The state route answers while the trigger keeps its HTML page: they alternate without pausing
    // until the deadline, then the final check finds the autopilot on.
    clock->step = 1s;
    // White space before the page must not keep it from being recognized as HTML.
    trigger = [](int) { return Answer{404, std::string("\n  ") + kHtmlPage}; };
    wake(false, false);
    EXPECT_GT(triggerCalls, 10);
    EXPECT_GE(stateCalls, triggerCalls);
    EXPECT_EQ(renterdLog(), (std::vector<test::LogEntry>{{"renterd", "action", kHeartbeatLine}}));
    EXPECT_FALSE(lastError());
}

TEST_F(AutopilotWake, ARouteMissingUntilTheDeadlineWithTheAutopilotOffIsAFailure)
{
    trigger = [](int) { return Answer{404, "<html>missing</html>"}; };
    state = [](int call) {
        return call < 200 ? Answer{404, "<html>missing</html>"}
                          : Answer{200, R"({"enabled":false,"migrating":false,"pruning":false,"scanning":false})"};
    };
    wake(true, false);
    // Probes every 0.5 s for 60 s, then the final check.
    EXPECT_EQ(triggerCalls, 1);
    // The state route is missing for its first 200 calls, so no probe gives a reason to post the
    // trigger again and its count stays at 1.
    EXPECT_GE(stateCalls, 120);
    ASSERT_TRUE(lastError());
    EXPECT_EQ(lastError()->rfind("Failed to wake renterd autopilot: ", 0), 0u);
    EXPECT_NE(lastError()->find("<html>missing</html>"), std::string::npos);
}

TEST_F(AutopilotWake, AnotherNotFoundIsAnOrdinaryFailure)
{
    trigger = [](int) { return Answer{404, R"({"error":"not found"})"}; };
    wake(true, false);
    EXPECT_EQ(triggerCalls, 1);
    // The JSON body rules out a route that is still coming up, so the wake fails at once without a
    // single state probe.
    EXPECT_EQ(stateCalls, 0);
    ASSERT_TRUE(lastError());
    EXPECT_EQ(*lastError(), std::string("Failed to wake renterd autopilot: ") +
                                RenterdServiceError::httpStatus(404, R"({"error":"not found"})").what());
    EXPECT_EQ(renterdLog().back().kind, "error");
}

TEST_F(AutopilotWake, AFailureAfterTheDaemonWasReplacedIsDropped)
{
    // The generation changes while the request is being answered, so the 500 belongs to a daemon
    // that has been replaced and must leave neither an error nor a log entry.
    trigger = [this](int) {
        ++service->liveStateDatabaseGeneration;
        return Answer{500, "boom"};
    };
    wake(true, false);
    EXPECT_EQ(triggerCalls, 1);
    EXPECT_FALSE(lastError());
    EXPECT_TRUE(log.empty());
}

TEST_F(AutopilotWake, TheRecoveryLabMarkerKeepsTheAutopilotSuppressed)
{
    const auto folder = std::filesystem::path(configuration.dataDirectoryPath) / kRenterdPrivateFolderName;
    std::filesystem::create_directories(folder);
    std::ofstream(folder / "recovery-lab-contract-formation-disabled.txt") << "1";
    wake(true, false);
    EXPECT_EQ(triggerCalls, 0);
    // Each wake held back by this mode is counted, so the second one below raises it to 2.
    EXPECT_EQ(seedRecoverySuppressions, 1);
    EXPECT_TRUE(service->supervisor().isRecoveryLabSeedRecoveryMode());
    // The mode stays even when the marker goes.
    std::filesystem::remove_all(folder / "recovery-lab-contract-formation-disabled.txt");
    wake(true, false);
    EXPECT_EQ(triggerCalls, 0);
    EXPECT_EQ(seedRecoverySuppressions, 2);
}
