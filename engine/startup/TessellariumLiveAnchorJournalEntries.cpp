/*
 * Chooses, from all journal entries of one generation, the set of payloads that belong together
 * and should be treated as the live anchor. Live entries are decoded and split into single
 * payloads, clustered by creation time, and chunks, grouped by identity. Each cluster or eligible
 * group becomes a candidate, the candidates are ranked, and the entries of the first are returned
 * in a stable order. If no candidate arises, the live entries are returned unchosen. A separate
 * function condenses a list of entries into one status word.
 */
#include "engine/startup/TessellariumLiveAnchorJournalEntries.h"

#include "engine/model/EngineJSON.h"
#include "engine/publication/BackupEnginePayloadReferenceInventory.h"
#include "engine/restore/BackupEngineSharedUtilities.h"
#include "engine/startup/TessellariumRecoveryGenerations.h"

#include <algorithm>
#include <chrono>
#include <map>
#include <set>

namespace tess {

namespace {

using Entry = TessellariumRecoveryAnchorJournalEntry;
using Clock = std::chrono::system_clock;
constexpr auto kSinglePayloadClusterGap = std::chrono::seconds(2);

// Sums up one possible set for the ranking; both dates are the latest found among its entries.
struct Candidate {
    std::vector<Entry> entries;
    Clock::time_point createdAt;
    Clock::time_point updatedAt;
    std::uint64_t totalPayloadByteCount = 0;
};

struct DecodedEntry {
    Entry entry;
    std::optional<TessellariumRecoveryAnchorChunkView> chunk;
};

Candidate candidateOf(const std::vector<DecodedEntry>& members)
{
    Candidate candidate;
    for (const auto& member : members) {
        // An empty list marks the first member, whose date is taken as it is instead of being
        // compared with the default time.
        if (candidate.entries.empty() || member.entry.createdAt > candidate.createdAt)
            candidate.createdAt = member.entry.createdAt;
        if (candidate.entries.empty() || member.entry.updatedAt > candidate.updatedAt)
            candidate.updatedAt = member.entry.updatedAt;
        // A payload that is not valid Base64 adds no bytes, but its entry stays in the candidate.
        if (const auto bytes = engine::decodeBase64(member.entry.payloadBase64))
            candidate.totalPayloadByteCount += bytes->size();
        candidate.entries.push_back(member.entry);
    }
    return candidate;
}

} // namespace

std::vector<Entry> liveAnchorJournalEntries(std::int64_t generation, const std::vector<Entry>& entries,
                                            const TessellariumAnchorChunkDecoder& decodeChunk)
{
    std::vector<DecodedEntry> live;
    for (const auto& entry : entries)
        if (entry.generation == generation && isLiveRecoveryAnchorJournalEntry(entry)) {
            // The chunk stays empty without a decoder, on invalid Base64 or when the decoder
            // declines; in all three cases the entry counts as a single payload.
            DecodedEntry decoded{entry, std::nullopt};
            if (decodeChunk)
                if (const auto bytes = engine::decodeBase64(entry.payloadBase64))
                    decoded.chunk = decodeChunk(*bytes);
            live.push_back(std::move(decoded));
        }

    std::vector<DecodedEntry> singles;
    // Both values form the key, so chunks that share a group ID but carry different locator hashes
    // are never mixed. The ordered map also makes the order of the groups independent of the
    // journal's order.
    std::map<std::pair<std::vector<std::uint8_t>, std::vector<std::uint8_t>>, std::vector<DecodedEntry>> groups;
    for (const auto& decoded : live) {
        if (decoded.chunk)
            groups[{decoded.chunk->groupID, decoded.chunk->encryptedLocatorSHA256}].push_back(decoded);
        else
            singles.push_back(decoded);
    }

    std::vector<Candidate> candidates;
    // The single pass below only compares with the latest member of the current cluster, so it
    // relies on this ascending order.
    std::stable_sort(singles.begin(), singles.end(),
                     [](const auto& a, const auto& b) { return a.entry.createdAt < b.entry.createdAt; });
    std::vector<DecodedEntry> cluster;
    Clock::time_point clusterLatest{};
    for (const auto& single : singles) {
        // Taken as an absolute value; for the first entry it is measured from the epoch and means
        // nothing, which is why the empty cluster is tested first.
        const auto distance = single.entry.createdAt > clusterLatest ? single.entry.createdAt - clusterLatest
                                                                     : clusterLatest - single.entry.createdAt;
        // The gap is measured to the newest member, not the first: entries at 0 s, 1.5 s and 3 s
        // form one cluster although the ends lie 3 s apart. A gap of exactly 2 s starts a new one.
        if (!cluster.empty() && distance < kSinglePayloadClusterGap) {
            cluster.push_back(single);
            clusterLatest = std::max(clusterLatest, single.entry.createdAt);
            continue;
        }
        if (!cluster.empty())
            candidates.push_back(candidateOf(cluster));
        cluster = {single};
        clusterLatest = single.entry.createdAt;
    }
    // The loop stores a cluster only when the next begins, so the last one is added here.
    if (!cluster.empty())
        candidates.push_back(candidateOf(cluster));

    for (const auto& [identity, members] : groups) {
        std::set<std::int64_t> indexes;
        for (const auto& member : members)
            indexes.insert(member.chunk->chunkIndex);
        // The distinct indexes guard against duplicates: with a chunk count of 3, the indexes 0,
        // 1, 2 are complete, while 0, 1, 1 have the right number of members but are not.
        const bool complete = static_cast<std::int64_t>(members.size()) == members.front().chunk->chunkCount &&
                              indexes.size() == members.size();
        // An incomplete group still qualifies while at least one of its chunks is on its way.
        const bool stillBroadcasting = std::any_of(members.begin(), members.end(), [](const auto& member) {
            const auto& status = member.entry.status;
            return status == "broadcasted" || status == "journaledForBroadcast" || status == "pendingBroadcastRetry";
        });
        if (complete || stillBroadcasting)
            candidates.push_back(candidateOf(members));
    }

    // Happens when nothing is live, or when there are only chunk groups that are incomplete and no
    // longer broadcasting. The caller then gets those entries by creation time instead of an empty
    // list.
    if (candidates.empty()) {
        std::vector<Entry> all;
        for (const auto& decoded : live)
            all.push_back(decoded.entry);
        std::stable_sort(all.begin(), all.end(), [](const auto& a, const auto& b) { return a.createdAt < b.createdAt; });
        return all;
    }
    // Candidates that rank equal keep the order they were built in, so a cluster of single
    // payloads goes ahead of a chunk group.
    std::stable_sort(candidates.begin(), candidates.end(), anchorCandidatePrecedes<Candidate>);
    auto chosen = candidates.front().entries;
    if (chosen.size() > 1) {
        // Decodes again because a candidate keeps only the entries, not their chunk views.
        const auto chunkIndexOf = [&decodeChunk](const Entry& entry) -> std::optional<std::int64_t> {
            if (!decodeChunk)
                return std::nullopt;
            const auto bytes = engine::decodeBase64(entry.payloadBase64);
            if (!bytes)
                return std::nullopt;
            const auto chunk = decodeChunk(*bytes);
            return chunk ? std::optional<std::int64_t>(chunk->chunkIndex) : std::nullopt;
        };
        // A candidate holds either chunks or single payloads, never both, so one set is compared
        // by index throughout or by date throughout, which keeps the ordering consistent.
        std::stable_sort(chosen.begin(), chosen.end(), [&chunkIndexOf](const Entry& a, const Entry& b) {
            const auto ia = chunkIndexOf(a);
            const auto ib = chunkIndexOf(b);
            if (ia && ib)
                return *ia < *ib;
            return a.createdAt < b.createdAt;
        });
    }
    return chosen;
}

// The first matching test wins, so the order sets the priority. The empty list must be handled
// first, since the fallback reads the first entry.
std::string anchorJournalOverallStatus(const std::vector<Entry>& entries)
{
    if (entries.empty())
        return "Not created";
    if (allAnchorEntriesConfirmed(entries))
        return "confirmed";
    if (anyAnchorEntryAwaitingBroadcast(entries))
        return "pendingBroadcastRetry";
    if (std::any_of(entries.begin(), entries.end(), [](const Entry& e) { return e.status == "broadcasted"; }))
        return "broadcasted";
    // With no clearer verdict, the most recently updated entry speaks for the list; on equal times
    // the earlier one in the list is kept.
    const Entry* latest = &entries.front();
    for (const auto& entry : entries)
        if (entry.updatedAt > latest->updatedAt)
            latest = &entry;
    return latest->status;
}

} // namespace tess
