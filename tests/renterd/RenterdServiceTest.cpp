#include "core/BackupEngineError.h"
#include "core/TessellariumMaintenanceCoordinator.h"
#include "core/TessellariumOperationGate.h"
#include "core/runtime/Sleep.h"
#include "platform/TimeSource.h"
#include "renterd/RenterdServiceError.h"
#include "renterd/client/RenterdDaemonClient.h"
#include "renterd/internet/RenterdNetworkPolicyControl.h"
#include "renterd/internet/TessellariumInternetUsageService.h"
#include "renterd/livestate/RenterdLiveStateRefresher.h"
#include "renterd/maintenance/RenterdAutomaticConsensusMaintenance.h"
#include "renterd/objects/RenterdObjectTransfer.h"
#include "renterd/protected/RenterdProtectedCheckpointReadDaemon.h"
#include "renterd/seed/RenterdSeedCustody.h"
#include "renterd/seedrecovery/RenterdSeedRecovery.h"
#include "renterd/supervisor/RenterdLaunchConfiguration.h"
#include "renterd/supervisor/RenterdSupervisor.h"
#include "tests/renterd/RenterdServiceFixture.h"
#include "tests/support/RunSync.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

using namespace tess;
using namespace std::chrono_literals;

namespace {

struct ServiceConstruction : test::ServiceFixture {
    VirtualClock::Install clock;

    // The service whose Application Support folder is whatever `folder` holds each time it is asked
    // for, none when it is empty.
    void makeServiceOverApplicationSupportIn(const std::optional<std::filesystem::path>& folder)
    {
        auto c = collaborators();
        c.applicationSupportDirectory = [&folder] {
            return folder ? makeRenterdSharedFolder(*folder) : RenterdSharedFolder();
        };
        service = std::make_unique<RenterdService>(settings, true, std::move(c));
    }
};

plist::Data bytes(const std::string& text)
{
    return plist::Data(text.begin(), text.end());
}

} // namespace

TEST_F(ServiceConstruction, NextSizeCheckIsAtMostADayAwayAndOtherwiseDueAtOnce)
{
    constexpr std::chrono::system_clock::time_point kDueAtOnce{};
    const auto start = tess::now();
    struct CheckCase {
        const char* what;
        std::optional<plist::Value> saved;
        std::chrono::system_clock::time_point expected;
    };
    for (const auto& c : std::vector<CheckCase>{
             {"three days ahead", plist::Value(plist::dateFrom(start + 72h)), start + 24h},
             {"an hour ahead", plist::Value(plist::dateFrom(start + 1h)), start + 1h},
             {"in the past", plist::Value(plist::dateFrom(start - 5h)), start - 5h},
             {"a string", plist::Value("2030-01-01T00:00:00Z"), kDueAtOnce},
             {"a number", plist::Value(std::int64_t{5}), kDueAtOnce},
             {"absent", std::nullopt, kDueAtOnce},
         }) {
        settings.setValue(c.saved, RenterdAutomaticConsensusMaintenance::kNextAutomaticSizeCheckSettingsKey);
        auto& s = makeService();
        EXPECT_EQ(s.liveState.get().nextAutomaticConsensusDatabaseSizeCheckAt, c.expected) << c.what;
    }
}

