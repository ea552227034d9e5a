// Host-price safety: the storage-price ceiling lowered to an outlier bound, or raised within a safety
// bound to use storage already paid for, each only after the daemon's own evaluation finds enough
// usable hosts.
#include "renterd/configuration/RenterdConfigurationPolicy.h"
#include "core/runtime/Cancellation.h"

#include "core/HastingsAmounts.h"
#include "core/SaturatingArithmetic.h"
#include "platform/TimeSource.h"
#include "renterd/RenterdServiceError.h"
#include "renterd/client/RenterdDaemonClient.h"
#include "renterd/client/RenterdRoutes.h"
#include "renterd/configuration/RenterdJSONDocument.h"
#include "renterd/configuration/RenterdStoragePriceCeilingRules.h"
#include "renterd/configuration/TessellariumRedundancySettingsStore.h"
#include "renterd/livestate/RenterdContractCapacityCache.h"
#include "renterd/livestate/RenterdLiveState.h"
#include "renterd/records/RenterdJSON.h"

#include <nlohmann/json.hpp>

#include <limits>
#include <set>

namespace tess {

namespace {

// The first is the least time between two evaluations, six hours. The second is how long fetched
// host prices are reused, five minutes. The three margins are handed unchanged to
// decideStoragePriceCeiling.
constexpr auto kHostPriceSafetyInterval = std::chrono::seconds(21600);
constexpr auto kHostStoragePricingRefreshInterval = std::chrono::seconds(300);
constexpr std::int64_t kLoweredCeilingMargin = 2500;
constexpr std::int64_t kRaisedCeilingMargin = 500;
constexpr std::int64_t kSafetyBoundMargin = 5000;

bool isActiveState(const RenterdContractResponse& contract)
{
    // A contract that reports no state counts as active.
    return !contract.state || *contract.state == "active";
}

bool isHealthy(const RenterdContractResponse& contract)
{
    return contract.usability == "good" && isActiveState(contract);
}

// Only a storage price above the ceiling keeps the host from being used: raising the ceiling would
// make its prepaid contract usable again.
bool isPaidCapacityRecoveryEligible(const RenterdHostResponse& host)
{
    // Without check results nothing is known about why the host is unusable, so it can't justify a
    // higher ceiling.
    if (!host.checks)
        return false;
    const auto& usability = host.checks->usabilityBreakdown;
    // Gouging has to be the reported problem, with the other listed reasons clear. A host that is
    // also offline, for example, would stay unusable after a raise. The last test then narrows
    // gouging down to the storage price.
    return usability.gouging && !usability.blocked && !usability.offline && !usability.lowMaxDuration &&
           !usability.lowScore && !usability.redundantIP && !usability.notAcceptingContracts &&
           !usability.notAnnounced && !usability.notCompletingScan &&
           host.checks->gougingBreakdown.isOnlyStoragePriceGouging();
}

} // namespace

// Returns the known prices of the distinct hosts asked for, reading from the daemon only those the
// cache can't answer. It also records whether a host it reads is eligible for paid-capacity
// recovery. evaluateHostPriceSafety looks that up afterwards, so this has to run first. If a read
// throws, entries stored earlier in the loop stay, but the refresh date does not move.
QCoro::Task<std::map<std::string, std::string>>
RenterdConfigurationPolicy::fetchHostStoragePrices(std::vector<std::string> hostKeys,
                                                   RenterdLaunchConfiguration configuration, std::string apiPassword,
                                                   std::stop_token token)
{
    const std::set<std::string> unique(hostKeys.begin(), hostKeys.end());
    // Decided once before the loop, so time spent awaiting hosts can't change the answer midway.
    // At 299 seconds the cache is fresh, at 300 it is stale.
    const bool cacheIsFresh = now() - lastHostStoragePricingRefreshDate_ < kHostStoragePricingRefreshInterval;
    bool fetchedAny = false;
    for (const auto& key : unique) {
        // Both maps must know the host. One that has never reported a price has no price entry, so
        // it is read again even while the cache is fresh.
        if (cacheIsFresh && cachedHostStoragePriceHastingsByPublicKey_.count(key) != 0 &&
            cachedHostPaidCapacityRecoveryEligibilityByPublicKey_.count(key) != 0)
            continue;
        auto read = needs_.client.getHost(key, configuration.httpAddress, apiPassword, token);
        const auto host = co_await std::move(read);
        fetchedAny = true;
        // A host that reports no price this time keeps the one it reported before.
        if (const auto price = host.storagePrice())
            cachedHostStoragePriceHastingsByPublicKey_[key] = *price;
        cachedHostPaidCapacityRecoveryEligibilityByPublicKey_[key] = isPaidCapacityRecoveryEligible(host);
    }
    // Only a refresh that read hosts restarts the period: a call with nothing to read (no hosts) leaves
    // a stale cache stale, so the next call with hosts reads them all.
    if (fetchedAny)
        lastHostStoragePricingRefreshDate_ = now();
    // A host without a known price is left out instead of being priced at zero, so the caller can
    // tell how many prices it really has.
    std::map<std::string, std::string> prices;
    for (const auto& key : unique) {
        const auto found = cachedHostStoragePriceHastingsByPublicKey_.find(key);
        if (found != cachedHostStoragePriceHastingsByPublicKey_.end())
            prices.emplace(key, found->second);
    }
    co_return prices;
}

// Finds the paid capacity of the given contracts, first from verified cache entries and then from
// the daemon's revisions. A failed revision read does not end the loop; it only makes the result
// inexact, which evaluateHostPriceSafety checks before it considers recovery.
QCoro::Task<RenterdConfigurationPolicy::ContractCapacities>
RenterdConfigurationPolicy::contractCapacity(std::vector<RenterdContractResponse> contracts,
                                             RenterdLaunchConfiguration configuration, std::string apiPassword,
                                             std::stop_token token)
{
    // This holds until the first contract whose capacity stays unknown. From then on the total
    // covers only the known contracts.
    ContractCapacities result;
    result.exact = true;
    const auto weak = needs_.serviceLifetime;
    const auto& cache = needs_.contractCapacityCache().entriesByContractID;
    for (const auto& contract : contracts) {
        // A service that went away while a revision was read leaves nothing to look at.
        if (weak.expired())
            throw CancellationError();
        std::optional<std::uint64_t> capacity;
        const auto cached = cache.find(contract.id);
        // An entry counts only once it is verified. The larger figure is taken because paid
        // capacity can't be less than what is stored: a cached 40 with a contract size of 50 gives
        // 50.
        if (cached != cache.end() && cached->second.verifiedAt)
            capacity = std::max(cached->second.capacityBytes, contract.size);
        // Under the owner freeze only what is known already counts. A contract's paid capacity grows as
        // it is used, so what the daemon reports is read again at each evaluation.
        if (!capacity && !needs_.isOwnerFreezeActive()) {
            try {
                auto read = needs_.client.getContractRevision(contract.id, configuration.httpAddress,
                                                              apiPassword, token);
                const auto revision = co_await std::move(read);
                capacity = std::max({revision.size, revision.capacity, contract.size});
            } catch (...) {
                // Unknown for now: the set is not exact, so nothing is raised on its account.
            }
        }
        // The unknown contract gets no map entry, which keeps it apart from one with zero
        // capacity. The loop goes on so that the others are still recorded.
        if (!capacity) {
            result.exact = false;
            continue;
        }
        result.capacityByContractID[contract.id] = *capacity;
        result.totalCapacityBytes = saturatingAdd(result.totalCapacityBytes, *capacity);
    }
    co_return result;
}

// Returns true only when a new ceiling was sent to the daemon. The gates run in order: enough
// healthy contracts, enough known prices, a proposal from decideStoragePriceCeiling, and enough
// usable hosts in the daemon's evaluation. A gate that fails publishes a status and returns false
// with the daemon's settings untouched. Exceptions from the requests or from decoding pass to the
// caller.
QCoro::Task<bool> RenterdConfigurationPolicy::evaluateHostPriceSafety(nlohmann::json autopilotConfiguration,
                                                                      RenterdLaunchConfiguration configuration,
                                                                      std::string apiPassword, std::stop_token token)
{
    // This check comes before the date is stamped, so a call made while scheduling is suspended
    // does not use up the interval.
    if (needs_.isAutomaticSchedulingSuspended())
        co_return false;
    if (now() - lastHostPriceSafetyEvaluationDate_ < kHostPriceSafetyInterval)
        co_return false;
    // Stamped before the first request, so a run that throws or stops at a gate also waits the
    // full interval before the next one.
    lastHostPriceSafetyEvaluationDate_ = now();

    const auto preset = redundancySettingsStore().selectedPreset.get();
    const auto& traits = traitsOf(preset);
    const std::int64_t required = traits.requiredHealthyHostCount;
    // The recovered figures go back to zero at the start, so a run that ends without a raise
    // doesn't show those of an earlier one.
    needs_.updateLiveState([&](RenterdLiveState& state) {
        state.hostPriceSafetyEvaluatedAt = now();
        state.hostPriceSafetyRequiredHostCount = required;
        state.hostPriceSafetyRecoveredContractCount = 0;
        state.hostPriceSafetyRecoveredCapacityBytes = 0;
    });
    const auto publish = [&](std::int64_t usable, const std::string& status) {
        needs_.updateLiveState([&](RenterdLiveState& state) {
            state.hostPriceSafetyUsableHostCount = usable;
            state.hostPriceSafetyStatus = status;
        });
    };

    const std::string address = configuration.httpAddress;
    auto readContracts = needs_.client.getContracts(address, apiPassword, token);
    const auto contracts = co_await std::move(readContracts);
    // These pointers refer into contracts, which is const and lives until the coroutine ends, so
    // they stay valid across the awaits below.
    std::vector<const RenterdContractResponse*> healthy;
    for (const auto& contract : contracts)
        if (isHealthy(contract))
            healthy.push_back(&contract);
    // With 30 required, 29 healthy contracts stop the run here, before host prices are read.
    if (static_cast<std::int64_t>(healthy.size()) < required) {
        publish(static_cast<std::int64_t>(healthy.size()), "Waiting for a wider healthy host set");
        co_return false;
    }

    // Prices are fetched for unhealthy contracts too, because the recovery candidates further down
    // come from those.
    std::vector<std::string> hostKeys;
    for (const auto& contract : contracts)
        hostKeys.push_back(contract.hostKey);
    auto readPrices = fetchHostStoragePrices(hostKeys, configuration, apiPassword, token);
    const auto prices = co_await std::move(readPrices);
    std::vector<std::string> healthyPrices;
    for (const auto* contract : healthy) {
        const auto found = prices.find(contract->hostKey);
        if (found != prices.end())
            healthyPrices.push_back(found->second);
    }
    // Healthy contracts may lack a known price. The threshold is applied again to the priced ones,
    // so the ceiling is never derived from fewer prices than the preset requires.
    if (static_cast<std::int64_t>(healthyPrices.size()) < required) {
        publish(static_cast<std::int64_t>(healthyPrices.size()), "Waiting for complete healthy-host prices");
        co_return false;
    }

    // A contract that a higher ceiling could bring back into use: its host's storage price and the
    // bytes paid for beyond those already stored.
    struct Candidate {
        std::string price;
        std::uint64_t recoverableBytes = 0;
    };
    std::vector<Candidate> candidates;
    auto readCapacities = contractCapacity(contracts, configuration, apiPassword, token);
    const auto capacities = co_await std::move(readCapacities);
    // A single unknown capacity leaves the candidate list empty, so the decision below then works
    // from the healthy prices alone.
    if (capacities.exact) {
        for (const auto& contract : contracts) {
            if (!isActiveState(contract) || contract.usability == "good")
                continue;
            // The fetchHostStoragePrices call above filled this map. A host missing from it counts
            // as not eligible.
            const auto eligible = cachedHostPaidCapacityRecoveryEligibilityByPublicKey_.find(contract.hostKey);
            if (eligible == cachedHostPaidCapacityRecoveryEligibilityByPublicKey_.end() || !eligible->second)
                continue;
            const auto price = prices.find(contract.hostKey);
            const auto capacity = capacities.capacityByContractID.find(contract.id);
            // The last test also guards the unsigned subtraction below. Capacity 40 with size 25
            // leaves 15 bytes to recover; equal values leave nothing, and a smaller capacity would
            // wrap to a huge number.
            if (price == prices.end() || capacity == capacities.capacityByContractID.end() ||
                capacity->second <= contract.size)
                continue;
            candidates.push_back({price->second, capacity->second - contract.size});
        }
    }
    std::vector<std::string> candidatePrices;
    for (const auto& candidate : candidates)
        candidatePrices.push_back(candidate.price);

    const std::string gougingRoute = "/api/bus/settings/gouging";
    const std::string get = "GET";
    // The whole settings document is read because it is sent back whole later, with only
    // maxStoragePrice replaced.
    auto readGouging = needs_.client.sendDaemonRequest(get, gougingRoute, std::nullopt,
                                                       RenterdDaemonClient::kAPIRequestTimeout, address,
                                                       apiPassword, std::nullopt, token);
    const auto gougingAnswer = co_await std::move(readGouging);
    auto gouging = parseRenterdDocument(gougingAnswer.body);
    // The type is checked before the value is read, and contains comes before operator[], which
    // would add a null member for a missing key. An unexpected answer ends the run before anything
    // is written.
    if (!gouging.is_object() || gouging.empty() || !gouging.contains("maxStoragePrice") ||
        !gouging["maxStoragePrice"].is_string())
        throw RenterdServiceError::plain(RenterdServiceError::Kind::invalidResponse);
    const std::string current = gouging["maxStoragePrice"].get<std::string>();

    const auto proposal = decideStoragePriceCeiling(healthyPrices, candidatePrices, current, kLoweredCeilingMargin,
                                                    kRaisedCeilingMargin, kSafetyBoundMargin);
    // Without a proposal the daemon is not asked to evaluate, so the published usable count is the
    // number of healthy contracts. The status tells apart a settled decision from one still held
    // back by unknown capacity.
    if (!proposal) {
        needs_.updateLiveState([&](RenterdLiveState& state) {
            state.hostPriceSafetyMaximumStoragePriceHastings = current;
            state.hostPriceSafetyUsableHostCount = static_cast<std::int64_t>(healthy.size());
            state.hostPriceSafetyStatus = capacities.exact ? "Current ceiling kept; no safe paid-capacity adjustment"
                                                           : "Current ceiling kept until paid capacity is verified";
        });
        co_return false;
    }

    // This changes only the local copy. The daemon keeps its old ceiling until the PUT below.
    gouging["maxStoragePrice"] = proposal->ceiling;
    // The candidate settings are tried together with the given autopilot configuration and the
    // shard counts of the selected preset. The same gouging object is sent in the PUT later, so
    // what gets applied is what was evaluated.
    const nlohmann::json evaluationRequest = {
        {"autopilotConfig", autopilotConfiguration},
        {"gougingSettings", gouging},
        {"redundancySettings", {{"minShards", kMinimumShards}, {"totalShards", traits.totalShards}}}};
    const std::string post = "POST";
    const std::string evaluateRoute = "/api/autopilot/config/evaluate";
    auto evaluate = needs_.client.sendDaemonRequest(
        post, evaluateRoute, serializeRenterdDocument(evaluationRequest),
        RenterdDaemonClient::kAPIRequestTimeout, address, apiPassword, std::nullopt, token);
    const auto evaluationAnswer = co_await std::move(evaluate);
    const auto evaluation = decodeRenterdJSON<RenterdAutopilotConfigurationEvaluationResponse>(evaluationAnswer.body);
    // Clamped before the cast: a count of 2^63 becomes the largest int64 instead of a negative
    // number, which would fail the comparison below.
    const auto usable = static_cast<std::int64_t>(
        std::min<std::uint64_t>(evaluation.usable, static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())));
    needs_.updateLiveState([&](RenterdLiveState& state) { state.hostPriceSafetyUsableHostCount = usable; });
    // A lower ceiling can shut out hosts and a raise may still leave too few, so this gate applies
    // in both directions. Exactly the required number is enough.
    if (usable < required) {
        needs_.updateLiveState([](RenterdLiveState& state) {
            state.hostPriceSafetyStatus = "Candidate skipped to preserve host availability";
        });
        co_return false;
    }

