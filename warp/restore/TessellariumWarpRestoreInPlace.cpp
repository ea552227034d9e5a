/*
 * Puts the files of a warped folder back at its original location. The tree is downloaded into a
 * hidden staging folder beside the original, and the original stays in place meanwhile. Then,
 * under the mutation lock, local edits and the marker are checked again, the journal is written,
 * and the staged tree is swapped in while the old folder is kept under a second hidden name. Up to
 * the swap a failure ends the restore; once the swap has been accepted, failed cleanup is only
 * recorded and left to reconciliation. The durability check can also be called by itself, with
 * explicit root folders.
 */
#include "warp/restore/TessellariumWarpRestoreInPlace.h"

#include "core/BackupEngineError.h"
#include "core/TessellariumPathHelpers.h"
#include "core/runtime/Cancellation.h"
#include "engine/restore/AtomicStagedReplace.h"
#include "engine/restore/RestoreIntegrityChecks.h"
#include "platform/TimeSource.h"
#include "platform/base/AtomicFile.h"
#include "warp-shared/TessellariumWarpCachedItemsJournal.h"
#include "warp-shared/TessellariumWarpMaterializationState.h"
#include "warp-shared/TessellariumWarpRootPaths.h"
#include "warp-shared/TessellariumWarpSharedHandoff.h"
#include "warp-shared/TessellariumWarpSharedLocations.h"
#include "warp-shared/TessellariumWarpSharedMutationLock.h"
#include "warp/controller/TessellariumWarpForegroundFailureStore.h"
#include "warp/model/TessellariumWarpPathRules.h"
#include "warp/model/TessellariumWarpTryLaterErrors.h"
#include "warp/restore/TessellariumWarpLocalMutations.h"
#include "warp/restore/TessellariumWarpRestoredTree.h"

#include <sys/stat.h>

#include <algorithm>
#include <set>
#include <system_error>
#include <vector>

