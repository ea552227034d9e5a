#pragma once

#include "engine/model/BackupEngineSnapshotManifest.h"

#include <optional>
#include <set>
#include <string>

namespace tess {

// The snapshot the restore browser has loaded: its manifest and the entry paths a restore may name.
// The browser's published values (tree, rows, summaries) live on the controller; this is what it keeps
// for itself.
class BackupEngineLoadedBrowserSnapshot {
public:
    const std::optional<BackupEngineSnapshotManifest>& manifest() const { return manifest_; }
    // Sorted, so that the paths inside a chosen folder follow it as one run.
    const std::set<std::string>& restorableEntryPaths() const { return restorableEntryPaths_; }

    void load(BackupEngineSnapshotManifest manifest, std::set<std::string> restorableEntryPaths)
    {
        manifest_ = std::move(manifest);
        restorableEntryPaths_ = std::move(restorableEntryPaths);
    }
    void clear()
    {
        manifest_.reset();
        restorableEntryPaths_.clear();
    }

private:
    std::optional<BackupEngineSnapshotManifest> manifest_;
    std::set<std::string> restorableEntryPaths_;
};

} // namespace tess
