/*
 * Exercises the journal that records locally cached items as compact JSON: its encoding, its
 * validation, and the changes that rewrite it. The fixture gives each test its own temporary
 * folder and a manual clock fixed at kNow, so ages and the written updatedAt are exact. Tests
 * either write through the journal's own functions, which order and limit records, or place
 * encoded records directly and then load them, which lets a broken or expired record reach the
 * loader. Records are clean, and may be dropped, or protected by a pending file or a checkpoint
 * mark, and must stay.
 */
#include "warp-shared/TessellariumWarpCachedItemsJournal.h"
#include "warp-shared/TessellariumWarpSharedManifestCoding.h"

#include "platform/TimeSource.h"
#include "platform/base/InternetDate.h"
#include "tests/support/Failures.h"
#include "tests/support/FileContents.h"
#include "tests/support/TemporaryDirectory.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <functional>

using namespace tess;
using namespace tess::test;
using namespace std::chrono_literals;

namespace cached_items_journal_test {

using Record = TessellariumWarpSharedCachedItemRecord;
using State = TessellariumWarpSharedCachedItemsState;
using Code = TessellariumWarpSharedFileErrorCode;

// A whole second on purpose: the journal stores times without fractions, so dates derived from it
// by whole units compare equal after a round trip.
const auto kNow = *parseInternetDate("2026-05-01T12:00:00Z");

// Gives nullopt for a run that succeeds, for a failure of another type and for a system_error of
// another category. A comparison with a Code therefore passes only on a genuine journal error.
template <class F> std::optional<Code> fileErrorOf(F&& run)
{
    const auto error = errorOf<std::system_error>(failureOf(std::forward<F>(run)));
    // Error values are unique only within their category, so the category has to match before the
    // number is cast to Code.
    if (!error || error->code().category() != warpSharedFileErrorCategory())
        return std::nullopt;
    return static_cast<Code>(error->code().value());
}

class Fixture : public testing::Test {
protected:
    std::filesystem::path warpRoot() const { return root_.path() / "Zira"; }
    std::filesystem::path journal() const { return warpRoot() / "file-provider-cached-items.json"; }
    // Appends rest as plain text instead of joining paths, so a caller can name the folder itself
    // with "", the folder with a trailing slash with "/", or a sibling whose name merely starts
    // the same with "2/x.warp".
    std::string pending(const std::string& rest) const
    {
        return (warpRoot() / "FileProviderPendingWriteback").string() + rest;
    }
    // A record without pending work. The default age of one hour keeps it well inside the
    // thirty-day limit, so tests about other rules never lose it to age.
    Record clean(const std::string& name, std::chrono::system_clock::time_point cachedAt = kNow - 1h) const
    {
        Record record;
        record.warpID = "w1";
        record.relativePath = "/home/ann/Plans/" + name;
        record.size = 12;
        record.cachedAt = cachedAt;
        return record;
    }
    // The path, size and checksum of the pending file are set together because a record holding
    // just some of them is corrupt. The checksum needs 64 hexadecimal digits; their value is not
    // compared with a file here.
    Record edited(const std::string& name) const
    {
        auto record = clean(name);
        record.pendingWritebackFilePath = pending("/" + name + ".warp");
        record.pendingWritebackSize = 3;
        record.pendingWritebackChecksumSHA256 = std::string(64, 'b');
        return record;
    }
    // Encodes the records in the order given and skips the ordering, limit and checks of the
    // normal write path. That is how invalid, duplicate and expired records get into the file.
    void place(const std::vector<Record>& records) const
    {
        std::filesystem::create_directories(warpRoot());
        writeFileBytes(journal(), encodeWarpCachedItemsState({1, kNow, records}));
    }

