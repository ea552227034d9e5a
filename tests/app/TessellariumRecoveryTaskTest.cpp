// The control window's recovery tasks over the program's composition: the engine with the program's
// environments over a local daemon, the program's archive of the current setup and its seed reader, and
// the real window on the offscreen platform. The new account's wait runs on a manual virtual clock.
#include "tests/app/AppCompositionFixture.h"
#include "tests/app/AppShellFixture.h"
#include "tests/app/RecoveryWindowFixture.h"
#include "tests/app/WindowWidgets.h"

#include "app/windows/TessellariumControlWindowView.h"
#include "engine/restore/BackupEngineSharedUtilities.h"
#include "recovery-lab/TessellariumRecoveryLabSeedCopy.h"
#include "renterd/RenterdServiceError.h"
#include "tests/support/UploadReadyLiveState.h"

#include <QFrame>
#include <QLabel>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QTest>

using namespace tess;
using namespace tess::test;
using namespace std::chrono_literals;

namespace {

struct RecoveryTasks : RecoveryWindowFixture {
    TessellariumNewAccountCreationPhase phase() const
    {
        return TessellariumConsumerWindowStateStore::shared().newAccountCreationPhase.get();
    }

    // Opens the confirmation the flag stands for and confirms it with its button.
    void confirm(Published<bool>& presented, const QString& title, const QString& button)
    {
        presented.set(true);
        view->refresh();
        auto* box = confirmationAsking(view, title);
        ASSERT_TRUE(box);
        click(box, button);
    }

    void confirmNewAccount()
    {
        confirm(TessellariumConsumerWindowStateStore::shared().isNewSetupConfirmationPresented,
                "Create a new Tessellarium account?", "Create new account");
    }

    // The virtual clock moved on by the seconds, a second at a time, each turn letting the wait look.
    void pass(int seconds)
    {
        for (int second = 0; second < seconds; ++second) {
            clock->clock()->advance(1s);
            drainEventLoop();
        }
    }

    // The window's own wait for the new account's seed, as the new account's task leaves the window:
    // the seed gone with the archive, setup begun again and the recovery panel open on the creation.
    TaskHandle<void> startNewAccountSeedWait()
    {
        deleteActiveWalletSeed();
        shell.guidedSetup->startNewSetup();
        TessellariumConsumerWindowStateStore::shared().isSeedRecoveryPanelPresented.set(true);
        TessellariumConsumerWindowStateStore::shared().newAccountCreationPhase.set(
            TessellariumNewAccountCreationPhase::creating);
        auto wait = TaskHandle<void>::start([this](std::stop_token token) -> QCoro::Task<void> {
            co_await view->waitForNewAccountSeed(token);
        });
        drainEventLoop();
        return wait;
    }

    QString shownMessage() const
    {
        auto* label = named<QLabel>(view, "Recovery message");
        return label ? label->text() : QString();
    }

    std::vector<LogLine> linesFrom(const std::string& source) const
    {
        std::vector<LogLine> lines;
        for (const auto& line : shell.log)
            if (line.source == source)
                lines.push_back(line);
        return lines;
    }
};

} // namespace

// The current setup goes into a saved setup with its seed sealed; the new setup's daemon stores the new
// account's seed, and only then is the change committed; setup begins again for the new account and the
// window shows the new words at once.
TEST_F(RecoveryTasks, ANewAccountArchivesTheSetupAndShowsTheSeedItsFreshDaemonStored)
{
    const std::string fresh = "legal winner thank year wave sausage worth useful legal winner thank yellow";
    freshDaemonSeed = fresh;
    confirmNewAccount();
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(driveEventLoopUntilWithin([&] { return !lab->liveState.get().isRunning; }));
    ASSERT_EQ(lab->listArchiveManifests().size(), 1u);
    const auto manifest = lab->listArchiveManifests().front();
    ASSERT_TRUE(manifest.archivedSeedCopyPath);
    EXPECT_EQ(
        readSealedSavedSetupSeedCopy(*manifest.archivedSeedCopyPath, savedSetupSealingKeyFromKeychain()),
        seed);
    EXPECT_EQ(readCachedActiveWalletSeed(), fresh);
    EXPECT_EQ(lab->liveState.get().statusDescription,
              "Fresh setup is active while Ziz3 Oreve starts in the background. Archive is ready at " +
                  manifest.archivePath + ".");
    EXPECT_EQ(shell.guidedSetup->startChoice.get(),
              TessellariumGuidedSetupStore::StartChoice::newTessellarium);
    EXPECT_FALSE(shell.guidedSetup->isComplete.get());
    EXPECT_EQ(shell.guidedSetup->currentStep.get(), TessellariumGuidedSetupStep::macAccess);
    pass(1);
    EXPECT_EQ(phase(), TessellariumNewAccountCreationPhase::idle);
    EXPECT_EQ(shownMessage(), "New account created. Save and verify these recovery words before continuing.");
    auto* words = named<QLabel>(view, "Recovery words");
    ASSERT_TRUE(words);
    EXPECT_EQ(words->text(), "LEGAL WINNER THANK YEAR WAVE SAUSAGE WORTH USEFUL LEGAL WINNER THANK YELLOW");
    EXPECT_TRUE(linesFrom("Setup").empty());
    const auto labLines = linesFrom("Recovery Lab");
    ASSERT_GE(labLines.size(), 2u);
    EXPECT_EQ(labLines[labLines.size() - 2].message,
              "The new Tessellarium seed is stored safely. Setup can continue while "
              "Ziz3 Oreve starts and reconnects in the background.");
    // The words are shown, never logged.
    for (const auto& line : shell.log)
        EXPECT_EQ(line.message.find("sausage"), std::string::npos) << line.message;
}

