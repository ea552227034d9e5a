/*
 * Supports snapshot publication on two sides: the progress and run state that are shown, and the
 * saved files and payload references behind them. Outside state and actions are reached mainly
 * through `needs_`, with live state changed by passing in a function or by publishing an edited
 * copy. Clearing the pending journal removes the file first and drops the state in memory after
 * that succeeds; a removal that fails is recorded as a safety fault and leaves memory alone. The
 * payload inventory joins the cached manifests with the manifest mirror, and a digest condenses
 * such an inventory into one comparable string.
 */
#include "engine/publication/BackupEnginePublicationHelpers.h"

#include "core/BackupEngineError.h"
#include "core/TessellariumActivityLogStore.h"
#include "core/TessellariumPathHelpers.h"
#include "core/runtime/Cancellation.h"
#include "engine/cache/BackupEngineManifestCache.h"
#include "engine/model/BackupEngineLogSource.h"
#include "engine/publication/BackupEnginePendingSnapshot.h"
#include "engine/restore/AtomicStagedReplace.h"
#include "engine/runs/BackupEngineRunScheduling.h"
#include "engine/startup/TessellariumPayloadReferenceText.h"
#include "platform/TimeSource.h"
#include "platform/base/Crypto.h"

#include <sys/stat.h>

#include <algorithm>
#include <cmath>

