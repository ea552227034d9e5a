#pragma once

#include "renterd/RenterdServiceCollaborators.h"

#include <cstdint>
#include <functional>
#include <stop_token>
#include <string>

#include <qcoro/qcorotask.h>

namespace tess {

class RenterdDaemonClient;
class RenterdLiveStateRefresher;
class RenterdObjectTransfer;
class RenterdProtectedCheckpointReadDaemon;
class RenterdSeedRecovery;
class RenterdSupervisor;
struct RenterdLaunchConfiguration;

// The daemon service's parts and launch inputs that the defaults of its own work reach, given by the
// service that owns them.
struct RenterdServiceParts {
    std::function<RenterdDaemonClient&()> client;
    std::function<RenterdSupervisor&()> supervisor;
    std::function<RenterdProtectedCheckpointReadDaemon&()> protectedCheckpointReadDaemon;
    std::function<RenterdLiveStateRefresher&()> liveStateRefresher;
    std::function<RenterdObjectTransfer&()> objectTransfer;
    std::function<RenterdSeedRecovery&()> seedRecovery;
    std::function<RenterdLaunchConfiguration()> currentLaunchConfiguration;
    std::function<std::string(const RenterdLaunchConfiguration&)> localAPIPassword;
    std::function<QCoro::Task<void>(RenterdLaunchConfiguration, std::uint64_t logSize, std::stop_token)>
        watchUploadFinalizationStall;
};

// The collaborators with every absent entry replaced by its default. The defaults that are the
// service's own work call the components they are given, which the service owns.
RenterdServiceCollaborators withRenterdServiceDefaults(RenterdServiceCollaborators collaborators,
                                                       RenterdServiceParts service);

} // namespace tess
