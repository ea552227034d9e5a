// A person's Common Documents through the real widgets, on the offscreen platform, over the program's
// composition: switched on and given a synced folder in the control window, backed up with "Scan now",
// the restore point found in the restore browser's Common Documents section, one document restored
// byte for byte and the restore point deleted after two confirmations. Only the folder dialog answers
// from a script.
#include "tests/app/AppShellFixture.h"
#include "tests/app/CommonDocumentsWalkFixture.h"
#include "tests/app/ProgramCommonDocumentsFixture.h"
#include "tests/app/RestoreBrowserWidgets.h"
#include "tests/app/ScriptedItemChooser.h"
#include "tests/app/WindowWidgets.h"
#include "tests/support/BackupEngineControllerTestAccess.h"
#include "tests/support/PacedVirtualTime.h"

#include "app/TessellariumAppController.h"
#include "app/presentation/RestoreBrowserModel.h"
#include "app/presentation/TessellariumConsumerWindowState.h"
#include "app/setup/TessellariumGuidedSetupStore.h"
#include "app/widgets/TessellariumVisualKit.h"
#include "app/windows/RestoreBrowserWindowView.h"
#include "app/windows/TessellariumControlWindowView.h"
#include "common-documents/TessellariumCommonDocumentsAvailability.h"
#include "core/TessellariumSeedPhraseWords.h"
#include "engine/restore/BackupEngineSharedUtilities.h"
#include "renterd/RenterdServiceDefaults.h"
#include "renterd/configuration/TessellariumRedundancySettingsStore.h"

#include <QLabel>
#include <QListView>
#include <QMessageBox>
#include <QPushButton>
#include <QTest>

using namespace tess;
using namespace tess::test;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

