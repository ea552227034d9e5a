// The diagnostics window's and the feedback window's presentation models, headless: what each card
// shows for a given live state, and the feedback form's rules and send sequence.
#include "app/diagnostics/NoirTerminalDemoConfiguration.h"
#include "app/diagnostics/TessellariumBackupEngineCardPresentation.h"
#include "app/diagnostics/TessellariumCustomerMessageForm.h"
#include "app/diagnostics/TessellariumDiagnosticsActivityLog.h"
#include "app/diagnostics/TessellariumLabCardPresentation.h"
#include "app/diagnostics/TessellariumRenterdCardPresentation.h"
#include "core/BackupEngineError.h"
#include "tests/support/RunSync.h"

#include <gtest/gtest.h>

#include <ctime>

using namespace tess;
using namespace std::chrono_literals;

namespace {

// Each call draws a fresh random id, so two entries built from the same arguments still carry
// different ids. Tests should therefore compare a result with the entry stored in their own
// container instead of building a second one.
TessellariumActivityLogEntry entry(std::chrono::system_clock::time_point at, std::string source,
                                   TessellariumActivityLogEntryKind kind, std::string message)
{
    return {UUID::random(), at, std::move(source), kind, std::move(message)};
}

// Builds a time point from wall-clock parts in the machine's own zone, so an expected text such as
// "14:07:09" holds wherever the test runs. The parts are shifted to what std::tm wants: years
// count from 1900 and months from 0, so March 2026 becomes 126 and 2.
std::chrono::system_clock::time_point localTime(int year, int month, int day, int hour, int minute,
                                                int second)
{
    std::tm parts{};
    parts.tm_year = year - 1900;
    parts.tm_mon = month - 1;
    parts.tm_mday = day;
    parts.tm_hour = hour;
    parts.tm_min = minute;
    parts.tm_sec = second;
    // A negative value lets mktime work out whether daylight saving applies on that date. Left at
    // the 0 from the empty braces, it would claim standard time, and a summer date could come out
    // an hour off in zones that change their clocks.
    parts.tm_isdst = -1;
    return std::chrono::system_clock::from_time_t(std::mktime(&parts));
}

} // namespace

TEST(TessellariumDiagnosticsFormatting, TimestampsAndTheWindowsArrangement)
{
    EXPECT_EQ(diagnosticsTimestampText(std::nullopt), std::nullopt);
    EXPECT_EQ(diagnosticsTimestampText(localTime(2026, 3, 5, 14, 7, 9)), "2026-03-05 14:07:09");
    EXPECT_EQ(backupEngineWorkflowTintTone(BackupEngineWorkflowTintRole::secondary),
              TessellariumDiagnosticsTone::faded);
    EXPECT_EQ(backupEngineWorkflowTintTone(BackupEngineWorkflowTintRole::danger),
              TessellariumDiagnosticsTone::danger);
    // The threshold is inclusive: exactly 1480 is already wide, and half a unit less is not.
    EXPECT_TRUE(TessellariumDiagnosticsWindowLayout::usesWideArrangement(1480));
    EXPECT_FALSE(TessellariumDiagnosticsWindowLayout::usesWideArrangement(1479.5));
    // The column is the window less 60, never below zero: 1500 gives 1440, 800 gives 740, 60 gives
    // exactly 0, and 20 would give -40 but is held at 0.
    EXPECT_EQ(TessellariumDiagnosticsWindowLayout::columnWidth(1500), 1440);
    EXPECT_EQ(TessellariumDiagnosticsWindowLayout::columnWidth(800), 740);
    EXPECT_EQ(TessellariumDiagnosticsWindowLayout::columnWidth(60), 0);
    EXPECT_EQ(TessellariumDiagnosticsWindowLayout::columnWidth(20), 0);
}

