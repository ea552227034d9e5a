/*
 * Restores a selection of a Zira's items, or replaces their placeholders in place, and publishes
 * progress meanwhile. restoreWarpItems keeps a second run out and holds the operation gate;
 * restoreAdmitted then works out the paths in a Run that the later steps share. Those steps depend
 * on their order: folders and symbolic links, regular files through a window of concurrent tasks,
 * hard links, whose primaries must exist by then, and folder metadata. Links and files are staged
 * and committed one by one, and a failure ends the run without undoing items already placed.
 */
#include "warp/restore/TessellariumWarpItemRestore.h"

#include "core/BackupEngineError.h"
#include "core/TessellariumPathHelpers.h"
#include "core/UUID.h"
#include "core/runtime/Cancellation.h"
#include "core/runtime/Continuation.h"
#include "core/runtime/Sleep.h"
#include "core/runtime/TaskHandle.h"
#include "engine/restore/AtomicStagedReplace.h"
#include "engine/restore/RestoreDestinationSafety.h"
#include "platform/TimeSource.h"
#include "warp-shared/TessellariumWarpSharedLocations.h"
#include "warp/controller/TessellariumWarpTransferPresentation.h"
#include "warp/model/TessellariumWarpPathRules.h"
#include "warp/restore/TessellariumWarpRestoredTree.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <deque>
#include <set>
#include <system_error>

namespace tess {

namespace {

constexpr const char* kItemRestoreStage = "Zira restore";
constexpr auto kMinimumOpeningDisplay = std::chrono::milliseconds(750);

using EntryKind = TessellariumWarpEntryKind;

// The path's pieces under the base, each a folder but the last.
std::filesystem::path mirroredWarpItemURL(const std::string& path, const std::filesystem::path& base,
                                          const std::string& root)
{
    // Pieces are appended one at a time because joining an absolute path with the / operator would
    // replace the base. For /A/B under /r the first slash gives an empty piece, which is skipped,
    // then A and B follow, for /r/A/B.
    const auto canonical = canonicalWarpEntryPath(path, root);
    auto url = base;
    std::size_t start = 0;
    while (start <= canonical.size()) {
        const auto end = std::min(canonical.find('/', start), canonical.size());
        if (end > start)
            url /= canonical.substr(start, end - start);
        start = end + 1;
    }
    return url;
}

bool itemRestoreItemExists(const std::filesystem::path& path)
{
    // lstat counts a dangling symbolic link as present. A failure of the call, for whatever
    // reason, reads as absent.
    struct stat status {};
    return ::lstat(path.c_str(), &status) == 0;
}

void removeItemRestoreStagingQuietly(const std::filesystem::path& path)
{
    try {
        removeItemIfPresent(path);
    } catch (...) {
    }
}

// Runs the work on a staged item and removes what is left of the staging name, whatever the outcome.
template <class Work> void withStagingRemoved(const std::filesystem::path& staging, Work work)
{
    // The error is held until the staging name is gone. After a good commit that name normally no
    // longer exists, so the removal matters when the work stopped halfway.
    std::exception_ptr failure;
    try {
        work();
    } catch (...) {
        failure = std::current_exception();
    }
    removeItemRestoreStagingQuietly(staging);
    if (failure)
        std::rethrow_exception(failure);
}

// The staged item sits in the target's own folder, so the final move stays within one file system.
// For the target note the name starts with .note, followed by the marker and a fresh UUID that
// avoids collisions.
std::filesystem::path stagingURLBeside(const std::filesystem::path& target, const char* marker)
{
    return target.parent_path() / ("." + target.filename().string() + marker + UUID::random().uuidString());
}

// A manifest read from the network or a marker folder decides where items go: every selected item
// must lie below the Zira's own folder, so that no path of it reaches outside the destination.
void requireEntriesInsideWarp(const TessellariumWarpManifest& manifest,
                              const std::vector<TessellariumWarpEntry>& entries)
{
    manifest.validateAbsolutePaths();
    const auto refuse = [](const std::string& path) {
        throw BackupEngineError::stageFailed(kItemRestoreStage, "The Zira manifest names " + path +
                                                                    ", which is not an item inside its "
                                                                    "folder. Nothing was restored.");
    };
    for (const auto& entry : entries) {
        // An empty relative path also refuses the Zira's folder itself: its metadata comes from
        // rootMetadata and not from an entry.
        if (relativePathWithinWarpRoot(entry.relativePath, manifest.originalFolderPath).empty())
            refuse(entry.relativePath);
        // The primary path decides which file placeHardLinks links from, so it has to pass as
        // well; otherwise a link could be made to a file outside the destination.
        if (entry.hardLinkPrimaryPath &&
            (!isCanonicalAbsolutePath(*entry.hardLinkPrimaryPath) ||
             relativePathWithinWarpRoot(*entry.hardLinkPrimaryPath, manifest.originalFolderPath).empty()))
            refuse(*entry.hardLinkPrimaryPath);
    }
}

} // namespace

// What the steps of one restore share. It lives in the frame of restoreAdmitted, which awaits
// those steps, so pointers into it hold until the last file task is done.
struct TessellariumWarpItemRestore::Run {
    Request request;
    std::filesystem::path destinationRoot;
    std::filesystem::path targetRoot;
    // Set only when placeholders are replaced; being empty is what turns the placeholder checks
    // off.
    std::optional<std::filesystem::path> cloudRoot;
    std::vector<TessellariumWarpEntry> selected;
    // This list and the next point into selected, so that vector must not change once they are
    // filled. Between them they hold each selected file once.
    std::vector<const TessellariumWarpEntry*> hardLinks;
    std::vector<const TessellariumWarpEntry*> downloads;
    // Folders this restore made itself; applyFolderMetadata corrects the mode of those that no
    // entry records.
    std::vector<std::filesystem::path> createdFolders;
    std::int64_t processed = 0;
    std::int64_t total = 0;

