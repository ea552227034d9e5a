// The program's composition root, through the same functions TessellariumAppServices::shared() builds
// the process-wide daemon service and engine with, over a local daemon of the test's own: each entry
// whose component exists is the real one (docs/stand-ins.md lists the rest).
#include "app/TessellariumAppComposition.h"

#include "core/TessellariumActivityLogStore.h"
#include "core/TessellariumMaintenanceCoordinator.h"
#include "core/TessellariumOperationGate.h"
#include "core/TessellariumOwnerMutationFreezeGate.h"
#include "core/UUID.h"
#include "engine/cache/BackupEngineConsumerAccounting.h"
#include "engine/controller/BackupEngineController.h"
#include "engine/restore/RenterdBackupEngineRestoreServices.h"
#include "engine/runs/RenterdBackupEngineRunsEnvironment.h"
#include "engine/scan/BackupEngineSourceScan.h"
#include "engine/startup/BackupEngineStartupEnvironment.h"
#include "renterd/RenterdServiceError.h"
#include "renterd/configuration/RenterdProtectedObjectHealth.h"
#include "platform/EventLoop.h"
#include "renterd/livestate/RenterdLiveStateRefresher.h"
#include "tests/renterd-e2e/ObjectTransferFixture.h"
#include "tests/support/Failures.h"
#include "tests/support/FileContents.h"

#include <gtest/gtest.h>

#include <typeinfo>

using namespace tess;

namespace {

const std::string kStoredManifest = "manifest_20250101000000_Z.json.lzfse";
const std::string kLostManifest = "manifest_20250102000000_Z.json.lzfse";

// The daemon service rebuilt with the program's engine entries, and an engine over the program's
// environment with the program's environments installed, in a Tessellarium home of the test's own.
struct AppComposition : test::ObjectTransferFixture {
    std::optional<test::ScopedEnvironmentVariable> home;
    test::MemorySettings engineSettings;
    std::unique_ptr<TessellariumOwnerMutationFreezeGate> freezeGate;
    TessellariumMaintenanceCoordinator coordinator;
    std::unique_ptr<BackupEngineController> engine;

    void SetUp() override
    {
        home.emplace("TESSELLARIUM_HOME", (root.path() / "home").c_str());
        ObjectTransferFixture::SetUp();
        daemon->prepareForUploads();
        // The test's folders, freeze and gate, quiet restarts of the daemon the test owns, and the
        // program's engine entries; every other entry is the service's own default, as in the program.
        RenterdService::Collaborators c;
        c.ownerFreezeIsActive = [this] { return freeze; };
        c.operationGateState = [this] { return gate; };
        const auto support = root.path() / "Application Support";
        c.applicationSupportDirectory = [support] { return std::optional<std::filesystem::path>(support); };
        c.appendActivityLogEntry = [this](const std::string& source, const std::string& kind,
                                          const std::string& message) {
            log.push_back({source, kind, message});
        };
        c.restartForDurableUploadRecovery = [](std::stop_token) -> QCoro::Task<void> { co_return; };
        c.uploadFinalizationStallRecovery = [](std::stop_token) -> QCoro::Task<void> { co_return; };
        installBackupEngineEntries(c, [this]() -> BackupEngineController& { return *engine; });
        service.reset();
        service = std::make_unique<RenterdService>(settings, true, std::move(c));
        service->updateLiveState(
            [](RenterdLiveState& s) { s.isProcessRunning = s.isApiResponsive = s.isConsensusSynced = true; });
        freezeGate = std::make_unique<TessellariumOwnerMutationFreezeGate>(root.path() / "no-marker");
        // Built suspended, so that no start-up reconciliation runs over the test's objects.
        engine = std::make_unique<BackupEngineController>(engineSettings, makeApplicationEngineEnvironment(),
                                                          *freezeGate, coordinator, true);
        ASSERT_TRUE(engine->runScheduling().isSuspendedForTests());
        installBackupEngineEnvironments(*engine, *service, *freezeGate, nullptr);
    }

