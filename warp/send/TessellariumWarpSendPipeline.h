#pragma once

#include "core/TessellariumOperationGate.h"
#include "core/runtime/Published.h"
#include "engine/cache/BackupEngineWarpReuse.h"
#include "warp/model/TessellariumWarpJournalRecords.h"
#include "warp/model/TessellariumWarpManifest.h"
#include "warp/model/TessellariumWarpRuntimeState.h"
#include "warp/model/TessellariumWarpTryLaterErrors.h"

#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include <qcoro/qcorotask.h>

namespace tess {

class TessellariumSettingsProviding;

// What a warp asks of the storage daemon: the Zira bucket, its uploads, the wait until the network
// holds them durably and whole-object reads.
struct TessellariumWarpSendTransfers {
    using Progress = std::function<void(std::int64_t sent, std::int64_t expected, double bytesPerSecond)>;
    std::function<QCoro::Task<void>(std::stop_token)> ensureWarpBucket;
    std::function<QCoro::Task<void>(std::filesystem::path file, std::string key, std::int64_t size, Progress,
                                    std::stop_token)>
        uploadPayload;
    std::function<QCoro::Task<void>(std::string bytes, std::string key, std::stop_token)> uploadData;
    std::function<QCoro::Task<void>(std::map<std::string, std::int64_t> payloadSizes, std::string manifestKey,
                                    double timeoutSeconds, std::stop_token)>
        waitUntilDurable;
    // The object's bytes from the Zira bucket, or from the backup bucket for a reused payload.
    std::function<QCoro::Task<std::string>(std::string key, bool backupBucket, std::stop_token)> download;
};

// One payload upload, tried again 2 s later while its failure is transient, seven attempts at most;
// `beforeRetry` hears each pause before it begins.
QCoro::Task<void> uploadWarpPayloadWithRetries(const TessellariumWarpSendTransfers& transfers,
                                               std::filesystem::path file, std::string key,
                                               std::int64_t storedSize,
                                               TessellariumWarpSendTransfers::Progress progress,
                                               std::function<void()> beforeRetry, std::stop_token token);

// The warp of one folder, from admission to the marker folder that replaces it: the checks, the
// operation gate, the scan with payload keys, reuse of payloads already stored by backups, the upload
// of the rest and of the manifest, the durability wait, the comparison of random samples, the local
// mirror, the recovery checkpoint and the atomic swap. Main thread only.
class TessellariumWarpSendPipeline {
public:
    struct Needs {
        Published<TessellariumWarpRuntimeState>& runtimeState;
        TessellariumOperationGate& operationGate;
        std::function<std::filesystem::path()> warpRoot;
        std::function<std::filesystem::path()> domainFolder;
        TessellariumSettingsProviding* settings = nullptr;
        std::function<bool()> ownerFreezeIsActive;
        // Throw their refusal for the operation name or title.
        std::function<void(const std::string&)> ensureAutomaticTransfersAllowed;
        std::function<void(const std::string&)> requireReconciledWarpState;
        std::function<void(const std::string&)> requirePersistedStateSafe;
        std::function<bool()> internetBlocksAutomaticTransfers;
        std::function<TessellariumWarpBackupActivity()> backupActivity;
        std::function<bool()> isProcessingHandoffRequests;
        // The folders Backup protects: a folder that holds one of them cannot be replaced by a marker.
        std::function<std::vector<std::string>()> backupSourceFolders;
        std::function<std::int64_t()> redundancyTotalShards;
        TessellariumWarpSendTransfers transfers;
        // A committed backup entry whose stored objects hold the same content, or none.
        std::function<QCoro::Task<std::optional<BackupEngineSnapshotEntry>>(BackupEngineWarpFileEntry,
                                                                            std::string, std::stop_token)>
            reusableBackupEntry;
        // The engine's recovery checkpoint, published before any local file is replaced.
        std::function<QCoro::Task<void>(std::string reason, std::int64_t minShards, std::int64_t totalShards,
                                        std::stop_token)>
            createRecoveryCheckpoint;
        std::function<void(const std::exception_ptr&, TessellariumWarpForegroundFailureKind)>
            recordForegroundFailure;
        std::function<void(TessellariumWarpForegroundFailureKind)> resolveForegroundFailure;
        std::function<std::optional<std::string>()> latestForegroundFailureDescription;
        std::function<void(const std::vector<std::string>&)> signalFileProviderEnumerators;
        std::function<void()> refreshKnownWarpedFolders;
        std::function<void(double delaySeconds)> scheduleLocalReconciliation;
        std::function<void(const std::string& kind, const std::string& message)> log;
    };

    explicit TessellariumWarpSendPipeline(Needs needs);

    QCoro::Task<TessellariumWarpManifest> performWarp(std::filesystem::path folder, std::stop_token token);

    // The manifest written to ManifestMirror/<warpID>.json and read back byte for byte.
    void persistManifestMirror(const TessellariumWarpManifest& manifest);
    // Every readable mirrored manifest.
    std::vector<TessellariumWarpManifest> loadMirroredManifests() const;
    // Start-up: interrupted marker swaps finished or undone.
    void recoverInterruptedLocalTransactions();

private:
    void log(const std::string& kind, const std::string& message) const;
    void updateGateDetail(const std::string& detail);
    void publishProgress(double fraction);
    void setState(const std::function<void(TessellariumWarpRuntimeState&)>& change);
    std::string warpDeviceID();
    void admit(const std::filesystem::path& folder);
    QCoro::Task<TessellariumWarpManifest> run(std::filesystem::path folder, std::string warpID,
                                              std::string deviceID, std::int64_t totalShards,
                                              std::stop_token token);
    void presentOutcome(const std::exception_ptr& error, const std::filesystem::path& folder);

    Needs needs_;
};

} // namespace tess
