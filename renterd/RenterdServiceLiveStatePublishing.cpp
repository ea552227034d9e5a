#include "renterd/RenterdService.h"

// The live-state figures that follow the service's upload state. The live-state component owns how
// they are computed and completes these; until then they follow the finalization count alone.
namespace tess {

void RenterdService::publishUploadFinalizationState()
{
    const bool awaiting = activeUploadFinalizationCount > 0;
    updateLiveState([&](RenterdLiveState& state) { state.isAwaitingUploadFinalization = awaiting; });
}

void RenterdService::refreshLocalNetworkUploadSample() {}

std::string RenterdService::currentOperationDescriptionText() const
{
    return liveState.get().currentOperationDescription;
}

} // namespace tess
