#pragma once

#include "engine/journals/BackupEngineCompactionJournalState.h"
#include "engine/journals/BackupEngineMultipartBuildJournal.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <vector>

#include <qcoro/qcorotask.h>

namespace tess {

class BackupEngineRecoveryCheckpoints;
class RenterdService;
class TessellariumOwnerMutationFreezeGate;
struct BackupEngineMultipartCleanupServices;

// What the start-up work reads of the daemon's published live state.
struct BackupEngineStartupDaemonFigures {
    bool isApiResponsive = false;
    bool isConsensusSynced = false;
    bool isUploadReady = false;
    bool isAwaitingUploadFinalization = false;
    bool isProcessRunning = false;
    std::uint64_t backupBucketPayloadBytesUsed = 0;
    std::uint64_t backupBucketManifestBytesUsed = 0;
    std::uint64_t backupBucketBufferedPackedBytesUsed = 0;
    std::uint64_t backupBucketUnfinishedObjectBytesUsed = 0;
    bool operator==(const BackupEngineStartupDaemonFigures&) const = default;

    // The daemon still holds something of the backup bucket, remote or local. The payload and
    // manifest sum is tested for overflow so that two large figures never add up to "nothing".
    bool showsBackupBucketData() const
    {
        const auto sum = backupBucketPayloadBytesUsed + backupBucketManifestBytesUsed;
        return sum != 0 || sum < backupBucketPayloadBytesUsed || backupBucketBufferedPackedBytesUsed != 0 ||
               backupBucketUnfinishedObjectBytesUsed != 0;
    }
};

// The backup bucket's share of the daemon's local upload buffers.
struct BackupEngineBucketUsage {
    std::uint64_t slabBufferBytes = 0;
    std::uint64_t unfinishedObjectBytes = 0;
    bool hasSlabBufferOver4096Bytes = false;
    bool reportsBufferedSlabData = false;
    bool operator==(const BackupEngineBucketUsage&) const = default;

    bool holdsPackedSlabData() const
    {
        return slabBufferBytes != 0 || unfinishedObjectBytes != 0 || hasSlabBufferOver4096Bytes;
    }
};

// What the start-up reconciliation and the pending-snapshot discard need of the daemon and of
// subsystems that land apart (Zira, recovery checkpoints, compaction, multipart cleanup). Every
// default is the safe answer: the chain is never ready, nothing can be listed, deleted or cleaned,
// no protection can be proved. A step that meets a refusal throws it, and the step guard records it;
// nothing is ever deleted on a guess.
class BackupEngineStartupEnvironment {
public:
    virtual ~BackupEngineStartupEnvironment() = default;

    // ---- The daemon's state ----
    virtual BackupEngineStartupDaemonFigures daemonFigures() { return {}; }
    // False once the daemon service prepared for application termination.
    virtual bool mayRefreshLiveState() { return false; }
    // One refresh with the launch configuration and API password, begun after the call, so that the
    // figures read next show every change made before it; throws when those cannot be read.
    virtual QCoro::Task<void> refreshLiveState(std::stop_token token);
    // The engine's wait for chain readiness; false on time-out or cancellation.
    virtual QCoro::Task<bool> waitForRenterdChainReady(std::stop_token token);
    virtual QCoro::Task<void> recoverForBackupObjectRead(std::stop_token token);

    // ---- The backup bucket ----
    virtual QCoro::Task<void> ensureBackupBucket(std::stop_token token);
    // Every key of the backup bucket, without "/" at either end.
    virtual QCoro::Task<std::vector<std::string>> listBackupObjectKeys(std::stop_token token);
    // Metadata only; false when the daemon answers 404.
    virtual QCoro::Task<bool> backupObjectExists(std::string key, std::stop_token token);
    // Removes the object and confirms it is gone; an object that is already absent (404) is removed.
    virtual QCoro::Task<void> deleteBackupObject(std::string key, std::stop_token token);
    virtual QCoro::Task<std::string> downloadBackupObject(std::string key, std::stop_token token);
    // None when the usage could not be read.
    virtual QCoro::Task<std::optional<BackupEngineBucketUsage>> backupBucketUsage(std::stop_token token);
    // Drops the daemon's local metadata of every object of the bucket except the kept keys.
    virtual QCoro::Task<void> cleanLocalObjectMetadata(std::vector<std::string> keptKeys, std::string bucket,
                                                       std::string displayName, std::stop_token token);
    virtual QCoro::Task<void> flushCompletedPackedSlabs(std::string bucket, std::string keyPrefix,
                                                        bool activeCommitWait, double timeoutSeconds,
                                                        std::stop_token token);

