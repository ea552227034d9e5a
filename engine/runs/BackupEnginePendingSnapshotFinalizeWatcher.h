#pragma once

#include "core/runtime/Published.h"
#include "core/runtime/TaskHandle.h"
#include "engine/controller/BackupEngineLiveState.h"
#include "engine/runs/BackupEngineRunsEnvironment.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include <qcoro/qcorotask.h>

namespace tess {

class BackupEngineManifestIndex;
class BackupEnginePendingSnapshot;
class BackupEngineRunScheduling;

// Whether the pending snapshot is ready to be published, as the daemon's slab fill tells, and the
// watcher that publishes it once it is while no run, restore or finalisation holds it. The slab fill
// is saved with the pending snapshot; saves that failed are kept here. The watcher's task is kept in
// the run scheduling it is given. Main thread only.
class BackupEnginePendingSnapshotFinalizeWatcher {
public:
    // What the watcher needs of the engine.
    struct Needs {
        const Published<BackupEngineLiveState>& liveState;
        BackupEngineRunScheduling& runScheduling;
        BackupEnginePendingSnapshot& pendingSnapshot;
        // The payloads the published snapshots reference: what the pending snapshot needs beyond them.
        const BackupEngineManifestIndex& manifestIndex;
        std::function<bool()> hasMultipartBuilds;
        // The daemon and the publication, as installed when a step begins; kept for that step.
        std::function<std::shared_ptr<BackupEngineRunsEnvironment>()> runsEnvironment;
        std::function<bool()> isOwnerFreezeActive;
        std::function<void()> noteNetworkWaitProgress;
        std::function<void(const std::string& message, bool isAutomatic)> recordOperationFailure;
        std::function<void(const std::string&)> log;
    };

    explicit BackupEnginePendingSnapshotFinalizeWatcher(Needs needs) : needs_(std::move(needs)) {}
    BackupEnginePendingSnapshotFinalizeWatcher(const BackupEnginePendingSnapshotFinalizeWatcher&) = delete;
    BackupEnginePendingSnapshotFinalizeWatcher&
    operator=(const BackupEnginePendingSnapshotFinalizeWatcher&) = delete;

    // The pending snapshot's publication status (none without one), shown and saved; starts the watcher.
    QCoro::Task<std::optional<BackupEnginePublicationReadiness>> evaluatePendingSnapshotPublication();
    QCoro::Task<bool> isPendingSnapshotReadyForAutomaticFinalize();
    const std::vector<std::string>& pendingSnapshotSaveFailures() const
    {
        return pendingSnapshotSaveFailures_;
    }

    void startPendingSnapshotFinalizeWatcher();
    void cancelPendingSnapshotFinalizeWatcher();

private:
    bool isAutomaticSchedulingSuspended() const;
    // The bytes and the count of the pending snapshot's payloads that no published snapshot
    // references. Counting them passes over every entry and sorts their keys (a large tree's million),
    // and the end of a run asks for them several times in a row with nothing changed in between (the
    // pass's evaluation, then the readiness check's): the count is kept for the entries and the index
    // it was made from, and made again once either changed.
    std::pair<std::uint64_t, std::int64_t> missingPayloadSummary();
    QCoro::Task<void>
    runPendingSnapshotFinalizeWatcher(std::stop_token token, std::uint64_t generation,
                                      std::vector<std::shared_ptr<TaskHandle<void>>> previous);

    struct CountedMissingPayloads {
        std::uint64_t entriesRevision = 0;
        std::uint64_t indexRevision = 0;
        std::pair<std::uint64_t, std::int64_t> summary;
    };

    Needs needs_;
    std::vector<std::string> pendingSnapshotSaveFailures_;
    std::optional<CountedMissingPayloads> countedMissingPayloads_;
};

} // namespace tess
