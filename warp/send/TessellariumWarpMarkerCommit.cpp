/*
 * Replaces a warped folder by a marker folder of links, and settles such a replacement when a
 * process stopped halfway. A commit checks the source against its manifest, builds the marker
 * beside it, checks again, swaps the two names, and checks the displaced source before removing
 * it. Recovery works from two hidden sibling names that both sides derive from the folder and the
 * Zira's ID: what exists under them, and which folder holds a marker file, tells how far the
 * commit got.
 */
#include "warp/send/TessellariumWarpMarkerCommit.h"
#include "core/TessellariumSystemReason.h"

#include "core/BackupEngineError.h"
#include "core/TessellariumPathHelpers.h"
#include "engine/metadata/TessellariumLinuxMetadataProfile.h"
#include "engine/restore/AtomicStagedReplace.h"
#include "engine/restore/RestoreIntegrityChecks.h"
#include "platform/TimeSource.h"
#include "platform/base/AtomicFile.h"
#include "warp-shared/TessellariumWarpRootPaths.h"
#include "warp-shared/TessellariumWarpSharedFinderTags.h"
#include "warp-shared/TessellariumWarpSharedHandoff.h"
#include "warp-shared/TessellariumWarpSharedLocations.h"
#include "warp/model/TessellariumWarpPathRules.h"
#include "warp/restore/TessellariumWarpRestoredTree.h"

#include <nlohmann/json.hpp>

#include <sys/stat.h>

#include <algorithm>
#include <map>
#include <set>
#include <system_error>

