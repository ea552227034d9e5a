#pragma once

// The program's composition root over a local daemon of the test's own: the daemon service rebuilt with
// the program's engine entries and an engine over the program's environment with the program's
// environments installed (AppComposition), and the program's own path with the daemon's wallet seed in
// the program's custody and the process-wide operation gate asking this daemon service (ProgramPath).

#include "app/TessellariumAppComposition.h"
#include "tests/support/TestDaemonListener.h"

#include "core/TessellariumActivityLogStore.h"
#include "core/TessellariumMaintenanceCoordinator.h"
#include "core/TessellariumOperationGate.h"
#include "core/TessellariumOwnerMutationFreezeGate.h"
#include "core/TessellariumSeedPhraseWords.h"
#include "core/UUID.h"
#include "engine/controller/BackupEngineController.h"
#include "engine/recovery/BackupEngineRecoveryCheckpoints.h"
#include "engine/runs/RenterdBackupEngineRunsEnvironment.h"
#include "platform/EventLoop.h"
#include "platform/fileprovider/FileProviderManager.h"
#include "recovery-lab/TessellariumRecoveryLabController.h"
#include "recovery-lab/TessellariumRecoveryLabSeedRecoveryServices.h"
#include "renterd/configuration/RenterdProtectedObjectHealth.h"
#include "renterd/configuration/TessellariumRedundancySettingsStore.h"
#include "renterd/internet/TessellariumInternetUsageService.h"
#include "renterd/livestate/RenterdLiveStateRefresher.h"
#include "renterd/seed/RenterdWalletSeedCustody.h"
#include "renterd/supervisor/RenterdSupervisor.h"
#include "tests/app/LaunchedDaemonEnd.h"
#include "tests/app/WindowStateAtFirstStart.h"
#include "tests/renterd-e2e/ObjectTransferFixture.h"
#include "tests/support/BackupEngineControllerTestAccess.h"
#include "tests/support/FileContents.h"
#include "tests/support/PacedVirtualTime.h"
#include "tests/support/RunSync.h"
#include "warp/TessellariumWarpController.h"
#include "warp/model/TessellariumWarpManifestCodec.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>

namespace tess::test {

// The daemon service rebuilt with the program's engine entries, and an engine over the program's
// environment with the program's environments installed, in a Tessellarium home of the test's own.
struct AppComposition : ObjectTransferFixture {
    std::optional<ScopedEnvironmentVariable> home;
    MemorySettings engineSettings;
    std::unique_ptr<TessellariumOwnerMutationFreezeGate> freezeGate;
    TessellariumMaintenanceCoordinator coordinator;
    std::shared_ptr<BackupEngineControllerEnvironment> engineEnvironment;
    std::unique_ptr<BackupEngineController> engine;
    // The process-wide internet use as the test found it: a run's preparation, and many tests, allow it,
    // and a later test in the same process would find its requests going out where they are refused.
    std::optional<TessellariumInternetUsageState> internetAtStart;

