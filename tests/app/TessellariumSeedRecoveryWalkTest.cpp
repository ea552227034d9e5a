// Recovery on a second computer from the words alone, walked through the real control window on the
// offscreen platform. A first installation backs up a folder twice over the daemon the test starts; a
// second data root of the same user (its own home, keyring, settings and daemon, only the simulated
// network shared) opens its control window, chooses Recover in guided setup, prepares the computer,
// types words into the seed entry and starts the recovery with Recover account. Words whose checksum is
// wrong cannot be acted on, protected words with a wrong password say so, and neither changes anything;
// the first installation's 12 words, or their password-protected 24-word form, hand the recovery off to
// the background, which restores every snapshot into the restore browser; the folder comes back byte
// for byte through the browser's own card, row, destination and Restore, and the next backup, started
// with Scan now, continues the history. The words of an account that never backed up end in the
// no-checkpoint sentence with nothing archived or backed up.

#include "tests/app/AppShellFixture.h"
#include "tests/app/ProgramWindowWalk.h"
#include "tests/app/RestoreBrowserWidgets.h"
#include "tests/app/ScriptedItemChooser.h"
#include "tests/app/SecondComputerWindow.h"
#include "tests/app/SeedRecoveryTwoComputers.h"
#include "tests/app/WindowWidgets.h"
#include "tests/support/MemorySettings.h"
#include "tests/support/PacedVirtualTime.h"
#include "tests/support/RecoveryLabControllerTestAccess.h"
#include "tests/support/ScriptedHttpServer.h"

#include "app/TessellariumAppComposition.h"
#include "app/TessellariumAppController.h"
#include "app/presentation/RestoreBrowserModel.h"
#include "app/setup/TessellariumConsumerSeedRecoveryCoordinator.h"
#include "app/widgets/TessellariumVisualKit.h"
#include "app/windows/RestoreBrowserWindowView.h"
#include "app/windows/TessellariumControlWindowView.h"
#include "core/TessellariumLocalizedFormats.h"
#include "core/TessellariumSeedPhraseWords.h"
#include "platform/base/Bip39.h"
#include "renterd/account/RenterdAccountStatus.h"
#include "renterd/account/TessellariumAccountService.h"
#include "renterd/livestate/RenterdMoneyTexts.h"
#include "renterd/seed/TessellariumProtectedSeed.h"
#include "renterd/seedrecovery/RenterdSeedRecovery.h"

#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTest>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <set>

