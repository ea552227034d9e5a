// The restore browser's model, headless: its texts, its search and, over an engine with cached
// snapshots, the tree's selection, the search's narrowing and the two-step deletion.
#include "app/presentation/RestoreBrowserModel.h"
#include "core/Bundle.h"
#include "engine/cache/BackupEngineManifestCache.h"
#include "engine/controller/BackupEngineControllerPartNeeds.h"
#include "engine/restore/BackupEngineRestoreBrowser.h"
#include "engine/restore/BackupEngineSharedUtilities.h"
#include "engine/restore/BackupEngineSnapshotRestore.h"
#include "tests/app/PresentationDefaults.h"
#include "tests/engine/RestoreControllerFixture.h"
#include "tests/support/BackupEngineControllerTestAccess.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <map>

namespace tess {
namespace {

using namespace std::chrono_literals;
using Copy = RestoreBrowserConsumerCopy;
using tess::test::kEnglish;

// Each expectation pins one branch of the text choice: none, one, or many with digits grouped by
// commas. The language is passed to every call, so the exact strings do not hang on the machine's
// locale. A state with no words gives nullopt rather than an empty string, which lets a caller
// leave the line out altogether.
TEST(RestoreBrowserCopy, CountsChooseTheirTextAndStatesWithoutWordsSayNothing)
{
    using State = BackupEngineBrowserPresentationState;
    EXPECT_EQ(Copy::selectionSummary(0, kEnglish), "No files or folders selected.");
    EXPECT_EQ(Copy::selectionSummary(1, kEnglish), "1 item selected.");
    EXPECT_EQ(Copy::selectionSummary(12345, kEnglish), "12,345 items selected.");
    // Zero takes the plural here ("0 items"), while selectionSummary gives zero a sentence of its
    // own. The two texts therefore cannot share one rule for choosing singular or plural.
    EXPECT_EQ(Copy::backupStatusMessage(State::selectedItems(0), kEnglish), "Selected 0 items for restore.");
    EXPECT_EQ(Copy::backupStatusMessage(State::restoredItems(1, "/tmp/out"), kEnglish), "Restored 1 item to /tmp/out.");
    EXPECT_EQ(Copy::backupStatusMessage(State::restoredItems(3, "/tmp/out"), kEnglish), "Restored 3 items to /tmp/out.");
    EXPECT_EQ(Copy::backupStatusMessage(State(State::Case::idle), kEnglish), std::nullopt);
    EXPECT_EQ(Copy::backupStatusMessage(State(State::Case::diagnosticOnly), kEnglish), std::nullopt);
    // Sizes count in decimal units, so 1,500,000 bytes read as 1.5 MB, and a size of zero is
    // spelled out as "Zero KB". The file count picks its own singular or plural apart from the
    // size.
    EXPECT_EQ(Copy::fileCountMetadata(1, 0, kEnglish), "1 file \u2022 Zero KB");
    EXPECT_EQ(Copy::fileCountMetadata(2, 1'500'000, kEnglish), "2 files \u2022 1.5 MB");
    // The two conditions are compared with each other and not with a literal: the shared wording
    // may change, but it has to change for both at once.
    EXPECT_EQ(Copy::errorMessage(RestoreBrowserConsumerErrorCondition::warpRestoreFailed, kEnglish),
              Copy::errorMessage(RestoreBrowserConsumerErrorCondition::backupRestoreFailed, kEnglish));
    // The table's English wins over a caller's other wording.
    EXPECT_EQ(Copy::localized("consumer.restore-browser.action.restore", "Put back", kEnglish), "Restore");
    // A key the table does not hold gives back the caller's own text, so an unknown key still
    // shows readable words.
    EXPECT_EQ(Copy::localized("consumer.restore-browser.no-such-key", "Kept", kEnglish), "Kept");
}

// Compares the texts held in code with the resource table on disk, key by key. The environment
// variable is set with an overwrite flag of 0, so a resource folder already named in the
// environment wins over the build's own.
TEST(RestoreBrowserCopy, TheShippedEnglishTableHoldsEveryBrowserText)
{
    ::setenv("TESSELLARIUM_RESOURCES", TESS_BUNDLE_RESOURCES_DIR, 0);
    auto english = TessellariumLanguage::resourceBundle(Bundle::main(), kEnglish);
    ASSERT_TRUE(english.has_value());
    // Equal sizes show that no key occurs twice in the list: two entries under one key would fold
    // into one in the map and leave it smaller.
    EXPECT_EQ(Copy::entries().size(), Copy::entriesByKey().size());
    // The English table words a text that names another platform's things for this desktop.
    const std::map<std::string, std::string> reworded = {
        {"consumer.restore-browser.metric.destination.help", "Where restored files will be written on this computer."},
    };
    // The fallback "<missing>" makes an absent key fail visibly; passing the entry's English
    // instead would hide the gap. EXPECT keeps the loop going, so one run reports every differing
    // key, with the key printed beside it.
    for (const auto& entry : Copy::entries()) {
        const auto found = reworded.find(entry.key);
        EXPECT_EQ(english->localizedString(entry.key, "<missing>"),
                  found == reworded.end() ? entry.english : found->second)
            << entry.key;
    }
}

// Building and matching are tested as plain functions on one index, with no store, model or event
// loop, so a failure here points at the folding or path rules themselves.
TEST(RestoreBrowserSearchIndex, PathsFoldAlikeAndEveryWordMustMatch)
{
    const auto index = RestoreBrowserSearchIndex::build({
        // A full-width name keeps its path; only its text folds to "full".
        {"backup:a", {"/Users/Ann/Résumé.PDF", " /Users/Ann/notes.txt\n", "relative/skipped", "/Users/Ann/./x/../Ｆｕｌｌ.txt"}},
        {"backup:b", {"/srv/data/report.txt"}},
    });
    // The build trims blanks and line ends around a path, drops the relative one, and lists each
    // parent folder once although three files share them. "/Users/Ann/./x/../Ｆｕｌｌ.txt" resolves to
    // "/Users/Ann/Ｆｕｌｌ.txt", and x leaves no folder behind. Comparing vectors checks the order as
    // well.
    EXPECT_EQ(index.pathsBySourceKey.at("backup:a"),
              (std::vector<std::string>{"/", "/Users", "/Users/Ann", "/Users/Ann/Résumé.PDF", "/Users/Ann/notes.txt",
                                        "/Users/Ann/Ｆｕｌｌ.txt"}));
    // matched holds the whole expected result: a source without a match must be absent from the
    // map, not present with an empty set.
    struct Case {
        std::string query;
        std::map<std::string, std::set<std::string>> matched;
    };
    // Words split at blanks and line ends, ignore case and accents, and must all occur in one
    // path. "RÉSUMÉ pdf" therefore finds Résumé.PDF, while "notes report" finds nothing, because
    // its two words occur in paths of different sources. "skipped" finds nothing since its
    // relative path did not enter the index.
    const std::vector<Case> cases = {
        {"resume", {{"backup:a", {"/Users/Ann/Résumé.PDF"}}}},
        {"RÉSUMÉ pdf", {{"backup:a", {"/Users/Ann/Résumé.PDF"}}}},
        {"full", {{"backup:a", {"/Users/Ann/Ｆｕｌｌ.txt"}}}},
        // A word in a folder's name finds the folder and everything beneath it.
        {"ann", {{"backup:a", {"/Users/Ann", "/Users/Ann/Résumé.PDF", "/Users/Ann/notes.txt", "/Users/Ann/Ｆｕｌｌ.txt"}}}},
        {"txt\nann", {{"backup:a", {"/Users/Ann/notes.txt", "/Users/Ann/Ｆｕｌｌ.txt"}}}},
        {".txt", {{"backup:a", {"/Users/Ann/notes.txt", "/Users/Ann/Ｆｕｌｌ.txt"}}, {"backup:b", {"/srv/data/report.txt"}}}},
        {"notes report", {}},
        {"skipped", {}},
    };
    for (const auto& c : cases) {
        const auto result = RestoreBrowserSearchIndex::match(c.query, index);
        EXPECT_EQ(result.pathsBySourceKey, c.matched) << c.query;
        // The set of sources has to agree with the map of paths, because the two are separate
        // fields of the result and a caller may filter by either.
        EXPECT_EQ(result.sourceKeys.size(), c.matched.size()) << c.query;
    }
    // No words: every source with every path.
    EXPECT_EQ(RestoreBrowserSearchIndex::match(" \t", index).sourceKeys, (std::set<std::string>{"backup:a", "backup:b"}));
}

// Sets three fields and leaves the others at their defaults. The sizes passed here feed the totals
// the tests expect: the older snapshot's 10, 20 and 30 add up to the 60 bytes shown in its texts.
BackupEngineSnapshotEntry entry(std::string path, BackupEngineSnapshotEntryKind kind, std::int64_t size = 0)
{
    BackupEngineSnapshotEntry made;
    made.path = std::move(path);
    made.kind = kind;
    made.size = size;
    return made;
}

// Puts a real engine, browser and model together over two cached snapshots, and stands in for the
// other two kinds of source with lambdas. Those lambdas read the fixture's members when they are
// called, so a test can fill or change a list after the model is built and the model sees it at
// its next question.
struct RestoreBrowserModelOverEngine : test::RestoreControllerFixture {
    std::unique_ptr<BackupEngineSnapshotRestore> restore;
    std::unique_ptr<BackupEngineRestoreBrowser> browser;
    // Both stores belong to the fixture and reach the model as pointers, so they must outlive it.
    // Tests use them directly as well, to set a query, wait for the index or fold a section
    // without going through the model.
    RestoreBrowserSearchStore search;
    RestoreBrowserSourceSectionStore sections;
    std::vector<std::string> logged;
    // Empty until a test sets it. Calling an empty std::function throws, so a test that deletes a
    // backup snapshot must assign it first, and a test that leaves it unset would notice a backup
    // deletion it did not expect.
    std::function<QCoro::Task<void>(std::string)> deletion;
    std::unique_ptr<RestoreBrowserModel> model;
    // The manifest keys that cache returned, used to open a snapshot and, with the prefix
    // "backup:", to recognise it in search results.
    std::string older, newer;
    bool commonDocumentsAvailable = false;
    // The Common Documents side, answered by the test: its restore points, their items (an absent one
    // fails to load), the restores asked for and the deletions.
    std::vector<TessellariumCommonDocumentsBackupSnapshotSummary> documentsListed;
    std::map<std::string, std::vector<RestoreBrowserAuxiliaryEntry>> documentsEntries;
    std::vector<std::pair<std::string, std::vector<std::string>>> documentsRestores;
    std::vector<std::string> documentsDeleted;
    // The Zira side, answered by the test: its warped folders, their manifests (an absent one fails to
    // load), the items asked for (one path may refuse) and the folders' paths for the search.
    struct Opened {
        // One recorded call with all its arguments. The defaulted comparison lets a test compare
        // the whole list at once, which checks the number and order of the calls too.
        std::string manifestKey;
        std::string itemPath;
        std::filesystem::path destination;
        bool skipsMeteredPrompt;
        bool operator==(const Opened&) const = default;
    };
    std::vector<TessellariumWarpSummary> warpListed;
    std::map<std::string, TessellariumWarpManifest> warpManifests;
    std::vector<Opened> warpOpened;
    // An empty optional equals no string, so nothing is refused until a test names a path.
    std::optional<std::string> warpRefusedItem;
    std::map<std::string, std::vector<std::string>> warpSearchPaths;

