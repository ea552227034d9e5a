#pragma once

#include "core/runtime/TaskHandle.h"

#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

namespace tess {

class BackupEngineSourceScanCancellationToken;

// What runs and their scheduling keep between one step and the next: the flags that stop or hold
// automatic work, the automatic slots already tried or owed a retry, the running scan's cancellation
// token, the first time a change too small to upload was dropped, the failure not yet resolved, and
// the scheduler and finalize watcher tasks. Nobody else holds this state; the controller's run steps
// change it through the operations below. Main thread only.
class BackupEngineRunScheduling {
public:
    using Date = std::chrono::system_clock::time_point;

    // `startsSuspended` is true in a process run by a unit-test host: automatic work stays held.
    explicit BackupEngineRunScheduling(bool startsSuspended) : suspendedForTests_(startsSuspended) {}
    BackupEngineRunScheduling(const BackupEngineRunScheduling&) = delete;
    BackupEngineRunScheduling& operator=(const BackupEngineRunScheduling&) = delete;

    // The test host's hold on every automatic job (the scheduler, maintenance and the watcher).
    bool isSuspendedForTests() const { return suspendedForTests_; }
    void setSuspendedForTests(bool suspended) { suspendedForTests_ = suspended; }

    // Set once the application began to end; it is never cleared.
    bool isPreparingForTermination() const { return preparingForTermination_; }
    // True the first time only.
    bool beginTermination() { return !std::exchange(preparingForTermination_, true); }
    // Whether a run that ended with this error was stopped rather than failed: cancelled, refused
    // because the program quits, or cut off by the quit in any other way. Once the program prepares to
    // end it stops the daemon under the run, whose requests then meet a closed port; that is the
    // person's quit, not a failure to record and show again at the next start.
    bool endedAsAStop(const std::exception_ptr& error) const;

    // The failure the person has not seen resolved yet.
    const std::optional<std::string>& unresolvedFailure() const { return unresolvedFailure_; }
    void recordUnresolvedFailure(std::string text) { unresolvedFailure_ = std::move(text); }
    void clearUnresolvedFailure() { unresolvedFailure_.reset(); }
    std::optional<std::string> takeUnresolvedFailure() { return std::exchange(unresolvedFailure_, std::nullopt); }

    // A queue left by an earlier run that the next pass continues before it scans for new changes.
    bool hasRecoveredDeferredQueueContinuation() const { return recoveredDeferredQueueContinuation_; }
    void setRecoveredDeferredQueueContinuation(bool recovered) { recoveredDeferredQueueContinuation_ = recovered; }
    bool takeRecoveredDeferredQueueContinuation() { return std::exchange(recoveredDeferredQueueContinuation_, false); }

    // When a change too small to upload on its own was first left for later; the upload gate's
    // fallback window runs from it.
    const std::optional<Date>& firstDroppedSmallChangeObservedAt() const { return firstDroppedSmallChangeObservedAt_; }
    // Keeps the first time: a later drop does not move the window.
    void noteDroppedSmallChange(Date observedAt)
    {
        if (!firstDroppedSmallChangeObservedAt_)
            firstDroppedSmallChangeObservedAt_ = observedAt;
    }
    // The time a run journal recorded, at launch.
    void restoreDroppedSmallChange(std::optional<Date> observedAt) { firstDroppedSmallChangeObservedAt_ = observedAt; }
    void clearDroppedSmallChange() { firstDroppedSmallChangeObservedAt_.reset(); }

    // The running scan's token; a stop asked for reaches that scan only.
    const std::shared_ptr<BackupEngineSourceScanCancellationToken>& activeSourceScanToken() const
    {
        return activeSourceScanToken_;
    }
    void beginSourceScan(std::shared_ptr<BackupEngineSourceScanCancellationToken> token)
    {
        activeSourceScanToken_ = std::move(token);
    }
    // Ends the scan of that token only; a newer scan's token stays.
    void endSourceScan(const std::shared_ptr<BackupEngineSourceScanCancellationToken>& token)
    {
        if (activeSourceScanToken_ && activeSourceScanToken_ == token)
            activeSourceScanToken_.reset();
    }

    // The automatic slot whose due run was last attempted; a slot is attempted once.
    const std::optional<Date>& lastDueAttemptSlotStartAt() const { return lastDueAttemptSlotStartAt_; }
    void noteDueAttempt(Date slotStart) { lastDueAttemptSlotStartAt_ = slotStart; }
    void forgetDueAttempt() { lastDueAttemptSlotStartAt_.reset(); }

    // The slot an automatic retry is owed for.
    const std::optional<Date>& pendingRetrySlotStartAt() const { return pendingRetrySlotStartAt_; }
    void setPendingRetrySlot(std::optional<Date> slotStart) { pendingRetrySlotStartAt_ = slotStart; }

    // The automatic scheduler task: one at a time.
    const TaskHandle<void>& schedulerTask() const { return schedulerTask_; }
    void cancelScheduler()
    {
        schedulerTask_.cancel();
        schedulerTask_ = {};
    }
    // Starts the scheduler unless it runs.
    void startSchedulerUnlessRunning(std::function<QCoro::Task<void>(std::stop_token)> run)
    {
        if (!schedulerTask_.isValid())
            schedulerTask_ = TaskHandle<void>::start(std::move(run));
    }

    // The finalize watcher: one at a time; a cancelled one is kept until it ends, so that a new one
    // waits for it and two watchers never publish at once.
    const TaskHandle<void>& finalizeWatcherTask() const { return finalizeWatcherTask_; }
    void retireFinalizeWatcher();
    // Starts a watcher with its generation and the retired watchers it must wait for, unless one runs.
    void startFinalizeWatcherUnlessRunning(
        std::function<QCoro::Task<void>(std::stop_token, std::uint64_t, std::vector<std::shared_ptr<TaskHandle<void>>>)>
            run);
    // Called by a watcher as it ends: forgets it when it is still the current one.
    void finalizeWatcherEnded(std::uint64_t generation);

private:
    bool suspendedForTests_;
    bool preparingForTermination_ = false;
    std::optional<std::string> unresolvedFailure_;
    bool recoveredDeferredQueueContinuation_ = false;
    std::optional<Date> firstDroppedSmallChangeObservedAt_;
    std::shared_ptr<BackupEngineSourceScanCancellationToken> activeSourceScanToken_;
    std::optional<Date> lastDueAttemptSlotStartAt_;
    std::optional<Date> pendingRetrySlotStartAt_;
    // Tasks last, so that they end before the state they touch goes.
    std::uint64_t finalizeWatcherGeneration_ = 0;
    std::vector<std::shared_ptr<TaskHandle<void>>> retiredFinalizeWatcherTasks_;
    TaskHandle<void> finalizeWatcherTask_;
    TaskHandle<void> schedulerTask_;
};

} // namespace tess
