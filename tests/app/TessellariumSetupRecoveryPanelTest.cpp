// The setup and recovery panel: its rules as tables, then a person's use of it through the real window
// over the program's composition (the engine with the program's environments over a local daemon, the
// program's saved setups and its seed reader), on the offscreen platform, widgets found by their
// accessible names.
#include "tests/app/AppCompositionFixture.h"
#include "tests/app/AppShellFixture.h"
#include "tests/app/RecoveryWindowFixture.h"
#include "tests/app/WindowWidgets.h"
#include "tests/support/ExchangeObservers.h"
#include "tests/support/UploadReadyLiveState.h"
#include "warp-shared/TessellariumWarpSharedMutationLock.h"

#include "app/control-window/TessellariumConsumerActionDispatcher.h"
#include "app/control-window/TessellariumSeedPanel.h"
#include "app/control-window/TessellariumSetupRecoveryPanel.h"
#include "app/windows/TessellariumControlWindowView.h"
#include "core/BackupEngineError.h"
#include "core/TessellariumConsumerMainCopy.h"
#include "core/TessellariumLanguage.h"
#include "core/TessellariumLocalizedFormats.h"
#include "core/TessellariumSeedPhraseWords.h"
#include "engine/restore/BackupEngineSharedUtilities.h"
#include "renterd/seed/TessellariumProtectedSeed.h"
#include "renterd/seedrecovery/RenterdSQLiteConnection.h"

#include <QClipboard>
#include <QDateTime>
#include <QGuiApplication>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QLocale>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QTest>
#include <QTimer>

using namespace tess;
using namespace tess::test;

namespace {

const std::string kOtherSeed = "legal winner thank year wave sausage worth useful legal winner thank yellow";
const std::string kAbandonSeed =
    "abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon about";

std::string protectedFormOf(const std::string& seed, const std::string& password)
{
    return TessellariumProtectedSeed::protect(seed, password, TessellariumProtectedSeed::makeSalt());
}

} // namespace

// ---- Rules ----

