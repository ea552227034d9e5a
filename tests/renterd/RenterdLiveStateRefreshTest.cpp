// The refresh of the live state on a service: coalescing and polling on the virtual clock, one pass
// against a scripted daemon, the record's small writers, the worthwhile-pruning journal and the
// serialised pruning switch, and the protected objects' health cache.
#include "core/TessellariumOperationGate.h"
#include "core/runtime/AsyncMutex.h"
#include "core/runtime/Continuation.h"
#include "core/runtime/TaskHandle.h"
#include "renterd/RenterdServiceError.h"
#include "renterd/internet/RenterdNetworkPolicyControl.h"
#include "renterd/livestate/RenterdWorthwhilePruning.h"
#include "renterd/objects/RenterdObjectTransfer.h"
#include "renterd/records/RenterdTransferStatisticsRecords.h"
#include "renterd/supervisor/RenterdLaunchConfiguration.h"
#include "tests/renterd/RenterdServiceFixture.h"
#include "tests/support/Failures.h"
#include "tests/support/FileContents.h"
#include "tests/support/RunSync.h"

#include <algorithm>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>

using namespace tess;
using namespace tess::test;
using namespace std::chrono_literals;
using Json = nlohmann::json;

namespace {

QCoro::Task<void> outcomeInto(QCoro::Task<bool> task, std::optional<bool>& outcome)
{
    outcome = co_await std::move(task);
}

struct LiveStateRefreshFixture : ServiceFixture {
    TessellariumOperationGateState gate;
    // The passes that ran, by the address they were given; a pass waits on `release` when gated.
    std::vector<std::string> passes;
    bool gatesPasses = false;
    std::vector<Continuation<void>> pending;

    void makeCountingService()
    {
        auto c = collaborators();
        c.operationGateState = [this] { return gate; };
        c.liveStateRefreshPass = [this](RenterdLaunchConfiguration configuration, std::string,
                                        std::stop_token) -> QCoro::Task<void> {
            passes.push_back(configuration.httpAddress);
            if (gatesPasses) {
                Continuation<void> release;
                pending.push_back(release);
                co_await release;
            }
        };
        service = std::make_unique<RenterdService>(settings, true, std::move(c));
    }
    void makeScriptedService()
    {
        auto c = collaborators();
        c.operationGateState = [this] { return gate; };
        service = std::make_unique<RenterdService>(settings, true, std::move(c));
    }
    RenterdLaunchConfiguration configurationAt(const std::string& address)
    {
        auto configuration = service->currentLaunchConfiguration();
        configuration.httpAddress = address;
        return configuration;
    }
    void releaseNextPass()
    {
        ASSERT_FALSE(pending.empty());
        auto next = pending.front();
        pending.erase(pending.begin());
        next.resume();
        drainEvents();
    }
    const RenterdLiveState& state() const { return service->liveState.get(); }
    RenterdLiveStateRefresher& refresher() const { return service->liveStateRefresher(); }
    bool logged(const std::string& kind, const std::string& prefix) const
    {
        return std::any_of(log.begin(), log.end(), [&](const LogEntry& e) {
            return e.kind == kind && e.message.rfind(prefix, 0) == 0;
        });
    }
};

} // namespace

TEST_F(LiveStateRefreshFixture, ABurstOfRequestsRunsAtMostTwoPassesWithTheNewestRequest)
{
    makeCountingService();
    gatesPasses = true;
    const auto firstConfiguration = configurationAt("first");
    auto first = TaskHandle<void>::start([&](std::stop_token token) {
        return refresher().refreshLiveState(firstConfiguration, password, token);
    });
    ASSERT_TRUE(runEventsUntil([&] { return passes.size() == 1; }));
    ASSERT_EQ(passes, std::vector<std::string>{"first"});
    // Requests made while the drain runs return at once; only the newest is served.
    runSync(refresher().refreshLiveState(configurationAt("second"), password));
    runSync(refresher().refreshLiveState(configurationAt("third"), password));
    EXPECT_TRUE(refresher().isRefreshingLiveState());
    releaseNextPass();
    ASSERT_EQ(passes, (std::vector<std::string>{"first", "third"}));
    // One that arrives during the second pass is dropped when the drain ends.
    runSync(refresher().refreshLiveState(configurationAt("fourth"), password));
    // A waiter that joins now returns once the pass that was running completes.
    auto waiter = TaskHandle<void>::start(
        [this](std::stop_token token) { return refresher().requestLiveStateRefresh(true, token); });
    drainEvents();
    EXPECT_FALSE(waiter.isFinished());
    releaseNextPass();
    timers->advance(50ms); // the waiter looks at the count every 50 ms
    ASSERT_TRUE(runEventsUntil([&] { return first.isFinished() && waiter.isFinished(); }));
    EXPECT_EQ(passes, (std::vector<std::string>{"first", "third"}));
    EXPECT_EQ(refresher().completedLiveStateRefreshGeneration(), 2u);
    EXPECT_FALSE(refresher().isRefreshingLiveState());

    // A waiter that starts the drain itself returns when that drain has run.
    gatesPasses = false;
    runSync(refresher().requestLiveStateRefresh(true));
    EXPECT_EQ(refresher().completedLiveStateRefreshGeneration(), 3u);
    // Under the owner freeze nothing runs.
    const auto frozen = configurationAt("frozen");
    freeze = true;
    runSync(refresher().requestLiveStateRefresh(true));
    runSync(refresher().refreshLiveState(frozen, password));
    EXPECT_EQ(passes.size(), 3u);
}

// What a caller just changed on the daemon shows only in a pass begun after the change: a pass already
// running may have read the daemon before it. The refresh begun now waits for such a later pass, also
// when the running drain is in its last pass and ends without the request.
TEST_F(LiveStateRefreshFixture, ARefreshBegunNowReturnsOnlyAfterAPassThatBeganAfterIt)
{
    makeCountingService();
    gatesPasses = true;
    const auto before = configurationAt("before");
    auto running = TaskHandle<void>::start(
        [&](std::stop_token token) { return refresher().refreshLiveState(before, password, token); });
    ASSERT_TRUE(runEventsUntil([&] { return passes.size() == 1; }));
    const auto after = configurationAt("after");
    auto waiter = TaskHandle<void>::start(
        [&](std::stop_token token) { return refresher().refreshLiveStateBegunNow(after, password, token); });
    drainEvents();
    releaseNextPass();
    timers->advance(50ms);
    drainEvents();
    EXPECT_FALSE(waiter.isFinished()) << "the pass that was running when it was asked for was enough";
    ASSERT_EQ(passes, (std::vector<std::string>{"before", "after"}));
    releaseNextPass();
    timers->advance(50ms);
    ASSERT_TRUE(runEventsUntil([&] { return running.isFinished() && waiter.isFinished(); }));

    // A drain in its last pass: the request it drops is run by the waiter itself.
    auto draining = TaskHandle<void>::start([&](std::stop_token token) {
        return refresher().refreshLiveState(configurationAt("first"), password, token);
    });
    ASSERT_TRUE(runEventsUntil([&] { return passes.size() == 3; }));
    runSync(refresher().refreshLiveState(configurationAt("last"), password));
    releaseNextPass();
    ASSERT_EQ(passes.back(), "last");
    auto late = TaskHandle<void>::start([&](std::stop_token token) {
        return refresher().refreshLiveStateBegunNow(configurationAt("late"), password, token);
    });
    drainEvents();
    releaseNextPass();
    ASSERT_TRUE(runEventsUntil([&] { return draining.isFinished(); }));
    EXPECT_FALSE(late.isFinished());
    timers->advance(50ms);
    ASSERT_TRUE(runEventsUntil([&] { return passes.size() == 5; }));
    EXPECT_EQ(passes.back(), "late");
    EXPECT_FALSE(late.isFinished());
    releaseNextPass();
    ASSERT_TRUE(runEventsUntil([&] { return late.isFinished(); }));
    EXPECT_EQ(passes.size(), 5u);
}

