// The controller's operations of the scan pass and its neighbours, forwarded to the components that own
// them, and the wiring of what each of them needs of the engine.
#include "engine/controller/BackupEngineController.h"
#include "engine/controller/BackupEngineControllerPartNeeds.h"

#include "core/TessellariumOwnerMutationFreezeGate.h"
#include "engine/publication/BackupEngineFIFOPayloadUpload.h"
#include "engine/publication/BackupEngineProvisionalManifestResume.h"
#include "engine/publication/BackupEngineQueuedUploads.h"
#include "engine/runs/BackupEngineStorageCostLog.h"

namespace tess {

// Forwards the controller's scan pass operations to the component members that do the work, and
// builds for those components the bundles of state and callbacks through which they act on the
// engine. A call goes from a controller method to a component, which can come back through its
// callbacks to change live state, write the run journal or publish a snapshot. The callbacks
// capture the controller by pointer, so it has to stay at one address while a component or an
// unfinished task may call them. Forwarders that return a task hand on the callee's task without
// awaiting it, so reference arguments must stay alive until that task ends.
QCoro::Task<void> BackupEngineController::logStorageCostSnapshot(
    std::string label, std::shared_ptr<const RenterdNetworkUsageAndSpendingSnapshot> baseline, bool failed)
{
    // The tess:: prefix is needed: inside the class the plain name finds this three-parameter
    // member, which hides the four-parameter namespace function. The environment is passed as it
    // stands at this call, unlike in storageCostLog, which hands over a reader.
    return tess::logStorageCostSnapshot(runsEnvironment_, std::move(label), std::move(baseline), failed);
}

// Gives the log a reader of runsEnvironment_ in place of its present value, so a log object kept
// while another environment is installed meets the new one at its next read. The reader holds the
// controller's pointer, so the object must not be used after the controller is gone.
BackupEngineStorageCostLog BackupEngineController::storageCostLog()
{
    return engineStorageCostLog([this] { return runsEnvironment_; });
}

void BackupEngineController::resumeAfterConnectivityRestored()
{
    connectivityRecovery_.resumeAfterConnectivityRestored();
}

// Mixes two kinds of entry: members named directly, such as liveState_, and lambdas evaluated at
// each call. The environment has to be a lambda because another one may be installed later: if A
// is in place when this bundle is built and B when the component asks, the component gets B. A
// stored pointer would keep it on A.
BackupEngineConnectivityRecovery::Needs BackupEngineController::connectivityRecoveryNeeds()
{
    // Designated initializers must follow the order in which the Needs type declares its fields,
    // or the code does not compile. A field left out is not necessarily an error: a std::function
    // without an entry here would be empty and throw std::bad_function_call when called, so a new
    // need has to be wired here as well as declared. The same holds for the other bundles below.
    return {
        .runsEnvironment = [this] { return runsEnvironment_; },
        .liveState = liveState_,
        .updateLiveState = [this](const auto& change) { updateLiveState(change); },
        .runScheduling = runScheduling_,
        .refreshAutomaticBackupSchedule = [this] { refreshAutomaticBackupSchedule(); },
        .refreshLastErrorPresentation = [this] { refreshLastErrorPresentation(); },
        .hasAnyBackupSource = [this] { return hasAnyBackupSource(); },
        .log = [this](const std::string& message) { log(message); },
    };
}

bool BackupEngineController::isInternetUsageRefusal(const std::exception_ptr& error)
{
    // Without the tess:: prefix the name would resolve to this very member, which takes the same
    // argument, and the call would recurse without end.
    return tess::isInternetUsageRefusal(error);
}

// The component comes back to the controller through the callbacks wired in
// scanPassFollowUpsNeeds, among them the one that schedules an automatic retry. Since slotStart is
// optional, a caller can report a changed file without naming a slot.
void BackupEngineController::handleFileChangedDuringScan(const std::exception_ptr& error,
                                                         std::optional<Date> slotStart)
{
    scanPassFollowUps_.handleFileChangedDuringScan(error, slotStart);
}

// The journal entry is reached by a round trip: the error goes to the follow-ups component, whose
// bundle holds runJournal_ and a callback into the controller's own recordRunJournalPhase.
void BackupEngineController::recordScanPassFailureInRunJournal(const std::exception_ptr& error)
{
    scanPassFollowUps_.recordScanPassFailureInRunJournal(error);
}

void BackupEngineController::clearSupersededRecoveryReadbackFailure()
{
    scanPassFollowUps_.clearSupersededRecoveryReadbackFailure();
}

void BackupEngineController::finishSafelyStoppedSourceScan()
{
    scanPassFollowUps_.finishSafelyStoppedSourceScan();
}

// Serves both the controller's follow-up forwarders above and the customer scan, which receives
// scanPassFollowUps_ in its own bundle. A changed callback here therefore affects failures
// reported along either route.
BackupEngineScanPassFollowUps::Needs BackupEngineController::scanPassFollowUpsNeeds()
{
    return {
        .liveState = liveState_,
        .updateLiveState = [this](const auto& change) { updateLiveState(change); },
        .log = [this](const std::string& message) { log(message); },
        .runScheduling = runScheduling_,
        .runJournal = runJournal_,
        .recordRunJournalPhase =
            [this](BackupEngineRunJournalPhase phase, const std::string& reason,
                   const std::optional<std::string>& manifestKey,
                   const std::optional<std::string>& failureKind) {
                // This is the one journal callback wired here that passes a failure kind as well
                // as a manifest key. The scan pass, package feed, completion and change stages
                // pass std::nullopt for the key and leave the kind out, and the publication passes
                // a key without a kind.
                recordRunJournalPhase(phase, reason, manifestKey, failureKind);
            },
        .clearRunJournalState = [this](bool clearsFailure) { clearRunJournalState(clearsFailure); },
        .recoveryAnchorJournal = recoveryAnchorJournalState,
        .automaticBackupSlotStart = [](Date date) { return automaticBackupSlotStart(date); },
        .scheduleAutomaticBackupRetry =
            [this](Date slotStart, const std::string& reason, double delaySeconds) {
                // The result is returned to the component and not dropped, so it can tell what
                // came of the request. The delay is in seconds.
                return scheduleAutomaticBackupRetry(slotStart, reason, delaySeconds);
            },
    };
}

// Gives the answer of the moment. It and customerScanBlockingReason ask the component in separate
// calls, so the state may change between the two; a caller should not treat an earlier yes as a
// reservation for runCustomerScan.
bool BackupEngineController::canStartCustomerScan() const
{
    return customerScan_.canStart();
}

std::optional<std::string> BackupEngineController::customerScanBlockingReason() const
{
    return customerScan_.blockingReason();
}

QCoro::Task<TessellariumCustomerBackupRunResult> BackupEngineController::runCustomerScan()
{
    return customerScan_.run();
}

// The freeze, the scheduling suspension, the presence of a source and the environment are lambdas,
// so a check made late in a run sees their state at that point and not at the time of wiring. The
// follow-ups component is passed directly, which means that calls the scan makes on it do not go
// through the controller's forwarders of the same operations.
BackupEngineCustomerScan::Needs BackupEngineController::customerScanNeeds()
{
    return {
        .liveState = liveState_,
        .sourceFolders = sourceFolders_,
        .safetyFaults = safetyFaults_,
        .updateLiveState = [this](const auto& change) { updateLiveState(change); },
        .log = [this](const std::string& message) { log(message); },
        .runsEnvironment = [this] { return runsEnvironment_; },
        .isAutomaticSchedulingSuspended = [this] { return isAutomaticSchedulingSuspended(); },
        .hasAnyBackupSource = [this] { return hasAnyBackupSource(); },
        .isOwnerFreezeActive = [this] { return isOwnerFreezeActive(); },
        .requirePersistedStateSafe =
            [this](const std::string& operationName) { requirePersistedStateSafe(operationName); },
        .followUps = scanPassFollowUps_,
        .scheduleZiz3OreveSetupRetry = [this] { return scheduleZiz3OreveSetupRetry(); },
        .scheduleAutomaticBackupRetry =
            [this](Date slotStart, const std::string& reason, double delaySeconds) {
                return scheduleAutomaticBackupRetry(slotStart, reason, delaySeconds);
            },
        .automaticBackupSlotStart = [](Date date) { return automaticBackupSlotStart(date); },
        .runScheduling = runScheduling_,
        .refreshAutomaticBackupSchedule = [this] { refreshAutomaticBackupSchedule(); },
        .recordOperationFailure = [this](const std::string& message,
                                         bool isAutomatic) { recordOperationFailure(message, isAutomatic); },
        .refreshLastErrorPresentation = [this] { refreshLastErrorPresentation(); },
    };
}

std::vector<std::string> BackupEngineController::cachedManifestFileURLs() const
{
    return manifestCacheSync_.cachedManifestFileURLs();
}

// Also reached from the scan pass, whose bundle calls this method. Both the controller's callers
// and the pass thus load the index through the one manifestCacheSync_ component.
QCoro::Task<std::vector<std::string>> BackupEngineController::loadLocalManifestIndex()
{
    return manifestCacheSync_.loadLocalManifestIndex();
}

std::vector<BackupEngineSnapshotSummary> BackupEngineController::currentSnapshotSummaries()
{
    return manifestCacheSync_.currentSnapshotSummaries();
}

// The component is given the index and the pending snapshot, while writing, removing and reloading
// cached manifests stay with the controller and are reached through callbacks. The cache directory
// is worked out at each call, so no path is fixed at the time of wiring.
BackupEngineManifestCacheSync::Needs BackupEngineController::manifestCacheSyncNeeds()
{
    return {
        .runsEnvironment = [this] { return runsEnvironment_; },
        .manifestIndex = manifestIndex_,
        .pendingSnapshot = pendingSnapshot_,
        .manifestCacheDirectory = [this] { return manifestCacheDirectoryURL(); },
        .writeCachedManifest =
            [this](std::span<const std::uint8_t> encodedManifest, const std::string& manifestKey) {
                // The span does not own its bytes. The caller must keep the encoded manifest alive
                // and unchanged until this call returns.
                writeCachedManifest(encodedManifest, manifestKey);
            },
        .removeCachedManifest = [this](const std::string& manifestKey) { removeCachedManifest(manifestKey); },
        .reloadLocalManifestIndex = [this] { return reloadLocalManifestIndex(); },
        .clearPersistedStateSafetyFault =
            [this](BackupEnginePersistedStateSafetyFaultKind kind) { clearPersistedStateSafetyFault(kind); },
        .log = [this](const std::string& message) { log(message); },
    };
}

// Works for one manifest key, whereas startDeferredSnapshotDeleteMetadataCleanup takes none; both
// act on the same component and so share what it holds.
void BackupEngineController::scheduleDeferredSnapshotDeleteMetadataCleanup(const std::string& manifestKey)
{
    deferredMetadataCleanup_.schedule(manifestKey);
}

void BackupEngineController::startDeferredSnapshotDeleteMetadataCleanup()
{
    deferredMetadataCleanup_.start();
}

// The freeze and the scheduling suspension are offered as questions to ask at the time of the
// work. Cleanup that runs long after it was scheduled can then notice a freeze that began in
// between, which a value copied at wiring would miss.
BackupEngineDeferredMetadataCleanup::Needs BackupEngineController::deferredMetadataCleanupNeeds()
{
    return {
        .liveState = liveState_,
        .runsEnvironment = [this] { return runsEnvironment_; },
        .isOwnerMutationFreezeActive = [this] { return freezeGate_.isActive(); },
        .isAutomaticSchedulingSuspended = [this] { return isAutomaticSchedulingSuspended(); },
        .log = [this](const std::string& message) { log(message); },
    };
}

QCoro::Task<BackupEngineScanPassResult>
BackupEngineController::runScanPass(std::string trigger, bool ignoresEnginePause, std::stop_token stop)
{
    // The trigger and the stop token are moved on, so neither parameter may be read after this
    // call. The token belongs to this one pass and is separate from the readinessWaitsStop_ token
    // wired in scanPassNeeds.
    return scanPass_.run(std::move(trigger), ignoresEnginePause, std::move(stop));
}

// Two stop signals meet in the pass: the token given to run, and the one from readinessWaitsStop_
// handed out here. The readiness wait listens to the latter, so a stop requested on the run's own
// token does not reach the wait through this callback. Each token is fetched when asked for; once
// a stop has been requested on the source, a token fetched later reports it at once.
BackupEngineScanPass::Needs BackupEngineController::scanPassNeeds()
{
    return {
        .liveState = liveState_,
        .sourceFolders = sourceFolders_,
        .updateLiveState = [this](const auto& change) { updateLiveState(change); },
        .log = [this](const std::string& message) { log(message); },
        .runsEnvironment = [this] { return runsEnvironment_; },
        .requirePersistedStateSafe =
            [this](const std::string& operationName) { requirePersistedStateSafe(operationName); },
        .runScheduling = runScheduling_,
        .pendingSnapshot = pendingSnapshot_,
        .waitForPendingSnapshotStartupTasks = [this] { return waitForPendingSnapshotStartupTasks(); },
        .waitForRenterdUploadReadiness =
            [this] { return waitForRenterdUploadReadiness(readinessWaitsStop_.get_token()); },
        .resetCurrentUploadPresentation = [this] { resetCurrentUploadPresentation(); },
        .resetFinalizePresentation = [this] { resetFinalizePresentation(); },
        .refreshLastErrorPresentation = [this] { refreshLastErrorPresentation(); },
        .recordRunJournalPhase =
            [this](BackupEngineRunJournalPhase phase, const std::string& reason) {
                // The pass has no manifest key to give at this level, so the key is explicitly
                // empty. A phase that must name its manifest needs a callback with a key
                // parameter, as in pendingSnapshotPublicationNeeds.
                recordRunJournalPhase(phase, reason, std::nullopt);
            },
        .publishPendingSnapshot =
            [this](BackupEngineSnapshotPublicationReason reason) { return publishPendingSnapshot(reason); },
        .loadLocalManifestIndex = [this] { return loadLocalManifestIndex(); },
        .finishSourceScanPass =
            [this](const std::shared_ptr<BackupEngineSourceScanCancellationToken>& token) {
                finishSourceScanPass(token);
            },
        .endDurableBackupUploadSessionIfBegun =
            [this](bool didBeginSession) { endDurableBackupUploadSessionIfBegun(didBeginSession); },
        .finishSharedGateOperation =
            [this](TessellariumOperationKind kind) { finishSharedGateOperation(kind); },
        .finishSharedGateReservation =
            [this](const TessellariumOperationReservation& reservation) {
                finishSharedGateReservation(reservation);
            },
        .programEndStop = [this] { return readinessWaitsStop_.get_token(); },
    };
}

// The plan is moved into the feed, but frame and changes go by reference. The caller must keep
// both alive until the returned task has finished, not just until this method returns.
QCoro::Task<bool> BackupEngineController::feedScanPassPackage(BackupEngineScanPassFrame& frame,
                                                              BackupEngineScanPassChanges& changes,
                                                              BackupEngineQueuedUploadBatchPlan plan)
{
    return scanPassPackageFeed_.feedPackage(frame, changes, std::move(plan));
}

// Takes the list by value and returns a list, so the caller must go on with the returned one; its
// own was moved away. The change stages reach the feed by this path, through the callback of the
// same name in their bundle.
BackupEnginePayloadKeyList
BackupEngineController::queuePayloadKeysAheadOfUpload(BackupEnginePayloadKeyList keys)
{
    return scanPassPackageFeed_.queuePayloadKeysAheadOfUpload(std::move(keys));
}

// Besides state and logging, the bundle covers three concerns that belong together for a package:
// queuing payload keys and taking them back, the run journal, and the upload with its failure
// handling. The upload environment is made afresh from whichever runs environment is installed at
// that call, so one must be installed by then.
BackupEngineScanPassPackageFeed::Needs BackupEngineController::scanPassPackageFeedNeeds()
{
    return {
        .updateLiveState = [this](const auto& change) { updateLiveState(change); },
        .log = [this](const std::string& message) { log(message); },
        .runsEnvironment = [this] { return runsEnvironment_; },
        .pendingSnapshot = pendingSnapshot_,
        .deferredDiscardKeys = deferredDiscardKeys_,
        .runScheduling = runScheduling_,
        .recordRunJournalPhase =
            [this](BackupEngineRunJournalPhase phase, const std::string& reason) {
                recordRunJournalPhase(phase, reason, std::nullopt);
            },
        .recordRunJournalPhaseBeside =
            [this](BackupEngineRunJournalPhase phase, const std::string& reason) {
                // Goes to a different controller method from the callback above and carries no
                // manifest key, so the two are not interchangeable.
                recordRunJournalPhaseBeside(phase, reason);
            },
        .stageRunJournalPhaseBeside =
            [this](BackupEngineRunJournalPhase phase, const std::string& reason, std::int64_t queuedFileCount,
                   std::uint64_t queuedBytesUsed) {
                // Staging takes the queued file count and byte total as arguments, so the figures
                // are those the feed passes at this moment. Dropping and settling take no
                // arguments and have callbacks of their own below; a change to staging has to be
                // checked against both.
                stageRunJournalPhaseBeside(phase, reason, queuedFileCount, queuedBytesUsed);
            },
        .dropStagedRunJournalPhase = [this] { dropStagedRunJournalPhase(); },
        .settleRunJournalPhase = [this] { settleRunJournalPhase(); },
        .makePayloadUploadEnvironment = [this] { return runsEnvironment_->makePayloadUploadEnvironment(); },
        .uploadQueuedPayloads =
            [this](BackupEnginePayloadUploadEnvironment& upload,
                   std::vector<BackupEngineQueuedUploadTransfer> transfers,
                   std::vector<BackupEngineQueuedUpload> queuedUploads,
                   std::vector<BackupEngineWorkingEntry>& workingEntries, std::int64_t minShards,
                   std::int64_t totalShards, BackupEnginePayloadPreparationsAhead* ahead,
                   std::optional<std::span<const std::size_t>> packageEntries, bool transfersFollowRecords) {
                // The upload's own needs are built anew for each call from the controller. The two
                // vectors are moved on, while the upload environment, workingEntries, the ahead
                // pointer and the packageEntries span refer to data of the caller, which must
                // outlive the returned task. The empty braces value-initialise the parameter
                // between totalShards and ahead; the arguments are positional, so one inserted or
                // removed there would shift the rest.
                return tess::uploadQueuedPayloads(payloadUploadNeeds(*this), upload, std::move(transfers),
                                                  std::move(queuedUploads), workingEntries, minShards,
                                                  totalShards, {}, ahead, packageEntries,
                                                  transfersFollowRecords);
            },
        .uploadFailure =
            {
                .runsEnvironment = [this] { return runsEnvironment_; },
                .isPreparingForTermination = [this] { return runScheduling_.isPreparingForTermination(); },
                .stopRunPresentation = [this](const std::string& message) { stopRunPresentation(message); },
                .recordOperationFailure =
                    [this](const std::string& message, bool isAutomatic) {
                        // The automatic flag is passed through unchanged, so the feed decides
                        // whether a failure counts as automatic. The neighbouring termination
                        // check is asked of runScheduling_ at the time of the failure, which lets
                        // a shutdown begun during the upload be seen.
                        recordOperationFailure(message, isAutomatic);
                    },
            },
        .queuePayloadKeysBeforeUpload =
            [this](BackupEnginePayloadKeyList keys) { return queuePayloadKeysBeforeUpload(std::move(keys)); },
        .takeBackPayloadKeysAfterRecording =
            [this](const BackupEnginePayloadKeyList& keys) { takeBackPayloadKeysAfterRecording(keys); },
    };
}

// Takes the same frame and changes types as feedScanPassPackage and holds them by reference, so
// both must live until the returned task ends.
QCoro::Task<BackupEngineScanPassResult>
BackupEngineController::completeScanPass(BackupEngineScanPassFrame& frame,
                                         BackupEngineScanPassChanges& changes)
{
    return scanPassCompletion_.complete(frame, changes);
}

// Completion can evaluate the pending snapshot, publish it or clear it, and all three go back
// through the controller, so they act on the same pendingSnapshot_ that is handed over here. It
// also receives the package feed itself, which ties it to the feed's state and not just to its
// results.
BackupEngineScanPassCompletion::Needs BackupEngineController::scanPassCompletionNeeds()
{
    return {
        .liveState = liveState_,
        .updateLiveState = [this](const auto& change) { updateLiveState(change); },
        .log = [this](const std::string& message) { log(message); },
        .runsEnvironment = [this] { return runsEnvironment_; },
        .runScheduling = runScheduling_,
        .pendingSnapshot = pendingSnapshot_,
        .packageFeed = scanPassPackageFeed_,
        .manifestIndex = manifestIndex_,
        .loadCachedManifest =
            [this](const std::string& manifestKey) { return loadCachedManifest(manifestKey); },
        .multipartBuilds = multipartBuilds_,
        .clearPendingSnapshotState =
            [this](bool skipsPresentationRefresh) { clearPendingSnapshotState(skipsPresentationRefresh); },
        .schedulePendingSnapshotDiscardCleanup =
            [this](const std::set<std::string>& keys, double delaySeconds) {
                // The keys arrive by reference and the delay is in seconds. Cleanup is delayed
                // work, so whatever runs later cannot rely on the caller's set still existing.
                return schedulePendingSnapshotDiscardCleanup(keys, delaySeconds);
            },
        .recordConfirmedProtection = [this](const std::vector<std::string>& sourceRoots,
                                            Date time) { recordConfirmedProtection(sourceRoots, time); },
        .clearRunJournalState = [this](bool clearsFailure) { clearRunJournalState(clearsFailure); },
        .recordRunJournalPhase =
            [this](BackupEngineRunJournalPhase phase, const std::string& reason) {
                recordRunJournalPhase(phase, reason, std::nullopt);
            },
        .evaluatePendingSnapshotPublication = [this] { return evaluatePendingSnapshotPublication(); },
        .isPendingSnapshotReadyForAutomaticFinalize =
            [this] { return isPendingSnapshotReadyForAutomaticFinalize(); },
        .publishPendingSnapshot =
            [this](BackupEngineSnapshotPublicationReason reason) { return publishPendingSnapshot(reason); },
    };
}

// Takes the frame alone, unlike the feed and the completion, which also want the changes. The
// frame is passed by reference and must outlive the returned task.
QCoro::Task<BackupEngineScanPassResult>
BackupEngineController::runScanPassChanges(BackupEngineScanPassFrame& frame)
{
    return scanPassChangeStages_.run(frame);
}

// The bundle is nested: engine holds what comes from the controller, while packageFeed and
// completion are the components themselves. Calls the stages make on those two bypass
// feedScanPassPackage and completeScanPass, so logic added to these forwarders would not run for
// them. Live state changes still go to updateLiveState, although the field is called
// changeLiveState here.
BackupEngineScanPassChangeStages::Needs BackupEngineController::scanPassChangeStagesNeeds()
{
    return {
        .engine = {
            .liveState = liveState_,
            .changeLiveState = [this](const auto& change) { updateLiveState(change); },
            .log = [this](const std::string& message) { log(message); },
            .manifestIndex = manifestIndex_,
            .pendingSnapshot = pendingSnapshot_,
            .runScheduling = runScheduling_,
            .multipartBuilds = multipartBuilds_,
            .effectiveSourceRootURLs = [this] { return effectiveSourceRootURLs(); },
            .makeSourceExclusionContext = [this] { return makeSourceExclusionContext(); },
            .applySourceScanProgress =
                [this](const BackupEngineSourceScanProgress& progress,
                       const std::shared_ptr<BackupEngineSourceScanCancellationToken>& token) {
                    applySourceScanProgress(progress, token);
                },
            .buildQueuedUploads =
                [this](const BackupEngineMultipartCleanupServices& cleanupServices,
                       std::vector<BackupEngineQueuedUpload> queue,
                       std::vector<BackupEngineWorkingEntry>& workingEntries, const RenterdLiveState& live,
                       std::shared_ptr<const BackupEnginePayloadKeyLookup> knownPayloadKeys,
                       std::stop_token token) {
                    // As with the upload, the multipart needs are built from the controller for
                    // each call. The queue, the key lookup and the token are moved on, but
                    // workingEntries, live and cleanupServices are references that the caller must
                    // keep valid until the work is done.
                    return tess::buildQueuedUploads(multipartNeeds(*this), cleanupServices, std::move(queue), workingEntries,
                                                    live, std::move(knownPayloadKeys), std::move(token));
                },
            .evaluateUploadGate =
                [](std::uint64_t changedPayloadBytes, std::optional<Date> firstDroppedSmallChangeObservedAt,
                   std::int64_t minimumRequiredUploadShardCount, Date engineTime) {
                    // This lambda captures nothing, so it cannot read the controller's members:
                    // the byte count, the time of the first dropped small change, the shard
                    // minimum and the engine time must all be supplied. An empty time stands for
                    // no such change having been given.
                    return evaluateUploadGate(changedPayloadBytes, firstDroppedSmallChangeObservedAt,
                                              minimumRequiredUploadShardCount, engineTime);
                },
            .beginFlowPresentation = [this](Date startedAt) { beginFlowPresentation(startedAt); },
            .endRenterdNetworkWait = [this] { endRenterdNetworkWait(); },
            .resetFinalizePresentation = [this] { resetFinalizePresentation(); },
            .resetFlowUploadSpeedPresentation = [this] { resetFlowUploadSpeedPresentation(); },
            .recordRunJournalPhase =
                [this](BackupEngineRunJournalPhase phase, const std::string& reason) {
                    recordRunJournalPhase(phase, reason, std::nullopt);
                },
            .resolveUnresolvedBackupFailure = [this] { resolveUnresolvedBackupFailure(); },
            .settleRunJournalPhase = [this] { settleRunJournalPhase(); },
            .queuePayloadKeysAheadOfUpload =
                [this](BackupEnginePayloadKeyList keys) {
                    // Calls the controller's forwarder, which passes the list to
                    // scanPassPackageFeed_. The list comes back as the result, and the counterpart
                    // that takes keys back after recording is wired right below.
                    return queuePayloadKeysAheadOfUpload(std::move(keys));
                },
            .takeBackPayloadKeysAfterRecording =
                [this](const BackupEnginePayloadKeyList& keys) { takeBackPayloadKeysAfterRecording(keys); },
            .evaluatePendingSnapshotPublication = [this] { return evaluatePendingSnapshotPublication(); },
        },
        .packageFeed = scanPassPackageFeed_,
        .completion = scanPassCompletion_,
    };
}

// Publication is reached from the scan pass and from completion through the controller's
// publishPendingSnapshot. The bundle covers the whole course: the persisted state check, the waits
// for start-up tasks and renterd, progress, the journal, and afterwards the confirmed protection,
// clearing of the pending state and maintenance. The readiness wait uses the readinessWaitsStop_
// token, as the scan pass does, so one stop request ends the waits of both.
BackupEnginePendingSnapshotPublication::Needs BackupEngineController::pendingSnapshotPublicationNeeds()
{
    return {
        .liveState = liveState_,
        .changeLiveState = [this](const auto& change) { updateLiveState(change); },
        .runsEnvironment = [this] { return runsEnvironment_; },
        .makeManifestPublicationEnvironment =
            [this] { return runsEnvironment_->makeManifestPublicationEnvironment(); },
        .pendingSnapshot = pendingSnapshot_,
        .runScheduling = runScheduling_,
        .requirePersistedStateSafe = [this](const std::string& name) { requirePersistedStateSafe(name); },
        .waitForPendingSnapshotStartupTasks = [this] { return waitForPendingSnapshotStartupTasks(); },
        .waitForRenterdUploadReadiness =
            [this] { return waitForRenterdUploadReadiness(readinessWaitsStop_.get_token()); },
        .recoverIncompleteBackupQueueFromListing =
            [this](std::vector<std::string> keys) {
                // The listed keys are moved on and the result is returned, so the publication can
                // act on what the recovery gives back.
                return recoverIncompleteBackupQueueFromListing(std::move(keys));
            },
        .resetCurrentUploadPresentation = [this] { resetCurrentUploadPresentation(); },
        .resetFlowUploadSpeedPresentation = [this] { resetFlowUploadSpeedPresentation(); },
        .advanceFinalizeProgress =
            [this](const std::string& text, BackupEngineFinalizePresentationStage stage, double fraction) {
                advanceFinalizeProgress(text, stage, fraction);
            },
        .endSnapshotPublicationPresentation =
            [this](bool runEnds) { endSnapshotPublicationPresentation(runEnds); },
        .recordRunJournalPhase =
            [this](BackupEngineRunJournalPhase phase, const std::string& reason,
                   const std::optional<std::string>& manifestKey) {
                // Here the key is passed through and may be empty, so a phase can be recorded both
                // before and after a manifest key is known.
                recordRunJournalPhase(phase, reason, manifestKey);
            },
        .logStorageCostSnapshot =
            [this](std::string label, std::shared_ptr<const RenterdNetworkUsageAndSpendingSnapshot> baseline,
                   bool failed) {
                // Goes through the controller's own method, which adds the environment installed
                // at that time. The baseline is shared and const: the publication may keep its own
                // hold on it, and the logging cannot change it through this pointer.
                return logStorageCostSnapshot(std::move(label), std::move(baseline), failed);
            },
        .reloadLocalManifestIndex =
            [this](BackupEngineManifestDecodedAhead* decodedAhead) {
                // Passes on a manifest decoded ahead, as a plain pointer that transfers no
                // ownership; the object has to live through the reload. Unlike the callback in
                // manifestCacheSyncNeeds, this one takes the pointer and returns nothing.
                reloadLocalManifestIndex(decodedAhead);
            },
        .decodeCachedManifestAhead =
            [this](std::string manifestKey) { return decodeCachedManifestAhead(std::move(manifestKey)); },
        .evaluatePendingSnapshotPublication = [this] { return evaluatePendingSnapshotPublication(); },
        .recordConfirmedProtection = [this](const std::vector<std::string>& sourceRoots,
                                            Date time) { recordConfirmedProtection(sourceRoots, time); },
        .clearPendingSnapshotState =
            [this](bool skipsPresentationRefresh) { clearPendingSnapshotState(skipsPresentationRefresh); },
        .scheduleRecoveryAndRetentionMaintenance =
            [this](double delay) { scheduleRecoveryAndRetentionMaintenance(delay); },
        .resolveUnresolvedBackupFailure = [this] { resolveUnresolvedBackupFailure(); },
    };
}

} // namespace tess
