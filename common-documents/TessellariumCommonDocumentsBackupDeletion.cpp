/*
 * Deletes Common Documents snapshots and clears what they leave behind, while keeping each payload
 * that another snapshot still names. A deletion renames the manifest to a journal, removes the
 * payloads that only journals name, removes the journal, then cleans the app-owned folders. The
 * journal on disk is the sole record of unfinished work, so payloads must go before journals, and
 * a repeated pass picks up where the last one stopped. Checks run before removals: an unreadable
 * manifest, a missing payload or an unknown item stops the work while everything it protects is
 * still there. One seed cache serves all manifest reads of a run.
 */
#include "common-documents/TessellariumCommonDocumentsBackupFileIO.h"
#include "core/TessellariumSystemReason.h"

#include "core/BackupEngineError.h"
#include "core/TessellariumPathHelpers.h"
#include "core/TessellariumRuntimeCoordinationSnapshot.h"
#include "core/UUID.h"
#include "core/runtime/Cancellation.h"
#include "engine/restore/AtomicStagedReplace.h"
#include "platform/base/AtomicFile.h"
#include "renterd/RenterdServiceFailures.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

namespace tess {

namespace fs = std::filesystem;
using FileIO = TessellariumCommonDocumentsBackupFileIO;

namespace {

constexpr std::string_view kRetentionStage = "Common Documents retention";
constexpr std::string_view kJournalPrefix = ".deleting-";
// Size of each of the two buffers filesAreIdentical compares; a file of 70000 bytes takes one
// round of 65536, one of 4464 and a last one of 0.
constexpr std::size_t kComparisonChunkBytes = 65536;

// Builds the error without throwing it; callers throw the result. The messages promise that
// nothing was deleted, so use it only before the first removal.
BackupEngineError retentionStop(std::string message)
{
    return BackupEngineError::stageFailed(std::string(kRetentionStage), std::move(message));
}

// Text after the last dot, without the dot, and empty when there is none. A journal name such as
// ".deleting-manifest_v4_a.tsicloudmanifest-X" yields "tsicloudmanifest-X", which is why journals
// are recognised by prefix alone.
std::string_view extensionOf(std::string_view name)
{
    const auto dot = name.rfind('.');
    return dot == std::string_view::npos ? std::string_view{} : name.substr(dot + 1);
}

std::string_view stemOf(std::string_view name)
{
    const auto dot = name.rfind('.');
    return dot == std::string_view::npos ? name : name.substr(0, dot);
}

bool isHexDigits(std::string_view text)
{
    // The cast matters because std::isxdigit is undefined for negative char values. Empty text
    // counts as hexadecimal, so the caller has to check the length itself.
    return std::all_of(text.begin(), text.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); });
}

// Collects the paths before anything is moved or removed, so callers never change a folder they
// are still iterating. The order is unspecified, and a missing or unreadable folder throws.
std::vector<fs::path> listing(const fs::path& root)
{
    std::vector<fs::path> items;
    for (const auto& item : fs::directory_iterator(root))
        items.push_back(item.path());
    return items;
}

std::string nameOf(const fs::path& item)
{
    return item.filename().string();
}

// A null token means the work cannot be stopped; otherwise checkCancellation ends it by throwing.
// The calls sit between whole steps, so a stop does not split a single removal.
void checkStop(const TessellariumCommonDocumentsBackupCancellationToken* token)
{
    if (token)
        FileIO::checkCancellation(*token);
}

// A payload a visible restore point needs: a regular file (not a link) of at least one byte.
bool isUsablePayloadFile(const fs::path& file)
{
    struct stat status {};
    // lstat looks at the link itself, so a symbolic link to a good payload still counts as
    // unusable. The content is not opened here.
    return ::lstat(file.c_str(), &status) == 0 && S_ISREG(status.st_mode) && status.st_size >= 1;
}

