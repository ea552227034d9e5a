/*
 * Turns the sealed manifests of a storage folder into a list of restore points with the reason
 * each one is retained. loadRestorePointSummaries selects manifests by file name, opens them with
 * a seed fetched on first need and passes the summaries to applyRetentionReasons, which drops
 * those without a reason and sorts the rest. Under the mirror policy it also walks the manifests
 * in time order and asks deletedFileRecoveryInfo what the newer of two neighbours no longer holds
 * unchanged. The name and folder helpers beside it need no seed, since they work from file names
 * and file status alone.
 */
#include "common-documents/TessellariumCommonDocumentsBackupFileIO.h"

#include "core/BackupEngineError.h"
#include "core/TessellariumRuntimeCoordinationSnapshot.h"
#include "engine/recovery/TessellariumRecoveryCodec.h"
#include "engine/recovery/TessellariumRecoverySealing.h"
#include "engine/retention/BackupEngineRetentionPlanner.h"
#include "platform/base/AtomicFile.h"
#include "renterd/RenterdServiceFailures.h"

#include <algorithm>
#include <sys/stat.h>

namespace tess {

namespace fs = std::filesystem;

namespace {

// A newer restore point gives its predecessor a recovery record for this long.
constexpr auto kDeletedFileRecoveryWindow = std::chrono::seconds(2'592'000);

bool isRestorePointName(std::string_view name)
{
    return TessellariumCommonDocumentsBackupFileIO::isCurrentManifestName(name);
}

bool isPayloadName(std::string_view name)
{
    return TessellariumCommonDocumentsBackupFileIO::isCurrentPayloadName(name);
}

// Leaves the retention reason and recovery record unset; applyRetentionReasons fills them in once
// the whole list is known.
TessellariumCommonDocumentsBackupSnapshotSummary summaryOf(const TessellariumCommonDocumentsBackupManifest& manifest,
                                                           const fs::path& location)
{
    TessellariumCommonDocumentsBackupSnapshotSummary summary;
    summary.snapshotID = manifest.snapshotID;
    summary.displayName = manifest.displayName;
    summary.createdAt = manifest.createdAt;
    summary.manifestPath = location.string();
    summary.fileCount = manifest.fileCount;
    summary.totalLogicalBytes = manifest.totalLogicalBytes;
    return summary;
}

} // namespace

// Undoes the sealing first and the LZFSE compression second, then decodes the JSON into a header.
// The callers use its creation time and snapshot ID to order manifests before loading them in
// full.
TessellariumCommonDocumentsBackupManifestHeader
TessellariumCommonDocumentsBackupFileIO::openManifestHeader(std::span<const std::uint8_t> sealed,
                                                            std::string_view seedPhrase)
{
    const auto stream = openWithSeedDerivedKey(sealed, seedPhrase, TessellariumSeedKeyPurpose::commonDocumentsManifest);
    return decodeCommonDocumentsManifestHeaderJSON(transformWithCompressionStream(
        stream, compression::CompressionOperation::decode, compression::CompressionAlgorithm::lzfse));
}

fs::path TessellariumCommonDocumentsBackupFileIO::manifestURL(const fs::path& root, std::string_view snapshotID)
{
    // The ID becomes part of a file name, so it is checked before the path is built, and a
    // rejected ID throws. An accepted ID X gives manifest_v4_X.tsicloudmanifest directly under the
    // root.
    if (!isStorageSafeCommonDocumentsSnapshotID(snapshotID))
        throw BackupEngineError::stageFailed("Common Documents", "Invalid Common Documents snapshot ID.");
    return root / ("manifest_v4_" + std::string(snapshotID) + ".tsicloudmanifest");
}

std::vector<TessellariumCommonDocumentsBackupSnapshotSummary>
TessellariumCommonDocumentsBackupFileIO::loadRestorePointSummaries(
    const fs::path& root, const BackupEngineRetentionPolicy& policy, CommonDocumentsDate now,
    const std::function<std::optional<std::string>()>& seedPhrase)
{
    // A missing folder means no restore points, not an error, and the seed is not requested.
    if (!itemExists(root))
        return {};
    std::vector<fs::path> restorePoints;
    for (const auto& item : fs::directory_iterator(root))
        if (isRestorePointName(item.path().filename().string()))
            restorePoints.push_back(item.path());

    // The seed is fetched when the first manifest is opened and then reused, so a folder without
    // manifests never calls seedPhrase.
    std::optional<std::string> seed;
    const auto theSeed = [&]() -> const std::string& {
        if (!seed) {
            seed = seedPhrase();
            if (!seed)
                seedFailure("No persisted Tessellarium seed exists for Common Documents metadata.");
        }
        return *seed;
    };

    std::vector<TessellariumCommonDocumentsBackupSnapshotSummary> summaries;
    std::map<std::string, BackupEngineDeletedFileRecoveryInfo> recovery;
    // The policy is normalized before the comparison, so one that merely normalizes to the mirror
    // preset takes the pairwise path too.
    const bool keepsLatestOnly = policy.normalized() == presetPolicy(BackupEngineRetentionPolicyPreset::mirror);
    // Other policies need no comparison between neighbours. Directory order is good enough here
    // because the result is sorted later, and recovery stays empty.
    if (!keepsLatestOnly) {
        for (const auto& location : restorePoints) {
            // The opened manifest is a temporary that is gone at the end of this statement, so its
            // memory is already free when relieveMemoryPressure runs.
            summaries.push_back(summaryOf(openManifest(readWholeFileBytes(location), theSeed()), location));
            relieveMemoryPressure();
        }
        return applyRetentionReasons(summaries, recovery, policy, now);
    }

    // Keep-latest-only compares each restore point with the next newer one: the headers give the order
    // without holding every manifest at once.
    std::vector<std::pair<fs::path, TessellariumCommonDocumentsBackupManifestHeader>> ordered;
    for (const auto& location : restorePoints)
        ordered.emplace_back(location, openManifestHeader(readWholeFileBytes(location), theSeed()));
    // Oldest first, so that the loop below meets each restore point right after its predecessor.
    // Equal creation times fall back to the snapshot ID, which keeps the pairing independent of
    // directory order.
    std::stable_sort(ordered.begin(), ordered.end(), [](const auto& a, const auto& b) {
        if (a.second.createdAt != b.second.createdAt)
            return a.second.createdAt < b.second.createdAt;
        return a.second.snapshotID < b.second.snapshotID;
    });
    // Holds the next older manifest, so at most two full manifests are alive at a time.
    std::optional<TessellariumCommonDocumentsBackupManifest> previous;
    for (const auto& [location, header] : ordered) {
        auto manifest = openManifest(readWholeFileBytes(location), theSeed());
        // The file is read a second time here. If it no longer matches the header that decided its
        // position, the neighbours may be wrong, so the whole load stops instead of returning a
        // doubtful list.
        if (manifest.snapshotID != header.snapshotID || manifest.createdAt != header.createdAt)
            throw BackupEngineError::stageFailed(
                "Common Documents metadata", "A manifest changed while Tessellarium was reading its restore-point summary.");
        summaries.push_back(summaryOf(manifest, location));
        // The record is stored under the older ID, because that restore point still lists the lost
        // items. With A, B and C in time order, A is compared with B and B with C; C has no
        // successor and gets no record.
        if (previous)
            if (auto info = deletedFileRecoveryInfo(*previous, manifest, now))
                recovery[previous->snapshotID] = std::move(*info);
        // The manifest is moved from here, so its summary and comparison have to come first.
        previous = std::move(manifest);
        relieveMemoryPressure();
    }
    return applyRetentionReasons(summaries, recovery, policy, now);
}

// Lists the entries of the older manifest that the newer one lacks or records differently. Items
// found just in the newer manifest are ignored. The result is null when the window has passed or
// nothing was lost.
std::optional<BackupEngineDeletedFileRecoveryInfo> TessellariumCommonDocumentsBackupFileIO::deletedFileRecoveryInfo(
    const TessellariumCommonDocumentsBackupManifest& previous, const TessellariumCommonDocumentsBackupManifest& current,
    CommonDocumentsDate now)
{
    // The window runs from the newer restore point's creation. 2'592'000 seconds are 30 days: at
    // exactly 30 days the record is still produced, and past that it is not.
    if (current.createdAt < now - kDeletedFileRecoveryWindow)
        return std::nullopt;
    // The map points into current.entries, which must stay unchanged while it is in use. If a path
    // occurs twice, the later entry wins.
    std::map<std::string, const TessellariumCommonDocumentsBackupEntry*> byPath;
    for (const auto& entry : current.entries)
        byPath[entry.absolutePath] = &entry;
    BackupEngineDeletedFileRecoveryInfo info;
    for (const auto& entry : previous.entries) {
        const auto found = byPath.find(entry.absolutePath);
        // A changed item counts as lost as well, since its earlier state is no longer in the newer
        // manifest. A file with the same path and size but another modification time is therefore
        // reported.
        const bool same = found != byPath.end() && found->second->size == entry.size &&
                          found->second->modificationTimeNanoseconds == entry.modificationTimeNanoseconds &&
                          found->second->birthTimeNanoseconds == entry.birthTimeNanoseconds &&
                          found->second->statusChangeTimeNanoseconds == entry.statusChangeTimeNanoseconds;
        if (same)
            continue;
        info.deletedPaths.insert(entry.absolutePath);
        ++(entry.kind == "directory" ? info.deletedFolderCount : info.deletedFileCount);
    }
    if (info.deletedPaths.empty())
        return std::nullopt;
    // Both dates derive from the newer restore point and not from now, so repeated loads report
    // the same expiry.
    info.deletionDetectedAt = current.createdAt;
    info.expiresAt = current.createdAt + kDeletedFileRecoveryWindow;
    return info;
}

// Keeps a summary if it has a recovery record or a planner reason and drops it otherwise. The
// input order does not decide who is kept.
std::vector<TessellariumCommonDocumentsBackupSnapshotSummary> TessellariumCommonDocumentsBackupFileIO::applyRetentionReasons(
    const std::vector<TessellariumCommonDocumentsBackupSnapshotSummary>& summaries,
    const std::map<std::string, BackupEngineDeletedFileRecoveryInfo>& recoveryBySnapshotID,
    const BackupEngineRetentionPolicy& policy, CommonDocumentsDate now)
{
    std::vector<BackupEngineSnapshotSummary> planned;
    for (const auto& summary : summaries)
        planned.push_back(retentionPlannerSummary(summary));
    const auto reasons = retentionReasonsByManifestKey(planned, now, policy);
    std::vector<TessellariumCommonDocumentsBackupSnapshotSummary> kept;
    for (const auto& summary : summaries) {
        // The recovery record is looked up first, so it overrides the planner's reason and keeps a
        // restore point listed that the planner would let go.
        if (const auto record = recoveryBySnapshotID.find(summary.snapshotID); record != recoveryBySnapshotID.end()) {
            kept.push_back(summary);
            kept.back().retentionReason = BackupEngineRetentionReason::deletedFiles;
            kept.back().deletedFileRecoveryInfo = record->second;
        } else if (const auto reason = reasons.find(summary.snapshotID); reason != reasons.end()) {
            kept.push_back(summary);
            kept.back().retentionReason = reason->second;
            // Clears a record the incoming summary may already carry, so that one is present just
            // with the deletedFiles reason.
            kept.back().deletedFileRecoveryInfo.reset();
        }
    }
    sortCommonDocumentsSummariesNewestFirst(kept);
    return kept;
}

// Compares file names and not creation times, so no manifest has to be opened. The greatest name
// in byte order wins, the first of equal names is kept, and a listing without manifests gives
// null.
std::optional<fs::path> TessellariumCommonDocumentsBackupFileIO::newestManifestURL(const std::vector<fs::path>& listing)
{
    std::optional<fs::path> newest;
    for (const auto& location : listing) {
        const std::string name = location.filename().string();
        if (isRestorePointName(name) && (!newest || newest->filename().string() < name))
            newest = location;
    }
    return newest;
}

TessellariumCommonDocumentsBackupStorageLayoutInspection
TessellariumCommonDocumentsBackupFileIO::inventoryStorageRoot(const std::optional<fs::path>& root,
                                                              const std::vector<fs::path>& legacyVisibleRoots)
{
    TessellariumCommonDocumentsBackupStorageLayoutInspection inspection;
    if (root) {
        inspection.rootPath = root->string();
        inspection.isDotHiddenRoot = root->filename().string().starts_with('.');
    }
    if (root && itemExists(*root)) {
        // On Linux the name is what hides a folder.
        inspection.isHiddenResourceValue = inspection.isDotHiddenRoot;
        std::error_code listed;
        std::vector<fs::path> items;
        // The error code form reports a failed open or step through listed instead of throwing,
        // which also ends the loop.
        for (fs::directory_iterator it(*root, listed); !listed && it != fs::directory_iterator(); it.increment(listed))
            items.push_back(it->path());
        // A listing that broke off is discarded as a whole, so the counts stay at zero instead of
        // covering part of the folder.
        if (!listed)
            for (const auto& item : items) {
                struct stat status {};
                // lstat does not follow links, so a symbolic link counts neither as a folder nor
                // as a file. An item that vanished since the listing is skipped.
                if (::lstat(item.c_str(), &status) != 0)
                    continue;
                const std::string name = item.filename().string();
                if (S_ISDIR(status.st_mode)) {
                    ++inspection.nestedDirectoryCount;
                } else if (S_ISREG(status.st_mode)) {
                    // st_size is signed, so it is raised to at least zero before the cast; a
                    // negative value would turn into a huge unsigned one.
                    inspection.totalStoredBytes += static_cast<std::uint64_t>(std::max<off_t>(status.st_size, 0));
                    // The conditional selects which counter to increment, so a regular file is
                    // counted once, with the manifest name tested first.
                    ++(isRestorePointName(name) ? inspection.manifestFileCount
                       : isPayloadName(name)    ? inspection.payloadFileCount
                                                : inspection.otherFileCount);
                }
            }
    }
    // A null, missing or unlistable root also ends up flat, because its folder count is still
    // zero.
    inspection.isFlatLayout = inspection.nestedDirectoryCount == 0;
    for (const auto& legacy : legacyVisibleRoots) {
        inspection.legacyVisibleRootPaths.push_back(legacy.string());
        // One existing legacy root is enough and the flag then stays set, while the paths of the
        // others are still recorded.
        inspection.legacyVisibleRootExists = inspection.legacyVisibleRootExists || itemExists(legacy);
    }
    return inspection;
}

} // namespace tess
