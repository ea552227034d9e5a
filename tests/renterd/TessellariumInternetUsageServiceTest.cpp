/*
 * Checks how the usage policy and the state of the link decide whether transfers run and which
 * bandwidth limits reach the daemon. The first tests call the plain functions with hand-built
 * states and tables. The later ones run the service itself: a change of policy, link or approval
 * goes in through the service or the scripted monitor, the service calls the collaborator lambdas,
 * and ScriptedDaemon records those calls and supplies the view the service reads back. The service
 * does its work on the event loop under a virtual clock that is moved by hand, so a test must
 * drain the loop after a change or an advance before it looks at the result.
 */
#include "renterd/internet/TessellariumInternetUsageService.h"

#include "core/BackupEngineError.h"
#include "platform/TimeSource.h"
#include "tests/support/ScriptedPathMonitor.h"
#include "tests/support/MemorySettings.h"
#include "tests/support/RunSync.h"
#include "tests/support/TemporaryDirectory.h"

#include <gtest/gtest.h>

#include <fstream>
#include <optional>
#include <string>
#include <vector>

using namespace tess;
using namespace std::chrono_literals;

namespace {

using Policy = TessellariumInternetUsagePolicy;
using Status = TessellariumNetworkPathStatus;

// A link state reduced to what the policy decides on: a status and the two cost flags. The name
// serves the failure messages.
struct PathCase {
    const char* name;
    Status status;
    bool expensive;
    bool constrained;
};
const PathCase kUnmetered{"unmetered", Status::satisfied, false, false};
const PathCase kMetered{"metered", Status::satisfied, true, false};
const PathCase kLowData{"Low Data", Status::satisfied, false, true};
const PathCase kMeteredLowData{"metered Low Data", Status::satisfied, true, true};
const PathCase kOffline{"offline", Status::unsatisfied, false, false};
// Neither flag is set here, so the status alone must hold transfers back; the table expects the
// same "Offline" answer as for a path reported as unsatisfied.
const PathCase kBeforeFirstReport{"before the first report", Status::requiresConnection, false, false};

// Fills a state by hand, without a service, so the tables test the decision functions alone.
// Fields not set here keep their defaults.
TessellariumInternetUsageState stateFor(Policy policy, const PathCase& path, bool approved = false)
{
    TessellariumInternetUsageState state;
    state.policy = policy;
    state.pathStatus = path.status;
    state.isExpensive = path.expensive;
    state.isConstrained = path.constrained;
    state.isUserApprovedTransferActive = approved;
    return state;
}

TEST(TessellariumInternetUsagePolicy, EachPolicyAndLinkTellsWhetherBackgroundTransfersRunAndSaysWhy)
{
    // One policy on one link, with the verdict and both texts expected for it. The label and the
    // description are separate expectations because they can name different things: unlimited on a
    // metered link is labelled "Metered" while its description speaks of full speed.
    struct Case {
        Policy policy;
        PathCase path;
        bool approved;
        bool allows;
        const char* label;
        const char* description;
    };
    // The rows also fix which condition wins when several hold. Paused beats an approval, a
    // missing connection beats unlimited and custom, and Low Data beats metered when both flags
    // are set. Unlimited and custom run on costly links, where automatic waits.
    const Case cases[] = {
        {Policy::paused, kUnmetered, false, false, "Paused", "You paused all Tessellarium network transfers."},
        {Policy::paused, kMetered, true, false, "Paused", "You paused all Tessellarium network transfers."},
        {Policy::unlimited, kMetered, false, true, "Metered", "Uses all available speed on this internet connection."},
        {Policy::unlimited, kUnmetered, false, true, "Unlimited", "Uses all available speed on this internet connection."},
        {Policy::custom, kLowData, false, true, "Low Data", "Caps transfers at your upload and download limits."},
        {Policy::custom, kOffline, false, false, "Offline", "No usable internet connection is available."},
        {Policy::automatic, kUnmetered, false, true, "Automatic", "Adapts speed; pauses on metered or Low Data links."},
        {Policy::automatic, kMetered, false, false, "Metered", "Metered network: automatic transfers are paused."},
        {Policy::automatic, kMeteredLowData, false, false, "Low Data", "Low Data Mode: automatic transfers are paused."},
        // An approved person-started transfer does not open the link for background work.
        {Policy::automatic, kMeteredLowData, true, false, "Approved", "An approved restore may use this metered link."},
        {Policy::automatic, kBeforeFirstReport, false, false, "Offline", "No usable internet connection is available."},
        {Policy::unlimited, kBeforeFirstReport, false, false, "Offline", "No usable internet connection is available."},
    };
    for (const auto& c : cases) {
        const auto state = stateFor(c.policy, c.path, c.approved);
        const std::string name = std::string(rawValue(c.policy)) + " on " + c.path.name;
        EXPECT_EQ(state.allowsAutomaticTransfers(), c.allows) << name;
        EXPECT_EQ(state.shortStatusLabel(), c.label) << name;
        EXPECT_EQ(state.statusDescription(), c.description) << name;
        // A reason must exist exactly when transfers are blocked, so a caller can treat an empty
        // reason as permission.
        EXPECT_EQ(state.automaticTransferBlockReason().has_value(), !c.allows) << name;
    }
    // While an approval runs, background work waits for the link's own reason.
    EXPECT_EQ(stateFor(Policy::automatic, kMeteredLowData, true).automaticTransferBlockReason(),
              "Low Data Mode: automatic transfers are paused.");
    // True needs all three: the automatic policy, a metered link and no approval. The next two
    // lines each take one of these away and expect false.
    EXPECT_TRUE(stateFor(Policy::automatic, kMetered).isPausedForMeteredConnection());
    EXPECT_FALSE(stateFor(Policy::automatic, kMetered, true).isPausedForMeteredConnection());
    EXPECT_FALSE(stateFor(Policy::unlimited, kMetered).isPausedForMeteredConnection());

    // The free function throws instead of returning a verdict. The operation name passed in opens
    // the sentence and the state's own description ends it, behind a fixed prefix.
    try {
        ensureAutomaticTransfersAllowed(stateFor(Policy::custom, kOffline), "Restore");
        ADD_FAILURE() << "an offline path let a transfer start";
    } catch (const BackupEngineError& error) {
        EXPECT_STREQ(error.what(), "Internet usage failed. Restore is waiting: No usable internet connection is available.");
    }
}

// Reads settings that may be absent, hold a former name or have the wrong type, and checks that
// loading still gives a usable policy and speeds.
TEST(TessellariumInternetUsagePolicy, StoredChoicesReadWithTheirOlderNamesAndSpeedsAsStored)
{
    // An empty `stored` means the key is absent, which is a different case from a key with an
    // unknown value.
    struct Case {
        std::optional<const char*> stored;
        Policy policy;
    };
    // "unrestricted" reads as unlimited and "avoidMetered" as automatic. Names are matched with
    // their case: "Paused" is unknown and falls back to automatic, while "paused" is honoured.
    for (const Case& c : {Case{std::nullopt, Policy::automatic}, Case{"unrestricted", Policy::unlimited},
                          Case{"avoidMetered", Policy::automatic}, Case{"Paused", Policy::automatic},
                          Case{"paused", Policy::paused}, Case{"custom", Policy::custom}}) {
        // Fresh settings for each case, so that the row without a stored value does not see the
        // value of an earlier row.
        test::MemorySettings settings;
        if (c.stored)
            settings.values.insert_or_assign(TessellariumInternetUsageService::kPolicySettingsKey, plist::Value(std::string(*c.stored)));
        EXPECT_EQ(loadInternetUsageSettings(settings).policy, c.policy) << c.stored.value_or("(none)");
    }
    // The speed defaults, 20 up and 50 down, apply when the keys are absent. A stored 0 stays 0,
    // and text under a number key also reads as 0 and not as the default.
    test::MemorySettings settings;
    EXPECT_EQ(loadInternetUsageSettings(settings).customUploadMegabitsPerSecond, 20);
    EXPECT_EQ(loadInternetUsageSettings(settings).customDownloadMegabitsPerSecond, 50);
    settings.values.insert_or_assign(TessellariumInternetUsageService::kCustomUploadSettingsKey, plist::Value(0.0));
    settings.values.insert_or_assign(TessellariumInternetUsageService::kCustomDownloadSettingsKey, plist::Value(std::string("fast")));
    EXPECT_EQ(loadInternetUsageSettings(settings).customUploadMegabitsPerSecond, 0);
    EXPECT_EQ(loadInternetUsageSettings(settings).customDownloadMegabitsPerSecond, 0);

    // One megabit is 1,000,000 bits, so 20 gives 20,000,000 / 8 = 2,500,000 bytes. Negative input
    // becomes 0. 0.000004 is 4 bits, half a byte, and must give 1: 0 is what the unlimited policy
    // sends, so a tiny limit must not turn into it.
    for (const auto& [megabits, bytes] : std::vector<std::pair<double, std::int64_t>>{
             {20, 2500000}, {50, 6250000}, {0.5, 62500}, {0, 0}, {-3, 0}, {0.000004, 1}})
        EXPECT_EQ(bytesPerSecondForMegabits(megabits), bytes) << megabits;
}

// Checks a single adjustment of an automatic limit from the measured speed, the worker counts and
// the error flag, without the service or its clock.
TEST(TessellariumInternetUsagePolicy, AutomaticSpeedsClimbAndFallTheLadder)
{
    // `limit`, `speed` and `next` are in megabits per second; `healthy` counts how many of
    // `workers` are in good order.
    struct Case {
        double limit, speed;
        std::int64_t workers, healthy;
        bool error;
        double next;
    };
    // Speed over limit decides a climb: 15 of 20 is 0.75 and goes to 50, 14 of 20 is 0.7 and
    // stays. With no healthy worker, or with an error, the limit falls to 10. 0.5 and 500 are the
    // ends and hold. A limit of 7.5, between the steps, goes up to 10 or down to 2. Without
    // workers, or with an error at speed 0, nothing was really measured and the limit stays.
    for (const Case& c : {Case{20, 15, 3, 3, false, 50}, Case{20, 14, 3, 3, false, 20}, Case{20, 15, 3, 0, false, 10},
                          Case{20, 15, 1, 1, true, 10}, Case{0.5, 0.4, 1, 1, false, 1}, Case{0.5, 0.4, 1, 0, false, 0.5},
                          Case{500, 400, 2, 2, false, 500}, Case{7.5, 6, 1, 1, false, 10}, Case{7.5, 6, 1, 1, true, 2},
                          Case{20, 15, 0, 0, false, 20}, Case{20, 0, 3, 3, true, 20}})
        EXPECT_EQ(adaptedAutomaticSpeed(c.limit, c.speed, c.workers, c.healthy, c.error), c.next)
            << c.limit << " at " << c.speed << " with " << c.workers << "/" << c.healthy << (c.error ? " and an error" : "");
}

// Tests the two sources of a path separately: values as NetworkManager reports them, and the
// interface files the Linux kernel exposes, here built in a temporary directory.
TEST(NetworkPathMonitor, NetworkManagersReportAndTheKernelsInterfacesGiveThePath)
{
    const auto path = networkPathFromNetworkManager({70, 3, {32, 30, 2, 1, 13}});
    EXPECT_TRUE(path.isSatisfied);
    EXPECT_TRUE(path.isExpensive); // guessed metered (a phone's hotspot) counts as metered
    // Compared as a vector, so the order of the names counts as well as their presence.
    EXPECT_EQ(path.interfaceTypes, (std::vector<std::string>{"wifi", "wiredEthernet", "cellular", "loopback", "other"}));
    EXPECT_FALSE(networkPathFromNetworkManager({20, 2, {}}).isSatisfied);
    EXPECT_FALSE(networkPathFromNetworkManager({70, 4, {1}}).isExpensive);

    test::TemporaryDirectory net;
    // Writes one interface the way the kernel lays it out: a directory with `operstate` and `type`
    // files ending in a newline, and a `wireless` subdirectory for a wireless device.
    const auto device = [&](const char* name, const char* operstate, const char* type, bool wireless) {
        std::filesystem::create_directories(net.path() / name);
        std::ofstream(net.path() / name / "operstate") << operstate << "\n";
        std::ofstream(net.path() / name / "type") << type << "\n";
        if (wireless)
            std::filesystem::create_directories(net.path() / name / "wireless");
    };
    // Loopback is present and the wired device is down, so neither may count as a usable
    // connection.
    device("lo", "unknown", "772", false);
    device("eth0", "down", "1", false);
    EXPECT_FALSE(networkPathFromKernelInterfaces(net.path()).isSatisfied);
    // The type file holds the same "1" as for eth0, so it is the `wireless` directory that makes
    // this device "wifi".
    device("wlan0", "up", "1", true);
    const auto kernel = networkPathFromKernelInterfaces(net.path());
    EXPECT_TRUE(kernel.isSatisfied);
    EXPECT_FALSE(kernel.isExpensive);
    // eth0 is down and left out of the list. Loopback is listed, although the check before wlan0
    // existed showed that it does not satisfy the path by itself.
    EXPECT_EQ(kernel.interfaceTypes, (std::vector<std::string>{"wifi", "loopback"}));
}

// The daemon side as the policy sees it: what it was told and what it reports.
struct ScriptedDaemon {
    // One entry for each call, with the reason given. The service passes its status sentence also
    // when it lets the daemon run, so the last entry explains the current state in both cases.
    std::vector<std::pair<bool, std::string>> suspensions;
    // Holds the requests that succeeded; a request that throws adds nothing.
    std::vector<std::pair<std::int64_t, std::int64_t>> limits;
    // What the service reads back. The lambdas below update the responsiveness and the confirmed
    // limits; the tests set speeds, worker counts and the error flag by hand.
    TessellariumDaemonNetworkView view;
    bool running = false;
    // While this is set, each bandwidth request throws it as the error text; resetting it lets
    // requests succeed again.
    std::optional<std::string> bandwidthFailure;