TEST_F(ServiceConstruction, InitialStateSessionsAndCapacityCache)
{
    settings.setValue(plist::Value(bytes(R"({"version":2,"entriesByContractID":{"c1":{"capacityBytes":5,)"
                                         R"("lastAttemptAt":700000000},"c2":{"capacityBytes":9,)"
                                         R"("verifiedAt":700000000.5,"lastAttemptAt":700000001}}})")),
                      kRenterdContractCapacityCacheSettingsKey);
    auto& s = makeService();
    const auto& cache = s.liveStateRefresher().contractCapacityCache();
    EXPECT_EQ(cache.version, 2);
    ASSERT_EQ(cache.entriesByContractID.size(), 2u);
    EXPECT_EQ(cache.entriesByContractID.at("c1").lastAttemptAt, std::nullopt);
    EXPECT_TRUE(cache.entriesByContractID.at("c2").lastAttemptAt.has_value());
    const auto& client = s.client();
    EXPECT_EQ(client.urlSession()->configuration().timeoutIntervalForRequest,
              std::chrono::duration<double>(2));
    EXPECT_EQ(client.urlSession()->configuration().timeoutIntervalForResource,
              std::chrono::duration<double>(4));
    EXPECT_EQ(client.transferSession()->configuration().timeoutIntervalForRequest,
              std::chrono::duration<double>(900));
    EXPECT_EQ(client.transferSession()->configuration().timeoutIntervalForResource,
              std::chrono::duration<double>(14400));
    EXPECT_EQ(s.liveState.get().currentOperationDescription, "Launching renterd...");
    EXPECT_EQ(s.liveState.get().uploadWorkerAccountRequiredReadyCount, 15);
    EXPECT_FALSE(s.isNetworkSuspendedByInternetPolicy.get());
    EXPECT_EQ(s.objectTransfer().activeUploadFinalizationCount(), 0);
    EXPECT_FALSE(s.supervisor().isStartupTaskRunning());

    for (const std::string saved :
         {R"({"version":1,"entriesByContractID":{}})",
          R"({"version":2,"entriesByContractID":{"c":{"capacityBytes":-1}}})", "not json"}) {
        settings.setValue(plist::Value(bytes(saved)), kRenterdContractCapacityCacheSettingsKey);
        EXPECT_EQ(makeService().liveStateRefresher().contractCapacityCache(),
                  RenterdContractCapacityCache::empty())
            << saved;
    }
}

TEST_F(ServiceConstruction, SeedRecoveryNeedFollowsTheMetadataDatabase)
{
    EXPECT_FALSE(makeService(true).seedCustody().currentAccountNeedsSeedRecoveryAfterLocalReset());
    EXPECT_TRUE(makeService(false).seedCustody().currentAccountNeedsSeedRecoveryAfterLocalReset());
    EXPECT_TRUE(makeService(std::nullopt).seedCustody().currentAccountNeedsSeedRecoveryAfterLocalReset());
    std::filesystem::create_directories(applicationSupport.path() / "Renterd" / "db");
    std::filesystem::create_symlink("/etc/hostname",
                                    applicationSupport.path() / "Renterd" / "db" / "db.sqlite");
    EXPECT_TRUE(makeService(std::nullopt).seedCustody().currentAccountNeedsSeedRecoveryAfterLocalReset())
        << "a link does not count";
    std::ofstream(applicationSupport.path() / "Renterd" / "db.sqlite") << "x";
    EXPECT_FALSE(makeService(std::nullopt).seedCustody().currentAccountNeedsSeedRecoveryAfterLocalReset());
    EXPECT_FALSE(makeService(true).seedCustody().currentAccountNeedsSeedRecoveryAfterLocalReset());
}

TEST_F(ServiceConstruction, QuarantineTaskStartsOnceAndClearsItsOwnSlot)
{
    int started = 0;
    auto c = collaborators();
    c.retainedOwnerFreezeDaemonQuarantine = [&](std::stop_token token) -> QCoro::Task<void> {
        ++started;
        co_await sleepFor(10s, token);
    };
    service = std::make_unique<RenterdService>(settings, true, c);
    auto& daemon = service->protectedCheckpointReadDaemon();
    service->startRetainedOwnerFreezeDaemonQuarantine();
    const auto firstID = daemon.quarantineTaskID();
    service->startRetainedOwnerFreezeDaemonQuarantine();
    EXPECT_EQ(daemon.quarantineTaskID(), firstID);
    ASSERT_TRUE(firstID);
    EXPECT_EQ(firstID->size(), 36u);
    test::driveEventLoopUntil([&] { return !daemon.isQuarantineRunning(); });
    EXPECT_EQ(started, 1);
    test::drainEvents();
    EXPECT_FALSE(daemon.quarantineTaskID());
}

