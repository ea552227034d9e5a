#pragma once

#include "engine/model/BackupEngineSnapshotManifest.h"

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>

namespace tess {

// A decoded manifest that the manifest index holds and shares, never copies: a reload whose cached
// file is unchanged hands the same manifest to the new index, while a scan that started before it
// still reads the manifest through the old one. A large tree's manifest is a few hundred bytes a
// file; a copy of it beside the one a scan holds would double that for the whole publication. It
// reads as the manifest it holds (`->`, `*`, and as a `const BackupEngineSnapshotManifest&`); it is
// made from a manifest, which it takes, or from another holder, whose manifest it shares.
class BackupEngineSharedManifest {
public:
    BackupEngineSharedManifest(BackupEngineSnapshotManifest manifest)
        : manifest_(std::make_shared<const BackupEngineSnapshotManifest>(std::move(manifest)))
    {
    }

    const BackupEngineSnapshotManifest& operator*() const noexcept { return *manifest_; }
    const BackupEngineSnapshotManifest* operator->() const noexcept { return manifest_.get(); }
    operator const BackupEngineSnapshotManifest&() const noexcept { return *manifest_; }
    // The manifest itself, for a holder that keeps it after the index has moved on.
    const std::shared_ptr<const BackupEngineSnapshotManifest>& shared() const noexcept { return manifest_; }

    bool operator==(const BackupEngineSharedManifest& other) const
    {
        return manifest_ == other.manifest_ || *manifest_ == *other.manifest_;
    }
    bool operator==(const BackupEngineSnapshotManifest& other) const { return *manifest_ == other; }

private:
    // Never null.
    std::shared_ptr<const BackupEngineSnapshotManifest> manifest_;
};

// The index's manifests by their keys.
using BackupEngineManifestsByKey = std::map<std::string, BackupEngineSharedManifest>;

// A cached manifest as the manifest index shares it, for a reader that only looks (never copied: a
// large tree's manifest is not held twice while it is read); throws as loading the cached file does.
using BackupEngineCachedManifestReader =
    std::function<std::shared_ptr<const BackupEngineSnapshotManifest>(const std::string& manifestKey)>;

} // namespace tess
