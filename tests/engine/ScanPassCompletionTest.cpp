/*
 * Runs the end of a scan pass against a scripted daemon and a virtual clock, covering both the
 * feeding of one upload package and the completion that saves, publishes or drops the pending
 * snapshot. The fixture launches a controller, then builds a pass frame, a set of changes and a
 * latest manifest around the controller's first source folder. A test adjusts those three, calls
 * completeScanPass or feedScanPassPackage through the test access class, and compares the result
 * with the live state, the pending snapshot, the run journal and the discard list. Several tests
 * check memory and disk separately, because the two may differ between writes. start() has to come
 * first, since the entries, the plan and the manifest all need the root it fills in.
 */
#include "engine/publication/BackupEngineFIFOPayloadUpload.h"
#include "engine/publication/BackupEngineUploadPlanning.h"
#include "engine/runs/BackupEngineScanPassCompletion.h"
#include "engine/startup/BackupEnginePendingDiscardKeysJournal.h"
#include "platform/base/AtomicFile.h"
#include "tests/engine/RunsTestSupport.h"
#include "tests/support/BackupEngineControllerTestAccess.h"

#include <fstream>

namespace tess::test {

using namespace std::chrono_literals;
namespace {

// kKeyA is the payload the latest manifest already references for a.txt. An entry for a.txt with
// kKeyB therefore counts as changed content, while one with kKeyA matches what is published.
const std::string kKeyA = "payload_aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa";
const std::string kKeyB = "payload_bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb";
const std::string kManifestKey = "manifest_20260306120000_0123456789abcdef0123456789abcdef.json.lzfse";
// Used for the scene where a manifest is known but covers other roots, so it is never set as the
// latest manifest of the pass.
const std::string kOtherManifestKey = "manifest_20260305120000_fedcba9876543210fedcba9876543210.json.lzfse";

BackupEngineSnapshotEntry folderEntry(const std::string& path)
{
    BackupEngineSnapshotEntry entry;
    entry.path = path;
    entry.kind = BackupEngineSnapshotEntryKind::directory;
    return entry;
}

// The size is fixed at 5, and the summary check of 5 logical bytes for one file depends on it. Two
// entries for the same path can differ only in their payload key.
BackupEngineSnapshotEntry fileEntry(const std::string& path, const std::string& key)
{
    BackupEngineSnapshotEntry entry;
    entry.path = path;
    entry.kind = BackupEngineSnapshotEntryKind::file;
    entry.size = 5;
    entry.payloadKey = key;
    return entry;
}

// Lets a feed obtain an upload environment while making any real transfer fail the test. The plans
// used here hold at most a deferred file, so a feed has nothing to send.
struct NoTransferUpload : BackupEnginePayloadUploadEnvironment {
    QuietUploadRetries unreached;
    BackupEnginePayloadUploadRetryEnvironment& retries() override { return unreached; }
    QCoro::Task<void> uploadTransfer(const BackupEngineQueuedUploadTransfer&, const BackupEngineQueuedUpload&,
                                     BackupEnginePayloadUploadBody, std::int64_t, std::int64_t, std::int64_t,
                                     BackupEngineUploadProgressHandler, std::stop_token) override
    {
        // The co_return after the throw is never reached but makes this function a coroutine. The
        // exception then travels through the returned task to whoever awaits it; without it, the
        // throw would leave the plain call itself.
        throw std::logic_error("no transfer expected");
        co_return;
    }
};

// Adds two controls to the scripted environment: whether an upload can be had at all, and how much
// virtual time a live-state refresh costs.
struct FeedingRunsEnvironment : ScriptedRunsEnvironment {
    bool offersUpload = true;
    // How long each live-state refresh takes on the test's clock.
    VirtualClock* clock = nullptr;
    // Zero by default, so refreshes leave the clock alone unless a test wants to measure how many
    // happened.
    std::chrono::milliseconds refreshTakes{0};
    QCoro::Task<void> requestLiveStateRefresh(bool, std::stop_token) override
    {
        if (clock)
            clock->advance(refreshTakes);
        co_return;
    }
    std::unique_ptr<BackupEnginePayloadUploadEnvironment> makePayloadUploadEnvironment() override
    {
        // A null environment makes feedScanPassPackage throw BackupEngineError, which the feeding
        // test uses to check that a refused package changes nothing.
        if (!offersUpload)
            return nullptr;
        return std::make_unique<NoTransferUpload>();
    }
};

// Holds the inputs of one pass. A test that runs several scenes must reset frame and changes
// itself, because start() sets some of their fields and leaves the others as they were.
struct ScanPassCompletion : RunsFixture {
    std::string root;
    BackupEngineScanPassFrame frame;
    BackupEngineScanPassChanges changes;
    BackupEngineSnapshotManifest latest;

