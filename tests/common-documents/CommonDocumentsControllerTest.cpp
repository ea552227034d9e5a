/*
 * Drives the backup controller through its public calls against real files: refresh, source
 * switch, backup, interrupted backup, restore and deletion. The fixture offers a synced folder and
 * a documents folder inside a temporary directory and supplies the rest through callbacks, so a
 * test can take away the cloud folder or the seed between two calls. Calls that return tasks are
 * driven to their end by runSync, which passes failures on as exceptions, and work the controller
 * queues is let through by draining the event loop. Tests then compare the published live state,
 * the log, the failure records and the files on disk.
 */
#include "common-documents/TessellariumCommonDocumentsBackupController.h"
#include "common-documents/TessellariumCommonDocumentsBackupFileIO.h"
#include "core/BackupEngineError.h"
#include "core/TessellariumOperationGate.h"
#include "core/TessellariumOwnerMutationFreezeGate.h"
#include "core/TessellariumRuntimeCoordinationSnapshot.h"
#include "platform/TimeSource.h"
#include "renterd/RenterdServiceError.h"
#include "tests/support/FileContents.h"
#include "tests/support/MemorySettings.h"
#include "tests/support/RunSync.h"
#include "tests/support/TemporaryDirectory.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

using namespace tess;
namespace fs = std::filesystem;

