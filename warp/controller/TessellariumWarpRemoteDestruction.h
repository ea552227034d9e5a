#pragma once

#include "core/TessellariumOperationGate.h"
#include "core/runtime/Published.h"
#include "warp/model/TessellariumWarpManifest.h"
#include "warp/model/TessellariumWarpRuntimeState.h"

#include <cstdint>
#include <exception>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include <qcoro/qcorotask.h>

namespace tess {

// Which objects of a retired Zira may go and which something else still needs, each list ascending and
// without duplicates. Only file entries name payloads; the manifest itself is always deleted.
struct TessellariumWarpRemoteDestructionPlan {
    std::vector<std::string> warpDeletions;
    std::vector<std::string> backupDeletions;
    std::vector<std::string> protectedWarpKeys;
    std::vector<std::string> protectedBackupKeys;
};

// The daemon's answer that the object does not exist (HTTP 404): for a deletion, the object is gone.
bool isDaemonNotFoundError(const std::exception_ptr& error);

TessellariumWarpRemoteDestructionPlan
planRemoteDestructionKeys(const TessellariumWarpManifest& manifest,
                          const TessellariumWarpRemoteDestructionCleanupSafetyContext& safety);

struct TessellariumWarpRemoteDestructionCounts {
    std::int64_t planned = 0;
    // Deleted now or already gone.
    std::int64_t deleted = 0;
    std::int64_t verifiedAbsent = 0;
    std::int64_t protectedCount = 0;
    // Of `protectedCount`, the Backup-bucket payloads a retained backup (or another Backup user) keeps.
    std::int64_t protectedBackupCount = 0;
};

// One pass over one retired Zira's remote objects: every planned object deleted in turn (a failure does
// not stop the others), then proved gone by listing both buckets and by the daemon answering 404 for
// the manifest within a minute. Any shortfall shows "Zira cleanup issue", is logged as a retry and is
// thrown; the caller decides when to try again. Main thread only.
class TessellariumWarpRemoteDestruction {
public:
    struct Needs {
        Published<TessellariumWarpRuntimeState>& runtimeState;
        TessellariumOperationGate& operationGate;
        // Never lowers what is shown.
        std::function<void(double)> publishProgressFraction;
        std::function<std::optional<std::string>()> latestForegroundFailureDescription;
        std::function<void(const std::string& kind, const std::string& message)> log;
        std::function<QCoro::Task<void>(std::string key, std::string bucket, std::stop_token)> deleteObject;
        // Every key of the bucket under the prefix, without outer slashes.
        std::function<QCoro::Task<std::vector<std::string>>(std::string prefix, std::stop_token)>
            listWarpObjectKeys;
        std::function<QCoro::Task<std::vector<std::string>>(std::string prefix, std::stop_token)>
            listBackupObjectKeys;
        std::function<QCoro::Task<std::string>(std::string key, std::string bucket)> downloadObjectData;
    };

    explicit TessellariumWarpRemoteDestruction(Needs needs);

    QCoro::Task<TessellariumWarpRemoteDestructionCounts>
    destroyRestoredWarpObjects(TessellariumWarpManifest manifest,
                               TessellariumWarpRemoteDestructionCleanupSafetyContext safety,
                               TessellariumOperationKind operationKind, std::stop_token token);

private:
    [[noreturn]] void fail(const std::string& message, const std::string& reported);
    void setDetail(const std::string& detail);

    Needs needs_;
};

} // namespace tess