    // ---- Zira, recovery checkpoints and compaction ----
    // Throws unless the shared Zira state is reconciled.
    virtual void requireReconciledWarpState(const std::string& operationName);
    virtual std::set<std::string> warpReferencedBackupPayloadKeys();
    // The backup-bucket keys the authenticated recovery bundles protect; throws when that cannot be
    // proved (the newest checkpoint awaits confirmation, no bundle authenticates).
    virtual QCoro::Task<std::set<std::string>> authenticateRecoveryProtectionForCleanup(std::stop_token token);
    virtual QCoro::Task<std::vector<std::string>> listRecoveryBundleKeys(std::stop_token token);
    // The backup-namespace keys an unfinished compaction still owns.
    virtual std::set<std::string> compactionProtectedObjectKeys();
    virtual QCoro::Task<bool> refreshRecoveryBundleInventory(bool reportsFailure, bool afterRelaunch,
                                                             std::stop_token token);
    virtual QCoro::Task<void> refreshRecoveryCheckpointStatus(std::stop_token token);

    // ---- Work of a run that lands apart ----
    // Deletes the build's uploaded parts that nothing else references; never throws. Default: deletes
    // nothing (the discard has recorded those pieces for the deferred deletion before it got here).
    virtual QCoro::Task<void> cleanupInterruptedMultipartBuild(BackupEngineMultipartBuildState build,
                                                               std::set<std::string> extraProtectedKeys,
                                                               std::stop_token token);
    // Removes the provisional manifest object of an interrupted publication and its staging copy.
    virtual QCoro::Task<void> removeProvisionalManifest(std::string key, std::stop_token token);
    virtual QCoro::Task<void> resumeInterruptedBackupQueue(std::stop_token token);
};

// The daemon half through the process's daemon service; the other subsystems keep their defaults
// until they land.
class RenterdStartupEnvironment : public BackupEngineStartupEnvironment {
public:
    RenterdStartupEnvironment(RenterdService& service, TessellariumOwnerMutationFreezeGate& freezeGate)
        : service_(service), freezeGate_(freezeGate)
    {
    }

