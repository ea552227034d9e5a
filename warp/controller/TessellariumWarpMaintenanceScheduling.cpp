/*
 * Turns journal timestamps into delays and plans or withdraws Zira's jobs in the coordinator. The
 * remote cleanup delay is worked out from the pending records and passed on to the method that
 * plans the job, while the cached-item delay is only returned and plans nothing. Each scheduling
 * method asks about suspension first and withdraws its job when suspended.
 */
#include "warp/controller/TessellariumWarpMaintenanceScheduling.h"

#include <algorithm>

namespace tess {

namespace {

using JobKind = TessellariumMaintenanceJobKind;
constexpr double kRemoteCleanupWindowSeconds = 9000;
constexpr double kUnreadableJournalDelaySeconds = 21600;
constexpr double kCachedItemIdleSeconds = 172800;

// Signed: negative when the second time lies before the first, which the due calculations rely on.
double secondsBetween(std::chrono::system_clock::time_point from, std::chrono::system_clock::time_point to)
{
    return std::chrono::duration<double>(to - from).count();
}

} // namespace

TessellariumWarpMaintenanceScheduling::TessellariumWarpMaintenanceScheduling(Needs needs)
    : needs_(std::move(needs))
{
}

bool TessellariumWarpMaintenanceScheduling::isSuspended() const
{
    // Without the hook, scheduling counts as not suspended.
    return needs_.isAutomaticSchedulingSuspended && needs_.isAutomaticSchedulingSuspended();
}

void TessellariumWarpMaintenanceScheduling::withdraw(JobKind kind)
{
    // The coordinator plans again itself when a job was dropped and none is executing.
    needs_.coordinator.cancel(kind);
}

void TessellariumWarpMaintenanceScheduling::scheduleLocalReconciliation(double delaySeconds)
{
    if (isSuspended()) {
        withdraw(JobKind::warpLocalReconciliation);
        return;
    }
    needs_.coordinator.schedule(JobKind::warpLocalReconciliation, delaySeconds,
                                needs_.localReconciliationJob);
}

void TessellariumWarpMaintenanceScheduling::scheduleRemoteDestructionJob(double delaySeconds)
{
    if (isSuspended()) {
        withdraw(JobKind::warpRemoteDestruction);
        return;
    }
    needs_.coordinator.schedule(JobKind::warpRemoteDestruction, std::max(delaySeconds, 1.0),
                                needs_.remoteDestructionJob);
}

void TessellariumWarpMaintenanceScheduling::scheduleRemoteDestructionMaintenance(TimePoint now,
                                                                                 double defaultDelaySeconds)
{
    // Asked before the journal is loaded, so a suspended program does not read it at all.
    if (isSuspended()) {
        withdraw(JobKind::warpRemoteDestruction);
        return;
    }
    std::vector<TessellariumWarpPendingRemoteDestructionRecord> records;
    try {
        records = needs_.loadPendingRemoteDestructionRecords();
    } catch (...) {
        // The job itself reports the journal; here it only comes back later.
        scheduleRemoteDestructionJob(kUnreadableJournalDelaySeconds);
        return;
    }
    if (records.empty()) {
        withdraw(JobKind::warpRemoteDestruction);
        return;
    }
    auto earliest = records.front().mutationCompletedAt;
    for (const auto& record : records)
        earliest = std::min(earliest, record.mutationCompletedAt);
    // The oldest record decides. Completed 1000 s ago, it gives -1000 + 9000 = 8000 s; completed
    // 10000 s ago, it gives -1000, and the default delay is used.
    const double untilDue = secondsBetween(now, earliest) + kRemoteCleanupWindowSeconds;
    scheduleRemoteDestructionJob(untilDue > 0 ? untilDue : defaultDelaySeconds);
}

double TessellariumWarpMaintenanceScheduling::materializedCacheMaintenanceDelay(bool afterRun,
                                                                                TimePoint now) const
{
    std::vector<TessellariumWarpSharedCachedItemRecord> records;
    try {
        records = needs_.loadCachedItemRecords();
    } catch (...) {
        // An unreadable journal is treated like an empty one and gives the one-day delay.
        records.clear();
    }
    if (records.empty())
        return 86400;
    // Work still waiting right after a run comes back in 6 h; otherwise it is looked at in 15 min.
    const double busyDelay = afterRun ? 21600 : 900;
    auto earliest = records.front().cachedAt;
    for (const auto& record : records) {
        const bool pendingWriteback =
            record.pendingWritebackFilePath && !record.pendingWritebackFilePath->empty();
        // One record with a queued write-back or a pending checkpoint settles the answer, whatever
        // the age of the others. An empty write-back path counts as none.
        if (pendingWriteback || record.recoveryCheckpointPendingSince)
            return busyDelay;
        earliest = std::min(earliest, record.cachedAt);
    }
    const double untilDue = secondsBetween(now, earliest) + kCachedItemIdleSeconds;
    if (untilDue <= 0)
        return busyDelay;
    // Kept between 15 min and one day. With the oldest item cached 40 h ago, 28800 s remain and
    // are returned as they are; at 10 h, 136800 s become 86400; with 300 s left, the answer is
    // 900.
    return std::min(std::max(untilDue, 900.0), 86400.0);
}

} // namespace tess
