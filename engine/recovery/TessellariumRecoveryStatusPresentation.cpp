/*
 * Turns the anchor journal into the status texts and counts of the live state, and into one date
 * for each generation. Both readings ask liveAnchorJournalEntries which entries of a generation
 * count, so status and dates rest on the same choice. The last two functions answer questions
 * about those dates without going back to the journal.
 */
#include "engine/recovery/TessellariumRecoveryStatusPresentation.h"

#include "engine/recovery/TessellariumRecoveryAnchorChunk.h"
#include "engine/startup/TessellariumLiveAnchorJournalEntries.h"
#include "engine/startup/TessellariumRecoveryGenerations.h"

#include <algorithm>
#include <set>
#include <string>

namespace tess {

void applyRecoveryAnchorJournalStatus(BackupEngineLiveState& state,
                                      const std::vector<TessellariumRecoveryAnchorJournalEntry>& entries)
{
    // Counted over the whole journal, whatever the generation, so retries can be pending for
    // entries that do not decide the status below.
    const auto awaiting =
        static_cast<std::int64_t>(std::count_if(entries.begin(), entries.end(), [](const auto& entry) {
            return entry.status == "journaledForBroadcast" || entry.status == "pendingBroadcastRetry";
        }));
    std::optional<std::int64_t> newestJournaled;
    for (const auto& entry : entries)
        newestJournaled = std::max(newestJournaled.value_or(entry.generation), entry.generation);
    const std::int64_t bundleGeneration = state.latestRecoveryBundleGeneration;
    // A known bundle generation wins over the journal's. With none known and entries of
    // generations 3 and 5, 5 is described; with an empty journal, 0.
    const std::int64_t described = bundleGeneration >= 1 ? bundleGeneration : newestJournaled.value_or(0);
    const auto live = liveAnchorJournalEntries(described, entries, recoveryAnchorChunkView);
    if (!live.empty()) {
        state.latestRecoveryAnchorStatus = anchorJournalOverallStatus(live);
        if (state.latestRecoveryBundleGeneration == 0)
            state.latestRecoveryBundleGeneration = described;
    } else if (bundleGeneration < 1 || entries.empty() || *newestJournaled >= bundleGeneration) {
        // No entry is live here. The test above asks for an empty journal before it reads
        // `newestJournaled`, which has a value only when there are entries.
        if (!entries.empty()) {
            // The highest generation wins, then the latest update within it; on a full tie the
            // earlier entry in the list stays.
            const TessellariumRecoveryAnchorJournalEntry* newest = &entries.front();
            for (const auto& entry : entries)
                if (entry.generation > newest->generation ||
                    (entry.generation == newest->generation && entry.updatedAt > newest->updatedAt))
                    newest = &entry;
            state.latestRecoveryAnchorStatus = newest->status;
        } else if (!(state.latestRecoveryBundleUploadStatus == "Durable" &&
                     state.latestRecoveryAnchorStatus.starts_with("Failed"))) {
            // A status beginning with "Failed" beside a "Durable" upload is left standing, since
            // an empty journal has nothing newer to say about it.
            state.latestRecoveryAnchorStatus = "Not created";
        }
    } else {
        // The journal ends before the bundle, say at generation 6 with the bundle at 7, so the
        // status of its newest entry would describe an older bundle.
        state.latestRecoveryAnchorStatus = "Recovery anchor check needed";
    }
    state.pendingRecoveryAnchorRetryCount = awaiting;
    state.pendingRecoveryAnchorRetryStatus =
        awaiting > 0 ? std::to_string(awaiting) + " pending anchor broadcast retry" : "None";
}

TessellariumAnchorJournalGenerationDates
anchorJournalGenerationDates(const std::vector<TessellariumRecoveryAnchorJournalEntry>& entries)
{
    std::set<std::int64_t> generations;
    for (const auto& entry : entries)
        generations.insert(entry.generation);
    TessellariumAnchorJournalGenerationDates dates;
    for (const auto generation : generations) {
        const auto live = liveAnchorJournalEntries(generation, entries, recoveryAnchorChunkView);
        // A generation without live entries gets no date in any of the maps.
        if (live.empty())
            continue;
        // One unconfirmed entry makes the whole generation unconfirmed, but the date is the
        // earliest of all: entries of 10:00 (confirmed) and 10:05 (pending) give 10:00 in `all`
        // and in `unconfirmed`.
        auto earliest = live.front().createdAt;
        bool allConfirmed = true;
        for (const auto& entry : live) {
            earliest = std::min(earliest, entry.createdAt);
            allConfirmed = allConfirmed && entry.status == "confirmed";
        }
        dates.all[generation] = earliest;
        (allConfirmed ? dates.confirmed : dates.unconfirmed)[generation] = earliest;
    }
    return dates;
}

bool isNewerRecoveryGenerationConfirming(const TessellariumAnchorJournalGenerationDates& dates)
{
    if (dates.unconfirmed.empty())
        return false;
    // The last key is the highest generation. Unconfirmed 6 over confirmed 5 is true; unconfirmed
    // 4 under confirmed 5 is false, as a newer one is already confirmed.
    return dates.confirmed.empty() || dates.unconfirmed.rbegin()->first > dates.confirmed.rbegin()->first;
}

bool recoveryGenerationDateIsOnOrAfter(
    const std::pair<const std::int64_t, std::chrono::system_clock::time_point>& element,
    std::chrono::system_clock::time_point bound)
{
    // The bound itself counts as inside.
    return element.second >= bound;
}

} // namespace tess