TEST_F(CommonDocumentsWalk, TurnOnChooseTheSyncedFolderBackUpRestoreADocumentAndDeleteTheRestorePoint)
{
    auto& store = TessellariumConsumerWindowStateStore::shared();
    turnOnWithTheSyncedFolder();
    ASSERT_FALSE(HasFatalFailure());
    {
        // The row says where the snapshots are kept in one line, cut in its middle where it is too long
        // for the row: its first words and its last stay readable, and the whole sentence is its name.
        const auto sentence = QString::fromStdString(
            localizedAvailabilityStatusText(documents->liveState.get(), TessellariumLanguage::english));
        ASSERT_FALSE(sentence.isEmpty());
        QLabel* status = nullptr;
        ASSERT_TRUE(driveEventLoopUntilWithin(
            [&] {
                (void)window->grab();
                status = labelNamed(window, sentence);
                return status != nullptr;
            },
            5s))
            << sentence.toStdString() << " is not cut in this window: the row shows it whole";
        const QString shown = status->text();
        const auto cut = shown.indexOf(QString::fromUtf8("\u2026"));
        ASSERT_GT(cut, 0) << shown.toStdString();
        ASSERT_LT(cut, shown.size() - 1) << shown.toStdString();
        EXPECT_TRUE(sentence.startsWith(shown.left(cut))) << shown.toStdString();
        EXPECT_TRUE(sentence.endsWith(shown.mid(cut + 1))) << shown.toStdString();
    }

    // Back up: the synced folder then holds the snapshot, and none of the documents' text in the clear.
    store.selectSection(TessellariumConsumerExpansion::actions);
    // The engine was built with its scheduling held, as the program's start-up leaves it once running.
    engine->runScheduling().setSuspendedForTests(false);
    drainEventLoop();
    ASSERT_TRUE(driveEventLoopUntilWithin(
        [&] {
            auto* scan = named<QPushButton>(window, "Scan now");
            return scan && scan->isEnabled();
        },
        30s))
        << engine->customerScanBlockingReason().value_or("no reason given");
    click(window, "Scan now");
    ASSERT_TRUE(driveEventLoopUntilWithin(
        [&] {
            const auto state = documents->liveState.get();
            return state.snapshotCount == 1 && !state.isRunningBackup;
        },
        120s))
        << documents->liveState.get().currentOperationDetail;
    ASSERT_TRUE(fs::is_directory(synced / ".Tessellarium"));
    for (const auto* secret : {"charlie-secret-4521", "Dear landlord", "month,amount"})
        EXPECT_FALSE(anyFileBelowHolds(synced, secret)) << secret;
    const auto summary = documents->liveState.get().snapshotSummaries.front();

    // The restore browser lists the restore point in its Common Documents section.
    controller->showRestoreBrowserWindow();
    drainEventLoop();
    auto* browser = first<RestoreBrowserWindowView>(window);
    ASSERT_TRUE(browser && browser->isVisible());
    auto* model = browser->model();
    ASSERT_TRUE(model);
    const auto cardTitle = QString::fromStdString(model->commonDocumentsSourceCard(summary).title);
    const auto documentsCard = [&]() -> QPushButton* {
        for (auto* card : sourceCards(browser))
            if (card->accessibleDescription() == "Latest encrypted Common Documents backup." &&
                card->accessibleName().contains(cardTitle))
                return card;
        return nullptr;
    };
    ASSERT_TRUE(driveEventLoopUntilWithin([&] { return documentsCard() != nullptr; }, 30s));
    auto* empty = [&]() -> QLabel* {
        for (auto* label : browser->findChildren<QLabel*>("emptyLine"))
            if (label->text() == "No backups yet." || label->text() == "Storage unavailable.")
                return label;
        return nullptr;
    }();
    EXPECT_TRUE(!empty || !empty->isVisible()) << "the section lists its restore point, not an empty line";

    // Open it: its documents, every folder open; tick the budget.
    auto* tree = openWithEveryFolder(browser, documentsCard());
    ASSERT_TRUE(tree);
    const std::string budget = (documentsFolder / "Budget.csv").string();
    const std::string letter = (documentsFolder / "Letters" / "Landlord.txt").string();
    ASSERT_TRUE(shownRows(tree).contains(budget));
    ASSERT_TRUE(shownRows(tree).contains(letter));
    tick(tree, shownRows(tree).at(budget));
    EXPECT_EQ(model->currentSelectedPaths(), std::vector<std::string>{budget});

    // Destination through the folder dialog, then restore: the budget comes back byte for byte, alone.
    const fs::path destination = restoreTickedIntoANewFolder(browser);
    ASSERT_FALSE(HasFailure());
    EXPECT_EQ(readFileBytes(destination / fs::path(budget).relative_path()), readFileBytes(budget));
    EXPECT_FALSE(fs::exists(destination / fs::path(letter).relative_path()))
        << "only the selection comes back";
    auto* status = labelNamed(browser, "Restore status");
    ASSERT_TRUE(status);
    EXPECT_EQ(status->text(), "Restored 1 Common Documents file.");

    // Delete it: the review, then the final confirmation; the section then has nothing to list.
    clickFirstVisible(browser, "Delete");
    ASSERT_TRUE(driveEventLoopUntilWithin([&] { return dialogButton(browser, "Continue") != nullptr; }, 5s));
    QTest::mouseClick(dialogButton(browser, "Continue"), Qt::LeftButton);
    drainEventLoop();
    ASSERT_TRUE(driveEventLoopUntilWithin(
        [&] { return dialogButton(browser, "Delete permanently") != nullptr; }, 5s));
    QTest::mouseClick(dialogButton(browser, "Delete permanently"), Qt::LeftButton);
    ASSERT_TRUE(driveEventLoopUntilWithin(
        [&] { return !model->isDeletingSelectedSource() && documentsCard() == nullptr; }, 60s))
        << model->auxiliaryErrorDescription().value_or("");
    EXPECT_EQ(documents->liveState.get().snapshotCount, 0);
    EXPECT_EQ(documents->liveState.get().currentOperationTitle, "Backup deleted");
    EXPECT_FALSE(model->auxiliarySource());
    EXPECT_FALSE(model->auxiliaryErrorDescription());
    EXPECT_FALSE(fs::exists(synced / ".Tessellarium"))
        << "with its last restore point gone, so is its folder";
    EXPECT_TRUE(driveEventLoopUntilWithin(
        [&] {
            for (auto* label : browser->findChildren<QLabel*>("emptyLine"))
                if (label->isVisible() && label->text() == "No backups yet.")
                    return true;
            return false;
        },
        10s));
}

