#pragma once

#include "core/BackupEngineError.h"
#include "core/TessellariumOperationGate.h"
#include "core/runtime/Published.h"
#include "engine/controller/BackupEngineLiveState.h"
#include "engine/model/BackupEngineSharedManifest.h"
#include "engine/model/BackupEngineSnapshotManifest.h"
#include "engine/runs/BackupEngineRunsEnvironment.h"

#include <qcoro/qcorotask.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

namespace tess {

class BackupEngineCompactionJournal;
class BackupEngineManifestIndex;
class BackupEnginePendingSnapshot;
class BackupEngineRetentionPolicyStore;
class BackupEngineSnapshotDeletionQueue;
class BackupEngineStartupEnvironment;
class TessellariumOwnerMutationFreezeGate;
class TessellariumMaintenanceCoordinator;

// What one retention pass kept, deleted and failed to delete. Order matters: keys are listed as they
// were deleted.
struct BackupEngineRetentionReport {
    std::vector<std::string> keptManifestKeys;
    std::vector<std::string> deletedManifestKeys;
    std::vector<std::string> deletedPayloadKeys;
    std::vector<std::string> deletedOtherObjectKeys;
    std::vector<std::string> failedManifestDeletes;
    std::vector<std::string> failedPayloadDeletes;
    std::vector<std::string> failedOtherObjectDeletes;
    bool operator==(const BackupEngineRetentionReport&) const = default;
};

// What retention needs beyond the engine and its start-up environment (which lists, deletes with a
// confirmation that the object is gone, and proves recovery protection). Defaults are the safe answer.
struct BackupEngineRetentionServices {
    // Protects the cleanup's result with a fresh recovery checkpoint. Default: none, and a pass then
    // defers before it deletes anything, since no checkpoint could follow what it removed.
    std::function<QCoro::Task<void>(std::string reason)> refreshSeedRecoveryCheckpoint;
    // Writes the pass's cost line; default: none.
    std::function<QCoro::Task<void>(std::string label, bool failed)> logStorageCostSnapshot;
    // Asks for a live-state refresh without waiting; default: none.
    std::function<void()> requestLiveStateRefresh;
};

// Applies the user's retention preset to the published snapshots: the background run with its
// refusals and safe deferrals, and the deletion pass that never removes what a kept snapshot, Zira, a
// recovery bundle, an unfinished compaction, the pending snapshot or a multipart build still names.
class BackupEngineRetention {
public:
    static constexpr const char* kRunTitle = "Running Backup retention";
    static constexpr const char* kApplyTitle = "Applying Backup retention";

    // What retention needs of the engine: the manifest cache and index it prunes, what the pending
    // snapshot, multipart builds, compaction and the deletion queue still hold, the live state and failure
    // record it reports in, the jobs it schedules, and the start-up environment that lists, deletes and
    // proves recovery protection.
    struct Needs {
        // Throws stageFailed when there is no Application Support folder.
        std::function<std::filesystem::path()> engineDirectoryURL;
        const Published<BackupEngineLiveState>& liveState;
        std::function<void(const std::function<void(BackupEngineLiveState&)>& change)> changeLiveState;
        std::function<void()> refreshLastErrorPresentation;
        std::function<void(const std::string& message, bool isAutomatic)> recordOperationFailure;
        // Throws stageFailed while any saved state is recorded unsafe.
        std::function<void(const std::string& operationName)> requirePersistedStateSafe;
        const BackupEngineManifestIndex& manifestIndex;
        std::function<std::vector<BackupEngineSnapshotSummary>()> currentSnapshotSummaries;
        BackupEngineCachedManifestReader sharedCachedManifest;
        std::function<void(const std::string& manifestKey)> removeCachedManifest;
        std::function<void()> reloadLocalManifestIndex;
        std::function<QCoro::Task<std::vector<std::string>>()> loadLocalManifestIndex;
        std::function<std::set<std::string>(const std::set<std::string>& manifestKeys)>
            payloadKeysReferencedByManifests;
        const BackupEnginePendingSnapshot& pendingSnapshot;
        std::function<std::set<std::string>()> multipartReferencedPayloadKeys;
        const BackupEngineCompactionJournal& compactionJournal;
        const BackupEngineSnapshotDeletionQueue& snapshotDeletionQueue;
        std::function<QCoro::Task<void>()> waitForPendingSnapshotStartupTasks;
        std::function<void(double delaySeconds, bool useJournalDelay)> scheduleDeferredCompactionResume;
        std::function<void(double delaySeconds)> schedulePendingSnapshotDeletionMaintenance;
        std::function<void(double delaySeconds)> scheduleRecoveryAndRetentionMaintenance;
        std::function<std::shared_ptr<BackupEngineStartupEnvironment>()> startupEnvironment;
    };

    BackupEngineRetention(Needs needs, TessellariumOperationGate& gate,
                          BackupEngineRetentionPolicyStore& policyStore,
                          TessellariumOwnerMutationFreezeGate& freezeGate,
                          TessellariumMaintenanceCoordinator& coordinator,
                          BackupEngineRetentionServices services = {});

    QCoro::Task<BackupEngineRetentionReport> runBackupRetention(std::int64_t stepNumber, std::int64_t stepCount,
                                                                bool isBackgroundMaintenance,
                                                                std::stop_token token = {});
    QCoro::Task<BackupEngineRetentionReport> applyRetention(std::string latestManifestKey, std::stop_token token = {});

private:
    void requireNotFrozen() const;
    void requireReadablePolicy() const;
    void tell(const std::string& message);
    void setGateTexts(const std::string& text);
    std::vector<std::string> sortedCachedManifestNames() const;
    QCoro::Task<void> costLine(std::string label, bool failed);
    QCoro::Task<BackupEngineRetentionReport> deferForCompaction();
    QCoro::Task<BackupEngineRetentionReport> runHoldingGate(std::int64_t stepNumber, std::int64_t stepCount,
                                                            std::stop_token token);

    Needs engine_;
    TessellariumOperationGate& gate_;
    BackupEngineRetentionPolicyStore& policyStore_;
    TessellariumOwnerMutationFreezeGate& freezeGate_;
    TessellariumMaintenanceCoordinator& coordinator_;
    BackupEngineRetentionServices services_;
};

// The backup retention step of the recovery-and-retention maintenance job: one background retention
// pass at its place in the job's plan. True when deletions failed; a refusal or failure is thrown to the
// job, which logs it and comes back later.
BackupEngineRetentionStep makeBackupRetentionJob(BackupEngineRetention& retention);

} // namespace tess
