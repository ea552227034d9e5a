#pragma once

// The seed recovery's and the saved setups' neighbours as the program has them: the daemon service,
// the engine, the operation gate, the settings and the internet usage policy. A recovery that replaces
// an existing seed archives it first through the Recovery Lab's own archive.

#include "recovery-lab/TessellariumRecoveryLabController.h"

namespace tess {

class BackupEngineController;
class RenterdService;
class TessellariumInternetUsageService;
class TessellariumOperationGate;
class TessellariumOwnerMutationFreezeGate;
class TessellariumRedundancySettingsStore;
class TessellariumSettingsProviding;

TessellariumRecoveryLabSeedRecoveryServices
makeProgramSeedRecoveryServices(RenterdService& renterd, BackupEngineController& engine, TessellariumOperationGate& gate,
                                TessellariumOwnerMutationFreezeGate& freeze,
                                TessellariumInternetUsageService& internetUsage, TessellariumRecoveryLabController& lab);

// The saved setups' neighbours; `settings` is the store the engine and the policies read.
TessellariumRecoveryLabArchiveServices
makeProgramRecoveryLabArchiveServices(RenterdService& renterd, BackupEngineController& engine,
                                      TessellariumOperationGate& gate, TessellariumOwnerMutationFreezeGate& freeze,
                                      TessellariumSettingsProviding& settings,
                                      TessellariumRedundancySettingsStore& redundancy,
                                      TessellariumInternetUsageService& internetUsage);

// The test-data preparation's neighbours; the caller adds `warpFolder` (the Zira controller's).
TessellariumRecoveryLabTestDataServices makeProgramRecoveryLabTestDataServices(
    RenterdService& renterd, BackupEngineController& engine, TessellariumOperationGate& gate,
    TessellariumOwnerMutationFreezeGate& freeze, TessellariumInternetUsageService& internetUsage,
    std::filesystem::path testDataRoot);

// Until the daemon's live state says it is ready for uploads: looked at every 0.75 s for at most 900 s;
// a wait that runs out is an error that says so.
QCoro::Task<void> waitForRecoveryLabUploadReadiness(std::function<bool()> isUploadReady,
                                                    std::stop_token token);

// "Cannot <action> while another core operation is active." when the gate is busy (a seed recovery held
// for a submitted recovery aside, when tolerated) or the engine backs up, restores or compacts.
void ensureNoOtherCoreOperationIsActive(TessellariumOperationGate& gate, BackupEngineController& engine,
                                        const std::string& action, bool toleratesHeldSeedRecovery);

// The wait for an anchor that confirmed wallet events name: polled every 2.5 s for at most 900 s; a wait
// that runs out says so and is never taken for success. `hasConfirmedAnchor` throws when the wallet
// cannot be read yet (asked again at the next poll); a wait in which it never could ends as the daemon's
// preparation that did not finish, not as a seed without checkpoints. While `daemonCannotRunReason`
// gives a reason (another program holds the daemon's address), the wait ends at once with it.
QCoro::Task<void>
waitForConfirmedRecoveryAnchor(std::function<QCoro::Task<bool>(std::stop_token)> hasConfirmedAnchor,
                               std::stop_token token,
                               std::function<std::optional<std::string>()> daemonCannotRunReason = {});

} // namespace tess
