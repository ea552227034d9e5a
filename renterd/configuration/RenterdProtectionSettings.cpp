// Keeping the daemon's upload settings on the selected preset with packing on.
#include "renterd/configuration/RenterdConfigurationPolicy.h"

#include "platform/TimeSource.h"
#include "platform/base/AsciiText.h"
#include "renterd/client/RenterdFailureClassification.h"
#include "renterd/configuration/TessellariumRedundancySettingsStore.h"
#include "renterd/livestate/RenterdLiveState.h"
#include "renterd/objects/RenterdObjectTransfer.h"

namespace tess {

namespace {

// Counted from the start of one attempt to the next, whether the earlier one succeeded or failed.
constexpr auto kUploadSettingsAttemptInterval = std::chrono::seconds(60);

} // namespace

// Compares the settings the caller read from the daemon with packing on, kMinimumShards and the
// selected preset's total, and sends an update only when one of them differs. Each guard ends the
// pass without recording an error.
QCoro::Task<void> RenterdConfigurationPolicy::applyProtectionSettings(bool currentPacking, std::int64_t currentMinShards,
                                                                      std::int64_t currentTotalShards,
                                                                      RenterdLaunchConfiguration configuration,
                                                                      std::string apiPassword, std::stop_token token)
{
    if (needs_.isAutomaticSchedulingSuspended())
        co_return;
    // Remembered before the wait, so that the check can be repeated afterwards and tell whether
    // the live state still belongs to the daemon that was asked.
    const auto generation = needs_.liveStateDatabaseGeneration;
    const auto daemonIsTheSame = [&] {
        const auto& state = needs_.liveState.get();
        return needs_.liveStateDatabaseGeneration == generation && !needs_.didRequestTermination() &&
               !needs_.isAutomaticStartSuppressed() && state.isProcessRunning && state.isApiResponsive;
    };
    if (!daemonIsTheSame())
        co_return;
    if (isDurableBackupUploadSessionActive())
        co_return;
    if (now() - lastAutomaticUploadSettingsAttemptDate_ < kUploadSettingsAttemptInterval)
        co_return;
    const auto preferred = uploadRedundancy(redundancySettingsStore().selectedPreset.get());
    // Matching settings end the pass before the attempt time is set, so a later change of preset
    // need not wait out the interval on their account.
    if (currentPacking && currentMinShards == kMinimumShards && currentTotalShards == preferred.totalShards)
        co_return;
    // An upload of another shape owns the daemon's settings until it is stored: changing them now would
    // store its data with this shape. The next pass after it tries again.
    auto shapeHold = needs_.objectTransfer.tryHoldUploadShape(
        RenterdObjectTransfer::UploadShape{true, {kMinimumShards, preferred.totalShards}});
    if (!shapeHold)
        co_return;
    // Set after the hold is obtained, so a refused hold does not use up the 60 seconds, and before
    // the update is awaited, so a failing update does.
    lastAutomaticUploadSettingsAttemptDate_ = now();
    if (needs_.isAutomaticSchedulingSuspended())
        co_return;
    // The service may be destroyed during the wait. This copy lives in the coroutine's frame and
    // can be tested without touching `this`.
    const auto weak = needs_.serviceLifetime;
    std::exception_ptr failure;
    try {
        auto update = updateUploadSettings(true, kMinimumShards, preferred.totalShards, configuration, apiPassword,
                                           token);
        co_await std::move(update);
    } catch (...) {
        // The failure is kept rather than handled here, so that the lifetime test comes first on
        // either outcome.
        failure = std::current_exception();
    }
    // With the service gone no member may be used, so the hold is abandoned instead of released in
    // the ordinary way.
    if (weak.expired()) {
        shapeHold->abandon();
        co_return;
    }
    // Success and failure alike let go of the shape before anything is reported.
    shapeHold.reset();
    if (!failure) {
        needs_.updateLiveState([](RenterdLiveState& state) {
            state.currentOperationDescription = "Applying Ziz3 Oreve protection settings.";
        });
        co_return;
    }
    // A failure is dropped when the daemon has since stopped, become unresponsive or been
    // replaced, as it says nothing about the present one.
    if (!daemonIsTheSame())
        co_return;
    if (const auto description = errorDescriptionUnlessCancelled(failure))
        needs_.recordLastError("Failed to apply renterd upload settings: " + asciiTrimmed(*description));
}

bool RenterdConfigurationPolicy::isDurableBackupUploadSessionActive() const
{
    // Object transfer keeps the session itself; the live state mirrors it for every reader.
    return needs_.liveState.get().isUsingDurableBackupUploadMode;
}

} // namespace tess