// Each uploaded file ends its own session inside the scan pass's: such a nested end starts its
// refresh beside the next upload instead of waiting for the pass, and none while a pass runs or
// within a second of the last one. The outermost end still waits for its pass.
TEST_F(LiveStateRefreshFixture, ANestedSessionsEndRefreshesBesideTheNextUploadAndTheOutermostWaits)
{
    makeCountingService();
    gatesPasses = true;
    auto& transfer = service->objectTransfer();
    transfer.restoreDurableBackupUploadSessionAfterRestart(); // the outer session
    const auto uploadOneFile = [&] {
        runSync(transfer.beginDurableBackupUploadSession({}));
        runSync(transfer.endDurableBackupUploadSession());
        EXPECT_EQ(transfer.durableBackupUploadSessionDepth(), 1);
    };

    uploadOneFile();
    ASSERT_TRUE(runEventsUntil([&] { return passes.size() == 1; })) << "the end returned before its pass";
    uploadOneFile();
    releaseNextPass();
    EXPECT_EQ(passes.size(), 1u) << "an end while a pass runs asks for no other";
    uploadOneFile();
    drainEvents();
    EXPECT_EQ(passes.size(), 1u) << "nor one within a second of the last";
    timers->advance(1s);
    uploadOneFile();
    ASSERT_TRUE(runEventsUntil([&] { return passes.size() == 2; }));
    releaseNextPass();

    timers->advance(1s);
    auto outermost = TaskHandle<void>::start(
        [&](std::stop_token token) { return transfer.endDurableBackupUploadSession(token); });
    ASSERT_TRUE(runEventsUntil([&] { return passes.size() == 3; }));
    EXPECT_FALSE(outermost.isFinished());
    releaseNextPass();
    EXPECT_TRUE(runEventsUntil([&] { return outermost.isFinished(); }));
    EXPECT_EQ(transfer.durableBackupUploadSessionDepth(), 0);
}

TEST_F(LiveStateRefreshFixture, PollingFollowsTheRecordAndTheGateOnTheVirtualClock)
{
    makeCountingService();
    struct Case {
        const char* name;
        std::function<void(RenterdLiveState&, TessellariumOperationGateState&)> set;
        std::chrono::milliseconds pause;
    };
    const auto at = timers->now();
    const std::vector<Case> cases = {
        {"silent daemon, nothing happening", [](auto&, auto&) {}, 15000ms},
        {"silent daemon, an operation running",
         [](auto&, auto& g) { g.activeKind = TessellariumOperationKind::backup; }, 1000ms},
        {"finalising uploads", [](auto& s, auto&) { s.isAwaitingUploadFinalization = true; }, 500ms},
        {"syncing", [](auto& s, auto&) { s.isApiResponsive = true; }, 10000ms},
        {"syncing under an operation",
         [](auto& s, auto& g) {
             s.isApiResponsive = true;
             g.activeKind = TessellariumOperationKind::backup;
         },
         10000ms},
        {"synced under an operation",
         [](auto& s, auto& g) {
             s.isApiResponsive = s.isConsensusSynced = true;
             g.activeKind = TessellariumOperationKind::backup;
         },
         1000ms},
        {"pruning", [](auto& s, auto&) { s.isAutopilotPruning = true; }, 1000ms},
        {"a foreground request waits",
         [](auto&, auto& g) { g.pendingForegroundKind = TessellariumOperationKind::backupRestore; }, 1000ms},
        {"upload seen 2.5 s ago", [at](auto& s, auto&) { s.lastNetworkHostUploadActivityAt = at - 2500ms; }, 1000ms},
        {"old upload, recent download",
         [at](auto& s, auto&) {
             s.lastNetworkHostUploadActivityAt = at - 60s;
             s.lastNetworkHostDownloadActivityAt = at - 1s;
         },
         1000ms},
        {"activity in the future", [at](auto& s, auto&) { s.lastNetworkHostUploadActivityAt = at + 1s; }, 15000ms},
    };
    for (const auto& c : cases) {
        RenterdLiveState s = RenterdLiveState::initial();
        TessellariumOperationGateState g;
        c.set(s, g);
        EXPECT_EQ(RenterdLiveStateRefresher::liveStateRefreshPause(g, s, at), c.pause) << c.name;
    }

    // The polling task: a pass at once, then one per interval of the virtual clock.
    const auto advance = [&](int seconds) {
        for (int i = 0; i < seconds * 10; ++i) {
            timers->advance(100ms);
            drainEvents();
        }
    };
    refresher().scheduleLiveStateRefresh(configurationAt("poll"), password);
    drainEvents();
    EXPECT_EQ(passes.size(), 1u);
    advance(44);
    EXPECT_EQ(passes.size(), 3u); // at 0, 15 and 30 s
    gate.activeKind = TessellariumOperationKind::backup;
    advance(1); // the 45 s pass sees the busy gate and polls every second from then on
    advance(3);
    EXPECT_EQ(passes.size(), 7u);
    // Scheduling again leaves one task, with the new configuration.
    refresher().scheduleLiveStateRefresh(configurationAt("again"), password);
    drainEvents();
    advance(1);
    EXPECT_EQ(passes.back(), "again");
    EXPECT_EQ(std::count(passes.begin(), passes.end(), "poll"), 7);
    refresher().stopRefresh();
}

