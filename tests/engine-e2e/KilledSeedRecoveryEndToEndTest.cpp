// A seed recovery killed again and again: a second installation recovers from the seed alone in a child
// process that is killed (SIGKILL) at moments drawn from a seeded generator across the recovery (the
// engine's steps, the daemon's hand-over of the recovered database: the daemon's stop, the staged
// candidate, the rollback copy, the journal, the rename, the restart, the commit) and launched again.
// After every kill the daemon's database is whole and is either the fresh one or the complete recovered
// one, never anything between; a recovered one that is not committed has a journal naming a sound
// rollback copy of the fresh one. A last launch without a kill point completes the recovery.
//
// The moments are events, not times: the child reports each event it passes and stops dead at the
// chosen one (the k-th event of the chosen kind), where the test kills it. The daemon it launched is
// left running, as a killed program leaves it; the next launch takes it over or replaces it.

#include "engine/controller/BackupEngineControllerPartNeeds.h"
#include "engine/seedrecovery/BackupEngineSeedRecovery.h"
#include "engine/seedrecovery/BackupEngineSeedRecoveryInstall.h"
#include "renterd/internet/TessellariumInternetUsageService.h"
#include "renterd/objects/RenterdDatabaseFiles.h"
#include "renterd/records/RenterdJSON.h"
#include "renterd/records/RenterdReportsAndJournals.h"
#include "renterd/seedrecovery/RenterdRecoveredMetadataRestore.h"
#include "renterd/seedrecovery/RenterdSQLiteConnection.h"
#include "tests/engine-e2e/SeedRecoveryFixtures.h"
#include "tests/engine-e2e/TreePrints.h"
#include "tests/support/BackupEngineControllerTestAccess.h"
#include "tests/support/FileContents.h"
#include "tests/support/KillPoint.h"
#include "tests/support/SelfChildProcess.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <random>

namespace tess {
namespace {

namespace fs = std::filesystem;

// The kinds of moment, each an event the child reports as it passes it.
const std::vector<std::string> kKinds = {"engine-status",    "daemon-status",    "daemon-stopped",
                                         "candidate-staged", "rollback-copied",  "journal-written",
                                         "renamed",          "daemon-restarted", "committed"};

// The body of the child process: one launch of the second installation that recovers until the kill
// point. It does nothing when run on its own.
TEST(KilledSeedRecoveryChild, RecoversUntilKilled)
{
    const char* home = std::getenv("TESS_SEED_KILL_HOME");
    if (!home)
        GTEST_SKIP() << "runs only as the child process of the killed seed-recovery test";
    test::PacedVirtualTime paced;
    test::KillPoint point;
    point.kind = std::getenv("TESS_SEED_KILL_KIND");
    point.ordinal = std::atoi(std::getenv("TESS_SEED_KILL_ORDINAL"));
    const std::string seed = std::getenv("TESS_SEED_KILL_SEED");
    test::SecondInstallation installation(home, std::getenv("TESS_SEED_KILL_NETWORK"), seed);
    std::fprintf(stdout, "DATA-DIR %s\nENGINE-DIR %s\n", installation.configuration.dataDirectoryPath.c_str(),
                 BackupEngineControllerTestAccess::engineDirectoryURL(*installation.engine).c_str());
    std::fflush(stdout);
    installation.start();
    setRecoveredMetadataHandOverObserverForTesting(
        [&point](std::string_view step) { point.reached(std::string(step)); });
    struct ObserverReset {
        ~ObserverReset() { setRecoveredMetadataHandOverObserverForTesting(nullptr); }
    } observerReset;
    std::string engineStatus = installation.engine->liveState().get().activityDescription;
    auto engineWatch = installation.engine->liveState().subscribe([&](const BackupEngineLiveState& state) {
        if (state.activityDescription != engineStatus) {
            engineStatus = state.activityDescription;
            point.reached("engine-status");
        }
    });
    std::string daemonStatus = installation.service->liveState.get().recoveredMetadataRestoreStatus;
    auto daemonWatch = installation.service->liveState.subscribe([&](const RenterdLiveState& state) {
        if (state.recoveredMetadataRestoreStatus != daemonStatus) {
            daemonStatus = state.recoveredMetadataRestoreStatus;
            point.reached("daemon-status");
        }
    });
    BackupEngineSeedRecovery recovery(
        seedRecoveryNeeds(*installation.engine), installation.checkpoints,
        makeRenterdSeedRecoveryEnvironment(*installation.service, *installation.redundancy,
                                           *installation.internetUsage, installation.engine->settings(),
                                           *installation.retention));
    const auto report =
        test::runSync(recovery.restoreMetadataFromSeed(normalizedSeedPhrase(seed), std::nullopt));
    engineWatch.cancel();
    daemonWatch.cancel();
    std::fprintf(stdout, "RECOVERY-ENDED %d%s\n", report.restoredRenterdSQLiteBackup ? 1 : 0, point.counts().c_str());
}

struct KilledSeedRecovery : test::SeedRecoveryFixture {
    fs::path secondHome;
    std::string dataDirectory;
    std::string engineDirectory;