    // The order matters: the base fixture supplies the controller and the gate, the restore comes
    // before the browser that takes a reference to it, and both snapshots are cached before the
    // model loads its sources.
    void SetUp() override
    {
        test::RestoreControllerFixture::SetUp();
        restore = std::make_unique<BackupEngineSnapshotRestore>(
            snapshotRestoreNeeds(*controller), *operationGate, BackupEngineRestoreServices{});
        BackupEngineRestoreBrowserServices services;
        // No daemon here: the browser shows the cached snapshots.
        services.blocksAutomaticTransfers = [] { return true; };
        browser = std::make_unique<BackupEngineRestoreBrowser>(restoreBrowserNeeds(*controller),
                                                               *operationGate, *restore, services);
        // "Documents" and "Documents 2" begin with the same letters. Selecting by bare string
        // prefix would drag c.txt in with the first folder; the folder's path must be followed by
        // a slash to count as a parent.
        older = cache(1, {entry("/Users/ann/Documents/a.txt", BackupEngineSnapshotEntryKind::file, 10),
                          entry("/Users/ann/Documents/b.txt", BackupEngineSnapshotEntryKind::file, 20),
                          entry("/Users/ann/Documents 2/c.txt", BackupEngineSnapshotEntryKind::file, 30)});
        newer = cache(2, {entry("/Users/ann/Other/d.txt", BackupEngineSnapshotEntryKind::file, 40)});
        RestoreBrowserModelServices modelServices;
        modelServices.engine = controller.get();
        modelServices.backupBrowser = browser.get();
        // Goes through the member at call time, so assigning deletion later, even between two
        // rounds of one test, changes what the model runs.
        modelServices.deleteSnapshot = [this](std::string key) { return deletion(std::move(key)); };
        modelServices.logError = [this](const std::string& message) { logged.push_back(message); };
        modelServices.language = [] { return kEnglish; };
        modelServices.search = &search;
        modelServices.sections = &sections;
        modelServices.gate = operationGate.get();
        modelServices.commonDocuments.isAvailable = [this] { return commonDocumentsAvailable; };
        modelServices.commonDocuments.snapshotSummaries = [this] { return documentsListed; };
        // A plain function, not a coroutine: its exception leaves the call itself. The warped
        // side's loadManifest below is a coroutine, whose exception comes out when the task is
        // awaited, so the model has to handle a failure arriving either way.
        modelServices.commonDocuments.loadEntries = [this](const std::string& snapshotID) {
            const auto found = documentsEntries.find(snapshotID);
            if (found == documentsEntries.end())
                throw std::runtime_error("The manifest could not be opened.");
            return found->second;
        };
        // The report's figures are fixed whatever is asked for. What the model really asked is
        // read from documentsRestores, which keeps the snapshot and the paths of each call.
        modelServices.commonDocuments.restoreSnapshot =
            [this](
                std::string snapshotID, std::vector<std::string> paths,
                std::filesystem::path destination) -> QCoro::Task<TessellariumCommonDocumentsRestoreReport> {
            // Copies the ID rather than moving it, because the report on the next line still needs
            // it.
            documentsRestores.emplace_back(snapshotID, paths);
            co_return TessellariumCommonDocumentsRestoreReport{snapshotID, destination.string(), 2, 30, 2};
        };
        modelServices.commonDocuments.deleteSnapshot = [this](std::string snapshotID) -> QCoro::Task<void> {
            documentsDeleted.push_back(snapshotID);
            co_return;
        };
        modelServices.warp.warpedFolders = [this] { return warpListed; };
        // The key is taken by value, so it lives in the coroutine's own frame and stays valid
        // however long the caller's argument lasts.
        modelServices.warp.loadManifest = [this](std::string key) -> QCoro::Task<TessellariumWarpManifest> {
            const auto found = warpManifests.find(key);
            if (found == warpManifests.end())
                throw std::runtime_error("The manifest could not be found.");
            co_return found->second;
        };
        modelServices.warp.openWarpedItem = [this](std::string key, std::string item,
                                                   std::filesystem::path destination,
                                                   bool skips) -> QCoro::Task<void> {
            // The refusal comes before the call is recorded, so warpOpened holds the items that
            // went through and leaves the refused one out.
            if (item == warpRefusedItem)
                throw std::runtime_error("Zira refused " + item + ".");
            warpOpened.push_back({key, item, destination, skips});
            co_return;
        };
        modelServices.warp.searchPaths =
            [this]() -> QCoro::Task<std::map<std::string, std::vector<std::string>>> {
            co_return warpSearchPaths;
        };
        model = std::make_unique<RestoreBrowserModel>(std::move(modelServices));
        // Runs the first load to its end, so each test starts with both snapshots listed and none
        // of them open.
        test::runSync(model->loadSourcesOnAppear());
    }
    void TearDown() override
    {
        // Takes things down in the reverse of SetUp. The model goes first because it holds
        // pointers to the browser, the stores and the gate; the event loop is then drained while
        // the browser and the restore still exist, so work already queued does not run against
        // freed objects.
        model.reset();
        test::drainEventLoop();
        browser.reset();
        restore.reset();
        test::RestoreControllerFixture::TearDown();
    }
    // Writes one snapshot into the engine's cache in its stored form and returns its key. The
    // browser reads it back as it would any cached manifest, so encoding and decoding are part of
    // what these tests run through.
    std::string cache(int hour, std::vector<BackupEngineSnapshotEntry> entries)
    {
        BackupEngineSnapshotManifest manifest;
        // hour places the snapshot on a fixed time line: createdAt is the base plus hour hours,
        // and capturedAt lies one minute before it. With hour 1 these are base + 60 and base + 59
        // minutes, so the snapshot cached with 2 is the newer.
        manifest.capturedAt = std::chrono::system_clock::time_point(1'800'000'000s) + std::chrono::hours(hour) - 1min;
        manifest.createdAt = manifest.capturedAt + 1min;
        manifest.publicationReason = BackupEngineSnapshotPublicationReason::scanQueueDrained;
        manifest.entries = std::move(entries);
        // hour must be a single digit to keep the key's width: 1 gives
        // manifest_20270101000000_K.json.lzfse and 2 gives manifest_20270102000000_K.json.lzfse.
        // The keys then sort in the same order as the creation times.
        const std::string key = "manifest_2027010" + std::to_string(hour) + "000000_K.json.lzfse";
        BackupEngineControllerTestAccess::writeCachedManifest(*controller, encodeManifestForStorage(manifest),
                                                              key);
        return key;
    }
    // Pairs each visible path with its depth, so one comparison checks which rows show, their
    // order and their nesting.
    std::vector<std::pair<std::string, std::int64_t>> shownRows() const
    {
        std::vector<std::pair<std::string, std::int64_t>> rows;
        for (const auto& row : model->currentVisibleRows())
            rows.emplace_back(row.path, row.depth);
        return rows;
    }
    // Selects the listed summary with this key and returns once the engine has loaded it. A key
    // that is not listed selects nothing, and the wait below is then for a load nobody started.
    void open(const std::string& key)
    {
        for (const auto& summary : controller->backupBrowserSnapshotSummaries().get())
            if (summary.manifestKey == key)
                model->selectBackupSnapshot(summary);
        // Selecting only starts the load. Without this wait the lines after open would read the
        // tree and the details of whatever was open before.
        test::driveEventLoopUntil(
            [&] { return controller->liveState().get().backupBrowserLoadedManifestKey == key; });
    }
};

TEST_F(RestoreBrowserModelOverEngine, AFolderStandsForItsContentsAndTheSearchNarrowsSourcesAndRows)
{
    ASSERT_EQ(model->listedBackupSnapshots().size(), 2u);
    EXPECT_EQ(model->emptyState().first, "Choose a source");
    open(older);
    // The root is open from the start, so these two toggles are enough to show three more levels.
    // The folders at depth 3 stay closed, which is why no file appears in the rows.
    model->toggleExpansion("/Users");
    model->toggleExpansion("/Users/ann");
    EXPECT_EQ(shownRows(), (std::vector<std::pair<std::string, std::int64_t>>{
                               {"/", 0}, {"/Users", 1}, {"/Users/ann", 2}, {"/Users/ann/Documents", 3},
                               {"/Users/ann/Documents 2", 3}}));

    // A folder brings its contents; its look-alike sibling stays out; a second toggle takes all back.
    model->toggleSelection("/Users/ann/Documents");
    // The selection holds the two files and not the folder: this manifest has entries for files
    // alone, and the folder exists merely as a parent in the tree.
    EXPECT_EQ(model->currentSelectedPaths(),
              (std::vector<std::string>{"/Users/ann/Documents/a.txt", "/Users/ann/Documents/b.txt"}));
    model->toggleSelection("/Users/ann/Documents/a.txt");
    EXPECT_EQ(model->currentSelectedPaths(), (std::vector<std::string>{"/Users/ann/Documents/b.txt"}));
    // A partly selected folder is completed by a toggle, and a fully selected one is cleared. The
    // count runs 2, then 1 after a.txt is dropped, 2 after this toggle and 0 after the next.
    // Clearing a partial selection instead would lose b.txt here.
    model->toggleSelection("/Users/ann/Documents");
    EXPECT_EQ(model->currentSelectedPaths().size(), 2u);
    model->toggleSelection("/Users/ann/Documents");
    EXPECT_TRUE(model->currentSelectedPaths().empty());
    EXPECT_FALSE(model->canRestoreSelection());

    // The search: the index follows the sources, then a query narrows the list and the tree.
    model->rebuildSearchIndexWhenSourcesChange();
    // Two conditions, because an index that is ready may be in the middle of being rebuilt; a
    // query should meet the finished one.
    test::driveEventLoopUntil([&] { return search.isIndexReady.get() && !search.isIndexing.get(); });
    search.setQuery("c.TXT");
    // Matching finishes through the event loop, so the list and the tree are read after the result
    // has arrived.
    test::driveEventLoopUntil([&] { return !search.matchResult.get().sourceKeys.empty(); });
    ASSERT_EQ(model->listedBackupSnapshots().size(), 1u);
    EXPECT_EQ(model->listedBackupSnapshots()[0].manifestKey, older);
    // A match is shown by itself, without its parent folders, yet keeps its depth from the full
    // tree: Users, ann, Documents 2 and c.txt are four steps below the root.
    EXPECT_EQ(shownRows(), (std::vector<std::pair<std::string, std::int64_t>>{{"/Users/ann/Documents 2/c.txt", 4}}));
    // Expanding has no meaning while the search picks the rows, so the commands for it are off
    // until the query is cleared.
    EXPECT_FALSE(model->canExpandOrCollapse());
    search.setQuery("d.txt");
    // The match moves to the other snapshot while the older one stays open. Its tree therefore has
    // no row to show, and the empty state has to say that nothing matches instead of asking for a
    // source.
    test::driveEventLoopUntil([&] { return search.matchResult.get().sourceKeys.contains("backup:" + newer); });
    EXPECT_TRUE(shownRows().empty());
    EXPECT_EQ(model->emptyState().first, "No matching files");
    search.setQuery(" ");
    // RestoreBrowserSearchIndex::match answers a blank query with every source, but the store's
    // result becomes empty. The model must read that as no filter and not as no match: both
    // snapshots are listed again.
    test::driveEventLoopUntil([&] { return search.matchResult.get().sourceKeys.empty(); });
    EXPECT_EQ(model->listedBackupSnapshots().size(), 2u);
    // The five rows from before the search are back, so the search left the set of expanded
    // folders alone.
    EXPECT_EQ(shownRows().size(), 5u);
}

// Follows one deletion through its stages: request, review, final question, run. The model keeps
// the target and the stage between the calls, so each call has an effect only when the one before
// it has set them.
TEST_F(RestoreBrowserModelOverEngine, DeletingAsksTwiceAndAFailureIsReportedOnce)
{
    model->requestSelectedSourceDeletion();
    EXPECT_FALSE(model->deletionConfirmationStage()) << "nothing is open";
    open(older);
    model->requestSelectedSourceDeletion();
    ASSERT_EQ(model->deletionConfirmationStage(), RestoreBrowserDeletionConfirmationStage::review);
    EXPECT_EQ(model->deletionReviewTitle(), "Delete backup?");
    // The expected date comes from the formatter the model's texts use, so the test does not
    // depend on how that formatter lays out a date.
    const auto name = RestoreBrowserConsumerCopy::restorePointDate(model->pendingDeletionTarget()->createdAt.value(), kEnglish);
    EXPECT_EQ(model->deletionReviewMessage(),
              name + " contains 3 files, totaling 60 bytes. Data shared with other protected items is kept.");
    model->cancelDeletion();
    EXPECT_FALSE(model->pendingDeletionTarget());
    // Cancelling clears the target as well as the stage. A confirmation that arrives afterwards
    // finds nothing to delete and must not start a run.
    model->confirmDeletion();
    EXPECT_FALSE(model->isDeletingSelectedSource()) << "no target, no run";

    struct Case {
        bool engineReportsIt;
        std::size_t logLines;
    };
    // The same failure arrives twice: once known to the model alone, which then logs it, and once
    // already published in the engine's live state, where a second log line would repeat it. The
    // banner and the description stay the same in both rounds.
    for (const auto& c : {Case{false, 1}, Case{true, 0}}) {
        logged.clear();
        // Captures c by copy, so the coroutine reads its own value and not the loop's variable.
        // The closure lives in deletion, which is replaced in the next round, after the wait below
        // has seen this run end.
        deletion = [this, c](std::string) -> QCoro::Task<void> {
            if (c.engineReportsIt) {
                // Changes a copy of the current state and publishes the whole of it, which leaves
                // the open snapshot and the other fields as they were.
                auto live = controller->liveState().get();
                live.backupBrowserStatusCondition = BackupEngineBrowserStatusCondition::deletionFailed;
                live.backupBrowserErrorDescription = "The daemon refused.";
                BackupEngineControllerTestAccess::publishLiveState(*controller, live);
            }
            throw std::runtime_error("The daemon refused.");
            // Not reached, but it makes the lambda a coroutine. Without it the exception would
            // leave the call at once instead of being delivered when the task is awaited.
            co_return;
        };
        model->requestSelectedSourceDeletion();
        model->continueDeletionReview();
        EXPECT_EQ(model->deletionFinalMessage(), "Delete " + name + "? This removes the restore point and cannot be undone.");
        model->confirmDeletion();
        // The dialog's stage is gone as soon as the deletion is confirmed, while the run itself
        // goes on; the wait on the next line is for the run.
        EXPECT_FALSE(model->deletionConfirmationStage());
        test::driveEventLoopUntil([&] { return !model->isDeletingSelectedSource(); });
        EXPECT_EQ(model->auxiliaryErrorDescription(), "Could not delete " + older + ": The daemon refused.");
        // One banner either way: the browser's own, or the engine's when it reports the failure itself.
        EXPECT_EQ(model->errorBanners(),
                  std::vector<RestoreBrowserConsumerErrorCondition>{RestoreBrowserConsumerErrorCondition::backupDeletionFailed});
        EXPECT_EQ(logged.size(), c.logLines);
        // The failed source stays open.
        EXPECT_EQ(model->currentSourceKey(), older);
    }
}

// A failed backup restore's banner says what stopped it where the failure tells: a full disk, a backup
// that held the gate, a storage daemon that was not there, the internet setting, a metered connection
// the person declined; every other failure sends the person to review the destination.
TEST_F(RestoreBrowserModelOverEngine, AFailedRestoresBannerSaysWhatStoppedItWhereTheFailureTells)
{
    using C = RestoreBrowserConsumerErrorCondition;
    // description is the text the engine publishes for a failed restore, and banner the single
    // condition the model must make of it.
    struct Case {
        std::string description;
        C banner;
    };
    // The banner is chosen from the words of the description. A metered connection declined and
    // transfers paused both begin with "Internet usage failed", so the beginning alone cannot tell
    // them apart, and the line in capitals shows that case does not count. A text that fits none
    // of the special cases gets the general banner.
    for (const auto& c : {
             Case{"Restore failed. No space left on device", C::backupRestoreDestinationFull},
             Case{"Tessellarium busy failed. A backup is running.", C::backupRestoreRefusedWhileBusy},
             Case{"Could not connect to the server.", C::backupRestoreDaemonUnreachable},
             Case{"Object download failed. The network connection was lost.",
                  C::backupRestoreDaemonUnreachable},
             Case{"Internet usage failed. Restore was cancelled before using the metered connection.",
                  C::backupRestoreMeteredConnectionDeclined},
             Case{"Internet usage failed. Restore is waiting: You paused all Tessellarium network transfers.",
                  C::backupRestoreWaitingForInternet},
             Case{"INTERNET USAGE failed. Restore is waiting: No usable internet connection is available.",
                  C::backupRestoreWaitingForInternet},
             Case{"The request timed out.", C::backupRestoreFailed},
             Case{"Restore destination safety failed. The selected destination already contains /tmp/x.",
                  C::backupRestoreFailed},
             Case{"Permission denied", C::backupRestoreFailed},
         }) {
        SCOPED_TRACE(c.description);
        // No restore runs. The failure is written straight into the live state, and each round
        // overwrites both fields, so nothing of the round before can decide the next banner.
        auto live = controller->liveState().get();
        live.backupBrowserStatusCondition = BackupEngineBrowserStatusCondition::restoreFailed;
        live.backupBrowserErrorDescription = c.description;
        BackupEngineControllerTestAccess::publishLiveState(*controller, live);
        EXPECT_EQ(model->errorBanners(), std::vector<C>{c.banner});
    }
    // Spelled out in full because this banner has to name the cause and also the way on: connect
    // first, then restore into an empty folder.
    EXPECT_EQ(RestoreBrowserConsumerCopy::errorMessage(C::backupRestoreDaemonUnreachable,
                                                       TessellariumLanguage::english),
              "Ziz3 Oreve was not available, so the backup could not be read. Once Ziz3 Oreve is connected, "
              "restore "
              "again into an empty folder.");
}

// A restore point kept for deleted files says how many it holds and until when, before any status of
// the engine's; the count is the number of deleted paths, one alone in the singular.
TEST_F(RestoreBrowserModelOverEngine, ADeletedFileRecoveryPointSaysWhatItHoldsUntilWhen)
{
    open(older);
    // Gives the engine a line of its own. The recovery text then has something to push aside,
    // which an idle state, having no words, would not provide.
    auto live = controller->liveState().get();
    live.backupBrowserPresentationState = BackupEngineBrowserPresentationState::Case::loadingSource;
    BackupEngineControllerTestAccess::publishLiveState(*controller, live);
    const auto engineLine = model->statusLine();
    // ASSERT, because the last comparison of the test would prove nothing if the engine had no
    // line to come back to.
    ASSERT_TRUE(engineLine);

    const auto expires = std::chrono::system_clock::time_point(1'900'000'000s);
    const auto until = RestoreBrowserConsumerCopy::restorePointDate(expires, kEnglish);
    // replaced defaults to empty, so the cases without earlier versions can leave it out.
    struct Case {
        std::set<std::string> deleted;
        std::string line;
        std::set<std::string> replaced = {};
    };
    // A point that keeps only earlier versions of files still there calls them so, not deleted items;
    // with deleted files too, the deleted files are what it says.
    for (const auto& c : {Case{{"/Users/ann/a.txt"}, "1 deleted item available until " + until + "."},
                          Case{{}, "0 deleted items available until " + until + "."},
                          Case{{"/a", "/b", "/c"}, "3 deleted items available until " + until + "."},
                          Case{{}, "1 earlier version available until " + until + ".", {"/a"}},
                          Case{{}, "2 earlier versions available until " + until + ".", {"/a", "/b"}},
                          Case{{"/c"}, "1 deleted item available until " + until + ".", {"/a", "/b"}}}) {
        // Starts from the loaded summary and changes just the recovery part, so the key and the
        // counts still belong to the open snapshot.
        auto summary = controller->backupBrowserLoadedManifestSummary().get().value();
        summary.deletedFileRecoveryInfo =
            BackupEngineDeletedFileRecoveryInfo{c.deleted, 0, 0, {}, expires, c.replaced};
        BackupEngineControllerTestAccess::publishBrowserLoadedManifestSummary(*controller, summary);
        // Deleted files come first. {"/c"} with two replaced paths reads "1 deleted item", no
        // deleted and two replaced reads "2 earlier versions", and with both sets empty the text
        // falls back to "0 deleted items". The number is the size of one set and not the sum of
        // the two.
        EXPECT_EQ(model->statusLine(), c.line);
    }
    // With the recovery part removed the engine's line returns, so the recovery text hides that
    // line without replacing it in the state.
    auto summary = controller->backupBrowserLoadedManifestSummary().get().value();
    summary.deletedFileRecoveryInfo.reset();
    BackupEngineControllerTestAccess::publishBrowserLoadedManifestSummary(*controller, summary);
    EXPECT_EQ(model->statusLine(), engineLine);
}

// Each kind of backup card: its symbol and colour follow the legend of the backups section (green
// latest, teal kept by the Backup level, orange deleted files or a deletion waiting), and a screen
// reader hears the detail, the title and the metadata in that order.
TEST_F(RestoreBrowserModelOverEngine, EachBackupCardShowsItsRoleInSymbolColourMetadataAndHelp)
{
    using R = BackupEngineRetentionReason;
    const auto created = std::chrono::system_clock::time_point(1'800'000'000s);
    const auto expires = created + std::chrono::hours(24 * 30);
    const auto date = RestoreBrowserConsumerCopy::restorePointDate(created, kEnglish);
    const auto until = RestoreBrowserConsumerCopy::restorePointDate(expires, kEnglish);
    // hasDeletedInfo is separate from deleted because a present but empty record differs from none
    // at all: present, it gives "0 deleted" with a date; absent, the card shows the file count and
    // size.
    struct Case {
        R reason;
        bool pending;
        std::int64_t files;
        std::set<std::string> deleted;
        bool hasDeletedInfo;
        RestoreBrowserIcon icon;
        RestoreBrowserAccent accent;
        std::string detail;
        std::string metadata;
        std::string help;
    };
    // In the cases with a recovery record and no pending deletion, the record replaces the usual
    // metadata: a snapshot of 9 files with one deleted path reads "1 deleted" and its end date. A
    // pending deletion outranks that, so the seventh case goes back to "1 file" behind the words
    // "Waiting safely". No summary here has a size, hence "Zero KB" throughout.
    const std::vector<Case> cases = {
        {R::latest,
         false,
         1,
         {},
         false,
         RestoreBrowserIcon::latestOrRecent,
         RestoreBrowserAccent::green,
         Copy::retentionLabel(R::latest, kEnglish),
         "1 file \u2022 Zero KB",
         "Latest Ziz3 Oreve backup available for restore."},
        {R::recent,
         false,
         2,
         {},
         false,
         RestoreBrowserIcon::latestOrRecent,
         RestoreBrowserAccent::teal,
         Copy::retentionLabel(R::recent, kEnglish),
         "2 files \u2022 Zero KB",
         "Recent backup kept by your Backup level."},
        {R::weekly,
         false,
         12345,
         {},
         false,
         RestoreBrowserIcon::calendar,
         RestoreBrowserAccent::teal,
         Copy::retentionLabel(R::weekly, kEnglish),
         "12,345 files \u2022 Zero KB",
         "Weekly backup kept by your Backup level."},
        {R::longTerm,
         false,
         2,
         {},
         false,
         RestoreBrowserIcon::archive,
         RestoreBrowserAccent::teal,
         Copy::retentionLabel(R::longTerm, kEnglish),
         "2 files \u2022 Zero KB",
         "Long-term backup kept by your Backup level."},
        {R::deletedFiles,
         false,
         9,
         {"/a"},
         true,
         RestoreBrowserIcon::deletedOrWaiting,
         RestoreBrowserAccent::orange,
         Copy::retentionLabel(R::deletedFiles, kEnglish),
         "1 deleted \u2022 until " + until,
         "Orange marks files deleted after this backup that remain restorable for 30 days."},
        {R::deletedFiles,
         false,
         9,
         {},
         true,
         RestoreBrowserIcon::deletedOrWaiting,
         RestoreBrowserAccent::orange,
         Copy::retentionLabel(R::deletedFiles, kEnglish),
         "0 deleted \u2022 until " + until,
         "Orange marks files deleted after this backup that remain restorable for 30 days."},
        // A deletion waiting wins over the retention and the deleted files alike.
        {R::latest,
         true,
         1,
         {"/a"},
         true,
         RestoreBrowserIcon::deletedOrWaiting,
         RestoreBrowserAccent::orange,
         "Deletion queued",
         "Waiting safely \u2022 1 file \u2022 Zero KB",
         "Deletion waits until Tessellarium confirms your remaining recovery is safe."},
        {R::daily,
         true,
         3,
         {},
         false,
         RestoreBrowserIcon::deletedOrWaiting,
         RestoreBrowserAccent::orange,
         "Deletion queued",
         "Waiting safely \u2022 3 files \u2022 Zero KB",
         "Deletion waits until Tessellarium confirms your remaining recovery is safe."},
    };
    for (const auto& c : cases) {
        BackupEngineSnapshotSummary summary;
        summary.manifestKey = "manifest_x.json.lzfse";
        summary.createdAt = created;
        summary.retentionReason = c.reason;
        summary.isDeletionPending = c.pending;
        summary.fileCount = c.files;
        // Left unset otherwise, because an empty record would already turn the card into a
        // recovery card.
        if (c.hasDeletedInfo)
            summary.deletedFileRecoveryInfo =
                BackupEngineDeletedFileRecoveryInfo{c.deleted, 0, 0, created, expires, {}};
        // The card is built from the summary alone, without listing or opening it. Nothing is open
        // at this point, so no card may come out selected.
        const auto card = model->sourceCard(summary);
        // Names the case by the number behind its retention reason, as two cases share a reason
        // and differ in the pending flag.
        const auto label =
            ::testing::PrintToString(static_cast<int>(c.reason)) + (c.pending ? " pending" : "");
        EXPECT_EQ(card.icon, c.icon) << label;
        EXPECT_EQ(card.accent, c.accent) << label;
        EXPECT_EQ(card.title, date) << label;
        EXPECT_EQ(card.detail, c.detail) << label;
        EXPECT_EQ(card.metadata, c.metadata) << label;
        EXPECT_EQ(card.helpText, c.help) << label;
        EXPECT_EQ(card.accessibilityLabel, c.detail + ", " + date + ", " + c.metadata) << label;
        EXPECT_FALSE(card.isSelected);
    }
    open(older);
    const auto cards = model->backupSourceCards();
    ASSERT_EQ(cards.size(), 2u);
    // Counts first and then checks which one: a flag set on both cards, or on the wrong one,
    // fails.
    EXPECT_EQ(std::count_if(cards.begin(), cards.end(), [](const auto& card) { return card.isSelected; }), 1);
    for (const auto& card : cards)
        EXPECT_EQ(card.isSelected, card.manifestKey == older);
}

// The sidebar's headers say what they list and whether they are open; a search that finds nothing puts
// the no-matches card in place of every section; the field keeps at most 200 characters.
TEST_F(RestoreBrowserModelOverEngine, TheSidebarHeadersFollowTheSectionsAndTheSearch)
{
    auto backups = model->sectionHeader(RestoreBrowserSourceSection::backups);
    EXPECT_EQ(backups.title, "Backups");
    EXPECT_EQ(backups.count, "2");
    EXPECT_EQ(backups.accessibilityLabel, "Collapse Backups");
    EXPECT_EQ(backups.accessibilityValue, "Expanded");
    EXPECT_EQ(backups.accent, RestoreBrowserAccent::green);
    // Folds the section in the store the model shares. The header is a copy made at the time of
    // the call, so it is asked for again to see the change.
    sections.toggle(RestoreBrowserSourceSection::backups);
    backups = model->sectionHeader(RestoreBrowserSourceSection::backups);
    EXPECT_EQ(backups.accessibilityLabel, "Expand Backups");
    EXPECT_EQ(backups.accessibilityValue, "Collapsed");
    EXPECT_FALSE(backups.isExpanded);
    const auto warped = model->sectionHeader(RestoreBrowserSourceSection::warpedFiles);
    EXPECT_EQ(warped.title, "Warped Files");
    // A section without entries still has a header with "0"; the text below it explains why it is
    // empty.
    EXPECT_EQ(warped.count, "0");
    EXPECT_EQ(warped.accent, RestoreBrowserAccent::orange);
    EXPECT_EQ(warped.helpText, "Offloaded folders that remain browsable at their original locations.");
    EXPECT_EQ(model->emptySectionText(RestoreBrowserSourceSection::warpedFiles), "No warped files yet.");
    // An empty list has two causes here, storage that is not available and storage without
    // backups, and flipping the flag moves the text from one to the other.
    EXPECT_EQ(model->emptySectionText(RestoreBrowserSourceSection::commonDocuments), "Storage unavailable.");
    commonDocumentsAvailable = true;
    EXPECT_EQ(model->emptySectionText(RestoreBrowserSourceSection::commonDocuments), "No backups yet.");

    // Before the first index a query narrows nothing and hides no section.
    model->setSearchQueryText("nothing-like-this");
    // Hiding the sections already now would claim that nothing matches before anything has been
    // searched.
    EXPECT_FALSE(model->showsNoMatches());
    EXPECT_TRUE(model->sectionHeader(RestoreBrowserSourceSection::warpedFiles).isShown);
    model->rebuildSearchIndexWhenSourcesChange();
    // Waits for the index and for the query typed before it existed: the rebuilt index has to be
    // searched with the words already in the field.
    test::driveEventLoopUntil([&] { return search.isIndexReady.get() && !model->showsSearchProgress(); });
    EXPECT_TRUE(model->showsNoMatches());
    EXPECT_TRUE(model->showsClearSearch());
    // With no match at all every section goes, since the no-matches card takes their place; an
    // empty section left standing would say the same thing twice.
    for (const auto section : {RestoreBrowserSourceSection::backups, RestoreBrowserSourceSection::warpedFiles,
                               RestoreBrowserSourceSection::commonDocuments})
        EXPECT_FALSE(model->sectionHeader(section).isShown);
    model->setSearchQueryText("d.txt");
    test::driveEventLoopUntil([&] { return !model->showsSearchProgress() && !model->showsNoMatches(); });
    // "d.txt" occurs in the newer snapshot and not in the older, so the count drops from 2 to 1.
    // The header counts what the search leaves and not what exists.
    EXPECT_EQ(model->sectionHeader(RestoreBrowserSourceSection::backups).count, "1");
    EXPECT_TRUE(model->sectionHeader(RestoreBrowserSourceSection::backups).isShown);
    EXPECT_FALSE(model->sectionHeader(RestoreBrowserSourceSection::warpedFiles).isShown);

    // 250 characters, the first two a letter with a combining accent each, keep their first 200.
    const std::string pasted = "e\u0301e\u0301" + std::string(248, 'x');
    model->setSearchQueryText(pasted);
    const auto kept = search.query.get();
    // A letter with its combining accent counts as one character: 2 accented letters and 198 x
    // make 200. Counting code points would keep 196 x, and counting UTF-8 bytes 194, and a cut by
    // bytes could fall inside a character.
    EXPECT_EQ(kept, "e\u0301e\u0301" + std::string(198, 'x'));
    // A full field drops what is added at its end and keeps what it holds.
    model->setSearchQueryText(kept + "z");
    EXPECT_EQ(search.query.get(), kept);
    model->clearSearch();
    EXPECT_EQ(search.query.get(), "");
    EXPECT_FALSE(model->showsClearSearch());
}

// The details card describes the open snapshot; deletion waits while any exclusive operation runs
// and a queued snapshot says so on its button.
TEST_F(RestoreBrowserModelOverEngine, TheDetailsCardDescribesTheOpenSourceAndWhenItCanBeDeleted)
{
    // With nothing open every field still has a text to show, and the missing subtitle is an empty
    // optional rather than an empty string.
    auto details = model->details();
    EXPECT_FALSE(details.hasSelectedSource);
    EXPECT_EQ(details.icon, RestoreBrowserIcon::sidebar);
    EXPECT_EQ(details.title, "Select a source");
    EXPECT_FALSE(details.subtitle);
    EXPECT_EQ(details.typeText, "None");
    EXPECT_EQ(details.savedText, "Not selected");
    EXPECT_EQ(details.fileCountText, "0");
    EXPECT_EQ(details.sizeText, "Zero KB");
    EXPECT_FALSE(details.canDelete);

    open(older);
    details = model->details();
    EXPECT_TRUE(details.hasSelectedSource);
    // Read from the engine, so the expected title and subtitle come from the loaded snapshot
    // itself and are not repeated as literals.
    const auto summary = controller->backupBrowserLoadedManifestSummary().get().value();
    EXPECT_EQ(details.title, RestoreBrowserConsumerCopy::restorePointDate(summary.createdAt, kEnglish));
    EXPECT_EQ(details.savedText, details.title);
    EXPECT_EQ(details.subtitle, Copy::retentionLabel(summary.retentionReason, kEnglish));
    EXPECT_EQ(details.typeText, "Ziz3 Oreve");
    EXPECT_EQ(details.fileCountText, "3");
    EXPECT_EQ(details.sizeText, "60 bytes");
    EXPECT_TRUE(details.canDelete);
    EXPECT_EQ(details.deleteLabel, "Delete");
    EXPECT_EQ(details.deleteHelp, "Permanently delete this selected source after two confirmations.");

    // Changes a copy of the gate's state and sets it back, which is enough to look busy without
    // starting an operation. The kind returns to idle afterwards, and the button must follow
    // without the snapshot being opened again.
    auto busy = operationGate->state();
    busy.activeKind = TessellariumOperationKind::backup;
    operationGate->setState(busy);
    EXPECT_FALSE(model->details().canDelete) << "an exclusive operation runs";
    busy.activeKind = TessellariumOperationKind::idle;
    operationGate->setState(busy);
    EXPECT_TRUE(model->details().canDelete);

    // One summary carries both marks to show that they act on different fields: the recovery
    // record sets the type, and the pending deletion sets the subtitle.
    auto deleted = summary;
    deleted.deletedFileRecoveryInfo = BackupEngineDeletedFileRecoveryInfo{{"/a"}, 1, 0, {}, {}, {}};
    deleted.isDeletionPending = true;
    BackupEngineControllerTestAccess::publishBrowserLoadedManifestSummary(*controller, deleted);
    details = model->details();
    EXPECT_EQ(details.typeText, "Recently deleted");
    EXPECT_EQ(details.subtitle, "Deletion queued safely");
}

// The tree's rows: a folder's second line is its place, a file's its size and place; a search takes
// the chevrons away; the controls' spoken labels name the item and say what a press does.
TEST_F(RestoreBrowserModelOverEngine, TreeRowsSayWhatTheyAreWhereTheyAreAndWhatAPressDoes)
{
    open(older);
    model->toggleExpansion("/Users");
    model->toggleExpansion("/Users/ann");
    model->toggleExpansion("/Users/ann/Documents");
    // Keyed by path so that a row can be looked up by name. Reading an absent path with [] would
    // quietly insert an empty row, so the root is asserted first.
    std::map<std::string, RestoreBrowserTreeRow> rows;
    for (const auto& visible : model->currentVisibleRows())
        rows[visible.path] = model->treeRow(visible);
    ASSERT_TRUE(rows.contains("/"));
    EXPECT_EQ(rows["/"].name, "/");
    EXPECT_EQ(rows["/"].detailText, "Filesystem root /");
    EXPECT_EQ(rows["/"].icon, RestoreBrowserIcon::openFolder);
    EXPECT_EQ(rows["/"].expansionLabel, "Collapse /");
    const auto& file = rows["/Users/ann/Documents/a.txt"];
    // Users, ann, Documents and a.txt are one step each below the root, which has depth 0.
    EXPECT_EQ(file.depth, 4);
    EXPECT_EQ(file.detailText, "10 bytes \u2022 /Users/ann/Documents/a.txt");
    EXPECT_EQ(file.icon, RestoreBrowserIcon::file);
    EXPECT_EQ(file.accent, RestoreBrowserAccent::blue);
    EXPECT_FALSE(file.canToggleExpansion);
    EXPECT_EQ(file.expansionLabel, "");
    EXPECT_EQ(file.selectionLabel, "Add a.txt to the restore selection");
    const auto& closed = rows["/Users/ann/Documents 2"];
    EXPECT_EQ(closed.icon, RestoreBrowserIcon::folder);
    EXPECT_EQ(closed.detailText, "/Users/ann/Documents 2");
    EXPECT_EQ(closed.expansionLabel, "Expand Documents 2");
    model->toggleSelection("/Users/ann/Documents/a.txt");
    // The visible rows and their labels are values from one moment, so both are asked for again
    // after the selection has changed.
    for (const auto& visible : model->currentVisibleRows()) {
        if (visible.path == "/Users/ann/Documents/a.txt") {
            EXPECT_EQ(model->treeRow(visible).selectionLabel, "Remove a.txt from the restore selection");
        }
    }

    // Recently deleted items are orange, badged and say so first; a negative size reads as zero.
    static constexpr std::string_view kGone = "/gone.txt";
    // The node below keeps a raw pointer to this entry, so the entry must stay alive for as long
    // as the node is used.
    BackupEngineSnapshotEntry goneEntry;
    goneEntry.path = kGone;
    goneEntry.kind = BackupEngineSnapshotEntryKind::symlink;
    goneEntry.size = -5;
    auto node = std::make_shared<BackupEngineBrowserNode>();
    node->source = &goneEntry;
    node->hasEntry = true;
    // The path "/gone.txt" is 9 bytes long and its name begins at byte 1, after the slash. Both
    // numbers have to fit the entry's path, because the node refers to that string by position.
    node->pathLength = static_cast<std::uint32_t>(kGone.size());
    node->nameStart = 1;
    node->kind = BackupEngineSnapshotEntryKind::symlink;
    node->isRestorable = true;
    node->isRecentlyDeleted = true;
    // The size of -5 reads as "Zero KB", so a bad number from a manifest does not reach the
    // screen.
    const auto gone = model->treeRow({std::string(kGone), node, 1});
    EXPECT_EQ(gone.icon, RestoreBrowserIcon::symlink);
    EXPECT_EQ(gone.accent, RestoreBrowserAccent::orange);
    EXPECT_EQ(gone.detailText, "Recently deleted \u2022 Zero KB \u2022 /gone.txt");
    // The visible row shares this node, so changing the kind here changes the next row made from
    // it. As a folder it loses its size and keeps the badge and the place.
    node->kind = BackupEngineSnapshotEntryKind::directory;
    EXPECT_EQ(model->treeRow({std::string(kGone), node, 1}).detailText, "Recently deleted \u2022 /gone.txt");
    EXPECT_FALSE(model->treeRow({std::string(kGone), node, 1}).canToggleExpansion)
        << "a folder without children";

    model->rebuildSearchIndexWhenSourcesChange();
    test::driveEventLoopUntil([&] { return search.isIndexReady.get() && !search.isIndexing.get(); });
    model->setSearchQueryText("documents");
    test::driveEventLoopUntil([&] { return !search.matchResult.get().sourceKeys.empty(); });
    // "Documents" and "Documents 2" match by their own names and do have children, so it is the
    // search, not a lack of contents, that takes their chevrons away.
    for (const auto& visible : model->currentVisibleRows())
        EXPECT_FALSE(model->treeRow(visible).canToggleExpansion) << visible.path;
}

} // namespace
} // namespace tess

namespace tess {
namespace {

// Fills the entry by position, so the arguments must keep the order of the type's fields. The
// closing true is the same for every entry made here.
RestoreBrowserAuxiliaryEntry auxiliaryEntry(std::string path, BackupEngineSnapshotEntryKind kind,
                                            std::int64_t size = 0, std::int64_t modified = 0)
{
    return {std::move(path), kind, size, modified, true};
}

// Flattens a tree with a given set of open folders, so the tree's shape can be checked without a
// model or its expansion state.
std::vector<std::pair<std::string, std::int64_t>> rowsOf(const BackupEngineBrowserTree& roots,
                                                         const std::set<std::string>& expanded)
{
    std::vector<std::pair<std::string, std::int64_t>> rows;
    for (const auto& row : flattenBrowserRows(roots, expanded))
        rows.emplace_back(row.path, row.depth);
    return rows;
}

// A warped folder's or a Common Documents snapshot's entries become the same tree the backups have:
// folders first, made-up folders restorable with size 0, a warped folder's tree starting at its own
// place, the later of two entries for one path winning.
TEST(RestoreBrowserAuxiliaryTree, EntriesBecomeOneRootedTreeAndSelectionsNameEachItemOnce)
{
    using K = BackupEngineSnapshotEntryKind;
    // No entries give no roots at all, not a lone "/".
    EXPECT_TRUE(buildAuxiliaryBrowserTree({}, std::nullopt, false).empty());

    const auto documents = buildAuxiliaryBrowserTree({auxiliaryEntry("/Users/a/Documents/x.txt", K::file, 5)},
                                                     std::nullopt, false);
    ASSERT_EQ(documents.roots().size(), 1u);
    EXPECT_EQ(documents.roots()[0].path(), "/");
    // Only "/" is open, so its child shows and everything under /Users stays hidden, although the
    // tree already holds it.
    EXPECT_EQ(rowsOf(documents, {"/"}),
              (std::vector<std::pair<std::string, std::int64_t>>{{"/", 0}, {"/Users", 1}}));
    // /Users has no entry of its own; it was made because x.txt needs a parent. It must be
    // restorable, or choosing the folder would leave out what lies in it.
    const auto& users = documents.roots()[0].children()[0];
    EXPECT_EQ(users.kind, K::directory);
    EXPECT_TRUE(users.isRestorable);
    EXPECT_EQ(users.size(), 0);
    EXPECT_EQ(collectDirectoryPaths(documents.roots()),
              (std::set<std::string>{"/", "/Users", "/Users/a", "/Users/a/Documents"}));

    // The folder's own entry comes last in a warped folder's list and replaces the manifest's.
    const auto warped = buildAuxiliaryBrowserTree(
        {auxiliaryEntry("/w/beta", K::file), auxiliaryEntry("/w/Alpha", K::directory),
         auxiliaryEntry(" /w/alpha.txt\n", K::file), auxiliaryEntry("/w/Alpha/", K::directory, 9),
         auxiliaryEntry("/w/./Alpha/../gamma/", K::directory), auxiliaryEntry("/w", K::directory, 77, 1),
         auxiliaryEntry("/w", K::directory, 0, 42)},
        std::string("/w"), true);
    ASSERT_EQ(warped.roots().size(), 1u);
    EXPECT_EQ(warped.roots()[0].path(), "/w");
    // Two entries name /w: the first with size 77 and time 1, the last with size 0 and time 42. A
    // root of size 0 and time 42 shows that the later one replaced the earlier whole, not field by
    // field.
    EXPECT_EQ(warped.roots()[0].size(), 0);
    ASSERT_NE(warped.roots()[0].entry(), nullptr);
    EXPECT_EQ(warped.roots()[0].entry()->modificationTimeNanoseconds, 42);
    std::vector<std::string> names;
    for (const auto& child : warped.roots()[0].children())
        names.emplace_back(child.name());
    // Folders come before files, and each group is in order of name. "/w/./Alpha/../gamma/" has
    // become /w/gamma, and the file written with blanks and a line end around it is found under
    // its clean name.
    EXPECT_EQ(names, (std::vector<std::string>{"Alpha", "gamma", "alpha.txt", "beta"}));
    // "/w/Alpha/" and "/w/Alpha" are one path once the closing slash is removed, so they make one
    // folder and not two.
    EXPECT_EQ(warped.roots()[0].children()[0].size(), 9) << "the later entry of /w/Alpha";
    EXPECT_EQ(restorableBrowserPaths(warped.roots(), "/w/Alpha"), (std::set<std::string>{"/w/Alpha"}));
    // A folder brings itself and everything beneath it: /w and its four children make five paths.
    // /w/Alpha has no children and brings just itself.
    EXPECT_EQ(restorableBrowserPaths(warped.roots(), "/w"),
              (std::set<std::string>{"/w", "/w/Alpha", "/w/alpha.txt", "/w/beta", "/w/gamma"}));
    // Caught by hand because the text matters as well as the throw. ADD_FAILURE covers the case in
    // which nothing is thrown, which the catch alone would let pass.
    try {
        (void)buildAuxiliaryBrowserTree({auxiliaryEntry("docs/a.txt", K::file)}, std::nullopt, true);
        ADD_FAILURE() << "a relative path was taken";
    } catch (const std::exception& error) {
        EXPECT_EQ(std::string(error.what()),
                  "Restore browser failed. Zira browser entry path is not absolute.");
    }

    // Drops each path that lies under another chosen one: /a covers /a/b and /a/b/c, whichever
    // comes first. /ab merely starts with the same letters and stays. The result keeps the order
    // of the input and does not sort it, since /x comes before /ab.
    EXPECT_EQ(normalizedWarpRestoreSelection({" /a/b ", "/a", "/a/b/c", "/x", "/ab"}),
              (std::vector<std::string>{"/a", "/x", "/ab"}));
    // The root covers everything, including the path chosen before it.
    EXPECT_EQ(normalizedWarpRestoreSelection({"/a", "/", "/b"}), std::vector<std::string>{"/"});
    EXPECT_EQ(warpRestoreItemPath("/a/./b/../c"), "/a/c");
    // The root itself gives an empty item path, while a relative path is refused with an
    // exception; the two must not be mixed up.
    EXPECT_EQ(warpRestoreItemPath("/"), "");
    EXPECT_THROW((void)warpRestoreItemPath("docs/a.txt"), std::exception);
    EXPECT_EQ(browserNodeName("/a/b.txt"), "b.txt");
    EXPECT_EQ(normalizedBrowserPath("  "), "/");
    // A browser path without a leading slash is given one, where warpRestoreItemPath would throw.
    // Blank input becomes the root.
    EXPECT_EQ(normalizedBrowserPath("a/b/"), "/a/b");
}

TEST(RestoreBrowserAuxiliaryTree, RecordsReadTheirRawValuesAndStatesSayWhatHappened)
{
    EXPECT_EQ(restoreBrowserAuxiliarySourceKind("freeICloud"),
              RestoreBrowserAuxiliarySourceKind::commonDocuments);
    // The text form of this kind is "freeICloud"; the enumerator's own name is not accepted, so
    // renaming the enumerator must leave the text alone.
    EXPECT_EQ(restoreBrowserAuxiliarySourceKind("commonDocuments"), std::nullopt);
    EXPECT_EQ(restoreBrowserSourceSection("warpedFiles"), RestoreBrowserSourceSection::warpedFiles);
    EXPECT_EQ(restoreBrowserSourceSection("Backups"), std::nullopt);
    // Writes each section out and reads it back, so a section whose two directions disagree fails
    // here. Case counts, as "Backups" above is refused.
    for (const auto section : {RestoreBrowserSourceSection::backups, RestoreBrowserSourceSection::warpedFiles,
                               RestoreBrowserSourceSection::commonDocuments})
        EXPECT_EQ(restoreBrowserSourceSection(restoreBrowserSourceSectionRawValue(section)), section);
    EXPECT_EQ(restoreBrowserAuxiliarySourceKindRawValue(RestoreBrowserAuxiliarySourceKind::commonDocuments),
              "freeICloud");
    RestoreBrowserAuxiliarySource one;
    one.manifestKey = one.id = "warp_1";
    auto other = one;
    // Changes one field that is not part of the identity. Both keep the same key and still compare
    // unequal, so a change in retention alone counts as a change of source.
    other.retentionReason = BackupEngineRetentionReason::latest;
    EXPECT_NE(one, other);
    EXPECT_EQ(one.keyIdentifier(), "warp_1");

    using State = RestoreBrowserAuxiliaryPresentationState;
    using Source = RestoreBrowserAuxiliaryPresentationSource;
    const auto made = std::chrono::system_clock::time_point(1'800'000'000s);
    // Sets the three parts that the texts use and leaves the rest at their defaults.
    const auto state = [](State::Case kind, std::optional<Source> source, std::int64_t count) {
        State value;
        value.kind = kind;
        value.source = std::move(source);
        value.count = count;
        return value;
    };
    // The source and the count are equal in the first pair and the kind differs. If the comparison
    // left the kind out, going from loading to choosing items would not look like a change.
    EXPECT_NE(state(State::Case::loading, Source::warp("Photos"), 0),
              state(State::Case::selectItems, Source::warp("Photos"), 0));
    EXPECT_NE(state(State::Case::restoredWarpItems, {}, 2),
              state(State::Case::restoredCommonDocumentsFiles, {}, 2));
    const auto says = [](const State& value) { return Copy::auxiliaryStatusMessage(value, kEnglish); };
    EXPECT_EQ(says(state(State::Case::loading, Source::warp("Photos"), 0)), "Loading Photos.");
    EXPECT_EQ(says(state(State::Case::selectItems, Source::commonDocuments(made), 0)),
              "Choose files or folders from " + Copy::restorePointDate(made, kEnglish) + ".");
    // One is singular, 1,200 is grouped and plural, and 0 in the next case is plural too.
    EXPECT_EQ(says(state(State::Case::restoredWarpItems, {}, 1)), "Restored 1 warped item.");
    EXPECT_EQ(says(state(State::Case::restoredWarpItems, {}, 1200)), "Restored 1,200 warped items.");
    EXPECT_EQ(says(state(State::Case::restoredCommonDocumentsFiles, {}, 0)),
              "Restored 0 Common Documents files.");
    EXPECT_EQ(says(state(State::Case::restoring, {}, 0)), "Restoring selected items.");
    EXPECT_EQ(says(state(State::Case::none, {}, 0)), std::nullopt);
}

} // namespace
} // namespace tess

namespace tess {
namespace {

// The two files and 30 bytes agree with the entries of 10 and 20 bytes that the test gives for the
// restore point. hour shifts the creation time and ends the display name, so it should be a single
// digit.
TessellariumCommonDocumentsBackupSnapshotSummary documentsSummary(std::string snapshotID, int hour,
                                                                  BackupEngineRetentionReason reason)
{
    TessellariumCommonDocumentsBackupSnapshotSummary summary;
    summary.snapshotID = std::move(snapshotID);
    summary.displayName = "2027-01-0" + std::to_string(hour);
    summary.createdAt = std::chrono::system_clock::time_point(1'800'000'000s) + std::chrono::hours(hour);
    summary.fileCount = 2;
    summary.totalLogicalBytes = 30;
    summary.retentionReason = reason;
    return summary;
}

// A Common Documents restore point is listed, opened from its manifest's entries, restored by the
// selection's outermost folders and deleted after two confirmations; a load that fails leaves the open
// one and says why; picking a backup puts the restore point away.
TEST_F(RestoreBrowserModelOverEngine, ACommonDocumentsRestorePointOpensRestoresItsSelectionAndIsDeleted)
{
    TessellariumCommonDocumentsBackupManifest manifest;
    TessellariumCommonDocumentsBackupEntry plan;
    plan.absolutePath = "/home/ann/Documents/Plan.txt";
    plan.size = 10;
    plan.kind = "document";
    plan.modificationTimeNanoseconds = 7;
    TessellariumCommonDocumentsBackupEntry huge = plan;
    huge.absolutePath = "/home/ann/Desktop/Huge.pdf";
    // The manifest's sizes are unsigned and the browser's are signed. The largest unsigned value
    // has to stop at the largest signed one; a plain conversion would turn it into -1.
    huge.size = std::numeric_limits<std::uint64_t>::max();
    manifest.entries = {plan, huge};
    const auto entries = commonDocumentsBrowserEntries(manifest);
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0], (RestoreBrowserAuxiliaryEntry{"/home/ann/Documents/Plan.txt",
                                                        BackupEngineSnapshotEntryKind::file, 10, 7, true}));
    EXPECT_EQ(entries[1].size, std::numeric_limits<std::int64_t>::max());