TEST_F(LiveStateRefreshFixture, APassReadsTheDaemonsFiguresAndToleratesAShortSilence)
{
    makeScriptedService();
    refresher().setConfigurationPolicyStepsEnabled(false);
    bool busAnswers = true;
    std::string wallet = R"({"spendable":"0","confirmed":"007","address":"addr:1","scanHeight":90})";
    server.setHandler([&](const ScriptedHttpServer::Received& r, const std::shared_ptr<ScriptedHttpServer::Connection>& c) {
        const auto& t = r.target;
        if (t == "/api/bus/state")
            return c->respond(busAnswers ? 200 : 503,
                              busAnswers ? R"({"network":"zen","version":"v2","commit":"abc"})" : "busy");
        if (t == "/api/bus/consensus/state")
            return c->respond(200, R"({"blockHeight":100,"synced":true,"lastBlockTime":"2025-01-01T00:00:00Z"})");
        if (t == "/api/bus/wallet")
            return c->respond(200, wallet);
        if (t == "/api/autopilot/state")
            return c->respond(200, R"({"enabled":true,"migrating":false,"pruning":false,"scanning":true})");
        if (t == "/api/bus/autopilot")
            return c->respond(200, R"({"enabled":false,"contracts":{"period":"6048","renewWindow":-5,"prune":"no"}})");
        if (t == "/api/bus/settings/upload")
            return c->respond(200, R"({"packing":{"enabled":true},"redundancy":{"minShards":10,"totalShards":8}})");
        if (t == "/api/worker/stats/uploads")
            return c->respond(200, R"({"avgUploadSpeedMbps":40,"healthyUploaders":3,"numUploaders":4,"uploadersStats":[]})");
        if (t == "/api/worker/stats/downloads")
            return c->respond(200, R"({"avgDownloadSpeedMbps":-1,"healthyDownloaders":-2,"numDownloaders":5})");
        if (t == "/api/worker/settings/bandwidth")
            return c->respond(200, R"({"uploadBytesPerSecond":2500000,"downloadBytesPerSecond":0,"paused":false,)"
                                   R"("uploadBytesTransferred":1000,"downloadBytesTransferred":50})");
        if (t == "/api/worker/accounts")
            return c->respond(200, R"([{"id":"a","requiresSync":false},{"id":"b","requiresSync":true},{"id":"c"}])");
        if (t == "/api/bus/contracts?filtermode=active")
            return c->respond(200, R"([{"id":"c1","hostKey":"h1","size":10,"contractPrice":"1",)"
                                   R"("spending":{"uploads":"0","deletions":"0","fundAccount":"0","sectorRoots":"0"},)"
                                   R"("usability":"good","state":"active","windowStart":7}])");
        c->respond(404, "not found");
    });
    const auto configuration = configurationAt(address());
    runSync(refresher().performLiveStateRefreshPass(configuration, password));

    EXPECT_TRUE(state().isApiResponsive);
    EXPECT_EQ(state().blockHeight, 100);
    EXPECT_EQ(state().walletConfirmedBalanceHastings, "7");
    EXPECT_EQ(state().accountState.confirmedWalletBalanceHastings, "7");
    EXPECT_EQ(state().walletAddress, "addr:1");
    EXPECT_TRUE(state().hasLoadedWalletState);
    // The configuration document overrides the autopilot state's flag; lenient integers, a prune
    // that is not a Bool counts as on.
    EXPECT_FALSE(state().isAutopilotEnabled);
    EXPECT_TRUE(state().isAutopilotScanning);
    EXPECT_EQ(state().contractPeriodBlocks, 6048);
    EXPECT_EQ(state().renewWindowBlocks, 0);
    EXPECT_TRUE(state().isContractPruningEnabled);
    EXPECT_EQ(state().minimumRequiredUploadShardCount, 10);
    EXPECT_EQ(state().requiredUploadShardCount, 10);
    // 40 Mbit/s under a limit of 2.5 MB/s shows 20; the reported speed stays.
    EXPECT_DOUBLE_EQ(state().networkUploadSpeedMegabitsPerSecond, 20);
    EXPECT_DOUBLE_EQ(state().networkReportedUploadSpeedMegabitsPerSecond, 40);
    EXPECT_DOUBLE_EQ(state().networkReportedDownloadSpeedMegabitsPerSecond, 0);
    EXPECT_EQ(state().networkHealthyDownloaderCount, 0);
    EXPECT_EQ(state().bandwidthUploadBytesPerSecond, 2500000);
    EXPECT_EQ(state().networkHostUploadBytesTransferred, 1000u);
    EXPECT_FALSE(state().lastNetworkHostUploadActivityAt); // the first answer only sets the baseline
    EXPECT_EQ(state().uploadWorkerAccountReadyCount, 2);
    EXPECT_EQ(state().uploadWorkerAccountRequiresSyncCount, 1);
    EXPECT_EQ(state().uploadWorkerAccountRequiredReadyCount, 3);
    EXPECT_EQ(state().activeContractCount, 1);
    EXPECT_EQ(state().goodContractCount, 1);
    EXPECT_EQ(state().activeContractWindowStartHeights, std::vector<std::uint64_t>{7});
    // The storage accounting failed (no prunable list here): its figures stay as they were.
    EXPECT_FALSE(state().lastAccountingSnapshotDate);
    // The persisted configuration learns the wallet's address.
    EXPECT_EQ(service->currentLaunchConfiguration().generatedWalletAddress, "addr:1");
    // The pass ended with the consensus size check, due at the first refresh: without a consensus.db to
    // measure, the next one is a day away.
    EXPECT_EQ(state().nextAutomaticConsensusDatabaseSizeCheckAt, now() + 86400s);

    // The API falls silent: a daemon that answered within the last 15 s is believed alive and its
    // failures are absorbed; after that they are shown.
    busAnswers = false;
    timers->advance(5s);
    runSync(refresher().performLiveStateRefreshPass(configuration, password));
    EXPECT_TRUE(state().isApiResponsive);
    EXPECT_FALSE(state().lastErrorDescription);
    service->supervisor().requestTermination();
    timers->advance(9s);
    runSync(refresher().performLiveStateRefreshPass(configuration, password));
    EXPECT_TRUE(state().isApiResponsive);
    timers->advance(2s);
    runSync(refresher().performLiveStateRefreshPass(configuration, password));
    EXPECT_FALSE(state().isApiResponsive);
    EXPECT_FALSE(state().isConsensusSynced);
    EXPECT_DOUBLE_EQ(state().networkUploadSpeedMegabitsPerSecond, 0);
    EXPECT_EQ(state().currentOperationDescription, "Stopping renterd...");

    // A balance that is no amount is the last error and ends the pass.
    busAnswers = true;
    wallet = R"({"spendable":"1","confirmed":"12a","address":"addr:1","scanHeight":90})";
    runSync(refresher().performLiveStateRefreshPass(configuration, password));
    EXPECT_EQ(state().lastErrorDescription, "renterd returned an invalid API response.");
    EXPECT_EQ(state().walletConfirmedBalanceHastings, "7");
    EXPECT_EQ(state().accountState.confirmedWalletBalanceHastings, "7");
}

TEST_F(LiveStateRefreshFixture, NewLimitsShowAtOnceAndCapTheSpeedsShown)
{
    makeScriptedService();
    server.setHandler([&](const ScriptedHttpServer::Received& r,
                          const std::shared_ptr<ScriptedHttpServer::Connection>& c) {
        if (r.target != "/api/worker/settings/bandwidth" || r.method != "PUT")
            return c->respond(404, "not found");
        auto echoed = nlohmann::json::parse(r.body);
        echoed["uploadBytesTransferred"] = 700;
        echoed["downloadBytesTransferred"] = 30;
        c->respond(200, echoed.dump());
    });
    (void)service->persistLaunchConfiguration(configurationAt(address()));
    service->updateLiveState([](RenterdLiveState& s) {
        s.networkUploadSpeedMegabitsPerSecond = 40;
        s.networkDownloadSpeedMegabitsPerSecond = 40;
    });

    // 125,000 bytes a second is one megabit: the 40 shown falls to it before any refresh pass.
    runSync(service->networkPolicyControl().applyBandwidthLimits(125000, 0, false));
    EXPECT_EQ(state().bandwidthUploadBytesPerSecond, 125000);
    EXPECT_EQ(state().bandwidthDownloadBytesPerSecond, 0);
    EXPECT_EQ(state().bandwidthSettingsUpdatedAt, now());
    EXPECT_DOUBLE_EQ(state().networkUploadSpeedMegabitsPerSecond, 1);
    EXPECT_DOUBLE_EQ(state().networkDownloadSpeedMegabitsPerSecond, 40);
    EXPECT_EQ(state().networkHostUploadBytesTransferred, 700u);
    EXPECT_EQ(state().networkHostDownloadBytesTransferred, 30u);

    runSync(service->networkPolicyControl().applyBandwidthLimits(0, 0, true));
    EXPECT_TRUE(state().isBandwidthPaused);
    EXPECT_DOUBLE_EQ(state().networkDownloadSpeedMegabitsPerSecond, 0);
}

