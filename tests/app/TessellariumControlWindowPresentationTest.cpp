// The control window's presentation rules, headless: the backup workflow, the activity, the status
// island and its ring, the schedule and cost texts, the window store and the protection editor.
#include "app/presentation/TessellariumControlWindowPresentation.h"
#include "app/TessellariumAppController.h"
#include "app/presentation/BackupEngineWorkflowPresentation.h"
#include "app/presentation/TessellariumProtectionEditorModel.h"
#include "core/TessellariumConsumerMainCopy.h"
#include "core/TessellariumLocalizedFormats.h"
#include "core/TessellariumMaintenanceCoordinator.h"
#include "core/TessellariumOwnerMutationFreezeGate.h"
#include "engine/controller/BackupEngineController.h"
#include "engine/startup/BackupEngineSmallHelpers.h"
#include "tests/app/PresentationDefaults.h"
#include "tests/support/MemorySettings.h"
#include "tests/support/RunSync.h"
#include "tests/support/TemporaryDirectory.h"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <limits>

using namespace tess;
using namespace std::chrono_literals;

namespace {

using Clock = std::chrono::system_clock;
using Kind = TessellariumConsumerActivityPresentation::Kind;
using Role = TessellariumTrayStatusPresentation::ColorRole;
using tess::test::kNow;

// Fixes the clock at kNow, so the ages and dates in the expected texts come out the same on each
// run. The braces put the pending-snapshot flag between the engine and the daemon state, while
// this helper takes it last because few tests need it.
BackupEngineWorkflowPresentation workflowOf(std::size_t folders, const BackupEngineLiveState& engine,
                                            const RenterdLiveState& daemon = {}, bool pending = false)
{
    return makeWorkflowPresentation(folders, {engine, pending, daemon}, kNow);
}

// Looks a fact up by its label, because the order of the facts in a stage is not what the tests
// check. The first match wins.
std::string factOf(const BackupEngineWorkflowStagePresentation& stage, const std::string& label)
{
    for (const auto& fact : stage.facts)
        if (fact.label == label)
            return fact.value;
    // A label that is absent yields this marker, so the caller's comparison fails with readable
    // output, and an absent fact cannot be mistaken for one whose value is empty.
    return "<missing>";
}

// Builds the workflow and the activity from the same engine and daemon state, as the activity
// takes the workflow as one of its inputs. Pending snapshot and seed recovery are fixed to false
// here; a test that needs a submitted recovery has to call make itself.
TessellariumConsumerActivityPresentation activityOf(const BackupEngineLiveState& engine, std::size_t sources,
                                                    std::optional<int> setupStep = std::nullopt,
                                                    const RenterdLiveState& daemon = {},
                                                    TessellariumTrayStatusPresentation tray = {})
{
    static const TessellariumOperationGateState gate;
    const auto flow = workflowOf(sources, engine, daemon);
    // An empty title means that the caller passed no tray, and a healthy green one is filled in. A
    // test that wants a fault must therefore set a title, or its state is overwritten here.
    if (tray.title.empty())
        tray.state = TessellariumTrayStatusPresentation::State::healthy, tray.colorRole = Role::green;
    return TessellariumConsumerActivityPresentation::make(
        {engine, false, daemon, gate, sources, tray, flow, false, false, setupStep});
}

} // namespace

TEST(BackupWorkflowPresentationTest, StagesFollowTheEngineAndTheDaemon)
{
    // No folder: the scan and package stages ask for folders.
    BackupEngineLiveState idle;
    auto flow = workflowOf(0, idle);
    EXPECT_EQ(flow.currentStep, BackupEngineWorkflowStep::scanSources);
    EXPECT_EQ(flow.stages[0].state, "Needs Folders");
    EXPECT_EQ(flow.stages[1].state, "Waiting");
    // The first two stages differ in their state word, "Needs Folders" against "Waiting", but
    // share the condition and the summary, since neither can begin without a folder.
    for (int i : {0, 1}) {
        EXPECT_EQ(flow.stages[i].condition, BackupEngineWorkflowStageCondition::setupNeeded);
        EXPECT_EQ(flow.stages[i].summary, "Add folders to start.");
    }

    // A finished snapshot and no flow: the finalize stage is current and done.
    BackupEngineLiveState done;
    // A manifest key with nothing running is what makes the finalize stage current; the count
    // feeds the "Snapshots" fact.
    done.latestManifestKey = "m-1";
    done.manifestCount = 1;
    flow = workflowOf(1, done);
    EXPECT_EQ(flow.currentStep, BackupEngineWorkflowStep::finalizeSnapshot);
    EXPECT_EQ(flow.currentStageState, "Finalized");
    EXPECT_EQ(flow.stages[2].primaryProgressFraction, 1.0);
    EXPECT_EQ(flow.stages[2].primaryProgressText, "Done");
    EXPECT_EQ(factOf(flow.stages[1], "Cloud wait"), "Done");
    EXPECT_EQ(factOf(flow.stages[2], "Snapshots"), "1");
    // The badge is computed straight from the inputs and the folder count, without the workflow
    // presentation, so it is checked on its own against the same finished state.
    EXPECT_EQ(workflow::workflowBadge({done, false, RenterdLiveState{}}, 1), "Done");

    // A running scan names the path it is in.
    BackupEngineLiveState scanning;
    scanning.isRunningBackup = true;
    scanning.currentSourceScanPath = "/data/photos";
    // No total is known while a scan runs, so the progress text is a bare count, "1 checked", and
    // not a percentage. The same count appears in the summary along with the path.
    scanning.currentSourceScanVisitedItemCount = 1;
    flow = workflowOf(1, scanning);
    EXPECT_EQ(flow.currentStageState, "Scanning");
    EXPECT_EQ(flow.currentStageSummary, "Checked 1 item(s). Now scanning /data/photos.");
    EXPECT_EQ(flow.stages[0].primaryProgressText, "1 checked");
}

// A record fresh from its initial value shows the default upload window of 160 MiB, before any flow
// plans its own, and the recovery texts say nothing was checked or pruned yet.
TEST(BackupWorkflowPresentationTest, AFreshRecordShowsTheDefaultUploadWindow)
{
    const BackupEngineLiveState fresh;
    // 160 MiB is 160 * 1,048,576 = 167,772,160 bytes. The texts count in decimal megabytes, which
    // is why the "Window" fact below reads 167.8 MB and not 160 MB.
    EXPECT_EQ(fresh.currentFlowBatchUploadCapBytes, 167'772'160u);
    EXPECT_EQ(fresh.currentFlowBatchHardLimitBytes, 167'772'160u);
    EXPECT_EQ(fresh.recoveryReferenceProtectionStatus, "Not checked");
    EXPECT_EQ(fresh.recoveryBundlePruneStatus, "Idle");
    EXPECT_EQ(factOf(workflowOf(1, fresh).stages[1], "Window"), "4 chunks \u2022 167.8 MB");

    // Packaging a queue that is still filling reads how full the window is.
    BackupEngineLiveState filling;
    filling.isInQueuedPayloadBuildStep = true;
    filling.currentFlowQueuedPayloadFileCount = 2;
    // 83,886,080 bytes are 80 MiB, half of the default window of 167,772,160 bytes, which gives
    // "50% full". The window is left at its initial value, so a change of that default changes
    // this text too.
    filling.currentFlowQueuedPayloadBytesUsed = 83'886'080;
    EXPECT_EQ(workflowOf(1, filling).stages[1].primaryProgressText, "50% full");
}

