/*
 * Checks background retention of common-documents backups from end to end: a backup leaves a
 * maintenance job pending, the job removes old snapshots and unshared payloads, and a failure or a
 * leftover brings it back. One plain test probes storage folders by file name; the rest share a
 * fixture that keeps its controller, coordinator, gate and folders in a temporary directory. Time
 * stands still until a test advances it, so the usual order is to back up, run the pending job,
 * then look at files, log lines and the job still waiting. Callbacks read the fixture's flags and
 * policy, so tests change them between steps.
 */
#include "common-documents/TessellariumCommonDocumentsBackgroundRetention.h"
#include "common-documents/TessellariumCommonDocumentsBackupController.h"
#include "common-documents/TessellariumCommonDocumentsBackupFileIO.h"
#include "core/TessellariumMaintenanceCoordinator.h"
#include "core/TessellariumOperationGate.h"
#include "core/TessellariumOwnerMutationFreezeGate.h"
#include "core/TessellariumRuntimeCoordinationSnapshot.h"
#include "core/UUID.h"
#include "platform/TimeSource.h"
#include "tests/support/FileContents.h"
#include "tests/support/MemorySettings.h"
#include "tests/support/RunSync.h"
#include "tests/support/TemporaryDirectory.h"

#include <gtest/gtest.h>

using namespace tess;
namespace fs = std::filesystem;

