#pragma once

#include <functional>
#include <stop_token>
#include <string>

#include <qcoro/qcorotask.h>

namespace tess {

class BackupEngineInterruptedPublicationCleanup;
class BackupEngineMultipartBuilds;
class BackupEngineOrphanedStorageCleanup;
class BackupEnginePendingSnapshot;
class BackupEnginePendingSnapshotSanity;
class BackupEngineStartupEnvironment;
class BackupEngineStorageMutationReadiness;
class TessellariumOperationGate;
struct BackupEngineLiveState;

// The pass after every launch that finishes or undoes storage work an earlier process left half done,
// before new storage work starts: after a quiet period behind the last customer operation it holds the
// gate as start-up safety maintenance, refreshes the recovery inventory, and runs each step to its end
// under the storage mutation guard.
class BackupEngineStartupReconciliation {
public:
    // What the pass needs of the engine: its steps, and the state it decides by.
    struct Needs {
        BackupEngineStorageMutationReadiness& readiness;
        BackupEngineInterruptedPublicationCleanup& publicationCleanup;
        BackupEnginePendingSnapshotSanity& pendingSnapshotSanity;
        BackupEngineOrphanedStorageCleanup& orphanedStorageCleanup;
        const BackupEnginePendingSnapshot& pendingSnapshot;
        const BackupEngineMultipartBuilds& multipartBuilds;
        // Set at launch when the run journal's transition was put off under the owner freeze.
        bool& hasDeferredRunJournalReplay;
        std::function<BackupEngineStartupEnvironment&()> startupEnvironment;
        std::function<TessellariumOperationGate&()> operationGate;
        std::function<const BackupEngineLiveState&()> liveState;
        std::function<bool()> isAutomaticSchedulingSuspended;
        std::function<bool()> isOwnerFreezeActive;
        // Whether any saved state was found unsafe since launch.
        std::function<bool()> hasSafetyFaults;
        // The pending snapshot's publication status, evaluated and published.
        std::function<QCoro::Task<void>()> evaluatePendingSnapshotPublication;
        std::function<void()> refreshAutomaticBackupSchedule;
        // Makes every recovery status refresh begun before the call publish nothing.
        std::function<void()> advanceRecoveryLiveStateRefreshGeneration;
        std::function<void(const std::string&)> showActivity;
        std::function<void(const std::string&)> log;
    };

    explicit BackupEngineStartupReconciliation(Needs needs) : needs_(std::move(needs)) {}
    BackupEngineStartupReconciliation(const BackupEngineStartupReconciliation&) = delete;
    BackupEngineStartupReconciliation& operator=(const BackupEngineStartupReconciliation&) = delete;

    QCoro::Task<void> run(std::stop_token token = {});

private:
    QCoro::Task<void> replayDeferredRunJournal(std::stop_token token);

    Needs needs_;
};

} // namespace tess
