/*
 * Pins down the manifest format of a document backup and the rules for its snapshot summaries and
 * failure records. The manifest tests start from one valid sample, turn it into JSON, change a
 * single thing and compare the decoder's outcome, so the sample must satisfy every rule itself.
 * Other tests cover the identifier format, the choice of entries to restore, the list of summaries
 * after publishing and the JSON of failure records. Times are fixed values or offsets from one, so
 * results don't depend on when the tests run.
 */
#include "common-documents/TessellariumCommonDocumentsBackupRecords.h"
#include "core/BackupEngineError.h"
#include "engine/model/EngineJSON.h"
#include "engine/retention/BackupEngineRetentionPolicy.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <ctime>
#include <functional>
#include <regex>

using namespace tess;
using Json = nlohmann::json;

namespace manifest_test {

// Builds an entry the decoder accepts: a payload name of the required form, all metadata flags set
// and a non-blank identity. The optional times and the ACL stay unset, which matters for the key
// counts checked later.
TessellariumCommonDocumentsBackupEntry entryAt(std::string path, std::uint64_t size)
{
    TessellariumCommonDocumentsBackupEntry e;
    e.absolutePath = std::move(path);
    e.payloadKey = "payload_v4_" + std::string(64, 'a') + ".tsicloudpayload";
    e.size = size;
    // Nanosecond values of this size exceed 2^53, so passing them through a double would lose
    // digits and break the round trip comparison.
    e.modificationTimeNanoseconds = 1'700'000'000'123'456'789;
    e.ownerUserID = 501;
    e.ownerGroupID = 20;
    e.posixPermissions = 0644;
    e.hasModificationTimeMetadata = e.hasOwnershipMetadata = e.hasPOSIXPermissionsMetadata = true;
    e.hasBSDFlagsMetadata = e.hasExtendedAttributesMetadata = e.hasACLMetadata = true;
    // Joins path, type, size and modification time with bars. For the report it gives
    // "/home/a/Documents/report.pdf|file|10|1700000000123456789|nil|nil". The time is repeated as
    // text, so a change to the field above needs the same change here.
    e.contentIdentity = e.absolutePath + "|file|" + std::to_string(size) + "|1700000000123456789|nil|nil";
    return e;
}

// The valid starting point for the damage cases. Its parts depend on each other: both paths lie
// inside the two roots, 10 + 32 bytes make the total of 42, and two entries make the file count.
// Changing one without the others makes every case fail with the wrong sentence.
TessellariumCommonDocumentsBackupManifest sampleManifest()
{
    TessellariumCommonDocumentsBackupManifest m;
    m.snapshotID = "icloud_snapshot_2024-03-05_141502_007_3f9a2c1b";
    m.displayName = "2024-03-05-141502";
    // These seconds since the epoch are 14:15:02 UTC on 5 March 2024, the text the encoding test
    // expects for createdAt.
    m.createdAt = std::chrono::system_clock::time_point(std::chrono::seconds(1709648102));
    m.sourceName = "Common Documents";
    m.sourceRootPaths = {"/home/a/Documents", "/home/a/Desktop"};
    auto first = entryAt("/home/a/Documents/report.pdf", 10);
    // Only the first entry gets the three optional fields, birth time, status change time and ACL.
    // The second leaves them out, so both forms are encoded.
    first.birthTimeNanoseconds = 1'600'000'000'000'000'001;
    first.statusChangeTimeNanoseconds = 1'700'000'000'000'000'002;
    first.aclText = "user::rw-\nuser:1000:r--\ngroup::r--\nmask::r--\nother::r--";
    // The second attribute has an empty value, which is allowed; an empty name is not.
    first.extendedAttributes = {{"user.tag", "cmVk"}, {"user.empty", ""}};
    m.entries = {first, entryAt("/home/a/Desktop/notes.txt", 32)};
    m.totalLogicalBytes = 42;
    m.fileCount = 2;
    return m;
}

std::vector<std::uint8_t> bytesOf(const std::string& text)
{
    return {text.begin(), text.end()};
}

// Parses a new copy on each call, so damage done for one case can't leak into the next.
Json sampleJSON()
{
    return Json::parse(encodeCommonDocumentsManifestJSON(sampleManifest()));
}

// Decodes and answers the failure as "<coding path>: <sentence>", or "decoded".
std::string outcomeOf(const Json& json)
{
    // Only decoding errors become text. Another exception type passes through and fails the
    // calling test, so a rule that throws the wrong type is noticed.
    try {
        decodeCommonDocumentsManifestJSON(bytesOf(json.dump()));
        return "decoded";
    } catch (const engine::EngineDecodingError& e) {
        return e.codingPath() + ": " + e.description();
    }
}

} // namespace manifest_test