    const std::string put = "PUT";
    auto apply = needs_.client.sendDaemonRequest(put, gougingRoute, serializeRenterdDocument(gouging),
                                                 RenterdDaemonClient::kAPIRequestTimeout, address,
                                                 apiPassword, std::nullopt, token);
    // Awaited before the new ceiling is published. If the request throws, the live state does not
    // claim a ceiling that was never confirmed.
    co_await std::move(apply);
    needs_.updateLiveState([&](RenterdLiveState& state) {
        state.hostPriceSafetyMaximumStoragePriceHastings = proposal->ceiling;
    });

    if (proposal->raised) {
        std::int64_t recoveredCount = 0;
        std::uint64_t recoveredBytes = 0;
        for (const auto& candidate : candidates) {
            // Candidates priced above the new ceiling stay unusable and are not counted. With a
            // ceiling of 120, prices of 110 and 120 count as recovered and 130 does not.
            if (compareHastings(candidate.price, proposal->ceiling) == 1)
                continue;
            ++recoveredCount;
            recoveredBytes = saturatingAdd(recoveredBytes, candidate.recoverableBytes);
        }
        // Count, bytes and status change in one update, so a reader of the live state doesn't see
        // the status without its figures.
        needs_.updateLiveState([&](RenterdLiveState& state) {
            state.hostPriceSafetyRecoveredContractCount = recoveredCount;
            state.hostPriceSafetyRecoveredCapacityBytes = recoveredBytes;
            state.hostPriceSafetyStatus = "Recovered verified prepaid capacity within the safety bound";
        });
        needs_.logAction("ZIRE recovered " + std::to_string(recoveredBytes) +
                         " prepaid storage bytes across " + std::to_string(recoveredCount) +
                         " active contracts after storage-price-only drift; renterd still found " +
                         std::to_string(usable) + " usable hosts.");
    } else {
        needs_.updateLiveState([](RenterdLiveState& state) {
            state.hostPriceSafetyStatus = "Applied without excluding healthy current contracts";
        });
        needs_.logAction("ZIRE lowered the storage-price outlier ceiling after renterd found " +
                         std::to_string(usable) + " usable hosts; " + std::to_string(required) +
                         " were required.");
    }
    // The ceiling spends the user's money: every change is logged with both values and its reason.
    needs_.logAction("Changed renterd's maximum storage price from " + current + " to " + proposal->ceiling +
                     " hastings " +
                     (proposal->raised
                          ? "to use storage already paid for in contracts whose hosts' storage price "
                            "rose above it"
                          : "to exclude storage-price outliers above the hosts in use") +
                     ".");
    co_return true;
}

} // namespace tess
