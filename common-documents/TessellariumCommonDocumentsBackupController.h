#pragma once

#include "core/runtime/Published.h"

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace tess {

// Where Common Documents keeps its encrypted snapshots, or why it cannot keep them.
enum class TessellariumCommonDocumentsAvailabilityCondition {
    checking,
    appICloudStorage,
    iCloudDriveStorage,
    unavailable,
    needsICloudDrive,
    testStorage
};

struct TessellariumCommonDocumentsBackupLiveState {
    bool isSourceEnabled = false;
    TessellariumCommonDocumentsAvailabilityCondition availabilityCondition =
        TessellariumCommonDocumentsAvailabilityCondition::checking;
    bool hasLoadedSnapshotState = false;
    std::optional<std::chrono::system_clock::time_point> lastSnapshotAt;
    std::string storageStatusDescription = "Not checked.";
    // Backing up and restoring are not built yet: the controller never runs, so it never fails either.
    bool isRunningBackup = false;
    bool isRestoring = false;
    std::optional<std::string> lastErrorDescription;
    bool operator==(const TessellariumCommonDocumentsBackupLiveState&) const = default;
    // Whether snapshots can be kept now: only once a storage has been found (never while checking).
    bool isAvailable() const;
};

// The Common Documents controller in its least form: the source is never enabled, and once its storage
// is checked it is reported as unavailable (this build has no storage for it). Main thread only.
class TessellariumCommonDocumentsBackupController {
public:
    static TessellariumCommonDocumentsBackupController& shared();

    Published<TessellariumCommonDocumentsBackupLiveState> liveState;
    int storageStatusRefreshCount() const { return storageStatusRefreshCount_; }

    void refreshStorageStatus();

    // The user's Documents, Desktop and Download folders as the XDG user directories name them, those
    // that exist, in that order. None under the test hooks: a test process never takes the owner's
    // folders as sources. A folder the user directories set to the home folder itself (their way of
    // turning one off) is left out, so a scan never walks the whole home folder.
    static std::vector<std::filesystem::path> defaultSourceRoots();

private:
    int storageStatusRefreshCount_ = 0;
};

} // namespace tess