TEST(TessellariumSeedEntry, TheStatusLineFollowsWhatWasEnteredInAnySpacingOrCase)
{
    ::setenv("TESSELLARIUM_RESOURCES", TESS_BUNDLE_RESOURCES_DIR, 0);
    using Kind = TessellariumSeedEntryStatus::Kind;
    const std::string valid24 =
        "abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon "
        "abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon art";
    struct Case {
        std::string input;
        Kind kind;
        int words;
        std::string shown;
    };
    const std::vector<Case> cases{
        {"", Kind::hidden, 0, "Hidden until you click Show"},
        {" \n\t ", Kind::hidden, 0, "Hidden until you click Show"},
        {"legal winner thank year wave", Kind::partial, 5, "5 of 12 words entered"},
        {"  LEGAL winner\tthank\nyear wave Sausage worth useful legal  winner thank yellow\n",
         Kind::validStandard, 0, "Valid 12-word seed entered locally"},
        // The last word's checksum does not match.
        {"legal winner thank year wave sausage worth useful legal winner thank thank", Kind::invalidStandard,
         0, "12 words entered · check spelling or order"},
        {kOtherSeed + " legal", Kind::unsupported, 13, "13 words entered · use 12 or 24"},
        {protectedFormOf(kOtherSeed, "correct horse"), Kind::protected_, 0,
         "Protected 24-word seed entered locally"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        const auto status = enteredSeedStatus(c.input);
        EXPECT_EQ(status.kind, c.kind);
        if (c.kind == Kind::partial || c.kind == Kind::unsupported)
            EXPECT_EQ(status.wordCount, c.words);
        EXPECT_EQ(seedEntryStatusText(status, TessellariumLanguage::english), c.shown);
    }
    // 24 standard words are classified by their form: a valid standard 24-word phrase is no protected
    // seed (its last byte is a standard checksum), so it reads as an unsupported count.
    EXPECT_NE(enteredSeedStatus(valid24).kind, Kind::protected_);
}

TEST(TessellariumSeedEntry, OnlyTwelveValidWordsOrProtectedWordsWithAPasswordCanBeActedOn)
{
    ::setenv("TESSELLARIUM_RESOURCES", TESS_BUNDLE_RESOURCES_DIR, 0);
    const std::string protectedWords = protectedFormOf(kOtherSeed, "correct horse");
    const std::string valid24 =
        "abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon "
        "abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon art";
    struct Case {
        std::string input, password;
        bool busy, ready;
    };
    const std::vector<Case> cases{
        {kOtherSeed, "", false, true},
        {"LEGAL  WINNER THANK YEAR WAVE SAUSAGE WORTH USEFUL LEGAL WINNER THANK YELLOW", "", false, true},
        {kOtherSeed, "", true, false},
        {"legal winner thank year wave sausage worth useful legal winner thank thank", "", false, false},
        {protectedWords, "", false, false},
        {protectedWords, "x", false, true},
        {protectedWords, "x", true, false},
        {valid24, "x", false, false},
        {kOtherSeed + " legal", "", false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input + " / busy " + std::to_string(c.busy));
        EXPECT_EQ(isEnteredSeedReady(c.input, c.password, c.busy), c.ready);
    }
}

TEST(TessellariumSeedEntry, TwentyFourWordsNeedEightPerceivedCharactersConfirmedInAnyEquivalentSpelling)
{
    struct Case {
        std::string password, confirmation;
        bool protecting, allowed;
    };
    const std::string composedE = "caf\u00e9caf\u00e9";     // 8 characters, é as one code point
    const std::string decomposedE = "cafe\u0301cafe\u0301"; // the same 8 characters, e and a combining mark
    const std::vector<Case> cases{
        {"1234567", "1234567", false, false},
        {"12345678", "12345679", false, false},
        {"12345678", "12345678", false, true},
        {"12345678", "12345678", true, false},
        {"\U0001F600\U0001F600\U0001F600\U0001F600\U0001F600\U0001F600\U0001F600\U0001F600",
         "\U0001F600\U0001F600\U0001F600\U0001F600\U0001F600\U0001F600\U0001F600\U0001F600", false, true},
        {composedE, decomposedE, false, true},
        // Seven characters although the combining marks make it nine code points.
        {"ab\u0301c\u0301defg", "ab\u0301c\u0301defg", false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.password);
        EXPECT_EQ(canCreateProtectedSeed(c.password, c.confirmation, c.protecting), c.allowed);
    }
}

TEST(TessellariumSetupRecoveryPanelRules, TheHeadingFollowsTheFirstStateThatApplies)
{
    using Choice = TessellariumGuidedSetupStore::StartChoice;
    struct Case {
        const char* name;
        TessellariumSetupRecoveryPanelInputs in;
        std::string title;
        std::optional<std::string> detail;
    };
    TessellariumSetupRecoveryPanelInputs submitted;
    submitted.isSeedRecoverySubmitted = true;
    submitted.isCreatingAccount = true;
    TessellariumSetupRecoveryPanelInputs creating;
    creating.isGuidedSetupComplete = true;
    creating.isCreatingAccount = true;
    TessellariumSetupRecoveryPanelInputs cleanStart;
    cleanStart.startChoice = Choice::recoverExisting;
    cleanStart.canStartCleanAfterSeedRecoveryFailure = true;
    TessellariumSetupRecoveryPanelInputs fresh;
    TessellariumSetupRecoveryPanelInputs reuse;
    reuse.startChoice = Choice::reuseCurrent;
    TessellariumSetupRecoveryPanelInputs complete;
    complete.isGuidedSetupComplete = true;
    const std::vector<Case> cases{
        {"submitted", submitted, "Recovery continues",
         "Tessellarium is restoring this account automatically. You can close this window."},
        {"creating", creating, "Creating account",
         "Creating the account and recovery words can take up to 30 seconds."},
        {"clean start", cleanStart, "Recover account",
         "The seed is safe, but recovery data was unavailable. Retry or start this account clean."},
        {"no choice", fresh, "Verify recovery",
         "Confirm and safely save the seed for this Tessellarium account."},
        {"reuse", reuse, "Recovery ready",
         "This setup already uses the current seed. No seed changes are needed."},
        {"complete", complete, "Setup and recovery", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(setupRecoveryPanelTitle(c.in, TessellariumLanguage::english), c.title);
        EXPECT_EQ(setupRecoveryPanelDetail(c.in, TessellariumLanguage::english), c.detail);
    }
    EXPECT_TRUE(creating.isGuidedSetupActive());
    EXPECT_FALSE(cleanStart.showsSeedInput());
    EXPECT_FALSE(reuse.showsSeedInput());
    EXPECT_TRUE(complete.showsSeedInput());
}

TEST(TessellariumSetupRecoveryPanelRules, ActingOnSetupNeedsASavedSeedAndAnIdleGate)
{
    TessellariumSetupRecoveryPanelInputs idle;
    idle.isGuidedSetupComplete = true;
    EXPECT_FALSE(idle.canActOnSetup()) << "no seed saved";
    EXPECT_FALSE(idle.isBusy()) << "busy does not depend on the seed";
    idle.activeSeedFingerprint = "0123456789ab";
    EXPECT_TRUE(idle.canActOnSetup());
    auto waiting = idle;
    waiting.isGateIdle = false; // a foreground request waits at the gate
    EXPECT_TRUE(waiting.isBusy());
    EXPECT_FALSE(waiting.canActOnSetup());
    EXPECT_FALSE(waiting.isResetAllowed());
    auto submitted = waiting;
    submitted.activeSeedFingerprint.reset();
    submitted.isSeedRecoverySubmitted = true;
    EXPECT_TRUE(submitted.canActOnSetup());
    EXPECT_TRUE(submitted.isResetAllowed());
}

TEST(TessellariumSetupRecoveryPanelRules, OnlyASelectedSetupThatCanBeRestoredIsSelected)
{
    TessellariumConsumerSeedArchiveSummary active;
    active.archivePath = "/a";
    active.isActiveSetup = true;
    TessellariumConsumerSeedArchiveSummary saved;
    saved.archivePath = "/b";
    saved.canRestore = true;
    const std::vector setups{active, saved};
    EXPECT_FALSE(selectedRestorableSavedSetup(setups, std::nullopt));
    EXPECT_FALSE(selectedRestorableSavedSetup(setups, "/a"));
    EXPECT_FALSE(selectedRestorableSavedSetup(setups, "/gone"));
    ASSERT_TRUE(selectedRestorableSavedSetup(setups, "/b"));
    EXPECT_EQ(selectedRestorableSavedSetup(setups, "/b")->archivePath, "/b");
}

TEST(TessellariumConsumerActions, IdentifiersAreComparedWholeAndOnlyRegisteredActionsRun)
{
    TessellariumConsumerActionDispatcher dispatcher;
    int reviews = 0;
    dispatcher.on(TessellariumConsumerAction::reviewCurrentSetup, [&] { ++reviews; });
    EXPECT_TRUE(dispatcher.perform("tessellarium_consumer_review_current_setup"));
    EXPECT_FALSE(dispatcher.perform("TESSELLARIUM_CONSUMER_REVIEW_CURRENT_SETUP"));
    EXPECT_FALSE(dispatcher.perform("tessellarium_consumer_review_current_setup "));
    EXPECT_FALSE(dispatcher.perform("tessellarium_open_manage_account"));
    EXPECT_FALSE(dispatcher.perform("tessellarium_consumer_paste_seed")) << "nobody registered it";
    EXPECT_EQ(reviews, 1);
    EXPECT_EQ(consumerActionForIdentifier("tessellarium_copy_renterd_wallet_address"),
              TessellariumConsumerAction::copyWalletAddress);
    EXPECT_EQ(
        consumerActionHelpText("tessellarium_open_manage_account", "Account", TessellariumLanguage::english),
        "Open your secure Tessellarium account page.");
    EXPECT_EQ(consumerActionHelpText("tessellarium_consumer_show_recovery_archive", "Copy",
                                     TessellariumLanguage::english),
              "Run Copy for the current Tessellarium setup step.");
}

// ---- Through the window ----

namespace {

struct SetupRecoveryPanelWalk : RecoveryWindowFixture {
    // The checks of this computer done, as the Install Lab would count them.
    int completedAccessChecks = 0;
    // What the window asked the desktop to open.
    std::vector<QUrl> opened;

    void composeServices(TessellariumAppServices& services) override
    {
        // A new account's daemon makes this seed.
        freshDaemonSeed = kOtherSeed;
        services.openUrl = [this](const QUrl& url) { opened.push_back(url); };
        services.computerAccess.summary = [this] {
            return TessellariumComputerAccessSummary{completedAccessChecks, false, false};
        };
    }

    void windowPresented() override
    {
        ASSERT_TRUE(
            driveEventLoopUntilWithin([&] { return lab->liveState.get().didFinishActiveSeedLookup; }));
    }

    // Setup finished: the actions, then the Setup row opens the panel.
    void openPanelAfterSetup()
    {
        shell.guidedSetup->isComplete.set(true);
        TessellariumConsumerWindowStateStore::shared().showActionsSection(false);
        lab->refreshSeedAndSavedSetups();
        ASSERT_TRUE(driveEventLoopUntilWithin([&] { return lab->liveState.get().activeSeedExists; }));
        view->refresh();
        click(view, "Setup", "actionRow");
        ASSERT_FALSE(HasFatalFailure());
        view->refresh();
        ASSERT_TRUE(named<QLabel>(view, "Setup and recovery"));
    }

    // Where guided setup's Recover and Continue leave a person on a computer whose checks are done.
    void openPanelToRecover()
    {
        shell.guidedSetup->chooseStart(TessellariumGuidedSetupStore::StartChoice::recoverExisting);
        completedAccessChecks = 4;
        auto& store = TessellariumConsumerWindowStateStore::shared();
        store.showActionsSection(false);
        store.isSeedRecoveryPanelPresented.set(true);
        view->refresh();
        ASSERT_TRUE(named<QLabel>(view, "Recover account"));
    }

    void pass(int seconds)
    {
        for (int second = 0; second < seconds; ++second) {
            clock->clock()->advance(std::chrono::seconds(1));
            drainEventLoop();
        }
    }

    // Turns the loop until `done` while a Recovery Lab run goes on, moving the clock on by `step` now and
    // then, never while a request is with the daemon. A run waits on the program's clock at many steps
    // (a Zira lock held elsewhere is tried again a quarter second later, the history preparation looks
    // every two seconds), and on a loaded machine it may reach such a wait before the state the walk
    // waits for: a still clock would keep it there, and a loop with nothing to do would never wake to
    // look again (a timer gives it a turn).
    bool untilWhileTheRunsClockMoves(const std::function<bool()>& done, std::chrono::milliseconds step)
    {
        if (!awaiting)
            awaiting.emplace();
        auto nextPush = std::chrono::steady_clock::now();
        QTimer turns;
        turns.start(20);
        return driveEventLoopUntilWithin([&] {
            if (done())
                return true;
            if (lab->liveState.get().isRunning && !awaiting->any() &&
                std::chrono::steady_clock::now() >= nextPush) {
                (*clock)->advance(step);
                nextPush = std::chrono::steady_clock::now() + std::chrono::milliseconds(100);
            }
            return false;
        });
    }

    // The requests of this process with the daemon, from the restore's click on.
    std::optional<test::ExchangesAwaitingAnswer> awaiting;

    // Restore selected on that saved setup, up to the history preparation's Cancel.
    void restoreUpToThePreparationsCancel(const TessellariumConsumerSeedArchiveSummary& saved,
                                          const std::function<void()>& afterTheClick = {})
    {
        awaiting.emplace();
        const QString title = QString::fromStdString("Setup " + saved.setupID);
        click(view, "Select " + title);
        ASSERT_FALSE(HasFatalFailure());
        view->refresh();
        click(view, "Restore selected");
        ASSERT_FALSE(HasFatalFailure());
        if (afterTheClick)
            afterTheClick();
        // The saved database's cursor is not in this daemon's history, so the restore prepares it first;
        // the preparation offers Cancel, which stops it before anything private was replaced.
        ASSERT_TRUE(untilWhileTheRunsClockMoves(
            [&] {
                view->refresh();
                return lab->liveState.get().statusDescription ==
                           "Preparing public Ziz3 Oreve history for the saved setup." &&
                       button("Cancel", "cancelSavedSetupRestore");
            },
            std::chrono::milliseconds(250)))
            << lab->liveState.get().statusDescription << " "
            << lab->liveState.get().lastErrorDescription.value_or("");
    }

    // Cancel, and the loop until the restore has ended. The preparation sees the request at its next
    // look, two seconds after its last.
    void cancelThePreparationAndWaitForTheEnd()
    {
        click(view, "Cancel", "cancelSavedSetupRestore");
        ASSERT_FALSE(HasFatalFailure());
        const auto accepted = linesFrom("Recovery Lab");
        EXPECT_TRUE(std::any_of(accepted.begin(), accepted.end(), [](const auto& line) {
            return line.message == "Customer cancelled saved-setup public-history preparation before private "
                                   "state replacement.";
        })) << "the cancel was taken";
        // A preparation that was asking the daemon at the click may have ended already.
        if (lab->liveState.get().isRunning)
            EXPECT_EQ(shownMessage().toStdString(),
                      "Cancelling restore preparation. Your current setup stays active.");
        ASSERT_TRUE(untilWhileTheRunsClockMoves(
            [&] {
                return shownMessage() != "Restore selected setup started." && !lab->liveState.get().isRunning;
            },
            std::chrono::seconds(2)));
        drainEventLoop();
        view->refresh();
    }

    // The panel's result line, or its heading's detail once setup is done (which then carries it).
    QString shownMessage() const
    {
        if (auto* label = named<QLabel>(view, "Recovery message"))
            return label->text();
        auto* detail = named<QLabel>(view, "Setup and recovery detail");
        return detail ? detail->text() : QString();
    }

    // The visible button of that name among the buttons of that object name.
    QPushButton* button(const QString& name, const QString& objectName) const
    {
        for (auto* candidate : view->findChildren<QPushButton*>())
            if (candidate->accessibleName() == name && candidate->objectName() == objectName &&
                candidate->isVisible())
                return candidate;
        return nullptr;
    }

    // A new account's words typed back into the panel and verified there; with `guided`, guided setup
    // holds the window around the panel.
    void verifyNewAccountsWords(bool guided)
    {
        shell.guidedSetup->startNewSetup();
        auto& store = TessellariumConsumerWindowStateStore::shared();
        store.showActionsSection(guided);
        store.isSeedRecoveryPanelPresented.set(true);
        view->refresh();
        auto* entry = showEntry();
        ASSERT_TRUE(entry);
        type(entry, seed);
        // The entry shows that it holds the keyboard: its edge is drawn otherwise than without it.
        const auto edge = [&] {
            const QImage drawn = entry->grab().toImage();
            return drawn.pixel(0, drawn.height() / 2);
        };
        entry->clearFocus();
        drainEventLoop();
        const auto without = edge();
        entry->setFocus(Qt::TabFocusReason);
        drainEventLoop();
        EXPECT_NE(edge(), without) << "nothing shows that the words' entry holds the keyboard";
        // Verify seed pressed from the keyboard, as Tab reaches it.
        auto* verify = button("Verify seed", "verifyEnteredSeed");
        ASSERT_TRUE(verify);
        ASSERT_TRUE(verify->isEnabled());
        verify->setFocus(Qt::TabFocusReason);
        QTest::keyClick(verify, Qt::Key_Space);
        ASSERT_TRUE(driveEventLoopUntilWithin(
            [&] { return shownMessage() == "Tessellarium seed verified locally."; }));
        view->refresh();
        // The pressed button is gone; the keyboard carries on from the row's way on, not from the top of
        // the window.
        auto* continuing = button("Continue", "continueAfterSeedVerification");
        ASSERT_TRUE(continuing);
        EXPECT_FALSE(verify->isVisible());
        EXPECT_EQ(view->window()->focusWidget(), continuing)
            << (view->window()->focusWidget() ? view->window()->focusWidget()->accessibleName().toStdString()
                                              : "nothing");
        // And the person sees it there: the panel's box scrolls to it when it stood below what the box
        // showed.
        drainEventLoop();
        EXPECT_FALSE(continuing->visibleRegion().isEmpty()) << "the keyboard went to a Continue out of sight";
    }

    // The question for a new account, once asked, confirmed: the current setup goes into a saved setup,
    // which commits once the new account's daemon has stored its seed.
    void confirmNewAccount()
    {
        view->refresh();
        auto* box = dialogTitled("Create a new Tessellarium account?");
        ASSERT_TRUE(box);
        click(box, "Create new account");
        ASSERT_FALSE(HasFatalFailure());
        ASSERT_TRUE(driveEventLoopUntilWithin(
            [&] { return lab->listArchiveManifests().size() == 1 && !lab->liveState.get().isRunning; }));
        EXPECT_EQ(readCachedActiveWalletSeed(), kOtherSeed);
        pass(1);
        ASSERT_EQ(TessellariumConsumerWindowStateStore::shared().newAccountCreationPhase.get(),
                  TessellariumNewAccountCreationPhase::idle);
    }

    // Where keeping this computer's seed at the start step led: on to preparing this computer, the
    // choice recorded as given and the seed counted as verified and acknowledged or not, in the store
    // and in the settings a relaunch reads.
    void expectSeedKeptAs(TessellariumGuidedSetupStore::StartChoice choice, bool verified)
    {
        const auto& setup = *shell.guidedSetup;
        EXPECT_EQ(setup.currentStep.get(), TessellariumGuidedSetupStep::macAccess);
        EXPECT_EQ(setup.startChoice.get(), choice);
        EXPECT_EQ(setup.isSeedVerified.get(), verified);
        EXPECT_EQ(setup.isSeedSafetyAcknowledged.get(), verified);
        EXPECT_EQ(shell.settings.boolean(TessellariumGuidedSetupStore::kSeedVerifiedKey), verified);
        EXPECT_EQ(shell.settings.boolean(TessellariumGuidedSetupStore::kSeedSafetyAcknowledgedKey), verified);
    }

    QPlainTextEdit* showEntry()
    {
        click(view, "Show", "seedEntryToggle");
        view->refresh();
        return named<QPlainTextEdit>(view, "Type or paste 12 or 24 Tessellarium words");
    }

    void type(QWidget* field, const std::string& text)
    {
        field->setFocus();
        // Line breaks are keys of their own.
        const auto lines = QString::fromStdString(text).split('\n');
        for (qsizetype i = 0; i < lines.size(); ++i) {
            if (i > 0)
                QTest::keyClick(field, Qt::Key_Return);
            QTest::keyClicks(field, lines[i]);
        }
        drainEventLoop();
        view->refresh();
    }

    QMessageBox* dialogTitled(const QString& title) const
    {
        for (auto* candidate : view->findChildren<QMessageBox*>())
            if (candidate->text() == title && candidate->isVisible())
                return candidate;
        return nullptr;
    }

    // The current setup saved by creating a new account, and the panel opened on the list after setup;
    // the saved row (none: the list lacks it, reported as a failure).
    std::optional<TessellariumConsumerSeedArchiveSummary> setupSavedForANewAccount()
    {
        TessellariumConsumerWindowStateStore::shared().isNewSetupConfirmationPresented.set(true);
        view->refresh();
        auto* box = dialogTitled("Create a new Tessellarium account?");
        EXPECT_TRUE(box);
        if (!box)
            return std::nullopt;
        click(box, "Create new account");
        if (HasFatalFailure())
            return std::nullopt;
        EXPECT_TRUE(driveEventLoopUntilWithin(
            [&] { return lab->listArchiveManifests().size() == 1 && !lab->liveState.get().isRunning; }));
        pass(1);
        openPanelAfterSetup();
        if (HasFatalFailure())
            return std::nullopt;
        const auto setups = lab->savedSetupSummaries();
        const auto saved =
            std::find_if(setups.begin(), setups.end(), [](const auto& s) { return !s.isActiveSetup; });
        EXPECT_NE(saved, setups.end());
        if (saved == setups.end())
            return std::nullopt;
        return *saved;
    }

    std::vector<LogLine> linesFrom(const std::string& source) const
    {
        std::vector<LogLine> lines;
        for (const auto& line : shell.log)
            if (line.source == source)
                lines.push_back(line);
        return lines;
    }

    // No line holds a secret, nor any three of its words in a row: a word list's single words also
    // make up ordinary sentences ("local", "state"), a run of three from the secret does not.
    void expectNoSecretLogged(const std::vector<std::string>& secrets) const
    {
        std::vector<std::string> fragments;
        for (const auto& secret : secrets) {
            fragments.push_back(lowercasedPOSIX(secret));
            const auto words = splitSeedPhraseWords(lowercasedPOSIX(secret));
            for (std::size_t first = 0; first + 3 <= words.size(); ++first)
                fragments.push_back(words[first] + " " + words[first + 1] + " " + words[first + 2]);
        }
        for (const auto& line : shell.log)
            for (const auto& fragment : fragments)
                EXPECT_EQ(lowercasedPOSIX(line.message).find(fragment), std::string::npos) << line.message;
    }
};

} // namespace

// Once setup is done, the Setup row opens the panel; the current seed is revealed, copied, and given
// its password-protected 24-word form, which opens again with the password to the same seed.
TEST_F(SetupRecoveryPanelWalk, TheCurrentSeedIsRevealedCopiedAndProtectedFromThePanel)
{
    openPanelAfterSetup();
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_TRUE(named<QLabel>(view, "Saved securely on this computer"));
    EXPECT_FALSE(named<QLabel>(view, "Recovery words"));

    EXPECT_FALSE(named<QPushButton>(view, "Copy seed")) << "the words are not revealed yet";

    click(view, "Show", "currentSeedToggle");
    ASSERT_FALSE(HasFatalFailure());
    view->refresh();
    auto* words = named<QLabel>(view, "Recovery words");
    ASSERT_TRUE(words);
    EXPECT_EQ(words->text().toStdString(), uppercasedPOSIX(seed));
    EXPECT_EQ(shownMessage(),
              "Current Tessellarium seed is visible on this computer. Keep the screen private.");

    QGuiApplication::clipboard()->setText("something else");
    click(view, "Copy seed", "copyCurrentSeed");
    EXPECT_EQ(QGuiApplication::clipboard()->text().toStdString(), uppercasedPOSIX(seed));
    EXPECT_EQ(shownMessage(), "Tessellarium seed copied. Other apps may read clipboard contents.");

    click(view, "Protect seed", "protectSeedToggle");
    view->refresh();
    ASSERT_TRUE(named<QPushButton>(view, "Hide protection"));
    auto* password = named<QLineEdit>(view, "Password");
    auto* confirmation = named<QLineEdit>(view, "Confirm password");
    ASSERT_TRUE(password && confirmation);
    EXPECT_EQ(password->echoMode(), QLineEdit::Password);
    auto* create = named<QPushButton>(view, "Create 24 words");
    ASSERT_TRUE(create);
    type(password, "1234567");
    type(confirmation, "1234567");
    EXPECT_FALSE(create->isEnabled());
    EXPECT_FALSE(named<QPushButton>(view, "Copy 24 words"));
    password->clear();
    confirmation->clear();
    type(password, "correct horse");
    type(confirmation, "correct horse");
    ASSERT_TRUE(create->isEnabled());
    click(view, "Create 24 words");
    ASSERT_FALSE(HasFatalFailure());
    // The fields are emptied at once; the words come from a worker.
    EXPECT_TRUE(password->text().isEmpty());
    EXPECT_TRUE(confirmation->text().isEmpty());
    ASSERT_TRUE(driveEventLoopUntilWithin([&] {
        view->refresh();
        return named<QPushButton>(view, "Copy 24 words") != nullptr;
    }));
    EXPECT_EQ(shownMessage(), "Protected 24-word seed created and verified. The active seed did not change.");
    EXPECT_EQ(shell.guidedSetup->verifiedSeedRecordKind.get(),
              TessellariumSeedRecordKind::passwordProtected);
    click(view, "Copy 24 words");
    const std::string protectedWords = QGuiApplication::clipboard()->text().toStdString();
    EXPECT_EQ(splitSeedPhraseWords(protectedWords).size(), 24u);
    EXPECT_EQ(normalizedSeedPhrase(TessellariumProtectedSeed::unprotect(protectedWords, "correct horse")),
              seed);
    EXPECT_EQ(readCachedActiveWalletSeed(), seed) << "the active seed stays";

    // Hidden, the words and the protected form go from the panel.
    click(view, "Hide", "currentSeedToggle");
    view->refresh();
    EXPECT_FALSE(named<QLabel>(view, "Recovery words"));
    EXPECT_FALSE(named<QPushButton>(view, "Copy 24 words"));
    expectNoSecretLogged({seed, protectedWords});
}

// Recovering an existing account: the words are typed into the entry, which shows them in capitals and
// counts them; Recover account becomes possible only with 12 valid words, sends them in their one
// normalised form and shows what the background recovery answers.
TEST_F(SetupRecoveryPanelWalk, TwelveTypedWordsStartTheRecoveryThroughTheCoordinator)
{
    openPanelToRecover();
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_FALSE(named<QLabel>(view, "Saved securely on this computer"))
        << "another account's seed is not shown";
    auto* recover = named<QPushButton>(view, "Recover account");
    ASSERT_TRUE(recover);
    EXPECT_FALSE(recover->isEnabled());
    EXPECT_EQ(recover->toolTip(), "Recover the Tessellarium account represented by the entered seed.");
    auto* entry = showEntry();
    ASSERT_TRUE(entry);
    type(entry, "legal  winner thank\nyear wave");
    EXPECT_EQ(entry->toPlainText(), "LEGAL  WINNER THANK\nYEAR WAVE");
    EXPECT_EQ(named<QLabel>(view, "Seed entry status")->text(), "5 of 12 words entered");
    EXPECT_FALSE(recover->isEnabled());
    type(entry, " sausage worth useful legal winner thank yellow  ");
    EXPECT_EQ(named<QLabel>(view, "Seed entry status")->text(), "Valid 12-word seed entered locally");
    ASSERT_TRUE(recover->isEnabled());

    click(view, "Recover account");
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(
        driveEventLoopUntilWithin([&] { return shownMessage() != "Checking the Tessellarium seed."; }));
    // The words were resolved and handed to the coordinator, whose answer is the panel's line: the
    // submission's own sentence or one of its notices.
    std::vector<QString> answers{"Recovery continues automatically while you finish setup."};
    for (const auto kind : {TessellariumSeedRecoveryNoticeKind::alreadyContinuing,
                            TessellariumSeedRecoveryNoticeKind::waitingForCheckpoint,
                            TessellariumSeedRecoveryNoticeKind::waitingForZiz3Oreve,
                            TessellariumSeedRecoveryNoticeKind::noCheckpoint,
                            TessellariumSeedRecoveryNoticeKind::restoreFailed})
        answers.push_back(
            QString::fromStdString(seedRecoveryNoticeText(kind, TessellariumLanguage::english)));
    EXPECT_NE(std::find(answers.begin(), answers.end(), shownMessage()), answers.end())
        << shownMessage().toStdString();
    EXPECT_TRUE(linesFrom("Setup Recovery").empty());
    expectNoSecretLogged({kOtherSeed});
}

// Words that cannot be opened (24 protected words with the wrong password) say so in one sentence and
// one log line without the words, and change nothing: the seed, the setup and the typed words stay.
TEST_F(SetupRecoveryPanelWalk, ProtectedWordsWithTheWrongPasswordChangeNothing)
{
    openPanelToRecover();
    ASSERT_FALSE(HasFatalFailure());
    auto* entry = showEntry();
    ASSERT_TRUE(entry);
    const std::string protectedWords = protectedFormOf(kOtherSeed, "correct horse");
    type(entry, lowercasedPOSIX(protectedWords));
    EXPECT_EQ(named<QLabel>(view, "Seed entry status")->text(), "Protected 24-word seed entered locally");
    auto* recover = named<QPushButton>(view, "Recover account");
    ASSERT_TRUE(recover);
    EXPECT_FALSE(recover->isEnabled()) << "no password yet";
    auto* password = named<QLineEdit>(view, "Protected-seed password");
    ASSERT_TRUE(password);
    EXPECT_EQ(password->echoMode(), QLineEdit::Password);
    type(password, "wrong horse");
    ASSERT_TRUE(recover->isEnabled());
    click(view, "Recover account");
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(
        driveEventLoopUntilWithin([&] { return shownMessage() != "Checking the Tessellarium seed."; }));
    EXPECT_EQ(shownMessage(), "Tessellarium could not open these recovery words. Check them and try again.");
    const auto lines = linesFrom("Setup Recovery");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].kind, "error");
    EXPECT_TRUE(lines[0].message.starts_with("Entered seed validation failed before local state changed: "))
        << lines[0].message;
    EXPECT_FALSE(shell.guidedSetup->isSeedRecoverySubmitted.get());
    EXPECT_EQ(readCachedActiveWalletSeed(), seed);
    EXPECT_EQ(TessellariumConsumerWindowStateStore::shared().recoverySeedInput.get(), protectedWords);
    EXPECT_TRUE(TessellariumConsumerWindowStateStore::shared().isSeedRecoveryPanelPresented.get());
    expectNoSecretLogged({protectedWords, "wrong horse"});
}