// Records what a manifest says about a payload. Several entries may share one key, but they must
// agree on size and content identity: a key noted with 10 bytes and met again with 12 throws,
// since it is then unclear which document the payload holds.
void notePayloadReference(std::map<std::string, FileIO::PayloadReferenceMetadata>& noted,
                          const TessellariumCommonDocumentsBackupEntry& entry)
{
    const FileIO::PayloadReferenceMetadata metadata{entry.size, entry.contentIdentity};
    // emplace leaves an existing record untouched, so the comparison below is against the first
    // metadata noted for the key.
    const auto [found, inserted] = noted.emplace(entry.payloadKey, metadata);
    if (!inserted && found->second != metadata)
        throw retentionStop("A retained payload has conflicting metadata. No snapshot or payload was deleted.");
}

// Payload keys double as file names directly below the root. Callers run this over all active keys
// before removing anything, so one absent payload blocks the whole pass.
void requireUsablePayloads(const std::map<std::string, FileIO::PayloadReferenceMetadata>& noted, const fs::path& root,
                           const TessellariumCommonDocumentsBackupCancellationToken* token)
{
    for (const auto& [key, metadata] : noted) {
        checkStop(token);
        if (!isUsablePayloadFile(root / key))
            throw retentionStop("A retained payload is unavailable. No snapshot or payload was deleted.");
    }
}

std::string failureLine(const std::string& name, const std::error_code& error)
{
    return name + ": " + systemReasonText(error);
}

// All three flags stay false for other kinds, such as sockets and pipes, and callers that ask for
// a regular file then refuse them.
struct ItemKind {
    bool isDirectory = false;
    bool isRegularFile = false;
    bool isSymbolicLink = false;
};

ItemKind itemKindOf(const fs::path& item)
{
    // The link itself is examined, not its target, so a link to a folder is reported as a link and
    // not as a directory. A failure throws; EIO stands in if errno holds no usable code.
    struct stat status {};
    if (::lstat(item.c_str(), &status) != 0)
        throw fs::filesystem_error("Common Documents storage item", item,
                                   std::error_code(errno > 0 ? errno : EIO, std::generic_category()));
    return {S_ISDIR(status.st_mode), S_ISREG(status.st_mode), S_ISLNK(status.st_mode)};
}

// Reads up to a whole chunk, unless the file ends first.
std::size_t readChunk(int descriptor, std::array<char, kComparisonChunkBytes>& chunk, const fs::path& file)
{
    std::size_t filled = 0;
    // read may return fewer bytes than asked before the end of the file, so the loop goes on until
    // the chunk is full. Without it, two equal files could yield chunks of different lengths and
    // be taken for different. An interrupted call is simply repeated.
    while (filled < chunk.size()) {
        const ssize_t got = ::read(descriptor, chunk.data() + filled, chunk.size() - filled);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            throw fs::filesystem_error("Could not read a Common Documents file", file,
                                       std::error_code(errno, std::generic_category()));
        if (got == 0)
            break;
        filled += static_cast<std::size_t>(got);
    }
    return filled;
}

// Turns a failed size query into an empty value instead of an exception, so filesAreIdentical can
// tell one missing file from two.
std::optional<std::uintmax_t> fileSizeOf(const fs::path& file)
{
    std::error_code error;
    const auto size = fs::file_size(file, error);
    if (error)
        return std::nullopt;
    return size;
}

} // namespace

// Reads and opens one sealed manifest, whether it still has its visible name or has become a
// journal. Failures pass to the caller, which makes an unreadable manifest stop a deletion instead
// of being skipped with its payload keys unknown.
TessellariumCommonDocumentsBackupManifest FileIO::readStoredManifest(const fs::path& location,
                                                                     CommonDocumentsSeedCache& seed)
{
    auto manifest = openManifest(readWholeFileBytes(location), seed.phrase());
    relieveMemoryPressure();
    return manifest;
}

// Asks custody on first use and keeps the answer, so a run that opens no manifest never needs the
// seed. A missing custody function and a custody without a seed end in the same failure. The
// returned reference points into the cache and must not outlive it.
const std::string& CommonDocumentsSeedCache::phrase()
{
    if (!seed_) {
        auto seed = custody_ ? custody_() : std::nullopt;
        if (!seed)
            seedFailure("No persisted Tessellarium seed exists for Common Documents metadata.");
        seed_ = std::move(seed);
    }
    return *seed_;
}

