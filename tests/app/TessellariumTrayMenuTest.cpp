// The tray's menu is built each time it opens, its titles in the language stored in the app group's
// settings at that moment.
#include "tests/app/AppShellFixture.h"
#include "tests/app/WindowWidgets.h"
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
#include <QTcpServer>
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

const std::string kNewerFeed =
    R"(<rss xmlns:sparkle="http://www.andymatuschak.org/xml-namespaces/sparkle"><channel><item>)"
    R"(<sparkle:shortVersionString>2.0</sparkle:shortVersionString></item></channel></rss>)";

// A feed that offers 2.0 with that release-notes link.
std::string newerFeedWithNotes(const std::string& link)
{
    return R"(<rss xmlns:sparkle="http://www.andymatuschak.org/xml-namespaces/sparkle"><channel><item>)"
           R"(<sparkle:shortVersionString>2.0</sparkle:shortVersionString><sparkle:releaseNotesLink>)" +
           link + R"(</sparkle:releaseNotesLink></item></channel></rss>)";
}

// The program's shell with an update service over that fetcher, and the pages it was asked to open.
struct UpdateCheckShell {
    AppShellHarness shell;
    std::vector<QUrl> opened;
    int fetches = 0;
    std::unique_ptr<TessellariumUpdateService> updates;
    std::unique_ptr<TessellariumAppController> controller;

    UpdateCheckShell(std::optional<std::string> feedHost, TessellariumUpdateService::FeedFetcher fetcher)
    {
        shell.makeServices();
        updates = std::make_unique<TessellariumUpdateService>(
            *shell.internet, std::move(feedHost),
            [this, fetcher = std::move(fetcher)](std::string url) {
                ++fetches;
                return fetcher(std::move(url));
            },
            "1.0", "1", TessellariumDistributionChannel::website);
        updates->start();
        auto services = shell.services();
        services.updates = updates.get();
        services.openUrl = [this](const QUrl& url) { opened.push_back(url); };
        controller = std::make_unique<TessellariumAppController>(services);
    }
    ~UpdateCheckShell()
    {
        controller.reset();
        updates->stop();
        drainEventLoop();
    }

    // Check for Updates from the tray's menu, as a person chooses it; the box it opened.
    QMessageBox* checkFromTheMenu(const QString& title = "Check for Updates")
    {
        controller->handleStatusItemClick(true);
        drainEventLoop();
        chooseMenuItem(title);
        return dynamic_cast<QMessageBox*>(controller->updateCheckResultWindow());
    }
};

// The fetcher of a feed that answers after that long, on the virtual clock.
TessellariumUpdateService::FeedFetcher answeringAfter(std::chrono::seconds wait, std::string feed)
{
    return [wait, feed](std::string) -> QCoro::Task<std::string> {
        co_await sleepFor(wait);
        co_return feed;
    };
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
        UpdateCheckShell program(c.feedHost,
                                 [](std::string) -> QCoro::Task<std::string> { co_return kNewerFeed; });
        // The choice is stored in the computer's own settings, which the harness's home holds.
        auto suite = UserDefaults::suite(TessellariumLanguageStore::kSuiteName);
        ASSERT_TRUE(TessellariumLanguageStore::persistSelection(TessellariumLanguage::japanese, *suite));
        program.checkFromTheMenu(QString::fromUtf8("アップデートを確認"));
        ASSERT_FALSE(::testing::Test::HasFatalFailure());
        const auto& controller = *program.controller;
        ASSERT_TRUE(driveEventLoopUntilWithin([&] {
            return controller.updateCheckResultWindow() && controller.updateCheckResultWindow()->isVisible();
        }));
        auto* box = dynamic_cast<QMessageBox*>(controller.updateCheckResultWindow());
        ASSERT_TRUE(box);
        EXPECT_EQ(box->windowTitle(), QString::fromUtf8("アップデートを確認"));
        EXPECT_EQ(box->text(), c.sentence);
        ASSERT_TRUE(box->button(QMessageBox::Ok));
        EXPECT_EQ(box->button(QMessageBox::Ok)->text(), QString::fromUtf8("閉じる"));
        program.updates->stop();
        ASSERT_TRUE(TessellariumLanguageStore::persistSelection(TessellariumLanguage::systemDefault, *suite));
    }
}

