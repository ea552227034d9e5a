#pragma once

#include "core/runtime/TaskHandle.h"
#include "engine/controller/BackupEngineLiveState.h"
#include "engine/journals/BackupEnginePendingSnapshotState.h"
#include "engine/journals/BackupEngineRunJournalState.h"
#include "engine/model/BackupEngineSnapshotManifest.h"
#include "engine/publication/BackupEngineInterruptedMultipartCleanup.h"
#include "engine/publication/BackupEngineUploadPlanning.h"
#include "engine/publication/BackupEngineUploadQueue.h"
#include "engine/runs/BackupEngineRunResults.h"
#include "engine/runs/BackupEngineRunsEnvironment.h"
#include "engine/runs/BackupEngineSourceScanTask.h"
#include "engine/runs/BackupEngineUploadGate.h"
#include "engine/scan/BackupEngineSourceScan.h"
#include "renterd/livestate/RenterdLiveState.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include <qcoro/qcorotask.h>

namespace tess {

class RenterdService;
struct BackupEngineScanPassFeedState;
class BackupEngineManifestIndex;
class BackupEngineMultipartBuilds;
class BackupEnginePayloadPreparationsAhead;
class BackupEnginePendingSnapshot;
class BackupEngineRunScheduling;
template <class T> class Published;

// What the middle of a scan pass (change baseline, source scan, upload gate, package planning and the
// feed-window wait) needs of the engine: its live state and presentation, the manifest index, the
// pending snapshot's parked entries, the run's scheduling flags, the multipart builds, the discard
// cleanup's queue and the queue builder.
struct BackupEngineScanPassEngineNeeds {
    using Date = std::chrono::system_clock::time_point;

    const Published<BackupEngineLiveState>& liveState;
    std::function<void(const std::function<void(BackupEngineLiveState&)>&)> changeLiveState;
    std::function<void(const std::string&)> log;
    const BackupEngineManifestIndex& manifestIndex;
    BackupEnginePendingSnapshot& pendingSnapshot;
    BackupEngineRunScheduling& runScheduling;
    const BackupEngineMultipartBuilds& multipartBuilds;
    // The roots a scan walks and the exclusions it applies.
    std::function<std::vector<std::string>()> effectiveSourceRootURLs;
    std::function<BackupEngineSourceExclusionContext()> makeSourceExclusionContext;
    std::function<void(const BackupEngineSourceScanProgress& progress,
                       const std::shared_ptr<BackupEngineSourceScanCancellationToken>& token)>
        applySourceScanProgress;
    // Turns the scan's queue into the upload queue, with the multipart builds.
    std::function<QCoro::Task<std::vector<BackupEngineQueuedUpload>>(
        const BackupEngineMultipartCleanupServices& cleanupServices,
        std::vector<BackupEngineQueuedUpload> queue, std::vector<BackupEngineWorkingEntry>& workingEntries,
        const RenterdLiveState& live, std::shared_ptr<const BackupEnginePayloadKeyLookup> knownPayloadKeys,
        std::stop_token token)>
        buildQueuedUploads;
    std::function<BackupEngineUploadGateDecision(
        std::uint64_t changedPayloadBytes, std::optional<Date> firstDroppedSmallChangeObservedAt,
        std::int64_t minimumRequiredUploadShardCount, Date engineTime)>
        evaluateUploadGate;
    std::function<void(Date startedAt)> beginFlowPresentation;
    std::function<void()> endRenterdNetworkWait;
    std::function<void()> resetFinalizePresentation;
    std::function<void()> resetFlowUploadSpeedPresentation;
    std::function<void(BackupEngineRunJournalPhase phase, const std::string& reason)> recordRunJournalPhase;
    // Lets go of the failure an earlier run left for a scan to clear. A scan that read every source and
    // holds its change back only for the upload gate has done what that retry was for; the run journal
    // it leaves names no failure either, so the next launch shows none.
    std::function<void()> resolveUnresolvedBackupFailure;
    // Waits for a package's run-journal write still going on and records how it went; never throws.
    std::function<void()> settleRunJournalPhase;
    // The discard-cleanup queueing of the package expected next, and the keys taken back once recorded.
    std::function<BackupEnginePayloadKeyList(BackupEnginePayloadKeyList keys)> queuePayloadKeysAheadOfUpload;
    std::function<void(const BackupEnginePayloadKeyList& keys)> takeBackPayloadKeysAfterRecording;
    std::function<QCoro::Task<std::optional<BackupEnginePublicationReadiness>>()>
        evaluatePendingSnapshotPublication;
};

// What the middle of a scan pass (change baseline, source scan, upload gate, package planning and the
// feed-window wait) needs of the daemon, of Zira and of the pass steps written beside it. Every
// default is the safe answer: the bucket cannot be listed and no durable session can begin (the
// daemon is not ready), Zira references nothing, a package cannot be fed.
class BackupEngineScanPassFeedEnvironment {
public:
    virtual ~BackupEngineScanPassFeedEnvironment() = default;

