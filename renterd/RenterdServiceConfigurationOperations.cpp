// The service's operations that the configuration policy carries out.
#include "renterd/RenterdService.h"
#include "renterd/configuration/RenterdConfigurationPolicy.h"

namespace tess {

// The shard counts pass on unchecked. Both are std::int64_t, so 10 and 30 given the wrong way
// round would still compile.
QCoro::Task<void> RenterdService::updateUploadSettings(bool packingEnabled, std::int64_t minShards,
                                                       std::int64_t totalShards,
                                                       RenterdLaunchConfiguration configuration,
                                                       std::string apiPassword, std::stop_token token)
{
    // This is no coroutine itself: it hands back the policy's own task, and moves the
    // configuration and password because nothing here reads them afterwards.
    return configurationPolicy().updateUploadSettings(packingEnabled, minShards, totalShards,
                                                      std::move(configuration), std::move(apiPassword), token);
}

// The redundancy settings store also gets here, through redundancySettingsNeeds, which passes no
// token.
QCoro::Task<void> RenterdService::applyPreferredUploadPacking(std::stop_token token)
{
    return configurationPolicy().applyPreferredUploadPacking(token);
}

// forceScan and automatic are neighbouring bools; keep their order when changing a call.
QCoro::Task<void> RenterdService::triggerAutopilot(RenterdLaunchConfiguration configuration,
                                                   std::string apiPassword, bool forceScan, bool automatic,
                                                   std::stop_token token)
{
    return configurationPolicy().triggerAutopilot(std::move(configuration), std::move(apiPassword), forceScan,
                                                  automatic, token);
}

} // namespace tess
