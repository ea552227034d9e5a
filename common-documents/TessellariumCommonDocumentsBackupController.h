#pragma once

#include "common-documents/TessellariumCommonDocumentsBackgroundRetention.h"
#include "common-documents/TessellariumCommonDocumentsBackupFileIO.h"
#include "common-documents/TessellariumCommonDocumentsBackupRecords.h"
#include "common-documents/TessellariumCommonDocumentsFailureRecords.h"
#include "common-documents/TessellariumCommonDocumentsStorageLocation.h"
#include "core/TessellariumActivityLogEntry.h"
#include "core/TessellariumOperationGate.h"
#include "core/runtime/Published.h"
#include "core/runtime/TaskHandle.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <qcoro/qcorotask.h>

namespace tess {

class TessellariumOwnerMutationFreezeGate;
class TessellariumSettingsProviding;

// Where Common Documents keeps its encrypted snapshots, or why it cannot keep them.
enum class TessellariumCommonDocumentsAvailabilityCondition {
    checking,
    appICloudStorage,
    iCloudDriveStorage,
    unavailable,
    needsICloudDrive,
    testStorage
};

// What the windows see of Common Documents; every change replaces the whole record.
struct TessellariumCommonDocumentsBackupLiveState {
    bool isSourceEnabled = false;
    TessellariumCommonDocumentsAvailabilityCondition availabilityCondition =
        TessellariumCommonDocumentsAvailabilityCondition::checking;
    // Whether `snapshotSummaries` reflects the current storage folder.
    bool hasLoadedSnapshotState = false;
    TessellariumCommonDocumentsBackupStorageMode storageMode = TessellariumCommonDocumentsBackupStorageMode::unavailable;
    std::optional<std::string> rootPath;
    std::string storageStatusDescription = "Checking iCloud storage.";
    bool isRunningBackup = false;
    bool isRestoring = false;
    std::string currentOperationTitle = "Common Documents";
    std::string currentOperationDetail = "Idle.";
    std::optional<double> currentProgressFraction;
    // The newest restore point's figures; they outlive a failed storage check.
    std::optional<std::string> lastSnapshotID;
    std::optional<std::chrono::system_clock::time_point> lastSnapshotAt;
    std::int64_t lastSnapshotFileCount = 0;
    std::uint64_t lastSnapshotLogicalBytes = 0;
    std::int64_t snapshotCount = 0;
    // Newest first.
    std::vector<TessellariumCommonDocumentsBackupSnapshotSummary> snapshotSummaries;
    std::optional<std::string> lastRestoreDescription;
    // The newest unresolved failure's sentence.
    std::optional<std::string> lastErrorDescription;
    bool operator==(const TessellariumCommonDocumentsBackupLiveState&) const = default;
    // Whether a storage folder is usable now: only once one has been found (never while checking).
    bool isAvailable() const;
};

// The one owner of the Common Documents protection path: where the sealed snapshots are kept, the
// backup and restore runs, and the live state the windows read. Main thread only; file work runs on
// the worker pool under each run's cancellation token.
class TessellariumCommonDocumentsBackupController final {
public:
    static constexpr std::string_view kSourceEnabledKey = "TessellariumICloudFreeBackupSourceEnabled";
    // The synced folder (a Nextcloud, ownCloud, Dropbox or Syncthing folder) the user chose in place of
    // the data root's cloud-documents container.
    static constexpr std::string_view kSyncedFolderKey = "TessellariumCommonDocumentsSyncedFolder";

