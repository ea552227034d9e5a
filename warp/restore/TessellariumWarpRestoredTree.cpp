/*
 * Builds a folder tree on disk from a manifest and compares trees on disk with one. Building
 * writes file contents first, then links, then metadata, because each step would disturb or block
 * the one before it if the order were turned round. The two checks differ in direction: one walks
 * the manifest and wants every entry present, the other walks the disk and accepts missing entries
 * but no unknown ones. A last pass sets tag and Finder attributes back to what the manifest
 * recorded. The functions share no state beyond the manifest and the disk, and failed checks leave
 * as exceptions.
 */
#include "warp/restore/TessellariumWarpRestoredTree.h"
#include "core/TessellariumSystemReason.h"

#include "core/BackupEngineError.h"
#include "core/TessellariumPathHelpers.h"
#include "core/UUID.h"
#include "core/runtime/Cancellation.h"
#include "engine/metadata/TessellariumLinuxMetadataProfile.h"
#include "engine/payload/TessellariumPayloadStorageCodec.h"
#include "engine/restore/RestoreIntegrityChecks.h"
#include "platform/base/Base64.h"
#include "warp-shared/TessellariumWarpRootPaths.h"
#include "warp-shared/TessellariumWarpSharedExtendedAttributes.h"
#include "warp-shared/TessellariumWarpSharedFinderTags.h"
#include "warp-shared/TessellariumWarpSharedHandoff.h"
#include "warp/model/TessellariumWarpPathRules.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <set>
#include <system_error>
#include <unordered_map>

