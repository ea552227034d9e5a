/*
 * Exercises the path from manifests in the local cache, through the controller's index and the
 * retention filter, to the backups a user can browse, restore or delete. Tests write encoded
 * manifests to the cache directory, reload the index or run a browser or deletion coroutine to its
 * end, then read the outcome from the controller's published live state. The fixtures build on one
 * another: the first supplies the browser, the second a deletion with no remote services, the
 * third an in-memory bucket that deletions really shrink. Controller, operation gate, settings and
 * clock are shared by all parts of a test, so the order of writing, publishing and reloading
 * matters.
 */
#include "core/runtime/Cancellation.h"
#include "engine/cache/BackupEngineManifestCache.h"
#include "engine/controller/BackupEngineControllerPartNeeds.h"
#include "engine/restore/BackupEngineRestoreBrowser.h"
#include "engine/restore/BackupEngineSnapshotDeletion.h"
#include "engine/retention/BackupEnginePendingSnapshotDeletionJob.h"
#include "engine/startup/BackupEngineSmallHelpers.h"
#include "tests/engine/RestoreControllerFixture.h"
#include "tests/support/BackupEngineControllerTestAccess.h"
#include "tests/support/Failures.h"
#include "tests/support/FileContents.h"

namespace tess {
namespace {

namespace fs = std::filesystem;
using Kind = BackupEngineSnapshotEntryKind;
using Case = BackupEngineBrowserPresentationState::Case;
using Condition = BackupEngineBrowserStatusCondition;
using namespace std::chrono_literals;

// Leaves the payload key and stored size at their defaults, which is enough for listing and
// browsing. Tests that delete payloads fill them in through cacheWithPayloads.
BackupEngineSnapshotEntry entryAt(std::string path, Kind kind, std::int64_t size = 0)
{
    BackupEngineSnapshotEntry entry;
    entry.path = std::move(path);
    entry.kind = kind;
    entry.size = size;
    return entry;
}

// Adds a restore and a browser on top of the controller and operation gate of the base fixture.
// The browser is built with the restore, so their creation and release run in opposite orders.
struct RestoreBrowser : test::RestoreControllerFixture {
    std::unique_ptr<BackupEngineSnapshotRestore> restore;
    std::unique_ptr<BackupEngineRestoreBrowser> browser;
    // Read through a lambda each time the browser asks, so a test can change it after SetUp and
    // the next refresh sees the new value.
    bool blocksTransfers = false;
    // A fixed moment in January 2027, so expected times can be written as base plus hours without
    // depending on the real clock.
    const std::chrono::system_clock::time_point base = std::chrono::system_clock::time_point(1'800'000'000s);

    // The base fixture has to run first, because the lines after it dereference its controller and
    // operation gate.
    void SetUp() override
    {
        test::RestoreControllerFixture::SetUp();
        restore = std::make_unique<BackupEngineSnapshotRestore>(
            snapshotRestoreNeeds(*controller), *operationGate, BackupEngineRestoreServices{});
        // Services other than the transfer check keep their defaults, so a refresh that really
        // needs the daemon fails here, which one test relies on.
        BackupEngineRestoreBrowserServices services;
        services.blocksAutomaticTransfers = [this] { return blocksTransfers; };
        browser = std::make_unique<BackupEngineRestoreBrowser>(restoreBrowserNeeds(*controller),
                                                               *operationGate, *restore, services);
    }
    void TearDown() override
    {
        // Released in the reverse order of creation: the browser was built with the restore, and
        // both with the controller and gate that the base fixture then tears down.
        browser.reset();
        restore.reset();
        test::RestoreControllerFixture::TearDown();
    }

    // Writes one manifest into the cache directory in its stored encoding and returns its key.
    // Callers that look at the index reload it afterwards. The hour must be a single digit from 1
    // to 9, since it becomes the last digit of the day in the key: 2 gives 20270102000000, whereas
    // 10 would add a digit and break the order of the keys.
    std::string cache(int hour, std::vector<BackupEngineSnapshotEntry> entries = {})
    {
        BackupEngineSnapshotManifest manifest;
        // Capture lies one minute before creation, so a check can tell which of the two times a
        // published field was taken from.
        manifest.capturedAt = base + std::chrono::hours(hour) - 1min;
        manifest.createdAt = base + std::chrono::hours(hour);
        manifest.publicationReason = BackupEngineSnapshotPublicationReason::scanQueueDrained;
        manifest.entries = std::move(entries);
        // The date in the key does not match createdAt, which counts hours from base. They agree
        // only in their order, which is what the tests need.
        const std::string key = "manifest_2027010" + std::to_string(hour) + "000000_K.json.lzfse";
        BackupEngineControllerTestAccess::writeCachedManifest(*controller, encodeManifestForStorage(manifest),
                                                              key);
        return key;
    }
    // Keeps the published order, newest first, so comparisons with it check the sorting as well as
    // the contents.
    std::vector<std::string> offeredKeys() const
    {
        std::vector<std::string> keys;
        for (const auto& summary : controller->backupBrowserSnapshotSummaries().get())
            keys.push_back(summary.manifestKey);
        return keys;
    }
    // A snapshot waiting for deletion may still be offered; this picks out those rows by their
    // mark, where offeredKeys lists them with the others.
    std::vector<std::string> pendingKeys() const
    {
        std::vector<std::string> keys;
        for (const auto& summary : controller->backupBrowserSnapshotSummaries().get())
            if (summary.isDeletionPending)
                keys.push_back(summary.manifestKey);
        return keys;
    }
    // For reading only. A test that changes the state copies it from the controller, edits the
    // copy and publishes it, so that the change goes through the controller.
    const BackupEngineLiveState& live() const { return controller->liveState().get(); }
};

TEST(SnapshotSummaries, SummaryCountsFilesAndChronologyBreaksTiesByKey)
{
    BackupEngineSnapshotManifest manifest;
    // The sizes separate the rules: the unknown size -1 adds nothing and the directory's 99 is
    // ignored, which leaves 10. Adding -1 would give 9, counting the directory 109.
    manifest.entries = {entryAt("/a", Kind::file, 10), entryAt("/b", Kind::file, -1), entryAt("/c", Kind::directory, 99)};
    const auto summary = makeSnapshotSummary("manifest_k.json.lzfse", manifest, {});
    EXPECT_EQ(summary.entryCount, 3);
    EXPECT_EQ(summary.fileCount, 2);
    EXPECT_EQ(summary.logicalBytesUsed, 10u);
    EXPECT_FALSE(summary.deletedFileRecoveryInfo);
    // Both pairs carry the same manifest and therefore the same times, so nothing but the key is
    // left to decide the order.
    const std::pair<std::string, BackupEngineSnapshotManifest> a{"a", manifest}, b{"b", manifest};
    EXPECT_TRUE(snapshotPrecedesChronologically(a, b));
    EXPECT_FALSE(snapshotPrecedesChronologically(b, a));
    // An element must not precede itself; sorting with a comparison that broke this would be
    // undefined behaviour.
    EXPECT_FALSE(snapshotPrecedesChronologically(a, a));
}

TEST_F(RestoreBrowser, InstallationOffersWhatRetentionKeepsAndClearsWhatIsNoLongerOffered)
{
    // The three end up in different places: k1 is dropped by retention, k3 by its queued deletion,
    // and k2 alone remains on offer.
    const auto k1 = cache(1), k2 = cache(2), k3 = cache(3);
    // Retention keeps all but the oldest.
    controller->setSnapshotSummaryAnnotation([&](const std::vector<BackupEngineSnapshotSummary>& summaries,
                                                BackupEngineController::Date, const std::set<std::string>& queued) {
        // The queue is passed in as a set of keys, and it is this filter that drops the queued
        // ones. A filter that ignores the set leaves them in the list, as the deletion tests show.
        std::vector<BackupEngineSnapshotSummary> kept;
        for (const auto& summary : summaries)
            if (summary.manifestKey != k1 && !queued.contains(summary.manifestKey))
                kept.push_back(summary);
        return kept;
    });
    // The loaded and the selected snapshot differ on purpose: k2 stays on offer, so its selection
    // can be lost only by way of the loaded k3 going.
    auto state = controller->liveState().get();
    state.backupBrowserLoadedManifestKey = k3;
    state.backupBrowserSelectedManifestKey = k2;
    BackupEngineControllerTestAccess::publishLiveState(*controller, state);
    // Queued before the reload, because the filter receives the queue's keys while the index is
    // being installed.
    BackupEngineControllerTestAccess::snapshotDeletionQueue(*controller).enqueue(k3);
    BackupEngineControllerTestAccess::reloadLocalManifestIndex(*controller);

    EXPECT_EQ(offeredKeys(), (std::vector<std::string>{k2}));
    // The count and the latest key describe the whole index, hidden snapshots included. The
    // finished time follows the newest snapshot on offer, hence 2h from k2 although k3 is the
    // latest key.
    EXPECT_EQ(live().manifestCount, 3);
    EXPECT_EQ(live().latestManifestKey, k3);
    EXPECT_EQ(live().lastBackupFinishedAt, base + 2h);
    EXPECT_EQ(live().lastPublishedSnapshotReason, "scanQueueDrained");
    // The loaded snapshot is queued for deletion: forgetting it forgets the selection too.
    EXPECT_FALSE(live().backupBrowserLoadedManifestKey);
    EXPECT_FALSE(live().backupBrowserSelectedManifestKey);
    EXPECT_EQ(live().backupBrowserStatusDescription, "Select a backup to browse.");

    // During a run the finished time stays while the published figures follow the index.
    state = controller->liveState().get();
    // Running and without a finished time: a reload in this state must not fill the time in from a
    // snapshot of an earlier run.
    state.isRunningBackup = true;
    state.lastBackupFinishedAt.reset();
    BackupEngineControllerTestAccess::publishLiveState(*controller, state);
    // With k3 out of the queue it is offered again, so the published capture time moves to its 3h
    // less one minute while the finished time stays empty.
    BackupEngineControllerTestAccess::snapshotDeletionQueue(*controller).remove(k3);
    BackupEngineControllerTestAccess::reloadLocalManifestIndex(*controller);
    EXPECT_FALSE(live().lastBackupFinishedAt);
    EXPECT_EQ(live().lastPublishedSnapshotCapturedAt, base + 3h - 1min);
}

// The open backup's details follow the list: once a newer backup is published the open one is no longer
// the latest, and the browser's card said "Latest backup" for it until it was opened again.
TEST_F(RestoreBrowser, TheLoadedBackupTakesItsRowAsANewerBackupChangesIt)
{
    const auto k1 = cache(1), k2 = cache(2);
    // Retention as the program words it: the newest is the latest, every other one recent.
    controller->setSnapshotSummaryAnnotation([](const std::vector<BackupEngineSnapshotSummary>& summaries,
                                                BackupEngineController::Date, const std::set<std::string>&) {
        // The summaries arrive as const, so the reasons are written into a copy, which becomes the
        // list on offer.
        auto kept = summaries;
        // For an empty list max_element returns end(), and the loop below then has nothing to
        // compare it with.
        const auto newest = std::max_element(
            kept.begin(), kept.end(), [](const auto& a, const auto& b) { return a.createdAt < b.createdAt; });
        for (auto it = kept.begin(); it != kept.end(); ++it)
            it->retentionReason =
                it == newest ? BackupEngineRetentionReason::latest : BackupEngineRetentionReason::recent;
        return kept;
    });
    BackupEngineControllerTestAccess::reloadLocalManifestIndex(*controller);
    // Loaded while k2 is still the newest, so its details start out as "latest" and the change to
    // "recent" can be seen later.
    test::runSync(browser->loadBrowserSnapshot(k2));
    ASSERT_TRUE(controller->backupBrowserLoadedManifestSummary().get());
    EXPECT_EQ(controller->backupBrowserLoadedManifestSummary().get()->retentionReason,
              BackupEngineRetentionReason::latest);

    // Nothing opens k2 again from here on: the reload alone has to carry the new row over to the
    // loaded backup's details.
    const auto k3 = cache(3);
    BackupEngineControllerTestAccess::reloadLocalManifestIndex(*controller);
    const auto& loaded = controller->backupBrowserLoadedManifestSummary().get();
    // Stops the test when the summary is empty, since the next lines dereference it.
    ASSERT_TRUE(loaded) << "the open backup is still offered";
    EXPECT_EQ(loaded->manifestKey, k2);
    EXPECT_EQ(loaded->retentionReason, BackupEngineRetentionReason::recent);
    EXPECT_EQ(live().backupBrowserLoadedManifestKey, k2);
    EXPECT_EQ(offeredKeys(), (std::vector<std::string>{k3, k2, k1}));
}

// The program's engine installs its cached index as it is built, before the retention that decides what
// is offered is wired to it: from then on the list is what retention keeps, not every cached backup
// until the next reload.
TEST_F(RestoreBrowser, TheRetentionWiredAfterTheIndexWasInstalledDecidesWhatIsOfferedAtOnce)
{
    // All three are cached before a filter exists, as when an engine installs its index while it
    // is being built.
    const auto k1 = cache(1), k2 = cache(2), k3 = cache(3);
    BackupEngineControllerTestAccess::reloadLocalManifestIndex(*controller);
    ASSERT_EQ(offeredKeys(), (std::vector<std::string>{k3, k2, k1})) << "no retention yet: every backup";
    // Selects the backup that the filter will drop, without loading one, so the clearing of a
    // selection is seen on its own.
    auto state = controller->liveState().get();
    state.backupBrowserSelectedManifestKey = k1;
    BackupEngineControllerTestAccess::publishLiveState(*controller, state);
    // Retention keeps all but the oldest.
    controller->setSnapshotSummaryAnnotation([&](const std::vector<BackupEngineSnapshotSummary>& summaries,
                                                 BackupEngineController::Date, const std::set<std::string>&) {
        std::vector<BackupEngineSnapshotSummary> kept;
        for (const auto& summary : summaries)
            if (summary.manifestKey != k1)
                kept.push_back(summary);
        return kept;
    });
    // There is no reload between setting the filter and this check: setting it must apply it to
    // the index already installed.
    EXPECT_EQ(offeredKeys(), (std::vector<std::string>{k3, k2}));
    // The filter narrows the list and not the index, so the count stays at 3 with two backups on
    // offer.
    EXPECT_EQ(live().manifestCount, 3);
    EXPECT_EQ(live().latestManifestKey, k3);
    EXPECT_FALSE(live().backupBrowserSelectedManifestKey) << "the backup no longer offered is not chosen";
}

TEST_F(RestoreBrowser, ThePublishStageRecordFollowsTheNewestSnapshotAndGoesOnlyWithNothingInFlight)
{
    // The directory is there to be left out of the figures: one file and 10 bytes are expected,
    // not two entries.
    const auto k1 = cache(1, {entryAt("/a", Kind::file, 10), entryAt("/d", Kind::directory)});
    BackupEngineControllerTestAccess::reloadLocalManifestIndex(*controller);
    // A snapshot found without a record of its stage gets one with its own figures and no batch counts.
    ASSERT_TRUE(live().lastCompletedPublishToHostsStageRecord);
    // Fields not set here keep their defaults, and the comparison covers the whole record, so a
    // batch count made up for a found snapshot would fail it.
    BackupEngineLastPublishToHostsStageRecord expected;
    expected.finishedAt = base + 1h;
    expected.publishReason = "scanQueueDrained";
    expected.manifestKey = k1;
    expected.snapshotBytesUsed = 10;
    expected.snapshotFileCount = 1;
    EXPECT_EQ(*live().lastCompletedPublishToHostsStageRecord, expected);

    // The record of the stage that published the newest snapshot stays as it is; a newer snapshot replaces
    // it.
    auto state = controller->liveState().get();
    // The 4 marks the record as one written by a real stage. A reload with the same newest
    // snapshot must keep it; a record rebuilt from the manifest would show 0.
    state.lastCompletedPublishToHostsStageRecord->uploadedFileCount = 4;
    BackupEngineControllerTestAccess::publishLiveState(*controller, state);
    BackupEngineControllerTestAccess::reloadLocalManifestIndex(*controller);
    EXPECT_EQ(live().lastCompletedPublishToHostsStageRecord->uploadedFileCount, 4);
    // The new record must start from nothing: carrying the 4 over would credit the second snapshot
    // with uploads of the first.
    const auto k2 = cache(2);
    BackupEngineControllerTestAccess::reloadLocalManifestIndex(*controller);
    EXPECT_EQ(live().lastCompletedPublishToHostsStageRecord->manifestKey, k2);
    EXPECT_EQ(live().lastCompletedPublishToHostsStageRecord->uploadedFileCount, 0);

    // With nothing offered, a batch still in flight keeps both records; once nothing is left they go.
    controller->setSnapshotSummaryAnnotation(
        [](const std::vector<BackupEngineSnapshotSummary>&, BackupEngineController::Date,
           const std::set<std::string>&) { return std::vector<BackupEngineSnapshotSummary>{}; });
    state = controller->liveState().get();
    // One payload file left counts as a batch in flight. That alone keeps both records although
    // the filter above now offers no snapshot.
    state.currentFlowRemainingPayloadFileCount = 1;
    state.lastCompletedPendingSnapshotStageRecord = BackupEngineLastPendingSnapshotStageRecord{};
    BackupEngineControllerTestAccess::publishLiveState(*controller, state);
    BackupEngineControllerTestAccess::reloadLocalManifestIndex(*controller);
    EXPECT_TRUE(live().lastCompletedPublishToHostsStageRecord);
    EXPECT_TRUE(live().lastCompletedPendingSnapshotStageRecord);
    state = controller->liveState().get();
    // The sole change from the step before is 1 to 0, so the loss of both records can be put down
    // to the batch having ended.
    state.currentFlowRemainingPayloadFileCount = 0;
    BackupEngineControllerTestAccess::publishLiveState(*controller, state);
    BackupEngineControllerTestAccess::reloadLocalManifestIndex(*controller);
    EXPECT_FALSE(live().lastCompletedPublishToHostsStageRecord);
    EXPECT_FALSE(live().lastCompletedPendingSnapshotStageRecord);
}

TEST_F(RestoreBrowser, TheBackgroundReadInstallsTheCacheOrRecordsItsFault)
{
    const auto key = cache(1);
    // Takes the asynchronous route to the index, where most tests here use the direct reload; on
    // success both must end with the same list.
    test::runSync(controller->reloadSnapshotSummaries());
    EXPECT_EQ(offeredKeys(), (std::vector<std::string>{key}));
    // Taken after the good read, so an unchanged value later proves that the failed read installed
    // nothing, not even a partial index.
    const auto revision = BackupEngineControllerTestAccess::manifestIndex(*controller).revision();
    // The name has the form of a manifest key, so the reader takes the file for a manifest and
    // fails on its contents instead of passing over it.
    test::writeFileBytes(BackupEngineControllerTestAccess::manifestCacheDirectoryURL(*controller) /
                             "manifest_20990101000000_Z.json.lzfse",
                         std::string_view("not a manifest"));
    // One unreadable file fails the whole read. The caller gets the error, the fault is recorded
    // for the cache, and the earlier list stays on offer.
    EXPECT_THROW(test::runSync(controller->reloadSnapshotSummaries()), std::exception);
    EXPECT_EQ(BackupEngineControllerTestAccess::manifestIndex(*controller).revision(), revision);
    EXPECT_TRUE(BackupEngineControllerTestAccess::persistedStateSafetyFaults(*controller)
                    .contains(BackupEnginePersistedStateSafetyFaultKind::manifestCache));
    EXPECT_EQ(offeredKeys(), (std::vector<std::string>{key}));
}

TEST_F(RestoreBrowser, RefreshFallsBackToTheCacheAndWordsEachState)
{
    // Each row gives whether transfers are blocked, how many manifests are cached, and the wording
    // and presentation the refresh must end in.
    struct Row {
        bool blocks;
        int cachedSnapshots;
        std::string status;
        Case presentation;
    };
    const std::vector<Row> rows = {
        {true, 2, "Showing cached backups while Ziz3 Oreve is paused.", Case::showingCachedBackupsWhilePaused},
        {true, 0, "Ziz3 Oreve is paused. No cached backups are available.", Case::pausedWithoutCachedBackups},
        // With a usable network and a non-empty index the daemon is never asked (there is none here).
        {false, 1, "Select a backup to browse.", Case::chooseSource},
    };
    for (const auto& row : rows) {
        // Both steps are needed between rows: removing the directory clears the files, and marking
        // the index makes the refresh read the disk again instead of answering from the previous
        // row's manifests.
        fs::remove_all(BackupEngineControllerTestAccess::manifestCacheDirectoryURL(*controller));
        BackupEngineControllerTestAccess::manifestIndex(*controller).markNeedsDiskRefresh();
        for (int i = 0; i < row.cachedSnapshots; ++i)
            cache(i + 1);
        blocksTransfers = row.blocks;
        test::runSync(browser->refreshBrowserSnapshots());
        EXPECT_EQ(live().backupBrowserStatusDescription, row.status);
        EXPECT_EQ(live().backupBrowserPresentationState.kind, row.presentation);
        EXPECT_EQ(offeredKeys().size(), static_cast<std::size_t>(row.cachedSnapshots));
        // The loading mark has to be cleared whichever way the refresh ends; the failing refresh
        // below checks the same.
        EXPECT_FALSE(live().isBackupBrowserLoadingSnapshots);
    }

    // An empty index needs the daemon; without one the refresh fails and says so.
    fs::remove_all(BackupEngineControllerTestAccess::manifestCacheDirectoryURL(*controller));
    BackupEngineControllerTestAccess::manifestIndex(*controller).markNeedsDiskRefresh();
    blocksTransfers = false;
    // The error reaches the caller as well as the browser: the text caught here must be the very
    // one published as the browser's error description.
    const auto text = test::failureTextOf([&] { test::runSync(browser->refreshBrowserSnapshots()); });
    EXPECT_EQ(text, "Ziz3 Oreve could not become ready for backup. Ziz3 Oreve is not available to the backup engine.");
    EXPECT_EQ(live().backupBrowserStatusDescription, "Failed to load backups.");
    EXPECT_EQ(live().backupBrowserStatusCondition, Condition::backupListUnavailable);
    EXPECT_EQ(live().backupBrowserErrorDescription, text);
    EXPECT_FALSE(live().isBackupBrowserLoadingSnapshots);
}

TEST_F(RestoreBrowser, LoadingSelectingAndTheRestoreAction)
{
    // "Documents 2" begins with the same letters as "Documents", so a selection that matched by
    // plain text prefix would wrongly take it in with its neighbour.
    const auto key = cache(1, {entryAt("/Users", Kind::directory), entryAt("/Users/ann", Kind::directory),
                                entryAt("/Users/ann/Documents", Kind::directory),
                                entryAt("/Users/ann/Documents/a.txt", Kind::file, 3),
                                entryAt("/Users/ann/Documents 2", Kind::directory),
                                entryAt("/Users/ann/Documents 2/b.txt", Kind::file, 4)});
    const auto empty = cache(2);
    // A key without a cached manifest is refused by name before a snapshot has been loaded.
    EXPECT_EQ(test::failureTextOf([&] { test::runSync(browser->loadBrowserSnapshot("manifest_none.json.lzfse")); }),
              "The snapshot manifest manifest_none.json.lzfse could not be found.");

    test::runSync(browser->loadBrowserSnapshot(key));
    EXPECT_EQ(live().backupBrowserStatusDescription, "Loaded " + formatCompactLocalTimestamp(base + 1h) + ".");
    EXPECT_EQ(live().backupBrowserPresentationState, BackupEngineBrowserPresentationState::sourceLoaded(base + 1h));
    EXPECT_EQ(live().backupBrowserLoadedManifestKey, key);
    EXPECT_FALSE(live().isBackupBrowserLoadingTree);
    // Path and depth are compared together, since the window needs both to draw a row at the right
    // level.
    std::vector<std::pair<std::string, std::int64_t>> rows;
    for (const auto& row : controller->backupBrowser().backupBrowserVisibleRows.get())
        rows.emplace_back(row.path, row.depth);
    // After a load the root alone is open, so of the six entries just "/Users" shows beneath it.
    EXPECT_EQ(rows, (std::vector<std::pair<std::string, std::int64_t>>{{"/", 0}, {"/Users", 1}}));

    // A selection of every restorable path is the loaded list itself, not a copy of it.
    struct Choice {
        // Holds the paths handed to the browser, the paths it must select, the wording, and
        // whether the result must share storage with the loaded list.
        std::vector<std::string> chosen;
        std::vector<std::string> selected;
        std::string status;
        bool isTheLoadedList = false;
    };
    // Sorted by bytes, not by folder: a space (0x20) comes before a slash (0x2F), so "Documents 2"
    // and its file stand before "Documents/a.txt". The expected selections below keep this order.
    const std::vector<std::string> every = {"/Users", "/Users/ann", "/Users/ann/Documents", "/Users/ann/Documents 2",
                                            "/Users/ann/Documents 2/b.txt", "/Users/ann/Documents/a.txt"};
    // Choosing a folder takes the folder and all below it, so "Documents" gives 2 paths and "/"
    // gives all 6. Unknown paths add nothing, dot segments are resolved before matching, and
    // choosing "/Users/ann" leaves out just "/Users", which makes 5.
    const std::vector<Choice> choices = {
        {{"/Users/ann/Documents"}, {"/Users/ann/Documents", "/Users/ann/Documents/a.txt"}, "Selected 2 item(s) for restore."},
        {{"/"}, every, "Selected 6 item(s) for restore.", true},
        {{"/Other/x"}, {}, "Select files or folders to restore."},
        {{"/Users/ann/../ann/Documents 2/b.txt"}, {"/Users/ann/Documents 2/b.txt"}, "Selected 1 item(s) for restore."},
        // Overlapping choices, out of order: each path once, in order.
        {{"/Users/ann/Documents 2", "/Users/ann/Documents/a.txt", "/Users/ann/Documents"},
         {"/Users/ann/Documents", "/Users/ann/Documents 2", "/Users/ann/Documents 2/b.txt", "/Users/ann/Documents/a.txt"},
         "Selected 4 item(s) for restore."},
        {{"/Users/ann", "/Users", "/Users/ann/Documents/a.txt"}, every, "Selected 6 item(s) for restore.", true},
        {{"/Users/ann", "/Other/x"}, {every.begin() + 1, every.end()}, "Selected 5 item(s) for restore."},
    };
    for (const auto& choice : choices) {
        SCOPED_TRACE(choice.chosen[0]);
        // Each call replaces the earlier selection, so the choices do not add up from one round to
        // the next.
        browser->updateBrowserSelection(choice.chosen);
        EXPECT_EQ(live().backupBrowserSelectedPaths, choice.selected);
        EXPECT_EQ(live().backupBrowserStatusDescription, choice.status);
        // Compares where the two lists begin, not what they hold: an equal copy has other storage
        // and would fail. It must also differ for a partial selection.
        EXPECT_EQ(live().backupBrowserSelectedPaths.begin() ==
                      BackupEngineControllerTestAccess::loadedBrowserSnapshot(*controller)
                          .restorableEntryPaths()
                          .begin(),
                  choice.isTheLoadedList);
    }

    // Asking to open a file changes nothing, so the two rows stay. Opening "/Users" adds its one
    // child, the third row, and closing it takes that row away again.
    browser->expandBrowserDirectory("/Users/ann/Documents/a.txt");
    EXPECT_EQ(controller->backupBrowser().backupBrowserVisibleRows.get().size(), 2u);
    browser->expandBrowserDirectory("/Users");
    EXPECT_EQ(controller->backupBrowser().backupBrowserVisibleRows.get().size(), 3u);
    browser->collapseBrowserDirectory("/Users");
    EXPECT_EQ(controller->backupBrowser().backupBrowserVisibleRows.get().size(), 2u);

    // A destination of blanks counts as none, and without a destination the restore action stays
    // off even though paths are selected.
    browser->setBrowserDestinationPath(" \n ");
    EXPECT_FALSE(live().backupBrowserDestinationPath);
    EXPECT_FALSE(browser->canRestoreSelectedBrowserItems());
    // The path is normalised before it is stored: "out/." must come back as "out". With a
    // selection and a destination the restore becomes available.
    browser->setBrowserDestinationPath((folder.path() / "out/.").string());
    EXPECT_EQ(live().backupBrowserDestinationPath, (folder.path() / "out").string());
    EXPECT_TRUE(browser->canRestoreSelectedBrowserItems());
    EXPECT_TRUE(browser->canDeleteBrowserSnapshot());
    // A snapshot already waiting for deletion cannot be deleted once more. The key is taken out
    // again afterwards so that the later steps run with an empty queue.
    BackupEngineControllerTestAccess::snapshotDeletionQueue(*controller).enqueue(key);
    EXPECT_FALSE(browser->canDeleteBrowserSnapshot());
    BackupEngineControllerTestAccess::snapshotDeletionQueue(*controller).remove(key);

    // Without an internet usage approval the restore is refused, and the browser says so.
    const auto text = test::failureTextOf([&] { test::runSync(browser->restoreSelectedBrowserItems(folder.path() / "out")); });
    // The refusal is shown in three fields: a fixed status line, a condition for code to test, and
    // the full error text that the caller also received.
    EXPECT_EQ(live().backupBrowserStatusDescription, "Restore failed.");
    EXPECT_EQ(live().backupBrowserStatusCondition, Condition::restoreFailed);
    EXPECT_EQ(live().backupBrowserErrorDescription, text);

    // Loading a manifest without entries succeeds and becomes the loaded one. It must also drop
    // the selection made in the previous snapshot, whose paths do not exist in this one.
    test::runSync(browser->loadBrowserSnapshot(empty));
    EXPECT_EQ(live().backupBrowserStatusDescription, "This backup does not contain any browsable entries.");
    EXPECT_EQ(live().backupBrowserLoadedManifestKey, empty);
    EXPECT_TRUE(live().backupBrowserSelectedPaths.empty());
    // The search lists cover cached snapshots by key, so the first one is still found with its 6
    // paths while the empty one is loaded.
    EXPECT_EQ(browser->browserSearchEntryPathsByManifestKey().at(key).size(), 6u);
}

TEST_F(RestoreBrowser, AnOvertakenLoadLeavesNoTrace)
{
    const auto first = cache(1, {entryAt("/first", Kind::file, 1)});
    const auto second = cache(2, {entryAt("/second", Kind::file, 1)});
    BackupEngineControllerTestAccess::reloadLocalManifestIndex(*controller);
    // The first load waits for its preparation while the second one starts and finishes.
    test::runSync([&]() -> QCoro::Task<void> {
        // A QCoro task starts running when it is called, so both loads are under way before the
        // first co_await. The lambda's captures live in the closure, which lasts until runSync
        // returns.
        auto a = browser->loadBrowserSnapshot(first);
        auto b = browser->loadBrowserSnapshot(second);
        // The second is awaited first to see it installed. The first is then run to its end, since
        // a stale load could do its damage at that point.
        co_await std::move(b);
        EXPECT_EQ(live().backupBrowserLoadedManifestKey, second);
        co_await std::move(a);
    }());
    EXPECT_EQ(live().backupBrowserLoadedManifestKey, second);
    // The key alone would not show a mixture, so the paths are checked too: they must come from
    // the second manifest.
    EXPECT_EQ(BackupEngineControllerTestAccess::loadedBrowserSnapshot(*controller).restorableEntryPaths(),
              (std::vector<std::string>{"/second"}));
    EXPECT_FALSE(live().isBackupBrowserLoadingTree);
}

// Resetting the run state for another setup (an archived one, or a restored configuration loading)
// leaves the browser showing nothing of the setup it replaces, and a load begun before the reset
// installs nothing of it afterwards.
TEST_F(RestoreBrowser, AResetEmptiesTheBrowserAndALoadUnderWayInstallsNothing)
{
    const auto first = cache(1, {entryAt("/Users", Kind::directory), entryAt("/Users/a.txt", Kind::file, 3)});
    const auto second = cache(2, {entryAt("/second", Kind::file, 1)});
    BackupEngineControllerTestAccess::reloadLocalManifestIndex(*controller);
    // Kept as a reference so that the checks below read the present values of the tree each time
    // they run.
    const auto& tree = controller->backupBrowser();
    // Covers the tree, the list of backups, the loaded summary, the restorable paths and the
    // loaded key together, since a remnant in one of them would still show the old setup.
    const auto expectEmptied = [&] {
        EXPECT_TRUE(tree.backupBrowserTreeRoots.get().empty());
        EXPECT_TRUE(tree.backupBrowserVisibleRows.get().empty());
        EXPECT_TRUE(tree.backupBrowserDirectoryPaths.get().empty());
        EXPECT_TRUE(tree.backupBrowserExpandedDirectoryPaths.get().empty());
        EXPECT_TRUE(controller->backupBrowserSnapshotSummaries().get().empty());
        EXPECT_FALSE(controller->backupBrowserLoadedManifestSummary().get());
        EXPECT_TRUE(BackupEngineControllerTestAccess::loadedBrowserSnapshot(*controller)
                        .restorableEntryPaths()
                        .empty());
        EXPECT_FALSE(live().backupBrowserLoadedManifestKey);
    };

    test::runSync(browser->loadBrowserSnapshot(first));
    // These checks make the later ones mean something: emptiness after the reset proves nothing
    // unless each part was filled before it.
    ASSERT_FALSE(tree.backupBrowserVisibleRows.get().empty());
    ASSERT_FALSE(tree.backupBrowserDirectoryPaths.get().empty());
    ASSERT_FALSE(tree.backupBrowserExpandedDirectoryPaths.get().empty());
    ASSERT_FALSE(controller->backupBrowserSnapshotSummaries().get().empty());
    ASSERT_TRUE(controller->backupBrowserLoadedManifestSummary().get());
    // Read before the reset, which must raise it by exactly one, even though no new load has
    // begun.
    const auto generation = tree.backupBrowserLoadGeneration.get();
    controller->resetRunState("Loading restored backup configuration.");
    EXPECT_EQ(tree.backupBrowserLoadGeneration.get(), generation + 1);
    expectEmptied();
    EXPECT_EQ(live().activityDescription, "Loading restored backup configuration.");

    // A load waiting for its preparation when the reset comes.
    test::runSync([&]() -> QCoro::Task<void> {
        // The load has started but not finished when the reset comes. Awaiting it afterwards gives
        // it every chance to install its result.
        auto load = browser->loadBrowserSnapshot(second);
        controller->resetRunState("Recovery Lab archived local backup state.");
        co_await std::move(load);
    }());
    // Both manifests are still in the cache directory, so an empty browser here shows that the
    // late load held back, not that it had nothing to read.
    expectEmptied();
}

// A second load of the loaded snapshot takes the manifest the first decoded instead of reading the cache
// file again, but only while that file is the one it was read from (and only for that key). The loaded
// copy here lacks an entry the file has, so which one served shows in the tree and the restorable paths.
// A manifest read from the file is kept only when the manifest index does not hold one of the same
// bytes; otherwise the restore reads the index's, and the browser keeps no second copy.
TEST_F(RestoreBrowser, ASecondLoadTakesTheDecodedManifestOnlyWhileItsCacheFileIsUnchanged)
{
    // The second entry tells the sources apart: it is removed from the planted copy below, so a
    // result that contains it was not served from that copy.
    const std::vector<BackupEngineSnapshotEntry> entries = {entryAt("/kept", Kind::file, 1),
                                                            entryAt("/only-in-file", Kind::file, 2)};
    const auto key = cache(1, entries);
    const fs::path cacheFile =
        BackupEngineControllerTestAccess::manifestCacheDirectoryURL(*controller).lexically_normal() / key;
    // The first load also fills the index, which the cases that expect the index to serve depend
    // on.
    test::runSync(browser->loadBrowserSnapshot(key));
    // The index holds the manifest of the file's bytes: the browser kept only the paths.
    EXPECT_FALSE(BackupEngineControllerTestAccess::loadedBrowserSnapshot(*controller).manifest());
    EXPECT_EQ(BackupEngineControllerTestAccess::loadedBrowserSnapshot(*controller).restorableEntryPaths(),
              (std::vector<std::string>{"/kept", "/only-in-file"}));
    auto partial = BackupEngineControllerTestAccess::loadCachedManifest(*controller, key);
    std::erase_if(partial.entries, [](const auto& e) { return e.path == "/only-in-file"; });

    // Names the three sources: the copy planted in the loaded snapshot, the manifest index, or the
    // cache file read anew with the browser keeping the result.
    enum class Served { loaded, index, browser };
    const struct {
        // The order of the cases matters. The last one leaves other bytes in the file than the
        // index decoded, so a case that expects the index could not follow it.
        std::string name;
        std::string loadedKey;
        int rewritesCacheFile; // after the first load: 0 no, 1 the same bytes in another file, 2 other bytes
        Served served;
    } cases[] = {{"unchanged", key, 0, Served::loaded},
                 {"rewritten", key, 1, Served::index},
                 {"another key", "manifest_20270109000000_K.json.lzfse", 0, Served::index},
                 {"other bytes", key, 2, Served::browser}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Plants the shortened copy with the identity the file has now, before a rewrite. If the
        // file is then replaced, this identity is out of date and the copy must not be used.
        BackupEngineControllerTestAccess::loadedBrowserSnapshot(*controller)
            .load(std::make_shared<const BackupEngineSnapshotManifest>(partial),
                  std::vector<std::string>{"/kept"}, c.loadedKey, cachedManifestFileIdentity(cacheFile));
        if (c.rewritesCacheFile != 0) {
            // Starting from the shortened copy keeps the dates and the reason, so with the entries
            // put back it encodes to the same bytes as the original file.
            BackupEngineSnapshotManifest full = partial;
            full.entries = entries;
            // Changes the bytes but not the entries, so the paths expected from the file stay the
            // same while the index no longer holds a manifest of these bytes.
            if (c.rewritesCacheFile == 2)
                full.sourceRoots = {"/"};
            // Removed first so that the write makes a new file, as a replaced cache file would be.
            fs::remove(cacheFile);
            BackupEngineControllerTestAccess::writeCachedManifest(*controller, encodeManifestForStorage(full),
                                                                  key);
            // A new file may get the old one's inode within the same clock tick: its time tells it apart.
            fs::last_write_time(cacheFile, fs::last_write_time(cacheFile) - std::chrono::hours(1));
        }
        test::runSync(browser->loadBrowserSnapshot(key));
        // One path means the planted copy served. Two paths mean the index or the file did, and
        // the checks further down tell those two apart.
        const std::vector<std::string> expected = c.served == Served::loaded
                                                      ? std::vector<std::string>{"/kept"}
                                                      : std::vector<std::string>{"/kept", "/only-in-file"};
        EXPECT_EQ(BackupEngineControllerTestAccess::loadedBrowserSnapshot(*controller).restorableEntryPaths(),
                  expected);
        // Both entries are files at the top level, so the root is the one directory, whichever
        // source served.
        EXPECT_EQ(controller->backupBrowser().backupBrowserDirectoryPaths.get(),
                  (std::set<std::string>{"/"}));
        EXPECT_EQ(live().backupBrowserLoadedManifestKey, key);
        EXPECT_FALSE(live().isBackupBrowserLoadingTree);
        // The manifest that served is where the restore and the next load find it.
        const auto loaded = BackupEngineControllerTestAccess::loadedBrowserSnapshot(*controller)
                                .manifestStillCachedAs(key, cacheFile);
        // May be null when the index has no manifest matching the file, so it is tested before it
        // is read.
        const auto* indexed =
            BackupEngineControllerTestAccess::manifestIndex(*controller).installedManifestStillCached(key);
        // When the index served, the browser must not hold a second manifest; in the other two
        // cases it must hold the one it showed. The entry count confirms that it is the right one:
        // 1 for the planted copy, 2 for the file.
        if (c.served == Served::index) {
            EXPECT_EQ(loaded, nullptr);
            ASSERT_NE(indexed, nullptr);
            EXPECT_EQ(indexed->entries.size(), expected.size());
        } else {
            ASSERT_NE(loaded, nullptr);
            EXPECT_EQ(loaded->entries.size(), expected.size());
        }
    }
}

// Supplies just a reconciliation check that passes. The remote calls stay unset, so the requests
// refused, queued or deferred here have to be settled before such a call is needed.
struct SnapshotDeletionAdmission : RestoreBrowser {
    BackupEngineSnapshotDeletionServices services()
    {
        BackupEngineSnapshotDeletionServices s;
        s.requireReconciledWarpState = [](const std::string&) {};
        return s;
    }
};

TEST_F(SnapshotDeletionAdmission, RefusalsQueueingAndDeferralsTouchNoRemoteData)
{
    // A manifest in the index gives the key a row and a date, which the wording after the queued
    // request depends on.
    const auto key = cache(1);
    BackupEngineControllerTestAccess::reloadLocalManifestIndex(*controller);
    BackupEngineSnapshotDeletion deletion(snapshotDeletionNeeds(*controller), *operationGate, services());

    // A running backup: refused, gate free, nothing queued.
    auto state = controller->liveState().get();
    // This one copy of the state is used twice, with the flag set for the refusal and cleared
    // again for the requests that follow.
    state.isRunningBackup = true;
    BackupEngineControllerTestAccess::publishLiveState(*controller, state);
    EXPECT_EQ(test::failureTextOf([&] { test::runSync(deletion.deleteSnapshot(key, false)); }),
              "A backup run is already active.");
    EXPECT_TRUE(BackupEngineControllerTestAccess::snapshotDeletionQueue(*controller).empty());
    // A refusal must leave the gate idle, or the requests after it would find an operation still
    // active.
    EXPECT_EQ(operationGate->state().activeKind, TessellariumOperationKind::idle);
    state.isRunningBackup = false;
    BackupEngineControllerTestAccess::publishLiveState(*controller, state);

    // A browser request only queues: the snapshot is still stored, so it stays offered, marked as waiting.
    const auto queued = test::runSync(deletion.deleteSnapshot(key, false));
    EXPECT_TRUE(queued.deletionDeferred);
    EXPECT_TRUE(queued.metadataCleanupDeferred);
    EXPECT_EQ(queued.deletionDeferredReason, "Protected storage cleanup continues in the background.");
    // The queue is checked in the settings and not just in memory, as that stored list is what
    // outlasts the controller.
    EXPECT_EQ(settings.stringArray(BackupEngineController::kPendingSnapshotDeletionKey),
              (std::optional<std::vector<std::string>>(std::vector<std::string>{key})));
    EXPECT_EQ(offeredKeys(), (std::vector<std::string>{key}));
    EXPECT_EQ(pendingKeys(), (std::vector<std::string>{key}));
    EXPECT_EQ(live().backupBrowserStatusDescription,
              "Deleted " + formatCompactLocalTimestamp(base + 1h) + ". Select another backup to browse.");
    EXPECT_EQ(live().activityDescription, "Deleted " + formatCompactLocalTimestamp(base + 1h) +
                                              " from Restore; protected storage cleanup will finish in the background.");

    // An unknown key is titled "selected backup"; an unfinished compaction defers a performing call.
    const auto other = cache(2);
    BackupEngineControllerTestAccess::reloadLocalManifestIndex(*controller);
    // A held journal stands for a compaction that has not finished. Deleting shared data has to
    // wait for it, even in a call that asks for the removal itself.
    BackupEngineControllerTestAccess::compactionJournal(*controller)
        .hold(BackupEngineCompactionJournalState{});
    const auto deferred = test::runSync(deletion.deleteSnapshot("manifest_20990101000000_Z.json.lzfse", true, 2, 5, true));
    EXPECT_EQ(deferred.deletionDeferredReason,
              "Waiting for background storage optimization recovery before deleting shared Ziz3 Oreve data.");
    EXPECT_EQ(live().backupBrowserStatusDescription, "Deleted selected backup. Select another backup to browse.");
    // The unknown key has no manifest and therefore no row, so the earlier key remains the one
    // marked as waiting.
    EXPECT_EQ(offeredKeys(), (std::vector<std::string>{other, key}));
    EXPECT_EQ(pendingKeys(), (std::vector<std::string>{key}));
    EXPECT_EQ(operationGate->state().activeKind, TessellariumOperationKind::idle);

    // Under the owner freeze nothing changes.
    TessellariumOwnerMutationFreezeGate frozen(std::nullopt);
    // Shares the settings with the first controller, so a key written to the queue in spite of the
    // freeze would show in the comparison below.
    BackupEngineController frozenController(settings, environment, frozen, coordinator, true);
    BackupEngineSnapshotDeletion frozenDeletion(snapshotDeletionNeeds(frozenController), *operationGate,
                                                services());
    // Not empty at this point, as earlier requests are still queued. The stored list must stay
    // exactly as it is, with nothing added or dropped.
    const auto before = settings.stringArray(BackupEngineController::kPendingSnapshotDeletionKey);
    EXPECT_EQ(test::failureTextOf([&] { test::runSync(frozenDeletion.deleteSnapshot(other, false)); }),
              "Fresh Installation owner freeze failed. Deleting a Backup is unavailable while the exact Fresh "
              "Installation transaction preserves owner state.");
    EXPECT_EQ(settings.stringArray(BackupEngineController::kPendingSnapshotDeletionKey), before);
}

// The background job: it waits while other work runs or has just ended, and a deletion that fails stops
// the run with every key still queued.
TEST_F(SnapshotDeletionAdmission, TheBackgroundJobWaitsForQuietAndStopsAtAFailure)
{
    using Outcome = BackupEnginePendingSnapshotDeletionJobOutcome;
    auto s = services();
    // The co_return after the throw is never reached, but it makes the lambda a coroutine: the
    // error is then kept in the task and comes out where it is awaited, as with a real listing,
    // instead of at the call.
    s.loadLocalManifestIndex = []() -> QCoro::Task<std::vector<std::string>> {
        throw BackupEngineError::stageFailed("Listing", "The bucket could not be listed.");
        co_return {};
    };
    BackupEngineSnapshotDeletion deletion(snapshotDeletionNeeds(*controller), *operationGate, s);
    // Each call is one complete run of the job on the same deletion and gate, so the outcomes
    // below differ by nothing but the queue, the live state and the clock.
    const auto run = [&] {
        return test::runSync(
            runPendingSnapshotDeletionJob(pendingSnapshotDeletionJobNeeds(*controller), *operationGate, deletion, {}));
    };
    // Run while the queue is empty, which must be answered first, without looking at the listing
    // that would throw.
    EXPECT_EQ(run().outcome, Outcome::nothingQueued);

    // Queued below in reverse order, so that the order in which the job takes them can be told
    // from the order of the requests.
    const auto first = cache(1), second = cache(2);
    BackupEngineControllerTestAccess::reloadLocalManifestIndex(*controller);
    (void)test::runSync(deletion.deleteSnapshot(second, false));
    (void)test::runSync(deletion.deleteSnapshot(first, false));

    auto state = controller->liveState().get();
    // Other work is checked before the settling time: at this moment both reasons to wait hold,
    // and the answer is busy.
    state.isRestoring = true;
    BackupEngineControllerTestAccess::publishLiveState(*controller, state);
    EXPECT_EQ(run().outcome, Outcome::busy);
    state.isRestoring = false;
    BackupEngineControllerTestAccess::publishLiveState(*controller, state);
    // Queueing was foreground work at the gate: the job lets it settle for 30 s.
    EXPECT_EQ(run().outcome, Outcome::coolingDown);

    // One second past the 30 s, so the job may start without the test having to wait in real time.
    clock->advance(std::chrono::seconds(31));
    const auto ran = run();
    EXPECT_EQ(ran, (BackupEnginePendingSnapshotDeletionJobResult{Outcome::ran, 1}));
    // The failure must drop neither key: the one that was tried stays for another run, as does the
    // one never reached.
    const auto& queued = BackupEngineControllerTestAccess::snapshotDeletionQueue(*controller).keys();
    EXPECT_EQ(queued, (std::set<std::string>{first, second}));
    // The queue is an ordered set, so the smaller key is tried first, here the first backup
    // although it was queued last. The log store is shared, so the entry is searched for and not
    // expected at a fixed position.
    bool logged = false;
    for (const auto& entry : TessellariumActivityLogStore::shared().entries())
        logged = logged || entry.message.starts_with("Background snapshot deletion for " + std::min(first, second) +
                                                     " remains queued safely: ");
    EXPECT_TRUE(logged);
}

TEST_F(SnapshotDeletionAdmission, AFailedRunKeepsTheKeyQueuedAndSaysSo)
{
    // Deletes with the default arguments, which perform the removal at once, unlike the queueing
    // calls with false above.
    const auto key = cache(1);
    BackupEngineControllerTestAccess::reloadLocalManifestIndex(*controller);
    auto s = services();
    // The listing is the one service that fails. The others are all present and do nothing, so the
    // error cannot come from a missing one.
    s.loadLocalManifestIndex = []() -> QCoro::Task<std::vector<std::string>> {
        throw BackupEngineError::stageFailed("Listing", "The bucket could not be listed.");
        co_return {};
    };
    s.preflightSnapshotDeletion = []() -> QCoro::Task<std::set<std::string>> { co_return {}; };
    s.warpReferencedBackupPayloadKeys = [] { return std::set<std::string>{}; };
    s.deleteBackupBucketObject = [](std::string) -> QCoro::Task<void> { co_return; };
    s.deleteObject = [](std::string) -> QCoro::Task<void> { co_return; };
    s.listRecoveryBundleKeys = []() -> QCoro::Task<std::vector<std::string>> { co_return {}; };
    s.listBackupObjects = []() -> QCoro::Task<std::vector<std::string>> { co_return {}; };
    s.refreshSeedRecoveryCheckpoint = [](std::string) -> QCoro::Task<void> { co_return; };
    BackupEngineSnapshotDeletion deletion(snapshotDeletionNeeds(*controller), *operationGate, s);
    EXPECT_EQ(test::failureTextOf([&] { test::runSync(deletion.deleteSnapshot(key)); }),
              "Listing failed. The bucket could not be listed.");
    // The key was not queued before the call. The deletion puts it there itself, so that a failure
    // leaves something to take up again.
    EXPECT_TRUE(BackupEngineControllerTestAccess::snapshotDeletionQueue(*controller).contains(key));
    EXPECT_EQ(live().backupBrowserStatusDescription, "Backup deletion failed.");
    EXPECT_EQ(live().backupBrowserPresentationState.kind, Case::diagnosticOnly);
    EXPECT_EQ(live().backupBrowserStatusCondition, Condition::deletionFailed);
    // Both the browser's deleting mark and the gate must be released after an error, otherwise the
    // next deletion would be refused as busy.
    EXPECT_FALSE(live().isBackupBrowserDeletingSnapshot);
    EXPECT_EQ(operationGate->state().activeKind, TessellariumOperationKind::idle);
}

} // namespace
} // namespace tess

namespace tess {
namespace {

// Keeps a small bucket in memory, so a deletion can run through and its effect be read from what
// is left. The vectors record the calls for later comparison.
struct SnapshotDeletionCompletion : SnapshotDeletionAdmission {
    // Manifest keys as the listing service reports them; a key missing here makes its snapshot
    // count as already absent.
    std::vector<std::string> listed;
    // Every stored object, manifests and payloads alike, in the order they were added.
    std::vector<std::string> bucket;
    std::vector<std::string> checkpointReasons;
    // One list of kept keys for each clean-up call, including a call that then fails.
    std::vector<std::vector<std::string>> cleanups;
    // When set, the clean-up fails with this text after it has recorded the call.
    std::optional<std::string> cleanupFailure;

