/*
 * Exercises the two JSON indexes in the shared folder: the list of visible identifiers and the
 * tombstones of destroyed manifests. The fixture gives each test its own temporary root and a
 * virtual clock, so written text can be compared exactly. Tests either write through the index
 * functions and read back, or place damaged bytes and then load. The two indexes differ on bad
 * input: an unreadable visibility index loads as none, while an unreadable tombstone index throws
 * and keeps its bytes, so an addition cannot replace tombstones it could not read.
 */
#include "warp-shared/TessellariumWarpSharedManifestIndexes.h"
#include "warp-shared/TessellariumWarpSharedManifestCoding.h"

#include "platform/TimeSource.h"
#include "platform/base/InternetDate.h"
#include "tests/support/Failures.h"
#include "tests/support/FileContents.h"
#include "tests/support/TemporaryDirectory.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

using namespace tess;
using namespace tess::test;
using namespace std::chrono_literals;

namespace shared_manifest_indexes_test {

using Record = TessellariumWarpSharedDestroyedManifestRecord;
using Code = TessellariumWarpSharedFileErrorCode;

// The text must parse, because the optional is dereferenced without a check; pass only literals in
// the internet date form.
std::chrono::system_clock::time_point at(const char* text)
{
    return *parseInternetDate(text);
}

// The shared file error code `run` failed with; none when it did not fail with one.
template <class F> std::optional<Code> fileErrorOf(F&& run)
{
    const auto error = errorOf<std::system_error>(failureOf(std::forward<F>(run)));
    // Other error categories have their own numbering, so a value from one of them cast to Code
    // could look like a match. Comparing the category first rules that out.
    if (!error || error->code().category() != warpSharedFileErrorCategory())
        return std::nullopt;
    return static_cast<Code>(error->code().value());
}

// The key is built from its last part: record("a", "ka", date) gets the key
// "devices/d/manifests/ka.json.lzfse" and the folder "/home/ann/a".
Record record(const std::string& warpID, const std::string& key, const char* date)
{
    return {warpID, "devices/d/manifests/" + key + ".json.lzfse", "/home/ann/" + warpID, at(date)};
}

class Fixture : public testing::Test {
protected:
    std::filesystem::path file(const char* name) const { return root_.path() / "Zira" / name; }
    std::filesystem::path warpRoot() const { return root_.path() / "Zira"; }
    std::filesystem::path destroyedIndex() const { return file("destroyed-manifest-index.json"); }
    std::filesystem::path visibilityIndex() const { return file("manifest-visibility-index.json"); }
    // Puts raw bytes on disk without going through the index functions. The parent is created
    // first, since a test may call this before anything has made the shared root.
    void place(const std::filesystem::path& path, const std::string& bytes) const
    {
        std::filesystem::create_directories(path.parent_path());
        writeFileBytes(path, bytes);
    }

