#include "engine/restore/BackupEngineSnapshotListing.h"

#include "engine/restore/BackupEngineBrowserTree.h"
#include "engine/restore/BackupEngineLoadedBrowserSnapshot.h"
#include "engine/restore/BackupEngineSnapshotDeletionQueue.h"
#include "platform/TimeSource.h"

#include <algorithm>

namespace tess {

namespace {

using PresentationCase = BackupEngineBrowserPresentationState::Case;
using Condition = BackupEngineBrowserStatusCondition;

} // namespace

BackupEngineSnapshotListing::BackupEngineSnapshotListing(Needs needs) : needs_(std::move(needs)) {}

std::vector<BackupEngineSnapshotSummary> BackupEngineSnapshotListing::offeredSnapshotSummaries(
    const std::vector<BackupEngineSnapshotSummary>& summaries) const
{
    if (annotate_)
        return annotate_(summaries, tess::now(), needs_.deletionQueue.keys());
    std::vector<BackupEngineSnapshotSummary> offered;
    for (const auto& summary : summaries) {
        offered.push_back(summary);
        offered.back().isDeletionPending = needs_.deletionQueue.contains(summary.manifestKey);
    }
    return offered;
}

void BackupEngineSnapshotListing::setBrowserStatus(const std::string& description,
                                                   BackupEngineBrowserPresentationState state,
                                                   BackupEngineBrowserStatusCondition condition)
{
    auto live = needs_.liveState.get();
    live.backupBrowserStatusDescription = description;
    needs_.liveState.set(live);
    live.backupBrowserPresentationState = std::move(state);
    needs_.liveState.set(live);
    live.backupBrowserStatusCondition = condition;
    needs_.liveState.set(std::move(live));
}

void BackupEngineSnapshotListing::clearBrowserSnapshot()
{
    needs_.loadedBrowserSnapshot.clear();
    needs_.loadedManifestSummary.set(std::nullopt);
    needs_.browser.backupBrowserTreeRoots.set({});
    needs_.browser.backupBrowserVisibleRows.set({});
    needs_.browser.backupBrowserDirectoryPaths.set({});
    needs_.browser.backupBrowserExpandedDirectoryPaths.set({});
    auto live = needs_.liveState.get();
    live.backupBrowserSelectedManifestKey.reset();
    live.backupBrowserLoadedManifestKey.reset();
    live.backupBrowserSelectedPaths.clear();
    needs_.liveState.set(std::move(live));
}

void BackupEngineSnapshotListing::installSnapshotSummaries(
    BackupEngineManifestsByKey manifestsByKey, std::vector<BackupEngineSnapshotSummary> summaries,
    BackupEnginePayloadKeySet referencedPayloadKeys,
    std::map<std::string, crypto::Sha256Digest> cachedFileDigests)
{
    needs_.manifestIndex.install(BackupEngineLocalManifestIndex{std::move(manifestsByKey),
                                                                std::move(summaries),
                                                                std::move(referencedPayloadKeys)},
                                 std::move(cachedFileDigests));

    auto offered = offeredSnapshotSummaries(needs_.manifestIndex.summaries());
    std::optional<BackupEngineSnapshotSummary> newest;
    if (!offered.empty()) {
        // The newest backup that stays; one whose deletion waits only while nothing else is left, since
        // until then its data is still what protects the folders.
        auto byDate = offered;
        std::stable_sort(byDate.begin(), byDate.end(), [](const auto& a, const auto& b) {
            if (a.isDeletionPending != b.isDeletionPending)
                return !a.isDeletionPending;
            return a.createdAt > b.createdAt;
        });
        newest = byDate.front();
    }
    std::set<std::string> offeredKeys;
    for (const auto& summary : offered)
        offeredKeys.insert(summary.manifestKey);
    followLoadedSummary(offered);
    needs_.snapshotSummaries.set(std::move(offered));

    auto live = needs_.liveState.get();
    live.manifestCount = static_cast<std::int64_t>(needs_.manifestIndex.manifestsByKey().size());
    if (newest) {
        live.lastPublishedSnapshotCapturedAt = newest->capturedAt;
        live.lastPublishedSnapshotReason =
            newest->publicationReason ? std::optional<std::string>(rawValue(*newest->publicationReason))
                                      : std::nullopt;
        live.latestManifestLogicalBytesUsed = newest->logicalBytesUsed;
        if (!live.isRunningBackup) {
            // A backup finished when its publication ended, which this process recorded for the newest
            // backup it published: the manifest's creation time, the only one the index holds (a backup
            // found at launch or made elsewhere), came before its upload and checkpoint, and read a
            // minute earlier once the backups were read again.
            const bool endRecorded = live.latestManifestKey == newest->manifestKey &&
                                     live.lastBackupFinishedAt &&
                                     *live.lastBackupFinishedAt >= newest->createdAt;
            if (!endRecorded)
                live.lastBackupFinishedAt = newest->createdAt;
            // A snapshot published without a record of its stage here (found at launch, or made by another
            // installation) is recorded with its own size and no batch figures.
            const auto& record = live.lastCompletedPublishToHostsStageRecord;
            if (!record || !record->manifestKey || *record->manifestKey != newest->manifestKey) {
                BackupEngineLastPublishToHostsStageRecord found;
                found.finishedAt = newest->createdAt;
                found.publishReason = live.lastPublishedSnapshotReason;
                found.manifestKey = newest->manifestKey;
                found.snapshotBytesUsed = newest->logicalBytesUsed;
                found.snapshotFileCount = newest->fileCount;
                live.lastCompletedPublishToHostsStageRecord = std::move(found);
            }
        }
    } else if (!live.isRunningBackup) {
        live.lastPublishedSnapshotCapturedAt.reset();
        live.lastPublishedSnapshotReason.reset();
        live.lastBackupFinishedAt.reset();
        live.latestManifestLogicalBytesUsed = 0;
        // A batch still in flight keeps the record of the stage before it.
        if (!needs_.hasMultipartBuilds() && live.currentFlowRemainingPayloadFileCount == 0 &&
            live.currentFlowUploadedPayloadPartCount == 0) {
            live.lastCompletedPublishToHostsStageRecord.reset();
            if (!live.pendingSnapshot.pendingSnapshotExists)
                live.lastCompletedPendingSnapshotStageRecord.reset();
        }
    }
    live.latestManifestKey =
        needs_.manifestIndex.summaries().empty()
            ? std::nullopt
            : std::optional<std::string>(needs_.manifestIndex.summaries().front().manifestKey);
    needs_.liveState.set(std::move(live));
    if (!newest && !needs_.liveState.get().isRunningBackup)
        needs_.refreshPendingSnapshotPresentation();

    forgetWhatIsNoLongerOffered(offeredKeys);
}

void BackupEngineSnapshotListing::setAnnotation(Annotation annotate)
{
    annotate_ = std::move(annotate);
    // The program's engine installs its cached index as it is built, before the retention that decides
    // what is offered is wired to it: what it offered until then is decided again at once, so the
    // browser never lists a backup that the backup level no longer keeps. The newest offered backup,
    // whose figures the installation published, is one that retention always keeps.
    if (needs_.manifestIndex.revision() == 0)
        return;
    auto offered = offeredSnapshotSummaries(needs_.manifestIndex.summaries());
    std::set<std::string> offeredKeys;
    for (const auto& summary : offered)
        offeredKeys.insert(summary.manifestKey);
    followLoadedSummary(offered);
    needs_.snapshotSummaries.set(std::move(offered));
    forgetWhatIsNoLongerOffered(offeredKeys);
}

void BackupEngineSnapshotListing::followLoadedSummary(const std::vector<BackupEngineSnapshotSummary>& offered)
{
    // The open backup's row as the list now has it: a newer backup makes it no longer the latest, and
    // its details say so without opening it again.
    const auto& loaded = needs_.loadedManifestSummary.get();
    if (!loaded)
        return;
    const auto row =
        std::find_if(offered.begin(), offered.end(), [&](const BackupEngineSnapshotSummary& summary) {
            return summary.manifestKey == loaded->manifestKey;
        });
    if (row != offered.end() && !(*row == *loaded))
        needs_.loadedManifestSummary.set(*row);
}

void BackupEngineSnapshotListing::forgetWhatIsNoLongerOffered(const std::set<std::string>& offeredKeys)
{
    if (const auto loaded = needs_.liveState.get().backupBrowserLoadedManifestKey;
        loaded && !offeredKeys.contains(*loaded))
        clearBrowserSnapshot();
    if (const auto selected = needs_.liveState.get().backupBrowserSelectedManifestKey;
        selected && !offeredKeys.contains(*selected)) {
        auto state = needs_.liveState.get();
        state.backupBrowserSelectedManifestKey.reset();
        needs_.liveState.set(std::move(state));
    }
    const auto& current = needs_.liveState.get();
    if (!current.isBackupBrowserLoadingSnapshots && !current.isBackupBrowserLoadingTree &&
        !current.isRestoring && !current.backupBrowserErrorDescription) {
        if (offeredKeys.empty())
            setBrowserStatus("No backups available.", PresentationCase::noBackups, Condition::other);
        // A deletion's outcome already asks for another backup.
        else if (!current.backupBrowserLoadedManifestKey &&
                 current.backupBrowserPresentationState.kind != PresentationCase::deletionComplete)
            setBrowserStatus("Select a backup to browse.", PresentationCase::chooseSource,
                             Condition::selectionNeeded);
    }
}

} // namespace tess
