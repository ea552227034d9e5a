/*
 * Runs the engine's customer scan against scripted surroundings and checks which parts ran, what
 * came back and what the live state says afterwards. The first test walks a table: each row sets
 * up the sources and a scripted scan pass, launches an engine, runs the scan once, then compares
 * triggers, result or thrown text, and a pending retry. The second test keeps one engine and
 * changes its live state and internet policy step by step, so its checks depend on their order.
 */
#include "tests/engine/RunsTestSupport.h"
#include "tests/support/BackupEngineControllerTestAccess.h"

namespace tess::test {
namespace {

using Kind = BackupEngineError::Kind;

// folderWithSafetyFault launches like folder, but a run journal fault is recorded before the scan;
// the table expects that to keep the scan pass from running while Common Documents still does.
enum class Sources { folder, commonDocumentsOnly, folderWithSafetyFault };

struct CustomerCase {
    std::string name;
    Sources sources;
    bool commonDocumentsAvailable;
    // What the scan pass does; none: it returns a staged result.
    std::optional<BackupEngineError> passFailure;
    // Whether the scan pass is triggered at all. It is true even for rows whose pass throws, since
    // the trigger is recorded either way.
    bool scanRuns;
    // The stage or kind the run fails with; none: it returns.
    std::optional<std::string> failureText;
    bool stoppedByUser;
    bool waitingForZiz3Oreve;
    bool hasScanResult;
    bool hasReport;
    std::optional<std::string> activity;
};

struct CustomerScan : RunsFixture {};

TEST_F(CustomerScan, EachShapeRunsItsHalvesInOrderAndTurnsFailuresIntoTheirOutcomes)
{
    // Shared by the two preparing rows, which differ only in whether Common Documents is planned:
    // the wait for Ziz3 Oreve does not hold that half back.
    const auto preparing = BackupEngineError::withText(Kind::ziz3OrevePreparationPending, "Ziz3 Oreve is preparing.");
    const std::vector<CustomerCase> cases = {
        {"folder only, scan succeeds", Sources::folder, false, std::nullopt, true, std::nullopt, false, false, true,
         false, std::nullopt},
        {"only Common Documents", Sources::commonDocumentsOnly, true, std::nullopt, false, std::nullopt, false, false,
         false, true, "Completed Common Documents source scan."},
        {"only Common Documents, unavailable", Sources::commonDocumentsOnly, false, std::nullopt, false,
         "No enabled backup source is currently available.", false, false, false, false, std::nullopt},
        {"safety fault, Common Documents planned", Sources::folderWithSafetyFault, true, std::nullopt, false,
         std::nullopt, false, false, false, true, "Completed Common Documents source scan."},
        {"Ziz3 Oreve preparing, no Common Documents", Sources::folder, false, preparing, true, std::nullopt, false,
         true, false, false, std::nullopt},
        {"Ziz3 Oreve preparing, Common Documents planned", Sources::folder, true, preparing, true, std::nullopt, false,
         true, false, true, std::nullopt},
        {"stopped by the user", Sources::folder, true, BackupEngineError::plain(Kind::sourceScanStopped), true,
         std::nullopt, true, false, false, false, std::nullopt},
        {"another backup runs", Sources::folder, true, BackupEngineError::plain(Kind::backupAlreadyRunning), true,
         "A backup run is already active.", false, false, false, false, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The fixture is set up once per test, not per row, so each row tears it down and builds
        // it again. Removing the program folder and replacing runs keeps stored state, triggers
        // and counts of one row out of the next.
        TearDown();
        std::filesystem::remove_all(environment->program);
        runs = std::make_shared<ScriptedRunsEnvironment>();
        SetUp();
        // Enabled and available are separate: the unavailable row has Common Documents enabled but
        // not available, which must end in an error rather than an empty success.
        environment->commonDocuments = c.sources == Sources::commonDocumentsOnly || c.commonDocumentsAvailable;
        runs->documents.isSourceEnabled = environment->commonDocuments;
        runs->documents.isAvailable = c.commonDocumentsAvailable;
        auto& engine = launch(c.sources != Sources::commonDocumentsOnly);
        // Needs the launched engine, and has to come before runCustomerScan so that the scan meets
        // the fault.
        if (c.sources == Sources::folderWithSafetyFault)
            BackupEngineControllerTestAccess::recordPersistedStateSafetyFault(
                engine, BackupEnginePersistedStateSafetyFaultKind::runJournal, "unreadable");
        const auto failure = c.passFailure;
        // A coroutine lambda reads its captures from the closure, not from its own frame, so the
        // closure kept in scanPass has to outlive the pass. The failure is captured by value for
        // the same reason.
        runs->scanPass = [failure](std::string) -> QCoro::Task<BackupEngineScanPassResult> {
            if (failure)
                throw *failure;
            co_return BackupEngineScanPassResult{BackupEngineScanPassResultType::staged, std::nullopt};
        };

        std::optional<TessellariumCustomerBackupRunResult> result;
        std::string thrown;
        try {
            result = runSync(engine.runCustomerScan());
        } catch (const std::exception& error) {
            thrown = error.what();
        }
        // Comparing the whole list also catches a second trigger or one with another reason.
        EXPECT_EQ(runs->scanTriggers, c.scanRuns ? std::vector<std::string>{"manual"} : std::vector<std::string>{});
        // Common Documents runs after the scan pass, and only when it is planned.
        EXPECT_EQ(runs->commonDocumentsRuns, c.hasReport ? 1 : 0);
        if (c.failureText) {
            EXPECT_FALSE(result.has_value());
            EXPECT_NE(thrown.find(*c.failureText), std::string::npos) << thrown;
            // Only the row with another backup running gets here; the unavailable row fails
            // without a scan and its live text is left unchecked.
            if (c.scanRuns) {
                // A refusal by another owner of the gate is shown as it is.
                EXPECT_EQ(engine.liveState().get().activityDescription, thrown);
            }
            continue;
        }
        ASSERT_TRUE(result.has_value()) << thrown;
        EXPECT_EQ(result->wasStoppedByUser, c.stoppedByUser);
        EXPECT_EQ(result->isWaitingForZiz3Oreve, c.waitingForZiz3Oreve);
        EXPECT_EQ(result->web3ScanResult.has_value(), c.hasScanResult);
        EXPECT_EQ(result->commonDocumentsBackupReport.has_value(), c.hasReport);
        if (c.activity) {
            EXPECT_EQ(engine.liveState().get().activityDescription, *c.activity);
        }
        // Waiting is not a failure: the scan returns normally, but a retry slot has to be pending
        // or nothing would show that the backup is to start later.
        if (c.waitingForZiz3Oreve) {
            EXPECT_TRUE(
                BackupEngineControllerTestAccess::pendingAutomaticBackupRetrySlotStartAt(engine).has_value());
        }
        // Checked only without a Common Documents report; the row that has one leaves this text
        // open.
        if (c.waitingForZiz3Oreve && !c.hasReport) {
            EXPECT_EQ(engine.liveState().get().lastScanOutcomeDescription,
                      "Waiting for Ziz3 Oreve setup to finish; Backup will start automatically.");
        }
    }
}

TEST_F(CustomerScan, APausedEngineCanBeAskedButRefusesWithItsReason)
{
    auto& engine = launch();
    BackupEngineControllerTestAccess::changeLiveState(
        engine, [](BackupEngineLiveState& state) { state.isEnginePaused = true; });
    // Being able to ask and being blocked are two answers: the request is accepted while the
    // reason is already set, and the run itself then throws.
    EXPECT_TRUE(engine.canStartCustomerScan());
    EXPECT_EQ(engine.customerScanBlockingReason(), "Scheduled backup work is paused.");
    EXPECT_THROW((void)runSync(engine.runCustomerScan()), BackupEngineError);
    EXPECT_EQ(engine.liveState().get().activityDescription, "Backup paused.");
    EXPECT_TRUE(runs->scanTriggers.empty());

    // Both flags change in one step, so the next reason can come only from the running backup and
    // not from the pause.
    BackupEngineControllerTestAccess::changeLiveState(engine, [](BackupEngineLiveState& state) {
        state.isEnginePaused = false;
        state.isRunningBackup = true;
    });
    EXPECT_EQ(engine.customerScanBlockingReason(), "Another backup or restore operation is already running.");
    BackupEngineControllerTestAccess::changeLiveState(
        engine, [](BackupEngineLiveState& state) { state.isRunningBackup = false; });
    // The running flag was cleared just before, which leaves the policy as the one cause of the
    // block.
    runs->internet.policy = TessellariumInternetUsagePolicy::paused;
    ASSERT_TRUE(engine.customerScanBlockingReason().has_value());
    // The internet policy refuses before anything runs and the failure becomes a retry of this slot.
    EXPECT_THROW((void)runSync(engine.runCustomerScan()), BackupEngineError);
    EXPECT_TRUE(runs->scanTriggers.empty());
    EXPECT_TRUE(BackupEngineControllerTestAccess::pendingAutomaticBackupRetrySlotStartAt(engine).has_value());
}

} // namespace
} // namespace tess::test