    // Listed newest first, and the cards are expected in this same order. The second restore point
    // gets no entries on purpose, so that loading it fails later on.
    documentsListed = {documentsSummary("icloud_snapshot_b", 2, BackupEngineRetentionReason::latest),
                       documentsSummary("icloud_snapshot_a", 1, BackupEngineRetentionReason::daily)};
    documentsEntries["icloud_snapshot_b"] = {
        {"/home/ann/Documents/Plan.txt", BackupEngineSnapshotEntryKind::file, 10, 0, true},
        {"/home/ann/Documents/Old/Notes.txt", BackupEngineSnapshotEntryKind::file, 20, 0, true}};
    // The availability flag is still false in this test, so the count comes from the list of
    // restore points and not from that flag.
    EXPECT_EQ(model->sectionHeader(RestoreBrowserSourceSection::commonDocuments).count, "2");
    auto cards = model->commonDocumentsSourceCards();
    ASSERT_EQ(cards.size(), 2u);
    EXPECT_EQ(cards[0].manifestKey, "icloud_snapshot_b");
    EXPECT_EQ(cards[0].icon, RestoreBrowserIcon::document);
    EXPECT_EQ(cards[0].accent, RestoreBrowserAccent::blue);
    EXPECT_EQ(cards[0].helpText, "Latest encrypted Common Documents backup.");
    EXPECT_EQ(cards[0].metadata, "2 files \u2022 30 bytes");
    EXPECT_EQ(cards[1].accent, RestoreBrowserAccent::teal);
    EXPECT_FALSE(cards[0].isSelected);

