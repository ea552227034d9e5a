/*
 * Checks the records that carry warp manifests into a recovery, from encoding to the staged
 * folder. makeRecoveryWarpManifestRecords turns a manifest into compressed bytes with a key, size
 * and digest; the tests then alter such records and see how the decoder, the payload list and the
 * comparison react. These do not judge alike: decoding ignores the stated size but wants the
 * digest's exact letter case, whereas the payload list accepts capitals and refuses a wrong size.
 * The last test writes manifest files to a folder and judges the folder as a whole.
 */
#include "tests/warp-model/WarpModelSamples.h"

#include "core/BackupEngineError.h"
#include "engine/model/EngineJSON.h"
#include "platform/base/Crypto.h"
#include "tests/support/FileContents.h"
#include "tests/support/TemporaryDirectory.h"
#include "warp/model/TessellariumWarpManifestCodec.h"
#include "warp/model/TessellariumWarpRecoveryRecords.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

namespace tess::test {
namespace {

std::string upper(std::string text)
{
    // Taking the character as unsigned char matters, because std::toupper is undefined for
    // negative values other than EOF.
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return char(std::toupper(c)); });
    return text;
}

// A record of another manifest's bytes under the sample's key.
TessellariumRecoveryWarpManifestRecord recordWithBytesOf(TessellariumWarpManifest other,
                                                         const std::string& key)
{
    // Size and digest are made from the other manifest's bytes and so agree with them. Only the
    // record's key is exchanged, which leaves the identity inside the decoded manifest as the one
    // thing that gives the swap away.
    auto record = makeRecoveryWarpManifestRecords({other}).front();
    record.manifestKey = key;
    return record;
}

// Returns "no error" when nothing is thrown, so a table can expect success with the same string
// comparison as a failure. An exception not derived from std::exception passes through to the
// caller.
std::string messageOf(const std::function<void()>& action)
{
    try {
        action();
    } catch (const std::exception& error) {
        return error.what();
    }
    return "no error";
}

TEST(WarpRecoveryRecords, ARecordCarriesTheCompressedCanonicalJSONAndDecodesToTheSameManifest)
{
    const auto manifest = sampleManifest();
    const auto records = makeRecoveryWarpManifestRecords({manifest});
    ASSERT_EQ(records.size(), 1u);
    const auto& record = records.front();
    EXPECT_EQ(record.manifestKey, manifest.manifestKey);
    const auto bytes = record.compressedManifest.storedBytes();
    // ASSERT leaves the test here, where EXPECT would go on and dereference an empty result below.
    ASSERT_TRUE(bytes);
    EXPECT_EQ(record.compressedSize, static_cast<std::int64_t>(bytes->size()));
    // Size and digest describe the compressed bytes, not the JSON inside them.
    EXPECT_EQ(record.manifestSHA256, crypto::sha256Hex(*bytes));
    // Sorted keys without white space: the text a canonical encoder writes.
    const auto json = processWarpManifestData(*bytes, compression::CompressionOperation::decode,
                                              compression::CompressionAlgorithm::lzfse);
    const std::string text(json.begin(), json.end());
    EXPECT_EQ(text.find('\n'), std::string::npos);
    // One pair of keys stands for the whole order: "createdAt" sorts before "deviceID".
    EXPECT_LT(text.find("\"createdAt\""), text.find("\"deviceID\""));
    EXPECT_EQ(decodeRecoveredWarpManifests(records), std::vector{manifest});
    EXPECT_TRUE(makeRecoveryWarpManifestRecords({}).empty());
}

