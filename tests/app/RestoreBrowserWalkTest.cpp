// A person's restore through the real restore browser, on the offscreen platform: the program's
// controller and control window over the local daemon (started by the test on 127.0.0.1) and the
// backup engine as the program composes it, after two backups of a changing folder. The widgets are
// found by their accessible names and driven with clicks and keys; only the folder dialog answers from
// a script.
// Every publication ends with the engine's real recovery checkpoint, and the deletion runs the
// checkpoint steps the program installs.
#include "tests/app/AppCompositionFixture.h"
#include "tests/app/AppShellFixture.h"
#include "tests/app/SmallDisk.h"
#include "tests/support/FileContents.h"
#include "tests/support/PacedVirtualTime.h"

#include "app/TessellariumAppController.h"
#include "app/presentation/RestoreBrowserModel.h"
#include "app/presentation/TessellariumRestoreBrowserBackupSide.h"
#include "app/windows/RestoreBrowserWindowView.h"
#include "app/windows/TessellariumControlWindowView.h"
#include "core/TessellariumActivityLogStore.h"
#include "engine/restore/RestoreDestinationSafety.h"
#include "engine/runs/BackupEngineScanPassFeed.h"
#include "platform/base/AtomicFile.h"
#include "tests/app/ProgramWindowWalk.h"
#include "tests/app/RestoreBrowserWidgets.h"
#include "tests/app/ScreenshotPalette.h"
#include "tests/app/WindowWidgets.h"
#include "tests/support/BackupEngineControllerTestAccess.h"

#include <QAbstractItemModel>
#include <QAccessible>
#include <QApplication>
#include <QLabel>
#include <QLayout>
#include <QLineEdit>
#include <QListView>
#include <QMouseEvent>
#include <QPainter>
#include <QPushButton>
#include <QStyle>
#include <QTest>
#include <QToolButton>
#include <nlohmann/json.hpp>

#include <csignal>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>

using namespace tess;
using namespace tess::test;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

struct ScriptedFolderChooser final : TessellariumItemChooser {
    std::vector<std::vector<fs::path>> answers;
    int questions = 0;
    void chooseItems(bool, Completion completion) override { answer(std::move(completion)); }
    void chooseExclusionItems(Completion completion) override { answer(std::move(completion)); }
    void answer(Completion completion)
    {
        ++questions;
        if (answers.empty())
            return;
        auto next = answers.front();
        answers.erase(answers.begin());
        completion(next);
    }
};

// What a restore must give back of an item: its bytes, mode and modification time.
struct Print {
    std::string bytes;
    unsigned mode = 0;
    std::int64_t modified = 0;
    bool operator==(const Print&) const = default;
};

Print itemPrintOf(const fs::path& item)
{
    struct stat status {};
    EXPECT_EQ(::lstat(item.c_str(), &status), 0) << item;
    Print print;
    print.mode = status.st_mode & 07777;
    print.modified = status.st_mtim.tv_sec * 1'000'000'000LL + status.st_mtim.tv_nsec;
    if (S_ISREG(status.st_mode))
    {
        const auto bytes = readFileBytes(item);
        print.bytes.assign(bytes.begin(), bytes.end());
    }
    return print;
}

