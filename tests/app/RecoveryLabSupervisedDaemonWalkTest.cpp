// The human recovery test from the diagnostics window's Recovery Lab card over a daemon the program's
// own supervisor launches (the bundled local daemon on a free 127.0.0.1 port): the lab stops and starts
// that daemon itself, so the fresh setup's daemon is a new process that makes the new seed, the restored
// setup's daemon is started on the restored state, and the recovery from the archived seed runs against
// them. After each action the engine's snapshots, the settings and the active seed are those the action
// promises.
#include "app/TessellariumAppComposition.h"
#include "tests/app/AppShellFixture.h"
#include "tests/app/HookedDaemonBundle.h"
#include "tests/app/RecoveryLabCardDriving.h"
#include "tests/app/WindowWidgets.h"
#include "tests/support/RecoveryLabControllerTestAccess.h"

#include "app/TessellariumAppController.h"
#include "app/windows/TessellariumDiagnosticsKit.h"
#include "core/TessellariumMaintenanceCoordinator.h"
#include "core/TessellariumOperationGate.h"
#include "core/TessellariumOwnerMutationFreezeGate.h"
#include "core/TessellariumSettingsRestoreSurfaces.h"
#include "engine/controller/BackupEngineController.h"
#include "engine/retention/BackupEngineRetentionPolicy.h"
#include "recovery-lab/TessellariumRecoveryLabController.h"
#include "recovery-lab/TessellariumRecoveryLabSeedCopy.h"
#include "recovery-lab/TessellariumRecoveryLabSeedRecoveryServices.h"
#include "renterd/RenterdServiceDefaults.h"
#include "renterd/client/RenterdDaemonClient.h"
#include "renterd/configuration/TessellariumRedundancySettingsStore.h"
#include "renterd/internet/TessellariumInternetUsageService.h"
#include "tests/renterd/SupervisedDaemonFixture.h"
#include "tests/support/BackupEngineControllerTestAccess.h"
#include "tests/support/FileContents.h"
#include "tests/support/ScriptedPathMonitor.h"

#include <QPushButton>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <memory>
#include <set>
#include <string>

using namespace tess;
using namespace tess::test;
using namespace std::chrono_literals;

namespace {

// A loopback port another program listens on for as long as this lives; `address` is empty when none
// could be taken.
struct HeldLoopbackAddress {
    int descriptor = ::socket(AF_INET, SOCK_STREAM, 0);
    std::string address;
    HeldLoopbackAddress()
    {
        sockaddr_in bound{};
        bound.sin_family = AF_INET;
        bound.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bound.sin_port = htons(static_cast<std::uint16_t>(reserveLoopbackPort()));
        if (descriptor >= 0 && ::bind(descriptor, reinterpret_cast<sockaddr*>(&bound), sizeof bound) == 0 &&
            ::listen(descriptor, 1) == 0)
            address = "127.0.0.1:" + std::to_string(ntohs(bound.sin_port));
    }
    ~HeldLoopbackAddress()
    {
        if (descriptor >= 0)
            ::close(descriptor);
    }
    HeldLoopbackAddress(const HeldLoopbackAddress&) = delete;
    HeldLoopbackAddress& operator=(const HeldLoopbackAddress&) = delete;
};

// The supervisor's words for a daemon that could not listen on `address`.
std::string addressInUse(const std::string& address)
{
    return "Ziz3 Oreve could not listen on " + address +
           ": the address is in use by another program. Quit that program, or choose a free address with "
           "TESS_DAEMON_HTTP.";
}

struct SupervisedRecoveryLabWalk : SupervisedDaemonFixture {
    AppShellHarness shell;
    MemorySettings engineSettings;
    std::unique_ptr<TessellariumOwnerMutationFreezeGate> freezeGate;
    TessellariumMaintenanceCoordinator coordinator;
    std::unique_ptr<BackupEngineController> engine;
    std::optional<ScopedEnvironmentVariable> resources;
    std::optional<ScopedEnvironmentVariable> daemonAddress;
    std::unique_ptr<TessellariumRedundancySettingsStore> redundancy;
    // The backup level and the internet policy of this installation, kept in its engine's settings: the
    // process-wide ones keep theirs in a file fixed at first use, an earlier test's home, where a
    // recovery's settings could not read back.
    std::unique_ptr<BackupEngineRetentionPolicyStore> retention;
    std::unique_ptr<TessellariumInternetUsageService> internet;
    std::unique_ptr<TessellariumRecoveryLabController> lab;
    std::unique_ptr<TessellariumAppController> controller;
    std::optional<TessellariumInternetUsageState> sharedInternetBefore;
    QWidget* window = nullptr;
    std::string seed;
    std::filesystem::path folder;

