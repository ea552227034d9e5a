// The encoded forms of the recovery, Recovery Lab and Fresh Installation records.

#include "engine/journals/RecoveryJournalRecords.h"
#include "engine/model/EngineJSON.h"
#include "engine/model/TessellariumRecoveryEncodedRecords.h"
#include "platform/base/InternetDate.h"
#include "tests/support/Failures.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>

using namespace tess;

namespace {

// Round-trip tests for the recovery records' JSON forms. Each test fills a record, encodes it, and
// either decodes the result straight away or edits the parsed JSON first and decodes its canonical
// text. Comparing the decoded record with the original shows that nothing was lost, while checks
// on the raw text or the parsed JSON pin down the written form itself. Where decoding has to fail,
// the test compares the coding path carried by the error. The helpers below supply fixed dates, a
// filled locator, parsed JSON and that path.
RecoveryRecordDate at(const char* text)
{
    // The result is dereferenced without a check, so callers must pass text the parser accepts;
    // the tests use only UTC literals.
    return *engine::parseEngineDate(text);
}

// Leaves the two optional bundle members unset, and the health inside the object metadata too. The
// first test counts keys against this, so setting another optional here changes its expected
// numbers.
TessellariumRecoveryLocator locator()
{
    TessellariumRecoveryLocator value;
    value.version = 1;
    value.generation = 7;
    value.createdAt = at("2026-01-31T08:15:00Z");
    value.bucketName = "tessellarium";
    value.bundleKey = "recovery/bundle_7";
    value.bundleSize = 4096;
    value.bundleHashSHA256 = std::string(64, 'a');
    value.bundleObjectMetadata = {"tessellarium", "recovery/bundle_7", 4096, "etag", std::nullopt, 1, true};
    value.encryption = "aes-256-gcm";
    value.redundancyShape = "10-of-30";
    return value;
}

engine::Json jsonOf(const std::vector<std::uint8_t>& bytes)
{
    return engine::parseEngineJSON(bytes);
}

// A failure of another type, or no failure, gives a fixed text that matches no expected path, so
// the comparison fails with a readable message.
std::string decodingPathOf(const std::exception_ptr& failure)
{
    const auto error = test::errorOf<engine::EngineDecodingError>(failure);
    return error ? error->codingPath() : "no decoding error";
}

} // namespace

TEST(RecoveryEncodedRecords, ALocatorWithoutOptionalPartsHasTenKeysAndReadsBack)
{
    const auto value = locator();
    const auto bytes = encodeCanonicalRecoveryRecord(value);
    EXPECT_EQ(jsonOf(bytes).size(), 10u);
    EXPECT_EQ(decodeRecoveryRecord<TessellariumRecoveryLocator>(bytes), value);
    const std::string text(bytes.begin(), bytes.end());
    // Looks at the raw text because parsing would undo the escape: the canonical form writes a
    // slash as \/ and puts no space around the colon.
    EXPECT_NE(text.find(R"("bundleKey":"recovery\/bundle_7")"), std::string::npos) << text;
    // The absent health sits in the nested metadata, so the key count above would not notice it
    // being written as null.
    EXPECT_EQ(text.find("health"), std::string::npos);

    auto full = value;
    full.bundleObjectMetadataJSONBase64 = "e30=";
    full.bundleBootstrapDatabaseState = RenterdRecoveryBootstrapDatabaseState{
        4, at("2026-01-31T08:15:00Z"), "recovery/bundle_7", std::nullopt, {"c1"}, {"h1", "h2"}, "AAAA", 3,
        std::string(64, 'b')};
    const auto fullBytes = encodeCanonicalRecoveryRecord(full);
    // The ten keys of the plain locator plus the two optional members just set.
    EXPECT_EQ(jsonOf(fullBytes).size(), 12u);
    EXPECT_EQ(decodeRecoveryRecord<TessellariumRecoveryLocator>(fullBytes), full);
}