// The window's own wait for the new account's seed: no seed for 30 s, so it asks for attention, and a seed
// that comes at 45 s is still shown.
TEST_F(RecoveryTasks, TheNewAccountsSeedWaitAsksForAttentionAfterThirtySecondsAndStillShowsALateSeed)
{
    auto wait = startNewAccountSeedWait();
    pass(29);
    EXPECT_EQ(phase(), TessellariumNewAccountCreationPhase::creating);
    pass(1);
    EXPECT_EQ(phase(), TessellariumNewAccountCreationPhase::needsAttention);
    const QString attention = "The account seed was not ready within 30 seconds. Retry or choose Recover; no "
                              "replacement setup was completed.";
    EXPECT_EQ(shownMessage(), attention);
    pass(14);
    EXPECT_EQ(shownMessage(), attention);
    EXPECT_FALSE(named<QLabel>(view, "Recovery words"));

    const std::string fresh = "legal winner thank year wave sausage worth useful legal winner thank yellow";
    storeActiveWalletSeed(fresh);
    pass(1);
    EXPECT_TRUE(wait.isFinished());
    EXPECT_EQ(phase(), TessellariumNewAccountCreationPhase::idle);
    EXPECT_EQ(shownMessage(), "New account created. Save and verify these recovery words before continuing.");
    auto* words = named<QLabel>(view, "Recovery words");
    ASSERT_TRUE(words);
    EXPECT_EQ(words->text(), "LEGAL WINNER THANK YEAR WAVE SAUSAGE WORTH USEFUL LEGAL WINNER THANK YELLOW");
}

// A new setup's daemon that stores no seed within 30 s never becomes an account nobody can recover: the
// change is rolled back, the previous setup and its seed are active again and stay saved, guided setup is
// not started over, and the window asks for attention with one "Setup" line saying why.
TEST_F(RecoveryTasks, ANewAccountWhoseDaemonStoresNoSeedPutsThePreviousSetupBackAndAsksForAttention)
{
    auto archive = programArchiveServices(
        *redundancy, [](std::stop_token) -> QCoro::Task<void> { co_return; }, [] {});
    archive.startFreshDaemon = [] { return true; };
    // The daemon is the test's own: bringing the restored setup's up is only noted.
    int restoredStarts = 0;
    archive.startRestoredSetupDaemon = [&restoredStarts](std::stop_token) -> QCoro::Task<void> {
        ++restoredStarts;
        co_return;
    };
    lab->installArchiveServices(std::move(archive));
    confirmNewAccount();
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_EQ(phase(), TessellariumNewAccountCreationPhase::creating);
    for (int second = 0; second < 60 && lab->liveState.get().isRunning; ++second)
        pass(1);
    ASSERT_FALSE(lab->liveState.get().isRunning);
    EXPECT_EQ(phase(), TessellariumNewAccountCreationPhase::needsAttention);
    EXPECT_EQ(
        shownMessage(),
        "Create new Tessellarium account could not finish. Review the current setup before trying again.");
    EXPECT_EQ(readCachedActiveWalletSeed(), seed);
    EXPECT_EQ(restoredStarts, 1);
    // Every item the archive took is back where it was, and the archive stays a saved setup.
    ASSERT_EQ(lab->listArchiveManifests().size(), 1u);
    const auto saved = lab->listArchiveManifests().front();
    EXPECT_FALSE(saved.movedPaths.empty());
    for (const auto& path : saved.movedPaths)
        EXPECT_TRUE(std::filesystem::exists(path)) << path;
    EXPECT_EQ(lab->liveState.get().statusDescription, "Setup archive/reset failed.");
    EXPECT_FALSE(shell.guidedSetup->startChoice.get());
    const auto lines = linesFrom("Setup");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].kind, "error");
    EXPECT_NE(lines[0].message.find("Tessellarium restored the exact archived setup automatically. Cause: "
                                    "Recovery Lab failed. The new Tessellarium seed was not stored safely "
                                    "before setup timed out."),
              std::string::npos)
        << lines[0].message;
}