    // The lambdas keep `this` and references to `log` and `freeze`, so all three must outlive the
    // service that holds them. In exchange a test can change `freeze` or the view after the
    // service was built and the next call sees it.
    TessellariumInternetUsageCollaborators collaborators(std::vector<std::string>& log, bool& freeze)
    {
        TessellariumInternetUsageCollaborators c;
        c.ownerFreezeIsActive = [&freeze] { return freeze; };
        c.appendActivity = [&log](const std::string& source, const std::string&, const std::string& message) {
            log.push_back(source + ": " + message);
        };
        // The result says whether the daemon runs afterwards, hence the negation. The API counts
        // as responsive as soon as the daemon runs, with no startup phase in between.
        c.setNetworkActivitySuspended = [this](bool suspended, std::string reason) -> QCoro::Task<bool> {
            suspensions.emplace_back(suspended, reason);
            running = !suspended;
            view.isApiResponsive = running;
            co_return !suspended;
        };
        c.applyBandwidthLimits = [this](std::int64_t up, std::int64_t down, bool,
                                        std::stop_token) -> QCoro::Task<void> {
            // Throws before anything is recorded, so the confirmed limits keep their old values
            // and still differ from the wanted ones, which is what makes the next tick try again.
            if (bandwidthFailure)
                throw std::runtime_error(*bandwidthFailure);
            limits.emplace_back(up, down);
            // Confirming the limits at once lets the service see that they are in force and need
            // no second request.
            view.confirmedUploadBytesPerSecond = up;
            view.confirmedDownloadBytesPerSecond = down;
            co_return;
        };
        c.daemonView = [this] { return view; };
        return c;
    }
};

// Holds a service with scripted neighbours. The service is declared last because it refers to the
// settings, the log, the flag and the daemon above it, and members are destroyed in reverse order.
struct InternetUsageService : ::testing::Test {
    // In manual mode the time moves when a test calls advance, so ticks come at exact moments and
    // no test waits in real time.
    VirtualClock::Install clock{VirtualClock::Mode::manual};
    test::MemorySettings settings;
    std::vector<std::string> log;
    bool freeze = false;
    ScriptedDaemon daemon;
    // Borrowed: the service owns the monitor, so this pointer is valid only until the service is
    // reset.
    test::ScriptedPathMonitor* monitor = nullptr;
    std::unique_ptr<TessellariumInternetUsageService> service;