    // What the controller works with. The referenced services outlive it.
    struct Needs {
        // Without settings the controller keeps its own in memory.
        TessellariumSettingsProviding* settings = nullptr;
        const TessellariumOwnerMutationFreezeGate* freezeGate = nullptr;
        TessellariumOperationGate* operationGate = nullptr;
        // Where this user's cloud storage lies, asked at every resolution (the chosen folder may change);
        // it receives the chosen synced folder, if any.
        std::function<TessellariumCommonDocumentsStoragePlaces(const std::optional<std::filesystem::path>&)>
            storagePlaces;
        std::function<std::vector<std::filesystem::path>()> defaultSources;
        TessellariumCommonDocumentsTestIsolation isolation;
        // The wallet seed in force; throws seedGenerationFailed when none is stored.
        std::function<std::string()> seedPhrase;
        // Throws the internet usage policy's refusal for the operation.
        std::function<void(const std::string& operationName)> ensureAutomaticTransfersAllowed;
        std::function<BackupEngineRetentionPolicy()> retentionPolicy;
        // One activity-log entry of the "Common Documents" source.
        TessellariumCommonDocumentsFailureRecords::Log log;
        // Asks the backup engine to rework its automatic schedule (a source came or went).
        std::function<void()> refreshAutomaticBackupSchedule;

        // The program's: the shared settings, gates, seed custody, internet policy, retention policy
        // and activity log, and this computer's cloud folder.
        static Needs standard();
    };

    // Without storage: every check finds the cloud folder unavailable, and its switch and failures are
    // kept in memory only (for shells of the windows).
    TessellariumCommonDocumentsBackupController();
    explicit TessellariumCommonDocumentsBackupController(Needs needs);
    ~TessellariumCommonDocumentsBackupController();
    TessellariumCommonDocumentsBackupController(const TessellariumCommonDocumentsBackupController&) = delete;
    TessellariumCommonDocumentsBackupController& operator=(const TessellariumCommonDocumentsBackupController&) = delete;

    // The program's controller, made with the standard needs on first use.
    static TessellariumCommonDocumentsBackupController& shared();

    Published<TessellariumCommonDocumentsBackupLiveState> liveState;
    int storageStatusRefreshCount() const { return storageStatusRefreshCount_; }

    // Finds the storage folder again without creating anything, publishes what it found and loads its
    // restore points in a task of its own. Returns at once and never fails.
    void refreshStorageStatus();
    // Switches the source on or off and keeps the choice; false when nothing changed (the owner freeze,
    // or switching on without a usable cloud folder).
    bool setSourceEnabled(bool wanted);
    // Stops running work and rebuilds the live state after local state was replaced.
    void reloadAfterLocalStateChange();
    // Stops a running backup at the user's request.
    void pauseBackup();
    // Stops a running backup or restore because internet use became blocked.
    void stopForBlockedInternet();

    // The synced folder the user chose, if any; choosing one (or none) checks the storage again.
    std::optional<std::filesystem::path> chosenSyncedFolder() const;
    bool setChosenSyncedFolder(const std::optional<std::filesystem::path>& folder);
    // Installed by the composition root once the engine exists.
    void setAutomaticBackupScheduleRefresh(std::function<void()> refresh);

    TessellariumCommonDocumentsResolvedStorageRoot resolveStorageRoot(bool create) const;
    std::vector<std::filesystem::path> resolveSourceRoots(const std::filesystem::path& storageRoot) const;
    static bool canRunWithSourceRoots(const std::optional<std::vector<std::filesystem::path>>& roots);

    // One snapshot of the sources into the storage folder: a new payload for each document the newest
    // snapshot does not hold, the others pointing at its payloads, then the manifest. Publishes the
    // restore point and returns the report, or publishes nothing, sweeps what it wrote and throws.
    QCoro::Task<TessellariumCommonDocumentsBackupReport> createSnapshot();
    // Restores the snapshot's documents (or those at or under the selected paths) below `destination`,
    // each at its full recorded path; never writes over an existing item.
    QCoro::Task<TessellariumCommonDocumentsRestoreReport>
    restoreSnapshot(std::string snapshotID, std::optional<std::vector<std::string>> selectedPaths,
                    std::filesystem::path destination);

