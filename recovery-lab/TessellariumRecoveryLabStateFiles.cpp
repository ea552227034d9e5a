/*
 * Stores and checks the on-disk records that let a setup change be undone after an interruption:
 * one journal for swapping archived setups, another for moving consensus files aside. Journals and
 * archive manifests pass through one strict reader, are decoded, and are then validated before
 * their paths are used. The setup rollback journal has to exist before active state may be
 * cleared. A consensus transition begins by writing its journal and moving files into a staged
 * folder, and then ends either by rollback, or by commit followed by discard. The object itself
 * keeps only the callbacks in its needs; progress is held entirely in the files, so a new process
 * can pick it up.
 */
#include "recovery-lab/TessellariumRecoveryLabStateFiles.h"
#include "platform/base/FileIdentity.h"

#include "core/BackupEngineError.h"
#include "core/TessellariumPathHelpers.h"
#include "core/UUID.h"
#include "engine/model/TessellariumRecoveryLabArchiveValidation.h"
#include "platform/TimeSource.h"
#include "platform/base/AtomicFile.h"
#include "platform/base/Crypto.h"
#include "platform/base/OwnedDescriptor.h"
#include "recovery-lab/TessellariumRecoveryLabWarpState.h"
#include "renterd/RenterdServiceError.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <set>
#include <system_error>

namespace tess {

namespace fs = std::filesystem;

namespace {

constexpr const char* kTransactionStage = "Recovery Lab transaction";
constexpr const char* kTransitionStage = "Recovery Lab transition";
constexpr const char* kInventoryStage = "Recovery Lab archive inventory";
constexpr const char* kIdentityStage = "Recovery Lab archive identity";
constexpr const char* kManifestReadStage = "Recovery Lab archive";

// Being noreturn, this lets callers test an optional, refuse, and dereference it on the next line
// without a further branch.
[[noreturn]] void refuseState(const char* stage, const std::string& message)
{
    throw BackupEngineError::stageFailed(stage, message);
}

[[noreturn]] void stateFileFailure(const std::string& what)
{
    // Takes its code from errno, so it belongs directly after the system call that failed.
    throw std::system_error(errno, std::generic_category(), what);
}

// Looks at the name itself and does not follow a link, so a dangling link still counts as
// something present. A failed lstat gives nullopt whatever the reason.
std::optional<struct stat> stateLstat(const fs::path& path)
{
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0)
        return std::nullopt;
    return info;
}

bool isOwnerOnlyState(const struct stat& info)
{
    // The mask covers all group and other bits: 0600 passes, while 0640 or 0644 does not.
    return info.st_uid == ::geteuid() && (info.st_mode & 077) == 0;
}

// Works on the text of the path only and resolves no links. Later checks compare parent_path()
// with these folders for equality, so both sides need the same spelling.
fs::path standardizedStateFolder(const fs::path& folder)
{
    auto normal = folder.lexically_normal();
    // Normalizing "/a/b/" keeps the trailing slash as an empty filename, which would make it
    // unequal to "/a/b"; taking the parent drops it. The root "/" has no relative part and stays
    // as it is.
    if (normal.has_relative_path() && !normal.has_filename())
        normal = normal.parent_path();
    return normal;
}

void syncFolderOrRefuse(const fs::path& folder, const char* stage)
{
    // syncFolder reports an error code, so a true value means failure.
    if (syncFolder(folder))
        refuseState(stage, "The transaction folder could not be committed durably.");
}

bool isConsensusFileName(const std::string& name)
{
    // A prefix match, so companions such as "consensus.db-wal" travel with the database itself.
    return name.starts_with("consensus.db");
}

// A folder that cannot be opened, including one that does not exist yet, gives an empty list
// rather than an error. Sorting makes the list independent of directory order, and begin records
// it in the journal as it stands.
std::vector<std::string> consensusFileNamesIn(const fs::path& folder)
{
    std::vector<std::string> names;
    std::error_code error;
    fs::directory_iterator entries(folder, error);
    if (error)
        return names;
    for (const auto& entry : entries)
        if (const auto name = entry.path().filename().string(); isConsensusFileName(name))
            names.push_back(name);
    std::sort(names.begin(), names.end());
    return names;
}

// An archive manifest's bytes, by the strict reader: a link, a pipe, a device or a file beyond the
// bound is refused under `stage` before anything is read from it. Nothing there is the same read error
// a plain read gives.
std::string readArchiveManifestBytes(const fs::path& file, const char* stage)
{
    auto read =
        readAuthoritativeRecoveryLabFile(file, TessellariumRecoveryLabStateFiles::kJournalBound, stage);
    if (!read)
        throw fs::filesystem_error("The file could not be read", file,
                                   std::error_code(ENOENT, std::generic_category()));
    return std::move(read->bytes);
}

} // namespace

