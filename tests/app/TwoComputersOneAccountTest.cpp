// Two computers on one account: the second recovered from the first one's words and both go on
// working. A recovered daemon's database carries the first computer's contracts, so both computers'
// uploads land in the same contracts on the hosts, and each computer's records know only its own. A
// contract's prune removes every sector its own computer's records do not reference: on a contract
// it took over with the words, that is the other computer's data.

#include "engine/controller/BackupEngineControllerPartNeeds.h"
#include "engine/restore/BackupEngineSnapshotRestore.h"
#include "renterd/RenterdService.h"
#include "renterd/livestate/RenterdLiveStateRefresher.h"
#include "renterd/livestate/RenterdWorthwhilePruning.h"
#include "renterd/objects/RenterdObjectTransfer.h"
#include "renterd/seedrecovery/RenterdRecoveredMetadataRestore.h"
#include "tests/app/SeedRecoveryTwoComputers.h"

#include <gtest/gtest.h>

#include <set>

namespace tess {
namespace {

namespace fs = std::filesystem;

// Every sector file the simulated hosts of the network hold now.
std::set<fs::path> sectorsOnTheNetwork(const fs::path& network)
{
    std::set<fs::path> sectors;
    std::error_code ignored;
    for (fs::recursive_directory_iterator item(network / "hosts", ignored), end; item != end;
         item.increment(ignored)) {
        if (!item->is_regular_file(ignored) ||
            item->path().parent_path().parent_path().filename() != "sectors")
            continue;
        if (item->path().filename().string().front() == '.')
            continue; // a sector write still under way
        sectors.insert(item->path());
    }
    return sectors;
}

struct TwoComputersOneAccount : test::SeedRecoveryFixture {};

TEST_F(TwoComputersOneAccount, TheRecoveredComputersCleanupLeavesEverySectorTheFirstComputerStoredOnTheHosts)
{
    test::PacedVirtualTime paced;
    // A file larger than a slab: its payload fills slabs of its own, which a deletion frees whole.
    test::writeFileBytes(source / "video.bin", test::noise(44 << 20, 7));
    const auto history = test::backUpOnTheFirstComputer(*this, paced, 1);
    ASSERT_FALSE(HasFailure());
    // The second computer's environment names its own home and daemon; the first computer's work
    // afterwards runs in its own again, as on its own machine.
    const std::string firstHome = std::getenv("TESSELLARIUM_HOME");
    const std::string firstDaemon = daemon->address();
    struct OnTheFirstComputer {
        ScopedEnvironmentVariable home, daemon;
    };

    std::vector<std::string> labLog;
    test::SecondComputer computer(root.path() / "second", daemon->settings().networkDirectory,
                                  test::SecondComputer::newAccountWords(*service),
                                  test::keepingLabLines(labLog));
    ASSERT_FALSE(HasFatalFailure());
    auto& second = computer.second;
    // A daemon service follows the daemon address its environment names, which is the second
    // computer's while that one lives: the first computer works with its own address and home again,
    // its view of its daemon refreshed.
    const auto onTheFirstComputer = [&] {
        std::unique_ptr<OnTheFirstComputer> scope(new OnTheFirstComputer{
            {"TESSELLARIUM_HOME", firstHome.c_str()}, {"TESS_DAEMON_HTTP", firstDaemon.c_str()}});
        test::runSync(service->liveStateRefresher().requestLiveStateRefresh(true));
        return scope;
    };
    TessellariumSeedRecoveryRequest request;
    request.seedPhrase = seed;
    std::string failure;
    try {
        (void)test::runSync(computer.lab.recoverFromEnteredSeed(std::move(request)));
    } catch (const std::exception& error) {
        failure = error.what();
    }
    std::string lines;
    for (const auto& line : labLog)
        lines += line + "\n";
    ASSERT_EQ(failure, "") << lines;

    // The second computer knows the contracts it took over with the words.
    const auto takenOver = takenOverContracts(second.service->currentLaunchConfiguration().dataDirectoryPath);
    ASSERT_TRUE(takenOver);
    EXPECT_FALSE(takenOver->empty());

    // The first computer goes on backing up into the same contracts; what it stored is on the hosts,
    // and it keeps both snapshots and needs every byte of them.
    const fs::path network = daemon->settings().networkDirectory;
    auto first = onTheFirstComputer();
    test::writeFileBytes(source / "later.bin", test::noise(3 << 20, 9));
    const auto later = test::backUpChanges(*engine, paced);
    ASSERT_EQ(later.resultType, BackupEngineScanPassResultType::published);
    ASSERT_TRUE(later.publishedSnapshotSummary);
    const auto newestTree = test::printOf(source);
    first.reset();
    const auto firstComputersSectors = sectorsOnTheNetwork(network);
    ASSERT_FALSE(firstComputersSectors.empty());

    // The second computer drops the payloads of the snapshot it recovered (its retention or a deletion
    // in its browser would), and its storage cleanup then prunes every contract that has room to
    // reclaim, one bounded pass after another, as its cleanup job goes round them.
    std::size_t deleted = 0;
    for (const auto& object : test::runSync(second.service->objectTransfer().listBackupObjects(""))) {
        auto key = object.key;
        key.erase(0, key.find_first_not_of('/'));
        if (key.rfind("payload_", 0) != 0)
            continue;
        test::runSync(second.service->deleteObject(key, "tessellarium"));
        ++deleted;
    }
    ASSERT_GT(deleted, 0u);
    auto& pruning = second.service->liveStateRefresher().worthwhilePruning();
    const auto configuration = second.service->currentLaunchConfiguration();
    const auto password = second.service->localAPIPassword(configuration);
    std::optional<std::string> previous;
    std::set<std::string> attempted;
    for (int pass = 0; pass < 60; ++pass) {
        const auto outcome =
            test::runSync(pruning.pruneOneWorthwhileContract(configuration, password, previous));
        EXPECT_FALSE(outcome.failureDescription) << *outcome.failureDescription;
        if (!outcome.attemptedContractID || !attempted.insert(*outcome.attemptedContractID).second)
            break;
        previous = outcome.attemptedContractID;
    }

    // Every sector the first computer stored is still on its host, and its newest snapshot comes back
    // whole on the first computer.
    const auto afterCleanup = sectorsOnTheNetwork(network);
    std::size_t missing = 0;
    for (const auto& sector : firstComputersSectors)
        missing += afterCleanup.count(sector) == 0 ? 1 : 0;
    EXPECT_EQ(missing, 0u) << "of " << firstComputersSectors.size() << " sectors, after pruning "
                           << attempted.size() << " contract(s)";
    first = onTheFirstComputer();
    BackupEngineRestoreServices services;
    services.renterd = service.get();
    services.beginUserInitiatedTransfer = [](std::string, std::string,
                                             bool) -> QCoro::Task<std::optional<std::string>> {
        co_return std::nullopt;
    };
    BackupEngineSnapshotRestore restore(snapshotRestoreNeeds(*engine), *gate, services);
    const fs::path restored = root.path() / "restored";
    (void)test::runSync(
        restore.restoreSnapshotItems(later.publishedSnapshotSummary->manifestKey, {"/"}, restored));
    test::expectSameTree(newestTree, restored / source.relative_path());
}

} // namespace
} // namespace tess
