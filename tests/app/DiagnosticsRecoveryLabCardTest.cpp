// The Recovery Lab card starts each of its lab's actions from its own button and logs a refusal under
// that button's words; it reaches the lab only through the lab's actions, which a recording stand-in
// plays here so that every button is seen to reach its own action.
#include "tests/app/AppShellFixture.h"
#include "tests/app/WindowWidgets.h"

#include "app/windows/TessellariumDiagnosticsKit.h"
#include "app/windows/TessellariumDiagnosticsRecoveryLabCard.h"
#include "app/windows/TessellariumDiagnosticsWindowView.h"

#include <QLabel>
#include <QPushButton>
#include <QUrl>

#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

using namespace tess;
using namespace tess::test;

namespace {

// Every action of the card recorded; those named in `refusing` refuse, as the lab does when another core
// operation is active.
struct RecordingRecoveryLab {
    Published<TessellariumRecoveryLabLiveState> state;
    std::vector<std::string> calls;
    std::set<std::string> refusing;
    std::vector<QUrl> opened;

    TessellariumRecoveryLabActions actions()
    {
        TessellariumRecoveryLabActions a;
        a.liveState = &state;
        a.refreshSeedAndSavedSetups = [this] { calls.push_back("refresh"); };
        const auto operation = [this](const char* name) {
            return [this, name](std::stop_token) -> QCoro::Task<void> {
                record(name);
                return []() -> QCoro::Task<void> { co_return; }();
            };
        };
        a.prepareTestData = operation("prepareTestData");
        a.archiveLocalStateAndStartFresh = operation("archiveLocalStateAndStartFresh");
        a.importArchivedRecoveryAnchors = [this] { record("importArchivedRecoveryAnchors"); };
        a.runSeedRecoveryDryRun = operation("runSeedRecoveryDryRun");
        a.recoverFundedSeedFromArchive = operation("recoverFundedSeedFromArchive");
        a.restoreLatestSavedSetup = operation("restoreLatestSavedSetup");
        a.archivesDirectory = [this] {
            record("archivesDirectory");
            return std::filesystem::path("/archives");
        };
        return a;
    }

private:
    void record(const std::string& call)
    {
        calls.push_back(call);
        if (refusing.contains(call))
            throw std::runtime_error("Cannot " + call + " while another core operation is active.");
    }
};

struct RecoveryLabCard : ::testing::Test {
    VirtualClock::Install clock{VirtualClock::Mode::manual};
    AppShellHarness shell;
    RecordingRecoveryLab lab;
    std::unique_ptr<TessellariumDiagnosticsRecoveryLabCard> card;

    void SetUp() override
    {
        shell.makeServices();
        auto& controller = shell.makeController();
        controller.showDiagnosticsWindow();
        drainEventLoop();
        auto* window = dynamic_cast<TessellariumDiagnosticsWindowView*>(controller.diagnosticsWindow());
        ASSERT_TRUE(window);
        auto state = lab.state.get();
        state.archiveCount = 1;
        state.latestArchivePath = "/archives/2026-01-02-030405";
        lab.state.set(state);
        // The folder is handed to this opener, never to the desktop.
        card = std::make_unique<TessellariumDiagnosticsRecoveryLabCard>(
            *window, lab.actions(), [this](const QUrl& url) { lab.opened.push_back(url); }, nullptr);
        card->refresh();
        card->show();
        drainEventLoop();
    }

    bool logged(const std::string& message) const
    {
        for (const auto& line : shell.log)
            if (line.source == "Recovery Lab" && line.kind == "error" && line.message == message)
                return true;
        return false;
    }
};

} // namespace