// Stages the bytes under a random hidden name in the destination's own folder, so publishing stays
// within one directory. The order matters: content and mode are synced before the final name
// appears, so a reader does not find a half-written journal there. Making the new name itself
// durable is left to the caller, which syncs the folder.
void writeSetupRollbackJournalExclusively(std::string_view bytes, const fs::path& destination)
{
    // The person reads these in the setup change's failure: each names the step that did not hold, and
    // the staging file goes with the StagedFile whichever step failed.
    StagedFile staged(destination.parent_path() /
                          (".recovery-lab-transaction-" + UUID::random().lowercaseUUIDString() + ".tmp"),
                      0600);
    if (staged.creationError())
        refuseState(kTransactionStage,
                    "The setup rollback journal staging file could not be created safely.");
    std::error_code error = staged.write(bytes);
    // Unlike a mode given at creation, fchmod is not filtered by the umask, so the result is
    // exactly 0600, one of the two modes that removal accepts later. Once a step has failed, the
    // later ones are skipped and the first error is kept.
    if (!error && ::fchmod(staged.descriptor(), 0600) != 0)
        error = std::error_code(errno, std::generic_category());
    if (!error)
        error = staged.sync();
    if (error)
        refuseState(kTransactionStage, "The setup rollback journal bytes could not be committed durably.");
    if (staged.close())
        refuseState(kTransactionStage, "The setup rollback journal staging file could not be closed safely.");
    if (staged.publishExclusively(destination))
        refuseState(kTransactionStage, "The setup rollback journal could not be activated exclusively.");
}

// An empty result means only that the first lstat found nothing; other trouble throws. The file is
// looked at by path, opened, matched by descriptor, read, and looked at by path again, so the
// bytes and the status returned belong to one object that held still throughout. Callers may reuse
// that status to recognise the file later.
std::optional<TessellariumRecoveryLabExactFile>
readAuthoritativeRecoveryLabFile(const fs::path& path, std::size_t bound, const char* stage)
{
    const auto before = stateLstat(path);
    if (!before)
        return std::nullopt;
    if (!S_ISREG(before->st_mode))
        refuseState(stage, "A Recovery Lab state file was not one regular file.");
    // A file of exactly the bound is still accepted. Checking here also limits the buffer
    // allocated below.
    if (static_cast<std::uint64_t>(before->st_size) > bound)
        refuseState(stage, "A Recovery Lab state file was larger than its bound.");
    // Not blocking: a pipe put in the file's place after the look above must not hold the open; the
    // identity check below then refuses it.
    OwnedDescriptor fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
    if (!fd.valid())
        refuseState(stage, "A Recovery Lab state file could not be opened without following links.");
    TessellariumRecoveryLabExactFile file;
    // Ties the open descriptor to the object seen by lstat, so a file swapped in between the two
    // calls is refused before any byte is read.
    if (::fstat(fd.get(), &file.status) != 0 || !sameUnchangedObject(*before, file.status))
        refuseState(stage, "A Recovery Lab state file changed while it was read.");
    // One spare byte reveals growth. A file seen as 100 bytes gets a buffer of 101: unchanged, it
    // yields 100 and then end of file; grown, it fills all 101 and fails the size comparison. An
    // empty file gets one byte of room and returns empty bytes.
    file.bytes.resize(static_cast<std::size_t>(before->st_size) + 1);
    std::size_t total = 0;
    for (;;) {
        const auto n = ::read(fd.get(), file.bytes.data() + total, file.bytes.size() - total);
        // A signal may interrupt the read before any data arrives; nothing was consumed, so the
        // same read is repeated.
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            stateFileFailure("read " + path.string());
        if (n == 0)
            break;
        total += static_cast<std::size_t>(n);
        if (total == file.bytes.size())
            break;
    }
    // Looking up the path again catches a file renamed over the old one during the read, which the
    // open descriptor alone would not show.
    const auto after = stateLstat(path);
    if (total != static_cast<std::size_t>(before->st_size) || !after || !sameUnchangedObject(*before, *after))
        refuseState(stage, "A Recovery Lab state file changed while it was read.");
    file.bytes.resize(total);
    return file;
}

