// Two computers on one account: the second recovered from the first one's words and both go on
// working. A recovered daemon's database carries the first computer's contracts, so both computers'
// uploads land in the same contracts on the hosts, and each computer's records know only its own. A
// contract's prune removes every sector its own computer's records do not reference: on a contract
// the two share, that is the other computer's data, whichever computer prunes.

#include "engine/controller/BackupEngineControllerPartNeeds.h"
#include "engine/restore/BackupEngineSnapshotRestore.h"
#include "renterd/RenterdService.h"
#include "renterd/livestate/RenterdLiveStateRefresher.h"
#include "renterd/livestate/RenterdWorthwhilePruning.h"
#include "renterd/objects/RenterdObjectTransfer.h"
#include "renterd/seedrecovery/RenterdRecoveredMetadataRestore.h"
#include "tests/app/SeedRecoveryTwoComputers.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <functional>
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

// The sector files on the network's hosts that the service's records of the backup bucket name. (The
// simulated hosts store the data shards of a slab; its parity shards are records only.)
std::set<fs::path> sectorsNamedBy(RenterdService& service, const fs::path& network)
{
    const auto stored = sectorsOnTheNetwork(network);
    std::set<fs::path> sectors;
    for (const auto& object : test::runSync(service.objectTransfer().listBackupObjects(""))) {
        auto key = object.key;
        key.erase(0, key.find_first_not_of('/'));
        const auto record = test::runSync(service.fetchObjectMetadata(key, "tessellarium"));
        EXPECT_TRUE(record) << key;
        if (!record)
            continue;
        const auto json = nlohmann::json::parse(*record);
        for (const auto& slice : json.value("slabs", nlohmann::json::array()))
            for (const auto& shard : slice.at("slab").value("shards", nlohmann::json::array())) {
                const auto root = shard.at("root").get<std::string>();
                for (const auto& holder : shard.at("contracts").items()) {
                    auto hostHex = holder.key();
                    if (hostHex.rfind("ed25519:", 0) == 0)
                        hostHex.erase(0, 8);
                    auto sector = network / "hosts" / hostHex / "sectors" / root.substr(0, 2) / root;
                    if (stored.count(sector))
                        sectors.insert(std::move(sector));
                }
            }
    }
    return sectors;
}

// Deletes every payload object of the service's backup bucket (its retention or a deletion in its
// browser would); how many it deleted.
std::size_t deleteEveryPayload(RenterdService& service)
{
    std::size_t deleted = 0;
    for (const auto& object : test::runSync(service.objectTransfer().listBackupObjects(""))) {
        auto key = object.key;
        key.erase(0, key.find_first_not_of('/'));
        if (key.rfind("payload_", 0) != 0)
            continue;
        test::runSync(service.deleteObject(key, "tessellarium"));
        ++deleted;
    }
    return deleted;
}

// The service's storage cleanup prunes every contract that has room to reclaim, one bounded pass after
// another, as its cleanup job goes round them, until a pass chooses no target or one it already pruned.
// Each pass's outcome goes to `seen`; the contracts it pruned are the answer.
std::set<std::string>
pruneEveryCandidate(RenterdService& service,
                    const std::function<void(const RenterdWorthwhilePruningOutcome&)>& seen)
{
    auto& pruning = service.liveStateRefresher().worthwhilePruning();
    const auto configuration = service.currentLaunchConfiguration();
    const auto password = service.localAPIPassword(configuration);
    std::optional<std::string> previous;
    std::set<std::string> attempted;
    for (int pass = 0; pass < 60; ++pass) {
        const auto outcome =
            test::runSync(pruning.pruneOneWorthwhileContract(configuration, password, previous));
        seen(outcome);
        if (!outcome.attemptedContractID || !attempted.insert(*outcome.attemptedContractID).second)
            break;
        previous = outcome.attemptedContractID;
    }
    return attempted;
}

