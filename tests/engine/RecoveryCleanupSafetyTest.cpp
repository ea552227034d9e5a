// What retained recovery bundles protect from destructive cleanup, the wallet evidence cleanup must see
// before it trusts them, and which refusals only ask a deletion to wait.

#include "core/BackupEngineError.h"
#include "engine/recovery/TessellariumRecoveryAnchorChunk.h"
#include "engine/recovery/TessellariumRecoveryAnchorJournalFile.h"
#include "engine/recovery/TessellariumRecoveryCleanupSafety.h"
#include "platform/base/Crypto.h"
#include "tests/support/ConfirmedRecoveryCheckpoint.h"
#include "tests/support/Failures.h"
#include "tests/support/TemporaryDirectory.h"

#include <gtest/gtest.h>

#include <cctype>
#include <map>

namespace tess {
namespace {

using Entry = TessellariumRecoveryAnchorJournalEntry;
using Payload = std::vector<std::uint8_t>;

Payload payload(const std::string& text) { return Payload(text.begin(), text.end()); }

std::string generationBundle(int generation)
{
    // The number is padded to six digits, so generation 12 gives generation-000012.tsr. Tests
    // compare these keys as text, so the padding matters.
    char digits[16];
    std::snprintf(digits, sizeof digits, "%06d", generation);
    return std::string("_tessellarium/recovery/generation-") + digits + ".tsr";
}

// The entry holds the hash of the payload but not the payload itself, so tests built on it
// exercise matching by payloadSHA256.
Entry carryingEntry(std::int64_t generation, std::string status, const Payload& carried)
{
    Entry e;
    e.generation = generation;
    e.status = std::move(status);
    e.payloadSHA256 = crypto::sha256Hex(carried);
    return e;
}

TessellariumRecoveryObjectMetadataRecord record(std::string bucket, std::string key)
{
    TessellariumRecoveryObjectMetadataRecord r;
    r.bucket = std::move(bucket);
    r.key = std::move(key);
    return r;
}

TEST(RecoveryCleanupSafety, ABundleProtectsItselfAndTheObjectsItsRecordsNameByBucket)
{
    // Slashes around keys are stripped before they are stored, so "/payload_a/" and "payload_a"
    // end up as one set element. The bucket decides which of the two key sets a record lands in.
    const auto keys = retainedBundleProtectedObjectKeys("/" + generationBundle(12) + "/", 12,
                                                        {record("tessellarium", "/payload_a/"),
                                                         record("tessellarium-warped", "zira_b"),
                                                         record("tessellarium", "payload_a")});
    EXPECT_EQ(keys.backupObjectKeys, (std::set<std::string>{generationBundle(12), "payload_a"}));
    EXPECT_EQ(keys.warpObjectKeys, std::set<std::string>{"zira_b"});
    EXPECT_EQ(keys.retainedGenerations, std::set<std::int64_t>{12});

    struct Refusal {
        std::string bundleKey;
        std::vector<TessellariumRecoveryObjectMetadataRecord> records;
        std::string message;
    };
    // A key made of slashes alone counts as empty once stripped. An unknown bucket is refused
    // rather than skipped, so a bundle whose records cannot be placed yields no protection set.
    const std::vector<Refusal> refusals = {
        {"///", {}, "A retained recovery bundle has an empty object key."},
        {generationBundle(12),
         {record("tessellarium", "//")},
         "Recovery generation 12 contains an empty object key."},
        {generationBundle(12),
         {record("other", "x")},
         "Recovery generation 12 references unsupported bucket other."},
        // The empty key is found before the unknown bucket.
        {generationBundle(12),
         {record("other", "/")},
         "Recovery generation 12 contains an empty object key."},
    };
    for (const auto& refusal : refusals) {
        const auto error = test::errorOf<BackupEngineError>(
            test::failureOf([&] { (void)retainedBundleProtectedObjectKeys(refusal.bundleKey, 12, refusal.records); }));
        ASSERT_TRUE(error) << refusal.message;
        EXPECT_EQ(error->stageTitle(), "Recovery cleanup safety");
        EXPECT_EQ(error->message(), refusal.message);
    }

    // Merging is a union over the retained bundles. Generation 13 has no records, yet it still
    // adds its own bundle key and its generation number.
    const auto merged = mergeRecoveryProtectedObjectKeys(
        {{generationBundle(12), 12, keys},
         {generationBundle(13), 13, retainedBundleProtectedObjectKeys(generationBundle(13), 13, {})}});
    EXPECT_EQ(merged.backupObjectKeys,
              (std::set<std::string>{generationBundle(12), generationBundle(13), "payload_a"}));
    EXPECT_EQ(merged.retainedGenerations, (std::set<std::int64_t>{12, 13}));
    EXPECT_EQ(mergeRecoveryProtectedObjectKeys({}), TessellariumRecoveryProtectedObjectKeys{});
}

TEST(RecoveryCleanupSafety, TheAnchorFingerprintIgnoresOrderAndTheJournalIsConfirmedInLowerCase)
{
    const auto a = payload("anchor a");
    const auto b = payload("anchor b");
    EXPECT_EQ(anchorPayloadFingerprint({a, b}), anchorPayloadFingerprint({b, a}));
    EXPECT_NE(anchorPayloadFingerprint({a, b}), anchorPayloadFingerprint({a}));
    EXPECT_EQ(anchorPayloadFingerprint({}), crypto::sha256Hex(crypto::bytesOf("")));

    // The wallet side supplies hashes as sha256Hex writes them, so this entry matches only if its
    // upper-case hash is brought to the same case first.
    auto upper = carryingEntry(9, "broadcasted", b);
    for (auto& c : upper.payloadSHA256)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    const std::vector<Entry> entries = {upper, carryingEntry(8, "broadcasted", a),
                                        carryingEntry(7, "confirmed", a),
                                        carryingEntry(6, "obsoleteBundlePruned", a)};
    // Generations 7 and 6 carry a payload the wallet holds too, but their statuses are not
    // "broadcasted", so they are left out. The result lists 8 before 9 although the journal has
    // them the other way round.
    const auto found = journalEntriesConfirmedByWallet(entries, {crypto::sha256Hex(a), crypto::sha256Hex(b)});
    ASSERT_EQ(found.size(), 2u);
    EXPECT_EQ(found[0].generation, 8);
    EXPECT_EQ(found[1].generation, 9);
}

TEST(RecoveryCleanupSafety, CleanupTrustsOnlyEvidenceTheWalletBearsOut)
{
    const auto a = payload("a"), b = payload("b"), c = payload("c");
    // The three bundles on hosts, newest first, match the three journal entries below by
    // generation.
    const std::vector<std::string> keys = {generationBundle(9), generationBundle(8), generationBundle(7)};
    // Generation 9 still unconfirmed: generations 8 and 7 are the two newest fully confirmed ones.
    const std::vector<Entry> entries = {carryingEntry(9, "broadcasted", c), carryingEntry(8, "confirmed", b),
                                        carryingEntry(7, "confirmed", a)};
    const std::string waits = "Newer recovery generation 9 is still awaiting confirmation; destructive cleanup will "
                              "retry after confirmation.";
    const std::string missing =
        "Confirmed wallet history is missing a required recovery checkpoint record; destructive cleanup remains blocked.";
    struct Case {
        std::string name;
        std::optional<std::int64_t> protectedGeneration;
        std::vector<Payload> wallet;
        std::string refusal;
    };
    // The first two wallets hold the same payloads, so the refusal in the first case comes from
    // the protected generation 7, which makes the pending generation 9 matter. In the last case
    // payload a, the anchor of generation 7, is absent from the wallet.
    const std::vector<Case> cases = {
        {"a newer generation awaits confirmation", 7, {a, b}, waits},
        {"no protected generation: only the evidence counts", std::nullopt, {b, a}, ""},
        {"a required anchor is missing", std::nullopt, {b}, missing},
    };
    // Inside this loop c names the case and hides the payload c declared above.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // On success the wallet payloads must come back in the order given. On a refusal the inner
        // comparison is not reached, and the failure's text is compared instead.
        const auto failure = test::failureTextOf<BackupEngineError>(
            [&] { EXPECT_EQ(checkRecoveryCleanupAnchorEvidence(keys, entries, c.protectedGeneration, c.wallet), c.wallet); });
        EXPECT_EQ(failure, c.refusal.empty() ? "no failure" : "Recovery cleanup safety failed. " + c.refusal);
    }
}

TEST(RecoveryCleanupSafety, AnotherComputersAnchorIsOneThisJournalDidNotWriteAboveItsOldestGeneration)
{
    // Anchors are sealed under a seed. The search below runs with the first one, so a payload made
    // with otherSeed must not count, however high its generation.
    const std::string seed =
        "abandon ability able about above absent absorb abstract absurd abuse access accident";
    const std::string otherSeed = "zoo zone zero youth young yellow year yard wrong write wrist wrap";
    // Each payload made once: a sealing is never the same twice.
    std::map<std::int64_t, Payload> own, other;
    for (const std::int64_t generation : {1, 2, 3, 4, 5, 6, 7}) {
        own[generation] = test::checkpointAnchorPayload(seed, generation, "own");
        other[generation] = test::checkpointAnchorPayload(seed, generation, "other computer");
    }
    // Journals the hash of exactly the bytes that went out, which is how the search can tell this
    // computer's anchors from the others.
    const auto journaled = [](std::int64_t generation, const Payload& broadcast) {
        return carryingEntry(generation, "confirmed", broadcast);
    };
    // A large locator goes out in chunks, each journaled on its own.
    const auto ownChunks = splitIntoAnchorPayloads(
        std::vector<std::uint8_t>(own[4].begin() + kRecoveryAnchorSingleTag.size(), own[4].end()), 4,
        kRecoveryAnchorChunkHeaderBytes + 16);
    // With one chunk the case would say nothing about matching chunks one by one, so the test
    // stops here.
    ASSERT_GT(ownChunks.size(), 1u);
    std::vector<Entry> chunkEntries = {journaled(3, own[3])};
    std::vector<Payload> chunkWallet = {own[3]};
    // Chunks share generation 4 but have separate hashes, so the journal needs an entry for each
    // one found in the wallet.
    for (const auto& chunk : ownChunks) {
        chunkEntries.push_back(journaled(4, chunk));
        chunkWallet.push_back(chunk);
    }

    struct Case {
        std::string name;
        std::vector<Entry> journal;
        std::vector<Payload> wallet;
        std::optional<std::int64_t> expected;
    };
    // The journal's oldest generation is the floor. With a journal starting at 3, foreign anchors
    // 1 and 2 count as inherited history, while 5 and 7 lie above it and the highest, 7, is
    // reported. Where both computers used 4, the hash missing from the journal gives the other one
    // away. Payloads that cannot be opened with this seed are passed over without an error.
    const std::vector<Case> cases = {
        {"a computer that anchored nothing cannot tell", {}, {other[5]}, std::nullopt},
        {"only its own anchors", {journaled(3, own[3])}, {own[3]}, std::nullopt},
        {"a later anchor it did not write", {journaled(3, own[3])}, {own[3], other[4]}, 4},
        {"the history it was recovered from",
         {journaled(3, own[3])},
         {other[1], other[2], own[3]},
         std::nullopt},
        {"the newest of several",
         {journaled(3, own[3]), journaled(6, own[6])},
         {other[2], own[3], other[5], own[6], other[7]},
         7},
        {"a generation both computers numbered alike",
         {journaled(3, own[3]), journaled(4, own[4])},
         {own[3], own[4], other[4]},
         4},
        {"an anchor of another seed",
         {journaled(3, own[3])},
         {own[3], test::checkpointAnchorPayload(otherSeed, 9)},
         std::nullopt},
        {"not an anchor at all",
         {journaled(3, own[3])},
         {own[3], payload("TSREC1 not sealed")},
         std::nullopt},
        {"its own anchor sent in chunks", chunkEntries, chunkWallet, std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(anotherComputersRecoveryGeneration(c.wallet, c.journal, seed), c.expected) << c.name;
}

TEST(RecoveryCleanupSafety, OnlyARefusalThatAsksToWaitForConfirmationDefersADeletion)
{
    test::TemporaryDirectory folder;
    // Nothing has been written at this path yet, so the first checks run against a journal file
    // that does not exist.
    const auto journal = folder.path() / "RecoveryAnchorJournal.json";
    const auto fails = [](std::string stage, std::string message) {
        return std::make_exception_ptr(BackupEngineError::stageFailed(std::move(stage), std::move(message)));
    };
    // This message does not mention a retry, so the answer for it depends on the journal rather
    // than on the wording.
    const auto unauthenticated = fails("Recovery cleanup safety", "Recovery bundle objects exist, but none could be "
                                                                  "independently authenticated; destructive cleanup was blocked.");
    // The phrase about retrying after confirmation is matched without regard to letter case, as
    // the capital WILL shows.
    EXPECT_TRUE(isDeferrableRecoveryProtectionFailure(
        fails("Recovery cleanup safety", "Recovery generation 3 is still broadcasted; destructive cleanup WILL retry after confirmation."),
        journal));
    // The right phrase under another stage title does not defer, and neither does a failure of
    // another type, whatever it says.
    EXPECT_FALSE(isDeferrableRecoveryProtectionFailure(fails("Recovery bundle upload", "will retry after confirmation"), journal));
    EXPECT_FALSE(isDeferrableRecoveryProtectionFailure(std::make_exception_ptr(std::runtime_error("x")), journal));
    // Unauthenticated bundles defer only while the journal holds an anchor still waiting for the chain.
    EXPECT_FALSE(isDeferrableRecoveryProtectionFailure(unauthenticated, journal));
    const auto anchor = payload("anchor");
    // Unlike the entries from carryingEntry, this one also fills payloadBase64, because it is
    // saved to disk and read back.
    Entry waiting;
    waiting.generation = 3;
    waiting.status = "broadcasted";
    waiting.payloadBase64 = "YW5jaG9y";
    waiting.payloadSHA256 = crypto::sha256Hex(anchor);
    saveRecoveryAnchorJournal({1, {waiting}}, journal);
    EXPECT_TRUE(isDeferrableRecoveryProtectionFailure(unauthenticated, journal));
    // Just the status changes before the same file is saved again, so the changed answer rests on
    // it alone. It also shows that the journal is read afresh on each call.
    waiting.status = "confirmed";
    saveRecoveryAnchorJournal({1, {waiting}}, journal);
    EXPECT_FALSE(isDeferrableRecoveryProtectionFailure(unauthenticated, journal));
}

} // namespace
} // namespace tess