// Checks form only and touches no file. An empty list of names is valid, as it is when the daemon
// had no consensus files at the start.
void validateConsensusTransitionJournal(const TessellariumRecoveryLabConsensusTransitionJournal& journal,
                                        const fs::path& archivesRoot, const fs::path& transitionFolder)
{
    // Accepts direct children only. With root "/p/Archives", "/p/Archives/x" passes, but
    // "/p/Archives/x/y" fails because its parent is "/p/Archives/x".
    const auto directlyInside = [](const std::string& path, const fs::path& root) {
        return isCanonicalAbsolutePath(path) &&
               fs::path(path).parent_path() == standardizedStateFolder(root) &&
               !fs::path(path).filename().empty();
    };
    std::set<std::string> names;
    bool repeated = false;
    // insert reports false for a name already in the set, and the flag stays true from then on.
    for (const auto& name : journal.originalConsensusFileNames)
        repeated = repeated || !names.insert(name).second;
    if (journal.version != 2 || !directlyInside(journal.archivePath, archivesRoot) ||
        !directlyInside(journal.stagedConsensusDirectoryPath, transitionFolder) || repeated)
        refuseState(kTransitionStage,
                    "The saved setup transition contains an unsupported version or unsafe path.");
    // These names are later joined to the daemon and staged folders and then moved or deleted, so
    // each must be a single path component. The separator test does work the prefix test cannot:
    // "consensus.db/../x" has the right prefix but would lead to another file.
    for (const auto& name : journal.originalConsensusFileNames)
        if (name.empty() || name.find('/') != std::string::npos || name.find('\\') != std::string::npos ||
            name == "." || name == ".." || !isConsensusFileName(name))
            refuseState(kTransitionStage,
                        "The saved setup transition contains an unsafe consensus filename.");
}

TessellariumRecoveryLabStateFiles::TessellariumRecoveryLabStateFiles(Needs needs) : needs_(std::move(needs))
{
}

// A callback that is not set and one that returns nothing are treated alike: both throw. Methods
// that build on this folder therefore throw too, unless they catch it as the two existence checks
// do.
fs::path TessellariumRecoveryLabStateFiles::productFolder() const
{
    std::optional<fs::path> folder;
    if (needs_.programFolder)
        folder = needs_.programFolder();
    if (!folder)
        throw RenterdServiceError::plain(RenterdServiceError::Kind::missingApplicationSupportDirectory);
    return standardizedStateFolder(*folder);
}

fs::path TessellariumRecoveryLabStateFiles::applicationSupportItemURL(std::string_view name) const
{
    return productFolder() / std::string(name);
}

// The host's folder wins when it supplies one; otherwise the daemon's data is expected under the
// product folder. Only that fallback can fail for lack of a program folder.
fs::path TessellariumRecoveryLabStateFiles::daemonDataFolder() const
{
    if (needs_.daemonDataFolder)
        if (const auto folder = needs_.daemonDataFolder())
            return standardizedStateFolder(*folder);
    return applicationSupportItemURL("Renterd");
}

// Checks the whole list before deleting anything, so one unacceptable path leaves all state in
// place. The keys are only validated here; no setting is removed by this method.
void TessellariumRecoveryLabStateFiles::removeArchivedActiveState(const std::vector<std::string>& paths,
                                                                  const std::vector<std::string>& keys,
                                                                  const std::function<void()>& afterEach)
{
    // The journal names the archive to go back to, so nothing is cleared until it is on disk.
    if (!setupRollbackJournalExists())
        refuseState(kTransactionStage, "No verified setup rollback journal authorizes active-state removal.");
    const std::set<std::string> uniquePaths(paths.begin(), paths.end());
    const std::set<std::string> uniqueKeys(keys.begin(), keys.end());
    bool unknownKey = false;
    // Without a key callback any listed key counts as unknown, while an empty key list still
    // passes.
    for (const auto& key : keys)
        unknownKey = unknownKey || !needs_.isArchivedSettingsKey || !needs_.isArchivedSettingsKey(key);
    // A set drops repeats, so two equal paths give a set of one against a list of two, and the
    // request is refused.
    if (uniquePaths.size() != paths.size() || uniqueKeys.size() != keys.size() || unknownKey)
        refuseState(kTransactionStage,
                    "The archived active-state inventory is ambiguous or contains an unknown preference.");
    const auto daemon = daemonDataFolder();
    const auto engine = applicationSupportItemURL("BackupEngine");
    std::optional<fs::path> warpRoot;
    if (needs_.sharedWarpRoot)
        if (const auto root = needs_.sharedWarpRoot())
            warpRoot = standardizedStateFolder(*root);
    std::vector<fs::path> accepted;
    for (const auto& path : paths) {
        if (!isCanonicalAbsolutePath(path))
            refuseState(kTransactionStage, "An archived active-state path is not canonical and absolute.");
        const fs::path item(path);
        const auto name = item.filename().string();
        // Consensus files are refused here because they have their own route: the consensus
        // transition moves them aside and can bring them back.
        const bool inDaemon = item.parent_path() == daemon && !name.empty() && !isConsensusFileName(name);
        // Without a shared warp root this test is false for all paths. Coordination items in that
        // folder may not be cleared through an archive's list.
        const bool inWarp = warpRoot && item.parent_path() == *warpRoot && !name.empty() &&
                            !recoverylab::isWarpCoordinationItemName(name);
        // The engine folder is accepted only as a whole, by exact path. The other two places
        // accept direct children, not the folder itself.
        if (!inDaemon && !inWarp && item != engine)
            refuseState(kTransactionStage,
                        "The archive tried to clear state outside the exact managed setup paths.");
        accepted.push_back(item);
    }
    // Deeper paths go first, so an item inside a listed folder is handled before that folder:
    // "/a/b/c" has four components, counting the root, and "/a/b" has three. Items of equal depth
    // keep the caller's order.
    std::stable_sort(accepted.begin(), accepted.end(), [](const fs::path& a, const fs::path& b) {
        return std::distance(a.begin(), a.end()) > std::distance(b.begin(), b.end());
    });
    for (const auto& item : accepted) {
        // An item already gone is not an error, so a list that was half finished can be run again.
        // The callback still fires for it.
        if (stateLstat(item))
            fs::remove_all(item);
        if (stateLstat(item))
            refuseState(kTransactionStage,
                        "Archived active state remained at " + item.string() + " after removal.");
        if (afterEach)
            afterEach();
    }
}

