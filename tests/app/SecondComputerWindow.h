#pragma once

// The program's composition on a second computer of the same person, with its control window: the
// second computer as the recovery tests make it (its installation, internet policy and Recovery Lab),
// the background recovery as the program composes it, and the application controller over all of it. The
// computer's own checks answer from a script: the test machine's on-demand file system and desktop
// integration are not the tests' to change; preparing makes the four items ready.

#include "tests/app/AppShellFixture.h"
#include "tests/app/SeedRecoveryTwoComputers.h"
#include "tests/app/WindowStateAtFirstStart.h"
#include "tests/app/WindowWidgets.h"
#include "tests/engine-e2e/SeedRecoveryFixtures.h"

#include "app/TessellariumAppComposition.h"
#include "app/TessellariumAppController.h"
#include "app/presentation/TessellariumConsumerWindowState.h"
#include "app/setup/TessellariumConsumerSeedRecoveryCoordinator.h"
#include "app/setup/TessellariumGuidedSetupStore.h"
#include "app/windows/TessellariumControlWindowView.h"
#include "engine/restore/BackupEngineSharedUtilities.h"
#include "recovery-lab/TessellariumRecoveryLabController.h"
#include "recovery-lab/TessellariumRecoveryLabSeedRecoveryServices.h"
#include "renterd/seed/RenterdSeedCreation.h"
#include "renterd/seedrecovery/RenterdSeedRecovery.h"

#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTest>

#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace tess::test {

struct SecondComputerWindow {
    struct Options {
        // The program's settings file in the second home (guided setup's state among them), so that a
        // relaunch finds what the launch before left; otherwise settings that end with the process.
        bool persistent = false;
        // The computer was prepared by an earlier launch: its four items are ready from the start.
        bool computerPrepared = false;
        // This computer's Common Documents over storage of the test's own, made once the computer is;
        // without it the shell's, which has none.
        std::function<std::unique_ptr<TessellariumCommonDocumentsBackupController>(SecondComputer&)>
            commonDocuments;
    };
    // The test's own services over the composition's (a Zira controller), before the controller is made;
    // what it makes outlives the controller and goes before the computer.
    using ComposeServices = std::function<void(SecondComputer&, TessellariumAppServices&)>;

    // Every activity-log line of the program, as it is appended (source, kind, message).
    std::function<void(const std::string&, const std::string&, const std::string&)> onLogLine;
    AppShellHarness shell;
    // The words of the second computer's own account, made by the bundled daemon for a first launch.
    std::string ownWords;
    std::unique_ptr<SecondComputer> computer;
    // The second computer's installation, once it is made.
    SecondInstallation* second = nullptr;
    TessellariumInternetUsageService* internet = nullptr;
    TessellariumRecoveryLabController* lab = nullptr;
    // Guided setup over the second installation's own settings file (persistent only).
    std::unique_ptr<TessellariumGuidedSetupStore> ownSetup;
    TessellariumComputerAccessSummary access;
    std::unique_ptr<TessellariumCommonDocumentsBackupController> ownCommonDocuments;
    std::unique_ptr<TessellariumAppController> controller;

    // `ownSeed` none: a first launch, whose own account's words the bundled daemon makes.
    SecondComputerWindow(const fs::path& secondHome, const fs::path& network,
                         std::optional<std::string> ownSeed, Options options,
                         const ComposeServices& composeServices = {})
    {
        ::setenv("TESSELLARIUM_RESOURCES", TESS_BUNDLE_RESOURCES_DIR, 0);
        // The window's own services, in a home of their own; the second installation's home, daemon,
        // engine and gate take their place below (its home is set after the harness's, so it is the one
        // the daemon service and the engine read).
        shell.makeServices();
        ownWords = ownSeed ? *ownSeed : SecondComputer::newAccountWords(*shell.renterd);
        const auto log = [this](const std::string& source, const std::string& kind,
                                const std::string& message) {
            shell.log.push_back({source, kind, message});
            if (onLogLine)
                onLogLine(source, kind, message);
        };
        computer = std::make_unique<SecondComputer>(
            secondHome, network, ownWords, log,
            SecondInstallationOptions{options.persistent, options.persistent, {}});
        if (::testing::Test::HasFatalFailure())
            return;
        second = &computer->second;
        internet = &computer->internet;
        lab = &computer->lab;

        if (options.persistent) {
            TessellariumGuidedSetupStore::Collaborators setupCollaborators;
            setupCollaborators.operationGate = second->gate.get();
            ownSetup =
                std::make_unique<TessellariumGuidedSetupStore>(second->engineSettings, setupCollaborators);
        }
        if (options.commonDocuments)
            ownCommonDocuments = options.commonDocuments(*computer);
        if (options.computerPrepared)
            access.completedRequiredCheckCount = TessellariumComputerAccessSummary::kRequiredCheckCount;
        // The background recovery as the program composes it, over this installation; the Install Lab's
        // counts and barrier are the scripted checks'.
        auto recovery =
            makeProgramSeedRecoveryEnvironment(*lab, *second->service, *second->engine, commonDocuments(),
                                               setup(), *second->gate, *second->freeze);
        recovery.completedAccessCheckCount = [this] { return access.completedRequiredCheckCount; };
        recovery.ownerTransitionBarrierIsActive = [] { return false; };
        recovery.installLabCheckIsRunning = [] { return false; };
        recovery.beginLocalResetBarrier = [] {};
        recovery.endLocalResetBarrierAndInspect = [] {};
        recovery.log = [log](const std::string& kind, const std::string& message) {
            log("Setup Recovery", kind, message);
        };
        shell.seedRecovery.installEnvironment(std::move(recovery));

        auto services = shell.services();
        services.commonDocuments = &commonDocuments();
        services.renterd = second->service.get();
        services.engine = second->engine.get();
        services.operationGate = second->gate.get();
        services.internetUsage = internet;
        services.recoveryLab = lab;
        services.guidedSetup = &setup();
        services.redundancySettings = second->redundancy.get();
        services.retentionPolicy = second->retention.get();
        services.log = log;
        services.loadCurrentSeedPhrase = [this] {
            return tess::loadCurrentSeedPhrase(*second->freeze, *second->service);
        };
        services.currentAccountNeedsSeedRecoveryAfterLocalReset = [this] {
            return second->service->seedCustody().currentAccountNeedsSeedRecoveryAfterLocalReset();
        };
        services.computerAccess.summary = [this] { return access; };
        services.computerAccess.prepare = [this](std::stop_token) -> QCoro::Task<void> {
            access.completedRequiredCheckCount = TessellariumComputerAccessSummary::kRequiredCheckCount;
            co_return;
        };
        services.computerAccess.recheck = [](std::stop_token) -> QCoro::Task<void> { co_return; };
        if (composeServices)
            composeServices(*computer, services);
        controller = std::make_unique<TessellariumAppController>(services);
        windowStateAtFirstStart();
    }