    void TearDown() override
    {
        // A run leaves its durable session's end and a live-state refresh waiting on the daemon; they
        // finish while the daemon service they use still exists.
        test::driveEventLoopUntil([this] {
            return service->objectTransfer().durableBackupUploadSessionDepth() == 0 &&
                   !service->liveStateRefresher().isRefreshingLiveState() && eventloop::outstandingWork() == 0;
        });
        engine.reset();
        coordinator.cancelAll();
        ObjectTransferFixture::TearDown();
        home.reset();
    }

    // What a run needs around it in the program: the process-wide gate with the daemon service's
    // network check passing, internet use allowed, scheduling live and one source folder.
    std::filesystem::path prepareForRuns()
    {
        TessellariumOperationGate::shared().setNetworkOperationCheck(
            [](TessellariumOperationKind) -> QCoro::Task<void> { co_return; });
        auto internet = TessellariumInternetUsageService::shared().state.get();
        internet.policy = TessellariumInternetUsagePolicy::unlimited;
        internet.pathStatus = TessellariumNetworkPathStatus::satisfied;
        TessellariumInternetUsageService::shared().state.set(internet);
        engine->runScheduling().setSuspendedForTests(false);
        const auto source = root.path() / "source";
        std::filesystem::create_directories(source);
        engine->sourceFolders.set({BackupEngineSourceFolder{UUID::random(), source.string()}});
        return source;
    }

    static bool logged(const std::string& message)
    {
        for (const auto& entry : TessellariumActivityLogStore::shared().entries())
            if (entry.message == message)
                return true;
        return false;
    }

    RenterdProtectedObjectHealthSnapshot measuredHealth()
    {
        service->collaborators().invalidateStorageUsageCaches();
        return test::runSync(
                   service->liveStateRefresher().refreshStorageAccounting(configuration, password()))
            .protectedObjectHealth;
    }
};

TEST_F(AppComposition, EachEntryWhoseComponentExistsIsTheRealOne)
{
    // One row per entry of docs/stand-ins.md whose component exists; each check fails while the
    // program's composition leaves the stand-in in its place.
    struct Row {
        const char* entry;
        std::function<void()> check;
    };
    const auto& c = service->collaborators();
    const auto runs = [&] { return std::dynamic_pointer_cast<RenterdBackupEngineRunsEnvironment>(engine->runsEnvironment()); };
    const std::vector<Row> rows = {
        {"runs environment", [&] { EXPECT_TRUE(runs()); }},
        {"start-up environment",
         [&] { EXPECT_TRUE(std::dynamic_pointer_cast<RenterdLaunchStartupEnvironment>(engine->startupEnvironment())); }},
        {"scan pass feed environment",
         [&] {
             const auto& feed = *engine->scanPassFeedEnvironment();
             EXPECT_NE(typeid(feed), typeid(BackupEngineScanPassFeedEnvironment));
         }},
        {"publication checkpoints", [&] { EXPECT_TRUE(runs() && runs()->recoveryCheckpoints); }},
        {"isAutomaticSchedulingSuspended, campaignFenceState",
         [&] {
             for (const bool suspended : {false, true}) {
                 engine->runScheduling().setSuspendedForTests(suspended);
                 EXPECT_EQ(c.isAutomaticSchedulingSuspended(), suspended);
                 EXPECT_EQ(c.campaignFenceState().isAutomaticSchedulingExplicitlySuspendedForMCPTests, suspended);
             }
         }},
        {"isProtectedLaunchAuthorizedUnderOwnerFreeze",
         [&] {
             EXPECT_EQ(c.isProtectedLaunchAuthorizedUnderOwnerFreeze(),
                       engine->isProtectedLaunchAuthorizedUnderOwnerFreeze());
         }},
        {"protectedObjectReferenceSelection",
         [&] {
             // Without a snapshot nothing is protected, and the program's Zira side (no Zira data)
             // makes that answer whole; the engine's own default would leave it incomplete.
             const auto selection = c.protectedObjectReferenceSelection();
             ASSERT_TRUE(selection);
             EXPECT_TRUE(selection->references.empty());
             EXPECT_TRUE(selection->isComplete);
             EXPECT_FALSE(BackupEngineControllerEnvironment().consumerWarpAccounting().isProtectedSetComplete);
         }},
        {"restore services",
         [&] {
             const auto services = makeRenterdRestoreServices(*service);
             ASSERT_TRUE(services.isRetryableRenterdError);
             EXPECT_TRUE(services.isRetryableRenterdError(
                 std::make_exception_ptr(std::runtime_error("database is locked"))));
             ASSERT_TRUE(services.waitForLocalDatabaseMaintenanceToFinish);
             EXPECT_NO_THROW(test::runSync(services.waitForLocalDatabaseMaintenanceToFinish({})));
         }},
        {"idle database maintenance",
         [&] {
             // The daemon's own: under the owner freeze it is refused with the daemon's reason, never a
             // silent success nor the stand-in's "not available".
             freeze = true;
             const auto refusal = test::failureTextOf(
                 [&] { test::runSync(engine->runsEnvironment()->runIdleZiz3OreveDatabaseMaintenance()); });
             freeze = false;
             EXPECT_NE(refusal, "no failure");
             EXPECT_EQ(refusal.find("not available yet"), std::string::npos) << refusal;
         }},
        {"pending snapshot publication status",
         [&] {
             BackupEnginePendingSnapshotState pending;
             pending.capturedAt = pending.firstPendingChangeAt = pending.lastScanFinishedAt = tess::now();
             engine->runsEnvironment()->refreshPendingSnapshotPublicationStatus(pending, std::nullopt, 5, 1);
             EXPECT_TRUE(engine->liveState.get().pendingSnapshot.pendingSnapshotExists);
             EXPECT_EQ(engine->liveState.get().pendingSnapshot.pendingSnapshotDeltaBytesUsed, 5u);
             engine->runsEnvironment()->refreshPendingSnapshotPublicationStatus(std::nullopt, std::nullopt, 0, 0);
             EXPECT_FALSE(engine->liveState.get().pendingSnapshot.pendingSnapshotExists);
         }},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.entry);
        row.check();
    }
}