namespace tess {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::click;
using test::first;
using test::named;

constexpr const char* kWalkCannotOpenWords =
    "Tessellarium could not open these recovery words. Check them and try again.";

// What the recovery said, for a failure's message: the Recovery Lab's status, then every log line of
// the program and of the second computer's daemon.
std::string recoveryStory(const TessellariumRecoveryLabController& lab, const test::AppShellHarness& shell,
                          const test::SecondInstallation& second)
{
    std::string text = lab.liveState.get().statusDescription;
    for (const auto& line : shell.log)
        text += "\n" + line.source + "/" + line.kind + ": " + line.message;
    for (const auto& line : second.log)
        text += "\n" + line;
    return text;
}

// Guided setup's way to a recovery, as a person takes it on the second computer: Recover, this
// computer's access prepared, Continue, the words shown and typed, Recover account; it returns once the
// recovery is handed off to the background.
void recoverWithTheWords(TessellariumControlWindowView* view, TessellariumGuidedSetupStore& setup,
                         const std::string& words, const std::function<std::string()>& describe)
{
    test::SecondComputerWindow::recoverFromTheStart(view);
    ASSERT_FALSE(::testing::Test::HasFatalFailure());
    test::SecondComputerWindow::typeRecoveryWords(view, words);
    ASSERT_FALSE(::testing::Test::HasFatalFailure());
    click(view, "Recover account");
    ASSERT_FALSE(::testing::Test::HasFatalFailure());
    ASSERT_TRUE(test::driveEventLoopUntilWithin([&] { return setup.isSeedRecoverySubmitted.get(); }, 300s))
        << describe();
}

// Until the handed-off recovery has ended and said so.
void awaitTheRecoveryEnd(const test::AppShellHarness& shell, TessellariumGuidedSetupStore& setup,
                         const TessellariumRecoveryLabController& lab,
                         const std::function<std::string()>& describe)
{
    ASSERT_TRUE(test::driveEventLoopUntilWithin([&] { return !setup.isSeedRecoverySubmitted.get(); }, 300s))
        << describe();
    ASSERT_TRUE(test::driveEventLoopUntilWithin([&] { return !shell.seedRecovery.isRunning(); }, 60s));
    test::drainEventLoop();
    ASSERT_EQ(lab.liveState.get().statusDescription.rfind("Seed recovery restored generation ", 0), 0u)
        << describe();
}

// The rest of guided setup, as a person finishes it after a recovery: Continue on every step, then
// Finish once its checks have answered.
void finishGuidedSetup(TessellariumControlWindowView* view, TessellariumGuidedSetupStore& setup,
                       const std::function<std::string()>& describe)
{
    for (int turn = 0; turn < 8 && !setup.isComplete.get(); ++turn) {
        view->refresh();
        const auto stepBefore = setup.currentStep.get();
        if (auto* finish = test::guidedSetupButton(view, "Finish"); finish && finish->isEnabled())
            click(view, "Finish", "guidedSetupButton");
        else if (auto* way = test::guidedSetupButton(view, "Continue"); way && way->isEnabled())
            click(view, "Continue", "guidedSetupButton");
        else
            FAIL() << "no way on from step " << static_cast<int>(setup.currentStep.get()) << "\n"
                   << describe();
        ASSERT_FALSE(::testing::Test::HasFatalFailure());
        (void)test::driveEventLoopUntilWithin(
            [&] { return setup.isComplete.get() || setup.currentStep.get() != stepBefore; }, 2s);
    }
    ASSERT_TRUE(setup.isComplete.get());
}

// The rows ticked in `browser` restored into a new folder `restored`: the person picks it through
// Destination (the browser asks `chooser` once), then presses Restore, until `engine` says the items
// are restored.
void restoreTheTickedRowsInto(RestoreBrowserWindowView* browser, test::ScriptedItemChooser& chooser,
                              const BackupEngineController& engine, const fs::path& restored,
                              const std::function<std::string()>& describe)
{
    fs::create_directories(restored);
    const auto asked = chooser.questions.size();
    chooser.answers = {{restored}};
    test::clickFirstVisible(browser, "Destination");
    ASSERT_FALSE(::testing::Test::HasFatalFailure());
    EXPECT_EQ(chooser.questions.size(), asked + 1) << "the browser asks for the destination";
    test::clickFirstVisible(browser, "Restore");
    ASSERT_FALSE(::testing::Test::HasFatalFailure());
    ASSERT_TRUE(test::driveEventLoopUntilWithin(
        [&] {
            const auto& live = engine.liveState().get();
            return !live.isRestoring && live.backupBrowserPresentationState.kind ==
                                            BackupEngineBrowserPresentationState::Case::restoredItems;
        },
        120s))
        << engine.liveState().get().backupBrowserStatusDescription.value_or("") << "\n"
        << engine.liveState().get().backupBrowserErrorDescription.value_or("") << "\n"
        << describe();
}

// The words as the person has them: the 12 standard words, or their password-protected 24-word form.
// Or the 12 words of an account that never backed up.
enum class WalkWordsForm { standard, passwordProtected, accountWithoutBackup };

struct SeedRecoveryWindowWalk : test::SeedRecoveryFixture, ::testing::WithParamInterface<WalkWordsForm> {};

TEST_P(SeedRecoveryWindowWalk, WordsTypedOnASecondComputerRecoverEverySnapshotOrSayWhyNotAndChangeNothing)
{
    // The clock holds while a daemon works on a request: a loaded machine's slow answer is no time-out.
    test::PacedVirtualTime paced(10, test::PacedVirtualTime::Hold::whileRequestsAwaitAnswers);
    // The first computer: two backups of a changing folder, each recovery anchor mined and confirmed.
    const auto history = test::backUpOnTheFirstComputer(
        *this, paced, GetParam() == WalkWordsForm::accountWithoutBackup ? 0 : 2);
    ASSERT_FALSE(HasFailure());
    const auto& keys = history.keys;

    // The program's composition on the second computer, with its control window.
    test::SecondComputerWindow window(root.path() / "second", daemon->settings().networkDirectory, std::nullopt, {});
    ASSERT_FALSE(HasFatalFailure());
    auto& shell = window.shell;
    auto& second = *window.second;
    auto& lab = *window.lab;
    auto& controller = window.controller;
    const auto& ownWords = window.ownWords;
    auto* view = window.present();
    ASSERT_TRUE(view);
    auto& setup = window.setup();
    const auto detail = [&] {
        auto* label = named<QLabel>(view, "Setup step detail");
        return label ? label->text().toStdString() : std::string("(no step card)");
    };
    const auto shownMessage = [&] {
        if (auto* label = named<QLabel>(view, "Recovery message"))
            return label->text().toStdString();
        auto* label = named<QLabel>(view, "Setup and recovery detail");
        return label ? label->text().toStdString() : std::string();
    };
    const auto type = [&](QWidget* field, const std::string& text) {
        field->setFocus();
        QTest::keyClicks(field, QString::fromStdString(text));
        test::drainEventLoop();
        view->refresh();
    };
    const auto clearEntry = [&](QPlainTextEdit* entry) {
        entry->setFocus();
        QTest::keyClick(entry, Qt::Key_A, Qt::ControlModifier);
        QTest::keyClick(entry, Qt::Key_Delete);
        test::drainEventLoop();
        view->refresh();
    };
    const auto ownSeed = normalizedSeedPhrase(ownWords);
    // Nothing of the second computer changed: its own account's words, no handoff, no archive of its
    // state and no snapshot.
    const auto expectUnchanged = [&](const char* after) {
        SCOPED_TRACE(after);
        EXPECT_EQ(readCachedActiveWalletSeed(), ownSeed);
        EXPECT_FALSE(setup.isSeedRecoverySubmitted.get());
        EXPECT_FALSE(setup.isComplete.get());
        EXPECT_FALSE(shell.seedRecovery.isRunning());
        EXPECT_TRUE(lab.listArchiveManifests().empty());
        EXPECT_TRUE(test::runSync(second.engine->loadLocalManifestIndex()).empty());
    };

    // Start: Recover, then this computer's access step, prepared by its own button.
    EXPECT_EQ(detail(), "Choose Use current account, New account, or Recover to continue.");
    click(view, "Recover", "guidedSetupButton");
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_EQ(setup.startChoice.get(), TessellariumGuidedSetupStore::StartChoice::recoverExisting);
    ASSERT_EQ(setup.currentStep.get(), TessellariumGuidedSetupStep::macAccess);
    click(view, "Prepare computer", "guidedSetupButton");
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(test::driveEventLoopUntilWithin([&] {
        view->refresh();
        return named<QPushButton>(view, "Continue") != nullptr;
    }));
    click(view, "Continue", "guidedSetupButton");
    ASSERT_FALSE(HasFatalFailure());
    view->refresh();
    // The existing account's words are asked for in the panel.
    ASSERT_TRUE(named<QLabel>(view, "Recover account")) << detail();
    click(view, "Show", "seedEntryToggle");
    ASSERT_FALSE(HasFatalFailure());
    view->refresh();
    auto* entry = named<QPlainTextEdit>(view, "Type or paste 12 or 24 Tessellarium words");
    ASSERT_TRUE(entry);
    auto* recover = named<QPushButton>(view, "Recover account");
    ASSERT_TRUE(recover);
    EXPECT_FALSE(recover->isEnabled());

    // Twelve words whose checksum is wrong: the entry itself says so, Recover account stays off and no
    // recovery can start.
    type(entry, "abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon");
    EXPECT_EQ(named<QLabel>(view, "Seed entry status")->text(), "12 words entered · check spelling or order");
    EXPECT_FALSE(recover->isEnabled());
    expectUnchanged("a bad checksum");

    // The first computer's words in their protected 24-word form, with the wrong password: the
    // panel's sentence, and nothing changes.
    clearEntry(entry);
    const auto protectedWords = TessellariumProtectedSeed::protect(seed, "correct horse", TessellariumProtectedSeed::makeSalt());
    type(entry, protectedWords);
    EXPECT_EQ(named<QLabel>(view, "Seed entry status")->text(), "Protected 24-word seed entered locally");
    auto* password = named<QLineEdit>(view, "Protected-seed password");
    ASSERT_TRUE(password);
    type(password, "wrong horse");
    ASSERT_TRUE(recover->isEnabled());
    click(view, "Recover account");
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(test::driveEventLoopUntilWithin([&] { return shownMessage() != "Checking the Tessellarium seed."; }));
    EXPECT_EQ(shownMessage(), kWalkCannotOpenWords);
    expectUnchanged("a wrong password");

    if (GetParam() == WalkWordsForm::accountWithoutBackup) {
        // The words of an account that never backed up: no recovery anchor names a checkpoint, and after
        // the wait for one the window says so.
        clearEntry(entry);
        const auto wordsWithoutBackup =
            runDaemonSeedCommand(shell.renterd->supervisor().bundledDaemonExecutableURL()).recoveryPhrase;
        type(entry, wordsWithoutBackup);
        EXPECT_EQ(named<QLabel>(view, "Seed entry status")->text(), "Valid 12-word seed entered locally");
        ASSERT_TRUE(recover->isEnabled());
        click(view, "Recover account");
        ASSERT_FALSE(HasFatalFailure());
        const auto noCheckpoint = seedRecoveryNoticeText(TessellariumSeedRecoveryNoticeKind::noCheckpoint,
                                                         TessellariumLanguage::english);
        // The wait runs on the virtual clock, moved on once the daemon answers under the entered words:
        // the stop of the one before and the restart need the real time they take, and their own waits
        // run on the same clock.
        const auto restartedUnderTheEnteredWords = [&] {
            return std::ranges::any_of(second.log, [](const std::string& line) {
                return line.starts_with("Recovery Lab installed an archived funded seed");
            });
        };
        const bool told = test::driveEventLoopUntilWithin(
            [&] {
                if (!paced.requestsAwaitAnswers() && second.answers() && restartedUnderTheEnteredWords())
                    paced.clock().advance(std::chrono::seconds(2));
                return !shell.seedRecovery.isRunning() && shownMessage() != "Checking the Tessellarium seed.";
            },
            240s);
        std::string lines;
        for (const auto& line : shell.log)
            lines += "\n" + line.source + "/" + line.kind + ": " + line.message;
        for (const auto& line : second.log)
            lines += "\n" + line;
        ASSERT_TRUE(told) << shownMessage() << lines;
        view->refresh();
        EXPECT_EQ(shownMessage(), noCheckpoint) << lines;
        EXPECT_FALSE(setup.isComplete.get());
        EXPECT_TRUE(lab.listArchiveManifests().empty());
        EXPECT_EQ(second.engine->liveState().get().manifestCount, 0);
        // Nothing was handed off: setup is back at its recovery step, offering Retry and Start clean
        // with the entered words.
        EXPECT_FALSE(setup.isSeedRecoverySubmitted.get());
        EXPECT_EQ(setup.currentStep.get(), TessellariumGuidedSetupStep::recovery);
        EXPECT_TRUE(setup.canStartCleanAfterSeedRecoveryFailure.get());
        EXPECT_TRUE(named<QPushButton>(view, "Start clean"));
        EXPECT_TRUE(named<QPushButton>(view, "Retry"));

        // Start clean with those words, confirmed: the incomplete recovery state is archived and
        // cleared, the entered seed installed again, and the clean account enabled on it.
        click(view, "Start clean");
        ASSERT_FALSE(HasFatalFailure());
        view->refresh();
        QPushButton* startClean = nullptr;
        for (auto* box : view->findChildren<QMessageBox*>())
            if (box->isVisible() && box->text() == "Start clean with this Tessellarium seed?")
                for (auto* button : box->findChildren<QPushButton*>())
                    if (button->accessibleName() == "Start clean with this seed")
                        startClean = button;
        ASSERT_TRUE(startClean);
        const auto before = lab.liveState.get().statusDescription;
        QTest::mouseClick(startClean, Qt::LeftButton);
        const bool ended = test::driveEventLoopUntilWithin(
            [&] { return !lab.liveState.get().isRunning && lab.liveState.get().statusDescription != before; },
            240s);
        lines.clear();
        for (const auto& line : shell.log)
            lines += "\n" + line.source + "/" + line.kind + ": " + line.message;
        for (const auto& line : second.log)
            lines += "\n" + line;
        ASSERT_TRUE(ended) << lab.liveState.get().statusDescription << lines;
        EXPECT_EQ(
            lab.liveState.get().statusDescription,
            "Incomplete recovery state was archived. The entered seed is ready for a clean account start.")
            << lab.liveState.get().lastErrorDescription.value_or("") << lines;
        EXPECT_EQ(readCachedActiveWalletSeed(), normalizedSeedPhrase(wordsWithoutBackup));
        EXPECT_FALSE(second.service->seedCustody().currentAccountNeedsSeedRecoveryAfterLocalReset());
        EXPECT_EQ(lab.listArchiveManifests().size(), 1u);
        EXPECT_FALSE(
            TessellariumRecoveryLabControllerTestAccess::stateFiles(lab).setupRollbackJournalExists());
        EXPECT_FALSE(
            TessellariumRecoveryLabControllerTestAccess::stateFiles(lab).consensusTransitionJournalExists());
        // The clean account's fresh daemon listens where the program's environment says, this test's own
        // port, never on a fixed one that another program may hold.
        EXPECT_EQ(second.service->currentLaunchConfiguration().httpAddress, second.configuration.httpAddress);
        return;
    }

    // The first computer's words, shown in capitals by the entry: the recovery is handed off.
    if (GetParam() == WalkWordsForm::standard) {
        clearEntry(entry);
        type(entry, seed);
        EXPECT_EQ(named<QLabel>(view, "Seed entry status")->text(), "Valid 12-word seed entered locally");
    } else {
        // The protected words are still there; the right password takes the wrong one's place.
        EXPECT_EQ(entry->toPlainText().toStdString(), uppercasedPOSIX(protectedWords));
        password = named<QLineEdit>(view, "Protected-seed password");
        ASSERT_TRUE(password);
        password->clear();
        type(password, "correct horse");
    }
    ASSERT_TRUE(recover->isEnabled());
    click(view, "Recover account");
    ASSERT_FALSE(HasFatalFailure());
    const auto describe = [&] { return recoveryStory(lab, shell, second); };
    ASSERT_TRUE(test::driveEventLoopUntilWithin([&] { return setup.isSeedRecoverySubmitted.get() || setup.isComplete.get(); }, 300s))
        << shownMessage() << "\n" << describe();
    // The recovery's progress as the lab reports it, row after row, until the background work ends.
    std::vector<std::string> progress;
    ASSERT_TRUE(test::driveEventLoopUntilWithin(
        [&] {
            const auto& status = lab.liveState.get().statusDescription;
            if (!status.empty() && (progress.empty() || progress.back() != status))
                progress.push_back(status);
            return !shell.seedRecovery.isRunning();
        },
        240s))
        << describe();
    test::drainEventLoop();
    view->refresh();
    // The recovery keeps the step the person was on; the rest of guided setup is theirs to finish, over
    // the folders and choices the recovery brought back.
    const auto guidedButton = [&](const QString& name) { return test::guidedSetupButton(view, name); };
    EXPECT_FALSE(second.engine->sourceFolders().get().empty()) << "the recovered setup's folder";
    // That folder is readable here, so the protection editor asks for no other: a warning to choose
    // one would stand beside the folder it lists.
    const auto* protectionResult = named<QLabel>(view, "Protection result");
    EXPECT_EQ(protectionResult ? protectionResult->text().toStdString() : std::string(), "")
        << "the protection editor's line shown after the recovery";
    for (int turn = 0; turn < 8 && !setup.isComplete.get(); ++turn) {
        view->refresh();
        SCOPED_TRACE(detail());
        const auto stepBefore = setup.currentStep.get();
        if (auto* finish = guidedButton("Finish"); finish && finish->isEnabled())
            click(view, "Finish", "guidedSetupButton");
        else if (auto* next = guidedButton("Continue"); next && next->isEnabled())
            click(view, "Continue", "guidedSetupButton");
        else
            FAIL() << "no way on from step " << static_cast<int>(setup.currentStep.get()) << ": " << detail() << "\n"
                   << shownMessage() << "\n" << describe();
        ASSERT_FALSE(HasFatalFailure());
        // Continue moves on at once; Finish completes once its checks have answered.
        (void)test::driveEventLoopUntilWithin(
            [&] { return setup.isComplete.get() || setup.currentStep.get() != stepBefore; }, 2s);
    }
    ASSERT_TRUE(setup.isComplete.get()) << detail();
    test::drainEventLoop();
    view->refresh();
    EXPECT_GE(progress.size(), 2u) << ::testing::PrintToString(progress);
    EXPECT_EQ(lab.liveState.get().statusDescription.rfind("Seed recovery restored generation ", 0), 0u) << describe();
    EXPECT_EQ(readCachedActiveWalletSeed(), seed);
    EXPECT_EQ(setup.currentStep.get(), TessellariumGuidedSetupStep::complete);
    EXPECT_FALSE(named<QFrame>(view, "What to do")) << "guided setup is done";

    // Every snapshot of the first computer in the restore browser, opened from the restore section.
    auto chooser = std::make_shared<test::ScriptedItemChooser>();
    view->setItemChooser(chooser);
    test::SecondComputerWindow::openRestoreBrowser(view);
    ASSERT_FALSE(HasFatalFailure());
    auto* browser = first<RestoreBrowserWindowView>(controller->controlWindow());
    ASSERT_TRUE(browser);
    ASSERT_TRUE(test::driveEventLoopUntilWithin(
        [&] { return test::sourceCards(browser).size() == keys.size(); }, 60s))
        << test::sourceCards(browser).size();
    std::set<std::string> listed;
    for (const auto& summary : second.engine->backupBrowserSnapshotSummaries().get())
        listed.insert(summary.manifestKey);
    EXPECT_EQ(listed, std::set<std::string>(keys.begin(), keys.end()));

    // The newest snapshot's folder back byte for byte, as a person restores it: the snapshot's card,
    // the folder's row, the destination the browser asks for, then Restore.
    auto* model = browser->model();
    ASSERT_TRUE(model);
    QPushButton* newestCard = nullptr;
    for (const auto& summary : second.engine->backupBrowserSnapshotSummaries().get())
        if (summary.manifestKey == keys.back())
            for (auto* card : test::sourceCards(browser))
                if (card->accessibleName().contains(QString::fromStdString(model->sourceCardTitle(summary))))
                    newestCard = card;
    ASSERT_TRUE(newestCard);
    QTest::mouseClick(newestCard, Qt::LeftButton);
    auto* tree = first<QListView>(browser);
    ASSERT_TRUE(tree);
    ASSERT_TRUE(test::driveEventLoopUntilWithin(
        [&] {
            return second.engine->liveState().get().backupBrowserLoadedManifestKey == keys.back() &&
                   tree->isVisible();
        },
        60s));
    test::clickFirstVisible(browser, "Expand All");
    ASSERT_FALSE(HasFatalFailure());
    const auto rows = test::shownRows(tree);
    ASSERT_TRUE(rows.contains(source.string())) << ::testing::PrintToString(rows.size());
    test::tick(tree, rows.at(source.string()));
    const auto& selected = second.engine->liveState().get().backupBrowserSelectedPaths;
    EXPECT_TRUE(std::ranges::find(selected, source.string()) != selected.end())
        << ::testing::PrintToString(selected);
    const fs::path restored = root.path() / "restored";
    restoreTheTickedRowsInto(browser, *chooser, *second.engine, restored, describe);
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_EQ(chooser->questions.size(), 1u) << "the browser asks for the destination once";
    test::expectSameTree(history.newestTree, restored / source.relative_path());

    // The next backup on the second computer, started with Scan now, continues the history: a third
    // snapshot listed, the first two still there.
    test::writeFileBytes(source / "after-recovery.txt", "written on the second computer");
    // The engines of these tests hold their scheduled runs until the person's scan lets them go, as
    // the control window's walk does.
    second.engine->runScheduling().setSuspendedForTests(false);
    view->refresh();
    click(view, "Actions", "sectionButton");
    ASSERT_FALSE(HasFatalFailure());
    view->refresh();
    const auto scanNow = [&] {
        const auto finishedBefore = second.engine->liveState().get().lastScanFinishedAt;
        click(view, "Scan now");
        ASSERT_FALSE(HasFatalFailure()) << second.engine->customerScanBlockingReason().value_or("");
        ASSERT_TRUE(test::driveEventLoopUntilWithin(
            [&] {
                const auto& state = second.engine->liveState().get();
                // The run holds the operation gate from the scan to the end of its upload flow.
                return state.lastScanFinishedAt != finishedBefore && !state.isRunningBackup &&
                       second.gate->state().activeKind == TessellariumOperationKind::idle &&
                       !state.isInQueuedPayloadBuildStep && !state.isPublishingPendingSnapshot &&
                       !state.isFinalizingSnapshot;
            },
            120s))
            << second.engine->liveState().get().activityDescription << describe();
        test::drainEventLoop();
        view->refresh();
    };
    const auto publishedCount = [&] { return test::runSync(second.engine->loadLocalManifestIndex()).size(); };
    scanNow();
    ASSERT_FALSE(HasFatalFailure());
    // A small change waits below the upload threshold for a day; a day later it is published.
    if (publishedCount() == keys.size()) {
        paced.clock().advance(std::chrono::hours(25));
        scanNow();
        ASSERT_FALSE(HasFatalFailure());
    }
    ASSERT_EQ(publishedCount(), keys.size() + 1) << describe();
    // The actions took the browser's place; the restore section opens it again, on every snapshot.
    test::SecondComputerWindow::openRestoreBrowser(view);
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(test::driveEventLoopUntilWithin(
        [&] { return test::sourceCards(browser).size() == keys.size() + 1; }, 60s))
        << test::sourceCards(browser).size() << " cards of "
        << second.engine->backupBrowserSnapshotSummaries().get().size() << " snapshots";
    listed.clear();
    for (const auto& summary : second.engine->backupBrowserSnapshotSummaries().get())
        listed.insert(summary.manifestKey);
    for (const auto& key : keys)
        EXPECT_TRUE(listed.contains(key)) << key;
    EXPECT_EQ(listed.size(), keys.size() + 1);
}

struct SeedEntryWalk : test::SeedRecoveryFixture {};

// A person on the second computer types the first one's words with the keyboard alone and gets them
// wrong in each way a person does: a word that is not a Tessellarium word, two words in the wrong order,
// a word left out, and 24 words that are a standard phrase rather than a protected one. The status line
// says which, Recover account stays off, and nothing of the computer changes. The 24 protected words
// are then typed, Tab moves to their password and on to Recover account, and Space presses it: a wrong
// password is told, and still nothing changes.
TEST_F(SeedEntryWalk, EveryWrongFormOfTheWordsTypedByKeyboardIsToldAndChangesNothing)
{
    // The program's waits run on a clock the daemon's real answers pace.
    test::PacedVirtualTime paced(10, test::PacedVirtualTime::Hold::whileRequestsAwaitAnswers);
    test::SecondComputerWindow window(root.path() / "second", daemon->settings().networkDirectory,
                                      std::nullopt, {});
    ASSERT_FALSE(HasFatalFailure());
    auto& shell = window.shell;
    auto& lab = *window.lab;
    auto* view = window.present();
    ASSERT_TRUE(view);
    auto& setup = window.setup();
    const auto ownSeed = normalizedSeedPhrase(window.ownWords);
    test::SecondComputerWindow::recoverFromTheStart(view);
    ASSERT_FALSE(HasFatalFailure());
    QApplication::setActiveWindow(view->window());
    test::SecondComputerWindow::typeRecoveryWords(view, "");
    ASSERT_FALSE(HasFatalFailure());
    auto* entry = named<QPlainTextEdit>(view, "Type or paste 12 or 24 Tessellarium words");
    ASSERT_TRUE(entry);
    auto* recover = named<QPushButton>(view, "Recover account");
    ASSERT_TRUE(recover);
    const auto status = [&] {
        auto* label = named<QLabel>(view, "Seed entry status");
        return label ? label->text().toStdString() : std::string("(no status line)");
    };
    const auto retype = [&](const std::string& words) {
        entry->setFocus(Qt::TabFocusReason);
        QTest::keyClick(entry, Qt::Key_A, Qt::ControlModifier);
        QTest::keyClick(entry, Qt::Key_Delete);
        QTest::keyClicks(entry, QString::fromStdString(words));
        test::drainEventLoop();
        view->refresh();
    };
    const auto expectUnchanged = [&](const std::string& after) {
        SCOPED_TRACE(after);
        EXPECT_EQ(readCachedActiveWalletSeed(), ownSeed);
        EXPECT_FALSE(setup.isSeedRecoverySubmitted.get());
        EXPECT_FALSE(shell.seedRecovery.isRunning());
        EXPECT_TRUE(lab.listArchiveManifests().empty());
    };

    const auto words = splitSeedPhraseWords(seed);
    ASSERT_EQ(words.size(), 12u);
    const auto joined = [](const std::vector<std::string>& list) {
        std::string text;
        for (const auto& word : list)
            text += (text.empty() ? "" : " ") + word;
        return text;
    };
    auto misspelt = words;
    misspelt[4] = "tessellarium";
    // Two neighbours swapped whose order the checksum notices.
    auto reordered = words;
    for (std::size_t at = 0; at + 1 < reordered.size(); ++at) {
        auto candidate = words;
        std::swap(candidate[at], candidate[at + 1]);
        if (candidate == words)
            continue;
        try {
            (void)bip39::entropyFromMnemonic(joined(candidate));
        } catch (const Bip39Error&) {
            reordered = candidate;
            break;
        }
    }
    ASSERT_NE(reordered, words) << "no swap of neighbours breaks the checksum";
    const auto eleven = std::vector<std::string>(words.begin(), words.end() - 1);
    std::vector<std::uint8_t> entropy(32);
    for (std::size_t i = 0; i < entropy.size(); ++i)
        entropy[i] = static_cast<std::uint8_t>(i * 37 + 11);
    const std::string standardTwentyFour = bip39::mnemonicFromEntropy(entropy);

    struct Case {
        const char* what;
        std::string typed;
        std::string said;
    };
    const std::vector<Case> cases = {
        {"a word that is no Tessellarium word", joined(misspelt),
         "12 words entered \u00b7 check spelling or order"},
        {"two words in the wrong order", joined(reordered),
         "12 words entered \u00b7 check spelling or order"},
        {"a word left out", joined(eleven), "11 of 12 words entered"},
        {"24 standard words", standardTwentyFour, "24 words entered \u00b7 use 12 or 24"},
    };
    for (const auto& wrong : cases) {
        SCOPED_TRACE(wrong.what);
        retype(wrong.typed);
        EXPECT_EQ(entry->toPlainText().toStdString(), uppercasedPOSIX(wrong.typed))
            << "typed words show in capitals";
        EXPECT_EQ(status(), wrong.said);
        EXPECT_FALSE(recover->isEnabled());
        EXPECT_FALSE(named<QLineEdit>(view, "Protected-seed password")) << "only protected words ask for one";
        // Space on the button it cannot press does nothing.
        recover->setFocus(Qt::TabFocusReason);
        QTest::keyClick(recover, Qt::Key_Space);
        test::drainEventLoop();
        expectUnchanged(wrong.what);
    }

    // The right words, typed in lower case: ready.
    retype(seed);
    EXPECT_EQ(status(), "Valid 12-word seed entered locally");
    EXPECT_TRUE(recover->isEnabled());

    // The protected 24 words, their password reached with Tab, and Recover account with Tab again.
    const auto protectedWords =
        TessellariumProtectedSeed::protect(seed, "correct horse", TessellariumProtectedSeed::makeSalt());
    retype(protectedWords);
    EXPECT_EQ(status(), "Protected 24-word seed entered locally");
    EXPECT_FALSE(recover->isEnabled()) << "no password yet";
    QWidget* focused = entry;
    for (int step = 0; step < 8 && !qobject_cast<QLineEdit*>(focused); ++step) {
        QTest::keyClick(focused, Qt::Key_Tab);
        test::drainEventLoop();
        view->refresh();
        focused = QApplication::focusWidget();
        ASSERT_TRUE(focused) << "Tab left the window";
    }
    ASSERT_EQ(focused, named<QLineEdit>(view, "Protected-seed password")) << "Tab reaches the password field";
    QTest::keyClicks(focused, "wrong horse");
    test::drainEventLoop();
    view->refresh();
    EXPECT_EQ(entry->toPlainText().toStdString(), uppercasedPOSIX(protectedWords))
        << "Tab added nothing to the words";
    recover = named<QPushButton>(view, "Recover account");
    ASSERT_TRUE(recover && recover->isEnabled());
    for (int step = 0; step < 12 && QApplication::focusWidget() != recover; ++step) {
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
        test::drainEventLoop();
    }
    ASSERT_EQ(QApplication::focusWidget(), recover) << "Tab reaches Recover account";
    QTest::keyClick(recover, Qt::Key_Space);
    const auto message = [&] {
        if (auto* label = named<QLabel>(view, "Recovery message"))
            return label->text().toStdString();
        auto* label = named<QLabel>(view, "Setup and recovery detail");
        return label ? label->text().toStdString() : std::string();
    };
    ASSERT_TRUE(test::driveEventLoopUntilWithin([&] {
        view->refresh();
        return message() == kWalkCannotOpenWords;
    })) << message();
    expectUnchanged("a wrong password");
}

// The first computer's only backup is one block old when its owner recovers on a second computer: the
// backup's recovery record waits in the network's pool for the next block. The window tells the
// person what the recovery waits for (the recovery panel's progress and the activity log), and the
// protect step's Continue stays where it was when the recovery ends behind it, so a click aimed at it
// lands on it. Recovered, the folder whose backup the restore browser lists is current, not a folder
// with no backup yet.
TEST_F(SeedEntryWalk, ARecoveryWaitingForItsCheckpointsBlockSaysSoAndEndsWithTheFolderCurrent)
{
    test::PacedVirtualTime paced(10, test::PacedVirtualTime::Hold::whileRequestsAwaitAnswers);
    const auto history = test::backUpOnTheFirstComputer(*this, paced, 1, false);
    ASSERT_FALSE(HasFailure());
    ASSERT_EQ(history.keys.size(), 1u);

    test::SecondComputerWindow window(root.path() / "second", daemon->settings().networkDirectory,
                                      std::nullopt, {});
    ASSERT_FALSE(HasFatalFailure());
    auto& shell = window.shell;
    auto& second = *window.second;
    auto& lab = *window.lab;
    auto* view = window.present();
    ASSERT_TRUE(view);
    auto& setup = window.setup();
    const auto describe = [&] { return recoveryStory(lab, shell, second); };
    const auto guidedButton = [&](const QString& name) {
        view->refresh();
        return test::guidedSetupButton(view, name);
    };

    recoverWithTheWords(view, setup, seed, describe);
    ASSERT_FALSE(HasFatalFailure());

    // The recovery finds the checkpoint's record in the pool and waits for its block: the panel says so
    // under its spinner, and so does the activity log.
    constexpr const char* kWaiting = "Waiting for the newest recovery checkpoint to confirm.";
    ASSERT_TRUE(test::driveEventLoopUntilWithin(
        [&] { return lab.liveState.get().statusDescription == kWaiting; }, 300s))
        << describe();
    EXPECT_TRUE(std::ranges::any_of(shell.log, [&](const auto& line) {
        return line.source == "Setup Recovery" && line.kind == "action" && line.message == kWaiting;
    })) << describe();
    // The person goes on to the recovery step and looks at the recovery's progress.
    ASSERT_EQ(setup.currentStep.get(), TessellariumGuidedSetupStep::protect) << describe();
    click(view, "Continue", "guidedSetupButton");
    ASSERT_FALSE(HasFatalFailure());
    click(view, "Continue", "guidedSetupButton");
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_EQ(setup.currentStep.get(), TessellariumGuidedSetupStep::recovery);
    click(view, "View progress", "guidedSetupButton");
    ASSERT_FALSE(HasFatalFailure());
    view->refresh();
    EXPECT_TRUE(named<QLabel>(view, "Recovery continues automatically, including after a relaunch."));
    EXPECT_TRUE(named<QLabel>(view, kWaiting)) << "the recovery's step under the panel's spinner";
    // Back from the panel and back to the protect step, where the recovery's end will find the person.
    click(view, "Back");
    ASSERT_FALSE(HasFatalFailure());
    click(view, "Back", "guidedSetupButton");
    ASSERT_FALSE(HasFatalFailure());
    click(view, "Back", "guidedSetupButton");
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_EQ(setup.currentStep.get(), TessellariumGuidedSetupStep::protect);
    auto* next = guidedButton("Continue");
    ASSERT_TRUE(next);
    EXPECT_FALSE(guidedButton("Back")) << "no way back while the recovery is submitted";
    // Where the person aims: the middle of Continue.
    const QPoint aim = next->mapTo(view, next->rect().center());
    ASSERT_EQ(view->childAt(aim), next);

    // The next block: the recovery goes on and ends behind the protect step.
    mineBlocks(1);
    awaitTheRecoveryEnd(shell, setup, lab, describe);
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_EQ(setup.currentStep.get(), TessellariumGuidedSetupStep::protect);
    EXPECT_TRUE(guidedButton("Back")) << "the way back is offered again";
    next = guidedButton("Continue");
    ASSERT_TRUE(next);
    // Continue stayed where it was: the click aimed at it lands on it (a focused button's wider border
    // aside, it is the same rectangle).
    EXPECT_EQ(view->childAt(aim), next) << "Continue moved from where the person aimed";
    EXPECT_EQ(next->mapTo(view, QPoint(0, 0)).x(), aim.x() - next->rect().center().x());

    // Setup finished over the recovered folder: the folder is current, as its listed backup says.
    finishGuidedSetup(view, setup, describe);
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_FALSE(second.engine->sourceFolders().get().empty());
    const auto confirmed = second.engine->confirmedProtectionAtBySourcePath().get();
    EXPECT_FALSE(confirmed.empty()) << "the recovered folder's protection, as of its checkpoint";
    const auto protection = window.controller->sourceProtectionPresentation();
    EXPECT_NE(protection.state, TessellariumSourceProtectionPresentation::State::neverProtected);
    test::drainEventLoop();
    view->refresh();
    EXPECT_FALSE(named<QLabel>(view, "Needs backup")) << describe();
    for (auto* label : view->findChildren<QLabel*>())
        if (label->isVisible())
            EXPECT_FALSE(label->text().contains("has no backup yet")) << label->text().toStdString();
}

// Right after the recovery, before its owner has finished guided setup, the second computer counts what
// the first one's backup protects: the status island's Protected agrees with the backup it lists and the
// time its last one finished. Its cost waits for the account service's price, which the recovered
// account's own status report brings (the account service is scripted on 127.0.0.1); from then on the
// monthly cost is an amount, during setup and after it.
TEST_F(SeedEntryWalk, ARecoveredComputerCountsWhatTheFirstOnesBackupProtectsAndWhatItCosts)
{
    test::PacedVirtualTime paced(10, test::PacedVirtualTime::Hold::whileRequestsAwaitAnswers);
    const auto history = test::backUpOnTheFirstComputer(*this, paced, 1);
    ASSERT_FALSE(HasFailure());
    ASSERT_EQ(history.keys.size(), 1u);
    const auto firstBytes = engine->liveState().get().latestManifestLogicalBytesUsed;
    ASSERT_GT(firstBytes, 0u);
    const auto protectedText =
        makeConsumerStorageAmountPresentation(firstBytes, firstBytes, 0, 0, 0, 0).totalText;

    // The account service accepts every status report, each with today's price: one dollar per TP.
    test::ScriptedHttpServer accountService;
    accountService.setHandler([](const test::ScriptedHttpServer::Received& request,
                                 const std::shared_ptr<test::ScriptedHttpServer::Connection>& connection) {
        if (request.target != "/api/app-account/telemetry/") {
            connection->respond(404, "");
            return;
        }
        connection->respond(200,
                            R"({"updated":true,"serviceStatus":"active",)"
                            R"("usdPrice":{"customerNanoUSDPerTP":"1000000000"}})",
                            {{"Content-Type", "application/json"}});
    });
    test::SecondComputerWindow window(root.path() / "second", daemon->settings().networkDirectory,
                                      std::nullopt, {});
    ASSERT_FALSE(HasFatalFailure());
    auto& shell = window.shell;
    auto& second = *window.second;
    auto& lab = *window.lab;
    second.memoryServiceSettings.values.insert_or_assign(TessellariumAccountService::kBaseAddressSettingsKey,
                                                         plist::Value(accountService.url("")));
    auto* view = window.present();
    ASSERT_TRUE(view);
    auto& setup = window.setup();
    const auto describe = [&] { return recoveryStory(lab, shell, second); };
    const auto chip = [&](const char* label) {
        view->refresh();
        auto* shown = named<TessellariumMetricChip>(view, label);
        return shown ? shown->value().toStdString() : std::string("(no chip)");
    };
    const auto accountReported = [&] {
        return std::ranges::any_of(accountService.received(), [](const auto& request) {
            return request.target == "/api/app-account/telemetry/";
        });
    };

    recoverWithTheWords(view, setup, seed, describe);
    ASSERT_FALSE(HasFatalFailure());
    awaitTheRecoveryEnd(shell, setup, lab, describe);
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_FALSE(setup.isComplete.get());

    // Still in guided setup: the last backup's time and what it protects.
    EXPECT_EQ(chip("Last").substr(0, 3), "OK ") << describe();
    EXPECT_EQ(chip("Protected"), protectedText) << describe();
    // The recovered account reports itself to the account service, whose price turns the estimate into
    // an amount.
    const bool priced = test::driveEventLoopUntilWithin(
        [&] {
            const auto cost = chip("Cost / mo");
            return cost.starts_with("$") || cost.starts_with("\u2265 $");
        },
        120s);
    const auto usage = second.service->accountStatus().accountUsageSnapshot();
    EXPECT_TRUE(priced) << chip("Cost / mo") << " (reported: " << accountReported() << ", account "
                        << second.service->liveState.get().accountState.serviceStatus << ", price "
                        << usage.customerPriceNanoUSDPerTP.value_or("none") << ", monthly hastings "
                        << usage.monthlyCostHastings << ")\n"
                        << describe();

    finishGuidedSetup(view, setup, describe);
    ASSERT_FALSE(HasFatalFailure());
    test::drainEventLoop();
    // Set up: the same figures.
    EXPECT_EQ(chip("Protected"), protectedText) << describe();
    EXPECT_NE(chip("Cost / mo"), "Estimating") << describe();
}

// The first computer protects two folders and backs them up three times, the second folder changing
// between the versions. The second computer, recovered from its words, protects both folders, and its
// restore browser lists every version, each with both folders; the oldest version's photo of the
// second folder, since changed, comes back from there byte for byte.
TEST_F(SeedEntryWalk, EveryFolderAndEveryVersionOfTheFirstComputerShowsUpAndRestoresOnTheSecond)
{
    test::PacedVirtualTime paced(10, test::PacedVirtualTime::Hold::whileRequestsAwaitAnswers);
    const fs::path pictures = root.path() / "Pictures";
    test::writeFileBytes(pictures / "holiday" / "beach.jpg", std::string(90'000, 'b'));
    engine->addSourceFoldersInEditor({pictures});
    {
        BackupEngineConfiguration configuration;
        configuration.sourceFolders = engine->sourceFolders().get();
        configuration.protectionSourceSelection.presets = {BackupEngineProtectionSourcePreset::chooseFolders};
        configuration.protectionSourceSelection.customSourceFolders = engine->sourceFolders().get();
        ASSERT_TRUE(BackupEngineControllerTestAccess::saveConfiguration(*engine, configuration, false));
    }
    ASSERT_EQ(engine->sourceFolders().get().size(), 2u);
    auto history = test::backUpOnTheFirstComputer(*this, paced, 2);
    ASSERT_FALSE(HasFailure());
    ASSERT_EQ(history.keys.size(), 2u);
    const auto olderBeach = test::readFileBytes(pictures / "holiday" / "beach.jpg");
    test::writeFileBytes(pictures / "holiday" / "beach.jpg", std::string(90'000, 'c'));
    test::writeFileBytes(pictures / "new.jpg", std::string(80'000, 'n'));
    const auto third = test::backUpChanges(*engine, paced);
    ASSERT_TRUE(third.publishedSnapshotSummary);
    history.keys.push_back(third.publishedSnapshotSummary->manifestKey);
    mineBlocks(1);
    ASSERT_EQ(test::runSync(checkpoints->refreshRecoveryAnchorStatus({})), "confirmed");

    test::SecondComputerWindow window(root.path() / "second", daemon->settings().networkDirectory,
                                      std::nullopt, {});
    ASSERT_FALSE(HasFatalFailure());
    auto& shell = window.shell;
    auto& second = *window.second;
    auto& lab = *window.lab;
    auto* view = window.present();
    ASSERT_TRUE(view);
    auto& setup = window.setup();
    const std::function<std::string()> describe = [&] {
        return recoveryStory(lab, shell, second) + "\n" + test::windowTexts(view);
    };
    recoverWithTheWords(view, setup, seed, describe);
    ASSERT_FALSE(HasFatalFailure());
    awaitTheRecoveryEnd(shell, setup, lab, describe);
    ASSERT_FALSE(HasFatalFailure());
    finishGuidedSetup(view, setup, describe);
    ASSERT_FALSE(HasFatalFailure());
    test::drainEventLoop();

    // Both folders are protected here, each with its row in the protection editor.
    std::set<std::string> folders;
    for (const auto& folder : second.engine->sourceFolders().get())
        folders.insert(folder.path);
    EXPECT_EQ(folders, (std::set<std::string>{source.string(), pictures.string()}));
    view->refresh();
    if (!TessellariumConsumerWindowStateStore::shared().isLowerIslandExpanded.get())
        click(view, "Show controls", "lowerIslandToggle");
    ASSERT_FALSE(HasFatalFailure());
    click(view, "Protected", "sectionButton");
    ASSERT_FALSE(HasFatalFailure());
    view->refresh();
    for (const auto& folder : {source, pictures})
        EXPECT_TRUE(named<QPushButton>(view, "Remove " + QString::fromStdString(folder.filename().string())))
            << folder << "\n"
            << describe();

    // Every version in the restore browser, each holding both folders.
    auto chooser = std::make_shared<test::ScriptedItemChooser>();
    view->setItemChooser(chooser);
    test::SecondComputerWindow::openRestoreBrowser(view);
    ASSERT_FALSE(HasFatalFailure());
    auto* browser = first<RestoreBrowserWindowView>(window.controller->controlWindow());
    ASSERT_TRUE(browser);
    ASSERT_TRUE(test::driveEventLoopUntilWithin(
        [&] { return test::sourceCards(browser).size() == history.keys.size(); }, 60s))
        << test::sourceCards(browser).size() << "\n"
        << test::windowTexts(browser);
    auto* model = browser->model();
    ASSERT_TRUE(model);
    auto* tree = first<QListView>(browser);
    ASSERT_TRUE(tree);
    const auto open = [&](const std::string& key) {
        QPushButton* card = nullptr;
        for (const auto& summary : second.engine->backupBrowserSnapshotSummaries().get())
            if (summary.manifestKey == key)
                for (auto* candidate : test::sourceCards(browser))
                    if (candidate->accessibleName().contains(
                            QString::fromStdString(model->sourceCardTitle(summary))))
                        card = candidate;
        ASSERT_TRUE(card) << key << "\n" << test::windowTexts(browser);
        QTest::mouseClick(card, Qt::LeftButton);
        ASSERT_TRUE(test::driveEventLoopUntilWithin(
            [&] {
                return second.engine->liveState().get().backupBrowserLoadedManifestKey == key &&
                       tree->isVisible();
            },
            60s));
        test::clickFirstVisible(browser, "Expand All");
    };
    const std::string olderPhoto = (pictures / "holiday" / "beach.jpg").string();
    for (std::size_t version = 0; version < history.keys.size(); ++version) {
        SCOPED_TRACE(version);
        open(history.keys[version]);
        ASSERT_FALSE(HasFatalFailure());
        const auto rows = test::shownRows(tree);
        EXPECT_TRUE(rows.contains((source / "docs" / "letter.txt").string()));
        EXPECT_TRUE(rows.contains(olderPhoto));
        EXPECT_EQ(rows.contains((pictures / "new.jpg").string()), version + 1 == history.keys.size());
    }

    // The oldest version's photo, restored from the second folder.
    open(history.keys.front());
    ASSERT_FALSE(HasFatalFailure());
    test::tick(tree, test::shownRows(tree).at(olderPhoto));
    const fs::path restored = root.path() / "restored";
    restoreTheTickedRowsInto(browser, *chooser, *second.engine, restored, describe);
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_EQ(test::readFileBytes(restored / fs::path(olderPhoto).relative_path()), olderBeach);
}

// Common Documents of one computer as the program makes it, over the cloud folder chosen on it and a
// documents folder of the test's own, sealed and opened with the words `seedPhrase` gives.
std::unique_ptr<TessellariumCommonDocumentsBackupController>
commonDocumentsOf(TessellariumSettingsProviding& settings, const TessellariumOwnerMutationFreezeGate& freeze,
                  TessellariumOperationGate& gate, const fs::path& cloudFolder, const fs::path& documents,
                  std::function<std::string()> seedPhrase)
{
    TessellariumCommonDocumentsBackupController::Needs needs;
    needs.settings = &settings;
    needs.freezeGate = &freeze;
    needs.operationGate = &gate;
    needs.storagePlaces = [](const std::optional<fs::path>& chosen) {
        return TessellariumCommonDocumentsStoragePlaces::forThisComputer(chosen);
    };
    needs.defaultSources = [documents] { return std::vector<fs::path>{documents}; };
    needs.seedPhrase = std::move(seedPhrase);
    auto controller = std::make_unique<TessellariumCommonDocumentsBackupController>(std::move(needs));
    EXPECT_TRUE(controller->setChosenSyncedFolder(cloudFolder));
    return controller;
}

// The first computer also kept Common Documents, in the cloud folder its owner's computers share; the
// recovery bundle carries only whether they are on, the snapshots stay in that folder. The second
// computer, given the same cloud folder, finds no snapshot it can open under its own account's words;
// recovered with the first one's words, its restore browser lists the first computer's Common Documents
// snapshot instead of "No backups yet.".
TEST_F(SeedEntryWalk, ARecoveredComputerListsTheCommonDocumentsItsCloudFolderHolds)
{
    test::PacedVirtualTime paced(10, test::PacedVirtualTime::Hold::whileRequestsAwaitAnswers);
    const auto history = test::backUpOnTheFirstComputer(*this, paced, 1);
    ASSERT_FALSE(HasFailure());
    const fs::path cloud = root.path() / "Syncthing";
    fs::create_directories(cloud);
    test::writeFileBytes(root.path() / "first-documents" / "Budget.csv", "month,amount\nmarch,4521\n");
    test::MemorySettings firstDocumentSettings;
    auto firstDocuments = commonDocumentsOf(firstDocumentSettings, *freezeGate, *gate, cloud,
                                            root.path() / "first-documents", [this] { return seed; });
    ASSERT_TRUE(firstDocuments->setSourceEnabled(true));
    const auto kept = test::runSync(firstDocuments->createSnapshot());
    ASSERT_FALSE(kept.snapshotID.empty());
    firstDocuments.reset();

    test::SecondComputerWindow::Options options;
    options.commonDocuments = [&](test::SecondComputer& computer) {
        auto& second = computer.second;
        fs::create_directories(root.path() / "second-documents");
        return commonDocumentsOf(
            second.engineSettings, *second.freeze, *second.gate, cloud, root.path() / "second-documents",
            [&second] { return loadCurrentSeedPhrase(*second.freeze, *second.service); });
    };
    test::SecondComputerWindow window(root.path() / "second", daemon->settings().networkDirectory,
                                      std::nullopt, options);
    ASSERT_FALSE(HasFatalFailure());
    auto& shell = window.shell;
    auto& second = *window.second;
    auto& lab = *window.lab;
    auto& documents = window.commonDocuments();
    auto* view = window.present();
    ASSERT_TRUE(view);
    auto& setup = window.setup();
    const auto describe = [&] { return recoveryStory(lab, shell, second); };
    // The restore points Common Documents reads from the cloud folder (none when it cannot read them).
    const auto listedIDs = [&] {
        std::set<std::string> ids;
        try {
            test::runSync(documents.reloadSnapshotSummaries());
        } catch (const std::exception&) {
            return ids;
        }
        for (const auto& summary : documents.liveState.get().snapshotSummaries)
            ids.insert(summary.snapshotID);
        return ids;
    };
    EXPECT_FALSE(listedIDs().contains(kept.snapshotID)) << "opened under this computer's own words";

    recoverWithTheWords(view, setup, seed, describe);
    ASSERT_FALSE(HasFatalFailure());
    awaitTheRecoveryEnd(shell, setup, lab, describe);
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_TRUE(documents.chosenSyncedFolder() == std::optional(cloud))
        << "the cloud folder chosen here stays";
    finishGuidedSetup(view, setup, describe);
    ASSERT_FALSE(HasFatalFailure());

    // The restore browser's Common Documents section lists the first computer's snapshot.
    test::SecondComputerWindow::openRestoreBrowser(view);
    ASSERT_FALSE(HasFatalFailure());
    auto* browser = first<RestoreBrowserWindowView>(window.controller->controlWindow());
    ASSERT_TRUE(browser);
    const auto documentsCard = [&]() -> QPushButton* {
        for (auto* card : test::sourceCards(browser))
            if (card->accessibleDescription() == "Latest encrypted Common Documents backup.")
                return card;
        return nullptr;
    };
    EXPECT_TRUE(test::driveEventLoopUntilWithin([&] { return documentsCard() != nullptr; }, 60s))
        << documents.liveState.get().rootPath.value_or("(no storage)") << "\n"
        << describe();
    EXPECT_TRUE(listedIDs().contains(kept.snapshotID));
    for (auto* label : browser->findChildren<QLabel*>("emptyLine"))
        if (label->isVisible())
            EXPECT_NE(label->text(), "No backups yet.");
}

INSTANTIATE_TEST_SUITE_P(WordForms, SeedRecoveryWindowWalk,
                         ::testing::Values(WalkWordsForm::standard, WalkWordsForm::passwordProtected,
                                           WalkWordsForm::accountWithoutBackup),
                         [](const ::testing::TestParamInfo<WalkWordsForm>& info) {
                             return info.param == WalkWordsForm::standard            ? "TwelveWords"
                                    : info.param == WalkWordsForm::passwordProtected ? "ProtectedTwentyFourWords"
                                                                                      : "AnAccountWithoutBackup";
                         });

} // namespace
} // namespace tess
