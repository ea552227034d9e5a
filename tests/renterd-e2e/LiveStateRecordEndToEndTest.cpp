// The live-state record against the local daemon: its fields follow the daemon through a start,
// uploads, contract formation, a stop and a restart; and the worthwhile pruning reclaims one contract
// per idle pass behind its journal, and nothing while a backup holds the gate. The daemon works in real
// time, so virtual time is paced by the wall clock.
#include "core/HastingsAmounts.h"
#include "core/TessellariumMaintenanceCoordinator.h"
#include "core/runtime/Cancellation.h"
#include "core/runtime/Sleep.h"
#include "core/runtime/TaskHandle.h"
#include "renterd/RenterdServiceDefaults.h"
#include "renterd/livestate/RenterdLiveStateRefresher.h"
#include "renterd/livestate/RenterdWorthwhilePruning.h"
#include "renterd/supervisor/RenterdSupervisor.h"
#include "tests/renterd-e2e/ConfigurationPolicyEndToEndFixture.h"
#include "tests/support/PacedVirtualTime.h"
#include "tests/support/TestDaemonListener.h"

#include <gtest/gtest.h>

using namespace tess;
using namespace std::chrono_literals;

namespace {

struct LiveStateRecordAgainstLocalDaemon : test::LocalDaemonPolicyService {
    test::PacedVirtualTime time{2};

    void SetUp() override
    {
        startDaemon();
        // The program's operation gate asks the daemon's service before a network operation begins.
        TessellariumOperationGate::shared().setNetworkOperationCheck(
            [this](TessellariumOperationKind kind) { return service->ensureNetworkOperationCanStart(kind); });
        // The supervisor marks the daemon it adopted as running.
        service->updateLiveState([](RenterdLiveState& state) { state.isProcessRunning = true; });
    }
    void TearDown() override
    {
        TessellariumMaintenanceCoordinator::shared().cancelAll();
        TessellariumOperationGate::shared().setNetworkOperationCheck(
            [](TessellariumOperationKind) -> QCoro::Task<void> {
                throw CancellationError();
                co_return;
            });
        LocalDaemonPolicyService::TearDown();
    }
    void pass()
    {
        test::runSync(service->liveStateRefresher().refreshLiveState(configuration, apiPassword));
        test::driveEventLoopUntil([&] { return !policy().isAutomaticSyncerPeerRefreshRunning(); });
    }
    const RenterdLiveState& state() const { return service->liveState.get(); }
    RenterdWorthwhilePruning& pruning() { return service->liveStateRefresher().worthwhilePruning(); }
    // Uploads go straight to the hosts, so that their sectors are on contracts (and can be pruned)
    // rather than waiting in a packing buffer.
    void uploadWithoutPacking()
    {
        daemon->prepareForUploads();
        auto settings = daemon->getJson("/api/bus/settings/upload");
        settings["packing"]["enabled"] = false;
        const auto stored = daemon->put("/api/bus/settings/upload", settings);
        ASSERT_TRUE(stored && stored->status == 200);
    }
    void upload(const std::string& key, std::size_t size)
    {
        const auto stored = daemon->putBytes("/api/worker/object/" + key + "?bucket=tessellarium", std::string(size, 'x'));
        ASSERT_TRUE(stored);
        ASSERT_EQ(stored->status, 200) << stored->body;
    }
    // Contracts with data the daemon could prune now.
    std::size_t contractsWithPrunableData()
    {
        std::size_t count = 0;
        const auto listing = daemon->getJson("/api/bus/contracts/prunable");
        for (const auto& contract : listing["contracts"])
            count += contract["prunable"].get<std::uint64_t>() > 0 ? 1 : 0;
        return count;
    }
    bool logged(const std::string& prefix) const
    {
        return std::any_of(log.begin(), log.end(), [&](const auto& e) { return e.message.rfind(prefix, 0) == 0; });
    }
};

} // namespace

