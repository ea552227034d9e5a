#pragma once

#include "renterd/records/RenterdJSON.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tess {

struct RenterdContractSpendingResponse {
    std::string uploads;
    std::string deletions;
    std::string fundAccount;
    std::string sectorRoots;
    bool operator==(const RenterdContractSpendingResponse&) const = default;
};

struct RenterdContractResponse {
    std::string id;
    std::string hostKey;
    std::uint64_t size = 0;
    std::string contractPrice;
    RenterdContractSpendingResponse spending;
    // The daemon's own words ("good", "active", "pending", ...), kept as text.
    std::string usability;
    std::optional<std::string> state;
    std::optional<std::uint64_t> windowStart;
    // The contract this one renewed; none for a contract formed afresh (the daemon then gives no ID, or
    // one of zeros).
    std::optional<std::string> renewedFrom;
    bool operator==(const RenterdContractResponse&) const = default;
};

struct RenterdContractRevisionResponse {
    std::uint64_t size = 0;
    std::uint64_t capacity = 0;
    bool operator==(const RenterdContractRevisionResponse&) const = default;
};

struct RenterdPrunableContractResponse {
    std::string id;
    std::uint64_t prunable = 0;
    std::uint64_t size = 0;
    bool operator==(const RenterdPrunableContractResponse&) const = default;
};

struct RenterdPrunableContractsResponse {
    std::vector<RenterdPrunableContractResponse> contracts;
    std::uint64_t totalPrunable = 0;
    std::uint64_t totalSize = 0;
    bool operator==(const RenterdPrunableContractsResponse&) const = default;
};

struct RenterdContractPruneRequest {
    // Milliseconds the daemon may spend pruning.
    std::uint64_t timeout = 0;
    bool operator==(const RenterdContractPruneRequest&) const = default;
};

struct RenterdContractPruneResponse {
    std::uint64_t size = 0;
    std::uint64_t pruned = 0;
    std::uint64_t remaining = 0;
    std::optional<std::string> error;
    bool operator==(const RenterdContractPruneResponse&) const = default;
};

// The current price shape nests the prices; the older shape has the price at the top. Both records
// have the same single member.
struct RenterdHostPricingResponse {
    std::string storagePrice;
    bool operator==(const RenterdHostPricingResponse&) const = default;
};
using RenterdHostLegacySettingsResponse = RenterdHostPricingResponse;

struct RenterdHostV2SettingsResponse {
    RenterdHostPricingResponse prices;
    bool operator==(const RenterdHostV2SettingsResponse&) const = default;
};

struct RenterdHostGougingBreakdownResponse {
    std::string downloadErr;
    std::string gougingErr;
    std::string pruneErr;
    std::string uploadErr;

    // True when the host's only complaint is a storage price above the allowed maximum.
    bool isOnlyStoragePriceGouging() const;
    bool operator==(const RenterdHostGougingBreakdownResponse&) const = default;
};

struct RenterdHostUsabilityBreakdownResponse {
    bool blocked = false;
    bool offline = false;
    bool lowMaxDuration = false;
    bool lowScore = false;
    bool redundantIP = false;
    bool gouging = false;
    bool notAcceptingContracts = false;
    bool notAnnounced = false;
    bool notCompletingScan = false;
    bool operator==(const RenterdHostUsabilityBreakdownResponse&) const = default;
};

struct RenterdHostChecksResponse {
    RenterdHostGougingBreakdownResponse gougingBreakdown;
    RenterdHostUsabilityBreakdownResponse usabilityBreakdown;
    bool operator==(const RenterdHostChecksResponse&) const = default;
};

struct RenterdHostResponse {
    std::optional<RenterdHostV2SettingsResponse> v2Settings;
    std::optional<RenterdHostLegacySettingsResponse> settings;
    std::optional<RenterdHostChecksResponse> checks;

    // The price of the current shape when present, else the older shape's.
    std::optional<std::string> storagePrice() const;
    bool operator==(const RenterdHostResponse&) const = default;
};

} // namespace tess