TEST_F(AppComposition, TheLiveStateMeasuresTheObjectsThePublishedSnapshotsProtect)
{
    test::runSync(service->objectTransfer().uploadBackupObject("stored manifest", kStoredManifest, {2, 3}));
    const auto summary = [](const std::string& key) {
        BackupEngineSnapshotSummary s;
        s.id = key;
        s.manifestKey = key;
        return s;
    };

    engine->backupBrowserSnapshotSummaries.set({summary(kStoredManifest)});
    auto health = measuredHealth();
    ASSERT_TRUE(health.calculatedAt);
    EXPECT_EQ(health.referenceCount, 1);
    EXPECT_EQ(health.presentCount, 1);
    EXPECT_EQ(health.missingCount, 0);
    // The manifest is not in the local index: the set is known to be incomplete.
    EXPECT_FALSE(health.isReferenceSetComplete);

    engine->backupBrowserSnapshotSummaries.set({summary(kStoredManifest), summary(kLostManifest)});
    health = measuredHealth();
    EXPECT_EQ(health.referenceCount, 2);
    EXPECT_EQ(health.presentCount, 1);
    EXPECT_EQ(health.missingCount, 1);

    // Once recorded by a refresh pass, a missing object is what the restart gate reads.
    test::runSync(service->liveStateRefresher().refreshLiveState(configuration, password()));
    EXPECT_EQ(service->liveState.get().protectedObjectHealthCondition(),
              RenterdProtectedObjectHealthCondition::missing);
}

