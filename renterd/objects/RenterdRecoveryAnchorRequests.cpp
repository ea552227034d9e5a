/*
 * Puts an anchor payload into a wallet transaction through the daemon's HTTP API and reads such
 * payloads back from the wallet's events and pending list. Each request coroutine first takes the
 * launch configuration and the password that belongs to it, then sends its requests through
 * needs.transfer. Reading walks the event pages with a scan object that holds the paging state,
 * and merges in the pending answer afterwards when asked to. Nothing is caught here, so a failed
 * request or an unreadable answer reaches the awaiting caller as an exception.
 */
#include "renterd/objects/RenterdRecoveryAnchorRequests.h"

#include "platform/base/Base64.h"
#include "renterd/client/RenterdDaemonClient.h"
#include "renterd/configuration/RenterdNetworkUsageAndSpending.h"
#include "renterd/objects/RenterdObjectTransfer.h"
#include "renterd/records/RenterdRecoveryAnchorWalletEvents.h"

#include <nlohmann/json.hpp>

namespace tess {

namespace {

// The span only points into text, so the string must outlive its use; the callers keep the answer
// in a local variable.
std::span<const std::uint8_t> bytesOf(const std::string& text)
{
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

} // namespace

QCoro::Task<std::string> broadcastRecoveryAnchor(RenterdRecoveryAnchorNeeds needs,
                                                 std::vector<std::uint8_t> payload, std::stop_token token)
{
    const auto configuration = needs.currentLaunchConfiguration();
    const auto password = needs.localAPIPassword(configuration);
    const nlohmann::json body = {
        {"arbitraryData", encodeBase64({reinterpret_cast<const char*>(payload.data()), payload.size()})},
        {"useUnconfirmed", false}};
    auto answer = co_await needs.transfer.performGuardedAPIRequest(
        "POST", "/api/bus/wallet/anchor", configuration, password, body.dump(), std::nullopt, token);
    // The answer must be a bare JSON string. Anything else throws here, after the daemon has
    // answered, so that exception does not prove that nothing was broadcast.
    const auto decoded = nlohmann::json::parse(answer.body);
    const std::string transactionID = decoded.get<std::string>();
    needs.logAction("ZIRE Recovery anchor broadcasted TSREC1 transaction " + transactionID + " with " +
                    fileStyleByteCount(payload.size()) + " of encrypted locator data.");
    co_return transactionID;
}

QCoro::Task<std::vector<std::vector<std::uint8_t>>>
loadRecoveryAnchorWalletPayloads(RenterdRecoveryAnchorNeeds needs, bool includeUnconfirmed,
                                 std::stop_token token)
{
    const auto configuration = needs.currentLaunchConfiguration();
    const auto password = needs.localAPIPassword(configuration);
    RenterdRecoveryAnchorWalletScan scan(std::nullopt, {}, 128);
    while (!scan.isFinished()) {
        const std::string route = "/api/bus/wallet/events?limit=" + std::to_string(scan.pageSize()) +
                                  "&offset=" + std::to_string(scan.nextOffset());
        auto answer = co_await needs.transfer.performGuardedAPIRequest("GET", route, configuration, password,
                                                                       std::nullopt, std::nullopt, token);
        // The scan learns of a page only through accept, which is what moves the next offset and
        // ends the loop.
        scan.accept(buildAnchorWalletEventPage(bytesOf(answer.body)));
    }
    auto confirmed = scan.collectedPayloads();
    if (!includeUnconfirmed)
        co_return confirmed;
    auto pending = co_await needs.transfer.performGuardedAPIRequest(
        "GET", "/api/bus/wallet/pending", configuration, password, std::nullopt, std::nullopt, token);
    co_return combinePendingRecoveryAnchorPayloads(bytesOf(pending.body), std::move(confirmed), std::nullopt, {})
        .second;
}

QCoro::Task<std::vector<std::vector<std::uint8_t>>>
loadPendingRecoveryAnchorPayloads(RenterdRecoveryAnchorNeeds needs, std::stop_token token)
{
    const auto configuration = needs.currentLaunchConfiguration();
    const auto password = needs.localAPIPassword(configuration);
    auto pending = co_await needs.transfer.performGuardedAPIRequest(
        "GET", "/api/bus/wallet/pending", configuration, password, std::nullopt, std::nullopt, token);
    // The confirmed list is passed empty because no events were read here.
    co_return combinePendingRecoveryAnchorPayloads(bytesOf(pending.body), {}, std::nullopt, {}).second;
}

} // namespace tess