// The daemon stops while Scan now takes a Common Documents snapshot: the snapshot, which the synced
// folder keeps and which needs no daemon, is taken all the same, and the window calls nothing a
// failure. Once the daemon is back on its address, Scan now takes Common Documents again, without a
// failure, and the snapshot stays.
TEST_F(CommonDocumentsWalk, ADaemonStoppedDuringAScanLeavesTheSnapshotTakenAndTheNextScanWorks)
{
    auto& store = TessellariumConsumerWindowStateStore::shared();
    turnOnWithTheSyncedFolder();
    ASSERT_FALSE(HasFatalFailure());
    store.selectSection(TessellariumConsumerExpansion::actions);
    engine->runScheduling().setSuspendedForTests(false);
    drainEventLoop();
    const auto scanOffered = [&] {
        auto* scan = named<QPushButton>(window, "Scan now");
        return scan && scan->isEnabled();
    };
    ASSERT_TRUE(driveEventLoopUntilWithin(scanOffered, 30s))
        << engine->customerScanBlockingReason().value_or("no reason given");

    // The daemon's process ends as the snapshot is taken.
    auto restart = daemon->settings();
    restart.extraArguments.insert(restart.extraArguments.end(), {"--http", daemon->address()});
    bool stopped = false;
    int runs = 0;
    bool wasRunning = false;
    const auto stopping = documents->liveState.subscribe([&](const auto& state) {
        if (state.isRunningBackup && !wasRunning)
            ++runs;
        wasRunning = state.isRunningBackup;
        if (state.isRunningBackup && !stopped) {
            stopped = true;
            daemon->terminate();
        }
    });
    click(window, "Scan now");
    ASSERT_TRUE(driveEventLoopUntilWithin(
        [&] {
            const auto state = documents->liveState.get();
            return stopped && state.snapshotCount == 1 && !state.isRunningBackup &&
                   !engine->liveState().get().isRunningBackup;
        },
        120s))
        << documents->liveState.get().currentOperationDetail;
    drainEventLoop();
    EXPECT_FALSE(documents->liveState.get().lastErrorDescription)
        << *documents->liveState.get().lastErrorDescription;
    ASSERT_TRUE(fs::is_directory(synced / ".Tessellarium"));
    // The window calls neither a failure.
    control->refresh();
    auto* title = window->findChild<QLabel*>("statusTitle");
    ASSERT_TRUE(title);
    EXPECT_NE(title->text(), "Common Documents issue");
    EXPECT_NE(title->text(), "Backup issue");

    // Back on its address: Scan now is offered again and takes Common Documents again, without a failure.
    daemon.reset();
    daemon = std::make_unique<LocalDaemonProcess>(restart);
    ASSERT_TRUE(driveEventLoopUntilWithin(scanOffered, 60s))
        << engine->customerScanBlockingReason().value_or("no reason given");
    click(window, "Scan now");
    ASSERT_TRUE(driveEventLoopUntilWithin(
        [&] {
            const auto state = documents->liveState.get();
            return runs == 2 && !state.isRunningBackup && !engine->liveState().get().isRunningBackup;
        },
        120s))
        << documents->liveState.get().currentOperationDetail << " " << runs;
    EXPECT_FALSE(documents->liveState.get().lastErrorDescription);
    EXPECT_GE(documents->liveState.get().snapshotCount, 1)
        << "the snapshot taken as the daemon stopped stays";
}

// A change of Backup level in the control window lists the Common Documents restore points again
// under the new level: Mirror offers only the latest of two a day apart, Light both.
TEST_F(CommonDocumentsWalk, TheBackupLevelChipsListTheCommonDocumentsRestorePointsAgain)
{
    ASSERT_TRUE(documents->setChosenSyncedFolder(synced));
    ASSERT_TRUE(
        engine->applyProtectionSourceSelection(BackupEngineProtectionSourcePreset::commonDocuments, true));
    shell.retention->select(presetPolicy(BackupEngineRetentionPolicyPreset::light));
    (void)runSync(engine->runCustomerScan());
    // A day later, one more document: the earlier restore point holds nothing the later one lacks.
    time->clock().advance(std::chrono::hours(25));
    writeFileBytes(documentsFolder / "Agenda.txt", std::string_view("the agenda"));
    (void)runSync(engine->runCustomerScan());
    runSync(documents->reloadSnapshotSummaries());
    ASSERT_EQ(documents->liveState.get().snapshotCount, 2);

    auto& store = TessellariumConsumerWindowStateStore::shared();
    store.areAdvancedActionsExpanded.set(true);
    controller->presentMainWindow();
    store.isLowerIslandExpanded.set(true);
    store.selectSection(TessellariumConsumerExpansion::actions);
    drainEventLoop();
    QWidget* window = controller->controlWindow();
    ASSERT_TRUE(window);
    click(window, "Mirror");
    EXPECT_TRUE(
        driveEventLoopUntilWithin([&] { return documents->liveState.get().snapshotCount == 1; }, 30s));
    click(window, "Light");
    EXPECT_TRUE(
        driveEventLoopUntilWithin([&] { return documents->liveState.get().snapshotCount == 2; }, 30s));
    store.areAdvancedActionsExpanded.set(false);
}

