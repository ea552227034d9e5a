/*
 * Lists the backups, loads one as a tree, keeps the chosen paths and destination, and runs the
 * restore. A refresh publishes summaries; a load finds its key among them, prepares the tree from
 * the cached or downloaded manifest and publishes it; a selection is resolved against the loaded
 * restorable paths, and a restore uses that selection with the loaded key. State changes are made
 * on a copy of the live state and published whole, so a copy must not be kept across another
 * publication or a co_await. Coroutines that go on after a wait test `alive_` through a weak
 * pointer before they touch a member.
 */
#include "engine/restore/BackupEngineRestoreBrowser.h"

#include "core/BackupEngineError.h"
#include "core/TessellariumActivityLogStore.h"
#include "core/TessellariumOperationGate.h"
#include "core/TessellariumPathHelpers.h"
#include "core/TessellariumRuntimeCoordinationSnapshot.h"
#include "core/runtime/Cancellation.h"
#include "core/runtime/RunDetached.h"
#include "engine/cache/BackupEngineManifestCache.h"
#include "engine/publication/RenterdUploadErrorClassification.h"
#include "engine/restore/BackupEngineBrowserTree.h"
#include "engine/restore/BackupEngineLoadedBrowserSnapshot.h"
#include "engine/restore/BackupEngineSharedUtilities.h"
#include "engine/restore/BackupEngineSnapshotDeletionQueue.h"
#include "engine/restore/BackupEngineSnapshotListing.h"
#include "engine/startup/BackupEngineMessageClassification.h"
#include "engine/startup/BackupEngineSmallHelpers.h"
#include "platform/TimeSource.h"
#include "platform/base/AtomicFile.h"
#include "renterd/RenterdService.h"
#include "renterd/objects/RenterdObjectTransfer.h"
#include "renterd/records/RenterdObjectRecords.h"

#include <algorithm>

