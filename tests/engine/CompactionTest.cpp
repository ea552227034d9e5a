// Storage compaction over the engine: selection and projection figures, a whole transaction through both
// recovery checkpoints, the rollback, the resume of interrupted and damaged journals and the deferred job.

#include "core/BackupEngineError.h"
#include "engine/cache/BackupEngineManifestCache.h"
#include "engine/compaction/BackupEngineCompaction.h"
#include "engine/controller/BackupEngineControllerPartNeeds.h"
#include "engine/recovery/TessellariumCompactRecoveryLocator.h"
#include "tests/engine/RunsTestSupport.h"
#include "tests/support/BackupEngineControllerTestAccess.h"
#include "tests/support/Failures.h"
#include "tests/support/FileContents.h"
#include "tests/support/LockedFolder.h"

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
    // An earlier checkpoint still waits for its confirmation: a new one is refused.
    bool rotationPending = false;
    // How often a pass refreshed the recovery state while it waited for a pending rotation.
    int rotationWaitRefreshes = 0;
    // The newest checkpoint (a backup's, say) is not confirmed yet while older ones are.
    bool newestCheckpointStillConfirming = false;
    // What each checkpoint's bundle retains of the manifests, as its authenticated summary shows it.
    std::map<std::int64_t, std::set<std::string>> retainedManifests;
    // The current-layout checkpoint of a superseded journal: none, or run this first.
    bool currentLayoutCheckpointGivesNone = false;
    std::function<void()> beforeCurrentLayoutCheckpoint;
    // Run before every deletion, with the key about to go.
    std::function<void(const std::string&)> beforeDelete;
    // Run as the release asks which checkpoints a new installation recovers from.
    std::function<void()> onRecoverableBundleCheck;
    // Objects whose shards have no host contract.
    std::set<std::string> unbacked;
    int uploads = 0;
    int currentLayoutCheckpointRefreshes = 0;
    // Payload transfers through staging files: what was uploaded from a file, in order, and the progress
    // handler of the last one; downloads that come one byte short.
    struct FileUpload {
        std::string key;
        bool sourceExisted = false;
        RenterdUploadRedundancySettings shape;
    };
    std::vector<FileUpload> fileUploads;
    std::function<void(std::int64_t, std::int64_t)> lastUploadProgress;
    std::set<std::string> shortDownloads;
    int fileDownloads = 0;

    std::set<std::string> manifestKeys() const
    {
        std::set<std::string> keys;
        for (const auto& [key, object] : objects)
            if (key.starts_with("manifest_"))
                keys.insert(key);
        return keys;
    }
    std::int64_t checkpoint(const std::map<std::string, std::string>& overrides = {})
    {
        const auto generation = static_cast<std::int64_t>(checkpoints.size()) + 1;
        checkpoints[generation] = referenced(overrides);
        retainedManifests[generation] = manifestKeys();
        return generation;
    }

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
        // Every shard on a host, with a contract unless the object is one the hosts lost.
        std::vector<std::string> contracts;
        if (!bucket->unbacked.contains(key))
            contracts.push_back("contract");
        slice.slab.shards = std::vector<RenterdObjectShardMetadata>(
            static_cast<std::size_t>(found->second.shape.totalShards),
            RenterdObjectShardMetadata{"root",
                                       std::map<std::string, std::vector<std::string>>{{"host", contracts}}});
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
    QCoro::Task<void> downloadObjectToFile(std::string key, std::filesystem::path destination, std::int64_t,
                                           std::stop_token) override
    {
        const auto found = bucket->objects.find(key);
        if (found == bucket->objects.end())
            throw std::runtime_error("The object " + key + " does not exist.");
        ++bucket->fileDownloads;
        auto bytes = found->second.bytes;
        if (bucket->shortDownloads.contains(key))
            bytes.pop_back();
        test::writeFileBytes(destination, bytes);
        co_return;
    }
    // The file is sent in two halves, each reported as it goes.
    QCoro::Task<void> uploadObjectFile(std::string key, std::filesystem::path source, std::int64_t size,
                                       RenterdUploadRedundancySettings shape,
                                       std::function<void(std::int64_t, std::int64_t)> progress,
                                       std::stop_token token) override
    {
        bucket->fileUploads.push_back({key, std::filesystem::exists(source), shape});
        bucket->lastUploadProgress = progress;
        progress(size / 2, size);
        progress(size, size);
        auto upload = uploadObject(std::move(key), test::readFileText(source), shape, token);
        co_await std::move(upload);
    }
    QCoro::Task<void> secureObjects(std::vector<std::string>, std::stop_token) override { co_return; }
    QCoro::Task<void> deleteObject(std::string key, std::stop_token) override
    {
        if (bucket->beforeDelete)
            bucket->beforeDelete(key);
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
        if (bucket->rotationPending)
            throw BackupEngineError::recoveryCheckpointRotationPending(
                static_cast<std::int64_t>(bucket->checkpoints.size()));
        const auto generation = bucket->checkpoint(overrides);
        if (bucket->checkpointFailsAfterBroadcast)
            throw std::runtime_error("The anchor journal could not be saved.");
        co_return generation;
    }
    // The newest checkpoint is reused while it still names exactly what the manifests name.
    QCoro::Task<std::optional<std::int64_t>> refreshCurrentLayoutCheckpoint(std::stop_token) override
    {
        ++bucket->currentLayoutCheckpointRefreshes;
        if (bucket->beforeCurrentLayoutCheckpoint)
            bucket->beforeCurrentLayoutCheckpoint();
        if (bucket->rotationPending)
            throw BackupEngineError::recoveryCheckpointRotationPending(
                static_cast<std::int64_t>(bucket->checkpoints.size()));
        if (bucket->currentLayoutCheckpointGivesNone)
            co_return std::nullopt;
        if (!bucket->checkpoints.empty() && bucket->checkpoints.rbegin()->second == bucket->referenced() &&
            bucket->retainedManifests.at(bucket->checkpoints.rbegin()->first) == bucket->manifestKeys())
            co_return bucket->checkpoints.rbegin()->first;
        co_return bucket->checkpoint();
    }
    QCoro::Task<void> refreshRecoveryStateWhileRotationPends(std::stop_token) override
    {
        ++bucket->rotationWaitRefreshes;
        co_return;
    }
    QCoro::Task<std::set<std::int64_t>> listedRecoveryGenerations(std::stop_token) override
    {
        std::set<std::int64_t> generations;
        for (const auto& [generation, named] : bucket->checkpoints)
            generations.insert(generation);
        co_return generations;
    }
    QCoro::Task<std::vector<BackupEngineCompactionRecoveryCheckpointSummary>>
    confirmedCheckpointSummariesAbove(std::int64_t generation, std::stop_token) override
    {
        std::vector<BackupEngineCompactionRecoveryCheckpointSummary> summaries;
        for (const auto& [number, manifests] : bucket->retainedManifests)
            if (number > generation && bucket->confirmed.contains(number) &&
                bucket->checkpoints.contains(number))
                summaries.push_back({number, manifests, {}});
        co_return summaries;
    }
    QCoro::Task<bool> isNewerRecoveryCheckpointConfirming(std::stop_token) override
    {
        co_return bucket->newestCheckpointStillConfirming;
    }
    QCoro::Task<bool> isRecoveryCheckpointConfirmed(std::int64_t generation, std::stop_token) override
    {
        co_return bucket->confirmed.contains(generation);
    }
    QCoro::Task<std::vector<std::string>> confirmedRecoveryBundleKeys(std::set<std::int64_t> generations,
                                                                      std::stop_token) override
    {
        if (bucket->onRecoverableBundleCheck)
            bucket->onRecoverableBundleCheck();
        std::vector<std::string> keys;
        for (auto generation = generations.rbegin(); generation != generations.rend(); ++generation)
            if (bucket->confirmed.contains(*generation) && bucket->checkpoints.contains(*generation))
                keys.push_back(recoveryBundleObjectKey(*generation));
        co_return keys;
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
    QCoro::Task<BackupEngineRecoveryCheckpointPruning> pruneRecoveryCheckpoints(std::stop_token) override
    {
        std::vector<std::int64_t> confirmed;
        for (const auto& [generation, named] : bucket->checkpoints)
            if (bucket->confirmed.contains(generation))
                confirmed.push_back(generation);
        std::size_t deleted = 0;
        if (confirmed.size() >= 2)
            deleted = std::erase_if(bucket->checkpoints, [&](const auto& entry) {
                return entry.first < confirmed[confirmed.size() - 2];
            });
        co_return BackupEngineRecoveryCheckpointPruning{static_cast<std::int64_t>(bucket->checkpoints.size()),
                                                        static_cast<std::int64_t>(deleted)};
    }
    QCoro::Task<void> applyPreferredUploadPacking(std::stop_token) override
    {
        ++packingApplications;
        if (packingFails)
            throw std::runtime_error("The daemon refused the packing setting.");
        co_return;
    }
    std::int64_t retainedPhysicalBytes() override { return bucket->footprint.retainedPhysicalBytes; }
    int packingApplications = 0;
    bool packingFails = false;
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
        runs->warpReconciled = true;
        launch();
        BackupEngineCompactionLimits limits;
        limits.rewriteFloorBytes = 1;
        limits.slabBytes = 64;
        compaction = std::make_unique<BackupEngineCompaction>(
            compactionNeeds(*controller), *gate, coordinator,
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
            entry.size = entry.storedSize = static_cast<std::int64_t>(bytes.size());
            entry.payloadKey = payload;
            manifest.entries.push_back(entry);
            bucket->objects[payload] = {bytes, {10, 30}};
            published[key]["/Documents/" + payload] = bytes;
        }
        const auto encoded = encodeManifestForStorage(manifest);
        bucket->objects[key] = {std::string(encoded.begin(), encoded.end()), {10, 20}};
        BackupEngineControllerTestAccess::writeCachedManifest(*controller, encoded, key);
        BackupEngineControllerTestAccess::reloadLocalManifestIndex(*controller);
        return key;
    }
    void publishThree()
    {
        publish({{"payload_a", std::string(3000, 'a')}, {"payload_b", std::string(2000, 'b')}});
        publish({{"payload_a", std::string(3000, 'a')}, {"payload_c", std::string(1000, 'c')}});
        publish({{"payload_d", std::string(500, 'd')}});
    }

    // The local copy of every published manifest (but `except`) is byte for byte the bucket's.
    void expectLocalCopiesAsStored(const std::string& except = {}) const
    {
        for (const auto& [key, files] : published) {
            if (key == except)
                continue;
            const auto cached = encodeManifestForStorage(
                BackupEngineControllerTestAccess::loadCachedManifest(*controller, key));
            EXPECT_EQ(std::string(cached.begin(), cached.end()), bucket->objects.at(key).bytes) << key;
        }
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
    // How far ahead the deferred job is queued; none when it is not.
    std::optional<std::chrono::seconds> queuedIn() const
    {
        for (const auto& job : coordinator.pendingJobSnapshots())
            if (job.kind == TessellariumMaintenanceJobKind::deferredCompaction)
                return std::chrono::duration_cast<std::chrono::seconds>(job.notBefore - tess::now());
        return std::nullopt;
    }
    // Checkpoint 1 of 2 confirmed, and the pass that sees it: it records the confirmation and leaves the
    // activation, which uploads every manifest again, to a later pass.
    void confirmCheckpointOne()
    {
        bucket->confirmed.insert(1);
        const auto uploads = bucket->uploads;
        EXPECT_EQ(pass().skippedReason, "Deferred: Compaction checkpoint 1 of 2 is confirmed; verified layout "
                                        "activation is queued for the next cost-efficient maintenance pass.");
        EXPECT_EQ(phase(), Phase::preActivationCheckpointConfirmed);
        EXPECT_EQ(bucket->uploads, uploads);
    }
    std::optional<Phase> phase() const
    {
        const auto& state = BackupEngineControllerTestAccess::compactionJournal(*controller).state();
        return state ? std::optional<Phase>(state->phase) : std::nullopt;
    }
    // A staged transaction that failed, whose first snapshot a deletion removed since: the failed journal.
    BackupEngineCompactionJournalState failAndSupersede()
    {
        publishThree();
        (void)pass();
        auto failed = *BackupEngineControllerTestAccess::compactionJournal(*controller).state();
        failed.phase = Phase::failed;
        failed.failedPayloads = {"The daemon went away."};
        BackupEngineControllerTestAccess::compactionJournal(*controller).replace(failed);
        const auto removed = published.begin()->first;
        bucket->objects.erase(removed);
        published.erase(removed);
        BackupEngineControllerTestAccess::removeCachedManifest(*controller, removed);
        BackupEngineControllerTestAccess::reloadLocalManifestIndex(*controller);
        return failed;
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
    const auto journal = *BackupEngineControllerTestAccess::compactionJournal(*controller).state();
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
    EXPECT_EQ(report.skippedReason, "Deferred: Compaction is safely waiting in the background for recovery "
                                    "checkpoint 1 of 2.");
    EXPECT_EQ(loggedCount("Compaction checkpoint 1 of 2 is still awaiting blockchain confirmation; normal app work "
                          "remains available."),
              1);
    EXPECT_EQ(phase(), Phase::preActivationCheckpointPending);

    // Confirmed: the pass that sees it records it, and the next one makes the candidate layout active
    // behind checkpoint 2.
    confirmCheckpointOne();
    EXPECT_EQ(loggedCount("Compaction checkpoint 1 of 2 is confirmed; upload-capable activation is deferred to the "
                          "next cost-efficient hourly maintenance window."),
              1);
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
    EXPECT_TRUE(BackupEngineControllerTestAccess::compactionJournal(*controller).state());
    bucket->newerCheckpointConfirming = false;
    report = pass();
    EXPECT_EQ(report.rewrittenPayloadKeys.size(), 4u);
    EXPECT_EQ(phase(), std::nullopt);
    EXPECT_FALSE(std::filesystem::exists(BackupEngineControllerTestAccess::engineDirectoryURL(*controller) /
                                         "CompactionJournalState.json"));
    ASSERT_TRUE(BackupEngineControllerTestAccess::compactionCompletion(*controller));
    EXPECT_EQ(controller->liveState().get().lastCompactionFinishedAt,
              BackupEngineControllerTestAccess::compactionCompletion(*controller)->finishedAt);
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

// Every stored manifest gets a candidate, also one naming none of the selected payloads, stored with its
// own manifest's shape; from securing on the journal names the replacements in the order they were staged.
TEST_F(Compaction, EveryManifestGetsACandidateAndTheJournalNamesTheReplacementsFromSecuring)
{
    publishThree();
    const auto untouched = "manifest_00000000000003_K.json.lzfse";
    bucket->objects.at(untouched).shape = {10, 25};
    // The two largest payloads only: the third snapshot names neither.
    compaction = std::make_unique<BackupEngineCompaction>(
        compactionNeeds(*controller), *gate, coordinator,
        std::make_shared<CompactionMemoryEnvironment>(bucket),
        BackupEngineCompactionLimits{2, 201326592, 1, 64, 0.7, 0.25});
    (void)pass();
    ASSERT_EQ(phase(), Phase::preActivationCheckpointPending);
    const auto journal = *BackupEngineControllerTestAccess::compactionJournal(*controller).state();
    EXPECT_EQ(journal.selectedBackupPayloadKeys, (std::vector<std::string>{"backup|payload_a", "backup|payload_b"}));
    std::vector<std::string> staged;
    for (const auto& text : journal.selectedBackupPayloadKeys)
        staged.push_back(journal.replacementObjectKeysByOriginalReference->at(text));
    EXPECT_EQ(journal.rewrittenBackupPayloadKeys, staged);

    ASSERT_TRUE(journal.candidateManifestKeysByActiveReference);
    std::set<std::string> actives;
    for (const auto& [active, candidate] : *journal.candidateManifestKeysByActiveReference)
        actives.insert(active);
    EXPECT_EQ(actives, (std::set<std::string>{"backup|manifest_00000000000001_K.json.lzfse",
                                              "backup|manifest_00000000000002_K.json.lzfse",
                                              std::string("backup|") + untouched}));
    const auto candidateKey =
        journal.candidateManifestKeysByActiveReference->at(std::string("backup|") + untouched).substr(7);
    ASSERT_TRUE(bucket->objects.contains(candidateKey));
    EXPECT_EQ(bucket->objects.at(candidateKey).shape, (RenterdUploadRedundancySettings{10, 25}));
    EXPECT_EQ(bucket->objects.at(candidateKey).bytes, bucket->objects.at(untouched).bytes);
    EXPECT_EQ(journal.originalRedundancyByObjectReference->at(std::string("backup|") + untouched),
              (RenterdUploadRedundancySettings{10, 25}));

    // The untouched snapshot goes through activation and release with the others.
    confirmCheckpointOne();
    (void)pass();
    bucket->confirmed.insert(2);
    (void)pass();
    EXPECT_EQ(phase(), std::nullopt);
    EXPECT_EQ(hiddenKeys().size(), 2u);
    EXPECT_TRUE(bucket->objects.contains("payload_c") && bucket->objects.contains("payload_d"));
    EXPECT_FALSE(bucket->objects.contains("payload_a") || bucket->objects.contains("payload_b"));
    EXPECT_EQ(bucket->objects.at(untouched).shape, (RenterdUploadRedundancySettings{10, 25}));
    expectEverySnapshotRestores();
}

// A local copy that cannot be put back stops the rollback with that error: nothing staged is deleted and
// the journal still names it all, so the next pass discards the transaction once the copies can be written.
TEST_F(Compaction, ARollbackThatCannotPutALocalCopyBackDeletesNothing)
{
    publishThree();
    const auto cacheFolder = BackupEngineControllerTestAccess::manifestCacheDirectoryURL(*controller);
    struct LockingAtCheckpoint : CompactionMemoryEnvironment {
        std::filesystem::path folder;
        bool locked = false;
        LockingAtCheckpoint(std::shared_ptr<CompactionBucket> b, std::filesystem::path f)
            : CompactionMemoryEnvironment(std::move(b)), folder(std::move(f))
        {
        }
        // The checkpoint is broadcast, then its journal save fails, with the cache folder locked meanwhile.
        QCoro::Task<std::int64_t> createRecoveryCheckpoint(std::map<std::string, std::string> overrides,
                                                           std::int64_t minShards, std::int64_t totalShards,
                                                           std::stop_token token) override
        {
            locked = test::lockFolder(folder, true);
            bucket->checkpointFailsAfterBroadcast = true;
            co_return co_await CompactionMemoryEnvironment::createRecoveryCheckpoint(std::move(overrides), minShards,
                                                                                   totalShards, token);
        }
    };
    auto environment = std::make_shared<LockingAtCheckpoint>(bucket, cacheFolder);
    compaction = std::make_unique<BackupEngineCompaction>(
        compactionNeeds(*controller), *gate, coordinator, environment,
        BackupEngineCompactionLimits{12, 201326592, 1, 64, 0.7, 0.25});
    const auto text = test::failureTextOf([&] { (void)pass(); });
    test::lockFolder(cacheFolder, false);
    if (!environment->locked)
        GTEST_SKIP() << "This file system cannot lock a folder.";
    bucket->checkpointFailsAfterBroadcast = false;
    EXPECT_EQ(text.find("The anchor journal could not be saved."), std::string::npos) << text;
    ASSERT_TRUE(phase());
    const auto journal = *BackupEngineControllerTestAccess::compactionJournal(*controller).state();
    std::set<std::string> named;
    for (const auto& [from, to] : *journal.replacementObjectKeysByOriginalReference)
        named.insert(to.substr(7));
    for (const auto& [from, to] : *journal.candidateManifestKeysByActiveReference)
        named.insert(to.substr(7));
    EXPECT_EQ(hiddenKeys(), named);
    EXPECT_EQ(named.size(), 7u);

    // With the folder writable again the next pass discards the transaction, keeping only what the
    // broadcast checkpoint names, and the copies are as stored.
    (void)pass();
    EXPECT_EQ(phase(), std::nullopt);
    EXPECT_EQ(hiddenKeys(), bucket->checkpoints.at(1));
    expectLocalCopiesAsStored();
    expectEverySnapshotRestores();
}

// The release records what the transaction rewrote as the replacements that now hold the data; when
// its journal cannot be retired afterwards the pass waits to retire it instead of reporting a completion
// the next launch would contradict.
TEST_F(Compaction, AReleaseWhoseJournalCannotBeRetiredWaitsAndNamesTheReplacements)
{
    publishThree();
    (void)pass();
    confirmCheckpointOne();
    (void)pass();
    ASSERT_EQ(phase(), Phase::postActivationCheckpointPending);
    bucket->confirmed.insert(2);
    std::vector<std::string> replacements;
    for (const auto& [from, to] : *BackupEngineControllerTestAccess::compactionJournal(*controller)
                                       .state()
                                       ->replacementObjectKeysByOriginalReference)
        replacements.push_back(to);
    std::sort(replacements.begin(), replacements.end());

    const auto engineFolder = BackupEngineControllerTestAccess::engineDirectoryURL(*controller);
    bool locked = false;
    // The hidden candidates go after the journal says completed; the folder is locked from then on.
    bucket->beforeDelete = [&](const std::string& key) {
        if (key.starts_with("_tessellarium/compaction/") && !locked)
            locked = test::lockFolder(engineFolder, true);
    };
    const auto report = pass();
    test::lockFolder(engineFolder, false);
    if (!locked)
        GTEST_SKIP() << "this file system cannot keep a file from being removed";
    EXPECT_EQ(report.skippedReason,
              "Deferred: Storage optimization is complete and is waiting to retire its local recovery journal.");
    EXPECT_TRUE(report.rewrittenPayloadKeys.empty());
    EXPECT_FALSE(BackupEngineControllerTestAccess::compactionCompletion(*controller));
    ASSERT_EQ(phase(), Phase::completed);
    EXPECT_EQ(
        BackupEngineControllerTestAccess::compactionJournal(*controller).state()->rewrittenBackupPayloadKeys,
        replacements);
    EXPECT_TRUE(std::filesystem::exists(engineFolder / "CompactionJournalState.json"));
    EXPECT_EQ(loggedCount("Completed storage optimization safely; its local recovery journal remains available "
                          "for deterministic cleanup retry."),
              1);
}

// Old storage goes and the journal says completed, naming the replacements; a hidden candidate that
// cannot be removed then keeps the journal at completed for the next pass, which removes what is left
// without proving anything again and only then retires the journal and reports what was rewritten.
TEST_F(Compaction, AHiddenCandidateThatCannotBeRemovedLeavesTheCompletedJournalForTheNextPass)
{
    publishThree();
    (void)pass();
    confirmCheckpointOne();
    (void)pass();
    ASSERT_EQ(phase(), Phase::postActivationCheckpointPending);
    bucket->confirmed.insert(2);
    const auto plan = *BackupEngineControllerTestAccess::compactionJournal(*controller).state();
    std::vector<std::string> replacements;
    for (const auto& [from, to] : *plan.replacementObjectKeysByOriginalReference)
        replacements.push_back(to);
    std::sort(replacements.begin(), replacements.end());
    std::vector<std::string> candidates;
    for (const auto& [active, candidate] : *plan.candidateManifestKeysByActiveReference)
        candidates.push_back(candidate.substr(7));
    ASSERT_EQ(candidates.size(), 3u);
    bucket->failingDeletes.insert(candidates[1]);

    auto report = pass();
    EXPECT_EQ(report.skippedReason, "Deferred: Storage optimization is complete and will retry hidden candidate "
                                    "cleanup during idle maintenance.");
    ASSERT_EQ(phase(), Phase::completed);
    EXPECT_EQ(
        BackupEngineControllerTestAccess::compactionJournal(*controller).state()->rewrittenBackupPayloadKeys,
        replacements);
    EXPECT_EQ(loggedCount("Completed storage optimization is safely waiting to remove 1 hidden candidate "
                          "manifest(s)."),
              1);
    // The old payloads are gone; the candidate after the one that failed was still tried.
    for (const auto& old : {"payload_a", "payload_b", "payload_c", "payload_d"})
        EXPECT_FALSE(bucket->objects.contains(old)) << old;
    EXPECT_EQ(hiddenKeys().count(candidates[0]) + hiddenKeys().count(candidates[2]), 0u);
    EXPECT_TRUE(bucket->objects.contains(candidates[1]));
    expectEverySnapshotRestores();

    // The next pass starts at completed: no verification and no checkpoint is asked for, it only removes
    // the candidate that is left and retires the journal.
    bucket->failingDeletes.clear();
    bucket->confirmed.clear();
    report = pass();
    EXPECT_EQ(report.skippedReason, std::nullopt);
    EXPECT_EQ(report.rewrittenPayloadKeys, replacements);
    EXPECT_EQ(phase(), std::nullopt);
    EXPECT_FALSE(bucket->objects.contains(candidates[1]));
    EXPECT_EQ(loggedCount("Retired the completed storage-optimization journal after confirming every hidden "
                          "candidate manifest was absent."),
              1);
    expectEverySnapshotRestores();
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
    BackupEngineLiveState lastWhileCompacting;
    auto subscription = controller->liveState().subscribe([&](const BackupEngineLiveState& state) {
        if (compacting.empty() || compacting.back() != state.isCompactingStorage)
            compacting.push_back(state.isCompactingStorage);
        if (!state.isCompactingStorage)
            return;
        lastWhileCompacting = state;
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
    // Every payload is downloaded before anything is uploaded; the uploads then go shape by shape, the
    // manifests' 10-of-20 before the payloads' 10-of-30.
    EXPECT_EQ(run, (std::vector<P>{P::preparing, P::inspecting, P::downloading, P::candidateManifests, P::uploading,
                                   P::securing, P::verifying, P::recoveryCheckpoint, P::waitingInBackground}));
    EXPECT_TRUE(runRises);
    // The pass's figures as last shown while it ran; the pass clears them as it ends.
    EXPECT_EQ(lastWhileCompacting.currentCompactionCandidatePayloadCount, 4);
    EXPECT_EQ(lastWhileCompacting.currentCompactionSelectedPayloadCount, 4);
    EXPECT_EQ(lastWhileCompacting.currentCompactionSelectedBytes, 6500);
    EXPECT_EQ(lastWhileCompacting.currentCompactionProcessedBytes, 6500);
    EXPECT_EQ(lastWhileCompacting.currentCompactionPayloadPhase, "Waiting in background");
    const auto& live = controller->liveState().get();
    EXPECT_EQ(live.currentCompactionSelectedBytes, 0);
    EXPECT_EQ(live.currentCompactionPayloadPhase, "Preparing");

    confirmCheckpointOne();
    EXPECT_EQ(phasesOf().first, (std::vector<P>{P::preparing, P::waitingInBackground}));
    (void)pass();
    auto [activation, activationRises] = phasesOf();
    // The activated manifests are verified under the activation's own text.
    EXPECT_EQ(activation, (std::vector<P>{P::preparing, P::checkingProtectedRecords, P::resuming,
                                          P::recoveryCheckpoint, P::waitingInBackground}));
    EXPECT_TRUE(activationRises);

    bucket->confirmed.insert(2);
    (void)pass();
    auto [release, releaseRises] = phasesOf();
    // The activated layout is proved again before anything old goes.
    EXPECT_EQ(release, (std::vector<P>{P::preparing, P::checkingProtectedRecords, P::verifying,
                                       P::confirmingSafeCleanup, P::checkingSafeCleanup,
                                       P::releasingOldStorage, P::finishingCleanup}));
    EXPECT_TRUE(releaseRises);
    EXPECT_FALSE(controller->liveState().get().isCompactingStorage);
    EXPECT_EQ(compacting, (std::vector<bool>{true, false, true, false, true, false, true, false}));
}

// The completion record only saves an assessment: a damaged one counts as none and the next finished
// pass writes it again, instead of failing a pass that did its work.
TEST_F(Compaction, ADamagedCompletionRecordIsWrittenAgainByTheNextFinishedPass)
{
    publishThree();
    bucket->footprint = {true, 700, 1000, 0};
    const auto file =
        BackupEngineControllerTestAccess::engineDirectoryURL(*controller) / "CompactionCompletionState.json";
    test::writeFileBytes(file, std::string("{\"version\":1,\"finishedAt\":"));
    const auto report = pass();
    EXPECT_EQ(report.skippedReason, "retained Backup and Zira storage is already 70% utilized.");
    ASSERT_TRUE(BackupEngineControllerTestAccess::compactionCompletion(*controller));
    const auto written = test::readFileText(file);
    const auto decoded =
        decodeBackupEngineCompactionCompletionState(std::vector<std::uint8_t>(written.begin(), written.end()));
    EXPECT_EQ(decoded, *BackupEngineControllerTestAccess::compactionCompletion(*controller));
    EXPECT_EQ(controller->liveState().get().lastCompactionFinishedAt, decoded.finishedAt);
}

TEST_F(Compaction, EligibilityRefusalsLeaveNothingBehind)
{
    const struct {
        BackupEngineCompactionFootprint footprint;
        bool publishes;
        const char* reason;
        bool warped = false;
    } cases[] = {
        // Without a snapshot the pass waits without taking the gate.
        {{true, 50, 1000, 0},
         false,
         "Deferred: Storage optimization found no retained Backup or Zira data to compact."},
        {{false, 50, 1000, 0},
         true,
         "the unique physical slab union is not exact yet; maintenance will retry after Ziz3 Oreve metadata "
         "settles."},
        {{true, 700, 1000, 0}, true, "retained Backup and Zira storage is already 70% utilized."},
        {{true, 990, 1000, 0}, true, "retained Backup and Zira storage is already 99% utilized."},
        // Zira may share Backup payloads and its manifests cannot be read yet: nothing is rewritten.
        {{true, 50, 1000, 0},
         true,
         "Zira manifests cannot be read by storage compaction yet, so every payload they may share was left "
         "in place.",
         true},
    };
    int index = 0;
    for (const auto& c : cases) {
        bucket->objects.clear();
        published.clear();
        // A layout of its own per case: a finished skip records the layout it assessed, and the same
        // layout is not assessed again.
        if (c.publishes) {
            publishThree();
            publish({{"payload_case_" + std::to_string(++index), std::string(100, 'x')}});
        }
        bucket->footprint = c.footprint;
        environment->warpedFolders = c.warped;
        const auto uploads = bucket->uploads;
        EXPECT_EQ(pass().skippedReason, c.reason);
        EXPECT_EQ(bucket->uploads, uploads) << c.reason;
        EXPECT_EQ(phase(), std::nullopt) << c.reason;
        const std::string reason = c.reason;
        EXPECT_EQ(controller->liveState().get().lastCompactionSummaryDescription,
                  reason.starts_with("Deferred: ") ? reason.substr(10) : "Compaction skipped: " + reason);
    }
}

// A refusal that could not judge the layout (the footprint not exact yet, Zira's manifests unreadable)
// promises a retry: once the cause is gone, the next pass over the same layout stages it instead of
// taking it for a layout already found not worth rewriting.
TEST_F(Compaction, ARefusalThatCouldNotJudgeTheLayoutLetsTheNextPassAssessIt)
{
    const struct {
        const char* reason;
        bool exact;
        bool warped;
    } cases[] = {
        {"the unique physical slab union is not exact yet; maintenance will retry after Ziz3 Oreve metadata "
         "settles.",
         false, false},
        {"Zira manifests cannot be read by storage compaction yet, so every payload they may share was left "
         "in place.",
         true, true},
    };
    int index = 0;
    for (const auto& c : cases) {
        bucket->objects.clear();
        published.clear();
        BackupEngineControllerTestAccess::compactionJournal(*controller).forget();
        publishThree();
        publish({{"payload_retry_" + std::to_string(++index), std::string(100, 'x')}});
        bucket->footprint = {c.exact, 50, 1000, 0};
        environment->warpedFolders = c.warped;
        EXPECT_EQ(pass().skippedReason, c.reason);
        EXPECT_EQ(bucket->uploads, 0) << c.reason;

        bucket->footprint = {true, 50, 1000, 0};
        environment->warpedFolders = false;
        EXPECT_EQ(pass().skippedReason,
                  "Deferred: Compaction safely staged and verified its candidate layout "
                  "and is waiting in the background for recovery checkpoint 1 of 2.")
            << c.reason;
        EXPECT_EQ(phase(), Phase::preActivationCheckpointPending) << c.reason;
        bucket->uploads = 0;
    }
}

// The last periodic refresh of the daemon's live state left no exact footprint; asked once more before
// the utilization tests, the daemon has measured it, and the run judges that measurement.
TEST_F(Compaction, TheRunJudgesTheStorageAfterOneAwaitedRefreshOfTheDaemonsLiveState)
{
    publishThree();
    bucket->footprint = {false, 50, 1000, 0};
    runs->onAwaitedLiveStateRefresh = [this] { bucket->footprint = {true, 50, 1000, 0}; };
    EXPECT_EQ(pass().skippedReason,
              "Deferred: Compaction safely staged and verified its candidate layout and is "
              "waiting in the background for recovery checkpoint 1 of 2.");
    EXPECT_EQ(phase(), Phase::preActivationCheckpointPending);
}

// The scheduled pass runs right after a backup whose checkpoint is still confirming: staging then would
// upload the whole batch only for checkpoint 1 to be refused. The pass ends as a skip that uploads
// nothing, and a later pass over the same layout stages it.
TEST_F(Compaction, ACheckpointStillConfirmingStopsTheRunBeforeAnythingIsUploadedAndALaterPassGoesOn)
{
    publishThree();
    bucket->newestCheckpointStillConfirming = true;
    auto report = pass();
    const std::string reason = "a current seed-recovery checkpoint is still confirming; compaction will retry "
                               "during a later idle maintenance pass.";
    EXPECT_EQ(report.skippedReason, reason);
    EXPECT_EQ(report.selectedPayloadBytes, 6500u);
    EXPECT_EQ(report.skippedPayloadCount, 4);
    EXPECT_EQ(bucket->uploads, 0);
    EXPECT_TRUE(bucket->checkpoints.empty());
    EXPECT_EQ(phase(), std::nullopt);
    EXPECT_EQ(controller->liveState().get().lastCompactionSummaryDescription, "Compaction skipped: " + reason);
    // The pass finished: the scheduler does not run it again after every backup.
    EXPECT_EQ(controller->liveState().get().lastCompactionFinishedAt, report.finishedAt);

    bucket->newestCheckpointStillConfirming = false;
    report = pass();
    EXPECT_EQ(report.skippedReason, "Deferred: Compaction safely staged and verified its candidate layout and is "
                                    "waiting in the background for recovery checkpoint 1 of 2.");
    EXPECT_EQ(phase(), Phase::preActivationCheckpointPending);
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
    compaction = std::make_unique<BackupEngineCompaction>(
        compactionNeeds(*controller), *gate, coordinator, std::make_shared<Corrupting>(bucket),
        BackupEngineCompactionLimits{12, 201326592, 1, 64, 0.7, 0.25});
    const auto text = test::failureTextOf([&] { (void)pass(); });
    EXPECT_TRUE(text.find("failed byte verification.") != std::string::npos) << text;
    EXPECT_EQ(phase(), std::nullopt);
    EXPECT_TRUE(hiddenKeys().empty());
    EXPECT_EQ(bucket->objects.size(), before.size());
    expectEverySnapshotRestores();
    EXPECT_EQ(gate->state().activeKind, TessellariumOperationKind::idle);
}

// Checkpoint 1 of 2 is refused while an earlier checkpoint's rotation still waits for its confirmation,
// and it is never taken as made when no checkpoint comes back: either way the run rolls back whole, the
// local copies as stored and nothing hidden left.
TEST_F(Compaction, ACheckpointOneThatIsRefusedOrNotMadeRollsTheRunBack)
{
    struct NoCheckpoint : CompactionMemoryEnvironment {
        using CompactionMemoryEnvironment::CompactionMemoryEnvironment;
        QCoro::Task<std::int64_t> createRecoveryCheckpoint(std::map<std::string, std::string>, std::int64_t,
                                                           std::int64_t, std::stop_token) override
        {
            co_return 0;
        }
    };
    for (const bool rotationPending : {true, false}) {
        bucket->objects.clear();
        published.clear();
        bucket->checkpoints.clear();
        publishThree();
        // The backups' own checkpoint, over the layout as published.
        (void)bucket->checkpoint();
        const auto before = bucket->objects;
        bucket->rotationPending = rotationPending;
        std::shared_ptr<CompactionMemoryEnvironment> environment =
            rotationPending ? std::make_shared<CompactionMemoryEnvironment>(bucket)
                            : std::make_shared<NoCheckpoint>(bucket);
        compaction = std::make_unique<BackupEngineCompaction>(
            compactionNeeds(*controller), *gate, coordinator, environment,
            BackupEngineCompactionLimits{12, 201326592, 1, 64, 0.7, 0.25});
        const auto failure = test::failureOf([&] { (void)pass(); });
        ASSERT_TRUE(failure) << rotationPending;
        try {
            std::rethrow_exception(failure);
        } catch (const BackupEngineError& error) {
            if (rotationPending)
                EXPECT_EQ(error.kind(), BackupEngineError::Kind::recoveryCheckpointRotationPending);
            else
                EXPECT_NE(std::string(error.what())
                              .find("No recovery checkpoint could be created for the candidate layout."),
                          std::string::npos)
                    << error.what();
        }
        bucket->rotationPending = false;
        EXPECT_EQ(phase(), std::nullopt) << rotationPending;
        EXPECT_TRUE(hiddenKeys().empty()) << rotationPending;
        EXPECT_EQ(bucket->objects.size(), before.size()) << rotationPending;
        expectLocalCopiesAsStored();
        expectEverySnapshotRestores();
    }
}

// Every selected payload goes through a staging file of its own (the read-back through a second one), and
// the uploads go one protection shape after the other, fewest minimum shards first and then fewest total:
// each shape's replacements, then its candidate manifests. The run leaves no staging file behind.
TEST_F(Compaction, PayloadsAreStagedInFilesAndUploadedShapeByShape)
{
    publishThree();
    bucket->objects.at("payload_c").shape = {10, 20};
    bucket->objects.at("payload_d").shape = {1, 3};
    std::vector<std::string> uploadOrder;
    const auto ordinary = bucket->uploads;
    auto subscription = controller->liveState().subscribe([&](const BackupEngineLiveState& state) {
        if (state.isCompactingStorage && state.currentCompactionPayloadKey &&
            (uploadOrder.empty() || uploadOrder.back() != *state.currentCompactionPayloadKey) &&
            (state.currentCompactionPresentationPhase == BackupEngineCompactionPresentationPhase::uploading ||
             state.currentCompactionPresentationPhase ==
                 BackupEngineCompactionPresentationPhase::candidateManifests))
            uploadOrder.push_back(*state.currentCompactionPayloadKey);
    });

    (void)pass();
    ASSERT_EQ(phase(), Phase::preActivationCheckpointPending);
    const auto journal = *BackupEngineControllerTestAccess::compactionJournal(*controller).state();
    const auto& plan = *journal.replacementObjectKeysByOriginalReference;
    const auto& manifests = *journal.candidateManifestKeysByActiveReference;
    std::vector<std::string> expected{plan.at("backup|payload_d"), plan.at("backup|payload_c")};
    for (const auto& [active, candidate] : manifests)
        expected.push_back(candidate);
    expected.insert(expected.end(), {plan.at("backup|payload_a"), plan.at("backup|payload_b")});
    EXPECT_EQ(uploadOrder, expected);

    ASSERT_EQ(bucket->fileUploads.size(), 4u);
    const std::vector<std::pair<std::string, RenterdUploadRedundancySettings>> fromFiles{
        {plan.at("backup|payload_d"), {1, 3}},
        {plan.at("backup|payload_c"), {10, 20}},
        {plan.at("backup|payload_a"), {10, 30}},
        {plan.at("backup|payload_b"), {10, 30}}};
    for (std::size_t i = 0; i < fromFiles.size(); ++i) {
        EXPECT_EQ("backup|" + bucket->fileUploads[i].key, fromFiles[i].first) << i;
        EXPECT_EQ(bucket->fileUploads[i].shape, fromFiles[i].second) << i;
        EXPECT_TRUE(bucket->fileUploads[i].sourceExisted) << i;
    }
    // Only the three candidate manifests went up from memory.
    EXPECT_EQ(bucket->uploads - ordinary, 4 + 3);
    // Each payload was read once into its download file and its replacement once into its verify file.
    EXPECT_EQ(bucket->fileDownloads, 8);
    const auto staging =
        BackupEngineControllerTestAccess::engineDirectoryURL(*controller) / "CompactionStaging";
    EXPECT_TRUE(std::filesystem::is_empty(staging));
    expectEverySnapshotRestores();
}

// A download that comes one byte short fails the run with both sizes named; the rollback leaves neither a
// staged object nor a staging file.
TEST_F(Compaction, AShortDownloadFailsTheRunAndLeavesNoStagingFileBehind)
{
    publishThree();
    const auto before = bucket->objects;
    bucket->shortDownloads.insert("payload_b");
    EXPECT_EQ(test::failureTextOf([&] { (void)pass(); }),
              "Storage compaction failed. Downloaded 1999 byte(s), expected 2000 for backup|payload_b.");
    EXPECT_EQ(phase(), std::nullopt);
    EXPECT_TRUE(hiddenKeys().empty());
    EXPECT_EQ(bucket->objects.size(), before.size());
    EXPECT_TRUE(bucket->fileUploads.empty());
    EXPECT_TRUE(std::filesystem::is_empty(BackupEngineControllerTestAccess::engineDirectoryURL(*controller) /
                                          "CompactionStaging"));
    expectEverySnapshotRestores();
}

// While a replacement uploads, its progress moves the payload's fraction, the processed bytes and the
// overall fraction across 0.26 to 0.5 of the run; downloads before it fill 0.04 to 0.24. A report that
// comes once the compaction is gone changes nothing.
TEST_F(Compaction, UploadProgressMovesTheFractionsAndStopsWithTheCompaction)
{
    publishThree();
    struct Seen {
        BackupEngineCompactionPresentationPhase phase;
        double payload;
        std::int64_t processed;
        std::optional<double> overall;
        bool operator==(const Seen&) const = default;
    };
    std::vector<Seen> seen;
    auto subscription = controller->liveState().subscribe([&](const BackupEngineLiveState& state) {
        using P = BackupEngineCompactionPresentationPhase;
        const Seen now{state.currentCompactionPresentationPhase, state.currentCompactionPayloadPhaseFraction,
                       state.currentCompactionProcessedBytes, state.currentCompactionOverallProgressFraction};
        if (state.isCompactingStorage && (now.phase == P::downloading || now.phase == P::uploading) &&
            (seen.empty() || !(seen.back() == now)))
            seen.push_back(now);
    });
    (void)pass();
    using P = BackupEngineCompactionPresentationPhase;
    // The selection is 3000, 2000, 1000 and 500 bytes, largest first: 6500 in all.
    const auto at = [](double share) { return 0.04 + 0.2 * share; };
    const auto up = [](double share) { return 0.26 + 0.24 * share; };
    std::vector<Seen> downloads, uploads;
    for (const auto& s : seen)
        (s.phase == P::downloading ? downloads : uploads).push_back(s);
    ASSERT_FALSE(downloads.empty());
    EXPECT_DOUBLE_EQ(*downloads.front().overall, at(0));
    // The last download ends at 0.24 with every byte processed (the upload stage then counts from 0).
    EXPECT_TRUE(std::any_of(downloads.begin(), downloads.end(), [&](const Seen& s) {
        return s.processed == 6500 && s.overall && std::abs(*s.overall - at(1)) < 1e-12;
    }));
    EXPECT_EQ(downloads.back().processed, 0);
    // The first replacement's halves, then the second's first half: its bytes count from the first's end.
    ASSERT_GE(uploads.size(), 5u);
    const std::vector<std::pair<double, std::int64_t>> expected{
        {0.5, 1500}, {1.0, 3000}, {0.0, 3000}, {0.5, 4000}, {1.0, 5000}};
    std::size_t found = 0;
    for (const auto& s : uploads)
        if (found < expected.size() && s.payload == expected[found].first && s.processed == expected[found].second) {
            EXPECT_DOUBLE_EQ(*s.overall, up(static_cast<double>(s.processed) / 6500.0)) << found;
            ++found;
        }
    EXPECT_EQ(found, expected.size());
    EXPECT_DOUBLE_EQ(*uploads.back().overall, up(1));

    ASSERT_TRUE(bucket->lastUploadProgress);
    const auto late = bucket->lastUploadProgress;
    compaction.reset();
    const auto shown = controller->liveState().get();
    late(10, 20);
    EXPECT_EQ(controller->liveState().get().currentCompactionProcessedBytes, shown.currentCompactionProcessedBytes);
    EXPECT_EQ(controller->liveState().get().currentCompactionOverallProgressFraction,
              shown.currentCompactionOverallProgressFraction);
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
    const auto staged = *BackupEngineControllerTestAccess::compactionJournal(*controller).state();
    const auto hidden = hiddenKeys();
    ASSERT_EQ(hidden.size(), 7u); // four replacements, three candidate manifests

    // A journal cut off while uploading: the hidden objects go, the originals stay, the journal goes.
    auto interrupted = staged;
    interrupted.phase = Phase::uploading;
    interrupted.preActivationRecoveryGeneration.reset();
    BackupEngineControllerTestAccess::compactionJournal(*controller).replace(interrupted);
    auto report = pass();
    EXPECT_EQ(report.skippedReason,
              "Discarded an interrupted staged layout after verifying its hidden objects were "
              "absent; current Backup and Zira data remained authoritative.");
    EXPECT_TRUE(hiddenKeys().empty());
    EXPECT_EQ(phase(), std::nullopt);
    expectEverySnapshotRestores();

    // The discard recorded the layout it left as assessed; a new snapshot makes the next pass stage again.
    EXPECT_EQ(
        pass().skippedReason,
        "the retained Backup and Zira layout has not changed since its last successful storage assessment.");
    publish({{"payload_e", std::string(700, 'e')}});

    // A journal past activation without its first checkpoint: a safety stop, nothing deleted.
    (void)pass();
    auto damaged = *BackupEngineControllerTestAccess::compactionJournal(*controller).state();
    damaged.phase = Phase::deletingOldObjects;
    damaged.preActivationRecoveryGeneration.reset();
    BackupEngineControllerTestAccess::compactionJournal(*controller).replace(damaged);
    const auto objects = bucket->objects.size();
    EXPECT_TRUE(test::failureTextOf([&] { (void)pass(); }).find("without its first recovery checkpoint") !=
                std::string::npos);
    EXPECT_EQ(bucket->objects.size(), objects);
    EXPECT_TRUE(BackupEngineControllerTestAccess::persistedStateSafetyFaults(*controller)
                    .contains(BackupEnginePersistedStateSafetyFaultKind::compaction));
    BackupEngineControllerTestAccess::persistedStateSafetyFaults(*controller)
        .clear(BackupEnginePersistedStateSafetyFaultKind::compaction);

    // A journal that claims release while the active manifests still hold the old layout: the activated
    // layout is proved first, and it does not match.
    damaged.preActivationRecoveryGeneration = 1;
    damaged.postActivationRecoveryGeneration = 2;
    damaged.phase = Phase::postActivationCheckpointConfirmed;
    BackupEngineControllerTestAccess::compactionJournal(*controller).replace(damaged);
    EXPECT_EQ(test::failureTextOf([&] { (void)pass(); }),
              "Storage compaction recovery failed. An activated manifest did not match its remote-durable "
              "candidate.");
    EXPECT_EQ(bucket->objects.size(), objects);
    expectEverySnapshotRestores();
}

// A journal that waits for a checkpoint but names none stops the pass before anything is confirmed,
// activated or deleted, and without a safety stop: the pass records the failure, nothing else.
TEST_F(Compaction, AJournalWaitingForACheckpointItDoesNotNameStopsThePass)
{
    publishThree();
    (void)pass();
    const auto staged = *BackupEngineControllerTestAccess::compactionJournal(*controller).state();
    ASSERT_EQ(staged.preActivationRecoveryGeneration, 1);
    bucket->confirmed = {1, 2};
    struct Case {
        const char* name;
        Phase phase;
        bool namesFirst;
    };
    for (const auto& c : {Case{"checkpoint 1 of 2", Phase::preActivationCheckpointPending, false},
                          Case{"checkpoint 2 of 2", Phase::postActivationCheckpointPending, true}}) {
        auto damaged = staged;
        damaged.phase = c.phase;
        if (!c.namesFirst)
            damaged.preActivationRecoveryGeneration.reset();
        damaged.postActivationRecoveryGeneration.reset();
        BackupEngineControllerTestAccess::compactionJournal(*controller).replace(damaged);
        const auto objects = bucket->objects;
        const auto uploads = bucket->uploads;
        EXPECT_EQ(test::failureTextOf([&] { (void)pass(); }),
                  "Storage compaction recovery failed. The pending recovery-checkpoint generation is missing "
                  "from the compaction journal.")
            << c.name;
        EXPECT_EQ(bucket->objects.size(), objects.size()) << c.name;
        EXPECT_EQ(bucket->uploads, uploads) << c.name;
        for (const auto& [key, object] : objects)
            EXPECT_EQ(bucket->objects.at(key).bytes, object.bytes) << c.name << " " << key;
        EXPECT_FALSE(BackupEngineControllerTestAccess::persistedStateSafetyFaults(*controller)
                         .contains(BackupEnginePersistedStateSafetyFaultKind::compaction))
            << c.name;
        const auto& held = BackupEngineControllerTestAccess::compactionJournal(*controller).state();
        ASSERT_TRUE(held) << c.name;
        EXPECT_EQ(held->phase, Phase::failed) << c.name;
        EXPECT_EQ(held->postActivationRecoveryGeneration, std::nullopt) << c.name;
    }
    expectEverySnapshotRestores();
}

// A pass that cannot work now waits without the gate and says why; an unfinished journal is looked at
// again after its phase's delay, a failed one is not.
TEST_F(Compaction, StorageOptimizationWaitsWithoutTheGateWhileOtherWorkOrNothingIsThere)
{
    publishThree();
    (void)pass();
    ASSERT_EQ(phase(), Phase::preActivationCheckpointPending);
    const auto busy = "Storage optimization is safely waiting for the current backup or restore to finish.";
    const auto pending = "Storage optimization is safely waiting for pending backup data to finalize.";
    const struct {
        bool runsBackup, holdsPendingSnapshot;
        const char* waiting;
    } cases[] = {{true, true, busy}, {false, true, pending}, {true, false, busy}};
    for (const auto& c : cases) {
        coordinator.cancel(TessellariumMaintenanceJobKind::deferredCompaction);
        BackupEngineControllerTestAccess::changeLiveState(
            *controller, [&](BackupEngineLiveState& s) { s.isRunningBackup = c.runsBackup; });
        if (c.holdsPendingSnapshot)
            controller->pendingSnapshot().hold(BackupEnginePendingSnapshotState{});
        bool tookGate = false;
        auto watching = gate->subscribe([&](const TessellariumOperationGateState& state) {
            tookGate = tookGate || state.activeKind == TessellariumOperationKind::storageCompaction;
        });
        const auto report = pass();
        BackupEngineControllerTestAccess::changeLiveState(
            *controller, [](BackupEngineLiveState& s) { s.isRunningBackup = false; });
        controller->pendingSnapshot().forget();
        EXPECT_EQ(report.skippedReason, std::string("Deferred: ") + c.waiting);
        EXPECT_EQ(report.candidatePayloadCount, 4);
        EXPECT_FALSE(tookGate) << c.waiting;
        EXPECT_EQ(controller->liveState().get().lastCompactionSummaryDescription, c.waiting);
        EXPECT_EQ(controller->liveState().get().currentCompactionPayloadPhase, "Waiting in background");
        EXPECT_EQ(phase(), Phase::preActivationCheckpointPending);
        const auto jobs = coordinator.pendingJobSnapshots();
        ASSERT_EQ(jobs.size(), 1u) << c.waiting;
        EXPECT_EQ(jobs.front().notBefore - tess::now(), std::chrono::seconds(300));
    }
    // A failed journal is not retried by a waiting pass.
    auto failed = *BackupEngineControllerTestAccess::compactionJournal(*controller).state();
    failed.phase = Phase::failed;
    BackupEngineControllerTestAccess::compactionJournal(*controller).replace(failed);
    coordinator.cancel(TessellariumMaintenanceJobKind::deferredCompaction);
    BackupEngineControllerTestAccess::changeLiveState(
        *controller, [](BackupEngineLiveState& s) { s.isRunningBackup = true; });
    EXPECT_EQ(pass().skippedReason, std::string("Deferred: ") + busy);
    BackupEngineControllerTestAccess::changeLiveState(
        *controller, [](BackupEngineLiveState& s) { s.isRunningBackup = false; });
    EXPECT_TRUE(coordinator.pendingJobSnapshots().empty());
}

// A refusal of the network policy keeps the journal's phase and retries; a rollback that could not
// remove everything keeps the journal for the cleanup pass and retries; any other failure marks the
// journal failed and stops the retries. A packing setting that cannot be put back only says so.
TEST_F(Compaction, FailuresLeaveTheJournalAndTheRetryAsTheirKindSays)
{
    publishThree();
    auto memory = std::make_shared<CompactionMemoryEnvironment>(bucket);
    memory->packingFails = true;
    compaction = std::make_unique<BackupEngineCompaction>(
        compactionNeeds(*controller), *gate, coordinator, memory,
        BackupEngineCompactionLimits{12, 201326592, 1, 64, 0.7, 0.25});
    (void)pass();
    ASSERT_EQ(phase(), Phase::preActivationCheckpointPending);
    EXPECT_EQ(
        loggedCount("Ziz3 Oreve will retry the selected protection setting after compaction: The daemon "
                    "refused the packing setting."),
        1);

    // The network policy holds background transfers.
    runs->internet.policy = TessellariumInternetUsagePolicy::paused;
    const auto refusal = test::failureTextOf([&] { (void)pass(); });
    runs->internet.policy = TessellariumInternetUsagePolicy::automatic;
    EXPECT_TRUE(refusal.starts_with("Internet usage failed.")) << refusal;
    EXPECT_EQ(phase(), Phase::preActivationCheckpointPending);
    EXPECT_EQ(BackupEngineControllerTestAccess::compactionJournal(*controller).state()->failedPayloads,
              std::vector<std::string>{refusal});
    EXPECT_EQ(queuedIn(), std::chrono::seconds(300));
    EXPECT_FALSE(controller->liveState().get().isCompactingStorage);

    // Anything else: the journal is marked failed and the background retries stop.
    confirmCheckpointOne();
    bucket->checkpointFailsAfterBroadcast = true;
    const auto fault = test::failureTextOf([&] { (void)pass(); });
    bucket->checkpointFailsAfterBroadcast = false;
    EXPECT_EQ(fault, "The anchor journal could not be saved.");
    EXPECT_EQ(phase(), Phase::failed);
    EXPECT_EQ(
        BackupEngineControllerTestAccess::compactionJournal(*controller).state()->latestFailureDescription(),
        fault);
    EXPECT_EQ(queuedIn(), std::nullopt);
    EXPECT_EQ(controller->liveState().get().lastErrorDescription, fault);
    EXPECT_EQ(gate->state().activeKind, TessellariumOperationKind::idle);

    // The person's next pass picks the failed journal up where it stopped: checkpoint 2 of 2.
    (void)pass();
    EXPECT_EQ(phase(), Phase::postActivationCheckpointPending);
    expectEverySnapshotRestores();
}

TEST_F(Compaction, ARollbackThatCannotRemoveEverythingKeepsTheJournalForTheCleanupPass)
{
    publishThree();
    struct Corrupting : CompactionMemoryEnvironment {
        using CompactionMemoryEnvironment::CompactionMemoryEnvironment;
        QCoro::Task<void> uploadObject(std::string key, std::string bytes,
                                       RenterdUploadRedundancySettings shape, std::stop_token token) override
        {
            if (key.find("/payloads/") != std::string::npos) {
                bucket->corruptOnUpload.insert(key);
                bucket->failingDeletes.insert(key);
            }
            co_await CompactionMemoryEnvironment::uploadObject(key, bytes, shape, token);
        }
    };
    compaction = std::make_unique<BackupEngineCompaction>(
        compactionNeeds(*controller), *gate, coordinator, std::make_shared<Corrupting>(bucket),
        BackupEngineCompactionLimits{12, 201326592, 1, 64, 0.7, 0.25});
    const auto text = test::failureTextOf([&] { (void)pass(); });
    EXPECT_TRUE(text.find("failed byte verification.") != std::string::npos) << text;
    // The journal still owns the four replacements that are left, at the phase the run reached.
    ASSERT_EQ(phase(), Phase::verifying);
    EXPECT_EQ(BackupEngineControllerTestAccess::compactionJournal(*controller).state()->failedPayloads,
              std::vector<std::string>{text});
    EXPECT_EQ(hiddenKeys().size(), 4u);
    EXPECT_EQ(controller->liveState().get().activityDescription,
              "Storage optimization restored the active layout and queued staged cleanup.");
    const auto jobs = coordinator.pendingJobSnapshots();
    ASSERT_EQ(jobs.size(), 1u);
    EXPECT_EQ(jobs.front().notBefore - tess::now(), std::chrono::seconds(21600));
    expectEverySnapshotRestores();

    // Once the daemon lets them go, the next pass removes them and retires the journal.
    bucket->failingDeletes.clear();
    EXPECT_EQ(pass().skippedReason,
              "Discarded an interrupted staged layout after verifying its hidden objects were "
              "absent; current Backup and Zira data remained authoritative.");
    EXPECT_EQ(phase(), std::nullopt);
    EXPECT_TRUE(hiddenKeys().empty());
}

// A staged layout waiting for checkpoint 1 whose manifest was removed meanwhile is dropped, not activated:
// activating it would write the removed snapshot back. What checkpoint 1 names stays.
TEST_F(Compaction, AStagedLayoutWhoseManifestWentIsDiscardedNotActivated)
{
    publishThree();
    (void)pass();
    ASSERT_EQ(phase(), Phase::preActivationCheckpointPending);
    const auto removed = published.begin()->first;
    bucket->objects.erase(removed);
    bucket->confirmed.insert(1);
    EXPECT_EQ(pass().skippedReason,
              "Discarded stale staged compaction data after the active manifest set changed; "
              "current Backup and Zira data remained authoritative.");
    EXPECT_EQ(
        loggedCount("Discarded a stale pre-activation compaction transaction because its active manifest set "
                    "changed or was reset (backup|" +
                    removed + ")."),
        1);
    EXPECT_EQ(phase(), std::nullopt);
    EXPECT_FALSE(bucket->objects.contains(removed));
    // The candidate manifests go; the replacements that checkpoint 1 names stay until it is pruned.
    for (const auto& key : hiddenKeys())
        EXPECT_TRUE(bucket->checkpoints.at(1).contains(key)) << key;
    EXPECT_EQ(hiddenKeys().size(), 4u);
}

// A discarded transaction whose journal cannot be removed says so and keeps waiting: it is never
// reported as discarded while its journal still protects what it names.
TEST_F(Compaction, AJournalThatCannotBeRemovedIsReportedNotPassedOffAsDiscarded)
{
    publishThree();
    (void)pass();
    auto interrupted = *BackupEngineControllerTestAccess::compactionJournal(*controller).state();
    interrupted.phase = Phase::uploading;
    interrupted.preActivationRecoveryGeneration.reset();
    BackupEngineControllerTestAccess::compactionJournal(*controller).replace(interrupted);
    const auto engineFolder = BackupEngineControllerTestAccess::engineDirectoryURL(*controller);
    if (!test::lockFolder(engineFolder, true))
        GTEST_SKIP() << "this file system cannot keep a file from being removed";
    const auto report = pass();
    test::lockFolder(engineFolder, false);
    EXPECT_EQ(report.skippedReason,
              "Deferred: The storage-optimization journal could not be removed and was preserved.");
    EXPECT_TRUE(std::filesystem::exists(engineFolder / "CompactionJournalState.json"));
    EXPECT_TRUE(BackupEngineControllerTestAccess::compactionJournal(*controller).state());
    EXPECT_TRUE(BackupEngineControllerTestAccess::persistedStateSafetyFaults(*controller)
                    .contains(BackupEnginePersistedStateSafetyFaultKind::compaction));
    EXPECT_EQ(
        loggedCount("Discarded an interrupted staged layout after verifying its hidden objects were absent; "
                    "current Backup and Zira data remained authoritative."),
        0);
}

TEST_F(Compaction, DeferredJobRunsThePassOrRequeuesOrStops)
{
    // No journal: nothing runs.
    test::runSync(compaction->runDeferredCompactionJob({}));
    EXPECT_EQ(bucket->uploads, 0);

    publishThree();
    (void)pass();
    EXPECT_EQ(queuedIn(), std::chrono::seconds(300));
    bucket->confirmed.insert(1);

    // Not admitted now (another operation, a running backup, a pending snapshot, the owner freeze): the
    // pass is not started and the job is queued again after the phase's delay.
    const struct {
        const char* why;
        std::function<void()> set, unset;
    } notNow[] = {
        {"an operation holds the gate",
         [&] { test::runSync(gate->beginOperation(TessellariumOperationKind::backup, "Backing up")); },
         [&] { gate->finish(TessellariumOperationKind::backup); }},
        {"a backup runs",
         [&] {
             BackupEngineControllerTestAccess::changeLiveState(
                 *controller, [](BackupEngineLiveState& s) { s.isRunningBackup = true; });
         },
         [&] {
             BackupEngineControllerTestAccess::changeLiveState(
                 *controller, [](BackupEngineLiveState& s) { s.isRunningBackup = false; });
         }},
        {"the network policy holds background transfers",
         [&] { runs->internet.policy = TessellariumInternetUsagePolicy::paused; },
         [&] { runs->internet.policy = TessellariumInternetUsagePolicy::automatic; }},
    };
    for (const auto& c : notNow) {
        coordinator.cancel(TessellariumMaintenanceJobKind::deferredCompaction);
        c.set();
        test::runSync(compaction->runDeferredCompactionJob({}));
        c.unset();
        EXPECT_EQ(phase(), Phase::preActivationCheckpointPending) << c.why;
        EXPECT_EQ(queuedIn(), std::chrono::seconds(300)) << c.why;
    }
    // Scheduling suspended for tests: nothing runs and nothing is queued.
    coordinator.cancel(TessellariumMaintenanceJobKind::deferredCompaction);
    controller->runScheduling().setSuspendedForTests(true);
    test::runSync(compaction->runDeferredCompactionJob({}));
    controller->runScheduling().setSuspendedForTests(false);
    EXPECT_EQ(phase(), Phase::preActivationCheckpointPending);
    EXPECT_EQ(queuedIn(), std::nullopt);

    test::runSync(compaction->runDeferredCompactionJob({}));
    EXPECT_EQ(phase(), Phase::preActivationCheckpointConfirmed);
    // The activation, which uploads every manifest again, waits for the next cost-efficient pass.
    EXPECT_EQ(queuedIn(), std::chrono::seconds(21600));
    test::runSync(compaction->runDeferredCompactionJob({}));
    EXPECT_EQ(phase(), Phase::postActivationCheckpointPending);
    EXPECT_EQ(queuedIn(), std::chrono::seconds(300));

    // An internal fault marks the journal failed, stops the background retries and says so.
    bucket->failingDeletes.insert("payload_a");
    bucket->confirmed.insert(2);
    test::runSync(compaction->runDeferredCompactionJob({}));
    EXPECT_EQ(phase(), Phase::failed);
    EXPECT_EQ(
        BackupEngineControllerTestAccess::compactionJournal(*controller).state()->latestFailureDescription(),
        "The daemon still returns the object.");
    EXPECT_EQ(queuedIn(), std::nullopt);
    EXPECT_EQ(loggedCount("Deferred compaction stopped after an internal fault; protected data remains preserved "
                          "and the error stays visible: The daemon still returns the object."),
              1);
    // A failed journal is left to a pass someone starts; that pass finishes the release where it stopped.
    bucket->failingDeletes.clear();
    test::runSync(compaction->runDeferredCompactionJob({}));
    EXPECT_EQ(phase(), Phase::failed);
    const auto report = pass();
    EXPECT_EQ(phase(), std::nullopt);
    EXPECT_EQ(report.rewrittenPayloadKeys.size(), 4u);
    EXPECT_EQ(report.rewrittenBytes, 6500);
    EXPECT_EQ(controller->liveState().get().lastCompactionSummaryDescription,
              "Compaction rewrote 4 payload(s) (6 KB) across backups and Zira.");
    EXPECT_FALSE(bucket->objects.contains("payload_a"));
    expectEverySnapshotRestores();
}

// Every resume past activation proves the activated layout again before it goes on: each active manifest
// holds exactly its candidate's bytes on backed shards and names only payloads stored whole. A layout that
// does not stops the pass with nothing old released; once it is whole again the release goes on.
TEST_F(Compaction, AnActivatedLayoutIsProvedAgainBeforeOldStorageGoes)
{
    publishThree();
    (void)pass();
    confirmCheckpointOne();
    (void)pass();
    ASSERT_EQ(phase(), Phase::postActivationCheckpointPending);
    const auto journal = *BackupEngineControllerTestAccess::compactionJournal(*controller).state();
    const auto& [activeReference, candidateReference] =
        *journal.candidateManifestKeysByActiveReference->begin();
    const auto active = activeReference.substr(7);
    const auto replacement =
        journal.replacementObjectKeysByOriginalReference->at("backup|payload_a").substr(7);
    bucket->confirmed.insert(2);

    const auto activated = bucket->objects.at(active);
    const auto replaced = bucket->objects.at(replacement);
    const struct {
        const char* change;
        std::function<void()> damage, mend;
        std::string failure;
    } cases[] = {
        {"an active manifest holds other bytes",
         [&] {
             bucket->objects.at(active).bytes =
                 bucket->objects.at("manifest_00000000000003_K.json.lzfse").bytes;
         },
         [&] { bucket->objects.at(active) = activated; },
         "An activated manifest did not match its remote-durable candidate."},
        {"an active manifest lost its hosts", [&] { bucket->unbacked.insert(active); },
         [&] { bucket->unbacked.clear(); },
         "An activated manifest did not match its remote-durable candidate."},
        {"a replacement is gone", [&] { bucket->objects.erase(replacement); },
         [&] { bucket->objects[replacement] = replaced; },
         "An activated manifest is incomplete: payload backup|" + replacement + " is missing."},
        {"a replacement lost its hosts", [&] { bucket->unbacked.insert(replacement); },
         [&] { bucket->unbacked.clear(); },
         "An activated manifest is incomplete: payload backup|" + replacement +
             " is not fully durable on remote hosts."},
    };
    for (const auto& c : cases) {
        c.damage();
        EXPECT_EQ(test::failureTextOf([&] { (void)pass(); }),
                  "Storage compaction recovery failed. " + c.failure)
            << c.change;
        c.mend();
        EXPECT_TRUE(bucket->objects.contains("payload_a")) << c.change;
        EXPECT_TRUE(BackupEngineControllerTestAccess::compactionJournal(*controller).state()) << c.change;
    }
    // A snapshot made since that names an original keeps it: the release stops before deleting anything.
    const auto named = publish({{"payload_a", std::string(3000, 'a')}});
    EXPECT_EQ(test::failureTextOf([&] { (void)pass(); }),
              "Storage compaction recovery failed. An active manifest still names backup|payload_a, which "
              "storage optimization was about to release. "
              "Nothing was deleted.");
    EXPECT_TRUE(bucket->objects.contains("payload_a"));
    BackupEngineControllerTestAccess::persistedStateSafetyFaults(*controller)
        .clear(BackupEnginePersistedStateSafetyFaultKind::compaction);
    bucket->objects.erase(named);
    published.erase(named);
    BackupEngineControllerTestAccess::removeCachedManifest(*controller, named);
    BackupEngineControllerTestAccess::reloadLocalManifestIndex(*controller);

    // Whole again, the failed journal goes on with the release; the local copies show the activated layout.
    EXPECT_EQ(pass().rewrittenPayloadKeys.size(), 4u);
    EXPECT_EQ(phase(), std::nullopt);
    EXPECT_FALSE(bucket->objects.contains("payload_a"));
    const auto cached =
        encodeManifestForStorage(BackupEngineControllerTestAccess::loadCachedManifest(*controller, active));
    EXPECT_EQ(std::string(cached.begin(), cached.end()), bucket->objects.at(active).bytes);
    expectEverySnapshotRestores();
}

// The release proves both checkpoints retained before the journal says old storage is going: a failed
// proof leaves the journal short of the deletion (the pass then marks it failed, keeping checkpoint 2), and
// the pass that can prove it releases and retires.
TEST_F(Compaction, ACheckpointNoLongerRetainedKeepsOldStorageAndTheJournalBeforeDeletion)
{
    publishThree();
    (void)pass();
    confirmCheckpointOne();
    (void)pass();
    ASSERT_EQ(phase(), Phase::postActivationCheckpointPending);
    bucket->confirmed.insert(2);
    const auto first = bucket->checkpoints.at(1);
    bucket->checkpoints.erase(1);
    std::vector<Phase> atCheck;
    bucket->onRecoverableBundleCheck = [&] { atCheck.push_back(*phase()); };

    EXPECT_EQ(test::failureTextOf([&] { (void)pass(); }),
              "Storage compaction recovery failed. Both current-layout recovery checkpoints are not retained, so "
              "old payloads were preserved.");
    EXPECT_EQ(atCheck, std::vector<Phase>{Phase::postActivationCheckpointConfirmed});
    EXPECT_EQ(phase(), Phase::failed);
    EXPECT_EQ(BackupEngineControllerTestAccess::compactionJournal(*controller)
                  .state()
                  ->postActivationRecoveryGeneration,
              2);
    EXPECT_TRUE(bucket->objects.contains("payload_a"));
    EXPECT_TRUE(bucket->objects.contains("payload_d"));

    bucket->checkpoints[1] = first;
    EXPECT_EQ(pass().rewrittenPayloadKeys.size(), 4u);
    EXPECT_EQ(phase(), std::nullopt);
    EXPECT_FALSE(bucket->objects.contains("payload_a"));
    EXPECT_EQ(loggedCount("Completed interrupted versioned compaction recovery without deleting either layout "
                          "before two confirmed checkpoints."),
              1);
}

// A candidate that still names an original stops the release before the journal says old storage is
// going, even when the active manifest agrees with it and every payload it names is stored whole.
TEST_F(Compaction, ACandidateStillNamingAnOldPayloadStopsTheReleaseBeforeAnythingGoes)
{
    publishThree();
    const auto first = published.begin()->first;
    const auto original = bucket->objects.at(first);
    (void)pass();
    confirmCheckpointOne();
    (void)pass();
    ASSERT_EQ(phase(), Phase::postActivationCheckpointPending);
    const auto journal = *BackupEngineControllerTestAccess::compactionJournal(*controller).state();
    const auto candidate = journal.candidateManifestKeysByActiveReference->at("backup|" + first).substr(7);
    bucket->objects.at(candidate).bytes = original.bytes;
    bucket->objects.at(first).bytes = original.bytes;
    bucket->confirmed.insert(2);

    EXPECT_EQ(test::failureTextOf([&] { (void)pass(); }),
              "Storage compaction recovery failed. A candidate manifest still references an old payload.");
    EXPECT_EQ(phase(), Phase::failed);
    for (const auto& [from, to] : *journal.replacementObjectKeysByOriginalReference)
        EXPECT_TRUE(bucket->objects.contains(from.substr(7))) << from;
    EXPECT_TRUE(bucket->objects.contains(candidate));
}

// A pass cut off after the activated layout was recorded durable only proves it again, uploading nothing,
// before it makes checkpoint 2; while an earlier checkpoint waits for confirmation it waits too.
TEST_F(Compaction, ACheckpointTwoThatMustWaitLeavesTheDurableLayoutToBeProvedAgain)
{
    publishThree();
    (void)pass();
    confirmCheckpointOne();
    bucket->rotationPending = true;
    auto report = pass();
    EXPECT_EQ(report.skippedReason,
              "Deferred: Compaction activated its verified layout and is safely waiting in the "
              "background to publish recovery checkpoint 2 of 2.");
    EXPECT_EQ(loggedCount(
                  "Compaction activated its verified layout and is waiting in the background for an existing "
                  "recovery checkpoint before publishing checkpoint 2 of 2."),
              1);
    ASSERT_EQ(phase(), Phase::activeManifestsDurable);
    EXPECT_TRUE(
        BackupEngineControllerTestAccess::compactionJournal(*controller).state()->failedPayloads.empty());
    // What the windows show of the recovery state follows the rotation the pass waits for.
    EXPECT_EQ(bucket->rotationWaitRefreshes, 1);
    EXPECT_EQ(queuedIn(), std::chrono::seconds(21600));
    expectEverySnapshotRestores();

    bucket->rotationPending = false;
    const auto uploads = bucket->uploads;
    report = pass();
    EXPECT_EQ(bucket->uploads, uploads);
    EXPECT_EQ(bucket->rotationWaitRefreshes, 1) << "no wait, no refresh";
    EXPECT_EQ(report.skippedReason,
              "Deferred: Compaction activated its verified layout and is safely waiting in the "
              "background for recovery checkpoint 2 of 2.");
    ASSERT_EQ(phase(), Phase::postActivationCheckpointPending);
    EXPECT_EQ(BackupEngineControllerTestAccess::compactionJournal(*controller)
                  .state()
                  ->postActivationRecoveryGeneration,
              2);
}

// While checkpoint 2 of 2 is unconfirmed, a newer confirmed checkpoint serves in its place once its bundle
// proves every activated manifest; one that misses a manifest does not.
TEST_F(Compaction, ANewerConfirmedCheckpointThatRetainsEveryActivatedManifestServesAsTheSecond)
{
    publishThree();
    (void)pass();
    confirmCheckpointOne();
    (void)pass();
    ASSERT_EQ(phase(), Phase::postActivationCheckpointPending);
    const auto activated = *BackupEngineControllerTestAccess::compactionJournal(*controller)
                                .state()
                                ->candidateManifestKeysByActiveReference;
    // A later checkpoint (a backup's) confirms first; its bundle lacks one activated manifest.
    const auto newer = bucket->checkpoint();
    bucket->confirmed.insert(newer);
    bucket->retainedManifests[newer].erase(activated.begin()->first.substr(7));
    auto report = pass();
    EXPECT_EQ(report.skippedReason,
              "Deferred: Compaction is safely waiting in the background for recovery checkpoint 2 of 2.");
    EXPECT_EQ(loggedCount("Compaction checkpoint 2 of 2 is still awaiting blockchain confirmation; normal app work "
                          "remains available."),
              1);
    EXPECT_EQ(phase(), Phase::postActivationCheckpointPending);
    EXPECT_EQ(BackupEngineControllerTestAccess::compactionJournal(*controller)
                  .state()
                  ->postActivationRecoveryGeneration,
              2);
    EXPECT_TRUE(bucket->objects.contains("payload_a"));

    bucket->retainedManifests[newer] = bucket->manifestKeys();
    report = pass();
    EXPECT_EQ(loggedCount("Compaction adopted newer confirmed recovery checkpoint " + std::to_string(newer) +
                          " after its authenticated bundle proved every activated Backup and Zira manifest."),
              1);
    EXPECT_EQ(report.rewrittenPayloadKeys.size(), 4u);
    EXPECT_EQ(phase(), std::nullopt);
    EXPECT_FALSE(bucket->objects.contains("payload_a"));
    expectEverySnapshotRestores();
}

// A failed transaction whose manifests were replaced meanwhile is released only once a confirmed checkpoint
// protects the current layout, and nothing is deleted on the way; a pending rotation or a missing checkpoint
// leaves the journal as it was.
TEST_F(Compaction, ASupersededFailedJournalIsReleasedOnlyBehindAConfirmedCurrentLayoutCheckpoint)
{
    const auto failed = failAndSupersede();
    const auto file =
        BackupEngineControllerTestAccess::engineDirectoryURL(*controller) / "CompactionJournalState.json";
    const auto saved = test::readFileText(file);
    const auto objects = bucket->objects;

    bucket->rotationPending = true;
    EXPECT_EQ(pass().skippedReason,
              "Deferred: A superseded storage-optimization transaction is safely waiting for "
              "the current recovery checkpoint.");
    bucket->rotationPending = false;
    EXPECT_EQ(test::readFileText(file), saved);
    bucket->currentLayoutCheckpointGivesNone = true;
    EXPECT_EQ(test::failureTextOf([&] { (void)pass(); }),
              "Storage compaction recovery failed. A current-layout recovery checkpoint could not be created "
              "before abandoning the superseded transaction.");
    bucket->currentLayoutCheckpointGivesNone = false;
    BackupEngineControllerTestAccess::compactionJournal(*controller).replace(failed);

    // The current layout's checkpoint is made; the journal waits for it, its failure text gone.
    const auto current = static_cast<std::int64_t>(bucket->checkpoints.size()) + 1;
    auto report = pass();
    EXPECT_EQ(report.skippedReason,
              "Deferred: A superseded storage-optimization transaction is safely waiting for "
              "current recovery checkpoint " +
                  std::to_string(current) + ".");
    ASSERT_EQ(phase(), Phase::failed);
    EXPECT_EQ(BackupEngineControllerTestAccess::compactionJournal(*controller)
                  .state()
                  ->postActivationRecoveryGeneration,
              current);
    EXPECT_TRUE(
        BackupEngineControllerTestAccess::compactionJournal(*controller).state()->failedPayloads.empty());
    EXPECT_EQ(bucket->checkpoints.at(current), bucket->referenced());

    // Confirmed, the same checkpoint releases the journal; nothing was deleted by any of it.
    bucket->confirmed.insert(current);
    report = pass();
    EXPECT_EQ(report.skippedReason,
              "Recovered a superseded storage-optimization journal without deleting current data.");
    EXPECT_EQ(loggedCount(
                  "Released a superseded failed storage-optimization journal after confirmed current-layout "
                  "recovery checkpoint " +
                  std::to_string(current) + "; no current object was deleted."),
              1);
    EXPECT_EQ(phase(), std::nullopt);
    EXPECT_FALSE(std::filesystem::exists(file));
    EXPECT_EQ(bucket->objects.size(), objects.size());
    expectEverySnapshotRestores();
}

// A superseded journal that went while the current layout's checkpoint was made (a reset took it): the
// recovery writes no journal of its own (one without its plan would not be valid, and none is left whose
// protection waits for the checkpoint) and ends without a failure.
TEST_F(Compaction, ASupersededJournalThatWentMeanwhileIsNotWrittenAgain)
{
    (void)failAndSupersede();
    const auto file =
        BackupEngineControllerTestAccess::engineDirectoryURL(*controller) / "CompactionJournalState.json";
    bucket->beforeCurrentLayoutCheckpoint = [&] {
        std::filesystem::remove(file);
        BackupEngineControllerTestAccess::compactionJournal(*controller).forget();
    };
    const auto objects = bucket->objects.size();
    EXPECT_EQ(pass().skippedReason,
              "Recovered a superseded storage-optimization journal without deleting current data.");
    EXPECT_EQ(bucket->currentLayoutCheckpointRefreshes, 1);
    EXPECT_EQ(phase(), std::nullopt);
    EXPECT_FALSE(std::filesystem::exists(file));
    EXPECT_EQ(bucket->objects.size(), objects);
    expectEverySnapshotRestores();
}

// A failed journal whose every snapshot was deleted since has no current layout left to protect: the pass
// still looks at it and lets it go at once, with no checkpoint asked for and nothing deleted. Without a
// failed journal the same empty store is only waited on.
TEST_F(Compaction, ASupersededJournalWithNothingLeftToProtectIsAbandonedWithoutDeletingAnything)
{
    (void)failAndSupersede();
    for (const auto& [key, files] : published) {
        bucket->objects.erase(key);
        BackupEngineControllerTestAccess::removeCachedManifest(*controller, key);
    }
    published.clear();
    BackupEngineControllerTestAccess::reloadLocalManifestIndex(*controller);
    ASSERT_EQ(controller->liveState().get().manifestCount, 0);
    const auto objects = bucket->objects;
    const std::string abandoned =
        "Abandoned a superseded failed storage-optimization journal after all protected content had already "
        "been intentionally removed; no remote object was deleted by recovery.";
    EXPECT_EQ(pass().skippedReason,
              "Recovered a superseded storage-optimization journal without deleting current data.");
    EXPECT_EQ(loggedCount(abandoned), 1);
    EXPECT_EQ(bucket->currentLayoutCheckpointRefreshes, 0);
    EXPECT_EQ(phase(), std::nullopt);
    EXPECT_EQ(bucket->objects.size(), objects.size());
    EXPECT_FALSE(controller->liveState().get().lastErrorDescription);

    EXPECT_EQ(pass().skippedReason, "Deferred: Storage optimization found no retained Backup or Zira data to compact.");
    EXPECT_EQ(loggedCount(abandoned), 1);
}

// A discarded transaction takes a stored manifest back as the local copy only once every payload it names
// is proved stored; one that is not stays as the candidate, and what that copy names is not deleted, so the
// local copies never name an object the discard removed.
TEST_F(Compaction, ADiscardedLayoutNeverLeavesALocalCopyNamingWhatItDeleted)
{
    publishThree();
    (void)pass();
    auto interrupted = *BackupEngineControllerTestAccess::compactionJournal(*controller).state();
    interrupted.phase = Phase::uploading;
    interrupted.preActivationRecoveryGeneration.reset();
    const auto third = "manifest_00000000000003_K.json.lzfse";
    const auto manifestNaming = [](const std::vector<std::pair<std::string, std::int64_t>>& parts) {
        BackupEngineSnapshotManifest manifest;
        for (const auto& [key, size] : parts) {
            BackupEngineSnapshotEntry entry;
            entry.path = "/Documents/" + key + std::to_string(size);
            entry.payloadKey = key;
            entry.size = entry.storedSize = size;
            manifest.entries.push_back(entry);
        }
        const auto bytes = encodeManifestForStorage(manifest);
        return std::string(bytes.begin(), bytes.end());
    };
    const auto stored = bucket->objects.at(third);
    const struct {
        const char* defect;
        std::function<void()> damage;
        std::string because;
    } cases[] = {
        {"a payload is gone",
         [&] {
             bucket->objects.at(third).bytes = manifestNaming({{"payload_gone", 4}});
         },
         "payload backup|payload_gone is missing"},
        {"a payload has another size",
         [&] {
             bucket->objects.at(third).bytes = manifestNaming({{"payload_d", 501}});
         },
         "payload backup|payload_d has size 500, expected 501"},
        {"a payload lost its hosts", [&] { bucket->unbacked.insert("payload_d"); },
         "payload backup|payload_d is not fully durable on remote hosts"},
        {"the manifest gives one payload two sizes",
         [&] {
             bucket->objects.at(third).bytes = manifestNaming({{"payload_d", 500}, {"payload_d", 499}});
         },
         "payload backup|payload_d has conflicting stored sizes"},
    };
    for (const auto& c : cases) {
        BackupEngineControllerTestAccess::compactionJournal(*controller).replace(interrupted);
        c.damage();
        (void)pass();
        bucket->objects.at(third) = stored;
        bucket->unbacked.clear();
        EXPECT_EQ(loggedCount(std::string("Skipped incomplete active backup manifest ") + third +
                              " during compaction recovery because " + c.because + "."),
                  1)
            << c.defect;
        EXPECT_EQ(phase(), std::nullopt) << c.defect;
        for (const auto& key :
             BackupEngineControllerTestAccess::manifestIndex(*controller).referencedPayloadKeys().keys())
            EXPECT_TRUE(bucket->objects.contains(key)) << c.defect << ": " << key;
    }
    // The manifests whose stored copies are whole were taken back as stored.
    expectLocalCopiesAsStored(third);
    expectEverySnapshotRestores();
}

} // namespace
} // namespace tess