// A limit below nothing goes out as no limit; an answer that does not echo what was sent is refused
// and the limits shown stay the ones the daemon last confirmed.
TEST_F(LiveStateRefreshFixture, LimitsTheDaemonDoesNotConfirmLeaveTheConfirmedOnesShown)
{
    makeScriptedService();
    std::vector<nlohmann::json> sent;
    std::optional<std::string> answer;
    server.setHandler([&](const ScriptedHttpServer::Received& r,
                          const std::shared_ptr<ScriptedHttpServer::Connection>& c) {
        if (r.target != "/api/worker/settings/bandwidth" || r.method != "PUT")
            return c->respond(404, "not found");
        sent.push_back(nlohmann::json::parse(r.body));
        c->respond(200, answer.value_or(r.body));
    });
    (void)service->persistLaunchConfiguration(configurationAt(address()));

    runSync(service->networkPolicyControl().applyBandwidthLimits(-5, 2500000, false));
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0], nlohmann::json::parse(R"({"uploadBytesPerSecond":0,"downloadBytesPerSecond":2500000,"paused":false})"));
    EXPECT_EQ(state().bandwidthUploadBytesPerSecond, 0);
    EXPECT_EQ(state().bandwidthDownloadBytesPerSecond, 2500000);
    const auto confirmedAt = state().bandwidthSettingsUpdatedAt;
    ASSERT_TRUE(confirmedAt);

    answer = R"({"uploadBytesPerSecond":125000,"downloadBytesPerSecond":2500000,"paused":true})";
    const auto error = test::errorOf<RenterdServiceError>(
        failureOf([&] { runSync(service->networkPolicyControl().applyBandwidthLimits(125000, 0, false)); }));
    ASSERT_TRUE(error);
    EXPECT_TRUE(error->is(RenterdServiceError::Kind::invalidResponse));
    EXPECT_EQ(state().bandwidthUploadBytesPerSecond, 0);
    EXPECT_EQ(state().bandwidthDownloadBytesPerSecond, 2500000);
    EXPECT_FALSE(state().isBandwidthPaused);
    EXPECT_EQ(state().bandwidthSettingsUpdatedAt, confirmedAt);
}

TEST_F(LiveStateRefreshFixture, LimitsSetWhileAPassReadsThemAreNotUndoneByItsOlderAnswer)
{
    makeScriptedService();
    refresher().setConfigurationPolicyStepsEnabled(false);
    std::shared_ptr<ScriptedHttpServer::Connection> heldRead;
    server.setHandler([&](const ScriptedHttpServer::Received& r,
                          const std::shared_ptr<ScriptedHttpServer::Connection>& c) {
        if (r.target == "/api/worker/settings/bandwidth" && r.method == "GET")
            return void(heldRead = c);
        if (r.target == "/api/worker/settings/bandwidth")
            return c->respond(200, r.body);
        if (r.target == "/api/bus/state")
            return c->respond(200, R"({"network":"zen","version":"v2","commit":"abc"})");
        if (r.target == "/api/bus/consensus/state")
            return c->respond(200,
                              R"({"blockHeight":100,"synced":true,"lastBlockTime":"2025-01-01T00:00:00Z"})");
        c->respond(404, "not found");
    });
    const auto configuration = service->persistLaunchConfiguration(configurationAt(address()));
    auto pass = TaskHandle<void>::start([&](std::stop_token) -> QCoro::Task<void> {
        co_await refresher().performLiveStateRefreshPass(configuration, password);
    });
    ASSERT_TRUE(driveEventLoopUntilWithin([&] { return heldRead != nullptr; }));

    // The internet usage policy sets new limits while the pass's read of the old ones is out.
    runSync(service->networkPolicyControl().applyBandwidthLimits(1000, 2000, false));
    heldRead->respond(200, R"({"uploadBytesPerSecond":2500000,"downloadBytesPerSecond":0,"paused":true})");
    ASSERT_TRUE(driveEventLoopUntilWithin([&] { return pass.isFinished(); }));
    EXPECT_NE(state().bandwidthUploadBytesPerSecond, 2500000);
    EXPECT_FALSE(state().isBandwidthPaused);
}

TEST_F(LiveStateRefreshFixture, TheRecordsSmallWritersCountersSpeedsDrainAndSpending)
{
    makeScriptedService();
    auto& r = refresher();
    RenterdBandwidthSettingsResponse counters;
    counters.uploadBytesTransferred = 100;
    counters.downloadBytesTransferred = 100;
    const auto t0 = timers->now();
    r.recordHostTransferCounters(counters, t0);
    EXPECT_FALSE(state().lastNetworkHostUploadActivityAt);
    counters.uploadBytesTransferred = 101;
    r.recordHostTransferCounters(counters, t0 + 1s);
    EXPECT_EQ(state().lastNetworkHostUploadActivityAt, t0 + 1s);
    r.recordHostTransferCounters(counters, t0 + 2s); // unchanged: the date stays
    EXPECT_EQ(state().lastNetworkHostUploadActivityAt, t0 + 1s);
    counters.uploadBytesTransferred = 5; // the daemon restarted
    r.recordHostTransferCounters(counters, t0 + 3s);
    EXPECT_FALSE(state().lastNetworkHostUploadActivityAt);

    service->updateLiveState([](RenterdLiveState& s) {
        s.networkUploadSpeedMegabitsPerSecond = -3;
        s.networkDownloadSpeedMegabitsPerSecond = 40;
    });
    r.capNetworkSpeedsToBandwidthLimits();
    EXPECT_DOUBLE_EQ(state().networkUploadSpeedMegabitsPerSecond, 0);
    EXPECT_DOUBLE_EQ(state().networkDownloadSpeedMegabitsPerSecond, 40);
    service->updateLiveState([](RenterdLiveState& s) { s.isBandwidthPaused = true; });
    r.capNetworkSpeedsToBandwidthLimits();
    EXPECT_DOUBLE_EQ(state().networkDownloadSpeedMegabitsPerSecond, 0);

    // The drain: 3,000,000 pending bytes fall to 1,000,000 in one second.
    service->updateLiveState([](RenterdLiveState& s) {
        s.isAwaitingUploadFinalization = true;
        s.backupBucketBufferedPackedBytesUsed = 3'000'000;
    });
    r.sampleObservedUploadDrain();
    timers->advance(1s);
    service->updateLiveState([](RenterdLiveState& s) { s.backupBucketBufferedPackedBytesUsed = 1'000'000; });
    r.sampleObservedUploadDrain();
    EXPECT_DOUBLE_EQ(state().observedNetworkUploadBytesPerSecond, 2'000'000);
    timers->advance(40ms);
    service->updateLiveState([](RenterdLiveState& s) { s.backupBucketBufferedPackedBytesUsed = 0; });
    r.sampleObservedUploadDrain();
    EXPECT_DOUBLE_EQ(state().observedNetworkUploadBytesPerSecond, 2'000'000); // too close to measure

    // Spending: the first recorded snapshot is the baseline; later ones log each category that cost.
    RenterdNetworkUsageAndSpendingSnapshot snapshot;
    snapshot.activeContractCount = 3;
    snapshot.contractPriceHastings = snapshot.uploadSpendHastings = snapshot.deletionSpendHastings = "0";
    snapshot.fundAccountSpendHastings = snapshot.sectorRootsSpendHastings = "0";
    r.recordStorageAccounting(snapshot);
    EXPECT_TRUE(state().lastAccountingSnapshotDate);
    r.recordStorageAccounting(snapshot);
    EXPECT_EQ(state().spendActivityCountSinceLaunch, 0);
    snapshot.fundAccountSpendHastings = "1500000000000000000000000";
    r.recordStorageAccounting(snapshot);
    EXPECT_EQ(state().spendActivityCountSinceLaunch, 1);
    EXPECT_EQ(state().lastSpendActivityDescription, "1.5000 SC \u2022 worker account funding");
    EXPECT_EQ(log.back().message, "ZIRE 1.5000 SC - worker account funding - funds renterd upload workers");

    r.recordPrunedBytes(0, 5);
    EXPECT_FALSE(state().lastObservedPruneDate);
    r.recordPrunedBytes(1'000'000, 5);
    r.recordPrunedBytes(2'000'000, 0);
    EXPECT_EQ(state().networkPrunedBytesSinceLaunch, 3'000'000u);
    EXPECT_EQ(log.back().message,
              "ZIRE PRUNE reclaimed 2.0 MB in one bounded idle contract pass. Remaining reclaimable: Zero KB.");
}

