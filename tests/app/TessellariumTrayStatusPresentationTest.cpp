// The tray's one status line and the protection age it reads, as tables of cases, and the snapshot the
// program's controller builds from its own published states.
#include "app/presentation/TessellariumTrayStatusPresentation.h"
#include "app/presentation/TessellariumOperationTexts.h"
#include "app/presentation/TessellariumZiz3OrevePreparationPresentation.h"
#include "core/Bundle.h"
#include "core/TessellariumConsumerMainCopy.h"
#include "core/TessellariumLanguageStore.h"
#include "engine/controller/BackupEngineLiveState.h"
#include "platform/TimeSource.h"
#include "platform/UserDefaults.h"
#include "tests/app/AppShellEngine.h"
#include "tests/app/PresentationDefaults.h"
#include "tests/support/FileContents.h"
#include "tests/support/UploadReadyLiveState.h"

#include <QLabel>
#include <QWidget>

#include <gtest/gtest.h>

#include <functional>

namespace tray_status_presentation_test {

using namespace tess;
using namespace std::chrono_literals;

namespace {

using Clock = std::chrono::system_clock;
using Tray = TessellariumTrayStatusPresentation;
using TrayState = Tray::State;
using TrayCondition = Tray::Condition;
using Color = Tray::ColorRole;
using Shape = Tray::Shape;
using Protection = TessellariumSourceProtectionPresentation;
using OpKind = TessellariumOperationKind;

using tess::test::kNow;
// The default protected folder. Its last path component, "Photos", is the name the expected
// sentences below use.
const std::string kPhotos = "/home/person/Photos";

// Builds the preparation presentation at the fixed test time and keeps only its visibility, so a
// check can vary the seed, the Recovery Lab and the daemon alone.
bool preparationShows(bool hasActiveSeed, bool isRecoveryLabRunning, const RenterdLiveState& daemon)
{
    return makeZiz3OrevePreparationPresentation(hasActiveSeed, isRecoveryLabRunning, daemon, kNow).isVisible;
}

// Every state the tray reads, starting from one folder backed up an hour ago with everything idle, the
// daemon ready and the internet unmetered.
struct World {
    // A case may set any field here except lastBackupFinishedAt, which make() overwrites from
    // confirmedAt.
    BackupEngineLiveState engine;
    bool pendingSnapshot = false;
    std::vector<std::string> folders{kPhotos};
    // One date feeds two inputs: the engine's last finished backup and the confirmation of each
    // folder. Empty means that nothing was ever backed up.
    std::optional<Clock::time_point> confirmedAt = kNow - 1h;
    TessellariumCommonDocumentsBackupLiveState documents;
    // None makes the tray fall back on the engine's own confirmation date.
    bool hasProtection = true;
    RenterdLiveState daemon;
    TessellariumInternetUsageState internet;
    TessellariumWarpRuntimeState warp;
    TessellariumOperationGateState gate;
    // Empty reaches the tray as a null pointer. A case that needs the lab emplaces it.
    std::optional<TessellariumRecoveryLabLiveState> lab;
    bool seedRecoverySubmitted = false;
    // Zero stands for a finished guided setup. Any other value is the step shown and also marks
    // the setup as incomplete, so the two inputs cannot disagree.
    int setupStep = 0;
    // Given directly rather than derived from the daemon, so a case can combine it with any daemon
    // state. The rule that derives it is checked through preparationShows further down.
    bool preparationVisible = false;

    // Readiness is set first, so a case only has to break the one daemon field it is about.
    World() { test::makeUploadReady(daemon); }

