#pragma once

// What the walks over the program's composition read and do as a person would: the status island's two
// sentences, guided setup with this computer's account, Quit from the tray's menu, and an account whose
// bundled daemon the test's own flags start.

#include "tests/app/AppShellFixture.h"
#include "tests/app/HookedDaemonBundle.h"
#include "tests/app/ScriptedItemChooser.h"
#include "tests/app/WindowWidgets.h"
#include "tests/support/TemporaryDirectory.h"

#include "app/TessellariumAppController.h"

#include <QAction>
#include <QApplication>
#include <QLabel>
#include <QMenu>
#include <QPushButton>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace tess::test {

// What the status island says, by its title's and its sentence's accessible names.
inline std::string islandStatus(QWidget* view)
{
    const auto name = [&](const char* objectName) {
        auto* label = view->findChild<QLabel*>(objectName);
        return label ? label->accessibleName().toStdString() : std::string();
    };
    return name("statusTitle") + " | " + name("statusDetail");
}

// What the window says, for a walk's failure message: every visible label and button, by accessible
// name and text, with each button's help and whether it is enabled.
inline std::string windowTexts(QWidget* view)
{
    std::string text;
    for (auto* label : view->findChildren<QLabel*>())
        if (label->isVisibleTo(view) && !label->text().isEmpty())
            text += "  label [" + label->accessibleName().toStdString() + "] " + label->text().toStdString() +
                    "\n";
    for (auto* button : view->findChildren<QPushButton*>())
        if (button->isVisibleTo(view))
            text += "  button [" + button->accessibleName().toStdString() + "] " +
                    button->text().toStdString() + (button->isEnabled() ? "" : " (disabled)") +
                    " tip: " + button->toolTip().toStdString() + "\n";
    return text;
}

// Guided setup as a new person walks it with this computer's own account: Use current account, the
// folders chosen as Custom Folders, the internet left on Auto, Finish.
inline void walkGuidedSetupWithThisAccount(QWidget* view, ScriptedItemChooser& chooser,
                                           const std::vector<std::filesystem::path>& folders)
{
    click(view, "Use current account", "guidedSetupButton");
    ASSERT_FALSE(::testing::Test::HasFatalFailure());
    click(view, "Continue", "guidedSetupButton");
    ASSERT_FALSE(::testing::Test::HasFatalFailure());
    chooser.answers = {folders};
    click(view, "Custom Folders");
    ASSERT_FALSE(::testing::Test::HasFatalFailure());
    for (const char* step : {"Continue", "Continue", "Finish"}) {
        click(view, step, "guidedSetupButton");
        ASSERT_FALSE(::testing::Test::HasFatalFailure()) << step;
    }
}

// The tray menu's Quit, as a person chooses it, and the program's end once the daemon has stopped.
inline void quitFromTheTrayMenu(TessellariumAppController& controller)
{
    using namespace std::chrono_literals;
    auto terminator = std::make_shared<RecordingTerminator>(controller);
    terminator->self = terminator;
    controller.setTerminationRequester(terminator);
    controller.handleStatusItemClick(true);
    drainEventLoop();
    QAction* quit = nullptr;
    for (auto* widget : QApplication::topLevelWidgets())
        if (auto* menu = qobject_cast<QMenu*>(widget); menu && menu->isVisible())
            for (auto* action : menu->actions())
                if (action->text() == "Quit Tessellarium")
                    quit = action;
    ASSERT_TRUE(quit) << "the tray menu offers Quit Tessellarium";
    quit->trigger();
    ASSERT_TRUE(driveEventLoopUntilWithin([&] { return terminator->terminated; }, 120s))
        << "the program did not end after Quit";
    for (auto* widget : QApplication::topLevelWidgets())
        if (auto* menu = qobject_cast<QMenu*>(widget))
            menu->close();
}

// A resources folder of the test's own: the bundle's, with its daemon behind the test hooks and
// `daemonArguments` (see makeHookedDaemonBundle); TESSELLARIUM_RESOURCES names it while the object lives.
class HookedProgramResources {
public:
    HookedProgramResources(const std::filesystem::path& folder, const std::string& daemonArguments = {})
    {
        const auto bundle = makeHookedDaemonBundle(folder, daemonArguments);
        // The window's texts come from the bundle's tables, beside the daemon.
        for (const auto& entry : std::filesystem::directory_iterator(TESS_BUNDLE_RESOURCES_DIR))
            if (!std::filesystem::exists(bundle / entry.path().filename()))
                std::filesystem::create_symlink(entry.path(), bundle / entry.path().filename());
        variable_ = std::make_unique<ScopedEnvironmentVariable>("TESSELLARIUM_RESOURCES", bundle.c_str());
    }

private:
    std::unique_ptr<ScopedEnvironmentVariable> variable_;
};

} // namespace tess::test
