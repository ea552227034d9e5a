#pragma once

#include "core/TessellariumMaintenanceCoordinator.h"
#include "warp-shared/TessellariumWarpCachedItemsJournal.h"
#include "warp/model/TessellariumWarpJournalRecords.h"

#include <chrono>
#include <functional>
#include <vector>

namespace tess {

// When Zira's deferred jobs run: the local reconciliation after launch, the remote cleanup of restored
// and deleted Warps once their 2.5 h window has passed, and the next pass over opened warped items.
// One pending job per kind lives in the program's maintenance coordinator; while a test hook suspends
// automatic scheduling, pending Zira jobs are withdrawn instead. Main thread only.
class TessellariumWarpMaintenanceScheduling {
public:
    using TimePoint = std::chrono::system_clock::time_point;

    struct Needs {
        TessellariumMaintenanceCoordinator& coordinator;
        std::function<bool()> isAutomaticSchedulingSuspended;
        // Throws when the journal cannot be read or fails validation.
        std::function<std::vector<TessellariumWarpPendingRemoteDestructionRecord>()>
            loadPendingRemoteDestructionRecords;
        // Throws when the journal cannot be read.
        std::function<std::vector<TessellariumWarpSharedCachedItemRecord>()> loadCachedItemRecords;
        // The jobs' bodies.
        TessellariumMaintenanceCoordinator::Operation localReconciliationJob;
        TessellariumMaintenanceCoordinator::Operation remoteDestructionJob;
    };

    explicit TessellariumWarpMaintenanceScheduling(Needs needs);

    void scheduleLocalReconciliation(double delaySeconds);
    // At least 1 s; withdrawn while automatic scheduling is suspended.
    void scheduleRemoteDestructionJob(double delaySeconds);
    // Due 9000 s after the earliest completed mutation, or after `defaultDelaySeconds` once that has
    // passed; 6 h when the journal cannot be read; withdrawn when nothing is pending.
    void scheduleRemoteDestructionMaintenance(TimePoint now, double defaultDelaySeconds);
    // Seconds until the next pass over opened warped items.
    double materializedCacheMaintenanceDelay(bool afterRun, TimePoint now) const;
    // Drops the pending job of the kind; the coordinator plans again when one was dropped.
    void withdraw(TessellariumMaintenanceJobKind kind);

private:
    bool isSuspended() const;

    Needs needs_;
};

} // namespace tess
