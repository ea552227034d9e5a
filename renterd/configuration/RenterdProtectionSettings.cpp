// Keeping the daemon's upload settings on the selected preset with packing on.
#include "renterd/configuration/RenterdConfigurationPolicy.h"

#include "platform/TimeSource.h"
#include "platform/base/AsciiText.h"
#include "renterd/RenterdService.h"
#include "renterd/objects/RenterdObjectTransfer.h"
#include "renterd/client/RenterdFailureClassification.h"
#include "renterd/configuration/TessellariumRedundancySettingsStore.h"
#include "renterd/supervisor/RenterdSupervisor.h"

namespace tess {

namespace {

constexpr auto kUploadSettingsAttemptInterval = std::chrono::seconds(60);

} // namespace

QCoro::Task<void> RenterdConfigurationPolicy::applyProtectionSettings(bool currentPacking, std::int64_t currentMinShards,
                                                                      std::int64_t currentTotalShards,
                                                                      RenterdLaunchConfiguration configuration,
                                                                      std::string apiPassword, std::stop_token token)
{
    if (service_.isAutomaticSchedulingSuspended())
        co_return;
    auto& supervisor = service_.supervisor();
    const auto generation = service_.liveStateDatabaseGeneration;
    const auto daemonIsTheSame = [&] {
        const auto& state = service_.liveState.get();
        return service_.liveStateDatabaseGeneration == generation && !supervisor.didRequestTermination() &&
               !supervisor.isAutomaticStartSuppressed() && state.isProcessRunning && state.isApiResponsive;
    };
    if (!daemonIsTheSame())
        co_return;
    if (isDurableBackupUploadSessionActive())
        co_return;
    if (now() - lastAutomaticUploadSettingsAttemptDate_ < kUploadSettingsAttemptInterval)
        co_return;
    const auto preferred = uploadRedundancy(redundancySettingsStore().selectedPreset.get());
    if (currentPacking && currentMinShards == kMinimumShards && currentTotalShards == preferred.totalShards)
        co_return;
    // An upload of another shape owns the daemon's settings until it is stored: changing them now would
    // store its data with this shape. The next pass after it tries again.
    auto shapeHold = service_.objectTransfer().tryHoldUploadShape(
        RenterdObjectTransfer::UploadShape{true, {kMinimumShards, preferred.totalShards}});
    if (!shapeHold)
        co_return;
    lastAutomaticUploadSettingsAttemptDate_ = now();
    if (service_.isAutomaticSchedulingSuspended())
        co_return;
    const auto weak = service_.weakReference();
    std::exception_ptr failure;
    try {
        auto update = updateUploadSettings(true, kMinimumShards, preferred.totalShards, configuration, apiPassword,
                                           token);
        co_await std::move(update);
    } catch (...) {
        failure = std::current_exception();
    }
    if (!weak.get()) {
        shapeHold->abandon();
        co_return;
    }
    shapeHold.reset();
    if (!failure) {
        service_.updateLiveState(
            [](RenterdLiveState& state) { state.currentOperationDescription = "Applying Ziz3 Oreve protection settings."; });
        co_return;
    }
    if (!daemonIsTheSame())
        co_return;
    if (const auto description = errorDescriptionUnlessCancelled(failure))
        service_.recordLastError("Failed to apply renterd upload settings: " + asciiTrimmed(*description));
}

bool RenterdConfigurationPolicy::isDurableBackupUploadSessionActive() const
{
    // Object transfer keeps the session itself; the live state mirrors it for every reader.
    return service_.liveState.get().isUsingDurableBackupUploadMode;
}

} // namespace tess
