// What the window's activity says while Common Documents backs up or restores, and the guided setup
// row's symbol and accent colour.
#include "tests/app/PresentationDefaults.h"

#include "app/presentation/BackupEngineWorkflowPresentation.h"
#include "app/presentation/TessellariumGuidedSetupPresentation.h"
#include "app/presentation/TessellariumTrayStatusPresentation.h"
#include "app/widgets/TessellariumVisualKit.h"
#include "engine/controller/BackupEngineLiveState.h"

#include <gtest/gtest.h>

using namespace tess;

namespace {

using OpKind = TessellariumOperationKind;
using ActivityKind = TessellariumConsumerActivityPresentation::Kind;
using Role = TessellariumTrayStatusPresentation::ColorRole;
using TrayState = TessellariumTrayStatusPresentation::State;

// Inputs that a test varies for one activity. A default Situation has a healthy tray, so each test
// sets only the fields its case is about, and copying one gives a variant that leaves the first
// unchanged.
struct Situation {
    TessellariumCommonDocumentsBackupLiveState documents;
    TessellariumOperationGateState gate;
    TessellariumWarpRuntimeState warp;
    BackupEngineLiveState engine;
    TrayState trayState = TrayState::healthy;
};

// Builds the activity for one situation. The workflow presentation is made first because the
// activity takes it as an input, and both are given the same engine and daemon state so that they
// describe the same moment. The tray's texts and colour role are fixed; only its state comes from
// the situation.
TessellariumConsumerActivityPresentation activityOf(const Situation& s)
{
    static const RenterdLiveState daemon;
    TessellariumTrayStatusPresentation tray;
    tray.state = s.trayState;
    tray.title = "Tray title";
    tray.detail = "Tray detail.";
    tray.colorRole = Role::partialGreen;
    const auto flow = makeWorkflowPresentation(1, {s.engine, false, daemon}, test::kNow);
    // The two false values are the recovery flags that RecoveringShowsNoFraction turns on one at a
    // time, so no situation passed through here counts as a recovery. The warp and documents
    // states go in by pointer and belong to the caller's situation.
    return TessellariumConsumerActivityPresentation::make(
        {s.engine, false, daemon, s.gate, 1, tray, flow, false, false, std::nullopt, &s.warp, &s.documents});
}

TEST(CommonDocumentsActivity, ABackupOrARestoreOfCommonDocumentsIsWhatTheSystemDoes)
{
    struct Case {
        const char* what;
        Situation situation;
        ActivityKind kind;
        const char* title;
        const char* detail;
        const char* icon;
    };
    Situation running;
    running.documents.isRunningBackup = true;
    Situation restoring;
    restoring.documents.isRestoring = true;
    // Both flags: the backup rule comes first.
    Situation both = running;
    both.documents.isRestoring = true;
    // Neither documents flag is set in the two gate cases, so the expected activity can come only
    // from the operation the gate names as active.
    Situation gateBackup;
    gateBackup.gate.activeKind = OpKind::commonDocumentsBackup;
    gateBackup.gate.isCustomerVisible = true;
    Situation gateRestore;
    gateRestore.gate.activeKind = OpKind::commonDocumentsRestore;
    gateRestore.gate.isCustomerVisible = true;
    // Common Documents outranks a Zira run and an engine restore going on at the same time.
    Situation overZira = restoring;
    overZira.warp.isWarping = true;
    // Built from the backup case, while the Zira case is built from the restore case. Both
    // directions of Common Documents are thereby set against other work.
    Situation overRestore = running;
    overRestore.engine.isRestoring = true;
    const char* up = "icloud.and.arrow.up.fill";
    const char* down = "icloud.and.arrow.down.fill";
    const std::vector<Case> cases{
        {"running", running, ActivityKind::commonDocumentsBackup, "Common Documents",
         "Protecting Common Documents.", up},
        {"restoring", restoring, ActivityKind::commonDocumentsRestore, "Common Documents restore",
         "Restoring Common Documents.", down},
        {"both", both, ActivityKind::commonDocumentsBackup, "Common Documents",
         "Protecting Common Documents.", up},
        {"gate backup", gateBackup, ActivityKind::commonDocumentsBackup, "Common Documents",
         "Protecting Common Documents.", up},
        {"gate restore", gateRestore, ActivityKind::commonDocumentsRestore, "Common Documents restore",
         "Restoring Common Documents.", down},
        {"over Zira", overZira, ActivityKind::commonDocumentsRestore, "Common Documents restore",
         "Restoring Common Documents.", down},
        {"over restore", overRestore, ActivityKind::commonDocumentsBackup, "Common Documents",
         "Protecting Common Documents.", up},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto activity = activityOf(c.situation);
        EXPECT_EQ(activity.kind, c.kind);
        EXPECT_EQ(activity.title, c.title);
        EXPECT_EQ(activity.detail, c.detail);
        EXPECT_EQ(activity.iconName, c.icon);
        // The same role that activityOf gives the tray, so a change of the role there has to be
        // weighed here too.
        EXPECT_EQ(activity.colorRole, Role::partialGreen);
        EXPECT_TRUE(activity.isActive);
        EXPECT_TRUE(activity.isBlocking);
        // Before Common Documents reports progress of its own: no fraction, and the status word.
        EXPECT_FALSE(activity.progressFraction);
        EXPECT_EQ(activity.progressText, "Working");
    }
}

// Once a backup or restore reports how far it is, the line shows that fraction and its percent.
TEST(CommonDocumentsActivity, ARunThatReportsProgressShowsItsFraction)
{
    // Each pass starts from a fresh Situation, so exactly one of the two flags is set. The
    // conditional picks the flag itself, not a copy of its value, which is why it can be assigned
    // to.
    for (bool backup : {true, false}) {
        SCOPED_TRACE(backup ? "backup" : "restore");
        Situation busy;
        (backup ? busy.documents.isRunningBackup : busy.documents.isRestoring) = true;
        busy.documents.currentProgressFraction = 0.42;
        const auto activity = activityOf(busy);
        // Stops the test when there is no fraction, because the next line dereferences it.
        ASSERT_TRUE(activity.progressFraction);
        EXPECT_DOUBLE_EQ(*activity.progressFraction, 0.42);
        EXPECT_EQ(activity.progressText, "42%");
    }
}

TEST(CommonDocumentsActivity, ARunningCommonDocumentsKeepsAFaultFromTakingTheActivity)
{
    Situation fault;
    fault.trayState = TrayState::majorFault;
    // The fault alone does take the activity. Without this check the loop below would also pass if
    // a major fault had no effect at all.
    EXPECT_EQ(activityOf(fault).kind, ActivityKind::majorFault);

    for (bool backup : {true, false}) {
        // A copy, so the flag set for the backup pass is not still set in the restore pass.
        auto busy = fault;
        (backup ? busy.documents.isRunningBackup : busy.documents.isRestoring) = true;
        const auto activity = activityOf(busy);
        EXPECT_EQ(activity.kind,
                  backup ? ActivityKind::commonDocumentsBackup : ActivityKind::commonDocumentsRestore);
        // The pulse follows the running work as well, although the tray state is still majorFault.
        EXPECT_EQ(activity.pulseStyle, TessellariumConsumerActivityPresentation::PulseStyle::active);
    }
}

TEST(GuidedSetupRow, EachStepHasItsSymbol)
{
    using Step = TessellariumGuidedSetupStep;
    const std::vector<std::pair<Step, std::string_view>> symbols{{Step::start, "sparkles"},
                                                                 {Step::macAccess, "macbook.and.iphone"},
                                                                 {Step::protect, "folder.badge.plus"},
                                                                 {Step::protection, "shield.lefthalf.filled"},
                                                                 {Step::recovery, "key.fill"},
                                                                 {Step::complete, "checkmark.seal.fill"}};
    // Only the steps listed above are checked, so a new step needs its own row.
    for (const auto& [step, symbol] : symbols)
        EXPECT_EQ(guidedSetupStepSymbol(step), symbol);
}

TEST(GuidedSetupRow, TheAccentIsYellowWhileCreditsAreNeededAndGreenOnceReady)
{
    using State = TessellariumFirstSetupPresentation::State;
    for (bool dark : {false, true}) {
        SCOPED_TRACE(dark);
        // Green is passed as the role and yellow is still expected: needing funds outranks the
        // role, with the same yellow in light and dark.
        EXPECT_EQ(statusAccentColor(State::needsFunds, Role::green, dark),
                  QColor::fromRgbF(0.961f, 0.678f, 0.220f));
        // Ready outranks the role too, here red, but its green has a separate shade for each
        // appearance.
        EXPECT_EQ(statusAccentColor(State::ready, Role::red, dark),
                  dark ? QColor::fromRgbF(0.290f, 0.851f, 0.420f) : QColor::fromRgbF(0.055f, 0.357f, 0.149f));
        // The remaining states have no colour of their own and take the role's. Three states by
        // four roles give twelve combinations for each appearance.
        for (auto state : {State::starting, State::needsSources, State::needsFirstBackup})
            for (auto role : {Role::green, Role::partialGreen, Role::yellow, Role::red})
                EXPECT_EQ(statusAccentColor(state, role, dark), colorOfRole(role, dark));
    }
    EXPECT_NE(readyGreenColor(false), readyGreenColor(true));
}

} // namespace