// A stored request dated after the clock's now (its date came back from seconds with a fraction, or the
// clock stepped back) still takes the next request: the update is never dated before the request, which
// the journal's own check would refuse as unsafe to resume and so stop the cleanup.
TEST_F(LiveStateRefreshFixture, ARequestAfterTheClockSteppedBackStillSavesItsJournal)
{
    makeScriptedService();
    auto& pruning = refresher().worthwhilePruning();
    RenterdWorthwhilePruningJournal journal;
    journal.requestedAt = timers->now() + std::chrono::seconds(5);
    journal.updatedAt = journal.requestedAt;
    journal.reason = "Deleted tessellarium/a.";
    journal.thresholdBytes = 251658240;
    ASSERT_TRUE(pruning.saveWorthwhilePruningJournal(journal));
    const auto requestedAt = pruning.loadWorthwhilePruningJournal()->requestedAt;

    pruning.requestWorthwhilePruning("Deleted tessellarium/b.");
    EXPECT_EQ(state().worthwhilePruningStatus, "Waiting for a worthwhile idle cleanup batch");
    const auto stored = pruning.loadWorthwhilePruningJournal();
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->reason, "Deleted tessellarium/b.");
    EXPECT_EQ(stored->requestedAt, requestedAt);
    EXPECT_GE(stored->updatedAt, stored->requestedAt);
    EXPECT_FALSE(logged("error", "Storage cleanup stopped because its ownership journal could not be saved exactly: "
                                 "Worthwhile-pruning journal values are not safe to resume."));
}

TEST_F(LiveStateRefreshFixture, AnInvalidJournalIsRefusedAndTheStoredOneStaysTheLastValidOne)
{
    makeScriptedService();
    auto& pruning = refresher().worthwhilePruning();
    RenterdWorthwhilePruningJournal journal;
    journal.requestedAt = timers->now();
    journal.updatedAt = timers->now();
    journal.reason = "Deleted tessellarium/a.";
    journal.thresholdBytes = 251658240;
    ASSERT_TRUE(pruning.saveWorthwhilePruningJournal(journal));
    const auto stored = settings.data(RenterdWorthwhilePruning::kJournalSettingsKey);
    ASSERT_TRUE(stored);

    // A journal that would not load is never written: the file keeps the last valid journal and the
    // failure is shown and logged.
    auto invalid = journal;
    invalid.thresholdBytes = 0;
    EXPECT_FALSE(pruning.saveWorthwhilePruningJournal(invalid));
    EXPECT_EQ(settings.data(RenterdWorthwhilePruning::kJournalSettingsKey), stored);
    EXPECT_EQ(state().worthwhilePruningStatus, "Cleanup journal could not be saved");
    EXPECT_EQ(state().worthwhilePruningPresentationCondition, RenterdWorthwhilePruningPresentationCondition::needsAttention);
    EXPECT_TRUE(logged("error", "Storage cleanup stopped because its ownership journal could not be saved exactly: "
                                "Worthwhile-pruning journal values are not safe to resume."));
    EXPECT_EQ(pruning.loadWorthwhilePruningJournal(), journal);

    // An unreadable stored value is reported once and left as it is.
    const std::string broken = R"({"version":4})";
    settings.setValue(plist::Value(std::vector<std::uint8_t>(broken.begin(), broken.end())),
                      RenterdWorthwhilePruning::kJournalSettingsKey);
    const auto before = log.size();
    EXPECT_FALSE(pruning.loadWorthwhilePruningJournal());
    EXPECT_FALSE(pruning.loadWorthwhilePruningJournal());
    EXPECT_EQ(log.size(), before + 1);
    EXPECT_EQ(log.back().message, "Storage cleanup stopped because its persisted ownership journal is unreadable. No "
                                  "cleanup was started: Unsupported worthwhile-pruning journal version.");
    EXPECT_EQ(state().worthwhilePruningStatus, "Cleanup journal needs attention");
    // Nothing acts on it: a request changes nothing.
    pruning.requestWorthwhilePruning("Deleted tessellarium/b.");
    EXPECT_TRUE(settings.data(RenterdWorthwhilePruning::kJournalSettingsKey));
    EXPECT_FALSE(pruning.loadWorthwhilePruningJournal());
}

TEST_F(LiveStateRefreshFixture, WritersOfTheAutopilotConfigurationNeverUndoEachOther)
{
    makeScriptedService();
    Json document = Json::parse(R"({"enabled":true,"contracts":{"amount":30,"prune":true},"kept":{"x":1}})");
    std::vector<std::string> requests;
    std::shared_ptr<ScriptedHttpServer::Connection> heldRead;
    bool holdsRead = true;
    server.setHandler([&](const ScriptedHttpServer::Received& r, const std::shared_ptr<ScriptedHttpServer::Connection>& c) {
        if (r.target != "/api/bus/autopilot")
            return c->respond(404, "not found");
        requests.push_back(r.method + " " + r.body);
        if (r.method == "PUT") {
            document = Json::parse(r.body);
            return c->respond(200, "");
        }
        if (holdsRead) {
            holdsRead = false;
            heldRead = c; // the switch's read stays out until the other writer had its chance
            return;
        }
        c->respond(200, document.dump());
    });
    const auto configuration = configurationAt(address());
    auto& pruning = refresher().worthwhilePruning();
    auto switching = TaskHandle<bool>::start([&](std::stop_token token) {
        return pruning.setContractPruningEnabled(false, configuration, password,
                                                 "while Tessellarium is publishing backup data", token);
    });
    ASSERT_TRUE(runEventsUntil([&] { return heldRead != nullptr; }));
    auto disabling = TaskHandle<void>::start([&](std::stop_token token) {
        return service->collaborators().ensureAutopilotDisabled(configuration, password, token);
    });
    drainEvents();
    heldRead->respond(200, document.dump());
    ASSERT_TRUE(runEventsUntil([&] { return switching.isFinished() && disabling.isFinished(); }));

    // The switch read, changed and wrote before the autopilot was switched off: nothing put
    // "enabled": true back afterwards.
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(requests[0], "GET ");
    EXPECT_EQ(Json::parse(requests[1].substr(4)),
              Json::parse(R"({"enabled":true,"contracts":{"amount":30,"prune":false},"kept":{"x":1}})"));
    EXPECT_EQ(requests[2], R"(PUT {"enabled":false})");
    EXPECT_EQ(document["enabled"], false);
    EXPECT_TRUE(logged("action", "Paused renterd contract pruning while Tessellarium is publishing backup data."));
    EXPECT_FALSE(state().isContractPruningEnabled);

    // Already off: no write, and the record follows the daemon.
    document = Json::parse(R"({"enabled":false,"contracts":"odd"})");
    requests.clear();
    EXPECT_TRUE(runSync(pruning.setContractPruningEnabled(false, configuration, password, "x")));
    EXPECT_EQ(Json::parse(requests.back().substr(4)), Json::parse(R"({"enabled":false,"contracts":{"prune":false}})"));
    requests.clear();
    EXPECT_FALSE(runSync(pruning.setContractPruningEnabled(false, configuration, password, "x")));
    EXPECT_EQ(requests, std::vector<std::string>{"GET "});

    // The daemon refuses the write: one error line, the record unchanged.
    document = Json::parse(R"({"enabled":false,"contracts":{"prune":"false"}})");
    server.setHandler([&](const ScriptedHttpServer::Received& r, const std::shared_ptr<ScriptedHttpServer::Connection>& c) {
        if (r.method == "PUT")
            return c->respond(500, "broken\n");
        c->respond(200, document.dump());
    });
    EXPECT_FALSE(runSync(pruning.setContractPruningEnabled(false, configuration, password, "after y")));
    EXPECT_TRUE(logged("error", "Failed to pause renterd contract pruning after y: renterd returned HTTP status 500"));
}