// The name must start with the prefix, so renaming a manifest to a journal hides it from every
// listing that uses this test.
bool FileIO::isCurrentManifestName(std::string_view name)
{
    return name.starts_with("manifest_v4_") && extensionOf(name) == "tsicloudmanifest";
}

bool FileIO::isCurrentPayloadName(std::string_view name)
{
    return name.starts_with("payload_v4_") && extensionOf(name) == "tsicloudpayload";
}

bool FileIO::isCurrentDeletionJournalName(std::string_view name)
{
    // The original extension is followed by a dash and a UUID in these names, so an extension test
    // would not match.
    return name.starts_with(".deleting-manifest_v4_");
}

bool FileIO::isCurrentStorageName(std::string_view name)
{
    return isCurrentManifestName(name) || isCurrentPayloadName(name) || isCurrentDeletionJournalName(name);
}

// Recognises three older name forms. Cleanup may remove them outside the active root without
// looking for a copy, unlike current names, so widening this test widens what can be deleted.
bool FileIO::isLegacyStorageName(std::string_view name)
{
    if (name.starts_with("manifest_icloud_snapshot_") && extensionOf(name) == "tsicloudmanifest")
        return true;
    if (name.starts_with(".deleting-manifest_icloud_snapshot_") && name.ends_with(".tsicloudmanifest"))
        return true;
    // The older payload form is "payload_" plus exactly 64 hexadecimal digits; versioned names
    // such as "payload_v4_..." are left to the current test.
    if (name.starts_with("payload_") && !name.starts_with("payload_v") && extensionOf(name) == "tsicloudpayload") {
        const auto digits = stemOf(name).substr(std::string_view("payload_").size());
        return digits.size() == 64 && isHexDigits(digits);
    }
    return false;
}

bool FileIO::isMigrationTemporaryName(std::string_view name)
{
    constexpr std::string_view prefix = ".migration-";
    constexpr std::string_view suffix = ".tmp";
    // The prefix has 11 characters and the suffix 4, so names under 15 are refused before the
    // length subtraction below could wrap. Whatever lies between must parse as a UUID.
    if (name.size() < prefix.size() + suffix.size() || !name.starts_with(prefix) || !name.ends_with(suffix))
        return false;
    return UUID::fromString(name.substr(prefix.size(), name.size() - prefix.size() - suffix.size())).has_value();
}

// The list of names cleanup is allowed to delete. Any other name stops the cleanup, so a new kind
// of storage file has to be added here before it is written to these folders.
bool FileIO::isRecognisedStorageName(std::string_view name)
{
    if (isCurrentStorageName(name) || isLegacyStorageName(name) || isMigrationTemporaryName(name) || name == ".DS_Store")
        return true;
    // A hidden temporary write file: "." + the name being written + ".tmp-" + anything.
    const auto marker = name.find(".tmp-");
    // With the marker at position 0 there is no written name in front of it, and marker - 1 would
    // wrap around.
    if (!name.starts_with('.') || marker == std::string_view::npos || marker == 0)
        return false;
    // For ".manifest_v4_a.tsicloudmanifest.tmp-7" this yields "manifest_v4_a.tsicloudmanifest",
    // which must itself be a storage name.
    const auto written = name.substr(1, marker - 1);
    return isCurrentStorageName(written) || isLegacyStorageName(written);
}

// Looks at names alone, so it needs no seed and stops at the first match. A folder that cannot be
// listed throws.
bool FileIO::hasPendingDeletionJournal(const fs::path& root)
{
    for (const auto& item : fs::directory_iterator(root))
        if (isCurrentDeletionJournalName(nameOf(item.path())))
            return true;
    return false;
}

