// Recovery generation keys, anchor-journal queries and bundle retention decisions.

#include "core/BackupEngineError.h"
#include "engine/startup/TessellariumRecoveryBundleRetention.h"
#include "engine/startup/TessellariumRecoveryGenerations.h"
#include "tests/support/Failures.h"
#include "tests/support/TemporaryDirectory.h"

#include <gtest/gtest.h>

#include <fstream>

namespace tess {
namespace {

using Clock = std::chrono::system_clock;
using Entry = TessellariumRecoveryAnchorJournalEntry;

// Bundle keys and anchor-journal entries made by two small helpers are run through the functions
// that decide which recovery generations count as confirmed, which bundles are settled and which
// may be pruned. A key is tied to the journal through the generation number read from its name, so
// the parsing cases come first and the later tests build on them. Many expectations turn on the
// difference between an empty result and no result, or on an exact boundary in time or count.
// Times are fixed values passed in, so the outcomes do not depend on the real clock.
std::string bundle(std::int64_t generation)
{
    char digits[32];
    // The number is padded with zeros to six digits, so 42 gives generation-000042.tsr. The buffer
    // has room for the longest 64-bit value with its sign.
    std::snprintf(digits, sizeof digits, "%06lld", static_cast<long long>(generation));
    return std::string("_tessellarium/recovery/generation-") + digits + ".tsr";
}

// The defaults give a digest of valid form and the clock's epoch as the update time, so a test
// names just the fields it is about.
Entry entry(std::int64_t generation, std::string status, std::string digest = std::string(64, 'a'),
            Clock::time_point updatedAt = {})
{
    Entry e;
    e.generation = generation;
    e.status = std::move(status);
    e.payloadSHA256 = std::move(digest);
    e.updatedAt = updatedAt;
    return e;
}

TEST(RecoveryGenerations, BundleKeysYieldTheirGenerationOrNothing)
{
    // What follows the marker must be one whole number once a single extension is dropped:
    // 7.tsr.gz leaves 7.tsr and is refused. A sign is accepted, so two hyphens give -5. A repeated
    // marker, an inner space, a capital G, missing digits and a number beyond 64 bits yield
    // nothing.
    const std::vector<std::pair<std::string, std::optional<std::int64_t>>> cases = {
        {bundle(42), 42},
        {"x/generation-7", 7},
        {"x/generation-7.tsr.gz", std::nullopt},
        {"x/generation--5", -5},
        {"x/generation-+7", 7},
        {"x/generation-1/generation-2.tsr", std::nullopt},
        {"x/generation-", std::nullopt},
        {"x/generation-99999999999999999999.tsr", std::nullopt},
        {"x/generation-1 2.tsr", std::nullopt},
        {"x/Generation-3.tsr", std::nullopt},
    };
    for (const auto& [key, expected] : cases)
        EXPECT_EQ(recoveryGenerationFromBundleKey(key), expected) << key;
    // The input order is kept, and a key without a generation is dropped rather than failing the
    // list.
    EXPECT_EQ(recoveryGenerationsFromBundleKeys({bundle(3), "nothing", bundle(1)}),
              (std::vector<std::int64_t>{3, 1}));
}

TEST(RecoveryGenerations, UnconfirmedGenerationsAndConfirmedDigestsOfTheNewest)
{
    // Generation 10 is retired and 11 is confirmed, so neither counts as unconfirmed and 9 is the
    // newest that does. The digest of 7 ends in a capital C to show that digests are lowercased.
    const std::vector<Entry> journal = {entry(9, "broadcasted", std::string(64, '9')),
                                        entry(8, "confirmed", std::string(64, '8')),
                                        entry(7, "confirmed", std::string(63, 'c') + "C"),
                                        entry(10, "supersededByCompactAnchor"), entry(11, "confirmed")};
    EXPECT_EQ(newestUnconfirmedAnchorGenerationAbove(journal, 7), 9);
    // The bound is exclusive: 9 is not above 9.
    EXPECT_EQ(newestUnconfirmedAnchorGenerationAbove(journal, 9), std::nullopt);
    // Without a generation to compare against there is no answer, even though 9 is unconfirmed.
    EXPECT_EQ(newestUnconfirmedAnchorGenerationAbove(journal, std::nullopt), std::nullopt);

    const std::set<std::string> eightAndSeven{std::string(64, '8'), std::string(64, 'c')};
    // Generation 9 is merely broadcast and is passed over, so the two digests come from 8 and 7.
    EXPECT_EQ(confirmedAnchorDigestsOfNewestGenerations({bundle(9), bundle(8), bundle(7)}, journal, 2), eightAndSeven);
    // The keep count is reached before the key without a journal entry.
    EXPECT_EQ(confirmedAnchorDigestsOfNewestGenerations({bundle(9), bundle(8), bundle(7), bundle(6)}, journal, 2),
              eightAndSeven);
    // Generation 6 has no journal entry, so two confirmed generations cannot be named and there is
    // no result, not a partial set.
    EXPECT_EQ(confirmedAnchorDigestsOfNewestGenerations({bundle(6), bundle(8)}, journal, 2), std::nullopt);
    // The same generation listed twice counts once and does not reach the keep count of 2.
    EXPECT_EQ(confirmedAnchorDigestsOfNewestGenerations({bundle(8), bundle(8)}, journal, 2), std::nullopt);
    // A generation with only retired entries is passed over.
    EXPECT_EQ(confirmedAnchorDigestsOfNewestGenerations({bundle(10), bundle(8)}, journal, 1),
              (std::set<std::string>{std::string(64, '8')}));
    // Keeping none is a valid request and gives an empty set, unlike the missing result above.
    EXPECT_EQ(confirmedAnchorDigestsOfNewestGenerations({bundle(8)}, journal, 0), std::set<std::string>{});
}

// A failed check throws with its own reason behind a common prefix; a sound set gives back its
// digests.
TEST(RecoveryGenerations, CheckpointReuseRefusesEveryUnsoundAnchorSet)
{
    const auto digest = std::string(64, 'b');
    struct Case {
        std::int64_t expected, decoded;
        std::vector<Entry> entries;
        std::string message;
    };
    // The first case also has differing generations (1 and 0), yet the invalid decoded value is
    // reported, so that check comes first. In the last case the padded capital digest equals the
    // plain one once it is trimmed and lowercased, which makes it a duplicate.
    const std::vector<Case> cases = {
        {1, 0, {}, "The decoded recovery generation is invalid."},
        {4, 5, {}, "Expected confirmed generation 4, but current state resolves to generation 5."},
        {5, 5, {}, "Generation 5 has no active recovery anchors."},
        {5, 5, {entry(5, "confirmed"), entry(6, "confirmed")}, "Active recovery anchors span more than generation 5."},
        {5, 5, {entry(5, "journaledForBroadcast")}, "Every active anchor for generation 5 must already be broadcast."},
        {5, 5, {entry(5, "confirmed", "xyz")}, "Generation 5 has an invalid anchor payload identity."},
        {5, 5, {entry(5, "confirmed", digest), entry(5, "broadcasted", " " + std::string(64, 'B') + "\n")},
         "Generation 5 has duplicate active anchor payload identities."},
    };
    for (const auto& c : cases)
        EXPECT_EQ(test::failureTextOf<BackupEngineError>(
                      [&] { (void)validateActiveAnchorsForCheckpointReuse(c.expected, c.decoded, c.entries); }),
                  "Durable recovery checkpoint reuse failed. " + c.message);
    // Confirmed and broadcast anchors may be mixed. The digests come back cleaned and in ascending
    // order: the b digest leads although the d one was passed first.
    EXPECT_EQ(validateActiveAnchorsForCheckpointReuse(5, 5, {entry(5, "confirmed", " " + std::string(64, 'D')),
                                                             entry(5, "broadcasted", digest)}),
              (std::vector<std::string>{digest, std::string(64, 'd')}));
    // This check does not clean its input: capitals or a length of 63 are refused.
    EXPECT_TRUE(isLowercaseSHA256Hex(digest));
    EXPECT_FALSE(isLowercaseSHA256Hex(std::string(64, 'B')));
    EXPECT_FALSE(isLowercaseSHA256Hex(std::string(63, 'b')));
}

TEST(RecoveryGenerations, AnArchiveCountsOnlyAnExactlyConfirmedAnchor)
{
    test::TemporaryDirectory folder;
    // Needed because an output stream creates the file but not the folder above it.
    std::filesystem::create_directories(folder.path() / "BackupEngine");
    TessellariumRecoveryLabArchiveManifest archive;
    archive.archivePath = folder.path().string();
    const auto write = [&](const std::string& text) {
        // The unnamed stream truncates the old file and closes at the end of this statement, so
        // the next read sees just the new text in full.
        std::ofstream(folder.path() / "BackupEngine" / "RecoveryAnchorJournal.json") << text;
    };
    // No journal has been written yet, and a missing file counts as no confirmed anchor.
    EXPECT_FALSE(archiveHasConfirmedRecoveryAnchor(archive));
    // One confirmed entry is enough beside a broadcast one. The status must match in case, entries
    // must be an array inside an object, and text that does not parse gives false, not an
    // exception.
    for (const auto& [text, expected] : std::vector<std::pair<std::string, bool>>{
             {R"({"entries":[{"status":"broadcasted"},{"status":"confirmed"}]})", true},
             {R"({"entries":[{"status":"Confirmed"}]})", false},
             {R"({"entries":{"status":"confirmed"}})", false},
             {R"([{"status":"confirmed"}])", false},
             {"not json", false}}) {
        write(text);
        EXPECT_EQ(archiveHasConfirmedRecoveryAnchor(archive), expected) << text;
    }
}

TEST(RecoveryBundleRetention, OrderSettlingAndPruning)
{
    std::vector<std::string> keys{bundle(3), "odd-a", bundle(10), "odd-b", bundle(7)};
    sortRecoveryBundleKeysNewestFirst(keys);
    // Keys without a generation go behind the numbered ones and are not dropped.
    EXPECT_EQ(keys, (std::vector<std::string>{bundle(10), bundle(7), bundle(3), "odd-a", "odd-b"}));

    const auto now = Clock::from_time_t(1'800'000'000);
    const auto ago = [now](int seconds) { return now - std::chrono::seconds(seconds); };
    // Ages lie on both sides of the 3600-second window, with 3599 and 3600 at its edge. Generation
    // 7 also has a retired entry and generation 6 an unconfirmed one.
    const std::vector<Entry> journal = {
        entry(10, "confirmed", "", ago(100)),  entry(9, "confirmed", "", ago(3000)),
        entry(8, "confirmed", "", ago(3599)),  entry(7, "confirmed", "", ago(3600)),
        entry(7, "supersededByCompactAnchor"), entry(6, "confirmed", "", ago(9000)),
        entry(6, "broadcasted", "", ago(9000)),
    };
    // Generation 7 is settled at exactly 3600 seconds, and its retired entry does not hold it
    // back. 10 and 8 are too recent, 6 still has a broadcast entry, and 5 is not in the journal.
    EXPECT_EQ(settledRecoveryBundleKeys({bundle(10), bundle(8), bundle(7), bundle(6), bundle(5)}, journal, now, 3600),
              (std::vector<std::string>{bundle(7)}));
    // Generation 10 has 3600 - 100 = 3500 seconds left and 9 has 600. The longer wait decides,
    // with one second added.
    EXPECT_EQ(secondsUntilNewestRecoveryBundlesSettle({bundle(9), bundle(10)}, journal, now, 2, 3600), 3501);
    // There is no waiting time to give when fewer bundles exist than asked for, when the bundle
    // has already settled, or when an anchor is still unconfirmed, as for 6.
    EXPECT_EQ(secondsUntilNewestRecoveryBundlesSettle({bundle(7)}, journal, now, 2, 3600), std::nullopt);
    EXPECT_EQ(secondsUntilNewestRecoveryBundlesSettle({bundle(7)}, journal, now, 1, 3600), std::nullopt);
    EXPECT_EQ(secondsUntilNewestRecoveryBundlesSettle({bundle(6)}, journal, now, 1, 3600), std::nullopt);

    const std::vector<std::string> candidates{bundle(11), bundle(5), bundle(10), bundle(8), bundle(9)};
    // With 9 and 10 as the retained pair, just older generations may go. 11 is newer and stays,
    // and the result keeps the order of the candidates.
    EXPECT_EQ(prunableRecoveryBundleKeys(candidates, {bundle(9), bundle(10)}, {}, 2),
              (std::vector<std::string>{bundle(5), bundle(8)}));
    // Naming 8 in the third argument spares it, although it is older than the pair.
    EXPECT_EQ(prunableRecoveryBundleKeys(candidates, {bundle(9), bundle(10)}, {bundle(8)}, 2),
              (std::vector<std::string>{bundle(5)}));
    // One retained generation where two are required blocks pruning altogether; keys without a
    // generation, as in the next check, do not help to reach the two.
    EXPECT_TRUE(prunableRecoveryBundleKeys(candidates, {bundle(9)}, {}, 2).empty());
    EXPECT_TRUE(prunableRecoveryBundleKeys(candidates, {"odd", "even"}, {}, 2).empty());

    EXPECT_EQ(recoveryBundleRetentionStatusText(4, 2), "Retained latest 2");
    EXPECT_EQ(recoveryBundleRetentionStatusText(4, 0), "Waiting for anchor confirmation");
    // Having no bundles is tested before the retained count, so the 5 is not mentioned.
    EXPECT_EQ(recoveryBundleRetentionStatusText(0, 5), "No recovery bundles");
    EXPECT_TRUE(recoveryBundleKeyGenerationIsIn(bundle(4), {4, 5}));
    // A key without a generation must not be taken for generation 0.
    EXPECT_FALSE(recoveryBundleKeyGenerationIsIn("odd", {0}));
}

TEST(RecoveryBundleRetention, StaleConfirmationWarningsMatchTheirGenerationAsAWholeNumber)
{
    const std::string cleanup = "Recovery cleanup safety failed. Newer recovery generation ";
    const std::string tail = " is still awaiting confirmation; destructive cleanup will retry after confirmation.";
    // The number has to match as a whole, so 12 is not found inside 123, nor 123 in a text naming
    // 12. The second wording needs the words is still pending. The timeout text names no
    // generation and matches even for 99, provided that TSREC1 is in it.
    const std::vector<std::tuple<std::string, std::int64_t, bool>> cases = {
        {cleanup + "12" + tail, 12, true},
        {cleanup + "123" + tail, 12, false},
        {cleanup + "12" + tail, 123, false},
        {"Recovery cleanup safety failed. Recovery generation 12 is still pending; destructive cleanup will retry "
         "after confirmation.",
         12, true},
        {"Recovery cleanup safety failed. Recovery generation 12 pending; destructive cleanup will retry after "
         "confirmation.",
         12, false},
        {"Recovery anchor confirmation failed: the TSREC1 anchor was not confirmed within 6 blocks.", 99, true},
        {"Recovery anchor confirmation failed: the anchor was not confirmed within 6 blocks.", 99, false},
    };
    for (const auto& [message, generation, expected] : cases)
        EXPECT_EQ(isStaleAnchorConfirmationWarning(message, generation), expected) << message << " / " << generation;
}

} // namespace
} // namespace tess
