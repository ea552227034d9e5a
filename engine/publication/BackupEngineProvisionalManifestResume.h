#pragma once

#include "engine/publication/BackupEngineDurableManifestPublication.h"

#include <filesystem>

namespace tess {

// What resuming an interrupted publication needs beyond the publication itself.
class BackupEngineProvisionalResumeEnvironment : public BackupEngineManifestPublicationEnvironment {
public:
    virtual const std::optional<BackupEnginePendingSnapshotState>& pendingSnapshot() const = 0;
    virtual QCoro::Task<std::string> downloadBackupObject(std::string key, std::stop_token token) = 0;
    virtual void removeCachedManifest(const std::string& key) = 0;
    virtual void setActivityDescription(const std::string& text) = 0;
    // Throws CancellationError when background work must stop now.
    virtual void throwIfBackgroundWorkMustStop() = 0;
    // Keeps a copy of the remote manifest and the pending journal for diagnosis; where they went.
    virtual std::filesystem::path keepForDiagnosis(const std::string& finalKey, const std::string& manifestBytes) = 0;

    // The ends of a finalized publication: the recovery checkpoint (its generation), the confirmed
    // protection of the roots, the pending journal cleared without a presentation refresh with the index
    // reloaded and the status evaluated, the maintenance job, the finished time and text, the resolved
    // failure and the feed speed reset.
    virtual QCoro::Task<std::int64_t> createRecoveryCheckpoint(BackupEngineSnapshotManifest manifest, std::string key,
                                                               RenterdUploadRedundancySettings redundancy,
                                                               std::stop_token token) = 0;
    virtual void recordConfirmedProtection(const std::vector<std::string>& sourceRoots) = 0;
    virtual QCoro::Task<void> clearFinalizedPendingSnapshot(std::stop_token token) = 0;
    virtual void scheduleRecoveryAndRetentionMaintenance(double delaySeconds) = 0;
    virtual void markBackupFinished(const std::string& activityDescription) = 0;
    virtual void resolveUnresolvedBackupFailure() = 0;
    virtual void resetFlowUploadSpeed() = 0;
};

// Finishes or undoes a publication that a relaunch interrupted after its marker was written: without
// a final object the leftovers and the marker go and nothing is returned; with one, the snapshot is
// checked against the pending journal, secured, sampled, cached and finalized, and its summary
// returned. A remote manifest that does not match its journal is kept for diagnosis once, locally, and
// then undone like a missing one, so that it never blocks publication.
QCoro::Task<std::optional<BackupEngineSnapshotSummary>>
resumeProvisionalManifest(BackupEngineProvisionalResumeEnvironment& environment,
                          BackupEngineSnapshotPublicationReason fallbackReason, std::stop_token token = {});

// Deletes the staging and final objects of an interrupted publication where they exist, then the
// cached copy; with `honoursStopRequests` it stops between steps when background work must stop.
QCoro::Task<void> discardProvisionalManifestObjects(BackupEngineProvisionalResumeEnvironment& environment,
                                                    std::string finalKey, bool honoursStopRequests,
                                                    std::stop_token token = {});

// Keeps the remote manifest and the pending journal's bytes for diagnosis, owner-only, in
// "ProvisionalManifestDiagnosis/<final key>" of the engine folder; returns that folder.
std::filesystem::path keepProvisionalManifestForDiagnosis(const std::filesystem::path& engineDirectory,
                                                          const std::string& finalKey, const std::string& manifestBytes,
                                                          const std::vector<std::uint8_t>& pendingJournalBytes);

// The summary of a resumed manifest.
BackupEngineSnapshotSummary resumedSnapshotSummary(const BackupEngineSnapshotManifest& manifest,
                                                   const std::string& key,
                                                   BackupEngineSnapshotPublicationReason fallbackReason);

} // namespace tess
