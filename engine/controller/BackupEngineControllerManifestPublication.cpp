/*
 * Passes the steps of a manifest publication on to the controller, so the pending journal, the run
 * journal, the manifest cache and the live state stay in one place. The file holds no state of its
 * own: a change made through one method is seen by the next because both reach the same
 * controller. A few methods do more than forward. An uploaded entry is checked by downloading a
 * sample and comparing it, a finished snapshot is cleared in a fixed order, and a stop condition
 * is turned into a cancellation.
 */
#include "engine/controller/BackupEngineControllerManifestPublication.h"

#include "core/TessellariumActivityLogStore.h"
#include "core/runtime/Cancellation.h"
#include "engine/controller/BackupEngineController.h"
#include "engine/restore/AtomicStagedReplace.h"
#include "engine/restore/BackupEngineSnapshotRestore.h"
#include "engine/restore/RenterdBackupEngineRestoreServices.h"
#include "engine/restore/RestoreIntegrityChecks.h"
#include "platform/TimeSource.h"
#include "platform/base/AtomicFile.h"

namespace tess {

namespace fs = std::filesystem;

void BackupEngineControllerManifestPublication::recordProvisionalManifestKey(const std::optional<std::string>& finalKey)
{
    // The qualification is needed: inside the class the unqualified name finds this member and not
    // the free function. The index reload goes in as a callback, so the free function settles when
    // it runs.
    tess::recordProvisionalManifestKey(
        controller_.pendingSnapshot(), [this] { controller_.reloadLocalManifestIndex(); }, finalKey);
}

void BackupEngineControllerManifestPublication::recordRunJournalPhase(BackupEngineRunJournalPhase phase,
                                                                      const std::string& reason,
                                                                      const std::optional<std::string>& manifestKey)
{
    controller_.recordRunJournalPhase(phase, reason, manifestKey);
}

QCoro::Task<bool> BackupEngineControllerManifestPublication::allPendingPayloadObjectsPresentRemotely(
    std::vector<std::string> keys, std::stop_token token)
{
    co_return co_await controller_.backupObjectsAllPresent(std::move(keys), token);
}

QCoro::Task<bool>
BackupEngineControllerManifestPublication::cleanStaleLocalSlabMetadata(std::vector<std::string> keys,
                                                                       std::stop_token token)
{
    co_return co_await controller_.recoverStaleBufferedSlabData(std::move(keys), token);
}

QCoro::Task<void> BackupEngineControllerManifestPublication::verifyRemoteEntry(BackupEngineSnapshotEntry entry,
                                                                               std::stop_token)
{
    // The sample is read as a restore reads it: a passing daemon failure is retried, not a failed check.
    BackupEngineSnapshotRestore restore(restoreNeeds_(), controller_.runsEnvironment()->operationGate(),
                                        makeRenterdRestoreServices(service_));
    // The random name keeps two checks that share the staging directory from writing to the same
    // sample file.
    const fs::path sample = restore.restoreStagingDirectoryURL() / (UUID::random().lowercaseUUIDString() + ".sample");
    // Held instead of thrown at once, so that a failed download, a failed integrity check and a
    // success all pass through the one removal of the sample below.
    std::exception_ptr failure;
    try {
        auto download = restore.downloadEntryContentForVerification(entry, sample);
        co_await download;
        verifyRestoredFileIntegrity(entry, sample);
    } catch (...) {
        failure = std::current_exception();
    }
    // A sample that can't be removed must not decide the result. An error here is dropped, so it
    // neither fails an entry that verified nor hides the failure held above.
    try {
        removeItemIfPresent(sample);
    } catch (...) {
    }
    if (failure)
        std::rethrow_exception(failure);
}

// The controller takes the bytes first and the key second, the reverse of this method. The span
// only borrows the string's storage, so it holds no longer than the string does.
void BackupEngineControllerManifestPublication::writeCachedManifest(const std::string& key, const std::string& bytes)
{
    // Written from the text as it is: a large tree's manifest is not copied once more for the file.
    controller_.writeCachedManifest(
        std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()), key);
}

void BackupEngineControllerManifestPublication::beginRenterdNetworkWait(const std::string& text)
{
    controller_.beginRenterdNetworkWait(text);
}

void BackupEngineControllerManifestPublication::noteRenterdNetworkProgress()
{
    controller_.noteRenterdNetworkWaitProgress();
}

void BackupEngineControllerManifestPublication::advanceFinalizeProgress(const std::string& text,
                                                                        BackupEngineFinalizePresentationStage stage,
                                                                        double fraction)
{
    controller_.advanceFinalizeProgress(text, stage, fraction);
}