TEST_F(ServiceConstruction, NetworkGateWaitsForASeedRecoveryAndForUploadReadiness)
{
    // A connected link that the policy lets every transfer use.
    TessellariumInternetUsageState internet;
    auto c = collaborators();
    c.internetUsageState = [&internet] { return internet; };
    service = std::make_unique<RenterdService>(settings, true, c);
    auto& s = *service;
    using K = TessellariumOperationKind;
    const auto refusalOf = [&](K kind) -> std::string {
        try {
            test::runSync(s.ensureNetworkOperationCanStart(kind));
        } catch (const BackupEngineError& error) {
            return error.what();
        }
        return "";
    };

    // A stopped daemon prepares no uploads: every kind passes.
    for (const K kind : {K::backup, K::backupRestore, K::warpUpload, K::seedRecovery})
        EXPECT_EQ(refusalOf(kind), "") << TessellariumOperationGate::operationTitle(kind);

    // While a seed recovery replaces the account state only the recovery itself may start.
    s.supervisor().beginRenterdStateReplacement();
    EXPECT_EQ(refusalOf(K::backup), "Tessellarium busy failed. Seed recovery is safely replacing the local "
                                    "account state. Backing up will run after recovery finishes.");
    EXPECT_EQ(refusalOf(K::warpRestore), "Tessellarium busy failed. Seed recovery is safely replacing the "
                                         "local account state. Restoring warped files will run after "
                                         "recovery finishes.");
    EXPECT_EQ(refusalOf(K::seedRecovery), "");
    s.supervisor().endRenterdStateReplacement();
    EXPECT_EQ(refusalOf(K::backup), "");

    // A recovery that protects contract formation holds everything but itself back as well.
    s.updateLiveState([](RenterdLiveState& state) { state.isContractFormationProtected = true; });
    EXPECT_EQ(refusalOf(K::backupRestore), "Tessellarium busy failed. Seed recovery is safely replacing the "
                                           "local account state. Restoring backup will run after "
                                           "recovery finishes.");
    EXPECT_EQ(refusalOf(K::seedRecovery), "");
    s.updateLiveState([](RenterdLiveState& state) { state.isContractFormationProtected = false; });

    // A running, funded daemon that is not ready for uploads is preparing for them: uploads wait with
    // the readiness sentence of its stage, every other kind goes ahead.
    s.updateLiveState([](RenterdLiveState& state) {
        state.isProcessRunning = state.isApiResponsive = true;
        state.isConsensusSynced = false;
        state.walletConfirmedBalanceHastings = "1";
    });
    const std::string preparing =
        "Ziz3 Oreve is still preparing for backup. Ziz3 Oreve is still syncing its network history.";
    for (const K kind :
         {K::backup, K::storageMaintenance, K::storageCompaction, K::warpUpload, K::warpCacheMaintenance})
        EXPECT_EQ(refusalOf(kind), preparing) << TessellariumOperationGate::operationTitle(kind);
    for (const K kind : {K::backupRestore, K::warpRestore, K::dataDeletion, K::seedRecovery})
        EXPECT_EQ(refusalOf(kind), "") << TessellariumOperationGate::operationTitle(kind);
    s.updateLiveState([](RenterdLiveState& state) {
        state.isConsensusSynced = true;
        state.isUploadPackingEnabled = true;
        state.goodContractCount = 5;
        state.requiredUploadShardCount = 30;
    });
    EXPECT_EQ(refusalOf(K::backup), "Ziz3 Oreve is still preparing for backup. " +
                                        *s.liveState.get().uploadReadinessDescription());
    EXPECT_EQ(refusalOf(K::backupRestore), "");
    // An unfunded daemon is not preparing uploads (it waits for credits, which the run itself reports).
    s.updateLiveState([](RenterdLiveState& state) { state.walletConfirmedBalanceHastings = "0"; });
    EXPECT_EQ(refusalOf(K::backup), "");
}

