/*
 * Decides from bundle keys and anchor journal entries which recovery bundles have settled, how
 * long the newest ones still need, and which older ones may go. The generation parsed from a key
 * links it to the journal entries of that generation, and retired entries are dropped before
 * anything is judged. Pruning takes a list of settled keys and uses the lowest generation in it as
 * its limit. No state is kept and no clock is read: the caller passes in the time.
 */
#include "engine/startup/TessellariumRecoveryBundleRetention.h"

#include "engine/startup/BackupEngineMessageClassification.h"
#include "engine/startup/TessellariumRecoveryGenerations.h"

#include <algorithm>
#include <iterator>

namespace tess {

namespace {

using Entries = std::vector<TessellariumRecoveryAnchorJournalEntry>;
using Clock = std::chrono::system_clock;

// A generation whose entries are all retired gets no group, so callers treat it like one the
// journal does not mention.
std::map<std::int64_t, Entries> liveEntriesByGeneration(const Entries& entries)
{
    Entries live;
    std::copy_if(entries.begin(), entries.end(), std::back_inserter(live), isLiveRecoveryAnchorJournalEntry);
    return groupAnchorJournalEntriesByGeneration(live);
}

double secondsBetween(Clock::time_point earlier, Clock::time_point later)
{
    return std::chrono::duration<double>(later - earlier).count();
}

// The empty check is needed because all_of is true for an empty range, which would make a
// generation without entries look confirmed.
bool allConfirmed(const Entries& live)
{
    return !live.empty() &&
           std::all_of(live.begin(), live.end(), [](const auto& entry) { return entry.status == "confirmed"; });
}

// "recovery generation " + the generation, not followed by a further digit.
bool mentionsGeneration(const std::string& lowered, std::int64_t generation, std::string_view after = {})
{
    const std::string phrase = "recovery generation " + std::to_string(generation);
    for (auto at = lowered.find(phrase); at != std::string::npos; at = lowered.find(phrase, at + 1)) {
        const auto end = at + phrase.size();
        // A longer number is skipped and the search goes on. For generation 1, the "recovery
        // generation 12" in a text is passed over, but a later "recovery generation 1" still
        // counts.
        if (end < lowered.size() && lowered[end] >= '0' && lowered[end] <= '9')
            continue;
        // When given, the `after` text must follow the number directly, not just occur somewhere
        // later.
        if (after.empty() || lowered.compare(end, after.size(), after) == 0)
            return true;
    }
    return false;
}

} // namespace

void sortRecoveryBundleKeysNewestFirst(std::vector<std::string>& keys)
{
    // A key without a generation lands below the positive generations but above negative ones.
    std::stable_sort(keys.begin(), keys.end(), [](const std::string& a, const std::string& b) {
        return recoveryGenerationFromBundleKey(a).value_or(0) > recoveryGenerationFromBundleKey(b).value_or(0);
    });
}

std::vector<std::string> settledRecoveryBundleKeys(const std::vector<std::string>& keys, const Entries& entries,
                                                   Clock::time_point now, double minimumAgeSeconds)
{
    const auto groups = liveEntriesByGeneration(entries);
    // A negative minimum age counts as 0. An entry dated later than `now` still fails then, since
    // its age is below 0.
    const double age = std::max(minimumAgeSeconds, 0.0);
    std::vector<std::string> settled;
    for (const auto& key : keys) {
        const auto generation = recoveryGenerationFromBundleKey(key);
        if (!generation || !groups.contains(*generation))
            continue;
        const auto& live = groups.at(*generation);
        // The most recently updated live entry decides. With a minimum of 600 seconds, a
        // generation whose entries are 700 and 500 seconds old has not settled.
        if (allConfirmed(live) && std::all_of(live.begin(), live.end(), [&](const auto& entry) {
                return secondsBetween(entry.updatedAt, now) >= age;
            }))
            settled.push_back(key);
    }
    return settled;
}

std::optional<double> secondsUntilNewestRecoveryBundlesSettle(const std::vector<std::string>& keysNewestFirst,
                                                              const Entries& entries, Clock::time_point now,
                                                              std::int64_t count, double minimumAgeSeconds)
{
    // A count below 1 is raised to 1, which also keeps a negative value from turning into a huge
    // unsigned one.
    const auto wanted = static_cast<std::size_t>(std::max<std::int64_t>(count, 1));
    if (keysNewestFirst.size() < wanted)
        return std::nullopt;
    const auto groups = liveEntriesByGeneration(entries);
    const double age = std::max(minimumAgeSeconds, 0.0);
    double longest = 0;
    // Relies on the caller's newest-first order, as just the first `wanted` keys are looked at.
    for (std::size_t i = 0; i < wanted; ++i) {
        const auto generation = recoveryGenerationFromBundleKey(keysNewestFirst[i]);
        // Without full confirmation there is no time to give, because waiting alone would not
        // settle the bundle.
        if (!generation || !groups.contains(*generation) || !allConfirmed(groups.at(*generation)))
            return std::nullopt;
        // With a minimum of 600 seconds and entries 500 and 590 seconds old, 100 and 10 seconds
        // remain; the longer one wins and 101 is returned.
        for (const auto& entry : groups.at(*generation))
            longest = std::max(longest, std::max(0.0, age - secondsBetween(entry.updatedAt, now)));
    }
    // The extra second puts the wait past the limit instead of right on it. Bundles that are old
    // enough already give no value, the same answer as for too few or unconfirmed ones.
    if (longest > 0)
        return longest + 1;
    return std::nullopt;
}

std::vector<std::string> prunableRecoveryBundleKeys(const std::vector<std::string>& candidates,
                                                    const std::vector<std::string>& settled,
                                                    const std::set<std::string>& protectedKeys, std::int64_t keepCount)
{
    // Repeated keys count once, so a key listed twice cannot make up the number of bundles to
    // keep.
    const std::set<std::string> uniqueSettled(settled.begin(), settled.end());
    if (uniqueSettled.size() < static_cast<std::size_t>(std::max<std::int64_t>(keepCount, 1)))
        return {};
    std::optional<std::int64_t> threshold;
    // Ends up as the lowest settled generation; value_or lets the first key found set it.
    for (const auto& key : uniqueSettled)
        if (const auto generation = recoveryGenerationFromBundleKey(key))
            threshold = std::min(threshold.value_or(*generation), *generation);
    if (!threshold)
        return {};
    std::vector<std::string> prunable;
    for (const auto& key : candidates) {
        if (uniqueSettled.contains(key) || protectedKeys.contains(key))
            continue;
        const auto generation = recoveryGenerationFromBundleKey(key);
        // Strictly below the limit. With settled generations 7 and 9 and candidates 5, 8 and 9,
        // the limit is 7 and just 5 is prunable; 8 stays although it has not settled.
        if (generation && *generation < *threshold)
            prunable.push_back(key);
    }
    // This is text order, not generation order: "generation-10" comes before "generation-9".
    std::sort(prunable.begin(), prunable.end());
    return prunable;
}

std::string recoveryBundleRetentionStatusText(std::int64_t availableCount, std::int64_t retainedCount)
{
    if (availableCount < 1)
        return "No recovery bundles";
    if (retainedCount < 1)
        return "Waiting for anchor confirmation";
    return "Retained latest " + std::to_string(retainedCount);
}

bool recoveryBundleKeyGenerationIsIn(std::string_view key, const std::set<std::int64_t>& generations)
{
    const auto generation = recoveryGenerationFromBundleKey(key);
    return generation && generations.contains(*generation);
}

bool isStaleAnchorConfirmationWarning(std::string_view message, std::int64_t generation)
{
    const auto lowered = lowercasedText(message);
    const auto has = [&lowered](std::string_view phrase) { return lowered.find(phrase) != std::string::npos; };
    // This wording is accepted without looking at the generation; the other one below must name
    // it.
    if (has("recovery anchor confirmation failed") && has("tsrec1 anchor") && has("not confirmed within"))
        return true;
    return has("recovery cleanup safety failed") && mentionsGeneration(lowered, generation) &&
           has("destructive cleanup will retry after confirmation") &&
           (has("awaiting confirmation") || mentionsGeneration(lowered, generation, " is still "));
}

} // namespace tess
