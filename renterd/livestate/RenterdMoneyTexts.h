#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tess {

// Amounts are decimal texts of hastings (10^24 make one coin, "SC"); prices are texts of nano-dollars
// per coin. Everything here is exact decimal arithmetic and never throws.

// Whole micro-dollars (halves round up); none for an empty or unreadable amount, or a price that is
// absent, unreadable or not above 0.
std::optional<std::uint64_t> convertHastingsToUSDUnits(std::string_view hastings,
                                                       const std::optional<std::string>& price);
// "$0.0035"; "Estimating" without a readable price; "$0.00" for exactly nothing.
std::string formatHastingsAsUSD(std::string_view hastings, const std::optional<std::string>& price,
                                int maximumFractionDigits);
// "1.5000 SC"; an unreadable amount is shown as itself followed by " H".
std::string formatHastingsAsCoins(std::string_view hastings, int maximumFractionDigits, int minimumFractionDigits);
// Whole coins a month, rounded up: "2 TP / mo"; "Estimating" for an unreadable or negative amount.
std::string formatMonthlyCoinCost(std::string_view hastingsPerMonth);

// One total split into five segments (stored, retention, cleanup pending, unavailable, free reserved)
// whose displayed values add up to the displayed total.
struct TessellariumConsumerStorageAmountPresentation {
    std::string totalText;
    std::string storedText;
    std::string retentionText;
    std::string cleanupPendingText;
    std::string unavailableText;
    std::string freeReservedText;
    std::string unitLabel;
    std::uint64_t totalDisplayQuanta = 0;
    std::array<std::uint64_t, 5> segmentDisplayQuanta{};
    bool segmentsReconcileToTotal = false;
    bool operator==(const TessellariumConsumerStorageAmountPresentation&) const = default;
};

TessellariumConsumerStorageAmountPresentation
makeConsumerStorageAmountPresentation(std::uint64_t totalBytes, std::uint64_t storedBytes, std::uint64_t retentionBytes,
                                      std::uint64_t cleanupPendingBytes, std::uint64_t unavailableBytes,
                                      std::uint64_t freeReservedBytes);

} // namespace tess