using namespace manifest_test;

// Checks the encoded shape and the way back. The counts catch a field that was added or renamed on
// one side only.
TEST(CommonDocumentsManifest, EncodesEveryKeyAndDecodesToAnEqualManifest)
{
    const auto manifest = sampleManifest();
    const std::string text = encodeCommonDocumentsManifestJSON(manifest);
    const Json json = Json::parse(text);
    // Eight keys come from fields the sample sets; the ninth is the version.
    EXPECT_EQ(json.size(), 9u);
    EXPECT_EQ(json["createdAt"], "2024-03-05T14:15:02Z");
    // 20 keys with the three optional fields present, 17 for the second entry without them.
    EXPECT_EQ(json["entries"][0].size(), 20u);
    // Absent optional fields are omitted.
    EXPECT_EQ(json["entries"][1].size(), 17u);
    EXPECT_FALSE(json["entries"][1].contains("aclText"));
    // Pretty-printed with sorted keys.
    EXPECT_NE(text.find('\n'), std::string::npos);
    EXPECT_LT(text.find("\"createdAt\""), text.find("\"displayName\""));
    EXPECT_EQ(decodeCommonDocumentsManifestJSON(bytesOf(text)), manifest);
}

// Compares the coding path and the sentence together, so a rule that fires at the wrong key fails
// as well. Where several rules are broken at once, the expected text also fixes which one is
// reported first.
TEST(CommonDocumentsManifest, EveryRuleRefusesWithItsSentenceAtItsKeyInReadingOrder)
{
    struct Case {
        const char* name;
        std::function<void(Json&)> damage;
        std::string expected;
    };
    // The explicit reference return type matters: without it the lambda would return a copy and
    // the damage would be lost. The cases capture this helper by reference, so it has to live as
    // long as they do.
    const auto entry0 = [](Json& j) -> Json& { return j["entries"][0]; };
    // Some cases break more than one rule on purpose. Version 3 with nothing else must fail on the
    // version, not on a missing key. Copying entry 0 over entry 1 also makes the sizes add up to
    // 20 instead of 42, yet the duplicate path is reported. Rules about a single entry name its
    // index; rules across entries report plain "entries". A retired key is refused even when its
    // value is null, and "/home/a/DocumentsOld" isn't inside "/home/a/Documents" although it
    // starts with the same text.
    const std::vector<Case> cases = {
        {"version 3, everything else missing", [](Json& j) { j = Json{{"version", 3}}; },
         "version: Unsupported Common Documents manifest version."},
        {"version 5", [](Json& j) { j["version"] = 5; }, "version: Unsupported Common Documents manifest version."},
        {"version missing", [](Json& j) { j.erase("version"); }, "version: The required key version is missing."},
        {"empty identifier", [](Json& j) { j["snapshotID"] = ""; },
         "snapshotID: Common Documents snapshot identifiers must be storage-safe."},
        {"identifier with a dot", [](Json& j) { j["snapshotID"] = "a.b"; },
         "snapshotID: Common Documents snapshot identifiers must be storage-safe."},
        {"identifier with a slash", [](Json& j) { j["snapshotID"] = "a/b"; },
         "snapshotID: Common Documents snapshot identifiers must be storage-safe."},
        {"identifier with a space", [](Json& j) { j["snapshotID"] = "a b"; },
         "snapshotID: Common Documents snapshot identifiers must be storage-safe."},
        {"identifier with a non-ASCII letter", [](Json& j) { j["snapshotID"] = "caf\u00e9"; },
         "snapshotID: Common Documents snapshot identifiers must be storage-safe."},
        {"root with a trailing slash", [](Json& j) { j["sourceRootPaths"][0] = "/home/a/Documents/"; },
         "sourceRootPaths: Common Documents source roots must be unique canonical absolute paths."},
        {"relative root", [](Json& j) { j["sourceRootPaths"][0] = "home/a"; },
         "sourceRootPaths: Common Documents source roots must be unique canonical absolute paths."},
        {"root with a dot component", [](Json& j) { j["sourceRootPaths"][0] = "/home/a/./b"; },
         "sourceRootPaths: Common Documents source roots must be unique canonical absolute paths."},
        {"duplicated root", [](Json& j) { j["sourceRootPaths"][1] = "/home/a/Documents"; },
         "sourceRootPaths: Common Documents source roots must be unique canonical absolute paths."},
        {"relative entry path", [&](Json& j) { entry0(j)["absolutePath"] = "home/a/Documents/x.pdf"; },
         "entries[0].absolutePath: Common Documents entries require canonical absolute source paths."},
        {"payload key with a parent folder", [&](Json& j) { entry0(j)["payloadKey"] = "../payload_v4_a.tsicloudpayload"; },
         "entries[0].payloadKey: Common Documents payload keys must be safe storage-directory filenames."},
        {"payload key with the wrong extension", [&](Json& j) { entry0(j)["payloadKey"] = "payload_v4_a.tsicloud"; },
         "entries[0].payloadKey: Common Documents payload keys must be safe storage-directory filenames."},
        {"payload key without v4_", [&](Json& j) { entry0(j)["payloadKey"] = "payload_a.tsicloudpayload"; },
         "entries[0].payloadKey: Common Documents payload keys must be safe storage-directory filenames."},
        {"retired sha256Hex", [&](Json& j) { entry0(j)["sha256Hex"] = "00"; },
         "entries[0].contentIdentity: Common Documents entries contain retired identity fields."},
        {"retired creationDate, null", [&](Json& j) { entry0(j)["creationDate"] = nullptr; },
         "entries[0].contentIdentity: Common Documents entries contain retired identity fields."},
        {"a directory entry", [&](Json& j) { entry0(j)["kind"] = "directory"; },
         "entries[0].kind: Common Documents manifests contain regular files only."},
        {"blank content identity", [&](Json& j) { entry0(j)["contentIdentity"] = " \n"; },
         "entries[0].contentIdentity: Current Common Documents entries require cheap content identity and "
         "encrypted payload storage."},
        {"repeated attribute name", [&](Json& j) { entry0(j)["extendedAttributes"][1]["name"] = "user.tag"; },
         "entries[0].extendedAttributes: Common Documents extended attributes must have unique safe names and valid "
         "Base64 values."},
        {"empty attribute name", [&](Json& j) { entry0(j)["extendedAttributes"][1]["name"] = ""; },
         "entries[0].extendedAttributes: Common Documents extended attributes must have unique safe names and valid "
         "Base64 values."},
        {"attribute name with NUL", [&](Json& j) { entry0(j)["extendedAttributes"][1]["name"] = std::string("a\0b", 3); },
         "entries[0].extendedAttributes: Common Documents extended attributes must have unique safe names and valid "
         "Base64 values."},
        {"attribute value outside Base64", [&](Json& j) { entry0(j)["extendedAttributes"][0]["base64Value"] = "c*Vk"; },
         "entries[0].extendedAttributes: Common Documents extended attributes must have unique safe names and valid "
         "Base64 values."},
        {"attribute value with a line break", [&](Json& j) { entry0(j)["extendedAttributes"][0]["base64Value"] = "cm\nVk"; },
         "entries[0].extendedAttributes: Common Documents extended attributes must have unique safe names and valid "
         "Base64 values."},
        {"two entries at one path", [](Json& j) { j["entries"][1] = j["entries"][0]; },
         "entries: Common Documents manifests cannot contain duplicate source paths."},
        {"an entry beside its root", [&](Json& j) { entry0(j)["absolutePath"] = "/home/a/DocumentsOld/x.pdf"; },
         "entries: Common Documents entries must remain inside one of the recorded source roots."},
        {"an ACL not captured", [&](Json& j) { entry0(j)["hasACLMetadata"] = false; },
         "entries: Current Common Documents manifests require complete filesystem metadata."},
        {"sizes that overflow, total missing",
         [&](Json& j) {
             // The largest 64-bit value plus the 32 bytes of the second entry no longer fits, so a
             // plain sum would wrap around to 31.
             entry0(j)["size"] = std::numeric_limits<std::uint64_t>::max();
             // With the total missing too, the overflow must still be the reported problem, so the
             // sizes are added up before the absence of this key is complained about.
             j.erase("totalLogicalBytes");
         },
         "totalLogicalBytes: Common Documents logical byte totals overflow UInt64."},
        {"a wrong total", [](Json& j) { j["totalLogicalBytes"] = 41; },
         "totalLogicalBytes: Common Documents logical byte totals do not match their entries."},
        {"a wrong count", [](Json& j) { j["fileCount"] = 3; },
         "fileCount: Common Documents file counts do not match their entries."},
    };
    for (const auto& c : cases) {
        // Every case starts from an undamaged sample, which keeps the cases independent of their
        // order.
        Json json = sampleJSON();
        c.damage(json);
        EXPECT_EQ(outcomeOf(json), c.expected) << c.name;
    }
}