    void SetUp() override
    {
        // The control window's state is process-wide: a walk before this one in the process may
        // have left its controls or a section open.
        windowStateAtFirstStart();
        internetAtStart = TessellariumInternetUsageService::shared().state.get();
        home.emplace("TESSELLARIUM_HOME", (root.path() / "home").c_str());
        ObjectTransferFixture::SetUp();
        daemon->prepareForUploads();
        // The test's folders, freeze and gate, quiet restarts of the daemon the test owns, and the
        // program's engine entries; every other entry is the service's own default, as in the program.
        RenterdService::Collaborators c;
        // The test's own daemon listens on the configured address.
        c.isDaemonListener = tess::test::listenerIsATestDaemon;
        c.ownerFreezeIsActive = [this] { return freeze; };
        c.operationGateState = [this] { return gate; };
        const auto support = root.path() / "Application Support";
        c.applicationSupportDirectory = [folder = makeRenterdSharedFolder(support)] { return folder; };
        // The shared Zira folder (where a restore takes its Zira locks) is the test's own too.
        c.sharedWarpRoot = [this] { return warpRoot(); };
        c.appendActivityLogEntry = [this](const std::string& source, const std::string& kind,
                                          const std::string& message) {
            log.push_back({source, kind, message});
        };
        c.restartForDurableUploadRecovery = [](std::stop_token) -> QCoro::Task<void> { co_return; };
        c.uploadFinalizationStallRecovery = [](RenterdLaunchConfiguration, std::uint64_t, std::stop_token) -> QCoro::Task<void> { co_return; };
        installBackupEngineEntries(c, [this]() -> BackupEngineController& { return *engine; });
        installInternetUsageEntries(c, TessellariumInternetUsageService::shared());
        service.reset();
        service = std::make_unique<RenterdService>(settings, true, std::move(c));
        service->updateLiveState(
            [](RenterdLiveState& s) { s.isProcessRunning = s.isApiResponsive = s.isConsensusSynced = true; });
        freezeGate = std::make_unique<TessellariumOwnerMutationFreezeGate>(root.path() / "no-marker");
        // Built suspended, so that no start-up reconciliation runs over the test's objects.
        engineEnvironment = makeApplicationEngineEnvironment();
        engine = std::make_unique<BackupEngineController>(engineSettings, engineEnvironment, *freezeGate,
                                                          coordinator, true);
        ASSERT_TRUE(engine->runScheduling().isSuspendedForTests());
        installBackupEngineEnvironments(*engine, *service, *freezeGate, nullptr);
    }

    void TearDown() override
    {
        // On the automatic clock a live scheduler's sleep to the next slot ends at once, so each failed
        // run is followed by the next slot's run and the work below would never settle: the scheduler
        // stops first.
        engine->runScheduling().setSuspendedForTests(true);
        engine->refreshAutomaticBackupSchedule();
        // The engine first, as the program's quit does: a run still waiting for the daemon's readiness
        // ends as a stop rather than waiting for a daemon that no longer comes.
        engine->prepareForApplicationTermination();
        // Likewise the daemon service's own loops: the live-state refresh that connecting starts, and the
        // supervisor's restart, which a pass that takes a slow daemon for lost begins and which starts
        // the refresh again. The program's own quit ends them and lets none begin again.
        service->supervisor().prepareForApplicationTermination();
        endDaemonTheSupervisorLaunched(service->supervisor());
        // A run leaves its durable session's end and a live-state refresh waiting on the daemon; they
        // finish while the daemon service they use still exists. So does a pass that began on its own
        // (a retry the recovery of the connection woke) and still waits on a request such as the
        // bucket's check: the service's end would fail that request and resume the pass into an engine
        // already gone.
        driveEventLoopUntil([this] {
            const auto& gate = TessellariumOperationGate::shared().state();
            const bool passUnderWay = engine->liveState().get().isRunningBackup ||
                                      gate.activeKind == TessellariumOperationKind::backup ||
                                      gate.pendingForegroundKind == TessellariumOperationKind::backup;
            return !passUnderWay && service->objectTransfer().durableBackupUploadSessionDepth() == 0 &&
                   !service->liveStateRefresher().isRefreshingLiveState() &&
                   eventloop::outstandingWork() == 0;
        });
        TessellariumOperationGate::shared().setNetworkOperationCheck({});
        resetActiveWalletSeedCache();
        engine.reset();
        coordinator.cancelAll();
        ObjectTransferFixture::TearDown();
        home.reset();
        if (internetAtStart)
            TessellariumInternetUsageService::shared().state.set(*internetAtStart);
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
        engine->publishSourceFolders({BackupEngineSourceFolder{UUID::random(), source.string()}});
        return source;
    }

    // big.bin, above the two-slab upload gate, so that a pass selects a package and feeds it.
    static void writeFileAboveTheUploadGate(const std::filesystem::path& source)
    {
        std::string big(81 << 20, '\0');
        for (std::size_t i = 0; i < big.size(); i += 4096)
            big[i] = static_cast<char>(i / 4096);
        writeFileBytes(source / "big.bin", big);
    }

    static bool logged(const std::string& message)
    {
        for (const auto& entry : TessellariumActivityLogStore::shared().entries())
            if (entry.message == message)
                return true;
        return false;
    }

