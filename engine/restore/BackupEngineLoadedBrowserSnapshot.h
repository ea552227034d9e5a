#pragma once

#include "engine/controller/BackupEngineSelectedPaths.h"
#include "engine/model/BackupEngineSnapshotManifest.h"
#include "platform/base/FileIdentity.h"

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tess {

// Which file a cached manifest was read from: the regular file at `file` (a link is not followed),
// none when it is missing or no such file. The cache writes a manifest's file once, by an atomic
// replace, so a file still found with the same identity holds the same bytes.
std::optional<FileIdentity> cachedManifestFileIdentity(const std::filesystem::path& file);

// The snapshot the restore browser has loaded: its manifest and the entry paths a restore may name.
// The browser's published values (tree, rows, summaries) live on the controller; this is what it keeps
// for itself.
class BackupEngineLoadedBrowserSnapshot {
public:
    // Shared with the loaded tree, which reads its entries, and with a restore that reads them.
    const std::shared_ptr<const BackupEngineSnapshotManifest>& manifest() const { return manifest_; }
    // Sorted and without repeats, so that the paths inside a chosen folder follow it as one run. A
    // selection of every path holds this list itself rather than a copy of it.
    const BackupEngineSelectedPaths& restorableEntryPaths() const { return restorableEntryPaths_; }

    // Without a manifest (the manifest index holds the same one), only the paths are kept and a
    // restore reads the manifest where it is. The paths must be sorted, without repeats.
    void load(std::shared_ptr<const BackupEngineSnapshotManifest> manifest,
              BackupEngineSelectedPaths restorableEntryPaths, std::string manifestKey = {},
              std::optional<FileIdentity> cacheFile = {})
    {
        manifest_ = std::move(manifest);
        restorableEntryPaths_ = std::move(restorableEntryPaths);
        manifestKey_ = std::move(manifestKey);
        cacheFile_ = cacheFile;
    }
    void clear()
    {
        manifest_.reset();
        restorableEntryPaths_.clear();
        manifestKey_.clear();
        cacheFile_.reset();
    }

    // The loaded manifest when it is `manifestKey`'s and `cacheFile` is still the file it was read
    // from: what a fresh read of that file would give, without reading and decoding it again.
    std::shared_ptr<const BackupEngineSnapshotManifest>
    manifestStillCachedAs(const std::string& manifestKey, const std::filesystem::path& cacheFile) const
    {
        if (!manifest_ || !cacheFile_ || manifestKey.empty() || manifestKey != manifestKey_)
            return nullptr;
        const auto now = cachedManifestFileIdentity(cacheFile);
        return now && *now == *cacheFile_ ? manifest_ : nullptr;
    }

    // The same check for a second load of the snapshot: the loaded manifest is handed over (with the
    // identity it was read under) instead of being read and decoded again, and this keeps only its
    // restorable paths until the load puts the manifest back. Nothing when the check fails.
    std::optional<std::pair<std::shared_ptr<const BackupEngineSnapshotManifest>, FileIdentity>>
    takeManifestStillCachedAs(const std::string& manifestKey, const std::filesystem::path& cacheFile)
    {
        if (manifestStillCachedAs(manifestKey, cacheFile) == nullptr)
            return std::nullopt;
        std::pair<std::shared_ptr<const BackupEngineSnapshotManifest>, FileIdentity> taken{
            std::move(manifest_), *cacheFile_};
        manifest_.reset();
        cacheFile_.reset();
        return taken;
    }

private:
    std::shared_ptr<const BackupEngineSnapshotManifest> manifest_;
    BackupEngineSelectedPaths restorableEntryPaths_;
    std::string manifestKey_;
    std::optional<FileIdentity> cacheFile_;
};

} // namespace tess
