#pragma once

#include "core/runtime/Published.h"
#include "core/runtime/TaskHandle.h"
#include "platform/HttpSession.h"
#include "platform/base/OwnedDescriptor.h"
#include "renterd/RenterdServiceCollaborators.h"
#include "renterd/TessellariumFreshInstallationOwnerFreezeReleasePermit.h"
#include "renterd/configuration/TessellariumRedundancyPreset.h"
#include "renterd/livestate/RenterdLiveState.h"
#include "renterd/objects/RenterdConfirmedUploadState.h"
#include "renterd/objects/RenterdDurableCommitRules.h"
#include "renterd/objects/RenterdStagedData.h"
#include "renterd/records/RenterdObjectRecords.h"
#include "renterd/records/RenterdReportsAndJournals.h"
#include "renterd/records/RenterdStateRecords.h"
#include "renterd/records/RenterdUploadSettingsRecords.h"
#include "renterd/supervisor/RenterdLaunchConfiguration.h"

#include <chrono>
#include <cstdint>
#include <deque>
#include <exception>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>
#include <qcoro/qcorotask.h>

namespace tess {

class RenterdBackedObjectRecords;
class RenterdFoundObjectKeys;
class RenterdDaemonClient;
class RenterdPipelinedRead;
class RenterdLiveStateRefresher;
struct RenterdDataResponse;
struct RenterdTransferRequest;

// One tracked upload's finalization phase: it begins when the request body has been sent and ends
// once, whatever the outcome of the request.
struct UploadFinalizationPhaseState {
    bool didBegin = false;
    TaskHandle<void> recoveryTask;
};

// Object transfer: uploads, downloads and listings through the daemon's worker and bus, the durable
// upload session and the recoveries between read attempts. Owns the upload state that outlives one
// request.
class RenterdObjectTransfer {
public:
    // What the transfers need of the rest of the daemon's service: its requests and live state, the
    // launch inputs, the daemon's start, stop and recoveries, the upload settings and autopilot calls,
    // and the engine's collaborators that uploads and reads report to.
    struct Needs {
        // Expires with the service: work still running for it then ends without touching it.
        std::weak_ptr<const void> serviceLifetime;
        RenterdDaemonClient& client;
        RenterdLiveStateRefresher& liveStateRefresher;
        const Published<RenterdLiveState>& liveState;
        std::function<void(const std::function<void(RenterdLiveState&)>&)> updateLiveState;
        // The live state's refresh writes the record's finalization wait, drain sample and description
        // again after the count of finalizing uploads changed.
        std::function<void()> publishUploadFinalizationState;
        const Published<bool>& isNetworkSuspendedByInternetPolicy;
        std::function<bool()> isOwnerFreezeActive;
        std::function<void()> ensureProtectedCheckpointReadDaemonAvailable;

        std::function<RenterdLaunchConfiguration()> currentLaunchConfiguration;
        std::function<std::shared_ptr<const RenterdLaunchConfiguration>()> sharedLaunchConfiguration;
        std::function<RenterdLaunchConfiguration()> existingLaunchConfiguration;
        std::function<std::string(const RenterdLaunchConfiguration&)> localAPIPassword;

        // The daemon's lifecycle (its supervisor): the termination and state-replacement checks, the
        // recoveries before an object read and a payload upload, the stop and start around a restart,
        // the wait for its API and for a local database maintenance, and the Recovery Lab's mode.
        std::function<bool()> didPrepareForApplicationTermination;
        std::function<bool()> isRenterdStateReplacementActive;
        RenterdServiceCollaborators::Recovery recoverDaemonForObjectRead;
        RenterdServiceCollaborators::Recovery recoverDaemonForPayloadUpload;
        std::function<QCoro::Task<void>(bool suppressesAutomaticStart)> stopRenterd;
        std::function<void()> startRenterdAfterRestart;
        std::function<QCoro::Task<void>(RenterdLaunchConfiguration, std::string apiPassword,
                                        std::string timeoutMessage, bool isGenericWait, double timeoutSeconds,
                                        std::stop_token)>
            waitForAPIResponse;
        RenterdServiceCollaborators::Recovery waitForLocalDatabaseMaintenanceToFinish;
        std::function<bool()> isRecoveryLabSeedRecoveryMode;
        std::function<void()> markRecoveryLabSeedRecoveryMode;
        std::function<QCoro::Task<void>(std::stop_token)> ensureWarpBucket;

        // The configuration policy's upload settings and autopilot.
        std::function<TessellariumRedundancyPreset()> selectedRedundancyPreset;
        std::function<QCoro::Task<void>(bool enabled, RenterdUploadRedundancySettings, std::string reason,
                                        RenterdLaunchConfiguration, std::string apiPassword, std::stop_token)>
            applyUploadPacking;
        std::function<QCoro::Task<void>(bool packingEnabled, std::int64_t minShards, std::int64_t totalShards,
                                        RenterdLaunchConfiguration, std::string apiPassword, std::stop_token)>
            updateUploadSettings;
        std::function<QCoro::Task<void>(RenterdLaunchConfiguration, std::string apiPassword, bool forceScan,
                                        bool automatic, std::stop_token)>
            triggerAutopilot;
        std::function<void()> clearLastAutopilotTriggerAttempt;
        // A long upload is when the account's status report falls due.
        std::function<void()> scheduleAccountStatusHeartbeatIfDue;

        // The composition root's collaborators the transfers call.
        std::function<TessellariumOperationGateState()> operationGateState;
        std::function<RenterdCampaignFenceState()> campaignFenceState;
        RenterdServiceCollaborators::Recovery restartForDurableUploadRecovery;
        RenterdServiceCollaborators::Recovery recoverForBackupObjectRead;
        RenterdServiceCollaborators::UploadFinalizationWatch uploadFinalizationStallRecovery;
        std::function<QCoro::Task<void>(bool enabled, std::string reason, std::stop_token)>
            setContractPruningEnabled;
        RenterdServiceCollaborators::Recovery stopActiveContractPruningBeforeBackupUpload;
        std::function<void()> invalidateStorageUsageCaches;
        RenterdServiceCollaborators::BoundedDaemonStep recoverForDurableBackupPublication;
        std::function<void(const std::string& reason)> requestWorthwhilePruning;

        std::function<void(std::string_view)> logAction;
        std::function<void(std::string_view)> logError;
        std::function<void(std::string_view)> recordLastError;
    };
    explicit RenterdObjectTransfer(Needs needs);
    RenterdObjectTransfer(const RenterdObjectTransfer&) = delete;
    RenterdObjectTransfer& operator=(const RenterdObjectTransfer&) = delete;

    // ---- Requests ----