    // The phrase a fresh setup's daemon stores as its new seed; none: the one the bundled daemon makes.
    std::optional<std::string> freshDaemonSeed;

    using LogSink = std::function<void(const std::string&, const std::string&, const std::string&)>;
    using DaemonStop = std::function<QCoro::Task<void>(std::stop_token)>;

    // What the test's own daemon was started with, while a setup change has it stopped (see
    // stopOwnDaemon): the next start listens on its address again.
    std::optional<LocalDaemonProcess::Settings> stoppedDaemon;

    // The test's own daemon stopped as the program's stop leaves it: its process gone before a setup
    // change moves its folder away. A daemon left running there would write on in the database that
    // moved, while the read connections it opens later open the one put in its place, so that what
    // it had just stored could stay out of sight of its own reads.
    DaemonStop stopOwnDaemon()
    {
        return [this](std::stop_token) -> QCoro::Task<void> {
            if (daemon) {
                auto settings = daemon->settings();
                const auto& extra = settings.extraArguments;
                if (std::find(extra.begin(), extra.end(), "--http") == extra.end())
                    settings.extraArguments.insert(settings.extraArguments.end(),
                                                   {"--http", daemon->address()});
                daemon->terminate();
                daemon.reset();
                stoppedDaemon = std::move(settings);
            }
            co_return;
        };
    }

    // The daemon stopped by stopOwnDaemon started again on its address over what its folder holds now,
    // with the active seed, as the program launches it; nothing when it runs.
    void startOwnDaemon()
    {
        if (daemon || !stoppedDaemon)
            return;
        auto settings = std::move(*stoppedDaemon);
        stoppedDaemon.reset();
        if (const auto active = readCachedActiveWalletSeed())
            settings.seed = *active;
        daemon = std::make_unique<LocalDaemonProcess>(std::move(settings));
    }

    // Whether a setup change asks the program's own question after its stop, whether a daemon still
    // runs. Most tests' stops leave their own daemon running on purpose (what they check is what the
    // change does to the files), and the program's question would find it on its address and refuse
    // every change; a test whose stop ends that daemon as the program's ends its own (stopOwnDaemon)
    // sets it.
    bool asksWhetherTheDaemonStillRuns = false;

    // The program's archive services over this engine and daemon service. The daemon is the test's own,
    // so stopping and starting it are the caller's (stopOwnDaemon and startOwnDaemon stop it and start it
    // again as the program does its own).
    TessellariumRecoveryLabArchiveServices programArchiveServices(TessellariumRedundancySettingsStore& redundancy,
                                                                  DaemonStop stopDaemon,
                                                                  std::function<void()> startDaemon)
    {
        auto services = makeProgramRecoveryLabArchiveServices(*service, *engine, TessellariumOperationGate::shared(),
                                                              *freezeGate, engineSettings, redundancy,
                                                              TessellariumInternetUsageService::shared());
        if (!asksWhetherTheDaemonStillRuns)
            services.isDaemonStillRunning = {};
        services.stopDaemon = std::move(stopDaemon);
        services.startDaemonIfAllowed = std::move(startDaemon);
        // A fresh setup's daemon stands in as what its first start leaves: a new phrase stored as the
        // active seed and an empty metadata database in the daemon's folder. The test's own daemon runs
        // on (the program's start would launch another on the default address), or, stopped by
        // stopOwnDaemon, starts again over that empty database with the new seed.
        services.startFreshDaemon = [this] {
            storeActiveWalletSeed(normalizedSeedPhrase(freshDaemonSeed.value_or(
                freshLocalDaemonSeedPhrase(service->supervisor().bundledDaemonExecutableURL()))));
            writeFileBytes(service->renterdDataDirectory() / "db" / "db.sqlite", std::string_view());
            startOwnDaemon();
            return true;
        };
        return services;
    }

