#pragma once

#include "core/runtime/Published.h"
#include "engine/controller/BackupEngineLiveState.h"
#include "engine/model/BackupEngineSnapshotManifest.h"
#include "engine/restore/BackupEngineSnapshotRestore.h"

#include <qcoro/qcorotask.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

// The restore browser's side of the engine: the snapshot summaries and the installation of the local
// manifest index, the snapshot list, loading one snapshot, the selection and the restore action.
namespace tess {

class BackupEngineBrowserState;
class BackupEngineLoadedBrowserSnapshot;
class BackupEngineManifestIndex;
class BackupEngineSnapshotDeletionQueue;
class BackupEngineSnapshotListing;
class RenterdService;
class TessellariumOperationGate;

BackupEngineSnapshotSummary
makeSnapshotSummary(const std::string& manifestKey, const BackupEngineSnapshotManifest& manifest,
                    const std::map<std::string, BackupEngineDeletedFileRecoveryInfo>& deletedFileInfoByKey);
// Earlier createdAt first; equal dates by key.
bool snapshotPrecedesChronologically(const std::pair<const std::string, BackupEngineSnapshotManifest>& a,
                                     const std::pair<const std::string, BackupEngineSnapshotManifest>& b);
// Newest createdAt first, equal dates by key descending.
void sortSnapshotSummaries(std::vector<BackupEngineSnapshotSummary>& summaries);


// What the browser needs of subsystems not built yet. Defaults: automatic transfers are blocked (so
// the daemon is never contacted and the cached snapshots are shown), and without a daemon nothing is
// listed or downloaded ("not available").
struct BackupEngineRestoreBrowserServices {
    RenterdService* renterd = nullptr;
    std::function<bool()> blocksAutomaticTransfers;
};

class BackupEngineRestoreBrowser {
public:
    // What the browser needs of the engine: the published state it shows and changes, the snapshot
    // listing that keeps its status, the manifest index and cache it reads and fills.
    struct Needs {
        const Published<BackupEngineLiveState>& liveState;
        std::function<void(BackupEngineLiveState)> publishLiveState;
        const Published<std::vector<BackupEngineSnapshotSummary>>& snapshotSummaries;
        std::function<void(std::vector<BackupEngineSnapshotSummary>)> publishSnapshotSummaries;
        const Published<std::optional<BackupEngineSnapshotSummary>>& loadedManifestSummary;
        std::function<void(std::optional<BackupEngineSnapshotSummary>)> publishLoadedManifestSummary;
        BackupEngineBrowserState& browser;
        BackupEngineSnapshotListing& listing;
        BackupEngineLoadedBrowserSnapshot& loadedBrowserSnapshot;
        const BackupEngineManifestIndex& manifestIndex;
        const BackupEngineSnapshotDeletionQueue& deletionQueue;
        // The index's summaries, re-read from the cache first when the index is stale.
        std::function<std::vector<BackupEngineSnapshotSummary>()> currentSnapshotSummaries;
        // The manifest cache brought in step with the backup bucket.
        std::function<QCoro::Task<std::vector<std::string>>()> loadLocalManifestIndex;
        std::function<std::filesystem::path()> manifestCacheDirectory;
        std::function<void(std::span<const std::uint8_t> encodedManifest, const std::string& manifestKey)>
            writeCachedManifest;
    };

    BackupEngineRestoreBrowser(Needs needs, TessellariumOperationGate& gate,
                               BackupEngineSnapshotRestore& restore,
                               BackupEngineRestoreBrowserServices services);
    ~BackupEngineRestoreBrowser();

    // The summaries the browser may offer, re-read from the cache first when the index is stale.
    std::vector<BackupEngineSnapshotSummary> browserSnapshotSummaries();
    QCoro::Task<void> refreshBrowserSnapshots();
    QCoro::Task<void> loadBrowserSnapshot(std::string manifestKey);
    bool canDeleteBrowserSnapshot() const;
    std::map<std::string, std::vector<std::string>> browserSearchEntryPathsByManifestKey() const;

    void updateBrowserSelection(const std::vector<std::string>& chosenPaths);
    void expandBrowserDirectory(const std::string& path);
    void collapseBrowserDirectory(const std::string& path);
    void setBrowserDestinationPath(const std::optional<std::string>& text);
    // A restore of another source (a warped folder, a Common Documents restore point) is the next
    // restore: it takes the browser's last failure down, as a backup's restore does when it starts.
    void clearBrowserFailureForAnotherRestore();
    bool canRestoreSelectedBrowserItems() const;
    QCoro::Task<BackupEngineSnapshotRestoreResult> restoreSelectedBrowserItems(std::filesystem::path destination);

private:
    bool blocksAutomaticTransfers() const;
    QCoro::Task<std::vector<std::string>> synchronizeManifestCache();
    void showCachedWhilePaused(std::vector<BackupEngineSnapshotSummary> summaries, bool clearsWhenEmpty);
    void logBrowser(const std::string& message, bool isError);

    Needs needs_;
    TessellariumOperationGate& gate_;
    BackupEngineSnapshotRestore& restore_;
    BackupEngineRestoreBrowserServices services_;
    // Its coroutines touch nothing of the browser once it has ended.
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

} // namespace tess
