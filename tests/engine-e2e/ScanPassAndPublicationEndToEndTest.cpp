// The scan pass frame and the pending snapshot's publication against the local daemon: the engine
// drives the daemon through the program's own runs environment; only what is not built yet (the seed-
// recovery checkpoint) is scripted here.

#include "core/BackupEngineError.h"
#include "core/TessellariumActivityLogStore.h"
#include "core/TessellariumMaintenanceCoordinator.h"
#include "core/TessellariumOperationGate.h"
#include "core/TessellariumOwnerMutationFreezeGate.h"
#include "core/TessellariumRuntimeCoordinationSnapshot.h"
#include "core/runtime/Cancellation.h"
#include "engine/cache/BackupEngineManifestCache.h"
#include "engine/controller/BackupEngineController.h"
#include "engine/payload/TessellariumPayloadStorageCodec.h"
#include "engine/publication/BackupEngineDurableManifestPublication.h"
#include "engine/restore/RestoreIntegrityChecks.h"
#include "engine/runs/BackupEngineScanPassFeed.h"
#include "engine/runs/RenterdBackupEngineRunsEnvironment.h"
#include "engine/scan/BackupEngineSourceScan.h"
#include "platform/EventLoop.h"
#include "platform/base/AtomicFile.h"
#include "platform/base/InternetDate.h"
#include "platform/base/TextPattern.h"
#include "platform/compression/CompressionStream.h"
#include "renterd/RenterdServiceError.h"
#include "tests/engine-e2e/EngineOverDaemonFixture.h"
#include "tests/renterd-e2e/ObjectTransferFixture.h"
#include "tests/support/BackupEngineControllerTestAccess.h"
#include "tests/support/Failures.h"
#include "tests/support/FileContents.h"
#include "tests/support/PacedVirtualTime.h"
#include "tests/support/SourceEntries.h"

#include <sys/stat.h>

namespace tess {
namespace {

namespace fs = std::filesystem;
using Kind = BackupEngineError::Kind;

// The program's runs environment over the test's daemon, with its own operation gate; the daemon is
// marked live by the test instead of by a supervisor that launched it.
struct TestRunsEnvironment final : test::ProgramCheckpointRuns {
    using ProgramCheckpointRuns::ProgramCheckpointRuns;
    int checkpoints = 0;
    bool checkpointFails = false;
    // What the checkpoint meets instead, where a test says.
    std::exception_ptr checkpointEnd;
    std::function<BackupEngineScanPassResult(BackupEngineScanPassFrame&)> changes;
    // The internet policy the runs read, where a test gives one.
    std::optional<TessellariumInternetUsageState> internetState;

    TessellariumInternetUsageState internetUsageState() override
    {
        return internetState ? *internetState : ProgramCheckpointRuns::internetUsageState();
    }