    // Installs the feeding environment before launch(), then derives everything else from the
    // launched engine's first source folder. The default picture is one root with one published
    // file, a.txt, under kKeyA; the manifest is not handed to the pass until cacheLatest() or
    // indexLatest() is called.
    BackupEngineController& start()
    {
        auto feeding = std::make_shared<FeedingRunsEnvironment>();
        // Points at the fixture's current clock, so it has to be set again after each SetUp(),
        // which start() does by building a new environment.
        feeding->clock = &*clock;
        runs = feeding;
        auto& engine = launch();
        root = engine.sourceFolders().get().front().path;
        latest.capturedAt = utc("2026-03-06T11:00:00Z");
        latest.createdAt = utc("2026-03-06T12:00:00Z");
        latest.publicationReason = BackupEngineSnapshotPublicationReason::scanQueueDrained;
        latest.sourceRoots = {root};
        latest.entries = {folderEntry(root), fileEntry(root + "/a.txt", kKeyA)};
        frame.trigger = "manual";
        frame.scanStartedAt = tess::now();
        // Saved snapshots are expected to carry 30 as their second redundancy number.
        // startingPending() uses 20 there, so a save that kept the old settings would show up.
        frame.totalShardCount = 30;
        changes.currentRoots = {root};
        return engine;
    }

    // Replaces the working entries instead of adding to them, so a test feeding several packages
    // passes the full list again each time, including files from earlier packages.
    void useEntries(const std::vector<BackupEngineSnapshotEntry>& entries)
    {
        changes.workingEntries.clear();
        for (const auto& entry : entries)
            changes.workingEntries.push_back(BackupEngineWorkingEntry{entry});
    }

    // The manifest index holds `latest` under the key, beside what it held.
    void indexLatest(BackupEngineController& engine, const std::string& key)
    {
        // Works on a copy of the index and installs it whole, which keeps the other manifests. An
        // entry already under this key is overwritten.
        auto index = BackupEngineControllerTestAccess::manifestIndex(engine).index();
        index.manifestsByKey.insert_or_assign(key, latest);
        BackupEngineControllerTestAccess::manifestIndex(engine).install(std::move(index));
    }

    // Makes `latest` the manifest the pass compares against, in the index, the frame and the
    // changes alike. Both the index and the shared pointer take copies, so `latest` has to be
    // edited before this call; rootsReordered does so.
    void cacheLatest(BackupEngineController& engine)
    {
        indexLatest(engine, kManifestKey);
        frame.manifestKeys = {kManifestKey};
        changes.latestManifestKey = kManifestKey;
        changes.latestManifest = std::make_shared<const BackupEngineSnapshotManifest>(latest);
    }

    // Builds a pending snapshot whose values differ from what a pass would produce by itself, such
    // as the 17:00 first change and the 0.25 fill fraction, so a test can tell carried values from
    // new ones. kKeyB is listed as pending whatever entries are passed in.
    BackupEnginePendingSnapshotState startingPending(const std::vector<BackupEngineSnapshotEntry>& entries)
    {
        BackupEnginePendingSnapshotState state;
        state.capturedAt = utc("2026-03-06T18:00:00Z");
        state.firstPendingChangeAt = utc("2026-03-06T17:00:00Z");
        state.lastScanFinishedAt = utc("2026-03-06T18:05:00Z");
        state.sourceRoots = {root};
        state.entries = entries;
        state.pendingPayloadKeys = {kKeyB};
        state.minimumSlabFillFraction = 0.25;
        state.capturedRedundancySettings = {10, 20};
        return state;
    }