namespace tess {

namespace {

using CleanupProfile = TessellariumLinuxMetadataProfile;
// The stage names tell whoever catches the error whether a restored tree failed its proof or a
// cleanup was refused.
constexpr const char* kIntegrityStage = "Zira restore integrity";
constexpr const char* kCleanupStage = "Zira local cleanup";

// Uses lstat so that a link is judged as itself and not as its target. Any failure gives false, so
// callers treat an item that cannot be examined like one that is missing.
bool restoredItemStat(const std::filesystem::path& path, struct stat& status)
{
    return ::lstat(path.c_str(), &status) == 0;
}

// Reads errno, so it has to be called straight after the failing system call. If errno holds no
// error, EIO is reported so that the exception still carries a failure code.
[[noreturn]] void throwRestoredItemError(const std::filesystem::path& path)
{
    throw std::system_error(errno > 0 ? errno : EIO, std::generic_category(), path.string());
}

// Adds to the end of the file and creates it when missing, so calling it once per part joins the
// parts in call order. Existing content is kept, which is why callers need a fresh file name for
// each payload.
void appendBytes(const std::filesystem::path& file, const std::string& bytes)
{
    const int out = ::open(file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (out < 0)
        throwRestoredItemError(file);
    std::size_t written = 0;
    // One write may accept fewer bytes than asked, so the loop continues from the count already
    // written. An interrupted call wrote nothing and is repeated.
    while (written < bytes.size()) {
        const auto n = ::write(out, bytes.data() + written, bytes.size() - written);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            // Closing may overwrite errno, so the cause of the failed write is kept and put back
            // before it is thrown.
            const int error = errno;
            ::close(out);
            errno = error;
            throwRestoredItemError(file);
        }
        written += static_cast<std::size_t>(n);
    }
    // Some file systems report a delayed write error only on close, so a failure here counts as
    // lost data.
    if (::close(out) != 0)
        throwRestoredItemError(file);
}

// Counts the slashes of a relative path: "a" gives 0 and "a/b/c" gives 2. Used to put deeper
// folders before the folders that hold them.
std::size_t depthOf(const std::string& relative)
{
    return static_cast<std::size_t>(std::count(relative.begin(), relative.end(), '/'));
}

CleanupProfile::ObjectType cleanupExpectedType(TessellariumWarpEntryKind kind)
{
    switch (kind) {
    case TessellariumWarpEntryKind::file:
        return CleanupProfile::ObjectType::regularFile;
    case TessellariumWarpEntryKind::directory:
        return CleanupProfile::ObjectType::directory;
    case TessellariumWarpEntryKind::symlink:
        return CleanupProfile::ObjectType::symlink;
    }
    return CleanupProfile::ObjectType::other;
}

// The comparison of an interrupted cleanup: kind, size, modification time, owner, link target and a
// mode that is the recorded one or the owner-only one a cleanup gives items before it removes them.
void verifyCleanupItem(const TessellariumWarpEntry& entry, const std::filesystem::path& item)
{
    const auto status = CleanupProfile::readItemStatus(item);
    const bool sameKind = status.type == cleanupExpectedType(entry.kind);
    // Only files have a meaningful recorded size; the size of a folder or link depends on the file
    // system.
    const bool sameSize = entry.kind != TessellariumWarpEntryKind::file || status.size == entry.size;
    // Folder times are not compared, because removing a child during the interrupted cleanup
    // already changed them. Entries without a recorded time pass as well.
    const bool sameTime = entry.kind == TessellariumWarpEntryKind::directory ||
                          !entry.hasModificationTimeMetadata ||
                          status.modificationTimeNanoseconds == entry.modificationTimeNanoseconds;
    const auto mode = status.mode & 07777;
    // A file recorded as 0644 passes with 0644 or 0600, but 0640 is refused. Folders get 0700
    // instead, since they need the search bit to be entered. Link modes are left out of the
    // comparison.
    const auto ownerOnly = entry.kind == TessellariumWarpEntryKind::directory ? 0700u : 0600u;
    const bool sameMode = entry.kind == TessellariumWarpEntryKind::symlink ||
                          !entry.hasPOSIXPermissionsMetadata || mode == entry.posixPermissions ||
                          mode == ownerOnly;
    // The target is read only once the item is known to be a link, because read_symlink throws on
    // anything else and would hide the clearer mismatch error below.
    bool sameTarget = true;
    if (sameKind && entry.kind == TessellariumWarpEntryKind::symlink)
        sameTarget = std::filesystem::read_symlink(item).string() == entry.symlinkTarget.value_or("");
    if (!(sameKind && sameSize && sameTime && sameMode && sameTarget))
        throw BackupEngineError::stageFailed(kCleanupStage, item.string() +
                                                                " no longer matches the committed Zira "
                                                                "manifest. The candidate was preserved.");
}

} // namespace

// Translates a manifest entry into the form that the metadata functions take, for applying as well
// as for verifying, so both work from the same record.
TessellariumFilesystemMetadataSnapshot metadataSnapshotOfWarpEntry(const TessellariumWarpEntry& entry)
{
    TessellariumFilesystemMetadataSnapshot record;
    record.itemDescription = entry.relativePath;
    record.isSymbolicLink = entry.kind == TessellariumWarpEntryKind::symlink;
    switch (entry.kind) {
    case TessellariumWarpEntryKind::directory:
        record.expectedKind = TessellariumFilesystemMetadataSnapshot::ItemKind::directory;
        break;
    case TessellariumWarpEntryKind::file:
        record.expectedKind = TessellariumFilesystemMetadataSnapshot::ItemKind::regularFile;
        break;
    case TessellariumWarpEntryKind::symlink:
        // A link carries no expected kind of its own; the isSymbolicLink flag set above marks it
        // instead.
        record.expectedKind = TessellariumFilesystemMetadataSnapshot::ItemKind::any;
        break;
    }
    copyRecordedMetadata(entry, record);
    return record;
}

// Proves that everything the manifest lists exists under root with the right type, content and
// metadata, and throws at the first difference. Items on disk that the manifest does not list are
// not looked for, apart from a marker file at the top.
void verifyRestoredWarpTree(const TessellariumWarpManifest& manifest, const std::filesystem::path& root)
{
    struct stat status {};
    if (!restoredItemStat(root, status) || !S_ISDIR(status.st_mode))
        throw BackupEngineError::stageFailed(kIntegrityStage, "The restored root folder is missing.");
    // The user's folder may itself have held a file with the marker's name. If the manifest
    // records one directly under the root, its presence is correct and the marker test below is
    // skipped; the same name in a subfolder does not count.
    const bool recordsMarkerName =
        std::any_of(manifest.entries.begin(), manifest.entries.end(), [&](const auto& e) {
            return relativePathWithinWarpRoot(e.relativePath, manifest.originalFolderPath) ==
                   kWarpedMarkerFileName;
        });
    // Only a regular file counts as a marker here; a folder or link with that name does not
    // trigger the refusal.
    struct stat marker {};
    if (!recordsMarkerName && restoredItemStat(root / kWarpedMarkerFileName, marker) &&
        S_ISREG(marker.st_mode))
        throw BackupEngineError::stageFailed(kIntegrityStage, "The restored root is still a Zira marker.");
    restoreFileFlagsAndVerifyMetadata(metadataSnapshotOfWarpEntry(manifest.rootMetadata), root);
    for (const auto& entry : manifest.entries) {
        // An empty result means that the entry does not lie below the original folder. It is
        // refused as missing before the disk is touched, so the root cannot stand in for it.
        const auto relative = relativePathWithinWarpRoot(entry.relativePath, manifest.originalFolderPath);
        const auto item = relative.empty() ? root : root / relative;
        struct stat found {};
        if (relative.empty() || !restoredItemStat(item, found))
            throw BackupEngineError::stageFailed(kIntegrityStage,
                                                 "The restored item is missing: " + entry.relativePath + ".");
        switch (entry.kind) {
        case TessellariumWarpEntryKind::directory:
            if (!S_ISDIR(found.st_mode))
                throw BackupEngineError::stageFailed(
                    kIntegrityStage, "A restored folder has the wrong type: " + entry.relativePath + ".");
            break;
        case TessellariumWarpEntryKind::symlink:
            // The target is compared as text, so a link that points to nothing still passes if it
            // points where the manifest says.
            if (!S_ISLNK(found.st_mode) ||
                std::filesystem::read_symlink(item).string() != entry.symlinkTarget.value_or(""))
                throw BackupEngineError::stageFailed(
                    kIntegrityStage, "A restored link has the wrong target: " + entry.relativePath + ".");
            break;
        case TessellariumWarpEntryKind::file:
            // Type and size are compared before the checksum, so an obviously wrong file is
            // rejected without reading it. Entries with no recorded checksum are proved by type
            // and size alone.
            if (!S_ISREG(found.st_mode) || found.st_size != entry.size)
                throw BackupEngineError::stageFailed(
                    kIntegrityStage,
                    "A restored file has the wrong size or type: " + entry.relativePath + ".");
            if (entry.contentChecksumSHA256 && !entry.contentChecksumSHA256->empty() &&
                sha256HexOfFile(item) != *entry.contentChecksumSHA256)
                throw BackupEngineError::stageFailed(
                    kIntegrityStage,
                    "A restored file failed its final checksum after commit: " + entry.relativePath + ".");
            break;
        }
        restoreFileFlagsAndVerifyMetadata(metadataSnapshotOfWarpEntry(entry), item);
    }
}

// Decides whether a half-removed folder still consists purely of items from the manifest. With a,
// b and c recorded, a folder holding a and c passes because b may already be gone, while one
// holding a and d throws. It changes nothing on disk; returning normally is the approval.
void validateInterruptedCleanupCandidate(const TessellariumWarpManifest& manifest,
                                         const std::filesystem::path& candidate)
{
    const auto original = standardizedPath(manifest.originalFolderPath);
    const auto folder = std::filesystem::path(standardizedPath(candidate.string()));
    verifyCleanupItem(manifest.rootMetadata, folder);
    // Keys are relative to the original folder, and the disk walk below makes its keys relative to
    // the candidate. That way /home/Docs/a and /home/Aside/a both become "a" although the folders
    // have different names. The pointers refer into the manifest, which outlives the index.
    std::map<std::string, const TessellariumWarpEntry*> index;
    for (const auto& entry : manifest.entries) {
        const auto key = relativePathUnderRoot(entry.relativePath, original);
        if (!key || key->empty())
            throw BackupEngineError::stageFailed(kCleanupStage,
                                                 "The cleanup manifest contains an unsafe duplicate "
                                                 "or out-of-root path. The candidate was preserved.");
        // A repeated path is accepted when both entries are equal. Two different entries for one
        // path would leave it open which of them to compare the disk with, so they are refused.
        const auto [at, added] = index.emplace(*key, &entry);
        if (!added && !(*at->second == entry))
            throw BackupEngineError::stageFailed(kCleanupStage,
                                                 "The cleanup manifest contains an unsafe duplicate "
                                                 "or out-of-root path. The candidate was preserved.");
    }
    // With no options set, the walk does not enter linked folders and reports a folder it may not
    // read as an error instead of skipping it.
    std::error_code opening;
    std::filesystem::recursive_directory_iterator walk(folder, std::filesystem::directory_options::none,
                                                       opening);
    if (opening)
        throw BackupEngineError::stageFailed(kCleanupStage, "The interrupted cleanup candidate could not be "
                                                            "enumerated safely. It was preserved.");
    std::set<std::string> seen;
    for (auto it = walk; it != std::filesystem::recursive_directory_iterator();) {
        // The key is used for the lookup only if the path lies under the candidate. The set of
        // seen keys also refuses two disk items that reduce to the same key.
        const auto key = relativePathUnderRoot(standardizedPath(it->path().string()), folder.string());
        const auto found = key ? index.find(*key) : index.end();
        if (found == index.end() || !seen.insert(*key).second)
            throw BackupEngineError::stageFailed(kCleanupStage,
                                                 "The interrupted cleanup candidate contains an "
                                                 "unrecognized item. It was preserved.");
        verifyCleanupItem(*found->second, it->path());
        const auto& entry = *found->second;
        // Catches content that changed while size and time stayed the same. Runs after the item
        // check, so the path is already known to be a regular file of the recorded size.
        if (entry.kind == TessellariumWarpEntryKind::file && entry.contentChecksumSHA256 &&
            !entry.contentChecksumSHA256->empty() &&
            sha256HexOfFile(it->path()) != *entry.contentChecksumSHA256)
            throw BackupEngineError::stageFailed(kCleanupStage,
                                                 "A surviving cleanup-candidate file no longer matches the "
                                                 "committed Zira manifest. The candidate was preserved.");
        // A failed increment turns the iterator into the end iterator, so the error has to be
        // examined before the loop condition. Otherwise a broken walk would look like a complete
        // one.
        std::error_code stepping;
        it.increment(stepping);
        if (stepping)
            throw BackupEngineError::stageFailed(kCleanupStage,
                                                 "The interrupted cleanup candidate could not be "
                                                 "read completely: " +
                                                     systemReasonText(stepping) + ". It was preserved.");
    }
}

// Builds the tree in stagingRoot under the manifest's display name and returns how many entries it
// placed. The arguments are taken by value because the coroutine outlives the call expression when
// it suspends, and the entry pointers below refer to its own manifest. On failure it throws and
// leaves the partial tree where it is.
QCoro::Task<std::int64_t> downloadWarpTree(TessellariumWarpManifest manifest,
                                           std::filesystem::path stagingRoot,
                                           TessellariumWarpTreeDownload how, std::stop_token token)
{
    const auto tree = stagingRoot / manifest.displayName;
    std::filesystem::create_directories(stagingRoot);
    // Nobody but this user reads the tree while it is built; the root's own mode comes last.
    ::chmod(stagingRoot.c_str(), 0700);
    std::filesystem::create_directory(tree);
    std::filesystem::create_directories(how.temporaryFolder);

    struct Placed {
        const TessellariumWarpEntry* entry;
        std::filesystem::path item;
        std::string relative;
    };
    // Every path is resolved before the first download, so a manifest with an entry outside its
    // folder fails without any transfer.
    std::vector<Placed> placed;
    std::uint64_t total = 0;
    for (const auto& entry : manifest.entries) {
        const auto relative = relativePathWithinWarpRoot(entry.relativePath, manifest.originalFolderPath);
        if (relative.empty())
            throw BackupEngineError::stageFailed("Zira restore", "The Zira manifest names " +
                                                                     entry.relativePath +
                                                                     " outside its folder. Every local and "
                                                                     "remote copy was preserved.");
        placed.push_back({&entry, tree / relative, relative});
        // Hard links add no bytes to the total because their content arrives with the primary
        // file.
        if (entry.kind == TessellariumWarpEntryKind::file && !entry.hardLinkPrimaryPath && entry.size > 0)
            total += static_cast<std::uint64_t>(entry.size);
    }
    // Hard links name their primary by its recorded path, so this maps recorded paths to staged
    // items.
    std::map<std::string, std::filesystem::path> byPath;
    for (const auto& p : placed)
        byPath[p.entry->relativePath] = p.item;

    // Folders are made in advance with default modes. A recorded read-only mode applied now would
    // stop files from being created inside.
    for (const auto& p : placed)
        if (p.entry->kind == TessellariumWarpEntryKind::directory)
            std::filesystem::create_directories(p.item);

    std::uint64_t done = 0;
    for (const auto& p : placed) {
        const auto& entry = *p.entry;
        if (entry.kind != TessellariumWarpEntryKind::file || entry.hardLinkPrimaryPath)
            continue;
        // Checked before each file, and the token also goes to each download, so cancelling works
        // between files and can reach a running transfer.
        throwIfCancelled(token);
        // The manifest may hold a file without an entry for its parent folder.
        std::filesystem::create_directories(p.item.parent_path());
        const auto parts = entry.effectivePayloadParts();
        if (parts.empty()) {
            // No parts is valid only for an empty file. A recorded size above zero with nothing to
            // fetch would otherwise produce an empty file in place of the data.
            if (entry.size != 0)
                throw BackupEngineError::withText(BackupEngineError::Kind::missingPayloadKey,
                                                  entry.relativePath);
            // O_EXCL makes this fail if the path already exists, instead of silently reusing
            // another item.
            const int made = ::open(p.item.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
            if (made < 0)
                throwRestoredItemError(p.item);
            ::close(made);
        } else {
            // The parts are collected in their stored form under a random name. A fresh name
            // matters because appending to a leftover file would mix two payloads.
            const auto stored = how.temporaryFolder / ("restore-" + UUID::random().lowercaseUUIDString());
            std::exception_ptr failure;
            try {
                // The parts have to be fetched and appended in manifest order, and decoding starts
                // once the last one is there. Each part is held in memory while it is written.
                for (const auto& part : parts) {
                    auto downloading = how.download(
                        part.key, part.payloadNamespace == TessellariumPayloadNamespace::backup, token);
                    const auto bytes = co_await std::move(downloading);
                    appendBytes(stored, bytes);
                }
                TessellariumPayloadStorageCodec::restorePayload(stored, p.item, entry.payloadEncoding,
                                                                entry.size, entry.sparseExtents);
            } catch (...) {
                failure = std::current_exception();
            }
            // Runs after success and failure alike, so the encoded copy does not stay behind. The
            // removal error is ignored so that it cannot replace the real failure.
            std::error_code ignored;
            std::filesystem::remove(stored, ignored);
            if (failure)
                std::rethrow_exception(failure);
        }
        // Hashes the decoded file, so damage in transfer, joining or decoding is found before the
        // file is counted as done.
        if (entry.contentChecksumSHA256 && !entry.contentChecksumSHA256->empty() &&
            sha256HexOfFile(p.item) != *entry.contentChecksumSHA256)
            throw BackupEngineError::stageFailed("Zira restore",
                                                 "The downloaded data of " + entry.relativePath +
                                                     " did not match its recorded checksum. "
                                                     "Every local and remote copy was preserved.");
        // Files of 100, 0 and 50 bytes report 100, 100 and 150 of 150. The empty file moves no
        // bytes but still announces its path.
        done += entry.size > 0 ? static_cast<std::uint64_t>(entry.size) : 0;
        if (how.progress)
            how.progress(done, total, entry.relativePath);
    }

    // Links come after all contents: a hard link needs its primary on disk, and no download can be
    // written through a symbolic link that is not there yet. A primary that is itself a hard link
    // has to stand earlier in the manifest.
    for (const auto& p : placed) {
        const auto& entry = *p.entry;
        if (entry.kind == TessellariumWarpEntryKind::file && entry.hardLinkPrimaryPath) {
            const auto primary = byPath.find(*entry.hardLinkPrimaryPath);
            if (primary == byPath.end())
                throw BackupEngineError::stageFailed("Zira restore",
                                                     "The hard link " + entry.relativePath +
                                                         " names a file the Zira does not hold. "
                                                         "Every local and remote copy was "
                                                         "preserved.");
            std::filesystem::create_directories(p.item.parent_path());
            std::filesystem::create_hard_link(primary->second, p.item);
        } else if (entry.kind == TessellariumWarpEntryKind::symlink) {
            std::filesystem::create_directories(p.item.parent_path());
            std::filesystem::create_symlink(entry.symlinkTarget.value_or(""), p.item);
        }
    }

    // Metadata: items first, then folders deepest first (a child's arrival changes its folder's time),
    // the root last.
    for (const auto& p : placed)
        if (p.entry->kind != TessellariumWarpEntryKind::directory)
            (void)applyRestoredMetadata(metadataSnapshotOfWarpEntry(*p.entry), p.item);
    std::vector<const Placed*> folders;
    for (const auto& p : placed)
        if (p.entry->kind == TessellariumWarpEntryKind::directory)
            folders.push_back(&p);
    // "a/b/c" comes before "a/b", which comes before "a". This also keeps a folder's recorded mode
    // from blocking access to folders inside it that still need their metadata.
    std::stable_sort(folders.begin(), folders.end(), [](const auto* a, const auto* b) {
        return depthOf(a->relative) > depthOf(b->relative);
    });
    for (const auto* p : folders)
        (void)applyRestoredMetadata(metadataSnapshotOfWarpEntry(*p->entry), p->item);
    (void)applyRestoredMetadata(metadataSnapshotOfWarpEntry(manifest.rootMetadata), tree);
    // Counts folders and links as well as files, but not the root: two folders, three files and
    // one link give 6.
    co_return static_cast<std::int64_t>(placed.size());
}

// Works in two ways. With a saved list, the two attributes are set to exactly what was recorded;
// with null, the item is unknown to the manifest and just the Warp tags and the colour label are
// taken off. Results are ignored, so one item that refuses does not stop the rest.
void resetRestoredFinderCues(const std::vector<BackupEngineSnapshotExtendedAttribute>* saved,
                             const std::filesystem::path& item)
{
    if (!saved) {
        stripWarpUserTags(item);
        clearFinderInfoColorLabel(item);
        return;
    }
    for (const char* name : {warpExtendedAttributeNames::userTags, warpExtendedAttributeNames::finderInfo}) {
        const auto found = std::find_if(saved->begin(), saved->end(),
                                        [name](const auto& attribute) { return attribute.name == name; });
        // An attribute that was not recorded, or whose text does not decode, ends up removed, so a
        // value set since then does not survive.
        const auto bytes = found == saved->end() ? std::nullopt : decodeBase64Bytes(found->base64Value);
        if (bytes)
            (void)writeExtendedAttribute(item.c_str(), name, *bytes, false);
        else
            (void)removeExtendedAttribute(item.c_str(), name, false);
    }
}

// Expects the contents to be in place under root. A folder that cannot be listed is logged, not
// thrown, and an empty log function is allowed.
void finalizeRestoredWarpTree(const std::filesystem::path& root, const TessellariumWarpManifest& manifest,
                              const std::function<void(const std::string&, const std::string&)>& log)
{
    // The root has its own record outside the entry list, so the walk below, which handles
    // children, would miss it.
    resetRestoredFinderCues(&manifest.rootMetadata.extendedAttributes, root);
    std::unordered_map<std::string, const TessellariumWarpEntry*> byPath;
    for (const auto& entry : manifest.entries)
        byPath.emplace(entry.relativePath, &entry);
    const auto rootText = root.string();
    const auto reportUnvisited = [&](const std::filesystem::path& path, const std::error_code& error) {
        if (log)
            log("error", "Could not clean restored Finder cue at " + path.string() + ": " + error.message());
    };
    // Folders are opened one at a time, never through a link, so that a folder that cannot be read is
    // reported and the rest of the tree is still cleaned.
    std::vector<std::filesystem::path> folders{root};
    // A stack of folders still to be listed takes the place of recursion; subfolders are pushed as
    // they are found.
    while (!folders.empty()) {
        const auto folder = std::move(folders.back());
        folders.pop_back();
        std::error_code error;
        // The names are gathered before anything is changed, so removing a marker does not disturb
        // the listing. If reading stops halfway, the items found so far are still handled.
        std::vector<std::filesystem::path> items;
        for (std::filesystem::directory_iterator it(folder, error), end; !error && it != end;
             it.increment(error))
            items.push_back(it->path());
        if (error)
            reportUnvisited(folder, error);
        for (const auto& item : items) {
            const auto text = item.string();
            // Swaps the root's prefix for the original one to get the manifest's key. With root
            // /tmp/s/Docs and original /home/Docs, /tmp/s/Docs/a/b becomes /home/Docs/a/b. The min
            // keeps substr within the text.
            const auto key =
                manifest.originalFolderPath + text.substr(std::min(rootText.size(), text.size()));
            const auto found = byPath.find(key);
            // Marker files are removed at every depth, unless the manifest records that very path,
            // in which case it is the user's own file. A failed removal is passed over and the
            // walk goes on.
            if (item.filename() == kWarpedMarkerFileName && found == byPath.end()) {
                try {
                    removeItemMakingTreeWritable(item);
                } catch (...) {
                }
                continue;
            }
            // An item without an entry passes null, which selects the gentler stripping instead of
            // a reset to recorded values.
            resetRestoredFinderCues(found == byPath.end() ? nullptr : &found->second->extendedAttributes,
                                    item);
            // Looks at the item itself, so a link to a folder is not queued and the walk stays
            // inside the tree. If the kind cannot be read, the item is not entered.
            std::error_code kindError;
            if (std::filesystem::symlink_status(item, kindError).type() ==
                std::filesystem::file_type::directory)
                folders.push_back(item);
        }
    }
}

} // namespace tess
