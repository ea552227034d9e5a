// Waking the autopilot for a pass now, with or without a forced host scan.
#include "renterd/configuration/RenterdConfigurationPolicy.h"

#include "core/runtime/Cancellation.h"
#include "core/runtime/Sleep.h"
#include "platform/TimeSource.h"
#include "platform/base/AsciiText.h"
#include "renterd/RenterdServiceError.h"
#include "renterd/client/RenterdDaemonClient.h"
#include "renterd/client/RenterdFailureClassification.h"

#include <nlohmann/json.hpp>

namespace tess {

namespace {

constexpr auto kForcedScanWakeInterval = std::chrono::seconds(20);
constexpr auto kWakeInterval = std::chrono::seconds(300);
constexpr auto kWakeRouteAvailabilityWindow = std::chrono::seconds(60);
constexpr auto kWakeRouteProbePause = std::chrono::milliseconds(500);

// The daemon answers a route it does not serve (yet) with an HTML error page; any other 404 is the
// route's own answer.
bool isMissingAutopilotRoute(const std::exception_ptr& error)
{
    try {
        std::rethrow_exception(error);
    } catch (const RenterdServiceError& serviceError) {
        if (!serviceError.is(RenterdServiceError::Kind::httpStatus) || serviceError.statusCode() != 404)
            return false;
        const auto text = asciiLowercased(asciiTrimmed(serviceError.responseText().value_or("")));
        return text.starts_with("<!doctype html") || text.starts_with("<html");
    } catch (...) {
        return false;
    }
}

} // namespace

QCoro::Task<void> RenterdConfigurationPolicy::triggerAutopilot(RenterdLaunchConfiguration configuration,
                                                               std::string apiPassword, bool forceScan,
                                                               bool automatic, std::stop_token token)
{
    if (needs_.isOwnerFreezeActive())
        co_return;
    if (automatic && needs_.isAutomaticSchedulingSuspended())
        co_return;
    const auto weak = needs_.serviceLifetime;
    bool suppressed = false;
    try {
        auto suppression = enforceRecoveryLabSuppressionIfNeeded(configuration, token);
        suppressed = co_await std::move(suppression);
    } catch (...) {
        // The suppression reports its own failures; the wake stands aside all the same.
        suppressed = true;
    }
    if (suppressed || weak.expired())
        co_return;

    const auto interval = forceScan ? std::chrono::seconds(kForcedScanWakeInterval) : kWakeInterval;
    if (now() - lastAutopilotTriggerAttemptDate_ < interval)
        co_return;
    lastAutopilotTriggerAttemptDate_ = now();

    const auto databaseGeneration = needs_.liveStateDatabaseGeneration;
    const auto replacementGeneration = needs_.renterdStateReplacementGeneration();
    const auto deadline = needs_.currentManagedLaunchDate().value_or(now()) + kWakeRouteAvailabilityWindow;
    // A service that went away while a request was out counts as replaced: nothing of it is touched.
    const auto daemonWasReplaced = [&] {
        if (weak.expired())
            return true;
        return needs_.liveStateDatabaseGeneration != databaseGeneration ||
               needs_.renterdStateReplacementGeneration() != replacementGeneration ||
               needs_.isRenterdStateReplacementActive();
    };
    const std::string address = configuration.httpAddress;
    const std::string post = "POST";
    const std::string triggerRoute = "/api/autopilot/trigger";
    const std::string body = nlohmann::json{{"forceScan", forceScan}}.dump();
    auto& client = needs_.client;

    std::exception_ptr lastError;
    bool giveUp = false;
    while (!giveUp) {
        if (weak.expired() || needs_.isOwnerFreezeActive())
            co_return;
        if (automatic && needs_.isAutomaticSchedulingSuspended())
            co_return;
        try {
            auto trigger = needs_.client.sendDaemonRequest(post, triggerRoute, body,
                                                           RenterdDaemonClient::kAPIRequestTimeout, address,
                                                           apiPassword, std::nullopt, token);
            co_await std::move(trigger);
            co_return;
        } catch (...) {
            lastError = std::current_exception();
        }
        if (daemonWasReplaced())
            co_return;
        if (!isMissingAutopilotRoute(lastError))
            break;

        // The route family may still be coming up after the launch: probe the state route until the
        // deadline and post again as soon as it answers.
        bool postAgain = false;
        while (!postAgain) {
            if (now() >= deadline) {
                giveUp = true;
                break;
            }
            if (daemonWasReplaced())
                co_return;
            try {
                auto probe = client.getAutopilotState(address, apiPassword, token);
                co_await std::move(probe);
                postAgain = true;
                break;
            } catch (...) {
                lastError = std::current_exception();
            }
            if (!isMissingAutopilotRoute(lastError)) {
                giveUp = true;
                break;
            }
            try {
                auto pause = sleepFor(kWakeRouteProbePause, token);
                co_await std::move(pause);
            } catch (...) {
                lastError = std::current_exception();
                giveUp = true;
                break;
            }
        }
        if (!giveUp)
            continue;

        // Final check: an autopilot that is on keeps its own heartbeat, so a route that never came up
        // is no failure.
        if (!daemonWasReplaced()) {
            std::optional<RenterdAutopilotStateResponse> state;
            try {
                auto probe = client.getAutopilotState(address, apiPassword, token);
                state = co_await std::move(probe);
            } catch (...) {
            }
            if (!daemonWasReplaced() && state && state->enabled && isMissingAutopilotRoute(lastError)) {
                needs_.logAction("The optional autopilot wake route was temporarily unavailable; renterd "
                                 "remains enabled and will continue through its autonomous heartbeat.");
                co_return;
            }
        }
    }

    if (weak.expired())
        co_return;
    if (const auto description = errorDescriptionUnlessCancelled(lastError))
        needs_.recordLastError("Failed to wake renterd autopilot: " + asciiTrimmed(*description));
}

} // namespace tess