    // A package's plan after which one 7-byte file stays queued.
    BackupEngineQueuedUploadBatchPlan planLeavingOneFileQueued() const
    {
        // The three values have to agree: one deferred file of 7 bytes, a remaining count of 1 and
        // 7 remaining bytes. The count and bytes reappear in the run journal and the live state,
        // where the tests look for them.
        BackupEngineQueuedUploadBatchPlan plan;
        BackupEngineQueuedUpload left;
        left.sourcePath = root + "/c.txt";
        left.size = 7;
        plan.deferredQueue = {left};
        plan.remainingFileCount = 1;
        plan.remainingBytesUsed = 7;
        return plan;
    }
};

// A failing scene is traced by its number, counted from zero in this order, so a trace of 4 means
// rootsReordered. Inserting a scene in the middle shifts the numbers after it.
enum class Scene {
    emptyFirstBackup,         // only the root folder, nothing published, nothing pending
    emptyWithRemoteManifest,  // only the root folder, a manifest of other roots is known remotely
    unchanged,                // the latest manifest exactly
    obsoletePendingDropped,   // the latest manifest exactly, while a changed snapshot was pending
    rootsReordered,           // the latest manifest's entries under its roots listed in another order
    changedFilesQueued,       // a changed file, files left in the queue
    changedFullyFed,          // a changed file, everything fed, daemon not ready
    pendingUnchangedFullyFed, // exactly the pending snapshot, fed, daemon not ready
    multipartBuildOpen,       // a changed file, daemon ready, but a multipart build is still open
};

// The rows below fill these fields by position, so a field added or moved here must be added or
// moved in every row.
struct OutcomeCase {
    Scene scene;
    BackupEngineScanPassResultType result;
    bool hasSummary;
    std::string activity;
    std::string outcome;
    BackupEngineScanOutcomeCondition condition;
    bool pendingSaved;
    // Phase of the run journal afterwards; none: cleared.
    std::optional<BackupEngineRunJournalPhase> journalPhase;
};

// Runs the scenes through completeScanPass in one loop, with a fresh controller for each, and
// applies the same checks to them all. What varies is the setup in the switch and the expected
// row.
TEST_F(ScanPassCompletion, EachOutcomeSavesOrClearsThePendingSnapshotAndReportsItself)
{
    using Type = BackupEngineScanPassResultType;
    using Condition = BackupEngineScanOutcomeCondition;
    using Phase = BackupEngineRunJournalPhase;
    const std::string queuedActivity =
        "The scan left files in the queue because renterd is still using the current feed window.";
    const std::string fedActivity = "The scan queue is fully fed into renterd. Waiting for renterd to clear local "
                                    "staged data before finalizing the snapshot.";
    const std::string fedOutcome = "Completed by feeding renterd and is waiting for renterd to clear local staged data.";
    // The three noChanges rows expect no pending snapshot and a cleared journal; the six staged
    // rows expect a saved snapshot and a journal record. Of the staged ones, only
    // changedFilesQueued stays in the feeding phase, because files are still waiting to be fed.
    const std::vector<OutcomeCase> cases = {
        {Scene::emptyFirstBackup, Type::noChanges, false, "No payload data detected yet.",
         "Completed without payload data.", Condition::other, false, std::nullopt},
        {Scene::emptyWithRemoteManifest, Type::staged, false, fedActivity, fedOutcome, Condition::other, true,
         Phase::waitingForRenterdNetwork},
        {Scene::unchanged, Type::noChanges, true, "No filesystem changes detected.",
         "Completed without filesystem changes.", Condition::completedWithoutFilesystemChanges, false, std::nullopt},
        {Scene::obsoletePendingDropped, Type::noChanges, true,
         "The current filesystem state already matches the latest published snapshot.",
         "Completed without new changes because the current filesystem state already matched the latest published "
         "snapshot.",
         Condition::other, false, std::nullopt},
        {Scene::rootsReordered, Type::staged, false, fedActivity, fedOutcome, Condition::other, true,
         Phase::waitingForRenterdNetwork},
        {Scene::changedFilesQueued, Type::staged, false, queuedActivity,
         "Completed by feeding renterd up to the current window and left the remaining files queued for the next "
         "scan.",
         Condition::other, true, Phase::feedingRenterd},
        {Scene::changedFullyFed, Type::staged, false, fedActivity, fedOutcome, Condition::other, true,
         Phase::waitingForRenterdNetwork},
        {Scene::pendingUnchangedFullyFed, Type::staged, false, fedActivity,
         "Completed by keeping the existing pending snapshot staged in renterd.", Condition::other, true,
         Phase::waitingForRenterdNetwork},
        {Scene::multipartBuildOpen, Type::staged, false, fedActivity, fedOutcome, Condition::other, true,
         Phase::waitingForRenterdNetwork},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.scene));
        // The framework calls SetUp and TearDown once per test, so the loop repeats them by hand.
        // The program folder is deleted in between, or the files saved by one scene would still be
        // there for the next. `latest` needs no reset, since start() reassigns the roots and
        // entries that scenes alter.
        TearDown();
        std::filesystem::remove_all(environment->program);
        frame = {};
        changes = {};
        SetUp();
        auto& engine = start();
        // Path and size equal those of the published a.txt; the payload key alone makes this a
        // change.
        const auto changed = std::vector{folderEntry(root), fileEntry(root + "/a.txt", kKeyB)};
        switch (c.scene) {
        case Scene::emptyFirstBackup:
            useEntries({folderEntry(root)});
            break;
        case Scene::emptyWithRemoteManifest:
            // The known manifest covers a different root, and changes.latestManifest stays empty.
            // With the same single folder as emptyFirstBackup, the pass must now stage a snapshot
            // instead of reporting that there is no payload data.
            latest.sourceRoots = {root + "-elsewhere"};
            indexLatest(engine, kOtherManifestKey);
            frame.manifestKeys = {kOtherManifestKey};
            useEntries({folderEntry(root)});
            break;
        case Scene::unchanged:
            cacheLatest(engine);
            useEntries(latest.entries);
            break;
        case Scene::obsoletePendingDropped:
            cacheLatest(engine);
            // The pending snapshot holds a changed a.txt, but the files on disk are back to the
            // published state. The pass should drop the pending snapshot and leave its kKeyB for
            // the discard cleanup.
            frame.startingPendingSnapshot = startingPending(changed);
            useEntries(latest.entries);
            break;
        // The manifest lists root then second, and the pass sees second then root. The entries are
        // identical, so the order of the roots alone has to cause a new staged snapshot, saved
        // with the new order.
        case Scene::rootsReordered: {
            const auto second = root + "-second";
            latest.sourceRoots = {root, second};
            latest.entries.push_back(folderEntry(second));
            cacheLatest(engine);
            changes.currentRoots = {second, root};
            useEntries(latest.entries);
            break;
        }
        case Scene::changedFilesQueued:
            cacheLatest(engine);
            useEntries(changed);
            // These two remaining files are the sole difference from changedFullyFed, and they
            // move the outcome from waiting for the daemon to leaving files queued.
            BackupEngineControllerTestAccess::changeLiveState(
                engine, [](BackupEngineLiveState& live) { live.currentFlowRemainingPayloadFileCount = 2; });
            break;
        case Scene::changedFullyFed:
            cacheLatest(engine);
            useEntries(changed);
            break;
        case Scene::pendingUnchangedFullyFed:
            cacheLatest(engine);
            // Pending and working entries are the same, so the outcome text speaks of keeping the
            // existing snapshot, while the activity text is that of any fully fed queue.
            frame.startingPendingSnapshot = startingPending(changed);
            useEntries(changed);
            break;
        case Scene::multipartBuildOpen:
            cacheLatest(engine);
            useEntries(changed);
            // A ready daemon with a changed file would normally lead to publication, as the next
            // test shows. The open build for big.bin has to hold that back and leave the snapshot
            // staged.
            runs->status.isReadyToPublish = true;
            BackupEngineControllerTestAccess::multipartBuilds(engine).put(root + "/big.bin",
                                                                          BackupEngineMultipartBuildState{});
            break;
        }
        // The frame carries its own copy of the starting snapshot, so the controller's store is
        // brought into line with it before the pass runs.
        if (frame.startingPendingSnapshot)
            engine.pendingSnapshot().hold(*frame.startingPendingSnapshot);
        else
            engine.pendingSnapshot().forget();
        // Seeds the journal with a feeding record. An empty journal afterwards then proves that
        // the pass cleared it, and a waiting phase proves that the pass replaced it.
        BackupEngineControllerTestAccess::recordRunJournalPhase(
            engine, Phase::feedingRenterd, "Fed one bounded package; 2 changed file(s) remain queued.",
            std::nullopt);