// The counterpart of the refusals: unusual values that must still decode, so that tightening a
// rule too far is noticed.
TEST(CommonDocumentsManifest, BoundariesThatStayValid)
{
    struct Case {
        const char* name;
        std::function<void(Json&)> change;
    };
    // The root "/" contains every absolute path although it ends in a slash. An entry may be its
    // own root, as when a single file is the source. Unknown keys are ignored, unlike the retired
    // ones, which are refused by name.
    const std::vector<Case> cases = {
        {"the single root /", [](Json& j) { j["sourceRootPaths"] = Json::array({"/"}); }},
        {"no roots, entries anywhere",
         [](Json& j) {
             // An empty root list switches the containment rule off, so a path outside the
             // sample's folders passes. The content identity still holds the old path, which shows
             // that the two aren't compared.
             j["sourceRootPaths"] = Json::array();
             j["entries"][0]["absolutePath"] = "/elsewhere/x.pdf";
         }},
        {"an entry equal to its root", [](Json& j) { j["entries"][0]["absolutePath"] = "/home/a/Documents"; }},
        {"keys the format does not define", [](Json& j) { j["future"] = 1; }},
        {"a payload name with its suffix",
         [](Json& j) {
             // A payload name may carry a dash and 32 more characters after its 64; both forms
             // must be accepted.
             j["entries"][0]["payloadKey"] =
                 "payload_v4_" + std::string(64, 'b') + "-" + std::string(32, 'c') + ".tsicloudpayload";
         }},
    };
    for (const auto& c : cases) {
        Json json = sampleJSON();
        c.change(json);
        EXPECT_EQ(outcomeOf(json), "decoded") << c.name;
    }
}

