// The tray's menu is built each time it opens, its titles in the language stored in the app group's
// settings at that moment.
#include "tests/app/AppShellFixture.h"
#include "tests/support/FileContents.h"

#include "app/TessellariumUpdateService.h"
#include "core/TessellariumLanguageStore.h"
#include "core/runtime/Sleep.h"
#include "platform/UserDefaults.h"

#include <QAbstractButton>
#include <QAction>
#include <QApplication>
#include <QLabel>
#include <QMenu>
#include <QMessageBox>
#include <QPushButton>
#include <QTest>

#include <filesystem>

using namespace tess;
using namespace tess::test;

namespace {

QStringList openMenuTitles()
{
    QStringList titles;
    for (auto* widget : QApplication::topLevelWidgets())
        if (auto* menu = qobject_cast<QMenu*>(widget); menu && menu->isVisible()) {
            for (auto* action : menu->actions())
                if (!action->isSeparator())
                    titles << action->text();
            menu->close();
        }
    return titles;
}

} // namespace

TEST(TessellariumTrayMenuTest, TheMenusTitlesAreInTheLanguageStoredWhenItOpens)
{
    TemporaryDirectory resources;
    writeFileBytes(resources.path() / "ja.lproj" / "Localizable.strings",
                   "\"Open Tessellarium\" = \"Tessellarium を開く\";\n"
                   "\"Quit Tessellarium\" = \"Tessellarium を終了\";\n");
    ScopedEnvironmentVariable bundle("TESSELLARIUM_RESOURCES", resources.path().c_str());
    AppShellHarness shell;
    shell.makeServices();
    auto& controller = shell.makeController();
    controller.handleStatusItemClick(true);
    drainEventLoop();
    EXPECT_EQ(openMenuTitles(),
              (QStringList{"Open Tessellarium", "Check for Updates", "Send Feedback", "Quit Tessellarium"}));

    auto suite = UserDefaults::suite(TessellariumLanguageStore::kSuiteName);
    ASSERT_TRUE(TessellariumLanguageStore::persistSelection(TessellariumLanguage::japanese, *suite));
    controller.handleStatusItemClick(true);
    drainEventLoop();
    // A title the table lacks stays in English.
    EXPECT_EQ(openMenuTitles(), (QStringList{QString::fromUtf8("Tessellarium を開く"), "Check for Updates",
                                             "Send Feedback", QString::fromUtf8("Tessellarium を終了")}));
    ASSERT_TRUE(TessellariumLanguageStore::persistSelection(TessellariumLanguage::systemDefault, *suite));
}

namespace {

// Chooses the open menu's item of that title, as a click on it does: the menu closes (and goes) first.
void chooseMenuItem(const QString& title)
{
    QAction* chosen = nullptr;
    QMenu* open = nullptr;
    for (auto* widget : QApplication::topLevelWidgets())
        if (auto* menu = qobject_cast<QMenu*>(widget); menu && menu->isVisible())
            for (auto* action : menu->actions())
                if (action->text() == title) {
                    chosen = action;
                    open = menu;
                }
    ASSERT_TRUE(chosen) << title.toStdString();
    open->hide();
    chosen->trigger();
    drainEventLoop();
}

} // namespace