    // Keys of the backup bucket's objects under the prefix. Default: throws renterdNotReady.
    virtual QCoro::Task<std::set<std::string>> listBackupObjectKeys(std::string prefix, std::stop_token token);
    // The same keys held as payload keys are (16 bytes a key of the program's own form instead of a
    // text in a tree node, about 130): a large bucket's payload listing is held while the scan's early
    // read of the tree and the previous snapshot's entries are. Default: listBackupObjectKeys's keys.
    virtual QCoro::Task<BackupEnginePayloadKeyList> listBackupPayloadKeys(std::string prefix,
                                                                          std::stop_token token);
    // Items of the visible Zira manifests, keyed by their absolute path at the warped folder's
    // location. Warping does not exist on this platform yet, so there are none.
    virtual std::unordered_map<std::string, BackupEngineSnapshotEntry> warpBackupReferenceEntries() { return {}; }
    // The daemon's published state; read at every plan and room test.
    virtual RenterdLiveState renterdLiveState() { return {}; }
    // Asks for a fresh daemon state without waiting for it.
    virtual void requestLiveStateRefresh() {}
    // Default: throws renterdNotReady.
    virtual QCoro::Task<void> beginDurableBackupUploadSession(std::stop_token token);
    // Default: nothing installed, so abandoned parts are kept and tracked, never deleted.
    virtual BackupEngineMultipartCleanupServices multipartCleanupServices() { return {}; }
    // Feeds the selected package (`currentPackage`) and records the pending snapshot. It belongs to
    // the pass's feeding step; default: throws renterdNotReady.
    virtual QCoro::Task<void> feedScanPassPackage(const BackupEngineScanPassEngineNeeds& engine,
                                                  BackupEngineScanPassFeedState& pass, std::stop_token token);
    // Re-evaluates the pending snapshot's publication status during a feed-window wait. Default: the
    // engine's own evaluation.
    virtual QCoro::Task<void>
    reevaluatePendingSnapshotPublication(const BackupEngineScanPassEngineNeeds& engine);
    // The pause before each package after the first, once the daemon has room: 2 s, which paces the
    // daemon's packing of what it was given.
    virtual std::chrono::nanoseconds packageSelectionPause() { return std::chrono::seconds(2); }
};

// The daemon service's bucket listing, live state and durable sessions; Zira, the cleanup services
// and the feeding step keep the defaults above until their owners install them. The program always
// keeps the 2 s pause between packages; only a measurement of the pass's own work (the whole-backup
// benchmark) gives another one.
std::shared_ptr<BackupEngineScanPassFeedEnvironment>
makeRenterdScanPassFeedEnvironment(RenterdService& service,
                                   std::chrono::nanoseconds packageSelectionPause = std::chrono::seconds(2));

// A read of the source trees begun before the change baseline, so that walking the tree overlaps the
// daemon's payload listing. It carries what it was begun with, so the scan uses it only when the
// sources and exclusions are still the same, and a stop flag of its own for a pass that leaves first.
struct BackupEngineScanPassEarlyTreeRead {
    std::vector<std::pair<std::string, std::string>> roots;
    BackupEngineSourceExclusionContext exclusionContext;
    std::shared_ptr<BackupEngineSourceScanCancellationToken> stop;
    std::optional<QCoro::Task<BackupEngineSourceScanAccumulator>> read;
};

// Everything one scan pass carries from its change baseline to the selection of its last package.
struct BackupEngineScanPassFeedState {
    using Date = std::chrono::system_clock::time_point;

    // Given by the pass frame.
    std::string trigger = "manual";
    Date scanStartedAt{};
    std::optional<BackupEnginePendingSnapshotState> startingPendingSnapshot;
    std::set<std::string> remoteManifestKeys;
    std::shared_ptr<BackupEngineSourceScanCancellationToken> cancellationToken;
    // The run's stop (the frame's): it ends the feed-window wait, and the next package's feed sees it.
    std::stop_token runStop;
    std::function<bool()> isHeldByPause;
    // Whether the run was stopped or paused (see `BackupEngineScanPassFrame`).
    bool mustStop() const { return runStop.stop_requested() || (isHeldByPause && isHeldByPause()); }