    QCoro::Task<std::int64_t> createRecoveryCheckpoint(std::string, BackupEngineSnapshotManifest,
                                                       RenterdUploadRedundancySettings, std::stop_token,
                                                       std::shared_ptr<TessellariumRecoveryKeptObjectRecords>,
                                                       std::function<void()>) override
    {
        ++checkpoints;
        if (checkpointEnd)
            std::rethrow_exception(checkpointEnd);
        if (checkpointFails)
            throw BackupEngineError::stageFailed("Seed recovery checkpoint", "The checkpoint upload was interrupted.");
        co_return 7;
    }
    QCoro::Task<BackupEngineScanPassResult> continueScanPassAfterManifestSync(BackupEngineScanPassFrame& frame) override
    {
        if (!changes)
            return RenterdBackupEngineRunsEnvironment::continueScanPassAfterManifestSync(frame);
        auto result = changes(frame);
        return [](BackupEngineScanPassResult value) -> QCoro::Task<BackupEngineScanPassResult> { co_return value; }(result);
    }
};

std::string sentenceOf(const std::exception_ptr& error)
{
    if (const auto failure = test::errorOf<BackupEngineError>(error))
        return failure->what();
    return error ? "another error" : "no failure";
}

struct ScanPassAndPublication : test::EngineOverDaemonFixture<TestRunsEnvironment> {
    // The source folder and one file whose payload is on the daemon, as the pending snapshot.
    BackupEnginePendingSnapshotState pendingSnapshotOfSource()
    {
        test::writeFileBytes(source / "notes.txt", std::string(70'000, 'n') + " end");
        BackupEnginePendingSnapshotState pending;
        pending.capturedAt = pending.firstPendingChangeAt = pending.lastScanFinishedAt = tess::now();
        pending.sourceRoots = {source.string()};
        auto folder = test::sourceEntryOf(source);
        auto file = test::sourceEntryOf(source / "notes.txt");
        const std::string stored = test::preparePayloadOf(*file, source / "notes.txt");
        file->payloadKey = test::newPayloadKey();
        test::runSync(service->objectTransfer().uploadBackupObject(stored, *file->payloadKey, {2, 3}));
        // Out of path order: the manifest sorts its entries.
        pending.entries = {*file, *folder};
        pending.pendingPayloadKeys = {*file->payloadKey};
        pending.capturedRedundancySettings = {2, 3};
        engine->pendingSnapshot().save(pending);
        engine->pendingSnapshot().hold(pending);
        return pending;
    }

    fs::path engineFile(const std::string& name) const { return root.path() / "Tessellarium" / "BackupEngine" / name; }

    static bool logged(const std::string& prefix)
    {
        for (const auto& entry : TessellariumActivityLogStore::shared().entries())
            if (entry.message.starts_with(prefix))
                return true;
        return false;
    }

    void expectGateIdleAndRunEnded()
    {
        EXPECT_EQ(gate->state().activeKind, TessellariumOperationKind::idle);
        EXPECT_FALSE(gate->state().pendingForegroundKind);
        EXPECT_FALSE(engine->liveState().get().isRunningBackup);
        EXPECT_FALSE(engine->liveState().get().isPublishingPendingSnapshot);
        EXPECT_FALSE(engine->runScheduling().activeSourceScanToken());
    }
};

TEST_F(ScanPassAndPublication, APendingSnapshotIsPublishedAsAVersionSixLZFSEManifestAndTheCacheFollowsTheBucket)
{
    test::PacedVirtualTime time;
    const auto pending = pendingSnapshotOfSource();
    struct stat status {};
    ASSERT_EQ(::stat(engineFile("PendingSnapshotState.json").c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 0777, 0600u);

    const auto summary = test::runSync(BackupEngineControllerTestAccess::publishPendingSnapshot(
        *engine, BackupEngineSnapshotPublicationReason::manualForced));

    // The dated key: the UTC creation time to the second, then a fresh UUID.
    std::string stamp;
    for (const char c : formatInternetDate(summary.createdAt))
        if (std::isdigit(static_cast<unsigned char>(c)))
            stamp.push_back(c);
    EXPECT_TRUE(
        TextPattern("manifest_" + stamp + "_[0-9a-f]{32}\\.json\\.lzfse").matches(summary.manifestKey))
        << summary.manifestKey;
    EXPECT_EQ(summary.fileCount, 1);
    EXPECT_EQ(summary.entryCount, 2);
    EXPECT_EQ(summary.logicalBytesUsed, 70'004u);
    EXPECT_TRUE(daemonHasObject(summary.manifestKey));
    EXPECT_FALSE(daemonHasObject(stagingManifestKey(summary.manifestKey)));

    // One LZFSE stream of the canonical version-6 record, nothing around it.
    const std::string object = test::runSync(service->downloadObjectData(summary.manifestKey, "tessellarium"));
    // The local cache holds the very bytes the bucket stores: the publication's copy, read back from
    // where it waited through the durability waits, not another encoding of the manifest.
    EXPECT_EQ(test::readFileText(BackupEngineControllerTestAccess::manifestCacheDirectoryURL(*engine) /
                                 summary.manifestKey),
              object);
    const auto json = compression::decodeBuffer(std::vector<std::uint8_t>(object.begin(), object.end()),
                                                compression::CompressionAlgorithm::lzfse);
    const auto manifest = decodeBackupEngineSnapshotManifest(json);
    EXPECT_EQ(json, encodeBackupEngineSnapshotManifest(manifest));
    EXPECT_EQ(manifest.version, 6);
    EXPECT_EQ(manifest.publicationReason, BackupEngineSnapshotPublicationReason::manualForced);
    EXPECT_EQ(manifest.capturedAt, pending.capturedAt);
    ASSERT_EQ(manifest.entries.size(), 2u);
    EXPECT_EQ(manifest.entries[0].path, source.string());
    EXPECT_EQ(manifest.entries[1].payloadKey, pending.pendingPayloadKeys.front());

    // The pending journal is gone, the run is finalized and the standalone run has ended.
    EXPECT_FALSE(engine->pendingSnapshot().state());
    EXPECT_FALSE(fs::exists(engineFile("PendingSnapshotState.json")));
    ASSERT_TRUE(BackupEngineControllerTestAccess::runJournalState(*engine));
    EXPECT_EQ(BackupEngineControllerTestAccess::runJournalState(*engine)->phase,
              BackupEngineRunJournalPhase::finalized);
    EXPECT_EQ(BackupEngineControllerTestAccess::runJournalState(*engine)->manifestKey, summary.manifestKey);
    EXPECT_EQ(runs->checkpoints, 1);
    EXPECT_EQ(engine->liveState().get().latestManifestKey, summary.manifestKey);
    EXPECT_EQ(engine->liveState().get().currentFinalizeProgressFraction, 0);
    expectGateIdleAndRunEnded();
    EXPECT_TRUE(engine->confirmedProtectionAtBySourcePath().get().contains(source.string()));

    // The sync makes the cache the bucket's manifests exactly: a manifest another device published is
    // fetched, a stale cached one goes, a file that is no manifest stays.
    EXPECT_EQ(BackupEngineControllerTestAccess::cachedManifestFileURLs(*engine),
              std::vector<std::string>{summary.manifestKey});
    const std::string other = "manifest_20200101000000_00000000000000000000000000000001.json.lzfse";
    BackupEngineSnapshotManifest older = manifest;
    older.createdAt = older.capturedAt = *parseInternetDate("2020-01-01T00:00:00Z");
    const auto olderBytes = encodeManifestForStorage(older);
    test::runSync(service->objectTransfer().uploadBackupObject(std::string(olderBytes.begin(), olderBytes.end()), other,
                                                               {2, 3}));
    const std::string stale = "manifest_20190101000000_00000000000000000000000000000002.json.lzfse";
    BackupEngineControllerTestAccess::writeCachedManifest(*engine, olderBytes, stale);
    test::writeFileBytes(BackupEngineControllerTestAccess::manifestCacheDirectoryURL(*engine) / "notes.txt",
                         "kept");

    const auto published = test::runSync(engine->loadLocalManifestIndex());
    EXPECT_EQ(published, (std::vector<std::string>{other, summary.manifestKey}));
    EXPECT_EQ(BackupEngineControllerTestAccess::cachedManifestFileURLs(*engine), published);
    EXPECT_TRUE(
        fs::exists(BackupEngineControllerTestAccess::manifestCacheDirectoryURL(*engine) / "notes.txt"));
    EXPECT_EQ(BackupEngineControllerTestAccess::manifestIndex(*engine).manifestsByKey().size(), 2u);
    EXPECT_EQ(
        BackupEngineControllerTestAccess::manifestIndex(*engine).manifestsByKey().at(summary.manifestKey),
        manifest);
    EXPECT_FALSE(BackupEngineControllerTestAccess::manifestIndex(*engine).needsDiskRefresh());
}

TEST_F(ScanPassAndPublication, AScanPassIsAdmittedOrRefusedByTheGateAndAlwaysCleansUp)
{
    test::PacedVirtualTime time;
    struct Case {
        const char* name;
        std::function<void()> arrange;
        std::function<void(const std::exception_ptr&)> check;
    };
    std::optional<TessellariumOperationKind> heldByOther;
    std::optional<TessellariumOperationGateState> gateDuringChanges;
    std::optional<BackupEngineLiveState> liveDuringChanges;
    const auto sources = engine->sourceFolders().get();
    const std::vector<Case> cases = {
        {"no source folder", [&] { engine->publishSourceFolders({}); },
         [&](const std::exception_ptr& error) {
             const auto refusal = test::errorOf<BackupEngineError>(error);
             ASSERT_TRUE(refusal);
             EXPECT_EQ(refusal->kind(), Kind::noSourceFolders);
             EXPECT_FALSE(BackupEngineControllerTestAccess::runJournalState(*engine));
             engine->publishSourceFolders(sources);
         }},
        {"another operation holds the gate",
         [&] {
             heldByOther =
                 test::runSync(gate->beginOperation(TessellariumOperationKind::storageCompaction, "busy"));
         },
         [&](const std::exception_ptr& error) {
             ASSERT_TRUE(error);
             EXPECT_TRUE(sentenceOf(error).starts_with("Tessellarium busy failed.")) << sentenceOf(error);
             EXPECT_EQ(gate->state().activeKind, TessellariumOperationKind::storageCompaction);
             gate->finish(*heldByOther);
         }},
        {"daemon not running",
         [&] { service->updateLiveState([](RenterdLiveState& s) { s.isProcessRunning = false; }); },
         [&](const std::exception_ptr& error) {
             EXPECT_EQ(sentenceOf(error), "Ziz3 Oreve could not become ready for backup. Ziz3 Oreve is not running.");
             EXPECT_FALSE(BackupEngineControllerTestAccess::runJournalState(*engine));
             service->updateLiveState([](RenterdLiveState& s) { s.isProcessRunning = true; });
         }},
        {"admitted, without the daemon's feed steps installed", [] {},
         [&](const std::exception_ptr& error) {
             EXPECT_EQ(sentenceOf(error), "Remote payload listing failed. Ziz3 Oreve could not become ready for backup. "
                                        "The backup bucket cannot be listed without renterd.");
             ASSERT_TRUE(BackupEngineControllerTestAccess::runJournalState(*engine));
             EXPECT_EQ(BackupEngineControllerTestAccess::runJournalState(*engine)->phase,
                       BackupEngineRunJournalPhase::scanning);
             EXPECT_EQ(BackupEngineControllerTestAccess::runJournalState(*engine)->reason,
                       "Preparing the manual scan pass.");
             EXPECT_TRUE(
                 fs::is_directory(BackupEngineControllerTestAccess::manifestCacheDirectoryURL(*engine)));
         }},
        {"admitted and finished",
         [&] {
             runs->changes = [&](BackupEngineScanPassFrame& frame) {
                 gateDuringChanges = gate->state();
                 liveDuringChanges = engine->liveState().get();
                 EXPECT_EQ(frame.totalShardCount, 15);
                 EXPECT_EQ(engine->runScheduling().activeSourceScanToken(), frame.cancellationToken);
                 frame.didBeginDurableUploadSession = false;
                 return BackupEngineScanPassResult{BackupEngineScanPassResultType::noChanges, std::nullopt};
             };
         },
         [&](const std::exception_ptr& error) {
             EXPECT_FALSE(error) << sentenceOf(error);
             ASSERT_TRUE(gateDuringChanges);
             EXPECT_EQ(gateDuringChanges->activeKind, TessellariumOperationKind::backup);
             EXPECT_EQ(gateDuringChanges->detail, "Checking protected items for changes.");
             EXPECT_TRUE(liveDuringChanges->isRunningBackup);
             EXPECT_TRUE(liveDuringChanges->isScanningSources);
             EXPECT_EQ(engine->liveState().get().lastScanStartedAt, liveDuringChanges->lastScanStartedAt);
             EXPECT_TRUE(engine->liveState().get().lastScanFinishedAt);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.arrange();
        c.check(test::failureOf([&] { (void)test::runSync(engine->runScanPass("manual", false)); }));
        if (!heldByOther || std::string(c.name) != "another operation holds the gate")
            expectGateIdleAndRunEnded();
        heldByOther.reset();
    }
}

TEST_F(ScanPassAndPublication, AHalfPublishedSnapshotIsCompletedByTheNextPassWithoutAScan)
{
    test::PacedVirtualTime time;
    const auto pending = pendingSnapshotOfSource();
    runs->checkpointFails = true;
    EXPECT_THROW((void)test::runSync(BackupEngineControllerTestAccess::publishPendingSnapshot(
                     *engine, BackupEngineSnapshotPublicationReason::scanQueueDrained)),
                 BackupEngineError);
    ASSERT_TRUE(engine->pendingSnapshot().state());
    ASSERT_TRUE(engine->pendingSnapshot().state()->provisionalManifestKey);
    // The entries let go of during the checkpoint came back from the journal for the resumption.
    EXPECT_EQ(engine->pendingSnapshot().state()->entries, pending.entries);
    EXPECT_EQ(engine->pendingSnapshot().read(), engine->pendingSnapshot().state());
    const std::string provisional = *engine->pendingSnapshot().state()->provisionalManifestKey;
    EXPECT_TRUE(daemonHasObject(provisional));
    EXPECT_TRUE(logged("Preserved provisional manifest " + provisional));
    // A provisional manifest is in the bucket but is no published snapshot yet.
    EXPECT_EQ(test::runSync(engine->loadLocalManifestIndex()), std::vector<std::string>{});
    expectGateIdleAndRunEnded();

    runs->checkpointFails = false;
    bool scanned = false;
    runs->changes = [&](BackupEngineScanPassFrame&) {
        scanned = true;
        return BackupEngineScanPassResult{};
    };
    const auto result = test::runSync(engine->runScanPass("scheduled", false));
    EXPECT_FALSE(scanned);
    EXPECT_EQ(result.resultType, BackupEngineScanPassResultType::published);
    ASSERT_TRUE(result.publishedSnapshotSummary);
    EXPECT_EQ(result.publishedSnapshotSummary->manifestKey, provisional);
    EXPECT_EQ(engine->liveState().get().lastScanOutcomeDescription,
              "Completed the interrupted durable snapshot before starting a new source scan.");
    EXPECT_FALSE(engine->pendingSnapshot().state());
    EXPECT_EQ(runs->checkpoints, 2);
    EXPECT_EQ(test::runSync(engine->loadLocalManifestIndex()), std::vector<std::string>{provisional});
    EXPECT_EQ(BackupEngineControllerTestAccess::manifestIndex(*engine)
                  .manifestsByKey()
                  .at(provisional)
                  ->entries.size(),
              pending.entries.size());
    expectGateIdleAndRunEnded();
}

// The publication's cost line says how it ended: a checkpoint that failed makes it a failed
// publication; one that a stop or the program's end cut off makes it a stopped one, as the run that
// ends there is a stop, and the next pass completes it either way.
TEST_F(ScanPassAndPublication, APublicationThatAStopCutsOffIsCostedAsStoppedNotFailed)
{
    test::PacedVirtualTime time;
    using Reason = BackupEngineSnapshotPublicationReason;
    // Each case publishes for a reason of its own, which its cost line names.
    const struct {
        const char* name;
        Reason reason;
        std::exception_ptr end;
        const char* label;
        const char* notLabel;
    } cases[] = {
        {"the checkpoint's upload failed", Reason::scanQueueDrained,
         std::make_exception_ptr(BackupEngineError::stageFailed("Seed recovery checkpoint",
                                                                "The checkpoint upload was interrupted.")),
         "the scan queue drained snapshot publication failed",
         "the scan queue drained snapshot publication stopped"},
        {"the program is ending", Reason::manualForced,
         std::make_exception_ptr(
             RenterdServiceError::plain(RenterdServiceError::Kind::applicationTerminationInProgress)),
         "the manual publish override snapshot publication stopped",
         "the manual publish override snapshot publication failed"},
        {"the run was stopped", Reason::thresholdReached, std::make_exception_ptr(CancellationError()),
         "the accepted scan upload gate reached snapshot publication stopped",
         "the accepted scan upload gate reached snapshot publication failed"},
    };
    const auto costLineNames = [](const std::string& label) {
        for (const auto& entry : TessellariumActivityLogStore::shared().entries())
            if (entry.message.starts_with("ZIRE ") && entry.message.find(" - " + label) != std::string::npos)
                return true;
        return false;
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        (void)pendingSnapshotOfSource();
        runs->checkpointEnd = c.end;
        EXPECT_ANY_THROW(
            (void)test::runSync(BackupEngineControllerTestAccess::publishPendingSnapshot(*engine, c.reason)));
        EXPECT_TRUE(costLineNames(c.label));
        EXPECT_FALSE(costLineNames(c.notLabel));
        // The provisional manifest waits for the next pass, whichever way the publication ended.
        ASSERT_TRUE(engine->pendingSnapshot().state());
        EXPECT_TRUE(engine->pendingSnapshot().state()->provisionalManifestKey);
        expectGateIdleAndRunEnded();
        runs->checkpointEnd = nullptr;
        const auto result = test::runSync(engine->runScanPass("scheduled", false));
        EXPECT_EQ(result.resultType, BackupEngineScanPassResultType::published);
    }
}

// The whole pass through the program's own feed steps: a first pass stores every payload and publishes
// a snapshot of the tree; a second pass over the unchanged tree stores and publishes nothing, and a
// small change waits below the upload gate.
TEST_F(ScanPassAndPublication, AWholePassBacksUpTheTreeAndAnUnchangedTreeAddsNothing)
{
    // Paced: the daemon stores the payloads in real time while the upload's stall limits run on the
    // virtual clock.
    test::PacedVirtualTime paced;
    engine->setScanPassFeedEnvironment(makeRenterdScanPassFeedEnvironment(*service));
    fs::create_directories(source / "nested");
    std::string big(81 << 20, '\0');
    for (std::size_t i = 0; i < big.size(); i += 4096)
        big[i] = static_cast<char>(i / 4096);
    test::writeFileBytes(source / "big.bin", big);
    test::writeFileBytes(source / "nested" / "small.txt", "a small file");
    test::writeFileBytes(source / "empty.txt", "");
    fs::create_symlink("nested/small.txt", source / "link");

    const auto first = test::runSync(engine->runScanPass("manual", false));
    EXPECT_EQ(first.resultType, BackupEngineScanPassResultType::published);
    ASSERT_TRUE(first.publishedSnapshotSummary);
    const auto manifests = test::runSync(engine->loadLocalManifestIndex());
    ASSERT_EQ(manifests.size(), 1u);
    EXPECT_EQ(manifests.front(), first.publishedSnapshotSummary->manifestKey);
    const auto manifest = BackupEngineControllerTestAccess::loadCachedManifest(*engine, manifests.front());
    std::set<std::string> paths;
    for (const auto& entry : manifest.entries)
        paths.insert(entry.path);
    for (const auto* name : {"big.bin", "nested/small.txt", "empty.txt", "link"})
        EXPECT_TRUE(paths.contains((source / name).string())) << name;
    EXPECT_FALSE(engine->pendingSnapshot().state());
    const auto payloadsAfterFirst = test::runSync(service->objectTransfer().listBackupObjects("payload_")).size();
    EXPECT_GT(payloadsAfterFirst, 0u);

    const auto second = test::runSync(engine->runScanPass("manual", false));
    EXPECT_EQ(second.resultType, BackupEngineScanPassResultType::noChanges);
    EXPECT_EQ(test::runSync(engine->loadLocalManifestIndex()), manifests);
    EXPECT_EQ(test::runSync(service->objectTransfer().listBackupObjects("payload_")).size(), payloadsAfterFirst);

    // A small change waits below the upload gate: nothing is stored or published for it yet.
    test::writeFileBytes(source / "nested" / "small.txt", "a changed small file");
    const auto third = test::runSync(engine->runScanPass("manual", false));
    EXPECT_EQ(third.resultType, BackupEngineScanPassResultType::droppedBelowThreshold);
    EXPECT_EQ(test::runSync(engine->loadLocalManifestIndex()), manifests);
    EXPECT_EQ(test::runSync(service->objectTransfer().listBackupObjects("payload_")).size(), payloadsAfterFirst);
    expectGateIdleAndRunEnded();
}

// The program's feed environment, passed through; a test's environment changes what it needs.
struct ForwardingFeedEnvironment : BackupEngineScanPassFeedEnvironment {
    explicit ForwardingFeedEnvironment(std::shared_ptr<BackupEngineScanPassFeedEnvironment> inner)
        : inner(std::move(inner))
    {
    }
    QCoro::Task<std::set<std::string>> listBackupObjectKeys(std::string prefix,
                                                            std::stop_token token) override
    {
        return inner->listBackupObjectKeys(std::move(prefix), token);
    }
    QCoro::Task<BackupEnginePayloadKeyList> listBackupPayloadKeys(std::string prefix,
                                                                  std::stop_token token) override
    {
        return inner->listBackupPayloadKeys(std::move(prefix), token);
    }
    std::unordered_map<std::string, BackupEngineSnapshotEntry> warpBackupReferenceEntries() override
    {
        return inner->warpBackupReferenceEntries();
    }
    RenterdLiveState renterdLiveState() override { return inner->renterdLiveState(); }
    void requestLiveStateRefresh() override { inner->requestLiveStateRefresh(); }
    QCoro::Task<void> beginDurableBackupUploadSession(std::stop_token token) override
    {
        return inner->beginDurableBackupUploadSession(token);
    }
    BackupEngineMultipartCleanupServices multipartCleanupServices() override
    {
        return inner->multipartCleanupServices();
    }
    QCoro::Task<void>
    reevaluatePendingSnapshotPublication(const BackupEngineScanPassEngineNeeds& needs) override
    {
        return inner->reevaluatePendingSnapshotPublication(needs);
    }
    std::chrono::nanoseconds packageSelectionPause() override { return inner->packageSelectionPause(); }

    std::shared_ptr<BackupEngineScanPassFeedEnvironment> inner;
};

// The program's feed environment, with the pending journal a launch would read taken before each
// package after the first: the state the pass saved after its package before.
struct JournalWatchingFeedEnvironment final : ForwardingFeedEnvironment {
    JournalWatchingFeedEnvironment(std::shared_ptr<BackupEngineScanPassFeedEnvironment> inner,
                                   BackupEngineController& engine)
        : ForwardingFeedEnvironment(std::move(inner)), engine(engine)
    {
    }
    std::chrono::nanoseconds packageSelectionPause() override
    {
        if (auto saved = engine.pendingSnapshot().read())
            savedBetweenPackages.push_back(std::move(*saved));
        return inner->packageSelectionPause();
    }

    BackupEngineController& engine;
    std::vector<BackupEnginePendingSnapshotState> savedBetweenPackages;
};

// A tree of about 200 MiB (a 150 MiB file, files of many sizes, empty files, hard
// links, symlinks) is backed up by one pass; an unchanged pass adds nothing; ten changed files go up alone
// once the day-old rule opens the upload gate for them.
TEST_F(ScanPassAndPublication, ATwoHundredMebibyteTreeIsBackedUpAndOnlyChangedFilesGoUpAgain)
{
    test::PacedVirtualTime paced;
    auto watching = std::make_shared<JournalWatchingFeedEnvironment>(
        makeRenterdScanPassFeedEnvironment(*service), *engine);
    engine->setScanPassFeedEnvironment(watching);
    const auto filled = [](std::size_t size, char seed) {
        std::string bytes(size, '\0');
        for (std::size_t i = 0; i < size; i += 512)
            bytes[i] = static_cast<char>(seed + i / 512);
        return bytes;
    };
    test::writeFileBytes(source / "large.bin", filled(150u << 20, 'L'));
    fs::create_directories(source / "many");
    for (int i = 0; i < 40; ++i)
        test::writeFileBytes(source / "many" / ("file-" + std::to_string(i) + ".dat"),
                             filled(static_cast<std::size_t>(1 + i * 31'000) + (i % 5) * (1u << 20), 'a' + i % 26));
    for (int i = 0; i < 3; ++i)
        test::writeFileBytes(source / ("empty-" + std::to_string(i)), "");
    fs::create_hard_link(source / "many" / "file-3.dat", source / "hard-link.dat");
    fs::create_symlink("many/file-4.dat", source / "symlink");

    const auto payloadCount = [&] {
        return test::runSync(service->objectTransfer().listBackupObjects("payload_")).size();
    };
    const auto first = test::runSync(engine->runScanPass("manual", false));
    EXPECT_EQ(first.resultType, BackupEngineScanPassResultType::published);
    const auto manifests = test::runSync(engine->loadLocalManifestIndex());
    ASSERT_EQ(manifests.size(), 1u);
    const auto manifest = BackupEngineControllerTestAccess::loadCachedManifest(*engine, manifests.front());
    std::set<std::string> paths;
    for (const auto& entry : manifest.entries)
        paths.insert(entry.path);
    EXPECT_TRUE(paths.contains((source / "large.bin").string()));
    EXPECT_TRUE(paths.contains((source / "hard-link.dat").string()));
    EXPECT_TRUE(paths.contains((source / "symlink").string()));
    EXPECT_TRUE(paths.contains((source / "empty-2").string()));
    EXPECT_TRUE(paths.contains((source / "many" / "file-39.dat").string()));
    const auto storedAfterFirst = payloadCount();
    // The state saved after each package but the last names the roots the snapshot names, as the
    // last save does: a launch between packages reads the pass's own state.
    ASSERT_FALSE(watching->savedBetweenPackages.empty());
    for (const auto& saved : watching->savedBetweenPackages)
        EXPECT_EQ(saved.sourceRoots, manifest.sourceRoots);
    EXPECT_EQ(manifest.sourceRoots, std::vector<std::string>{source.string()});

    EXPECT_EQ(test::runSync(engine->runScanPass("manual", false)).resultType,
              BackupEngineScanPassResultType::noChanges);
    EXPECT_EQ(payloadCount(), storedAfterFirst);

    for (int i = 0; i < 10; ++i)
        test::writeFileBytes(source / "many" / ("file-" + std::to_string(i) + ".dat"), "changed " + std::to_string(i));
    EXPECT_EQ(test::runSync(engine->runScanPass("manual", false)).resultType,
              BackupEngineScanPassResultType::droppedBelowThreshold);
    EXPECT_EQ(payloadCount(), storedAfterFirst);
    paced.clock().advance(std::chrono::hours(25));
    const auto changed = test::runSync(engine->runScanPass("manual", false));
    EXPECT_EQ(changed.resultType, BackupEngineScanPassResultType::published);
    EXPECT_EQ(payloadCount(), storedAfterFirst + 10);
    EXPECT_EQ(test::runSync(engine->loadLocalManifestIndex()).size(), 2u);
    expectGateIdleAndRunEnded();
}

// The program's feed environment over a daemon whose staging window seems nearly full until the first
// package is saved, so that two files that stay below the upload gate still make two packages; from
// the pause before the second on, the daemon refuses every payload upload.
struct NearlyFullWindowFeedEnvironment final : ForwardingFeedEnvironment {
    NearlyFullWindowFeedEnvironment(std::shared_ptr<BackupEngineScanPassFeedEnvironment> inner,
                                    BackupEngineController& engine, test::LocalDaemonProcess& daemon)
        : ForwardingFeedEnvironment(std::move(inner)), engine(engine), daemon(daemon)
    {
    }
    RenterdLiveState renterdLiveState() override
    {
        auto live = inner->renterdLiveState();
        // Room for one slab only, while nothing of this pass has been given to the daemon.
        if (!engine.pendingSnapshot().state())
            live.backupBucketBufferedPackedBytesUsed += 120u << 20;
        return live;
    }
    std::chrono::nanoseconds packageSelectionPause() override
    {
        daemon.failRoute("PUT", "/api/worker/object/payload_", 500, "disk on fire", -1);
        return inner->packageSelectionPause();
    }

    BackupEngineController& engine;
    test::LocalDaemonProcess& daemon;
};

// Changes the upload gate held back for a day go up by the day-old rule; a pass that fails between
// their packages leaves a pending snapshot, in memory and on disk, that still dates the first unpublished
// change from the dropped scan, so its forced publication is not put off by another day.
// While a pass that saved its pending snapshot reads the daemon's slab buffers, the live state already shows
// that snapshot: its unpublished delta, not yet ready, its fallback deadline, and sentences saying the slab
// state is being evaluated; the stage record keeps the same sentence. The evaluation then replaces them.
TEST_F(ScanPassAndPublication, WhileTheSlabStateIsEvaluatedThePendingSnapshotShowsItsInterimStatus)
{
    test::PacedVirtualTime paced;
    engine->setScanPassFeedEnvironment(makeRenterdScanPassFeedEnvironment(*service));
    test::writeFileBytes(source / "notes.txt", std::string(70'000, 'n'));
    // A small change waits at the upload gate until its first sighting is a day old.
    EXPECT_EQ(test::runSync(engine->runScanPass("manual", false)).resultType,
              BackupEngineScanPassResultType::droppedBelowThreshold);
    const auto firstDropped = engine->runScheduling().firstDroppedSmallChangeObservedAt();
    ASSERT_TRUE(firstDropped);
    paced.clock().advance(std::chrono::hours(25));

    std::optional<BackupEngineLiveState> evaluating;
    auto watch = engine->liveState().subscribe([&](const BackupEngineLiveState& live) {
        if (!evaluating && live.isEvaluatingPendingSnapshotPublication)
            evaluating = live;
    });
    (void)test::runSync(engine->runScanPass("manual", false));
    watch = Subscription();

    ASSERT_TRUE(evaluating);
    EXPECT_EQ(evaluating->activityDescription, "Evaluating the pending snapshot and renterd slab state.");
    const auto& shown = evaluating->pendingSnapshot;
    EXPECT_TRUE(shown.pendingSnapshotExists);
    EXPECT_EQ(shown.pendingSnapshotDeltaBytesUsed, 70'000u);
    EXPECT_EQ(shown.pendingSnapshotDeltaPayloadCount, 1);
    EXPECT_FALSE(shown.pendingSnapshotReadyToPublish);
    EXPECT_FALSE(shown.pendingSnapshotPublishReason);
    EXPECT_EQ(shown.pendingSnapshotCompletedSlabBufferCount, 0);
    EXPECT_EQ(shown.pendingSnapshotIncompleteSlabBufferCount, 0);
    EXPECT_FALSE(shown.pendingSnapshotCurrentWorkingSlabTargetBytes);
    ASSERT_TRUE(shown.pendingSnapshotFirstChangeAt);
    EXPECT_EQ(shown.pendingSnapshotForcedPublishDeadlineAt,
              *shown.pendingSnapshotFirstChangeAt + std::chrono::seconds(86400));
    const std::string interim =
        "The unpublished delta is 70 KB across 1 payload(s). Tessellarium is evaluating "
        "renterd's slab state after the scan.";
    EXPECT_EQ(shown.pendingSnapshotStatusDescription, interim);
    EXPECT_EQ(shown.pendingSnapshotProjectedNextPublicationDescription,
              "Tessellarium is checking renterd's current slab state before deciding whether this snapshot "
              "should publish now.");
    ASSERT_TRUE(evaluating->lastCompletedPendingSnapshotStageRecord);
    EXPECT_EQ(evaluating->lastCompletedPendingSnapshotStageRecord->statusDescription, interim);
    EXPECT_FALSE(evaluating->lastCompletedPendingSnapshotStageRecord->readyToPublish);

    // The evaluation's own status follows: the day-old change is due for publication.
    const auto& after = engine->liveState().get();
    EXPECT_FALSE(after.isEvaluatingPendingSnapshotPublication);
    ASSERT_TRUE(after.lastCompletedPendingSnapshotStageRecord);
    EXPECT_NE(after.lastCompletedPendingSnapshotStageRecord->statusDescription, interim);
    expectGateIdleAndRunEnded();
}

TEST_F(ScanPassAndPublication, APassFailingBetweenPackagesKeepsTheDayOldChangeTime)
{
    test::PacedVirtualTime paced;
    auto window = std::make_shared<NearlyFullWindowFeedEnvironment>(
        makeRenterdScanPassFeedEnvironment(*service), *engine, *daemon);
    engine->setScanPassFeedEnvironment(window);
    test::writeFileBytes(source / "first.bin", std::string(24u << 20, 'f'));
    test::writeFileBytes(source / "second.bin", std::string(24u << 20, 's'));

    EXPECT_EQ(test::runSync(engine->runScanPass("manual", false)).resultType,
              BackupEngineScanPassResultType::droppedBelowThreshold);
    const auto firstDropped = engine->runScheduling().firstDroppedSmallChangeObservedAt();
    ASSERT_TRUE(firstDropped);
    paced.clock().advance(std::chrono::hours(25));

    const auto failed = test::failureOf([&] { (void)test::runSync(engine->runScanPass("manual", false)); });
    ASSERT_TRUE(test::errorOf<BackupEngineError>(failed)) << sentenceOf(failed);
    EXPECT_TRUE(sentenceOf(failed).starts_with("FIFO payload upload failed.")) << sentenceOf(failed);
    ASSERT_TRUE(engine->pendingSnapshot().state());
    EXPECT_EQ(engine->pendingSnapshot().state()->firstPendingChangeAt, *firstDropped);
    const auto saved = engine->pendingSnapshot().read();
    ASSERT_TRUE(saved);
    // The journal keeps whole seconds.
    EXPECT_EQ(saved->firstPendingChangeAt, std::chrono::floor<std::chrono::seconds>(*firstDropped));
    expectGateIdleAndRunEnded();
}

// The program's feed environment over a daemon whose staging window seems nearly full until the first
// package is saved, so that two files make two packages; the person's stop arrives in the pause before
// the second.
struct StopInThePauseFeedEnvironment final : ForwardingFeedEnvironment {
    StopInThePauseFeedEnvironment(std::shared_ptr<BackupEngineScanPassFeedEnvironment> inner,
                                  BackupEngineController& engine)
        : ForwardingFeedEnvironment(std::move(inner)), engine(engine)
    {
    }
    RenterdLiveState renterdLiveState() override
    {
        auto live = inner->renterdLiveState();
        if (!engine.pendingSnapshot().state())
            live.backupBucketBufferedPackedBytesUsed += 120u << 20;
        else if (keepsTheWindowFullAfterAPackage)
            live.backupBucketBufferedPackedBytesUsed += 160u << 20;
        return live;
    }
    std::chrono::nanoseconds packageSelectionPause() override
    {
        ++pausesBegun;
        if (askInThePause)
            std::exchange(askInThePause, {})();
        return inner->packageSelectionPause();
    }

    BackupEngineController& engine;
    std::function<void()> askInThePause;
    int pausesBegun = 0;
    // The daemon keeps its whole feed window busy once it holds a package.
    bool keepsTheWindowFullAfterAPackage = false;
};

struct StopsBetweenPackages : ScanPassAndPublication {
    std::shared_ptr<StopInThePauseFeedEnvironment> window;

    // Two files of 24 MiB that the upload gate held back for a day, so that they now go up by the
    // day-old rule as two packages; the state the next pass meets.
    void twoPackagesDueByTheDayOldRule(test::PacedVirtualTime& paced)
    {
        window = std::make_shared<StopInThePauseFeedEnvironment>(makeRenterdScanPassFeedEnvironment(*service),
                                                                 *engine);
        engine->setScanPassFeedEnvironment(window);
        // Background transfers are allowed: a stop is then a stop, not the policy's wait (a stop under
        // a policy that holds transfers back ends as that wait, as a cut-off upload does).
        runs->internetState = TessellariumInternetUsageState{};
        test::writeFileBytes(source / "first.bin", std::string(24u << 20, 'f'));
        test::writeFileBytes(source / "second.bin", std::string(24u << 20, 's'));
        ASSERT_EQ(test::runSync(engine->runScanPass("manual", false)).resultType,
                  BackupEngineScanPassResultType::droppedBelowThreshold);
        paced.clock().advance(std::chrono::hours(25));
    }
    std::size_t stored(const std::string& prefix)
    {
        return test::runSync(service->objectTransfer().listBackupObjects(prefix)).size();
    }
    // What a stop in the pause before the second package leaves: the first package on the daemon and
    // in the pending snapshot, the second never sent, nothing published, the engine at rest.
    void expectStoppedAfterTheFirstPackage()
    {
        EXPECT_EQ(window->pausesBegun, 1);
        EXPECT_EQ(stored("payload_"), 1u);
        EXPECT_EQ(stored("manifest_"), 0u);
        ASSERT_TRUE(engine->pendingSnapshot().state());
        EXPECT_FALSE(engine->pendingSnapshot().state()->provisionalManifestKey);
        const auto saved = engine->pendingSnapshot().read();
        ASSERT_TRUE(saved);
        EXPECT_EQ(saved->sourceRoots, std::vector<std::string>{source.string()});
        expectGateIdleAndRunEnded();
    }
};

// A scheduled run's task that is stopped (a pause or the quit cancels it) while the run pauses before
// its next package ends the run there: the package is not fed and nothing is published. The next run
// feeds the rest from the pending snapshot and publishes the whole tree.
TEST_F(StopsBetweenPackages, TheScheduledRunsStopInThePauseBeforeAPackageEndsTheRunBeforeItFeeds)
{
    test::PacedVirtualTime paced;
    twoPackagesDueByTheDayOldRule(paced);
    ASSERT_FALSE(HasFatalFailure());
    std::stop_source schedulerTask;
    window->askInThePause = [&] { schedulerTask.request_stop(); };
    const auto stopped = test::failureOf([&] {
        (void)test::runSync(
            BackupEngineControllerTestAccess::runScheduledBackup(*engine, schedulerTask.get_token()));
    });
    EXPECT_TRUE(test::errorOf<CancellationError>(stopped)) << sentenceOf(stopped);
    expectStoppedAfterTheFirstPackage();

    const auto next = test::runSync(engine->runScanPass("manual", false));
    EXPECT_EQ(next.resultType, BackupEngineScanPassResultType::published);
    EXPECT_EQ(stored("payload_"), 2u);
    EXPECT_EQ(stored("manifest_"), 1u);
    EXPECT_FALSE(engine->pendingSnapshot().state());
}

// The quit asked while a Scan now pauses before its next package: the run stops there, as the quit's
// other waits do, instead of sending the package to a daemon that is being stopped.
TEST_F(StopsBetweenPackages, TheQuitInThePauseBeforeAPackageEndsTheRunBeforeItFeeds)
{
    test::PacedVirtualTime paced;
    twoPackagesDueByTheDayOldRule(paced);
    ASSERT_FALSE(HasFatalFailure());
    window->askInThePause = [&] { engine->prepareForApplicationTermination(); };
    const auto stopped = test::failureOf([&] { (void)test::runSync(engine->runScanPass("manual", false)); });
    EXPECT_TRUE(test::errorOf<CancellationError>(stopped)) << sentenceOf(stopped);
    expectStoppedAfterTheFirstPackage();
}

// Pause pressed while a Scan now pauses before its next package: the package fed is kept, the next one
// is not fed, and the run ends as paused (the caller's "Backup paused."), not as a failure.
TEST_F(StopsBetweenPackages, PauseInThePauseBeforeAPackageEndsTheRunAsPaused)
{
    test::PacedVirtualTime paced;
    twoPackagesDueByTheDayOldRule(paced);
    ASSERT_FALSE(HasFatalFailure());
    window->askInThePause = [&] {
        engine->toggleScheduledBackupPause();
        EXPECT_EQ(engine->liveState().get().activityDescription,
                  "Paused future scans. The current remote package will finish safely.");
    };
    const auto paused = test::failureOf([&] { (void)test::runSync(engine->runScanPass("manual", false)); });
    const auto error = test::errorOf<BackupEngineError>(paused);
    ASSERT_TRUE(error) << sentenceOf(paused);
    EXPECT_EQ(error->kind(), Kind::enginePaused);
    expectStoppedAfterTheFirstPackage();
    EXPECT_FALSE(engine->liveState().get().lastErrorDescription);
}

// The run's other waiting points meet a stop the same way: asked in the turn after the queue's
// announcement, before the first package, nothing is sent; asked in the turn after the last package,
// before the publication, the packages stay fed in the pending snapshot and nothing is published; the
// run after them publishes.
TEST_F(StopsBetweenPackages, AStopBeforeTheFirstPackageOrBeforeThePublicationEndsTheRunThere)
{
    test::PacedVirtualTime paced;
    twoPackagesDueByTheDayOldRule(paced);
    ASSERT_FALSE(HasFatalFailure());
    const struct {
        const char* name;
        const char* askedAsTheTextShows;
        std::size_t payloadsStored;
        bool leavesAPendingSnapshot;
    } waits[] = {
        {"before the first package", "Scan queued 2 changed file(s) for batch processing.", 0, false},
        {"between the last package and the publication", "Fed the final ", 2, true},
    };
    for (const auto& wait : waits) {
        SCOPED_TRACE(wait.name);
        std::stop_source schedulerTask;
        const auto asking = engine->liveState().subscribe([&](const BackupEngineLiveState& state) {
            if (state.activityDescription.starts_with(wait.askedAsTheTextShows))
                schedulerTask.request_stop();
        });
        const auto stopped = test::failureOf([&] {
            (void)test::runSync(
                BackupEngineControllerTestAccess::runScheduledBackup(*engine, schedulerTask.get_token()));
        });
        EXPECT_TRUE(schedulerTask.stop_requested());
        EXPECT_TRUE(test::errorOf<CancellationError>(stopped)) << sentenceOf(stopped);
        EXPECT_EQ(stored("payload_"), wait.payloadsStored);
        EXPECT_EQ(stored("manifest_"), 0u);
        EXPECT_EQ(engine->pendingSnapshot().state().has_value(), wait.leavesAPendingSnapshot);
        expectGateIdleAndRunEnded();
    }
    EXPECT_EQ(test::runSync(engine->runScanPass("manual", false)).resultType,
              BackupEngineScanPassResultType::published);
    EXPECT_EQ(stored("payload_"), 2u);
    EXPECT_EQ(stored("manifest_"), 1u);
}

// A stop while the run waits for room in the daemon's feed window ends the wait as its time limit would:
// the files left queued stay in the pending snapshot for the next run, and nothing is published.
TEST_F(StopsBetweenPackages, AStopDuringTheFeedWindowWaitLeavesTheRestQueued)
{
    test::PacedVirtualTime paced;
    twoPackagesDueByTheDayOldRule(paced);
    ASSERT_FALSE(HasFatalFailure());
    window->keepsTheWindowFullAfterAPackage = true;
    std::stop_source schedulerTask;
    const auto asking = engine->liveState().subscribe([&](const BackupEngineLiveState& state) {
        if (state.activityDescription.starts_with("Renterd is still using the current feed window."))
            schedulerTask.request_stop();
    });
    const auto result = test::runSync(
        BackupEngineControllerTestAccess::runScheduledBackup(*engine, schedulerTask.get_token()));
    EXPECT_TRUE(schedulerTask.stop_requested());
    ASSERT_TRUE(result.web3ScanResult);
    EXPECT_EQ(result.web3ScanResult->resultType, BackupEngineScanPassResultType::staged);
    EXPECT_EQ(window->pausesBegun, 0);
    EXPECT_EQ(stored("payload_"), 1u);
    EXPECT_EQ(stored("manifest_"), 0u);
    EXPECT_EQ(
        engine->liveState().get().lastScanOutcomeDescription,
        "Completed by feeding renterd up to the current window and left the remaining files queued for the "
        "next scan.");
    expectGateIdleAndRunEnded();
}

// "Stop scan" pressed as the scan shows its last count, after the scan's own last look at the stop:
// the run still ends stopped before anything is uploaded.
TEST_F(StopsBetweenPackages, AStopAskedAsTheScanShowsItsLastCountEndsTheRunBeforeAnyUpload)
{
    test::PacedVirtualTime paced;
    twoPackagesDueByTheDayOldRule(paced);
    ASSERT_FALSE(HasFatalFailure());
    bool asked = false;
    bool requested = false;
    const auto asking = engine->liveState().subscribe([&](const BackupEngineLiveState& state) {
        if (!asked && state.isScanningSources && state.currentSourceScanVisitedItemCount > 0 &&
            (!state.currentSourceScanPath || state.currentSourceScanPath->empty())) {
            asked = true;
            requested = engine->requestSourceScanStop();
        }
    });
    const auto stopped = test::failureOf([&] { (void)test::runSync(engine->runScanPass("manual", false)); });
    ASSERT_TRUE(requested);
    const auto error = test::errorOf<BackupEngineError>(stopped);
    ASSERT_TRUE(error) << sentenceOf(stopped);
    EXPECT_EQ(error->kind(), Kind::sourceScanStopped);
    EXPECT_EQ(stored("payload_"), 0u);
    EXPECT_FALSE(engine->pendingSnapshot().state());
    expectGateIdleAndRunEnded();
}

// The queue's announcement stays published for a turn of the event loop, which a window's refresh
// (queued as the state changed) takes to show it, before the first package's selection replaces it.
TEST_F(StopsBetweenPackages, TheScanQueuedTextStaysForTheWindowsTurnBeforeThePackageReplacesIt)
{
    test::PacedVirtualTime paced;
    twoPackagesDueByTheDayOldRule(paced);
    ASSERT_FALSE(HasFatalFailure());
    const std::string queued = "Scan queued 2 changed file(s) for batch processing.";
    std::vector<std::string> shownOnTheWindowsTurn;
    bool announced = false;
    const auto refreshes = engine->liveState().subscribe([&](const BackupEngineLiveState& state) {
        if (announced || state.activityDescription != queued)
            return;
        announced = true;
        // As the window refreshes: on the event loop's next turn, reading the state then.
        eventloop::postToMainThread(
            [&] { shownOnTheWindowsTurn.push_back(engine->liveState().get().activityDescription); });
    });
    (void)test::runSync(engine->runScanPass("manual", false));
    EXPECT_EQ(shownOnTheWindowsTurn, std::vector<std::string>{queued});
}

} // namespace
} // namespace tess
