// The consensus database maintenance against the local daemon launched by the supervisor and the
// bundled helper program: the five steps on the daemon's own consensus database (with a chain long
// enough that blocks are really pruned), and a run whose checks fail after the restart, which puts the
// database from before the run back.

#include "core/TessellariumRuntimeCoordinationSnapshot.h"
#include "core/TessellariumOwnerMutationFreezeGate.h"
#include "platform/base/Paths.h"
#include "renterd/maintenance/RenterdConsensusDatabaseMaintenance.h"
#include "renterd/objects/RenterdDatabaseFiles.h"
#include "renterd/RenterdServiceError.h"
#include "tests/renterd/SupervisedDaemonFixture.h"
#include "tests/support/LocalDaemonProcess.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

using namespace tess;
using namespace std::chrono_literals;

namespace {

ino_t inodeOf(const std::filesystem::path& file)
{
    struct stat info {};
    return ::stat(file.c_str(), &info) == 0 ? info.st_ino : 0;
}

struct ConsensusMaintenanceEndToEnd : test::SupervisedDaemonFixture {
    std::unique_ptr<TessellariumOwnerMutationFreezeGate> freeze;
    std::unique_ptr<TessellariumIdleMemoryReliefCoordinator> relief;
    std::unique_ptr<TessellariumOperationGate> gate;

    void SetUp() override
    {
        SupervisedDaemonFixture::SetUp();
        freeze = std::make_unique<TessellariumOwnerMutationFreezeGate>(home.path() / "no-marker");
        relief = std::make_unique<TessellariumIdleMemoryReliefCoordinator>([] {});
        TessellariumOperationGate::Environment environment;
        environment.settings = &settings;
        environment.freezeGate = freeze.get();
        environment.idleRelief = relief.get();
        environment.relieveMemory = [] {};
        environment.runtimeFolder = [this] { return std::optional<std::filesystem::path>(home.path()); };
        gate = std::make_unique<TessellariumOperationGate>(std::move(environment));
        gate->setNetworkOperationCheck(
            [this](TessellariumOperationKind kind) { return service->ensureNetworkOperationCanStart(kind); });
        ASSERT_TRUE(service->startRenterdIfAllowed(false, false, false));
        ASSERT_TRUE(test::driveEventLoopUntilWithin([&] { return answers() && service->liveState.get().isConsensusSynced; }));
    }

    std::filesystem::path consensus() const { return std::filesystem::path(configuration.dataDirectoryPath) / "consensus.db"; }
};

} // namespace

// The local daemon's chain store starts at the first block of its simulated chain and holds no index
// below it, so a window that reaches below that block cannot be checked; these runs keep a window wider
// than the chain.
RenterdConsensusDatabaseMaintenance::Options wholeChainWindow()
{
    RenterdConsensusDatabaseMaintenance::Options options;
    options.retainedBlocks = 100000000;
    return options;
}

// A verified run shows the restarted daemon in the live state: it answers, its chain is synced and its
// wallet is the one the checks read.
TEST_F(ConsensusMaintenanceEndToEnd, ASmallDatabaseIsSkippedAndAForcedRunIsVerifiedOnTheRestartedDaemon)
{
    auto made = service->makeConsensusDatabaseMaintenance(*gate, wholeChainWindow());
    auto& maintenance = *made;
    const auto skipped = test::runSync(maintenance.performLocalDatabaseMaintenance(false, true));
    EXPECT_TRUE(skipped.didSkip);
    EXPECT_EQ(skipped.skipReason, "consensus.db is below the maintenance threshold");
    EXPECT_EQ(skipped.sizeBeforeBytes, std::filesystem::file_size(consensus()));

    const auto report = test::runSync(maintenance.performLocalDatabaseMaintenance(true, true));
    EXPECT_TRUE(report.didRun);
    EXPECT_FALSE(report.didSkip);
    EXPECT_EQ(report.walletAddressAfter, report.walletAddressBefore);
    EXPECT_TRUE(report.storageSurfacesVerified);
    EXPECT_EQ(maintenance.lastReport.get()->verificationDescription, report.verificationDescription);
    // Nothing of the run stays behind: the copy from before is gone, the lease and the gate are free.
    EXPECT_FALSE(std::filesystem::exists(consensus().string() + ".tessellarium-previous"));
    EXPECT_FALSE(service->supervisor().isLocalDatabaseMaintenanceActive());
    EXPECT_EQ(gate->state().activeKind, TessellariumOperationKind::idle);
    const auto& state = service->liveState.get();
    EXPECT_TRUE(answers()) << state.isProcessRunning << state.isApiResponsive
                           << service->supervisor().isPreparingLaunch()
                           << service->supervisor().isStartupTaskRunning() << " " << state.currentOperationDescription;
    EXPECT_TRUE(state.isConsensusSynced);
    EXPECT_EQ(state.walletAddress, report.walletAddressAfter);
    EXPECT_EQ(std::count_if(log.begin(), log.end(),
                            [&](const std::string& line) {
                                return line.starts_with("Starting Ziz3 Oreve database maintenance: consensus.db ") &&
                                       line.ends_with(", SQLite chain " + std::to_string(report.sqlConsensusHeight) +
                                                      ", retain 100000000 blocks.");
                            }),
              1);
    EXPECT_EQ(report.verificationDescription,
              "Synced consensus, wallet address, wallet balance visibility, active contracts, usable host contracts, "
              "backup bucket access, Zira bucket access, and recovery-anchor access verified after restart.");
}