namespace tess {

namespace {

constexpr const char* kRestoreStage = "Zira restore";
constexpr const char* kRestoreTitle = "Restoring a Zira at its original location";

// lstat makes a link whose target is gone count as present. Any lstat error, not only a missing
// item, counts as absent.
bool restoreItemPresent(const std::filesystem::path& path)
{
    struct stat status {};
    return ::lstat(path.c_str(), &status) == 0;
}

// For the folder /a/Photos and the identifier 7, the staging infix gives
// /a/.Photos.tessellarium-restore-7. The result depends only on its arguments, so a later attempt
// finds the same place again.
std::filesystem::path besideFolder(const std::filesystem::path& folder, const std::string& infix,
                                   const std::string& warpID)
{
    const std::filesystem::path standardized = standardizedPath(folder.string());
    return standardized.parent_path() / ("." + standardized.filename().string() + infix + warpID);
}

// A copy of a Zira file must be what the network stores before the copy may go.
void requireCopyMatches(const TessellariumWarpEntry& entry, const std::filesystem::path& copy,
                        const std::string& title)
{
    // The size is compared first, so a copy of another length is refused without being hashed. A
    // negative recorded size counts as 0. The caller must have made sure that the entry has a
    // checksum, which is dereferenced here.
    if (std::filesystem::file_size(copy) !=
            static_cast<std::uintmax_t>(std::max<std::int64_t>(entry.size, 0)) ||
        sha256HexOfFile(copy) != *entry.contentChecksumSHA256)
        throw BackupEngineError::stageFailed(title, "A locally changed Zira file at " + entry.relativePath +
                                                        " has not finished durable writeback. Tessellarium "
                                                        "preserved it and stopped.");
}

} // namespace

TessellariumWarpRestoreInPlace::TessellariumWarpRestoreInPlace(Needs needs) : needs_(std::move(needs)) {}

void TessellariumWarpRestoreInPlace::log(const std::string& kind, const std::string& message) const
{
    if (needs_.log)
        needs_.log(kind, message);
}

// The change works on a copy that is then published as a whole, so all fields set in one call
// appear together. Fields that belong together should therefore be set in the same call.
void TessellariumWarpRestoreInPlace::setState(
    const std::function<void(TessellariumWarpRuntimeState&)>& change)
{
    auto state = needs_.runtimeState.get();
    change(state);
    needs_.runtimeState.set(std::move(state));
}

std::optional<std::string> TessellariumWarpRestoreInPlace::latestFailure() const
{
    return needs_.latestForegroundFailureDescription ? needs_.latestForegroundFailureDescription()
                                                     : std::nullopt;
}

// Contains nothing that varies between attempts, which lets the next restore of the same Zira
// remove what an earlier one left here.
std::filesystem::path TessellariumWarpRestoreInPlace::restoreStagingURL(const std::filesystem::path& folder,
                                                                        const std::string& warpID)
{
    return besideFolder(folder, ".tessellarium-restore-", warpID);
}

// The swap keeps the superseded marker folder under this name. The journal carries the same path
// for the later cleanup, so both must come from this function.
std::filesystem::path
TessellariumWarpRestoreInPlace::markerDeleteCandidateURL(const std::filesystem::path& folder,
                                                         const std::string& warpID)
{
    return besideFolder(folder, ".tessellarium-marker-delete-", warpID);
}

// ---- Preconditions

TessellariumWarpManifest
TessellariumWarpRestoreInPlace::readRestorableMarkerManifest(const std::filesystem::path& folder)
{
    // Throws without a marker file, on one that cannot be read or decoded, and on a Zira that is
    // still uploading or has failed, whose manifest is not accepted as a source for a restore.
    const auto file = folder / kWarpedMarkerFileName;
    if (!restoreItemPresent(file))
        throw BackupEngineError::stageFailed(
            kRestoreStage, folder.filename().string() + " is not a Tessellarium warped marker folder.");
    auto manifest = decodeWarpManifestJSON(readWholeFileBytes(file));
    if (manifest.status == TessellariumWarpStatus::uploading ||
        manifest.status == TessellariumWarpStatus::failed)
        throw BackupEngineError::stageFailed(kRestoreStage,
                                             folder.filename().string() + " is not ready to restore yet.");
    return manifest;
}

TessellariumWarpManifest
TessellariumWarpRestoreInPlace::requireOwnedMarkerManifest(const std::filesystem::path& folder) const
{
    // Both sides of the comparison below are resolved the same way, so a folder reached through a
    // link still matches its manifest.
    const auto resolved = resolveStandardizedFileURL(folder.string());
    // Without a source of visible manifests the list is empty, and every folder is refused as
    // unowned.
    const auto visible =
        needs_.visibleManifests ? needs_.visibleManifests() : std::vector<TessellariumWarpManifest>{};
    const auto owner = std::find_if(visible.begin(), visible.end(), [&](const auto& manifest) {
        return resolveStandardizedFileURL(manifest.originalFolderPath) == resolved;
    });
    if (owner == visible.end())
        throw TessellariumWarpRequestValidationError(
            TessellariumWarpRequestBlockReason::unownedWarpData,
            resolved.string() +
                " contains Zira marker data that is not owned by current Zira state. The marker "
                "was preserved; review or move that data before trying again.");
    auto marker = readRestorableMarkerManifest(resolved);
    // The identifier alone is not enough: a marker with the same identifier but another manifest
    // key describes another stored manifest. The manifest returned is the one read from the
    // marker, not the visible one it was compared with.
    if (marker.warpID != owner->warpID || marker.manifestKey != owner->manifestKey)
        throw BackupEngineError::stageFailed(
            "Zira marker", "The current marker does not match active Zira state. Nothing was "
                           "changed.");
    return marker;
}

// Fills in the roots for the free function of the same name, with the default domain folder when
// no source for it is set.
void TessellariumWarpRestoreInPlace::ensureLocalWarpEditsAreDurable(const TessellariumWarpManifest& manifest,
                                                                    const std::string& title) const
{
    tess::ensureLocalWarpEditsAreDurable(manifest, title, needs_.warpRoot(),
                                         needs_.domainFolder ? needs_.domainFolder()
                                                             : fileProviderDomainFolderURL());
}

namespace {

// An item the person put into the marker folder while it was warped (a document saved there, a folder
// dragged in) is stored nowhere: restoring or deleting the Zira removes the folder that holds it. Such
// an item stops either before anything changes, and the refusal names it.
void requireNothingOutsideTheZira(const TessellariumWarpManifest& manifest, const std::string& title,
                                  const std::filesystem::path& original)
{
    // Entries of every kind are collected, folders and links included, since the walk below meets
    // them all. The paths are made relative to the original folder so that they compare with those
    // of the walk.
    std::set<std::string> placed;
    for (const auto& entry : manifest.entries)
        placed.insert(relativePathWithinWarpRoot(entry.relativePath, manifest.originalFolderPath));
    const std::string marker(kWarpedMarkerFileName);
    std::vector<std::string> foreign;
    std::error_code error;
    // The walk does not descend into linked folders, so a link is judged by its own path alone. A
    // missing original folder holds nothing foreign and passes; any other error skips the loop and
    // is thrown after it.
    std::filesystem::recursive_directory_iterator walk(original, error);
    if (error == std::errc::no_such_file_or_directory)
        return;
    for (const std::filesystem::recursive_directory_iterator end; !error && walk != end;
         walk.increment(error)) {
        const auto relative = walk->path().lexically_relative(original).generic_string();
        if (relative == marker || relative.starts_with(marker + "/") || placed.contains(relative))
            continue;
        foreign.push_back(relative);
        // A foreign folder is reported once and not entered: a folder Drafts with 40 files in it
        // counts as one item.
        walk.disable_recursion_pending();
    }
    // A walk that broke off has not seen everything, so its result must not pass for a folder
    // without foreign items.
    if (error)
        throw std::system_error(error, original.string());
    if (foreign.empty())
        return;
    // Directory order is arbitrary; after sorting, the refusal names the same item each time. With
    // c.txt, a.txt and b.txt it speaks of 3 items, among them a.txt.
    std::sort(foreign.begin(), foreign.end());
    const std::string what = foreign.size() == 1
                                 ? foreign.front() + ", which is not part of its Zira. Move it"
                                 : std::to_string(foreign.size()) +
                                       " items that are not part of its Zira, among them " + foreign.front() +
                                       ". Move them";
    throw BackupEngineError::stageFailed(title, manifest.displayName + " holds " + what +
                                                    " out of the folder, then try again. Tessellarium "
                                                    "changed nothing.");
}

} // namespace

// Returns only if nothing local would be lost. The journal is asked first, as it knows of pending
// edits without reading a file; then both local copies of each file are compared with the
// manifest, and last the folder is searched for items of no entry. Every refusal is an exception,
// and nothing is changed on the way.
void ensureLocalWarpEditsAreDurable(const TessellariumWarpManifest& manifest, const std::string& title,
                                    const std::filesystem::path& root, const std::filesystem::path& domain)
{
    // Either sign is enough: a named file waiting for write-back, or a recovery checkpoint still
    // pending. An empty write-back path counts as none.
    for (const auto& record : loadWarpCachedItemRecords(root))
        if (record.warpID == manifest.warpID &&
            ((record.pendingWritebackFilePath && !record.pendingWritebackFilePath->empty()) ||
             record.recoveryCheckpointPendingSince))
            throw BackupEngineError::stageFailed(title,
                                                 "This Zira has a local edit waiting for durable upload or "
                                                 "seed-recovery protection. Tessellarium preserved every "
                                                 "copy and stopped the destructive operation.");
    const std::filesystem::path original = standardizedPath(manifest.originalFolderPath);
    const auto cloud = fileProviderDomainItemURL(manifest.originalFolderPath, domain);
    for (const auto& entry : manifest.entries) {
        if (entry.kind != TessellariumWarpEntryKind::file)
            continue;
        // A SHA-256 in hexadecimal has 64 characters. This also guarantees the checksum that
        // requireCopyMatches dereferences, so it must stay ahead of the checks of the copies.
        if (!entry.contentChecksumSHA256 || entry.contentChecksumSHA256->size() != 64)
            throw BackupEngineError::stageFailed(title, "Tessellarium cannot prove the durable contents of " +
                                                            entry.relativePath +
                                                            ". Every local and remote copy was preserved.");
        const auto relative = relativePathWithinWarpRoot(entry.relativePath, manifest.originalFolderPath);
        // The flag tells the two places apart: true for the item's place in the warped folder,
        // where a link is the normal case, and false for the on-demand domain, where a link is an
        // unexpected type.
        const auto check = [&](const std::filesystem::path& copy, bool linksAllowed) {
            struct stat status {};
            if (::lstat(copy.c_str(), &status) != 0) {
                // No copy at this place means no edit to lose. Any other error, such as a denied
                // access, is thrown, because a copy that cannot be looked at proves nothing.
                if (errno == ENOENT)
                    return;
                throw std::system_error(errno, std::generic_category(), copy.string());
            }
            if (S_ISLNK(status.st_mode) && linksAllowed)
                return;
            if (!S_ISREG(status.st_mode))
                throw BackupEngineError::stageFailed(title, "A local Zira item has an unexpected type at " +
                                                                entry.relativePath +
                                                                ". Tessellarium preserved it "
                                                                "and stopped.");
            // A cached copy whose data is not present holds nothing to lose.
            if (!linksAllowed && status.st_blocks < 1)
                return;
            // A file put in the place of its link (an editor that saves a new file and renames it over
            // the old one) is not in the on-demand file system, so no write-back will ever store it.
            if (linksAllowed) {
                // The general refusal speaks of a write-back that has not finished, which would
                // leave the person waiting for nothing here, so it is replaced by one that says
                // what to do. Errors of other types, such as a failed read of the size, pass
                // through unchanged.
                try {
                    requireCopyMatches(entry, copy, title);
                } catch (const BackupEngineError&) {
                    throw BackupEngineError::stageFailed(
                        title, manifest.displayName + " holds " + relative +
                                   ", a file saved in place of its Zira item that Tessellarium has not "
                                   "stored. Move it out of the folder, then try again. Tessellarium changed "
                                   "nothing.");
                }
                return;
            }
            requireCopyMatches(entry, copy, title);
        };
        // In the warped folder this place belongs to the marker file, whose contents are not those
        // of an entry. The copy in the domain is still checked.
        if (relative != kWarpedMarkerFileName &&
            !relative.starts_with(std::string(kWarpedMarkerFileName) + "/"))
            check(original / relative, true);
        check(cloud / relative, false);
    }
    // Comes after the entries, so a changed file of the Zira is reported before a foreign one.
    requireNothingOutsideTheZira(manifest, title, original);
}

// ---- The restore

QCoro::Task<TessellariumWarpRestoreReport>
TessellariumWarpRestoreInPlace::restoreWarpAtOriginalLocation(std::filesystem::path requested,
                                                              std::stop_token token)
{
    // Preparation: nothing changes but an old staging folder's removal.
    if (needs_.requireReconciledWarpState)
        needs_.requireReconciledWarpState(kRestoreTitle);
    if (needs_.requirePersistedStateSafe)
        needs_.requirePersistedStateSafe(kRestoreTitle);
    // The resolved folder is used from here on, so the marker check, the hidden siblings, the
    // journal and the swap all refer to one and the same path.
    const auto folder = resolveStandardizedFileURL(requested.string());
    // Asked before the ownership, so that an item inside a warped folder gets this explanation and
    // not the one about unowned marker data.
    if (!restoreItemPresent(folder / kWarpedMarkerFileName))
        throw BackupEngineError::stageFailed(
            kRestoreStage, "Restore from Tessellarium is only available on the original warped "
                           "folder. Use Materialize from Tessellarium for files and subfolders "
                           "inside it.");
    const auto manifest = requireOwnedMarkerManifest(folder);
    // Both must be missing. A Zira without entries but with metadata of its root is an empty
    // folder and can still be restored.
    if (manifest.entries.empty() && manifest.rootMetadata.relativePath.empty())
        throw BackupEngineError::stageFailed(kRestoreStage,
                                             "The Zira manifest of " + manifest.displayName +
                                                 " describes nothing to restore. Every local and "
                                                 "remote copy was preserved.");
    // Used only for the journal below; the download does not depend on it.
    const auto redundancy =
        needs_.redundancySettings ? needs_.redundancySettings() : RenterdUploadRedundancySettings{10, 15};
    const auto staging = restoreStagingURL(folder, manifest.warpID);
    const auto candidate = markerDeleteCandidateURL(folder, manifest.warpID);
    // The download is given the staging folder, while the swap takes this subfolder of it, which
    // is what ends up at the original location.
    const auto tree = staging / manifest.displayName;
    // Runs before any state is published, so an exception here ends the restore without a trace of
    // it in the runtime state.
    removeItemMakingTreeWritable(staging);

    // Download.
    setState([&](auto& state) {
        state.isRestoring = true;
        state.currentOperationTitle = "Restoring Zira";
        state.currentOperationDetail = "Preparing " + manifest.displayName + ".";
        state.presentationStage = TessellariumWarpPresentationStage::restoring;
        state.currentProgressFraction = 0;
        state.currentManifestKey = manifest.manifestKey;
    });
    std::int64_t restoredEntryCount = 0;
    // The failure is kept and handled after the try block, where it can be classified, recorded
    // and then thrown on as the same exception.
    std::exception_ptr downloadFailure;
    try {
        // Thrown inside the try block so that a missing daemon takes the same way as any failed
        // download and resets isRestoring.
        if (!needs_.download)
            throw BackupEngineError::stageFailed(kRestoreStage, "The storage daemon is not available.");
        TessellariumWarpTreeDownload how;
        how.download = needs_.download;
        how.temporaryFolder = sharedWarpItemURL(sharedWarpNames::temporaryDownloadsFolder, needs_.warpRoot());
        // Captures this object, which must therefore outlive the awaited download.
        how.progress = [this](std::uint64_t done, std::uint64_t total, const std::string& item) {
            // A Zira of empty files has a total of 0 and counts as fully done, which also avoids a
            // division by zero.
            const double part = total > 0 ? static_cast<double>(done) / static_cast<double>(total) : 1.0;
            setState([&](auto& state) {
                state.currentProcessedBytes = done;
                state.currentTotalBytes = total;
                state.currentOperationDetail = "Restored " + item + ".";
                // The download fills the bar to 0.94 at most, and the rest appears when the
                // restore is complete: 50 of 200 bytes give 0.235. The larger value wins, so the
                // bar does not move back if a later report yields a smaller fraction.
                state.currentProgressFraction =
                    std::max(state.currentProgressFraction.value_or(0), std::min(0.94, part * 0.94));
            });
        };
        auto downloading = downloadWarpTree(manifest, staging, std::move(how), token);
        restoredEntryCount = co_await std::move(downloading);
    } catch (...) {
        downloadFailure = std::current_exception();
    }
    if (downloadFailure) {
        bool cancelled = false;
        try {
            std::rethrow_exception(downloadFailure);
        } catch (const CancellationError&) {
            cancelled = true;
        } catch (...) {
        }
        const bool blocked =
            needs_.internetBlocksAutomaticTransfers && needs_.internetBlocksAutomaticTransfers();
        // Blocked internet use turns any download failure into a pause, whatever its type. A pause
        // is not recorded as a foreground failure, so it leaves no fault to be resolved later.
        if (cancelled || blocked || isInternetUsageOrTransientNetworkError(downloadFailure)) {
            setState([&](auto& state) {
                state.isRestoring = false;
                state.currentOperationTitle = "Restore paused";
                state.presentationStage = TessellariumWarpPresentationStage::failed;
                state.currentOperationDetail = "The connection was interrupted. No verified local data was "
                                               "removed; retry when the connection is available.";
                state.lastErrorDescription = latestFailure();
            });
            log("action",
                "Paused restoring warped files safely after a network interruption. Existing remote and "
                "local data was preserved, and no persistent Zira fault was created.");
        } else {
            if (needs_.recordForegroundFailure)
                needs_.recordForegroundFailure(downloadFailure,
                                               TessellariumWarpForegroundFailureKind::restore);
            const auto description = warpErrorDescription(downloadFailure);
            setState([&](auto& state) {
                state.isRestoring = false;
                state.currentOperationTitle = "Restore failed";
                state.presentationStage = TessellariumWarpPresentationStage::failed;
                state.currentOperationDetail = description;
            });
            log("error", "Restoring warped files failed for " + manifest.displayName + ": " + description);
        }
        // Paused or failed, the caller gets the original exception and not a report. The original
        // folder is untouched, and what remains in staging is removed by the next attempt.
        std::rethrow_exception(downloadFailure);
    }
    // The complete download settles an earlier restore failure. A failure of the commit below is
    // recorded anew.
    if (needs_.resolveForegroundFailure)
        needs_.resolveForegroundFailure(TessellariumWarpForegroundFailureKind::restore);
    setState([&](auto& state) { state.lastErrorDescription = latestFailure(); });

    // Commit.
    if (needs_.operationGate.state().activeKind == TessellariumOperationKind::warpRestore)
        needs_.operationGate.updateOperationDetail(TessellariumOperationKind::warpRestore,
                                                   "Committing restored Zira data.");
    // Holds what a later launch needs to finish or undo the swap: the manifest, the folder, the
    // staging folder and the place of the old marker. It is only in memory until it is persisted
    // under the lock.
    TessellariumWarpLocalMutationJournal journal;
    journal.kind = TessellariumWarpLocalMutationKind::verifiedRootRestore;
    journal.manifest = manifest;
    journal.destinationRootPath = folder.string();
    journal.stagingRootPath = staging.string();
    journal.localDeleteCandidatePath = candidate.string();
    journal.restoredEntryCount = restoredEntryCount;
    journal.redundancySettings = redundancy;
    journal.createdAt = now();

    // Optional, so that it can be released at a chosen point: at once after a failed commit,
    // otherwise only after the local mutation has been committed.
    std::optional<TessellariumWarpSharedMutationLock> lock;
    std::exception_ptr commitFailure;
    try {
        // Waits up to ten seconds. A lock that is not obtained is handled as a failed commit, with
        // no journal written and the marker still in place.
        lock.emplace(acquireWarpMutationLock(std::chrono::seconds(10), needs_.warpRoot()));
        // The download may have taken long, and files may have been edited or added meanwhile.
        // Checked before it, such an edit would be missed and would go with the old folder.
        ensureLocalWarpEditsAreDurable(manifest, "Restore from Tessellarium");
        // The marker is read again for the same reason: a Zira replaced during the download would
        // otherwise be overwritten with the files of the old one.
        const auto again = readRestorableMarkerManifest(folder);
        if (again.warpID != manifest.warpID || again.manifestKey != manifest.manifestKey)
            throw BackupEngineError::stageFailed(
                kRestoreStage, "The original Zira changed while its files were being restored. "
                               "Tessellarium preserved the marker, restored staging data, and "
                               "every remote copy.");
        // Must come before the swap. If the process ended in between without a journal, the next
        // launch would have no record of the hidden folders or of a half-finished change.
        needs_.localMutations.persistLocalMutationJournal(journal);
        RestoredItemCommitRequest request;
        request.stagedItemURL = tree;
        request.destinationURL = folder;
        // The old folder is moved here and not destroyed, so that its marker can be examined after
        // the swap.
        request.retainedSupersededItemURL = candidate;
        request.verification = [&manifest, this](const std::filesystem::path& item) {
            needs_.localMutations.passed("verifying");
            verifyRestoredWarpTree(manifest, item);
        };
        // Examines what was really displaced, which closes the gap between the last reading of the
        // marker and the swap. A marker that cannot be read counts as a different one, so doubt
        // also stops the commit.
        request.supersededItemCheck = [&manifest, this](const std::filesystem::path& item) {
            needs_.localMutations.passed("swapped");
            bool same = false;
            try {
                same = folderHoldsMarkerOfManifest(item, manifest);
            } catch (...) {
                same = false;
            }
            if (!same)
                throw BackupEngineError::stageFailed(
                    kRestoreStage, "The original Zira changed while restored files were being "
                                   "committed. Tessellarium rolled back and preserved the newer "
                                   "item.");
        };
        const auto retained = commitRestoredItemAtomically(request);
        // The journal names only the candidate path for cleanup, so an old folder kept elsewhere
        // would not be found again. The returned path is standardized first because the candidate
        // was built from a standardized path and the comparison is one of paths, not of files.
        if (!retained || std::filesystem::path(standardizedPath(retained->string())) != candidate)
            throw BackupEngineError::stageFailed(kRestoreStage,
                                                 "The verified superseded marker was not retained at "
                                                 "its exact journaled cleanup path.");
        clearMaterializationStateForWarp(manifest.warpID, needs_.warpRoot());
    } catch (...) {
        commitFailure = std::current_exception();
    }
    if (commitFailure) {
        lock.reset();
        // The marker in the original folder tells which side of the swap the failure lies on. If
        // it is there, the old state holds, and staging and journal can go. If it is missing,
        // different or unreadable, both stay for the recovery at the next launch.
        bool markerIntact = false;
        try {
            markerIntact = folderHoldsMarkerOfManifest(folder, manifest);
        } catch (...) {
            markerIntact = false;
        }
        if (markerIntact) {
            try {
                // Staging goes before the journal, so an end of the process in between still
                // leaves a journal that names it. Errors are swallowed to keep the commit failure
                // as the one reported.
                removeItemMakingTreeWritable(staging);
            } catch (...) {
            }
            try {
                needs_.localMutations.removeLocalMutationJournal();
            } catch (...) {
            }
        }
        if (needs_.recordForegroundFailure)
            needs_.recordForegroundFailure(commitFailure, TessellariumWarpForegroundFailureKind::restore);
        const auto description = warpErrorDescription(commitFailure);
        setState([&](auto& state) {
            state.currentOperationTitle = "Restore failed";
            state.currentOperationDetail = description;
            state.presentationStage = TessellariumWarpPresentationStage::failed;
            state.isRestoring = false;
        });
        log("error", "Zira restore commit failed for " + manifest.displayName + ": " + description);
        std::rethrow_exception(commitFailure);
    }

    // The restored files are in place by now, so an exception here must not turn into a failed
    // restore. It is recorded, a reconciliation is requested with a delay of one second, and the
    // report is still returned.
    std::exception_ptr finishing;
    try {
        needs_.localMutations.commitLocalMutation(journal);
    } catch (...) {
        finishing = std::current_exception();
    }
    if (!finishing) {
        if (needs_.resolveForegroundFailure)
            needs_.resolveForegroundFailure(TessellariumWarpForegroundFailureKind::restore);
    } else {
        if (needs_.recordForegroundFailure)
            needs_.recordForegroundFailure(finishing, TessellariumWarpForegroundFailureKind::restore);
        log("error", "Zira files were restored safely, but deferred cleanup state needs reconciliation: " +
                         warpErrorDescription(finishing) + ". Remote data was preserved.");
        if (needs_.scheduleLocalReconciliation)
            needs_.scheduleLocalReconciliation(1);
    }
    // Held until here so that the tombstone, the queue of remote objects and the removal of
    // leftovers fall under the same lock as the swap.
    lock.reset();
    // The folder holds ordinary files again, so it must no longer be offered as the last marker
    // folder.
    setState([](auto& state) { state.lastMarkerFolderPath.reset(); });
    if (needs_.refreshKnownWarpedFolders)
        needs_.refreshKnownWarpedFolders();
    if (needs_.signalFileProviderEnumerators)
        needs_.signalFileProviderEnumerators({});
    log("action", "Restored warped marker folder at " + folder.string() +
                      " back to verified local files. Remote cleanup was queued for background recovery "
                      "maintenance.");
    TessellariumWarpRestoreReport report;
    report.manifestKey = manifest.manifestKey;
    report.restoredEntryCount = restoredEntryCount;
    report.destinationRootPath = folder.string();
    // A restore only queues the remote objects and does not wait for their destruction, so this is
    // set even when all local cleanup succeeded.
    report.isRemoteDestructionPending = true;
    setState([&](auto& state) {
        state.currentOperationTitle = "Restore complete";
        state.currentOperationDetail =
            "Restored " + std::to_string(restoredEntryCount) +
            " item(s). Remote cleanup will finish automatically in the background.";
        state.presentationStage = TessellariumWarpPresentationStage::completed;
        state.currentProgressFraction = 1.0;
        state.currentTransferSpeedBytesPerSecond = 0;
        state.currentTransferSpeedUpdatedAt.reset();
        state.lastErrorDescription = latestFailure();
    });
    if (needs_.scheduleRemoteDestructionMaintenance)
        needs_.scheduleRemoteDestructionMaintenance(now(), 1);
    // Cleared last, after the completed stage has been published and the remote maintenance
    // scheduled, so an observer that waits for this flag finds the final texts already there.
    setState([](auto& state) { state.isRestoring = false; });
    co_return report;
}

} // namespace tess
