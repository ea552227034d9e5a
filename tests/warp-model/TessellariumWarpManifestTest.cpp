/*
 * Checks the JSON form of the manifest, the rules enforced on decoding, the list of stored objects
 * behind an entry, and the random verification sample. Most tests start from the shared sample
 * manifest. Decoding tests turn it into a JSON tree, change one or a few values and decode it
 * again, so a refusal can be tied to that change. Refusals are matched by both coding path and
 * sentence, which makes the order of the checks and the key they report part of what is tested.
 */
#include "warp/model/TessellariumWarpManifest.h"
#include "engine/model/EngineJSON.h"

#include "tests/warp-model/WarpModelSamples.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <limits>
#include <set>
#include <string>
#include <vector>

namespace tess {
namespace {

using engine::Json;
using test::entryAt;
using test::kRoot;
using test::sampleManifest;

// Encodes and parses again to get a tree that can be edited. Each call returns a new tree, so
// damage done by one case cannot reach the next.
Json manifestJSON(const TessellariumWarpManifest& manifest = sampleManifest())
{
    return engine::parseEngineJSON(encodeWarpManifestJSON(manifest));
}

// Goes back through bytes, so an edited tree passes through the same decoder as a stored manifest.
TessellariumWarpManifest decodeJSON(const Json& json)
{
    return decodeWarpManifestJSON(engine::canonicalJSONBytes(json));
}

TEST(WarpManifest, RoundTripsEveryFieldThroughItsPrettySortedJSON)
{
    auto manifest = sampleManifest();
    // These three optional fields are filled in so that the round trip covers them too.
    manifest.uploadedAt = manifest.createdAt + std::chrono::seconds(30);
    manifest.replacedAt = manifest.createdAt + std::chrono::seconds(60);
    manifest.failureDescription = "Earlier failure.";
    const auto bytes = encodeWarpManifestJSON(manifest);
    const std::string text(bytes.begin(), bytes.end());
    EXPECT_EQ(decodeWarpManifestJSON(bytes), manifest);
    // Pins the layout as well as the values: sorted keys, two-space indentation, a space on both
    // sides of the colon, and times in UTC. The next check pins the escaped slashes.
    EXPECT_TRUE(text.starts_with("{\n  \"createdAt\" : \"2026-01-01T12:00:00Z\",\n  \"deviceID\" : "));
    EXPECT_NE(text.find("\"absolutePath\" : \"\\/Users\\/a\\/Docs\\/a.txt\""), std::string::npos);
    EXPECT_NE(text.find("\"verificationSampleAbsolutePaths\" : ["), std::string::npos);
    // The members are called relative but are written under absolute key names. Two searches are
    // needed because find is case-sensitive: "relativePath" does not occur inside
    // "verificationSampleRelativePaths", which has a capital R.
    EXPECT_EQ(text.find("relativePath"), std::string::npos);
    EXPECT_EQ(text.find("verificationSampleRelativePaths"), std::string::npos);
}

TEST(WarpManifest, LeavesAbsentOptionalFieldsOutAndReadsNullAsAbsent)
{
    const auto json = manifestJSON();
    EXPECT_FALSE(json.contains("uploadedAt"));
    EXPECT_FALSE(json.contains("failureDescription"));
    EXPECT_FALSE(json["rootMetadata"].contains("payloadKey"));
    auto withNull = json;
    withNull["uploadedAt"] = nullptr;
    EXPECT_FALSE(decodeJSON(withNull).uploadedAt);
    // Null stands for absent only where a field is optional; for a required one it is a decoding
    // error.
    auto nullRequired = json;
    nullRequired["displayName"] = nullptr;
    EXPECT_THROW(decodeJSON(nullRequired), engine::EngineDecodingError);
}

TEST(WarpManifest, RefusesTheOldKeyNamesAsMissingKeys)
{
    auto json = manifestJSON();
    // The value is moved to the old key unchanged, so only the name can cause the refusal. The
    // reported path names the key that was expected, not the one that was found.
    json["entries"][0]["relativePath"] = json["entries"][0]["absolutePath"];
    json["entries"][0].erase("absolutePath");
    try {
        decodeJSON(json);
        FAIL();
    } catch (const engine::EngineDecodingError& error) {
        EXPECT_EQ(error.codingPath(), "entries[0].absolutePath");
    }
    json = manifestJSON();
    json["verificationSampleRelativePaths"] = json["verificationSampleAbsolutePaths"];
    json.erase("verificationSampleAbsolutePaths");
    EXPECT_THROW(decodeJSON(json), engine::EngineDecodingError);
}

// One way to break the sample manifest. The coding path is where the error is reported, which need
// not be the key that was damaged: an empty warpID is reported at manifestKey.
struct Refusal {
    const char* name;
    std::function<void(Json&)> damage;
    std::string codingPath;
    std::string sentence;
};

constexpr const char* kUniquePaths = "Zira entries must be unique absolute paths within their original root.";

TEST(WarpManifest, RefusesEachBrokenRuleWithItsSentenceAtItsKey)
{
    // Rules that compare entries with each other or with the root are reported at "entries", while
    // rules about a single value carry its index and key. The sibling case appends "2/sub"
    // directly to the root, giving a path that starts with the root's text but lies in another
    // folder, so a bare prefix test would wrongly accept it. The two hard-link cases at "entries"
    // use well-formed paths and fail only because they point to the entry itself or to the root.
    const std::vector<Refusal> cases = {
        {"version 3",
         [](Json& j) {
             // Removing warpID as well shows that the version is checked first. Otherwise the
             // missing key would be reported and the version would go unmentioned.
             j["version"] = 3;
             j.erase("warpID");
         },
         "version", "Unsupported Zira manifest version 3."},
        {"version 5", [](Json& j) { j["version"] = 5; }, "version", "Unsupported Zira manifest version 5."},
        {"empty warp", [](Json& j) { j["warpID"] = ""; }, "manifestKey",
         "Zira manifest identity fields are invalid."},
        {"empty device", [](Json& j) { j["deviceID"] = ""; }, "manifestKey",
         "Zira manifest identity fields are invalid."},
        {"absolute key", [](Json& j) { j["manifestKey"] = "/devices/x"; }, "manifestKey",
         "Zira manifest identity fields are invalid."},
        {"dot-dot key", [](Json& j) { j["manifestKey"] = "devices/../x"; }, "manifestKey",
         "Zira manifest identity fields are invalid."},
        {"relative root", [](Json& j) { j["originalFolderPath"] = "Users/a/Docs"; }, "originalFolderPath",
         "Zira roots require canonical absolute filesystem paths."},
        {"root with dot-dot", [](Json& j) { j["originalFolderPath"] = "/Users/a/../Docs"; },
         "originalFolderPath", "Zira roots require canonical absolute filesystem paths."},
        {"sibling entry", [](Json& j) { j["entries"][0]["absolutePath"] = kRoot + "2/sub"; }, "entries",
         kUniquePaths},
        {"duplicate entry", [](Json& j) { j["entries"][3]["absolutePath"] = kRoot + "/sub"; }, "entries",
         kUniquePaths},
        {"root outside", [](Json& j) { j["rootMetadata"]["absolutePath"] = "/Users/a"; }, "entries",
         kUniquePaths},
        {"incomplete entry", [](Json& j) { j["entries"][1]["hasACLMetadata"] = false; }, "entries",
         "Current Zira manifests require complete filesystem metadata."},
        {"incomplete root", [](Json& j) { j["rootMetadata"]["hasOwnershipMetadata"] = false; }, "entries",
         "Current Zira manifests require complete filesystem metadata."},
        {"own hard link", [](Json& j) { j["entries"][2]["hardLinkPrimaryPath"] = kRoot + "/b.txt"; },
         "entries", "Zira hard-link references must point to another entry in the same manifest."},
        {"root hard link", [](Json& j) { j["entries"][2]["hardLinkPrimaryPath"] = kRoot; }, "entries",
         "Zira hard-link references must point to another entry in the same manifest."},
        {"byte total overflow",
         [](Json& j) {
             // Two sizes of 2^63 - 1 add up to 2^64 - 2, which still fits in 64 unsigned bits. The
             // 2 bytes of the third file bring the total to 2^64, one more than the largest
             // UInt64.
             j["entries"][1]["size"] = std::numeric_limits<std::int64_t>::max();
             j["entries"][1]["sparseExtents"] = Json::array();
             j["entries"][2]["size"] = std::numeric_limits<std::int64_t>::max();
             j["entries"][3]["kind"] = "file";
             j["entries"][3]["size"] = 2;
         },
         "entries", "Zira manifest logical byte totals overflow UInt64."},
        {"relative entry path", [](Json& j) { j["entries"][1]["absolutePath"] = "Docs/a.txt"; },
         "entries[1].absolutePath", "Zira entries require canonical absolute filesystem paths."},
        {"trailing slash path", [](Json& j) { j["entries"][1]["absolutePath"] = kRoot + "/a.txt/"; },
         "entries[1].absolutePath", "Zira entries require canonical absolute filesystem paths."},
        {"dot-dot entry path", [](Json& j) { j["entries"][1]["absolutePath"] = kRoot + "/../a.txt"; },
         "entries[1].absolutePath", "Zira entries require canonical absolute filesystem paths."},
        {"negative size", [](Json& j) { j["entries"][1]["size"] = -1; }, "entries[1].size",
         "Zira entry sizes cannot be negative."},
        {"negative stored size", [](Json& j) { j["entries"][2]["storedSize"] = -1; }, "entries[2].storedSize",
         "Zira stored sizes cannot be negative."},
        {"relative primary", [](Json& j) { j["entries"][2]["hardLinkPrimaryPath"] = "a.txt"; },
         "entries[2].hardLinkPrimaryPath", "Zira hard-link primary paths must be canonical absolute paths."},
        {"short checksum", [](Json& j) { j["entries"][1]["contentChecksumSHA256"] = std::string(63, 'a'); },
         "entries[1].contentChecksumSHA256", "Zira content checksums must be SHA-256 hex values."},
        {"prefixed checksum",
         [](Json& j) { j["entries"][1]["contentChecksumSHA256"] = "x" + std::string(64, 'a'); },
         "entries[1].contentChecksumSHA256", "Zira content checksums must be SHA-256 hex values."},
        {"empty xattr name", [](Json& j) { j["entries"][1]["extendedAttributes"][0]["name"] = ""; },
         "entries[1].extendedAttributes",
         "Zira extended attributes must have unique safe names and valid Base64 values."},
        {"duplicate xattr",
         [](Json& j) {
             // The copy is valid in itself, so the only rule it can break is that names are unique
             // within an entry.
             j["entries"][1]["extendedAttributes"].push_back(j["entries"][1]["extendedAttributes"][0]);
         },
         "entries[1].extendedAttributes",
         "Zira extended attributes must have unique safe names and valid Base64 values."},
        {"xattr line break",
         [](Json& j) { j["entries"][1]["extendedAttributes"][0]["base64Value"] = "aGVs\nbG8="; },
         "entries[1].extendedAttributes",
         "Zira extended attributes must have unique safe names and valid Base64 values."},
        {"negative part offset", [](Json& j) { j["entries"][1]["payloadParts"][0]["offset"] = -1; },
         "entries[1].payloadParts", "Zira payload parts contain an invalid range or object key."},
        {"oversize part",
         [](Json& j) {
             // Neither number is negative, but 1 + (2^63 - 1) is 2^63, one past the largest Int64.
             // A check that simply added them in signed arithmetic would overflow, so the range
             // has to be tested without forming that sum.
             j["entries"][1]["payloadParts"][0]["offset"] = 1;
             j["entries"][1]["payloadParts"][0]["size"] = std::numeric_limits<std::int64_t>::max();
         },
         "entries[1].payloadParts", "Zira payload parts contain an invalid range or object key."},
        {"double slash part key", [](Json& j) { j["entries"][1]["payloadParts"][0]["key"] = "a//b"; },
         "entries[1].payloadParts", "Zira payload parts contain an invalid range or object key."},
        {"dot part key", [](Json& j) { j["entries"][1]["payloadParts"][0]["key"] = "a/./b"; },
         "entries[1].payloadParts", "Zira payload parts contain an invalid range or object key."},
        {"trailing slash part key", [](Json& j) { j["entries"][1]["payloadParts"][0]["key"] = "a/b/"; },
         "entries[1].payloadParts", "Zira payload parts contain an invalid range or object key."},
        {"leading slash part key", [](Json& j) { j["entries"][1]["payloadParts"][0]["key"] = "/a/b"; },
         "entries[1].payloadParts", "Zira payload parts contain an invalid range or object key."},
        {"dot-dot payload key", [](Json& j) { j["entries"][2]["payloadKey"] = "../p"; },
         "entries[2].payloadKey", "Zira payload keys must be safe relative object keys."},
        {"extent past size", [](Json& j) { j["entries"][1]["sparseExtents"][0]["length"] = 11; },
         "entries[1].sparseExtents", "Zira sparse extents fall outside the logical or stored file range."},
        {"extent past stored size", [](Json& j) { j["entries"][1]["storedSize"] = 9; },
         "entries[1].sparseExtents", "Zira sparse extents fall outside the logical or stored file range."},
        {"oversize extent",
         [](Json& j) {
             // The same overflow for an extent: a wrapped, negative end would look smaller than
             // the file size and pass a plain comparison.
             j["entries"][1]["sparseExtents"][0]["logicalOffset"] = 1;
             j["entries"][1]["sparseExtents"][0]["length"] = std::numeric_limits<std::int64_t>::max();
         },
         "entries[1].sparseExtents", "Zira sparse extents fall outside the logical or stored file range."},
        {"root entry path", [](Json& j) { j["rootMetadata"]["absolutePath"] = kRoot + "/"; },
         "rootMetadata.absolutePath", "Zira entries require canonical absolute filesystem paths."},
    };
    for (const auto& refusal : cases) {
        SCOPED_TRACE(refusal.name);
        auto json = manifestJSON();
        refusal.damage(json);
        try {
            decodeJSON(json);
            // Not fatal, so the remaining cases still run when one manifest is accepted.
            ADD_FAILURE() << "decoded";
        } catch (const engine::EngineDecodingError& error) {
            // Comparing the path as well as the sentence matters because several cases share a
            // sentence and differ only in where it is reported.
            EXPECT_EQ(error.codingPath(), refusal.codingPath);
            EXPECT_EQ(error.description(), refusal.sentence);
        }
    }
}

TEST(WarpManifest, AcceptsTheEdgesOfEachRule)
{
    auto manifest = sampleManifest();
    // The root may also be listed among the entries, although rootMetadata already describes it;
    // only paths outside the root or repeated ones are refused.
    manifest.entries.push_back(entryAt(kRoot));
    manifest.entries.back().kind = TessellariumWarpEntryKind::directory;
    // Uppercase hex digits are accepted and must come back unchanged, since the whole manifest is
    // compared.
    manifest.entries[1].contentChecksumSHA256 = std::string(64, 'F');
    manifest.entries[1].payloadParts[0].key = "a/b/c/d";
    // The extent ends exactly at 10, the limit for both the logical and the stored size. In the
    // refusal table a length of 11 or a stored size of 9 breaks the same rule by one byte.
    manifest.entries[1].sparseExtents = {{0, 0, 10}};
    manifest.entries[1].storedSize = 10;
    EXPECT_EQ(decodeWarpManifestJSON(encodeWarpManifestJSON(manifest)), manifest);

    auto empty = sampleManifest();
    // A manifest without entries is valid, and its byte total is 0.
    empty.entries.clear();
    EXPECT_EQ(decodeWarpManifestJSON(encodeWarpManifestJSON(empty)).logicalByteTotal(), 0u);
    EXPECT_EQ(sampleManifest().logicalByteTotal(), 20u);
}

TEST(WarpManifest, ListsAnEntrysStoredObjectsAsPayloadReferences)
{
    const auto manifest = sampleManifest();
    const auto& parts = manifest.entries[1];
    EXPECT_EQ(parts.effectivePayloadParts().front().offset, 0);
    // References keep the namespace of a part and are listed by offset, so the backup object at
    // offset 0 comes before the warp object.
    EXPECT_EQ(parts.payloadReferences(),
              (std::vector<TessellariumPayloadReference>{
                  {TessellariumPayloadNamespace::backup, "payload_0123"},
                  {TessellariumPayloadNamespace::warp, "devices/device_1/payloads/p2"}}));
    auto both = parts;
    // Parts take precedence: once an entry has any, its payloadKey adds no reference.
    both.payloadKey = "ignored";
    EXPECT_EQ(both.payloadReferences(), parts.payloadReferences());

    const auto& single = manifest.entries[2];
    // An entry with only a payloadKey is treated as one part that covers it from offset 0. That
    // part has no namespace, and the reference below shows that a missing namespace means warp.
    EXPECT_EQ(single.effectivePayloadParts(), (std::vector<TessellariumWarpPayloadPart>{
                                                  {"devices/device_1/payloads/p1", 0, 10, std::nullopt}}));
    EXPECT_EQ(single.payloadReferences(),
              (std::vector<TessellariumPayloadReference>{
                  {TessellariumPayloadNamespace::warp, "devices/device_1/payloads/p1"}}));
    // An entry with neither parts nor a key has no stored objects.
    EXPECT_TRUE(manifest.entries[0].payloadReferences().empty());

    // With equal offsets the parts must stay in their given order x, y, x, and the repeated x is
    // not merged, so three references remain.
    auto sameOffsets = parts;
    sameOffsets.payloadParts = {
        {"x", 0, 1, std::nullopt}, {"y", 0, 1, std::nullopt}, {"x", 0, 1, std::nullopt}};
    const auto references = sameOffsets.payloadReferences();
    ASSERT_EQ(references.size(), 3u);
    EXPECT_EQ(references[1].key, "y");
}

} // namespace
} // namespace tess