TEST(TessellariumDiagnosticsActivityLog, TheSearchKeepsWholeLinesAndTheCopyJoinsThem)
{
    const auto march = localTime(2026, 3, 5, 14, 7, 9);
    const auto april = localTime(2026, 4, 1, 8, 0, 0);
    // The positions in this log matter, because the cases below name the kept entries by index and
    // in the log's own order. The first message contains "error" although its kind is action,
    // which lets one search hit both a message and a kind.
    const std::deque<TessellariumActivityLogEntry> log{
        entry(april, "Backup Engine", TessellariumActivityLogEntryKind::action, "An error-free scan."),
        entry(march, "renterd", TessellariumActivityLogEntryKind::error, "Stopped."),
        entry(march, "Install Lab", TessellariumActivityLogEntryKind::action, "Checked."),
    };
    struct Case {
        const char* search;
        std::vector<std::size_t> kept;
    };
    // A search of nothing but whitespace keeps everything. "ERROR" ignores case and finds entry 0
    // through its message and entry 1 through its kind, as neither "renterd" nor "Stopped."
    // contains the word. "[" is plain text, not a pattern, and occurs in each line. "2026-03-"
    // matches the written timestamp and "[Action]" the bracketed kind, so the search runs over the
    // whole line and not just the message.
    for (const Case& c : {Case{" \n\t ", {0, 1, 2}}, Case{"ERROR", {0, 1}}, Case{"[", {0, 1, 2}},
                          Case{"2026-03-", {1, 2}}, Case{"[Action]", {0, 2}}, Case{"nothing like it", {}}}) {
        const auto kept = TessellariumDiagnosticsActivityLog::filteredEntries(log, c.search);
        // The sizes must agree before the loop, which indexes both lists by the same counter; a
        // shorter expected list would otherwise be read past its end.
        ASSERT_EQ(kept.size(), c.kept.size()) << c.search;
        for (std::size_t i = 0; i < kept.size(); ++i)
            EXPECT_EQ(kept[i], log[c.kept[i]]) << c.search;
    }
    // The separator stands between lines only: two entries give one newline and none at the end.
    const std::vector<TessellariumActivityLogEntry> two{log[0], log[1]};
    EXPECT_EQ(TessellariumDiagnosticsActivityLog::copiedText(two),
              log[0].exportLine() + "\n" + log[1].exportLine());
    EXPECT_STREQ(TessellariumDiagnosticsActivityLog::emptyNotice(false), "No activity logged yet.");
    EXPECT_STREQ(TessellariumDiagnosticsActivityLog::emptyNotice(true), "No activity matches this search.");
}

