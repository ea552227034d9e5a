// Storage compaction over the engine: selection and projection figures, a whole transaction through both
// recovery checkpoints, the rollback, the resume of interrupted and damaged journals and the deferred job.

#include "core/BackupEngineError.h"
#include "engine/cache/BackupEngineManifestCache.h"
#include "engine/compaction/BackupEngineCompaction.h"
#include "tests/engine/RunsTestSupport.h"
#include "tests/support/Failures.h"

#include <cstdio>

namespace tess {
namespace {

using Phase = BackupEngineCompactionJournalPhase;
constexpr std::int64_t MiB = 1048576;

struct CompactionStoredObject {
    std::string bytes;
    RenterdUploadRedundancySettings shape{10, 30};
};

// The backup bucket in memory, with recovery checkpoints that remember which objects they name.
struct CompactionBucket {
    std::map<std::string, CompactionStoredObject> objects;
    std::set<std::string> corruptOnUpload;
    std::set<std::string> failingDeletes;
    BackupEngineCompactionFootprint footprint{true, 50, 1000, 1000};
    std::map<std::int64_t, std::set<std::string>> checkpoints;
    std::set<std::int64_t> confirmed;
    bool checkpointFailsAfterBroadcast = false;
    bool protectionUnprovable = false;
    // A newer checkpoint is still confirming: protection answers with the wait.
    bool newerCheckpointConfirming = false;
    int uploads = 0;

    // Payload keys that the manifests name, with some stored manifests replaced.
    std::set<std::string> referenced(const std::map<std::string, std::string>& overrides = {}) const
    {
        std::set<std::string> keys;
        for (const auto& [key, object] : objects) {
            if (!key.starts_with("manifest_"))
                continue;
            const auto found = overrides.find(key);
            const std::string& bytes = found == overrides.end() ? object.bytes : found->second;
            for (const auto& entry : decodeManifestFromStorage(std::vector<std::uint8_t>(bytes.begin(), bytes.end())).entries)
                keys.insert(*entry.payloadKey);
        }
        return keys;
    }
};

struct CompactionMemoryEnvironment : BackupEngineCompactionEnvironment {
    std::shared_ptr<CompactionBucket> bucket;
    explicit CompactionMemoryEnvironment(std::shared_ptr<CompactionBucket> b) : bucket(std::move(b)) {}