// A checkpoint's object records hold a payload key and a tag of the program's own forms as numbers:
// every key and tag, of those forms or not, is written and read back exactly as it was spelled.
TEST(RecoveryEncodedRecords, AnObjectRecordKeepsTheSpellingOfItsKeyAndTag)
{
    const std::string digits = "0123456789abcdef0123456789abcdef";
    std::string upper = digits;
    // The lambda takes unsigned char because toupper is undefined for negative char values.
    std::transform(upper.begin(), upper.end(), upper.begin(),
                   [](unsigned char c) { return std::toupper(c); });
    // Spellings that reading as a number would blur. Upper case has the same value as lower case,
    // and since the digits start with 0, dropping the first one leaves 31 digits of the same value
    // as all 32. The other rows have one digit too many, a tag inside quotes, keys of another
    // shape, and a tag that is missing or empty.
    const struct {
        std::string key;
        std::optional<std::string> etag;
    } cases[] = {
        {"payload_" + digits, digits},
        {"payload_" + upper, upper},
        {"payload_" + digits.substr(1), digits.substr(1)},
        {"payload_" + digits + "0", "\"" + digits + "\""},
        {"recovery/bundle_7", std::nullopt},
        {"devices/D/files/" + digits, ""},
    };
    for (const auto& c : cases) {
        const TessellariumRecoveryObjectMetadataRecord record{"tessellarium", c.key, 9, c.etag, 0.5, 1, true};
        EXPECT_EQ(record.key.str(), c.key);
        EXPECT_EQ(std::optional<std::string>(record.etag), c.etag);
        const auto bytes = encodeCanonicalRecoveryRecord(record);
        const auto json = jsonOf(bytes);
        EXPECT_EQ(json["key"], c.key);
        // An empty tag is still a tag and must be written as an empty string; only a missing one
        // leaves the key out.
        if (c.etag)
            EXPECT_EQ(json["etag"], *c.etag);
        else
            EXPECT_FALSE(json.contains("etag"));
        const auto decoded = decodeRecoveryRecord<TessellariumRecoveryObjectMetadataRecord>(bytes);
        EXPECT_EQ(decoded, record) << c.key;
        // Comparing bytes as well as records catches a change of spelling that record equality
        // might overlook.
        EXPECT_EQ(encodeCanonicalRecoveryRecord(decoded), bytes) << c.key;
    }
}

TEST(RecoveryEncodedRecords, ANullOptionalReadsAsAbsentAndIsLeftOutWhenWrittenAgain)
{
    TessellariumFreshInstallationArchiveTransactionIntent intent;
    intent.version = 1;
    intent.createdAt = at("2026-02-01T00:00:00Z");
    intent.updatedAt = at("2026-02-01T00:01:00Z");
    intent.phase = TessellariumFreshInstallationArchiveTransactionIntentPhase::rollbackArchiveActivated;
    intent.fundedArchivePath = "/home/a/archive";
    intent.workDirectoryInode = 42;
    intent.workDirectoryOwnerUserID = 1000;
    auto json = jsonOf(encodeCanonicalRecoveryRecord(intent));
    EXPECT_EQ(json["phase"], "rollbackArchiveActivated");
    // The encoder leaves absent optionals out, so the null has to be put in by hand.
    json["workDirectoryInode"] = nullptr;
    const auto decoded =
        decodeRecoveryRecord<TessellariumFreshInstallationArchiveTransactionIntent>(engine::canonicalJSONText(json));
    EXPECT_FALSE(decoded.workDirectoryInode);
    // The neighbouring optional keeps its value, so the null clears only its own member.
    EXPECT_EQ(decoded.workDirectoryOwnerUserID, std::optional<std::uint32_t>(1000));
    EXPECT_FALSE(jsonOf(encodeCanonicalRecoveryRecord(decoded)).contains("workDirectoryInode"));
}

TEST(RecoveryEncodedRecords, OutOfRangeIntegersMisspelledCasesAndMissingKeysFailAtTheirKey)
{
    TessellariumFreshInstallationOwnerMutationFreezeAuthority authority;
    authority.version = 1;
    authority.inheritedLockIdentity.ownerProcessID = 2147483647;
    authority.inheritedLockIdentity.directory = {1, 2, "directory", "0700", 501, std::nullopt};
    auto json = jsonOf(encodeCanonicalRecoveryRecord(authority));
    // The unedited JSON must decode first, so that the failure below can only come from the one
    // changed value.
    EXPECT_EQ(decodeRecoveryRecord<TessellariumFreshInstallationOwnerMutationFreezeAuthority>(
                  engine::canonicalJSONText(json)),
              authority);
    // One more than 2147483647, the largest signed 32-bit value, which was accepted just above.
    json["inheritedLockIdentity"]["ownerProcessID"] = 2147483648LL;
    EXPECT_EQ(decodingPathOf(test::failureOf([&] {
                  decodeRecoveryRecord<TessellariumFreshInstallationOwnerMutationFreezeAuthority>(
                      engine::canonicalJSONText(json));
              })),
              "inheritedLockIdentity.ownerProcessID");

    TessellariumRecoveryLabArchiveTransactionJournal journal;
    journal.version = 1;
    journal.rollbackArchivePath = "/a";
    auto journalJSON = jsonOf(encodeCanonicalRecoveryRecord(journal));
    // The test never sets the purpose, so this is the record's default. The edit below changes
    // only the case of its first letter, which shows that names are matched exactly.
    EXPECT_EQ(journalJSON["purpose"], "startFresh");
    journalJSON["purpose"] = "StartFresh";
    EXPECT_EQ(decodingPathOf(test::failureOf([&] {
                  decodeRecoveryRecord<TessellariumRecoveryLabArchiveTransactionJournal>(
                      engine::canonicalJSONText(journalJSON));
              })),
              "purpose");

    ObjectIdentity identity{1, 2, "file", "0600", 0, "00ff"};
    auto identityJSON = jsonOf(encodeCanonicalRecoveryRecord(identity));
    identityJSON.erase("inode");
    // A missing key is reported under its own name, just like a key with a bad value.
    EXPECT_EQ(decodingPathOf(test::failureOf(
                  [&] { decodeRecoveryRecord<ObjectIdentity>(engine::canonicalJSONText(identityJSON)); })),
              "inode");
}

