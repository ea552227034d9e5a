// Common Documents when the synced cloud folder lets a person down, walked through the real widgets on
// the offscreen platform over the program's composition: the folder gone from its place, and its disk
// full while a snapshot is written. What the island, the tray and the Protected row say, and that no
// snapshot is lost, written half or written where nothing syncs it.
#include "tests/app/CommonDocumentsWalkFixture.h"
#include "tests/app/ProgramWindowWalk.h"
#include "tests/app/SmallDisk.h"

#include "common-documents/TessellariumCommonDocumentsAvailability.h"

#include <algorithm>
#include <random>

using namespace tess;
using namespace tess::test;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

struct CommonDocumentsTroubleWalk : CommonDocumentsWalk {
    static TessellariumConsumerWindowStateStore& store()
    {
        return TessellariumConsumerWindowStateStore::shared();
    }

    // The island's two sentences, which the tray must say too.
    std::string island()
    {
        control->refresh();
        drainEventLoop();
        const auto said = islandStatus(window);
        const auto tray = controller->makeTrayStatusRenderSnapshot().presentation;
        EXPECT_EQ(tray.title + " | " + tray.detail, said) << "the tray says what the island says";
        return said;
    }

    // Scan now in the actions, and the Common Documents run it starts, to its end.
    void scanNow()
    {
        store().selectSection(TessellariumConsumerExpansion::actions);
        engine->runScheduling().setSuspendedForTests(false);
        drainEventLoop();
        ASSERT_TRUE(driveEventLoopUntilWithin(
            [&] {
                auto* scan = named<QPushButton>(window, "Scan now");
                return scan && scan->isEnabled();
            },
            30s))
            << engine->customerScanBlockingReason().value_or("no reason given");
        bool ran = false;
        const auto watching =
            documents->liveState.subscribe([&](const auto& state) { ran = ran || state.isRunningBackup; });
        click(window, "Scan now");
        ASSERT_TRUE(driveEventLoopUntilWithin(
            [&] {
                return ran && !documents->liveState.get().isRunningBackup &&
                       !engine->liveState().get().isRunningBackup;
            },
            120s))
            << documents->liveState.get().currentOperationDetail;
        drainEventLoop();
    }

    // The Protected section's sentence on where the snapshots are kept: the row's label named by it.
    bool protectedRowSays(const QString& sentence)
    {
        store().selectSection(TessellariumConsumerExpansion::sources);
        control->refresh();
        drainEventLoop();
        return driveEventLoopUntilWithin([&] { return labelNamed(window, sentence) != nullptr; }, 5s);
    }
};

// Every file below the folder with its size, and every folder, by relative path.
std::vector<std::string> itemsBelow(const fs::path& folder)
{
    std::vector<std::string> found;
    if (!fs::exists(folder))
        return found;
    for (const auto& item : fs::recursive_directory_iterator(folder))
        found.push_back(fs::relative(item.path(), folder).string() +
                        (item.is_regular_file() ? " " + std::to_string(item.file_size()) : "/"));
    std::ranges::sort(found);
    return found;
}

// Bytes that no compression shrinks.
std::string noise(std::size_t size)
{
    std::mt19937 random(7);
    std::string bytes(size, '\0');
    for (auto& byte : bytes)
        byte = static_cast<char>(random());
    return bytes;
}

// The synced folder is gone from its place (its sync client unlinked it, or its drive is not mounted).
// The window says the cloud folder is not available rather than that the documents have no backup, a
// Scan now neither makes the folder again as a plain local one nor says the documents are protected,
// and a folder chosen again with "Choose cloud folder" takes the next snapshot.
TEST_F(CommonDocumentsTroubleWalk, AMissingSyncedFolderIsNotMadeAgainAndTheWindowSaysItIsNotAvailable)
{
    turnOnWithTheSyncedFolder();
    ASSERT_FALSE(HasFatalFailure());
    scanNow();
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_EQ(documents->liveState.get().snapshotCount, 1);
    EXPECT_EQ(island(), "Backup current | Protected in Common Documents.");

    fs::remove_all(synced);
    documents->refreshStorageStatus();
    drainEventLoop();
    EXPECT_EQ(island(),
              "Common Documents issue | Common Documents needs attention. Review Restore or try Scan now.");
    EXPECT_TRUE(protectedRowSays("The cloud folder is not available for Tessellarium."))
        << windowTexts(window);

    store().selectSection(TessellariumConsumerExpansion::actions);
    control->refresh();
    drainEventLoop();
    click(window, "Scan now");
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(driveEventLoopUntilWithin(
        [&] { return engine->liveState().get().lastErrorDescription.has_value(); }, 30s))
        << windowTexts(window);
    EXPECT_FALSE(fs::exists(synced)) << "a backup made the missing synced folder again as a plain folder";
    EXPECT_EQ(island(), "Backup issue | Tessellarium could not finish the last backup. Try Scan now.");
    EXPECT_EQ(documents->liveState.get().snapshotCount, 0);
    EXPECT_TRUE(protectedRowSays("The cloud folder is not available for Tessellarium."))
        << windowTexts(window);

    // Another synced folder chosen in the row: the next Scan now keeps its snapshot there.
    synced = root.path() / "Nextcloud";
    fs::create_directories(synced);
    chooser->answers = {{synced}};
    click(window, "Choose cloud folder");
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(driveEventLoopUntilWithin(
        [&] { return documents->liveState.get().rootPath == (synced / ".Tessellarium").string(); }, 10s));
    EXPECT_TRUE(protectedRowSays(QString::fromStdString(
        localizedAvailabilityStatusText(documents->liveState.get(), TessellariumLanguage::english))));
    scanNow();
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_EQ(documents->liveState.get().snapshotCount, 1);
    EXPECT_FALSE(documents->liveState.get().lastErrorDescription);
    EXPECT_FALSE(engine->liveState().get().lastErrorDescription) << "the backup that failed before is mended";
    EXPECT_EQ(island(), "Backup current | Protected in Common Documents.");
}

