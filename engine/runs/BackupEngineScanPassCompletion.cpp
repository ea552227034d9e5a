/*
 * Decides how a scan pass ends once its packages are fed: nothing found, nothing new against the
 * latest published manifest, published now, or staged for later. The entries are first compared
 * with the latest manifest and with the pending snapshot the pass began with; a match drops the
 * pending state and returns early. Otherwise the entries are saved as the pending snapshot, live
 * state is refreshed and publication is evaluated, in that order. The live state read after that
 * evaluation then chooses between publishing and the two staged endings.
 */
#include "engine/runs/BackupEngineScanPassCompletion.h"

#include "core/runtime/Published.h"
#include "engine/cache/BackupEngineManifestIndex.h"
#include "engine/publication/BackupEngineMultipartBuilds.h"
#include "engine/publication/BackupEnginePendingSnapshot.h"
#include "engine/publication/BackupEngineProvisionalManifestResume.h"
#include "engine/publication/BackupEngineUploadPlanning.h"
#include "engine/runs/BackupEngineRunScheduling.h"
#include "engine/runs/BackupEngineScanPassPackageFeed.h"
#include "platform/TimeSource.h"

#include <set>

namespace tess {

namespace {

// The snapshot that stands for the protected folders when a pass found nothing new.
BackupEngineSnapshotSummary unchangedSnapshotSummary(const BackupEngineScanPassChanges& changes)
{
    // Both dereferences need a latest manifest and its key, which holds because the only caller is
    // the matchesLatest branch. The reason passed here is overwritten below.
    auto summary = resumedSnapshotSummary(*changes.latestManifest, *changes.latestManifestKey,
                                          BackupEngineSnapshotPublicationReason::scanQueueDrained);
    // Nothing is published by an unchanged pass, so the summary keeps the reason the manifest was
    // originally published with.
    summary.publicationReason = changes.latestManifest->publicationReason;
    return summary;
}

} // namespace

// Works on references into the frame and the changes across several suspensions, so both must
// outlive the returned task. An exception from any step leaves through the task, and the steps
// after it do not run.
QCoro::Task<BackupEngineScanPassResult>
BackupEngineScanPassCompletion::complete(BackupEngineScanPassFrame& frame,
                                         BackupEngineScanPassChanges& changes)
{
    const auto environment = needs_.runsEnvironment();
    const auto& starting = frame.startingPendingSnapshot;
    const auto& trigger = frame.trigger;

    // The scan's entries are compared where they lie, never copied.
    const auto& currentEntries = changes.workingEntries;
    // The manifest and its key count only as a pair, since the unchanged ending reads both.
    const bool hasLatest = changes.latestManifest && changes.latestManifestKey;
    // Named empties let the conditionals below yield references in every case; a temporary in
    // their place would make them copy a whole entry list.
    const std::vector<std::string> noRoots;
    const std::vector<BackupEngineSnapshotEntry> noEntries;
    // A pending snapshot from the start of the pass takes precedence over the latest manifest as
    // baseline; with neither, the pass is compared with empty lists.
    const auto& baselineRoots = starting ? starting->sourceRoots : (hasLatest ? changes.latestManifest->sourceRoots : noRoots);
    const auto& baselineEntries =
        starting ? starting->entries : (hasLatest ? changes.latestManifest->entries : noEntries);
    // The optional is tested for presence, not for its value: a stored false is an answer too and
    // spares the second comparison.
    const bool matchesLatest =
        hasLatest && (changes.matchesLatest ? *changes.matchesLatest
                                            : snapshotManifestMatches(changes.currentRoots, currentEntries,
                                                                      changes.latestManifest.get()));
    // Roots compare as ordered lists, entries as sets keyed by path. Without a pending snapshot the
    // baseline is the latest manifest, already compared.
    const bool sameAsBaseline =
        !starting && hasLatest
            ? matchesLatest
            : changes.currentRoots == baselineRoots && snapshotEntriesMatch(currentEntries, baselineEntries);
    // Copied up front, because the endings below clear or replace the pending state before or
    // after these keys are handed to the discard cleanup. Without a starting snapshot the set is
    // empty.
    const std::set<std::string> previousPendingKeys =
        starting ? std::set<std::string>(starting->pendingPayloadKeys.begin(), starting->pendingPayloadKeys.end())
                 : std::set<std::string>{};

    // Captures by reference and suspends, so the closure has to stay alive until its task has been
    // awaited; each caller awaits it in its own block. The pending state is cleared before the
    // refresh and the evaluation, so the evaluation no longer finds the dropped snapshot.
    const auto endWithoutPendingSnapshot = [&]() -> QCoro::Task<void> {
        needs_.runScheduling.clearDroppedSmallChange();
        needs_.updateLiveState([](BackupEngineLiveState& live) { live.isInQueuedPayloadBuildStep = false; });
        needs_.clearPendingSnapshotState(false);
        auto refresh = environment->requestLiveStateRefresh(false, {});
        co_await refresh;
        auto evaluation = needs_.evaluatePendingSnapshotPublication();
        co_await evaluation;
    };
    const auto report = [&](const std::string& activity, const std::string& outcome,
                            BackupEngineScanOutcomeCondition condition) {
        needs_.updateLiveState([&](BackupEngineLiveState& live) {
            live.activityDescription = activity;
            live.lastScanOutcomeDescription = outcome;
            live.lastScanOutcomeCondition = condition;
        });
    };

    // Every condition is needed. A missing latest manifest only means none was found for exactly
    // these roots: if other manifests are known, frame.manifestKeys is not empty and the pass goes
    // on to save a pending snapshot.
    if (!hasLatest && !starting && frame.manifestKeys.empty() &&
        !scanPassNamesAPayloadKey(changes.workingEntries) &&
        workingEntriesAreSourceRoots(changes.currentRoots, changes.workingEntries)) {
        auto ending = endWithoutPendingSnapshot();
        co_await ending;
        report("No payload data detected yet.", "Completed without payload data.",
               BackupEngineScanOutcomeCondition::other);
        needs_.log("No payload data was detected during the " + trigger +
                   " scan pass, so Tessellarium did not create a pending unpublished snapshot yet.");
        // Cleared last, so a failure in the ending above leaves the journal in place.
        needs_.clearRunJournalState(true);
        co_return BackupEngineScanPassResult{BackupEngineScanPassResultType::noChanges, std::nullopt};
    }

    if (matchesLatest) {
        needs_.schedulePendingSnapshotDiscardCleanup(previousPendingKeys, 300);
        auto ending = endWithoutPendingSnapshot();
        co_await ending;
        // The protection time is the moment of this check, not the manifest's creation, because
        // the sources were just found equal to it.
        needs_.recordConfirmedProtection(changes.latestManifest->sourceRoots, tess::now());
        // Without a starting snapshot sameAsBaseline equals matchesLatest, so the two texts differ
        // by whether the pass began with a pending snapshot. For example, a file staged by an
        // earlier pass and deleted since brings the folders back to the published state and takes
        // the second text.
        if (sameAsBaseline && !starting) {
            report("No filesystem changes detected.", "Completed without filesystem changes.",
                   BackupEngineScanOutcomeCondition::completedWithoutFilesystemChanges);
            needs_.log("No filesystem changes detected during the " + trigger + " scan pass.");
        } else {
            report("The current filesystem state already matches the latest published snapshot.",
                   "Completed without new changes because the current filesystem state already matched the latest "
                   "published snapshot.",
                   BackupEngineScanOutcomeCondition::other);
            needs_.log("The current filesystem state already matches " + *changes.latestManifestKey +
                       ", so no unpublished snapshot remains pending.");
        }
        needs_.clearRunJournalState(true);
        co_return BackupEngineScanPassResult{BackupEngineScanPassResultType::noChanges,
                                             unchangedSnapshotSummary(changes)};
    }

    // Memory follows the file only once the save succeeded. The working entries are not read after
    // this save.
    needs_.packageFeed.saveLastPendingSnapshotState(frame, changes);
    // Read only after the save, which sets it, and last used before the next suspension, so the
    // reference need not survive a change of the pending state made meanwhile.
    const auto& state = *needs_.pendingSnapshot.state();

    // Payloads no published manifest references are what publishing this snapshot adds.
    std::set<std::string> referenced;
    for (const auto& key : frame.manifestKeys) {
        const auto cached = needs_.manifestIndex.manifestsByKey().find(key);
        // A cached manifest is read in place; only one missing from the index is loaded.
        std::optional<BackupEngineSnapshotManifest> loaded;
        if (cached == needs_.manifestIndex.manifestsByKey().end())
            loaded = needs_.loadCachedManifest(key);
        const BackupEngineSnapshotManifest& manifest = loaded ? *loaded : *cached->second;
        for (const auto& entry : manifest.entries)
            for (auto& part : entry.backupPayloadParts())
                referenced.insert(std::move(part));
    }
    // If the snapshot names payloads A, B and C and some manifest already references A, the delta
    // covers B and C.
    const auto [deltaBytes, deltaPayloads] = state.missingPayloadSummary(referenced);
    // Queued after the save, so a save that throws hands none of the earlier keys to the cleanup.
    needs_.schedulePendingSnapshotDiscardCleanup(previousPendingKeys, 300);
    environment->showPendingSnapshotBeforeEvaluation(state, deltaBytes, deltaPayloads);
    needs_.updateLiveState([&](BackupEngineLiveState& live) {
        live.isEvaluatingPendingSnapshotPublication = true;
        live.activityDescription = "Evaluating the pending snapshot and renterd slab state.";
    });
    auto refresh = environment->requestLiveStateRefresh(false, {});
    co_await refresh;
    auto evaluation = needs_.evaluatePendingSnapshotPublication();
    co_await evaluation;
    needs_.updateLiveState(
        [](BackupEngineLiveState& live) { live.isEvaluatingPendingSnapshotPublication = false; });

    // One copy serves both the drained test and the queue test further down, so they agree even
    // though live state may change during the awaits between them.
    const auto live = needs_.liveState.get();
    // Deferred files and open multipart builds also hold publication back: with no files or parts
    // remaining but one build open, the queue is not drained.
    const bool queueDrained = live.currentFlowRemainingPayloadFileCount == 0 &&
                              live.currentFlowRemainingPayloadPartCount == 0 &&
                              live.currentFlowDeferredPayloadFileCount == 0 && needs_.multipartBuilds.empty();
    bool publishesNow = false;
    if (queueDrained) {
        auto ready = needs_.isPendingSnapshotReadyForAutomaticFinalize();
        publishesNow = co_await ready;
    }
    if (publishesNow) {
        auto publishing =
            needs_.publishPendingSnapshot(BackupEngineSnapshotPublicationReason::scanQueueDrained);
        const auto summary = co_await publishing;
        // Forgotten only once publishing succeeded; if it throws, the dropped change is still
        // remembered.
        needs_.runScheduling.clearDroppedSmallChange();
        needs_.updateLiveState([&](BackupEngineLiveState& current) {
            current.lastScanOutcomeDescription =
                sameAsBaseline ? "Completed by finalizing the existing pending snapshot after renterd cleared local "
                                 "staging."
                               : "Completed and finalized one durable snapshot after all changed scan data reached "
                                 "hosts.";
            current.lastScanOutcomeCondition = BackupEngineScanOutcomeCondition::other;
        });
        co_return BackupEngineScanPassResult{BackupEngineScanPassResultType::published, summary};
    }

    // Either count is enough, as a file can have parts left to feed. This ending records no
    // journal phase.
    if (live.currentFlowRemainingPayloadFileCount > 0 || live.currentFlowRemainingPayloadPartCount >= 1) {
        report("The scan left files in the queue because renterd is still using the current feed window.",
               "Completed by feeding renterd up to the current window and left the remaining files queued for the "
               "next scan.",
               BackupEngineScanOutcomeCondition::other);
        needs_.log("The scan left files queued because renterd is still using the current feed window. The "
                   "next scan will "
                   "keep feeding the pending snapshot.");
        co_return BackupEngineScanPassResult{BackupEngineScanPassResultType::staged, std::nullopt};
    }
    report("The scan queue is fully fed into renterd. Waiting for renterd to clear local staged data before "
           "finalizing the snapshot.",
           sameAsBaseline ? "Completed by keeping the existing pending snapshot staged in renterd."
                          : "Completed by feeding renterd and is waiting for renterd to clear local staged data.",
           BackupEngineScanOutcomeCondition::other);
    needs_.log("Finished feeding the current scan queue into renterd. Tessellarium will finalize the "
               "snapshot after renterd "
               "clears the remaining local staged data.");
    // The journal is kept, unlike in the unchanged endings, and names what the pending snapshot is
    // waiting for.
    needs_.recordRunJournalPhase(BackupEngineRunJournalPhase::waitingForRenterdNetwork,
                                 "Scan queue is fully fed; waiting for renterd to clear local staged data.");
    co_return BackupEngineScanPassResult{BackupEngineScanPassResultType::staged, std::nullopt};
}

} // namespace tess
