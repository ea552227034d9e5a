// Retention over the engine: which snapshots and objects a pass deletes, what it must leave, how it
// refuses or defers, and the maintenance job that runs it.

#include "engine/cache/BackupEngineManifestCache.h"
#include "engine/cache/BackupEngineWarpReuse.h"
#include "engine/controller/BackupEngineControllerPartNeeds.h"
#include "engine/restore/RestoreIntegrityChecks.h"
#include "engine/retention/BackupEngineRetention.h"
#include "engine/retention/BackupEngineRetentionPlanner.h"
#include "engine/retention/BackupEngineRetentionPolicy.h"
#include "engine/startup/BackupEngineStartupEnvironment.h"
#include "platform/HttpSession.h"
#include "renterd/client/RenterdFailureClassification.h"
#include "tests/engine/RunsTestSupport.h"
#include "tests/support/BackupEngineControllerTestAccess.h"
#include "tests/support/Failures.h"
#include "tests/support/FileContents.h"

#include <cstdio>

namespace tess {
namespace {

using Preset = BackupEngineRetentionPolicyPreset;
using std::chrono::hours;

// The backup bucket as a set of keys, with the protections the other subsystems would report.
struct Bucket {
    std::set<std::string> objects;
    std::set<std::string> failingDeletes;
    // Deletions the daemon answers as done while it still returns the object.
    std::set<std::string> lingering;
    std::optional<std::set<std::string>> recoveryProtected = std::set<std::string>{"recovery_bundle_1"};
    std::exception_ptr recoveryFailure;
    std::set<std::string> compactionProtected;
    std::set<std::string> warpReferenced;
    // Stored manifests the cache sync does not see (another version's, say): no summary names them.
    std::set<std::string> hiddenFromCacheSync;
    int listings = 0;
};

struct BucketStartupEnvironment : BackupEngineStartupEnvironment {
    std::shared_ptr<Bucket> bucket;
    explicit BucketStartupEnvironment(std::shared_ptr<Bucket> b) : bucket(std::move(b)) {}

    void requireReconciledWarpState(const std::string&) override {}
    std::set<std::string> warpReferencedBackupPayloadKeys() override { return bucket->warpReferenced; }
    std::set<std::string> compactionProtectedObjectKeys() override { return bucket->compactionProtected; }
    QCoro::Task<std::vector<std::string>> listBackupObjectKeys(std::stop_token) override
    {
        ++bucket->listings;
        co_return std::vector<std::string>(bucket->objects.begin(), bucket->objects.end());
    }
    QCoro::Task<void> deleteBackupObject(std::string key, std::stop_token) override
    {
        if (bucket->failingDeletes.contains(key))
            throw std::runtime_error("The daemon still returns the object.");
        if (!bucket->lingering.contains(key))
            bucket->objects.erase(key);
        co_return;
    }
    QCoro::Task<bool> backupObjectExists(std::string key, std::stop_token) override
    {
        co_return bucket->objects.contains(key);
    }
    QCoro::Task<std::set<std::string>> authenticateRecoveryProtectionForCleanup(std::stop_token token) override
    {
        if (bucket->recoveryFailure)
            std::rethrow_exception(bucket->recoveryFailure);
        if (!bucket->recoveryProtected)
            return BackupEngineStartupEnvironment::authenticateRecoveryProtectionForCleanup(token);
        return [](std::set<std::string> keys) -> QCoro::Task<std::set<std::string>> { co_return keys; }(
                   *bucket->recoveryProtected);
    }
    QCoro::Task<std::vector<std::string>> listRecoveryBundleKeys(std::stop_token) override
    {
        co_return std::vector<std::string>{"recovery_bundle_1"};
    }
};

// The manifest listing the engine's cache sync reads.
struct BucketRunsEnvironment : test::ScriptedRunsEnvironment {
    std::shared_ptr<Bucket> bucket;
    QCoro::Task<void> ensureBackupBucket(std::stop_token) override { co_return; }
    QCoro::Task<std::vector<std::string>> listBackupObjectKeys(std::string prefix, std::stop_token) override
    {
        std::vector<std::string> keys;
        for (const auto& key : bucket->objects)
            if (key.starts_with(prefix) && !bucket->hiddenFromCacheSync.contains(key))
                keys.push_back(key);
        co_return keys;
    }
};

struct RetentionRun : test::RunsFixture {
    std::shared_ptr<Bucket> bucket = std::make_shared<Bucket>();
    std::unique_ptr<BackupEngineRetentionPolicyStore> policies;
    std::unique_ptr<BackupEngineRetention> retention;
    std::vector<std::string> checkpointReasons;
    bool checkpointFails = false;
    int sequence = 0;