TEST(TessellariumBackupEngineCard, DialsPhaseTextAndActionsFollowTheEngine)
{
    // The first card is made from untouched inputs, apart from a fixed time that keeps the result
    // independent of the clock. It pins what the card says before anything is set up.
    TessellariumBackupEngineCardInputs in;
    in.now = std::chrono::system_clock::time_point(1'800'000'000s);
    auto card = TessellariumBackupEngineCardPresentation::make(in);
    ASSERT_EQ(card.dials.size(), 6u);
    EXPECT_EQ(card.dials[0].value, "Setup");
    // The extra parentheses are needed: the preprocessor splits macro arguments at commas inside
    // braces, so without them the dial's initialiser would be taken for several arguments.
    EXPECT_EQ(card.dials[1],
              (TessellariumDiagnosticsDial{"Folders", "0", TessellariumDiagnosticsTone::blue}));
    EXPECT_EQ(card.dials[2].tone, TessellariumDiagnosticsTone::muted);
    EXPECT_FALSE(card.isBusy);
    EXPECT_EQ(card.actions[TessellariumBackupEngineCardPresentation::runScan].title, "Run Scan Now");

    // The counts go from zero to non-zero, which is what moves the tones, for instance dial 2 from
    // muted to blue. Saving and compacting are switched on together to show that both buttons
    // change their titles while the phase text speaks of the saving.
    in.sourceFolderCount = 2;
    in.engine.queueDepth = 1;
    in.engine.currentFlowUploadedPayloadFileCount = 1;
    in.engine.currentFlowDeferredPayloadFileCount = 1;
    in.engine.manifestCount = 1;
    in.engine.isSavingConfiguration = true;
    in.engine.isCompactingStorage = true;
    in.customerScanBlockingReason = "Tessellarium is saving source settings.";
    card = TessellariumBackupEngineCardPresentation::make(in);
    EXPECT_EQ(card.dials[2].tone, TessellariumDiagnosticsTone::blue);
    EXPECT_EQ(card.dials[3].tone, TessellariumDiagnosticsTone::green);
    EXPECT_EQ(card.dials[4].tone, TessellariumDiagnosticsTone::amber);
    EXPECT_EQ(card.dials[5].tone, TessellariumDiagnosticsTone::green);
    EXPECT_TRUE(card.isBusy);
    EXPECT_EQ(card.phaseText, "The backup-engine configuration is being saved.");
    EXPECT_EQ(card.actions[TessellariumBackupEngineCardPresentation::save].title, "Saving");
    EXPECT_EQ(card.actions[TessellariumBackupEngineCardPresentation::compact].title, "Compacting");
    EXPECT_FALSE(card.actions[TessellariumBackupEngineCardPresentation::runScan].isEnabled);

    // Compacting alone shows no busy row; a restore reads "Load" while a running backup keeps its phase.
    in.engine.isSavingConfiguration = false;
    card = TessellariumBackupEngineCardPresentation::make(in);
    EXPECT_FALSE(card.isBusy);
    in.engine.isRestoring = true;
    in.engine.isRunningBackup = true;
    card = TessellariumBackupEngineCardPresentation::make(in);
    EXPECT_EQ(card.dials[0].value, "Load");
    EXPECT_EQ(card.phaseText, "Tessellarium is checking protected items and preparing changed data.");
}

TEST(TessellariumBackupEngineCard, FailedScansArePausesChangedFilesOrErrors)
{
    using Kind = BackupEngineError::Kind;
    // The function takes an exception pointer, the form in which a caught failure can be handed
    // on, so the test can make one without throwing. The error's kind picks the entry: a pause or
    // a file that changed during the backup is logged as an action, and the unrelated exception
    // below as an error with its own text after "Manual scan failed: ".
    EXPECT_EQ(
        manualScanFailureLogEntry(std::make_exception_ptr(BackupEngineError::plain(Kind::enginePaused))),
        (TessellariumDiagnosticsLogEntry{"Backup Engine", "action",
                                         "Manual scan stopped because backup work was paused."}));
    EXPECT_EQ(manualScanFailureLogEntry(
                  std::make_exception_ptr(BackupEngineError::withText(Kind::fileChangedDuringBackup, "/a")))
                  .kind,
              "action");
    const auto other = manualScanFailureLogEntry(std::make_exception_ptr(std::runtime_error("Disk gone.")));
    EXPECT_EQ(other.kind, "error");
    EXPECT_EQ(other.message, "Manual scan failed: Disk gone.");
}

TEST(TessellariumBackupEngineCard, TheFlowPanelsProgressAndFactRows)
{
    using Condition = BackupEngineWorkflowStageCondition;
    // One stage serves all the cases, which overwrite only its condition and its current flag. Its
    // state, "Scanning", stays as the text an active, current stage falls back on when it has
    // neither a fraction nor a progress text.
    BackupEngineWorkflowStagePresentation stage;
    stage.condition = Condition::active;
    stage.isCurrent = true;
    stage.state = "Scanning";
    struct Case {
        Condition condition;
        std::optional<double> fraction;
        std::optional<std::string> text;
        bool isCurrent;
        const char* status;
        double bar;
    };
    // Fractions are clamped to 0 through 1 for text and bar alike: 1.4 reads 100% with a full bar,
    // -0.2 reads 0% with an empty one. The text rounds to the nearest percent while the bar keeps
    // the exact value: 0.456 reads 46%, 0.005 is half a percent and rounds up to 1%, 0.004 rounds
    // down to 0%. A completed stage without a fraction fills the bar, but a given 0.3 is kept. An
    // active stage that is not current reads Idle.
    for (const Case& c : {Case{Condition::completed, std::nullopt, std::nullopt, true, "Done", 1},
                          Case{Condition::completed, 0.3, std::nullopt, true, "Done", 0.3},
                          Case{Condition::waiting, std::nullopt, "x", true, "Idle", 0},
                          Case{Condition::paused, std::nullopt, std::nullopt, true, "Paused", 0},
                          Case{Condition::active, std::nullopt, "x", true, "Working", 0},
                          Case{Condition::active, std::nullopt, "x", false, "Idle", 0},
                          Case{Condition::active, std::nullopt, std::nullopt, true, "Scanning", 0},
                          Case{Condition::active, 1.4, std::nullopt, true, "100%", 1},
                          Case{Condition::active, -0.2, std::nullopt, true, "0%", 0},
                          Case{Condition::active, 0.456, std::nullopt, true, "46%", 0.456},
                          Case{Condition::active, 0.005, std::nullopt, true, "1%", 0.005},
                          Case{Condition::active, 0.004, std::nullopt, true, "0%", 0.004}}) {
        stage.condition = c.condition;
        stage.isCurrent = c.isCurrent;
        const auto block = backupEngineStageProgressBlock(stage, "Files", c.fraction, c.text);
        EXPECT_EQ(block.statusText, c.status);
        EXPECT_DOUBLE_EQ(block.barValue, c.bar) << c.status;
    }
    // Ten facts go in and seven rows come out, the first seven in order, so the last row is L6 and
    // L7 to L9 are dropped.
    for (int i = 0; i < 10; ++i)
        stage.facts.push_back({"L" + std::to_string(i), "V" + std::to_string(i)});
    auto rows = backupEngineStageFactRows(stage);
    ASSERT_EQ(rows.size(), 7u);
    EXPECT_EQ(rows[6].label, "L6");
    // With three facts the panel still has seven rows: indices 0 to 2 are real, and from index 3
    // on placeholders fill up. Their label and value are a single space, not an empty string, and
    // the comparison here depends on that.
    stage.facts.resize(3);
    rows = backupEngineStageFactRows(stage);
    ASSERT_EQ(rows.size(), 7u);
    EXPECT_FALSE(rows[2].isPlaceholder);
    EXPECT_EQ(rows[3], (BackupEngineSequenceFactRow{" ", " ", true}));
    // A block exists only for a label that is set, so clearing the primary one and setting the
    // secondary leaves one block.
    stage.primaryProgressLabel.reset();
    stage.secondaryProgressLabel = "Bytes";
    EXPECT_EQ(backupEngineStageProgressBlocks(stage).size(), 1u);
}

TEST(TessellariumRenterdCard, TheStageRowTheDialsAndTheTiles)
{
    // The state is built up step by step and never reset, so each check relies on the lines before
    // it. The stage names the first condition still unmet, in this order: process, API, consensus,
    // funds, autopilot, contracts.
    RenterdLiveState s;
    EXPECT_EQ(renterdCardProgressStage(s).title, "Renterd Offline");
    s.isProcessRunning = true;
    EXPECT_EQ(renterdCardProgressStage(s).title, "Starting Renterd");
    s.isApiResponsive = true;
    EXPECT_EQ(renterdCardProgressStage(s).title, "Syncing Sia");
    s.isConsensusSynced = true;
    EXPECT_EQ(renterdCardProgressStage(s).title, "Needs Wallet Funding");
    // A balance that cannot be read as a number counts as no funds. The text stays in the state
    // and is used again by the wallet tile's check further down.
    s.walletConfirmedBalanceHastings = "not a number";
    EXPECT_EQ(renterdCardProgressStage(s).title, "Needs Wallet Funding");
    // A spendable balance is enough on its own to pass the funding stage, since the confirmed one
    // is still unreadable here.
    s.walletSpendableBalanceHastings = "5";
    EXPECT_EQ(renterdCardProgressStage(s).title, "Enabling Autopilot");
    s.isAutopilotEnabled = true;
    // Nine good contracts out of ten required still count as forming; one out of one, just below,
    // is ready, so reaching the required number suffices.
    s.requiredUploadShardCount = 10;
    s.goodContractCount = 9;
    EXPECT_EQ(renterdCardProgressStage(s).title, "Forming Contracts");
    s.requiredUploadShardCount = 1;
    s.goodContractCount = 1;
    EXPECT_EQ(renterdCardProgressStage(s),
              (TessellariumRenterdProgressStage{"Renterd Ready", "bolt.circle.fill",
                                                TessellariumDiagnosticsTone::green}));

    auto card = TessellariumRenterdCardPresentation::make(s);
    // Ready on the stage row, while full upload readiness (worker accounts) is not there.
    EXPECT_EQ(card.dials[3],
              (TessellariumDiagnosticsDial{"Ready", "No", TessellariumDiagnosticsTone::muted}));
    EXPECT_EQ(card.dials[0],
              (TessellariumDiagnosticsDial{"Daemon", "On", TessellariumDiagnosticsTone::green}));
    ASSERT_EQ(card.tiles.size(), 22u);
    // Looks a tile up by title, so the checks don't depend on the order of the tiles. It captures
    // the card by reference and therefore searches the new card once the variable is assigned
    // again below. A title that isn't found gives a default-constructed tile.
    const auto tile = [&](const std::string& title) {
        for (const auto& t : card.tiles)
            if (t.title == title)
                return t;
        return TessellariumDiagnosticsMetricTile{};
    };
    EXPECT_EQ(tile("Wallet").caption, "Waiting for address");
    // An unreadable balance is shown as it came, with the unit H; the readable "0" later on
    // becomes "0 SC".
    EXPECT_EQ(tile("Wallet").value, "not a number H");
    EXPECT_EQ(tile("Utilization").value, "Zero %");
    EXPECT_EQ(tile("Spend Audit").caption, "accounting sampled");
    EXPECT_EQ(tile("Prune Audit").caption, "prune tracking");
    EXPECT_FALSE(tile("Pruning").isLocalized);
    EXPECT_EQ(card.walletAddressText, "Waiting for renterd wallet address...");
    EXPECT_FALSE(card.hasWalletAddress);
    EXPECT_FALSE(card.stageError);

    s.isUploadPackingEnabled = true;
    s.isUsingDurableBackupUploadMode = true;
    s.isWorthwhilePruningPending = true;
    // At Sia's ten minutes a block, a week has 1008 blocks, so 4032 blocks make the 4 weeks the
    // tile shows beside the raw count.
    s.contractPeriodBlocks = 4032;
    s.walletConfirmedBalanceHastings = "0";
    s.walletAddress = "addr:01";
    // Both footprint figures are set, 2,000,000 and 5,000,000 bytes, so the expected "2 MB" proves
    // that the cross-bucket one is shown. It also fixes the unit at a million bytes.
    s.crossBucketPhysicalFootprintCalculatedAt = std::chrono::system_clock::now();
    s.crossBucketUniquePhysicalBytes = 2'000'000;
    s.backupBucketUploadedBytesUsed = 5'000'000;
    s.lastErrorDescription = "Gone.";
    card = TessellariumRenterdCardPresentation::make(s);
    EXPECT_EQ(tile("Packing").value, "On (Durable)");
    EXPECT_EQ(tile("Pruning").value, "Queued");
    EXPECT_EQ(tile("Contract").value, "4 wk / 4032 blk");
    EXPECT_EQ(tile("Wallet").value, "0 SC");
    EXPECT_EQ(tile("Wallet").caption, "Full address below");
    EXPECT_EQ(tile("Actual Footprint").value, "2 MB");
    EXPECT_EQ(card.walletAddressText, "addr:01");
    EXPECT_EQ(card.stageError, "Gone.");
}

TEST(TessellariumLabCards, TheInstallLabAndRecoveryLabCardsFollowTheirLabs)
{
    TessellariumInstallLabLiveState install;
    // The status is emptied so that the card has to supply a word of its own, which is the
    // "Unknown" expected of the sixth dial.
    install.fileProviderStatus.clear();
    // The second argument is a fallback archive path: it fills the fourth detail while the lab has
    // no latest archive, and gives way once latestArchivePath is set below. An error adds its row
    // at the end, after the usual four.
    auto card = TessellariumInstallLabCardPresentation::make(install, "/archives/recovery-1");
    EXPECT_EQ(card.dials[3],
              (TessellariumDiagnosticsDial{"Extensions", "0/0", TessellariumDiagnosticsTone::amber}));
    EXPECT_EQ(card.dials[5].value, "Unknown");
    EXPECT_EQ(card.details[3].value, "/archives/recovery-1");
    EXPECT_EQ(card.details.size(), 4u);
    install.isRunning = true;
    install.lastErrorDescription = "Failed.";
    install.latestArchivePath = "/archives/install-1";
    card = TessellariumInstallLabCardPresentation::make(install, "/archives/recovery-1");
    EXPECT_EQ(card.details[3].value, "/archives/install-1");
    EXPECT_TRUE(card.details.back().isError);
    EXPECT_FALSE(card.canRunLongActions);
    EXPECT_TRUE(card.showsProgress);

    TessellariumRecoveryLabLiveState lab;
    auto recovery = TessellariumRecoveryLabCardPresentation::make(lab);
    EXPECT_EQ(recovery.dials[2],
              (TessellariumDiagnosticsDial{"Archives", "0", TessellariumDiagnosticsTone::muted}));
    EXPECT_EQ(recovery.dials[4].value, "None");
    ASSERT_EQ(recovery.actions.size(), 7u);
    // Without archives just the first two actions are enabled. Comparing with i < 2 checks both
    // sides, so an action wrongly enabled fails as well as one wrongly disabled. Two archives
    // enable all seven, and a running lab disables them all again.
    for (std::size_t i = 0; i < 7; ++i)
        EXPECT_EQ(recovery.actions[i].isEnabled, i < 2) << recovery.actions[i].title;
    lab.archiveCount = 2;
    lab.lastSeedDryRunGeneration = 3;
    recovery = TessellariumRecoveryLabCardPresentation::make(lab);
    for (const auto& action : recovery.actions)
        EXPECT_TRUE(action.isEnabled) << action.title;
    EXPECT_EQ(recovery.dials[5],
              (TessellariumDiagnosticsDial{"Dry Run", "3", TessellariumDiagnosticsTone::green}));
    lab.isRunning = true;
    recovery = TessellariumRecoveryLabCardPresentation::make(lab);
    for (const auto& action : recovery.actions)
        EXPECT_FALSE(action.isEnabled) << action.title;
    EXPECT_EQ(TessellariumRecoveryLabCardPresentation::failureLogEntry(
                  TessellariumRecoveryLabCardPresentation::showArchives, "No folder."),
              (TessellariumDiagnosticsLogEntry{"Recovery Lab", "error", "Open archives failed: No folder."}));
}

TEST(TessellariumCustomerMessagePresentation, KindsAndTheirTexts)
{
    const TessellariumLanguage english(TessellariumLanguage::english);
    const auto feedback =
        TessellariumCustomerMessagePresentation::make(TessellariumCustomerMessageKind::feedback, english);
    const auto bug =
        TessellariumCustomerMessagePresentation::make(TessellariumCustomerMessageKind::bug, english);
    EXPECT_EQ(feedback.kindTitle, "Feedback");
    EXPECT_EQ(bug.kindTitle, "Bug");
    EXPECT_EQ(bug.heading, "Tell us what happened");
    EXPECT_EQ(feedback.sendingButtonTitle, "Sending");
    EXPECT_EQ(feedback.failureMessage, "Could not send this message. Please try again.");
    // The shared texts agree; exactly the ten per-kind ones differ.
    EXPECT_EQ(feedback.eyebrow, bug.eyebrow);
    EXPECT_EQ(feedback.emailHelp, bug.emailHelp);
    EXPECT_NE(feedback.sentMessage, bug.sentMessage);
    EXPECT_NE(feedback.privacyDetail, bug.privacyDetail);
}

TEST(TessellariumCustomerMessageForm, TheRulesForSendingAndWhatASendEndsIn)
{
    // The fakes below capture these locals by reference. They are declared before the form and so
    // outlive it, and changing one between sends changes what the next call sees.
    std::vector<std::string> calls;
    std::vector<std::string> logged;
    std::optional<TessellariumSubmissionResult> answer = TessellariumSubmissionResult{true, "fb-1", "sent"};
    bool service = true;
    TessellariumCustomerMessageFormNeeds needs;
    // The texts are taken by value, so the coroutine owns them if it runs after the caller has
    // returned. The captures are different: they live in the lambda object, not in the coroutine,
    // which is why the lambda must stay alive until the task ends.
    needs.submitFeedback = [&](std::string email,
                               std::string message) -> QCoro::Task<TessellariumSubmissionResult> {
        calls.push_back("feedback " + email + " " + message);
        // An empty answer stands for a failed connection. The bug report's fake has no such branch
        // and needs a value in place whenever a bug is sent.
        if (!answer)
            throw std::runtime_error("offline");
        co_return *answer;
    };
    needs.submitBugReport = [&](std::string email, std::string description,
                                std::string log) -> QCoro::Task<TessellariumSubmissionResult> {
        calls.push_back("bug " + email + " " + description + " " + log);
        co_return *answer;
    };
    needs.exportRecentDiagnostics = []() -> QCoro::Task<std::string> { co_return "the log"; };
    needs.log = [&](const std::string& source, const std::string& kind, const std::string& message) {
        logged.push_back(source + "|" + kind + "|" + message);
    };
    needs.hasAccountService = [&] { return service; };
    TessellariumCustomerMessageForm form(needs);
    const auto english = TessellariumCustomerMessagePresentation::make(
        TessellariumCustomerMessageKind::feedback, TessellariumLanguage(TessellariumLanguage::english));
    // Whitespace at the end does not count: the string has 13 characters, but only nine remain,
    // one short of the ten that feedback needs.
    form.setDescription("123456789 \n\n ");
    EXPECT_FALSE(form.canSend());
    form.setDescription("1234567890");
    EXPECT_TRUE(form.canSend());
    // Perceived characters: an accented letter made of two code points and an emoji count once each.
    EXPECT_EQ(TessellariumCustomerMessageForm::perceivedCharacterCount("e\u0301\U0001F600a"), 3u);
    // A bug report asks for more text than feedback does. The 15 characters here would pass as
    // feedback but are refused, while the next text, exactly 20 long, is accepted.
    form.setKind(TessellariumCustomerMessageKind::bug);
    form.setDescription("fifteen letters");
    EXPECT_FALSE(form.canSend());
    form.setDescription("twenty letters here.");
    EXPECT_TRUE(form.canSend());
    service = false;
    EXPECT_FALSE(form.canSend());
    service = true;

    // The call returns with the submission still open, so the form must report that it is sending
    // and refuse a second send. The result appears only once the event loop has run, hence the
    // wait before the checks.
    form.send();
    EXPECT_TRUE(form.isSending());
    EXPECT_FALSE(form.canSend());
    test::driveEventLoopUntil([&] { return !form.isSending(); });
    // The two spaces after "bug" enclose an email that was never filled in and is passed on empty.
    // The exported diagnostics arrive as the last argument, so they are collected before the
    // report is submitted.
    EXPECT_EQ(calls, std::vector<std::string>{"bug  twenty letters here. the log"});
    EXPECT_EQ(form.resultState(), TessellariumCustomerMessageResultState::sent);
    EXPECT_EQ(logged, std::vector<std::string>{"Bug report|action|Authenticated report fb-1 was accepted."});
    // A successful send leaves the text in place, and the feedback sends below go out with it.
    EXPECT_EQ(form.description(), "twenty letters here.");

    // A status other than "sent" is queued; a failure is the one failure sentence; a change of kind
    // clears the result.
    form.setKind(TessellariumCustomerMessageKind::feedback);
    EXPECT_EQ(form.resultState(), std::nullopt);
    answer = TessellariumSubmissionResult{true, "fb-2", ""};
    form.send();
    test::driveEventLoopUntil([&] { return !form.isSending(); });
    EXPECT_EQ(form.resultMessage(english), "Feedback saved. Delivery is queued.");
    // With no answer the fake throws. The form has to absorb that and still end its sending state,
    // or the wait below would not finish.
    answer.reset();
    form.send();
    test::driveEventLoopUntil([&] { return !form.isSending(); });
    EXPECT_EQ(form.resultMessage(english), "Could not send this message. Please try again.");
    // Three sends leave two log lines. One was there after the bug report, so the two feedback
    // sends have added just one between them.
    EXPECT_EQ(logged.size(), 2u);
}

TEST(NoirTerminalDemoConfiguration, TheSampleBoardAndItsLayoutRules)
{
    const auto& board = noirSignalDemoConfiguration();
    EXPECT_EQ(board.title, "NOIR SIGNAL");
    EXPECT_EQ(board.rows.size(), 4u);
    EXPECT_EQ(board.stats.size(), 3u);
    EXPECT_EQ(designDemoWindows().size(), 1u);
    EXPECT_STREQ(designDemoWindows()[0].windowIdentifier, "design-demo-noir-signal");
    // The fractions are fixed per index. The sample board has four rows, so indices 4 and 5 lie
    // beyond them and both give one half.
    const std::vector<double> fills{0.92, 0.66, 0.7, 0.38, 0.5, 0.5};
    for (std::size_t i = 0; i < fills.size(); ++i)
        EXPECT_DOUBLE_EQ(NoirVariantLayout::signalFillFraction(i), fills[i]);
    // The width is the fraction of the full width with a floor of 8: half of 200 is 100, while
    // 0.01 would give 2 and is raised to 8, as is 0.
    EXPECT_DOUBLE_EQ(NoirVariantLayout::signalFillWidth(200, 0), 8);
    EXPECT_DOUBLE_EQ(NoirVariantLayout::signalFillWidth(200, 0.5), 100);
    EXPECT_DOUBLE_EQ(NoirVariantLayout::signalFillWidth(200, 0.01), 8);
}