    // The program's Recovery Lab over this engine's folder and the cached wallet seed, with those archive
    // services installed.
    std::unique_ptr<TessellariumRecoveryLabController>
    programRecoveryLab(TessellariumRedundancySettingsStore& redundancy, LogSink logTo, DaemonStop stopDaemon,
                       std::function<void()> startDaemon)
    {
        TessellariumRecoveryLabEnvironment environment;
        environment.programFolder = [this] {
            return BackupEngineControllerTestAccess::programFolderURL(*engine);
        };
        environment.readActiveWalletSeedPhrase = [] { return readCachedActiveWalletSeed(); };
        environment.appendActivityLogEntry = std::move(logTo);
        auto lab = std::make_unique<TessellariumRecoveryLabController>(engineSettings, std::move(environment));
        lab->installArchiveServices(programArchiveServices(redundancy, std::move(stopDaemon), std::move(startDaemon)));
        return lab;
    }

    // The shared Zira folder the daemon service's entries are given.
    std::filesystem::path warpRoot() const { return root.path() / "group" / "Zira"; }

    // The program's Zira controller over that folder, this engine and this daemon service, without an
    // on-demand files domain.
    std::unique_ptr<TessellariumWarpController> programWarp()
    {
        return std::make_unique<TessellariumWarpController>(makeProgramWarpControllerServices(
            [this] { return warpRoot(); }, engineSettings, TessellariumOperationGate::shared(), coordinator,
            *freezeGate, TessellariumInternetUsageService::shared(), engine.get(), service.get(), nullptr,
            {}));
    }

    // A Zira manifest as the mirror keeps it.
    void mirrorWarpManifest(const TessellariumWarpManifest& manifest)
    {
        writeFileBytes(warpRoot() / "ManifestMirror" / (manifest.warpID + ".json"),
                       encodeWarpManifestJSON(manifest));
    }

    RenterdProtectedObjectHealthSnapshot measuredHealth()
    {
        service->collaborators().invalidateStorageUsageCaches();
        return runSync(service->liveStateRefresher().refreshStorageAccounting(configuration, password()))
            .protectedObjectHealth;
    }
};

// The program's own path over the local daemon: the daemon's wallet seed in the program's custody, as
// guided setup leaves it, the process-wide operation gate asking this daemon service, and a folder of
// files chosen in the engine's source editor.
struct ProgramPath : AppComposition {
    // The daemon needs real time to store what is sent, so the program's waits run on a paced clock.
    std::optional<PacedVirtualTime> time;
    // The program's requests still with the daemon, from the first: the tear-down lets them end.
    std::optional<ExchangesAwaitingAnswer> exchanges;
    std::string seed;
    std::filesystem::path folder;

    // A suite whose steps need the daemon ready when they start holds the clock while a request is with
    // the daemon: a daemon a loaded machine slows then times out no request of the live state's passes,
    // which would leave upload readiness unknown.
    virtual PacedVirtualTime::Hold clockHold() const { return PacedVirtualTime::Hold::never; }

