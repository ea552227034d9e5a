#pragma once

#include "engine/journals/BackupEngineMultipartBuildJournal.h"
#include "engine/model/BackupEngineSharedManifest.h"
#include "engine/model/BackupEngineSnapshotManifest.h"

#include <functional>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <vector>

#include <qcoro/qcorotask.h>

namespace tess {

class BackupEngineCompactionJournal;
class BackupEngineMultipartBuilds;
class BackupEnginePendingSnapshot;
class RenterdService;

// What the multipart work needs of the engine: the builds it settles and the journals whose keys it
// must leave alone.
struct BackupEngineMultipartNeeds {
    BackupEngineMultipartBuilds& builds;
    const BackupEnginePendingSnapshot& pendingSnapshot;
    const BackupEngineCompactionJournal& compactionJournal;
    BackupEngineCachedManifestReader sharedCachedManifest;
    // Throws stageFailed while any saved state is recorded unsafe.
    std::function<void(const std::string& operationName)> requirePersistedStateSafe;
    // The builds' journal, saved through the replacement protocol.
    std::function<void()> saveMultipartBuildJournal;
};

// What the cleanup of abandoned multipart parts asks of subsystems beside the engine. A service that
// is not installed cannot prove anything, so the cleanup defers and deletes nothing.
struct BackupEngineMultipartCleanupServices {
    // Throws while saved Zira state is unreadable or a local Zira mutation is unresolved.
    std::function<void(const std::string& operationTitle)> requireReconciledWarpState;
    // Brings the manifest cache in line with the bucket's manifests; returns the listed manifest keys.
    std::function<QCoro::Task<std::vector<std::string>>()> loadLocalManifestIndex;
    // The Backup payload keys that visible Zira manifests reference; throws when they cannot be read.
    std::function<std::set<std::string>()> warpReferencedBackupPayloadKeys;
    // Authenticates the recovery protection and returns the Backup object keys the retained recovery
    // bundles protect.
    std::function<QCoro::Task<std::set<std::string>>()> recoveryProtectedBackupObjectKeys;
    // Removes one object of the backup bucket; an object that is already gone counts as removed.
    std::function<QCoro::Task<void>(std::string key)> deleteBackupBucketObject;
};

// The removal through the daemon's worker, where a 404 means that upload piece is already gone.
QCoro::Task<void> deleteBackupBucketObjectTreatingAbsentAsDeleted(RenterdService& service, std::string key,
                                                                  std::stop_token token = {});

// Deletes those of the candidate keys that nothing can be proven to reference: published manifests,
// the caller's extra keys, the pending snapshot, Zira, an unfinished compaction, the recovery bundles
// and every open multipart build except the one at `buildSourcePath`. When one of those sets cannot
// be read, nothing is deleted. Never throws; every problem is one activity-log line.
// Returns the candidate keys that are still stored and that nothing else owns: all unprotected ones
// after a deferral, the failed ones otherwise. The caller keeps tracking them.
QCoro::Task<std::set<std::string>> cleanUpInterruptedMultipartPartKeys(
    BackupEngineMultipartNeeds engine, const BackupEngineMultipartCleanupServices& services,
    std::set<std::string> candidateKeys, std::optional<std::string> buildSourcePath,
    std::set<std::string> extraReferencedKeys);

// The cleanup of one abandoned build: every key of its parts is a candidate, whatever its count says.
QCoro::Task<std::set<std::string>> cleanUpInterruptedMultipartParts(
    BackupEngineMultipartNeeds engine, const BackupEngineMultipartCleanupServices& services,
    BackupEngineMultipartBuildState build, std::set<std::string> extraReferencedKeys);

} // namespace tess