TEST_F(LiveStateRecordAgainstLocalDaemon, TheRecordFollowsTheDaemonThroughUploadsAStopAndARestart)
{
    pass();
    ASSERT_TRUE(state().isApiResponsive);
    EXPECT_TRUE(state().isConsensusSynced);
    EXPECT_TRUE(state().blockHeight);
    EXPECT_TRUE(state().hasLoadedWalletState);
    EXPECT_TRUE(state().hasPositiveWalletBalance());
    // The pass woke the autopilot; the contracts it formed are in the next pass's figures.
    pass();
    EXPECT_EQ(state().activeContractCount, 30);
    EXPECT_EQ(state().goodContractCount, 30);
    EXPECT_EQ(state().activeContractWindowStartHeights.size(), 30u);
    EXPECT_TRUE(state().lastAccountingSnapshotDate);
    EXPECT_TRUE(state().isUploadWorkerAccountReadinessKnown);
    EXPECT_EQ(state().uploadReadinessStage(), RenterdUploadReadinessStage::ready);
    EXPECT_EQ(state().currentOperationDescription, "renterd is ready for uploads and retention.");
    const auto sentBefore = state().networkHostUploadBytesTransferred;
    const auto spendBefore = state().networkTotalSpendHastings;

    uploadWithoutPacking();
    upload("payload_one", 3'000'000);
    // The program drops its cached bucket figures after every upload it makes.
    service->collaborators().invalidateStorageUsageCaches();
    pass();
    // The host counter moved since the last answer: the upload is dated, and the polling quickens.
    EXPECT_GT(state().networkHostUploadBytesTransferred, sentBefore);
    ASSERT_TRUE(state().lastNetworkHostUploadActivityAt);
    EXPECT_EQ(RenterdLiveStateRefresher::liveStateRefreshPause(gate, state(), *state().lastNetworkHostUploadActivityAt),
              1000ms);
    EXPECT_GE(state().backupBucketPayloadBytesUsed, 3'000'000u);
    EXPECT_GT(state().networkStorageBytesUsed, 0u);
    EXPECT_EQ(compareHastings(state().networkTotalSpendHastings, spendBefore), 1);
    EXPECT_TRUE(logged("ZIRE ")) << "the upload's spend is logged as cost lines";

    // The daemon stops: a short silence is absorbed, a longer one shown, and with automatic starts
    // suppressed the loss marks the daemon stopped.
    service->supervisor().setAutomaticStartSuppressed(true);
    const auto port = daemon->port();
    daemon.reset();
    pass();
    EXPECT_TRUE(state().isApiResponsive);
    time.clock().advance(16s);
    pass();
    EXPECT_FALSE(state().isApiResponsive);
    EXPECT_FALSE(state().isConsensusSynced);
    EXPECT_FALSE(state().isProcessRunning);
    EXPECT_EQ(state().networkUploaderCount, 0);
    EXPECT_EQ(state().uploadReadinessStage(), RenterdUploadReadinessStage::offline);

    // A restart on the same data: the record comes back with the daemon's figures.
    auto daemonSettings = test::LocalDaemonProcess::Settings::in(root.path() / "daemon");
    daemonSettings.executable = TESS_LOCAL_DAEMON_EXECUTABLE;
    daemonSettings.password = apiPassword;
    daemon = std::make_unique<test::LocalDaemonProcess>(daemonSettings);
    configuration.httpAddress = daemon->address();
    configuration = service->persistLaunchConfiguration(configuration);
    (void)port;
    service->updateLiveState([](RenterdLiveState& s) { s.isProcessRunning = true; });
    pass();
    EXPECT_TRUE(state().isApiResponsive);
    EXPECT_TRUE(state().isConsensusSynced);
    EXPECT_EQ(state().activeContractCount, 30);
    EXPECT_GE(state().backupBucketPayloadBytesUsed, 3'000'000u);
    // The restarted daemon's counters start again: that clears the upload date instead of dating it.
    EXPECT_FALSE(state().lastNetworkHostUploadActivityAt);
}