// Before this computer is prepared, Recover account sends the person to the access step and keeps the
// words from going anywhere.
TEST_F(SetupRecoveryPanelWalk, RecoveringBeforeTheComputerIsPreparedGoesToTheAccessStep)
{
    openPanelToRecover();
    ASSERT_FALSE(HasFatalFailure());
    completedAccessChecks = 3;
    auto* entry = showEntry();
    ASSERT_TRUE(entry);
    type(entry, kOtherSeed);
    click(view, "Recover account");
    ASSERT_FALSE(HasFatalFailure());
    view->refresh();
    EXPECT_EQ(shell.guidedSetup->currentStep.get(), TessellariumGuidedSetupStep::macAccess);
    auto& store = TessellariumConsumerWindowStateStore::shared();
    EXPECT_FALSE(store.isSeedRecoveryPanelPresented.get());
    EXPECT_TRUE(store.recoverySeedInput.get().empty()) << "leaving the panel forgets the typed words";
    EXPECT_TRUE(entry->toPlainText().isEmpty()) << "the hidden entry holds none of them either";
    auto* result = named<QLabel>(view, "Computer access message");
    ASSERT_TRUE(result);
    EXPECT_EQ(result->text(),
              "Finish the required highlighted computer access items. This page rechecks automatically.");
    EXPECT_NE(shownMessage(), "Checking the Tessellarium seed.");
}

