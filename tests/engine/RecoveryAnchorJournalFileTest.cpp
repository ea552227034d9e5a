/*
 * Exercises the recovery anchor journal as a JSON file on disk: which journals count as valid, how
 * the mark functions move a stored entry from status to status, and what the query functions work
 * out from a list of entries. Most tests start from entryOf, whose digest matches its payload,
 * then change one thing and compare the exact failure text or the state read back. In the
 * transition test the calls share one file and a manual clock, so each step relies on what the
 * steps before it stored. The later tests install and verify an archived journal, and cover a
 * cache file whose unreadable content counts as absent, where the same damage in a journal is an
 * error.
 */
#include "core/BackupEngineError.h"
#include "core/TessellariumSeedPhraseWords.h"
#include "engine/model/EngineJSON.h"
#include "engine/recovery/TessellariumRecoveryAnchorJournalFile.h"
#include "platform/TimeSource.h"
#include "platform/base/AtomicFile.h"
#include "platform/base/Crypto.h"
#include "tests/engine/RecoveryTestSupport.h"
#include "tests/support/Failures.h"
#include "tests/support/TemporaryDirectory.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

namespace tess {
namespace {

using Bytes = std::vector<std::uint8_t>;
using Entry = TessellariumRecoveryAnchorJournalEntry;
using namespace std::chrono_literals;

// Both times are the clock's fixed start, so two calls with the same arguments give equal entries
// and the update time is not before the creation time. Version and retry count keep their
// defaults, which validate() accepts.
Entry entryOf(std::int64_t generation, std::string_view payload, std::string status = "confirmed")
{
    Entry e;
    e.generation = generation;
    e.createdAt = e.updatedAt = VirtualClock::defaultStart();
    e.payloadBase64 = engine::encodeBase64(test::textBytes(payload));
    e.payloadSHA256 = crypto::sha256Hex(test::textBytes(payload));
    e.status = std::move(status);
    return e;
}

// Computed exactly as in entryOf, so digestOf("p1") equals the payloadSHA256 of an entry built
// from "p1" under whatever generation.
std::string digestOf(std::string_view payload)
{
    return crypto::sha256Hex(test::textBytes(payload));
}

TEST(RecoveryAnchorJournalFile, EveryStoredJournalHoldsItsInvariants)
{
    // Every broken entry yields this one text, so a row cannot tell which rule fired; each row
    // therefore breaks a single rule and leaves the others satisfied. Only an unsupported journal
    // version has its own message.
    const std::string invalid = "Recovery anchor journal failed. The recovery anchor retry journal contains an invalid or "
                                "duplicate entry.";
    struct Case {
        const char* name;
        std::function<void(TessellariumRecoveryAnchorJournal&)> change;
        // "no failure" is what failureTextOf gives back when the call throws nothing.
        std::string failure;
    };
    // The accepted rows show the tolerance: no entries at all, hex digits in upper case, and
    // payload p1 under both generation 1 and 2, so uniqueness covers generation and digest
    // together. In the rejected rows the rest is kept consistent: "cDE=" is still p1, so the line
    // break alone is at fault, and the empty payload carries its own matching digest, so emptiness
    // alone is.
    const std::vector<Case> cases{
        {"valid", [](auto&) {}, "no failure"},
        {"empty list", [](auto& j) { j.entries.clear(); }, "no failure"},
        {"upper-case digest", [](auto& j) { j.entries[0].payloadSHA256 = uppercasedPOSIX(j.entries[0].payloadSHA256); }, "no failure"},
        {"same payload, two generations", [](auto& j) { j.entries.push_back(entryOf(2, "p1")); }, "no failure"},
        {"version 2", [](auto& j) { j.version = 2; }, "Recovery anchor journal failed. Unsupported recovery anchor journal version 2."},
        {"status pending", [](auto& j) { j.entries[0].status = "pending"; }, invalid},
        {"status in another case", [](auto& j) { j.entries[0].status = "Confirmed"; }, invalid},
        {"generation 0", [](auto& j) { j.entries[0].generation = 0; }, invalid},
        {"entry version 2", [](auto& j) { j.entries[0].version = 2; }, invalid},
        {"negative retry count", [](auto& j) { j.entries[0].retryCount = -1; }, invalid},
        {"updated before created", [](auto& j) { j.entries[0].updatedAt = j.entries[0].createdAt - 1s; }, invalid},
        {"63-digit digest", [](auto& j) { j.entries[0].payloadSHA256.pop_back(); }, invalid},
        {"digest of another payload", [](auto& j) { j.entries[0].payloadSHA256 = digestOf("p2"); }, invalid},
        {"Base64 with a line break", [](auto& j) { j.entries[0].payloadBase64 = "cDE=\n"; }, invalid},
        {"empty payload", [](auto& j) { j.entries[0].payloadBase64 = ""; j.entries[0].payloadSHA256 = digestOf(""); }, invalid},
        {"duplicate differing in case",
         [](auto& j) {
             // The twin has the same generation and, apart from letter case, the same digest.
             // Upper case by itself passes above, so this row fails only if the duplicate check
             // ignores case.
             auto twin = j.entries[0];
             twin.payloadSHA256 = uppercasedPOSIX(twin.payloadSHA256);
             j.entries.push_back(twin);
         },
         invalid},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Built anew for each case so that no change leaks into the next. Two different payloads
        // share generation 1, which is valid: a generation may have several anchors.
        TessellariumRecoveryAnchorJournal journal{1, {entryOf(1, "p1"), entryOf(1, "p2", "broadcasted")}};
        c.change(journal);
        EXPECT_EQ(test::failureTextOf<BackupEngineError>([&] { journal.validate(); }), c.failure);
    }
}

TEST(RecoveryAnchorJournalFile, SavesOwnerOnlyAndReadsBackWholeSeconds)
{
    test::TemporaryDirectory folder;
    // The engine folder does not exist yet, so the save below also has to create the parent
    // folder.
    const auto file = folder.path() / "engine" / "RecoveryAnchorJournal.json";
    // A missing file reads as the default, empty journal, and reading it must not create the file.
    EXPECT_EQ(readRecoveryAnchorJournal(file), TessellariumRecoveryAnchorJournal{});
    EXPECT_FALSE(itemExists(file));

    auto entry = entryOf(3, "payload");
    // Fractions of a second are cut off, not rounded: start + 900 ms reads back as start, where
    // rounding would give start + 1 s.
    entry.createdAt += 250ms;
    entry.updatedAt += 900ms;
    saveRecoveryAnchorJournal({1, {entry}}, file);
    struct stat info {};
    ASSERT_EQ(::stat(file.c_str(), &info), 0);
    // The mask drops the file type bits and leaves the permissions: read and write for the owner,
    // nothing for group or others.
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    const auto text = readWholeFile(file);
    // An unset description is left out of the JSON altogether, and the text is written on a single
    // line.
    EXPECT_EQ(text.find("lastErrorDescription"), std::string::npos);
    EXPECT_EQ(text.find('\n'), std::string::npos);
    const auto read = readRecoveryAnchorJournal(file);
    ASSERT_EQ(read.entries.size(), 1u);
    EXPECT_EQ(read.entries[0].createdAt, VirtualClock::defaultStart());
    EXPECT_EQ(read.entries[0].updatedAt, VirtualClock::defaultStart());
    EXPECT_FALSE(read.entries[0].lastErrorDescription);

    // An unreadable journal is an error, never an empty journal that a transition would then replace.
    writeFileAtomically(file, "{\"version\":1,\"entries\":[{\"status\":\"confirmed\"}]}");
    // The JSON is well formed, but its entry lacks fields such as the generation and the payload,
    // so decoding is what fails.
    EXPECT_THROW(readRecoveryAnchorJournal(file), engine::EngineDecodingError);
    // A transition reads the stored journal before it writes, so the same error stops it and the
    // file stays byte for byte as it was.
    EXPECT_THROW(markRecoveryAnchorBroadcastPending(test::textBytes("x"), 1, file), engine::EngineDecodingError);
    EXPECT_EQ(readWholeFile(file), "{\"version\":1,\"entries\":[{\"status\":\"confirmed\"}]}");
}

// Takes one anchor of generation 4 through pending, retry, broadcast and confirmed, then uses
// generations 5 and 6 for the borrowed state and the remaining statuses. The order of the calls
// matters, since each starts from the stored result of the last.
TEST(RecoveryAnchorJournalFile, TransitionsFollowTheirTable)
{
    // Time moves only when the test advances it, so the stored times can be compared exactly.
    VirtualClock::Install clock{VirtualClock::Mode::manual};
    test::TemporaryDirectory folder;
    const auto file = folder.path() / "RecoveryAnchorJournal.json";
    const auto payload = test::textBytes("anchor-a");
    const auto digest = digestOf("anchor-a");

    // No file exists yet; marking the payload pending creates the journal and its first entry, and
    // returns that entry.
    const auto pending = markRecoveryAnchorBroadcastPending(payload, 4, file);
    EXPECT_EQ(pending.status, "journaledForBroadcast");
    EXPECT_EQ(pending.lastErrorDescription, "Anchor helper broadcast is pending.");
    EXPECT_EQ(pending.payloadSHA256, digest);

    clock->advance(10s);
    // Each retry adds one to the stored count and replaces the description, so after three calls
    // the count is 3 and the text is "failure 3".
    for (int i = 1; i <= 3; ++i)
        EXPECT_EQ(markRecoveryAnchorBroadcastRetry(4, digest, "failure " + std::to_string(i), file).retryCount, i);
    EXPECT_EQ(readRecoveryAnchorJournal(file).entries[0].lastErrorDescription, "failure 3");
    // Missing from the wallet while already waiting for a retry: returned as stored, not saved again.
    clock->advance(10s);
    const auto unchanged = markRecoveryAnchorMissingFromWallet(4, digest, file);
    // The clock now stands at start + 20 s, while the last retry was stored at start + 10 s. The
    // older time proves that the entry was not stamped again, which would have restarted its
    // resting time.
    EXPECT_EQ(unchanged.updatedAt, VirtualClock::defaultStart() + 10s);

    // Journaled again while waiting for a retry: back to the broadcast queue, count and creation kept.
    const auto again = markRecoveryAnchorBroadcastPending(payload, 4, file);
    EXPECT_EQ(again.status, "journaledForBroadcast");
    EXPECT_EQ(again.retryCount, 3);
    // Creation stays at the start although the clock reads start + 20 s, so the existing entry was
    // updated and not replaced by a new one.
    EXPECT_EQ(again.createdAt, VirtualClock::defaultStart());
    EXPECT_EQ(again.lastErrorDescription, "Anchor helper broadcast is pending.");

    const std::string transaction(64, 'e');
    markRecoveryAnchorBroadcast(4, digest, transaction, file);
    // Journaling an anchor that is already out does not push it back into the queue: it stays
    // broadcasted.
    EXPECT_EQ(markRecoveryAnchorBroadcastPending(payload, 4, file).status, "broadcasted");
    // Digests are compared without regard to case.
    const auto confirmed = markRecoveryAnchorConfirmed(4, uppercasedPOSIX(digest), file);
    EXPECT_EQ(confirmed.status, "confirmed");
    // The confirm call is given no transaction. The id comes from what markRecoveryAnchorBroadcast
    // stored in the entry, so a description overwritten in between would lose it.
    EXPECT_EQ(confirmed.lastErrorDescription, "TSREC1 anchor is confirmed in wallet events and usable for seed-only "
                                              "recovery. Sia transaction " + transaction + ".");
    EXPECT_EQ(confirmed.retryCount, 3);

    // The same payload under another generation lends its confirmed state at once.
    const auto donated = markRecoveryAnchorBroadcastPending(payload, 5, file);
    EXPECT_EQ(donated.status, "confirmed");
    // Retry count and description come along with the status, although generation 5 itself was
    // never retried or broadcast.
    EXPECT_EQ(donated.retryCount, 3);
    EXPECT_EQ(donated.lastErrorDescription, confirmed.lastErrorDescription);

    markRecoveryAnchorBroadcastPending(test::textBytes("anchor-b"), 6, file);
    // Without a digest the entry is found by its generation alone. The transaction text here does
    // not have the 64-digit form used above, so the confirmation that follows leaves the
    // transaction sentence out.
    markRecoveryAnchorBroadcast(6, std::nullopt, "not-a-transaction", file);
    EXPECT_EQ(markRecoveryAnchorConfirmed(6, std::nullopt, file).lastErrorDescription,
              "TSREC1 anchor is confirmed in wallet events and usable for seed-only recovery.");
    // Being seen in wallet events sets the status to broadcasted even when the entry was confirmed
    // just before.
    EXPECT_EQ(markRecoveryAnchorSeenInWalletEvents(6, std::nullopt, file).status, "broadcasted");
    EXPECT_EQ(markRecoveryAnchorSupersededByCompactAnchor(6, digestOf("anchor-b"), file).status, "supersededByCompactAnchor");
    EXPECT_EQ(markRecoveryAnchorObsoleteBundlePruned(6, digestOf("anchor-b"), file).status, "obsoleteBundlePruned");

    // Each mark function names its own stage in the failure, so the expected text differs by call
    // while the rest of the sentence is shared.
    struct Missing {
        std::function<void()> call;
        const char* stage;
    };
    // Generation 7 was never journaled. The digest passed in two of the calls does exist under
    // generations 4 and 5, so a matching digest must not stand in for the generation.
    for (const auto& m : std::vector<Missing>{
             {[&] { markRecoveryAnchorConfirmed(7, std::nullopt, file); }, "Recovery anchor confirmation"},
             {[&] { markRecoveryAnchorBroadcast(7, std::nullopt, "t", file); }, "Recovery anchor broadcast"},
             {[&] { markRecoveryAnchorMissingFromWallet(7, digest, file); }, "Recovery anchor wallet reconciliation"},
             {[&] { markRecoveryAnchorObsoleteBundlePruned(7, digest, file); }, "Recovery anchor journal"}}) {
        EXPECT_EQ(test::failureTextOf<BackupEngineError>(m.call),
                  std::string(m.stage) + " failed. No journaled recovery anchor exists for generation 7.");
    }
}

// These queries work on entries passed in memory and need no file or installed clock; the time is
// an argument where it matters.
TEST(RecoveryAnchorJournalFile, QueriesAboutRebroadcastConfirmationAndRetention)
{
    auto broadcast = entryOf(1, "a", "broadcasted");
    const auto start = broadcast.updatedAt;
    // The interval is inclusive: an anchor last updated 1799 s ago is not yet due, and one updated
    // 1800 s ago is.
    EXPECT_FALSE(isRecoveryAnchorDueForRebroadcast(broadcast, start + 1799s, 1800));
    EXPECT_TRUE(isRecoveryAnchorDueForRebroadcast(broadcast, start + 1800s, 1800));
    // With a negative interval an entry is due at the very moment of its last update.
    EXPECT_TRUE(isRecoveryAnchorDueForRebroadcast(entryOf(1, "a", "pendingBroadcastRetry"), start, -5));
    // Status comes before age: a confirmed anchor is not due even after 100000 s.
    EXPECT_FALSE(isRecoveryAnchorDueForRebroadcast(entryOf(1, "a", "confirmed"), start + 100000s, 1800));

    auto noted = entryOf(1, "a");
    noted.lastErrorDescription = "Sia transaction " + std::string(64, 'A') + ". more";
    // The suffix keeps its leading space and closing period, ready to be appended to a sentence,
    // and drops the text that follows.
    EXPECT_EQ(recoveryAnchorTransactionSuffix(noted), " Sia transaction " + std::string(64, 'A') + ".");
    auto other = entryOf(1, "b");
    other.lastErrorDescription = "Sia transaction abc";
    // The third entry repeats the first. Its transaction is listed once, and the order is that of
    // first appearance.
    EXPECT_EQ(journaledAnchorTransactionIDs({noted, other, noted}),
              (std::vector<std::string>{std::string(64, 'A') + ".", "abc"}));

    // Payloads and entries are matched as sets, so the reversed order does not matter.
    EXPECT_TRUE(anchorJournalEntriesMatchPayloads(2, {test::textBytes("a"), test::textBytes("b")}, {entryOf(2, "b"), entryOf(2, "a")}));
    EXPECT_FALSE(anchorJournalEntriesMatchPayloads(2, {test::textBytes("a")}, {entryOf(3, "a")}));
    // Generation 0 never matches, even when both sides agree on it.
    EXPECT_FALSE(anchorJournalEntriesMatchPayloads(0, {test::textBytes("a")}, {entryOf(0, "a")}));
    // A repeated payload is refused although both sides repeat it equally.
    EXPECT_FALSE(anchorJournalEntriesMatchPayloads(2, {test::textBytes("a"), test::textBytes("a")}, {entryOf(2, "a"), entryOf(2, "a")}));

    // The five zeros are fixed, so the helper gives the six-digit form for generations 0 to 9
    // only.
    const auto key = [](int g) { return "_tessellarium/recovery/generation-00000" + std::to_string(g) + ".tsr"; };
    const std::vector<std::string> keys{key(5), key(4), key(3), key(2)};
    // Generation 5 is half confirmed, 4 has one confirmed and one superseded anchor, 3 is
    // confirmed, and 2 has nothing but a pruned one.
    const std::vector<Entry> entries{entryOf(5, "5a"), entryOf(5, "5b", "broadcasted"), entryOf(4, "4a"),
                                     entryOf(4, "4b", "supersededByCompactAnchor"), entryOf(3, "3a"),
                                     entryOf(2, "2a", "obsoleteBundlePruned")};
    // Generation 5 is passed over because 5b still awaits confirmation. Generation 4 counts
    // because its superseded anchor does not hold it back, and 3 fills the second place.
    EXPECT_EQ(retainedRecoveryBundleKeys(keys, entries, 2), (std::vector<std::string>{key(4), key(3)}));
    EXPECT_TRUE(retainedRecoveryBundleKeys(keys, entries, 0).empty());
    const auto [confirmedDigests, newestPending] = recoveryProtectionAnchorDigests(keys, entries, 2);
    ASSERT_TRUE(confirmedDigests);
    EXPECT_EQ(*confirmedDigests, (std::set<std::string>{digestOf("4a"), digestOf("3a")}));
    // The pending set takes every digest of the newest generation, including 5a, which is already
    // confirmed.
    EXPECT_EQ(newestPending, (std::set<std::string>{digestOf("5a"), digestOf("5b")}));
    // Without entries there is no confirmed set at all, which is distinct from an empty set.
    EXPECT_FALSE(recoveryProtectionAnchorDigests(keys, {}, 2).first);

    const TessellariumRecoveryAnchorJournal journal{1, {entryOf(1, "old-pending", "pendingBroadcastRetry"), entryOf(1, "old"),
                                                        entryOf(3, "kept")}};
    // An empty set of retained generations changes nothing; it does not mean that every entry may
    // go.
    EXPECT_EQ(removingRedundantRecoveryAnchorEntries(journal, {}), journal);
    // With generation 3 retained, the confirmed entry of generation 1 is dropped, while the one
    // still waiting for a retry survives.
    EXPECT_EQ(removingRedundantRecoveryAnchorEntries(journal, {3}).entries,
              (std::vector<Entry>{journal.entries[0], journal.entries[2]}));
}

TEST(RecoveryAnchorJournalFile, AGenerationIsConfirmedOnlyWhenEveryPayloadWasSeen)
{
    VirtualClock::Install clock{VirtualClock::Mode::manual};
    test::TemporaryDirectory folder;
    const auto file = folder.path() / "RecoveryAnchorJournal.json";
    // One generation with two payloads, so seeing one of them proves only half of it.
    markRecoveryAnchorBroadcastPending(test::textBytes("x"), 2, file);
    markRecoveryAnchorBroadcastPending(test::textBytes("y"), 2, file);
    std::vector<std::string> logged;
    const auto log = [&](const std::string& line) { logged.push_back(line); };

    // The digest of y is expected but not among those seen, so no value comes back and nothing is
    // logged.
    EXPECT_FALSE(confirmRecoveryAnchorGeneration({digestOf("x")}, {digestOf("x"), digestOf("y")}, 2, file, {}, log));
    EXPECT_TRUE(logged.empty());
    // Nothing expected means nothing is missing: the result is present but empty, and the line is
    // still logged, with a phrase in place of the transaction ids.
    const auto none = confirmRecoveryAnchorGeneration({}, {}, 2, file, {}, log);
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->empty());
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_EQ(logged[0], "ZIRE Recovery anchor generation 2 confirmed as Sia transaction(s) existing journaled "
                         "transaction(s); seed-only recovery is now discoverable from chain-visible wallet events.");
    // The digest of y is given in upper case and must still match. The two transaction ids are
    // joined with a comma in the log line.
    const auto both = confirmRecoveryAnchorGeneration({digestOf("x"), uppercasedPOSIX(digestOf("y"))},
                                                      {digestOf("x"), digestOf("y")}, 2, file, {"t1", "t2"}, log);
    ASSERT_TRUE(both);
    EXPECT_EQ(both->size(), 2u);
    EXPECT_EQ(logged.back(), "ZIRE Recovery anchor generation 2 confirmed as Sia transaction(s) t1, t2; seed-only "
                             "recovery is now discoverable from chain-visible wallet events.");
    // Read from the file again, to show that both confirmations were stored and not merely
    // returned.
    for (const auto& entry : readRecoveryAnchorJournal(file).entries)
        EXPECT_EQ(entry.status, "confirmed");
}

} // namespace
} // namespace tess

