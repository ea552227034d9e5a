#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tess {

// A new storage-price ceiling and whether it raises the one in force.
struct RenterdStoragePriceCeilingProposal {
    std::string ceiling;
    bool raised = false;
    bool operator==(const RenterdStoragePriceCeilingProposal&) const = default;
};

// amount x (10000 + margin) / 10000, rounded up to whole hastings, as plain digits; a negative margin
// counts as 0. None unless the result is above 0 or when the amount is no decimal.
std::optional<std::string> markUpHastings(std::string_view amount, std::int64_t marginBasisPoints);

// A ceiling `marginBasisPoints` above the dearest positive price, proposed only when it lies strictly
// between that price and the current ceiling.
std::optional<std::string> storagePriceOutlierCeiling(const std::vector<std::string>& prices,
                                                      std::string_view currentCeiling,
                                                      std::int64_t marginBasisPoints);

// Raises the ceiling, within `boundMargin` of the current one, when candidate hosts of prepaid
// contracts are priced above it; otherwise lowers an outlier ceiling over the healthy and candidate
// prices. Never fails: anything unusable proposes nothing.
std::optional<RenterdStoragePriceCeilingProposal>
decideStoragePriceCeiling(const std::vector<std::string>& healthyPrices, const std::vector<std::string>& candidatePrices,
                          std::string_view currentCeiling, std::int64_t lowerMargin, std::int64_t raiseMargin,
                          std::int64_t boundMargin);

} // namespace tess