    // Turns the fields into the tray's inputs. It runs after the case's change, so the protection
    // is computed from the changed folders, dates and Common Documents state.
    Tray make()
    {
        // Written even when empty, which clears the engine's date for the cases with no backup
        // yet.
        engine.lastBackupFinishedAt = confirmedAt;
        std::map<std::string, Clock::time_point> confirmed;
        if (confirmedAt)
            for (const auto& folder : folders)
                confirmed[folder] = *confirmedAt;
        // Left empty when hasProtection is false. The tray then has only the engine's or the
        // Common Documents date to judge age by.
        std::optional<Protection> protection;
        if (hasProtection)
            protection = Protection::make(folders, confirmed, documents.isSourceEnabled,
                                          documents.lastSnapshotAt, documents.hasLoadedSnapshotState, kNow);
        // The lab pointer refers to this World's own member and now is the fixed test time, so the
        // same fields give the same status on each run.
        return Tray::make({.backupEngineLiveState = engine,
                           .pendingSnapshotExists = pendingSnapshot,
                           .sourceFolderCount = folders.size(),
                           .commonDocumentsLiveState = documents,
                           .sourceProtection = protection,
                           .renterdLiveState = daemon,
                           .internetUsageState = internet,
                           .warpRuntimeState = warp,
                           .operationGateState = gate,
                           .recoveryLabLiveState = lab ? &*lab : nullptr,
                           .isSeedRecoverySubmitted = seedRecoverySubmitted,
                           .setupStepNumber = setupStep,
                           .isZiz3OrevePreparationVisible = preparationVisible,
                           .isGuidedSetupComplete = setupStep == 0,
                           .now = kNow});
    }
};

// Only Common Documents protects: no folders, its snapshots loaded and its storage found.
void onlyCommonDocuments(World& w, std::optional<Clock::time_point> lastSnapshot)
{
    // A case that wants a different Common Documents state must call this helper first and
    // override afterwards, since it sets the loaded flag, the storage condition and the snapshot
    // date itself.
    w.folders.clear();
    w.confirmedAt.reset();
    w.documents.isSourceEnabled = true;
    w.documents.hasLoadedSnapshotState = true;
    // Storage counts as found under this condition. With checking or unavailable the tray reports
    // the storage before it looks at any age.
    w.documents.availabilityCondition = TessellariumCommonDocumentsAvailabilityCondition::testStorage;
    w.documents.lastSnapshotAt = lastSnapshot;
}

// Marks the link as expensive and leaves the usage policy at its default, so the connection is the
// only thing holding transfers back.
void metered(World& w)
{
    w.internet.isExpensive = true;
}

// Takes the sentence from the usage state itself. The table then checks where the tray places it
// and does not pin its wording.
std::string meteredSentence()
{
    World w;
    metered(w);
    return w.internet.statusDescription();
}
// Must stay below kPhotos: building it creates a World, whose folder list copies kPhotos, and
// objects at namespace scope in one file are initialized in the order they are defined.
const std::string kMeteredSentence = meteredSentence();

} // namespace

// Each case changes a fresh default World and states the whole status expected. Where a case sets
// two competing states, the expected text shows which rule comes first, so reordering the rules
// breaks such a case.
TEST(TrayStatusPresentationTest, TheFirstRuleThatAppliesGivesTheStatus)
{
    // Filled by position in the table, so a new field belongs at the end with a default; inserted
    // earlier it would shift the values of the existing rows.
    struct Case {
        const char* name;
        // Applied to a new World before make(). It receives the fields and not the finished
        // status, so the case goes through the real rules.
        std::function<void(World&)> change;
        TrayState state;
        TrayCondition condition;
        std::string title;
        std::string detail;
        Color color;
        // The default fits a status with nothing running. A row with an operation names the half
        // ball, and must then also spell out inProgress, because the values are positional.
        Shape shape = Shape::fullBall;
        bool inProgress = false;
        bool paused = false;
    };
    // A plain engine failure. Its text is not expected in any row: the status gives a general
    // sentence with what to do next in place of the engine's own words.
    const auto failed = [](World& w) { w.engine.lastErrorDescription = "The upload failed."; };
    const auto general = TrayCondition::general;
    // Rows with [&] hold a reference to the lambda above, so the table must not outlive this test
    // body.
    const std::vector<Case> cases = {
        {"all current", [](World&) {}, TrayState::healthy, general, "Backup current", "Protected in Ziz3 Oreve.",
         Color::green},

        // Issues, only while nothing runs.
        {"backup issue", failed, TrayState::majorFault, TrayCondition::backupIssue, "Backup issue",
         "Tessellarium could not finish the last backup. Try Scan now.", Color::red},
        {"a readiness block that has cleared",
         [](World& w) { w.engine.lastErrorDescription = "Ziz3 Oreve is not ready for backup operations."; },
         TrayState::healthy, general, "Backup current", "Protected in Ziz3 Oreve.", Color::green},
        {"a readiness block while the daemon is still not ready",
         [](World& w) {
             // The same text as in the row before, where a ready daemon makes it outdated and the
             // status is healthy. The text alone therefore does not decide; the daemon's present
             // readiness does.
             w.engine.lastErrorDescription = "Ziz3 Oreve is not ready for backup operations.";
             // Zero good contracts takes away the readiness World started with, so the recorded
             // block still holds.
             w.daemon.goodContractCount = 0;
         },
         TrayState::majorFault, TrayCondition::backupIssue, "Backup issue",
         "Tessellarium could not finish the last backup. Try Scan now.", Color::red},
        {"a backup issue behind a maintenance the gate shows",
         [&](World& w) {
             failed(w);
             // No customer text is set, so the detail is the kind's own sentence counted as "1 of
             // 1:".
             w.gate.activeKind = OpKind::storageMaintenance;
         },
         TrayState::optimizing, general, "Maintaining", "1 of 1: Checking protected storage.", Color::green,
         Shape::halfBall, true},
        {"a backup issue while the Recovery Lab runs",
         [&](World& w) {
             failed(w);
             // emplace() creates the lab state and returns it, so only the running flag differs
             // from the defaults. An idle lab would leave the failure on show.
             w.lab.emplace().isRunning = true;
         },
         TrayState::restoring, general, "Recovering", "Recovering Tessellarium data.", Color::green, Shape::halfBall,
         true},
        {"a backup issue while a seed recovery is submitted",
         [&](World& w) {
             failed(w);
             // The submission alone is enough to hide the failure; neither the gate nor the engine
             // reports any work here.
             w.seedRecoverySubmitted = true;
         },
         TrayState::restoring, general, "Recovering", "Recovering Tessellarium data.", Color::green, Shape::halfBall,
         true},
        {"a backup issue while Zira warps",
         [&](World& w) {
             failed(w);
             w.warp.isWarping = true;
         },
         TrayState::backingUp, general, "Warping", "Protecting selected files with Zira.", Color::green,
         Shape::halfBall, true},
        {"a backup issue while Common Documents backs up",
         [&](World& w) {
             failed(w);
             w.documents.isRunningBackup = true;
         },
         TrayState::backingUp, general, "Common Documents", "Protecting Common Documents.", Color::green,
         Shape::halfBall, true},
        {"Common Documents issue",
         [](World& w) {
             // No snapshot date is set, so the enabled source would also count as not backed up.
             // The failure is reported ahead of that.
             w.documents.isSourceEnabled = w.documents.hasLoadedSnapshotState = true;
             w.documents.lastErrorDescription = "The snapshot could not be written.";
         },
         TrayState::majorFault, TrayCondition::commonDocumentsIssue, "Common Documents issue",
         "Common Documents needs attention. Review Restore or try Scan now.", Color::red},
        {"an automatic retry pending", [](World& w) { w.engine.isAutomaticBackupRetryPending = true; },
         TrayState::warning, general, "Backup waiting", "Tessellarium will retry automatically.", Color::yellow},
        // A pass that stopped with its flow's files left (a file changed, the daemon restarted) waits for
        // the retry: nothing uploads until it runs, so the status does not say that it does.
        {"an automatic retry pending with the stopped flow's files left",
         [](World& w) {
             // Only the pending retry and the leftovers are set, and no running flag. Leftover
             // counts with a session date must not be read as an upload.
             w.engine.isAutomaticBackupRetryPending = true;
             w.engine.currentFlowSessionStartedAt = kNow - 1min;
             w.engine.currentFlowRemainingPayloadFileCount = 2;
             w.engine.currentFlowRemainingPayloadPartCount = 2;
         },
         TrayState::warning, general, "Backup waiting", "Tessellarium will retry automatically.", Color::yellow},

        // Operations.
        {"a restore queued behind a backup",
         [](World& w) {
             w.gate.activeKind = OpKind::backup;
             // The title names the waiting restore and not the backup that holds the gate, because
             // the restore is what the person asked for. A backup adds no words of its own to the
             // wait.
             w.gate.pendingForegroundKind = OpKind::backupRestore;
         },
         TrayState::restoring, general, "Restore queued", "Waiting. It will start automatically.", Color::green,
         Shape::halfBall, true},
        {"a restore queued behind a background maintenance without a customer text",
         [](World& w) {
             w.gate.activeKind = OpKind::storageMaintenance;
             // The background flag is what adds the running step to the sentence: "Waiting. " is
             // followed by the step's text, here the counted fallback because no customer text was
             // given.
             w.gate.isBackgroundMaintenance = true;
             w.gate.pendingForegroundKind = OpKind::backupRestore;
         },
         TrayState::restoring, general, "Restore queued", "Waiting. 1 of 1: Checking protected storage.",
         Color::green, Shape::halfBall, true},
        {"a Zira upload waiting for the gate", [](World& w) { w.gate.pendingForegroundKind = OpKind::warpUpload; },
         TrayState::backingUp, general, "Zira queued", "It will start automatically.", Color::green, Shape::halfBall,
         true},
        {"a Zira restore opening a file",
         [](World& w) {
             w.warp.isRestoring = true;
             // The stage picks the sentence. isRestoring alone says only that a restore runs,
             // while opening tells that the selected file is being opened.
             w.warp.presentationStage = TessellariumWarpPresentationStage::opening;
         },
         TrayState::restoring, general, "Restoring", "Opening the selected warped file.", Color::green,
         Shape::halfBall, true},
        {"Zira cache upkeep on a daemon still preparing",
         [](World& w) {
             w.warp.isMaintainingCache = true;
             // The missing contracts change only the color to yellow. The running work still gives
             // the state, the title and the detail.
             w.daemon.goodContractCount = 0;
         },
         TrayState::backingUp, general, "Updating", "1 of 1: Updating local Zira files.", Color::yellow,
         Shape::halfBall, true},
        {"a Common Documents restore with no folders",
         [](World& w) {
             onlyCommonDocuments(w, kNow - 1h);
             // With no folders, a running Common Documents operation is drawn in partial green,
             // not the full green used when folders are protected too.
             w.documents.isRestoring = true;
         },
         TrayState::restoring, general, "Common Documents restore", "Restoring Common Documents.",
         Color::partialGreen, Shape::halfBall, true},
        {"the engine restoring", [](World& w) { w.engine.isRestoring = true; }, TrayState::restoring, general,
         "Restoring", "Restoring selected files.", Color::green, Shape::halfBall, true},
        // The recovery from the seed installs through the engine's restore state; the person restored
        // nothing, so it is told as the recovery, during setup as after it.
        {"the engine restoring for a submitted seed recovery during setup",
         [](World& w) {
             w.engine.isRestoring = true;
             // Without this flag the same engine state reads "Restoring", as in the row above.
             w.seedRecoverySubmitted = true;
             // An unfinished setup would give "Step 3 of 5." if nothing ran, so this row also
             // fixes that a running recovery comes before the setup.
             w.setupStep = 3;
         },
         TrayState::restoring, general, "Recovering", "Recovering Tessellarium data.", Color::green, Shape::halfBall,
         true},
        {"the engine restoring while the gate shows the seed recovery",
         [](World& w) {
             w.engine.isRestoring = true;
             // The gate is a second way to recognize the recovery, for when no submission is
             // recorded in the controller's flag.
             w.gate.activeKind = OpKind::seedRecovery;
         },
         TrayState::restoring, general, "Recovering", "Recovering Tessellarium data.", Color::green, Shape::halfBall,
         true},
        {"a restore finished 1.5 s ago", [](World& w) { w.engine.lastRestoreFinishedAt = kNow - 1500ms; },
         TrayState::restoring, TrayCondition::restoreComplete, "Restore complete", "Selected files were restored.",
         Color::green, Shape::halfBall, false},
        {"a restore finished 2 s ago", [](World& w) { w.engine.lastRestoreFinishedAt = kNow - 2s; },
         TrayState::healthy, general, "Backup current", "Protected in Ziz3 Oreve.", Color::green},
        {"storage compaction", [](World& w) { w.engine.isCompactingStorage = true; }, TrayState::optimizing, general,
         "Optimizing", "1 of 1: Optimizing Backup and Zira storage.", Color::green, Shape::halfBall, true},
        {"daemon database upkeep", [](World& w) { w.gate.activeKind = OpKind::ziz3OreveDatabaseMaintenance; },
         TrayState::optimizing, general, "Ziz3 Oreve", "1 of 1: Optimizing Ziz3 Oreve data.", Color::green,
         Shape::halfBall, true},
        {"Common Documents upkeep with a counted customer text",
         [](World& w) {
             w.gate.activeKind = OpKind::commonDocumentsMaintenance;
             // A given customer text is shown as it is, with its own count, and replaces the "1 of
             // 1:" fallback.
             w.gate.customerDetail = "2 of 3: Removing old snapshots.";
         },
         TrayState::optimizing, general, "Common Documents", "2 of 3: Removing old snapshots.", Color::green,
         Shape::halfBall, true},
        {"a deletion the person started", [](World& w) { w.gate.activeKind = OpKind::dataDeletion; },
         TrayState::optimizing, general, "Deleting", "Deleting selected data safely.", Color::green, Shape::halfBall,
         true},
        {"a backup scanning", [](World& w) { w.engine.isRunningBackup = true; }, TrayState::backingUp, general,
         "Backing up", "Scanning protected items.", Color::green, Shape::halfBall, true},
        {"a backup uploading while the daemon reports an error",
         [](World& w) {
             // Running alone reads as scanning, as in the row above; publishing the current batch
             // to hosts is what turns the sentence into uploading.
             w.engine.isRunningBackup = w.engine.isPublishingCurrentBatchToHosts = true;
             // During a backup a daemon error only turns the color yellow. With nothing running
             // the same field gives "Check Ziz3 Oreve" and its own condition, as a later row
             // shows.
             w.daemon.lastErrorDescription = "A host refused the upload.";
         },
         TrayState::backingUp, general, "Backing up", "Uploading to Ziz3 Oreve.", Color::yellow, Shape::halfBall,
         true},
        {"a backup finalizing", [](World& w) { w.engine.isFinalizingSnapshot = true; }, TrayState::backingUp,
         general, "Backing up", "Finalizing the backup and confirming seed recovery.", Color::green,
         Shape::halfBall, true},

        // Setup and recovery.
        {"guided setup at its recovery step", [](World& w) { w.setupStep = 5; }, TrayState::setupNeeded, general,
         "Set up Tessellarium", "Step 5 of 5.", Color::yellow},
        {"guided setup at its second step", [](World& w) { w.setupStep = 2; }, TrayState::setupNeeded, general,
         "Set up Tessellarium", "Step 2 of 5.", Color::yellow},
        {"a seed recovery the gate shows", [](World& w) { w.gate.activeKind = OpKind::seedRecovery; },
         TrayState::restoring, general, "Recovering", "Recovering Tessellarium data.", Color::green, Shape::halfBall,
         true},

        // Health.
        {"a preparation shown while the daemon starts",
         [](World& w) {
             w.preparationVisible = true;
             // An unresponsive interface reads as starting. The next row, where the daemon answers
             // but has no contracts, reads as preparing.
             w.daemon.isApiResponsive = false;
         },
         TrayState::warning, general, "Ziz3 Oreve starting", "Preparing Ziz3 Oreve.", Color::yellow},
        {"a preparation shown while upload capacity grows",
         [](World& w) {
             w.preparationVisible = true;
             // The visible preparation changes the title: the same zero without it gives "Ziz3
             // Oreve starting" in a later row, though the detail is the same.
             w.daemon.goodContractCount = 0;
         },
         TrayState::warning, general, "Ziz3 Oreve preparing", "Preparing Ziz3 Oreve storage.", Color::yellow},
        {"the first backup waiting for upload capacity",
         [](World& w) {
             // With no backup yet, the lack of upload capacity explains the wait, so the status is
             // a yellow preparation and not the red "Needs backup" that a ready daemon would give.
             w.confirmedAt.reset();
             w.daemon.goodContractCount = 0;
         },
         TrayState::warning, general, "Ziz3 Oreve preparing", "Preparing Ziz3 Oreve storage.", Color::yellow},
        {"a folder never backed up, paused",
         [](World& w) {
             w.confirmedAt.reset();
             // The pause does not replace the more serious title. It is still carried in the
             // separate paused flag, which the last column expects to be true.
             w.engine.isEnginePaused = true;
         },
         TrayState::majorFault, general, "Needs backup", "Photos has no backup yet.", Color::red, Shape::fullBall,
         false, true},
        {"a folder out of date", [](World& w) { w.confirmedAt = kNow - 200h; }, TrayState::majorFault, general,
         "Backup out of date", "Photos is no longer current.", Color::red},
        {"protected data missing",
         [](World& w) {
             // The date marks the health as measured. With the date alone, as in the next row, the
             // tray warns of no safety margin; the missing count below raises that to a fault.
             w.daemon.protectedObjectHealthCalculatedAt = kNow;
             w.daemon.protectedObjectMissingCount = 1;
         },
         TrayState::majorFault, general, "Protected data issue",
         "Some protected data is unavailable. Tessellarium keeps checking automatically.", Color::red},
        {"protection without a safety margin",
         [](World& w) { w.daemon.protectedObjectHealthCalculatedAt = kNow; }, TrayState::warning, general,
         "Repairing protection", "Protection has no safety margin. Tessellarium is handling it automatically.",
         Color::yellow},
        {"a refused Zira request",
         [](World& w) {
             w.warp.presentationStage = TessellariumWarpPresentationStage::blocked;
             // The stage says that the request was refused and the reason picks the advice. Both
             // are needed for this sentence.
             w.warp.requestBlockReason = TessellariumWarpRequestBlockReason::tooManyFolders;
         },
         TrayState::warning, TrayCondition::warpIssue, "Zira issue",
         "Choose no more than 25 folders, then try Zira again.", Color::yellow},
        {"a Zira refused for a folder Backup protects",
         [](World& w) {
             w.warp.presentationStage = TessellariumWarpPresentationStage::blocked;
             w.warp.requestBlockReason = TessellariumWarpRequestBlockReason::backupSourceFolder;
         },
         TrayState::warning, TrayCondition::warpIssue, "Zira issue",
         "This folder is or holds a folder that Backup protects. Choose a folder inside it, or remove that "
         "folder from Backup first.",
         Color::yellow},
        {"a failed Zira action", [](World& w) { w.warp.lastErrorDescription = "The folder was not readable."; },
         TrayState::warning, TrayCondition::warpIssue, "Zira issue",
         "Tessellarium could not finish the last Zira action. Try again.", Color::yellow},
        {"nothing to protect",
         [](World& w) {
             // An empty folder list with Common Documents disabled leaves nothing to rate, so the
             // status asks for setup even though the daemon is ready.
             w.folders.clear();
             w.confirmedAt.reset();
         },
         TrayState::setupNeeded, general, "Setup needed", "Add protected items to start backups.", Color::yellow},
        {"the daemon starting", [](World& w) { w.daemon.isProcessRunning = false; }, TrayState::warning, general,
         "Ziz3 Oreve starting", "Preparing Ziz3 Oreve.", Color::yellow},
        {"the daemon gone with an error",
         [](World& w) {
             w.daemon.isProcessRunning = false;
             // The error separates a daemon that is gone from one that is still coming up: without
             // it the row above reports a yellow start.
             w.daemon.lastErrorDescription = "renterd exited.";
         },
         TrayState::majorFault, TrayCondition::ziz3OreveOffline, "Ziz3 Oreve offline",
         "Ziz3 Oreve service is not available.", Color::red},
        {"paused with a confirmation exactly a day old",
         [](World& w) {
             w.engine.isEnginePaused = true;
             // The limit includes 24 hours exactly, so this backup is still current and only the
             // pause is told. One second more, in the next row, adds that the backup is old.
             w.confirmedAt = kNow - 24h;
         },
         TrayState::warning, general, "Paused", "Scheduled backups are paused.", Color::yellow, Shape::fullBall,
         false, true},
        {"paused with a confirmation a day and a second old",
         [](World& w) {
             w.engine.isEnginePaused = true;
             w.confirmedAt = kNow - 24h - 1s;
         },
         TrayState::warning, general, "Backup stale",
         "Last backup is older than 24 hours. Scheduled backups are paused.", Color::yellow, Shape::fullBall, false,
         true},
        {"the daemon syncing", [](World& w) { w.daemon.isConsensusSynced = false; }, TrayState::warning, general,
         "Ziz3 Oreve syncing", "Backups will upload after sync.", Color::yellow},
        {"no wallet funds", [](World& w) { w.daemon.walletConfirmedBalanceHastings = "0"; }, TrayState::majorFault,
         general, "Credits pending", "Tessellarium Credits have not reached this Mac yet.", Color::red},
        {"the daemon not ready for uploads", [](World& w) { w.daemon.goodContractCount = 0; }, TrayState::warning,
         general, "Ziz3 Oreve starting", "Preparing Ziz3 Oreve storage.", Color::yellow},
        {"the daemon reporting an error", [](World& w) { w.daemon.lastErrorDescription = "Bus error."; },
         TrayState::warning, TrayCondition::ziz3OreveIssue, "Check Ziz3 Oreve",
         "Ziz3 Oreve needs attention. Review Setup and try again.", Color::yellow},
        {"a folder backed up 30 hours ago", [](World& w) { w.confirmedAt = kNow - 30h; }, TrayState::warning,
         general, "Backup due soon", "Photos should be backed up soon.", Color::yellow},
        {"no protection presentation and no backup yet",
         [](World& w) {
             w.hasProtection = false;
             // With no protection presentation there is no item to name, so the sentence is
             // general and the color yellow. With one, the same missing date is the red "Needs
             // backup".
             w.confirmedAt.reset();
         },
         TrayState::warning, general, "Needs scan", "No completed backup yet.", Color::yellow},
        {"no protection presentation and a backup a day and a second old",
         [](World& w) {
             w.hasProtection = false;
             // The engine's own date is judged by the same one-day limit, and one second past it
             // is enough to make the backup due.
             w.confirmedAt = kNow - 24h - 1s;
         },
         TrayState::warning, general, "Backup due", "Tessellarium will scan at the next scheduled slot.",
         Color::yellow},
        {"metered with every item current", metered, TrayState::healthy, general, "Backup current",
         "Protection is current. " + kMeteredSentence, Color::green},
        {"metered with an overdue folder",
         [](World& w) {
             metered(w);
             // 100 hours lies between 72 and 168, so the folder is overdue. The named folder takes
             // the place of the metered sentence, which is added only when the items are current.
             w.confirmedAt = kNow - 100h;
         },
         TrayState::warning, general, "Backup overdue", "Photos needs a new backup.", Color::yellow},
        {"metered without a protection presentation and a stale backup",
         [](World& w) {
             metered(w);
             // With no item to name, the metered connection itself becomes the title and its
             // sentence the whole detail.
             w.hasProtection = false;
             w.confirmedAt = kNow - 48h;
         },
         TrayState::warning, general, "Metered connection", kMeteredSentence, Color::yellow},
        {"transfers paused by the person without a protection presentation",
         [](World& w) {
             // The policy is the person's own pause of all transfers. It is separate from the
             // engine's schedule pause, so the last column stays false even though the title is
             // also "Paused".
             w.internet.policy = TessellariumInternetUsagePolicy::paused;
             w.hasProtection = false;
             w.confirmedAt = kNow - 48h;
         },
         TrayState::warning, general, "Paused", "You paused all Tessellarium network transfers.", Color::yellow},
        // The run the person's pause cut off ended with the policy's refusal: the pause is what the status
        // says, not a failed backup to scan again (a scan would be refused as well). Any other failure
        // stays an issue while the pause lasts.
        {"the policy's refusal while the person's pause lasts",
         [](World& w) {
             w.internet.policy = TessellariumInternetUsagePolicy::paused;
             // The refusal is recognized by its text together with the policy. The row with
             // another failure keeps the policy and changes the text, and there the failure is
             // shown.
             w.engine.lastErrorDescription =
                 "Internet usage failed. Backup is waiting: You paused all Tessellarium network transfers.";
             w.hasProtection = false;
             w.confirmedAt = kNow - 48h;
         },
         TrayState::warning, general, "Paused", "You paused all Tessellarium network transfers.", Color::yellow},
        // The flow it cut off keeps its remaining files for the next run: no upload is under way while
        // the pause holds it.
        {"the policy's refusal with the cut-off flow's files left while the pause lasts",
         [](World& w) {
             w.internet.policy = TessellariumInternetUsagePolicy::paused;
             w.engine.lastErrorDescription =
                 "Internet usage failed. Backup is waiting: You paused all Tessellarium network transfers.";
             // The session date and the two counts describe a flow with work left. They must not
             // outrank the pause, so the expected status equals that of the row before.
             w.engine.currentFlowSessionStartedAt = kNow - 1min;
             w.engine.currentFlowRemainingPayloadFileCount = 2;
             w.engine.currentFlowRemainingPayloadPartCount = 2;
             w.hasProtection = false;
             w.confirmedAt = kNow - 48h;
         },
         TrayState::warning, general, "Paused", "You paused all Tessellarium network transfers.", Color::yellow},
        {"another failure while the person's pause lasts",
         [&](World& w) {
             failed(w);
             // The pause must hide only its own refusal. A different failure recorded earlier
             // still needs the person, so it keeps the red issue.
             w.internet.policy = TessellariumInternetUsagePolicy::paused;
         },
         TrayState::majorFault, TrayCondition::backupIssue, "Backup issue",
         "Tessellarium could not finish the last backup. Try Scan now.", Color::red},

        // Only Common Documents protects.
        {"Common Documents still loading",
         [](World& w) {
             onlyCommonDocuments(w, std::nullopt);
             // Set after the helper, which marks the snapshots as loaded. While they are not, a
             // missing date means "not known yet" and not "no backup".
             w.documents.hasLoadedSnapshotState = false;
         },
         TrayState::warning, general, "Checking protection", "Loading saved Common Documents backups.",
         Color::yellow},
        {"Common Documents without storage",
         [](World& w) {
             onlyCommonDocuments(w, kNow - 1h);
             // The snapshot is an hour old and would count as current, so this row shows that
             // missing storage is reported before a good age.
             w.documents.availabilityCondition = TessellariumCommonDocumentsAvailabilityCondition::unavailable;
         },
         TrayState::warning, general, "Common Documents unavailable",
         "iCloud Drive is not available for Tessellarium.", Color::yellow},
        {"Common Documents still checking its storage",
         [](World& w) {
             onlyCommonDocuments(w, kNow - 1h);
             // Shares the title with unavailable storage, but the detail says that the check is
             // still going on.
             w.documents.availabilityCondition = TessellariumCommonDocumentsAvailabilityCondition::checking;
         },
         TrayState::warning, general, "Common Documents unavailable", "Checking iCloud storage.", Color::yellow},
        {"Common Documents paused",
         [](World& w) {
             onlyCommonDocuments(w, kNow - 1h);
             // The color is partial green here and yellow when folders are protected, while the
             // words are the same.
             w.engine.isEnginePaused = true;
         },
         TrayState::warning, general, "Paused", "Scheduled backups are paused.", Color::partialGreen,
         Shape::fullBall, false, true},
        {"Common Documents paused with a stale snapshot",
         [](World& w) {
             onlyCommonDocuments(w, kNow - 30h);
             // 30 hours passes the one-day limit, so the pause is joined to the age warning and
             // partial green gives way to yellow.
             w.engine.isEnginePaused = true;
         },
         TrayState::warning, general, "Backup stale",
         "Last backup is older than 24 hours. Scheduled backups are paused.", Color::yellow, Shape::fullBall, false,
         true},
        {"Common Documents never backed up",
         [](World& w) { onlyCommonDocuments(w, std::nullopt); }, TrayState::majorFault, general, "Needs backup",
         "Common Documents has no backup yet.", Color::red},
        {"Common Documents never backed up without a protection presentation",
         [](World& w) {
             onlyCommonDocuments(w, std::nullopt);
             // Without the presentation the missing snapshot is a mild "Needs scan" in partial
             // green. The row above, with it, rates the same state as a red fault.
             w.hasProtection = false;
         },
         TrayState::warning, general, "Needs scan", "No completed Common Documents backup yet.",
         Color::partialGreen},
        {"Common Documents a day and more old", [](World& w) { onlyCommonDocuments(w, kNow - 30h); },
         TrayState::warning, general, "Backup due", "Tessellarium will scan at the next scheduled slot.",
         Color::partialGreen},
        {"Common Documents a day and more old on a metered link",
         [](World& w) {
             onlyCommonDocuments(w, kNow - 30h);
             // The metered link changes the row above in three places: "Backup due" becomes
             // "Backup stale", the sentence gains the reason, and the color turns yellow, since
             // the next slot may not help.
             metered(w);
         },
         TrayState::warning, general, "Backup stale", "Last backup is older than 24 hours. " + kMeteredSentence,
         Color::yellow},
        {"Common Documents current", [](World& w) { onlyCommonDocuments(w, kNow - 1h); }, TrayState::healthy,
         general, "Backup current", "Protected in Common Documents.", Color::green},
    };
    for (const auto& c : cases) {
        // A new World for each case, so no change leaks into the next and the rows can be
        // reordered freely.
        World world;
        c.change(world);
        const Tray p = world.make();
        // Expectations that do not stop the test, each labelled with the case name, so one run
        // lists all the differing fields of all the failing rows.
        EXPECT_EQ(p.title, c.title) << c.name;
        EXPECT_EQ(p.detail, c.detail) << c.name;
        EXPECT_EQ(p.state, c.state) << c.name;
        EXPECT_EQ(p.condition, c.condition) << c.name;
        EXPECT_EQ(p.colorRole, c.color) << c.name;
        EXPECT_EQ(p.shape, c.shape) << c.name;
        EXPECT_EQ(p.isOperationInProgress, c.inProgress) << c.name;
        EXPECT_EQ(p.isAutonomousBackupPaused, c.paused) << c.name;
    }
}

// Checks the part of the tray that turns a protection presentation into a status, apart from the
// other rules. An empty result means that the age has nothing to report.
TEST(TrayStatusPresentationTest, TheProtectionAgeAloneGivesAStatusUnlessEveryItemIsCurrent)
{
    EXPECT_FALSE(Tray::sourceProtectionStatus(std::nullopt));
    // Rates the one folder with Common Documents disabled, so the folder's own date decides the
    // result.
    const auto at = [](std::optional<Clock::time_point> confirmed) {
        std::map<std::string, Clock::time_point> map;
        if (confirmed)
            map[kPhotos] = *confirmed;
        return Protection::make({kPhotos}, map, false, std::nullopt, false, kNow);
    };
    EXPECT_FALSE(Tray::sourceProtectionStatus(at(kNow - 1h)));
    const auto aging = Tray::sourceProtectionStatus(at(kNow - 30h));
    // Stops here if no status came back, because the lines below read through the optional.
    ASSERT_TRUE(aging);
    EXPECT_EQ(aging->detail, "Photos should be backed up soon.");
    // No folders and snapshots not loaded yet: the only item is Common Documents, still being
    // checked. The sentence here is general; the full tray has a more specific one for this state.
    EXPECT_EQ(Tray::sourceProtectionStatus(Protection::make({}, {}, true, std::nullopt, false, kNow))->detail,
              "Loading saved backup status.");
    const auto none =
        Tray::sourceProtectionStatus(Protection::make({}, {}, false, std::nullopt, false, kNow));
    EXPECT_EQ(none->state, TrayState::setupNeeded);
    // Without a named weakest item the sentence still names something.
    Protection unnamed;
    // Only the overall state is set, and the weakest item stays empty. The sentence must use a
    // general subject and not read an item that is absent.
    unnamed.state = Protection::State::expired;
    EXPECT_EQ(Tray::sourceProtectionStatus(unnamed)->detail, "A protected item is no longer current.");
    // Marking keeps a pause already set.
    EXPECT_TRUE(aging->markingAutonomousBackupPaused(true).isAutonomousBackupPaused);
    // Marking works as an "or" and returns a status that can be marked again, so passing false
    // afterwards must not clear a pause reported earlier.
    EXPECT_TRUE(aging->markingAutonomousBackupPaused(true)
                    .markingAutonomousBackupPaused(false)
                    .isAutonomousBackupPaused);
}

// Covers the rating itself: the age limits, the merging and order of items, the choice of the
// weakest one and the labels made from it.
TEST(SourceProtectionPresentationTest, EveryItemIsRatedByItsAgeAndTheWorstNamed)
{
    using S = Protection::State;
    // Converts an age into a confirmation date before the fixed time. A negative age gives a date
    // in the future.
    const auto photos = [](Clock::duration age) {
        return Protection::make({kPhotos}, {{kPhotos, kNow - age}}, false, std::nullopt, false, kNow);
    };
    struct AgeCase {
        Clock::duration age;
        S state;
    };
    // Each limit belongs to the milder state: 24 hours is current, 72 aging and 168 overdue, and a
    // second past 24 or 168 moves on. A date five hours ahead, as after a clock change, counts as
    // current.
    for (const auto& c : std::vector<AgeCase>{{24h, S::current},
                                              {24h + 1s, S::aging},
                                              {72h, S::aging},
                                              {168h, S::overdue},
                                              {168h + 1s, S::expired},
                                              {-5h, S::current}})
        EXPECT_EQ(photos(c.age).state, c.state)
            << std::chrono::duration_cast<std::chrono::seconds>(c.age).count();
    // An age below zero is raised to zero, so a label cannot show negative hours.
    EXPECT_EQ(photos(-5h).weakestSource->ageHours, 0.0);

    // The same folder saved as a home-relative and an absolute path is one item.
    const std::string home = std::getenv("HOME") ? std::getenv("HOME") : "/";
    const auto twice =
        Protection::make({"~/Pictures", home + "/Pictures"}, {}, false, std::nullopt, false, kNow);
    // Checked with an assertion because the next lines index the list.
    ASSERT_EQ(twice.sources.size(), 1u);
    // The merged item is identified by its absolute path, with the tilde expanded.
    EXPECT_EQ(twice.sources[0].identifier, home + "/Pictures");
    EXPECT_EQ(twice.sources[0].displayName, "Pictures");

    // Among two overdue folders the older is weakest; among two never backed up, the first saved.
    const auto overdue =
        Protection::make({"/b/Older", "/a/Newer"}, {{"/a/Newer", kNow - 80h}, {"/b/Older", kNow - 100h}},
                         false, std::nullopt, false, kNow);
    // 80 and 100 hours are both in the overdue range, so the state is equal and the age decides.
    EXPECT_EQ(overdue.weakestSource->identifier, "/b/Older");
    // The list order is separate from the choice of the weakest: the paths were saved with /b
    // first, yet /a comes first here.
    EXPECT_EQ(overdue.sources[0].identifier, "/a/Newer") << "sorted by identifier";
    // With equal state and no age to compare, the saved order decides. Choosing from the sorted
    // list would give "/a/Second".
    EXPECT_EQ(Protection::make({"/b/First", "/a/Second"}, {}, false, std::nullopt, false, kNow)
                  .weakestSource->identifier,
              "/b/First");
    // Never backed up outranks out of date; Common Documents still loading ranks below an aging folder and
    // sorts after every path.
    EXPECT_EQ(
        Protection::make({"/x/Old", "/x/New"}, {{"/x/Old", kNow - 500h}}, false, std::nullopt, false, kNow)
            .state,
        S::neverProtected);
    // The folder is 30 hours old and so aging, and Common Documents is enabled but not loaded.
    // This pairs the two states whose ranking is checked below.
    const auto loading =
        Protection::make({kPhotos}, {{kPhotos, kNow - 30h}}, true, std::nullopt, false, kNow);
    EXPECT_EQ(loading.state, S::aging);
    ASSERT_EQ(loading.sources.size(), 2u);
    // The identifier is a fixed word, not a path, so no absolute folder path can be equal to it.
    EXPECT_EQ(loading.sources[1].identifier, "commonDocuments");
    EXPECT_EQ(loading.sources[1].state, S::checking);
    EXPECT_EQ(loading.sources[1].destination, Protection::Source::Destination::commonDocuments);

    const auto documentsOnly = Protection::make({}, {}, true, std::nullopt, false, kNow);
    EXPECT_EQ(documentsOnly.state, S::checking);
    EXPECT_EQ(documentsOnly.weakestSource->displayName, "Common Documents");
    // The same missing snapshot as two lines above, now with the saved state loaded: the absence
    // is then a fact and the item counts as never backed up.
    EXPECT_EQ(Protection::make({}, {}, true, std::nullopt, true, kNow).state, S::neverProtected);
    // Common Documents follows the same age limits as a folder: 100 hours falls between 72 and
    // 168.
    EXPECT_EQ(Protection::make({}, {}, true, kNow - 100h, true, kNow).state, S::overdue);
    // No items at all is a state of its own, with an empty list and no weakest item, and must not
    // pass as current.
    const auto nothing = Protection::make({}, {}, false, std::nullopt, false, kNow);
    EXPECT_EQ(nothing.state, S::setupNeeded);
    EXPECT_TRUE(nothing.sources.empty());
    EXPECT_FALSE(nothing.weakestSource);
    // The root has no last component to show, so it gets a fixed name in place of an empty one.
    EXPECT_EQ(Protection::make({"/"}, {}, false, std::nullopt, false, kNow).sources[0].displayName, "Mac");

    // The label carries the age in hours below two days, in days from then on.
    EXPECT_EQ(Protection::weakestSourceLabel(photos(30h + 30min)), "Photos (30h)");
    // Days are whole days too: 100 divided by 24 is a little over 4, so 4d.
    EXPECT_EQ(Protection::weakestSourceLabel(photos(100h)), "Photos (4d)");
    // One minute short of two days stays in hours and is cut to 47.
    EXPECT_EQ(Protection::weakestSourceLabel(photos(47h + 59min)), "Photos (47h)");
    // Exactly 48 hours is the first age told in days, 48 divided by 24 being 2.
    EXPECT_EQ(Protection::weakestSourceLabel(photos(48h)), "Photos (2d)");
    // With no confirmation there is no age, so the label is the bare name without parentheses.
    EXPECT_EQ(
        Protection::weakestSourceLabel(Protection::make({kPhotos}, {}, false, std::nullopt, false, kNow)),
        "Photos");
    EXPECT_EQ(Protection::weakestSourceLabel(nothing), "A protected item");
    // The tray's protection layer names the item with its age, and one never backed up by name alone.
    EXPECT_EQ(Tray::protectionHealthMeaning(photos(100h)), "Protection: Photos (4d) is overdue.");
    EXPECT_EQ(
        Tray::protectionHealthMeaning(Protection::make({kPhotos}, {}, false, std::nullopt, false, kNow)),
        "Protection: Photos has no backup yet.");
}

// Checks the helpers that pick texts directly, including the default answers that the table does
// not reach.
TEST(TrayStatusPresentationTest, TheTextsItComposesFollowTheirState)
{
    // Both kinds are a restore to the person, so they must share one queued title.
    EXPECT_EQ(queuedTitle(OpKind::warpMaterialize), queuedTitle(OpKind::warpRestore));
    // Storage compaction has no queued title of its own and gets the general one.
    EXPECT_EQ(queuedTitle(OpKind::storageCompaction), "Action queued");
    TessellariumWarpRuntimeState warp;
    TessellariumOperationGateState gate;
    // Flags all clear and an idle gate give the idle kind.
    EXPECT_EQ(warpStageCode(warp, gate), OpKind::idle);
    warp.isRestoring = true;
    warp.presentationStage = TessellariumWarpPresentationStage::opening;
    // While a restore runs, the opening stage decides which kind is told; this is the path behind
    // "Opening the selected warped file." in the table.
    EXPECT_EQ(warpStageCode(warp, gate), OpKind::warpMaterialize);
    // A Zira kind the gate shows wins over Zira's own flags.
    gate.activeKind = OpKind::warpUpload;
    // Zira's restoring flag and stage are still set from above, so this result can come only from
    // the gate.
    EXPECT_EQ(warpStageCode(warp, gate), OpKind::warpUpload);
    // A refusal without a recorded reason still gives the person something to do.
    EXPECT_EQ(warpBlockReasonSentence(std::nullopt),
              "Choose a readable folder with files, then try Zira again.");

    // A default state describes a daemon that is not available, which is what the first sentence
    // reports.
    RenterdLiveState daemon;
    EXPECT_EQ(ziz3OrevePreparationStatusLine(daemon),
              "Ziz3 Oreve is not available. Tessellarium will keep checking.");
    test::makeUploadReady(daemon);
    EXPECT_EQ(ziz3OrevePreparationStatusLine(daemon), "Ziz3 Oreve is ready.");
    // One ready upload account is too few, although the rest of the upload state is ready.
    daemon.uploadWorkerAccountReadyCount = 1;
    EXPECT_EQ(ziz3OrevePreparationStatusLine(daemon), "Finishing Ziz3 Oreve upload setup.");

    // A preparation shows only with a seed, unless a recovered setup is catching up.
    EXPECT_FALSE(preparationShows(false, false, daemon));
    EXPECT_TRUE(preparationShows(true, false, daemon));
    // Brings back the ready upload state that the single account broke above.
    test::makeUploadReady(daemon);
    // With a seed, the preparation goes away once uploads are ready and the wallet is loaded.
    daemon.hasLoadedWalletState = true;
    EXPECT_FALSE(preparationShows(true, false, daemon));
    // A default daemon state, with nothing loaded or running, shows the preparation as soon as
    // there is a seed.
    EXPECT_TRUE(preparationShows(true, false, RenterdLiveState{}));
    // The daemon is still ready and no seed is active, so the recovered setup catching up is the
    // only reason left to show it.
    daemon.isPreparingConsensusForRecoveredMetadata = true;
    EXPECT_TRUE(preparationShows(false, false, daemon));
}

// The snapshot the program's controller builds reads the engine's folders, its pause and its
// confirmation times, the daemon's published state and guided setup as they are published.
TEST(TrayStatusPresentationTest, TheProgramsSnapshotCarriesTheRuleItsStatesCallFor)
{
    // Under a manual clock time moves only when the test advances it, so no periodic refresh can
    // fire by itself. It is installed before the objects that read the time.
    VirtualClock::Install clock(VirtualClock::Mode::manual);
    test::AppShellHarness shell;
    // Stored before makeServices() builds the services. With setup incomplete the first status
    // would be "Set up Tessellarium" instead of "Setup needed".
    shell.settings.setValue(plist::Value(true), TessellariumGuidedSetupStore::kCompletedKey);
    shell.makeServices();
    test::AppShellEngine program(shell);
    auto& controller = *program.controller;
    // A ready daemon keeps the daemon's own warnings out, so the title follows from the folders,
    // the pause and the setup.
    shell.renterd->updateLiveState([](RenterdLiveState& s) { test::makeUploadReady(s); });

    auto snapshot = controller.makeTrayStatusRenderSnapshot();
    EXPECT_EQ(snapshot.presentation.state, TrayState::setupNeeded);
    EXPECT_EQ(snapshot.presentation.title, "Setup needed");

    const auto folder = shell.home.path() / "Photos";
    // The folder is created on disk before it is offered to the engine.
    std::filesystem::create_directories(folder);
    // Folders go through the editor, and the save on the next line is what makes them the engine's
    // source folders.
    program.engine->addSourceFoldersInEditor({folder});
    program.engine->saveSourceFoldersFromEditor();
    // Published changes arrive through the event loop, so it is drained before the next read. The
    // same holds after each change below.
    test::drainEventLoop();
    ASSERT_EQ(program.engine->sourceFolders().get().size(), 1u);
    snapshot = controller.makeTrayStatusRenderSnapshot();
    EXPECT_EQ(snapshot.sourceProtection.state, Protection::State::neverProtected);
    EXPECT_EQ(snapshot.presentation.title, "Needs backup");
    EXPECT_EQ(snapshot.presentation.detail, "Photos has no backup yet.");
    EXPECT_FALSE(snapshot.presentation.isAutonomousBackupPaused);

    program.engine->toggleScheduledBackupPause();
    test::drainEventLoop();
    ASSERT_TRUE(program.engine->liveState().get().isEnginePaused);
    snapshot = controller.makeTrayStatusRenderSnapshot();
    // The pause leaves the title alone because a missing backup is more serious. Only the separate
    // flag on the next line changes.
    EXPECT_EQ(snapshot.presentation.title, "Needs backup");
    EXPECT_TRUE(snapshot.presentation.isAutonomousBackupPaused);

    // Guided setup reopened: the tray asks to finish it at its step, and the status item redraws on the
    // store's change without waiting for its timer.
    controller.installStatusItem();
    controller.subscribeTrayStatusUpdates();
    // Taken after the status item is installed and subscribed, so the drawings of that setup are
    // not counted as a reaction to the change.
    const int drawn = controller.trayRedrawCount();
    // The step is set before the setup is marked incomplete, so the change to incomplete finds the
    // right step already in place.
    shell.guidedSetup->currentStep.set(TessellariumGuidedSetupStep::protection);
    shell.guidedSetup->isComplete.set(false);
    test::drainEventLoop();
    // The clock has not been advanced since the count was taken, so the new drawing comes from the
    // store's change and not from the timer.
    EXPECT_GT(controller.trayRedrawCount(), drawn);
    snapshot = controller.makeTrayStatusRenderSnapshot();
    EXPECT_EQ(snapshot.presentation.title, "Set up Tessellarium");
    // The protection step counts as number 4 of 5.
    EXPECT_EQ(snapshot.presentation.detail, "Step 4 of 5.");
}

// A restore the person asked for waits behind a background maintenance step: the program's status
// island (which shows the tray's words) says so in the chosen language, the step's own sentence
// included.
TEST(TrayStatusPresentationTest, TheProgramWordsAQueuedActionsWaitInTheChosenLanguage)
{
    namespace fs = std::filesystem;
    // A temporary resources directory lets the test supply its own Japanese table without touching
    // the program's files.
    test::TemporaryDirectory resources;
    // Everything but the Japanese folder is linked, so the other resources stay available. That
    // folder is left out because writing through a link would change the real table.
    for (const auto& entry : fs::directory_iterator(TESS_BUNDLE_RESOURCES_DIR))
        if (entry.path().filename() != "ja.lproj")
            fs::create_symlink(entry.path(), resources.path() / entry.path().filename());
    fs::create_directories(resources.path() / "ja.lproj");
    // Three texts make the sentence: the title, the waiting format, whose %@ takes the step, and
    // the step itself. The step's format puts the total, argument 2, before the current number,
    // argument 1.
    test::writeFileBytes(resources.path() / "ja.lproj" / "Localizable.strings",
                         "\"consumer.tray.restore-queued.label\" = \"復元待ち\";\n"
                         "\"consumer.tray.waiting-detail.format\" = \"待機中。%@\";\n"
                         "\"consumer.maintenance.check-protected-storage.format\" = "
                         "\"%2$@ 中 %1$@: 保護されたストレージを確認中。\";\n");
    // Set before the shell and the language store are built, so they look for resources here. The
    // previous value comes back when the scope ends.
    test::ScopedEnvironmentVariable bundle("TESSELLARIUM_RESOURCES", resources.path().c_str());
    VirtualClock::Install clock(VirtualClock::Mode::manual);
    test::AppShellHarness shell;
    // A settings file in the test's own home keeps the choice of language out of the user's real
    // settings.
    auto suite = std::make_shared<UserDefaults>(TessellariumLanguageStore::kSuiteName,
                                                shell.home.path() / "language.plist");
    TessellariumLanguageStore language([suite] { return suite; }, *shell.notifications);
    language.select(TessellariumLanguage::japanese);
    ASSERT_EQ(language.selection().get(), TessellariumLanguage::japanese);
    // Given to the shell before the services and the program are made from it, so they use this
    // store.
    shell.language = &language;
    shell.settings.setValue(plist::Value(true), TessellariumGuidedSetupStore::kCompletedKey);
    shell.makeServices();
    test::AppShellEngine program(shell);
    program.controller->presentMainWindow();
    test::drainEventLoop();
    auto* window = program.controller->controlWindow();
    ASSERT_TRUE(window);

    // The gate shows a background step that is visible to the customer and has a counted text,
    // with the restore waiting behind it. The waiting sentence is built from these together.
    TessellariumOperationGateState gate;
    gate.activeKind = OpKind::storageMaintenance;
    gate.isBackgroundMaintenance = true;
    gate.isCustomerVisible = true;
    gate.customerDetail = "2 of 3: Checking protected storage.";
    gate.pendingForegroundKind = OpKind::backupRestore;
    // The gate is shared by the whole process, so the state set here reaches the program without
    // being passed to it.
    TessellariumOperationGate::shared().setState(gate);
    test::drainEventLoop();
    const auto snapshot = program.controller->makeTrayStatusRenderSnapshot();
    // The snapshot keeps the English sentence. Translation happens where the text is shown, so the
    // label below is the place to check the Japanese.
    ASSERT_EQ(snapshot.presentation.detail, "Waiting. 2 of 3: Checking protected storage.");
    // Found by object name, so the widget must keep the name "statusDetail".
    auto* detail = window->findChild<QLabel*>("statusDetail");
    ASSERT_TRUE(detail);
    // "2 of 3" becomes "3 中 2": both numbers are taken out of the English text and put in the
    // order the table asks for, inside the translated waiting sentence.
    EXPECT_EQ(detail->text().toStdString(), "待機中。3 中 2: 保護されたストレージを確認中。");
    // A screen reader reads the sentence itself.
    EXPECT_EQ(detail->accessibleName(), detail->text());
    // The shared gate goes back to idle so that a later test in the same process does not start
    // with a restore queued.
    TessellariumOperationGate::shared().setState(TessellariumOperationGateState::idleState());
    test::drainEventLoop();
}

// The tray's 15 s tick refreshes even when nothing is published; a tick that finds the status, the
// language and the language's table as they were translates nothing and redraws nothing, and a refresh
// reads each table's file once at most. A language chosen, or the table replaced, still shows at once.
TEST(TrayStatusPresentationTest, TheTrayTickTranslatesOnlyWhenTheStatusTheLanguageOrItsTableChanges)
{
    namespace fs = std::filesystem;
    test::TemporaryDirectory resources;
    for (const auto& entry : fs::directory_iterator(TESS_BUNDLE_RESOURCES_DIR))
        if (entry.path().filename() != "ja.lproj")
            fs::create_symlink(entry.path(), resources.path() / entry.path().filename());
    fs::create_directories(resources.path() / "ja.lproj");
    const auto table = resources.path() / "ja.lproj" / "Localizable.strings";
    // Empty at first, so the chosen language has no word for the title and the later replacement
    // is a visible change.
    test::writeFileBytes(table, "");
    test::ScopedEnvironmentVariable bundle("TESSELLARIUM_RESOURCES", resources.path().c_str());
    VirtualClock::Install clock(VirtualClock::Mode::manual);
    test::AppShellHarness shell;
    auto suite = std::make_shared<UserDefaults>(TessellariumLanguageStore::kSuiteName,
                                                shell.home.path() / "language.plist");
    TessellariumLanguageStore language([suite] { return suite; }, *shell.notifications);
    language.select(TessellariumLanguage::japanese);
    shell.language = &language;
    shell.makeServices();
    auto& controller = shell.makeController();
    controller.installStatusItem();
    controller.subscribeTrayStatusUpdates();
    test::drainEventLoop();
    // The title is read in English because the index below finds an entry by its English text. No
    // particular status is assumed.
    const auto title = controller.makeTrayStatusRenderSnapshot().presentation.title;
    const auto& byEnglish = TessellariumConsumerMainCopy::entriesByEnglish();
    // Guards the at() further down, which throws on a missing entry.
    ASSERT_TRUE(byEnglish.contains(title)) << title;

    // The three running totals at one moment. The checks compare two such readings, since the
    // totals start before this test's own steps.
    struct Counts {
        int translations;
        int redraws;
        std::uint64_t fileChecks;
    };
    // Reading the counts does not refresh the tray, so a reading cannot change what it measures.
    const auto counts = [&] {
        return Counts{controller.trayTranslationCount(), controller.trayRedrawCount(),
                      StringsTableReadScope::fileChecks()};
    };
    auto before = counts();
    // Shows that a first drawing did translate; otherwise the unchanged counts below would prove
    // nothing.
    ASSERT_GT(before.translations, 0);
    // Four steps of 15 seconds, one minute in all, each reaching the next tick of the timer.
    for (int tick = 0; tick < 4; ++tick)
        clock->advance(15s);
    auto after = counts();
    EXPECT_EQ(after.translations, before.translations);
    EXPECT_EQ(after.redraws, before.redraws);
    // A refresh reads the English table and the chosen language's, once each.
    controller.refreshTrayStatusItem();
    // A limit and not an exact number, because a refresh may read fewer tables. A table read once
    // per text would go over it.
    EXPECT_LE(counts().fileChecks - after.fileChecks, 2u);
    EXPECT_EQ(counts().translations, after.translations);

    // The table replaced while the program runs: the next tick draws its word.
    test::writeFileBytes(table, "\"" + byEnglish.at(title).key + "\" = \"ステータス見出し\";\n");
    before = after;
    clock->advance(15s);
    after = counts();
    // The translations may grow by more than one, as a status has several texts, but the tick must
    // draw exactly once.
    EXPECT_GT(after.translations, before.translations);
    EXPECT_EQ(after.redraws, before.redraws + 1);

    // Another language applies at once, without waiting for the tick.
    before = after;
    language.select(TessellariumLanguage::english);
    // Only the event loop runs and the clock stands still, so the redraw below is caused by the
    // choice of language.
    test::drainEventLoop();
    after = counts();
    EXPECT_GT(after.translations, before.translations);
    EXPECT_EQ(after.redraws, before.redraws + 1);
    before = after;
    clock->advance(15s);
    // After the change the tray settles again: a tick with the same status, language and table
    // adds no translation.
    EXPECT_EQ(counts().translations, before.translations);
}

} // namespace tray_status_presentation_test
