/*
 * Connects start-up reconciliation to the daemon and the engine in three layers. The base class
 * holds defaults that either refuse by throwing or report that nothing is ready or known. The
 * daemon layer replaces many of them with calls on the service, and the launch layer adds what
 * needs the engine or the recovery checkpoints, falling back to the base refusal where checkpoints
 * are absent. Deletions build on each other: removing a provisional manifest goes through the
 * object deletion, which confirms its result with the existence check.
 */
#include "engine/startup/BackupEngineStartupEnvironment.h"

#include "engine/compaction/BackupEngineCompactionProtectedKeys.h"

#include "core/BackupEngineError.h"
#include "core/TessellariumActivityLogStore.h"
#include "core/TessellariumOwnerMutationFreezeGate.h"
#include "engine/publication/BackupEngineDurableManifestPublication.h"
#include "engine/publication/BackupEngineInterruptedMultipartCleanup.h"
#include "engine/recovery/BackupEngineRecoveryCheckpoints.h"
#include "engine/startup/BackupEngineChainReadiness.h"
#include "renterd/RenterdService.h"
#include "renterd/RenterdServiceError.h"
#include "renterd/livestate/RenterdLiveStateRefresher.h"
#include "renterd/objects/RenterdLocalObjectMetadataCleanup.h"
#include "renterd/objects/RenterdObjectTransfer.h"
#include "renterd/supervisor/RenterdSupervisor.h"

#include <algorithm>