    const TessellariumWarpManifest& manifest() const { return request.manifest; }

    // Where an item of the path goes: under its whole original path, or inside the target root.
    std::filesystem::path targetOfPath(const std::string& path) const
    {
        // For the folder /V/Photos with the display name Photos, destination /r and the item
        // /V/Photos/a.jpg, this gives /r/V/Photos/a.jpg; the branch below gives /r/Photos/a.jpg.
        if (request.preservesOriginalPaths)
            return mirroredWarpItemURL(path, destinationRoot, manifest().originalFolderPath);
        const auto relative = relativePathWithinWarpRoot(path, manifest().originalFolderPath);
        return relative.empty() ? targetRoot : targetRoot / relative;
    }

    std::filesystem::path targetOf(const TessellariumWarpEntry& entry) const
    {
        return targetOfPath(entry.relativePath);
    }

    std::optional<std::filesystem::path> placeholderOf(const TessellariumWarpEntry& entry) const
    {
        if (!cloudRoot)
            return std::nullopt;
        const auto relative = relativePathWithinWarpRoot(entry.relativePath, manifest().originalFolderPath);
        return std::filesystem::path(standardizedPath((*cloudRoot / relative).string()));
    }

    // Throws unless the entry's target is still its placeholder, when placeholders are replaced.
    void requirePlaceholderAt(const std::filesystem::path& target, const TessellariumWarpEntry& entry) const
    {
        if (const auto placeholder = placeholderOf(entry))
            verifyMaterializationPlaceholder(target, *placeholder, entry.relativePath);
    }

