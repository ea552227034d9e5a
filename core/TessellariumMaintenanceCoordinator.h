#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string_view>
#include <vector>

namespace QCoro {
template <typename T> class Task;
} // namespace QCoro

namespace tess {

// The kinds of deferred maintenance work, in declaration order. The raw value is the case name.
enum class TessellariumMaintenanceJobKind {
    warpLocalReconciliation,
    backupRecoveryAndRetention,
    pendingSnapshotDiscardCleanup,
    pendingSnapshotDeletion,
    deferredCompaction,
    commonDocumentsRetention,
    warpRemoteDestruction,
    worthwhileStoragePruning,
    warpMaterializedCache,
};

std::string_view rawValue(TessellariumMaintenanceJobKind kind);
std::optional<TessellariumMaintenanceJobKind> tessellariumMaintenanceJobKind(std::string_view rawValue);
const std::vector<TessellariumMaintenanceJobKind>& allTessellariumMaintenanceJobKinds();
// The order in which jobs due together run, lowest first.
int runRank(TessellariumMaintenanceJobKind kind);
// How long a job of the kind may wait past its due time to run together with jobs due a little later.
std::chrono::seconds batchTolerance(TessellariumMaintenanceJobKind kind);

struct TessellariumMaintenanceJobSnapshot {
    TessellariumMaintenanceJobKind kind;
    std::chrono::system_clock::time_point notBefore;
    bool operator==(const TessellariumMaintenanceJobSnapshot&) const = default;
};

// Runs deferred maintenance jobs: at most one pending job per kind (the earliest due wins), jobs due
// close together run in one batch, one at a time, in the fixed order of kinds. It knows nothing of
// what a job does: each job decides whether it can run and schedules its kind again when it cannot.
// Nothing is persisted. Main thread only.
class TessellariumMaintenanceCoordinator {
public:
    // The work of a job. It handles and reports its own errors; the token stops when the
    // coordinator's run is cancelled (cancelAll), and the job should then end soon.
    using Operation = std::function<QCoro::Task<void>(std::stop_token)>;

    static TessellariumMaintenanceCoordinator& shared();

    TessellariumMaintenanceCoordinator();
    ~TessellariumMaintenanceCoordinator();
    TessellariumMaintenanceCoordinator(const TessellariumMaintenanceCoordinator&) = delete;
    TessellariumMaintenanceCoordinator& operator=(const TessellariumMaintenanceCoordinator&) = delete;

    // Due `delaySeconds` from now (zero or less, or not a number: at once), unless a job of the kind
    // is already pending with an earlier or equal due time, in which case this operation is dropped.
    void schedule(TessellariumMaintenanceJobKind kind, double delaySeconds, Operation operation);
    void cancel(TessellariumMaintenanceJobKind kind);
    // Plans the wait again, e.g. after the computer woke from sleep.
    void resumeIfIdle();
    // Drops every pending job and ends the run; a job executing now sees its token stop and
    // completes, and nothing runs after it.
    void cancelAll();

    // The pending jobs, earliest due first.
    std::vector<TessellariumMaintenanceJobSnapshot> pendingJobSnapshots() const;
    // When the run loop next runs jobs for these pending jobs; none for an empty list.
    static std::optional<std::chrono::system_clock::time_point>
    nextRunDate(const std::vector<TessellariumMaintenanceJobSnapshot>& snapshots);

    bool hasWakeTask() const;
    bool isExecutingJob() const;

    struct Core;

private:
    std::shared_ptr<Core> core_;
};

} // namespace tess
