#pragma once

// The seed recovery's and the saved setups' neighbours as the program has them: the daemon service,
// the engine, the operation gate, the settings and the internet usage policy. A recovery that replaces
// an existing seed archives it first through the Recovery Lab's own archive.

#include "recovery-lab/TessellariumRecoveryLabController.h"
#include "renterd/livestate/RenterdLiveState.h"

#include <cstddef>
#include <functional>
#include <optional>
#include <string>

namespace tess {

class BackupEngineController;
class BackupEngineRetentionPolicyStore;
class RenterdService;
class TessellariumInternetUsageService;
class TessellariumOperationGate;
class TessellariumOwnerMutationFreezeGate;
class TessellariumRedundancySettingsStore;
class TessellariumSettingsProviding;

// `redundancy` and `retention` are the composition's owners of the protection and backup-level
// choices: the recovered ones are written through them and read back from them.
TessellariumRecoveryLabSeedRecoveryServices makeProgramSeedRecoveryServices(
    RenterdService& renterd, BackupEngineController& engine, TessellariumOperationGate& gate,
    TessellariumOwnerMutationFreezeGate& freeze, TessellariumInternetUsageService& internetUsage,
    TessellariumRedundancySettingsStore& redundancy, BackupEngineRetentionPolicyStore& retention,
    TessellariumRecoveryLabController& lab);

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

// What the Recovery Lab's daemon readiness wait reads and asks of the daemon service.
struct RecoveryLabReadinessNeeds {
    std::function<RenterdLiveState()> currentLiveState;
    // False once the daemon service prepared for termination or while the owner freeze is active: the
    // wait then only reads what others refreshed.
    std::function<bool()> mayRequestRefresh;
    // One live-state refresh with the present launch configuration and password; its failures are
    // dropped by the wait.
    std::function<QCoro::Task<void>(std::stop_token)> refreshLiveStateOnce;
    // The daemon's state in words, for the time-out that commits no setup transition.
    std::function<std::string()> daemonDiagnosticSummary;
};

// Polls every 0.75 s, refreshing the live state first. For upload operations (at most 900 s) it returns
// on the first look that shows the daemon ready for uploads. Otherwise (at most 120 s) it returns once
// the process has run and its API answered on every look for at least 3 s: one look without either
// starts the 3 s again, so a daemon that answers once and drops commits no setup transition. A wait
// that runs out is an error that says which.
QCoro::Task<void> waitForRenterdRecoveryLabReadiness(RecoveryLabReadinessNeeds needs,
                                                     bool forUploadOperations, std::stop_token token);
RecoveryLabReadinessNeeds programRecoveryLabReadinessNeeds(RenterdService& renterd,
                                                           TessellariumOwnerMutationFreezeGate& freeze);

// "Cannot <action> while another core operation is active." when the gate is busy (a seed recovery held
// for a submitted recovery aside, when tolerated) or the engine backs up, restores or compacts.
void ensureNoOtherCoreOperationIsActive(TessellariumOperationGate& gate, BackupEngineController& engine,
                                        const std::string& action, bool toleratesHeldSeedRecovery);

// The wallet scan may be trusted to list every anchor once the daemon is synced and its wallet trails
// the chain's tip by at most 3 blocks; a chain of unknown or zero height has nothing to scan.
bool isWalletScanAuthoritative(const RenterdLiveState& state);

// What the authoritative anchor wait reads and asks of the daemon service and the Recovery Lab.
struct RecoveryAnchorWaitNeeds {
    std::function<RenterdLiveState()> currentLiveState;
    // False once the daemon service prepared for termination or while the owner freeze is active.
    std::function<bool()> mayRequestRefresh;
    // One live-state refresh with the present launch configuration and password; its failures are
    // dropped by the wait.
    std::function<QCoro::Task<void>(std::stop_token)> refreshLiveStateOnce;
    // An automatic start of a daemon that does not run (suppression reset, no clean start, no new seed).
    std::function<void()> startDaemonIfAllowed;
    // The Recovery Lab's status text (mirrored into the operation gate's detail).
    std::function<void(std::string)> setStatusDescription;
    // Whether the wallet's confirmed events carry an anchor payload, and how many anchor payloads its
    // pending pool holds; both throw when the wallet cannot be read.
    std::function<QCoro::Task<bool>(std::stop_token)> hasConfirmedAnchor;
    std::function<QCoro::Task<std::size_t>(std::stop_token)> pendingAnchorCount;
    // The supervisor's reason when the daemon cannot run at all (another program holds its address).
    std::function<std::optional<std::string>()> daemonCannotRunReason;
};

// Waits, for at most 900 s, until the wallet scan is authoritative and shows a confirmed recovery
// anchor, so that the newest checkpoint is never chosen on a half-scanned wallet. Two authoritative
// looks that find neither a confirmed nor a pending anchor are a seed without checkpoints; a bound
// reached after pending anchors were seen is a confirmation still pending; any other bound is the
// daemon's unfinished preparation. While the supervisor says the daemon cannot run, the wait ends at
// once with its words. Engine errors of the wallet reads end the wait; other read failures are waited
// out.
QCoro::Task<void> waitForAuthoritativeRecoveryAnchorState(RecoveryAnchorWaitNeeds needs,
                                                          std::stop_token token);

// The wait's needs in the program: the daemon service's live state, refresh, start and wallet reads.
RecoveryAnchorWaitNeeds programRecoveryAnchorWaitNeeds(RenterdService& renterd,
                                                       TessellariumOwnerMutationFreezeGate& freeze,
                                                       std::function<void(std::string)> setStatusDescription);

} // namespace tess