// A new account made from the control window: what the schedule row's "Last" said of the earlier
// account's Common Documents snapshot goes with it. The new account's seed cannot open that snapshot, so
// "Never" is what the row says at once, and what a relaunch of the new account would say.
TEST_F(CommonDocumentsWalk, ANewAccountsLastChipDoesNotShowTheEarlierAccountsSnapshot)
{
    const std::string earlier = normalizedSeedPhrase(std::string(kProgramCommonDocumentsSeed));
    resetActiveWalletSeedCache();
    storeActiveWalletSeed(earlier);
    // Common Documents seals and opens with the account's seed, as the program's does.
    documentsSeed = [] { return readCachedActiveWalletSeed().value_or(std::string()); };
    freshDaemonSeed = "abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon "
                      "abandon about";
    ASSERT_TRUE(documents->setChosenSyncedFolder(synced));
    ASSERT_TRUE(
        engine->applyProtectionSourceSelection(BackupEngineProtectionSourcePreset::commonDocuments, true));
    (void)runSync(engine->runCustomerScan());
    drainEventLoop();
    ASSERT_TRUE(documents->liveState.get().lastSnapshotAt);

    // The program's Recovery Lab, whose archive the program's reloads follow.
    TessellariumRedundancySettingsStore redundancy(
        engineSettings, [] { return false; },
        redundancySettingsNeeds([this]() -> RenterdService& { return *service; }));
    const auto keepDaemon = [](std::stop_token) -> QCoro::Task<void> { co_return; };
    auto lab = programRecoveryLab(
        redundancy, [](const std::string&, const std::string&, const std::string&) {}, keepDaemon, [] {});
    auto warp = programWarp();
    auto archiveServices = programArchiveServices(redundancy, keepDaemon, [] {});
    installSetupServiceReloads(archiveServices, *shell.guidedSetup, *documents, *warp);
    lab->installArchiveServices(std::move(archiveServices));
    controller.reset();
    drainEventLoop();
    auto services = shell.services();
    services.renterd = service.get();
    services.engine = engine.get();
    services.operationGate = &TessellariumOperationGate::shared();
    services.commonDocuments = documents.get();
    services.recoveryLab = lab.get();
    services.loadCurrentSeedPhrase = [this] { return loadCurrentSeedPhrase(*freezeGate, *service); };
    controller = std::make_unique<TessellariumAppController>(services);
    controller->presentMainWindow();
    drainEventLoop();
    auto* view = first<TessellariumControlWindowView>(controller->controlWindow());
    ASSERT_TRUE(view);
    const auto last = [&] {
        view->refresh();
        auto* chip = named<TessellariumMetricChip>(view, "Last");
        return chip ? chip->value().toStdString() : std::string("(no chip)");
    };
    ASSERT_TRUE(last().starts_with("OK ")) << last();

    auto& store = TessellariumConsumerWindowStateStore::shared();
    store.isNewSetupConfirmationPresented.set(true);
    view->refresh();
    auto* box = confirmationAsking(view, "Create a new Tessellarium account?");
    ASSERT_TRUE(box);
    click(box, "Create new account");
    ASSERT_TRUE(driveEventLoopUntilWithin([&] { return !lab->liveState.get().isRunning; }, 60s));
    ASSERT_EQ(readCachedActiveWalletSeed(), normalizedSeedPhrase(*freshDaemonSeed));
    ASSERT_FALSE(documents->liveState.get().isSourceEnabled);

    EXPECT_TRUE(driveEventLoopUntilWithin([&] { return last() == "Never"; }, 10s)) << last();
    EXPECT_FALSE(documents->liveState.get().lastSnapshotAt);
    store.newAccountCreationPhase.set(TessellariumNewAccountCreationPhase::idle);
    store.isSeedRecoveryPanelPresented.set(false);
}

