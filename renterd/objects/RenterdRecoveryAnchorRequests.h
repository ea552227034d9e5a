#pragma once

// The daemon's side of recovery anchors: one anchor payload put into a wallet transaction of its own,
// and the anchor payloads read back out of the wallet's history (and, when asked, its pending pool).

#include "renterd/supervisor/RenterdLaunchConfiguration.h"

#include <cstdint>
#include <functional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include <qcoro/qcorotask.h>

namespace tess {

class RenterdObjectTransfer;
class RenterdService;

// What the anchor requests need of the daemon's service: its present launch inputs, the guarded
// requests of its object transfer and its activity log.
struct RenterdRecoveryAnchorNeeds {
    std::function<RenterdLaunchConfiguration()> currentLaunchConfiguration;
    std::function<std::string(const RenterdLaunchConfiguration&)> localAPIPassword;
    RenterdObjectTransfer& transfer;
    std::function<void(std::string_view)> logAction;
};

// POST /api/bus/wallet/anchor with the payload as arbitrary data, funded from confirmed outputs only.
// Never retries: the caller journals a retry. Refused under the owner freeze, while the program
// terminates and while the internet usage policy suspends the network. Returns the transaction ID.
QCoro::Task<std::string> broadcastRecoveryAnchor(RenterdRecoveryAnchorNeeds needs,
                                                 std::vector<std::uint8_t> payload,
                                                 std::stop_token token = {});

// The anchor payloads of the wallet's confirmed events, 128 events a page; with includeUnconfirmed, the
// pending pool's payloads first and then the confirmed ones, each once. A failed read of either list is
// an error, never an empty answer: an anchor that only looks absent would be broadcast (and paid for)
// again.
QCoro::Task<std::vector<std::vector<std::uint8_t>>>
loadRecoveryAnchorWalletPayloads(RenterdRecoveryAnchorNeeds needs, bool includeUnconfirmed,
                                 std::stop_token token = {});

// The anchor payloads of the wallet's pending pool alone, each once; a failed read is an error.
QCoro::Task<std::vector<std::vector<std::uint8_t>>>
loadPendingRecoveryAnchorPayloads(RenterdRecoveryAnchorNeeds needs, std::stop_token token = {});

// The same for a caller that holds the daemon's service.
QCoro::Task<std::string> broadcastRecoveryAnchor(RenterdService& service, std::vector<std::uint8_t> payload,
                                                 std::stop_token token = {});
QCoro::Task<std::vector<std::vector<std::uint8_t>>>
loadRecoveryAnchorWalletPayloads(RenterdService& service, bool includeUnconfirmed,
                                 std::stop_token token = {});
QCoro::Task<std::vector<std::vector<std::uint8_t>>>
loadPendingRecoveryAnchorPayloads(RenterdService& service, std::stop_token token = {});

} // namespace tess
