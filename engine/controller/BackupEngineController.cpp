/*
 * Coordinates the backup engine: it holds the journals, the published live state and the
 * scheduling flags, and lends them to helper objects as references and callbacks. Construction
 * runs a fixed launch sequence that settles the owner freeze, repairs interrupted journal
 * replacements, loads the saved state, clears leftovers, loads the manifest index and then arms
 * the schedules. Journals that cannot be read, such as the run journal or the pending snapshot,
 * become safety faults, which requirePersistedStateSafe turns into refusals of storage work.
 * resetRunState tears the in-memory state down and reloadRestoredBackupState builds it up again
 * from disk. Background work checks a generation, a weak reference or a stop token after its
 * waits.
 */
#include "engine/controller/BackupEngineController.h"
#include "engine/recovery/TessellariumRecoveryAnchorJournalFile.h"
#include "engine/recovery/TessellariumRecoveryStatusPresentation.h"
#include "engine/restore/BackupEngineRestoreBrowser.h"
#include "engine/restore/BackupEngineSnapshotRestore.h"
#include "engine/retention/BackupEngineManualPublication.h"
#include "engine/startup/BackupEngineFileHelpers.h"
#include "engine/startup/BackupEngineManifestCacheIndex.h"
#include "engine/startup/BackupEngineMessageClassification.h"

#include "engine/scan/BackupEngineEffectiveSourceRoots.h"
#include "engine/startup/BackupEnginePendingDiscardKeysJournal.h"

#include "core/TessellariumActivityLogStore.h"
#include "core/TessellariumFreshInstallationOwnerMutationAuthorization.h"
#include "core/TessellariumMaintenanceCoordinator.h"
#include "core/TessellariumOwnerMutationFreezeGate.h"
#include "core/TessellariumSettingsProviding.h"
#include "core/runtime/RunDetached.h"
#include "engine/journals/PersistAuthoritativeFile.h"
#include "engine/startup/BackupEnginePendingDiscardKeysJournal.h"
#include "platform/TimeSource.h"
#include "platform/base/AtomicFile.h"
#include "platform/base/Paths.h"
#include "platform/compression/CompressionStream.h"
#include "renterd/RenterdText.h"

#include <qcoro/qcorotask.h>

#include <algorithm>
#include <ctime>
#include <fstream>
#include <iterator>
#include <sys/stat.h>