// Common Documents alone protects and its backup is current: the resting ring is full, as the tray says.
TEST_F(CommonDocumentsWalk, CommonDocumentsAloneBackedUpFillsTheRestingRing)
{
    ASSERT_TRUE(documents->setChosenSyncedFolder(synced));
    ASSERT_TRUE(
        engine->applyProtectionSourceSelection(BackupEngineProtectionSourcePreset::commonDocuments, true));
    ASSERT_TRUE(engine->sourceFolders().get().empty());
    (void)runSync(engine->runCustomerScan());
    runSync(documents->reloadSnapshotSummaries());
    ASSERT_EQ(documents->liveState.get().snapshotCount, 1);

    controller->presentMainWindow();
    drainEventLoop();
    QWidget* window = controller->controlWindow();
    ASSERT_TRUE(window);
    TessellariumProgressRingView* ring = nullptr;
    EXPECT_TRUE(driveEventLoopUntilWithin(
        [&] {
            ring = named<TessellariumProgressRingView>(window, "Selected item protection status");
            return ring && ring->fraction() == 1.0;
        },
        10s))
        << (ring ? ring->word().toStdString() + " " + std::to_string(ring->fraction())
                 : std::string("no ring"));
    ASSERT_TRUE(ring);
    EXPECT_EQ(ring->word(), "OK");
}

namespace {

// The visible label of the restore browser that says `sentence`.
QLabel* shownSentence(QWidget* browser, const QString& sentence)
{
    for (auto* label : browser->findChildren<QLabel*>())
        if (label->accessibleName() == sentence && label->isVisible())
            return label;
    return nullptr;
}

} // namespace

// A second computer recovered from the words protects Common Documents in its own cloud folder, which
// holds nothing, while the first computer's restore points lie in the folder that computer synced. The
// restore browser's empty section says where they are found; once the person chooses that folder with
// the row's "…", the restore point is listed and the sentence goes. The section said only "No backups
// yet.".
TEST_F(CommonDocumentsWalk, AnEmptySectionSaysWhereAnotherComputersBackupsAreFound)
{
    // The first computer's backup, in the synced folder.
    backUpIntoTheSyncedFolder();
    ASSERT_FALSE(HasFatalFailure());
    // This computer has chosen no folder yet: its own one holds nothing.
    ASSERT_TRUE(documents->setChosenSyncedFolder(std::nullopt));
    ASSERT_TRUE(driveEventLoopUntilWithin(
        [&] {
            const auto state = documents->liveState.get();
            return state.hasLoadedSnapshotState && state.isAvailable() && state.snapshotCount == 0;
        },
        10s));

    auto& store = TessellariumConsumerWindowStateStore::shared();
    auto* browser = openTheRestoreBrowser();
    ASSERT_TRUE(browser);
    const QString where =
        "Backups made on another computer show here once you choose its synced cloud folder "
        "with \u2026 on the Common Documents row.";
    ASSERT_TRUE(driveEventLoopUntilWithin([&] { return shownSentence(browser, where) != nullptr; }, 10s));
    const auto saysNoBackups = [&] {
        for (auto* label : browser->findChildren<QLabel*>("emptyLine"))
            if (label->isVisible() && label->text() == "No backups yet.")
                return true;
        return false;
    };
    EXPECT_TRUE(saysNoBackups());
    EXPECT_TRUE(shownSentence(browser, where)->wordWrap()) << "the sentence is read whole";

    // The row's "…" with the synced folder: the first computer's restore point is listed.
    store.selectSection(TessellariumConsumerExpansion::sources);
    drainEventLoop();
    chooser->answers = {{synced}};
    click(window, "Choose cloud folder");
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(
        driveEventLoopUntilWithin([&] { return documents->liveState.get().snapshotCount == 1; }, 10s));
    controller->showRestoreBrowserWindow();
    EXPECT_TRUE(driveEventLoopUntilWithin(
        [&] {
            for (auto* card : sourceCards(browser))
                if (card->accessibleDescription() == "Latest encrypted Common Documents backup.")
                    return true;
            return false;
        },
        10s));
    EXPECT_FALSE(shownSentence(browser, where));
}

