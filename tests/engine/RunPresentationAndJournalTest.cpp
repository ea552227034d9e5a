/*
 * Checks what the engine shows and records during a run: network waits, flow resets, the run
 * journal, the wait for the daemon, the end of a scan pass and the storage cost lines. Tests put a
 * situation in place by publishing an edited live state or by setting the scripted environment's
 * figures, call one helper and read the result back. The journal tests compare two holders of one
 * record, the engine's memory and the file on disk, which have to agree once a write has been
 * settled. A record written or staged beside other work must therefore be settled before the file
 * is compared with it. Times are compared exactly, as they come from a clock that the tests
 * control.
 */
#include "tests/engine/RunsTestSupport.h"

#include "core/TessellariumActivityLogStore.h"
#include "core/runtime/TaskHandle.h"
#include "platform/base/AtomicFile.h"
#include "renterd/records/RenterdReportsAndJournals.h"
#include "tests/support/BackupEngineControllerTestAccess.h"

#include <fstream>
#include <sys/stat.h>

namespace tess {
namespace {

using test::utc;
using RunPhase = BackupEngineRunJournalPhase;
namespace fs = std::filesystem;

struct UploadFlowPresentation : test::RunsFixture {};

TEST_F(UploadFlowPresentation, ANetworkWaitStartsOnceAndCountsStagedByteChangesAsProgress)
{
    auto& engine = launch();
    // The staged bytes when the wait begins, against which later readings are compared.
    runs->figures.backupBucketBufferedPackedBytesUsed = 1000;
    const auto started = tess::now();
    BackupEngineControllerTestAccess::beginRenterdNetworkWait(
        engine, "Waiting for renterd to confirm all pending snapshot data reached hosts.");
    clock->advance(std::chrono::seconds(5));
    // The second begin comes 5 s into the same wait. It must neither move the start nor log again,
    // or a caller that repeats it would make a long wait look new.
    BackupEngineControllerTestAccess::beginRenterdNetworkWait(
        engine, "Waiting for renterd to confirm all pending snapshot data reached hosts.");
    EXPECT_EQ(engine.liveState().get().currentRenterdNetworkWaitStartedAt, started);
    EXPECT_TRUE(engine.liveState().get().isPublishingCurrentBatchToHosts);
    EXPECT_EQ(loggedCount("Waiting for renterd to confirm all pending snapshot data reached hosts."), 1);

    clock->advance(std::chrono::seconds(5));
    // Ten seconds in, the staged bytes are still 1000. Asking about progress is not progress, so
    // the progress time stays at the start of the wait.
    BackupEngineControllerTestAccess::noteRenterdNetworkWaitProgress(engine);
    EXPECT_EQ(engine.liveState().get().lastRenterdNetworkProgressAt, started);
    runs->figures.backupBucketBufferedPackedBytesUsed = 400; // a decrease is progress too
    BackupEngineControllerTestAccess::noteRenterdNetworkWaitProgress(engine);
    EXPECT_EQ(engine.liveState().get().lastRenterdNetworkProgressAt, tess::now());

    // Ending the wait clears its two times but not the publishing flag, so whoever ends the wait
    // still has that flag to deal with.
    BackupEngineControllerTestAccess::endRenterdNetworkWait(engine);
    EXPECT_FALSE(engine.liveState().get().currentRenterdNetworkWaitStartedAt);
    EXPECT_FALSE(engine.liveState().get().lastRenterdNetworkProgressAt);
    EXPECT_TRUE(engine.liveState().get().isPublishingCurrentBatchToHosts);
    // Once the wait is over, noting progress must change nothing; otherwise a late call would
    // bring back a progress time without a wait.
    const auto before = engine.liveState().get();
    BackupEngineControllerTestAccess::noteRenterdNetworkWaitProgress(engine);
    EXPECT_EQ(engine.liveState().get(), before);
}

// A state with values other than the defaults in several groups: flow totals, the current upload,
// publishing, finalizing and the network wait. A reset that forgets one of them then leaves a
// visible value. It sets neither a manifest count nor a flow session start, and tests below rely
// on both.
BackupEngineLiveState busyFlowState()
{
    BackupEngineLiveState state;
    state.currentFlowBatchUploadCapBytes = 5;
    state.currentScanDetectedPayloadFileCount = 9;
    state.currentFlowUploadedPayloadBytesUsed = 77;
    state.currentFlowRetryCount = 3;
    state.isRunningBackup = true;
    state.uploadedFileCount = 4;
    state.retryCount = 2;
    state.isPublishingPendingSnapshot = true;
    state.isCompactingStorage = true;
    state.currentUploadBytesSent = 10;
    state.queueDepth = 6;
    state.currentFinalizeProgressFraction = 0.5;
    state.currentFinalizeProgressText = "Securing";
    state.isFinalizingSnapshot = true;
    state.currentRenterdNetworkWaitStartedAt = utc("2026-03-07T11:00:00Z");
    return state;
}

TEST_F(UploadFlowPresentation, EachFlowResetClearsItsOwnGroups)
{
    auto& engine = launch();
    // The flags name what may survive a reset: the running flag, the flow's retry count, the
    // current upload and the publishing flag. What all four resets clear has no flag and is
    // checked the same way in each case.
    struct Expectation {
        const char* name;
        std::function<void()> reset;
        bool keepsRunning;
        bool keepsRetryCount;
        bool keepsCurrentUpload;
        bool keepsPublishing;
    };
    const auto flowStart = utc("2026-03-07T11:30:00Z");
    const Expectation cases[] = {
        {"begin", [&] { BackupEngineControllerTestAccess::beginFlowPresentation(engine, flowStart); }, true,
         false, true, true},
        {"pending refresh",
         [&] { BackupEngineControllerTestAccess::refreshPendingSnapshotPresentation(engine); }, true, false,
         true, true},
        {"run reset", [&] { BackupEngineControllerTestAccess::resetRunPresentation(engine); }, false, false,
         false, false},
        {"stop", [&] { BackupEngineControllerTestAccess::stopRunPresentation(engine, "Stopped."); }, true,
         true, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Filled again before each reset, as the case before has already cleared most of the
        // groups that this one has to clear.
        BackupEngineControllerTestAccess::publishLiveState(engine, busyFlowState());
        c.reset();
        const auto& state = engine.liveState().get();
        // The upload cap does not go to zero but back to its default, here from 5 to 167,772,160
        // bytes, which is 160 * 1024 * 1024.
        EXPECT_EQ(state.currentFlowBatchUploadCapBytes, 167'772'160u);
        EXPECT_EQ(state.currentFlowBatchHardLimitBytes, 167'772'160u);
        EXPECT_EQ(state.currentScanDetectedPayloadFileCount, 0);
        EXPECT_EQ(state.currentFlowUploadedPayloadBytesUsed, 0u);
        EXPECT_EQ(state.queueDepth, 0);
        EXPECT_FALSE(state.isFinalizingSnapshot);
        EXPECT_FALSE(state.currentRenterdNetworkWaitStartedAt);
        EXPECT_EQ(state.currentFinalizeProgressText, "Waiting");
        EXPECT_EQ(state.currentFinalizeProgressFraction, 0);
        EXPECT_EQ(state.isRunningBackup, c.keepsRunning);
        // The flow's own count of 3 is meant here, not the separate retryCount of 2 that the state
        // also carries.
        EXPECT_EQ(state.currentFlowRetryCount, c.keepsRetryCount ? 3 : 0);
        EXPECT_EQ(state.currentUploadBytesSent, c.keepsCurrentUpload ? 10 : 0);
        EXPECT_EQ(state.isPublishingPendingSnapshot, c.keepsPublishing);
        // The filled state has no session start, so a start found here can only come from the
        // reset, and only "begin" is given one.
        EXPECT_EQ(state.currentFlowSessionStartedAt, std::string(c.name) == "begin" ? std::optional(flowStart)
                                                                                    : std::nullopt);
    }
    // These lines read what the last case left behind, so "stop" has to stay last in the table.
    EXPECT_EQ(engine.liveState().get().activityDescription, "Stopped.");
    EXPECT_EQ(engine.liveState().get().lastScanOutcomeDescription, "Stopped.");
    EXPECT_EQ(engine.liveState().get().lastScanOutcomeCondition, BackupEngineScanOutcomeCondition::other);
}

TEST_F(UploadFlowPresentation, APendingRefreshChangesNothingWhileSnapshotsExist)
{
    auto& engine = launch();
    auto state = busyFlowState();
    // One existing snapshot is the only difference from the "pending refresh" case above, and it
    // is enough to leave the whole state as it was.
    state.manifestCount = 1;
    BackupEngineControllerTestAccess::publishLiveState(engine, state);
    BackupEngineControllerTestAccess::refreshPendingSnapshotPresentation(engine);
    EXPECT_EQ(engine.liveState().get(), state);
}

struct RunJournalPhases : test::RunsFixture {
    fs::path journalFile() const { return environment->program / "BackupEngine" / "RunJournalState.json"; }
};

TEST_F(RunJournalPhases, TwoPhasesOfOneRunKeepTheFirstStartAndWriteAnOwnerOnlyFile)
{
    auto& engine = launch();
    // The staged bytes of a record are the sum of these two figures: 7 + 5 = 12.
    runs->figures.backupBucketBufferedPackedBytesUsed = 7;
    runs->figures.backupBucketUnfinishedObjectBytesUsed = 5;
    auto live = engine.liveState().get();
    live.currentScanDetectedPayloadFileCount = 3;
    live.currentFlowRemainingPayloadBytesUsed = 99;
    BackupEngineControllerTestAccess::publishLiveState(engine, live);
    // Two phases 30 s apart belong to one run, so the second record keeps this time as the run's
    // start and only its update time moves on.
    const auto started = tess::now();
    BackupEngineControllerTestAccess::recordRunJournalPhase(engine, RunPhase::scanning,
                                                            "Scanning for manual backup.", std::nullopt);
    clock->advance(std::chrono::seconds(30));
    BackupEngineControllerTestAccess::recordRunJournalPhase(engine, RunPhase::feedingRenterd, "Feeding.",
                                                            std::nullopt);

    ASSERT_TRUE(BackupEngineControllerTestAccess::runJournalState(engine));
    const auto& record = *BackupEngineControllerTestAccess::runJournalState(engine);
    EXPECT_EQ(record.phase, RunPhase::feedingRenterd);
    EXPECT_EQ(record.runStartedAt, started);
    EXPECT_EQ(record.updatedAt, tess::now());
    EXPECT_EQ(record.changedFileCount, 3);
    EXPECT_EQ(record.queuedBytesUsed, 99u);
    EXPECT_EQ(record.localStagedBytesUsed, 12u);
    // No pending snapshot is held, so the count is absent. That differs from zero, which is what
    // an empty snapshot gives at the end of this test.
    EXPECT_FALSE(record.pendingPayloadKeyCount);
    ASSERT_EQ(record.sourceRoots.size(), 1u);
    EXPECT_EQ(record.sourceRoots[0], (folder.path() / "Documents").string());

    // The file is decoded and compared as a whole record, so a field lost in writing or reading is
    // noticed even if no line above names it.
    std::ifstream in(journalFile(), std::ios::binary);
    const std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(decodeBackupEngineRunJournalState(bytes), record);
    struct stat status {};
    ASSERT_EQ(::stat(journalFile().c_str(), &status), 0);
    // The mask leaves just the permission bits: read and write for the owner, nothing for group
    // and others.
    EXPECT_EQ(status.st_mode & 0777, 0600);

    // A held snapshot without payload keys turns the absent count into 0.
    engine.pendingSnapshot().hold(BackupEnginePendingSnapshotState{});
    BackupEngineControllerTestAccess::recordRunJournalPhase(engine, RunPhase::waitingForRenterdNetwork,
                                                            "Waiting.", std::nullopt);
    EXPECT_EQ(BackupEngineControllerTestAccess::runJournalState(engine)->pendingPayloadKeyCount, 0);
}

TEST_F(RunJournalPhases, AFailedSaveIsRecordedAndMemoryFollowsTheJournalOnDisk)
{
    auto& engine = launch();
    BackupEngineControllerTestAccess::recordRunJournalPhase(engine, RunPhase::scanning, "Scanning.",
                                                            std::nullopt);
    // A copy, not a reference, because the refused save below may replace the record held in
    // memory.
    const auto onDisk = *BackupEngineControllerTestAccess::runJournalState(engine);
    // An unresolved earlier replacement makes the next save refuse.
    const auto previousCopy = journalFile().parent_path() / ".RunJournalState.json.tessellarium-previous";
    { std::ofstream(previousCopy) << "{}"; }
    // The save of this phase is refused. Memory must then go back to the scanning record: if it
    // kept the new phase, the engine would act on a journal that a restart could not read back.
    BackupEngineControllerTestAccess::recordRunJournalPhase(engine, RunPhase::feedingRenterd, "Feeding.",
                                                            std::nullopt);
    ASSERT_EQ(BackupEngineControllerTestAccess::runJournalSaveFailures(engine).size(), 1u);
    // The fault outlasts the call, so later steps that would change storage can see that the
    // journal is not in order.
    EXPECT_TRUE(BackupEngineControllerTestAccess::persistedStateSafetyFaults(engine).contains(
        BackupEnginePersistedStateSafetyFaultKind::runJournal));
    ASSERT_TRUE(BackupEngineControllerTestAccess::runJournalState(engine));
    EXPECT_EQ(*BackupEngineControllerTestAccess::runJournalState(engine), onDisk);
    // The log line ends with the text kept in the list of failures, so both tell of the same
    // failure.
    EXPECT_EQ(loggedCount("Failed to persist Backup run journal; later storage mutation is blocked until the "
                          "journal is readable: " +
                          BackupEngineControllerTestAccess::runJournalSaveFailures(engine)[0]),
              1);
}

// A package's record is held at once and written beside the steps after it: once settled the file
// holds it, or its failure is recorded as a failed save's is and memory follows the file on disk; a
// phase recorded before the settling waits for it, so the older write never lands over the newer.
TEST_F(RunJournalPhases, ARecordWrittenBesideIsOnDiskOrRecordedAsFailedOnceSettled)
{
    auto& engine = launch();
    BackupEngineControllerTestAccess::recordRunJournalPhase(engine, RunPhase::scanning, "Scanning.",
                                                            std::nullopt);
    const auto scanning = *BackupEngineControllerTestAccess::runJournalState(engine);
    const auto previousCopy = journalFile().parent_path() / ".RunJournalState.json.tessellarium-previous";
    // Reads the file anew on each call, so that it shows what has landed by then and not an
    // earlier reading.
    const auto onDisk = [this] {
        return decodeBackupEngineRunJournalState(readWholeFileBytes(journalFile()));
    };
    const auto faulted = [&engine] {
        return BackupEngineControllerTestAccess::persistedStateSafetyFaults(engine).contains(
            BackupEnginePersistedStateSafetyFaultKind::runJournal);
    };
    // The written round comes first, so the refused one has a package record on disk to fall back
    // to, not just the scanning record.
    for (const bool refused : {false, true}) {
        SCOPED_TRACE(refused ? "refused" : "written");
        const auto failuresBefore = BackupEngineControllerTestAccess::runJournalSaveFailures(engine).size();
        const auto before = onDisk();
        // The leftover copy of an earlier replacement is what makes the save refuse, as in the
        // test above.
        if (refused) {
            std::ofstream(previousCopy) << "{}";
        }
        // Moves the time on, so the new record differs from the one on disk even where its phase
        // and text are the same.
        clock->advance(std::chrono::seconds(5));
        BackupEngineControllerTestAccess::recordRunJournalPhaseBeside(engine, RunPhase::feedingRenterd,
                                                                      "Fed one package.");
        ASSERT_TRUE(BackupEngineControllerTestAccess::runJournalState(engine));
        // Copied before the settling, which may put the older record back into memory. Until then
        // memory holds the new record in both rounds, because the outcome of the write is not yet
        // known to it.
        const auto held = *BackupEngineControllerTestAccess::runJournalState(engine);
        EXPECT_EQ(held.phase, RunPhase::feedingRenterd);
        EXPECT_EQ(held.updatedAt, tess::now());
        EXPECT_EQ(held.runStartedAt, scanning.runStartedAt);
        BackupEngineControllerTestAccess::settleRunJournalPhase(engine);
        const auto& failures = BackupEngineControllerTestAccess::runJournalSaveFailures(engine);
        EXPECT_EQ(failures.size(), failuresBefore + (refused ? 1 : 0));
        EXPECT_EQ(faulted(), refused);
        // File and memory get the same expectation: the new record if it was written, the earlier
        // one if it was refused.
        EXPECT_EQ(onDisk(), refused ? before : held);
        EXPECT_EQ(*BackupEngineControllerTestAccess::runJournalState(engine), refused ? before : held);
        if (refused) {
            EXPECT_EQ(
                loggedCount("Failed to persist Backup run journal; later storage mutation is blocked until "
                            "the journal is readable: " +
                            failures.back()),
                1);
            // The next writes have to succeed, and they would be refused as long as this copy is
            // there.
            fs::remove(previousCopy);
        }
    }

    // The next phase's record waits for the one still being written, and clears the fault once written.
    BackupEngineControllerTestAccess::recordRunJournalPhaseBeside(engine, RunPhase::feedingRenterd,
                                                                  "Fed one package.");
    // This record is made without settling the one before. If it did not wait for that write, the
    // older package record could land last and the file would name the wrong phase.
    BackupEngineControllerTestAccess::recordRunJournalPhase(engine, RunPhase::waitingForRenterdNetwork,
                                                            "Waiting.", std::nullopt);
    const auto waiting = *BackupEngineControllerTestAccess::runJournalState(engine);
    EXPECT_EQ(waiting.phase, RunPhase::waitingForRenterdNetwork);
    // Nothing should be left to settle by now. An older write still on its way would land here and
    // show in the next line.
    BackupEngineControllerTestAccess::settleRunJournalPhase(engine);
    EXPECT_EQ(onDisk(), waiting);
    // The fault of the refused round is still standing when this part begins, so its absence now
    // shows that a successful write lifts it.
    EXPECT_FALSE(faulted());
}

// A package's record staged before its save replaces the journal only once the record made after
// the save is found to be it; then it is the staged one (its time that of the staging). A record that
// turned out otherwise is written anew, a dropped one or one another record overtook never lands, and
// no staged candidate stays beside the journal. A staged record that goes on and fails is recorded as
// a failure of the record's own write would be.
TEST_F(RunJournalPhases, AStagedRecordReplacesTheJournalOnlyWhenItIsTheRecordMadeAfterTheSave)
{
    auto& engine = launch();
    BackupEngineControllerTestAccess::recordRunJournalPhase(engine, RunPhase::scanning, "Scanning.",
                                                            std::nullopt);
    const auto folder = journalFile().parent_path();
    const auto previousCopy = folder / ".RunJournalState.json.tessellarium-previous";
    const auto onDisk = [this] {
        return decodeBackupEngineRunJournalState(readWholeFileBytes(journalFile()));
    };
    const auto held = [&engine] { return *BackupEngineControllerTestAccess::runJournalState(engine); };
    // Staged candidates lie beside the journal under a common name prefix, so one left behind is
    // found by looking through the folder.
    const auto nothingStaged = [&] {
        for (const auto& child : fs::directory_iterator(folder))
            if (child.path().filename().string().starts_with(".RunJournalState.json.tmp-"))
                return false;
        return true;
    };
    // Sets the queue figures that a record takes from the live state, at ten bytes a file: 7 files
    // make 70 bytes, which matches the staged record, and 8 files make 80, which does not.
    const auto queue = [&engine](std::int64_t files) {
        auto live = engine.liveState().get();
        live.currentFlowRemainingPayloadFileCount = files;
        live.currentFlowRemainingPayloadBytesUsed = static_cast<std::uint64_t>(files) * 10;
        BackupEngineControllerTestAccess::publishLiveState(engine, live);
    };
    // What becomes of the staged record: taken as it is, found to differ in its count, dropped,
    // overtaken by another phase, or taken but refused on writing.
    enum class Then { sameRecord, otherCount, dropped, otherPhaseFirst, refused };
    for (const auto then :
         {Then::sameRecord, Then::otherCount, Then::dropped, Then::otherPhaseFirst, Then::refused}) {
        SCOPED_TRACE(static_cast<int>(then));
        // Each round starts from what the one before left on disk, and memory has to agree with it
        // from the start.
        const auto before = onDisk();
        EXPECT_EQ(held(), before);
        const auto failuresBefore = BackupEngineControllerTestAccess::runJournalSaveFailures(engine).size();
        if (then == Then::refused)
            std::ofstream(previousCopy) << "{}";
        // The clock moves 5 s before the staging and 1 s after it, so the staged record and one
        // made later differ in their update time. That tells which of the two landed.
        clock->advance(std::chrono::seconds(5));
        const auto stagedAt = tess::now();
        BackupEngineControllerTestAccess::stageRunJournalPhaseBeside(engine, RunPhase::feedingRenterd,
                                                                     "Fed one package.", 7, 70);
        // Staged only: memory still holds what is on disk.
        EXPECT_EQ(held(), before);
        clock->advance(std::chrono::seconds(1));
        // Published only after the staging, as the queue is in the live state only once the save
        // is done. The count of 8 makes the staged guess of 7 wrong.
        queue(then == Then::otherCount ? 8 : 7);
        if (then == Then::dropped) {
            BackupEngineControllerTestAccess::dropStagedRunJournalPhase(engine);
        } else if (then == Then::otherPhaseFirst) {
            // The other phase overtakes the staged record. The package record after it has the
            // staged count of 7 again, yet it must be written anew, because the staged one is
            // older than the phase that now stands in the journal.
            BackupEngineControllerTestAccess::recordRunJournalPhase(
                engine, RunPhase::waitingForRenterdNetwork, "Waiting.", std::nullopt);
            BackupEngineControllerTestAccess::recordRunJournalPhaseBeside(engine, RunPhase::feedingRenterd,
                                                                          "Fed one package.");
        } else {
            BackupEngineControllerTestAccess::recordRunJournalPhaseBeside(engine, RunPhase::feedingRenterd,
                                                                          "Fed one package.");
        }
        // Settled in each round, the dropped one too, so no write is still under way when the
        // folder and the file are examined.
        BackupEngineControllerTestAccess::settleRunJournalPhase(engine);
        EXPECT_TRUE(nothingStaged());
        const auto& failures = BackupEngineControllerTestAccess::runJournalSaveFailures(engine);
        EXPECT_EQ(failures.size(), failuresBefore + (then == Then::refused ? 1 : 0));
        switch (then) {
        case Then::sameRecord:
            EXPECT_EQ(onDisk().phase, RunPhase::feedingRenterd);
            // The time of the staging, one second before the present, shows that the prepared file
            // itself was put in place.
            EXPECT_EQ(onDisk().updatedAt, stagedAt);
            EXPECT_EQ(onDisk().queuedFileCount, 7);
            EXPECT_EQ(onDisk().queuedBytesUsed, 70u);
            break;
        case Then::otherCount:
        case Then::otherPhaseFirst:
            EXPECT_EQ(onDisk().phase, RunPhase::feedingRenterd);
            // The present time shows a record made after the save, with the queue as it then was.
            EXPECT_EQ(onDisk().updatedAt, tess::now());
            EXPECT_EQ(onDisk().queuedFileCount, then == Then::otherCount ? 8 : 7);
            break;
        // Nothing lands in either case. The refused round adds one recorded failure, and the
        // dropped one adds none.
        case Then::dropped:
        case Then::refused:
            EXPECT_EQ(onDisk(), before);
            break;
        }
        // Holds for all five outcomes, and the next round begins by relying on it.
        EXPECT_EQ(held(), onDisk());
        if (then == Then::refused)
            fs::remove(previousCopy);
    }
}

TEST_F(RunJournalPhases, NothingIsRecordedDuringTheOwnerFreezeAndTheWaitOnlyRereads)
{
    auto& engine = launch();
    // During the freeze a phase leaves no trace at all, neither in memory nor as a file.
    freeze->activate();
    BackupEngineControllerTestAccess::recordRunJournalPhase(engine, RunPhase::scanning, "Scanning.",
                                                            std::nullopt);
    EXPECT_FALSE(BackupEngineControllerTestAccess::runJournalState(engine));
    EXPECT_FALSE(fs::exists(journalFile()));

    // The daemon becomes ready after 3 s, well within the bound of the wait. The wait still
    // succeeds during the freeze, and a refresh count of 0 shows that it only read the figures
    // again and asked for no refresh.
    runs->readyAt = tess::now() + std::chrono::seconds(3);
    VirtualClock::Install automatic{tess::now()};
    EXPECT_TRUE(test::runSync(BackupEngineControllerTestAccess::waitForRenterdUploadReadiness(engine)));
    EXPECT_EQ(runs->refreshCount, 0);
}

// One round of the readiness wait. No value for readyAfterSeconds means that the daemon never
// becomes ready; the limits are whole seconds and both count as allowed.
struct ReadinessCase {
    const char* name;
    std::optional<int> readyAfterSeconds;
    bool accounts;
    bool expected;
    int minimumSeconds;
    int maximumSeconds;
};

TEST_F(RunJournalPhases, TheReadinessWaitIsBoundedByTwentySecondsAndTheAccountWait)
{
    // The upper limits leave one second over the expected time: readiness after 7 s may be seen at
    // 7 or 8 s, and a daemon that is never ready is given up at 20 or 21 s.
    const ReadinessCase cases[] = {
        {"ready at once", 0, true, true, 0, 0},
        {"ready after 7 s", 7, true, true, 7, 8},
        {"never ready", std::nullopt, true, false, 20, 21},
        {"ready but accounts are not", 0, false, false, 0, 0},
    };
    auto& engine = launch();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Worked out from the present in each round, because the waits of earlier rounds have
        // moved the clock.
        runs->readyAt = c.readyAfterSeconds ? std::optional(tess::now() + std::chrono::seconds(*c.readyAfterSeconds))
                                            : std::nullopt;
        runs->accountsReady = c.accounts;
        // Installed for this round only, so that the wait runs on virtual time and its length can
        // be measured with the same clock.
        VirtualClock::Install automatic{tess::now()};
        const auto start = tess::now();
        EXPECT_EQ(test::runSync(BackupEngineControllerTestAccess::waitForRenterdUploadReadiness(engine)),
                  c.expected);
        const auto waited = std::chrono::duration_cast<std::chrono::seconds>(tess::now() - start).count();
        EXPECT_GE(waited, c.minimumSeconds);
        EXPECT_LE(waited, c.maximumSeconds);
        // Where the daemon never becomes ready, the figure could be one left by an earlier round,
        // so it is not checked there.
        if (c.readyAfterSeconds) {
            EXPECT_EQ(runs->askedAccountTimeout, 90);
        }
        // The daemon is ready at once here, but the accounts are not. The wait fails without using
        // up its 20 s, and the text names the accounts as the cause.
        if (!c.accounts) {
            EXPECT_EQ(engine.liveState().get().activityDescription,
                      "Waiting for Ziz3 Oreve upload accounts before starting storage work.");
        }
    }
}

// A scan that waits for the daemon to be ready for uploads when the person quits, or when the engine
// goes, stops waiting at once and ends as a stop: the quit leaves the operation gate free behind it, and
// nothing of the run resumes later into an engine that is gone.
TEST_F(RunJournalPhases, AQuitOrTheEnginesEndEndsAScanWaitingForTheDaemon)
{
    enum class End { quit, engineGoes };
    const std::string stopped =
        "Stopped in-flight Backup network work because Tessellarium is closing; durable "
        "recovery state remains preserved.";
    for (const auto end : {End::quit, End::engineGoes}) {
        SCOPED_TRACE(end == End::quit ? "quit" : "the engine goes");
        auto& engine = launch();
        runs->warpReconciled = true;
        runs->readyAt.reset();
        // The scripted environment hands the pass back to the engine, so the scan goes through the
        // engine's real pass and reaches the readiness wait.
        runs->scanPass = [&engine](std::string trigger) {
            return engine.runScanPass(std::move(trigger), false);
        };
        // Lines of earlier runs may already be in the log, so what counts is the growth during
        // this round.
        const int stoppedBefore = loggedCount(stopped);
        auto scan = TaskHandle<TessellariumCustomerBackupRunResult>::start(
            [&engine](std::stop_token) { return engine.runCustomerScan(); });
        test::drainEventLoop();
        // Reserved for the backup, and waiting for the daemon on the program's clock.
        ASSERT_FALSE(scan.isFinished());
        ASSERT_FALSE(gate->canBegin(TessellariumOperationKind::backup));

        // A quit leaves the engine alive, so it can still be asked for its state. In the other
        // round the controller is destroyed and the engine with it, and the reference must not be
        // used any more.
        if (end == End::quit)
            engine.prepareForApplicationTermination();
        else
            controller.reset();
        test::drainEventLoop();
        EXPECT_TRUE(scan.isFinished());
        EXPECT_TRUE(gate->canBegin(TessellariumOperationKind::backup));
        if (end == End::quit) {
            EXPECT_GT(loggedCount(stopped), stoppedBefore) << "the scan ended as a stop, not a failure";
            EXPECT_FALSE(engine.liveState().get().lastErrorDescription);
        }
        // Past the wait's own bound: what would have woken it finds nothing left.
        clock->advance(std::chrono::seconds(30));
        test::drainEventLoop();
    }
}

TEST_F(RunJournalPhases, FinishingAPassLeavesANewerTokenAndSchedulesTheNextSlot)
{
    auto& engine = launch();
    auto older = std::make_shared<BackupEngineSourceScanCancellationToken>();
    auto newer = std::make_shared<BackupEngineSourceScanCancellationToken>();
    // The newer scan is the active one, so the pass finished below with the older token is a late
    // one.
    engine.runScheduling().beginSourceScan(newer);
    auto state = engine.liveState().get();
    state.isRunningBackup = true;
    state.isScanningSources = true;
    state.currentFlowRemainingPayloadFileCount = 2;
    BackupEngineControllerTestAccess::publishLiveState(engine, state);
    // The late pass ends the run's presentation, but the token stays. Clearing it here would leave
    // the newer scan without the token through which it can be stopped.
    BackupEngineControllerTestAccess::finishSourceScanPass(engine, older);
    EXPECT_EQ(engine.runScheduling().activeSourceScanToken(), newer);
    EXPECT_FALSE(engine.liveState().get().isRunningBackup);
    // The queue depth is taken from the 2 files that the flow still has to upload.
    EXPECT_EQ(engine.liveState().get().queueDepth, 2);
    EXPECT_EQ(engine.liveState().get().lastScanFinishedAt, tess::now());
    // With source folders to protect, the next slot is 5 s after the end of the pass.
    EXPECT_EQ(engine.liveState().get().nextScheduledBackupAt, tess::now() + std::chrono::seconds(5));
    // Only the token that is active clears the active scan.
    BackupEngineControllerTestAccess::finishSourceScanPass(engine, newer);
    EXPECT_FALSE(engine.runScheduling().activeSourceScanToken());

    // Without source folders there is nothing to scan, so the next slot shown before has to go.
    engine.publishSourceFolders({});
    BackupEngineControllerTestAccess::finishSourceScanPass(engine, newer);
    EXPECT_FALSE(engine.liveState().get().nextScheduledBackupAt);
}

TEST_F(RunJournalPhases, AnEndedDurableSessionIsClosedWithoutWaiting)
{
    auto& engine = launch();
    // The flag tells whether a session was begun. Without one there is nothing to close, and the
    // total of 1 at the end shows that this call closed nothing.
    BackupEngineControllerTestAccess::endDurableBackupUploadSessionIfBegun(engine, false);
    BackupEngineControllerTestAccess::endDurableBackupUploadSessionIfBegun(engine, true);
    // Still 0 right after both calls: the closing runs later on the event loop, so the caller is
    // not held up by it.
    EXPECT_EQ(runs->endedSessions, 0);
    test::drainEventLoop();
    EXPECT_EQ(runs->endedSessions, 1);
}

// A daemon whose usage-and-spending snapshot the test sets; none means the request failed.
struct CostSnapshotRuns : test::ScriptedRunsEnvironment {
    std::optional<RenterdNetworkUsageAndSpendingSnapshot> current;
    QCoro::Task<std::optional<RenterdNetworkUsageAndSpendingSnapshot>> networkUsageAndSpendingSnapshot() override
    {
        co_return current;
    }
};

struct StorageCostLog : test::RunsFixture {
    // A separate environment from the fixture's own; the test puts it in place of that one after
    // the launch.
    std::shared_ptr<CostSnapshotRuns> costRuns = std::make_shared<CostSnapshotRuns>();