// How many of `sectors` the network's hosts no longer hold.
std::size_t missingSectors(const std::set<fs::path>& sectors, const fs::path& network)
{
    const auto now = sectorsOnTheNetwork(network);
    return static_cast<std::size_t>(std::count_if(
        sectors.begin(), sectors.end(), [&](const fs::path& sector) { return now.count(sector) == 0; }));
}

// The first computer's backup of one large file and a few small ones, then the second computer's
// recovery from its words through the Recovery Lab.
struct TwoComputersOneAccount : test::SeedRecoveryFixture {
    std::optional<test::PacedVirtualTime> paced;
    // The second computer's environment names its own home and daemon; the first computer's work
    // afterwards runs in its own again, as on its own machine.
    struct OnTheFirstComputer {
        ScopedEnvironmentVariable home, daemon;
    };
    std::string firstHome;
    std::string firstDaemon;
    std::vector<std::string> labLog;
    std::unique_ptr<test::SecondComputer> computer;

    void TearDown() override
    {
        computer.reset();
        paced.reset();
        test::SeedRecoveryFixture::TearDown();
    }

    void backUpAndRecoverOnTheSecondComputer()
    {
        // A file larger than a slab: its payload fills slabs of its own, which a deletion frees whole.
        test::writeFileBytes(source / "video.bin", test::noise(44 << 20, 7));
        paced.emplace();
        (void)test::backUpOnTheFirstComputer(*this, *paced, 1);
        ASSERT_FALSE(HasFailure());
        firstHome = std::getenv("TESSELLARIUM_HOME");
        firstDaemon = daemon->address();
        computer = std::make_unique<test::SecondComputer>(
            root.path() / "second", daemon->settings().networkDirectory,
            test::SecondComputer::newAccountWords(*service), test::keepingLabLines(labLog));
        ASSERT_FALSE(HasFatalFailure());
        (void)recoverFromTheWords(*computer);
    }

    // The recovery a person starts on `recovering` with the first computer's words; a failure is the
    // test's, with the Recovery Lab's log.
    TessellariumSeedRecoveryRestoreReport recoverFromTheWords(test::SecondComputer& recovering)
    {
        TessellariumSeedRecoveryRequest request;
        request.seedPhrase = seed;
        std::string failure;
        TessellariumSeedRecoveryRestoreReport report;
        try {
            report = test::runSync(recovering.lab.recoverFromEnteredSeed(std::move(request)));
        } catch (const std::exception& error) {
            failure = error.what();
        }
        std::string lines;
        for (const auto& line : labLog)
            lines += line + "\n";
        EXPECT_EQ(failure, "") << lines;
        return report;
    }

    // A daemon service follows the daemon address its environment names, which is the second
    // computer's while that one lives: the first computer works with its own address and home again,
    // its view of its daemon refreshed.
    std::unique_ptr<OnTheFirstComputer> onTheFirstComputer()
    {
        std::unique_ptr<OnTheFirstComputer> scope(new OnTheFirstComputer{
            {"TESSELLARIUM_HOME", firstHome.c_str()}, {"TESS_DAEMON_HTTP", firstDaemon.c_str()}});
        test::runSync(service->liveStateRefresher().requestLiveStateRefresh(true));
        return scope;
    }

    // The newest snapshot `manifestKey` of `installation`, restored whole, is `tree`.
    void expectRestoredWhole(test::SecondInstallation* installation, const std::string& manifestKey,
                             const test::TreePrint& tree)
    {
        BackupEngineRestoreServices services;
        services.renterd = installation ? installation->service.get() : service.get();
        services.beginUserInitiatedTransfer = [](std::string, std::string,
                                                 bool) -> QCoro::Task<std::optional<std::string>> {
            co_return std::nullopt;
        };
        auto& restoringEngine = installation ? *installation->engine : *engine;
        auto& restoringGate = installation ? *installation->gate : *gate;
        BackupEngineSnapshotRestore restore(snapshotRestoreNeeds(restoringEngine), restoringGate, services);
        const fs::path restored = root.path() / "restored";
        (void)test::runSync(restore.restoreSnapshotItems(manifestKey, {"/"}, restored));
        test::expectSameTree(tree, restored / source.relative_path());
    }