    // Opened: the tree starts at "/" with only the root open, nothing selected, the card selected.
    model->selectCommonDocumentsSnapshot(documentsListed[0]);
    // Selecting starts the load, and draining the loop lets it finish; the source and its tree are
    // read after that.
    test::drainEventLoop();
    EXPECT_FALSE(model->isAuxiliaryBrowserLoadingTree());
    EXPECT_EQ(model->currentSourceKind(), RestoreBrowserDeletionTarget::Kind::commonDocuments);
    EXPECT_EQ(model->currentSourceKey(), "icloud_snapshot_b");
    EXPECT_EQ(shownRows(), (std::vector<std::pair<std::string, std::int64_t>>{{"/", 0}, {"/home", 1}}));
    EXPECT_TRUE(model->commonDocumentsSourceCards()[0].isSelected);
    auto details = model->details();
    EXPECT_EQ(details.typeText, "Common Documents");
    EXPECT_EQ(details.fileCountText, "2");
    EXPECT_EQ(details.accent, RestoreBrowserAccent::blue);
    EXPECT_TRUE(details.canDelete);
    const auto date = RestoreBrowserConsumerCopy::restorePointDate(documentsListed[0].createdAt, kEnglish);
    EXPECT_EQ(details.title, date);
    EXPECT_EQ(model->statusLine(), "Choose files or folders from " + date + ".");
    model->expandAllFolders();
    // The root, home, ann, Documents, Old, Notes.txt and Plan.txt: two files and the five folders
    // above them.
    EXPECT_EQ(shownRows().size(), 7u);