// Creates the folder when absent, so even the read paths that ask for the archives root can leave
// a new directory behind.
fs::path TessellariumRecoveryLabStateFiles::archivesDirectory() const
{
    const auto root = productFolder() / kArchivesFolderName;
    fs::create_directories(root);
    return root;
}

fs::path TessellariumRecoveryLabStateFiles::rollbackJournalURL() const
{
    const auto folder = productFolder();
    fs::create_directories(folder);
    return folder / kSetupRollbackJournalFileName;
}

fs::path TessellariumRecoveryLabStateFiles::consensusTransitionJournalURL() const
{
    return productFolder() / kConsensusTransitionJournalFileName;
}

fs::path TessellariumRecoveryLabStateFiles::consensusTransitionFolder() const
{
    return productFolder() / kConsensusTransitionFolderName;
}

// Unlike the journal's check, this accepts any depth below the root, and it also requires the
// archive to exist.
fs::path TessellariumRecoveryLabStateFiles::validatedArchiveURL(std::string_view archivePath) const
{
    const auto candidate = resolveStandardizedFileURL(archivePath);
    const auto root = standardizedStateFolder(archivesDirectory());
    // The added slash keeps siblings out: with root "/p/Archives", "/p/Archives-old/x" does not
    // match, and neither does the root itself.
    if (!candidate.string().starts_with(root.string() + "/"))
        refuseState("Setup", "Archive path is outside the Tessellarium archive folder.");
    if (!stateLstat(candidate))
        refuseState("Setup", "Archive was not found.");
    return candidate;
}

// All or nothing: one stray file, link, or broken archive throws and no partial list is returned,
// so a caller cannot take an incomplete inventory for the full one. The result follows directory
// order, which is unspecified.
std::vector<TessellariumRecoveryLabArchiveManifest>
TessellariumRecoveryLabStateFiles::strictArchiveInventory(const fs::path& root) const
{
    std::vector<TessellariumRecoveryLabArchiveManifest> manifests;
    for (const auto& entry : fs::directory_iterator(root)) {
        const auto info = stateLstat(entry.path());
        if (!info || !S_ISDIR(info->st_mode))
            refuseState(kInventoryStage,
                        "The owner-only archive root contains an unrecognized non-directory object. It "
                        "was retained and destructive archive maintenance stopped.");
        const auto manifestFile = entry.path() / kManifestFileName;
        const auto manifestInfo = stateLstat(manifestFile);
        if (!manifestInfo || !S_ISREG(manifestInfo->st_mode))
            refuseState(kInventoryStage,
                        "The owner-only archive root contains a partial or manifestless archive. It "
                        "was retained and destructive archive maintenance stopped.");
        // The view points into a temporary string that lives until the end of this full
        // expression, so decoding must finish within it.
        auto manifest = decodeRecoveryRecord<TessellariumRecoveryLabArchiveManifest>(
            std::string_view(readArchiveManifestBytes(manifestFile, kInventoryStage)));
        // The manifest is checked against the folder it was found in, not merely against the path
        // it gives for itself.
        validateSavedSetupArchiveManifest(manifest, entry.path(), root);
        manifests.push_back(std::move(manifest));
    }
    return manifests;
}