    // The guarded sequence on the API session: refuses during termination, a network suspension, an
    // invalid permit and, for anything but "GET", the owner freeze (before and after sending); 2 s
    // time-out; a 2xx answer or a typed error.
    QCoro::Task<RenterdDataResponse> performGuardedAPIRequest(
        std::string method, std::string path, RenterdLaunchConfiguration launchConfiguration,
        std::string apiPassword, std::optional<std::string> body,
        std::optional<TessellariumFreshInstallationOwnerFreezeReleasePermit> releasePermit, std::stop_token token);
    // One request on the transfer session: a network suspension refuses it; a mutating one is refused
    // during termination and, without a permit, under the owner freeze (before and after sending); a
    // permit is verified before and after. Requests without a body go through the client's retrying
    // transfer request; tracked uploads count as finalizing from the end of their body to the end of
    // the request. A 2xx answer or a typed error.
    QCoro::Task<RenterdDataResponse> sendRenterdTransferRequest(RenterdTransferRequest request,
                                                                std::stop_token token);
    // The termination and owner-freeze guards every transfer request obeys: before sending, a
    // mutating request is refused during termination and, without a permit, under the freeze; after
    // the answer, a freeze that began meanwhile withholds a mutating request's result. A permit is
    // verified both times.
    enum class TransferGuardMoment { beforeSending, afterAnswer };
    void guardTransferMutation(std::string_view method, std::string_view path,
                               const std::optional<TessellariumFreshInstallationOwnerFreezeReleasePermit>& releasePermit,
                               TransferGuardMoment moment);

    // The daemon's log (the launch configuration's logFilePath): its size now, and the text appended
    // since a cursor. Never throw.
    std::uint64_t daemonLogEndOffset(const RenterdLaunchConfiguration& configuration) const;
    std::optional<std::string> readDaemonLogSince(std::uint64_t& cursor,
                                                  const RenterdLaunchConfiguration& configuration) const;

    // ---- Buckets, metadata and listings ----

    static constexpr const char* kBackupBucket = "tessellarium";
    static constexpr const char* kWarpBucket = "tessellarium-warped";

    // Reads the bucket and creates it when the daemon answers 404; a missing bucket is never created
    // under the owner freeze (persistedStateUnreadable). Inside an outer durable session, a bucket the
    // same daemon confirmed moments before is not read again.
    QCoro::Task<void> ensureBucket(std::string bucket, RenterdLaunchConfiguration configuration,
                                   std::string apiPassword, std::stop_token token = {});
    // Whether `ensureBucket` would trust that earlier confirmation and return at once: an upload asks
    // this first, so that each small file's PUT is not held up by a wait that waits for nothing.
    bool bucketIsConfirmed(const std::string& bucket, const std::string& httpAddress) const;
    QCoro::Task<void> ensureBackupBucket(std::stop_token token = {});

    // The object's record from the bus, retrying transient failures with a daemon recovery between
    // attempts (8 attempts, pauses 2, 4, then 5 s). None only when the daemon answers that the object
    // does not exist; any other 404 (a missing bucket, a route the daemon does not serve) is thrown.
    QCoro::Task<std::optional<RenterdObjectMetadata>>
    objectMetadataWithRecovery(std::string key, std::string bucket, RenterdLaunchConfiguration configuration,
                               std::string apiPassword, bool onlyMetadata, std::stop_token token = {});
    QCoro::Task<std::optional<RenterdObjectMetadata>> warpObjectMetadataOnly(std::string key,
                                                                           std::stop_token token = {});

    // Every object under the prefix, page by page (1000 a page). A listing that yields to the operation
    // gate stops with CancellationError while an exclusive operation holds or awaits the gate.
    QCoro::Task<std::vector<RenterdObjectMetadata>>
    listAllObjects(std::string prefix, std::string bucket, RenterdLaunchConfiguration configuration,
                   std::string apiPassword, bool yieldsToOperationGate, std::stop_token token = {});
    // The same listing (same requests, markers and errors) handed to `consume` a page at a time and
    // awaited before the next page is asked for, so that a caller that only sums the records never holds
    // the whole bucket at once.
    using ObjectListPageConsumer = std::function<QCoro::Task<void>(std::vector<RenterdObjectMetadata>)>;
    QCoro::Task<void> walkAllObjects(std::string prefix, std::string bucket,
                                     RenterdLaunchConfiguration configuration, std::string apiPassword,
                                     bool yieldsToOperationGate, ObjectListPageConsumer consume,
                                     std::stop_token token = {});
    QCoro::Task<std::vector<RenterdObjectMetadata>> listBackupObjects(std::string prefix,
                                                                      std::stop_token token = {});
    // The backup bucket's listing under the prefix, as `listBackupObjects` takes it, a page at a time
    // (see `walkAllObjects`): for a caller that keeps only the keys.
    QCoro::Task<void> walkBackupObjects(std::string prefix, ObjectListPageConsumer consume,
                                        std::stop_token token = {});
    // The keys of that listing in its order, without their leading "/" (and trailing ones too with
    // `trimsTrailingSlashes`), gathered page by page: only the keys of a large bucket are held.
    QCoro::Task<std::vector<std::string>> listBackupObjectKeys(std::string prefix, bool trimsTrailingSlashes,
                                                               std::stop_token token = {});
    // The same keys from the same requests, one page after another, sent, read and decoded by a worker
    // that the main thread never serves: a listing asked for while the main thread is busy goes on
    // meanwhile. None when the internet policy holds the network, the daemon's address is one a worker
    // cannot reach without the session, or a page's answer failed or did not move on: the caller then
    // lists through the session, whose attempts and errors are the listing's. A stop ends it with
    // CancellationError.
    QCoro::Task<std::optional<std::vector<std::string>>>
    listBackupObjectKeysOnWorker(std::string prefix, bool trimsTrailingSlashes, std::stop_token token = {});
    QCoro::Task<RenterdObjectListResponse> fetchObjectListPage(std::string path,
                                                               RenterdLaunchConfiguration configuration,
                                                               std::string apiPassword, std::stop_token token = {});

    // ---- Worker accounts ----

    struct WorkerAccountReadiness {
        std::int64_t total = 0;
        std::int64_t ready = 0;
        std::int64_t stillSyncing = 0;
        std::int64_t required = 1;
        bool isReadyEnough() const { return ready >= required; }
        bool operator==(const WorkerAccountReadiness&) const = default;
    };
    static WorkerAccountReadiness workerAccountReadiness(const std::vector<RenterdWorkerAccountResponse>& accounts,
                                                         std::int64_t requiredUploadShardCount);
    // Whether enough worker accounts are usable within the time-out; never throws.
    QCoro::Task<bool> waitForUploadAccounts(double timeoutSeconds, std::stop_token token = {});
    // Resets the drift of every account that requires sync; never throws.
    QCoro::Task<void> resetWorkerAccountDrift(RenterdLaunchConfiguration configuration, std::string apiPassword,
                                              std::stop_token token = {});
    QCoro::Task<bool> waitForWorkerAccountRepopulation(RenterdLaunchConfiguration configuration,
                                                       std::string apiPassword, bool forDurablePublication,
                                                       double timeoutSeconds, std::stop_token token = {});

    // ---- Durable upload sessions ----