TEST_F(ServiceConstruction, NetworkGateFollowsTheInternetUsagePolicy)
{
    TessellariumInternetUsageState internet;
    auto c = collaborators();
    c.internetUsageState = [&internet] { return internet; };
    service = std::make_unique<RenterdService>(settings, true, c);
    using K = TessellariumOperationKind;
    const auto refusalOf = [&](K kind) -> std::string {
        try {
            test::runSync(service->ensureNetworkOperationCanStart(kind));
        } catch (const BackupEngineError& error) {
            return error.what();
        }
        return "";
    };
    const auto waiting = [&](const std::string& name) {
        return "Internet usage failed. " + name + " is waiting: " + *internet.automaticTransferBlockReason();
    };

    EXPECT_EQ(refusalOf(K::backup), "");
    // No usable link: nothing that uses the network starts, the backup named as the person knows it.
    internet.pathStatus = TessellariumNetworkPathStatus::unsatisfied;
    EXPECT_EQ(refusalOf(K::backup), waiting("Backup"));
    EXPECT_EQ(refusalOf(K::seedRecovery), waiting("Recovering from seed"));
    // A metered link holds background work back; a person-started transfer the person approved runs on it.
    internet.pathStatus = TessellariumNetworkPathStatus::satisfied;
    internet.isExpensive = true;
    EXPECT_EQ(refusalOf(K::storageCompaction), waiting("Compacting storage"));
    EXPECT_EQ(refusalOf(K::backupRestore), waiting("Restoring backup"));
    internet.isUserApprovedTransferActive = true;
    EXPECT_EQ(refusalOf(K::backupRestore), "");
    // The paused policy holds everything back, an approval or not.
    internet.policy = TessellariumInternetUsagePolicy::paused;
    EXPECT_EQ(refusalOf(K::backupRestore), waiting("Restoring backup"));
}

// The data directory follows the Application Support folder each time it is asked for: the default
// keeps its last answer only for the folder it came from, and works a relative folder out again
// against the current folder.
TEST_F(ServiceConstruction, DataDirectoryFollowsTheApplicationSupportFolderEachTime)
{
    test::TemporaryDirectory other;
    std::optional<std::filesystem::path> folder = applicationSupport.path();
    makeServiceOverApplicationSupportIn(folder);
    EXPECT_EQ(service->renterdDataDirectory(), applicationSupport.path() / "Renterd");
    folder = other.path();
    EXPECT_EQ(service->renterdDataDirectory(), other.path() / "Renterd");
    folder = applicationSupport.path() / "." / "inner" / "..";
    EXPECT_EQ(service->renterdDataDirectory(), applicationSupport.path() / "Renterd");

    const auto previous = std::filesystem::current_path();
    folder = std::filesystem::path("relative");
    std::filesystem::current_path(applicationSupport.path());
    EXPECT_EQ(service->renterdDataDirectory(), applicationSupport.path() / "relative" / "Renterd");
    std::filesystem::current_path(other.path());
    EXPECT_EQ(service->renterdDataDirectory(), other.path() / "relative" / "Renterd");
    std::filesystem::current_path(previous);

    folder.reset();
    EXPECT_THROW(service->renterdDataDirectory(), RenterdServiceError);
}