// The synced folder's disk fills while a snapshot is written: the window says what to free and that it
// retries, the earlier snapshot stays whole and restorable, nothing of the new one is left behind, and
// once the documents fit the next snapshot is written whole beside the earlier one.
TEST_F(CommonDocumentsTroubleWalk,
       ASyncedFolderWhoseDiskFillsKeepsTheEarlierSnapshotWholeAndLeavesNothingHalfWritten)
{
    SmallDisk disk(root.path() / "small-cloud", "size=256k");
    if (!disk.mounted)
        GTEST_SKIP() << "mounting a small disk needs root";
    synced = disk.folder;
    turnOnWithTheSyncedFolder();
    ASSERT_FALSE(HasFatalFailure());
    scanNow();
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_EQ(documents->liveState.get().snapshotCount, 1);
    const auto before = itemsBelow(synced);
    const auto earlier = documents->liveState.get().snapshotSummaries.front();

    writeFileBytes(documentsFolder / "Scan.pdf", noise(400 * 1024));
    scanNow();
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_EQ(island(),
              "Common Documents issue | Common Documents needs attention. Review Restore or try Scan now.");
    auto* result = named<QLabel>(window, "Actions result");
    ASSERT_TRUE(result) << windowTexts(window);
    EXPECT_EQ(result->text().toStdString(),
              "Free some space on this computer. Tessellarium will retry Common "
              "Documents automatically; existing backups are safe.");
    EXPECT_TRUE(
        named<QLabel>(window, "Waiting for enough space on this computer to protect Common Documents."))
        << windowTexts(window);
    EXPECT_EQ(itemsBelow(synced), before) << "the failed snapshot left nothing in the synced folder";
    ASSERT_EQ(documents->liveState.get().snapshotCount, 1);
    EXPECT_EQ(documents->liveState.get().snapshotSummaries.front(), earlier);

    // The earlier snapshot opens in the restore browser and its budget comes back byte for byte.
    controller->showRestoreBrowserWindow();
    drainEventLoop();
    auto* browser = first<RestoreBrowserWindowView>(window);
    ASSERT_TRUE(browser && browser->isVisible());
    const auto cardTitle = QString::fromStdString(browser->model()->commonDocumentsSourceCard(earlier).title);
    QPushButton* card = nullptr;
    ASSERT_TRUE(driveEventLoopUntilWithin(
        [&] {
            for (auto* candidate : sourceCards(browser))
                if (candidate->accessibleName().contains(cardTitle))
                    card = candidate;
            return card != nullptr;
        },
        30s));
    auto* tree = openWithEveryFolder(browser, card);
    ASSERT_TRUE(tree);
    const std::string budget = (documentsFolder / "Budget.csv").string();
    ASSERT_TRUE(shownRows(tree).contains(budget));
    tick(tree, shownRows(tree).at(budget));
    const fs::path destination = restoreTickedIntoANewFolder(browser);
    ASSERT_FALSE(HasFailure());
    EXPECT_EQ(readFileBytes(destination / fs::path(budget).relative_path()), readFileBytes(budget));

    // Room again: the next Scan now writes the next snapshot whole, beside the earlier one.
    fs::remove(documentsFolder / "Scan.pdf");
    writeFileBytes(documentsFolder / "Agenda.txt", std::string_view("the agenda"));
    scanNow();
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_FALSE(documents->liveState.get().lastErrorDescription);
    const auto after = itemsBelow(synced);
    for (const auto& item : before)
        EXPECT_TRUE(std::ranges::find(after, item) != after.end()) << item << " of the earlier snapshot";
    EXPECT_EQ(std::ranges::count_if(
                  after, [](const auto& item) { return item.find("manifest_") != std::string::npos; }),
              2);
}

} // namespace

