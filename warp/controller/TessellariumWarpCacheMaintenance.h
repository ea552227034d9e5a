#pragma once

#include "core/BackupEngineError.h"
#include "core/TessellariumOperationGate.h"
#include "core/runtime/Published.h"
#include "engine/metadata/TessellariumLinuxMetadataProfile.h"
#include "warp-shared/TessellariumWarpCachedItemsJournal.h"
#include "warp/model/TessellariumWarpManifest.h"
#include "warp/model/TessellariumWarpRuntimeState.h"
#include "warp/model/TessellariumWarpTryLaterErrors.h"
#include "warp/send/TessellariumWarpSendPipeline.h"

#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include <qcoro/qcorotask.h>

namespace tess {

// The cache pass over the items the on-demand files domain holds locally: a clean copy is evicted so the
// item is remote only again; an edit (queued by the extension, or made to the domain's copy or to a real
// file at the item's own place) is stored as a new payload generation, published in a replacement
// manifest behind a recovery checkpoint, and then evicted. A write-back in flight is marked in its
// journal record before the upload and cleared only after the checkpoint, so a pass after a crash
// confirms durability, rewrites the mirror and the marker and takes the checkpoint before anything
// else. Every change of the journal is a compare-and-set, so an edit queued meanwhile is never lost.
// Main thread only.
class TessellariumWarpCacheMaintenance {
public:
    enum class Outcome : std::uint8_t {
        evictedClean = 0,
        uploadedModified = 1,
        deferredModified = 2,
        alreadyEvicted = 3
    };

    struct Needs {
        Published<TessellariumWarpRuntimeState>& runtimeState;
        TessellariumOperationGate& operationGate;
        std::function<std::filesystem::path()> warpRoot;
        // Where the domain shows warped items.
        std::function<std::filesystem::path()> domainFolder;
        // Throws while the owner freeze, an unreconciled local change or the engine's persisted state
        // forbids the maintenance of the title.
        std::function<void(const std::string& title)> requireMaintenanceMayStart;
        std::function<TessellariumWarpBackupActivity()> backupActivity;
        std::function<void()> applyMaterializationState;
        std::function<QCoro::Task<TessellariumWarpManifest>(std::string manifestKey)> loadWarpManifest;
        TessellariumWarpSendTransfers transfers;
        // Where the wait for the network's confirmation is kept while it runs (see
        // TessellariumWarpDurabilityWait).
        std::function<void(std::shared_ptr<TessellariumFirstResultTimeoutBox<void>>)> holdDurabilityWait;
        std::function<void(const std::shared_ptr<TessellariumFirstResultTimeoutBox<void>>&)>
            releaseDurabilityWait;
        std::function<void(const TessellariumWarpManifest&)> persistManifestMirror;
        std::function<QCoro::Task<void>(std::string reason, std::int64_t minShards, std::int64_t totalShards,
                                        std::stop_token)>
            createRecoveryCheckpoint;
        std::function<std::int64_t()> redundancyTotalShards;
        // Drops the domain's local copy of one item (warpID, path, identifier of the container showing it).
        std::function<QCoro::Task<void>(std::string, std::string, std::string)> evictCachedWarpItem;
        // Asks the domain for the newest contents of one item (its identifier) before its edited copy is
        // read; returns within 3 s and never fails. None: the copy is read as it is.
        std::function<QCoro::Task<void>(std::string)> requestFileProviderContentModification;
        std::function<void(const std::vector<std::string>&)> signalFileProviderEnumerators;
        std::function<std::optional<std::string>()> latestForegroundFailureDescription;
        std::function<void(const std::filesystem::path&)> notifyFileSystemChanged;
        std::function<void(const std::string& kind, const std::string& message)> log;
        // Deletes the payloads an edit's new generation replaced once nothing names them (the keys and
        // the edited file's name); none keeps them.
        std::function<QCoro::Task<void>(std::vector<std::string> keys, std::string fileName)>
            removeSupersededPayloads;
        // Superseded payloads an earlier pass had to keep, and their next try (never throws).
        std::function<bool()> hasRememberedSupersededPayloads;
        std::function<QCoro::Task<void>()> retryRememberedSupersededPayloads;
    };

    explicit TessellariumWarpCacheMaintenance(Needs needs);

    // The due records (older than the idle age, or with an edit queued or in flight, those first, then
    // oldest first; `limit` of them when above 0), each visited once under the gate's
    // warpCacheMaintenance. A record's failure is counted, logged and reported; the rest go on.
    QCoro::Task<TessellariumWarpCacheMaintenanceReport>
    maintainMaterializedCache(int limit, std::optional<std::string> warpID,
                              std::optional<std::string> relativePath, bool isBackgroundMaintenance,
                              double idleAgeSeconds);