namespace {

// A computer whose preparation fails, with no checklist on screen to tell how it went.
struct FailingPreparationWalk : SetupRecoveryPanelWalk {
    void composeServices(TessellariumAppServices& services) override
    {
        SetupRecoveryPanelWalk::composeServices(services);
        services.computerAccess.prepare = [](std::stop_token) -> QCoro::Task<void> {
            throw std::runtime_error("The launcher folder could not be written.");
            co_return;
        };
    }
};

} // namespace

// Prepare's failure is said in the step's own sentence, in the person's words, and the cause goes to
// the log, rather than the raw error under the card.
TEST_F(FailingPreparationWalk, APreparationThatFailsWithoutAChecklistSaysToRecheck)
{
    shell.guidedSetup->chooseStart(TessellariumGuidedSetupStore::StartChoice::reuseCurrent);
    shell.guidedSetup->currentStep.set(TessellariumGuidedSetupStep::macAccess);
    view->refresh();
    click(view, "Prepare computer", "guidedSetupButton");
    ASSERT_FALSE(HasFatalFailure());
    auto* result = named<QLabel>(view, "Computer access message");
    ASSERT_TRUE(result);
    ASSERT_TRUE(driveEventLoopUntilWithin([&] {
        view->refresh();
        return result->text() != "Preparing Tessellarium on this computer.";
    }));
    EXPECT_EQ(result->text(), "Tessellarium could not finish computer setup. Try Recheck.");
    const auto logged = std::find_if(shell.log.begin(), shell.log.end(), [](const LogLine& line) {
        return line.source == "Mac setup" && line.kind == "error";
    });
    ASSERT_NE(logged, shell.log.end());
    EXPECT_EQ(logged->message,
              "Consumer Mac setup preparation failed: The launcher folder could not be written.");
}

// A new account's words are confirmed by typing them back; then the safety question is answered and
// Continue goes on to the recovery step.
TEST_F(SetupRecoveryPanelWalk, ANewAccountsWordsAreVerifiedThenTheirSafetyAcknowledged)
{
    shell.guidedSetup->startNewSetup();
    auto& store = TessellariumConsumerWindowStateStore::shared();
    store.showActionsSection(false);
    store.isSeedRecoveryPanelPresented.set(true);
    view->refresh();
    ASSERT_TRUE(named<QLabel>(view, "Verify recovery"));
    auto* verify = named<QPushButton>(view, "Verify seed");
    ASSERT_TRUE(verify);
    EXPECT_FALSE(verify->isEnabled());
    EXPECT_EQ(named<QPushButton>(view, "Back")->toolTip(),
              "Return to the Recovery step without changing the seed.");
    EXPECT_FALSE(named<QPushButton>(view, "I understand · I saved these words"));

    // Another account's words do not verify this one.
    auto* entry = showEntry();
    ASSERT_TRUE(entry);
    type(entry, kAbandonSeed);
    click(view, "Verify seed");
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(driveEventLoopUntilWithin(
        [&] { return shownMessage() != "Verifying the Tessellarium seed locally."; }));
    EXPECT_EQ(shownMessage(),
              "Tessellarium could not verify these recovery words. Check them and try again.");
    ASSERT_EQ(linesFrom("Setup Recovery").size(), 1u);
    EXPECT_TRUE(linesFrom("Setup Recovery")[0].message.starts_with("Entered seed verification failed: "));
    EXPECT_FALSE(shell.guidedSetup->isSeedVerified.get());

    store.recoverySeedInput.set(std::string());
    view->refresh();
    type(entry, seed);
    click(view, "Verify seed");
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(
        driveEventLoopUntilWithin([&] { return shownMessage() == "Tessellarium seed verified locally."; }));
    view->refresh();
    EXPECT_EQ(shell.guidedSetup->verifiedSeedRecordKind.get(),
              TessellariumSeedRecordKind::standard);
    auto* acknowledge = named<QPushButton>(view, "I understand · I saved these words");
    ASSERT_TRUE(acknowledge);
    click(view, "I understand · I saved these words");
    view->refresh();
    EXPECT_EQ(shownMessage(), "Recovery safety confirmed. Keep the saved words away from this computer.");
    auto* saved = named<QPushButton>(view, "Saved safely off this computer");
    ASSERT_TRUE(saved);
    EXPECT_FALSE(saved->isEnabled());

    // A new setup still at the access step goes back there.
    click(view, "Continue");
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_FALSE(store.isSeedRecoveryPanelPresented.get());
    EXPECT_EQ(shell.guidedSetup->currentStep.get(), TessellariumGuidedSetupStep::macAccess);
    EXPECT_TRUE(store.recoverySeedInput.get().empty());
    expectNoSecretLogged({seed, kAbandonSeed});
}

// The panel's Continue does not wait for the safety question: a person who verified the words and went
// on without answering it answers it on the recovery step, whose Finish waits for it, and finishes.
TEST_F(SetupRecoveryPanelWalk, AVerifiedNewAccountsSafetyUnansweredInThePanelIsAnsweredOnTheRecoveryStep)
{
    // Guided setup holds the window, as a first start's Create new leaves it.
    verifyNewAccountsWords(true);
    ASSERT_FALSE(HasFatalFailure());
    auto& store = TessellariumConsumerWindowStateStore::shared();
    click(view, "Continue");
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_FALSE(store.isSeedRecoveryPanelPresented.get());
    // The steps between are walked elsewhere; the person is now at the last one.
    shell.guidedSetup->setCurrentStep(TessellariumGuidedSetupStep::recovery);
    view->refresh();

    ASSERT_TRUE(named<QLabel>(view, "Setup step detail"));
    EXPECT_EQ(named<QLabel>(view, "Setup step detail")->text(),
              "Confirm the recovery words are private and saved away from this computer.");
    auto* finish = button("Finish", "guidedSetupButton");
    ASSERT_TRUE(finish);
    EXPECT_FALSE(finish->isEnabled());
    EXPECT_EQ(finish->toolTip(), "Confirm that the recovery words are saved safely away from this computer.");
    auto* acknowledge = button("I understand · I saved these words", "acknowledgeRecoverySafety");
    ASSERT_TRUE(acknowledge) << "the step asks for the answer Finish waits for and offers no way to give it";
    EXPECT_TRUE(acknowledge->isEnabled());
    EXPECT_EQ(acknowledge->toolTip(),
              "Confirm the recovery words are private and saved away from this computer.");
    // Answered from the keyboard, as Tab reaches it.
    acknowledge->setFocus(Qt::TabFocusReason);
    QTest::keyClick(acknowledge, Qt::Key_Space);
    view->refresh();

    EXPECT_TRUE(shell.guidedSetup->isSeedSafetyAcknowledged.get());
    EXPECT_TRUE(shell.settings.boolean(TessellariumGuidedSetupStore::kSeedSafetyAcknowledgedKey));
    EXPECT_FALSE(button("I understand · I saved these words", "acknowledgeRecoverySafety"));
    EXPECT_EQ(shownMessage(), "Recovery safety confirmed. Keep the saved words away from this computer.");
    finish = button("Finish", "guidedSetupButton");
    ASSERT_TRUE(finish);
    EXPECT_TRUE(finish->isEnabled());
    EXPECT_EQ(finish->toolTip(), "Finish setup with full Tessellarium features available.");
    // The answer went with its card; the keyboard carries on from Finish, not from the top of the window.
    EXPECT_EQ(view->window()->focusWidget(), finish)
        << (view->window()->focusWidget() ? view->window()->focusWidget()->accessibleName().toStdString()
                                          : "nothing");
    expectNoSecretLogged({seed});
}

namespace {

// The panel's scroll view, as the window shows it in `language`.
QScrollArea* panelScroll(QWidget* view, TessellariumLanguage language = TessellariumLanguage::english)
{
    const QString name = QString::fromStdString(
        localizedString("consumer.recovery.panel.name", "Setup and recovery panel", language));
    QScrollArea* scroll = nullptr;
    for (auto* candidate : view->findChildren<QScrollArea*>())
        if (candidate->isVisible() && candidate->parentWidget() &&
            candidate->parentWidget()->accessibleName() == name)
            scroll = candidate;
    return scroll;
}

// What the panel's content needs at the least fits beside its scroll bar, so it never scrolls sideways
// and no control is cut at its right edge.
void expectPanelFitsItsWidth(QScrollArea* scroll)
{
    EXPECT_LE(scroll->widget()->minimumSizeHint().width(), scroll->viewport()->width());
    EXPECT_FALSE(scroll->horizontalScrollBar()->isVisible());
    for (auto* button : scroll->widget()->findChildren<QPushButton*>()) {
        if (!button->isVisibleTo(scroll->widget()))
            continue;
        const int right = button->mapTo(scroll->widget(), QPoint(button->width(), 0)).x();
        EXPECT_LE(right, scroll->viewport()->width()) << button->accessibleName().toStdString();
    }
}

} // namespace

// Once the verified words bring the safety card, the panel scrolls up and down only: its content
// fits the width beside the scroll bar, so no control is cut at the panel's right edge.
TEST_F(SetupRecoveryPanelWalk, AVerifiedNewAccountsPanelScrollsWithoutCuttingItsControlsAtTheRight)
{
    verifyNewAccountsWords(false);
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(named<QPushButton>(view, "I understand · I saved these words"));
    QScrollArea* scroll = panelScroll(view);
    ASSERT_TRUE(scroll);
    drainEventLoop();
    // The words, the entry and the safety card are more than the panel's height: it scrolls.
    QApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
    drainEventLoop();
    ASSERT_TRUE(scroll->verticalScrollBar()->isVisible());
    expectPanelFitsItsWidth(scroll);
}

