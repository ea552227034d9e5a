// The controller's start-up and cache parts, wired to the engine state they read and change.

#include "core/TessellariumActivityLogStore.h"
#include "core/TessellariumOperationGate.h"
#include "core/TessellariumOwnerMutationFreezeGate.h"
#include "engine/controller/BackupEngineController.h"
#include "engine/controller/BackupEngineControllerPartNeeds.h"
#include "engine/publication/BackupEngineInterruptedMultipartCleanup.h"

namespace tess {

namespace {

using LiveStateChange = std::function<void(const std::function<void(BackupEngineLiveState&)>&)>;

// A part's activity text becomes the live state's, through the engine's own change of it.
std::function<void(const std::string&)> showingActivity(LiveStateChange changeLiveState)
{
    return [changeLiveState = std::move(changeLiveState)](const std::string& text) {
        changeLiveState([&text](BackupEngineLiveState& live) { live.activityDescription = text; });
    };
}

} // namespace

BackupEngineStorageMutationReadiness::Needs BackupEngineController::storageMutationReadinessNeeds()
{
    return {
        .startupEnvironment = [this]() -> BackupEngineStartupEnvironment& { return *startupEnvironment_; },
        .isOwnerFreezeActive = [this] { return freezeGate_.isActive(); },
        .log = [this](const std::string& message) { log(message); },
        .recordAutomaticFailure =
            [this](const std::string& message) { recordOperationFailure(message, true); },
    };
}

BackupEngineObjectPresence::Needs BackupEngineController::objectPresenceNeeds()
{
    return {
        .startupEnvironment = [this]() -> BackupEngineStartupEnvironment& { return *startupEnvironment_; },
        .refreshLiveStateGuarded =
            [this](std::stop_token token) {
                return storageMutationReadiness_.refreshLiveStateGuarded(token);
            },
    };
}

BackupEngineIdleDatabaseMaintenance::Needs BackupEngineController::idleDatabaseMaintenanceNeeds()
{
    return {
        .isOperationGateIdle =
            [this] {
                return runsEnvironment_->operationGate().state().activeKind ==
                       TessellariumOperationKind::idle;
            },
        .daemonFigures = [this] { return startupEnvironment_->daemonFigures(); },
        .runDatabaseMaintenance = [this] { return runsEnvironment_->runIdleZiz3OreveDatabaseMaintenance(); },
        .log = [this](const std::string& message) { log(message); },
        .logError =
            [](const std::string& message) {
                TessellariumActivityLogStore::shared().append(
                    kLogSource, TessellariumActivityLogEntryKind::error, message);
            },
    };
}

BackupEnginePendingSnapshotDiscard::Needs BackupEngineController::pendingSnapshotDiscardNeeds()
{
    return {
        .deferredDiscardKeys = deferredDiscardKeys_,
        .pendingSnapshot = pendingSnapshot_,
        .manifestIndex = manifestIndex_,
        .coordinator = [this]() -> TessellariumMaintenanceCoordinator& { return coordinator_; },
        .discardTask = pendingSnapshotDiscardTask,
        .startupEnvironment = [this]() -> BackupEngineStartupEnvironment& { return *startupEnvironment_; },
        .operationGate = [this]() -> TessellariumOperationGate& { return runsEnvironment_->operationGate(); },
        .isAutomaticSchedulingSuspended = [this] { return isAutomaticSchedulingSuspended(); },
        .isOwnerFreezeActive = [this] { return freezeGate_.isActive(); },
        .isRunningBackupOrRestore =
            [this] {
                const auto& live = liveState_.get();
                return live.isRunningBackup || live.isRestoring;
            },
        .requirePersistedStateSafe =
            [this](const std::string& operationName) { requirePersistedStateSafe(operationName); },
        .cancelFinalizeWatcher = [this] { cancelPendingSnapshotFinalizeWatcher(); },
        .clearPendingSnapshot = [this] { clearPendingSnapshotState(false); },
        .reloadLocalManifestIndex = [this] { reloadLocalManifestIndex(); },
        .payloadKeysReferencedByManifests =
            [this](const std::set<std::string>& manifestKeys) {
                return payloadKeysReferencedByManifests(manifestKeys);
            },
        .multipartReferencedPayloadKeys = [this] { return multipartReferencedPayloadKeys(); },
        .cleanInterruptedPublicationHelpers =
            [this](std::stop_token token) {
                return interruptedPublicationCleanup_.cleanPublicationHelpers(token);
            },
        .cleanLocalObjectMetadataKeepingListedObjects =
            [this](std::stop_token token) {
                return objectPresence_.cleanLocalObjectMetadataKeepingListedObjects(token);
            },
        .refreshLiveStateGuarded =
            [this](std::stop_token token) {
                return storageMutationReadiness_.refreshLiveStateGuarded(token);
            },
        .showActivity = showingActivity([this](const auto& change) { changeLiveState(change); }),
        .recordPendingPayloadIntegrityFault =
            [this](const std::string& text) {
                recordPersistedStateSafetyFault(
                    BackupEnginePersistedStateSafetyFaultKind::pendingPayloadIntegrity, text);
            },
        .recordAutomaticFailure =
            [this](const std::string& message) { recordOperationFailure(message, true); },
        .log = [this](const std::string& message) { log(message); },
    };
}

BackupEngineInterruptedPublicationCleanup::Needs BackupEngineController::interruptedPublicationCleanupNeeds()
{
    using FaultKind = BackupEnginePersistedStateSafetyFaultKind;
    return {
        .pendingSnapshot = pendingSnapshot_,
        .multipartBuilds = multipartBuilds_,
        .startupEnvironment = [this]() -> BackupEngineStartupEnvironment& { return *startupEnvironment_; },
        .requirePersistedStateSafe =
            [this](const std::string& operationName) { requirePersistedStateSafe(operationName); },
        .isMultipartJournalFaulted = [this] { return safetyFaults_.contains(FaultKind::multipartBuild); },
        .engineDirectory = [this] { return engineDirectoryURL(); },
        .recordMultipartJournalFault =
            [this](const std::string& text) {
                recordPersistedStateSafetyFault(FaultKind::multipartBuild, text);
            },
        .removeMultipartJournalFile =
            [this](const std::filesystem::path& file) {
                return removePersistedStateFile(file, FaultKind::multipartBuild, "multipart upload journal");
            },
        .scheduleDiscardCleanup =
            [this](const std::set<std::string>& keys, double delaySeconds) {
                return pendingSnapshotDiscard_.scheduleCleanup(keys, delaySeconds);
            },
        .cleanLocalObjectMetadataKeepingListedObjects =
            [this](std::stop_token token) {
                return objectPresence_.cleanLocalObjectMetadataKeepingListedObjects(token);
            },
        .refreshLiveStateGuarded =
            [this](std::stop_token token) {
                return storageMutationReadiness_.refreshLiveStateGuarded(token);
            },
        .resetRunPresentation = [this] { resetRunPresentation(); },
        .refreshPendingSnapshotPresentation = [this] { refreshPendingSnapshotPresentation(); },
        .showActivity = showingActivity([this](const auto& change) { changeLiveState(change); }),
        .recordAutomaticFailure =
            [this](const std::string& message) { recordOperationFailure(message, true); },
        .log = [this](const std::string& message) { log(message); },
    };
}

BackupEngineOrphanedStorageCleanup::Needs BackupEngineController::orphanedStorageCleanupNeeds()
{
    return {
        .pendingSnapshot = pendingSnapshot_,
        .multipartBuilds = multipartBuilds_,
        .manifestIndex = manifestIndex_,
        .startupEnvironment = [this]() -> BackupEngineStartupEnvironment& { return *startupEnvironment_; },
        .operationGate = [this]() -> TessellariumOperationGate& { return runsEnvironment_->operationGate(); },
        .liveState = [this]() -> const BackupEngineLiveState& { return liveState_.get(); },
        .isSourceScanActive = [this] { return runScheduling_.activeSourceScanToken() != nullptr; },
        .requirePersistedStateSafe =
            [this](const std::string& operationName) { requirePersistedStateSafe(operationName); },
        .reloadLocalManifestIndex = [this] { reloadLocalManifestIndex(); },
        .refreshLiveStateGuarded =
            [this](std::stop_token token) {
                return storageMutationReadiness_.refreshLiveStateGuarded(token);
            },
        .daemonShowsBackupBucketData =
            [this] { return storageMutationReadiness_.daemonShowsBackupBucketData(); },
        .resetRunPresentation = [this] { resetRunPresentation(); },
        .refreshPendingSnapshotPresentation = [this] { refreshPendingSnapshotPresentation(); },
        .showActivity = showingActivity([this](const auto& change) { changeLiveState(change); }),
        .log = [this](const std::string& message) { log(message); },
    };
}

BackupEnginePendingSnapshotSanity::Needs BackupEngineController::pendingSnapshotSanityNeeds()
{
    using FaultKind = BackupEnginePersistedStateSafetyFaultKind;
    return {
        .pendingSnapshot = pendingSnapshot_,
        .startupEnvironment = [this]() -> BackupEngineStartupEnvironment& { return *startupEnvironment_; },
        .clearPendingSnapshot = [this] { clearPendingSnapshotState(false); },
        .recordPendingPayloadIntegrityFault =
            [this](const std::string& text) {
                recordPersistedStateSafetyFault(FaultKind::pendingPayloadIntegrity, text);
            },
        .clearPendingPayloadIntegrityFault =
            [this] { clearPersistedStateSafetyFault(FaultKind::pendingPayloadIntegrity); },
        .noteRecoveredQueueContinuation =
            [this] { runScheduling_.setRecoveredDeferredQueueContinuation(true); },
        .startFinalizeWatcher = [this] { startPendingSnapshotFinalizeWatcher(); },
        .isEnginePaused = [this] { return liveState_.get().isEnginePaused; },
        .hasAnyBackupSource = [this] { return hasAnyBackupSource(); },
        .automaticBackupSlotStart = [](Date date) { return automaticBackupSlotStart(date); },
        .scheduleAutomaticRetry =
            [this](Date slotStart, const std::string& reason, double delaySeconds) {
                scheduleAutomaticBackupRetry(slotStart, reason, delaySeconds);
            },
        .showActivity = showingActivity([this](const auto& change) { changeLiveState(change); }),
        .log = [this](const std::string& message) { log(message); },
    };
}

BackupEngineStartupReconciliation::Needs BackupEngineController::startupReconciliationNeeds()
{
    return {
        .readiness = storageMutationReadiness_,
        .publicationCleanup = interruptedPublicationCleanup_,
        .pendingSnapshotSanity = pendingSnapshotSanity_,
        .orphanedStorageCleanup = orphanedStorageCleanup_,
        .pendingSnapshot = pendingSnapshot_,
        .multipartBuilds = multipartBuilds_,
        .hasDeferredRunJournalReplay = hasDeferredPendingSnapshotRunJournalReplay,
        .startupEnvironment = [this]() -> BackupEngineStartupEnvironment& { return *startupEnvironment_; },
        .operationGate = [this]() -> TessellariumOperationGate& { return runsEnvironment_->operationGate(); },
        .liveState = [this]() -> const BackupEngineLiveState& { return liveState_.get(); },
        .isAutomaticSchedulingSuspended = [this] { return isAutomaticSchedulingSuspended(); },
        .isOwnerFreezeActive = [this] { return freezeGate_.isActive(); },
        .hasSafetyFaults = [this] { return !safetyFaults_.empty(); },
        .evaluatePendingSnapshotPublication = [this]() -> QCoro::Task<void> {
            auto evaluate = evaluatePendingSnapshotPublication();
            (void)co_await std::move(evaluate);
        },
        .refreshAutomaticBackupSchedule = [this] { refreshAutomaticBackupSchedule(); },
        .advanceRecoveryLiveStateRefreshGeneration = [this] { advanceRecoveryLiveStateRefreshGeneration(); },
        .showActivity = showingActivity([this](const auto& change) { changeLiveState(change); }),
        .log = [this](const std::string& message) { log(message); },
    };
}

BackupEngineManifestCacheIndex::Needs BackupEngineController::manifestCacheIndexNeeds()
{
    using FaultKind = BackupEnginePersistedStateSafetyFaultKind;
    return {
        .manifestIndex = manifestIndex_,
        .pendingSnapshot = pendingSnapshot_,
        .startupEnvironment = [this] { return startupEnvironment_; },
        .isRetentionPolicyMirror = [this] { return environment_->isRetentionPolicyMirror(); },
        .isQueuedForDeletion =
            [this](const std::string& manifestKey) { return deletionQueue_.contains(manifestKey); },
        .recordManifestCacheFault =
            [this](const std::string& text) {
                recordPersistedStateSafetyFault(FaultKind::manifestCache, text);
            },
        .clearManifestCacheFault = [this] { clearPersistedStateSafetyFault(FaultKind::manifestCache); },
        .install =
            [this](BackupEngineManifestCacheLoad loaded) {
                auto& index = loaded.index;
                installSnapshotSummaries(std::move(index.manifestsByKey), std::move(index.summaries),
                                         std::move(index.referencedPayloadKeys),
                                         std::move(loaded.fileDigests));
            },
    };
}

} // namespace tess
