// The Recovery Lab card starts each of its lab's operations from its own button and logs a refusal
// under that button's words; it reaches the lab only through the card's operations, which a recording
// stand-in plays here so that every button is seen to reach its own operation.
#include "tests/app/AppShellFixture.h"
#include "tests/app/WindowWidgets.h"

#include "app/diagnostics/TessellariumRecoveryLabCardOperations.h"
#include "app/windows/TessellariumDiagnosticsKit.h"
#include "app/windows/TessellariumDiagnosticsRecoveryLabCard.h"
#include "app/windows/TessellariumDiagnosticsWindowView.h"

#include <QLabel>
#include <QPushButton>

#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

using namespace tess;
using namespace tess::test;

namespace {

class RecordingRecoveryLab final : public TessellariumRecoveryLabCardOperations {
public:
    Published<TessellariumRecoveryLabLiveState> state;
    std::vector<std::string> calls;
    // The operations that refuse, as the lab does when another core operation is active.
    std::set<std::string> refusing;

    const Published<TessellariumRecoveryLabLiveState>& liveState() const override { return state; }
    void refreshSeedAndSavedSetups() override { calls.push_back("refresh"); }
    QCoro::Task<void> prepareTestData(std::stop_token) override
    {
        record("prepareTestData");
        co_return;
    }
    QCoro::Task<void> archiveLocalStateAndStartFresh(std::stop_token) override
    {
        record("archiveLocalStateAndStartFresh");
        co_return;
    }
    void importArchivedRecoveryAnchors() override { record("importArchivedRecoveryAnchors"); }
    QCoro::Task<void> runSeedRecoveryDryRun(std::stop_token) override
    {
        record("runSeedRecoveryDryRun");
        co_return;
    }
    QCoro::Task<void> recoverFundedSeedFromArchive(std::stop_token) override
    {
        record("recoverFundedSeedFromArchive");
        co_return;
    }
    QCoro::Task<void> restoreLatestSavedSetup(std::stop_token) override
    {
        record("restoreLatestSavedSetup");
        co_return;
    }
    std::filesystem::path archivesDirectory() override
    {
        // Only its refusal is played: an answer would have the desktop open a folder during the test.
        record("archivesDirectory");
        throw std::runtime_error("The archives folder is not available.");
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
        card = std::make_unique<TessellariumDiagnosticsRecoveryLabCard>(*window, lab, nullptr);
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
    lab.calls.clear();
    click(card.get(), "Show Recovery Archives");
    drainEventLoop();
    EXPECT_EQ(lab.calls, std::vector<std::string>{"archivesDirectory"});
    EXPECT_TRUE(logged("Open archives failed: The archives folder is not available."));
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
