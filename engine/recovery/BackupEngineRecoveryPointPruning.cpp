#include "engine/recovery/BackupEngineRecoveryPointPruning.h"

#include "core/TessellariumOperationGate.h"
#include "engine/recovery/BackupEngineRecoveryCheckpoints.h"
#include "engine/startup/BackupEngineSmallHelpers.h"

namespace tess {

namespace {

// More than this many bundles is the only case in which a pass may delete one.
constexpr std::size_t kKeptBundleCount = 2;

} // namespace

QCoro::Task<std::vector<std::string>>
pruneRecoveryPointsInBackground(BackupEngineRecoveryCheckpoints& checkpoints, TessellariumOperationGate& gate,
                                std::int64_t stepNumber, std::int64_t stepCount, std::stop_token token)
{
    auto listing = checkpoints.listRecoveryBundleKeys(token);
    const auto keys = co_await std::move(listing);
    if (keys.size() <= kKeptBundleCount) {
        auto publishing = checkpoints.pruneRecoveryCheckpoints(token);
        co_return co_await std::move(publishing);
    }
    const auto detail = progressCountText(stepNumber, stepCount, "Checking old recovery points.");
    auto beginning =
        gate.beginOperation(TessellariumOperationKind::storageMaintenance, detail, detail, true, true, token);
    const auto kind = co_await std::move(beginning);
    std::vector<std::string> removed;
    std::exception_ptr failure;
    try {
        auto pruning = checkpoints.pruneRecoveryCheckpoints(token);
        removed = co_await std::move(pruning);
    } catch (...) {
        failure = std::current_exception();
    }
    gate.finish(kind);
    if (failure)
        std::rethrow_exception(failure);
    co_return removed;
}

} // namespace tess
