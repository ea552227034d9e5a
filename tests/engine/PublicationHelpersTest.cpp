/*
 * Exercises the engine's helpers around publishing a snapshot, and two free functions that digest
 * payload references and order anchor candidates. The controller tests mostly copy the live state,
 * change and publish the copy, call one helper, then look at the live state, the recorded faults
 * or the disk. Steps within a test build on each other, because shown progress, faults and the run
 * journal carry over from one call to the next. The journal tests look at both the file in the
 * engine directory and the state held in memory.
 */
#include "core/TessellariumActivityLogStore.h"
#include "core/TessellariumPathHelpers.h"
#include "core/runtime/Cancellation.h"
#include "engine/publication/BackupEnginePayloadReferenceInventory.h"
#include "platform/base/Crypto.h"
#include "tests/engine/RestoreControllerFixture.h"
#include "tests/support/BackupEngineControllerTestAccess.h"
#include "tests/support/Failures.h"
#include "tests/support/FileContents.h"
#include "tests/support/LockedFolder.h"

#include <cmath>

namespace tess {
namespace {

namespace fs = std::filesystem;
using Stage = BackupEngineFinalizePresentationStage;

using test::lockFolder;

struct PublicationHelpers : test::RestoreControllerFixture {
    // Fetches the live state at the time of the call, so an expectation placed after a helper sees
    // what that helper published.
    const BackupEngineLiveState& live() const { return controller->liveState().get(); }
};

TEST_F(PublicationHelpers, FinalizeProgressNeverGoesBackAndIsClamped)
{
    struct Step {
        double fraction;
        double shown;
    };
    // The rows depend on their order: 0.8 sets the mark, then 0.5, -0.2 and NaN all leave 0.8
    // showing, and 1.7 is cut to 1.0. NaN needs its own row because it compares false with any
    // number, so a plain comparison or clamp can let it through.
    const std::vector<Step> steps = {{0.8, 0.8}, {0.5, 0.8}, {-0.2, 0.8}, {NAN, 0.8}, {1.7, 1.0}};
    for (const auto& step : steps) {
        BackupEngineControllerTestAccess::advanceFinalizeProgress(*controller, "Step", Stage::recoveryBundle,
                                                                  step.fraction);
        EXPECT_EQ(live().currentFinalizeProgressFraction, step.shown) << step.fraction;
        EXPECT_EQ(live().currentFinalizePresentationStage, Stage::recoveryBundle);
    }
    // A fraction below the mark holds back only the bar: the text and the stage still move on to
    // the new step.
    BackupEngineControllerTestAccess::advanceFinalizeProgress(*controller, "Later", Stage::general, 0.1);
    EXPECT_EQ(live().currentFinalizeProgressText, "Later");
    EXPECT_EQ(live().currentFinalizePresentationStage, Stage::general);
}

TEST_F(PublicationHelpers, StopRuleEndOfPresentationAndTheRememberedFailure)
{
    // Suspension alone makes the check throw, as the end of this group shows, so it has to be
    // lifted before the other causes can be tested one at a time.
    controller->runScheduling().setSuspendedForTests(false);
    EXPECT_NO_THROW(BackupEngineControllerTestAccess::throwIfBackgroundWorkMustStop(*controller));
    std::stop_source stop;
    stop.request_stop();
    EXPECT_THROW(
        BackupEngineControllerTestAccess::throwIfBackgroundWorkMustStop(*controller, stop.get_token()),
        CancellationError);
    // A second controller shares the settings, environment and coordinator but gets a frozen gate.
    // It is unsuspended too, so the exception can come only from the freeze.
    TessellariumOwnerMutationFreezeGate frozen(std::nullopt);
    BackupEngineController frozenController(settings, environment, frozen, coordinator, true);
    frozenController.runScheduling().setSuspendedForTests(false);
    EXPECT_THROW(BackupEngineControllerTestAccess::throwIfBackgroundWorkMustStop(frozenController),
                 CancellationError);
    controller->runScheduling().setSuspendedForTests(true);
    EXPECT_THROW(BackupEngineControllerTestAccess::throwIfBackgroundWorkMustStop(*controller),
                 CancellationError);

    // The run ends while the engine is paused: nothing is scheduled.
    auto state = controller->liveState().get();
    // This is a copy of the live state. The changes below reach the controller only through
    // publishLiveState.
    state.isEnginePaused = true;
    state.isRunningBackup = true;
    state.isPublishingPendingSnapshot = true;
    state.queueDepth = 4;
    state.currentFinalizeProgressFraction = 0.7;
    state.nextScheduledBackupAt = tess::now();
    BackupEngineControllerTestAccess::publishLiveState(*controller, state);
    // With false, only the publishing flag is expected to drop and the run still counts as
    // running. With true, the run ends as well and the queue depth, the progress and its text go
    // back to their idle values.
    BackupEngineControllerTestAccess::endSnapshotPublicationPresentation(*controller, false);
    EXPECT_FALSE(live().isPublishingPendingSnapshot);
    EXPECT_TRUE(live().isRunningBackup);
    BackupEngineControllerTestAccess::endSnapshotPublicationPresentation(*controller, true);
    EXPECT_FALSE(live().isRunningBackup);
    EXPECT_EQ(live().queueDepth, 0);
    EXPECT_EQ(live().currentFinalizeProgressFraction, 0);
    EXPECT_EQ(live().currentFinalizeProgressText, "Waiting");
    EXPECT_FALSE(live().nextScheduledBackupAt);

    // A resolved failure leaves an unrelated error on screen.
    controller->runScheduling().recordUnresolvedFailure("old failure");
    // The copy is taken again after the failure was recorded, so publishing it does not put back
    // values from before the previous step.
    state = controller->liveState().get();
    state.lastErrorDescription = "something else";
    BackupEngineControllerTestAccess::publishLiveState(*controller, state);
    // The remembered failure is dropped either way, but the error on screen is cleared only when
    // its text equals that failure. Here "something else" differs from "old failure" and stays;
    // below, both are "shown failure" and the screen is cleared.
    BackupEngineControllerTestAccess::resolveUnresolvedBackupFailure(*controller);
    EXPECT_FALSE(controller->runScheduling().unresolvedFailure());
    EXPECT_EQ(live().lastErrorDescription, "something else");
    controller->runScheduling().recordUnresolvedFailure("shown failure");
    state = controller->liveState().get();
    state.lastErrorDescription = "shown failure";
    BackupEngineControllerTestAccess::publishLiveState(*controller, state);
    BackupEngineControllerTestAccess::resolveUnresolvedBackupFailure(*controller);
    EXPECT_FALSE(live().lastErrorDescription);
}

TEST(PayloadReferenceDigest, OrderFreeNamespacedAndSizeSensitive)
{
    using Ref = TessellariumPayloadReference;
    // Both references have the same key and differ only in namespace. They must stay two entries,
    // or one size would overwrite the other.
    const Ref backup{TessellariumPayloadNamespace::backup, "payload_a"};
    const Ref warp{TessellariumPayloadNamespace::warp, "payload_a"};
    BackupEnginePayloadReferenceSizes first;
    first[backup] = 5;
    first[warp] = -3;
    // Holds the same pairs as the first inventory, inserted the other way round, to show that
    // insertion order does not reach the digest.
    BackupEnginePayloadReferenceSizes second;
    second[warp] = -3;
    second[backup] = 5;
    EXPECT_EQ(payloadReferenceDigest(first), payloadReferenceDigest(second));
    // The exact text form: "backup|payload_a" NUL "5" LF "warp|payload_a" NUL "-3" LF.
    const std::string text = std::string("backup|payload_a") + '\0' + "5\n" + "warp|payload_a" + '\0' + "-3\n";
    std::string expected;
    // The digest is the SHA-256 hash written as hex pairs joined without a separator, 64
    // characters for 32 bytes.
    for (const auto& pair : hexDigitPairsOfSHA256Digest(crypto::sha256(std::string_view(text))))
        expected += pair;
    EXPECT_EQ(payloadReferenceDigest(first), expected);
    // A change in one size alone, 5 to 6 with the keys untouched, must give another digest.
    second[backup] = 6;
    EXPECT_NE(payloadReferenceDigest(first), payloadReferenceDigest(second));
    // An empty inventory still has a digest, always the same one, rather than an empty result or
    // an error.
    EXPECT_EQ(payloadReferenceDigest({}), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");

    BackupEngineSnapshotManifest manifest;
    BackupEngineSnapshotEntry whole;
    whole.payloadKey = "payload_whole";
    whole.storedSize = 9;
    BackupEngineSnapshotEntry split;
    // The first part names no namespace and the second names warp. The size counted for a part is
    // the third value: payload_w, given as 0 and 10, is looked up below as 10.
    split.payloadParts = {{"payload_p2", 10, 4, std::nullopt}, {"payload_w", 0, 10, TessellariumPayloadNamespace::warp}};
    manifest.entries = {whole, split};
    TessellariumWarpPayloadEntryView warpFile;
    warpFile.isFile = true;
    warpFile.payloadKey = "z";
    warpFile.storedSize = 1;
    const auto sizes = payloadReferenceSizes({manifest}, {warpFile});
    // Four keys: payload_whole, the parts payload_p2 and payload_w, and z from the warp file. The
    // split entry adds its parts and no key of its own.
    EXPECT_EQ(sizes.size(), 4u);
    EXPECT_EQ(sizes.at(Ref{TessellariumPayloadNamespace::backup, "payload_whole"}), 9);
    EXPECT_EQ(sizes.at(Ref{TessellariumPayloadNamespace::warp, "payload_w"}), 10);
}

TEST(AnchorCandidateOrder, NewerThenMoreEntriesThenFewerBytesThenNewerUpdate)
{
    // The comparison accepts this type local to the test, so it relies on the candidate's members
    // and not on one manifest class. The entries can be plain ints because only their number
    // differs between rows.
    struct Candidate {
        std::vector<int> entries;
        std::chrono::system_clock::time_point createdAt;
        std::chrono::system_clock::time_point updatedAt;
        std::int64_t totalPayloadByteCount = 0;
    };
    const std::chrono::system_clock::time_point t{};
    const std::chrono::seconds s(1);
    struct Row {
        Candidate a, b;
        bool aFirst;
    };
    // The early rows also give the winner a worse value on a later criterion. In the first, a is
    // one second newer and wins with one entry against two and 9 bytes against 1; in the second,
    // two entries beat one despite the 9 bytes. The last row is a full tie, where neither side may
    // precede the other, as a strict ordering for sorting requires.
    const std::vector<Row> rows = {
        {{{1}, t + s, t, 9}, {{1, 2}, t, t, 1}, true},
        {{{1, 2}, t, t, 9}, {{1}, t, t, 1}, true},
        {{{1}, t, t, 1}, {{1}, t, t, 9}, true},
        {{{1}, t, t + s, 1}, {{1}, t, t, 1}, true},
        {{{1}, t, t, 1}, {{1}, t, t, 1}, false},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(anchorCandidatePrecedes(row.a, row.b), row.aFirst);
        // Where a goes first, the swapped call must say no, or the order would contradict itself.
        if (row.aFirst) {
            EXPECT_FALSE(anchorCandidatePrecedes(row.b, row.a));
        }
    }
}

TEST_F(PublicationHelpers, JournalRemovalConfirmsAbsenceOrPreservesTheFile)
{
    const fs::path engine = BackupEngineControllerTestAccess::engineDirectoryURL(*controller);
    fs::create_directories(engine);
    // A file that was never there counts as removed: the call returns true and records no fault.
    EXPECT_TRUE(BackupEngineControllerTestAccess::removePersistedStateFile(
        *controller, engine / "Nothing.json", BackupEnginePersistedStateSafetyFaultKind::runJournal,
        "Backup run journal"));
    EXPECT_TRUE(BackupEngineControllerTestAccess::persistedStateSafetyFaults(*controller).empty());

    // A pending journal cleared while its fault is recorded stays, file and memory alike.
    BackupEnginePendingSnapshotState pending;
    pending.capturedAt = pending.firstPendingChangeAt = pending.lastScanFinishedAt = std::chrono::system_clock::time_point(
        std::chrono::seconds(1'800'000'000));
    pending.capturedRedundancySettings.minShards = 1;
    pending.capturedRedundancySettings.totalShards = 3;
    // The state is both saved to disk and held in memory, since the checks below look at the two
    // separately.
    controller->pendingSnapshot().save(pending);
    controller->pendingSnapshot().hold(pending);
    BackupEngineControllerTestAccess::persistedStateSafetyFaults(*controller)
        .record(BackupEnginePersistedStateSafetyFaultKind::pendingSnapshot, "kept");
    BackupEngineControllerTestAccess::clearPendingSnapshotState(*controller, false);
    EXPECT_TRUE(fs::exists(engine / "PendingSnapshotState.json"));
    EXPECT_TRUE(controller->pendingSnapshot().state());
    // Once the fault is gone, clearing takes away the file and the held state together.
    BackupEngineControllerTestAccess::persistedStateSafetyFaults(*controller).clearAll();
    BackupEngineControllerTestAccess::clearPendingSnapshotState(*controller, true);
    EXPECT_FALSE(fs::exists(engine / "PendingSnapshotState.json"));
    EXPECT_FALSE(controller->pendingSnapshot().state());

    // A file that cannot be removed (an immutable folder for root, a read-only one otherwise) stays and
    // is recorded as a fault.
    const fs::path locked = folder.path() / "locked";
    fs::create_directories(locked);
    // Deleting a file needs write permission on its folder, not on the file, so it is the folder
    // that gets locked.
    test::writeFileBytes(locked / "RunJournalState.json", std::string_view("{}"));
    // Where the folder cannot be locked, the removal would succeed and prove nothing, so the test
    // ends here.
    if (!lockFolder(locked, true))
        return;
    const bool removed = BackupEngineControllerTestAccess::removePersistedStateFile(
        *controller, locked / "RunJournalState.json", BackupEnginePersistedStateSafetyFaultKind::runJournal,
        "Backup run journal");
    // Unlocked straight after the call and before the checks, so the folder does not stay locked
    // when the test ends.
    lockFolder(locked, false);
    EXPECT_FALSE(removed);
    EXPECT_TRUE(fs::exists(locked / "RunJournalState.json"));
    // The faults were cleared above, so this one comes from the failed removal. Its text starts
    // with the label passed to the call; what follows the colon is left unchecked and only printed
    // on failure.
    const auto& fault = BackupEngineControllerTestAccess::persistedStateSafetyFaults(*controller)
                            .at(BackupEnginePersistedStateSafetyFaultKind::runJournal);
    EXPECT_TRUE(fault.starts_with("Backup run journal is unreadable and was preserved: ")) << fault;
}

TEST_F(PublicationHelpers, AResumedQueueRecordsItsWaitOrContinuesTheFeed)
{
    BackupEnginePendingSnapshotState pending;
    pending.provisionalManifestKey = "manifest_20270101000000_A.json.lzfse";
    fs::create_directories(BackupEngineControllerTestAccess::engineDirectoryURL(*controller));
    controller->runScheduling().setRecoveredDeferredQueueContinuation(false);
    BackupEngineControllerTestAccess::resumeInterruptedBackupQueue(*controller, pending);
    // Has to be an ASSERT, because the lines below dereference the journal state.
    ASSERT_TRUE(BackupEngineControllerTestAccess::runJournalState(*controller));
    EXPECT_EQ(BackupEngineControllerTestAccess::runJournalState(*controller)->phase,
              BackupEngineRunJournalPhase::waitingForRenterdNetwork);
    EXPECT_EQ(BackupEngineControllerTestAccess::runJournalState(*controller)->reason,
              "Recovered a provisional manifest and resumed its recovery checkpoint.");
    EXPECT_EQ(BackupEngineControllerTestAccess::runJournalState(*controller)->manifestKey,
              pending.provisionalManifestKey);

    // Deleting the file is not enough, as the controller also holds the journal in memory. Loading
    // again brings memory in line with the empty disk; otherwise the entry from the first half
    // would still be there for the check below.
    fs::remove(BackupEngineControllerTestAccess::engineDirectoryURL(*controller) / "RunJournalState.json");
    BackupEngineControllerTestAccess::loadRunJournalState(*controller);
    controller->runScheduling().setRecoveredDeferredQueueContinuation(true);
    // With a recovered continuation the scan simply goes on: no waiting entry is written to the
    // journal, and only the activity text changes.
    BackupEngineControllerTestAccess::resumeInterruptedBackupQueue(*controller, pending);
    EXPECT_FALSE(BackupEngineControllerTestAccess::runJournalState(*controller));
    EXPECT_EQ(live().activityDescription, "Recovered an interrupted Backup queue. Continuing the scan automatically.");
}

} // namespace
} // namespace tess