// "Check for Updates", chosen from the menu in Japanese, answers in Japanese: the box's title, its
// sentence (a fixed one, or the newer version's) and its button, from the stored language's table.
TEST(TessellariumTrayMenuTest, TheUpdateCheckAnswersInTheStoredLanguage)
{
    namespace fs = std::filesystem;
    TemporaryDirectory resources;
    const fs::path real = TESS_BUNDLE_RESOURCES_DIR;
    for (const auto& entry : fs::directory_iterator(real))
        if (entry.path().filename() != "ja.lproj")
            fs::create_symlink(entry.path(), resources.path() / entry.path().filename());
    writeFileBytes(resources.path() / "ja.lproj" / "Localizable.strings",
                   "\"Check for Updates\" = \"アップデートを確認\";\n"
                   "\"OK\" = \"閉じる\";\n"
                   "\"updates.newer-version-available.format\" = \"Tessellarium %@ を利用できます。\";\n"
                   "\"No update feed is configured for this copy of Tessellarium.\" = "
                   "\"この Tessellarium には更新フィードが設定されていません。\";\n");
    ScopedEnvironmentVariable bundle("TESSELLARIUM_RESOURCES", resources.path().c_str());
    const std::string feed =
        R"(<rss xmlns:sparkle="http://www.andymatuschak.org/xml-namespaces/sparkle"><channel><item>)"
        R"(<sparkle:shortVersionString>2.0</sparkle:shortVersionString></item></channel></rss>)";
    struct Case {
        const char* name;
        std::optional<std::string> feedHost;
        QString sentence;
    };
    for (const Case& c : {Case{"no feed configured", std::nullopt,
                               QString::fromUtf8("この Tessellarium には更新フィードが設定されていません。")},
                          Case{"a newer version", std::string("https://updates.example"),
                               QString::fromUtf8("Tessellarium 2.0 を利用できます。")}}) {
        SCOPED_TRACE(c.name);
        AppShellHarness shell;
        shell.makeServices();
        // The choice is stored in the computer's own settings, which the harness's home holds.
        auto suite = UserDefaults::suite(TessellariumLanguageStore::kSuiteName);
        ASSERT_TRUE(TessellariumLanguageStore::persistSelection(TessellariumLanguage::japanese, *suite));
        TessellariumUpdateService updates(
            *shell.internet, c.feedHost, [feed](std::string) -> QCoro::Task<std::string> { co_return feed; },
            "1.0", "1", TessellariumDistributionChannel::website);
        updates.start();
        auto services = shell.services();
        services.updates = &updates;
        TessellariumAppController controller(services);
        controller.handleStatusItemClick(true);
        drainEventLoop();
        chooseMenuItem(QString::fromUtf8("アップデートを確認"));
        ASSERT_FALSE(::testing::Test::HasFatalFailure());
        ASSERT_TRUE(driveEventLoopUntilWithin([&] {
            return controller.updateCheckResultWindow() && controller.updateCheckResultWindow()->isVisible();
        }));
        auto* box = dynamic_cast<QMessageBox*>(controller.updateCheckResultWindow());
        ASSERT_TRUE(box);
        EXPECT_EQ(box->windowTitle(), QString::fromUtf8("アップデートを確認"));
        EXPECT_EQ(box->text(), c.sentence);
        ASSERT_TRUE(box->button(QMessageBox::Ok));
        EXPECT_EQ(box->button(QMessageBox::Ok)->text(), QString::fromUtf8("閉じる"));
        updates.stop();
        ASSERT_TRUE(TessellariumLanguageStore::persistSelection(TessellariumLanguage::systemDefault, *suite));
    }
}

