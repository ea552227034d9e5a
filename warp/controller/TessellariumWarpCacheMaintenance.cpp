/*
 * Runs cache passes that turn idle local copies of warped files back into placeholders and store
 * edited ones remotely first. maintainMaterializedCache selects due records, takes the operation
 * gate and gives them one at a time to maintainCachedItem, which compares a snapshot of the source
 * with its manifest entry. A match is evicted; an edit is marked in the journal, uploaded by
 * writeBackCachedEdit, checkpointed, checked again and then evicted. The journal record is the
 * shared state, and a change found in it meanwhile defers the item. Coroutines keep a weak copy of
 * alive_ because their owner may go during a wait.
 */
#include "warp/controller/TessellariumWarpCacheMaintenance.h"
#include "core/TessellariumSystemReason.h"

#include "core/BackupEngineError.h"
#include "core/UUID.h"
#include "core/runtime/Cancellation.h"
#include "engine/payload/TessellariumPayloadStorageCodec.h"
#include "engine/restore/RestoreIntegrityChecks.h"
#include "platform/TimeSource.h"
#include "platform/base/AtomicFile.h"
#include "warp-shared/TessellariumWarpRootPaths.h"
#include "warp-shared/TessellariumWarpSharedLocations.h"
#include "warp-shared/TessellariumWarpSharedManifestIndexes.h"
#include "warp-shared/TessellariumWarpSharedManifestMirror.h"
#include "warp/controller/TessellariumWarpCacheAdoption.h"
#include "warp/controller/TessellariumWarpForegroundFailureStore.h"
#include "warp/controller/TessellariumWarpForgottenItemCue.h"
#include "warp/model/TessellariumWarpManifestCodec.h"
#include "warp/model/TessellariumWarpPathRules.h"
#include "warp/send/TessellariumWarpDurabilityWait.h"
#include "warp/send/TessellariumWarpSourceScan.h"

#include <algorithm>
#include <system_error>
#include <unistd.h>