namespace tess {

namespace fs = std::filesystem;

namespace {

using FaultKind = BackupEnginePersistedStateSafetyFaultKind;

// The return after the switch serves a value that has no case, so a message can still be formed
// for it.
std::string persistedJournalTitle(FaultKind kind)
{
    switch (kind) {
    case FaultKind::configuration:
        return "Backup source configuration";
    case FaultKind::manifestCache:
        return "Backup manifest cache";
    case FaultKind::runJournal:
        return "Backup run journal";
    case FaultKind::pendingSnapshot:
        return "Pending Backup journal";
    case FaultKind::pendingPayloadIntegrity:
        return "Pending Backup payload state";
    case FaultKind::compaction:
        return "Storage optimization journal";
    case FaultKind::recoveryAnchor:
        return "Recovery anchor journal";
    case FaultKind::seedRecoveryInstall:
        return "Seed recovery local install journal";
    case FaultKind::multipartBuild:
        return "Multipart upload journal";
    }
    return "Saved backup state";
}

void appendEngineAction(const std::string& message)
{
    TessellariumActivityLogStore::shared().append(kBackupEngineLogSource,
                                                  TessellariumActivityLogEntryKind::action, message);
}

} // namespace

BackupEnginePublicationHelpers::BackupEnginePublicationHelpers(Needs needs) : needs_(std::move(needs)) {}

// The fraction does not move backwards here, while text and stage are replaced on each call. With
// 0.6 stored, a call with 0.4 changes the wording and leaves the bar at 0.6.
void BackupEnginePublicationHelpers::advanceFinalizeProgress(const std::string& text,
                                                             BackupEngineFinalizePresentationStage stage,
                                                             double fraction)
{
    // NaN is tested first because its comparisons are false and clamp would let it through. As 0
    // it loses to any progress already made; 1.7 becomes 1.
    const double clamped = std::isnan(fraction) ? 0.0 : std::clamp(fraction, 0.0, 1.0);
    needs_.changeLiveState([&](BackupEngineLiveState& state) {
        state.currentFinalizeProgressFraction = std::max(clamped, state.currentFinalizeProgressFraction);
        state.currentFinalizeProgressText = text;
        state.currentFinalizePresentationStage = stage;
    });
}

// Any one of the three conditions is enough, and they end in the same CancellationError, so a
// caller cannot tell them apart.
void BackupEnginePublicationHelpers::throwIfBackgroundWorkMustStop(const std::stop_token& token) const
{
    if (token.stop_requested() || needs_.runScheduling.isSuspendedForTests() || needs_.isOwnerFreezeActive())
        throw CancellationError();
}

// With `runEnds` false just the publication flags and the network wait are closed, and the run's
// own state stays. With true the finalize, queue and upload state is reset too and the next backup
// time is set.
void BackupEnginePublicationHelpers::endSnapshotPublicationPresentation(bool runEnds)
{
    needs_.changeLiveState([](BackupEngineLiveState& state) { state.isPublishingPendingSnapshot = false; });
    needs_.noteRenterdNetworkWaitProgress();
    needs_.changeLiveState(
        [](BackupEngineLiveState& state) { state.isPublishingCurrentBatchToHosts = false; });
    if (!runEnds)
        return;
    needs_.changeLiveState([](BackupEngineLiveState& state) {
        state.isFinalizingSnapshot = false;
        state.currentFinalizeSnapshotReason.reset();
    });
    needs_.resetFinalizePresentation();
    needs_.changeLiveState([](BackupEngineLiveState& state) {
        state.isRunningBackup = false;
        state.queueDepth = 0;
        state.currentQueueItemPath.reset();
    });
    needs_.resetCurrentUploadPresentation();
    // Without a backup source, or with the engine paused, the date is empty, and storing it
    // removes a time that was shown before.
    const bool schedules = needs_.hasAnyBackupSource() && !needs_.liveState.get().isEnginePaused;
    const auto next =
        schedules ? std::optional<Date>(needs_.nextAutomaticBackupDate(tess::now())) : std::nullopt;
    needs_.changeLiveState([&](BackupEngineLiveState& state) { state.nextScheduledBackupAt = next; });
}

// If the failure taken is A and the error shown is B, B stays. If A itself is shown, or there was
// no unresolved failure, the error presentation is refreshed.
void BackupEnginePublicationHelpers::resolveUnresolvedBackupFailure()
{
    const auto previous = needs_.runScheduling.takeUnresolvedFailure();
    // An unrelated error the person is looking at stays until its own cause is resolved.
    if (previous && needs_.liveState.get().lastErrorDescription != previous)
        return;
    needs_.refreshLastErrorPresentation();
}

// Hashes one record for each reference: its text, a zero byte, the size in decimal and a newline.
// The result is the SHA-256 in hexadecimal, 64 characters long, and an empty inventory gives the
// hash of no input.
std::string payloadReferenceDigest(const BackupEnginePayloadReferenceSizes& inventory)
{
    std::vector<std::pair<TessellariumPayloadReference, std::int64_t>> lines(inventory.begin(),
                                                                             inventory.end());
    // Sorted so that the digest follows from the contents and not from the order in which the
    // inventory is iterated.
    sortPayloadReferenceSizes(lines);
    crypto::Sha256 hash;
    for (const auto& [reference, size] : lines) {
        hash.update(payloadReferenceText(reference));
        // The length must be given, since a view made from the literal alone would end at the zero
        // and add nothing. The separator keeps text "a1" with size 2 apart from text "a" with size
        // 12.
        hash.update(std::string_view("\0", 1));
        hash.update(std::to_string(size));
        hash.update(std::string_view("\n", 1));
    }
    std::string digest;
    for (const auto& pair : hexDigitPairsOfSHA256Digest(hash.finish()))
        digest += pair;
    return digest;
}

// A cached manifest whose loading throws ends the whole inventory, so the result does not silently
// lack that manifest's references.
BackupEnginePayloadReferenceSizes BackupEnginePublicationHelpers::livePayloadReferenceSizes()
{
    std::vector<std::string> keys;
    const fs::path cache = needs_.manifestCacheDirectory();
    std::error_code error;
    // An absent cache folder simply yields no keys, and the inventory then rests on the mirror.
    if (fs::exists(cache, error)) {
        // Advancing with an error code ends the loop on a failure instead of throwing from it. The
        // check after the loop then throws, so a listing that broke off halfway is not taken for a
        // complete one.
        for (auto it = fs::directory_iterator(cache, error); !error && it != fs::directory_iterator();
             it.increment(error))
            if (isValidManifestKey(it->path().filename().string()))
                keys.push_back(it->path().filename().string());
        if (error)
            throw fs::filesystem_error("The manifest cache could not be listed.", cache, error);
    }
    // Directory order is unspecified; sorting makes the same files load in the same order.
    std::sort(keys.begin(), keys.end());
    std::vector<BackupEngineSnapshotManifest> manifests;
    manifests.reserve(keys.size());
    for (const auto& key : keys)
        manifests.push_back(needs_.loadCachedManifest(key));
    // Leaving Zira's references out would let compaction treat its objects as unreferenced.
    if (!readWarpManifestMirror_)
        throw BackupEngineError::stageFailed("Payload reference inventory",
                                             "The Zira manifest mirror is not available, so no inventory was made.");
    const auto mirror = readWarpManifestMirror_();
    if (!mirror.unreadableFileNames.empty()) {
        std::string names;
        for (const auto& name : mirror.unreadableFileNames)
            names += (names.empty() ? "" : ", ") + name;
        appendEngineAction("Left " + std::to_string(mirror.unreadableFileNames.size()) +
                           " unreadable Zira manifest(s) out of the payload reference inventory: " + names + ".");
    }
    return payloadReferenceSizes(manifests, mirror.visibleEntries);
}

// True also covers a file that was not there to begin with. False means that a fault of this kind
// was recorded and the action logged, and the caller should then keep the state it holds, as
// clearPendingSnapshotState does.
bool BackupEnginePublicationHelpers::removePersistedStateFile(const fs::path& url, FaultKind kind,
                                                              const std::string& label)
{
    std::string failure;
    try {
        removeItemIfPresent(url);
        // lstat does not follow links, so a symbolic link left at the path counts as present even
        // when its target is gone.
        struct stat info {};
        if (::lstat(url.c_str(), &info) != 0)
            return true;
        // The error is made for its text and not thrown, so a file that outlives its removal is
        // reported in the same way as a removal that threw.
        failure = BackupEngineError::stageFailed("Persisted state cleanup",
                                                 "The " + label +
                                                     " is still present after removal. Its ownership remains protected.")
                      .what();
    } catch (const std::exception& error) {
        failure = error.what();
    }
    needs_.recordPersistedStateSafetyFault(kind, persistedJournalTitle(kind) +
                                                     " is unreadable and was preserved: " + failure);
    appendEngineAction("Preserved " + label + " ownership because its persisted file could not be confirmed absent: " +
                       failure);
    return false;
}

void BackupEnginePublicationHelpers::clearPendingSnapshotState(bool skipsPresentationRefresh)
{
    // While a fault stands for this journal, neither the file nor the state in memory is touched.
    if (needs_.safetyFaults.contains(FaultKind::pendingSnapshot))
        return;
    fs::path file;
    try {
        // Finding the engine folder may throw. That is recorded as a fault of this journal instead
        // of being passed to the caller, and nothing is cleared.
        file = needs_.engineDirectory() / BackupEnginePendingSnapshot::kFileName;
    } catch (const std::exception& error) {
        needs_.recordPersistedStateSafetyFault(
            FaultKind::pendingSnapshot,
            std::string("Pending Backup journal is unreadable and was preserved: ") + error.what());
        return;
    }
    // In the reverse order, a failed removal would leave a journal on disk with nothing in memory
    // to match it.
    if (!removePersistedStateFile(file, FaultKind::pendingSnapshot, "pending Backup journal"))
        return;
    needs_.pendingSnapshot.removeChanges();
    needs_.pendingSnapshot.forget();
    needs_.clearPendingSnapshotPublicationStatus();
    if (!skipsPresentationRefresh)
        needs_.refreshPendingSnapshotPresentation();
    // Started whether or not the presentation was refreshed, and after the old pending state has
    // been forgotten.
    needs_.startPendingSnapshotFinalizeWatcher();
}

// Without a recovered queue continuation, the run journal enters the network wait, its text and
// key depending on whether a provisional manifest was recorded. With one, no phase is recorded
// here and the continued scan is announced instead.
void BackupEnginePublicationHelpers::resumeInterruptedBackupQueue(
    const BackupEnginePendingSnapshotState& state)
{
    if (!needs_.runScheduling.hasRecoveredDeferredQueueContinuation()) {
        needs_.recordRunJournalPhase(
            BackupEngineRunJournalPhase::waitingForRenterdNetwork,
            state.provisionalManifestKey
                ? "Recovered a provisional manifest and resumed its recovery checkpoint."
                : "Recovered pending snapshot state and resumed waiting for renterd network "
                  "clearance.",
            state.provisionalManifestKey);
        return;
    }
    // A copy is edited and published whole, so the other fields go back as they were read here.
    auto live = needs_.liveState.get();
    live.activityDescription = "Recovered an interrupted Backup queue. Continuing the scan automatically.";
    needs_.publishLiveState(std::move(live));
    appendEngineAction("Recovered an interrupted renterd feed queue and scheduled its source scan continuation "
                       "before normal cadence.");
}

} // namespace tess