    QCoro::Task<std::vector<std::string>> listBackupObjectKeys(std::string prefix, std::stop_token) override
    {
        std::vector<std::string> keys;
        for (const auto& [key, object] : bucket->objects)
            if (key.starts_with(prefix))
                keys.push_back(key);
        co_return keys;
    }
    QCoro::Task<std::optional<RenterdObjectMetadata>> objectMetadata(std::string key, std::stop_token) override
    {
        const auto found = bucket->objects.find(key);
        if (found == bucket->objects.end())
            co_return std::nullopt;
        RenterdObjectMetadata metadata;
        metadata.key = key;
        metadata.size = static_cast<std::int64_t>(found->second.bytes.size());
        RenterdObjectSlabSliceMetadata slice;
        slice.slab.minShards = found->second.shape.minShards;
        slice.slab.shards = std::vector<RenterdObjectShardMetadata>(static_cast<std::size_t>(found->second.shape.totalShards));
        metadata.slabs = std::vector<RenterdObjectSlabSliceMetadata>{slice};
        co_return metadata;
    }
    QCoro::Task<std::string> downloadObject(std::string key, std::stop_token) override
    {
        const auto found = bucket->objects.find(key);
        if (found == bucket->objects.end())
            throw std::runtime_error("The object " + key + " does not exist.");
        // A copy: co_return moves from what it is given.
        co_return std::string(found->second.bytes);
    }
    QCoro::Task<void> uploadObject(std::string key, std::string bytes, RenterdUploadRedundancySettings shape,
                                   std::stop_token) override
    {
        ++bucket->uploads;
        if (bucket->corruptOnUpload.contains(key))
            bytes[0] ^= 1;
        bucket->objects[key] = {std::move(bytes), shape};
        co_return;
    }
    QCoro::Task<void> secureObjects(std::vector<std::string>, std::stop_token) override { co_return; }
    QCoro::Task<void> deleteObject(std::string key, std::stop_token) override
    {
        if (bucket->failingDeletes.contains(key))
            throw std::runtime_error("The daemon still returns the object.");
        bucket->objects.erase(key);
        co_return;
    }
    QCoro::Task<BackupEngineCompactionFootprint> footprint(std::stop_token) override { co_return bucket->footprint; }
    std::int64_t checkpointTotalShards() override { return 30; }
    QCoro::Task<std::int64_t> createRecoveryCheckpoint(std::map<std::string, std::string> overrides, std::int64_t,
                                                       std::int64_t, std::stop_token) override
    {
        const auto generation = static_cast<std::int64_t>(bucket->checkpoints.size()) + 1;
        bucket->checkpoints[generation] = bucket->referenced(overrides);
        if (bucket->checkpointFailsAfterBroadcast)
            throw std::runtime_error("The anchor journal could not be saved.");
        co_return generation;
    }
    QCoro::Task<bool> isRecoveryCheckpointConfirmed(std::int64_t generation, std::stop_token) override
    {
        co_return bucket->confirmed.contains(generation);
    }
    QCoro::Task<std::set<std::string>> recoveryProtectedObjectKeys(std::stop_token) override
    {
        if (bucket->newerCheckpointConfirming)
            throw BackupEngineError::stageFailed("Recovery cleanup safety",
                                                 "Recovery generation 9 is still confirming; destructive cleanup will "
                                                 "retry after confirmation.");
        if (bucket->protectionUnprovable || bucket->checkpoints.empty())
            throw std::runtime_error("The newest recovery checkpoint is still confirming.");
        std::set<std::string> keys;
        for (const auto& [generation, named] : bucket->checkpoints)
            keys.insert(named.begin(), named.end());
        co_return keys;
    }
    // Every checkpoint older than the two newest confirmed ones goes.
    QCoro::Task<void> pruneRecoveryCheckpoints(std::stop_token) override
    {
        std::vector<std::int64_t> confirmed;
        for (const auto& [generation, named] : bucket->checkpoints)
            if (bucket->confirmed.contains(generation))
                confirmed.push_back(generation);
        if (confirmed.size() >= 2)
            std::erase_if(bucket->checkpoints,
                          [&](const auto& entry) { return entry.first < confirmed[confirmed.size() - 2]; });
        co_return;
    }
};

struct Compaction : test::RunsFixture {
    std::shared_ptr<CompactionBucket> bucket = std::make_shared<CompactionBucket>();
    std::unique_ptr<BackupEngineCompaction> compaction;
    // What every snapshot restores: path to bytes, per manifest key.
    std::map<std::string, std::map<std::string, std::string>> published;
    int sequence = 0;

    void SetUp() override
    {
        test::RunsFixture::SetUp();
        launch();
        BackupEngineCompactionLimits limits;
        limits.rewriteFloorBytes = 1;
        limits.slabBytes = 64;
        compaction = std::make_unique<BackupEngineCompaction>(*controller, *gate, coordinator,
                                                              std::make_shared<CompactionMemoryEnvironment>(bucket), limits);
    }
    void TearDown() override
    {
        compaction.reset();
        test::RunsFixture::TearDown();
    }

