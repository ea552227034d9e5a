#pragma once

// The seed recovery's neighbours as the program has them: the daemon service, the engine, the operation
// gate and the internet usage policy. Archiving a setup is not built yet: a recovery that would have to
// archive an existing seed first is refused, so no seed is ever replaced without its archive.

#include "recovery-lab/TessellariumRecoveryLabController.h"

namespace tess {

class BackupEngineController;
class RenterdService;
class TessellariumInternetUsageService;
class TessellariumOperationGate;

TessellariumRecoveryLabSeedRecoveryServices
makeProgramSeedRecoveryServices(RenterdService& renterd, BackupEngineController& engine, TessellariumOperationGate& gate,
                                TessellariumInternetUsageService& internetUsage);

// The wait for an anchor that confirmed wallet events name: polled every 2.5 s for at most 900 s; a wait
// that runs out says so and is never taken for success.
QCoro::Task<void> waitForConfirmedRecoveryAnchor(
    std::function<QCoro::Task<bool>(std::stop_token)> hasConfirmedAnchor, std::stop_token token);

} // namespace tess