TEST(RecoveryEncodedRecords, UnknownMembersAreSkippedAndDroppedWhenWrittenAgain)
{
    TessellariumRecoveryAnchorJournal anchors;
    anchors.entries.push_back({1, 3, at("2026-01-01T00:00:00Z"), at("2026-01-02T00:00:00Z"), "AAAA",
                               std::string(64, 'c'), "journaledForBroadcast", 0, std::nullopt});
    auto json = jsonOf(encodeTessellariumRecoveryAnchorJournal(anchors));
    json["entries"][0]["futureMember"] = "later";
    const auto text = engine::canonicalJSONText(json);
    const auto decoded =
        decodeTessellariumRecoveryAnchorJournal(std::vector<std::uint8_t>(text.begin(), text.end()));
    EXPECT_EQ(decoded, anchors);
    // Equality above shows the extra member was ignored on reading; this shows it is not carried
    // along to the next writing.
    EXPECT_FALSE(jsonOf(encodeTessellariumRecoveryAnchorJournal(decoded))["entries"][0].contains("futureMember"));

    TessellariumRecoveryLabArchivedDefaults defaults;
    defaults.version = 1;
    defaults.values["SavedSourceDirectoryPaths"] = {TessellariumRecoveryLabArchivedDefaultKind::stringArray, "WyJcL2EiXQ=="};
    defaults.values["Ratio"] = {TessellariumRecoveryLabArchivedDefaultKind::double_, "MC41"};
    auto defaultsJSON = jsonOf(encodeCanonicalRecoveryRecord(defaults));
    // The enumerator needs its trailing underscore because double is a C++ keyword; the written
    // name has none.
    EXPECT_EQ(defaultsJSON["values"]["Ratio"]["kind"], "double");
    // Here the unknown member lies inside a value of a map, one level below the record's own keys.
    defaultsJSON["values"]["Ratio"]["extra"] = true;
    EXPECT_EQ(decodeRecoveryRecord<TessellariumRecoveryLabArchivedDefaults>(engine::canonicalJSONText(defaultsJSON)),
              defaults);
}

TEST(RecoveryEncodedRecords, ThePrettyFormSortsKeysEscapesSlashesAndReadsBack)
{
    // The large number is the top of the unsigned 64-bit range. Passing through a signed integer
    // or a double would change it, so finding its exact digits in the text rules out both.
    TessellariumRecoveryLabPreparedDataReport report{at("2026-03-01T12:00:00Z"), "/lab", "/lab/backup", "/lab/zira",
                                                     18446744073709551615ULL, 5, 2, "Confirmed", "manifest_1"};
    const auto text = encodePrettyRecoveryRecord(report);
    EXPECT_EQ(text.substr(0, 2), "{\n");
    // Unlike the canonical form, the pretty one indents by two spaces and puts a space on each
    // side of the colon.
    EXPECT_NE(text.find("  \"backupLogicalBytes\" : 18446744073709551615,\n"), std::string::npos) << text;
    EXPECT_NE(text.find("\"rootPath\" : \"\\/lab\""), std::string::npos) << text;
    // The date comes first in the initializer, yet its key follows backupLogicalBytes in the text:
    // keys are ordered by name.
    EXPECT_LT(text.find("backupLogicalBytes"), text.find("createdAt"));
    EXPECT_EQ(decodeRecoveryRecord<TessellariumRecoveryLabPreparedDataReport>(text), report);

    TessellariumConsumerSeedArchiveSummary summary;
    summary.createdAt = at("2026-03-01T12:00:00Z");
    summary.archiveID = "A";
    summary.tpCreditsText = "12 TP";
    summary.canRestore = true;
    const auto summaryText = encodePrettyRecoveryRecord(summary);
    // The pretty form also leaves out an unset optional instead of writing null.
    EXPECT_EQ(summaryText.find("seedFingerprint"), std::string::npos);
    EXPECT_EQ(decodeRecoveryRecord<TessellariumConsumerSeedArchiveSummary>(summaryText), summary);
}
