// Which anchor payload set of a generation counts, and the one status word of a list of entries.

#include "engine/model/EngineJSON.h"
#include "engine/startup/TessellariumLiveAnchorJournalEntries.h"
#include "engine/startup/TessellariumRecoveryCheckpointHelpers.h"
#include "platform/base/Crypto.h"

#include <gtest/gtest.h>

namespace tess {
namespace {

using Clock = std::chrono::system_clock;
using Entry = TessellariumRecoveryAnchorJournalEntry;

// A fixed start keeps the tests independent of the wall clock. Only the distances between times
// matter to them.
const Clock::time_point kStart = Clock::from_time_t(1'800'000'000);

Clock::time_point at(double seconds)
{
    return kStart + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
}

// A test payload "chunk:<group>:<index>:<count>" is a chunk; anything else a single payload.
std::optional<TessellariumRecoveryAnchorChunkView> decodeTestChunk(std::span<const std::uint8_t> bytes)
{
    // A chunk text must contain both later colons, because the positions found are used without a
    // check. The search starts at 6, the length of "chunk:".
    const std::string text(bytes.begin(), bytes.end());
    if (!text.starts_with("chunk:"))
        return std::nullopt;
    const auto a = text.find(':', 6);
    const auto b = text.find(':', a + 1);
    TessellariumRecoveryAnchorChunkView chunk;
    chunk.groupID.assign(text.begin() + 6, text.begin() + static_cast<std::ptrdiff_t>(a));
    chunk.chunkIndex = std::stoll(text.substr(a + 1, b - a - 1));
    // stoll stops at the first character that is not a digit, so a count of "1xxxx" reads as 1. A
    // test can thus lengthen a payload without changing its chunk count.
    chunk.chunkCount = std::stoll(text.substr(b + 1));
    return chunk;
}

// Defaults to a confirmed entry of generation 4, the generation the tests ask for. The payload
// digest is not set, so a test that needs it has to fill it in.
Entry anchor(std::string payload, double createdAt, std::string status = "confirmed", std::int64_t generation = 4)
{
    Entry entry;
    entry.generation = generation;
    entry.createdAt = entry.updatedAt = at(createdAt);
    entry.payloadBase64 = engine::encodeBase64(std::vector<std::uint8_t>(payload.begin(), payload.end()));
    entry.status = std::move(status);
    return entry;
}

std::vector<std::string> payloads(const std::vector<Entry>& entries)
{
    std::vector<std::string> texts;
    for (const auto& entry : entries) {
        // The decoded result is used without a check, so the entries must hold valid Base64, as
        // those from anchor do.
        const auto bytes = engine::decodeBase64(entry.payloadBase64);
        texts.emplace_back(bytes->begin(), bytes->end());
    }
    return texts;
}

TEST(LiveAnchorJournalEntries, SinglePayloadsClusterWithinTwoSecondsOfTheLatestAndTheNewestSetWins)
{
    // A pruned entry is not live, so nothing is left to choose from.
    EXPECT_TRUE(liveAnchorJournalEntries(4, {anchor("a", 0, "obsoleteBundlePruned")}, decodeTestChunk).empty());
    // b follows a by 1.5 s and joins its set, but c comes 2.5 s after b and opens a new one. The
    // newer set wins although it is smaller. The entry of generation 5 is ignored.
    EXPECT_EQ(payloads(liveAnchorJournalEntries(4, {anchor("a", 0), anchor("b", 1.5), anchor("c", 4.0),
                                                    anchor("other generation", 9, "confirmed", 5)},
                                                decodeTestChunk)),
              (std::vector<std::string>{"c"}));
    // The two seconds are measured from the latest member so far, not from the first: c is 3.8 s
    // after a but only 1.9 s after b, so all three form one set. The result is in time order,
    // whatever the journal's order.
    EXPECT_EQ(payloads(liveAnchorJournalEntries(4, {anchor("c", 3.8), anchor("a", 0), anchor("b", 1.9)},
                                                decodeTestChunk)),
              (std::vector<std::string>{"a", "b", "c"}));
}

TEST(LiveAnchorJournalEntries, CompleteChunkGroupsWinOnCountThenSizeAndComeBackInChunkOrder)
{
    // All entries have the same time, so age cannot decide: the three chunks win over the two
    // single payloads.
    const std::vector<Entry> journal = {anchor("single-1", 10), anchor("single-2", 10),
                                        anchor("chunk:g:2:3", 10), anchor("chunk:g:0:3", 10),
                                        anchor("chunk:g:1:3", 10)};
    EXPECT_EQ(payloads(liveAnchorJournalEntries(4, journal, decodeTestChunk)),
              (std::vector<std::string>{"chunk:g:0:3", "chunk:g:1:3", "chunk:g:2:3"}));
    // Both groups are complete with one chunk each, so the payload size decides: 11 bytes against
    // 18.
    EXPECT_EQ(payloads(liveAnchorJournalEntries(4, {anchor("chunk:long:0:1xxxx", 10), anchor("chunk:s:0:1", 10)},
                                                decodeTestChunk)),
              (std::vector<std::string>{"chunk:s:0:1"}));
    // An incomplete group counts only while one of its chunks is still being broadcast.
    const std::vector<Entry> abandoned = {anchor("single", 0), anchor("chunk:h:0:2", 10)};
    EXPECT_EQ(payloads(liveAnchorJournalEntries(4, abandoned, decodeTestChunk)), (std::vector<std::string>{"single"}));
    EXPECT_EQ(payloads(liveAnchorJournalEntries(4, {anchor("single", 0), anchor("chunk:h:0:2", 10, "pendingBroadcastRetry")},
                                                decodeTestChunk)),
              (std::vector<std::string>{"chunk:h:0:2"}));
    // Two copies of chunk 0 do not complete a group of two; chunk 1 is still absent.
    EXPECT_EQ(payloads(liveAnchorJournalEntries(4, {anchor("chunk:h:0:2", 10), anchor("chunk:h:0:2", 5)},
                                                decodeTestChunk)),
              (std::vector<std::string>{"chunk:h:0:2", "chunk:h:0:2"}))
        << "with no candidate every live entry comes back by creation time";
}

TEST(LiveAnchorJournalEntries, OverallStatus)
{
    EXPECT_EQ(anchorJournalOverallStatus({}), "Not created");
    EXPECT_EQ(anchorJournalOverallStatus({anchor("a", 0), anchor("b", 0)}), "confirmed");
    // One entry that is less far along outweighs a confirmed one, so the list does not read as
    // confirmed too early.
    EXPECT_EQ(anchorJournalOverallStatus({anchor("a", 0), anchor("b", 0, "broadcasted")}), "broadcasted");
    // The status in the entry and the word reported differ here: an entry that is only journaled
    // for broadcast is reported as waiting for a retry.
    EXPECT_EQ(anchorJournalOverallStatus({anchor("a", 0), anchor("b", 0, "journaledForBroadcast")}),
              "pendingBroadcastRetry");
    // The superseded entry is also the latest, at 3 s against 0 and 1, and its word is the answer
    // although a confirmed entry is present.
    EXPECT_EQ(anchorJournalOverallStatus({anchor("a", 0, "obsoleteBundlePruned"), anchor("b", 3, "supersededByCompactAnchor"),
                                          anchor("c", 1, "confirmed")}),
              "supersededByCompactAnchor");
}

TEST(RecoveryCheckpointHelpers, TheNewestCoveringCheckpointAndTheJournaledPayloads)
{
    // Each summary holds a generation, manifest keys and warp ids. The highest generation stands
    // in the middle, so taking the first or last match would fail.
    const std::vector<BackupEngineCompactionRecoveryCheckpointSummary> summaries = {
        {5, {"m1", "m2"}, {"w1"}}, {7, {"m1", "m2", "m3"}, {"w1", "w2"}}, {6, {"m1"}, {}}};
    // Generations 5 and 7 both contain all the requested names, and the newer one is chosen. With
    // nothing requested every later summary covers the request, so 7 wins again.
    EXPECT_EQ(newestCoveringCompactionCheckpoint(summaries, 4, {"m1", "m2"}, {"w1"}), 7);
    EXPECT_EQ(newestCoveringCompactionCheckpoint(summaries, 7, {}, {}), std::nullopt)
        << "a summary of the given generation itself does not qualify";
    EXPECT_EQ(newestCoveringCompactionCheckpoint(summaries, 4, {}, {}), 7);
    EXPECT_EQ(newestCoveringCompactionCheckpoint(summaries, 4, {"m4"}, {}), std::nullopt);

    EXPECT_TRUE(journaledAnchorPayloads(std::nullopt, 1, false).empty());
    TessellariumRecoveryAnchorJournal journal;
    for (auto [generation, status] : std::vector<std::pair<std::int64_t, std::string>>{
             {3, "confirmed"}, {4, "broadcasted"}, {5, "obsoleteBundlePruned"}}) {
        auto entry = anchor("payload-" + std::to_string(generation), static_cast<double>(generation), status, generation);
        // A stored journal holds each payload's own digest.
        entry.payloadSHA256 = crypto::sha256Hex(crypto::bytesOf("payload-" + std::to_string(generation)));
        journal.entries.push_back(entry);
    }
    const auto text = [](const std::vector<std::vector<std::uint8_t>>& payloads) {
        std::vector<std::string> texts;
        for (const auto& bytes : payloads)
            texts.emplace_back(bytes.begin(), bytes.end());
        return texts;
    };
    // With the flag false, the payloads of exactly the given generation are returned. With it
    // true, the 0 passed below matches no entry and the generation is picked from the journal.
    EXPECT_EQ(text(journaledAnchorPayloads(journal, 3, false)), (std::vector<std::string>{"payload-3"}));
    EXPECT_EQ(text(journaledAnchorPayloads(journal, 0, true)), (std::vector<std::string>{"payload-4"}))
        << "the newest generation still in use, not the pruned one";
    // Only the entry of generation 3 is damaged, yet the intact generation 4 is refused too: one
    // unreadable entry makes the whole journal unusable.
    journal.entries.front().payloadBase64 = "not base64!";
    EXPECT_TRUE(journaledAnchorPayloads(journal, 4, false).empty()) << "a damaged journal yields nothing";
}

} // namespace
} // namespace tess