    void SetUp() override
    {
        test::RunsFixture::SetUp();
        auto bucketRuns = std::make_shared<BucketRunsEnvironment>();
        bucketRuns->bucket = bucket;
        bucketRuns->gate = gate.get();
        runs = bucketRuns;
        launch();
        controller->setStartupEnvironment(std::make_shared<BucketStartupEnvironment>(bucket));
        policies = std::make_unique<BackupEngineRetentionPolicyStore>(settings, *freeze, [](bool, const std::string&) {});
        BackupEngineRetentionServices services;
        services.refreshSeedRecoveryCheckpoint = [this](std::string reason) -> QCoro::Task<void> {
            checkpointReasons.push_back(reason);
            if (checkpointFails)
                throw std::runtime_error("The recovery checkpoint could not be stored.");
            co_return;
        };
        retention = std::make_unique<BackupEngineRetention>(retentionNeeds(*controller), *gate, *policies,
                                                            *freeze, coordinator, std::move(services));
    }
    void TearDown() override
    {
        retention.reset();
        test::RunsFixture::TearDown();
    }

    // A published snapshot made now: its own payload plus the given shared ones.
    std::string publish(std::vector<std::string> sharedPayloads = {"payload_shared"})
    {
        char key[64];
        std::snprintf(key, sizeof key, "manifest_%014d_K.json.lzfse", ++sequence);
        BackupEngineSnapshotManifest manifest;
        manifest.capturedAt = manifest.createdAt = tess::now();
        sharedPayloads.push_back("payload_own_" + std::to_string(sequence));
        for (const auto& payload : sharedPayloads) {
            BackupEngineSnapshotEntry entry;
            entry.path = "/Documents/" + payload;
            entry.size = 1;
            entry.payloadKey = payload;
            manifest.entries.push_back(entry);
            bucket->objects.insert(payload);
        }
        BackupEngineControllerTestAccess::writeCachedManifest(*controller, encodeManifestForStorage(manifest),
                                                              key);
        bucket->objects.insert(key);
        return key;
    }
    std::set<std::string> manifestsInBucket() const
    {
        std::set<std::string> keys;
        for (const auto& key : bucket->objects)
            if (key.starts_with("manifest_"))
                keys.insert(key);
        return keys;
    }
    BackupEngineRetentionReport run() { return test::runSync(retention->runBackupRetention(1, 1, true)); }
    const BackupEngineLiveState& live() const { return controller->liveState().get(); }
};

TEST_F(RetentionRun, DeletesWhatThePresetDropsAndKeepsEverythingStillNamed)
{
    policies->select(presetPolicy(Preset::light));
    // Ten days of hourly snapshots; the light preset keeps the ones 0, 24, 48 and 72 hours old.
    std::vector<std::string> keys;
    for (int hour = 0; hour < 240; ++hour) {
        if (hour)
            clock->advance(hours(1));
        keys.push_back(publish());
    }
    const auto byAge = [&](int age) { return keys[239 - age]; };
    const std::string compactionOwned = byAge(100), failing = byAge(200);
    bucket->compactionProtected = {compactionOwned, "payload_own_" + std::to_string(240 - 100)};
    bucket->failingDeletes = {failing};
    // The daemon answers this deletion as done but still returns the object: not counted as deleted.
    bucket->lingering = {"payload_lingering"};
    bucket->warpReferenced = {"payload_warp"};
    BackupEnginePendingSnapshotState pending;
    pending.pendingPayloadKeys = {"payload_pending"};
    controller->pendingSnapshot().hold(pending);
    bucket->objects.insert({"payload_warp", "payload_pending", "payload_orphan", "payload_lingering", "recovery_bundle_1",
                            "__tessellarium_internal/flush_1", "another-version/object", "manifest_unsummarised"});
    bucket->hiddenFromCacheSync = {"manifest_unsummarised"};

    const auto report = run();
    // Each 24-hour bucket keeps its newest and its oldest snapshot, the weekly bucket too.
    const std::vector<int> keptAges{239, 72, 71, 48, 47, 24, 23, 0};
    std::vector<std::string> keptKeys;
    for (const int age : keptAges)
        keptKeys.push_back(byAge(age));
    EXPECT_EQ(report.keptManifestKeys, keptKeys);
    std::set<std::string> expectedManifests(keptKeys.begin(), keptKeys.end());
    expectedManifests.insert({compactionOwned, failing, "manifest_unsummarised"});
    EXPECT_EQ(manifestsInBucket(), expectedManifests);
    EXPECT_EQ(report.deletedManifestKeys.size(), 230u);
    ASSERT_EQ(report.failedManifestDeletes.size(), 1u);
    EXPECT_EQ(report.failedManifestDeletes[0], failing + ": The daemon still returns the object.");
    // The shared payload, the survivors' own payloads and every protected key stay; the rest goes.
    std::set<std::string> expectedObjects = expectedManifests;
    expectedObjects.insert({"payload_shared", "payload_lingering", "payload_warp", "payload_pending", "recovery_bundle_1",
                            "another-version/object"});
    for (const int age : {239, 72, 71, 48, 47, 24, 23, 0, 100, 200})
        expectedObjects.insert("payload_own_" + std::to_string(240 - age));
    EXPECT_EQ(bucket->objects, expectedObjects);
    EXPECT_EQ(report.deletedPayloadKeys.size(), 230u + 1u); // the deleted snapshots' own and the orphan
    EXPECT_EQ(report.deletedOtherObjectKeys, (std::vector<std::string>{"__tessellarium_internal/flush_1"}));
    EXPECT_EQ(loggedCount("Retention preserved 2 unrecognized Ziz3 Oreve object(s) for old/new-version compatibility."), 1);
    EXPECT_EQ(report.failedPayloadDeletes,
              (std::vector<std::string>{"payload_lingering: Backup retention failed. Ziz3 Oreve still exposes "
                                        "payload_lingering after deletion. Tessellarium preserved every dependent "
                                        "payload and will retry later."}));
    // A failed deletion is recorded; the result is not protected by a new checkpoint.
    const std::string message = "Retention deleted 230 manifest(s), 231 payload(s), and 1 other object(s), but "
                                "failed to delete 2 object(s).";
    EXPECT_EQ(live().activityDescription, message);
    EXPECT_EQ(live().lastErrorDescription, message);
    EXPECT_TRUE(checkpointReasons.empty());
    EXPECT_EQ(gate->state().activeKind, TessellariumOperationKind::idle);

    // The next pass removes what failed and protects the result.
    bucket->failingDeletes.clear();
    bucket->lingering.clear();
    const auto second = run();
    EXPECT_EQ(second.deletedManifestKeys, (std::vector<std::string>{failing}));
    EXPECT_EQ(second.deletedPayloadKeys, (std::vector<std::string>{"payload_lingering", "payload_own_40"}));
    EXPECT_EQ(checkpointReasons, (std::vector<std::string>{"backup retention"}));
    EXPECT_EQ(live().activityDescription, "Retention deleted 1 manifest(s), 2 payload(s), and 0 other object(s).");

    // Nothing more to delete: no listing of the bucket at all.
    const int listings = bucket->listings;
    const auto third = run();
    EXPECT_TRUE(third.deletedManifestKeys.empty());
    EXPECT_EQ(bucket->listings, listings + 1); // only the run's own manifest listing
    EXPECT_EQ(live().activityDescription, "Retention completed without deleting any snapshot objects.");
}

// A run stopped after it began deleting and before the checkpoint that protects what it left (here the
// checkpoint fails; a quit, a crash or a lost daemon stops it the same way) is finished by the next run,
// although that one finds no snapshot left to prune: its sweep goes on and the checkpoint follows.
// Without that, the newest checkpoint would go on naming the deleted snapshots until the next backup.
TEST_F(RetentionRun, ARunStoppedBeforeItsCheckpointIsFinishedByTheNextOne)
{
    policies->select(presetPolicy(Preset::light));
    // Four snapshots within a day: the light preset keeps the newest and the oldest.
    std::vector<std::string> keys;
    for (int hour = 0; hour < 4; ++hour) {
        if (hour)
            clock->advance(hours(1));
        keys.push_back(publish());
    }
    checkpointFails = true;
    EXPECT_THROW(run(), std::runtime_error);
    EXPECT_EQ(manifestsInBucket(), (std::set<std::string>{keys[0], keys[3]}));
    ASSERT_EQ(checkpointReasons.size(), 1u);

    // What the stopped run would still have swept.
    bucket->objects.insert("payload_left_by_the_stopped_run");
    checkpointFails = false;
    const auto second = run();
    EXPECT_TRUE(second.deletedManifestKeys.empty());
    EXPECT_EQ(second.deletedPayloadKeys, (std::vector<std::string>{"payload_left_by_the_stopped_run"}));
    EXPECT_EQ(checkpointReasons.size(), 2u);
    EXPECT_EQ(live().activityDescription, "Retention deleted 0 manifest(s), 1 payload(s), and 0 other object(s).");

    // Finished: the next run has nothing to do and protects nothing again.
    bucket->objects.insert("payload_orphan_after_the_run");
    const auto third = run();
    EXPECT_TRUE(third.deletedPayloadKeys.empty());
    EXPECT_EQ(checkpointReasons.size(), 2u);
    EXPECT_EQ(live().activityDescription, "Retention completed without deleting any snapshot objects.");
}

TEST_F(RetentionRun, RefusesOrDefersWithoutDeletingAnything)
{
    policies->select(presetPolicy(Preset::light));
    const auto old = publish();
    clock->advance(hours(24 * 100));
    publish();
    const auto before = bucket->objects;
    const auto confirmationPending = std::make_exception_ptr(BackupEngineError::stageFailed(
        "Recovery cleanup safety", "The newest recovery checkpoint is unconfirmed; destructive cleanup will retry "
                                   "after confirmation."));
    const std::string recoveryDeferral =
        "Retention is safely deferred while the newest recovery checkpoint confirms in the background.";
    const struct {
        const char* name;
        std::function<void()> arrange;
        std::string outcome; // the error's text, or the activity text of a deferral
        bool throws;
    } cases[] = {
        {"unreadable saved choice", [&] { policies->hasPersistedPolicyReadFailure.set(true); },
         "Retention safety failed. The saved retention choice is unreadable. Tessellarium preserved every "
         "snapshot "
         "and will not run retention until a retention mode is selected again.",
         true},
        {"newest checkpoint unconfirmed", [&] { bucket->recoveryFailure = confirmationPending; },
         recoveryDeferral, false},
        // No authenticated bundle protects anything: that never counts as permission to delete.
        {"no recovery protection yet", [&] { bucket->recoveryProtected = std::set<std::string>{}; },
         recoveryDeferral, false},
        {"recovery protection not built", [&] { bucket->recoveryProtected.reset(); },
         "Start-up storage reconciliation failed. Recovery protection for cleanup is not available in this "
         "build, so "
         "nothing was changed.",
         true},
        {"unfinished compaction",
         [&] {
             BackupEngineCompactionJournalState journal;
             journal.phase = BackupEngineCompactionJournalPhase::uploading;
             BackupEngineControllerTestAccess::compactionJournal(*controller).hold(journal);
         },
         "Retention is safely deferred while storage optimization recovery finishes in the background.",
         false},
        {"removed backups still cleaning up",
         [&] { BackupEngineControllerTestAccess::snapshotDeletionQueue(*controller).enqueue(old); },
         "Retention will continue after removed backups finish background cleanup.", false},
    };
    for (const auto& c : cases) {
        c.arrange();
        const int listings = bucket->listings;
        if (c.throws) {
            EXPECT_EQ(test::failureTextOf([&] { run(); }), c.outcome) << c.name;
        } else {
            EXPECT_NO_THROW(run()) << c.name;
            EXPECT_EQ(live().activityDescription, c.outcome) << c.name;
        }
        if (std::string(c.name) == "unreadable saved choice") {
            EXPECT_EQ(bucket->listings, listings) << c.name; // refused before the daemon is asked anything
        }
        EXPECT_EQ(bucket->objects, before) << c.name;
        EXPECT_EQ(gate->state().activeKind, TessellariumOperationKind::idle) << c.name;
        // Undo the case.
        policies->hasPersistedPolicyReadFailure.set(false);
        bucket->recoveryFailure = nullptr;
        bucket->recoveryProtected = std::set<std::string>{"recovery_bundle_1"};
        BackupEngineControllerTestAccess::compactionJournal(*controller).forget();
        BackupEngineControllerTestAccess::snapshotDeletionQueue(*controller).remove(old);
    }
    EXPECT_TRUE(checkpointReasons.empty());

    // Without recovery checkpoints no pass deletes: a checkpoint would keep naming what it removed.
    BackupEngineRetention withoutCheckpoints(retentionNeeds(*controller), *gate, *policies, *freeze,
                                             coordinator);
    EXPECT_NO_THROW(test::runSync(withoutCheckpoints.runBackupRetention(1, 1, true)));
    EXPECT_EQ(live().activityDescription,
              "Retention is safely deferred until a recovery checkpoint can protect the cleanup result.");
    EXPECT_EQ(bucket->objects, before);
}

// Whether a failed run is recorded hangs on who started it: a passing network fault of a background
// pass is only shown, while the same fault of a run the owner started is recorded; waiting for the
// daemon's preparation is never a failure. The error goes back to the caller every time.
TEST_F(RetentionRun, AFailureIsRecordedByItsOwnRunsBackgroundFlag)
{
    policies->select(presetPolicy(Preset::light));
    publish();
    clock->advance(hours(24 * 100));
    publish();
    const auto before = bucket->objects;
    const auto timedOut = std::make_exception_ptr(http::URLError(http::URLErrorCode::timedOut));
    const auto preparing = std::make_exception_ptr(BackupEngineError::withText(
        BackupEngineError::Kind::ziz3OrevePreparationPending, "Ziz3 Oreve is preparing."));
    const struct {
        const char* name;
        std::exception_ptr error;
        bool background;
        bool recorded;
    } cases[] = {
        // The recorded case comes last: a recorded failure stays shown.
        {"preparing, foreground", preparing, false, false},
        {"preparing, background", preparing, true, false},
        {"timed out, background", timedOut, true, false},
        {"timed out, foreground", timedOut, false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        bucket->recoveryFailure = c.error;
        const auto failure =
            test::failureOf([&] { (void)test::runSync(retention->runBackupRetention(1, 1, c.background)); });
        ASSERT_TRUE(failure);
        const auto description = localizedDescription(c.error);
        EXPECT_EQ(localizedDescription(failure), description);
        if (c.recorded) {
            EXPECT_EQ(live().lastErrorDescription, description);
        } else {
            EXPECT_NE(live().lastErrorDescription, description);
        }
        EXPECT_EQ(bucket->objects, before);
        EXPECT_EQ(gate->state().activeKind, TessellariumOperationKind::idle);
    }
}

// The launch queues the job before the composition root installs retention: the job runs what is
// installed by the time it runs, so a relaunch does not wait for the next publication to prune.
TEST_F(RetentionRun, TheJobQueuedAtLaunchRunsTheRetentionInstalledAfterIt)
{
    policies->select(presetPolicy(Preset::light));
    // Hourly snapshots: the light preset keeps only the newest and oldest of a day.
    std::string newest;
    for (int hour = 0; hour < 6; ++hour) {
        clock->advance(hours(1));
        newest = publish();
    }
    BackupEngineControllerTestAccess::scheduleRecoveryAndRetentionMaintenance(*controller,
                                                                              900); // as the launch queues it
    controller->setRecoveryAndRetentionJob(makeBackupRetentionJob(*retention));
    clock->advance(std::chrono::seconds(901));
    test::driveEventLoopUntil([&] { return !coordinator.isExecutingJob() && coordinator.pendingJobSnapshots().empty(); });
    EXPECT_LT(manifestsInBucket().size(), 6u);
    EXPECT_TRUE(manifestsInBucket().contains(newest));
    EXPECT_EQ(checkpointReasons, std::vector<std::string>{"backup retention"});
}

// The job steps back, deleting nothing, under other work: while a backup, restore or snapshot
// finalisation runs, while the gate holds another operation or a foreground request waits, within 30 s
// of a foreground operation's end, and while the newest checkpoint's anchors confirm. Each time it is
// queued again for when it may run; with nothing in its way it prunes.
TEST_F(RetentionRun, TheJobStepsBackUnderOtherWorkAndWhileTheNewestCheckpointConfirms)
{
    using Kind = TessellariumOperationKind;
    policies->select(presetPolicy(Preset::light));
    for (int hour = 0; hour < 6; ++hour) {
        clock->advance(hours(1));
        publish();
    }
    const auto all = manifestsInBucket();
    controller->setRecoveryAndRetentionJob(makeBackupRetentionJob(*retention));
    const auto pendingJob = [&]() -> std::optional<TessellariumMaintenanceJobSnapshot> {
        for (const auto& job : coordinator.pendingJobSnapshots())
            if (job.kind == TessellariumMaintenanceJobKind::backupRecoveryAndRetention)
                return job;
        return std::nullopt;
    };
    // One run of the job, a second after it was queued; what it queued after itself.
    const auto runJobOnce = [&]() -> std::optional<std::chrono::system_clock::duration> {
        BackupEngineControllerTestAccess::scheduleRecoveryAndRetentionMaintenance(*controller, 1);
        clock->advance(std::chrono::seconds(2));
        test::driveEventLoopUntil([&] {
            const auto job = pendingJob();
            return !coordinator.isExecutingJob() && (!job || job->notBefore > tess::now());
        });
        const auto job = pendingJob();
        coordinator.cancel(TessellariumMaintenanceJobKind::backupRecoveryAndRetention);
        if (!job)
            return std::nullopt;
        return job->notBefore - tess::now();
    };
    const auto withLiveState = [&](bool BackupEngineLiveState::*flag, bool value) {
        BackupEngineControllerTestAccess::changeLiveState(
            *controller, [&](BackupEngineLiveState& state) { state.*flag = value; });
    };
    const auto withGate = [&](std::optional<Kind> active, std::optional<Kind> waiting) {
        auto state = gate->state();
        state.activeKind = active.value_or(Kind::idle);
        state.pendingForegroundKind = waiting;
        gate->setState(state);
    };
    const auto journalOf = [](const char* newestStatus) {
        TessellariumRecoveryAnchorJournal journal;
        for (const auto& [generation, status] : {std::pair<std::int64_t, const char*>{1, "confirmed"}, {2, newestStatus}}) {
            TessellariumRecoveryAnchorJournalEntry entry;
            entry.generation = generation;
            entry.createdAt = entry.updatedAt = tess::now();
            entry.payloadBase64 = "cA==";
            entry.payloadSHA256 = std::string(64, static_cast<char>('a' + generation));
            entry.status = status;
            journal.entries.push_back(entry);
        }
        return journal;
    };
    struct Case {
        const char* name;
        std::function<void()> arrange;
        std::function<void()> undo;
    };
    const std::vector<Case> cases = {
        {"a backup runs", [&] { withLiveState(&BackupEngineLiveState::isRunningBackup, true); },
         [&] { withLiveState(&BackupEngineLiveState::isRunningBackup, false); }},
        {"a restore runs", [&] { withLiveState(&BackupEngineLiveState::isRestoring, true); },
         [&] { withLiveState(&BackupEngineLiveState::isRestoring, false); }},
        {"a snapshot finalises", [&] { withLiveState(&BackupEngineLiveState::isFinalizingSnapshot, true); },
         [&] { withLiveState(&BackupEngineLiveState::isFinalizingSnapshot, false); }},
        {"the gate holds another operation", [&] { withGate(Kind::storageMaintenance, std::nullopt); },
         [&] { withGate(std::nullopt, std::nullopt); }},
        {"a foreground request waits", [&] { withGate(std::nullopt, Kind::backupRestore); },
         [&] { withGate(std::nullopt, std::nullopt); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.arrange();
        EXPECT_EQ(runJobOnce(), std::chrono::seconds(300));
        EXPECT_EQ(manifestsInBucket(), all);
        c.undo();
    }
    // While the newest checkpoint confirms retention waits; the checkpoints' own pass, which watches
    // the anchors, queues the job again.
    BackupEngineControllerTestAccess::publishRecoveryAnchorJournal(*controller, journalOf("broadcasted"));
    (void)runJobOnce();
    EXPECT_EQ(manifestsInBucket(), all);
    BackupEngineControllerTestAccess::publishRecoveryAnchorJournal(*controller, journalOf("confirmed"));

    // A foreground operation that ended just now: the job comes back once 30 s have passed since.
    gate->beginReflectedOperation(Kind::backupRestore, "Restoring");
    gate->finishReflectedOperation(Kind::backupRestore);
    EXPECT_EQ(runJobOnce(), std::chrono::seconds(28));
    EXPECT_EQ(manifestsInBucket(), all);

    clock->advance(std::chrono::seconds(30));
    (void)runJobOnce();
    EXPECT_LT(manifestsInBucket().size(), all.size());
}

TEST_F(RetentionRun, TheMaintenanceJobPrunesAYearOfSnapshotsToThePresetsSet)
{
    using Reason = BackupEngineRetentionReason;
    policies->select(presetPolicy(Preset::year));
    controller->setRecoveryAndRetentionJob(makeBackupRetentionJob(*retention));
    // A snapshot every six hours keeps the year affordable under the sanitizers; every window bucket still
    // sees several snapshots arrive between two passes.
    const hours spacing(6);
    for (int hour = 6; hour <= 24 * 365; hour += 6) {
        publish();
        if (hour % 24 != 0) {
            clock->advance(spacing);
            continue;
        }
        // Publication queues the job; it runs once its time comes, and never deletes a restore point
        // that the preset shows.
        const auto shown =
            retentionKeepSet(presetPolicy(Preset::year),
                             BackupEngineControllerTestAccess::currentSnapshotSummaries(*controller),
                             tess::now() + std::chrono::seconds(60));
        BackupEngineControllerTestAccess::scheduleRecoveryAndRetentionMaintenance(*controller, 1);
        clock->advance(std::chrono::seconds(60));
        test::driveEventLoopUntil([&] { return !coordinator.isExecutingJob() && coordinator.pendingJobSnapshots().empty(); });
        const auto survivors = manifestsInBucket();
        for (const auto& key : shown)
            ASSERT_TRUE(survivors.contains(key)) << "day " << hour / 24 << ": " << key;
        clock->advance(spacing - std::chrono::seconds(60));
    }
    // One more pass a year on leaves exactly the preset's set: its restore points and the oldest
    // snapshot of every window bucket, which moves on into the older windows.
    const auto keep = retentionKeptSnapshotKeys(
        BackupEngineControllerTestAccess::currentSnapshotSummaries(*controller),
        tess::now() + std::chrono::seconds(60), presetPolicy(Preset::year), [&](const std::string& key) {
            return std::make_shared<const BackupEngineSnapshotManifest>(
                BackupEngineControllerTestAccess::loadCachedManifest(*controller, key));
        });
    BackupEngineControllerTestAccess::scheduleRecoveryAndRetentionMaintenance(*controller, 1);
    clock->advance(std::chrono::seconds(60));
    test::driveEventLoopUntil(
        [&] { return !coordinator.isExecutingJob() && coordinator.pendingJobSnapshots().empty(); });
    EXPECT_EQ(manifestsInBucket(), keep);
    // The preset's twelve restore points are all there: the newest, three more days, four weeks and
    // four long-term points; at most one more snapshot per bucket is held for later.
    const auto summaries = BackupEngineControllerTestAccess::currentSnapshotSummaries(*controller);
    std::map<Reason, int> counts;
    for (const auto& [key, reason] : retentionReasonsByManifestKey(summaries, tess::now(), presetPolicy(Preset::year)))
        ++counts[reason];
    EXPECT_EQ(counts, (std::map<Reason, int>{{Reason::latest, 1}, {Reason::daily, 3}, {Reason::weekly, 4},
                                             {Reason::longTerm, 4}}));
    EXPECT_LE(summaries.size(), 1u + 2u * 12u);
    EXPECT_TRUE(bucket->objects.contains("payload_shared"));
    for (const auto& payload :
         BackupEngineControllerTestAccess::payloadKeysReferencedByManifests(*controller, manifestsInBucket()))
        EXPECT_TRUE(bucket->objects.contains(payload)) << payload;
    // Nothing older than the year survived the last pass.
    for (const auto& summary : summaries)
        EXPECT_LE(tess::now() - spacing - summary.createdAt, hours(24 * 365));
}

} // namespace
} // namespace tess

namespace tess {
namespace {

// A file Zira is about to upload reuses the newest stored Backup copy only when its content is the same:
// metadata within a second says nothing about a rewrite that kept size and times.
TEST_F(RetentionRun, ZiraReusesABackupCopyOnlyWhenItsContentChecksumMatches)
{
    const auto file = folder.path() / "Documents" / "report.txt";
    std::filesystem::create_directories(file.parent_path());
    test::writeFileBytes(file, "quarterly figures");
    const auto checksum = sha256HexOfFile(file);
    const auto publishEntry = [&](std::optional<std::string> contentChecksum, const std::string& payload) {
        char key[64];
        std::snprintf(key, sizeof key, "manifest_%014d_K.json.lzfse", ++sequence);
        BackupEngineSnapshotManifest manifest;
        manifest.capturedAt = manifest.createdAt = tess::now();
        BackupEngineSnapshotEntry entry;
        entry.path = file.string();
        entry.size = 17;
        entry.modificationTimeNanoseconds = 5 * 1'000'000'000LL;
        entry.statusChangeTimeNanoseconds = 6 * 1'000'000'000LL;
        entry.payloadKey = payload;
        entry.contentChecksumSHA256 = std::move(contentChecksum);
        manifest.entries.push_back(entry);
        bucket->objects.insert({payload, key});
        BackupEngineControllerTestAccess::writeCachedManifest(*controller, encodeManifestForStorage(manifest),
                                                              key);
    };
    publishEntry(checksum, "payload_same");
    BackupEngineWarpFileEntry warp;
    warp.size = 17;
    warp.modificationTimeNanoseconds = 6 * 1'000'000'000LL; // one second later still matches
    warp.statusChangeTimeNanoseconds = 6 * 1'000'000'000LL;
    const auto reused = [&](BackupEngineWarpFileEntry asked) {
        // Asked beside a file no backup holds, which changes nothing of the answer.
        const auto found = test::runSync(reusableBackupEntriesForWarp(
            warpReuseSources(*controller),
            {{asked, file.string()}, {asked, (file.parent_path() / "never backed up").string()}}));
        EXPECT_FALSE(found.at(1));
        return found.at(0) ? found.at(0)->payloadKey.value_or("") : std::string("none");
    };
    struct Case {
        const char* name;
        std::function<void()> arrange;
        std::function<void(BackupEngineWarpFileEntry&)> ask;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"the file is hashed and matches", [] {}, [](auto&) {}, "payload_same"},
        {"Zira's own checksum matches", [] {}, [&](auto& e) { e.contentChecksumSHA256 = checksum; }, "payload_same"},
        {"same metadata, other content: uploaded", [] {},
         [](auto& e) { e.contentChecksumSHA256 = std::string(64, '0'); }, "none"},
        {"the file changed on disk since the Backup copy", [&] { test::writeFileBytes(file, "quarterly FIGURES"); },
         [](auto&) {}, "none"},
        {"a Backup copy without a checksum is never reused on metadata alone",
         [&] {
             test::writeFileBytes(file, "quarterly figures");
             publishEntry(std::nullopt, "payload_unhashed");
         },
         [](auto&) {}, "payload_same"},
        {"times one second and a nanosecond apart", [] {},
         [](auto& e) { e.modificationTimeNanoseconds += 1; }, "none"},
        {"no hard-link identity and no status-change time on one side", [] {},
         [](auto& e) { e.statusChangeTimeNanoseconds.reset(); }, "none"},
        {"a directory", [] {}, [](auto& e) { e.kind = BackupEngineSnapshotEntryKind::directory; }, "none"},
        {"a payload no longer stored", [&] { bucket->objects.erase("payload_same"); }, [](auto&) {}, "none"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.arrange();
        auto asked = warp;
        c.ask(asked);
        EXPECT_EQ(reused(asked), c.expected);
    }
}

} // namespace
} // namespace tess