    // The session of a durable write (see the plain form below for a bare count): the first one switches
    // contract pruning off and waits for usable worker accounts; a begin that throws is not counted.
    QCoro::Task<void> beginDurableBackupUploadSession(std::stop_token token);
    QCoro::Task<void> endDurableBackupUploadSession(std::stop_token token = {});

    // ---- Uploads ----

    // The daemon's packing and redundancy that an upload needs while its body is stored. Uploads of
    // different shapes never overlap: each waits until the uploads of another shape are done. Every
    // change of the daemon's shape (an upload's own switch, the direct fallback, the flush's and the
    // restart's packing switch, the preferred packing) takes a hold first. Holds do not nest: a task that
    // holds one never takes another (a second hold of another shape would wait on the first for good).
    struct UploadShape {
        bool packingEnabled = true;
        RenterdUploadRedundancySettings redundancy;
        bool operator==(const UploadShape&) const = default;
    };
    class UploadShapeHold {
    public:
        UploadShapeHold() = default;
        UploadShapeHold(UploadShapeHold&& other) noexcept : owner_(std::exchange(other.owner_, nullptr)) {}
        UploadShapeHold& operator=(UploadShapeHold&& other) noexcept;
        ~UploadShapeHold();
        // For a holder that outlived the service: there is nothing left to release.
        void abandon() { owner_ = nullptr; }

    private:
        friend class RenterdObjectTransfer;
        explicit UploadShapeHold(RenterdObjectTransfer* owner) : owner_(owner) {}
        RenterdObjectTransfer* owner_ = nullptr;
    };
    // A stop of `token` while the hold waits ends the wait with the cancellation error.
    QCoro::Task<UploadShapeHold> holdUploadShape(UploadShape shape, std::stop_token token = {});
    // The hold at once when no upload of another shape holds or waits for the daemon's settings; none
    // otherwise. For work that stands aside rather than wait behind uploads.
    std::optional<UploadShapeHold> tryHoldUploadShape(UploadShape shape);

    // Packing on with the redundancy (the selected preset's when absent) before new data is written.
    // Inside an outer durable session, an upload that holds that shape skips the settings read when
    // the same daemon confirmed the shape moments before and no settings were written since.
    QCoro::Task<void> enableUploadPackingForNewData(std::optional<RenterdUploadRedundancySettings> redundancy,
                                                    std::stop_token token = {});
    // Whether that skip applies now for the daemon `configuration` names: the packing switch above would
    // then return at once, without a request. For an upload that has looked at the launch configuration
    // for its own requests already and need not look again for the packing.
    bool uploadPackingIsConfirmed(std::optional<RenterdUploadRedundancySettings> redundancy,
                                  const RenterdLaunchConfiguration& configuration) const;
    // Upload settings were sent to the daemon: the confirmed packing shape is read again.
    void noteUploadSettingsWritten() { confirmedUploadState_.noteUploadSettingsWritten(); }
    // The bucket and the packing shape are read again at their next use (after a failed upload, and
    // before a read-back that follows a pause).
    void forgetConfirmedUploadState() { confirmedUploadState_.forget(); }

    // One Zira upload with packing on (usesUploadPacking) or, for a tiny object that must reach the
    // network at once, with packing off for that upload and switched on again afterwards. The upload
    // holds its shape for its whole run, so the operation must not take a shape hold of its own. A
    // successful upload stays a success when packing cannot be switched on again: the failure is
    // logged and the record returned.
    using ObjectOperation = std::function<QCoro::Task<RenterdObjectMetadata>()>;
    QCoro::Task<RenterdObjectMetadata>
    withTemporaryWarpUploadPacking(bool usesUploadPacking, std::optional<RenterdUploadRedundancySettings> redundancy,
                                   ObjectOperation operation, std::stop_token token = {});
    // Whether a temporary Zira upload currently holds packing off (cleared by every stop).
    std::optional<bool> temporaryWarpUploadPackingOverride() const { return temporaryWarpUploadPackingOverride_; }

    using ProgressCallback = std::function<void(std::int64_t, std::int64_t, double)>;
    // One PUT of the whole object in a durable session with packing on, then its record read back until
    // it reports the size written.
    QCoro::Task<RenterdObjectMetadata> uploadBackupObject(std::string data, std::string key,
                                                          RenterdUploadRedundancySettings redundancy,
                                                          std::stop_token token = {});
    QCoro::Task<RenterdObjectMetadata> uploadWarpObject(std::string data, std::string key,
                                                        RenterdUploadRedundancySettings redundancy,
                                                        std::stop_token token = {});

    // Zira payloads into "tessellarium-warped": one PUT streamed from the file up to 100 MiB, the
    // multipart upload above; bytes held in memory in one PUT. Each returns once the daemon's metadata
    // shows the size written (10 reads, 0.5 s apart).
    static constexpr std::int64_t kWarpSinglePutLimit = 104857600;
    QCoro::Task<RenterdObjectMetadata> uploadWarpPayload(std::filesystem::path file, std::string key,
                                                         std::int64_t size, ProgressCallback progress = {},
                                                         std::stop_token token = {});
    QCoro::Task<RenterdObjectMetadata> uploadWarpFileObject(std::filesystem::path file, std::string key,
                                                            std::int64_t size, ProgressCallback progress = {},
                                                            std::stop_token token = {});
    QCoro::Task<RenterdObjectMetadata> uploadWarpDataObject(std::string data, std::string key,
                                                            std::stop_token token = {});
    // Waits until the warp's payloads and manifest are stored on the network. A payload whose stored
    // size differs from the expected one fails the verification even when the network holds it.
    QCoro::Task<RenterdNetworkUsageAndSpendingSnapshot>
    verifyWarpInternalFlush(std::map<std::string, std::int64_t> expectedPayloadSizes, std::string manifestKey,
                            double timeout, std::stop_token token = {});

    // ---- Raw views of the daemon for recovery checkpoints ----