TEST_F(LiveStateRecordAgainstLocalDaemon, DeletedStorageIsPrunedOneContractPerIdlePassAndNeverUnderABackup)
{
    pass();
    pass();
    ASSERT_EQ(state().goodContractCount, 30);
    uploadWithoutPacking();
    for (int i = 0; i < 3; ++i)
        upload("payload_" + std::to_string(i), 2'000'000);
    service->collaborators().invalidateStorageUsageCaches();
    pass();
    for (int i = 0; i < 3; ++i)
        test::runSync(service->deleteObject("payload_" + std::to_string(i), "tessellarium"));
    // Packing back on, as the program keeps it: storage maintenance waits while the daemon still
    // prepares for uploads, and a daemon with packing off is still enabling its upload settings.
    auto packing = daemon->getJson("/api/bus/settings/upload");
    packing["packing"]["enabled"] = true;
    const auto packingStored = daemon->put("/api/bus/settings/upload", packing);
    ASSERT_TRUE(packingStored && packingStored->status == 200);
    // The deletion journaled a request; the daemon's own pruning was switched off by the pass.
    auto journal = pruning().loadWorthwhilePruningJournal();
    ASSERT_TRUE(journal);
    EXPECT_EQ(journal->reason, "Deleted tessellarium/payload_2.");
    EXPECT_EQ(state().worthwhilePruningStatus, "Waiting for a worthwhile idle cleanup batch")
        << (log.empty() ? std::string() : log.back().message);
    pass();
    ASSERT_GT(state().networkReclaimablePrunableBytes, 0u);
    const auto prunableContracts = contractsWithPrunableData();
    ASSERT_GE(prunableContracts, 2u);
    const auto reclaimableBefore = state().networkReclaimablePrunableBytes;

    // The program's maintenance coordinator runs the job. A small batch waits a week for more; when
    // its time comes while a backup holds the gate, nothing is pruned.
    gate.activeKind = TessellariumOperationKind::backup;
    time.clock().advance(604800s);
    ASSERT_TRUE(test::driveEventLoopUntilWithin([&] {
        return state().worthwhilePruningStatus == "Deferred until Tessellarium has another quiet maintenance window";
    })) << state().worthwhilePruningStatus;
    EXPECT_EQ(contractsWithPrunableData(), prunableContracts);
    EXPECT_FALSE(pruning().lastOutcome());

    // Idle an hour later: one pass prunes exactly one contract and journals the rest.
    gate = TessellariumOperationGateState{};
    time.clock().advance(3601s);
    ASSERT_TRUE(test::driveEventLoopUntilWithin([&] {
        return pruning().lastOutcome() && !pruning().isLeaseActive() &&
               state().worthwhilePruningStatus != "Reclaiming cleanup-pending storage";
    })) << state().worthwhilePruningStatus;
    EXPECT_FALSE(pruning().lastOutcome()->failureDescription) << *pruning().lastOutcome()->failureDescription;
    EXPECT_GT(pruning().lastOutcome()->prunedBytes, 0u);
    EXPECT_EQ(contractsWithPrunableData(), prunableContracts - 1);
    EXPECT_LT(state().networkReclaimablePrunableBytes, reclaimableBefore);
    EXPECT_GT(state().networkPrunedBytesSinceLaunch, 0u);
    EXPECT_TRUE(logged("ZIRE PRUNE reclaimed "));
    EXPECT_EQ(daemon->getJson("/api/bus/autopilot")["contracts"]["prune"], false);
    journal = pruning().loadWorthwhilePruningJournal();
    ASSERT_TRUE(journal);
    EXPECT_EQ(journal->phase, "pending");
    EXPECT_EQ(journal->lastAttemptedContractID, pruning().lastOutcome()->attemptedContractID);
    EXPECT_TRUE(state().worthwhilePruningStatus.rfind("Reclaimed ", 0) == 0) << state().worthwhilePruningStatus;

    // The process is killed during the next pass, its journal left "running" and its coordinator gone.
    // A new service on the same settings resumes it 900 s after the journal's last write and prunes
    // the next contract.
    auto running = *journal;
    running.phase = "running";
    running.retryNotBefore.reset();
    running.updatedAt = time.clock().now();
    ASSERT_TRUE(pruning().saveWorthwhilePruningJournal(running));
    TessellariumMaintenanceCoordinator::shared().cancelAll();
    store.reset();
    service.reset();
    test::drainEventLoop();
    RenterdService::Collaborators c;
    // The test's own daemon listens on the configured address.
    c.isDaemonListener = tess::test::listenerIsATestDaemon;
    c.ownerFreezeIsActive = [] { return false; };
    const auto support = root.path() / "Application Support";
    c.applicationSupportDirectory = [folder = makeRenterdSharedFolder(support)] { return folder; };
    c.appendActivityLogEntry = [this](const std::string& source, const std::string& kind, const std::string& message) {
        log.push_back({source, kind, message});
    };
    c.operationGateState = [this] { return gate; };
    c.internetUsageState = [] { return TessellariumInternetUsageState{}; };
    service = std::make_unique<RenterdService>(settings, true, std::move(c));
    store = std::make_unique<TessellariumRedundancySettingsStore>(
        settings, [] { return false; },
        redundancySettingsNeeds([this]() -> RenterdService& { return *service; }));
    service->configurationPolicy().installRedundancySettingsStore(*store);
    service->updateLiveState([](RenterdLiveState& s) { s.isProcessRunning = true; });
    pass();
    EXPECT_EQ(state().worthwhilePruningStatus, "Resuming deferred cleanup");
    ASSERT_TRUE(state().worthwhilePruningRetryNotBefore);
    // The journal keeps its dates as seconds with a fraction: equal to well within a millisecond.
    EXPECT_LT(std::chrono::abs(*state().worthwhilePruningRetryNotBefore - (running.updatedAt + 900s)), 1ms);
    time.clock().advance(901s);
    ASSERT_TRUE(test::driveEventLoopUntilWithin([&] {
        return pruning().lastOutcome() && !pruning().isLeaseActive() &&
               state().worthwhilePruningStatus != "Reclaiming cleanup-pending storage";
    })) << state().worthwhilePruningStatus;
    EXPECT_EQ(contractsWithPrunableData(), prunableContracts - 2);
}