// Hashes the manifest file's raw bytes, not a re-encoding of the manifest passed in, so a change
// in formatting alone changes the result. The argument serves only to locate the archive when no
// folder is given; a given folder is used as it stands, without the check against the archives
// root.
std::string TessellariumRecoveryLabStateFiles::exactSavedSetupManifestSHA256(
    const TessellariumRecoveryLabArchiveManifest& manifest,
    const std::optional<fs::path>& archiveFolder) const
{
    const auto folder = archiveFolder ? *archiveFolder : validatedArchiveURL(manifest.archivePath);
    // Read without following a link and pinned by its identity from before the open to after the read.
    const auto file = readAuthoritativeRecoveryLabFile(folder / kManifestFileName, kJournalBound, kIdentityStage);
    if (!file)
        refuseState(kIdentityStage, "A saved setup archive manifest was not one exact regular file.");
    return crypto::sha256Hex(crypto::ByteView(reinterpret_cast<const std::uint8_t*>(file->bytes.data()), file->bytes.size()));
}

// Presence is all that counts: a link or an unreadable journal at that path also gives true. A
// failure to work out or create the product folder gives false.
bool TessellariumRecoveryLabStateFiles::setupRollbackJournalExists() const
{
    try {
        return stateLstat(rollbackJournalURL()).has_value();
    } catch (...) {
        return false;
    }
}

bool TessellariumRecoveryLabStateFiles::consensusTransitionJournalExists() const
{
    try {
        return stateLstat(consensusTransitionJournalURL()).has_value();
    } catch (...) {
        // No program folder: no journal can be there.
        return false;
    }
}

// Nothing returned means there is no journal; one that is present but malformed, too large, or out
// of place throws, so callers can tell "nothing to recover" from "cannot recover".
std::optional<TessellariumRecoveryLabArchiveTransactionJournal>
TessellariumRecoveryLabStateFiles::readSetupRollbackJournal() const
{
    const auto path = rollbackJournalURL();
    const auto info = stateLstat(path);
    if (!info)
        return std::nullopt;
    if (!S_ISREG(info->st_mode))
        refuseState(kTransactionStage, "The setup rollback journal is not a regular private state file.");
    const auto file = readAuthoritativeRecoveryLabFile(path, kJournalBound, kTransactionStage);
    // The file may disappear between the two looks, and that is treated as if it had never been
    // there.
    if (!file)
        return std::nullopt;
    auto journal =
        decodeRecoveryRecord<TessellariumRecoveryLabArchiveTransactionJournal>(std::string_view(file->bytes));
    validateSetupRollbackJournal(journal, archivesDirectory());
    return journal;
}

std::optional<TessellariumRecoveryLabConsensusTransitionJournal>
TessellariumRecoveryLabStateFiles::readConsensusTransitionJournal() const
{
    const auto path = consensusTransitionJournalURL();
    const auto info = stateLstat(path);
    if (!info)
        return std::nullopt;
    if (!S_ISREG(info->st_mode))
        refuseState(kTransitionStage,
                    "The consensus transition journal is not a regular private state file.");
    const auto file = readAuthoritativeRecoveryLabFile(path, kJournalBound, kTransitionStage);
    if (!file)
        return std::nullopt;
    auto journal = decodeRecoveryRecord<TessellariumRecoveryLabConsensusTransitionJournal>(
        std::string_view(file->bytes));
    // Validation uses the folders as they are configured now, so a journal whose paths lie under
    // different ones is refused.
    validateConsensusTransitionJournal(journal, archivesDirectory(), consensusTransitionFolder());
    return journal;
}

// The expected archive may differ from the folder being read, so a manifest can be checked for one
// location while its files lie in another. When no root is given, the default archives folder is
// used and created if needed.
TessellariumRecoveryLabArchiveManifest
TessellariumRecoveryLabStateFiles::readArchiveManifest(const fs::path& archiveFolder,
                                                       const std::optional<fs::path>& expectedArchive,
                                                       const std::optional<fs::path>& archivesRoot) const
{
    auto manifest = decodeRecoveryRecord<TessellariumRecoveryLabArchiveManifest>(
        std::string_view(readArchiveManifestBytes(archiveFolder / kManifestFileName, kManifestReadStage)));
    validateSavedSetupArchiveManifest(manifest, expectedArchive.value_or(archiveFolder),
                                      archivesRoot ? *archivesRoot : archivesDirectory());
    return manifest;
}