// A writer of the autopilot document that never lets go (a holder stuck on something that never ends)
// must not keep the pruning switch at the end of a backup upload, nor the Recovery Lab's suppression,
// waiting for ever: each gives up after the writers' limit, sends nothing, and its error line names
// the writer that kept the document.
TEST_F(LiveStateRefreshFixture, AWriterThatNeverLetsGoOfTheAutopilotDocumentIsNamedAtTheWaitsLimit)
{
    makeScriptedService();
    std::vector<std::string> requests;
    server.setHandler(
        [&](const ScriptedHttpServer::Received& r, const std::shared_ptr<ScriptedHttpServer::Connection>& c) {
            requests.push_back(r.method + " " + r.target);
            c->respond(200, R"({"enabled":true,"contracts":{"prune":true}})");
        });
    const auto configuration = configurationAt(address());
    auto& pruning = refresher().worthwhilePruning();
    auto stuck =
        runSync(pruning.holdAutopilotConfigurationWriters("the live-state pass's autopilot defaults"));

    std::optional<bool> switched;
    auto switching = TaskHandle<void>::start([&](std::stop_token token) {
        return outcomeInto(
            pruning.setContractPruningEnabled(false, configuration, password,
                                              "after Tessellarium finished publishing backup data", token),
            switched);
    });
    auto suppressing = TaskHandle<void>::start(
        [&](std::stop_token token) { return service->seedRecovery().enforceAutopilotSuppression(token); });
    drainEvents();
    timers->advance(RenterdWorthwhilePruning::kAutopilotWritersWaitLimit - 1s);
    drainEvents();
    EXPECT_FALSE(switching.isFinished());
    EXPECT_FALSE(suppressing.isFinished());
    timers->advance(1s);
    ASSERT_TRUE(runEventsUntil([&] { return switching.isFinished() && suppressing.isFinished(); }));

    EXPECT_EQ(switched, false);
    EXPECT_TRUE(requests.empty());
    const std::string kept =
        "The daemon's autopilot configuration was still held by the live-state pass's autopilot "
        "defaults after 120 seconds, so ";
    EXPECT_TRUE(
        logged("error", "Failed to pause renterd contract pruning after Tessellarium finished publishing "
                        "backup data: " +
                            kept + "the contract pruning switch gave up waiting for it."));
    EXPECT_TRUE(
        logged("error", "Recovery Lab could not disable renterd autopilot contract formation: " + kept +
                            "the Recovery Lab's autopilot suppression gave up waiting for it."));

    // Let go at last, the document is writable again at once.
    stuck.release();
    EXPECT_TRUE(runSync(pruning.setContractPruningEnabled(false, configuration, password, "x")));
    EXPECT_EQ(requests, (std::vector<std::string>{"GET /api/bus/autopilot", "PUT /api/bus/autopilot"}));
}

// The Recovery Lab's marker can reach the daemon's folder while the daemon runs, after the launch
// that would have read it: the pass meets it while it holds the autopilot document's writers for
// the contract defaults. The suppression the marker calls for writes the same document; the pass
// ends, with the autopilot off and no defaults or wake sent, and leaves the writers free.
TEST_F(LiveStateRefreshFixture, ARecoveryLabMarkerMetWhileThePassHoldsTheAutopilotWritersIsSuppressed)
{
    makeScriptedService();
    refresher().setConfigurationPolicyStepsEnabled(true);
    Json document = Json::parse(R"({"enabled":true,"kept":{"x":1}})");
    std::vector<std::string> autopilotWrites;
    int autopilotReads = 0;
    const auto configuration = configurationAt(address());
    const auto marker = std::filesystem::path(configuration.dataDirectoryPath) / kRenterdPrivateFolderName /
                        "recovery-lab-fresh-seed-recovery.txt";
    server.setHandler([&](const ScriptedHttpServer::Received& r,
                          const std::shared_ptr<ScriptedHttpServer::Connection>& c) {
        const auto& t = r.target;
        if (t == "/api/bus/state")
            return c->respond(200, R"({"network":"zen","version":"v2","commit":"abc"})");
        if (t == "/api/bus/consensus/state")
            return c->respond(200,
                              R"({"blockHeight":100,"synced":true,"lastBlockTime":"2025-01-01T00:00:00Z"})");
        if (t == "/api/bus/wallet")
            return c->respond(
                200, R"({"spendable":"1000","confirmed":"1000","address":"addr:1","scanHeight":90})");
        if (t == "/api/bus/autopilot") {
            if (r.method == "PUT") {
                autopilotWrites.push_back(r.body);
                document = Json::parse(r.body);
                return c->respond(200, "");
            }
            // The second read is the pass's own, made while it holds the writers; the marker comes
            // just before it.
            if (++autopilotReads == 2)
                writeFileBytes(marker, "1");
            return c->respond(200, document.dump());
        }
        if (t == "/api/bus/settings/upload")
            return c->respond(
                200, r.method == "GET"
                         ? R"({"packing":{"enabled":true},"redundancy":{"minShards":10,"totalShards":30}})"
                         : "");
        if (t == "/api/bus/contracts?filtermode=active")
            return c->respond(200, "[]");
        if (t == "/api/worker/accounts")
            return c->respond(200, "[]");
        c->respond(404, "not found");
    });

    auto passing = TaskHandle<void>::start([&](std::stop_token token) {
        return refresher().performLiveStateRefreshPass(configuration, password, token);
    });
    ASSERT_TRUE(runEventsUntil([&] { return passing.isFinished(); }));
    ASSERT_GE(autopilotReads, 2);

    EXPECT_EQ(document, Json::parse(R"({"enabled":false,"kept":{"x":1}})"));
    for (const auto& body : autopilotWrites)
        EXPECT_EQ(Json::parse(body)["enabled"], false) << body;
    const auto received = server.received();
    EXPECT_TRUE(std::none_of(received.begin(), received.end(),
                             [](const auto& r) { return r.target == "/api/autopilot/trigger"; }));
    auto& writers = refresher().worthwhilePruning().autopilotConfigurationWriters();
    auto free = TaskHandle<AsyncMutex::Lock>::start([&](std::stop_token) { return writers.lock(); });
    drainEvents();
    EXPECT_TRUE(free.isFinished());
}

TEST_F(LiveStateRefreshFixture, ARestartBeforeABackupUploadThatCannotStartNamesTheBackupUpload)
{
    makeCountingService();
    // The refresh finds the daemon's autopilot pruning.
    auto c = collaborators();
    c.operationGateState = [this] { return gate; };
    c.liveStateRefreshPass = [this](RenterdLaunchConfiguration, std::string, std::stop_token) -> QCoro::Task<void> {
        service->updateLiveState([](RenterdLiveState& s) { s.isAutopilotPruning = true; });
        co_return;
    };
    service = std::make_unique<RenterdService>(settings, true, std::move(c));
    // A local database maintenance keeps the daemon from starting again.
    service->supervisor().setLocalDatabaseMaintenanceActive(true);
    const auto configuration = configurationAt(address());
    try {
        runSync(refresher().worthwhilePruning().stopActiveContractPruningBeforeBackupUpload(configuration, password));
        ADD_FAILURE() << "the restart went through";
    } catch (const RenterdServiceError& error) {
        EXPECT_EQ(std::string(error.what()).rfind("Tessellarium could not start Ziz3 Oreve for the backup upload. ", 0), 0u)
            << error.what();
    }
    EXPECT_TRUE(logged("action", "Restarting renterd to stop active contract pruning before Ziz3 Oreve backup upload."));
    // The upload that asked keeps its durable session through the failed restart.
    EXPECT_TRUE(service->objectTransfer().isDurableBackupUploadSessionActive());
    EXPECT_TRUE(state().isUsingDurableBackupUploadMode);
}