    // The change baseline.
    // The payloads the bucket holds or a Zira manifest names (known), and those the published manifests
    // or Zira's reference (counted in the reuse figures), each as one flat lookup over the lists it
    // joins: the daemon's listing is freed once its lookup is built, and the manifest index's keys are
    // read in place, not copied. The counted keys are built only for a reusing scan without a pending
    // snapshot, the one that asks them.
    std::shared_ptr<const BackupEnginePayloadKeyLookup> knownPayloadKeys;
    std::shared_ptr<const BackupEnginePayloadKeyLookup> referencedPayloadKeys;
    BackupEngineReuseEntries reuseEntriesByPath;
    std::vector<BackupEngineSourceSnapshotContext> contexts;
    bool hasContexts = false;
    std::vector<std::string> currentSourceRoots;
    std::optional<std::string> latestCommittedManifestKey;
    // The manifest index's own, shared: a copy would hold a large tree's entries once more for the pass.
    std::shared_ptr<const BackupEngineSnapshotManifest> latestCommittedManifest;
    // The starting pending snapshot's entries; without one the baseline is the latest committed
    // manifest's entries, read where they are (`baseline()`).
    std::optional<std::vector<BackupEngineSnapshotEntry>> baselineEntries;

    // The source scan and its progress.
    std::shared_ptr<BackupEngineScanPassEarlyTreeRead> earlyTreeRead;
    std::shared_ptr<BackupEngineSourceScanProgressStream> progressStream;
    TaskHandle<void> progressConsumer;
    std::vector<BackupEngineWorkingEntry> workingEntries;
    // The working entries are the latest committed manifest's, left there: `workingEntries` is empty
    // and the pass has nothing to feed (see `scanScanPassSources`).
    bool workingEntriesAreLatest = false;
    std::vector<BackupEngineScanWarning> warnings;
    BackupEngineScanMetrics metrics;
    // The files still to feed, in feeding order.
    BackupEngineUploadQueue scanQueue;

    // The upload gate and the planning.
    bool recoveredDeferredQueueContinuation = false;
    bool noChanges = false;
    bool continueFlow = false;
    bool matchesLatest = false;
    bool didBeginDurableSession = false;
    // The first dropped time that the 24-hour rule let through; the first change time of the
    // pending snapshot.
    std::optional<Date> fallbackFirstPendingChangeAt;
    std::uint64_t remainingPayloadBytes = 0;
    std::int64_t remainingPayloadPartCount = 0;
    std::int64_t plannedPackageCount = 0;

    // The package chosen last and the feed-window wait.
    std::optional<BackupEngineQueuedUploadBatchPlan> currentPackage;
    std::uint64_t currentPackageBytes = 0;
    std::optional<Date> feedWindowWaitDeadline;
    // When the package fed last had its last upload verified, while the pause after it may still run
    // from then (a feed-window wait that finds no room at once drops it).
    std::optional<Date> pauseBeganAt;
    // Whole files of the package expected next, prepared during the pause before it.
    std::shared_ptr<BackupEnginePayloadPreparationsAhead> preparationsAhead;
    // The whole payloads of the package expected next, queued for the discard cleanup during the pause
    // before it; and the keys that queueing added, which the package's feed takes back with its own
    // once the pending snapshot names them (or the pass, when no package follows).
    BackupEnginePayloadKeyList plannedWholePayloadKeys;
    BackupEnginePayloadKeyList payloadKeysQueuedAhead;
    // The whole payloads of the package expected after the one about to be fed, as the plan names them
    // before its feed: that feed queues them beside its upload, and what this added joins
    // `payloadKeysQueuedAhead`.
    BackupEnginePayloadKeyList nextPackagePayloadKeys;

    bool pendingAtStart() const { return startingPendingSnapshot.has_value(); }
    // The baseline entries, or none.
    const std::vector<BackupEngineSnapshotEntry>* baseline() const;
    // Gives `workingEntries` the latest manifest's entries where they were left there.
    void takeWorkingEntries();
};

// The keys of the transfers that store a whole file: only those are queued for the discard cleanup
// before their upload (a multipart upload's parts are in the multipart journal before they are sent).
// Held as numbers, a key a file of a large tree's last package; a key two transfers share comes twice.
BackupEnginePayloadKeyList
scanPassWholePayloadKeys(const std::vector<BackupEngineQueuedUploadTransfer>& transfers);

// The frame's values that these steps start from. When the gate begins a durable session the caller
// copies `didBeginDurableSession` back into the frame, whose clean-up ends it.
BackupEngineScanPassFeedState makeScanPassFeedState(const BackupEngineScanPassFrame& frame);

} // namespace tess
