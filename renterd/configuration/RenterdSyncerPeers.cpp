// Connecting a daemon with too few consensus peers to built-in bootstrap peers, a few per pass.
#include "renterd/configuration/RenterdConfigurationPolicy.h"

#include "core/runtime/Sleep.h"
#include "platform/TimeSource.h"
#include "renterd/client/RenterdDaemonClient.h"
#include "renterd/configuration/RenterdJSONDocument.h"
#include "renterd/livestate/RenterdLiveState.h"

#include <nlohmann/json.hpp>

#include <optional>
#include <set>

namespace tess {

namespace {

constexpr auto kSyncerPeerRefreshInterval = std::chrono::seconds(30);
constexpr auto kSyncerConnectPause = std::chrono::milliseconds(200);
constexpr int kSyncerCandidatesPerPass = 4;

// The peers the daemon reports; none when the answer is not a list of texts.
std::optional<std::vector<std::string>> syncerPeersOf(const std::string& body)
{
    try {
        const auto document = parseRenterdDocument(body);
        if (!document.is_array())
            return std::nullopt;
        std::vector<std::string> peers;
        for (const auto& element : document) {
            if (!element.is_string())
                return std::nullopt;
            peers.push_back(element.get<std::string>());
        }
        return peers;
    } catch (...) {
        return std::nullopt;
    }
}

} // namespace

// Public peers of the storage network, in a fixed order.
const std::array<std::string_view, 8> RenterdConfigurationPolicy::syncerBootstrapPeerAddresses = {
    "40.160.12.62:9981",  "66.23.193.244:9981", "51.81.242.140:9981", "141.95.66.81:9981",
    "145.239.207.79:9981", "83.84.51.110:9981",  "15.235.85.30:9981",  "199.27.255.169:9981",
};

void RenterdConfigurationPolicy::scheduleAutomaticSyncerPeerRefresh(const RenterdLaunchConfiguration& configuration,
                                                                    const std::string& apiPassword)
{
    if (needs_.isOwnerFreezeActive() || isAutomaticSyncerPeerRefreshRunning())
        return;
    if (now() - lastAutomaticSyncerPeerRefreshDate_ < kSyncerPeerRefreshInterval)
        return;
    lastAutomaticSyncerPeerRefreshDate_ = now();
    isAutomaticSyncerPeerRefreshRunning_ = true;
    hasAutomaticSyncerPeerRefreshBegun_ = false;
    automaticSyncerPeerRefreshTask_ =
        TaskHandle<void>::start([this, lifetime = needs_.serviceLifetime, configuration,
                                 apiPassword](std::stop_token token) -> QCoro::Task<void> {
            if (lifetime.expired())
                co_return;
            co_await runAutomaticSyncerPeerRefresh(configuration, apiPassword, token);
        });
}

QCoro::Task<void> RenterdConfigurationPolicy::runAutomaticSyncerPeerRefresh(RenterdLaunchConfiguration configuration,
                                                                            std::string apiPassword,
                                                                            std::stop_token token)
{
    const auto weak = needs_.serviceLifetime;
    hasAutomaticSyncerPeerRefreshBegun_ = true;
    if (!needs_.isOwnerFreezeActive()) {
        auto pass = refreshSyncerPeers(std::move(configuration), std::move(apiPassword), token);
        co_await std::move(pass);
    }
    if (weak.expired())
        co_return;
    isAutomaticSyncerPeerRefreshRunning_ = false;
    // The handle goes last: it may be what keeps this coroutine's task alive.
    automaticSyncerPeerRefreshTask_ = TaskHandle<void>();
}

void RenterdConfigurationPolicy::cancelAutomaticSyncerPeerRefresh()
{
    automaticSyncerPeerRefreshTask_.cancel();
    // A task cancelled before its first turn ends without its body, which is what clears the flag.
    if (!hasAutomaticSyncerPeerRefreshBegun_) {
        isAutomaticSyncerPeerRefreshRunning_ = false;
        automaticSyncerPeerRefreshTask_ = TaskHandle<void>();
    }
}

QCoro::Task<void> RenterdConfigurationPolicy::refreshSyncerPeers(RenterdLaunchConfiguration configuration,
                                                                 std::string apiPassword, std::stop_token token)
{
    if (needs_.isOwnerFreezeActive())
        co_return;
    // The reads swallow their failures, cancellation included: after every wait the service may be
    // gone or the refresh cancelled.
    const auto weak = needs_.serviceLifetime;
    const auto ended = [&] { return weak.expired() || token.stop_requested(); };
    const std::string get = "GET";
    const std::string peersRoute = "/api/bus/syncer/peers";
    const std::string post = "POST";
    const std::string connectRoute = "/api/bus/syncer/connect";
    const std::string address = configuration.httpAddress;
    const auto readPeers = [&]() -> QCoro::Task<std::optional<std::vector<std::string>>> {
        try {
            auto read = needs_.client.sendDaemonRequest(get, peersRoute, std::nullopt,
                                                        RenterdDaemonClient::kAPIRequestTimeout, address,
                                                        apiPassword, std::nullopt, token);
            const auto answer = co_await std::move(read);
            co_return syncerPeersOf(answer.body);
        } catch (...) {
            co_return std::nullopt;
        }
    };

    auto first = readPeers();
    const auto peers = co_await std::move(first);
    if (ended() || !peers || needs_.isOwnerFreezeActive())
        co_return;
    const auto count = static_cast<std::int64_t>(peers->size());
    needs_.updateLiveState([&](RenterdLiveState& state) { state.syncerPeerCount = count; });
    const bool synced = needs_.liveState.get().isConsensusSynced;
    if (synced ? count != 0 : count > 3)
        co_return;

    std::set<std::string> known(peers->begin(), peers->end());
    const std::int64_t start = nextAutomaticSyncerBootstrapPeerIndex_;
    const auto listSize = static_cast<std::int64_t>(syncerBootstrapPeerAddresses.size());
    for (int t = 0; t < kSyncerCandidatesPerPass; ++t) {
        const std::int64_t index = (start + t) % listSize;
        const std::string candidate(syncerBootstrapPeerAddresses[static_cast<std::size_t>(index)]);
        nextAutomaticSyncerBootstrapPeerIndex_ = (index + 1) % listSize;
        if (known.count(candidate) != 0)
            continue;
        try {
            auto connect = needs_.client.sendDaemonRequest(
                post, connectRoute, nlohmann::json(candidate).dump(), RenterdDaemonClient::kAPIRequestTimeout,
                address, apiPassword, std::nullopt, token);
            co_await std::move(connect);
        } catch (...) {
            if (ended())
                co_return;
            continue;
        }
        if (ended())
            co_return;
        try {
            auto pause = sleepFor(kSyncerConnectPause, token);
            co_await std::move(pause);
        } catch (...) {
            co_return; // only a cancellation ends a sleep early
        }
        if (ended())
            co_return;
        auto reread = readPeers();
        const auto now = co_await std::move(reread);
        if (ended())
            co_return;
        if (!now)
            continue;
        known = std::set<std::string>(now->begin(), now->end());
        const auto reported = static_cast<std::int64_t>(now->size());
        if (reported <= 0)
            continue;
        needs_.updateLiveState([&](RenterdLiveState& state) {
            state.syncerPeerCount = reported;
            state.lastSuccessfulSyncerPeerBootstrapAt = tess::now();
        });
        if (synced || reported > 3) {
            needs_.logAction(synced
                                 ? "Ziz3 Oreve consensus reconnected through an official bootstrap peer."
                                 : "Ziz3 Oreve consensus connected to a bounded official peer set for cold "
                                   "replay.");
            co_return;
        }
    }
    if (!needs_.liveState.get().isConsensusSynced)
        needs_.updateLiveState([](RenterdLiveState& state) {
            state.currentOperationDescription = "Ziz3 Oreve is finding sync peers.";
        });
}

} // namespace tess
