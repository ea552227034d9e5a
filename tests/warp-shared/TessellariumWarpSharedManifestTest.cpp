/*
 * Pins down what the shared manifest decoder accepts and refuses, and what the encoder writes.
 * manifestJson() builds one valid document, and most tests change a copy of it, serialise it and
 * decode the text. A table of refusals pairs such changes with the exact sentence and coding path
 * expected, so rewording a message or reordering the checks shows up here. Missing keys, wrong
 * types and numbers out of range are tested apart from those rules, by error kind. The last tests
 * cover decoding a single entry and the path and key predicates.
 */
#include "warp-shared/TessellariumWarpSharedManifest.h"
#include "warp-shared/TessellariumWarpSharedManifestCoding.h"

#include "tests/support/Failures.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <functional>
#include <string>

using namespace tess;
using namespace tess::test;

namespace shared_manifest_test {

using Json = nlohmann::json;

// Builds a valid entry whose numbers agree: the two payload parts cover 0 to 60 and 60 to 100, and
// the single extent runs from 0 to 100, matching both sizes. The display name is what follows the
// last slash; for a path without one, npos + 1 wraps to 0 and the whole string is used.
Json entryJson(const std::string& path, const std::string& kind = "file")
{
    return Json{
        {"absolutePath", path},
        {"displayName", path.substr(path.rfind('/') + 1)},
        {"kind", kind},
        {"size", 100},
        {"modificationTimeNanoseconds", 1'700'000'000'000'000'000},
        {"ownerUserID", 501},
        {"ownerGroupID", 20},
        {"posixPermissions", 420},
        {"bsdFlags", 0},
        {"hasModificationTimeMetadata", true},
        {"hasOwnershipMetadata", true},
        {"hasPOSIXPermissionsMetadata", true},
        {"hasBSDFlagsMetadata", true},
        {"hasExtendedAttributesMetadata", true},
        {"hasACLMetadata", true},
        {"extendedAttributes", Json::array({{{"name", "user.tag"}, {"base64Value", "aGVsbG8="}}})},
        {"payloadParts",
         Json::array({{{"key", "warp/ab/cd/part-0"}, {"offset", 0}, {"size", 60}},
                      {{"key", "backup/ef/part-1"}, {"offset", 60}, {"size", 40}, {"namespace", "backup"}}})},
        {"payloadEncoding", "raw"},
        {"storedSize", 100},
        {"sparseExtents", Json::array({{{"logicalOffset", 0}, {"storedOffset", 0}, {"length", 100}}})}};
}

// The valid document that the tests start from. It returns a fresh value on each call, so a change
// made by one case does not reach the next.
Json manifestJson()
{
    Json root = entryJson("/Users/ann/Plans", "directory");
    // The root entry carries no content, so both sizes become 0. The parts and extents have to go
    // as well, since an extent of length 100 would fall outside a file of size 0.
    root["size"] = 0;
    root["storedSize"] = 0;
    root["payloadParts"] = Json::array();
    root["sparseExtents"] = Json::array();
    // The second entry is a hard link to the first. Tests rely on these positions: index 0 is
    // a.txt, index 1 the link and index 2 the folder.
    Json linked = entryJson("/Users/ann/Plans/b.txt");
    linked["hardLinkPrimaryPath"] = "/Users/ann/Plans/a.txt";
    // The inode is the largest unsigned 64-bit value, so reading it through a signed type or a
    // double would lose it.
    linked["hardLinkIdentity"] = {{"deviceID", 16777220u}, {"inode", 18446744073709551615u}};
    return Json{
        {"version", 4},
        {"warpID", "0123456789abcdef0123456789abcdef"},
        {"deviceID", "device-1"},
        {"manifestKey",
         "devices/device-1/manifests/warp_20260102030405_0123456789abcdef0123456789abcdef.json.lzfse"},
        {"originalFolderPath", "/Users/ann/Plans"},
        {"displayName", "Plans"},
        {"createdAt", "2026-01-02T03:04:05Z"},
        {"status", "replaced"},
        {"verificationSampleAbsolutePaths", Json::array({"/Users/ann/Plans/a.txt"})},
        {"rootMetadata", root},
        {"entries", Json::array({entryJson("/Users/ann/Plans/a.txt"), linked,
                                 entryJson("/Users/ann/Plans/sub", "directory")})}};
}

// One row of the refusal table: a change to the valid document and the error it must cause.
struct Refusal {
    // Becomes part of the test's name, so it has to be unique in the table and use only letters,
    // digits and underscores.
    std::string name;
    // Edits the document in place, before it is serialised and decoded.
    std::function<void(Json&)> change;
    // Where the decoder reports the error. For rules that span several keys this is one fixed key,
    // not always the one that was changed.
    std::string codingPath;
    std::string sentence;
};

// GoogleTest finds this by argument-dependent lookup when it prints a parameter, so it has to stay
// in the namespace of Refusal. Without it the parameter would be shown as raw bytes.
void PrintTo(const Refusal& refusal, std::ostream* out)
{
    *out << refusal.name;
}

// Gives no value both when decoding succeeds and when it fails with another type of error, so
// callers check for a value before they read from it.
std::optional<TessellariumWarpSharedDecodingError> decodingFailure(const Json& document)
{
    return errorOf<TessellariumWarpSharedDecodingError>(
        failureOf([&] { decodeWarpSharedManifest(document.dump()); }));
}

TEST(TessellariumWarpSharedManifestTest, AManifestDecodesWithEveryFieldAndEncodesToTheSameRecord)
{
    auto document = manifestJson();
    document["uploadedAt"] = "2026-01-02T04:00:00Z";
    // An explicit null reads as absent for this optional key, and the key is then left out on
    // writing, as checked below.
    document["failureDescription"] = nullptr;
    document["entries"][0]["contentChecksumSHA256"] = std::string(64, 'A');
    document["entries"][0]["aclText"] = "!#acl 1";
    document["entries"][0]["multipartPartCount"] = 2;
    const auto manifest = decodeWarpSharedManifest(document.dump());

    EXPECT_EQ(manifest.warpID, "0123456789abcdef0123456789abcdef");
    EXPECT_EQ(manifest.status, TessellariumWarpSharedStatus::replaced);
    EXPECT_TRUE(manifest.uploadedAt.has_value());
    EXPECT_FALSE(manifest.replacedAt.has_value());
    EXPECT_FALSE(manifest.failureDescription.has_value());
    // Despite the field names, verificationSampleRelativePaths and an entry's relativePath hold
    // absolute paths. They are read from the JSON keys that say "Absolute".
    EXPECT_EQ(manifest.verificationSampleRelativePaths, std::vector<std::string>{"/Users/ann/Plans/a.txt"});
    ASSERT_EQ(manifest.entries.size(), 3u);
    EXPECT_EQ(manifest.entries[0].relativePath, "/Users/ann/Plans/a.txt");
    // The namespace is optional for each part: the first part has none and must stay without one,
    // not take over that of its neighbour.
    EXPECT_EQ(manifest.entries[0].payloadParts[1].payloadNamespace, std::optional<std::string>("backup"));
    EXPECT_FALSE(manifest.entries[0].payloadParts[0].payloadNamespace.has_value());
    EXPECT_EQ(manifest.entries[1].hardLinkIdentity->inode, 18446744073709551615u);
    EXPECT_EQ(manifest.entries[2].kind, TessellariumWarpSharedEntryKind::directory);

    const auto encoded = encodeWarpSharedManifest(manifest);
    // Compares the records and not the texts, because the encoder leaves out absent values and
    // lays out the JSON in its own way.
    EXPECT_EQ(decodeWarpSharedManifest(encoded), manifest);
    const auto written = Json::parse(encoded);
    // Other readers find the samples under this key only, so the encoder must not use the name of
    // the C++ field.
    EXPECT_TRUE(written.contains("verificationSampleAbsolutePaths"));
    EXPECT_FALSE(written.contains("verificationSampleRelativePaths"));
    EXPECT_FALSE(written.contains("replacedAt"));
    EXPECT_FALSE(written.contains("failureDescription"));
    EXPECT_EQ(written["entries"][0]["absolutePath"], "/Users/ann/Plans/a.txt");
    EXPECT_EQ(written["uploadedAt"], "2026-01-02T04:00:00Z");
    // The search text starts with a line break and two spaces, which compact JSON would not
    // contain. The next check relies on "createdAt" sorting before "deviceID".
    EXPECT_NE(encoded.find("\n  \"createdAt\""), std::string::npos) << "pretty-printed with sorted keys";
    EXPECT_LT(encoded.find("\"createdAt\""), encoded.find("\"deviceID\""));
}

TEST(TessellariumWarpSharedManifestTest, BoundaryCasesThatTheRulesAccept)
{
    auto document = manifestJson();
    // Exactly 64 hex digits, with upper and lower case mixed.
    document["entries"][0]["contentChecksumSHA256"] =
        "0123456789ABCDEFabcdef0123456789ABCDEFabcdef0123456789ABCDEFabcd";
    document["entries"][0]["payloadKey"] = "a/b/c/d";
    // Both ends land exactly on their limits: 40 + 60 = 100 is the size, and 90 + 60 = 150 is the
    // stored size set below. An extent may end at the limit but not beyond it.
    document["entries"][0]["sparseExtents"] =
        Json::array({{{"logicalOffset", 40}, {"storedOffset", 90}, {"length", 60}}});
    document["entries"][0]["storedSize"] = 150;
    // An entry may have the path of the root folder itself: inside the root includes being equal
    // to it.
    document["entries"].push_back(entryJson("/Users/ann/Plans"));
    document["entries"].back()["kind"] = "directory";
    // Null stands for absent here too. The hard link keeps its primary path, so that path is valid
    // without an identity.
    document["entries"][1]["hardLinkIdentity"] = nullptr;
    document["entries"][1]["uploadStrategy"] = nullptr;
    // The part is 60 bytes long, so its end is exactly the largest signed 64-bit value. One more
    // would overflow, which the row "overflowingPart" covers.
    document["entries"][0]["payloadParts"][0]["offset"] = std::numeric_limits<std::int64_t>::max() - 60;
    document["verificationSampleAbsolutePaths"] = Json::array();
    const auto manifest = decodeWarpSharedManifest(document.dump());
    EXPECT_EQ(manifest.entries.size(), 4u);
    EXPECT_FALSE(manifest.entries[1].hardLinkIdentity.has_value());

    // Neither entries nor samples are required, but both keys must be present as arrays. The
    // samples are cleared along with the entries.
    auto empty = manifestJson();
    empty["entries"] = Json::array();
    empty["verificationSampleAbsolutePaths"] = Json::array();
    EXPECT_TRUE(decodeWarpSharedManifest(empty.dump()).entries.empty());
}

// Runs one test for each row of refusals(), so a failure names the rule that broke and the other
// rows still run.
class TessellariumWarpSharedManifestRefusalTest : public testing::TestWithParam<Refusal> {};

TEST_P(TessellariumWarpSharedManifestRefusalTest, IsRefusedWithItsSentenceAtItsKey)
{
    auto document = manifestJson();
    GetParam().change(document);
    const auto failure = decodingFailure(document);
    // Stops here when there is no decoding error, because the lines below dereference the result.
    ASSERT_TRUE(failure.has_value()) << "the manifest decoded";
    EXPECT_EQ(failure->description(), GetParam().sentence);
    EXPECT_EQ(failure->codingPath(), GetParam().codingPath);
}

// The exact texts the decoder has to report. Several rules share a sentence, so the coding path is
// compared as well.
const std::string kVersion = "Unsupported shared Zira manifest version.";
// Covers the two identifiers, the manifest key and the original path as one check. A fault in any
// of the four is reported at "originalFolderPath".
const std::string kIdentity = "Shared Zira identity, object key, or original path is unsafe.";
const std::string kPath = "Shared Zira entries require canonical absolute paths.";
const std::string kSize = "Shared Zira entry sizes cannot be negative.";
const std::string kStored = "Shared Zira stored sizes cannot be negative.";
const std::string kChecksum = "Shared Zira checksums must be SHA-256 hex values.";
// Covers the six metadata flags as well as attribute names, duplicate names and base64 values, all
// of them reported at "extendedAttributes".
const std::string kMetadata = "Shared Zira entries require complete current metadata.";
const std::string kHardLinkPath = "Shared Zira hard-link paths must be canonical absolute paths.";
const std::string kParts = "Shared Zira payload parts contain an unsafe range or object key.";
const std::string kPayloadKey = "Shared Zira payload keys must be safe relative object keys.";
// An extent is measured twice: its logical end against the size and its stored end against the
// stored size.
const std::string kExtents = "Shared Zira sparse extents fall outside the stored file range.";
// Reported at "entries", whether the fault lies in the root metadata path, in an entry or in a
// sample.
const std::string kOwnership = "Shared Zira manifest dates or original-path ownership are inconsistent.";
// The primary path has to belong to another listed entry. The root folder is not enough, since it
// appears only in rootMetadata here.
const std::string kHardLinks = "Shared Zira hard-link references must remain inside the manifest.";

// Returns a change that sets one key of the first entry, adding the key if it is not there. The
// lambda captures copies because it runs long after the arguments are gone.
std::function<void(Json&)> onEntry(const std::string& key, Json value)
{
    return [key, value](Json& document) { document["entries"][0][key] = value; };
}

// Each row starts from manifestJson(). With size and stored size at 100, an extent of length 100
// starting at 1 ends at 101 and is refused on either side. A part of size 60 at the largest 64-bit
// value minus 59 would end one past that value, so the end has to be checked without overflowing.
// "/Users/ann/Plans2/a.txt" shares the text of the root path but not its last component, so a bare
// prefix test would let it in. Rows with two faults fix the order of the checks.
std::vector<Refusal> refusals()
{
    std::vector<Refusal> table = {
        // The version is looked at before anything else: the damaged identity does not matter.
        {"version3", [](Json& d) { d["version"] = 3; d["warpID"] = ""; }, "version", kVersion},
        {"version5", [](Json& d) { d["version"] = 5; d["entries"] = 7; }, "version", kVersion},
        {"emptyWarpID", [](Json& d) { d["warpID"] = ""; }, "originalFolderPath", kIdentity},
        {"emptyDeviceID", [](Json& d) { d["deviceID"] = ""; }, "originalFolderPath", kIdentity},
        {"relativeOriginal", [](Json& d) { d["originalFolderPath"] = "Users/ann/Plans"; }, "originalFolderPath", kIdentity},
        {"dotDotOriginal", [](Json& d) { d["originalFolderPath"] = "/Users/ann/../Plans"; }, "originalFolderPath", kIdentity},
        {"emptyManifestKey", [](Json& d) { d["manifestKey"] = ""; }, "originalFolderPath", kIdentity},
        {"absoluteManifestKey", [](Json& d) { d["manifestKey"] = "/devices/x"; }, "originalFolderPath", kIdentity},
        {"doubleSlashManifestKey", [](Json& d) { d["manifestKey"] = "devices//x"; }, "originalFolderPath", kIdentity},
        {"dotDotManifestKey", [](Json& d) { d["manifestKey"] = "devices/../x"; }, "originalFolderPath", kIdentity},
        {"trailingSlashManifestKey", [](Json& d) { d["manifestKey"] = "devices/x/"; }, "originalFolderPath", kIdentity},
        {"nulManifestKey", [](Json& d) { d["manifestKey"] = std::string("devices/x\0y", 11); }, "originalFolderPath", kIdentity},
        {"entryDotComponent", onEntry("absolutePath", "/Users/ann/Plans/./a.txt"), "entries[0].absolutePath", kPath},
        {"entryTrailingSlash", onEntry("absolutePath", "/Users/ann/Plans/a.txt/"), "entries[0].absolutePath", kPath},
        {"entryRelative", onEntry("absolutePath", "Users/ann/Plans/a.txt"), "entries[0].absolutePath", kPath},
        {"entryDotDot", onEntry("absolutePath", "/Users/ann/Plans/../../etc/passwd"), "entries[0].absolutePath", kPath},
        {"entryNul", onEntry("absolutePath", std::string("/Users/ann/Plans/a\0b", 20)), "entries[0].absolutePath", kPath},
        {"rootDoubleSlash", [](Json& d) { d["rootMetadata"]["absolutePath"] = "/Users//ann/Plans"; }, "rootMetadata.absolutePath", kPath},
        // The path is tested before the size, the size before the other keys are read.
        {"pathBeforeSize", [](Json& d) { d["entries"][0]["absolutePath"] = "a"; d["entries"][0]["size"] = -1; }, "entries[0].absolutePath", kPath},
        {"negativeSize", [](Json& d) { d["entries"][0]["size"] = -1; d["entries"][0].erase("kind"); }, "entries[0].size", kSize},
        {"negativeStoredSize", onEntry("storedSize", -5), "entries[0].storedSize", kStored},
        {"checksum63", onEntry("contentChecksumSHA256", std::string(63, 'a')), "entries[0].contentChecksumSHA256", kChecksum},
        {"checksum65", onEntry("contentChecksumSHA256", std::string(65, 'a')), "entries[0].contentChecksumSHA256", kChecksum},
        {"checksumLetterG", onEntry("contentChecksumSHA256", std::string(63, 'a') + "g"), "entries[0].contentChecksumSHA256", kChecksum},
        {"checksumPrefix", onEntry("contentChecksumSHA256", "0x" + std::string(62, 'a')), "entries[0].contentChecksumSHA256", kChecksum},
        {"emptyAttributeName", onEntry("extendedAttributes", Json::array({{{"name", ""}, {"base64Value", ""}}})), "entries[0].extendedAttributes", kMetadata},
        {"nulAttributeName", onEntry("extendedAttributes", Json::array({{{"name", std::string("a\0b", 3)}, {"base64Value", ""}}})), "entries[0].extendedAttributes", kMetadata},
        {"duplicateAttribute", onEntry("extendedAttributes", Json::array({{{"name", "a"}, {"base64Value", ""}}, {{"name", "a"}, {"base64Value", "YQ=="}}})), "entries[0].extendedAttributes", kMetadata},
        {"badBase64", onEntry("extendedAttributes", Json::array({{{"name", "a"}, {"base64Value", "aGVs\nbG8="}}})), "entries[0].extendedAttributes", kMetadata},
        {"rootIncompleteMetadata", [](Json& d) { d["rootMetadata"]["hasACLMetadata"] = false; }, "rootMetadata.extendedAttributes", kMetadata},
        {"relativeHardLinkPath", onEntry("hardLinkPrimaryPath", "Plans/a.txt"), "entries[0].hardLinkPrimaryPath", kHardLinkPath},
        {"negativePartOffset", [](Json& d) { d["entries"][0]["payloadParts"][0]["offset"] = -1; }, "entries[0].payloadParts", kParts},
        {"negativePartSize", [](Json& d) { d["entries"][0]["payloadParts"][0]["size"] = -1; }, "entries[0].payloadParts", kParts},
        {"overflowingPart", [](Json& d) { d["entries"][0]["payloadParts"][0]["offset"] = std::numeric_limits<std::int64_t>::max() - 59; }, "entries[0].payloadParts", kParts},
        {"partKeyDotDot", [](Json& d) { d["entries"][0]["payloadParts"][0]["key"] = "warp/../x"; }, "entries[0].payloadParts", kParts},
        {"partKeyDot", [](Json& d) { d["entries"][0]["payloadParts"][0]["key"] = "./x"; }, "entries[0].payloadParts", kParts},
        {"partKeyLeadingSlash", [](Json& d) { d["entries"][0]["payloadParts"][0]["key"] = "/x"; }, "entries[0].payloadParts", kParts},
        {"partKeyEmpty", [](Json& d) { d["entries"][0]["payloadParts"][0]["key"] = ""; }, "entries[0].payloadParts", kParts},
        {"payloadKeyDoubleSlash", onEntry("payloadKey", "a//b"), "entries[0].payloadKey", kPayloadKey},
        {"payloadKeyEmpty", onEntry("payloadKey", ""), "entries[0].payloadKey", kPayloadKey},
        {"extentPastSize", onEntry("sparseExtents", Json::array({{{"logicalOffset", 1}, {"storedOffset", 0}, {"length", 100}}})), "entries[0].sparseExtents", kExtents},
        {"extentPastStoredSize", onEntry("sparseExtents", Json::array({{{"logicalOffset", 0}, {"storedOffset", 1}, {"length", 100}}})), "entries[0].sparseExtents", kExtents},
        {"negativeExtent", onEntry("sparseExtents", Json::array({{{"logicalOffset", 0}, {"storedOffset", 0}, {"length", -1}}})), "entries[0].sparseExtents", kExtents},
        {"rootWithTrailingSlash", [](Json& d) { d["rootMetadata"]["absolutePath"] = "/Users/ann"; }, "entries", kOwnership},
        {"duplicateEntries", [](Json& d) { d["entries"].push_back(entryJson("/Users/ann/Plans/a.txt")); }, "entries", kOwnership},
        {"duplicateSamples", [](Json& d) { d["verificationSampleAbsolutePaths"] = Json::array({"/Users/ann/Plans/a.txt", "/Users/ann/Plans/a.txt"}); }, "entries", kOwnership},
        {"siblingEntry", [](Json& d) { d["entries"].push_back(entryJson("/Users/ann/Plans2/a.txt")); }, "entries", kOwnership},
        {"entryOutsideRoot", [](Json& d) { d["entries"].push_back(entryJson("/etc/passwd")); }, "entries", kOwnership},
        {"sampleOutsideRoot", [](Json& d) { d["verificationSampleAbsolutePaths"] = Json::array({"/Users/ann/Other"}); }, "entries", kOwnership},
        {"sampleWithDotDot", [](Json& d) { d["verificationSampleAbsolutePaths"] = Json::array({"/Users/ann/Plans/../Other"}); }, "entries", kOwnership},
        {"sampleRelative", [](Json& d) { d["verificationSampleAbsolutePaths"] = Json::array({"a.txt"}); }, "entries", kOwnership},
        {"hardLinkToItself", [](Json& d) { d["entries"][1]["hardLinkPrimaryPath"] = "/Users/ann/Plans/b.txt"; }, "entries", kHardLinks},
        {"hardLinkToNothing", [](Json& d) { d["entries"][1]["hardLinkPrimaryPath"] = "/Users/ann/Plans/z.txt"; }, "entries", kHardLinks},
        {"hardLinkToRoot", [](Json& d) { d["entries"][1]["hardLinkPrimaryPath"] = "/Users/ann/Plans"; }, "entries", kHardLinks},
    };
    // Each flag is cleared alone, so a check that forgot one of the six would fail exactly that
    // row. The names come out as "incomplete_hasACLMetadata" and so on.
    for (const char* flag :
         {"hasModificationTimeMetadata", "hasOwnershipMetadata", "hasPOSIXPermissionsMetadata",
          "hasBSDFlagsMetadata", "hasExtendedAttributesMetadata", "hasACLMetadata"})
        table.push_back({std::string("incomplete_") + flag, onEntry(flag, false),
                         "entries[0].extendedAttributes", kMetadata});
    return table;
}

// Without the lambda the tests would be numbered, and their names would shift whenever a row is
// inserted.
INSTANTIATE_TEST_SUITE_P(Rules, TessellariumWarpSharedManifestRefusalTest, testing::ValuesIn(refusals()),
                         [](const testing::TestParamInfo<Refusal>& info) { return info.param.name; });

TEST(TessellariumWarpSharedManifestTest, MissingKeysWrongTypesAndOversizeNumbersFailAsOrdinaryDecodingErrors)
{
    using Kind = TessellariumWarpSharedDecodingError::Kind;
    // The numbers are the first values beyond their types: 4294967296 is 2^32, 65536 is 2^16 and
    // 9223372036854775808 is 2^63. They must be refused and not wrapped, which would turn the
    // owner into 0. A value of the right JSON type with unacceptable content, such as "Replaced"
    // or a date with a fraction, is dataCorrupted, while a number that does not fit counts as
    // typeMismatch.
    const std::vector<std::tuple<std::function<void(Json&)>, Kind, std::string>> cases = {
        {[](Json& d) {
             // The entry still has its path, but under the name of the C++ field, which the
             // decoder must not accept as a substitute.
             d["entries"][0].erase("absolutePath");
             d["entries"][0]["relativePath"] = "/Users/ann/Plans/a.txt";
         },
         Kind::keyNotFound, "entries[0].absolutePath"},
        {[](Json& d) {
             // The same exchange for the samples; the missing key is reported without mention of
             // the one that was added.
             d.erase("verificationSampleAbsolutePaths");
             d["verificationSampleRelativePaths"] = Json::array();
         },
         Kind::keyNotFound, "verificationSampleAbsolutePaths"},
        {[](Json& d) { d["displayName"] = nullptr; }, Kind::valueNotFound, "displayName"},
        {[](Json& d) { d["createdAt"] = "2026-01-02T03:04:05.5Z"; }, Kind::dataCorrupted, "createdAt"},
        {[](Json& d) { d["status"] = "Replaced"; }, Kind::dataCorrupted, "status"},
        {[](Json& d) { d["entries"][0]["kind"] = "socket"; }, Kind::dataCorrupted, "entries[0].kind"},
        {[](Json& d) { d["entries"][0]["payloadParts"][1]["namespace"] = "Backup"; }, Kind::dataCorrupted,
         "entries[0].payloadParts[1].namespace"},
        {[](Json& d) { d["entries"][0]["ownerUserID"] = 4294967296u; }, Kind::typeMismatch,
         "entries[0].ownerUserID"},
        {[](Json& d) { d["entries"][0]["posixPermissions"] = 65536; }, Kind::typeMismatch,
         "entries[0].posixPermissions"},
        {[](Json& d) { d["entries"][0]["size"] = 9223372036854775808u; }, Kind::typeMismatch,
         "entries[0].size"},
        {[](Json& d) { d["entries"][0]["size"] = 1.5; }, Kind::typeMismatch, "entries[0].size"},
        {[](Json& d) { d["entries"] = Json::object(); }, Kind::typeMismatch, "entries"},
        {[](Json& d) { d["version"] = "4"; }, Kind::typeMismatch, "version"},
    };
    // The cases have no names, so the index goes into each message to identify the row.
    for (std::size_t i = 0; i < cases.size(); ++i) {
        auto document = manifestJson();
        std::get<0>(cases[i])(document);
        const auto failure = decodingFailure(document);
        ASSERT_TRUE(failure.has_value()) << "case " << i;
        EXPECT_EQ(failure->kind(), std::get<1>(cases[i])) << "case " << i;
        EXPECT_EQ(failure->codingPath(), std::get<2>(cases[i])) << "case " << i;
    }
    // Text that is not JSON is dataCorrupted, whereas valid JSON of the wrong shape, such as the
    // array below, is a typeMismatch.
    EXPECT_EQ(errorOf<TessellariumWarpSharedDecodingError>(failureOf([] {
                  decodeWarpSharedManifest("{\"version\": 4");
              }))->kind(),
              Kind::dataCorrupted);
    EXPECT_EQ(errorOf<TessellariumWarpSharedDecodingError>(failureOf([] {
                  decodeWarpSharedManifest("[4]");
              }))->kind(),
              Kind::typeMismatch);
}

TEST(TessellariumWarpSharedManifestTest, OneEntryDecodesOnItsOwnWithTheSameRules)
{
    // The entry is decoded outside a manifest, so rules that compare entries with each other or
    // with the root play no part here.
    const auto entry = decodeWarpSharedEntry(entryJson("/Users/ann/Plans/a.txt").dump());
    EXPECT_EQ(entry.relativePath, "/Users/ann/Plans/a.txt");
    EXPECT_EQ(entry.extendedAttributes,
              (std::vector<TessellariumWarpSharedExtendedAttribute>{{"user.tag", "aGVsbG8="}}));
    EXPECT_EQ(entry.sparseExtents, (std::vector<TessellariumWarpSharedSparseExtent>{{0, 0, 100}}));

    // The coding path starts at the decoded document: the same fault that is reported at
    // "entries[0].size" within a manifest is just "size" here.
    auto negative = entryJson("/Users/ann/Plans/a.txt");
    negative["size"] = -3;
    const auto failure = errorOf<TessellariumWarpSharedDecodingError>(
        failureOf([&] { decodeWarpSharedEntry(negative.dump()); }));
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->description(), "Shared Zira entry sizes cannot be negative.");
    EXPECT_EQ(failure->codingPath(), "size");
}

