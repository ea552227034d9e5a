#pragma once

#include "core/TessellariumFirstResultTimeoutBox.h"
#include "core/TessellariumOperationGate.h"
#include "core/runtime/Published.h"
#include "engine/cache/BackupEngineWarpReuse.h"
#include "renterd/livestate/RenterdLiveState.h"
#include "warp/model/TessellariumWarpJournalRecords.h"
#include "warp/model/TessellariumWarpManifest.h"
#include "warp/model/TessellariumWarpRuntimeState.h"
#include "warp/model/TessellariumWarpTryLaterErrors.h"

#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include <qcoro/qcorotask.h>

namespace tess {

class TessellariumSettingsProviding;

// What a warp asks of the storage daemon: its live state and upload accounts, the Zira bucket, its
// uploads, the wait until the network holds them durably and whole-object reads.
struct TessellariumWarpSendTransfers {
    using Progress = std::function<void(std::int64_t sent, std::int64_t expected, double bytesPerSecond)>;
    std::function<QCoro::Task<void>(std::stop_token)> ensureWarpBucket;
    // The daemon as last seen, and a fresh look at it when one may be taken now (never throws: a
    // refresh that may not run, or whose launch inputs cannot be read, is skipped).
    std::function<RenterdLiveState()> liveState;
    std::function<QCoro::Task<void>(std::stop_token)> refreshLiveStateIfAllowed;
    // Whether enough upload accounts are usable within the time-out; never throws.
    std::function<QCoro::Task<bool>(double timeoutSeconds, std::stop_token)> waitForUploadAccounts;
    std::function<QCoro::Task<void>(std::stop_token)> recoverUploadAccountsForRetry;
    // One attempt: the file under the key in a durable upload session, with the daemon's upload packing
    // on or, for the direct fallback, off for this upload, at 10 of totalShards; the stored object's
    // record.
    std::function<QCoro::Task<RenterdObjectMetadata>(std::filesystem::path file, std::string key,
                                                     std::int64_t size, bool usesUploadPacking,
                                                     std::int64_t totalShards, Progress, std::stop_token)>
        uploadPayload;
    // Bytes under the key at 10 of totalShards: with packing, one durable upload of its own that holds
    // that shape; without (the direct re-publication), packing off for this upload inside a durable
    // session that is closed before any failure is passed on.
    std::function<QCoro::Task<void>(std::string bytes, std::string key, bool usesUploadPacking,
                                    std::int64_t totalShards, std::stop_token)>
        uploadData;
    std::function<QCoro::Task<void>(std::map<std::string, std::int64_t> payloadSizes, std::string manifestKey,
                                    double timeoutSeconds, std::stop_token)>
        waitUntilDurable;
    // The object's bytes from the Zira bucket, or from the backup bucket for a reused payload.
    using Download =
        std::function<QCoro::Task<std::string>(std::string key, bool backupBucket, std::stop_token)>;
    Download download;
};

// Whether a daemon that is not ready for uploads is worth waiting for: its process is not running or
// its API does not answer, or its readiness sentence says it is still starting or syncing.
bool isWaitableRenterdReadiness(const RenterdLiveState& state, const std::string& description);

// The durability failures that say packed data stalled on its way to the hosts, which one direct
// re-publication without packing gets past.
bool isWarpDirectFallbackError(const std::exception_ptr& error);

// What a retried payload upload tells between its attempts: the operation's detail and the gate's
// detail it shows, its log line, and whether the internet policy or the owner freeze now holds it back.
struct TessellariumWarpUploadRetryNeeds {
    std::function<void(const std::string& detail, const std::string& gateDetail)> showRetry;
    std::function<void(const std::string& kind, const std::string& message)> log;
    std::function<bool()> internetBlocksAutomaticTransfers;
    std::function<bool()> ownerFreezeIsActive;
};

// One payload upload in attempts bounded by its size, tried again while its failure passes (a stalled
// attempt after 20 s, upload accounts being synced after 5 s, a daemon starting after 2 s), seven
// attempts at most; the strategy it was stored with.
QCoro::Task<TessellariumWarpPayloadUploadResult> uploadWarpPayloadWithRetries(
    const TessellariumWarpSendTransfers& transfers, TessellariumWarpUploadRetryNeeds retry,
    std::filesystem::path file, std::string key, std::int64_t size, std::string name, bool usesUploadPacking,
    std::int64_t totalShards, TessellariumWarpSendTransfers::Progress progress, std::stop_token token);

// The manifest stored next to its payloads: its JSON form, compressed with LZFSE, under its own key
// through `uploadData`. Encoding, compression and upload failures reach the caller unchanged.
QCoro::Task<void> uploadWarpManifest(const TessellariumWarpSendTransfers& transfers,
                                     const TessellariumWarpManifest& manifest, bool usesUploadPacking,
                                     std::int64_t totalShards, std::stop_token token);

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
        // The Warps shown now (the controller's list: a destroyed Zira whose mirror file stayed is not
        // one, and unreadable mirror files are recorded as a failure); without it the mirror's own
        // statuses decide.
        std::function<std::vector<TessellariumWarpManifest>()> visibleManifests;
        TessellariumWarpSendTransfers transfers;
        // Where the wait for the network's confirmation is kept while it runs (see
        // TessellariumWarpDurabilityWait); without them it ends only by itself or with the warp.
        std::function<void(std::shared_ptr<TessellariumFirstResultTimeoutBox<void>>)> holdDurabilityWait;
        std::function<void(const std::shared_ptr<TessellariumFirstResultTimeoutBox<void>>&)>
            releaseDurabilityWait;
        // For each file asked, a committed backup entry whose stored objects hold the same content, or none.
        std::function<QCoro::Task<std::vector<std::optional<BackupEngineSnapshotEntry>>>(
            std::vector<BackupEngineWarpReuseQuestion>, std::stop_token)>
            reusableBackupEntries;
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
    // Every way out of a warp: the speed and its date go with the warping flag.
    void clearWarpingPresentation();
    void refreshSharedManifestVisibility();
    void setState(const std::function<void(TessellariumWarpRuntimeState&)>& change);
    std::string warpDeviceID();
    void admit(const std::filesystem::path& folder);
    QCoro::Task<TessellariumWarpManifest> run(std::filesystem::path folder, std::string warpID,
                                              std::string deviceID, std::int64_t totalShards,
                                              std::stop_token token);
    void presentOutcome(const std::exception_ptr& error, const std::filesystem::path& folder);

    // The stages a warp runs through the daemon (TessellariumWarpSendStages.cpp).
    QCoro::Task<void> refreshRenterdLiveStateIfAllowed(std::stop_token token);
    QCoro::Task<void> waitForRenterdReadyForWarp(std::string displayName, std::stop_token token);
    QCoro::Task<void> checkRenterdReadinessForWarp(std::string displayName, std::stop_token token);
    QCoro::Task<TessellariumWarpPayloadUploadResult>
    uploadWarpPayloadWithRetries(std::filesystem::path file, std::string key, std::int64_t size,
                                 std::string name, bool usesUploadPacking, std::int64_t totalShards,
                                 TessellariumWarpSendTransfers::Progress progress, std::stop_token token);
    QCoro::Task<void> waitForWarpDataToReachStorageNetwork(const TessellariumWarpManifest& manifest,
                                                           std::string detail, double fraction,
                                                           std::stop_token token);
    QCoro::Task<void> secureRequiredWarpDataDirectly(const TessellariumWarpManifest& manifest,
                                                     std::int64_t totalShards, std::stop_token token);

    Needs needs_;
};

} // namespace tess
