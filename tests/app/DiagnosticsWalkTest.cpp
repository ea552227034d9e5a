// The diagnostics, feedback and design demo windows as a person reaches them in the program: the
// program's controller over the local daemon (started by the test on 127.0.0.1) and the backup engine as
// the program composes them, the widgets found by their accessible names and driven with clicks. With
// TESS_SCREENSHOT_DIR set, the cards and the feedback window are written there as PNG files (docs/app/
// keeps the committed ones, made under Xvfb).
#include "tests/app/AppShellEngine.h"
#include "tests/app/ProgramPathWalkFixture.h"
#include "tests/app/WindowWidgets.h"
#include "tests/support/ScriptedHttpServer.h"

#include "app/TessellariumAppController.h"
#include "app/widgets/TessellariumVisualKit.h"
#include "app/windows/TessellariumControlWindowView.h"
#include "app/windows/TessellariumCustomerMessageWindowView.h"
#include "app/windows/TessellariumDiagnosticsKit.h"
#include "app/windows/TessellariumDiagnosticsWindowView.h"
#include "platform/EventLoop.h"
#include "renterd/RenterdText.h"
#include "renterd/account/TessellariumAccountService.h"

#include <QAbstractButton>
#include <QApplication>
#include <QFontMetricsF>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QTest>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdlib>
#include <set>
#include <string>
#include <vector>

using namespace tess;
using namespace tess::test;
using namespace std::chrono_literals;

namespace {

void saveScreenshot(QWidget& widget, const char* name)
{
    if (const char* folder = std::getenv("TESS_SCREENSHOT_DIR"))
        ASSERT_TRUE(widget.grab().save(QString::fromUtf8(folder) + "/" + name, "PNG")) << name;
}

std::string dialValue(QWidget* window, const char* caption)
{
    auto* dial = named<TessellariumDiagnosticsStatusDial>(window, caption);
    return dial ? dial->dial().value : "(no dial " + std::string(caption) + ")";
}

std::string tileValue(QWidget* window, const char* title)
{
    auto* tile = named<TessellariumDiagnosticsMetricTileView>(window, title);
    return tile ? tile->value().toStdString() : "(no tile " + std::string(title) + ")";
}

// The window's metric tiles on screen.
std::vector<TessellariumDiagnosticsMetricTileView*> shownTiles(QWidget* window)
{
    std::vector<TessellariumDiagnosticsMetricTileView*> tiles;
    for (auto* widget : window->findChildren<QWidget*>())
        if (auto* tile = dynamic_cast<TessellariumDiagnosticsMetricTileView*>(widget);
            tile && tile->isVisibleTo(window))
            tiles.push_back(tile);
    return tiles;
}

// Every text of the window's metric tiles and status dials, as they are drawn: whole, inside its
// label or circle. Empty when none is cut.
std::vector<std::string> cutTileTexts(QWidget* window)
{
    std::vector<std::string> cut;
    for (auto* tile : shownTiles(window)) {
        // Drawn, as on a screen: the texts are fitted as they are drawn.
        tile->grab();
        for (auto* child : tile->findChildren<QLabel*>()) {
            auto* label = dynamic_cast<TessellariumFittedLabel*>(child);
            if (!label)
                continue;
            const QString shown = label->text();
            const double width = QFontMetricsF(label->font()).horizontalAdvance(shown);
            const std::string where =
                tile->accessibleName().toStdString() + ": '" + shown.toStdString() + "'";
            if (width > label->contentsRect().width() + 0.5)
                cut.push_back(where + " is " + std::to_string(width) + " wide in " +
                              std::to_string(label->contentsRect().width()));
            else if (shown != label->wholeText())
                cut.push_back(where + " is cut from '" + label->wholeText().toStdString() + "'");
        }
    }
    for (auto* widget : window->findChildren<QWidget*>())
        if (auto* dial = dynamic_cast<TessellariumDiagnosticsStatusDial*>(widget);
            dial && dial->isVisibleTo(window) && dial->shownValue().isElided)
            cut.push_back(dial->dial().caption + ": '" + dial->shownValue().text.toStdString() +
                          "' is cut from '" + dial->dial().value + "'");
    return cut;
}

// The metric tiles that stand on one another or outside their grid. Empty when each stands apart, whole.
std::vector<std::string> overlappingTiles(QWidget* window)
{
    std::vector<std::string> overlapping;
    const auto tiles = shownTiles(window);
    for (auto* tile : tiles) {
        const std::string name = tile->accessibleName().toStdString();
        auto* grid = tile->parentWidget();
        if (!grid->rect().contains(tile->geometry()))
            overlapping.push_back(name + " leaves its grid of " + std::to_string(grid->height()) +
                                  " points by " +
                                  std::to_string(tile->geometry().bottom() + 1 - grid->height()));
        if (tile->height() < tile->minimumSizeHint().height())
            overlapping.push_back(name + " is lower than its lines");
        for (auto* other : tiles)
            if (other != tile && other->parentWidget() == grid &&
                other->accessibleName() > tile->accessibleName() &&
                other->geometry().intersects(tile->geometry()))
                overlapping.push_back(name + " overlaps " + other->accessibleName().toStdString());
    }
    return overlapping;
}

// The tiles whose lines (title, value, caption) are squeezed: a line lower than its font's height, or
// one that starts less than a few points under the one above it. Empty when every tile stands apart.
std::vector<std::string> crampedTileLines(QWidget* window)
{
    std::vector<std::string> cramped;
    for (auto* tile : shownTiles(window)) {
        const QLabel* above = nullptr;
        for (auto* label : tile->findChildren<QLabel*>()) {
            const std::string where =
                tile->accessibleName().toStdString() + ": '" + label->text().toStdString() + "'";
            if (label->height() < QFontMetrics(label->font()).height())
                cramped.push_back(where + " is " + std::to_string(label->height()) + " high for a line of " +
                                  std::to_string(QFontMetrics(label->font()).height()));
            if (above && label->y() < above->geometry().bottom() + 1 + 4)
                cramped.push_back(where + " starts " +
                                  std::to_string(label->y() - above->geometry().bottom() - 1) +
                                  " points under the line above");
            above = label;
        }
    }
    return cramped;
}

// The window drawn as on a screen, frame after frame, until nothing moves: the texts are fitted as they
// are drawn, and the cards take the room their fitted texts ask for.
void settleAsDrawn(QWidget* window)
{
    for (int frame = 0; frame < 10; ++frame) {
        std::vector<QRect> before;
        for (auto* widget : window->findChildren<QWidget*>())
            before.push_back(widget->geometry());
        (void)window->grab();
        QApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
        drainEventLoop();
        std::vector<QRect> after;
        for (auto* widget : window->findChildren<QWidget*>())
            after.push_back(widget->geometry());
        if (after == before)
            return;
    }
}

struct DiagnosticsWalk : ProgramPathWalk {
    // The daemon's state read from the daemon itself, as the program's refresh reads it.
    void refreshFromTheDaemon()
    {
        runSync(service->liveStateRefresher().refreshLiveState(configuration, password()));
        drainEventLoop();
    }