// The figures of the pending-snapshot stage: while a pending snapshot exists, the daemon's slab buffers
// as the engine last evaluated them and the flow's figures, topped up from the last completed stage of
// the same flow; without one, that stage's record alone.
TEST(BackupWorkflowPresentationTest, ThePendingSnapshotStageRecordFeedsThePackageFigures)
{
    // Sizes set in binary units come back in decimal ones: 60 MiB is 62,914,560 bytes and reads
    // "62.9 MB" below.
    constexpr std::uint64_t MiB = 1024 * 1024;
    BackupEngineLiveState base;
    // The flow began an hour ago. Whether a stage record belongs to it is decided by comparing the
    // record's capture time with this moment, so the ages used below, 40 minutes and 2 hours, lie
    // on either side of it.
    base.currentFlowSessionStartedAt = kNow - 1h;
    base.lastScanFinishedAt = kNow - 30min;

    // The daemon reports three full buffers and one 37% full: those, not an estimate from the bytes held.
    BackupEngineLiveState buffered = base;
    buffered.pendingSnapshot.pendingSnapshotExists = true;
    buffered.pendingSnapshot.pendingSnapshotCapturedAt = kNow - 20min;
    buffered.pendingSnapshot.pendingSnapshotCompletedSlabBufferCount = 3;
    buffered.pendingSnapshot.pendingSnapshotIncompleteSlabBufferCount = 1;
    buffered.pendingSnapshot.pendingSnapshotMinimumSlabFillFraction = 0.37;
    // The working slab is the divisor when the full chunks have to be estimated. It is set here as
    // well, so that the reported buffer counts are shown to win even when an estimate would be
    // possible.
    buffered.pendingSnapshot.pendingSnapshotCurrentWorkingSlabTargetBytes = 40 * MiB;
    RenterdLiveState holding;
    // An estimate from these bytes would give another answer: 50,000,000 / 41,943,040 is one full
    // chunk and a tail of about 19%. The expected 3 chunks and 37% can only come from the reported
    // buffers.
    holding.backupBucketBufferedPackedBytesUsed = 50'000'000;
    auto flow = workflowOf(1, buffered, holding, true);
    EXPECT_EQ(flow.currentStep, BackupEngineWorkflowStep::packageFiles);
    const auto& package = flow.stages[1];
    EXPECT_EQ(factOf(package, "Local staged"), "50 MB \u2022 3 full chunks \u2022 37% tail");
    EXPECT_EQ(package.secondaryProgressText, "3 full chunks \u2022 37% tail \u2022 waiting for more data");
    // value_or(-1) turns a missing fraction into a failed comparison instead of reading an empty
    // optional.
    EXPECT_DOUBLE_EQ(package.secondaryProgressFraction.value_or(-1), 0.37);
    EXPECT_EQ(package.summary,
              "Current package is staged locally. Waiting for ziz3 oreve securing 3 full chunks.");
    // The capture time is formatted by the same function that the presentation's texts use, so the
    // check holds whatever the time zone of the machine running it.
    EXPECT_EQ(factOf(flow.stages[2], "Captured"), workflow::dateText(kNow - 20min));

    // Without a partly filled buffer the tail is what the held bytes leave of the daemon's working slab.
    BackupEngineLiveState full = buffered;
    // With both counts at zero nothing is reported, and the split comes from the bytes: 60 MiB
    // over a slab of 40 MiB is 1 full chunk with 20 MiB left, a tail of 50%.
    full.pendingSnapshot.pendingSnapshotIncompleteSlabBufferCount = 0;
    full.pendingSnapshot.pendingSnapshotCompletedSlabBufferCount = 0;
    holding.backupBucketBufferedPackedBytesUsed = 60 * MiB;
    EXPECT_EQ(factOf(workflowOf(1, full, holding, true).stages[1], "Local staged"),
              "62.9 MB \u2022 1 full chunk \u2022 50% tail");

    // A scan below the upload threshold cleared the flow's figures while the pending snapshot stayed:
    // the last stage of this flow still holds what was handed over.
    BackupEngineLastPendingSnapshotStageRecord earlier;
    // Captured 40 minutes ago, which is after the session start of one hour ago, so the record
    // counts as part of the current flow.
    earlier.capturedAt = kNow - 40min;
    earlier.queuedPayloadFileCount = 3;
    earlier.queuedPayloadBytesUsed = 30'000'000;
    earlier.processedBatchCount = 1;
    earlier.flowUploadedPayloadFileCount = 3;
    earlier.flowUploadedPayloadPartCount = 3;
    earlier.flowUploadedPayloadBytesUsed = 30'000'000;
    // 80 MiB differs from the default window on purpose: it reads 83.9 MB, so the "Window" fact
    // shows whether the record's target or the flow's own cap of 167.8 MB was used.
    earlier.batchTargetBytes = 80 * MiB;
    // The flow's own queue and upload figures stay at zero in this copy. What the package stage
    // shows for them can then only come from the record.
    BackupEngineLiveState cleared = base;
    cleared.pendingSnapshot.pendingSnapshotExists = true;
    cleared.lastCompletedPendingSnapshotStageRecord = earlier;
    // The same record from before this flow's session describes another flow.
    BackupEngineLiveState older = cleared;
    // Two hours ago is before the session start, so the figures of this record must not leak into
    // the current flow; both facts fall back to "Waiting".
    older.lastCompletedPendingSnapshotStageRecord->capturedAt = kNow - 2h;
    // Without a pending snapshot the record is the stage's figures, its window among them.
    BackupEngineLiveState published = base;
    // With no finished scan time the first stage reads "Scanned" rather than the "No Changes" of
    // the two cases above.
    published.lastScanFinishedAt.reset();
    published.lastCompletedPendingSnapshotStageRecord = earlier;
    struct Case {
        const char* what;
        // The engine state is held by reference, so the named states above must outlive the vector
        // of cases. A temporary put in the table would dangle by the time the loop reads it.
        const BackupEngineLiveState& engine;
        bool pending;
        std::string scanState, queueIn, toCloud, window;
    };
    // The window column separates the two uses of the record. Beside a pending snapshot it only
    // tops up the queue and upload figures, and the window stays at 167.8 MB; alone, it supplies
    // the window as well, 83.9 MB.
    const std::vector<Case> cases{
        {"kept through a cleared flow", cleared, true, "No Changes", "3 files \u2022 30 MB", "30 MB of 30 MB",
         "4 chunks \u2022 167.8 MB"},
        {"a record of an earlier flow", older, true, "No Changes", "Waiting", "Waiting",
         "4 chunks \u2022 167.8 MB"},
        {"the record alone", published, false, "Scanned", "3 files \u2022 30 MB", "30 MB of 30 MB",
         "4 chunks \u2022 83.9 MB"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The pending flag is passed apart from the engine's own pendingSnapshotExists, and each
        // case keeps the two in agreement.
        flow = workflowOf(1, c.engine, {}, c.pending);
        EXPECT_EQ(flow.stages[0].state, c.scanState);
        EXPECT_EQ(factOf(flow.stages[1], "Queue in"), c.queueIn);
        EXPECT_EQ(factOf(flow.stages[1], "To cloud"), c.toCloud);
        EXPECT_EQ(factOf(flow.stages[1], "Window"), c.window);
    }
}

TEST(BackupWorkflowPresentationTest, HeldBytesAboveOneBlockCountAsPendingAndWaitsAgeIntoSlowAndStuck)
{
    BackupEngineLiveState e;
    // An open session and a finished manifest are held constant, so only the bytes held by the
    // daemon decide the two answers below.
    e.currentFlowSessionStartedAt = kNow - 1h;
    e.latestManifestKey = "m-1";
    RenterdLiveState d;
    // The limit is strict: exactly 4096 held bytes do not count as an upload in progress, one byte
    // more does.
    d.backupBucketBufferedPackedBytesUsed = 4096;
    EXPECT_FALSE(workflow::hasActiveUploadFlow({e, false, d}));
    d.backupBucketBufferedPackedBytesUsed = 4097;
    EXPECT_TRUE(workflow::hasActiveUploadFlow({e, false, d}));

    e.isPublishingCurrentBatchToHosts = true;
    // The wait itself is 1000 s, or 16 minutes and 40 seconds. The text drops the seconds, so it
    // reads "16m" in all three cases.
    e.currentRenterdNetworkWaitStartedAt = kNow - 1000s;
    // The suffix depends on the time since the last progress, not on the length of the wait. Both
    // limits are inclusive: 179 s is still "clearing", 180 s is already "slow" and 900 s is
    // "stuck".
    for (const auto& [sinceProgress, suffix] : std::vector<std::pair<std::chrono::seconds, std::string>>{
             {179s, " \u2022 clearing"}, {180s, " \u2022 slow"}, {900s, " \u2022 stuck"}}) {
        e.lastRenterdNetworkProgressAt = kNow - sinceProgress;
        EXPECT_EQ(factOf(workflowOf(1, e, d).stages[1], "Cloud wait"), "16m" + suffix);
    }
}

TEST(BackupWorkflowPresentationTest, SharedTexts)
{
    struct Case {
        std::string text, expected;
    };
    // An engine state in which nothing was queued or uploaded; its upload percentage has to read
    // "0%" although there is no total to divide by.
    BackupEngineLiveState noUpload;
    // A part count of one is left out, and the fallback word appears only if files, parts and
    // bytes are all zero; bytes alone still show. Percentages are held to 0 to 100 and rounded,
    // 0.426 to 43%. Durations keep at most two units and drop the rest, so 3,599 s is "59m" and
    // not "1h".
    const std::vector<Case> cases{
        {workflow::filesPartsBytesText(1, 1, 1500, "None"), "1 file \u2022 2 KB"},
        {workflow::filesPartsBytesText(2, 5, 1500, "None"), "2 files \u2022 5 parts \u2022 2 KB"},
        {workflow::filesPartsBytesText(0, 0, 0, "None"), "None"},
        {workflow::filesPartsBytesText(0, 0, 2000, "None"), "2 KB"},
        {workflow::percentText(std::nullopt), "n/a"},
        {workflow::percentText(1.2), "100%"},
        {workflow::percentText(-0.5), "0%"},
        {workflow::percentText(0.426), "43%"},
        {workflow::uploadPercentText(noUpload), "0%"},
        {workflow::durationText(59), "59s"},
        {workflow::durationText(3'599), "59m"},
        {workflow::durationText(3'600 * 5 + 120), "5h 2m"},
        {workflow::durationText(86'400 * 2 + 3'600 * 5), "2d 5h"},
        {workflow::megabyteGigabyteByteCount(12'340'000), "12.3 MB"},
        {workflow::megabyteGigabyteByteCount(2'500'000'000), "2.5 GB"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.text, c.expected);
}

TEST(ConsumerActivityPresentationTest, WhatTheSystemIsDoingNow)
{
    BackupEngineLiveState idle;
    // No tray is passed, so the helper supplies a healthy one, and with two folders and no work
    // the bar is full.
    auto a = activityOf(idle, 2);
    EXPECT_EQ(a.kind, Kind::idleHealthy);
    EXPECT_EQ(a.title, "Protected");
    EXPECT_EQ(a.detail, "Latest backup is current.");
    EXPECT_EQ(a.progressFraction, 1.0);
    EXPECT_EQ(a.progressText, "Ready");
    EXPECT_EQ(a.pulseStyle, TessellariumConsumerActivityPresentation::PulseStyle::none);

    // The same idle engine with no folder asks for items, even though the tray still reports
    // healthy.
    a = activityOf(idle, 0);
    EXPECT_EQ(a.kind, Kind::setupNeeded);
    EXPECT_EQ(a.title, "Add items");
    EXPECT_EQ(a.pulseStyle, TessellariumConsumerActivityPresentation::PulseStyle::attention);

    // The step counts from 1 here, so the fraction is step / 5: 3 gives 0.6 and 5 gives 1. With a
    // step set, the title is "Setup" and no longer "Add items", though there is still no folder.
    for (const auto& [step, fraction] : std::vector<std::pair<int, double>>{{3, 0.6}, {5, 1.0}}) {
        a = activityOf(idle, 0, step);
        EXPECT_EQ(a.title, "Setup");
        EXPECT_EQ(a.detail, "Step " + std::to_string(step) + " of 5.");
        EXPECT_DOUBLE_EQ(*a.progressFraction, fraction);
    }

    // Packaging fills the first half of the bar.
    BackupEngineLiveState packaging;
    packaging.isInQueuedPayloadBuildStep = true;
    // 4 of 1000 bytes are 0.004, and packaging owns half of the bar, which makes 0.002. Rounded,
    // that would read "0%", so the text says "<1%" to show that something has moved.
    packaging.currentFlowQueuedPayloadBytesUsed = 1000;
    packaging.currentFlowUploadedPayloadBytesUsed = 4;
    a = activityOf(packaging, 1);
    EXPECT_EQ(a.kind, Kind::package);
    EXPECT_DOUBLE_EQ(*a.progressFraction, 0.002);
    EXPECT_EQ(a.progressText, "<1%");

    // A restore counted in entries.
    BackupEngineLiveState restoring;
    restoring.isRestoring = true;
    // No byte total is set, so the progress text falls back to the entries, 12 of 40.
    restoring.currentRestoreProcessedEntryCount = 12;
    restoring.currentRestoreTotalEntryCount = 40;
    EXPECT_EQ(activityOf(restoring, 1).progressText, "12/40");

    // A failed flow does not keep the activity busy by itself: the tray's fault shows.
    BackupEngineLiveState failed;
    // The error is the deciding input. An open session with 10,000 held bytes, more than the 4096
    // that are ignored, would otherwise look like an upload in progress.
    failed.lastErrorDescription = "The upload failed.";
    failed.currentFlowSessionStartedAt = kNow - 1h;
    RenterdLiveState holding;
    holding.backupBucketBufferedPackedBytesUsed = 10'000;
    TessellariumTrayStatusPresentation fault;
    fault.state = TessellariumTrayStatusPresentation::State::majorFault;
    // The title also keeps activityOf from replacing this tray with the healthy default.
    fault.title = "Backup issue";
    a = activityOf(failed, 1, std::nullopt, holding, fault);
    EXPECT_EQ(a.kind, Kind::majorFault);
    EXPECT_EQ(a.title, "Backup issue");

    TessellariumConsumerActivityPresentation line;
    // Without a progress text the line ends after the title, with no dangling separator.
    line.title = "Backing up";
    EXPECT_EQ(line.statusLine(), "Status: Backing up");
    line.progressText = "42%";
    EXPECT_EQ(line.statusLine(), "Status: Backing up \u00b7 42%");
}

TEST(StatusIslandPresentationTest, TheRingFollowsSetupTheActivityAndProtection)
{
    // One row of inputs for the ring and the four ring values expected from it.
    struct Case {
        const char* name;
        bool setupComplete;
        // The ring counts this step from 0 and shows (step + 1) / 5: 1 gives 0.4 and 2 gives 0.6.
        // Step 5 would give 1.2 and is held at 1. The activity's own setup step counts from 1, so
        // the two must not be mixed.
        int step;
        Kind kind;
        bool active;
        // Empty means the activity reports no fraction. The ring then shows 0 during a backup, and
        // takes its value from setup or protection otherwise.
        std::optional<double> fraction;
        // Saved folders, and whether each source of the protection presentation is confirmed (the last
        // is Common Documents when there are more sources than folders).
        std::size_t sources;
        // Its length may exceed the folder count by one; that extra entry stands for Common
        // Documents.
        std::vector<bool> confirmed;
        TessellariumSourceProtectionPresentation::State protection;
        double expectedFraction;
        std::string expectedLabel;
        // Empty when the ring shows protection, which is a state and has no percentage to print.
        std::optional<std::int64_t> expectedPercent;
        std::string expectedMeaning;
    };
    using PS = TessellariumSourceProtectionPresentation::State;
    // Comparisons with NaN are false, so limiting the value to 0 to 1 by comparison alone could
    // let it through to the percentage. The ring has to show 0 for it.
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // An active backup step comes first, even during setup: package at 0.25 beats the setup step's
    // 0.6. Maintenance is no backup step, so there the setup step stays. Once setup is complete
    // and nothing runs, protection decides, and it is all or nothing in these rows: one confirmed
    // source of two gives 0, not 0.5. Half a percent rounds up to 1.
    const std::vector<Case> cases{
        {"setup at protect",
         false,
         2,
         Kind::setupNeeded,
         false,
         std::nullopt,
         0,
         {},
         PS::setupNeeded,
         0.6,
         "Setup",
         60,
         "Setup progress"},
        {"setup at complete",
         false,
         5,
         Kind::setupNeeded,
         false,
         std::nullopt,
         0,
         {},
         PS::setupNeeded,
         1.0,
         "Setup",
         100,
         "Setup progress"},
        {"setup during maintenance",
         false,
         1,
         Kind::maintenance,
         true,
         0.5,
         0,
         {},
         PS::setupNeeded,
         0.4,
         "Setup",
         40,
         "Setup progress"},
        {"backup without fraction",
         true,
         0,
         Kind::scan,
         true,
         std::nullopt,
         1,
         {false},
         PS::checking,
         0,
         "Scan",
         0,
         "Current backup progress"},
        {"backup during setup",
         false,
         2,
         Kind::package,
         true,
         0.25,
         1,
         {false},
         PS::checking,
         0.25,
         "Upload",
         25,
         "Current backup progress"},
        {"fraction above one",
         true,
         0,
         Kind::finalize,
         true,
         1.7,
         1,
         {false},
         PS::checking,
         1,
         "Finalize",
         100,
         "Current backup progress"},
        {"half a percent",
         true,
         0,
         Kind::ziz3OreveWait,
         true,
         0.005,
         1,
         {false},
         PS::checking,
         0.005,
         "Upload",
         1,
         "Current backup progress"},
        {"not a number",
         true,
         0,
         Kind::package,
         true,
         nan,
         1,
         {false},
         PS::checking,
         0,
         "Upload",
         0,
         "Current backup progress"},
        {"idle and current",
         true,
         0,
         Kind::idleHealthy,
         false,
         1.0,
         2,
         {true, true},
         PS::current,
         1,
         "OK",
         std::nullopt,
         "Selected item protection status"},
        {"one never confirmed",
         true,
         0,
         Kind::idleHealthy,
         false,
         1.0,
         2,
         {true, false},
         PS::neverProtected,
         0,
         "!",
         std::nullopt,
         "Selected item protection status"},
        {"nothing protected",
         true,
         0,
         Kind::setupNeeded,
         false,
         std::nullopt,
         0,
         {},
         PS::setupNeeded,
         0,
         "Setup",
         std::nullopt,
         "Selected item protection status"},
        // Common Documents is a source like the folders: protected alone and current, the ring is full;
        // never backed up beside confirmed folders, it is empty.
        {"only Common Documents, current",
         true,
         0,
         Kind::idleHealthy,
         false,
         1.0,
         0,
         {true},
         PS::current,
         1,
         "OK",
         std::nullopt,
         "Selected item protection status"},
        {"Common Documents never confirmed",
         true,
         0,
         Kind::idleHealthy,
         false,
         1.0,
         2,
         {true, true, false},
         PS::neverProtected,
         0,
         "!",
         std::nullopt,
         "Selected item protection status"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TessellariumTrayStatusPresentation tray;
        // The tray carries the same texts in each case, so a different island title can only come
        // from the setup flag.
        tray.title = "Protected";
        tray.detail = "Latest backup is current.";
        TessellariumConsumerActivityPresentation activity;
        activity.kind = c.kind;
        activity.isActive = c.active;
        activity.progressFraction = c.fraction;
        TessellariumSourceProtectionPresentation protection;
        protection.state = c.protection;
        // Folders come first and Common Documents last. With 2 folders and 3 entries, index 2 gets
        // the Common Documents identifier; with 0 folders, index 0 does.
        for (std::size_t i = 0; i < c.confirmed.size(); ++i) {
            TessellariumSourceProtectionPresentation::Source source;
            source.identifier = i < c.sources
                                    ? "/folder" + std::to_string(i)
                                    : TessellariumSourceProtectionPresentation::kCommonDocumentsIdentifier;
            // A source without a confirmation time counts as never backed up, which is what the
            // false entries stand for.
            if (c.confirmed[i])
                source.confirmedAt = kNow - 1h;
            protection.sources.push_back(source);
        }
        const BackupEngineWorkflowPresentation flow = workflowOf(c.sources, BackupEngineLiveState{});
        // Whether anything is protected is taken from the sources and not from the folder count,
        // because Common Documents alone is protected while the folder count is 0. The trailing 0
        // is the manifest count.
        const auto island = makeStatusIslandPresentation(
            {c.setupComplete, c.step, tray, activity, protection, !c.confirmed.empty(), flow, 0});
        // This comparison fails if either side is NaN, so the "not a number" case also proves that
        // the value was replaced.
        EXPECT_DOUBLE_EQ(island.ring.fraction, c.expectedFraction);
        EXPECT_EQ(island.ring.label.english, c.expectedLabel);
        EXPECT_EQ(island.ring.percent, c.expectedPercent);
        EXPECT_EQ(island.ring.meaning.english, c.expectedMeaning);
        // Until setup is complete the title is fixed to "Set up", while the detail below it still
        // comes from the tray.
        EXPECT_EQ(island.title.english, c.setupComplete ? "Protected" : "Set up");
        EXPECT_EQ(island.detail, "Latest backup is current.");
    }
}

TEST(StatusIslandPresentationTest, TheRingWordOfAnIdleWindowComesFromTheCurrentStage)
{
    TessellariumTrayStatusPresentation tray;
    TessellariumConsumerActivityPresentation idle;
    idle.kind = Kind::idleHealthy;
    TessellariumSourceProtectionPresentation protection;
    BackupEngineLiveState finished;
    // The key alone makes the finalize stage current; the number of manifests is passed to the
    // ring on its own.
    finished.latestManifestKey = "m-1";
    const auto flow = workflowOf(1, finished);
    // The workflow is the same in both rounds and only the manifest count differs: with one
    // manifest the word is the finished form, with none it is the name of the stage.
    for (const auto& [manifests, word] : std::vector<std::pair<std::int64_t, std::string>>{{1, "Finalized"}, {0, "Finalize"}})
        EXPECT_EQ(ring::activityWord({true, 0, tray, idle, protection, true, flow, manifests}).english, word);
    // A default workflow gives the ring no stage word to use, so it falls back to "Working" and
    // never shows an empty label.
    const BackupEngineWorkflowPresentation empty;
    EXPECT_EQ(ring::activityWord({true, 0, tray, idle, protection, true, empty, 0}).english, "Working");
}

// A restore, and the recovery from the seed that installs through the engine's restore state, are no
// step of the backup: the ring names them, never the stage the last backup stopped at ("Finalize 0%"
// all through a restore's download, "Scan" through a recovery).
TEST(StatusIslandPresentationTest, ARestoreAndARecoveryAreNamedForWhatTheyAreOnTheRing)
{
    BackupEngineLiveState restoring;
    // Both cases run on this one engine state, because a recovery also sets isRestoring. Only the
    // submitted flag tells them apart.
    restoring.isRestoring = true;
    restoring.currentRestoreTotalBytes = 100'000'000;
    restoring.currentRestoreProcessedBytes = 40'000'000;
    restoring.currentRestoreProgressFraction = 0.4;
    // The manifest key keeps the finalize stage current. Without it the test would not show that
    // the ring prefers the restore's own word to the word of the stage.
    restoring.latestManifestKey = "m-1";
    struct Case {
        const char* name;
        bool setupComplete;
        bool seedRecoverySubmitted;
        Kind kind;
        std::string word;
        std::string detail;
    };
    for (const auto& c : std::vector<Case>{
             {"a restore after setup", true, false, Kind::restore, "Restore", "Restoring selected files."},
             {"a recovery during setup", false, true, Kind::seedRecovery, "Recover",
              "Recovering Tessellarium data."},
         }) {
        static const TessellariumOperationGateState gate;
        static const RenterdLiveState daemon;
        // The finalize stage is the current one, as a finished backup leaves it.
        const auto flow = workflowOf(1, restoring);
        // The tray and the activity are built here and not through activityOf, which would replace
        // this untitled tray with a healthy one and cannot mark a recovery as submitted.
        TessellariumTrayStatusPresentation tray;
        tray.state = TessellariumTrayStatusPresentation::State::restoring;
        tray.colorRole = Role::green;
        // The recovery case also has setup step 3. Its kind must still be the recovery, or the
        // window would go on showing "Step 3 of 5." while data is being recovered.
        const auto activity = TessellariumConsumerActivityPresentation::make(
            {restoring, false, daemon, gate, 1, tray, flow, false, c.seedRecoverySubmitted,
             c.setupComplete ? std::nullopt : std::optional<int>(3)});
        EXPECT_EQ(activity.kind, c.kind) << c.name;
        EXPECT_EQ(activity.detail, c.detail) << c.name;
        TessellariumSourceProtectionPresentation protection;
        // The ring gets the same unfinished setup, so "Recover" also has to win over the word
        // "Setup".
        EXPECT_EQ(ring::activityWord(
                      {c.setupComplete, c.setupComplete ? 0 : 3, tray, activity, protection, true, flow, 1})
                      .english,
                  c.word)
            << c.name;
    }
}

TEST(ScheduleRowTest, LastAndNextTexts)
{
    const auto timeOfDay = [](Clock::time_point t) { return "T" + std::to_string((kNow - t) / 1h); };
    struct Case {
        const char* name;
        std::size_t folders;
        // An empty value leaves the engine's field unset, which is different from an age of zero.
        std::optional<std::chrono::hours> backupAgo, scanAgo;
        BackupEngineScanOutcomeCondition outcome;
        std::int64_t manifests;
        bool paused;
        TessellariumInternetUsageState internet;
        std::string expected;
    };
    using O = BackupEngineScanOutcomeCondition;
    TessellariumInternetUsageState open;
    TessellariumInternetUsageState metered;
    // A connection marked expensive stands for metered use; the rest of the state keeps its
    // initial values.
    metered.isExpensive = true;
    // A scan that found no changes proves the backup current, so its newer time replaces the
    // backup's: T1 instead of 72 hours. With another outcome the old backup counts and is "Due".
    // One full day still passes as "OK". If the engine is paused or the connection metered, an old
    // backup is "Stale" instead. Manifests without a known time give "Saved".
    const std::vector<Case> cases{
        {"backup two hours ago", 1, 2h, std::nullopt, O::none, 1, false, open, "OK T2"},
        {"unchanged scan counts", 1, 72h, 1h, O::completedWithoutFilesystemChanges, 1, false, open, "OK T1"},
        {"other scan outcome", 1, 72h, 1h, O::other, 1, false, open, "Due"},
        {"exactly one day", 1, 24h, std::nullopt, O::none, 1, false, open, "OK T24"},
        {"never", 0, std::nullopt, std::nullopt, O::none, 0, false, open, "Never"},
        {"saved", 1, std::nullopt, std::nullopt, O::none, 2, false, open, "Saved"},
        {"paused and old", 1, 48h, std::nullopt, O::none, 1, true, open, "Stale"},
        {"metered and old", 1, 48h, std::nullopt, O::none, 1, false, metered, "Stale"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        BackupEngineLiveState e;
        if (c.backupAgo)
            e.lastBackupFinishedAt = kNow - *c.backupAgo;
        if (c.scanAgo)
            e.lastScanFinishedAt = kNow - *c.scanAgo;
        e.lastScanOutcomeCondition = c.outcome;
        e.manifestCount = c.manifests;
        e.isEnginePaused = c.paused;
        // The times reach the text only through the injected formatter and kNow, so no case
        // depends on when the test runs.
        const TessellariumScheduleInputs in{c.folders, e, std::nullopt, 0, c.folders > 0, c.internet, kNow};
        EXPECT_EQ(lastProtectionText(in, timeOfDay), c.expected);
    }
    BackupEngineLiveState e;
    // A planned time that has already passed is shown like a future one, through the formatter and
    // with no special word.
    e.nextScheduledBackupAt = kNow - 3h;
    const TessellariumInternetUsageState internet;
    // A stored time is not enough: with the fifth input false the text is "Not set", and the same
    // time appears as soon as it is true.
    EXPECT_EQ(nextCheckText({1, e, std::nullopt, 0, false, internet, kNow}, timeOfDay), "Not set");
    EXPECT_EQ(nextCheckText({1, e, std::nullopt, 0, true, internet, kNow}, timeOfDay), "T3");
    // Pausing hides the planned time, although it is still stored.
    e.isEnginePaused = true;
    EXPECT_EQ(nextCheckText({1, e, std::nullopt, 0, true, internet, kNow}, timeOfDay), "Paused");
}

TEST(ControlWindowStateTest, TheStoreSectionsHelpAndToggle)
{
    TessellariumConsumerWindowStateStore store;
    // The initial state that the steps below build on: one store is used all the way through, so
    // their order matters.
    EXPECT_TRUE(store.isGuidedSetupFocused.get());
    EXPECT_FALSE(store.isLowerIslandExpanded.get());
    EXPECT_EQ(store.expandedSection.get(), TessellariumConsumerExpansion::none);
    EXPECT_TRUE(store.sourceSearchText.get().empty());
    EXPECT_FALSE(store.selectedSeedArchivePath.get());

    // Both panels are opened first, so that the checks after the call prove it closes them and do
    // not just see their initial values.
    store.isSourceManagerPresented.set(true);
    store.isRecoverySeedEntryPresented.set(true);
    store.showActionsSection(true);
    EXPECT_TRUE(store.isLowerIslandExpanded.get());
    EXPECT_TRUE(store.isGuidedSetupFocused.get());
    EXPECT_EQ(store.expandedSection.get(), TessellariumConsumerExpansion::actions);
    EXPECT_FALSE(store.isSourceManagerPresented.get());
    EXPECT_FALSE(store.isRecoverySeedEntryPresented.get());

    store.isSeedRecoveryPanelPresented.set(true);
    store.isStoredProtectionChangeUnlocked.set(true);
    // Choosing the section that is already open changes nothing, so the recovery panel stays.
    store.selectSection(TessellariumConsumerExpansion::actions);
    EXPECT_TRUE(store.isSeedRecoveryPanelPresented.get());
    // Moving to another section closes the recovery panel and withdraws the unlock for changing
    // stored protection, so the unlock cannot carry over to a later visit. The sources section
    // also opens the source manager.
    store.selectSection(TessellariumConsumerExpansion::sources);
    EXPECT_TRUE(store.isSourceManagerPresented.get());
    EXPECT_FALSE(store.isSeedRecoveryPanelPresented.get());
    EXPECT_FALSE(store.isStoredProtectionChangeUnlocked.get());
    // The exclusions belong to the source manager: leaving for another section folds them in as
    // well as closing the manager.
    store.areSourceExclusionsExpanded.set(true);
    store.selectSection(TessellariumConsumerExpansion::restore);
    EXPECT_FALSE(store.isSourceManagerPresented.get());
    EXPECT_FALSE(store.areSourceExclusionsExpanded.get());

    // The island is open at this point, so the toggle closes it, and it also resets the section to
    // none.
    toggleLowerIsland(store);
    EXPECT_FALSE(store.isLowerIslandExpanded.get());
    EXPECT_EQ(store.expandedSection.get(), TessellariumConsumerExpansion::none);
    // The hint names what a click would do, so the closed island offers to show and the open one
    // to hide.
    EXPECT_EQ(lowerIslandToggleHint(false).english, "Show Protected, Restore, and Actions.");
    EXPECT_EQ(lowerIslandToggleHint(true).english, "Hide the Tessellarium controls below.");

    // When the pointer moves between two neighbours, the new one may report its entry before the
    // old one reports its exit. An exit therefore clears the help only if it names the identifier
    // shown now.
    TessellariumIslandHelp help;
    help.set("status-title", "Title help", true);
    help.set("status-detail", "Detail help", true);
    help.set("status-title", "Title help", false);
    EXPECT_EQ(help.identifier(), "status-detail");
    EXPECT_EQ(help.text(), "Detail help");
    // This exit names the current identifier, so the text becomes empty.
    help.set("status-detail", "Detail help", false);
    EXPECT_FALSE(help.text());

    BackupEngineLiveState engine;
    TessellariumOperationGateState gate;
    EXPECT_TRUE(isIdleForUserAction({engine, gate, false}));
    // The engine and the gate are idle here, so the third input blocks the action by itself.
    EXPECT_FALSE(isIdleForUserAction({engine, gate, true}));
    // An operation that is merely waiting for its turn is enough to refuse another user action.
    gate.pendingForegroundKind = TessellariumOperationKind::backup;
    EXPECT_FALSE(isIdleForUserAction({engine, gate, false}));
}

TEST(CostDetailsPresentationTest, MonthlyCostRenewalAndMaintenanceTexts)
{
    const auto english = TessellariumLanguage::english;
    // The amount is in millionths of a dollar: 1,234,567 is $1.234567, shown with four decimals as
    // $1.2346, while a whole amount keeps two. The text passed in decides the form: one without an
    // amount stays as it is, and a leading "≥" is kept.
    EXPECT_EQ(monthlyCostChipText("$1.23", 1'234'567, english), "$1.2346");
    EXPECT_EQ(monthlyCostChipText("$2.00", 2'000'000, english), "$2.00");
    EXPECT_EQ(monthlyCostChipText("Estimating", 5'000'000, english), "Estimating");
    EXPECT_EQ(monthlyCostChipText("\u2265 $3", 3'000'000, english), "\u2265 $3.00");

    using State = TessellariumStorageRenewalPresentation::State;
    // The expected date follows from 1200: 1200 - 144 = 1056, which is 56 blocks after 1000, and
    // at 600 s each that is 33,600 s. For 1100 the same sum gives 956, which already lies behind.
    auto renewal = makeStorageRenewalPresentation(1000, {1200, 1100}, 144, kNow);
    EXPECT_EQ(renewal.state, State::scheduled);
    EXPECT_EQ(renewal.estimatedDate, kNow + 33'600s);
    // rfind with position 0 tests only the start of the text. The date after it depends on the
    // locale and is left open.
    EXPECT_EQ(renewal.statusText.rfind("Around ", 0), 0u);
    // Shown in Japanese, the date is the presentation locale's month and day, not the English one.
    {
        TessellariumLocaleEnvironment japan;
        japan.preferredLanguages = {"ja-JP"};
        japan.currentLocale = "ja_JP";
        const auto shown = localizedStorageRenewalPresentation(renewal, TessellariumLanguage::japanese, japan);
        // The expected date comes from the shared formatter, so the test does not fix the exact
        // spelling. The check for the month sign just below makes sure that the formatter did not
        // fall back to English, which would make the later checks meaningless.
        const auto date = formatMonthDay(*renewal.estimatedDate, TessellariumLanguage::japanese, japan);
        EXPECT_NE(date.find("月"), std::string::npos) << date;
        EXPECT_NE(shown.statusText.find(date), std::string::npos) << shown.statusText;
        EXPECT_NE(shown.helpText.find(date), std::string::npos) << shown.helpText;
        // "Around " has 7 characters, so substr(7) is the English date alone. It must not survive
        // in the Japanese text.
        EXPECT_EQ(shown.statusText.find(renewal.statusText.substr(7)), std::string::npos) << shown.statusText;
        const auto now = localizedStorageRenewalPresentation(makeStorageRenewalPresentation(5, {100}, 144, kNow),
                                                             TessellariumLanguage::english);
        EXPECT_EQ(now.statusText, "Renewing now");
    }
    // 100 - 144 is below 5, so the moment to renew has already passed and no date is estimated.
    EXPECT_EQ(makeStorageRenewalPresentation(5, {100}, 144, kNow).state, State::renewingNow);
    EXPECT_EQ(makeStorageRenewalPresentation(std::nullopt, {1200}, 144, kNow).state, State::calculating);
    // The largest 64-bit number of blocks cannot be multiplied by 600 s without overflow. The
    // result has to be "calculating" and not a wrapped date.
    EXPECT_EQ(makeStorageRenewalPresentation(0, {std::numeric_limits<std::int64_t>::max()}, 0, kNow).state,
              State::calculating);

    // Storage amounts keep their quanta and unit and take the presentation locale's separators.
    {
        // 12,345,600,000,000 bytes are 12345.6 decimal GB. The base text has no grouping sign; the
        // locale adds it later, which gives "12.345,6 GB" in Spanish.
        const auto amounts = makeConsumerStorageAmountPresentation(12'345'600'000'000, 12'345'600'000'000, 0, 0, 0, 0);
        EXPECT_EQ(amounts.totalText, "12345.6 GB");
        TessellariumLocaleEnvironment spain;
        spain.preferredLanguages = {"es-ES"};
        spain.currentLocale = "es_ES";
        const auto shown = localizedStorageAmountPresentation(amounts, TessellariumLanguage::spanish, spain);
        EXPECT_EQ(shown.totalText, "12.345,6 GB");
        EXPECT_EQ(shown.storedText, "12.345,6 GB");
        // An amount of zero keeps the unit and the one decimal of the other amounts, so the
        // figures can be compared at a glance.
        EXPECT_EQ(shown.freeReservedText, "0,0 GB");
        // Localizing changes the texts only. The quanta have to stay equal, or the segments would
        // no longer match the numbers beside them.
        EXPECT_EQ(shown.segmentDisplayQuanta, amounts.segmentDisplayQuanta);
        // Amounts below one kilobyte are whole bytes, with no decimal for the locale to touch.
        const auto bytes = makeConsumerStorageAmountPresentation(999, 999, 0, 0, 0, 0);
        EXPECT_EQ(localizedStorageAmountPresentation(bytes, TessellariumLanguage::spanish, spain).totalText, "999 B");
    }
    // No planned time and a time that has come are different things: the first reads "When
    // needed", the second waits for an idle app.
    EXPECT_EQ(nextMaintenanceText(std::nullopt, kNow, english), "When needed");
    EXPECT_EQ(nextMaintenanceText(kNow, kNow, english), "When app is idle");

    EXPECT_EQ(confirmationDialogs().size(), 5u);
    // The dialogs are read by position, so a new one placed before these would shift what is being
    // checked.
    EXPECT_EQ(confirmationDialogs()[2].confirm.english, "Continue");
    EXPECT_FALSE(confirmationDialogs()[1].isDestructive);
}

// The readiness dots and the colour of the status word follow the daemon one stage at a time; while the
// worker accounts' readiness is unknown the word takes the activity's colour.
TEST(TransferActivityRowTest, ReadinessChipAndStatusToneFollowTheDaemon)
{
    using Tone = TessellariumZiz3OreveStatusTone;
    // Each builder below takes the state of the one before and adds the next stage. A case thus
    // differs from its neighbour by one step, and a change in an early stage reaches all the later
    // ones.
    const auto running = [] {
        RenterdLiveState d;
        d.isProcessRunning = true;
        return d;
    };
    const auto answering = [&] {
        auto d = running();
        d.isApiResponsive = true;
        return d;
    };
    const auto synced = [&] {
        auto d = answering();
        d.isConsensusSynced = true;
        return d;
    };
    const auto funded = [&] {
        auto d = synced();
        // Balances are decimal strings. "1" is the smallest amount that is not zero, so any
        // spendable balance at all counts as funded.
        d.walletSpendableBalanceHastings = "1";
        return d;
    };
    const auto ready = [&] {
        auto d = funded();
        d.goodContractCount = 30;
        // Accounts count only once their readiness is known. All three fields are set, so that the
        // cases below can spoil one at a time.
        d.isUploadWorkerAccountReadinessKnown = true;
        d.uploadWorkerAccountTotalCount = 20;
        d.uploadWorkerAccountReadyCount = 20;
        return d;
    };
    // The reference count is the sum of the present and the missing objects, which keeps the
    // totals consistent. An empty minimum stands for a health that could not be given.
    const auto withHealth = [&](std::int64_t present, std::int64_t missing, std::optional<double> minimum) {
        auto d = ready();
        d.protectedObjectHealthCalculatedAt = kNow;
        d.isProtectedObjectReferenceSetComplete = true;
        d.protectedObjectReferenceCount = present + missing;
        d.protectedObjectPresentCount = present;
        d.protectedObjectMissingCount = missing;
        d.protectedObjectMinimumHealth = minimum;
        return d;
    };
    auto sealed = funded();
    sealed.isCampaignCleanupRecoverySealSuspended = true;
    auto unknownAccounts = ready();
    // The counts stay at 20 of 20 and only the flag is withdrawn, so the case shows that counts
    // are not trusted while readiness is unknown.
    unknownAccounts.isUploadWorkerAccountReadinessKnown = false;
    auto fewAccounts = ready();
    // 2 of 20 accounts with known readiness is a warning, while unknown readiness takes the
    // activity's colour.
    fewAccounts.uploadWorkerAccountReadyCount = 2;
    auto notAnAmount = synced();
    // The confirmed balance does not parse as a number. It has to count as no money at all, and
    // not as the 12 it starts with.
    notAnAmount.walletConfirmedBalanceHastings = "12abc";

    struct Case {
        const char* name;
        RenterdLiveState daemon;
        std::size_t folders;
        TessellariumReadinessChip chip;
        Tone tone;
    };
    // An empty wallet is an alert only if there are folders to protect; the chip is the same
    // either way. From "ready" on, the health of the protected objects moves the chip alone and
    // the tone stays ready. Missing objects pull the chip back to 3 even with a minimum health of
    // 1.5, and an unknown minimum is "Repair urgent".
    const std::vector<Case> cases{
        {"stopped", RenterdLiveState{}, 1, {1, "Offline"}, Tone::warning},
        {"running, API silent", running(), 1, {2, "Starting"}, Tone::warning},
        {"answering, not synced", answering(), 1, {3, "Responsive"}, Tone::warning},
        {"synced, empty wallet, folders", synced(), 1, {4, "Credits needed"}, Tone::alert},
        {"synced, empty wallet, no folder", synced(), 0, {4, "Credits needed"}, Tone::activity},
        {"a balance that is no amount", notAnAmount, 2, {4, "Credits needed"}, Tone::alert},
        {"cleanup seal", sealed, 1, {4, "Cleanup finishing"}, Tone::activity},
        {"funded, no contracts", funded(), 1, {4, "Preparing storage"}, Tone::activity},
        {"account readiness unknown", unknownAccounts, 1, {4, "Preparing storage"}, Tone::activity},
        {"too few ready accounts", fewAccounts, 1, {4, "Preparing storage"}, Tone::warning},
        {"ready, health not calculated", ready(), 1, {4, "Checking"}, Tone::ready},
        {"ready and healthy", withHealth(3, 0, 1.5), 1, {5, "Connected"}, Tone::ready},
        {"ready, degraded", withHealth(3, 0, 0.5), 1, {5, "Repairing"}, Tone::ready},
        {"ready, incomplete", withHealth(3, 0, std::nullopt), 1, {4, "Repair urgent"}, Tone::ready},
        {"ready, missing objects", withHealth(2, 1, 1.5), 1, {3, "Protection issue"}, Tone::ready},
    };
    for (const auto& c : cases) {
        // The chip depends on the daemon alone. The folder count goes only to the tone.
        EXPECT_EQ(ziz3OreveReadinessChip(c.daemon), c.chip) << c.name;
        EXPECT_EQ(ziz3OreveStatusTone(c.daemon, c.folders), c.tone) << c.name;
    }
}

TEST(ProtectionEditorPresentationTest, ItemsSearchAndRows)
{
    using Editor = TessellariumProtectionEditorModel;
    // Only exactly one takes the singular, so zero reads "items". The placeholder stays in the
    // format, to be filled in once the text has been translated.
    EXPECT_EQ(Editor::itemCountFormat(1), "%@ item");
    EXPECT_EQ(Editor::itemCountFormat(0), "%@ items");
    // With the second argument true, the search field appears between 3 and 4, so a short list is
    // not cluttered with it.
    EXPECT_FALSE(Editor::showsSearchField(Editor::protectedItemCount(3, true)));
    EXPECT_TRUE(Editor::showsSearchField(Editor::protectedItemCount(4, true)));
    // Zero means that nothing is protected yet. With 3 protected items an empty list can only be
    // the result of the search, so the text says so.
    EXPECT_EQ(Editor::emptyListText(0), "Choose a quick option or folder");
    EXPECT_EQ(Editor::emptyListText(3), "No protected items match this search");

    const std::vector<BackupEngineSourceFolder> folders{{UUID::random(), "/Users/me/Work/2024"},
                                                        {UUID::random(), "/Users/me/Pictures"}};
    // The query is trimmed, including line breaks and tabs, and compared without regard to case
    // with the whole path, so "me" finds both folders through their parent. An empty query matches
    // all.
    for (const auto& [query, count] : std::vector<std::pair<std::string, std::size_t>>{
             {"work", 1}, {"2024", 1}, {" \n pictures \t", 1}, {"me", 2}, {"", 2}, {"music", 0}})
        EXPECT_EQ(Editor::filteredSourceFolders(folders, query).size(), count) << query;
    // The entry is searched by its English name, without regard to case. If it is not selected it
    // stays hidden, even for an empty query.
    EXPECT_TRUE(Editor::isCommonDocumentsShown(true, "documents"));
    EXPECT_FALSE(Editor::isCommonDocumentsShown(true, "Dokumente"));
    EXPECT_FALSE(Editor::isCommonDocumentsShown(false, ""));

    // The limit is 42 characters including the slash. At 43 the path is cut to "..." and its last
    // 34 characters, because the end of a path tells more than its start.
    const std::string path42 = "/" + std::string(41, 'a');
    const std::string path43 = "/" + std::string(42, 'b');
    EXPECT_EQ(Editor::shortenedPath(path42), path42);
    EXPECT_EQ(Editor::shortenedPath(path43), "..." + std::string(34, 'b'));

    BackupEngineProtectionSourceSelection selection;
    // The root has no last component to use as a title, so the path itself has to serve.
    const BackupEngineSourceFolder root{UUID::random(), "/"};
    EXPECT_EQ(Editor::folderTitle(root, selection, "/home/ana"), "/");
    EXPECT_EQ(Editor::folderDetail(root, selection, "/home/ana"), "/");
    // The presets give the folders that they stand for a name of their own: the root and the home
    // folder lose their path titles.
    selection.presets = {BackupEngineProtectionSourcePreset::myMacFiles, BackupEngineProtectionSourcePreset::allPersonalFiles};
    EXPECT_EQ(Editor::folderTitle(root, selection, "/home/ana"), "My Mac");
    EXPECT_EQ(Editor::folderTitle({UUID::random(), "/home/ana"}, selection, "/home/ana"), "My Mac User");
    // The home recorded with the preset wins over the one passed in. /home/ana is then an ordinary
    // folder and is titled by its last component.
    selection.presetHomePath = "/home/bea";
    EXPECT_EQ(Editor::folderTitle({UUID::random(), "/home/ana"}, selection, "/home/ana"), "ana");
    // A path of 56 characters is shown whole. The next one has 3 + 54 = 57 and is reduced to the
    // name of the folder.
    const std::string path56 = "/" + std::string(55, 'c');
    const std::string path57 = "/x/" + std::string(54, 'd');
    EXPECT_EQ(Editor::folderDetail({UUID::random(), path56}, selection, "/home/ana"), path56);
    EXPECT_EQ(Editor::folderDetail({UUID::random(), path57}, selection, "/home/ana"),
              "Protected folder: " + std::string(54, 'd'));

    // Commas, semicolons and spaces all separate, and empty pieces vanish. Dots, case and
    // duplicates are kept, since the engine normalises the pieces afterwards.
    EXPECT_EQ(Editor::splitExtensionInput("zip, .tmp;DMG"), (std::vector<std::string>{"zip", ".tmp", "DMG"}));
    EXPECT_EQ(Editor::splitExtensionInput("zip zip").size(), 2u);
    EXPECT_TRUE(Editor::splitExtensionInput(",,,").empty());
    // The slash at the end must not produce an empty title.
    EXPECT_EQ(Editor::customPathTitle("/data/logs/"), "logs");
}

TEST(ProtectionEditorPresentationTest, ExclusionPresetsAndOlderExclusions)
{
    using Editor = TessellariumProtectionEditorModel;
    using E = BackupEngineOptionalSourceExclusion;
    BackupEngineProtectionSourceSelection selection;
    EXPECT_EQ(Editor::exclusionCount(selection), 0u);
    // Zero has a word of its own and needs no number.
    EXPECT_EQ(Editor::exclusionSummaryFormat(0), "None");
    // The count agrees with "exclusions" in the shipped tables: one form for one, another for more.
    const TessellariumLocaleEnvironment spain{{"es-ES"}, "es_ES"};
    const TessellariumLocaleEnvironment brazil{{"pt-BR"}, "pt_BR"};
    // The language chooses the words and the environment chooses the number signs, so English with
    // a Spanish environment still says "selected".
    const struct {
        std::size_t count;
        TessellariumLanguage language;
        TessellariumLocaleEnvironment env;
        std::string shown;
    } summaries[] = {
        {1, TessellariumLanguage::spanish, spain, "1 seleccionada"},
        {2, TessellariumLanguage::spanish, spain, "2 seleccionadas"},
        {1, TessellariumLanguage::brazilianPortuguese, brazil, "1 selecionada"},
        {1200, TessellariumLanguage::brazilianPortuguese, brazil, "1.200 selecionadas"},
        {1, TessellariumLanguage::english, spain, "1 selected"},
        {3, TessellariumLanguage::english, spain, "3 selected"},
    };
    // The count is used twice: it picks the format, which carries singular or plural, and is then
    // grouped by locale before it is filled in, so 1200 becomes "1.200".
    for (const auto& summary : summaries)
        EXPECT_EQ(localizedFormattedString(
                      Editor::exclusionSummaryFormat(summary.count), summary.language, Bundle::main(),
                      {formatWholeDecimal(std::to_string(summary.count), summary.language, summary.env)},
                      summary.env),
                  summary.shown)
            << summary.count;

    // This exclusion is one part of what the first preset covers, so its row is partial and not
    // on, while the second row stays off.
    selection.optionalExclusions = {E::tessellariumData};
    auto rows = Editor::presetRows(selection);
    EXPECT_EQ(rows[0].state, Editor::PresetState::partial);
    EXPECT_EQ(rows[1].state, Editor::PresetState::off);
    EXPECT_EQ(Editor::exclusionCount(selection), 1u);

    // No preset covers either of these two, so the active count is 0 and they would be invisible
    // in the preset rows. The list of older exclusions returns them in display order, not in the
    // order written here.
    selection.optionalExclusions = {E::virtualMachines, E::timeMachineBackups};
    EXPECT_EQ(Editor::activePresetCount(selection), 0u);
    EXPECT_EQ(Editor::olderConfiguredExclusions(selection), (std::vector<E>{E::timeMachineBackups, E::virtualMachines}));
    // With every exclusion configured and presets chosen, the older ones are the six no exclusion preset
    // stands for, in the engine's display order.
    {
        auto every = selection;
        every.presets = {BackupEngineProtectionSourcePreset::myMacFiles, BackupEngineProtectionSourcePreset::chooseFolders};
        every.optionalExclusions.clear();
        for (const auto exclusion : optionalExclusionDisplayOrder({}))
            every.optionalExclusions.insert(exclusion);
        // Of the 11 exclusions the 6 listed below are the older ones, which leaves 5 that the
        // presets stand for. A newly added exclusion stops the test here, so that it has to be put
        // in one of the two groups.
        ASSERT_EQ(every.optionalExclusions.size(), 11u);
        EXPECT_EQ(Editor::olderConfiguredExclusions(every),
                  (std::vector<E>{E::userLibraryAndAppData, E::timeMachineBackups, E::cloudOnlyPlaceholders,
                                  E::virtualMachines, E::developerBuildData, E::largeGeneratedFiles}));
    }
    selection.customExclusionPaths = {"/a/b"};
    selection.customExcludedFileExtensions = {"zip", "tmp"};
    // The count adds all kinds: 2 optional exclusions, 1 path and 2 extensions make 5.
    EXPECT_EQ(Editor::exclusionCount(selection), 5u);
    EXPECT_EQ(Editor::exclusionScopeLabel(E::cloudOnlyPlaceholders), "File state");
}

namespace {

// Takes the place of the file dialog. Answers are used up in order, one for each request, and the
// completion runs before the call returns, so a test can check the result on the next line.
struct ScriptedChooser final : TessellariumItemChooser {
    std::vector<std::vector<std::filesystem::path>> answers;
    int asked = 0;
    void chooseItems(bool, Completion completion) override { answer(std::move(completion)); }
    void chooseExclusionItems(Completion completion) override { answer(std::move(completion)); }
    void answer(Completion completion)
    {
        // Counted before the cancel check, so a cancelled request is still seen as asked.
        ++asked;
        // Cancelling means that the completion is not called at all, which is not the same as
        // calling it with an empty list.
        if (answers.empty())
            return; // cancelled
        auto next = answers.front();
        // The answer is removed before the completion runs, so a completion that asks again would
        // get the next answer and not the same one.
        answers.erase(answers.begin());
        completion(next);
    }
};

// The least the engine needs from its surroundings: a program folder inside the temporary
// directory, and a write boundary call that does nothing.
struct EditorEngineEnvironment final : BackupEngineControllerEnvironment {
    std::filesystem::path program;
    std::optional<std::filesystem::path> programFolder() override { return program; }
    void setZiraWriteBoundaryOpen(bool) override {}
};

// Runs the editor against a real engine controller with settings in memory, so the tests see what
// the engine stores and not only what the editor says. The engine is given the settings, the
// freeze gate and the coordinator by reference, so those have to outlive it.
struct ProtectionEditorActions : ::testing::Test {
    test::TemporaryDirectory folder;
    test::MemorySettings settings;
    std::shared_ptr<EditorEngineEnvironment> environment = std::make_shared<EditorEngineEnvironment>();
    std::unique_ptr<TessellariumOwnerMutationFreezeGate> freeze;
    TessellariumMaintenanceCoordinator coordinator;
    std::unique_ptr<BackupEngineController> engine;
    std::shared_ptr<ScriptedChooser> chooser = std::make_shared<ScriptedChooser>();
    std::vector<std::string> logged;
    std::unique_ptr<TessellariumProtectionEditorModel> editor;

    void SetUp() override
    {
        environment->program = folder.path() / "Tessellarium";
        std::filesystem::create_directories(environment->program);
        // The gate watches a path that nothing in this fixture creates.
        freeze = std::make_unique<TessellariumOwnerMutationFreezeGate>(folder.path() / "no-marker");
        engine = std::make_unique<BackupEngineController>(settings, environment, *freeze, coordinator, true);
        editor = std::make_unique<TessellariumProtectionEditorModel>(
            *engine, [this](const std::string& source, const std::string& kind, const std::string& message) {
                // The three parts are joined with bars, so a test can compare source and kind as a
                // prefix and leave the detail of the message open.
                logged.push_back(source + "|" + kind + "|" + message);
            },
            chooser);
    }
    void TearDown() override
    {
        // The editor refers to the engine and goes first. The coordinator is cancelled once the
        // engine is gone, and the event loop is drained last, so that callbacks still queued run
        // while the rest of the fixture exists.
        editor.reset();
        engine.reset();
        coordinator.cancelAll();
        test::drainEventLoop();
    }
};

} // namespace

TEST_F(ProtectionEditorActions, FoldersExclusionsAndExtensionsGoThroughTheEngine)
{
    const auto photos = folder.path() / "photos";
    std::filesystem::create_directories(photos / "cache");
    std::ofstream(photos / "notes.txt") << "n";

    // Cancelled chooser: nothing changes.
    editor->selectQuickOption(BackupEngineProtectionSourcePreset::chooseFolders, false);
    // Shows that the chooser was really consulted; without it, an option that did nothing would
    // pass the next two checks as well.
    EXPECT_EQ(chooser->asked, 1);
    EXPECT_TRUE(engine->sourceFolders().get().empty());
    EXPECT_FALSE(editor->sourceSelectionMessage());

    chooser->answers = {{photos}};
    editor->selectQuickOption(BackupEngineProtectionSourcePreset::chooseFolders, false);
    // Asserted and not just expected, since the steps below need this folder for their exclusions.
    ASSERT_EQ(engine->sourceFolders().get().size(), 1u);
    EXPECT_EQ(editor->sourceSelectionMessage(), "Protected locations updated.");
    EXPECT_FALSE(editor->sourceSelectionMessageNeedsAttention());

    // An item outside every protected folder is refused, logged and leaves the exclusions as they were.
    chooser->answers = {{folder.path() / "elsewhere"}};
    editor->excludeFileOrFolder();
    EXPECT_EQ(editor->sourceSelectionMessage(),
              "Tessellarium could not add this exclusion. Check the selected path and try again.");
    EXPECT_TRUE(editor->sourceSelectionMessageNeedsAttention());
    // The size is asserted before the entry is read, and it also shows that the successful steps
    // so far logged nothing.
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_EQ(logged[0].rfind("Protected Items|error|Custom path exclusion failed: ", 0), 0u);
    EXPECT_TRUE(engine->protectionSourceSelection().get().customExclusionPaths.empty());

    chooser->answers = {{photos / "cache"}};
    editor->excludeFileOrFolder();
    EXPECT_EQ(editor->sourceSelectionMessage(), "Custom exclusion added.");
    // The refused path left no trace, so the accepted one is the only entry.
    EXPECT_EQ(engine->protectionSourceSelection().get().customExclusionPaths.size(), 1u);

    // Extensions: the pieces as typed, normalised by the engine; the count is of pieces submitted.
    editor->customExclusionExtensionsInput = "zip, .tmp;DMG zip";
    editor->addCustomExcludedExtensions();
    // The engine drops the leading dot, lowers the case, removes the second "zip" and sorts, so 4
    // pieces become 3 entries.
    EXPECT_EQ(engine->protectionSourceSelection().get().customExcludedFileExtensions,
              (std::vector<std::string>{"dmg", "tmp", "zip"}));
    // The message says 4 because it counts the pieces before duplicates are removed.
    EXPECT_EQ(editor->sourceSelectionMessage(), "4 file extensions excluded.");
    // The field is emptied only on success. After the refusal below it keeps "tar.gz", so the
    // entry can be corrected and not typed again.
    EXPECT_TRUE(editor->customExclusionExtensionsInput.empty());

    // Files are matched by their final extension, so an entry with a dot inside is refused as a
    // whole.
    editor->customExclusionExtensionsInput = "tar.gz";
    editor->addCustomExcludedExtensions();
    EXPECT_EQ(editor->sourceSelectionMessage(),
              "Tessellarium could not add these file extensions. Check the entries and try again.");
    EXPECT_EQ(editor->customExclusionExtensionsInput, "tar.gz");
    ASSERT_EQ(logged.size(), 2u);
    // The message shown to the user is general, while the log holds the engine's exact reason.
    EXPECT_NE(logged[1].find("Enter final file extensions such as zip, dmg, or tmp."), std::string::npos);

    // Presets: a partial one becomes fully on, a second toggle clears it.
    editor->toggleExclusionPreset(BackupEngineSourceExclusionPreset::temporaryFiles);
    EXPECT_TRUE(engine->protectionSourceSelection().get().optionalExclusions.contains(
        BackupEngineOptionalSourceExclusion::cachesLogsTemporaryTrash));
    editor->toggleExclusionPreset(BackupEngineSourceExclusionPreset::temporaryFiles);
    EXPECT_FALSE(engine->protectionSourceSelection().get().optionalExclusions.contains(
        BackupEngineOptionalSourceExclusion::cachesLogsTemporaryTrash));
    // Only one preset shows its details at a time: opening the second replaces the first.
    editor->showExclusionPresetDetails(BackupEngineSourceExclusionPreset::systemData);
    editor->showExclusionPresetDetails(BackupEngineSourceExclusionPreset::downloads);
    EXPECT_EQ(editor->expandedExclusionPreset, BackupEngineSourceExclusionPreset::downloads);

    editor->removeProtectedFolder(engine->sourceFolders().get().front());
    EXPECT_TRUE(engine->sourceFolders().get().empty());
}

TEST(DiagnosticsUnlockSequenceTest, LastTapsThenNextTapsWithinFifteenSecondsOpenTheWindowOnce)
{
    using Sequence = TessellariumDiagnosticsUnlockSequence;
    // A fixed start keeps the test off the real clock. Time moves only by what is added to it.
    const auto start = Clock::time_point(std::chrono::hours(1000));
    // Each case: taps as 'L' (Last) and 'N' (Next), one second apart unless a '+' adds 20 s first;
    // the positions of the taps that opened the window.
    struct Tapping {
        std::string taps;
        std::vector<std::size_t> opened;
    };
    // The runs are built from the class's own counts, so the cases keep their meaning if a count
    // changes.
    const std::string lastRun(Sequence::kLastClickCount, 'L');
    const std::string nextRun(Sequence::kNextClickCount, 'N');
    // The full gesture: the whole run of "Last" taps followed by the whole run of "Next" taps.
    const std::string gesture = lastRun + nextRun;
    // A case whose last tap opens the window.
    const auto opensAtEnd = [](std::string taps) {
        // The position is taken before the string is moved from. It is an index into the string,
        // so a '+' counts as a place too.
        const std::size_t last = taps.size() - 1;
        return Tapping{std::move(taps), {last}};
    };
    // An empty list means the window must stay closed throughout. Several cases come in pairs: the
    // first shows that a mistake spoils the gesture, the second that a full gesture after the same
    // mistake still opens the window, so nothing is left over from the failed attempt.
    const std::vector<Tapping> tappings{
        opensAtEnd(gesture),
        // Only "Last" taps never open it.
        {std::string(10, 'L'), {}},
        // One "Last" too many starts a new sequence with that tap.
        {"L" + gesture, {}},
        opensAtEnd(lastRun + gesture),
        // "Next" before the "Last" run is complete resets: the following "Next" taps do nothing.
        {lastRun.substr(1) + nextRun + "N", {}},
        // A "Last" tap after a "Next" tap restarts with that tap.
        {lastRun + "N" + gesture.substr(1), {}},
        opensAtEnd(lastRun + "N" + gesture),
        // After the 15 s window the late tap begins a new sequence.
        {lastRun + "+" + nextRun, {}},
        opensAtEnd(lastRun + "+" + gesture),
        // The gesture twice opens it twice and leaves the sequence empty each time.
        {gesture + gesture, {gesture.size() - 1, 2 * gesture.size() - 1}},
    };
    for (const auto& t : tappings) {
        // A new sequence for each case, so no tap carries over from the one before.
        Sequence sequence;
        auto at = start;
        std::vector<std::size_t> opened;
        for (std::size_t i = 0; i < t.taps.size(); ++i) {
            // A pause and not a tap: it moves the clock by 20 s, more than the 15 s allowed, and
            // the next tap adds its own second.
            if (t.taps[i] == '+') {
                at += 20s;
                continue;
            }
            at += 1s;
            if (sequence.advance(t.taps[i] == 'N', at)) {
                opened.push_back(i);
                // Opening has to leave the sequence equal to a new one. Otherwise a further "Next"
                // tap could open the window again.
                EXPECT_EQ(sequence, Sequence{}) << t.taps;
            }
        }
        EXPECT_EQ(opened, t.opened) << t.taps;
    }
    // Exactly 15 s after the first tap is still inside the window; a moment later is not.
    for (const auto& [last, opens] : std::vector<std::pair<std::chrono::milliseconds, bool>>{{15000ms, true}, {15001ms, false}}) {
        Sequence sequence;
        for (int i = 0; i < Sequence::kLastClickCount; ++i)
            sequence.advance(false, start);
        // Stops one short of the full run, so that the tap in the check below is the one that
        // completes it.
        for (int i = 0; i + 1 < Sequence::kNextClickCount; ++i)
            sequence.advance(true, start);
        EXPECT_EQ(sequence.advance(true, start + last), opens) << last.count();
    }
}
