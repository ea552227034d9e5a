/*
 * Turns the live network figures and the engine's manifest and folder figures into one snapshot of
 * sizes, shares, monthly amounts and display texts. Physical bytes are first split into retained,
 * prunable, stranded and free reserved parts, then converted to logical bytes for the chosen
 * redundancy preset, so that the parts can be shown as shares of one total. Costs stay decimal
 * texts in hastings, with fallbacks where a figure is "0", and are converted to dollars only with
 * a fresh customer price. The order matters: later sizes, costs and texts build on earlier ones.
 */
#include "renterd/account/TessellariumAccountUsageSnapshot.h"

#include "core/Decimal.h"
#include "core/HastingsAmounts.h"
#include "core/SaturatingArithmetic.h"
#include "renterd/livestate/RenterdLiveState.h"
#include "renterd/livestate/RenterdMoneyTexts.h"

#include <algorithm>
#include <limits>

namespace tess {

namespace {

constexpr std::uint64_t kMaximum = std::numeric_limits<std::uint64_t>::max();
// A customer price older than this, or further ahead of the clock than the skew, is not used.
constexpr std::chrono::seconds kPriceMaximumAge{1800};
constexpr std::chrono::seconds kPriceMaximumFutureSkew{60};
// Decimal gigabytes of 10^9 bytes, not 2^30.
constexpr std::uint64_t kHundredGigabytes = 100'000'000'000ULL;

// The result stays within 0 to 1, and an empty total gives 0 instead of a division by zero.
double fractionOf(std::uint64_t numerator, std::uint64_t total)
{
    if (total == 0)
        return 0;
    const double fraction = static_cast<double>(numerator) / static_cast<double>(total);
    if (!(fraction > 0))
        return 0;
    return fraction > 1 ? 1 : fraction;
}

// A sum whose operand is not a number is absent, kept as the empty text.
std::string sumOrAbsent(std::string_view a, std::string_view b)
{
    return addHastings(a, b).value_or("");
}

bool isNumberAboveZero(std::string_view text)
{
    const auto value = Decimal::parse(text);
    return value && value->signum() > 0;
}

// Division by ten adds a fraction digit that is often zero: "300.0" is written "300".
std::string withoutTrailingFractionZeros(std::string text)
{
    // A whole number must leave here, or "300" would be cut to "3". With a point present the loop
    // stops there at the latest: "12.50" becomes "12.5".
    if (text.find('.') == std::string::npos)
        return text;
    while (text.back() == '0')
        text.pop_back();
    if (text.back() == '.')
        text.pop_back();
    return text;
}

// The match is on exact text, so a status not listed here adds nothing to the protected bytes.
bool countsAsProtected(const std::string& status)
{
    // A folder still uploading, or one whose warp failed, protects nothing on the network yet.
    return status == "verified" || status == "replaced" || status == "needsAttention";
}

} // namespace

// Gives physicalBytes * 10 / totalShards rounded up, saturating at the maximum. Dividing first
// avoids overflowing physicalBytes * 10. For 100 bytes and 30 shards: whole is 3, rest is 10,
// restLogical is (100 + 29) / 30 = 4, and the result is 34.
std::uint64_t logicalEquivalentBytes(std::uint64_t physicalBytes, std::int64_t totalShards)
{
    if (totalShards <= 0)
        return 0;
    const auto n = static_cast<std::uint64_t>(totalShards);
    const std::uint64_t whole = physicalBytes / n;
    const std::uint64_t rest = physicalBytes % n;
    const std::uint64_t restLogical = (rest * 10 + n - 1) / n;
    if (whole > (kMaximum - restLogical) / 10)
        return kMaximum;
    return whole * 10 + restLogical;
}

// Sizes traced with 30 shards, an inexact footprint, 900 bytes used, 300 prunable (210
// reclaimable), 1500 of contract capacity, 180 free reserved, 150 protected and none deleted:
// retainedPhysical is 600, K 200, U 900, V 1500, idle 600, strandedPhysical 420, Q L(720) = 240, F
// 60 and T 500.
TessellariumAccountUsageSnapshot makeAccountUsageSnapshot(const RenterdLiveState& live,
                                                          const TessellariumAccountUsageEngineFigures& engine,
                                                          TessellariumRedundancyPreset preset,
                                                          std::chrono::system_clock::time_point now)
{
    const auto& traits = traitsOf(preset);
    const std::int64_t n = traits.totalShards;
    const auto L = [n](std::uint64_t x) { return logicalEquivalentBytes(x, n); };
    TessellariumAccountUsageSnapshot s;

    // Sizes.
    s.backupProtectedBytes = engine.manifestCount >= 1 ? engine.latestManifestLogicalBytesUsed : 0;
    for (const auto& folder : engine.warpedFolders)
        if (countsAsProtected(folder.status))
            s.warpProtectedBytes = saturatingAdd(s.warpProtectedBytes, folder.logicalBytesUsed);
    s.protectedBytes = saturatingAdd(s.backupProtectedBytes, s.warpProtectedBytes);
    s.deletedRetainedBytes = engine.retainedDeletedLogicalBytes;

    const std::uint64_t prunable = live.networkPrunableBytes;
    // The subtraction is unsigned, so prunable bytes above the used bytes must give 0 and not
    // wrap.
    const std::uint64_t retainedPhysical =
        live.networkStorageBytesUsed > prunable ? live.networkStorageBytesUsed - prunable : 0;
    s.retainedNetworkBytes = retainedPhysical;
    const bool footprintExact = live.isCrossBucketFootprintExact();
    // The same flag picks the fallback for the ongoing cost below, so keep the two choices in
    // step.
    const std::uint64_t retainedLogical =
        footprintExact ? live.crossBucketLogicalCapacityBytes : L(retainedPhysical);
    // K is never below the protected bytes, so protected and extra bytes together make up K.
    const std::uint64_t K =
        std::max(retainedLogical, saturatingAdd(s.protectedBytes, s.deletedRetainedBytes));
    const std::uint64_t reclaimable = std::min(prunable, live.networkReclaimablePrunableBytes);
    const std::uint64_t U = saturatingAdd(retainedPhysical, prunable);
    // Raising the capacity to at least U keeps V - U from wrapping; a capacity of 0 leaves nothing
    // idle.
    const std::uint64_t V = std::max(live.networkContractCapacityBytes, U);
    const std::uint64_t idle = V - U;
    const std::uint64_t freeReservedPhysical = std::min(idle, live.networkFreeReservedBytes);
    const std::uint64_t strandedPhysical = idle - freeReservedPhysical;
    s.unavailablePaidCapacityPhysicalBytes = saturatingAdd(prunable - reclaimable, strandedPhysical);
    s.cleanupPendingBytes = saturatingAdd(prunable, strandedPhysical);
    const std::uint64_t Q = L(s.cleanupPendingBytes);
    // Capped at Q, so the subtraction below cannot wrap. In the traced case 70 of 240 is
    // reclaimable; the other 170 covers the 420 stranded bytes and the 90 prunable ones that are
    // not reclaimable.
    s.prunableLogicalEquivalentBytes = std::min(Q, L(reclaimable));
    s.strandedPaidCapacityLogicalEquivalentBytes = Q - s.prunableLogicalEquivalentBytes;
    const std::uint64_t F = L(freeReservedPhysical);
    const std::uint64_t T = saturatingAdd(saturatingAdd(Q, K), F);

    s.totalRentedLogicalBytes = T;
    s.extraLogicalBytes = K - std::min(K, s.protectedBytes);
    s.allocatedLogicalBytes = F;
    s.retainedLogicalCapacityBytes = K;
    s.cleanupPendingLogicalEquivalentBytes = Q;
    s.networkRentedPhysicalBytes = U;
    s.paidContractCapacityPhysicalBytes = V;
    s.freeReservedPhysicalBytes = freeReservedPhysical;
    s.strandedPaidCapacityPhysicalBytes = strandedPhysical;
    s.paidContractCapacityIsExact = live.isNetworkContractCapacityExact;
    // Stored, extra, prunable, stranded and allocated shares make up the whole: 0.30, 0.10, 0.14,
    // 0.34 and 0.12 in the traced case. The cleanup-pending share is prunable plus stranded, so
    // adding it too would count those twice.
    s.storedStorageFraction = fractionOf(s.protectedBytes, T);
    s.extraStorageFraction = fractionOf(s.extraLogicalBytes, T);
    s.prunableStorageFraction = fractionOf(s.prunableLogicalEquivalentBytes, T);
    s.strandedPaidCapacityStorageFraction = fractionOf(s.strandedPaidCapacityLogicalEquivalentBytes, T);
    s.cleanupPendingStorageFraction = fractionOf(Q, T);
    s.allocatedStorageFraction = fractionOf(F, T);
    s.allocatedCapacityBytes = T;
    s.freeAllocatedBytes = F;
    s.storageUtilizationFraction = s.storedStorageFraction;
    s.prunablePhysicalBytes = live.networkReclaimablePrunableBytes;

    // Amounts.
    std::string O = live.networkMonthlyRetainedStorageCostHastings;
    // The fallbacks hinge on the exact text "0". O must be settled first, because the last
    // fallback for M adds it up: O "500", X "120" and R "80" give "700".
    if (O == "0")
        O = footprintExact ? live.crossBucketUniqueMonthlyStorageCostHastings
                           : sumOrAbsent(live.backupBucketMonthlyUploadedStorageCostHastings,
                                         live.warpBucketMonthlyUploadedStorageCostHastings);
    const std::string X = sumOrAbsent(live.networkMonthlyPrunableStorageCostHastings,
                                      live.networkMonthlyStrandedPaidCapacityStorageCostHastings);
    const std::string R = live.networkMonthlyFreeReservedStorageCostHastings;
    std::string M = live.networkMonthlyPaidCapacityStorageCostHastings;
    if (M == "0")
        M = live.networkMonthlyActiveStorageCostHastings != "0"
                ? sumOrAbsent(live.networkMonthlyActiveStorageCostHastings, R)
                : sumOrAbsent(sumOrAbsent(O, X), R);
    s.monthlyCostHastings = M;
    s.ongoingMonthlyCostHastings = O;
    s.cleanupMonthlyCostHastings = X;
    s.freeReservedMonthlyCostHastings = R;

    // The price.
    const auto p =
        live.accountState.freshCustomerNanoUSDPerTP(now, kPriceMaximumAge, kPriceMaximumFutureSkew);
    s.customerPriceNanoUSDPerTP = p;
    // Date and source are filled in only along with a usable price, so a stale quote leaves no
    // trace in the snapshot.
    if (p && live.accountState.lastVerifiedUSDPrice) {
        s.usdPriceObservedAt = live.accountState.lastVerifiedUSDPrice->observedAt;
        s.usdPriceSource = live.accountState.lastVerifiedUSDPrice->source;
    }

    // Texts and money.
    if (live.networkContractCapacityBytes != 0 || live.networkStorageBytesUsed != 0 ||
        live.retainedPhysicalBytes() != 0)
        s.monthlyCostText = isNumberAboveZero(M) ? formatHastingsAsUSD(M, p, 4) : "Estimating";
    else
        s.monthlyCostText = s.protectedBytes != 0 ? "Estimating" : "$0.00";
    // With inexact capacity the amount is marked as a lower bound. The test compares display text,
    // so the "Estimating" literals must stay identical.
    if (!live.isNetworkContractCapacityExact && V != 0 && s.monthlyCostText != "Estimating")
        s.monthlyCostText = "\u2265 " + s.monthlyCostText;
    // An amount that cannot be converted becomes 0, so 0 here does not prove that nothing is owed.
    s.monthlyCostMicros = convertHastingsToUSDUnits(M, p).value_or(0);
    // Rounds half up from millionths to cents: 1,235,000 gives 124 and 1,234,999 gives 123.
    s.monthlyCostCents = (s.monthlyCostMicros + 5000) / 10000;

    if (live.networkStorageBytesUsed > live.networkPrunableBytes)
        s.ongoingMonthlyCostText = isNumberAboveZero(O) ? formatHastingsAsUSD(O, p, 4) : "Estimating";
    else
        s.ongoingMonthlyCostText = "$0.00";
    s.ongoingMonthlyCostMicros = convertHastingsToUSDUnits(O, p).value_or(0);
    s.cleanupMonthlyCostText = formatHastingsAsUSD(X, p, 4);
    s.freeReservedMonthlyCostText = formatHastingsAsUSD(R, p, 4);

    s.baseStoragePricePer100GBHastings =
        hastingsForBytes(live.networkEffectivePricePerTerabyteMonthHastings, kHundredGigabytes);
    s.baseStoragePricePer100GBText =
        formatHastingsAsUSD(s.baseStoragePricePer100GBHastings, p, 4) + " / 100 GB / mo";
    s.selectedStoragePricePer100GBHastings = "0";
    // A base price that is not a number or is negative leaves the selected price at "0".
    if (const auto base = Decimal::parse(s.baseStoragePricePer100GBHastings); base && base->signum() >= 0) {
        // Applies the inverse of the logicalEquivalentBytes ratio: a logical byte costs
        // totalShards / 10 physical ones. A base of "100" with 30 shards gives "300". The one
        // extra fraction digit holds the exact tenth, so nothing is rounded away.
        const Decimal scaled = *base * Decimal(n);
        s.selectedStoragePricePer100GBHastings = withoutTrailingFractionZeros(
            scaled.divided(Decimal(10), scaled.scale() + 1, DecimalRounding::halfEven).toString());
    }
    s.selectedStoragePricePer100GBText = formatHastingsAsUSD(s.selectedStoragePricePer100GBHastings, p, 4);
    std::string coins = formatMonthlyCoinCost(s.selectedStoragePricePer100GBHastings);
    // The suffix is cut only when present, leaving the bare coin amount.
    if (constexpr std::string_view perMonth = " / mo"; coins.ends_with(perMonth))
        coins.erase(coins.size() - perMonth.size());
    s.selectedStoragePricePer100GBTPText = coins;
    s.selectedProtectionTitle = std::string(traits.title);
    return s;
}

} // namespace tess
