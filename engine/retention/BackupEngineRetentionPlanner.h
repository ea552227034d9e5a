#pragma once

#include "engine/model/BackupEngineSharedManifest.h"
#include "engine/model/BackupEngineSnapshotManifest.h"
#include "engine/retention/BackupEngineRetentionPolicy.h"

#include <chrono>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace tess {

// The path view of one snapshot that the deleted-files rule compares.
struct BackupEngineRetentionPathSnapshot {
    std::string manifestKey;
    std::chrono::system_clock::time_point createdAt;
    std::set<std::string> entryPaths;
    std::map<std::string, BackupEngineFilesystemPayloadIdentity> fileIdentityByPath;
    bool operator==(const BackupEngineRetentionPathSnapshot&) const = default;
};

// Pure functions: the same summaries, time and policy always give the same answer. Time windows reach
// back from `now`; a bucket is closed at its end nearer to now and keeps its newest snapshot.
using RetentionDate = std::chrono::system_clock::time_point;

std::set<std::string> newestManifestKeys(const std::vector<BackupEngineSnapshotSummary>& summaries,
                                         std::int64_t count);
std::set<std::string> recentManifestKeys(const std::vector<BackupEngineSnapshotSummary>& summaries, RetentionDate now,
                                         double seconds);
// The consecutive windows of the `light` and `year` presets.
std::set<std::string> presetRetentionKeepSet(const std::vector<BackupEngineSnapshotSummary>& summaries,
                                             RetentionDate now, const BackupEngineRetentionPolicy& policy);
// The date-based keep set of any policy.
std::set<std::string> retentionKeepSet(const BackupEngineRetentionPolicy& policy,
                                       const std::vector<BackupEngineSnapshotSummary>& summaries, RetentionDate now);
std::map<std::string, BackupEngineRetentionReason>
retentionReasonsByManifestKey(const std::vector<BackupEngineSnapshotSummary>& summaries, RetentionDate now,
                              const BackupEngineRetentionPolicy& policy);
// The restore points to show, in the given order, each with why it is kept; those queued for deletion
// stay, marked as pending, until their deletion is done.
std::vector<BackupEngineSnapshotSummary> annotateSnapshotSummaries(
    const std::vector<BackupEngineSnapshotSummary>& summaries, const BackupEngineRetentionPolicy& policy,
    RetentionDate now, const std::set<std::string>& queuedManifestKeys);
// Under `mirror`: both snapshots of a pair between which a file vanished or changed, for 30 days.
std::set<std::string> deletedFileRetentionKeepSet(std::vector<BackupEngineRetentionPathSnapshot> snapshots,
                                                  RetentionDate now);
BackupEngineRetentionPathSnapshot retentionPathSnapshot(const BackupEngineSnapshotSummary& summary,
                                                        const BackupEngineSnapshotManifest& manifest);
// The set that decides deletion: the date-based set, the oldest snapshot of every window bucket (so that
// repeated passes keep points moving into the older windows) and, under `mirror`, the deleted-files rule
// over the cached manifests (any manifest that cannot be loaded fails the whole call).
std::set<std::string> retentionKeptSnapshotKeys(const std::vector<BackupEngineSnapshotSummary>& summaries,
                                                RetentionDate now, const BackupEngineRetentionPolicy& policy,
                                                const BackupEngineCachedManifestReader& sharedCachedManifest);

} // namespace tess
