// The daemon's upload settings: their update, and packing with a redundancy applied and confirmed.
#include "renterd/configuration/RenterdConfigurationPolicy.h"

#include "core/runtime/Sleep.h"
#include "platform/TimeSource.h"
#include "renterd/RenterdServiceError.h"
#include "renterd/client/RenterdDaemonClient.h"
#include "renterd/configuration/TessellariumRedundancySettingsStore.h"
#include "renterd/objects/RenterdObjectTransfer.h"

#include <nlohmann/json.hpp>

namespace tess {

namespace {

constexpr auto kPackingConfirmationWindow = std::chrono::seconds(5);
constexpr auto kPackingConfirmationPause = std::chrono::milliseconds(250);

bool uploadSettingsMatch(const RenterdUploadSettingsResponse& settings, bool enabled,
                         const RenterdUploadRedundancySettings& redundancy)
{
    return settings.uploadPackingEnabled == enabled && settings.redundancy == redundancy;
}

} // namespace

QCoro::Task<void> RenterdConfigurationPolicy::updateUploadSettings(bool packingEnabled, std::int64_t minShards,
                                                                   std::int64_t totalShards,
                                                                   RenterdLaunchConfiguration configuration,
                                                                   std::string apiPassword, std::stop_token token)
{
    // Exactly the two members the daemon's upload settings have; nothing else is sent.
    const nlohmann::json body = {
        {"packing", {{"enabled", packingEnabled}, {"slabBufferMaxSizeSoft", kSlabBufferMaxSizeSoft}}},
        {"redundancy", {{"minShards", minShards}, {"totalShards", totalShards}}}};
    const std::string method = "PUT";
    const std::string route = "/api/bus/settings/upload";
    // Forgotten before the request goes: a request that fails may still have changed the settings.
    needs_.objectTransfer.noteUploadSettingsWritten();
    auto request =
        needs_.client.sendDaemonRequest(method, route, body.dump(), RenterdDaemonClient::kAPIRequestTimeout,
                                        configuration.httpAddress, apiPassword, std::nullopt, token);
    co_await std::move(request);
    // New settings change how stored data is laid out: the usage figures are measured again. A refused
    // update threw above and leaves them.
    needs_.invalidateStorageUsageCaches();
}

QCoro::Task<void> RenterdConfigurationPolicy::applyUploadPacking(bool enabled,
                                                                 RenterdUploadRedundancySettings redundancy,
                                                                 std::string reason,
                                                                 RenterdLaunchConfiguration configuration,
                                                                 std::string apiPassword, std::stop_token token)
{
    auto& client = needs_.client;
    const auto route = RenterdDaemonClient::UploadSettingsRoute::settings;
    auto firstRead = client.getUploadSettings(route, configuration.httpAddress, apiPassword, token);
    const auto current = co_await std::move(firstRead);
    if (uploadSettingsMatch(current, enabled, redundancy))
        co_return;

    auto update = updateUploadSettings(enabled, redundancy.minShards, redundancy.totalShards, configuration,
                                       apiPassword, token);
    co_await std::move(update);

    const auto deadline = now() + kPackingConfirmationWindow;
    while (true) {
        auto read = client.getUploadSettings(route, configuration.httpAddress, apiPassword, token);
        const auto reported = co_await std::move(read);
        if (uploadSettingsMatch(reported, enabled, redundancy))
            break;
        if (now() >= deadline)
            throw RenterdServiceError::uploadPackingStateDidNotApply(enabled);
        auto pause = sleepFor(kPackingConfirmationPause, token);
        co_await std::move(pause);
    }

    needs_.logAction("Applied upload mode " + std::to_string(redundancy.minShards) + "-of-" +
                     std::to_string(redundancy.totalShards) + " with packing " + (enabled ? "on" : "off") +
                     " " + reason + ".");

    if (token.stop_requested() || needs_.didPrepareForApplicationTermination() ||
        needs_.isOwnerFreezeActive())
        co_return;
    try {
        auto refresh = needs_.refreshLiveState(token);
        co_await std::move(refresh);
    } catch (...) {
        // The packing is confirmed; the next pass of the refresh catches up.
    }
}

QCoro::Task<void> RenterdConfigurationPolicy::applyPreferredUploadPacking(std::stop_token token)
{
    const bool schedulingIsActive = !needs_.isAutomaticSchedulingSuspended();
    const bool freezeIsActive = needs_.isOwnerFreezeActive();
    const auto redundancy = uploadRedundancy(redundancySettingsStore().selectedPreset.get());
    // Under an owner freeze the daemon keeps the normal shape: the freeze refuses the change anyway
    // unless the daemon already has it.
    const bool packingWanted = schedulingIsActive || freezeIsActive;
    const std::string reason = packingWanted ? "for new Backup and Zira data" : "for the suspended campaign owner";
    // An upload of another shape keeps the daemon's settings until its body is stored; the new shape
    // waits for it. Its callers hold no shape of their own.
    auto shapeHold = co_await needs_.objectTransfer.holdUploadShape(
        RenterdObjectTransfer::UploadShape{packingWanted, redundancy}, token);
    const auto weak = needs_.serviceLifetime;
    std::exception_ptr failure;
    try {
        const auto configuration = needs_.currentLaunchConfiguration();
        const auto password = needs_.localAPIPassword(configuration);
        auto applying = applyUploadPacking(packingWanted, redundancy, reason, configuration, password, token);
        co_await std::move(applying);
    } catch (...) {
        failure = std::current_exception();
    }
    if (weak.expired())
        shapeHold.abandon();
    if (failure)
        std::rethrow_exception(failure);
}

} // namespace tess
