/*
 * Connects the restore browser's snapshot deletion to the engine's recovery checkpoints through
 * four callbacks. Three start coroutines that lock a weak pointer when they run and hold the
 * checkpoints until they end; if the checkpoints are gone by then, they throw a stage failure. The
 * fourth judges a failure from a journal URL taken at installation.
 */
#include "app/TessellariumSnapshotDeletionCheckpointSteps.h"

#include "app/presentation/TessellariumRestoreBrowserBackupSide.h"
#include "core/BackupEngineError.h"
#include "engine/controller/BackupEngineControllerPartNeeds.h"
#include "engine/recovery/RenterdBackupEngineRecoveryCheckpointEnvironment.h"
#include "engine/recovery/TessellariumRecoveryCleanupSafety.h"
#include "engine/runs/RenterdBackupEngineRunsEnvironment.h"

namespace tess {

namespace {

// The deletion's steps hold the checkpoints only weakly: the engine may be handed other runs meanwhile.
using WeakCheckpoints = std::weak_ptr<BackupEngineRecoveryCheckpoints>;

// Gives the calling coroutine an owning pointer to keep in its frame across suspensions. Thrown
// inside a coroutine, the error reaches whoever awaits the task.
std::shared_ptr<BackupEngineRecoveryCheckpoints> heldCheckpoints(const WeakCheckpoints& checkpoints)
{
    auto held = checkpoints.lock();
    if (!held)
        throw BackupEngineError::stageFailed(
            kRecoveryCleanupSafetyStage,
            "Recovery checkpoints are not available; destructive cleanup was blocked.");
    return held;
}

QCoro::Task<std::set<std::string>> recoveryProtectedBackupKeys(WeakCheckpoints checkpoints)
{
    const auto held = heldCheckpoints(checkpoints);
    auto authentication = held->authenticateRecoveryProtectionForCleanup({});
    auto protection = co_await std::move(authentication);
    // Runs while the protection is still whole, since the next line moves the key set out of it.
    requireRetainedRecoveryProtection(protection);
    co_return std::move(protection.backupObjectKeys);
}

QCoro::Task<std::vector<std::string>> recoveryBundleKeys(WeakCheckpoints checkpoints)
{
    const auto held = heldCheckpoints(checkpoints);
    auto listing = held->listRecoveryBundleKeys({});
    co_return co_await std::move(listing);
}

} // namespace

void installSnapshotDeletionCheckpointSteps(TessellariumRestoreBrowserBackupSide& side,
                                            BackupEngineController& engine)
{
    auto runsEnvironment = runsEnvironmentReader(engine);
    // A null environment and one of another type both give null here; the function then returns
    // and the side keeps the steps it already had.
    const auto runs = std::dynamic_pointer_cast<RenterdBackupEngineRunsEnvironment>(runsEnvironment());
    if (!runs || !runs->recoveryCheckpoints)
        return;
    const WeakCheckpoints checkpoints = runs->recoveryCheckpoints;
    side.installSnapshotDeletionCheckpointSteps(
        [checkpoints] { return recoveryProtectedBackupKeys(checkpoints); },
        [checkpoints] { return recoveryBundleKeys(checkpoints); },
        [checkpoints, runsEnvironment](std::string reason) {
            return refreshCheckpointAfterDeletion(checkpoints, runsEnvironment, std::move(reason));
        },
        [journal = runs->recoveryCheckpoints->anchorJournalURL()](const std::exception_ptr& failure) {
            return isDeferrableRecoveryProtectionFailure(failure, journal);
        });
}

// The parameters are taken by value so that the coroutine's frame owns them while it is suspended.
QCoro::Task<void> refreshCheckpointAfterDeletion(WeakCheckpoints checkpoints,
                                                 RunsEnvironmentReader runsEnvironment, std::string reason)
{
    const auto held = heldCheckpoints(checkpoints);
    const std::int64_t totalShards = runsEnvironment()->selectedRedundancyTotalShards();
    auto refresh = held->refreshSeedRecoveryCheckpoint(std::move(reason), 10, totalShards, false, false, {});
    (void)co_await std::move(refresh);
}

} // namespace tess
