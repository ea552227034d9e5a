// The recoveries a failed read or upload runs before its retry: bring the daemon back, repair its worker
// accounts, or restart it with its accounts marked for resync.

#include "renterd/objects/RenterdObjectTransfer.h"

#include "core/runtime/Cancellation.h"
#include "core/runtime/Sleep.h"
#include "renterd/RenterdServiceError.h"
#include "renterd/client/RenterdDaemonClient.h"
#include "renterd/client/RenterdFailureClassification.h"
#include "renterd/objects/RenterdDatabaseFiles.h"

namespace tess {

namespace {

// A pause that a cancelled caller may cut short; the steps after it still run.
QCoro::Task<void> pauseIgnoringCancellation(std::chrono::nanoseconds duration, std::stop_token token)
{
    try {
        co_await sleepFor(duration, token);
    } catch (const CancellationError&) {
    }
}

} // namespace

QCoro::Task<void> RenterdObjectTransfer::performRecoveryForBackupObjectRead(std::stop_token token)
{
    co_await needs_.recoverDaemonForObjectRead(token);
}

QCoro::Task<void> RenterdObjectTransfer::recoverForBackupPayloadUpload(std::stop_token token)
{
    co_await needs_.recoverDaemonForPayloadUpload(token);
}

QCoro::Task<void> RenterdObjectTransfer::restartWorkerAfterExpiredHostPrices(std::stop_token token)
{
    needs_.logAction("Restarting the Ziz3 Oreve worker after hosts rejected expired prices; databases and "
                     "contracts remain intact.");
    try {
        co_await restartForDurableUploadRecovery(token);
    } catch (...) {
        if (const auto text = errorDescriptionUnlessCancelled(std::current_exception()))
            needs_.recordLastError("Failed to refresh Ziz3 Oreve host prices: " + *text);
        co_return;
    }
    co_await prepareUploadRecovery(true, token);
}

QCoro::Task<void> RenterdObjectTransfer::recoverUploadAccountsForRetry(std::stop_token token)
{
    if (needs_.isNetworkSuspendedByInternetPolicy.get())
        co_return;
    std::optional<RenterdLaunchConfiguration> configuration;
    std::string password;
    try {
        configuration = needs_.currentLaunchConfiguration();
        password = needs_.localAPIPassword(*configuration);
    } catch (...) {
        const auto failure = std::current_exception();
        if (needs_.isNetworkSuspendedByInternetPolicy.get())
            co_return;
        if (const auto text = errorDescriptionUnlessCancelled(failure))
            needs_.recordLastError(
                "Failed to recover renterd upload accounts for one backup payload upload retry: " + *text);
        co_return;
    }
    co_await resetWorkerAccountDrift(*configuration, password, token);
    co_await needs_.triggerAutopilot(*configuration, password, true, false, token);
    co_await pauseIgnoringCancellation(std::chrono::seconds(6), token);
    co_await refreshLiveStateIfAllowed(token);
}

QCoro::Task<void> RenterdObjectTransfer::performRestartForDurableUploadRecovery(std::stop_token token)
{
    const auto configuration = needs_.currentLaunchConfiguration();
    needs_.updateLiveState([](RenterdLiveState& s) {
        s.currentOperationDescription = "Restarting renterd for durable upload recovery.";
    });
    co_await needs_.stopRenterd(true);

    // The daemon is down: its persisted accounts can be changed without it writing over them. The tool
    // runs off the main thread, so the event loop keeps serving while it works.
    try {
        auto mark = markEphemeralAccountsForResync(configuration, {});
        const auto marked = co_await mark;
        if (marked > 0)
            needs_.logAction("Marked " + std::to_string(marked) +
                             " persisted renterd account(s) to resync before restarting renterd.");
    } catch (...) {
        needs_.logError("Failed to mark persisted renterd accounts for resync before restarting renterd: " +
                        localizedDescription(std::current_exception()));
    }

    needs_.startRenterdAfterRestart();
    const auto restarted = needs_.currentLaunchConfiguration();
    auto password = needs_.localAPIPassword(restarted);
    co_await needs_.waitForAPIResponse(restarted, password,
                                       "renterd did not become responsive again after the metadata cleanup.",
                                       true, 30, token);

    password = needs_.localAPIPassword(restarted);
    try {
        const auto settings =
            co_await needs_.client.getOptionalUploadSettings(restarted.httpAddress, password, token);
        // Only while no upload of another shape holds or waits (this restart may run inside an upload's
        // own hold, and holds do not nest); otherwise that upload's own switch puts packing back.
        auto hold = settings && !settings->uploadPackingEnabled
                        ? tryHoldUploadShape(UploadShape{true, settings->redundancy})
                        : std::nullopt;
        if (hold)
            co_await needs_.updateUploadSettings(true, settings->redundancy.minShards,
                                                 settings->redundancy.totalShards, restarted, password,
                                                 token);
    } catch (...) {
        // Packing is put back on by the next upload that needs it.
    }
    needs_.clearLastAutopilotTriggerAttempt();
    co_await pauseIgnoringCancellation(std::chrono::seconds(6), token);
    needs_.invalidateStorageUsageCaches();
    co_await refreshLiveStateIfAllowed(token);
}

} // namespace tess
