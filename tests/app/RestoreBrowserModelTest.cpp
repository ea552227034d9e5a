// The restore browser's model, headless: its texts, its search and, over an engine with cached
// snapshots, the tree's selection, the search's narrowing and the two-step deletion.
#include "app/presentation/RestoreBrowserModel.h"
#include "core/Bundle.h"
#include "engine/cache/BackupEngineManifestCache.h"
#include "engine/restore/BackupEngineRestoreBrowser.h"
#include "engine/restore/BackupEngineSnapshotRestore.h"
#include "tests/engine/RestoreControllerFixture.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace tess {
namespace {

using namespace std::chrono_literals;
using Copy = RestoreBrowserConsumerCopy;
const TessellariumLanguage kEnglish = TessellariumLanguage::english;

TEST(RestoreBrowserCopy, CountsChooseTheirTextAndStatesWithoutWordsSayNothing)
{
    using State = BackupEngineBrowserPresentationState;
    EXPECT_EQ(Copy::selectionSummary(0, kEnglish), "No files or folders selected.");
    EXPECT_EQ(Copy::selectionSummary(1, kEnglish), "1 item selected.");
    EXPECT_EQ(Copy::selectionSummary(12345, kEnglish), "12,345 items selected.");
    EXPECT_EQ(Copy::backupStatusMessage(State::selectedItems(0), kEnglish), "Selected 0 items for restore.");
    EXPECT_EQ(Copy::backupStatusMessage(State::restoredItems(1, "/tmp/out"), kEnglish), "Restored 1 item to /tmp/out.");
    EXPECT_EQ(Copy::backupStatusMessage(State::restoredItems(3, "/tmp/out"), kEnglish), "Restored 3 items to /tmp/out.");
    EXPECT_EQ(Copy::backupStatusMessage(State(State::Case::idle), kEnglish), std::nullopt);
    EXPECT_EQ(Copy::backupStatusMessage(State(State::Case::diagnosticOnly), kEnglish), std::nullopt);
    EXPECT_EQ(Copy::fileCountMetadata(1, 0, kEnglish), "1 file \u2022 Zero KB");
    EXPECT_EQ(Copy::fileCountMetadata(2, 1'500'000, kEnglish), "2 files \u2022 1.5 MB");
    EXPECT_EQ(Copy::errorMessage(RestoreBrowserConsumerErrorCondition::warpRestoreFailed, kEnglish),
              Copy::errorMessage(RestoreBrowserConsumerErrorCondition::backupRestoreFailed, kEnglish));
    // The table's English wins over a caller's other wording.
    EXPECT_EQ(Copy::localized("consumer.restore-browser.action.restore", "Put back", kEnglish), "Restore");
    EXPECT_EQ(Copy::localized("consumer.restore-browser.no-such-key", "Kept", kEnglish), "Kept");
}

TEST(RestoreBrowserCopy, TheShippedEnglishTableHoldsEveryBrowserText)
{
    ::setenv("TESSELLARIUM_RESOURCES", TESS_BUNDLE_RESOURCES_DIR, 0);
    auto english = TessellariumLanguage::resourceBundle(Bundle::main(), kEnglish);
    ASSERT_TRUE(english.has_value());
    EXPECT_EQ(Copy::entries().size(), Copy::entriesByKey().size());
    for (const auto& entry : Copy::entries())
        EXPECT_EQ(english->localizedString(entry.key, "<missing>"), entry.english) << entry.key;
}

TEST(RestoreBrowserSearchIndex, PathsFoldAlikeAndEveryWordMustMatch)
{
    const auto index = RestoreBrowserSearchIndex::build({
        // A full-width name keeps its path; only its text folds to "full".
        {"backup:a", {"/Users/Ann/Résumé.PDF", " /Users/Ann/notes.txt\n", "relative/skipped", "/Users/Ann/./x/../Ｆｕｌｌ.txt"}},
        {"backup:b", {"/srv/data/report.txt"}},
    });
    EXPECT_EQ(index.pathsBySourceKey.at("backup:a"),
              (std::vector<std::string>{"/", "/Users", "/Users/Ann", "/Users/Ann/Résumé.PDF", "/Users/Ann/notes.txt",
                                        "/Users/Ann/Ｆｕｌｌ.txt"}));
    struct Case {
        std::string query;
        std::map<std::string, std::set<std::string>> matched;
    };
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
        EXPECT_EQ(result.sourceKeys.size(), c.matched.size()) << c.query;
    }
    // No words: every source with every path.
    EXPECT_EQ(RestoreBrowserSearchIndex::match(" \t", index).sourceKeys, (std::set<std::string>{"backup:a", "backup:b"}));
}

BackupEngineSnapshotEntry entry(std::string path, BackupEngineSnapshotEntryKind kind, std::int64_t size = 0)
{
    BackupEngineSnapshotEntry made;
    made.path = std::move(path);
    made.kind = kind;
    made.size = size;
    return made;
}

