// Switching the autopilot off and confirming it, for an adopted daemon during a test campaign.
#include "renterd/configuration/RenterdConfigurationPolicy.h"

#include "renterd/RenterdServiceError.h"
#include "renterd/client/RenterdDaemonClient.h"
#include "renterd/configuration/RenterdJSONDocument.h"
#include "renterd/livestate/RenterdLiveState.h"
#include "renterd/records/RenterdDecodingError.h"

namespace tess {

namespace {

// The one member of the document the switch reads; a document without a Boolean "enabled" is refused.
bool autopilotDocumentEnabled(const std::string& body)
{
    const auto document = parseRenterdDocument(body);
    // Tested before the member lookup, because contains() is false for a non-object: an array
    // would otherwise be reported as a missing member instead of a wrong type.
    if (!document.is_object())
        throw RenterdDecodingError(RenterdDecodingError::Kind::wrongType, "");
    if (!document.contains("enabled"))
        throw RenterdDecodingError(RenterdDecodingError::Kind::missingMember, "enabled");
    if (!document["enabled"].is_boolean())
        throw RenterdDecodingError(RenterdDecodingError::Kind::wrongType, "enabled");
    return document["enabled"].get<bool>();
}

} // namespace

// Has no throttle, suspension check or catch of its own, so a failure at any step reaches the
// caller and leaves the live state as it was.
QCoro::Task<void> RenterdConfigurationPolicy::disableAutopilot(RenterdLaunchConfiguration configuration,
                                                               std::string apiPassword, std::stop_token token)
{
    auto& client = needs_.client;
    const std::string address = configuration.httpAddress;
    auto read = client.getData(address, apiPassword, token);
    const std::string body = co_await std::move(read);
    // An autopilot that is already off gets no PUT, but the confirming read below still runs.
    if (autopilotDocumentEnabled(body)) {
        // Parsed again because the helper returns only the flag, while the PUT needs the full
        // document with its other members intact.
        auto document = parseRenterdDocument(body);
        if (!document.is_object())
            throw RenterdServiceError::plain(RenterdServiceError::Kind::invalidResponse);
        document["enabled"] = false;
        const std::string method = "PUT";
        const std::string route = "/api/bus/autopilot";
        auto put = needs_.client.sendDaemonRequest(method, route, serializeRenterdDocument(document),
                                                   RenterdDaemonClient::kAPIRequestTimeout, address,
                                                   apiPassword, std::nullopt, token);
        co_await std::move(put);
    }
    // An accepted PUT is not taken as proof: the document is read afresh, and one that still says
    // enabled becomes an invalidResponse failure.
    auto confirm = client.getData(address, apiPassword, token);
    const std::string confirmed = co_await std::move(confirm);
    if (autopilotDocumentEnabled(confirmed))
        throw RenterdServiceError::plain(RenterdServiceError::Kind::invalidResponse);
    // Reached only once the daemon itself reported the autopilot off. For example, a first read of
    // true leads to a PUT of false, a second read of false, and then these three flags are
    // cleared.
    needs_.updateLiveState([](RenterdLiveState& state) {
        state.isAutopilotEnabled = false;
        state.isAutopilotScanning = false;
        state.isAutopilotPruning = false;
    });
}

} // namespace tess
