/*
 * Builds small manifests and JSON texts by hand, runs them through code that handles a list one
 * element at a time, and compares the outcome with that of code working on a complete JSON tree.
 * streamedFileEntry makes the records, streamedManifest gathers them in path order, and bytesOf
 * and textOf convert between text and bytes so that a case can be made by editing JSON. Many
 * expected values are computed by the tree form, with a few literal texts that pin the format
 * itself. The later tests cover the pending journal's round trip, the typed object reads and the
 * entry comparison. The tests share no state, so their order does not matter.
 */
#include "engine/journals/BackupEnginePendingSnapshotState.h"
#include "engine/model/BackupEngineSnapshotManifest.h"
#include "engine/model/EngineJSON.h"
#include "engine/model/ManifestCoding.h"
#include "engine/scan/BackupEngineSourceScan.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

// Entry lists are written and read one element at a time; these tests hold that to the whole-tree
// forms it replaced: the same bytes, the same records and the same first failure.
namespace tess {
namespace {

using engine::Json;

// The size also becomes the stored size, and apart from the path the rest is fixed. Two entries
// made with the same path and size are therefore equal, which the comparison test at the end
// relies on.
BackupEngineSnapshotEntry streamedFileEntry(std::string path, std::int64_t size = 3)
{
    BackupEngineSnapshotEntry entry;
    entry.path = std::move(path);
    entry.size = size;
    entry.modificationTimeNanoseconds = 1'700'000'000'000'000'001;
    entry.posixPermissions = 0600;
    entry.payloadKey = "payload_00000000000000000000000000000001";
    entry.storedSize = size;
    entry.contentChecksumSHA256 = std::string(64, 'b');
    return entry;
}

// Gives files + 1 entries, since the root directory comes first; even streamedManifest(0) has one
// entry.
BackupEngineSnapshotManifest streamedManifest(std::size_t files)
{
    BackupEngineSnapshotManifest manifest;
    manifest.capturedAt = std::chrono::sys_seconds(std::chrono::seconds(1'769'847'300));
    manifest.createdAt = manifest.capturedAt;
    manifest.sourceRoots = {"/data"};
    BackupEngineSnapshotEntry root = streamedFileEntry("/data", 0);
    root.kind = BackupEngineSnapshotEntryKind::directory;
    // The file helper filled these in; a directory has no payload, so both go back to absent, not
    // to an empty text.
    root.payloadKey.reset();
    root.contentChecksumSHA256.reset();
    manifest.entries.push_back(root);
    for (std::size_t i = 0; i < files; ++i) {
        // Slashes, quotes, control and non-ASCII characters: everything the writer escapes.
        auto entry = streamedFileEntry("/data/f" + std::to_string(i) + (i % 2 ? "/\"\xc3\xa9\x01" : ""));
        // Indexes 0, 3 and 6 get an attribute whose name holds a slash, so escaping is exercised
        // in keys as well as values. Index 3 is also odd and so combines the attribute with the
        // awkward path.
        if (i % 3 == 0)
            entry.extendedAttributes = {{"user.a/b", "eA=="}};
        manifest.entries.push_back(entry);
    }
    // Decoded manifests are compared with this one by equality, where the order of the entries
    // counts.
    sortEntriesByPath(manifest.entries);
    return manifest;
}

std::vector<std::uint8_t> bytesOf(const std::string& text)
{
    // Iterators do not convert to a byte, so the braces pick the range constructor and not a list
    // of two elements. textOf relies on the same.
    return {text.begin(), text.end()};
}

std::string textOf(const std::vector<std::uint8_t>& bytes)
{
    return {bytes.begin(), bytes.end()};
}

TEST(StreamedEntryList, WritesTheBytesOfTheWholeTree)
{
    // 0 leaves the root alone, 1 adds a plain path with an attribute, and 7 reaches every mix of
    // plain or escaped path with or without an attribute.
    for (std::size_t files : {0u, 1u, 7u}) {
        const auto manifest = streamedManifest(files);
        const auto whole = engine::canonicalJSONBytes(engine::encodeJSON(manifest));
        EXPECT_EQ(encodeBackupEngineSnapshotManifest(manifest), whole) << files;
        // Decodes the tree writer's bytes, not the streamed ones, so the reader is checked
        // independently of the streamed writer.
        EXPECT_EQ(decodeBackupEngineSnapshotManifest(whole), manifest) << files;
    }
    // The list key sorts among the other keys wherever it falls.
    const Json object = {{"a", 1}, {"list", Json::array()}, {"z/", "x/y"}};
    // The object holds an empty array under "list" as a placeholder; the callback is run for i = 0
    // and 1 and its output lands between the brackets, with the surrounding keys untouched.
    const auto streamed = engine::canonicalJSONBytesWithList(object, "list", 2, [](engine::Bytes& out, std::size_t i) {
        engine::appendCanonicalJSON(out, Json{{"i", i}, {"p", "/"}});
    });
    EXPECT_EQ(textOf(streamed), R"({"a":1,"list":[{"i":0,"p":"\/"},{"i":1,"p":"\/"}],"z\/":"x\/y"})");
    // The key has to exist in the object even when the count is 0; a list without a place is
    // refused, not appended.
    EXPECT_THROW(engine::canonicalJSONBytesWithList(object, "missing", 0, nullptr), std::invalid_argument);

    // Two lists, each in its place, an empty one too; the pieces handed on make the same text.
    const Json two = {{"b", Json::array()}, {"list", Json::array()}, {"z", true}};
    // Given in the opposite order to the output: "b" is written first because the object's key
    // order decides the place, not this array. The empty list takes a null writer, as there is no
    // element to write.
    const engine::CanonicalJSONStreamedList lists[] = {
        {"list", 2,
         [](engine::Bytes& out, std::size_t i) {
             engine::appendCanonicalJSONString(out, "k/" + std::to_string(i));
         }},
        {"b", 0, nullptr},
    };
    const auto both = engine::canonicalJSONBytesWithLists(two, lists);
    EXPECT_EQ(textOf(both), R"({"b":[],"list":["k\/0","k\/1"],"z":true})");
    engine::Bytes pieces;
    // Only the joined pieces are checked, so the writer is free to cut the text anywhere.
    engine::writeCanonicalJSONWithLists(two, lists, [&pieces](std::span<const std::uint8_t> piece) {
        pieces.insert(pieces.end(), piece.begin(), piece.end());
    });
    EXPECT_EQ(pieces, both);
    // The first list has its place and the second has none; one such list is enough to refuse the
    // call.
    const engine::CanonicalJSONStreamedList missing[] = {{"list", 0, nullptr}, {"missing", 0, nullptr}};
    EXPECT_THROW(engine::canonicalJSONBytesWithLists(two, missing), std::invalid_argument);
}

TEST(StreamedEntryList, EntryWriterMatchesTheEntryTree)
{
    const auto plain = streamedFileEntry("/data/plain");
    std::vector<BackupEngineSnapshotEntry> cases;
    cases.push_back(plain);
    // Sets the optional fields to values that are easily lost: 0 and false must not pass for
    // absent, negative times must keep their sign, and one payload part has a namespace while the
    // other has none.
    auto everything = plain;
    everything.path = "/data/\"quoted\"\\back\tslash/\xc3\xa9\x7f\x1f";
    everything.modificationTimeNanoseconds = -5;
    everything.statusChangeTimeNanoseconds = 0;
    everything.birthTimeNanoseconds = -1;
    everything.ownerUserID = 4'294'967'295u;
    everything.bsdFlags = 7;
    everything.hasACLMetadata = false;
    everything.hasOwnershipMetadata = false;
    everything.extendedAttributes = {{"user.b", "Yg=="}, {"user.a/x", "YQ=="}};
    everything.setAclText("user::rw-\ngroup::r--");
    everything.setSymlinkTarget("../x");
    everything.payloadParts = {{"payload_a/1", 0, 5, TessellariumPayloadNamespace::warp}, {"payload_b", 5, 1, std::nullopt}};
    everything.payloadEncoding = TessellariumPayloadEncoding::lzfse;
    everything.setSparseExtents({{0, 0, 3}, {9, 3, 1}});
    // The largest 64-bit unsigned value; a detour through a signed integer or a double would
    // change its digits.
    everything.setHardLinkIdentity(TessellariumHardLinkIdentity{18'446'744'073'709'551'615ull, 0});
    everything.setHardLinkPrimaryPath("/data/other");
    cases.push_back(everything);
    // The opposite extreme: just a path and a kind, so the two writers must agree on how unset
    // fields appear.
    auto bare = BackupEngineSnapshotEntry{};
    bare.path = "/";
    bare.kind = BackupEngineSnapshotEntryKind::directory;
    cases.push_back(bare);
    for (const auto& entry : cases) {
        engine::Bytes written;
        engine::appendCanonicalEntryJSON(written, entry);
        EXPECT_EQ(textOf(written), textOf(engine::canonicalJSONBytes(engine::encodeJSON(entry)))) << entry.path;
    }
    // Text that is not UTF-8 fails as the whole tree's writer fails.
    auto invalid = plain;
    // The byte 0xff occurs nowhere in valid UTF-8. Both writers must throw the same exception
    // type; what the direct writer had already appended is not checked.
    invalid.path = "/data/\xff";
    engine::Bytes ignored;
    EXPECT_THROW(engine::appendCanonicalEntryJSON(ignored, invalid), Json::type_error);
    EXPECT_THROW((void)engine::canonicalJSONBytes(engine::encodeJSON(invalid)), Json::type_error);
}

TEST(StreamedEntryList, ReadsElementsOnlyFromTheTopLevelList)
{
    std::vector<std::string> seen;
    int restarts = 0;
    const auto parsed = engine::parseEngineJSONStreamingList(
        bytesOf(R"({"entries":[1,[2],{"a":{"entries":[9]}}],"other":{"entries":[8]},"entries2":[7]})"), "entries",
        [&](const Json& value, const std::string& path) { seen.push_back(path + "=" + value.dump()); },
        [&] { ++restarts; });
    // Elements arrive in order with their index in the path. The nested "entries" stays inside
    // element 2 and is not reported as a list of its own.
    EXPECT_EQ(seen, (std::vector<std::string>{"entries[0]=1", "entries[1]=[2]", R"(entries[2]={"a":{"entries":[9]}})"}));
    // One top-level list gives one restart, so the callback also fires for a first occurrence and
    // not just for a repeated key. The nested lists cause none.
    EXPECT_EQ(restarts, 1);
    // The streamed list stays in the document as an empty array, while the nested list and the
    // similarly named key keep their contents.
    EXPECT_EQ(parsed.document, Json::parse(R"({"entries":[],"other":{"entries":[8]},"entries2":[7]})"));

    // A top-level list is no record: nothing is streamed from it.
    seen.clear();
    const auto list = engine::parseEngineJSONStreamingList(
        bytesOf(R"([{"entries":[1]}])"), "entries", [&](const Json&, const std::string& path) { seen.push_back(path); },
        nullptr);
    EXPECT_TRUE(seen.empty());
    EXPECT_EQ(list.document, Json::parse(R"([{"entries":[1]}])"));
}

// Each case is the manifest's JSON with one change; the streamed decoder must fail (or not) exactly
// as the decoder of the whole tree does.
TEST(StreamedEntryList, ManifestFailuresComeInTheWholeTreeOrder)
{
    const std::string good = textOf(encodeBackupEngineSnapshotManifest(streamedManifest(2)));
    // The text with each pair's first text replaced by its second, in turn.
    const auto replaced = [&](const std::vector<std::pair<std::string, std::string>>& changes) {
        // Changes apply in order, each to the first match in the text as changed so far. The root
        // is a directory, so badKind hits the first file, at entries[1].
        std::string text = good;
        for (const auto& [from, to] : changes) {
            const auto at = text.find(from);
            // The lambda returns a value, so a fatal assertion cannot be used here; the check
            // below keeps replace from throwing on a missing match.
            EXPECT_NE(at, std::string::npos) << from;
            if (at != std::string::npos)
                text.replace(at, from.size(), to);
        }
        return text;
    };
    const std::pair<std::string, std::string> badKind{R"("kind":"file")", R"("kind":"pipe")"};
    struct Case {
        const char* name;
        std::string text;
        bool decodes;
    };
    // The tree form parses all the text before decoding an element, so with a trailing "x" the
    // syntax failure wins over the bad kind met earlier. With entries given twice, [7] is a bad
    // element, yet the later valid list replaces it and the text decodes. A streamed element
    // failure therefore has to wait for the end of the text.
    const std::vector<Case> cases = {
        {"valid", good, true},
        {"bad element", replaced({badKind}), false},
        {"bad element and version", replaced({badKind, {R"("version":6)", R"("version":5)"}}), false},
        {"bad element then broken text", replaced({badKind}) + "x", false},
        {"element not an object", replaced({{R"("entries":[)", R"("entries":[7,)"}}), false},
        {"entries not a list",
         replaced({{R"("entries":[)", R"("entries":{"x":[)"}, {R"(],"sourceRoots")", R"(]},"sourceRoots")"}}), false},
        {"entries twice, the last valid", replaced({{R"("entries":[)", R"("entries":[7],"entries":[)"}}), true},
        {"entries twice, the last invalid", replaced({{R"("sourceRoots")", R"("entries":[7],"sourceRoots")"}}), false},
        {"entries missing", replaced({{R"("entries":[)", R"("entriesX":[)"}}), false},
        {"duplicate paths", replaced({{R"("path":"\/data\/f0")", R"("path":"\/data")"}}), false},
    };
    for (const auto& c : cases) {
        const auto bytes = bytesOf(c.text);
        std::string whole;
        std::optional<BackupEngineSnapshotManifest> wholeManifest;
        try {
            wholeManifest = engine::decodeSnapshotManifest(engine::parseEngineJSON(bytes));
        } catch (const engine::EngineDecodingError& error) {
            // The separator makes a failure's text non-empty, so an empty string means that
            // decoding succeeded. Other exception types are not caught and fail the test.
            whole = error.codingPath() + ": " + error.description();
        }
        std::string streamed;
        // Hides the fixture function of the same name until the end of the loop body.
        std::optional<BackupEngineSnapshotManifest> streamedManifest;
        try {
            streamedManifest = decodeBackupEngineSnapshotManifest(bytes);
        } catch (const engine::EngineDecodingError& error) {
            streamed = error.codingPath() + ": " + error.description();
        }
        EXPECT_EQ(streamed, whole) << c.name;
        EXPECT_EQ(streamedManifest, wholeManifest) << c.name;
        // Pins the expected result, as two decoders wrong in the same way would pass the
        // comparisons above.
        EXPECT_EQ(whole.empty(), c.decodes) << c.name << ": " << whole;
    }
}

TEST(StreamedEntryList, PendingJournalKeepsItsEntriesAndItsFailures)
{
    BackupEnginePendingSnapshotState state;
    state.version = BackupEnginePendingSnapshotState::kVersion;
    state.capturedAt = std::chrono::sys_seconds(std::chrono::seconds(1'769'847'300));
    state.firstPendingChangeAt = state.capturedAt;
    state.lastScanFinishedAt = state.capturedAt;
    state.sourceRoots = {"/data"};
    state.entries = streamedManifest(3).entries;
    state.pendingPayloadKeys = {"payload_00000000000000000000000000000001"};
    state.capturedRedundancySettings = RenterdUploadRedundancySettings{10, 30};
    state.provisionalManifestKey = "manifest_1.json.lzfse";
    const auto bytes = encodeBackupEnginePendingSnapshotState(state);
    EXPECT_EQ(decodeBackupEnginePendingSnapshotState(bytes), state);

    std::string text = textOf(bytes);
    // Both texts are 13 characters long, and the first match is the first file. Had nothing
    // matched, replace would throw and fail the test.
    text.replace(text.find(R"("kind":"file")"), 13, R"("kind":"pipe")");
    try {
        (void)decodeBackupEnginePendingSnapshotState(bytesOf(text));
        ADD_FAILURE() << "decoded";
    } catch (const engine::EngineDecodingError& error) {
        EXPECT_TRUE(error.codingPath().starts_with("entries[")) << error.codingPath();
    }
}

// The object reader's typed reads skip making a coding path until a read fails; every outcome must
// stay the one the free reads give.
TEST(StreamedEntryList, TypedReadsFailAtTheirKeyWithTheFreeReadsSentence)
{
    using engine::JsonObjectReader;
    // Turns a read into one text, the value or the path and sentence of its failure, so both kinds
    // of outcome compare with a single equality.
    const auto outcome = [](const std::function<std::string()>& read) {
        try {
            return read();
        } catch (const engine::EngineDecodingError& error) {
            return "error " + error.codingPath() + ": " + error.description();
        }
    };
    // Includes the first values past a range: 65,536 for 16 bits, 4,294,967,296 for 32 bits, and
    // the largest unsigned 64-bit value, which no int64 holds. None is null or 0, so an optional
    // read that wrongly came back empty would show as "none" or 0.
    const std::vector<Json> values = {Json("text"), Json(true), Json(-3), Json(7u), Json(65'536u), Json(4'294'967'296u),
                                      Json(18'446'744'073'709'551'615u), Json(1.5), Json::array(), Json::object()};
    for (const auto& value : values) {
        const Json object = {{"k", value}};
        const JsonObjectReader reader(object, "p");
        const std::string at = "p.k";
        // The first of each pair goes through the reader, which must build the path "p.k" itself;
        // the second is handed that path. The lambdas capture by reference and are run before this
        // iteration's values end.
        const std::vector<std::pair<std::function<std::string()>, std::function<std::string()>>> reads = {
            {[&] { return reader.string("k"); }, [&] { return engine::readString(value, at); }},
            {[&] { return std::to_string(reader.boolean("k")); }, [&] { return std::to_string(engine::readBool(value, at)); }},
            {[&] { return std::to_string(reader.int64("k")); }, [&] { return std::to_string(engine::readInt64(value, at)); }},
            {[&] { return std::to_string(reader.uint64("k")); }, [&] { return std::to_string(engine::readUInt64(value, at)); }},
            {[&] { return std::to_string(reader.uint32("k")); }, [&] { return std::to_string(engine::readUInt32(value, at)); }},
            {[&] { return std::to_string(reader.uint16("k")); }, [&] { return std::to_string(engine::readUInt16(value, at)); }},
            {[&] { return reader.optionalString("k").value_or("none"); }, [&] { return engine::readString(value, at); }},
            {[&] { return std::to_string(reader.optionalInt64("k").value_or(0)); },
             [&] { return std::to_string(engine::readInt64(value, at)); }},
        };
        for (std::size_t i = 0; i < reads.size(); ++i)
            EXPECT_EQ(outcome(reads[i].first), outcome(reads[i].second)) << value.dump() << " read " << i;
    }
}

TEST(StreamedEntryList, EntryComparisonWithoutCopiesMatchesTheIndexedLists)
{
    // Lists in path order are compared where they lie, others through their index: both give the
    // indexed lists' answer, for lists in order on both sides, on one side and on neither.
    const auto a = streamedFileEntry("/a"), b = streamedFileEntry("/b"), a2 = streamedFileEntry("/a", 9);
    // The variants with a 2 keep the path and differ in size and stored size, 9 against 3, so the
    // same path does not mean an equal entry.
    const auto c = streamedFileEntry("/c"), c2 = streamedFileEntry("/c", 9);
    using Entries = std::vector<BackupEngineSnapshotEntry>;
    struct Case {
        Entries left;
        Entries right;
    };
    // Some lists repeat a path, such as {a, b, a2}. Which of the two counts is left to the index,
    // whose answer is the expected value; a comparison in place must notice the repeat and agree.
    const std::vector<Case> cases = {
        {{}, {}},
        {{a, b}, {a, b}},
        {{a, b}, {b, a}},
        {{a, b}, {a}},
        {{a, b}, {a2, b}},
        {{a, b, a2}, {a2, b}},
        {{a, b, a2}, {a, b}},
        {{b, a}, {b, a}},
        {{a2, b, a}, {a, b}},
        {{a, a}, {a}},
        {{a, b, c}, {a, b, c2}},
        {{a, b, c}, {a, b, c}},
        {{a, b}, {a2, b, a}},
        {{a, b, c}, {c, b, a}},
        {{a}, {a, b}},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const auto& [left, right] = cases[i];
        const bool indexed = indexSnapshotEntriesByPath(left) == indexSnapshotEntriesByPath(right);
        EXPECT_EQ(snapshotEntriesMatch(left, right), indexed) << i;
        std::vector<BackupEngineWorkingEntry> working;
        for (const auto& entry : left)
            working.push_back({entry});
        BackupEngineSnapshotManifest saved;
        saved.sourceRoots = {"/"};
        saved.entries = right;
        EXPECT_EQ(snapshotManifestMatches({"/"}, working, saved), indexed) << i;
        // Different source roots rule out a match whatever the entries are, even for the first
        // case with both lists empty.
        EXPECT_FALSE(snapshotManifestMatches({"/x"}, working, saved)) << i;
        EXPECT_EQ(snapshotManifestMatches({"/"}, working, &saved), indexed) << i;
        // No saved manifest is never a match, not even for an empty working list.
        EXPECT_FALSE(snapshotManifestMatches({"/"}, working, nullptr)) << i;
    }
}

} // namespace
} // namespace tess
