/*
 * Builds a real controller over a temporary folder, in-memory settings and a manual clock, and
 * checks what it loads, refuses, removes and schedules. Most tests first write journals or
 * settings and only then launch, because the constructor does the reading. The outcome is observed
 * through the live state, the activity log, the coordinator's waiting jobs and a test access class
 * that reaches the controller's inner state. The fixture owns the gate, the coordinator and the
 * settings, so a controller has to be gone before the fixture is. The activity log is shared by
 * the whole process, not owned by one test.
 */
#include "core/TessellariumActivityLogStore.h"
#include "core/TessellariumMaintenanceCoordinator.h"
#include "core/TessellariumOwnerMutationFreezeGate.h"
#include "engine/controller/BackupEngineController.h"
#include "engine/journals/PersistAuthoritativeFile.h"
#include "engine/startup/BackupEnginePendingDiscardKeysJournal.h"
#include "platform/TimeSource.h"
#include "platform/base/Crypto.h"
#include "platform/compression/CompressionStream.h"
#include "tests/support/ActivityLogTime.h"
#include "tests/support/BackupEngineControllerTestAccess.h"
#include "tests/support/FileContents.h"
#include "tests/support/MemorySettings.h"
#include "tests/support/RunSync.h"
#include "tests/support/TemporaryDirectory.h"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <tuple>

namespace tess {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;
using FaultKind = BackupEnginePersistedStateSafetyFaultKind;

struct OpenBoundaryEnvironment : BackupEngineControllerEnvironment {
    fs::path program;
    // Starts closed, so finding it true after a launch proves that the launch opened it.
    bool boundaryOpen = false;
    bool failBoundary = false;
    std::optional<fs::path> programFolder() override { return program; }
    // With failBoundary set the call goes to the base class first, which is how the boundary
    // failure test makes the launch fail at this step. Otherwise just the flag is recorded, and no
    // real boundary is touched.
    void setZiraWriteBoundaryOpen(bool open) override
    {
        if (failBoundary)
            BackupEngineControllerEnvironment::setZiraWriteBoundaryOpen(open);
        boundaryOpen = open;
    }
};

// The order of the members matters: engine is computed from folder, so folder has to be declared
// before it. The controller is not a member; each test holds its own, which ends before TearDown
// runs.
struct ControllerLaunch : ::testing::Test {
    test::TemporaryDirectory folder;
    // Time moves only when a test advances it, so a job's due time can be compared to the exact
    // second.
    VirtualClock::Install clock{VirtualClock::Mode::manual};
    std::shared_ptr<OpenBoundaryEnvironment> environment = std::make_shared<OpenBoundaryEnvironment>();
    test::MemorySettings settings;
    std::unique_ptr<TessellariumOwnerMutationFreezeGate> gate;
    TessellariumMaintenanceCoordinator coordinator;
    fs::path engine = folder.path() / "Tessellarium" / "BackupEngine";

    void SetUp() override
    {
        environment->program = folder.path() / "Tessellarium";
        fs::create_directories(environment->program);
        // The gate watches a file that no test writes, so it starts inactive and a freeze seen
        // later was brought about by the launch.
        gate = std::make_unique<TessellariumOwnerMutationFreezeGate>(folder.path() / "no-marker");
        // The log store outlives each fixture, so entries of earlier tests may already be in it
        // when this clock starts.
        test::startPastTheActivityLog(*clock);
    }
    void TearDown() override
    {
        // The test's controller is already destroyed here, while jobs it armed may still wait in
        // the coordinator, so they are dropped before anything could run them.
        coordinator.cancelAll();
        // The diagnostics file writes on its own queue; let it finish before the process ends, so the
        // writer never outlives the clock it stamps entries with.
        (void)test::runSync(TessellariumActivityLogStore::shared().exportRecentText());
    }

    // Each call builds a new controller over the same folder and settings, so a test can launch
    // again and see what the disk carries over. Passing true launches with background work
    // suspended.
    std::unique_ptr<BackupEngineController> launch(bool suspended = false)
    {
        return std::make_unique<BackupEngineController>(settings, environment, *gate, coordinator, suspended);
    }

