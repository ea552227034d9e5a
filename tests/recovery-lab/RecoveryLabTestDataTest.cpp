// The Recovery Lab's test data over real folders, its neighbours scripted: what a run makes, the order of
// its steps, that the user's own backup sources and an unpublished snapshot are never given up for it,
// and that a wait that runs out is said.

#include "core/BackupEngineError.h"
#include "platform/TimeSource.h"
#include "recovery-lab/TessellariumRecoveryLabController.h"
#include "recovery-lab/TessellariumRecoveryLabSeedRecoveryServices.h"
#include "tests/recovery-lab/RecoveryLabTestSupport.h"
#include "tests/support/Failures.h"
#include "tests/support/FileContents.h"
#include "tests/support/MemorySettings.h"
#include "tests/support/RunSync.h"
#include "tests/support/TemporaryDirectory.h"

#include <gtest/gtest.h>

namespace tess {
namespace {

namespace fs = std::filesystem;

// The scripted services share one `steps` list, so a test can compare the order of calls across
// them. The clock is the first member: it is installed before the lab is built and goes only after
// the lab is gone.
struct RecoveryLabTestData : ::testing::Test {
    VirtualClock::Install clock{VirtualClock::Mode::automatic};
    test::TemporaryDirectory home;
    test::MemorySettings settings;
    std::vector<std::string> steps;
    std::vector<std::string> logLines;
    std::vector<fs::path> sources;
    bool pendingSnapshot = false;
    bool chainReady = true;
    // Runs inside the warp, after its step is recorded and before it returns a key. It is empty by
    // default; a test sets it to act in the middle of a run, or to throw and so make the warp
    // fail.
    std::function<void()> duringWarp;
    std::unique_ptr<TessellariumRecoveryLabController> lab;

    fs::path root() const { return home.path() / "RecoveryLabTestData"; }

    void SetUp() override
    {
        // The lab's log callback holds a reference to `logLines`, so the fixture has to outlive
        // the lab.
        lab = test::makeSeedlessRecoveryLab(settings, home.path(), logLines);
        lab->installTestDataServices(scripted());
    }
    void TearDown() override
    {
        // The lab goes first; whatever is still queued on the event loop then runs while the lists
        // and flags that the scripted services point to still exist.
        lab.reset();
        test::drainEventLoop();
    }