// The launch configuration every request reads is the one of the data directory in force when it asks:
// a folder that changes between two requests (and changes back) is seen by the next one, and so is a
// folder that goes away.
TEST_F(ServiceConstruction, EachRequestsLaunchConfigurationIsTheCurrentDataDirectorysOwn)
{
    test::TemporaryDirectory other;
    std::optional<std::filesystem::path> folder = applicationSupport.path();
    makeServiceOverApplicationSupportIn(folder);
    const auto dataDirectoryOf = [&] { return service->sharedLaunchConfiguration()->dataDirectoryPath; };
    const auto first = (applicationSupport.path() / "Renterd").string();
    const auto second = (other.path() / "Renterd").string();
    const std::vector<std::pair<std::filesystem::path, std::string>> turns = {
        {applicationSupport.path(), first},
        {applicationSupport.path(), first},
        {other.path(), second},
        {other.path(), second},
        {applicationSupport.path(), first},
        {other.path(), second},
    };
    for (const auto& [support, expected] : turns) {
        folder = support;
        EXPECT_EQ(dataDirectoryOf(), expected);
        EXPECT_EQ(service->currentLaunchConfiguration().dataDirectoryPath, expected);
        EXPECT_EQ(service->renterdDataDirectory(), std::filesystem::path(expected));
    }
    folder.reset();
    EXPECT_THROW(service->sharedLaunchConfiguration(), RenterdServiceError);
}

// A fresh daemon state for the Recovery Lab: every figure derived from the replaced daemon goes (storage,
// contracts, wallet, costs, contract capacities), refreshes under way drop their results, figures the
// reset does not name stay, and the contract-formation flag follows the markers of the state in force.
TEST_F(ServiceConstruction, AFreshDaemonStateForgetsWhatTheReplacedDaemonShowed)
{
    settings.setValue(plist::Value(bytes(R"({"version":2,"entriesByContractID":{"c2":{"capacityBytes":9,)"
                                         R"("verifiedAt":700000000.5,"lastAttemptAt":700000001}}})")),
                      kRenterdContractCapacityCacheSettingsKey);
    auto& s = makeService();
    ASSERT_FALSE(s.liveStateRefresher().contractCapacityCache().entriesByContractID.empty());
    s.updateLiveState([](RenterdLiveState& state) {
        state.backupBucketUploadedBytesUsed = 4096;
        state.backupBucketMinimumObjectHealth = 1.5;
        state.warpBucketUploadedBytesUsed = 512;
        state.protectedObjectReferenceCount = 7;
        state.isProtectedObjectReferenceSetComplete = true;
        state.crossBucketUniquePhysicalBytes = 99;
        state.networkStorageBytesUsed = 8192;
        state.isNetworkContractCapacityExact = true;
        state.activeContractWindowStartHeights = {10, 20};
        state.activeContractCount = 3;
        state.walletAddress = "addr:old-account";
        state.hasLoadedWalletState = true;
        state.walletConfirmedBalanceHastings = "1000000";
        state.networkTotalSpendHastings = "25";
        state.crossBucketUniqueMonthlyStorageCostHastings = "3";
        state.dataSizeOnDiskBytes = 123;
        state.isContractFormationProtected = false;
        state.isWorthwhilePruningPending = true;
        state.worthwhilePruningThresholdBytes = 5;
        state.worthwhilePruningObservedBytes = 6;
        state.worthwhilePruningStatus = "Waiting for an idle moment.";
        state.worthwhilePruningRequestedAt = tess::now();
        state.worthwhilePruningLastReclaimedBytes = 7;
    });
    // A storage cleanup queued for the replaced daemon's contracts, and an upload session it had open.
    auto& maintenance = TessellariumMaintenanceCoordinator::shared();
    maintenance.schedule(TessellariumMaintenanceJobKind::worthwhileStoragePruning, 3600,
                         [](std::stop_token) -> QCoro::Task<void> { co_return; });
    s.objectTransfer().beginDurableBackupUploadSession();
    ASSERT_TRUE(s.objectTransfer().isDurableBackupUploadSessionActive());
    const auto generation = s.liveStateDatabaseGeneration;
    const auto privateFolder =
        std::filesystem::path(s.currentLaunchConfiguration().dataDirectoryPath) / "Private";
    std::filesystem::create_directories(privateFolder);
    std::ofstream(privateFolder / "recovery-lab-fresh-seed-recovery.txt") << "1";

    s.resetServiceStateForFreshRenterdState();

    const auto state = s.liveState.get();
    EXPECT_EQ(s.liveStateDatabaseGeneration, generation + 1);
    EXPECT_EQ(state.backupBucketUploadedBytesUsed, 0u);
    EXPECT_EQ(state.backupBucketMinimumObjectHealth, std::nullopt);
    EXPECT_EQ(state.warpBucketUploadedBytesUsed, 0u);
    EXPECT_EQ(state.protectedObjectReferenceCount, 0);
    EXPECT_FALSE(state.isProtectedObjectReferenceSetComplete);
    EXPECT_EQ(state.crossBucketUniquePhysicalBytes, 0u);
    EXPECT_EQ(state.networkStorageBytesUsed, 0u);
    EXPECT_FALSE(state.isNetworkContractCapacityExact);
    EXPECT_TRUE(state.activeContractWindowStartHeights.empty());
    EXPECT_EQ(state.activeContractCount, 0);
    EXPECT_EQ(state.walletAddress, std::nullopt);
    EXPECT_FALSE(state.hasLoadedWalletState);
    EXPECT_EQ(state.walletConfirmedBalanceHastings, "0");
    EXPECT_EQ(state.networkTotalSpendHastings, "0");
    EXPECT_EQ(state.crossBucketUniqueMonthlyStorageCostHastings, "0");
    EXPECT_EQ(state.dataSizeOnDiskBytes, 123u);
    EXPECT_TRUE(state.isContractFormationProtected);
    EXPECT_EQ(state.currentOperationDescription, "Recovery Lab fresh renterd state is starting.");
    EXPECT_TRUE(s.liveStateRefresher().contractCapacityCache().entriesByContractID.empty());
    EXPECT_EQ(RenterdContractCapacityCache::loadSaved(settings), RenterdContractCapacityCache::empty());
    // Nothing of the replaced daemon's storage cleanup or uploads is pending or counted.
    EXPECT_FALSE(state.isWorthwhilePruningPending);
    EXPECT_EQ(state.worthwhilePruningThresholdBytes, 0u);
    EXPECT_EQ(state.worthwhilePruningObservedBytes, 0u);
    EXPECT_EQ(state.worthwhilePruningStatus, "Idle");
    EXPECT_EQ(state.worthwhilePruningRequestedAt, std::nullopt);
    EXPECT_EQ(state.worthwhilePruningLastReclaimedBytes, 0u);
    for (const auto& job : maintenance.pendingJobSnapshots())
        EXPECT_NE(job.kind, TessellariumMaintenanceJobKind::worthwhileStoragePruning);
    EXPECT_FALSE(s.objectTransfer().isDurableBackupUploadSessionActive());
    EXPECT_EQ(s.objectTransfer().durableBackupUploadSessionDepth(), 0);
    EXPECT_EQ(s.objectTransfer().activeUploadFinalizationCount(), 0);
    EXPECT_EQ(s.objectTransfer().durableNetworkCommitWaitDepth(), 0);
    EXPECT_FALSE(state.isUsingDurableBackupUploadMode);
}

