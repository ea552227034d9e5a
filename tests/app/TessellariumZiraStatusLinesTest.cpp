// Zira's words in the status lines: the title and progress text of its work, the activity the window
// shows for each of its states, and the program's version pair and bug report window test.
#include "tests/app/PresentationDefaults.h"

#include "app/TessellariumAppWindows.h"
#include "app/presentation/BackupEngineWorkflowPresentation.h"
#include "app/presentation/TessellariumOperationTexts.h"
#include "app/presentation/TessellariumTrayStatusPresentation.h"
#include "engine/controller/BackupEngineLiveState.h"

#include <QCoreApplication>
#include <QWidget>

#include <gtest/gtest.h>

using namespace tess;

namespace {

using Stage = TessellariumWarpPresentationStage;
using OpKind = TessellariumOperationKind;
using ActivityKind = TessellariumConsumerActivityPresentation::Kind;

// Fills in the stage, the file counts and the fraction and nothing else. Flags such as isWarping,
// isRestoring and isMaintainingCache keep their defaults, so a test that needs a running operation
// sets them on the returned state.
TessellariumWarpRuntimeState warpAt(Stage stage, int processed = 0, int total = 0,
                                     std::optional<double> fraction = std::nullopt)
{
    TessellariumWarpRuntimeState warp;
    warp.presentationStage = stage;
    warp.currentProcessedFileCount = processed;
    warp.currentTotalFileCount = total;
    warp.currentProgressFraction = fraction;
    return warp;
}

TEST(ZiraStatusLines, TheTitleAndProgressFollowTheStage)
{
    struct Case {
        TessellariumWarpRuntimeState warp;
        std::string title;
        std::optional<std::string> progress;
    };
    // The rows pin which source wins for the progress text. Verifying with 3 of 9 files still
    // reads "Verifying", so that stage's word beats the counts. Uploading with 12 of 40 files and
    // a fraction of 0.9 reads "12/40" and not "90%", so counts beat the fraction. With a total of
    // 0 the fraction is used, and 0.426 rounds to "43%". With none of these the result is nullopt,
    // not an empty string.
    const std::vector<Case> cases{
        {warpAt(Stage::verifying, 3, 9), "Verifying", "Verifying"},
        {warpAt(Stage::recoveryCheckpoint), "Recovery update", "Recovery"},
        {warpAt(Stage::securingRemoteData), "Securing", "Securing"},
        {warpAt(Stage::replacingLocalFolder), "Replacing", "Replacing"},
        // Cleaning says so even with the files counted.
        {warpAt(Stage::cleaning, 12, 40), "Warping", "Cleaning"},
        {warpAt(Stage::uploading, 12, 40, 0.9), "Warping", "12/40"},
        {warpAt(Stage::uploading, 0, 0, 0.426), "Warping", "43%"},
        {warpAt(Stage::preparing), "Warping", std::nullopt},
    };
    const TessellariumOperationGateState gate;
    for (const auto& c : cases) {
        EXPECT_EQ(warpActivityTitle(c.warp, gate), c.title);
        EXPECT_EQ(warpProgressText(c.warp), c.progress);
    }
    // Cache upkeep, Zira's own or the one the gate shows, is "Updating" whatever the stage.
    auto upkeep = warpAt(Stage::verifying);
    // The stage is still verifying, which gave "Verifying" in the table, so the flag outranks the
    // stage.
    upkeep.isMaintainingCache = true;
    EXPECT_EQ(warpActivityTitle(upkeep, gate), "Updating");
    TessellariumOperationGateState shown;
    shown.activeKind = OpKind::warpCacheMaintenance;
    // This time the warp state's own flag is left alone, and the gate by itself turns the same
    // stage into "Updating".
    shown.isCustomerVisible = true;
    EXPECT_EQ(warpActivityTitle(warpAt(Stage::verifying), shown), "Updating");
}

// Runs the window's activity builder with everything fixed except the warp state and the gate:
// default engine and daemon, a healthy green tray and the test clock. A difference between two
// calls therefore comes from those two arguments.
TessellariumConsumerActivityPresentation activityOf(const TessellariumWarpRuntimeState& warp,
                                                    const TessellariumOperationGateState& gate = {})
{
    static const BackupEngineLiveState engine;
    static const RenterdLiveState daemon;
    TessellariumTrayStatusPresentation tray;
    tray.state = TessellariumTrayStatusPresentation::State::healthy;
    tray.colorRole = TessellariumTrayStatusPresentation::ColorRole::green;
    // The workflow is built from the same engine, daemon and leading values that go into the
    // activity below, so the two inputs describe one state. Change them together.
    const auto flow = makeWorkflowPresentation(1, {engine, false, daemon}, test::kNow);
    return TessellariumConsumerActivityPresentation::make(
        {engine, false, daemon, gate, 1, tray, flow, false, false, std::nullopt, &warp});
}

TEST(ZiraStatusLines, TheWindowsActivityNamesWhatZiraDoes)
{
    // Counts and fraction are both given because they end up in different fields: the counts
    // become the text "12/40", while 0.3 is passed on as the progress fraction.
    auto warping = warpAt(Stage::uploading, 12, 40, 0.3);
    warping.isWarping = true;
    auto activity = activityOf(warping);
    EXPECT_EQ(activity.kind, ActivityKind::warp);
    EXPECT_EQ(activity.title, "Warping");
    EXPECT_EQ(activity.detail, "Protecting selected files with Zira.");
    EXPECT_EQ(activity.progressText, "12/40");
    EXPECT_EQ(activity.progressFraction, 0.3);
    EXPECT_EQ(activity.iconName, "arrow.up.folder.fill");

    // A warp asked for while another operation holds the gate waits its turn.
    TessellariumOperationGateState queued;
    queued.activeKind = OpKind::backup;
    // The warp state passed with this gate is a default one, so "Queued" can only come from the
    // pending kind beside the active backup.
    queued.pendingForegroundKind = OpKind::warpUpload;
    activity = activityOf(TessellariumWarpRuntimeState{}, queued);
    EXPECT_EQ(activity.progressText, "Queued");

    // With 0 of 0 files the text falls back to the fraction, so 0.5 reads "50%".
    auto opening = warpAt(Stage::opening, 0, 0, 0.5);
    opening.isRestoring = true;
    activity = activityOf(opening);
    EXPECT_EQ(activity.kind, ActivityKind::warpRestore);
    EXPECT_EQ(activity.title, "Opening");
    EXPECT_EQ(activity.detail, "Opening the selected warped file.");
    EXPECT_EQ(activity.progressText, "50%");

    auto upkeep = warpAt(Stage::cacheMaintenance);
    upkeep.isMaintainingCache = true;
    activity = activityOf(upkeep);
    EXPECT_EQ(activity.title, "Updating");
    EXPECT_EQ(activity.detail, "1 of 1: Updating local Zira files.");
    EXPECT_EQ(activity.iconName, "arrow.triangle.2.circlepath");

    // Once nothing runs, a declined request and a failure say what stopped Zira.
    auto blocked = warpAt(Stage::blocked);
    // The block reason picks the detail sentence. The activity is a warning but not an active one,
    // since no work is running.
    blocked.requestBlockReason = TessellariumWarpRequestBlockReason::tooManyFolders;
    activity = activityOf(blocked);
    EXPECT_EQ(activity.kind, ActivityKind::warning);
    EXPECT_EQ(activity.title, "Zira issue");
    EXPECT_EQ(activity.detail, "Choose no more than 25 folders, then try Zira again.");
    EXPECT_FALSE(activity.isActive);
    // A folder Backup protects is refused for that reason, as the actions and the log say.
    blocked.requestBlockReason = TessellariumWarpRequestBlockReason::backupSourceFolder;
    EXPECT_EQ(activityOf(blocked).detail,
              "This folder is or holds a folder that Backup protects. Choose a folder inside it, or remove "
              "that folder from Backup first.");
    blocked.requestBlockReason = TessellariumWarpRequestBlockReason::tooManyFolders;
    // The block reason is back to tooManyFolders, yet the folder limit sentence no longer appears:
    // a recorded error takes precedence. Its own text is not shown either; a general sentence
    // replaces it.
    blocked.lastErrorDescription = "The folder went away.";
    EXPECT_EQ(activityOf(blocked).detail, "Tessellarium could not finish the last Zira action. Try again.");

    // A Zira that does nothing leaves the activity to the rest of the program.
    EXPECT_NE(activityOf(TessellariumWarpRuntimeState{}).kind, ActivityKind::warp);
}

TEST(ZiraStatusLines, TheVersionPairFallsBackWhenTheProgramWasGivenNone)
{
    // The version and the property belong to the one application object that all tests in the
    // process share, so both are saved here and put back at the end. The EXPECT checks do not
    // leave the test when they fail, so the restoring lines still run. Reading the property needs
    // an existing application object.
    const auto version = QCoreApplication::applicationVersion();
    const auto build = qApp->property("tessellariumBuildVersion");
    QCoreApplication::setApplicationVersion(QString());
    // Setting a dynamic property to an invalid QVariant removes it, which gives the state of a
    // program that never set a build. The last line of the test relies on the same rule if there
    // was no build to begin with.
    qApp->setProperty("tessellariumBuildVersion", QVariant());
    EXPECT_EQ(appVersionAndBuild(), std::make_pair(std::string("0.0.0"), std::string("0")));
    QCoreApplication::setApplicationVersion("2.4.1");
    qApp->setProperty("tessellariumBuildVersion", "318");
    EXPECT_EQ(appVersionAndBuild(), std::make_pair(std::string("2.4.1"), std::string("318")));
    QCoreApplication::setApplicationVersion(version);
    qApp->setProperty("tessellariumBuildVersion", build);
}

TEST(ZiraStatusLines, OnlyTheWindowWithTheBugReportIdentifierIsTheBugReportWindow)
{
    QWidget window;
    EXPECT_FALSE(TessellariumAppWindows::isBugReportWindow(&window));
    // The title holds the very text that is looked for, and the answer is still false: the object
    // name decides, so a window's title can change freely.
    window.setWindowTitle("tessellarium-bug-report-window");
    EXPECT_FALSE(TessellariumAppWindows::isBugReportWindow(&window));
    window.setObjectName("tessellarium-bug-report-window");
    EXPECT_TRUE(TessellariumAppWindows::isBugReportWindow(&window));
    EXPECT_FALSE(TessellariumAppWindows::isBugReportWindow(nullptr));
}

} // namespace
