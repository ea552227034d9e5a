// The control window's guidance list, its Ziz3 Oreve status texts, the network activity line, the cost
// details, the internet card's steps and the islands' motion, as tables of cases.
#include "app/presentation/TessellariumControlWindowGuidance.h"
#include "app/TessellariumAppController.h"
#include "app/presentation/TessellariumConsumerScrollIndicator.h"
#include "app/presentation/TessellariumIslandMotion.h"
#include "engine/controller/BackupEngineLiveState.h"
#include "platform/TimeSource.h"
#include "renterd/livestate/RenterdLiveState.h"
#include "tests/app/PresentationDefaults.h"
#include "tests/support/RunSync.h"

#include <gtest/gtest.h>

using namespace tess;
using namespace std::chrono_literals;

namespace {

using Clock = std::chrono::system_clock;
using Reason = TessellariumConsumerGuidanceIssue::Reason;
using Condition = TessellariumTrayStatusPresentation::Condition;
using Protection = TessellariumSourceProtectionPresentation::State;
using Role = TessellariumTrayStatusPresentation::ColorRole;
using Net = TessellariumNetworkActivityPresentation::State;
using Kind = TessellariumConsumerActivityPresentation::Kind;
using tess::test::kEnglish;
using tess::test::kNow;

// Keeps just the reasons, in the order guidanceIssues returns them, so one EXPECT_EQ can check a
// whole list. Vector equality is strict: an extra, missing, repeated or reordered issue fails the
// row. Colours and wording are dropped here, so they need their own checks.
std::vector<Reason> reasons(const TessellariumGuidanceInputs& in)
{
    std::vector<Reason> out;
    for (const auto& issue : guidanceIssues(in, kEnglish))
        out.push_back(issue.reason);
    return out;
}

// The baseline for the guidance tables: the "healthy" row proves that it yields an empty list, so
// an issue in another row comes from what that row changed. Fields not set here keep the struct's
// defaults. If a new kind of issue is raised by a default value, set that field here, or rows all
// over the table will gain an entry.
TessellariumGuidanceInputs healthy()
{
    TessellariumGuidanceInputs in;
    in.isGuidedSetupComplete = true;
    in.hasAnyProtectedSource = true;
    in.savedSourceFolderCount = 1;
    in.protectionState = Protection::current;
    // Balances travel as text. A confirmed balance above zero keeps the funding issue away; with
    // "0" here and nothing usable in the spendable balance, the saved folder counted above would
    // raise it.
    in.walletConfirmedBalanceHastings = "5";
    return in;
}

// The baseline daemon for the tests below. All three flags must be true for the status to read
// "Connected"; clearing one gives "Check" or "Syncing". Worker account readiness stays unknown,
// which does not count against the daemon.
RenterdLiveState runningDaemon()
{
    RenterdLiveState daemon;
    daemon.isProcessRunning = daemon.isApiResponsive = daemon.isConsensusSynced = true;
    return daemon;
}

// The tray status of one protected folder with setup complete and Zira and Common Documents idle.
TessellariumTrayStatusPresentation trayOf(const BackupEngineLiveState& engine, const RenterdLiveState& daemon,
                                          const TessellariumInternetUsageState& internet,
                                          const TessellariumOperationGateState& gate)
{
    // Both are left at their defaults, so what the tray shows depends on the four arguments alone.
    const TessellariumCommonDocumentsBackupLiveState documents;
    const TessellariumWarpRuntimeState warp;
    // Designated initializers must follow the order in which the fields are declared, so moving a
    // field in the input struct means moving it here too. The time is fixed at kNow, which keeps
    // the result independent of the real clock.
    return TessellariumTrayStatusPresentation::make({.backupEngineLiveState = engine,
                                                     .sourceFolderCount = 1,
                                                     .commonDocumentsLiveState = documents,
                                                     .renterdLiveState = daemon,
                                                     .internetUsageState = internet,
                                                     .warpRuntimeState = warp,
                                                     .operationGateState = gate,
                                                     .isGuidedSetupComplete = true,
                                                     .now = kNow});
}

} // namespace

