/*
 * Finds the newest recovery checkpoint that still covers a given set of manifests, and collects
 * the anchor payload bytes a local journal holds for a generation. The two functions are
 * independent and share no state. Both answer with an empty result when nothing fits.
 */
#include "engine/startup/TessellariumRecoveryCheckpointHelpers.h"

#include "engine/model/EngineJSON.h"

#include <algorithm>

namespace tess {

std::optional<std::int64_t>
newestCoveringCompactionCheckpoint(const std::vector<BackupEngineCompactionRecoveryCheckpointSummary>& summaries,
                                   std::int64_t generation, const std::set<std::string>& backupManifestKeys,
                                   const std::set<std::string>& warpManifestKeys)
{
    std::optional<std::int64_t> newest;
    for (const auto& summary : summaries) {
        if (summary.generation <= generation)
            continue;
        // std::includes needs both ranges sorted alike, which std::set provides. An empty set of
        // wanted manifests is covered by every summary.
        const bool coversBackup = std::includes(summary.backupManifestKeys.begin(), summary.backupManifestKeys.end(),
                                                backupManifestKeys.begin(), backupManifestKeys.end());
        const bool coversWarp = std::includes(summary.warpManifestKeys.begin(), summary.warpManifestKeys.end(),
                                              warpManifestKeys.begin(), warpManifestKeys.end());
        if (coversBackup && coversWarp)
            newest = std::max(newest.value_or(summary.generation), summary.generation);
    }
    return newest;
}

std::vector<std::vector<std::uint8_t>>
journaledAnchorPayloads(const std::optional<TessellariumRecoveryAnchorJournal>& journal, std::int64_t generation,
                        bool usesNewestGeneration, const TessellariumAnchorChunkDecoder& decodeChunk)
{
    if (!journal)
        return {};
    try {
        // A journal that fails validation is treated like a missing one, so none of its entries
        // are used.
        journal->validate();
    } catch (...) {
        return {};
    }
    // The accepted statuses are listed by name, so an entry with an unfamiliar status is left out.
    std::vector<TessellariumRecoveryAnchorJournalEntry> inUse;
    for (const auto& entry : journal->entries)
        if (entry.status == "journaledForBroadcast" || entry.status == "pendingBroadcastRetry" ||
            entry.status == "broadcasted" || entry.status == "confirmed")
            inUse.push_back(entry);
    // The generation passed in is ignored here and replaced by the highest one among the entries
    // in use.
    if (usesNewestGeneration) {
        // max_element returns the end of an empty list, which must not be dereferenced.
        if (inUse.empty())
            return {};
        generation = std::max_element(inUse.begin(), inUse.end(), [](const auto& a, const auto& b) {
                         return a.generation < b.generation;
                     })->generation;
    }
    std::vector<std::vector<std::uint8_t>> payloads;
    for (const auto& entry : liveAnchorJournalEntries(generation, inUse, decodeChunk))
        if (auto bytes = engine::decodeBase64(entry.payloadBase64))
            payloads.push_back(std::move(*bytes));
    return payloads;
}

} // namespace tess
