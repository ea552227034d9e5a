#include "engine/recovery/BackupEngineRecoveryPointPruning.h"

#include "core/TessellariumOperationGate.h"
#include "engine/startup/BackupEngineSmallHelpers.h"
#include "platform/TimeSource.h"

namespace tess {

namespace {

constexpr const char* kPruningTitle = "Pruning recovery checkpoints";
// From this many bundles on, a wait with nothing prunable is looked at again in a few minutes.
constexpr std::size_t kBundlesWorthWatching = 3;
constexpr double kRearmSeconds = 300;

} // namespace

QCoro::Task<BackupEngineRecoveryPointPruningResult>
pruneRecoveryPointsInBackground(BackupEngineRecoveryCheckpoints& checkpoints, TessellariumOperationGate& gate,
                                BackupEngineRecoveryPointPruningStep step, std::stop_token token)
{
    checkpoints.requireRecoveryStateOpen(kPruningTitle, true);
    if (step.requireReconciledWarpState)
        step.requireReconciledWarpState(kPruningTitle);
    auto listing = checkpoints.listRecoveryBundleKeys(token);
    const auto keys = co_await std::move(listing);
    // The freeze may have begun while the listing was under way.
    checkpoints.requireRecoveryStateOpen(kPruningTitle, false);

    const auto decision = checkpoints.evaluateRecoveryPointCleanup(keys, tess::now());
    if (step.rearmMaintenance) {
        if (decision.nextCheckDelay)
            step.rearmMaintenance(*decision.nextCheckDelay);
        else if (!decision.isDue && keys.size() >= kBundlesWorthWatching)
            step.rearmMaintenance(kRearmSeconds);
    }
    if (!decision.isDue) {
        checkpoints.publishRecoveryBundlePruneStatus(
            keys, decision.keepKeys,
            keys.size() < kBundlesWorthWatching ? "Recovery maintenance found no old recovery points to remove."
                                                : "Recovery maintenance has no recovery point that is safe to remove yet.");
        co_return BackupEngineRecoveryPointPruningResult{decision.keepKeys, {}, {}};
    }

    const auto detail = progressCountText(step.stepNumber, step.stepCount, "Checking old recovery points.");
    auto beginning = gate.beginOperation(TessellariumOperationKind::storageMaintenance, detail, detail,
                                         step.isBackgroundMaintenance, true, token);
    const auto kind = co_await std::move(beginning);
    BackupEngineRecoveryPointPruningResult result;
    std::exception_ptr failure;
    try {
        auto pruning = checkpoints.pruneRecoveryCheckpoints(token, &result);
        (void)co_await std::move(pruning);
    } catch (...) {
        failure = std::current_exception();
    }
    gate.finish(kind);
    if (failure)
        std::rethrow_exception(failure);
    co_return result;
}

} // namespace tess
