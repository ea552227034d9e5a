// Recovery checkpoints against the local daemon: a published snapshot ends with a sealed bundle in the
// bucket and its anchor in the wallet, pending until blocks are mined and confirmed after; the seed alone
// finds the same bundle again; nothing changed means the checkpoint is reused; two newer matured
// generations let the oldest go. Virtual time drives every wait of the program; the daemon mines only
// when the test tells it to.

#include "core/BackupEngineError.h"
#include "core/TessellariumSeedPhraseWords.h"
#include "engine/recovery/BackupEngineRecoveryCheckpoints.h"
#include "engine/recovery/RenterdBackupEngineRecoveryCheckpointEnvironment.h"
#include "engine/recovery/TessellariumRecoveryAnchorJournalFile.h"
#include "engine/scan/BackupEngineSourceScan.h"
#include "platform/base/Crypto.h"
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

struct RecoveryCheckpoints : test::EngineOverDaemonFixture<test::ProgramCheckpointRuns> {
    std::shared_ptr<BackupEngineRecoveryCheckpoints> checkpoints;
    std::vector<std::string>& engineLog = recoveryLog;
    std::string seed;

    void SetUp() override
    {
        test::EngineOverDaemonFixture<test::ProgramCheckpointRuns>::SetUp();
        // The wallet seed in the program's custody is the one the daemon's wallet was made from.
        seed = normalizedSeedPhrase(daemon->settings().seed);
        checkpoints = runs->recoveryCheckpoints;
    }

    void TearDown() override
    {
        checkpoints.reset();
        test::EngineOverDaemonFixture<test::ProgramCheckpointRuns>::TearDown();
    }

    // One new file in the source folder, its payload on the daemon, as the engine's pending snapshot.
    void stagePendingSnapshot(const std::string& name, const std::string& contents)
    {
        test::writeFileBytes(source / name, contents);
        BackupEnginePendingSnapshotState pending;
        pending.capturedAt = pending.firstPendingChangeAt = pending.lastScanFinishedAt = tess::now();
        pending.sourceRoots = {source.string()};
        auto folder = readSourceEntry(source, source);
        auto file = readSourceEntry(source / name, source / name);
        const std::string stored = test::preparePayloadOf(*file, source / name);
        file->payloadKey = makeNewPayloadKey();
        test::runSync(service->objectTransfer().uploadBackupObject(stored, *file->payloadKey, {2, 3}));
        pending.entries = {*folder, *file};
        pending.pendingPayloadKeys = {*file->payloadKey};
        pending.capturedRedundancySettings = {2, 3};
        engine->savePendingSnapshotState(pending);
        engine->pendingSnapshot().hold(pending);
    }

    void mineBlocks(int count) { ASSERT_EQ(daemon->post("/api/test/chain", nlohmann::json{{"advance", count}})->status, 200); }

    TessellariumRecoveryAnchorJournal journal() { return readRecoveryAnchorJournal(checkpoints->anchorJournalURL()); }

    std::set<std::string> statusesOf(std::int64_t generation)
    {
        std::set<std::string> statuses;
        for (const auto& entry : journal().entries)
            if (entry.generation == generation)
                statuses.insert(entry.status);
        return statuses;
    }

    TessellariumRecoveryCheckpointResult checkpointNow(const std::string& manifestKey, bool forcesNewGeneration)
    {
        return test::runSync(checkpoints->createRecoveryCheckpoint(engine->loadCachedManifest(manifestKey), manifestKey, 2,
                                                                   3, forcesNewGeneration, {}));
    }
};