    // The first computer drops the payloads of its own snapshots (its retention or a deletion in its
    // browser would) and its storage cleanup goes round every contract with room to reclaim. It says
    // why it prunes nothing (its log line carries the pass's reason), every sector of
    // `secondComputersSectors` is still on its host, and the recovered computer's snapshot
    // `manifestKey` comes back whole there as `tree`.
    void expectTheFirstComputersCleanupLeavesTheSecondComputersSectors(
        const std::set<fs::path>& secondComputersSectors, const std::string& manifestKey,
        const test::TreePrint& tree)
    {
        const fs::path network = daemon->settings().networkDirectory;
        auto first = onTheFirstComputer();
        ASSERT_GT(deleteEveryPayload(*service), 0u);
        RenterdWorthwhilePruningOutcome last;
        const auto attempted = pruneEveryCandidate(
            *service, [&](const RenterdWorthwhilePruningOutcome& outcome) { last = outcome; });
        first.reset();
        EXPECT_NE(
            last.failureDescription.value_or("").find("another computer recovered from this account's words"),
            std::string::npos)
            << last.failureDescription.value_or("(none)");
        EXPECT_EQ(missingSectors(secondComputersSectors, network), 0u)
            << "of " << secondComputersSectors.size() << " sectors, after pruning " << attempted.size()
            << " contract(s)";
        expectRestoredWhole(&computer->second, manifestKey, tree);
    }
};

TEST_F(TwoComputersOneAccount, TheRecoveredComputersCleanupLeavesEverySectorTheFirstComputerStoredOnTheHosts)
{
    backUpAndRecoverOnTheSecondComputer();
    ASSERT_FALSE(HasFatalFailure());
    auto& second = computer->second;

    // The second computer knows the contracts it took over with the words.
    const auto takenOver =
        sharedContractsRecord(second.service->currentLaunchConfiguration().dataDirectoryPath);
    ASSERT_TRUE(takenOver);
    EXPECT_FALSE(takenOver->contractIDs.empty());

    // The first computer goes on backing up into the same contracts; what it stored is on the hosts,
    // and it keeps both snapshots and needs every byte of them.
    const fs::path network = daemon->settings().networkDirectory;
    auto first = onTheFirstComputer();
    test::writeFileBytes(source / "later.bin", test::noise(3 << 20, 9));
    const auto later = test::backUpChanges(*engine, *paced);
    ASSERT_EQ(later.resultType, BackupEngineScanPassResultType::published);
    ASSERT_TRUE(later.publishedSnapshotSummary);
    const auto newestTree = test::printOf(source);
    first.reset();
    const auto firstComputersSectors = sectorsOnTheNetwork(network);
    ASSERT_FALSE(firstComputersSectors.empty());

    // The second computer drops the payloads of the snapshot it recovered (its retention or a deletion
    // in its browser would), and its storage cleanup then prunes every contract that has room to
    // reclaim, one bounded pass after another, as its cleanup job goes round them.
    ASSERT_GT(deleteEveryPayload(*second.service), 0u);
    const auto attempted =
        pruneEveryCandidate(*second.service, [](const RenterdWorthwhilePruningOutcome& outcome) {
            // The first computer anchored its later backup after the recovery, so the pass may have found
            // that it still works on the account and pruned nothing at all; no other failure is expected.
            EXPECT_EQ(
                outcome.failureDescription.value_or("another computer recovered from this account's words")
                    .rfind("another computer recovered from this account's words", 0),
                0u)
                << outcome.failureDescription.value_or("(none)");
        });

    // Every sector the first computer stored is still on its host, and its newest snapshot comes back
    // whole on the first computer.
    EXPECT_EQ(missingSectors(firstComputersSectors, network), 0u)
        << "of " << firstComputersSectors.size() << " sectors, after pruning " << attempted.size()
        << " contract(s)";
    first = onTheFirstComputer();
    expectRestoredWhole(nullptr, later.publishedSnapshotSummary->manifestKey, newestTree);
}