    TemporaryDirectory root_;
    VirtualClock::Install clock_{kNow, VirtualClock::Mode::manual};
};

class TessellariumWarpCachedItemsJournalTest : public Fixture {};

// The input order is clean then protected, and the load returns protected then clean, so the write
// must have moved the record with pending work to the front.
TEST_F(TessellariumWarpCachedItemsJournalTest, RecordsRoundTripWithEveryKeyWrittenAndProtectedRecordsFirst)
{
    auto full = edited("b.pdf");
    // The fractions here and in modifiedAt check that times are cut to whole seconds, not rounded:
    // one hour ago plus 999 ms comes back as exactly one hour ago.
    full.cachedAt = kNow - 2h + 300ms;
    full.materializedModificationTimeNanoseconds = 1'700'000'000'123'456'789;
    // Negative and zero timestamps are real values. They must come back as they are and not be
    // taken for absent.
    full.materializedStatusChangeTimeNanoseconds = -5;
    full.materializedBirthTimeNanoseconds = 0;
    full.modifiedAt = kNow - 1h + 999ms;
    full.recoveryCheckpointPendingSince = kNow - 30min;
    // Mixed upper and lower case hexadecimal digits are accepted in a checksum.
    full.pendingWritebackChecksumSHA256 = std::string(32, 'A') + std::string(32, 'f');
    const auto plain = clean("a.pdf");
    writeWarpCachedItemRecords({plain, full}, warpRoot());

    EXPECT_EQ(loadWarpCachedItemRecords(warpRoot()),
              (std::vector<Record>{normalizedWarpCachedItemRecord(full), plain}));
    EXPECT_EQ(normalizedWarpCachedItemRecord(full).modifiedAt, kNow - 1h);
    const auto text = readFileText(journal());
    EXPECT_EQ(text.find('\n'), std::string::npos) << "compact JSON";
    const auto written = nlohmann::json::parse(text);
    EXPECT_EQ(written["version"], 1);
    EXPECT_EQ(written["updatedAt"], "2026-05-01T12:00:00Z");
    // Index 1 is the clean record after the reordering. Its 12 keys are the four required ones
    // plus eight nullable ones, which are written as null instead of being left out.
    EXPECT_EQ(written["records"][1].size(), 12u);
    EXPECT_TRUE(written["records"][1]["modifiedAt"].is_null());
    // The field relativePath is stored under the key absolutePath; the field's own name must not
    // appear in the file.
    EXPECT_EQ(written["records"][1]["absolutePath"], "/home/ann/Plans/a.pdf");
    EXPECT_FALSE(written["records"][1].contains("relativePath"));
    EXPECT_TRUE(std::filesystem::exists(journal()));
}

// Null and missing mean different things here: a null says the writer had no value, while a
// missing key makes the record undecodable.
TEST_F(TessellariumWarpCachedItemsJournalTest, EveryNullableSafetyKeyMustBeWrittenAndOnlyVersionOneIsRead)
{
    EXPECT_TRUE(loadWarpCachedItemRecords(warpRoot()).empty()) << "an absent journal holds nothing";
    auto document = nlohmann::json::parse(encodeWarpCachedItemsState({1, kNow, {clean("a.pdf")}}));
    EXPECT_NO_THROW(decodeWarpCachedItemsState(document.dump())) << "null values decode";
    // Each round erases one nullable key from a fresh copy, so the coding path in the error, such
    // as records[0].modifiedAt, must name exactly that key.
    for (const char* key :
         {"materializedModificationTimeNanoseconds", "materializedStatusChangeTimeNanoseconds",
          "materializedBirthTimeNanoseconds", "modifiedAt", "pendingWritebackFilePath",
          "pendingWritebackSize", "pendingWritebackChecksumSHA256", "recoveryCheckpointPendingSince"}) {
        auto damaged = document;
        damaged["records"][0].erase(key);
        damaged["records"][0].erase("warpID"); // the nullable keys are checked before any value is read
        const auto failure = errorOf<TessellariumWarpSharedDecodingError>(
            failureOf([&] { decodeWarpCachedItemsState(damaged.dump()); }));
        ASSERT_TRUE(failure) << key;
        EXPECT_EQ(failure->kind(), TessellariumWarpSharedDecodingError::Kind::keyNotFound);
        EXPECT_EQ(failure->description(),
                  "Current Zira cached-item records require every nullable safety field.");
        EXPECT_EQ(failure->codingPath(), std::string("records[0].") + key);
    }
    // The four required keys are the reverse case: they are present, but null is no acceptable
    // value for them.
    for (const char* key : {"warpID", "absolutePath", "size", "cachedAt"}) {
        auto damaged = document;
        damaged["records"][0][key] = nullptr;
        EXPECT_TRUE(failureOf([&] { decodeWarpCachedItemsState(damaged.dump()); })) << key;
    }
    // The records value is broken as well, yet the error must point at version. This shows that
    // the version is checked before the records are read, so a journal in another format is
    // reported as such and not as damage.
    document["version"] = 2;
    document["records"] = 5;
    const auto version = errorOf<TessellariumWarpSharedDecodingError>(
        failureOf([&] { decodeWarpCachedItemsState(document.dump()); }));
    ASSERT_TRUE(version);
    EXPECT_EQ(version->description(), "Unsupported Zira cached-item journal version.");
    EXPECT_EQ(version->codingPath(), "version");
}

// One named way to spoil a valid record; the name identifies the failing case in the test output.
struct Breach {
    std::string name;
    std::function<void(Record&)> change;
};

TEST_F(TessellariumWarpCachedItemsJournalTest, AJournalThatBreaksARuleIsCorruptEverywhereAndLeftByteForByte)
{
    // Each change is applied to a fresh record from edited(). The path cases separate text from
    // meaning: "/../../x.warp" begins with the pending folder's text but resolves outside it, and
    // "2/x.warp" shares the prefix without a folder boundary. The NUL case passes the length 9
    // explicitly, since the string would otherwise end at "/home/a".
    const std::vector<Breach> breaches = {
        {"emptyWarpID", [](Record& r) { r.warpID = ""; }},
        {"relativePath", [](Record& r) { r.relativePath = "home/ann/a"; }},
        {"dotDotPath", [](Record& r) { r.relativePath = "/home/ann/../etc/passwd"; }},
        {"trailingSlash", [](Record& r) { r.relativePath = "/home/ann/"; }},
        {"nulInPath", [](Record& r) { r.relativePath = std::string("/home/a\0b", 9); }},
        {"negativeSize", [](Record& r) { r.size = -1; }},
        {"pendingIsTheFolder", [&](Record& r) { r.pendingWritebackFilePath = pending(""); }},
        {"pendingIsTheFolderWithSlash", [&](Record& r) { r.pendingWritebackFilePath = pending("/"); }},
        {"pendingOutside", [&](Record& r) { r.pendingWritebackFilePath = (warpRoot() / "x.warp").string(); }},
        {"pendingEscapes", [&](Record& r) { r.pendingWritebackFilePath = pending("/../../x.warp"); }},
        {"pendingSibling", [&](Record& r) { r.pendingWritebackFilePath = pending("2/x.warp"); }},
        {"pendingEmpty", [](Record& r) { r.pendingWritebackFilePath = ""; }},
        {"pendingWithoutChecksum", [](Record& r) { r.pendingWritebackChecksumSHA256.reset(); }},
        {"pendingWithoutSize", [](Record& r) { r.pendingWritebackSize.reset(); }},
        {"negativePendingSize", [](Record& r) { r.pendingWritebackSize = -1; }},
        {"checksum63", [](Record& r) { r.pendingWritebackChecksumSHA256 = std::string(63, 'a'); }},
        {"checksumWithG", [](Record& r) { r.pendingWritebackChecksumSHA256 = std::string(63, 'a') + "g"; }},
        {"checksumWithoutPath",
         [](Record& r) {
             // Leaves the checksum alone as the one pending field, which breaks the rule that the
             // three come together.
             r.pendingWritebackFilePath.reset();
             r.pendingWritebackSize.reset();
         }},
        {"sizeWithoutPath",
         [](Record& r) {
             // Leaves the size alone, the other half of the same rule.
             r.pendingWritebackFilePath.reset();
             r.pendingWritebackChecksumSHA256.reset();
         }},
    };
    for (const auto& breach : breaches) {
        auto record = edited("a.pdf");
        breach.change(record);
        // A valid record stands before the broken one, so the load must fail as a whole and may
        // not return the good part.
        place({clean("z.pdf"), record});
        const auto before = readFileText(journal());
        EXPECT_EQ(fileErrorOf([&] { loadWarpCachedItemRecords(warpRoot()); }), Code::corruptFile)
            << breach.name;
        // The bytes must be unchanged after the failure: the load neither repairs nor empties a
        // corrupt journal, which may hold the only note of an unsaved edit.
        EXPECT_EQ(readFileText(journal()), before) << breach.name;
    }

    // The two records differ in their pending fields but share warp ID and path, and so the same
    // id(). Identity alone decides what counts as a duplicate.
    place({clean("a.pdf"), edited("a.pdf")});
    EXPECT_EQ(fileErrorOf([&] { loadWarpCachedItemRecords(warpRoot()); }), Code::corruptFile)
        << "same id twice";
    auto otherZira = clean("a.pdf");
    otherZira.warpID = "w2";
    place({clean("a.pdf"), otherZira});
    EXPECT_EQ(loadWarpCachedItemRecords(warpRoot()).size(), 2u) << "the same path in two Warps";

    // Not an object at all, cut off, without updatedAt, or empty: an existing file that does not
    // decode is a failure, unlike a missing one. Here the test asks for a failure of any kind and
    // not for a particular code.
    for (const char* bytes : {"{", "[]", R"({"version":1,"records":[]})", ""}) {
        writeFileBytes(journal(), bytes);
        EXPECT_TRUE(failureOf([&] { loadWarpCachedItemRecords(warpRoot()); })) << bytes;
        EXPECT_EQ(readFileText(journal()), bytes);
    }
    std::filesystem::remove(journal());
    // A check that follows links would report this name as not existing and give an empty list, so
    // the link itself has to be noticed.
    std::filesystem::create_symlink(root_.path() / "nowhere.json", journal());
    EXPECT_TRUE(failureOf([&] { loadWarpCachedItemRecords(warpRoot()); }))
        << "a dangling link is not an absent journal";
}

// The accepted side of the pending rules: nested subfolders, upper case checksum digits and a
// pending size of zero are all valid.
TEST_F(TessellariumWarpCachedItemsJournalTest, PendingWritebackFilesMustLieBelowThePendingFolder)
{
    auto deep = edited("a.pdf");
    deep.pendingWritebackFilePath = pending("/one/two/a.warp");
    deep.pendingWritebackChecksumSHA256 = std::string(64, 'F');
    auto zeroSize = edited("b.pdf");
    zeroSize.pendingWritebackSize = 0;
    const State state{1, kNow, {deep, zeroSize}};
    // The folder may be given with or without its trailing slash; the result must be the same.
    EXPECT_NO_THROW(validateWarpCachedItemsState(state, pending("")));
    EXPECT_NO_THROW(validateWarpCachedItemsState(state, pending("/")));
    EXPECT_EQ(fileErrorOf([&] { validateWarpCachedItemsState(state, std::nullopt); }), Code::corruptFile)
        << "no pending folder, no pending file";
    // Without a pending folder a journal is still valid as long as its records name no pending
    // file.
    EXPECT_NO_THROW(validateWarpCachedItemsState({1, kNow, {clean("a.pdf")}}, std::nullopt));
}

TEST_F(TessellariumWarpCachedItemsJournalTest, CleanRecordsOlderThanThirtyDaysAreLeftOutButProtectedOnesStay)
{
    // 2,592,000 seconds are 30 days of 86,400 seconds. The limit is inclusive: a record cached
    // exactly then stays, and one a second older goes.
    const auto cutOff = kNow - 2'592'000s;
    const auto old = clean("old.pdf", cutOff - 1s);
    const auto atCutOff = clean("edge.pdf", cutOff);
    // At 400 days the age is far past the limit, so the checkpoint mark is the one thing that
    // keeps this record.
    auto oldWaiting = clean("waiting.pdf", kNow - 24h * 400);
    oldWaiting.recoveryCheckpointPendingSince = kNow - 24h * 400;
    // At 31 days this one is kept by its pending file, the other form of protection.
    auto oldEdited = edited("edited.pdf");
    oldEdited.cachedAt = kNow - 24h * 31;
    // The records are placed directly, since a write could already drop the expired one and the
    // load would then have nothing to leave out.
    place({old, atCutOff, oldWaiting, oldEdited});
    const auto before = readFileText(journal());

    // The survivors keep their order in the file, with the clean record still first: loading
    // filters but does not sort.
    EXPECT_EQ(loadWarpCachedItemRecords(warpRoot()), (std::vector<Record>{atCutOff, oldWaiting, oldEdited}));
    EXPECT_EQ(readFileText(journal()), before) << "loading never rewrites the journal";
}

TEST_F(TessellariumWarpCachedItemsJournalTest, TheRecordLimitDropsCleanRecordsOnlyAndKeepsTheFirstOnes)
{
    std::vector<Record> records;
    // 20,005 clean records exceed the limit of 20,000 by five. All have the same cachedAt, so
    // position decides and c0 to c19999 remain.
    for (int i = 0; i < 20'005; ++i)
        records.push_back(clean("c" + std::to_string(i)));
    writeWarpCachedItemRecords(records, warpRoot());
    auto loaded = loadWarpCachedItemRecords(warpRoot());
    ASSERT_EQ(loaded.size(), 20'000u);
    EXPECT_EQ(loaded.front(), records.front());
    EXPECT_EQ(loaded.back(), records[19'999]);

    records.clear();
    for (int i = 0; i < 10; ++i)
        records.push_back(clean("c" + std::to_string(i)));
    // Protected records alone exceed the limit by one. No place is left for the ten clean ones,
    // although they come first in the input, and all 20,001 protected ones are kept: the limit may
    // be passed rather than lose pending work.
    for (int i = 0; i < 20'001; ++i) {
        auto record = clean("p" + std::to_string(i));
        record.recoveryCheckpointPendingSince = kNow;
        records.push_back(std::move(record));
    }
    writeWarpCachedItemRecords(records, warpRoot());
    loaded = loadWarpCachedItemRecords(warpRoot());
    ASSERT_EQ(loaded.size(), 20'001u);
    EXPECT_TRUE(
        std::all_of(loaded.begin(), loaded.end(), [](const Record& r) { return hasPendingLocalWork(r); }));
}

TEST(TessellariumWarpCachedItemRecordTest, PendingLocalWorkIsAPendingFileOrACheckpointWait)
{
    // A default record has neither form of protection, so each field set below is tested on its
    // own.
    Record record;
    EXPECT_FALSE(hasPendingLocalWork(record));
    record.pendingWritebackFilePath = "";
    EXPECT_FALSE(hasPendingLocalWork(record)) << "an empty path is no pending file";
    record.pendingWritebackFilePath = "/p/a";
    EXPECT_TRUE(hasPendingLocalWork(record));
    record.pendingWritebackFilePath.reset();
    record.recoveryCheckpointPendingSince = kNow;
    EXPECT_TRUE(hasPendingLocalWork(record));
    record.warpID = "w";
    record.relativePath = "/a";
    // The id joins warp ID and path with a colon, which is why one path in two warps gives two
    // ids.
    EXPECT_EQ(record.id(), "w:/a");
}

} // namespace cached_items_journal_test

namespace cached_items_journal_test {

// The cache pass marks, clears and removes records only while they are what it read: an edit the
// extension queued in between must survive every one of these changes.
TEST_F(TessellariumWarpCachedItemsJournalTest, MarksClearsAndRemovalsActOnlyOnTheRecordAsItWasRead)
{
    // The clean record is placed first, so the first rewrite must also move the protected one
    // ahead of it.
    const auto other = clean("a.pdf");
    const auto queued = edited("b.pdf");
    place({other, queued});

    // A mark keeps the edit's fields and an earlier date; the result is what a later load reads.
    const auto marked = updateWarpCachedItemRecords(queued, kNow - 10min, warpRoot());
    ASSERT_TRUE(marked);
    EXPECT_EQ(marked->recoveryCheckpointPendingSince, kNow - 10min);
    EXPECT_EQ(marked->pendingWritebackFilePath, queued.pendingWritebackFilePath);
    // Passes on the returned record, not queued: after the mark the journal holds a different
    // value, and queued would now be a stale copy.
    const auto again = updateWarpCachedItemRecords(*marked, kNow, warpRoot());
    ASSERT_TRUE(again);
    EXPECT_EQ(again->recoveryCheckpointPendingSince, kNow - 10min) << "an earlier mark stays";
    // Clearing removes the mark and nothing else; the fields of the pending edit stay.
    const auto cleared = clearWarpCachedItemRecoveryCheckpointPending(*again, warpRoot());
    ASSERT_TRUE(cleared);
    EXPECT_FALSE(cleared->recoveryCheckpointPendingSince);
    EXPECT_EQ(cleared->pendingWritebackChecksumSHA256, queued.pendingWritebackChecksumSHA256);
    // With the mark gone the record is still protected by its pending file, so it stays ahead of
    // the clean one.
    EXPECT_EQ(loadWarpCachedItemRecords(warpRoot()), (std::vector<Record>{*cleared, other}))
        << "the record keeps its place among the protected ones";

    // A stale copy (here: another size, as a newer save leaves it) changes nothing.
    struct Stale {
        const char* name;
        std::function<bool(const Record&)> run;
    };
    // The three functions are brought to one bool, where false means that nothing was changed. Two
    // return an optional record and the third already returns a bool.
    const std::vector<Stale> stale = {
        {"mark",
         [&](const Record& r) { return updateWarpCachedItemRecords(r, kNow, warpRoot()).has_value(); }},
        {"clear",
         [&](const Record& r) {
             return clearWarpCachedItemRecoveryCheckpointPending(r, warpRoot()).has_value();
         }},
        {"remove", [&](const Record& r) { return removeWarpCachedItemRecordIfUnchanged(r, warpRoot()); }},
    };
    // Same id but size 99 instead of 12, so the record is found and then differs. Finding it by id
    // must not be enough to change it.
    auto older = *cleared;
    older.size = 99;
    const auto before = readFileText(journal());
    for (const auto& change : stale) {
        SCOPED_TRACE(change.name);
        EXPECT_FALSE(change.run(older));
        EXPECT_EQ(readFileText(journal()), before);
    }

    // Removing the unchanged record takes it out; an absent one counts as removed.
    EXPECT_TRUE(removeWarpCachedItemRecordIfUnchanged(*cleared, warpRoot()));
    EXPECT_EQ(loadWarpCachedItemRecords(warpRoot()), (std::vector<Record>{other}));
    // For removal the goal is already reached when the record is absent, so the answer is true.
    // Marking needs a record to change and gives no value instead.
    EXPECT_TRUE(removeWarpCachedItemRecordIfUnchanged(*cleared, warpRoot()));
    EXPECT_FALSE(updateWarpCachedItemRecords(*cleared, kNow, warpRoot())) << "no record to mark";
}

} // namespace cached_items_journal_test