    BackupEngineStartupDaemonFigures daemonFigures() override;
    bool mayRefreshLiveState() override;
    QCoro::Task<void> refreshLiveState(std::stop_token token) override;
    QCoro::Task<bool> waitForRenterdChainReady(std::stop_token token) override;
    QCoro::Task<void> recoverForBackupObjectRead(std::stop_token token) override;
    QCoro::Task<void> ensureBackupBucket(std::stop_token token) override;
    QCoro::Task<std::vector<std::string>> listBackupObjectKeys(std::stop_token token) override;
    QCoro::Task<bool> backupObjectExists(std::string key, std::stop_token token) override;
    QCoro::Task<void> deleteBackupObject(std::string key, std::stop_token token) override;
    QCoro::Task<std::string> downloadBackupObject(std::string key, std::stop_token token) override;
    QCoro::Task<std::optional<BackupEngineBucketUsage>> backupBucketUsage(std::stop_token token) override;
    // The daemon-database edit (the daemon is stopped and restarted around it). Every object the
    // backup bucket lists when the edit begins keeps its rows besides the given ones, and so does every
    // row written after that, so an object stored after the caller's listing loses nothing; with no
    // object to keep at all, every row of the bucket is removed.
    QCoro::Task<void> cleanLocalObjectMetadata(std::vector<std::string> keptObjectKeys, std::string bucket,
                                               std::string label, std::stop_token token) override;
    QCoro::Task<void> flushCompletedPackedSlabs(std::string bucket, std::string keyPrefix, bool activeCommitWait,
                                                double timeoutSeconds, std::stop_token token) override;
    // The staging copy first, then the final object; one that is already gone counts as removed.
    QCoro::Task<void> removeProvisionalManifest(std::string key, std::stop_token token) override;

protected:
    RenterdService& service_;
    TessellariumOwnerMutationFreezeGate& freezeGate_;
};

// The program's start-up environment: the daemon half above, and for the subsystems this build has in
// their least form the answer each one gives. Zira keeps no saved state and no manifests, so it is
// reconciled and references nothing; an unfinished compaction journal protects the keys of both sides
// of its plans. The recovery bundle inventory, the cleanup's recovery protection and the bundle listing
// are the engine's recovery checkpoints' when they are given; without them the inventory is skipped
// with one activity-log line per launch and every step that needs recovery protection refuses (it
// deletes nothing). Abandoned multipart uploads go
// through the engine's own cleanup, which defers while the recovery protection cannot be proved.
class RenterdLaunchStartupEnvironment final : public RenterdStartupEnvironment {
public:
    // What the program's start-up environment needs of the engine.
    struct EngineNeeds {
        // The compaction journal as the engine holds it.
        std::function<const std::optional<BackupEngineCompactionJournalState>&()> compactionJournalState;
        // The engine's local manifest index, read again from its cache: the manifest keys.
        std::function<QCoro::Task<std::vector<std::string>>()> loadLocalManifestIndex;
        // The engine's cleanup of one abandoned build over the given services.
        std::function<QCoro::Task<std::set<std::string>>(const BackupEngineMultipartCleanupServices& services,
                                                         BackupEngineMultipartBuildState build,
                                                         std::set<std::string> extraReferencedKeys)>
            cleanUpInterruptedMultipartParts;
        // Resumes the upload queue of the pending snapshot the engine holds; nothing without one.
        std::function<void()> resumeInterruptedBackupQueue;
    };

    RenterdLaunchStartupEnvironment(RenterdService& service, TessellariumOwnerMutationFreezeGate& freezeGate,
                                    EngineNeeds engine)
        : RenterdStartupEnvironment(service, freezeGate), engine_(std::move(engine))
    {
    }

    // The engine's recovery checkpoints, held weakly: the engine may be handed other runs meanwhile.
    std::weak_ptr<BackupEngineRecoveryCheckpoints> recoveryCheckpoints;
    // Zira's reconciliation check and the Backup payloads its visible manifests name, installed once
    // the Zira controller exists; until then the check passes and Zira names nothing.
    std::function<void(const std::string& operationName)> reconciledWarpStateCheck;
    std::function<std::set<std::string>()> warpReferencedBackupPayloadKeysReader;

    void requireReconciledWarpState(const std::string& operationName) override;
    std::set<std::string> warpReferencedBackupPayloadKeys() override;
    std::set<std::string> compactionProtectedObjectKeys() override;
    QCoro::Task<bool> refreshRecoveryBundleInventory(bool reportsFailure, bool afterRelaunch,
                                                     std::stop_token token) override;
    // The checkpoints' status refresh from the journal, the bundles and the wallet, without the full
    // authentication of the retained bundles; without checkpoints nothing is refreshed.
    QCoro::Task<void> refreshRecoveryCheckpointStatus(std::stop_token token) override;
    // The checkpoints' cleanup preflight and bundle listing; without them both refuse.
    QCoro::Task<std::set<std::string>>
    authenticateRecoveryProtectionForCleanup(std::stop_token token) override;
    QCoro::Task<std::vector<std::string>> listRecoveryBundleKeys(std::stop_token token) override;
    QCoro::Task<void> cleanupInterruptedMultipartBuild(BackupEngineMultipartBuildState build,
                                                       std::set<std::string> extraProtectedKeys,
                                                       std::stop_token token) override;
    // The run-journal transition put off while the owner freeze preserved the journals: the held
    // pending snapshot resumes its queue now, so the deferred replay is carried out, not dropped.
    QCoro::Task<void> resumeInterruptedBackupQueue(std::stop_token token) override;

private:
    EngineNeeds engine_;
    bool toldInventorySkipped_ = false;
};

} // namespace tess