TEST(WarpRecoveryRecords, RecoveredRecordsAreRefusedWithTheirOwnSentences)
{
    const auto manifest = sampleManifest();
    const auto good = makeRecoveryWarpManifestRecords({manifest}).front();
    const auto& key = manifest.manifestKey;
    struct Case {
        const char* name;
        std::function<void(TessellariumRecoveryWarpManifestRecord&)> change;
        std::string expected;
    };
    auto other = manifest;
    other.manifestKey = "devices/device_1/manifests/other.json.lzfse";
    const std::vector<Case> cases{
        {"not Base64",
         [](auto& r) { r.compressedManifest = TessellariumRecoveryStoredManifest::ofBase64("%%%"); },
         "Zira manifest " + key + " is not valid base64."},
        {"another digest", [](auto& r) { r.manifestSHA256 = std::string(64, '0'); },
         "Zira manifest " + key + " failed checksum verification."},
        // The recorded digest is compared exactly, letter case included.
        {"upper-case digest", [](auto& r) { r.manifestSHA256 = upper(r.manifestSHA256); },
         "Zira manifest " + key + " failed checksum verification."},
        {"another manifest's bytes", [&](auto& r) { r = recordWithBytesOf(other, key); },
         "Zira manifest " + key + " contains a different manifest identity."},
    };
    for (const auto& c : cases) {
        // A fresh copy of the good record for each case, so that one change cannot mask another.
        auto record = good;
        c.change(record);
        // The sentence is searched for inside the message, which leaves open what text the error
        // puts round it.
        EXPECT_NE(messageOf([&] { (void)decodeRecoveredWarpManifests({record}); }).find(c.expected),
                  std::string::npos)
            << c.name;
    }
    // The stated size is not what a recovery proves: correct bytes and digest pass.
    auto wrongSize = good;
    wrongSize.compressedSize += 1;
    EXPECT_EQ(decodeRecoveredWarpManifests({wrongSize}).size(), 1u);
}

TEST(WarpRecoveryRecords, RequiredPayloadsAreTheFileEntriesObjectsAndEachRecordIsProvedFirst)
{
    const auto manifest = sampleManifest();
    const auto good = makeRecoveryWarpManifestRecords({manifest}).front();
    // The sample's file is stored in two parts (one a Backup payload) and its hard link shares p1 with
    // nothing else; folders and links store nothing. Backup before Zira, each sorted by key.
    const std::vector<TessellariumPayloadReference> expected{
        {TessellariumPayloadNamespace::backup, "payload_0123"},
        {TessellariumPayloadNamespace::warp, "devices/device_1/payloads/p1"},
        {TessellariumPayloadNamespace::warp, "devices/device_1/payloads/p2"}};
    // The same record given twice yields its references once. The sample lists the part p2 before
    // payload_0123, so the expected order also shows the sorting.
    EXPECT_EQ(requiredRecoveryWarpPayloadReferences({good, good}), expected);
    EXPECT_TRUE(requiredRecoveryWarpPayloadReferences({}).empty());
    // A digest in capitals passes here (the bundle writer's own check), a size off by one does not.
    auto capitals = good;
    capitals.manifestSHA256 = upper(capitals.manifestSHA256);
    EXPECT_EQ(requiredRecoveryWarpPayloadReferences({capitals}), expected);
    const auto& key = manifest.manifestKey;
    auto wrongSize = good;
    wrongSize.compressedSize -= 1;
    EXPECT_EQ(
        messageOf([&] { (void)requiredRecoveryWarpPayloadReferences({wrongSize}); }),
        BackupEngineError::stageFailed("Recovery object metadata",
                                       "Zira manifest " + key +
                                           " failed size or checksum validation. No recovery checkpoint "
                                           "was created.")
            .what());
    auto other = manifest;
    other.manifestKey = "devices/device_1/manifests/other.json.lzfse";
    EXPECT_NE(messageOf([&] {
                  (void)requiredRecoveryWarpPayloadReferences({recordWithBytesOf(other, key)});
              }).find(" contains a different manifest identity. No recovery checkpoint was created."),
              std::string::npos);
}

