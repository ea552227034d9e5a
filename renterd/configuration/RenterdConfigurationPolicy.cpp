#include "renterd/configuration/RenterdConfigurationPolicy.h"

#include "renterd/RenterdService.h"
#include "renterd/configuration/TessellariumRedundancySettingsStore.h"
#include "renterd/supervisor/RenterdSupervisor.h"

namespace tess {

RenterdConfigurationPolicy::RenterdConfigurationPolicy(RenterdService& service) : service_(service) {}

TessellariumRedundancySettingsStore& RenterdConfigurationPolicy::redundancySettingsStore() const
{
    return redundancyStore_ ? *redundancyStore_ : TessellariumRedundancySettingsStore::shared();
}

QCoro::Task<bool>
RenterdConfigurationPolicy::enforceRecoveryLabSuppressionIfNeeded(const RenterdLaunchConfiguration& configuration,
                                                                  std::stop_token token)
{
    auto& supervisor = service_.supervisor();
    if (hasRecoveryLabContractFormationMarker(configuration))
        supervisor.markRecoveryLabSeedRecoveryMode();
    if (!supervisor.isRecoveryLabSeedRecoveryMode())
        co_return false;
    auto suppression = service_.collaborators().enforceSeedRecoveryAutopilotSuppression(token);
    co_await std::move(suppression);
    co_return true;
}

} // namespace tess
