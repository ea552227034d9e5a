// A person finds a warped folder in the restore browser: the program's controller, its control window
// and the Zira controller as the program composes them, over the local daemon the test starts on
// 127.0.0.1 and the backup engine, with a folder warped by a real warp. The Warped Files section lists
// it, its tree opens at the folder's old location, the search finds an item inside it, the item is
// restored through Zira into the chosen folder byte for byte, and the folder is then deleted. The
// widgets are found by their accessible names and driven with clicks and keys; only the folder dialog
// answers from a script.

#include "tests/app/ProgramZiraWalkFixture.h"
#include "tests/app/RestoreBrowserWidgets.h"
#include "tests/app/WindowWidgets.h"
#include "tests/support/FileContents.h"

#include "app/presentation/RestoreBrowserModel.h"
#include "app/windows/RestoreBrowserWindowView.h"

#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QPushButton>
#include <QTest>

#include <gtest/gtest.h>

using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace tess::test {
namespace {

using WarpedFilesWalk = ProgramZiraWalk;

TEST_F(WarpedFilesWalk, TheWarpedFolderIsListedOpenedSearchedRestoredFromAndDeleted)
{
    const auto photos = folder / "photos";
    const std::string beachBytes(5'000, 'b');
    // The backup holds only the folder's first photo; the rest only Zira will hold.
    backUpNow();
    ASSERT_FALSE(HasFatalFailure());
    writeFileBytes(photos / "trip" / "beach.jpg", beachBytes);
    writeFileBytes(photos / "notes.txt", std::string_view("holiday notes"));
    const auto manifest = runSync(warp->warpFolder(photos));
    ASSERT_EQ(manifest.status, TessellariumWarpStatus::replaced);

    controller->showRestoreBrowserWindow();
    drainEventLoop();
    auto* browser = first<RestoreBrowserWindowView>(controller->controlWindow());
    ASSERT_TRUE(browser && browser->isVisible());
    auto* model = browser->model();
    ASSERT_TRUE(model);

    // The section lists the folder by its old location and what it holds.
    const auto warpedCard = [&] { return warpedFolderCard(browser); };
    ASSERT_TRUE(driveEventLoopUntilWithin([&] { return warpedCard() != nullptr; }, 30s));
    EXPECT_TRUE(warpedCard()->accessibleName().startsWith(
        QString::fromStdString(manifest.displayName + ", " + photos.string() + ", ")))
        << warpedCard()->accessibleName().toStdString();
    auto* header = named<QPushButton>(browser, "Collapse Warped Files");
    ASSERT_TRUE(header && header->isVisible());
    EXPECT_EQ(model->sectionHeader(RestoreBrowserSourceSection::warpedFiles).count, "1");
    for (auto* line : browser->findChildren<QLabel*>("emptyLine"))
        EXPECT_FALSE(line->isVisible() && line->text() == "No warped files yet.");

    // Opened: the tree starts at the folder, which shows its immediate contents; the details name it.
    QTest::mouseClick(warpedCard(), Qt::LeftButton);
    auto* tree = first<QListView>(browser);
    ASSERT_TRUE(tree);
    ASSERT_TRUE(driveEventLoopUntilWithin([&] { return model->auxiliarySource() && tree->isVisible(); }, 30s))
        << model->auxiliaryErrorDescription().value_or("");
    drainEventLoop();
    const std::string trip = (photos / "trip").string();
    const std::string beach = (photos / "trip" / "beach.jpg").string();
    const std::string notes = (photos / "notes.txt").string();
    auto rows = shownRows(tree);
    EXPECT_TRUE(rows.contains(photos.string()) && rows.contains(trip) && rows.contains(notes));
    EXPECT_FALSE(rows.contains(beach)) << "only the folder itself is open";
    ASSERT_TRUE(named<QLabel>(browser, "Open source"));
    EXPECT_EQ(named<QLabel>(browser, "Open source")->text().toStdString(), photos.string());
    ASSERT_TRUE(named<QLabel>(browser, "Restore status"));
    EXPECT_EQ(named<QLabel>(browser, "Restore status")->text().toStdString(),
              "Choose files or folders from " + manifest.displayName + ".");
    EXPECT_TRUE(warpedCard()->isChecked());

    // The search finds the item inside the folder; the backups list holds no match and goes.
    auto* search = named<QLineEdit>(browser, "Search files and folders");
    ASSERT_TRUE(search);
    search->setFocus();
    QTest::keyClicks(search, "beach");
    ASSERT_TRUE(driveEventLoopUntilWithin(
        [&] { return shownRows(tree).size() == 1 && shownRows(tree).contains(beach); }, 30s))
        << ::testing::PrintToString(shownRows(tree).size());
    EXPECT_EQ(sourceCards(browser), std::vector<QPushButton*>{warpedCard()});
    tick(tree, shownRows(tree).at(beach));
    EXPECT_EQ(model->currentSelectedPaths(), std::vector<std::string>{beach});

    // Restored into the chosen folder through Zira.
    const fs::path destination = root.path() / "Restored";
    fs::create_directories(destination);
    chooser->answers = {{destination}};
    clickFirstVisible(browser, "Destination");
    clickFirstVisible(browser, "Restore");
    ASSERT_TRUE(driveEventLoopUntilWithin(
        [&] {
            return !model->isAuxiliaryBrowserRestoring() &&
                   (model->auxiliaryErrorDescription() ||
                    model->auxiliaryPresentationState().kind ==
                        RestoreBrowserAuxiliaryPresentationState::Case::restoredWarpItems);
        },
        60s));
    drainEventLoop();
    // Found only while shown.
    auto* banner = named<QLabel>(browser, "Restore source error");
    EXPECT_FALSE(model->auxiliaryErrorDescription()) << model->auxiliaryErrorDescription().value_or("");
    EXPECT_FALSE(banner);
    ASSERT_TRUE(named<QLabel>(browser, "Restore status"));
    EXPECT_EQ(named<QLabel>(browser, "Restore status")->text(), "Restored 1 warped item.");
    // The item comes back, byte for byte, somewhere in the chosen folder, and nothing else of it.
    std::vector<fs::path> restoredFiles;
    for (const auto& item : fs::recursive_directory_iterator(destination))
        if (item.is_regular_file())
            restoredFiles.push_back(item.path());
    ASSERT_EQ(restoredFiles.size(), 1u);
    EXPECT_EQ(restoredFiles[0].filename(), "beach.jpg");
    const auto bytes = readFileBytes(restoredFiles[0]);
    EXPECT_EQ(std::string(bytes.begin(), bytes.end()), beachBytes);

    // Deleted from the browser after the two confirmations: the marker folder goes, and the section
    // lists no warped folder any more.
    clickFirstVisible(browser, "Delete");
    confirmDeletion(browser);
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(driveEventLoopUntilWithin(
        [&] { return !model->isDeletingSelectedSource() && warpedCard() == nullptr; }, 60s))
        << model->auxiliaryErrorDescription().value_or("");
    EXPECT_FALSE(model->auxiliaryErrorDescription()) << *model->auxiliaryErrorDescription();
    EXPECT_FALSE(fs::exists(photos));
    EXPECT_TRUE(warp->refreshKnownWarpedFolders().empty());
    EXPECT_EQ(warp->runtimeState.get().currentOperationTitle, "Zira deleted");
}

} // namespace
} // namespace tess::test