    // Moves the staged item to the target by the atomic commit, checked by `verification` where it is
    // staged and where it lands; a placeholder is replaced only while it still is one.
    void commitVerified(const std::filesystem::path& staged, const std::filesystem::path& target,
                        const TessellariumWarpEntry& entry, RestoreItemCheck verification) const
    {
        RestoredItemCommitRequest commit;
        commit.stagedItemURL = staged;
        commit.destinationURL = target;
        commit.restoreRootURL = destinationRoot;
        // A plain restore insists on a free place, while an opening expects its placeholder there.
        commit.requiresAbsentDestination = !request.replacesPlaceholders;
        if (const auto placeholder = placeholderOf(entry))
            commit.supersededItemCheck = [placeholder = *placeholder,
                                          path = entry.relativePath](const std::filesystem::path& replaced) {
                verifyMaterializationPlaceholder(replaced, placeholder, path);
            };
        commit.verification = std::move(verification);
        (void)commitRestoredItemAtomically(commit);
    }
};

TessellariumWarpItemRestore::TessellariumWarpItemRestore(Needs needs) : needs_(std::move(needs)) {}

// Clears the running flag and the speed. Title, detail, stage and progress stay as last published,
// so the outcome remains readable.
void TessellariumWarpItemRestore::endRestorePresentation()
{
    auto state = needs_.runtimeState.get();
    state.isRestoring = false;
    state.currentTransferSpeedBytesPerSecond = 0;
    state.currentTransferSpeedUpdatedAt.reset();
    needs_.runtimeState.set(std::move(state));
}

void TessellariumWarpItemRestore::setDetail(Run& run, const std::string& detail)
{
    auto state = needs_.runtimeState.get();
    state.currentOperationDetail = detail;
    needs_.runtimeState.set(std::move(state));
    // The gate's text is changed only while this restore's kind is the active one; when another
    // kind of operation holds the gate, its own description stays.
    if (needs_.operationGate.state().activeKind == run.request.operationKind)
        needs_.operationGate.updateOperationDetail(run.request.operationKind, detail);
}

void TessellariumWarpItemRestore::publishItemStep(Run& run)
{
    auto state = needs_.runtimeState.get();
    state.currentProcessedFileCount = run.processed;
    needs_.runtimeState.set(std::move(state));
    // Progress counts items and stops at the caller's completion fraction: with 0.9 as the limit,
    // 3 of 12 items show 0.25 and 11 of 12 show 0.9 rather than 0.917. The max keeps the division
    // defined for a total of zero.
    const double fraction = std::min(run.request.completionProgressFraction,
                                     static_cast<double>(run.processed) /
                                         static_cast<double>(std::max<std::int64_t>(1, run.total)));
    needs_.transfer.publishProgressFraction(fraction);
}

QCoro::Task<TessellariumWarpRestoreReport> TessellariumWarpItemRestore::restoreWarpItems(Request request)
{
    const auto started = now();
    if (needs_.applyMaterializationState)
        needs_.applyMaterializationState();
    // An idle gate shows that no operation is under way. Without this reset the stale flag would
    // make the next test refuse the restore.
    if (needs_.runtimeState.get().isRestoring &&
        needs_.operationGate.state().activeKind == TessellariumOperationKind::idle) {
        // Left over from a run that was interrupted.
        auto state = needs_.runtimeState.get();
        state.isRestoring = false;
        needs_.runtimeState.set(std::move(state));
    }
    if (needs_.runtimeState.get().isRestoring)
        throw BackupEngineError::plain(BackupEngineError::Kind::restoreAlreadyRunning);
    const auto kind = request.operationKind;
    // A caller that already holds the gate says so in the request; beginning and finishing then
    // remain its business.
    const bool ownsGate = !request.heldOperationKind;
    if (ownsGate) {
        auto beginning = needs_.operationGate.beginOperation(
            kind, "Preparing " + request.manifest.displayName + ".", std::nullopt, false, true);
        (void)co_await std::move(beginning);
    }
    // From here the gate may be held, so an error is kept until the gate has been finished. If
    // beginOperation throws, this point is not reached and nothing is finished.
    std::exception_ptr failure;
    TessellariumWarpRestoreReport report;
    try {
        auto restoring = restoreAdmitted(std::move(request), started);
        report = co_await std::move(restoring);
    } catch (...) {
        failure = std::current_exception();
    }
    if (ownsGate)
        needs_.operationGate.finish(kind);
    if (failure)
        std::rethrow_exception(failure);
    co_return report;
}

QCoro::Task<TessellariumWarpRestoreReport>
TessellariumWarpItemRestore::restoreAdmitted(Request request, std::chrono::system_clock::time_point started)
{
    const bool materializing = request.operationKind == TessellariumOperationKind::warpMaterialize;
    {
        auto state = needs_.runtimeState.get();
        state.isRestoring = true;
        state.currentOperationTitle = materializing ? "Opening Zira" : "Restoring Zira";
        state.currentOperationDetail = "Preparing " + request.manifest.displayName + ".";
        state.presentationStage = materializing ? TessellariumWarpPresentationStage::opening
                                                : TessellariumWarpPresentationStage::restoring;
        state.currentManifestKey = request.manifest.manifestKey;
        state.currentProgressFraction = 0.0;
        needs_.runtimeState.set(std::move(state));
    }
    needs_.transfer.beginTransferMeasurement();

    Run run;
    run.request = std::move(request);
    std::exception_ptr failure;
    try {
        run.destinationRoot = resolveStandardizedFileURL(run.request.destination.string());
        createRestoreDirectorySafely(run.destinationRoot, run.destinationRoot, &run.createdFolders);
        run.selected = run.manifest().entriesMatchingSelection(run.request.selectedPaths);
        requireEntriesInsideWarp(run.manifest(), run.selected);
        run.total = static_cast<std::int64_t>(run.selected.size());
        // Hard links count with their full size, matching what placeHardLinks reports as complete:
        // a 10 MB file with one selected link makes 20 MB. Folders, symbolic links and sizes of
        // zero or less add nothing.
        std::uint64_t totalBytes = 0;
        for (const auto& entry : run.selected)
            if (entry.kind == EntryKind::file && entry.size > 0)
                totalBytes += static_cast<std::uint64_t>(entry.size);
        {
            auto state = needs_.runtimeState.get();
            state.currentProcessedFileCount = 0;
            state.currentTotalFileCount = run.total;
            state.currentProcessedBytes = 0;
            state.currentTotalBytes = totalBytes;
            needs_.runtimeState.set(std::move(state));
        }
        run.targetRoot = run.request.preservesOriginalPaths
                             ? mirroredWarpItemURL(run.manifest().originalFolderPath, run.destinationRoot,
                                                   run.manifest().originalFolderPath)
                             : run.destinationRoot / run.manifest().displayName;
        // The targets are checked together before the first item is placed, so a conflict is found
        // while nothing has been restored. An opening skips this, because its placeholders are
        // expected to be there.
        if (!run.request.replacesPlaceholders) {
            std::vector<std::string> targets;
            targets.reserve(run.selected.size());
            for (const auto& entry : run.selected)
                targets.push_back(run.targetOf(entry).string());
            ensureCleanMultiItemRestoreDestination(targets, run.destinationRoot);
        } else {
            run.cloudRoot =
                fileProviderDomainItemURL(run.manifest().originalFolderPath, needs_.domainFolder());
        }
        createRestoreDirectorySafely(run.targetRoot, run.destinationRoot, &run.createdFolders);

        // Needed in full before the split below, because a link may be listed ahead of its
        // primary.
        std::set<std::string> filePaths;
        for (const auto& entry : run.selected)
            if (entry.kind == EntryKind::file)
                filePaths.insert(entry.relativePath);
        for (const auto& entry : run.selected) {
            if (entry.kind != EntryKind::file)
                continue;
            // A link is made only when its primary is restored in the same run. If b has the
            // primary a and b alone is selected, b is downloaded like an ordinary file.
            if (entry.hardLinkPrimaryPath && filePaths.contains(*entry.hardLinkPrimaryPath))
                run.hardLinks.push_back(&entry);
            else
                run.downloads.push_back(&entry);
        }

        placeDirectoriesAndLinks(run);
        if (!run.downloads.empty()) {
            auto files = restoreRegularFiles(run);
            co_await std::move(files);
        }
        placeHardLinks(run);
        // Left to the end because adding items to a folder changes its modification time, and a
        // recorded mode without write permission would refuse them.
        applyFolderMetadata(run);
    } catch (...) {
        failure = std::current_exception();
    }
    // Only the running state is taken back, so that a later restore can start.
    if (failure) {
        endRestorePresentation();
        std::rethrow_exception(failure);
    }

    const auto count = std::to_string(run.processed);
    {
        auto state = needs_.runtimeState.get();
        state.currentOperationTitle = materializing ? "Open complete" : "Restore complete";
        state.currentOperationDetail =
            std::string(materializing ? "Materialized " : "Restored ") + count + " item(s).";
        state.presentationStage = TessellariumWarpPresentationStage::completed;
        needs_.runtimeState.set(std::move(state));
    }
    needs_.transfer.publishProgressFraction(run.request.completionProgressFraction);
    {
        // Success does not simply clear the last error: if the callback still names a foreground
        // failure, that one is shown, and otherwise the field becomes empty.
        auto state = needs_.runtimeState.get();
        state.lastErrorDescription = needs_.latestForegroundFailureDescription
                                         ? needs_.latestForegroundFailureDescription()
                                         : std::nullopt;
        needs_.runtimeState.set(std::move(state));
    }
    if (materializing) {
        // An opening stays shown long enough to be seen.
        const auto shown = now() - started;
        // Measured from the start of the call, the wait for the gate included: an opening done
        // after 200 ms is held for another 550 ms.
        if (shown < kMinimumOpeningDisplay) {
            // The items are in place by now, so a cancellation just ends the pause early and the
            // restore still reports success.
            try {
                auto holding = sleepFor(kMinimumOpeningDisplay - shown);
                co_await std::move(holding);
            } catch (const CancellationError&) {
            }
        }
    }
    if (needs_.log)
        needs_.log("action", std::string(materializing ? "Materialized " : "Restored ") + count +
                                 " warped item(s) from " + run.manifest().manifestKey + " into " +
                                 run.targetRoot.string() + ".");
    endRestorePresentation();
    TessellariumWarpRestoreReport report;
    report.manifestKey = run.manifest().manifestKey;
    report.restoredEntryCount = run.processed;
    report.destinationRootPath = run.targetRoot.string();
    co_return report;
}

// Handles each selected entry that is not a file, in the order of the selection. Symbolic links
// are staged and committed; folders are made directly and get their metadata later from
// applyFolderMetadata.
void TessellariumWarpItemRestore::placeDirectoriesAndLinks(Run& run)
{
    for (const auto& entry : run.selected) {
        if (entry.kind == EntryKind::file)
            continue;
        setDetail(run, "Restoring " + entry.relativePath + ".");
        const auto target = run.targetOf(entry);
        if (entry.kind == EntryKind::directory) {
            createRestoreDirectorySafely(target, run.destinationRoot, &run.createdFolders);
        } else {
            // Checked here as well as in the commit, so that a place the person has taken over is
            // refused before anything is staged.
            run.requirePlaceholderAt(target, entry);
            createRestoreDirectorySafely(target.parent_path(), run.destinationRoot, &run.createdFolders);
            const auto text = entry.symlinkTarget.value_or("");
            const auto staging = stagingURLBeside(target, ".tessellarium-warp-symlink-");
            removeItemMakingTreeWritable(staging);
            withStagingRemoved(staging, [&] {
                if (::symlink(text.c_str(), staging.c_str()) != 0)
                    throw std::system_error(errno, std::generic_category(), staging.string());
                (void)applyRestoredMetadata(metadataSnapshotOfWarpEntry(entry), staging,
                                            AppliedMetadataCheck::byTheCaller);
                run.commitVerified(staging, target, entry,
                                   [text, entry, target](const std::filesystem::path& item) {
                                       verifyCommittedWarpSymlink(item, text, entry, target);
                                   });
            });
        }
        run.processed += 1;
        publishItemStep(run);
    }
}

// Runs up to kFileWindow restores at once. A task puts its slot into a shared queue when it ends,
// and this coroutine alone takes slots out, does the counting and starts the next file. There are
// no locks, because tasks and loop run on the main thread.
QCoro::Task<void> TessellariumWarpItemRestore::restoreRegularFiles(Run& run)
{
    const auto temporary = std::filesystem::path(standardizedPath(
        sharedWarpItemURL(sharedWarpNames::temporaryDownloadsFolder, needs_.warpRoot()).string()));
    std::filesystem::create_directories(temporary);

    // Held by shared pointer, so a task that is still ending can write to it whatever has become
    // of this coroutine's frame.
    struct Window {
        std::deque<std::pair<std::size_t, std::exception_ptr>> finished;
        std::optional<Continuation<void>> wake;
        std::vector<std::optional<TessellariumWarpRestoredFileResult>> results;
    };
    const std::size_t slotCount = std::min(kFileWindow, run.downloads.size());
    auto window = std::make_shared<Window>();
    window->results.resize(slotCount);
    std::vector<TaskHandle<void>> running(slotCount);
    std::vector<std::size_t> freeSlots;
    // Filled from the highest number down, so that taking from the back hands out slot 0 first.
    for (std::size_t slot = slotCount; slot-- > 0;)
        freeSlots.push_back(slot);
    std::size_t next = 0;
    std::size_t outstanding = 0;
    // Tells whether this object still exists. Progress may arrive late, and transfer must not be
    // used once the object it was taken from is gone.
    const std::weak_ptr<bool> alive = alive_;
    auto* transfer = &needs_.transfer;

    // Does nothing once the list is used up. Otherwise it relies on a free slot: the first loop
    // stops at slotCount, and the later call follows the release of one.
    const auto addNextWarpFileRestoreTask = [&] {
        if (next >= run.downloads.size())
            return;
        const auto& entry = *run.downloads[next++];
        const std::size_t slot = freeSlots.back();
        freeSlots.pop_back();
        // Raised before the task starts, so that a task which ends at once is already counted.
        outstanding += 1;
        TessellariumWarpFileInstallRequest file;
        file.entry = entry;
        file.targetURL = run.targetOf(entry);
        file.destinationRootURL = run.destinationRoot;
        file.temporaryDownloadsURL = temporary;
        file.destinationMustNotExist = !run.request.replacesPlaceholders;
        file.placeholderURL = run.placeholderOf(entry);
        file.createdFolders = &run.createdFolders;
        file.progress = [alive, transfer, path = entry.relativePath](std::int64_t done, std::int64_t,
                                                                     double speed) {
            if (!alive.expired())
                transfer->setRestoreFileProgress(path, std::max<std::int64_t>(0, done),
                                                 speed > 0 ? speed : 0);
        };
        running[slot] =
            TaskHandle<void>::startNow([file = std::move(file), download = needs_.download, window,
                                        slot](std::stop_token token) mutable -> QCoro::Task<void> {
                std::exception_ptr error;
                try {
                    auto restoring = restoreWarpFile(std::move(file), download, token);
                    window->results[slot] = co_await std::move(restoring);
                } catch (...) {
                    error = std::current_exception();
                }
                window->finished.emplace_back(slot, error);
                if (window->wake) {
                    // Taken out and cleared before resuming: the loop may run at once and store a
                    // new wake, which must not be wiped here.
                    auto wake = std::move(*window->wake);
                    window->wake.reset();
                    wake.resume();
                }
            });
    };

    std::exception_ptr failure;
    while (outstanding < slotCount && next < run.downloads.size())
        addNextWarpFileRestoreTask();
    // Runs until no task is left, also after a failure. Leaving earlier could let tasks go on
    // placing files after the restore has reported its end.
    while (outstanding > 0) {
        // Nothing suspends between this test and the storing of the wake, so a task cannot end
        // unnoticed in between.
        if (window->finished.empty()) {
            window->wake.emplace();
            auto wake = *window->wake;
            co_await wake;
            continue;
        }
        const auto [slot, error] = window->finished.front();
        window->finished.pop_front();
        outstanding -= 1;
        running[slot] = TaskHandle<void>();
        freeSlots.push_back(slot);
        // After the first failure the rest are only counted out: neither their results nor their
        // errors, which may be mere cancellations, are used, and no new file starts.
        if (failure)
            continue;
        if (error) {
            // The first failure ends the files: the others are stopped, and waited for, before it
            // leaves.
            failure = error;
            for (auto& task : running)
                task.cancel();
            continue;
        }
        // Moved out and reset before the next file is started, since that file takes this very
        // slot.
        const auto result = std::move(*window->results[slot]);
        window->results[slot].reset();
        run.processed += 1;
        needs_.transfer.completeWarpRestoreFile(result.relativePath, result.restoredBytes);
        publishItemStep(run);
        setDetail(run, "Restored " + std::to_string(run.processed) + " of " + std::to_string(run.total) +
                           ": " + result.relativePath + ".");
        addNextWarpFileRestoreTask();
    }
    if (failure)
        std::rethrow_exception(failure);
}

// Gives each file whose primary belongs to this run a second name for the primary's data. It must
// follow restoreRegularFiles, and it runs only if that ended without error.
void TessellariumWarpItemRestore::placeHardLinks(Run& run)
{
    auto links = run.hardLinks;
    std::stable_sort(links.begin(), links.end(),
                     [](const auto* a, const auto* b) { return a->relativePath < b->relativePath; });
    for (const auto* linked : links) {
        const auto& entry = *linked;
        if (!entry.hardLinkPrimaryPath)
            continue;
        const auto primary = run.targetOfPath(*entry.hardLinkPrimaryPath);
        const auto target = run.targetOf(entry);
        if (!itemRestoreItemExists(primary))
            throw BackupEngineError::withText(BackupEngineError::Kind::restoreSourceMissing,
                                              *entry.hardLinkPrimaryPath);
        run.requirePlaceholderAt(target, entry);
        createRestoreDirectorySafely(target.parent_path(), run.destinationRoot, &run.createdFolders);
        const auto staging = stagingURLBeside(target, ".tessellarium-warp-hardlink-");
        removeItemMakingTreeWritable(staging);
        withStagingRemoved(staging, [&] {
            if (::link(primary.c_str(), staging.c_str()) != 0) {
                // Where no link can be made the item becomes a copy of its primary, checked the same way.
                removeItemIfPresent(staging);
                // copy_file refuses an existing destination, which is why the name is cleared
                // first.
                std::filesystem::copy_file(primary, staging);
            }
            // A hard link shares the primary's data and metadata, so what is applied to the staged
            // name also shows on the primary. A copy has its own.
            verifyRestoredWarpFile(staging, entry);
            (void)applyRestoredMetadata(metadataSnapshotOfWarpEntry(entry), staging,
                                        AppliedMetadataCheck::byTheCaller);
            run.commitVerified(staging, target, entry, [entry, target](const std::filesystem::path& item) {
                verifyCommittedWarpFile(item, entry, target);
            });
        });
        run.processed += 1;
        // Reports the full size although nothing was downloaded, which keeps the byte count in
        // step with the total from restoreAdmitted.
        needs_.transfer.completeWarpRestoreFile(
            entry.relativePath, static_cast<std::uint64_t>(std::max<std::int64_t>(0, entry.size)));
        publishItemStep(run);
    }
}

// Finishes the folders once their contents are in place, in three passes: default modes for
// unrecorded folders, recorded metadata from the deepest folder up, and the root if it was
// selected.
void TessellariumWarpItemRestore::applyFolderMetadata(Run& run)
{
    std::vector<const TessellariumWarpEntry*> folders;
    for (const auto& entry : run.selected)
        if (entry.kind == EntryKind::directory)
            folders.push_back(&entry);
    // The root is not an entry, so its selection shows only as a path with nothing left below the
    // original folder. With no selected paths given this stays false, and the root is then treated
    // as unrecorded.
    bool namesRoot = false;
    for (const auto& path : run.request.selectedPaths)
        if (canonicalWarpEntryPathExcludingRoot(path, run.manifest().originalFolderPath).empty())
            namesRoot = true;

    // Folders this restore made that no selected entry records get the mode a plain mkdir gives,
    // rather than the owner-only mode they were made with.
    std::set<std::string> recorded;
    for (const auto* folder : folders)
        recorded.insert(run.targetOf(*folder).string());
    if (namesRoot)
        recorded.insert(run.targetRoot.string());
    // Restoring /V/Photos into /r with original paths can make /r/V, which no entry describes; it
    // gets the default mode here. Unrecorded folders that stood there before are not in
    // createdFolders and keep theirs.
    for (const auto& made : run.createdFolders)
        if (!recorded.contains(made.string()) && itemRestoreItemExists(made))
            applyDefaultFolderMode(made, defaultFolderMode());

    // A folder's path is longer than that of the folder around it, so sorting by length, longest
    // first, reaches /V/Photos/a/b before /V/Photos/a. A parent whose recorded mode bars entry
    // then cannot block its children.
    std::stable_sort(folders.begin(), folders.end(), [](const auto* a, const auto* b) {
        return a->relativePath.size() > b->relativePath.size();
    });
    for (const auto* folder : folders) {
        const auto target = run.targetOf(*folder);
        const auto record = metadataSnapshotOfWarpEntry(*folder);
        (void)applyRestoredMetadata(record, target, AppliedMetadataCheck::byTheCaller);
        restoreFileFlagsAndVerifyMetadata(record, target);
    }
    // Comes after the other folders because they lie inside it, and its own mode or flags could
    // bar the way to them.
    if (namesRoot) {
        const auto record = metadataSnapshotOfWarpEntry(run.manifest().rootMetadata);
        (void)applyRestoredMetadata(record, run.targetRoot, AppliedMetadataCheck::byTheCaller);
        restoreFileFlagsAndVerifyMetadata(record, run.targetRoot);
    }
}

} // namespace tess