// Each row takes a fresh healthy() input, spoils some of its fields through arrange and compares
// the complete ordered list. Rows that set several problems at once pin down which issue hides
// which, so their extra assignments matter even though no expected reason mentions them.
TEST(GuidanceIssuesTest, TheOrderedListOfWhatNeedsDoing)
{
    // The arrange step edits the input in place, and expected lists the reasons in display order.
    // An empty expected list is a real check: it says that the arranged state must raise nothing.
    struct Case {
        const char* name;
        std::function<void(TessellariumGuidanceInputs&)> arrange;
        std::vector<Reason> expected;
    };
    const std::vector<Case> cases{
        {"healthy", [](auto&) {}, {}},
        {"setup incomplete hides every other problem",
         [](auto& in) {
             // Four further problems are set beside the unfinished setup, and the list still holds
             // a single entry. Setup therefore has to be tested before the other conditions and
             // must end the search.
             in.isGuidedSetupComplete = false;
             in.satisfiedAccessCheckCount = 0;
             in.hasAnyProtectedSource = false;
             in.isEnginePaused = true;
             in.trayCondition = Condition::backupIssue;
         },
         {Reason::setupIncomplete}},
        {"access, nothing protected and paused, in order, and no age issue",
         [](auto& in) {
             // Three satisfied access checks are still too few, so macAccessNeeded comes first,
             // then the missing sources, then the pause. The expired state adds nothing here,
             // although the same state in an otherwise healthy input gives protectionExpired.
             in.satisfiedAccessCheckCount = 3;
             in.hasAnyProtectedSource = false;
             in.savedSourceFolderCount = 0;
             in.isEnginePaused = true;
             in.protectionState = Protection::expired;
         },
         {Reason::macAccessNeeded, Reason::sourcesNeeded, Reason::backupsPaused}},
        {"a failed backup takes the place of the overdue one",
         [](auto& in) {
             // Both conditions hold, yet only backupNeedsRetry is listed: the tray's failure
             // suppresses the age issue.
             in.trayCondition = Condition::backupIssue;
             in.protectionState = Protection::overdue;
         },
         {Reason::backupNeedsRetry}},
        {"internet paused",
         [](auto& in) { in.internetPolicy = TessellariumInternetUsagePolicy::paused; },
         {Reason::internetPaused}},
        {"an unfunded wallet with a folder to protect",
         [](auto& in) {
             // A balance that cannot be parsed counts as no funds, not as an error or as unknown.
             // The saved folder count of 1 from healthy() is what makes funds necessary.
             in.walletConfirmedBalanceHastings = "0";
             in.walletSpendableBalanceHastings = "not a number";
         },
         {Reason::localFundingNeeded}},
        {"a spendable balance with a fraction counts as funds",
         [](auto& in) {
             // One positive balance is enough, even with the confirmed one at zero. The fraction
             // matters: reading "0.5" as a whole number would give 0 and raise localFundingNeeded
             // by mistake.
             in.walletConfirmedBalanceHastings = "0";
             in.walletSpendableBalanceHastings = "0.5";
         },
         {}},
        {"no folder and no warped folder need no funds",
         [](auto& in) {
             // The need for funds follows the saved folder count, not hasAnyProtectedSource, which
             // is still true here. That also explains why sourcesNeeded does not appear in its
             // place.
             in.walletConfirmedBalanceHastings = "0";
             in.savedSourceFolderCount = 0;
         },
         {}},
        {"a Zira error waits while Zira restores",
         [](auto& in) {
             // The error has real text inside its whitespace, so it would count if Zira were at
             // rest, as the next row shows. While a restore runs it is held back; a text of
             // whitespace alone is no error at all.
             in.warpLastError = " failed\n";
             in.isWarpRestoring = true;
         },
         {}},
        {"a Zira error at rest", [](auto& in) { in.warpLastError = "failed"; }, {Reason::warpNeedsRetry}},
        {"a blank Zira error is none", [](auto& in) { in.warpLastError = " \n"; }, {}},
        {"Common Documents failed and hides the age issue",
         [](auto& in) {
             // The source is enabled as well as failed. neverProtected alone would ask for a first
             // backup, but the Common Documents failure takes its place in the list.
             in.isCommonDocumentsSourceEnabled = true;
             in.commonDocumentsLastError = "failed";
             in.protectionState = Protection::neverProtected;
         },
         {Reason::commonDocumentsNeedsRetry}},
        {"the daemon offline hides the age issue",
         [](auto& in) {
             // The offline condition arrives through the tray, like the failed backup, and
             // replaces the expired issue in the same way.
             in.trayCondition = Condition::ziz3OreveOffline;
             in.protectionState = Protection::expired;
         },
         {Reason::ziz3OreveNeedsRetry}},
        {"overdue", [](auto& in) { in.protectionState = Protection::overdue; }, {Reason::protectionOverdue}},
        {"expired", [](auto& in) { in.protectionState = Protection::expired; }, {Reason::protectionExpired}},
        {"never protected",
         [](auto& in) { in.protectionState = Protection::neverProtected; },
         {Reason::firstBackupNeeded}},
        {"a backup under way is the first backup asked for",
         [](auto& in) {
             // The engine flag covers backups and restores alike. While it is set, neither
             // firstBackupNeeded nor the expired issue below is raised, so a person is not asked
             // to start something while the engine is busy.
             in.protectionState = Protection::neverProtected;
             in.isEngineRunningBackupOrRestore = true;
         },
         {}},
        {"a restore under way holds back the out-of-date backup, not the other issues",
         [](auto& in) {
             // Two problems under one running operation: the expired state is silenced and the
             // paused internet still gets through. Ending the search as soon as the engine is busy
             // would lose internetPaused and fail this row.
             in.protectionState = Protection::expired;
             in.isEngineRunningBackupOrRestore = true;
             in.internetPolicy = TessellariumInternetUsagePolicy::paused;
         },
         {Reason::internetPaused}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Built anew for each row, so that one row's changes cannot leak into the next. The trace
        // above adds the row's name to a failure message, which would otherwise give no hint of
        // the case.
        auto in = healthy();
        c.arrange(in);
        EXPECT_EQ(reasons(in), c.expected);
    }
    // Each issue carries its section, action, colour and help sentence.
    auto in = healthy();
    in.hasAnyProtectedSource = false;
    in.isEnginePaused = true;
    const auto issues = guidanceIssues(in, kEnglish);
    // ASSERT rather than EXPECT, because the lines below index the vector: with fewer than two
    // issues the test has to stop here instead of reading past the end.
    ASSERT_EQ(issues.size(), 2u);
    EXPECT_EQ(issues[0].section, TessellariumConsumerExpansion::sources);
    EXPECT_EQ(issues[0].action, TessellariumConsumerGuidanceIssue::TargetAction::chooseSources);
    // The colours rank the two issues: having nothing protected is red, while a pause the person
    // can lift is yellow.
    EXPECT_EQ(issues[0].colorRole, Role::red);
    EXPECT_EQ(issues[0].helpText, "Choose at least one item to protect.");
    EXPECT_EQ(issues[1].section, TessellariumConsumerExpansion::actions);
    EXPECT_EQ(issues[1].colorRole, Role::yellow);
    EXPECT_EQ(issues[1].helpText, "Resume scheduled backups.");
}

// One engine state is changed step by step, and each step builds on the values left by the one
// before. Adding or moving a step changes what the later ones check.
TEST(GuidanceIssuesTest, TheTrayNamesAFailedBackupOnlyWhenNothingRunsAndTheFailureStands)
{
    const RenterdLiveState daemon = runningDaemon();
    const TessellariumInternetUsageState internet;
    const TessellariumOperationGateState gate;
    BackupEngineLiveState engine;
    engine.lastErrorDescription = "The upload failed.";
    EXPECT_EQ(trayOf(engine, daemon, internet, gate).condition, Condition::backupIssue);
    // The error text from above is still set. A running backup outranks it, so the tray reports
    // progress instead of the earlier failure.
    engine.isRunningBackup = true;
    const auto running = trayOf(engine, daemon, internet, gate);
    EXPECT_EQ(running.condition, Condition::general);
    EXPECT_EQ(running.title, "Backing up");
    EXPECT_EQ(running.detail, "Scanning protected items.");
    EXPECT_TRUE(running.isOperationInProgress);
    engine.isRunningBackup = false;
    // The pause's own note is no failure.
    engine.isEnginePaused = true;
    // The description still reads "The upload failed.", so text alone does not make a failure:
    // with the engine paused and the condition set to enginePaused, the tray stays general.
    engine.lastErrorCondition = BackupEngineErrorCondition::enginePaused;
    EXPECT_EQ(trayOf(engine, daemon, internet, gate).condition, Condition::general);
    // The description now holds nothing but spaces and a line break, and the pause is lifted; the
    // tray still names no failed backup.
    engine.lastErrorDescription = "  \n";
    engine.isEnginePaused = false;
    EXPECT_EQ(trayOf(engine, daemon, internet, gate).condition, Condition::general);
}

// A deletion the person started says so; one the program runs in the background is worded by its
// customer sentence; a foreground request waiting behind it is shown as queued.
TEST(GuidanceIssuesTest, TheTrayWordsARunningOperationByItsCustomerSentence)
{
    const RenterdLiveState daemon = runningDaemon();
    const TessellariumInternetUsageState internet;
    const BackupEngineLiveState engine;
    TessellariumOperationGateState gate;
    gate.activeKind = TessellariumOperationKind::dataDeletion;
    // This technical sentence carries counts of manifests and payload objects. None of the
    // expected texts below contains them, which shows that it does not reach the tray.
    gate.detail = "Deleting 3 snapshot manifests and 12 payload objects.";
    // Captures by reference, so each call rebuilds the tray from the gate as it stands at that
    // moment. The edits between the calls are what drive the test.
    const auto make = [&] { return trayOf(engine, daemon, internet, gate); };
    EXPECT_EQ(make().title, "Deleting");
    EXPECT_EQ(make().detail, "Deleting selected data safely.");
    EXPECT_TRUE(make().isOperationInProgress);
    // A customer sentence alone changes nothing for a deletion in the foreground, which keeps its
    // fixed wording. The sentence takes effect once the background flag is set below.
    gate.customerDetail = "Deleting the selected backup.";
    EXPECT_EQ(make().detail, "Deleting selected data safely.");
    // The same operation kind now reads "Maintaining", and its customer sentence is shown behind a
    // "1 of 1: " counter.
    gate.isBackgroundMaintenance = true;
    EXPECT_EQ(make().title, "Maintaining");
    EXPECT_EQ(make().detail, "1 of 1: Deleting the selected backup.");
    // The waiting request decides the title and the state, while the detail still describes the
    // operation it waits for, with "Waiting. " in front. The request's own sentence, "Restoring
    // selected files.", is not part of the result.
    gate.pendingForegroundKind = TessellariumOperationKind::backupRestore;
    gate.pendingForegroundCustomerDetail = "Restoring selected files.";
    EXPECT_EQ(make().title, "Restore queued");
    EXPECT_EQ(make().detail, "Waiting. 1 of 1: Deleting the selected backup.");
    EXPECT_EQ(make().state, TessellariumTrayStatusPresentation::State::restoring);
}

// The label and the sentence come from two separate functions that have to agree. Running both on
// the same daemon catches one being changed without the other.
TEST(Ziz3OreveStatusTest, LabelAndSentenceFollowTheDaemon)
{
    struct Case {
        const char* name;
        std::function<void(RenterdLiveState&)> arrange;
        const char* label;
        const char* sentence;
    };
    const std::vector<Case> cases{
        {"stopped", [](auto& d) { d.isProcessRunning = false; }, "Check", "Ziz3 Oreve needs attention."},
        {"not answering", [](auto& d) { d.isApiResponsive = false; }, "Check", "Ziz3 Oreve needs attention."},
        {"not synced", [](auto& d) { d.isConsensusSynced = false; }, "Syncing", "Ziz3 Oreve is syncing."},
        {"readiness unknown", [](auto&) {}, "Connected", "Ziz3 Oreve is connected."},
        {"no accounts",
         [](auto& d) {
             // Known readiness with no accounts means still syncing, whereas unknown readiness in
             // the row above counts as connected. The known flag therefore has to be looked at
             // before the counts, since a count of 0 means nothing without it.
             d.isUploadWorkerAccountReadinessKnown = true;
             d.uploadWorkerAccountTotalCount = 0;
         },
         "Syncing", "Ziz3 Oreve is syncing."},
        {"2 ready of 3 required",
         [](auto& d) {
             // The ready count is measured against the required count, not the total: 2 ready is
             // below the 3 required, so the daemon is still syncing.
             d.isUploadWorkerAccountReadinessKnown = true;
             d.uploadWorkerAccountTotalCount = 4;
             d.uploadWorkerAccountReadyCount = 2;
             d.uploadWorkerAccountRequiredReadyCount = 3;
         },
         "Syncing", "Ziz3 Oreve is syncing."},
        {"1 ready, none required",
         [](auto& d) {
             // With one account, one ready and a requirement of 0, the daemon is connected; a
             // requirement of zero does not block it.
             d.isUploadWorkerAccountReadinessKnown = true;
             d.uploadWorkerAccountTotalCount = 1;
             d.uploadWorkerAccountReadyCount = 1;
             d.uploadWorkerAccountRequiredReadyCount = 0;
         },
         "Connected", "Ziz3 Oreve is connected."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto daemon = runningDaemon();
        c.arrange(daemon);
        EXPECT_EQ(ziz3OreveStatusLabel(daemon), c.label);
        EXPECT_EQ(ziz3OreveStatusSentence(daemon), c.sentence);
    }
}

TEST(NetworkActivityPresentationTest, TheNetworkLineNeverContradictsTheActivity)
{
    TessellariumConsumerActivityPresentation activity;
    // Rows that expect partialGreen match this starting value. Red, yellow and green in the other
    // rows show that being offline, holding queued data and a transfer just seen each bring a
    // colour of their own.
    activity.colorRole = Role::partialGreen;
    struct Case {
        const char* name;
        std::function<void(BackupEngineLiveState&, RenterdLiveState&,
                           TessellariumConsumerActivityPresentation&)>
            arrange;
        Net state;
        const char* label;
        const char* speed;
        bool isActive;
        Role role;
    };
    const std::vector<Case> cases{
        {"API not answering, the engine's speed still shown",
         [](auto& e, auto& d, auto&) {
             // The process is still running here; an API that does not answer is enough to be
             // unavailable. The speed column reads "Offline" although the engine reports 4,200,000
             // bytes a second.
             d.isApiResponsive = false;
             e.currentUploadSpeedBytesPerSecond = 4'200'000;
         },
         Net::unavailable, "Offline", "Offline", false, Role::red},
        {"a blocking package with nothing moving reads Packaging with the activity's progress",
         [](auto&, auto&, auto& a) {
             // The activity's progress text takes the place of a speed, so "40%" appears where
             // other rows show a rate. Blocking work counts as active even though no bytes move.
             a.kind = Kind::package;
             a.isBlocking = true;
             a.progressText = "40%";
         },
         Net::bufferedLocal, "Packaging", "40%", true, Role::partialGreen},
        {"data held by the daemon under a non-blocking activity is queued",
         [](auto&, auto& d, auto&) { d.backupBucketBufferedPackedBytesUsed = 10; }, Net::bufferedLocal,
         "Queued", "Queued", false, Role::yellow},
        {"uploads and downloads just seen while idle",
         [](auto&, auto& d, auto&) {
             // Both directions were seen within the last two seconds. A single state has to be
             // chosen and the upload wins, while the label "Moving data" covers both. Only times
             // are known, not rates, so the speed reads "Active".
             d.lastNetworkHostUploadActivityAt = kNow - 1s;
             d.lastNetworkHostDownloadActivityAt = kNow - 2s;
         },
         Net::ziz3OreveUpload, "Moving data", "Active", true, Role::green},
        {"a running backup that sends",
         [](auto& e, auto&, auto&) {
             // The percentage comes from the byte counts: 1,000,000 of 2,000,000 is 50%. The units
             // are decimal, with 1 MB being 1,000,000 bytes.
             e.isRunningBackup = true;
             e.currentUploadTotalBytes = 2'000'000;
             e.currentUploadBytesSent = 1'000'000;
         },
         Net::localTransfer, "Sending", "50% (1 MB of 2 MB)", true, Role::partialGreen},
        {"a running backup before its first byte",
         [](auto& e, auto&, auto&) {
             // A total without any bytes sent is preparation, not a transfer at 0%, so both the
             // state and the label differ from the row above.
             e.isRunningBackup = true;
             e.currentUploadTotalBytes = 2'000'000;
         },
         Net::bufferedLocal, "Preparing", "Working", true, Role::partialGreen},
        {"the daemon finalizing uploads: its own upload speed text",
         [](auto&, auto& d, auto&) { d.isAwaitingUploadFinalization = true; }, Net::ziz3OreveUpload,
         "Uploading", "Measuring...", true, Role::partialGreen},
        {"a restore", [](auto&, auto&, auto& a) { a.kind = Kind::restore; }, Net::downloadTransfer,
         "Restoring", "Working", true, Role::partialGreen},
        {"idle", [](auto&, auto&, auto&) {}, Net::idle, "Idle", "Idle", false, Role::partialGreen},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        BackupEngineLiveState engine;
        auto daemon = runningDaemon();
        // A copy for each row, because arrange may edit the activity. The shared one keeps its
        // starting values and is used again after the loop.
        auto current = activity;
        c.arrange(engine, daemon, current);
        const auto p = TessellariumNetworkActivityPresentation::make(engine, daemon, current, false, kNow);
        EXPECT_EQ(p.state, c.state);
        EXPECT_EQ(p.label, c.label);
        EXPECT_EQ(p.speedText, c.speed);
        EXPECT_EQ(p.isActive, c.isActive);
        EXPECT_EQ(p.colorRole, c.role);
    }
    // The offline record keeps the engine's own speed as the local text; 0.40 bytes a second is moving.
    BackupEngineLiveState engine;
    auto daemon = runningDaemon();
    // Only the process flag is cleared, with the API flag still true: a stopped process is offline
    // by itself.
    daemon.isProcessRunning = false;
    // Above zero but far below one kilobyte, so a local text exists and rounds to "Zero KB/s".
    // Dropping small speeds would leave no text and fail the check below.
    engine.currentUploadSpeedBytesPerSecond = 0.4;
    const auto offline = TessellariumNetworkActivityPresentation::make(engine, daemon, activity, false, kNow);
    EXPECT_EQ(offline.localTransferSpeedText, "Zero KB/s");
    EXPECT_EQ(offline.detailText(), "Transfers are unavailable while Ziz3 Oreve is offline.");
    // The engine still reports a positive speed, yet the upload arrow stays dark, because nothing
    // can leave while the daemon is offline.
    EXPECT_FALSE(offline.showsUploadActivity());
}

// Zira's own work comes before the daemon's, with Zira's speed (measured within the last 8 s) as its
// local text; without a recent speed it reads "Working".
TEST(NetworkActivityPresentationTest, ZirasRestoreWarpAndCacheUpkeepShowZirasSpeed)
{
    using Stage = TessellariumWarpPresentationStage;
    // An empty local value is an expectation of its own: no recent speed from Zira may be
    // reported. This differs from a text such as "Zero KB/s", which stands for a measured but tiny
    // speed.
    struct Case {
        const char* name;
        std::function<void(TessellariumWarpRuntimeState&, RenterdLiveState&)> arrange;
        Net state;
        const char* label;
        const char* speed;
        std::optional<std::string> local;
    };
    // The speed and its time are set together, since a speed counts only while its time is recent.
    // 1,500,000 bytes a second measured 2 s ago lies inside the 8 s window and reads "1.5 MB/s".
    const auto moving = [](TessellariumWarpRuntimeState& w) {
        w.currentTransferSpeedBytesPerSecond = 1'500'000;
        w.currentTransferSpeedUpdatedAt = kNow - 2s;
    };
    const std::vector<Case> cases{
        {"a restore in place downloading",
         [&](auto& w, auto&) {
             w.isRestoring = true;
             moving(w);
         },
         Net::downloadTransfer, "Restoring Zira", "1.5 MB/s", "1.5 MB/s"},
        {"a restore whose speed is older than 8 s",
         [&](auto& w, auto&) {
             w.isRestoring = true;
             // moving() has to run before the next line, as it stamps the speed at 2 s ago; the
             // later assignment then ages it to 9 s, just outside the window. The speed value
             // stays in place and is ignored.
             moving(w);
             w.currentTransferSpeedUpdatedAt = kNow - 9s;
         },
         Net::downloadTransfer, "Restoring Zira", "Working", std::nullopt},
        {"a warp uploading",
         [&](auto& w, auto&) {
             // A warp has no fixed network state; its stage picks one. Uploading gives a local
             // transfer, a recovery checkpoint gives buffered work, and securing remote data gives
             // the daemon's upload.
             w.isWarping = true;
             w.presentationStage = Stage::uploading;
             moving(w);
         },
         Net::localTransfer, "Warping", "1.5 MB/s", "1.5 MB/s"},
        {"a warp at its recovery checkpoint, nothing moving",
         [](auto& w, auto&) {
             w.isWarping = true;
             w.presentationStage = Stage::recoveryCheckpoint;
         },
         Net::bufferedLocal, "Recovery update", "Working", std::nullopt},
        {"cache upkeep", [](auto& w, auto&) { w.isMaintainingCache = true; }, Net::bufferedLocal, "Updating Zira",
         "Working", std::nullopt},
        {"a warp waiting for the network to secure it, the daemon uploading",
         [](auto& w, auto& d) {
             w.isWarping = true;
             // From this stage on the transfer is the daemon's, so the daemon's own activity
             // decides the text: "Active" when an upload was seen a second ago, "Measuring" when
             // none was seen, as in the row after this one. Zira's local text stays empty in both.
             w.presentationStage = Stage::securingRemoteData;
             d.lastNetworkHostUploadActivityAt = kNow - 1s;
         },
         Net::ziz3OreveUpload, "Securing Zira", "Active", std::nullopt},
        {"a warp waiting for the network to secure it, nothing seen yet",
         [](auto& w, auto&) {
             w.isWarping = true;
             w.presentationStage = Stage::securingRemoteData;
         },
         Net::ziz3OreveUpload, "Securing Zira", "Measuring", std::nullopt},
        {"Zira idle: the daemon's own line", [](auto&, auto&) {}, Net::idle, "Idle", "Idle", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        BackupEngineLiveState engine;
        auto daemon = runningDaemon();
        TessellariumWarpRuntimeState warp;
        c.arrange(warp, daemon);
        // The warp state goes in as an optional last pointer, which the tests above leave out. The
        // last row of the table shows that passing an idle state leads to the daemon's own line,
        // "Idle". The activity is a default one, so the warp labels cannot come from it.
        const auto p =
            TessellariumNetworkActivityPresentation::make(engine, daemon, {}, false, kNow, &warp);
        EXPECT_EQ(p.state, c.state);
        EXPECT_EQ(p.label, c.label);
        EXPECT_EQ(p.speedText, c.speed);
        EXPECT_EQ(p.localTransferSpeedText, c.local);
    }
}

TEST(NetworkActivityPresentationTest, DetailTextAndArrowsFollowTheFlags)
{
    // Filled in by hand instead of through make, because detailText and showsUploadActivity work
    // from the fields of the object alone.
    TessellariumNetworkActivityPresentation p;
    EXPECT_EQ(p.detailText(), "No data is moving right now.");
    // An upload seen within 2.5 s lights the up arrow even when nothing else is active.
    p.isZiz3OreveUploadActive = true;
    EXPECT_TRUE(p.showsUploadActivity());
    EXPECT_EQ(p.detailText(), "Data is moving up now. Download is idle.");
    // Two sources are combined: the upload flag stands for data going up, and an active
    // downloadTransfer state for data coming down. With both set the text names both directions;
    // clearing the flag below leaves the download.
    p.isActive = true;
    p.state = Net::downloadTransfer;
    EXPECT_EQ(p.detailText(), "Sending and receiving data now.");
    p.isZiz3OreveUploadActive = false;
    EXPECT_EQ(p.detailText(), "Data is moving down now. Upload is idle.");

    // The permission light is checked by changing one state step by step. A satisfied path under
    // the automatic policy is green, and an expensive link turns it red.
    TessellariumInternetUsageState internet;
    internet.policy = TessellariumInternetUsagePolicy::automatic;
    internet.pathStatus = TessellariumNetworkPathStatus::satisfied;
    EXPECT_EQ(permissionColorRole(internet), Role::green);
    internet.isExpensive = true;
    EXPECT_EQ(permissionColorRole(internet), Role::red);
    // The light follows the program's rule for automatic transfers, under which approving one
    // person-started transfer on a metered link lets no background transfer through: it stays red.
    internet.isUserApprovedTransferActive = true;
    EXPECT_EQ(permissionColorRole(internet), Role::red);
    // The link is made cheap again and the policy unlimited, which brings the light back to green.
    internet.isExpensive = false;
    internet.policy = TessellariumInternetUsagePolicy::unlimited;
    EXPECT_EQ(permissionColorRole(internet), Role::green);
    // Without a working path even the unlimited policy is red. The path is restored before the
    // policy is paused, so that the last red has the pause as its one reason.
    internet.pathStatus = TessellariumNetworkPathStatus::unsatisfied;
    EXPECT_EQ(permissionColorRole(internet), Role::red);
    internet.pathStatus = TessellariumNetworkPathStatus::satisfied;
    internet.policy = TessellariumInternetUsagePolicy::paused;
    EXPECT_EQ(permissionColorRole(internet), Role::red);
}

// The rows pin down an order of decisions. With no prunable bytes the answer depends on
// unavailable space alone, whatever the daemon's condition says. Otherwise a retry time still
// ahead comes first, and after that the daemon's condition picks the words.
TEST(CostDetailsContentTest, CleanupStatusWordsAndSentences)
{
    using W = RenterdWorthwhilePruningPresentationCondition;
    // Rows fill these fields by position. prunable and unavailable share one type, as do word and
    // sentence, so swapping a pair still compiles and silently tests something else.
    struct Case {
        const char* name;
        std::uint64_t prunable, unavailable;
        W condition;
        bool pending;
        std::optional<Clock::time_point> retry;
        std::uint64_t reclaimed;
        const char* word;
        const char* sentence;
    };
    // Several rows keep the pointer from c_str(), so this string has to be declared before the
    // table, outlive it and stay unmodified.
    const std::string stays = "Deleted storage stays billed until cleanup, then becomes reusable.";
    const std::vector<Case> cases{
        {"nothing", 0, 0, W::cleaning, true, std::nullopt, 0, "Nothing to release",
         "No paid storage is waiting for cleanup or renewal."},
        {"only unavailable space, whatever cleanup says", 0, 5, W::needsAttention, true, std::nullopt, 0,
         "Leaves at renewal", "Unavailable paid space should leave when storage renews."},
        {"waiting for idle", 5, 0, W::waitingForIdle, true, std::nullopt, 0, "Waiting for idle time",
         stays.c_str()},
        {"waiting for a batch", 5, 0, W::waitingForEfficientBatch, true, std::nullopt, 0,
         "Waiting for efficient cleanup",
         "Small deleted amounts wait for the weekly cleanup before becoming reusable."},
        {"retry ahead", 5, 0, W::waitingForIdle, true, kNow + 40min, 0, "Retry in 40 min", stays.c_str()},
        {"partly cleaned", 5, 0, W::waitingForIdle, true, kNow + 40min, 7,
         "Partly cleaned \u00B7 Next pass in 40 min", stays.c_str()},
        {"retry in the past falls through", 5, 0, W::idle, false, kNow - 1min, 0,
         "Waiting for efficient cleanup",
         "Small deleted amounts wait for the weekly cleanup before becoming reusable."},
        {"cleaning with unavailable space", 5, 5, W::cleaning, false, std::nullopt, 0, "Cleaning now",
         "Deleted paid space is cleaned when idle; unavailable paid space leaves at renewal."},
        {"needs attention", 5, 0, W::needsAttention, false, std::nullopt, 0, "Needs attention",
         "Cleanup stopped safely. Data is protected; this capacity cannot be reused yet."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TessellariumAccountUsageSnapshot usage;
        usage.prunablePhysicalBytes = c.prunable;
        usage.unavailablePaidCapacityPhysicalBytes = c.unavailable;
        RenterdLiveState daemon;
        daemon.worthwhilePruningPresentationCondition = c.condition;
        daemon.isWorthwhilePruningPending = c.pending;
        daemon.worthwhilePruningRetryNotBefore = c.retry;
        daemon.worthwhilePruningLastReclaimedBytes = c.reclaimed;
        // kNow is passed in, so a retry at kNow + 40min reads as exactly 40 minutes. The same
        // retry turns from "Retry in 40 min" into "Partly cleaned" once the last pass has
        // reclaimed some bytes, 7 in that row.
        const auto status = cleanupStatus(usage, daemon, kNow);
        EXPECT_EQ(status.word, c.word);
        EXPECT_EQ(status.sentence, c.sentence);
    }
}

TEST(CostDetailsContentTest, TheFieldsComeFromTheSnapshotTheDaemonAndThePreset)
{
    TessellariumAccountUsageSnapshot usage;
    // The figures agree with each other: 1.5 GB protected plus 0.5 GB allocated gives the 2 GB
    // rented, which matches the fractions 0.75 and 0.25 set below.
    usage.totalRentedLogicalBytes = 2'000'000'000;
    usage.protectedBytes = 1'500'000'000;
    usage.allocatedLogicalBytes = 500'000'000;
    usage.storedStorageFraction = 0.75;
    usage.allocatedStorageFraction = 0.25;
    usage.monthlyCostText = "\u2265 $1.25";
    usage.monthlyCostMicros = 1'250'000;
    // 1.5 TP in its smallest unit. The view rounds to whole coins, so "2 TP" is expected below,
    // with the "at least" sign in front in the first view.
    usage.monthlyCostHastings = "1500000000000000000000000";
    usage.ongoingMonthlyCostText = "Estimating";
    // Text that is no number must not become a zero cost: the renewal amount in TP reads
    // "Estimating".
    usage.ongoingMonthlyCostHastings = "x";
    const RenterdLiveState daemon;
    auto view = makeCostDetailsView(
        {usage, daemon, TessellariumRedundancyPreset::maximum, std::nullopt, kNow}, kEnglish);
    // rfind with position 0 can match only at the very start, so a result of 0 means that the text
    // begins with the "at least" sign. The rest of the text is not checked, and it is printed if
    // the check fails.
    EXPECT_EQ(view.totalLogicalStorageText.rfind("\u2265 ", 0), 0u) << view.totalLogicalStorageText;
    EXPECT_EQ(view.redundancyText, "3x Maximum");
    EXPECT_TRUE(view.showsRenewalEstimate);
    // 0.75 and 0.25 have exact binary forms, so comparing these doubles with EXPECT_EQ is
    // reliable.
    EXPECT_EQ(view.storedFraction, 0.75);
    EXPECT_EQ(view.freeReservedFraction, 0.25);
    EXPECT_EQ(view.monthlyCostText, "\u2265 $1.25");
    EXPECT_EQ(view.monthlyTPText, "\u2265 2 TP");
    EXPECT_EQ(view.renewalMonthlyCostText, "Estimating");
    EXPECT_EQ(view.renewalMonthlyTPText, "Estimating");
    EXPECT_EQ(view.pricePer100GBText, "Estimating");
    EXPECT_EQ(view.maintenanceFrequencyText, "Every 5 days");
    EXPECT_EQ(view.renewalTimingText, "Calculating");
    EXPECT_EQ(view.freeReservedCleanupText, "Nothing to release");

    // The second view is built with exact paid capacity, nothing allocated and an estimated dollar
    // text. The "at least" sign disappears from the total and from the TP text, and the renewal
    // estimate is no longer shown.
    usage.paidContractCapacityIsExact = true;
    usage.allocatedLogicalBytes = 0;
    usage.monthlyCostText = "Estimating";
    view = makeCostDetailsView({usage, daemon, TessellariumRedundancyPreset::saver, std::nullopt, kNow},
                               kEnglish);
    EXPECT_NE(view.totalLogicalStorageText.rfind("\u2265 ", 0), 0u);
    EXPECT_FALSE(view.showsRenewalEstimate);
    EXPECT_EQ(view.redundancyText, "1.5x Saver");
    EXPECT_EQ(view.monthlyCostText, "Estimating");
    // The TP text follows its own rule while the dollars are estimated.
    EXPECT_EQ(view.monthlyTPText, "2 TP");
}

// Two conversions are checked against each other: from a stored cap to a slider step, and from a
// slider position back to a cap. Cap 20 belongs to step 5 and cap 0 to step 10, in both
// directions.
TEST(InternetModeCardTest, SliderStepsAndTheHighlight)
{
    // The default caps stand at their steps; a cap between two steps takes the lower; 0 is the last.
    // The last step's own value, 0, counts in the walk too, so a tiny stored cap stands there.
    const std::vector<std::pair<double, int>> nearest{{20, 5},   {50, 6},  {1.5, 1}, {0, 10},  {-3, 10},
                                                      {0.2, 10}, {0.4, 0}, {700, 9}, {3.4, 2}, {3.6, 3}};
    // The distance decides: 0.4 is 0.1 from the first step's 0.5 and 0.4 from zero, so it takes
    // step 0; 0.2 is 0.3 from 0.5 but 0.2 from zero, so it takes step 10. 3.4 and 3.6 lie on
    // either side of the middle between steps 2 and 3. The negative cap is treated like 0.
    for (const auto& [cap, index] : nearest)
        EXPECT_EQ(nearestInternetSpeedStep(cap), index) << cap;
    EXPECT_EQ(internetSpeedForSliderValue(10), 0);
    // Slider positions are rounded to the nearest step, so 4.6 becomes step 5 and gives 20. The
    // next two lines go past either end and are held to the first and last step.
    EXPECT_EQ(internetSpeedForSliderValue(4.6), 20);
    EXPECT_EQ(internetSpeedForSliderValue(-2), 0.5);
    EXPECT_EQ(internetSpeedForSliderValue(42), 0);

    auto in = healthy();
    // No issue aimed at the internet card means no colour at all, which is why the result is
    // optional rather than a neutral role.
    EXPECT_EQ(internetHighlightRole(guidanceIssues(in, kEnglish)), std::nullopt);
    in.internetPolicy = TessellariumInternetUsagePolicy::paused;
    EXPECT_EQ(internetHighlightRole(guidanceIssues(in, kEnglish)), Role::yellow);
    TessellariumConsumerGuidanceIssue red;
    red.action = TessellariumConsumerGuidanceIssue::TargetAction::resumeInternet;
    red.colorRole = Role::red;
    auto issues = guidanceIssues(in, kEnglish);
    // Added behind the yellow issue, so taking the first match would still give yellow. The more
    // severe colour has to win whatever its place in the list.
    issues.push_back(red);
    EXPECT_EQ(internetHighlightRole(issues), Role::red);
    // Each action has its own attention: a failed backup marks Scan now in red, nothing else.
    in = healthy();
    in.trayCondition = Condition::backupIssue;
    issues = guidanceIssues(in, kEnglish);
    EXPECT_EQ(attentionRole(issues, TessellariumConsumerGuidanceIssue::TargetAction::scanNow), Role::red);
    EXPECT_EQ(attentionRole(issues, TessellariumConsumerGuidanceIssue::TargetAction::resumeBackups),
              std::nullopt);
}

// The spring curve is checked first by itself, then the motion object that runs between two values
// along it. Times are passed in as arguments, so no waiting is involved.
TEST(IslandMotionTest, TheSpringSettlesWithoutVisibleOvershootAndARetargetStartsWhereTheValueIs)
{
    // Elapsed times of zero or less give exactly 0, so a frame stamped slightly before the start
    // cannot push the value backwards.
    EXPECT_EQ(islandSpringProgress(0ms), 0);
    EXPECT_EQ(islandSpringProgress(-5ms), 0);
    double peak = 0;
    double previous = 0;
    bool rising = true;
    // Samples the curve every 10 ms. The rise has to be strict only up to the response time, since
    // after that the curve may pass its target slightly. The peak check below limits that excess
    // to less than half a percent.
    for (auto t = 10ms; t <= kIslandSpringSettleTime; t += 10ms) {
        const double p = islandSpringProgress(t);
        peak = std::max(peak, p);
        if (t <= kIslandSpringResponse)
            rising = rising && p > previous;
        // Updated after the comparison; doing it earlier would compare each sample with itself and
        // make the rise fail at once.
        previous = p;
    }
    EXPECT_TRUE(rising);
    EXPECT_LT(peak, 1.005);
    EXPECT_NEAR(islandSpringProgress(kIslandSpringSettleTime), 1, 0.001);
    EXPECT_GT(islandSpringProgress(kIslandSpringResponse), 0.9);

    TessellariumIslandMotion motion;
    // With true as the last argument the value moves over time and is still 0 at the starting
    // moment. With false, used at the end of this test, it is at its target immediately and counts
    // as settled.
    motion.retarget(1, kNow, true);
    EXPECT_EQ(motion.value(kNow), 0);
    const double halfway = motion.value(kNow + 40ms);
    EXPECT_GT(halfway, 0.1);
    EXPECT_LT(halfway, 0.9);
    // Turning back mid-move starts from where the island is, not from its end.
    motion.retarget(0, kNow + 40ms, true);
    // At the moment of the turn the value must equal the one read just before it. A retarget that
    // began from the old target, 1, would make the island jump.
    EXPECT_DOUBLE_EQ(motion.value(kNow + 40ms), halfway);
    EXPECT_FALSE(motion.isSettled(kNow + 100ms));
    // The settle time counts from the second retarget, not the first. The value is exactly 0 here,
    // although the curve itself is only required to be within 0.001 of its end, so the motion
    // snaps to its target once settled.
    EXPECT_EQ(motion.value(kNow + 40ms + kIslandSpringSettleTime), 0);
    motion.retarget(1, kNow, false);
    EXPECT_EQ(motion.value(kNow), 1);
    EXPECT_TRUE(motion.isSettled(kNow));
}

TEST(IslandMotionTest, TheLowerIslandIsMountedBeforeItShowsAndUnmountedAMomentAfterItHides)
{
    // With the clock in manual mode the unmount delay passes only through advance(), so the test
    // can stand one millisecond before the deadline. It is declared before the sync object and
    // therefore destroyed after it.
    VirtualClock::Install clock(VirtualClock::Mode::manual);
    // A reference to one shared store that other tests use as well. The expansion flag is set
    // explicitly below, so that the test does not depend on what an earlier one left behind.
    auto& store = TessellariumConsumerWindowStateStore::shared();
    store.isLowerIslandExpanded.set(false);
    TessellariumIslandPresentationSync sync(store);
    sync.syncLowerIsland(false);
    EXPECT_FALSE(store.isLowerIslandLayoutMounted.get());
    EXPECT_FALSE(store.isLowerIslandVisuallyPresented.get());

    store.isLowerIslandExpanded.set(true);
    sync.syncLowerIsland(true);
    // Opening works in two phases: the layout is mounted within the call, and showing is queued
    // for the event loop. Draining the loop runs the second phase, so merging the two would fail
    // the check that follows.
    EXPECT_TRUE(store.isLowerIslandLayoutMounted.get());
    EXPECT_FALSE(store.isLowerIslandVisuallyPresented.get());
    test::drainEventLoop();
    EXPECT_TRUE(store.isLowerIslandVisuallyPresented.get());

    // Hidden at once, still mounted within the delay; reopened then, it stays mounted.
    store.isLowerIslandExpanded.set(false);
    sync.syncLowerIsland(true);
    EXPECT_FALSE(store.isLowerIslandVisuallyPresented.get());
    // Advancing the clock moves time, and draining the loop gives callbacks that have come due a
    // chance to run. The checks need both, in this order.
    clock->advance(kIslandUnmountDelay / 2);
    test::drainEventLoop();
    EXPECT_TRUE(store.isLowerIslandLayoutMounted.get());
    store.isLowerIslandExpanded.set(true);
    sync.syncLowerIsland(true);
    // By now one and a half delays have passed since the closing, so an unmount still pending from
    // it would have run. The island staying mounted shows that reopening withdrew it.
    clock->advance(kIslandUnmountDelay);
    test::drainEventLoop();
    EXPECT_TRUE(store.isLowerIslandLayoutMounted.get());
    EXPECT_TRUE(store.isLowerIslandVisuallyPresented.get());

    // Closed for good, it is unmounted once the delay has passed.
    store.isLowerIslandExpanded.set(false);
    sync.syncLowerIsland(true);
    // One millisecond short of the delay the island must still be mounted, and the next
    // millisecond must unmount it. The pair pins the deadline to exactly the full delay.
    clock->advance(kIslandUnmountDelay - 1ms);
    test::drainEventLoop();
    EXPECT_TRUE(store.isLowerIslandLayoutMounted.get());
    clock->advance(1ms);
    test::drainEventLoop();
    EXPECT_FALSE(store.isLowerIslandLayoutMounted.get());

    // An opening whose showing step is still queued when the island closes again never shows it.
    store.isLowerIslandExpanded.set(true);
    sync.syncLowerIsland(true);
    store.isLowerIslandExpanded.set(false);
    // Both calls come before the loop runs, so the showing step queued by the opening is still
    // waiting. Draining must not let it present an island that has since been closed.
    sync.syncLowerIsland(true);
    test::drainEventLoop();
    EXPECT_FALSE(store.isLowerIslandVisuallyPresented.get());
}

// One input struct is carried from state to state, so each check depends on the flags set before
// it. For every state the buttons and the sentences are checked together.
TEST(ProtectionLevelCardTest, OneChangeAtATimeOnceDataIsStored)
{
    using P = TessellariumRedundancyPreset;
    TessellariumProtectionLevelInputs in;
    // Before anything is stored the presets are free and say what they are.
    EXPECT_TRUE(isProtectionPresetButtonEnabled(in));
    EXPECT_EQ(protectionLevelHelp(P::balanced, in), "More copies for stronger protection and higher cost.");
    EXPECT_EQ(protectionLevelDetail(P::saver, false), "Standard protection with the lowest storage cost.");
    // A busy gate disables the presets even with nothing stored, yet the help text keeps
    // describing the preset. The "wait" sentence further down appears once data is stored and the
    // change is unlocked.
    in.isGateBusy = true;
    EXPECT_FALSE(isProtectionPresetButtonEnabled(in));
    // Stored data without a change: still the preset's sentence.
    EXPECT_EQ(protectionLevelHelp(P::maximum, in), "Most copies for maximum protection and highest cost.");
    in.isGateBusy = false;

    // Stored data locks the choice by default. The preset buttons go dead while the lock button
    // stays usable, so there is still a way to reach the unlocked state below.
    in.hasStoredProtectedData = true;
    EXPECT_FALSE(isProtectionPresetButtonEnabled(in));
    EXPECT_TRUE(isProtectionLockButtonEnabled(in));
    EXPECT_EQ(protectionLevelHelp(P::balanced, in), "Unlock to change new data; existing data is unchanged.");
    EXPECT_EQ(protectionLockHelp(false), "Unlock one change for new data. Existing data remains unchanged.");
    in.isChangeUnlocked = true;
    EXPECT_TRUE(isProtectionPresetButtonEnabled(in));
    EXPECT_EQ(protectionLevelHelp(P::balanced, in), "2x new data: stronger protection; existing unchanged.");
    EXPECT_EQ(protectionLockHelp(true), "Lock protection choices. Existing data remains unchanged.");
    EXPECT_EQ(protectionLevelDetail(P::maximum, true), "Strongest new data; existing data unchanged.");

    // Work under way or an application in progress hold everything back, each with its own reason.
    in.isGateBusy = true;
    EXPECT_FALSE(isProtectionPresetButtonEnabled(in));
    // Being busy outranks being unlocked: isChangeUnlocked is still true, yet both the presets and
    // the lock are disabled.
    EXPECT_FALSE(isProtectionLockButtonEnabled(in));
    EXPECT_EQ(protectionLevelHelp(P::saver, in), "Wait for current work; existing data is unchanged.");
    // The gate is still busy as well, so this also fixes the order of the sentences: saving comes
    // before waiting.
    in.isApplying = true;
    EXPECT_EQ(protectionLevelHelp(P::saver, in), "Saving new-data protection; existing data is unchanged.");
    in = {};
    // After the reset this is the only flag set, which shows that a submitted seed recovery alone
    // makes the card busy.
    in.isSeedRecoverySubmitted = true;
    EXPECT_TRUE(isProtectionLevelBusy(in));
    EXPECT_EQ(protectionPresetTitle(P::balanced), "2x Balanced");
}

// The estimate is bytes times copies times network price times coin price. The inputs are added
// one at a time, and while one is missing the result has to be "Estimating" rather than a wrong
// amount.
TEST(ProtectionLevelCardTest, TheMonthlyEstimateAtTodaysSizeAndPrice)
{
    using P = TessellariumRedundancyPreset;
    RenterdLiveState daemon;
    // Nothing protected costs nothing, price or not.
    EXPECT_EQ(monthlyCostEstimateText(0, daemon, P::saver, kNow, kEnglish), "$0.00 / mo");
    EXPECT_EQ(monthlyCostEstimateText(500'000'000'000, daemon, P::saver, kNow, kEnglish), "Estimating");
    daemon.networkEffectivePricePerTerabyteMonthHastings = "not a number";
    EXPECT_EQ(monthlyCostEstimateText(500'000'000'000, daemon, P::saver, kNow, kEnglish), "Estimating");
    // 2 coins a terabyte-month, a coin at one dollar: half a terabyte at 1.5x costs 1.5 coins.
    daemon.networkEffectivePricePerTerabyteMonthHastings = "2000000000000000000000000";
    // The network price is valid now but there is no dollar price yet, so no amount can be given.
    EXPECT_EQ(monthlyCostEstimateText(500'000'000'000, daemon, P::saver, kNow, kEnglish), "Estimating");
    TessellariumAccountUSDPrice price;
    // The price is in billionths of a dollar, so 1,000,000,000 is one dollar for each TP.
    price.customerNanoUSDPerTP = "1000000000";
    // Exactly 1800 s old is the last moment at which the price still counts as fresh; the check at
    // 1801 s below lies just beyond it.
    price.observedAt = kNow - 1800s;
    daemon.accountState.lastVerifiedUSDPrice = price;
    EXPECT_EQ(monthlyCostEstimateText(500'000'000'000, daemon, P::saver, kNow, kEnglish), "$1.50 / mo");
    // The same sum with three copies: 0.5 TB times 3 times 2 coins is 3 coins, or $3.00. Only the
    // preset differs from the line above.
    EXPECT_EQ(monthlyCostEstimateText(500'000'000'000, daemon, P::maximum, kNow, kEnglish), "$3.00 / mo");
    // A price seen more than half an hour ago, or more than a minute ahead, is not fresh.
    daemon.accountState.lastVerifiedUSDPrice->observedAt = kNow - 1801s;
    EXPECT_EQ(monthlyCostEstimateText(500'000'000'000, daemon, P::saver, kNow, kEnglish), "Estimating");
    daemon.accountState.lastVerifiedUSDPrice->observedAt = kNow + 61s;
    EXPECT_EQ(monthlyCostEstimateText(500'000'000'000, daemon, P::saver, kNow, kEnglish), "Estimating");
    // Below half a micro-dollar the amount rounds to nothing.
    daemon.accountState.lastVerifiedUSDPrice->observedAt = kNow;
    // One byte at 1.5 copies comes to about 0.000003 micro-dollars. It reads "$0.00 / mo" and not
    // "Estimating", because the prices are known and the amount is merely tiny.
    EXPECT_EQ(monthlyCostEstimateText(1, daemon, P::saver, kNow, kEnglish), "$0.00 / mo");
}

// The restore island: opening the section widens the window before the island shows; closing hides it
// at once and narrows the window after the delay, unless the section was opened again meanwhile.
TEST(IslandMotionTest, TheRestoreIslandShowsInAWideWindowAndTheWindowNarrowsAMomentAfterItHides)
{
    VirtualClock::Install clock(VirtualClock::Mode::manual);
    auto& store = TessellariumConsumerWindowStateStore::shared();
    store.isLowerIslandExpanded.set(false);
    store.expandedSection.set(TessellariumConsumerExpansion::none);
    // Records each layout request in order. Comparing with an exact list also catches a repeated
    // request or a brief narrowing that a check of the last value would miss. It is declared
    // before the sync object, whose callback refers to it, and so outlives it.
    std::vector<bool> layouts;
    TessellariumIslandPresentationSync sync(store, [&](bool wide) { layouts.push_back(wide); });
    // The first sync reports the narrow layout even though nothing was opened, so the window
    // starts from a known state. The list is cleared before the next phase for that reason.
    sync.syncRestoreIsland(false);
    EXPECT_EQ(layouts, std::vector<bool>{false});
    EXPECT_FALSE(store.isRestoreIslandVisuallyPresented.get());

    // Both store values are set before the sync call, which then sees the finished state. Closing,
    // below, resets just the section and leaves the lower island expanded, so it is the section
    // that hides the restore island.
    const auto open = [&] {
        store.isLowerIslandExpanded.set(true);
        store.expandedSection.set(TessellariumConsumerExpansion::restore);
        sync.syncRestoreIsland(true);
    };
    const auto close = [&] {
        store.expandedSection.set(TessellariumConsumerExpansion::none);
        sync.syncRestoreIsland(true);
    };
    layouts.clear();
    open();
    // The wide layout is requested inside the call itself, before the island is shown, so the
    // island appears in a window that already has room for it.
    EXPECT_EQ(layouts, std::vector<bool>{true});
    EXPECT_FALSE(store.isRestoreIslandVisuallyPresented.get()) << "shown on the next turn";
    test::drainEventLoop();
    EXPECT_TRUE(store.isRestoreIslandVisuallyPresented.get());

    // Hidden at once; reopened within the delay, the window never narrows.
    layouts.clear();
    close();
    EXPECT_FALSE(store.isRestoreIslandVisuallyPresented.get());
    clock->advance(kIslandUnmountDelay / 2);
    test::drainEventLoop();
    EXPECT_TRUE(layouts.empty());
    open();
    clock->advance(kIslandUnmountDelay);
    test::drainEventLoop();
    // Reopening asks for the wide layout again, which accounts for the single true. No false
    // follows although the first closing's delay has long passed, so the pending narrowing was
    // dropped.
    EXPECT_EQ(layouts, std::vector<bool>{true});
    EXPECT_TRUE(store.isRestoreIslandVisuallyPresented.get());

    // Closed for good, the window narrows once the delay has passed.
    layouts.clear();
    close();
    clock->advance(kIslandUnmountDelay - 1ms);
    test::drainEventLoop();
    EXPECT_TRUE(layouts.empty());
    clock->advance(1ms);
    test::drainEventLoop();
    EXPECT_EQ(layouts, std::vector<bool>{false});

    // An opening whose showing step is still queued when the section closes again never shows it.
    open();
    // Closed before the loop has run: the queued showing step must find the section closed and do
    // nothing.
    close();
    test::drainEventLoop();
    EXPECT_FALSE(store.isRestoreIslandVisuallyPresented.get());
    // The store is shared, so the lower island is left collapsed for the tests that run after this
    // one.
    store.isLowerIslandExpanded.set(false);
}

// The backup level card as a table: the preset on display, its title and sentence, which chip is marked
// and whether the chips react.
TEST(BackupLevelCardTest, ShowsThePresetInForceAndTwelveMonthsForAPolicyThatMatchesNone)
{
    using Preset = BackupEngineRetentionPolicyPreset;
    // An empty selection stands for a policy that matches no preset; the card then displays the
    // year preset. What is selected and what is displayed are kept apart so that a row can state
    // both.
    struct Row {
        std::optional<Preset> selected;
        bool seedRecoverySubmitted;
        Preset displayed;
        const char* title;
        const char* description;
        bool enabled;
    };
    const std::vector<Row> rows{
        {Preset::mirror, false, Preset::mirror, "Mirror", "Latest backup + deleted files kept up to 30 days.",
         true},
        {Preset::light, false, Preset::light, "Light", "Up to 3 daily, 3 weekly + 2 monthly restore points.",
         true},
        {Preset::year, false, Preset::year, "12 months",
         "Up to 4 daily, 4 weekly + 4 older points in 12 months.", true},
        {std::nullopt, false, Preset::year, "12 months",
         "Up to 4 daily, 4 weekly + 4 older points in 12 months.", true},
        {Preset::light, true, Preset::light, "Light", "Up to 3 daily, 3 weekly + 2 monthly restore points.",
         false},
    };
    for (const auto& row : rows) {
        // A submitted seed recovery disables the card but leaves the displayed preset and its
        // texts as they were, as the last row shows.
        const auto card = backupLevelCard(row.selected, row.seedRecoverySubmitted);
        SCOPED_TRACE(row.title);
        EXPECT_EQ(card.displayedPreset, row.displayed);
        EXPECT_EQ(card.caption, "Backup level");
        EXPECT_EQ(card.title, row.title);
        EXPECT_EQ(card.description, row.description);
        EXPECT_EQ(card.isEnabled, row.enabled);
        // Stops the test if the count is wrong, because the checks below index the chips directly.
        ASSERT_EQ(card.chips.size(), 3u);
        // The chips keep their order and their own sentences whatever is displayed.
        EXPECT_EQ(card.chips[0],
                  (TessellariumBackupLevelChip{Preset::mirror, "Mirror",
                                               "Latest backup + deleted files kept up to 30 days.",
                                               row.displayed == Preset::mirror}));
        EXPECT_EQ(card.chips[1].preset, Preset::light);
        EXPECT_EQ(card.chips[2].title, "12 months");
        EXPECT_EQ(card.chips[2].help, "Up to 4 daily, 4 weekly + 4 older points in 12 months.");
        // Each chip is compared with the displayed preset, so one chip is marked and the other two
        // are not. With no selection the mark sits on the "12 months" chip.
        for (const auto& chip : card.chips)
            EXPECT_EQ(chip.isDisplayed, chip.preset == row.displayed);
    }
}

// A command row's look: the first that applies of attention, running, primary (while emphasized), muted
// and plain; the warning sign follows the attention colour and the bar the running flag.
TEST(ActionRowLookTest, AttentionWinsThenRunningThenPrimaryThenMuted)
{
    using B = TessellariumActionRowBackground;
    using Role = TessellariumTrayStatusPresentation::ColorRole;
    struct Row {
        const char* name;
        // The rows fill these inputs by position: attention colour, muted, emphasized, primary,
        // running. The last four are plain flags, so a swapped pair still compiles and tests a
        // different state.
        TessellariumActionRowInputs in;
        B background;
        bool warning;
        bool bar;
        bool mutedText;
        // The text opacity follows the emphasized flag alone in these rows: 0.92 when it is set
        // and 0.72 when not, whatever the background is.
        double textOpacity;
    };
    const std::vector<Row> rows{
        {"running and targeted by an issue",
         {Role::red, false, true, false, true},
         B::attention,
         true,
         true,
         false,
         0.92},
        {"muted and targeted by an issue",
         {Role::yellow, true, false, false, false},
         B::attention,
         true,
         false,
         true,
         0.72},
        {"running", {std::nullopt, false, true, true, true}, B::running, false, true, false, 0.92},
        {"primary and emphasized",
         {std::nullopt, false, true, true, false},
         B::primary,
         false,
         false,
         false,
         0.92},
        {"primary but not emphasized",
         {std::nullopt, true, false, true, false},
         B::muted,
         false,
         false,
         true,
         0.72},
        {"muted", {std::nullopt, true, false, false, false}, B::muted, false, false, true, 0.72},
        {"plain", {std::nullopt, false, false, false, false}, B::plain, false, false, false, 0.72},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // Several parts of the look are independent of the background. A running row targeted by
        // an issue gets the attention background and still shows its bar, and a muted one keeps
        // its muted text.
        const auto look = actionRowLook(row.in);
        EXPECT_EQ(look.background, row.background);
        EXPECT_EQ(look.showsWarning, row.warning);
        EXPECT_EQ(look.showsRunningBar, row.bar);
        EXPECT_EQ(look.isTextMuted, row.mutedText);
        EXPECT_DOUBLE_EQ(look.textOpacity, row.textOpacity);
    }
    EXPECT_DOUBLE_EQ(actionRowLook({Role::red, false, true, false, false}).attentionFillOpacity, 0.17);
    EXPECT_DOUBLE_EQ(actionRowLook({Role::red, true, false, false, false}).attentionStrokeOpacity, 0.42);
}

// The Zira row: its title and help follow warping, a guidance issue's help replaces its own, and it can
// start only while Zira neither warps nor restores and no seed recovery is submitted.
TEST(ActionRowLookTest, TheZiraRowSaysWarpingWhileAFolderWarpsAndWaitsForASubmittedRecovery)
{
    using Issue = TessellariumConsumerGuidanceIssue;
    // The three flags stand for warping, restoring and a submitted seed recovery, followed by the
    // guidance issues. With nothing set the row is enabled and plain.
    const auto idle = warpFolderRow(false, false, false, {});
    EXPECT_EQ(idle.title, "Zira folder");
    EXPECT_EQ(idle.help, "Move a folder off this Mac; keep Finder access.");
    EXPECT_TRUE(idle.isEnabled);
    EXPECT_EQ(actionRowLook(idle.look).background, TessellariumActionRowBackground::plain);

    const auto warping = warpFolderRow(true, false, false, {});
    EXPECT_EQ(warping.title, "Warping");
    EXPECT_EQ(warping.help, "Uploading, verifying, then replacing the local folder.");
    EXPECT_FALSE(warping.isEnabled);
    EXPECT_EQ(actionRowLook(warping.look).background, TessellariumActionRowBackground::running)
        << "disabled but drawn as running, not muted";

    const auto restoring = warpFolderRow(false, true, false, {});
    EXPECT_EQ(restoring.title, "Zira folder");
    // A restore blocks the start as a warp does, but it keeps the idle title and is drawn muted,
    // since the row's own action is not what is running.
    EXPECT_FALSE(restoring.isEnabled);
    EXPECT_EQ(actionRowLook(restoring.look).background, TessellariumActionRowBackground::muted);
    EXPECT_FALSE(warpFolderRow(false, false, true, {}).isEnabled);

    Issue issue;
    // The action links an issue to this row. Its sentence then replaces the row's help, and its
    // colour passes through the row's look into the warning sign.
    issue.action = Issue::TargetAction::warpFolder;
    issue.colorRole = TessellariumTrayStatusPresentation::ColorRole::yellow;
    issue.helpText = "Review the original folder, then try Zira again.";
    const auto flagged = warpFolderRow(false, false, false, {issue});
    EXPECT_EQ(flagged.help, issue.helpText);
    EXPECT_EQ(flagged.look.attention, TessellariumTrayStatusPresentation::ColorRole::yellow);
    EXPECT_TRUE(actionRowLook(flagged.look).showsWarning);
}

// The consumer scroll view's thumb: shown only for content more than a point taller than the view,
// visible while hovered or for 1.25 s after a move of more than half a point (never on the first
// report), at least 20 points long and never longer than the track.
TEST(ConsumerScrollIndicatorTest, ShowsForTallerContentWhileHoveredOrJustAfterAMove)
{
    // Any fixed moment would do for the differences below; this one lies 1000 hours after the
    // clock's epoch, so it cannot be mistaken for a default time point.
    const auto t0 = std::chrono::system_clock::time_point{} + std::chrono::hours(1000);
    struct Shown {
        double viewport, content;
        bool shows;
    };
    // The limit is strict: content exactly one point taller shows nothing, while one and a half
    // points do. A view of zero height shows no thumb even though its content is taller.
    for (const auto& row :
         {Shown{100, 100, false}, Shown{100, 101, false}, Shown{100, 101.5, true}, Shown{0, 50, false}}) {
        TessellariumConsumerScrollState state;
        state.viewportHeight = row.viewport;
        state.contentHeight = row.content;
        EXPECT_EQ(state.showsIndicator(), row.shows) << row.viewport << " / " << row.content;
    }

    // A single state is used from here to the end, so the reports below build on each other and
    // their order matters.
    TessellariumConsumerScrollState state;
    state.viewportHeight = 150;
    EXPECT_FALSE(state.recordContentMetrics(-40, 1500, t0)) << "the first report is no scrolling";
    auto thumb = state.indicator(10, 150, t0);
    EXPECT_DOUBLE_EQ(thumb.thumbWidth, 1);
    EXPECT_DOUBLE_EQ(thumb.opacity, 0);
    // Track 140: a tenth of it is 14, raised to 20.
    EXPECT_DOUBLE_EQ(thumb.thumbLength, 20);
    EXPECT_FALSE(state.recordContentMetrics(-40.5, 1500, t0 + 1ms)) << "half a point is no move";
    EXPECT_FALSE(state.recordContentMetrics(-40.5, 1600, t0 + 2ms)) << "a new height alone is no move";
    // The move from -40.5 to -41.1 is 0.6 points, just over the half-point limit, and so it starts
    // the visible period.
    EXPECT_TRUE(state.recordContentMetrics(-41.1, 1600, t0 + 3ms));
    thumb = state.indicator(10, 150, t0 + 3ms);
    EXPECT_DOUBLE_EQ(thumb.thumbWidth, 2);
    EXPECT_DOUBLE_EQ(thumb.opacity, 0.84);
    // Counted from the right edge of a 10-point width: a 3-point margin and half of the 2-point
    // thumb give a centre at 6.
    EXPECT_DOUBLE_EQ(thumb.centerX, 10 - 3 - 1);
    EXPECT_TRUE(state.isScrollActive(t0 + 3ms + kConsumerScrollActivityDuration - 1ms));
    // The end of the visible period is excluded: it is active one millisecond before the full
    // duration and inactive exactly at it.
    EXPECT_FALSE(state.isScrollActive(t0 + 3ms + kConsumerScrollActivityDuration));
    EXPECT_DOUBLE_EQ(state.indicator(10, 150, t0 + 2s).opacity, 0);
    state.isPointerInside = true;
    EXPECT_DOUBLE_EQ(state.indicator(10, 150, t0 + 2s).opacity, 0.84) << "hovering shows it without a move";

    // The thumb runs from 5 points below the top to 5 above the bottom.
    state.contentMinimumY = 0;
    EXPECT_DOUBLE_EQ(state.indicator(10, 150, t0).centerY, 20.0 / 2 + 5);
    // The offset at the very bottom is the content height minus the view height, negated: -1450.
    // The thumb's centre is then 10 + 120 + 5 = 135, so its lower edge is at 145, 5 points above
    // the bottom of the 150-point view.
    state.contentMinimumY = -(1600 - 150);
    EXPECT_DOUBLE_EQ(state.indicator(10, 150, t0).centerY, 20.0 / 2 + (140 - 20) + 5);
    // A 25-point view: the thumb is the whole 15-point track; under 10 points there is no track.
    EXPECT_DOUBLE_EQ(state.indicator(10, 25, t0).thumbLength, 15);
    // 8 points minus the two 5-point margins would be -2, so the track is held at zero and the
    // thumb with it. The 20-point minimum must not apply after that limit, or the thumb would
    // stick out of the view.
    EXPECT_DOUBLE_EQ(state.indicator(10, 8, t0).thumbLength, 0);
}