// Writes the journal that removeArchivedActiveState requires. Only one may exist at a time, and it
// is read back and checked in full before this returns.
void TessellariumRecoveryLabStateFiles::writeSetupRollbackJournal(
    const fs::path& rollbackArchive, const std::optional<std::string>& selectedArchive,
    TessellariumRecoveryLabArchiveTransactionPurpose purpose)
{
    if (setupRollbackJournalExists())
        refuseState(kTransactionStage, "A previous setup rollback transaction still needs recovery.");
    TessellariumRecoveryLabArchiveTransactionJournal journal;
    journal.version = 1;
    journal.createdAt = tess::now();
    journal.rollbackArchivePath = standardizedStateFolder(rollbackArchive).string();
    journal.selectedArchivePath = selectedArchive;
    journal.purpose = purpose;
    const auto archives = archivesDirectory();
    validateSetupRollbackJournal(journal, archives);
    // Both archives are complete before the journal can name them.
    (void)readArchiveManifest(journal.rollbackArchivePath);
    if (journal.selectedArchivePath)
        (void)readArchiveManifest(*journal.selectedArchivePath);
    const auto path = rollbackJournalURL();
    // Unlike the check at the top, this one computes the path outside a catch-all, so a folder
    // error surfaces instead of reading as "no journal".
    if (stateLstat(path))
        refuseState(kTransactionStage, "The setup rollback journal already exists.");
    const auto bytes = encodePrettyRecoveryRecord(journal);
    writeSetupRollbackJournalExclusively(bytes, path);
    // Syncing a file does not make its directory entry durable; without this step the journal's
    // name could be lost in a crash after active state had already been cleared.
    syncFolderOrRefuse(path.parent_path(), kTransactionStage);
    // A refusal from here on leaves the published journal in place, and a further write is refused
    // until it is removed.
    const auto written = readAuthoritativeRecoveryLabFile(path, kJournalBound, kTransactionStage);
    if (!written || !isOwnerOnlyState(written->status))
        refuseState(kTransactionStage, "The setup rollback journal was not one owner-only file.");
    if (written->bytes != bytes)
        refuseState(kTransactionStage,
                    "The setup rollback journal could not be verified before active state changed.");
    const auto decoded = decodeRecoveryRecord<TessellariumRecoveryLabArchiveTransactionJournal>(
        std::string_view(written->bytes));
    validateSetupRollbackJournal(decoded, archives);
    // Encoding the decoded record again must give the same bytes, which shows that no field was
    // dropped or altered on the way through the decoder.
    if (encodePrettyRecoveryRecord(decoded) != written->bytes)
        refuseState(kTransactionStage, "The setup rollback journal changed during its verified write.");
}

// An absent journal is accepted, so the call can be repeated. One that is present is removed only
// if it decodes, validates, belongs to the effective user, and has mode 0600 or 0644; a mode such
// as 0640 is refused and the file stays.
void TessellariumRecoveryLabStateFiles::removeSetupRollbackJournal()
{
    const auto path = rollbackJournalURL();
    if (stateLstat(path)) {
        auto file = readAuthoritativeRecoveryLabFile(path, kJournalBound, kTransactionStage);
        if (!file)
            refuseState(kTransactionStage, "The exact setup rollback journal could not be removed.");
        const auto journal = decodeRecoveryRecord<TessellariumRecoveryLabArchiveTransactionJournal>(
            std::string_view(file->bytes));
        validateSetupRollbackJournal(journal, archivesDirectory());
        constexpr const char* unsupported =
            "The setup rollback journal permissions were not a supported current or legacy owner-owned mode.";
        if (file->status.st_uid != ::geteuid())
            refuseState(kTransactionStage, unsupported);
        const auto mode = file->status.st_mode & 0777;
        if (mode == 0644) {
            // A journal of an earlier build: made owner-only before it is retired.
            OwnedDescriptor fd(::open(path.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC));
            if (!fd.valid())
                refuseState(
                    kTransactionStage,
                    "The legacy setup rollback journal could not be opened safely for permission hardening.");
            struct stat opened {};
            // The tests run in order and stop at the first failure, so the mode is changed only
            // once the descriptor is known to be the file already read. close is called explicitly
            // so that its error is seen; if an earlier step fails, the descriptor still belongs to
            // its owner object.
            if (::fstat(fd.get(), &opened) != 0 || !sameUnchangedObject(opened, file->status) ||
                ::fchmod(fd.get(), 0600) != 0 || ::fsync(fd.get()) != 0 || ::close(fd.release()) != 0)
                refuseState(kTransactionStage,
                            "The legacy setup rollback journal could not be hardened before retirement.");
            // Changing the mode also changes the file's status, so a fresh one is taken for the
            // comparison before unlink, and the bytes are checked to be the same as before.
            const auto hardened = readAuthoritativeRecoveryLabFile(path, kJournalBound, kTransactionStage);
            if (!hardened || hardened->bytes != file->bytes || hardened->status.st_uid != ::geteuid() ||
                (hardened->status.st_mode & 0777) != 0600)
                refuseState(kTransactionStage, "The hardened setup rollback journal failed exact readback.");
            file = hardened;
        } else if (mode != 0600) {
            refuseState(kTransactionStage, unsupported);
        }
        const auto now = stateLstat(path);
        if (!now)
            stateFileFailure("lstat " + path.string());
        // The path is compared once more just before unlink, so a journal put there since the
        // validated read is refused rather than deleted.
        if (!sameUnchangedObject(*now, file->status) || ::unlink(path.c_str()) != 0)
            refuseState(kTransactionStage, "The exact setup rollback journal could not be removed.");
        // Makes the removal durable; otherwise a crash could bring back the journal of a finished
        // transaction.
        syncFolderOrRefuse(path.parent_path(), kTransactionStage);
    }
    if (stateLstat(path))
        refuseState(kTransactionStage, "The committed setup rollback journal could not be removed.");
}

