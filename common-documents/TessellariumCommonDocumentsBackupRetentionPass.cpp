// Retention's file work in a storage folder: which restore points the policy keeps, the journaling and
// finishing of the others, the sweep of payloads no kept restore point names, and the probe whether a
// folder holds anything of Common Documents at all.
#include "common-documents/TessellariumCommonDocumentsBackupFileIO.h"

#include "core/BackupEngineError.h"
#include "core/TessellariumPathHelpers.h"
#include "core/TessellariumRuntimeCoordinationSnapshot.h"
#include "core/UUID.h"
#include "engine/restore/AtomicStagedReplace.h"
#include "engine/retention/BackupEngineRetentionPlanner.h"
#include "platform/base/AtomicFile.h"

#include <algorithm>
#include <cerrno>
#include <sys/stat.h>
#include <system_error>

namespace tess {

namespace fs = std::filesystem;
using FileIO = TessellariumCommonDocumentsBackupFileIO;

namespace {

constexpr std::string_view kPassStage = "Common Documents retention";

BackupEngineError passStop(std::string message)
{
    return BackupEngineError::stageFailed(std::string(kPassStage), std::move(message));
}

// A null token means that the caller offers no cancellation, and the pass runs through.
void checkPassStop(const TessellariumCommonDocumentsBackupCancellationToken* token)
{
    if (token)
        FileIO::checkCancellation(*token);
}

// The fixed sentence followed by the first two failure lines, each after one blank.
std::string withFailureLines(std::string sentence, const std::vector<std::string>& failures)
{
    // Needs at least one failure, which the callers check first. The blank before the first line
    // comes from the sentence's own end: "Stopped. " with a, b and c gives "Stopped. a b".
    sentence += failures.front();
    if (failures.size() > 1)
        sentence += " " + failures[1];
    return sentence;
}

struct LinkStatus {
    bool isRegularFile = false;
    bool isDirectory = false;
    bool isSymbolicLink = false;
};

// Describes the item itself without following links, so a link to a folder is a symbolic link here
// and not a directory. A failed lstat throws, with EIO standing in when errno gives no code.
LinkStatus linkStatusOf(const fs::path& item)
{
    struct stat status {};
    if (::lstat(item.c_str(), &status) != 0)
        throw fs::filesystem_error("Common Documents storage item", item,
                                   std::error_code(errno > 0 ? errno : EIO, std::generic_category()));
    return {S_ISREG(status.st_mode), S_ISDIR(status.st_mode), S_ISLNK(status.st_mode)};
}

// Copies the few fields that the decision needs, so the full manifest can be released after each
// read.
FileIO::ManifestDescriptor descriptorOf(const fs::path& location,
                                        const TessellariumCommonDocumentsBackupManifest& manifest)
{
    return {location,           manifest.snapshotID, manifest.displayName,
            manifest.createdAt, manifest.fileCount,  manifest.totalLogicalBytes};
}

TessellariumCommonDocumentsBackupSnapshotSummary keptSummaryOf(const FileIO::ManifestDescriptor& descriptor)
{
    TessellariumCommonDocumentsBackupSnapshotSummary summary;
    summary.snapshotID = descriptor.snapshotID;
    summary.displayName = descriptor.displayName;
    summary.createdAt = descriptor.createdAt;
    summary.manifestPath = descriptor.url.string();
    summary.fileCount = descriptor.fileCount;
    summary.totalLogicalBytes = descriptor.totalLogicalBytes;
    return summary;
}

// The probe's classes: what this program writes in a storage folder (a file manager's own file aside).
bool isCommonDocumentsItemName(std::string_view name)
{
    // Excluded by name, so a folder holding nothing but this file does not count as Common
    // Documents storage.
    return name != ".DS_Store" && FileIO::isRecognisedStorageName(name);
}

} // namespace

// Runs in a fixed order: finish old deletions, read all restore points, decide, validate the kept
// ones, journal the others, finish those deletions, then sweep payloads and clean up. Deleting
// earlier would act on a decision not yet fully checked. Failures throw, so a returned result
// means that the pass reached its end.
TessellariumCommonDocumentsRetentionApplicationResult
FileIO::applyRetention(const fs::path& root, const std::vector<fs::path>& appOwnedRoots,
                       const BackupEngineRetentionPolicy& policy, CommonDocumentsDate now,
                       CommonDocumentsSeedCache::Custody seedCustody,
                       const TessellariumCommonDocumentsBackupCancellationToken* token)
{
    TessellariumCommonDocumentsRetentionApplicationResult result;
    // Without a storage folder there is nothing to retain, but the app-owned roots are still
    // cleaned up, with no protected names.
    if (!itemExists(root)) {
        result.protectionCleanupReport = cleanUpUnprotectedStorage(root, appOwnedRoots, {});
        return result;
    }
    // One cache serves the whole pass, so reconciliation, reading and validation share the same
    // seed custody.
    CommonDocumentsSeedCache seed(std::move(seedCustody));

    // Nothing more is journaled while an earlier deletion is unfinished.
    const auto first = reconcileDeletionJournals(root, seed);
    if (!first.failures.empty())
        throw passStop(withFailureLines(
            "An interrupted deletion still needs cleanup. No additional restore point was removed. ",
            first.failures));

    std::vector<fs::path> restorePoints;
    for (const auto& item : fs::directory_iterator(root))
        if (isCurrentManifestName(item.path().filename().string()))
            restorePoints.push_back(item.path());

    // Every restore point is read before anything is decided; one that cannot be read stops the pass.
    std::vector<ManifestDescriptor> descriptors;
    // IDs that must survive for deleted-file recovery, whatever the planner decides.
    std::set<std::string> deletedFilesKeep;
    std::map<std::string, BackupEngineDeletedFileRecoveryInfo> recovery;
    const bool keepsLatestOnly =
        policy.normalized() == presetPolicy(BackupEngineRetentionPolicyPreset::mirror);
    if (!keepsLatestOnly) {
        for (const auto& location : restorePoints) {
            checkPassStop(token);
            descriptors.push_back(descriptorOf(location, readStoredManifest(location, seed)));
        }
    } else {
        std::vector<std::pair<fs::path, TessellariumCommonDocumentsBackupManifestHeader>> ordered;
        for (const auto& location : restorePoints) {
            checkPassStop(token);
            // This first round takes just the headers, to find the time order without holding all
            // manifests at once.
            ordered.emplace_back(location, openManifestHeader(readWholeFileBytes(location), seed.phrase()));
            relieveMemoryPressure();
        }
        // Oldest first, with the snapshot ID settling equal times, so that the next loop compares
        // true neighbours in a repeatable order.
        std::stable_sort(ordered.begin(), ordered.end(), [](const auto& a, const auto& b) {
            if (a.second.createdAt != b.second.createdAt)
                return a.second.createdAt < b.second.createdAt;
            return a.second.snapshotID < b.second.snapshotID;
        });
        std::optional<TessellariumCommonDocumentsBackupManifest> previous;
        for (const auto& [location, header] : ordered) {
            checkPassStop(token);
            auto manifest = readStoredManifest(location, seed);
            // The manifest is read again after sorting. A different ID or time would make its
            // position wrong, and deletions would then rest on a false comparison.
            if (manifest.snapshotID != header.snapshotID || manifest.createdAt != header.createdAt)
                throw passStop("A manifest changed while Tessellarium was selecting restore points.");
            descriptors.push_back(descriptorOf(location, manifest));
            if (previous)
                if (auto info = deletedFileRecoveryInfo(*previous, manifest, now)) {
                    // Both sides of the pair are kept: the older one lists the lost items, and the
                    // newer one is what shows the loss. Without the newer one, the next pass would
                    // compare the older with another neighbour. The record itself belongs to the
                    // older one.
                    deletedFilesKeep.insert(previous->snapshotID);
                    deletedFilesKeep.insert(manifest.snapshotID);
                    recovery[previous->snapshotID] = std::move(*info);
                }
            previous = std::move(manifest);
        }
    }

    std::vector<BackupEngineSnapshotSummary> planned;
    for (const auto& descriptor : descriptors)
        planned.push_back(retentionPlannerSummary(keptSummaryOf(descriptor)));
    // The planner's choice is widened by the recovery pairs and never narrowed. If it keeps C
    // alone and A lost a file in B, then A, B and C all stay.
    auto keep = retentionKeepSet(policy, planned, now);
    keep.insert(deletedFilesKeep.begin(), deletedFilesKeep.end());
    std::vector<ManifestDescriptor> kept;
    std::vector<ManifestDescriptor> doomed;
    // Moves the descriptors into one of the two lists; the source vector must not be used
    // afterwards.
    for (auto& descriptor : descriptors)
        (keep.contains(descriptor.snapshotID) ? kept : doomed).push_back(std::move(descriptor));

    // The kept restore points are proved whole before any of the others is touched.
    const auto referencedKeys = validateRetainedPayloads(kept, root, seed);
    // The final cleanup must spare manifests as well as payloads, so the manifest names are added
    // to a copy. The payload sweep gets the plain payload keys.
    std::set<std::string> protectedNames = referencedKeys;
    std::vector<TessellariumCommonDocumentsBackupSnapshotSummary> keptSummaries;
    for (const auto& descriptor : kept) {
        protectedNames.insert(descriptor.url.filename().string());
        keptSummaries.push_back(keptSummaryOf(descriptor));
    }
    result.snapshotSummaries = applyRetentionReasons(keptSummaries, recovery, policy, now);
    // The counts start with what the first reconciliation finished; later steps add to them.
    result.report.reconciledDeletionJournalCount = first.reconciledJournalCount;
    result.report.prunedPayloadCount = first.deletedPayloadCount;

    if (!doomed.empty()) {
        // Each dropped restore point is hidden at once by its journal; the next reconciliation removes
        // the payloads only journals name, then the journals.
        for (const auto& descriptor : doomed) {
            noteStorageStep("journal-move");
            // The move stays inside the root and puts a prefix before the manifest's name and a
            // UUID after it. The UUID keeps the new name from clashing with a journal left by an
            // earlier pass.
            moveItem(descriptor.url, root / (".deleting-" + descriptor.url.filename().string() + "-" +
                                             UUID::random().uuidString()));
        }
        // Runs after all moves and not after each one. A payload shared by two dropped restore
        // points is named by a visible manifest until both have been moved.
        const auto second = reconcileDeletionJournals(root, seed);
        // The moved manifests remain as journals when this throws, and the reconciliation at the
        // start of the next pass takes them up again.
        if (!second.failures.empty())
            throw passStop(withFailureLines(
                "Restore points were journaled safely, but unshared payload cleanup will retry. ",
                second.failures));
        // Set after the reconciliation succeeded, so a pass that throws above reports no pruned
        // restore points.
        result.report.prunedSnapshotCount = static_cast<std::int64_t>(doomed.size());
        result.report.reconciledDeletionJournalCount += second.reconciledJournalCount;
        result.report.prunedPayloadCount += second.deletedPayloadCount;
    }
    // Runs even when no restore point was dropped, which also catches payloads that neither a
    // manifest nor a journal accounts for.
    result.report.prunedPayloadCount += removeUnreferencedPayloads(root, referencedKeys, token);
    result.protectionCleanupReport = cleanUpUnprotectedStorage(root, appOwnedRoots, protectedNames);
    return result;
}

// Deletes payloads whose names are missing from the given set and returns how many were removed.
// The set must cover all restore points still in the folder, since a payload left out of it is
// deleted.
std::int64_t
FileIO::removeUnreferencedPayloads(const fs::path& root, const std::set<std::string>& referencedPayloadKeys,
                                   const TessellariumCommonDocumentsBackupCancellationToken* token)
{
    // The listing is completed before the first removal, because a directory iterator need not
    // reflect changes made while it runs.
    std::vector<fs::path> items;
    for (const auto& item : fs::directory_iterator(root))
        items.push_back(item.path());
    std::int64_t removed = 0;
    for (const auto& item : items) {
        checkPassStop(token);
        const std::string name = item.filename().string();
        // Files without a current payload name are left alone, even though the set does not name
        // them.
        if (!isCurrentPayloadName(name) || referencedPayloadKeys.contains(name))
            continue;
        const auto status = linkStatusOf(item);
        // A link or folder under a payload name stops the sweep. Payloads removed before it stay
        // removed, and the count is lost with the throw.
        if (!status.isRegularFile || status.isSymbolicLink)
            throw passStop(
                "An unreferenced payload has an unsafe filesystem type. No further payload was deleted.");
        // Announced before the removal, so an observer that throws leaves this payload in place.
        noteStorageStep("payload-removal");
        fs::remove(item);
        ++removed;
    }
    return removed;
}

namespace {

// Guards the observer below, which may be replaced on one thread while another announces a step.
std::mutex storageStepObserverLock;
std::function<void(std::string_view)> storageStepObserver;

} // namespace

void FileIO::setStorageStepObserverForTesting(std::function<void(std::string_view step)> observer)
{
    std::lock_guard guard(storageStepObserverLock);
    storageStepObserver = std::move(observer);
}

// Copies the observer under the lock and calls it after release. An observer can therefore replace
// itself without deadlocking on the mutex, but one that was just replaced may still receive a step
// already under way.
void FileIO::noteStorageStep(std::string_view step)
{
    std::function<void(std::string_view)> observer;
    {
        std::lock_guard guard(storageStepObserverLock);
        observer = storageStepObserver;
    }
    if (observer)
        observer(step);
}

// Answers true at the first sign of Common Documents storage and looks at direct children only,
// without opening them. An lstat or listing error throws and is not taken as an empty folder.
bool FileIO::storageRootsHoldCommonDocumentsItems(const std::vector<fs::path>& locations)
{
    std::set<std::string> examined;
    for (const auto& candidate : locations) {
        // Paths are resolved before they are compared, so two spellings that resolve to the same
        // folder are examined once.
        const fs::path location = resolveStandardizedFileURL(candidate.string());
        if (!examined.insert(location.string()).second || !itemExists(location))
            continue;
        const auto status = linkStatusOf(location);
        // Something other than a plain folder where the storage belongs is left to the cleanup to judge.
        if (!status.isDirectory || status.isSymbolicLink)
            return true;
        for (const auto& item : fs::directory_iterator(location))
            if (isCommonDocumentsItemName(item.path().filename().string()))
                return true;
    }
    // Reached when the locations are missing or hold no recognised name, and also for an empty
    // list.
    return false;
}

} // namespace tess
