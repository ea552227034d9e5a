/*
 * Tells a stopped run from a failed one and keeps at most one current finalize watcher, holding
 * cancelled ones until they finish. Each new watcher receives the retired tasks still unfinished
 * and a generation number, which it hands back when it ends.
 */
#include "engine/runs/BackupEngineRunScheduling.h"

#include "engine/scan/BackupEngineSourceScan.h"
#include "renterd/client/RenterdFailureClassification.h"

namespace tess {

bool BackupEngineRunScheduling::endedAsAStop(const std::exception_ptr& error) const
{
    // While the program prepares to end, every error counts as a stop, whatever its kind.
    return preparingForTermination_ || isCancellationLikeError(error);
}

void BackupEngineRunScheduling::retireFinalizeWatcher()
{
    if (!finalizeWatcherTask_.isValid())
        return;
    // Cancelling only asks the task to stop, so its handle is kept in the retired list while the
    // current slot is freed for a successor.
    finalizeWatcherTask_.cancel();
    std::erase_if(retiredFinalizeWatcherTasks_, [](const auto& task) { return task->isFinished(); });
    retiredFinalizeWatcherTasks_.push_back(std::make_shared<TaskHandle<void>>(std::move(finalizeWatcherTask_)));
    finalizeWatcherTask_ = {};
}

void BackupEngineRunScheduling::startFinalizeWatcherUnlessRunning(
    std::function<QCoro::Task<void>(std::stop_token, std::uint64_t, std::vector<std::shared_ptr<TaskHandle<void>>>)>
        run)
{
    if (finalizeWatcherTask_.isValid())
        return;
    std::erase_if(retiredFinalizeWatcherTasks_, [](const auto& task) { return task->isFinished(); });
    const auto generation = ++finalizeWatcherGeneration_;
    auto previous = retiredFinalizeWatcherTasks_;
    finalizeWatcherTask_ = TaskHandle<void>::start(
        [run = std::move(run), generation, previous](std::stop_token token) { return run(token, generation, previous); });
}

void BackupEngineRunScheduling::finalizeWatcherEnded(std::uint64_t generation)
{
    // If watcher 1 is retired and watcher 2 started, a late end of 1 finds generation 2 and leaves
    // the newer handle alone.
    if (finalizeWatcherGeneration_ == generation && finalizeWatcherTask_.isValid())
        finalizeWatcherTask_ = {};
}

} // namespace tess