// Finishes deletions that were begun. Problems found while checking throw before any removal;
// problems while removing come back in the result. Stopping midway is harmless to a later pass,
// because the journals are still there to name the remaining payloads.
CommonDocumentsJournalReconciliation FileIO::reconcileDeletionJournals(
    const fs::path& root, CommonDocumentsSeedCache& seed, const TessellariumCommonDocumentsBackupCancellationToken* token)
{
    checkStop(token);
    const auto items = listing(root);
    std::vector<fs::path> manifests;
    std::vector<fs::path> journals;
    for (const auto& item : items) {
        const auto name = nameOf(item);
        if (isCurrentManifestName(name))
            manifests.push_back(item);
        else if (isCurrentDeletionJournalName(name))
            journals.push_back(item);
    }
    // Returning here keeps the usual case cheap: no manifest is opened and the seed is not asked
    // for.
    if (journals.empty())
        return {};

    // Every active restore point must be whole before anything a journal names may go.
    std::vector<std::string> identifiers;
    std::map<std::string, PayloadReferenceMetadata> activeKeys;
    for (const auto& location : manifests) {
        checkStop(token);
        const auto manifest = readStoredManifest(location, seed);
        identifiers.push_back(manifest.snapshotID);
        for (const auto& entry : manifest.entries)
            notePayloadReference(activeKeys, entry);
    }
    requireUsablePayloads(activeKeys, root, token);

    // A set, because two journals may name the same payload; it is then removed and counted once.
    std::set<std::string> journalKeys;
    for (const auto& location : journals) {
        checkStop(token);
        const auto manifest = readStoredManifest(location, seed);
        identifiers.push_back(manifest.snapshotID);
        for (const auto& entry : manifest.entries)
            journalKeys.insert(entry.payloadKey);
    }
    // A snapshot should be either visible or journalled. Identifiers A, B, A give a set of 2
    // against a list of 3 and stop the pass, since it is unclear whether A is to be kept.
    if (std::set<std::string>(identifiers.begin(), identifiers.end()).size() != identifiers.size())
        throw BackupEngineError::stageFailed("Common Documents deletion recovery",
                                             "Conflicting active/deletion manifests were preserved. No payload was removed.");

    CommonDocumentsJournalReconciliation result;
    for (const auto& key : journalKeys) {
        // With active keys p1 and p2 and journal keys p2 and p3, only p3 is removed.
        if (activeKeys.contains(key))
            continue;
        checkStop(token);
        const fs::path payload = root / key;
        // An earlier interrupted pass may have removed this payload already, so its absence is not
        // a failure.
        if (!itemExists(payload))
            continue;
        noteStorageStep("payload-removal");
        std::error_code error;
        // remove returns false without an error when the file vanished in the meantime; that is
        // neither counted nor reported.
        if (fs::remove(payload, error))
            ++result.deletedPayloadCount;
        else if (error)
            result.failures.push_back(failureLine(key, error));
    }
    // The journals must stay while any payload could not be removed, as they hold the only list of
    // what is left to delete.
    if (!result.failures.empty())
        return result;

    // Directory order is unspecified; sorting by name makes the removal order, and so the first
    // reported failure, repeatable.
    std::sort(journals.begin(), journals.end(),
              [](const fs::path& a, const fs::path& b) { return nameOf(a) < nameOf(b); });
    for (const auto& journal : journals) {
        checkStop(token);
        noteStorageStep("journal-removal");
        std::error_code error;
        fs::remove(journal, error);
        if (error) {
            result.failures.push_back(failureLine(nameOf(journal), error));
            // The remaining journals are left for the next pass, which finds their payloads gone
            // and has just the journals to remove.
            return result;
        }
        ++result.reconciledJournalCount;
    }
    return result;
}

