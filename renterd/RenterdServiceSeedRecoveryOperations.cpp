// The service's operations that the seed recovery carries out.
#include "renterd/RenterdService.h"
#include "renterd/configuration/RenterdConfigurationPolicy.h"
#include "renterd/seedrecovery/RenterdSeedRecovery.h"

namespace tess {

void installPostRecoveryResourceRestart(RenterdService& service, TessellariumOperationGate& gate)
{
    service.configurationPolicy().installPostRecoveryResourceRestart(
        service.seedRecovery().postRecoveryResourceRestart(gate));
}

} // namespace tess
