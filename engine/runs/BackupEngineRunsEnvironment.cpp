/*
 * Supplies the environment's default behaviour for a run: status queries answer "not ready" or
 * "none", and most operations that need a daemon or a scanner throw an error saying what is
 * unavailable. A few background or closing steps simply end, so their callers carry on. Real logic
 * lies in three places: the listing begun ahead, which is held in one slot and taken once, the
 * retention step, whose failures stop here, and the readiness wait, which polls through the
 * environment's own virtual methods.
 */
#include "engine/runs/BackupEngineRunsEnvironment.h"

#include "core/BackupEngineError.h"
#include "core/TessellariumOperationGate.h"
#include "core/runtime/Cancellation.h"
#include "core/runtime/Sleep.h"
#include "engine/journals/BackupEnginePendingSnapshotState.h"
#include "engine/publication/BackupEngineFIFOPayloadUpload.h"
#include "engine/publication/BackupEngineProvisionalManifestResume.h"
#include "platform/TimeSource.h"
#include "renterd/records/RenterdReportsAndJournals.h"

#include <utility>

namespace tess {

QCoro::Task<void> BackupEngineRunsEnvironment::refreshRenterdLiveState(std::stop_token)
{
    throw BackupEngineError::withText(BackupEngineError::Kind::renterdNotReady, "Ziz3 Oreve is not running.");
    // Never reached, yet needed: it makes the function a coroutine, so the error is held in the
    // task and comes out at the caller's co_await. The other throwing defaults that end in a
    // co_return work the same way.
    co_return;
}

QCoro::Task<bool> BackupEngineRunsEnvironment::waitForUploadAccounts(double, std::stop_token)
{
    // With this answer waitForRenterdUploadReadiness calls its waitingForUploadAccounts callback
    // and returns false, even when the figures say uploads are ready.
    co_return false;
}

QCoro::Task<void> BackupEngineRunsEnvironment::endDurableBackupUploadSession()
{
    // Ends quietly because the default begin throws, which leaves no session to close.
    co_return;
}

TessellariumOperationGate& BackupEngineRunsEnvironment::operationGate()
{
    return TessellariumOperationGate::shared();
}

TessellariumInternetUsageState BackupEngineRunsEnvironment::internetUsageState()
{
    return TessellariumInternetUsageService::shared().state.get();
}

QCoro::Task<BackupEngineCommonDocumentsRunReport> BackupEngineRunsEnvironment::createCommonDocumentsSnapshot()
{
    throw BackupEngineError::plain(BackupEngineError::Kind::commonDocumentsStorageUnavailable);
    co_return {};
}

QCoro::Task<BackupEngineScanPassResult> BackupEngineRunsEnvironment::runScanPass(std::string, bool,
                                                                                 std::stop_token)
{
    throw BackupEngineError::withText(BackupEngineError::Kind::renterdNotReady, "The backup scan is not available yet.");
    co_return {};
}

QCoro::Task<BackupEnginePublicationReadiness>
BackupEngineRunsEnvironment::pendingSnapshotPublicationStatus(const BackupEnginePendingSnapshotState& state,
                                                              std::uint64_t, std::int64_t)
{
    co_return BackupEnginePublicationReadiness{false, state.minimumSlabFillFraction};
}

void BackupEngineRunsEnvironment::showPendingSnapshotBeforeEvaluation(
    const BackupEnginePendingSnapshotState& pending, std::uint64_t deltaBytes, std::int64_t deltaPayloadCount)
{
    // Goes through the virtual refresh, so an environment that overrides only that method shows
    // the snapshot here too. The default refresh has an empty body.
    refreshPendingSnapshotPublicationStatus(
        pending, BackupEnginePublicationReadiness{false, pending.minimumSlabFillFraction}, deltaBytes,
        deltaPayloadCount);
}

QCoro::Task<void> BackupEngineRunsEnvironment::publishPendingSnapshot(std::string)
{
    throw BackupEngineError::withText(BackupEngineError::Kind::renterdNotReady,
                                      "Publishing the pending Backup is not available yet.");
    co_return;
}

QCoro::Task<void> BackupEngineRunsEnvironment::optimizeStorageInBackground()
{
    co_return;
}

QCoro::Task<void> BackupEngineRunsEnvironment::runIdleZiz3OreveDatabaseMaintenance()
{
    // Without a daemon service nothing is maintained, and the slot's log says so rather than success.
    throw BackupEngineError::withText(BackupEngineError::Kind::renterdNotReady,
                                      "Ziz3 Oreve database maintenance is not available yet.");
    co_return;
}

QCoro::Task<RenterdBackupBucketMetadataCleanupReport>
BackupEngineRunsEnvironment::cleanLocalBackupObjectMetadata(std::stop_token)
{
    throw BackupEngineError::withText(BackupEngineError::Kind::renterdNotReady,
                                      "The local renterd metadata cleanup is not available yet.");
    co_return {};
}

BackupEngineError renterdUploadReadinessError(const BackupEngineRenterdUploadFigures& figures)
{
    // The fallback text is used only when no description is set; a description that is present but
    // empty is passed on as it is. With the process running and the API silent, the kind below is
    // renterdNotReady, since both flags must be true for the pending kind.
    const std::string message = figures.uploadReadinessDescription.value_or("Ziz3 Oreve is not yet usable.");
    return BackupEngineError::withText(figures.isProcessRunning && figures.isApiResponsive
                                           ? BackupEngineError::Kind::ziz3OrevePreparationPending
                                           : BackupEngineError::Kind::renterdNotReady,
                                       message);
}

namespace {

BackupEngineError daemonNotAvailable()
{
    // Returned rather than thrown, so each caller throws inside its own coroutine and all of them
    // refuse with the same kind and text.
    return BackupEngineError::withText(BackupEngineError::Kind::renterdNotReady,
                                       "Ziz3 Oreve is not available to the backup engine.");
}

} // namespace

QCoro::Task<void> BackupEngineRunsEnvironment::ensureBackupBucket(std::stop_token)
{
    throw daemonNotAvailable();
    co_return;
}

QCoro::Task<std::vector<std::string>> BackupEngineRunsEnvironment::listBackupObjectKeys(std::string, std::stop_token)
{
    throw daemonNotAvailable();
    co_return {};
}

QCoro::Task<std::optional<std::vector<std::string>>>
BackupEngineRunsEnvironment::listBackupObjectKeysOnWorker(std::string, std::stop_token)
{
    // No value means "not listed", which is different from an empty list:
    // listBackupObjectKeysTakingAhead lists again for the first and accepts the second as the
    // answer.
    co_return std::nullopt;
}

void BackupEngineRunsEnvironment::listBackupObjectKeysAhead(std::string prefix)
{
    // Must come before the emplace: destroying a stop source does not request a stop, so replacing
    // the record alone would leave the earlier worker unaware that nobody wants its keys.
    dropBackupObjectKeysListedAhead();
    auto& ahead = keysListedAhead_.emplace();
    ahead.prefix = prefix;
    // A QCoro task starts running when it is called, so the listing begins here and not at the
    // later await. Its token shares its stop state with the record's source, and that link
    // survives when the record is moved out.
    ahead.listing.emplace(listBackupObjectKeysOnWorker(std::move(prefix), ahead.stop.get_token()));
}

QCoro::Task<std::vector<std::string>>
BackupEngineRunsEnvironment::listBackupObjectKeysTakingAhead(std::string prefix, std::stop_token token)
{
    // The slot is emptied before the first wait, so a listing begun while this one is awaited gets
    // a slot of its own, and no listing is used twice. The local record keeps the task and its
    // stop source alive across the wait.
    auto ahead = std::exchange(keysListedAhead_, std::nullopt);
    std::optional<std::vector<std::string>> keys;
    // The prefix must match exactly: a listing begun for "a/" does not serve a request for "a/b".
    // The stop callback inside this block is removed before the record it refers to is destroyed,
    // and it runs at once if the stop was already requested.
    if (ahead && ahead->prefix == prefix && ahead->listing) {
        // A stop of the reader ends the worker's requests too; the listing below then meets it.
        std::stop_callback onStop(token, [&stop = ahead->stop] { stop.request_stop(); });
        try {
            keys = co_await std::move(*ahead->listing);
        } catch (...) {
            // Whatever the worker met, the listing below meets again and says.
            keys.reset();
        }
    } else if (ahead) {
        // The listing is for another prefix, so its worker is told to stop; letting the record go
        // out of scope would not do that.
        ahead->stop.request_stop();
    }
    // An empty list that the worker did give is returned too; only a missing one leads to the
    // second listing.
    if (keys)
        co_return std::move(*keys);
    // Named before the wait: a temporary in the awaited expression would be destroyed twice.
    auto listing = listBackupObjectKeys(std::move(prefix), token);
    co_return co_await std::move(listing);
}

void BackupEngineRunsEnvironment::dropBackupObjectKeysListedAhead()
{
    if (!keysListedAhead_)
        return;
    // The stop has to be requested first, because the reset destroys the record's stop source, the
    // means of reaching the worker.
    keysListedAhead_->stop.request_stop();
    // An unfinished listing ends on its own once its worker is done; its keys go with it.
    keysListedAhead_.reset();
}

QCoro::Task<std::string> BackupEngineRunsEnvironment::downloadBackupObject(std::string, std::stop_token)
{
    throw daemonNotAvailable();
    co_return {};
}

QCoro::Task<void> BackupEngineRunsEnvironment::beginDurableBackupUploadSession(std::stop_token)
{
    throw daemonNotAvailable();
    co_return;
}

QCoro::Task<std::optional<RenterdNetworkUsageAndSpendingSnapshot>>
BackupEngineRunsEnvironment::networkUsageAndSpendingSnapshot()
{
    co_return std::nullopt;
}

QCoro::Task<void> BackupEngineRunsEnvironment::requestLiveStateRefresh(bool, std::stop_token)
{
    co_return;
}

std::unique_ptr<BackupEngineProvisionalResumeEnvironment>
BackupEngineRunsEnvironment::makeManifestPublicationEnvironment()
{
    return nullptr;
}

void BackupEngineRunsEnvironment::requireReconciledWarpState(const std::string& operationTitle)
{
    // Not a coroutine, so this throws at the call itself and not at a later co_await.
    throw BackupEngineError::stageFailed("Zira recovery in progress",
                                         operationTitle + " is waiting until saved Zira state can be confirmed.");
}

QCoro::Task<void> BackupEngineRunsEnvironment::exportRecoveryObjectMetadata(std::string, std::stop_token)
{
    throw BackupEngineError::stageFailed("Recovery object metadata",
                                         "Seed-recovery checkpoints are not available in this build.");
    co_return;
}

QCoro::Task<std::int64_t> BackupEngineRunsEnvironment::createRecoveryCheckpoint(
    std::string, BackupEngineSnapshotManifest, RenterdUploadRedundancySettings, std::stop_token,
    std::shared_ptr<TessellariumRecoveryKeptObjectRecords>, std::function<void()>)
{
    throw BackupEngineError::stageFailed("Seed recovery checkpoint",
                                         "Seed-recovery checkpoints are not available in this build.");
    co_return 0;
}

QCoro::Task<void> BackupEngineRunsEnvironment::runRecoveryAndRetentionMaintenance(BackupEngineRetentionStep backupCleanup,
                                                                                  std::stop_token token)
{
    // Calling an empty std::function would throw, and having no retention step is a normal case
    // here.
    if (!backupCleanup)
        co_return;
    try {
        // The pass is the whole plan here, so it is step 1 of 1. Its result, whether failed
        // deletions were left, is dropped because this job has no result to carry it. A
        // cancellation is swallowed like any other error, so the caller cannot tell a stopped pass
        // from a finished one.
        auto pass = backupCleanup(1, 1, std::move(token));
        (void)co_await std::move(pass);
    } catch (...) {
        // The pass recorded or deferred its own failure.
    }
}

QCoro::Task<BackupEngineScanPassResult>
BackupEngineRunsEnvironment::continueScanPassAfterManifestSync(BackupEngineScanPassFrame&)
{
    throw BackupEngineError::stageFailed("Source scan", "Scanning protected items is not available in this build.");
    co_return {};
}

std::unique_ptr<BackupEnginePayloadUploadEnvironment>
BackupEngineRunsEnvironment::makePayloadUploadEnvironment()
{
    return nullptr;
}

QCoro::Task<void> BackupEngineRunsEnvironment::waitForLiveStateRefreshToAdvance(std::stop_token token)
{
    // Returns after one sleep whether or not the refresh has moved on, so callers must compare the
    // generation again in a loop.
    auto poll = sleepFor(std::chrono::milliseconds(50), token);
    co_await poll;
}

QCoro::Task<bool> waitForRenterdUploadReadiness(std::shared_ptr<BackupEngineRunsEnvironment> environment,
                                                std::function<bool()> isOwnerFreezeActive,
                                                std::function<void()> waitingForUploadAccounts,
                                                std::stop_token token)
{
    // The deadline is tested once per round, after the figures are judged, so the wait can run
    // past it: a refresh begun at 19 s that takes 3 s is still judged at 22 s. The wait for upload
    // accounts has its own limit, 90 s, on top.
    const auto deadline = tess::now() + std::chrono::seconds(20);
    while (true) {
        // When the refresh is skipped, the round still judges the figures below, so readiness
        // already published counts even under a freeze or a stop.
        if (!token.stop_requested() && !environment->didRenterdPrepareForApplicationTermination() &&
            !isOwnerFreezeActive()) {
            try {
                // Read before the refresh is requested, so a refresh that completes during the
                // await is noticed. If this reads 7 and the request was only queued, the inner
                // loop waits until the number differs from 7 or nothing runs or is queued any
                // more.
                const auto generation = environment->completedLiveStateRefreshGeneration();
                auto refresh = environment->refreshRenterdLiveState(token);
                co_await refresh;
                // The request may only have been queued behind a refresh that was already running. Told
                // when that refresh moves on rather than looking every 50 ms: on a clock moved on by a
                // day while the daemon's answer waits for the event loop, the looks were a wake for every
                // 50 ms of that day.
                while (!token.stop_requested() &&
                       !environment->didRenterdPrepareForApplicationTermination() &&
                       environment->completedLiveStateRefreshGeneration() == generation &&
                       environment->isLiveStateRefreshRunningOrQueued()) {
                    auto advanced = environment->waitForLiveStateRefreshToAdvance(token);
                    co_await advanced;
                }
            } catch (const CancellationError&) {
                co_return false;
            } catch (const std::exception&) {
                // The last published state is judged as it stands.
            }
        }
        // Judged before the deadline and stop tests, so a daemon that became ready in the last
        // round is not turned away.
        if (environment->renterdUploadFigures().isUploadReady) {
            auto accounts = environment->waitForUploadAccounts(90, token);
            // This await stands outside the try blocks, so an error or cancellation from the
            // account wait reaches the caller instead of becoming false.
            const bool ready = co_await accounts;
            if (!ready)
                waitingForUploadAccounts();
            // Accounts that are not ready end the whole wait; no further round is tried, even with
            // time left of the 20 s.
            co_return ready;
        }
        if (tess::now() >= deadline || token.stop_requested())
            co_return false;
        // Spaces the rounds half a second apart; a stop during the pause is reported as false,
        // like a stop seen just above.
        try {
            auto pause = sleepFor(std::chrono::milliseconds(500), token);
            co_await pause;
        } catch (const CancellationError&) {
            co_return false;
        }
    }
}

} // namespace tess
