#include "recovery-lab/TessellariumRecoveryLabSeedRecoveryServices.h"

#include "core/BackupEngineError.h"
#include "core/TessellariumActivityLogStore.h"
#include "core/TessellariumMaintenanceCoordinator.h"
#include "core/TessellariumOperationGate.h"
#include "core/TessellariumOwnerMutationFreezeGate.h"
#include "core/TessellariumSettingsProviding.h"
#include "core/TessellariumSettingsRestoreSurfaces.h"
#include "core/TessellariumSettingsStore.h"
#include "core/UUID.h"
#include "core/runtime/Cancellation.h"
#include "core/runtime/RunDetached.h"
#include "core/runtime/Sleep.h"
#include "engine/controller/BackupEngineController.h"
#include "engine/controller/BackupEngineControllerPartNeeds.h"
#include "engine/recovery/BackupEngineRecoveryCheckpoints.h"
#include "engine/retention/BackupEngineRetentionPolicy.h"
#include "engine/runs/RenterdBackupEngineRunsEnvironment.h"
#include "engine/seedrecovery/BackupEngineSeedRecovery.h"
#include "engine/startup/BackupEngineChainReadiness.h"
#include "platform/TimeSource.h"
#include "platform/base/AtomicFile.h"
#include "recovery-lab/TessellariumRecoveryLabSeedCopy.h"
#include "renterd/RenterdService.h"
#include "renterd/account/RenterdAccountStatus.h"
#include "renterd/account/TessellariumAccountDeviceIdentityStore.h"
#include "renterd/configuration/RenterdConfigurationPolicy.h"
#include "renterd/configuration/TessellariumRedundancySettingsStore.h"
#include "renterd/internet/TessellariumInternetUsageService.h"
#include "renterd/livestate/RenterdLiveStateRefresher.h"
#include "renterd/livestate/RenterdWorthwhilePruning.h"
#include "renterd/maintenance/RenterdAutomaticConsensusMaintenance.h"
#include "renterd/objects/RenterdRecoveryAnchorRequests.h"
#include "renterd/seed/RenterdSeedCustody.h"
#include "renterd/seed/RenterdWalletSeedCustody.h"
#include "renterd/seedrecovery/RenterdSeedRecovery.h"
#include "renterd/supervisor/RenterdProcessTable.h"
#include "renterd/supervisor/RenterdSupervisor.h"
#include "warp-shared/TessellariumWarpSharedLocations.h"
#include "warp-shared/TessellariumWarpSharedMutationLock.h"