    void SetUp() override
    {
        auto scripted = std::make_unique<test::ScriptedPathMonitor>();
        // The raw pointer must be taken before the move below empties `scripted`.
        monitor = scripted.get();
        service = std::make_unique<TessellariumInternetUsageService>(settings, std::move(scripted),
                                                                     daemon.collaborators(log, freeze));
    }
    void TearDown() override
    {
        // The service goes first and the loop is drained after it, so that work still queued runs
        // out while the clock, the settings and the daemon exist.
        service.reset();
        test::drainEventLoop();
    }
    // Reports a link and drains the loop, so the service's reaction is complete on return. With
    // the defaults it is a satisfied link without Low Data, and `expensive` alone chooses between
    // free and metered.
    void report(bool expensive, bool constrained = false, bool satisfied = true)
    {
        monitor->report({satisfied, expensive, constrained, {"wifi"}});
        test::drainEventLoop();
    }
};

// Walks one running service through a chain of policies and links and checks after each what the
// daemon was told, then repeats a change under an owner freeze.
TEST_F(InternetUsageService, PolicyChangesStopTheDaemonOrSendThePolicysLimits)
{
    service->startMonitoring();
    service->startMonitoring(); // the second call changes nothing
    report(false);
    // Automatic on a free link: the daemon runs with the automatic 20/20 Mbit/s.
    ASSERT_FALSE(daemon.limits.empty());
    EXPECT_EQ(daemon.limits.back(), (std::pair<std::int64_t, std::int64_t>{2500000, 2500000}));

    // Empty `limits` means that no bandwidth request may be sent in this step, not that any value
    // will do. `reason` is expected for running steps too.
    struct Step {
        std::function<void()> change;
        bool running;
        std::optional<std::pair<std::int64_t, std::int64_t>> limits;
        const char* reason;
    };
    // Each step starts where the one before ended: unlimited is set while the link is still
    // metered from the automatic step. That step changes policy and link before the loop is
    // drained, so the limits for a free link must not be sent in between. With custom speeds of 0
    // and 0.5, upload is sent as 0 and download as 500,000 / 8 = 62,500.
    const Step steps[] = {
        {[&] { service->setPolicy(Policy::paused); }, false, std::nullopt,
         "You paused all Tessellarium network transfers."},
        {[&] { service->setPolicy(Policy::custom); }, true, std::pair<std::int64_t, std::int64_t>{2500000, 6250000},
         "Caps transfers at your upload and download limits."},
        {[&] { service->setCustomSpeeds(0, 0.5); }, true, std::pair<std::int64_t, std::int64_t>{0, 62500},
         "Caps transfers at your upload and download limits."},
        {[&] { service->setPolicy(Policy::automatic), report(true); }, false, std::nullopt,
         "Metered network: automatic transfers are paused."},
        {[&] { service->setPolicy(Policy::unlimited); }, true, std::pair<std::int64_t, std::int64_t>{0, 0},
         "Uses all available speed on this internet connection."},
    };
    for (const auto& step : steps) {
        // Forgets earlier requests, so that an empty list below proves this step sent none.
        daemon.limits.clear();
        step.change();
        test::drainEventLoop();
        EXPECT_EQ(daemon.running, step.running) << step.reason;
        EXPECT_EQ(daemon.suspensions.back().second, step.reason);
        EXPECT_EQ(service->state.get().isNetworkActivitySuspended, !step.running) << step.reason;
        if (step.limits)
            EXPECT_EQ(daemon.limits.back(), *step.limits) << step.reason;
        else
            EXPECT_TRUE(daemon.limits.empty()) << step.reason;
    }
    // The policy is stored under its raw name, the form the loading test reads back.
    EXPECT_EQ(settings.string(TessellariumInternetUsageService::kPolicySettingsKey), "unlimited");
    EXPECT_EQ(std::count(log.begin(), log.end(), "Network: Internet usage policy set to Paused."), 1);

    // During an owner freeze nothing changes: not the policy, the settings, the log nor the daemon.
    freeze = true;
    // The count is enough to notice a call, since each call adds an entry even when it repeats the
    // same state.
    const auto suspensions = daemon.suspensions.size();
    service->setPolicy(Policy::paused);
    test::drainEventLoop();
    EXPECT_EQ(service->state.get().policy, Policy::unlimited);
    EXPECT_EQ(daemon.suspensions.size(), suspensions);
    EXPECT_EQ(std::count(log.begin(), log.end(), "Network: Internet usage policy set to Paused."), 1);
}

// Follows one bandwidth request through failure, retry and confirmation.
TEST_F(InternetUsageService, AFailedBandwidthRequestIsKeptForTheWindowAndRetried)
{
    service->setPolicy(Policy::custom);
    service->startMonitoring();
    // Set before the link is reported, so the first request of this test is the one that fails.
    daemon.bandwidthFailure = "renterd returned HTTP status 500: boom";
    report(false);
    EXPECT_EQ(service->state.get().lastApplyErrorDescription, "renterd returned HTTP status 500: boom");
    // A failed request must not leave a time of application, or the limits would look as if they
    // were in force.
    EXPECT_FALSE(service->state.get().lastAppliedAt);
    daemon.bandwidthFailure.reset();
    clock->advance(5s); // the next tick retries: the wanted limits differ from the confirmed ones
    test::drainEventLoop();
    EXPECT_FALSE(service->state.get().lastApplyErrorDescription);
    EXPECT_EQ(daemon.limits.back(), (std::pair<std::int64_t, std::int64_t>{2500000, 6250000}));
    // Unchanged limits that the daemon confirmed are not sent again.
    const auto sent = daemon.limits.size();
    // A further tick passes with the same wanted and confirmed limits; the count of requests must
    // stand still.
    clock->advance(5s);
    test::drainEventLoop();
    EXPECT_EQ(daemon.limits.size(), sent);
}

// Follows approvals on a metered link through refusal, sharing, repeated ends, a skipped question
// and a reload.
TEST_F(InternetUsageService, AnApprovalCoversItsOwnTransfersOnlyAndEndsWithTheLastOne)
{
    // Counts how often the person was asked, which shows the transfers that passed without a
    // question.
    int questions = 0;
    // Says yes to a restore and no to any other kind, so a transfer of another kind that gets
    // through cannot have asked.
    service->meteredTransferApprovalHandler = [&](TessellariumUserInitiatedTransferKind kind) {
        ++questions;
        return kind == TessellariumUserInitiatedTransferKind::restore;
    };
    service->startMonitoring();
    report(true);
    EXPECT_FALSE(daemon.running);

    // Refused by the person: nothing is registered.
    try {
        // The refusal arrives as an exception from the awaited task, so there is no ID to end
        // afterwards.
        test::runSync(service->beginUserInitiatedTransfer(TessellariumUserInitiatedTransferKind::seedRecovery,
                                                    "Seed recovery", false));
        ADD_FAILURE() << "a refused approval let the transfer start";
    } catch (const BackupEngineError& error) {
        EXPECT_STREQ(error.what(), "Internet usage failed. Seed recovery was cancelled before using the metered connection.");
    }
    EXPECT_FALSE(service->state.get().isUserApprovedTransferActive);

    const auto first = test::runSync(
        service->beginUserInitiatedTransfer(TessellariumUserInitiatedTransferKind::restore, "Restore", false));
    ASSERT_TRUE(first);
    // The approval has brought the stopped daemon back although the policy and the link are
    // unchanged.
    EXPECT_TRUE(daemon.running);
    EXPECT_EQ(service->state.get().shortStatusLabel(), "Approved");
    EXPECT_EQ(std::count(log.begin(), log.end(),
                         "Network: Approved Restore on the current metered or Low Data Mode connection."),
              1);
    // Background work still waits on the metered link.
    EXPECT_THROW(service->ensureAutomaticTransfersAllowed("Backup"), BackupEngineError);

    // A second transfer joins the approval without a question and holds it too.
    const auto second = test::runSync(
        service->beginUserInitiatedTransfer(TessellariumUserInitiatedTransferKind::warpDownload, "Zira materialize", false));
    ASSERT_TRUE(second);
    // Two questions: the refused seed recovery and the first restore. The handler would have
    // refused the warp download, so its success also shows that it was not asked about.
    EXPECT_EQ(questions, 2);
    service->endUserInitiatedTransfer(first);
    test::drainEventLoop();
    EXPECT_TRUE(daemon.running) << "the approval ended while a transfer still held it";
    service->endUserInitiatedTransfer(first); // a second end of the same ID only re-applies
    service->endUserInitiatedTransfer(std::nullopt);
    test::drainEventLoop();
    EXPECT_TRUE(daemon.running);
    // With the second ID gone no transfer holds the approval, so the daemon stops and the label
    // goes back to the link's own.
    service->endUserInitiatedTransfer(second);
    test::drainEventLoop();
    EXPECT_FALSE(daemon.running);
    EXPECT_EQ(service->state.get().shortStatusLabel(), "Metered");

    // Skipping the question approves at once; under paused a transfer waits with the status sentence.
    const auto skipped = test::runSync(
        service->beginUserInitiatedTransfer(TessellariumUserInitiatedTransferKind::restore, "Restore", true));
    EXPECT_TRUE(skipped);
    EXPECT_EQ(questions, 2);
    service->endUserInitiatedTransfer(skipped);
    service->setPolicy(Policy::paused);
    test::drainEventLoop();
    try {
        // The error carries the status sentence and not the cancellation text, so the policy
        // stopped the transfer and not the person's answer.
        test::runSync(service->beginUserInitiatedTransfer(TessellariumUserInitiatedTransferKind::restore, "Restore", false));
        ADD_FAILURE() << "a paused policy let a restore start";
    } catch (const BackupEngineError& error) {
        EXPECT_STREQ(error.what(), "Internet usage failed. Restore is waiting: You paused all Tessellarium network transfers.");
    }
    // reloadSettings keeps a running approval.
    service->setPolicy(Policy::automatic);
    // Taken with the question skipped, on the link that is still metered, so that an approval is
    // active when the settings are read again.
    const auto held = test::runSync(
        service->beginUserInitiatedTransfer(TessellariumUserInitiatedTransferKind::restore, "Restore", true));
    service->reloadSettings();
    EXPECT_TRUE(service->state.get().isUserApprovedTransferActive);
    service->endUserInitiatedTransfer(held);
}

// Runs the periodic adjustment through climbing, holding and falling, then shows that it rests on
// a metered link.
TEST_F(InternetUsageService, TheAdaptationLoopFollowsTheMeasuredThroughputOnTheVirtualClock)
{
    // All workers are healthy, so the trouble in the last rows can come from the error flag alone.
    daemon.view.uploaderCount = 3;
    daemon.view.healthyUploaderCount = 3;
    daemon.view.downloaderCount = 2;
    daemon.view.healthyDownloaderCount = 2;
    service->startMonitoring();
    report(false);
    // Each row: the throughput measured for the next 5 s, and the limits the loop has reached after it.
    struct Row {
        double upload, download;
        bool trouble;
        double uploadLimit, downloadLimit;
    };
    // The loop's first step ran when monitoring started, with nothing measured yet: the next
    // adjustments come 15, 30 and 45 s later.
    const Row script[] = {
        {15, 5, false, 20, 20},  // 5 s
        {15, 5, false, 20, 20},  // 10 s
        {15, 5, false, 50, 20},  // 15 s: 0.75 of 20 climbs, 0.25 stays
        {40, 5, false, 50, 20},
        {40, 5, false, 50, 20},
        {40, 5, false, 100, 20}, // 30 s: 0.8 of 50 climbs again
        {40, 5, true, 100, 20},
        {40, 5, true, 100, 20},
        {40, 5, true, 50, 10},   // 45 s: a daemon error puts both directions in trouble
    };
    // The measurements are set before the clock moves, because the tick that falls due reads the
    // view at that moment. The error is present from the seventh row on but changes nothing until
    // the adjustment at 45 s.
    for (std::size_t i = 0; i < std::size(script); ++i) {
        const auto& row = script[i];
        daemon.view.uploadSpeedMegabitsPerSecond = row.upload;
        daemon.view.downloadSpeedMegabitsPerSecond = row.download;
        daemon.view.hasError = row.trouble;
        clock->advance(5s);
        test::drainEventLoop();
        EXPECT_EQ(service->state.get().automaticUploadMegabitsPerSecond, row.uploadLimit) << "step " << i;
        EXPECT_EQ(service->state.get().automaticDownloadMegabitsPerSecond, row.downloadLimit) << "step " << i;
    }
    // The lowered limits also reached the daemon: 50 Mbit/s is 6,250,000 bytes and 10 Mbit/s is
    // 1,250,000.
    EXPECT_EQ(daemon.limits.back(), (std::pair<std::int64_t, std::int64_t>{6250000, 1250000}));

    // On a metered link nothing is adjusted, and every tick keeps the daemon stopped.
    report(true);
    // The time of the last adjustment is compared instead of the limits, so an adjustment that
    // happened to keep a limit would be noticed too.
    const auto adjustedAt = service->state.get().lastAutomaticAdjustmentAt;
    daemon.view.uploadSpeedMegabitsPerSecond = 1000;
    // 20 s is longer than the 15 s between adjustments, so one would fall due on a free link.
    clock->advance(20s);
    test::drainEventLoop();
    EXPECT_EQ(service->state.get().lastAutomaticAdjustmentAt, adjustedAt);
    EXPECT_FALSE(daemon.running);
}

} // namespace
