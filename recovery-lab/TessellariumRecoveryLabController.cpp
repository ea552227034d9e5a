#include "recovery-lab/TessellariumRecoveryLabController.h"

#include "core/runtime/RunDetached.h"
#include "renterd/seed/RenterdWalletSeedCustody.h"

namespace tess {

TessellariumRecoveryLabController& TessellariumRecoveryLabController::shared()
{
    static TessellariumRecoveryLabController controller(
        [] { return readActiveWalletSeedPhrase().has_value(); });
    return controller;
}

TessellariumRecoveryLabController::TessellariumRecoveryLabController(std::function<bool()> seedExists)
    : seedExists_(std::move(seedExists))
{
    refreshActiveSeedLookup();
}

void TessellariumRecoveryLabController::refreshActiveSeedLookup()
{
    lookup_ = TaskHandle<void>::start([this](std::stop_token token) -> QCoro::Task<void> {
        auto probe = seedExists_;
        auto lookup = runDetached([probe] {
            try {
                return probe();
            } catch (...) {
                return false;
            }
        });
        const bool exists = co_await std::move(lookup);
        if (token.stop_requested())
            co_return;
        auto state = liveState.get();
        state.didFinishActiveSeedLookup = true;
        state.activeSeedExists = exists;
        liveState.set(state);
    });
}

} // namespace tess