    TemporaryDirectory root_;
    // The extra 250 ms lie below the precision of the index dates: the tests expect generatedAt to
    // be "2026-03-04T05:06:07Z", so the fraction must be dropped on writing.
    VirtualClock::Install clock_{at("2026-03-04T05:06:07Z") + 250ms, VirtualClock::Mode::manual};
};

class TessellariumWarpSharedManifestIndexesTest : public Fixture {};

TEST_F(TessellariumWarpSharedManifestIndexesTest, TheVisibilityIndexStoresEachIdentifierOnceInAscendingOrder)
{
    writeManifestVisibilityIndex({"b", "a", "c", "a"}, warpRoot());

    EXPECT_EQ(readFileText(visibilityIndex()),
              R"({"generatedAt":"2026-03-04T05:06:07Z","visibleWarpIDs":["a","b","c"]})");
    EXPECT_EQ(loadVisibleWarpIDs(warpRoot()), (std::set<std::string>{"a", "b", "c"}));

    // An index written without identifiers loads as an empty set, which a caller can tell from the
    // nullopt of an index that is missing or damaged.
    writeManifestVisibilityIndex({}, warpRoot());
    EXPECT_EQ(loadVisibleWarpIDs(warpRoot()), std::set<std::string>{});
}

TEST_F(TessellariumWarpSharedManifestIndexesTest, AVisibilityIndexThatCannotBeReadIsNoneNeverAnError)
{
    EXPECT_EQ(loadVisibleWarpIDs(warpRoot()), std::nullopt) << "missing";
    // In turn: no generatedAt, a date with a fraction of a second, a number as identifier, JSON
    // that is cut off, an array at the top level, and an empty file.
    for (const char* bytes :
         {R"({"visibleWarpIDs":["a"]})", R"({"generatedAt":"2026-03-04T05:06:07.5Z","visibleWarpIDs":[]})",
          R"({"generatedAt":"2026-03-04T05:06:07Z","visibleWarpIDs":[1]})", "{", "[]", ""}) {
        place(visibilityIndex(), bytes);
        EXPECT_EQ(loadVisibleWarpIDs(warpRoot()), std::nullopt) << bytes;
    }
    // The file left by the last pass of the loop has to go before a folder can take its name.
    std::filesystem::remove(visibilityIndex());
    std::filesystem::create_directory(visibilityIndex());
    EXPECT_EQ(loadVisibleWarpIDs(warpRoot()), std::nullopt) << "a folder in its place";
}

TEST_F(TessellariumWarpSharedManifestIndexesTest, WritingKeepsEachZirasLatestTombstoneNewestFirst)
{
    EXPECT_TRUE(loadDestroyedManifestRecords(warpRoot()).empty()) << "an absent index holds no tombstones";
    // Of the two "a" records the one from 11:00 stays. The two "c" records have equal dates, and
    // there the one given first stays. Sorted by date, the survivors are 11:00, 10:30 and 09:00,
    // although 10:30 was passed before 11:00.
    const auto earlier = record("a", "ka", "2026-01-01T10:00:00Z");
    const auto later = record("a", "ka2", "2026-01-01T11:00:00Z");
    const auto other = record("b", "kb", "2026-01-01T10:30:00Z");
    const auto firstOfEqual = record("c", "kc", "2026-01-01T09:00:00Z");
    const auto secondOfEqual = record("c", "kc2", "2026-01-01T09:00:00Z");
    writeDestroyedManifestRecords({earlier, other, later, firstOfEqual, secondOfEqual}, warpRoot());

    EXPECT_EQ(loadDestroyedManifestRecords(warpRoot()), (std::vector<Record>{later, other, firstOfEqual}));
    const auto written = nlohmann::json::parse(readFileText(destroyedIndex()));
    EXPECT_EQ(written["version"], 1);
    EXPECT_EQ(written["generatedAt"], "2026-03-04T05:06:07Z");
    EXPECT_EQ(written["records"][0]["destroyedAt"], "2026-01-01T11:00:00Z");
    EXPECT_EQ(readFileText(destroyedIndex()).find('\n'), std::string::npos) << "compact JSON";
}

TEST_F(TessellariumWarpSharedManifestIndexesTest, RecordingATombstoneReplacesTheSameZiraOrTheSameManifestKey)
{
    recordDestroyedManifest("a", "devices/d/manifests/ka", "/home/ann/A", at("2026-01-01T10:00:00Z"),
                            warpRoot());
    recordDestroyedManifest("b", "devices/d/manifests/kb", "/home/ann/B", at("2026-01-01T11:00:00Z"),
                            warpRoot());
    // Shares its key with the tombstone of "a", so "a" disappears although the identifiers differ.
    recordDestroyedManifest("c", "devices/d/manifests/ka", "/home/ann/C", at("2026-01-01T09:00:00Z"),
                            warpRoot());
    // This date is three hours before that of the "b" tombstone it replaces and still wins:
    // replacement follows the order of the calls, not the dates. The 400 ms are lost in storing,
    // as the expected record shows.
    recordDestroyedManifest("b", "devices/d/manifests/kb2", "/home/ann/B", at("2026-01-01T08:00:00Z") + 400ms,
                            warpRoot());

    EXPECT_EQ(
        loadDestroyedManifestRecords(warpRoot()),
        (std::vector<Record>{{"c", "devices/d/manifests/ka", "/home/ann/C", at("2026-01-01T09:00:00Z")},
                             {"b", "devices/d/manifests/kb2", "/home/ann/B", at("2026-01-01T08:00:00Z")}}));
}

TEST_F(TessellariumWarpSharedManifestIndexesTest, UnsafeTombstonesAreRefusedWith514AndTouchNothing)
{
    // Each row breaks one rule: empty identifier, empty key, leading slash, empty component, "..",
    // a NUL byte, then a relative path, a trailing slash and ".." in the folder path. The explicit
    // length of 10 keeps the NUL, which a plain literal would lose.
    const std::vector<std::tuple<std::string, std::string, std::string>> unsafe = {
        {"", "devices/k", "/home/ann/A"},       {"a", "", "/home/ann/A"},
        {"a", "/devices/k", "/home/ann/A"},     {"a", "devices//k", "/home/ann/A"},
        {"a", "devices/../k", "/home/ann/A"},   {"a", std::string("devices/k\0", 10), "/home/ann/A"},
        {"a", "devices/k", "home/ann/A"},       {"a", "devices/k", "/home/ann/A/"},
        {"a", "devices/k", "/home/ann/../etc"},
    };
    for (const auto& [warpID, key, path] : unsafe) {
        EXPECT_EQ(fileErrorOf([&] {
                      recordDestroyedManifest(warpID, key, path, at("2026-01-01T10:00:00Z"), warpRoot());
                  }),
                  Code::writeInvalidFileName)
            << warpID << " " << key << " " << path;
        // The root does not exist yet, so this holds only if the values are checked before any
        // folder is made.
        EXPECT_FALSE(std::filesystem::exists(warpRoot())) << "nothing was created";
    }
    // Now an index exists, and a refusal has to leave its bytes as they are too.
    recordDestroyedManifest("a", "devices/k", "/home/ann/A", at("2026-01-01T10:00:00Z"), warpRoot());
    const auto before = readFileText(destroyedIndex());
    EXPECT_EQ(fileErrorOf([&] {
                  recordDestroyedManifest("", "devices/k2", "/home/ann/B", at("2026-01-01T10:00:00Z"),
                                          warpRoot());
              }),
              Code::writeInvalidFileName);
    EXPECT_EQ(readFileText(destroyedIndex()), before);
}

// Records go in as raw JSON, so several can be joined with commas, and the version can be one that
// the writer does not produce.
std::string indexText(const std::string& records, int version = 1)
{
    return R"({"version":)" + std::to_string(version) +
           R"(,"generatedAt":"2026-01-01T00:00:00Z","records":[)" + records + "]}";
}

// Nothing is escaped, so the values must not contain quotes, backslashes or control characters.
std::string recordText(const std::string& warpID, const std::string& key, const std::string& path,
                       const std::string& date = "2026-01-01T00:00:00Z")
{
    return R"({"warpID":")" + warpID + R"(","manifestKey":")" + key + R"(","originalFolderPath":")" + path +
           R"(","destroyedAt":")" + date + R"("})";
}