// "Check for Updates" chosen from the menu as a person does, over feeds that answer late: the box comes
// up at once and says that the check is under way, so that the menu item is seen to have done
// something (asked again meanwhile, that the check already runs), and then says what the feed
// answered: no network, a newer version, a feed that is not an appcast, or no answer at all within the
// check's minute.
TEST(TessellariumTrayMenuTest, CheckForUpdatesSaysAtOnceThatItChecksThenWhatTheFeedAnswered)
{
    using namespace std::chrono_literals;
    VirtualClock::Install time(VirtualClock::Mode::manual);
    struct Case {
        const char* name;
        std::chrono::seconds answersAfter;
        std::optional<std::string> feed; // none: the transport fails
        std::chrono::seconds lookAfter;
        QString sentence;
    };
    const std::string newer =
        R"(<rss xmlns:sparkle="http://www.andymatuschak.org/xml-namespaces/sparkle"><channel><item>)"
        R"(<sparkle:shortVersionString>2.0</sparkle:shortVersionString></item></channel></rss>)";
    for (const Case& c : {
             Case{"no network", 3s, std::nullopt, 3s, "Network unreachable"},
             Case{"a newer version", 3s, newer, 3s, "Tessellarium 2.0 is available."},
             Case{"a broken feed", 3s, std::string("<html><body>Bad gateway</body></html>"), 3s,
                  "The update feed could not be read."},
             Case{"no answer", 600s, newer, 60s, "The update check timed out. Try again later."},
         }) {
        SCOPED_TRACE(c.name);
        AppShellHarness shell;
        shell.makeServices();
        const auto wait = c.answersAfter;
        const auto feed = c.feed;
        TessellariumUpdateService updates(
            *shell.internet, std::string("https://updates.example"),
            [wait, feed](std::string) -> QCoro::Task<std::string> {
                co_await sleepFor(wait);
                if (!feed)
                    throw std::runtime_error("Network unreachable");
                co_return *feed;
            },
            "1.0", "1", TessellariumDistributionChannel::website);
        updates.start();
        auto services = shell.services();
        services.updates = &updates;
        TessellariumAppController controller(services);
        controller.handleStatusItemClick(true);
        drainEventLoop();
        chooseMenuItem("Check for Updates");
        ASSERT_FALSE(::testing::Test::HasFatalFailure());
        auto* box = dynamic_cast<QMessageBox*>(controller.updateCheckResultWindow());
        ASSERT_TRUE(box) << "nothing was shown while the feed had not answered";
        EXPECT_TRUE(box->isVisible());
        EXPECT_EQ(box->windowTitle(), "Check for Updates");
        EXPECT_EQ(box->text(), "Checking for updates...");
        ASSERT_TRUE(box->button(QMessageBox::Ok));
        EXPECT_EQ(box->button(QMessageBox::Ok)->accessibleName(), "OK");
        // Asked again before the feed answered: the same box says that the check already runs.
        controller.handleStatusItemClick(true);
        drainEventLoop();
        chooseMenuItem("Check for Updates");
        ASSERT_FALSE(::testing::Test::HasFatalFailure());
        EXPECT_EQ(controller.updateCheckResultWindow(), box);
        EXPECT_EQ(box->text(), "An update check is already in progress.");

        time->advance(c.lookAfter);
        drainEventLoop();
        EXPECT_EQ(controller.updateCheckResultWindow(), box) << "the one box says the answer";
        EXPECT_TRUE(box->isVisible());
        EXPECT_EQ(box->text(), c.sentence);
        updates.stop();
    }
}

// "Send Feedback" chosen from the menu opens the feedback window; a person on the keyboard goes from the
// message type to the reply address and the text with Tab (and back round), the text box passing Tab on
// rather than taking it, and picks Bug from the message type with an arrow and Space, as a segmented
// choice is worked; the window then asks what happened.
TEST(TessellariumTrayMenuTest, SendFeedbackOpensTheFeedbackWindowWhoseRowsTheKeyboardReaches)
{
    AppShellHarness shell;
    shell.makeServices();
    auto& controller = shell.makeController();
    controller.handleStatusItemClick(true);
    drainEventLoop();
    chooseMenuItem("Send Feedback");
    ASSERT_FALSE(::testing::Test::HasFatalFailure());
    QWidget* window = controller.bugReportWindow();
    ASSERT_TRUE(window && window->isVisible());
    EXPECT_EQ(window->windowTitle(), "Send feedback to quorvatel.io");
    QApplication::setActiveWindow(window);
    drainEventLoop();
    const auto focusName = [] {
        auto* focus = QApplication::focusWidget();
        return focus ? focus->accessibleName().toStdString() : std::string("(none)");
    };
    std::vector<std::string> stops;
    stops.push_back(focusName());
    for (int press = 0; press < 3; ++press) {
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
        drainEventLoop();
        stops.push_back(focusName());
    }
    // Send stays out of the way while there is nothing to send.
    EXPECT_EQ(stops,
              (std::vector<std::string>{"Feedback", "Email \u00B7 Optional", "Your feedback", "Feedback"}));
    ASSERT_EQ(focusName(), "Feedback");
    EXPECT_EQ(QApplication::focusWidget()->accessibleDescription(), "Message type");
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Right);
    drainEventLoop();
    ASSERT_EQ(focusName(), "Bug");
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Space);
    drainEventLoop();
    auto* bug = qobject_cast<QAbstractButton*>(QApplication::focusWidget());
    ASSERT_TRUE(bug);
    EXPECT_TRUE(bug->isChecked());
    bool asks = false;
    for (auto* label : window->findChildren<QLabel*>())
        asks = asks || (label->isVisible() && label->accessibleName() == "Heading" &&
                        label->text() == "Tell us what happened");
    EXPECT_TRUE(asks);
}
