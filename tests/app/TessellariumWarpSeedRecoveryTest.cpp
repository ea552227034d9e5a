// A warped folder found again from the seed words alone: the first installation backs up, warps a
// folder (its checkpoint carries the Zira manifest) and has the anchor mined; a second data root of the
// same user recovers from the words through the program's Recovery Lab and then knows the warped folder
// (its mirror, its visible list and the device namespace its objects live under), as the restore
// browser lists it.

#include "app/TessellariumAppComposition.h"
#include "app/TessellariumWarpRecoveryManifests.h"
#include "engine/controller/BackupEngineControllerPartNeeds.h"
#include "engine/startup/BackupEngineStartupEnvironment.h"
#include "platform/fileprovider/FileProviderManager.h"
#include "renterd/RenterdServiceDefaults.h"
#include "tests/app/SeedRecoveryTwoComputers.h"
#include "tests/support/ScriptedPathMonitor.h"
#include "warp-shared/TessellariumWarpSharedManifestIndexes.h"
#include "warp/TessellariumWarpController.h"
#include "warp/model/TessellariumWarpDeviceIdentity.h"
#include "warp/model/TessellariumWarpManifest.h"

#include <gtest/gtest.h>

namespace tess {
namespace {

namespace fs = std::filesystem;

// One computer's Zira as the program composes it over that computer's engine and daemon.
struct ComputerZira {
    MemorySettings settings;
    fileprovider::InProcessManager domains;
    std::unique_ptr<TessellariumWarpController> warp;
    fs::path warpRoot;

    ComputerZira(const fs::path& home, TessellariumSettingsProviding& warpSettings,
                 TessellariumOperationGate& gate, TessellariumMaintenanceCoordinator& coordinator,
                 TessellariumOwnerMutationFreezeGate& freeze, TessellariumInternetUsageService& internet,
                 BackupEngineController& engine, RenterdService& service, std::vector<std::string>& log)
        : warpRoot(home / "group" / "Zira")
    {
        auto services = makeProgramWarpControllerServices(
            [this] { return warpRoot; }, warpSettings, gate, coordinator, freeze, internet, &engine, &service,
            &domains,
            [&log](const std::string& source, const std::string& kind, const std::string& message) {
                log.push_back(source + "/" + kind + ": " + message);
            });
        const auto domainFolder = home / "CloudStorage" / "Warped Files";
        services.fileProviderDomainFolder = [domainFolder] { return domainFolder; };
        warp = std::make_unique<TessellariumWarpController>(std::move(services));
        installWarpRecoveryManifests(engine, [this]() -> TessellariumWarpController& { return *warp; });
    }
};

struct WarpSeedRecovery : test::SeedRecoveryFixture {};

TEST_F(WarpSeedRecovery, ASecondDataRootRecoveringFromTheWordsKnowsTheWarpedFolder)
{
    test::PacedVirtualTime paced;
    (void)test::backUpOnTheFirstComputer(*this, paced, 1);
    ASSERT_FALSE(HasFailure());

    // The first computer warps a folder beside its backup source; its payloads are looked up among the
    // backup's through the daemon, as the program's start-up environment lists them.
    engine->setStartupEnvironment(std::make_shared<RenterdLaunchStartupEnvironment>(
        *service, *freezeGate, launchStartupEngineNeeds(*engine)));
    std::vector<std::string> log;
    TessellariumInternetUsageService internet(
        engineSettings,
        std::make_unique<test::ScriptedPathMonitor>(NetworkPathState{true, false, false, {"wiredEthernet"}}),
        withInternetUsageDefaults({}, [this]() -> RenterdService& { return *service; }));
    internet.startMonitoring();
    runs->internet = &internet;
    MemorySettings firstWarpSettings;
    auto first = std::make_unique<ComputerZira>(root.path() / "first", firstWarpSettings, *gate, coordinator,
                                                *freezeGate, internet, *engine, *service, log);
    const fs::path letters = root.path() / "Letters";
    test::writeFileBytes(letters / "to-anna.txt", "dear anna");
    test::writeFileBytes(letters / "drafts" / "unsent.txt", std::string(20'000, 'u'));
    const auto manifest = test::runSync(first->warp->warpFolder(letters));
    mineBlocks(1);
    EXPECT_EQ(test::runSync(checkpoints->refreshRecoveryAnchorStatus({})), "confirmed");
    runs->internet = nullptr;
    first.reset();
    internet.stop();

    // The second computer, its own Zira over its own engine, recovers from the words.
    std::vector<std::string> labLog;
    test::SecondComputer computer(
        root.path() / "second", daemon->settings().networkDirectory,
        test::SecondComputer::newAccountWords(*service),
        test::keepingLabLines(labLog));
    ASSERT_FALSE(HasFatalFailure());
    auto& second = computer.second;
    ComputerZira zira(root.path() / "second", second.engineSettings, *second.gate, second.coordinator,
                      *second.freeze, computer.internet, *second.engine, *second.service, log);
    EXPECT_TRUE(zira.warp->refreshKnownWarpedFolders().empty());

    TessellariumSeedRecoveryRequest request;
    request.seedPhrase = seed;
    std::string failure;
    try {
        const auto report = test::runSync(computer.lab.recoverFromEnteredSeed(std::move(request)));
        EXPECT_EQ(report.warpManifestCount, 1);
        EXPECT_EQ(report.cachedWarpManifestCount, 1);
    } catch (const std::exception& error) {
        failure = error.what();
    }
    std::string lines;
    for (const auto& line : labLog)
        lines += line + "\n";
    ASSERT_EQ(failure, "") << lines;

    // The warped folder is known as it was: listed, mirrored, visible, and its namespace adopted.
    const auto known = zira.warp->refreshKnownWarpedFolders();
    ASSERT_EQ(known.size(), 1u) << lines;
    EXPECT_EQ(known.front().manifestKey, manifest.manifestKey);
    EXPECT_EQ(known.front().originalFolderPath, letters.string());
    EXPECT_EQ(known.front().displayName, "Letters");
    EXPECT_EQ(zira.warp->runtimeState.get().knownWarpedFolders.size(), 1u);
    const auto mirrored = zira.warp->mirroredManifest(manifest.manifestKey);
    ASSERT_TRUE(mirrored);
    EXPECT_EQ(mirrored->entries, manifest.entries);
    EXPECT_EQ(loadVisibleWarpIDs(zira.warpRoot), std::optional(std::set<std::string>{manifest.warpID}));
    EXPECT_EQ(configuredWarpDeviceID(second.engineSettings), manifest.deviceID);
    // No staging folder is left beside the mirror.
    for (const auto& item : fs::directory_iterator(zira.warpRoot))
        EXPECT_EQ(item.path().filename().string().find(".recovered-warp-manifests-"), std::string::npos);
}

} // namespace
} // namespace tess