// The protected objects' health costs two whole listings: measured only while no operation holds or
// waits for the gate, kept for five minutes while the engine names the same objects, dropped when
// stored objects change, and left as it was by a listing that fails.
TEST_F(LiveStateRefreshFixture, TheProtectedHealthIsMeasuredWhenIdleAndKeptForItsObjectsAndFiveMinutes)
{
    using Namespace = RenterdProtectedObjectNamespace;
    RenterdProtectedObjectReferenceSelection selection{{{Namespace::backup, "manifest_a"}}, true};
    auto c = collaborators();
    c.operationGateState = [this] { return gate; };
    c.protectedObjectReferenceSelection = [&] { return std::optional(selection); };
    service = std::make_unique<RenterdService>(settings, true, std::move(c));
    int listings = 0;
    bool listingIsBroken = false;
    server.setHandler([&](const ScriptedHttpServer::Received& r, const std::shared_ptr<ScriptedHttpServer::Connection>& c) {
        if (r.target.find("bucket=tessellarium&") != std::string::npos) {
            ++listings;
            return c->respond(200, listingIsBroken ? R"({"objects":5})"
                                                   : R"({"hasMore":false,"objects":[{"bucket":"tessellarium","key":"/manifest_a/","size":3}]})");
        }
        if (r.target.find("bucket=tessellarium-warped&") != std::string::npos)
            return c->respond(200, R"({"hasMore":false,"objects":[]})");
        c->respond(404, "not found");
    });
    const auto configuration = configurationAt(address());
    const auto refresh = [&] { runSync(refresher().refreshProtectedObjectHealth(configuration, password)); };
    const auto& health = [&]() -> const RenterdProtectedObjectHealthSnapshot& {
        return refresher().cachedProtectedObjectHealthSnapshot();
    };

    // A running backup or a waiting restore: nothing is listed.
    gate.activeKind = TessellariumOperationKind::backup;
    refresh();
    gate.activeKind = TessellariumOperationKind::idle;
    gate.pendingForegroundKind = TessellariumOperationKind::backupRestore;
    refresh();
    EXPECT_EQ(listings, 0);
    EXPECT_EQ(health(), RenterdProtectedObjectHealthSnapshot::empty());

    gate.pendingForegroundKind.reset();
    refresh();
    EXPECT_EQ(listings, 1);
    EXPECT_EQ(health().referenceCount, 1);
    EXPECT_EQ(health().missingCount, 0);
    EXPECT_EQ(health().calculatedAt, now());

    timers->advance(299s);
    refresh();
    EXPECT_EQ(listings, 1) << "the same objects within five minutes are not measured again";

    selection.references.insert({Namespace::backup, "manifest_b"});
    refresh();
    EXPECT_EQ(listings, 2) << "a snapshot that names another object is measured at once";
    EXPECT_EQ(health().referenceCount, 2);
    EXPECT_EQ(health().missingCount, 1);

    // Selections of the same size are told apart by a key, a namespace and whether they are complete.
    const std::function<void()> changes[] = {
        [&] {
            selection.references.erase({Namespace::backup, "manifest_b"});
            selection.references.insert({Namespace::backup, "manifest_c"});
        },
        [&] {
            selection.references.erase({Namespace::backup, "manifest_c"});
            selection.references.insert({Namespace::warp, "manifest_c"});
        },
        [&] { selection.isComplete = false; },
    };
    for (const auto& change : changes) {
        const int before = listings;
        change();
        refresh();
        EXPECT_EQ(listings, before + 1);
        refresh();
        EXPECT_EQ(listings, before + 1) << "the changed selection is kept as measured";
    }
    EXPECT_FALSE(health().isReferenceSetComplete);
    EXPECT_EQ(listings, 5);

    timers->advance(300s);
    refresh();
    EXPECT_EQ(listings, 6);

    timers->advance(300s);
    listingIsBroken = true;
    const auto before = health();
    EXPECT_TRUE(failureOf([&] { refresh(); }));
    EXPECT_EQ(listings, 7);
    EXPECT_EQ(health(), before);

    listingIsBroken = false;
    service->collaborators().invalidateStorageUsageCaches();
    EXPECT_EQ(health(), RenterdProtectedObjectHealthSnapshot::empty());
    refresh();
    EXPECT_EQ(listings, 8);
    EXPECT_EQ(health().referenceCount, 2);
}

// An idle pass costs what changed: while the engine says its selection is made of what it was made of
// for the measured health, the selection itself is not asked for, let alone digested or listed; a
// changed revision asks for it (and lists only when it differs), and the five-minute check still
// makes it and lists whole. A pass under the gate asks for nothing, and an operation that takes the
// gate while a page is on its way leaves that listing unmeasured.
TEST_F(LiveStateRefreshFixture, AnIdleProtectedHealthPassMakesTheSelectionOnlyWhenWhatItIsMadeOfChanged)
{
    using Namespace = RenterdProtectedObjectNamespace;
    RenterdProtectedObjectReferenceSelection selection{{{Namespace::backup, "manifest_a"}}, true};
    RenterdProtectedObjectReferenceSelectionRevision revision{
        .manifestsRevision = 1, .publishedManifestKeys = {"manifest_a"}, .isSavedStateSafe = true};
    int selectionsMade = 0;
    int revisionsAsked = 0;
    auto c = collaborators();
    c.operationGateState = [this] { return gate; };
    c.protectedObjectReferenceSelection = [&] {
        ++selectionsMade;
        return std::optional(selection);
    };
    c.protectedObjectReferenceSelectionRevision = [&] {
        ++revisionsAsked;
        return std::optional(revision);
    };
    service = std::make_unique<RenterdService>(settings, true, std::move(c));
    int listings = 0;
    bool takesGateWhileWarpedPageIsServed = false;
    server.setHandler([&](const ScriptedHttpServer::Received& r,
                          const std::shared_ptr<ScriptedHttpServer::Connection>& c) {
        if (r.target.find("bucket=tessellarium&") != std::string::npos) {
            ++listings;
            return c->respond(
                200,
                R"({"hasMore":false,"objects":[{"bucket":"tessellarium","key":"/manifest_a/","size":3}]})");
        }
        if (r.target.find("bucket=tessellarium-warped&") != std::string::npos) {
            if (takesGateWhileWarpedPageIsServed)
                gate.activeKind = TessellariumOperationKind::backupRestore;
            return c->respond(200, R"({"hasMore":false,"objects":[]})");
        }
        c->respond(404, "not found");
    });
    const auto configuration = configurationAt(address());
    const auto refresh = [&] { runSync(refresher().refreshProtectedObjectHealth(configuration, password)); };
    const auto& health = [&]() -> const RenterdProtectedObjectHealthSnapshot& {
        return refresher().cachedProtectedObjectHealthSnapshot();
    };

    gate.pendingForegroundKind = TessellariumOperationKind::backupRestore;
    refresh();
    EXPECT_EQ(revisionsAsked, 0) << "a pass under the gate stops before anything is made";
    EXPECT_EQ(selectionsMade, 0);
    gate.pendingForegroundKind.reset();

    refresh();
    EXPECT_EQ(selectionsMade, 1);
    EXPECT_EQ(listings, 1);
    EXPECT_EQ(health().referenceCount, 1);

    struct Step {
        const char* name;
        std::function<void()> change;
        int selectionsMade;
        int listings;
    };
    const std::vector<Step> steps = {
        {"nothing changed", [] {}, 1, 1},
        {"nothing changed, 299 s later", [&] { timers->advance(299s); }, 1, 1},
        {"the manifests were installed again from other bytes that name the same objects",
         [&] { revision.manifestsRevision = 2; }, 2, 1},
        {"and then nothing changed", [] {}, 2, 1},
        {"another snapshot is offered",
         [&] {
             revision.publishedManifestKeys.push_back("manifest_b");
             selection.references.insert({Namespace::backup, "manifest_b"});
         },
         3, 2},
        {"the saved state is no longer safe",
         [&] {
             revision.isSavedStateSafe = false;
             selection.isComplete = false;
         },
         4, 3},
        {"Zira's protected selection changed",
         [&] {
             revision.warpProtectedSelectionRevision = 1;
             selection.references.insert({Namespace::warp, "manifest_w"});
         },
         5, 4},
        {"nothing changed in five minutes: the check runs whole", [&] { timers->advance(300s); }, 6, 5},
        {"and is kept again", [] {}, 6, 5},
        {"stored objects changed", [&] { service->collaborators().invalidateStorageUsageCaches(); }, 7, 6},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.name);
        step.change();
        refresh();
        EXPECT_EQ(selectionsMade, step.selectionsMade);
        EXPECT_EQ(listings, step.listings);
    }
    EXPECT_EQ(health().referenceCount, 3);
    EXPECT_FALSE(health().isReferenceSetComplete);

    // A restore that takes the gate while the last page comes: what was measured before stands, and
    // the first idle pass after it measures again, with the selection the pass that gave way made
    // while it is still made of the same.
    const auto givesWay = [&] {
        timers->advance(300s);
        const auto before = health();
        takesGateWhileWarpedPageIsServed = true;
        EXPECT_TRUE(failureOf([&] { refresh(); })) << "the pass gives way";
        EXPECT_EQ(health(), before) << "a page that arrives under the gate is not measured";
        takesGateWhileWarpedPageIsServed = false;
        gate.activeKind = TessellariumOperationKind::idle;
    };
    givesWay();
    EXPECT_EQ(selectionsMade, 8);
    EXPECT_EQ(listings, 7);
    refresh();
    EXPECT_EQ(selectionsMade, 8) << "the selection that gave way is measured";
    EXPECT_EQ(listings, 8);
    EXPECT_EQ(health().calculatedAt, now());
    EXPECT_EQ(health().referenceCount, 3);
    EXPECT_EQ(health().presentCount, 1) << "nothing of the page that came under the gate is counted";

    givesWay();
    revision.manifestsRevision = 3;
    selection.references.erase({Namespace::warp, "manifest_w"});
    refresh();
    EXPECT_EQ(selectionsMade, 10) << "a selection made of something else is made again";
    EXPECT_EQ(listings, 10);
    EXPECT_EQ(health().referenceCount, 2);
}