// Begin passes false, so an earlier transition is not overwritten; commit passes true to store the
// new phase over the old one. Both then go through the same read-back and re-encoding checks.
void TessellariumRecoveryLabStateFiles::writeConsensusTransitionJournal(
    const TessellariumRecoveryLabConsensusTransitionJournal& journal, bool replacingExisting)
{
    validateConsensusTransitionJournal(journal, archivesDirectory(), consensusTransitionFolder());
    const auto path = consensusTransitionJournalURL();
    if (!replacingExisting && stateLstat(path))
        refuseState(kTransitionStage, "A previous consensus transition journal already exists.");
    const auto bytes = encodePrettyRecoveryRecord(journal);
    writeFileAtomically(path, bytes, 0600);
    const auto written = readAuthoritativeRecoveryLabFile(path, kJournalBound, kTransitionStage);
    if (!written || written->bytes != bytes)
        refuseState(kTransitionStage,
                    "The setup transition journal could not be verified before consensus state changed.");
    const auto decoded = decodeRecoveryRecord<TessellariumRecoveryLabConsensusTransitionJournal>(
        std::string_view(written->bytes));
    validateConsensusTransitionJournal(decoded, archivesDirectory(), consensusTransitionFolder());
    if (encodePrettyRecoveryRecord(decoded) != written->bytes)
        refuseState(kTransitionStage, "The setup transition journal changed during its verified write.");
}

void TessellariumRecoveryLabStateFiles::removeConsensusTransitionJournal()
{
    const auto path = consensusTransitionJournalURL();
    if (stateLstat(path)) {
        fs::remove(path);
        (void)syncFolder(path.parent_path());
    }
    if (stateLstat(path))
        refuseState(kTransitionStage, "The completed consensus transition journal could not be removed.");
}

void TessellariumRecoveryLabStateFiles::removeEmptyConsensusTransitionDirectory()
{
    const auto folder = consensusTransitionFolder();
    if (!stateLstat(folder))
        return;
    // An iterator equal to the default one means there are no entries. A folder that still holds
    // something is kept.
    if (fs::directory_iterator(folder) == fs::directory_iterator())
        fs::remove(folder);
}

// The old destination is deleted first because a rename cannot replace a directory that has
// contents. For a moment the destination does not exist, and both paths must be on one file
// system, or the rename throws.
void TessellariumRecoveryLabStateFiles::replaceItemByMove(const fs::path& source, const fs::path& destination)
{
    if (fs::exists(destination))
        fs::remove_all(destination);
    fs::rename(source, destination);
}

void TessellariumRecoveryLabStateFiles::transitionChanged() const
{
    if (needs_.consensusTransitionChanged)
        needs_.consensusTransitionChanged();
}