namespace controller_test {

using Controller = TessellariumCommonDocumentsBackupController;
using Condition = TessellariumCommonDocumentsAvailabilityCondition;
using FileIO = TessellariumCommonDocumentsBackupFileIO;
using FailureKind = TessellariumCommonDocumentsFailureKind;
using LogKind = TessellariumActivityLogEntryKind;

// The starting value of the fixture's seed, which tests clear to make a backup or a manifest read
// fail and set again afterwards.
constexpr std::string_view kSeed = "legal winner thank year wave sausage worth useful legal winner thank yellow";

std::vector<std::string> namesIn(const fs::path& folder)
{
    std::vector<std::string> names;
    if (fs::exists(folder))
        for (const auto& item : fs::directory_iterator(folder))
            names.push_back(item.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// Judges by name and not by kind, so a folder named like a payload is listed too. The test of the
// interrupted run depends on that. The order is the sorted one of namesIn, and a missing folder
// gives an empty list.
std::vector<std::string> payloadsIn(const fs::path& folder)
{
    std::vector<std::string> payloads;
    for (const auto& name : namesIn(folder))
        if (FileIO::isCurrentPayloadName(name))
            payloads.push_back(name);
    return payloads;
}

// Whether any file below the folder holds the text in the clear.
bool anyFileHolds(const fs::path& folder, const std::string& text)
{
    // Looks at the contents of regular files at any depth, not at file names. The folder has to
    // exist, because the iterator throws on a missing one.
    for (const auto& item : fs::recursive_directory_iterator(folder))
        if (item.is_regular_file() && test::readFileText(item.path()).find(text) != std::string::npos)
            return true;
    return false;
}

// A controller over a synced folder and a documents folder of the test's own, with its settings,
// gates, clock and activity log.
class CommonDocumentsController : public ::testing::Test {
protected:
    VirtualClock::Install clock{VirtualClock::Mode::manual};
    test::TemporaryDirectory home;
    test::MemorySettings settings;
    // Optional so that a test can end a freeze by building the gate anew. The new one takes the
    // same place in memory, so the pointers held by the operation gate and the controller still
    // lead to it.
    std::optional<TessellariumOwnerMutationFreezeGate> freeze{std::in_place, home.path() / "freeze-marker"};
    TessellariumIdleMemoryReliefCoordinator idleRelief{[] {}};
    std::optional<TessellariumOperationGate> gate;
    fs::path cloud = home.path() / "Nextcloud";
    fs::path documents = home.path() / "Documents";
    // While false, the storage places come back without any cloud folder, which the controller
    // reports as unavailable. It is read on every call, so no new controller is needed.
    bool cloudReachable = true;
    // Without a value, asking for the seed throws; the text of that error is what the failed
    // backup then reports.
    std::optional<std::string> seed = std::string(kSeed);
    int scheduleRefreshes = 0;
    std::vector<std::pair<LogKind, std::string>> logged;
    std::unique_ptr<Controller> controller;

    void SetUp() override
    {
        TessellariumOperationGate::Environment environment;
        environment.settings = &settings;
        environment.freezeGate = &*freeze;
        environment.idleRelief = &idleRelief;
        environment.relieveMemory = [] {};
        environment.runtimeFolder = [this] { return std::optional<fs::path>(home.path() / "runtime"); };
        gate.emplace(std::move(environment));
        fs::create_directories(cloud);
        test::writeFileBytes(documents / "Plan.txt", std::string_view("alpha plan text, kept private"));
        // Two documents of 29 and 25 bytes, one of them in a subfolder, and a picture whose type
        // is not backed up. The figures expected further down (3 scanned, 1 skipped, 2 stored, 54
        // bytes) come from these.
        test::writeFileBytes(documents / "Notes" / "Ideas.md", std::string_view("# bravo ideas in markdown"));
        test::writeFileBytes(documents / "photo.jpg", std::string_view("not a document type"));
        // The synced folder is set before the controller is made, but the source switch is not: a
        // test that backs up has to turn it on first.
        settings.setValue(plist::Value(cloud.string()), std::string(Controller::kSyncedFolderKey));
        makeController();
    }

    // Queued work may still use the controller, so the loop is drained before the controller is
    // destroyed.
    void TearDown() override
    {
        test::drainEventLoop();
        controller.reset();
    }

    // Builds a new set on each call, over the same settings, gates and flags. A second controller
    // made from it therefore finds what the first one stored, as after a restart.
    Controller::Needs needs()
    {
        Controller::Needs n;
        n.settings = &settings;
        n.freezeGate = &*freeze;
        n.operationGate = &*gate;
        // Hands back the folder chosen in the settings as the container. No drive folder is given,
        // so there is no fallback once the chosen folder is out of reach.
        n.storagePlaces = [this](const std::optional<fs::path>& chosen) {
            TessellariumCommonDocumentsStoragePlaces places;
            if (cloudReachable)
                places.cloudContainer = chosen;
            places.canonicalTestRoot = home.path() / "test-data";
            return places;
        };
        n.defaultSources = [this] { return std::vector<fs::path>{documents}; };
        n.seedPhrase = [this] {
            if (!seed)
                throw RenterdServiceError::withText(RenterdServiceError::Kind::seedGenerationFailed,
                                                    "No persisted renterd wallet seed phrase exists yet.");
            return *seed;
        };
        n.log = [this](LogKind kind, const std::string& message) { logged.emplace_back(kind, message); };
        // Counts the requests to plan automatic backups again, so a test can tell a change of the
        // source that took effect from one that was refused.
        n.refreshAutomaticBackupSchedule = [this] { ++scheduleRefreshes; };
        return n;
    }

    // When a test calls this again, the new controller is made first and the old one destroyed
    // after it, so for a moment both exist over the same settings and gates.
    void makeController() { controller = std::make_unique<Controller>(needs()); }

    fs::path storage() const { return cloud / ".Tessellarium"; }

    // The status is refreshed by the call, while the restore points are loaded on the event loop.
    // Without the drain the state could still lack them.
    void refreshAndLoad()
    {
        controller->refreshStorageStatus();
        test::drainEventLoop();
    }

    // Advances the standing clock so that no two snapshots fall on the same instant. It does not
    // drain the loop afterwards: a test that needs the list reloaded drains or reloads itself. A
    // failed backup reaches the caller as an exception.
    TessellariumCommonDocumentsBackupReport backUp()
    {
        clock->advance(std::chrono::seconds(1));
        return test::runSync(controller->createSnapshot());
    }

    bool wasLogged(LogKind kind, const std::string& message) const
    {
        return std::find(logged.begin(), logged.end(), std::pair(kind, message)) != logged.end();
    }
};

TEST_F(CommonDocumentsController, ARefreshPublishesTheSyncedFolderAndTheRestorePointsItHolds)
{
    refreshAndLoad();
    auto state = controller->liveState.get();
    EXPECT_EQ(state.availabilityCondition, Condition::appICloudStorage);
    EXPECT_TRUE(state.isAvailable());
    EXPECT_EQ(state.rootPath, storage().string());
    EXPECT_EQ(state.storageStatusDescription, "Using hidden Tessellarium iCloud storage.");
    EXPECT_TRUE(state.hasLoadedSnapshotState);
    EXPECT_EQ(state.snapshotCount, 0);
    EXPECT_FALSE(fs::exists(storage())) << "only a backup creates the storage folder";

    ASSERT_TRUE(controller->setSourceEnabled(true));
    const auto report = backUp();

    // A controller made afresh (a restart) finds the restore point in the folder.
    makeController();
    // Checked before any refresh: the switch comes from the stored settings, not from what lies in
    // the folder.
    EXPECT_TRUE(controller->liveState.get().isSourceEnabled);
    refreshAndLoad();
    state = controller->liveState.get();
    ASSERT_EQ(state.snapshotCount, 1);
    EXPECT_EQ(state.snapshotSummaries.front().snapshotID, report.snapshotID);
    EXPECT_EQ(state.lastSnapshotID, report.snapshotID);
    // The two documents; the picture is not part of the snapshot.
    EXPECT_EQ(state.lastSnapshotFileCount, 2);
    EXPECT_EQ(state.lastSnapshotLogicalBytes, report.totalLogicalBytes);

    // Once the folder cannot be reached the list goes, the newest snapshot's figures stay and the
    // failure is kept.
    cloudReachable = false;
    refreshAndLoad();
    state = controller->liveState.get();
    EXPECT_EQ(state.availabilityCondition, Condition::unavailable);
    EXPECT_FALSE(state.rootPath);
    EXPECT_EQ(state.snapshotCount, 0);
    EXPECT_TRUE(state.snapshotSummaries.empty());
    // The identifier of the newest snapshot outlives the list, so the person can still be told of
    // the last backup while the folder is away.
    EXPECT_EQ(state.lastSnapshotID, report.snapshotID);
    EXPECT_TRUE(controller->failureRecords().unresolvedFailuresByKind().contains(FailureKind::availability));
    EXPECT_EQ(state.lastErrorDescription, "Common Documents failed. iCloud Drive folder is not available.");

    // Back again: the availability failure is resolved.
    cloudReachable = true;
    refreshAndLoad();
    EXPECT_FALSE(controller->failureRecords().unresolvedFailuresByKind().contains(FailureKind::availability));
    EXPECT_EQ(controller->liveState.get().snapshotCount, 1);
}

// A choice that is refused is not stored, and the return value says so. A missing cloud folder
// still leaves a log line and a status text, while the owner freeze leaves the whole state
// untouched and logs nothing.
TEST_F(CommonDocumentsController, TheSourceSwitchKeepsTheChoiceOnlyWhereItCanTakeEffect)
{
    struct Case {
        const char* name;
        bool reachable;
        bool frozen;
        bool wanted;
        bool applied;
        bool storedAfter;
        // Without a value the status text is not compared for that row.
        std::optional<std::string> statusAfter;
        // Without a value the row expects an empty log, not merely the absence of a certain line.
        std::optional<std::string> logLine;
        int scheduleRefreshes;
    };
    const std::vector<Case> cases{
        {"on over a reachable folder", true, false, true, true, true,
         "Using hidden Tessellarium iCloud storage.", "Enabled the Common Documents source.", 1},
        {"on without a cloud folder", false, false, true, false, false,
         "Common Documents needs iCloud Drive.",
         "Common Documents was not enabled because iCloud Drive is unavailable.", 0},
        {"off", true, false, false, true, false, std::nullopt, "Removed the Common Documents source.", 1},
        {"on during the owner freeze", true, true, true, false, false, std::nullopt, std::nullopt, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The settings outlive the rows, so the choice stored by the first row has to go before
        // the next controller is made and reads it.
        settings.values.erase(std::string(Controller::kSourceEnabledKey));
        logged.clear();
        scheduleRefreshes = 0;
        cloudReachable = c.reachable;
        makeController();
        // Activated after the controller exists, so what is tested is the refusal of the switch
        // and not a start under a freeze.
        if (c.frozen)
            freeze->activate();
        const auto before = controller->liveState.get();
        EXPECT_EQ(controller->setSourceEnabled(c.wanted), c.applied);
        test::drainEventLoop();
        const auto after = controller->liveState.get();
        EXPECT_EQ(settings.boolean(std::string(Controller::kSourceEnabledKey)), c.storedAfter);
        EXPECT_EQ(after.isSourceEnabled, c.storedAfter);
        if (c.statusAfter)
            EXPECT_EQ(after.storageStatusDescription, *c.statusAfter);
        // Compares the entire state, which catches any field that a refused call might have
        // changed on its way out.
        if (c.frozen)
            EXPECT_EQ(after, before);
        EXPECT_EQ(logged.size(), c.logLine ? 1u : 0u);
        if (c.logLine)
            EXPECT_TRUE(wasLogged(LogKind::action, *c.logLine));
        EXPECT_EQ(scheduleRefreshes, c.scheduleRefreshes);
        if (c.frozen)
            freeze.emplace(home.path() / "freeze-marker");
    }
}

// Follows three backups. The first seals both documents, the second stores nothing new, and the
// third stores the one document that was edited.
TEST_F(CommonDocumentsController, ABackupSealsEveryDocumentAndTheNextReusesWhatDidNotChange)
{
    ASSERT_TRUE(controller->setSourceEnabled(true));
    const auto first = backUp();
    EXPECT_EQ(first.snapshotFileCount, 2);
    EXPECT_EQ(first.storedFileCount, 2);
    EXPECT_EQ(first.reusedPayloadCount, 0);
    EXPECT_EQ(first.scannedFileCount, 3);
    EXPECT_EQ(first.skippedFileCount, 1);
    EXPECT_EQ(payloadsIn(storage()).size(), 2u);
    // Nothing of the documents is in the clear in the synced folder.
    EXPECT_FALSE(anyFileHolds(cloud, "alpha plan"));
    EXPECT_FALSE(anyFileHolds(cloud, "bravo ideas"));

    auto state = controller->liveState.get();
    EXPECT_FALSE(state.isRunningBackup);
    EXPECT_EQ(state.lastSnapshotID, first.snapshotID);
    EXPECT_EQ(state.snapshotCount, 1);
    EXPECT_EQ(gate->state().activeKind, TessellariumOperationKind::idle);
    const auto displayName = state.snapshotSummaries.front().displayName;
    EXPECT_EQ(state.currentOperationDetail, "Latest Common Documents backup is " + displayName + ".");
    // The 54 bytes are the 29 of the plan and the 25 of the ideas, counted before sealing. The
    // picture adds nothing.
    EXPECT_TRUE(wasLogged(LogKind::action, "ZIRE Common Documents snapshot " + displayName +
                                               ": 2 file(s), 54 bytes logical data, 2 new payload(s), 0 reused "
                                               "payload(s). Uses the user's cloud folder, not Ziz3 Oreve."))
        << (logged.empty() ? "" : logged.back().second);

    // Unchanged documents point at the newest snapshot's payloads; an edited one gets a new payload.
    const auto second = backUp();
    EXPECT_EQ(second.storedFileCount, 0);
    EXPECT_EQ(second.reusedPayloadCount, 2);
    EXPECT_EQ(payloadsIn(storage()).size(), 2u);
    test::writeFileBytes(documents / "Plan.txt", std::string_view("alpha plan text, edited"));
    const auto third = backUp();
    EXPECT_EQ(third.storedFileCount, 1);
    EXPECT_EQ(third.reusedPayloadCount, 1);
    // The first version of the plan stays beside the edited one, since the earlier two snapshots
    // still name it: two payloads and one new make three.
    EXPECT_EQ(payloadsIn(storage()).size(), 3u);
    test::drainEventLoop();
    EXPECT_EQ(controller->liveState.get().lastSnapshotID, third.snapshotID);
    EXPECT_GE(controller->liveState.get().snapshotCount, 1);
}

// Covers three ways for a backup to end early. A removed source is refused before any work, a
// missing seed is kept as a failure, and a pause is logged as an action and not recorded as a
// failure.
TEST_F(CommonDocumentsController, AFailedBackupPublishesNothingAndSaysWhy)
{
    struct Case {
        const char* name;
        bool sourceOn;
        bool withSeed;
        bool pause;
        std::string error;
        // Tells whether the storage folder is expected to be absent. A run that gets as far as the
        // gate creates the folder even though it then fails.
        bool refusedBeforeTheGate;
        std::string detail;
        bool recordsFailure;
        std::optional<std::pair<LogKind, std::string>> logLine;
    };
    // The order of the rows matters. They share one synced folder, so the row that expects no
    // storage folder has to come before the two whose runs create it.
    const std::vector<Case> cases{
        {"source off", false, true, false, "Common Documents failed. The Common Documents source is removed.", true,
         "Idle.", false, std::nullopt},
        {"no wallet seed", true, false, false, "No persisted renterd wallet seed phrase exists yet.", false,
         "Common Documents backup failed.", true,
         std::pair(LogKind::error, "Common Documents backup failed: No persisted renterd wallet seed phrase exists yet.")},
        {"paused", true, true, true, "The backup engine is paused.", false, "Common Documents backup paused.", false,
         std::pair(LogKind::action, "Stopped the Common Documents backup because the customer paused backup work.")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        settings.values.erase(std::string(Controller::kSourceEnabledKey));
        // Failure records are kept in the settings as well. Left there, the failure of the seed
        // row would show up in the paused row, which expects none.
        settings.values.erase(std::string(TessellariumCommonDocumentsFailureRecords::kSettingsKey));
        // The previous row may have taken the seed away, so it is put back before the new
        // controller starts.
        seed = std::string(kSeed);
        makeController();
        if (c.sourceOn)
            ASSERT_TRUE(controller->setSourceEnabled(true));
        test::drainEventLoop();
        // Drops the line that turning on the source has just logged, so the count below covers the
        // backup alone.
        logged.clear();
        seed = c.withSeed ? std::optional<std::string>(std::string(kSeed)) : std::nullopt;
        // The task is made outside the try block, so a refusal has to arrive through the task when
        // it is run and not from the call itself.
        auto run = controller->createSnapshot();
        // Asked for before the task is driven to its end, so the run meets the pause on its way
        // and stops before it publishes a snapshot.
        if (c.pause)
            controller->pauseBackup();
        std::string message;
        try {
            test::runSync(std::move(run));
        } catch (const std::exception& error) {
            message = error.what();
        }
        // The message stays empty when nothing was thrown, so a backup that wrongly succeeds fails
        // this comparison.
        EXPECT_EQ(message, c.error);
        const auto state = controller->liveState.get();
        EXPECT_FALSE(state.isRunningBackup);
        EXPECT_EQ(state.currentOperationDetail, c.detail);
        EXPECT_EQ(state.snapshotCount, 0);
        EXPECT_EQ(controller->failureRecords().unresolvedFailuresByKind().contains(FailureKind::backup),
                  c.recordsFailure);
        if (c.recordsFailure)
            EXPECT_EQ(state.lastErrorDescription, c.error);
        EXPECT_EQ(logged.size(), c.logLine ? 1u : 0u);
        if (c.logLine)
            EXPECT_TRUE(wasLogged(c.logLine->first, c.logLine->second));
        EXPECT_EQ(gate->state().activeKind, TessellariumOperationKind::idle);
        EXPECT_TRUE(payloadsIn(storage()).empty()) << "the run's payloads are swept";
        // Even a run that failed leaves the storage folder in place; it is the payloads in it that
        // are swept.
        EXPECT_EQ(fs::exists(storage()), !c.refusedBeforeTheGate);
    }
}

TEST_F(CommonDocumentsController, AfterAnInterruptedRunOnlyThePayloadsNoManifestNamesAreSwept)
{
    ASSERT_TRUE(controller->setSourceEnabled(true));
    (void)backUp();
    // The two payloads the finished snapshot names, which the sweep must leave alone.
    const auto kept = payloadsIn(storage());
    const std::string orphan = "payload_v4_" + std::string(64, 'f') + ".tsicloudpayload";
    test::writeFileBytes(storage() / orphan, std::string_view("left by a run that was killed"));
    // Has the full name of a payload but is a folder, and no manifest names it. The sweep removes
    // files, so this one has to survive.
    const std::string folderNamedLikeAPayload = "payload_v4_" + std::string(64, 'e') + ".tsicloudpayload";
    fs::create_directories(storage() / folderNamedLikeAPayload);
    // Gives the next run something new to store, so that it is stopped with work still to do.
    test::writeFileBytes(documents / "Plan.txt", std::string_view("alpha plan text, changed before a pause"));
    // The run waits for the restore points the last backup's refresh is loading; the pause meets it
    // once it holds the gate.
    test::drainEventLoop();

    auto run = controller->createSnapshot();
    controller->pauseBackup();
    EXPECT_THROW(test::runSync(std::move(run)), BackupEngineError);

    auto expected = kept;
    // The listing goes by name, so the surviving folder appears among the payloads. The sort puts
    // it where payloadsIn will list it.
    expected.push_back(folderNamedLikeAPayload);
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(payloadsIn(storage()), expected);
    EXPECT_FALSE(fs::exists(storage() / orphan));
    EXPECT_TRUE(fs::is_directory(storage() / folderNamedLikeAPayload));
    for (const auto& name : kept)
        EXPECT_TRUE(fs::exists(storage() / name)) << name;
    // The 1 is the orphan file: neither the folder nor the two payloads in use are counted.
    EXPECT_TRUE(wasLogged(LogKind::action, "Removed 1 unreferenced Common Documents payload(s) after an interrupted scan."));

    // A manifest that cannot be read keeps every payload, and says so.
    test::writeFileBytes(storage() / orphan, std::string_view("left again"));
    // Without the seed the manifest cannot be opened, so it is unknown which payloads are in use.
    // Deleting then could destroy a good backup.
    seed = std::nullopt;
    // The call completes without throwing. The skipped sweep shows in the log and not as an error
    // to the caller.
    test::runSync(controller->cleanUpAfterInterruptedBackup(storage()));
    EXPECT_TRUE(fs::exists(storage() / orphan));
    ASSERT_FALSE(logged.empty());
    EXPECT_TRUE(logged.back().second.starts_with(
        "Interrupted Common Documents cleanup skipped because manifest state could not be read: "))
        << logged.back().second;
}

TEST_F(CommonDocumentsController, ARestoreRecreatesEachDocumentAtItsFullPathByteForByte)
{
    ASSERT_TRUE(controller->setSourceEnabled(true));
    const auto backup = backUp();
    const auto destination = home.path() / "Restored";
    // With nullopt as the selection the whole snapshot is restored.
    const auto report =
        test::runSync(controller->restoreSnapshot(backup.snapshotID, std::nullopt, destination));
    EXPECT_EQ(report.restoredFileCount, 2);
    EXPECT_EQ(report.verifiedFileCount, 2);
    EXPECT_EQ(report.restoredBytes, backup.totalLogicalBytes);
    EXPECT_EQ(report.destinationRootPath, destination.string());
    for (const auto* name : {"Plan.txt", "Notes/Ideas.md"}) {
        const fs::path original = documents / name;
        // Joining a folder with an absolute path would give the absolute path alone, that is the
        // original file. Dropping the root first turns /a/Documents/Plan.txt into
        // Restored/a/Documents/Plan.txt.
        const fs::path restored = destination / original.relative_path();
        EXPECT_EQ(test::readFileBytes(restored), test::readFileBytes(original)) << name;
        struct stat a {}, b {};
        ASSERT_EQ(::stat(original.c_str(), &a), 0);
        ASSERT_EQ(::stat(restored.c_str(), &b), 0);
        // Modification times are compared in whole seconds, so a difference in the fraction of a
        // second does not count.
        EXPECT_EQ(a.st_mtim.tv_sec, b.st_mtim.tv_sec) << name;
        // The mode holds the kind of file along with its permissions, so both have to match.
        EXPECT_EQ(a.st_mode, b.st_mode) << name;
    }
    const auto state = controller->liveState.get();
    EXPECT_FALSE(state.isRestoring);
    EXPECT_EQ(state.currentOperationDetail, "Restore complete.");
    EXPECT_EQ(state.lastRestoreDescription, "Restored 2 Common Documents file(s).");
    EXPECT_EQ(gate->state().activeKind, TessellariumOperationKind::idle);

    // A selection restores what lies at or under it.
    const auto selected = home.path() / "Selected";
    // Selections are given as the full original path, here of a folder. The document below it is
    // restored and the plan beside it is not.
    const auto notes = (documents / "Notes").string();
    const auto one = test::runSync(controller->restoreSnapshot(backup.snapshotID, std::vector<std::string>{notes}, selected));
    EXPECT_EQ(one.restoredFileCount, 1);
    EXPECT_TRUE(fs::exists(selected / (documents / "Notes" / "Ideas.md").relative_path()));
    EXPECT_FALSE(fs::exists(selected / (documents / "Plan.txt").relative_path()));
}

TEST_F(CommonDocumentsController, ARestoreNeverWritesOverWhatIsThereAndKeepsItsFailure)
{
    ASSERT_TRUE(controller->setSourceEnabled(true));
    const auto backup = backUp();
    const auto destination = home.path() / "Restored";
    // The restore writes to the full original path below the destination, so the obstacle has to
    // lie exactly there. A file of the same name directly in the destination would not be in the
    // way.
    const fs::path occupied = destination / (documents / "Plan.txt").relative_path();
    test::writeFileBytes(occupied, std::string_view("the user's own file"));
    std::string message;
    try {
        test::runSync(controller->restoreSnapshot(backup.snapshotID, std::nullopt, destination));
    } catch (const std::exception& error) {
        message = error.what();
    }
    EXPECT_EQ(message, "Restore destination safety failed. The selected destination already contains " +
                           occupied.string() +
                           ". Choose a clean destination so Tessellarium never replaces existing files during a "
                           "multi-item restore.");
    EXPECT_EQ(test::readFileText(occupied), "the user's own file");
    // The other document had a free place and still was not written: one occupied path stops the
    // restore as a whole, so no half-restored tree is left.
    EXPECT_FALSE(fs::exists(destination / (documents / "Notes" / "Ideas.md").relative_path()));
    auto state = controller->liveState.get();
    EXPECT_EQ(state.currentOperationDetail, "Common Documents restore failed.");
    EXPECT_EQ(state.lastErrorDescription, message);
    EXPECT_TRUE(wasLogged(LogKind::error, "Common Documents restore failed: " + message));

    // A later restore that completes resolves it.
    (void)test::runSync(controller->restoreSnapshot(backup.snapshotID, std::nullopt, home.path() / "Clean"));
    // Success at a different destination is enough to clear the failure, both from the records and
    // from the state.
    EXPECT_FALSE(controller->failureRecords().unresolvedFailuresByKind().contains(FailureKind::restore));
    EXPECT_FALSE(controller->liveState.get().lastErrorDescription);
}

TEST_F(CommonDocumentsController, DeletingASnapshotKeepsThePayloadsAnotherStillNames)
{
    ASSERT_TRUE(controller->setSourceEnabled(true));
    const auto first = backUp();
    // After this edit the two snapshots share the payload of the ideas and differ in that of the
    // plan, which gives the deletion one payload to remove and one to keep.
    test::writeFileBytes(documents / "Plan.txt", std::string_view("alpha plan text, second version"));
    const auto second = backUp();
    ASSERT_EQ(second.reusedPayloadCount, 1);
    // The list must show both snapshots before the deletion, since the name used in the messages
    // is taken from it.
    test::runSync(controller->reloadSnapshotSummaries());
    auto state = controller->liveState.get();
    ASSERT_EQ(state.snapshotCount, 2);
    std::string firstName;
    for (const auto& summary : state.snapshotSummaries)
        if (summary.snapshotID == first.snapshotID)
            firstName = summary.displayName;
    ASSERT_FALSE(firstName.empty());

    const auto report = test::runSync(controller->deleteSnapshot(first.snapshotID));
    EXPECT_EQ(report.deletedPayloadCount, 1);
    EXPECT_EQ(report.retainedSharedPayloadCount, 1);
    // The second version of the plan and the shared ideas remain, both named by the second
    // snapshot.
    EXPECT_EQ(payloadsIn(storage()).size(), 2u);
    state = controller->liveState.get();
    EXPECT_EQ(state.snapshotCount, 1);
    EXPECT_EQ(state.lastSnapshotID, second.snapshotID);
    EXPECT_EQ(state.currentOperationTitle, "Backup deleted");
    EXPECT_EQ(state.currentOperationDetail, "Deleted " + firstName + ".");
    EXPECT_TRUE(wasLogged(LogKind::action, "ZIRE deleted " + firstName +
                                               ", removed 1 unshared payload(s), and retained 1 shared payload(s)."));
    // What the restore browser's search looks in: the documents of the restore point left.
    const auto paths = test::runSync(controller->publishedSnapshotIDs());
    ASSERT_EQ(paths.size(), 1u);
    // The result maps a snapshot's identifier to the paths of its documents; both documents are
    // still found in the one left.
    EXPECT_EQ(paths.at(second.snapshotID).size(), 2u);

    // An identifier the list does not show deletes nothing; then the last one goes.
    (void)test::runSync(controller->deleteSnapshot("icloud_snapshot_unknown"));
    EXPECT_EQ(controller->liveState.get().snapshotCount, 1);
    // There is no listed name for an unknown identifier, so the text falls back to a general
    // wording. The request itself does not fail.
    EXPECT_EQ(controller->liveState.get().currentOperationDetail, "Deleted selected Common Documents backup.");
    (void)test::runSync(controller->deleteSnapshot(second.snapshotID));
    state = controller->liveState.get();
    EXPECT_EQ(state.snapshotCount, 0);
    EXPECT_FALSE(state.lastSnapshotID);
    EXPECT_EQ(state.lastSnapshotFileCount, 0);
    // With no restore point left, the storage folder this program made goes as a whole.
    EXPECT_FALSE(fs::exists(storage()));

    // A reload over a folder that cannot be reached fails to its caller and leaves the list.
    cloudReachable = false;
    EXPECT_ANY_THROW(test::runSync(controller->reloadSnapshotSummaries()));
    // Compared with the state saved after the last deletion: the failed reload threw to its caller
    // and changed no field.
    EXPECT_EQ(controller->liveState.get(), state);
}

// A window may still list a restore point whose storage folder has gone meanwhile (its last restore
// point was deleted, or the folder was removed by hand): the request finds nothing to delete, fails
// with nothing the person cannot act on, and creates no folder.
TEST_F(CommonDocumentsController, DeletingWhileTheStorageFolderIsGoneFindsNothingToDelete)
{
    ASSERT_TRUE(controller->setSourceEnabled(true));
    const auto backup = backUp();
    test::runSync(controller->reloadSnapshotSummaries());
    ASSERT_EQ(controller->liveState.get().snapshotCount, 1);
    // Copied before the folder goes, because the deletion empties the list and the name is needed
    // for the message expected later.
    const auto listed = controller->liveState.get().snapshotSummaries.front();
    fs::remove_all(storage());

    const auto report = test::runSync(controller->deleteSnapshot(backup.snapshotID));
    // The report carries the identifier asked for, with nothing deleted, nothing retained and no
    // failed payloads.
    EXPECT_EQ(report, (TessellariumCommonDocumentsBackupDeleteReport{backup.snapshotID, 0, 0, {}}));
    const auto state = controller->liveState.get();
    EXPECT_EQ(state.snapshotCount, 0);
    EXPECT_TRUE(state.snapshotSummaries.empty());
    EXPECT_EQ(state.currentOperationTitle, "Backup deleted");
    EXPECT_EQ(state.currentOperationDetail, "Deleted " + listed.displayName + ".");
    // A folder that is already gone counts as a deletion that is done, so no failure is left
    // standing for the person to resolve.
    EXPECT_FALSE(controller->failureRecords().unresolvedFailuresByKind().contains(FailureKind::deletion));
    EXPECT_FALSE(fs::exists(storage())) << "a deletion never creates the storage folder";
    EXPECT_EQ(gate->state().activeKind, TessellariumOperationKind::idle);

    // With the cloud folder itself unreachable, the request is refused before anything is done.
    cloudReachable = false;
    EXPECT_THROW(test::runSync(controller->deleteSnapshot(backup.snapshotID)), BackupEngineError);
    // The refusal changes nothing in the published state, not even the title and detail left by
    // the deletion before it.
    EXPECT_EQ(controller->liveState.get(), state);
    EXPECT_EQ(gate->state().activeKind, TessellariumOperationKind::idle);
}

} // namespace controller_test
