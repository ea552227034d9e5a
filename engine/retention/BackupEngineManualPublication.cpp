/*
 * Publishes the pending snapshot on demand and tells whether that action and saving the source
 * folders may be offered at the moment. Publishing makes its own freeze and persisted-state checks
 * instead of relying on the availability query, then awaits the injected publication and sends
 * failures through one exit that records and rethrows them. The two queries change nothing and end
 * with the same idle check on the operation gate.
 */
#include "engine/retention/BackupEngineManualPublication.h"

#include "core/BackupEngineError.h"
#include "core/TessellariumOperationGate.h"
#include "engine/model/BackupEngineSnapshotManifest.h"
#include "renterd/client/RenterdFailureClassification.h"

namespace tess {

// The engineering actions on the pending snapshot and the source folders, and when they may be offered.

namespace {

constexpr const char* kManualPublicationTitle = "Publishing pending Backup data";

bool isGateIdle(const TessellariumOperationGateState& gate)
{
    // A foreground operation that still waits counts as activity, so the actions are not offered
    // in the gap before it starts.
    return gate.activeKind == TessellariumOperationKind::idle && !gate.pendingForegroundKind;
}

} // namespace

BackupEngineManualPublication::BackupEngineManualPublication(Needs needs) : needs_(std::move(needs)) {}

QCoro::Task<BackupEngineSnapshotSummary> BackupEngineManualPublication::publishPendingSnapshotNow()
{
    std::exception_ptr failure;
    try {
        if (needs_.isOwnerFreezeActive())
            throw BackupEngineError::stageFailed("Fresh Installation owner freeze",
                                                 std::string(kManualPublicationTitle) +
                                                     " is unavailable while the exact Fresh Installation "
                                                     "transaction preserves owner state.");
        needs_.requirePersistedStateSafe(kManualPublicationTitle);
        auto publishing = needs_.publishPendingSnapshot();
        // Awaited inside the try block, so a failure in the middle of the publication reaches the
        // handler as well as one thrown while starting it.
        co_return co_await std::move(publishing);
    } catch (...) {
        failure = std::current_exception();
    }
    needs_.recordOperationFailure(localizedDescription(failure), true);
    std::rethrow_exception(failure);
}

bool BackupEngineManualPublication::canPublishPendingSnapshotNow() const
{
    if (needs_.isOwnerFreezeActive() || !needs_.hasPendingSnapshot())
        return false;
    const auto& state = needs_.liveState.get();
    if (state.isRunningBackup || state.isRestoring || needs_.hasSafetyFaults())
        return false;
    return isGateIdle(needs_.operationGate().state());
}

bool BackupEngineManualPublication::canSaveSourceConfiguration() const
{
    if (needs_.isAutomaticSchedulingSuspended() || !needs_.hasSourceFolders())
        return false;
    const auto& state = needs_.liveState.get();
    // A save already under way also blocks a second one, which the publish query does not look at.
    if (state.isSavingConfiguration || state.isRunningBackup || state.isRestoring)
        return false;
    return isGateIdle(needs_.operationGate().state());
}

} // namespace tess