    // A snapshot of small payloads, some shared with earlier snapshots.
    std::string publish(const std::vector<std::pair<std::string, std::string>>& files)
    {
        char key[64];
        std::snprintf(key, sizeof key, "manifest_%014d_K.json.lzfse", ++sequence);
        BackupEngineSnapshotManifest manifest;
        manifest.capturedAt = manifest.createdAt = tess::now();
        for (const auto& [payload, bytes] : files) {
            BackupEngineSnapshotEntry entry;
            entry.path = "/Documents/" + payload;
            entry.size = static_cast<std::int64_t>(bytes.size());
            entry.payloadKey = payload;
            manifest.entries.push_back(entry);
            bucket->objects[payload] = {bytes, {10, 30}};
            published[key]["/Documents/" + payload] = bytes;
        }
        const auto encoded = encodeManifestForStorage(manifest);
        bucket->objects[key] = {std::string(encoded.begin(), encoded.end()), {10, 20}};
        controller->writeCachedManifest(encoded, key);
        return key;
    }
    void publishThree()
    {
        publish({{"payload_a", std::string(3000, 'a')}, {"payload_b", std::string(2000, 'b')}});
        publish({{"payload_a", std::string(3000, 'a')}, {"payload_c", std::string(1000, 'c')}});
        publish({{"payload_d", std::string(500, 'd')}});
    }

