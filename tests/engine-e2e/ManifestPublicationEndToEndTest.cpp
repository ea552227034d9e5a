#include "engine/publication/RenterdManifestPublicationDaemon.h"

#include "engine/cache/BackupEngineManifestCache.h"
#include "platform/compression/CompressionStream.h"
#include "tests/renterd-e2e/ObjectTransferFixture.h"
#include "tests/support/PacedVirtualTime.h"

using namespace tess;

namespace {

constexpr const char* kFinalKey = "manifest_20250101000000_00112233445566778899aabbccddeeff.json.lzfse";

// The daemon half is the program's; the engine half keeps its journal, cache and presentation in memory.
class InMemoryEngineHalf final : public RenterdManifestPublicationDaemon {
public:
    using RenterdManifestPublicationDaemon::RenterdManifestPublicationDaemon;

    std::optional<BackupEnginePendingSnapshotState> pending;
    std::map<std::string, std::string> cache;
    std::vector<std::string> activity;
    std::vector<std::string> removedCache;
    // Runs once, as the publication first asks whether the staging object is still there: between its
    // two durability waits.
    std::function<void()> beforeStagingCheck;

    QCoro::Task<bool> backupObjectExists(std::string key, std::stop_token token) override
    {
        if (auto before = std::exchange(beforeStagingCheck, {}))
            before();
        co_return co_await RenterdManifestPublicationDaemon::backupObjectExists(std::move(key), token);
    }

    void recordProvisionalManifestKey(const std::optional<std::string>& key) override
    {
        if (pending)
            pending->provisionalManifestKey = key;
    }
    void recordRunJournalPhase(BackupEngineRunJournalPhase, const std::string&, const std::optional<std::string>&) override {}
    QCoro::Task<void> verifyRemoteEntry(BackupEngineSnapshotEntry entry, std::stop_token token) override
    {
        (void)token;
        activity.push_back("sample " + entry.path);
        co_return;
    }
    void writeCachedManifest(const std::string& key, const std::string& bytes) override { cache[key] = bytes; }
    void beginRenterdNetworkWait(const std::string&) override {}
    void noteRenterdNetworkProgress() override {}
    void advanceFinalizeProgress(const std::string&, BackupEngineFinalizePresentationStage, double) override {}
    void setPublishingCurrentBatchToHosts(bool) override {}
    void appendActivity(const std::string& text) override { activity.push_back(text); }
    // The retry after buffered data is the engine's; these publications never reach it.
    QCoro::Task<bool> allPendingPayloadObjectsPresentRemotely(std::vector<std::string>, std::stop_token) override
    {
        co_return false;
    }
    QCoro::Task<bool> cleanStaleLocalSlabMetadata(std::vector<std::string>, std::stop_token) override
    {
        co_return false;
    }
    const std::optional<BackupEnginePendingSnapshotState>& pendingSnapshot() const override { return pending; }
    void removeCachedManifest(const std::string& key) override
    {
        removedCache.push_back(key);
        cache.erase(key);
    }
    void setActivityDescription(const std::string&) override {}
    void throwIfBackgroundWorkMustStop() override {}
    std::filesystem::path keepForDiagnosis(const std::string& key, const std::string&) override { return "/kept/" + key; }
    QCoro::Task<std::int64_t> createRecoveryCheckpoint(BackupEngineSnapshotManifest manifest, std::string key,
                                                       RenterdUploadRedundancySettings redundancy,
                                                       std::stop_token token) override
    {
        (void)manifest;
        (void)key;
        (void)redundancy;
        (void)token;
        co_return 1;
    }
    void recordConfirmedProtection(const std::vector<std::string>&) override {}
    QCoro::Task<void> clearFinalizedPendingSnapshot(std::stop_token token) override
    {
        (void)token;
        pending.reset();
        co_return;
    }
    void scheduleRecoveryAndRetentionMaintenance(double) override {}
    void markBackupFinished(const std::string&) override {}
    void resolveUnresolvedBackupFailure() override {}
    void resetFlowUploadSpeed() override {}
};

struct ManifestPublicationAgainstLocalDaemon : test::ObjectTransferFixture {
    BackupEngineSnapshotManifest manifest;
    std::string manifestBytes;

    void SetUp() override
    {
        ObjectTransferFixture::SetUp();
        daemon->prepareForUploads();
        BackupEngineSnapshotEntry root;
        root.path = "/src";
        root.kind = BackupEngineSnapshotEntryKind::directory;
        manifest.sourceRoots = {"/src"};
        manifest.entries = {root};
        // The stored form the engine publishes, its integrity trailer included.
        manifestBytes = encodeManifestForStorageAsText(manifest);
    }

    BackupEnginePendingSnapshotState pendingState()
    {
        BackupEnginePendingSnapshotState pending;
        pending.sourceRoots = manifest.sourceRoots;
        pending.entries = manifest.entries;
        pending.capturedRedundancySettings = {2, 3};
        return pending;
    }

