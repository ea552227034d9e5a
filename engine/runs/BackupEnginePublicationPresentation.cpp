#include "engine/controller/BackupEngineController.h"

#include "core/TessellariumActivityLogStore.h"
#include "core/TessellariumPathHelpers.h"
#include "engine/restore/AtomicStagedReplace.h"
#include "engine/scan/BackupEngineSourceConfiguration.h"
#include "platform/TimeSource.h"
#include "renterd/RenterdText.h"
#include "renterd/records/RenterdReportsAndJournals.h"

#include <cmath>
#include <sys/stat.h>

namespace tess {

namespace fs = std::filesystem;

void BackupEngineController::advanceFinalizeProgress(const std::string& text,
                                                     BackupEngineFinalizePresentationStage stage, double fraction)
{
    const double clamped = std::isnan(fraction) ? 0.0 : std::clamp(fraction, 0.0, 1.0);
    updateLiveState([&](BackupEngineLiveState& state) {
        state.currentFinalizeProgressFraction = std::max(clamped, state.currentFinalizeProgressFraction);
        state.currentFinalizeProgressText = text;
        state.currentFinalizePresentationStage = stage;
    });
}

void BackupEngineController::endSnapshotPublicationPresentation(bool endsRun)
{
    updateLiveState([](BackupEngineLiveState& state) { state.isPublishingPendingSnapshot = false; });
    noteRenterdNetworkWaitProgress();
    updateLiveState([](BackupEngineLiveState& state) { state.isPublishingCurrentBatchToHosts = false; });
    if (!endsRun)
        return;
    updateLiveState([](BackupEngineLiveState& state) {
        state.isFinalizingSnapshot = false;
        state.currentFinalizeSnapshotReason.reset();
    });
    resetFinalizePresentation();
    updateLiveState([](BackupEngineLiveState& state) {
        state.isRunningBackup = false;
        state.queueDepth = 0;
        state.currentQueueItemPath.reset();
    });
    resetCurrentUploadPresentation();
    const bool schedules = hasAnyBackupSource() && !liveState.get().isEnginePaused;
    const auto next = schedules ? std::optional<Date>(nextAutomaticBackupDate(tess::now())) : std::nullopt;
    updateLiveState([&](BackupEngineLiveState& state) { state.nextScheduledBackupAt = next; });
}

void BackupEngineController::resolveUnresolvedBackupFailure()
{
    const auto removed = std::exchange(unresolvedBackupFailureDescription, std::nullopt);
    if (!removed || liveState.get().lastErrorDescription == removed)
        refreshLastErrorPresentation();
}

bool BackupEngineController::removePersistedStateFile(const fs::path& url,
                                                      BackupEnginePersistedStateSafetyFaultKind kind,
                                                      const std::string& label)
{
    std::string failure;
    try {
        removeItemIfPresent(url);
        struct stat status {};
        if (::lstat(url.c_str(), &status) != 0)
            return true;
        failure = BackupEngineError::stageFailed("Persisted state cleanup",
                                                 "The " + label +
                                                     " is still present after removal. Its ownership remains protected.")
                      .what();
    } catch (const std::exception& error) {
        failure = error.what();
    }
    recordPersistedStateSafetyFault(kind, std::string(rawValue(kind)) + " is unreadable and was preserved: " + failure);
    log("Preserved " + label + " ownership because its persisted file could not be confirmed absent: " + failure);
    return false;
}

void BackupEngineController::clearPendingSnapshotState(bool skipsPresentationRefresh)
{
    using FaultKind = BackupEnginePersistedStateSafetyFaultKind;
    if (persistedStateSafetyFaults.contains(FaultKind::pendingSnapshot))
        return;
    fs::path directory;
    try {
        directory = engineDirectoryURL();
    } catch (const std::exception& error) {
        recordPersistedStateSafetyFault(FaultKind::pendingSnapshot,
                                        std::string("Pending Backup journal is unreadable and was preserved: ") +
                                            error.what());
        return;
    }
    if (!removePersistedStateFile(directory / "PendingSnapshotState.json", FaultKind::pendingSnapshot,
                                  "pending Backup journal"))
        return;
    pendingSnapshotState.reset();
    runsEnvironment->refreshPendingSnapshotPublicationStatus(std::nullopt, std::nullopt, 0, 0);
    if (!skipsPresentationRefresh)
        refreshPendingSnapshotPresentation();
    startPendingSnapshotFinalizeWatcher();
}

void BackupEngineController::recordConfirmedProtection(const std::vector<std::string>& sourceRoots, Date time)
{
    auto confirmed = confirmedProtectionAtBySourcePath.get();
    for (const auto& root : sourceRoots) {
        const std::string path = resolveStandardizedFileURL(root).string();
        auto [it, inserted] = confirmed.emplace(path, time);
        if (!inserted && it->second < time)
            it->second = time;
    }
    confirmedProtectionAtBySourcePath.set(confirmed);
    BackupEngineConfiguration configuration;
    for (const auto& folder : sourceFolders.get())
        configuration.sourceFolders.push_back({folder.id, resolveStandardizedFileURL(folder.path).string()});
    configuration.isEnginePaused = liveState.get().isEnginePaused;
    configuration.protectionSourceSelection = protectionSourceSelection.get();
    configuration.confirmedProtectionAtBySourcePath = confirmed;
    // A refused save records its own fault; the confirmation stays in memory for this launch.
    (void)saveConfiguration(configuration, false);
}

QCoro::Task<void>
BackupEngineController::logStorageCostSnapshot(std::string label,
                                               std::shared_ptr<const RenterdNetworkUsageAndSpendingSnapshot> baseline,
                                               bool failed)
{
    auto environment = runsEnvironment;
    auto reading = environment->networkUsageAndSpendingSnapshot();
    const auto current = co_await reading;
    if (!current) {
        log("ZIRE unavailable - " + label + " - renterd did not return a contract-spend snapshot.");
        co_return;
    }
    const auto footprint = "backup payload " + renterdFileStyleByteCount(current->backupBucketPayloadBytesUsed) +
                           ", manifests " + renterdFileStyleByteCount(current->backupBucketManifestBytesUsed) +
                           ", network storage " + renterdFileStyleByteCount(current->networkStorageBytesUsed);
    if (!baseline) {
        log("ZIRE baseline - " + label + " - " + footprint + ".");
        co_return;
    }
    const auto grew = [](std::uint64_t now, std::uint64_t before) { return now > before ? now - before : 0; };
    log("ZIRE " + label + (failed ? " failed" : "") + " - network storage grew by " +
        renterdFileStyleByteCount(grew(current->networkStorageBytesUsed, baseline->networkStorageBytesUsed)) +
        " since its baseline; " + footprint + ".");
}

} // namespace tess
