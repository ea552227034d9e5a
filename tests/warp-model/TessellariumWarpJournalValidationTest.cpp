/*
 * Checks which saved journals validation accepts and the exact sentence with which it refuses the
 * others. The two table tests build valid data with recordFor or journalOf, let a case damage it,
 * and compare the answer of failureOf, which is the error's message or "accepted". A new rule
 * therefore needs a case here, and the builders must go on satisfying it. The remaining tests
 * cover inserting or replacing a cleanup record in creation order, and moving an invalid file
 * aside within a temporary folder.
 */
#include "warp/model/TessellariumWarpJournalValidation.h"
#include "core/BackupEngineError.h"

#include "tests/support/TemporaryDirectory.h"
#include "tests/warp-model/WarpModelSamples.h"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <string>
#include <vector>

namespace tess {
namespace {

using Record = TessellariumWarpPendingRemoteDestructionRecord;
using test::kTime;

// Expected for a wrong version, of the journal or of a record, and for two records that share a
// manifest key or a warp ID.
const std::string kJournalA =
    "The deferred Zira cleanup journal has an unsupported version or duplicate transaction. "
    "The journal was preserved unchanged.";
// Expected when the fields of a single record disagree with each other or leave their allowed
// range.
const std::string kJournalB = "A deferred Zira cleanup record contains unsafe or inconsistent state. The "
                              "journal was preserved unchanged.";

// The ID goes into the manifest key too, so records made with different IDs differ in both: "w1"
// gives a key ending in "_w1.json.lzfse". The root is used for the original folder and the
// destination, which validation requires to be equal.
Record recordFor(const std::string& warpID, const std::string& root = test::kRoot)
{
    Record record;
    record.manifest = test::sampleManifest();
    record.manifest.warpID = warpID;
    record.manifest.manifestKey = "devices/device_1/manifests/warp_20260101120000_" + warpID + ".json.lzfse";
    record.manifest.originalFolderPath = root;
    record.destinationRootPath = root;
    record.mutationCompletedAt = record.createdAt = record.updatedAt = kTime;
    record.redundancySettings = {10, 20};
    return record;
}

// Turns a validation into text the tables can compare. A wrong stage is reported but the message
// is still returned, so both faults show in one run. An exception of another type is not caught
// and fails the test.
std::string failureOf(const std::function<void()>& validate, const std::string& stage)
{
    try {
        validate();
    } catch (const BackupEngineError& error) {
        EXPECT_TRUE(error.isStageFailed(stage)) << error.sentence();
        return error.message();
    }
    return "accepted";
}

TEST(WarpJournalValidation, RefusesPendingJournalsWithTheirSentences)
{
    struct Case {
        const char* name;
        std::int64_t version;
        // Changes the records in place. The journal's version is a separate field because validate
        // takes it as its own argument.
        std::function<void(std::vector<Record>&)> damage;
        std::string message;
    };
    // The two sharing cases copy one field from the first record and leave the other distinct, so
    // the key and the warp ID are each checked alone. The trailing slash names the same folder but
    // is refused, since the two paths must agree as text.
    const std::vector<Case> cases = {
        {"journal version 2", 2, [](auto&) {}, kJournalA},
        {"record version 2", 1, [](auto& r) { r[1].version = 2; }, kJournalA},
        {"shared manifest key", 1, [](auto& r) { r[1].manifest.manifestKey = r[0].manifest.manifestKey; },
         kJournalA},
        {"shared warp", 1, [](auto& r) { r[1].manifest.warpID = r[0].manifest.warpID; }, kJournalA},
        {"trailing slash", 1, [](auto& r) { r[0].destinationRootPath += "/"; }, kJournalB},
        {"other destination", 1, [](auto& r) { r[0].destinationRootPath = "/Users/a/Other"; }, kJournalB},
        {"negative count", 1, [](auto& r) { r[1].restoredEntryCount = -1; }, kJournalB},
        {"shards 10 of 9", 1,
         [](auto& r) {
             // The first number may not exceed the second.
             r[0].redundancySettings = {10, 9};
         },
         kJournalB},
        {"shards 0 of 30", 1,
         [](auto& r) {
             // Zero is refused even though it is below the total.
             r[0].redundancySettings = {0, 30};
         },
         kJournalB},
        {"repeated generation", 1,
         [](auto& r) {
             // A generation may be listed once per record.
             r[0].observedRecoveryGenerations = {3, 3};
         },
         kJournalB},
        {"generation 0", 1, [](auto& r) { r[0].observedRecoveryGenerations = {0}; }, kJournalB},
        {"valid", 1,
         [](auto& r) {
             // The accepted edge of the rule broken by 10 of 9: both numbers may be equal.
             r[0].redundancySettings = {10, 10};
             // No observed generation at all is allowed.
             r[0].observedRecoveryGenerations = {};
             // Generations count from 1, so these are the lowest two that pass, against the 0
             // refused above.
             r[1].observedRecoveryGenerations = {1, 2};
         },
         "accepted"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Built anew for each case, so one case's damage cannot reach the next.
        std::vector<Record> records = {recordFor("w1"), recordFor("w2", "/Users/a/Other")};
        c.damage(records);
        EXPECT_EQ(
            failureOf([&] { TessellariumWarpPendingRemoteDestructionJournal::validate(c.version, records); },
                      "Zira cleanup recovery"),
            c.message);
    }
    // A journal without records is valid.
    EXPECT_NO_THROW(TessellariumWarpPendingRemoteDestructionJournal::validate(1, {}));
}

// Builds a journal that passes validation for the given kind. The paths are hidden neighbours of
// the target folder, named from the folder, the purpose and the warp ID, so they are right only
// for this root and "W1".
TessellariumWarpLocalMutationJournal journalOf(TessellariumWarpLocalMutationKind kind)
{
    TessellariumWarpLocalMutationJournal journal;
    journal.kind = kind;
    journal.manifest = test::sampleManifest();
    journal.manifest.warpID = "W1";
    journal.destinationRootPath = test::kRoot;
    journal.redundancySettings = {10, 20};
    journal.createdAt = kTime;
    // A deletion has just the path of the folder to be deleted. A restore also has a staging
    // folder and a count of restored entries.
    if (kind == TessellariumWarpLocalMutationKind::customerDelete) {
        journal.localDeleteCandidatePath = "/Users/a/.Docs.tessellarium-delete-W1";
    } else {
        journal.stagingRootPath = "/Users/a/.Docs.tessellarium-restore-W1";
        // The "marker-delete" name sets this path apart from the one a deletion uses, and
        // validation refuses a restore that carries the latter.
        journal.localDeleteCandidatePath = "/Users/a/.Docs.tessellarium-marker-delete-W1";
        journal.restoredEntryCount = 3;
    }
    return journal;
}

TEST(WarpJournalValidation, RefusesLocalMutationJournalsWithTheirSentences)
{
    using Kind = TessellariumWarpLocalMutationKind;
    const std::string deletion =
        "The saved Zira deletion contains unexpected transaction paths or state. It was preserved unchanged.";
    const std::string restore =
        "The saved Zira restore contains unexpected transaction paths or state. It was preserved unchanged.";
    // Expected when the destination is not the manifest's original folder, or when the path is not
    // in canonical form.
    const std::string target = "The saved Zira mutation does not target its exact canonical original folder. "
                               "It was preserved unchanged.";
    struct Case {
        const char* name;
        Kind kind;
        std::function<void(TessellariumWarpLocalMutationJournal&)> damage;
        std::string message;
    };
    // The dot-dot case changes both paths alike, so they still agree and the refusal must come
    // from the form of the path. The staging case gives a deletion the very path a restore would
    // use, which is refused because a deletion has no staging folder. The delete path given to a
    // restore is likewise well formed, but belongs to the other kind.
    const std::vector<Case> cases = {
        {"valid delete", Kind::customerDelete, [](auto&) {}, "accepted"},
        {"valid restore", Kind::verifiedRootRestore, [](auto&) {}, "accepted"},
        {"version 2", Kind::customerDelete, [](auto& j) { j.version = 2; },
         "A newer or unsupported local Zira mutation journal was found. No local or remote data was "
         "changed."},
        {"other destination", Kind::customerDelete, [](auto& j) { j.destinationRootPath = "/Users/a/Docs2"; },
         target},
        {"dot-dot root", Kind::customerDelete,
         [](auto& j) { j.manifest.originalFolderPath = j.destinationRootPath = "/Users/a/../a/Docs"; },
         target},
        {"delete with staging", Kind::customerDelete,
         [](auto& j) { j.stagingRootPath = "/Users/a/.Docs.tessellarium-restore-W1"; }, deletion},
        {"delete with count", Kind::customerDelete, [](auto& j) { j.restoredEntryCount = 1; }, deletion},
        {"delete elsewhere", Kind::customerDelete, [](auto& j) { j.localDeleteCandidatePath = "/tmp/x"; },
         deletion},
        {"restore with delete path", Kind::verifiedRootRestore,
         [](auto& j) { j.localDeleteCandidatePath = "/Users/a/.Docs.tessellarium-delete-W1"; }, restore},
        {"restore without staging", Kind::verifiedRootRestore, [](auto& j) { j.stagingRootPath.reset(); },
         restore},
        {"restore negative count", Kind::verifiedRootRestore, [](auto& j) { j.restoredEntryCount = -1; },
         restore},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto journal = journalOf(c.kind);
        c.damage(journal);
        EXPECT_EQ(failureOf([&] { journal.validate(); }, "Zira local recovery"), c.message);
    }
    // Ties the path written out in journalOf to the function that derives it, so a change in
    // naming shows here by itself.
    EXPECT_EQ(warpTransactionPaths(test::kRoot, "W1").restoreStagingPath,
              "/Users/a/.Docs.tessellarium-restore-W1");
}

TEST(WarpJournalValidation, UpsertsARecordOverItsZiraAndKeepsCreationOrder)
{
    auto first = recordFor("w1");
    first.createdAt = kTime + std::chrono::seconds(10);
    auto second = recordFor("w2", "/Users/a/Other");
    second.createdAt = kTime + std::chrono::seconds(20);
    auto third = recordFor("w3", "/Users/a/Third");
    // The same time as the first record and earlier than the second, so the insertion has to
    // settle a tie as well as an order.
    third.createdAt = kTime + std::chrono::seconds(10);
    std::vector<Record> records = {first, second};
    // By creation time the list becomes w1 (10 s), w3 (10 s), w2 (20 s): the new record lands in
    // the middle, after the one it ties with.
    upsertPendingRemoteDestructionRecord(third, records);
    ASSERT_EQ(records.size(), 3u);
    EXPECT_EQ(records[0].manifest.warpID, "w1");
    EXPECT_EQ(records[1].manifest.warpID, "w3");

    auto sameKey = recordFor("w9");
    // A new warp ID with the key of w2: the shared manifest key alone makes this a replacement.
    sameKey.manifest.manifestKey = second.manifest.manifestKey;
    sameKey.createdAt = kTime;
    upsertPendingRemoteDestructionRecord(sameKey, records);
    // Still three: w2 is gone, and w9 goes first because its creation time is the earliest. The
    // replacement is sorted by its own time and does not inherit the old place.
    ASSERT_EQ(records.size(), 3u);
    EXPECT_EQ(records[0].manifest.warpID, "w9");
    EXPECT_EQ(records[2].manifest.warpID, "w3");
}

TEST(WarpJournalValidation, SetsAnInvalidFileAsideBesideItself)
{
    test::TemporaryDirectory folder;
    const auto file = folder.path() / "A1B2.json";
    // The stream is a temporary, so the file is written and closed before it is moved.
    std::ofstream(file) << "{";
    setAsideInvalidFile(file);
    EXPECT_FALSE(std::filesystem::exists(file));
    std::vector<std::string> names;
    for (const auto& item : std::filesystem::directory_iterator(folder.path()))
        names.push_back(item.path().filename().string());
    // One name in the folder means the file was renamed, with no copy left beside it.
    ASSERT_EQ(names.size(), 1u);
    EXPECT_TRUE(names[0].starts_with("A1B2.invalid-"));
    // Exactly 36 characters follow the prefix, so the ".json" ending is not kept.
    EXPECT_EQ(names[0].size(), std::string("A1B2.invalid-").size() + 36);
    // The prefix is 13 characters long and contains small letters itself, so the search for
    // lower-case hex digits starts after it.
    EXPECT_EQ(names[0].find_first_of("abcdef", 13), std::string::npos);
    // A file that does not exist is not an error.
    EXPECT_NO_THROW(setAsideInvalidFile(folder.path() / "missing.json"));
}

} // namespace
} // namespace tess