TEST_F(LiveStateRecordAgainstLocalDaemon, ASilentDaemonIsShownWithinTheTimeOutsWithoutHoldingTheMainThread)
{
    pass();
    ASSERT_TRUE(state().isApiResponsive);
    service->supervisor().setAutomaticStartSuppressed(true);
    // The daemon keeps its connections but never answers its state again.
    const auto hooked = daemon->post("/api/test/routes", Json{{"method", "GET"},
                                                             {"path", "/api/bus/state"},
                                                             {"action", "stall"},
                                                             {"count", -1}});
    ASSERT_TRUE(hooked && hooked->status == 200);

    // While the pass waits on the daemon, the main thread goes on with other work.
    auto passing = TaskHandle<void>::start([&](std::stop_token token) {
        return service->liveStateRefresher().refreshLiveState(configuration, apiPassword, token);
    });
    int otherWork = 0;
    auto other = TaskHandle<void>::start([&](std::stop_token token) -> QCoro::Task<void> {
        for (int i = 0; i < 3; ++i) {
            co_await sleepFor(100ms, token);
            ++otherWork;
        }
    });
    test::driveEventLoopUntil([&] { return otherWork == 3; });
    EXPECT_FALSE(passing.isFinished());
    test::driveEventLoopUntil([&] { return passing.isFinished(); });
    // The request's 2 s time-out ended the first pass; a silence this short is absorbed.
    EXPECT_TRUE(state().isApiResponsive);
    time.clock().advance(16s);
    pass();
    EXPECT_FALSE(state().isApiResponsive);
    EXPECT_FALSE(state().isConsensusSynced);
    EXPECT_EQ(state().uploadReadinessStage(), RenterdUploadReadinessStage::offline);
    daemon->del("/api/test/routes");
}