    // The services capture `this` and read the flags when they are called, so a test may change
    // `sources`, `pendingSnapshot`, `chainReady` or `duringWarp` after SetUp has installed them.
    // Asking for the sources, the pending snapshot, the generation or the anchor status leaves no
    // step.
    TessellariumRecoveryLabTestDataServices scripted()
    {
        TessellariumRecoveryLabTestDataServices s;
        s.freshInstallationOwnsState = [] { return false; };
        s.ensureNoOtherCoreOperationIsActive = [this](const std::string& action, bool) {
            steps.push_back("check " + action);
        };
        s.startDaemonIfAllowed = [this] { steps.push_back("start"); };
        s.waitForUploadReadiness = [this](std::stop_token) -> QCoro::Task<void> {
            steps.push_back("ready");
            co_return;
        };
        s.prepareTestDataRoot = [this] {
            fs::create_directories(root());
            return root();
        };
        // A coroutine lambda reaches its captures through the function object, so that object has
        // to live as long as a call is suspended. The folder is taken by value and so lives in the
        // coroutine's own frame.
        s.warpFolder = [this](fs::path folder) -> QCoro::Task<std::string> {
            steps.push_back("warp " + folder.filename().string());
            if (duringWarp)
                duringWarp();
            co_return "zira/manifest-1.json.lz";
        };
        s.sourceFolders = [this] { return sources; };
        s.hasUnpublishedPendingSnapshot = [this] { return pendingSnapshot; };
        // Takes effect at once: `sourceFolders` answers with the new folder from here on, while a
        // run that stops earlier leaves `sources` as the test set it.
        s.replaceSourceFolders = [this](const fs::path& folder) {
            steps.push_back("sources");
            sources = {folder};
        };
        s.ensureAutomaticTransfersAllowed = [this](const std::string& name) {
            steps.push_back("allowed " + name);
        };
        s.runScanPass = [this](std::stop_token) -> QCoro::Task<void> {
            steps.push_back("scan");
            co_return;
        };
        // False means that the wait ran out. It is not a failure: the run goes on and still
        // returns its report.
        s.waitForChainReady = [this](std::stop_token) -> QCoro::Task<bool> {
            steps.push_back("chain");
            co_return chainReady;
        };
        s.refreshRecoveryStatus = [this](std::stop_token) -> QCoro::Task<void> {
            steps.push_back("refresh");
            co_return;
        };
        s.raiseRecoveryLiveStateRefreshGeneration = [this] { steps.push_back("generation"); };
        s.latestRecoveryGeneration = [] { return std::int64_t(7); };
        s.latestRecoveryAnchorStatus = [] { return std::string("Broadcasted"); };
        return s;
    }
};

TEST_F(RecoveryLabTestData, ARunMakesItsFoldersWarpsOneBacksUpTheOtherAndReportsTheCheckpoint)
{
    // Earlier test data may be replaced as the only source.
    sources = {root() / "2026-01-01-000000" / "Backup Source"};
    const auto report = test::runSync(lab->prepareRecoveryLabTestData());

    // The whole list is compared, so a missing, extra or moved step fails. The upload wait is
    // passed twice before the warp, the sources are replaced only once the warp has returned, and
    // the generation is raised after the scan but before the wait for the chain.
    EXPECT_EQ(steps,
              (std::vector<std::string>{"check prepare Recovery Lab test data", "start", "ready", "ready",
                                        "warp Zira Source", "sources", "allowed Recovery Lab backup", "scan",
                                        "generation", "chain", "refresh"}));
    const fs::path run(report.rootPath);
    EXPECT_EQ(run.parent_path(), root());
    // Only the length, 17 characters, is compared, not the digits themselves.
    EXPECT_EQ(run.filename().string().size(), std::string("yyyy-MM-dd-HHmmss").size());
    EXPECT_EQ(report.backupSourcePath, (run / "Backup Source").string());
    EXPECT_EQ(report.warpSourcePath, (run / "Zira Source").string());
    // This is 96 * 1024 * 1024 bytes; the warp folder's file is 24 * 1024 * 1024.
    EXPECT_EQ(fs::file_size(run / "Backup Source" / "recovery-lab-backup-large.bin"), 100663296u);
    EXPECT_EQ(fs::file_size(run / "Zira Source" / "recovery-lab-warp-large.bin"), 25165824u);
    // The logical bytes are those of the large file alone: the 17 bytes of the note and the table
    // beside it are not counted in.
    EXPECT_EQ(report.backupLogicalBytes, 100663296u);
    EXPECT_EQ(report.warpLogicalBytes, 25165824u);
    EXPECT_EQ(test::readFileText(run / "Backup Source" / "backup-root-note.txt"), "backup root note\n");
    EXPECT_EQ(
        test::readFileText(run / "Zira Source" / "Nested Folder" / "Deep Folder" / "warp-nested-note.txt"),
        "warp nested note\n");
    const auto table = test::readFileText(run / "Backup Source" / "backup-table.csv");
    EXPECT_EQ(table.substr(0, 9), "0,backup\n");
    // The last 11 characters are a line break and `127,backup`, so the first row ends in a line
    // break and the last one does not.
    EXPECT_EQ(table.substr(table.size() - 11), "\n127,backup");
    // The new folder takes the place of the earlier test source; the two are not kept side by
    // side.
    EXPECT_EQ(sources, std::vector<fs::path>{run / "Backup Source"});
    EXPECT_EQ(report.recoveryGeneration, 7);
    EXPECT_EQ(report.recoveryAnchorStatus, "Broadcasted");
    EXPECT_EQ(report.warpedManifestKey, "zira/manifest-1.json.lz");

    const auto& state = lab->liveState.get();
    EXPECT_FALSE(state.isRunning);
    EXPECT_EQ(state.lastPreparedRecoveryGeneration, 7);
    EXPECT_EQ(state.preparedDataRootPath, report.rootPath);
    EXPECT_EQ(state.statusDescription, "Prepared Recovery Lab data with recovery generation 7.");
    EXPECT_EQ(logLines.back(), "Recovery Lab/action: Prepared test backup source and Zira source under " +
                                   report.rootPath + ".");
}

// The preparation leaves the operation gate to the warp and the backup it runs, so the lab's own run is
// what keeps an archive of the setup out while the test data is made.
TEST_F(RecoveryLabTestData, NoArchiveStartsWhileTestDataIsPrepared)
{
    TessellariumRecoveryLabArchiveServices archive;
    archive.freshInstallationFreezeIsActive = [] { return false; };
    // This gate lets everything through, so the refusal expected below has to come from the lab's
    // own knowledge that it is running.
    archive.ensureNoOtherCoreOperationIsActive = [](const std::string&, bool) {};
    archive.beginReflectedSeedRecovery = [](std::string) {
        ADD_FAILURE() << "an archive began beside test data";
    };
    archive.stopDaemon = [](std::stop_token) -> QCoro::Task<void> { co_return; };
    archive.readActiveSeed = [] { return std::optional<std::string>(); };
    lab->installArchiveServices(std::move(archive));
    std::string refusal;
    // Calls the lab again from inside its own run. The refusal is caught here, so it does not
    // escape into the warp, and the preparation goes on to its end.
    duringWarp = [&] {
        refusal = test::failureTextOf<BackupEngineError>([&] {
            (void)test::runSync(lab->archiveLocalStateAndReset(
                TessellariumRecoveryLabResetMode::stopAfterArchive,
                TessellariumRecoveryLabController::kArchiveCurrentSeedConfirmation));
        });
    };
    (void)test::runSync(lab->prepareRecoveryLabTestData());
    // An archive that went through would leave "no failure" here, and a hook that was never called
    // would leave an empty text, so both would fail this comparison.
    EXPECT_EQ(refusal,
              "Recovery Lab failed. Cannot archive local state while another core operation is active.");
    EXPECT_FALSE(lab->liveState.get().isRunning);
}

TEST_F(RecoveryLabTestData, AChainThatIsNeverReadyIsSaidAndTheFiguresAreNotRefreshed)
{
    chainReady = false;
    const auto report = test::runSync(lab->prepareRecoveryLabTestData());
    EXPECT_EQ(std::count(steps.begin(), steps.end(), "refresh"), 0);
    // The generation is reported all the same; the status text below carries the doubt about
    // whether it includes this backup.
    EXPECT_EQ(report.recoveryGeneration, 7);
    // A wait that ran out is said in the status and the log, never passed off as a success.
    EXPECT_EQ(lab->liveState.get().statusDescription, "Prepared Recovery Lab data, but the chain was not "
                                                      "ready within 1800 seconds, so recovery generation 7 "
                                                      "may not include this backup.");
    EXPECT_NE(std::find_if(logLines.begin(), logLines.end(),
                           [](const auto& line) {
                               // With a start position of 0, `rfind` can match only at the
                               // beginning of the line, so this is a prefix test; the rest of the
                               // message is left open.
                               return line.rfind(
                                          "Recovery Lab/error: The chain was not ready within 1800 seconds",
                                          0) == 0;
                           }),
              logLines.end());
}

TEST_F(RecoveryLabTestData, TheUsersOwnSourcesAndAnUnpublishedSnapshotAreNeverGivenUp)
{
    struct Case {
        const char* name;
        std::vector<fs::path> sources;
        bool pending;
        std::string text;
    };
    // Each case trips one condition only: the first has no pending snapshot and the second has no
    // sources, so the text shows which check refused.
    const std::vector<Case> cases = {
        {"a source of the user's own",
         {home.path() / "Documents"},
         false,
         "Recovery Lab failed. Recovery Lab test data replaces the backup sources, and " +
             (home.path() / "Documents").string() +
             " is not test data. Remove your own backup sources first; "
             "nothing was changed."},
        {"an unpublished snapshot",
         {},
         true,
         "Recovery Lab failed. A backup snapshot is still being made. Let it finish before preparing "
         "Recovery Lab "
         "test data; nothing was changed."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The cases share one lab and one list; without this the first case's check would still
        // stand in the second case's steps.
        steps.clear();
        sources = c.sources;
        pendingSnapshot = c.pending;
        EXPECT_EQ(test::failureTextOf<BackupEngineError>(
                      [&] { (void)test::runSync(lab->prepareRecoveryLabTestData()); }),
                  c.text);
        EXPECT_EQ(sources, c.sources);
        // The refusal falls after the check for other operations and before the daemon is started,
        // so nothing has been warped, scanned or replaced.
        EXPECT_EQ(steps, std::vector<std::string>{"check prepare Recovery Lab test data"});
        // `is_empty` throws for a folder that does not exist, so this also shows that the root is
        // made before the refusal, with no run folder inside it.
        EXPECT_TRUE(fs::is_empty(root()));
    }
}

TEST_F(RecoveryLabTestData, AFailureIsReportedAndLeavesWhatWasMadeInPlace)
{
    // Zira in its least form refuses to warp: the folders stay, the backup sources are not replaced.
    duringWarp = [] {
        // Thrown before the scripted warp returns its key, so it surfaces where the lab awaits the
        // warp. `stageFailed` puts the stage in front: "Zira" becomes "Zira failed. " and then the
        // text.
        throw BackupEngineError::stageFailed("Zira",
                                             "Zira is not available yet: Zira Source was not warped and "
                                             "was left as it is.");
    };
    const auto text = test::failureTextOf<BackupEngineError>(
        [&] { (void)test::runSync(lab->prepareRecoveryLabTestData()); });
    EXPECT_EQ(text,
              "Zira failed. Zira is not available yet: Zira Source was not warped and was left as it is.");
    const auto& state = lab->liveState.get();
    EXPECT_FALSE(state.isRunning);
    EXPECT_EQ(state.statusDescription, "Recovery Lab preparation failed.");
    EXPECT_EQ(state.lastErrorDescription, text);
    // The next line dereferences the path, so a missing one has to end the test here.
    ASSERT_TRUE(state.preparedBackupSourcePath);
    EXPECT_TRUE(fs::exists(fs::path(*state.preparedBackupSourcePath) / "recovery-lab-backup-large.bin"));
    // The replacement comes after the warp in a run, so a warp that throws never reaches
    // `replaceSourceFolders`.
    EXPECT_TRUE(sources.empty());
    EXPECT_EQ(logLines.back(), "Recovery Lab/error: Recovery Lab preparation failed: " + text);
}

// The daemon readiness waits, on the program's clock: the upload wait returns on the first look that
// shows the daemon ready for uploads and ends after 900 s; the setup-transition wait needs the process
// running and its API answering on every look for 3 s (one look without starts the 3 s again) and ends
// after 120 s with the daemon's state in words. Under the owner freeze the wait refreshes nothing itself.
TEST(RecoveryLabReadiness, UploadsNeedTheReadyStageAndASetupTransitionThreeSecondsOfAnswers)
{
    VirtualClock::Install clock{VirtualClock::Mode::automatic};
    // Enough for the setup transition but not for uploads: the case that is never ready stays in
    // this state until its wait ends.
    RenterdLiveState answering;
    answering.isProcessRunning = true;
    answering.isApiResponsive = true;
    RenterdLiveState ready = answering;
    ready.isConsensusSynced = true;
    ready.walletConfirmedBalanceHastings = "1000";
    ready.walletSpendableBalanceHastings = "1000";
    ready.isUploadPackingEnabled = true;
    ready.goodContractCount = 30;
    ready.isUploadWorkerAccountReadinessKnown = true;
    ready.uploadWorkerAccountTotalCount = 30;
    ready.uploadWorkerAccountReadyCount = 30;
    // Checks the scripted state itself. If it fell short of upload readiness, the first case would
    // wait out its 900 s and the fault would seem to lie in the wait.
    ASSERT_TRUE(ready.isUploadReady());
    const RenterdLiveState silent;
    using namespace std::chrono_literals;

    struct Case {
        const char* name;
        bool forUploads;
        bool refreshAllowed;
        // The live state seen at each look, by the time since the wait began; the last one stays.
        std::vector<std::pair<std::chrono::milliseconds, RenterdLiveState>> looks;
        // The exact time at which the wait must return; empty when it must fail with the text in
        // `failure`.
        std::optional<std::chrono::milliseconds> returnsAfter;
        std::string failure;
    };
    const std::string unstable =
        "Recovery Lab failed. renterd did not keep a responsive API long enough to commit "
        "the setup transition safely. process not running.";
    // The dropped look, traced: the API answers from 0 ms, but the look at 3000 ms already sees
    // silence, so the 3 s are not complete. Answers return at 3750 ms, the count starts again
    // there, and 3750 + 3000 gives 6750 ms.
    for (const auto& c : std::vector<Case>{
             {"uploads: the first ready look", true, true, {{0ms, answering}, {1500ms, ready}}, 1500ms, ""},
             {"uploads: never ready",
              true,
              true,
              {{0ms, answering}},
              std::nullopt,
              "Recovery Lab failed. renterd did not become ready for upload operations before the Recovery "
              "Lab "
              "step timed out."},
             {"setup: answers from the start", false, true, {{0ms, answering}}, 3000ms, ""},
             {"setup: answers 2.9 s, drops one look, answers again",
              false,
              true,
              {{0ms, answering}, {3000ms, silent}, {3750ms, answering}},
              6750ms,
              ""},
             {"setup: under the owner freeze, only others' refreshes",
              false,
              false,
              {{0ms, answering}},
              3000ms,
              ""},
             {"setup: never answers", false, true, {{0ms, silent}}, std::nullopt, unstable}}) {
        SCOPED_TRACE(c.name);
        // The clock is installed once and runs on from case to case, so each case measures from
        // its own start.
        const auto start = tess::now();
        int refreshes = 0;
        RecoveryLabReadinessNeeds needs;
        needs.currentLiveState = [&] {
            const auto elapsed = tess::now() - start;
            RenterdLiveState seen = c.looks.front().second;
            // The last entry whose time has come wins, so the looks have to be listed in ascending
            // order. In the dropped-look case, 3200 ms passes the entries at 0 and 3000 ms and
            // gives `silent`.
            for (const auto& [at, state] : c.looks)
                if (elapsed >= at)
                    seen = state;
            return seen;
        };
        needs.mayRequestRefresh = [&] { return c.refreshAllowed; };
        // Only counts the request. The state seen follows the clock alone, so a refresh cannot
        // make the daemon ready sooner.
        needs.refreshLiveStateOnce = [&](std::stop_token) -> QCoro::Task<void> {
            ++refreshes;
            co_return;
        };
        // The wait for a setup transition puts this text at the end of its failure, which is why
        // `unstable` ends with the same words.
        needs.daemonDiagnosticSummary = [] { return std::string("process not running."); };
        const auto failure = test::failureTextOf<BackupEngineError>(
            [&] { test::runSync(waitForRenterdRecoveryLabReadiness(needs, c.forUploads, {})); });
        if (c.returnsAfter) {
            EXPECT_EQ(failure, "no failure");
            EXPECT_EQ(tess::now() - start, *c.returnsAfter);
        } else {
            EXPECT_EQ(failure, c.failure);
            // Only a lower bound: the wait may not give up before its limit, but its last look may
            // fall later.
            EXPECT_GE(tess::now() - start, c.forUploads ? 900s : 120s);
        }
        // Checks both directions: at least one refresh wherever they are allowed, even in the wait
        // of 1500 ms, and none under the freeze.
        EXPECT_EQ(refreshes > 0, c.refreshAllowed);
    }
}

} // namespace
} // namespace tess
