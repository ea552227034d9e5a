/*
 * Ends a scan pass through one coroutine, complete(), which takes the pass's frame and changes and
 * gives back the pass result. The class keeps nothing beyond Needs, a bundle of references into
 * the engine and of callbacks. Live state is read through one member and changed through another.
 * The references are borrowed, so the engine objects behind them must outlive this object and a
 * complete() still running.
 */
#pragma once

#include "engine/controller/BackupEngineLiveState.h"
#include "engine/journals/BackupEngineRunJournalState.h"
#include "engine/model/BackupEngineSnapshotManifest.h"
#include "engine/runs/BackupEngineRunResults.h"
#include "engine/runs/BackupEngineRunsEnvironment.h"
#include "engine/runs/BackupEngineScanPassChanges.h"
#include "engine/scan/BackupEngineSourceScan.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <qcoro/qcorotask.h>

namespace tess {

// Needs holds the types it names from here by reference, so declarations suffice; code that calls
// their members must include their headers.
class BackupEngineManifestIndex;
class BackupEngineMultipartBuilds;
class BackupEnginePayloadPreparationsAhead;
class BackupEnginePendingSnapshot;
class BackupEngineRunScheduling;
class BackupEngineScanPassPackageFeed;
template <class T> class Published;

// The end of a scan pass once package selection ends: no changes, a staged pending snapshot or a
// publication.
class BackupEngineScanPassCompletion {
public:
    using Date = std::chrono::system_clock::time_point;

    // What the completion needs of the engine.
    struct Needs {
        // This reference is const; a change goes through updateLiveState, which hands the mutable
        // state to the function passed in.
        const Published<BackupEngineLiveState>& liveState;
        std::function<void(const std::function<void(BackupEngineLiveState&)>&)> updateLiveState;
        std::function<void(const std::string&)> log;
        // The live-state refreshes and the publication status shown.
        std::function<std::shared_ptr<BackupEngineRunsEnvironment>()> runsEnvironment;
        // The dropped small change the pass settles.
        BackupEngineRunScheduling& runScheduling;
        const BackupEnginePendingSnapshot& pendingSnapshot;
        // The pass's last save.
        BackupEngineScanPassPackageFeed& packageFeed;
        const BackupEngineManifestIndex& manifestIndex;
        std::function<BackupEngineSnapshotManifest(const std::string& manifestKey)> loadCachedManifest;
        const BackupEngineMultipartBuilds& multipartBuilds;
        std::function<void(bool skipsPresentationRefresh)> clearPendingSnapshotState;
        std::function<bool(const std::set<std::string>& keys, double delaySeconds)>
            schedulePendingSnapshotDiscardCleanup;
        std::function<void(const std::vector<std::string>& sourceRoots, Date time)> recordConfirmedProtection;
        std::function<void(bool clearsFailure)> clearRunJournalState;
        std::function<void(BackupEngineRunJournalPhase phase, const std::string& reason)>
            recordRunJournalPhase;
        // The optional inside the task can be empty, so the result needs a test after the await,
        // before it is read.
        std::function<QCoro::Task<std::optional<BackupEnginePublicationReadiness>>()>
            evaluatePendingSnapshotPublication;
        std::function<QCoro::Task<bool>()> isPendingSnapshotReadyForAutomaticFinalize;
        std::function<QCoro::Task<BackupEngineSnapshotSummary>(BackupEngineSnapshotPublicationReason)>
            publishPendingSnapshot;
    };

    explicit BackupEngineScanPassCompletion(Needs needs) : needs_(std::move(needs)) {}
    // Deleting the copies also keeps the compiler from adding moves, so the object stays at the
    // address a suspended complete() goes on using.
    BackupEngineScanPassCompletion(const BackupEngineScanPassCompletion&) = delete;
    BackupEngineScanPassCompletion& operator=(const BackupEngineScanPassCompletion&) = delete;

    // Both arguments are references that a suspended coroutine keeps using: the caller must hold
    // them alive until the task ends.
    QCoro::Task<BackupEngineScanPassResult> complete(BackupEngineScanPassFrame& frame,
                                                     BackupEngineScanPassChanges& changes);

private:
    Needs needs_;
};

} // namespace tess