    // Gives a fresh set of services, but all sets work on the members of this fixture. A second
    // deletion therefore sees what the first one left in the bucket.
    BackupEngineSnapshotDeletionServices fakes()
    {
        auto s = services();
        s.loadLocalManifestIndex = [this]() -> QCoro::Task<std::vector<std::string>> { co_return std::vector<std::string>(listed); };
        s.preflightSnapshotDeletion = []() -> QCoro::Task<std::set<std::string>> { co_return {}; };
        s.warpReferencedBackupPayloadKeys = [] { return std::set<std::string>{}; };
        s.listRecoveryBundleKeys = []() -> QCoro::Task<std::vector<std::string>> { co_return {}; };
        s.listBackupObjects = [this]() -> QCoro::Task<std::vector<std::string>> { co_return std::vector<std::string>(bucket); };
        // Erases the key from both lists, so a deleted manifest vanishes from the listing as well
        // as from the bucket, and the next run finds it gone.
        s.deleteBackupBucketObject = [this](std::string key) -> QCoro::Task<void> {
            std::erase(listed, key);
            std::erase(bucket, key);
            co_return;
        };
        s.deleteObject = [this](std::string key) -> QCoro::Task<void> {
            std::erase(bucket, key);
            co_return;
        };
        s.refreshSeedRecoveryCheckpoint = [this](std::string reason) -> QCoro::Task<void> {
            checkpointReasons.push_back(reason);
            co_return;
        };
        // The value is arbitrary. What counts is that the clean-up below receives the same one,
        // which shows that the watermark was read and passed on unchanged.
        s.localObjectRowWatermark = []() -> QCoro::Task<std::int64_t> { co_return 42; };
        s.cleanLocalObjectMetadata = [this](std::vector<std::string> kept,
                                            std::int64_t watermark) -> QCoro::Task<RenterdBackupBucketMetadataCleanupReport> {
            EXPECT_EQ(watermark, 42);
            // Recorded before the possible failure, so the size of the list counts attempts and
            // not successes.
            cleanups.push_back(kept);
            if (cleanupFailure)
                throw BackupEngineError::stageFailed("Cleanup", *cleanupFailure);
            RenterdBackupBucketMetadataCleanupReport report;
            report.keptObjectKeys = kept;
            co_return report;
        };
        return s;
    }
    // Caches a manifest with one file for each payload, "/f/payload_a" for payload_a, and puts the
    // payloads and the manifest into the fake bucket. Since the bucket and the manifest agree, a
    // deletion finds no orphans beyond the snapshot's own payloads.
    std::string cacheWithPayloads(int hour, std::vector<std::string> payloads)
    {
        std::vector<BackupEngineSnapshotEntry> entries;
        for (const auto& payload : payloads) {
            auto entry = entryAt("/f/" + payload, Kind::file, 1);
            // Ties the entry to its object in the bucket; this is the key by which the deletion
            // can know which payloads the snapshot used.
            entry.payloadKey = payload;
            entry.storedSize = 1;
            entries.push_back(entry);
            bucket.push_back(payload);
        }
        const auto key = cache(hour, entries);
        listed.push_back(key);
        bucket.push_back(key);
        return key;
    }
    // Publishes the paused state that decides whether a deletion cleans the local metadata at once
    // (paused) or leaves it for later.
    void pause(bool paused)
    {
        auto state = controller->liveState().get();
        state.isEnginePaused = paused;
        BackupEngineControllerTestAccess::publishLiveState(*controller, state);
    }
};

TEST_F(SnapshotDeletionCompletion, PausedCleanupSummariesAndOneCheckpointPerQueue)
{
    // The payload counts differ, 3 for the first and 1 for the others, so the number in each
    // message can be traced to its snapshot.
    const auto first = cacheWithPayloads(1, {"payload_1a", "payload_1b", "payload_1c"});
    const auto second = cacheWithPayloads(2, {"payload_2a"});
    const auto kept = cacheWithPayloads(3, {"payload_3a"});
    BackupEngineControllerTestAccess::reloadLocalManifestIndex(*controller);
    // Both keys are queued before the first deletion, so that this one is not the last and must
    // not refresh the checkpoint.
    BackupEngineControllerTestAccess::snapshotDeletionQueue(*controller).enqueue(first);
    BackupEngineControllerTestAccess::snapshotDeletionQueue(*controller).enqueue(second);
    BackupEngineSnapshotDeletion deletion(snapshotDeletionNeeds(*controller), *operationGate, fakes());
    pause(true);

    const auto report = test::runSync(deletion.deleteSnapshot(first));
    EXPECT_EQ(live().activityDescription, "Deleted " + first + ", removed 3 payload(s) and 0 other orphaned object(s).");
    EXPECT_FALSE(report.metadataCleanupDeferred);
    ASSERT_TRUE(report.metadataCleanupReport);
    ASSERT_EQ(cleanups.size(), 1u);
    // The clean-up gets its kept keys sorted while the bucket is in order of insertion, so a
    // sorted copy is compared: the two manifests that remain, then payload_2a and payload_3a.
    auto remaining = bucket;
    std::sort(remaining.begin(), remaining.end());
    EXPECT_EQ(cleanups[0], remaining);
    EXPECT_EQ(listed, (std::vector<std::string>{second, kept}));
    // Another key is still queued: the checkpoint waits for the last one.
    EXPECT_TRUE(checkpointReasons.empty());
    EXPECT_FALSE(BackupEngineControllerTestAccess::snapshotDeletionQueue(*controller).contains(first));

    // From here on the clean-up fails. The remote removal is complete by then, so the deletion
    // still succeeds and reports the failure in its message instead of throwing.
    cleanupFailure = "The daemon would not stop.";
    const auto second_report = test::runSync(deletion.deleteSnapshot(second));
    EXPECT_EQ(live().activityDescription,
              "Deleted " + second +
                  ", removed 1 payload(s) and 0 other orphaned object(s), but local renterd metadata cleanup failed: "
                  "Cleanup failed. The daemon would not stop.");
    EXPECT_FALSE(second_report.metadataCleanupReport);
    // Exactly one reason for two deletions: the last queued key refreshes the checkpoint on behalf
    // of the whole queue, and a failed clean-up does not prevent it.
    EXPECT_EQ(checkpointReasons, (std::vector<std::string>{"manual snapshot deletion of " + second}));
    EXPECT_EQ(live().lastErrorDescription, live().activityDescription);
    EXPECT_EQ(offeredKeys(), (std::vector<std::string>{kept}));
    EXPECT_EQ(live().backupBrowserStatusDescription,
              "Deleted " + formatCompactLocalTimestamp(base + 2h) + ". Select another backup to browse.");

    // Not paused: the clean-up is left to the background and the summary says so.
    pause(false);
    // This key was never queued by the test and is the last backup, which leads to the wording for
    // an empty list further down.
    const auto last = test::runSync(deletion.deleteSnapshot(kept));
    EXPECT_TRUE(last.metadataCleanupDeferred);
    // Still 2, the successful and the failed attempt from before, so the unpaused deletion did not
    // call the clean-up at all.
    EXPECT_EQ(cleanups.size(), 2u);
    EXPECT_EQ(live().activityDescription, "Deleted " + kept +
                                              ", removed 1 payload(s) and 0 other orphaned object(s). Local renterd "
                                              "metadata cleanup will continue in the background.");
    EXPECT_EQ(live().backupBrowserStatusDescription, "No backups available.");
}

// The loaded tree's nodes and the list a selection of everything shares read the entries of the
// manifest they were built from, where the manifest index holds it. A reload that replaces that
// manifest, and the deletion of the snapshot while the browser shows it, leave what the browser and
// its window still hold reading the same entries: the tree keeps its share of the manifest, which goes
// only with the last row and selection that read it.
TEST_F(SnapshotDeletionCompletion, WhatTheBrowserShowsOutlivesAReloadAndTheSnapshotsDeletion)
{
    // Two payloads in one folder give rows at three levels and two restorable paths, as "/f" has
    // no entry of its own in the manifest.
    const auto key = cacheWithPayloads(1, {"payload_a", "payload_b"});
    BackupEngineControllerTestAccess::reloadLocalManifestIndex(*controller);
    // A weak pointer watches the manifest without keeping it alive, so its expiry shows when the
    // last real holder has let go.
    std::weak_ptr<const BackupEngineSnapshotManifest> indexed =
        BackupEngineControllerTestAccess::manifestIndex(*controller).sharedManifest(key);
    ASSERT_FALSE(indexed.expired());
    test::runSync(browser->loadBrowserSnapshot(key));
    // Only the root is open after a load; the folder is opened so that the rows held below include
    // the nodes of both files.
    browser->expandBrowserDirectory("/f");
    browser->updateBrowserSelection({"/"});
    // What the window holds: its rows, and the selection.
    auto rows = controller->backupBrowser().backupBrowserVisibleRows.get();
    auto selection = live().backupBrowserSelectedPaths;
    // Reads path, name and size through the node each time, so a node whose manifest had been
    // freed would be touched here and not just compared by pointer.
    const auto shown = [&rows] {
        std::vector<std::tuple<std::string, std::string, std::string, std::int64_t>> read;
        for (const auto& row : rows)
            read.emplace_back(row.path, row.node->path(), row.node->name(), row.node->size());
        return read;
    };
    const decltype(shown()) expected = {{"/", "/", "/", 0},
                                        {"/f", "/f", "f", 0},
                                        {"/f/payload_a", "/f/payload_a", "payload_a", 1},
                                        {"/f/payload_b", "/f/payload_b", "payload_b", 1}};
    ASSERT_EQ(shown(), expected);
    const std::vector<std::string> every = {"/f/payload_a", "/f/payload_b"};
    ASSERT_EQ(selection, every);

    // Other bytes under the same key: the reload decodes them and lets its own share of the old go.
    BackupEngineSnapshotManifest replacement =
        BackupEngineControllerTestAccess::loadCachedManifest(*controller, key);
    // A path of another length and a size of 9 make sure that text read from the new manifest
    // cannot pass for the old.
    replacement.entries = {entryAt("/other/entry-of-another-length", Kind::file, 9)};
    fs::remove(BackupEngineControllerTestAccess::manifestCacheDirectoryURL(*controller) / key);
    BackupEngineControllerTestAccess::writeCachedManifest(*controller, encodeManifestForStorage(replacement),
                                                          key);
    BackupEngineControllerTestAccess::reloadLocalManifestIndex(*controller);
    // Confirms that the index really holds a new manifest; without this the checks that follow
    // could pass simply because nothing was replaced.
    ASSERT_NE(BackupEngineControllerTestAccess::manifestIndex(*controller).sharedManifest(key),
              indexed.lock());
    // The index has let go, so the old manifest now lives through the tree's share and the lists
    // made from it.
    EXPECT_FALSE(indexed.expired());
    EXPECT_EQ(shown(), expected);
    EXPECT_EQ(selection, every);
    EXPECT_EQ(BackupEngineControllerTestAccess::loadedBrowserSnapshot(*controller).restorableEntryPaths(),
              every);

    BackupEngineSnapshotDeletion deletion(snapshotDeletionNeeds(*controller), *operationGate, fakes());
    test::runSync(deletion.deleteSnapshot(key));
    // The controller's tree and index are empty after the deletion, which leaves the two local
    // copies as the remaining holders.
    EXPECT_TRUE(controller->backupBrowser().backupBrowserTreeRoots.get().empty());
    EXPECT_FALSE(BackupEngineControllerTestAccess::manifestIndex(*controller).sharedManifest(key));
    EXPECT_FALSE(indexed.expired());
    EXPECT_EQ(shown(), expected);
    EXPECT_EQ(selection, every);

    // Both have to go, since the rows and the selection each keep the entries they read. Expiry
    // right after shows that no other holder was left behind, such as the loaded snapshot or the
    // deletion.
    rows.clear();
    selection.clear();
    EXPECT_TRUE(indexed.expired());
}

TEST_F(SnapshotDeletionCompletion, WithoutACheckpointServiceNothingIsRemoved)
{
    const auto key = cacheWithPayloads(1, {"payload_a"});
    BackupEngineControllerTestAccess::reloadLocalManifestIndex(*controller);
    auto s = fakes();
    // Takes away this one service and leaves the rest working, so nothing but an early check can
    // keep the objects in place.
    s.refreshSeedRecoveryCheckpoint = nullptr;
    const auto before = bucket;
    BackupEngineSnapshotDeletion deletion(snapshotDeletionNeeds(*controller), *operationGate, s);
    EXPECT_EQ(test::failureTextOf([&] { test::runSync(deletion.deleteSnapshot(key)); }),
              "Delete Backup failed. The seed-recovery checkpoint is not available, so no backup data was deleted.");
    // The whole bucket is compared, as a check made after the first removal would already have
    // lost data without a checkpoint to match it.
    EXPECT_EQ(bucket, before);
    EXPECT_TRUE(BackupEngineControllerTestAccess::snapshotDeletionQueue(*controller).contains(key));
}

TEST_F(SnapshotDeletionCompletion, AFailedCheckpointLeavesTheKeyQueued)
{
    const auto key = cacheWithPayloads(1, {"payload_a"});
    BackupEngineControllerTestAccess::reloadLocalManifestIndex(*controller);
    auto s = fakes();
    // Fails late: the snapshot's objects are removed before the checkpoint is refreshed, so the
    // key has to stay queued for the refresh to be made up for.
    s.refreshSeedRecoveryCheckpoint = [](std::string) -> QCoro::Task<void> {
        throw BackupEngineError::stageFailed("Recovery checkpoint", "Not available.");
        co_return;
    };
    BackupEngineSnapshotDeletion deletion(snapshotDeletionNeeds(*controller), *operationGate, s);
    EXPECT_EQ(test::failureTextOf([&] { test::runSync(deletion.deleteSnapshot(key)); }),
              "Recovery checkpoint failed. Not available.");
    EXPECT_TRUE(BackupEngineControllerTestAccess::snapshotDeletionQueue(*controller).contains(key));
    EXPECT_EQ(live().backupBrowserStatusDescription, "Backup deletion failed.");
    // The next run finds the manifest gone and, being the last queued key, refreshes the checkpoint again.
    auto again = fakes();
    // Uses working services on the same bucket, from which the first attempt has already taken the
    // manifest.
    BackupEngineSnapshotDeletion retry(snapshotDeletionNeeds(*controller), *operationGate, again);
    const auto report = test::runSync(retry.deleteSnapshot(key));
    EXPECT_TRUE(report.wasAlreadyAbsent);
    // The failing service recorded nothing, so this single entry comes from the retry. Its wording
    // tells an already absent snapshot from one deleted in the same run.
    EXPECT_EQ(checkpointReasons,
              (std::vector<std::string>{"finishing queued snapshot deletions after " + key + " was already absent"}));
    // The key leaves the queue only now that the checkpoint has been refreshed, which ends the
    // work begun by the failed attempt.
    EXPECT_FALSE(BackupEngineControllerTestAccess::snapshotDeletionQueue(*controller).contains(key));
}

} // namespace
} // namespace tess
