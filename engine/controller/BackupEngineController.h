#pragma once

#include "core/BackupEngineError.h"
#include "core/runtime/Published.h"
#include "engine/controller/BackupEngineLiveState.h"
#include "engine/journals/BackupEngineCompactionJournalState.h"
#include "engine/journals/BackupEngineMultipartBuildJournal.h"
#include "engine/journals/BackupEnginePendingSnapshotState.h"
#include "engine/journals/BackupEngineRunJournalState.h"
#include "engine/journals/RecoveryJournalRecords.h"
#include "engine/model/BackupEngineSnapshotManifest.h"
#include "engine/scan/BackupEngineSourceConfiguration.h"
#include "engine/scan/BackupEngineSourceExclusions.h"
#include "engine/scan/BackupEngineSourceScan.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace tess {

class TessellariumSettingsProviding;
class TessellariumOwnerMutationFreezeGate;
class TessellariumMaintenanceCoordinator;
struct TessellariumFreshInstallationOwnerMutationAuthorization;

// What the engine core needs of subsystems that are not built yet. Each default is the safe answer:
// a boundary that cannot be opened, a capability that is refused, a source or permission that is not
// there. The composition root installs the real ones as they land.
class BackupEngineControllerEnvironment {
public:
    virtual ~BackupEngineControllerEnvironment() = default;

    // The program's own folder in Application Support; none when there is none.
    virtual std::optional<std::filesystem::path> programFolder();
    // Opens (true) or closes (false) the shared Zira write boundary under the Zira mutation locks.
    // Default: throws "The shared Zira write boundary is unavailable."
    virtual void setZiraWriteBoundaryOpen(bool open);
    virtual bool isCommonDocumentsSourceEnabled() { return false; }
    virtual bool canRunBackgroundMaintenance() { return false; }
    // Whether the persisted owner-freeze authority at the marker names this process's inherited lock.
    virtual bool ownerFreezeAuthorityMatchesInheritedLock(const std::filesystem::path&) { return false; }
    // Throws unless the capability matches the active Fresh Installation owner freeze. Default: refuses.
    virtual void verifyFreshInstallationOwnerMutationAuthorization(
        const TessellariumFreshInstallationOwnerMutationAuthorization& authorization);
    // The daemon's locally held backup bytes (buffered packed plus unfinished objects).
    virtual std::uint64_t renterdLocallyHeldBackupBytes() { return 0; }
    virtual bool isRetentionPolicyMirror() { return false; }
};

struct BackupEngineLocalManifestIndex {
    std::map<std::string, BackupEngineSnapshotManifest> manifestsByKey;
    std::vector<BackupEngineSnapshotSummary> summaries;
    std::set<std::string> referencedPayloadKeys;
    bool operator==(const BackupEngineLocalManifestIndex&) const = default;
};

struct BackupEngineStaleArtifactCleanupReport {
    std::vector<std::string> removedStagingItemPaths;
    std::vector<std::string> removedManifestCacheItemPaths;
    std::vector<std::string> removedRecoveryLabDatabaseFilePaths;
    std::vector<std::string> removedEmptyDirectoryPaths;
    std::uint64_t reclaimedBytes = 0;
    bool operator==(const BackupEngineStaleArtifactCleanupReport&) const = default;
    std::size_t pathCount() const
    {
        return removedStagingItemPaths.size() + removedManifestCacheItemPaths.size() +
               removedRecoveryLabDatabaseFilePaths.size() + removedEmptyDirectoryPaths.size();
    }
};

// The one backup engine of the process: its in-memory state, its published state, its engine
// directory and the launch load of everything an earlier run left behind. Main thread only.
class BackupEngineController {
public:
    static constexpr const char* kLogSource = "Backup Engine";
    static constexpr const char* kSourceExclusionDefaultsVersionKey =
        "TessellariumSourceExclusionDefaultsVersion";
    static constexpr const char* kPendingSnapshotDeletionKey =
        "TessellariumPendingSnapshotDeletionManifestKeysV1";
    static constexpr const char* kAutomaticRetryJournalKey = "TessellariumAutomaticBackupRetryJournalV1";
    static constexpr const char* kSavedConfigurationKey = "SavedBackupConfigurationData";
    static constexpr const char* kSavedSourcePathsKey = "SavedSourceDirectoryPaths";

    // The process's engine, made on first use with the shared settings store.
    static BackupEngineController& shared();

    // Runs the launch sequence. `startsSuspended` is true in a process run by a unit-test host.
    BackupEngineController(TessellariumSettingsProviding& settings,
                           std::shared_ptr<BackupEngineControllerEnvironment> environment,
                           TessellariumOwnerMutationFreezeGate& freezeGate,
                           TessellariumMaintenanceCoordinator& coordinator, bool startsSuspended = false);
    ~BackupEngineController();
    BackupEngineController(const BackupEngineController&) = delete;
    BackupEngineController& operator=(const BackupEngineController&) = delete;

    // Published state.
    Published<std::vector<BackupEngineSourceFolder>> sourceFolders;
    Published<std::map<std::string, std::chrono::system_clock::time_point>> confirmedProtectionAtBySourcePath;
    Published<BackupEngineProtectionSourceSelection> protectionSourceSelection;
    Published<BackupEngineLiveState> liveState;

