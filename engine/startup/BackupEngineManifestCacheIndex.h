#pragma once

#include "engine/cache/BackupEngineManifestCache.h"
#include "engine/cache/BackupEngineManifestIndex.h"
#include "engine/model/BackupEngineSnapshotManifest.h"
#include "platform/base/Crypto.h"

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <stop_token>
#include <string>

#include <qcoro/qcorotask.h>

namespace tess {

class BackupEngineManifestIndex;
class BackupEnginePendingSnapshot;
class BackupEngineStartupEnvironment;

// An index read from the cache folder, with the SHA-256 of each file its manifests were decoded from.
struct BackupEngineManifestCacheLoad {
    BackupEngineLocalManifestIndex index;
    std::map<std::string, crypto::Sha256Digest> fileDigests;
};

// One cached manifest decoded off the main thread ahead of the load that will want it, with what the
// decode went by: the digest of the file's bytes and the trailer rule of its name. Same bytes under the
// same rule decode to the same manifest, so a load takes it in place of its own decode only while both
// still hold.
struct BackupEngineManifestDecodedAhead {
    std::string manifestKey;
    crypto::Sha256Digest fileDigest{};
    ManifestIntegrityTrailer trailerRule = ManifestIntegrityTrailer::required;
    BackupEngineSnapshotManifest manifest;
};

// The cached file of the key, decoded as a load decodes it; touches no engine state (safe off the main
// thread) and records nothing: the load that takes it records the trailer as for its own decode.
// Throws what that decode would throw.
BackupEngineManifestDecodedAhead decodeCachedManifestAhead(const std::filesystem::path& cacheFolder,
                                                           const std::string& manifestKey);

// Reads every manifest of the cache folder into an index: a name that begins with "manifest_" must be
// a valid manifest key (one safe file name ending ".json.lzfse"), otherwise the whole load fails with
// invalidManifestName; other names are ignored; the skipped keys are left out. A missing folder is an
// empty index. Without `installed`, touches no engine state and is safe off the main thread.
// With `installed`, a file whose bytes are those an installed manifest was decoded from is not decoded
// again: that manifest moves from `installed` into the result, which must then be installed before
// anything reads `installed`; a load that fails leaves `installed` as it was.
// With `decodedAhead`, its manifest stands in for the decode of its key's file while that file's bytes
// and rule are the ones it was decoded under; it is moved from then, and left as it was otherwise.
BackupEngineManifestCacheLoad loadManifestCacheSummaries(
    const std::filesystem::path& cacheFolder, bool includesDeletedFileInformation,
    std::chrono::system_clock::time_point now, const std::set<std::string>& skippedKeys,
    BackupEngineManifestIndex* installed = nullptr, BackupEngineManifestDecodedAhead* decodedAhead = nullptr);
BackupEngineLocalManifestIndex buildSnapshotSummaries(BackupEngineManifestsByKey manifests,
                                                      bool includesDeletedFileInformation,
                                                      std::chrono::system_clock::time_point now);
// What each snapshot still holds that the next one no longer has, for pairs whose newer snapshot is at
// most 30 days old.
std::map<std::string, BackupEngineDeletedFileRecoveryInfo>
computeDeletedFileRecoveryInfo(const BackupEngineManifestsByKey& manifests,
                               std::chrono::system_clock::time_point now);

// The manifest cache turned into the engine's in-memory manifest index in the background, the fetch of
// a missing manifest before a restore, and the payload keys of chosen cached manifests.
class BackupEngineManifestCacheIndex {
public:
    using ManifestDownload = std::function<QCoro::Task<std::string>(std::string key, std::stop_token)>;

    // What the cache index needs of the engine.
    struct Needs {
        BackupEngineManifestIndex& manifestIndex;
        const BackupEnginePendingSnapshot& pendingSnapshot;
        // The start-up environment the engine holds now; a download keeps the one it began with.
        std::function<std::shared_ptr<BackupEngineStartupEnvironment>()> startupEnvironment;
        std::function<bool()> isRetentionPolicyMirror;
        std::function<bool(const std::string& manifestKey)> isQueuedForDeletion;
        // Records the manifest cache as unsafe with the text, or clears that.
        std::function<void(const std::string&)> recordManifestCacheFault;
        std::function<void()> clearManifestCacheFault;
        // Installs a loaded index as the engine's: the published figures and offered snapshots follow it.
        std::function<void(BackupEngineManifestCacheLoad)> install;
    };

    explicit BackupEngineManifestCacheIndex(Needs needs) : needs_(std::move(needs)) {}
    BackupEngineManifestCacheIndex(const BackupEngineManifestCacheIndex&) = delete;
    BackupEngineManifestCacheIndex& operator=(const BackupEngineManifestCacheIndex&) = delete;

    // Reads the cache off the main thread and installs it, unless a reload begun later installed first.
    QCoro::Task<void> reloadSnapshotSummaries(std::stop_token token = {});
    // The cached manifest, fetched through the start-up environment when it is missing.
    QCoro::Task<BackupEngineSnapshotManifest> ensureManifestCached(std::string manifestKey,
                                                                   std::stop_token token = {});
    // The same, fetching a missing manifest through `download`; every path that caches a manifest comes
    // through here, behind the key check.
    QCoro::Task<BackupEngineSnapshotManifest>
    ensureManifestCached(std::string manifestKey, std::stop_token token, ManifestDownload download);
    std::set<std::string> payloadKeysReferencedByManifests(const std::set<std::string>& manifestKeys) const;

private:
    Needs needs_;
};

} // namespace tess
