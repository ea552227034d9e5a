#include "engine/controller/BackupEngineController.h"

#include "core/BackupEngineError.h"
#include "core/TessellariumOperationGate.h"
#include "renterd/client/RenterdFailureClassification.h"

namespace tess {

// The engineering actions on the pending snapshot and the source folders, and when they may be offered.

namespace {

constexpr const char* kManualPublicationTitle = "Publishing pending Backup data";

bool isGateIdle(const TessellariumOperationGateState& gate)
{
    return gate.activeKind == TessellariumOperationKind::idle && !gate.pendingForegroundKind;
}

} // namespace

QCoro::Task<BackupEngineSnapshotSummary> BackupEngineController::publishPendingSnapshotNow()
{
    std::exception_ptr failure;
    try {
        if (isOwnerFreezeActive())
            throw BackupEngineError::stageFailed("Fresh Installation owner freeze",
                                                 std::string(kManualPublicationTitle) +
                                                     " is unavailable while the exact Fresh Installation "
                                                     "transaction preserves owner state.");
        requirePersistedStateSafe(kManualPublicationTitle);
        auto publishing = publishPendingSnapshot(BackupEngineSnapshotPublicationReason::manualForced);
        co_return co_await std::move(publishing);
    } catch (...) {
        failure = std::current_exception();
    }
    recordOperationFailure(localizedDescription(failure), true);
    std::rethrow_exception(failure);
}

bool BackupEngineController::canPublishPendingSnapshotNow() const
{
    if (isOwnerFreezeActive() || !pendingSnapshot_.stateWithoutEntries())
        return false;
    const auto& state = liveState_.get();
    if (state.isRunningBackup || state.isRestoring || !safetyFaults_.empty())
        return false;
    return isGateIdle(runsEnvironment_->operationGate().state());
}

bool BackupEngineController::canSaveSourceConfiguration() const
{
    if (isAutomaticSchedulingSuspended() || sourceFolders_.get().empty())
        return false;
    const auto& state = liveState_.get();
    if (state.isSavingConfiguration || state.isRunningBackup || state.isRestoring)
        return false;
    return isGateIdle(runsEnvironment_->operationGate().state());
}

} // namespace tess
