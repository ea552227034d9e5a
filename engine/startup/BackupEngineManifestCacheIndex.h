#pragma once

#include "engine/model/BackupEngineSnapshotManifest.h"

#include <chrono>
#include <filesystem>
#include <map>
#include <set>
#include <string>

namespace tess {

struct BackupEngineLocalManifestIndex;

// Reads every manifest of the cache folder into an index: a name that begins with "manifest_" must be
// a valid manifest key (one safe file name ending ".json.lzfse"), otherwise the whole load fails with
// invalidManifestName; other names are ignored; the skipped keys are left out. A missing folder is an
// empty index. Touches no engine state; safe off the main thread.
BackupEngineLocalManifestIndex loadManifestCacheSummaries(const std::filesystem::path& cacheFolder,
                                                          bool includesDeletedFileInformation,
                                                          std::chrono::system_clock::time_point now,
                                                          const std::set<std::string>& skippedKeys);
BackupEngineLocalManifestIndex
buildSnapshotSummaries(std::map<std::string, BackupEngineSnapshotManifest> manifests,
                       bool includesDeletedFileInformation, std::chrono::system_clock::time_point now);
// What each snapshot still holds that the next one no longer has, for pairs whose newer snapshot is at
// most 30 days old.
std::map<std::string, BackupEngineDeletedFileRecoveryInfo>
computeDeletedFileRecoveryInfo(const std::map<std::string, BackupEngineSnapshotManifest>& manifests,
                               std::chrono::system_clock::time_point now);

} // namespace tess