    void addCollaborators(RenterdService::Collaborators& c) override
    {
        // The operation gate the lab reflects its runs on is the one the supervisor's start asks.
        c.operationGateState = [] { return TessellariumOperationGate::shared().state(); };
        c.sharedWarpRoot = [this] { return home.path() / "group" / "Zira"; };
        installBackupEngineEntries(c, [this]() -> BackupEngineController& { return *engine; });
        installInternetUsageEntries(c, *internet);
    }

    void SetUp() override
    {
        // The bundle's daemon with its test hooks (the chain's advance), and the maintenance helper the
        // recovery restores the daemon's database with.
        const auto resourcesFolder = makeHookedDaemonBundle(home.path() / "resources");
        resources.emplace("TESSELLARIUM_RESOURCES", resourcesFolder.c_str());
        // A connected, unmetered desktop: the test machine may have no link beyond loopback.
        internet = std::make_unique<TessellariumInternetUsageService>(
            engineSettings, std::make_unique<ScriptedPathMonitor>(),
            withInternetUsageDefaults({}, [this]() -> RenterdService& { return *service; }));
        auto connected = internet->state.get();
        connected.pathStatus = TessellariumNetworkPathStatus::satisfied;
        connected.isExpensive = connected.isConstrained = false;
        internet->state.set(connected);
        // The program's backup runs read the process-wide service's state: it says the same, until the
        // walk ends.
        auto& sharedInternet = TessellariumInternetUsageService::shared();
        sharedInternetBefore = sharedInternet.state.get();
        auto sharedConnected = *sharedInternetBefore;
        sharedConnected.pathStatus = TessellariumNetworkPathStatus::satisfied;
        sharedConnected.isExpensive = sharedConnected.isConstrained = false;
        sharedInternet.state.set(sharedConnected);
        SupervisedDaemonFixture::SetUp();
        // A setup change takes the daemon's launch settings along with its folder, so the next setup's
        // daemon would listen on the default address, which another test (or a daemon it left) may
        // hold: the address is the one the program takes from its environment, this test's free port.
        daemonAddress.emplace("TESS_DAEMON_HTTP", configuration.httpAddress.c_str());
        seed = *readCachedActiveWalletSeed();
        TessellariumOperationGate::shared().setNetworkOperationCheck(
            [this](TessellariumOperationKind kind) { return service->ensureNetworkOperationCanStart(kind); });

        freezeGate = std::make_unique<TessellariumOwnerMutationFreezeGate>(home.path() / "no-marker");
        retention = std::make_unique<BackupEngineRetentionPolicyStore>(engineSettings, *freezeGate,
                                                                       [](bool, const std::string&) {});
        engine = std::make_unique<BackupEngineController>(engineSettings, makeApplicationEngineEnvironment(),
                                                          *freezeGate, coordinator, true);
        redundancy = std::make_unique<TessellariumRedundancySettingsStore>(
            settings, [] { return false; },
            redundancySettingsNeeds([this]() -> RenterdService& { return *service; }));
        installBackupEngineEnvironments(*engine, *service, *freezeGate, redundancy.get());
        // Scheduling live, as in the program: while it is held no start may create a new seed.
        engine->runScheduling().setSuspendedForTests(false);
        composeRecoveryLab();

        ASSERT_TRUE(service->startRenterdIfAllowed(false, false, false));
        ASSERT_TRUE(driveEventLoopUntilWithin([&] { return answers(); }))
            << service->liveState.get().currentOperationDescription;
        prepareDaemonForUploads();
        ASSERT_FALSE(HasFatalFailure());

        folder = home.path() / "Documents";
        writeFileBytes(folder / "photos" / "a.jpg", std::string(1'000, '\xff') + "tail");
        engine->addSourceFoldersInEditor({folder});
        engine->saveSourceFoldersFromEditor();
        ASSERT_EQ(engine->sourceFolders().get().size(), 1u);

        shell.settings.setValue(plist::Value(true), TessellariumGuidedSetupStore::kCompletedKey);
        shell.seedExists = true;
        shell.makeServices();
        auto services = shell.services();
        services.renterd = service.get();
        services.engine = engine.get();
        services.operationGate = &TessellariumOperationGate::shared();
        services.recoveryLab = lab.get();
        services.openUrl = [](const QUrl&) {};
        controller = std::make_unique<TessellariumAppController>(services);
    }

    // The program's Recovery Lab over this engine and the supervised daemon service: its archive
    // services stop and start the daemon through the supervisor, as in the program.
    void composeRecoveryLab()
    {
        TessellariumRecoveryLabEnvironment environment;
        environment.programFolder = [this] {
            return BackupEngineControllerTestAccess::programFolderURL(*engine);
        };
        environment.readActiveWalletSeedPhrase = [] { return readCachedActiveWalletSeed(); };
        environment.appendActivityLogEntry = [this](const std::string& source, const std::string& kind,
                                                    const std::string& message) {
            shell.log.push_back({source, kind, message});
        };
        lab = std::make_unique<TessellariumRecoveryLabController>(engineSettings, std::move(environment));
        auto archive =
            makeProgramRecoveryLabArchiveServices(*service, *engine, TessellariumOperationGate::shared(),
                                                  *freezeGate, engineSettings, *redundancy, *internet);
        // The local daemon keeps no compact consensus, so it cannot say whether a saved database's chain
        // cursor is retained: the walk answers that it is (the check itself is the seed-recovery tests').
        archive.isDatabaseCursorRetained = [](std::filesystem::path, std::stop_token) -> QCoro::Task<bool> {
            co_return true;
        };
        archive.verifyRestoredDatabase = [](std::filesystem::path, std::stop_token) -> QCoro::Task<void> {
            co_return;
        };
        lab->installArchiveServices(std::move(archive));
        lab->installSeedRecoveryServices(
            makeProgramSeedRecoveryServices(*service, *engine, TessellariumOperationGate::shared(),
                                            *freezeGate, *internet, *redundancy, *retention, *lab));
        // The engine's recovery checkpoints ask the process-wide lab (the program's one lab) about the
        // saved setups; they are this walk's, sealed with the keychain's key.
        TessellariumRecoveryLabArchiveServices sealing;
        sealing.sealingKey = [] { return savedSetupSealingKeyFromKeychain(); };
        TessellariumRecoveryLabController::shared().installArchiveServices(std::move(sealing));
    }

    void TearDown() override
    {
        controller.reset();
        drainEventLoop();
        lab.reset();
        TessellariumRecoveryLabController::shared().installArchiveServices({});
        engine->runScheduling().setSuspendedForTests(true);
        service->supervisor().prepareForApplicationTermination();
        internet->stop();
        drainEventLoop();
        SupervisedDaemonFixture::TearDown();
        daemonAddress.reset();
        TessellariumOperationGate::shared().setNetworkOperationCheck({});
        engine.reset();
        redundancy.reset();
        coordinator.cancelAll();
        retention.reset();
        internet.reset();
        if (sharedInternetBefore)
            TessellariumInternetUsageService::shared().state.set(*sharedInternetBefore);
        resources.reset();
    }

    void send(const std::string& method, const std::string& path, const std::string& body)
    {
        const auto answer = runSync(service->client().sendDaemonRequest(
            method, path, body, RenterdDaemonClient::kAPIRequestTimeout, configuration.httpAddress,
            service->localAPIPassword(configuration), std::nullopt, {}));
        EXPECT_EQ(answer.response.statusCode / 100, 2)
            << method << " " << path << ": " << answer.response.statusCode << " " << answer.body;
    }

    void prepareDaemonForUploads()
    {
        send("PUT", "/api/bus/autopilot", R"({"enabled":true})");
        send("POST", "/api/bus/buckets", R"({"name":"tessellarium"})");
    }

    std::map<std::string, plist::Value> restorableSettings() { return restorableSettingsIn(engineSettings); }
    static std::set<std::string> keysOf(const std::map<std::string, plist::Value>& values)
    {
        std::set<std::string> keys;
        for (const auto& [key, value] : values)
            keys.insert(key);
        return keys;
    }

    void press(const char* button)
    {
        pressRecoveryLabButton(window, *lab, button, [this] {
            return lab->liveState.get().statusDescription + " / " + service->processStateDescription();
        });
    }

    void openDiagnosticsWindow() { openRecoveryLabCard(*controller, *lab, window); }

    std::int64_t snapshots() { return engine->liveState().get().manifestCount; }

    std::string dial(const char* caption)
    {
        auto* found = named<TessellariumDiagnosticsStatusDial>(window, caption);
        return found ? found->dial().value : "(no dial " + std::string(caption) + ")";
    }

    // The customer's "back up now" once the engine is idle (scheduling is live, so the program's own
    // backup may run first); a small change waits below the upload gate for a day and goes up a day
    // later, by whichever of the two runs then. Whether a snapshot was published.
    bool backUpNow()
    {
        TessellariumOperationGate::shared().setNetworkOperationCheck(
            [](TessellariumOperationKind) -> QCoro::Task<void> { co_return; });
        for (int pass = 0; pass < 3; ++pass) {
            const bool idle = driveEventLoopUntilWithin(
                [&] {
                    const auto gate = TessellariumOperationGate::shared().state();
                    return gate.activeKind == TessellariumOperationKind::idle &&
                           !gate.pendingForegroundKind && !engine->liveState().get().isRunningBackup;
                },
                600s);
            if (!idle)
                break;
            if (snapshots() >= 1)
                return true;
            const auto run = runSync(engine->runCustomerScan());
            if (!run.web3ScanResult)
                break;
            if (run.web3ScanResult->resultType == BackupEngineScanPassResultType::published)
                return true;
            if (run.web3ScanResult->resultType != BackupEngineScanPassResultType::droppedBelowThreshold)
                break;
            time->clock().advance(std::chrono::hours(25));
        }
        ADD_FAILURE() << "no snapshot was published: "
                      << engine->liveState().get().lastScanOutcomeDescription.value_or("");
        return false;
    }

    // One block mined on the shared local chain (the daemon runs with its test hooks), then the
    // engine's own recovery maintenance pass, which finds the snapshot's anchor confirmed.
    void confirmRecoveryAnchor()
    {
        send("POST", "/api/test/chain", R"({"advance":1})");
        runSync(engine->runsEnvironment()->runRecoveryAndRetentionMaintenance({}));
        ASSERT_EQ(engine->liveState().get().latestRecoveryAnchorStatus, "confirmed");
    }

    std::string errorsOfTheLab() const
    {
        std::string errors;
        for (const auto& line : shell.log)
            if (line.source == "Recovery Lab" && line.kind == "error")
                errors += line.message + "\n";
        return errors;
    }
};

} // namespace

// The fresh setup's daemon is a new process the supervisor launches, which makes the new seed; the saved
// setup comes back with its seed and settings and its daemon is started on it again. (The walk archives a
// setup of saved sources only; the recovery from the seed below backs one up.)
TEST_F(SupervisedRecoveryLabWalk, StartFreshAndRestoreOverTheSupervisedDaemon)
{
    auto settingsBefore = restorableSettings();
    ASSERT_FALSE(settingsBefore.empty());
    const auto sourcesBefore = engine->sourceFolders().get();

    openDiagnosticsWindow();
    ASSERT_FALSE(HasFatalFailure());

    press("Archive Local State + Start Fresh");
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_EQ(errorsOfTheLab(), "");
    ASSERT_EQ(lab->listArchiveManifests().size(), 1u);
    const auto archived = lab->listArchiveManifests().front();
    EXPECT_TRUE(archived.archivedSeedCopyPath);
    EXPECT_EQ(lab->liveState.get().statusDescription,
              "Fresh setup is active while Ziz3 Oreve starts in the background. Archive is ready at " +
                  archived.archivePath + ".");
    const auto freshSeed = readCachedActiveWalletSeed();
    ASSERT_TRUE(freshSeed);
    EXPECT_NE(*freshSeed, seed);
    expectOnlyAnEmptyEngineConfigurationIn(engineSettings);
    EXPECT_TRUE(engine->sourceFolders().get().empty());
    EXPECT_FALSE(TessellariumRecoveryLabControllerTestAccess::stateFiles(*lab).setupRollbackJournalExists());
    EXPECT_FALSE(
        TessellariumRecoveryLabControllerTestAccess::stateFiles(*lab).consensusTransitionJournalExists());
    EXPECT_FALSE(service->allowsRecoveryLabFreshConsensusTransitionStart());
    // The fresh setup's daemon comes up on its own state, on this installation's address.
    EXPECT_EQ(service->currentLaunchConfiguration().httpAddress, configuration.httpAddress);
    ASSERT_TRUE(driveEventLoopUntilWithin([&] { return answers(); }))
        << service->liveState.get().currentOperationDescription;

    press("Restore Latest Archive");
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_EQ(errorsOfTheLab(), "");
    EXPECT_EQ(readCachedActiveWalletSeed(), seed);
    auto settingsAfter = restorableSettings();
    settingsAfter.erase("TessellariumSourceExclusionDefaultsVersion");
    // (The setup wrote the marker too when its folder was chosen; it is left out on both sides.)
    settingsBefore.erase("TessellariumSourceExclusionDefaultsVersion");
    EXPECT_EQ(keysOf(settingsAfter), keysOf(settingsBefore));
    ASSERT_EQ(engine->sourceFolders().get().size(), 1u);
    EXPECT_EQ(engine->sourceFolders().get()[0].path, sourcesBefore[0].path);
    ASSERT_TRUE(driveEventLoopUntilWithin([&] { return answers(); }))
        << service->liveState.get().currentOperationDescription;
}

// The card's recovery from the archived seed, over the daemon the supervisor runs: a setup backed up
// and its recovery anchor confirmed is archived as the fresh setup starts, and "Recover From Seed"
// archives the fresh setup in turn, installs the archived seed on a daemon that forms no contracts and
// restores the newest confirmed checkpoint's metadata: its snapshots, its seed and its folder are back.
TEST_F(SupervisedRecoveryLabWalk, RecoverFromSeedBringsBackTheArchivedSetupsSnapshotsAndSeed)
{
    ASSERT_TRUE(backUpNow());
    confirmRecoveryAnchor();
    ASSERT_FALSE(HasFatalFailure());
    const auto snapshotsBefore = snapshots();
    ASSERT_GE(snapshotsBefore, 1);
    const auto sourcesBefore = engine->sourceFolders().get();
    ASSERT_EQ(sourcesBefore.size(), 1u);

    openDiagnosticsWindow();
    ASSERT_FALSE(HasFatalFailure());
    press("Archive Local State + Start Fresh");
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_EQ(errorsOfTheLab(), "");
    ASSERT_EQ(lab->listArchiveManifests().size(), 1u);
    const auto freshSeed = readCachedActiveWalletSeed();
    ASSERT_TRUE(freshSeed);
    EXPECT_NE(*freshSeed, seed);
    EXPECT_EQ(snapshots(), 0);
    // The fresh setup's daemon listens where this installation's daemon is asked to listen.
    EXPECT_EQ(service->currentLaunchConfiguration().httpAddress, configuration.httpAddress);
    ASSERT_TRUE(driveEventLoopUntilWithin([&] { return answers(); }))
        << service->liveState.get().currentOperationDescription;

    press("Recover From Seed");
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_EQ(errorsOfTheLab(), "");
    EXPECT_EQ(lab->liveState.get().statusDescription, "Seed recovery restored generation 1.");
    const auto restored = std::find_if(shell.log.begin(), shell.log.end(), [](const auto& line) {
        return line.source == "Recovery Lab" && line.kind == "action" &&
               line.message.starts_with("Funded seed recovery restored generation 1, cached 1 manifest(s)");
    });
    EXPECT_NE(restored, shell.log.end());
    // The archived seed is the active one, the checkpoint's snapshots and folder are the engine's.
    EXPECT_EQ(readCachedActiveWalletSeed(), seed);
    EXPECT_EQ(snapshots(), snapshotsBefore);
    ASSERT_EQ(engine->sourceFolders().get().size(), 1u);
    EXPECT_EQ(engine->sourceFolders().get()[0].path, sourcesBefore[0].path);
    // The fresh setup went into a saved setup of its own first, with its own seed.
    const auto manifests = lab->listArchiveManifests();
    ASSERT_EQ(manifests.size(), 2u);
    EXPECT_EQ(dial("Archives"), "2");
    EXPECT_EQ(dial("Dry Run"), "1");
    EXPECT_EQ(dial("Active Seed"), "Yes");
    // The recovered setup's daemon answers, and forms no contracts while the recovery is tested.
    ASSERT_TRUE(driveEventLoopUntilWithin([&] { return answers(); }))
        << service->liveState.get().currentOperationDescription;
    EXPECT_TRUE(service->liveState.get().isContractFormationProtected);
}

// A fresh setup whose daemon cannot take its address (another program holds it) does not leave the
// person waiting on a daemon that never answers: the setup change ends, and the daemon's status says
// why, in the supervisor's words, while it retries.
TEST_F(SupervisedRecoveryLabWalk, AFreshSetupsDaemonWhoseAddressIsHeldSaysWhy)
{
    const HeldLoopbackAddress held;
    ASSERT_FALSE(held.address.empty());
    const std::string& heldAddress = held.address;

    openDiagnosticsWindow();
    ASSERT_FALSE(HasFatalFailure());
    // The next setup's daemon is asked to listen where the other program already does.
    daemonAddress.emplace("TESS_DAEMON_HTTP", heldAddress.c_str());
    press("Archive Local State + Start Fresh");
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_EQ(errorsOfTheLab(), "");
    const std::string reason = addressInUse(heldAddress);
    EXPECT_TRUE(driveEventLoopUntilWithin(
        [&] { return service->liveState.get().lastErrorDescription == reason; }, 120s))
        << service->liveState.get().lastErrorDescription.value_or("(no error)") << " / "
        << service->processStateDescription();
    EXPECT_FALSE(service->liveState.get().isApiResponsive);
}

// A recovery from the archived seed whose daemon cannot take its address (another program holds it)
// ends as soon as the supervisor knows, in its words, instead of waiting a quarter of an hour for a
// daemon that never answers; what the recovery had done by then stays (the fresh setup archived, the
// archived seed installed) and nothing of the checkpoint is restored.
TEST_F(SupervisedRecoveryLabWalk, ARecoveryFromSeedWhoseDaemonCannotTakeItsAddressEndsWithTheReason)
{
    ASSERT_TRUE(backUpNow());
    confirmRecoveryAnchor();
    ASSERT_FALSE(HasFatalFailure());
    openDiagnosticsWindow();
    ASSERT_FALSE(HasFatalFailure());
    press("Archive Local State + Start Fresh");
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_EQ(errorsOfTheLab(), "");
    ASSERT_TRUE(driveEventLoopUntilWithin([&] { return answers(); }))
        << service->liveState.get().currentOperationDescription;

    const HeldLoopbackAddress held;
    ASSERT_FALSE(held.address.empty());
    daemonAddress.emplace("TESS_DAEMON_HTTP", held.address.c_str());
    const auto pressed = tess::now();
    press("Recover From Seed");
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_LT(tess::now() - pressed, std::chrono::seconds(300));
    const std::string reason = addressInUse(held.address);
    EXPECT_NE(errorsOfTheLab().find("Funded seed recovery restore failed: "), std::string::npos)
        << errorsOfTheLab();
    EXPECT_NE(errorsOfTheLab().find(reason), std::string::npos) << errorsOfTheLab();
    EXPECT_NE(lab->liveState.get().lastErrorDescription.value_or("").find(reason), std::string::npos)
        << lab->liveState.get().lastErrorDescription.value_or("(no error)");
    EXPECT_EQ(service->supervisor().cannotRunReason(), reason);
    EXPECT_EQ(readCachedActiveWalletSeed(), seed);
    EXPECT_EQ(snapshots(), 0);
    EXPECT_EQ(lab->listArchiveManifests().size(), 2u);
}