// The restore browser's load of a snapshot lays out a tree of its every item: a pass meanwhile makes no
// selection (a reference for every payload of every snapshot) beside it and lists nothing; the health
// measured before stands, and the first pass after the load measures what changed.
TEST_F(LiveStateRefreshFixture, AProtectedHealthPassMakesNoSelectionWhileTheBrowserLoadsATree)
{
    using Namespace = RenterdProtectedObjectNamespace;
    RenterdProtectedObjectReferenceSelection selection{{{Namespace::backup, "manifest_a"}}, true};
    RenterdProtectedObjectReferenceSelectionRevision revision{
        .manifestsRevision = 1, .publishedManifestKeys = {"manifest_a"}, .isSavedStateSafe = true};
    int selectionsMade = 0;
    int revisionsAsked = 0;
    bool loading = true;
    auto c = collaborators();
    c.protectedObjectReferenceSelection = [&] {
        ++selectionsMade;
        return std::optional(selection);
    };
    c.protectedObjectReferenceSelectionRevision = [&] {
        ++revisionsAsked;
        return std::optional(revision);
    };
    c.isBackupBrowserLoadingTree = [&] { return loading; };
    service = std::make_unique<RenterdService>(settings, true, std::move(c));
    int listings = 0;
    server.setHandler(
        [&](const ScriptedHttpServer::Received& r, const std::shared_ptr<ScriptedHttpServer::Connection>& c) {
            if (r.target.find("bucket=tessellarium&") != std::string::npos) {
                ++listings;
                return c->respond(
                    200,
                    R"({"hasMore":false,"objects":[{"bucket":"tessellarium","key":"manifest_a","size":3}]})");
            }
            if (r.target.find("bucket=tessellarium-warped&") != std::string::npos)
                return c->respond(200, R"({"hasMore":false,"objects":[]})");
            c->respond(404, "not found");
        });
    const auto configuration = configurationAt(address());
    const auto refresh = [&] { runSync(refresher().refreshProtectedObjectHealth(configuration, password)); };
    const auto& health = [&]() -> const RenterdProtectedObjectHealthSnapshot& {
        return refresher().cachedProtectedObjectHealthSnapshot();
    };

    refresh();
    EXPECT_EQ(revisionsAsked, 0) << "nothing is asked for while the tree loads";
    EXPECT_EQ(selectionsMade, 0);
    EXPECT_EQ(listings, 0);
    EXPECT_EQ(health(), RenterdProtectedObjectHealthSnapshot::empty());

    loading = false;
    refresh();
    EXPECT_EQ(selectionsMade, 1);
    EXPECT_EQ(listings, 1);
    EXPECT_EQ(health().referenceCount, 1);
    EXPECT_EQ(health().presentCount, 1);

    // Another snapshot is offered and the browser loads it: the health measured stands until the load ends.
    const auto measured = health();
    revision.publishedManifestKeys.push_back("manifest_b");
    selection.references.insert({Namespace::backup, "manifest_b"});
    loading = true;
    refresh();
    EXPECT_EQ(selectionsMade, 1);
    EXPECT_EQ(listings, 1);
    EXPECT_EQ(health(), measured);
    loading = false;
    refresh();
    EXPECT_EQ(selectionsMade, 2);
    EXPECT_EQ(listings, 2);
    EXPECT_EQ(health().referenceCount, 2);
    EXPECT_EQ(health().presentCount, 1);
}

// The listings are measured page by page as they come: an object on a later page still counts, the later
// of two objects that trim alike wins across pages, a reference matches with its own slashes trimmed,
// and Zira's bucket that does not exist yet counts as holding none of its objects.
TEST_F(LiveStateRefreshFixture, TheProtectedHealthIsMeasuredAcrossPagesAndAMissingWarpedBucket)
{
    using Namespace = RenterdProtectedObjectNamespace;
    const RenterdProtectedObjectReferenceSelection selection{
        {{Namespace::backup, "payload_a"}, {Namespace::backup, "/payload_b//"}, {Namespace::warp, "payload_w"}}, true};
    auto c = collaborators();
    c.operationGateState = [this] { return gate; };
    c.protectedObjectReferenceSelection = [&] { return std::optional(selection); };
    service = std::make_unique<RenterdService>(settings, true, std::move(c));
    std::vector<std::string> backupTargets;
    server.setHandler([&](const ScriptedHttpServer::Received& r, const std::shared_ptr<ScriptedHttpServer::Connection>& c) {
        if (r.target.find("bucket=tessellarium&") != std::string::npos) {
            backupTargets.push_back(r.target);
            if (r.target.find("marker=") == std::string::npos)
                return c->respond(200, R"({"hasMore":true,"nextMarker":"payload_a","objects":[)"
                                       R"({"bucket":"tessellarium","key":"/payload_a","size":3,"health":0.4},)"
                                       R"({"bucket":"tessellarium","key":"/payload_b","size":3,"health":0.9}]})");
            return c->respond(200, R"({"hasMore":false,"objects":[{"bucket":"tessellarium","key":"/payload_a/","size":3,"health":0.7}]})");
        }
        c->respond(404, "not found");
    });
    runSync(refresher().refreshProtectedObjectHealth(configurationAt(address()), password));
    EXPECT_EQ(backupTargets.size(), 2u);
    const auto& health = refresher().cachedProtectedObjectHealthSnapshot();
    EXPECT_EQ(health.referenceCount, 3);
    EXPECT_EQ(health.presentCount, 2);
    EXPECT_EQ(health.missingCount, 1);
    EXPECT_EQ(health.unresolvedHealthCount, 0);
    EXPECT_EQ(health.minimumHealth, 0.7) << "the second page's payload_a replaces the first page's";
    EXPECT_EQ(health.calculatedAt, now());
}