// The header decoder gives the identifier and creation time without needing usable entries, but
// applies the same identifier rule as the full decoder.
TEST(CommonDocumentsManifest, HeaderReadsTheIdentityWithoutTheEntries)
{
    Json json = sampleJSON();
    // A string where the array belongs: decoding can succeed only if the entries are left alone.
    json["entries"] = "not read";
    const auto header = decodeCommonDocumentsManifestHeaderJSON(bytesOf(json.dump()));
    EXPECT_EQ(header.snapshotID, sampleManifest().snapshotID);
    EXPECT_EQ(header.createdAt, sampleManifest().createdAt);
    json["snapshotID"] = "x y";
    try {
        decodeCommonDocumentsManifestHeaderJSON(bytesOf(json.dump()));
        // Reached only when nothing was thrown; without it the test would pass although the
        // identifier had been accepted.
        ADD_FAILURE() << "an unsafe identifier was accepted";
    } catch (const engine::EngineDecodingError& e) {
        EXPECT_EQ(e.description(), "Common Documents snapshot identifiers must be storage-safe.");
    }
}

// An identifier is made of a prefix, the local date and time, the milliseconds and eight random
// hex digits. It must also pass the storage-safe check that the manifest decoder applies.
TEST(CommonDocumentsManifest, SnapshotIdentifiersCarryLocalTimeMillisecondsAndRandomDigits)
{
    // Built from local calendar fields, since the identifier shows local time and a fixed epoch
    // value would give different text in each time zone. tm_mon counts from 0, so 2 is March.
    std::tm local{};
    local.tm_year = 2024 - 1900;
    local.tm_mon = 2;
    local.tm_mday = 5;
    local.tm_hour = 23;
    local.tm_min = 59;
    local.tm_sec = 59;
    // A negative value lets mktime work out whether daylight saving time applies.
    local.tm_isdst = -1;
    // The last millisecond of a day: rounding up instead of cutting off would change the seconds
    // and even the date.
    const auto instant = std::chrono::system_clock::from_time_t(std::mktime(&local)) + std::chrono::milliseconds(999);
    const std::string first = makeCommonDocumentsSnapshotID(instant);
    const std::string second = makeCommonDocumentsSnapshotID(instant);
    // 16 characters of prefix, 17 of date and time, 5 for "_999_" and 8 random digits make 46.
    EXPECT_EQ(first.size(), 46u);
    EXPECT_TRUE(std::regex_match(first, std::regex("icloud_snapshot_2024-03-05_235959_999_[0-9a-f]{8}"))) << first;
    // The first 38 characters depend only on the instant. Two identifiers of the same millisecond
    // are told apart by the random digits alone.
    EXPECT_EQ(first.substr(0, 38), second.substr(0, 38));
    EXPECT_NE(first, second);
    EXPECT_EQ(formatCommonDocumentsSnapshotTimestamp(instant), "2024-03-05_235959");
    EXPECT_TRUE(isStorageSafeCommonDocumentsSnapshotID(first));
}

