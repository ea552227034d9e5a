// A second installation from the seed words alone: a tree is backed up through the program's own scan
// and publication, the checkpoint's anchor is mined, then a second data root on the same machine (its
// own daemon data folder, the local network shared, as two machines share the real one) is given only
// the seed. It finds the newest bundle and installs its manifests; the object import then stops safely,
// since the bundle does not yet carry the old contracts that the new daemon needs to read the objects.

#include "core/TessellariumOwnerMutationFreezeGate.h"
#include "core/TessellariumSeedPhraseWords.h"
#include "engine/cache/BackupEngineManifestCache.h"
#include "engine/recovery/BackupEngineRecoveryCheckpoints.h"
#include "engine/recovery/RenterdBackupEngineRecoveryCheckpointEnvironment.h"
#include "core/BackupEngineError.h"
#include "engine/runs/BackupEngineScanPassFeed.h"
#include "engine/seedrecovery/BackupEngineSeedRecovery.h"
#include "engine/seedrecovery/BackupEngineSeedRecoveryInstall.h"
#include "renterd/seed/RenterdWalletSeedCustody.h"
#include "tests/engine-e2e/EngineOverDaemonFixture.h"
#include "tests/support/Failures.h"
#include "tests/support/FileContents.h"
#include "tests/support/PacedVirtualTime.h"
#include "tests/support/TemporaryDirectory.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace tess {
namespace {

namespace fs = std::filesystem;

std::string filled(std::size_t size, char seed)
{
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; i += 512)
        bytes[i] = static_cast<char>(seed + i / 512);
    return bytes;
}

// The second installation: its own home, daemon, engine and gate; nothing of the first but the network.
struct SecondInstallation {
    test::MemorySettings serviceSettings;
    test::MemorySettings engineSettings;
    std::unique_ptr<RenterdService> service;
    std::unique_ptr<test::LocalDaemonProcess> daemon;
    std::unique_ptr<TessellariumOwnerMutationFreezeGate> freeze;
    std::unique_ptr<TessellariumIdleMemoryReliefCoordinator> relief;
    std::unique_ptr<TessellariumOperationGate> gate;
    TessellariumMaintenanceCoordinator coordinator;
    std::unique_ptr<BackupEngineController> engine;
    std::shared_ptr<test::ProgramCheckpointRuns> runs;
    std::shared_ptr<BackupEngineRecoveryCheckpoints> checkpoints;

    SecondInstallation(const fs::path& home, const fs::path& network, const std::string& seed)
    {
        service = test::makeLocalDaemonService(serviceSettings, home);
        auto settings = test::LocalDaemonProcess::Settings::in(home / "daemon");
        settings.executable = TESS_LOCAL_DAEMON_EXECUTABLE;
        settings.networkDirectory = network;
        settings.seed = seed;
        daemon = test::startDaemonForService(*service, settings, false);
        service->updateLiveState([](RenterdLiveState& s) {
            s.isProcessRunning = s.isApiResponsive = s.isConsensusSynced = true;
        });
        freeze = std::make_unique<TessellariumOwnerMutationFreezeGate>(home / "no-marker");
        relief = std::make_unique<TessellariumIdleMemoryReliefCoordinator>([] {});
        gate = test::makeOpenOperationGate(engineSettings, *freeze, *relief, home / "runtime");
        auto environment = std::make_shared<test::ProgramFolderEnvironment>();
        environment->program = home / "Tessellarium";
        fs::create_directories(environment->program);
        engine = std::make_unique<BackupEngineController>(engineSettings, environment, *freeze, coordinator, true);
        runs = std::make_shared<test::ProgramCheckpointRuns>(*service, *engine);
        runs->gate = gate.get();
        runs->reconciledWarpStateCheck = [](const std::string&) {};
        engine->setRunsEnvironment(runs);
        checkpoints = makeRenterdRecoveryCheckpoints(*service, *engine, nullptr, nullptr);
        runs->recoveryCheckpoints = checkpoints;
    }

    ~SecondInstallation()
    {
        coordinator.cancelAll();
        test::driveEventLoopUntil([&] { return !coordinator.isExecutingJob(); });
        runs->recoveryCheckpoints.reset();
        checkpoints.reset();
        engine.reset();
        runs.reset();
        gate.reset();
        daemon.reset();
        service.reset();
    }
};

struct SeedRecovery : test::EngineOverDaemonFixture<test::ProgramCheckpointRuns> {
    std::optional<test::ScopedEnvironmentVariable> home;
    std::shared_ptr<BackupEngineRecoveryCheckpoints> checkpoints;
    std::string seed;