struct RestoreBrowserModelOverEngine : test::RestoreControllerFixture {
    std::unique_ptr<BackupEngineSnapshotRestore> restore;
    std::unique_ptr<BackupEngineRestoreBrowser> browser;
    RestoreBrowserSearchStore search;
    RestoreBrowserSourceSectionStore sections;
    std::vector<std::string> logged;
    std::function<QCoro::Task<void>(std::string)> deletion;
    std::unique_ptr<RestoreBrowserModel> model;
    std::string older, newer;

    void SetUp() override
    {
        test::RestoreControllerFixture::SetUp();
        restore = std::make_unique<BackupEngineSnapshotRestore>(*controller, *operationGate, BackupEngineRestoreServices{});
        BackupEngineRestoreBrowserServices services;
        // No daemon here: the browser shows the cached snapshots.
        services.blocksAutomaticTransfers = [] { return true; };
        browser = std::make_unique<BackupEngineRestoreBrowser>(*controller, *operationGate, *restore, services);
        older = cache(1, {entry("/Users/ann/Documents/a.txt", BackupEngineSnapshotEntryKind::file, 10),
                          entry("/Users/ann/Documents/b.txt", BackupEngineSnapshotEntryKind::file, 20),
                          entry("/Users/ann/Documents 2/c.txt", BackupEngineSnapshotEntryKind::file, 30)});
        newer = cache(2, {entry("/Users/ann/Other/d.txt", BackupEngineSnapshotEntryKind::file, 40)});
        RestoreBrowserModelServices modelServices;
        modelServices.engine = controller.get();
        modelServices.backupBrowser = browser.get();
        modelServices.deleteSnapshot = [this](std::string key) { return deletion(std::move(key)); };
        modelServices.logError = [this](const std::string& message) { logged.push_back(message); };
        modelServices.language = [] { return kEnglish; };
        modelServices.search = &search;
        modelServices.sections = &sections;
        model = std::make_unique<RestoreBrowserModel>(std::move(modelServices));
        test::runSync(model->loadSourcesOnAppear());
    }
    void TearDown() override
    {
        model.reset();
        test::drainEventLoop();
        browser.reset();
        restore.reset();
        test::RestoreControllerFixture::TearDown();
    }
    std::string cache(int hour, std::vector<BackupEngineSnapshotEntry> entries)
    {
        BackupEngineSnapshotManifest manifest;
        manifest.capturedAt = std::chrono::system_clock::time_point(1'800'000'000s) + std::chrono::hours(hour) - 1min;
        manifest.createdAt = manifest.capturedAt + 1min;
        manifest.publicationReason = BackupEngineSnapshotPublicationReason::scanQueueDrained;
        manifest.entries = std::move(entries);
        const std::string key = "manifest_2027010" + std::to_string(hour) + "000000_K.json.lzfse";
        controller->writeCachedManifest(encodeManifestForStorage(manifest), key);
        return key;
    }
    std::vector<std::pair<std::string, std::int64_t>> shownRows() const
    {
        std::vector<std::pair<std::string, std::int64_t>> rows;
        for (const auto& row : model->currentVisibleRows())
            rows.emplace_back(row.path, row.depth);
        return rows;
    }
    void open(const std::string& key)
    {
        for (const auto& summary : controller->backupBrowserSnapshotSummaries.get())
            if (summary.manifestKey == key)
                model->selectBackupSnapshot(summary);
        test::driveEventLoopUntil([&] { return controller->liveState.get().backupBrowserLoadedManifestKey == key; });
    }
};

TEST_F(RestoreBrowserModelOverEngine, AFolderStandsForItsContentsAndTheSearchNarrowsSourcesAndRows)
{
    ASSERT_EQ(model->listedBackupSnapshots().size(), 2u);
    EXPECT_EQ(model->emptyState().first, "Choose a source");
    open(older);
    model->toggleExpansion("/Users");
    model->toggleExpansion("/Users/ann");
    EXPECT_EQ(shownRows(), (std::vector<std::pair<std::string, std::int64_t>>{
                               {"/", 0}, {"/Users", 1}, {"/Users/ann", 2}, {"/Users/ann/Documents", 3},
                               {"/Users/ann/Documents 2", 3}}));

    // A folder brings its contents; its look-alike sibling stays out; a second toggle takes all back.
    model->toggleSelection("/Users/ann/Documents");
    EXPECT_EQ(model->currentSelectedPaths(),
              (std::vector<std::string>{"/Users/ann/Documents/a.txt", "/Users/ann/Documents/b.txt"}));
    model->toggleSelection("/Users/ann/Documents/a.txt");
    EXPECT_EQ(model->currentSelectedPaths(), (std::vector<std::string>{"/Users/ann/Documents/b.txt"}));
    model->toggleSelection("/Users/ann/Documents");
    EXPECT_EQ(model->currentSelectedPaths().size(), 2u);
    model->toggleSelection("/Users/ann/Documents");
    EXPECT_TRUE(model->currentSelectedPaths().empty());
    EXPECT_FALSE(model->canRestoreSelection());

    // The search: the index follows the sources, then a query narrows the list and the tree.
    model->rebuildSearchIndexWhenSourcesChange();
    test::driveEventLoopUntil([&] { return search.isIndexReady.get() && !search.isIndexing.get(); });
    search.setQuery("c.TXT");
    test::driveEventLoopUntil([&] { return !search.matchResult.get().sourceKeys.empty(); });
    ASSERT_EQ(model->listedBackupSnapshots().size(), 1u);
    EXPECT_EQ(model->listedBackupSnapshots()[0].manifestKey, older);
    EXPECT_EQ(shownRows(), (std::vector<std::pair<std::string, std::int64_t>>{{"/Users/ann/Documents 2/c.txt", 4}}));
    EXPECT_FALSE(model->canExpandOrCollapse());
    search.setQuery("d.txt");
    test::driveEventLoopUntil([&] { return search.matchResult.get().sourceKeys.contains("backup:" + newer); });
    EXPECT_TRUE(shownRows().empty());
    EXPECT_EQ(model->emptyState().first, "No matching files");
    search.setQuery(" ");
    test::driveEventLoopUntil([&] { return search.matchResult.get().sourceKeys.empty(); });
    EXPECT_EQ(model->listedBackupSnapshots().size(), 2u);
    EXPECT_EQ(shownRows().size(), 5u);
}

TEST_F(RestoreBrowserModelOverEngine, DeletingAsksTwiceAndAFailureIsReportedOnce)
{
    model->requestSelectedSourceDeletion();
    EXPECT_FALSE(model->deletionConfirmationStage()) << "nothing is open";
    open(older);
    model->requestSelectedSourceDeletion();
    ASSERT_EQ(model->deletionConfirmationStage(), RestoreBrowserDeletionConfirmationStage::review);
    EXPECT_EQ(model->deletionReviewTitle(), "Delete backup?");
    const auto name = RestoreBrowserConsumerCopy::restorePointDate(model->pendingDeletionTarget()->createdAt.value(), kEnglish);
    EXPECT_EQ(model->deletionReviewMessage(),
              name + " contains 3 files, totaling 60 bytes. Data shared with other protected items is kept.");
    model->cancelDeletion();
    EXPECT_FALSE(model->pendingDeletionTarget());
    model->confirmDeletion();
    EXPECT_FALSE(model->isDeletingSelectedSource()) << "no target, no run";

    struct Case {
        bool engineReportsIt;
        std::size_t logLines;
    };
    for (const auto& c : {Case{false, 1}, Case{true, 0}}) {
        logged.clear();
        deletion = [this, c](std::string) -> QCoro::Task<void> {
            if (c.engineReportsIt) {
                auto live = controller->liveState.get();
                live.backupBrowserStatusCondition = BackupEngineBrowserStatusCondition::deletionFailed;
                live.backupBrowserErrorDescription = "The daemon refused.";
                controller->liveState.set(live);
            }
            throw std::runtime_error("The daemon refused.");
            co_return;
        };
        model->requestSelectedSourceDeletion();
        model->continueDeletionReview();
        EXPECT_EQ(model->deletionFinalMessage(), "Delete " + name + "? This removes the restore point and cannot be undone.");
        model->confirmDeletion();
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

// A restore point kept for deleted files says how many it holds and until when, before any status of
// the engine's; the count is the number of deleted paths, one alone in the singular.
TEST_F(RestoreBrowserModelOverEngine, ADeletedFileRecoveryPointSaysWhatItHoldsUntilWhen)
{
    open(older);
    auto live = controller->liveState.get();
    live.backupBrowserPresentationState = BackupEngineBrowserPresentationState::Case::loadingSource;
    controller->liveState.set(live);
    const auto engineLine = model->statusLine();
    ASSERT_TRUE(engineLine);

    const auto expires = std::chrono::system_clock::time_point(1'900'000'000s);
    const auto until = RestoreBrowserConsumerCopy::restorePointDate(expires, kEnglish);
    struct Case {
        std::set<std::string> deleted;
        std::string line;
    };
    for (const auto& c : {Case{{"/Users/ann/a.txt"}, "1 deleted item available until " + until + "."},
                          Case{{}, "0 deleted items available until " + until + "."},
                          Case{{"/a", "/b", "/c"}, "3 deleted items available until " + until + "."}}) {
        auto summary = controller->backupBrowserLoadedManifestSummary.get().value();
        summary.deletedFileRecoveryInfo = BackupEngineDeletedFileRecoveryInfo{c.deleted, 0, 0, {}, expires};
        controller->backupBrowserLoadedManifestSummary.set(summary);
        EXPECT_EQ(model->statusLine(), c.line);
    }
    auto summary = controller->backupBrowserLoadedManifestSummary.get().value();
    summary.deletedFileRecoveryInfo.reset();
    controller->backupBrowserLoadedManifestSummary.set(summary);
    EXPECT_EQ(model->statusLine(), engineLine);
}

} // namespace
} // namespace tess
