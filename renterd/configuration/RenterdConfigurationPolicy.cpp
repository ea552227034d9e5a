/*
 * Sets up the policy with its needs, picks the redundancy store, and answers whether the Recovery
 * Lab holds contract formation off, which the autopilot methods ask before they act.
 */
#include "renterd/configuration/RenterdConfigurationPolicy.h"

#include "renterd/configuration/TessellariumRedundancySettingsStore.h"

namespace tess {

RenterdConfigurationPolicy::RenterdConfigurationPolicy(Needs needs) : needs_(std::move(needs)) {}

TessellariumRedundancySettingsStore& RenterdConfigurationPolicy::redundancySettingsStore() const
{
    return redundancyStore_ ? *redundancyStore_ : TessellariumRedundancySettingsStore::shared();
}

bool RenterdConfigurationPolicy::isRecoveryLabSuppressionDue(const RenterdLaunchConfiguration& configuration)
{
    // A marker only sets the mode; its absence clears nothing, so a mode marked earlier still
    // answers true.
    if (hasRecoveryLabContractFormationMarker(configuration))
        needs_.markRecoveryLabSeedRecoveryMode();
    return needs_.isRecoveryLabSeedRecoveryMode();
}

QCoro::Task<bool>
RenterdConfigurationPolicy::enforceRecoveryLabSuppressionIfNeeded(const RenterdLaunchConfiguration& configuration,
                                                                  std::stop_token token)
{
    if (!isRecoveryLabSuppressionDue(configuration))
        co_return false;
    // A failure here propagates instead of returning true, so callers must handle the exception as
    // well.
    auto suppression = needs_.enforceSeedRecoveryAutopilotSuppression(token);
    co_await std::move(suppression);
    co_return true;
}

} // namespace tess
