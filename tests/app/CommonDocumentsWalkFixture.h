#pragma once

// The program's Common Documents under its control window and restore browser, on a paced virtual
// clock: the walks' fixture, with the folder dialog answering from a script.

#include "tests/app/AppShellFixture.h"
#include "tests/app/ProgramCommonDocumentsFixture.h"
#include "tests/app/RestoreBrowserWidgets.h"
#include "tests/app/ScriptedItemChooser.h"
#include "tests/app/WindowWidgets.h"
#include "tests/support/PacedVirtualTime.h"

#include "app/TessellariumAppController.h"
#include "app/presentation/RestoreBrowserModel.h"
#include "app/presentation/TessellariumConsumerWindowState.h"
#include "app/setup/TessellariumGuidedSetupStore.h"
#include "app/windows/RestoreBrowserWindowView.h"
#include "app/windows/TessellariumControlWindowView.h"

#include <QLabel>
#include <QListView>
#include <QMessageBox>
#include <QPushButton>
#include <QTest>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <vector>

namespace tess::test {

using namespace std::chrono_literals;

struct CommonDocumentsWalk : ProgramCommonDocuments {
    // The windows' waits and motions run on a paced virtual clock; the daemon has real time to answer.
    std::optional<PacedVirtualTime> time;
    AppShellHarness shell;
    std::unique_ptr<TessellariumAppController> controller;

    void SetUp() override
    {
        ::setenv("TESSELLARIUM_RESOURCES", TESS_BUNDLE_RESOURCES_DIR, 0);
        time.emplace(2);
        // Common Documents reads its restore points under the program's Backup level, as the engine does.
        documentsRetentionPolicy = [this] {
            return shell.retention ? shell.retention->policy.get() : BackupEngineRetentionPolicy{};
        };
        ProgramCommonDocuments::SetUp();
        shell.settings.setValue(plist::Value(true), TessellariumGuidedSetupStore::kCompletedKey);
        shell.makeServices();
        auto services = shell.services();
        services.renterd = service.get();
        services.engine = engine.get();
        services.operationGate = &TessellariumOperationGate::shared();
        services.commonDocuments = documents.get();
        controller = std::make_unique<TessellariumAppController>(services);
    }

    void TearDown() override
    {
        TessellariumConsumerWindowStateStore::shared().isLowerIslandExpanded.set(false);
        controller.reset();
        drainEventLoop();
        ProgramCommonDocuments::TearDown();
        time.reset();
    }

    // The control window, its view, and the folder dialog's script.
    QWidget* window = nullptr;
    TessellariumControlWindowView* control = nullptr;
    std::shared_ptr<ScriptedItemChooser> chooser = std::make_shared<ScriptedItemChooser>();

    // The control window open at its protected items, its folder dialog the script.
    void openProtectedItems()
    {
        auto& store = TessellariumConsumerWindowStateStore::shared();
        controller->presentMainWindow();
        store.isLowerIslandExpanded.set(true);
        store.selectSection(TessellariumConsumerExpansion::sources);
        drainEventLoop();
        window = controller->controlWindow();
        ASSERT_TRUE(window);
        control = first<TessellariumControlWindowView>(window);
        ASSERT_TRUE(control);
        control->setItemChooser(chooser);
    }

    // The control window's protected items: Common Documents switched on among the quick choices, and
    // its row's "…" button answered with the synced folder.
    void turnOnWithTheSyncedFolder()
    {
        openProtectedItems();
        ASSERT_FALSE(HasFatalFailure());
        click(window, "Common Documents");
        ASSERT_TRUE(
            driveEventLoopUntilWithin([&] { return documents->liveState.get().isSourceEnabled; }, 10s));
        chooser->answers = {{synced}};
        click(window, "Choose cloud folder");
        EXPECT_EQ(chooser->questions, std::vector<std::string>{"folders"});
        ASSERT_TRUE(driveEventLoopUntilWithin(
            [&] { return documents->liveState.get().rootPath == (synced / ".Tessellarium").string(); }, 10s));
    }

    // The restore browser beside the control window opened at its protected items; none when it does
    // not show.
    RestoreBrowserWindowView* openTheRestoreBrowser()
    {
        openProtectedItems();
        if (HasFatalFailure())
            return nullptr;
        controller->showRestoreBrowserWindow();
        drainEventLoop();
        auto* browser = first<RestoreBrowserWindowView>(window);
        return browser && browser->isVisible() ? browser : nullptr;
    }

    // Common Documents switched on over the synced folder and backed up once, without the windows.
    void backUpIntoTheSyncedFolder()
    {
        ASSERT_TRUE(documents->setChosenSyncedFolder(synced));
        ASSERT_TRUE(engine->applyProtectionSourceSelection(
            BackupEngineProtectionSourcePreset::commonDocuments, true));
        (void)runSync(engine->runCustomerScan());
        drainEventLoop();
        ASSERT_EQ(documents->liveState.get().snapshotCount, 1);
    }

    // The restore point behind the card, opened with every folder shown; its file tree (none, with a
    // failure, when it does not open).
    QListView* openWithEveryFolder(RestoreBrowserWindowView* browser, QPushButton* card)
    {
        auto* model = browser->model();
        QTest::mouseClick(card, Qt::LeftButton);
        auto* tree = first<QListView>(browser);
        if (!tree ||
            !driveEventLoopUntilWithin([&] { return model->auxiliarySource() && tree->isVisible(); }, 30s)) {
            ADD_FAILURE() << "the restore point did not open: "
                          << model->auxiliaryErrorDescription().value_or("");
            return nullptr;
        }
        clickFirstVisible(browser, "Expand All");
        return tree;
    }

    // What is ticked, restored into a new folder that the folder dialog answers with; that folder.
    std::filesystem::path restoreTickedIntoANewFolder(RestoreBrowserWindowView* browser)
    {
        auto* model = browser->model();
        const std::filesystem::path destination = root.path() / "Restored";
        std::filesystem::create_directories(destination);
        chooser->answers = {{destination}};
        clickFirstVisible(browser, "Destination");
        clickFirstVisible(browser, "Restore");
        EXPECT_TRUE(driveEventLoopUntilWithin(
            [&] {
                return !model->isAuxiliaryBrowserRestoring() &&
                       model->auxiliaryPresentationState().kind ==
                           RestoreBrowserAuxiliaryPresentationState::Case::restoredCommonDocumentsFiles;
            },
            60s))
            << model->auxiliaryErrorDescription().value_or("");
        drainEventLoop();
        return destination;
    }

    QPushButton* dialogButton(QWidget* root, const QString& name)
    {
        for (auto* dialog : root->findChildren<QMessageBox*>())
            if (dialog->isVisible())
                if (auto* found = firstVisibleButton(dialog, name))
                    return found;
        return nullptr;
    }
};

inline QLabel* labelNamed(QWidget* root, const QString& name)
{
    for (auto* label : root->findChildren<QLabel*>())
        if (label->accessibleName() == name)
            return label;
    return nullptr;
}

} // namespace tess::test