// A Recovery Lab change lifts the internet usage policy's suspension of the network for its own daemon
// start, and its finish has the policy applied again; under the owner freeze neither touches the
// suspension and nothing is applied.
TEST_F(ServiceConstruction, ARecoveryLabTransitionLiftsThePolicysSuspensionAndItsFinishAppliesThePolicyAgain)
{
    struct Case {
        const char* name;
        bool suspended;
        bool frozenAtOpening;
        bool frozenAtClosing;
        bool suspendedDuringChange;
        int applications;
    };
    for (const auto& c : std::vector<Case>{
             {"network not suspended", false, false, false, false, 0},
             {"suspended by the policy", true, false, false, false, 1},
             {"frozen at both ends", true, true, true, true, 0},
             {"frozen only at the closing", true, false, true, false, 0},
         }) {
        SCOPED_TRACE(c.name);
        int applications = 0;
        auto collaborators = this->collaborators();
        collaborators.reapplyInternetPolicy = [&applications] { ++applications; };
        service = std::make_unique<RenterdService>(settings, true, std::move(collaborators));
        auto& s = *service;
        s.isNetworkSuspendedByInternetPolicy.set(c.suspended);
        freeze = c.frozenAtOpening;
        s.allowRecoveryLabFreshConsensusTransitionStart();
        EXPECT_TRUE(s.allowsRecoveryLabFreshConsensusTransitionStart());
        EXPECT_EQ(s.isNetworkSuspendedByInternetPolicy.get(), c.suspendedDuringChange);
        EXPECT_EQ(applications, 0);
        freeze = c.frozenAtClosing;
        s.finishRecoveryLabTransition();
        EXPECT_FALSE(s.allowsRecoveryLabFreshConsensusTransitionStart());
        EXPECT_EQ(applications, c.applications);
        // A second finish has nothing left to apply.
        s.finishRecoveryLabTransition();
        EXPECT_EQ(applications, c.applications);
        freeze = false;
        service.reset();
    }
}