    // A folder and a file inside it restore as the folder alone.
    model->toggleSelection("/home/ann/Documents");
    // In contrast to a backup's tree, the made-up folders are themselves restorable and so appear
    // in the selection, beside the two files.
    EXPECT_EQ(
        model->currentSelectedPaths(),
        (std::vector<std::string>{"/home/ann/Documents", "/home/ann/Documents/Old",
                                  "/home/ann/Documents/Old/Notes.txt", "/home/ann/Documents/Plan.txt"}));
    // A selection alone is not enough; a destination has to be chosen as well.
    EXPECT_FALSE(model->canRestoreSelection()) << "no destination yet";
    model->setDestination("/tmp/restored-here");
    EXPECT_TRUE(model->canRestoreSelection());
    test::runSync(model->restoreSelection("/tmp/restored-here"));
    ASSERT_EQ(documentsRestores.size(), 1u);
    // The four selected paths shrink to the one folder that contains the other three, so nothing
    // is asked for twice.
    EXPECT_EQ(documentsRestores[0], (std::pair<std::string, std::vector<std::string>>{
                                        "icloud_snapshot_b", {"/home/ann/Documents"}}));
    EXPECT_EQ(model->statusLine(), "Restored 2 Common Documents files.");
    EXPECT_FALSE(model->isAuxiliaryBrowserRestoring());