    QCoro::Task<std::vector<RenterdSlabBufferResponse>> getSlabBuffers(RenterdLaunchConfiguration configuration,
                                                                       std::string apiPassword,
                                                                       std::stop_token token = {});
    // The worker's pinned record and the bus's object record as the daemon sent them; none when the
    // daemon does not have the object.
    QCoro::Task<std::optional<std::string>> fetchPinnedObject(std::string key, std::string bucket,
                                                              std::stop_token token = {});
    QCoro::Task<std::optional<std::string>> fetchObjectMetadata(std::string key, std::string bucket,
                                                                std::stop_token token = {});
    // The same read in a bucket the caller already made sure of (`ensureBucket`): a checkpoint reads
    // thousands of records of one bucket, and one check before them serves them all.
    QCoro::Task<std::optional<std::string>>
    fetchObjectMetadataInEnsuredBucket(std::string key, std::string bucket, std::stop_token token = {});
    // The same with the daemon's address and password the caller read once for many such reads.
    QCoro::Task<std::optional<std::string>>
    fetchObjectMetadataInEnsuredBucket(std::string key, std::string bucket,
                                       RenterdLaunchConfiguration configuration, std::string apiPassword,
                                       std::stop_token token = {});
    // Imports an object record under the key; refused under the owner freeze like every mutation.
    QCoro::Task<void> putBusObjectRecord(std::string record, std::string key, std::string bucket,
                                         RenterdLaunchConfiguration configuration, std::string apiPassword,
                                         std::stop_token token = {});
    // Removes every row of the object from the stopped daemon's database, off the main thread.
    QCoro::Task<void> purgeObjectFromDatabase(std::string key, std::string bucket,
                                              RenterdLaunchConfiguration configuration, std::stop_token token = {});
    // The backup bucket's statistics and packed slab buffers; none when they cannot be read.
    QCoro::Task<std::optional<RenterdPackedSlabBufferSnapshot>> backupBucketUsage(std::stop_token token = {});
    // The daemon writes a copy of its database below its data directory; the copy is checked, read and
    // removed. The temporary file is removed on every way out once the request was made.
    // A Fresh Installation's permit lets its own export through the owner freeze.
    QCoro::Task<std::string> exportRecoverySQLiteBackup(
        std::optional<TessellariumFreshInstallationOwnerFreezeReleasePermit> releasePermit = std::nullopt,
        std::stop_token token = {});
    // The same checked copy handed back open instead of read: the file is removed as soon as it is open,
    // so that a large database is read a slice at a time by its one holder and nothing is left behind.
    QCoro::Task<OwnedDescriptor> exportRecoverySQLiteBackupDescriptor(std::stop_token token = {});
    // The anchor payloads of the wallet's history (pages of 128 events).
    QCoro::Task<std::vector<std::string>>
    loadRecoveryAnchorWalletEvidence(std::optional<std::set<std::string>> wantedDigests,
                                     std::set<std::string> additionalWantedDigests, std::stop_token token = {});
    QCoro::Task<nlohmann::json> fetchWalletEventsPage(std::int64_t limit, std::int64_t offset,
                                                      RenterdLaunchConfiguration configuration,
                                                      std::string apiPassword, std::stop_token token = {});

    // ---- Campaign cleanup recovery seal ----

    // The campaign fence as the collaborators report it, unless a test puts its own in its place.
    using CampaignFenceState = RenterdCampaignFenceState;
    std::function<CampaignFenceState()> campaignFenceStateHook;
    using CampaignReadinessEvidence = RenterdCampaignCheckpointCreationReadinessEvidence;
    // Reads everything twice and returns the second reading; refuses (BackupEngineError stageFailed)
    // unless the campaign holds the exclusive operation and the existing capacity is ready with the
    // autopilot off.
    QCoro::Task<CampaignReadinessEvidence> verifyCampaignCheckpointCreationReadiness(std::int64_t requiredShardCount,
                                                                                    std::stop_token token = {});
    // The campaign cleanup checkpoint as one PUT into the backup bucket, only on the capacity that
    // exists: refused under the owner freeze, without the campaign fence, or unless the daemon reports
    // the autopilot off and packing off with exactly the captured redundancy; then confirmed as below.
    QCoro::Task<RenterdObjectMetadata> uploadCampaignCleanupRecoveryCheckpoint(std::string key, std::string data,
                                                                               std::int64_t minShards,
                                                                               std::int64_t totalShards,
                                                                               std::stop_token token = {});
    // After the checkpoint's PUT: its size read back, then packing reported off with exactly the
    // captured redundancy within 5 s.
    QCoro::Task<RenterdObjectMetadata>
    confirmCampaignCleanupRecoveryCheckpointUpload(std::string key, std::int64_t uploadedBytes, std::int64_t minShards,
                                                   std::int64_t totalShards, std::stop_token token = {});

    // ---- Daemon recoveries before retries ----

    // Each brings the daemon back (adopting, or restarting a lost or stale one) and never throws: a
    // failure becomes the last error.
    QCoro::Task<void> recoverForBackupPayloadUpload(std::stop_token token = {});
    QCoro::Task<void> restartWorkerAfterExpiredHostPrices(std::stop_token token = {});
    // The short account repair before one upload retry; never throws.
    QCoro::Task<void> recoverUploadAccountsForRetry(std::stop_token token = {});
    // Stops the daemon, marks its persisted worker accounts for resync, starts it and waits for its
    // API, then puts packing back on and refreshes. Throws when the daemon does not come back.
    QCoro::Task<void> performRestartForDurableUploadRecovery(std::stop_token token = {});
    QCoro::Task<void> performRecoveryForBackupObjectRead(std::stop_token token = {});

    // Renames an object of the backup bucket on the bus; refused under the owner freeze like every
    // other mutation.
    QCoro::Task<void> renameBackupObject(std::string sourceKey, std::string targetKey, std::stop_token token = {});

    // ---- Helper objects of the recoveries ----

    // Uploads one helper object before the deadline (packing on with the redundancy when one is given)
    // and verifies its size; restarts the daemon at most twice when the upload stalls. An object that
    // was stored but not confirmed is deleted again before the failure is thrown.
    QCoro::Task<RenterdObjectMetadata>
    uploadTemporaryDurableUploadHelperObject(std::string data, std::string key, std::string bucket,
                                             std::chrono::system_clock::time_point deadline,
                                             std::optional<RenterdUploadRedundancySettings> redundancy,
                                             std::stop_token token = {});
    // The same with a body of `size` zero bytes, made afresh for each attempt instead of kept.
    QCoro::Task<RenterdObjectMetadata>
    uploadTemporaryDurableUploadFiller(std::int64_t size, std::string key, std::string bucket,
                                       std::chrono::system_clock::time_point deadline,
                                       std::optional<RenterdUploadRedundancySettings> redundancy,
                                       std::stop_token token = {});
    // Deletes the objects; one already gone is fine, any other failure is logged. Never throws.
    QCoro::Task<void> removeTemporaryDurableUploadHelperObjects(std::vector<std::string> keys,
                                                                RenterdLaunchConfiguration configuration,
                                                                std::string apiPassword, std::string bucket,
                                                                std::stop_token token = {});

    // ---- Multipart uploads ----

    static constexpr std::int64_t kMultipartPartSize = 8388608;
    struct MultipartPartPlan {
        std::int64_t partNumber = 0;
        std::int64_t offset = 0;
        std::int64_t length = 0;
        bool operator==(const MultipartPartPlan&) const = default;
    };
    static std::int64_t multipartPartCount(std::int64_t size);
    static MultipartPartPlan multipartPartPlan(std::int64_t size, std::int64_t index);
    // The file as one object, in 8 MiB parts sent one after another, each streamed from the file; the
    // committed object is verified. An upload that fails or is cancelled before completion is aborted,
    // one whose verification fails is deleted.
    QCoro::Task<RenterdObjectMetadata> uploadBackupObjectMultipart(std::filesystem::path file, std::string key,
                                                                   std::int64_t size, ProgressCallback progress = {},
                                                                   std::stop_token token = {});
    QCoro::Task<RenterdObjectMetadata> uploadWarpObjectMultipart(std::filesystem::path file, std::string key,
                                                                 std::int64_t size, ProgressCallback progress = {},
                                                                 std::stop_token token = {});