    // What a pass does for one record.
    QCoro::Task<Outcome> maintainCachedItem(TessellariumWarpSharedCachedItemRecord listed);

    // A file read while nothing changed it: its metadata and checksum as an entry would hold them, and
    // where it lives.
    struct Snapshot {
        TessellariumWarpEntry entry;
        TessellariumLinuxMetadataProfile::ItemStatus status;
    };

private:
    struct Publication {
        TessellariumWarpManifest manifest;
        TessellariumWarpEntry entry;
        std::vector<std::string> obsoletePayloadKeys;
    };

    QCoro::Task<Publication> writeBackCachedEdit(TessellariumWarpManifest manifest,
                                                 TessellariumWarpEntry entry, std::filesystem::path source,
                                                 Snapshot snapshot, bool isQueuedEdit);
    // The recovery checkpoint that protects an edit, then its in-flight mark cleared; none when the
    // record changed meanwhile.
    QCoro::Task<std::optional<TessellariumWarpSharedCachedItemRecord>>
    checkpointAndClearMark(TessellariumWarpSharedCachedItemRecord record);
    QCoro::Task<void> evict(const TessellariumWarpSharedCachedItemRecord& record,
                            const TessellariumWarpManifest& manifest);
    bool forgetCachedItem(const TessellariumWarpSharedCachedItemRecord& record,
                          const TessellariumWarpManifest& manifest);
    void persistSamePlaceMarker(const TessellariumWarpManifest& manifest);
    void replaceSamePlaceCopyWithRemotePlaceholder(const TessellariumWarpEntry& entry,
                                                   const TessellariumWarpManifest& manifest,
                                                   const std::optional<std::filesystem::path>& samePlace,
                                                   const std::optional<Snapshot>& expected);
    std::optional<TessellariumWarpSharedCachedItemRecord>
    journalRecord(const TessellariumWarpSharedCachedItemRecord& key);
    void setState(const std::function<void(TessellariumWarpRuntimeState&)>& change);
    // The network's confirmation that an edit's objects are durable, shown as a warp shows it, within
    // its deadline and ended at once by pausing internet use.
    QCoro::Task<void> waitUntilDurable(std::map<std::string, std::int64_t> payloadSizes,
                                       std::string manifestKey, std::string detail);
    void updateGateDetail(const std::string& detail,
                          std::optional<std::string> customerDetail = std::nullopt);
    void log(const std::string& kind, const std::string& message) const;

    Needs needs_;
    // A pass outlives its owner when the program quits while it waits on the daemon: each of its frames
    // looks at this after every wait and ends before it touches anything of the owner that went.
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

// Equal contents, metadata and identity (the status-change time aside).
bool isSnapshotUnchanged(const TessellariumWarpCacheMaintenance::Snapshot& later,
                         const TessellariumWarpCacheMaintenance::Snapshot& earlier);

// stageFailed "Zira cache writeback" for a step of a write-back that failed ("Tessellarium could not
// finish <step> for <path>. The edited local file and the prior remote copy were preserved."). The
// error's detail goes to the log only ("Zira cache writeback failed while <step> for <path>: <detail>"):
// for a system error its category, " code " and its number, then "; path=" and the path it names when
// it names one, and "; underlying=" with the category and number of a system error it was thrown from;
// for any other error its own sentence.
BackupEngineError
makeWarpCacheWritebackFailure(const std::string& step, const std::string& path,
                              const std::exception_ptr& error,
                              const std::function<void(const std::string&, const std::string&)>& log);

// One look at a cached file: its status, and the attributes and ACL text an entry records of it.
struct TessellariumWarpCachedFileReading {
    TessellariumLinuxMetadataProfile::ItemStatus status;
    std::vector<BackupEngineSnapshotExtendedAttribute> extendedAttributes;
    std::optional<std::string> aclText;
};

// Whether two looks taken on either side of hashing a file saw it unchanged: every field of its status
// equal but the status-change time, which the system moves by itself (the whole mode, so that a file
// that became another kind of item under the same number is not taken for itself), the same attributes
// in the same order and the same ACL text (none on both sides is the same). File flags are not among
// them: this system records none.
bool isStableCachedFileReading(const TessellariumWarpCachedFileReading& before,
                               const TessellariumWarpCachedFileReading& after);

// The cached file read twice around its hashing, as the entry of the manifest's Zira would record it:
// accepted only when both looks agree (isStableCachedFileReading), else fileChangedDuringBackup with the
// path. An item that is not a regular file is stageFailed "Zira cache writeback" ("<path> is no longer
// a regular file. The local item was preserved."); a look that fails throws the system's error. Never
// retries.
TessellariumWarpCacheMaintenance::Snapshot
captureStableCachedFileSnapshot(const std::filesystem::path& file, const TessellariumWarpManifest& manifest);

} // namespace tess