// A chain longer than the window: the helper prunes every full block below it, compacts the copy,
// verifies that the window's first block is kept and the one below it is gone, and puts the copy in
// place; the restarted daemon follows the chain from there.
TEST_F(ConsensusMaintenanceEndToEnd, ABlocksWindowShorterThanTheChainIsReallyPrunedAndTheDaemonFollowsOn)
{
    constexpr std::uint64_t kWindow = 1000;
    // A second daemon on the same simulated network mines the blocks; the supervised one syncs them.
    auto miner = test::LocalDaemonProcess::Settings::in(home.path() / "miner");
    miner.executable = service->supervisor().bundledDaemonExecutableURL();
    miner.networkDirectory = paths::localNetwork();
    test::LocalDaemonProcess mining(miner);
    const auto advanced = mining.post("/api/test/chain", {{"advance", kWindow + 200}});
    ASSERT_TRUE(advanced && advanced->status == 200) << (advanced ? advanced->body : "no answer");
    const auto tip = nlohmann::json::parse(advanced->body).at("blockHeight").get<std::int64_t>();
    ASSERT_TRUE(test::driveEventLoopUntilWithin([&] {
        const auto& state = service->liveState.get();
        return state.isConsensusSynced && state.blockHeight.value_or(0) >= tip;
    }));
    const auto sizeBefore = std::filesystem::file_size(consensus());

    RenterdConsensusDatabaseMaintenance::Options options;
    options.retainedBlocks = kWindow;
    auto made = service->makeConsensusDatabaseMaintenance(*gate, std::move(options));
    auto& maintenance = *made;
    const auto report = test::runSync(maintenance.performLocalDatabaseMaintenance(true, true));
    EXPECT_TRUE(report.didRun);
    EXPECT_GE(report.tipHeight, static_cast<std::uint64_t>(tip));
    ASSERT_TRUE(report.pruneBelowHeight);
    EXPECT_EQ(*report.pruneBelowHeight, report.tipHeight - kWindow);
    EXPECT_EQ(report.sizeBeforeBytes, sizeBefore);
    EXPECT_LT(report.sizeAfterBytes, report.sizeBeforeBytes) << "the pruned blocks' pages were compacted away";
    EXPECT_EQ(report.walletAddressAfter, report.walletAddressBefore);
    EXPECT_TRUE(report.storageSurfacesVerified);
    EXPECT_FALSE(std::filesystem::exists(consensus().string() + ".tessellarium-previous"));

    // The restarted daemon answers on the pruned database and keeps following the chain.
    const auto more = mining.post("/api/test/chain", {{"advance", 3}});
    ASSERT_TRUE(more && more->status == 200);
    const auto newTip = nlohmann::json::parse(more->body).at("blockHeight").get<std::int64_t>();
    ASSERT_TRUE(test::driveEventLoopUntilWithin([&] {
        const auto& state = service->liveState.get();
        return answers() && state.isConsensusSynced && state.blockHeight.value_or(0) >= newTip;
    }));
}

TEST_F(ConsensusMaintenanceEndToEnd, AFailedCheckAfterTheRestartPutsTheDatabaseFromBeforeBack)
{
    ino_t previous = 0;
    auto options = wholeChainWindow();
    options.additionalVerification = [&](std::stop_token) -> QCoro::Task<void> {
        previous = inodeOf(consensus().string() + ".tessellarium-previous");
        throw RenterdServiceError::withText(RenterdServiceError::Kind::databaseMaintenanceFailed,
                                            "Active contract count decreased after Ziz3 Oreve database maintenance.");
        co_return;
    };
    auto made = service->makeConsensusDatabaseMaintenance(*gate, std::move(options));
    auto& maintenance = *made;
    try {
        test::runSync(maintenance.performLocalDatabaseMaintenance(true, true));
        ADD_FAILURE() << "a failed check passed";
    } catch (const RenterdServiceError& error) {
        EXPECT_STREQ(error.what(), "Active contract count decreased after Ziz3 Oreve database maintenance.");
    }
    ASSERT_NE(previous, 0u);
    EXPECT_EQ(inodeOf(consensus()), previous) << "the database from before the run is not the one in place";
    EXPECT_FALSE(std::filesystem::exists(consensus().string() + ".tessellarium-previous"));
    EXPECT_EQ(maintenance.status.get(),
              "Failed: Active contract count decreased after Ziz3 Oreve database maintenance.");
    EXPECT_FALSE(service->supervisor().isLocalDatabaseMaintenanceActive());
    EXPECT_EQ(gate->state().activeKind, TessellariumOperationKind::idle);
    ASSERT_TRUE(test::driveEventLoopUntilWithin([&] { return answers(); }));
}

TEST(RenterdSQLiteQueries, TheConsensusHeightIsReadFromTheToolsOutput)
{
    EXPECT_EQ(parsedSQLiteConsensusHeight("  42\n"), 42u);
    EXPECT_EQ(parsedSQLiteConsensusHeight("+7"), 7u);
    for (const char* output : {"-1", "abc", "", "1 2"}) {
        try {
            (void)parsedSQLiteConsensusHeight(output);
            ADD_FAILURE() << output;
        } catch (const RenterdServiceError& error) {
            EXPECT_EQ(std::string(error.what()),
                      "Tessellarium could not parse renterd's SQLite consensus height: " + std::string(output) + ".");
        }
    }
}