// "Check for Updates" chosen from the menu as a person does, over feeds that answer late: the box comes
// up at once and says that the check is under way, so that the menu item is seen to have done
// something (asked again meanwhile, that the check already runs), and then says what the feed
// answered: no network, a newer version, a feed that is not an appcast, or no answer at all within the
// check's minute. A failure looks like one, and while the check runs the box's one button gives it up.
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
        QMessageBox::Icon icon;
    };
    const std::string& newer = kNewerFeed;
    for (const Case& c : {
             Case{"no network", 3s, std::nullopt, 3s, "The update feed could not be reached.",
                  QMessageBox::Warning},
             Case{"a newer version", 3s, newer, 3s, "Tessellarium 2.0 is available.",
                  QMessageBox::Information},
             Case{"a broken feed", 3s, std::string("<html><body>Bad gateway</body></html>"), 3s,
                  "The update feed could not be read.", QMessageBox::Warning},
             Case{"no answer", 600s, newer, 60s, "The update check timed out. Try again later.",
                  QMessageBox::Warning},
         }) {
        SCOPED_TRACE(c.name);
        const auto wait = c.answersAfter;
        const auto feed = c.feed;
        UpdateCheckShell program(std::string("https://updates.example"),
                                 [wait, feed](std::string) -> QCoro::Task<std::string> {
                                     co_await sleepFor(wait);
                                     if (!feed)
                                         throw std::runtime_error("Network unreachable");
                                     co_return *feed;
                                 });
        const auto& controller = *program.controller;
        auto* box = program.checkFromTheMenu();
        ASSERT_FALSE(::testing::Test::HasFatalFailure());
        ASSERT_TRUE(box) << "nothing was shown while the feed had not answered";
        EXPECT_TRUE(box->isVisible());
        EXPECT_EQ(box->windowTitle(), "Check for Updates");
        EXPECT_EQ(box->text(), "Checking for updates...");
        EXPECT_EQ(box->icon(), QMessageBox::Information);
        EXPECT_FALSE(box->button(QMessageBox::Ok)) << "an OK while the check runs reads as if it had ended";
        ASSERT_TRUE(named<QPushButton>(box, "Cancel"));
        // Asked again before the feed answered: the same box says that the check already runs.
        EXPECT_EQ(program.checkFromTheMenu(), box);
        ASSERT_FALSE(::testing::Test::HasFatalFailure());
        EXPECT_EQ(controller.updateCheckResultWindow(), box);
        EXPECT_EQ(box->text(), "An update check is already in progress.");

        time->advance(c.lookAfter);
        drainEventLoop();
        EXPECT_EQ(controller.updateCheckResultWindow(), box) << "the one box says the answer";
        EXPECT_TRUE(box->isVisible());
        EXPECT_EQ(box->text(), c.sentence);
        EXPECT_EQ(box->icon(), c.icon);
        EXPECT_FALSE(named<QPushButton>(box, "Cancel"));
        ASSERT_TRUE(named<QPushButton>(box, "OK"));
        program.updates->stop();
        box->close();
        drainEventLoop();
    }
}