TEST_F(AppComposition, AFailedUploadStopsTheFlowOnceAndTheSchedulerWaitsForTheNextSlot)
{
    const auto source = prepareForRuns();
    // Above the two-slab upload gate, so that the pass selects a package and feeds it.
    std::string big(81 << 20, '\0');
    for (std::size_t i = 0; i < big.size(); i += 4096)
        big[i] = static_cast<char>(i / 4096);
    test::writeFileBytes(source / "big.bin", big);
    daemon->failRoute("PUT", "/api/worker/object/payload_", 500, "disk on fire", -1);

    const auto now = tess::now();
    const auto slot = BackupEngineController::automaticBackupSlotStart(now);
    test::runSync(engine->runDueAutomaticBackup(slot));

    // The upload's failure is the run's outcome, recorded once as the unresolved failure.
    const auto& live = engine->liveState.get();
    ASSERT_TRUE(live.lastScanOutcomeDescription);
    EXPECT_NE(live.lastScanOutcomeDescription->find("big.bin"), std::string::npos) << *live.lastScanOutcomeDescription;
    EXPECT_EQ(live.activityDescription, *live.lastScanOutcomeDescription);
    ASSERT_TRUE(engine->runJournalState());
    EXPECT_EQ(engine->runJournalState()->phase, BackupEngineRunJournalPhase::failed);
    ASSERT_TRUE(engine->runScheduling().unresolvedFailure());
    EXPECT_NE(engine->runScheduling().unresolvedFailure()->find("FIFO payload upload"), std::string::npos)
        << *engine->runScheduling().unresolvedFailure();
    // The flow's counts are reset, so the scheduler sleeps to the next slot boundary instead of running
    // the same slot again five seconds later (and rewriting the run journal each time).
    EXPECT_EQ(live.currentFlowRemainingPayloadPartCount, 0);
    EXPECT_EQ(live.currentFlowRemainingPayloadBytesUsed, 0u);
    const auto after = tess::now();
    EXPECT_EQ(engine->nextAutomaticBackupDate(after),
              BackupEngineController::automaticBackupSlotStart(after) + std::chrono::hours(3));
    EXPECT_FALSE(engine->liveState.get().isRunningBackup);
    EXPECT_EQ(TessellariumOperationGate::shared().state().activeKind, TessellariumOperationKind::idle);
}

TEST_F(AppComposition, TheProgramsStartupEnvironmentResumesAReplayPutOffUnderTheOwnerFreeze)
{
    // The launch load put the run-journal transition off while the freeze held; the start-up
    // reconciliation carries it out through the program's start-up environment, which resumes the
    // held pending snapshot's queue (the base environment's answer drops it).
    const auto source = prepareForRuns();
    BackupEnginePendingSnapshotState pending;
    pending.capturedAt = pending.firstPendingChangeAt = pending.lastScanFinishedAt = tess::now();
    pending.sourceRoots = {source.string()};
    pending.entries = {*readSourceEntry(source, source)};
    pending.capturedRedundancySettings = {2, 3};
    engine->savePendingSnapshotState(pending);
    engine->pendingSnapshot().hold(pending);
    ASSERT_FALSE(engine->runJournalState());

    test::runSync(engine->startupEnvironment()->resumeInterruptedBackupQueue({}));

    ASSERT_TRUE(engine->runJournalState());
    EXPECT_EQ(engine->runJournalState()->phase, BackupEngineRunJournalPhase::waitingForRenterdNetwork);
    EXPECT_EQ(engine->runJournalState()->reason,
              "Recovered pending snapshot state and resumed waiting for renterd network clearance.");
}

TEST_F(AppComposition, TheMetadataCleanupOwedByADeletionWaitsForThePauseAndStartsWithIt)
{
    prepareForRuns();
    engine->scheduleDeferredSnapshotDeleteMetadataCleanup(kStoredManifest);
    EXPECT_TRUE(logged("Deferred local renterd metadata cleanup after deleting " + kStoredManifest +
                       " until the engine is paused."));
    EXPECT_FALSE(engine->isDeferredSnapshotDeleteMetadataCleanupRunning());
    EXPECT_TRUE(engine->isDeferredSnapshotDeleteMetadataCleanupWaiting());

    engine->toggleScheduledBackupPause();
    ASSERT_TRUE(engine->liveState.get().isEnginePaused);
    EXPECT_TRUE(logged("Starting deferred local renterd metadata cleanup after deleting " + kStoredManifest +
                       " because the engine is paused."));
    EXPECT_TRUE(engine->isDeferredSnapshotDeleteMetadataCleanupRunning());
    EXPECT_FALSE(engine->isDeferredSnapshotDeleteMetadataCleanupWaiting());
    ASSERT_TRUE(engine->deferredSnapshotDeleteMetadataCleanupReason());
    EXPECT_EQ(*engine->deferredSnapshotDeleteMetadataCleanupReason(), "after deleting " + kStoredManifest);
    // The cleanup stops the daemon, which is the test's own here: it ends before its body begins.
    engine->resetRunState("Loading restored backup configuration.");
    EXPECT_FALSE(engine->deferredSnapshotDeleteMetadataCleanupReason());
}

} // namespace