// While the panel's box holds the keyboard its ring is drawn in a band round the content, where it
// crosses nothing: the cards' titles, glyphs and buttons reach the box's edges, and a ring drawn over
// the box went across them.
TEST_F(SetupRecoveryPanelWalk, TheScrollingPanelsKeyboardRingLiesOutsideItsContent)
{
    verifyNewAccountsWords(true);
    ASSERT_FALSE(HasFatalFailure());
    QScrollArea* scroll = panelScroll(view);
    ASSERT_TRUE(scroll);
    QApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
    drainEventLoop();
    ASSERT_TRUE(scroll->verticalScrollBar()->isVisible());
    // Reached by the keyboard: Shift+Tab from the controls inside it, back to the box itself.
    for (int press = 0; press < 40 && QApplication::focusWidget() != scroll; ++press) {
        ASSERT_TRUE(QApplication::focusWidget());
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Backtab);
        drainEventLoop();
    }
    ASSERT_EQ(QApplication::focusWidget(), scroll) << "Shift+Tab does not reach the panel's box";
    // The box and a band of four points round it, as its card draws them.
    QWidget* card = scroll->parentWidget();
    ASSERT_TRUE(card);
    const QRect around = scroll->geometry().adjusted(-4, -4, 4, 4).intersected(card->rect());
    const QImage ringed = card->grab(around).toImage();
    scroll->clearFocus();
    drainEventLoop();
    const QImage plain = card->grab(around).toImage();
    ASSERT_EQ(ringed.size(), plain.size());
    const double ratio = ringed.devicePixelRatio();
    // The box's content, where it stands in the grabbed band.
    const QRect content = scroll->geometry().translated(-around.topLeft());
    int drawn = 0;
    int acrossContent = 0;
    for (int y = 0; y < ringed.height(); ++y)
        for (int x = 0; x < ringed.width(); ++x) {
            if (ringed.pixel(x, y) == plain.pixel(x, y))
                continue;
            ++drawn;
            if (content.intersects(QRect(int(x / ratio), int(y / ratio), 1, 1)))
                ++acrossContent;
        }
    // The ring goes all round: its four sides at the least.
    EXPECT_GE(drawn, 2 * (scroll->width() + scroll->height()))
        << "nothing shows that the box holds the keyboard";
    EXPECT_EQ(acrossContent, 0) << "of " << drawn << " points of the ring, inside the box at " << content.x()
                                << "," << content.y() << " " << content.width() << "x" << content.height();
}

// Once the words are verified, Tab goes through the card as it stands: from the words' entry to the
// safety answer below it, then to the row's buttons under that.
TEST_F(SetupRecoveryPanelWalk, AfterTheWordsAreVerifiedTabGoesFromTheEntryToTheSafetyAnswerThenTheButtons)
{
    verifyNewAccountsWords(true);
    ASSERT_FALSE(HasFatalFailure());
    auto* entry = named<QPlainTextEdit>(view, "Type or paste 12 or 24 Tessellarium words");
    auto* acknowledge = button("I understand · I saved these words", "acknowledgeRecoverySafety");
    auto* back = button("Back", "backFromSeedSetup");
    auto* continuing = button("Continue", "continueAfterSeedVerification");
    ASSERT_TRUE(entry && acknowledge && back && continuing);
    entry->setFocus(Qt::TabFocusReason);
    drainEventLoop();
    std::vector<QWidget*> stops;
    for (int press = 0; press < 20 && QApplication::focusWidget() != continuing; ++press) {
        ASSERT_TRUE(QApplication::focusWidget());
        // A Tab in the words' entry moves on rather than typing one.
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
        drainEventLoop();
        stops.push_back(QApplication::focusWidget());
    }
    const auto at = [&](QWidget* widget) {
        return std::find(stops.begin(), stops.end(), widget) - stops.begin();
    };
    std::string walked;
    for (auto* stop : stops)
        walked += (stop ? stop->accessibleName().toStdString() : std::string("nothing")) + " | ";
    ASSERT_LT(at(continuing), std::ptrdiff_t(stops.size())) << walked;
    EXPECT_LT(at(acknowledge), at(back)) << walked;
    EXPECT_LT(at(back), at(continuing)) << walked;
}

// A saved setup is selected, armed for deletion and deleted from the panel; the current setup stays.
TEST_F(SetupRecoveryPanelWalk, ASavedSetupIsSelectedThenDeletedInTwoSteps)
{
    TessellariumConsumerWindowStateStore::shared().isNewSetupConfirmationPresented.set(true);
    confirmNewAccount();
    ASSERT_FALSE(HasFatalFailure());
    // The new account's words are shown in the panel for writing down.
    ASSERT_TRUE(named<QLabel>(view, "Recovery words"));
    EXPECT_EQ(named<QLabel>(view, "Recovery words")->text().toStdString(), uppercasedPOSIX(kOtherSeed));
    openPanelAfterSetup();
    ASSERT_FALSE(HasFatalFailure());
    const auto setups = lab->savedSetupSummaries();
    const auto saved =
        std::find_if(setups.begin(), setups.end(), [](const auto& s) { return !s.isActiveSetup; });
    ASSERT_NE(saved, setups.end());
    ASSERT_TRUE(saved->canRestore);
    const QString title = QString::fromStdString("Setup " + saved->setupID);
    ASSERT_TRUE(named<QLabel>(view, title));
    // The list of setups, each with its date, balance line and two buttons, fits the panel's width as
    // the rest does: a row asked for its whole detail line and pushed the options' buttons past the edge.
    {
        SCOPED_TRACE("the saved setups listed");
        QScrollArea* scroll = panelScroll(view);
        ASSERT_TRUE(scroll);
        QApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
        drainEventLoop();
        expectPanelFitsItsWidth(scroll);
        scroll->widget()->grab();
        for (const QString option : {"Restore selected", "Reset Tessellarium"}) {
            auto* pill = named<QPushButton>(view, option);
            ASSERT_TRUE(pill);
            EXPECT_EQ(pill->text(), option.toUpper()) << "the title is cut";
        }
    }

    auto* restore = named<QPushButton>(view, "Restore selected");
    ASSERT_TRUE(restore);
    EXPECT_FALSE(restore->isEnabled());
    EXPECT_EQ(restore->toolTip(), "Select a saved setup below first. Selection does not restore it.");
    EXPECT_FALSE(named<QPushButton>(view, "Delete " + title)->isEnabled()) << "select it first";

    click(view, "Select " + title);
    ASSERT_FALSE(HasFatalFailure());
    view->refresh();
    EXPECT_EQ(shownMessage(),
              "Saved setup selected. Nothing has changed yet. Click Restore selected to load it.");
    EXPECT_TRUE(named<QPushButton>(view, "Restore selected")->isEnabled());
    EXPECT_TRUE(named<QPushButton>(view, "Selected " + title));
    // The rows' small buttons say their whole captions, drawn smaller where they need to be: a
    // selected row's "Selected" came out as "Sele…".
    const auto expectCaptionsWhole = [&](std::initializer_list<std::pair<QString, QString>> captions) {
        QApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
        drainEventLoop();
        panelScroll(view)->widget()->grab();
        for (const auto& [name, caption] : captions) {
            auto* button = named<QPushButton>(view, name);
            ASSERT_TRUE(button) << name.toStdString();
            EXPECT_EQ(button->text().toStdString(), caption.toStdString()) << name.toStdString();
        }
    };
    expectCaptionsWhole({{"Selected " + title, "Selected"}, {"Delete " + title, "Delete"}});

    click(view, "Delete " + title);
    ASSERT_FALSE(HasFatalFailure());
    view->refresh();
    EXPECT_TRUE(
        shownMessage().startsWith("Confirm permanently deletes this saved setup and its archived seed"));
    expectCaptionsWhole({{"Selected " + title, "Selected"}, {"Confirm " + title, "Confirm"}});
    EXPECT_EQ(lab->listArchiveManifests().size(), 1u) << "nothing deleted before Confirm";
    click(view, "Confirm " + title);
    ASSERT_FALSE(HasFatalFailure());
    view->refresh();
    EXPECT_EQ(shownMessage(),
              "Saved setup and its archived seed were deleted from this computer. The current seed "
              "and remote protected data were not deleted.");
    EXPECT_TRUE(lab->listArchiveManifests().empty());
    EXPECT_FALSE(named<QLabel>(view, title));
    EXPECT_EQ(readCachedActiveWalletSeed(), kOtherSeed);
    EXPECT_FALSE(TessellariumConsumerWindowStateStore::shared().selectedSeedArchivePath.get());
}

namespace {

// The panel in a language the program ships, chosen once the saved setup is made (in English, whose
// confirmation the walk answers by name), as a person chooses it in the picker.
struct SavedSetupRowsInALanguage : SetupRecoveryPanelWalk,
                                   ::testing::WithParamInterface<TessellariumLanguage> {
    std::optional<ChosenLanguage> chosen;

    void SetUp() override
    {
        chosen.emplace(shell, TessellariumLanguage::english);
        SetupRecoveryPanelWalk::SetUp();
    }

    QString translated(const char* key, const char* english) const
    {
        return QString::fromStdString(localizedString(key, english, GetParam()));
    }
};

std::string savedSetupRowLanguageName(const ::testing::TestParamInfo<TessellariumLanguage>& info)
{
    std::string name(info.param.rawValue());
    std::replace(name.begin(), name.end(), '-', '_');
    return name;
}

} // namespace

// A saved setup's row says its whole detail, the date with its time, that its balance is checked after
// a restore and, once selected, that it is selected, on as many lines as the room between the icon and
// the buttons needs, and its hover help says when TP Credits are checked; the active row's detail is
// whole too. (The suite runs again at twice the scale.) The saved row's detail was one line cut to
// "Saved 1/1/25 12:0…", the short style where the medium one belongs.
TEST_P(SavedSetupRowsInALanguage, ASavedSetupsDetailIsReadWholeOnTheLinesItNeeds)
{
    // The second run draws on a screen of two device pixels a point.
    if (const char* expected = std::getenv("TESS_EXPECTED_DEVICE_PIXEL_RATIO"))
        ASSERT_DOUBLE_EQ(view->window()->devicePixelRatioF(), std::atof(expected));
    const auto saved = setupSavedForANewAccount();
    ASSERT_TRUE(saved);
    chosen->store.select(GetParam());
    drainEventLoop();
    view->refresh();
    const QString title = QString::fromStdString(
        fillFormat(localizedString("consumer.recovery.saved-setups.setup-id", "Setup %@", GetParam()),
                   {saved->setupID}));
    click(view, translated("consumer.recovery.saved-setups.select", "Select") + " " + title);
    ASSERT_FALSE(HasFatalFailure());
    view->refresh();
    ASSERT_TRUE(named<QPushButton>(view, translated("consumer.recovery.saved-setups.selected", "Selected") +
                                             " " + title))
        << "the row is not selected";
    QScrollArea* scroll = panelScroll(view, GetParam());
    ASSERT_TRUE(scroll);
    for (int pass = 0; pass < 3; ++pass) {
        QApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
        drainEventLoop();
        (void)scroll->widget()->grab();
    }
    expectPanelFitsItsWidth(scroll);

    // The date is the medium one with the short time, as the windows' other dates: in English the
    // month by its short name, never the short style's "1/4/27".
    const QString date = QString::fromStdString(formatDateTime(saved->createdAt, GetParam()));
    if (GetParam() == TessellariumLanguage::english) {
        const QDateTime at =
            QDateTime::fromMSecsSinceEpoch(
                std::chrono::duration_cast<std::chrono::milliseconds>(saved->createdAt.time_since_epoch())
                    .count())
                .toLocalTime();
        EXPECT_TRUE(
            date.contains(QLocale(QLocale::English).monthName(at.date().month(), QLocale::ShortFormat)))
            << date.toStdString();
    }
    const QString savedDetail =
        QStringList{QString::fromStdString(fillFormat(
                        localizedString("consumer.recovery.saved-setups.saved-date", "Saved %@", GetParam()),
                        {date.toStdString()})),
                    translated("consumer.recovery.saved-setups.balance-after-restore",
                               "Balance refreshes after restore"),
                    translated("consumer.recovery.saved-setups.selected", "Selected")}
            .join(QString::fromUtf8(" \u2022 "));
    int rows = 0;
    bool savedRowSeen = false;
    for (auto* detail : scroll->widget()->findChildren<QLabel*>("savedSetupDetail")) {
        if (!detail->isVisibleTo(scroll->widget()))
            continue;
        ++rows;
        const std::string text = detail->text().toStdString();
        SCOPED_TRACE(text);
        EXPECT_FALSE(detail->text().contains(QString::fromUtf8("\u2026"))) << "cut";
        // Every line it takes at its width is drawn inside it, and it stays clear of the row's buttons
        // and inside the row.
        const QRect room = detail->contentsRect();
        const int drawn = detail->fontMetrics()
                              .boundingRect(QRect(0, 0, room.width(), 100000),
                                            Qt::AlignLeft | Qt::AlignTop | Qt::TextWordWrap, detail->text())
                              .height();
        EXPECT_LE(drawn, room.height()) << "in " << room.width() << " by " << room.height();
        auto* row = detail->parentWidget();
        EXPECT_LE(detail->geometry().bottom(), row->contentsRect().bottom());
        for (auto* button : row->findChildren<QPushButton*>())
            EXPECT_LE(detail->geometry().right(), button->geometry().left())
                << button->accessibleName().toStdString();
        if (detail->text() == savedDetail) {
            savedRowSeen = true;
            EXPECT_EQ(detail->toolTip().toStdString(),
                      translated("consumer.recovery.saved-setups.saved-balance-help",
                                 "TP Credits are checked only after this saved setup is restored.")
                          .toStdString());
        } else {
            EXPECT_TRUE(detail->text().startsWith(
                translated("consumer.recovery.saved-setups.active-on-mac", "Active on this Mac")));
            EXPECT_EQ(detail->toolTip().toStdString(),
                      translated("consumer.recovery.saved-setups.active-balance-help",
                                 "This balance comes from the currently verified Tessellarium account.")
                          .toStdString());
        }
    }
    EXPECT_EQ(rows, 2) << "the active setup and the saved one";
    EXPECT_TRUE(savedRowSeen) << "no row reads " << savedDetail.toStdString();
}