// A check that cannot reach its feed, in the language the person chose: the program's network layer
// really fails (nothing listens at the feed's loopback address), and the box says so in that language,
// as a failure, rather than repeating the network layer's own English sentence.
TEST(TessellariumTrayMenuTest, AFeedThatCannotBeReachedIsSaidAsAFailureInTheChosenLanguage)
{
    QTcpServer closed;
    ASSERT_TRUE(closed.listen(QHostAddress::LocalHost));
    const auto port = closed.serverPort();
    closed.close();
    for (const auto& [language, checking, cancel, sentence, ok] :
         {std::tuple{TessellariumLanguage::simplifiedChinese, "正在检查更新...", "取消", "无法连接到更新源。",
                     "确定"},
          std::tuple{TessellariumLanguage::spanish, "Buscando actualizaciones...", "Cancelar",
                     "No se pudo conectar con la fuente de actualizaciones.", "OK"}}) {
        SCOPED_TRACE(checking);
        UpdateCheckShell program("http://127.0.0.1:" + std::to_string(port),
                                 TessellariumUpdateService::fetchOverNetwork);
        auto suite = UserDefaults::suite(TessellariumLanguageStore::kSuiteName);
        ASSERT_TRUE(TessellariumLanguageStore::persistSelection(language, *suite));
        auto* box = program.checkFromTheMenu(QString::fromStdString(
            localizedStringUsingStoredLanguage("Check for Updates", "Check for Updates", std::nullopt)));
        ASSERT_TRUE(box);
        // The refusal may already have come back while the menu closed.
        if (box->text() == QString::fromUtf8(checking))
            EXPECT_TRUE(named<QPushButton>(box, QString::fromUtf8(cancel)));
        ASSERT_TRUE(driveEventLoopUntilWithin([&] { return !program.updates->state.get().isChecking; }));
        drainEventLoop();
        EXPECT_TRUE(box->isVisible());
        EXPECT_EQ(box->text(), QString::fromUtf8(sentence));
        EXPECT_EQ(box->icon(), QMessageBox::Warning);
        EXPECT_TRUE(named<QPushButton>(box, QString::fromUtf8(ok)));
        ASSERT_TRUE(TessellariumLanguageStore::persistSelection(TessellariumLanguage::systemDefault, *suite));
    }
}

// The person gives up a check that has not answered yet, by the box's Cancel or by Escape: the box goes,
// the check stops, and its answer, when the feed gives it later, comes up nowhere. The next check asks the
// feed afresh and says what it found.
TEST(TessellariumTrayMenuTest, ACheckGivenUpWhileItRunsShowsNoAnswerLater)
{
    using namespace std::chrono_literals;
    VirtualClock::Install time(VirtualClock::Mode::manual);
    for (const bool byEscape : {false, true}) {
        SCOPED_TRACE(byEscape ? "Escape" : "Cancel");
        UpdateCheckShell program(std::string("https://updates.example"), answeringAfter(20s, kNewerFeed));
        auto* box = program.checkFromTheMenu();
        ASSERT_TRUE(box);
        ASSERT_EQ(box->text(), "Checking for updates...");
        if (byEscape) {
            QTest::keyClick(box, Qt::Key_Escape);
            drainEventLoop();
        } else {
            click(box, "Cancel");
            ASSERT_FALSE(::testing::Test::HasFatalFailure());
        }
        EXPECT_FALSE(box->isVisible());
        EXPECT_FALSE(program.updates->state.get().isChecking);
        time->advance(30s);
        drainEventLoop();
        EXPECT_FALSE(box->isVisible())
            << "an answer came up after the check was given up: " << box->text().toStdString();
        EXPECT_EQ(program.updates->state.get().availableVersion, std::nullopt);
        time->advance(70s);
        drainEventLoop();
        EXPECT_FALSE(box->isVisible()) << "the given-up check timed out aloud: " << box->text().toStdString();

        box = program.checkFromTheMenu();
        ASSERT_TRUE(box);
        EXPECT_EQ(box->text(), "Checking for updates...") << "the given-up check still held the updater";
        time->advance(20s);
        drainEventLoop();
        EXPECT_TRUE(box->isVisible());
        EXPECT_EQ(box->text(), "Tessellarium 2.0 is available.");
        EXPECT_EQ(program.fetches, 2);
        box->close();
        drainEventLoop();
    }
}