    // Searches the whole shared log, so the message must be specific enough not to match another
    // test's entry. The prefix form is for lines that end in a varying figure, such as the
    // reclaimed bytes.
    static bool logged(const std::string& message, bool prefixOnly = false)
    {
        for (const auto& entry : TessellariumActivityLogStore::shared().entries())
            if (prefixOnly ? entry.message.starts_with(message) : entry.message == message)
                return true;
        return false;
    }
};

TEST_F(ControllerLaunch, AFirstLaunchStartsEmptyAndQuiet)
{
    const auto controller = launch();
    EXPECT_TRUE(controller->sourceFolders().get().empty());
    EXPECT_TRUE(BackupEngineControllerTestAccess::persistedStateSafetyFaults(*controller).empty());
    EXPECT_EQ(controller->liveState().get().activityDescription,
              "No saved folders yet. Add folders you want Tessellarium to remember.");
    EXPECT_TRUE(environment->boundaryOpen);
    EXPECT_FALSE(gate->isActive());
    EXPECT_FALSE(controller->runScheduling().isSuspendedForTests());
    // With no faults the guard lets the operation pass. When there are faults it throws, and the
    // operation name given here becomes part of the sentence, as the test of unreadable journals
    // shows.
    EXPECT_NO_THROW(controller->requirePersistedStateSafe("Saving pending Backup state"));
}

TEST_F(ControllerLaunch, AMarkerFreezesOwnerChangesAndSuspendsBackgroundWork)
{
    // The body is an empty object, so the file's presence is enough. It is not the path the
    // fixture's gate was built with; the launch itself has to find it and activate the gate.
    test::writeFileBytes(environment->program / ".FreshInstallationOwnerMutationFreeze.json", "{}");
    const auto controller = launch();
    EXPECT_FALSE(environment->boundaryOpen);
    EXPECT_TRUE(gate->isActive());
    EXPECT_TRUE(controller->runScheduling().isSuspendedForTests());
    // The freeze by itself does not authorize a protected launch.
    EXPECT_FALSE(controller->isProtectedLaunchAuthorizedUnderOwnerFreeze());
}

TEST_F(ControllerLaunch, ABoundaryFailureFreezesAndSaysSo)
{
    // Has to be set before the launch, since the boundary is opened while the controller is being
    // built.
    environment->failBoundary = true;
    const auto controller = launch();
    EXPECT_TRUE(gate->isActive());
    EXPECT_TRUE(controller->runScheduling().isSuspendedForTests());
    // A missing error becomes an empty text, in which the search below finds nothing, so the test
    // fails with a plain message instead of an exception.
    const auto error = controller->liveState().get().lastErrorDescription.value_or("");
    EXPECT_NE(error.find("The shared Zira write boundary is unavailable."), std::string::npos);
    EXPECT_TRUE(logged(error));
}

struct UnreadableCase {
    const char* file;
    FaultKind kind;
};

// All six journals are damaged before one launch, which shows that a bad journal does not keep the
// launch from examining the others.
TEST_F(ControllerLaunch, UnreadableJournalsAreKeptAsSafetyFaultsAndNeverOverwritten)
{
    const std::vector<UnreadableCase> cases = {
        {"RunJournalState.json", FaultKind::runJournal},
        {"PendingSnapshotState.json", FaultKind::pendingSnapshot},
        {"CompactionJournalState.json", FaultKind::compaction},
        {"MultipartBuildState.json", FaultKind::multipartBuild},
        {"RecoveryAnchorJournal.json", FaultKind::recoveryAnchor},
        {"SeedRecoveryLocalInstallJournal.json", FaultKind::seedRecoveryInstall},
    };
    // The text stops right after the colon, so it is not valid JSON. It is 11 bytes long, the size
    // checked again at the end of the test.
    for (const auto& c : cases)
        test::writeFileBytes(engine / c.file, "{\"version\":");
    const auto controller = launch();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        // Asserted rather than expected, because the at() below would throw if the fault were
        // absent.
        ASSERT_TRUE(
            BackupEngineControllerTestAccess::persistedStateSafetyFaults(*controller).contains(c.kind));
        // Only the start is compared; what follows the colon is the reason that reading the file
        // gave.
        EXPECT_TRUE(BackupEngineControllerTestAccess::persistedStateSafetyFaults(*controller)
                        .at(c.kind)
                        .starts_with(std::string(rawValue(c.kind)) + " is unreadable and was preserved: "));
        EXPECT_EQ(test::readFileBytes(engine / c.file), Bytes({'{', '"', 'v', 'e', 'r', 's', 'i', 'o', 'n', '"', ':'}));
    }
    EXPECT_TRUE(
        logged("The saved Backup run journal is unreadable. Tessellarium preserved it and blocked storage "
               "mutation: The data is not valid JSON."));
    EXPECT_EQ(controller->liveState().get().pendingRecoveryAnchorRetryStatus,
              "Journal unreadable; retry state preserved");
    try {
        // Even an empty state may not be saved while faults stand. The next line is reached only
        // if the save returned without throwing.
        controller->pendingSnapshot().save({});
        ADD_FAILURE();
    } catch (const BackupEngineError& error) {
        // The six faults are gathered in one sentence, in alphabetical order of their labels and
        // not in the order of the table above.
        EXPECT_EQ(
            error.sentence(),
            "Saved backup state failed. Saving pending Backup state was stopped because Backup run journal, "
            "Multipart upload journal, Pending Backup journal, Recovery anchor journal, Seed recovery local "
            "install journal, Storage optimization journal cannot be read safely. Tessellarium preserved "
            "every "
            "journal and remote object.");
    }
    // The run journal's own save is not guarded, but the protocol still refuses to replace an unreadable
    // file: the phase's writer keeps what is on disk, in memory too, and goes on.
    BackupEngineControllerTestAccess::recordRunJournalPhase(*controller, BackupEngineRunJournalPhase::idle,
                                                            "x", std::nullopt);
    // Holds both when no run state is in memory and when there is one with another reason; only a
    // state that took the reason x fails it.
    EXPECT_FALSE(BackupEngineControllerTestAccess::runJournalState(*controller) &&
                 BackupEngineControllerTestAccess::runJournalState(*controller)->reason == "x");
    EXPECT_EQ(test::readFileBytes(engine / "RunJournalState.json").size(), 11u);
}