// Up to the rename, an error leaves the target snapshot visible. An identifier no manifest carries
// gives a report with zero counts, although earlier journals may have been finished on the way.
TessellariumCommonDocumentsBackupDeleteReport
FileIO::deleteSnapshot(const fs::path& root, std::string_view snapshotID, const std::vector<fs::path>& appOwnedRoots,
                       CommonDocumentsSeedCache::Custody seedCustody)
{
    // A storage folder that is not there holds no snapshot: there is nothing to delete. (Removing the
    // last restore point removes the folder this program made, so a second request finds none.)
    if (!itemExists(root))
        return {std::string(snapshotID), 0, 0, {}};
    CommonDocumentsSeedCache seed(std::move(seedCustody));
    // Older journals come first, and a failure there stops this request before another snapshot
    // becomes half deleted. Their removed payloads are not part of this report. The message quotes
    // at most two failures.
    const auto earlier = reconcileDeletionJournals(root, seed);
    if (!earlier.failures.empty()) {
        std::string message = "An earlier deletion still needs cleanup. No additional backup was deleted. " +
                              earlier.failures.front();
        if (earlier.failures.size() > 1)
            message += " " + earlier.failures[1];
        throw BackupEngineError::stageFailed("Delete Common Documents backup", std::move(message));
    }

    std::optional<fs::path> target;
    std::set<std::string> targetKeys;
    std::set<std::string> keptNames;
    std::set<std::string> otherKeys;
    // The identifier is read from inside each manifest rather than from its file name, so every
    // visible manifest is opened. This also gathers the names and keys that must survive.
    for (const auto& location : listing(root)) {
        const auto name = nameOf(location);
        if (!isCurrentManifestName(name))
            continue;
        auto manifest = readStoredManifest(location, seed);
        if (manifest.snapshotID == snapshotID) {
            target = location;
            targetKeys.clear();
            for (const auto& entry : manifest.entries)
                targetKeys.insert(entry.payloadKey);
        } else {
            keptNames.insert(name);
            for (const auto& entry : manifest.entries)
                otherKeys.insert(entry.payloadKey);
        }
    }
    TessellariumCommonDocumentsBackupDeleteReport report;
    report.snapshotID = std::string(snapshotID);
    if (!target)
        return report;

    // From here the snapshot is gone from every listing; an interruption leaves a journal that the next
    // deletion or retention pass finishes.
    const fs::path journal =
        root / (std::string(kJournalPrefix) + nameOf(*target) + "-" + UUID::random().uuidString());
    // The journal keeps the manifest's content, so its payload keys stay readable after the move.
    // The random UUID at the end of its name keeps it from colliding with another journal.
    noteStorageStep("journal-move");
    moveItem(*target, journal);

    // The target now counts as a journal and all other manifests as active, so the shared routine
    // removes exactly the payloads nobody else names. If it throws, the journal remains.
    const auto reconciled = reconcileDeletionJournals(root, seed);
    report.deletedPayloadCount = reconciled.deletedPayloadCount;
    report.failedPayloadDeletes = reconciled.failures;
    // Journals are not among the referenced names, so a cleanup after failed removals would delete
    // the record of the payloads still waiting.
    if (report.failedPayloadDeletes.empty()) {
        std::set<std::string> referenced = keptNames;
        referenced.insert(otherKeys.begin(), otherKeys.end());
        try {
            cleanUpUnprotectedStorage(root, appOwnedRoots, referenced);
        } catch (const std::exception& error) {
            // The snapshot is already gone at this point, so a cleanup problem is added to the
            // report instead of making the whole deletion look failed.
            report.failedPayloadDeletes.emplace_back(error.what());
        }
    }
    // Target keys p1, p2, p3 and other keys p2, p4 give 1: only p2 was kept for another snapshot.
    report.retainedSharedPayloadCount = static_cast<std::int64_t>(
        std::count_if(targetKeys.begin(), targetKeys.end(), [&](const auto& key) { return otherKeys.contains(key); }));
    return report;
}

// A negative descriptor means the file was never opened. It runs from a destructor, so it must not
// throw.
void FileIO::closeBothFileHandles(int first, int second) noexcept
{
    if (first >= 0)
        ::close(first);
    if (second >= 0)
        ::close(second);
}

bool FileIO::filesAreIdentical(const fs::path& a, const fs::path& b)
{
    const auto sizeA = fileSizeOf(a);
    const auto sizeB = fileSizeOf(b);
    // Different sizes, or a size for just one file, settle the matter without reading. If neither
    // size can be had, the open below throws with the reason.
    if (sizeA.has_value() != sizeB.has_value() || (sizeA && *sizeA != *sizeB))
        return false;
    const auto openForReading = [](const fs::path& file) {
        const int descriptor = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
        if (descriptor < 0)
            throw fs::filesystem_error("Could not open a Common Documents file", file,
                                       std::error_code(errno, std::generic_category()));
        return descriptor;
    };
    // Owns both descriptors, so the first is closed even when opening the second throws.
    struct Descriptors {
        int first = -1;
        int second = -1;
        ~Descriptors() { closeBothFileHandles(first, second); }
    } open;
    open.first = openForReading(a);
    open.second = openForReading(b);
    // Kept on the heap, as two 64 KiB buffers are a lot for a worker thread's stack.
    auto chunkA = std::make_unique<std::array<char, kComparisonChunkBytes>>();
    auto chunkB = std::make_unique<std::array<char, kComparisonChunkBytes>>();
    for (;;) {
        const std::size_t gotA = readChunk(open.first, *chunkA, a);
        const std::size_t gotB = readChunk(open.second, *chunkB, b);
        if (gotA != gotB || !std::equal(chunkA->begin(), chunkA->begin() + gotA, chunkB->begin()))
            return false;
        // Both files ended together with no difference found. Two empty files reach this in the
        // first round.
        if (gotA == 0)
            return true;
    }
}

