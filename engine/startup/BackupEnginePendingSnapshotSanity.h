#pragma once

#include <chrono>
#include <functional>
#include <stop_token>
#include <string>
#include <vector>

#include <qcoro/qcorotask.h>

namespace tess {

class BackupEnginePendingSnapshot;
class BackupEngineStartupEnvironment;

// What a pending snapshot that survived a relaunch still means: stale and empty, an interrupted upload
// queue to continue, or a damaged publication to preserve.
class BackupEnginePendingSnapshotSanity {
public:
    using Date = std::chrono::system_clock::time_point;

    // What the checks need of the engine.
    struct Needs {
        const BackupEnginePendingSnapshot& pendingSnapshot;
        std::function<BackupEngineStartupEnvironment&()> startupEnvironment;
        // Removes the pending snapshot's journal and forgets it; one that could not be removed stays.
        std::function<void()> clearPendingSnapshot;
        // Records the pending snapshot's payload integrity as unsafe with the text, or clears that.
        std::function<void(const std::string&)> recordPendingPayloadIntegrityFault;
        std::function<void()> clearPendingPayloadIntegrityFault;
        // Marks the next run as the continuation of the recovered queue.
        std::function<void()> noteRecoveredQueueContinuation;
        std::function<void()> startFinalizeWatcher;
        std::function<bool()> isEnginePaused;
        std::function<bool()> hasAnyBackupSource;
        std::function<Date(Date)> automaticBackupSlotStart;
        std::function<void(Date slotStart, const std::string& reason, double delaySeconds)>
            scheduleAutomaticRetry;
        std::function<void(const std::string&)> showActivity;
        std::function<void(const std::string&)> log;
    };

    explicit BackupEnginePendingSnapshotSanity(Needs needs) : needs_(std::move(needs)) {}
    BackupEnginePendingSnapshotSanity(const BackupEnginePendingSnapshotSanity&) = delete;
    BackupEnginePendingSnapshotSanity& operator=(const BackupEnginePendingSnapshotSanity&) = delete;

    QCoro::Task<void> removeStaleEmptyPendingSnapshot(std::stop_token token = {});
    QCoro::Task<bool> recoverIncompleteBackupQueue(std::stop_token token = {});
    // The decision of the recovery above on a listing of the bucket's payload objects, however listed
    // (in any order, a key any number of times).
    bool recoverIncompleteBackupQueueFromListing(std::vector<std::string> listedPayloadKeys);

private:
    Needs needs_;
};

} // namespace tess