// The feed answers after the check's minute: the box, still open on the time-out, then says what the feed
// found; once the person has closed it, nothing comes up again.
TEST(TessellariumTrayMenuTest, AnAnswerAfterTheTimeOutIsShownInTheBoxStillOpen)
{
    using namespace std::chrono_literals;
    VirtualClock::Install time(VirtualClock::Mode::manual);
    UpdateCheckShell program(std::string("https://updates.example"), answeringAfter(90s, kNewerFeed));
    auto* box = program.checkFromTheMenu();
    ASSERT_TRUE(box);
    time->advance(60s);
    drainEventLoop();
    ASSERT_EQ(box->text(), "The update check timed out. Try again later.");
    EXPECT_EQ(box->icon(), QMessageBox::Warning);
    time->advance(30s);
    drainEventLoop();
    EXPECT_TRUE(box->isVisible());
    EXPECT_EQ(box->text(), "Tessellarium 2.0 is available.");
    EXPECT_EQ(box->icon(), QMessageBox::Information);
    click(box, "OK");
    ASSERT_FALSE(::testing::Test::HasFatalFailure());
    EXPECT_FALSE(box->isVisible());

    // Timed out, closed, and then answered: the person closed it, so it stays closed.
    UpdateCheckShell later(std::string("https://updates.example"), answeringAfter(90s, kNewerFeed));
    box = later.checkFromTheMenu();
    ASSERT_TRUE(box);
    time->advance(60s);
    drainEventLoop();
    ASSERT_EQ(box->text(), "The update check timed out. Try again later.");
    click(box, "OK");
    ASSERT_FALSE(::testing::Test::HasFatalFailure());
    time->advance(30s);
    drainEventLoop();
    EXPECT_EQ(later.updates->state.get().availableVersion, "2.0");
    EXPECT_FALSE(box->isVisible());
}

// A newer version's box offers its release notes when the feed names a web page for them, and opens that
// page; a link that is no web page (a local file, a script) is not offered.
TEST(TessellariumTrayMenuTest, ANewerVersionOffersItsReleaseNotesWhenTheyAreAWebPage)
{
    struct Case {
        const char* name;
        std::string feed;
        std::optional<QUrl> page;
    };
    for (const Case& c : {Case{"a web page", newerFeedWithNotes("https://updates.example/notes/2.0.html"),
                               QUrl("https://updates.example/notes/2.0.html")},
                          Case{"a local file", newerFeedWithNotes("file:///etc/passwd"), std::nullopt},
                          Case{"a script", newerFeedWithNotes("javascript:alert(1)"), std::nullopt},
                          Case{"no link", kNewerFeed, std::nullopt}}) {
        SCOPED_TRACE(c.name);
        auto upToDate = std::make_shared<bool>(false);
        UpdateCheckShell program(std::string("https://updates.example"),
                                 [feed = c.feed, upToDate](std::string) -> QCoro::Task<std::string> {
                                     co_return *upToDate ? std::string("<rss><channel></channel></rss>")
                                                         : feed;
                                 });
        auto* box = program.checkFromTheMenu();
        ASSERT_TRUE(box);
        ASSERT_TRUE(
            driveEventLoopUntilWithin([&] { return box->text() == "Tessellarium 2.0 is available."; }));
        auto* notes = named<QPushButton>(box, "Release Notes");
        if (!c.page) {
            EXPECT_FALSE(notes);
            continue;
        }
        ASSERT_TRUE(notes) << "the newer version's release notes are not offered";
        EXPECT_TRUE(named<QPushButton>(box, "OK"));
        click(box, "Release Notes");
        ASSERT_FALSE(::testing::Test::HasFatalFailure());
        EXPECT_EQ(program.opened, std::vector<QUrl>{*c.page});
        EXPECT_FALSE(box->isVisible());
        // Asked again once the feed offers nothing newer: that box carries no notes of the earlier answer.
        *upToDate = true;
        box = program.checkFromTheMenu();
        ASSERT_TRUE(driveEventLoopUntilWithin([&] { return box->text() == "Tessellarium is up to date."; }));
        EXPECT_FALSE(named<QPushButton>(box, "Release Notes"));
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