        const auto result =
            runSync(BackupEngineControllerTestAccess::completeScanPass(engine, frame, changes));

        EXPECT_EQ(result.resultType, c.result);
        EXPECT_EQ(result.publishedSnapshotSummary.has_value(), c.hasSummary);
        if (c.hasSummary) {
            EXPECT_EQ(result.publishedSnapshotSummary->manifestKey, kManifestKey);
            // The manifest has two entries, the root folder and a.txt. Folders do not count as
            // files, which gives 1 file and its 5 bytes.
            EXPECT_EQ(result.publishedSnapshotSummary->fileCount, 1);
            EXPECT_EQ(result.publishedSnapshotSummary->logicalBytesUsed, 5u);
        }
        const auto& live = engine.liveState().get();
        EXPECT_EQ(live.activityDescription, c.activity);
        EXPECT_EQ(live.lastScanOutcomeDescription, c.outcome);
        EXPECT_EQ(live.lastScanOutcomeCondition, c.condition);
        EXPECT_FALSE(live.isEvaluatingPendingSnapshotPublication);
        // Memory and disk are checked apart, since a snapshot dropped from memory but left in its
        // file would still be there for a later launch.
        EXPECT_EQ(engine.pendingSnapshot().state().has_value(), c.pendingSaved);
        EXPECT_EQ(std::filesystem::exists(BackupEngineControllerTestAccess::engineDirectoryURL(engine) /
                                          "PendingSnapshotState.json"),
                  c.pendingSaved);
        EXPECT_EQ(BackupEngineControllerTestAccess::runJournalState(engine)
                      ? std::optional(BackupEngineControllerTestAccess::runJournalState(engine)->phase)
                      : std::nullopt,
                  c.journalPhase);
        // The payloads of a pending snapshot this pass replaced or dropped wait for the discard cleanup.
        EXPECT_EQ(BackupEngineControllerTestAccess::deferredDiscardKeys(engine).keys().contains(kKeyB),
                  frame.startingPendingSnapshot.has_value());
        if (c.pendingSaved) {
            const auto& saved = *engine.pendingSnapshot().state();
            EXPECT_EQ(saved.sourceRoots, changes.currentRoots);
            EXPECT_EQ(saved.capturedRedundancySettings, (RenterdUploadRedundancySettings{10, 30}));
            // A starting snapshot keeps its first change time of 17:00, so the age of the oldest
            // unpublished change is not lost when the snapshot is saved again. Without one, the
            // scan's start is used, because changes.firstChangeAt is unset in these scenes.
            EXPECT_EQ(saved.firstPendingChangeAt, frame.startingPendingSnapshot
                                                      ? frame.startingPendingSnapshot->firstPendingChangeAt
                                                      : frame.scanStartedAt);
        }
    }
}