TEST_F(ControllerLaunch, ValidJournalsAreLoaded)
{
    const auto now = tess::now();
    BackupEngineRunJournalState run;
    run.phase = BackupEngineRunJournalPhase::failed;
    // Whole seconds, so that comparing the start time after the journal is written and read back
    // does not depend on how fractions are stored.
    run.runStartedAt = run.updatedAt = std::chrono::floor<std::chrono::seconds>(now);
    run.reason = "The daemon refused the upload.";
    test::writeFileBytes(engine / "RunJournalState.json", encodeBackupEngineRunJournalState(run));

    BackupEngineMultipartBuildJournal multipart;
    // Two parts of 100 bytes, at offsets 0 and 100, make up the 200-byte file. Both keys must turn
    // up later among the referenced payloads.
    multipart.buildStates = {{"/f", 200, 1, std::nullopt, {{"p1", 0, 100, {}}, {"p2", 100, 100, {}}}, 1}};
    test::writeFileBytes(engine / "MultipartBuildState.json", encodeBackupEngineMultipartBuildJournal(multipart));

    BackupEnginePendingSnapshotState pending;
    pending.capturedAt = pending.firstPendingChangeAt = pending.lastScanFinishedAt =
        std::chrono::floor<std::chrono::seconds>(now);
    BackupEngineSnapshotEntry entry;
    entry.path = "/f";
    entry.size = 200;
    entry.payloadKey = "payload_a";
    pending.entries = {entry};
    // The one entry's payload is also the one waiting for upload, so the queue figures below come
    // out as its size, 200 bytes, and 1 file.
    pending.pendingPayloadKeys = {"payload_a"};
    pending.capturedRedundancySettings = {10, 30};
    test::writeFileBytes(engine / "PendingSnapshotState.json", encodeBackupEnginePendingSnapshotState(pending));

    TessellariumRecoveryAnchorJournal anchors;
    // The entries differ in status, yet both count as waiting for a retry, which gives the 2
    // expected below.
    anchors.entries = {
        {1, 1, now, now, "cmVk", crypto::sha256Hex(crypto::bytesOf("red")), "pendingBroadcastRetry", 0, std::nullopt},
        {1, 2, now, now, "cmVk", crypto::sha256Hex(crypto::bytesOf("red")), "journaledForBroadcast", 0, std::nullopt}};
    test::writeFileBytes(engine / "RecoveryAnchorJournal.json", encodeTessellariumRecoveryAnchorJournal(anchors));

    test::writeFileBytes(engine / "CompactionCompletionState.json",
              encodeBackupEngineCompactionCompletionState(
                  {1, std::chrono::floor<std::chrono::seconds>(now), "ab"}));

    const auto controller = launch();
    // The loaded pending snapshot resumes its wait for the daemon's network, which the run journal
    // records; the failure stays remembered.
    ASSERT_TRUE(BackupEngineControllerTestAccess::runJournalState(*controller));
    EXPECT_EQ(BackupEngineControllerTestAccess::runJournalState(*controller)->phase,
              BackupEngineRunJournalPhase::waitingForRenterdNetwork);
    EXPECT_EQ(BackupEngineControllerTestAccess::runJournalState(*controller)->reason,
              "Recovered pending snapshot state and resumed waiting for renterd network clearance.");
    // Resuming changes the phase and the reason but keeps the start time of the run that was
    // loaded.
    EXPECT_EQ(BackupEngineControllerTestAccess::runJournalState(*controller)->runStartedAt, run.runStartedAt);
    // The failed phase has just been overwritten in the journal, so the reason must have been
    // taken over from the loaded state before that.
    EXPECT_EQ(controller->runScheduling().unresolvedFailure(), run.reason);
    EXPECT_TRUE(logged("Recovered backup run journal at phase failed: The daemon refused the upload."));
    EXPECT_EQ(BackupEngineControllerTestAccess::multipartReferencedPayloadKeys(*controller),
              (std::set<std::string>{"p1", "p2"}));
    EXPECT_EQ(controller->pendingSnapshot().state(), pending);
    EXPECT_EQ(controller->liveState().get().currentFlowQueuedPayloadBytesUsed, 200u);
    EXPECT_EQ(controller->liveState().get().currentFlowQueuedPayloadFileCount, 1);
    EXPECT_EQ(controller->liveState().get().pendingRecoveryAnchorRetryCount, 2);
    EXPECT_TRUE(logged("Recovered 2 pending recovery anchor journal entries for retry."));
    EXPECT_EQ(controller->liveState().get().lastCompactionFinishedAt,
              std::chrono::floor<std::chrono::seconds>(now));
    // The counterpart of the unreadable case: files that decode raise no fault, although a failed
    // run and pending work were among them.
    EXPECT_TRUE(BackupEngineControllerTestAccess::persistedStateSafetyFaults(*controller).empty());
}