// A new account over a cloud folder that holds the earlier account's restore points: they do not open
// with the new words, and the failure says whose they may be and that they are kept. The restore
// browser's empty section says it too; nothing of them is removed. The window read only "The encrypted
// data failed authentication.".
TEST_F(CommonDocumentsWalk, AFolderOfAnotherAccountsBackupsSaysWhoseTheyMayBeAndKeepsThem)
{
    // The words in force, read by the controller until the fixture ends.
    auto words = std::make_shared<std::string>(kProgramCommonDocumentsSeed);
    documentsSeed = [words] { return *words; };
    backUpIntoTheSyncedFolder();
    ASSERT_FALSE(HasFatalFailure());
    std::vector<fs::path> stored;
    for (const auto& item : fs::directory_iterator(synced / ".Tessellarium"))
        stored.push_back(item.path());
    ASSERT_FALSE(stored.empty());

    // The new account's words; the local state is new, and the folder is read again.
    *words = "abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon about";
    documents->reloadAfterLocalStateChange();
    const std::string sentence =
        "The encrypted data failed authentication. Common Documents backups in this "
        "cloud folder were made with other recovery words or are damaged; Tessellarium "
        "keeps them as they are.";
    ASSERT_TRUE(driveEventLoopUntilWithin(
        [&] { return documents->liveState.get().lastErrorDescription == sentence; }, 10s))
        << documents->liveState.get().lastErrorDescription.value_or("(none)");

    controller->presentMainWindow();
    drainEventLoop();
    window = controller->controlWindow();
    ASSERT_TRUE(window);
    EXPECT_TRUE(named<QLabel>(window, "Common Documents issue"));
    controller->showRestoreBrowserWindow();
    drainEventLoop();
    auto* browser = first<RestoreBrowserWindowView>(window);
    ASSERT_TRUE(browser && browser->isVisible());
    const QString whose =
        "Common Documents backups in this cloud folder were made with other recovery words or "
        "are damaged; Tessellarium keeps them as they are.";
    EXPECT_TRUE(driveEventLoopUntilWithin([&] { return shownSentence(browser, whose) != nullptr; }, 10s));
    EXPECT_FALSE(shownSentence(browser,
                               "Backups made on another computer show here once you choose its synced "
                               "cloud folder with \u2026 on the Common Documents row."));
    for (const auto& item : stored)
        EXPECT_TRUE(fs::exists(item)) << item;
    // The browser's own reading of the backups ends before the window does.
    EXPECT_TRUE(driveEventLoopUntilWithin(
        [&] { return !engine->liveState().get().isBackupBrowserLoadingSnapshots; }, 30s));
}

// A backup's restore failed at its destination, and the person restores a document from a Common
// Documents restore point instead: that restore answers the failure, as the next backup restore would.
// The failed restore's banner stood beside "Restored 1 Common Documents file." and, once the restore
// point was open, read "could not finish this Restore action".
TEST_F(CommonDocumentsWalk, ARestoreFromARestorePointTakesDownTheBannerOfTheBackupRestoreThatFailedBeforeIt)
{
    backUpIntoTheSyncedFolder();
    ASSERT_FALSE(HasFatalFailure());
    auto* browser = openTheRestoreBrowser();
    ASSERT_TRUE(browser);
    auto* model = browser->model();
    ASSERT_TRUE(model);
    const auto banner = [&]() -> QLabel* {
        browser->refresh();
        for (auto* label : browser->findChildren<QLabel*>("errorBanner"))
            if (label->isVisible() && label->accessibleName() == "Restore error")
                return label;
        return nullptr;
    };
    // The backup restore before it stopped: its destination already held an item of the selection.
    {
        auto live = engine->liveState().get();
        live.backupBrowserErrorDescription = "Restore destination safety failed. The selected destination "
                                             "already contains Budget.csv.";
        live.backupBrowserStatusCondition = BackupEngineBrowserStatusCondition::restoreFailed;
        BackupEngineControllerTestAccess::publishLiveState(*engine, live);
    }
    drainEventLoop();
    ASSERT_TRUE(banner());

    // The Common Documents restore point, its budget ticked, restored into an empty folder.
    const auto documentsCard = [&]() -> QPushButton* {
        for (auto* card : sourceCards(browser))
            if (card->accessibleDescription() == "Latest encrypted Common Documents backup.")
                return card;
        return nullptr;
    };
    ASSERT_TRUE(driveEventLoopUntilWithin([&] { return documentsCard() != nullptr; }, 30s));
    auto* tree = openWithEveryFolder(browser, documentsCard());
    ASSERT_TRUE(tree);
    const std::string budget = (documentsFolder / "Budget.csv").string();
    ASSERT_TRUE(shownRows(tree).contains(budget));
    tick(tree, shownRows(tree).at(budget));
    const fs::path destination = restoreTickedIntoANewFolder(browser);
    ASSERT_FALSE(HasFailure());
    EXPECT_EQ(readFileBytes(destination / fs::path(budget).relative_path()), readFileBytes(budget));
    auto* status = labelNamed(browser, "Restore status");
    ASSERT_TRUE(status);
    EXPECT_EQ(status->text(), "Restored 1 Common Documents file.");
    auto* standing = banner();
    EXPECT_FALSE(standing) << standing->text().toStdString();
    EXPECT_TRUE(model->errorBanners().empty());
}