// Takes the changed file of the previous test with a ready daemon and no open multipart build, so
// the pass goes on to publish and the error from there must reach the caller.
TEST_F(ScanPassCompletion, ADrainedQueueReadyToPublishGoesToThePublicationAndItsFailureEndsThePass)
{
    auto& engine = start();
    cacheLatest(engine);
    useEntries({folderEntry(root), fileEntry(root + "/a.txt", kKeyB)});
    runs->status.isReadyToPublish = true;
        std::string failure;
    try {
        (void)runSync(BackupEngineControllerTestAccess::completeScanPass(engine, frame, changes));
    } catch (const std::exception& error) {
        // If nothing is thrown, the text stays empty, the search below finds nothing and the
        // expectation fails, so a pass that ends quietly is caught too.
        failure = error.what();
    }
    // Publishing outside a running backup waits for the daemon first, and this daemon never gets ready.
    EXPECT_NE(failure.find("could not become ready for backup"), std::string::npos) << failure;
    // The snapshot has to be saved before publication is attempted. Its survival here, with kKeyB
    // listed, means a failed publication does not lose track of the fed payload.
    ASSERT_TRUE(engine.pendingSnapshot().state().has_value());
    EXPECT_EQ(engine.pendingSnapshot().state()->pendingPayloadKeys, std::vector<std::string>{kKeyB});
}

// Feeds one package on top of an existing pending snapshot and checks which values are carried
// over, which are rebuilt, and how long the refreshes took.
TEST_F(ScanPassCompletion, FeedingAPackageSavesWhatTheDaemonHoldsAndCarriesTheStartingSnapshot)
{
    auto& engine = start();
    auto starting = startingPending({folderEntry(root)});
    starting.provisionalManifestKey = kManifestKey;
    frame.startingPendingSnapshot = starting;
    engine.pendingSnapshot().hold(starting);
    // Plants a dropped small change so that its absence later shows the feed cleared it.
    engine.runScheduling().restoreDroppedSmallChange(utc("2026-03-05T00:00:00Z"));
    auto zira = fileEntry(root + "/z.bin", "zira_payload");
    BackupEngineSnapshotPayloadPart part;
    part.key = "zira_payload";
    part.payloadNamespace = TessellariumPayloadNamespace::warp;
    // fileEntry() sets a whole-file key, so it is removed to leave the part as this entry's one
    // payload reference. The saved list of pending keys must leave zira_payload out, although the
    // entry itself is among the 4 saved.
    zira.payloadKey.reset();
    zira.payloadParts = {part};
    // a.txt and b.txt share kKeyA on purpose: the saved pending keys must name it once, not once
    // per file.
    useEntries({folderEntry(root), fileEntry(root + "/a.txt", kKeyA), fileEntry(root + "/b.txt", kKeyA), zira});

    const auto plan = planLeavingOneFileQueued();

    const auto uploadsVerifiedAt = tess::now();
    // With 300 ms per refresh, the 600 ms measured below stand for two refreshes in one feed. An
    // added or removed refresh changes that number.
    std::static_pointer_cast<FeedingRunsEnvironment>(runs)->refreshTakes = 300ms;
    const bool remains =
        runSync(BackupEngineControllerTestAccess::feedScanPassPackage(engine, frame, changes, plan));
    EXPECT_TRUE(remains);
    EXPECT_EQ(tess::now() - uploadsVerifiedAt, 600ms);
    ASSERT_TRUE(engine.pendingSnapshot().state().has_value());
    const auto& saved = *engine.pendingSnapshot().state();
    EXPECT_EQ(saved.provisionalManifestKey, kManifestKey);
    EXPECT_EQ(saved.minimumSlabFillFraction, 0.25);
    EXPECT_EQ(saved.firstPendingChangeAt, starting.firstPendingChangeAt);
    EXPECT_EQ(saved.pendingPayloadKeys, std::vector<std::string>{kKeyA});
    EXPECT_EQ(saved.entries.size(), 4u);
    EXPECT_FALSE(engine.runScheduling().firstDroppedSmallChangeObservedAt().has_value());
    const auto& live = engine.liveState().get();
    EXPECT_EQ(live.currentFlowProcessedBatchCount, 1);
    EXPECT_EQ(live.currentFlowRemainingPayloadFileCount, 1);
    EXPECT_EQ(live.currentFlowDeferredPayloadFileCount, 1);
    EXPECT_EQ(live.queueDepth, 1);
    ASSERT_TRUE(BackupEngineControllerTestAccess::runJournalState(engine).has_value());
    EXPECT_EQ(BackupEngineControllerTestAccess::runJournalState(engine)->reason,
              "Fed one bounded package; 1 changed file(s) remain queued.");
    EXPECT_TRUE(live.activityDescription.starts_with("Fed the current package to renterd and kept 1 file(s) ("));
    // The pause before the next package began with the upload, before the saves and refreshes.
    EXPECT_EQ(changes.pauseBeganAt, uploadsVerifiedAt);

    // Without a payload upload nothing is given to the daemon and the saved snapshot stays as it was.
    std::static_pointer_cast<FeedingRunsEnvironment>(runs)->offersUpload = false;
    // Keeps a copy for comparison. The processed batch count must also stay at 1, since a package
    // that could not be uploaded does not count as fed.
    const auto before = engine.pendingSnapshot().state();
    EXPECT_THROW(
        (void)runSync(BackupEngineControllerTestAccess::feedScanPassPackage(engine, frame, changes, plan)),
        BackupEngineError);
    EXPECT_EQ(engine.pendingSnapshot().state(), before);
    EXPECT_EQ(engine.liveState().get().currentFlowProcessedBatchCount, 1);
}