TEST_F(RecoveryCheckpoints, APublishedSnapshotIsAnchoredConfirmedFoundFromTheSeedAloneAndReusedWhenNothingChanged)
{
    test::PacedVirtualTime time(2);
    stagePendingSnapshot("notes.txt", std::string(50'000, 'n') + " end");
    const auto summary = test::runSync(engine->publishPendingSnapshot(BackupEngineSnapshotPublicationReason::manualForced));

    // The bundle of generation 1 is in the bucket, its anchor journaled and broadcast, not yet mined.
    ASSERT_TRUE(daemonHasObject("_tessellarium/recovery/generation-000001.tsr"));
    EXPECT_EQ(statusesOf(1), std::set<std::string>{"broadcasted"});
    EXPECT_EQ(engine->liveState.get().latestRecoveryAnchorStatus, "broadcasted");
    EXPECT_EQ(test::runSync(checkpoints->refreshRecoveryAnchorStatus({})), "broadcasted");
    EXPECT_FALSE(daemon->getJson("/api/bus/wallet/pending").empty());

    mineBlocks(1);
    EXPECT_EQ(test::runSync(checkpoints->refreshRecoveryAnchorStatus({})), "confirmed");
    EXPECT_EQ(statusesOf(1), std::set<std::string>{"confirmed"});

    // The publication recorded its source as confirmed after its checkpoint was made: that is a change
    // of the owner's settings, so the next checkpoint is a new generation.
    const auto second = checkpointNow(summary.manifestKey, false);
    EXPECT_EQ(second.disposition, TessellariumRecoveryCheckpointDisposition::created);
    EXPECT_EQ(second.generation, 2);
    mineBlocks(1);
    EXPECT_EQ(test::runSync(checkpoints->refreshRecoveryAnchorStatus({})), "confirmed");

    // Nothing changed since: the journaled checkpoint is reused, no further bundle, no further anchor.
    const auto anchorsBefore = journal().entries.size();
    const auto reused = checkpointNow(summary.manifestKey, false);
    EXPECT_EQ(reused.disposition, TessellariumRecoveryCheckpointDisposition::reused);
    EXPECT_EQ(reused.generation, 2);
    EXPECT_EQ(reused.bundleHashSHA256, second.bundleHashSHA256);
    EXPECT_EQ(reused.anchorStatus, "confirmed");
    EXPECT_EQ(reused.createdBundleCount, 0);
    EXPECT_EQ(reused.broadcastAnchorCount, 0);
    EXPECT_FALSE(daemonHasObject("_tessellarium/recovery/generation-000003.tsr"));
    EXPECT_EQ(journal().entries.size(), anchorsBefore);

    // With only the seed (no local journal), the wallet's confirmed anchors lead to the newest bundle.
    fs::rename(checkpoints->anchorJournalURL(), root.path() / "journal-aside.json");
    const auto found = test::runSync(checkpoints->discoverRecoveryAnchor(seed, "Seed recovery", {}));
    EXPECT_EQ(found.anchorStatus, "discoveredFromConfirmedWalletEvents");
    EXPECT_EQ(found.locator.generation, 2);
    EXPECT_EQ(found.locator.bundleHashSHA256, reused.bundleHashSHA256);
    EXPECT_EQ(found.bundle.latestManifestKey, summary.manifestKey);
    EXPECT_EQ(found.bundle.retainedManifestIndex, std::vector<std::string>{summary.manifestKey});
    EXPECT_EQ(found.bundle.sourceRoots, std::vector<std::string>{source.string()});
    ASSERT_EQ(found.bundle.backupObjectMetadata.size(), 1u);
    EXPECT_TRUE(found.bundle.backupObjectMetadata.front().isFullyBackedByRemoteShards);
    const std::string stored =
        test::runSync(service->downloadObjectData("_tessellarium/recovery/generation-000002.tsr", "tessellarium"));
    EXPECT_EQ(crypto::sha256Hex(crypto::bytesOf(stored)), found.locator.bundleHashSHA256);

    // Another seed finds nothing of this wallet's anchors.
    EXPECT_EQ(test::failureTextOf<BackupEngineError>([&] {
                  (void)test::runSync(checkpoints->discoverRecoveryAnchor(
                      "abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon about",
                      "Seed recovery", {}));
              }),
              "Seed recovery failed. No confirmed recovery anchors were found for this seed.");
}

TEST_F(RecoveryCheckpoints, AFailedBroadcastIsReportedPendingAndTheMaintenanceJobBroadcastsItAgainOnlyWhenTheWalletLacksIt)
{
    test::PacedVirtualTime time(2);
    stagePendingSnapshot("notes.txt", std::string(20'000, 'b'));
    // The engine's maintenance runs in this test, as in the program.
    engine->runScheduling().setSuspendedForTests(false);
    daemon->failRoute("POST", "/api/bus/wallet/anchor", 500, "failed to fund transaction", 1);
    (void)test::runSync(engine->publishPendingSnapshot(BackupEngineSnapshotPublicationReason::manualForced));

    // Durable and journaled, but never reported as anchored.
    EXPECT_EQ(statusesOf(1), std::set<std::string>{"pendingBroadcastRetry"});
    EXPECT_EQ(engine->liveState.get().latestRecoveryAnchorStatus, "pendingBroadcastRetry");
    EXPECT_TRUE(daemon->getJson("/api/bus/wallet/pending").empty());

    // The engine's maintenance job, once the retry interval has passed. An unreadable pending list stops
    // it before any broadcast: an anchor that only looks absent would be paid for twice.
    daemon->failRoute("GET", "/api/bus/wallet/pending", 500, "pool unavailable", 1);
    time.clock().advance(std::chrono::seconds(1801));
    ASSERT_TRUE(test::driveEventLoopUntilWithin([&] {
        return std::any_of(engineLog.begin(), engineLog.end(), [](const std::string& line) {
            return line.starts_with("Recovery maintenance remains safely pending: ");
        });
    }));
    EXPECT_TRUE(daemon->getJson("/api/bus/wallet/pending").empty());
    EXPECT_EQ(statusesOf(1), std::set<std::string>{"pendingBroadcastRetry"});

    // The job armed itself again; its next pass broadcasts the anchor, and the one after sees it mined.
    time.clock().advance(std::chrono::seconds(1801));
    ASSERT_TRUE(test::driveEventLoopUntilWithin([&] { return statusesOf(1) == std::set<std::string>{"broadcasted"}; }));
    EXPECT_EQ(daemon->getJson("/api/bus/wallet/pending").size(), 1u);
    // The pass ends by arming the job again, since the anchor still waits for the chain.
    ASSERT_TRUE(test::driveEventLoopUntilWithin(
        [&] { return !coordinator.isExecutingJob() && !coordinator.pendingJobSnapshots().empty(); }));
    mineBlocks(1);
    time.clock().advance(std::chrono::seconds(1801));
    ASSERT_TRUE(test::driveEventLoopUntilWithin([&] { return statusesOf(1) == std::set<std::string>{"confirmed"}; }));
    EXPECT_EQ(engine->liveState.get().latestRecoveryAnchorStatus, "confirmed");
}

TEST_F(RecoveryCheckpoints, AnUnreadableJournalOrWalletIsAnErrorOfItsOwnNeverAnEmptyAnswer)
{
    test::PacedVirtualTime time(2);
    stagePendingSnapshot("notes.txt", "small");
    const auto summary = test::runSync(engine->publishPendingSnapshot(BackupEngineSnapshotPublicationReason::manualForced));
    test::writeFileBytes(checkpoints->anchorJournalURL(), "{not json");

    struct Case {
        std::string name;
        bool forcesNewGeneration;
    };
    for (const Case& c : {Case{"reuse decision", false}, Case{"rotation check", true}}) {
        SCOPED_TRACE(c.name);
        const auto failure = test::failureTextOf<BackupEngineError>(
            [&] { (void)checkpointNow(summary.manifestKey, c.forcesNewGeneration); });
        EXPECT_TRUE(failure.starts_with("Recovery anchor journal failed. The local recovery anchor journal could not "
                                        "be authenticated: "))
            << failure;
        EXPECT_FALSE(daemonHasObject("_tessellarium/recovery/generation-000002.tsr"));
    }

    daemon->failRoute("GET", "/api/bus/wallet/events", 500, "wallet not loaded", 1);
    const auto discovery = test::failureTextOf<BackupEngineError>(
        [&] { (void)test::runSync(checkpoints->discoverRecoveryAnchor(seed, "Seed recovery", {})); });
    EXPECT_TRUE(discovery.starts_with("Seed recovery failed. The wallet's recovery anchors could not be read: "))
        << discovery;
}

TEST_F(RecoveryCheckpoints, TheOldestBundleGoesOnlyAfterTwoNewerGenerationsAreConfirmedAndMatured)
{
    test::PacedVirtualTime time(2);
    stagePendingSnapshot("notes.txt", "first");
    const auto summary = test::runSync(engine->publishPendingSnapshot(BackupEngineSnapshotPublicationReason::manualForced));
    mineBlocks(1);
    (void)test::runSync(checkpoints->refreshRecoveryAnchorStatus({}));

    // A new generation may not start while the previous one is unconfirmed.
    EXPECT_EQ(checkpointNow(summary.manifestKey, true).generation, 2);
    const auto rotation =
        test::errorOf<BackupEngineError>(test::failureOf([&] { (void)checkpointNow(summary.manifestKey, true); }));
    ASSERT_TRUE(rotation);
    EXPECT_EQ(rotation->kind(), BackupEngineError::Kind::recoveryCheckpointRotationPending);
    mineBlocks(1);
    (void)test::runSync(checkpoints->refreshRecoveryAnchorStatus({}));
    EXPECT_EQ(checkpointNow(summary.manifestKey, true).generation, 3);
    mineBlocks(1);
    EXPECT_EQ(test::runSync(checkpoints->refreshRecoveryAnchorStatus({})), "confirmed");

    // Confirmed but younger than an hour: nothing is pruned yet.
    EXPECT_TRUE(test::runSync(checkpoints->pruneRecoveryCheckpoints({})).empty());
    EXPECT_EQ(test::runSync(checkpoints->listRecoveryBundleKeys({})).size(), 3u);

    time.clock().advance(std::chrono::seconds(3601));
    const auto removed = test::runSync(checkpoints->pruneRecoveryCheckpoints({}));
    EXPECT_EQ(removed, std::vector<std::string>{"_tessellarium/recovery/generation-000001.tsr"});
    EXPECT_EQ(test::runSync(checkpoints->listRecoveryBundleKeys({})),
              (std::vector<std::string>{"_tessellarium/recovery/generation-000003.tsr",
                                        "_tessellarium/recovery/generation-000002.tsr"}));
    EXPECT_EQ(statusesOf(1), std::set<std::string>{"obsoleteBundlePruned"});
    EXPECT_EQ(statusesOf(3), std::set<std::string>{"confirmed"});
    // The seed now finds the newest generation.
    EXPECT_EQ(test::runSync(checkpoints->discoverRecoveryAnchor(seed, "Seed recovery", {})).locator.generation, 3);
}

TEST_F(RecoveryCheckpoints, ABundleUploadRidesOutPassingDaemonFaultsWithOneDedicatedWaitEachThenGivesUp)
{
    test::PacedVirtualTime time(2);
    stagePendingSnapshot("notes.txt", "retried");
    const std::string bundleRoute = "/api/worker/object/_tessellarium/recovery/generation-000001.tsr";
    const auto waited = [&](const std::string& text) {
        return std::count(engineLog.begin(), engineLog.end(), "Waiting " + text);
    };

    // A refused connection, then a daemon that says its database is locked: the first takes the API
    // recovery's wait (with the daemon's recovery), the second, of the same kind, an ordinary retry.
    daemon->failRoute("PUT", bundleRoute, 503, "connection refused", 2);
    const auto retriesBefore = engine->liveState.get().retryCount;
    const auto summary = test::runSync(engine->publishPendingSnapshot(BackupEngineSnapshotPublicationReason::manualForced));
    EXPECT_TRUE(daemonHasObject("_tessellarium/recovery/generation-000001.tsr"));
    EXPECT_EQ(waited("2s for Ziz3 Oreve API recovery before retrying the seed recovery bundle."), 1);
    EXPECT_EQ(readRecoveries, 1);
    EXPECT_EQ(engine->liveState.get().retryCount - retriesBefore, 2);
    const std::vector<std::string> attempts = {
        "Recovery bundle upload attempt 1/5 for _tessellarium/recovery/generation-000001.tsr.",
        "Recovery bundle upload attempt 1/5 for _tessellarium/recovery/generation-000001.tsr.",
        "Recovery bundle upload attempt 2/5 for _tessellarium/recovery/generation-000001.tsr."};
    std::vector<std::string> logged;
    for (const auto& line : engineLog)
        if (line.starts_with("Recovery bundle upload attempt "))
            logged.push_back(line);
    EXPECT_EQ(logged, attempts);

    // Five counted attempts that all fail for good: the checkpoint fails with the daemon's refusal in its
    // own words and nothing is anchored.
    engineLog.clear();
    daemon->failRoute("PUT", "/api/worker/object/_tessellarium/recovery/generation-000002.tsr", 400,
                      "object too large", -1);
    const auto failure = test::failureTextOf<BackupEngineError>([&] { (void)checkpointNow(summary.manifestKey, false); });
    EXPECT_EQ(failure, "Recovery bundle upload failed. Seed recovery checkpoint failed during recovery bundle upload: "
                       "renterd returned HTTP status 400. Tessellarium did not mark seed recovery complete for this "
                       "snapshot.");
    EXPECT_EQ(engine->liveState.get().latestRecoveryBundleUploadStatus, "Failed");
    EXPECT_EQ(engine->liveState.get().latestRecoveryAnchorStatus, "Not created");
    EXPECT_EQ(std::count_if(engineLog.begin(), engineLog.end(),
                            [](const std::string& line) { return line.starts_with("Recovery bundle upload attempt "); }),
              5);
    EXPECT_TRUE(statusesOf(2).empty());
}

} // namespace
} // namespace tess