    // Every snapshot, read through the bucket's current manifests, holds its files' bytes.
    void expectEverySnapshotRestores() const
    {
        for (const auto& [key, files] : published) {
            const auto& stored = bucket->objects.at(key).bytes;
            const auto manifest = decodeManifestFromStorage(std::vector<std::uint8_t>(stored.begin(), stored.end()));
            ASSERT_EQ(manifest.entries.size(), files.size()) << key;
            for (const auto& entry : manifest.entries) {
                const auto object = bucket->objects.find(*entry.payloadKey);
                ASSERT_NE(object, bucket->objects.end()) << entry.path;
                EXPECT_EQ(object->second.bytes, files.at(entry.path)) << entry.path;
            }
        }
    }
    std::set<std::string> hiddenKeys() const
    {
        std::set<std::string> keys;
        for (const auto& [key, object] : bucket->objects)
            if (key.starts_with("_tessellarium/compaction/"))
                keys.insert(key);
        return keys;
    }
    BackupEngineCompactionReport pass() { return test::runSync(compaction->optimizeStorage(false)); }
    std::optional<Phase> phase() const
    {
        const auto& state = controller->compactionJournal().state();
        return state ? std::optional<Phase>(state->phase) : std::nullopt;
    }
};

TEST(CompactionFigures, SelectionProjectionAndUtilization)
{
    std::map<std::string, std::int64_t> thirteen;
    for (int i = 0; i < 13; ++i)
        thirteen["backup|payload_" + std::to_string(10 + i)] = 16 * MiB;
    auto selection = selectCompactionCandidates(thirteen, 12, 201326592);
    EXPECT_EQ(selection.selected.size(), 12u);
    EXPECT_EQ(selection.totalBytes, 201326592u);
    EXPECT_EQ(selection.notSelected, (std::vector<std::string>{"backup|payload_22"}));

    std::map<std::string, std::int64_t> mixed{{"backup|big", 200 * MiB}, {"backup|empty", 0}};
    for (int i = 0; i < 12; ++i)
        mixed["backup|small_" + std::to_string(10 + i)] = 15 * MiB;
    selection = selectCompactionCandidates(mixed, 12, 201326592);
    EXPECT_EQ(selection.totalBytes, 180u * MiB);
    EXPECT_EQ(selection.notSelected, (std::vector<std::string>{"backup|big", "backup|empty"}));

    // Twelve 16 MiB payloads at 10-of-30 fill five slabs: 30 x 5 x 4 MiB.
    EXPECT_EQ(projectedCompactionPhysicalBytes({{{10, 30}, 201326592}}, 4194304), 629145600u);
    EXPECT_EQ(projectedCompactionPhysicalBytes({{{10, 20}, 1}, {{10, 30}, 1}}, 4194304), (20u + 30u) * 4194304u);
    EXPECT_EQ(projectedCompactionPhysicalBytes({{{0, 30}, 1}}, 4194304), std::nullopt);
    EXPECT_EQ(projectedCompactionPhysicalBytes({{{1, 1LL << 62}, 1LL << 62}}, 4194304), std::nullopt);

    const struct {
        std::uint64_t logical, physical;
        double utilization;
    } cases[] = {{0, 100, 0}, {50, 0, 0}, {70, 100, 0.7}, {300, 100, 1}};
    for (const auto& c : cases)
        EXPECT_DOUBLE_EQ(currentSlabUtilization(c.logical, c.physical), c.utilization) << c.logical;
    // 0.32 projected against 0.05 and 0.08 current: 27% goes on, 24% stops.
    EXPECT_EQ(roundedPercent(201326592.0 / 629145600.0 - 0.05), 27);
    EXPECT_EQ(roundedPercent(201326592.0 / 629145600.0 - 0.08), 24);
}

TEST_F(Compaction, WholeTransactionThroughBothCheckpointsReleasesOldStorageAndEverySnapshotRestores)
{
    publishThree();
    const auto before = bucket->objects;
    expectEverySnapshotRestores();

    // The run stages and secures the candidate layout and stops at checkpoint 1.
    auto report = pass();
    EXPECT_EQ(report.skippedReason, "Deferred: Compaction safely staged and verified its candidate layout and is "
                                    "waiting in the background for recovery checkpoint 1 of 2.");
    EXPECT_EQ(report.candidatePayloadCount, 4);
    EXPECT_EQ(report.selectedPayloadBytes, 6500u);
    ASSERT_EQ(phase(), Phase::preActivationCheckpointPending);
    const auto journal = *controller->compactionJournal().state();
    EXPECT_EQ(journal.preActivationRecoveryGeneration, 1);
    // Nothing active changed; checkpoint 1 names the replacements, not the originals.
    for (const auto& key : {"manifest_00000000000001_K.json.lzfse", "payload_a", "payload_d"})
        EXPECT_EQ(bucket->objects.at(key).bytes, before.at(key).bytes);
    std::set<std::string> replacementKeys;
    for (const auto& [from, to] : *journal.replacementObjectKeysByOriginalReference)
        replacementKeys.insert(to.substr(7));
    EXPECT_EQ(bucket->checkpoints.at(1), replacementKeys);
    for (const auto& key : replacementKeys)
        EXPECT_EQ(bucket->objects.at(key).shape, (RenterdUploadRedundancySettings{10, 30}));
    expectEverySnapshotRestores();

    // Unconfirmed: the pass waits and changes nothing.
    report = pass();
    EXPECT_EQ(report.skippedReason, "Deferred: Storage optimization is waiting for recovery checkpoint 1 of 2 to confirm.");
    EXPECT_EQ(phase(), Phase::preActivationCheckpointPending);

    // Confirmed: the candidate layout becomes active behind checkpoint 2.
    bucket->confirmed.insert(1);
    report = pass();
    EXPECT_EQ(phase(), Phase::postActivationCheckpointPending);
    EXPECT_EQ(bucket->checkpoints.at(2), replacementKeys);
    EXPECT_TRUE(bucket->objects.contains("payload_a")); // old storage stays until checkpoint 2 is confirmed
    expectEverySnapshotRestores();
    EXPECT_EQ(bucket->objects.at("manifest_00000000000001_K.json.lzfse").shape, (RenterdUploadRedundancySettings{10, 20}));

    bucket->confirmed.insert(2);
    // A checkpoint made since is still confirming: the old storage waits, and the journal stays.
    bucket->newerCheckpointConfirming = true;
    report = pass();
    EXPECT_EQ(report.skippedReason, "Deferred: Storage optimization is waiting for the newest recovery checkpoint to "
                                    "confirm before it releases old storage.");
    EXPECT_TRUE(bucket->objects.contains("payload_a"));
    EXPECT_TRUE(controller->compactionJournal().state());
    bucket->newerCheckpointConfirming = false;
    report = pass();
    EXPECT_EQ(report.rewrittenPayloadKeys.size(), 4u);
    EXPECT_EQ(phase(), std::nullopt);
    EXPECT_FALSE(std::filesystem::exists(controller->engineDirectoryURL() / "CompactionJournalState.json"));
    ASSERT_TRUE(controller->compactionCompletion());
    EXPECT_EQ(controller->liveState().get().lastCompactionFinishedAt,
              controller->compactionCompletion()->finishedAt);
    // Only the manifests and their replacements remain: nothing unreferenced, nothing old.
    std::set<std::string> expected = replacementKeys;
    for (const auto& [key, files] : published)
        expected.insert(key);
    std::set<std::string> remaining;
    for (const auto& [key, object] : bucket->objects)
        remaining.insert(key);
    EXPECT_EQ(remaining, expected);
    expectEverySnapshotRestores();

    // The same layout is not assessed again.
    report = pass();
    EXPECT_EQ(report.skippedReason,
              "the retained Backup and Zira layout has not changed since its last successful storage assessment.");
}

// Each pass shows its steps in order with a rising overall fraction, starts from the reset progress,
// and ends with compaction no longer shown as running; a pass that waits says it waits in the background.
TEST_F(Compaction, EachPassShowsItsStepsInOrderWithARisingFraction)
{
    using P = BackupEngineCompactionPresentationPhase;
    publishThree();
    struct Shown {
        P phase;
        std::string text;
        std::optional<double> overall;
        std::int64_t checkpoint;
    };
    std::vector<Shown> shown;
    std::vector<bool> compacting;
    auto subscription = controller->liveState().subscribe([&](const BackupEngineLiveState& state) {
        if (compacting.empty() || compacting.back() != state.isCompactingStorage)
            compacting.push_back(state.isCompactingStorage);
        if (!state.isCompactingStorage)
            return;
        if (shown.empty() || shown.back().phase != state.currentCompactionPresentationPhase ||
            shown.back().text != state.currentCompactionPayloadPhase ||
            shown.back().overall != state.currentCompactionOverallProgressFraction)
            shown.push_back({state.currentCompactionPresentationPhase, state.currentCompactionPayloadPhase,
                             state.currentCompactionOverallProgressFraction,
                             state.currentCompactionRecoveryCheckpointNumber});
    });
    shown.clear();
    compacting.clear();
    // The phases one pass went through, each once, in order, and whether its fraction never fell.
    const auto phasesOf = [&] {
        std::vector<P> phases;
        std::optional<double> last;
        bool rising = true;
        for (const auto& s : shown) {
            if (phases.empty() || phases.back() != s.phase)
                phases.push_back(s.phase);
            if (s.overall && last && *s.overall < *last)
                rising = false;
            if (s.overall)
                last = s.overall;
        }
        shown.clear();
        return std::pair(phases, rising);
    };

    (void)pass();
    auto [run, runRises] = phasesOf();
    // Payloads are moved one at a time: each is downloaded, then uploaded, before the next.
    std::vector<P> expectedRun{P::preparing, P::inspecting};
    for (int payload = 0; payload < 4; ++payload)
        expectedRun.insert(expectedRun.end(), {P::downloading, P::uploading});
    expectedRun.insert(expectedRun.end(), {P::candidateManifests, P::securing, P::verifying, P::recoveryCheckpoint,
                                           P::waitingInBackground});
    EXPECT_EQ(run, expectedRun);
    EXPECT_TRUE(runRises);
    const auto& live = controller->liveState().get();
    EXPECT_EQ(live.currentCompactionCandidatePayloadCount, 4);
    EXPECT_EQ(live.currentCompactionSelectedPayloadCount, 4);
    EXPECT_EQ(live.currentCompactionSelectedBytes, 6500);
    EXPECT_EQ(live.currentCompactionProcessedBytes, 6500);
    EXPECT_EQ(live.currentCompactionPayloadPhase, "Waiting in background");

    bucket->confirmed.insert(1);
    (void)pass();
    auto [activation, activationRises] = phasesOf();
    EXPECT_EQ(activation, (std::vector<P>{P::preparing, P::resuming, P::verifying, P::recoveryCheckpoint,
                                          P::waitingInBackground}));
    EXPECT_TRUE(activationRises);

    bucket->confirmed.insert(2);
    (void)pass();
    auto [release, releaseRises] = phasesOf();
    EXPECT_EQ(release, (std::vector<P>{P::preparing, P::confirmingSafeCleanup, P::checkingSafeCleanup,
                                       P::releasingOldStorage, P::finishingCleanup}));
    EXPECT_TRUE(releaseRises);
    EXPECT_FALSE(controller->liveState().get().isCompactingStorage);
    EXPECT_EQ(compacting, (std::vector<bool>{true, false, true, false, true, false}));
}

TEST_F(Compaction, EligibilityRefusalsLeaveNothingBehind)
{
    const struct {
        BackupEngineCompactionFootprint footprint;
        bool publishes;
        const char* reason;
    } cases[] = {
        {{true, 50, 1000, 0}, false, "no retained Backup or Zira payloads are available to compact."},
        {{false, 50, 1000, 0}, true,
         "the unique physical slab union is not exact yet; maintenance will retry after Ziz3 Oreve metadata settles."},
        {{true, 700, 1000, 0}, true, "retained Backup and Zira storage is already 70% utilized."},
        {{true, 990, 1000, 0}, true, "retained Backup and Zira storage is already 99% utilized."},
    };
    for (const auto& c : cases) {
        bucket->objects.clear();
        published.clear();
        if (c.publishes)
            publishThree();
        bucket->footprint = c.footprint;
        const auto uploads = bucket->uploads;
        EXPECT_EQ(pass().skippedReason, c.reason);
        EXPECT_EQ(bucket->uploads, uploads) << c.reason;
        EXPECT_EQ(phase(), std::nullopt) << c.reason;
    }
}

TEST_F(Compaction, FailedVerificationRollsBackEverythingItStaged)
{
    publishThree();
    const auto before = bucket->objects;
    // Every replacement upload changes one byte: the read-back catches it.
    struct Corrupting : CompactionMemoryEnvironment {
        using CompactionMemoryEnvironment::CompactionMemoryEnvironment;
        QCoro::Task<void> uploadObject(std::string key, std::string bytes, RenterdUploadRedundancySettings shape,
                                       std::stop_token token) override
        {
            if (key.find("/payloads/") != std::string::npos)
                bucket->corruptOnUpload.insert(key);
            co_await CompactionMemoryEnvironment::uploadObject(key, bytes, shape, token);
        }
    };
    compaction = std::make_unique<BackupEngineCompaction>(*controller, *gate, coordinator,
                                                          std::make_shared<Corrupting>(bucket),
                                                          BackupEngineCompactionLimits{12, 201326592, 1, 64, 0.7, 0.25});
    const auto text = test::failureTextOf([&] { (void)pass(); });
    EXPECT_TRUE(text.find("failed byte verification.") != std::string::npos) << text;
    EXPECT_EQ(phase(), std::nullopt);
    EXPECT_TRUE(hiddenKeys().empty());
    EXPECT_EQ(bucket->objects.size(), before.size());
    expectEverySnapshotRestores();
    EXPECT_EQ(gate->state().activeKind, TessellariumOperationKind::idle);
}

// A checkpoint broadcast for the candidate layout may already name the replacements when a later step
// fails: the rollback keeps what the newest checkpoint names, and keeps every replacement while that
// cannot be proved.
TEST_F(Compaction, RollbackAfterACheckpointKeepsWhatTheCheckpointNames)
{
    for (const bool unprovable : {false, true}) {
        bucket->objects.clear();
        bucket->checkpoints.clear();
        published.clear();
        publishThree();
        bucket->checkpointFailsAfterBroadcast = true;
        bucket->protectionUnprovable = unprovable;
        EXPECT_EQ(test::failureTextOf([&] { (void)pass(); }), "The anchor journal could not be saved.");
        EXPECT_EQ(phase(), std::nullopt);
        const auto hidden = hiddenKeys();
        // The replacements stay; the candidate manifests, which no checkpoint names, go.
        EXPECT_EQ(hidden.size(), 4u) << unprovable;
        for (const auto& key : hidden)
            EXPECT_TRUE(key.find("/payloads/") != std::string::npos) << key;
        EXPECT_EQ(hidden, bucket->checkpoints.at(1)) << unprovable;
        expectEverySnapshotRestores();
    }
}

TEST_F(Compaction, InterruptedOrDamagedJournalsNeverDeleteWhatManifestsName)
{
    publishThree();
    (void)pass();
    const auto staged = *controller->compactionJournal().state();
    const auto hidden = hiddenKeys();
    ASSERT_EQ(hidden.size(), 7u); // four replacements, three candidate manifests

    // A journal cut off while uploading: the hidden objects go, the originals stay, the journal goes.
    auto interrupted = staged;
    interrupted.phase = Phase::uploading;
    interrupted.preActivationRecoveryGeneration.reset();
    controller->compactionJournal().replace(interrupted);
    auto report = pass();
    EXPECT_EQ(report.skippedReason, "Discarded an interrupted storage-optimization transaction before activation; no "
                                    "active data was changed.");
    EXPECT_TRUE(hiddenKeys().empty());
    EXPECT_EQ(phase(), std::nullopt);
    expectEverySnapshotRestores();

    // A journal past activation without its first checkpoint: a safety stop, nothing deleted.
    (void)pass();
    auto damaged = *controller->compactionJournal().state();
    damaged.phase = Phase::deletingOldObjects;
    damaged.preActivationRecoveryGeneration.reset();
    controller->compactionJournal().replace(damaged);
    const auto objects = bucket->objects.size();
    EXPECT_TRUE(test::failureTextOf([&] { (void)pass(); }).find("without its first recovery checkpoint") !=
                std::string::npos);
    EXPECT_EQ(bucket->objects.size(), objects);
    EXPECT_TRUE(controller->persistedStateSafetyFaults().contains(BackupEnginePersistedStateSafetyFaultKind::compaction));
    controller->persistedStateSafetyFaults().clear(BackupEnginePersistedStateSafetyFaultKind::compaction);

    // A journal that claims release while the active manifests still name the originals.
    damaged.preActivationRecoveryGeneration = 1;
    damaged.postActivationRecoveryGeneration = 2;
    damaged.phase = Phase::postActivationCheckpointConfirmed;
    controller->compactionJournal().replace(damaged);
    EXPECT_TRUE(test::failureTextOf([&] { (void)pass(); }).find("An active manifest still names backup|payload_") !=
                std::string::npos);
    EXPECT_EQ(bucket->objects.size(), objects);
    expectEverySnapshotRestores();
}

TEST_F(Compaction, DeferredJobRunsThePassOrRequeuesOrStops)
{
    // No journal, or a failed one: nothing runs.
    test::runSync(compaction->runDeferredCompactionJob({}));
    EXPECT_EQ(bucket->uploads, 0);

    publishThree();
    (void)pass();
    bucket->confirmed.insert(1);
    // The gate is busy: the pass is not started.
    test::runSync(gate->beginOperation(TessellariumOperationKind::backup, "Backing up"));
    test::runSync(compaction->runDeferredCompactionJob({}));
    EXPECT_EQ(phase(), Phase::preActivationCheckpointPending);
    gate->finish(TessellariumOperationKind::backup);

    test::runSync(compaction->runDeferredCompactionJob({}));
    EXPECT_EQ(phase(), Phase::postActivationCheckpointPending);

    // An internal fault stops the background retries and says so.
    bucket->failingDeletes.insert("payload_a");
    bucket->confirmed.insert(2);
    test::runSync(compaction->runDeferredCompactionJob({}));
    EXPECT_EQ(phase(), Phase::deletingOldObjects);
    EXPECT_EQ(loggedCount("Deferred compaction stopped after an internal fault; protected data remains preserved "
                          "and the error stays visible: The daemon still returns the object."),
              1);
    // The next pass finishes the release.
    bucket->failingDeletes.clear();
    test::runSync(compaction->runDeferredCompactionJob({}));
    EXPECT_EQ(phase(), std::nullopt);
    expectEverySnapshotRestores();
}

} // namespace
} // namespace tess