namespace tess {

namespace {

// Being declared as never returning lets the plain functions below that owe a set end with this
// call and no return statement.
[[noreturn]] void refuseStartupService(const std::string& what)
{
    throw BackupEngineError::stageFailed("Start-up storage reconciliation",
                                         what + " is not available in this build, so nothing was changed.");
}

} // namespace

QCoro::Task<void> BackupEngineStartupEnvironment::refreshLiveState(std::stop_token)
{
    refuseStartupService("The daemon's live state");
    // Never reached, but its presence makes the function a coroutine, so the refusal is stored in
    // the task and thrown where the task is awaited, not at the call. The same holds for the other
    // refusing tasks below.
    co_return;
}

QCoro::Task<bool> BackupEngineStartupEnvironment::waitForRenterdChainReady(std::stop_token)
{
    // Reports "not ready" instead of throwing, so a caller can treat the missing daemon like one
    // that has yet to catch up.
    co_return false;
}

QCoro::Task<void> BackupEngineStartupEnvironment::recoverForBackupObjectRead(std::stop_token)
{
    co_return;
}

QCoro::Task<void> BackupEngineStartupEnvironment::ensureBackupBucket(std::stop_token)
{
    refuseStartupService("The backup bucket");
    co_return;
}

QCoro::Task<std::vector<std::string>> BackupEngineStartupEnvironment::listBackupObjectKeys(std::stop_token)
{
    // Refuses instead of returning an empty list, because an empty listing is read as an empty
    // bucket: the stale snapshot check would count it towards clearing the pending snapshot.
    refuseStartupService("The backup bucket listing");
    co_return {};
}

QCoro::Task<bool> BackupEngineStartupEnvironment::backupObjectExists(std::string, std::stop_token)
{
    // A plain false would claim that the object is gone, which is what a deletion check looks for.
    refuseStartupService("The backup object metadata");
    co_return false;
}

QCoro::Task<void> BackupEngineStartupEnvironment::deleteBackupObject(std::string, std::stop_token)
{
    refuseStartupService("Backup object deletion");
    co_return;
}

QCoro::Task<std::string> BackupEngineStartupEnvironment::downloadBackupObject(std::string, std::stop_token)
{
    refuseStartupService("Backup object download");
    co_return {};
}

QCoro::Task<std::optional<BackupEngineBucketUsage>> BackupEngineStartupEnvironment::backupBucketUsage(std::stop_token)
{
    // No value means that the usage is unknown. The stale snapshot check then keeps the snapshot,
    // where a reading of zeros would let it go on.
    co_return std::nullopt;
}

QCoro::Task<void> BackupEngineStartupEnvironment::cleanLocalObjectMetadata(std::vector<std::string>, std::string,
                                                                           std::string, std::stop_token)
{
    refuseStartupService("The daemon's local object metadata cleanup");
    co_return;
}

QCoro::Task<void> BackupEngineStartupEnvironment::flushCompletedPackedSlabs(std::string, std::string, bool, double,
                                                                            std::stop_token)
{
    refuseStartupService("The completed slab flush");
    co_return;
}

// Refuses every operation by default, since nothing at this level can confirm the state. The
// operation's name opens the message, so the caller should pass text that reads as a subject.
void BackupEngineStartupEnvironment::requireReconciledWarpState(const std::string& operationName)
{
    throw BackupEngineError::stageFailed("Zira state", operationName +
                                                           " was stopped because the Zira state cannot be "
                                                           "confirmed as reconciled yet.");
}

std::set<std::string> BackupEngineStartupEnvironment::warpReferencedBackupPayloadKeys()
{
    // This is no coroutine, so the exception leaves the call directly. An empty set would instead
    // say that no payload is referenced, and a cleanup could then delete ones still in use.
    refuseStartupService("The Zira payload references");
}

QCoro::Task<std::set<std::string>>
BackupEngineStartupEnvironment::authenticateRecoveryProtectionForCleanup(std::stop_token)
{
    // Refuses for the same reason: an empty set of protected keys would read as nothing to
    // protect. The launch environment relies on this refusal when it has no recovery checkpoints.
    refuseStartupService("Recovery protection for cleanup");
    co_return {};
}

QCoro::Task<std::vector<std::string>> BackupEngineStartupEnvironment::listRecoveryBundleKeys(std::stop_token)
{
    refuseStartupService("The recovery bundle listing");
    co_return {};
}

std::set<std::string> BackupEngineStartupEnvironment::compactionProtectedObjectKeys()
{
    // Thrown straight from the call, as with the payload references above; an empty answer would
    // leave compaction's objects without protection.
    refuseStartupService("The storage compaction protection");
}

QCoro::Task<bool> BackupEngineStartupEnvironment::refreshRecoveryBundleInventory(bool, bool, std::stop_token)
{
    co_return false;
}

QCoro::Task<void> BackupEngineStartupEnvironment::refreshRecoveryCheckpointStatus(std::stop_token)
{
    co_return;
}

QCoro::Task<void> BackupEngineStartupEnvironment::cleanupInterruptedMultipartBuild(BackupEngineMultipartBuildState,
                                                                                   std::set<std::string>,
                                                                                   std::stop_token)
{
    // Touches nothing, so the parts of the interrupted build stay where they are.
    co_return;
}

QCoro::Task<void> BackupEngineStartupEnvironment::removeProvisionalManifest(std::string, std::stop_token)
{
    refuseStartupService("Removal of the provisional manifest");
    co_return;
}

QCoro::Task<void> BackupEngineStartupEnvironment::resumeInterruptedBackupQueue(std::stop_token)
{
    co_return;
}

// ---- The daemon service ----

BackupEngineStartupDaemonFigures RenterdStartupEnvironment::daemonFigures()
{
    // Read by reference and copied field by field, so the figures returned show one moment and do
    // not follow later refreshes.
    const auto& live = service_.liveState.get();
    BackupEngineStartupDaemonFigures figures;
    figures.isApiResponsive = live.isApiResponsive;
    figures.isProcessRunning = live.isProcessRunning;
    figures.isConsensusSynced = live.isConsensusSynced;
    // The same readiness the runs go by, so a cleanup that fails while the daemon takes backup work is
    // a failure, not a skip.
    figures.isUploadReady = live.acceptsBackupStorageWork();
    figures.isAwaitingUploadFinalization = live.isAwaitingUploadFinalization;
    // The stored bytes as well as the locally held ones: a first backup whose payloads already reached
    // the hosts left data behind too.
    figures.backupBucketPayloadBytesUsed = live.backupBucketPayloadBytesUsed;
    figures.backupBucketManifestBytesUsed = live.backupBucketManifestBytesUsed;
    figures.backupBucketBufferedPackedBytesUsed = live.backupBucketBufferedPackedBytesUsed;
    figures.backupBucketUnfinishedObjectBytesUsed = live.backupBucketUnfinishedObjectBytesUsed;
    return figures;
}

// Turns false once the supervisor has prepared for the program's termination.
bool RenterdStartupEnvironment::mayRefreshLiveState()
{
    return !service_.supervisor().didPrepareForApplicationTermination();
}

QCoro::Task<void> RenterdStartupEnvironment::refreshLiveState(std::stop_token token)
{
    RenterdLaunchConfiguration configuration = service_.currentLaunchConfiguration();
    // The password is looked up from the configuration, so this has to come before the
    // configuration is moved into the refresh.
    std::string password = service_.localAPIPassword(configuration);
    // The callers read the figures right after changing what the daemon stores: a pass that was
    // already running may have read the daemon before the change.
    auto refresh = service_.liveStateRefresher().refreshLiveStateBegunNow(std::move(configuration),
                                                                          std::move(password), token);
    co_await std::move(refresh);
}

QCoro::Task<bool> RenterdStartupEnvironment::waitForRenterdChainReady(std::stop_token token)
{
    // The qualified name is needed: inside this class the bare one finds this method, not the free
    // function that does the waiting.
    auto wait = tess::waitForRenterdChainReady(
        renterdChainReadinessWaitEnvironment(service_, freezeGate_, TessellariumActivityLogStore::shared()), token);
    co_return co_await std::move(wait);
}

QCoro::Task<void> RenterdStartupEnvironment::recoverForBackupObjectRead(std::stop_token token)
{
    auto recover = service_.recoverForBackupObjectRead(token);
    co_await std::move(recover);
}

QCoro::Task<void> RenterdStartupEnvironment::ensureBackupBucket(std::stop_token token)
{
    auto ensure = service_.objectTransfer().ensureBackupBucket(token);
    co_await std::move(ensure);
}

QCoro::Task<std::vector<std::string>> RenterdStartupEnvironment::listBackupObjectKeys(std::stop_token token)
{
    co_return co_await service_.objectTransfer().listBackupObjectKeys("", true, token);
}

QCoro::Task<void> RenterdStartupEnvironment::cleanLocalObjectMetadata(std::vector<std::string> keptObjectKeys,
                                                                      std::string bucket, std::string label,
                                                                      std::stop_token token)
{
    // Read before the listing and handed to either cleanup. In this order a row added between the
    // two steps lies beyond the watermark, even though its key may have missed the listing of
    // objects to keep.
    auto reading = renterdLocalObjectRowWatermark(service_, token);
    const auto watermark = co_await std::move(reading);
    // For the backup bucket every object listed now is kept along with the caller's keys. If the
    // listing throws, the cleanup below never starts, so it cannot run on a partial list. For
    // another bucket the caller's keys are the whole list.
    if (bucket == RenterdObjectTransfer::kBackupBucket) {
        auto listing = listBackupObjectKeys(token);
        for (auto& key : co_await std::move(listing))
            keptObjectKeys.push_back(std::move(key));
    }
    auto kept = normalizedCleanupObjectKeys(std::move(keptObjectKeys));
    // An empty list to keep means that all of the bucket's rows up to the watermark may go, which
    // has its own function. The test comes after normalizing, so it judges the list that would
    // really be used.
    if (kept.empty()) {
        auto cleaning =
            cleanAllLocalObjectMetadata(service_, std::move(bucket), std::move(label), watermark, token);
        (void)co_await std::move(cleaning);
        co_return;
    }
    // Qualified for the same reason as the chain wait: the bare name would find this method.
    auto cleaning = tess::cleanLocalObjectMetadata(service_, std::move(kept), std::move(bucket),
                                                   std::move(label), watermark, token);
    (void)co_await std::move(cleaning);
}

QCoro::Task<bool> RenterdStartupEnvironment::backupObjectExists(std::string key, std::stop_token token)
{
    auto& transfer = service_.objectTransfer();
    const auto configuration = service_.currentLaunchConfiguration();
    const auto password = service_.localAPIPassword(configuration);
    auto read = transfer.objectMetadataWithRecovery(std::move(key), RenterdObjectTransfer::kBackupBucket,
                                                    configuration, password, true, token);
    const auto metadata = co_await std::move(read);
    // Only a completed read without metadata counts as absent. A read that throws passes its
    // exception on, so a failed request is not mistaken for a missing object.
    co_return metadata.has_value();
}

// Returns normally only when the object is seen to be gone: it deletes, then asks again. The key
// is passed on by copy because the check and the error text still need it.
QCoro::Task<void> RenterdStartupEnvironment::deleteBackupObject(std::string key, std::stop_token token)
{
    try {
        auto remove = service_.deleteObject(key, RenterdObjectTransfer::kBackupBucket, token);
        co_await std::move(remove);
    } catch (const RenterdServiceError& error) {
        // A 404 means that the object was already gone, so repeating an interrupted deletion
        // succeeds. Any other status or kind of error is thrown on. The check below runs in both
        // accepted cases.
        if (!(error.is(RenterdServiceError::Kind::httpStatus) && error.statusCode() == 404))
            throw;
    }
    auto check = backupObjectExists(key, token);
    if (co_await std::move(check))
        throw BackupEngineError::stageFailed("Start-up storage reconciliation",
                                             "The object " + key + " is still present after its deletion.");
}

QCoro::Task<std::string> RenterdStartupEnvironment::downloadBackupObject(std::string key, std::stop_token token)
{
    auto download = service_.downloadObjectData(std::move(key), RenterdObjectTransfer::kBackupBucket, std::nullopt,
                                                token);
    co_return co_await std::move(download);
}

QCoro::Task<std::optional<BackupEngineBucketUsage>> RenterdStartupEnvironment::backupBucketUsage(std::stop_token token)
{
    auto read = service_.objectTransfer().backupBucketUsage(token);
    const auto snapshot = co_await std::move(read);
    // An unavailable reading stays unavailable and is not turned into zeros, which would claim an
    // empty bucket.
    if (!snapshot)
        co_return std::nullopt;
    BackupEngineBucketUsage usage;
    // A negative count is raised to 0 before the cast; otherwise -1 would become
    // 18446744073709551615 bytes.
    usage.slabBufferBytes = static_cast<std::uint64_t>(std::max<std::int64_t>(0, snapshot->bufferedBytes));
    usage.unfinishedObjectBytes = snapshot->totalUnfinishedObjectsSize;
    // Both flags come from the same reading, so they always agree here.
    usage.hasSlabBufferOver4096Bytes = snapshot->hasBufferedSlabs;
    usage.reportsBufferedSlabData = snapshot->hasBufferedSlabs;
    co_return usage;
}

QCoro::Task<void> RenterdStartupEnvironment::flushCompletedPackedSlabs(std::string bucket, std::string keyPrefix,
                                                                       bool activeCommitWait, double timeoutSeconds,
                                                                       std::stop_token token)
{
    auto flush = service_.objectTransfer().flushCompletedPackedSlabs(std::move(bucket), std::move(keyPrefix),
                                                                     activeCommitWait, timeoutSeconds, token);
    (void)co_await std::move(flush);
}

QCoro::Task<void> RenterdStartupEnvironment::removeProvisionalManifest(std::string key, std::stop_token token)
{
    // The staging copy goes first: while the final object remains, a later launch still finds the
    // marker's manifest and finishes the removal.
    for (const auto& object : {stagingManifestKey(key), key}) {
        // A failed deletion throws out of the loop, so when the staging copy cannot be removed the
        // final object is not touched.
        auto remove = deleteBackupObject(object, token);
        co_await std::move(remove);
    }
}

// ---- The program's start-up environment ----

void RenterdLaunchStartupEnvironment::requireReconciledWarpState(const std::string& operationName)
{
    // An installed check decides, and stops the operation by throwing. With none installed the
    // call simply returns, unlike the base version, which refuses.
    if (reconciledWarpStateCheck)
        reconciledWarpStateCheck(operationName);
}

std::set<std::string> RenterdLaunchStartupEnvironment::warpReferencedBackupPayloadKeys()
{
    // Without a reader the answer is an empty set, meaning no payloads referenced from there,
    // where the base version throws.
    return warpReferencedBackupPayloadKeysReader ? warpReferencedBackupPayloadKeysReader()
                                                 : std::set<std::string>{};
}

std::set<std::string> RenterdLaunchStartupEnvironment::compactionProtectedObjectKeys()
{
    // The journal state is fetched anew on each call, so the protected keys follow the
    // compaction's progress. Callers should ask again instead of keeping an old result.
    return tess::compactionProtectedObjectKeys(engine_.compactionJournalState(),
                                               TessellariumPayloadNamespace::backup);
}

QCoro::Task<bool> RenterdLaunchStartupEnvironment::refreshRecoveryBundleInventory(bool reportsFailure,
                                                                                  bool afterRelaunch,
                                                                                  std::stop_token token)
{
    // Locking the weak pointer gives a shared owner that lives in the coroutine's frame, so the
    // checkpoints cannot be destroyed while the refresh is awaited. The other checkpoint calls
    // below hold them in the same way.
    if (const auto checkpoints = recoveryCheckpoints.lock()) {
        auto inventory = checkpoints->refreshRecoveryBundleInventory(reportsFailure, afterRelaunch, token);
        co_return co_await std::move(inventory);
    }
    // Retrying cannot make an inventory appear; the steps that need recovery protection refuse on
    // their own.
    if (!toldInventorySkipped_) {
        // Set before logging and never reset here, so repeated refreshes write the note once for
        // each environment object.
        toldInventorySkipped_ = true;
        TessellariumActivityLogStore::shared().append(
            "Backup Engine", TessellariumActivityLogEntryKind::action,
            "Skipped the recovery bundle inventory after launch because recovery checkpoints are not available in "
            "this build.");
    }
    co_return true;
}

QCoro::Task<void> RenterdLaunchStartupEnvironment::refreshRecoveryCheckpointStatus(std::stop_token token)
{
    // Without checkpoints there is no status to refresh, so this ends quietly instead of refusing.
    if (const auto checkpoints = recoveryCheckpoints.lock()) {
        auto refresh = checkpoints->refreshRecoveryCheckpointStatus(false, token);
        co_await std::move(refresh);
    }
}

QCoro::Task<std::set<std::string>>
RenterdLaunchStartupEnvironment::authenticateRecoveryProtectionForCleanup(std::stop_token token)
{
    const auto checkpoints = recoveryCheckpoints.lock();
    if (!checkpoints) {
        // The qualified call skips this override and reaches the inherited refusal. Awaiting it
        // throws, so a cleanup never receives an empty set that looks like proof that nothing
        // needs protection.
        auto refusal = RenterdStartupEnvironment::authenticateRecoveryProtectionForCleanup(token);
        co_return co_await std::move(refusal);
    }
    auto authentication = checkpoints->authenticateRecoveryProtectionForCleanup(token);
    auto protection = co_await std::move(authentication);
    // Only the keys of backup objects are handed on; the rest of the authenticated protection ends
    // with this coroutine.
    co_return std::move(protection.backupObjectKeys);
}

QCoro::Task<std::vector<std::string>>
RenterdLaunchStartupEnvironment::listRecoveryBundleKeys(std::stop_token token)
{
    const auto checkpoints = recoveryCheckpoints.lock();
    if (!checkpoints) {
        // Refuses through the base version as above, because an empty listing would say that no
        // recovery bundles exist.
        auto refusal = RenterdStartupEnvironment::listRecoveryBundleKeys(token);
        co_return co_await std::move(refusal);
    }
    auto listing = checkpoints->listRecoveryBundleKeys(token);
    co_return co_await std::move(listing);
}

QCoro::Task<void> RenterdLaunchStartupEnvironment::cleanupInterruptedMultipartBuild(BackupEngineMultipartBuildState build,
                                                                                   std::set<std::string> extraProtectedKeys,
                                                                                   std::stop_token)
{
    // Lives in this coroutine's frame until the awaited cleanup ends, so its callbacks stay usable
    // throughout. They capture this environment, which therefore has to outlive the cleanup as
    // well.
    BackupEngineMultipartCleanupServices services;
    services.requireReconciledWarpState = [this](const std::string& title) { requireReconciledWarpState(title); };
    services.loadLocalManifestIndex = [this] { return engine_.loadLocalManifestIndex(); };
    services.warpReferencedBackupPayloadKeys = [this] { return warpReferencedBackupPayloadKeys(); };
    // Left out: without recovery checkpoints the protection cannot be proved, so the cleanup defers and
    // those pieces stay tracked.
    services.deleteBackupBucketObject = [this](std::string key) -> QCoro::Task<void> {
        // Hands back the task without awaiting it, so the lambda is no coroutine itself and its
        // capture need not outlive the call.
        return deleteBackupBucketObjectTreatingAbsentAsDeleted(service_, std::move(key));
    };
    auto cleanup =
        engine_.cleanUpInterruptedMultipartParts(services, std::move(build), std::move(extraProtectedKeys));
    (void)co_await std::move(cleanup);
}

QCoro::Task<void> RenterdLaunchStartupEnvironment::resumeInterruptedBackupQueue(std::stop_token)
{
    // A plain call, not an awaited one: the task is done as soon as it returns, and work that the
    // engine starts from it is not waited for here.
    engine_.resumeInterruptedBackupQueue();
    co_return;
}

} // namespace tess