#include "engine/recovery/TessellariumRecoveryBundleAuthenticationCacheFile.h"
#include "engine/recovery/TessellariumRecoverySealing.h"

namespace tess {
namespace {

TEST(RecoveryAnchorJournalFile, TheInstalledJournalMustEqualTheArchivedOne)
{
    test::TemporaryDirectory folder;
    const auto file = folder.path() / "RecoveryAnchorJournal.json";
    const std::string mismatch =
        "Recovery Lab anchor import failed. The installed recovery-anchor journal did not "
        "match the verified archive copy.";
    // Gives the failure text for one archived version and list of entries, compared with whatever
    // the file holds at the time of the call.
    const auto verify = [&](std::int64_t version, std::vector<Entry> entries) {
        return test::failureTextOf<BackupEngineError>(
            [&] { verifyInstalledRecoveryAnchorJournal(file, version, entries); });
    };
    // No file stands only for the empty journal of version 1.
    EXPECT_EQ(verify(1, {}), "no failure");
    EXPECT_EQ(verify(1, {entryOf(1, "p1")}), mismatch);
    EXPECT_EQ(verify(2, {}), mismatch);

    saveRecoveryAnchorJournal({1, {entryOf(1, "p1"), entryOf(2, "p2", "broadcasted")}}, file);
    EXPECT_EQ(verify(1, {entryOf(1, "p1"), entryOf(2, "p2", "broadcasted")}), "no failure");
    EXPECT_EQ(verify(1, {entryOf(1, "p1")}), mismatch);
    // One differing status is enough for a mismatch, so whole entries are compared, not just
    // generations and digests.
    EXPECT_EQ(verify(1, {entryOf(1, "p1"), entryOf(2, "p2", "confirmed")}), mismatch);
    EXPECT_EQ(verify(1, {}), mismatch);

    // A file that does not decode is its own failure, not a mismatch.
    writeFileAtomically(file, "{not a journal", 0600);
    // The wording is left open; the checks ask only that it fails and that the text is not the
    // mismatch one.
    const auto undecodable = test::failureTextOf([&] { verifyInstalledRecoveryAnchorJournal(file, 1, {}); });
    EXPECT_NE(undecodable, "no failure");
    EXPECT_NE(undecodable, mismatch);
}

// Installing must replace the active journal completely or leave it alone, and must leave no other
// file beside it in either case.
TEST(RecoveryAnchorJournalFile, AnArchivedJournalIsInstalledWholeOrNotAtAll)
{
    test::TemporaryDirectory folder;
    const auto archived = folder.path() / "archive" / "RecoveryAnchorJournal.json";
    const auto active = folder.path() / "engine" / "RecoveryAnchorJournal.json";
    std::filesystem::create_directories(active.parent_path());
    const TessellariumRecoveryAnchorJournal saved{1, {entryOf(3, "p3"), entryOf(4, "p4", "broadcasted")}};
    saveRecoveryAnchorJournal(saved, archived);
    // Lists the whole active folder, so a temporary file left there by an install would make the
    // comparison fail.
    const auto onlyTheJournal = [&] {
        std::vector<std::string> names;
        for (const auto& item : std::filesystem::directory_iterator(active.parent_path()))
            names.push_back(item.path().filename().string());
        return names == std::vector<std::string>{"RecoveryAnchorJournal.json"};
    };

    // Into a folder without a journal, then over one that differs.
    installArchivedRecoveryAnchorJournal(archived, active);
    EXPECT_EQ(readRecoveryAnchorJournal(active), saved);
    saveRecoveryAnchorJournal({1, {entryOf(1, "p1")}}, active);
    installArchivedRecoveryAnchorJournal(archived, active);
    EXPECT_EQ(readRecoveryAnchorJournal(active), saved);
    EXPECT_TRUE(onlyTheJournal());

    // An archived journal that does not decode, or is missing, leaves the active one as it was.
    const TessellariumRecoveryAnchorJournal own{1, {entryOf(1, "p1")}};
    saveRecoveryAnchorJournal(own, active);
    writeFileAtomically(archived, "{not a journal", 0600);
    // The archive has to be decoded before the active file is touched, otherwise the broken text
    // would already have replaced it.
    EXPECT_ANY_THROW(installArchivedRecoveryAnchorJournal(archived, active));
    std::filesystem::remove(archived);
    // Reading a missing journal gives an empty one, but an install must not rely on that: it would
    // replace the active entries with none.
    EXPECT_ANY_THROW(installArchivedRecoveryAnchorJournal(archived, active));
    EXPECT_EQ(readRecoveryAnchorJournal(active), own);
    EXPECT_TRUE(onlyTheJournal());
}

// The cache is optional knowledge, so a missing or damaged file reads as no value and does not
// throw.
TEST(RecoveryBundleAuthenticationCacheFile, OwnerOnlyKeyedAndUnreadableCountsAsAbsent)
{
    test::TemporaryDirectory folder;
    const auto file = folder.path() / "engine" / "RecoveryBundleAuthenticationCache.json";
    EXPECT_FALSE(readRecoveryBundleAuthenticationCache(file));
    const std::string seed = "abandon ability able about above absent absorb abstract absurd abuse access accident";
    TessellariumRecoveryBundleAuthenticationCache cache;
    cache.seedFingerprint = recoveryAuthenticationSeedFingerprint(seed);
    cache.retainedBundleKeys = {"_tessellarium/recovery/generation-000002.tsr"};
    cache.successfulAuthenticationCount = 1;
    cache.lastAuthenticatedAt = VirtualClock::defaultStart();
    saveRecoveryBundleAuthenticationCache(cache, file);
    struct stat info {};
    ASSERT_EQ(::stat(file.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    EXPECT_EQ(readRecoveryBundleAuthenticationCache(file), cache);
    // Nothing in the file is a plain digest of the seed words.
    const auto text = readWholeFile(file);
    // Looking for just the first 12 digits also catches a shortened plain digest, not only the
    // full one.
    EXPECT_EQ(text.find(crypto::sha256Hex(crypto::bytesOf(seed)).substr(0, 12)), std::string::npos);
    writeFileAtomically(file, "{\"seedFingerprint\":");
    // The JSON breaks off after the first key, which gives the same result as no file.
    EXPECT_FALSE(readRecoveryBundleAuthenticationCache(file));
}

} // namespace
} // namespace tess
