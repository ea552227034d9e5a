#include "common-documents/TessellariumCommonDocumentsBackupController.h"

namespace tess {

TessellariumCommonDocumentsBackupController& TessellariumCommonDocumentsBackupController::shared()
{
    static TessellariumCommonDocumentsBackupController controller;
    return controller;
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