// Steps 1 to 4 only check, and step 5 alone removes, so a refused cleanup has changed nothing. An
// error during step 5 throws and may leave part of the work done; a later call can go on from
// there.
TessellariumCommonDocumentsProtectionCleanupReport
FileIO::cleanUpUnprotectedStorage(const fs::path& activeRoot, const std::vector<fs::path>& appOwnedRoots,
                                  const std::set<std::string>& referencedNames)
{
    struct ListedRoot {
        fs::path root;
        std::vector<fs::path> items;
    };
    // 1. Every app-owned root that exists, once, and only real folders.
    std::vector<ListedRoot> roots;
    std::set<std::string> taken;
    for (const auto& candidate : appOwnedRoots) {
        const fs::path root = resolveStandardizedFileURL(candidate.string());
        // Paths are compared after standardizing, so two spellings of one folder are listed and
        // counted once. Roots that do not exist are skipped.
        if (!taken.insert(root.string()).second || !itemExists(root))
            continue;
        const auto kind = itemKindOf(root);
        if (!kind.isDirectory || kind.isSymbolicLink)
            throw retentionStop("An app-owned Common Documents storage root has an unsafe filesystem type. Nothing "
                                "outside the validated graph was deleted.");
        roots.push_back({root, listing(root)});
    }
    // 2.
    const std::string activePath = resolveStandardizedFileURL(activeRoot.string()).string();
    const auto active = std::find_if(roots.begin(), roots.end(),
                                     [&](const ListedRoot& listed) { return listed.root.string() == activePath; });
    // False when the active root is missing or not among the app-owned roots; then nothing in it
    // is listed or removed.
    const bool hasActive = active != roots.end();

    // 3. Nothing goes unless every item is one this program wrote, and every current object outside the
    // active root has its exact copy there.
    for (const auto& listed : roots) {
        // Compares element addresses, which hold because the vector no longer grows. hasActive is
        // tested first, since the end iterator must not be dereferenced.
        const bool isActive = hasActive && &listed == &*active;
        for (const auto& item : listed.items) {
            const auto name = nameOf(item);
            if (isActive && referencedNames.contains(name))
                continue;
            const auto kind = itemKindOf(item);
            if (!kind.isRegularFile || kind.isSymbolicLink || !isRecognisedStorageName(name))
                throw retentionStop("An unrecognized item exists in app-owned Common Documents storage. It was "
                                    "preserved and cleanup stopped safely.");
            // Older, temporary and .DS_Store files need no copy; current objects elsewhere do,
            // byte for byte, because their whole folder is removed below.
            if (!isActive && isCurrentStorageName(name)) {
                const fs::path copy = fs::path(activePath) / name;
                if (!hasActive || !itemExists(copy) || !filesAreIdentical(item, copy))
                    throw retentionStop("A current encrypted object outside the active storage root has no exact "
                                        "verified copy. Cleanup stopped safely.");
            }
        }
    }
    // 4. Every visible restore point is whole.
    if (!referencedNames.empty()) {
        if (!hasActive)
            throw retentionStop("The storage root for visible Common Documents restore points disappeared. No "
                                "cleanup was performed.");
        std::set<std::string> present;
        for (const auto& item : active->items)
            present.insert(nameOf(item));
        // std::includes needs both ranges sorted alike, which the two sets guarantee.
        if (!std::includes(present.begin(), present.end(), referencedNames.begin(), referencedNames.end()))
            throw retentionStop("A file referenced by a visible Common Documents restore point disappeared. No "
                                "cleanup was performed.");
    }
    // 5.
    TessellariumCommonDocumentsProtectionCleanupReport report;
    for (const auto& listed : roots) {
        const bool isActive = hasActive && &listed == &*active;
        // While restore points remain, the active folder stays and loses only unreferenced items.
        // With none left it is removed whole, like the other roots.
        if (isActive && !referencedNames.empty()) {
            for (const auto& item : listed.items) {
                if (referencedNames.contains(nameOf(item)))
                    continue;
                noteStorageStep("cleanup-removal");
                fs::remove(item);
                ++report.removedItemCount;
            }
            continue;
        }
        // Counts the listed items, not the folder itself. Two leftovers in a kept active root and
        // another root with four items give 6 items and 1 root.
        report.removedItemCount += static_cast<std::int64_t>(listed.items.size());
        noteStorageStep("cleanup-removal");
        fs::remove_all(listed.root);
        ++report.removedRootCount;
    }
    return report;
}