    // ---- Durable network commit ----

    // Returns once the daemon reports every required object as stored on the network (with no required
    // object: once the bucket's buffers are quiet), writing fillers, flushing completed slabs and
    // recovering the daemon while the data stalls. Its fillers are removed on every way out.
    // With `foundBacked`, the required objects in it count as found on the network and are not read,
    // and each one this wait finds there joins it: a caller that changed none of them since an earlier
    // wait on the same bucket hands that wait's findings on. With `kept`, the record of each object it
    // finds there from a read of its own goes to `kept`, which also hears when the wait may have changed
    // objects (a promotion, a recovery of the daemon).
    QCoro::Task<RenterdNetworkUsageAndSpendingSnapshot>
    waitForDurableNetworkCommit(std::vector<std::string> requiredObjectKeys, std::string bucket,
                                std::string internalKeyPrefix, double timeout,
                                std::optional<RenterdUploadRedundancySettings> redundancyOverride,
                                std::stop_token token = {}, RenterdFoundObjectKeys* foundBacked = nullptr,
                                RenterdBackedObjectRecords* kept = nullptr);
    std::int64_t durableNetworkCommitWaitDepth() const { return durableNetworkCommitWaitDepth_; }
    // How many recoveries of the daemon this object has started: a caller that hands one wait's
    // findings on to a later one hands them on only while this count stays where it was.
    std::uint64_t daemonRecoveriesStarted() const { return daemonRecoveriesStarted_; }
    // Waits until no completed slab buffer of the bucket is left on the local disk; (completed buffers
    // at the start, the last snapshot).
    QCoro::Task<std::pair<std::int64_t, RenterdPackedSlabBufferSnapshot>>
    flushCompletedPackedSlabs(std::string bucket, std::string internalKeyPrefix, bool activeCommitWait, double timeout,
                              std::stop_token token = {});
    QCoro::Task<RenterdPackedSlabBufferSnapshot> fetchPackedSlabBufferSnapshot(RenterdLaunchConfiguration configuration,
                                                                              std::string apiPassword,
                                                                              std::string bucket,
                                                                              std::stop_token token = {});
    // The long account repair before packed uploads are retried.
    QCoro::Task<void> recoverWorkerAccountsForPackedRetry(bool restartFirst, RenterdCommitRecoveryCause cause,
                                                          RenterdLaunchConfiguration configuration,
                                                          std::string apiPassword, std::optional<bool> forceScan,
                                                          std::stop_token token = {});

    // Lowers the wait depth (never below 0) and, when the wait's start switched pruning, switches it
    // off again later in the background. Never fails and never waits.
    void endDurableNetworkCommitWait(bool didChangePruning, RenterdLaunchConfiguration configuration,
                                     std::string apiPassword);
    // The last step of a commit wait that ran out: one final nudge while slab buffers remain, then the
    // accounting snapshot when nothing is left for the network, none otherwise. Throws the readings'
    // and the accounting's failures.
    QCoro::Task<std::optional<RenterdNetworkUsageAndSpendingSnapshot>>
    durableUploadTimeoutGraceCheck(std::string bucket, RenterdLaunchConfiguration configuration,
                                   std::string apiPassword, std::stop_token token = {});
    // The storage accounting, with one daemon recovery after a transient failure.
    QCoro::Task<RenterdNetworkUsageAndSpendingSnapshot>
    refreshStorageAccountingWithRecovery(RenterdLaunchConfiguration configuration, std::string apiPassword,
                                         std::stop_token token = {});

    // ---- Replacements of the live state's accounting (tests); absent, the real ones run ----

    // The last nudge before a commit wait gives up: a snapshot when the data got there after all.
    std::function<QCoro::Task<std::optional<RenterdNetworkUsageAndSpendingSnapshot>>(
        std::string, RenterdLaunchConfiguration, std::string, std::stop_token)>
        durableUploadTimeoutGraceCheckHook;
    // The anchor scan over the wallet's history (recovery anchors); without it the evidence is not
    // available. Arguments: wanted digests, further wanted digests, page size, page reader.
    using WalletEventsPageReader = std::function<QCoro::Task<nlohmann::json>(std::int64_t, std::int64_t)>;
    std::function<QCoro::Task<std::vector<std::string>>(std::optional<std::set<std::string>>, std::set<std::string>,
                                                        std::int64_t, WalletEventsPageReader, std::stop_token)>
        findAnchorPayloadsInWalletEventsHook;
    // The usage and spending figures after a commit; an empty snapshot without it.
    std::function<QCoro::Task<RenterdNetworkUsageAndSpendingSnapshot>(std::stop_token)> refreshStorageAccountingHook;

    // The body of a tracked upload has been sent: counts it as an upload in finalization and starts its
    // stall recovery with the request's launch configuration and the daemon log's size when the request
    // was made, so that what the daemon logged while the body was sent counts too. Does nothing when the
    // phase began already.
    void beginTrackedUploadFinalization(const std::shared_ptr<UploadFinalizationPhaseState>& phase,
                                        RenterdLaunchConfiguration configuration, std::uint64_t logSize);
    // Ends the tracking of one request: cancels its recovery and, when it was counted, uncounts it.
    void endTrackedUploadFinalization(UploadFinalizationPhaseState& phase);
    // Tracked uploads in their finalization phase; never negative.
    std::int64_t activeUploadFinalizationCount() const { return activeUploadFinalizationCount_; }

    // A durable backup upload session (nested sessions count once each); the daemon's loss ends it.
    void beginDurableBackupUploadSession();
    bool isDurableBackupUploadSessionActive() const { return isDurableBackupUploadSessionActive_; }
    std::int64_t durableBackupUploadSessionDepth() const { return durableBackupUploadSessionDepth_; }
    // A restart made on behalf of an upload that holds a durable session ended that session with the
    // daemon; the upload's session counts again (its own end takes it down).
    void restoreDurableBackupUploadSessionAfterRestart();

    // The daemon went away or was stopped: no upload is in finalization and the durable upload
    // session with its packing override ends.
    void resetForStoppedDaemon();
    // Only the finalization count goes (the daemon's process ended or is being stopped).
    void clearUploadFinalization();
    // The daemon state these counted was replaced (a Recovery Lab reset): no upload is in finalization,
    // no durable commit wait and no durable backup upload session is counted any more.
    void forgetCountersOfReplacedState();

    // The recoveries between read attempts (the collaborators'); a failed read recovery never fails
    // its caller, a failed restart does.
    QCoro::Task<void> restartForDurableUploadRecovery(std::stop_token token);
    QCoro::Task<void> recoverForBackupObjectRead(std::stop_token token);


    // ==== Object operations ====
    // Whole-object reads and deletions, downloads to files, probes and checks of what the daemon
    // committed, the bus's multipart uploads, the direct fallback for stalled packed tails and the
    // immutable upload. Keys lose their leading and trailing "/"; every key and bucket is
    // percent-encoded into the route (RenterdRoutes.h).