TEST(WarpRecoveryRecords, RecordedManifestsMatchTheCurrentOnesWhateverTheirProgress)
{
    const auto manifest = sampleManifest();
    const auto recorded = makeRecoveryWarpManifestRecords({manifest});
    EXPECT_TRUE(recoveryWarpManifestsMatch(recorded, {manifest}));
    EXPECT_TRUE(recoveryWarpManifestsMatch({}, {}));
    // The warp went on from verified to replaced after its checkpoint: the checkpoint still holds.
    auto replaced = manifest;
    // Progress is left out of the comparison: a new status and a replacedAt one hour after kTime
    // still match the record made before them.
    replaced.status = TessellariumWarpStatus::replaced;
    replaced.replacedAt = kTime + std::chrono::hours(1);
    EXPECT_TRUE(recoveryWarpManifestsMatch(recorded, {replaced}));
    struct Case {
        const char* name;
        std::vector<TessellariumRecoveryWarpManifestRecord> recorded;
        std::vector<TessellariumWarpManifest> current;
    };
    auto edited = manifest;
    // Index 1 is a.txt in the sample's entry order. Its size goes from 10 to 11, which is a change
    // of content and not of progress.
    edited.entries[1].size += 1;
    auto another = manifest;
    another.warpID = "fedcba9876543210fedcba9876543210";
    another.manifestKey = "devices/device_1/manifests/another.json.lzfse";
    auto undecodable = recorded.front();
    // The digest has the right length of 64 hex digits but does not fit the bytes. The comparison
    // must answer false for such a record instead of letting the decoding error out.
    undecodable.manifestSHA256 = std::string(64, '0');
    // The comparison runs both ways: a manifest missing on either side is a mismatch. The same
    // record twice against one manifest fails as well, so duplicates are not collapsed here as
    // they are in the payload list.
    const std::vector<Case> cases{
        {"an entry changed", recorded, {edited}},
        {"a Zira added", recorded, {manifest, another}},
        {"a Zira gone", recorded, {}},
        {"a Zira the bundle lacks", {}, {manifest}},
        {"a record named twice", {recorded.front(), recorded.front()}, {manifest}},
        {"a record that does not decode", {undecodable}, {manifest}},
    };
    for (const auto& c : cases)
        EXPECT_FALSE(recoveryWarpManifestsMatch(c.recorded, c.current)) << c.name;
}

// A staged folder of recovered manifests is trusted only whole: each identifier once, exactly the
// expected ones, each file named by its own, every path inside its root; other files are not its own.
TEST(WarpRecoveryRecords, AStagedManifestFolderMustHoldExactlyTheExpectedManifests)
{
    // Only warpID changes, and these manifests all keep the sample's manifestKey. The folder check
    // goes by warpID, so the shared key does not make them duplicates.
    const auto zira = [](const std::string& id) {
        auto manifest = sampleManifest();
        manifest.warpID = id;
        return manifest;
    };
    using Files = std::vector<std::pair<std::string, TessellariumWarpManifest>>;
    // Its identifier, file name and place in the expected set are all right, so only the path
    // check can refuse it.
    auto relativeSample = zira("c");
    relativeSample.verificationSampleRelativePaths = {"a.txt"};
    struct Case {
        const char* name;
        Files files;
        std::set<std::string> expected;
        std::string says;
    };
    // With "a" stored in both a.json and b.json, the set of identifiers is just {a}, exactly what
    // is expected. Comparing sets alone would not show the repetition, and the test wants it
    // reported as a duplicate, not as an incomplete folder.
    const std::string duplicate = "Seed recovery restore failed. The staged Zira manifest directory contains "
                                  "duplicate identifiers.";
    const std::string incomplete =
        "Seed recovery restore failed. The staged Zira manifest directory is incomplete.";
    // Missing, unexpected and misnamed files share the one "incomplete" sentence.
    const std::vector<Case> cases{
        {"the expected three",
         {{"a.json", zira("a")}, {"b.json", zira("b")}, {"c.json", zira("c")}},
         {"a", "b", "c"},
         "no error"},
        {"one identifier twice", {{"a.json", zira("a")}, {"b.json", zira("a")}}, {"a"}, duplicate},
        {"one missing", {{"a.json", zira("a")}}, {"a", "b"}, incomplete},
        {"one unexpected", {{"a.json", zira("a")}, {"d.json", zira("d")}}, {"a"}, incomplete},
        {"a file under another name", {{"x.json", zira("a")}}, {"a"}, incomplete},
        {"a path out of place",
         {{"a.json", zira("a")}, {"c.json", relativeSample}},
         {"a", "c"},
         "Zira manifest failed. Zira verification sample path is not absolute."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Created inside the loop so that each case starts with an empty folder; files left by an
        // earlier case would count as unexpected.
        TemporaryDirectory folder;
        // Staged files hold plain JSON, not the compressed bytes that a record carries.
        for (const auto& [name, manifest] : c.files)
            writeFileBytes(folder.path() / name, encodeWarpManifestJSON(manifest));
        // Not a manifest file: neither read nor counted.
        writeFileBytes(folder.path() / "notes.txt", std::string_view("{"));
        EXPECT_EQ(messageOf([&] { verifyStagedWarpManifestDirectory(folder.path(), c.expected); }), c.says);
    }
    // A folder that cannot be listed is the file system's own error.
    EXPECT_THROW(verifyStagedWarpManifestDirectory("/nonexistent/staged", {}),
                 std::filesystem::filesystem_error);
}

} // namespace
} // namespace tess::test