namespace tess {

namespace fs = std::filesystem;

namespace {

using Presentation = BackupEngineBrowserPresentationState;
using PresentationCase = BackupEngineBrowserPresentationState::Case;
using Condition = BackupEngineBrowserStatusCondition;

constexpr const char* kBrowserLogSource = "Restore Browser";

// Strips blanks at both ends and leaves those inside. For two spaces, "/tmp/a" and a newline,
// first is 2 and last is 7, so six characters from place 2 are kept.
std::string trimmedBrowserText(const std::string& text)
{
    const auto first = text.find_first_not_of(" \t\r\n");
    // Text that is empty or all blanks ends here, so the search from the end below is sure to find
    // a character.
    if (first == std::string::npos)
        return {};
    const auto last = text.find_last_not_of(" \t\r\n");
    return text.substr(first, last - first + 1);
}

} // namespace

// ---- Summaries and the index installation

BackupEngineSnapshotSummary
makeSnapshotSummary(const std::string& manifestKey, const BackupEngineSnapshotManifest& manifest,
                    const std::map<std::string, BackupEngineDeletedFileRecoveryInfo>& deletedFileInfoByKey)
{
    // Everything comes from the manifest and the map: a pass over all entries, so the cost grows
    // with the size of the snapshot.
    BackupEngineSnapshotSummary summary;
    summary.id = summary.manifestKey = manifestKey;
    summary.capturedAt = manifest.capturedAt;
    summary.createdAt = manifest.createdAt;
    summary.publicationReason = manifest.publicationReason;
    summary.entryCount = static_cast<std::int64_t>(manifest.entries.size());
    // Folders count in `entryCount` but not in the file totals. A folder, a file of 10 bytes and a
    // file of size -1 give 3 entries, 2 files and 10 bytes.
    for (const auto& entry : manifest.entries)
        if (entry.kind == BackupEngineSnapshotEntryKind::file) {
            summary.fileCount += 1;
            // The clamp comes before the cast: a size of -1 made unsigned would otherwise add
            // nearly 2^64 bytes to the total.
            summary.logicalBytesUsed += static_cast<std::uint64_t>(std::max<std::int64_t>(entry.size, 0));
        }
    // A key missing from the map leaves the recovery info unset, which a load later reads as no
    // deleted paths.
    if (const auto found = deletedFileInfoByKey.find(manifestKey); found != deletedFileInfoByKey.end())
        summary.deletedFileRecoveryInfo = found->second;
    // The same reason is given to every summary made here, since one manifest alone does not tell
    // its place among the others.
    summary.retentionReason = BackupEngineRetentionReason::latest;
    summary.isDeletionPending = false;
    return summary;
}

// Oldest first, the opposite of the summaries' order below. Equal times fall back to the key,
// which is unique in a map, so two different entries never compare as equal.
bool snapshotPrecedesChronologically(const std::pair<const std::string, BackupEngineSnapshotManifest>& a,
                                     const std::pair<const std::string, BackupEngineSnapshotManifest>& b)
{
    if (a.second.createdAt != b.second.createdAt)
        return a.second.createdAt < b.second.createdAt;
    return a.first < b.first;
}

// Newest first. std::sort does not keep the order of equal elements, so backups created at the
// same time are ordered by key, descending; otherwise their places could change from one refresh
// to the next.
void sortSnapshotSummaries(std::vector<BackupEngineSnapshotSummary>& summaries)
{
    std::sort(summaries.begin(), summaries.end(), [](const auto& a, const auto& b) {
        if (a.createdAt != b.createdAt)
            return a.createdAt > b.createdAt;
        return a.manifestKey > b.manifestKey;
    });
}

// ---- The browser

BackupEngineRestoreBrowser::BackupEngineRestoreBrowser(Needs needs, TessellariumOperationGate& gate,
                                                       BackupEngineSnapshotRestore& restore,
                                                       BackupEngineRestoreBrowserServices services)
    : needs_(std::move(needs)), gate_(gate), restore_(restore), services_(std::move(services))
{
}

BackupEngineRestoreBrowser::~BackupEngineRestoreBrowser()
{
    // A reading cut short by the browser's end (its coroutines stop at their next step) leaves no
    // loading behind in the engine's state, which outlives the browser: only the browser sets these.
    auto live = needs_.liveState.get();
    // An idle browser ends without publishing anything; the state is published only when a flag
    // has to be taken back.
    if (!live.isBackupBrowserLoadingSnapshots && !live.isBackupBrowserLoadingTree)
        return;
    live.isBackupBrowserLoadingSnapshots = false;
    live.isBackupBrowserLoadingTree = false;
    needs_.publishLiveState(std::move(live));
}

void BackupEngineRestoreBrowser::logBrowser(const std::string& message, bool isError)
{
    TessellariumActivityLogStore::shared().append(
        kBrowserLogSource, isError ? TessellariumActivityLogEntryKind::error : TessellariumActivityLogEntryKind::action,
        message);
}

bool BackupEngineRestoreBrowser::blocksAutomaticTransfers() const
{
    // Without the callback the answer is "blocked", so a browser set up without it shows the
    // cached list rather than starting a synchronization.
    return !services_.blocksAutomaticTransfers || services_.blocksAutomaticTransfers();
}

std::vector<BackupEngineSnapshotSummary> BackupEngineRestoreBrowser::browserSnapshotSummaries()
{
    // The current summaries pass through the listing, which decides what is offered. The refresh
    // reads its list here each time, so its normal, paused and reconnecting paths show the same
    // choice.
    return needs_.listing.offeredSnapshotSummaries(needs_.currentSnapshotSummaries());
}

QCoro::Task<std::vector<std::string>> BackupEngineRestoreBrowser::synchronizeManifestCache()
{
    auto load = needs_.loadLocalManifestIndex();
    co_return co_await load;
}

// `clearsWhenEmpty` tells two cases apart. A refresh that finds transfers blocked passes true, and
// an empty list then drops the loaded snapshot. After a failure false is passed, because the list
// may be empty merely for want of a successful read, and the loaded snapshot stays.
void BackupEngineRestoreBrowser::showCachedWhilePaused(std::vector<BackupEngineSnapshotSummary> summaries,
                                                       bool clearsWhenEmpty)
{
    // Read before the move below, after which the list's content can no longer be relied on.
    const bool empty = summaries.empty();
    needs_.publishSnapshotSummaries(std::move(summaries));
    if (!empty) {
        needs_.listing.setBrowserStatus("Showing cached backups while Ziz3 Oreve is paused.",
                                        PresentationCase::showingCachedBackupsWhilePaused, Condition::other);
        return;
    }
    if (clearsWhenEmpty)
        needs_.listing.clearBrowserSnapshot();
    needs_.listing.setBrowserStatus("Ziz3 Oreve is paused. No cached backups are available.",
                                    PresentationCase::pausedWithoutCachedBackups, Condition::other);
}

// Reloads the list and words the status for what it finds. A cancellation or a pause ends normally
// with the cached list; any other failure is shown, logged and thrown again to the caller. Each
// path that ends while the browser lives switches the loading flag off itself.
QCoro::Task<void> BackupEngineRestoreBrowser::refreshBrowserSnapshots()
{
    // Switching on also clears the previous error; switching off leaves the error alone, so a
    // failure published just before stays visible. The state is read afresh on each call, which
    // keeps what status changes in between have published.
    auto setLoading = [&](bool loading) {
        auto live = needs_.liveState.get();
        live.isBackupBrowserLoadingSnapshots = loading;
        if (loading)
            live.backupBrowserErrorDescription.reset();
        needs_.publishLiveState(std::move(live));
    };
    // A deletion's outcome asks the person to select another backup: the list reloaded after it keeps
    // that sentence instead of replacing it by the plain request, so the deletion is seen to have ended.
    const auto before = needs_.liveState.get();
    const bool afterDeletion = before.backupBrowserPresentationState.kind == PresentationCase::deletionComplete &&
                               before.backupBrowserStatusDescription.has_value();
    setLoading(true);
    needs_.listing.setBrowserStatus("Loading backups...", PresentationCase::loadingBackups, Condition::other);
    const auto& startLive = needs_.liveState.get();
    // The selected backup goes before the loaded one: with "b" selected and "a" loaded, "b" is
    // looked for. It is a copy, because the state it comes from is published again before it is
    // used.
    const std::optional<std::string> wanted = startLive.backupBrowserSelectedManifestKey
                                                  ? startLive.backupBrowserSelectedManifestKey
                                                  : startLive.backupBrowserLoadedManifestKey;
    // The browser ends with the program's restore side, which may go while the daemon still answers.
    const std::weak_ptr<bool> alive = alive_;
    std::exception_ptr failure;
    try {
        // Asked before anything is synchronized, so a blocked refresh touches neither the index
        // nor the daemon and shows what is already known.
        if (blocksAutomaticTransfers()) {
            showCachedWhilePaused(browserSnapshotSummaries(), true);
            setLoading(false);
            co_return;
        }
        auto summaries = browserSnapshotSummaries();
        // The manifest index is synchronized only when there is nothing to list; a list that has
        // entries is shown without waiting.
        if (summaries.empty()) {
            // The failure is kept rather than handled in place, so that the test for a browser
            // that has ended comes first on the failing path too.
            std::exception_ptr syncFailure;
            try {
                auto sync = synchronizeManifestCache();
                co_await sync;
            } catch (...) {
                syncFailure = std::current_exception();
            }
            if (alive.expired())
                co_return;
            if (!syncFailure) {
                try {
                    // Reading the list again can fail as well; that is treated like a failed
                    // synchronization and gets the same fallback.
                    summaries = browserSnapshotSummaries();
                } catch (...) {
                    syncFailure = std::current_exception();
                }
            }
            if (syncFailure) {
                std::vector<BackupEngineSnapshotSummary> cached;
                // Only a passing daemon error may fall back to cached backups. For another error
                // `cached` stays empty, and the error is thrown on to the outer handler.
                if (isTransientRenterdError(syncFailure)) {
                    try {
                        cached = browserSnapshotSummaries();
                    } catch (...) {
                    }
                }
                // With nothing cached to show, the first error goes to the outer handler, which
                // words it, rather than an empty list being passed off as a result.
                if (cached.empty())
                    std::rethrow_exception(syncFailure);
                needs_.publishSnapshotSummaries(std::move(cached));
                needs_.listing.setBrowserStatus("Loaded cached backups while Ziz3 Oreve reconnects.",
                                                PresentationCase::loadedCachedBackupsWhileReconnecting,
                                                Condition::other);
                logBrowser("Snapshot refresh used the local manifest cache while renterd was temporarily unavailable.",
                           false);
                // This return skips the switch at the end of the method, so the flag is taken back
                // here.
                setLoading(false);
                co_return;
            }
        }
        // Searched before the list is handed over below; without a wanted key the end iterator
        // stands for "no match".
        const auto found = wanted ? std::find_if(summaries.begin(), summaries.end(),
                                                 [&](const auto& s) { return s.manifestKey == *wanted; })
                                  : summaries.end();
        // Copied out of the list, since the iterator must not be used once the list has been moved
        // into the publication.
        const std::optional<BackupEngineSnapshotSummary> match =
            found != summaries.end() ? std::optional<BackupEngineSnapshotSummary>(*found) : std::nullopt;
        const bool empty = summaries.empty();
        needs_.publishSnapshotSummaries(std::move(summaries));
        // The branches below go from strongest to weakest: no backups at all, nothing wanted,
        // wanted but gone, wanted and loaded, and last wanted but merely selected. `match` may be
        // read in the loaded branch because the branch before it has taken the case without one.
        const auto& loadedSummary = needs_.loadedManifestSummary.get();
        if (empty) {
            needs_.listing.clearBrowserSnapshot();
            needs_.listing.setBrowserStatus("No backups available.", PresentationCase::noBackups,
                                            Condition::other);
        } else if (!wanted && afterDeletion) {
            needs_.listing.setBrowserStatus(*before.backupBrowserStatusDescription,
                                            before.backupBrowserPresentationState,
                                            before.backupBrowserStatusCondition);
        } else if (!wanted) {
            needs_.listing.setBrowserStatus("Select a backup to browse.", PresentationCase::chooseSource,
                                            Condition::selectionNeeded);
        } else if (!match) {
            // The loaded contents belong to a backup that is no longer offered, so they are
            // dropped before the status says so.
            needs_.listing.clearBrowserSnapshot();
            needs_.listing.setBrowserStatus("The previously selected backup is no longer available.",
                                            PresentationCase::previousSourceUnavailable, Condition::other);
        } else if (loadedSummary && loadedSummary->manifestKey == *wanted) {
            needs_.listing.setBrowserStatus("Loaded " + formatCompactLocalTimestamp(match->createdAt) + ".",
                                            Presentation::sourceLoaded(match->createdAt), Condition::other);
        } else {
            needs_.listing.setBrowserStatus("Select a backup to browse.", PresentationCase::chooseSource,
                                            Condition::selectionNeeded);
        }
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        // Blocking is asked again, since transfers may have been paused during the wait; an error
        // that comes with a pause is then shown as the pause. This branch does not throw, and the
        // caller sees a finished refresh.
        if (isCancellationError(failure) || blocksAutomaticTransfers()) {
            std::vector<BackupEngineSnapshotSummary> cached;
            try {
                cached = browserSnapshotSummaries();
            } catch (...) {
            }
            auto live = needs_.liveState.get();
            live.backupBrowserErrorDescription.reset();
            needs_.publishLiveState(std::move(live));
            showCachedWhilePaused(std::move(cached), false);
        } else {
            const std::string text = engineErrorText(failure);
            auto live = needs_.liveState.get();
            live.backupBrowserErrorDescription = text;
            needs_.publishLiveState(std::move(live));
            needs_.listing.setBrowserStatus("Failed to load backups.", PresentationCase::diagnosticOnly,
                                            Condition::backupListUnavailable);
            logBrowser("Snapshot refresh failed: " + text, true);
            // The flag goes off before the throw, which leaves the method without reaching its
            // last line.
            setLoading(false);
            std::rethrow_exception(failure);
        }
    }
    setLoading(false);
}

// Publishes a backup's tree, or throws. The key is taken by value because the coroutine may go on
// after the caller's string is gone. A load overtaken by a newer one returns without an error even
// when it failed itself.
QCoro::Task<void> BackupEngineRestoreBrowser::loadBrowserSnapshot(std::string manifestKey)
{
    // Looks in the published summaries and returns a copy, which stays valid when a refresh
    // replaces the list.
    const auto findSummary = [&]() -> std::optional<BackupEngineSnapshotSummary> {
        for (const auto& summary : needs_.snapshotSummaries.get())
            if (summary.manifestKey == manifestKey)
                return summary;
        return std::nullopt;
    };
    const std::weak_ptr<bool> alive = alive_;
    auto summary = findSummary();
    // An unknown key gets one refresh and a second look. If it is still unknown, the load throws
    // before it has raised the generation or switched on the loading flag, so there is nothing to
    // undo.
    if (!summary) {
        auto refresh = refreshBrowserSnapshots();
        co_await refresh;
        if (alive.expired())
            co_return;
        summary = findSummary();
        if (!summary)
            throw BackupEngineError::withText(BackupEngineError::Kind::manifestNotFound, manifestKey);
    }
    // The number tells loads apart. If this load takes 4 and another then raises it to 5, this one
    // sees 5 after its wait and stops, leaving the status and the loading flag to the newer one.
    // The reference points into the browser's state, so it is read only after the test of `alive`.
    auto& generation = needs_.browser.backupBrowserLoadGeneration;
    generation.set(generation.get() + 1);
    const auto loadGeneration = generation.get();
    {
        auto live = needs_.liveState.get();
        live.isBackupBrowserLoadingTree = true;
        live.backupBrowserErrorDescription.reset();
        needs_.publishLiveState(std::move(live));
    }
    needs_.listing.setBrowserStatus("Loading backup contents...", PresentationCase::loadingSource,
                                    Condition::other);
    std::exception_ptr failure;
    BackupEnginePreparedBrowserSnapshot prepared;
    try {
        const fs::path cached = needs_.manifestCacheDirectory().lexically_normal() / manifestKey;
        // With an error code, a path that cannot be examined counts as missing instead of
        // throwing, and the manifest is downloaded.
        std::error_code error;
        if (!fs::exists(cached, error)) {
            if (services_.renterd == nullptr)
                throw BackupEngineError::stageFailed("Restore Browser", "The storage daemon is not available.");
            auto download = services_.renterd->downloadObjectData(manifestKey, "tessellarium");
            const std::string bytes = co_await download;
            if (alive.expired())
                co_return;
            // Tested before the write, so a load that has been overtaken does not put its download
            // into the cache.
            if (generation.get() != loadGeneration)
                co_return;
            needs_.writeCachedManifest(std::vector<std::uint8_t>(bytes.begin(), bytes.end()), manifestKey);
        }
        const std::set<std::string> deleted =
            summary->deletedFileRecoveryInfo ? summary->deletedFileRecoveryInfo->deletedPaths : std::set<std::string>{};
        // A second load of the loaded snapshot from the same unchanged cache file takes the manifest
        // decoded by the first instead of reading and decoding the file again.
        auto decoded = needs_.loadedBrowserSnapshot.takeManifestStillCachedAs(manifestKey, cached);
        // The index's manifest is offered only together with the digest of its bytes, because
        // preparation must compare that digest with the file. If either is missing, the file is
        // decoded in the usual way.
        std::optional<BackupEngineIndexedCachedManifest> indexed;
        const auto& digests = needs_.manifestIndex.cachedFileDigests();
        if (const auto digest = digests.find(manifestKey); digest != digests.end())
            if (auto shared = needs_.manifestIndex.sharedManifest(manifestKey))
                indexed = BackupEngineIndexedCachedManifest{std::move(shared), digest->second};
        auto preparation = prepareBrowserSnapshot(cached, manifestKey, deleted, std::move(decoded), std::move(indexed));
        prepared = co_await preparation;
    } catch (...) {
        // Kept until the two tests below have passed: an overtaken load must not show its error
        // over the newer load's status.
        failure = std::current_exception();
    }
    if (alive.expired())
        co_return;
    // A newer load, or a deletion, took over meanwhile: this one leaves no trace.
    if (generation.get() != loadGeneration)
        co_return;
    if (failure) {
        const std::string text = engineErrorText(failure);
        auto live = needs_.liveState.get();
        live.backupBrowserErrorDescription = text;
        needs_.publishLiveState(std::move(live));
        needs_.listing.setBrowserStatus("Failed to load backup contents.", PresentationCase::diagnosticOnly,
                                        Condition::backupContentsUnavailable);
        logBrowser("Snapshot load failed for " + manifestKey + ": " + text, true);
        // Read again because the status was set in between; publishing the earlier copy would undo
        // whatever that changed in the state.
        live = needs_.liveState.get();
        live.isBackupBrowserLoadingTree = false;
        needs_.publishLiveState(std::move(live));
        std::rethrow_exception(failure);
    }
    auto& browser = needs_.browser;
    // Asked before the tree is moved away; the answer chooses the closing status.
    const bool empty = prepared.tree.empty();
    needs_.publishLoadedManifestSummary(summary);
    browser.backupBrowserTreeRoots.set(std::move(prepared.tree));
    browser.backupBrowserDirectoryPaths.set(std::move(prepared.directoryPaths));
    // Taken from the published tree, since `prepared.tree` has been moved from. The tree and the
    // expanded folders must both be in place before the rows are rebuilt from them.
    browser.backupBrowserExpandedDirectoryPaths.set(
        defaultExpandedBrowserDirectoryPaths(browser.backupBrowserTreeRoots.get().roots()));
    browser.rebuildBackupBrowserVisibleRows();
    // The manifest index holds the manifest the cache file decodes to: a second copy would hold a large
    // snapshot's entries once more until the restore, which then reads the index's.
    std::shared_ptr<const BackupEngineSnapshotManifest> kept;
    const auto& digests = needs_.manifestIndex.cachedFileDigests();
    // A manifest is kept here unless the index surely holds the same one. When it was read here,
    // its digest equals the index's and the index has the key, it is let go. A manifest handed
    // over already decoded has no digest to compare, so it is kept.
    if (const auto indexed = digests.find(manifestKey);
        !prepared.builtFromIndexedManifest &&
        (!prepared.fileDigest || indexed == digests.end() || indexed->second != *prepared.fileDigest ||
         !needs_.manifestIndex.manifestsByKey().contains(manifestKey)))
        kept = std::move(prepared.manifest);
    else
        prepared.manifest.reset();
    needs_.loadedBrowserSnapshot.load(std::move(kept), std::move(prepared.restorableEntryPaths), manifestKey,
                                      prepared.cacheFile);
    // The tree's layout was made and let go on a worker, in memory the main thread does not reuse: it
    // goes back to the system rather than staying resident under a restore that follows.
    relieveMemoryPressure();
    {
        // The selected paths belong to the snapshot shown before and are cleared in the same
        // publication that names the new one, so readers do not see the old paths under the new
        // key.
        auto live = needs_.liveState.get();
        live.backupBrowserSelectedManifestKey = manifestKey;
        live.backupBrowserLoadedManifestKey = manifestKey;
        live.backupBrowserSelectedPaths.clear();
        live.backupBrowserErrorDescription.reset();
        needs_.publishLiveState(std::move(live));
    }
    if (!empty)
        needs_.listing.setBrowserStatus("Loaded " + formatCompactLocalTimestamp(summary->createdAt) + ".",
                                        Presentation::sourceLoaded(summary->createdAt), Condition::other);
    else
        needs_.listing.setBrowserStatus("This backup does not contain any browsable entries.",
                                        PresentationCase::emptySource, Condition::other);
    // The loading flag goes off last, after the tree, rows, selection and status are in place;
    // until then deletion is refused.
    auto live = needs_.liveState.get();
    live.isBackupBrowserLoadingTree = false;
    needs_.publishLiveState(std::move(live));
}

bool BackupEngineRestoreBrowser::canDeleteBrowserSnapshot() const
{
    const auto& live = needs_.liveState.get();
    if (live.isRunningBackup || live.isRestoring || live.isBackupBrowserDeletingSnapshot ||
        live.isBackupBrowserLoadingSnapshots || live.isBackupBrowserLoadingTree)
        return false;
    // The same choice as in a refresh: the selected backup if there is one, otherwise the loaded
    // one. One already queued for deletion cannot be deleted again.
    const auto inView = live.backupBrowserSelectedManifestKey ? live.backupBrowserSelectedManifestKey
                                                              : live.backupBrowserLoadedManifestKey;
    if (!inView || needs_.deletionQueue.contains(*inView))
        return false;
    return gate_.canBegin(TessellariumOperationKind::dataDeletion);
}

std::map<std::string, std::vector<std::string>> BackupEngineRestoreBrowser::browserSearchEntryPathsByManifestKey() const
{
    std::map<std::string, std::vector<std::string>> paths;
    for (const auto& summary : needs_.snapshotSummaries.get()) {
        const auto found = needs_.manifestIndex.manifestsByKey().find(summary.manifestKey);
        // A backup the index does not hold is left out of the result, while one it holds without
        // entries gets an empty list; a missing key therefore means "not searchable", not "empty".
        if (found == needs_.manifestIndex.manifestsByKey().end())
            continue;
        auto& list = paths[summary.manifestKey];
        for (const auto& entry : found->second->entries)
            list.push_back(entry.path);
    }
    return paths;
}

void BackupEngineRestoreBrowser::updateBrowserSelection(const std::vector<std::string>& chosenPaths)
{
    // Places in the loaded list of restorable paths, sorted and without repeats: the list is, and the
    // paths of a large snapshot are copied once, into the selection, or not at all when it is all of
    // them.
    const auto& loaded = needs_.loadedBrowserSnapshot.restorableEntryPaths();
    std::vector<std::size_t> places;
    for (const auto& chosen : chosenPaths) {
        const std::string resolved = resolveStandardizedFileURL(chosen).string();
        // The slash keeps neighbours out: "/a" gives "/a/", which "/ab" does not start with. The
        // root stays "/", since "//" would match none of the ordinary paths.
        const std::string prefix = resolved == "/" ? "/" : resolved + "/";
        // The restorable paths are sorted: those inside the chosen item follow it as one run.
        for (auto it = std::lower_bound(loaded.begin(), loaded.end(), resolved); it != loaded.end(); ++it) {
            // A path that merely shares the text can sort in between: '-' comes before '/', so the
            // list may read "/a", "/a-b", "/a/x", "/b". For the choice "/a", place 1 is passed
            // over, place 2 is still found, and "/b" ends the walk. Stopping at the first path
            // outside would lose "/a/x".
            if (!isPathWithinBrowserSelection(*it, resolved, prefix)) {
                if (!it->starts_with(resolved))
                    break;
                continue;
            }
            places.push_back(static_cast<std::size_t>(it - loaded.begin()));
        }
    }
    // One chosen item yields its places in rising order and once each. Several may come in any
    // order or overlap, such as "/a/x" and then "/a", so only they need sorting and the removal of
    // repeats.
    if (chosenPaths.size() > 1) {
        std::sort(places.begin(), places.end());
        places.erase(std::unique(places.begin(), places.end()), places.end());
    }
    const std::size_t selectedCount = places.size();
    BackupEngineSelectedPaths selected;
    // The places are distinct and all lie in the loaded list, so an equal count means that every
    // path is chosen, and the loaded list itself can serve as the selection.
    if (selectedCount == loaded.size() && selectedCount > 0) {
        selected = loaded;
    } else {
        std::vector<std::string> paths;
        paths.reserve(selectedCount);
        for (const std::size_t place : places)
            paths.emplace_back(loaded[place]);
        selected = BackupEngineSelectedPaths(std::move(paths));
    }
    // Swapping with an empty vector gives the memory back at once; clear() would keep the capacity
    // until the method ends.
    std::vector<std::size_t>().swap(places);
    auto live = needs_.liveState.get();
    // A failed restore's banner speaks of that restore, as the destination's change does: another
    // selection is the person's answer to it (an item the destination already holds left out). Left
    // standing, the selection's status below would reword it into a failure of some other action.
    if (live.backupBrowserStatusCondition == Condition::restoreFailed)
        live.backupBrowserErrorDescription.reset();
    live.backupBrowserSelectedPaths = std::move(selected);
    // Read before the state is moved into the publication. With nothing selected and nothing
    // loaded, the status is left as it is.
    const bool hasLoaded = live.backupBrowserLoadedManifestKey.has_value();
    needs_.publishLiveState(std::move(live));
    if (selectedCount > 0)
        needs_.listing.setBrowserStatus("Selected " + std::to_string(selectedCount) + " item(s) for restore.",
                                        Presentation::selectedItems(static_cast<std::int64_t>(selectedCount)),
                                        Condition::other);
    else if (hasLoaded)
        needs_.listing.setBrowserStatus("Select files or folders to restore.", PresentationCase::selectItems,
                                        Condition::other);
}

// A path that is not a folder of the loaded tree is ignored, so the expanded set does not gather
// strays. The set is changed as a copy and published before the rows are rebuilt, because the
// rebuild reads the published one.
void BackupEngineRestoreBrowser::expandBrowserDirectory(const std::string& path)
{
    auto& browser = needs_.browser;
    if (!browser.backupBrowserDirectoryPaths.get().contains(path))
        return;
    auto expanded = browser.backupBrowserExpandedDirectoryPaths.get();
    expanded.insert(path);
    browser.backupBrowserExpandedDirectoryPaths.set(std::move(expanded));
    browser.rebuildBackupBrowserVisibleRows();
}

void BackupEngineRestoreBrowser::collapseBrowserDirectory(const std::string& path)
{
    auto& browser = needs_.browser;
    if (!browser.backupBrowserDirectoryPaths.get().contains(path))
        return;
    auto expanded = browser.backupBrowserExpandedDirectoryPaths.get();
    // Only this folder is taken out. With "/a" and "/a/b" open, folding "/a" hides both levels,
    // and opening it again shows "/a/b" still open.
    expanded.erase(path);
    browser.backupBrowserExpandedDirectoryPaths.set(std::move(expanded));
    browser.rebuildBackupBrowserVisibleRows();
}

void BackupEngineRestoreBrowser::setBrowserDestinationPath(const std::optional<std::string>& text)
{
    // No text and blank text mean the same: the destination is cleared.
    const std::string trimmed = text ? trimmedBrowserText(*text) : std::string();
    auto live = needs_.liveState.get();
    // The comparison below is between resolved paths, so typing the same destination again with
    // blanks around it does not count as a change and leaves the failure standing.
    const auto before = live.backupBrowserDestinationPath;
    if (trimmed.empty())
        live.backupBrowserDestinationPath.reset();
    else
        live.backupBrowserDestinationPath = resolveStandardizedFileURL(trimmed).string();
    // A restore's failure points at the destination it failed at: another destination is the person's
    // answer to it, and the failure no longer speaks of where the next restore goes.
    if (live.backupBrowserDestinationPath != before &&
        live.backupBrowserStatusCondition == BackupEngineBrowserStatusCondition::restoreFailed)
        live.backupBrowserErrorDescription.reset();
    needs_.publishLiveState(std::move(live));
}

// Clears only the error text; the status and its condition stay until the next step words them.
// Without an error nothing is published.
void BackupEngineRestoreBrowser::clearBrowserFailureForAnotherRestore()
{
    auto live = needs_.liveState.get();
    if (!live.backupBrowserErrorDescription)
        return;
    live.backupBrowserErrorDescription.reset();
    needs_.publishLiveState(std::move(live));
}

// Tells whether a restore may start now and changes nothing. It needs a loaded backup, at least
// one selected path, a destination that is not blank and the gate's consent; a selected backup
// that is not loaded is not enough.
bool BackupEngineRestoreBrowser::canRestoreSelectedBrowserItems() const
{
    const auto& live = needs_.liveState.get();
    return !live.isRestoring && !live.isBackupBrowserDeletingSnapshot && live.backupBrowserLoadedManifestKey &&
           !live.backupBrowserSelectedPaths.empty() && live.backupBrowserDestinationPath &&
           !trimmedBrowserText(*live.backupBrowserDestinationPath).empty() &&
           gate_.canBegin(TessellariumOperationKind::backupRestore);
}

// Runs the restore and words its outcome. The caller gets the result or the original exception in
// every case, also when the browser ended during the run and no status could be set.
QCoro::Task<BackupEngineSnapshotRestoreResult>
BackupEngineRestoreBrowser::restoreSelectedBrowserItems(fs::path destination)
{
    // A copy, because the state can change during the restore while the log line at the end must
    // still name the backup it started from. Without a loaded backup the method throws before
    // changing anything.
    const auto key = needs_.liveState.get().backupBrowserLoadedManifestKey;
    if (!key)
        throw BackupEngineError::plain(BackupEngineError::Kind::invalidRestoreSelection);
    const fs::path resolved = resolveStandardizedFileURL(destination.string());
    {
        auto live = needs_.liveState.get();
        live.backupBrowserDestinationPath = resolved.string();
        live.backupBrowserErrorDescription.reset();
        needs_.publishLiveState(std::move(live));
    }
    needs_.listing.setBrowserStatus("Restoring selected items...", PresentationCase::restoring,
                                    Condition::other);
    const std::weak_ptr<bool> alive = alive_;
    // A handler cannot co_await, and the browser may be gone when the wait ends, so the failure is
    // carried out of the handler and judged after the test of `alive`.
    std::exception_ptr failure;
    BackupEngineSnapshotRestoreResult result;
    try {
        auto run = restore_.restoreSnapshotItems(*key, needs_.liveState.get().backupBrowserSelectedPaths,
                                                 resolved, false);
        result = co_await run;
    } catch (...) {
        failure = std::current_exception();
    }
    // Nobody is left to word the outcome; the restore's own steps have settled what it wrote.
    if (alive.expired()) {
        if (failure)
            std::rethrow_exception(failure);
        co_return result;
    }
    if (!failure) {
        needs_.listing.setBrowserStatus(
            "Restored " + std::to_string(result.restoredEntryCount) + " item(s) into " +
                result.destinationPath + ".",
            Presentation::restoredItems(result.restoredEntryCount, result.destinationPath), Condition::other);
        co_return result;
    }
    // An exception pointer does not show its type; throwing it again and catching it here is how
    // the error's kind is read. Any other exception leaves the flag false.
    bool waitsForPreparation = false;
    try {
        std::rethrow_exception(failure);
    } catch (const BackupEngineError& error) {
        waitsForPreparation = error.kind() == BackupEngineError::Kind::ziz3OrevePreparationPending;
    } catch (...) {
    }
    auto live = needs_.liveState.get();
    // Preparation still pending is shown as waiting, with no error text and no log entry, but the
    // caller still receives the exception and so knows that nothing was reported as restored.
    if (waitsForPreparation) {
        live.backupBrowserErrorDescription.reset();
        needs_.publishLiveState(std::move(live));
        needs_.listing.setBrowserStatus("Waiting for Ziz3 Oreve to finish preparing.",
                                        PresentationCase::waitingForZiz3Oreve, Condition::other);
        std::rethrow_exception(failure);
    }
    const std::string text = engineErrorText(failure);
    live.backupBrowserErrorDescription = text;
    needs_.publishLiveState(std::move(live));
    // This condition is what a new selection or a changed destination looks for when it clears the
    // error text, so a failure set under another condition would stay on show after them.
    needs_.listing.setBrowserStatus("Restore failed.", PresentationCase::diagnosticOnly,
                                    Condition::restoreFailed);
    logBrowser("Restore failed from " + *key + ": " + text, true);
    std::rethrow_exception(failure);
}

} // namespace tess
