#pragma once

#include <functional>
#include <stop_token>
#include <string>

#include <qcoro/qcorotask.h>

namespace tess {

class BackupEngineManifestIndex;
class BackupEngineMultipartBuilds;
class BackupEnginePendingSnapshot;
class BackupEngineStartupEnvironment;
class TessellariumOperationGate;
struct BackupEngineLiveState;

// What an interrupted first backup, an aborted upload or an old installation leaves behind when the
// engine itself remembers nothing: unreferenced engine objects, slab residue of an empty bucket, flow
// flags that match nothing in flight, and completed slabs still in the daemon's buffers.
class BackupEngineOrphanedStorageCleanup {
public:
    // What the cleanup needs of the engine.
    struct Needs {
        const BackupEnginePendingSnapshot& pendingSnapshot;
        const BackupEngineMultipartBuilds& multipartBuilds;
        const BackupEngineManifestIndex& manifestIndex;
        std::function<BackupEngineStartupEnvironment&()> startupEnvironment;
        std::function<TessellariumOperationGate&()> operationGate;
        std::function<const BackupEngineLiveState&()> liveState;
        // Whether a source scan runs now.
        std::function<bool()> isSourceScanActive;
        // Throws stageFailed for the operation while any saved state is recorded unsafe.
        std::function<void(const std::string& operationName)> requirePersistedStateSafe;
        std::function<void()> reloadLocalManifestIndex;
        std::function<QCoro::Task<void>(std::stop_token)> refreshLiveStateGuarded;
        std::function<bool()> daemonShowsBackupBucketData;
        std::function<void()> resetRunPresentation;
        std::function<void()> refreshPendingSnapshotPresentation;
        std::function<void(const std::string&)> showActivity;
        std::function<void(const std::string&)> log;
    };

    explicit BackupEngineOrphanedStorageCleanup(Needs needs) : needs_(std::move(needs)) {}
    BackupEngineOrphanedStorageCleanup(const BackupEngineOrphanedStorageCleanup&) = delete;
    BackupEngineOrphanedStorageCleanup& operator=(const BackupEngineOrphanedStorageCleanup&) = delete;

    QCoro::Task<void> cleanOrphanedBackupStorage(std::stop_token token = {});
    QCoro::Task<void> cleanEmptyBucketSlabResidue(std::stop_token token = {});
    QCoro::Task<void> clearStaleRecoveredFlowFlags(std::stop_token token = {});
    QCoro::Task<void> recoverCompletedSlabFlush(std::stop_token token = {});

private:
    Needs needs_;
};

} // namespace tess