// A kill inside a journal's replacement leaves its previous copy, which would block every later
// replacement of it (every package, every discard) for good: the launch settles each one.
TEST_F(ControllerLaunch, ALaunchSettlesEveryInterruptedJournalReplacement)
{
    const auto now = std::chrono::floor<std::chrono::seconds>(tess::now());
    BackupEngineRunJournalState run;
    run.phase = BackupEngineRunJournalPhase::failed;
    run.runStartedAt = run.updatedAt = now;
    run.reason = "old";
    // The two versions differ only in the reason, so the reason alone tells which copy the launch
    // kept.
    auto newer = run;
    newer.reason = "new";
    BackupEnginePendingDiscardKeysJournal discard;
    discard.payloadKeys = {"payload_old"};
    fs::create_directories(engine);
    // The run journal's new bytes were renamed into place; the discard list's were torn.
    test::writeFileBytes(engine / "RunJournalState.json", encodeBackupEngineRunJournalState(newer));
    test::writeFileBytes(journalPreviousCopyURL(engine / "RunJournalState.json"),
                         encodeBackupEngineRunJournalState(run));
    // Cut off in the middle of a key, so it cannot be decoded, while the previous copy beside it
    // is whole and holds payload_old.
    test::writeFileBytes(engine / BackupEnginePendingDiscardKeysJournal::kFileName, "{\"version\":1,\"payl");
    test::writeFileBytes(journalPreviousCopyURL(engine / BackupEnginePendingDiscardKeysJournal::kFileName),
                         encodeBackupEnginePendingDiscardKeysJournal(discard.payloadKeys));
    // The compaction completion record is replaced the same way: a leftover would refuse every later
    // completion, and compaction would rewrite the same layout on every pass.
    BackupEngineCompactionCompletionState completion;
    // The same record is written as current and as previous copy. The check is therefore not which
    // one wins but that it loads and the leftover goes.
    completion.finishedAt = now;
    completion.retainedLayoutFingerprint = "layout";
    test::writeFileBytes(engine / "CompactionCompletionState.json",
                         encodeBackupEngineCompactionCompletionState(completion));
    test::writeFileBytes(journalPreviousCopyURL(engine / "CompactionCompletionState.json"),
                         encodeBackupEngineCompactionCompletionState(completion));

    // Launched with background work suspended, which shows that settling the journals does not
    // wait for that work to be allowed.
    const auto controller = launch(true);
    ASSERT_TRUE(BackupEngineControllerTestAccess::runJournalState(*controller));
    EXPECT_EQ(BackupEngineControllerTestAccess::runJournalState(*controller)->reason, "new");
    // The torn file could not have supplied this key, so it proves that the previous copy was put
    // back before the list was loaded.
    EXPECT_EQ(BackupEngineControllerTestAccess::deferredDiscardKeys(*controller).keys(), discard.payloadKeys);
    EXPECT_TRUE(BackupEngineControllerTestAccess::compactionCompletion(*controller));
    for (const auto* name :
         {"RunJournalState.json", BackupEnginePendingDiscardKeysJournal::kFileName, "CompactionCompletionState.json"})
        EXPECT_FALSE(fs::exists(journalPreviousCopyURL(engine / name))) << name;
    EXPECT_TRUE(logged("Completed an interrupted replacement of RunJournalState.json: its new contents were "
                       "whole, so the previous copy was removed."));
    EXPECT_TRUE(logged("Undid an interrupted replacement of PendingSnapshotDiscardState.json: its new contents "
                       "were not whole, so the previous copy was put back."));
    // The journals take replacements again.
    BackupEngineControllerTestAccess::recordRunJournalPhase(*controller, BackupEngineRunJournalPhase::idle,
                                                            "replaced", std::nullopt);
    ASSERT_TRUE(BackupEngineControllerTestAccess::runJournalState(*controller));
    EXPECT_EQ(BackupEngineControllerTestAccess::runJournalState(*controller)->reason, "replaced");
    // Reads the file itself, since the state in memory would not show whether the replacement
    // reached the disk.
    EXPECT_NE(test::readFileText(engine / "RunJournalState.json").find("replaced"), std::string::npos);
    std::set<std::string> queued;
    // The keys handed back are just those queued by this call; payload_old from the restored list
    // is not among them.
    BackupEngineControllerTestAccess::queuePayloadKeysBeforeUpload(*controller, {"payload_next"})
        .forEach([&](const std::string& key) { queued.insert(key); });
    EXPECT_EQ(queued, std::set<std::string>{"payload_next"});
}

// This journal decodes without error and is still a fault, unlike the other valid ones: its
// presence means an install was begun and not finished. The 4 given to the journal is the
// generation named in the sentence.
TEST_F(ControllerLaunch, AValidSeedInstallJournalAlwaysBlocksDestructiveWork)
{
    TessellariumSeedRecoveryLocalInstallJournal journal{
        1, 4, tess::now(), std::string(64, 'c'), {"manifest_1"}, {}};
    test::writeFileBytes(engine / "SeedRecoveryLocalInstallJournal.json",
              encodeTessellariumSeedRecoveryLocalInstallJournal(journal));
    const auto controller = launch();
    EXPECT_EQ(
        BackupEngineControllerTestAccess::persistedStateSafetyFaults(*controller)
            .at(FaultKind::seedRecoveryInstall),
        "Seed recovery generation 4 has an unfinished local metadata install. Destructive storage work is "
        "blocked until recovery is rerun with the same seed.");
}

