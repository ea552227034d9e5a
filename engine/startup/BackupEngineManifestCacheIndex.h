#pragma once

#include "engine/cache/BackupEngineManifestIndex.h"
#include "engine/model/BackupEngineSnapshotManifest.h"
#include "platform/base/Crypto.h"

#include <chrono>
#include <filesystem>
#include <map>
#include <set>
#include <string>

namespace tess {

class BackupEngineManifestIndex;

// An index read from the cache folder, with the SHA-256 of each file its manifests were decoded from.
struct BackupEngineManifestCacheLoad {
    BackupEngineLocalManifestIndex index;
    std::map<std::string, crypto::Sha256Digest> fileDigests;
};

// Reads every manifest of the cache folder into an index: a name that begins with "manifest_" must be
// a valid manifest key (one safe file name ending ".json.lzfse"), otherwise the whole load fails with
// invalidManifestName; other names are ignored; the skipped keys are left out. A missing folder is an
// empty index. Without `installed`, touches no engine state and is safe off the main thread.
// With `installed`, a file whose bytes are those an installed manifest was decoded from is not decoded
// again: that manifest moves from `installed` into the result, which must then be installed before
// anything reads `installed`; a load that fails leaves `installed` as it was.
BackupEngineManifestCacheLoad loadManifestCacheSummaries(const std::filesystem::path& cacheFolder,
                                                         bool includesDeletedFileInformation,
                                                         std::chrono::system_clock::time_point now,
                                                         const std::set<std::string>& skippedKeys,
                                                         BackupEngineManifestIndex* installed = nullptr);
BackupEngineLocalManifestIndex
buildSnapshotSummaries(std::map<std::string, BackupEngineSnapshotManifest> manifests,
                       bool includesDeletedFileInformation, std::chrono::system_clock::time_point now);
// What each snapshot still holds that the next one no longer has, for pairs whose newer snapshot is at
// most 30 days old.
std::map<std::string, BackupEngineDeletedFileRecoveryInfo>
computeDeletedFileRecoveryInfo(const std::map<std::string, BackupEngineSnapshotManifest>& manifests,
                               std::chrono::system_clock::time_point now);

} // namespace tess