    void SetUp() override
    {
        test::EngineOverDaemonFixture<test::ProgramCheckpointRuns>::SetUp();
        home.emplace("TESSELLARIUM_HOME", (root.path() / "home").c_str());
        resetActiveWalletSeedCache();
        seed = normalizedSeedPhrase(daemon->settings().seed);
        storeActiveWalletSeed(seed);
        checkpoints = makeRenterdRecoveryCheckpoints(*service, *engine, nullptr, nullptr);
        runs->recoveryCheckpoints = checkpoints;
        engine->setScanPassFeedEnvironment(makeRenterdScanPassFeedEnvironment(*service));
    }

    void TearDown() override
    {
        coordinator.cancelAll();
        test::driveEventLoopUntil([&] { return !coordinator.isExecutingJob(); });
        runs->recoveryCheckpoints.reset();
        checkpoints.reset();
        test::EngineOverDaemonFixture<test::ProgramCheckpointRuns>::TearDown();
        resetActiveWalletSeedCache();
        home.reset();
    }

    void mineBlocks(int count) { ASSERT_EQ(daemon->post("/api/test/chain", nlohmann::json{{"advance", count}})->status, 200); }
};

// Changes smaller than the upload gate's size go up once they are a day old: the first pass sees
// them, the one a day later publishes them.
BackupEngineScanPassResult backUpChanges(BackupEngineController& engine, test::PacedVirtualTime& paced)
{
    EXPECT_EQ(test::runSync(engine.runScanPass("manual", false)).resultType,
              BackupEngineScanPassResultType::droppedBelowThreshold);
    paced.clock().advance(std::chrono::hours(25));
    return test::runSync(engine.runScanPass("manual", false));
}

TEST_F(SeedRecovery, ASecondInstallationWithOnlyTheSeedWordsFindsAndInstallsTheNewestBundleAndStopsSafelyAtTheImport)
{
    test::PacedVirtualTime paced;
    // A tree of some tens of MiB: a large file, files of many sizes, an empty file and a symbolic link.
    const auto write = [](const fs::path& path, const std::string& bytes) { test::writeFileBytes(path, bytes); };
    write(source / "large.bin", filled(24u << 20, 'L'));
    fs::create_directories(source / "many");
    for (int i = 0; i < 12; ++i)
        write(source / "many" / ("file-" + std::to_string(i) + ".dat"),
              filled(static_cast<std::size_t>(1 + i * 37'000) + (i % 3) * (1u << 20), char('a' + i)));
    write(source / "empty.txt", "");
    fs::create_symlink("many/file-4.dat", source / "symlink");

    const auto first = backUpChanges(*engine, paced);
    ASSERT_EQ(first.resultType, BackupEngineScanPassResultType::published);
    const std::string olderKey = first.publishedSnapshotSummary->manifestKey;
    mineBlocks(1);
    ASSERT_EQ(test::runSync(checkpoints->refreshRecoveryAnchorStatus({})), "confirmed");

    write(source / "many" / "file-2.dat", "changed two");
    write(source / "added.txt", filled(300'000, 'n'));
    const auto second = backUpChanges(*engine, paced);
    ASSERT_EQ(second.resultType, BackupEngineScanPassResultType::published);
    const std::string newestKey = second.publishedSnapshotSummary->manifestKey;
    mineBlocks(1);
    ASSERT_EQ(test::runSync(checkpoints->refreshRecoveryAnchorStatus({})), "confirmed");
    const auto newestManifest = engine->loadCachedManifest(newestKey);

    // The second installation knows nothing but the seed words. Its daemon has no record of the bundle:
    // the anchors' locator reads it from the hosts, and the recovered manifests are installed.
    SecondInstallation recovered(root.path() / "second", daemon->settings().networkDirectory, daemon->settings().seed);
    BackupEngineSeedRecovery recovery(*recovered.engine, recovered.checkpoints,
                                      makeRenterdSeedRecoveryEnvironment(*recovered.service));
    const std::string failure = test::failureTextOf<BackupEngineError>(
        [&] { (void)test::runSync(recovery.restoreMetadataFromSeed(seed, std::nullopt)); });
    std::set<std::string> cached;
    for (const auto& item : fs::directory_iterator(recovered.engine->manifestCacheDirectoryURL()))
        cached.insert(item.path().filename().string());
    EXPECT_EQ(cached, (std::set<std::string>{olderKey, newestKey}));
    EXPECT_EQ(recovered.engine->loadCachedManifest(newestKey), newestManifest);

    // The bundle carries the payloads' object records but not the old installation's contracts, so the
    // new daemon cannot prove an imported record readable: the import stops there, and the install
    // journal stays, so that the unfinished install keeps destructive work blocked until the same
    // generation is recovered again.
    EXPECT_TRUE(failure.starts_with("Seed recovery object metadata import failed. Record 1 of ")) << failure;
    EXPECT_TRUE(failure.ends_with(" in tessellarium was not readable after import.")) << failure;
    EXPECT_TRUE(itemExists(seedRecoveryLocalInstallJournalURL(recovered.engine->engineDirectoryURL())));
}

} // namespace
} // namespace tess
