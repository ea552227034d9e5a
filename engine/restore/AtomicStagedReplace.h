#pragma once

#include <cerrno>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <sys/stat.h>

// The one place where a prepared item is put at a path a person owns. The item is built elsewhere,
// verified there, brought beside its destination under a hidden name and installed by renames, so the
// destination holds the previous item (or nothing) until one atomic step puts the complete new one
// there; it is verified where it finally lies and rolled back when that fails.
namespace tess {

using RestoreItemCheck = std::function<void(const std::filesystem::path&)>;

struct RestoredItemCommitRequest {
    std::filesystem::path stagedItemURL;
    std::filesystem::path destinationURL;
    // The folder the person chose; the destination's folder chain is created and checked inside it.
    std::optional<std::filesystem::path> restoreRootURL;
    bool requiresAbsentDestination = false;
    // When given, an item must be replaced and the previous one ends up here instead of being removed.
    std::optional<std::filesystem::path> retainedSupersededItemURL;
    // Receives the path where the previous item lies after the exchange.
    RestoreItemCheck supersededItemCheck;
    // Runs on the staged item first, later on the destination.
    RestoreItemCheck verification;
    // When not -1, the staged item is an unnamed file (openUnnamedCandidate) still open here: it is
    // checked through the descriptor by `stagedDescriptorVerification` instead of by `verification`,
    // and its first name, given by a link, is the destination itself where the destination must be
    // absent (the link refuses an item there), the commit name beside it otherwise, so nothing of it
    // ever stands in the staging folder. Where that link cannot be made (the destination lies on
    // another file system), it is named `stagedItemURL` and goes on as a named staged item does.
    // Never with a retained superseded-item path.
    int stagedItemDescriptor = -1;
    std::function<void(int)> stagedDescriptorVerification;
    // When given, stands for `verification` of the destination once an unnamed candidate was linked
    // there directly: it receives the destination's lstat as the one lookup through real folders read
    // it, the lookup that also proves the folder chain again, instead of looking at the item itself.
    std::function<void(const std::filesystem::path&, const struct stat&)> verificationOfLookedItem;
    // With an unnamed candidate for a destination that must stay absent: the destination's folder, when
    // the caller already proved it and holds it open (openRestoreDirectorySafely, which gave
    // `provenDestinationFolderText`), so that the commit looks at and links in that very folder without
    // proving it again; -1 to have the commit prove and open it. The caller keeps the text alive through
    // the commit (a folder held for many files lends its one text to each).
    int provenDestinationFolder = -1;
    std::string_view provenDestinationFolderText;
    // When given, set after a commit that returns: whether the staged item is still where it was staged
    // (only where the move beside the destination failed and the item was copied there instead), so
    // that a caller that removes its candidate afterwards needs no look where it usually is not.
    bool* stagedItemRemains = nullptr;
};

// Returns the path holding the previous item when a retained path was given, none otherwise.
std::optional<std::filesystem::path> commitRestoredItemAtomically(const RestoredItemCommitRequest& request);

// An empty regular file without a name, open for reading and writing, on the file system of
// `stagingFolder` (O_TMPFILE): a candidate written into it has no half-written name anywhere, and a
// crash leaves nothing of it. Owner-only unless `permissions` (the bits 0777 of it, less the umask)
// say otherwise: a candidate made with the mode its record gives it needs no change of mode, and
// nobody reaches a file without a name. -1 where the file system cannot make one or cannot link one
// to a name afterwards (found out once per file system), and then the caller stages a named file as
// before.
int openUnnamedCandidate(const std::filesystem::path& stagingFolder, mode_t permissions = 0600);
// The same in the folder open at `folder` (an O_PATH descriptor serves): a candidate made in its target's
// own folder is allocated beside the files it joins, where one made in a shared staging folder drew every
// file of a restore from that folder's corner of the file system. Whether such files can be linked is
// found out once per file system.
int openUnnamedCandidateIn(int folder, mode_t permissions = 0600);
// The same where the folder's device is known (ProvenRestoreFolders holds it with the folder): no look at
// the new file for it, once for every file a restore makes.
int openUnnamedCandidateIn(int folder, dev_t folderDevice, mode_t permissions);

// lstat finds an item (a dangling link counts): remove it, passing a removal failure on.
void removeItemIfPresent(const std::filesystem::path& path);

// Swaps the two items in one atomic step (renameat2 with RENAME_EXCHANGE). Where the file system has
// no atomic exchange, the swap is three renames through a hidden name in a's folder, each undone when
// a later one fails. Failures throw the POSIX error.
void exchangeItems(const std::filesystem::path& a, const std::filesystem::path& b);
// The atomic exchange alone: false, with nothing changed, where the file system has none (a caller
// that names its own steps then takes them); other failures throw the POSIX error.
bool exchangeItemsIfAtomic(const std::filesystem::path& a, const std::filesystem::path& b);

// A rename (from one folder into another: a new name by a link, then the old one's removal, where the
// file system links the item), or where the two paths lie on different file systems a copy that keeps
// the item's metadata followed by the removal of the source. Never replaces an existing target.
// Failures throw.
void moveItem(const std::filesystem::path& source, const std::filesystem::path& target);
// A copy of a file, link or folder tree with its bytes, mode, times, extended attributes and ACLs;
// ownership too where the process may give files away. Fails when something stands at the target.
void copyItemPreservingMetadata(const std::filesystem::path& source, const std::filesystem::path& target);

#ifdef TESS_ENGINE_TEST_HOOKS
// Makes exchangeItems behave as on a file system without an atomic exchange.
void setAtomicExchangeUnavailableForTesting(bool unavailable);
// Makes the next n renames that moveItem tries fail with the error (EXDEV: as across file systems).
void setMoveRenameFailuresForTesting(int count, int error = EXDEV);
// Makes the next n links of an unnamed candidate to its first name beside the destination fail with
// the error.
void setUnnamedCandidateLinkFailuresForTesting(int count, int error = EXDEV);
// How many of those failures no link has met yet.
int unnamedCandidateLinkFailuresLeftForTesting();
// Makes the kernel's empty-path form of a link of an unnamed file fail as for a process it refuses
// that form (ENOENT), and forgets a refusal learned before.
void setEmptyPathLinksRefusedForTesting(bool refused);
// Whether the links of unnamed files have learned that the empty-path form is refused.
bool emptyPathLinksRefusalLearnedForTesting();
// Runs with the destination just before the look at it that is to be the last one (what another writer
// might do in that moment): an unnamed candidate's link to it, or the look once the candidate stands
// beside it; empty to stop.
void setBeforeFinalDestinationCheckForTesting(std::function<void(const std::filesystem::path&)> action);
// Told after each exchangeItems ("exchange") and moveItem ("move") that succeeded, with its two paths;
// empty to stop.
void setItemMoveObserverForTesting(
    std::function<void(std::string_view what, const std::filesystem::path& from,
                       const std::filesystem::path& to)>
        observer);
#endif

} // namespace tess