    // The publication of the manifest under kFinalKey with the environment's pending snapshot.
    BackupEngineManifestPublication publicationOf(const InMemoryEngineHalf& environment) const
    {
        BackupEngineManifestPublication publication;
        publication.manifestBytes = manifestBytes;
        publication.stagingKey = stagingManifestKey(kFinalKey);
        publication.finalManifestKey = kFinalKey;
        publication.pendingSnapshot = *environment.pending;
        publication.manifest = manifest;
        return publication;
    }

    bool exists(const std::string& key)
    {
        auto answer = daemon->get("/api/bus/object" + renterdObjectKeyPath("/" + key) +
                                  "?bucket=tessellarium&onlymetadata=true");
        return answer && answer->status == 200;
    }
};

TEST_F(ManifestPublicationAgainstLocalDaemon, AManifestIsPublishedUnderItsFinalKeyOnly)
{
    // The commit waits run on virtual time while the daemon moves slabs on the wall clock; paced
    // time keeps the waits' deadlines from passing before the daemon has had time to act.
    test::PacedVirtualTime time;
    InMemoryEngineHalf environment(*service);
    environment.pending = pendingState();
    auto publication = publicationOf(environment);
    test::runSync(publishManifestDurably(environment, publication));
    EXPECT_TRUE(exists(kFinalKey));
    EXPECT_FALSE(exists(stagingManifestKey(kFinalKey)));
    EXPECT_EQ(environment.pending->provisionalManifestKey, kFinalKey);
    EXPECT_EQ(environment.cache.at(kFinalKey), manifestBytes);

    // A relaunch finds the final object and the matching journal: the snapshot is finalized.
    const auto summary =
        test::runSync(resumeProvisionalManifest(environment, BackupEngineSnapshotPublicationReason::manualForced));
    ASSERT_TRUE(summary);
    EXPECT_EQ(summary->manifestKey, kFinalKey);
    EXPECT_FALSE(environment.pending);
}

// A recovery of the daemon between the two durability waits (here the one the staging check's read
// starts when the daemon answers it "unavailable") may leave a payload the first wait found on the
// network only in a slab buffer again: the second wait reads that payload's record once more instead
// of counting it as stored on the first wait's word.
TEST_F(ManifestPublicationAgainstLocalDaemon, ARecoveryBetweenTheTwoWaitsHasTheSecondReadThePayloadsAgain)
{
    test::PacedVirtualTime time;
    const std::string payload = "payload_00000000000000000000000000000001";
    test::runSync(service->objectTransfer().uploadBackupObject(std::string(4096, 'p'), payload, {2, 3}));
    InMemoryEngineHalf environment(*service);
    environment.pending = pendingState();
    environment.pending->pendingPayloadKeys = {payload};
    environment.beforeStagingCheck = [&] {
        daemon->failRoute("GET", "/api/bus/object/__tessellarium_internal/staging_manifest_", 503,
                          "service unavailable", 1);
        // Answered only by a read of the payload's record after this point.
        daemon->failRoute("GET", "/api/bus/object/" + payload, 503, "service unavailable", 1);
    };
    auto publication = publicationOf(environment);
    test::runSync(publishManifestDurably(environment, publication));
    EXPECT_FALSE(environment.beforeStagingCheck);
    EXPECT_EQ(readRecoveries, 1);
    EXPECT_EQ(daemon->armedRouteHooks(), 0);
    EXPECT_TRUE(exists(kFinalKey));
    EXPECT_FALSE(exists(stagingManifestKey(kFinalKey)));
}

TEST_F(ManifestPublicationAgainstLocalDaemon, AnInterruptedPreRenamePublicationIsUndone)
{
    // The commit waits run on virtual time while the daemon moves slabs on the wall clock; paced
    // time keeps the waits' deadlines from passing before the daemon has had time to act.
    test::PacedVirtualTime time;
    InMemoryEngineHalf environment(*service);
    environment.pending = pendingState();
    environment.pending->provisionalManifestKey = kFinalKey;
    // The staging upload happened, the rename did not.
    test::runSync(service->objectTransfer().uploadBackupObject(manifestBytes, stagingManifestKey(kFinalKey), {2, 3}));
    ASSERT_TRUE(exists(stagingManifestKey(kFinalKey)));
    EXPECT_FALSE(
        test::runSync(resumeProvisionalManifest(environment, BackupEngineSnapshotPublicationReason::manualForced)));
    EXPECT_FALSE(exists(stagingManifestKey(kFinalKey)));
    EXPECT_FALSE(exists(kFinalKey));
    ASSERT_TRUE(environment.pending);
    EXPECT_FALSE(environment.pending->provisionalManifestKey);
    EXPECT_EQ(environment.removedCache, std::vector<std::string>{kFinalKey});
}

} // namespace