namespace {

// The person's second computer, with the same words, keeps its Common Documents snapshot in the same
// synced folder, and the sync client brings it here while the program runs. The restore browser's
// reload lists it beside this computer's own, it restores byte for byte, and this computer's next
// snapshot leaves the other computer's whole.
TEST_F(CommonDocumentsTroubleWalk, ASnapshotTheOtherComputerSyncedInIsListedOnReloadRestoresAndStaysWhole)
{
    turnOnWithTheSyncedFolder();
    ASSERT_FALSE(HasFatalFailure());
    scanNow();
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_EQ(documents->liveState.get().snapshotCount, 1);
    const auto own = documents->liveState.get().snapshotSummaries.front();

    // The other computer: its own documents and settings, the same words and synced folder. Its
    // snapshot is written an hour later.
    const fs::path otherDocuments = root.path() / "Other computer" / "Documents";
    writeFileBytes(otherDocuments / "Taxes.csv", std::string_view("year,owed\n2024,other-secret-8812\n"));
    const fs::path otherSynced = root.path() / "Other computer" / "Syncthing";
    fs::create_directories(otherSynced);
    MemorySettings otherSettings;
    TessellariumCommonDocumentsBackupController::Needs needs;
    needs.settings = &otherSettings;
    needs.freezeGate = &*freezeGate;
    needs.operationGate = &TessellariumOperationGate::shared();
    needs.storagePlaces = [](const std::optional<fs::path>& chosen) {
        return TessellariumCommonDocumentsStoragePlaces::forThisComputer(chosen);
    };
    needs.defaultSources = [&] { return std::vector<fs::path>{otherDocuments}; };
    needs.seedPhrase = [] { return std::string(kProgramCommonDocumentsSeed); };
    needs.retentionPolicy = [] { return BackupEngineRetentionPolicy{}; };
    needs.log = [](TessellariumActivityLogEntryKind, const std::string&) {};
    TessellariumCommonDocumentsBackupController other(std::move(needs));
    ASSERT_TRUE(other.setChosenSyncedFolder(otherSynced));
    ASSERT_TRUE(other.setSourceEnabled(true));
    time->clock().advance(std::chrono::hours(1));
    (void)runSync(other.createSnapshot());
    ASSERT_EQ(itemsBelow(otherSynced / ".Tessellarium").size(), 2u) << "a manifest and one payload";
    // The restore browser open on this computer's own restore point.
    controller->showRestoreBrowserWindow();
    drainEventLoop();
    auto* browser = first<RestoreBrowserWindowView>(window);
    ASSERT_TRUE(browser && browser->isVisible());
    const QString reload = "Reload every restore source and its latest status.";
    ASSERT_TRUE(driveEventLoopUntilWithin(
        [&] {
            auto* button = firstVisibleButton(browser, reload);
            return button && button->isEnabled();
        },
        30s));
    EXPECT_EQ(documents->liveState.get().snapshotCount, 1);

    // The sync client copies the other computer's files into this computer's synced folder; the reload
    // lists both restore points.
    for (const auto& item : fs::directory_iterator(otherSynced / ".Tessellarium"))
        fs::copy_file(item.path(), synced / ".Tessellarium" / item.path().filename());
    const auto ownFiles = itemsBelow(synced);
    clickFirstVisible(browser, reload);
    ASSERT_TRUE(driveEventLoopUntilWithin([&] { return documents->liveState.get().snapshotCount == 2; }, 30s))
        << documents->liveState.get().snapshotCount;
    std::optional<TessellariumCommonDocumentsBackupSnapshotSummary> theirs;
    for (const auto& summary : documents->liveState.get().snapshotSummaries)
        if (summary.snapshotID != own.snapshotID)
            theirs = summary;
    ASSERT_TRUE(theirs);
    const auto title = QString::fromStdString(browser->model()->commonDocumentsSourceCard(*theirs).title);
    QPushButton* card = nullptr;
    ASSERT_TRUE(driveEventLoopUntilWithin(
        [&] {
            for (auto* candidate : sourceCards(browser))
                if (candidate->accessibleName().contains(title))
                    card = candidate;
            return card != nullptr;
        },
        30s));
    auto* tree = openWithEveryFolder(browser, card);
    ASSERT_TRUE(tree);
    const std::string taxes = (otherDocuments / "Taxes.csv").string();
    ASSERT_TRUE(shownRows(tree).contains(taxes));
    tick(tree, shownRows(tree).at(taxes));
    const fs::path destination = restoreTickedIntoANewFolder(browser);
    ASSERT_FALSE(HasFailure());
    EXPECT_EQ(readFileBytes(destination / fs::path(taxes).relative_path()), readFileBytes(taxes));

    // This computer's next snapshot leaves every file of both.
    writeFileBytes(documentsFolder / "Agenda.txt", std::string_view("the agenda"));
    scanNow();
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_FALSE(documents->liveState.get().lastErrorDescription);
    const auto after = itemsBelow(synced);
    for (const auto& item : ownFiles)
        EXPECT_TRUE(std::ranges::find(after, item) != after.end()) << item;
    EXPECT_EQ(island(), "Backup current | Protected in Common Documents.");
}

} // namespace
