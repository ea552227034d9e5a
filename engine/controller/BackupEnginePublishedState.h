#pragma once

#include "core/runtime/Published.h"
#include "engine/controller/BackupEngineLiveState.h"
#include "engine/model/BackupEngineSnapshotManifest.h"
#include "engine/restore/BackupEngineBrowserTree.h"
#include "engine/scan/BackupEngineSourceConfiguration.h"

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace tess {

class BackupEngineController;
class BackupEngineManifestIndex;
class BackupEngineSnapshotDeletionQueue;

// The engine's published state: windows read and subscribe here; only the engine changes it, through
// the publish functions, so every change passes one place. The engine is this state and more; code
// that only shows and follows it includes this header and reaches it through
// `backupEnginePublishedState`, never the whole engine.
class BackupEnginePublishedState {
public:
    using ConfirmedProtectionDates = std::map<std::string, std::chrono::system_clock::time_point>;

    BackupEnginePublishedState(const BackupEnginePublishedState&) = delete;
    BackupEnginePublishedState& operator=(const BackupEnginePublishedState&) = delete;

    const Published<std::vector<BackupEngineSourceFolder>>& sourceFolders() const { return sourceFolders_; }
    const Published<ConfirmedProtectionDates>& confirmedProtectionAtBySourcePath() const
    {
        return confirmedProtectionAtBySourcePath_;
    }
    const Published<BackupEngineProtectionSourceSelection>& protectionSourceSelection() const
    {
        return protectionSourceSelection_;
    }
    const Published<BackupEngineLiveState>& liveState() const { return liveState_; }
    const Published<std::vector<BackupEngineSnapshotSummary>>& backupBrowserSnapshotSummaries() const
    {
        return backupBrowserSnapshotSummaries_;
    }
    const Published<std::optional<BackupEngineSnapshotSummary>>& backupBrowserLoadedManifestSummary() const
    {
        return backupBrowserLoadedManifestSummary_;
    }
    // The browser's tree and rows: published values of their own, changed by the restore browser.
    BackupEngineBrowserState& backupBrowser() { return backupBrowser_; }
    const BackupEngineBrowserState& backupBrowser() const { return backupBrowser_; }

    // Replaces the published source folders, as the recovery lab does for the setup it restores.
    void publishSourceFolders(std::vector<BackupEngineSourceFolder> folders)
    {
        sourceFolders_.set(std::move(folders));
    }

protected:
    // The publish interface: only the engine and the components it wires change the published state.
    void changeLiveState(const std::function<void(BackupEngineLiveState&)>& change)
    {
        liveState_.update(change);
    }
    void publishLiveState(BackupEngineLiveState state) { liveState_.set(std::move(state)); }
    void publishConfirmedProtectionAtBySourcePath(ConfirmedProtectionDates dates)
    {
        confirmedProtectionAtBySourcePath_.set(std::move(dates));
    }
    void publishProtectionSourceSelection(BackupEngineProtectionSourceSelection selection)
    {
        protectionSourceSelection_.set(std::move(selection));
    }
    void publishBrowserSnapshotSummaries(std::vector<BackupEngineSnapshotSummary> summaries)
    {
        backupBrowserSnapshotSummaries_.set(std::move(summaries));
    }
    void publishBrowserLoadedManifestSummary(std::optional<BackupEngineSnapshotSummary> summary)
    {
        backupBrowserLoadedManifestSummary_.set(std::move(summary));
    }

    BackupEnginePublishedState() = default;
    ~BackupEnginePublishedState() = default;

    Published<std::vector<BackupEngineSourceFolder>> sourceFolders_;
    Published<ConfirmedProtectionDates> confirmedProtectionAtBySourcePath_;
    Published<BackupEngineProtectionSourceSelection> protectionSourceSelection_;
    Published<BackupEngineLiveState> liveState_;
    Published<std::vector<BackupEngineSnapshotSummary>> backupBrowserSnapshotSummaries_;
    Published<std::optional<BackupEngineSnapshotSummary>> backupBrowserLoadedManifestSummary_;
    BackupEngineBrowserState backupBrowser_;
};

// The engine's published state, for code that holds the engine but only reads what it publishes (and
// the restore browser's view, which folds and unfolds the browser's tree).
const BackupEnginePublishedState& backupEnginePublishedState(const BackupEngineController& engine);
BackupEnginePublishedState& backupEnginePublishedState(BackupEngineController& engine);
// Beside it, the two parts whose state the restore browser shows: the snapshots queued for deletion
// and the manifest index's summaries.
const BackupEngineSnapshotDeletionQueue&
backupEngineSnapshotDeletionQueue(const BackupEngineController& engine);
const BackupEngineManifestIndex& backupEngineManifestIndex(const BackupEngineController& engine);

} // namespace tess
