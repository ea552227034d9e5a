#include "engine/runs/BackupEngineScanPassPackageFeed.h"

#include "core/BackupEngineError.h"
#include "core/ReusableByteBuffers.h"
#include "core/TessellariumRuntimeCoordinationSnapshot.h"
#include "core/runtime/Cancellation.h"
#include "core/runtime/Sleep.h"
#include "engine/publication/BackupEngineFIFOPayloadUpload.h"
#include "engine/publication/BackupEnginePendingSnapshot.h"
#include "engine/publication/BackupEngineUploadPlanning.h"
#include "engine/runs/BackupEngineRunScheduling.h"
#include "engine/runs/BackupEngineRunsEnvironment.h"
#include "engine/startup/BackupEngineDeferredDiscardKeys.h"
#include "platform/TimeSource.h"
#include "renterd/RenterdText.h"

#include <algorithm>
#include <set>
#include <utility>

namespace tess {

namespace {

// Hands each backup payload key the entry names to `visit`, until it answers false; answers whether
// every one was taken.
template <typename Visit> bool eachPayloadKeyOf(const BackupEngineWorkingEntry& entry, Visit&& visit)
{
    // A whole file's key is the entry's own, read without a list of its parts.
    if (entry.payloadParts.empty())
        return !entry.payloadKey || visit(*entry.payloadKey);
    for (const auto& key : entry.backupPayloadParts())
        if (!visit(key))
            return false;
    return true;
}

} // namespace

std::vector<BackupEnginePayloadKeyText>
scanPassPendingPayloadKeys(const std::vector<BackupEngineWorkingEntry>& entries)
{
    // Sorted once and made distinct in place: a tree of one node per key would cost several times the
    // keys themselves, for every package of a large tree.
    std::vector<BackupEnginePayloadKeyText> keys;
    keys.reserve(entries.size());
    for (const auto& entry : entries)
        eachPayloadKeyOf(entry, [&keys](const std::string& key) {
            keys.emplace_back(key);
            return true;
        });
    std::sort(keys.begin(), keys.end());
    keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
    return keys;
}

namespace {

void addWholePayloadKey(BackupEnginePayloadKeyList& keys, const BackupEngineQueuedUploadTransfer& transfer)
{
    if (transfer.fileOffset == 0 && transfer.byteCount == transfer.expectedFileSize)
        keys.add(transfer.payloadKey);
}

} // namespace

bool scanPassNamesAPayloadKey(const std::vector<BackupEngineWorkingEntry>& entries)
{
    return std::any_of(entries.begin(), entries.end(), [](const BackupEngineWorkingEntry& entry) {
        return entry.payloadParts.empty() ? static_cast<bool>(entry.payloadKey)
                                          : !entry.backupPayloadParts().empty();
    });
}

bool scanPassEntriesNameExactlyTheKeys(const std::vector<BackupEngineWorkingEntry>& entries,
                                       const std::vector<BackupEnginePayloadKeyText>& held)
{
    if (!std::is_sorted(held.begin(), held.end()) ||
        std::adjacent_find(held.begin(), held.end()) != held.end())
        return false;
    std::vector<bool> named(held.size(), false);
    const auto name = [&held, &named](const std::string& text) {
        const BackupEnginePayloadKeyText key(text);
        const auto found = std::lower_bound(held.begin(), held.end(), key);
        if (found == held.end() || !(*found == key))
            return false;
        named[static_cast<std::size_t>(found - held.begin())] = true;
        return true;
    };
    for (const auto& entry : entries)
        if (!eachPayloadKeyOf(entry, name))
            return false;
    return std::find(named.begin(), named.end(), false) == named.end();
}

BackupEnginePayloadKeyList
scanPassWholePayloadKeys(const std::vector<BackupEngineQueuedUploadTransfer>& transfers)
{
    BackupEnginePayloadKeyList keys;
    for (const auto& transfer : transfers)
        addWholePayloadKey(keys, transfer);
    return keys;
}

BackupEnginePayloadKeyList
BackupEngineScanPassPackageFeed::queuePayloadKeysAheadOfUpload(BackupEnginePayloadKeyList keys)
{
    BackupEnginePayloadKeyList added;
    try {
        added = needs_.deferredDiscardKeys.addDurablyBeforeUse(std::move(keys));
    } catch (...) {
        // Nothing was added; the package's own queueing saves the list again before its upload.
    }
    // The last package's run-journal write goes on beside this and the next package's selection: the
    // package's feed waits for it before it sends anything.
    return added;
}

namespace {

// The pending snapshot of a pass without its entries; without its keys too unless `withKeys`.
BackupEnginePendingSnapshotState scanPassPendingSnapshotHeader(const BackupEngineScanPassFrame& frame,
                                                               const BackupEngineScanPassChanges& changes,
                                                               bool withKeys = true)
{
    const auto& starting = frame.startingPendingSnapshot;
    BackupEnginePendingSnapshotState state;
    state.version = BackupEnginePendingSnapshotState::kVersion;
    state.capturedAt = frame.scanStartedAt;
    // The forced-publication deadline runs from the first unpublished change, not from this scan.
    state.firstPendingChangeAt =
        starting ? starting->firstPendingChangeAt : changes.firstChangeAt.value_or(frame.scanStartedAt);
    state.lastScanFinishedAt = tess::now();
    state.sourceRoots = changes.currentRoots;
    if (withKeys)
        state.pendingPayloadKeys = scanPassPendingPayloadKeys(changes.workingEntries);
    if (starting) {
        state.minimumSlabFillFraction = starting->minimumSlabFillFraction;
        state.provisionalManifestKey = starting->provisionalManifestKey;
    }
    state.capturedRedundancySettings = RenterdUploadRedundancySettings{10, frame.totalShardCount};
    return state;
}

// The working entries a package may fill in, in increasing order: those of its files, and the hard
// links whose primary is one of them (as the upload fills them in). Found through the pass's index,
// made at its first package, so that a package costs what it holds; none when the entries are not in
// path order (the index would not find them).
std::optional<std::vector<std::size_t>>
packageEntryIndexes(const std::vector<BackupEngineWorkingEntry>& working,
                    BackupEngineScanPassChanges::PackageFeedMemory& memory,
                    const std::vector<BackupEngineQueuedUpload>& package)
{
    if (!memory.indexed || memory.indexedEntryCount != working.size()) {
        memory.indexed = true;
        memory.indexedEntryCount = working.size();
        memory.entriesSortedByPath = std::is_sorted(
            working.begin(), working.end(), [](const auto& a, const auto& b) { return a.path < b.path; });
        memory.followersByPrimaryPath.clear();
        for (std::size_t index = 0; index < working.size(); ++index) {
            const auto& entry = working[index];
            if (entry.hardLinkPrimaryPath() && *entry.hardLinkPrimaryPath() != entry.path)
                memory.followersByPrimaryPath.emplace_back(*entry.hardLinkPrimaryPath(), index);
        }
        std::sort(memory.followersByPrimaryPath.begin(), memory.followersByPrimaryPath.end());
    }
    if (!memory.entriesSortedByPath)
        return std::nullopt;
    std::vector<std::size_t> indexes;
    const auto& followers = memory.followersByPrimaryPath;
    for (const auto& queued : package) {
        const std::string_view path = queued.sourcePath;
        auto own = std::lower_bound(
            working.begin(), working.end(), path,
            [](const BackupEngineWorkingEntry& entry, std::string_view p) { return entry.path < p; });
        for (; own != working.end() && own->path == path; ++own)
            indexes.push_back(static_cast<std::size_t>(own - working.begin()));
        auto follower = std::lower_bound(followers.begin(), followers.end(), path,
                                         [](const auto& item, std::string_view p) { return item.first < p; });
        for (; follower != followers.end() && follower->first == path; ++follower)
            indexes.push_back(follower->second);
    }
    std::sort(indexes.begin(), indexes.end());
    indexes.erase(std::unique(indexes.begin(), indexes.end()), indexes.end());
    return indexes;
}

// The digest of the backup payload keys of each of the entries named, in their order: each key with
// its length before it, and each entry's end, so that two lists of keys have the same digest only
// when they are the same.
crypto::Sha256Digest payloadKeysDigestOfEntries(const std::vector<BackupEngineWorkingEntry>& working,
                                                const std::vector<std::size_t>& indexes)
{
    crypto::Sha256 hash;
    const auto add = [&hash](std::string_view text) { hash.update(crypto::bytesOf(text)); };
    for (const auto index : indexes) {
        for (const auto& key : working[index].backupPayloadParts()) {
            add(std::to_string(key.size()) + ":");
            add(key);
        }
        add(";");
    }
    return hash.finish();
}

} // namespace

void BackupEngineScanPassPackageFeed::savePackageChange(const BackupEngineScanPassFrame& frame,
                                                        BackupEngineScanPassChanges& changes,
                                                        const std::optional<PackageEntries>& package)
{
    const auto& working = changes.workingEntries;
    const auto since = std::exchange(changes.packageFeed.savedRevision, std::nullopt);
    if (!since || !package) {
        savePendingSnapshotState(frame, changes);
    } else {
        BackupEnginePendingSnapshot::PackageChange change;
        change.since = *since;
        change.entries = package->indexes;
        change.sameKeys = package->keysBefore &&
                          payloadKeysDigestOfEntries(working, package->indexes) == *package->keysBefore;
        needs_.pendingSnapshot.savePackageChangeKeepingEntriesInJournal(
            scanPassPendingSnapshotHeader(frame, changes, false), working.size(),
            [&working](std::size_t index) -> const BackupEngineSnapshotEntry& { return working[index]; },
            change, [&working] { return scanPassPendingPayloadKeys(working); });
    }
    changes.packageFeed.savedRevision = needs_.pendingSnapshot.entriesRevision();
}

void BackupEngineScanPassPackageFeed::savePendingSnapshotState(const BackupEngineScanPassFrame& frame,
                                                               const BackupEngineScanPassChanges& changes)
{
    const auto& working = changes.workingEntries;
    // The pass keeps its working entries until its last save: between packages the saved ones wait in
    // the journal instead of beside them in memory.
    needs_.pendingSnapshot.savePackageKeepingEntriesInJournal(
        scanPassPendingSnapshotHeader(frame, changes), working.size(),
        [&working](std::size_t index) -> const BackupEngineSnapshotEntry& { return working[index]; });
}

void BackupEngineScanPassPackageFeed::saveLastPendingSnapshotState(const BackupEngineScanPassFrame& frame,
                                                                   BackupEngineScanPassChanges& changes)
{
    auto& working = changes.workingEntries;
    // A whole replacement takes the pass's list of entries over once it has saved them: publication
    // does not begin with every entry of the tree held twice, nor with a second list being filled.
    // The keys held since the last package are nearly always the pass's: they are then lent to the
    // record instead of being made again for a comparison, a second list of a key a file.
    const auto& held = needs_.pendingSnapshot.stateWithoutEntries();
    const bool keysAreHeld = held && scanPassEntriesNameExactlyTheKeys(working, held->pendingPayloadKeys);
    needs_.pendingSnapshot.savePackage(
        scanPassPendingSnapshotHeader(frame, changes, !keysAreHeld), working.size(),
        [&working](std::size_t index) -> const BackupEngineSnapshotEntry& { return working[index]; },
        [&working]() { return std::exchange(working, {}); }, keysAreHeld);
    working.clear();
    working.shrink_to_fit();
    relieveMemoryPressure();
}

QCoro::Task<bool> BackupEngineScanPassPackageFeed::feedPackage(BackupEngineScanPassFrame& frame,
                                                               BackupEngineScanPassChanges& changes,
                                                               BackupEngineQueuedUploadBatchPlan plan)
{
    const auto environment = needs_.runsEnvironment();
    // A stop asked while the pass waited for this package (the pause before it, the turns around its
    // announcement) is met here, as the package's upload would meet it, before anything is sent: the
    // pending snapshot stays the one saved after the package before, and nothing is published.
    // The engine's pause holds the run from here as it would hold a new one.
    if (frame.isHeldByPause && frame.isHeldByPause())
        throw BackupEngineError::plain(BackupEngineError::Kind::enginePaused);
    if (frame.runStop.stop_requested())
        std::rethrow_exception(scanPassUploadFailure(
            needs_.uploadFailure, std::make_exception_ptr(CancellationError()),
            plan.activeQueue.empty()
                ? std::nullopt
                : std::optional<std::string>(plan.activeQueue.front().sourcePath.str())));
    needs_.updateLiveState([](BackupEngineLiveState& state) { state.isSelectingSourceBatch = false; });

    const auto upload = needs_.makePayloadUploadEnvironment();
    if (!upload)
        throw BackupEngineError::stageFailed("FIFO payload upload",
                                             "Uploading payloads is not available in this build.");
    // Whole payloads are recorded nowhere until the pending snapshot below is saved; multipart parts
    // are in the multipart journal before they are sent.
    BackupEnginePayloadKeyList wholePayloadKeys;
    std::uint64_t packageBytes = 0;
    forEachActiveTransfer(plan, [&](const BackupEngineQueuedUploadTransfer& transfer) {
        addWholePayloadKey(wholePayloadKeys, transfer);
        packageBytes += static_cast<std::uint64_t>(std::max<std::int64_t>(0, transfer.byteCount));
    });
    // Recorded: a large tree's last package names most of its keys, and the upload needs them no more;
    // they become the record of those queued here.
    // Keys queued during the pause before this package are queued already and add nothing here; they
    // are taken back with the others once the pending snapshot names them.
    auto queuedBeforeUpload = needs_.queuePayloadKeysBeforeUpload(std::move(wholePayloadKeys));
    std::exchange(changes.payloadKeysQueuedAhead, {}).forEach([&queuedBeforeUpload](const std::string& key) {
        queuedBeforeUpload.add(key);
    });
    // The next package's keys, as its plan names them now, are queued beside this upload (the list's
    // write goes on on a thread of its own), carrying the last package's take-back with them: the
    // pause before the next package then writes nothing, and its queueing waits for nothing. Its own
    // queueing above still makes sure they are on disk before it sends them.
    changes.payloadKeysQueuedBeside =
        needs_.deferredDiscardKeys.beginAddingBeside(std::exchange(changes.nextPackagePayloadKeys, {}));
    // A pass's final package can hold most of a large tree's files; what its selection and the record
    // above made and freed goes back before the package is fed, for the package's whole duration.
    if (plan.remainingFileCount == 0)
        relieveMemoryPressure();
    // The package's records and transfers move into the upload: a large tree's last package can hold
    // most of its files, and they are not read here again.
    // A failed upload is said once, in the sentence for the package's first file, and leaves the
    // flow's counts reset: the scheduler then waits for its retry or the next slot instead of running
    // the slot again for the remaining queue.
    const std::optional<std::string> firstPackagePath =
        plan.activeQueue.empty() ? std::nullopt
                                 : std::optional<std::string>(plan.activeQueue.front().sourcePath.str());
    // The entries the package may fill in, so that the upload looks at those alone, and their keys
    // before it, so that its save compares those alone; the save after a package that failed or
    // found no index compares every entry.
    std::optional<PackageEntries> packageEntries;
    if (auto indexes = packageEntryIndexes(changes.workingEntries, changes.packageFeed, plan.activeQueue)) {
        auto keysBefore = changes.packageFeed.savedRevision
                              ? std::optional(payloadKeysDigestOfEntries(changes.workingEntries, *indexes))
                              : std::nullopt;
        packageEntries = PackageEntries{std::move(*indexes), std::move(keysBefore)};
    }
    // The last package's run-journal record is on disk (or its failure recorded) before this one
    // sends: its write went on beside the pause, the selection and the steps above.
    if (needs_.settleRunJournalPhase)
        needs_.settleRunJournalPhase();
    // Until this package's save, the next one cannot know what changed.
    const auto savedRevision = std::exchange(changes.packageFeed.savedRevision, std::nullopt);
    std::exception_ptr uploadFailure;
    try {
        auto uploading = needs_.uploadQueuedPayloads(
            *upload, std::move(plan.activeTransfers), std::move(plan.activeQueue), changes.workingEntries, 10,
            frame.totalShardCount, changes.preparationsAhead,
            packageEntries ? std::optional<std::span<const std::size_t>>(packageEntries->indexes)
                           : std::nullopt,
            plan.transfersFollowActiveQueue);
        co_await std::move(uploading);
    } catch (...) {
        uploadFailure = std::current_exception();
    }
    if (uploadFailure)
        std::rethrow_exception(scanPassUploadFailure(needs_.uploadFailure, uploadFailure, firstPackagePath));
    // The daemon's pause before the next package begins with the last verified upload: the saves and
    // refreshes below send it nothing, so they go by within the pause instead of before it.
    changes.pauseBeganAt.reset();
    if (plan.remainingFileCount > 0)
        changes.pauseBeganAt = tess::now();

    // The final package's records and transfers are gone: their pages go back before its save checks
    // the whole journal, whose buffers would otherwise come on top of them.
    if (plan.remainingFileCount == 0)
        relieveMemoryPressure();
    // The publication that follows the final package first lists every stored payload, to find any of
    // its keys missing. Nothing here stores or removes a payload any more, so that listing is asked for
    // now, by a worker, while this thread saves the journal (of a large tree, most of a second),
    // instead of after it while this thread waits.
    if (plan.remainingFileCount == 0 && firstPackagePath)
        environment->listBackupObjectKeysAhead("payload_");
    // Memory follows the file only once the save succeeded, so both keep describing the same state.
    changes.packageFeed.savedRevision = savedRevision;
    const auto replacementsBefore = needs_.pendingSnapshot.wholeReplacementCount();
    // Between packages the run-journal record that follows the save is staged before it, with the
    // queued counts the package leaves: its candidate is written and flushed beside the save, and it
    // replaces the journal only after the save, once the record made then is found to be it (see
    // below). A save that fails drops it unused.
    const std::string fedReason = "Fed one bounded package; " + std::to_string(plan.remainingFileCount) +
                                  " changed file(s) remain queued.";
    const bool stagesRecord = plan.remainingFileCount >= 1 && needs_.recordRunJournalPhaseBeside &&
                              needs_.stageRunJournalPhaseBeside && needs_.dropStagedRunJournalPhase;
    if (stagesRecord)
        needs_.stageRunJournalPhaseBeside(BackupEngineRunJournalPhase::feedingRenterd, fedReason,
                                          plan.remainingFileCount, plan.remainingBytesUsed);
    try {
        savePackageChange(frame, changes, packageEntries);
    } catch (...) {
        if (stagesRecord)
            needs_.dropStagedRunJournalPhase();
        throw;
    }
    // A save that replaced the journal whole just freed the replaced pending snapshot's entries and its
    // text's buffers: their pages go back before the next package's buffers are made, instead of
    // staying with the process beside them. A save that recorded the package's change freed only what
    // the package made, which the next package makes again in the same place: walking the whole heap
    // for it after every package cost each package a share of the tree instead of its change. The
    // buffers the package's transfers kept go back either way.
    if (needs_.pendingSnapshot.wholeReplacementCount() != replacementsBefore)
        relieveMemoryPressure();
    else
        ReusableByteBuffers::release();
    // The saved pending snapshot names the package's keys now, and the cleanup skips every key it
    // names: between packages their removal from the cleanup's list is written with the next
    // package's queueing, in the pause before it, rather than in a write of its own before it.
    if (plan.remainingFileCount > 0)
        needs_.deferredDiscardKeys.removeLeavingWriteToNextSave(queuedBeforeUpload);
    else
        needs_.takeBackPayloadKeysAfterRecording(queuedBeforeUpload);
    needs_.runScheduling.clearDroppedSmallChange();

    // The package carries the deferred queue's counts; the queue itself went back to the scan pass.
    const std::uint64_t deferredBytes = plan.remainingBytesUsed;
    const std::int64_t deferredParts = plan.remainingPartCount;
    needs_.updateLiveState([&](BackupEngineLiveState& live) {
        live.isInQueuedPayloadBuildStep = false;
        live.currentFlowProcessedBatchCount += 1;
        live.currentFlowDeferredPayloadFileCount = plan.remainingFileCount;
        live.currentFlowDeferredPayloadBytesUsed = deferredBytes;
        live.currentFlowRemainingPayloadFileCount = plan.remainingFileCount;
        live.currentFlowRemainingPayloadPartCount = deferredParts;
        live.currentFlowRemainingPayloadBytesUsed = plan.remainingBytesUsed;
        live.queueDepth = plan.remainingFileCount;
    });
    // Between packages the record's write goes on beside the refreshes and the pause's queueing of
    // the next package's keys (another file, whose durability owes nothing to this one's); it is
    // waited for before the next package sends anything. The final package's is written at once, as
    // the publication after it reads the journal.
    // The save is durable now: a staged record that is this one goes on from its flushed candidate.
    if (plan.remainingFileCount >= 1 && needs_.recordRunJournalPhaseBeside)
        needs_.recordRunJournalPhaseBeside(BackupEngineRunJournalPhase::feedingRenterd, fedReason);
    else
        needs_.recordRunJournalPhase(
            BackupEngineRunJournalPhase::feedingRenterd,
            plan.remainingFileCount >= 1
                ? "Fed one bounded package; " + std::to_string(plan.remainingFileCount) +
                      " changed file(s) remain queued."
                : std::string("Fed the final bounded package; waiting for renterd durability."));
    auto refresh = environment->requestLiveStateRefresh(false, {});
    co_await refresh;

    if (plan.remainingFileCount > 0) {
        const auto kept = std::to_string(plan.remainingFileCount) + " file(s) (" +
                          renterdFileStyleByteCount(plan.remainingBytesUsed) + ") in the scan queue";
        needs_.updateLiveState([&](BackupEngineLiveState& live) {
            live.activityDescription = "Fed the current package to renterd and kept " + kept + ".";
        });
        needs_.log("Fed the current package to renterd and kept " + kept + " for the next package.");
        auto another = environment->requestLiveStateRefresh(false, {});
        co_await another;
        co_return true;
    }

    const auto size = renterdFileStyleByteCount(packageBytes);
    needs_.updateLiveState([&](BackupEngineLiveState& live) {
        live.activityDescription = "Fed the final " + size +
                                   " package into renterd and is waiting for renterd to clear local staged data "
                                   "before finalizing the snapshot.";
    });
    needs_.log(
        "Fed the final " + size +
        " package into renterd and is waiting for renterd to clear its remaining local staged data before "
        "finalizing the snapshot.");
    auto turn = yieldToEventLoop();
    co_await turn;
    co_return false;
}

} // namespace tess