// A suspension that arrives while a Recovery Lab change holds its permission to start a fresh daemon
// does not stop that daemon halfway through the change: it is kept, shown, and applied with the whole
// policy at the change's end. Outside a change the same suspension stops network use at once.
TEST_F(ServiceConstruction, ASuspensionDuringARecoveryLabChangeWaitsForTheChangesEnd)
{
    int applications = 0;
    auto collaborators = this->collaborators();
    collaborators.reapplyInternetPolicy = [&applications] { ++applications; };
    service = std::make_unique<RenterdService>(settings, true, std::move(collaborators));
    auto& s = *service;
    const std::string reason = "Internet use is paused.";
    const auto suspend = [&] {
        return test::runSync(s.networkPolicyControl().setNetworkActivitySuspended(true, reason));
    };
    const auto stoppedLines = [&] {
        return std::ranges::count(
            log, test::LogEntry{"Network", "action", "Stopped Ziz3 Oreve network activity: " + reason});
    };

    s.allowRecoveryLabFreshConsensusTransitionStart();
    EXPECT_FALSE(suspend());
    EXPECT_FALSE(s.isNetworkSuspendedByInternetPolicy.get());
    EXPECT_EQ(s.liveState.get().currentOperationDescription,
              "Finishing the safe setup change before internet policy resumes.");
    EXPECT_EQ(stoppedLines(), 0);
    EXPECT_EQ(applications, 0);

    s.finishRecoveryLabTransition();
    EXPECT_EQ(applications, 1);

    EXPECT_FALSE(suspend());
    EXPECT_TRUE(s.isNetworkSuspendedByInternetPolicy.get());
    EXPECT_EQ(s.liveState.get().currentOperationDescription, reason);
    EXPECT_EQ(stoppedLines(), 1);
    service.reset();
}

// An archived daemon state put back leaves nothing of a seed recovery's no-spend state: its markers go,
// contract formation is no longer shown protected, and the service leaves its seed-recovery mode, saying
// so once.
TEST_F(ServiceConstruction, AnArchivedDaemonStatePutBackLeavesTheSeedRecoveryNoSpendStateBehind)
{
    auto& s = makeService();
    const auto configuration = s.currentLaunchConfiguration();
    persistNoSpendBoundary(configuration);
    ASSERT_TRUE(hasRecoveryLabContractFormationMarker(configuration));
    s.supervisor().markRecoveryLabSeedRecoveryMode();
    s.updateLiveState([](RenterdLiveState& state) { state.isContractFormationProtected = true; });
    log.clear();

    s.restoreArchivedRenterdState();
    EXPECT_FALSE(hasRecoveryLabContractFormationMarker(configuration));
    EXPECT_FALSE(s.liveState.get().isContractFormationProtected);
    EXPECT_FALSE(s.supervisor().isRecoveryLabSeedRecoveryMode());
    const std::vector<test::LogEntry> cleared{
        {"renterd", "action",
         "Recovery Lab cleared contract-formation protection after restoring archived renterd state."}};
    EXPECT_EQ(log, cleared);
    // Out of that mode already, a second put-back says nothing more.
    s.restoreArchivedRenterdState();
    EXPECT_EQ(log, cleared);
}