void BackupEngineControllerManifestPublication::setPublishingCurrentBatchToHosts(bool publishing)
{
    // The closure refers to the argument on this stack frame, so it relies on being run before
    // changeLiveState returns.
    controller_.changeLiveState([&](BackupEngineLiveState& state) {
        state.isPublishingCurrentBatchToHosts = publishing;
    });
}

void BackupEngineControllerManifestPublication::appendActivity(const std::string& text)
{
    TessellariumActivityLogStore::shared().append(BackupEngineController::kLogSource,
                                                  TessellariumActivityLogEntryKind::action, text);
}

const std::optional<BackupEnginePendingSnapshotState>& BackupEngineControllerManifestPublication::pendingSnapshot() const
{
    // Gives a reference into the controller's journal, not a copy. A caller that needs the state
    // after clearFinalizedPendingSnapshot has to copy it first.
    return controller_.pendingSnapshot().state();
}

void BackupEngineControllerManifestPublication::removeCachedManifest(const std::string& key)
{
    controller_.removeCachedManifest(key);
}

void BackupEngineControllerManifestPublication::setActivityDescription(const std::string& text)
{
    controller_.changeLiveState([&](BackupEngineLiveState& state) {
        state.activityDescription = text;
    });
}

void BackupEngineControllerManifestPublication::throwIfBackgroundWorkMustStop()
{
    // Either condition alone is enough. Throwing CancellationError unwinds the work as a
    // cancellation and not as an ordinary failure.
    if (controller_.isAutomaticSchedulingSuspended() || controller_.isOwnerFreezeActive())
        throw CancellationError();
}

fs::path BackupEngineControllerManifestPublication::keepForDiagnosis(const std::string& finalKey,
                                                                     const std::string& manifestBytes)
{
    const fs::path directory = controller_.engineDirectoryURL();
    // The bytes of the pending journal as it is on disk are kept together with the manifest.
    return keepProvisionalManifestForDiagnosis(directory, finalKey, manifestBytes,
                                               controller_.pendingSnapshot().bytesOnDisk());
}

QCoro::Task<std::int64_t> BackupEngineControllerManifestPublication::createRecoveryCheckpoint(
    BackupEngineSnapshotManifest manifest, std::string key, RenterdUploadRedundancySettings redundancy,
    std::stop_token token)
{
    // The local keeps the environment owned by this coroutine until the checkpoint has been
    // awaited, even if the controller takes another one meanwhile.
    auto environment = controller_.runsEnvironment();
    auto checkpoint = environment->createRecoveryCheckpoint(std::move(key), std::move(manifest), redundancy,
                                                            token, nullptr, nullptr);
    co_return co_await checkpoint;
}

void BackupEngineControllerManifestPublication::recordConfirmedProtection(const std::vector<std::string>& sourceRoots)
{
    // The time is read once here, so the roots of one call share the same confirmation time.
    controller_.recordConfirmedProtection(sourceRoots, tess::now());
}

QCoro::Task<void> BackupEngineControllerManifestPublication::clearFinalizedPendingSnapshot(std::stop_token)
{
    // The order matters: the pending state goes first, then the index is read again, so that the
    // evaluation below judges the state after the publication and not the snapshot just finished.
    // The result of that evaluation is dropped, but it is awaited, so the caller resumes after it
    // has ended.
    controller_.clearPendingSnapshotState(true);
    controller_.reloadLocalManifestIndex();
    auto evaluation = controller_.evaluatePendingSnapshotPublication();
    (void)co_await evaluation;
}

void BackupEngineControllerManifestPublication::scheduleRecoveryAndRetentionMaintenance(double delaySeconds)
{
    controller_.scheduleRecoveryAndRetentionMaintenance(delaySeconds);
}

void BackupEngineControllerManifestPublication::markBackupFinished(const std::string& activityDescription)
{
    controller_.changeLiveState([&](BackupEngineLiveState& state) {
        // Time and text are set within one change, so the finish time is not published without its
        // description.
        state.lastBackupFinishedAt = tess::now();
        state.activityDescription = activityDescription;
    });
}

void BackupEngineControllerManifestPublication::resolveUnresolvedBackupFailure()
{
    controller_.resolveUnresolvedBackupFailure();
}

void BackupEngineControllerManifestPublication::resetFlowUploadSpeed()
{
    controller_.resetFlowUploadSpeedPresentation();
}

} // namespace tess