TEST(TessellariumWarpSharedManifestTest, TheSafeKeyAndCanonicalPathTestsFollowTheirRules)
{
    // Only components that are exactly "." or ".." are refused. Names that merely begin or end
    // with dots, such as "..a", "b." and ".b", are ordinary.
    for (const char* key : {"a", "a/b/c/d", "devices/x/manifests/warp_1_2.json.lzfse", "..a/b.", "a/.b"})
        EXPECT_TRUE(isSafeRelativeObjectKey(key)) << key;
    // A slash at the start, at the end or next to another slash leaves an empty component, and the
    // empty key is refused as well.
    for (const char* key : {"", "/a", "a/", "a//b", ".", "..", "a/./b", "a/../b", "./a"})
        EXPECT_FALSE(isSafeRelativeObjectKey(key)) << key;
    // The root "/" is canonical although it ends in a slash; for longer paths a trailing slash is
    // refused.
    for (const char* path : {"/", "/a", "/a/b c/.d"})
        EXPECT_TRUE(isCanonicalAbsoluteWarpPath(path)) << path;
    for (const char* path : {"", "a", "/a/", "//a", "/a/./b", "/a/../b", "/a/.."})
        EXPECT_FALSE(isCanonicalAbsoluteWarpPath(path)) << path;
    // The first argument is the path and the second the folder. The match has to end at a
    // component boundary, so "/a2" is not inside "/a". The folder "/" needs its own care, because
    // adding a slash to it would give "//", which is no prefix of "/a".
    EXPECT_TRUE(isWarpPathInsideOrEqual("/a/b", "/a"));
    EXPECT_TRUE(isWarpPathInsideOrEqual("/a", "/a"));
    EXPECT_TRUE(isWarpPathInsideOrEqual("/a", "/"));
    EXPECT_FALSE(isWarpPathInsideOrEqual("/a2", "/a"));
    EXPECT_FALSE(isWarpPathInsideOrEqual("/", "/a"));
}

} // namespace shared_manifest_test
