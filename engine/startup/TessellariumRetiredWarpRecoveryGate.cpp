/*
 * Works out whether enough recent, confirmed recovery generations exist for a cleanup batch to go
 * on. Generations dated before the earliest allowed time are dropped, and the highest of the rest
 * form the pair. If there are too few, the result tells a newer copy that is still confirming from
 * none at all. The gate turns that outcome into a permission and a status text, and also demands
 * that the batch itself holds the whole pair.
 */
#include "engine/startup/TessellariumRetiredWarpRecoveryGate.h"

#include <algorithm>

namespace tess {

namespace {

std::vector<std::int64_t> newestDatedFrom(const TessellariumRecoveryGenerationDates& dates,
                                          std::chrono::system_clock::time_point earliest, std::size_t count)
{
    std::vector<std::int64_t> generations;
    // The map runs in ascending order of generation, so the list comes out sorted with the newest
    // at its end.
    for (const auto& [generation, date] : dates)
        if (date >= earliest)
            generations.push_back(generation);
    // Drops from the front: 3, 5 and 8 with a count of 2 leave 5 and 8.
    if (generations.size() > count)
        generations.erase(generations.begin(), generations.end() - static_cast<std::ptrdiff_t>(count));
    return generations;
}

} // namespace

TessellariumNewestConfirmedRecoveryGenerations
newestConfirmedRecoveryGenerations(const TessellariumRecoveryGenerationDates& confirmed,
                                   const TessellariumRecoveryGenerationDates& unconfirmed,
                                   std::chrono::system_clock::time_point earliest, std::int64_t pairSize)
{
    // A pair size below 1 counts as 1, so an empty list can never pass as a full pair.
    const auto count = static_cast<std::size_t>(std::max<std::int64_t>(pairSize, 1));
    auto newest = newestDatedFrom(confirmed, earliest, count);
    if (newest.size() >= count)
        return newest;
    // Compares with the highest confirmed generation whatever its date. With 8 as the highest, an
    // unconfirmed 9 means pending, while an unconfirmed 6 does not. The empty case is handled
    // apart because rbegin must not be dereferenced then.
    const bool newerIsConfirming =
        confirmed.empty() ? !unconfirmed.empty() : unconfirmed.upper_bound(confirmed.rbegin()->first) != unconfirmed.end();
    if (newerIsConfirming)
        return TessellariumRecoveryGenerationsPending{};
    return TessellariumRecoveryGenerationsNone{};
}

TessellariumRetiredWarpCleanupRecoveryGateResult
retiredWarpCleanupRecoveryGate(const TessellariumRecoveryGenerationDates& all,
                               const TessellariumRecoveryGenerationDates& confirmed,
                               const TessellariumRecoveryGenerationDates& unconfirmed,
                               std::chrono::system_clock::time_point earliest,
                               const std::set<std::int64_t>& batchGenerations, std::int64_t pairSize)
{
    const auto count = static_cast<std::size_t>(std::max<std::int64_t>(pairSize, 1));
    TessellariumRetiredWarpCleanupRecoveryGateResult result;
    // Both lists are filled before the decision, so a refusal also shows which generations were
    // seen. They may hold fewer than a full pair.
    result.observedGenerations = newestDatedFrom(all, earliest, count);
    result.confirmedGenerations = newestDatedFrom(confirmed, earliest, count);
    const auto outcome = newestConfirmedRecoveryGenerations(confirmed, unconfirmed, earliest, pairSize);
    // mayProceed keeps its default of false in this branch and the next.
    if (std::holds_alternative<TessellariumRecoveryGenerationsNone>(outcome)) {
        result.status = "The next retired Zira needs a newer recovery copy before cleanup can continue.";
    } else if (std::holds_alternative<TessellariumRecoveryGenerationsPending>(outcome)) {
        result.status = "The next recovery copy is still confirming in the background.";
    } else {
        const auto& pair = std::get<std::vector<std::int64_t>>(outcome);
        // Each generation of the pair must be in the batch: with the pair 7 and 8, a batch holding
        // just 8 is refused.
        result.mayProceed = std::all_of(pair.begin(), pair.end(),
                                        [&batchGenerations](std::int64_t g) { return batchGenerations.contains(g); });
        if (result.mayProceed) {
            result.confirmedGenerations = pair;
            result.status = "Two current recovery copies remain confirmed and retained for this cleanup batch.";
        } else {
            result.status = "The next retired Zira needs a separately retained recovery pair.";
        }
    }
    return result;
}

} // namespace tess