namespace background_retention_test {

using Controller = TessellariumCommonDocumentsBackupController;
using FileIO = TessellariumCommonDocumentsBackupFileIO;
using LogKind = TessellariumActivityLogEntryKind;
using Phase = TessellariumCommonDocumentsPrivateRootRecheckState::Phase;

// The controller gets this same phrase each time it asks for one, so every backup and retention
// run of a test works from one seed.
constexpr std::string_view kSeed =
    "legal winner thank year wave sausage worth useful legal winner thank yellow";

// A missing folder gives an empty list, so tests may ask about a storage root before a backup has
// made it or after it was retired.
std::vector<std::string> namesIn(const fs::path& folder)
{
    std::vector<std::string> names;
    if (fs::exists(folder))
        for (const auto& item : fs::directory_iterator(folder))
            names.push_back(item.path().filename().string());
    // Directory iteration has no fixed order. Without the sort, comparing a listing taken before a
    // backup with one taken after it could fail although nothing changed.
    std::sort(names.begin(), names.end());
    return names;
}

// Each row fills a fresh storage folder with one-byte files, so the answer has to come from the
// names. Names of manifests, payloads, deletion journals and the two kinds of temporary copy
// count; a bare ".tmp-" name does not.
TEST(CommonDocumentsRetentionProbe, CountsOnlyWhatThisProgramWritesOrWhatIsNotAPlainFolder)
{
    struct Case {
        const char* name;
        std::vector<std::string> files;
        bool holds;
    };
    // A payload name is the prefix, 64 hexadecimal digits and the extension. The same name is used
    // again below, with a dot in front and a suffix behind, for the left-over temporary copy.
    const std::string payload = "payload_v4_" + std::string(64, 'a') + ".tsicloudpayload";
    const std::vector<Case> cases = {
        {"missing", {}, false},
        {"unrelated files", {"notes.txt", ".DS_Store"}, false},
        {"a hidden file named like a temporary only", {".tmp-" + UUID::random().uuidString()}, false},
        {"a manifest", {"manifest_v4_icloud_snapshot_x.tsicloudmanifest"}, true},
        {"a payload", {payload}, true},
        {"a deletion journal",
         {".deleting-manifest_v4_x.tsicloudmanifest-" + UUID::random().uuidString()},
         true},
        {"a left-over temporary copy of a payload",
         {"." + payload + ".tmp-" + UUID::random().uuidString()},
         true},
        {"an import temporary", {".migration-" + UUID::random().uuidString() + ".tmp"}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::TemporaryDirectory home;
        const auto location = home.path() / ".Tessellarium";
        // The first row leaves the folder itself absent, which must read as holding nothing rather
        // than as something that is not a plain folder.
        if (std::string_view(c.name) != "missing")
            fs::create_directories(location);
        for (const auto& file : c.files)
            test::writeFileBytes(location / file, std::string_view("x"));
        // The same location twice is looked at once; a missing second one holds nothing.
        EXPECT_EQ(FileIO::storageRootsHoldCommonDocumentsItems({location, location, home.path() / "none"}),
                  c.holds);
    }
    // Something other than a plain folder where the storage belongs counts.
    test::TemporaryDirectory home;
    test::writeFileBytes(home.path() / "plain", std::string_view("x"));
    EXPECT_TRUE(FileIO::storageRootsHoldCommonDocumentsItems({home.path() / "plain"}));
    fs::create_directories(home.path() / "real");
    // The link leads to an empty, real folder, so a probe that followed it would answer false. The
    // expected true shows that the link itself is what counts.
    fs::create_directory_symlink(home.path() / "real", home.path() / "link");
    EXPECT_TRUE(FileIO::storageRootsHoldCommonDocumentsItems({home.path() / "link"}));
}

// A controller over a cloud container or a cloud drive folder of the test's own, with its background
// retention over a coordinator and gate of the test's.
class CommonDocumentsBackgroundRetention : public ::testing::Test {
protected:
    // With the manual mode the clock moves when a test advances it, which is what lets the tests
    // compare a job's time with the present for exact equality.
    VirtualClock::Install clock{VirtualClock::Mode::manual};
    test::TemporaryDirectory home;
    test::MemorySettings settings;
    // Members are built in the order they are declared: home has to stand above this one and above
    // the folder paths below, since all of them start from its path.
    TessellariumOwnerMutationFreezeGate freeze{home.path() / "freeze-marker"};
    TessellariumIdleMemoryReliefCoordinator idleRelief{[] {}};
    // Optional because the gate is built in SetUp, from an environment that points at the
    // settings, the freeze gate and the idle relief above.
    std::optional<TessellariumOperationGate> gate;
    TessellariumMaintenanceCoordinator coordinator;
    fs::path container = home.path() / "Container";
    fs::path drive = home.path() / "CloudDrive";
    fs::path documents = home.path() / "Documents";
    // Read whenever the controller asks for its storage places. Setting it to true in the middle
    // of a test makes the container appear without a new controller.
    bool hasContainer = true;
    bool policyUnreadable = false;
    // The starting policy keeps the newest snapshot alone, as the first test shows when three
    // manifests become one. Tests that need all their snapshots to survive a run replace it with a
    // minimum of 100.
    BackupEngineRetentionPolicy policy = presetPolicy(BackupEngineRetentionPolicyPreset::mirror);
    std::vector<std::pair<LogKind, std::string>> logged;
    std::unique_ptr<Controller> controller;

    void SetUp() override
    {
        TessellariumOperationGate::Environment environment;
        environment.settings = &settings;
        environment.freezeGate = &freeze;
        environment.idleRelief = &idleRelief;
        environment.relieveMemory = [] {};
        environment.runtimeFolder = [this] { return std::optional<fs::path>(home.path() / "runtime"); };
        // The gate must exist before the controller's needs and the retention's needs take its
        // address further down.
        gate.emplace(std::move(environment));
        fs::create_directories(container);
        fs::create_directories(drive);
        test::writeFileBytes(documents / "Plan.txt", std::string_view("alpha plan"));
        test::writeFileBytes(documents / "Ideas.md", std::string_view("bravo ideas"));
        // Stored before the controller is made, so that it starts with the source switched on and
        // the tests can back up at once.
        settings.setValue(plist::Value(true), std::string(Controller::kSourceEnabledKey));
        Controller::Needs n;
        n.settings = &settings;
        n.freezeGate = &freeze;
        n.operationGate = &*gate;
        // The chosen folder passed in is ignored here. The drive folder is offered on every call
        // and the container just while the flag is set, which is how a test picks between private
        // storage and the fallback.
        n.storagePlaces = [this](const std::optional<fs::path>&) {
            TessellariumCommonDocumentsStoragePlaces places;
            if (hasContainer)
                places.cloudContainer = container;
            places.cloudDriveFolder = drive;
            places.canonicalTestRoot = home.path() / "test-data";
            return places;
        };
        n.defaultSources = [this] { return std::vector<fs::path>{documents}; };
        n.seedPhrase = [] { return std::string(kSeed); };
        n.retentionPolicy = [this] { return policy; };
        n.log = [this](LogKind kind, const std::string& message) { logged.emplace_back(kind, message); };
        controller = std::make_unique<Controller>(std::move(n));
        TessellariumCommonDocumentsBackgroundRetention::ProgramNeeds program;
        program.coordinator = &coordinator;
        program.gate = &*gate;
        program.isRetentionPolicyUnreadable = [this] { return policyUnreadable; };
        controller->installBackgroundRetention(std::move(program));
        controller->refreshStorageStatus();
        // The refresh finishes its work on the event loop. Draining it here means a test starts
        // from a loaded, empty list of snapshots.
        test::drainEventLoop();
    }

    // Jobs are cancelled first so that none starts during the drain, and the drain lets queued
    // work finish while the controller still exists. The controller goes last, before the gate and
    // coordinator it points to are destroyed with the fixture.
    void TearDown() override
    {
        coordinator.cancelAll();
        test::drainEventLoop();
        controller.reset();
    }

    fs::path containerRoot() const { return container / ".Tessellarium"; }
    fs::path driveRoot() const { return drive / ".Tessellarium"; }

    void backUp()
    {
        // Under the manual clock two backups in a row would otherwise happen at the same instant.
        // One second apart, they have a definite older and newer.
        clock->advance(std::chrono::seconds(1));
        (void)test::runSync(controller->createSnapshot());
        test::drainEventLoop();
    }

    // Returns a copy of the job's snapshot, so what a test holds does not follow later changes; it
    // has to ask again after running the job. No pending job gives nullopt.
    std::optional<TessellariumMaintenanceJobSnapshot> pendingRetention() const
    {
        for (const auto& job : coordinator.pendingJobSnapshots())
            if (job.kind == TessellariumMaintenanceJobKind::commonDocumentsRetention)
                return job;
        return std::nullopt;
    }

    // Moves the clock to the pending job's time and lets it run, again while it only waits for the
    // quiet after the last backup (less than 30 seconds).
    void runPendingJob()
    {
        // A fatal assertion ends this helper and not the calling test, which goes on to its own
        // checks with the failure recorded.
        ASSERT_TRUE(pendingRetention());
        for (int turn = 0; turn < 5; ++turn) {
            const auto job = pendingRetention();
            // The first turn runs the job however far off it is. Later turns go on just for waits
            // under 30 seconds: one of 5 seconds is followed, while a retry set exactly 30 seconds
            // ahead stops the loop and stays pending for the test to examine.
            if (!job || (turn > 0 && job->notBefore - tess::now() >= std::chrono::seconds(30)))
                break;
            clock->advance(job->notBefore - tess::now());
            test::driveEventLoopUntil([this] { return !coordinator.isExecutingJob(); });
            test::drainEventLoop();
        }
    }

    // Goes by name alone and gives 0 for a missing folder. A file such as "manifest_v4_odd.bin" is
    // not counted, because the extension matters to this check.
    int manifestsIn(const fs::path& root) const
    {
        const auto names = namesIn(root);
        return static_cast<int>(std::count_if(names.begin(), names.end(), [](const auto& name) {
            return FileIO::isCurrentManifestName(name);
        }));
    }

    bool wasLogged(LogKind kind, const std::string& message) const
    {
        return std::find(logged.begin(), logged.end(), std::pair(kind, message)) != logged.end();
    }
};

TEST_F(CommonDocumentsBackgroundRetention,
       AnUnreadableRetentionChoicePrunesNothingAndIsRecordedUntilARunSucceeds)
{
    for (int i = 0; i < 3; ++i)
        backUp();
    ASSERT_EQ(manifestsIn(containerRoot()), 3);
    policyUnreadable = true;
    runPendingJob();
    EXPECT_EQ(manifestsIn(containerRoot()), 3);
    const auto& failures = controller->failureRecords().unresolvedFailuresByKind();
    ASSERT_TRUE(failures.contains(TessellariumCommonDocumentsFailureKind::retention));
    EXPECT_NE(failures.at(TessellariumCommonDocumentsFailureKind::retention).description.find("unreadable"),
              std::string::npos);
    EXPECT_EQ(controller->liveState.get().lastErrorDescription,
              failures.at(TessellariumCommonDocumentsFailureKind::retention).description);
    // Matched by its beginning, since the reason that follows the colon comes from the failure
    // itself.
    const auto error = std::find_if(logged.begin(), logged.end(), [](const auto& line) {
        return line.first == LogKind::error &&
               line.second.starts_with("Background retention preserved all data and will retry later: ");
    });
    EXPECT_NE(error, logged.end());
    // It asks again, 30 seconds on.
    auto job = pendingRetention();
    ASSERT_TRUE(job);
    EXPECT_EQ(job->notBefore, tess::now() + std::chrono::seconds(30));

    policyUnreadable = false;
    runPendingJob();
    EXPECT_EQ(manifestsIn(containerRoot()), 1);
    EXPECT_FALSE(controller->failureRecords().unresolvedFailuresByKind().contains(
        TessellariumCommonDocumentsFailureKind::retention));
    EXPECT_FALSE(controller->liveState.get().lastErrorDescription);
    // The three backups saw unchanged documents, so they share the same two payloads. The snapshot
    // that stays still names both, hence 2 snapshots and 0 payloads removed.
    EXPECT_TRUE(wasLogged(LogKind::action,
                          "ZIRE background retention removed 2 old snapshot(s) and 0 unshared payload(s)."));
    // A run that succeeds leaves no retry behind, and the gate it held has been given back.
    EXPECT_FALSE(pendingRetention());
    EXPECT_EQ(gate->state().activeKind, TessellariumOperationKind::idle);
}

TEST_F(CommonDocumentsBackgroundRetention, OnTheCloudDriveFallbackTheJobComesBackOnceForThePrivateRoot)
{
    // No container yet: the snapshots go to the cloud drive's hidden folder.
    policy = BackupEngineRetentionPolicy{};
    // Two or three snapshots are far below this minimum, so the runs here remove none and the test
    // can watch the storage roots alone.
    policy.minimumNewestSnapshotsToKeep = 100;
    hasContainer = false;
    backUp();
    backUp();
    ASSERT_EQ(manifestsIn(driveRoot()), 2);
    auto* retention = controller->backgroundRetention();
    runPendingJob();
    EXPECT_EQ(manifestsIn(driveRoot()), 2);
    EXPECT_TRUE(wasLogged(LogKind::action,
                          "ZIRE background retention removed 0 old snapshot(s) and 0 unshared payload(s)."));
    EXPECT_EQ(retention->privateRootRecheckState().phase, Phase::pending);
    auto job = pendingRetention();
    ASSERT_TRUE(job);
    EXPECT_EQ(job->notBefore, *retention->privateRootRecheckState().notBefore);
    // Set when the job started (it first waited a moment for the quiet after the last backup).
    EXPECT_LE(job->notBefore, tess::now() + std::chrono::seconds(90));
    // The two bounds allow for the clock having moved a little after the job set its time: a
    // re-check 90 seconds ahead, followed by a wait of 2, reads as 88. Being over 30 seconds away,
    // it also ends the loop in runPendingJob and stays pending.
    EXPECT_GT(job->notBefore, tess::now() + std::chrono::seconds(80));

    // The container came meanwhile, and a backup made its storage folder and imported the fallback's
    // objects: the second run works there.
    hasContainer = true;
    backUp();
    // Two manifests imported from the drive folder and one from the backup just made.
    ASSERT_EQ(manifestsIn(containerRoot()), 3);
    runPendingJob();
    EXPECT_EQ(retention->privateRootRecheckState().phase, Phase::completed);
    EXPECT_EQ(retention->deferredRetentionRootURL(), containerRoot());
    EXPECT_EQ(manifestsIn(containerRoot()), 3);
    // Every object of the fallback had its exact copy in private storage: the old root was retired.
    EXPECT_FALSE(fs::exists(driveRoot()));
    EXPECT_TRUE(wasLogged(LogKind::action,
                          "ZIRE Removed app-owned Common Documents storage that had no Restore reference."));
    // The re-check is over: nothing more is scheduled by it.
    EXPECT_FALSE(pendingRetention());
}

TEST_F(CommonDocumentsBackgroundRetention,
       TheFirstBackupWithAContainerImportsTheFallbacksObjectsOnceAndChangesNothingThere)
{
    policy = BackupEngineRetentionPolicy{};
    policy.minimumNewestSnapshotsToKeep = 100;
    hasContainer = false;
    backUp();
    // Gives the second backup one new payload. With the two of the first backup the folder then
    // holds three, while the unchanged document is shared by both snapshots.
    test::writeFileBytes(documents / "Plan.txt", std::string_view("alpha plan, second version"));
    backUp();
    // What else may lie there: a deletion journal and a temporary file stay behind; a visible file
    // named like a manifest goes along, whatever its extension.
    test::writeFileBytes(driveRoot() /
                             (".deleting-manifest_v4_old.tsicloudmanifest-" + UUID::random().uuidString()),
                         std::string_view("journal"));
    test::writeFileBytes(driveRoot() / "manifest_v4_odd.bin", std::string_view("odd"));
    const auto before = namesIn(driveRoot());
    const auto objects = std::count_if(before.begin(), before.end(), [](const std::string& name) {
        return name.starts_with("manifest_v4_") || name.starts_with("payload_v4_");
    });
    // Two manifests, three payloads and the oddly named visible file. The journal starts with a
    // dot, so it is not part of the count.
    ASSERT_EQ(objects, 2 + 3 + 1);

    hasContainer = true;
    logged.clear();
    backUp();
    EXPECT_TRUE(
        wasLogged(LogKind::action, "Imported " + std::to_string(objects) +
                                       " encrypted object(s) into private app storage; reference cleanup "
                                       "will retire the old copies."));
    // The import copies and leaves the fallback as it was, journal included; retiring the old root
    // belongs to the retention job.
    EXPECT_EQ(namesIn(driveRoot()), before);
    const auto imported = namesIn(containerRoot());
    for (const auto& name : before)
        EXPECT_EQ(std::count(imported.begin(), imported.end(), name), name.starts_with(".") ? 0 : 1) << name;
    EXPECT_EQ(test::readFileBytes(containerRoot() / "manifest_v4_odd.bin"),
              test::readFileBytes(driveRoot() / "manifest_v4_odd.bin"));
    // The new snapshot is listed beside the two imported ones.
    test::drainEventLoop();
    // The two imported manifests and the new one. The odd file was imported too but does not have
    // a manifest's full name.
    EXPECT_EQ(manifestsIn(containerRoot()), 3);

    // The next backup has nothing new to import.
    logged.clear();
    backUp();
    EXPECT_FALSE(std::any_of(logged.begin(), logged.end(),
                             [](const auto& line) { return line.second.starts_with("Imported "); }));
}

TEST_F(CommonDocumentsBackgroundRetention,
       ADeletionThatLeavesAPayloadBehindAsksForTheJobAndTheJobRemovesItLater)
{
    policy = BackupEngineRetentionPolicy{};
    policy.minimumNewestSnapshotsToKeep = 100;
    backUp();
    test::writeFileBytes(documents / "Plan.txt", std::string_view("alpha plan, second version"));
    backUp();
    const auto summaries = controller->liveState.get().snapshotSummaries;
    ASSERT_EQ(summaries.size(), 2u);
    // The backups above asked for the job as well. Dropping that request means that a job seen
    // pending later was asked for by a deletion.
    coordinator.cancel(TessellariumMaintenanceJobKind::commonDocumentsRetention);
    // Searches from the newest line back and skips errors. It gives an empty string when no action
    // was logged, which fails the checks on its ending.
    const auto lastAction = [this] {
        for (auto line = logged.rbegin(); line != logged.rend(); ++line)
            if (line->first == LogKind::action)
                return line->second;
        return std::string();
    };

    // Every payload the older restore point alone named goes: nothing is left for a later job.
    auto report = test::runSync(controller->deleteSnapshot(summaries.back().snapshotID));
    test::drainEventLoop();
    EXPECT_TRUE(report.failedPayloadDeletes.empty());
    // The older snapshot alone named the first version of the plan; the payload of the ideas is
    // shared with the newer one and stays.
    EXPECT_EQ(report.deletedPayloadCount, 1);
    EXPECT_TRUE(lastAction().ends_with(" shared payload(s).")) << lastAction();
    EXPECT_FALSE(pendingRetention());

    // One payload of the newest cannot be removed (something was put inside a folder of its name): the
    // deletion still succeeds, says so, and asks for the job.
    std::vector<std::string> payloads;
    for (const auto& name : namesIn(containerRoot()))
        if (name.starts_with("payload_v4_"))
            payloads.push_back(name);
    ASSERT_EQ(payloads.size(), 2u);
    fs::remove(containerRoot() / payloads[0]);
    // A folder with something in it cannot be removed the way a file can, so this payload's
    // deletion fails while the other one succeeds.
    test::writeFileBytes(containerRoot() / payloads[0] / "inside", std::string_view("x"));
    report = test::runSync(controller->deleteSnapshot(summaries.front().snapshotID));
    test::drainEventLoop();
    ASSERT_EQ(report.failedPayloadDeletes.size(), 1u);
    EXPECT_TRUE(lastAction().ends_with(" shared payload(s). 1 unprotected storage item(s) remain for later "
                                       "cleanup."))
        << lastAction();
    EXPECT_EQ(controller->liveState.get().currentOperationTitle, "Backup deleted");
    EXPECT_EQ(controller->liveState.get().snapshotCount, 0);
    const auto job = pendingRetention();
    ASSERT_TRUE(job);
    // The wait is the same 30 seconds as after a failed run, counted from the deletion.
    EXPECT_EQ(job->notBefore, tess::now() + std::chrono::seconds(30));
    EXPECT_EQ(controller->backgroundRetention()->deferredRetentionRootURL(), containerRoot());

    // Once the payload can go, the job finishes the deletion: no payload and no journal remain.
    fs::remove(containerRoot() / payloads[0] / "inside");
    // The folder is empty by now and can be removed, so the same job that was left pending
    // completes the deletion without a new request.
    runPendingJob();
    for (const auto& name : namesIn(containerRoot()))
        EXPECT_FALSE(name.starts_with("payload_v4_") || FileIO::isCurrentDeletionJournalName(name)) << name;
    EXPECT_FALSE(controller->failureRecords().unresolvedFailuresByKind().contains(
        TessellariumCommonDocumentsFailureKind::retention));
}

} // namespace background_retention_test