    using ProgressHandler = std::function<void(std::int64_t, std::int64_t, double)>;
    struct CommittedObjectProbe {
        std::int64_t size = 0;
        std::optional<std::string> eTag; // as the worker sent it, quotes included
        bool operator==(const CommittedObjectProbe&) const = default;
    };

    // DELETE on the worker. A deletion the daemon answered with 2xx succeeds even when the owner
    // freeze became active meanwhile: the object is gone, and saying otherwise would make callers
    // believe it still exists. 404 is an httpStatus failure.
    QCoro::Task<void> deleteObject(std::string key, std::string bucket, std::stop_token token = {});
    // The request of a whole-object read (timeout: 900 s when absent); a suspension by the internet
    // policy throws CancellationError.
    http::Request wholeObjectReadRequest(const std::string& key, const std::string& bucket,
                                         std::optional<double> timeout) const;
    // The whole object in memory (timeout: 900 s when absent), with the transfer reads' retries.
    QCoro::Task<std::string> downloadObjectData(std::string key, std::string bucket,
                                                std::optional<double> timeout = std::nullopt,
                                                std::stop_token token = {});
    // Streams the object into ".tessellarium-download-<UUID>" beside the destination and renames it
    // into place once complete and flushed. A failed download leaves neither its temporary file nor
    // a changed destination. Up to 8 attempts for transient failures; refused while the internet
    // policy suspends the daemon's network work. Without flushesToDisk the file and its folder are
    // not flushed: for scratch files whose caller flushes what it makes of them.
    QCoro::Task<void> downloadObjectToFile(std::string key, std::filesystem::path destination,
                                           std::string bucket, std::optional<double> timeout = std::nullopt,
                                           ProgressHandler progress = {}, std::stop_token token = {},
                                           bool flushesToDisk = true);
    // The same, and the SHA-256 (lowercase hex) of the bytes of the file it put in place, hashed as they
    // were written: a caller that checks the file's digest need not read it again.
    QCoro::Task<std::string> downloadObjectToFileWithSHA256(std::string key,
                                                            std::filesystem::path destination,
                                                            std::string bucket, std::optional<double> timeout,
                                                            ProgressHandler progress, std::stop_token token,
                                                            bool flushesToDisk);
    // The request of a file download (timeout: 900 s when absent), as downloadObjectToFile sends it.
    http::Request objectFileDownloadRequest(const std::string& key, const std::string& bucket,
                                            std::optional<double> timeout) const;
    // downloadObjectToFileWithSHA256's remaining attempts after `firstAttemptFailure`, its first
    // attempt's failure (made by a worker's read): the same retries, pauses and errors.
    QCoro::Task<std::string>
    downloadObjectToFileAfterFirstAttempt(std::exception_ptr firstAttemptFailure, std::string key,
                                          std::filesystem::path destination, std::string bucket,
                                          std::optional<double> timeout, ProgressHandler progress,
                                          std::stop_token token, bool flushesToDisk, bool hashesContent);
    // A complete download's temporary file takes the destination's name (flushed first with
    // `flushesToDisk`); a failure removes it and leaves the destination as it was.
    static void commitDownloadedFile(const std::filesystem::path& temporary,
                                     const std::filesystem::path& destination, bool flushesToDisk);
    // The first byte of the object on the worker: the total from Content-Range and the ETag. Only a
    // 206 answers.
    QCoro::Task<CommittedObjectProbe> probeCommittedObject(std::string key, std::string bucket,
                                                           std::stop_token token = {});

    // With `foundBacked`, the keys in it are not read again, and each key found backed joins it: a
    // durable wait asks only about the objects that were not yet on the network at its last look.
    // With `kept`, each record read and found on the network goes there too. With `shortAt`, the key
    // whose record ended a look that answers false (absent, or not yet on the network) goes there.
    QCoro::Task<bool> requiredObjectsAreNetworkBacked(RenterdRequiredObjectKeys keys, std::string bucket,
                                                      std::stop_token token = {},
                                                      RenterdFoundObjectKeys* foundBacked = nullptr,
                                                      RenterdBackedObjectRecords* kept = nullptr,
                                                      std::string* shortAt = nullptr);
    // Reads the records of the keys not in `foundBacked` and adds each one found on the network; one
    // that is not, or whose read fails, is left for the next look. Touches `foundBacked` only while
    // `token` is not stopped, so a wait that ends stops it before the set goes.
    QCoro::Task<void> noteNetworkBackedObjects(RenterdRequiredObjectKeys keys, std::string bucket,
                                               std::stop_token token, RenterdFoundObjectKeys& foundBacked,
                                               RenterdBackedObjectRecords* kept = nullptr);
    // Keys in `foundBacked` have nothing local left and are not read.
    QCoro::Task<std::optional<std::int64_t>>
    packedTailFillerBytesForRequiredObjects(RenterdRequiredObjectKeys keys, std::string bucket,
                                            std::stop_token token = {},
                                            const RenterdFoundObjectKeys* foundBacked = nullptr);
    QCoro::Task<RenterdBackupBucketObjectStatsResponse>
    fetchBucketObjectStats(std::string bucket, RenterdLaunchConfiguration configuration, std::string apiPassword,
                           std::stop_token token = {});
    // Slab buffers and the bucket's statistics, recovering once from a transient failure (within the
    // caller's deadline, when it has one).
    QCoro::Task<RenterdSlabBufferReading> readSlabBuffersAndBucketStats(
        RenterdLaunchConfiguration configuration, std::string apiPassword, std::string bucket,
        std::stop_token token = {},
        std::optional<std::chrono::system_clock::time_point> deadline = std::nullopt);

    QCoro::Task<std::string> createMultipartUpload(std::string key, std::string bucket, std::stop_token token = {});
    QCoro::Task<std::string> completeMultipartUpload(std::string key, std::string uploadID,
                                                     std::vector<RenterdMultipartCompletedPart> parts,
                                                     std::string bucket, std::stop_token token = {});
    QCoro::Task<void> abortMultipartUpload(std::string key, std::string uploadID, std::string bucket,
                                           std::stop_token token = {});
    QCoro::Task<std::int64_t> listMultipartUploadedBytes(std::string key, std::string uploadID, std::string bucket,
                                                         std::stop_token token = {});
    // Up to 12 attempts: the bus's record when it shows the size and the ETag, else the worker's probe.
    // An empty or absent ETag never confirms an object; a worker that reports the size but no ETag gives
    // a record without ETag and without health, since nothing else was checked.
    QCoro::Task<RenterdObjectMetadata> verifyCommittedMultipartObject(std::string key, std::int64_t expectedSize,
                                                                      std::string expectedETag,
                                                                      std::string bucket,
                                                                      std::stop_token token = {});

    // Runs beside one tracked upload whose body has been sent, until its token stops: reads the
    // daemon's log from `logOffset` and wakes the autopilot when the upload stalls.
    QCoro::Task<void> watchTrackedUploadFinalization(RenterdLaunchConfiguration configuration,
                                                     std::uint64_t logOffset, std::stop_token token);