// An archive that cannot run leaves everything in place, asks for attention and logs one line.
TEST_F(RecoveryTasks, ANewAccountWhoseArchiveFailsAsksForAttentionAndLogsOneLine)
{
    auto archive = programArchiveServices(*redundancy, [](std::stop_token) -> QCoro::Task<void> { co_return; }, [] {});
    archive.freshInstallationFreezeIsActive = [] { return true; };
    lab->installArchiveServices(std::move(archive));
    confirmNewAccount();
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_EQ(phase(), TessellariumNewAccountCreationPhase::needsAttention);
    EXPECT_EQ(
        shownMessage(),
        "Create new Tessellarium account could not finish. Review the current setup before trying again.");
    const auto lines = linesFrom("Setup");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].kind, "error");
    EXPECT_TRUE(lines[0].message.starts_with("Create new Tessellarium account failed: ")) << lines[0].message;
    EXPECT_TRUE(lab->listArchiveManifests().empty());
    EXPECT_EQ(readCachedActiveWalletSeed(), seed);
    EXPECT_FALSE(shell.guidedSetup->startChoice.get());
}

// A restore the person cancelled says so and logs nothing; a seed wait ends without a word once the
// person chooses Recover instead.
TEST_F(RecoveryTasks, ACancelledRestoreLogsNothingAndChoosingRecoverEndsTheSeedWaitSilently)
{
    bool succeeded = false;
    auto run = TaskHandle<void>::start([this, &succeeded](std::stop_token) -> QCoro::Task<void> {
        co_await view->runRecoveryTask(
            TessellariumRecoveryTask::restoreSavedSetup,
            [](std::stop_token) -> QCoro::Task<void> {
                throw RenterdServiceError::plain(RenterdServiceError::Kind::savedSetupRestoreCancelled);
                co_return;
            },
            [&succeeded] { succeeded = true; }, {}, "Setup");
    });
    TessellariumConsumerWindowStateStore::shared().showActionsSection(false);
    drainEventLoop();
    ASSERT_TRUE(run.isFinished());
    EXPECT_FALSE(succeeded);
    EXPECT_EQ(shownMessage(), "Restore cancelled. Your current setup stayed active.");
    EXPECT_TRUE(linesFrom("Setup").empty());

    // The seed is deleted, as after the archive, so the wait keeps looking until the choice changes.
    deleteActiveWalletSeed();
    shell.guidedSetup->startNewSetup();
    TessellariumConsumerWindowStateStore::shared().newAccountCreationPhase.set(
        TessellariumNewAccountCreationPhase::creating);
    auto wait = TaskHandle<void>::start(
        [this](std::stop_token token) -> QCoro::Task<void> { co_await view->waitForNewAccountSeed(token); });
    pass(5);
    EXPECT_FALSE(wait.isFinished());
    shell.guidedSetup->chooseStart(TessellariumGuidedSetupStore::StartChoice::recoverExisting);
    pass(1);
    EXPECT_TRUE(wait.isFinished());
    EXPECT_EQ(shownMessage(), "Restore cancelled. Your current setup stayed active.");
    EXPECT_EQ(phase(), TessellariumNewAccountCreationPhase::creating);
}