// A rerun that finishes the install a stopped recovery left resolves the fault the launch found: its
// sentence leaves the window's last failure, unless a newer failure took its place meanwhile.
TEST_F(ControllerLaunch, AFinishedSeedInstallTakesTheLaunchsSentenceOffShowButNotANewerFailure)
{
    TessellariumSeedRecoveryLocalInstallJournal journal{
        1, 4, tess::now(), std::string(64, 'c'), {"manifest_1"}, {}};
    // Each round writes the journal again and launches a new controller, because the round before
    // has removed the file and resolved the fault.
    for (const bool newerFailure : {false, true}) {
        SCOPED_TRACE(newerFailure ? "a newer failure shown" : "the launch's sentence shown");
        test::writeFileBytes(engine / "SeedRecoveryLocalInstallJournal.json",
                             encodeTessellariumSeedRecoveryLocalInstallJournal(journal));
        const auto controller = launch();
        const auto sentence = BackupEngineControllerTestAccess::persistedStateSafetyFaults(*controller)
                                  .at(FaultKind::seedRecoveryInstall);
        // The sentence must be on show first, otherwise its later absence would prove nothing.
        ASSERT_EQ(controller->liveState().get().lastErrorDescription, sentence);
        if (newerFailure)
            BackupEngineControllerTestAccess::changeLiveState(*controller, [](BackupEngineLiveState& state) {
                state.lastErrorDescription = "Scan failed. The daemon did not answer.";
            });
        // Plays the part of the finished install: the journal leaves the disk before the fault is
        // resolved.
        fs::remove(engine / "SeedRecoveryLocalInstallJournal.json");
        BackupEngineControllerTestAccess::resolvePersistedStateSafetyFault(*controller,
                                                                           FaultKind::seedRecoveryInstall);
        // The fault itself goes in both rounds; only what happens to the shown error differs.
        EXPECT_FALSE(BackupEngineControllerTestAccess::persistedStateSafetyFaults(*controller)
                         .contains(FaultKind::seedRecoveryInstall));
        if (newerFailure) {
            EXPECT_EQ(controller->liveState().get().lastErrorDescription, "Scan failed. The daemon did not answer.");
        } else {
            // The shown error is still the fault's own sentence here, so it is emptied, and the
            // activity text becomes the one for an empty selection.
            EXPECT_EQ(controller->liveState().get().lastErrorDescription, std::nullopt);
            EXPECT_EQ(controller->liveState().get().activityDescription, "No protected items are selected.");
        }
    }
}

TEST_F(ControllerLaunch, SavedConfigurationLoadsMigratesAndReadsBack)
{
    BackupEngineConfiguration configuration;
    for (const char* path : {"/srv/a", "/srv/b", "/srv/c"})
        configuration.protectionSourceSelection.customSourceFolders.push_back({UUID::random(), path});
    configuration.protectionSourceSelection.presets = {BackupEngineProtectionSourcePreset::chooseFolders};
    // The plain folder list repeats the custom folders of the selection, so both forms in the
    // saved configuration name the same three.
    configuration.sourceFolders = configuration.protectionSourceSelection.customSourceFolders;
    configuration.isEnginePaused = true;
    const auto bytes = encodeBackupEngineConfiguration(configuration);
    // The settings hold the encoded configuration as raw data under one key, and the test stores
    // nothing else.
    settings.setValue(plist::Value(plist::Data(bytes.begin(), bytes.end())),
                      BackupEngineController::kSavedConfigurationKey);
    const auto controller = launch();
    EXPECT_EQ(controller->sourceFolders().get().size(), 3u);
    EXPECT_EQ(controller->liveState().get().activityDescription,
              "Loaded 3 saved folder(s). The scheduled backup engine is paused.");
    // Only the configuration was stored beforehand, so this version and the path list read further
    // down were written by the launch.
    EXPECT_EQ(settings.integer(BackupEngineController::kSourceExclusionDefaultsVersionKey), 3);
    EXPECT_TRUE(controller->protectionSourceSelection().get().optionalExclusions.contains(
        BackupEngineOptionalSourceExclusion::nestedMountedVolumes));
    EXPECT_EQ(settings.stringArray(BackupEngineController::kSavedSourcePathsKey),
              (std::vector<std::string>{"/srv/a", "/srv/b", "/srv/c"}));
}

TEST_F(ControllerLaunch, AnUnreadableConfigurationIsPreservedAndBlocksOrdinarySaves)
{
    // A single letter is not valid JSON, and the same byte is looked for later to show that it was
    // left alone.
    settings.setValue(plist::Value(plist::Data{'x'}), BackupEngineController::kSavedConfigurationKey);
    const auto controller = launch();
    ASSERT_TRUE(BackupEngineControllerTestAccess::persistedStateSafetyFaults(*controller)
                    .contains(FaultKind::configuration));
    EXPECT_EQ(controller->liveState().get().lastErrorDescription,
              "Backup source configuration is unreadable and was preserved: The data is not valid JSON.");
    // With the last argument false the save is refused while the configuration fault stands. It
    // returns false and does not throw, so a caller has to look at the result.
    EXPECT_FALSE(BackupEngineControllerTestAccess::saveConfiguration(*controller, {}, false));
    EXPECT_EQ(*settings.data(BackupEngineController::kSavedConfigurationKey), plist::Data{'x'});
    BackupEngineConfiguration replacement;
    replacement.sourceFolders = {{UUID::random(), "/srv/a"}};
    // With the last argument true the unreadable data may be replaced, and the successful save
    // also clears the fault.
    EXPECT_TRUE(BackupEngineControllerTestAccess::saveConfiguration(*controller, replacement, true));
    EXPECT_FALSE(BackupEngineControllerTestAccess::persistedStateSafetyFaults(*controller)
                     .contains(FaultKind::configuration));
}

