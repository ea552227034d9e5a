/*
 * Exercises how the engine decides that a pending snapshot is ready, and the watcher that
 * publishes it once it is. Tests set what the status evaluation returns in runs->status and what a
 * publication does in runs->publish, then read back the recorded calls. Readiness tests suspend
 * run scheduling and call the evaluation directly. Watcher tests move a test clock in steps of
 * five seconds or more and drain the event loop after each move, because the watcher's coroutine
 * makes progress only there.
 */
#include "tests/engine/RunsTestSupport.h"

#include "core/runtime/Continuation.h"
#include "tests/support/BackupEngineControllerTestAccess.h"

#include <fstream>

namespace tess {
namespace {

namespace fs = std::filesystem;

// Builds a pending state at version 1 with no entries. The version matters to the save test, which
// expects it to become 2 when a new fraction is stored.
BackupEnginePendingSnapshotState watchedPendingState(std::optional<double> fraction = std::nullopt)
{
    BackupEnginePendingSnapshotState state;
    state.version = 1;
    state.capturedAt = tess::now();
    state.firstPendingChangeAt = tess::now();
    state.lastScanFinishedAt = tess::now();
    state.sourceRoots = {"/data"};
    state.minimumSlabFillFraction = fraction;
    state.capturedRedundancySettings = {10, 30};
    return state;
}

struct PublicationReadiness : test::RunsFixture {
    fs::path pendingFile() const { return environment->program / "BackupEngine" / "PendingSnapshotState.json"; }
};

TEST_F(PublicationReadiness, AnUnchangedFractionWritesNothingAndANewOneIsSavedAsVersionTwo)
{
    auto& engine = launch();
    engine.runScheduling().setSuspendedForTests(true); // no watcher in this test
    // With no pending snapshot the result is empty, yet the status is still refreshed once, with
    // no state passed along.
    EXPECT_FALSE(test::runSync(BackupEngineControllerTestAccess::evaluatePendingSnapshotPublication(engine)));
    EXPECT_EQ(runs->statusRefreshes, 1);
    EXPECT_FALSE(runs->lastRefreshedState);

    engine.pendingSnapshot().hold(watchedPendingState(0.25));
    // The evaluated fraction equals the held 0.25, so nothing is saved: no file appears and the
    // version stays 1.
    runs->status = {false, 0.25};
    const auto status =
        test::runSync(BackupEngineControllerTestAccess::evaluatePendingSnapshotPublication(engine));
    ASSERT_TRUE(status);
    EXPECT_FALSE(fs::exists(pendingFile()));
    EXPECT_EQ(engine.pendingSnapshot().state()->version, 1);

    runs->status = {false, 0.5};
    (void)test::runSync(BackupEngineControllerTestAccess::evaluatePendingSnapshotPublication(engine));
    // 0.5 differs from the held 0.25, so the state is updated, raised to version 2 and written
    // out.
    EXPECT_EQ(engine.pendingSnapshot().state()->minimumSlabFillFraction, 0.5);
    EXPECT_EQ(engine.pendingSnapshot().state()->version, 2);
    std::ifstream in(pendingFile(), std::ios::binary);
    // The extra parentheses around the first iterator are needed: without them C++ reads this line
    // as a function declaration.
    const std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Decoding the file must give back exactly the state in memory, so a relaunch would load what
    // the engine was using.
    EXPECT_EQ(decodeBackupEnginePendingSnapshotState(bytes), *engine.pendingSnapshot().state());
}

TEST_F(PublicationReadiness, AFailedSaveKeepsTheStateOnDiskInMemory)
{
    auto& engine = launch();
    engine.runScheduling().setSuspendedForTests(true);
    engine.pendingSnapshot().hold(watchedPendingState(0.25));
    // A recorded fault makes the save fail, even though its kind is compaction and not the pending
    // snapshot.
    BackupEngineControllerTestAccess::persistedStateSafetyFaults(engine).record(
        BackupEnginePersistedStateSafetyFaultKind::compaction, "unreadable");
    runs->status = {true, 0.75};
    const auto status =
        test::runSync(BackupEngineControllerTestAccess::evaluatePendingSnapshotPublication(engine));
    ASSERT_TRUE(status);
    EXPECT_TRUE(status->isReadyToPublish);
    // The new fraction 0.75 could not be stored, so memory keeps 0.25 and does not run ahead of
    // the disk. The caller still gets the evaluated status, and the failure is noted once.
    EXPECT_EQ(engine.pendingSnapshot().state()->minimumSlabFillFraction, 0.25);
    EXPECT_EQ(BackupEngineControllerTestAccess::pendingSnapshotSaveFailures(engine).size(), 1u);
}

TEST_F(PublicationReadiness, DeferredFilesOrAnOpenMultipartBuildAreNeverReady)
{
    auto& engine = launch();
    engine.runScheduling().setSuspendedForTests(true);
    runs->status = {true, std::nullopt};
    // A ready status is not enough: without a pending snapshot there is nothing to finalize.
    EXPECT_FALSE(
        test::runSync(BackupEngineControllerTestAccess::isPendingSnapshotReadyForAutomaticFinalize(engine)));
    engine.pendingSnapshot().hold(watchedPendingState());
    EXPECT_TRUE(
        test::runSync(BackupEngineControllerTestAccess::isPendingSnapshotReadyForAutomaticFinalize(engine)));

    auto state = engine.liveState().get();
    state.currentFlowDeferredPayloadFileCount = 1;
    BackupEngineControllerTestAccess::publishLiveState(engine, state);
    // Taken after the successful check, so the comparison at the end shows that the two refusals
    // below did not evaluate the status at all.
    const int evaluations = runs->statusEvaluations;
    EXPECT_FALSE(
        test::runSync(BackupEngineControllerTestAccess::isPendingSnapshotReadyForAutomaticFinalize(engine)));
    // The deferred count goes back to zero so that the open multipart build is the only thing left
    // to block readiness.
    state.currentFlowDeferredPayloadFileCount = 0;
    BackupEngineControllerTestAccess::publishLiveState(engine, state);
    BackupEngineControllerTestAccess::multipartBuilds(engine).put("/data/big",
                                                                  BackupEngineMultipartBuildState{});
    EXPECT_FALSE(
        test::runSync(BackupEngineControllerTestAccess::isPendingSnapshotReadyForAutomaticFinalize(engine)));
    EXPECT_EQ(runs->statusEvaluations, evaluations);
}

// The missing payloads are counted again whenever the pending snapshot's entries or the published
// snapshots' index changed, and not otherwise: the readiness check after the pass's evaluation would
// count a large tree's entries a second time for nothing, and a count kept past a change would show
// and publish against the wrong figures.
TEST_F(PublicationReadiness, MissingPayloadsAreCountedAgainOnceTheEntriesOrTheIndexChanged)
{
    auto& engine = launch();
    engine.runScheduling().setSuspendedForTests(true);
    const auto file = [](std::string path, std::int64_t size, std::string key) {
        BackupEngineSnapshotEntry entry;
        entry.path = std::move(path);
        entry.kind = BackupEngineSnapshotEntryKind::file;
        entry.size = size;
        entry.payloadKey = std::move(key);
        return entry;
    };
    // Clears the recorded figures before asking. An empty result then means that nothing was
    // evaluated, not that an older value was left behind.
    const auto missing = [&] {
        runs->lastEvaluatedMissing.reset();
        (void)test::runSync(BackupEngineControllerTestAccess::evaluatePendingSnapshotPublication(engine));
        return runs->lastEvaluatedMissing;
    };
    // Builds an index that references just these keys and installs it in place of the previous
    // one. finish() comes after the last key is added and before the index is handed over.
    const auto installReferencing = [&](std::vector<std::string> keys) {
        BackupEngineLocalManifestIndex index;
        for (const auto& key : keys)
            index.referencedPayloadKeys.add(key);
        index.referencedPayloadKeys.finish();
        BackupEngineControllerTestAccess::manifestIndex(engine).install(std::move(index), {});
    };
    using Missing = std::optional<std::pair<std::uint64_t, std::int64_t>>;

    auto state = watchedPendingState();
    state.entries = {file("/a", 10, "payload_a"), file("/b", 20, "payload_b")};
    engine.pendingSnapshot().hold(state);
    // The pair is bytes first, then payloads: 10 + 20 bytes in two payloads, none of them
    // referenced by the index yet.
    EXPECT_EQ(missing(), Missing(std::pair(30u, 2)));
    // Nothing changed: the same figures, however often asked (the readiness check asks again).
    EXPECT_EQ(missing(), Missing(std::pair(30u, 2)));
    runs->status = {true, std::nullopt};
    runs->lastEvaluatedMissing.reset();
    EXPECT_TRUE(
        test::runSync(BackupEngineControllerTestAccess::isPendingSnapshotReadyForAutomaticFinalize(engine)));
    EXPECT_EQ(runs->lastEvaluatedMissing, Missing(std::pair(30u, 2)));

    // A published snapshot now references one of them.
    installReferencing({"payload_b"});
    // payload_b is no longer missing, which leaves the 10 bytes of payload_a.
    EXPECT_EQ(missing(), Missing(std::pair(10u, 1)));
    // Another pending snapshot with a third file.
    state.entries.push_back(file("/c", 40, "payload_c"));
    engine.pendingSnapshot().hold(state);
    // payload_a with 10 bytes and payload_c with 40 are missing; payload_b is still referenced.
    EXPECT_EQ(missing(), Missing(std::pair(50u, 2)));
    // The same count of entries, one file's key and size changed.
    state.entries[0] = file("/a", 11, "payload_b");
    engine.pendingSnapshot().hold(state);
    // There are still three entries, so comparing their number would miss this change. Both /a and
    // /b now use the referenced payload_b, leaving only the 40 bytes of payload_c.
    EXPECT_EQ(missing(), Missing(std::pair(40u, 1)));
    // The index installed again, now referencing nothing (the two files of one key count it once).
    installReferencing({});
    // Bytes are summed per file, 11 + 20 + 40 = 71, while payloads are counted per key, payload_b
    // and payload_c, which makes 2.
    EXPECT_EQ(missing(), Missing(std::pair(71u, 2)));
    // Gone and back as it was: counted from what is held now.
    engine.pendingSnapshot().forget();
    EXPECT_EQ(missing(), std::nullopt);
    engine.pendingSnapshot().hold(state);
    EXPECT_EQ(missing(), Missing(std::pair(71u, 2)));
}

struct FinalizeWatcher : test::RunsFixture {};

TEST_F(FinalizeWatcher, WaitsInFiveSecondStepsUntilReadyThenPublishesOnce)
{
    auto& engine = launch();
    engine.pendingSnapshot().hold(watchedPendingState());
    // The publication drops the pending snapshot and then starts the watcher again from inside the
    // watcher's own call. With nothing pending, that must not leave a watcher running.
    runs->publish = [&](std::string) -> QCoro::Task<void> {
        engine.pendingSnapshot().forget();
        BackupEngineControllerTestAccess::startPendingSnapshotFinalizeWatcher(engine);
        co_return;
    };
    BackupEngineControllerTestAccess::startPendingSnapshotFinalizeWatcher(engine);
    test::drainEventLoop();
    EXPECT_TRUE(BackupEngineControllerTestAccess::pendingSnapshotFinalizeWatcherTask(engine).isValid());
    // The first evaluation happens without any clock movement; the wait comes after it.
    const int first = runs->statusEvaluations;
    EXPECT_GE(first, 1);
    clock->advance(std::chrono::seconds(5));
    test::drainEventLoop();
    EXPECT_GT(runs->statusEvaluations, first);
    // The status is not ready so far, so these passes only evaluate.
    EXPECT_TRUE(runs->publications.empty());

    runs->status = {true, std::nullopt};
    clock->advance(std::chrono::seconds(5));
    test::drainEventLoop();
    EXPECT_EQ(runs->publications, std::vector<std::string>{"scanQueueDrained"});
    // One more step gives a leftover watcher the chance to show itself before the task is checked.
    clock->advance(std::chrono::seconds(5));
    test::drainEventLoop();
    EXPECT_FALSE(BackupEngineControllerTestAccess::pendingSnapshotFinalizeWatcherTask(engine).isValid());
}

TEST_F(FinalizeWatcher, DeferredFilesOrARestoreKeepItFromRunning)
{
    auto& engine = launch();
    engine.pendingSnapshot().hold(watchedPendingState());
    auto state = engine.liveState().get();
    state.currentFlowDeferredPayloadFileCount = 2;
    BackupEngineControllerTestAccess::publishLiveState(engine, state);
    // With deferred files the start call does nothing, so there is no task even before the event
    // loop runs.
    BackupEngineControllerTestAccess::startPendingSnapshotFinalizeWatcher(engine);
    EXPECT_FALSE(BackupEngineControllerTestAccess::pendingSnapshotFinalizeWatcherTask(engine).isValid());

    state.currentFlowDeferredPayloadFileCount = 0;
    BackupEngineControllerTestAccess::publishLiveState(engine, state);
    BackupEngineControllerTestAccess::startPendingSnapshotFinalizeWatcher(engine);
    EXPECT_TRUE(BackupEngineControllerTestAccess::pendingSnapshotFinalizeWatcherTask(engine).isValid());
    state.isRestoring = true;
    BackupEngineControllerTestAccess::publishLiveState(engine, state);
    // Starting during a restore also ends the watcher that is already running: its task is gone as
    // soon as the call returns.
    BackupEngineControllerTestAccess::startPendingSnapshotFinalizeWatcher(engine);
    EXPECT_FALSE(BackupEngineControllerTestAccess::pendingSnapshotFinalizeWatcherTask(engine).isValid());
    // Lets the cancelled coroutine run to its end before the fixture is torn down.
    test::drainEventLoop();
}

TEST_F(FinalizeWatcher, ATransientFailureRetriesAndASafetyFailureStopsAfterRecordingIt)
{
    auto& engine = launch();
    engine.pendingSnapshot().hold(watchedPendingState());
    runs->status = {true, std::nullopt};
    BackupEngineControllerTestAccess::startPendingSnapshotFinalizeWatcher(engine);
    test::drainEventLoop();
    ASSERT_EQ(runs->publications.size(), 1u); // the default: the daemon is not ready
    // A failure that may pass keeps the watcher alive, and it tries again one five-second step
    // later.
    clock->advance(std::chrono::seconds(5));
    test::drainEventLoop();
    EXPECT_EQ(runs->publications.size(), 2u);

    runs->publish = [](std::string) -> QCoro::Task<void> {
        throw BackupEngineError::stageFailed("Durable snapshot publication", "The manifest did not verify.");
        // Never reached, but it makes the lambda a coroutine. Without it the exception would be
        // thrown at the call itself instead of arriving through the awaited task.
        co_return;
    };
    clock->advance(std::chrono::seconds(5));
    test::drainEventLoop();
    EXPECT_EQ(runs->publications.size(), 3u);
    // The shown text is the stage name, then "failed.", then the message given to stageFailed.
    EXPECT_EQ(engine.liveState().get().lastErrorDescription,
              "Durable snapshot publication failed. The manifest did not verify.");
    EXPECT_EQ(loggedCount("Paused automatic snapshot finalization after a non-transient safety error. The pending "
                          "snapshot remains intact and can be retried by a new scan or after relaunch."),
              1);
    EXPECT_FALSE(BackupEngineControllerTestAccess::pendingSnapshotFinalizeWatcherTask(engine).isValid());
    // Thirty seconds is six waiting steps, enough for a watcher that was still alive to publish
    // again.
    clock->advance(std::chrono::seconds(30));
    test::drainEventLoop();
    EXPECT_EQ(runs->publications.size(), 3u);
}

TEST_F(FinalizeWatcher, ACancelledWatcherEndsItsPublicationBeforeANewOnePublishes)
{
    auto& engine = launch();
    engine.pendingSnapshot().hold(watchedPendingState());
    runs->status = {true, std::nullopt};
    // Holds the first publication open until the test resumes it, so that a second watcher can be
    // started meanwhile.
    auto release = std::make_shared<Continuation<void>>();
    int inFlight = 0;
    int mostAtOnce = 0;
    // A coroutine lambda reaches its captures through the closure object, so that closure must
    // outlive a publication that is suspended here.
    runs->publish = [&, release](std::string) -> QCoro::Task<void> {
        ++inFlight;
        mostAtOnce = std::max(mostAtOnce, inFlight);
        // Only a publication that starts before the release waits. Later ones pass straight
        // through and fail as not ready.
        if (inFlight == 1 && !release->isResumed()) {
            Continuation<void> gate = *release;
            co_await gate;
        }
        --inFlight;
        throw BackupEngineError::withText(BackupEngineError::Kind::renterdNotReady, "Not ready.");
    };
    BackupEngineControllerTestAccess::startPendingSnapshotFinalizeWatcher(engine);
    test::drainEventLoop();
    ASSERT_EQ(runs->publications.size(), 1u);
    // Stops the run while its publication is still suspended, then starts a new watcher beside the
    // unfinished one.
    BackupEngineControllerTestAccess::stopRunPresentation(engine, "Stopped.");
    BackupEngineControllerTestAccess::startPendingSnapshotFinalizeWatcher(engine);
    test::drainEventLoop();
    // Four waiting steps pass, and the new watcher must not publish in any of them.
    clock->advance(std::chrono::seconds(20));
    test::drainEventLoop();
    EXPECT_EQ(runs->publications.size(), 1u); // the new watcher waits for the old one
    release->resume();
    test::drainEventLoop();
    clock->advance(std::chrono::seconds(5));
    test::drainEventLoop();
    // At least one more publication has to follow the release; the exact number is left open. The
    // next check, a peak of one at a time, is the rule this test protects.
    EXPECT_GE(runs->publications.size(), 2u);
    EXPECT_EQ(mostAtOnce, 1);
    // The publication keeps failing as not ready, so the watcher would go on retrying. It is
    // cancelled and drained here because the publish lambda refers to counters local to this test.
    BackupEngineControllerTestAccess::cancelPendingSnapshotFinalizeWatcher(engine);
    test::drainEventLoop();
}

} // namespace
} // namespace tess
