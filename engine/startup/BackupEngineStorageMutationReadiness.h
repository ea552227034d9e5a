#pragma once

#include <functional>
#include <stop_token>
#include <string>

#include <qcoro/qcorotask.h>

namespace tess {

class BackupEngineStartupEnvironment;

// The guard every mutating start-up step runs under, and the two small checks the start-up work
// shares: a refresh of the daemon's live state that never fails, and whether the daemon still holds
// anything of the backup bucket.
class BackupEngineStorageMutationReadiness {
public:
    // What the guard needs of the engine.
    struct Needs {
        // The start-up environment the engine holds now (the composition root may install another).
        std::function<BackupEngineStartupEnvironment&()> startupEnvironment;
        std::function<bool()> isOwnerFreezeActive;
        std::function<void(const std::string&)> log;
        // Records a failure of automatic work and shows it.
        std::function<void(const std::string&)> recordAutomaticFailure;
    };

    explicit BackupEngineStorageMutationReadiness(Needs needs) : needs_(std::move(needs)) {}
    BackupEngineStorageMutationReadiness(const BackupEngineStorageMutationReadiness&) = delete;
    BackupEngineStorageMutationReadiness& operator=(const BackupEngineStorageMutationReadiness&) = delete;

    // Runs the step to its end. A cancellation or a wait for a recovery checkpoint's confirmation
    // defers it with a log line; a transient daemon failure is retried (after a recovery and a wait for
    // the chain) up to four times and then deferred; any other failure is recorded under `failureTitle`.
    // Never throws.
    QCoro::Task<void> run(std::string label, std::string failureTitle,
                          std::function<QCoro::Task<void>(std::stop_token)> operation,
                          std::stop_token token = {});
    // A fresh look at the daemon unless it may not be refreshed now (stopped, terminating, owner
    // freeze); a refresh that fails leaves the live state as it stands.
    QCoro::Task<void> refreshLiveStateGuarded(std::stop_token token = {});
    bool daemonShowsBackupBucketData() const;

private:
    Needs needs_;
};

} // namespace tess
