/*
 * Drives a launched backup engine through its test-access door and judges each helper by what it
 * leaves behind: the live state, files, log lines, queued jobs and the operation gate. Where a
 * helper needs a particular situation, a test edits a copy of the live state and publishes it, and
 * takes a new copy once a helper's own changes matter. The fixtures build on one another, and the
 * publication and reset tests share one builder of pending snapshots. Scheduling is suspended
 * before such a snapshot is held. Publication refusals are told apart by their text, which shows
 * how far the publication got.
 */
#include "tests/engine/RunsTestSupport.h"

#include "tests/support/BackupEngineControllerTestAccess.h"
#include "tests/support/Failures.h"

#include <fstream>

namespace tess {
namespace {

namespace fs = std::filesystem;
using RunPhase = BackupEngineRunJournalPhase;

struct RunHelpers : test::RunsFixture {
    // Builds the path only, so it also serves to check that a file is gone.
    fs::path engineFile(const char* name) const { return environment->program / "BackupEngine" / name; }
};

// Upload speed is the bytes sent divided by the seconds since the flow's start: 5,000,000 bytes
// over 10 s show as 500,000 per second. The restore part sets no start and expects 3,000 bytes to
// show as 3,000 per second, the figure for one elapsed second.
TEST_F(RunHelpers, FlowAndRestoreSpeedsMeasureFromTheirOwnStartAndDropToZeroWhenIdle)
{
    auto& engine = launch();
    // One fixed instant serves every call, so the elapsed time is exactly 10 s and the update time
    // can be compared for equality.
    const auto now = tess::now();
    auto state = engine.liveState().get();
    state.isRunningBackup = true;
    state.currentUploadTotalBytes = 10'000'000;
    BackupEngineControllerTestAccess::publishLiveState(engine, state);
    // A flow that has moved nothing publishes nothing.
    BackupEngineControllerTestAccess::updateUploadFlowSpeedPresentation(engine, now);
    EXPECT_FALSE(engine.liveState().get().currentFlowUploadSpeedUpdatedAt);

    // The flow's start is kept in the samples, apart from the live state. They are read, changed
    // and stored back whole, so the other samples keep their values.
    auto samples = BackupEngineControllerTestAccess::uploadProgressSamples(engine);
    samples.currentUploadStartedAt = now - std::chrono::seconds(10);
    BackupEngineControllerTestAccess::storeUploadProgressSamples(engine, samples);
    state.currentUploadBytesSent = 5'000'000;
    BackupEngineControllerTestAccess::publishLiveState(engine, state);
    BackupEngineControllerTestAccess::updateUploadFlowSpeedPresentation(engine, now);
    EXPECT_DOUBLE_EQ(engine.liveState().get().currentFlowUploadSpeedBytesPerSecond, 500'000);
    EXPECT_EQ(engine.liveState().get().currentFlowUploadSpeedUpdatedAt, now);

    // A new copy is needed here: the older one was made before the speed was worked out, and
    // publishing it would blank the speed before the helper had a chance to.
    state = engine.liveState().get();
    state.isRunningBackup = false;
    state.currentUploadTotalBytes = 0;
    BackupEngineControllerTestAccess::publishLiveState(engine, state);
    BackupEngineControllerTestAccess::updateUploadFlowSpeedPresentation(engine, now);
    EXPECT_EQ(engine.liveState().get().currentFlowUploadSpeedBytesPerSecond, 0);
    EXPECT_FALSE(engine.liveState().get().currentFlowUploadSpeedUpdatedAt);
    // The start held beside the live state has to go as well, or it would remain as the start of a
    // flow that is over.
    EXPECT_FALSE(BackupEngineControllerTestAccess::currentFlowUploadEffectiveStartedAt(engine));

    state.isRestoring = true;
    state.currentRestoreProcessedBytes = 3'000;
    BackupEngineControllerTestAccess::publishLiveState(engine, state);
    BackupEngineControllerTestAccess::updateRestoreSpeedPresentation(engine, now);
    EXPECT_DOUBLE_EQ(engine.liveState().get().currentRestoreSpeedBytesPerSecond, 3'000);
}

TEST_F(RunHelpers, ScanProgressOfAnotherScanChangesNothingAndAStopKeepsTheActivityText)
{
    auto& engine = launch();
    // The token is the scan's identity. A second token made on the spot stands for another scan,
    // although both objects are alike in content.
    const auto token = std::make_shared<BackupEngineSourceScanCancellationToken>();
    engine.runScheduling().beginSourceScan(token);
    auto state = engine.liveState().get();
    state.isRunningBackup = state.isScanningSources = true;
    BackupEngineControllerTestAccess::publishLiveState(engine, state);

    // Comparing the whole state catches a change in any field, not just in the counts and the path
    // that the foreign progress carries.
    const auto before = engine.liveState().get();
    BackupEngineControllerTestAccess::applySourceScanProgress(
        engine, {9, 5, 4, "/old"}, std::make_shared<BackupEngineSourceScanCancellationToken>());
    EXPECT_EQ(engine.liveState().get(), before);

    // The first figure is the visited item count, which the text repeats. With no path to name,
    // the text speaks of preparing protected items.
    BackupEngineControllerTestAccess::applySourceScanProgress(engine, {12, 8, 4, ""}, token);
    EXPECT_EQ(engine.liveState().get().activityDescription,
              "Scanning 12 item(s): preparing protected items.");
    // While a stop is under way the count and the path still follow the progress, 20 items and
    // /data/a, but the text stays at the 12 items of the step before. A new text here would cover
    // whatever the stop wants to show.
    state = engine.liveState().get();
    state.isStoppingSourceScan = true;
    BackupEngineControllerTestAccess::publishLiveState(engine, state);
    BackupEngineControllerTestAccess::applySourceScanProgress(engine, {20, 15, 5, "/data/a"}, token);
    EXPECT_EQ(engine.liveState().get().currentSourceScanVisitedItemCount, 20);
    EXPECT_EQ(engine.liveState().get().currentSourceScanPath, "/data/a");
    EXPECT_EQ(engine.liveState().get().activityDescription,
              "Scanning 12 item(s): preparing protected items.");
}

TEST_F(RunHelpers, AnUnreadableRunJournalIsKeptWhenARunIsCleared)
{
    auto& engine = launch();
    // A real record comes first, so that both the file and the memory have something to lose.
    BackupEngineControllerTestAccess::recordRunJournalPhase(engine, RunPhase::scanning,
                                                            "Preparing the manual scan pass.", std::nullopt);
    ASSERT_TRUE(fs::exists(engineFile("RunJournalState.json")));
    // The fault is recorded by hand and the file itself stays well formed, so it is the recorded
    // fault, not the file's content, that keeps the journal from being cleared.
    BackupEngineControllerTestAccess::persistedStateSafetyFaults(engine).record(
        BackupEnginePersistedStateSafetyFaultKind::runJournal, "unreadable");
    BackupEngineControllerTestAccess::finishSafelyStoppedSourceScan(engine);
    EXPECT_TRUE(fs::exists(engineFile("RunJournalState.json")));
    EXPECT_TRUE(BackupEngineControllerTestAccess::runJournalState(engine));
    EXPECT_EQ(loggedCount("Preserved the unreadable Backup run journal instead of clearing it."), 1);

    // The same call with the fault gone removes both the file and the record, which shows that
    // nothing else was holding them.
    BackupEngineControllerTestAccess::persistedStateSafetyFaults(engine).clearAll();
    BackupEngineControllerTestAccess::finishSafelyStoppedSourceScan(engine);
    EXPECT_FALSE(fs::exists(engineFile("RunJournalState.json")));
    EXPECT_FALSE(BackupEngineControllerTestAccess::runJournalState(engine));
}

TEST_F(RunHelpers, FinalizeProgressNeverGoesBackButAlwaysTakesTheNewText)
{
    auto& engine = launch();
    using Stage = BackupEngineFinalizePresentationStage;
    // The steps run in order on one engine, and each shown value depends on those before it: 0.8
    // is taken, 0.5 leaves 0.8, 1.7 is capped at 1.0, and -0.2 leaves 1.0.
    const struct {
        double fraction;
        double shown;
    } steps[] = {{0.8, 0.8}, {0.5, 0.8}, {1.7, 1.0}, {-0.2, 1.0}};
    int index = 0;
    for (const auto& step : steps) {
        // Each step has a text of its own, so a text left over from the step before would be
        // noticed even where the fraction stands still.
        const std::string text = "step " + std::to_string(index++);
        BackupEngineControllerTestAccess::advanceFinalizeProgress(engine, text, Stage::recoveryBundle,
                                                                  step.fraction);
        EXPECT_EQ(engine.liveState().get().currentFinalizeProgressFraction, step.shown) << text;
        EXPECT_EQ(engine.liveState().get().currentFinalizeProgressText, text);
    }
}

struct PublicationAdmission : RunHelpers {};

// A pending snapshot of one source root whose three times are all the present. It carries no
// provisional manifest key, and that decides what a missing payload leads to: a rescan without the
// key, an integrity fault with it.
BackupEnginePendingSnapshotState pendingWithPayloads(std::vector<std::string> keys)
{
    BackupEnginePendingSnapshotState state;
    state.capturedAt = state.firstPendingChangeAt = state.lastScanFinishedAt = tess::now();
    state.sourceRoots = {"/data"};
    state.pendingPayloadKeys.assign(keys.begin(), keys.end());
    state.capturedRedundancySettings = {10, 30};
    return state;
}

TEST_F(PublicationAdmission, RefusalsBeforeTheGateChangeNothing)
{
    auto& engine = launch();
    engine.runScheduling().setSuspendedForTests(true);
    // Runs one publication to its end and lets its failure out, so that failureTextOf can return
    // the text.
    const auto publish = [&] {
        (void)test::runSync(BackupEngineControllerTestAccess::publishPendingSnapshot(
            engine, BackupEngineSnapshotPublicationReason::manualForced));
    };

    // Nothing is held yet, so this is the earliest refusal, and the live state has to come out
    // equal in every field.
    const auto before = engine.liveState().get();
    EXPECT_EQ(test::failureTextOf(publish),
              "Pending snapshot publication failed. No pending unpublished snapshot is available.");
    EXPECT_EQ(engine.liveState().get(), before);

    // Payloads missing remotely: a rescan is arranged before the gate is touched.
    runs->payloadKeys = {"payload_a"};
    // Two payloads are held and one is listed remotely, which makes the 1 payload still to upload
    // in the log line below.
    engine.pendingSnapshot().hold(pendingWithPayloads({"payload_a", "payload_b"}));
    EXPECT_EQ(test::failureTextOf(publish), "The incomplete pending Backup was preserved and an automatic rescan was "
                                            "scheduled.");
    // An idle gate shows that the refusal left no reservation behind, which would block the rescan
    // it has just arranged.
    EXPECT_EQ(gate->state().activeKind, TessellariumOperationKind::idle);
    EXPECT_TRUE(engine.runScheduling().hasRecoveredDeferredQueueContinuation());
    EXPECT_EQ(loggedCount("Recovered an incomplete Backup queue with 1 payload(s) still to upload. Tessellarium will "
                          "rescan and continue automatically."),
              1);

    // With a provisional manifest the same gap is an integrity fault, never a rescan.
    auto provisional = *engine.pendingSnapshot().state();
    // Only the manifest key is added. The payloads and the remote listing stay as they were, so
    // the different outcome comes from the key alone.
    provisional.provisionalManifestKey = "manifest_20260307120000_00000000000000000000000000000000.json.lzfse";
    engine.pendingSnapshot().hold(provisional);
    // Only the beginning is compared, because the message goes on inside the bracket.
    EXPECT_TRUE(test::failureTextOf(publish).starts_with(
        "Pending Backup payload integrity failed. The interrupted Backup has a provisional manifest ("));
    EXPECT_TRUE(BackupEngineControllerTestAccess::persistedStateSafetyFaults(engine).contains(
        BackupEnginePersistedStateSafetyFaultKind::pendingPayloadIntegrity));
}

// The failure text tells which listing was judged. The daemon's sentence is reached only if no
// payload counted as missing, so the listing begun ahead was used; the rescan sentence means that
// the present listing, with its gap, was used.
TEST_F(PublicationAdmission, TheQueueCheckJudgesTheListingBegunAheadOnceAndOnlyForItsPrefix)
{
    auto& engine = launch();
    engine.runScheduling().setSuspendedForTests(true);
    const std::string rescan =
        "The incomplete pending Backup was preserved and an automatic rescan was scheduled.";
    // Past the queue check, the daemon of this environment never becomes ready.
    VirtualClock::Install automatic{tess::now()};
    runs->figures.isProcessRunning = runs->figures.isApiResponsive = false;
    runs->figures.uploadReadinessDescription = "Still syncing.";
    const std::string pastTheCheck = "Ziz3 Oreve could not become ready for backup. Still syncing.";
    // Listed now, one payload is missing; the worker's listing begun ahead has both.
    runs->payloadKeys = {"payload_a"};
    // Each case after the first changes one thing about the listing begun ahead: the worker gives
    // none, the worker fails, the prefix differs, or the listing is dropped before use. Any of
    // these has to fall back to a listing made now.
    const struct {
        const char* name;
        std::optional<std::vector<std::string>> ahead;
        bool aheadFails;
        std::string aheadPrefix;
        bool droppedBefore;
        std::string failure;
    } cases[] = {
        {"the listing begun ahead", std::vector<std::string>{"payload_a", "payload_b"}, false, "payload_",
         false, pastTheCheck},
        {"no worker could list", std::nullopt, false, "payload_", false, rescan},
        {"the worker's listing failed", std::vector<std::string>{"payload_a", "payload_b"}, true, "payload_",
         false, rescan},
        {"begun for another prefix", std::vector<std::string>{"payload_a", "payload_b"}, false, "manifest_",
         false, rescan},
        {"dropped when its pass ended", std::vector<std::string>{"payload_a", "payload_b"}, false, "payload_",
         true, rescan},
    };
    for (const auto& c : cases) {
        // Held anew for each case, so that no case depends on what the publications before it did
        // to the snapshot.
        engine.pendingSnapshot().hold(pendingWithPayloads({"payload_a", "payload_b"}));
        std::vector<std::string> askedOnWorker;
        // The callback refers to this round's case and list, so it is replaced in each round and
        // must not outlive the loop.
        runs->keysOnWorker = [&](const std::string& prefix) {
            askedOnWorker.push_back(prefix);
            return c.ahead;
        };
        runs->keysOnWorkerFail = c.aheadFails;
        runs->listBackupObjectKeysAhead(c.aheadPrefix);
        if (c.droppedBefore)
            runs->dropBackupObjectKeysListedAhead();
        const auto publish = [&] {
            (void)test::runSync(BackupEngineControllerTestAccess::publishPendingSnapshot(
                engine, BackupEngineSnapshotPublicationReason::manualForced));
        };
        EXPECT_EQ(test::failureTextOf(publish), c.failure) << c.name;
        // The worker is asked once, with the prefix the listing was begun for, and the publication
        // itself puts no further question to it.
        EXPECT_EQ(askedOnWorker, std::vector<std::string>{c.aheadPrefix}) << c.name;
        // Used once: the next check lists anew and finds the gap.
        EXPECT_EQ(test::failureTextOf(publish), rescan) << c.name;
    }
    // The last callback refers to locals of a finished round; a call through it from here on would
    // read dead objects.
    runs->keysOnWorker = nullptr;
}

TEST_F(PublicationAdmission, AStandaloneDaemonThatIsNotReadyReleasesTheReservation)
{
    auto& engine = launch();
    engine.runScheduling().setSuspendedForTests(true);
    // With no payload keys there can be no gap, so the publication passes the queue check and gets
    // as far as the daemon.
    engine.pendingSnapshot().hold(pendingWithPayloads({}));
    // A daemon that runs and answers is still preparing; one that does neither could not become
    // ready. The readiness description is added to both sentences.
    const struct {
        bool running;
        const char* sentence;
    } cases[] = {
        {true, "Ziz3 Oreve is still preparing for backup. Still syncing."},
        {false, "Ziz3 Oreve could not become ready for backup. Still syncing."},
    };
    VirtualClock::Install automatic{tess::now()};
    for (const auto& c : cases) {
        runs->figures.isProcessRunning = runs->figures.isApiResponsive = c.running;
        runs->figures.uploadReadinessDescription = "Still syncing.";
        const auto before = engine.liveState().get();
        EXPECT_EQ(test::failureTextOf([&] {
                      (void)test::runSync(BackupEngineControllerTestAccess::publishPendingSnapshot(
                          engine, BackupEngineSnapshotPublicationReason::manualForced));
                  }),
                  c.sentence);
        // A reservation left in the gate would shut out later operations. The pending snapshot has
        // to stay held, so that a later attempt still has something to publish.
        EXPECT_EQ(gate->state().activeKind, TessellariumOperationKind::idle);
        EXPECT_FALSE(gate->state().pendingForegroundKind);
        EXPECT_EQ(engine.liveState().get().isRunningBackup, before.isRunningBackup);
        EXPECT_TRUE(engine.pendingSnapshot().state());
    }
}

struct RunStateReset : RunHelpers {
    // Due time of the first pending job of this kind, or nothing if none is queued.
    std::optional<std::chrono::system_clock::time_point> dueOf(TessellariumMaintenanceJobKind kind) const
    {
        for (const auto& job : coordinator.pendingJobSnapshots())
            if (job.kind == kind)
                return job.notBefore;
        return std::nullopt;
    }
};

TEST_F(RunStateReset, DiscardCleanupIsQueuedOnceForRememberedKeysAndNeverWhileSuspended)
{
    using JobKind = TessellariumMaintenanceJobKind;
    auto& engine = launch();
    // Without keys there is nothing to clean up, and no job is queued.
    BackupEngineControllerTestAccess::schedulePendingSnapshotDiscardCleanup(engine, {}, 300);
    EXPECT_FALSE(dueOf(JobKind::pendingSnapshotDiscardCleanup));

    // Taken before the clock moves. The second call comes 10 s later and would be due at 310 s if
    // it replaced the job; the due time has to stay at 300 s while the new key joins the first.
    const auto first = tess::now() + std::chrono::seconds(300);
    BackupEngineControllerTestAccess::schedulePendingSnapshotDiscardCleanup(engine, {"payload_a"}, 300);
    clock->advance(std::chrono::seconds(10));
    BackupEngineControllerTestAccess::schedulePendingSnapshotDiscardCleanup(engine, {"payload_b"}, 300);
    EXPECT_EQ(dueOf(JobKind::pendingSnapshotDiscardCleanup), first);
    EXPECT_EQ(BackupEngineControllerTestAccess::deferredDiscardKeys(engine).keys(),
              (std::set<std::string>{"payload_a", "payload_b"}));

    // One more call while suspended leaves no job, not even the one queued earlier, and its key is
    // not remembered.
    engine.runScheduling().setSuspendedForTests(true);
    BackupEngineControllerTestAccess::schedulePendingSnapshotDiscardCleanup(engine, {"payload_c"}, 300);
    EXPECT_FALSE(dueOf(JobKind::pendingSnapshotDiscardCleanup));
    EXPECT_FALSE(BackupEngineControllerTestAccess::deferredDiscardKeys(engine).keys().contains("payload_c"));
}

TEST_F(RunStateReset, AResetDropsTheRunsJobsAndStateAndShowsOnlyItsText)
{
    using JobKind = TessellariumMaintenanceJobKind;
    auto& engine = launch();
    engine.runScheduling().setSuspendedForTests(true);
    // A job body that ends at once. The jobs are due in 600 s and the clock is not moved, so they
    // are still pending when they are counted.
    const auto keep = [](std::stop_token) -> QCoro::Task<void> { co_return; };
    for (const auto kind : {JobKind::deferredCompaction, JobKind::backupRecoveryAndRetention,
                            JobKind::pendingSnapshotDeletion, JobKind::pendingSnapshotDiscardCleanup,
                            JobKind::commonDocumentsRetention})
        coordinator.schedule(kind, 600, keep);
    engine.pendingSnapshot().hold(pendingWithPayloads({"payload_a"}));
    (void)BackupEngineControllerTestAccess::queuePayloadKeysBeforeUpload(engine, {"payload_a"});
    auto state = engine.liveState().get();
    state.isRunningBackup = true;
    state.manifestCount = 4;
    BackupEngineControllerTestAccess::publishLiveState(engine, state);

    engine.resetRunState("Loading restored backup configuration.");
    // Of the five jobs only the retention of common documents is left, because it does not belong
    // to the run.
    ASSERT_EQ(coordinator.pendingJobSnapshots().size(), 1u);
    EXPECT_EQ(coordinator.pendingJobSnapshots().front().kind, JobKind::commonDocumentsRetention);
    EXPECT_FALSE(engine.pendingSnapshot().state());
    EXPECT_TRUE(engine.sourceFolders().get().empty());
    EXPECT_TRUE(BackupEngineControllerTestAccess::deferredDiscardKeys(engine).keys().empty());
    // The expected state is a default one with just the text set, so the running flag, the
    // manifest count and any other leftover would break the equality.
    BackupEngineLiveState expected;
    expected.activityDescription = "Loading restored backup configuration.";
    EXPECT_EQ(engine.liveState().get(), expected);
}

TEST_F(RunStateReset, TheStartupRecoveryArmsTheDeletionJobWhenItEndsOnlyWhenAsked)
{
    using JobKind = TessellariumMaintenanceJobKind;
    auto& engine = launch();
    // One deletion waits in the queue in both rounds, so the flag passed to the recovery is the
    // only thing that differs.
    BackupEngineControllerTestAccess::snapshotDeletionQueue(engine).enqueue(
        "manifest_20260101000000_Z.json.lzfse");
    for (const bool asked : {false, true}) {
        SCOPED_TRACE(asked ? "asked" : "not asked");
        // Starts each round without a deletion job, whoever queued it, so that a job found
        // afterwards comes from this round's recovery.
        coordinator.cancel(JobKind::pendingSnapshotDeletion);
        // The daemon never becomes ready here: the task ends without its reconciliation pass.
        engine.startStartupPendingSnapshotRecovery(asked);
        test::drainEventLoop();
        if (asked)
            EXPECT_EQ(dueOf(JobKind::pendingSnapshotDeletion), tess::now() + std::chrono::seconds(1));
        else
            EXPECT_FALSE(dueOf(JobKind::pendingSnapshotDeletion));
    }
}

} // namespace
} // namespace tess
