// Recovery checkpoints against the local daemon: a published snapshot ends with a sealed bundle in the
// bucket and its anchor in the wallet, pending until blocks are mined and confirmed after; the seed alone
// finds the same bundle again; nothing changed means the checkpoint is reused; two newer matured
// generations let the oldest go. Virtual time drives every wait of the program; the daemon mines only
// when the test tells it to.

#include "core/BackupEngineError.h"
#include "core/TessellariumOperationGate.h"
#include "core/TessellariumOwnerMutationFreezeGate.h"
#include "core/TessellariumSeedPhraseWords.h"
#include "engine/cache/BackupEngineManifestCache.h"
#include "engine/controller/BackupEngineControllerPartNeeds.h"
#include "engine/model/EngineJSON.h"
#include "engine/recovery/BackupEngineRecoveryCheckpoints.h"
#include "engine/recovery/BackupEngineRecoveryPointPruning.h"
#include "engine/recovery/RenterdBackupEngineRecoveryCheckpointEnvironment.h"
#include "engine/recovery/TessellariumCompactRecoveryLocator.h"
#include "engine/recovery/TessellariumJournaledRecoveryCheckpointReuseFailure.h"
#include "engine/recovery/TessellariumRecoveryAnchorJournalFile.h"
#include "engine/recovery/TessellariumRecoveryBundleAuthenticationCacheFile.h"
#include "engine/recovery/TessellariumRecoveryBundleEncoding.h"
#include "engine/recovery/TessellariumRecoveryKeptObjectRecords.h"
#include "engine/retention/BackupEngineRetentionPlanner.h"
#include "engine/retention/BackupEngineRetentionPolicy.h"
#include "engine/scan/BackupEngineSourceScan.h"
#include "engine/seedrecovery/BackupEngineCompactionRecoveryValidation.h"
#include "engine/startup/BackupEngineFailurePredicates.h"
#include "platform/base/Crypto.h"
#include "renterd/RenterdServiceError.h"
#include "renterd/client/RenterdFailureClassification.h"
#include "renterd/internet/TessellariumInternetUsageService.h"
#include "renterd/seed/RenterdWalletSeedCustody.h"
#include "tests/engine-e2e/EngineOverDaemonFixture.h"
#include "tests/support/BackupEngineControllerTestAccess.h"
#include "tests/support/ExchangeObservers.h"
#include "tests/support/Failures.h"
#include "tests/support/FileContents.h"
#include "tests/support/PacedVirtualTime.h"
#include "tests/support/RecoveryImportRecordSummaries.h"
#include "tests/support/SourceEntries.h"
#include "tests/support/TemporaryDirectory.h"