TEST_F(TwoComputersOneAccount, TheFirstComputersCleanupLeavesEverySectorTheRecoveredComputerStoredOnTheHosts)
{
    backUpAndRecoverOnTheSecondComputer();
    ASSERT_FALSE(HasFatalFailure());
    auto& second = computer->second;

    // The recovered computer goes on backing up into the contracts it took over; its checkpoint is
    // anchored and mined like every other.
    const fs::path network = daemon->settings().networkDirectory;
    test::writeFileBytes(source / "after-recovery.bin", test::noise(3 << 20, 11));
    const auto continued = test::backUpChanges(*second.engine, *paced);
    ASSERT_EQ(continued.resultType, BackupEngineScanPassResultType::published);
    ASSERT_TRUE(continued.publishedSnapshotSummary);
    const auto newestTree = test::printOf(source);
    mineBlocks(1);
    const auto secondComputersSectors = sectorsNamedBy(*second.service, network);
    ASSERT_FALSE(secondComputersSectors.empty());

    // The first computer's cleanup leaves every sector the recovered computer's records name, and the
    // recovered computer's newest snapshot comes back whole there.
    expectTheFirstComputersCleanupLeavesTheSecondComputersSectors(
        secondComputersSectors, continued.publishedSnapshotSummary->manifestKey, newestTree);
}

// The first computer's cleanup comes while the recovered computer's first backup is still on its way
// to the wallet: that backup's uploads are on the hosts, its anchor is not (its broadcast failed and
// waits for a later pass, as it would wait for the chain). Only the anchor the recovery made before any
// upload tells the first computer that another one now keeps backups in the contracts both hold.
TEST_F(TwoComputersOneAccount, TheFirstComputersCleanupBeforeTheRecoveredComputersFirstAnchorLeavesItsSectors)
{
    backUpAndRecoverOnTheSecondComputer();
    ASSERT_FALSE(HasFatalFailure());
    auto& second = computer->second;
    // The recovery anchored a generation of the second computer's own above the one it recovered.
    const auto& recovered = second.engine->liveState().get();
    EXPECT_GT(recovered.latestRecoveryBundleGeneration, 1);
    EXPECT_EQ(recovered.latestRecoveryAnchorStatus, "broadcasted");

    const fs::path network = daemon->settings().networkDirectory;
    second.checkpoints->setRecoveryCheckpointTestFailureMode(
        TessellariumRecoveryCheckpointTestFailure::anchorBroadcastFailureOnce);
    test::writeFileBytes(source / "after-recovery.bin", test::noise(3 << 20, 11));
    const auto firstBackup = test::backUpChanges(*second.engine, *paced);
    ASSERT_EQ(firstBackup.resultType, BackupEngineScanPassResultType::published);
    ASSERT_TRUE(firstBackup.publishedSnapshotSummary);
    ASSERT_EQ(second.engine->liveState().get().latestRecoveryAnchorStatus, "pendingBroadcastRetry");
    const auto newestTree = test::printOf(source);
    const auto secondComputersSectors = sectorsNamedBy(*second.service, network);
    ASSERT_FALSE(secondComputersSectors.empty());

    // Nothing has been mined since the recovery's anchor went out.
    expectTheFirstComputersCleanupLeavesTheSecondComputersSectors(
        secondComputersSectors, firstBackup.publishedSnapshotSummary->manifestKey, newestTree);
}

