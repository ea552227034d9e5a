#pragma once

#include "core/TessellariumOperationGate.h"
#include "engine/runs/BackupEngineRunsEnvironment.h"

#include <qcoro/qcorotask.h>

#include <cstdint>
#include <functional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

namespace tess {

class BackupEngineController;
class BackupEngineRetentionPolicyStore;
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

    BackupEngineRetention(BackupEngineController& controller, TessellariumOperationGate& gate,
                          BackupEngineRetentionPolicyStore& policyStore, TessellariumOwnerMutationFreezeGate& freezeGate,
                          TessellariumMaintenanceCoordinator& coordinator, BackupEngineRetentionServices services = {});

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

    BackupEngineController& controller_;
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