INSTANTIATE_TEST_SUITE_P(ShippedLanguages, SavedSetupRowsInALanguage,
                         ::testing::Values(TessellariumLanguage::english, TessellariumLanguage::spanish,
                                           TessellariumLanguage::brazilianPortuguese,
                                           TessellariumLanguage::japanese,
                                           TessellariumLanguage::simplifiedChinese),
                         savedSetupRowLanguageName);

// The setup command that shows the recovery archive opens the newest saved setup's folder with the
// desktop, and opens nothing while there is none.
TEST_F(SetupRecoveryPanelWalk, ShowingTheRecoveryArchiveOpensTheNewestSavedSetupsFolder)
{
    auto* panel = first<TessellariumSetupRecoveryPanel>(view);
    ASSERT_TRUE(panel);
    ASSERT_FALSE(lab->liveState.get().latestArchivePath);
    EXPECT_TRUE(panel->dispatcher().perform("tessellarium_consumer_show_recovery_archive"));
    drainEventLoop();
    EXPECT_TRUE(opened.empty());

    // A new account saves the current setup first.
    TessellariumConsumerWindowStateStore::shared().isNewSetupConfirmationPresented.set(true);
    confirmNewAccount();
    ASSERT_FALSE(HasFatalFailure());
    lab->refreshSeedAndSavedSetups();
    ASSERT_TRUE(
        driveEventLoopUntilWithin([&] { return lab->liveState.get().latestArchivePath.has_value(); }));
    const auto archive = *lab->liveState.get().latestArchivePath;
    EXPECT_TRUE(panel->dispatcher().perform("tessellarium_consumer_show_recovery_archive"));
    drainEventLoop();
    EXPECT_EQ(opened, std::vector<QUrl>{QUrl::fromLocalFile(QString::fromStdString(archive))});
    EXPECT_TRUE(std::filesystem::is_directory(archive)) << archive;
}

// A new account is made from the start step, and Back returns there before its words were verified.
// This computer now holds a seed, so Use current account is offered: keeping that seed goes on with the
// new account, whose words the recovery step still asks for; Finish is not offered before they are
// verified, and waits for their safe keeping after.
TEST_F(SetupRecoveryPanelWalk, KeepingANewAccountsSeedBeforeItsWordsAreVerifiedStillAsksForThem)
{
    auto& setup = *shell.guidedSetup;
    completedAccessChecks = 4;
    view->refresh();
    click(view, "New account", "guidedSetupButton");
    ASSERT_FALSE(HasFatalFailure());
    confirmNewAccount();
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_EQ(setup.currentStep.get(), TessellariumGuidedSetupStep::macAccess);
    ASSERT_FALSE(setup.isSeedVerified.get());

    // Back to the start step, where the seed this computer now holds can be kept.
    // The panel shows the new words; its Back leaves it for guided setup's step card, which the
    // person was walking (not for the actions, with only their Setup row leading back to it).
    click(view, "Back", "backFromSeedSetup");
    ASSERT_FALSE(HasFatalFailure());
    view->refresh();
    ASSERT_TRUE(named<QLabel>(view, "Setup step detail"));
    EXPECT_FALSE(button("Setup", "actionRow"));
    click(view, "Back", "guidedSetupButton");
    ASSERT_FALSE(HasFatalFailure());
    view->refresh();
    ASSERT_EQ(setup.currentStep.get(), TessellariumGuidedSetupStep::start);
    click(view, "Use current account", "guidedSetupButton");
    ASSERT_FALSE(HasFatalFailure());
    view->refresh();
    expectSeedKeptAs(TessellariumGuidedSetupStore::StartChoice::newTessellarium, false);

    // The steps between are walked elsewhere; the person is now at the last one, which asks for the
    // words and offers no Finish.
    setup.setCurrentStep(TessellariumGuidedSetupStep::recovery);
    view->refresh();
    ASSERT_TRUE(named<QLabel>(view, "Setup step detail"));
    EXPECT_EQ(named<QLabel>(view, "Setup step detail")->text(),
              "Click Show and verify seed, confirm the words, then continue.");
    EXPECT_FALSE(button("Finish", "guidedSetupButton"));
    ASSERT_TRUE(button("Show and verify seed", "guidedSetupButton"));
    click(view, "Show and verify seed", "guidedSetupButton");
    ASSERT_FALSE(HasFatalFailure());
    view->refresh();
    ASSERT_TRUE(named<QLabel>(view, "Verify recovery"));
    auto* entry = showEntry();
    ASSERT_TRUE(entry);
    type(entry, kOtherSeed);
    click(view, "Verify seed");
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(
        driveEventLoopUntilWithin([&] { return shownMessage() == "Tessellarium seed verified locally."; }));
    view->refresh();
    EXPECT_TRUE(setup.isSeedVerified.get());
    EXPECT_FALSE(setup.isSeedSafetyAcknowledged.get());
    click(view, "Continue", "continueAfterSeedVerification");
    ASSERT_FALSE(HasFatalFailure());
    view->refresh();
    EXPECT_EQ(setup.currentStep.get(), TessellariumGuidedSetupStep::recovery);
    auto* finish = button("Finish", "guidedSetupButton");
    ASSERT_TRUE(finish);
    EXPECT_FALSE(finish->isEnabled()) << "the words' safe keeping is still to be confirmed";
    expectNoSecretLogged({kOtherSeed, seed});
}

// A finished setup reviewed from its start step keeps its account: its seed was verified before, so
// Continue counts it as verified and acknowledged, and the recovery step has nothing to ask.
TEST_F(SetupRecoveryPanelWalk, AFinishedSetupReviewedKeepsItsSeedVerified)
{
    auto& setup = *shell.guidedSetup;
    setup.startNewSetup();
    setup.markSeedVerified(TessellariumSeedRecordKind::standard);
    ASSERT_TRUE(setup.acknowledgeSeedSafety());
    shell.settings.setValue(plist::Value(true), TessellariumGuidedSetupStore::kCompletedKey);
    setup.reload();
    completedAccessChecks = 4;
    openPanelAfterSetup();
    ASSERT_FALSE(HasFatalFailure());
    click(view, "Review setup");
    ASSERT_FALSE(HasFatalFailure());
    view->refresh();
    ASSERT_EQ(setup.currentStep.get(), TessellariumGuidedSetupStep::start);
    TessellariumConsumerWindowStateStore::shared().isSeedRecoveryPanelPresented.set(false);
    view->refresh();
    click(view, "Continue", "guidedSetupButton");
    ASSERT_FALSE(HasFatalFailure());
    view->refresh();
    expectSeedKeptAs(TessellariumGuidedSetupStore::StartChoice::reuseCurrent, true);
    setup.setCurrentStep(TessellariumGuidedSetupStep::recovery);
    view->refresh();
    EXPECT_EQ(named<QLabel>(view, "Setup step detail")->text(),
              "Existing recovery stays unchanged. Finish reviewing this setup.");
    EXPECT_FALSE(button("Show and verify seed", "guidedSetupButton"));
    auto* finish = button("Finish", "guidedSetupButton");
    ASSERT_TRUE(finish);
    EXPECT_TRUE(finish->isEnabled());
}

// The reset that keeps the seed is asked twice from the panel's Reset Tessellarium, then runs.
TEST_F(SetupRecoveryPanelWalk, ResetTessellariumAsksTwiceThenKeepsTheSeed)
{
    useProgramSeedRecovery();
    openPanelAfterSetup();
    ASSERT_FALSE(HasFatalFailure());
    click(view, "Reset Tessellarium");
    ASSERT_FALSE(HasFatalFailure());
    view->refresh();
    auto* first = dialogTitled("Reset Tessellarium on this computer?");
    if (!first)
        first = dialogTitled("Reset Tessellarium on this Mac?");
    ASSERT_TRUE(first);
    EXPECT_TRUE(lab->listArchiveManifests().empty()) << "nothing happens before the questions are answered";
    for (auto* button : first->buttons())
        if (first->buttonRole(button) == QMessageBox::DestructiveRole ||
            first->buttonRole(button) == QMessageBox::AcceptRole)
            QTest::mouseClick(button, Qt::LeftButton);
    drainEventLoop();
    view->refresh();
    auto* final = dialogTitled("Final confirmation");
    ASSERT_TRUE(final);
    click(final, "Reset local data");
    ASSERT_FALSE(HasFatalFailure());
    // The run ends after the archive: the daemon's state is read again (a pass over the daemon it just
    // stopped, which asks the process table off the main thread) before the window says it is done.
    const QString done =
        "Local Tessellarium state was reset. The current seed and remote protected data were "
        "not deleted.";
    EXPECT_TRUE(driveEventLoopUntilWithin([&] {
        view->refresh();
        return shownMessage() == done;
    })) << shownMessage().toStdString();
    EXPECT_EQ(readCachedActiveWalletSeed(), seed);
    // The committed reset made its own archive obsolete: the account is recovered from the kept seed.
    EXPECT_TRUE(lab->listArchiveManifests().empty());
}