// The daemon's two descriptions for the person and the evidence: the lifecycle flags as name=value
// entries, and the process, API and last outputs, each in its fixed order.
TEST_F(ServiceConstruction, TheDaemonDescriptionsNameEveryFlagAndWhatIsNotKnownInWords)
{
    auto& s = makeService();
    EXPECT_EQ(s.processStateDescription(),
              "networkSuspended=false; stateReplacementActive=false; automaticStartSuppressed=false; "
              "managedProcessAttached=false; refreshTaskActive=false; preparingLaunch=false; "
              "startupTaskActive=false; transitionJournalExists=false");
    s.supervisor().beginRenterdStateReplacement();
    s.supervisor().setAutomaticStartSuppressed(true);
    EXPECT_EQ(s.processStateDescription(),
              "networkSuspended=false; stateReplacementActive=true; automaticStartSuppressed=true; "
              "managedProcessAttached=false; refreshTaskActive=false; preparingLaunch=false; "
              "startupTaskActive=false; transitionJournalExists=false");
    s.supervisor().endRenterdStateReplacement();

    s.updateLiveState([](RenterdLiveState& state) { state.currentOperationDescription = "Idle."; });
    EXPECT_EQ(s.processDiagnosticSummary(),
              "no managed process is attached; processRunning=false; apiResponsive=false; operation=Idle.; "
              "lastOutput=no renterd output was captured; launchFailure=none; lastError=no renterd error was "
              "reported");
    s.updateLiveState([](RenterdLiveState& state) {
        state.isApiResponsive = true;
        state.lastErrorDescription = "The daemon refused the request.";
    });
    EXPECT_EQ(
        s.processDiagnosticSummary(),
        "no managed process is attached; processRunning=false; apiResponsive=true; operation=Idle.; "
        "lastOutput=no renterd output was captured; launchFailure=none; lastError=The daemon refused the "
        "request.");
}

// A daemon database replaced under the service: what it read from the replaced one (the chain and wallet
// figures a catch-up wait judges by, the process and speed figures) is unknown again, and a refresh that
// read the replaced database drops its result.
TEST_F(ServiceConstruction, ADatabaseReplacementForgetsTheReplacedDaemonsChainAndWalletFigures)
{
    auto& s = makeService();
    s.updateLiveState([](RenterdLiveState& state) {
        state.isProcessRunning = true;
        state.isApiResponsive = true;
        state.isConsensusSynced = true;
        state.hasLoadedWalletState = true;
        state.blockHeight = 100;
        state.walletScanHeight = 100;
        state.networkWorkerSpeedUpdatedAt = tess::now();
        state.networkUploadSpeedMegabitsPerSecond = 12;
        state.networkDownloadSpeedMegabitsPerSecond = 34;
        state.isContractFormationProtected = true;
    });
    const auto generation = s.liveStateDatabaseGeneration;

    s.resetLiveStateAfterDatabaseReplacement();
    EXPECT_EQ(s.liveStateDatabaseGeneration, generation + 1);
    const auto& state = s.liveState.get();
    EXPECT_FALSE(state.isProcessRunning);
    EXPECT_FALSE(state.isApiResponsive);
    EXPECT_FALSE(state.isConsensusSynced);
    EXPECT_FALSE(state.hasLoadedWalletState);
    EXPECT_FALSE(state.blockHeight);
    EXPECT_FALSE(state.walletScanHeight);
    EXPECT_FALSE(state.networkWorkerSpeedUpdatedAt);
    EXPECT_EQ(state.networkUploadSpeedMegabitsPerSecond, 0);
    EXPECT_EQ(state.networkDownloadSpeedMegabitsPerSecond, 0);
    // What the restored setup's own markers decide is not the replacement's to change.
    EXPECT_TRUE(state.isContractFormationProtected);
}
