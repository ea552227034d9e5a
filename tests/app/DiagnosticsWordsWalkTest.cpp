// The diagnostics window as a person on this desktop reads it: opened from the Actions row of the
// program's control window (the program's controller over the local daemon, started by the test on
// 127.0.0.1, and the backup engine as the program composes them), every text, accessible name and help
// of its cards names this desktop's things, never the other platform's (its settings panes, its keychain,
// its file browser). The activity log is left out: it keeps the lines as they were logged.

#include "tests/app/ProgramPathWalkFixture.h"
#include "tests/app/WindowWidgets.h"

#include "app/TessellariumAppController.h"
#include "app/windows/TessellariumControlWindowView.h"

#include <QAbstractButton>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tess {
namespace {

using namespace std::chrono_literals;
using test::click;
using test::named;

struct DiagnosticsWordsWalk : test::ProgramPathWalk {};

// What a widget says: its text, its accessible name and its help.
std::vector<QString> saysOf(QWidget* widget)
{
    std::vector<QString> says{widget->accessibleName(), widget->toolTip()};
    if (auto* label = qobject_cast<QLabel*>(widget))
        says.push_back(label->text());
    if (auto* button = qobject_cast<QAbstractButton*>(widget))
        says.push_back(button->text());
    if (auto* field = qobject_cast<QLineEdit*>(widget))
        says.push_back(field->placeholderText());
    return says;
}

TEST_F(DiagnosticsWordsWalk, EveryCardNamesThisDesktopsThingsAndNoneOfTheOtherPlatforms)
{
    runSync(service->liveStateRefresher().refreshLiveState(configuration, password()));
    test::drainEventLoop();
    if (named<QPushButton>(view, "Show controls"))
        click(view, "Show controls");
    if (!named<QPushButton>(view, "Diagnostics"))
        click(view, "Actions", "sectionButton");
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(test::driveEventLoopUntilWithin(
        [&] { return named<QPushButton>(view, "Diagnostics") != nullptr; }, 10s));
    click(view, "Diagnostics");
    ASSERT_FALSE(HasFatalFailure());
    QWidget* window = controller->diagnosticsWindow();
    ASSERT_TRUE(window && window->isVisible());
    test::drainEventLoop();

    // The other platform's names, as its texts spell them (word by word where a part of a longer word
    // would match as well).
    const std::vector<QString> otherPlatform{"macOS",
                                             "Mac ",
                                             "Mac.",
                                             "Mac,",
                                             "Finder",
                                             "iCloud",
                                             "Keychain",
                                             "Full Disk Access",
                                             "Login Items",
                                             "System Settings",
                                             "permission pane",
                                             "app bundle",
                                             "/Applications"};
    std::vector<std::string> found;
    int read = 0;
    for (auto* widget : window->findChildren<QWidget*>()) {
        if (!widget->isVisibleTo(window))
            continue;
        // The log keeps each line as it was logged.
        bool inTheLog = false;
        for (QWidget* at = widget; at && at != window; at = at->parentWidget())
            inTheLog = inTheLog || qobject_cast<QPlainTextEdit*>(at) != nullptr ||
                       at->accessibleName() == "Search activity log";
        if (inTheLog)
            continue;
        for (const auto& said : saysOf(widget)) {
            if (said.isEmpty())
                continue;
            ++read;
            for (const auto& name : otherPlatform)
                if ((said + " ").contains(name))
                    found.push_back(said.toStdString());
        }
    }
    EXPECT_GT(read, 100) << "the cards were read";
    EXPECT_TRUE(found.empty()) << [&] {
        std::string all;
        for (const auto& text : found)
            all += "\n  " + text;
        return all;
    }();
}

} // namespace
} // namespace tess