    // A restore point whose manifest cannot be read leaves the open one, and says so once.
    model->selectCommonDocumentsSnapshot(documentsListed[1]);
    test::drainEventLoop();
    EXPECT_EQ(model->currentSourceKey(), "icloud_snapshot_b");
    EXPECT_EQ(model->errorBanners(),
              (std::vector<RestoreBrowserConsumerErrorCondition>{
                  RestoreBrowserConsumerErrorCondition::commonDocumentsContentsUnavailable}));
    // ASSERT guards the index on the next line: with no log line, logged[0] would read past the
    // end.
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_TRUE(logged[0].starts_with("Could not load Common Documents backup: ")) << logged[0];
    // The browser has nothing of its own to say then: the engine's line stands.
    EXPECT_EQ(model->statusLine(),
              RestoreBrowserConsumerCopy::backupStatusMessage(
                  controller->liveState().get().backupBrowserPresentationState, kEnglish));

    // Deleted after the review and the final confirmation; the browser then shows no source.
    model->requestSelectedSourceDeletion();
    EXPECT_EQ(model->deletionReviewTitle(), "Delete Common Documents backup?");
    model->continueDeletionReview();
    EXPECT_EQ(model->deletionFinalMessage(),
              "Delete " + date + "? This removes the restore point and cannot be undone.");
    model->confirmDeletion();
    test::driveEventLoopUntil([&] { return !model->isDeletingSelectedSource(); });
    // deletion is not set in this test, so a call to the backup side would throw; the key arriving
    // here shows that the kind of the open source chose where to delete.
    EXPECT_EQ(documentsDeleted, std::vector<std::string>{"icloud_snapshot_b"});
    EXPECT_FALSE(model->auxiliarySource());
    // The banner left by the failed load is gone too, so a deletion that succeeds does not end
    // beside an old error.
    EXPECT_TRUE(model->errorBanners().empty());