    // Republishes required objects held in packed slabs as whole objects with packing off; the number
    // republished and verified. The daemon's upload settings found before each object are put back on
    // every way out.
    QCoro::Task<std::int64_t> promoteRequiredObjectsDirectly(RenterdRequiredObjectKeys keys, std::string bucket,
                                                             std::int64_t fallbackMinShards,
                                                             std::int64_t fallbackTotalShards, bool usesPreset,
                                                             std::chrono::system_clock::time_point deadline,
                                                             std::stop_token token = {});
    // The recovery bundle as its own object with the captured redundancy and packing off; the upload
    // settings found first are put back on every way out after a change was asked for.
    QCoro::Task<RenterdObjectMetadata> uploadImmutableRecoveryBundleObject(std::string bytes, std::string key,
                                                                           std::int64_t minShards,
                                                                           std::int64_t totalShards,
                                                                           std::stop_token token = {});
    // The same with the bundle's bytes sent from a file, a piece at a time.
    QCoro::Task<RenterdObjectMetadata>
    uploadImmutableRecoveryBundleFile(std::filesystem::path file, std::string key, std::int64_t minShards,
                                      std::int64_t totalShards, std::stop_token token = {});

    // What the operations above need of the rest of the daemon's API.
    // One read of an object's record, none when the daemon has no such object; nothing recovers here.
    // With `pipelined` (prepareObjectRecordRead for the same record), the read that went with an upload
    // answers, when it carries this very request.
    QCoro::Task<std::optional<RenterdObjectMetadata>>
    readObjectMetadataOnce(std::string key, std::string bucket, bool onlyMetadata, std::string address,
                           std::string apiPassword, std::stop_token token = {},
                           std::shared_ptr<RenterdPipelinedRead> pipelined = nullptr);
    // The same read's text as the daemon answered it, undecoded; none for an object it does not have.
    QCoro::Task<std::optional<std::string>>
    readObjectRecordTextOnce(std::string key, std::string bucket, bool onlyMetadata, std::string address,
                             std::string apiPassword, std::stop_token token = {},
                             std::shared_ptr<RenterdPipelinedRead> pipelined = nullptr);
    // The route `readObjectRecordTextOnce` asks for.
    static std::string recordReadRoute(const std::string& key, const std::string& bucket, bool onlyMetadata);
    // The request of `readObjectRecordTextOnce`, made to ride on an upload's connection
    // (RenterdTransferRequest::followingRead).
    std::shared_ptr<RenterdPipelinedRead>
    prepareObjectRecordRead(const std::string& key, const std::string& bucket, bool onlyMetadata,
                            const std::string& address, const std::string& apiPassword) const;
    // An upload's requests made before its turn: its PUT's route and head and the read-back that rides
    // behind it (nothing is sent, checked or waited for). The engine makes the next file's while the
    // daemon stores the current one, for the address and password the last upload went to; that turn
    // takes them only while they are the very ones it would make then. One is kept at a time.
    struct ObjectUploadMadeAhead {
        std::string route;
        http::Request request;
        std::shared_ptr<RenterdPipelinedRead> readBack;
    };
    void prepareObjectUploadAhead(const std::string& key, const std::string& bucket);
    // What was made ahead for this upload when it is what the upload would make now, else none; either
    // way nothing made ahead is kept, and the next is made for this address and password.
    std::optional<ObjectUploadMadeAhead> takeObjectUploadMadeAhead(const std::string& key,
                                                                   const std::string& bucket,
                                                                   const std::string& httpAddress,
                                                                   const std::string& apiPassword);
    // The read above, with one recovery of the daemon and one more read for a passing failure. Only the
    // first read takes `pipelined`'s answer.
    QCoro::Task<std::optional<RenterdObjectMetadata>>
    readObjectMetadataIfPresent(std::string key, std::string bucket, bool onlyMetadata,
                                RenterdLaunchConfiguration configuration, std::string apiPassword,
                                std::stop_token token = {},
                                std::shared_ptr<RenterdPipelinedRead> pipelined = nullptr);
    // The record without its slabs of an object just uploaded, first from `readBack`, the read made by
    // prepareObjectRecordRead (or ahead, prepareObjectUploadAhead) of this very key, bucket, address
    // and password that rode behind the upload, as readObjectMetadataIfPresent reads it with that read.
    // Its answer is taken without the request being made again to be compared with it; without such
    // a read it is readObjectMetadataIfPresent. The caller keeps the four texts and the configuration
    // until this ends: every uploaded file's read-back passes here, and copies of them were a tenth of
    // what the engine does between one upload's answer and the next upload.
    QCoro::Task<std::optional<RenterdObjectMetadata>>
    readUploadedObjectRecord(const std::string& key, const std::string& bucket,
                             const RenterdLaunchConfiguration& configuration, const std::string& apiPassword,
                             std::shared_ptr<RenterdPipelinedRead> readBack, std::stop_token token = {});
    QCoro::Task<RenterdUploadSettingsResponse> getUploadSettings(RenterdLaunchConfiguration configuration,
                                                                 std::string apiPassword,
                                                                 std::stop_token token = {});
    // Wakes the autopilot; never throws (a failure becomes the service's last error).
    QCoro::Task<void> prepareUploadRecovery(bool forceScan, std::stop_token token = {});

private:
    // Both database exports: the checked copy read whole, or open with its name removed when `keepsOpen`.
    struct RecoveryDatabaseExport {
        std::string bytes;
        OwnedDescriptor descriptor;
    };
    QCoro::Task<RecoveryDatabaseExport> exportCheckedRecoverySQLiteCopy(
        std::optional<TessellariumFreshInstallationOwnerFreezeReleasePermit> releasePermit, bool keepsOpen,
        std::stop_token token);
    // Both file downloads: the digest of the file's bytes when `hashesContent`.
    QCoro::Task<std::optional<std::string>>
    downloadObjectIntoFile(std::string key, std::filesystem::path destination, std::string bucket,
                           std::optional<double> timeout, ProgressHandler progress, std::stop_token token,
                           bool flushesToDisk, bool hashesContent,
                           std::exception_ptr firstAttemptFailure = {});
    // The helper upload with its body put on each attempt's request by `attachBody`.
    QCoro::Task<RenterdObjectMetadata>
    uploadHelperObjectBody(std::function<void(RenterdTransferRequest&)> attachBody, std::int64_t uploadedSize,
                           std::string key,
                           std::string bucket, std::chrono::system_clock::time_point deadline,
                           std::optional<RenterdUploadRedundancySettings> redundancy, std::stop_token token);
    QCoro::Task<RenterdObjectMetadata> uploadObjectMultipart(std::filesystem::path file, std::string key,
                                                             std::int64_t size, ProgressCallback progress, bool backup,
                                                             std::stop_token token);
    QCoro::Task<RenterdNetworkUsageAndSpendingSnapshot>
    runDurableCommitPasses(RenterdRequiredObjectKeys required, std::string bucket, std::string prefix,
                           double timeout, std::optional<RenterdUploadRedundancySettings> redundancyOverride,
                           RenterdLaunchConfiguration configuration, std::string password,
                           std::vector<std::string>& fillerKeys, RenterdFoundObjectKeys& foundBacked,
                           RenterdBackedObjectRecords* kept, std::stop_token token);
    QCoro::Task<RenterdNetworkUsageAndSpendingSnapshot> finishDurableCommit(std::string bucket,
                                                                            RenterdLaunchConfiguration configuration,
                                                                            std::string password,
                                                                            std::vector<std::string>& fillerKeys,
                                                                            std::stop_token token);
    QCoro::Task<void> recoverForDurablePublication(
        RenterdLaunchConfiguration configuration, std::string apiPassword, std::stop_token token,
        std::optional<std::chrono::system_clock::time_point> deadline = std::nullopt);
    // A pass of a durable wait that failed transiently: past the wait's deadline the failure ends the wait;
    // before it the daemon is recovered within that deadline and the pass pause is kept, so a daemon
    // that keeps failing is polled at the pass rate and the wait still ends at its deadline.
    QCoro::Task<void> recoverAfterTransientCommitFailure(std::exception_ptr failure,
                                                         std::chrono::system_clock::time_point deadline,
                                                         RenterdLaunchConfiguration configuration,
                                                         std::string apiPassword, std::stop_token token);
    QCoro::Task<RenterdNetworkUsageAndSpendingSnapshot> refreshStorageAccounting(RenterdLaunchConfiguration configuration,
                                                                                 std::string apiPassword,
                                                                                 std::stop_token token);
    std::int64_t durableNetworkCommitWaitDepth_ = 0;
    // Recoveries of the daemon started through this object (restarts, publication and read recoveries):
    // a durable wait that sees the count move no longer trusts what it found on the network before.
    std::uint64_t daemonRecoveriesStarted_ = 0;
    std::vector<TaskHandle<void>> pruningRestoreTasks_;
    // The live-state refresh a nested session's end asked for, running beside the next upload.
    TaskHandle<void> nestedSessionEndRefresh_;