namespace tess {

namespace {

constexpr auto kAnchorWaitLimit = std::chrono::seconds(900);
// A daemon that does not run or answer yet, and a wallet being read, are looked at again after 3 s; a
// wallet scan still behind the chain's tip after 2 s.
constexpr auto kDaemonPollInterval = std::chrono::seconds(3);
constexpr auto kWalletScanPollInterval = std::chrono::seconds(2);
constexpr std::int64_t kWalletScanTrailingBlocks = 3;
// How long a restored daemon gets to catch up with the chain and load its wallet before the commit.
constexpr int kRecoveredAccountReadinessSeconds = 900;
// How long a restored setup's daemon gets to show its cursor is covered.
constexpr double kRestoredSetupVerificationSeconds = 1800;

std::shared_ptr<BackupEngineRecoveryCheckpoints> checkpointsOf(BackupEngineController& engine)
{
    const auto runs = std::dynamic_pointer_cast<RenterdBackupEngineRunsEnvironment>(engine.runsEnvironment());
    return runs ? runs->recoveryCheckpoints : nullptr;
}

// One live-state refresh before a wait's look, unless the wait was cancelled or the service may not
// be asked (termination prepared, owner freeze): the look then reads what others refreshed. A failed
// refresh leaves the live state as it stands to decide the look; the next look refreshes again.
QCoro::Task<void> refreshUnlessHeldBack(const std::function<bool()>& mayRequestRefresh,
                                        const std::function<QCoro::Task<void>(std::stop_token)>& refresh,
                                        std::stop_token token)
{
    if (token.stop_requested() || !mayRequestRefresh || !mayRequestRefresh() || !refresh)
        co_return;
    try {
        co_await refresh(token);
    } catch (const CancellationError&) {
        throw;
    } catch (const std::exception&) {
    }
}

} // namespace

bool isWalletScanAuthoritative(const RenterdLiveState& state)
{
    if (!state.isConsensusSynced)
        return false;
    if (!state.blockHeight || *state.blockHeight == 0)
        return true;
    return state.walletScanHeight.value_or(0) + kWalletScanTrailingBlocks >= *state.blockHeight;
}

QCoro::Task<void> waitForAuthoritativeRecoveryAnchorState(RecoveryAnchorWaitNeeds needs,
                                                          std::stop_token token)
{
    const auto deadline = tess::now() + kAnchorWaitLimit;
    bool sawPendingAnchors = false;
    bool lastCheckFoundNothing = false;
    while (tess::now() < deadline) {
        // Asked first: a daemon that cannot run brings no anchor however long one waits, and the
        // program on its address is sent nothing. It is the daemon's readiness failure, which a
        // background recovery waits out (the other program may let the address go) and the lab reports.
        if (needs.daemonCannotRunReason)
            if (auto reason = needs.daemonCannotRunReason())
                throw BackupEngineError::withText(BackupEngineError::Kind::renterdNotReady,
                                                  std::move(*reason));
        co_await refreshUnlessHeldBack(needs.mayRequestRefresh, needs.refreshLiveStateOnce, token);
        const auto state = needs.currentLiveState();
        if (!state.isProcessRunning) {
            needs.startDaemonIfAllowed();
            co_await sleepFor(kDaemonPollInterval, token);
            continue;
        }
        if (!state.isApiResponsive) {
            co_await sleepFor(kDaemonPollInterval, token);
            continue;
        }
        if (!isWalletScanAuthoritative(state)) {
            needs.setStatusDescription("Waiting for wallet scan before choosing newest recovery anchor.");
            co_await sleepFor(kWalletScanPollInterval, token);
            continue;
        }
        try {
            if (co_await needs.hasConfirmedAnchor(token))
                co_return;
            if (co_await needs.pendingAnchorCount(token) > 0) {
                needs.setStatusDescription("Waiting for the newest recovery checkpoint to confirm.");
                sawPendingAnchors = true;
                lastCheckFoundNothing = false;
            } else if (lastCheckFoundNothing) {
                // Two authoritative looks without any anchor: the seed has no checkpoint, which the
                // person is told as such, never as a damaged restore.
                throw BackupEngineError::plain(BackupEngineError::Kind::noConfirmedRecoveryCheckpoint);
            } else {
                lastCheckFoundNothing = true;
            }
        } catch (const CancellationError&) {
            throw;
        } catch (const BackupEngineError&) {
            throw;
        } catch (const std::exception&) {
            needs.setStatusDescription("Waiting for Ziz3 Oreve to finish checking recovery checkpoints.");
            lastCheckFoundNothing = false;
        }
        co_await sleepFor(kDaemonPollInterval, token);
    }
    if (sawPendingAnchors)
        throw BackupEngineError::plain(BackupEngineError::Kind::recoveryCheckpointConfirmationPending);
    throw BackupEngineError::withText(
        BackupEngineError::Kind::ziz3OrevePreparationPending,
        "The wallet scan did not become authoritative before the bounded recovery check ended.");
}

RecoveryAnchorWaitNeeds programRecoveryAnchorWaitNeeds(RenterdService& renterd,
                                                       TessellariumOwnerMutationFreezeGate& freeze,
                                                       std::function<void(std::string)> setStatusDescription)
{
    auto refresh =
        renterdChainReadinessWaitEnvironment(renterd, freeze, TessellariumActivityLogStore::shared());
    RecoveryAnchorWaitNeeds needs;
    needs.currentLiveState = std::move(refresh.currentLiveState);
    needs.mayRequestRefresh = std::move(refresh.mayRequestRefresh);
    needs.refreshLiveStateOnce = std::move(refresh.refreshLiveStateOnce);
    needs.startDaemonIfAllowed = [&renterd] { (void)renterd.startRenterdIfAllowed(true, false, false); };
    needs.setStatusDescription = std::move(setStatusDescription);
    needs.hasConfirmedAnchor = [&renterd](std::stop_token token) -> QCoro::Task<bool> {
        auto loading = loadRecoveryAnchorWalletPayloads(renterd, false, token);
        co_return !(co_await std::move(loading)).empty();
    };
    needs.pendingAnchorCount = [&renterd](std::stop_token token) -> QCoro::Task<std::size_t> {
        auto loading = loadPendingRecoveryAnchorPayloads(renterd, token);
        co_return (co_await std::move(loading)).size();
    };
    needs.daemonCannotRunReason = [&renterd] { return renterd.supervisor().cannotRunReason(); };
    return needs;
}

// Waits until the compact public history reaches the cursor of the daemon database at `database`: after
// a saved setup is installed, to verify the restored database against what the network holds.
static QCoro::Task<void> waitForCompactHistoryOfDatabase(RenterdService& renterd,
                                                         std::filesystem::path database, int seconds,
                                                         std::stop_token token)
{
    auto reading = runDetached([database] { return readWholeFile(database); });
    auto bytes = co_await reading;
    auto inspecting = renterd.seedRecovery().inspectRecoveredRenterdDatabase(std::move(bytes), token);
    const auto cursor = co_await inspecting;
    auto waiting = renterd.seedRecovery().waitForCompactConsensusForRecoveredMetadata(cursor.height, false,
                                                                                      seconds, token);
    co_await waiting;
}

void ensureNoOtherCoreOperationIsActive(TessellariumOperationGate& gate, BackupEngineController& engine,
                                        const std::string& action, bool toleratesHeldSeedRecovery)
{
    const auto state = gate.state();
    const auto active = state.activeKind;
    const auto live = engine.liveState().get();
    const bool heldForSubmittedRecovery = toleratesHeldSeedRecovery &&
                                          active == TessellariumOperationKind::seedRecovery &&
                                          gate.isHoldingSubmittedSeedRecovery();
    if ((active != TessellariumOperationKind::idle && !heldForSubmittedRecovery) || state.pendingForegroundKind ||
        live.isRunningBackup || live.isRestoring || live.isCompactingStorage)
        throw BackupEngineError::stageFailed("Recovery Lab", "Cannot " + action + " while another core operation is active.");
}

TessellariumRecoveryLabArchiveServices
makeProgramRecoveryLabArchiveServices(RenterdService& renterd, BackupEngineController& engine,
                                      TessellariumOperationGate& gate, TessellariumOwnerMutationFreezeGate& freeze,
                                      TessellariumSettingsProviding& settings,
                                      TessellariumRedundancySettingsStore& redundancy,
                                      TessellariumInternetUsageService& internetUsage)
{
    TessellariumRecoveryLabArchiveServices s;
    s.daemonDataDirectory = [&renterd] { return std::optional<std::filesystem::path>(renterd.renterdDataDirectory()); };
    s.stopDaemon = [&renterd](std::stop_token) -> QCoro::Task<void> {
        auto stop = renterd.stopRenterd(true);
        co_await stop;
    };
    // The stop keeps its failure to itself (it only records it): what is left running is looked for
    // directly. The process the supervisor launched, a daemon of this data folder in the process table
    // (a table that cannot be read proves nothing, and throws), and a daemon on its address.
    s.isDaemonStillRunning = [&renterd](std::stop_token token) -> QCoro::Task<bool> {
        if (const auto& process = renterd.supervisor().managedProcess(); process && process->isRunning())
            co_return true;
        // The configuration the stop itself went by (a setup change may have taken the saved one along
        // with the daemon's folder); one that cannot be read names no daemon, which is no proof.
        const auto configuration = renterd.currentLaunchConfiguration();
        auto listing = runDetached(
            [configuration] { return listMatchingDaemonProcessIdentifiers(configuration, true); }, token);
        if (!(co_await std::move(listing)).empty())
            co_return true;
        if (const auto& listener = renterd.collaborators().isDaemonListener) {
            auto asking = listener(configuration, std::nullopt, token);
            co_return co_await std::move(asking);
        }
        co_return false;
    };
    // The saved setups' own start, made inside their setup change while its journal is on disk.
    s.startDaemonIfAllowed = [&renterd] { (void)renterd.startRenterdIfAllowed(true, false, false, true); };
    s.allowFreshConsensusTransitionStart = [&renterd] {
        renterd.allowRecoveryLabFreshConsensusTransitionStart();
    };
    s.finishFreshConsensusTransition = [&renterd] { renterd.finishRecoveryLabTransition(); };
    // A clean process (no daemon of the archived setup adopted) that creates the new setup's seed.
    s.startFreshDaemon = [&renterd] {
        return renterd.allowsRecoveryLabFreshConsensusTransitionStart() &&
               renterd.startRenterdIfAllowed(true, true, true, true);
    };
    s.daemonProcessStateDescription = [&renterd] { return renterd.processStateDescription(); };
    s.freshStartMaySettle = [&renterd] {
        return renterd.allowsRecoveryLabFreshConsensusTransitionStart() &&
               !renterd.supervisor().isRenterdStateReplacementActive() &&
               !renterd.supervisor().isAutomaticStartSuppressed();
    };
    s.readActiveSeed = [&renterd] { return activeWalletSeedPhrase(renterd.currentLaunchConfiguration()); };
    // The account changes with the seed: account-status work begun for the previous one is abandoned.
    s.storeActiveSeed = [&renterd](const std::string& seed) {
        storeArchivedWalletSeed(seed);
        renterd.accountStatus().resetAccountTelemetryState();
    };
    s.deleteActiveSeed = [&renterd] {
        deleteActiveWalletSeed();
        renterd.accountStatus().resetAccountTelemetryState();
    };
    s.needsSeedRecoveryAfterLocalReset = [&renterd] {
        return renterd.seedCustody().currentAccountNeedsSeedRecoveryAfterLocalReset();
    };
    s.setNeedsSeedRecoveryAfterLocalReset = [&renterd](bool needs) {
        renterd.seedCustody().setCurrentAccountNeedsSeedRecoveryAfterLocalReset(needs);
    };
    s.accountIDOfSeed = [](const std::string& seed) { return deriveAccountID(canonicalAccountSeedPhrase(seed)); };
    s.captureRestorableSettings = [&settings] {
        std::map<std::string, plist::Value> values;
        for (const auto& key : restorableSettingsKeys())
            if (auto value = settings.object(key))
                values.emplace(key, std::move(*value));
        return values;
    };
    s.effectiveCreditsHastings = [&renterd] {
        return renterd.liveState.get().accountState.confirmedWalletBalanceHastings;
    };
    s.replaceRestorableSettings = [&settings](const std::map<std::string, plist::Value>& values) {
        for (const auto& key : restorableSettingsKeys()) {
            const auto found = values.find(key);
            if (found == values.end())
                settings.removeValue(key);
            else
                settings.setValue(found->second, key);
        }
        if (!settings.synchronize())
            throw BackupEngineError::stageFailed(
                "Restore saved setup", "The restored setup preferences could not be committed durably.");
    };
    s.reloadSettingsStores = [&redundancy, &internetUsage] {
        BackupEngineRetentionPolicyStore::shared().reload();
        redundancy.reloadRedundancyPresetFromSettings();
        internetUsage.reloadSettings();
    };
    s.reloadLocalState = [&engine, reloadStores = s.reloadSettingsStores] {
        reloadStores();
        // What the engine holds in memory (a snapshot being made, queued jobs, journals) belongs to the
        // setup that was replaced; only what the new folder holds is read back.
        engine.resetRunState("Loading restored backup configuration.");
        engine.reloadRestoredBackupState();
    };
    s.resetLocalBackupStateAfterArchive = [&engine] { engine.resetLocalBackupStateAfterArchive(); };
    s.resetLocalBackupStateAfterGuardedArchive =
        [&engine](const TessellariumFreshInstallationOwnerMutationAuthorization& authorization) {
            engine.resetLocalBackupStateAfterArchive(&authorization);
        };
    s.resetDaemonServiceState = [&renterd] { renterd.resetServiceStateForFreshRenterdState(); };
    // The daemon database is the archived setup's now: nothing the service read from the one it
    // replaced (its chain and wallet figures included) may decide the restored setup's waits.
    s.restoreArchivedDaemonState = [&renterd] {
        renterd.restoreArchivedRenterdState();
        renterd.resetLiveStateAfterDatabaseReplacement();
    };
    s.resetWorthwhilePruning = [&renterd] {
        renterd.liveStateRefresher().worthwhilePruning().resetWorthwhilePruningState();
    };
    s.backupManifestCount = [&engine] { return engine.liveState().get().manifestCount; };
    s.latestRecoveryAnchorStatus = [&engine] { return engine.liveState().get().latestRecoveryAnchorStatus; };
    s.freshInstallationFreezeIsActive = [&freeze] { return freeze.isActive(); };
    s.ensureNoOtherCoreOperationIsActive = [&gate, &engine](const std::string& action, bool tolerates) {
        ensureNoOtherCoreOperationIsActive(gate, engine, action, tolerates);
    };
    s.beginReflectedSeedRecovery = [&gate](std::string detail) {
        gate.beginReflectedOperation(TessellariumOperationKind::seedRecovery, std::move(detail));
    };
    s.cancelPendingMaintenanceJobs = [&engine] { engine.maintenanceCoordinator().cancelAll(); };
    s.finishReflectedSeedRecovery = [&gate] { gate.finishReflectedOperation(TessellariumOperationKind::seedRecovery); };
    s.mirrorStatusIntoGate = [&gate](const std::string& text) {
        gate.updateOperationDetail(TessellariumOperationKind::seedRecovery, text);
    };
    s.isDatabaseCursorRetained = [&renterd](std::filesystem::path database, std::stop_token token) -> QCoro::Task<bool> {
        co_return co_await renterd.seedRecovery().isDatabaseCursorRetainedByCompactConsensus(std::move(database), token);
    };
    // A restored setup must be findable from its seed: a recovery checkpoint of it is made, or the
    // newest journaled one reused when it still describes it exactly (10 minimum shards, the selected
    // preset's total). A setup without snapshots has nothing to protect.
    s.protectRestoredSetup = [&engine](std::stop_token token) -> QCoro::Task<void> {
        const auto checkpoints = checkpointsOf(engine);
        if (!checkpoints)
            throw BackupEngineError::stageFailed("Restore saved setup", "Recovery checkpoints are not available.");
        const std::int64_t totalShards = engine.runsEnvironment()->selectedRedundancyTotalShards();
        auto refreshing =
            checkpoints->createSeedRecoveryCheckpoint("saved setup restore", 10, totalShards, token);
        (void)co_await refreshing;
    };
    // The Zira locks are Zira's own (the record lock of the lock file and this process's semaphore of
    // it), so that an extension holding one excludes the setup change as the program's own holders do;
    // each try takes no time, and the wait between tries keeps the main thread free.
    s.acquireWarpLock = [&renterd](std::string name, std::chrono::seconds timeout,
                                   std::stop_token token) -> QCoro::Task<std::shared_ptr<void>> {
        const bool cachedItems = name == sharedWarpNames::warpCachedItemsLock;
        if (!cachedItems && name != sharedWarpNames::warpMutationLock)
            throw BackupEngineError::stageFailed("Restore saved setup",
                                                 "No Zira lock is named " + name + ".");
        const auto root = renterd.collaborators().sharedWarpRoot();
        std::filesystem::create_directories(root);
        const auto deadline = tess::now() + timeout;
        for (;;) {
            throwIfCancelled(token);
            try {
                auto lock = cachedItems ? acquireWarpCachedItemsLock(std::chrono::seconds(0), root)
                                        : acquireWarpMutationLock(std::chrono::seconds(0), root);
                co_return std::make_shared<TessellariumWarpSharedMutationLock>(std::move(lock));
            } catch (const TessellariumWarpSharedPOSIXError& error) {
                // Held by another holder: tried again below; any other failure is the caller's.
                if (error.code().value() != ETIMEDOUT)
                    throw;
            }
            if (tess::now() >= deadline)
                throw BackupEngineError::stageFailed("Restore saved setup",
                                                     "The Zira lock " + name + " stayed held for " +
                                                         std::to_string(timeout.count()) + " seconds.");
            co_await sleepFor(std::chrono::milliseconds(250), token);
        }
    };
    s.beginStateReplacement = [&renterd] { renterd.beginRenterdStateReplacement(); };
    s.endStateReplacement = [&renterd](bool suppressesAutomaticStart) {
        renterd.supervisor().endRenterdStateReplacement();
        renterd.supervisor().setAutomaticStartSuppressed(suppressesAutomaticStart);
        if (!suppressesAutomaticStart)
            // Due at once: the epoch, which the settings' date form can hold.
            renterd.automaticConsensusMaintenance().scheduleNextAutomaticConsensusSizeCheck(
                std::chrono::system_clock::time_point());
    };
    s.prepareSavedSetupHistory = [&renterd](std::filesystem::path database,
                                            std::stop_token token) -> QCoro::Task<void> {
        auto preparing = renterd.seedRecovery().prepareSavedSetupHistory(std::move(database), token);
        co_await std::move(preparing);
    };
    s.requestSavedSetupPreparationCancellation = [&renterd] {
        return renterd.seedRecovery().requestRecoveredMetadataPreparationCancellation();
    };
    s.verifyRestoredDatabase = [&renterd](std::filesystem::path database,
                                          std::stop_token token) -> QCoro::Task<void> {
        co_await waitForCompactHistoryOfDatabase(renterd, std::move(database),
                                                 kRestoredSetupVerificationSeconds, token);
    };
    s.importRecoveryAnchorJournal = [&engine](const std::filesystem::path& journal) {
        engine.importRecoveryAnchorJournalFromArchive(journal);
    };
    s.sealingKey = [] { return savedSetupSealingKeyFromKeychain(); };
    // The folder the Zira locks are taken in is the one whose items a saved setup holds.
    s.sharedWarpRoot = [&renterd] {
        return std::optional<std::filesystem::path>(renterd.collaborators().sharedWarpRoot());
    };
    // The clean start on the entered seed: installed again as a funded seed on a daemon that cannot
    // spend, then the account enabled (neither flag: the lab waits for the clean state itself).
    s.installEnteredSeed = [&renterd](std::string seed, std::stop_token token) -> QCoro::Task<void> {
        auto install = renterd.seedRecovery().installArchivedSeed(std::move(seed), {}, true, token);
        co_await std::move(install);
    };
    s.enableRecoveredAccount = [&renterd](std::string completion,
                                          std::stop_token token) -> QCoro::Task<void> {
        auto enabling =
            renterd.seedRecovery().enableRecoveredAccount(false, false, std::move(completion), token);
        co_await std::move(enabling);
    };
    s.requestLiveStateRefresh = [&renterd]() -> QCoro::Task<void> {
        auto refreshing = renterd.liveStateRefresher().requestLiveStateRefresh(false);
        co_await std::move(refreshing);
    };
    s.applyInternetPolicy = [&internetUsage]() -> QCoro::Task<void> {
        auto applying = internetUsage.applyCurrentPolicyToRenterd(true);
        co_await std::move(applying);
    };
    s.applyRedundancyPreset = [&redundancy]() -> QCoro::Task<void> {
        auto applying = redundancy.reapplySelectedPreset();
        co_await std::move(applying);
    };
    s.daemonDiagnosticSummary = [&renterd] { return renterd.processDiagnosticSummary(); };
    // A setup put back from its archive: what the daemon service knew of the replaced account goes, the
    // saved setups' own start is permitted and asked, and the daemon waited for; once it answers, the
    // restart that gives it its resources after a recovery is armed.
    s.startRestoredSetupDaemon = [&renterd, &freeze](std::stop_token token) -> QCoro::Task<void> {
        renterd.accountStatus().resetAccountTelemetryState();
        renterd.liveStateRefresher().invalidateStorageUsageCaches();
        renterd.allowRecoveryLabFreshConsensusTransitionStart();
        (void)renterd.startRenterdIfAllowed(true, false, false, true);
        const auto configuration = renterd.currentLaunchConfiguration();
        auto waiting = renterd.supervisor().waitForAPIResponse(
            configuration, renterd.localAPIPassword(configuration),
            "Ziz3 Oreve did not become ready for the restored setup within 120 seconds.", true, 120, token);
        co_await std::move(waiting);
        // One answer proves the daemon is this setup's; the setup change is committed only on a daemon
        // that keeps answering.
        auto staying = waitForRenterdRecoveryLabReadiness(programRecoveryLabReadinessNeeds(renterd, freeze),
                                                          false, token);
        co_await std::move(staying);
        renterd.configurationPolicy().isPostRecoveryResourceRestartArmed = true;
        renterd.updateLiveState(
            [](RenterdLiveState& state) { state.isPostRecoveryResourceRestartPending = true; });
        renterd.configurationPolicy().schedulePostRecoveryResourceRestart();
    };
    // Every setting the settings file owns, removed and saved.
    s.removeAllSettings = [&settings] {
        for (const auto& key : TessellariumSettingsStore::authoritativeSettingsKeyList())
            settings.removeValue(key);
        if (!settings.synchronize())
            throw BackupEngineError::stageFailed("Reset", "The cleared settings could not be saved.");
    };
    return s;
}

TessellariumRecoveryLabSeedRecoveryServices makeProgramSeedRecoveryServices(
    RenterdService& renterd, BackupEngineController& engine, TessellariumOperationGate& gate,
    TessellariumOwnerMutationFreezeGate& freeze, TessellariumInternetUsageService& internetUsage,
    TessellariumRedundancySettingsStore& redundancy, BackupEngineRetentionPolicyStore& retention,
    TessellariumRecoveryLabController& lab)
{
    TessellariumRecoveryLabSeedRecoveryServices s;
    // While a Fresh Installation freezes the owner's state, no recovery from entered words may begin.
    s.freshInstallationOwnsState = [&freeze] { return freeze.isActive(); };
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
    // The current setup, its seed sealed, goes into a saved setup before the entered seed replaces it.
    s.archiveLocalStateAndReset = [&lab](std::stop_token token) -> QCoro::Task<void> {
        (void)co_await lab.archiveLocalStateAndReset(TessellariumRecoveryLabResetMode::startFresh,
                                                     TessellariumRecoveryLabController::kArchiveCurrentSeedConfirmation,
                                                     token, true);
    };
    s.releaseArchiveJournal = [&lab] { lab.releaseSetupArchiveJournal(); };
    s.rollBackArchiveJournal =
        [&lab](std::exception_ptr cause) -> QCoro::Task<TessellariumRecoveryLabRollbackOutcome> {
        co_return co_await lab.rollBackHeldSetupArchive(std::move(cause));
    };
    s.ensureNoOtherCoreOperationIsActive = [&gate, &engine](const std::string& action, bool toleratesHeldSeedRecovery) {
        ensureNoOtherCoreOperationIsActive(gate, engine, action, toleratesHeldSeedRecovery);
    };
    s.beginSeedRecovery = [&gate](std::string detail) { return gate.beginSeedRecovery(std::move(detail)); };
    s.finishOperation = [&gate](TessellariumOperationKind kind) { gate.finish(kind); };
    s.mirrorStatusIntoGate = [&gate](TessellariumOperationKind kind, const std::string& text) {
        gate.updateOperationDetail(kind, text);
    };
    s.installSeed = [&renterd](std::string phrase, std::function<void()> afterSeedInstalled,
                               std::stop_token token) -> QCoro::Task<void> {
        auto install = renterd.seedRecovery().installArchivedSeed(std::move(phrase), std::move(afterSeedInstalled),
                                                                  true, token);
        co_await std::move(install);
    };
    s.installedSeedPhrase = [&renterd] { return activeWalletSeedPhrase(renterd.currentLaunchConfiguration()); };
    s.startDaemonIfAllowed = [&renterd] { (void)renterd.startRenterdIfAllowed(true, false, false); };
    s.waitForAuthoritativeRecoveryAnchorState = [&renterd, &freeze,
                                                 &lab](std::stop_token token) -> QCoro::Task<void> {
        auto waiting = waitForAuthoritativeRecoveryAnchorState(
            programRecoveryAnchorWaitNeeds(
                renterd, freeze, [&lab](std::string text) { lab.announceStatusStep(std::move(text)); }),
            token);
        co_await std::move(waiting);
    };
    s.ensureNetworkOperationCanStart = [&renterd](std::stop_token) -> QCoro::Task<void> {
        co_await renterd.ensureNetworkOperationCanStart(TessellariumOperationKind::seedRecovery);
    };
    s.restoreMetadataFromSeedRecoveryBundle =
        [&renterd, &engine, &internetUsage, &redundancy, &retention,
         &gate](std::string phrase, std::optional<std::int64_t> expectedGeneration,
                std::stop_token token) -> QCoro::Task<TessellariumSeedRecoveryRestoreReport> {
        // The Recovery Lab's own run holds the gate for the seed recovery: the install checks that it
        // does and shows its step there; it never begins an operation of its own.
        if (gate.state().activeKind != TessellariumOperationKind::seedRecovery)
            throw BackupEngineError::stageFailed("Seed recovery",
                                                 "The outer seed-recovery workflow does not own the shared "
                                                 "operation gate.");
        gate.updateOperationDetail(TessellariumOperationKind::seedRecovery,
                                   "Recovering Tessellarium metadata from the seed recovery bundle.");
        BackupEngineSeedRecovery recovery(seedRecoveryNeeds(engine), checkpointsOf(engine),
                                          makeRenterdSeedRecoveryEnvironment(renterd, redundancy,
                                                                             internetUsage, engine.settings(),
                                                                             retention));
        co_return co_await recovery.restoreMetadataFromSeed(std::move(phrase), expectedGeneration, token);
    };
    s.commitRecoveredAccountState = [&renterd](std::stop_token token) -> QCoro::Task<void> {
        // The restored daemon catches up with the chain and loads its wallet on its own: the commit is
        // asked for once both show, or once the wait is over (and then says what is not ready).
        const auto deadline = tess::now() + std::chrono::seconds(kRecoveredAccountReadinessSeconds);
        for (;;) {
            const auto& state = renterd.liveState.get();
            if ((state.isConsensusSynced && state.hasLoadedWalletState) || tess::now() >= deadline)
                break;
            co_await sleepFor(std::chrono::seconds(1), token);
            try {
                const auto configuration = renterd.currentLaunchConfiguration();
                auto refresh = renterd.liveStateRefresher().refreshLiveState(
                    configuration, renterd.localAPIPassword(configuration), token);
                co_await std::move(refresh);
            } catch (const CancellationError&) {
                throw;
            } catch (const std::exception&) {
                // A daemon that does not answer yet is asked again at the next look.
            }
        }
        auto commit = renterd.seedRecovery().commitRecoveredAccountState(token);
        co_await std::move(commit);
    };
    // A new generation for the newest recovered snapshot, made under the recovery's gate, so no backup of
    // this computer uploads before its anchor is in the wallet. An account whose every backup was deleted
    // gets one of the empty state: its first backup here needs the same protection.
    s.anchorRecoveredComputer = [&engine](std::stop_token token) -> QCoro::Task<void> {
        const auto runs =
            std::dynamic_pointer_cast<RenterdBackupEngineRunsEnvironment>(engine.runsEnvironment());
        if (!runs || !runs->recoveryCheckpoints)
            co_return;
        auto refreshing = runs->recoveryCheckpoints->refreshSeedRecoveryCheckpoint(
            "a recovery from the entered seed", 10, runs->selectedRedundancyTotalShards(), true, true, token);
        (void)co_await std::move(refreshing);
    };
    s.runSeedRecoveryDryRun =
        [&renterd, &engine, &internetUsage, &redundancy, &retention, &gate](
            std::string phrase, std::stop_token token) -> QCoro::Task<TessellariumSeedRecoveryDryRunReport> {
        // The Recovery Lab's own run holds the gate for the seed recovery: the dry run checks that it
        // does and shows its step there; it never begins an operation of its own.
        if (gate.state().activeKind != TessellariumOperationKind::seedRecovery)
            throw BackupEngineError::stageFailed("Seed recovery",
                                                 "The outer seed-recovery workflow does not own the shared "
                                                 "operation gate.");
        gate.updateOperationDetail(TessellariumOperationKind::seedRecovery, "Checking the encrypted seed-recovery bundle.");
        TessellariumSeedRecoveryDryRunRequest request;
        request.acceptsPendingAnchors = false;
        request.allowsBundleRecordImport = true;
        BackupEngineSeedRecovery recovery(seedRecoveryNeeds(engine), checkpointsOf(engine),
                                          makeRenterdSeedRecoveryEnvironment(renterd, redundancy,
                                                                             internetUsage, engine.settings(),
                                                                             retention));
        co_return co_await recovery.runSeedRecoveryDryRun(std::move(phrase), std::move(request), token);
    };
    return s;
}

QCoro::Task<void> waitForRenterdRecoveryLabReadiness(RecoveryLabReadinessNeeds needs,
                                                     bool forUploadOperations, std::stop_token token)
{
    constexpr auto kStableAPI = std::chrono::seconds(3);
    const auto deadline =
        tess::now() + (forUploadOperations ? std::chrono::seconds(900) : std::chrono::seconds(120));
    std::optional<std::chrono::system_clock::time_point> stableSince;
    while (tess::now() < deadline) {
        co_await refreshUnlessHeldBack(needs.mayRequestRefresh, needs.refreshLiveStateOnce, token);
        const auto state = needs.currentLiveState();
        if (forUploadOperations) {
            if (state.isUploadReady())
                co_return;
        } else if (state.isProcessRunning && state.isApiResponsive) {
            if (!stableSince)
                stableSince = tess::now();
            if (tess::now() - *stableSince >= kStableAPI)
                co_return;
        } else {
            stableSince.reset();
        }
        co_await sleepFor(std::chrono::milliseconds(750), token);
    }
    if (forUploadOperations)
        throw BackupEngineError::stageFailed(
            "Recovery Lab",
            "renterd did not become ready for upload operations before the Recovery Lab step timed out.");
    throw BackupEngineError::stageFailed(
        "Recovery Lab",
        "renterd did not keep a responsive API long enough to commit the setup transition safely. " +
            (needs.daemonDiagnosticSummary ? needs.daemonDiagnosticSummary() : std::string()));
}

RecoveryLabReadinessNeeds programRecoveryLabReadinessNeeds(RenterdService& renterd,
                                                           TessellariumOwnerMutationFreezeGate& freeze)
{
    auto refresh =
        renterdChainReadinessWaitEnvironment(renterd, freeze, TessellariumActivityLogStore::shared());
    RecoveryLabReadinessNeeds needs;
    needs.currentLiveState = std::move(refresh.currentLiveState);
    needs.mayRequestRefresh = std::move(refresh.mayRequestRefresh);
    needs.refreshLiveStateOnce = std::move(refresh.refreshLiveStateOnce);
    needs.daemonDiagnosticSummary = [&renterd] { return renterd.processDiagnosticSummary(); };
    return needs;
}

TessellariumRecoveryLabTestDataServices makeProgramRecoveryLabTestDataServices(
    RenterdService& renterd, BackupEngineController& engine, TessellariumOperationGate& gate,
    TessellariumOwnerMutationFreezeGate& freeze, TessellariumInternetUsageService& internetUsage,
    std::filesystem::path testDataRoot)
{
    TessellariumRecoveryLabTestDataServices s;
    s.freshInstallationOwnsState = [&freeze] { return freeze.isActive(); };
    s.ensureNoOtherCoreOperationIsActive = [&gate, &engine](const std::string& action, bool tolerates) {
        ensureNoOtherCoreOperationIsActive(gate, engine, action, tolerates);
    };
    s.startDaemonIfAllowed = [&renterd] { (void)renterd.startRenterdIfAllowed(true, false, false); };
    s.waitForUploadReadiness = [&renterd, &freeze](std::stop_token token) {
        return waitForRenterdRecoveryLabReadiness(programRecoveryLabReadinessNeeds(renterd, freeze), true,
                                                  std::move(token));
    };
    s.prepareTestDataRoot = [root = std::move(testDataRoot)] {
        std::filesystem::create_directories(root);
        return root;
    };
    s.sourceFolders = [&engine] {
        std::vector<std::filesystem::path> paths;
        for (const auto& folder : engine.sourceFolders().get())
            paths.emplace_back(folder.path);
        return paths;
    };
    s.hasUnpublishedPendingSnapshot = [&engine] { return engine.pendingSnapshot().state().has_value(); };
    s.replaceSourceFolders = [&engine](const std::filesystem::path& folder) {
        engine.publishSourceFolders(
            {BackupEngineSourceFolder{UUID::random(), folder.lexically_normal().string()}});
        engine.updateSourceFolders();
    };
    s.ensureAutomaticTransfersAllowed = [&internetUsage](const std::string& operation) {
        internetUsage.ensureAutomaticTransfersAllowed(operation);
    };
    s.runScanPass = [&engine](std::stop_token) -> QCoro::Task<void> {
        auto pass = engine.runScanPass("Recovery Lab", true);
        (void)co_await std::move(pass);
    };
    s.waitForChainReady = [&renterd, &freeze](std::stop_token token) {
        return waitForRenterdChainReady(
            renterdChainReadinessWaitEnvironment(renterd, freeze, TessellariumActivityLogStore::shared()),
            std::move(token));
    };
    s.refreshRecoveryStatus = [&engine](std::stop_token token) -> QCoro::Task<void> {
        const auto checkpoints = checkpointsOf(engine);
        if (!checkpoints)
            co_return;
        // Each refresh reports its own failures; none of them fails the preparation.
        try {
            auto inventory = checkpoints->refreshRecoveryBundleInventory(true, false, token);
            (void)co_await std::move(inventory);
        } catch (...) {
        }
        try {
            auto status = checkpoints->refreshRecoveryAnchorStatus(token);
            (void)co_await std::move(status);
        } catch (...) {
        }
        try {
            auto authentication = checkpoints->refreshRecoveryBundleAuthentication(token);
            co_await std::move(authentication);
        } catch (...) {
        }
    };
    s.raiseRecoveryLiveStateRefreshGeneration = [&engine] {
        engine.advanceRecoveryLiveStateRefreshGeneration();
    };
    s.latestRecoveryGeneration = [&engine] {
        return engine.liveState().get().latestRecoveryBundleGeneration;
    };
    s.latestRecoveryAnchorStatus = [&engine] { return engine.liveState().get().latestRecoveryAnchorStatus; };
    return s;
}

} // namespace tess