// A recovery whose data was unavailable offers Retry and Start clean; Start clean asks first.
TEST_F(SetupRecoveryPanelWalk, StartCleanAfterAFailedRecoveryAsksFirst)
{
    openPanelToRecover();
    ASSERT_FALSE(HasFatalFailure());
    shell.guidedSetup->canStartCleanAfterSeedRecoveryFailure.set(true);
    view->refresh();
    EXPECT_FALSE(named<QPushButton>(view, "Recover account"));
    EXPECT_FALSE(named<QPlainTextEdit>(view, "Type or paste 12 or 24 Tessellarium words"));
    ASSERT_TRUE(named<QPushButton>(view, "Retry"));
    click(view, "Start clean");
    ASSERT_FALSE(HasFatalFailure());
    view->refresh();
    EXPECT_TRUE(
        TessellariumConsumerWindowStateStore::shared().isSeedRecoveryCleanStartConfirmationPresented.get());
    auto* box = dialogTitled("Start clean with this Tessellarium seed?");
    ASSERT_TRUE(box);
    EXPECT_TRUE(lab->listArchiveManifests().empty());
    click(box, "Cancel");
    EXPECT_FALSE(
        TessellariumConsumerWindowStateStore::shared().isSeedRecoveryCleanStartConfirmationPresented.get());
    EXPECT_TRUE(lab->listArchiveManifests().empty());

    // Retry with nothing to retry says so and keeps everything.
    click(view, "Retry");
    view->refresh();
    EXPECT_EQ(shownMessage(), "Recovery could not be retried yet. The saved seed and archive remain safe.");
}

// The password-protected form: 24 words with their password open to the 12 standard words, which go to
// the coordinator as a typed 12-word seed would.
TEST_F(SetupRecoveryPanelWalk, TwentyFourProtectedWordsWithTheirPasswordStartTheRecovery)
{
    openPanelToRecover();
    ASSERT_FALSE(HasFatalFailure());
    auto* entry = showEntry();
    ASSERT_TRUE(entry);
    const std::string protectedWords = protectedFormOf(kOtherSeed, "correct horse");
    type(entry, protectedWords);
    auto* password = named<QLineEdit>(view, "Protected-seed password");
    ASSERT_TRUE(password);
    type(password, "correct horse");
    click(view, "Recover account");
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(
        driveEventLoopUntilWithin([&] { return shownMessage() != "Checking the Tessellarium seed."; }));
    EXPECT_NE(shownMessage(), "Tessellarium could not open these recovery words. Check them and try again.");
    EXPECT_TRUE(linesFrom("Setup Recovery").empty());
    expectNoSecretLogged({protectedWords, kOtherSeed, "correct horse"});
}

// Restore selected runs through the window's runner. The daemon here is the test's own, whose history
// lacks the saved database's cursor, so the restore first prepares that history; Cancel stops the
// preparation before anything private was replaced: the current setup stays exactly, the panel says so,
// nothing is logged as a failure, and the selection stays for another try.
TEST_F(SetupRecoveryPanelWalk, ACancelledRestoreOfTheSelectedSavedSetupKeepsTheCurrentSetup)
{
    const auto saved = setupSavedForANewAccount();
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(saved);
    restoreUpToThePreparationsCancel(*saved);
    ASSERT_FALSE(HasFatalFailure());
    cancelThePreparationAndWaitForTheEnd();
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_EQ(shownMessage().toStdString(), "Restore cancelled. Your current setup stayed active.");
    EXPECT_EQ(lab->liveState.get().statusDescription,
              "Saved setup restore cancelled. The current setup remains active.");
    EXPECT_TRUE(linesFrom("Setup").empty())
        << "a cancel is no failure: "
        << (linesFrom("Setup").empty() ? "" : linesFrom("Setup").back().message);
    const auto lines = linesFrom("Recovery Lab");
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back().message,
              "Saved-setup restore was cancelled safely before private state replacement.");
    // The preparation said what it waited for, and that it ended with the current setup kept (the
    // daemon service's lines go to the composition's log).
    EXPECT_TRUE(std::any_of(log.begin(), log.end(), [](const auto& line) {
        return line.message.starts_with(
                   "Saved-setup restore is waiting for public Ziz3 Oreve history to retain exact cursor ") &&
               line.message.ends_with(" before changing private state.");
    }));
    EXPECT_EQ(service->liveState.get().recoveredMetadataRestoreStatus,
              "Saved setup preparation cancelled; current setup remains active.");
    EXPECT_EQ(readCachedActiveWalletSeed(), kOtherSeed);
    EXPECT_TRUE(shell.guidedSetup->isComplete.get());
    EXPECT_EQ(TessellariumConsumerWindowStateStore::shared().selectedSeedArchivePath.get(),
              saved->archivePath);
    const auto manifests = lab->listArchiveManifests();
    EXPECT_TRUE(std::any_of(manifests.begin(), manifests.end(), [&](const auto& manifest) {
        return manifest.archivePath == saved->archivePath;
    })) << "the saved setup is still there";
}

// A saved setup removed from this computer after it was selected (its folder taken away behind the
// program's back) is not restored: Restore selected reads the list again, says that a saved setup is to
// be selected first, starts nothing and no longer lists the one that is gone.
TEST_F(SetupRecoveryPanelWalk, RestoreSelectedOfASavedSetupThatIsGoneStartsNothingAndSaysToSelectOne)
{
    const auto saved = setupSavedForANewAccount();
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(saved);
    const QString title = QString::fromStdString("Setup " + saved->setupID);
    click(view, "Select " + title);
    ASSERT_FALSE(HasFatalFailure());
    view->refresh();
    ASSERT_TRUE(button("Restore selected", "restoreSelectedSavedSetup"));
    ASSERT_TRUE(button("Restore selected", "restoreSelectedSavedSetup")->isEnabled());
    std::filesystem::remove_all(saved->archivePath);
    click(view, "Restore selected");
    ASSERT_FALSE(HasFatalFailure());
    drainEventLoop();
    view->refresh();
    EXPECT_EQ(shownMessage().toStdString(),
              "Select a saved setup below first. Selection does not restore it.");
    EXPECT_FALSE(lab->liveState.get().isRunning);
    EXPECT_NE(lab->liveState.get().statusDescription, "Restoring saved Tessellarium setup.");
    EXPECT_EQ(readCachedActiveWalletSeed(), kOtherSeed);
    EXPECT_FALSE(named<QLabel>(view, title)) << "the setup that is gone is still listed";
    auto* restore = button("Restore selected", "restoreSelectedSavedSetup");
    EXPECT_FALSE(restore && restore->isEnabled()) << "nothing is left to restore";
    EXPECT_TRUE(linesFrom("Setup").empty()) << "nothing failed";
}

// A Zira action still holds Zira's lock when Restore selected is clicked and lets it go just after: the
// restore tries the lock again a quarter second later on the program's clock, then prepares the history
// and offers its Cancel as before, which keeps the current setup.
TEST_F(SetupRecoveryPanelWalk, ARestoreClickedWhileZiraStillHoldsItsLockWaitsForItThenOffersCancel)
{
    const auto saved = setupSavedForANewAccount();
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(saved);
    std::optional<TessellariumWarpSharedMutationLock> held(
        acquireWarpMutationLock(std::chrono::seconds(0), warpRoot()));
    restoreUpToThePreparationsCancel(*saved, [&] {
        drainEventLoop();
        EXPECT_NE(lab->liveState.get().statusDescription,
                  "Preparing public Ziz3 Oreve history for the saved setup.")
            << "the restore waits for the lock";
        held.reset();
    });
    ASSERT_FALSE(HasFatalFailure());
    cancelThePreparationAndWaitForTheEnd();
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_EQ(shownMessage().toStdString(), "Restore cancelled. Your current setup stayed active.");
    EXPECT_EQ(readCachedActiveWalletSeed(), kOtherSeed);
    EXPECT_TRUE(linesFrom("Setup").empty())
        << "a cancel is no failure: "
        << (linesFrom("Setup").empty() ? "" : linesFrom("Setup").back().message);
}

// A saved setup whose daemon database names no sound place in the chain cannot be prepared for: Restore
// selected reports the failure with the reader's sentence in the log, nothing waits for a history that
// cannot come, and the current setup stays with its daemon running again.
TEST_F(SetupRecoveryPanelWalk, ARestoreOfASavedSetupWithoutASoundCursorFailsAndKeepsTheCurrentSetup)
{
    const auto saved = setupSavedForANewAccount();
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(saved);
    RenterdSQLiteConnection(std::filesystem::path(saved->archivePath) / "Renterd" / "db" / "db.sqlite")
        .execute("UPDATE consensus_infos SET height = 0 WHERE id = (SELECT max(id) FROM consensus_infos);");
    const QString title = QString::fromStdString("Setup " + saved->setupID);
    click(view, "Select " + title);
    ASSERT_FALSE(HasFatalFailure());
    view->refresh();
    click(view, "Restore selected");
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(driveEventLoopUntilWithin([&] {
        return shownMessage() != "Restore selected setup started." && !lab->liveState.get().isRunning;
    }));
    drainEventLoop();
    view->refresh();
    const std::string refusal = "Recovery renterd SQLite backup has no valid nonzero consensus cursor.";
    EXPECT_EQ(shownMessage(),
              "Restore selected setup could not finish. Review the current setup before trying again.");
    const auto setupLines = linesFrom("Setup");
    ASSERT_FALSE(setupLines.empty());
    EXPECT_EQ(setupLines.back().message, "Restore selected setup failed: " + refusal);
    EXPECT_EQ(lab->liveState.get().lastErrorDescription, refusal);
    EXPECT_TRUE(std::none_of(log.begin(), log.end(), [](const auto& line) {
        return line.message.starts_with("Saved-setup restore is waiting for public Ziz3 Oreve history");
    })) << "nothing waited for a history the cursor cannot name";
    EXPECT_NE(service->liveState.get().recoveredMetadataRestoreStatus,
              "Preparing public history for the saved setup.");
    EXPECT_EQ(readCachedActiveWalletSeed(), kOtherSeed);
    EXPECT_FALSE(service->supervisor().isRenterdStateReplacementActive());
    EXPECT_TRUE(driveEventLoopUntilWithin([&] {
        const auto& state = service->liveState.get();
        return state.isProcessRunning && state.isApiResponsive;
    })) << "the current setup's daemon runs again";
}

// A submitted recovery goes on by itself: after setup the Setup row reads "View progress" and opens the
// panel on the recovery's progress, whose Hide closes it; no seed entry or setup option is offered.
TEST_F(SetupRecoveryPanelWalk, ASubmittedRecoveryShowsItsProgressAndHideClosesThePanel)
{
    shell.guidedSetup->isComplete.set(true);
    shell.guidedSetup->isSeedRecoverySubmitted.set(true);
    auto& store = TessellariumConsumerWindowStateStore::shared();
    store.showActionsSection(false);
    view->refresh();
    auto* row = named<QPushButton>(view, "View progress");
    ASSERT_TRUE(row);
    EXPECT_EQ(row->toolTip(), "Recovery continues automatically; open its current progress.");
    click(view, "View progress", "actionRow");
    ASSERT_FALSE(HasFatalFailure());
    view->refresh();
    ASSERT_TRUE(named<QLabel>(view, "Recovery continues"));
    EXPECT_TRUE(named<QLabel>(view, "Recovery continues automatically, including after a relaunch."));
    EXPECT_FALSE(named<QPushButton>(view, "Review setup"));
    EXPECT_FALSE(named<QPlainTextEdit>(view, "Type or paste 12 or 24 Tessellarium words"));
    EXPECT_FALSE(button("Show", "seedEntryToggle"));
    auto* reset = named<QPushButton>(view, "Reset Tessellarium");
    ASSERT_TRUE(reset);
    EXPECT_TRUE(reset->isEnabled());
    EXPECT_EQ(button("Hide", "closeSeedRecoveryPanel")->toolTip(),
              "Tessellarium is restoring this account automatically. You can close this window.");
    store.isSeedRecoveryCleanStartConfirmationPresented.set(true);
    click(view, "Hide", "closeSeedRecoveryPanel");
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_FALSE(store.isSeedRecoveryPanelPresented.get());
    EXPECT_FALSE(store.isSeedRecoveryCleanStartConfirmationPresented.get())
        << "closing dismisses the clean start";
    EXPECT_TRUE(shell.guidedSetup->isSeedRecoverySubmitted.get());
}