    SecondComputerWindow(const SecondComputerWindow&) = delete;
    SecondComputerWindow& operator=(const SecondComputerWindow&) = delete;

    ~SecondComputerWindow()
    {
        // The controller goes first, then the second computer.
        controller.reset();
        drainEventLoop();
        windowStateAtFirstStart();
    }

    // The account was made here: the first start's daemon made its seed, as "Create new" leaves it, so
    // keeping it asks for no recovery of a preserved seed.
    void keepTheSeedMadeHere()
    {
        second->service->seedCustody().setCurrentAccountNeedsSeedRecoveryAfterLocalReset(false);
    }

    TessellariumGuidedSetupStore& setup() { return ownSetup ? *ownSetup : *shell.guidedSetup; }
    TessellariumCommonDocumentsBackupController& commonDocuments()
    {
        return ownCommonDocuments ? *ownCommonDocuments : shell.commonDocuments;
    }

    // The window in front, once the Recovery Lab has looked for this computer's seed.
    TessellariumControlWindowView* present()
    {
        controller->presentMainWindow();
        drainEventLoop();
        auto* view = first<TessellariumControlWindowView>(controller->controlWindow());
        if (!view)
            return nullptr;
        if (!driveEventLoopUntilWithin([&] { return lab->liveState.get().didFinishActiveSeedLookup; }))
            return nullptr;
        view->refresh();
        return view;
    }

    // The seed entry shown with its toggle and the words typed into it, as a person types them.
    // Guided setup from its start to the recovery's words: Recover, this computer prepared, Continue.
    static void recoverFromTheStart(TessellariumControlWindowView* view)
    {
        click(view, "Recover", "guidedSetupButton");
        ASSERT_FALSE(::testing::Test::HasFatalFailure());
        click(view, "Prepare computer", "guidedSetupButton");
        ASSERT_FALSE(::testing::Test::HasFatalFailure());
        ASSERT_TRUE(driveEventLoopUntilWithin([&] {
            view->refresh();
            return named<QPushButton>(view, "Continue") != nullptr;
        }));
        click(view, "Continue", "guidedSetupButton");
        ASSERT_FALSE(::testing::Test::HasFatalFailure());
        view->refresh();
    }

    static void typeRecoveryWords(TessellariumControlWindowView* view, const std::string& words)
    {
        click(view, "Show", "seedEntryToggle");
        ASSERT_FALSE(::testing::Test::HasFatalFailure());
        view->refresh();
        auto* entry = named<QPlainTextEdit>(view, "Type or paste 12 or 24 Tessellarium words");
        ASSERT_TRUE(entry);
        entry->setFocus();
        QTest::keyClicks(entry, QString::fromStdString(words));
        drainEventLoop();
        view->refresh();
    }

    // The restore browser, opened from the control window's restore section.
    static void openRestoreBrowser(TessellariumControlWindowView* view)
    {
        view->refresh();
        // Past setup the lower island has closed; a person opens it again with its toggle first.
        if (!TessellariumConsumerWindowStateStore::shared().isLowerIslandExpanded.get()) {
            click(view, "Show controls", "lowerIslandToggle");
            ASSERT_FALSE(::testing::Test::HasFatalFailure());
            view->refresh();
        }
        click(view, "Restore", "sectionButton");
        ASSERT_FALSE(::testing::Test::HasFatalFailure());
        view->refresh();
        // The section opens the browser beside the controls.
        ASSERT_TRUE(TessellariumConsumerWindowStateStore::shared().isRestoreIslandLayoutMounted.get());
    }

    // What a label of that accessible name says; empty when none is shown.
    static std::string labelText(QWidget* view, const QString& name)
    {
        auto* label = named<QLabel>(view, name);
        return label ? label->text().toStdString() : std::string();
    }
};

// A computer's home and the network beside it, in a folder of the test's own, that the program is
// launched over again and again.
struct RelaunchableHome {
    TemporaryDirectory root;
    std::filesystem::path home = root.path() / "home";
    std::filesystem::path network = root.path() / "network";

    // One launch of the program over the computer's home: its settings file and keyring stay from the
    // launch before, the computer's own checks ready (an earlier launch prepared it).
    std::unique_ptr<SecondComputerWindow> launch(std::optional<std::string> words) const
    {
        return std::make_unique<SecondComputerWindow>(home, network, std::move(words),
                                                      SecondComputerWindow::Options{true, true, {}});
    }
};

} // namespace tess::test