    // Picking a backup snapshot puts an open restore point away at once.
    model->selectCommonDocumentsSnapshot(documentsListed[0]);
    test::drainEventLoop();
    // The fixture's list does not shrink on deletion, so the same restore point can be opened
    // again for this last step.
    ASSERT_TRUE(model->auxiliarySource());
    open(newer);
    EXPECT_FALSE(model->auxiliarySource());
    EXPECT_EQ(model->currentSourceKind(), RestoreBrowserDeletionTarget::Kind::backup);
}

// The field is called relativePath, but the items in these tests carry absolute paths; one that
// really is relative makes the whole load fail.
TessellariumWarpEntry warpEntry(std::string path, TessellariumWarpEntryKind kind, std::int64_t size = 0,
                                std::int64_t modified = 0)
{
    TessellariumWarpEntry made;
    made.relativePath = std::move(path);
    made.kind = kind;
    made.size = size;
    made.modificationTimeNanoseconds = modified;
    return made;
}

// Every manifest made here has the display name "Photos" and a root time of 99. The 99 is chosen
// apart from the items' own times, so a test can tell where the root's time came from.
TessellariumWarpManifest warpManifest(std::string key, std::string folder,
                                      std::vector<TessellariumWarpEntry> entries)
{
    TessellariumWarpManifest manifest;
    manifest.manifestKey = std::move(key);
    manifest.originalFolderPath = std::move(folder);
    manifest.displayName = "Photos";
    manifest.rootMetadata.modificationTimeNanoseconds = 99;
    manifest.entries = std::move(entries);
    return manifest;
}

TessellariumWarpSummary warpSummary(std::string key, std::string folder, std::string name, int hour)
{
    TessellariumWarpSummary summary;
    // Copied before the next line moves key away; in the other order the ID would be taken from a
    // string already moved from.
    summary.id = key;
    summary.manifestKey = std::move(key);
    summary.originalFolderPath = std::move(folder);
    summary.displayName = std::move(name);
    summary.createdAt = std::chrono::system_clock::time_point(1'800'000'000s) + std::chrono::hours(hour);
    summary.fileCount = 3;
    summary.logicalBytesUsed = 1'500'000;
    return summary;
}

// Two warped folders listed, Photos (the newer) and Music; only Photos' manifest, with these items, can
// be read.
void listPhotosAndMusic(RestoreBrowserModelOverEngine& test, std::vector<TessellariumWarpEntry> photos)
{
    // Music is listed without a manifest, so it can appear as a card but would fail to open.
    test.warpListed = {warpSummary("warp-photos", "/home/ann/Photos", "Photos", 2),
                       warpSummary("warp-music", "/home/ann/Music", "Music", 1)};
    test.warpManifests["warp-photos"] = warpManifest("warp-photos", "/home/ann/Photos", std::move(photos));
}

// A warped folder's manifest lists absolute paths; its tree starts where the folder was, and the
// folder's own entry (added last) carries the root's time rather than anything the manifest said of it.
TEST(RestoreBrowserWarpEntries, ManifestItemsBecomeATreeRootedAtTheFolderAndARelativePathFailsTheLoad)
{
    using K = TessellariumWarpEntryKind;
    const auto manifest = warpManifest("warp-key", "/home/ann/Photos/",
                                       {warpEntry(" /home/ann/Photos/trip/a.jpg\n", K::file, 10, 5),
                                        warpEntry("/home/ann/Photos/./trip", K::directory, 0, 6),
                                        warpEntry("/home/ann/Photos/link", K::symlink, 0, 7),
                                        warpEntry("/home/ann/Photos", K::directory, 4096, 1)});
    // The folder was given with a closing slash, and the root must match the items' cleaned paths;
    // otherwise the tree would not start at the folder.
    EXPECT_EQ(warpBrowserFolderPath(manifest), "/home/ann/Photos");
    using E = BackupEngineSnapshotEntryKind;
    // The order of the manifest is kept and the paths are cleaned. /home/ann/Photos is there
    // twice, and because the later entry for a path wins in the tree, the folder's own has to be
    // the last.
    EXPECT_EQ(warpBrowserEntries(manifest), (std::vector<RestoreBrowserAuxiliaryEntry>{
                                                {"/home/ann/Photos/trip/a.jpg", E::file, 10, 5, true},
                                                {"/home/ann/Photos/trip", E::directory, 0, 6, true},
                                                {"/home/ann/Photos/link", E::symlink, 0, 7, true},
                                                {"/home/ann/Photos", E::directory, 4096, 1, true},
                                                {"/home/ann/Photos", E::directory, 0, 99, true}}));
    const auto roots =
        buildAuxiliaryBrowserTree(warpBrowserEntries(manifest), warpBrowserFolderPath(manifest), true);
    ASSERT_EQ(roots.roots().size(), 1u);
    EXPECT_EQ(roots.roots()[0].path(), "/home/ann/Photos");
    // The size is 0 and not 4096, and the time below is 99 and not 1: both come from the entry
    // added last.
    EXPECT_EQ(roots.roots()[0].size(), 0);
    ASSERT_NE(roots.roots()[0].entry(), nullptr);
    EXPECT_EQ(roots.roots()[0].entry()->modificationTimeNanoseconds, 99);
    ASSERT_EQ(roots.roots()[0].children().size(), 2u);
    EXPECT_EQ(roots.roots()[0].children()[0].path(), "/home/ann/Photos/trip") << "folders first";
    ASSERT_NE(roots.roots()[0].children()[0].entry(), nullptr);
    // The file a.jpg comes first in the list and already makes trip as its parent. The folder's
    // own entry, arriving second, must fill that node with its time instead of adding a second
    // trip.
    EXPECT_EQ(roots.roots()[0].children()[0].entry()->modificationTimeNanoseconds, 6);
    // A link sorts with the files, after the folders, and keeps its own kind.
    EXPECT_EQ(roots.roots()[0].children()[1].kind, E::symlink);

    // A copy, so the manifest checked above stays whole. Four good entries do not save the load:
    // one relative path among them stops it before any tree is built.
    auto relative = manifest;
    relative.entries.push_back(warpEntry("trip/b.jpg", K::file));
    try {
        (void)warpBrowserEntries(relative);
        ADD_FAILURE() << "a relative entry path loads nothing";
    } catch (...) {
        EXPECT_EQ(engineErrorText(std::current_exception()),
                  "Restore browser failed. Zira manifest entry path is not absolute.");
    }
}

// A warped folder is listed with its card, opened at its location with only the folder open, and its
// selection restored item by item through Zira: a folder and a file inside it are one item, handed
// over with the folder's key, the item's path and the destination, and the metered prompt kept.
TEST_F(RestoreBrowserModelOverEngine, AWarpedFolderOpensAtItsLocationAndRestoresItsSelectionItemByItem)
{
    using K = TessellariumWarpEntryKind;
    listPhotosAndMusic(*this, {warpEntry("/home/ann/Photos/trip", K::directory),
                               warpEntry("/home/ann/Photos/trip/a.jpg", K::file, 10),
                               warpEntry("/home/ann/Photos/b.jpg", K::file, 20),
                               warpEntry("/home/ann/Photos/c.jpg", K::file, 30)});
    const auto header = model->sectionHeader(RestoreBrowserSourceSection::warpedFiles);
    EXPECT_EQ(header.count, "2");
    EXPECT_TRUE(header.isShown);
    const auto cards = model->warpedFolderCards();
    ASSERT_EQ(cards.size(), 2u);
    EXPECT_EQ(cards[0].manifestKey, "warp-photos");
    EXPECT_EQ(cards[0].icon, RestoreBrowserIcon::warpedFolder);
    EXPECT_EQ(cards[0].accent, RestoreBrowserAccent::orange);
    EXPECT_EQ(cards[0].title, "/home/ann/Photos");
    EXPECT_EQ(cards[0].detail, "Photos");
    EXPECT_EQ(cards[0].metadata, "3 files \u2022 1.5 MB");
    EXPECT_EQ(cards[0].helpText,
              "Warped folder: browse items in place or restore selected items to your chosen destination.");
    EXPECT_EQ(cards[0].accessibilityLabel, "Photos, /home/ann/Photos, 3 files \u2022 1.5 MB");
    EXPECT_FALSE(cards[0].isSelected);

    // Picked while a backup is open: its item selection goes at once; the folder loads.
    open(older);
    model->toggleSelection("/Users/ann/Documents");
    ASSERT_FALSE(controller->liveState().get().backupBrowserSelectedPaths.empty());
    model->selectWarpedFolder(warpListed[0]);
    // Checked before the event loop runs: the backup's selection is dropped within the call
    // itself. Leaving it until the folder has loaded would allow a restore of items from a source
    // the person has already left.
    EXPECT_TRUE(controller->liveState().get().backupBrowserSelectedPaths.empty());
    // The load is pending until the loop is drained, which is the one moment when the loading text
    // and the blocked reload can be seen.
    EXPECT_TRUE(model->isAuxiliaryBrowserLoadingTree());
    EXPECT_FALSE(model->canReload());
    EXPECT_EQ(model->statusLine(), "Loading Photos.");
    test::drainEventLoop();
    EXPECT_FALSE(model->isAuxiliaryBrowserLoadingTree());
    EXPECT_EQ(model->currentSourceKind(), RestoreBrowserDeletionTarget::Kind::warp);
    EXPECT_EQ(model->currentSourceKey(), "warp-photos");
    EXPECT_EQ(model->auxiliarySource()->exactWarpPath, "/home/ann/Photos");
    // Depth counts from the folder and not from "/", so Photos has depth 0 although it lies three
    // steps down in its full path.
    EXPECT_EQ(shownRows(),
              (std::vector<std::pair<std::string, std::int64_t>>{{"/home/ann/Photos", 0},
                                                                 {"/home/ann/Photos/trip", 1},
                                                                 {"/home/ann/Photos/b.jpg", 1},
                                                                 {"/home/ann/Photos/c.jpg", 1}}));
    EXPECT_TRUE(model->currentSelectedPaths().empty());
    EXPECT_TRUE(model->warpedFolderCards()[0].isSelected);
    EXPECT_FALSE(model->warpedFolderCards()[1].isSelected);
    EXPECT_EQ(model->statusLine(), "Choose files or folders from Photos.");
    const auto details = model->details();
    EXPECT_EQ(details.icon, RestoreBrowserIcon::warpedFolder);
    EXPECT_EQ(details.accent, RestoreBrowserAccent::orange);
    EXPECT_EQ(details.title, "/home/ann/Photos");
    EXPECT_EQ(details.subtitle, "Photos");
    EXPECT_EQ(details.typeText, "Warped Files");
    EXPECT_EQ(details.savedText,
              RestoreBrowserConsumerCopy::restorePointDate(warpListed[0].createdAt, kEnglish));
    EXPECT_EQ(details.fileCountText, "3");
    EXPECT_EQ(details.sizeText, "1.5 MB");

    // The folder trip and a file in it are one item; b.jpg another.
    model->expandAllFolders();
    model->toggleSelection("/home/ann/Photos/trip/a.jpg");
    // a.jpg is already chosen but the folder itself is not, so this toggle adds the folder and
    // keeps the file. With b.jpg the selection then holds three paths.
    model->toggleSelection("/home/ann/Photos/trip");
    model->toggleSelection("/home/ann/Photos/b.jpg");
    model->setDestination("/tmp/restored-here");
    ASSERT_TRUE(model->canRestoreSelection());
    test::runSync(model->restoreSelection("/tmp/restored-here"));
    // Three paths became two calls, since trip covers a.jpg. The closing false is the flag for
    // skipping the metered prompt: the person is still asked.
    EXPECT_EQ(warpOpened,
              (std::vector<Opened>{{"warp-photos", "/home/ann/Photos/trip", "/tmp/restored-here", false},
                                   {"warp-photos", "/home/ann/Photos/b.jpg", "/tmp/restored-here", false}}));
    // The count is of the items handed over, 2, and not of the 3 selected paths.
    EXPECT_EQ(model->statusLine(), "Restored 2 warped items.");
    EXPECT_FALSE(model->isAuxiliaryBrowserRestoring());
    EXPECT_TRUE(model->errorBanners().empty());

    // The second item refused: the first stays restored, the refusal is shown and logged once.
    warpOpened.clear();
    logged.clear();
    warpRefusedItem = "/home/ann/Photos/b.jpg";
    // The failure is shown in a banner and also leaves restoreSelection, so whoever awaits it
    // learns of it too. Items run one after another in the order of the selection: trip has gone
    // through by the time b.jpg is refused.
    EXPECT_ANY_THROW(test::runSync(model->restoreSelection("/tmp/restored-here")));
    EXPECT_EQ(warpOpened,
              (std::vector<Opened>{{"warp-photos", "/home/ann/Photos/trip", "/tmp/restored-here", false}}));
    EXPECT_EQ(model->errorBanners(), std::vector<RestoreBrowserConsumerErrorCondition>{
                                         RestoreBrowserConsumerErrorCondition::warpRestoreFailed});
    EXPECT_EQ(model->auxiliaryErrorDescription(), "Zira refused /home/ann/Photos/b.jpg.");
    EXPECT_EQ(logged,
              std::vector<std::string>{"Auxiliary restore failed: Zira refused /home/ann/Photos/b.jpg."});
    // Back to the default state, which has no text, so neither "Restoring" nor a count of restored
    // items stays beside the banner.
    EXPECT_EQ(model->auxiliaryPresentationState(), RestoreBrowserAuxiliaryPresentationState{});
    EXPECT_FALSE(model->isAuxiliaryBrowserRestoring());
    EXPECT_TRUE(model->canRestoreSelection()) << "the same items can be asked for again";

    // Nothing selected: nothing is asked of Zira, and the browser says so by a count of 0.
    warpOpened.clear();
    const auto& chosen = model->currentSelectedPaths();
    // Walks over a copy, because toggling changes the selection being read. The check before each
    // toggle is needed too: switching trip off takes a.jpg with it, and toggling a.jpg after that
    // would select it again.
    for (const auto& path : std::vector<std::string>(chosen.begin(), chosen.end()))
        if (model->isSelected(path))
            model->toggleSelection(path);
    ASSERT_TRUE(model->currentSelectedPaths().empty());
    test::runSync(model->restoreSelection("/tmp/restored-here"));
    EXPECT_TRUE(warpOpened.empty());
    // A restore of nothing ends like any other, with the kind for restored items and a count of 0,
    // so the status line has something to say and no exception is thrown.
    EXPECT_EQ(model->auxiliaryPresentationState().kind,
              RestoreBrowserAuxiliaryPresentationState::Case::restoredWarpItems);
    EXPECT_EQ(model->auxiliaryPresentationState().count, 0);
    EXPECT_TRUE(model->errorBanners().empty()) << "a new restore clears the last banner first";
}

// Loads that fail: a manifest Zira cannot give and one with a relative entry path each leave the open
// folder in place, show the contents banner and log one sentence that says why.
TEST_F(RestoreBrowserModelOverEngine, AWarpedFolderWhoseManifestFailsLeavesTheOpenOneAndSaysWhy)
{
    using K = TessellariumWarpEntryKind;
    // Three folders for three outcomes: the first opens, the second has no manifest, and the third
    // has one with a relative item path.
    warpListed = {warpSummary("warp-photos", "/home/ann/Photos", "Photos", 3),
                  warpSummary("warp-gone", "/home/ann/Gone", "Gone", 2),
                  warpSummary("warp-relative", "/home/ann/Odd", "Odd", 1)};
    warpManifests["warp-photos"] =
        warpManifest("warp-photos", "/home/ann/Photos", {warpEntry("/home/ann/Photos/b.jpg", K::file, 20)});
    warpManifests["warp-relative"] =
        warpManifest("warp-relative", "/home/ann/Odd", {warpEntry("Odd/x", K::file)});
    model->selectWarpedFolder(warpListed[0]);
    test::drainEventLoop();
    ASSERT_EQ(model->currentSourceKey(), "warp-photos");
    // pick is a position in warpListed, so it also finds the card that must not become selected.
    struct Case {
        std::size_t pick;
        std::string logged;
    };
    for (const auto& c :
         {Case{1, "Could not load warped files: The manifest could not be found."},
          Case{2, "Could not load warped files: Restore browser failed. Zira manifest entry path "
                  "is not absolute."}}) {
        logged.clear();
        model->selectWarpedFolder(warpListed[c.pick]);
        // Read before the event loop runs. The mark follows the folder whose tree is on screen and
        // not the one just asked for, which may yet fail to load.
        EXPECT_TRUE(model->warpedFolderCards()[0].isSelected)
            << "the open folder stays marked while the other loads";
        EXPECT_FALSE(model->warpedFolderCards()[c.pick].isSelected);
        test::drainEventLoop();
        EXPECT_EQ(logged, std::vector<std::string>{c.logged});
        EXPECT_EQ(model->auxiliaryErrorDescription(), c.logged);
        EXPECT_EQ(model->errorBanners(), std::vector<RestoreBrowserConsumerErrorCondition>{
                                             RestoreBrowserConsumerErrorCondition::warpContentsUnavailable});
        EXPECT_FALSE(model->isAuxiliaryBrowserLoadingTree());
        // The "Loading" state set at the start has to be taken back on failure, or the status line
        // would go on announcing a load that has ended.
        EXPECT_EQ(model->auxiliaryPresentationState(), RestoreBrowserAuxiliaryPresentationState{});
        EXPECT_EQ(model->currentSourceKey(), "warp-photos") << c.pick;
        // The rows are those of the first folder, so a failed load replaces neither the source nor
        // its tree.
        EXPECT_EQ(shownRows(), (std::vector<std::pair<std::string, std::int64_t>>{
                                   {"/home/ann/Photos", 0}, {"/home/ann/Photos/b.jpg", 1}}));
        EXPECT_TRUE(model->warpedFolderCards()[0].isSelected);
    }
    // Picking a backup then puts the folder and its error away at once.
    open(newer);
    EXPECT_FALSE(model->auxiliarySource());
    EXPECT_TRUE(model->errorBanners().empty());
}

// The search finds items inside warped folders: the index follows the list of folders, a query keeps
// only the folders with a match and narrows the open folder's tree; with no folder at all the section
// says so and holds no match.
TEST_F(RestoreBrowserModelOverEngine, TheSearchFindsWarpedItemsAndAnEmptySectionSaysSo)
{
    EXPECT_TRUE(model->warpedFolderCards().empty());
    EXPECT_EQ(model->sectionHeader(RestoreBrowserSourceSection::warpedFiles).count, "0");
    EXPECT_EQ(model->emptySectionText(RestoreBrowserSourceSection::warpedFiles), "No warped files yet.");
    // Taken while no folder is listed, to be compared once two have been added. The signature is
    // how the model notices that its sources changed and the index has to be built again.
    const auto withoutFolders = model->searchSourceSignature();

    using K = TessellariumWarpEntryKind;
    listPhotosAndMusic(*this, {warpEntry("/home/ann/Photos/trip", K::directory),
                               warpEntry("/home/ann/Photos/trip/beach.jpg", K::file, 10),
                               warpEntry("/home/ann/Photos/b.jpg", K::file, 20)});
    // Music has no readable manifest: its folder holds no path of the search.
    warpSearchPaths = {
        {"warp-photos",
         {"/home/ann/Photos/trip", "/home/ann/Photos/trip/beach.jpg", "/home/ann/Photos/b.jpg"}}};
    EXPECT_NE(model->searchSourceSignature(), withoutFolders) << "a new folder rebuilds the index";
    // Opens the folder before the search, because the test checks two things at once: which
    // folders are listed and which rows of the open one remain.
    model->selectWarpedFolder(warpListed[0]);
    test::drainEventLoop();
    model->rebuildSearchIndexWhenSourcesChange();
    test::driveEventLoopUntil([&] { return search.isIndexReady.get() && !search.isIndexing.get(); });
    search.setQuery("beach");
    test::driveEventLoopUntil([&] { return !search.matchResult.get().sourceKeys.empty(); });
    // The prefix "warp:" keeps a folder's key apart from a backup's, which has "backup:", within
    // one set of results.
    EXPECT_EQ(search.matchResult.get().sourceKeys, std::set<std::string>{"warp:warp-photos"});
    ASSERT_EQ(model->listedWarpedFolders().size(), 1u);
    EXPECT_EQ(model->listedWarpedFolders()[0].manifestKey, "warp-photos");
    EXPECT_EQ(model->sectionHeader(RestoreBrowserSourceSection::warpedFiles).count, "1");
    EXPECT_FALSE(model->sectionHeader(RestoreBrowserSourceSection::backups).isShown);
    EXPECT_FALSE(model->showsNoMatches());
    // beach.jpg stands alone at depth 2: Photos is 0 and trip is 1. Neither folder has the word in
    // its own path, so neither is shown.
    EXPECT_EQ(shownRows(),
              (std::vector<std::pair<std::string, std::int64_t>>{{"/home/ann/Photos/trip/beach.jpg", 2}}));
    // A name only the other folder could hold: nothing anywhere.
    search.setQuery("symphony");
    // Waits for the search to end as well as for an empty result, so that a result emptied between
    // two queries is not taken for the final answer.
    test::driveEventLoopUntil(
        [&] { return search.matchResult.get().sourceKeys.empty() && !search.isSearching.get(); });
    EXPECT_TRUE(model->listedWarpedFolders().empty());
    EXPECT_FALSE(model->sectionHeader(RestoreBrowserSourceSection::warpedFiles).isShown);
    // Differs from the step before, where the backups section was hidden but one folder still
    // matched: the card for no matches needs every kind of source to come up empty.
    EXPECT_TRUE(model->showsNoMatches());
}

} // namespace
} // namespace tess