// While Ziz3 Oreve is being prepared the panel carries the preparation card above its seed sections,
// and a saved-setup restore whose preparation can be stopped offers Cancel in the heading, which asks
// the daemon's preparation to stop.
TEST_F(SetupRecoveryPanelWalk, ThePanelCarriesThePreparationCardAndTheRestoresCancel)
{
    openPanelAfterSetup();
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_FALSE(button("Cancel", "cancelSavedSetupRestore"));
    service->updateLiveState([](RenterdLiveState& s) {
        test::makeUploadReady(s);
        s.hasLoadedWalletState = true;
        s.uploadWorkerAccountReadyCount = 5;
        s.isPreparingConsensusForRecoveredMetadata = true;
        s.canCancelRecoveredMetadataPreparation = true;
    });
    view->refresh();
    ASSERT_TRUE(named<QLabel>(view, "Setup and recovery"));
    auto* card = named<QFrame>(view, "Preparing Ziz3 Oreve");
    ASSERT_TRUE(card);
    EXPECT_TRUE(named<QFrame>(view, "Setup and recovery panel")->isAncestorOf(card));
    auto* cancel = button("Cancel", "cancelSavedSetupRestore");
    ASSERT_TRUE(cancel);
    EXPECT_EQ(cancel->toolTip(), "Stop preparation safely. Your current setup stays active.");
    click(view, "Cancel", "cancelSavedSetupRestore");
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_EQ(shownMessage(), "Cancelling restore preparation. Your current setup stays active.");
    EXPECT_EQ(service->liveState.get().recoveredMetadataRestoreStatus, "Cancelling saved setup preparation.");
    EXPECT_EQ(lab->liveState.get().statusDescription,
              "Cancelling saved setup preparation. The current setup remains active.");

    // Back on the actions, the card goes with them.
    TessellariumConsumerWindowStateStore::shared().showActionsSection(false);
    view->refresh();
    card = named<QFrame>(view, "Preparing Ziz3 Oreve");
    ASSERT_TRUE(card);
    EXPECT_FALSE(named<QFrame>(view, "Setup and recovery panel"));
}

// Paste takes the clipboard's words into the shown entry in their display form and leaves the clipboard
// as it was; an empty clipboard says so.
TEST_F(SetupRecoveryPanelWalk, PasteFillsTheEntryInCapitalsAndKeepsTheClipboard)
{
    openPanelAfterSetup();
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_FALSE(button("Paste", "pasteSeed")) << "the entry is hidden";
    auto* entry = showEntry();
    ASSERT_TRUE(entry);
    QGuiApplication::clipboard()->clear();
    click(view, "Paste", "pasteSeed");
    ASSERT_FALSE(HasFatalFailure());
    view->refresh();
    EXPECT_EQ(shownMessage(), "Clipboard does not contain text.");
    EXPECT_TRUE(entry->toPlainText().isEmpty());

    QGuiApplication::clipboard()->setText("legal   winner\nthank");
    click(view, "Paste", "pasteSeed");
    ASSERT_FALSE(HasFatalFailure());
    view->refresh();
    EXPECT_EQ(entry->toPlainText(), "LEGAL WINNER THANK");
    EXPECT_EQ(named<QLabel>(view, "Seed entry status")->text(), "3 of 12 words entered");
    EXPECT_EQ(shownMessage(), "Tessellarium seed pasted. The clipboard was not cleared.");
    EXPECT_EQ(QGuiApplication::clipboard()->text(), "legal   winner\nthank");
    // With the words entered the options offer to recover from them, once they are a whole seed.
    auto* recover = named<QPushButton>(view, "Recover from seed");
    ASSERT_TRUE(recover);
    EXPECT_FALSE(recover->isEnabled());
}

// A recovery from typed words whose newest checkpoint (generation 5) does not validate yet installs
// nothing: the panel says which generations these are and offers Try again and Recover generation 4,
// which run through the program's background recovery (the Recovery Lab's recovery over the daemon's
// answers scripted below the lab): the same recovery again, then generation 4 expected with the seed
// already installed, which finishes setup.
TEST_F(SetupRecoveryPanelWalk, ANewestCheckpointThatDoesNotValidateOffersTryAgainAndTheOlderGeneration)
{
    std::vector<std::optional<std::int64_t>> restores;
    std::vector<std::string> installs;
    bool needsRecovery = false;
    TessellariumRecoveryLabSeedRecoveryServices daemonSide;
    daemonSide.freshInstallationOwnsState = [] { return false; };
    daemonSide.beginUserInitiatedTransfer = []() -> QCoro::Task<std::optional<std::string>> {
        co_return std::nullopt;
    };
    daemonSide.endUserInitiatedTransfer = [](const std::optional<std::string>&) {};
    daemonSide.needsSeedRecoveryAfterLocalReset = [&] { return needsRecovery; };
    daemonSide.clearNeedsSeedRecoveryAfterLocalReset = [&] { needsRecovery = false; };
    daemonSide.archiveLocalStateAndReset = [&](std::stop_token) -> QCoro::Task<void> {
        needsRecovery = true;
        co_return;
    };
    daemonSide.ensureNoOtherCoreOperationIsActive = [](const std::string&, bool) {};
    daemonSide.beginSeedRecovery = [](std::string) { return TessellariumOperationKind::seedRecovery; };
    daemonSide.finishOperation = [](TessellariumOperationKind) {};
    daemonSide.installSeed = [&](std::string phrase, std::function<void()> installed,
                                 std::stop_token) -> QCoro::Task<void> {
        installs.push_back(phrase);
        storeActiveWalletSeed(phrase);
        if (installed)
            installed();
        co_return;
    };
    daemonSide.installedSeedPhrase = [] { return readCachedActiveWalletSeed(); };
    daemonSide.waitForAuthoritativeRecoveryAnchorState = [](std::stop_token) -> QCoro::Task<void> { co_return; };
    daemonSide.ensureNetworkOperationCanStart = [](std::stop_token) -> QCoro::Task<void> { co_return; };
    daemonSide.restoreMetadataFromSeedRecoveryBundle =
        [&](std::string, std::optional<std::int64_t> expected,
            std::stop_token) -> QCoro::Task<TessellariumSeedRecoveryRestoreReport> {
        restores.push_back(expected);
        if (expected != 4)
            throw BackupEngineError::newerRecoveryCheckpointUnavailable(
                "Seed recovery",
                "The newest recovery checkpoint, generation 5, could not be validated yet. Generation 4 can be "
                "recovered now, but it lacks the snapshots backed up after it. Wait a few minutes and try again, "
                "or choose to recover generation 4.",
                4, 5);
        TessellariumSeedRecoveryRestoreReport report;
        report.generation = 4;
        report.manifestCount = 1;
        co_return report;
    };
    daemonSide.commitRecoveredAccountState = [](std::stop_token) -> QCoro::Task<void> { co_return; };
    lab->installSeedRecoveryServices(std::move(daemonSide));
    auto environment = makeProgramSeedRecoveryEnvironment(*lab, *service, *engine, shell.commonDocuments,
                                                          *shell.guidedSetup, TessellariumOperationGate::shared(),
                                                          *freezeGate);
    // The checks of this computer are the test's, as the window's own count is.
    environment.completedAccessCheckCount = [this] { return completedAccessChecks; };
    environment.accountNeedsRecovery = [&] { return needsRecovery; };
    shell.seedRecovery.installEnvironment(std::move(environment));

    openPanelToRecover();
    ASSERT_FALSE(HasFatalFailure());
    type(showEntry(), kOtherSeed);
    click(view, "Recover account");
    ASSERT_FALSE(HasFatalFailure());
    const QString offer =
        "Seed recovery failed. The newest recovery checkpoint, generation 5, could not be validated yet. "
        "Generation 4 can be recovered now, but it lacks the snapshots backed up after it. Wait a few minutes "
        "and try again, or choose to recover generation 4.";
    const auto offered = [&] {
        view->refresh();
        auto* detail = named<QLabel>(view, "Setup and recovery detail");
        return detail && detail->text() == offer && button("Recover generation 4", "recoverOlderGeneration");
    };
    ASSERT_TRUE(driveEventLoopUntilWithin(offered)) << shownMessage().toStdString();
    EXPECT_EQ(restores, (std::vector<std::optional<std::int64_t>>{std::nullopt}));
    EXPECT_EQ(installs, std::vector<std::string>{kOtherSeed});
    EXPECT_FALSE(shell.guidedSetup->isComplete.get()) << "nothing was installed";
    EXPECT_FALSE(shell.guidedSetup->isSeedRecoverySubmitted.get());
    EXPECT_EQ(lab->liveState.get().seedRecoveryOlderGenerationOnOffer, 4);
    // The two choices stand in place of the general failure's Retry and Start clean.
    ASSERT_TRUE(button("Try again", "tryRecoveryAgain"));
    EXPECT_TRUE(button("Try again", "tryRecoveryAgain")->isEnabled());
    EXPECT_FALSE(button("Retry", "retryInstalledSeedRecovery"));
    EXPECT_FALSE(button("Start clean", "startCleanWithRecoveredSeed"));
    EXPECT_FALSE(button("Recover account", "recoverFromEnteredSeed"));

    // Waiting and trying again runs the same recovery with the seed it installed; the newest still
    // does not validate, and the same choice comes back.
    click(view, "Try again", "tryRecoveryAgain");
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(driveEventLoopUntilWithin([&] { return restores.size() == 2 && offered(); }));
    EXPECT_EQ(restores.back(), std::nullopt);
    EXPECT_EQ(installs.size(), 1u) << "the kept seed is not installed again";

    // Taking the older generation recovers it and withdraws the offer; guided setup goes on with the
    // recovered account (restored with nothing protected, to choosing what to protect).
    click(view, "Recover generation 4", "recoverOlderGeneration");
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(driveEventLoopUntilWithin([&] {
        return shell.guidedSetup->startChoice.get() == TessellariumGuidedSetupStore::StartChoice::reuseCurrent;
    })) << lab->liveState.get().statusDescription;
    EXPECT_FALSE(shell.guidedSetup->isSeedRecoverySubmitted.get());
    EXPECT_EQ(shell.guidedSetup->currentStep.get(), TessellariumGuidedSetupStep::protect);
    EXPECT_EQ(restores, (std::vector<std::optional<std::int64_t>>{std::nullopt, std::nullopt, 4}));
    EXPECT_FALSE(lab->liveState.get().seedRecoveryOlderGenerationOnOffer);
    EXPECT_EQ(lab->liveState.get().statusDescription, "Seed recovery restored generation 4.");
    view->refresh();
    EXPECT_FALSE(button("Recover generation 4", "recoverOlderGeneration"));
    expectNoSecretLogged({kOtherSeed});
}