// A selection may name folders, files or both. The result is sorted by path and holds an entry
// once, however many selected paths cover it.
TEST(CommonDocumentsManifest, RestoreSelectionTakesFoldersAndFilesOnceEach)
{
    auto manifest = sampleManifest();
    manifest.sourceRootPaths = {"/home/a"};
    // The entries are out of order to show the sorting, and "bc.txt" sits beside folder "b" to
    // show that a folder matches whole path components and not just leading text.
    manifest.entries = {entryAt("/home/a/b/z.txt", 1), entryAt("/home/a/b/c.txt", 1), entryAt("/home/a/bc.txt", 1),
                        entryAt("/home/a/d.txt", 1)};
    const auto pathsOf = [&](const std::optional<std::vector<std::string>>& selection) {
        std::vector<std::string> paths;
        for (const auto& e : TessellariumCommonDocumentsBackupManifest::entriesMatchingSelection(manifest, selection))
            paths.push_back(e.absolutePath);
        return paths;
    };
    const std::vector<std::string> all{"/home/a/b/c.txt", "/home/a/b/z.txt", "/home/a/bc.txt", "/home/a/d.txt"};
    // No selection, an empty one and the root folder all mean everything, so a caller can't use an
    // empty list to restore nothing.
    EXPECT_EQ(pathsOf(std::nullopt), all);
    EXPECT_EQ(pathsOf(std::vector<std::string>{}), all);
    EXPECT_EQ(pathsOf(std::vector<std::string>{"/"}), all);
    const std::vector<std::string> folder{"/home/a/b/c.txt", "/home/a/b/z.txt"};
    EXPECT_EQ(pathsOf(std::vector<std::string>{"/home/a/b"}), folder);
    EXPECT_EQ(pathsOf(std::vector<std::string>{"/home/a/b/"}), folder);
    // The first path is normalised to "/home/a/b/z.txt", which folder "b" already covers, so that
    // file must not appear twice.
    EXPECT_EQ(pathsOf(std::vector<std::string>{"/home/a/./x/../b/z.txt", "/home/a/b"}), folder);
    // One selected path that matches nothing refuses the whole selection, even though "d.txt"
    // exists. The error carries the normalised path: "/home/a/x/../missing" becomes
    // "/home/a/missing".
    try {
        pathsOf(std::vector<std::string>{"/home/a/d.txt", "/home/a/x/../missing"});
        ADD_FAILURE() << "a missing path was accepted";
    } catch (const BackupEngineError& e) {
        EXPECT_EQ(e.kind(), BackupEngineError::Kind::restoreSourceMissing);
        EXPECT_EQ(e.text(), "/home/a/missing");
    }
}