    struct LaunchEnd {
        bool killed = false;
        bool ended = false;
        std::string output;
    };

    // One launch in a child process, killed at the k-th event of `kind` if it gets there.
    LaunchEnd launch(const std::string& kind, int ordinal)
    {
        test::SelfChildProcess child(
            {"KilledSeedRecoveryChild.RecoversUntilKilled",
             {"TESS_SEED_KILL_HOME=" + secondHome.string(),
              "TESS_SEED_KILL_NETWORK=" + daemon->settings().networkDirectory.string(),
              "TESS_SEED_KILL_SEED=" + daemon->settings().seed, "TESS_SEED_KILL_KIND=" + kind,
              "TESS_SEED_KILL_ORDINAL=" + std::to_string(ordinal)},
             true});
        LaunchEnd end;
        if (child.spawnError() != 0) {
            ADD_FAILURE() << "the child did not start: " << child.spawnError();
            return end;
        }
        end.killed = child.readUntil(test::kKillPointMarker);
        if (end.killed)
            child.kill();
        child.wait();
        end.output = child.output();
        end.ended = end.output.find("RECOVERY-ENDED 1") != std::string::npos;
        const auto line = [&](const std::string& label) {
            const auto at = end.output.find(label + " ");
            return at == std::string::npos
                       ? std::string()
                       : end.output.substr(at + label.size() + 1,
                                           end.output.find('\n', at) - at - label.size() - 1);
        };
        if (dataDirectory.empty())
            dataDirectory = line("DATA-DIR");
        if (engineDirectory.empty())
            engineDirectory = line("ENGINE-DIR");
        return end;
    }

    // The object names of the bucket in a daemon database.
    static std::set<std::string> bucketObjects(const fs::path& database)
    {
        RenterdSQLiteConnection connection(database);
        std::set<std::string> names;
        for (const auto& row : connection.query("SELECT o.object_id FROM objects o JOIN buckets b ON b.id = "
                                                "o.db_bucket_id WHERE b.name = 'tessellarium';")) {
            std::string name = std::get<std::string>(row.front());
            while (!name.empty() && name.front() == '/')
                name.erase(0, 1);
            names.insert(name);
        }
        return names;
    }

    // The daemon's database is the fresh one or the complete recovered one, and a journal names a sound
    // rollback copy. "F" (fresh), "R" (recovered) or "RJ" (recovered, not yet committed).
    std::string expectWholeState(const std::set<std::string>& recovered, const std::string& after)
    {
        SCOPED_TRACE(after);
        const fs::path database = fs::path(dataDirectory) / "db" / "db.sqlite";
        if (dataDirectory.empty() || !fs::exists(database)) {
            ADD_FAILURE() << "no daemon database";
            return "?";
        }
        EXPECT_NO_THROW(requireRenterdSQLiteIntegrity(database, "killed recovery's database"));
        const auto objects = bucketObjects(database);
        EXPECT_TRUE(objects.empty() || objects == recovered) << objects.size() << " of " << recovered.size();
        const std::string state = objects.empty() ? "F" : "R";
        if (!recoveredMetadataRestoreJournalExists(dataDirectory))
            return state;
        const auto journal = decodeRenterdJSON<RenterdRecoveryMetadataRestoreJournal>(
            readWholeFile(recoveredMetadataRestoreJournalFile(dataDirectory)));
        const fs::path folder = RenterdRecoveryMetadataRestoreJournal::validate(journal, dataDirectory);
        EXPECT_NO_THROW(requireRenterdSQLiteIntegrity(folder / "db.sqlite", "rollback copy"));
        return state + "J";
    }

