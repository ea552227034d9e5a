// The autopilot kept off while a daemon runs on temporary seed-recovery state, so that it forms no
// contracts and spends nothing before the recovered account is committed.
#include "renterd/seedrecovery/RenterdSeedRecovery.h"

#include "renterd/RenterdServiceError.h"
#include "renterd/client/RenterdDaemonClient.h"
#include "renterd/client/RenterdFailureClassification.h"
#include "renterd/configuration/RenterdJSONDocument.h"
#include "renterd/livestate/RenterdLiveState.h"
#include "renterd/livestate/RenterdLiveStateRefresher.h"
#include "renterd/livestate/RenterdWorthwhilePruning.h"

namespace tess {

QCoro::Task<void> RenterdSeedRecovery::enforceAutopilotSuppression(std::stop_token token)
{
    std::exception_ptr failure;
    try {
        const auto configuration = needs_.currentLaunchConfiguration();
        const auto password = needs_.localAPIPassword(configuration);
        // From the read to the write no other writer of the document may act, so that the member
        // written here is the only change and nobody's older copy undoes it.
        auto locking = needs_.liveStateRefresher.worthwhilePruning().holdAutopilotConfigurationWriters(
            "the Recovery Lab's autopilot suppression");
        auto held = co_await std::move(locking);
        auto reading = needs_.client.getData(configuration.httpAddress, password, token);
        const std::string body = co_await std::move(reading);
        auto document = parseRenterdDocument(body);
        if (!document.is_object())
            throw RenterdServiceError::plain(RenterdServiceError::Kind::invalidResponse);
        const auto enabled = document.find("enabled");
        if (enabled != document.end() && enabled->is_boolean() && !enabled->get<bool>()) {
            needs_.updateLiveState([](RenterdLiveState& state) { state.isAutopilotEnabled = false; });
            co_return;
        }
        document["enabled"] = false;
        const std::string method = "PUT";
        const std::string route = "/api/bus/autopilot";
        auto writing = needs_.client.sendDaemonRequest(
            method, route, serializeRenterdDocument(document), RenterdDaemonClient::kAPIRequestTimeout,
            configuration.httpAddress, password, std::nullopt, token);
        co_await std::move(writing);
        held.release();
        needs_.updateLiveState([](RenterdLiveState& state) {
            state.isAutopilotEnabled = false;
            state.isAutopilotScanning = false;
            state.isAutopilotPruning = false;
        });
        needs_.logAction("Recovery Lab disabled renterd autopilot so temporary seed-recovery state cannot "
                         "form contracts.");
    } catch (...) {
        failure = std::current_exception();
    }
    if (!failure)
        co_return;
    if (const auto text = errorDescriptionUnlessCancelled(failure))
        needs_.appendActivity("renterd", "error",
                              "Recovery Lab could not disable renterd autopilot contract formation: " +
                                  *text);
}

} // namespace tess
