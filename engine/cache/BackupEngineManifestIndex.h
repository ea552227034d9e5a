#pragma once

#include "engine/model/BackupEngineSharedManifest.h"
#include "engine/model/BackupEngineSnapshotManifest.h"
#include "platform/base/Crypto.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

namespace tess {

struct BackupEngineLocalManifestIndex {
    BackupEngineManifestsByKey manifestsByKey;
    std::vector<BackupEngineSnapshotSummary> summaries;
    BackupEnginePayloadKeySet referencedPayloadKeys;
    bool operator==(const BackupEngineLocalManifestIndex&) const = default;
};

// The local manifest cache (one owner-only LZFSE file per manifest key) and the index read from it.
// The only writer of both: a cache file written or removed makes the index stale until the next
// install, and overlapping background reloads install in the order they started.
class BackupEngineManifestIndex {
public:
    // `cacheFolder` names the cache folder and throws when there is no engine directory.
    explicit BackupEngineManifestIndex(std::function<std::filesystem::path()> cacheFolder);

    const BackupEngineLocalManifestIndex& index() const { return *index_; }
    const BackupEngineManifestsByKey& manifestsByKey() const { return index_->manifestsByKey; }
    const std::vector<BackupEngineSnapshotSummary>& summaries() const { return index_->summaries; }
    const BackupEnginePayloadKeySet& referencedPayloadKeys() const { return index_->referencedPayloadKeys; }
    // Shared as the manifests are: a scan on a worker reads them while later installs replace the index.
    std::shared_ptr<const BackupEnginePayloadKeySet> sharedReferencedPayloadKeys() const
    {
        return {index_, &index_->referencedPayloadKeys};
    }
    // The installed manifest of `manifestKey`, shared rather than copied: it stays as it is for its
    // holder while later installs replace the index; none when the index does not hold the key.
    std::shared_ptr<const BackupEngineSnapshotManifest> sharedManifest(const std::string& manifestKey) const;
    // Every installed manifest, shared in the same way.
    std::shared_ptr<const BackupEngineManifestsByKey> sharedManifestsByKey() const
    {
        return {index_, &index_->manifestsByKey};
    }
    // The installed manifest of `manifestKey` when its cache file still holds the bytes it was decoded
    // from (what loadCachedManifest would copy); none otherwise. Valid until the next install.
    const BackupEngineSnapshotManifest* installedManifestStillCached(const std::string& manifestKey) const;
    // True until an index was installed since the cache last changed.
    bool needsDiskRefresh() const { return needsDiskRefresh_; }
    // Counts installs, so that a reader can tell whether the index changed under it.
    std::uint64_t revision() const { return revision_; }
    // Changes with the installed manifests only: an install whose every manifest was decoded from the
    // same cached bytes as the one it replaces (a reload of an unchanged cache) keeps it. Readers that
    // depend on the manifests alone, not on the summaries, key their caches by it.
    std::uint64_t manifestsRevision() const { return manifestsRevision_; }

    // Replaces the index; it then matches the cache. `fileDigests`: the SHA-256 of each cached file its
    // manifests were decoded from, so that a reload decodes again only the files whose bytes differ (a
    // key the index does not hold is not kept; without digests, every file is decoded again).
    void install(BackupEngineLocalManifestIndex index,
                 std::map<std::string, crypto::Sha256Digest> fileDigests = {});
    const std::map<std::string, crypto::Sha256Digest>& cachedFileDigests() const
    {
        return cachedFileDigests_;
    }
    // The cache folder changed behind the index (written, removed or replaced).
    void markNeedsDiskRefresh() { needsDiskRefresh_ = true; }

    // Overlapping background reloads: each takes a sequence number when it starts; one that an
    // install of a later reload has overtaken is superseded and installs nothing.
    std::uint64_t beginReload() { return ++reloadSequence_; }
    bool isReloadSuperseded(std::uint64_t sequence) const { return sequence < installedReloadSequence_; }
    void noteReloadInstalled(std::uint64_t sequence) { installedReloadSequence_ = sequence; }

    // The cache folder's files.
    std::filesystem::path cacheFolder() const;
    void writeCachedManifest(std::span<const std::uint8_t> encodedManifest, const std::string& manifestKey);
    void removeCachedManifest(const std::string& manifestKey) noexcept;
    // A file with the bytes an installed manifest was decoded from gives a copy of that manifest.
    BackupEngineSnapshotManifest loadCachedManifest(const std::string& manifestKey) const;
    // The names of the cached manifest files, sorted; none when the folder is missing.
    std::vector<std::string> cachedManifestFileNames() const;

private:
    const BackupEngineSnapshotManifest*
    installedManifestDecodedFrom(const std::string& manifestKey, std::span<const std::uint8_t> bytes) const;

    std::function<std::filesystem::path()> cacheFolder_;
    // Shared with the holders of sharedManifestsByKey, which keep a replaced index alive; each
    // manifest is shared on its own as well (sharedManifest, and the next index when a reload finds
    // its file unchanged).
    std::shared_ptr<BackupEngineLocalManifestIndex> index_ = std::make_shared<BackupEngineLocalManifestIndex>();
    std::map<std::string, crypto::Sha256Digest> cachedFileDigests_;
    bool needsDiskRefresh_ = true;
    std::uint64_t revision_ = 0;
    std::uint64_t manifestsRevision_ = 0;
    bool digestsCoverEveryManifest_ = false;
    std::uint64_t reloadSequence_ = 0;
    std::uint64_t installedReloadSequence_ = 0;
};

} // namespace tess