namespace tess {
namespace {

using test::entryAt;
using test::kRoot;
using test::sampleManifest;

// The verification sample: files of at most 100 MiB only (exactly 104,857,600 bytes may be chosen, one
// byte more may not), never folders or links, at most two, and always in ascending order.
TEST(TessellariumWarpManifestSamples, AtMostTwoSmallFilesAreChosenAndSorted)
{
    constexpr std::int64_t MiB = 1 << 20;
    using Kind = TessellariumWarpEntryKind;
    struct Item {
        std::string name;
        Kind kind;
        std::int64_t size;
    };
    // The possible names are all the files that may be chosen, while count is how many one draw
    // must return: two, or fewer when fewer files qualify.
    struct Case {
        const char* name;
        std::vector<Item> items;
        std::vector<std::string> possible;
        std::size_t count;
    };
    // The first case lists its items in descending order, so returning them as found would fail
    // the sorting check. The folder and the link have size 0, so only their kind can rule them
    // out.
    const std::vector<Case> cases = {
        {"two small ones of three",
         {{"z", Kind::file, 200 * MiB}, {"m", Kind::file, 50 * MiB}, {"b", Kind::file, 1024}},
         {"b", "m"},
         2},
        {"the bound itself",
         {{"exact", Kind::file, 104857600}, {"over", Kind::file, 104857601}},
         {"exact"},
         1},
        {"no small file", {{"big", Kind::file, 104857601}, {"dir", Kind::directory, 0}}, {}, 0},
        {"one small file", {{"only", Kind::file, 0}, {"link", Kind::symlink, 0}}, {"only"}, 1},
        {"many small files",
         {{"e", Kind::file, 1}, {"d", Kind::file, 1}, {"c", Kind::file, 1}, {"b", Kind::file, 1}},
         {"b", "c", "d", "e"},
         2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TessellariumWarpManifest manifest = sampleManifest();
        // Drops the sample's own entries, which could otherwise be chosen as well.
        manifest.entries.clear();
        for (const auto& item : c.items)
            manifest.entries.push_back(entryAt(kRoot + "/" + item.name, item.kind, item.size));
        std::set<std::string> possible;
        for (const auto& name : c.possible)
            possible.insert(kRoot + "/" + name);
        // Random, so asked often enough that a wrong choice would show.
        std::set<std::string> seen;
        // If pairs are drawn evenly from four files, a given file is left out of half the draws,
        // so missing it in all 64 has a chance of about 1 in 2^64.
        for (int draw = 0; draw < 64; ++draw) {
            const auto chosen = manifest.randomVerificationSamplePaths();
            // Checked on every draw and fatal, so a wrong count ends the test before the paths are
            // looked at.
            ASSERT_EQ(chosen.size(), c.count);
            EXPECT_TRUE(std::is_sorted(chosen.begin(), chosen.end()));
            // A set drops repeats, so equal sizes mean that no file was chosen twice in one draw.
            EXPECT_EQ(std::set<std::string>(chosen.begin(), chosen.end()).size(), chosen.size());
            for (const auto& path : chosen) {
                EXPECT_TRUE(possible.count(path)) << path;
                seen.insert(path);
            }
        }
        // The check inside the loop rejects files that may not be chosen; this one also demands
        // that each permitted file turned up at least once, which a fixed choice of the first two
        // would fail.
        EXPECT_EQ(seen, possible) << "every small file can be chosen";
    }
}

} // namespace
} // namespace tess