void touch(const fs::path& item, std::int64_t seconds)
{
    const timespec times[2] = {{0, UTIME_OMIT}, {seconds, 250}};
    ASSERT_EQ(::utimensat(AT_FDCWD, item.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
}

using tess::test::paletteFor;

// With TESS_SCREENSHOT_DIR set, the browser is drawn light and dark at 1x and 2x into that folder.
void screenshots(RestoreBrowserWindowView& view, const std::string& name)
{
    const char* folder = std::getenv("TESS_SCREENSHOT_DIR");
    if (!folder)
        return;
    const QPalette original = QApplication::palette();
    // No control holds the focus, so no help text covers the view's top edge.
    if (auto* focused = QApplication::focusWidget())
        focused->clearFocus();
    for (const bool dark : {false, true}) {
        QApplication::setPalette(paletteFor(dark));
        view.setPalette(paletteFor(dark));
        view.refresh();
        drainEventLoop();
        // A strip that was shown a moment ago gives its room back before the view is drawn.
        view.layout()->activate();
        for (const double scale : {1.0, 2.0}) {
            QImage image(view.size() * scale, QImage::Format_ARGB32);
            image.setDevicePixelRatio(scale);
            image.fill(dark ? QColor(30, 30, 34) : QColor(236, 236, 240));
            QPainter painter(&image);
            view.render(&painter, QPoint(), QRegion(), QWidget::DrawChildren);
            painter.end();
            const auto file = std::string(folder) + "/restore-browser-" + name + (dark ? "-dark" : "-light") +
                              (scale == 1 ? "@1x" : "@2x") + ".png";
            ASSERT_TRUE(image.save(QString::fromStdString(file), "PNG")) << file;
        }
    }
    QApplication::setPalette(original);
    view.setPalette(original);
    view.refresh();
}

// The program's own composition: the daemon service with the program's engine entries, the engine's
// environments as the program installs them, the process-wide operation gate and the daemon's wallet
// seed in the program's custody; the program's controller and control window over them.
struct RestoreBrowserWalk : ProgramPath {
    AppShellHarness shell;
    std::unique_ptr<TessellariumAppController> controller;
    std::filesystem::path source;

    void SetUp() override
    {
        ::setenv("TESSELLARIUM_RESOURCES", TESS_BUNDLE_RESOURCES_DIR, 0);
        ProgramPath::SetUp();
        source = folder;
        shell.settings.setValue(plist::Value(true), TessellariumGuidedSetupStore::kCompletedKey);
        shell.makeServices();
        auto services = shell.services();
        services.renterd = service.get();
        services.engine = engine.get();
        services.operationGate = &TessellariumOperationGate::shared();
        controller = std::make_unique<TessellariumAppController>(services);
    }

    struct TwoBackups {
        std::string older;
        std::string newer;
    };
    // Two backups of the source: the older holds the first report and a file deleted before the newer,
    // which holds the second report. Empty keys where a backup did not finish.
    TwoBackups backUpAReportTwiceAndAFileDeletedBetween()
    {
        writeFileBytes(source / "docs" / "report.txt", std::string_view("the first report\n"));
        writeFileBytes(source / "docs" / "gone.txt", std::string_view("deleted later\n"));
        TwoBackups keys;
        keys.older = backUpNow();
        fs::remove(source / "docs" / "gone.txt");
        writeFileBytes(source / "docs" / "report.txt", std::string_view("the second report\n"));
        keys.newer = backUpNow();
        return keys;
    }

    struct OpenedBrowser {
        TessellariumControlWindowView* control = nullptr;
        RestoreBrowserWindowView* browser = nullptr;
    };
    // The restore browser opened from the control window as a person opens it, a restore's destination
    // asked of `chooser`; a window that did not come up is null.
    OpenedBrowser openBrowserFromTheControlWindow(const std::shared_ptr<ScriptedFolderChooser>& chooser)
    {
        controller->presentMainWindow();
        drainEventLoop();
        OpenedBrowser opened;
        opened.control = first<TessellariumControlWindowView>(controller->controlWindow());
        if (!opened.control)
            return opened;
        opened.control->setItemChooser(chooser);
        controller->showRestoreBrowserWindow();
        drainEventLoop();
        opened.browser = first<RestoreBrowserWindowView>(controller->controlWindow());
        return opened;
    }

    void TearDown() override
    {
        controller.reset();
        drainEventLoop();
        // Reads the uploads started may still wait for the daemon, which answers in real time.
        letRequestsEnd(*exchanges);
        ProgramPath::TearDown();
    }
};

} // namespace

TEST_F(RestoreBrowserWalk, PickTheOlderBackupSearchSelectRestoreThenDeleteIt)
{
    // Two backups of a changing folder.
    writeFileBytes(source / "docs" / "report.txt", std::string_view("the first report\n"));
    writeFileBytes(source / "docs" / "notes.md", std::string_view("# notes\n"));
    writeFileBytes(source / "photos" / "a.jpg", std::string(70'000, 'a'));
    writeFileBytes(source / "photos" / "b.jpg", std::string_view("bbbb"));
    ASSERT_EQ(::chmod((source / "photos" / "b.jpg").c_str(), 0600), 0);
    for (const auto* item : {"docs/report.txt", "docs/notes.md", "photos/a.jpg", "photos/b.jpg"})
        touch(source / item, 1'600'000'000);
    touch(source / "photos", 1'600'000'100);
    const std::string older = backUpNow();
    std::map<std::string, Print> olderPrints;
    for (const auto* item : {"docs/report.txt", "photos", "photos/a.jpg", "photos/b.jpg"})
        olderPrints[item] = itemPrintOf(source / item);

    writeFileBytes(source / "docs" / "report.txt", std::string_view("the second report, longer\n"));
    fs::remove(source / "photos" / "b.jpg");
    writeFileBytes(source / "photos" / "c.jpg", std::string_view("cccc"));
    const std::string newer = backUpNow();
    ASSERT_FALSE(older.empty());
    ASSERT_NE(older, newer);
    // When the newer backup finished: the end of its publication, after its manifest was made.
    const auto newerFinished = engine->liveState().get().lastBackupFinishedAt;
    ASSERT_TRUE(newerFinished);
    for (const auto& summary : engine->backupBrowserSnapshotSummaries().get())
        if (summary.manifestKey == newer)
            ASSERT_LT(summary.createdAt, *newerFinished) << "the publication ends after its manifest is made";

    // Open the restore browser from the control window.
    auto chooser = std::make_shared<ScriptedFolderChooser>();
    auto* browser = openBrowserFromTheControlWindow(chooser).browser;
    ASSERT_TRUE(browser);
    QWidget* window = controller->controlWindow();
    ASSERT_TRUE(browser->isVisible());
    // The newer backup's recovery anchor is mined and confirmed, so that the deletion later on need not
    // wait for it.
    ASSERT_EQ(daemon->post("/api/test/chain", nlohmann::json{{"advance", 1}})->status, 200);
    runSync(engine->runsEnvironment()->runRecoveryAndRetentionMaintenance({}));
    ASSERT_EQ(engine->liveState().get().latestRecoveryAnchorStatus, "confirmed");
    ASSERT_TRUE(driveEventLoopUntilWithin([&] { return sourceCards(browser).size() == 2; }, 60s));
    auto* tree = first<QListView>(browser);
    ASSERT_TRUE(tree);
    // Every colour of the browser's style sheet is one Qt reads: an unknown colour function would draw
    // each card, plate and border in the fallback black.
    EXPECT_TRUE(browser->styleSheet().contains("rgba("));
    EXPECT_FALSE(browser->styleSheet().contains("Rgba("));
    EXPECT_FALSE(tree->isVisible()) << "no source is open yet";

    // A standalone copy of the same view draws the screenshots at a roomy size.
    RestoreBrowserWindowView shots(*controller, true);
    shots.resize(1120, 720);
    shots.show();
    drainEventLoop();
    screenshots(shots, "choose-source");

    // The older backup: the card says when it was made.
    auto* model = browser->model();
    ASSERT_TRUE(model);
    std::optional<BackupEngineSnapshotSummary> olderSummary;
    for (const auto& summary : engine->backupBrowserSnapshotSummaries().get())
        if (summary.manifestKey == older)
            olderSummary = summary;
    ASSERT_TRUE(olderSummary);
    const auto cardOf = [&](const std::string& manifestKey) -> QPushButton* {
        for (const auto& summary : engine->backupBrowserSnapshotSummaries().get())
            if (summary.manifestKey == manifestKey)
                for (auto* card : sourceCards(browser))
                    if (card->accessibleName().contains(
                            QString::fromStdString(model->sourceCardTitle(summary))))
                        return card;
        return nullptr;
    };
    // A card chosen with the keyboard (Space) or the mouse keeps the focus once it opens its backup: the
    // cards are drawn anew with the selection, and the ring stays on the chosen one, not on the next
    // control in the window.
    const auto choose = [&](const std::string& manifestKey, bool withKeyboard) {
        auto* card = cardOf(manifestKey);
        ASSERT_TRUE(card) << manifestKey;
        if (withKeyboard) {
            // Reached with Tab from the section's header: the cards, made after the rest of the browser,
            // stand under it in the Tab order as they do on the screen.
            auto* header = firstVisibleButton(browser, "Collapse Backups");
            ASSERT_TRUE(header);
            header->setFocus(Qt::TabFocusReason);
            const auto cards = sourceCards(browser);
            for (std::size_t step = 0; step < cards.size() && window->focusWidget() != card; ++step) {
                QTest::keyClick(window->focusWidget(), Qt::Key_Tab);
                ASSERT_NE(std::find(cards.begin(), cards.end(), window->focusWidget()), cards.end())
                    << "Tab goes from the header to its cards, not to "
                    << (window->focusWidget() ? window->focusWidget()->accessibleName().toStdString()
                                              : "nothing");
            }
            ASSERT_EQ(window->focusWidget(), card);
            QTest::keyClick(card, Qt::Key_Space);
        } else {
            QTest::mouseClick(card, Qt::LeftButton);
        }
        ASSERT_TRUE(driveEventLoopUntilWithin(
            [&] {
                return engine->liveState().get().backupBrowserLoadedManifestKey == manifestKey &&
                       tree->isVisible();
            },
            60s));
        auto* chosen = cardOf(manifestKey);
        ASSERT_TRUE(chosen);
        EXPECT_TRUE(chosen->isChecked());
        EXPECT_EQ(window->focusWidget(), chosen)
            << (window->focusWidget() ? window->focusWidget()->accessibleName().toStdString() : "nothing");
    };
    choose(newer, true);
    ASSERT_FALSE(HasFatalFailure());
    choose(older, false);
    ASSERT_FALSE(HasFatalFailure());
    // Every folder open: the older backup's items, and none of the newer one's.
    clickFirstVisible(browser, "Expand All");
    EXPECT_TRUE(shownRows(tree).contains((source / "photos" / "b.jpg").string()));
    EXPECT_FALSE(shownRows(tree).contains((source / "photos" / "c.jpg").string()));
    // Resting on a row shows its path in the help slot; leaving the list takes it away.
    const QPoint onFirstRow = tree->visualRect(tree->model()->index(0, 0)).center();
    QMouseEvent move(QEvent::MouseMove, onFirstRow, tree->viewport()->mapToGlobal(onFirstRow), Qt::NoButton,
                     Qt::NoButton, Qt::NoModifier);
    QCoreApplication::sendEvent(tree->viewport(), &move);
    EXPECT_EQ(browser->hoverHelp().text(), "/");
    QEvent leave(QEvent::Leave);
    QCoreApplication::sendEvent(tree->viewport(), &leave);
    EXPECT_FALSE(browser->hoverHelp().text());
    screenshots(shots, "snapshot");

    // Search for the report and tick it; then the photos folder.
    auto* search = [&]() -> QLineEdit* {
        for (auto* field : browser->findChildren<QLineEdit*>())
            if (field->accessibleName() == "Search files and folders")
                return field;
        return nullptr;
    }();
    ASSERT_TRUE(search);
    const std::string report = (source / "docs" / "report.txt").string();
    const std::string photos = (source / "photos").string();
    search->setFocus();
    QTest::keyClicks(search, "report");
    ASSERT_TRUE(driveEventLoopUntilWithin([&] { return shownRows(tree).size() == 1 && shownRows(tree).contains(report); }, 30s))
        << ::testing::PrintToString(shownRows(tree).size());
    tick(tree, shownRows(tree).at(report));
    EXPECT_EQ(engine->liveState().get().backupBrowserSelectedPaths, std::vector<std::string>{report});
    // The match, folders deep in the backup, stands at the list's edge as a tree's first row does, its
    // second line saying where it is: its box is where a root row's box is (after the chevron's 28
    // points), not a folder's depth in beside an empty margin.
    {
        const QRect row = tree->visualRect(shownRows(tree).at(report));
        QTest::mouseClick(tree->viewport(), Qt::LeftButton, Qt::NoModifier,
                          QPoint(row.left() + 4 + 28 + 10 + 12, row.center().y()));
        drainEventLoop();
        EXPECT_EQ(engine->liveState().get().backupBrowserSelectedPaths, std::vector<std::string>{})
            << "the click at a root row's box did not reach the match's box";
        tick(tree, shownRows(tree).at(report));
        ASSERT_EQ(engine->liveState().get().backupBrowserSelectedPaths, std::vector<std::string>{report});
    }
    shots.findChild<QLineEdit*>()->setText("report");
    drainEventLoop();
    screenshots(shots, "search");
    shots.findChild<QLineEdit*>()->clear();
    drainEventLoop();
    EXPECT_TRUE(search->text().isEmpty()) << "both fields show the one query";
    QTest::keyClicks(search, "photos");
    ASSERT_TRUE(driveEventLoopUntilWithin([&] { return shownRows(tree).contains(photos) && !shownRows(tree).contains(report); }, 30s));
    // The folder brings everything the older backup held in it, and nothing the newer one added.
    EXPECT_FALSE(shownRows(tree).contains(photos + "/c.jpg"));
    tick(tree, shownRows(tree).at(photos));
    EXPECT_EQ(engine->liveState().get().backupBrowserSelectedPaths,
              (std::vector<std::string>{report, photos, photos + "/a.jpg", photos + "/b.jpg"}));
    // The clear button, then Escape in the field, each empty the search and bring back the whole tree.
    QToolButton* clear = nullptr;
    for (auto* candidate : browser->findChildren<QToolButton*>())
        if (candidate->accessibleName() == "Clear Restore search.")
            clear = candidate;
    ASSERT_TRUE(clear && clear->isVisible());
    QTest::mouseClick(clear, Qt::LeftButton);
    drainEventLoop();
    EXPECT_TRUE(search->text().isEmpty());
    EXPECT_FALSE(clear->isVisible());
    EXPECT_TRUE(shownRows(tree).contains(photos + "/a.jpg") && shownRows(tree).contains(report));
    search->setFocus();
    QTest::keyClicks(search, "a.jpg");
    ASSERT_TRUE(driveEventLoopUntilWithin([&] { return !shownRows(tree).contains(report); }, 30s));
    QTest::keyClick(search, Qt::Key_Escape);
    drainEventLoop();
    EXPECT_TRUE(search->text().isEmpty());
    EXPECT_TRUE(shownRows(tree).contains(report));
    // A name no backup holds: the no-matches card stands in for every section.
    QLabel* noMatches = nullptr;
    for (auto* label : browser->findChildren<QLabel*>())
        if (label->accessibleName() == "No matches")
            noMatches = label;
    ASSERT_TRUE(noMatches);
    EXPECT_FALSE(noMatches->isVisible());
    QTest::keyClicks(search, "no-such-name");
    ASSERT_TRUE(driveEventLoopUntilWithin([&] { return noMatches->isVisible(); }, 30s));
    EXPECT_TRUE(sourceCards(browser).empty());
    QTest::keyClick(search, Qt::Key_Escape);
    drainEventLoop();
    EXPECT_FALSE(noMatches->isVisible());
    EXPECT_EQ(sourceCards(browser).size(), 2u);

    // Destination through the folder dialog, then restore.
    EXPECT_FALSE(firstVisibleButton(browser, "Restore")->isEnabled()) << "no destination yet";
    const fs::path destination = root.path() / "restored";
    fs::create_directories(destination);
    chooser->answers = {{destination}};
    clickFirstVisible(browser, "Destination");
    EXPECT_EQ(chooser->questions, 1);
    EXPECT_EQ(engine->liveState().get().backupBrowserDestinationPath, destination.string());
    // Restore pressed from the keyboard. The button is disabled while the restore runs, and Qt hands the
    // focus on; once the restore is done the focus is back on Restore, not on the status island's first
    // chip.
    QApplication::setActiveWindow(window);
    auto* restore = firstVisibleButton(browser, "Restore");
    ASSERT_TRUE(restore);
    ASSERT_TRUE(restore->isEnabled());
    restore->setFocus(Qt::TabFocusReason);
    QTest::keyClick(restore, Qt::Key_Space);
    ASSERT_TRUE(driveEventLoopUntilWithin(
        [&] {
            const auto& live = engine->liveState().get();
            return !live.isRestoring && live.backupBrowserPresentationState.kind ==
                                            BackupEngineBrowserPresentationState::Case::restoredItems;
        },
        120s))
        << engine->liveState().get().backupBrowserStatusDescription.value_or("");
    drainEventLoop();
    EXPECT_TRUE(restore->isEnabled());
    EXPECT_EQ(window->focusWidget(), restore)
        << (window->focusWidget() ? window->focusWidget()->accessibleName().toStdString() : "nothing");
    const fs::path restoredTop = destination / source.relative_path();
    for (const auto& [item, print] : olderPrints)
        EXPECT_EQ(itemPrintOf(restoredTop / item), print) << item;
    EXPECT_FALSE(fs::exists(restoredTop / "docs" / "notes.md")) << "only the selection comes back";
    EXPECT_FALSE(fs::exists(restoredTop / "photos" / "c.jpg"));
    auto* status = [&]() -> QLabel* {
        for (auto* label : browser->findChildren<QLabel*>())
            if (label->accessibleName() == "Restore status")
                return label;
        return nullptr;
    }();
    ASSERT_TRUE(status);
    // The program's retention keeps the older backup as the recovery point of the files deleted since,
    // and a deleted-files line comes before the restore's own sentence.
    const auto open = model->openBackupSnapshot();
    ASSERT_TRUE(open && open->deletedFileRecoveryInfo);
    const auto& deleted = open->deletedFileRecoveryInfo->deletedPaths;
    EXPECT_TRUE(deleted.contains(photos + "/b.jpg")) << ::testing::PrintToString(deleted);
    EXPECT_EQ(status->text().toStdString(), model->statusLine().value_or(""));
    EXPECT_TRUE(status->text().contains(" available until ")) << status->text().toStdString();
    screenshots(shots, "restore-panel");

    // Delete the older backup: a review, then the final confirmation.
    clickFirstVisible(browser, "Delete");
    confirmDeletion(browser);
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(driveEventLoopUntilWithin(
        [&] { return !model->isDeletingSelectedSource() && sourceCards(browser).size() == 1; }, 120s))
        << model->auxiliaryErrorDescription().value_or("") << " / "
        << engine->liveState().get().backupBrowserStatusDescription.value_or("");
    std::vector<std::string> listed;
    for (const auto& summary : engine->backupBrowserSnapshotSummaries().get())
        listed.push_back(summary.manifestKey);
    EXPECT_EQ(listed, std::vector<std::string>{newer});
    // The backups read again after the deletion leave the newer one's end as it was: it went back to
    // when that backup's manifest was made, and the window's Last chip with it.
    EXPECT_EQ(engine->liveState().get().lastBackupFinishedAt, newerFinished);
    EXPECT_FALSE(BackupEngineControllerTestAccess::snapshotDeletionQueue(*engine).contains(older))
        << "deleted, not only queued";
    for (const auto& object : runSync(service->objectTransfer().listBackupObjects("")))
        EXPECT_EQ(object.key.find(older), std::string::npos) << object.key;
    EXPECT_FALSE(model->auxiliaryErrorDescription()) << *model->auxiliaryErrorDescription();
}

namespace {

// The restore browser of the walk's control window, with a backup's card clicked and its tree loaded.
struct OpenedBrowser {
    RestoreBrowserWindowView* browser = nullptr;
    QListView* tree = nullptr;
    QLabel* status = nullptr;
};

QLabel* restoreStatus(QWidget* browser)
{
    for (auto* label : browser->findChildren<QLabel*>())
        if (label->accessibleName() == "Restore status")
            return label;
    return nullptr;
}

} // namespace

// Each restore and each deletion ends with its own outcome line in the details card: a one-file restore
// from the latest backup, a one-file restore from a backup that keeps deleted files (whose line about
// them stays after the outcome), and the deletion of that backup.
TEST_F(RestoreBrowserWalk, EveryRestoreAndDeletionEndsWithItsOutcomeLine)
{
    const auto [older, newer] = backUpAReportTwiceAndAFileDeletedBetween();
    ASSERT_FALSE(older.empty());
    ASSERT_NE(older, newer);

    auto chooser = std::make_shared<ScriptedFolderChooser>();
    const auto opened = openBrowserFromTheControlWindow(chooser);
    auto* control = opened.control;
    auto* browser = opened.browser;
    ASSERT_TRUE(control && browser);
    ASSERT_EQ(daemon->post("/api/test/chain", nlohmann::json{{"advance", 1}})->status, 200);
    runSync(engine->runsEnvironment()->runRecoveryAndRetentionMaintenance({}));
    ASSERT_TRUE(driveEventLoopUntilWithin([&] { return sourceCards(browser).size() == 2; }, 60s));
    auto* tree = first<QListView>(browser);
    ASSERT_TRUE(tree);
    auto* model = browser->model();
    const auto cardOf = [&](const std::string& key) -> QPushButton* {
        for (const auto& summary : engine->backupBrowserSnapshotSummaries().get())
            if (summary.manifestKey == key)
                for (auto* card : sourceCards(browser))
                    if (card->accessibleName().contains(QString::fromStdString(model->sourceCardTitle(summary))))
                        return card;
        return nullptr;
    };
    const fs::path destination = root.path() / "restored";
    fs::create_directories(destination);
    chooser->answers = {{destination}};
    const std::string report = (source / "docs" / "report.txt").string();
    // The browser's buttons as they are first drawn, with the room their rows give them: their titles
    // whole, at their own sizes.
    const QStringList buttons = {"Expand All", "Collapse", "Destination", "Restore"};
    std::map<QString, double> firstSizes;
    const auto sayWhole = [&](const QString& name) {
        auto* button = firstVisibleButton(browser, name);
        EXPECT_TRUE(button) << name.toStdString();
        if (!button)
            return;
        // Drawn, laid out again for what the drawing asked, and drawn again, as a screen does.
        for (int pass = 0; pass < 2; ++pass) {
            browser->grab();
            drainEventLoop();
        }
        EXPECT_EQ(button->text(), name) << "the title is cut";
        if (!firstSizes.contains(name))
            firstSizes[name] = button->font().pointSizeF();
        EXPECT_EQ(button->font().pointSizeF(), firstSizes[name]) << name.toStdString() << " is drawn smaller";
    };
    const auto restoreOneFile = [&](const std::string& key, const fs::path& into) {
        auto* card = cardOf(key);
        ASSERT_TRUE(card) << key;
        QTest::mouseClick(card, Qt::LeftButton);
        ASSERT_TRUE(driveEventLoopUntilWithin(
            [&] { return engine->liveState().get().backupBrowserLoadedManifestKey == key && tree->isVisible(); },
            60s));
        for (const QString& name : buttons)
            sayWhole(name);
        clickFirstVisible(browser, "Expand All");
        ASSERT_FALSE(HasFatalFailure());
        ASSERT_TRUE(shownRows(tree).contains(report));
        tick(tree, shownRows(tree).at(report));
        ASSERT_EQ(engine->liveState().get().backupBrowserSelectedPaths, std::vector<std::string>{report});
        chooser->answers = {{into}};
        clickFirstVisible(browser, "Destination");
        ASSERT_FALSE(HasFatalFailure());
        clickFirstVisible(browser, "Restore");
        ASSERT_FALSE(HasFatalFailure());
        ASSERT_TRUE(driveEventLoopUntilWithin(
            [&] {
                const auto& live = engine->liveState().get();
                return !live.isRestoring && live.backupBrowserPresentationState.kind ==
                                                BackupEngineBrowserPresentationState::Case::restoredItems;
            },
            120s))
            << engine->liveState().get().backupBrowserStatusDescription.value_or("");
        // The snapshot list and the tree settle after the restore, as they do for a person watching.
        (void)driveEventLoopUntilWithin([] { return false; }, 1s);
        browser->refresh();
    };

    // The latest backup: one file.
    restoreOneFile(newer, destination / "latest");
    ASSERT_FALSE(HasFatalFailure());
    auto* status = restoreStatus(browser);
    ASSERT_TRUE(status);
    EXPECT_EQ(status->text().toStdString(), "Restored 1 item to " + (destination / "latest").string() + ".");
    // The folders made on the way to the file carry their originals' times and modes, unchanged since
    // that backup, not the time of the restore.
    const fs::path restoredSource = destination / "latest" / source.relative_path();
    for (const auto& [made, original] : {std::pair{restoredSource / "docs", source / "docs"},
                                         std::pair{restoredSource, source}}) {
        const auto print = itemPrintOf(made);
        const auto expected = itemPrintOf(original);
        EXPECT_EQ(print.modified, expected.modified) << made;
        EXPECT_EQ(print.mode, expected.mode) << made;
    }

    // Every button of the window takes the keyboard without growing: a focused edge that asked for a
    // larger size left the button's title short of its room until some later layout, and the title
    // was drawn smaller (after a click on Restore, until the window was laid out again).
    for (auto* button : controller->controlWindow()->findChildren<QPushButton*>()) {
        if (!button->isVisible() || !button->isEnabled() || button->focusPolicy() == Qt::NoFocus)
            continue;
        SCOPED_TRACE(button->accessibleName().isEmpty() ? button->text().toStdString()
                                                        : button->accessibleName().toStdString());
        button->clearFocus();
        drainEventLoop();
        const QSize unfocused = button->sizeHint();
        button->setFocus(Qt::TabFocusReason);
        drainEventLoop();
        ASSERT_TRUE(button->hasFocus());
        EXPECT_EQ(button->sizeHint().width(), unfocused.width());
        EXPECT_EQ(button->sizeHint().height(), unfocused.height());
        button->clearFocus();
    }

    // The older backup, which keeps the file deleted since: the outcome, then the deleted file's line.
    restoreOneFile(older, destination / "older");
    ASSERT_FALSE(HasFatalFailure());
    const auto open = model->openBackupSnapshot();
    ASSERT_TRUE(open && open->deletedFileRecoveryInfo);
    status = restoreStatus(browser);
    ASSERT_TRUE(status);
    EXPECT_TRUE(status->text().startsWith(
        QString::fromStdString("Restored 1 item to " + (destination / "older").string() + ".\n")))
        << status->text().toStdString();
    EXPECT_TRUE(status->text().contains(" available until ")) << status->text().toStdString();
    // Only the removed file is called deleted: the report is still there, and the older backup keeps its
    // earlier version.
    const std::string gone = (source / "docs" / "gone.txt").string();
    EXPECT_EQ(open->deletedFileRecoveryInfo->deletedPaths, std::set<std::string>{gone});
    EXPECT_TRUE(open->deletedFileRecoveryInfo->replacedPaths.contains(report));
    EXPECT_TRUE(status->text().contains("\n1 deleted item available until ")) << status->text().toStdString();
    const auto rows = shownRows(tree);
    ASSERT_TRUE(rows.contains(report) && rows.contains(gone));
    // What a screen reader says of each row.
    const auto said = [&](const std::string& path) {
        return rows.at(path).data(Qt::AccessibleDescriptionRole).toString().toLower().toStdString();
    };
    EXPECT_EQ(said(report).find("deleted"), std::string::npos) << said(report);
    EXPECT_NE(said(gone).find("deleted"), std::string::npos) << said(gone);

    // Two destinations chosen and two restores later, each button still says its whole title at the
    // size it was first drawn at: a plain button asked its row only for the title it showed, so each fit
    // to a moment's narrower room left it smaller for good.
    for (const QString& name : buttons) {
        SCOPED_TRACE(name.toStdString());
        sayWhole(name);
    }

    // The deletion of the older backup.
    clickFirstVisible(browser, "Delete");
    ASSERT_FALSE(HasFatalFailure());
    confirmDeletion(browser);
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(driveEventLoopUntilWithin(
        [&] { return !model->isDeletingSelectedSource() && sourceCards(browser).size() == 1; }, 120s))
        << model->auxiliaryErrorDescription().value_or("");
    (void)driveEventLoopUntilWithin([] { return false; }, 1s);
    browser->refresh();
    status = restoreStatus(browser);
    ASSERT_TRUE(status);
    EXPECT_EQ(status->text().toStdString(), "Restore point deleted. Select another backup to browse.");
}

// A restore that fills its destination's disk says that the disk is full, and the control window goes
// on telling the truth about the backups: they did not fail.
TEST_F(RestoreBrowserWalk, ARestoreThatFillsTheDestinationsDiskSaysSoAndNoBackupIssueFollows)
{
    SmallDisk disk(root.path() / "small-disk");
    if (!disk.mounted)
        GTEST_SKIP() << "mounting a small disk needs root";
    std::string big(400'000, '\0');
    for (std::size_t i = 0; i < big.size(); ++i)
        big[i] = static_cast<char>((i * 2654435761u) >> 13);
    writeFileBytes(source / "big.bin", big);
    ASSERT_FALSE(backUpNow().empty());

    auto chooser = std::make_shared<ScriptedFolderChooser>();
    const auto opened = openBrowserFromTheControlWindow(chooser);
    auto* control = opened.control;
    auto* browser = opened.browser;
    ASSERT_TRUE(control && browser);
    ASSERT_TRUE(driveEventLoopUntilWithin([&] { return sourceCards(browser).size() == 1; }, 60s));
    auto* tree = first<QListView>(browser);
    QTest::mouseClick(sourceCards(browser).front(), Qt::LeftButton);
    ASSERT_TRUE(driveEventLoopUntilWithin(
        [&] { return engine->liveState().get().backupBrowserLoadedManifestKey && tree->isVisible(); }, 60s));
    clickFirstVisible(browser, "Expand All");
    const std::string item = (source / "big.bin").string();
    ASSERT_TRUE(shownRows(tree).contains(item));
    tick(tree, shownRows(tree).at(item));
    chooser->answers = {{disk.folder}};
    clickFirstVisible(browser, "Destination");
    clickFirstVisible(browser, "Restore");
    ASSERT_TRUE(driveEventLoopUntilWithin(
        [&] {
            const auto& live = engine->liveState().get();
            return !live.isRestoring && live.backupBrowserErrorDescription.has_value();
        },
        120s))
        << engine->liveState().get().backupBrowserStatusDescription.value_or("");
    drainEventLoop();
    browser->refresh();
    QLabel* banner = nullptr;
    for (auto* label : browser->findChildren<QLabel*>("errorBanner"))
        if (label->isVisible() && label->accessibleName() == "Restore error")
            banner = label;
    ASSERT_TRUE(banner) << *engine->liveState().get().backupBrowserErrorDescription;
    EXPECT_TRUE(banner->text().endsWith("The destination disk is full. Free up space there or choose another "
                                        "destination, then restore again."))
        << banner->text().toStdString() << " / " << *engine->liveState().get().backupBrowserErrorDescription;

    // The backup itself is fine: the control window does not say that the last backup failed.
    control->refresh();
    auto* title = control->findChild<QLabel*>("statusTitle");
    ASSERT_TRUE(title);
    EXPECT_NE(title->text().toStdString(), "Backup issue");
    EXPECT_NE(controller->makeTrayStatusRenderSnapshot().presentation.condition,
              TessellariumTrayStatusPresentation::Condition::backupIssue);
}

// With the default Backup level three backups of a folder that only grew leave one to offer: the
// list says what the other two are instead of leaving a person to wonder where they went.
TEST_F(RestoreBrowserWalk, TheListSaysWhatTheBackupsItLeavesOutAre)
{
    // The program's retention over its default level.
    MemorySettings levelSettings;
    BackupEngineRetentionPolicyStore level(levelSettings, *freezeGate, [](bool, const std::string&) {});
    level.select(presetPolicy(BackupEngineRetentionPolicyPreset::mirror));
    installBackupEngineRetention(*engine, engine->runsEnvironment()->operationGate(), level, *freezeGate,
                                 coordinator);
    std::vector<std::string> keys;
    for (const char* name : {"one.txt", "two.txt", "three.txt"}) {
        writeFileBytes(source / "docs" / name, std::string_view(name));
        keys.push_back(backUpNow());
        ASSERT_FALSE(keys.back().empty());
    }
    controller->presentMainWindow();
    drainEventLoop();
    controller->showRestoreBrowserWindow();
    drainEventLoop();
    auto* browser = first<RestoreBrowserWindowView>(controller->controlWindow());
    ASSERT_TRUE(browser);
    ASSERT_TRUE(driveEventLoopUntilWithin(
        [&] { return !sourceCards(browser).empty() && !browser->model()->isLoadingBackups(); }, 60s));
    browser->refresh();
    const auto offered = engine->backupBrowserSnapshotSummaries().get().size();
    ASSERT_EQ(BackupEngineControllerTestAccess::manifestIndex(*engine).summaries().size(), 3u);
    ASSERT_LT(offered, 3u) << "the default level offers fewer than it stores";
    EXPECT_EQ(sourceCards(browser).size(), offered);
    QLabel* unlisted = nullptr;
    for (auto* label : browser->findChildren<QLabel*>("unlistedBackups"))
        if (label->isVisible())
            unlisted = label;
    ASSERT_TRUE(unlisted);
    std::size_t waiting = 0;
    for (const auto& key : keys)
        waiting += BackupEngineControllerTestAccess::snapshotDeletionQueue(*engine).contains(key) ? 1 : 0;
    const std::size_t kept = 3 - offered - waiting;
    std::string expected;
    if (waiting == 1)
        expected = "1 older backup is waiting for deletion.";
    else if (waiting > 1)
        expected = std::to_string(waiting) + " older backups are waiting for deletion.";
    if (kept > 0)
        expected += std::string(expected.empty() ? "" : " ") +
                    (kept == 1 ? "1 older backup is kept only as a recovery point."
                               : std::to_string(kept) + " older backups are kept only as recovery points.");
    EXPECT_EQ(unlisted->text().toStdString(), expected);
    EXPECT_EQ(unlisted->accessibleName(), unlisted->text());
}

namespace {

// The card of the backup of that date, by the words its accessible name starts with.
QPushButton* cardNamed(QWidget* root, const QString& start)
{
    for (auto* card : sourceCards(root))
        if (card->accessibleName().startsWith(start))
            return card;
    return nullptr;
}

} // namespace

// A deletion that must wait for the newest recovery checkpoint's confirmation has not happened yet: the
// backup stays listed, on its orange waiting card, and goes only once the queued deletion ran.
TEST_F(RestoreBrowserWalk, ADeletionThatWaitsForItsCheckpointStaysListedAsWaitingUntilItIsDone)
{
    writeFileBytes(source / "notes.txt", std::string(40'000, 'a'));
    const std::string older = backUpNow();
    ASSERT_EQ(daemon->post("/api/test/chain", nlohmann::json{{"advance", 1}})->status, 200);
    runSync(engine->runsEnvironment()->runRecoveryAndRetentionMaintenance({}));
    writeFileBytes(source / "notes.txt", std::string(40'000, 'b'));
    const std::string newer = backUpNow();
    ASSERT_FALSE(older.empty());
    ASSERT_NE(older, newer);
    // The newer backup's checkpoint is broadcast but not mined.
    ASSERT_NE(engine->liveState().get().latestRecoveryAnchorStatus, "confirmed");

    controller->presentMainWindow();
    drainEventLoop();
    QWidget* window = controller->controlWindow();
    ASSERT_TRUE(window);
    controller->showRestoreBrowserWindow();
    drainEventLoop();
    auto* browser = first<RestoreBrowserWindowView>(window);
    ASSERT_TRUE(browser);
    ASSERT_TRUE(driveEventLoopUntilWithin([&] { return sourceCards(browser).size() == 2; }, 60s));

    // The older backup is the second card (newest first).
    auto* olderCard = sourceCards(browser).back();
    QTest::mouseClick(olderCard, Qt::LeftButton);
    ASSERT_TRUE(driveEventLoopUntilWithin(
        [&] { return engine->liveState().get().backupBrowserLoadedManifestKey == older; }, 60s));
    drainEventLoop();
    clickFirstVisible(browser, "Delete");
    confirmDeletion(browser);
    ASSERT_FALSE(HasFatalFailure());
    auto* model = browser->model();
    ASSERT_TRUE(model);
    ASSERT_TRUE(driveEventLoopUntilWithin([&] { return !model->isDeletingSelectedSource(); }, 120s));
    drainEventLoop();
    ASSERT_TRUE(BackupEngineControllerTestAccess::snapshotDeletionQueue(*engine).contains(older))
        << "the deletion waits";

    // Both backups are still listed; the older one on the waiting card.
    ASSERT_EQ(sourceCards(browser).size(), 2u);
    auto* waiting = cardNamed(browser, "Deletion queued");
    ASSERT_TRUE(waiting) << sourceCards(browser).back()->accessibleName().toStdString();
    EXPECT_TRUE(waiting->accessibleName().contains("Waiting safely")) << waiting->accessibleName().toStdString();
    const auto& listed = engine->backupBrowserSnapshotSummaries().get();
    ASSERT_EQ(listed.size(), 2u);
    EXPECT_FALSE(listed.front().isDeletionPending);
    EXPECT_TRUE(listed.back().isDeletionPending);
    EXPECT_EQ(listed.back().manifestKey, older);

    // The checkpoint is confirmed; the queued deletion runs as the maintenance coordinator runs it.
    ASSERT_EQ(daemon->post("/api/test/chain", nlohmann::json{{"advance", 1}})->status, 200);
    runSync(engine->runsEnvironment()->runRecoveryAndRetentionMaintenance({}));
    ASSERT_EQ(engine->liveState().get().latestRecoveryAnchorStatus, "confirmed");
    auto* side = controller->restoreBrowserBackupSide();
    ASSERT_TRUE(side);
    // The job waits for half a minute of quiet after the last foreground operation.
    time->clock().advance(31s);
    runSync(side->runQueuedDeletions({}));
    ASSERT_TRUE(driveEventLoopUntilWithin([&] { return sourceCards(browser).size() == 1; }, 60s));
    EXPECT_FALSE(BackupEngineControllerTestAccess::snapshotDeletionQueue(*engine).contains(older));
    EXPECT_FALSE(cardNamed(browser, "Deletion queued"));
}

namespace {

// The restore error banner on screen, or none.
QLabel* shownRestoreError(QWidget* browser)
{
    for (auto* label : browser->findChildren<QLabel*>("errorBanner"))
        if (label->isVisible() && label->accessibleName() == "Restore error")
            return label;
    return nullptr;
}

// Every item below `top`, by its path relative to it, with its bytes (folders with none).
std::map<std::string, std::string> treeBytes(const fs::path& top)
{
    std::map<std::string, std::string> items;
    if (!fs::exists(top))
        return items;
    for (const auto& entry : fs::recursive_directory_iterator(top)) {
        const auto relative = fs::relative(entry.path(), top).string();
        if (entry.is_regular_file()) {
            const auto bytes = readFileBytes(entry.path());
            items[relative].assign(bytes.begin(), bytes.end());
        } else {
            items[relative] = "(folder)";
        }
    }
    return items;
}

// The walk's control window with its restore browser open on its only backup and the protected folder's
// row ticked; the destination dialog answers from `chooser`.
struct OnlyBackupOpened {
    TessellariumControlWindowView* control = nullptr;
    RestoreBrowserWindowView* browser = nullptr;
};

void openTheOnlyBackupWithTheFolderTicked(TessellariumAppController& controller, BackupEngineController& engine,
                                          const fs::path& folder,
                                          const std::shared_ptr<ScriptedFolderChooser>& chooser,
                                          OnlyBackupOpened& opened)
{
    controller.presentMainWindow();
    drainEventLoop();
    auto* control = first<TessellariumControlWindowView>(controller.controlWindow());
    ASSERT_TRUE(control);
    control->setItemChooser(chooser);
    controller.showRestoreBrowserWindow();
    drainEventLoop();
    auto* browser = first<RestoreBrowserWindowView>(controller.controlWindow());
    ASSERT_TRUE(browser);
    ASSERT_TRUE(driveEventLoopUntilWithin([&] { return sourceCards(browser).size() == 1; }, 60s));
    auto* tree = first<QListView>(browser);
    ASSERT_TRUE(tree);
    QTest::mouseClick(sourceCards(browser).front(), Qt::LeftButton);
    ASSERT_TRUE(driveEventLoopUntilWithin(
        [&] { return engine.liveState().get().backupBrowserLoadedManifestKey && tree->isVisible(); }, 60s));
    clickFirstVisible(browser, "Expand All");
    ASSERT_TRUE(shownRows(tree).contains(folder.string()));
    tick(tree, shownRows(tree).at(folder.string()));
    opened = {control, browser};
}

// The walk's folder backed up, and that only backup opened in the browser with the folder ticked.
void backUpAndOpenTheOnlyBackupWithTheFolderTicked(RestoreBrowserWalk& walk,
                                                   std::shared_ptr<ScriptedFolderChooser>& chooser,
                                                   OnlyBackupOpened& opened)
{
    ASSERT_FALSE(walk.backUpNow().empty());
    chooser = std::make_shared<ScriptedFolderChooser>();
    openTheOnlyBackupWithTheFolderTicked(*walk.controller, *walk.engine, walk.source, chooser, opened);
}

// `destination` (made first) chosen through the Destination button, as a person does.
void chooseTheDestination(RestoreBrowserWindowView& browser, ScriptedFolderChooser& chooser,
                          const fs::path& destination)
{
    fs::create_directories(destination);
    chooser.answers = {{destination}};
    clickFirstVisible(&browser, "Destination");
}

// The selection restored into `destination` (made first), chosen and started as a person does, to its end.
void restoreTheSelectionInto(RestoreBrowserWindowView& browser, BackupEngineController& engine,
                             ScriptedFolderChooser& chooser, const fs::path& destination)
{
    chooseTheDestination(browser, chooser, destination);
    ASSERT_FALSE(::testing::Test::HasFatalFailure());
    clickFirstVisible(&browser, "Restore");
    ASSERT_TRUE(driveEventLoopUntilWithin(
        [&] {
            const auto& live = engine.liveState().get();
            return !live.isRestoring && live.backupBrowserPresentationState.kind ==
                                            BackupEngineBrowserPresentationState::Case::restoredItems;
        },
        120s))
        << engine.liveState().get().backupBrowserErrorDescription.value_or("") << " "
        << engine.liveState().get().lastRestoreDescription.value_or("");
}

// The only backup opened with the folder ticked, and `destination` chosen for its restore.
void openTheOnlyBackupTowards(RestoreBrowserWalk& walk, std::shared_ptr<ScriptedFolderChooser>& chooser,
                              OnlyBackupOpened& opened, const fs::path& destination)
{
    backUpAndOpenTheOnlyBackupWithTheFolderTicked(walk, chooser, opened);
    ASSERT_FALSE(::testing::Test::HasFatalFailure());
    chooseTheDestination(*opened.browser, *chooser, destination);
}

// The daemon holds the first read of a stored object, and Restore is pressed: the restore comes to the
// held read and waits there.
void restoreUpToAHeldObjectRead(RestoreBrowserWalk& walk, RestoreBrowserWindowView* browser)
{
    ASSERT_EQ(walk.daemon
                  ->post("/api/test/routes", nlohmann::json{{"method", "GET"},
                                                            {"path", "/api/worker/object"},
                                                            {"action", "stall"},
                                                            {"count", 1}})
                  ->status,
              200);
    clickFirstVisible(browser, "Restore");
    ASSERT_TRUE(driveEventLoopUntilWithin(
        [&] { return walk.engine->liveState().get().isRestoring && walk.daemon->armedRouteHooks() == 0; },
        60s))
        << "the restore reached the held read";
}

// The daemon ends under the held read, and the restore ends with it; `settings` keeps what the daemon ran
// with, for its return.
void endTheDaemonUnderTheRestore(RestoreBrowserWalk& walk,
                                 std::optional<LocalDaemonProcess::Settings>& settings)
{
    settings = walk.daemon->settings();
    ::kill(walk.daemon->pid(), SIGKILL);
    walk.daemon.reset();
    {
        // The download's own retries pause on the clock between attempts at a daemon that is gone.
        PacedVirtualTime::Hurry hurry(*walk.time, 100);
        ASSERT_TRUE(
            driveEventLoopUntilWithin([&] { return !walk.engine->liveState().get().isRestoring; }, 120s))
            << walk.engine->liveState().get().lastRestoreDescription.value_or("");
    }
    drainEventLoop();
}

// The daemon back over its own folders, as the next launch finds it.
void bringTheDaemonBack(RestoreBrowserWalk& walk, const LocalDaemonProcess::Settings& settings)
{
    walk.daemon = std::make_unique<LocalDaemonProcess>(settings);
    walk.configuration.httpAddress = walk.daemon->address();
    walk.configuration = walk.service->persistLaunchConfiguration(walk.configuration);
}

} // namespace

// The storage daemon ends while a restore waits for a file's bytes: the restore ends as a failed
// restore whose banner says the daemon was not there (not that the destination needs a look), the
// destination holds no half-written or temporary file, and once the daemon is back the same selection
// restores byte for byte into a fresh destination.
TEST_F(RestoreBrowserWalk, TheDaemonEndingDuringARestoreSaysSoLeavesNoPartialFileAndARestartedDaemonRestores)
{
    std::string large(300'000, '\0');
    for (std::size_t i = 0; i < large.size(); ++i)
        large[i] = static_cast<char>((i * 2654435761u) >> 11);
    writeFileBytes(source / "docs" / "large.bin", large);
    writeFileBytes(source / "docs" / "small.txt", std::string_view("a small file\n"));
    const auto original = treeBytes(source);
    std::shared_ptr<ScriptedFolderChooser> chooser;
    OnlyBackupOpened opened;
    const fs::path destination = root.path() / "restored";
    openTheOnlyBackupTowards(*this, chooser, opened, destination);
    ASSERT_FALSE(HasFatalFailure());
    auto* browser = opened.browser;

    // The daemon holds the first read of a stored object, and ends while it holds it.
    restoreUpToAHeldObjectRead(*this, browser);
    ASSERT_FALSE(HasFatalFailure());
    std::optional<LocalDaemonProcess::Settings> daemonSettings;
    endTheDaemonUnderTheRestore(*this, daemonSettings);
    ASSERT_FALSE(HasFatalFailure());
    browser->refresh();
    auto* banner = shownRestoreError(browser);
    ASSERT_TRUE(banner) << engine->liveState().get().backupBrowserErrorDescription.value_or("(no error)");
    EXPECT_TRUE(
        banner->text().endsWith("Ziz3 Oreve was not available, so the backup could not be read. Once Ziz3 "
                                "Oreve is connected, restore again into an empty folder."))
        << banner->text().toStdString();
    // Nothing half written: whatever the failed restore left is complete and the original's, and no
    // download's or staging's temporary item is left in the destination.
    const fs::path restoredTop = destination / source.relative_path();
    for (const auto& [item, bytes] : treeBytes(destination)) {
        EXPECT_EQ(item.find(".tessellarium-"), std::string::npos) << item;
        const auto relative = fs::relative(destination / item, restoredTop).string();
        if (bytes != "(folder)" && relative.rfind("..", 0) != 0) {
            ASSERT_TRUE(original.contains(relative)) << item;
            EXPECT_EQ(bytes, original.at(relative)) << item;
        }
    }
    EXPECT_TRUE(firstVisibleButton(browser, "Restore")->isEnabled()) << "a restore can be started again";

    // The daemon back over its own folders, as the next launch finds it; the same selection, into a
    // clean destination, comes back whole.
    bringTheDaemonBack(*this, *daemonSettings);
    const fs::path second = root.path() / "restored-again";
    restoreTheSelectionInto(*browser, *engine, *chooser, second);
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_EQ(treeBytes(second / source.relative_path()), original);
    drainEventLoop();
    browser->refresh();
    EXPECT_FALSE(shownRestoreError(browser)) << "the restore that worked takes the failure's banner away";
}

// The program ends under a restore (Quit while a file downloads, as a crash or a power cut would): the
// restore never reaches the step that gives the folders it made their final mode. What the disk holds
// at that moment (the record the restore keeps of its folders, the folders still owner-only) is put
// back after the restore here has ended, and the next start's settling runs over it: every folder the
// restore made gets the mode its backup recorded, and the browser says that the restore stopped, until
// the next restore starts writing: a try into the same folder, which its checks refuse, leaves the word.
TEST_F(RestoreBrowserWalk, ARestoreTheProgramsEndCutShortLeavesItsFoldersWithTheirRecordedModesAndSaysSo)
{
    writeFileBytes(source / "docs" / "large.bin", std::string(300'000, 'x'));
    writeFileBytes(source / "docs" / "small.txt", std::string_view("a small file\n"));
    fs::permissions(source / "docs", static_cast<fs::perms>(0750));
    std::shared_ptr<ScriptedFolderChooser> chooser;
    OnlyBackupOpened opened;
    const fs::path destination = root.path() / "restored";
    openTheOnlyBackupTowards(*this, chooser, opened, destination);
    ASSERT_FALSE(HasFatalFailure());
    auto* browser = opened.browser;
    const auto modeOf = [](const fs::path& item) {
        struct stat status {};
        return ::lstat(item.c_str(), &status) == 0 ? static_cast<unsigned>(status.st_mode & 07777) : 0u;
    };
    const fs::path restoredTop = destination / source.relative_path();
    const fs::path record =
        BackupEngineControllerTestAccess::engineDirectoryURL(*engine) / "RestoreUnderWay-v1.json";

    // The daemon holds the first read of a stored object: the moment the program would end.
    restoreUpToAHeldObjectRead(*this, browser);
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_EQ(modeOf(restoredTop / "docs"), 0700u) << "a folder stays owner-only while its files come back";
    ASSERT_TRUE(fs::exists(record)) << "the restore keeps a record of the folders it made";
    const auto recordAtTheEnd = readWholeFile(record);
    std::vector<fs::path> madeFolders;
    const auto recorded = nlohmann::json::parse(recordAtTheEnd);
    for (const auto& folder : recorded.at("folders"))
        madeFolders.emplace_back(folder.at("path").get<std::string>());
    EXPECT_NE(std::find(madeFolders.begin(), madeFolders.end(), restoredTop / "docs"), madeFolders.end())
        << recordAtTheEnd;

    // The restore here ends (its daemon gone): a restore that ends while the program runs leaves no record.
    std::optional<LocalDaemonProcess::Settings> daemonSettings;
    endTheDaemonUnderTheRestore(*this, daemonSettings);
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_FALSE(fs::exists(record));

    // The disk as the program's end left it, and the next start's settling over it.
    for (const auto& folder : madeFolders)
        if (fs::is_directory(folder))
            fs::permissions(folder, static_cast<fs::perms>(0700));
    writeFileBytes(record, recordAtTheEnd);
    engine->settleRestoreStoppedAtLastRun();
    drainEventLoop();
    EXPECT_EQ(modeOf(restoredTop / "docs"), 0750u) << "the mode the backup recorded";
    EXPECT_EQ(modeOf(restoredTop), modeOf(source));
    for (const auto& folder : madeFolders)
        if (folder != restoredTop && folder != restoredTop / "docs" && fs::is_directory(folder))
            EXPECT_EQ(modeOf(folder), defaultFolderMode() & 07777) << folder;
    bool logged = false;
    for (const auto& entry : TessellariumActivityLogStore::shared().entries())
        logged =
            logged || entry.message.starts_with("The restore into " + destination.string() + " stopped when");
    EXPECT_TRUE(logged) << "the activity log says the restore stopped";
    browser->refresh();
    auto* status = restoreStatus(browser);
    ASSERT_TRUE(status);
    const std::string told =
        "The last restore into " + destination.string() +
        " stopped when Tessellarium ended, before it finished. What it restored there is "
        "complete; restore the items again into an empty folder to finish.";
    EXPECT_TRUE(status->text().toStdString().starts_with(told)) << status->text().toStdString();
    // A later start says it again (the person may not have opened the browser), without touching the
    // folders once more: a mode the person gives them now stays.
    fs::permissions(restoredTop / "docs", static_cast<fs::perms>(0755));
    engine->settleRestoreStoppedAtLastRun();
    EXPECT_EQ(modeOf(restoredTop / "docs"), 0755u);
    EXPECT_EQ(engine->liveState().get().stoppedRestoreDestination, destination.string());

    // A try into the same folder, which already holds what the stopped restore made, is refused before
    // it writes: the word of where the restore stopped stays beside the refusal, and at the next start.
    bringTheDaemonBack(*this, *daemonSettings);
    chooseTheDestination(*browser, *chooser, destination);
    ASSERT_FALSE(HasFatalFailure());
    clickFirstVisible(browser, "Restore");
    ASSERT_TRUE(driveEventLoopUntilWithin(
        [&] {
            const auto& live = engine->liveState().get();
            return !live.isRestoring && live.backupBrowserErrorDescription.has_value();
        },
        120s));
    EXPECT_TRUE(engine->liveState().get().backupBrowserErrorDescription->find("already contains") !=
                std::string::npos)
        << *engine->liveState().get().backupBrowserErrorDescription;
    browser->refresh();
    EXPECT_TRUE(status->text().toStdString().starts_with(told)) << status->text().toStdString();
    EXPECT_TRUE(shownRestoreError(browser)) << "the refusal is told too";
    EXPECT_TRUE(fs::exists(record)) << "the next start still knows where the restore stopped";
    engine->settleRestoreStoppedAtLastRun();
    EXPECT_EQ(engine->liveState().get().stoppedRestoreDestination, destination.string());

    // The next restore, into an empty folder, is the person's next try: the word goes.
    restoreTheSelectionInto(*browser, *engine, *chooser, root.path() / "restored-again");
    ASSERT_FALSE(HasFatalFailure());
    browser->refresh();
    EXPECT_FALSE(status->text().toStdString().starts_with("The last restore into"))
        << status->text().toStdString();
    EXPECT_FALSE(fs::exists(record));
}

// A scheduled backup takes the operation gate just as the person presses Restore, before the browser
// has redrawn its button: the press is not lost without a word. The browser says the restore did not
// run and why, nothing is written, and once the backup is done the same press restores.
TEST_F(RestoreBrowserWalk, ARestorePressedAsABackupTakesTheGateSaysWhyItDidNotRun)
{
    writeFileBytes(source / "docs" / "letter.txt", std::string_view("a letter\n"));
    const auto original = treeBytes(source);
    std::shared_ptr<ScriptedFolderChooser> chooser;
    OnlyBackupOpened opened;
    const fs::path destination = root.path() / "restored";
    openTheOnlyBackupTowards(*this, chooser, opened, destination);
    ASSERT_FALSE(HasFatalFailure());
    auto* browser = opened.browser;
    auto* restore = firstVisibleButton(browser, "Restore");
    ASSERT_TRUE(restore && restore->isEnabled());

    auto& gate = TessellariumOperationGate::shared();
    runSync(gate.beginOperation(TessellariumOperationKind::backup, "Backing up."));
    QTest::mouseClick(restore, Qt::LeftButton);
    ASSERT_TRUE(driveEventLoopUntilWithin(
        [&] { return engine->liveState().get().backupBrowserErrorDescription.has_value(); }, 30s))
        << "the press said nothing: "
        << engine->liveState().get().backupBrowserStatusDescription.value_or("");
    drainEventLoop();
    browser->refresh();
    auto* banner = shownRestoreError(browser);
    ASSERT_TRUE(banner);
    EXPECT_TRUE(
        banner->text().endsWith("The restore did not start because Tessellarium was busy with another "
                                "task, such as a backup. Press Restore again when it finishes."))
        << banner->text().toStdString();
    EXPECT_TRUE(
        engine->liveState().get().backupBrowserErrorDescription->starts_with("Tessellarium busy failed."))
        << *engine->liveState().get().backupBrowserErrorDescription;
    EXPECT_FALSE(restore->isEnabled()) << "while the backup holds the gate";
    EXPECT_TRUE(treeBytes(destination).empty()) << "nothing was restored";

    gate.finish(TessellariumOperationKind::backup);
    drainEventLoop();
    restoreTheSelectionInto(*browser, *engine, *chooser, root.path() / "restored-after");
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_EQ(treeBytes(root.path() / "restored-after" / source.relative_path()), original);
}

// A restore into a folder that cannot be written (a read-only disk) says that the restore could not be
// finished and to review the destination, writes nothing, and the backups are not said to have failed;
// another destination then restores the same selection.
TEST_F(RestoreBrowserWalk, ARestoreIntoAReadOnlyDestinationSaysSoWritesNothingAndAnotherDestinationRestores)
{
    SmallDisk disk(root.path() / "read-only-disk", "ro,size=64k");
    if (!disk.mounted)
        GTEST_SKIP() << "mounting a read-only disk needs root";
    writeFileBytes(source / "docs" / "letter.txt", std::string_view("a letter\n"));
    const auto original = treeBytes(source);
    std::shared_ptr<ScriptedFolderChooser> chooser;
    OnlyBackupOpened opened;
    backUpAndOpenTheOnlyBackupWithTheFolderTicked(*this, chooser, opened);
    ASSERT_FALSE(HasFatalFailure());
    auto* control = opened.control;
    auto* browser = opened.browser;
    chooser->answers = {{disk.folder}};
    clickFirstVisible(browser, "Destination");
    clickFirstVisible(browser, "Restore");
    ASSERT_TRUE(driveEventLoopUntilWithin(
        [&] {
            const auto& live = engine->liveState().get();
            return !live.isRestoring && live.backupBrowserErrorDescription.has_value();
        },
        120s))
        << engine->liveState().get().backupBrowserStatusDescription.value_or("");
    drainEventLoop();
    browser->refresh();
    auto* banner = shownRestoreError(browser);
    ASSERT_TRUE(banner) << *engine->liveState().get().backupBrowserErrorDescription;
    EXPECT_TRUE(banner->text().endsWith("Tessellarium could not finish restoring the selected items. Review "
                                        "the destination before trying again."))
        << banner->text().toStdString();
    EXPECT_TRUE(treeBytes(disk.folder).empty()) << "nothing was written";
    control->refresh();
    auto* title = control->findChild<QLabel*>("statusTitle");
    ASSERT_TRUE(title);
    EXPECT_NE(title->text().toStdString(), "Backup issue");

    // Another destination answers the failure: its banner goes as soon as it is chosen.
    const fs::path writable = root.path() / "restored";
    chooseTheDestination(*browser, *chooser, writable);
    ASSERT_FALSE(HasFatalFailure());
    drainEventLoop();
    browser->refresh();
    EXPECT_FALSE(shownRestoreError(browser)) << "the failure at the read-only disk still shows";
    restoreTheSelectionInto(*browser, *engine, *chooser, writable);
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_EQ(treeBytes(writable / source.relative_path()), original);
}

// A screen reader reads the open backup's figures, the selection and the outcome line by their names and
// then their words, as a person who sees the browser reads them: "Size, 9 bytes", "Restore status,
// Restored 3 items to ...", never the names alone.
TEST_F(RestoreBrowserWalk, AScreenReaderReadsTheOpenBackupsFiguresAndTheOutcomeWithTheirWords)
{
    writeFileBytes(source / "docs" / "letter.txt", std::string_view("a letter\n"));
    std::shared_ptr<ScriptedFolderChooser> chooser;
    OnlyBackupOpened opened;
    backUpAndOpenTheOnlyBackupWithTheFolderTicked(*this, chooser, opened);
    ASSERT_FALSE(HasFatalFailure());
    auto* browser = opened.browser;
    browser->refresh();
    drainEventLoop();
    const auto readOf = [&](const QString& name) {
        for (auto* label : browser->findChildren<QLabel*>())
            if (label->accessibleName() == name && label->isVisibleTo(browser)) {
                auto* read = QAccessible::queryAccessibleInterface(label);
                if (!read)
                    return std::string("no accessible");
                EXPECT_FALSE(label->text().isEmpty()) << name.toStdString();
                return (read->text(QAccessible::Name) + ", " + read->text(QAccessible::Description) +
                        " | shown " + label->text())
                    .toStdString();
            }
        return "no label named " + name.toStdString();
    };
    // What the reader says, next to what the person sees: the description is the shown words.
    const auto readsAsShown = [&](const QString& name) {
        const auto read = readOf(name);
        const auto cut = read.find(" | shown ");
        ASSERT_NE(cut, std::string::npos) << read;
        EXPECT_EQ(read.substr(0, cut), name.toStdString() + ", " + read.substr(cut + 9)) << read;
    };
    for (const char* name : {"Type", "Saved", "Files", "Size", "Open source", "Selection", "Restore status"})
        readsAsShown(name);
    restoreTheSelectionInto(*browser, *engine, *chooser, root.path() / "restored");
    ASSERT_FALSE(HasFatalFailure());
    browser->refresh();
    drainEventLoop();
    EXPECT_NE(readOf("Restore status").find("Restore status, Restored "), std::string::npos)
        << readOf("Restore status");
    readsAsShown("Restore status");
}

// The program's end can come while the browser still reads the backup list from the daemon (an account
// without backups asks the bucket): the answer that comes after reaches nothing of the browser that went
// with the program, and the engine, which outlives it, backs up and lists that backup in a browser made
// afresh, no longer loading. The answer resumed the ended browser's reading.
TEST_F(RestoreBrowserWalk, TheProgramsEndWhileTheBrowserReadsTheBackupListLeavesTheEngineToBackUp)
{
    controller->presentMainWindow();
    drainEventLoop();
    controller->showRestoreBrowserWindow();
    auto* browser = first<RestoreBrowserWindowView>(controller->controlWindow());
    ASSERT_TRUE(browser);
    ASSERT_TRUE(driveEventLoopUntilWithin(
        [&] { return engine->liveState().get().isBackupBrowserLoadingSnapshots; }, 10s));
    ASSERT_TRUE(exchanges->any()) << "the daemon has not answered yet";
    controller.reset();
    letRequestsEnd(*exchanges);
    ASSERT_FALSE(exchanges->any());

    writeFileBytes(source / "letter.txt", std::string_view("a letter\n"));
    const std::string key = backUpNow();
    ASSERT_FALSE(key.empty());
    auto services = shell.services();
    services.renterd = service.get();
    services.engine = engine.get();
    services.operationGate = &TessellariumOperationGate::shared();
    controller = std::make_unique<TessellariumAppController>(services);
    controller->presentMainWindow();
    drainEventLoop();
    controller->showRestoreBrowserWindow();
    browser = first<RestoreBrowserWindowView>(controller->controlWindow());
    ASSERT_TRUE(browser && browser->isVisible());
    EXPECT_TRUE(driveEventLoopUntilWithin([&] { return sourceCards(browser).size() == 1; }, 60s));
    EXPECT_FALSE(engine->liveState().get().isBackupBrowserLoadingSnapshots);
}

// The search and the open sections are the program's, not one browser's: a query that finds nothing
// and a closed Backups section are still there when the browser opens again. They belong to the program
// that made them: a program made afresh beside it (as each test makes its own) lists the backup, its
// search empty and its sections open.
TEST_F(RestoreBrowserWalk, TheSearchAndTheClosedSectionsStayWithTheProgramNotTheProcess)
{
    writeFileBytes(source / "letter.txt", std::string_view("a letter\n"));
    ASSERT_FALSE(backUpNow().empty());
    const auto openBrowser = [&]() -> RestoreBrowserWindowView* {
        controller->presentMainWindow();
        drainEventLoop();
        controller->showRestoreBrowserWindow();
        drainEventLoop();
        return first<RestoreBrowserWindowView>(controller->controlWindow());
    };
    const auto searchField = [](QWidget* browser) -> QLineEdit* {
        for (auto* field : browser->findChildren<QLineEdit*>())
            if (field->accessibleName() == "Search files and folders" && field->isVisible())
                return field;
        return nullptr;
    };
    auto* browser = openBrowser();
    ASSERT_TRUE(browser);
    ASSERT_TRUE(driveEventLoopUntilWithin([&] { return sourceCards(browser).size() == 1; }, 60s));
    auto* search = searchField(browser);
    ASSERT_TRUE(search);
    search->setFocus();
    QTest::keyClicks(search, "no-such-name");
    ASSERT_TRUE(driveEventLoopUntilWithin([&] { return sourceCards(browser).empty(); }, 30s));
    QTest::keyClick(search, Qt::Key_Escape);
    drainEventLoop();
    ASSERT_EQ(sourceCards(browser).size(), 1u);
    clickFirstVisible(browser, "Collapse Backups");
    drainEventLoop();
    ASSERT_TRUE(firstVisibleButton(browser, "Expand Backups"));
    EXPECT_TRUE(sourceCards(browser).empty());
    search->setFocus();
    QTest::keyClicks(search, "no-such-name");
    drainEventLoop();

    // Closed and opened again: the query and the closed section are as the person left them.
    controller->closeRestoreBrowserWindow();
    drainEventLoop();
    browser = openBrowser();
    ASSERT_TRUE(browser);
    search = searchField(browser);
    ASSERT_TRUE(search);
    EXPECT_EQ(search->text().toStdString(), "no-such-name");
    EXPECT_TRUE(sourceCards(browser).empty());
    // Without the query the section shows again, still closed.
    search->setFocus();
    QTest::keyClick(search, Qt::Key_Escape);
    drainEventLoop();
    EXPECT_TRUE(search->text().isEmpty());
    EXPECT_TRUE(firstVisibleButton(browser, "Expand Backups"));
    EXPECT_TRUE(sourceCards(browser).empty());
    search->setFocus();
    QTest::keyClicks(search, "no-such-name");
    drainEventLoop();

    // A program made afresh starts with an empty search and every section open, and lists the backup.
    controller.reset();
    drainEventLoop();
    auto services = shell.services();
    services.renterd = service.get();
    services.engine = engine.get();
    services.operationGate = &TessellariumOperationGate::shared();
    controller = std::make_unique<TessellariumAppController>(services);
    browser = openBrowser();
    ASSERT_TRUE(browser);
    search = searchField(browser);
    ASSERT_TRUE(search);
    EXPECT_TRUE(search->text().isEmpty()) << search->text().toStdString();
    EXPECT_TRUE(firstVisibleButton(browser, "Collapse Backups"));
    EXPECT_TRUE(driveEventLoopUntilWithin([&] { return sourceCards(browser).size() == 1; }, 60s));
}

// A name with a line break in it (which this system allows) is drawn on its row's one line, with the
// break shown as a sign, where it used to take two lines that drew over the path below it; the restore
// gives the file back under its own name.
TEST_F(RestoreBrowserWalk, ANameWithALineBreakIsShownOnItsRowsOneLineAndRestoresUnderItsOwnName)
{
    const fs::path item = source / "docs" / "line\nbreak.txt";
    writeFileBytes(item, std::string_view("a name of two lines\n"));
    const auto original = treeBytes(source);
    std::shared_ptr<ScriptedFolderChooser> chooser;
    OnlyBackupOpened opened;
    backUpAndOpenTheOnlyBackupWithTheFolderTicked(*this, chooser, opened);
    ASSERT_FALSE(HasFatalFailure());
    auto* tree = first<QListView>(opened.browser);
    ASSERT_TRUE(tree);
    const auto rows = shownRows(tree);
    ASSERT_TRUE(rows.contains(item.string()));
    const auto row = rows.at(item.string());
    EXPECT_EQ(row.data(Qt::DisplayRole).toString(), QString::fromUtf8("line\u23cebreak.txt"));
    const QString description = row.data(Qt::AccessibleDescriptionRole).toString();
    EXPECT_FALSE(description.contains('\n')) << description.toStdString();
    EXPECT_TRUE(
        description.contains(QString::fromStdString((source / "docs").string() + "/line\u23cebreak.txt")))
        << description.toStdString();

    const fs::path restored = root.path() / "restored";
    restoreTheSelectionInto(*opened.browser, *engine, *chooser, restored);
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_EQ(treeBytes(restored / source.relative_path()), original);
}

namespace {

// The window's focus after Tab pressed until `reached` holds of it, at most `steps` times; every
// control passed on the way is one a person sees and can use.
QWidget* tabUntil(QWidget* window, const std::function<bool(QWidget*)>& reached, int steps = 60,
                  bool backwards = false)
{
    for (int step = 0; step < steps; ++step) {
        QWidget* focused = window->focusWidget();
        if (focused && reached(focused))
            return focused;
        EXPECT_TRUE(!focused || (focused->isVisible() && focused->isEnabled()))
            << "Tab stops on a control that cannot be used: " << focused->accessibleName().toStdString();
        QTest::keyClick(focused ? focused : window, backwards ? Qt::Key_Backtab : Qt::Key_Tab,
                        backwards ? Qt::ShiftModifier : Qt::NoModifier);
        drainEventLoop();
    }
    QWidget* focused = window->focusWidget();
    return focused && reached(focused) ? focused : nullptr;
}

// Whether the control looks different while it holds the keyboard focus: its picture with the focus,
// then without it (the focus handed to `elsewhere`), then the focus given back.
bool focusIsDrawn(QWidget* control, QWidget* elsewhere)
{
    control->setFocus(Qt::TabFocusReason);
    drainEventLoop();
    const QImage focused = control->grab().toImage();
    elsewhere->setFocus(Qt::TabFocusReason);
    drainEventLoop();
    const QImage unfocused = control->grab().toImage();
    control->setFocus(Qt::TabFocusReason);
    drainEventLoop();
    return focused != unfocused;
}

std::function<bool(QWidget*)> buttonNamed(const QString& name)
{
    return [name](QWidget* widget) {
        return qobject_cast<QPushButton*>(widget) && widget->accessibleName() == name;
    };
}

} // namespace

// A person who uses only the keyboard: Tab reaches a backup's card and Space opens it; Tab reaches the
// search field, the file list (arrows move, Right opens a folder, Space ticks a row), Destination,
// Restore and Delete, each pressed with Space, and the deletion's two confirmations, answered from the
// keyboard. Every control shows where the focus is.
TEST_F(RestoreBrowserWalk, EveryStepOfARestoreAndADeletionIsReachedWithTabAndPressedFromTheKeyboard)
{
    writeFileBytes(source / "docs" / "report.txt", std::string_view("the report\n"));
    writeFileBytes(source / "docs" / "other.txt", std::string_view("another file\n"));
    const std::string older = backUpNow();
    writeFileBytes(source / "docs" / "report.txt", std::string_view("the report, second version\n"));
    const std::string newer = backUpNow();
    ASSERT_FALSE(older.empty());
    ASSERT_NE(older, newer);
    ASSERT_EQ(daemon->post("/api/test/chain", nlohmann::json{{"advance", 1}})->status, 200);
    runSync(engine->runsEnvironment()->runRecoveryAndRetentionMaintenance({}));

    auto chooser = std::make_shared<ScriptedFolderChooser>();
    auto* browser = openBrowserFromTheControlWindow(chooser).browser;
    ASSERT_TRUE(browser);
    QWidget* window = controller->controlWindow();
    ASSERT_TRUE(driveEventLoopUntilWithin([&] { return sourceCards(browser).size() == 2; }, 60s));
    QApplication::setActiveWindow(window);
    auto* tree = first<QListView>(browser);
    ASSERT_TRUE(tree);
    auto* model = browser->model();
    ASSERT_TRUE(model);

    // From the search field, Tab reaches the older backup's card (the second); Space opens it.
    QLineEdit* search = nullptr;
    for (auto* field : browser->findChildren<QLineEdit*>())
        if (field->accessibleName() == "Search files and folders" && field->isVisible())
            search = field;
    ASSERT_TRUE(search);
    search->setFocus(Qt::TabFocusReason);
    const auto cards = sourceCards(browser);
    auto* olderCard = tabUntil(window, [&](QWidget* widget) { return widget == cards.back(); });
    ASSERT_TRUE(olderCard) << "Tab never reached the second card";
    EXPECT_TRUE(focusIsDrawn(olderCard, search)) << "the card shows the focus";
    QTest::keyClick(olderCard, Qt::Key_Space);
    ASSERT_TRUE(driveEventLoopUntilWithin(
        [&] {
            return engine->liveState().get().backupBrowserLoadedManifestKey == older && tree->isVisible();
        },
        60s));
    drainEventLoop();

    // Tab on to the file list; the arrows walk its rows, Right opens a folder and Space ticks a file.
    ASSERT_TRUE(tabUntil(window, [&](QWidget* widget) { return widget == tree; }))
        << "Tab reaches the file list";
    EXPECT_TRUE(focusIsDrawn(tree, search)) << "the file list shows the focus";
    const std::string docs = (source / "docs").string();
    const std::string report = (source / "docs" / "report.txt").string();
    for (int step = 0; step < 40 && !shownRows(tree).contains(report); ++step) {
        const auto current = tree->currentIndex();
        const auto path = current.isValid() ? current.data(Qt::ToolTipRole).toString().toStdString() : "";
        // Open the folders on the way to the file; walk down past the others.
        if (!path.empty() && (docs == path || docs.starts_with(path + "/") || path == "/") &&
            !shownRows(tree).contains(report))
            QTest::keyClick(tree, Qt::Key_Right);
        QTest::keyClick(tree, Qt::Key_Down);
        drainEventLoop();
    }
    ASSERT_TRUE(shownRows(tree).contains(report)) << "the keyboard opened the folders down to the file";
    for (int step = 0; step < 40 && tree->currentIndex() != shownRows(tree).at(report); ++step) {
        QTest::keyClick(tree, tree->currentIndex().row() < shownRows(tree).at(report).row() ? Qt::Key_Down
                                                                                            : Qt::Key_Up);
        drainEventLoop();
    }
    ASSERT_EQ(tree->currentIndex().data(Qt::ToolTipRole).toString().toStdString(), report);
    QTest::keyClick(tree, Qt::Key_Space);
    drainEventLoop();
    EXPECT_EQ(engine->liveState().get().backupBrowserSelectedPaths, std::vector<std::string>{report});

    // Destination and Restore, reached with Tab and pressed with Space.
    const fs::path destination = root.path() / "restored";
    fs::create_directories(destination);
    chooser->answers = {{destination}};
    auto* destinationButton = tabUntil(window, buttonNamed("Destination"));
    ASSERT_TRUE(destinationButton) << "Tab reaches Destination";
    EXPECT_TRUE(focusIsDrawn(destinationButton, search)) << "Destination shows the focus";
    QTest::keyClick(destinationButton, Qt::Key_Space);
    drainEventLoop();
    EXPECT_EQ(chooser->questions, 1);
    EXPECT_EQ(engine->liveState().get().backupBrowserDestinationPath, destination.string());
    auto* restore = tabUntil(window, buttonNamed("Restore"));
    ASSERT_TRUE(restore) << "Tab reaches Restore";
    ASSERT_TRUE(restore->isEnabled());
    EXPECT_TRUE(focusIsDrawn(restore, search)) << "Restore shows the focus";
    QTest::keyClick(restore, Qt::Key_Space);
    ASSERT_TRUE(driveEventLoopUntilWithin(
        [&] {
            const auto& live = engine->liveState().get();
            return !live.isRestoring && live.backupBrowserPresentationState.kind ==
                                            BackupEngineBrowserPresentationState::Case::restoredItems;
        },
        120s))
        << engine->liveState().get().backupBrowserErrorDescription.value_or("");
    drainEventLoop();
    const auto restoredBytes = readFileBytes(destination / fs::path(report).relative_path());
    EXPECT_EQ(std::string(restoredBytes.begin(), restoredBytes.end()), "the report\n");
    EXPECT_FALSE(fs::exists(destination / (source / "docs" / "other.txt").relative_path()));

    // Delete, reached with Tab (backwards: it stands above the file list) and pressed with Space; the
    // review's Cancel holds the focus first, so Tab moves to Continue and Space presses it; the final
    // confirmation likewise.
    auto* deleteButton = tabUntil(window, buttonNamed("Delete"), 80, true);
    ASSERT_TRUE(deleteButton) << "Shift+Tab reaches Delete";
    EXPECT_TRUE(focusIsDrawn(deleteButton, search)) << "Delete shows the focus";
    QTest::keyClick(deleteButton, Qt::Key_Space);
    for (const QString& confirm : {QString("Continue"), QString("Delete permanently")}) {
        QMessageBox* box = nullptr;
        ASSERT_TRUE(driveEventLoopUntilWithin(
            [&] {
                for (auto* dialog : browser->findChildren<QMessageBox*>())
                    if (dialog->isVisible() && firstVisibleButton(dialog, confirm))
                        box = dialog;
                return box != nullptr;
            },
            5s))
            << confirm.toStdString();
        QApplication::setActiveWindow(box);
        drainEventLoop();
        auto* pressed = tabUntil(box, buttonNamed(confirm), 6);
        ASSERT_TRUE(pressed) << "Tab reaches " << confirm.toStdString();
        QTest::keyClick(pressed, Qt::Key_Space);
        drainEventLoop();
    }
    ASSERT_TRUE(driveEventLoopUntilWithin(
        [&] { return !model->isDeletingSelectedSource() && sourceCards(browser).size() == 1; }, 120s))
        << model->auxiliaryErrorDescription().value_or("") << " / "
        << engine->liveState().get().backupBrowserStatusDescription.value_or("");
    std::vector<std::string> listed;
    for (const auto& summary : engine->backupBrowserSnapshotSummaries().get())
        listed.push_back(summary.manifestKey);
    EXPECT_EQ(listed, std::vector<std::string>{newer});
}

// A person's restores after the first backups, each to its own place (the destination "/") or to another
// folder: a file whose name still stands at its place is refused and nothing there changes; a file
// deleted since comes back to where it was; a folder goes to another folder, and a second time into the
// same folder is refused. The refusal's banner says what failed until the person answers it with
// another selection, and never rewords itself into the failure of some other action.
TEST_F(RestoreBrowserWalk,
       ItemsGoBackToTheirPlaceOrAnotherAndANameStandingThereIsRefusedUntilTheSelectionChanges)
{
    writeFileBytes(source / "photos" / "b.jpg", std::string_view("bbbb"));
    const auto [older, newer] = backUpAReportTwiceAndAFileDeletedBetween();
    ASSERT_FALSE(older.empty());
    ASSERT_NE(older, newer);

    auto chooser = std::make_shared<ScriptedFolderChooser>();
    const auto opened = openBrowserFromTheControlWindow(chooser);
    auto* control = opened.control;
    auto* browser = opened.browser;
    ASSERT_TRUE(control && browser);
    ASSERT_TRUE(driveEventLoopUntilWithin([&] { return sourceCards(browser).size() == 2; }, 60s));
    auto* tree = first<QListView>(browser);
    ASSERT_TRUE(tree);
    auto* model = browser->model();
    QPushButton* olderCard = nullptr;
    for (const auto& summary : engine->backupBrowserSnapshotSummaries().get())
        if (summary.manifestKey == older)
            for (auto* card : sourceCards(browser))
                if (card->accessibleName().contains(QString::fromStdString(model->sourceCardTitle(summary))))
                    olderCard = card;
    ASSERT_TRUE(olderCard);
    QTest::mouseClick(olderCard, Qt::LeftButton);
    ASSERT_TRUE(driveEventLoopUntilWithin(
        [&] {
            return engine->liveState().get().backupBrowserLoadedManifestKey == older && tree->isVisible();
        },
        60s));
    clickFirstVisible(browser, "Expand All");
    ASSERT_FALSE(HasFatalFailure());

    const std::string report = (source / "docs" / "report.txt").string();
    const std::string gone = (source / "docs" / "gone.txt").string();
    const std::string photos = (source / "photos").string();
    const QString refused =
        "Tessellarium could not finish restoring the selected items. Review the destination "
        "before trying again.";
    const auto banner = [&]() -> std::string {
        browser->refresh();
        auto* shown = shownRestoreError(browser);
        return shown ? shown->text().toStdString() : std::string();
    };
    const auto toggle = [&](const std::string& path) {
        const auto rows = shownRows(tree);
        ASSERT_TRUE(rows.contains(path)) << path;
        tick(tree, rows.at(path));
    };
    // Destination through the folder dialog, then Restore, to the restore's end.
    const auto restoreInto = [&](const fs::path& destination) {
        chooser->answers = {{destination}};
        clickFirstVisible(browser, "Destination");
        ASSERT_FALSE(HasFatalFailure());
        clickFirstVisible(browser, "Restore");
        ASSERT_FALSE(HasFatalFailure());
        ASSERT_TRUE(driveEventLoopUntilWithin(
            [&] {
                const auto& live = engine->liveState().get();
                return !live.isRestoring && (live.backupBrowserErrorDescription ||
                                             live.backupBrowserPresentationState.kind ==
                                                 BackupEngineBrowserPresentationState::Case::restoredItems);
            },
            120s))
            << engine->liveState().get().backupBrowserStatusDescription.value_or("");
        drainEventLoop();
    };
    const auto restoredLine = [&](const std::string& count, const fs::path& destination) {
        auto* status = restoreStatus(browser);
        return status && status->text().startsWith(QString::fromStdString("Restored " + count + " to " +
                                                                          destination.string() + ".\n"));
    };

    // The report to its place, where its newer version stands: refused, and the newer version stays.
    toggle(report);
    ASSERT_FALSE(HasFatalFailure());
    restoreInto("/");
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_TRUE(banner().ends_with(refused.toStdString())) << banner() << "\n" << test::windowTexts(browser);
    {
        const auto bytes = readFileBytes(report);
        EXPECT_EQ(std::string(bytes.begin(), bytes.end()), "the second report\n");
    }
    // Another selection answers the refusal: the banner goes, and no other failure is claimed.
    toggle(report);
    ASSERT_FALSE(HasFatalFailure());
    toggle(gone);
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_EQ(banner(), "") << test::windowTexts(browser);

    // The file deleted since, to its place: it is back where it was.
    ASSERT_FALSE(fs::exists(gone));
    restoreInto("/");
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_EQ(banner(), "");
    ASSERT_TRUE(fs::exists(gone));
    {
        const auto bytes = readFileBytes(gone);
        EXPECT_EQ(std::string(bytes.begin(), bytes.end()), "deleted later\n");
    }
    EXPECT_TRUE(restoredLine("1 item", "/")) << restoreStatus(browser)->text().toStdString();
    control->refresh();
    EXPECT_EQ(test::islandStatus(control), "Restore complete | Selected files were restored.");

    // The folder to another place, then again into that same place, where it now stands.
    toggle(gone);
    ASSERT_FALSE(HasFatalFailure());
    toggle(photos);
    ASSERT_FALSE(HasFatalFailure());
    const fs::path elsewhere = root.path() / "elsewhere";
    restoreInto(elsewhere);
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_EQ(banner(), "");
    EXPECT_TRUE(restoredLine("3 items", elsewhere)) << restoreStatus(browser)->text().toStdString();
    const fs::path restoredPhoto = elsewhere / fs::path(photos).relative_path() / "b.jpg";
    writeFileBytes(restoredPhoto, std::string_view("changed after the restore"));
    restoreInto(elsewhere);
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_TRUE(banner().ends_with(refused.toStdString())) << banner();
    {
        const auto bytes = readFileBytes(restoredPhoto);
        EXPECT_EQ(std::string(bytes.begin(), bytes.end()), "changed after the restore") << "nothing replaced";
    }
    // Ticking the folder's file off and on again is another selection too.
    toggle(photos + "/b.jpg");
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_EQ(banner(), "");
}
