#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tess {

class TessellariumSettingsProviding;
struct RenterdContractResponse;

inline constexpr const char* kRenterdContractCapacityCacheSettingsKey =
    "TessellariumRenterdContractCapacityCache.v1";

// The paid capacity verified per contract, kept across launches in the settings. The live-state
// component adds the operations that keep it in step with the daemon's contracts.
struct RenterdContractCapacityCacheEntry {
    std::uint64_t capacityBytes = 0;
    std::optional<std::chrono::system_clock::time_point> verifiedAt;
    std::optional<std::chrono::system_clock::time_point> lastAttemptAt;
    bool operator==(const RenterdContractCapacityCacheEntry&) const = default;
};

// The paid capacity per active contract, its total (saturating) and whether every contract's capacity
// is verified.
struct RenterdContractPaidCapacity {
    std::map<std::string, std::uint64_t> capacityByContractID;
    std::uint64_t totalCapacityBytes = 0;
    bool exact = true;
    bool operator==(const RenterdContractPaidCapacity&) const = default;
};

struct RenterdContractCapacityCache {
    static constexpr std::int64_t kVersion = 2;

    std::int64_t version = kVersion;
    std::map<std::string, RenterdContractCapacityCacheEntry> entriesByContractID;

    static RenterdContractCapacityCache empty() { return {}; }
    // The saved cache, normalised; the empty cache when nothing usable is saved. Never fails.
    static RenterdContractCapacityCache loadSaved(TessellariumSettingsProviding& settings);
    // Throws RenterdDecodingError when the bytes are not a cache.
    static RenterdContractCapacityCache decode(std::string_view json);
    // The JSON that decode reads back (dates as seconds since 2001-01-01 00:00:00 UTC).
    std::string encode() const;

    // An attempt that never verified anything does not survive a load: such a contract is due again.
    // Answers whether anything changed.
    bool normalizeEntries();
    // Stores the cache under its settings key; a refused write is not reported.
    void save(TessellariumSettingsProviding& settings) const;

    // Keeps exactly the active contracts, each at least at its listed size; answers whether anything
    // changed.
    bool syncWithActiveContracts(const std::vector<RenterdContractResponse>& contracts);
    RenterdContractPaidCapacity paidCapacity(const std::vector<RenterdContractResponse>& contracts) const;
    // The unverified active contracts whose last attempt is absent or at least `retryInterval` old,
    // in the list's order.
    std::vector<std::string> contractsDueForVerification(const std::vector<RenterdContractResponse>& contracts,
                                                         std::chrono::system_clock::time_point now,
                                                         std::chrono::seconds retryInterval) const;
    void markVerificationAttempt(const std::string& contractID, std::chrono::system_clock::time_point at);

    bool operator==(const RenterdContractCapacityCache&) const = default;
};

} // namespace tess