// The final local reset runs through the same runner: the setup goes into an archive that the committed
// reset then removes as obsolete, the seed stays active for its recovery, and the window says what was
// kept (the reset's own sentence replaces the runner's finished text).
TEST_F(RecoveryTasks, TheFinalLocalResetKeepsTheSeedAndSaysItFinished)
{
    useProgramSeedRecovery();
    confirm(TessellariumConsumerWindowStateStore::shared().isLocalStateResetFinalConfirmationPresented,
            "Final confirmation", "Reset local data");
    ASSERT_FALSE(HasFatalFailure());
    // The archive's copies run on the workers: on a loaded machine the reset is still going here, or
    // has not begun to run yet while the window already says it started.
    ASSERT_TRUE(driveEventLoopUntilWithin(
        [&] { return !lab->liveState.get().isRunning && !shownMessage().endsWith(" started."); }));
    EXPECT_EQ(shownMessage(),
              "Local Tessellarium state was reset. The current seed and remote protected data were "
              "not deleted.");
    EXPECT_FALSE(TessellariumConsumerWindowStateStore::shared().isSeedRecoveryPanelPresented.get());
    EXPECT_TRUE(lab->listArchiveManifests().empty());
    EXPECT_EQ(readCachedActiveWalletSeed(), seed);
    EXPECT_TRUE(service->seedCustody().currentAccountNeedsSeedRecoveryAfterLocalReset());
    EXPECT_TRUE(linesFrom("Setup").empty());
}

// The final local reset is the seed-recovery coordinator's: it holds the computer's checks back while it
// runs, gives a check that is running 30 s, and ends then without resetting anything; whichever way it
// ends the checks go on again.
TEST_F(RecoveryTasks, TheFinalLocalResetGivesARunningCheckOfTheComputerThirtySeconds)
{
    useProgramSeedRecovery();
    auto& installLab = TessellariumInstallLabController::shared();
    const auto before = installLab.liveState.get();
    auto checking = before;
    checking.isRunning = true;
    installLab.liveState.set(checking);
    confirm(TessellariumConsumerWindowStateStore::shared().isLocalStateResetFinalConfirmationPresented,
            "Final confirmation", "Reset local data");
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_TRUE(installLab.localResetOwnerMutationBarrierIsActive) << "the checks are held back";
    pass(29);
    EXPECT_TRUE(shownMessage().endsWith(" started.")) << shownMessage().toStdString();
    pass(2);
    installLab.liveState.set(before);
    ASSERT_TRUE(driveEventLoopUntilWithin([&] { return !shownMessage().endsWith(" started."); }));
    EXPECT_FALSE(installLab.localResetOwnerMutationBarrierIsActive);
    EXPECT_FALSE(service->seedCustody().currentAccountNeedsSeedRecoveryAfterLocalReset())
        << "nothing was reset";
    const auto lines = linesFrom("Setup");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(lines.front().message.ends_with("Mac access did not finish its current bounded check."))
        << lines.front().message;
}

// A failed account creation offers Retry and Recover in the recovery panel, each reached and pressed
// with the keyboard. Retry asks the new-account question again and changes nothing before it is
// confirmed; confirmed, the creation runs again and this time archives the setup.
TEST_F(RecoveryTasks, AFailedAccountCreationIsRetriedFromTheKeyboardOnlyOnceConfirmed)
{
    auto failing = programArchiveServices(
        *redundancy, [](std::stop_token) -> QCoro::Task<void> { co_return; }, [] {});
    failing.freshInstallationFreezeIsActive = [] { return true; };
    lab->installArchiveServices(std::move(failing));
    confirmNewAccount();
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_EQ(phase(), TessellariumNewAccountCreationPhase::needsAttention);
    view->refresh();
    auto* retry = named<QPushButton>(view, "Retry");
    auto* recover = named<QPushButton>(view, "Recover");
    ASSERT_TRUE(retry && recover);
    EXPECT_TRUE(retry->isEnabled() && recover->isEnabled());
    EXPECT_TRUE(retry->focusPolicy() & Qt::TabFocus);
    EXPECT_TRUE(recover->focusPolicy() & Qt::TabFocus);
    EXPECT_EQ(retry->toolTip(), "Try local account and recovery-word creation again.");
    EXPECT_EQ(recover->toolTip(), "Recover an account with its Tessellarium seed.");

    lab->installArchiveServices(programArchiveServices(
        *redundancy, [](std::stop_token) -> QCoro::Task<void> { co_return; }, [] {}));
    retry->setFocus();
    QTest::keyClick(retry, Qt::Key_Space);
    drainEventLoop();
    EXPECT_EQ(phase(), TessellariumNewAccountCreationPhase::idle);
    EXPECT_TRUE(TessellariumConsumerWindowStateStore::shared().isNewSetupConfirmationPresented.get());
    EXPECT_TRUE(lab->listArchiveManifests().empty());
    EXPECT_EQ(readCachedActiveWalletSeed(), seed);
    EXPECT_FALSE(named<QPushButton>(view, "Retry"));

    auto* box = confirmationAsking(view, "Create a new Tessellarium account?");
    ASSERT_TRUE(box);
    click(box, "Create new account");
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(driveEventLoopUntilWithin([&] { return !lab->liveState.get().isRunning; }));
    EXPECT_EQ(lab->listArchiveManifests().size(), 1u);
    pass(1);
    EXPECT_EQ(phase(), TessellariumNewAccountCreationPhase::idle);
    EXPECT_EQ(shownMessage(), "New account created. Save and verify these recovery words before continuing.");
}