    void SetUp() override
    {
        time.emplace(2, clockHold());
        exchanges.emplace();
        AppComposition::SetUp();
        // The program's internet usage policy on a connected, unmetered desktop: the test machine may
        // have no link beyond loopback, where the daemon listens.
        auto& internet = TessellariumInternetUsageService::shared();
        auto connected = internet.state.get();
        connected.pathStatus = TessellariumNetworkPathStatus::satisfied;
        connected.isExpensive = connected.isConstrained = false;
        internet.state.set(connected);
        resetActiveWalletSeedCache();
        seed = normalizedSeedPhrase(daemon->settings().seed);
        storeActiveWalletSeed(seed);
        // As the process-wide daemon service does when it is first built.
        TessellariumOperationGate::shared().setNetworkOperationCheck(
            [this](TessellariumOperationKind kind) { return service->ensureNetworkOperationCanStart(kind); });
        folder = root.path() / "Documents";
        writeFileBytes(folder / "photos" / "a.jpg", std::string(1'000, '\xff') + "tail");
        engine->addSourceFoldersInEditor({folder});
        engine->saveSourceFoldersFromEditor();
        ASSERT_EQ(engine->sourceFolders().get().size(), 1u);
    }

    void TearDown() override
    {
        AppComposition::TearDown();
        time.reset();
    }

    // The program's Zira services over this engine and daemon service, with the shared Zira folder and the
    // on-demand files domain's folder under the test's root.
    std::filesystem::path warpRootFolder() const { return root.path() / "group" / "Zira"; }
    std::filesystem::path warpDomainFolder() const
    {
        return root.path() / "CloudStorage" / "Tessellarium-Tessellarium" / "Warped Files";
    }
    TessellariumWarpControllerServices programWarpServices(MemorySettings& settings,
                                                           fileprovider::InProcessManager& domainManager)
    {
        auto services = makeProgramWarpControllerServices(
            [this] { return warpRootFolder(); }, settings, TessellariumOperationGate::shared(), coordinator,
            *freezeGate, TessellariumInternetUsageService::shared(), engine.get(), service.get(),
            &domainManager,
            [this](const std::string& source, const std::string& kind, const std::string& message) {
                log.push_back({source, kind, message});
            });
        services.fileProviderDomainFolder = [this] { return warpDomainFolder(); };
        return services;
    }

    // The customer's "back up now"; the published manifest's key. A small change waits below the
    // upload gate for a day, and goes up a day later.
    std::string backUpNow()
    {
        for (int pass = 0; pass < 2; ++pass) {
            const auto run = runSync(engine->runCustomerScan());
            if (!run.web3ScanResult)
                break;
            if (run.web3ScanResult->resultType == BackupEngineScanPassResultType::published)
                return run.web3ScanResult->publishedSnapshotSummary->manifestKey;
            if (run.web3ScanResult->resultType != BackupEngineScanPassResultType::droppedBelowThreshold)
                break;
            time->clock().advance(std::chrono::hours(25));
        }
        ADD_FAILURE() << "no snapshot was published: "
                      << engine->liveState().get().lastScanOutcomeDescription.value_or("");
        return {};
    }

    // One block mined on the shared local chain, then the engine's own recovery maintenance pass.
    void mineAndRunRecoveryMaintenance()
    {
        ASSERT_EQ(daemon->post("/api/test/chain", nlohmann::json{{"advance", 1}})->status, 200);
        runSync(engine->runsEnvironment()->runRecoveryAndRetentionMaintenance({}));
    }

    std::shared_ptr<BackupEngineRecoveryCheckpoints> checkpoints()
    {
        const auto runs =
            std::dynamic_pointer_cast<RenterdBackupEngineRunsEnvironment>(engine->runsEnvironment());
        return runs ? runs->recoveryCheckpoints : nullptr;
    }

    std::set<std::string> payloadsOf(const std::string& manifestKey, const std::string& path)
    {
        for (const auto& entry :
             BackupEngineControllerTestAccess::loadCachedManifest(*engine, manifestKey).entries)
            if (entry.path == path) {
                const auto keys = entry.payloadObjectKeys();
                return {keys.begin(), keys.end()};
            }
        return {};
    }

    // The cost lines written for the work the label names: one "renterd Billing" action each.
    static std::vector<std::string> costLines(const std::string& label)
    {
        std::vector<std::string> lines;
        for (const auto& entry : TessellariumActivityLogStore::shared().entries())
            if (entry.source == "renterd Billing" && entry.message.find(" - " + label + " - ") != std::string::npos) {
                EXPECT_EQ(entry.kind, TessellariumActivityLogEntryKind::action);
                lines.push_back(entry.message);
            }
        return lines;
    }

    // A cost line against a baseline: the spend between the two figures, the work, what changed, and
    // what the stored data looks like now.
    static void expectSpendLine(const std::string& line, const std::string& label)
    {
        SCOPED_TRACE(line);
        EXPECT_TRUE(line.starts_with("ZIRE "));
        const auto work = line.find(" SC - " + label + " - (");
        EXPECT_NE(work, std::string::npos);
        EXPECT_NE(line.find("). Current snapshots now store ", work), std::string::npos);
        EXPECT_NE(line.find(" Uploaded footprint hold is "), std::string::npos);
        EXPECT_NE(line.find(". Active-contract spend to date "), std::string::npos);
        EXPECT_TRUE(line.ends_with(" SC."));
    }
};

} // namespace tess::test