// The recovered computer knows only the contracts of the checkpoint it recovered from, and it anchors a
// checkpoint of its own before it uploads anything: a contract the first computer formed after it saw
// the other computer's newest checkpoint holds nothing of the other's, and its storage cleanup prunes
// that one again while it leaves every contract the two may share alone.
TEST_F(TwoComputersOneAccount, AContractFormedAfterTheOtherComputersNewestCheckpointIsPrunedAgain)
{
    backUpAndRecoverOnTheSecondComputer();
    ASSERT_FALSE(HasFatalFailure());
    auto& second = computer->second;
    const fs::path network = daemon->settings().networkDirectory;
    test::writeFileBytes(source / "after-recovery.bin", test::noise(3 << 20, 11));
    const auto continued = test::backUpChanges(*second.engine, *paced);
    ASSERT_EQ(continued.resultType, BackupEngineScanPassResultType::published);
    ASSERT_TRUE(continued.publishedSnapshotSummary);
    const auto newestTree = test::printOf(source);
    mineBlocks(1);
    const auto secondComputersSectors = sectorsNamedBy(*second.service, network);
    ASSERT_FALSE(secondComputersSectors.empty());

    // The first computer's next cleanup pass sees the other computer's checkpoint and records the
    // contracts it holds then.
    auto first = onTheFirstComputer();
    const auto dataDirectory = service->currentLaunchConfiguration().dataDirectoryPath;
    (void)pruneEveryCandidate(*service, [](const RenterdWorthwhilePruningOutcome&) {});
    const auto recorded = sharedContractsRecord(dataDirectory);
    ASSERT_TRUE(recorded);
    EXPECT_EQ(recorded->otherComputersGeneration,
              second.engine->liveState().get().latestRecoveryBundleGeneration);
    ASSERT_FALSE(recorded->contractIDs.empty());

    // The first computer's daemon stops using its contract with one host, and most of its other hosts
    // now ask more than it accepts: its autopilot forms a contract with that host again, and the next
    // backup's slabs go to every contract still usable, the new one among them.
    const auto active = daemon->getJson("/api/bus/contracts?filtermode=active");
    const auto shards =
        daemon->getJson("/api/bus/settings/upload").at("redundancy").at("totalShards").get<std::size_t>();
    ASSERT_GT(active.size(), shards + 1);
    ASSERT_EQ(daemon
                  ->post("/api/bus/contracts/archive",
                         nlohmann::json{{"fcid:" + active.front().at("id").get<std::string>(), "removed"}})
                  ->status,
              200);
    // Usable contracts one fewer than a slab's shards, so that every slab touches the new one.
    for (std::size_t gouged = 1; gouged + shards <= active.size(); ++gouged)
        ASSERT_EQ(daemon
                      ->post("/api/test/hosts", nlohmann::json{{"hostKey", active.at(gouged).at("hostKey")},
                                                               {"storagePrice", "10000000000000000000"}})
                      ->status,
                  200);
    ASSERT_EQ(daemon->post("/api/autopilot/trigger", nlohmann::json{{"forceScan", true}})->status, 200);
    std::set<std::string> formedSince;
    for (const auto& contract : daemon->getJson("/api/bus/contracts?filtermode=active"))
        if (!recorded->contractIDs.count(normalizedContractID(contract.at("id").get<std::string>())))
            formedSince.insert(normalizedContractID(contract.at("id").get<std::string>()));
    ASSERT_EQ(formedSince.size(), 1u);

    // The first computer backs up into its contracts, the new one among them, then drops every payload.
    // Larger than a slab, as the first backup: the deletion frees its slabs whole.
    test::writeFileBytes(source / "first-later.bin", test::noise(44 << 20, 13));
    const auto later = test::backUpChanges(*engine, *paced);
    ASSERT_EQ(later.resultType, BackupEngineScanPassResultType::published);
    ASSERT_GT(deleteEveryPayload(*service), 0u);
    std::uint64_t reclaimed = 0;
    RenterdWorthwhilePruningOutcome last;
    const auto attempted = pruneEveryCandidate(*service, [&](const RenterdWorthwhilePruningOutcome& outcome) {
        reclaimed += outcome.prunedBytes;
        last = outcome;
    });
    first.reset();

    // Only the contract formed since was pruned; the pass then says why the rest is held.
    std::set<std::string> pruned;
    for (const auto& id : attempted)
        pruned.insert(normalizedContractID(id));
    EXPECT_EQ(pruned, formedSince);
    EXPECT_GT(reclaimed, 0u);
    EXPECT_EQ(last.failureDescription.value_or("(none)"),
              sharedContractsHeldDescription(recorded->otherComputersGeneration));
    EXPECT_EQ(missingSectors(secondComputersSectors, network), 0u)
        << "of " << secondComputersSectors.size() << " sectors";
    expectRestoredWhole(&second, continued.publishedSnapshotSummary->manifestKey, newestTree);
}