namespace manifest_test {

// Places a snapshot a number of hours before the given time, so a larger number means an older
// one.
TessellariumCommonDocumentsBackupSnapshotSummary summary(std::string id, int hoursAgo, CommonDocumentsDate now,
                                                          BackupEngineRetentionReason reason =
                                                              BackupEngineRetentionReason::latest)
{
    TessellariumCommonDocumentsBackupSnapshotSummary s;
    s.snapshotID = std::move(id);
    s.createdAt = now - std::chrono::hours(hoursAgo);
    s.retentionReason = reason;
    return s;
}

std::vector<std::string> idsOf(const std::vector<TessellariumCommonDocumentsBackupSnapshotSummary>& list)
{
    std::vector<std::string> ids;
    for (const auto& s : list)
        ids.push_back(s.snapshotID);
    return ids;
}

} // namespace manifest_test

// Publishing adds the new summary, removes an older one with the same identifier and then applies
// the retention policy. The mirror policy is checked for its exact result, the year policy only
// for properties that hold whatever the planner keeps.
TEST(CommonDocumentsRecords, PublishingReplacesTheSameIdentifierAndKeepsWhatTheMirrorPolicyKeeps)
{
    const auto now = std::chrono::system_clock::time_point(std::chrono::hours(500000));
    const auto mirror = presetPolicy(BackupEngineRetentionPolicyPreset::mirror);
    const std::vector published{summary("b", 5, now), summary("a", 9, now, BackupEngineRetentionReason::deletedFiles),
                                summary("n", 3, now)};
    auto fresh = summary("n", 0, now);
    // From b, a and n, the old n gives way to the fresh one, b goes because it was held only as
    // the latest, and a stays because it was kept for deleted files. That leaves n, then a.
    const auto kept = commonDocumentsSummariesAfterPublishing(fresh, published, mirror, now);
    EXPECT_EQ(idsOf(kept), (std::vector<std::string>{"n", "a"}));
    // The identifier alone can't show which n survived; the time can, since the published one was
    // three hours old.
    EXPECT_EQ(kept.front().createdAt, now);

    // Under another policy the planner's reasons replace the published ones; unkept points leave the list.
    const auto year = presetPolicy(BackupEngineRetentionPolicyPreset::year);
    const auto planned = commonDocumentsSummariesAfterPublishing(fresh, published, year, now);
    // Stops the test here when the list is empty, because calling front() on an empty vector is
    // undefined.
    ASSERT_FALSE(planned.empty());
    EXPECT_EQ(planned.front().snapshotID, "n");
    // Compares each neighbouring pair, so the list must be strictly newest first. Starting at 1
    // keeps the index i - 1 valid.
    for (std::size_t i = 1; i < planned.size(); ++i)
        EXPECT_TRUE(isNewerCommonDocumentsSummary(planned[i - 1], planned[i]));
}