TEST_F(ControllerLaunch, ASaveThatDoesNotReadBackIsAFault)
{
    const auto controller = launch();
    // Turned on only after the launch, so that the launch's own writes succeed and the save below
    // is the first to be refused. The store raises nothing the test has to catch; the loss shows
    // when the value is read back.
    settings.refuseWrites = true;
    BackupEngineConfiguration configuration;
    configuration.sourceFolders = {{UUID::random(), "/srv/a"}};
    EXPECT_FALSE(BackupEngineControllerTestAccess::saveConfiguration(*controller, configuration, false));
    // Compares the end of the sentence only, since the reason comes after a general opening.
    EXPECT_TRUE(BackupEngineControllerTestAccess::persistedStateSafetyFaults(*controller)
                    .at(FaultKind::configuration)
                    .ends_with("The saved configuration did not persist exactly."));
}

TEST_F(ControllerLaunch, PendingDeletionKeysAreFiltered)
{
    // Four values leave one key: the repeat collapses, the name with a leading slash is dropped,
    // and so is payload_1, which is not a manifest.
    settings.setValue(plist::Value(plist::Array{"manifest_1.json.lzfse", "manifest_1.json.lzfse",
                                                "/manifest_2.json.lzfse", "payload_1"}),
                      BackupEngineController::kPendingSnapshotDeletionKey);
    const auto controller = launch();
    EXPECT_EQ(BackupEngineControllerTestAccess::snapshotDeletionQueue(*controller).keys(),
              std::set<std::string>{"manifest_1.json.lzfse"});
}

// One folder tree holds leftovers to be removed next to files that look much like them and must
// stay, so a sweep that takes too much fails as surely as one that takes too little.
TEST_F(ControllerLaunch, TheSweepRemovesStaleArtifactsOnly)
{
    test::writeFileBytes(engine / "RestoreStaging" / "item", "restore");
    // The hidden file is not reported as a removed item, but neither does it keep the folder
    // alive: RestoreStaging is reported as empty and is gone afterwards.
    test::writeFileBytes(engine / "RestoreStaging" / ".hidden", "h");
    test::writeFileBytes(engine / "CompactionStaging" / "chunk", "c");
    // A compaction journal is on disk here, though it cannot be decoded, and the chunk in
    // CompactionStaging must survive the sweep.
    test::writeFileBytes(engine / "CompactionJournalState.json", "unreadable");
    test::writeFileBytes(engine / "ManifestCache" / "manifest_1.json.lzfse", "m");
    test::writeFileBytes(engine / "ManifestCache" / "download.tmp", "t");
    // This file, two folders down, is the one database file expected to be removed; the journal
    // file directly in RecoveryLabArchives stays.
    test::writeFileBytes(environment->program / "RecoveryLabArchives" / "a" / "b" / "consensus.db-wal", "w");
    test::writeFileBytes(environment->program / "RecoveryLabArchives" / "consensus.db-journal", "j");
    const auto controller = launch();
    const auto& report = BackupEngineControllerTestAccess::launchCleanupReport(*controller);
    EXPECT_EQ(report.removedStagingItemPaths,
              std::vector<std::string>{(engine / "RestoreStaging" / "item").string()});
    EXPECT_EQ(report.removedEmptyDirectoryPaths,
              std::vector<std::string>{(engine / "RestoreStaging").string()});
    EXPECT_EQ(report.removedManifestCacheItemPaths,
              std::vector<std::string>{(engine / "ManifestCache" / "download.tmp").string()});
    EXPECT_EQ(report.removedRecoveryLabDatabaseFilePaths.size(), 1u);
    EXPECT_FALSE(fs::exists(engine / "RestoreStaging"));
    EXPECT_TRUE(fs::exists(engine / "CompactionStaging" / "chunk"));
    EXPECT_TRUE(fs::exists(environment->program / "RecoveryLabArchives" / "consensus.db-journal"));
    EXPECT_GT(report.reclaimedBytes, 0u);
    // The 4 is the sum of the lists above: one staging item, one emptied folder, one cache item
    // and one database file. Only the start is matched because the byte count follows.
    EXPECT_TRUE(
        logged("Application Support cleanup removed 4 stale backup artifact(s) and reclaimed ", true));
}

TEST_F(ControllerLaunch, TheSweepTouchesNothingWhileSuspended)
{
    test::writeFileBytes(engine / "RestoreStaging" / "item", "restore");
    const auto controller = launch(true);
    // Equal to a fresh report, so the suspended launch not only left the file but also claims no
    // removal.
    EXPECT_EQ(BackupEngineControllerTestAccess::launchCleanupReport(*controller),
              BackupEngineStaleArtifactCleanupReport{});
    EXPECT_TRUE(fs::exists(engine / "RestoreStaging" / "item"));
}

