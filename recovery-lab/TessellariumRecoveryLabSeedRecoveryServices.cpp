#include "recovery-lab/TessellariumRecoveryLabSeedRecoveryServices.h"

#include "core/BackupEngineError.h"
#include "core/TessellariumOperationGate.h"
#include "core/runtime/Cancellation.h"
#include "core/runtime/Sleep.h"
#include "engine/controller/BackupEngineController.h"
#include "engine/runs/RenterdBackupEngineRunsEnvironment.h"
#include "engine/seedrecovery/BackupEngineSeedRecovery.h"
#include "platform/TimeSource.h"
#include "renterd/RenterdService.h"
#include "renterd/configuration/TessellariumRedundancySettingsStore.h"
#include "renterd/internet/TessellariumInternetUsageService.h"
#include "renterd/objects/RenterdRecoveryAnchorRequests.h"
#include "renterd/seed/RenterdSeedCustody.h"
#include "renterd/seed/RenterdWalletSeedCustody.h"
#include "renterd/supervisor/RenterdSupervisor.h"

namespace tess {

namespace {

constexpr auto kAnchorWaitLimit = std::chrono::seconds(900);
constexpr auto kAnchorPollInterval = std::chrono::milliseconds(2500);

std::shared_ptr<BackupEngineRecoveryCheckpoints> checkpointsOf(BackupEngineController& engine)
{
    const auto runs = std::dynamic_pointer_cast<RenterdBackupEngineRunsEnvironment>(engine.runsEnvironment());
    return runs ? runs->recoveryCheckpoints : nullptr;
}

} // namespace

QCoro::Task<void> waitForConfirmedRecoveryAnchor(std::function<QCoro::Task<bool>(std::stop_token)> hasConfirmedAnchor,
                                                 std::stop_token token)
{
    const auto deadline = tess::now() + kAnchorWaitLimit;
    for (;;) {
        throwIfCancelled(token);
        if (co_await hasConfirmedAnchor(token))
            co_return;
        if (tess::now() >= deadline)
            throw BackupEngineError::stageFailed("Seed recovery",
                                                 "No confirmed recovery anchor for this seed appeared in the wallet "
                                                 "within 900 seconds.");
        co_await sleepFor(kAnchorPollInterval, token);
    }
}

TessellariumRecoveryLabSeedRecoveryServices
makeProgramSeedRecoveryServices(RenterdService& renterd, BackupEngineController& engine, TessellariumOperationGate& gate,
                                TessellariumInternetUsageService& internetUsage)
{
    TessellariumRecoveryLabSeedRecoveryServices s;
    s.beginUserInitiatedTransfer = [&internetUsage]() -> QCoro::Task<std::optional<std::string>> {
        co_return co_await internetUsage.beginUserInitiatedTransfer(TessellariumUserInitiatedTransferKind::seedRecovery,
                                                                    "Seed recovery", false);
    };
    s.endUserInitiatedTransfer = [&internetUsage](const std::optional<std::string>& approval) {
        internetUsage.endUserInitiatedTransfer(approval);
    };
    s.needsSeedRecoveryAfterLocalReset = [&renterd] {
        return renterd.seedCustody().currentAccountNeedsSeedRecoveryAfterLocalReset();
    };
    s.clearNeedsSeedRecoveryAfterLocalReset = [&renterd] {
        renterd.seedCustody().setCurrentAccountNeedsSeedRecoveryAfterLocalReset(false);
    };
    // Without a wallet seed there is nothing to archive; with one, the archive this needs is not built
    // yet, and the recovery is refused rather than replace that seed.
    s.archiveLocalStateAndReset = [&renterd](std::stop_token) -> QCoro::Task<void> {
        if (activeWalletSeedPhrase(renterd.currentLaunchConfiguration()))
            throw BackupEngineError::stageFailed("Recovery Lab", "Archiving the current setup before a seed recovery "
                                                                 "is not available in this version of Tessellarium.");
        co_return;
    };
    s.ensureNoOtherCoreOperationIsActive = [&gate, &engine](const std::string& action, bool toleratesHeldSeedRecovery) {
        const auto active = gate.state().activeKind;
        const auto live = engine.liveState().get();
        const bool heldForSubmittedRecovery =
            toleratesHeldSeedRecovery && active == TessellariumOperationKind::seedRecovery && gate.isHoldingSubmittedSeedRecovery();
        if ((active != TessellariumOperationKind::idle && !heldForSubmittedRecovery) || live.isRunningBackup ||
            live.isRestoring || live.isCompactingStorage)
            throw BackupEngineError::stageFailed("Recovery Lab",
                                                 "Cannot " + action + " while another core operation is active.");
    };
    s.beginSeedRecovery = [&gate](std::string detail) { return gate.beginSeedRecovery(std::move(detail)); };
    s.finishOperation = [&gate](TessellariumOperationKind kind) { gate.finish(kind); };
    s.mirrorStatusIntoGate = [&gate](TessellariumOperationKind kind, const std::string& text) {
        gate.updateOperationDetail(kind, text);
    };
    s.installSeed = [&renterd](std::string phrase, std::function<void()> afterSeedInstalled,
                               std::stop_token token) -> QCoro::Task<void> {
        auto stop = renterd.stopRenterd(true);
        co_await stop;
        storeActiveWalletSeed(phrase);
        if (afterSeedInstalled)
            afterSeedInstalled();
        renterd.startRenterdIfAllowed(true, false, false);
        const auto configuration = renterd.currentLaunchConfiguration();
        auto answering = renterd.supervisor().waitForAPIResponse(
            configuration, renterd.localAPIPassword(configuration),
            "Ziz3 Oreve did not answer within 900 seconds after the recovery seed was installed.", true, 900, token);
        co_await answering;
    };
    s.installedSeedPhrase = [&renterd] { return activeWalletSeedPhrase(renterd.currentLaunchConfiguration()); };
    s.startDaemonIfAllowed = [&renterd] { (void)renterd.startRenterdIfAllowed(true, false, false); };
    s.waitForAuthoritativeRecoveryAnchorState = [&renterd](std::stop_token token) -> QCoro::Task<void> {
        co_await waitForConfirmedRecoveryAnchor(
            [&renterd](std::stop_token wait) -> QCoro::Task<bool> {
                try {
                    co_return !(co_await loadRecoveryAnchorWalletPayloads(renterd, false, wait)).empty();
                } catch (const CancellationError&) {
                    throw;
                } catch (const std::exception&) {
                    // A wallet that cannot be read yet is asked again at the next poll.
                    co_return false;
                }
            },
            token);
    };
    s.ensureNetworkOperationCanStart = [&renterd](std::stop_token) -> QCoro::Task<void> {
        co_await renterd.ensureNetworkOperationCanStart(TessellariumOperationKind::seedRecovery);
    };
    s.restoreMetadataFromSeedRecoveryBundle = [&renterd, &engine, &internetUsage](std::string phrase,
                                                                  std::optional<std::int64_t> expectedGeneration,
                                                                  std::stop_token token)
        -> QCoro::Task<TessellariumSeedRecoveryRestoreReport> {
        BackupEngineSeedRecovery recovery(engine, checkpointsOf(engine),
                                          makeRenterdSeedRecoveryEnvironment(renterd,
                                                                             TessellariumRedundancySettingsStore::shared(),
                                                                             internetUsage));
        co_return co_await recovery.restoreMetadataFromSeed(std::move(phrase), expectedGeneration, token);
    };
    return s;
}

} // namespace tess