// Both computers go on after the recovery, each with checkpoints of its own history in the one wallet,
// and a third computer is recovered from the words later: it takes the newest confirmed checkpoint,
// which is the history of whichever computer backed up last.
TEST_F(TwoComputersOneAccount, AThirdRecoveryTakesTheHistoryOfTheComputerThatBackedUpLast)
{
    backUpAndRecoverOnTheSecondComputer();
    ASSERT_FALSE(HasFatalFailure());
    // The recovered computer backs up a file of its own.
    test::writeFileBytes(source / "after-recovery.bin", test::noise(3 << 20, 11));
    const auto onSecond = test::backUpChanges(*computer->second.engine, *paced);
    ASSERT_EQ(onSecond.resultType, BackupEngineScanPassResultType::published);
    ASSERT_TRUE(onSecond.publishedSnapshotSummary);
    const auto secondsGeneration = computer->second.engine->liveState().get().latestRecoveryBundleGeneration;
    mineBlocks(1);

    // The first computer backs up later; its checkpoint's generation comes after every one the wallet
    // shows, the other computer's too, so no number names two checkpoints.
    std::vector<std::string> firstsKeys;
    test::TreePrint firstsNewestTree;
    std::int64_t firstsGeneration = 0;
    {
        const auto first = onTheFirstComputer();
        test::writeFileBytes(source / "docs" / "letter.txt", "the first computer's later version");
        fs::remove(source / "after-recovery.bin");
        const auto later = test::backUpChanges(*engine, *paced);
        ASSERT_EQ(later.resultType, BackupEngineScanPassResultType::published);
        ASSERT_TRUE(later.publishedSnapshotSummary);
        firstsNewestTree = test::printOf(source);
        firstsKeys = test::runSync(engine->loadLocalManifestIndex());
        firstsGeneration = engine->liveState().get().latestRecoveryBundleGeneration;
        mineBlocks(1);
        EXPECT_EQ(test::runSync(checkpoints->refreshRecoveryAnchorStatus({})), "confirmed");
    }
    EXPECT_GT(firstsGeneration, secondsGeneration);

    // The second computer is lost; a third one is recovered from the words.
    computer.reset();
    test::SecondComputer third(root.path() / "third", daemon->settings().networkDirectory,
                               test::SecondComputer::newAccountWords(*service),
                               test::keepingLabLines(labLog));
    ASSERT_FALSE(HasFatalFailure());
    const auto report = recoverFromTheWords(third);
    ASSERT_FALSE(HasFailure());
    EXPECT_EQ(report.generation, firstsGeneration);
    // It lists the first computer's snapshots, every one, and brings the newest back whole; the snapshot
    // the second computer made after its recovery is in no checkpoint of this history.
    auto listed = test::runSync(third.second.engine->loadLocalManifestIndex());
    std::sort(listed.begin(), listed.end());
    std::sort(firstsKeys.begin(), firstsKeys.end());
    EXPECT_EQ(listed, firstsKeys);
    EXPECT_EQ(std::count(listed.begin(), listed.end(), onSecond.publishedSnapshotSummary->manifestKey), 0);
    expectRestoredWhole(&third.second, firstsKeys.back(), firstsNewestTree);
}

} // namespace
} // namespace tess