// Storage compaction shows how far the compaction has got; Common Documents' fraction, left from its
// last run, describes other work.
TEST(CommonDocumentsActivity, CompactionShowsItsOwnProgressNotCommonDocuments)
{
    struct Case {
        const char* what;
        std::int64_t selected, processed;
        double phase;
        std::optional<double> overall;
        std::optional<double> fraction;
        const char* text;
    };
    // Without an overall fraction, the expected value is the processed count plus the current
    // payload's phase, divided by the selected count: (1 + 0.5) / 4 = 0.375, shown rounded as 38%.
    // A phase of 1.0 counts as 0.99, so 0.99 / 4 = 0.2475. With nothing selected the result is 0,
    // not a division by zero.
    const std::vector<Case> cases{
        {"nothing selected yet", 0, 0, 0.5, std::nullopt, 0.0, "0%"},
        {"one of four, halfway through the second", 4, 1, 0.5, std::nullopt, 0.375, "38%"},
        {"the payload in hand never reads as done", 4, 0, 1.0, std::nullopt, 0.2475, "25%"},
        {"a phase below zero counts as none", 4, 2, -1.0, std::nullopt, 0.5, "50%"},
        {"every payload processed", 3, 3, 0.0, std::nullopt, 1.0, "100%"},
        {"the overall fraction wins", 4, 1, 0.5, 0.8, 0.8, "80%"},
        {"the overall fraction is clamped", 4, 1, 0.5, 1.4, 1.0, "100%"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Situation compacting;
        // Differs from every fraction expected in the table, so a value taken from Common
        // Documents by mistake would fail each row.
        compacting.documents.currentProgressFraction = 0.9;
        compacting.engine.isCompactingStorage = true;
        compacting.engine.currentCompactionSelectedPayloadCount = c.selected;
        compacting.engine.currentCompactionProcessedPayloadCount = c.processed;
        compacting.engine.currentCompactionPayloadPhaseFraction = c.phase;
        compacting.engine.currentCompactionOverallProgressFraction = c.overall;
        // Checked directly first and then through the activity, which tells a wrong calculation
        // apart from a wrong choice of source.
        const auto fraction = workflow::compactionProgressFraction(compacting.engine);
        // Every row has an expected fraction, so passing this makes both dereferences on the next
        // line valid.
        ASSERT_EQ(fraction.has_value(), c.fraction.has_value());
        EXPECT_DOUBLE_EQ(*fraction, *c.fraction);
        const auto activity = activityOf(compacting);
        EXPECT_EQ(activity.title, "Optimizing");
        ASSERT_TRUE(activity.progressFraction);
        EXPECT_DOUBLE_EQ(*activity.progressFraction, *c.fraction);
        EXPECT_EQ(activity.progressText, c.text);
    }
    // isCompactingStorage is not set here. Counts and an overall fraction left from an earlier run
    // must not yield progress by themselves.
    BackupEngineLiveState resting;
    resting.currentCompactionSelectedPayloadCount = 4;
    resting.currentCompactionOverallProgressFraction = 0.5;
    EXPECT_FALSE(workflow::compactionProgressFraction(resting));
}

// A recovery reports no progress of its own: the line says it works, whatever fraction Common
// Documents last had.
TEST(CommonDocumentsActivity, RecoveringShowsNoFraction)
{
    static const RenterdLiveState daemon;
    // Exactly one of the two recovery flags is true in each pass, so each has to lead to the
    // recovery activity without the other.
    for (bool lab : {true, false}) {
        SCOPED_TRACE(lab ? "recovery lab running" : "seed recovery submitted");
        Situation recovering;
        recovering.documents.currentProgressFraction = 0.4;
        // The tray and the activity are assembled here because activityOf always passes both
        // recovery flags as false.
        TessellariumTrayStatusPresentation tray;
        tray.state = TrayState::healthy;
        tray.colorRole = Role::partialGreen;
        const auto flow = makeWorkflowPresentation(1, {recovering.engine, false, daemon}, test::kNow);
        const auto activity = TessellariumConsumerActivityPresentation::make(
            {recovering.engine, false, daemon, recovering.gate, 1, tray, flow, lab, !lab, std::nullopt,
             &recovering.warp, &recovering.documents});
        EXPECT_EQ(activity.kind, ActivityKind::seedRecovery);
        EXPECT_EQ(activity.title, "Recovering");
        EXPECT_FALSE(activity.progressFraction);
        EXPECT_EQ(activity.progressText, "Working");
    }
}