TEST_F(TessellariumWarpSharedManifestIndexesTest,
       ADamagedDestroyedIndexStopsEveryReadAndAdditionAndIsLeftByteForByte)
{
    const auto good = recordText("a", "devices/k", "/home/ann/A");
    // A code means the text decoded but its records break a rule, such as two records with one
    // identifier or one key; that is reported as corruptFile. No code means the text itself did
    // not decode, by a bad date, version, missing key or broken JSON; that is reported as a
    // decoding error.
    const std::vector<std::pair<std::string, std::optional<Code>>> damaged = {
        {indexText(good + "," + recordText("a", "devices/k2", "/home/ann/B")), Code::corruptFile},
        {indexText(good + "," + recordText("b", "devices/k", "/home/ann/B")), Code::corruptFile},
        {indexText(recordText("", "devices/k", "/home/ann/A")), Code::corruptFile},
        {indexText(recordText("a", "devices//k", "/home/ann/A")), Code::corruptFile},
        {indexText(recordText("a", "./k", "/home/ann/A")), Code::corruptFile},
        {indexText(recordText("a", "devices/../k", "/home/ann/A")), Code::corruptFile},
        {indexText(recordText("a", "/devices/k", "/home/ann/A")), Code::corruptFile},
        {indexText(recordText("a", "devices/k", "/home/ann/A/")), Code::corruptFile},
        {indexText(recordText("a", "devices/k", "/home/ann/../A")), Code::corruptFile},
        {indexText(recordText("a", "devices/k", "/home/ann/A", "2026-01-01T00:00:00.5Z")), std::nullopt},
        {indexText(good, 2), std::nullopt},
        {R"({"version":1,"records":[]})", std::nullopt},
        {"{\"version\":1,", std::nullopt},
        {std::string(1, '\0'), std::nullopt},
    };
    for (const auto& [bytes, code] : damaged) {
        place(destroyedIndex(), bytes);
        // The failure is kept so that either helper can examine it. fileErrorOf takes something to
        // run, which is why the stored exception is thrown again for it below.
        const auto load = failureOf([&] { loadDestroyedManifestRecords(warpRoot()); });
        ASSERT_TRUE(load) << bytes;
        if (code)
            EXPECT_EQ(fileErrorOf([&] { std::rethrow_exception(load); }), code) << bytes;
        else
            EXPECT_TRUE(errorOf<TessellariumWarpSharedDecodingError>(load).has_value()) << bytes;
        // An addition has to load the old records first. If it took a failed load for an empty
        // index, it would write a file holding only "z" and lose the rest.
        EXPECT_TRUE(failureOf([&] {
            recordDestroyedManifest("z", "devices/z", "/home/ann/Z", at("2026-01-01T10:00:00Z"), warpRoot());
        })) << bytes;
        EXPECT_EQ(readFileText(destroyedIndex()), bytes) << "never repaired";
    }

    // The records here are well formed, so version 2 alone is what stops the load.
    place(destroyedIndex(), indexText(good, 2));
    const auto version = errorOf<TessellariumWarpSharedDecodingError>(
        failureOf([&] { loadDestroyedManifestRecords(warpRoot()); }));
    ASSERT_TRUE(version);
    EXPECT_EQ(version->description(), "Unsupported restored-Zira tombstone index version.");
    EXPECT_EQ(version->codingPath(), "version");
    EXPECT_EQ(version->kind(), TessellariumWarpSharedDecodingError::Kind::dataCorrupted);
}