TEST_F(RecoveryLabCard, EachButtonStartsItsOwnOperationAndARefusalIsLoggedUnderItsWords)
{
    // Coming on screen the card asked the lab to look again for its seed and saved setups.
    ASSERT_FALSE(lab.calls.empty());
    EXPECT_EQ(lab.calls.front(), "refresh");
    struct Case {
        const char* button;
        std::string operation;
        std::string failurePrefix;
    };
    const std::vector<Case> cases = {
        {"Prepare Test Backup + Zira Data", "prepareTestData", "Prepare test data failed: "},
        {"Archive Local State + Start Fresh", "archiveLocalStateAndStartFresh",
         "Archive/start fresh failed: "},
        {"Load Archived Recovery Anchors", "importArchivedRecoveryAnchors",
         "Import archived anchors failed: "},
        {"Run Seed Recovery Dry Run", "runSeedRecoveryDryRun", "Seed dry run from archive failed: "},
        {"Recover From Seed", "recoverFundedSeedFromArchive", "Funded seed recovery restore failed: "},
        {"Restore Latest Archive", "restoreLatestSavedSetup", "Restore latest archive failed: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.button);
        lab.calls.clear();
        click(card.get(), c.button);
        ASSERT_FALSE(HasFatalFailure());
        drainEventLoop();
        EXPECT_EQ(lab.calls, std::vector<std::string>{c.operation});
        EXPECT_FALSE(
            logged(c.failurePrefix + "Cannot " + c.operation + " while another core operation is active."));

        lab.refusing.insert(c.operation);
        click(card.get(), c.button);
        drainEventLoop();
        EXPECT_TRUE(
            logged(c.failurePrefix + "Cannot " + c.operation + " while another core operation is active."));
    }
    // "Show Recovery Archives" opens the lab's archives folder; a lab that cannot name it has its
    // failure logged and nothing opened.
    lab.calls.clear();
    click(card.get(), "Show Recovery Archives");
    drainEventLoop();
    EXPECT_EQ(lab.calls, std::vector<std::string>{"archivesDirectory"});
    EXPECT_EQ(lab.opened, std::vector<QUrl>{QUrl::fromLocalFile("/archives")});
    lab.refusing.insert("archivesDirectory");
    click(card.get(), "Show Recovery Archives");
    drainEventLoop();
    EXPECT_EQ(lab.opened.size(), 1u);
    EXPECT_TRUE(
        logged("Open archives failed: Cannot archivesDirectory while another core operation is active."));
}

// What this launch did with an interrupted setup change shows in its own row, which is there only when
// the launch found one.
TEST_F(RecoveryLabCard, TheInterruptedChangeRowShowsWhatTheLaunchDidWithIt)
{
    EXPECT_FALSE(named<TessellariumDiagnosticsDetailRow>(card.get(), "Interrupted change"));
    auto state = lab.state.get();
    state.interruptedChangeOutcome = TessellariumRecoveryLabController::kInterruptedChangeRolledBack;
    state.lastErrorDescription = "The last run failed.";
    lab.state.set(state);
    card->refresh();
    drainEventLoop();
    auto* row = named<TessellariumDiagnosticsDetailRow>(card.get(), "Interrupted change");
    ASSERT_TRUE(row);
    EXPECT_TRUE(row->isVisible());
    EXPECT_EQ(row->value().toStdString(), TessellariumRecoveryLabController::kInterruptedChangeRolledBack);
    auto* error = named<TessellariumDiagnosticsDetailRow>(card.get(), "Last error");
    ASSERT_TRUE(error && error->isVisible());
    EXPECT_EQ(error->value(), "The last run failed.");
}

// While the lab runs no button can start anything, and the progress row shows the lab's status.
TEST_F(RecoveryLabCard, WhileTheLabRunsEveryButtonWaitsAndTheStatusShows)
{
    auto state = lab.state.get();
    state.isRunning = true;
    state.statusDescription = "Archiving local state...";
    lab.state.set(state);
    card->refresh();
    drainEventLoop();
    for (const char* name : {"Prepare Test Backup + Zira Data", "Archive Local State + Start Fresh",
                             "Load Archived Recovery Anchors", "Run Seed Recovery Dry Run",
                             "Recover From Seed", "Restore Latest Archive", "Show Recovery Archives"}) {
        auto* button = named<QPushButton>(card.get(), name);
        ASSERT_TRUE(button) << name;
        EXPECT_FALSE(button->isEnabled()) << name;
    }
    bool statusShown = false;
    for (auto* label : card->findChildren<QLabel*>())
        statusShown = statusShown || (label->isVisible() && label->text() == "Archiving local state...");
    EXPECT_TRUE(statusShown);
    auto* dial = named<TessellariumDiagnosticsStatusDial>(card.get(), "Lab");
    ASSERT_TRUE(dial);
    EXPECT_EQ(dial->dial().value, "Run");
}