// A package's run-journal record is staged beside its pending-snapshot save and lands only after it:
// once the save is in place the journal holds the record with the counts the package left. A save
// that fails leaves the journal, and memory, as the package before left them, with no staged
// candidate beside it and no failure of the run journal recorded.
TEST_F(ScanPassCompletion, APackagesRunJournalRecordLandsOnlyOnceItsSaveIsInPlace)
{
    namespace fs = std::filesystem;
    auto& engine = start();
    const auto folder = BackupEngineControllerTestAccess::engineDirectoryURL(engine);
    // Reads and decodes the file anew at each call, so it shows what a restart would find and not
    // what the controller remembers.
    const auto runJournalOnDisk = [&folder] {
        return decodeBackupEngineRunJournalState(readWholeFileBytes(folder / "RunJournalState.json"));
    };
    // Recognises a staged record by its temporary name. Any count above zero after a feed means a
    // candidate was neither moved into place nor removed.
    const auto stagedCandidates = [&folder] {
        int count = 0;
        for (const auto& child : fs::directory_iterator(folder))
            count += child.path().filename().string().starts_with(".RunJournalState.json.tmp-") ? 1 : 0;
        return count;
    };
    const auto plan = planLeavingOneFileQueued();
    useEntries({folderEntry(root), fileEntry(root + "/a.txt", kKeyA)});
    EXPECT_TRUE(runSync(BackupEngineControllerTestAccess::feedScanPassPackage(engine, frame, changes, plan)));
    // The record lands after the snapshot's save, so the journal is settled before its file is
    // compared with memory.
    BackupEngineControllerTestAccess::settleRunJournalPhase(engine);
    const auto fed = runJournalOnDisk();
    EXPECT_EQ(fed.phase, BackupEngineRunJournalPhase::feedingRenterd);
    EXPECT_EQ(fed.reason, "Fed one bounded package; 1 changed file(s) remain queued.");
    EXPECT_EQ(fed.queuedFileCount, 1);
    EXPECT_EQ(fed.queuedBytesUsed, 7u);
    EXPECT_EQ(*BackupEngineControllerTestAccess::runJournalState(engine), fed);
    EXPECT_EQ(stagedCandidates(), 0);

    // The next package's save is refused (a replacement of the pending snapshot left unfinished).
    std::ofstream(folder / ".PendingSnapshotState.json.tessellarium-previous") << "{}";
    // The feed state in `changes` lives on between packages; the revision noted by the first save
    // is cleared so that the second feed does not start from it.
    changes.packageFeed.savedRevision.reset();
    useEntries({folderEntry(root), fileEntry(root + "/a.txt", kKeyA), fileEntry(root + "/b.txt", kKeyB)});
    auto next = plan;
    // Two files and 14 bytes differ from the first package's 1 and 7, so a record that slipped
    // through from the refused package could not pass for the earlier one.
    next.remainingFileCount = 2;
    next.remainingBytesUsed = 14;
    // Compared as a count before and after, so the check is about this feed alone and does not
    // assume an empty list.
    const auto failuresBefore = BackupEngineControllerTestAccess::runJournalSaveFailures(engine).size();
    clock->advance(std::chrono::seconds(5));
    EXPECT_ANY_THROW(
        (void)runSync(BackupEngineControllerTestAccess::feedScanPassPackage(engine, frame, changes, next)));
    BackupEngineControllerTestAccess::settleRunJournalPhase(engine);
    EXPECT_EQ(runJournalOnDisk(), fed);
    EXPECT_EQ(*BackupEngineControllerTestAccess::runJournalState(engine), fed);
    EXPECT_EQ(stagedCandidates(), 0);
    EXPECT_EQ(BackupEngineControllerTestAccess::runJournalSaveFailures(engine).size(), failuresBefore);
}