    QCoro::Task<RenterdObjectMetadata> uploadWholeObject(std::string data, std::string key, std::string bucket,
                                                         std::optional<RenterdUploadRedundancySettings> redundancy,
                                                         ProgressCallback progressHandler, std::stop_token token);
    void releaseUploadShape();
    CampaignFenceState campaignFence() const;
    bool campaignFenceHolds() const;
    bool campaignEvidenceIsReady(const CampaignReadinessEvidence& evidence) const;
    QCoro::Task<CampaignReadinessEvidence> readCampaignReadinessEvidence(bool fromAutopilotState,
                                                                        RenterdLaunchConfiguration configuration,
                                                                        std::string password,
                                                                        std::int64_t requiredShardCount,
                                                                        std::stop_token token);
    // Reads the object's metadata until it shows the expected size: 10 reads, 0.5 s apart, then
    // invalidResponse. Invalidates the storage usage caches once it does.
    QCoro::Task<RenterdObjectMetadata> readBackStoredObject(std::string key, std::string bucket,
                                                            std::int64_t expectedSize, std::stop_token token);
    // Packing on again after a tiny immediate upload; a failure is thrown.
    QCoro::Task<void> restoreWarpUploadPacking(RenterdUploadRedundancySettings redundancy);
    void reportFailedPackingRestore(const std::exception_ptr& failure);
    RenterdUploadRedundancySettings resolvedRedundancy(std::optional<RenterdUploadRedundancySettings> redundancy) const;
    bool holdsUploadShapeForPacking(const RenterdUploadRedundancySettings& resolved) const;

    struct UploadShapeWaiter;
    std::optional<UploadShape> heldUploadShape_;
    std::int64_t uploadShapeHolders_ = 0;
    std::deque<std::shared_ptr<UploadShapeWaiter>> uploadShapeWaiters_;

    // The object operations' own helpers.
    // Which answers count as success: any 2xx; only 200 (another 2xx fails without text); only 200
    // (any other fails without text).
    enum class ObjectRequestStatusRule { any2xx, exactly200, exactly200WithoutText };
    struct ObjectRequest {
        std::string route;
        std::string method;
        std::optional<std::string> body;
        std::optional<std::string> contentType;
        std::optional<std::filesystem::path> uploadFile;
        std::optional<double> timeout;
        // See RenterdTransferRequest::boundsAnswerAfterFileBody.
        bool boundsAnswerAfterFileBody = false;
        ObjectRequestStatusRule statusRule = ObjectRequestStatusRule::any2xx;
        bool tracksFinalization = false;
    };
    // One request on the transfer session for the current launch configuration; a body or a file goes
    // as one upload without retry, anything else through the transfer reads.
    QCoro::Task<std::string> sendObjectRequest(ObjectRequest request, std::stop_token token);
    // The immutable bundle upload with its body in memory or in a file (exactly one of the two).
    QCoro::Task<RenterdObjectMetadata>
    uploadImmutableRecoveryBundle(std::optional<std::string> bytes, std::optional<std::filesystem::path> file,
                                  std::string key, std::int64_t minShards, std::int64_t totalShards,
                                  std::stop_token token);
    // Puts the found upload settings back with a token of its own, so that a cancelled caller still
    // leaves the daemon as it found it; a failure is thrown.
    QCoro::Task<void> restoreFoundUploadSettings(RenterdUploadSettingsResponse found, std::string reason);
    // Unless the task is cancelled, the program terminates or the owner freeze is active; never throws.
    QCoro::Task<void> refreshLiveStateIfAllowed(std::stop_token token);
    // Between two of a bounded object read's eight attempts: rethrows what another attempt cannot mend,
    // lets the daemon recover from a transient failure, then pauses.
    QCoro::Task<void> prepareNextObjectReadAttempt(int attempt, std::exception_ptr failure, std::stop_token token);

    // Publishes the count and the operation text after every change.
    void publishUploadFinalizationState();

    Needs needs_;
    std::int64_t activeUploadFinalizationCount_ = 0;
    std::int64_t durableBackupUploadSessionDepth_ = 0;
    bool isDurableBackupUploadSessionActive_ = false;
    std::optional<bool> temporaryWarpUploadPackingOverride_;
    // Kept only while an outer durable session is open (forgotten when the last one ends).
    RenterdConfirmedUploadState confirmedUploadState_;
    // The upload requests made ahead, with what they were made for; and where the last upload went.
    struct UploadMadeAhead {
        std::string key;
        std::string bucket;
        std::string httpAddress;
        std::string apiPassword;
        ObjectUploadMadeAhead made;
    };
    std::optional<UploadMadeAhead> uploadMadeAhead_;
    std::optional<std::pair<std::string, std::string>> lastUploadTarget_;
    bool usesConfirmedUploadState() const { return durableBackupUploadSessionDepth_ >= 2; }
    // The live state's durable-upload flag as the session's depth says.
    void showDurableUploadMode(bool active);
};

} // namespace tess