// "Restore saved setup" reloads the engine after a reset that cancelled its jobs and its start-up
// recovery: the reload sweeps the restored folder's leftovers, arms the jobs again and starts the
// start-up recovery, as a launch does, and says what it removed; while background work is suspended it
// touches and arms nothing.
TEST_F(ControllerLaunch, TheSavedSetupReloadResumesTheRestoredSetupsUnfinishedWork)
{
    for (const bool suspended : {false, true}) {
        SCOPED_TRACE(suspended ? "suspended" : "live");
        const auto controller = launch(suspended);
        // Gives the snapshot deletion job something to do, so that its being armed or not depends
        // on the suspension.
        BackupEngineControllerTestAccess::snapshotDeletionQueue(*controller)
            .enqueue("manifest_20250102000000_" + std::string(32, 'c') + ".json.lzfse");
        // What the restored folder brings with it.
        test::writeFileBytes(engine / "RestoreStaging" / "x", "restore");
        // Written after the launch, whose own sweep therefore cannot have taken it; what is gone
        // later was removed by the reload.
        test::writeFileBytes(environment->program / "RecoveryLabArchives" / "a" / "consensus.db",
                             "0123456789");
        controller->resetRunState("Loading restored backup configuration.");
        // Asserted so that a recovery found running later was started by the reload and is not
        // left over from the launch.
        ASSERT_FALSE(controller->isStartupPendingSnapshotRecoveryRunning());
        // Past the log's duplicate window: what the reload logs, oldest first, is what was logged since.
        clock->advance(std::chrono::hours(1));
        const auto since = tess::now();

        controller->reloadRestoredBackupState();

        std::map<TessellariumMaintenanceJobKind, std::chrono::seconds> due;
        // Turns each waiting job into the seconds left until it is due. The clock stands still, so
        // these are the exact delays the reload asked for.
        for (const auto& job : coordinator.pendingJobSnapshots())
            due[job.kind] = std::chrono::duration_cast<std::chrono::seconds>(job.notBefore - tess::now());
        std::vector<std::string> lines;
        // The store lists its newest entry first, so putting each one at the front gives the order
        // in which they were logged.
        for (const auto& entry : TessellariumActivityLogStore::shared().entries())
            if (entry.recordedAt >= since)
                lines.insert(lines.begin(), entry.message);
        const std::string closing = "Reloaded saved source configuration, manifests, journals, and scheduler "
                                    "state after setup restoration.";
        if (suspended) {
            EXPECT_FALSE(due.contains(TessellariumMaintenanceJobKind::pendingSnapshotDeletion));
            EXPECT_FALSE(due.contains(TessellariumMaintenanceJobKind::backupRecoveryAndRetention));
            EXPECT_TRUE(fs::exists(engine / "RestoreStaging" / "x"));
            EXPECT_FALSE(controller->isStartupPendingSnapshotRecoveryRunning());
            // The closing line alone: a suspended reload must not report a cleanup it did not do.
            EXPECT_EQ(lines, std::vector<std::string>{closing});
        } else {
            // Reading a missing kind this way inserts a zero delay, so a job that was not armed
            // shows up as a failed comparison and not as an exception.
            EXPECT_EQ(due[TessellariumMaintenanceJobKind::pendingSnapshotDeletion],
                      std::chrono::seconds(300));
            EXPECT_EQ(due[TessellariumMaintenanceJobKind::backupRecoveryAndRetention],
                      std::chrono::seconds(900));
            EXPECT_FALSE(fs::exists(engine / "RestoreStaging"));
            EXPECT_FALSE(fs::exists(environment->program / "RecoveryLabArchives" / "a" / "consensus.db"));
            EXPECT_TRUE(controller->isStartupPendingSnapshotRecoveryRunning());
            // Guards the index two from the end, which would wrap around to a huge number with
            // fewer than two lines.
            ASSERT_GE(lines.size(), 2u);
            // The 3 counts the file x, the RestoreStaging folder it left empty, and consensus.db.
            EXPECT_TRUE(lines[lines.size() - 2].starts_with(
                "Restored-state cleanup removed 3 stale backup artifact(s) and reclaimed "))
                << lines[lines.size() - 2];
            EXPECT_EQ(lines.back(), closing);
        }
        // The second round reuses the same coordinator and folder, so waiting jobs and files of
        // the first are cleared to keep them out of its results.
        coordinator.cancelAll();
        fs::remove_all(folder.path() / "Tessellarium");
        fs::create_directories(environment->program);
    }
}

// The pending snapshot's publication status is published by every load of its journal: none for a
// missing or unreadable journal, and the loaded snapshot's payloads the manifests do not hold yet.
TEST_F(ControllerLaunch, EachLoadOfThePendingSnapshotPublishesItsPublicationStatus)
{
    // Holds what one call to the runs environment reported, with a generated comparison so that
    // whole lists of calls can be compared.
    struct Refresh {
        bool hasState;
        std::uint64_t bytes;
        std::int64_t payloads;
        bool operator==(const Refresh&) const = default;
    };
    struct RecordingRuns : BackupEngineRunsEnvironment {
        std::vector<Refresh> refreshes;
        void
        refreshPendingSnapshotPublicationStatus(const std::optional<BackupEnginePendingSnapshotState>& state,
                                                const std::optional<BackupEnginePublicationReadiness>& status,
                                                std::uint64_t bytes, std::int64_t payloads) override
        {
            // Checked inside the callback, so it applies to every refresh that reaches this
            // object, whichever step caused it.
            EXPECT_FALSE(status.has_value());
            refreshes.push_back({state.has_value(), bytes, payloads});
        }
    };
    BackupEnginePendingSnapshotState pending;
    pending.capturedAt = pending.firstPendingChangeAt = pending.lastScanFinishedAt =
        std::chrono::floor<std::chrono::seconds>(tess::now());
    pending.capturedRedundancySettings = {10, 30};
    // Two files of 3 and 5 bytes on separate payloads. No manifest has been cached, so both count
    // as unpublished: 8 bytes and 2 payloads.
    for (const auto& [path, size, key] : std::vector<std::tuple<std::string, std::int64_t, std::string>>{
             {"/a", 3, "payload_a"}, {"/b", 5, "payload_b"}}) {
        BackupEngineSnapshotEntry entry;
        entry.path = path;
        entry.size = size;
        entry.payloadKey = key;
        pending.entries.push_back(entry);
        pending.pendingPayloadKeys.push_back(key);
    }
    const std::string_view cut = "{\"entries\":[";
    const Bytes truncated(cut.begin(), cut.end());
    struct Case {
        const char* name;
        // An empty optional means that no journal file is written at all, which is different from
        // writing a damaged one.
        std::optional<Bytes> journal;
        Refresh expected;
    };
    const std::vector<Case> cases{
        {"no journal", std::nullopt, {false, 0, 0}},
        {"a truncated journal", truncated, {false, 0, 0}},
        {"two files on two payloads", encodeBackupEnginePendingSnapshotState(pending), {true, 8, 2}},
    };
    const auto controller = launch();
    auto runs = std::make_shared<RecordingRuns>();
    // Set after the launch, so the refresh made while the controller was being built is not
    // recorded.
    controller->setRunsEnvironment(runs);
    for (const auto& c : cases) {
        // Removing a file that is not there is no error, so the first round needs no special case.
        fs::remove(engine / "PendingSnapshotState.json");
        if (c.journal)
            test::writeFileBytes(engine / "PendingSnapshotState.json", *c.journal);
        controller->resetRunState("Loading restored backup configuration.");
        // Drops whatever the reset reported, so that the list compared below holds the calls of
        // the reload alone: exactly one for each case, even when there is no journal.
        runs->refreshes.clear();
        controller->reloadRestoredBackupState();
        EXPECT_EQ(runs->refreshes, std::vector<Refresh>{c.expected}) << c.name;
    }
}