// Keys queued for the discard cleanup during the pause before a package are taken back by its feed once
// the pending snapshot is saved, with those the feed queued itself; a key queued by a discard stays.
TEST_F(ScanPassCompletion, FeedingAPackageTakesBackTheKeysQueuedAheadOfItOnceItsSnapshotIsSaved)
{
    auto& engine = start();
    (void)BackupEngineControllerTestAccess::queuePayloadKeysBeforeUpload(engine, {"payload_discarded"});
    // Returns just the keys this call added. payload_discarded was queued already, so `ahead`
    // holds kKeyA alone; since the take-back works from that list, the discard's own key stays
    // queued.
    const auto ahead =
        BackupEngineControllerTestAccess::queuePayloadKeysAheadOfUpload(engine, {kKeyA, "payload_discarded"});
    ASSERT_EQ(ahead.size(), 1u);
    EXPECT_EQ(BackupEngineControllerTestAccess::deferredDiscardKeys(engine).keys(),
              (std::set<std::string>{kKeyA, "payload_discarded"}));
    changes.payloadKeysQueuedAhead = ahead;
    useEntries({folderEntry(root), fileEntry(root + "/a.txt", kKeyA)});
    const auto plan = planLeavingOneFileQueued();
    EXPECT_TRUE(runSync(BackupEngineControllerTestAccess::feedScanPassPackage(engine, frame, changes, plan)));
    ASSERT_TRUE(engine.pendingSnapshot().state().has_value());
    EXPECT_EQ(engine.pendingSnapshot().state()->pendingPayloadKeys, std::vector<std::string>{kKeyA});
    EXPECT_TRUE(changes.payloadKeysQueuedAhead.empty());
    EXPECT_EQ(BackupEngineControllerTestAccess::deferredDiscardKeys(engine).keys(),
              std::set<std::string>{"payload_discarded"});
}

