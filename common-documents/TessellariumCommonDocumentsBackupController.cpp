#include "common-documents/TessellariumCommonDocumentsBackupController.h"

namespace tess {

TessellariumCommonDocumentsBackupController& TessellariumCommonDocumentsBackupController::shared()
{
    static TessellariumCommonDocumentsBackupController controller;
    return controller;
}

bool TessellariumCommonDocumentsBackupLiveState::isAvailable() const
{
    using C = TessellariumCommonDocumentsAvailabilityCondition;
    return availabilityCondition == C::appICloudStorage || availabilityCondition == C::iCloudDriveStorage ||
           availabilityCondition == C::testStorage;
}

void TessellariumCommonDocumentsBackupController::refreshStorageStatus()
{
    ++storageStatusRefreshCount_;
    auto state = liveState.get();
    state.storageStatusDescription = "Common Documents backups are not available yet.";
    state.availabilityCondition = TessellariumCommonDocumentsAvailabilityCondition::unavailable;
    liveState.set(state);
}

} // namespace tess