// Snapshots made at the same instant need a fixed order, or lists could differ between runs. The
// greater identifier comes first, so "bbbbbbbb" precedes "aaaaaaaa", and c follows because it is
// an hour older.
TEST(CommonDocumentsRecords, EqualTimesSortByDescendingIdentifier)
{
    const auto now = std::chrono::system_clock::time_point(std::chrono::hours(500000));
    std::vector list{summary("icloud_snapshot_x_000_aaaaaaaa", 1, now), summary("icloud_snapshot_x_000_bbbbbbbb", 1, now),
                     summary("c", 2, now)};
    sortCommonDocumentsSummariesNewestFirst(list);
    EXPECT_EQ(idsOf(list), (std::vector<std::string>{"icloud_snapshot_x_000_bbbbbbbb",
                                                     "icloud_snapshot_x_000_aaaaaaaa", "c"}));
}

// Covers the reduction to one record per kind, the JSON round trip and the conversion between enum
// values and their stored text.
TEST(CommonDocumentsRecords, FailureRecordsKeepTheLatestOfEachKindAndRoundTrip)
{
    using K = TessellariumCommonDocumentsFailureKind;
    const auto t = [](int s) { return std::chrono::system_clock::time_point(std::chrono::seconds(1'700'000'000 + s)); };
    // Two backup records share the latest time, t(9). The one that comes first in the list wins,
    // so "later" is kept and "tie" is not.
    const std::vector<TessellariumCommonDocumentsFailureRecord> records{
        {1, K::backup, "first", t(5)}, {1, K::backup, "later", t(9)}, {1, K::backup, "tie", t(9)},
        {1, K::restore, "only", t(1)}};
    const auto byKind = makeUnresolvedFailuresByKind(records);
    ASSERT_EQ(byKind.size(), 2u);
    EXPECT_EQ(byKind.at(K::backup).description, "later");
    EXPECT_EQ(byKind.at(K::restore).description, "only");

    // Encoding doesn't reduce the list: all four records come back in their order, including the
    // three of one kind.
    const std::string json = encodeCommonDocumentsFailureRecordsJSON(records);
    EXPECT_EQ(decodeCommonDocumentsFailureRecordsJSON(bytesOf(json)), records);
    // Kind names are matched with their case, so "Backup" is refused where "backup" is accepted.
    EXPECT_THROW(decodeCommonDocumentsFailureRecordsJSON(bytesOf(
                     R"([{"version":1,"kind":"Backup","description":"x","recordedAt":"2024-01-01T00:00:00Z"}])")),
                 engine::EngineDecodingError);

    // Walks the complete list of kinds, so a kind added there is checked here without a change to
    // the test. The storage modes below are listed by hand and need a new one added.
    for (const auto kind : allCommonDocumentsFailureKinds())
        EXPECT_EQ(commonDocumentsFailureKind(rawValue(kind)), kind);
    for (const auto mode : {TessellariumCommonDocumentsBackupStorageMode::appUbiquityContainer,
                            TessellariumCommonDocumentsBackupStorageMode::unavailable})
        EXPECT_EQ(commonDocumentsStorageMode(rawValue(mode)), mode);
    // Unknown text gives an empty result instead of falling back to some mode.
    EXPECT_FALSE(commonDocumentsStorageMode("icloud").has_value());
}