// A package's feed queues the next package's keys (as its plan named them before the feed) for the
// discard cleanup beside its upload, and that write carries the take-back the package before left
// behind; the pause after it writes nothing more. A write that fails takes its keys back, so the next
// package's own queueing writes them before its upload, or refuses it.
TEST_F(ScanPassCompletion, AFeedQueuesTheNextPackagesKeysBesideItsUploadAndAFailedWriteTakesThemBack)
{
    namespace fs = std::filesystem;
    using Keys = std::set<std::string>;
    const std::string kKeyC = "payload_cccccccccccccccccccccccccccccccc";
    const std::string kKeyD = "payload_dddddddddddddddddddddddddddddddd";
    const std::string discarded = "payload_discarded";
    auto& engine = start();
    const auto journal = BackupEngineControllerTestAccess::engineDirectoryURL(engine) /
                         BackupEnginePendingDiscardKeysJournal::kFileName;
    const auto onDisk = [&journal]() -> Keys {
        if (!fs::is_regular_file(journal))
            return {};
        return decodeBackupEnginePendingDiscardKeysJournal(readWholeFileBytes(journal)).payloadKeys;
    };
    const auto queued = [&engine] {
        return BackupEngineControllerTestAccess::deferredDiscardKeys(engine).keys();
    };
    const auto textsOf = [](const BackupEnginePayloadKeyList& list) {
        Keys keys;
        list.forEach([&keys](const std::string& key) { keys.insert(key); });
        return keys;
    };
    // Moves from one package to the next: the keys queued beside the last upload become those
    // queued ahead of this one, and the exchange leaves the first list empty for the feed to fill.
    // The list is expected to name `next` even when its write fails, as with kKeyD below, so it
    // does not prove that the key is still queued.
    const auto feedLeavingOneQueued = [&](const std::string& next) {
        changes.payloadKeysQueuedAhead = std::exchange(changes.payloadKeysQueuedBeside, {});
        changes.nextPackagePayloadKeys.add(next);
        EXPECT_TRUE(runSync(BackupEngineControllerTestAccess::feedScanPassPackage(
            engine, frame, changes, planLeavingOneFileQueued())));
        EXPECT_TRUE(changes.nextPackagePayloadKeys.empty());
        EXPECT_EQ(textsOf(changes.payloadKeysQueuedBeside), Keys{next});
    };
    (void)BackupEngineControllerTestAccess::queuePayloadKeysBeforeUpload(engine, {discarded});
    // Stored in the "beside" list because the helper moves that list to "ahead" before its first
    // feed.
    changes.payloadKeysQueuedBeside =
        BackupEngineControllerTestAccess::queuePayloadKeysAheadOfUpload(engine, {kKeyA});
    ASSERT_EQ(onDisk(), (Keys{discarded, kKeyA}));

    // The first package's own key is taken back in memory after its save and stays on disk until the
    // next write; the next package's key is on disk already.
    useEntries({folderEntry(root), fileEntry(root + "/a.txt", kKeyA)});
    feedLeavingOneQueued(kKeyB);
    EXPECT_EQ(queued(), (Keys{discarded, kKeyB}));
    EXPECT_EQ(onDisk(), (Keys{discarded, kKeyA, kKeyB}));
    // The pause before the next package finds its key queued and writes nothing; neither does that
    // package's own queueing.
    const auto written = readWholeFileBytes(journal);
    // With the file gone, any write would create it again, which makes the absence of a write
    // visible. Both calls return an empty list because kKeyB is already queued.
    fs::remove(journal);
    EXPECT_TRUE(BackupEngineControllerTestAccess::queuePayloadKeysAheadOfUpload(engine, {kKeyB}).empty());
    EXPECT_TRUE(BackupEngineControllerTestAccess::queuePayloadKeysBeforeUpload(engine, {kKeyB}).empty());
    EXPECT_FALSE(fs::exists(journal));
    writeFileAtomically(
        journal, std::string_view(reinterpret_cast<const char*>(written.data()), written.size()), 0600);

    // The next package's feed: its write beside the upload carries the first one's take-back.
    useEntries({folderEntry(root), fileEntry(root + "/a.txt", kKeyA), fileEntry(root + "/b.txt", kKeyB)});
    // Memory starts as discarded and kKeyB; adding kKeyC makes the three keys written to disk, and
    // kKeyA drops out of the file. Once the snapshot is saved, kKeyB is taken back in memory but
    // remains on disk until another write.
    feedLeavingOneQueued(kKeyC);
    EXPECT_EQ(queued(), (Keys{discarded, kKeyC}));
    EXPECT_EQ(onDisk(), (Keys{discarded, kKeyB, kKeyC}));

    // A list that cannot be written: the key the write beside the upload added is taken back, and the
    // next package's own queueing meets the failure before it sends anything.
    fs::remove(journal);
    // A directory with something in it cannot be replaced by a file, so writing the journal fails.
    // The regular file has to be removed first, or the directory could not be created at that
    // path.
    fs::create_directories(journal / "blocked");
    useEntries({folderEntry(root), fileEntry(root + "/a.txt", kKeyA), fileEntry(root + "/b.txt", kKeyB),
                fileEntry(root + "/c.txt", kKeyC)});
    // The feed itself still succeeds, since the failed write concerns the next package. Afterwards
    // kKeyC is gone because its snapshot was saved, and kKeyD because its write failed.
    feedLeavingOneQueued(kKeyD);
    EXPECT_EQ(queued(), Keys{discarded});
    EXPECT_THROW((void)BackupEngineControllerTestAccess::queuePayloadKeysBeforeUpload(engine, {kKeyD}),
                 BackupEngineError);
    // The refused call must not leave kKeyD in memory; otherwise the next attempt would find it
    // queued already and skip the write.
    EXPECT_EQ(queued(), Keys{discarded});
    fs::remove_all(journal);
    // With the path free again, kKeyD is reported as newly added, and the write stores the whole
    // current list, which no longer has kKeyB or kKeyC.
    EXPECT_EQ(textsOf(BackupEngineControllerTestAccess::queuePayloadKeysBeforeUpload(engine, {kKeyD})),
              Keys{kKeyD});
    EXPECT_EQ(onDisk(), (Keys{discarded, kKeyD}));
}

TEST_F(ScanPassCompletion, TheFinalPackageWaitsForDurabilityAndAGateOpenedByTheDeadlineDatesTheSnapshot)
{
    auto& engine = start();
    // There is no starting snapshot here, so this earlier time, and not the scan's start, must
    // become the saved first change time.
    changes.firstChangeAt = utc("2026-03-05T09:00:00Z");
    useEntries({folderEntry(root), fileEntry(root + "/a.txt", kKeyA)});
    // A default plan has nothing deferred and nothing remaining, which makes this the final
    // package: the feed returns false and the journal's reason switches to waiting for durability.
    const bool remains = runSync(BackupEngineControllerTestAccess::feedScanPassPackage(
        engine, frame, changes, BackupEngineQueuedUploadBatchPlan{}));
    EXPECT_FALSE(remains);
    ASSERT_TRUE(engine.pendingSnapshot().state().has_value());
    EXPECT_EQ(engine.pendingSnapshot().state()->firstPendingChangeAt, *changes.firstChangeAt);
    // A provisional manifest key comes over from a starting snapshot, as in the feeding test; with
    // none to carry, the field stays empty.
    EXPECT_FALSE(engine.pendingSnapshot().state()->provisionalManifestKey.has_value());
    ASSERT_TRUE(BackupEngineControllerTestAccess::runJournalState(engine).has_value());
    EXPECT_EQ(BackupEngineControllerTestAccess::runJournalState(engine)->reason,
              "Fed the final bounded package; waiting for renterd durability.");
    EXPECT_TRUE(engine.liveState().get().activityDescription.starts_with("Fed the final "));
    // No package follows the final one, so no pause began.
    EXPECT_FALSE(changes.pauseBeganAt);
}

} // namespace
} // namespace tess::test