    // The control window with its Actions row shown, after one reading of the daemon.
    void showTheActionsRow()
    {
        refreshFromTheDaemon();
        if (named<QPushButton>(view, "Show controls"))
            click(view, "Show controls");
        // The window's state is process-wide: the actions may already be open.
        if (!named<QPushButton>(view, "Diagnostics"))
            click(view, "Actions", "sectionButton");
        ASSERT_FALSE(HasFatalFailure());
        // The section opens with its motion; the row is there once it has.
        ASSERT_TRUE(
            driveEventLoopUntilWithin([&] { return named<QPushButton>(view, "Diagnostics") != nullptr; }, 10s));
    }
};

} // namespace

// The Actions row's "Diagnostics" opens the window; its dials and tiles are the engine's and the
// daemon's live figures, and follow them as they change.
TEST_F(DiagnosticsWalk, TheActionsRowOpensTheCardsWithTheLiveFiguresOfTheEngineAndTheDaemon)
{
    showTheActionsRow();
    ASSERT_FALSE(HasFatalFailure());
    // The row follows the action rows at the stack's spacing, whatever room the island has left.
    auto* row = named<QPushButton>(view, "Diagnostics");
    int above = -1;
    for (auto* sibling : row->parentWidget()->findChildren<QWidget*>(Qt::FindDirectChildrenOnly))
        if (sibling != row && sibling->isVisibleTo(view) && sibling->geometry().bottom() < row->y())
            above = std::max(above, sibling->geometry().bottom());
    ASSERT_GE(above, 0);
    EXPECT_EQ(row->y() - above - 1, 7) << "under a row ending at " << above;
    click(view, "Diagnostics");
    ASSERT_FALSE(HasFatalFailure());
    QWidget* window = controller->diagnosticsWindow();
    ASSERT_TRUE(window && window->isVisible());
    drainEventLoop();

    const auto daemon = service->liveState.get();
    ASSERT_TRUE(daemon.isProcessRunning && daemon.isApiResponsive);
    EXPECT_EQ(dialValue(window, "Daemon"), "On");
    EXPECT_EQ(dialValue(window, "API"), "Live");
    EXPECT_EQ(dialValue(window, "Synced"), daemon.isConsensusSynced ? "Yes" : "No");
    EXPECT_EQ(tileValue(window, "Local Storage"), renterdFileStyleByteCount(daemon.dataSizeOnDiskBytes));
    EXPECT_EQ(tileValue(window, "Contract"), formatBlockCount(daemon.contractPeriodBlocks));
    EXPECT_EQ(tileValue(window, "Renew"), formatBlockCount(daemon.renewWindowBlocks));
    EXPECT_EQ(tileValue(window, "Utilization"), daemon.storageUtilizationText());
    ASSERT_TRUE(daemon.walletAddress);
    auto* address = named<QLabel>(window, "Wallet address");
    ASSERT_TRUE(address);
    EXPECT_EQ(address->text().toStdString(), *daemon.walletAddress);
    EXPECT_TRUE(named<QPushButton>(window, "Copy Address")->isEnabled());

    const auto& engineState = engine->liveState().get();
    EXPECT_EQ(dialValue(window, "Folders"), "1");
    EXPECT_EQ(dialValue(window, "Snapshot"), std::to_string(engineState.manifestCount));
    EXPECT_EQ(dialValue(window, "Queue"), std::to_string(engineState.queueDepth));
    EXPECT_TRUE(named<QPushButton>(window, "Remove " + QString::fromStdString(folder.string())));

    // A change the daemon service publishes reaches the tiles and the stage row at once.
    service->updateLiveState([](RenterdLiveState& s) {
        s.dataSizeOnDiskBytes = 7'340'032;
        s.currentOperationDescription = "A status the card must follow.";
    });
    drainEventLoop();
    EXPECT_EQ(tileValue(window, "Local Storage"), renterdFileStyleByteCount(7'340'032));
    EXPECT_EQ(named<QLabel>(window, "Renterd activity")->text(), "A status the card must follow.");

    // A folder added in the engine's editor shows in the Folders dial without anything else.
    const auto second = root.path() / "Pictures";
    std::filesystem::create_directories(second);
    engine->addSourceFoldersInEditor({second});
    drainEventLoop();
    EXPECT_EQ(dialValue(window, "Folders"), "2");

    // The activity log card lists what was logged, newest first, and a search narrows it.
    TessellariumActivityLogStore::shared().append("Walk", TessellariumActivityLogEntryKind::action,
                                                  "A line the diagnostics walk looks for.");
    drainEventLoop();
    auto* list = named<QPlainTextEdit>(window, "Activity log entries");
    ASSERT_TRUE(list);
    EXPECT_TRUE(list->toPlainText().contains("A line the diagnostics walk looks for."));
    auto* search = named<QLineEdit>(window, "Search activity log");
    ASSERT_TRUE(search);
    QTest::keyClicks(search, "no line reads like this");
    drainEventLoop();
    EXPECT_FALSE(named<QPushButton>(window, "Copy Log")->isEnabled());
    EXPECT_EQ(named<QLabel>(window, "Activity log notice")->text(), "No activity matches this search.");
    search->clear();
    drainEventLoop();

    window->resize(1280, 860);
    drainEventLoop();
    // Drawn as on a screen, frame after frame: the texts are fitted as they are drawn, and the cards
    // take the room their fitted texts ask for.
    settleAsDrawn(window);
    auto* scroll = window->findChild<QScrollArea*>("DiagnosticsScrollArea");
    ASSERT_TRUE(scroll);
    saveScreenshot(*scroll->widget(), "diagnostics-cards@1x.png");
    if (auto* renterdCard = named<TessellariumDiagnosticsCard>(window, "Renterd"))
        saveScreenshot(*renterdCard, "diagnostics-renterd-card@1x.png");
    if (auto* engineCard = named<TessellariumDiagnosticsCard>(window, "Backup Engine"))
        saveScreenshot(*engineCard, "diagnostics-backup-engine-card@1x.png");

    // The tiles' grid takes as many columns as the width has room for: just after a column more, some
    // tiles are narrower than their texts. The daemon's longest values and the Install Lab's status
    // words stand whole too.
    service->updateLiveState([](RenterdLiveState& s) {
        s.isWorthwhilePruningPending = true;
        s.isContractPruningEnabled = false;
    });
    drainEventLoop();
    ASSERT_EQ(tileValue(window, "Next Prune"), "Waiting for idle threshold");
    for (const int width : {1280, 1220, 1160, 1100, 1040, 980, 920}) {
        SCOPED_TRACE(width);
        window->resize(width, 860);
        settleAsDrawn(window);
        for (const auto& text : cutTileTexts(window))
            ADD_FAILURE() << text;
        for (const auto& line : crampedTileLines(window))
            ADD_FAILURE() << line;
        for (const auto& tile : overlappingTiles(window))
            ADD_FAILURE() << tile;
        EXPECT_EQ(tileValue(window, "Local Storage"), renterdFileStyleByteCount(7'340'032))
            << "the whole value";
    }
}