TEST_F(TessellariumWarpSharedManifestIndexesTest,
       ADanglingLinkInPlaceOfTheDestroyedIndexIsAnErrorNotAnEmptyIndex)
{
    std::filesystem::create_directories(warpRoot());
    // std::filesystem::exists follows links and reports false for this one, so a plain existence
    // test would take the index for absent and return no tombstones.
    std::filesystem::create_symlink(root_.path() / "nowhere.json", destroyedIndex());
    EXPECT_TRUE(failureOf([&] { loadDestroyedManifestRecords(warpRoot()); }));
    EXPECT_TRUE(failureOf([&] {
        recordDestroyedManifest("z", "devices/z", "/home/ann/Z", at("2026-01-01T10:00:00Z"), warpRoot());
    }));
    // is_symlink looks at the link itself, so this fails if the addition had put a regular file in
    // its place.
    EXPECT_TRUE(std::filesystem::is_symlink(destroyedIndex()));
}

TEST_F(TessellariumWarpSharedManifestIndexesTest,
       RecordsThatTheLoadWouldRefuseAreNeverWrittenOverAReadableIndex)
{
    writeDestroyedManifestRecords({record("a", "ka", "2026-01-01T10:00:00Z")}, warpRoot());
    const auto before = readFileText(destroyedIndex());
    // The batches hold one key under two identifiers, a key with "..", and a folder path ending in
    // "..". A repeated identifier would merely be reduced to its latest record, but a shared key
    // is refused. The code is corruptFile, the same as on load, whereas recordDestroyedManifest
    // reports bad values as writeInvalidFileName.
    for (const auto& records :
         {std::vector<Record>{record("b", "kb", "2026-01-01T10:00:00Z"),
                              {"c", record("b", "kb", "2026-01-01T10:00:00Z").manifestKey, "/home/ann/C",
                               at("2026-01-01T11:00:00Z")}},
          std::vector<Record>{{"b", "../kb", "/home/ann/B", at("2026-01-01T10:00:00Z")}},
          std::vector<Record>{{"b", "kb", "/home/ann/B/..", at("2026-01-01T10:00:00Z")}}}) {
        EXPECT_EQ(fileErrorOf([&] { writeDestroyedManifestRecords(records, warpRoot()); }),
                  Code::corruptFile);
        EXPECT_EQ(readFileText(destroyedIndex()), before);
    }
}

} // namespace shared_manifest_indexes_test