namespace tess {

namespace {

using CacheOutcome = TessellariumWarpCacheMaintenance::Outcome;
using CacheSnapshot = TessellariumWarpCacheMaintenance::Snapshot;
using CachedRecord = TessellariumWarpSharedCachedItemRecord;

constexpr const char* kTitle = "Maintaining on-demand Zira files";
constexpr const char* kMarkerFileName = ".tessellarium-warped.json";

// An empty staging path counts as no queued edit, so it cannot be picked as an upload source.
bool hasQueuedEdit(const CachedRecord& record)
{
    return record.pendingWritebackFilePath && !record.pendingWritebackFilePath->empty();
}

// The cutoff itself is included: with an idle age of 3600 seconds, a copy cached exactly an hour
// ago is due. A queued edit or a pending checkpoint is due at any age, because its protection is
// unfinished.
bool isDue(const CachedRecord& record, std::chrono::system_clock::time_point cutoff)
{
    return record.cachedAt <= cutoff || hasQueuedEdit(record) || record.recoveryCheckpointPendingSince;
}

std::string lastComponent(const std::string& path)
{
    return std::filesystem::path(path).filename().string();
}

// Gathers key and stored size for the durability wait from files with a single payload of their
// own. Entries made of parts and hard links that point to a primary are left out. If two entries
// share a key, the later size stays.
std::map<std::string, std::int64_t> ownPayloadSizes(const TessellariumWarpManifest& manifest)
{
    std::map<std::string, std::int64_t> sizes;
    for (const auto& entry : manifest.entries)
        if (entry.kind == TessellariumWarpEntryKind::file && entry.payloadKey && entry.payloadParts.empty() &&
            !entry.hardLinkPrimaryPath)
            sizes[*entry.payloadKey] = entry.storedSize;
    return sizes;
}

// An item directly in the original folder has the manifest itself as parent; a deeper one has its
// folder's entry. With the original folder /a/b, /a/b/c.txt gives "manifest:" plus the warpID,
// while /a/b/d/c.txt gives the identifier for /a/b/d. Both sides are normalized first, so /a/./b
// compares equal to /a/b.
std::string parentItemIdentifier(const std::string& warpID, const std::string& relativePath,
                                 const std::string& originalFolder)
{
    const auto parent = std::filesystem::path(relativePath).parent_path().lexically_normal().string();
    if (parent.empty() || parent == "." || parent == "/" ||
        parent == std::filesystem::path(originalFolder).lexically_normal().string())
        return "manifest:" + warpID;
    return warpFileProviderEntryIdentifier(warpID, parent);
}

// Ends a frame that resumed after its owner went (CancellationError), before it touches the owner.
void requireOwner(const std::weak_ptr<bool>& alive)
{
    // The frame copied this weak pointer before its first wait, so the test reads nothing from the
    // object that may be gone.
    if (alive.expired())
        throw CancellationError();
}

std::string domainAndCode(const std::error_code& code)
{
    return std::string(code.category().name()) + " code " + std::to_string(code.value());
}

// Rethrows the stored error to learn its type. The std::system_error handler must stand before the
// one for std::exception, its base, or the code and path would be lost. A filesystem error adds
// its first path, and a nested system error adds one level of cause, as in "generic code 2;
// path=/a/b; underlying=generic code 5".
std::string warpCacheWritebackFailureDetail(const std::exception_ptr& error)
{
    try {
        std::rethrow_exception(error);
    } catch (const std::system_error& e) {
        auto detail = domainAndCode(e.code());
        if (const auto* file = dynamic_cast<const std::filesystem::filesystem_error*>(&e);
            file && !file->path1().empty())
            detail += "; path=" + file->path1().string();
        // The inner handlers keep a nested error of another type from escaping; it merely adds
        // nothing to the detail.
        if (const auto* nested = dynamic_cast<const std::nested_exception*>(&e);
            nested && nested->nested_ptr())
            try {
                std::rethrow_exception(nested->nested_ptr());
            } catch (const std::system_error& cause) {
                detail += "; underlying=" + domainAndCode(cause.code());
            } catch (...) {
            }
        return detail;
    } catch (const std::exception& e) {
        // The program's own errors have no error domain or number: their sentence stands for them.
        return e.what();
    } catch (...) {
        return "unknown error";
    }
}

} // namespace

// Builds the error and leaves throwing to the caller. The technical cause goes to the log alone,
// while the returned error names the step and the path. An empty `log` is skipped, and the error
// is still returned.
BackupEngineError
makeWarpCacheWritebackFailure(const std::string& step, const std::string& path,
                              const std::exception_ptr& error,
                              const std::function<void(const std::string&, const std::string&)>& log)
{
    if (log)
        log("error", "Zira cache writeback failed while " + step + " for " + path + ": " +
                         warpCacheWritebackFailureDetail(error));
    return BackupEngineError::stageFailed("Zira cache writeback", "Tessellarium could not finish " + step +
                                                                      " for " + path +
                                                                      ". The edited local file and the prior "
                                                                      "remote copy were preserved.");
}

// Device and inode are compared along with contents and metadata, so a file swapped for another
// with the same bytes counts as changed. Two different files with equal contents therefore do not
// pass, and callers that want equality of contents must compare size and digest themselves.
bool isSnapshotUnchanged(const CacheSnapshot& later, const CacheSnapshot& earlier)
{
    const auto& a = later.entry;
    const auto& b = earlier.entry;
    return later.status.deviceID == earlier.status.deviceID && later.status.inode == earlier.status.inode &&
           a.size == b.size && a.modificationTimeNanoseconds == b.modificationTimeNanoseconds &&
           a.ownerUserID == b.ownerUserID && a.ownerGroupID == b.ownerGroupID &&
           a.posixPermissions == b.posixPermissions && a.bsdFlags == b.bsdFlags &&
           a.contentChecksumSHA256 == b.contentChecksumSHA256 && a.extendedAttributes == b.extendedAttributes;
}

bool isStableCachedFileReading(const TessellariumWarpCachedFileReading& before,
                               const TessellariumWarpCachedFileReading& after)
{
    // The status change time is made equal in a copy, so the whole-status comparison ignores that
    // one field and still covers the others.
    auto afterAsBefore = after.status;
    afterAsBefore.statusChangeTimeNanoseconds = before.status.statusChangeTimeNanoseconds;
    return afterAsBefore == before.status && after.extendedAttributes == before.extendedAttributes &&
           after.aclText == before.aclText;
}

// Takes the digest between two looks at the file. If a write lands while the bytes are being
// hashed and alters the size or modification time, the looks disagree and the call throws instead
// of pairing a digest with the wrong metadata. The returned snapshot carries the second look's
// metadata, and callers keep it as the proof that later looks are held against.
CacheSnapshot captureStableCachedFileSnapshot(const std::filesystem::path& file,
                                              const TessellariumWarpManifest& manifest)
{
    using Profile = TessellariumLinuxMetadataProfile;
    const auto look = [&file] {
        TessellariumWarpCachedFileReading reading;
        reading.status = Profile::readItemStatus(file);
        auto attributes = Profile::readAttributeMetadata(file, true);
        reading.extendedAttributes = std::move(attributes.extendedAttributes);
        reading.aclText = std::move(attributes.aclText);
        return reading;
    };
    const auto before = look();
    // Refuses anything but a regular file before its contents are read.
    if (before.status.type != Profile::ObjectType::regularFile)
        throw BackupEngineError::stageFailed("Zira cache writeback",
                                             file.string() + " is no longer a regular file. The local item "
                                                             "was preserved.");
    const auto checksum = sha256HexOfFile(file);
    auto after = look();
    if (!isStableCachedFileReading(before, after))
        throw BackupEngineError::withText(BackupEngineError::Kind::fileChangedDuringBackup, file.string());
    CacheSnapshot snapshot;
    snapshot.entry = warpEntryOfItemReading(standardizedPath(file.string()), after.status,
                                            {std::move(after.extendedAttributes), std::move(after.aclText)},
                                            manifest.deviceID, manifest.warpID);
    snapshot.entry.contentChecksumSHA256 = checksum;
    snapshot.status = after.status;
    return snapshot;
}

TessellariumWarpCacheMaintenance::TessellariumWarpCacheMaintenance(Needs needs) : needs_(std::move(needs)) {}

void TessellariumWarpCacheMaintenance::log(const std::string& kind, const std::string& message) const
{
    if (needs_.log)
        needs_.log(kind, message);
}

// Changes a copy of the state and sets it back whole. `change` must not call setState itself: the
// outer set would then overwrite what the inner call stored.
void TessellariumWarpCacheMaintenance::setState(
    const std::function<void(TessellariumWarpRuntimeState&)>& change)
{
    auto state = needs_.runtimeState.get();
    change(state);
    needs_.runtimeState.set(std::move(state));
}

// The arguments are taken by value because callers pass temporaries, and the frame must keep them
// through the wait.
QCoro::Task<void>
TessellariumWarpCacheMaintenance::waitUntilDurable(std::map<std::string, std::int64_t> payloadSizes,
                                                   std::string manifestKey, std::string detail)
{
    setState([&](auto& state) {
        state.currentOperationTitle = "Securing Zira";
        state.currentOperationDetail = std::move(detail);
        state.presentationStage = TessellariumWarpPresentationStage::securingRemoteData;
    });
    // The wait is released after it ends, by then perhaps without its owner.
    std::function<void(const std::shared_ptr<TessellariumFirstResultTimeoutBox<void>>&)> release;
    if (needs_.releaseDurabilityWait)
        release = [alive = std::weak_ptr<bool>(alive_),
                   owned = needs_.releaseDurabilityWait](const auto& box) {
            // The callback holds its own copy of the release function; the test guards what that
            // function may reach in the departed owner.
            if (!alive.expired())
                owned(box);
        };
    auto waiting = waitForWarpDataDurability(
        {needs_.transfers.waitUntilDurable, needs_.holdDurabilityWait, std::move(release)},
        std::move(payloadSizes), std::move(manifestKey), {});
    co_await std::move(waiting);
}

// The text changes only while a cache maintenance operation is the active one, so another
// operation's text is not overwritten.
void TessellariumWarpCacheMaintenance::updateGateDetail(const std::string& detail,
                                                        std::optional<std::string> customerDetail)
{
    if (needs_.operationGate.state().activeKind == TessellariumOperationKind::warpCacheMaintenance)
        needs_.operationGate.updateOperationDetail(TessellariumOperationKind::warpCacheMaintenance, detail,
                                                   std::move(customerDetail));
}

// Reads the journal afresh and matches by id, not by content. A returned record may therefore
// differ from `key`; callers compare the two with == to notice a change made during a wait.
std::optional<CachedRecord> TessellariumWarpCacheMaintenance::journalRecord(const CachedRecord& key)
{
    for (const auto& record : loadWarpCachedItemRecords(needs_.warpRoot()))
        if (record.id() == key.id())
            return record;
    return std::nullopt;
}

// Runs one pass: adopt when filtered, select, sort, cut to the limit, take the gate, then handle
// the items in turn. A failed item is counted and described in the report, and the loop goes on to
// the next, so one unreadable file does not hold up the others.
QCoro::Task<TessellariumWarpCacheMaintenanceReport>
TessellariumWarpCacheMaintenance::maintainMaterializedCache(int limit, std::optional<std::string> warpID,
                                                            std::optional<std::string> relativePath,
                                                            bool isBackgroundMaintenance,
                                                            double idleAgeSeconds)
{
    const std::weak_ptr<bool> alive = alive_;
    // The gate is the program's and outlives this side: a pass whose owner went still gives it back.
    auto& gate = needs_.operationGate;
    // Asked before the journal is read or copies are adopted, so a throw here leaves both journal
    // and gate as they were.
    if (needs_.requireMaintenanceMayStart)
        needs_.requireMaintenanceMayStart(kTitle);
    const bool filtered = warpID || relativePath;
    const auto domainFolder = needs_.domainFolder ? needs_.domainFolder() : fileProviderDomainFolderURL();
    // A pass asked about a Zira or an item first takes up the copies the extension fetched without
    // recording them.
    if (filtered)
        (void)adoptUntrackedMaterializedItems(needs_.warpRoot(), domainFolder, limit, warpID, relativePath);
    std::vector<CachedRecord> records;
    try {
        records = loadWarpCachedItemRecords(needs_.warpRoot());
    } catch (...) {
        // An unreadable journal counts as empty; the pass can still retry the remembered
        // superseded payloads.
        records.clear();
    }
    // The idle age passes through a double duration, so fractions of a second count. An age of 0
    // makes a copy due as soon as it is recorded.
    const auto cutoff = now() - std::chrono::duration_cast<std::chrono::system_clock::duration>(
                                    std::chrono::duration<double>(idleAgeSeconds));
    std::vector<CachedRecord> due;
    for (const auto& record : records) {
        if ((warpID && record.warpID != *warpID) || (relativePath && record.relativePath != *relativePath))
            continue;
        // Asked about, a recent copy is due as soon as it differs from what is stored.
        if (isDue(record, cutoff) || (filtered && isCachedItemModified(record, relativePath.has_value(),
                                                                       needs_.warpRoot(), domainFolder)))
            due.push_back(record);
    }
    // Unfinished edits come first, then the oldest copies; equal ones keep the journal's order.
    // This must precede the cut to `limit`. With a limit of 2 and clean copies from 9:00 and 10:00
    // plus a queued edit from 11:00, the queued edit and the 9:00 copy are taken.
    std::stable_sort(due.begin(), due.end(), [](const CachedRecord& a, const CachedRecord& b) {
        const bool pendingA = hasQueuedEdit(a) || a.recoveryCheckpointPendingSince.has_value();
        const bool pendingB = hasQueuedEdit(b) || b.recoveryCheckpointPendingSince.has_value();
        if (pendingA != pendingB)
            return pendingA;
        return a.cachedAt < b.cachedAt;
    });
    // A limit of 0 or less leaves this list whole, although adoption records nothing for the same
    // value.
    if (limit > 0 && due.size() > static_cast<std::size_t>(limit))
        due.resize(static_cast<std::size_t>(limit));
    TessellariumWarpCacheMaintenanceReport report;
    // Counts the whole journal, including records the filter passed over.
    report.scannedRecordCount = static_cast<std::int64_t>(records.size());
    const bool retriesSuperseded = needs_.hasRememberedSupersededPayloads &&
                                   needs_.retryRememberedSupersededPayloads &&
                                   needs_.hasRememberedSupersededPayloads();
    // Returns before the gate and the runtime state are touched, so a pass with nothing to do does
    // not appear as an operation.
    if (due.empty() && !retriesSuperseded)
        co_return report;

    const auto count = static_cast<std::int64_t>(due.size());
    if (needs_.applyMaterializationState)
        needs_.applyMaterializationState();
    {
        auto checking = needs_.operationGate.ensureCanBeginWithNetworkCheck(
            TessellariumOperationKind::warpCacheMaintenance);
        co_await std::move(checking);
    }
    // The gate is not held yet, so the plain test is enough. After beginOperation the waits in
    // this method need requireOwnerHoldingGate, or an owner that goes away would leave the gate
    // taken.
    requireOwner(alive);
    // Asked after the network wait, because the backup may have moved on meanwhile and an earlier
    // answer could be out of date.
    ensureBackupUploadIsNotFinishing(needs_.backupActivity ? needs_.backupActivity()
                                                           : TessellariumWarpBackupActivity{},
                                     "updating warped file cache", false);
    TessellariumOperationKind held;
    {
        auto beginning = needs_.operationGate.beginOperation(
            TessellariumOperationKind::warpCacheMaintenance, "Checking cached warped files.",
            count > 0 ? "1 of " + std::to_string(count) + ": Updating local Zira files."
                      : std::string("Cleaning up replaced Zira data."),
            isBackgroundMaintenance, true);
        held = co_await std::move(beginning);
    }
    // Works through `gate`, a reference taken before the first wait, because needs_ goes with the
    // owner. It finishes the kind that beginOperation returned and then ends the frame.
    const auto requireOwnerHoldingGate = [&] {
        if (!alive.expired())
            return;
        gate.finish(held);
        throw CancellationError();
    };
    requireOwnerHoldingGate();
    // An edit counts by its pending size, other records by their cached size. Negative sizes
    // become 0 before the cast, since -1 as an unsigned number would swell the total.
    std::uint64_t totalBytes = 0;
    for (const auto& record : due)
        totalBytes += static_cast<std::uint64_t>(
            std::max<std::int64_t>(0, record.pendingWritebackSize.value_or(record.size)));
    setState([&](auto& state) {
        state.isMaintainingCache = true;
        state.currentOperationTitle = "Updating Zira cache";
        state.currentOperationDetail = "Checking cached warped files.";
        state.presentationStage = TessellariumWarpPresentationStage::cacheMaintenance;
        state.currentProgressFraction = 0.0;
        state.currentProcessedFileCount = 0;
        state.currentTotalFileCount = count;
        state.currentProcessedBytes = 0;
        state.currentTotalBytes = totalBytes;
    });
    report.dueRecordCount = count;
    for (std::int64_t i = 0; i < count; ++i) {
        const auto& record = due[static_cast<std::size_t>(i)];
        setState([&](auto& state) {
            state.currentProcessedFileCount = i;
            // The fraction counts files already finished: the third of four shows 2 / 4 = 0.5. The
            // full 1.0 is set after the loop.
            state.currentProgressFraction =
                static_cast<double>(i) / static_cast<double>(count < 2 ? 1 : count);
            state.currentOperationDetail = "Checking " + record.relativePath + ".";
        });
        updateGateDetail("Checking " + record.relativePath + ".",
                         std::to_string(i + 1) + " of " + std::to_string(count) + ": Updating " +
                             lastComponent(record.relativePath) + ".");
        // The error is kept here until the owner test has run, because reporting it uses the state
        // and the log of this object.
        std::exception_ptr failure;
        try {
            auto maintaining = maintainCachedItem(record);
            switch (co_await std::move(maintaining)) {
            case CacheOutcome::evictedClean:
                ++report.evictedCleanCount;
                break;
            case CacheOutcome::uploadedModified:
                ++report.uploadedModifiedCount;
                break;
            case CacheOutcome::deferredModified:
                ++report.deferredModifiedCount;
                break;
            case CacheOutcome::alreadyEvicted:
                ++report.alreadyEvictedCount;
                break;
            }
        } catch (...) {
            failure = std::current_exception();
        }
        requireOwnerHoldingGate();
        if (failure) {
            const auto description = warpErrorDescription(failure);
            ++report.failedCount;
            report.failureDescriptions.push_back(record.relativePath + ": " + description);
            setState([&](auto& state) { state.lastErrorDescription = description; });
            log("error", "Zira cache maintenance failed for " + record.relativePath + ": " + description);
        }
    }
    // Payloads earlier edits replaced, kept then because something still named them.
    if (retriesSuperseded) {
        std::exception_ptr failure;
        try {
            auto retrying = needs_.retryRememberedSupersededPayloads();
            co_await std::move(retrying);
        } catch (...) {
            failure = std::current_exception();
        }
        requireOwnerHoldingGate();
        if (failure)
            std::rethrow_exception(failure);
    }
    std::string joined;
    for (const auto& description : report.failureDescriptions)
        joined += (joined.empty() ? "" : "; ") + description;
    // Failures are joined as "/a/x: reason; /a/y: reason". When no item failed, the latest
    // foreground failure is shown again, so a successful pass does not wipe it from view.
    setState([&](auto& state) {
        state.currentProcessedFileCount = count;
        state.currentProgressFraction = 1.0;
        state.lastErrorDescription = !joined.empty() ? std::optional(joined)
                                     : needs_.latestForegroundFailureDescription
                                         ? needs_.latestForegroundFailureDescription()
                                         : std::nullopt;
    });
    log("action", "Zira cache maintenance evicted " + std::to_string(report.evictedCleanCount) +
                      " clean file(s), wrote back and evicted " +
                      std::to_string(report.uploadedModifiedCount) + " modified file(s), preserved " +
                      std::to_string(report.deferredModifiedCount) +
                      " newer local edit(s) for another pass, and found " +
                      std::to_string(report.alreadyEvictedCount) + " already evicted file(s).");
    // The idle state is set before the gate is finished. The other way round, an operation that
    // starts as the gate opens could have its own state overwritten by this one.
    setState([](auto& state) {
        state.isMaintainingCache = false;
        presentIdleWarpOperation(state);
        state.currentTransferSpeedUpdatedAt.reset();
        state.currentTransferSpeedBytesPerSecond = 0;
    });
    needs_.operationGate.finish(held);
    co_return report;
}

// Settles one record. The source is chosen and snapshotted; if it matches the manifest entry it is
// evicted, otherwise it is written back first. The order of a write-back matters: mark, upload and
// publish, checkpoint, look again, evict, forget the record, and last remove the staging file and
// the replaced payloads. A stop at an earlier point thus leaves the journal record in place for
// another pass to pick up.
QCoro::Task<CacheOutcome> TessellariumWarpCacheMaintenance::maintainCachedItem(CachedRecord listed)
{
    const std::weak_ptr<bool> alive = alive_;
    const auto root = needs_.warpRoot();
    // The extension may have changed the record since the pass listed it.
    std::optional<CachedRecord> current;
    // If the journal cannot be read or no longer holds the record, the listed one is used. Clean
    // eviction still requires a stored record equal to it further down.
    try {
        current = journalRecord(listed);
    } catch (...) {
    }
    auto record = current.value_or(listed);
    const auto shared = loadSharedManifest(record.warpID, root);
    // Without a manifest mirror, only a destroyed-manifest record for the same warpID shows that
    // the cached record is stale and may go. Otherwise the item cannot be judged, so it is kept
    // and an error is raised.
    if (!shared) {
        for (const auto& tombstone : loadDestroyedManifestRecords(root))
            if (tombstone.warpID == record.warpID) {
                (void)removeWarpCachedItemRecordIfUnchanged(record, root);
                co_return CacheOutcome::alreadyEvicted;
            }
        throw BackupEngineError::stageFailed("Zira cache safety",
                                             "The local Zira manifest mirror is missing. "
                                             "Tessellarium preserved the cached item and its "
                                             "writeback journal.");
    }
    auto loading = needs_.loadWarpManifest(shared->manifestKey);
    const auto manifest = co_await std::move(loading);
    requireOwner(alive);
    const auto path = record.relativePath;

    // Without a file entry there is nothing to compare the local bytes with, so the item is
    // neither evicted nor uploaded.
    const auto found = std::find_if(manifest.entries.begin(), manifest.entries.end(),
                                    [&](const auto& e) { return e.relativePath == path; });
    if (found == manifest.entries.end() || found->kind != TessellariumWarpEntryKind::file)
        throw BackupEngineError::stageFailed("Zira cache safety",
                                             "A cached Zira item is absent from its immutable "
                                             "manifest. Tessellarium preserved the item and "
                                             "stopped maintenance.");
    const auto entry = *found;

    // Edit recovery: an upload that may have happened without the checkpoint that protects it.
    if (record.recoveryCheckpointPendingSince) {
        {
            // Repeats the tail of an interrupted write-back: confirm durability, write mirror and
            // marker, checkpoint, clear the mark. If the upload never took place, the loaded
            // manifest is still the old one, and the comparison below finds the edit again.
            auto waiting = waitUntilDurable(ownPayloadSizes(manifest), manifest.manifestKey,
                                            "Reconfirming durable storage for edited " + path + ".");
            co_await std::move(waiting);
        }
        requireOwner(alive);
        needs_.persistManifestMirror(manifest);
        persistSamePlaceMarker(manifest);
        auto protecting = checkpointAndClearMark(record);
        const auto cleared = co_await std::move(protecting);
        requireOwner(alive);
        if (!cleared)
            co_return CacheOutcome::deferredModified;
        // The cleared record replaces the old one, because later equality tests compare against
        // what the journal now holds.
        record = *cleared;
    }

    const auto domainFolder = needs_.domainFolder ? needs_.domainFolder() : fileProviderDomainFolderURL();
    const auto itemURL = fileProviderDomainItemURL(path, domainFolder);
    const auto samePlace = samePlaceLocalFile(record.relativePath, manifest.originalFolderPath);

    // The source whose bytes are inspected and, when edited, uploaded.
    std::filesystem::path source;
    // Sources in order of precedence: the staged edit, the real file at the item's own place, the
    // domain's copy. A missing staged edit is an error and does not fall through, since the other
    // two may hold older bytes that would pass for a clean copy.
    const bool queued = hasQueuedEdit(record);
    if (queued) {
        source = std::filesystem::path(*record.pendingWritebackFilePath).lexically_normal();
        struct stat status {};
        if (::lstat(source.c_str(), &status) != 0)
            throw BackupEngineError::stageFailed(
                "Zira edit recovery", "A queued local edit for " + path +
                                          " is missing from its protected staging path. Tessellarium "
                                          "preserved the journal and remote copy for repair.");
    } else if (samePlace) {
        source = *samePlace;
    } else {
        struct stat status {};
        if (::lstat(itemURL.c_str(), &status) != 0) {
            (void)forgetCachedItem(listed, manifest);
            co_return CacheOutcome::alreadyEvicted;
        }
        // Reading a dataless copy would fetch it: its blocks are asked first.
        if (status.st_blocks <= 0) {
            (void)forgetCachedItem(record, manifest);
            co_return CacheOutcome::alreadyEvicted;
        }
        source = itemURL;
    }

    auto first = captureStableCachedFileSnapshot(source, manifest);
    // Captures `first` by reference, so a second call judges the snapshot taken after the domain
    // was asked for newer contents. An entry without a digest cannot match, and its file therefore
    // takes the write-back path.
    const auto matchesEntry = [&] {
        return first.entry.size == entry.size && entry.contentChecksumSHA256 &&
               entry.contentChecksumSHA256 == first.entry.contentChecksumSHA256;
    };
    // The domain's copy was changed: the domain is asked for its newest contents before they are read.
    if (!queued && !samePlace && !matchesEntry() && needs_.requestFileProviderContentModification) {
        setState(
            [&](auto& state) { state.currentOperationDetail = "Reading local edits from " + path + "."; });
        updateGateDetail("Reading local edits from " + path + ".");
        auto requesting = needs_.requestFileProviderContentModification(
            warpFileProviderEntryIdentifier(record.warpID, path));
        co_await std::move(requesting);
        // The earlier snapshot describes bytes that the request may have replaced, so it must not
        // be used for the upload or for later comparisons.
        first = captureStableCachedFileSnapshot(source, manifest);
    }
    // The staged file must have the size and digest the journal recorded for it. A record that
    // lacks either value fails as well, because an empty optional differs from a present value.
    if (queued && (record.pendingWritebackSize != first.entry.size ||
                   record.pendingWritebackChecksumSHA256 != first.entry.contentChecksumSHA256))
        throw BackupEngineError::stageFailed(
            "Zira edit recovery", "The queued local edit for " + path +
                                      " no longer matches its durable journal. Tessellarium preserved "
                                      "every available copy for repair.");

    // A queued edit is not treated as clean even when its bytes equal the entry, so it goes
    // through the write-back path, which also removes its staging file.
    const bool clean = !queued && matchesEntry();
    if (clean) {
        // Two looks for two kinds of change: the second snapshot catches a write to the file, and
        // the journal comparison catches a record altered or removed since it was read. Either one
        // defers the item before anything is evicted.
        const auto second = captureStableCachedFileSnapshot(source, manifest);
        if (!isSnapshotUnchanged(second, first))
            co_return CacheOutcome::deferredModified;
        const auto stored = journalRecord(record);
        if (!stored || !(*stored == record))
            co_return CacheOutcome::deferredModified;
        // When a real file exists at the item's place it is also the source here, so `first`
        // describes the file about to be replaced.
        const auto samePlaceSnapshot = samePlace ? std::optional(first) : std::nullopt;
        {
            // The domain's copy goes first, then the real file becomes a link, and the record is
            // dropped last. If an earlier step throws, the journal still names the item.
            auto evicting = evict(record, manifest);
            co_await std::move(evicting);
        }
        requireOwner(alive);
        replaceSamePlaceCopyWithRemotePlaceholder(entry, manifest, samePlace, samePlaceSnapshot);
        co_return forgetCachedItem(record, manifest) ? CacheOutcome::evictedClean
                                                     : CacheOutcome::deferredModified;
    }

    // Write-back: marked before the upload, cleared only after the checkpoint that protects it.
    const auto marked = updateWarpCachedItemRecords(record, now(), root);
    // Nothing has been uploaded at this point, so deferring leaves the remote side as it was. Once
    // the mark is set, isDue takes the record at any age and the recovery branch above handles it.
    if (!marked)
        co_return CacheOutcome::deferredModified;
    record = *marked;
    auto storing = writeBackCachedEdit(manifest, entry, source, first, queued);
    const auto publication = co_await std::move(storing);
    requireOwner(alive);
    {
        auto protecting = checkpointAndClearMark(record);
        const auto cleared = co_await std::move(protecting);
        requireOwner(alive);
        if (!cleared)
            co_return CacheOutcome::deferredModified;
        record = *cleared;
    }

    // Being unable to look again counts as a newer edit, because eviction needs proof that the
    // local bytes are the stored ones. The uploaded generation stays published either way, and the
    // local file waits for another pass.
    const auto newerLocal = [&] {
        try {
            const auto again = captureStableCachedFileSnapshot(source, manifest);
            const auto stored = journalRecord(record);
            return !isSnapshotUnchanged(again, first) || !stored || !(*stored == record);
        } catch (...) {
            return true;
        }
    }();
    if (newerLocal) {
        log("action",
            "A newer local edit appeared while " + path +
                " was being stored. The newer bytes remain local and are queued for the next durable "
                "writeback.");
        co_return CacheOutcome::deferredModified;
    }
    std::optional<CacheSnapshot> samePlaceSnapshot;
    if (samePlace) {
        if (*samePlace == source) {
            samePlaceSnapshot = first;
        } else {
            // With a queued edit, the staging file and the file at the item's place are two files
            // with different inodes, so isSnapshotUnchanged would fail even for equal contents.
            // Size and digest are compared instead. The snapshot of the file in place is then
            // kept, since the replacement checks that very file.
            const auto there = captureStableCachedFileSnapshot(*samePlace, manifest);
            if (there.entry.size != first.entry.size ||
                there.entry.contentChecksumSHA256 != first.entry.contentChecksumSHA256) {
                log("action", "A newer same-place edit appeared while " + path +
                                  " was being stored. It remains local for the next durable writeback.");
                co_return CacheOutcome::deferredModified;
            }
            samePlaceSnapshot = there;
        }
    }
    {
        auto evicting = evict(record, publication.manifest);
        co_await std::move(evicting);
    }
    requireOwner(alive);
    replaceSamePlaceCopyWithRemotePlaceholder(publication.entry, publication.manifest, samePlace,
                                              samePlaceSnapshot);
    if (!forgetCachedItem(record, publication.manifest))
        co_return CacheOutcome::deferredModified;
    // Removed only after the record is gone. While a record still names this path, a missing file
    // would make the next pass fail as a lost edit. A failed removal is ignored, as the bytes are
    // already stored.
    if (queued) {
        std::error_code ignored;
        std::filesystem::remove(*record.pendingWritebackFilePath, ignored);
    }
    // Reached after the new generation is durable and checkpointed. When no remover is supplied,
    // the keys are written to the log and the old payloads stay.
    if (needs_.removeSupersededPayloads) {
        auto removing = needs_.removeSupersededPayloads(publication.obsoletePayloadKeys, lastComponent(path));
        co_await std::move(removing);
    } else {
        for (const auto& key : publication.obsoletePayloadKeys)
            log("action", "Kept the superseded Zira payload " + key + " of " + path + ".");
    }
    co_return CacheOutcome::uploadedModified;
}

// The checkpoint comes before the mark is cleared. In the reverse order, a stop between the two
// would leave an upload without its checkpoint and nothing in the journal to show it. If the
// checkpoint throws, the mark stays. An empty result tells the caller to defer the item.
QCoro::Task<std::optional<CachedRecord>>
TessellariumWarpCacheMaintenance::checkpointAndClearMark(CachedRecord record)
{
    const std::weak_ptr<bool> alive = alive_;
    const auto path = record.relativePath;
    if (needs_.createRecoveryCheckpoint) {
        const auto total = needs_.redundancyTotalShards ? needs_.redundancyTotalShards() : 15;
        auto checkpointing = needs_.createRecoveryCheckpoint("edited Zira file " + path, 10, total, {});
        co_await std::move(checkpointing);
        requireOwner(alive);
    }
    try {
        co_return clearWarpCachedItemRecoveryCheckpointPending(record, needs_.warpRoot());
    } catch (...) {
        throw makeWarpCacheWritebackFailure("clearing the completed recovery-checkpoint prerequisite", path,
                                            std::current_exception(), needs_.log);
    }
}

// Both parameters are references held across a wait, so the caller must keep them alive until the
// task ends; maintainCachedItem awaits it with values from its own frame. A missing evictor
// throws, which keeps the caller from forgetting a copy that is still there.
QCoro::Task<void> TessellariumWarpCacheMaintenance::evict(const CachedRecord& record,
                                                          const TessellariumWarpManifest& manifest)
{
    if (!needs_.evictCachedWarpItem)
        throw BackupEngineError::stageFailed("Zira cache",
                                             "File Provider manager is unavailable for cache eviction.");
    auto evicting = needs_.evictCachedWarpItem(
        record.warpID, record.relativePath,
        parentItemIdentifier(record.warpID, record.relativePath, manifest.originalFolderPath));
    co_await std::move(evicting);
}

// Removing the record decides the result: if it fails, no cue or notice is sent. The notices come
// after the removal, so a listener that looks again finds the journal already updated.
bool TessellariumWarpCacheMaintenance::forgetCachedItem(const CachedRecord& record,
                                                        const TessellariumWarpManifest& manifest)
{
    if (!removeWarpCachedItemRecordIfUnchanged(record, needs_.warpRoot()))
        return false;
    applyForgottenWarpItemCue(record, manifest, needs_.warpRoot());
    if (needs_.notifyFileSystemChanged)
        needs_.notifyFileSystemChanged(
            canonicalWarpEntryPath(record.relativePath, manifest.originalFolderPath));
    if (needs_.signalFileProviderEnumerators)
        needs_.signalFileProviderEnumerators({});
    return true;
}

// Refreshes the marker in the original folder but does not create one. A marker that is absent,
// cannot be decoded or belongs to another warpID is left as it is and raises no error.
void TessellariumWarpCacheMaintenance::persistSamePlaceMarker(const TessellariumWarpManifest& manifest)
{
    // The paths are checked before the original folder is used to build the path to be written.
    manifest.validateAbsolutePaths();
    const auto marker =
        (std::filesystem::path(manifest.originalFolderPath) / kMarkerFileName).lexically_normal();
    struct stat status {};
    if (::lstat(marker.c_str(), &status) != 0)
        return;
    TessellariumWarpManifest present;
    try {
        present = decodeWarpManifestJSON(readWholeFileBytes(marker));
    } catch (...) {
        return;
    }
    if (present.warpID != manifest.warpID)
        return;
    writeWarpManifestFileVerified(marker, manifest, "Zira marker",
                                  "The same-place Zira marker did not persist exactly. Remote data and the "
                                  "local mirror were preserved.",
                                  "The saved same-place Zira marker no longer identifies the expected Zira. "
                                  "Remote data was preserved.");
}

// Swaps the real file for a link into the domain. The link is made under another name and then
// renamed over the file, so the item's path does not stand empty in between. Without a file at
// that place there is nothing to do; a file without a proven snapshot is an error, because its
// bytes may exist nowhere else.
void TessellariumWarpCacheMaintenance::replaceSamePlaceCopyWithRemotePlaceholder(
    const TessellariumWarpEntry& entry, const TessellariumWarpManifest& manifest,
    const std::optional<std::filesystem::path>& samePlace, const std::optional<CacheSnapshot>& expected)
{
    if (!samePlace)
        return;
    if (!expected)
        throw BackupEngineError::stageFailed(
            "Zira cache eviction", "The same-place local file could not be proven to match the durable "
                                   "Zira payload. It was preserved.");
    const auto domainFolder = needs_.domainFolder ? needs_.domainFolder() : fileProviderDomainFolderURL();
    const auto target = fileProviderDomainItemURL(manifest.originalFolderPath, domainFolder) /
                        relativePathWithinWarpRoot(entry.relativePath, manifest.originalFolderPath);
    // For /a/b/c.txt this gives /a/b/.c.txt.tessellarium-remote- plus a UUID. It lies in the same
    // folder because a rename cannot cross file systems, and the random part avoids a clash with a
    // leftover link.
    const auto staging = samePlace->parent_path() / ("." + samePlace->filename().string() +
                                                     ".tessellarium-remote-" + UUID::random().uuidString());
    std::error_code error;
    std::filesystem::create_symlink(target.lexically_normal(), staging, error);
    if (error)
        throw BackupEngineError::stageFailed("Zira marker", "Could not create Tessellarium placeholder for " +
                                                                entry.relativePath + ": " +
                                                                systemReasonText(error));
    // The copy is replaced only while it still holds what was proven stored.
    try {
        // Looks again just before the rename, because waits may lie between the expected snapshot
        // and this point. Inode and metadata must agree too, so a file put there meanwhile stays.
        const auto now = captureStableCachedFileSnapshot(*samePlace, manifest);
        if (!isSnapshotUnchanged(now, *expected))
            throw BackupEngineError::withText(BackupEngineError::Kind::fileChangedDuringBackup,
                                              entry.relativePath);
        std::filesystem::rename(staging, *samePlace);
    } catch (...) {
        // Removes the unused link and passes the first error on; a failure of this removal does
        // not replace it.
        std::filesystem::remove(staging, error);
        throw;
    }
}

// Stores the edit as a new payload generation and returns the new manifest, its entry and the keys
// that entry no longer uses. It neither evicts nor deletes old payloads; the caller does that
// after its own checks. Because the upload takes a new key, the former payload and manifest are
// still there when a step before publishing fails. The arguments are values, so the frame keeps
// them through its waits.
QCoro::Task<TessellariumWarpCacheMaintenance::Publication>
TessellariumWarpCacheMaintenance::writeBackCachedEdit(TessellariumWarpManifest manifest,
                                                      TessellariumWarpEntry entry,
                                                      std::filesystem::path source, CacheSnapshot snapshot,
                                                      bool isQueuedEdit)
{
    const std::weak_ptr<bool> alive = alive_;
    const auto path = entry.relativePath;
    const auto total = needs_.redundancyTotalShards ? needs_.redundancyTotalShards() : 15;
    // The upload's retries go on in this frame's own copies, whether or not its owner stays.
    const auto transfers = needs_.transfers;
    const auto logLine = needs_.log;
    setState([&](auto& state) {
        state.currentOperationTitle = "Updating Zira cache";
        state.currentOperationDetail = "Uploading edited " + path + ".";
        state.presentationStage = TessellariumWarpPresentationStage::cacheMaintenance;
        state.currentWarpID = manifest.warpID;
        state.currentManifestKey = manifest.manifestKey;
    });
    updateGateDetail("Uploading edited " + path + ".");
    // Computed once and used for the upload, the new entry, the durability wait and the filter on
    // obsolete keys. These four must agree, or the manifest would name an object that was not the
    // one stored and confirmed.
    const auto key = warpWritebackPayloadObjectKey(manifest.deviceID, manifest.warpID, path, now());
    const auto temporary = sharedWarpItemURL(sharedWarpNames::temporaryDownloadsFolder, needs_.warpRoot());
    const auto copy = temporary / ("upload-" + UUID::random().lowercaseUUIDString());
    std::error_code ignored;
    // The upload reads a private copy, proved to hold the bytes the snapshot saw.
    try {
        std::filesystem::create_directories(temporary);
        // Mode 0600 limits the copy to its owner while it lies in the temporary folder.
        copyFileAtomically(source, copy, 0600);
        // The source may have changed between the snapshot and the copy. Comparing digests here
        // keeps the uploaded bytes in step with the size and digest written to the new entry, and
        // a retry reads the same bytes again.
        if (sha256HexOfFile(copy) != snapshot.entry.contentChecksumSHA256.value_or(""))
            throw BackupEngineError::withText(BackupEngineError::Kind::fileChangedDuringBackup, path);
    } catch (...) {
        std::filesystem::remove(copy, ignored);
        throw makeWarpCacheWritebackFailure("creating an immutable local snapshot", path,
                                            std::current_exception(), needs_.log);
    }
    TessellariumPayloadStorageCodec::PreparedPayload prepared;
    try {
        prepared = TessellariumPayloadStorageCodec::preparePayload(copy, snapshot.entry.size);
    } catch (...) {
        // Preparation gave back nothing yet, so the private copy is what remains to be removed
        // here.
        std::filesystem::remove(copy, ignored);
        throw makeWarpCacheWritebackFailure("preparing the immutable payload", path, std::current_exception(),
                                            needs_.log);
    }
    // Touches only locals of this frame, so it can run even after the owner has gone.
    const auto cleanUp = [&] {
        prepared.removeTemporaryFiles();
        std::filesystem::remove(copy, ignored);
    };
    // Names the phase in progress. The shared error handling below puts it into the message, so a
    // new phase has to set it before its first call that can fail.
    std::string step;
    std::exception_ptr failure;
    TessellariumWarpManifest replacement;
    TessellariumWarpEntry updated;
    try {
        step = "uploading the append-only payload generation";
        TessellariumWarpSendTransfers::Progress progress = [this, alive](std::int64_t sent,
                                                                         std::int64_t expected,
                                                                         double speed) {
            // Tested before setState, since the callback holds a bare `this` and a transfer may
            // report after the owner has gone. Reports without a positive expected size are
            // dropped.
            if (expected <= 0 || alive.expired())
                return;
            setState([&](auto& state) {
                state.currentProcessedBytes = static_cast<std::uint64_t>(std::max<std::int64_t>(0, sent));
                // A speed is shown only once one was measured.
                if (speed > 0) {
                    state.currentTransferSpeedBytesPerSecond = speed;
                    state.currentTransferSpeedUpdatedAt = now();
                }
            });
        };
        TessellariumWarpUploadRetryNeeds retry;
        if (logLine)
            retry.log = [alive, logLine](const std::string& kind, const std::string& message) {
                if (!alive.expired())
                    logLine(kind, message);
            };
        TessellariumWarpPayloadUploadResult uploaded;
        {
            auto uploading =
                uploadWarpPayloadWithRetries(transfers, std::move(retry), prepared.uploadURL, key,
                                             prepared.storedSize, path, true, total, progress, {});
            uploaded = co_await std::move(uploading);
        }
        requireOwner(alive);
        // The new generation: the edited bytes with their metadata. A queued edit's copy is the
        // extension's file, so its owner, mode and attributes are the item's own.
        updated = entry;
        updated.size = snapshot.entry.size;
        updated.modificationTimeNanoseconds = snapshot.entry.modificationTimeNanoseconds;
        updated.statusChangeTimeNanoseconds = snapshot.entry.statusChangeTimeNanoseconds;
        if (!isQueuedEdit) {
            updated.ownerUserID = snapshot.entry.ownerUserID;
            updated.ownerGroupID = snapshot.entry.ownerGroupID;
            updated.posixPermissions = snapshot.entry.posixPermissions;
            updated.bsdFlags = snapshot.entry.bsdFlags;
            updated.extendedAttributes = snapshot.entry.extendedAttributes;
            updated.aclText = snapshot.entry.aclText;
        }
        updated.hasModificationTimeMetadata = updated.hasOwnershipMetadata =
            updated.hasPOSIXPermissionsMetadata = updated.hasBSDFlagsMetadata =
                updated.hasExtendedAttributesMetadata = updated.hasACLMetadata = true;
        updated.contentChecksumSHA256 = snapshot.entry.contentChecksumSHA256;
        updated.payloadKey = key;
        // The new generation is one object under payloadKey, so part records of the old one must
        // not remain beside it.
        updated.payloadParts.clear();
        updated.uploadStrategy = "cache-writeback-" + uploaded.strategy;
        updated.multipartPartCount = uploaded.multipartPartCount;
        updated.multipartPartSizeBytes = uploaded.multipartPartSizeBytes;
        updated.payloadEncoding = prepared.encoding;
        // The length of the prepared upload, which may differ from `size`, the length of the file
        // itself. The durability wait below is given this value.
        updated.storedSize = prepared.storedSize;
        updated.sparseExtents = prepared.sparseExtents;
        // The edited item now has a payload of its own. With a primary path left in place,
        // ownPayloadSizes would skip the entry and a later recovery would not wait for its
        // payload.
        updated.hardLinkIdentity.reset();
        updated.hardLinkPrimaryPath.reset();
        replacement = manifest.replacingEntry(updated, now());

        step = "publishing the replacement manifest";
        {
            // The manifest follows the payload upload, so it is not published naming an object
            // that has yet to be sent.
            auto uploading = uploadWarpManifest(transfers, replacement, true, total, {});
            co_await std::move(uploading);
        }
        requireOwner(alive);
        step = "confirming remote durability";
        {
            // Only the new payload is listed, because the edit changes no other entry's payload;
            // the replacement manifest is awaited by its own key.
            auto waiting = waitUntilDurable({{key, prepared.storedSize}}, replacement.manifestKey,
                                            "Waiting for Ziz3 Oreve to finish storing edited " + path + ".");
            co_await std::move(waiting);
        }
        requireOwner(alive);
        step = "committing the verified local manifest view";
        // Local views change only after the wait has confirmed the remote data. Earlier, a failed
        // wait would leave the mirror describing a generation that was not confirmed.
        needs_.persistManifestMirror(replacement);
        persistSamePlaceMarker(replacement);
    } catch (...) {
        failure = std::current_exception();
    }
    // Temporary files go first, so they are removed even when the owner has gone. The owner test
    // then ends such a frame with CancellationError before needs_ is read for the log.
    if (failure) {
        cleanUp();
        requireOwner(alive);
        throw makeWarpCacheWritebackFailure(step, path, failure, needs_.log);
    }
    if (needs_.signalFileProviderEnumerators)
        needs_.signalFileProviderEnumerators({});
    Publication publication{replacement, updated, {}};
    // Lists the old entry's payloads as candidates for removal. Parts from another namespace are
    // left out because they are not this cache's to remove, and the new key is excluded so that
    // the payload just stored cannot be listed.
    for (const auto& part : entry.effectivePayloadParts())
        if ((!part.payloadNamespace || *part.payloadNamespace == TessellariumPayloadNamespace::warp) &&
            part.key != key)
            publication.obsoletePayloadKeys.push_back(part.key);
    log("action", "Stored an edited Zira file generation for " + path +
                      ". Local eviction will proceed only if the item has not changed again.");
    cleanUp();
    co_return publication;
}

} // namespace tess