// After a backup, at the size the window opens with on a 1280 by 720 screen, the flow's three stage cards
// share the flow's width and say every line whole: the stage's summary, each figure and the manifest's
// name. They had stood in three of four columns beside an empty one and cut "Scan finished and handed
// the queue to packa…" and the manifest's name at their edges.
TEST_F(DiagnosticsWalk, AfterABackupTheFlowsStageCardsShareTheWidthAndSayTheirLinesWhole)
{
    writeFileBytes(folder / "notes.txt", std::string_view("a note for the flow\n"));
    ASSERT_FALSE(backUpNow().empty());
    showTheActionsRow();
    ASSERT_FALSE(HasFatalFailure());
    click(view, "Diagnostics");
    ASSERT_FALSE(HasFatalFailure());
    QWidget* window = controller->diagnosticsWindow();
    ASSERT_TRUE(window && window->isVisible());
    for (const QSize size : {QSize(1200, 696), QSize(980, 696), QSize(1400, 860)}) {
        SCOPED_TRACE(std::to_string(size.width()) + "x" + std::to_string(size.height()));
        window->resize(size);
        settleAsDrawn(window);
        std::vector<QWidget*> cards;
        for (auto* title : window->findChildren<QLabel*>("stageTitle"))
            if (title->isVisibleTo(window))
                cards.push_back(title->parentWidget());
        ASSERT_EQ(cards.size(), 3u);
        auto* grid = cards.front()->parentWidget();
        int right = 0;
        for (auto* card : cards)
            right = std::max(right, card->geometry().right() + 1);
        // The cards stand in one row where their narrowest width allows three, and reach its end.
        if (grid->width() >= 3 * 220 + 2 * 10)
            EXPECT_GE(right, grid->width() - 3) << "the cards end at " << right << " of " << grid->width();
        for (auto* card : cards) {
            // Drawn, as on a screen (also where the window's view has not scrolled to yet): the texts
            // are fitted as they are drawn.
            (void)card->grab();
            for (auto* label : card->findChildren<QLabel*>()) {
                if (!label->isVisibleTo(window) || label->text().isEmpty())
                    continue;
                const QFontMetricsF metrics(label->font());
                const double room = label->contentsRect().width();
                SCOPED_TRACE(card->accessibleName().toStdString() + ": " + label->text().toStdString());
                if (!label->wordWrap()) {
                    EXPECT_LE(metrics.horizontalAdvance(label->text()), room + 0.5) << "in " << room;
                    const QString whole = label->property("tessFullText").isValid()
                                              ? label->property("tessFullText").toString()
                                              : label->text();
                    // Only a name longer than its row (the manifest's file name) is cut, in its middle,
                    // with the whole of it in its help.
                    if (label->text() != whole) {
                        EXPECT_TRUE(label->property("tessElidesInTheMiddle").toBool())
                            << "cut from " << whole.toStdString();
                        EXPECT_GT(metrics.horizontalAdvance(whole), room)
                            << "cut from " << whole.toStdString();
                        EXPECT_EQ(label->toolTip(), whole);
                    }
                    continue;
                }
                const double high =
                    metrics.boundingRect(QRectF(0, 0, room, 10'000), Qt::TextWordWrap, label->text())
                        .height();
                EXPECT_LE(high, label->contentsRect().height() + 0.5)
                    << "in " << room << " by " << label->height();
                for (const QString& word : label->text().split(' ', Qt::SkipEmptyParts))
                    EXPECT_LE(metrics.horizontalAdvance(word), room + 0.5) << word.toStdString();
            }
        }
    }
}

// A scan started from the engine card's "Run Scan Now" saves its pending snapshot and then reads the
// daemon's slab state for it: meanwhile the card's busy row says it is evaluating, and the engine shows
// the snapshot's interim status, not yet ready to publish.
TEST_F(DiagnosticsWalk, WhileAScanEvaluatesItsPendingSnapshotTheEngineCardSaysSo)
{
    showTheActionsRow();
    ASSERT_FALSE(HasFatalFailure());
    click(view, "Diagnostics");
    ASSERT_FALSE(HasFatalFailure());
    QWidget* window = controller->diagnosticsWindow();
    ASSERT_TRUE(window && window->isVisible());
    drainEventLoop();

    const auto scanFromTheCard = [&] {
        ASSERT_TRUE(driveEventLoopUntilWithin(
            [&] { return named<QPushButton>(window, "Run Scan Now")->isEnabled(); }, 30s));
        click(window, "Run Scan Now");
        ASSERT_TRUE(
            driveEventLoopUntilWithin([&] { return engine->liveState().get().isRunningBackup; }, 30s));
        ASSERT_TRUE(
            driveEventLoopUntilWithin([&] { return !engine->liveState().get().isRunningBackup; }, 120s));
    };
    // The folder's small change waits at the upload gate until it was first seen a day ago.
    scanFromTheCard();
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_FALSE(engine->pendingSnapshot().state());
    time->clock().advance(std::chrono::hours(25));

    // Read once the window has shown the change (its refresh is queued ahead of this look).
    struct Seen {
        bool busyShown = false;
        std::string phase;
        std::optional<std::string> status;
        bool ready = true;
    };
    std::optional<Seen> seen;
    bool looking = false;
    auto watch = engine->liveState().subscribe([&](const BackupEngineLiveState& live) {
        if (seen || looking || !live.isEvaluatingPendingSnapshotPublication)
            return;
        looking = true;
        eventloop::postToMainThread([&] {
            const auto& now = engine->liveState().get();
            if (!now.isEvaluatingPendingSnapshotPublication) {
                looking = false;
                return;
            }
            auto* phase = named<QLabel>(window, "Backup engine phase");
            seen = Seen{phase && phase->isVisibleTo(window), phase ? phase->text().toStdString() : "",
                        now.pendingSnapshot.pendingSnapshotStatusDescription,
                        now.pendingSnapshot.pendingSnapshotReadyToPublish};
        });
    });
    scanFromTheCard();
    watch = Subscription();
    ASSERT_FALSE(HasFatalFailure());

    ASSERT_TRUE(seen);
    EXPECT_TRUE(seen->busyShown);
    EXPECT_EQ(seen->phase,
              "Tessellarium finished scanning and is now evaluating renterd slab state before it "
              "decides whether publication can start.");
    ASSERT_TRUE(seen->status);
    EXPECT_TRUE(seen->status->starts_with("The unpublished delta is "));
    EXPECT_TRUE(
        seen->status->ends_with(" across 1 payload(s). Tessellarium is evaluating renterd's slab state "
                                "after the scan."))
        << *seen->status;
    EXPECT_FALSE(seen->ready);
}

// The feedback window sends to the account service the program is set up with: the feedback's text
// and address, then a bug report with the recent diagnostics; each outcome is shown and logged.
TEST_F(DiagnosticsWalk, TheFeedbackWindowSendsFeedbackAndABugReportToTheAccountService)
{
    test::ScriptedHttpServer accountService;
    std::string deliveryStatus = "sent";
    accountService.setHandler([&](const test::ScriptedHttpServer::Received& request, const auto& connection) {
        if (request.target == "/api/app-feedback/")
            connection->respond(
                200, R"({"accepted":true,"feedbackID":"fb-7","deliveryStatus":")" + deliveryStatus + "\"}",
                {{"Content-Type", "application/json"}});
        else if (request.target == "/api/app-bug-reports/")
            connection->respond(200, R"({"accepted":true,"reportID":"br-9","deliveryStatus":"queued"})",
                                {{"Content-Type", "application/json"}});
        else
            connection->respond(200, R"({"updated":true})", {{"Content-Type", "application/json"}});
    });
    settings.values.insert_or_assign(TessellariumAccountService::kBaseAddressSettingsKey,
                                     plist::Value(accountService.url("")));
    refreshFromTheDaemon();
    controller->handleShowBugReportWindow();
    drainEventLoop();
    QWidget* window = controller->bugReportWindow();
    ASSERT_TRUE(window && window->isVisible());
    EXPECT_FALSE(named<QLabel>(window, "Account service"));
    auto* send = named<QPushButton>(window, "Send feedback");
    ASSERT_TRUE(send);
    EXPECT_FALSE(send->isEnabled());

    QTest::keyClicks(named<QLineEdit>(window, "Email \u00B7 Optional"), "me@example.com");
    QTest::keyClicks(named<QPlainTextEdit>(window, "Your feedback"), "The restore browser is lovely.");
    ASSERT_TRUE(send->isEnabled());
    saveScreenshot(*window, "feedback-window@1x.png");
    QTest::mouseClick(send, Qt::LeftButton);
    EXPECT_TRUE(named<QPushButton>(window, "Sending"));
    const auto result = [&]() -> std::string {
        auto* line = named<QLabel>(window, "Result");
        return line ? line->text().toStdString() : "";
    };
    ASSERT_TRUE(driveEventLoopUntilWithin([&] { return !result().empty(); }, 60s));
    EXPECT_EQ(result(), "Feedback sent. Thank you for helping us improve.");
    std::vector<test::ScriptedHttpServer::Received> feedback;
    for (const auto& request : accountService.received())
        if (request.target == "/api/app-feedback/")
            feedback.push_back(request);
    ASSERT_EQ(feedback.size(), 1u);
    const auto body = nlohmann::json::parse(feedback.front().body);
    EXPECT_EQ(body["feedback"]["message"], "The restore browser is lovely.");
    EXPECT_EQ(body["feedback"]["email"], "me@example.com");
    EXPECT_EQ(body["accountID"], accountIDForSeedPhrase(seed));
    const auto logged = [&](const std::string& line) {
        for (const auto& entry : shell.log)
            if (entry.message == line)
                return true;
        return false;
    };
    EXPECT_TRUE(logged("Authenticated feedback fb-7 was accepted."));

    // A bug report carries the recent diagnostics; the service queued it.
    click(window, "Bug");
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_EQ(result(), "");
    QTest::keyClicks(named<QPlainTextEdit>(window, "What happened?"), " and the window froze twice.");
    click(window, "Send bug report");
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(driveEventLoopUntilWithin([&] { return !result().empty(); }, 60s));
    EXPECT_EQ(result(), "Bug report saved. Delivery is queued.");
    std::optional<nlohmann::json> report;
    for (const auto& request : accountService.received())
        if (request.target == "/api/app-bug-reports/")
            report = nlohmann::json::parse(request.body);
    ASSERT_TRUE(report);
    EXPECT_EQ((*report)["report"]["description"],
              "The restore browser is lovely. and the window froze twice.");
    EXPECT_TRUE((*report)["report"].contains("diagnosticLogText"));
    EXPECT_TRUE(logged("Authenticated report br-9 was accepted."));
}

namespace {

// The program's feedback window, opened as its menu item opens it, with no account service set up.
TessellariumAppController& openFeedbackWindow(AppShellHarness& shell)
{
    shell.makeServices();
    auto& controller = shell.makeController();
    controller.handleShowBugReportWindow();
    drainEventLoop();
    return controller;
}

} // namespace

// Without an account service address nothing is sent, and the window says so.
TEST(DiagnosticsWindows, WithoutAnAccountServiceTheFeedbackWindowSendsNothingAndSaysSo)
{
    VirtualClock::Install clock(VirtualClock::Mode::manual);
    AppShellHarness shell;
    auto& controller = openFeedbackWindow(shell);
    QWidget* window = controller.bugReportWindow();
    ASSERT_TRUE(window);
    auto* notice = named<QLabel>(window, "Account service");
    ASSERT_TRUE(notice);
    EXPECT_EQ(notice->text(), "No account service is set up, so nothing can be sent.");
    QTest::keyClicks(named<QPlainTextEdit>(window, "Your feedback"), "Long enough to be sent.");
    EXPECT_FALSE(named<QPushButton>(window, "Send feedback")->isEnabled());
    // A plain-http address of another host is no service either.
    shell.settings.setValue(plist::Value(std::string("http://example.com")),
                            TessellariumAccountService::kBaseAddressSettingsKey);
    QTest::keyClicks(named<QPlainTextEdit>(window, "Your feedback"), "!");
    EXPECT_FALSE(named<QPushButton>(window, "Send feedback")->isEnabled());
    // The window is made once: asking again brings the same one back.
    controller.handleShowBugReportWindow();
    drainEventLoop();
    EXPECT_EQ(controller.bugReportWindow(), window);
}

// The feedback window as a new user first opens it, with no account service set up, for feedback and for
// a bug report: every row is shown whole inside the window, none drawn over another (the field's note
// under the text box's foot, not over it), each wrapped text as high as its lines.
TEST(DiagnosticsWindows, TheFeedbackWindowShowsEveryRowWholeAndApart)
{
    VirtualClock::Install clock(VirtualClock::Mode::manual);
    AppShellHarness shell;
    QWidget* window = openFeedbackWindow(shell).bugReportWindow();
    ASSERT_TRUE(window && window->isVisible());
    for (const char* kind : {"Feedback", "Bug"}) {
        SCOPED_TRACE(kind);
        click(window, kind);
        ASSERT_FALSE(HasFatalFailure());
        drainEventLoop();
        ASSERT_TRUE(named<QLabel>(window, "Account service"));
        EXPECT_GE(window->height(), 520);
        EXPECT_EQ(window->width(), 470);
        std::vector<std::pair<QWidget*, QRect>> rows;
        for (auto* widget : window->findChildren<QWidget*>()) {
            if (!widget->isVisible() ||
                !(qobject_cast<QLabel*>(widget) || qobject_cast<QLineEdit*>(widget) ||
                  qobject_cast<QPlainTextEdit*>(widget) || qobject_cast<QAbstractButton*>(widget)))
                continue;
            const QRect place(widget->mapTo(window, QPoint()), widget->size());
            const std::string what = widget->metaObject()->className() + std::string(" '") +
                                     (qobject_cast<QLabel*>(widget) ? qobject_cast<QLabel*>(widget)->text()
                                                                    : widget->accessibleName())
                                         .toStdString() +
                                     "'";
            EXPECT_TRUE(window->rect().contains(place)) << what << " leaves the window";
            if (auto* label = qobject_cast<QLabel*>(widget); label && label->wordWrap())
                EXPECT_GE(label->height(), label->heightForWidth(label->width())) << what << " is squeezed";
            for (const auto& [other, otherPlace] : rows)
                EXPECT_FALSE(place.intersects(otherPlace))
                    << what << " overlaps " << other->metaObject()->className() << " '"
                    << other->accessibleName().toStdString() << "'";
            rows.emplace_back(widget, place);
        }
        EXPECT_GE(rows.size(), 10u);
    }
}

// The design demo opens from its tile in the diagnostics window, once, and comes back the same.
TEST(DiagnosticsWindows, TheDesignDemoOpensFromItsTileOnce)
{
    VirtualClock::Install clock(VirtualClock::Mode::manual);
    AppShellHarness shell;
    shell.makeServices();
    auto& controller = shell.makeController();
    controller.showDiagnosticsWindow();
    drainEventLoop();
    QWidget* diagnostics = controller.diagnosticsWindow();
    ASSERT_TRUE(diagnostics);
    EXPECT_FALSE(controller.designDemoWindow());
    click(diagnostics, "Noir Signal");
    ASSERT_FALSE(HasFatalFailure());
    QWidget* demo = controller.designDemoWindow();
    ASSERT_TRUE(demo && demo->isVisible());
    EXPECT_EQ(demo->windowTitle(), "Noir Signal");
    EXPECT_EQ(demo->objectName(), "design-demo-noir-signal");
    EXPECT_FALSE(demo->windowFlags() & Qt::WindowMinimizeButtonHint);
    EXPECT_GE(demo->minimumWidth(), 340);
    // The signal layout: three metric tiles and four pipeline rows with their fills.
    EXPECT_TRUE(named<QWidget>(demo, "Pipeline"));
    std::vector<double> fills;
    for (auto* widget : demo->findChildren<QWidget*>())
        if (widget->property("noirFillFraction").isValid())
            fills.push_back(widget->property("noirFillFraction").toDouble());
    EXPECT_EQ(fills, (std::vector<double>{0.92, 0.66, 0.7, 0.38}));
    for (const char* stat : {"queue", "staged", "tail"})
        EXPECT_TRUE(named<QWidget>(demo, stat)) << stat;
    demo->close();
    click(diagnostics, "Noir Signal");
    EXPECT_EQ(controller.designDemoWindow(), demo);
    EXPECT_TRUE(demo->isVisible());
}

// Widening the window past 1480 points puts the engine and daemon cards side by side.
TEST(DiagnosticsWindows, TheEngineAndDaemonCardsShareARowFrom1480PointsOn)
{
    VirtualClock::Install clock(VirtualClock::Mode::manual);
    AppShellHarness shell;
    shell.makeServices();
    auto& controller = shell.makeController();
    controller.showDiagnosticsWindow();
    drainEventLoop();
    auto* view = dynamic_cast<TessellariumDiagnosticsWindowView*>(controller.diagnosticsWindow());
    ASSERT_TRUE(view);
    view->setMinimumSize(0, 0);
    view->setMaximumSize(4000, 4000);
    view->resize(1479, 800);
    drainEventLoop();
    EXPECT_FALSE(view->usesWideArrangement());
    view->resize(1480, 800);
    drainEventLoop();
    EXPECT_TRUE(view->usesWideArrangement());
    // The card column takes the width the cards are laid in, less its margins, up to 1440 points.
    auto* scroll = view->findChild<QScrollArea*>("DiagnosticsScrollArea");
    auto* column = view->findChild<QWidget*>("DiagnosticsCardColumn");
    ASSERT_TRUE(scroll && column);
    for (const int width : {1480, 1700}) {
        view->resize(width, 800);
        drainEventLoop();
        const int expected =
            static_cast<int>(TessellariumDiagnosticsWindowLayout::columnWidth(scroll->viewport()->width()));
        EXPECT_EQ(column->width(), expected) << width;
    }
    EXPECT_EQ(column->width(), 1440);
}

// The program in a language it ships, chosen before it starts as the picker stores it, with the
// diagnostics window opened through the handler behind the Actions row's Diagnostics button.
struct DiagnosticsWindowInALanguage {
    explicit DiagnosticsWindowInALanguage(TessellariumLanguage language)
        : table(TessellariumLanguage::resourceBundle(Bundle::main(), language)), chosen(shell, language)
    {
        shell.makeServices();
        program.emplace(shell);
        program->controller->showDiagnosticsWindow();
        drainEventLoop();
        window = program->controller->diagnosticsWindow();
    }

    VirtualClock::Install clock{VirtualClock::Mode::manual};
    std::optional<Bundle> table;
    AppShellHarness shell;
    ChosenLanguage chosen;
    std::optional<AppShellEngine> program;
    QWidget* window = nullptr;
};

// The diagnostics window in a language the program ships, chosen before it starts: each card title's
// neighbours a person reads (buttons, labels, tiles, the lab's actions and rows, the field's prompt) are
// the language's words from the shipped table, and none of them reads as its English sentence.
class DiagnosticsInALanguage : public ::testing::TestWithParam<TessellariumLanguage> {
protected:
    void SetUp() override
    {
        open.emplace(GetParam());
        ASSERT_TRUE(open->table.has_value()) << GetParam().rawValue();
        ASSERT_TRUE(open->window && open->window->isVisible());
    }

    std::optional<DiagnosticsWindowInALanguage> open;
};

namespace {

// What the window shows a person: its visible labels' and buttons' texts.
std::set<std::string> shownLabelsAndButtons(QWidget* window)
{
    std::set<std::string> shown;
    for (auto* label : window->findChildren<QLabel*>())
        if (label->isVisibleTo(window))
            shown.insert(label->text().toStdString());
    for (auto* button : window->findChildren<QAbstractButton*>())
        if (button->isVisibleTo(window))
            shown.insert(button->text().toStdString());
    return shown;
}

} // namespace

TEST_P(DiagnosticsInALanguage, EveryButtonAndLabelReadsInTheChosenLanguage)
{
    const auto& table = open->table;
    QWidget* window = open->window;

    std::set<std::string> shown = shownLabelsAndButtons(window);
    for (auto* field : window->findChildren<QLineEdit*>())
        shown.insert(field->placeholderText().toStdString());

    for (const char* english :
         {"Backup Engine",
          "Live State",
          "Logic Controls",
          "Activity Log",
          "Design Demos",
          "Live View",
          "Human Recovery Test Controls",
          "Add Folders",
          "Open Restore",
          "Run Scan Now",
          "Publish Pending Snapshot Now",
          "Compact Storage",
          "Flow",
          "Scan items",
          "No remembered folders yet",
          "Add folders and save them if you want Tessellarium to remember them across launches.",
          "Wallet Address",
          "Copy Address",
          "Start renterd",
          "Stop renterd",
          "Use these controls to start or stop the bundled renterd service. Everything that helps you "
          "understand renterd's current condition stays in the live-state section above.",
          "Local Storage",
          "renterd data on disk",
          "Contract",
          "new contract term",
          "Wallet",
          "Prepare Test Backup + Zira Data",
          "Archive Local State + Start Fresh",
          "Load Archived Recovery Anchors",
          "Run Seed Recovery Dry Run",
          "Recover From Seed",
          "Restore Latest Archive",
          "Show Recovery Archives",
          "Latest archive",
          "Safety rule: this lab archives private Tessellarium and Ziz3 Oreve account metadata. Public sync "
          "data is reused or rebuilt separately and is not retained in the archive. It never deletes the "
          "archived seed or remote files.",
          "Open static dark theme prototypes kept for future interface exploration.",
          "Copy Log",
          "Search activity log",
          "Status"}) {
        const auto translated = table->localizedString(english, english);
        EXPECT_NE(translated, english) << english;
        EXPECT_FALSE(shown.contains(english)) << english;
        const bool inAComposedLine = std::ranges::any_of(
            shown, [&](const std::string& text) { return text.find(translated) != std::string::npos; });
        EXPECT_TRUE(inAComposedLine) << english << " as " << translated;
    }
}

// The cards' figures in the chosen language too: each dial's caption and word under and inside its
// circle, the stage tiles' rows and bars, the engine card's explanations, the daemon's stage and the
// Install Lab's rows. Each is the shipped table's word, drawn whole where it stands, while the dials keep
// their English names for assistive tools and tests. A language may keep a word as English has it
// (Portuguese "Status", "Snapshot"), but only as its table's own row.
class DiagnosticsFiguresInALanguage : public DiagnosticsInALanguage {};

TEST_P(DiagnosticsFiguresInALanguage, TheDialsStageTilesAndLabRowsReadInTheChosenLanguage)
{
    const auto& table = open->table;
    QWidget* window = open->window;
    const auto translated = [&](const std::string& english) {
        return table->localizedString(english, english);
    };
    const auto hasARow = [&](const std::string& english) {
        return table->localizedString(english, "<missing>") != "<missing>";
    };

    // Every dial of the engine, daemon and both labs.
    std::set<std::string> dialCaptions;
    for (auto* widget : window->findChildren<QWidget*>()) {
        auto* dial = dynamic_cast<TessellariumDiagnosticsStatusDial*>(widget);
        if (!dial || !dial->isVisibleTo(window))
            continue;
        const auto& english = dial->dial();
        dialCaptions.insert(english.caption);
        EXPECT_EQ(dial->accessibleName().toStdString(), english.caption);
        const auto caption = dial->shownCaption();
        EXPECT_EQ(caption.text.toStdString(), translated(english.caption)) << english.caption;
        EXPECT_FALSE(caption.isElided) << english.caption;
        const auto value = dial->shownValue();
        EXPECT_FALSE(value.isElided) << english.caption << ": " << value.text.toStdString();
        if (translated(english.value) != english.value)
            EXPECT_NE(value.text.toStdString(), english.value) << english.caption;
        // Before folders are chosen the session's state is the short word a dial's circle holds.
        if (english.caption == "Session")
            EXPECT_EQ(value.text.toStdString(),
                      table->localizedString("consumer.diagnostics.dial.setup", ""));
    }
    for (const char* caption : {"Session", "Folders", "Queue", "Snapshot", "Daemon", "Synced", "Ready", "Lab",
                                "Active Seed", "Archives", "Dry Run", "App", "Extensions", "Provider"}) {
        EXPECT_TRUE(dialCaptions.contains(caption)) << caption;
        EXPECT_TRUE(hasARow(caption)) << caption;
    }

    std::set<std::string> shown;
    std::vector<QLabel*> oneLine;
    for (auto* label : window->findChildren<QLabel*>())
        if (label->isVisibleTo(window)) {
            shown.insert(label->text().toStdString());
            if (!label->wordWrap())
                oneLine.push_back(label);
        }
    const auto expectShown = [&](const char* english) {
        const auto words = translated(english);
        EXPECT_TRUE(hasARow(english)) << english;
        if (words != english)
            EXPECT_FALSE(shown.contains(english)) << english;
        EXPECT_TRUE(std::ranges::any_of(
            shown, [&](const std::string& text) { return text.find(words) != std::string::npos; }))
            << english << " as " << words;
    };
    // The stage tiles' rows and bars, each label whole beside its figure.
    for (const char* label :
         {"New", "Reused", "Queue", "Items", "Queue in", "To cloud", "Secured", "Local staged", "Cloud wait",
          "Window", "Mode", "Manifest", "Snapshots", "Captured", "Published", "Progress", "Cloud staging"}) {
        expectShown(label);
        const auto words = QString::fromStdString(translated(label));
        for (auto* widget : oneLine)
            if (widget->text() == words)
                EXPECT_LE(QFontMetricsF(widget->font()).horizontalAdvance(words),
                          widget->contentsRect().width() + 0.5)
                    << label << " as " << words.toStdString();
    }
    // The engine card's explanations, the daemon's stage while it is not running, and the Install Lab's
    // rows and controls.
    for (const char* text :
         {"Scans", "Finalize", "Feed Control",
          "Scheduled scans stage changed files into one pending snapshot.", "Renterd Offline",
          "Install / Uninstall Controls", "App path", "Permissions", "Latest safe archive"})
        expectShown(text);
    auto* stage = named<QLabel>(window, "Renterd stage");
    ASSERT_TRUE(stage);
    EXPECT_EQ(stage->text().toStdString(), translated("Renterd Offline"));
}

// The flow's three stage titles say themselves whole beside their states in every language: a longer
// title ("Finalizar instantánea", "Empaquetar archivos") wraps in a narrow card instead of being
// clipped at the card's edge.
TEST_P(DiagnosticsFiguresInALanguage, TheFlowsStageTitlesAreShownWhole)
{
    QWidget* window = open->window;
    // At every width the window takes on a desktop, the stage cards from their narrowest on.
    for (int width = std::max(window->minimumWidth(), 640); width <= 1400; width += 40) {
        SCOPED_TRACE(width);
        window->resize(width, window->height());
        drainEventLoop();
        (void)window->grab();
        QApplication::sendPostedEvents();
        drainEventLoop();
        (void)window->grab();
        int titles = 0;
        for (auto* title : window->findChildren<QLabel*>("stageTitle")) {
            if (!title->isVisibleTo(window))
                continue;
            ++titles;
            SCOPED_TRACE(title->text().toStdString());
            // Every word of it within its width, and all its lines within its height.
            const QFontMetricsF metrics(title->font());
            // (A script written without spaces wraps between any two of its characters.)
            for (const QString& word :
                 title->text().contains(' ') ? title->text().split(' ', Qt::SkipEmptyParts) : QStringList())
                EXPECT_LE(metrics.horizontalAdvance(word), title->width() + 0.01) << word.toStdString();
            const double lines =
                metrics.boundingRect(QRectF(0, 0, title->width(), 10'000), Qt::TextWordWrap, title->text())
                    .height();
            EXPECT_LE(lines, title->height() + 0.01) << "in " << title->width() << " by " << title->height()
                                                     << (title->wordWrap() ? "" : ", one line");
            if (!title->wordWrap())
                EXPECT_LE(metrics.horizontalAdvance(title->text()), title->width() + 0.01);
        }
        ASSERT_EQ(titles, 3);
    }
}

INSTANTIATE_TEST_SUITE_P(ShippedLanguages, DiagnosticsFiguresInALanguage,
                         ::testing::Values(TessellariumLanguage::spanish,
                                           TessellariumLanguage::brazilianPortuguese,
                                           TessellariumLanguage::japanese,
                                           TessellariumLanguage::simplifiedChinese),
                         [](const auto& info) {
                             std::string name(info.param.rawValue());
                             std::erase(name, '-');
                             return name;
                         });

// Another language chosen while the diagnostics window is open (from the control window's picker, which
// writes the choice to the store): the window reads in the new language where it was, with nothing
// left in the one before. It had kept its first language's headings and buttons until the program
// ended.
TEST(DiagnosticsLanguageChange, TheOpenWindowReadsInTheLanguageChosenAfterItOpened)
{
    VirtualClock::Install clock(VirtualClock::Mode::manual);
    const auto spanish = TessellariumLanguage::resourceBundle(Bundle::main(), TessellariumLanguage::spanish);
    const auto portuguese =
        TessellariumLanguage::resourceBundle(Bundle::main(), TessellariumLanguage::brazilianPortuguese);
    ASSERT_TRUE(spanish && portuguese);
    AppShellHarness shell;
    ChosenLanguage chosen(shell, TessellariumLanguage::spanish);
    shell.makeServices();
    AppShellEngine program(shell);
    program.controller->showDiagnosticsWindow();
    drainEventLoop();
    QWidget* before = program.controller->diagnosticsWindow();
    ASSERT_TRUE(before && before->isVisible());
    const QRect where = before->geometry();
    for (const char* english : {"Backup Engine", "Live State", "Flow", "Add Folders"})
        ASSERT_TRUE(shownLabelsAndButtons(before).contains(spanish->localizedString(english, english)))
            << english;

    chosen.store.select(TessellariumLanguage::brazilianPortuguese);
    drainEventLoop();
    QWidget* window = program.controller->diagnosticsWindow();
    ASSERT_TRUE(window && window->isVisible());
    // Where it was; a language whose words are longer may widen it.
    EXPECT_EQ(window->geometry().topLeft(), where.topLeft());
    EXPECT_GE(window->width(), where.width());
    EXPECT_EQ(window->height(), where.height());
    const auto shown = shownLabelsAndButtons(window);
    for (const char* english : {"Backup Engine", "Live State", "Flow", "Add Folders"}) {
        const auto was = spanish->localizedString(english, english);
        const auto now = portuguese->localizedString(english, english);
        ASSERT_NE(was, now) << english;
        EXPECT_TRUE(shown.contains(now)) << english << " as " << now;
        EXPECT_FALSE(shown.contains(was)) << english << " still as " << was;
    }
}

INSTANTIATE_TEST_SUITE_P(ShippedLanguages, DiagnosticsInALanguage,
                         ::testing::Values(TessellariumLanguage::spanish,
                                           TessellariumLanguage::simplifiedChinese),
                         [](const auto& info) {
                             std::string name(info.param.rawValue());
                             std::erase(name, '-');
                             return name;
                         });

// Send Feedback while the account service cannot be reached (nothing listens at its address): the window
// says that the message was not sent and that it can be tried again, and its send button takes the same
// message again once the service answers.
TEST_F(DiagnosticsWalk, FeedbackSentWhileTheAccountServiceCannotBeReachedSaysSoAndCanBeSentAgain)
{
    std::string unreachable;
    {
        test::ScriptedHttpServer gone;
        unreachable = gone.url("");
    }
    settings.values.insert_or_assign(TessellariumAccountService::kBaseAddressSettingsKey,
                                     plist::Value(unreachable));
    refreshFromTheDaemon();
    controller->handleShowBugReportWindow();
    drainEventLoop();
    QWidget* window = controller->bugReportWindow();
    ASSERT_TRUE(window && window->isVisible());
    QTest::keyClicks(named<QPlainTextEdit>(window, "Your feedback"), "The restore browser is lovely.");
    auto* send = named<QPushButton>(window, "Send feedback");
    ASSERT_TRUE(send && send->isEnabled());
    QTest::mouseClick(send, Qt::LeftButton);
    const auto result = [&]() -> std::string {
        auto* line = named<QLabel>(window, "Result");
        return line ? line->text().toStdString() : "";
    };
    ASSERT_TRUE(driveEventLoopUntilWithin([&] { return !result().empty(); }, 60s));
    EXPECT_EQ(result(), "Could not send this message. Please try again.");
    // Nothing retries on its own; the same message goes once the person presses Send again.
    ASSERT_TRUE(send->isEnabled());
    test::ScriptedHttpServer accountService;
    accountService.setHandler([&](const test::ScriptedHttpServer::Received& request, const auto& connection) {
        if (request.target == "/api/app-feedback/")
            connection->respond(200, R"({"accepted":true,"feedbackID":"fb-8","deliveryStatus":"sent"})",
                                {{"Content-Type", "application/json"}});
        else
            connection->respond(200, R"({"updated":true})", {{"Content-Type", "application/json"}});
    });
    settings.values.insert_or_assign(TessellariumAccountService::kBaseAddressSettingsKey,
                                     plist::Value(accountService.url("")));
    QTest::mouseClick(send, Qt::LeftButton);
    ASSERT_TRUE(driveEventLoopUntilWithin(
        [&] { return result() == "Feedback sent. Thank you for helping us improve."; }, 60s))
        << result();
    int delivered = 0;
    for (const auto& request : accountService.received())
        if (request.target == "/api/app-feedback/" &&
            nlohmann::json::parse(request.body)["feedback"]["message"] == "The restore browser is lovely.")
            ++delivered;
    EXPECT_EQ(delivered, 1);
}