// The names are collected and the journal written before the first move, so an interruption at any
// later point leaves a full list of what may have moved. The callback runs once after the journal
// and once per file: two files give three calls.
void TessellariumRecoveryLabStateFiles::beginFreshSetupConsensusTransition(
    const TessellariumRecoveryLabArchiveManifest& manifest, const std::function<void()>& afterEach)
{
    if (consensusTransitionJournalExists())
        refuseState("Recovery Lab", "A previous fresh-setup consensus transition still needs recovery.");
    const auto daemon = daemonDataFolder();
    const auto names = consensusFileNamesIn(daemon);
    const auto staged = consensusTransitionFolder() / UUID::random().uuidString();
    fs::create_directories(staged);
    TessellariumRecoveryLabConsensusTransitionJournal journal;
    journal.version = 2;
    journal.createdAt = tess::now();
    journal.archivePath = manifest.archivePath;
    journal.stagedConsensusDirectoryPath = staged.string();
    journal.originalConsensusFileNames = names;
    journal.phase = TessellariumRecoveryLabConsensusTransitionPhase::rollbackAvailable;
    writeConsensusTransitionJournal(journal, false);
    if (afterEach)
        afterEach();
    // Every file lies either in the daemon's folder or in the staged one from here on, until the commit.
    for (const auto& name : names) {
        // Suppose "consensus.db" and "consensus.db-wal" are listed and the process stops after the
        // first move. Rollback finds only the first in the staged folder, moves it back, and
        // leaves the second where it still lies.
        replaceItemByMove(daemon / name, staged / name);
        if (afterEach)
            afterEach();
    }
    (void)syncFolder(daemon);
    (void)syncFolder(staged);
    transitionChanged();
}

// This is the turning point: before it only rollback is allowed, after it only discard. Calling it
// again once committed changes nothing.
void TessellariumRecoveryLabStateFiles::commitFreshSetupConsensusTransition()
{
    auto journal = readConsensusTransitionJournal();
    if (!journal)
        refuseState(kTransitionStage,
                    "The fresh setup could not commit without its consensus rollback journal.");
    if (journal->phase == TessellariumRecoveryLabConsensusTransitionPhase::replacementCommitted)
        return;
    journal->phase = TessellariumRecoveryLabConsensusTransitionPhase::replacementCommitted;
    writeConsensusTransitionJournal(*journal, true);
}

void TessellariumRecoveryLabStateFiles::discardSupersededConsensus()
{
    const auto journal = readConsensusTransitionJournal();
    if (!journal)
        return;
    if (journal->phase != TessellariumRecoveryLabConsensusTransitionPhase::replacementCommitted)
        refuseState(kTransitionStage,
                    "Old consensus cannot be discarded before the replacement setup is committed.");
    // The staged files go before the journal because the journal is the record of where they are.
    // If the process stops between the two, a second call finds the folder gone and carries on.
    if (stateLstat(journal->stagedConsensusDirectoryPath))
        fs::remove_all(journal->stagedConsensusDirectoryPath);
    removeConsensusTransitionJournal();
    removeEmptyConsensusTransitionDirectory();
    transitionChanged();
}

// Can be repeated after an interruption, because the journal is removed only when the files are
// back. Without a journal there is nothing to do.
void TessellariumRecoveryLabStateFiles::rollBackFreshSetupConsensusTransition(
    const std::function<void()>& afterEach)
{
    const auto journal = readConsensusTransitionJournal();
    if (!journal)
        return;
    if (journal->phase == TessellariumRecoveryLabConsensusTransitionPhase::replacementCommitted)
        refuseState(kTransitionStage,
                    "A committed replacement setup cannot be rolled back using superseded consensus.");
    const auto daemon = daemonDataFolder();
    // The moves below need the folder to exist, and the rename will not create it.
    fs::create_directories(daemon);
    const auto& original = journal->originalConsensusFileNames;
    // Deletes consensus files the journal does not name. Listed names are left alone at this
    // stage, since such a file may be an original that was never moved. With only "consensus.db"
    // listed, a newer "consensus.db-wal" is deleted here.
    for (const auto& name : consensusFileNamesIn(daemon))
        if (std::find(original.begin(), original.end(), name) == original.end())
            fs::remove_all(daemon / name);
    const fs::path staged(journal->stagedConsensusDirectoryPath);
    for (const auto& name : original)
        if (stateLstat(staged / name)) {
            // A file of the same name in the daemon's folder is replaced by the staged original,
            // so the original wins.
            replaceItemByMove(staged / name, daemon / name);
            if (afterEach)
                afterEach();
        }
    (void)syncFolder(daemon);
    // Listed files found in staging have been moved out by now, so whatever is left here is not
    // needed for the restore.
    if (stateLstat(staged))
        fs::remove_all(staged);
    removeConsensusTransitionJournal();
    removeEmptyConsensusTransitionDirectory();
    transitionChanged();
}

} // namespace tess