    // Deletes one snapshot through a deletion journal, keeping the payloads other snapshots share, and
    // publishes the restore points that remain.
    QCoro::Task<TessellariumCommonDocumentsBackupDeleteReport> deleteSnapshot(std::string snapshotID);
    // Reads the restore points again with the retention policy now in force and publishes them; a
    // failure goes only to the caller.
    QCoro::Task<void> reloadSnapshotSummaries();
    // The documents' paths of each published restore point still stored; empty when they cannot be read.
    QCoro::Task<std::map<std::string, std::vector<std::string>>> publishedSnapshotIDs();
    // Where a snapshot's manifest lies in the storage folder; "Invalid Common Documents snapshot ID." for
    // an identifier that could name anything else.
    static std::filesystem::path manifestURL(const std::filesystem::path& root, std::string_view snapshotID);
    // A manifest file's sealed bytes, opened with the seed in force and decoded with every check of the
    // format (what the restore browser shows of a restore point).
    TessellariumCommonDocumentsBackupManifest loadManifest(std::span<const std::uint8_t> sealed) const;

    // After a failed run: removes the payload files no manifest and no deletion journal names, and logs
    // what it did. Never fails.
    QCoro::Task<void> cleanUpAfterInterruptedBackup(std::optional<std::filesystem::path> storageRoot);

    const TessellariumCommonDocumentsFailureRecords& failureRecords() const { return *failures_; }
    const std::optional<TessellariumCommonDocumentsBackupStorageLayoutInspection>& cachedStorageLayoutInspection() const
    {
        return cachedStorageLayoutInspection_;
    }

    // The user's Documents, Desktop and Download folders as the XDG user directories name them, those
    // that exist, in that order. None under the test hooks: a test process never takes the owner's
    // folders as sources. A folder the user directories set to the home folder itself (their way of
    // turning one off) is left out, so a scan never walks the whole home folder.
    static std::vector<std::filesystem::path> defaultSourceRoots();

private:
    TessellariumCommonDocumentsStorageLocation location() const;
    bool isFrozen() const;
    void publish(const std::function<void(TessellariumCommonDocumentsBackupLiveState&)>& change);
    void log(TessellariumActivityLogEntryKind kind, const std::string& message) const;
    void mirrorIntoGate(TessellariumOperationKind kind, const std::string& detail);
    void storeSourceEnabled(bool enabled);
    bool storedSourceEnabled() const;
    std::optional<std::string> seedIfStored() const;
    QCoro::Task<void> loadSnapshotState(std::filesystem::path root, std::stop_token stop);
    void invalidateStorageLayoutInspection();
    void scheduleStorageLayoutInspection(const std::filesystem::path& root);

    std::unique_ptr<TessellariumSettingsProviding> ownSettings_;
    Needs needs_;
    std::unique_ptr<TessellariumCommonDocumentsFailureRecords> failures_;
    CommonDocumentsCancellation activeBackupCancellationToken_;
    CommonDocumentsCancellation activeRestoreCancellationToken_;
    TaskHandle<void> statusRefreshTask_;
    TaskHandle<void> storageLayoutInspectionTask_;
    std::optional<TessellariumCommonDocumentsBackupStorageLayoutInspection> cachedStorageLayoutInspection_;
    int storageStatusRefreshCount_ = 0;

public:
    // ---- Background retention and the move into private storage

    // Installed by the program's composition; until then no retention is ever scheduled.
    void installBackgroundRetention(TessellariumCommonDocumentsBackgroundRetention::ProgramNeeds program);
    TessellariumCommonDocumentsBackgroundRetention* backgroundRetention() const
    {
        return backgroundRetention_.get();
    }
    // Schedules the background retention job for the root; false when nothing was scheduled.
    bool requestBackgroundRetention(const std::filesystem::path& root);
    // Copies every manifest and payload the cloud drive root holds, and the destination lacks, into the
    // container's storage folder a backup has just created; the originals stay until the cleanup of
    // unprotected storage finds their exact copies. Never fails: problems are logged and the object
    // concerned waits for a later backup.
    void importFallbackObjectsIntoPrivateStorage(const std::filesystem::path& destinationRoot) const;

private:
    std::shared_ptr<TessellariumCommonDocumentsBackgroundRetention> backgroundRetention_;
};

} // namespace tess