TEST_F(ControllerLaunch, TheManifestCacheIsIndexedAndAnUnreadableOneIsAFault)
{
    BackupEngineSnapshotManifest manifest;
    manifest.capturedAt = manifest.createdAt = std::chrono::floor<std::chrono::seconds>(tess::now());
    BackupEngineSnapshotEntry entry;
    entry.path = "/f";
    entry.size = 7;
    entry.payloadKey = "payload_x";
    manifest.entries = {entry};
    const auto json = encodeBackupEngineSnapshotManifest(manifest);
    // A cached manifest is compressed JSON stored under its key as the file name.
    test::writeFileBytes(engine / "ManifestCache" / "manifest_1.json.lzfse",
              compression::encodeBuffer(json, compression::CompressionAlgorithm::lzfse));
    {
        // Kept in its own block so that this controller is gone before a second one is launched
        // over the same folder.
        const auto controller = launch();
        EXPECT_EQ(BackupEngineControllerTestAccess::manifestIndex(*controller).referencedPayloadKeys().keys(),
                  std::set<std::string>{"payload_x"});
        ASSERT_EQ(BackupEngineControllerTestAccess::manifestIndex(*controller).summaries().size(), 1u);
        EXPECT_EQ(
            BackupEngineControllerTestAccess::manifestIndex(*controller).summaries()[0].logicalBytesUsed, 7u);
    }
    // Put beside the good manifest, so this launch finds both. The damaged one raises a fault and
    // stays on disk instead of being dropped.
    test::writeFileBytes(engine / "ManifestCache" / "manifest_2.json.lzfse", "damaged");
    const auto controller = launch();
    EXPECT_TRUE(BackupEngineControllerTestAccess::persistedStateSafetyFaults(*controller)
                    .contains(FaultKind::manifestCache));
    EXPECT_TRUE(fs::exists(engine / "ManifestCache" / "manifest_2.json.lzfse"));
}

TEST_F(ControllerLaunch, CompactionDelaysFollowTheJournalPhase)
{
    const auto controller = launch();
    BackupEngineCompactionJournalState journal;
    journal.phase = BackupEngineCompactionJournalPhase::preActivationCheckpointPending;
    // Puts the state straight into the controller's journal; the delays below are chosen from the
    // phase found there.
    BackupEngineControllerTestAccess::compactionJournal(*controller).hold(journal);
    // Gives nullopt when no compaction job is waiting, which keeps that apart from a job that is
    // due at once.
    const auto dueIn = [&] {
        for (const auto& job : coordinator.pendingJobSnapshots())
            if (job.kind == TessellariumMaintenanceJobKind::deferredCompaction)
                return std::optional(
                    std::chrono::duration_cast<std::chrono::seconds>(job.notBefore - tess::now()));
        return std::optional<std::chrono::seconds>();
    };
    // With the second argument false the requested delay is used as it is, whatever the phase asks
    // for: 900 seconds stay 900.
    controller->scheduleDeferredCompactionResume(900, false);
    EXPECT_EQ(dueIn(), std::chrono::seconds(900));
    // Clears the first job so that the next delay read belongs to the second request alone.
    coordinator.cancel(TessellariumMaintenanceJobKind::deferredCompaction);
    // With the second argument true the phase decides: a pending checkpoint before activation
    // brings the requested 900 seconds down to 300.
    controller->scheduleDeferredCompactionResume(900, true);
    EXPECT_EQ(dueIn(), std::chrono::seconds(300));
    journal.phase = BackupEngineCompactionJournalPhase::failed;
    BackupEngineControllerTestAccess::compactionJournal(*controller).hold(journal);
    // The job due in 300 seconds was not cancelled by the test, so finding none now means that
    // this call withdrew it as well as arming nothing for a failed journal.
    controller->scheduleDeferredCompactionResume(900, true);
    EXPECT_EQ(dueIn(), std::nullopt);
}

} // namespace
} // namespace tess
