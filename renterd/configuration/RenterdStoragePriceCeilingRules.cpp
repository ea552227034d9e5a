/*
 * Works out from hosts' storage prices whether the price ceiling should move, and to what amount.
 * decideStoragePriceCeiling() lowers through storagePriceOutlierCeiling() when no candidate is
 * dearer than the ceiling, and otherwise raises within a bound; both ways add their margin with
 * markUpHastings(). Amounts stay decimal text and are compared by value. An empty result means
 * that the ceiling stays as it is.
 */
#include "renterd/configuration/RenterdStoragePriceCeilingRules.h"

#include "core/Decimal.h"
#include "core/HastingsAmounts.h"

#include <algorithm>

namespace tess {

namespace {

bool isPositiveHastings(std::string_view text)
{
    // The comparison can come back empty, and an empty optional equals no number, so such a text
    // counts as not positive.
    return compareHastings(text, "0") == 1;
}

// The first of the dearest texts, by value.
std::string dearestOf(const std::vector<std::string>& prices)
{
    // front() needs at least one price; the callers return early on an empty list.
    std::string dearest = prices.front();
    for (const auto& price : prices)
        if (compareHastings(price, dearest) == 1)
            dearest = price;
    return dearest;
}

} // namespace

std::optional<std::string> markUpHastings(std::string_view amount, std::int64_t marginBasisPoints)
{
    const auto normalized = normalizedHastings(amount);
    if (!normalized)
        return std::nullopt;
    const auto value = Decimal::parse(*normalized);
    if (!value)
        return std::nullopt;
    // A negative margin counts as 0, so marking up never lowers an amount.
    const Decimal factor = Decimal(10000) + Decimal(std::max<std::int64_t>(marginBasisPoints, 0));
    // Rounds up to a whole number: 1001 with 500 basis points is 1051.05 and becomes 1052.
    const Decimal marked = (*value * factor).divided(Decimal(10000), 0, DecimalRounding::towardPositiveInfinity);
    if (marked.signum() <= 0)
        return std::nullopt;
    return marked.toString();
}

std::optional<std::string> storagePriceOutlierCeiling(const std::vector<std::string>& prices,
                                                      std::string_view currentCeiling,
                                                      std::int64_t marginBasisPoints)
{
    std::vector<std::string> positive;
    std::copy_if(prices.begin(), prices.end(), std::back_inserter(positive),
                 [](const std::string& price) { return isPositiveHastings(price); });
    if (positive.empty())
        return std::nullopt;
    const std::string dearest = dearestOf(positive);
    if (!isPositiveHastings(dearest) || !normalizedHastings(currentCeiling))
        return std::nullopt;
    const auto lowered = markUpHastings(dearest, marginBasisPoints);
    if (!lowered)
        return std::nullopt;
    // The new ceiling must lie strictly between the dearest price and the present ceiling. A
    // dearest price of 1000 with 500 basis points gives 1050, which is returned against a ceiling
    // of 2000 but not against 1050. A margin of 0 gives 1000 itself, and so nothing.
    if (compareHastings(*lowered, dearest) == 1 && compareHastings(*lowered, currentCeiling) == -1)
        return lowered;
    return std::nullopt;
}

std::optional<RenterdStoragePriceCeilingProposal>
decideStoragePriceCeiling(const std::vector<std::string>& healthyPrices, const std::vector<std::string>& candidatePrices,
                          std::string_view currentCeiling, std::int64_t lowerMargin, std::int64_t raiseMargin,
                          std::int64_t boundMargin)
{
    if (!isPositiveHastings(currentCeiling))
        return std::nullopt;
    std::vector<std::string> positiveCandidates;
    std::copy_if(candidatePrices.begin(), candidatePrices.end(), std::back_inserter(positiveCandidates),
                 [](const std::string& price) { return isPositiveHastings(price); });
    std::vector<std::string> aboveCeiling;
    std::copy_if(positiveCandidates.begin(), positiveCandidates.end(), std::back_inserter(aboveCeiling),
                 [&](const std::string& price) { return compareHastings(price, currentCeiling) == 1; });

    // One candidate above the ceiling is enough to rule out lowering, even if the raise below then
    // comes to nothing.
    if (aboveCeiling.empty()) {
        std::vector<std::string> all = healthyPrices;
        all.insert(all.end(), positiveCandidates.begin(), positiveCandidates.end());
        const auto lowered = storagePriceOutlierCeiling(all, currentCeiling, lowerMargin);
        if (!lowered)
            return std::nullopt;
        return RenterdStoragePriceCeilingProposal{*lowered, false};
    }

    // Never past the safety bound above the ceiling in force: raising it spends the user's money.
    const auto bound = markUpHastings(currentCeiling, boundMargin);
    if (!bound)
        return std::nullopt;
    // Dearer prices are left out rather than cut down to the bound, so one extreme host cannot set
    // the new ceiling. A price equal to the bound stays in.
    std::vector<std::string> withinBound;
    std::copy_if(aboveCeiling.begin(), aboveCeiling.end(), std::back_inserter(withinBound),
                 [&](const std::string& price) { return compareHastings(price, *bound) != 1; });
    if (withinBound.empty())
        return std::nullopt;
    const std::string dearest = dearestOf(withinBound);
    const auto markedUp = markUpHastings(dearest, raiseMargin);
    if (!markedUp)
        return std::nullopt;
    // With a ceiling of 1000 and a bound margin of 2000 the bound is 1200. Of candidates at 1100
    // and 5000 only 1100 remains; a raise margin of 1000 makes it 1210, which is over the bound,
    // so 1200 is proposed.
    const std::string ceiling = compareHastings(*markedUp, *bound) != 1 ? *markedUp : *bound;
    const auto againstDearest = compareHastings(ceiling, dearest);
    // The two tests treat an empty comparison differently: against the dearest price it passes,
    // while against the present ceiling only a definite "greater" will do.
    if ((!againstDearest || *againstDearest >= 0) && compareHastings(ceiling, currentCeiling) == 1)
        return RenterdStoragePriceCeilingProposal{ceiling, true};
    return std::nullopt;
}

} // namespace tess