    // Plain state.
    BackupEngineLocalManifestIndex localManifestIndex;
    bool localManifestIndexNeedsDiskRefresh = true;
    std::uint64_t localManifestIndexRevision = 0;
    std::optional<BackupEnginePendingSnapshotState> pendingSnapshotState;
    std::optional<BackupEngineRunJournalState> runJournalState;
    std::optional<BackupEngineCompactionJournalState> compactionJournalState;
    std::optional<BackupEngineCompactionCompletionState> compactionCompletionState;
    std::optional<TessellariumRecoveryAnchorJournal> recoveryAnchorJournalState;
    std::map<std::string, BackupEngineMultipartBuildState> multipartBuildStatesByPath;
    std::set<std::string> pendingSnapshotDeleteManifestKeys;
    std::optional<std::chrono::system_clock::time_point> pendingAutomaticBackupRetrySlotStartAt;
    std::map<BackupEnginePersistedStateSafetyFaultKind, std::string> persistedStateSafetyFaults;
    std::optional<std::string> unresolvedBackupFailureDescription;
    bool hasRecoveredDeferredQueueContinuation = false;
    std::optional<std::chrono::system_clock::time_point> firstDroppedSmallChangeObservedAt;
    bool isPreparingForApplicationTermination = false;
    bool hasDeferredPendingSnapshotRunJournalReplay = false;
    std::optional<std::uint64_t> lastObservedRenterdNetworkWaitLocalBytes;
    std::uint64_t startupPendingSnapshotRecoveryGeneration = 0;
    std::shared_ptr<BackupEngineSourceScanCancellationToken> activeSourceScanCancellationToken;
    bool isAutomaticSchedulingExplicitlySuspendedForMCPTests = false;
    BackupEngineStaleArtifactCleanupReport launchCleanupReport;

    // Folders and names.
    std::optional<std::filesystem::path> programFolderURL() const;
    // Throws stageFailed when there is no Application Support folder.
    std::filesystem::path engineDirectoryURL() const;
    std::filesystem::path ownerFreezeMarkerURL() const;

    std::set<std::string> multipartReferencedPayloadKeys() const;
    bool hasAnyBackupSource() const;
    bool isAutomaticCompactionDue() const;
    bool isProtectedLaunchAuthorizedUnderOwnerFreeze() const;
    bool isOwnerFreezeActive() const;

    // The launch sequence's steps.
    void loadOwnerFreezeAuthorityAtLaunch();
    void loadSourceConfiguration();
    std::set<std::string> loadPendingSnapshotDeletionManifestKeys();
    void loadRunJournalState();
    void loadCompactionCompletionState();
    void loadCompactionJournalState();
    void loadRecoveryAnchorJournal();
    void loadSeedRecoveryLocalInstallJournal();
    void restorePendingSnapshotStateAtLaunch();
    void loadMultipartBuildJournal();
    void restoreAutomaticBackupRetry();
    BackupEngineStaleArtifactCleanupReport removeStaleEngineArtifacts();
    void reloadLocalManifestIndex();
    void refreshAutomaticBackupSchedule();
    void scheduleDeferredCompactionResume(double delaySeconds, bool useJournalDelay);
    void scheduleRecoveryAndRetentionMaintenance(double delaySeconds);
    void schedulePendingSnapshotDeletionMaintenance(double delaySeconds);
    void startStartupPendingSnapshotRecovery(bool schedulesDeletionAfterRecovery);

    // Configuration.
    std::optional<BackupEngineConfiguration> loadSavedConfiguration();
    void rebuildSourceFoldersFromProtectionSelection();
    bool
    saveConfiguration(const BackupEngineConfiguration& configuration, bool overridesConfigurationFault,
                      const TessellariumFreshInstallationOwnerMutationAuthorization* authorization = nullptr);
    BackupEngineSourceExclusionContext makeSourceExclusionContext() const;

    // Faults and errors.
    void recordPersistedStateLoadFailure(BackupEnginePersistedStateSafetyFaultKind kind,
                                         const std::exception& error);
    void recordPersistedStateSafetyFault(BackupEnginePersistedStateSafetyFaultKind kind,
                                         const std::string& text);
    void clearPersistedStateSafetyFault(BackupEnginePersistedStateSafetyFaultKind kind);
    void refreshLastErrorPresentation();
    // Throws stageFailed "Saved backup state" while any fault is recorded.
    void requirePersistedStateSafe(const std::string& operationName) const;

    // The journal writers, each through the replacement protocol.
    void savePendingSnapshotState(const BackupEnginePendingSnapshotState& state);
    void saveRunJournalState(const BackupEngineRunJournalState& state);
    void saveMultipartBuildJournal();
    void saveCompactionJournalState(const BackupEngineCompactionJournalState& state);

    void prepareForApplicationTermination();

    // The 3-hour slot that contains the time, in the local time zone.
    static std::chrono::system_clock::time_point
    automaticBackupSlotStart(std::chrono::system_clock::time_point date);

private:
    void log(const std::string& message);
    std::optional<std::filesystem::path> journalURL(const char* name) const;
    void updateLiveState(const std::function<void(BackupEngineLiveState&)>& change);
    void applyLoadedRunJournal(const BackupEngineRunJournalState& journal);
    void scheduleAutomaticBackupRetry(std::chrono::system_clock::time_point slotStart,
                                      const std::string& reason);
    void saveAutomaticRetryJournal();
    void clearAutomaticBackupRetry();
    void clearRunJournalState(bool clearsFailure);

    TessellariumSettingsProviding& settings_;
    std::shared_ptr<BackupEngineControllerEnvironment> environment_;
    TessellariumOwnerMutationFreezeGate& freezeGate_;
    TessellariumMaintenanceCoordinator& coordinator_;
};

} // namespace tess
