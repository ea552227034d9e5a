#pragma once

#include "core/runtime/Published.h"
#include "warp-shared/TessellariumWarpSharedHandoff.h"

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <qcoro/qcorotask.h>

namespace tess {

// The step a Zira action shows, and why a Zira request was refused.
enum class TessellariumWarpPresentationStage {
    idle,
    preparing,
    uploading,
    verifying,
    recoveryCheckpoint,
    securingRemoteData,
    replacingLocalFolder,
    restoring,
    opening,
    cleaning,
    cacheMaintenance,
    completed,
    blocked,
    failed
};
enum class TessellariumWarpRequestBlockReason { invalidFolder, tooManyFolders, currentWarp, unownedWarpData };

struct TessellariumWarpRuntimeState {
    bool isRunning = false;
    // Warping, restoring and cache upkeep are not built yet: the controller never sets the three flags,
    // so Zira reads as idle. A Finder request it declines for its size shows as blocked, with its reason.
    bool isWarping = false;
    bool isRestoring = false;
    bool isMaintainingCache = false;
    TessellariumWarpPresentationStage presentationStage = TessellariumWarpPresentationStage::idle;
    std::optional<TessellariumWarpRequestBlockReason> requestBlockReason;
    // The running warp's or restore's progress; none while nothing runs.
    std::optional<double> currentProgressFraction;
    int currentProcessedFileCount = 0;
    int currentTotalFileCount = 0;
    std::string statusDescription = "Zira is not available yet.";
    std::optional<std::string> fileProviderDomainStatus;
    std::optional<std::string> lastErrorDescription;
    std::vector<std::string> knownWarpedFolders;
    bool operator==(const TessellariumWarpRuntimeState&) const = default;
};

// What a warped folder's manifest says of it: where it is kept and which folder it holds.
struct TessellariumWarpManifest {
    std::string manifestKey;
    std::string folderPath;
    bool operator==(const TessellariumWarpManifest&) const = default;
};

struct TessellariumWarpCacheMaintenanceReport {
    int examinedCount = 0;
    bool operator==(const TessellariumWarpCacheMaintenanceReport&) const = default;
};

// The Zira controller in its least form. Warping, restoring and downloading are not built yet, so a
// Finder handoff request is checked, read and then declined with an activity-log entry; the File
// Provider and cache entry points find nothing to do. Main thread only.
class TessellariumWarpController {
public:
    using Log =
        std::function<void(const std::string& source, const std::string& kind, const std::string& message)>;

    static TessellariumWarpController& shared();

    // warpRoot: the shared Zira folder; log: the activity log.
    TessellariumWarpController(std::function<std::filesystem::path()> warpRoot, Log log);

    Published<TessellariumWarpRuntimeState> runtimeState;
    // Every request read from a trusted handoff file, in the order they were handled.
    Published<std::vector<TessellariumFinderHandoffRequest>> receivedFinderHandoffRequests;

    // Handles every queued request file: a trusted file is read, a request of more than 25 paths is
    // declined, any other request is declined because Zira is not available yet; both are removed. An
    // unreadable own file is moved aside; a file that cannot be trusted is left where it is and logged
    // once. Never throws.
    QCoro::Task<void> processFinderHandoffRequests();
    void applyFileProviderMaterializationState();
    void requestFileProviderDomainRegistration();
    bool didRequestFileProviderRegistration() const { return didRequestFileProviderRegistration_; }
    void scheduleRemoteDestructionMaintenance(std::chrono::system_clock::time_point now,
                                              double defaultDelaySeconds);
    double materializedCacheMaintenanceDelay(bool afterRun, std::chrono::system_clock::time_point now) const;
    QCoro::Task<TessellariumWarpCacheMaintenanceReport>
    runMaterializedCacheMaintenance(int maximumDueRecords, std::optional<std::string> warpIdentifier,
                                    std::optional<std::string> relativePath, bool isBackgroundMaintenance,
                                    double cacheAgeSeconds);
    // Warps a folder and returns its manifest once it is warped. Warping is not built in this form, so
    // the folder is left exactly as it is and the request refused: stageFailed "Zira", "Another Zira
    // operation is already running." while one runs, otherwise "Zira is not available yet: ...".
    QCoro::Task<TessellariumWarpManifest> warpFolder(std::filesystem::path folder);
    std::vector<std::string> refreshKnownWarpedFolders();
    QCoro::Task<std::vector<std::string>> knownWarpedFolders();

    std::filesystem::path warpRoot() const { return warpRoot_(); }

private:
    void handleRequestFile(const std::filesystem::path& file);
    void log(const std::string& kind, const std::string& message) const;

    std::function<std::filesystem::path()> warpRoot_;
    Log log_;
    bool didRequestFileProviderRegistration_ = false;
    std::set<std::string> reportedUntrustedFiles_;
};

} // namespace tess