namespace tess {

namespace {

using Profile = TessellariumLinuxMetadataProfile;
constexpr const char* kMarkerSourceVerification = "Zira source verification";
constexpr const char* kMarkerCommitStage = "Zira marker commit";

// Both transaction names lie in the folder's own parent, so a swap exchanges names within one
// directory instead of copying a tree. For `/data/Photos`, the marker infix and the ID `w1`, the
// result is `/data/.Photos.tessellarium-warp-marker-w1`. Recovery finds a commit's leftovers only
// because it builds the same names.
std::filesystem::path transactionURL(const std::filesystem::path& folder, const std::string& infix,
                                     const std::string& warpID)
{
    const auto standardized = std::filesystem::path(standardizedPath(folder.string()));
    return standardized.parent_path() / ("." + standardized.filename().string() + infix + warpID);
}

bool present(const std::filesystem::path& path)
{
    struct stat status {};
    return ::lstat(path.c_str(), &status) == 0;
}

Profile::ObjectType expectedType(TessellariumWarpEntryKind kind)
{
    switch (kind) {
    case TessellariumWarpEntryKind::file:
        return Profile::ObjectType::regularFile;
    case TessellariumWarpEntryKind::directory:
        return Profile::ObjectType::directory;
    case TessellariumWarpEntryKind::symlink:
        return Profile::ObjectType::symlink;
    }
    return Profile::ObjectType::other;
}

// Directory sizes and times are left out because both can shift when children come and go. A
// link's mode is left out too, and its target is compared instead. A single difference throws, and
// nothing is repaired.
void verifyItem(const TessellariumWarpEntry& entry, const std::filesystem::path& item, bool comparesTimes)
{
    const auto status = Profile::readItemStatus(item);
    const bool sameKind = status.type == expectedType(entry.kind);
    const bool sameSize = entry.kind == TessellariumWarpEntryKind::directory || status.size == entry.size;
    const bool sameTimes = !comparesTimes || entry.kind == TessellariumWarpEntryKind::directory ||
                           status.modificationTimeNanoseconds == entry.modificationTimeNanoseconds;
    const bool sameMode =
        entry.kind == TessellariumWarpEntryKind::symlink || (status.mode & 07777) == entry.posixPermissions;
    const bool sameOwner =
        status.ownerUserID == entry.ownerUserID && status.ownerGroupID == entry.ownerGroupID;
    // The target is read only when the item really is a link: `read_symlink` throws on another
    // kind, and that error would replace the message below. A wrong kind already fails the test
    // through `sameKind`.
    bool sameTarget = true;
    if (sameKind && entry.kind == TessellariumWarpEntryKind::symlink)
        sameTarget = std::filesystem::read_symlink(item).string() == entry.symlinkTarget.value_or("");
    if (!(sameKind && sameSize && sameTimes && sameMode && sameOwner && sameTarget))
        throw BackupEngineError::stageFailed(kMarkerSourceVerification,
                                             item.string() +
                                                 " changed after it was scanned. Tessellarium "
                                                 "preserved the complete local folder; run Zira again.");
}

std::string markerManifestText(const TessellariumWarpManifest& manifest)
{
    const auto bytes = encodeWarpManifestJSON(manifest);
    return {bytes.begin(), bytes.end()};
}

void logTo(const TessellariumWarpMarkerCommitNeeds& needs, const std::string& kind,
           const std::string& message)
{
    if (needs.log)
        needs.log(kind, message);
}

// Rebuilds the manifest's tree in `staging` as real folders, with a symbolic link for each file or
// link entry. Entries at or under the marker file's name are skipped, since that file is already
// written and a placeholder would displace it. A failure leaves the half-built tree for
// `commitWarpMarker` to discard.
void createPlaceholders(const TessellariumWarpManifest& manifest, const std::filesystem::path& staging,
                        const TessellariumWarpMarkerCommitNeeds& needs)
{
    std::vector<const TessellariumWarpEntry*> ordered;
    for (const auto& entry : manifest.entries) {
        const auto relative = relativePathWithinWarpRoot(entry.relativePath, manifest.originalFolderPath);
        if (relative.empty() || relative == kWarpedMarkerFileName ||
            relative.starts_with(std::string(kWarpedMarkerFileName) + "/"))
            continue;
        ordered.push_back(&entry);
    }
    // Folders come first and each group is ordered by path, so a parent precedes its children (`a`
    // before `a/b`) and the folder tree stands before the first link is made.
    std::stable_sort(ordered.begin(), ordered.end(), [](const auto* a, const auto* b) {
        const bool aDirectory = a->kind == TessellariumWarpEntryKind::directory;
        const bool bDirectory = b->kind == TessellariumWarpEntryKind::directory;
        if (aDirectory != bDirectory)
            return aDirectory;
        return a->relativePath < b->relativePath;
    });
    const auto count = std::max<std::size_t>(ordered.size(), 1);
    std::size_t n = 0;
    for (const auto* entry : ordered) {
        ++n;
        // Progress stays in the band from 0.95 to 0.98: with four entries the first reports 0.9575
        // and the last 0.98.
        if (needs.publishPlaceholderProgress)
            needs.publishPlaceholderProgress(
                "Creating local placeholders " + std::to_string(n) + "/" + std::to_string(count) + ".",
                0.95 + 0.03 * static_cast<double>(n) / static_cast<double>(count));
        const auto relative = relativePathWithinWarpRoot(entry->relativePath, manifest.originalFolderPath);
        const auto local = staging / relative;
        if (entry->kind == TessellariumWarpEntryKind::directory) {
            std::filesystem::create_directories(local);
            writeFinderUserTags({"Tessellarium Remote"}, local, false);
            continue;
        }
        std::filesystem::create_directories(local.parent_path());
        std::error_code ignored;
        std::filesystem::remove(local, ignored);
        const auto item = fileProviderDomainItemURL(entry->relativePath, needs.domainFolder);
        // A relative link target is resolved from the folder the link lies in, so a relative path
        // here would lead somewhere inside the marker instead of into the domain's folder.
        if (!item.is_absolute())
            throw BackupEngineError::stageFailed(
                "Zira marker", "Could not build an absolute File Provider path for " + relative + ".");
        // Linux has no alias files: the placeholder is always the link into the domain's folder.
        std::error_code linking;
        std::filesystem::create_symlink(item, local, linking);
        if (linking)
            throw BackupEngineError::stageFailed("Zira marker",
                                                 "Could not create Tessellarium placeholder for " + relative +
                                                     ": " + systemReasonText(linking));
        writeFinderUserTags({"Tessellarium Remote"}, local, false);
    }
}

// Whether an unfinished marker holds only what the commit puts in one: folders, placeholders (links)
// and the marker file, or the staged write of that file.
bool holdsOnlyMarkerItems(const std::filesystem::path& staging)
{
    const std::string markerName = kWarpedMarkerFileName;
    for (const auto& item : std::filesystem::recursive_directory_iterator(staging)) {
        // The status of the link itself is needed: following it would describe the item in the
        // domain's folder, and a placeholder for a file would then look like a regular file and
        // block the removal.
        const auto status = item.symlink_status();
        if (std::filesystem::is_directory(status) || std::filesystem::is_symlink(status))
            continue;
        const auto name = item.path().filename().string();
        const bool atTop = item.path().parent_path() == staging;
        if (atTop && (name == markerName || name.starts_with("." + markerName + ".tmp-")))
            continue;
        return false;
    }
    return true;
}

} // namespace

std::filesystem::path warpMarkerStagingURL(const std::filesystem::path& folder, const std::string& warpID)
{
    return transactionURL(folder, ".tessellarium-warp-marker-", warpID);
}

std::filesystem::path supersededSourceCleanupURL(const std::filesystem::path& folder,
                                                 const std::string& warpID)
{
    return transactionURL(folder, ".tessellarium-warp-delete-", warpID);
}

// Tells a marker folder from a source: the marker file must be a regular file, not a link, parse
// as a JSON object and carry this very `warpID`. Failures, from a missing file to broken JSON,
// give false, so a folder that cannot be identified does not count as a marker.
bool folderHoldsMarkerOf(const std::filesystem::path& folder, const std::string& warpID)
{
    const auto file = folder / kWarpedMarkerFileName;
    struct stat status {};
    if (::lstat(file.c_str(), &status) != 0 || !S_ISREG(status.st_mode))
        return false;
    try {
        const auto json = nlohmann::json::parse(readWholeFile(file));
        return json.is_object() && json.contains("warpID") && json["warpID"].is_string() &&
               json["warpID"].get<std::string>() == warpID;
    } catch (...) {
        return false;
    }
}

// Proves a one-to-one match: an item without an entry fails during the walk, an entry without an
// item in the count after it. Both sides are keyed by the path below their own root, so `folder`
// may be the displaced source under a transaction name.
void verifySourceTreeMatchesManifest(const TessellariumWarpManifest& manifest,
                                     const std::filesystem::path& folder, bool ignoringRootTimes,
                                     bool verifyingChecksums)
{
    const auto root = standardizedPath(manifest.originalFolderPath);
    const auto source = standardizedPath(folder.string());
    verifyItem(manifest.rootMetadata, source, !ignoringRootTimes);
    std::map<std::string, const TessellariumWarpEntry*> index;
    for (const auto& entry : manifest.entries) {
        // For the root `/data/Photos`, the entry `/data/Photos/a/b.jpg` is keyed `a/b.jpg`, the
        // same form the walk looks up. An empty key is refused because the root is checked through
        // `rootMetadata`, not as an entry.
        const auto key = relativePathUnderRoot(entry.relativePath, root);
        if (!key || key->empty() || !index.emplace(*key, &entry).second)
            throw BackupEngineError::stageFailed(kMarkerSourceVerification,
                                                 "The Zira manifest contains a duplicate or "
                                                 "out-of-root path. Tessellarium preserved the "
                                                 "local folder.");
    }
    // With no options set, links to folders are not entered, so they are compared as links. A
    // folder that may not be read stops the walk with an error instead of passing for an empty
    // one.
    std::error_code opening;
    std::filesystem::recursive_directory_iterator walk(source, std::filesystem::directory_options::none,
                                                       opening);
    if (opening)
        throw BackupEngineError::stageFailed(kMarkerSourceVerification,
                                             "Tessellarium could not enumerate the complete source "
                                             "tree. The local folder was preserved.");
    std::set<std::string> seen;
    for (auto it = walk; it != std::filesystem::recursive_directory_iterator();) {
        const auto key = relativePathUnderRoot(standardizedPath(it->path().string()), source);
        const auto found = key ? index.find(*key) : index.end();
        if (found == index.end())
            throw BackupEngineError::stageFailed(kMarkerSourceVerification,
                                                 "The source tree gained an item after scanning. "
                                                 "Tessellarium preserved the complete local "
                                                 "folder; run Zira again.");
        if (!seen.insert(*key).second)
            throw BackupEngineError::stageFailed(kMarkerSourceVerification,
                                                 "The source tree produced a duplicate path during "
                                                 "final verification. Tessellarium preserved the "
                                                 "local folder.");
        verifyItem(*found->second, it->path(), true);
        const auto& entry = *found->second;
        if (verifyingChecksums && entry.kind == TessellariumWarpEntryKind::file &&
            entry.contentChecksumSHA256 && !entry.contentChecksumSHA256->empty() &&
            sha256HexOfFile(it->path()) != *entry.contentChecksumSHA256)
            throw BackupEngineError::withText(BackupEngineError::Kind::fileChangedDuringBackup,
                                              entry.relativePath);
        std::error_code stepping;
        it.increment(stepping);
        if (stepping)
            throw BackupEngineError::stageFailed(
                kMarkerSourceVerification,
                "Tessellarium could not read every source item: " + systemReasonText(stepping) +
                    ". The local folder was preserved.");
    }
    // Each key in `seen` was found in `index`, so the subtraction cannot wrap: five entries and
    // three items seen give 2 lost.
    const auto lost = index.size() - seen.size();
    if (lost > 0)
        throw BackupEngineError::stageFailed(kMarkerSourceVerification,
                                             "The source tree lost " + std::to_string(lost) +
                                                 " item(s) after scanning. Tessellarium preserved "
                                                 "the remaining local folder; run Zira again.");
}

// Returns the manifest as written into the marker, with status `replaced`. When an exception
// leaves the main block, `swapped` decides what happens: if false, the staged marker is discarded
// and the mirror gets `needsAttention`; if true, the trees stay where they are for
// `recoverInterruptedWarpMarkerCommits`. Failing to delete the old source at the end does not fail
// the commit.
TessellariumWarpManifest commitWarpMarker(const TessellariumWarpManifest& verified,
                                          const std::filesystem::path& folder,
                                          const TessellariumWarpMarkerCommitNeeds& needs)
{
    const auto source = std::filesystem::path(standardizedPath(folder.string()));
    const auto staging = warpMarkerStagingURL(source, verified.warpID);
    const auto cleanup = supersededSourceCleanupURL(source, verified.warpID);
    auto marker = verified;
    marker.status = TessellariumWarpStatus::replaced;
    marker.replacedAt = now();
    marker.failureDescription.reset();
    bool swapped = false;
    try {
        removeItemMakingTreeWritable(staging);
        verifySourceTreeMatchesManifest(verified, source, false);
        if (present(cleanup))
            throw BackupEngineError::stageFailed(kMarkerCommitStage,
                                                 "The cleanup path of this Zira is already in use. "
                                                 "Tessellarium preserved the local folder.");
        std::filesystem::create_directory(staging);
        // The marker file goes in before the placeholders, so a process stopped while making links
        // leaves a staging folder that `folderHoldsMarkerOf` already recognises.
        writeFileAtomically(staging / kWarpedMarkerFileName, markerManifestText(marker));
        createPlaceholders(marker, staging, needs);
        writeFinderUserTags({"Tessellarium\n6"}, staging, false);
        // Recorded before the swap: if this throws, the swap does not take place, and no marker
        // takes over the folder without the mirror naming it.
        if (needs.persistManifestMirror)
            needs.persistManifestMirror(marker);
        // Building placeholders takes time in which the source may change, so it is compared again
        // right before the swap. The short gap that remains is covered by the check of `retained`
        // afterwards.
        verifySourceTreeMatchesManifest(verified, source, false);
        // One atomic step: at every moment the folder's name holds either the whole source or the whole
        // marker. A file system without an atomic exchange gets two renames instead, each to a name the
        // start-up recovery knows: the source to its cleanup path, then the marker to its place (an
        // exchange through a name of its own would leave the source where no recovery looks for it).
        const bool exchanged = exchangeItemsIfAtomic(staging, source);
        if (!exchanged) {
            moveItem(source, cleanup);
            try {
                moveItem(staging, source);
            } catch (...) {
                // The folder's name is free at this moment, so the source goes back before the
                // failure is passed on. `swapped` is still false, and the outer handler then
                // discards the marker.
                moveItem(cleanup, source);
                throw;
            }
        }
        swapped = true;
        // After an exchange the source lies under the staging name, after two renames under the
        // cleanup name.
        const auto retained = exchanged ? staging : cleanup;
        // Reverses whichever swap was made. After two renames the marker must leave first to free
        // the folder's name. `swapped` turns false only once the moves have succeeded, so if one
        // of them throws, the handler below deletes nothing.
        const auto undo = [&] {
            if (exchanged) {
                exchangeItems(staging, source);
            } else {
                moveItem(source, staging);
                moveItem(cleanup, source);
            }
            swapped = false;
        };
        if (!folderHoldsMarkerOf(source, marker.warpID)) {
            undo();
            throw BackupEngineError::stageFailed(
                kMarkerCommitStage, "The committed marker did not match the durable Zira manifest.");
        }
        try {
            // A change made between the last check and the swap now lies in the displaced tree.
            // Finding it here puts the source back under its own name instead of letting it be
            // removed.
            verifySourceTreeMatchesManifest(verified, retained, true);
        } catch (...) {
            undo();
            throw;
        }
        // Brings both kinds of swap to the same end, with the source at the cleanup path. A
        // process stopped just before this leaves a committed folder beside a staging copy without
        // this Zira's marker, which recovery moves on in the same way.
        if (exchanged)
            moveItem(staging, cleanup);
    } catch (...) {
        const auto error = std::current_exception();
        // After a swap the staging name may hold the person's source, so it is deleted only while
        // `swapped` is false.
        if (!swapped) {
            auto attention = verified;
            attention.status = TessellariumWarpStatus::needsAttention;
            try {
                std::rethrow_exception(error);
            } catch (const std::exception& failure) {
                attention.failureDescription = failure.what();
            } catch (...) {
            }
            // Recording and tidying are best effort: their own failures are dropped so that the
            // caller receives the error that stopped the commit.
            try {
                if (needs.persistManifestMirror)
                    needs.persistManifestMirror(attention);
            } catch (...) {
            }
            try {
                removeItemMakingTreeWritable(staging);
            } catch (...) {
            }
        }
        std::rethrow_exception(error);
    }
    // The marker is in place by now, so a failed removal is only logged and handed to
    // reconciliation. What is left waits at the cleanup path, where recovery looks for it.
    try {
        removeItemMakingTreeWritable(cleanup);
    } catch (const std::exception& failure) {
        if (needs.scheduleLocalReconciliation)
            needs.scheduleLocalReconciliation();
        logTo(needs, "error",
              "Zira completed for " + source.string() +
                  ", but local source cleanup will retry automatically: " + failure.what());
    }
    return marker;
}

// Each manifest is settled on its own: an exception is logged and the next one is tried. The order
// of steps matters: a source stranded between two renames goes back first, then the staging copy
// is settled, which may fill the cleanup path, and only then is the cleanup copy handled. The
// branches that `continue` leave the remaining copies as they are.
void recoverInterruptedWarpMarkerCommits(
    const std::vector<TessellariumWarpManifest>& mirrored,
    const std::function<void(const std::string& kind, const std::string& message)>& log,
    const std::function<void(const TessellariumWarpManifest&)>& persistManifestMirror)
{
    auto say = [&log](const std::string& kind, const std::string& message) {
        if (log)
            log(kind, message);
    };
    // The mirror names the Zira replaced from just before the swap: a replacement undone, or stopped
    // before its swap, leaves the folder whole, and the Zira must not stay shown as a marker folder that
    // is not there. Recorded before the copy that proves it goes, so that a stop in between finds the
    // copy again.
    const auto recordUndone = [&](const TessellariumWarpManifest& manifest,
                                  const std::filesystem::path& folder) {
        // A mirror that no longer says `replaced` needs no correction, so a later run does not
        // write the same note again.
        if (manifest.status != TessellariumWarpStatus::replaced || !persistManifestMirror)
            return;
        auto attention = manifest;
        attention.status = TessellariumWarpStatus::needsAttention;
        attention.failureDescription =
            "An interrupted Zira replacement was rolled back before local files were removed.";
        persistManifestMirror(attention);
        say("action", "Recovered the original folder from an interrupted Zira replacement at " +
                          folder.string() + ". Remote data was preserved.");
    };
    for (const auto& manifest : mirrored) {
        const std::filesystem::path folder = standardizedPath(manifest.originalFolderPath);
        const auto staging = warpMarkerStagingURL(folder, manifest.warpID);
        const auto cleanup = supersededSourceCleanupURL(folder, manifest.warpID);
        try {
            if (!present(folder) && present(cleanup) && !folderHoldsMarkerOf(cleanup, manifest.warpID)) {
                // The two renames of a swap without an atomic exchange, stopped between them: the source
                // waits at its cleanup path, the marker at its staging path.
                recordUndone(manifest, folder);
                moveItem(cleanup, folder);
                say("action", "Put " + folder.string() + " back after an interrupted Zira.");
            }
            // Read only after the step above, which may just have put the source back. The folder
            // then counts as not committed, and a staging copy beside it is handled as an
            // unfinished marker.
            const bool committed = folderHoldsMarkerOf(folder, manifest.warpID);
            if (present(staging)) {
                if (committed && !folderHoldsMarkerOf(staging, manifest.warpID)) {
                    // Swapped, not yet moved aside: the staging name holds the superseded source.
                    if (present(cleanup)) {
                        say("error", "Both transaction copies of " + folder.string() +
                                         " exist; both were preserved for review.");
                        continue;
                    }
                    // `committed` is true here, so the cleanup block below checks and removes the
                    // source in this same run.
                    moveItem(staging, cleanup);
                } else if (!committed && present(folder)) {
                    // The marker never replaced the folder. A process stopped while it built the marker
                    // may have left it without its marker file yet; it is removed only while it holds
                    // nothing that could be a file of the person's.
                    if (!holdsOnlyMarkerItems(staging)) {
                        say("error", "An unfinished Zira marker beside " + folder.string() +
                                         " holds files of its own; it was preserved for review.");
                        continue;
                    }
                    recordUndone(manifest, folder);
                    removeItemMakingTreeWritable(staging);
                    say("action", "Removed an unfinished Zira marker beside " + folder.string() +
                                      "; the folder was left as it is.");
                } else if (!present(folder)) {
                    say("error",
                        "The folder " + folder.string() +
                            " is missing beside its unfinished Zira marker; every copy was preserved.");
                    continue;
                }
            }
            if (present(cleanup)) {
                if (committed) {
                    // Only the unchanged items the manifest names, which the network keeps, may go.
                    validateInterruptedCleanupCandidate(manifest, cleanup);
                    removeItemMakingTreeWritable(cleanup);
                    say("action", "Finished removing the local source of " + folder.string() +
                                      ", which is kept in Zira.");
                } else if (!present(folder)) {
                    recordUndone(manifest, folder);
                    moveItem(cleanup, folder);
                    say("action", "Put " + folder.string() + " back after an interrupted Zira.");
                } else {
                    // Both names hold a tree and the folder is not this Zira's marker, so nothing
                    // here shows that either copy can be spared.
                    say("error", "A superseded copy of " + folder.string() +
                                     " waits beside a folder that is not its marker; both were preserved.");
                    continue;
                }
            }
        } catch (const std::exception& failure) {
            say("error", "Zira local recovery of " + folder.string() +
                             " is incomplete; every copy was preserved: " + failure.what());
        }
    }
}

} // namespace tess