namespace tess {

namespace fs = std::filesystem;
using Clock = std::chrono::system_clock;
using FaultKind = BackupEnginePersistedStateSafetyFaultKind;
using Bytes = std::vector<std::uint8_t>;

namespace {

constexpr const char* kPendingSnapshotFile = BackupEnginePendingSnapshot::kFileName;
constexpr const char* kCompactionJournalFile = BackupEngineCompactionJournal::kFileName;
constexpr const char* kCompactionCompletionFile = "CompactionCompletionState.json";
constexpr const char* kRecoveryAnchorFile = "RecoveryAnchorJournal.json";
constexpr const char* kSeedInstallFile = "SeedRecoveryLocalInstallJournal.json";
// resolvePersistedStateSafetyFault compares the shown activity with this exact text to decide
// whether it may replace it, so the place that writes it and the place that compares it must share
// this constant.
constexpr const char* kSafetyFaultActivity = "Saved Backup safety state needs attention. Protected data was preserved.";
constexpr const char* kConfigurationFaultPrefix =
    "Backup source configuration is unreadable and was preserved: ";

// Cuts whitespace at both ends and keeps it inside. For two spaces, "a b" and a newline, first is
// 2 and last is 4, so the substring starts at 2 with length 4 - 2 + 1 = 3 and gives "a b".
std::string trimmed(std::string_view text)
{
    const auto first = text.find_first_not_of(" \t\n\r\v\f");
    if (first == std::string_view::npos)
        return "";
    const auto last = text.find_last_not_of(" \t\n\r\v\f");
    return std::string(text.substr(first, last - first + 1));
}

std::string lowered(std::string text)
{
    // The unsigned char parameter matters: std::tolower is undefined for negative values, which a
    // plain char above 127 can become. In UTF-8 text the lowering is byte by byte, so it suits the
    // ASCII prefixes compared here.
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
}

// What a removed scratch item occupied; one whose size cannot be read reclaims nothing that can be
// reported, and its removal goes on.
std::uint64_t allocatedSizeOfItem(const fs::path& path)
{
    try {
        return allocatedByteCount(path);
    } catch (const std::exception&) {
        return 0;
    }
}

// Gives nullopt when the folder cannot be listed to its end and an empty list when it holds no
// visible entry. The clean-up depends on that difference: it removes a folder it found empty but
// leaves one it could not read. Entries whose name starts with a dot are left out, so they don't
// count as content.
std::optional<std::vector<fs::path>> listVisibleChildren(const fs::path& folder)
{
    std::error_code error;
    std::vector<fs::path> children;
    for (auto it = fs::directory_iterator(folder, error); !error && it != fs::directory_iterator();
         it.increment(error))
        if (!it->path().filename().string().starts_with("."))
            children.push_back(it->path());
    // An increment that fails ends the loop as well, so the error is looked at after it. Without
    // this check a listing cut short would pass for a complete one.
    if (error)
        return std::nullopt;
    // Directory order is unspecified; sorting makes the clean-up work through the entries, and
    // list them in its report, in the same order each time.
    std::sort(children.begin(), children.end());
    return children;
}

} // namespace

std::optional<fs::path> BackupEngineControllerEnvironment::programFolder()
{
    return paths::applicationSupport();
}

// Refuses both opening and closing. When this body is the one that runs,
// loadOwnerFreezeAuthorityAtLaunch catches the error and keeps the launch frozen and suspended,
// even with no freeze marker on disk.
void BackupEngineControllerEnvironment::setZiraWriteBoundaryOpen(bool)
{
    throw BackupEngineError::stageFailed("Zira write boundary",
                                         "The shared Zira write boundary is unavailable.");
}

// Refuses whatever authorization it is given. saveConfiguration calls this before the write under
// the capability, so a refusal here stops the save before either settings key has changed.
void BackupEngineControllerEnvironment::verifyFreshInstallationOwnerMutationAuthorization(
    const TessellariumFreshInstallationOwnerMutationAuthorization&)
{
    throw TessellariumOwnerMutationFreezeGate::freezeError("Fresh Installation settings restore");
}

void BackupEngineControllerEnvironment::persistSettingsUnderCapability(
    const plist::Dictionary&, const TessellariumFreshInstallationOwnerMutationAuthorization&)
{
    throw TessellariumOwnerMutationFreezeGate::freezeError("Saved backup configuration");
}

BackupEngineConsumerWarpAccounting BackupEngineControllerEnvironment::consumerWarpAccounting()
{
    return {};
}

std::uint64_t BackupEngineControllerEnvironment::consumerWarpProtectedSelectionRevision()
{
    return 0;
}

// The engine reference itself is converted, with no copy, so the result stays valid exactly as
// long as the engine does.
const BackupEnginePublishedState& backupEnginePublishedState(const BackupEngineController& engine)
{
    return engine;
}

BackupEnginePublishedState& backupEnginePublishedState(BackupEngineController& engine)
{
    return engine;
}

// The journals receive functions that work out their path, not the paths, because the engine
// directory comes from environment_ and the lookup throws when there is no program folder. The
// helpers built in the body hold references to members and callbacks on this controller, so none
// of them may be used once the controller is gone.
BackupEngineController::BackupEngineController(TessellariumSettingsProviding& settings,
                                               std::shared_ptr<BackupEngineControllerEnvironment> environment,
                                               TessellariumOwnerMutationFreezeGate& freezeGate,
                                               TessellariumMaintenanceCoordinator& coordinator,
                                               bool startsSuspended)
    : manifestIndex_([this] { return engineDirectoryURL() / "ManifestCache"; }), deletionQueue_(settings),
      deferredDiscardKeys_([this] { return engineDirectoryURL() / BackupEnginePendingDiscardKeysJournal::kFileName; }),
      runJournal_([this] { return engineDirectoryURL() / BackupEngineRunJournal::kFileName; }),
      pendingSnapshot_([this] { return engineDirectoryURL() / BackupEnginePendingSnapshot::kFileName; },
                       [this] { requirePersistedStateSafe("Saving pending Backup state"); }),
      compactionJournal_([this] { return engineDirectoryURL() / BackupEngineCompactionJournal::kFileName; },
                         [this] { requirePersistedStateSafe("Saving storage optimization state"); }),
      multipartBuilds_([this] { return engineDirectoryURL() / BackupEngineMultipartBuilds::kFileName; }),
      manualPublication_(makeManualPublication()), settings_(settings), environment_(std::move(environment)), freezeGate_(freezeGate),
      coordinator_(coordinator), runScheduling_(startsSuspended)
{
    // The helpers get the runs environment as a function that reads runsEnvironment_ at each call.
    // They therefore follow whichever environment is installed at that moment, and the pointer has
    // to be set before a helper makes such a call, since it is dereferenced without a check.
    protectionSelection_ =
        std::make_unique<BackupEngineProtectionSelection>(BackupEngineProtectionSelection::Needs{
            .protectionSourceSelection = protectionSourceSelection_,
            .sourceFolders = sourceFolders_,
            .confirmedProtectionAtBySourcePath = confirmedProtectionAtBySourcePath_,
            .liveState = liveState_,
            .changeLiveState = [this](const auto& change) { updateLiveState(change); },
            .runScheduling = runScheduling_,
            .runsEnvironment = [this]() -> BackupEngineRunsEnvironment& { return *runsEnvironment_; },
            .isOwnerFreezeActive = [this] { return freezeGate_.isActive(); },
            .markExclusionDefaultsCurrent =
                [this] {
                    // loadSourceConfiguration migrates the exclusion defaults while this number is
                    // 2 or lower. Writing 3 marks them as current, so the next launch does not run
                    // the migration over them again.
                    settings_.setValue(plist::Value(std::int64_t{3}), kSourceExclusionDefaultsVersionKey);
                },
            .rebuildSourceFolders = [this] { rebuildSourceFoldersFromProtectionSelection(); },
            .loadSavedConfiguration = [this] { return loadSavedConfiguration(); },
            .saveConfiguration =
                [this](const BackupEngineConfiguration& configuration) {
                    // False means the save does not override a configuration fault: while the
                    // saved configuration is unreadable, saveConfiguration returns false and
                    // leaves the stored bytes alone.
                    return saveConfiguration(configuration, false);
                },
            .refreshLastErrorPresentation = [this] { refreshLastErrorPresentation(); },
            .startPendingSnapshotDiscard =
                [this](const std::string& message) { startPendingSnapshotDiscard(message); },
            .refreshSchedule = [this] { refreshAutomaticBackupSchedule(); },
            .log = [this](const std::string& message) { log(message); },
        });
    sourceFolderEditor_ =
        std::make_unique<BackupEngineSourceFolderEditor>(BackupEngineSourceFolderEditor::Needs{
            .protectionSelection = *protectionSelection_,
            .protectionSourceSelection = protectionSourceSelection_,
            .sourceFolders = sourceFolders_,
            .changeLiveState = [this](const auto& change) { updateLiveState(change); },
            .rebuildSourceFolders = [this] { rebuildSourceFoldersFromProtectionSelection(); },
            .startPendingSnapshotDiscard =
                [this](const std::string& message) { startPendingSnapshotDiscard(message); },
            .log = [this](const std::string& message) { log(message); },
        });
    uploadFlowPresentation_ =
        std::make_unique<BackupEngineUploadFlowPresentation>(BackupEngineUploadFlowPresentation::Needs{
            .liveState = liveState_,
            .changeLiveState = [this](const auto& change) { updateLiveState(change); },
            .renterdStagedBytes = [this] { return runsEnvironment_->renterdUploadFigures().stagedBytes(); },
            .keepsPendingWork =
                [this] {
                    // Work is kept while a pending snapshot exists or a multipart build is
                    // unfinished. The form without entries is enough to test for presence, and it
                    // avoids reading parked entries back.
                    return pendingSnapshot_.stateWithoutEntries().has_value() || !multipartBuilds_.empty();
                },
            .cancelFinalizeWatcher = [this] { cancelPendingSnapshotFinalizeWatcher(); },
            .log = [this](const std::string& message) { log(message); },
        });
    scheduledBackupPause_ =
        std::make_unique<BackupEngineScheduledBackupPause>(BackupEngineScheduledBackupPause::Needs{
            .liveState = liveState_,
            .changeLiveState = [this](const auto& change) { updateLiveState(change); },
            .runScheduling = runScheduling_,
            .sourceFolders = sourceFolders_,
            .protectionSourceSelection = protectionSourceSelection_,
            .confirmedProtectionAtBySourcePath = confirmedProtectionAtBySourcePath_,
            .runsEnvironment = [this]() -> BackupEngineRunsEnvironment& { return *runsEnvironment_; },
            .isOwnerFreezeActive = [this] { return freezeGate_.isActive(); },
            .hasAnyBackupSource = [this] { return hasAnyBackupSource(); },
            .hasConfigurationFault =
                [this] {
                    return safetyFaults_.contains(BackupEnginePersistedStateSafetyFaultKind::configuration);
                },
            .saveConfiguration =
                [this](const BackupEngineConfiguration& configuration) {
                    return saveConfiguration(configuration, false);
                },
            .refreshLastErrorPresentation = [this] { refreshLastErrorPresentation(); },
            .startDeferredMetadataCleanup = [this] { startDeferredSnapshotDeleteMetadataCleanup(); },
            .refreshSchedule = [this] { refreshAutomaticBackupSchedule(); },
            .log = [this](const std::string& message) { log(message); },
        });
    // This helper and the scheduled run below get the pointer to the runs environment, where
    // others get a reference. A holder of the pointer can keep the environment alive over a wait,
    // even if another one is installed meanwhile.
    finalizeWatcher_ = std::make_unique<BackupEnginePendingSnapshotFinalizeWatcher>(
        BackupEnginePendingSnapshotFinalizeWatcher::Needs{
            .liveState = liveState_,
            .runScheduling = runScheduling_,
            .pendingSnapshot = pendingSnapshot_,
            .manifestIndex = manifestIndex_,
            .hasMultipartBuilds = [this] { return !multipartBuilds_.empty(); },
            .runsEnvironment = [this] { return runsEnvironment_; },
            .isOwnerFreezeActive = [this] { return freezeGate_.isActive(); },
            .noteNetworkWaitProgress = [this] { noteRenterdNetworkWaitProgress(); },
            .recordOperationFailure =
                [this](const std::string& message, bool isAutomatic) {
                    recordOperationFailure(message, isAutomatic);
                },
            .log = [this](const std::string& message) { log(message); },
        });
    runJournalPhases_ = std::make_unique<BackupEngineRunJournalPhases>(BackupEngineRunJournalPhases::Needs{
        .runJournal = runJournal_,
        .liveState = liveState_,
        .sourceFolders = sourceFolders_,
        .runScheduling = runScheduling_,
        .isOwnerFreezeActive = [this] { return freezeGate_.isActive(); },
        .pendingPayloadKeyCount = [this]() -> std::optional<std::int64_t> {
            // No pending snapshot gives nullopt, while a snapshot whose key list is empty gives 0.
            // Keep the two apart: the first means there is nothing to publish, the second that no
            // payload key is pending.
            if (const auto& pending = pendingSnapshot_.stateWithoutEntries())
                return static_cast<std::int64_t>(pending->pendingPayloadKeys.size());
            return std::nullopt;
        },
        .multipartBuildCount = [this] { return static_cast<std::int64_t>(multipartBuilds_.size()); },
        .renterdStagedBytes = [this] { return runsEnvironment_->renterdUploadFigures().stagedBytes(); },
        .recordJournalFault =
            [this](const std::string& text) {
                recordPersistedStateSafetyFault(BackupEnginePersistedStateSafetyFaultKind::runJournal, text);
            },
        .clearJournalFault =
            [this] { clearPersistedStateSafetyFault(BackupEnginePersistedStateSafetyFaultKind::runJournal); },
        .log = [this](const std::string& message) { log(message); },
    });
    liveTransferTicker_ =
        std::make_unique<BackupEngineLiveTransferTicker>(BackupEngineLiveTransferTicker::Needs{
            .liveState = liveState_,
            .changeLiveState = [this](const auto& change) { updateLiveState(change); },
            .updateUploadFlowSpeed =
                [this](Date now) { uploadFlowPresentation_->updateUploadFlowSpeedPresentation(now); },
        });
    automaticBackupRetry_ =
        std::make_unique<BackupEngineAutomaticBackupRetry>(BackupEngineAutomaticBackupRetry::Needs{
            .liveState = liveState_,
            .changeLiveState = [this](const auto& change) { updateLiveState(change); },
            .runScheduling = runScheduling_,
            .settings = settings_,
            .isOwnerFreezeActive = [this] { return freezeGate_.isActive(); },
            .runsEnvironment = [this]() -> BackupEngineRunsEnvironment& { return *runsEnvironment_; },
            .hasAnyBackupSource = [this] { return hasAnyBackupSource(); },
            .latestCompactionFailure = [this]() -> std::optional<std::string> {
                if (!compactionJournal_.state())
                    return std::nullopt;
                return compactionJournal_.state()->latestFailureDescription();
            },
            .restartScheduler =
                [this] {
                    // The running scheduler has to be cancelled first.
                    // refreshAutomaticBackupSchedule starts one only when none is running, so
                    // without the cancel the old loop would carry on with its old plan.
                    runScheduling_.cancelScheduler();
                    refreshAutomaticBackupSchedule();
                },
            .log = [this](const std::string& message) { log(message); },
            .logError =
                [](const std::string& message) {
                    // The controller's log method files its entries as actions; this callback
                    // writes to the store directly so that the entry is filed as an error.
                    TessellariumActivityLogStore::shared().append(
                        kLogSource, TessellariumActivityLogEntryKind::error, message);
                },
        });
    scheduledBackupRun_ =
        std::make_unique<BackupEngineScheduledBackupRun>(BackupEngineScheduledBackupRun::Needs{
            .liveState = liveState_,
            .changeLiveState = [this](const auto& change) { updateLiveState(change); },
            .sourceFolders = sourceFolders_,
            .runScheduling = runScheduling_,
            .runsEnvironment = [this] { return runsEnvironment_; },
            .hasAnyBackupSource = [this] { return hasAnyBackupSource(); },
            .runJournalRecordsFailure =
                [this] {
                    return runJournal_.state() &&
                           runJournal_.state()->phase == BackupEngineRunJournalPhase::failed;
                },
            .hasPersistedStateSafetyFaults = [this] { return !safetyFaults_.empty(); },
            .requirePersistedStateSafe =
                [this](const std::string& operationName) { requirePersistedStateSafe(operationName); },
            .log = [this](const std::string& message) { log(message); },
        });
    automaticBackupScheduler_ =
        std::make_unique<BackupEngineAutomaticBackupScheduler>(BackupEngineAutomaticBackupScheduler::Needs{
            .liveState = liveState_,
            .changeLiveState = [this](const auto& change) { updateLiveState(change); },
            .runScheduling = runScheduling_,
            .runsEnvironment = [this]() -> BackupEngineRunsEnvironment& { return *runsEnvironment_; },
            .hasAnyBackupSource = [this] { return hasAnyBackupSource(); },
            .latestBackupActivityDate = [this] { return scheduledBackupRun_->latestBackupActivityDate(); },
            .nextAutomaticBackupDate = [this](Date after) { return nextAutomaticBackupDate(after); },
            .runScheduledBackup =
                [this](std::stop_token stop) { return runScheduledBackup(std::move(stop)); },
            .scheduleRetry =
                [this](Date slotStart, const std::string& reason, double delaySeconds) {
                    return scheduleAutomaticBackupRetry(slotStart, reason, delaySeconds);
                },
            .clearRetry = [this] { clearAutomaticBackupRetry(); },
            .deferForInternetUsage =
                [this](Date slotStart) { return deferAutomaticBackupForInternetUsage(slotStart); },
            .recordOperationFailure =
                [this](const std::string& message, bool isAutomatic) {
                    recordOperationFailure(message, isAutomatic);
                },
            .isInternetUsageRefusal =
                [](const std::exception_ptr& error) { return isInternetUsageRefusal(error); },
            .recordScanPassFailureInRunJournal =
                [this](const std::exception_ptr& error) { recordScanPassFailureInRunJournal(error); },
            .handleFileChangedDuringScan =
                [this](const std::exception_ptr& error, std::optional<Date> slotStart) {
                    handleFileChangedDuringScan(error, slotStart);
                },
            .finishSafelyStoppedSourceScan = [this] { finishSafelyStoppedSourceScan(); },
            .refreshLastErrorPresentation = [this] { refreshLastErrorPresentation(); },
            .refreshSchedule = [this] { refreshAutomaticBackupSchedule(); },
            .isAutomaticCompactionDue = [this] { return isAutomaticCompactionDue(); },
            .runIdleDatabaseMaintenance = [this] { return runIdleDatabaseMaintenance(); },
            .log = [this](const std::string& message) { log(message); },
        });
    // The launch order matters. The freeze comes first because later steps ask freezeGate_ before
    // they write. Interrupted replacements are settled next, because the loaders must find one
    // valid copy of each journal. Everything after loadPersistedEngineState relies on what it
    // loaded.
    loadOwnerFreezeAuthorityAtLaunch();
    resolveInterruptedJournalReplacementsAtLaunch();
    loadPersistedEngineState();
    // Needs the loaded source configuration: with no source, or with the engine paused, it drops
    // the stored retry where it would otherwise restore it.
    restoreAutomaticBackupRetry();
    // Runs after the compaction journal was loaded, since the compaction staging folder may be
    // swept only when no journal or compaction fault claims it. The report is kept because the log
    // line further down is built from it.
    launchCleanupReport_ = removeStaleEngineArtifacts();
    settleRestoreStoppedAtLastRun();
    reloadLocalManifestIndex();
    refreshAutomaticBackupSchedule();
    scheduleDeferredCompactionResume(900, false);
    scheduleRecoveryAndRetentionMaintenance(900);
    schedulePendingSnapshotDeletionMaintenance(300);
    if (launchCleanupReport_.pathCount() > 0)
        log("Application Support cleanup removed " + std::to_string(launchCleanupReport_.pathCount()) +
            " stale backup artifact(s) and reclaimed " +
            renterdFileStyleByteCount(launchCleanupReport_.reclaimedBytes) + ".");
    startStartupPendingSnapshotRecovery(true);
    // A unit-test host drives its own time; the ticker would keep its virtual clock moving.
    if (!startsSuspended)
        startLiveTransferPresentationTicker();
}

// The helpers hold callbacks on this controller, and its members are destroyed as soon as this
// body ends. Waits that could still resume into those callbacks are therefore told to stop here,
// with the termination flag set before them.
BackupEngineController::~BackupEngineController()
{
    // A run still waiting for the daemon unwinds now, as a stop, while everything it touches is here.
    runScheduling_.beginTermination();
    readinessWaitsStop_.request_stop();
    // So does a manifest sync still waiting for a listing or a download: its answer would otherwise
    // resume it into the freed engine.
    manifestCacheSync_.stop();
}

// The helpers get two ways to write the live state: changeLiveState edits the current value in
// place, publishLiveState replaces it whole. A whole replacement drops any change made since the
// replacing value was copied, so the two must not be mixed across a wait.
std::unique_ptr<BackupEnginePublicationHelpers> BackupEngineController::makePublicationHelpers()
{
    return std::make_unique<BackupEnginePublicationHelpers>(BackupEnginePublicationHelpers::Needs{
        .liveState = liveState_,
        .changeLiveState = [this](const auto& change) { updateLiveState(change); },
        .publishLiveState = [this](BackupEngineLiveState state) { liveState_.set(std::move(state)); },
        .runScheduling = runScheduling_,
        .pendingSnapshot = pendingSnapshot_,
        .safetyFaults = safetyFaults_,
        .isOwnerFreezeActive = [this] { return isOwnerFreezeActive(); },
        .hasAnyBackupSource = [this] { return hasAnyBackupSource(); },
        .nextAutomaticBackupDate = [this](Date after) { return nextAutomaticBackupDate(after); },
        .noteRenterdNetworkWaitProgress = [this] { noteRenterdNetworkWaitProgress(); },
        .resetFinalizePresentation = [this] { resetFinalizePresentation(); },
        .resetCurrentUploadPresentation = [this] { resetCurrentUploadPresentation(); },
        .refreshLastErrorPresentation = [this] { refreshLastErrorPresentation(); },
        .refreshPendingSnapshotPresentation = [this] { refreshPendingSnapshotPresentation(); },
        .startPendingSnapshotFinalizeWatcher = [this] { startPendingSnapshotFinalizeWatcher(); },
        .clearPendingSnapshotPublicationStatus =
            [this] {
                // No state, no date and zero figures are what restorePendingSnapshotStateAtLaunch
                // sends too when it finds no pending snapshot, so both report the same empty
                // status.
                runsEnvironment_->refreshPendingSnapshotPublicationStatus(std::nullopt, std::nullopt, 0, 0);
            },
        .recordPersistedStateSafetyFault =
            [this](FaultKind kind, const std::string& text) { recordPersistedStateSafetyFault(kind, text); },
        .recordRunJournalPhase =
            [this](BackupEngineRunJournalPhase phase, const std::string& reason,
                   const std::optional<std::string>& manifestKey) {
                recordRunJournalPhase(phase, reason, manifestKey);
            },
        .engineDirectory = [this] { return engineDirectoryURL(); },
        .manifestCacheDirectory = [this] { return manifestCacheDirectoryURL(); },
        .loadCachedManifest = [this](const std::string& key) { return loadCachedManifest(key); },
    });
}

std::unique_ptr<BackupEngineSnapshotListing> BackupEngineController::makeSnapshotListing()
{
    return std::make_unique<BackupEngineSnapshotListing>(BackupEngineSnapshotListing::Needs{
        .liveState = liveState_,
        .snapshotSummaries = backupBrowserSnapshotSummaries_,
        .loadedManifestSummary = backupBrowserLoadedManifestSummary_,
        .browser = backupBrowser_,
        .loadedBrowserSnapshot = loadedBrowserSnapshot_,
        .manifestIndex = manifestIndex_,
        .deletionQueue = deletionQueue_,
        .hasMultipartBuilds = [this] { return !multipartBuilds_.empty(); },
        .refreshPendingSnapshotPresentation = [this] { refreshPendingSnapshotPresentation(); },
    });
}

// The constructor calls this in its member initializers, when other members may not be built yet.
// It may only bind references and capture this; a direct read of the environment or the settings
// here could touch a member that does not exist. The callbacks read them later, when an action
// runs.
std::unique_ptr<BackupEngineManualPublication> BackupEngineController::makeManualPublication()
{
    return std::make_unique<BackupEngineManualPublication>(BackupEngineManualPublication::Needs{
        .liveState = liveState_,
        .isOwnerFreezeActive = [this] { return isOwnerFreezeActive(); },
        .requirePersistedStateSafe = [this](const std::string& name) { requirePersistedStateSafe(name); },
        .hasSafetyFaults = [this] { return !safetyFaults_.empty(); },
        .hasPendingSnapshot = [this] { return pendingSnapshot_.stateWithoutEntries().has_value(); },
        .hasSourceFolders = [this] { return !sourceFolders_.get().empty(); },
        .isAutomaticSchedulingSuspended = [this] { return isAutomaticSchedulingSuspended(); },
        .operationGate = [this]() -> TessellariumOperationGate& { return runsEnvironment_->operationGate(); },
        // Never part of a run: a run that began while the action waited for the start-up work owns the
        // pending snapshot, and a publication joining it would hold no gate beside the run's own steps.
        .publishPendingSnapshot =
            [this] { return publishPendingSnapshot(BackupEngineSnapshotPublicationReason::manualForced, true); },
        .recordOperationFailure = [this](const std::string& message,
                                         bool isAutomatic) { recordOperationFailure(message, isAutomatic); },
    });
}

QCoro::Task<BackupEngineSnapshotSummary> BackupEngineController::publishPendingSnapshotNow()
{
    return manualPublication_->publishPendingSnapshotNow();
}

bool BackupEngineController::canPublishPendingSnapshotNow() const
{
    return manualPublication_->canPublishPendingSnapshotNow();
}

bool BackupEngineController::canSaveSourceConfiguration() const
{
    return manualPublication_->canSaveSourceConfiguration();
}

void BackupEngineController::log(const std::string& message)
{
    TessellariumActivityLogStore::shared().append(kLogSource, TessellariumActivityLogEntryKind::action,
                                                  message);
}

void BackupEngineController::updateLiveState(const std::function<void(BackupEngineLiveState&)>& change)
{
    liveState_.update(change);
}

std::optional<fs::path> BackupEngineController::programFolderURL() const
{
    auto folder = environment_->programFolder();
    if (folder)
        return folder->lexically_normal();
    return std::nullopt;
}

// Throws when there is no program folder, so callers that must not throw go through journalURL.
// The path is worked out at each call and not cached; it follows what the environment answers.
fs::path BackupEngineController::engineDirectoryURL() const
{
    const auto folder = programFolderURL();
    if (!folder)
        throw BackupEngineError::stageFailed(
            "Backup engine directory", "The Tessellarium Application Support directory is unavailable.");
    return (*folder / "BackupEngine").lexically_normal();
}

// The marker sits in the program folder itself, beside the engine directory and not inside it, so
// emptying the engine directory does not lift a freeze.
fs::path BackupEngineController::ownerFreezeMarkerURL() const
{
    const auto folder = programFolderURL();
    if (!folder)
        throw BackupEngineError::stageFailed(
            "Fresh Installation owner freeze",
            "The Tessellarium Application Support directory is unavailable.");
    return *folder / TessellariumOwnerMutationFreezeGate::kMarkerFileName;
}

// The form for loaders and clean-up, which treat a missing program folder as nothing to read. It
// turns the exception of engineDirectoryURL into nullopt and does not check that the file exists.
std::optional<fs::path> BackupEngineController::journalURL(const char* name) const
{
    try {
        return engineDirectoryURL() / name;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

bool BackupEngineController::isOwnerFreezeActive() const
{
    return freezeGate_.isActive();
}

std::set<std::string> BackupEngineController::multipartReferencedPayloadKeys() const
{
    return multipartBuilds_.referencedPayloadKeys();
}

// Collects the payload keys of one namespace from the cached manifests, the pending snapshot and,
// for the backup namespace, the unfinished multipart builds. A key left out would look
// unreferenced to the caller, so any safety fault makes it throw instead of returning a partial
// set. Being a coroutine, it delivers that error when the caller awaits it.
QCoro::Task<std::set<std::string>>
BackupEngineController::payloadKeysReferencedByBackups(TessellariumPayloadNamespace payloadNamespace)
{
    const bool warp = payloadNamespace == TessellariumPayloadNamespace::warp;
    requirePersistedStateSafe(warp ? "Reading Backup references to Zira storage"
                                   : "Reading Backup payload references");
    std::set<std::string> keys;
    // Directories and other entries that are not files are passed over. A part that records no
    // namespace counts as a backup part, so it appears in the backup answer and never in the warp
    // one. The set removes duplicates, so a payload shared by three snapshots is listed once.
    const auto add = [&](const std::vector<BackupEngineSnapshotEntry>& entries) {
        for (const auto& entry : entries)
            if (entry.kind == BackupEngineSnapshotEntryKind::file)
                for (const auto& part : entry.sortedPayloadParts())
                    if (part.payloadNamespace.value_or(TessellariumPayloadNamespace::backup) ==
                        payloadNamespace)
                        keys.insert(part.key);
    };
    auto listing = loadLocalManifestIndex();
    // A manifest that cannot be loaded throws out of the loop, so its keys are not silently
    // missing from the answer.
    for (const auto& manifestKey : co_await std::move(listing))
        add(sharedCachedManifest(manifestKey)->entries);
    // A snapshot not yet published (or published only provisionally) names payloads too: the next
    // publication relies on them.
    if (const auto& pending = pendingSnapshot_.state())
        add(pending->entries);
    // The multipart keys are added without a look at their namespace, so they belong to the backup
    // answer only. Without them, parts already uploaded for an unfinished file would seem to be
    // referenced by nothing.
    if (!warp) {
        const auto unfinished = multipartReferencedPayloadKeys();
        keys.insert(unfinished.begin(), unfinished.end());
    }
    co_return keys;
}

std::vector<std::string> BackupEngineController::effectiveSourceRootURLs() const
{
    return tess::effectiveSourceRootURLs(sourceFolders_.get());
}

// The common documents source counts by itself: with it enabled, an empty folder list still keeps
// the schedule running.
bool BackupEngineController::hasAnyBackupSource() const
{
    return !sourceFolders_.get().empty() || environment_->isCommonDocumentsSourceEnabled();
}

// True only when nothing else has a claim on the engine or the connection. The checks are a
// snapshot of this moment and reserve nothing, so a caller that waits after asking has to ask
// again.
bool BackupEngineController::canRunBackgroundMaintenance() const
{
    if (isOwnerFreezeActive())
        return false;
    const auto& live = liveState_.get();
    if (live.isRunningBackup || live.isRestoring || live.isFinalizingSnapshot || live.isCompactingStorage)
        return false;
    // A pending snapshot or an unfinished multipart build refers to payloads that no published
    // manifest may list yet, so maintenance stays out until both are gone. With a safety fault
    // recorded, the references cannot be known at all.
    if (!safetyFaults_.empty() || pendingSnapshot_.state() || !multipartBuilds_.empty())
        return false;
    // Without a manifest and without warped folders there is nothing stored that maintenance could
    // work on.
    if (live.manifestCount < 1 && !environment_->hasKnownWarpedFolders())
        return false;
    // A foreground operation that is still waiting for the gate counts as much as a running one;
    // otherwise maintenance could slip in ahead of something a person has already asked for.
    const auto gate = runsEnvironment_->operationGate().state();
    if (gate.activeKind != TessellariumOperationKind::idle || gate.pendingForegroundKind)
        return false;
    // The policy's own rule for background transfers: an approved person-started transfer on a metered
    // link covers that transfer only, so it admits no maintenance either.
    return runsEnvironment_->internetUsageState().allowsAutomaticTransfers();
}

bool BackupEngineController::isAutomaticCompactionDue() const
{
    if (!canRunBackgroundMaintenance())
        return false;
    const auto& last = liveState_.get().lastCompactionFinishedAt;
    // 432000 seconds are five days, counted from the end of the last compaction. One that ended
    // four days ago is not due; one that ended exactly five days ago is. With no recorded end,
    // compaction is due at once.
    return !last || tess::now() - *last >= std::chrono::seconds(432000);
}

// Both the suspension and the freeze must be on, and the marker must exist, before the environment
// is asked whether this process holds the matching lock. Any exception on the way gives false, so
// a doubt counts as not authorized.
bool BackupEngineController::isProtectedLaunchAuthorizedUnderOwnerFreeze() const
{
    if (!runScheduling_.isSuspendedForTests() || !freezeGate_.isActive())
        return false;
    try {
        const fs::path marker = ownerFreezeMarkerURL();
        struct stat status {};
        // lstat looks at the directory entry itself, so a symbolic link counts as a marker even
        // when its target is missing.
        if (::lstat(marker.c_str(), &status) != 0)
            return false;
        return environment_->ownerFreezeAuthorityMatchesInheritedLock(marker);
    } catch (const std::exception&) {
        return false;
    }
}

// Decides whether this launch may change owner state. The write boundary is set in both cases, to
// open when the marker is absent and to closed otherwise. Only an absent marker together with a
// boundary that could be set leaves the engine unfrozen.
void BackupEngineController::loadOwnerFreezeAuthorityAtLaunch()
{
    bool markerAbsent = false;
    try {
        const fs::path marker = ownerFreezeMarkerURL();
        struct stat status {};
        // Only ENOENT proves that the marker is absent. Any other failure, such as a denied
        // permission, leaves markerAbsent false, and the launch stays frozen because the answer is
        // unknown.
        markerAbsent = ::lstat(marker.c_str(), &status) != 0 && errno == ENOENT;
    } catch (const std::exception&) {
        markerAbsent = false;
    }
    bool boundaryFailed = false;
    try {
        environment_->setZiraWriteBoundaryOpen(markerAbsent);
    } catch (const std::exception& error) {
        boundaryFailed = true;
        // A freeze the launch could not lift is never silent: the activity log and the live state say so.
        const std::string text =
            std::string("Tessellarium kept owner changes frozen and background Backup work "
                        "suspended because the shared Zira write boundary could not be "
                        "prepared: ") +
            error.what();
        log(text);
        updateLiveState([&](BackupEngineLiveState& state) { state.lastErrorDescription = text; });
    }
    if (boundaryFailed || !markerAbsent) {
        // Despite its name, this flag is also set for a frozen launch. The schedulers, clean-up
        // and start-up recovery test it, so background work stays off along with the owner's
        // changes.
        runScheduling_.setSuspendedForTests(true);
        freezeGate_.activate();
    }
}

// The source configuration has to come first: a failed run journal may schedule a retry, and that
// depends on whether a source exists and whether the engine is paused. The pending snapshot
// follows the run journal because restoring it can go on to resume the interrupted queue.
void BackupEngineController::loadPersistedEngineState()
{
    loadSourceConfiguration();
    loadPendingSnapshotDeletionManifestKeys();
    loadRunJournalState();
    loadCompactionCompletionState();
    loadCompactionJournalState();
    loadRecoveryAnchorJournal();
    loadSeedRecoveryLocalInstallJournal();
    restorePendingSnapshotStateAtLaunch();
    loadMultipartBuildJournal();
    loadDeferredPendingSnapshotDiscardKeys();
    loadUnchangedScanConfirmation();
}

// Restores only the confirmation that the last scan found no changes. A missing value, or one that
// is not a date, leaves the live state as it is and is no fault.
void BackupEngineController::loadUnchangedScanConfirmation()
{
    const auto saved = settings_.object(kLastUnchangedScanFinishedAtKey);
    const auto* date = saved ? saved->asDate() : nullptr;
    if (!date)
        return;
    // The stored date may have a finer or coarser tick than Date, so it is cast explicitly before
    // it goes into the live state.
    const auto finished = std::chrono::time_point_cast<Date::duration>(*date);
    updateLiveState([finished](BackupEngineLiveState& state) {
        state.lastScanFinishedAt = finished;
        state.lastScanOutcomeDescription = "Completed without filesystem changes.";
        state.lastScanOutcomeCondition = BackupEngineScanOutcomeCondition::completedWithoutFilesystemChanges;
    });
}

// Kept with every pass's end, so that a restart shows the confirmation the running program showed.
void BackupEngineController::saveUnchangedScanConfirmation()
{
    if (freezeGate_.isActive())
        return;
    const auto& state = liveState_.get();
    // The date is kept only for a pass that found no changes. For any other outcome it is removed,
    // since an older date left in the settings would make the next launch show a confirmation that
    // the latest pass has overtaken.
    if (state.lastScanOutcomeCondition ==
            BackupEngineScanOutcomeCondition::completedWithoutFilesystemChanges &&
        state.lastScanFinishedAt)
        settings_.setValue(plist::Value(plist::dateFrom(*state.lastScanFinishedAt)),
                           kLastUnchangedScanFinishedAtKey);
    else
        settings_.removeValue(kLastUnchangedScanFinishedAtKey);
}

void BackupEngineController::reloadRestoredBackupState()
{
    // The reset before the reload cancelled the maintenance jobs and the start-up recovery: the restored
    // setup's unfinished work resumes now, as after a launch, not only at the next one.
    loadPersistedEngineState();
    restoreAutomaticBackupRetry();
    const auto cleanup = removeStaleEngineArtifacts();
    reloadLocalManifestIndex();
    refreshAutomaticBackupSchedule();
    scheduleDeferredCompactionResume(900, false);
    scheduleRecoveryAndRetentionMaintenance(900);
    schedulePendingSnapshotDeletionMaintenance(300);
    // With false the deletion job stays on the 300 seconds set above. The launch passes true,
    // which arms it again with 1 second once the recovery is over.
    startStartupPendingSnapshotRecovery(false);
    if (cleanup.pathCount() > 0)
        log("Restored-state cleanup removed " + std::to_string(cleanup.pathCount()) +
            " stale backup artifact(s) and reclaimed " + renterdFileStyleByteCount(cleanup.reclaimedBytes) +
            ".");
    log("Reloaded saved source configuration, manifests, journals, and scheduler state after setup "
        "restoration.");
}

// Reads the encoded configuration and, only when there is none, the older plain list of paths.
// nullopt can mean nothing saved, nothing selected or unreadable; callers tell the last apart by
// looking for the configuration fault in safetyFaults_.
std::optional<BackupEngineConfiguration> BackupEngineController::loadSavedConfiguration()
{
    if (const auto data = settings_.data(kSavedConfigurationKey)) {
        try {
            auto configuration = decodeBackupEngineConfiguration(*data);
            // Decoding succeeded, so an earlier fault no longer holds. This comes before the test
            // for an empty selection because a readable configuration without folders is not a
            // fault.
            clearPersistedStateSafetyFault(FaultKind::configuration);
            configuration = configuration.normalized();
            if (configuration.sourceFolders.empty() &&
                configuration.protectionSourceSelection.presets.empty())
                return std::nullopt;
            return configuration;
        } catch (const std::exception& error) {
            // Unreadable data ends the search here. Falling through to the path list would present
            // an older selection as the current one and hide that the real one could not be read.
            recordPersistedStateSafetyFault(FaultKind::configuration,
                                            kConfigurationFaultPrefix + std::string(error.what()));
            return std::nullopt;
        }
    }
    const auto paths = settings_.stringArray(kSavedSourcePathsKey).value_or(std::vector<std::string>{});
    if (paths.empty())
        return std::nullopt;
    BackupEngineConfiguration configuration;
    // The old list has no identifiers, so each load makes new ones. They stay the same from one
    // launch to the next only after the configuration has been saved in the encoded form.
    for (const auto& path : paths)
        configuration.sourceFolders.push_back({UUID::random(), resolvedPathText(path)});
    // rebuildSourceFoldersFromProtectionSelection takes custom folders into account only with the
    // chooseFolders preset, so without it the paths just read would disappear at the next rebuild.
    configuration.protectionSourceSelection.presets = {BackupEngineProtectionSourcePreset::chooseFolders};
    configuration.protectionSourceSelection.customSourceFolders = configuration.sourceFolders;
    return configuration;
}

// Derives the folder list from the protection selection, which is the authority; the list is only
// its result. Call it after each change of the selection. Presets add their root first, then the
// chosen folders follow, and normalizedSourceFolders has the last word on what stays.
void BackupEngineController::rebuildSourceFoldersFromProtectionSelection()
{
    // Remembers the identifiers before the list is replaced. A folder whose path is still selected
    // keeps its identifier through the rebuild; a path not listed before gets a random one.
    std::map<std::string, UUID> idByPath;
    for (const auto& folder : sourceFolders_.get())
        idByPath[folder.path] = folder.id;
    const auto& selection = protectionSourceSelection_.get();
    std::vector<std::string> candidates;
    const std::string home = presetHomeDirectoryPath(selection);
    if (selection.presets.contains(BackupEngineProtectionSourcePreset::allPersonalFiles))
        candidates.push_back(home);
    if (selection.presets.contains(BackupEngineProtectionSourcePreset::myMacFiles))
        candidates.push_back(systemRootPath(home));
    if (selection.presets.contains(BackupEngineProtectionSourcePreset::chooseFolders))
        for (const auto& folder : selection.customSourceFolders)
            candidates.push_back(folder.path);
    std::vector<BackupEngineSourceFolder> folders;
    for (const auto& candidate : candidates) {
        const auto found = idByPath.find(candidate);
        folders.push_back(
            {found != idByPath.end() ? found->second : UUID::random(), resolvedPathText(candidate)});
    }
    sourceFolders_.set(normalizedSourceFolders(folders));
    std::vector<std::string> folderPaths;
    for (const auto& folder : sourceFolders_.get())
        folderPaths.push_back(folder.path);
    // Exclusions make sense only inside a protected folder. With /d/docs as the only folder, an
    // exclusion of /d/docs/tmp stays and one of /d/music is dropped, as it no longer lies under
    // anything selected.
    std::vector<std::string> kept;
    for (const auto& path : selection.customExclusionPaths)
        if (isPathNestedInAny(path, folderPaths))
            kept.push_back(path);
    if (kept != selection.customExclusionPaths) {
        // selection refers to the stored value that set is about to replace, so the change is made
        // on a copy. Nothing is published when no exclusion was dropped.
        auto next = selection;
        next.customExclusionPaths = kept;
        protectionSourceSelection_.set(next.normalized());
    }
}

BackupEngineSourceExclusionContext BackupEngineController::makeSourceExclusionContext() const
{
    const auto& selection = protectionSourceSelection_.get();
    return tess::makeSourceExclusionContext(selection, presetHomeDirectoryPath(selection));
}

void BackupEngineController::resolveInterruptedJournalReplacementsAtLaunch()
{
    // A replacement cut short by the process's end leaves its previous copy, which blocks every later
    // replacement of that journal; the launch settles it before anything reads the journals. The
    // owner freeze keeps every byte as it is, so a leftover then waits for a launch without it.
    const auto engine = journalURL("");
    if (!engine || freezeGate_.isActive())
        return;
    // Turns a decoder of bytes into a check of a file. The decoded value is thrown away: what
    // counts is whether decoding throws, since that tells whole contents from those of a write
    // that was cut short.
    const auto wholeFile = [](auto decode) {
        return [decode](const fs::path& file) { decode(readWholeFileBytes(file)); };
    };
    // Each journal is paired with the check that decides which copy survives. A journal that is
    // replaced through a previous copy needs an entry here, or a leftover copy would go on
    // blocking its replacements.
    const std::vector<std::pair<const char*, std::function<void(const fs::path&)>>> journals = {
        {BackupEngineRunJournal::kFileName, wholeFile([](const Bytes& b) { (void)decodeBackupEngineRunJournalState(b); })},
        {kPendingSnapshotFile, [](const fs::path& file) { validateBackupEnginePendingSnapshotStateFile(file); }},
        {BackupEngineMultipartBuilds::kFileName, wholeFile([](const Bytes& b) {
             // Decoding alone proves only that the bytes have the right form. The version, the
             // build states and the abandoned keys are validated too, so that a well-formed but
             // inconsistent replacement does not displace the previous copy.
             const auto decoded = decodeBackupEngineMultipartBuildJournal(b);
             BackupEngineMultipartBuildJournal::validate(decoded.version, decoded.buildStates);
             validateAbandonedMultipartPartKeys(decoded.abandonedPartKeys);
         })},
        {kCompactionJournalFile,
         wholeFile([](const Bytes& b) { decodeBackupEngineCompactionJournalState(b).validate(); })},
        // The completion record is replaced the same way; a leftover would refuse every later
        // completion, and compaction would then rewrite the same layout on every pass.
        {kCompactionCompletionFile,
         wholeFile([](const Bytes& b) { (void)decodeBackupEngineCompactionCompletionState(b); })},
        {BackupEnginePendingDiscardKeysJournal::kFileName,
         wholeFile([](const Bytes& b) { (void)decodeBackupEnginePendingDiscardKeysJournal(b); })},
    };
    for (const auto& [name, decodeFile] : journals) {
        const fs::path target = engine->parent_path() / name;
        // Each journal has its own try block, so one whose copies cannot be settled does not keep
        // the others from being settled.
        try {
            switch (resolveInterruptedJournalReplacement(target, decodeFile)) {
            case InterruptedJournalReplacement::none:
                break;
            case InterruptedJournalReplacement::keptReplacement:
                log(std::string("Completed an interrupted replacement of ") + name +
                    ": its new contents were whole, so the previous copy was removed.");
                break;
            case InterruptedJournalReplacement::restoredPreviousCopy:
                log(std::string("Undid an interrupted replacement of ") + name +
                    ": its new contents were not whole, so the previous copy was put back.");
                break;
            }
        } catch (const std::exception& error) {
            log(std::string("Could not resolve an interrupted replacement of ") + name +
                "; both copies were kept for diagnosis: " + error.what());
        }
    }
}

// Publishes the saved selection to the folder list, the confirmation dates and the pause flag.
// Without a configuration all of them are emptied, which also applies when the saved one is
// unreadable; the stored bytes stay as they are in that case.
void BackupEngineController::loadSourceConfiguration()
{
    auto configuration = loadSavedConfiguration();
    if (!configuration) {
        sourceFolders_.set({});
        protectionSourceSelection_.set({});
        confirmedProtectionAtBySourcePath_.set({});
        updateLiveState([&](BackupEngineLiveState& state) {
            state.isEnginePaused = false;
            // loadSavedConfiguration has already shown the fault's own activity text, and the
            // friendly text for an empty setup must not cover it.
            if (!safetyFaults_.contains(FaultKind::configuration))
                state.activityDescription =
                    "No saved folders yet. Add folders you want Tessellarium to remember.";
        });
        return;
    }
    if (settings_.integer(kSourceExclusionDefaultsVersionKey) <= 2 &&
        !safetyFaults_.contains(FaultKind::configuration)) {
        auto migrated = migratePresetExclusionDefaults(*configuration);
        // Under the freeze the migrated exclusions are used in memory only. Neither the
        // configuration nor the version number is written, so the migration runs again at a launch
        // without the freeze.
        if (freezeGate_.isActive()) {
            log("Deferred source-exclusion default migration while the Fresh Installation owner freeze "
                "preserves "
                "settings bytes.");
        } else {
            // The version goes up only after the configuration was saved. A failed save leaves the
            // old number in place, and the migration gets another chance at the next launch.
            if (saveConfiguration(migrated, false))
                settings_.setValue(plist::Value(std::int64_t{3}), kSourceExclusionDefaultsVersionKey);
            // The number is read back, not assumed: a settings write that was refused must not be
            // logged as a completed migration.
            if (settings_.integer(kSourceExclusionDefaultsVersionKey) == 3)
                log("Migrated source presets to editable preselected exclusions.");
        }
        configuration = std::move(migrated);
    }
    protectionSourceSelection_.set(configuration->protectionSourceSelection);
    sourceFolders_.set(configuration->sourceFolders);
    confirmedProtectionAtBySourcePath_.set(configuration->confirmedProtectionAtBySourcePath);
    // Must follow the set of sourceFolders_, because the rebuild takes the identifiers from the
    // list it finds there. Called earlier, it would give the saved folders new ones.
    rebuildSourceFoldersFromProtectionSelection();
    updateLiveState([&](BackupEngineLiveState& state) {
        state.isEnginePaused = configuration->isEnginePaused;
        state.activityDescription = "Loaded " + std::to_string(configuration->sourceFolders.size()) +
                                    " saved folder(s). The scheduled backup engine is " +
                                    (configuration->isEnginePaused ? "paused." : "active.");
        // The migration above saves the configuration and can itself record a fault, so the fault
        // text is looked up again and wins over the loaded message.
        if (const auto fault = safetyFaults_.find(FaultKind::configuration);
            fault != safetyFaults_.end())
            state.activityDescription = fault->second;
    });
}

std::set<std::string> BackupEngineController::loadPendingSnapshotDeletionManifestKeys()
{
    deletionQueue_.load();
    return deletionQueue_.keys();
}

// Ends in one of three ways: a journal that is applied, no journal, or an unreadable one that is
// kept on disk as a fault. The in-memory copy is forgotten only in the last case, so that no step
// works from a half-known state.
void BackupEngineController::loadRunJournalState()
{
    try {
        runJournal_.load();
        clearPersistedStateSafetyFault(FaultKind::runJournal);
        if (const auto& journal = runJournal_.state())
            applyLoadedRunJournal(*journal);
        else
            runScheduling_.setRecoveredDeferredQueueContinuation(false);
    } catch (const std::exception& error) {
        recordPersistedStateLoadFailure(FaultKind::runJournal, error);
        runJournal_.forget();
        runScheduling_.setRecoveredDeferredQueueContinuation(false);
        const std::string second =
            std::string(
                "The saved Backup run journal is unreadable. Tessellarium preserved it and blocked storage "
                "mutation: ") +
            error.what();
        // Replaces the general text that recordPersistedStateLoadFailure has just stored with one
        // that says what is blocked. The order matters, because the last text recorded is the one
        // shown.
        runScheduling_.recordUnresolvedFailure(second);
        updateLiveState([&](BackupEngineLiveState& state) {
            state.lastErrorDescription = second;
            state.activityDescription = "Backup journal needs attention. Saved data was preserved.";
        });
        log(second);
    }
}

// Turns the phase found at launch into scheduling state. Idle and finalized need nothing and
// return early. A failed phase is either retried, left to the connection or recorded as an
// unresolved failure; phases without a case of their own only restore the dropped change and are
// logged.
void BackupEngineController::applyLoadedRunJournal(const BackupEngineRunJournalState& journal)
{
    using Phase = BackupEngineRunJournalPhase;
    runScheduling_.setRecoveredDeferredQueueContinuation(false);
    switch (journal.phase) {
    case Phase::feedingRenterd:
        // An interrupted feed is continued only when something was queued. One queued file of zero
        // bytes is enough, which is why both the file count and the byte count are tested.
        runScheduling_.setRecoveredDeferredQueueContinuation(journal.queuedFileCount > 0 || journal.queuedBytesUsed != 0);
        break;
    case Phase::idle:
    case Phase::finalized:
        return;
    case Phase::failed: {
        const std::string& reason = journal.reason;
        // A file that changed during the scan or a cancelled upload is an ordinary event that
        // another scan settles. Such a reason is taken out of the failure state here, not shown as
        // a fault that waits for a successful backup.
        if (isFileChangedDuringScanMessage(reason) || isCancelledPayloadUploadFailureText(reason)) {
            runScheduling_.clearUnresolvedFailure();
            if (liveState_.get().lastErrorDescription == reason)
                updateLiveState([](BackupEngineLiveState& state) { state.lastErrorDescription.reset(); });
            // Only the memory was cleared so far. Under a suspension or a freeze the journal file
            // keeps its failed phase, and no retry is scheduled.
            if (runScheduling_.isSuspendedForTests() || freezeGate_.isActive()) {
                log("Preserved an older source-change result unchanged while automatic owner mutation is "
                    "frozen.");
                return;
            }
            // False because the unresolved failure was cleared above; the call is needed only to
            // remove the journal itself, or the next launch would recover the same result again.
            clearRunJournalState(false);
            // The retry is charged to the slot that contains the present moment and waits 60
            // seconds. With no source or a paused engine there is nothing to retry, and the
            // journal is simply gone.
            if (hasAnyBackupSource() && !liveState_.get().isEnginePaused)
                scheduleAutomaticBackupRetry(
                    automaticBackupSlotStart(tess::now()),
                    "Recovered an older retryable Backup result. Tessellarium will scan "
                    "again automatically.",
                    60);
            log("Recovered an older wrapped retryable result without preserving it as an internal Backup "
                "fault.");
            return;
        }
        // A failure of the internet connection is not kept as unresolved, so it does not ask the
        // owner for attention. The reason is trimmed and lowered first, so " Internet usage
        // failed. Offline" matches as well.
        if (!lowered(trimmed(reason)).starts_with("internet usage failed.")) {
            runScheduling_.recordUnresolvedFailure(reason);
            updateLiveState([&](BackupEngineLiveState& state) {
                state.lastErrorDescription = reason;
                state.activityDescription =
                    "Backup needs attention. The failure remains recorded until a later Backup succeeds.";
            });
        }
        break;
    }
    default:
        break;
    }
    runScheduling_.restoreDroppedSmallChange(journal.firstDroppedSmallChangeObservedAt);
    log("Recovered backup run journal at phase " + std::string(rawValue(journal.phase)) + ": " +
        journal.reason);
}

// Removes the file before the memory. If the removal fails, the in-memory journal stays and still
// agrees with what a relaunch would find. A frozen engine or an unreadable journal keeps its file
// untouched.
void BackupEngineController::clearRunJournalState(bool clearsFailure)
{
    if (freezeGate_.isActive())
        return;
    if (safetyFaults_.contains(FaultKind::runJournal)) {
        log("Preserved the unreadable Backup run journal instead of clearing it.");
        return;
    }
    if (const auto url = runJournal_.file();
        url && !removePersistedStateFile(*url, FaultKind::runJournal, "Backup run journal"))
        return;
    runJournal_.forget();
    runScheduling_.setRecoveredDeferredQueueContinuation(false);
    // Dropping the journal does not by itself settle a recorded failure; only callers that pass
    // true declare it resolved.
    if (clearsFailure)
        resolveUnresolvedBackupFailure();
}

// An unreadable or unusable record is treated as no record and raises no safety fault. The cost is
// small: isAutomaticCompactionDue then takes compaction as never done, so one more pass may run.
void BackupEngineController::loadCompactionCompletionState()
{
    compactionCompletionState.reset();
    std::optional<Clock::time_point> finishedAt;
    if (const auto url = journalURL(kCompactionCompletionFile); url && itemExists(*url)) {
        try {
            const auto state = decodeBackupEngineCompactionCompletionState(readWholeFileBytes(*url));
            // A record of another version, or one without a layout fingerprint, cannot be compared
            // with the present layout, so neither its contents nor its date are used.
            if (state.version == 1 && !state.retainedLayoutFingerprint.empty()) {
                compactionCompletionState = state;
                finishedAt = state.finishedAt;
            }
        } catch (const std::exception&) {
        }
    }
    // Published even when nothing was read, so that a reload also clears a date left over from the
    // state before it.
    updateLiveState([&](BackupEngineLiveState& state) { state.lastCompactionFinishedAt = finishedAt; });
}

// Updates memory and the live state together so that the due check sees the new date at once. It
// writes no file.
void BackupEngineController::holdCompactionCompletion(const BackupEngineCompactionCompletionState& completion)
{
    compactionCompletionState = completion;
    updateLiveState([&](BackupEngineLiveState& state) { state.lastCompactionFinishedAt = completion.finishedAt; });
}

void BackupEngineController::loadCompactionJournalState()
{
    try {
        compactionJournal_.load();
        clearPersistedStateSafetyFault(FaultKind::compaction);
        if (!compactionJournal_.state())
            return;
        const auto& journal = *compactionJournal_.state();
        // A completed journal still has candidate clean-up to do, so it is kept and reported as
        // unfinished work, not dropped.
        if (journal.phase == BackupEngineCompactionJournalPhase::completed) {
            log("Recovered a completed storage-optimization journal; hidden candidate cleanup will resume "
                "during the "
                "next idle maintenance pass.");
        } else if (const auto failure = journal.latestFailureDescription()) {
            // A recorded failure stops the automatic retries: scheduleDeferredCompactionResume
            // cancels its job for a failed phase. The text is shown because it takes an explicit
            // retry to move on.
            updateLiveState([&](BackupEngineLiveState& state) {
                state.lastErrorDescription = *failure;
                state.activityDescription =
                    "Storage optimization needs attention. Protected data remains preserved.";
            });
            log("Recovered an unresolved storage-optimization fault from its durable journal; automatic "
                "retry remains "
                "stopped until an explicit retry succeeds.");
        } else {
            // Only the newest entry decides what is shown. A connection failure at the end of the
            // list is presented as waiting, and the resume stays scheduled as for any unfinished
            // phase.
            if (!journal.failedPayloads.empty() &&
                lowered(trimmed(journal.failedPayloads.back())).starts_with("internet usage failed."))
                updateLiveState([&](BackupEngineLiveState& state) {
                    state.lastErrorDescription = journal.failedPayloads.back();
                    state.activityDescription =
                        "Storage optimization is waiting for the connection to recover.";
                });
            log("Recovered versioned compaction journal at phase " + std::string(rawValue(journal.phase)) +
                "; the next idle compaction pass will reconcile it before starting new work.");
        }
    } catch (const std::exception& error) {
        // Forgets the memory but records the fault, and the fault then does the protecting:
        // removeStaleEngineArtifacts leaves the compaction staging folder alone while it is set.
        compactionJournal_.forget();
        recordPersistedStateLoadFailure(FaultKind::compaction, error);
    }
}

// Both paths are normalized before they are compared, so the same file written with a "." or ".."
// in its path is recognized. Errors reach the caller, including a missing program folder.
void BackupEngineController::importRecoveryAnchorJournalFromArchive(const fs::path& journalFile)
{
    const auto own = (engineDirectoryURL() / std::string(kRecoveryAnchorJournalFileName)).lexically_normal();
    fs::create_directories(own.parent_path());
    const auto archived = journalFile.lexically_normal();
    // The given file is the engine's own journal: installing it would mean copying a file over
    // itself, so it is only loaded again.
    if (archived == own) {
        loadRecoveryAnchorJournal();
        log("Recovery Lab refreshed active recovery-anchor journal from " + journalFile.string() + ".");
        return;
    }
    installArchivedRecoveryAnchorJournal(archived, own);
    loadRecoveryAnchorJournal();
    log("Recovery Lab imported archived recovery-anchor journal from " + journalFile.string() + ".");
}

// Keeps three results apart: no file clears the state and the fault, a valid file becomes the
// current journal, and an unreadable one is preserved as a fault with a status that asks for
// attention.
void BackupEngineController::loadRecoveryAnchorJournal()
{
    const auto url = journalURL(kRecoveryAnchorFile);
    if (!url || !itemExists(*url)) {
        recoveryAnchorJournalState.reset();
        clearPersistedStateSafetyFault(FaultKind::recoveryAnchor);
        updateLiveState([](BackupEngineLiveState& state) { applyRecoveryAnchorJournalStatus(state, {}); });
        return;
    }
    TessellariumRecoveryAnchorJournal journal;
    try {
        // A journal that vanished between the check and the read is kept as a fault, exactly as a
        // vanished seed journal is: nothing else should remove it while the engine loads.
        if (!itemExists(*url)) {
            throw BackupEngineError::stageFailed("Recovery anchor journal",
                                                 "The recovery anchor journal is missing.");
        } else {
            journal = decodeTessellariumRecoveryAnchorJournal(readWholeFileBytes(*url));
            journal.validate();
        }
    } catch (const std::exception& error) {
        recoveryAnchorJournalState.reset();
        recordPersistedStateLoadFailure(FaultKind::recoveryAnchor, error);
        updateLiveState([](BackupEngineLiveState& state) {
            state.latestRecoveryAnchorStatus = "Recovery journal needs attention";
            // The true number is unknown when the journal cannot be read. A count of 1 keeps the
            // status from looking as if no retry were outstanding.
            state.pendingRecoveryAnchorRetryCount = 1;
            state.pendingRecoveryAnchorRetryStatus = "Journal unreadable; retry state preserved";
        });
        return;
    }
    clearPersistedStateSafetyFault(FaultKind::recoveryAnchor);
    recoveryAnchorJournalState = journal;
    // Both statuses mean that a broadcast still has to succeed. Entries with the statuses
    // journaledForBroadcast, pendingBroadcastRetry and a third, different one give 2, and the log
    // then speaks of "entries"; a single one gives "entry".
    std::int64_t pending = 0;
    for (const auto& entry : journal.entries)
        if (entry.status == "journaledForBroadcast" || entry.status == "pendingBroadcastRetry")
            ++pending;
    updateLiveState(
        [&](BackupEngineLiveState& state) { applyRecoveryAnchorJournalStatus(state, journal.entries); });
    if (pending > 0)
        log("Recovered " + std::to_string(pending) + " pending recovery anchor journal entr" +
            (pending == 1 ? "y" : "ies") + " for retry.");
}

void BackupEngineController::publishRecoveryAnchorJournal(TessellariumRecoveryAnchorJournal journal)
{
    // The status is derived from the entries before they are moved into the member; after the move
    // the parameter can no longer be relied on.
    updateLiveState(
        [&](BackupEngineLiveState& state) { applyRecoveryAnchorJournalStatus(state, journal.entries); });
    recoveryAnchorJournalState = std::move(journal);
}

// Here the mere presence of the file is the fault. A journal that reads perfectly well means that
// an install of recovered metadata did not finish, so both outcomes of the try block record a
// fault and only a missing file clears it.
void BackupEngineController::loadSeedRecoveryLocalInstallJournal()
{
    const auto url = journalURL(kSeedInstallFile);
    if (!url || !itemExists(*url)) {
        clearPersistedStateSafetyFault(FaultKind::seedRecoveryInstall);
        return;
    }
    try {
        if (!itemExists(*url))
            throw BackupEngineError::stageFailed("Seed recovery restore",
                                                 "The local seed-recovery install journal is missing.");
        const auto journal = decodeTessellariumSeedRecoveryLocalInstallJournal(readWholeFileBytes(*url));
        journal.validate();
        recordPersistedStateSafetyFault(
            FaultKind::seedRecoveryInstall,
            "Seed recovery generation " + std::to_string(journal.generation) +
                " has an unfinished local metadata install. Destructive storage work is "
                "blocked until recovery is rerun with the same seed.");
    } catch (const std::exception& error) {
        recordPersistedStateLoadFailure(FaultKind::seedRecoveryInstall, error);
    }
}

// Brings a snapshot that was waiting for publication back into memory and shows it as a transfer
// in progress. An unreadable journal is kept, blocks storage work through its fault and shows an
// empty publication status; a missing one shows the same empty status without a fault.
void BackupEngineController::restorePendingSnapshotStateAtLaunch()
{
    std::optional<BackupEnginePendingSnapshotState> read;
    try {
        read = pendingSnapshot_.read();
    } catch (const std::exception& error) {
        recordPersistedStateLoadFailure(FaultKind::pendingSnapshot, error);
        const std::string second = std::string("The saved pending Backup journal is unreadable. Tessellarium "
                                               "preserved it and stopped destructive cleanup: ") +
                                   error.what();
        runScheduling_.recordUnresolvedFailure(second);
        updateLiveState([&](BackupEngineLiveState& live) {
            live.lastErrorDescription = second;
            live.activityDescription = "Backup journal needs attention. Saved data was preserved.";
        });
        log(second);
        runsEnvironment_->refreshPendingSnapshotPublicationStatus(std::nullopt, std::nullopt, 0, 0);
        return;
    }
    clearPersistedStateSafetyFault(FaultKind::pendingSnapshot);
    if (!read) {
        runsEnvironment_->refreshPendingSnapshotPublicationStatus(std::nullopt, std::nullopt, 0, 0);
        return;
    }
    const auto& state = *read;
    pendingSnapshot_.hold(state);
    // bytes and payloads cover what the summary counts as missing when it is given the keys the
    // manifest index references. All the flow figures below are derived from these two.
    const auto [bytes, payloads] = state.missingPayloadSummary(manifestIndex_.referencedPayloadKeys());
    const auto now = tess::now();
    updateLiveState([&](BackupEngineLiveState& live) {
        // A session start that is already known is kept. Otherwise the date of the first pending
        // change is used, so the shown duration covers the time before the restart as well.
        if (!live.currentFlowSessionStartedAt)
            live.currentFlowSessionStartedAt = state.firstPendingChangeAt;
        live.currentFlowBatchUploadCapBytes = kBackupEngineFlowBatchLimitBytes;
        live.currentFlowBatchHardLimitBytes = kBackupEngineFlowBatchLimitBytes;
        // The restored payloads are shown as one batch that was uploaded and now waits for the
        // network. With 3 payloads, queued and uploaded both become 3, the batch count 1 and the
        // remaining count 0; with none, the batch count is 0 too.
        live.currentFlowQueuedPayloadFileCount = payloads;
        live.currentFlowUploadedPayloadFileCount = payloads;
        live.currentFlowUploadedPayloadPartCount = payloads;
        live.currentFlowQueuedPayloadBytesUsed = bytes;
        live.currentFlowUploadedPayloadBytesUsed = bytes;
        live.currentFlowProcessedBatchCount = payloads > 0 ? 1 : 0;
        live.currentFlowReusedPayloadFileCount = 0;
        live.currentFlowReusedPayloadBytesUsed = 0;
        live.currentScanBatchPayloadFileCount = 0;
        live.currentScanBatchPayloadPartCount = 0;
        live.currentScanBatchPayloadBytesUsed = 0;
        live.currentBatchUploadedPayloadFileCount = 0;
        live.currentBatchUploadedPayloadPartCount = 0;
        live.currentBatchUploadedPayloadBytesUsed = 0;
        live.currentFlowDeferredPayloadFileCount = 0;
        live.currentFlowDeferredPayloadBytesUsed = 0;
        live.currentFlowRemainingPayloadFileCount = 0;
        live.currentFlowRemainingPayloadPartCount = 0;
        live.currentFlowRemainingPayloadBytesUsed = 0;
        live.currentScanBatchUsesDirectFinalTransferMode = false;
        live.currentPublishToHostsReason.reset();
        live.currentFinalizeSnapshotReason.reset();
        live.isPublishingCurrentBatchToHosts = true;
        live.isFinalizingSnapshot = false;
        // The network wait is counted from this launch, not from before it. Time during which the
        // program was not running would otherwise look like a stalled transfer.
        live.currentRenterdNetworkWaitStartedAt = now;
        live.lastRenterdNetworkProgressAt = now;
    });
    uploadFlowPresentation_->noteRenterdNetworkWaitLocalBytes(environment_->renterdLocallyHeldBackupBytes());
    // The record as read, not `state`: the optional parameter would take a copy of every entry.
    runsEnvironment_->refreshPendingSnapshotPublicationStatus(read, std::nullopt, bytes, payloads);
    // Resuming the queue can write the run journal, which the freeze forbids. The flag remembers
    // that this step is still owed; the pending snapshot itself is already held and shown.
    if (freezeGate_.isActive()) {
        hasDeferredPendingSnapshotRunJournalReplay = true;
        log("Deferred the pending Backup run-journal transition while the Fresh Installation owner freeze "
            "preserves "
            "journal bytes.");
    } else {
        resumeInterruptedBackupQueue(state);
    }
}

// Also called by saveMultipartBuildJournal after a failed save, to replace the builds in memory
// with the ones on disk. It records a fault and does not throw, so the original save error still
// reaches the caller.
void BackupEngineController::loadMultipartBuildJournal()
{
    try {
        multipartBuilds_.load();
        clearPersistedStateSafetyFault(FaultKind::multipartBuild);
    } catch (const std::exception& error) {
        recordPersistedStateLoadFailure(FaultKind::multipartBuild, error);
    }
}

// Takes up a retry that was waiting when the program ended. The stored time is not used: the retry
// becomes due at once, while its slot is kept so that it still counts for the backup it belongs
// to.
void BackupEngineController::restoreAutomaticBackupRetry()
{
    using Kind = BackupEngineAutomaticRetryRestoreDecision::Kind;
    // A retry makes no sense without a source or while paused, so the stored one is removed and
    // cannot come back later. Under a suspension or a freeze the settings keep it.
    if (!hasAnyBackupSource() || liveState_.get().isEnginePaused) {
        if (!runScheduling_.isSuspendedForTests() && !freezeGate_.isActive())
            settings_.removeValue(kAutomaticRetryJournalKey);
        return;
    }
    const auto stored = settings_.data(kAutomaticRetryJournalKey);
    const auto decision = automaticRetryRestoreDecision(
        stored ? std::optional<Bytes>(Bytes(stored->begin(), stored->end())) : std::nullopt,
        automaticBackupSlotStart(tess::now()));
    if (decision.kind == Kind::none || !decision.journal)
        return;
    if (decision.kind == Kind::recovered)
        log("Recovered an unreadable automatic Backup retry journal with an immediate safety retry.");
    const auto now = tess::now();
    runScheduling_.setPendingRetrySlot(decision.journal->slotStartAt);
    updateLiveState([&](BackupEngineLiveState& state) {
        state.isAutomaticBackupRetryPending = true;
        state.automaticBackupRetryReason = decision.journal->reason;
        // Both dates are set to the same moment, so the schedule and the shown retry time agree
        // that the next backup is this retry.
        state.automaticBackupRetryAt = now;
        state.nextScheduledBackupAt = now;
        state.activityDescription = "Backup is waiting and will retry automatically.";
    });
    // The decision replaced an unreadable journal with a new one. Saving it overwrites the
    // unreadable bytes; without that, each launch would recover from them again.
    if (decision.kind == Kind::recovered)
        saveAutomaticRetryJournal();
    log("Restored the waiting automatic Backup retry after app launch.");
}

// Removes what an earlier run left half done: staged restores and compactions, foreign items in
// the manifest cache and archived consensus databases. Removal errors are ignored and the sweep
// goes on, so one stubborn item does not fail the launch. It does nothing while background work is
// suspended.
BackupEngineStaleArtifactCleanupReport BackupEngineController::removeStaleEngineArtifacts()
{
    BackupEngineStaleArtifactCleanupReport report;
    if (runScheduling_.isSuspendedForTests())
        return report;
    const auto sweepStaging = [&](const fs::path& folder) {
        if (!itemExists(folder))
            return;
        const auto children = listVisibleChildren(folder);
        if (!children)
            return;
        for (const auto& child : *children) {
            // The size has to be measured before the removal, since there is nothing left to
            // measure afterwards.
            report.reclaimedBytes += allocatedSizeOfItem(child);
            std::error_code ignored;
            fs::remove_all(child, ignored);
            report.removedStagingItemPaths.push_back(child.string());
        }
        // The folder is listed again, because an item that could not be removed is still there and
        // must keep its folder. A failed listing also leaves the folder in place.
        if (const auto again = listVisibleChildren(folder); again && again->empty()) {
            std::error_code ignored;
            fs::remove_all(folder, ignored);
            report.removedEmptyDirectoryPaths.push_back(folder.string());
        }
    };
    if (const auto engine = journalURL("")) {
        const fs::path directory = engine->parent_path();
        sweepStaging(directory / "RestoreStaging");
        const auto journal = directory / kCompactionJournalFile;
        // Staged compaction data may be needed to resume. It goes only when no journal is in
        // memory, none is on disk and none was found unreadable; the last two matter because a
        // journal that failed to load is not in memory either.
        if (!compactionJournal_.state() && !itemExists(journal) &&
            !safetyFaults_.contains(FaultKind::compaction))
            sweepStaging(directory / "CompactionStaging");
        const fs::path cache = directory / "ManifestCache";
        if (itemExists(cache)) {
            if (const auto children = listVisibleChildren(cache)) {
                for (const auto& child : *children) {
                    // Names with this prefix are left for reloadLocalManifestIndex, which reports
                    // one it cannot read as a fault. Removing them here would delete a manifest
                    // before anything had looked at it.
                    if (child.filename().string().starts_with("manifest_"))
                        continue;
                    report.reclaimedBytes += allocatedSizeOfItem(child);
                    std::error_code ignored;
                    fs::remove_all(child, ignored);
                    report.removedManifestCacheItemPaths.push_back(child.string());
                }
                if (const auto again = listVisibleChildren(cache); again && again->empty()) {
                    std::error_code ignored;
                    fs::remove_all(cache, ignored);
                    report.removedEmptyDirectoryPaths.push_back(cache.string());
                }
            }
        }
    }
    if (const auto program = programFolderURL()) {
        const fs::path archives = *program / "RecoveryLabArchives";
        std::error_code error;
        // The paths are collected first and removed after the walk, because deleting entries under
        // a running recursive iterator can upset it.
        std::vector<fs::path> doomed;
        if (itemExists(archives))
            for (auto it = fs::recursive_directory_iterator(
                     archives, fs::directory_options::skip_permission_denied, error);
                 !error && it != fs::recursive_directory_iterator(); it.increment(error)) {
                const std::string name = it->path().filename().string();
                if (name.starts_with(".")) {
                    // A hidden directory is skipped together with what is in it; continue alone
                    // would skip only the entry and still descend. Symbolic links are excluded
                    // because the iterator does not follow them anyway.
                    if (it->is_directory(error) && !it->is_symlink(error))
                        it.disable_recursion_pending();
                    continue;
                }
                // A SQLite database with its write-ahead log and shared-memory file. The three are
                // removed together, since the side files are of no use without the database.
                if (name == "consensus.db" || name == "consensus.db-wal" || name == "consensus.db-shm")
                    doomed.push_back(it->path());
            }
        for (const auto& path : doomed) {
            report.reclaimedBytes += allocatedSizeOfItem(path);
            std::error_code ignored;
            fs::remove_all(path, ignored);
            report.removedRecoveryLabDatabaseFilePaths.push_back(path.string());
        }
    }
    return report;
}

// Moves the decoding of one manifest off the calling thread. The folder and the key are handed
// over by value, so the detached work never touches the controller. The result can be passed to
// reloadLocalManifestIndex, which then need not decode that manifest itself.
QCoro::Task<BackupEngineManifestDecodedAhead>
BackupEngineController::decodeCachedManifestAhead(std::string manifestKey)
{
    auto folder = manifestIndex_.cacheFolder();
    auto decoding = runDetached([folder = std::move(folder), key = std::move(manifestKey)] {
        return tess::decodeCachedManifestAhead(folder, key);
    });
    co_return co_await std::move(decoding);
}

// Reports failure through its return value and does not throw: null means the new index is
// installed. On an error the fault is recorded and the index installed before stays in use,
// because nothing is installed until the whole load has succeeded.
std::exception_ptr
BackupEngineController::reloadLocalManifestIndex(BackupEngineManifestDecodedAhead* decodedAhead)
{
    try {
        // The manifest of a provisional publication is already in the cache although its snapshot
        // is not final. Its key is left out, so the list does not offer a snapshot that is still
        // pending.
        std::set<std::string> leftOut;
        // Only the provisional key is read: parked entries are not read back for it.
        if (const auto& pending = pendingSnapshot_.stateWithoutEntries();
            pending && pending->provisionalManifestKey)
            leftOut.insert(*pending->provisionalManifestKey);
        // The engine's one loader: a stray "manifest_" name in the cache is a fault, never skipped.
        // The manifests whose cached bytes are unchanged come from the installed index, not a decode.
        auto loaded =
            loadManifestCacheSummaries(manifestIndex_.cacheFolder(), environment_->isRetentionPolicyMirror(),
                                       tess::now(), leftOut, &manifestIndex_, decodedAhead);
        auto& index = loaded.index;
        clearPersistedStateSafetyFault(FaultKind::manifestCache);
        installSnapshotSummaries(std::move(index.manifestsByKey), std::move(index.summaries),
                                 std::move(index.referencedPayloadKeys), std::move(loaded.fileDigests));
    } catch (const std::exception& error) {
        recordPersistedStateSafetyFault(
            FaultKind::manifestCache,
            std::string("Backup manifest cache is unreadable and was preserved: ") + error.what());
        return std::current_exception();
    }
    return nullptr;
}

// Brings the scheduler in line with the current state and can be called after any change: it stops
// the loop, or plans a date if there is none and starts the loop if it is not running. A date
// already planned is kept, so repeated calls do not push the backup back.
void BackupEngineController::refreshAutomaticBackupSchedule()
{
    if (runScheduling_.isPreparingForTermination() || isAutomaticSchedulingSuspended() ||
        !hasAnyBackupSource() || liveState_.get().isEnginePaused) {
        runScheduling_.cancelScheduler();
        updateLiveState([](BackupEngineLiveState& state) { state.nextScheduledBackupAt.reset(); });
        // Only a missing source or a pause ends a waiting retry for good. During termination or a
        // suspension it is left alone, so that a later launch can restore it.
        if (!runScheduling_.isPreparingForTermination() && !isAutomaticSchedulingSuspended())
            clearAutomaticBackupRetry();
        return;
    }
    if (!liveState_.get().nextScheduledBackupAt) {
        const auto next = nextAutomaticBackupDate(tess::now());
        updateLiveState([&](BackupEngineLiveState& state) { state.nextScheduledBackupAt = next; });
    }
    runScheduling_.startSchedulerUnlessRunning(
        [this](std::stop_token token) { return automaticBackupScheduler_->runScheduler(token); });
}

// After a sleep the loop may be waiting for a moment that has long passed. Cancelling it and
// clearing the date makes refreshAutomaticBackupSchedule plan from the present time. A running
// backup or restore is left alone, since the cancel would reach into its loop.
void BackupEngineController::replanAutomaticBackupScheduleAfterWake()
{
    const auto& state = liveState_.get();
    if (!state.isRunningBackup && !state.isRestoring) {
        runScheduling_.cancelScheduler();
        updateLiveState([](BackupEngineLiveState& live) { live.nextScheduledBackupAt.reset(); });
    }
    refreshAutomaticBackupSchedule();
}

void BackupEngineController::scheduleDeferredCompactionResume(double delaySeconds, bool useJournalDelay)
{
    using P = BackupEngineCompactionJournalPhase;
    // With no journal there is nothing to resume, and a failed one waits for an explicit retry. A
    // job queued earlier is cancelled in both cases, so it cannot start on a state that no longer
    // calls for it.
    if (runScheduling_.isSuspendedForTests() || !compactionJournal_.state() ||
        compactionJournal_.state()->phase == P::failed) {
        coordinator_.cancel(TessellariumMaintenanceJobKind::deferredCompaction);
        return;
    }
    const P phase = compactionJournal_.state()->phase;
    const bool shortDelay = phase == P::preActivationCheckpointPending ||
                            phase == P::postActivationCheckpointPending ||
                            phase == P::postActivationCheckpointConfirmed || phase == P::deletingOldObjects ||
                            phase == P::completed;
    // Late phases wait 300 seconds and earlier ones 21600, which is six hours. For the launch
    // value of 900, a journal in deletingOldObjects gets max(900, 300) = 900 and one in an earlier
    // phase max(900, 21600) = 21600. With useJournalDelay the caller's number is ignored and the
    // phase delay is used as it is.
    const double phaseDelay = shortDelay ? 300 : 21600;
    const double delay = useJournalDelay ? phaseDelay : std::max(delaySeconds, phaseDelay);
    // Without compaction installed the job keeps its place in the queue and does nothing.
    auto job = deferredCompactionJob_;
    if (!job)
        job = [](std::stop_token) -> QCoro::Task<void> { co_return; };
    coordinator_.schedule(TessellariumMaintenanceJobKind::deferredCompaction, std::max(1.0, delay), std::move(job));
}

// The retention body is read when the job runs, not when it was queued: the launch queues the job
// before the composition root installs retention.
QCoro::Task<bool>
BackupEngineController::runInstalledRetentionStep(std::weak_ptr<BackupEngineController*> weak,
                                                  std::int64_t stepNumber, std::int64_t stepCount,
                                                  std::stop_token token)
{
    // The retention body is copied out inside the narrow scope, and the reference taken with lock
    // ends there. The wait below then runs on the copy and needs nothing from the engine.
    BackupEngineRetentionStep retention;
    if (const auto engine = weak.lock()) {
        // Retention waits while the newest checkpoint confirms: what it deletes must stay recoverable.
        // The checkpoints' own pass has queued the job again for when the anchors are looked at next.
        if ((*engine)->isNewestRecoveryAnchorAwaitingConfirmation())
            co_return false;
        retention = (*engine)->recoveryAndRetentionJob();
    }
    if (!retention)
        co_return false;
    co_return co_await retention(stepNumber, stepCount, std::move(token));
}

QCoro::Task<void>
BackupEngineController::runRecoveryAndRetentionMaintenanceJob(std::weak_ptr<BackupEngineController*> weak,
                                                              std::stop_token token)
{
    const auto engine = weak.lock();
    if (!engine)
        co_return;
    // A run queued before background scheduling was suspended does nothing and is not queued again:
    // whoever lifts the suspension arms it anew.
    if ((*engine)->isAutomaticSchedulingSuspended())
        co_return;
    // Nothing is refreshed, broadcast or pruned under another operation or right after one.
    if (const auto delay = (*engine)->recoveryAndRetentionMaintenanceDeferral()) {
        (*engine)->scheduleRecoveryAndRetentionMaintenance(*delay);
        co_return;
    }
    // The environment is held by this local over the whole wait, so installing another one
    // meanwhile does not take it away from the maintenance under way.
    auto environment = (*engine)->runsEnvironment();
    // The retention body is read when its step runs, not when the job was queued.
    BackupEngineRetentionStep backupCleanup = [weak](std::int64_t stepNumber, std::int64_t stepCount,
                                                     std::stop_token inner) {
        return runInstalledRetentionStep(weak, stepNumber, stepCount, std::move(inner));
    };
    co_await environment->runRecoveryAndRetentionMaintenance(std::move(backupCleanup), std::move(token));
}

// Gives the seconds to wait before maintenance may start, or nullopt when it may start now. The
// caller queues the job again with that delay, so the conditions are tested anew each time.
std::optional<double> BackupEngineController::recoveryAndRetentionMaintenanceDeferral()
{
    constexpr double kStepBackSeconds = 300;
    constexpr double kForegroundQuietSeconds = 30;
    const auto state = liveState().get();
    if (state.isRunningBackup || state.isRestoring || state.isFinalizingSnapshot)
        return kStepBackSeconds;
    const auto environment = runsEnvironment();
    if (!environment)
        return std::nullopt;
    auto& gate = environment->operationGate();
    if (gate.state().activeKind != TessellariumOperationKind::idle || gate.state().pendingForegroundKind)
        return kStepBackSeconds;
    if (const auto finished = gate.lastForegroundOperationFinishedAt()) {
        // Leaves 30 seconds of quiet after a foreground operation. One that ended 12 seconds ago
        // gives 30 - 12 = 18 seconds to wait; one that ended 30 or more seconds ago gives zero or
        // less, and the job may go ahead.
        const double remaining =
            kForegroundQuietSeconds - std::chrono::duration<double>(tess::now() - *finished).count();
        if (remaining > 0)
            return remaining;
    }
    return std::nullopt;
}

// Without a loaded journal there is no newer generation to wait for, so retention is not held back
// on this account.
bool BackupEngineController::isNewestRecoveryAnchorAwaitingConfirmation() const
{
    if (!recoveryAnchorJournalState)
        return false;
    return isNewerRecoveryGenerationConfirming(anchorJournalGenerationDates(recoveryAnchorJournalState->entries));
}

void BackupEngineController::scheduleRecoveryAndRetentionMaintenance(double delaySeconds)
{
    // Scheduling during a suspension withdraws a job queued earlier instead of leaving it in
    // place, so callers need not test the flag themselves.
    if (runScheduling_.isSuspendedForTests()) {
        coordinator_.cancel(TessellariumMaintenanceJobKind::backupRecoveryAndRetention);
        return;
    }
    // The job reaches the runs environment installed when it runs, and nothing once the engine is gone;
    // retention prunes after the recovery checkpoints' own maintenance.
    coordinator_.schedule(TessellariumMaintenanceJobKind::backupRecoveryAndRetention, std::max(1.0, delaySeconds),
                          [weak = std::weak_ptr<BackupEngineController*>(lifetimeReference)](std::stop_token token) {
                              return runRecoveryAndRetentionMaintenanceJob(weak, std::move(token));
                          });
}

void BackupEngineController::setPendingSnapshotDeletionJob(std::function<QCoro::Task<void>(std::stop_token)> job)
{
    // The constructor may already have queued this kind of job before a body was installed, and
    // what was queued then is an empty placeholder. Cancelling and scheduling again puts the real
    // body in its place.
    pendingSnapshotDeletionJob_ = std::move(job);
    if (!deletionQueue_.empty()) {
        coordinator_.cancel(TessellariumMaintenanceJobKind::pendingSnapshotDeletion);
        schedulePendingSnapshotDeletionMaintenance(300);
    }
}

void BackupEngineController::schedulePendingSnapshotDeletionMaintenance(double delaySeconds)
{
    if (runScheduling_.isSuspendedForTests() || deletionQueue_.empty()) {
        coordinator_.cancel(TessellariumMaintenanceJobKind::pendingSnapshotDeletion);
        return;
    }
    // The body is copied when the job is queued, unlike the retention step, which is looked up
    // when it runs. A body installed later therefore takes effect only through a new call to
    // schedule.
    auto job = pendingSnapshotDeletionJob_;
    if (!job)
        job = [](std::stop_token) -> QCoro::Task<void> { co_return; };
    coordinator_.schedule(TessellariumMaintenanceJobKind::pendingSnapshotDeletion, std::max(1.0, delaySeconds),
                          std::move(job));
}

// Waits in the background for the daemon's chain and then settles interrupted storage work. A
// newer call or a reset makes this task out of date by moving the generation on, and the task
// compares its own number after each wait.
void BackupEngineController::startStartupPendingSnapshotRecovery(bool schedulesDeletionAfterRecovery)
{
    if (runScheduling_.isSuspendedForTests())
        return;
    startupPendingSnapshotRecoveryGeneration += 1;
    const auto generation = startupPendingSnapshotRecoveryGeneration;
    // Lets the task find out whether the controller still exists. It captures this, which may be
    // read only after alive has been checked.
    std::weak_ptr<bool> alive = startupWorkLifetime;
    startupPendingSnapshotRecoveryTask =
        TaskHandle<void>::start([this, alive, generation,
                                 schedulesDeletionAfterRecovery](std::stop_token token) -> QCoro::Task<void> {
            if (alive.expired())
                co_return;
            auto wait = startupEnvironment_->waitForRenterdChainReady(token);
            const bool ready = co_await std::move(wait);
            // The order of the two tests matters: the generation is a member, and the short
            // circuit keeps it from being read when the controller is already gone.
            if (alive.expired() || generation != startupPendingSnapshotRecoveryGeneration)
                co_return;
            if (ready) {
                auto pass = reconcileInterruptedStorageAfterLaunch(token);
                co_await std::move(pass);
                if (alive.expired() || generation != startupPendingSnapshotRecoveryGeneration)
                    co_return;
            }
            // The pending-snapshot deletion job is armed again once the start-up work is over, whether or
            // not the daemon became ready; a superseded task leaves that to the newer one.
            if (schedulesDeletionAfterRecovery && !token.stop_requested())
                schedulePendingSnapshotDeletionMaintenance(1);
        });
}

void BackupEngineController::settleRestoreStoppedAtLastRun()
{
    const auto stopped = tess::settleRestoreStoppedAtLastRun(engineDirectoryURL());
    if (!stopped)
        return;
    // The destination is shown at each launch for as long as the record reports a stopped restore,
    // while the log line below is written only the first time it is found.
    updateLiveState(
        [&](BackupEngineLiveState& state) { state.stoppedRestoreDestination = stopped->destination; });
    if (stopped->isNewlyFound)
        log("The restore into " + stopped->destination +
            " stopped when Tessellarium ended, before it finished. What it restored there is complete, and "
            "the "
            "folders it made have their recorded permissions; restore the items again into an empty folder "
            "to "
            "finish.");
}

// May be called more than once. The cancellations and stop requests are repeated without harm, and
// only the first call goes on to clear the planned date in the live state.
void BackupEngineController::prepareForApplicationTermination()
{
    // Ended while the event loop still runs, so that their cancelled waits can finish.
    liveTransferTicker_->cancel();
    startupPendingSnapshotRecoveryTask.cancel();
    // No automatic run may start while the program ends; the schedule stays unplanned from here on.
    runScheduling_.cancelScheduler();
    const bool isFirstCall = runScheduling_.beginTermination();
    // After the termination began, so that the run the wait ends counts as stopped, not failed.
    readinessWaitsStop_.request_stop();
    if (!isFirstCall)
        return;
    updateLiveState([](BackupEngineLiveState& state) { state.nextScheduledBackupAt.reset(); });
}

void BackupEngineController::recordPersistedStateLoadFailure(FaultKind kind, const std::exception& error)
{
    recordPersistedStateSafetyFault(kind, std::string(rawValue(kind)) +
                                              " is unreadable and was preserved: " + error.what());
}

// Records the same text in four places: the fault map, the unresolved failure, the live state and
// the log. resolvePersistedStateSafetyFault later recognizes its own traces by comparing this
// text, so it must not be altered in one place only.
void BackupEngineController::recordPersistedStateSafetyFault(FaultKind kind, const std::string& text)
{
    safetyFaults_.record(kind, text);
    runScheduling_.recordUnresolvedFailure(text);
    updateLiveState([&](BackupEngineLiveState& state) {
        state.lastErrorDescription = text;
        state.activityDescription = kSafetyFaultActivity;
    });
    log(text);
}

// Takes the fault out of the map and nothing else. The error text and the unresolved failure stay
// as they are; use resolvePersistedStateSafetyFault to take those back as well.
void BackupEngineController::clearPersistedStateSafetyFault(FaultKind kind)
{
    safetyFaults_.clear(kind);
}

void BackupEngineController::resolvePersistedStateSafetyFault(FaultKind kind)
{
    const auto found = safetyFaults_.find(kind);
    if (found == safetyFaults_.end())
        return;
    // A copy, because clearing the fault destroys the entry that found points to, and the text is
    // still needed for the comparisons below.
    const std::string text = found->second;
    safetyFaults_.clear(kind);
    // Only a failure with this fault's own text is cleared. If another failure was recorded since
    // then, it stays, and so does the error shown for it.
    if (runScheduling_.unresolvedFailure() == text)
        runScheduling_.clearUnresolvedFailure();
    if (liveState_.get().lastErrorDescription != text)
        return;
    refreshLastErrorPresentation();
    // The activity line is replaced only while it still shows the general fault text; a more
    // recent activity is not overwritten.
    if (liveState_.get().activityDescription == kSafetyFaultActivity) {
        const auto idle = hasAnyBackupSource() ? "Scheduled backups are active." : "No protected items are selected.";
        updateLiveState([&](BackupEngineLiveState& state) { state.activityDescription = idle; });
    }
}

// Works out the shown error again from its sources. A compaction failure comes before the
// unresolved backup failure, and when neither exists both the text and the condition are cleared.
void BackupEngineController::refreshLastErrorPresentation()
{
    std::optional<std::string> failure;
    if (compactionJournal_.state())
        failure = compactionJournal_.state()->latestFailureDescription();
    if (!failure)
        failure = runScheduling_.unresolvedFailure();
    updateLiveState([&](BackupEngineLiveState& state) {
        state.lastErrorDescription = failure;
        state.lastErrorCondition =
            failure ? BackupEngineErrorCondition::other : BackupEngineErrorCondition::none;
    });
}

void BackupEngineController::softenDeferredRecoveryMaintenanceError(const std::string& message)
{
    const auto shown = liveState_.get().lastErrorDescription;
    // The shown error may wrap the message or be a part of it, so containment is tested in both
    // directions. A shown "Checkpoint: timeout" matches the message "timeout"; an unrelated error
    // stays on screen.
    if (!shown || (shown->find(message) == std::string::npos && message.find(*shown) == std::string::npos))
        return;
    refreshLastErrorPresentation();
    log("Deferred recovery maintenance will retry without blocking normal app use: " + message);
}

// The gate before work that relies on the saved state: one recorded fault of any kind is enough to
// make it throw. The names are sorted, so the same set of faults gives the same message.
void BackupEngineController::requirePersistedStateSafe(const std::string& operationName) const
{
    if (safetyFaults_.empty())
        return;
    std::vector<std::string> names;
    for (const auto& [kind, text] : safetyFaults_)
        names.emplace_back(rawValue(kind));
    std::sort(names.begin(), names.end());
    std::string joined;
    for (const auto& name : names)
        joined += (joined.empty() ? "" : ", ") + name;
    throw BackupEngineError::stageFailed(
        "Saved backup state", operationName + " was stopped because " + joined +
                                  " cannot be read safely. Tessellarium preserved every journal and remote "
                                  "object.");
}

// Writes the configuration and the plain path list, reads both back and only then accepts them. It
// returns false on failure and does not throw. The folder list and the selection in memory are not
// touched here; the caller sets those.
bool BackupEngineController::saveConfiguration(
    const BackupEngineConfiguration& configuration, bool overridesConfigurationFault,
    const TessellariumFreshInstallationOwnerMutationAuthorization* authorization)
{
    // While the saved configuration is unreadable, an ordinary save would destroy the bytes that
    // were preserved. Only a caller that means to replace them, such as the reset after an
    // archive, passes true.
    if (!overridesConfigurationFault && safetyFaults_.contains(FaultKind::configuration))
        return false;
    try {
        const auto normalized = configuration.normalized();
        const Bytes json = encodeBackupEngineConfiguration(normalized);
        std::vector<std::string> paths;
        for (const auto& folder : normalized.sourceFolders)
            paths.push_back(folder.path);
        plist::Array compatibility(paths.begin(), paths.end());
        if (authorization) {
            // Under the freeze the ordinary settings writes are refused: both keys go in one write under
            // the capability.
            environment_->verifyFreshInstallationOwnerMutationAuthorization(*authorization);
            environment_->persistSettingsUnderCapability(
                {{kSavedConfigurationKey, plist::Value(plist::Data(json.begin(), json.end()))},
                 {kSavedSourcePathsKey, plist::Value(compatibility)}},
                *authorization);
        } else {
            settings_.setValue(plist::Value(plist::Data(json.begin(), json.end())), kSavedConfigurationKey);
            settings_.setValue(plist::Value(compatibility), kSavedSourcePathsKey);
        }
        const auto readBack = settings_.data(kSavedConfigurationKey);
        // The bytes are compared exactly, so a settings store that dropped or refused the write
        // without an error is noticed here and not at the next launch.
        if (!readBack || *readBack != plist::Data(json.begin(), json.end()))
            throw BackupEngineError::stageFailed("Saved backup configuration",
                                                 "The saved configuration did not persist exactly.");
        (void)decodeBackupEngineConfiguration(json);
        if (settings_.stringArray(kSavedSourcePathsKey) != paths)
            throw BackupEngineError::stageFailed("Saved backup configuration",
                                                 "The compatibility source list did not read back exactly.");
        // Only after both keys were verified, so memory does not get ahead of the settings. A
        // successful save also ends an earlier configuration fault.
        confirmedProtectionAtBySourcePath_.set(normalized.confirmedProtectionAtBySourcePath);
        clearPersistedStateSafetyFault(FaultKind::configuration);
        return true;
    } catch (const std::exception& error) {
        // A failed save becomes a configuration fault itself. Further saves without the override
        // are then refused until a load or an overriding save succeeds.
        recordPersistedStateSafetyFault(FaultKind::configuration,
                                        kConfigurationFaultPrefix + std::string(error.what()));
        return false;
    }
}

void BackupEngineController::saveMultipartBuildJournal()
{
    // Whatever stops the save, the builds in memory go back to the ones on disk, so the next step
    // works from what a relaunch would find instead of from state that was never saved.
    const auto readBackAfterFailure = [this](const std::string& text) {
        multipartBuilds_.noteSaveFailure(text);
        log("Failed to persist multipart upload state; the saved multipart builds were read back: " + text);
        loadMultipartBuildJournal();
    };
    // Encoding and writing have separate try blocks because their errors differ for the caller:
    // the first is passed on unchanged, the second is wrapped in a text saying that remote
    // clean-up stays blocked. Both read the builds back before they throw.
    Bytes bytes;
    try {
        requirePersistedStateSafe("Saving multipart upload state");
        bytes = multipartBuilds_.encodedJournal();
    } catch (const std::exception& error) {
        readBackAfterFailure(error.what());
        throw;
    }
    try {
        multipartBuilds_.write(bytes);
    } catch (const std::exception& error) {
        const auto failure = BackupEngineError::stageFailed(
            "Multipart upload journal",
            std::string("The multipart journal was not replaced safely, so remote cleanup remains blocked: ") +
                error.what());
        readBackAfterFailure(failure.what());
        throw failure;
    }
}

// Clears what the engine holds in memory about the current setup. Running work is cancelled first
// and the state is cleared afterwards, so that a job cannot put old values back. The caller then
// provides the new setup, by a reload from disk or by saving an empty configuration.
void BackupEngineController::resetRunState(const std::string& activityDescription)
{
    using JobKind = TessellariumMaintenanceJobKind;
    // A recovery status refresh still under way describes the state being replaced: it publishes nothing.
    advanceRecoveryLiveStateRefreshGeneration();
    runScheduling_.cancelScheduler();
    coordinator_.cancel(JobKind::deferredCompaction);
    coordinator_.cancel(JobKind::backupRecoveryAndRetention);
    coordinator_.cancel(JobKind::pendingSnapshotDeletion);
    coordinator_.cancel(JobKind::pendingSnapshotDiscardCleanup);
    deletionQueue_.forget();
    deferredDiscardKeys_.forget();

    // The number moves before the cancel: a task that resumes in spite of the cancel finds that
    // its generation is out of date and does nothing more.
    startupPendingSnapshotRecoveryGeneration += 1;
    startupPendingSnapshotRecoveryTask.cancel();
    startupPendingSnapshotRecoveryTask = {};
    pendingSnapshotDiscardTask.cancel();
    pendingSnapshotDiscardTask = {};
    cancelPendingSnapshotFinalizeWatcher();
    deferredMetadataCleanup_.reset();

    sourceFolders_.set({});
    protectionSourceSelection_.set(BackupEngineProtectionSourceSelection{});
    runScheduling_.setPendingRetrySlot(std::nullopt);
    pendingSnapshot_.forget();
    runJournal_.forget();
    runScheduling_.setRecoveredDeferredQueueContinuation(false);
    hasDeferredPendingSnapshotRunJournalReplay = false;
    runScheduling_.clearUnresolvedFailure();
    compactionJournal_.forget();
    compactionCompletionState.reset();
    recoveryAnchorJournalState = TessellariumRecoveryAnchorJournal{};
    multipartBuilds_.forgetBuilds();
    // Faults describe the files of the old setup. Left in the map, they would keep blocking
    // storage work and saves under the new one; loading records those that still apply.
    safetyFaults_.clearAll();
    runScheduling_.clearDroppedSmallChange();
    uploadFlowPresentation_->forget();

    liveTransferTicker_->forgetRestoreSpeed();

    // The browser shows nothing of the setup being replaced, and a browser load still under way
    // describes that setup: moving its generation on makes it install nothing.
    auto& browserGeneration = backupBrowser().backupBrowserLoadGeneration;
    browserGeneration.set(browserGeneration.get() + 1);
    snapshotListing_->clearBrowserSnapshot();
    publishBrowserSnapshotSummaries({});

    // Replaces the live state as a whole, so that figures, dates and errors of the old setup go
    // without each one being reset by name.
    BackupEngineLiveState initial;
    initial.activityDescription = activityDescription;
    liveState_.set(std::move(initial));
    // The fresh live state holds no scan date, so this call takes the removing branch and deletes
    // the stored confirmation, unless a freeze keeps the settings as they are.
    saveUnchangedScanConfirmation();
}

// Starts over with an empty setup after the files were archived. With an authorization the
// settings are written under that capability, which is the way to do it during a freeze. It throws
// when the empty configuration cannot be stored, at which point the memory has already been reset.
void BackupEngineController::resetLocalBackupStateAfterArchive(
    const TessellariumFreshInstallationOwnerMutationAuthorization* authorization)
{
    resetRunState("Recovery Lab archived local backup state. This Mac is ready for fresh setup or "
                  "seed-recovery testing.");
    // The folder the index is read from was just emptied, so nothing of the archived setup is listed.
    reloadLocalManifestIndex();
    // Its state went with the archive; the answer is not needed.
    (void)runsEnvironment_->setCommonDocumentsSourceEnabled(false);
    // True overrides a configuration fault, because the old contents are to be replaced even if
    // they were unreadable.
    if (!saveConfiguration(BackupEngineConfiguration{}, true, authorization))
        throw BackupEngineError::stageFailed("Recovery Lab reset",
                                             "The empty post-archive Backup configuration was not persisted "
                                             "exactly.");
    // With no folders selected and the common documents source turned off, this normally stops the
    // scheduler and clears the planned date.
    refreshAutomaticBackupSchedule();
    log("Recovery Lab reset local backup-engine state after archiving files. Remote objects were not "
        "deleted.");
}

QCoro::Task<bool> BackupEngineController::waitForRenterdUploadReadiness(std::stop_token token)
{
    return tess::waitForRenterdUploadReadiness(
        runsEnvironment_, [this] { return freezeGate_.isActive(); },
        [this] {
            updateLiveState([](BackupEngineLiveState& state) {
                state.activityDescription =
                    "Waiting for Ziz3 Oreve upload accounts before starting storage work.";
            });
        },
        token);
}

// The flag lets a caller invoke this on each way out, whether or not its session was begun;
// nothing happens when there is nothing to end.
void BackupEngineController::endDurableBackupUploadSessionIfBegun(bool didBeginSession)
{
    if (!didBeginSession)
        return;
    // The caller does not wait; the task holds the environment, not the controller.
    auto environment = runsEnvironment_;
    // The handles are kept so that the tasks stay owned until they are done. Finished ones are
    // dropped at each call, which keeps the list from growing with each session.
    std::erase_if(durableSessionEndTasks, [](const TaskHandle<void>& task) { return task.isFinished(); });
    durableSessionEndTasks.push_back(
        TaskHandle<void>::start([environment](std::stop_token) -> QCoro::Task<void> {
            co_await environment->endDurableBackupUploadSession();
        }));
}

// The common end of a scan pass: it takes down the running flags, releases the token and plans the
// next backup. Set the outcome condition before calling it, since the confirmation saved at the
// end depends on it.
void BackupEngineController::finishSourceScanPass(
    const std::shared_ptr<BackupEngineSourceScanCancellationToken>& token)
{
    updateLiveState([](BackupEngineLiveState& state) {
        state.isRunningBackup = false;
        state.isScanningSources = false;
        state.isStoppingSourceScan = false;
        state.currentSourceScanPath.reset();
    });
    runScheduling_.endSourceScan(token);
    updateLiveState([](BackupEngineLiveState& state) {
        state.isPublishingPendingSnapshot = false;
        state.isFinalizingSnapshot = false;
        state.isEvaluatingPendingSnapshotPublication = false;
        state.isInQueuedPayloadBuildStep = false;
        state.isSelectingSourceBatch = false;
        state.currentFinalizeSnapshotReason.reset();
    });
    resetFinalizePresentation();
    resetCurrentUploadPresentation();
    const auto now = tess::now();
    const bool schedules = hasAnyBackupSource() && !liveState_.get().isEnginePaused;
    // The next date is counted from the end of this pass. Without a source or while paused it is
    // cleared, so no backup is announced that the scheduler would not run.
    const auto next = schedules ? std::optional<Date>(nextAutomaticBackupDate(now)) : std::nullopt;
    updateLiveState([&](BackupEngineLiveState& state) {
        state.currentQueueItemPath.reset();
        // What the flow still has to transfer becomes the queue depth, so work left over from this
        // pass stays visible after the current item is cleared.
        state.queueDepth = state.currentFlowRemainingPayloadFileCount;
        state.lastScanFinishedAt = now;
        state.nextScheduledBackupAt = next;
    });
    // Has to come last, because it stores the finish date that was set just above.
    saveUnchangedScanConfirmation();
}

// Waits for the start-up recovery and then for a discard of the pending snapshot, so that the
// caller does not work on the snapshot beside them. It cancels neither. The discard is looked at
// only after the first wait, so one started during the recovery is waited for too.
QCoro::Task<void> BackupEngineController::waitForPendingSnapshotStartupTasks()
{
    // Each task ends with its own outcome; the caller only needs them to be over.
    if (startupPendingSnapshotRecoveryTask.isValid() && !startupPendingSnapshotRecoveryTask.isFinished()) {
        try {
            auto recovery = startupPendingSnapshotRecoveryTask.result();
            co_await recovery;
        } catch (...) {
        }
    }
    if (pendingSnapshotDiscardTask.isValid() && !pendingSnapshotDiscardTask.isFinished()) {
        try {
            auto discard = pendingSnapshotDiscardTask.result();
            co_await discard;
        } catch (...) {
        }
    }
}

void BackupEngineController::applySourceScanProgress(const BackupEngineSourceScanProgress& progress,
                                                     const std::shared_ptr<BackupEngineSourceScanCancellationToken>& token)
{
    const auto& state = liveState_.get();
    // Reports can arrive late. One whose token is not that of the active scan, or that comes after
    // the pass has ended, is dropped; otherwise it would bring back counters and a path that
    // finishSourceScanPass has already cleared.
    if (!token || runScheduling_.activeSourceScanToken() != token || !state.isRunningBackup || !state.isScanningSources)
        return;
    const std::optional<std::string> path =
        progress.currentPath.empty() ? std::nullopt : std::optional<std::string>(progress.currentPath);
    updateLiveState([&](BackupEngineLiveState& live) {
        live.currentSourceScanVisitedItemCount = progress.visitedItemCount;
        live.currentSourceScanVisitedFileCount = progress.visitedFileCount;
        live.currentSourceScanVisitedDirectoryCount = progress.visitedDirectoryCount;
        live.currentSourceScanPath = path;
        // While a stop is under way the counters still advance, but the activity line keeps what
        // it says about stopping.
        if (!live.isStoppingSourceScan)
            live.activityDescription = "Scanning " + std::to_string(progress.visitedItemCount) +
                                       " item(s): " + path.value_or("preparing protected items") + ".";
    });
}

} // namespace tess