// Returns the payload keys the kept snapshots need, and removes nothing itself. Duplicate
// identifiers are refused first, before any manifest is opened.
std::set<std::string> FileIO::validateRetainedPayloads(const std::vector<ManifestDescriptor>& kept, const fs::path& root,
                                                       CommonDocumentsSeedCache& seed,
                                                       const TessellariumCommonDocumentsBackupCancellationToken* token)
{
    std::set<std::string> identifiers;
    for (const auto& descriptor : kept)
        if (!identifiers.insert(descriptor.snapshotID).second)
            throw retentionStop(
                "Conflicting retained snapshot identifiers were preserved. No snapshot or payload was deleted.");
    std::map<std::string, PayloadReferenceMetadata> noted;
    for (const auto& descriptor : kept) {
        checkStop(token);
        const auto manifest = readStoredManifest(descriptor.url, seed);
        // The descriptor came from an earlier read. A differing identifier or creation time means
        // the file was replaced since, and a choice based on the old one no longer holds.
        if (manifest.snapshotID != descriptor.snapshotID || manifest.createdAt != descriptor.createdAt)
            throw retentionStop("A retained manifest changed while Tessellarium was validating payload ownership.");
        for (const auto& entry : manifest.entries)
            notePayloadReference(noted, entry);
    }
    requireUsablePayloads(noted, root, token);
    std::set<std::string> keys;
    for (const auto& [key, metadata] : noted)
        keys.insert(key);
    return keys;
}

// Returns the document paths of those requested snapshots that are still stored; an identifier
// without a manifest has no entry in the map. Each visible manifest has to be opened, because the
// identifier lies inside it.
std::map<std::string, std::vector<FileIO::SharedDocumentPath>>
FileIO::documentPathsBySnapshot(const fs::path& root, const std::set<std::string>& snapshotIDs,
                                CommonDocumentsSeedCache& seed,
                                const TessellariumCommonDocumentsBackupCancellationToken* token)
{
    std::map<std::string, std::vector<SharedDocumentPath>> paths;
    if (snapshotIDs.empty() || !itemExists(root))
        return paths;
    // Many snapshots of the same documents hold one copy of each path.
    std::map<std::string, SharedDocumentPath, std::less<>> shared;
    for (const auto& location : listing(root)) {
        if (!isCurrentManifestName(nameOf(location)))
            continue;
        checkStop(token);
        const auto manifest = readStoredManifest(location, seed);
        if (!snapshotIDs.contains(manifest.snapshotID))
            continue;
        std::vector<SharedDocumentPath> list;
        list.reserve(manifest.entries.size());
        for (const auto& entry : manifest.entries) {
            auto found = shared.find(entry.absolutePath);
            // Three snapshots of the same 1000 documents thus hold 3000 pointers to 1000 strings.
            // The pointers share ownership, so the strings outlive this local map.
            if (found == shared.end())
                found = shared.emplace(entry.absolutePath, std::make_shared<const std::string>(entry.absolutePath)).first;
            list.push_back(found->second);
        }
        paths[manifest.snapshotID] = std::move(list);
    }
    return paths;
}

} // namespace tess
