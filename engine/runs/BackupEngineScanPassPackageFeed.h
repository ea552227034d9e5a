#pragma once

#include "engine/controller/BackupEngineLiveState.h"
#include "engine/journals/BackupEngineRunJournalState.h"
#include "engine/model/BackupEngineSnapshotManifest.h"
#include "engine/publication/BackupEngineUploadPlanning.h"
#include "engine/runs/BackupEngineRunResults.h"
#include "engine/runs/BackupEngineScanPassChanges.h"
#include "engine/runs/BackupEngineScanPassFailures.h"
#include "platform/base/Crypto.h"

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include <qcoro/qcorotask.h>

namespace tess {

class BackupEngineDeferredDiscardKeys;
class BackupEnginePayloadPreparationsAhead;
class BackupEnginePayloadUploadEnvironment;
class BackupEnginePendingSnapshot;
class BackupEngineRunScheduling;
class BackupEngineRunsEnvironment;

// Feeding a scan pass's packages to the daemon one at a time, and the pending snapshot each package
// leaves saved.
class BackupEngineScanPassPackageFeed {
public:
    // What the package feed needs of the engine.
    struct Needs {
        std::function<void(const std::function<void(BackupEngineLiveState&)>&)> updateLiveState;
        std::function<void(const std::string&)> log;
        // The live-state refreshes after a package.
        std::function<std::shared_ptr<BackupEngineRunsEnvironment>()> runsEnvironment;
        BackupEnginePendingSnapshot& pendingSnapshot;
        BackupEngineDeferredDiscardKeys& deferredDiscardKeys;
        // The dropped small change a fed package settles.
        BackupEngineRunScheduling& runScheduling;
        std::function<void(BackupEngineRunJournalPhase phase, const std::string& reason)>
            recordRunJournalPhase;
        // The same record written beside the steps after it, and the wait for that write (which
        // records how it went; never throws). Without them the record is written at once.
        std::function<void(BackupEngineRunJournalPhase phase, const std::string& reason)>
            recordRunJournalPhaseBeside;
        // The record staged before the package's save with the queued counts it leaves, so that its
        // candidate is written beside the save (the journal changes only once the record made after
        // the save is found to be it); and the staged record dropped when the save failed.
        std::function<void(BackupEngineRunJournalPhase phase, const std::string& reason,
                           std::int64_t queuedFileCount, std::uint64_t queuedBytesUsed)>
            stageRunJournalPhaseBeside;
        std::function<void()> dropStagedRunJournalPhase;
        std::function<void()> settleRunJournalPhase;
        // The first-in-first-out upload over the daemon; none when uploading is not available.
        std::function<std::unique_ptr<BackupEnginePayloadUploadEnvironment>()> makePayloadUploadEnvironment;
        std::function<QCoro::Task<void>(
            BackupEnginePayloadUploadEnvironment& upload,
            std::vector<BackupEngineQueuedUploadTransfer> transfers,
            std::vector<BackupEngineQueuedUpload> queuedUploads,
            std::vector<BackupEngineWorkingEntry>& workingEntries, std::int64_t minShards,
            std::int64_t totalShards, BackupEnginePayloadPreparationsAhead* ahead,
            std::optional<std::span<const std::size_t>> packageEntries, bool transfersFollowRecords)>
            uploadQueuedPayloads;
        // What sorting a failed package upload needs.
        BackupEngineScanPassUploadFailureNeeds uploadFailure;
        // Payload keys queued for the discard cleanup before their upload, and taken back once recorded.
        std::function<BackupEnginePayloadKeyList(BackupEnginePayloadKeyList keys)>
            queuePayloadKeysBeforeUpload;
        std::function<void(const BackupEnginePayloadKeyList& keys)> takeBackPayloadKeysAfterRecording;
    };

    explicit BackupEngineScanPassPackageFeed(Needs needs) : needs_(std::move(needs)) {}
    BackupEngineScanPassPackageFeed(const BackupEngineScanPassPackageFeed&) = delete;
    BackupEngineScanPassPackageFeed& operator=(const BackupEngineScanPassPackageFeed&) = delete;

    // Saves the pending snapshot of what the daemon has been given so far (the entries of the pass with
    // the payload keys they now use; what a publication was begun with carries over from the starting
    // one), written straight from the pass's working entries (as the change since the last package's
    // save where it can be), and only then makes the one in memory follow it (a failed save leaves
    // memory as it was); the one in memory holds its entries in the journal only meanwhile, since the
    // pass still holds them.
    void savePendingSnapshotState(const BackupEngineScanPassFrame& frame,
                                  const BackupEngineScanPassChanges& changes);
    // The same for the pass's last save, after which the working entries are not read again: their
    // snapshot entries move into memory's pending snapshot and the working entries are emptied, so
    // publication does not begin with every entry of the tree held twice.
    void saveLastPendingSnapshotState(const BackupEngineScanPassFrame& frame,
                                      BackupEngineScanPassChanges& changes);
    // Moves one planned package into the daemon and saves the pending snapshot that results. Upload
    // failures leave unchanged for the caller's failure handling; a failed save leaves the previous
    // pending snapshot in memory and on disk. True while files remain queued for another package.
    QCoro::Task<bool> feedPackage(BackupEngineScanPassFrame& frame, BackupEngineScanPassChanges& changes,
                                  BackupEngineQueuedUploadBatchPlan plan);
    // The discard-cleanup queueing of the keys of the package expected next, made during the pause
    // before it, beside the last package's run-journal write, which that package's feed waits for
    // before it sends anything. Never throws: a list that could not be saved adds nothing.
    BackupEnginePayloadKeyList queuePayloadKeysAheadOfUpload(BackupEnginePayloadKeyList keys);

private:
    // The entries a package may fill in (in increasing order) and the digest of the payload keys each
    // had before it: a large tree's last package names most of its entries, and a copy of their keys
    // held through its upload, and made again to compare, stood beside its save.
    struct PackageEntries {
        std::vector<std::size_t> indexes;
        std::optional<crypto::Sha256Digest> keysBefore;
    };
    // The package's save: as `savePendingSnapshotState`, but when the pass's previous save is still the
    // one held and the package's entries are known, only those are compared and the keys are made
    // again only when theirs changed. Leaves the revision of what it saved for the next package.
    void savePackageChange(const BackupEngineScanPassFrame& frame, BackupEngineScanPassChanges& changes,
                           const std::optional<PackageEntries>& package);

    Needs needs_;
};

} // namespace tess