    // The messages of the billing source that are actions, in the order in which the log keeps
    // them. Entries of other kinds or sources do not disturb the count.
    std::vector<std::string> billingLines()
    {
        std::vector<std::string> lines;
        for (const auto& entry : TessellariumActivityLogStore::shared().entries())
            if (entry.source == "renterd Billing" && entry.kind == TessellariumActivityLogEntryKind::action)
                lines.push_back(entry.message);
        return lines;
    }
};

TEST_F(StorageCostLog, EachLineHasTheShapeOfItsCase)
{
    auto& engine = launch();
    // The new environment needs the fixture's gate before the engine is given it, so that both
    // work with one gate.
    costRuns->gate = gate.get();
    engine.setRunsEnvironment(costRuns);
    RenterdNetworkUsageAndSpendingSnapshot snapshot;
    snapshot.backupBucketPayloadBytesUsed = 3000;
    snapshot.backupBucketManifestBytesUsed = 1000;
    // Amounts are decimal strings in hastings, 10^24 of which make one siacoin (SC). The total
    // here is therefore 2.0000 SC.
    snapshot.uploadSpendHastings = "0";
    snapshot.totalSpendHastings = "2000000000000000000000000";
    const auto baseline = std::make_shared<const RenterdNetworkUsageAndSpendingSnapshot>(snapshot);
    auto later = snapshot;
    // Only the upload spending moves, from 0 to 10^24 hastings, so the difference to the baseline
    // is 1.0000 SC and all of it falls to uploads.
    later.uploadSpendHastings = "1000000000000000000000000";

    struct Case {
        const char* name;
        std::optional<RenterdNetworkUsageAndSpendingSnapshot> current;
        std::shared_ptr<const RenterdNetworkUsageAndSpendingSnapshot> earlier;
        const char* label;
        bool failed;
        std::string starts;
        std::string contains;
    };
    // The two snapshots choose the shape. No current one gives "unavailable", a current one
    // without an earlier one gives "baseline", two equal ones give 0 SC, and a difference is
    // listed by its parts. The failed flag adds "failed" after the label.
    const std::vector<Case> cases = {
        {"no snapshot", std::nullopt, baseline, "the retention run", false,
         "ZIRE unavailable - the retention run - renterd did not return a contract-spend snapshot.", ""},
        {"baseline without buffered data", snapshot, nullptr, "the compaction run", false,
         "ZIRE baseline - the compaction run - current snapshots keep ",
         "footprint is Zero KB. Hosts occupy "},
        {"nothing spent", snapshot, baseline, "the compaction rollback", true,
         "ZIRE 0 SC - the compaction rollback failed - (no measurable renterd contract-spend delta reported). "
         "Current snapshots now store ",
         ". Active-contract spend to date 2.0000 SC."},
        {"uploads alone", later, baseline, "the restore", false, "ZIRE 1.0000 SC - the restore - (uploads 1.0000 SC).",
         "Uploaded footprint hold is "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        costRuns->current = c.current;
        // The log is shared and keeps the lines of earlier cases, so each case is measured by its
        // growth, which has to be exactly one line.
        const auto before = billingLines().size();
        test::runSync(engine.logStorageCostSnapshot(c.label, c.earlier, c.failed));
        const auto lines = billingLines();
        // The log keeps its newest entry first.
        ASSERT_EQ(lines.size(), before + 1);
        EXPECT_TRUE(lines.front().starts_with(c.starts)) << lines.front();
        EXPECT_NE(lines.front().find(c.contains), std::string::npos) << lines.front();
    }
}

} // namespace
} // namespace tess