#include <QScopeGuard>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <deque>
#include <set>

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

    // A snapshot of one file published and its anchors confirmed, with the key of the file's payload
    // (empty should the manifest name none).
    std::pair<BackupEngineSnapshotSummary, std::string> publishedWithItsPayloadKey()
    {
        auto [summary, payloadKeys] = publishedWithPayloadKeys({{"notes.txt", "recorded"}});
        return {std::move(summary), payloadKeys.empty() ? std::string() : payloadKeys.back()};
    }

    // A snapshot of the files given (names and contents) published and its anchors confirmed, with the
    // keys of the payloads its manifest names.
    std::pair<BackupEngineSnapshotSummary, std::vector<std::string>>
    publishedWithPayloadKeys(const std::vector<std::pair<std::string, std::string>>& files)
    {
        stagePendingSnapshot(files);
        auto summary = test::runSync(BackupEngineControllerTestAccess::publishPendingSnapshot(
            *engine, BackupEngineSnapshotPublicationReason::manualForced));
        confirmNewestAnchors();
        std::vector<std::string> payloadKeys;
        for (const auto& entry :
             BackupEngineControllerTestAccess::loadCachedManifest(*engine, summary.manifestKey).entries)
            for (const auto& payload : entry.sortedPayloadParts())
                payloadKeys.push_back(payload.key);
        return {std::move(summary), std::move(payloadKeys)};
    }

    // One new file in the source folder, its payload on the daemon, as the engine's pending snapshot.
    void stagePendingSnapshot(const std::string& name, const std::string& contents)
    {
        stagePendingSnapshot({{name, contents}});
    }

    // New files (names and contents) in the source folder, their payloads on the daemon, as the
    // engine's pending snapshot.
    void stagePendingSnapshot(const std::vector<std::pair<std::string, std::string>>& files)
    {
        BackupEnginePendingSnapshotState pending;
        pending.capturedAt = pending.firstPendingChangeAt = pending.lastScanFinishedAt = tess::now();
        pending.sourceRoots = {source.string()};
        pending.entries = {*test::sourceEntryOf(source)};
        for (const auto& [name, contents] : files) {
            test::writeFileBytes(source / name, contents);
            auto file = test::sourceEntryOf(source / name);
            const std::string stored = test::preparePayloadOf(*file, source / name);
            file->payloadKey = test::newPayloadKey();
            test::runSync(service->objectTransfer().uploadBackupObject(stored, *file->payloadKey, {2, 3}));
            pending.pendingPayloadKeys.push_back(*file->payloadKey);
            pending.entries.push_back(std::move(*file));
        }
        pending.capturedRedundancySettings = {2, 3};
        engine->pendingSnapshot().save(pending);
        engine->pendingSnapshot().hold(pending);
    }

    void mineBlocks(int count) { ASSERT_EQ(daemon->post("/api/test/chain", nlohmann::json{{"advance", count}})->status, 200); }

    // A snapshot published with the engine's maintenance running, as in the program, over a daemon in
    // step with the chain, whose anchor's first broadcast fails: durable and journaled, never anchored.
    void publishWithAFailedBroadcast()
    {
        stagePendingSnapshot("notes.txt", std::string(20'000, 'b'));
        engine->runScheduling().setSuspendedForTests(false);
        service->updateLiveState([](RenterdLiveState& state) { state.isConsensusSynced = true; });
        daemon->failRoute("POST", "/api/bus/wallet/anchor", 500, "failed to fund transaction", 1);
        (void)test::runSync(BackupEngineControllerTestAccess::publishPendingSnapshot(
            *engine, BackupEngineSnapshotPublicationReason::manualForced));
    }

    TessellariumRecoveryAnchorJournal journal() { return readRecoveryAnchorJournal(checkpoints->anchorJournalURL()); }

    std::set<std::string> statusesOf(std::int64_t generation)
    {
        std::set<std::string> statuses;
        for (const auto& entry : journal().entries)
            if (entry.generation == generation)
                statuses.insert(entry.status);
        return statuses;
    }

    // How many times a bundle was read to be authenticated or found (each read logs its path).
    std::int64_t bundleReads() const
    {
        return std::count_if(engineLog.begin(), engineLog.end(), [](const std::string& line) {
            return line.starts_with("Reading recovery bundle generation ") ||
                   line.starts_with("Using pinned direct-host recovery metadata for generation ");
        });
    }

    void confirmNewestAnchors()
    {
        mineBlocks(1);
        ASSERT_EQ(test::runSync(checkpoints->refreshRecoveryAnchorStatus({})), "confirmed");
    }

    fs::path authenticationCacheFile() const
    {
        return BackupEngineControllerTestAccess::engineDirectoryURL(*engine) /
               "RecoveryBundleAuthenticationCache.json";
    }

    // One snapshot published, then two more generations of its checkpoint, each once the one before was
    // confirmed; the newest confirmed as well.
    void publishThreeConfirmedGenerations()
    {
        stagePendingSnapshot("notes.txt", "first");
        const auto summary = test::runSync(BackupEngineControllerTestAccess::publishPendingSnapshot(
            *engine, BackupEngineSnapshotPublicationReason::manualForced));
        for (int generation = 2; generation <= 3; ++generation) {
            mineBlocks(1);
            (void)test::runSync(checkpoints->refreshRecoveryAnchorStatus({}));
            ASSERT_EQ(checkpointNow(summary.manifestKey, true).generation, generation);
        }
        confirmNewestAnchors();
    }

    TessellariumRecoveryCheckpointResult checkpointNow(const std::string& manifestKey, bool forcesNewGeneration)
    {
        return test::runSync(checkpoints->createRecoveryCheckpoint(
            BackupEngineControllerTestAccess::loadCachedManifest(*engine, manifestKey), manifestKey, 2, 3,
            forcesNewGeneration, {}));
    }
};

TEST_F(RecoveryCheckpoints, APublishedSnapshotIsAnchoredConfirmedFoundFromTheSeedAloneAndReusedWhenNothingChanged)
{
    test::PacedVirtualTime time(2);
    stagePendingSnapshot("notes.txt", std::string(50'000, 'n') + " end");
    // The finalize steps the publication goes through, each once in the order shown.
    std::vector<std::string> steps;
    const auto watching = engine->liveState().subscribe([&](const BackupEngineLiveState& state) {
        if (steps.empty() || steps.back() != state.currentFinalizeProgressText)
            steps.push_back(state.currentFinalizeProgressText);
    });
    const auto summary = test::runSync(BackupEngineControllerTestAccess::publishPendingSnapshot(
        *engine, BackupEngineSnapshotPublicationReason::manualForced));

    // The bundle of generation 1 is in the bucket, its anchor journaled and broadcast, not yet mined:
    // the step after the broadcast says the anchor is pending, and no checkpoint is confirmed yet.
    ASSERT_TRUE(daemonHasObject("_tessellarium/recovery/generation-000001.tsr"));
    EXPECT_EQ(statusesOf(1), std::set<std::string>{"broadcasted"});
    EXPECT_EQ(engine->liveState().get().latestRecoveryAnchorStatus, "broadcasted");
    const auto broadcast = std::find(steps.begin(), steps.end(), "Anchor broadcast");
    ASSERT_NE(broadcast, steps.end());
    EXPECT_NE(std::find(broadcast, steps.end(), "Anchor pending"), steps.end());
    EXPECT_EQ(std::find(steps.begin(), steps.end(), "Anchor confirmed"), steps.end());
    EXPECT_FALSE(engine->liveState().get().lastSuccessfulSeedRecoveryCheckpointAt);
    // The daemon's database copy went into the bundle, and its size is shown with it.
    ASSERT_TRUE(engine->liveState().get().latestRecoveryBundleSQLiteBackupSize);
    EXPECT_GT(*engine->liveState().get().latestRecoveryBundleSQLiteBackupSize, 0);
    EXPECT_EQ(test::runSync(checkpoints->refreshRecoveryAnchorStatus({})), "broadcasted");
    EXPECT_FALSE(daemon->getJson("/api/bus/wallet/pending").empty());

    mineBlocks(1);
    EXPECT_EQ(test::runSync(checkpoints->refreshRecoveryAnchorStatus({})), "confirmed");
    EXPECT_EQ(statusesOf(1), std::set<std::string>{"confirmed"});

    // The sealed bundle went up from a file of its own beside the engine's state, gone once it was
    // stored; a copy an interrupted process left there goes with the next bundle sealed.
    const auto sealedCopies = [&] {
        std::vector<std::string> names;
        for (const auto& child :
             fs::directory_iterator(BackupEngineControllerTestAccess::engineDirectoryURL(*engine)))
            if (child.path().filename().string().starts_with(".recovery-bundle-upload.sealed.tmp-"))
                names.push_back(child.path().filename().string());
        return names;
    };
    EXPECT_EQ(sealedCopies(), std::vector<std::string>{});
    test::writeFileBytes(BackupEngineControllerTestAccess::engineDirectoryURL(*engine) /
                             ".recovery-bundle-upload.sealed.tmp-0123456789ab",
                         "left");

    // The publication recorded its source as confirmed after its checkpoint was made: that is a change
    // of the owner's settings, so the next checkpoint is a new generation.
    BackupEngineControllerTestAccess::changeLiveState(*engine, [](BackupEngineLiveState& state) {
        state.recoveryReferenceProtectionStatus = "stale";
        state.recoveryProtectedGenerations.clear();
    });
    const auto second = checkpointNow(summary.manifestKey, false);
    EXPECT_EQ(second.disposition, TessellariumRecoveryCheckpointDisposition::created);
    EXPECT_EQ(second.generation, 2);
    // The new bundle's checkpoint authenticated the retained bundles again and published them at once:
    // the confirmed generation 1 protects the data while generation 2 waits for its block.
    EXPECT_EQ(engine->liveState().get().recoveryProtectedGenerations, std::vector<std::int64_t>{1});
    EXPECT_TRUE(engine->liveState().get().recoveryReferenceProtectionStatus.starts_with(
        "Protected by 1 independently authenticated recovery bundle(s)"))
        << engine->liveState().get().recoveryReferenceProtectionStatus;
    EXPECT_EQ(sealedCopies(), std::vector<std::string>{});
    // The object stored is the bundle the checkpoint sealed and measured as it wrote it.
    const std::string secondStored = test::runSync(
        service->downloadObjectData("_tessellarium/recovery/generation-000002.tsr", "tessellarium"));
    EXPECT_EQ(static_cast<std::int64_t>(secondStored.size()), second.bundleSize);
    EXPECT_EQ(crypto::sha256Hex(crypto::bytesOf(secondStored)), second.bundleHashSHA256);
    mineBlocks(1);
    EXPECT_EQ(test::runSync(checkpoints->refreshRecoveryAnchorStatus({})), "confirmed");

    // Nothing changed since: the journaled checkpoint is reused, no further bundle, no further anchor.
    const auto anchorsBefore = journal().entries.size();
    const auto reused = checkpointNow(summary.manifestKey, false);
    EXPECT_EQ(reused.disposition, TessellariumRecoveryCheckpointDisposition::reused);
    EXPECT_EQ(reused.generation, 2);
    EXPECT_EQ(reused.bundleHashSHA256, second.bundleHashSHA256);
    EXPECT_EQ(reused.anchorStatus, "confirmed");
    // The reused checkpoint is wholly confirmed: the newest a recovery can start from, made when it was.
    EXPECT_EQ(engine->liveState().get().lastSuccessfulSeedRecoveryCheckpointAt, reused.createdAt);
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

// A bundle several sealed steps long (the owner's settings name many exclusions that do not compress)
// is read back straight from its hosts a step at a time: nothing on the way holds more than one step,
// and the scratch copy it went through is gone once it was read.
TEST_F(RecoveryCheckpoints, ABundleLargerThanOneSealedStepIsReadBackAStepAtATimeAndLeavesNoCopy)
{
    test::PacedVirtualTime time(2);
    auto selection = engine->protectionSourceSelection().get();
    for (int i = 0; i < 9'000; ++i)
        selection.customExclusionPaths.push_back("/excluded/" + engine::encodeBase64(crypto::randomBytes(192)));
    BackupEngineControllerTestAccess::publishProtectionSourceSelection(*engine, selection);
    const auto summary = publishedWithItsPayloadKey().first;

    ASSERT_TRUE(daemonHasObject("_tessellarium/recovery/generation-000001.tsr"));
    const auto figures = checkpoints->lastBundleReadFigures();
    ASSERT_TRUE(figures.has_value());
    const std::string sealed =
        test::runSync(service->downloadObjectData("_tessellarium/recovery/generation-000001.tsr", "tessellarium"));
    ASSERT_GT(sealed.size(), kSealedBundleReadStepBytes + kSealedBundleReadStepBytes / 2);
    EXPECT_EQ(figures->bytesRead, static_cast<std::int64_t>(sealed.size()));
    EXPECT_LE(figures->largestHeldBytes, kSealedBundleReadStepBytes + crypto::kGcmTagByteCount);
    for (const auto& child :
         fs::directory_iterator(BackupEngineControllerTestAccess::engineDirectoryURL(*engine)))
        EXPECT_FALSE(child.path().filename().string().starts_with(".recovery-bundle-readback.sealed.tmp-"))
            << child.path();
    // The seed alone finds it again through the same bounded read.
    fs::rename(checkpoints->anchorJournalURL(), root.path() / "journal-aside.json");
    const auto found = test::runSync(checkpoints->discoverRecoveryAnchor(seed, "Seed recovery", {}));
    EXPECT_EQ(found.bundle.latestManifestKey, summary.manifestKey);
    EXPECT_EQ(found.bundle.appConfiguration.backupConfiguration.protectionSourceSelection.customExclusionPaths.size(),
              selection.customExclusionPaths.size());
}

// A journaled checkpoint is reused only while its bundle holds what every retained manifest holds now,
// not merely their names: a manifest rewritten under its own key, its file moved to another stored
// payload (as storage optimization rewrites a layout), makes the next checkpoint a new generation. The
// manifests are compared as the bucket holds them, so a cache that lacks one does not spoil the reuse.
TEST_F(RecoveryCheckpoints, AJournaledCheckpointIsReusedOnlyWhileItHoldsWhatEveryRetainedManifestHolds)
{
    test::PacedVirtualTime time(2);
    stagePendingSnapshot("older.txt", std::string(30'000, 'o'));
    const auto older = test::runSync(BackupEngineControllerTestAccess::publishPendingSnapshot(
        *engine, BackupEngineSnapshotPublicationReason::manualForced));
    confirmNewestAnchors();
    stagePendingSnapshot("latest.txt", std::string(30'000, 'l'));
    const auto latest = test::runSync(BackupEngineControllerTestAccess::publishPendingSnapshot(
        *engine, BackupEngineSnapshotPublicationReason::manualForced));
    confirmNewestAnchors();
    // The newest generation as a reuse finds it (made afresh when the settings moved on since).
    const auto baseline = checkpointNow(latest.manifestKey, false);
    confirmNewestAnchors();

    const auto latestManifest =
        BackupEngineControllerTestAccess::loadCachedManifest(*engine, latest.manifestKey);
    BackupEngineControllerTestAccess::removeCachedManifest(*engine, latest.manifestKey);
    const auto reused = test::runSync(
        checkpoints->createRecoveryCheckpoint(latestManifest, latest.manifestKey, 2, 3, false, {}));
    EXPECT_EQ(reused.disposition, TessellariumRecoveryCheckpointDisposition::reused);
    EXPECT_EQ(reused.generation, baseline.generation);
    BackupEngineControllerTestAccess::writeCachedManifest(*engine, encodeManifestForStorage(latestManifest),
                                                          latest.manifestKey);

    // The older snapshot's file now lies in another stored payload; its manifest, in the bucket and in the
    // cache, names that one under the same manifest key.
    auto rewritten = BackupEngineControllerTestAccess::loadCachedManifest(*engine, older.manifestKey);
    auto file =
        std::find_if(rewritten.entries.begin(), rewritten.entries.end(),
                     [](const BackupEngineSnapshotEntry& entry) { return entry.payloadKey.has_value(); });
    ASSERT_NE(file, rewritten.entries.end());
    const std::string stored = test::runSync(service->downloadObjectData(*file->payloadKey, "tessellarium"));
    file->payloadKey = test::newPayloadKey();
    test::runSync(service->objectTransfer().uploadBackupObject(stored, *file->payloadKey, {2, 3}));
    const auto encoded = encodeManifestForStorage(rewritten);
    test::runSync(service->objectTransfer().uploadBackupObject(std::string(encoded.begin(), encoded.end()),
                                                               older.manifestKey, {2, 3}));
    BackupEngineControllerTestAccess::writeCachedManifest(*engine, encoded, older.manifestKey);
    (void)test::runSync(service->objectTransfer().waitForDurableNetworkCommit(
        {*file->payloadKey, older.manifestKey}, "tessellarium", "__tessellarium_internal/flush_", 60,
        std::nullopt));

    const auto afterRewrite = checkpointNow(latest.manifestKey, false);
    EXPECT_EQ(afterRewrite.disposition, TessellariumRecoveryCheckpointDisposition::created);
    EXPECT_EQ(afterRewrite.generation, baseline.generation + 1);
    EXPECT_NE(
        std::find(engineLog.begin(), engineLog.end(),
                  "Latest journaled generation " + std::to_string(baseline.generation) +
                      " no longer matches " + latest.manifestKey +
                      ", current owner settings, or current Zira state; a newer checkpoint is required."),
        engineLog.end());
    // The new generation holds the rewritten manifest, so it is the one reused from here on.
    confirmNewestAnchors();
    const auto again = checkpointNow(latest.manifestKey, false);
    EXPECT_EQ(again.disposition, TessellariumRecoveryCheckpointDisposition::reused);
    EXPECT_EQ(again.generation, afterRewrite.generation);
}

// A journaled checkpoint whose bundle cannot be read is not judged at all: no new generation is made in
// its place, and the failure says it may be tried again, while a bundle that reads describes the state.
TEST_F(RecoveryCheckpoints, AJournaledCheckpointWhoseBundleCannotBeReadIsLeftToRecheckAndNotReplaced)
{
    test::PacedVirtualTime time(2);
    stagePendingSnapshot("notes.txt", "recheck me");
    const auto summary = test::runSync(BackupEngineControllerTestAccess::publishPendingSnapshot(
        *engine, BackupEngineSnapshotPublicationReason::manualForced));
    confirmNewestAnchors();
    const auto baseline = checkpointNow(summary.manifestKey, false);
    confirmNewestAnchors();
    const auto journaledGenerations = [&] {
        std::set<std::int64_t> generations;
        for (const auto& entry : journal().entries)
            generations.insert(entry.generation);
        return generations;
    };
    const auto before = journaledGenerations();

    daemon->failRoute("POST", "/api/worker/pinned/download", 500, "host unreachable", -1);
    const auto failure = test::failureOf([&] { (void)checkpointNow(summary.manifestKey, false); });
    ASSERT_TRUE(failure);
    EXPECT_TRUE(isIndeterminateCheckpointReuseFailure(failure));
    const auto error = test::errorOf<TessellariumJournaledRecoveryCheckpointReuseFailure>(failure);
    ASSERT_TRUE(error);
    EXPECT_TRUE(std::string(error->what())
                    .starts_with("Journaled recovery checkpoint reuse failed. Latest journaled generation " +
                                 std::to_string(baseline.generation) +
                                 " could not be authenticated from its existing bundle: "))
        << error->what();
    EXPECT_EQ(journaledGenerations(), before);
}

// Every new bundle gets its recovery bootstrap (the daemon's rows of one shard per host of each slab,
// and the object's metadata cut down to them) before it is anchored: when the daemon's database cannot
// give the rows, the uploaded bundle stays unanchored and the checkpoint fails; with the database back,
// the next one is made and anchored.
TEST_F(RecoveryCheckpoints, ABundleWhoseRecoveryBootstrapCannotBeMadeIsNeverAnchored)
{
    test::PacedVirtualTime time(2);
    stagePendingSnapshot("notes.txt", std::string(20'000, 'r'));
    const auto summary = test::runSync(BackupEngineControllerTestAccess::publishPendingSnapshot(
        *engine, BackupEngineSnapshotPublicationReason::manualForced));
    confirmNewestAnchors();
    const auto anchorsBefore = journal().entries.size();

    // The daemon keeps its open database; only the file's name is gone while the checkpoint runs.
    const fs::path database =
        fs::path(service->currentLaunchConfiguration().dataDirectoryPath) / "db" / "db.sqlite";
    const fs::path aside = database.string() + ".aside";
    fs::rename(database, aside);
    const auto failure =
        test::failureTextOf<BackupEngineError>([&] { (void)checkpointNow(summary.manifestKey, true); });
    fs::rename(aside, database);
    EXPECT_EQ(
        failure,
        "Recovery bootstrap failed. The recovery bundle upload was retained without an anchor because its "
        "recovery bootstrap could not be made: Tessellarium could not find renterd's db.sqlite file for "
        "recovery bootstrap export.");
    EXPECT_TRUE(daemonHasObject("_tessellarium/recovery/generation-000002.tsr"));
    EXPECT_EQ(journal().entries.size(), anchorsBefore);
    EXPECT_EQ(engine->liveState().get().latestRecoveryAnchorStatus, "Not created");

    const auto next = checkpointNow(summary.manifestKey, true);
    EXPECT_EQ(next.disposition, TessellariumRecoveryCheckpointDisposition::created);
    EXPECT_EQ(next.generation, 3);
    EXPECT_EQ(statusesOf(3), std::set<std::string>{"broadcasted"});
}

// A test can arm one failure of the next checkpoint: each fires once where it was armed, says so in
// words that begin "INTENTIONAL_TEST", and leaves what a real failure at that step leaves.
TEST_F(RecoveryCheckpoints, AnArmedTestFailureEndsTheNextCheckpointOnceWhereItWasArmed)
{
    test::PacedVirtualTime time(2);
    const auto key = publishedWithItsPayloadKey().first.manifestKey;
    using Failure = TessellariumRecoveryCheckpointTestFailure;

    // Before the upload: nothing goes to the bucket.
    checkpoints->setRecoveryCheckpointTestFailureMode(Failure::bundleUploadFailureOnce);
    EXPECT_EQ(test::failureTextOf<BackupEngineError>([&] { (void)checkpointNow(key, true); }),
              "Recovery bundle upload failed. INTENTIONAL_TEST recovery bundle upload failed before Tessellarium "
              "could claim seed recovery for " + key + ".");
    EXPECT_EQ(checkpoints->recoveryCheckpointTestFailureMode(), std::nullopt);
    EXPECT_FALSE(daemonHasObject("_tessellarium/recovery/generation-000002.tsr"));
    EXPECT_EQ(engine->liveState().get().latestRecoveryBundleUploadStatus, "Failed: INTENTIONAL_TEST");

    // At the journaling: the bundle is durable, but nothing is journaled or broadcast.
    checkpoints->setRecoveryCheckpointTestFailureMode(Failure::anchorJournalFailureOnce);
    EXPECT_EQ(test::failureTextOf<BackupEngineError>([&] { (void)checkpointNow(key, true); }),
              "Recovery anchor journal failed. INTENTIONAL_TEST recovery anchor journaling failed after the "
              "recovery bundle became durable for " + key + ".");
    EXPECT_TRUE(daemonHasObject("_tessellarium/recovery/generation-000002.tsr"));
    EXPECT_EQ(statusesOf(2), std::set<std::string>{});
    EXPECT_EQ(engine->liveState().get().latestRecoveryAnchorStatus, "Failed: INTENTIONAL_TEST");

    // At the broadcast: journaled and left for the maintenance job to broadcast again.
    checkpoints->setRecoveryCheckpointTestFailureMode(Failure::anchorBroadcastFailureOnce);
    const auto pending = checkpointNow(key, true);
    EXPECT_EQ(pending.anchorStatus, "pendingBroadcastRetry");
    EXPECT_EQ(pending.broadcastAnchorCount, 0);
    EXPECT_EQ(statusesOf(pending.generation), std::set<std::string>{"pendingBroadcastRetry"});
    for (const auto& entry : journal().entries)
        if (entry.generation == pending.generation)
            EXPECT_NE(entry.lastErrorDescription.value_or("").find("INTENTIONAL_TEST recovery anchor broadcast"),
                      std::string::npos);
    EXPECT_EQ(checkpoints->recoveryCheckpointTestFailureMode(), std::nullopt);
}

TEST_F(RecoveryCheckpoints, AFailedBroadcastIsReportedPendingAndTheMaintenanceJobBroadcastsItAgainOnlyWhenTheWalletLacksIt)
{
    test::PacedVirtualTime time(2);
    // (The job's status refresh looks at nothing before the daemon is in step with the chain.)
    publishWithAFailedBroadcast();

    // Durable and journaled, but never reported as anchored.
    EXPECT_EQ(statusesOf(1), std::set<std::string>{"pendingBroadcastRetry"});
    EXPECT_EQ(engine->liveState().get().latestRecoveryAnchorStatus, "pendingBroadcastRetry");
    EXPECT_TRUE(daemon->getJson("/api/bus/wallet/pending").empty());

    // The engine's maintenance job, once the retry interval has passed. An unreadable pending list stops
    // it before any broadcast: an anchor that only looks absent would be paid for twice. (The status
    // refresh that begins the job reads the list too, and ends quietly when it cannot.)
    daemon->failRoute("GET", "/api/bus/wallet/pending", 500, "pool unavailable", 2);
    time.clock().advance(std::chrono::seconds(1801));
    ASSERT_TRUE(test::driveEventLoopUntilWithin([&] {
        return std::any_of(engineLog.begin(), engineLog.end(), [](const std::string& line) {
            return line.starts_with("Deferred retention remains safely pending and will retry later: ");
        });
    }));
    EXPECT_TRUE(daemon->getJson("/api/bus/wallet/pending").empty());
    EXPECT_EQ(statusesOf(1), std::set<std::string>{"pendingBroadcastRetry"});

    // The job armed itself again; its next pass broadcasts the anchor, saying so while it does, and the
    // one after sees it mined.
    std::vector<std::string> anchorStatuses;
    auto watching = engine->liveState().subscribe([&](const BackupEngineLiveState& state) {
        if (anchorStatuses.empty() || anchorStatuses.back() != state.latestRecoveryAnchorStatus)
            anchorStatuses.push_back(state.latestRecoveryAnchorStatus);
    });
    time.clock().advance(std::chrono::seconds(1801));
    ASSERT_TRUE(test::driveEventLoopUntilWithin([&] { return statusesOf(1) == std::set<std::string>{"broadcasted"}; }));
    EXPECT_EQ(daemon->getJson("/api/bus/wallet/pending").size(), 1u);
    EXPECT_NE(std::find(anchorStatuses.begin(), anchorStatuses.end(), "Broadcasting generation 1"), anchorStatuses.end())
        << anchorStatuses.size();
    // The pass ends by arming the job again, since the anchor still waits for the chain.
    ASSERT_TRUE(test::driveEventLoopUntilWithin(
        [&] { return !coordinator.isExecutingJob() && !coordinator.pendingJobSnapshots().empty(); }));
    // The new block also brings the chain's tip back within the daemon's sync window: the job's status
    // refresh, which confirms, waits for the daemon to say it is in step again.
    mineBlocks(1);
    // A pass whose wallet read fails (the clock's jump outlasts a request under way) arms the next one five
    // minutes later, as it does while the anchor waits for the chain.
    ASSERT_TRUE(test::driveEventLoopUntilWithin([&] { return service->liveState.get().isConsensusSynced; }));
    const auto confirmed = [&] { return statusesOf(1) == std::set<std::string>{"confirmed"}; };
    time.clock().advance(std::chrono::seconds(1801));
    ASSERT_TRUE(test::driveEventLoopUntilWithin(
        [&] { return confirmed() || (!coordinator.isExecutingJob() && !coordinator.pendingJobSnapshots().empty()); }));
    if (!confirmed())
        time.clock().advance(std::chrono::seconds(301));
    ASSERT_TRUE(test::driveEventLoopUntilWithin(confirmed));
    EXPECT_EQ(engine->liveState().get().latestRecoveryAnchorStatus, "confirmed");
}

// A maintenance run queued before background scheduling was suspended does nothing when it comes due:
// the anchor waiting for its broadcast stays journaled, and the job is not queued again.
TEST_F(RecoveryCheckpoints, AMaintenanceRunQueuedBeforeSchedulingWasSuspendedDoesNothing)
{
    test::PacedVirtualTime time(2);
    publishWithAFailedBroadcast();
    ASSERT_EQ(statusesOf(1), std::set<std::string>{"pendingBroadcastRetry"});
    ASSERT_FALSE(coordinator.pendingJobSnapshots().empty());

    engine->runScheduling().setSuspendedForTests(true);
    time.clock().advance(std::chrono::seconds(1801));
    ASSERT_TRUE(test::driveEventLoopUntilWithin(
        [&] { return !coordinator.isExecutingJob() && coordinator.pendingJobSnapshots().empty(); }));
    EXPECT_EQ(statusesOf(1), std::set<std::string>{"pendingBroadcastRetry"});
    EXPECT_TRUE(daemon->getJson("/api/bus/wallet/pending").empty());
}

// Refreshing the recovery protection answers the retained bundles; it publishes them only when forced or
// while no other change of recovery state overtook the refresh.
TEST_F(RecoveryCheckpoints, AnOvertakenProtectionRefreshAnswersButPublishesOnlyWhenForced)
{
    test::PacedVirtualTime time(2);
    (void)publishedWithItsPayloadKey();
    const std::vector<std::string> retained{"_tessellarium/recovery/generation-000001.tsr"};
    BackupEngineControllerTestAccess::changeLiveState(
        *engine, [](BackupEngineLiveState& state) { state.recoveryReferenceProtectionStatus = "earlier"; });
    const auto overtaken =
        BackupEngineControllerTestAccess::currentRecoveryLiveStateRefreshGeneration(*engine);
    engine->advanceRecoveryLiveStateRefreshGeneration();
    EXPECT_EQ(test::runSync(checkpoints->refreshRecoveryProtection(std::nullopt, std::nullopt, overtaken, false, {})),
              retained);
    EXPECT_EQ(engine->liveState().get().recoveryReferenceProtectionStatus, "earlier");
    EXPECT_EQ(test::runSync(checkpoints->refreshRecoveryProtection(std::nullopt, std::nullopt, overtaken, true, {})),
              retained);
    EXPECT_TRUE(engine->liveState().get().recoveryReferenceProtectionStatus.starts_with(
        "Protected by 1 independently authenticated recovery bundle(s)"))
        << engine->liveState().get().recoveryReferenceProtectionStatus;
}

// The guarded checkpoint a restored saved setup asks for is refused while saved state cannot be read
// safely, naming what it was about to do, and nothing is stored; otherwise the newest snapshot gets its
// checkpoint (another redundancy than its publication's: a new generation).
TEST_F(RecoveryCheckpoints, ASeedRecoveryCheckpointIsRefusedOverUnsafeSavedStateAndOtherwiseMade)
{
    test::PacedVirtualTime time(2);
    (void)publishedWithItsPayloadKey();
    using Fault = BackupEnginePersistedStateSafetyFaultKind;
    BackupEngineControllerTestAccess::recordPersistedStateSafetyFault(*engine, Fault::runJournal,
                                                                      "unreadable");
    const auto refusal = test::failureTextOf<BackupEngineError>(
        [&] { (void)test::runSync(checkpoints->createSeedRecoveryCheckpoint("saved setup restore", 2, 3, {})); });
    EXPECT_TRUE(refusal.find("Creating a seed-recovery checkpoint was stopped because ") != std::string::npos)
        << refusal;
    EXPECT_FALSE(daemonHasObject("_tessellarium/recovery/generation-000002.tsr"));
    BackupEngineControllerTestAccess::clearPersistedStateSafetyFault(*engine, Fault::runJournal);
    const auto result =
        test::runSync(checkpoints->createSeedRecoveryCheckpoint("saved setup restore", 2, 3, {}));
    ASSERT_TRUE(result);
    EXPECT_EQ(result->generation, 2);
    EXPECT_EQ(result->disposition, TessellariumRecoveryCheckpointDisposition::created);
    EXPECT_TRUE(daemonHasObject("_tessellarium/recovery/generation-000002.tsr"));
}

// The checkpoint after a deletion or a retention pass whose broadcast failed arms the maintenance job's
// broadcast as a publication's does, and its log line does not call it refreshed.
TEST_F(RecoveryCheckpoints, ARefreshAfterADeletionWhoseBroadcastFailedArmsTheRetryAndSaysSo)
{
    test::PacedVirtualTime time(2);
    (void)publishedWithItsPayloadKey();
    engine->runScheduling().setSuspendedForTests(false);
    ASSERT_TRUE(coordinator.pendingJobSnapshots().empty());
    daemon->failRoute("POST", "/api/bus/wallet/anchor", 500, "failed to fund transaction", 1);
    const auto result = test::runSync(
        checkpoints->refreshSeedRecoveryCheckpoint("manual snapshot deletion of an old one", 2, 3, true, false, {}));
    ASSERT_TRUE(result);
    EXPECT_EQ(result->generation, 2);
    EXPECT_EQ(result->anchorStatus, "pendingBroadcastRetry");
    std::optional<std::chrono::seconds> queuedIn;
    for (const auto& job : coordinator.pendingJobSnapshots())
        if (job.kind == TessellariumMaintenanceJobKind::backupRecoveryAndRetention)
            queuedIn = std::chrono::duration_cast<std::chrono::seconds>(job.notBefore - tess::now());
    ASSERT_TRUE(queuedIn);
    EXPECT_GE(*queuedIn, std::chrono::seconds(1790));
    EXPECT_LE(*queuedIn, std::chrono::seconds(1800));
    EXPECT_EQ(std::count(engineLog.begin(), engineLog.end(),
                         "Seed-recovery checkpoint generation 2 refreshed after manual snapshot deletion of an old one."),
              0);
    EXPECT_EQ(std::count(engineLog.begin(), engineLog.end(),
                         "Seed-recovery checkpoint generation 2 after manual snapshot deletion of an old one is stored, "
                         "but its recovery anchor could not be broadcast yet; background maintenance will broadcast "
                         "it again."),
              1);
}

// A broadcast anchor the wallet no longer shows, neither mined nor pending (its transaction left the
// pool), is due for broadcasting again; once the wallet shows it again it counts as broadcast, and it is
// not paid for twice.
TEST_F(RecoveryCheckpoints, ABroadcastAnchorTheWalletNoLongerShowsIsDueForBroadcastingAgain)
{
    test::PacedVirtualTime time(2);
    stagePendingSnapshot("notes.txt", "dropped");
    (void)test::runSync(BackupEngineControllerTestAccess::publishPendingSnapshot(
        *engine, BackupEngineSnapshotPublicationReason::manualForced));
    ASSERT_EQ(statusesOf(1), std::set<std::string>{"broadcasted"});
    ASSERT_EQ(daemon->getJson("/api/bus/wallet/pending").size(), 1u);

    daemon->failRoute("GET", "/api/bus/wallet/pending", 200, "[]", 1);
    EXPECT_EQ(daemon->armedRouteHooks(), 1);
    EXPECT_EQ(test::runSync(checkpoints->refreshRecoveryAnchorStatus({})), "pendingBroadcastRetry");
    EXPECT_EQ(daemon->armedRouteHooks(), 0);
    EXPECT_EQ(statusesOf(1), std::set<std::string>{"pendingBroadcastRetry"});

    time.clock().advance(std::chrono::seconds(1801));
    EXPECT_EQ(test::runSync(checkpoints->refreshRecoveryAnchorStatus({})), "broadcasted");
    EXPECT_EQ(statusesOf(1), std::set<std::string>{"broadcasted"});
    EXPECT_EQ(daemon->getJson("/api/bus/wallet/pending").size(), 1u);
}

// The status refresh moves each journaled anchor to what the wallet shows and publishes the newest
// bundle and the retained count, and never broadcasts: an anchor the wallet lost waits for its retry.
TEST_F(RecoveryCheckpoints, TheStatusRefreshFollowsTheWalletAndPublishesTheRetainedBundlesWithoutBroadcasting)
{
    test::PacedVirtualTime time(2);
    stagePendingSnapshot("notes.txt", "status");
    (void)test::runSync(BackupEngineControllerTestAccess::publishPendingSnapshot(
        *engine, BackupEngineSnapshotPublicationReason::manualForced));
    ASSERT_EQ(statusesOf(1), std::set<std::string>{"broadcasted"});
    const auto refresh = [&] { test::runSync(checkpoints->refreshRecoveryCheckpointStatus(false, {})); };
    const auto& live = [&]() -> const BackupEngineLiveState& { return engine->liveState().get(); };

    // Pending in the pool: the entry stays, the bundle is published, nothing is retained before it confirms.
    BackupEngineControllerTestAccess::changeLiveState(*engine, [](BackupEngineLiveState& state) {
        state.latestRecoveryBundleGeneration = 0;
        state.latestRecoveryBundleKey.reset();
        state.latestRecoveryBundleUploadStatus = "Not created";
    });
    refresh();
    EXPECT_EQ(statusesOf(1), std::set<std::string>{"broadcasted"});
    EXPECT_EQ(live().latestRecoveryBundleGeneration, 1);
    EXPECT_EQ(live().latestRecoveryBundleKey, "_tessellarium/recovery/generation-000001.tsr");
    EXPECT_EQ(live().latestRecoveryBundleUploadStatus, "Durable");
    EXPECT_EQ(live().availableRecoveryBundleObjectCount, 1);
    EXPECT_EQ(live().retainedRecoveryBundleCount, 0);
    EXPECT_EQ(live().recoveryBundlePruneStatus, "Waiting for anchor confirmation");

    // The wallet no longer shows it: due for a retry, and nothing is sent from here.
    daemon->failRoute("GET", "/api/bus/wallet/pending", 200, "[]", 1);
    refresh();
    EXPECT_EQ(daemon->armedRouteHooks(), 0);
    EXPECT_EQ(statusesOf(1), std::set<std::string>{"pendingBroadcastRetry"});
    EXPECT_EQ(daemon->getJson("/api/bus/wallet/pending").size(), 1u);
    EXPECT_FALSE(live().lastSuccessfulSeedRecoveryCheckpointAt);

    // Mined: confirmed and retained, and so published, with the time its anchor was last changed.
    mineBlocks(1);
    refresh();
    EXPECT_EQ(statusesOf(1), std::set<std::string>{"confirmed"});
    EXPECT_EQ(live().latestRecoveryAnchorStatus, "confirmed");
    std::optional<std::chrono::system_clock::time_point> lastChange;
    for (const auto& entry : journal().entries)
        lastChange = std::max(lastChange.value_or(entry.updatedAt), entry.updatedAt);
    ASSERT_TRUE(lastChange);
    EXPECT_EQ(live().lastSuccessfulSeedRecoveryCheckpointAt, lastChange);
    EXPECT_EQ(live().retainedRecoveryBundleCount, 1);
    EXPECT_EQ(live().recoveryBundlePruneStatus, "Retained latest 1");

    // While the chain is not in step nothing is read or changed.
    service->updateLiveState([](RenterdLiveState& state) { state.isConsensusSynced = false; });
    BackupEngineControllerTestAccess::changeLiveState(
        *engine, [](BackupEngineLiveState& state) { state.retainedRecoveryBundleCount = 7; });
    refresh();
    EXPECT_EQ(live().retainedRecoveryBundleCount, 7);

    // The journal gone: no anchor is known, so no checkpoint counts as confirmed any longer.
    service->updateLiveState([](RenterdLiveState& state) { state.isConsensusSynced = true; });
    ASSERT_TRUE(live().lastSuccessfulSeedRecoveryCheckpointAt);
    std::filesystem::remove(checkpoints->anchorJournalURL());
    refresh();
    EXPECT_FALSE(live().lastSuccessfulSeedRecoveryCheckpointAt);
    ASSERT_TRUE(BackupEngineControllerTestAccess::loadedRecoveryAnchorJournal(*engine));
    EXPECT_TRUE(BackupEngineControllerTestAccess::loadedRecoveryAnchorJournal(*engine)->entries.empty());
}

TEST_F(RecoveryCheckpoints, AnUnreadableJournalOrWalletIsAnErrorOfItsOwnNeverAnEmptyAnswer)
{
    test::PacedVirtualTime time(2);
    stagePendingSnapshot("notes.txt", "small");
    const auto summary = test::runSync(BackupEngineControllerTestAccess::publishPendingSnapshot(
        *engine, BackupEngineSnapshotPublicationReason::manualForced));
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
    const auto summary = test::runSync(BackupEngineControllerTestAccess::publishPendingSnapshot(
        *engine, BackupEngineSnapshotPublicationReason::manualForced));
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

    // A second anchor of generation 1 that never went out: once its bundle is gone it is not broadcast.
    auto withStray = journal();
    auto stray = withStray.entries.front();
    ASSERT_EQ(stray.generation, 1);
    const std::vector<std::uint8_t> strayPayload = {'s', 't', 'r', 'a', 'y'};
    stray.payloadBase64 = engine::encodeBase64(strayPayload);
    stray.payloadSHA256 = crypto::sha256Hex(strayPayload);
    stray.status = "pendingBroadcastRetry";
    withStray.entries.push_back(stray);
    saveRecoveryAnchorJournal(withStray, checkpoints->anchorJournalURL());

    time.clock().advance(std::chrono::seconds(3601));
    const auto removed = test::runSync(checkpoints->pruneRecoveryCheckpoints({}));
    EXPECT_EQ(removed, std::vector<std::string>{"_tessellarium/recovery/generation-000001.tsr"});
    EXPECT_EQ(test::runSync(checkpoints->listRecoveryBundleKeys({})),
              (std::vector<std::string>{"_tessellarium/recovery/generation-000003.tsr",
                                        "_tessellarium/recovery/generation-000002.tsr"}));
    // The pruned bundle's settled anchor leaves the local journal; the retained ones stay.
    EXPECT_EQ(statusesOf(1), std::set<std::string>{"obsoleteBundlePruned"});
    EXPECT_EQ(statusesOf(2), std::set<std::string>{"confirmed"});
    EXPECT_EQ(statusesOf(3), std::set<std::string>{"confirmed"});
    EXPECT_NE(
        std::find(
            engineLog.begin(), engineLog.end(),
            "Recovery maintenance removed 1 redundant local anchor journal entry; public anchors remain on "
            "the blockchain."),
        engineLog.end());
    // The seed now finds the newest generation.
    EXPECT_EQ(test::runSync(checkpoints->discoverRecoveryAnchor(seed, "Seed recovery", {})).locator.generation, 3);
}

// The daemon's checkpoint environment, with something to run once a bundle has been deleted.
struct DeletionWatched : RenterdBackupEngineRecoveryCheckpointEnvironment {
    using RenterdBackupEngineRecoveryCheckpointEnvironment::RenterdBackupEngineRecoveryCheckpointEnvironment;
    std::function<void()> afterDeletion;
    QCoro::Task<void> deleteBackupObject(std::string key, std::stop_token token) override
    {
        co_await RenterdBackupEngineRecoveryCheckpointEnvironment::deleteBackupObject(std::move(key), token);
        if (afterDeletion)
            afterDeletion();
    }
};

// The daemon's checkpoint environment of a program that begins to end once a recovery anchor is
// broadcast: the daemon's work after that is refused as the program's quit refuses it.
struct QuitAfterBroadcast : RenterdBackupEngineRecoveryCheckpointEnvironment {
    using RenterdBackupEngineRecoveryCheckpointEnvironment::RenterdBackupEngineRecoveryCheckpointEnvironment;
    bool quitting = false;
    QCoro::Task<std::string> broadcastRecoveryAnchor(std::vector<std::uint8_t> payload,
                                                     std::stop_token token) override
    {
        auto sent = co_await RenterdBackupEngineRecoveryCheckpointEnvironment::broadcastRecoveryAnchor(
            std::move(payload), token);
        quitting = true;
        co_return sent;
    }
    QCoro::Task<std::vector<std::string>> listBackupObjectKeys(std::string prefix,
                                                               std::stop_token token) override
    {
        if (quitting)
            throw RenterdServiceError::plain(RenterdServiceError::Kind::applicationTerminationInProgress);
        co_return co_await RenterdBackupEngineRecoveryCheckpointEnvironment::listBackupObjectKeys(
            std::move(prefix), token);
    }
};

// A quit that lands right after the anchor's broadcast stops the protection's refresh: the checkpoint
// ends with the quit's own refusal, which its run reports as a stop, and nothing is logged as an error
// of the refresh. The anchor stays journaled for the next start.
TEST_F(RecoveryCheckpoints, AQuitAfterTheBroadcastStopsTheProtectionRefreshWithoutAnError)
{
    test::PacedVirtualTime time(2);
    const auto key = publishedWithItsPayloadKey().first.manifestKey;
    auto quitting = std::make_shared<QuitAfterBroadcast>(*service, heldBackupConfigurationReader(*engine));
    std::vector<std::pair<std::string, bool>> lines;
    quitting->logLine = [&](const std::string& line, bool isError) { lines.emplace_back(line, isError); };
    BackupEngineRecoveryCheckpoints quit(recoveryCheckpointNeeds(*engine), quitting);
    std::exception_ptr end;
    try {
        (void)test::runSync(quit.createRecoveryCheckpoint(
            BackupEngineControllerTestAccess::loadCachedManifest(*engine, key), key, 2, 3, true, {}));
    } catch (...) {
        end = std::current_exception();
    }
    ASSERT_TRUE(quitting->quitting) << "the anchor was broadcast";
    EXPECT_TRUE(isCancellationLikeError(end)) << localizedDescription(end);
    for (const auto& [line, isError] : lines) {
        EXPECT_FALSE(isError) << line;
        EXPECT_EQ(line.find("was not refreshed"), std::string::npos) << line;
    }
    EXPECT_FALSE(statusesOf(2).empty()) << "the anchor is journaled";
}

// Saved state found unsafe while old bundles are pruned (here the anchor journal itself, kept as
// evidence) keeps the anchor journal as it stands: the pass ends refused at the journal's save, and the
// entries of the bundle gone wait for a later pass.
TEST_F(RecoveryCheckpoints, APruningPassSavesTheAnchorJournalOnlyWhileSavedStateIsStillSafe)
{
    test::PacedVirtualTime time(2);
    ASSERT_NO_FATAL_FAILURE(publishThreeConfirmedGenerations());
    time.clock().advance(std::chrono::seconds(3601));

    auto watched = std::make_shared<DeletionWatched>(*service, heldBackupConfigurationReader(*engine));
    watched->logLine = [this](const std::string& line, bool) { engineLog.push_back(line); };
    auto& faults = BackupEngineControllerTestAccess::persistedStateSafetyFaults(*engine);
    watched->afterDeletion = [&] {
        faults.record(BackupEnginePersistedStateSafetyFaultKind::recoveryAnchor, "unreadable");
    };
    BackupEngineRecoveryCheckpoints pruning(recoveryCheckpointNeeds(*engine), watched);
    const auto journalBefore = journal();
    const auto refusal = test::failureTextOf<BackupEngineError>(
        [&] { (void)test::runSync(pruning.pruneRecoveryCheckpoints({})); });
    EXPECT_TRUE(
        refusal.starts_with("Saved backup state failed. Saving recovery anchor state was stopped because "))
        << refusal;
    EXPECT_EQ(test::runSync(checkpoints->listRecoveryBundleKeys({})).size(), 2u);
    EXPECT_EQ(journal().entries, journalBefore.entries);

    EXPECT_EQ(statusesOf(1), std::set<std::string>{"confirmed"});
    faults.clearAll();
}

// The maintenance job's pruning step decides outside the operation gate: with nothing prunable it says why
// and, while the newest checkpoints settle, arms the job for when they have; what is prunable goes inside
// the gate, at the step's place in the job's plan. The owner freeze and a pending Zira change refuse it.
TEST_F(RecoveryCheckpoints, BackgroundPruningDecidesOutsideTheGateAndPrunesInsideItAtItsPlaceInThePlan)
{
    test::PacedVirtualTime time(2);
    ASSERT_NO_FATAL_FAILURE(publishThreeConfirmedGenerations());
    BackupEngineControllerTestAccess::loadRecoveryAnchorJournal(*engine);

    std::vector<double> rearms;
    std::vector<std::string> gateDetails;
    auto watching = gate->subscribe([&](const TessellariumOperationGateState& state) {
        if (state.activeKind == TessellariumOperationKind::storageMaintenance)
            gateDetails.push_back(state.detail);
    });
    std::optional<std::string> warpRefusal;
    const auto prune = [&] {
        BackupEngineRecoveryPointPruningStep step;
        step.requireReconciledWarpState = [&](const std::string& title) {
            if (warpRefusal)
                throw BackupEngineError::stageFailed(title, *warpRefusal);
        };
        step.rearmMaintenance = [&](double delay) { rearms.push_back(delay); };
        step.stepNumber = 2;
        step.stepCount = 2;
        return test::runSync(pruneRecoveryPointsInBackground(*checkpoints, *gate, std::move(step)));
    };
    const auto logged = [&](const std::string& line) {
        return std::find(engineLog.begin(), engineLog.end(), line) != engineLog.end();
    };
    const std::string gen1 = "_tessellarium/recovery/generation-000001.tsr";
    const std::string gen2 = "_tessellarium/recovery/generation-000002.tsr";
    const std::string gen3 = "_tessellarium/recovery/generation-000003.tsr";

    // Confirmed less than an hour ago: nothing may go yet, and the job comes back once they have settled.
    auto result = prune();
    EXPECT_EQ(result.retainedKeys, (std::vector<std::string>{gen3, gen2}));
    EXPECT_TRUE(result.deletedKeys.empty());
    EXPECT_TRUE(logged("Recovery maintenance has no recovery point that is safe to remove yet."));
    ASSERT_EQ(rearms.size(), 1u);
    EXPECT_GT(rearms[0], 0);
    EXPECT_LE(rearms[0], 3601);
    EXPECT_TRUE(gateDetails.empty());
    EXPECT_EQ(test::runSync(checkpoints->listRecoveryBundleKeys({})).size(), 3u);

    // Settled: the oldest goes, inside the gate, which is given back.
    time.clock().advance(std::chrono::seconds(3601));
    rearms.clear();
    result = prune();
    EXPECT_EQ(result.deletedKeys, std::vector<std::string>{gen1});
    EXPECT_EQ(result.retainedKeys, (std::vector<std::string>{gen3, gen2}));
    EXPECT_TRUE(result.failureDescriptions.empty());
    EXPECT_EQ(gateDetails, std::vector<std::string>{"2 of 2: Checking old recovery points."});
    EXPECT_EQ(gate->state().activeKind, TessellariumOperationKind::idle);
    EXPECT_TRUE(rearms.empty());

    // Two bundles are never pruned: said so, nothing armed, no gate.
    gateDetails.clear();
    result = prune();
    EXPECT_TRUE(result.deletedKeys.empty());
    EXPECT_TRUE(logged("Recovery maintenance found no old recovery points to remove."));
    EXPECT_TRUE(rearms.empty());
    EXPECT_TRUE(gateDetails.empty());

    // Refusals come before anything is listed or armed.
    warpRefusal = "An interrupted Zira change is pending.";
    EXPECT_EQ(test::failureTextOf<BackupEngineError>([&] { (void)prune(); }),
              "Pruning recovery checkpoints failed. An interrupted Zira change is pending.");
    warpRefusal.reset();
    freezeGate->activate();
    EXPECT_EQ(test::failureTextOf<BackupEngineError>([&] { (void)prune(); }),
              std::string(TessellariumOwnerMutationFreezeGate::freezeError("Pruning recovery checkpoints").what()));
    EXPECT_TRUE(rearms.empty());
    EXPECT_TRUE(gateDetails.empty());
}

// Snapshots queued for deletion are their own job's: the maintenance job hands them to it and looks
// again in five minutes, and neither retention nor pruning runs while they wait. With the queue empty
// the plan runs.
TEST_F(RecoveryCheckpoints, TheMaintenanceJobHandsQueuedDeletionsToTheirJobBeforeRetentionOrPruning)
{
    test::PacedVirtualTime time(2);
    const auto published = publishedWithItsPayloadKey();
    BackupEngineControllerTestAccess::loadRecoveryAnchorJournal(*engine);
    ASSERT_FALSE(BackupEngineControllerTestAccess::isNewestRecoveryAnchorAwaitingConfirmation(*engine));
    engine->runScheduling().setSuspendedForTests(false);
    int deletionRuns = 0;
    engine->setPendingSnapshotDeletionJob([&](std::stop_token) -> QCoro::Task<void> {
        ++deletionRuns;
        co_return;
    });
    int retentionRuns = 0;
    const BackupEngineRetentionStep retention = [&](std::int64_t, std::int64_t,
                                                    std::stop_token) -> QCoro::Task<bool> {
        ++retentionRuns;
        co_return false;
    };
    const auto queuedIn = [&](TessellariumMaintenanceJobKind kind) -> std::optional<std::chrono::seconds> {
        for (const auto& job : coordinator.pendingJobSnapshots())
            if (job.kind == kind)
                return std::chrono::duration_cast<std::chrono::seconds>(job.notBefore - tess::now());
        return std::nullopt;
    };

    BackupEngineControllerTestAccess::snapshotDeletionQueue(*engine).enqueue(published.first.manifestKey);
    test::runSync(runs->runRecoveryAndRetentionMaintenance(retention, {}));
    EXPECT_EQ(retentionRuns, 0);
    const auto deletionIn = queuedIn(TessellariumMaintenanceJobKind::pendingSnapshotDeletion);
    ASSERT_TRUE(deletionIn);
    EXPECT_LE(*deletionIn, std::chrono::seconds(1));
    const auto maintenanceIn = queuedIn(TessellariumMaintenanceJobKind::backupRecoveryAndRetention);
    ASSERT_TRUE(maintenanceIn);
    EXPECT_GE(*maintenanceIn, std::chrono::seconds(290));
    EXPECT_LE(*maintenanceIn, std::chrono::seconds(300));
    ASSERT_TRUE(test::driveEventLoopUntilWithin([&] { return deletionRuns == 1; }));

    ASSERT_TRUE(
        BackupEngineControllerTestAccess::snapshotDeletionQueue(*engine).remove(published.first.manifestKey));
    test::runSync(runs->runRecoveryAndRetentionMaintenance(retention, {}));
    EXPECT_EQ(retentionRuns, 1);
    coordinator.cancelAll();
}

// The export's record reads, read ahead of the one judged, keep the transfer reads' rules: a passing
// fault is ridden out with the daemon's recovery and a pause, an object the daemon does not know ends
// the checkpoint naming it.
TEST_F(RecoveryCheckpoints, AnObjectRecordReadRidesOutAPassingFaultAndAMissingRecordEndsTheCheckpoint)
{
    test::PacedVirtualTime time(2);
    const auto published = publishedWithItsPayloadKey();
    const auto& summary = published.first;
    const std::string& payloadKey = published.second;
    ASSERT_FALSE(payloadKey.empty());
    const std::string recordRoute = "/api/bus/object/" + payloadKey;

    readRecoveries = 0;
    daemon->failRoute("GET", recordRoute, 503, "connection refused", 1);
    const auto created = checkpointNow(summary.manifestKey, true);
    EXPECT_EQ(created.disposition, TessellariumRecoveryCheckpointDisposition::created);
    EXPECT_EQ(created.generation, 2);
    EXPECT_EQ(daemon->armedRouteHooks(), 0);
    EXPECT_EQ(readRecoveries, 1);
    confirmNewestAnchors();

    daemon->failRoute("GET", recordRoute, 404, "object not found", 1);
    EXPECT_EQ(test::failureTextOf<BackupEngineError>([&] { (void)checkpointNow(summary.manifestKey, true); }),
              "Recovery object metadata failed. Ziz3 Oreve has no metadata for retained object " + payloadKey +
                  ". No recovery checkpoint was created.");
    EXPECT_EQ(daemon->armedRouteHooks(), 0);
    EXPECT_FALSE(daemonHasObject("_tessellarium/recovery/generation-000003.tsr"));
    // The window shows the bundle that did not get made as such, not as one still being prepared.
    const auto state = engine->liveState().get();
    EXPECT_EQ(state.latestRecoveryBundleGeneration, 3);
    EXPECT_EQ(state.latestRecoveryBundleUploadStatus, "Not uploaded: validation failed");
    EXPECT_EQ(state.latestRecoveryAnchorStatus, "Not created");
}

// The records the texts of an export hand out, as the bundle carries them.
std::vector<TessellariumRecoveryObjectMetadataJSONRecord>
carriedTexts(const TessellariumRecoveryExportedObjectMetadata& exported)
{
    std::vector<TessellariumRecoveryObjectMetadataJSONRecord> texts;
    exported.importRecords.forEach([&](const auto& record) { texts.push_back(record); });
    return texts;
}

// A record that a durable wait of the run read stands in for the checkpoint's own read of it, and the
// checkpoint carries exactly what a read of its own gives. Once its object may have changed (its key
// written, renamed or removed, or the publication failed) it is read again.
TEST_F(RecoveryCheckpoints, ARecordTheDurableWaitReadStandsInForItsReadUntilItsObjectMayHaveChanged)
{
    test::PacedVirtualTime time(2);
    const auto published = publishedWithItsPayloadKey();
    const std::string manifestKey = published.first.manifestKey;
    const std::string payloadKey = published.second;
    ASSERT_FALSE(payloadKey.empty());
    const std::string recordRoute = "/api/bus/object/" + payloadKey;
    const auto keptByAWait = [&] {
        auto kept = std::make_shared<TessellariumRecoveryKeptObjectRecords>();
        (void)test::runSync(service->objectTransfer().waitForDurableNetworkCommit(
            {payloadKey, manifestKey}, "tessellarium", "__tessellarium_internal/flush_", 60, std::nullopt, {},
            nullptr, kept.get()));
        return kept;
    };
    const auto exportWith = [&](TessellariumRecoveryKeptObjectRecords* kept) {
        return test::runSync(
            checkpoints->exportedRecoveryObjectMetadata(std::nullopt, manifestKey, kept, {}));
    };
    const std::string missing =
        "Recovery object metadata failed. Ziz3 Oreve has no metadata for retained object " + payloadKey +
        ". No recovery checkpoint was created.";

    const auto read = exportWith(nullptr);
    ASSERT_EQ(read.records.size(), 1u);
    auto kept = keptByAWait();
    test::runSync(kept->finish());
    // The wait kept the manifest's record too, before the payload's: the export takes the kept texts
    // from the payload's on as its own, not a copy of them.
    ASSERT_EQ(kept->size(), 2u);
    const auto keptBytes = kept->texts()->compressedBytes();
    daemon->failRoute("GET", recordRoute, 404, "object not found", 1);
    const auto standing = exportWith(kept.get());
    EXPECT_EQ(daemon->armedRouteHooks(), 1);
    EXPECT_EQ(standing.records, read.records);
    EXPECT_EQ(carriedTexts(standing), carriedTexts(read));
    EXPECT_EQ(test::importRecordSummaries(standing.importRecords),
              test::importRecordSummaries(read.importRecords));
    EXPECT_EQ(standing.importRecords.compressedBytes(), keptBytes);
    EXPECT_GT(standing.importRecords.compressedBytes(), read.importRecords.compressedBytes());
    // Without them the record is read, and the daemon's answer now is what counts.
    EXPECT_EQ(test::failureTextOf<BackupEngineError>([&] { (void)exportWith(nullptr); }), missing);
    EXPECT_EQ(daemon->armedRouteHooks(), 0);

    const std::vector<std::pair<std::string, std::function<void(TessellariumRecoveryKeptObjectRecords&)>>>
        changes{
            {"its key written, renamed or removed", [&](auto& records) { records.forget(payloadKey); }},
            {"a failed publication", [](auto& records) { records.forgetAll(); }},
        };
    for (const auto& [change, apply] : changes) {
        SCOPED_TRACE(change);
        auto changed = keptByAWait();
        apply(*changed);
        daemon->failRoute("GET", recordRoute, 404, "object not found", 1);
        EXPECT_EQ(test::failureTextOf<BackupEngineError>([&] { (void)exportWith(changed.get()); }), missing);
        EXPECT_EQ(daemon->armedRouteHooks(), 0);
    }
}

// The export takes the kept records as its own only when they are exactly its objects, each still
// standing. Any other list (a record whose object may have changed, an object no wait kept, records a
// later wait read below the ones already kept, as a wait's read ahead during a flush leaves them) is
// judged object by object, and carries exactly what the export's own reads of every record carry: the
// same records and texts in the same order, in a list of its own. The snapshot has enough objects for
// the texts to go to the workers in several batches.
TEST_F(RecoveryCheckpoints, AnExportFromKeptRecordsThatAreNotExactlyItsObjectsCarriesWhatItsOwnReadsCarry)
{
    test::PacedVirtualTime time(2);
    std::vector<std::pair<std::string, std::string>> files;
    for (int index = 0; index < 150; ++index)
        files.emplace_back("file-" + std::to_string(index) + ".txt", "contents of " + std::to_string(index));
    const auto [summary, listed] = publishedWithPayloadKeys(files);
    const std::string manifestKey = summary.manifestKey;
    auto payloadKeys = listed;
    std::sort(payloadKeys.begin(), payloadKeys.end());
    ASSERT_EQ(payloadKeys.size(), files.size());
    const auto exportWith = [&](TessellariumRecoveryKeptObjectRecords* kept) {
        return test::runSync(
            checkpoints->exportedRecoveryObjectMetadata(std::nullopt, manifestKey, kept, {}));
    };
    const auto read = exportWith(nullptr);
    ASSERT_EQ(read.records.size(), payloadKeys.size());
    const auto readTexts = carriedTexts(read);
    const auto readSummaries = test::importRecordSummaries(read.importRecords);

    const auto keys = [&](std::size_t from, std::size_t to) {
        return std::vector<std::string>(payloadKeys.begin() + static_cast<std::ptrdiff_t>(from),
                                        payloadKeys.begin() + static_cast<std::ptrdiff_t>(to));
    };
    const auto with = [](std::vector<std::string> some, const std::string& key) {
        some.push_back(key);
        return some;
    };
    const std::size_t all = payloadKeys.size();
    auto withoutOne = keys(0, all);
    withoutOne.erase(withoutOne.begin() + 70);
    struct Case {
        std::string name;
        // The durable waits' keys, one list a wait, in the order the waits run.
        std::vector<std::vector<std::string>> waits;
        std::optional<std::string> forgotten;
        bool takenWhole;
    };
    const std::vector<Case> cases = {
        {"every object kept and standing", {with(keys(0, all), manifestKey)}, std::nullopt, true},
        {"a record whose object may have changed",
         {with(keys(0, all), manifestKey)},
         payloadKeys[100],
         false},
        {"an object no wait kept", {with(withoutOne, manifestKey)}, std::nullopt, false},
        {"records a later wait read below the ones kept",
         {keys(all / 2, all), with(keys(0, all / 2), manifestKey)},
         std::nullopt,
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto kept = std::make_shared<TessellariumRecoveryKeptObjectRecords>();
        for (const auto& wait : c.waits)
            (void)test::runSync(service->objectTransfer().waitForDurableNetworkCommit(
                wait, "tessellarium", "__tessellarium_internal/flush_", 60, std::nullopt, {}, nullptr,
                kept.get()));
        if (c.forgotten)
            kept->forget(*c.forgotten);
        test::runSync(kept->finish());
        const auto keptBytes = kept->texts()->compressedBytes();
        const auto exported = exportWith(kept.get());
        EXPECT_EQ(exported.records, read.records);
        EXPECT_EQ(carriedTexts(exported), readTexts);
        EXPECT_EQ(test::importRecordSummaries(exported.importRecords), readSummaries);
        // Taken whole, the texts are the kept list's, the manifest's record left out at its front; made
        // object by object, the list is the export's own and holds only its records.
        EXPECT_EQ(exported.importRecords.compressedBytes(),
                  c.takenWhole ? keptBytes : read.importRecords.compressedBytes());
    }
}

// The daemon's copy of its database is no reason to give up a checkpoint: a refused copy still leaves a
// bundle (without the database, and said so). Records that fail end the checkpoint, and no copy of the
// database is left in the daemon's folder either way.
TEST_F(RecoveryCheckpoints, ARefusedDatabaseCopyIsSaidAndFailedRecordsLeaveNoCopyBehind)
{
    test::PacedVirtualTime time(2);
    const auto published = publishedWithItsPayloadKey();
    const auto& summary = published.first;
    const std::string& payloadKey = published.second;
    ASSERT_FALSE(payloadKey.empty());
    const fs::path bootstrapFolder =
        fs::path(service->currentLaunchConfiguration().dataDirectoryPath) / "RecoveryBootstrap";
    const auto noCopyLines = [&] {
        return std::count_if(engineLog.begin(), engineLog.end(), [](const std::string& line) {
            return line.starts_with("The recovery bundle carries no copy of the storage daemon's database: ");
        });
    };

    struct Case {
        std::string method;
        std::string route;
        int status;
        std::string body;
        std::int64_t generation; // 0: the checkpoint fails
        std::int64_t noCopyLines;
        bool copyRefusedToo = false;
    };
    const std::vector<Case> cases = {
        {"POST", "/api/bus/system/sqlite3/backup", 500, "database is locked", 2, 1},
        {"GET", "/api/bus/object/" + payloadKey, 404, "object not found", 0, 0},
        // The copy is asked for while the records are judged: its refusal is used up, yet a checkpoint
        // that the records end says nothing of a copy it would not have carried.
        {"GET", "/api/bus/object/" + payloadKey, 404, "object not found", 0, 0, true},
        {"", "", 0, "", 3, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.route + (c.copyRefusedToo ? " with the copy refused" : ""));
        engineLog.clear();
        if (!c.route.empty())
            daemon->failRoute(c.method, c.route, c.status, c.body, 1);
        if (c.copyRefusedToo)
            daemon->failRoute("POST", "/api/bus/system/sqlite3/backup", 500, "database is locked", 1);
        if (c.generation != 0) {
            const auto created = checkpointNow(summary.manifestKey, true);
            EXPECT_EQ(created.disposition, TessellariumRecoveryCheckpointDisposition::created);
            EXPECT_EQ(created.generation, c.generation);
            confirmNewestAnchors();
        } else {
            EXPECT_EQ(test::failureTextOf<BackupEngineError>([&] { (void)checkpointNow(summary.manifestKey, true); }),
                      "Recovery object metadata failed. Ziz3 Oreve has no metadata for retained object " + payloadKey +
                          ". No recovery checkpoint was created.");
            EXPECT_FALSE(daemonHasObject("_tessellarium/recovery/generation-000003.tsr"));
        }
        EXPECT_EQ(daemon->armedRouteHooks(), 0);
        EXPECT_EQ(noCopyLines(), c.noCopyLines);
        EXPECT_TRUE(fs::is_empty(bootstrapFolder));
    }
}

// The bundle's checks run beside its sealing without waiting for the daemon's database copy: a bundle
// that fails them goes unsent and their failure is the one reported, whether the copy comes or is
// refused, and nothing of the copy is left behind. Once the settings are sound again the next
// checkpoint is made.
TEST_F(RecoveryCheckpoints, ABundleThatFailsItsChecksGoesUnsentWhetherTheDatabaseCopyComesOrNot)
{
    test::PacedVirtualTime time(2);
    const auto summary = publishedWithItsPayloadKey().first;
    const fs::path bootstrapFolder =
        fs::path(service->currentLaunchConfiguration().dataDirectoryPath) / "RecoveryBootstrap";
    const auto noCopyLines = [&] {
        return std::count_if(engineLog.begin(), engineLog.end(), [](const std::string& line) {
            return line.starts_with("The recovery bundle carries no copy of the storage daemon's database: ");
        });
    };
    const auto sound = TessellariumInternetUsageService::shared().state.get();
    auto unsound = sound;
    unsound.policy = TessellariumInternetUsagePolicy::custom;
    unsound.customUploadMegabitsPerSecond = 0.1;
    const auto restore =
        qScopeGuard([sound] { TessellariumInternetUsageService::shared().state.set(sound); });

    for (const bool copyRefused : {false, true}) {
        SCOPED_TRACE(copyRefused ? "the copy refused" : "the copy given");
        engineLog.clear();
        TessellariumInternetUsageService::shared().state.set(unsound);
        if (copyRefused)
            daemon->failRoute("POST", "/api/bus/system/sqlite3/backup", 500, "database is locked", 1);
        EXPECT_EQ(
            test::failureTextOf<BackupEngineError>([&] { (void)checkpointNow(summary.manifestKey, true); }),
            "Recovery bundle validation failed. Encoded recovery metadata failed safety validation before "
            "upload: Seed recovery validation failed. The recovery app configuration contains an invalid "
            "internet limit.");
        EXPECT_EQ(daemon->armedRouteHooks(), 0);
        const auto state = engine->liveState().get();
        ASSERT_GT(state.latestRecoveryBundleGeneration, 1);
        EXPECT_FALSE(daemonHasObject(recoveryBundleObjectKey(state.latestRecoveryBundleGeneration)));
        EXPECT_EQ(state.latestRecoveryBundleUploadStatus, "Not uploaded: validation failed");
        EXPECT_EQ(state.latestRecoveryAnchorStatus, "Not created");
        EXPECT_EQ(noCopyLines(), copyRefused ? 1 : 0);
        EXPECT_TRUE(fs::is_empty(bootstrapFolder));
    }

    TessellariumInternetUsageService::shared().state.set(sound);
    const auto created = checkpointNow(summary.manifestKey, true);
    EXPECT_EQ(created.disposition, TessellariumRecoveryCheckpointDisposition::created);
    EXPECT_TRUE(daemonHasObject(recoveryBundleObjectKey(created.generation)));
    confirmNewestAnchors();
}

// A checkpoint that makes a new generation for certain asks for the daemon's database copy before it
// reads the retained manifests, so that the copy runs beside them; one that may still reuse a journaled
// checkpoint asks only once reuse is ruled out, and a reused one never. A copy asked for early by a
// checkpoint that then fails is let finish and dropped unsaid, leaving no file behind.
TEST_F(RecoveryCheckpoints, TheDatabaseCopyIsAskedForBeforeTheManifestsOnlyWhenANewGenerationIsCertain)
{
    test::PacedVirtualTime time(2);
    const auto summary = publishedWithItsPayloadKey().first;
    const std::string manifestRoute = "/api/worker/object/" + summary.manifestKey;
    const fs::path bootstrapFolder =
        fs::path(service->currentLaunchConfiguration().dataDirectoryPath) / "RecoveryBootstrap";
    // The copy's request and the retained manifest's read, in the order they were sent.
    std::vector<std::string> sent;
    test::ExchangeObservation observation{[&](http::ExchangeMoment moment, const http::Request& request) {
        if (moment != http::ExchangeMoment::sending)
            return;
        if (request.method == "POST" &&
            request.url.find("/api/bus/system/sqlite3/backup") != std::string::npos)
            sent.push_back("copy");
        else if (request.method == "GET" && request.url.find(manifestRoute) != std::string::npos)
            sent.push_back("manifest");
    }};
    const auto noCopyLines = [&] {
        return std::count_if(engineLog.begin(), engineLog.end(), [](const std::string& line) {
            return line.starts_with("The recovery bundle carries no copy of the storage daemon's database: ");
        });
    };

    // The publication's checkpoint is journaled: the next one may reuse it, so the copy waits until the
    // reuse decision (which reads the manifests) has ruled that out (the publication changed the
    // owner's settings after its checkpoint).
    const auto afterReuseDecision = checkpointNow(summary.manifestKey, false);
    EXPECT_EQ(afterReuseDecision.disposition, TessellariumRecoveryCheckpointDisposition::created);
    EXPECT_EQ(sent, (std::vector<std::string>{"manifest", "copy"}));
    confirmNewestAnchors();

    // Reused: nothing changed since, and no copy is asked for.
    sent.clear();
    const auto reused = checkpointNow(summary.manifestKey, false);
    EXPECT_EQ(reused.disposition, TessellariumRecoveryCheckpointDisposition::reused);
    EXPECT_EQ(sent, std::vector<std::string>{"manifest"});

    // A new generation asked for: the copy goes out first.
    sent.clear();
    const auto created = checkpointNow(summary.manifestKey, true);
    EXPECT_EQ(created.disposition, TessellariumRecoveryCheckpointDisposition::created);
    EXPECT_EQ(sent, (std::vector<std::string>{"copy", "manifest"}));
    confirmNewestAnchors();

    // The manifest cannot be read: the checkpoint fails with that read's error, the early copy (refused
    // too, the second time) is neither carried nor said, and its file is gone.
    for (const bool copyRefusedToo : {false, true}) {
        SCOPED_TRACE(copyRefusedToo ? "with the copy refused" : "with the copy made");
        sent.clear();
        engineLog.clear();
        daemon->failRoute("GET", manifestRoute, 404, "object not found", 1);
        if (copyRefusedToo)
            daemon->failRoute("POST", "/api/bus/system/sqlite3/backup", 500, "database is locked", 1);
        const auto failure = test::failureTextOf([&] { (void)checkpointNow(summary.manifestKey, true); });
        EXPECT_EQ(daemon->armedRouteHooks(), 0);
        EXPECT_NE(failure.find("object not found"), std::string::npos) << failure;
        EXPECT_EQ(sent.front(), "copy");
        EXPECT_EQ(noCopyLines(), 0);
        EXPECT_TRUE(fs::is_empty(bootstrapFolder));
        EXPECT_FALSE(daemonHasObject("_tessellarium/recovery/generation-000004.tsr"));
    }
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
    const auto retriesBefore = engine->liveState().get().retryCount;
    const auto summary = test::runSync(BackupEngineControllerTestAccess::publishPendingSnapshot(
        *engine, BackupEngineSnapshotPublicationReason::manualForced));
    EXPECT_TRUE(daemonHasObject("_tessellarium/recovery/generation-000001.tsr"));
    EXPECT_EQ(waited("2s for Ziz3 Oreve API recovery before retrying the seed recovery bundle."), 1);
    EXPECT_EQ(readRecoveries, 1);
    EXPECT_EQ(engine->liveState().get().retryCount - retriesBefore, 2);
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
    EXPECT_EQ(engine->liveState().get().latestRecoveryBundleUploadStatus, "Failed");
    EXPECT_EQ(engine->liveState().get().latestRecoveryAnchorStatus, "Not created");
    EXPECT_EQ(std::count_if(engineLog.begin(), engineLog.end(),
                            [](const std::string& line) { return line.starts_with("Recovery bundle upload attempt "); }),
              5);
    EXPECT_TRUE(statusesOf(2).empty());
}

// The wallet keeps the anchors of every checkpoint: with the bundles and the local journal gone, the
// next checkpoint still takes a generation no anchor of this seed has named.
TEST_F(RecoveryCheckpoints, ANewCheckpointTakesAGenerationAboveEveryAnchorTheWalletShows)
{
    test::PacedVirtualTime time(2);
    const auto published = publishedWithItsPayloadKey();
    ASSERT_TRUE(daemonHasObject("_tessellarium/recovery/generation-000001.tsr"));
    test::runSync(service->deleteObject("_tessellarium/recovery/generation-000001.tsr", "tessellarium"));
    fs::remove(checkpoints->anchorJournalURL());
    BackupEngineControllerTestAccess::loadRecoveryAnchorJournal(*engine);

    const auto created = checkpointNow(published.first.manifestKey, true);
    EXPECT_EQ(created.generation, 2);
    EXPECT_TRUE(daemonHasObject("_tessellarium/recovery/generation-000002.tsr"));

    // A pending Recovery Lab archive of this seed whose journal reaches generation 30 counts as well.
    confirmNewestAnchors();
    std::vector<std::string> asked;
    const auto withArchive = makeRenterdRecoveryCheckpoints(
        *service, recoveryCheckpointNeeds(*engine), heldBackupConfigurationReader(*engine), nullptr, {},
        nullptr, [&asked](const std::string& activeSeed) -> std::optional<std::int64_t> {
            asked.push_back(activeSeed);
            return 30;
        });
    const auto& key = published.first.manifestKey;
    const auto above = test::runSync(withArchive->createRecoveryCheckpoint(
        BackupEngineControllerTestAccess::loadCachedManifest(*engine, key), key, 2, 3, true, {}));
    EXPECT_EQ(above.generation, 31);
    EXPECT_EQ(asked, std::vector<std::string>{seed});
}

// A checkpoint carries the snapshots the owner's retention choice keeps and the latest one, not the ones
// retention is about to delete; while the saved choice cannot be read it carries every snapshot.
TEST_F(RecoveryCheckpoints, ACheckpointCarriesTheSnapshotsRetentionKeepsAndTheLatestOrAllWhileTheChoiceIsUnreadable)
{
    test::PacedVirtualTime time(2);
    std::vector<std::string> published;
    for (int hour = 0; hour < 4; ++hour) {
        stagePendingSnapshot("notes-" + std::to_string(hour) + ".txt", "hour " + std::to_string(hour));
        published.push_back(test::runSync(BackupEngineControllerTestAccess::publishPendingSnapshot(
                                              *engine, BackupEngineSnapshotPublicationReason::manualForced))
                                .manifestKey);
        confirmNewestAnchors();
        time.clock().advance(std::chrono::hours(1));
    }
    std::sort(published.begin(), published.end());
    const auto& latest = published.back();
    const auto light = presetPolicy(BackupEngineRetentionPolicyPreset::light);
    bool unreadable = false;
    const auto underChoice = makeRenterdRecoveryCheckpoints(
        *service, recoveryCheckpointNeeds(*engine), heldBackupConfigurationReader(*engine), nullptr,
        [&] { return light; }, nullptr, {}, [&] { return unreadable; });
    const auto carried = [&] {
        (void)test::runSync(underChoice->createRecoveryCheckpoint(
            BackupEngineControllerTestAccess::loadCachedManifest(*engine, latest), latest, 2, 3, true, {}));
        confirmNewestAnchors();
        return test::runSync(checkpoints->discoverRecoveryAnchor(seed, "Seed recovery", {})).bundle.retainedManifestIndex;
    };

    auto expected =
        retentionKeptSnapshotKeys(BackupEngineControllerTestAccess::currentSnapshotSummaries(*engine),
                                  tess::now(), light, [&](const std::string& key) {
                                      return std::make_shared<const BackupEngineSnapshotManifest>(
                                          BackupEngineControllerTestAccess::loadCachedManifest(*engine, key));
                                  });
    expected.insert(latest);
    ASSERT_LT(expected.size(), published.size());
    EXPECT_EQ(carried(), std::vector<std::string>(expected.begin(), expected.end()));

    unreadable = true;
    EXPECT_EQ(carried(), published);
}

// The daemon's checkpoint environment whose answers for recovery bundle records follow a script first:
// a passing fault, no record, or the daemon's own answer.
struct ScriptedBundleRecords : RenterdBackupEngineRecoveryCheckpointEnvironment {
    using RenterdBackupEngineRecoveryCheckpointEnvironment::RenterdBackupEngineRecoveryCheckpointEnvironment;
    enum class Answer { passingFault, none, daemon };
    std::deque<Answer> script;
    bool noneForEver = false;
    // Run at every read answered with no record for ever: the test moves its clock on with it.
    std::function<void()> whileMissingForEver;
    int bundleReads = 0;
    QCoro::Task<std::optional<std::string>> objectMetadataJSON(std::string key, std::string bucket,
                                                               std::stop_token token) override
    {
        if (key.starts_with("_tessellarium/recovery/")) {
            ++bundleReads;
            const auto answer = noneForEver       ? Answer::none
                                : script.empty() ? Answer::daemon
                                                 : script.front();
            if (!script.empty())
                script.pop_front();
            if (noneForEver && whileMissingForEver)
                whileMissingForEver();
            if (answer == Answer::passingFault)
                throw BackupEngineError::stageFailed("Ziz3 Oreve", "connection refused");
            if (answer == Answer::none)
                co_return std::nullopt;
        }
        co_return co_await RenterdBackupEngineRecoveryCheckpointEnvironment::objectMetadataJSON(
            std::move(key), std::move(bucket), token);
    }
};

// A bundle the daemon accepted is anchored only once two reads in a row show it on hosts: a passing
// fault of a read is healed and the wait goes on, a record that vanishes after one good read starts
// the wait again, and a bundle never seen is waited for 900 s before the checkpoint says what was
// missing.
TEST_F(RecoveryCheckpoints, TheBundleIsConfirmedOnHostsByTwoReadsInARowThroughPassingFaultsForUpTo900Seconds)
{
    test::PacedVirtualTime time(2);
    const auto published = publishedWithItsPayloadKey();
    const std::string manifestKey = published.first.manifestKey;
    auto scripted = std::make_shared<ScriptedBundleRecords>(*service, heldBackupConfigurationReader(*engine));
    scripted->logLine = [this](const std::string& line, bool) { engineLog.push_back(line); };
    BackupEngineRecoveryCheckpoints scriptedCheckpoints(recoveryCheckpointNeeds(*engine), scripted);
    const auto checkpoint = [&] {
        return test::runSync(scriptedCheckpoints.createRecoveryCheckpoint(
            BackupEngineControllerTestAccess::loadCachedManifest(*engine, manifestKey), manifestKey, 2, 3,
            true, {}));
    };

    using Answer = ScriptedBundleRecords::Answer;
    publicationRecoveries = 0;
    scripted->script = {Answer::passingFault, Answer::daemon, Answer::none};
    std::vector<std::string> uploadStatuses;
    // The last bundle's database copy is not shown as the one of the bundle being prepared.
    ASSERT_TRUE(engine->liveState().get().latestRecoveryBundleSQLiteBackupSize);
    std::optional<std::optional<std::int64_t>> databaseSizeWhilePreparing;
    auto watching = engine->liveState().subscribe([&](const BackupEngineLiveState& state) {
        if (uploadStatuses.empty() || uploadStatuses.back() != state.latestRecoveryBundleUploadStatus)
            uploadStatuses.push_back(state.latestRecoveryBundleUploadStatus);
        if (state.latestRecoveryBundleUploadStatus == "Preparing" && !databaseSizeWhilePreparing)
            databaseSizeWhilePreparing = state.latestRecoveryBundleSQLiteBackupSize;
    });
    const auto created = checkpoint();
    watching.cancel();
    ASSERT_TRUE(databaseSizeWhilePreparing);
    EXPECT_FALSE(*databaseSizeWhilePreparing);
    // What a watcher reads of the bundle while the checkpoint is made.
    const std::vector<std::string> bundleSteps = {"Preparing",
                                                  "Uploading",
                                                  "Waiting for hosts",
                                                  "Durable",
                                                  "Authenticating remote readback",
                                                  "Durable and authenticated",
                                                  "Durable"};
    ASSERT_GE(uploadStatuses.size(), bundleSteps.size());
    EXPECT_EQ(std::vector<std::string>(uploadStatuses.end() - static_cast<std::ptrdiff_t>(bundleSteps.size()),
                                       uploadStatuses.end()),
              bundleSteps);
    EXPECT_EQ(created.disposition, TessellariumRecoveryCheckpointDisposition::created);
    EXPECT_EQ(created.generation, 2);
    EXPECT_TRUE(scripted->script.empty());
    // The fault, a good read and its vanished second, then two good reads.
    EXPECT_GE(scripted->bundleReads, 5);
    // The fault was healed as a durable publication's is: the daemon made reachable again.
    EXPECT_EQ(publicationRecoveries, 1);
    EXPECT_EQ(engine->liveState().get().latestRecoveryBundleUploadStatus, "Durable");
    confirmNewestAnchors();

    // A passing fault whose recovery fails ends the wait with the recovery's own error at once, rather
    // than after the deadline with a last reason that says the daemon recovered.
    scripted->script = {Answer::passingFault};
    publicationRecoveries = 0;
    publicationRecoveryFailure = "The daemon did not come back.";
    const auto unrecoveredAt = tess::now();
    const auto unrecovered = test::failureTextOf<BackupEngineError>([&] { (void)checkpoint(); });
    publicationRecoveryFailure.reset();
    EXPECT_TRUE(unrecovered.starts_with("Recovery bundle durability failed. ")) << unrecovered;
    EXPECT_NE(unrecovered.find("The daemon did not come back."), std::string::npos) << unrecovered;
    EXPECT_EQ(unrecovered.find("recovered from a transient"), std::string::npos) << unrecovered;
    EXPECT_EQ(publicationRecoveries, 1);
    EXPECT_LT(tess::now() - unrecoveredAt, std::chrono::seconds(60));
    EXPECT_EQ(engine->liveState().get().latestRecoveryAnchorStatus, "Not created");

    // A quarter of a minute passes at every poll, so that the wait's 900 s do not take minutes.
    scripted->noneForEver = true;
    scripted->whileMissingForEver = [&] { time.clock().advance(std::chrono::seconds(15)); };
    const auto started = tess::now();
    const auto failure = test::failureTextOf<BackupEngineError>([&] { (void)checkpoint(); });
    EXPECT_TRUE(failure.starts_with("Recovery bundle durability failed. ")) << failure;
    EXPECT_NE(failure.find("Recovery bundle object metadata is not visible yet."), std::string::npos) << failure;
    EXPECT_GE(tess::now() - started, std::chrono::seconds(900));
    EXPECT_LT(tess::now() - started, std::chrono::seconds(960));
    EXPECT_EQ(engine->liveState().get().latestRecoveryAnchorStatus, "Not created");
    EXPECT_TRUE(statusesOf(3).empty());
}

TEST_F(RecoveryCheckpoints, TheCleanupPreflightAuthenticatesOnceAndReusesThatUntilTheAnchorsOrBundlesChange)
{
    test::PacedVirtualTime time(2);
    stagePendingSnapshot("notes.txt", "protected");
    const auto summary = test::runSync(BackupEngineControllerTestAccess::publishPendingSnapshot(
        *engine, BackupEngineSnapshotPublicationReason::manualForced));
    confirmNewestAnchors();
    std::string payloadKey;
    for (const auto& entry :
         BackupEngineControllerTestAccess::loadCachedManifest(*engine, summary.manifestKey).entries)
        if (entry.payloadKey)
            payloadKey = *entry.payloadKey;
    ASSERT_FALSE(payloadKey.empty());

    // The first preflight downloads and opens the bundle and saves what it proved, owner-only, naming
    // the seed only by a keyed digest.
    const auto readsBefore = bundleReads();
    const auto first = test::runSync(checkpoints->authenticateRecoveryProtectionForCleanup({}));
    EXPECT_TRUE(first.backupObjectKeys.contains(payloadKey));
    EXPECT_EQ(first.retainedGenerations, std::set<std::int64_t>{1});
    EXPECT_EQ(bundleReads() - readsBefore, 1);
    EXPECT_EQ(engine->liveState().get().recoveryReferenceProtectionStatus,
              "Protected by 1 independently authenticated recovery bundle(s); immutable set authenticated 1 "
              "time(s)");
    EXPECT_EQ(engine->liveState().get().recoveryProtectedGenerations, std::vector<std::int64_t>{1});
    ASSERT_TRUE(fs::exists(authenticationCacheFile()));
    EXPECT_EQ(fs::status(authenticationCacheFile()).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
    const std::string stored = test::readFileText(authenticationCacheFile());
    EXPECT_EQ(stored.find(crypto::sha256Hex(crypto::bytesOf(seed))), std::string::npos);
    EXPECT_EQ(stored.find(seed), std::string::npos);

    // Nothing changed: the same answer without downloading anything.
    EXPECT_EQ(test::runSync(checkpoints->authenticateRecoveryProtectionForCleanup({})), first);
    EXPECT_EQ(bundleReads() - readsBefore, 1);

    // A new generation and its confirmed anchor change the wallet's evidence: authenticated afresh, and
    // the count starts again for the new retained set.
    EXPECT_EQ(checkpointNow(summary.manifestKey, true).generation, 2);
    confirmNewestAnchors();
    const auto readsBeforeSecond = bundleReads();
    const auto second = test::runSync(checkpoints->authenticateRecoveryProtectionForCleanup({}));
    EXPECT_EQ(second.retainedGenerations, (std::set<std::int64_t>{1, 2}));
    EXPECT_EQ(bundleReads() - readsBeforeSecond, 2);
    EXPECT_EQ(engine->liveState().get().recoveryReferenceProtectionStatus,
              "Protected by 2 independently authenticated recovery bundle(s); immutable set authenticated 1 "
              "time(s)");

    // After a relaunch (nothing in memory) the saved authentication serves the preflight without a
    // download, and the relaunch check without the network.
    const auto relaunch = [&] {
        return makeRenterdRecoveryCheckpoints(
            *service, recoveryCheckpointNeeds(*engine), heldBackupConfigurationReader(*engine), nullptr, {},
            [this](const std::string& line, bool) { engineLog.push_back(line); });
    };
    EXPECT_EQ(test::runSync(relaunch()->authenticateRecoveryProtectionForCleanup({})), second);
    EXPECT_EQ(bundleReads() - readsBeforeSecond, 2);
    const auto keys = test::runSync(checkpoints->listRecoveryBundleKeys({}));
    EXPECT_EQ(test::runSync(relaunch()->retainedRecoveryBundleKeysAfterRelaunch(keys, {})), keys);
    EXPECT_EQ(engine->liveState().get().recoveryProtectedGenerations, (std::vector<std::int64_t>{2, 1}));

    // A saved authentication made under another seed vouches for nothing.
    auto cache =
        decodeTessellariumRecoveryBundleAuthenticationCache(test::readFileBytes(authenticationCacheFile()));
    cache.seedFingerprint = std::string(64, '0');
    tess::saveRecoveryBundleAuthenticationCache(cache, authenticationCacheFile());
    EXPECT_EQ(test::runSync(relaunch()->authenticateRecoveryProtectionForCleanup({})), second);
    EXPECT_EQ(bundleReads() - readsBeforeSecond, 4);

    // The refresh the Recovery Lab and compaction recovery ask for: the bundles authenticated again and
    // published; a listing that fails blocks cleanup with its reason and throws nothing.
    test::runSync(checkpoints->refreshRecoveryBundleAuthentication({}));
    EXPECT_EQ(engine->liveState().get().recoveryProtectedGenerations, (std::vector<std::int64_t>{2, 1}));
    EXPECT_EQ(engine->liveState().get().recoveryReferenceProtectionStatus.rfind("Protected by 2 ", 0), 0u)
        << engine->liveState().get().recoveryReferenceProtectionStatus;
    daemon->failRoute("GET", "/api/bus/objects/", 400, "listing refused", 1);
    test::runSync(checkpoints->refreshRecoveryBundleAuthentication({}));
    EXPECT_EQ(engine->liveState().get().recoveryReferenceProtectionStatus.rfind("Cleanup blocked: ", 0), 0u)
        << engine->liveState().get().recoveryReferenceProtectionStatus;

    // No bundle left in the bucket: nothing is protected and the saved authentication goes.
    for (const auto& key : keys)
        test::runSync(service->deleteObject(key, "tessellarium"));
    EXPECT_EQ(test::runSync(checkpoints->authenticateRecoveryProtectionForCleanup({})),
              TessellariumRecoveryProtectedObjectKeys{});
    EXPECT_FALSE(fs::exists(authenticationCacheFile()));
    EXPECT_EQ(engine->liveState().get().recoveryReferenceProtectionStatus, "No confirmed recovery bundles");
    EXPECT_TRUE(engine->liveState().get().recoveryProtectedGenerations.empty());
}

TEST_F(RecoveryCheckpoints, RetentionValidationTrustsOnlyBundlesThatTheChainsConfirmedAnchorsLeadTo)
{
    test::PacedVirtualTime time(2);
    stagePendingSnapshot("notes.txt", "validated");
    const auto summary = test::runSync(BackupEngineControllerTestAccess::publishPendingSnapshot(
        *engine, BackupEngineSnapshotPublicationReason::manualForced));
    confirmNewestAnchors();
    // A listed object that only looks like a manifest never becomes one of the bundle's manifests.
    test::runSync(
        service->objectTransfer().uploadBackupObject("not a manifest", "manifest_stray.json", {2, 3}));
    // Generation 2 is broadcast and not mined: refused, and the walk goes on to generation 1.
    EXPECT_EQ(checkpointNow(summary.manifestKey, true).generation, 2);
    const auto first = test::runSync(
        checkpoints->validateRetainedRecoveryBundles(std::nullopt, std::nullopt, std::nullopt, {}));
    ASSERT_EQ(first.size(), 1u);
    EXPECT_EQ(first.front().bundleKey, "_tessellarium/recovery/generation-000001.tsr");
    EXPECT_EQ(first.front().protectedObjectKeys.retainedGenerations, std::set<std::int64_t>{1});
    EXPECT_TRUE(first.front().protectedObjectKeys.backupObjectKeys.contains(first.front().bundleKey));
    // What compaction may rely on: generation 2's anchors are not yet confirmed, so only 1 counts; a
    // requested generation without a bundle is passed over, and an empty request reads nothing.
    EXPECT_EQ(test::runSync(validateCompactionRecoveryGenerations(*checkpoints, {1, 2, 7})),
              std::vector<std::string>{"_tessellarium/recovery/generation-000001.tsr"});
    EXPECT_TRUE(test::runSync(validateCompactionRecoveryGenerations(*checkpoints, {})).empty());

    // Mined while the journal still says "broadcasted": the chain's confirmation is written down first
    // and the bundle is accepted in the same call.
    mineBlocks(1);
    EXPECT_EQ(statusesOf(2), std::set<std::string>{"broadcasted"});
    const auto both = test::runSync(
        checkpoints->validateRetainedRecoveryBundles(std::nullopt, std::nullopt, std::nullopt, {}));
    ASSERT_EQ(both.size(), 2u);
    EXPECT_EQ(both.front().generation, 2);
    EXPECT_EQ(both.back().generation, 1);
    EXPECT_EQ(statusesOf(2), std::set<std::string>{"confirmed"});
    EXPECT_EQ(test::runSync(validateCompactionRecoveryGenerations(*checkpoints, {1, 2})),
              (std::vector<std::string>{"_tessellarium/recovery/generation-000002.tsr",
                                        "_tessellarium/recovery/generation-000001.tsr"}));
    EXPECT_EQ(test::runSync(checkpoints->discoverRecoveryAnchor(seed, "Seed recovery", {}))
                  .bundle.retainedManifestIndex,
              std::vector<std::string>{summary.manifestKey});

    // The chain alone is not enough: without journal entries every candidate is refused, the reasons
    // go to the log in one line, and nothing is trusted.
    engineLog.clear();
    EXPECT_TRUE(test::runSync(checkpoints->validateRetainedRecoveryBundles(
                                  std::nullopt, std::nullopt,
                                  std::vector<TessellariumRecoveryAnchorJournalEntry>{}, {}))
                    .empty());
    ASSERT_EQ(engineLog.size(), 1u);
    EXPECT_EQ(
        engineLog.front(),
        "Recovery retention found no independently validated bundle and preserved every recovery object. "
        "generation 2: Recovery retention validation failed. Generation 2 has no confirmed journal-matched "
        "TSREC1 anchor. | generation 1: Recovery retention validation failed. Generation 1 has no confirmed "
        "journal-matched TSREC1 anchor.");
    // No candidates: nothing is read, nothing is logged.
    engineLog.clear();
    EXPECT_TRUE(test::runSync(checkpoints->validateRetainedRecoveryBundles(std::vector<std::string>{},
                                                                           std::nullopt, std::nullopt, {}))
                    .empty());
    EXPECT_TRUE(engineLog.empty());
}

TEST_F(RecoveryCheckpoints,
       TheInventoryAfterARelaunchShowsTheNewestDurableBundleAndNeverGoesBackToAnOlderListing)
{
    test::PacedVirtualTime time(2);
    // Nothing stored and nothing journaled yet: settled, with nothing to show.
    EXPECT_TRUE(test::runSync(checkpoints->refreshRecoveryBundleInventory(false, true, {})));
    EXPECT_EQ(engine->liveState().get().latestRecoveryBundleUploadStatus, "Not created");
    EXPECT_EQ(engine->liveState().get().recoveryBundlePruneStatus, "No recovery bundles");
    EXPECT_EQ(engine->liveState().get().recoveryReferenceProtectionStatus, "No confirmed recovery bundles");

    stagePendingSnapshot("notes.txt", "inventory");
    (void)test::runSync(BackupEngineControllerTestAccess::publishPendingSnapshot(
        *engine, BackupEngineSnapshotPublicationReason::manualForced));
    // A cleanup that had to wait for this anchor said so; once it confirms, the warning goes.
    const std::string waiting = "Recovery cleanup safety failed. Recovery generation 1 is still broadcasted; "
                                "destructive cleanup will retry after confirmation.";
    BackupEngineControllerTestAccess::changeLiveState(
        *engine, [&](BackupEngineLiveState& state) { state.lastErrorDescription = waiting; });
    confirmNewestAnchors();
    EXPECT_FALSE(engine->liveState().get().lastErrorDescription);
    EXPECT_TRUE(std::count(engineLog.begin(), engineLog.end(),
                           "Recovery anchor generation 1 confirmed after an earlier timeout; cleared the stale "
                           "recovery warning."));
    // Any other failure stays.
    BackupEngineControllerTestAccess::changeLiveState(*engine, [](BackupEngineLiveState& state) {
        state.lastErrorDescription = "Scan failed. Disk gone.";
    });
    ASSERT_EQ(test::runSync(checkpoints->refreshRecoveryAnchorStatus({})), "confirmed");
    EXPECT_EQ(engine->liveState().get().lastErrorDescription, "Scan failed. Disk gone.");
    // A relaunch: the live state starts empty and the journal is loaded again.
    BackupEngineControllerTestAccess::changeLiveState(
        *engine, [](BackupEngineLiveState& state) { state = BackupEngineLiveState{}; });
    BackupEngineControllerTestAccess::loadRecoveryAnchorJournal(*engine);
    EXPECT_EQ(engine->liveState().get().latestRecoveryAnchorStatus, "confirmed");
    EXPECT_EQ(engine->liveState().get().latestRecoveryBundleGeneration, 1);

    EXPECT_TRUE(test::runSync(checkpoints->refreshRecoveryBundleInventory(false, true, {})));
    auto state = engine->liveState().get();
    EXPECT_EQ(state.latestRecoveryBundleKey, "_tessellarium/recovery/generation-000001.tsr");
    EXPECT_EQ(state.latestRecoveryBundleUploadStatus, "Durable");
    EXPECT_EQ(state.availableRecoveryBundleObjectCount, 1);
    EXPECT_EQ(state.retainedRecoveryBundleCount, 1);
    EXPECT_EQ(state.recoveryBundlePruneStatus, "Retained latest 1");
    // Nothing was authenticated yet: the journal's confirmed generation is shown, not yet verified.
    EXPECT_EQ(state.recoveryReferenceProtectionStatus,
              "Confirmed checkpoints found; deep verification waits for idle maintenance");
    EXPECT_EQ(state.recoveryProtectedGenerations, std::vector<std::int64_t>{1});

    // The engine already knew of a newer generation than the bucket lists: nothing goes back.
    BackupEngineControllerTestAccess::changeLiveState(
        *engine, [](BackupEngineLiveState& state) { state.latestRecoveryBundleGeneration = 3; });
    EXPECT_FALSE(test::runSync(checkpoints->refreshRecoveryBundleInventory(true, true, {})));
    state = engine->liveState().get();
    EXPECT_EQ(state.latestRecoveryBundleGeneration, 3);
    EXPECT_FALSE(state.latestRecoveryBundleKey);
    EXPECT_EQ(state.latestRecoveryBundleUploadStatus, "Unavailable");
    EXPECT_EQ(state.recoveryBundlePruneStatus, "Latest recovery bundle unavailable");
    EXPECT_TRUE(std::count(
        engineLog.begin(), engineLog.end(),
        "Recovery bundle inventory listed generation 1, but the durable journal expects generation "
        "3. Confirmed fallback bundles remain protected while reconciliation retries later."));

    // A daemon whose chain is not in step: no inventory at all.
    service->updateLiveState([](RenterdLiveState& s) { s.isConsensusSynced = false; });
    EXPECT_FALSE(test::runSync(checkpoints->refreshRecoveryBundleInventory(true, false, {})));
}

TEST_F(RecoveryCheckpoints, ABundleIsReadStraightFromItsHostsOnceMoreAfterAFailureAndNeverThroughAnotherPath)
{
    test::PacedVirtualTime time(2);
    stagePendingSnapshot("notes.txt", "read back");
    (void)test::runSync(BackupEngineControllerTestAccess::publishPendingSnapshot(
        *engine, BackupEngineSnapshotPublicationReason::manualForced));
    confirmNewestAnchors();

    // One failed read from the hosts: tried once more after 2 s, and the bundle is found.
    daemon->failRoute("POST", "/api/worker/pinned/download", 500, "host unreachable", 1);
    EXPECT_EQ(
        test::runSync(checkpoints->discoverRecoveryAnchor(seed, "Seed recovery", {})).locator.generation, 1);

    // Reads from the hosts that keep failing end with both attempts named; the daemon's object index,
    // which a new installation does not have, is never tried in their place.
    daemon->failRoute("POST", "/api/worker/pinned/download", 500, "host unreachable", -1);
    engineLog.clear();
    const auto failure = test::failureTextOf<BackupEngineError>(
        [&] { (void)test::runSync(checkpoints->discoverRecoveryAnchor(seed, "Seed recovery", {})); });
    const std::string pinned =
        "Seed recovery failed. Pinned direct-host recovery failed for compact generation 1. "
        "Tessellarium will retry/fail clearly instead of falling back to metadata import or "
        "split/bootstrap recovery. ";
    EXPECT_NE(
        failure.find(
            "generation 1: Seed recovery failed. Recovery bundle verification failed after 2 attempt(s). "
            "attempt 1: " +
            pinned),
        std::string::npos)
        << failure;
    // The failure list keeps each candidate's text to 512 characters: the second attempt's own words are
    // past them, the count of attempts above says it was made.
    EXPECT_TRUE(failure.ends_with(" [truncated]")) << failure;
    EXPECT_FALSE(std::any_of(engineLog.begin(), engineLog.end(), [](const std::string& line) {
        return line.starts_with("Reading recovery bundle generation ");
    }));
}

} // namespace
} // namespace tess
