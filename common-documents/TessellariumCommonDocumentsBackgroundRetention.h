#pragma once

// Retention of Common Documents restore points as background maintenance. Backups, status refreshes
// that find an unfinished deletion, and the first refresh of a root that holds data only ask for it:
// the maintenance job `commonDocumentsRetention` comes 30 seconds later, picks the root it works on,
// waits for 30 seconds of quiet after the last foreground operation and for the operation gate, prunes
// under `commonDocumentsMaintenance` and reports the outcome. A job that cannot start now schedules its
// kind again; one that is refused or fails asks again. Main thread only; the file work runs on the
// worker pool.

#include "common-documents/TessellariumCommonDocumentsBackupFileIO.h"
#include "common-documents/TessellariumCommonDocumentsBackupRecords.h"
#include "common-documents/TessellariumCommonDocumentsFailureRecords.h"
#include "common-documents/TessellariumCommonDocumentsStorageLocation.h"

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <qcoro/qcorotask.h>

namespace tess {

class TessellariumMaintenanceCoordinator;
class TessellariumOperationGate;

class TessellariumCommonDocumentsBackgroundRetention
    : public std::enable_shared_from_this<TessellariumCommonDocumentsBackgroundRetention> {
public:
    static constexpr double kRequestDelaySeconds = 30;
    static constexpr std::chrono::seconds kQuietTime{30};
    static constexpr std::chrono::seconds kPrivateRootRecheckDelay{90};
    static constexpr const char* kGateDetail =
        "Applying the Common Documents Backup level in the background.";
    static constexpr const char* kGateCustomerDetail = "1 of 1: Cleaning old Common Documents backups.";

    // What the program gives it: where jobs are queued, the gate, and the test harness's suspension of
    // automatic work and the retention choice's readability.
    struct ProgramNeeds {
        TessellariumMaintenanceCoordinator* coordinator = nullptr;
        TessellariumOperationGate* gate = nullptr;
        // A test harness holds automatic work back; default: never.
        std::function<bool()> isSuspendedByTestHarness;
        // The saved retention choice could not be read; default: it could.
        std::function<bool()> isRetentionPolicyUnreadable;
    };

    // What it needs of the Common Documents controller.
    struct ControllerNeeds {
        std::function<bool()> isFrozen;
        // The current storage root, created nowhere; throws when there is none.
        std::function<TessellariumCommonDocumentsResolvedStorageRoot()> resolveStorageRoot;
        std::function<std::vector<std::filesystem::path>(const std::filesystem::path& root)>
            knownStorageRoots;
        std::function<BackupEngineRetentionPolicy()> retentionPolicy;
        // The wallet seed in force, if one is stored (asked on the main thread).
        std::function<std::optional<std::string>()> seedPhrase;
        // Publishes the restore points retention kept in the root.
        std::function<void(const std::filesystem::path& root,
                           std::vector<TessellariumCommonDocumentsBackupSnapshotSummary> kept)>
            publishRetainedRestorePoints;
        // Records the retention failure (or, with none, removes it) and shows the newest failure.
        std::function<void(const std::optional<std::string>& failure)> settleRetentionFailure;
        TessellariumCommonDocumentsFailureRecords::Log log;
    };

    TessellariumCommonDocumentsBackgroundRetention(ProgramNeeds program, ControllerNeeds controller);

    // Schedules the job for the root, 30 seconds from now; false (and any pending job removed) while a
    // test harness suspends automatic work.
    bool requestBackgroundRetention(const std::filesystem::path& root);
    // The first successful refresh of a root where a known storage location exists asks for retention
    // once (not under the test hooks or the freeze); a new root asks again.
    void scheduleLaunchRetentionIfNeeded(const std::filesystem::path& root, bool rootChanged);
    // After local state was replaced: the launch check and the private-root re-check start over.
    void resetAfterLocalStateChange();

    // The job's body: chooses the target root, runs retention there and comes back once for the
    // private storage root after a start on the cloud drive fallback.
    QCoro::Task<void> runRetentionJob();
    // Prunes the root and publishes what is kept; throws, publishing nothing, when the saved retention
    // choice is unreadable or the file work fails. The caller holds the gate.
    QCoro::Task<TessellariumCommonDocumentsRetentionReport> applyRetention(std::filesystem::path root);

    const std::optional<std::filesystem::path>& deferredRetentionRootURL() const
    {
        return deferredRetentionRootURL_;
    }
    const TessellariumCommonDocumentsPrivateRootRecheckState& privateRootRecheckState() const
    {
        return privateRootRecheckState_;
    }
    bool hasScheduledLaunchRetention() const { return hasScheduledLaunchRetention_; }

private:
    using Clock = std::chrono::system_clock;

    void schedule(double delaySeconds);
    bool isSuspended() const;
    QCoro::Task<void> runBackgroundRetention(std::filesystem::path root);
    QCoro::Task<bool> anyKnownStorageRootHoldsItems(std::filesystem::path root);
    void log(TessellariumActivityLogEntryKind kind, const std::string& message) const;

    ProgramNeeds program_;
    ControllerNeeds controller_;
    std::optional<std::filesystem::path> deferredRetentionRootURL_;
    TessellariumCommonDocumentsPrivateRootRecheckState privateRootRecheckState_;
    bool hasScheduledLaunchRetention_ = false;
};

} // namespace tess