// The seed did not come within 30 s; the person chooses Recover with the keyboard: setup goes on to
// recover an existing account, the offer goes away, and the seed wait ends, so a seed that comes later
// is not shown as the new account's.
TEST_F(RecoveryTasks, RecoverAfterTheSeedWaitRanOutGoesOnToRecoveryAndEndsTheWait)
{
    auto wait = startNewAccountSeedWait();
    pass(30);
    ASSERT_EQ(phase(), TessellariumNewAccountCreationPhase::needsAttention);
    view->refresh();
    auto* recover = named<QPushButton>(view, "Recover");
    ASSERT_TRUE(recover);
    recover->setFocus();
    QTest::keyClick(recover, Qt::Key_Space);
    drainEventLoop();
    EXPECT_EQ(shell.guidedSetup->startChoice.get(),
              TessellariumGuidedSetupStore::StartChoice::recoverExisting);
    EXPECT_EQ(shell.guidedSetup->currentStep.get(), TessellariumGuidedSetupStep::macAccess);
    view->refresh();
    EXPECT_FALSE(named<QPushButton>(view, "Recover"));
    EXPECT_FALSE(named<QPushButton>(view, "Retry"));

    storeActiveWalletSeed("legal winner thank year wave sausage worth useful legal winner thank yellow");
    pass(2);
    EXPECT_TRUE(wait.isFinished());
    EXPECT_EQ(shownMessage(), "The account seed was not ready within 30 seconds. Retry or choose Recover; no "
                              "replacement setup was completed.");
    EXPECT_FALSE(named<QLabel>(view, "Recovery words"));
}

// The recovery panel's preparation card and the tray's snapshot follow the daemon service's published
// upload readiness: worker accounts 5 of the 15 needed show a third done, usually under 2 minutes;
// once uploads are ready the card goes.
TEST_F(RecoveryTasks, TheRecoveryPanelShowsTheZiz3OrevePreparationTheDaemonReports)
{
    lab->refreshSeedAndSavedSetups();
    ASSERT_TRUE(driveEventLoopUntilWithin([&] { return lab->liveState.get().activeSeedExists; }));
    service->updateLiveState([](RenterdLiveState& s) {
        test::makeUploadReady(s);
        s.hasLoadedWalletState = true;
        s.uploadWorkerAccountReadyCount = 5;
    });
    TessellariumConsumerWindowStateStore::shared().showActionsSection(false);
    view->refresh();
    const auto preparation = controller->makeTrayStatusRenderSnapshot().ziz3OrevePreparation;
    EXPECT_EQ(preparation.phaseIdentifier, "uploadPaths");
    EXPECT_EQ(preparation.percent, 33);
    auto* card = named<QFrame>(view, "Preparing Ziz3 Oreve");
    ASSERT_TRUE(card);
    QStringList shown;
    for (auto* label : card->findChildren<QLabel*>())
        if (label->isVisibleTo(card))
            shown << label->text();
    EXPECT_TRUE(shown.contains("PREPARING ZIZ3 OREVE")) << shown.join(" | ").toStdString();
    EXPECT_TRUE(shown.contains("33%")) << shown.join(" | ").toStdString();
    EXPECT_TRUE(shown.contains("33% ready · usually under 2 min.")) << shown.join(" | ").toStdString();
    const QProgressBar* bar = nullptr;
    for (auto* candidate : card->findChildren<QProgressBar*>())
        if (candidate->isVisibleTo(card) && candidate->maximum() > 0)
            bar = candidate;
    ASSERT_TRUE(bar);
    EXPECT_EQ(bar->value(), 333);

    service->updateLiveState([](RenterdLiveState& s) { s.uploadWorkerAccountReadyCount = 30; });
    view->refresh();
    EXPECT_FALSE(named<QFrame>(view, "Preparing Ziz3 Oreve"));
    EXPECT_FALSE(controller->makeTrayStatusRenderSnapshot().ziz3OrevePreparation.isVisible);
}
