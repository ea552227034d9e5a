#pragma once

#include "core/TessellariumOperationGate.h"
#include "warp/model/TessellariumWarpJournalRecords.h"

#include <exception>
#include <map>
#include <string>
#include <vector>

// Whether a stopped Zira step only means "try later", and whether Zira may start while Backup still
// finishes an upload. Zira and Backup share the daemon and the operation gate, so a Zira that starts
// while a Backup upload drains would compete with it for the same hosts.
namespace tess {

// What the busy check reads of Backup, the daemon and the operation gate, taken at the moment of the
// call. `isUploadStillFinishing` is the status presentation's own judgement of a Backup upload flow.
struct TessellariumWarpBackupActivity {
    bool isRunningBackup = false;
    bool isRestoring = false;
    bool isFinalizingSnapshot = false;
    bool isPublishingPendingSnapshot = false;
    bool isEvaluatingPendingSnapshotPublication = false;
    bool pendingSnapshotExists = false;
    bool isUploadStillFinishing = false;
    bool isAwaitingUploadFinalization = false;
    TessellariumOperationKind gateActiveKind = TessellariumOperationKind::idle;
};

// Throws stageFailed "Tessellarium busy", "Backup is still finishing its Ziz3 Oreve upload. Finish that
// operation before starting <operation>." while Backup is active, or while its upload still finishes
// and the operation does not tolerate that.
void ensureBackupUploadIsNotFinishing(const TessellariumWarpBackupActivity& activity,
                                      const std::string& operation, bool toleratesFinishingUpload);

// A failure that leaves a queued Finder request waiting for a retry: cancellation, termination, the
// busy and internet-usage refusals, a daemon not ready yet, Backup or a restore already running, or a
// transient daemon failure.
bool isTransientWarpBlocker(const std::exception_ptr& error);
// A failure that pauses an open or restore on the network instead of failing it.
bool isInternetUsageOrTransientNetworkError(const std::exception_ptr& error);
// A stop of the deferred remote cleanup that is expected and logged as an action, not an error.
bool isExpectedRemoteCleanupDeferral(const std::exception_ptr& error);

// Takes the records in order into the dictionary; for a kind already there the later `recordedAt`
// wins, and an equal time keeps the stored record.
void mergeWarpForegroundFailuresByKind(
    const std::vector<TessellariumWarpForegroundFailureRecord>& records,
    std::map<TessellariumWarpForegroundFailureKind, TessellariumWarpForegroundFailureRecord>& byKind);

} // namespace tess