    void TearDown() override
    {
        if (!dataDirectory.empty()) {
            RenterdLaunchConfiguration configuration;
            configuration.dataDirectoryPath = dataDirectory;
            signalMatchingDaemonsNow(configuration, true);
            (void)test::runSync(tess::waitForMatchingDaemonsToExit(configuration, std::chrono::seconds(30)));
        }
        test::SeedRecoveryFixture::TearDown();
    }
};

TEST_F(KilledSeedRecovery, EveryKillCompletesOrRollsBackAndNeverLeavesAHalfRecoveredDatabase)
{
    test::PacedVirtualTime paced;
    test::writeFileBytes(source / "large.bin", test::noise(3u << 20, 1));
    for (int i = 0; i < 4; ++i)
        test::writeFileBytes(source / ("file-" + std::to_string(i) + ".dat"),
                             test::noise(20'000 + i * 5'000, 10 + i));
    const auto published = test::backUpChanges(*engine, paced);
    ASSERT_EQ(published.resultType, BackupEngineScanPassResultType::published);
    const std::string manifestKey = published.publishedSnapshotSummary->manifestKey;
    mineBlocks(1);
    ASSERT_EQ(test::runSync(checkpoints->refreshRecoveryAnchorStatus({})), "confirmed");
    // What the recovered database names in the bucket: the snapshot's manifest and every payload.
    std::set<std::string> recovered{manifestKey};
    for (const auto& entry :
         BackupEngineControllerTestAccess::loadCachedManifest(*engine, manifestKey).entries)
        for (const auto& key : entry.payloadObjectKeys())
            recovered.insert(key);
    secondHome = root.path() / "second";

    std::mt19937 draw(20261219);
    std::map<std::string, int> killsByKind;
    std::string history;
    int kills = 0;
    for (int round = 0; kills < 10 && round < 25; ++round) {
        // Kinds no kill has hit yet go first, so that the kills spread over the recovery.
        std::vector<std::string> candidates;
        for (const auto& kind : kKinds)
            if (!killsByKind.contains(kind))
                candidates.push_back(kind);
        if (candidates.empty())
            candidates = kKinds;
        // The first kill falls between the journal and the rename, while the database is still the
        // fresh one, so that the launches after it start from a journal that names a handover that
        // never happened.
        const auto kind =
            round == 0 ? std::string("journal-written") : candidates[draw() % candidates.size()];
        const int ordinal =
            kind == "engine-status" || kind == "daemon-status" ? 1 + static_cast<int>(draw() % 4) : 1;
        const auto end = launch(kind, ordinal);
        history += " " + kind + "#" + std::to_string(ordinal) + (end.killed ? "!" : "");
        if (!end.killed) {
            // The launch got through before its kill point: it must have ended well.
            ASSERT_TRUE(end.ended) << history << "\n" << end.output;
            continue;
        }
        ++kills;
        ++killsByKind[kind];
        history += expectWholeState(recovered,
                                    "after the kill at " + kind + " #" + std::to_string(ordinal) + history);
        if (HasFailure())
            return;
    }
    ASSERT_EQ(kills, 10) << history;
    EXPECT_NE(history.find("!FJ"), std::string::npos) << history;
    EXPECT_NE(history.find("!RJ"), std::string::npos) << history;
    EXPECT_GE(killsByKind.size(), 6u) << history;

    // The launch after the last kill completes: the recovered database is in place and committed, the
    // engine's install journal is gone and the snapshot is cached.
    const auto last = launch("none", 1);
    ASSERT_TRUE(last.ended) << history << "\n" << last.output;
    const fs::path database = fs::path(dataDirectory) / "db" / "db.sqlite";
    EXPECT_EQ(bucketObjects(database), recovered);
    EXPECT_FALSE(recoveredMetadataRestoreJournalExists(dataDirectory));
    // The working copies the killed hand-overs left are gone with the next one.
    std::vector<std::string> leftovers;
    for (const auto& item : fs::directory_iterator(fs::path(dataDirectory) / "RecoveryBootstrap"))
        leftovers.push_back(item.path().filename().string());
    EXPECT_TRUE(leftovers.empty()) << ::testing::PrintToString(leftovers);
    ASSERT_FALSE(engineDirectory.empty());
    EXPECT_FALSE(itemExists(seedRecoveryLocalInstallJournalURL(engineDirectory)));
    std::cout << "kills:" << history << std::endl;
}

} // namespace
} // namespace tess
