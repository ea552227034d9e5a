#pragma once

#include "core/runtime/Published.h"
#include "core/runtime/TaskHandle.h"
#include "engine/model/TessellariumRecoveryEncodedRecords.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <qcoro/qcorotask.h>

namespace tess {

class TessellariumSettingsProviding;

struct TessellariumRecoveryLabLiveState {
    bool isRunning = false;
    std::string statusDescription = "Recovery Lab is idle.";
    std::optional<std::string> lastErrorDescription;
    std::int64_t archiveCount = 0;
    std::optional<std::string> latestArchivePath;
    std::optional<std::chrono::system_clock::time_point> latestArchiveCreatedAt;
    std::optional<std::string> latestArchivedSeedPath;
    bool activeSeedExists = false;
    std::optional<std::string> activeSeedFingerprint;
    bool didFinishActiveSeedLookup = false;
    bool activeConsensusKept = false;
    bool hasPendingConsensusTransitionRecovery = false;
    std::optional<std::string> preparedDataRootPath;
    std::optional<std::string> preparedBackupSourcePath;
    std::optional<std::string> preparedWarpSourcePath;
    std::int64_t lastPreparedRecoveryGeneration = 0;
    std::int64_t lastSeedDryRunGeneration = 0;
    std::int64_t lastSeedDryRunManifestCount = 0;
    std::int64_t lastSeedRecoveryBundleVersion = 0;
    bool lastSeedRecoveryRestoredAppConfiguration = false;
    bool operator==(const TessellariumRecoveryLabLiveState&) const = default;
};

// Whether a wallet seed is active and which one, without the seed itself.
struct TessellariumRecoveryLabSeedIdentity {
    bool exists = false;
    // The first 12 characters of the seed's fingerprint.
    std::optional<std::string> fingerprint;
    bool operator==(const TessellariumRecoveryLabSeedIdentity&) const = default;
};

// Where the Recovery Lab finds the program's files and seed, and where it reports. Every member left
// empty takes the process-wide default.
struct TessellariumRecoveryLabEnvironment {
    // The program's Application Support folder (the one that holds "Renterd"); none when there is none.
    std::function<std::optional<std::filesystem::path>()> programFolder;
    // The active wallet seed phrase, or none; may throw. Called off the main thread. Default: under an
    // owner freeze straight from the keychain under the seed lock (nothing migrated or written),
    // otherwise through the seed cache.
    std::function<std::optional<std::string>()> readActiveWalletSeedPhrase;
    // One activity-log line (source, kind "action" or "error", message). Default: the program's log.
    std::function<void(const std::string& source, const std::string& kind, const std::string& message)>
        appendActivityLogEntry;
};

// The Recovery Lab and Fresh Installation controller. Construction publishes a defined idle state,
// the archive summary and (a little later) the active seed's identity, and starts the recovery of a
// setup transition that a previous run left unfinished. No archive or Fresh Installation operation
// exists yet. Main thread only.
class TessellariumRecoveryLabController {
public:
    static constexpr const char* kLogSource = "Recovery Lab";
    static constexpr const char* kArchivesFolderName = "RecoveryLabArchives";
    static constexpr const char* kArchiveManifestFileName = "TessellariumRecoveryLabArchive.json";
    static constexpr const char* kConsensusTransitionJournalFileName = "RecoveryLabConsensusTransition.json";
    static constexpr const char* kSetupRollbackJournalFileName = "RecoveryLabArchiveTransaction.json";
    static constexpr const char* kUnrecoverableTransitionMessage =
        "An interrupted Recovery Lab setup transition was found, but this version of Tessellarium cannot "
        "recover it. Its files were left exactly as they are.";

    // Made on first use with the program's own folders and the shared settings store.
    static TessellariumRecoveryLabController& shared();

    // Never throws. Cancels its tasks when destroyed.
    TessellariumRecoveryLabController(TessellariumSettingsProviding& settings,
                                      TessellariumRecoveryLabEnvironment environment = {});
    ~TessellariumRecoveryLabController();
    TessellariumRecoveryLabController(const TessellariumRecoveryLabController&) = delete;
    TessellariumRecoveryLabController& operator=(const TessellariumRecoveryLabController&) = delete;

    Published<TessellariumRecoveryLabLiveState> liveState;

    // A test hook of the seed-recovery test surfaces.
    bool forceNoConfirmedRecoveryAnchorOnceForMCPTests = false;

    // Publishes the archive summary at once and restarts the lookup of the active seed, whose answer
    // replaces that of any lookup still running.
    void refreshSeedAndSavedSetups();

    // The valid saved-setup manifests in the archives folder, in listing order; never throws.
    std::vector<TessellariumRecoveryLabArchiveManifest> listArchiveManifests();

    // The launch step for an interrupted setup transition. This build cannot finish or roll one back,
    // so it touches no file: it reports the transition as pending and says so.
    QCoro::Task<void> recoverInterruptedSetupTransition();

    // The transition recovery started at construction, if a journal was found (for tests and shutdown).
    const TaskHandle<void>& interruptedTransitionRecoveryTask() const { return transitionRecoveryTask_; }

private:
    std::optional<std::filesystem::path> programFolder() const;
    std::optional<std::filesystem::path> archivesDirectory() const;
    bool consensusTransitionJournalExists() const;
    bool setupRollbackJournalExists(bool createsProgramFolder) const;
    void refreshArchiveSummary();
    void publishActiveSeedIdentity(const TessellariumRecoveryLabSeedIdentity& identity);
    template <class Change> void update(Change change);

    TessellariumSettingsProviding& userDefaults_;
    TessellariumRecoveryLabEnvironment environment_;
    TaskHandle<void> activeSeedRefreshTask_;
    TaskHandle<void> transitionRecoveryTask_;
};

} // namespace tess
