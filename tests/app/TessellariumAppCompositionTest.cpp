// The program's composition root, through the same functions TessellariumAppServices::shared() builds
// the process-wide daemon service and engine with, over a local daemon of the test's own: each entry
// whose component exists is the real one (docs/stand-ins.md lists the rest).
#include "app/TessellariumAppComposition.h"

#include "core/TessellariumMaintenanceCoordinator.h"
#include "core/TessellariumOwnerMutationFreezeGate.h"
#include "engine/cache/BackupEngineConsumerAccounting.h"
#include "engine/controller/BackupEngineController.h"
#include "engine/restore/RenterdBackupEngineRestoreServices.h"
#include "engine/runs/RenterdBackupEngineRunsEnvironment.h"
#include "engine/startup/BackupEngineStartupEnvironment.h"
#include "renterd/RenterdServiceError.h"
#include "renterd/configuration/RenterdProtectedObjectHealth.h"
#include "renterd/livestate/RenterdLiveStateRefresher.h"
#include "tests/renterd-e2e/ObjectTransferFixture.h"
#include "tests/support/Failures.h"

#include <gtest/gtest.h>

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
        engine.reset();
        coordinator.cancelAll();
        ObjectTransferFixture::TearDown();
        home.reset();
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
    // The engine's environments are the daemon service's.
    EXPECT_TRUE(std::dynamic_pointer_cast<RenterdBackupEngineRunsEnvironment>(engine->runsEnvironment()));
    EXPECT_TRUE(std::dynamic_pointer_cast<RenterdLaunchStartupEnvironment>(engine->startupEnvironment()));

    // The daemon service asks the engine.
    const auto& c = service->collaborators();
    for (const bool suspended : {false, true}) {
        engine->runScheduling().setSuspendedForTests(suspended);
        EXPECT_EQ(c.isAutomaticSchedulingSuspended(), suspended);
        EXPECT_EQ(c.campaignFenceState().isAutomaticSchedulingExplicitlySuspendedForMCPTests, suspended);
    }
    EXPECT_EQ(c.isProtectedLaunchAuthorizedUnderOwnerFreeze(),
              engine->isProtectedLaunchAuthorizedUnderOwnerFreeze());
    // Without a snapshot nothing is protected, and the program's Zira side (no Zira data) makes that
    // answer whole; the engine's own default would leave it incomplete.
    const auto selection = c.protectedObjectReferenceSelection();
    ASSERT_TRUE(selection);
    EXPECT_TRUE(selection->references.empty());
    EXPECT_TRUE(selection->isComplete);
    EXPECT_FALSE(BackupEngineControllerEnvironment().consumerWarpAccounting().isProtectedSetComplete);

    // A restore's download retries a passing daemon failure.
    const auto services = makeRenterdRestoreServices(*service);
    ASSERT_TRUE(services.isRetryableRenterdError);
    EXPECT_TRUE(
        services.isRetryableRenterdError(std::make_exception_ptr(std::runtime_error("database is locked"))));
    ASSERT_TRUE(services.waitForLocalDatabaseMaintenanceToFinish);
    EXPECT_NO_THROW(test::runSync(services.waitForLocalDatabaseMaintenanceToFinish({})));

    // Idle database maintenance is the daemon's own: under the owner freeze it is refused with the
    // daemon's reason, never a silent success nor the stand-in's "not available".
    freeze = true;
    const auto refusal = test::failureTextOf(
        [&] { test::runSync(engine->runsEnvironment()->runIdleZiz3OreveDatabaseMaintenance()); });
    freeze = false;
    EXPECT_NE(refusal, "no failure");
    EXPECT_EQ(refusal.find("not available yet"), std::string::npos) << refusal;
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

} // namespace
