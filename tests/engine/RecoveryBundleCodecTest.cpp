/*
 * Takes recovery bundles from a bundle object to canonical JSON text, to an LZFSE stream, to a box
 * sealed under a seed-derived key, and back through opening and validation. Most tests start from
 * validBundle, change one thing and compare exact bytes or the exact failure sentence. Where a
 * change touches a member the checksum covers, the checksum is computed again, or the checksum's
 * refusal would hide the one under test. Streaming and piecewise paths are held against plainer
 * references such as a parsed tree written again or a one-buffer open. Readers and sinks are
 * closures that count requests, sizes and offsets in test locals.
 */
#include "core/BackupEngineError.h"
#include "core/TessellariumSeedPhraseWords.h"
#include "core/runtime/Cancellation.h"
#include "engine/model/BackupEngineSnapshotManifest.h"
#include "engine/model/EngineJSON.h"
#include "engine/recovery/TessellariumCompactRecoveryLocator.h"
#include "engine/recovery/TessellariumRecoveryBundleEncoding.h"
#include "engine/recovery/TessellariumRecoveryCodec.h"
#include "engine/recovery/TessellariumRecoveryDatabaseCopy.h"
#include "engine/recovery/TessellariumRecoveryImportRecords.h"
#include "engine/recovery/TessellariumRecoveryImportValidation.h"
#include "engine/recovery/TessellariumRecoverySealedBundleFile.h"
#include "engine/recovery/TessellariumRecoverySealing.h"
#include "platform/base/AtomicFile.h"
#include "platform/base/Crypto.h"
#include "platform/compression/LzfsePieces.h"
#include "tests/engine/RecoveryTestSupport.h"
#include "tests/support/Failures.h"
#include "tests/support/FileContents.h"
#include "tests/support/GeneratorBytes.h"
#include "tests/support/RecoveryImportRecordSummaries.h"
#include "tests/support/TemporaryDirectory.h"

#include <gtest/gtest.h>

#include <random>

#include <fcntl.h>
#include <sys/stat.h>

namespace tess {
namespace {

namespace Encoding = TessellariumRecoveryBundleEncoding;
using Bytes = std::vector<std::uint8_t>;
using compression::CompressionAlgorithm;
using compression::CompressionOperation;

// The seed phrase almost all boxes here are sealed and opened with. The wrong-seed cases pass
// another text, which derives another key, so they fail at the authentication tag before any
// content is read.
constexpr const char* kBundleSeed = "legal winner thank year wave sausage worth useful legal winner thank yellow";

// Copies byte for byte with no decoding, so an offset found in the text is also the offset in the
// encoded bytes, and invalid UTF-8 would pass through unchanged.
std::string textOf(const Bytes& bytes)
{
    return std::string(bytes.begin(), bytes.end());
}

// A database export: the SQLite header, then rows whose Base64 holds "/" (0xff bytes encode as "/").
Bytes databaseOf(std::size_t size)
{
    // The fill of 0xff leaves runs of six such bytes between the changed ones below. Six in a row
    // hold at least one whole aligned group of three, which spells "////", so the escaping of
    // slashes is exercised throughout.
    Bytes bytes(size, 0xff);
    const auto header = Encoding::sqliteHeader();
    // The smaller of the two lengths lets a size shorter than the header through: databaseOf(15)
    // is the header cut by one byte, which a damaged-field case needs.
    std::copy_n(header.begin(), std::min(size, header.size()), bytes.begin());
    // Starts right behind the 16 header bytes. Every seventh byte gets the low eight bits of its
    // index, so position 16 holds 16 and position 261 holds 5. A slice put back in the wrong place
    // therefore tends to show in a comparison.
    for (std::size_t i = 16; i < size; i += 7)
        bytes[i] = static_cast<std::uint8_t>(i);
    // Deterministic for a given size, so two calls with the same size give equal databases.
    return bytes;
}

// The services that let validBundle through. Retention levels pass on the presence of a
// "keepDaily" member alone, whatever its number. Default-constructed services refuse the level
// instead, which the seal-and-open test relies on.
TessellariumRecoveryValidationServices acceptingServices()
{
    TessellariumRecoveryValidationServices services;
    services.isSupportedBackupLevel = [](const auto& level) { return level.contains("keepDaily"); };
    return services;
}

// A bundle of one retained Backup manifest naming `payloads` payloads (payload_a, then payload_1 ...),
// with their metadata and checksum.
TessellariumRecoveryBundle validBundle(std::int64_t generation = 3, int payloads = 1)
{
    // The manifest is built first because the bundle stores it compressed, along with the size and
    // digest of those compressed bytes, and repeats its source roots. Validation compares all of
    // these, so the manifest must be complete before anything is derived from it.
    BackupEngineSnapshotManifest manifest;
    // Fixed times keep the encoded text the same from run to run, which the byte-for-byte
    // comparisons need.
    manifest.capturedAt = manifest.createdAt = std::chrono::sys_seconds{std::chrono::seconds{1'750'000'000}};
    manifest.sourceRoots = {"/home/owner/Documents"};
    BackupEngineSnapshotEntry directory;
    directory.path = "/home/owner/Documents";
    directory.kind = BackupEngineSnapshotEntryKind::directory;
    BackupEngineSnapshotEntry file;
    file.path = "/home/owner/Documents/notes/a.txt";
    file.size = 3;
    file.storedSize = 3;
    // The first payload has a letter for its suffix while the later ones have numbers. In record
    // order payload_a comes before payload_1, but in key order it comes last, so a bundle with
    // more than one payload is out of key order.
    file.payloadKey = "payload_a";
    manifest.entries = {directory, file};
    // Starts at 1 because payload_a is already there. With payloads = 4 the keys are payload_a,
    // payload_1, payload_2 and payload_3, so from index 1 on, the record at index i names
    // payload_i. Tests use that to pick records by position.
    for (int i = 1; i < payloads; ++i) {
        // The same entry object is changed and copied in again, so the later files keep the size 3
        // and stored size 3 set above, matching the size in their object records.
        file.path = "/home/owner/Documents/notes/" + std::to_string(i) + ".txt";
        file.payloadKey = "payload_" + std::to_string(i);
        manifest.entries.push_back(file);
    }
    const auto stored = transformWithCompressionStream(encodeBackupEngineSnapshotManifest(manifest),
                                                       CompressionOperation::encode, CompressionAlgorithm::lzfse);

    TessellariumRecoveryBundle bundle;
    bundle.generation = generation;
    bundle.createdAt = std::chrono::sys_seconds{std::chrono::seconds{1'760'000'000}};
    // The latest key, the retained index and the one stored manifest all carry the same name.
    // Refusals that concern this manifest quote it.
    bundle.latestManifestKey = "manifest_1.json.lzfse";
    bundle.retainedManifestIndex = {bundle.latestManifestKey};
    // Size and digest describe the compressed bytes, not the manifest's JSON. Changing the stored
    // bytes without both of these makes validation refuse the manifest.
    bundle.retainedSnapshotManifests = {
        {bundle.latestManifestKey, TessellariumRecoveryStoredManifest::ofStoredBytes(stored),
         static_cast<std::int64_t>(stored.size()), crypto::sha256Hex(stored)}};
    // The object records must cover the payloads the manifests name exactly, one record to a
    // payload. This is the one for payload_a; the loop below adds the others.
    bundle.backupObjectMetadata = {{"tessellarium", "payload_a", 3, "etag", 1.0, 1, true}};
    bundle.fullObjectMetadataJSONRecords = {{"tessellarium", "payload_a", engine::encodeBase64(test::textBytes(R"({"key":"/payload_a"})"))}};
    // The records of neighbours share their slab's shard list, as the daemon's records of small files do.
    std::string shards;
    // Thirty shards joined by commas, none before the first. For host 8 the entry names "h8" with
    // "fcid:56" and a root of 64 times 'c', as 8 % 6 is 2.
    for (int host = 0; host < 30; ++host)
        shards += std::string(host ? "," : "") + R"({"contracts":{"h)" + std::to_string(host) +
                  R"(":["fcid:)" + std::to_string(host * 7) + R"("]},"root":"h:)" +
                  std::string(64, char('a' + host % 6)) + R"("})";
    // Each further payload gets an object record and a full record under the same key. The full
    // records differ in key and offset alone and repeat the long shard list, which is why a list
    // of them compresses to a small part of its Base64 size.
    for (int i = 1; i < payloads; ++i) {
        const std::string key = "payload_" + std::to_string(i);
        bundle.backupObjectMetadata.push_back({"tessellarium", key, 3, "etag", 1.0, 1, true});
        bundle.fullObjectMetadataJSONRecords.push_back(
            {"tessellarium", key,
             engine::encodeBase64(test::textBytes(R"({"key":"/)" + key + R"(","slabs":[{"offset":)" +
                                                  std::to_string(i * 3) + R"(,"shards":[)" + shards +
                                                  "]}]}"))});
    }
    // Apart from being a plausible sentence, this is the first member in the sorted text that
    // holds a space. The canonical-text test uses that to show no whitespace is written before it.
    bundle.partialSlabSummary = "No backup partial slabs remained at recovery checkpoint time.";
    // Must equal the latest manifest's own roots; validation refuses a bundle where the two
    // differ.
    bundle.sourceRoots = manifest.sourceRoots;
    // This member is what acceptingServices looks for when it judges the retention level.
    bundle.appConfiguration.backupLevel = {{"keepDaily", 7}};
    bundle.appConfiguration.internetPolicyRawValue = "automatic";
    bundle.appConfiguration.customUploadMegabitsPerSecond = 20;
    bundle.appConfiguration.customDownloadMegabitsPerSecond = 40.5;
    // Computed last because it covers the retained manifests and the app configuration. A test
    // that changes one of those afterwards has to compute it again, unless the stale checksum is
    // what it wants refused.
    bundle.checksumSHA256 = recoveryBundleChecksumSHA256(bundle);
    return bundle;
}

TEST(RecoveryBundleCodec, WritesTheCanonicalTextByteForByte)
{
    // One payload gives a text short enough to go out as a single compressed stream, so the stream
    // can be compared below with a one-call encoding.
    const auto bundle = validBundle();
    const auto json = encodeTessellariumRecoveryBundle(bundle);
    const auto text = textOf(json);
    // Sorted keys, escaped slashes, whole-second UTC dates, optional fields left out.
    EXPECT_TRUE(text.starts_with(R"({"appConfiguration":{)"));
    // The creation time set in validBundle, 1760000000 seconds after the epoch, is this moment in
    // UTC with no fraction of a second.
    EXPECT_NE(text.find(R"("createdAt":"2025-10-09T08:53:20Z")"), std::string::npos);
    EXPECT_NE(text.find(R"("sourceRoots":["\/home\/owner\/Documents"])"), std::string::npos);
    EXPECT_EQ(text.find("renterdSQLiteBackupBase64"), std::string::npos);
    EXPECT_EQ(text.find("accountSpendCheckpoint"), std::string::npos);
    // The first space of the whole text is the one after "No", two letters into the summary. Every
    // member written before it is therefore free of whitespace between tokens.
    EXPECT_EQ(text.find(' '), text.find("No backup") + 2);
    // The text alone is enough to rebuild an equal bundle, optional members that were left out
    // included.
    EXPECT_EQ(decodeTessellariumRecoveryBundle(json), bundle);

    // With no database the plain stream is exactly the encoded JSON. Its size and digest are
    // therefore those of json, taken before compression.
    const auto compressed = Encoding::compress(bundle, std::nullopt);
    EXPECT_EQ(compressed.plainByteCount, static_cast<std::int64_t>(json.size()));
    EXPECT_EQ(compressed.plainSHA256, crypto::sha256Hex(json));
    EXPECT_EQ(compressed.data, transformWithCompressionStream(json, CompressionOperation::encode, CompressionAlgorithm::lzfse));
    const auto decoded = Encoding::decode(compressed.data, true);
    EXPECT_EQ(decoded.jsonData, json);
    // Absence is reported twice: by the flag, and by the data being unset although it was asked
    // for with true.
    EXPECT_FALSE(decoded.hadSQLiteBackup);
    EXPECT_FALSE(decoded.sqliteBackupData);

    // The checksum takes "null" in the account checkpoint's place, and ignores the metadata's order.
    crypto::Sha256 expected;
    // The checksum is rebuilt from the parsed text: the canonical text of both manifest lists,
    // then the account checkpoint, then the app configuration, fed to one hash with nothing
    // between them. The order of these updates is part of the definition.
    for (const char* key : {"retainedSnapshotManifests", "retainedWarpManifests"})
        expected.update(engine::canonicalJSONText(engine::parseEngineJSON(json)[key]));
    expected.update(std::string_view("null"));
    expected.update(engine::canonicalJSONText(engine::parseEngineJSON(json)["appConfiguration"]));
    EXPECT_EQ(bundle.checksumSHA256, crypto::lowerHex(expected.finish()));
    auto reordered = bundle;
    // A record is added as well as moved, yet the checksum stays the same: the object records are
    // outside it altogether. Later tests can therefore change them without computing the checksum
    // again, and the coverage checks must catch such changes.
    reordered.backupObjectMetadata.push_back({"tessellarium", "payload_b", 1, std::nullopt, std::nullopt, 0, true});
    std::swap(reordered.backupObjectMetadata[0], reordered.backupObjectMetadata[1]);
    EXPECT_EQ(recoveryBundleChecksumSHA256(reordered), bundle.checksumSHA256);
    // The retained Warp manifests, in contrast, are inside the checksum, so adding one changes it.
    auto withWarp = bundle;
    withWarp.retainedWarpManifests = {{"devices/D/manifests/m",
                                       TessellariumRecoveryStoredManifest::ofBase64("AA=="), 1,
                                       std::string(64, '0')}};
    EXPECT_NE(recoveryBundleChecksumSHA256(withWarp), bundle.checksumSHA256);
}

// A large bundle's text is compressed in pieces on several workers: the stream is the pieces' blocks in
// the text's order under one end marker, whatever order the workers finish in, and decodes to the text.
TEST(RecoveryBundleCodec, ALargeTextIsCompressedInIndependentPiecesThatDecodeAsOneStream)
{
    auto bundle = validBundle();
    // A fixed seed makes the noise, and with it the text and the stream, the same on each run.
    std::mt19937 generator(7);
    // 65,536 bytes spell 21,846 groups of four, or 87,384 letters. Sixty such records add about
    // 5.2 million letters to the text, enough for several pieces.
    for (int index = 0; index < 60; ++index) {
        // Half noise and half repeats, so that each piece compresses and no piece is stored raw.
        Bytes noise(64 * 1024);
        // Draws fill the first half alone; the second half stays at the zeros the vector was made
        // with and forms the repeats.
        test::fillWithGeneratorDraws(std::span(noise).first(noise.size() / 2), generator);
        bundle.fullObjectMetadataJSONRecords.push_back(
            {"tessellarium", "payload_large_" + std::to_string(index), engine::encodeBase64(noise)});
    }
    const auto json = encodeTessellariumRecoveryBundle(bundle);
    // The reference is made with one piece at a time, so its order cannot depend on how workers
    // finish. Equality with it shows that the parallel encoding is independent of timing.
    compression::LzfsePieceSettings alone;
    alone.piecesAtOnce = 1;
    const auto pieces = compression::lzfseEncodeInPieces(json, alone);
    // Without more than two pieces' worth of text there would be no inner joins to look at, and
    // the comparisons below would prove little.
    ASSERT_GT(json.size(), 2 * alone.pieceBytes);

    const auto compressed = Encoding::compress(bundle, std::nullopt);
    EXPECT_EQ(compressed.data, pieces);
    // Differs from the one-call stream of the same text, which shows the piecewise way was really
    // taken. The texts they decode to are still equal.
    EXPECT_NE(compressed.data, transformWithCompressionStream(json, CompressionOperation::encode,
                                                              CompressionAlgorithm::lzfse));
    EXPECT_EQ(compressed.plainByteCount, static_cast<std::int64_t>(json.size()));
    EXPECT_EQ(compressed.plainSHA256, crypto::sha256Hex(json));
    EXPECT_EQ(Encoding::decode(compressed.data, true).jsonData, json);
    // A plain decode that knows nothing of pieces reads the result too, so the joined blocks form
    // one ordinary LZFSE stream.
    EXPECT_EQ(transformWithCompressionStream(compressed.data, CompressionOperation::decode,
                                             CompressionAlgorithm::lzfse),
              json);
}

// Manifest records are written a stretch at a time: the text and the checksum are still exactly the
// canonical ones of the records' tree, for a Base64 longer than several stretches with "/" on their
// edges, and for texts the plain writing does not take (a quote, a backslash, a non-ASCII letter).
TEST(RecoveryBundleCodec, LongManifestRecordsAreWrittenAsTheirCanonicalText)
{
    // The eight letters are added until 200,000 are reached, exactly 25,000 rounds. Slashes stand
    // at the third place of each round, so they fall near any edge where the writer splits the
    // text.
    std::string base64;
    while (base64.size() < 200'000)
        base64 += "ab/+Zz09";
    // Each case gives one text to a snapshot record and one to a Warp record. The second case puts
    // an extra "/" at offset 65,536, the first letter after 65,536 others. Texts that are not
    // valid Base64 are used as well: the writer spells what the record holds without decoding it.
    const struct {
        std::string snapshotText;
        std::string warpText;
    } cases[] = {
        {base64, "AA=="},
        {base64 + "/", base64.substr(0, 65'536) + "/" + base64.substr(65'536)},
        {"quote \" and back\\slash", "caf\u00e9 " + base64},
        {"", "x"},
    };
    for (const auto& c : cases) {
        // The first twenty letters name the case; the full text would flood a failure message.
        SCOPED_TRACE(c.snapshotText.substr(0, 20));
        auto bundle = validBundle();
        // Appended behind the fixture's own manifest, so it is found at index 1 in the tree below.
        bundle.retainedSnapshotManifests.push_back(
            {"manifest_2.json.lzfse", TessellariumRecoveryStoredManifest::ofBase64(c.snapshotText), 7,
             "SHA"});
        // The second record has "/" as its digest, so a short member next to the long one needs
        // escaping as well, and the joint between two records is covered.
        bundle.retainedWarpManifests = {
            {"devices/D/manifests/m", TessellariumRecoveryStoredManifest::ofBase64(c.warpText), 1,
             std::string(64, '0')},
            {"devices/D/manifests/n", TessellariumRecoveryStoredManifest::ofBase64("AA=="), 2, "/"}};
        const auto json = encodeTessellariumRecoveryBundle(bundle);
        // The tree comes from the text under test, so equality with its canonical form proves the
        // spelling but not the content. The two comparisons with the case's own texts after it tie
        // the content to the input.
        const auto tree = engine::parseEngineJSON(json);
        EXPECT_EQ(textOf(json), engine::canonicalJSONText(tree));
        EXPECT_EQ(tree["retainedSnapshotManifests"][1]["compressedManifestBase64"], c.snapshotText);
        EXPECT_EQ(tree["retainedWarpManifests"][0]["compressedManifestBase64"], c.warpText);
        crypto::Sha256 expected;
        for (const char* key : {"retainedSnapshotManifests", "retainedWarpManifests"})
            expected.update(engine::canonicalJSONText(tree[key]));
        expected.update(std::string_view("null"));
        expected.update(engine::canonicalJSONText(tree["appConfiguration"]));
        // The function works from the bundle's present members. The checksum stored in the bundle
        // dates from before the records were added and is not what is compared here.
        EXPECT_EQ(recoveryBundleChecksumSHA256(bundle), crypto::lowerHex(expected.finish()));
    }
}

// Full records are written member by member without a tree: the text is still the canonical text of
// the record's tree, for names the plain writing takes and for those it leaves to the library.
TEST(RecoveryBundleCodec, FullRecordsAreWrittenAsTheirCanonicalText)
{
    // Names with slashes, quotes, a backslash, a tab and non-ASCII letters stand beside plain
    // ones, and empty names and values beside full ones. In the last record each of the 70,000
    // slashes takes two characters in the text, so the escaped value is twice as long as the held
    // one.
    const std::vector<TessellariumRecoveryObjectMetadataJSONRecord> records = {
        {"tessellarium", "payload_1", "ab/+Zz09"},
        {"bucket/with/slashes", "key \"quoted\" and back\\slash", "AA=="},
        {"caf\u00e9", "tab\there \u20ac", ""},
        {"", "", std::string(70'000, '/')},
    };
    auto bundle = validBundle();
    bundle.fullObjectMetadataJSONRecords = records;
    const auto json = encodeTessellariumRecoveryBundle(bundle);
    const auto tree = engine::parseEngineJSON(json);
    EXPECT_EQ(textOf(json), engine::canonicalJSONText(tree));
    // An assertion that ends the test, since the loop below indexes the tree by the input's count.
    ASSERT_EQ(tree["fullObjectMetadataJSONRecords"].size(), records.size());
    for (std::size_t i = 0; i < records.size(); ++i) {
        const auto& written = tree["fullObjectMetadataJSONRecords"][i];
        // The whole object is compared, so an extra or misnamed member in the written record would
        // also fail.
        EXPECT_EQ(written, (engine::Json{{"bucket", records[i].bucket},
                                         {"key", records[i].key},
                                         {"metadataJSONBase64", records[i].metadataJSONBase64}}));
    }
    // The decoder gives the list back equal and in the same order, with the escapes undone.
    EXPECT_EQ(decodeTessellariumRecoveryBundle(json).fullObjectMetadataJSONRecords, records);
}

// Object records are written member by member without a tree as well: the text is the canonical text of
// each record's tree, with and without the optional members, for numbers of every form the tree writes
// and for names the plain writing leaves to the library.
TEST(RecoveryBundleCodec, ObjectRecordsAreWrittenAsTheirCanonicalText)
{
    // The rows pair present and absent optional members: an unset etag is left out of the text,
    // while an empty one is written as an empty string. The numbers include the largest signed
    // 64-bit integer, negative integers, whole doubles such as 1.0 and 0.0, and the small 1e-9,
    // because each can be spelled differently.
    const std::vector<TessellariumRecoveryObjectMetadataRecord> records = {
        {"tessellarium", "payload_1", 1, std::string("etag-1"), 1.0, 1, true},
        {"tessellarium", "payload_2", 0, std::nullopt, std::nullopt, 0, false},
        {"tessellarium-warp", "payload_3", std::numeric_limits<std::int64_t>::max(), std::string(""), 0.5, 40,
         true},
        {"bucket/with/slashes", "key \"quoted\" and back\\slash", 7, std::string("caf\u00e9"), 0.1, 2, false},
        {"", "tab\there \u20ac", -3, std::nullopt, 1e-9, -1, true},
        {"tessellarium", "payload_6", 12'345'678'901, std::string("e/t\"ag"), 123456.789, 3, false},
        {"tessellarium", "payload_7", 9, std::string("x"), 0.0, 0, true},
    };
    auto bundle = validBundle();
    bundle.backupObjectMetadata = records;
    const auto json = encodeTessellariumRecoveryBundle(bundle);
    const auto tree = engine::parseEngineJSON(json);
    EXPECT_EQ(textOf(json), engine::canonicalJSONText(tree));
    ASSERT_EQ(tree["backupObjectMetadata"].size(), records.size());
    for (std::size_t i = 0; i < records.size(); ++i) {
        SCOPED_TRACE(i);
        // The reference tree is made from the record itself, so this compares the direct writing
        // with the tree's writing of the same values.
        EXPECT_EQ(tree["backupObjectMetadata"][i], recoveryRecordJSON(records[i]));
        // The texts are compared besides the trees because two trees can be equal while a number
        // is spelled differently, as 1 and 1.0 may be.
        EXPECT_EQ(engine::canonicalJSONText(tree["backupObjectMetadata"][i]),
                  engine::canonicalJSONText(recoveryRecordJSON(records[i])));
    }
    // Shows that unset members come back unset and that the numbers survive the trip through text
    // unchanged.
    EXPECT_EQ(decodeTessellariumRecoveryBundle(json).backupObjectMetadata, records);
}

// The text is compressed on a thread of its own as it is written. A failure of the stream's sink on an
// earlier piece still comes before a failure of the text's writing further on, as when one thread did
// both, and a sink that takes everything leaves the text's own failure to be told.
TEST(RecoveryBundleCodec, AFailureOfTheStreamComesBeforeALaterFailureOfTheText)
{
    // Letters that hardly compress, so that the stream has pieces out before the text is written.
    std::string letters;
    // A small generator with a fixed start makes the letters repeatable. The multiplication wraps
    // at 32 bits, which unsigned arithmetic defines. From 7 the first state is 3429651764; shifted
    // right by 16 and masked to six bits it gives 44, the letter 's'.
    std::uint32_t state = 7;
    while (letters.size() < 600'000) {
        state = state * 1'103'515'245 + 12'345;
        letters.push_back(
            "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/"[(state >> 16) & 63]);
    }
    auto bundle = validBundle();
    // The order of the two records is the point: 600,000 letters can be written before the bucket
    // that is not UTF-8 makes the writing throw.
    bundle.fullObjectMetadataJSONRecords = {{"tessellarium", "payload_a", letters},
                                            {"tessellarium", "not UTF-8 \xff", "AA=="}};
    // Counts the calls to a sink that throws on its first one, so the count tells whether it is
    // called again after failing.
    int pieces = 0;
    const Encoding::ByteSink refusing = [&](std::span<const std::uint8_t>) {
        ++pieces;
        throw std::runtime_error("The sink is full.");
    };
    // Both failures are possible in this run; the one that must come out is the sink's, because it
    // belongs to an earlier part of the text.
    EXPECT_EQ(test::failureTextOf([&] { Encoding::compressStreaming(bundle, nullptr, refusing); }),
              "The sink is full.");
    // After its first throw the sink gets no further piece.
    EXPECT_EQ(pieces, 1);
    // With a sink that accepts everything, the writing's own error comes out. The count above zero
    // shows that pieces had already been handed over by then, so receiving bytes does not mean
    // that the stream will be completed.
    std::size_t taken = 0;
    EXPECT_THROW(Encoding::compressStreaming(
                     bundle, nullptr, [&](std::span<const std::uint8_t> piece) { taken += piece.size(); }),
                 engine::Json::type_error);
    EXPECT_GT(taken, 0u);
}

TEST(RecoveryBundleCodec, StreamsTheDatabaseSliceBySlice)
{
    const auto bundle = validBundle();
    // 196,608 is divisible by three and spells 262,144 letters without padding. One byte more ends
    // in "==", and three times the size plus 5 leaves two bytes over and ends in "=". The three
    // sizes thus cover each way Base64 can end after whole slices.
    for (const std::size_t size : {std::size_t{196608}, std::size_t{196609}, std::size_t{3 * 196608 + 5}}) {
        SCOPED_TRACE(size);
        const auto database = databaseOf(size);
        const auto compressed = Encoding::compress(bundle, database);
        // The plain stream is the canonical text with the real Base64 (slashes escaped) in place.
        const auto whole = encodeTessellariumRecoveryBundle(bundle.withSQLiteBackupBase64(engine::encodeBase64(database)));
        // Confirms that the reference really holds runs of escaped slashes, so that the digest
        // comparison covers the escaping across slices.
        EXPECT_NE(textOf(whole).find("\\/\\/\\/"), std::string::npos);
        EXPECT_EQ(compressed.plainSHA256, crypto::sha256Hex(whole));
        EXPECT_EQ(compressed.plainByteCount, static_cast<std::int64_t>(whole.size()));

        // Asked to keep the database, the decoder hands it out apart from the JSON.
        const auto decoded = Encoding::decode(compressed.data, true);
        EXPECT_TRUE(decoded.hadSQLiteBackup);
        EXPECT_EQ(decoded.sqliteBackupData, database);
        // The JSON that comes back holds the short placeholder where the Base64 stood, so its size
        // does not grow with the database.
        EXPECT_EQ(decoded.jsonData, encodeTessellariumRecoveryBundle(bundle.withSQLiteBackupBase64(std::string(Encoding::kPlaceholder))));
        // Asked not to keep it, the decoder still reports that a database was there but hands out
        // no bytes. Callers can tell "not kept" from "not present" by the flag.
        const auto counted = Encoding::decode(compressed.data, false);
        EXPECT_TRUE(counted.hadSQLiteBackup);
        EXPECT_FALSE(counted.sqliteBackupData);
    }
    // Long enough, but one character of the header differs, so the refusal comes from the content
    // and not from the length.
    EXPECT_EQ(test::failureTextOf<BackupEngineError>([&] { Encoding::compress(bundle, test::textBytes("SQLite format 2 and more")); }),
              "Recovery bundle encoding failed. The Ziz3 Oreve metadata database is missing its SQLite header.");
    // An empty database is refused as one without a header; it is not taken as "no database",
    // which is what std::nullopt means.
    EXPECT_EQ(test::failureTextOf<BackupEngineError>([&] { Encoding::compress(bundle, Bytes{}); }),
              "Recovery bundle encoding failed. The Ziz3 Oreve metadata database is missing its SQLite header.");
}

TEST(RecoveryBundleCodec, AMarkerSplitAcrossDecompressionStepsIsStillFound)
{
    // Pad the text so that the key marker straddles the 64 KiB step boundary.
    auto bundle = validBundle();
    // The encoding with the placeholder has the same text before the database field as the real
    // stream will have, so the marker's offset can be measured here.
    const auto placeholderText = textOf(encodeTessellariumRecoveryBundle(bundle.withSQLiteBackupBase64(std::string(Encoding::kPlaceholder))));
    const auto at = placeholderText.find(Encoding::kKeyMarker);
    // The summary is written before the database field, so padding it moves the marker. Its first
    // byte lands at 65,526, which puts ten bytes of it before the 65,536 edge and the rest behind.
    // This needs a bundle whose marker lies below 65,526, as the unsigned subtraction would wrap
    // otherwise; one payload keeps it far below.
    bundle.partialSlabSummary += std::string(65536 - at - 10, 'x');
    const auto database = databaseOf(1000);
    const auto decoded = Encoding::decode(Encoding::compress(bundle, database).data, true);
    EXPECT_EQ(decoded.sqliteBackupData, database);
}

// The plain text of a bundle whose database field is `value` exactly as written.
Bytes lzfseOfFieldValue(const std::string& value, const std::string& after = "")
{
    // The placeholder marks where the field is, so any value, well formed or not, can be put in
    // its place before the text is compressed.
    auto text = textOf(encodeTessellariumRecoveryBundle(validBundle().withSQLiteBackupBase64(std::string(Encoding::kPlaceholder))));
    const auto at = text.find(Encoding::kKeyMarker) + Encoding::kKeyMarker.size();
    // Two more characters than the placeholder are replaced, namely its quotes. The value given
    // must bring its own quotes if it is to be a string, and a bare null or 12 can be written as
    // it is.
    text.replace(at, Encoding::kPlaceholder.size() + 2, value);
    // Goes in just before the closing brace, so it can add a further member at the top level. The
    // second-field case uses this to name the database twice.
    text.insert(text.size() - 1, after);
    return transformWithCompressionStream(test::textBytes(text), CompressionOperation::encode, CompressionAlgorithm::lzfse);
}

TEST(RecoveryBundleCodec, RefusesEveryDamagedDatabaseField)
{
    // The placeholder itself decodes as an acceptable start of a database, so the cases below
    // damage the value in one way and leave the rest good.
    const std::string header = std::string(Encoding::kPlaceholder);
    struct Case {
        const char* name;
        Bytes stream;
        std::string failure;
    };
    const std::string prefix = "Recovery bundle decoding failed. The embedded Ziz3 Oreve metadata database ";
    // Takes off the last byte of a compressed stream, whose plain text may be complete while the
    // stream's end is not.
    const auto cut = [](Bytes bytes) { bytes.resize(bytes.size() - 1); return bytes; };
    // The failures fall into kinds: a value that is no string, a text that stops inside the field,
    // wrong escapes, wrong Base64, decoded bytes without a full header, and a field that comes
    // twice. A bare null is accepted and means that there is no database.
    const std::vector<Case> cases{
        {"null", lzfseOfFieldValue("null"), "no failure"},
        {"nul at the end", [] {
             auto text = textOf(encodeTessellariumRecoveryBundle(validBundle()));
             // Drops the closing brace and adds a member that stops inside the word null. The
             // decoder has seen no wrong letter when the text ends, so this is reported as
             // incomplete, where a digit or true is malformed.
             text = text.substr(0, text.size() - 1) + ",\"renterdSQLiteBackupBase64\":nul";
             // The stream itself is whole here, so the failure comes from the text and not from
             // the codec.
             return transformWithCompressionStream(test::textBytes(text), CompressionOperation::encode, CompressionAlgorithm::lzfse);
         }(), prefix + "field is incomplete."},
        {"a digit", lzfseOfFieldValue("12"), prefix + "field is malformed."},
        {"true", lzfseOfFieldValue("true"), prefix + "field is malformed."},
        {"escaped newline", lzfseOfFieldValue("\"" + header.substr(0, 8) + "\\n" + header.substr(8) + "\""),
         prefix + "contains an invalid JSON escape."},
        {"backslash before the quote", lzfseOfFieldValue("\"" + header + "\\\""), prefix + "contains an incomplete JSON escape."},
        {"three =", lzfseOfFieldValue("\"" + header + "AA===\""), prefix + "is not valid base64."},
        {"letter after =", lzfseOfFieldValue("\"" + header.substr(0, 22) + "=A\""), prefix + "is not valid base64."},
        {"length not a multiple of 4", lzfseOfFieldValue("\"" + header + "AAA\""), prefix + "is not valid base64."},
        {"15 bytes", lzfseOfFieldValue("\"" + engine::encodeBase64(Bytes(databaseOf(15))) + "\""),
         prefix + "is invalid."},
        {"no SQLite header", lzfseOfFieldValue("\"" + engine::encodeBase64(Bytes(32, 'x')) + "\""), prefix + "is invalid."},
        {"a second field", lzfseOfFieldValue("\"" + header + "\"", ",\"renterdSQLiteBackupBase64\":null"),
         prefix + "field is ambiguous."},
        {"stream cut before its end", cut(lzfseOfFieldValue("\"" + header + "\"")),
         "Snapshot manifest compression failed. Tessellarium could not process the recovery payload with the built-in codec."},
    };
    // Each stream is tried four ways: decoded and opened from a box, with the database kept and
    // dropped. The sentence must be the same in all four.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto sealed =
            sealWithSeedDerivedKey(c.stream, kBundleSeed, TessellariumSeedKeyPurpose::recoveryBundle);
        for (const bool keep : {true, false}) {
            EXPECT_EQ(test::failureTextOf<BackupEngineError>([&] { Encoding::decode(c.stream, keep); }), c.failure);
            // Opening reads the text as it is decompressed, and fails the same way.
            EXPECT_EQ(test::failureTextOf([&] {
                          openRecoveryBundle(sealed, kBundleSeed, keep, std::nullopt, acceptingServices());
                      }),
                      c.failure);
        }
    }
    // Checks the accepted null more closely: no database is reported, and the JSON handed back
    // decodes to a bundle whose field is unset.
    const auto nullField = Encoding::decode(lzfseOfFieldValue("null"), true);
    EXPECT_FALSE(nullField.hadSQLiteBackup);
    EXPECT_FALSE(decodeTessellariumRecoveryBundle(nullField.jsonData).renterdSQLiteBackupBase64);
}

TEST(RecoveryBundleCodec, SealsAndOpensAndRefusesTamperedBundles)
{
    const auto services = acceptingServices();
    const auto bundle = validBundle(3);
    const auto database = databaseOf(5000);
    const auto sealed = sealRecoveryBundle(bundle, database, kBundleSeed, services);
    // The box is 28 bytes longer than the compressed stream: a 12-byte nonce in front and the
    // 16-byte GCM tag at the end.
    EXPECT_EQ(sealed.sealed.size(), static_cast<std::size_t>(sealed.compressedByteCount) + 28);

    TessellariumRecoveryLocator locator;
    locator.version = 7;
    locator.generation = 3;
    locator.bucketName = "tessellarium";
    locator.bundleKey = recoveryBundleObjectKey(3);
    // Size and digest are taken from the sealed box, since the locator describes the object as it
    // is stored and not the stream inside.
    locator.bundleSize = static_cast<std::int64_t>(sealed.sealed.size());
    locator.bundleHashSHA256 = crypto::sha256Hex(sealed.sealed);
    locator.bundleObjectMetadata = {"tessellarium", locator.bundleKey, locator.bundleSize, std::nullopt, std::nullopt, 0, true};
    locator.bundlePinnedObjectJSONBase64 = engine::encodeBase64(test::textBytes("{}"));
    locator.encryption = "AES-256-GCM";
    locator.redundancyShape = "pinned-direct-minimal-binary-v1";

    // The intact path with all checks on: the locator given, the database kept and the services
    // that accept the fixture.
    const auto opened = openRecoveryBundle(sealed.sealed, kBundleSeed, true, locator, services);
    EXPECT_EQ(opened.sqliteBackupData, database);
    // After opening, the bundle's own field holds the placeholder; the database comes back beside
    // it.
    EXPECT_EQ(opened.bundle, bundle.withSQLiteBackupBase64(std::string(Encoding::kPlaceholder)));

    // A sealed bundle made by someone who holds the seed but writes another record.
    const auto resealed = [&](const TessellariumRecoveryBundle& b, std::optional<Bytes> db = std::nullopt) {
        // Compresses and seals directly. sealRecoveryBundle checks the bundle first and would
        // refuse most of the variants below, so going around it is what brings them to the
        // opening's checks.
        const auto compressed = Encoding::compress(b, db ? std::optional<std::span<const std::uint8_t>>(*db) : std::nullopt);
        return sealWithSeedDerivedKey(compressed.data, kBundleSeed, TessellariumSeedKeyPurpose::recoveryBundle);
    };
    const auto sealedText = [&](const std::string& text) {
        // The same for a text that no bundle object can produce, such as one with another version
        // number.
        return sealWithSeedDerivedKey(transformWithCompressionStream(test::textBytes(text), CompressionOperation::encode,
                                                                     CompressionAlgorithm::lzfse),
                                      kBundleSeed, TessellariumSeedKeyPurpose::recoveryBundle);
    };
    // The expected sentences are taken from the exceptions themselves, so these cases check which
    // failure comes and not how it is worded.
    const std::string authentication = crypto::CryptoError(crypto::CryptoError::Kind::authenticationFailed).what();
    auto flipped = sealed.sealed;
    // Position 40 lies behind the 12-byte nonce, in the encrypted stream.
    flipped[40] ^= 0x20;
    auto badChecksum = bundle;
    // Has the length and letters of a digest, so it is the comparison with the computed value that
    // refuses it.
    badChecksum.checksumSHA256 = std::string(64, '0');
    auto upperChecksum = bundle;
    // The same digest in capitals is accepted: the comparison does not depend on the case of the
    // hex letters.
    upperChecksum.checksumSHA256 = uppercasedPOSIX(bundle.checksumSHA256);
    auto extraMetadata = bundle;
    // The checksum does not cover object records, so this variant and the ones with missing,
    // repeated or unbacked records keep the valid checksum and reach the record checks.
    extraMetadata.backupObjectMetadata.push_back({"tessellarium", "payload_z", 1, std::nullopt, std::nullopt, 0, true});
    auto missingMetadata = bundle;
    missingMetadata.backupObjectMetadata.pop_back();
    auto repeatedMetadata = bundle;
    repeatedMetadata.backupObjectMetadata.push_back(bundle.backupObjectMetadata.front());
    auto notBacked = bundle;
    notBacked.backupObjectMetadata[0].isFullyBackedByRemoteShards = false;
    auto wrongDigest = bundle;
    wrongDigest.retainedSnapshotManifests[0].manifestSHA256 = std::string(64, 'a');
    // The retained manifests are under the checksum, so it is computed again. Otherwise the
    // checksum would be refused first and the manifest's own digest would not be looked at.
    wrongDigest.checksumSHA256 = recoveryBundleChecksumSHA256(wrongDigest);
    auto otherRoots = bundle;
    // The roots are outside the checksum as well; what catches this change is the comparison with
    // the latest manifest.
    otherRoots.sourceRoots = {"/home/owner/Pictures"};
    auto version3 = textOf(encodeTessellariumRecoveryBundle(bundle));
    // Searches from the end because the bundle's own version is the last member of the sorted
    // text. The 11 replaced characters are the quoted name, the colon and the digit.
    version3.replace(version3.rfind("\"version\":2"), 11, "\"version\":3");
    auto otherGeneration = locator;
    // The bundle stays at generation 3, so it is the locator that no longer matches an otherwise
    // intact box.
    otherGeneration.generation = 4;
    // Several records, in another order than the export writes them ("payload_a" before "payload_1")
    // and in that order, with their full records in the same order or reversed.
    const auto several = validBundle(3, 4);
    // Sorting moves payload_a behind the numbered keys, as '1' comes before 'a': payload_1,
    // payload_2, payload_3, payload_a. The indexes used below refer to this order.
    auto severalInOrder = several;
    const auto byKey = [](const auto& a, const auto& b) { return a.key < b.key; };
    std::sort(severalInOrder.backupObjectMetadata.begin(), severalInOrder.backupObjectMetadata.end(), byKey);
    std::sort(severalInOrder.fullObjectMetadataJSONRecords.begin(),
              severalInOrder.fullObjectMetadataJSONRecords.end(),
              [](const auto& a, const auto& b) { return a.key < b.key; });
    auto fullRecordsReversed = severalInOrder;
    std::reverse(fullRecordsReversed.fullObjectMetadataJSONRecords.begin(),
                 fullRecordsReversed.fullObjectMetadataJSONRecords.end());
    auto repeatedInOrder = severalInOrder;
    // A copy of payload_2 goes in right behind it, giving payload_1, payload_2, payload_2,
    // payload_3, payload_a. The repeat is third, and the sentence counts from one, so it names
    // record 3.
    repeatedInOrder.backupObjectMetadata.insert(repeatedInOrder.backupObjectMetadata.begin() + 2,
                                                repeatedInOrder.backupObjectMetadata[1]);
    auto repeatedOutOfOrder = several;
    // A copy of payload_1 becomes the fifth record of an unsorted list, far from the first one.
    // The check must find it without relying on neighbours being equal.
    repeatedOutOfOrder.backupObjectMetadata.push_back(several.backupObjectMetadata[1]);
    auto missingInOrder = severalInOrder;
    missingInOrder.backupObjectMetadata.erase(missingInOrder.backupObjectMetadata.begin() + 1);
    auto fullRecordRepeated = severalInOrder;
    // payload_2's full record is overwritten by a second payload_3. The count stays right, so a
    // check of the count alone would not notice.
    fullRecordRepeated.fullObjectMetadataJSONRecords[1] = fullRecordRepeated.fullObjectMetadataJSONRecords[2];

    struct Case {
        const char* name;
        Bytes sealed;
        std::optional<TessellariumRecoveryLocator> locator;
        std::string failure;
    };
    const std::string validation = "Seed recovery validation failed. ";
    // Several damaged boxes are opened with the original locator, whose size and digest no longer
    // fit them, and still report their own damage. The bundle's checks therefore speak before its
    // comparison with the locator. A box sealed for another purpose has another key and fails
    // authentication though the seed is right.
    const std::vector<Case> cases{
        {"as written", sealed.sealed, locator, "no failure"},
        {"checksum in upper case", resealed(upperChecksum, database), std::nullopt, "no failure"},
        {"one byte flipped", flipped, locator, authentication},
        {"cut below a box", Bytes(sealed.sealed.begin(), sealed.sealed.begin() + 27), locator,
         crypto::CryptoError(crypto::CryptoError::Kind::invalidInputLength).what()},
        {"sealed for the locator",
         sealWithSeedDerivedKey(Encoding::compress(bundle, database).data, kBundleSeed,
                                TessellariumSeedKeyPurpose::recoveryLocator),
         locator, authentication},
        {"stream cut before its end",
         [&] {
             // The stream is cut before it is sealed, so the box authenticates and the failure is
             // the codec's. The cut box among these cases is cut after sealing and fails on its
             // length.
             auto compressed = Encoding::compress(bundle, database).data;
             compressed.resize(compressed.size() - 4);
             return sealWithSeedDerivedKey(compressed, kBundleSeed, TessellariumSeedKeyPurpose::recoveryBundle);
         }(),
         locator,
         "Snapshot manifest compression failed. Tessellarium could not process the recovery payload with the "
         "built-in codec."},
        {"version 3", sealedText(version3), locator, "The recovery bundle version is not supported."},
        {"checksum altered", resealed(badChecksum, database), locator,
         validation + "The recovery bundle metadata checksum is invalid."},
        {"metadata for an object no manifest names", resealed(extraMetadata, database), locator,
         validation +
             "Recovery object metadata does not exactly cover every retained Backup and Zira payload."},
        {"no metadata for an object a manifest names", resealed(missingMetadata, database), locator,
         validation +
             "Recovery object metadata does not exactly cover every retained Backup and Zira payload."},
        {"metadata of one object twice", resealed(repeatedMetadata, database), locator,
         validation + "Recovery object metadata record " +
             std::to_string(repeatedMetadata.backupObjectMetadata.size()) + " duplicates an earlier object."},
        {"metadata of an object not fully backed", resealed(notBacked), locator,
         validation + "Recovery object metadata record 1 is not fully backed by remote shards."},
        {"manifest digest altered", resealed(wrongDigest), locator,
         validation + "Backup manifest manifest_1.json.lzfse failed size or checksum validation."},
        {"source roots of another manifest", resealed(otherRoots), locator,
         validation + "Recovery source roots do not match the authenticated latest Backup manifest."},
        {"locator of another generation", sealed.sealed, otherGeneration,
         validation + "The recovery locator does not match the authenticated recovery bundle."},
        {"several records out of order", resealed(several), std::nullopt, "no failure"},
        {"several records in order", resealed(severalInOrder), std::nullopt, "no failure"},
        {"full records in the other order", resealed(fullRecordsReversed), std::nullopt, "no failure"},
        {"one of several objects twice, in order", resealed(repeatedInOrder), std::nullopt,
         validation + "Recovery object metadata record 3 duplicates an earlier object."},
        {"one of several objects twice, out of order", resealed(repeatedOutOfOrder), std::nullopt,
         validation + "Recovery object metadata record 5 duplicates an earlier object."},
        {"no metadata for one of several objects", resealed(missingInOrder), std::nullopt,
         validation +
             "Recovery object metadata does not exactly cover every retained Backup and Zira payload."},
        {"a full record twice in place of another", resealed(fullRecordRepeated), std::nullopt,
         validation + "Recovery import metadata is invalid or duplicated."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The database is not kept here; its damage would still be found, as the damaged-field
        // test shows for both choices.
        EXPECT_EQ(test::failureTextOf([&] { openRecoveryBundle(c.sealed, kBundleSeed, false, c.locator, services); }), c.failure);
    }
    // The box and the locator are intact, so the other key is the one reason for the failure.
    EXPECT_EQ(test::failureTextOf([&] { openRecoveryBundle(sealed.sealed, "another seed entirely", false, locator, services); }),
              authentication);
    // Until the retention policy can be checked, no bundle passes: the stand-in refuses.
    EXPECT_EQ(test::failureTextOf([&] { sealRecoveryBundle(bundle, database, kBundleSeed, {}); }),
              validation + "The recovery app configuration contains an unsupported backup level.");
}

// The checkpoint's records hold a manifest's stored bytes and the writer spells their Base64 as it
// writes: the bundle's text and its checksum are byte for byte those of the same records holding the
// Base64 text, at every length around a stretch's edge and with "/" (written "\/") throughout. A record
// read back holds the text, which equals the bytes' record and spells the same bytes.
TEST(RecoveryBundleCodec, ARecordHoldingStoredBytesWritesTheTextOfTheirBase64)
{
    // A golden: 0xFB 0xFF 0xBF spells "+/+/", and 0x00 "AA==".
    {
        // The four bytes also show the padding: the last one stands alone in its group and spells
        // two letters and two "=". No size, digest or checksum is adjusted, since this looks at
        // the written text alone.
        auto bundle = validBundle();
        bundle.retainedSnapshotManifests[0].compressedManifest =
            TessellariumRecoveryStoredManifest::ofStoredBytes(Bytes{0xFB, 0xFF, 0xBF, 0x00});
        EXPECT_NE(textOf(encodeTessellariumRecoveryBundle(bundle))
                      .find(R"("compressedManifestBase64":"+\/+\/AA==")"),
                  std::string::npos);
    }
    // 49,152 bytes are 16,384 groups of three and spell exactly 65,536 letters. A stretch
    // therefore ends without padding, and its text can be followed by the next one's.
    constexpr std::size_t kStretch = 48 * 1024;
    // A fixed seed; the one generator runs on through all the cases, so each draw of noise differs
    // from the one before.
    std::mt19937_64 random(5);
    const auto noise = [&random](std::size_t size) {
        Bytes bytes(size);
        for (auto& byte : bytes)
            byte = static_cast<std::uint8_t>(random());
        return bytes;
    };
    // One, two and three bytes show the three endings: two "=", one "=" and none. A byte short of
    // a stretch still ends in padding, and a byte over puts a lone "==" group into a second
    // stretch, where a writer that padded too early would show it.
    const std::vector<std::pair<const char*, Bytes>> cases = {
        {"empty", {}},
        {"one byte", noise(1)},
        {"two bytes", noise(2)},
        {"one quantum", noise(3)},
        {"a byte short of a stretch", noise(kStretch - 1)},
        {"a stretch", noise(kStretch)},
        {"a byte over a stretch", noise(kStretch + 1)},
        {"every letter a slash", Bytes(3 * kStretch + 2, 0xFF)},
        {"several stretches", noise(200'000)},
    };
    for (const auto& [name, bytes] : cases) {
        SCOPED_TRACE(name);
        const auto text = engine::encodeBase64(bytes);
        // The manifest comes in by value: the snapshot record takes a copy and the Warp record
        // takes the rest by move. Both lists hold the same content in the same form, so the
        // comparison covers both writers.
        const auto withRecords = [&](TessellariumRecoveryStoredManifest manifest) {
            auto bundle = validBundle();
            bundle.retainedSnapshotManifests.push_back({"manifest_2.json.lzfse", manifest,
                                                        static_cast<std::int64_t>(bytes.size()),
                                                        crypto::sha256Hex(bytes)});
            bundle.retainedWarpManifests = {{"devices/D/manifests/m", std::move(manifest),
                                             static_cast<std::int64_t>(bytes.size()), "SHA"}};
            return bundle;
        };
        const auto asText = withRecords(TessellariumRecoveryStoredManifest::ofBase64(text));
        const auto asBytes = withRecords(TessellariumRecoveryStoredManifest::ofStoredBytes(bytes));
        const auto written = encodeTessellariumRecoveryBundle(asBytes);
        // The two records hold their content in different forms, and the texts must still agree to
        // the byte.
        EXPECT_EQ(written, encodeTessellariumRecoveryBundle(asText));
        EXPECT_EQ(recoveryBundleChecksumSHA256(asBytes), recoveryBundleChecksumSHA256(asText));
        const auto tree = engine::parseEngineJSON(written);
        EXPECT_EQ(tree["retainedSnapshotManifests"][1]["compressedManifestBase64"], text);

        const auto read = decodeTessellariumRecoveryBundle(written);
        // What is read back holds text, and it equals both the record made from bytes and the one
        // made from text. Equality is over the content and not the form.
        EXPECT_EQ(read, asBytes);
        EXPECT_EQ(read, asText);
        // Takes one manifest of each form, text from the decoded bundle and bytes from the
        // original, through the same two ways of reading.
        for (const auto& held : {read.retainedSnapshotManifests[1].compressedManifest,
                                 asBytes.retainedSnapshotManifests[1].compressedManifest}) {
            EXPECT_EQ(held.storedBytes(), bytes);
            Bytes sliced;
            // Slices are asked for until one is absent or empty. The comparison after the loop
            // then tells whether the slices together gave all the bytes, so a reading that stopped
            // early would fail there.
            TessellariumRecoveryStoredManifest::Slices slices(held);
            for (auto slice = slices.next(); slice && !slice->empty(); slice = slices.next())
                sliced.insert(sliced.end(), slice->begin(), slice->end());
            EXPECT_EQ(sliced, bytes);
        }
    }
    // Held as bytes and as text, equal exactly when the texts are: a letter changed in the last
    // stretch, a quantum less, a quantum more, and a text that is not the bytes' own spelling.
    const auto bytes = noise(2 * kStretch + 7);
    // The length is 98,311 bytes, one more than 3 × 32,770, so its text ends in a group of two
    // letters and "==".
    const auto held = TessellariumRecoveryStoredManifest::ofStoredBytes(bytes);
    const auto text = engine::encodeBase64(bytes);
    std::string lastLetter = text;
    // The third character from the end is the second letter of that last group, the last one
    // before the padding. Changing 'A' to 'B' and any other letter to 'A' makes sure the text
    // really differs.
    lastLetter[text.size() - 3] = lastLetter[text.size() - 3] == 'A' ? 'B' : 'A';
    EXPECT_EQ(held, TessellariumRecoveryStoredManifest::ofBase64(text));
    // None of these is the text the bytes spell, so none may compare equal, even if decoding it
    // gave the same bytes.
    for (const auto& other : {lastLetter, text.substr(0, text.size() - 4), text + "AAAA",
                              text.substr(0, text.size() - 4) + "////"})
        EXPECT_NE(held, TessellariumRecoveryStoredManifest::ofBase64(other));
    // Two manifests held as bytes and of the same length differ when their content does.
    EXPECT_NE(held, TessellariumRecoveryStoredManifest::ofStoredBytes(noise(bytes.size())));
    // A default-made manifest is the same as one holding no bytes.
    EXPECT_EQ(TessellariumRecoveryStoredManifest(),
              TessellariumRecoveryStoredManifest::ofStoredBytes(Bytes{}));
}

// A retained manifest of hundreds of KiB is checked and read from its Base64 a slice at a time, never
// decoded whole beside it: its entries are read across the slices (the payload they name is covered),
// and a text that fails as a whole fails the same way, even where each slice alone would decode (a
// slice that ends in padding, with the record's size and digest made to match what the slices spell).
TEST(RecoveryBundleCodec, ALargeRetainedManifestIsCheckedAndReadAcrossItsBase64Slices)
{
    // The bundle supplies everything but the manifest; its single object record for payload_a is
    // what the large manifest's one file must be covered by.
    auto bundle = validBundle(3);
    BackupEngineSnapshotManifest manifest;
    manifest.capturedAt = manifest.createdAt = std::chrono::sys_seconds{std::chrono::seconds{1'750'000'000}};
    manifest.sourceRoots = bundle.sourceRoots;
    std::mt19937_64 random(11);
    BackupEngineSnapshotEntry entry;
    // These flags are set once, and all the entries are copies of this object, so they carry the
    // same metadata marks.
    entry.hasModificationTimeMetadata = entry.hasOwnershipMetadata = entry.hasPOSIXPermissionsMetadata =
        entry.hasBSDFlagsMetadata = entry.hasExtendedAttributesMetadata = entry.hasACLMetadata = true;
    entry.path = "/home/owner/Documents";
    entry.kind = BackupEngineSnapshotEntryKind::directory;
    manifest.entries.push_back(entry);
    // Directories whose times do not compress, then the one file, last in path order.
    for (int i = 0; i < 30000; ++i) {
        // Adding 100,000 gives all names six digits, d100000 to d129999, so counting order is also
        // name order. "notes.txt" sorts behind them, which puts the file at the end of the
        // entries.
        entry.path = "/home/owner/Documents/d" + std::to_string(100000 + i);
        // The shift leaves 62 random bits, which fit a signed 64-bit integer without becoming
        // negative.
        entry.modificationTimeNanoseconds = static_cast<std::int64_t>(random() >> 2);
        manifest.entries.push_back(entry);
    }
    entry.path = "/home/owner/Documents/notes.txt";
    entry.kind = BackupEngineSnapshotEntryKind::file;
    entry.size = entry.storedSize = 3;
    // The one payload named is in the last entry. A reading that stopped before the final slice
    // would miss it, and the object record would then cover a payload nobody asked for.
    entry.payloadKey = "payload_a";
    manifest.entries.push_back(entry);
    const auto stored =
        transformWithCompressionStream(encodeBackupEngineSnapshotManifest(manifest),
                                       CompressionOperation::encode, CompressionAlgorithm::lzfse);
    const std::string text = engine::encodeBase64(stored);
    constexpr std::size_t kSlice = 65536;
    // The cases change letters in the second and third slices, so the text must be longer than
    // three.
    ASSERT_GT(text.size(), 3 * kSlice);
    const auto withManifest = [&bundle](const std::string& base64, const Bytes& spelled) {
        auto changed = bundle;
        // The text and the bytes it is said to spell are given apart. Size and digest follow the
        // second, so a case can make them agree with whatever a slice-by-slice decoding would
        // yield.
        changed.retainedSnapshotManifests[0] = {
            changed.latestManifestKey, TessellariumRecoveryStoredManifest::ofBase64(base64),
            static_cast<std::int64_t>(spelled.size()), crypto::sha256Hex(spelled)};
        // The manifest has changed, so the checksum is brought up to date; the refusals then come
        // from the manifest's own checks.
        changed.checksumSHA256 = recoveryBundleChecksumSHA256(changed);
        return changed;
    };
    // The first slice ends in padding: each slice decodes alone, the whole text does not.
    std::string padded = text;
    // The last four letters of the first slice become a padded group. It spells one byte where
    // three stood, so this slice decodes to 49,150 bytes instead of 49,152.
    padded.replace(kSlice - 4, 4, "AA==");
    Bytes spelledBySlices;
    // Decodes the slices one by one, as a reader without memory of the earlier slices would, and
    // collects what they spell. Each must decode, or the case would not show what it is meant to.
    for (std::size_t at = 0; at < padded.size(); at += kSlice) {
        const auto slice = engine::decodeBase64(std::string_view(padded).substr(at, kSlice));
        ASSERT_TRUE(slice);
        spelledBySlices.insert(spelledBySlices.end(), slice->begin(), slice->end());
    }
    // The counterpart: as one text it is invalid, since padding may stand only at the end.
    ASSERT_FALSE(engine::decodeBase64(padded));
    std::string altered = text;
    // Letter 131,077 lies in the third slice. It is exchanged for another letter of the alphabet,
    // so the text still decodes and the digest has to catch the change.
    altered[2 * kSlice + 5] = altered[2 * kSlice + 5] == 'A' ? 'B' : 'A';
    std::string badLetter = text;
    // Letter 65,545 lies in the second slice, and '*' is no Base64 letter, so here the decoding
    // itself fails.
    badLetter[kSlice + 9] = '*';
    // The record the checkpoint makes holds the downloaded bytes themselves, read across slices too.
    const auto heldAsBytes = [&](const Bytes& bytes, std::int64_t size) {
        // Starts from the intact record and keeps its digest. A case with other bytes is then
        // refused by the digest, and one with another size by the size.
        auto changed = withManifest(text, stored);
        changed.retainedSnapshotManifests[0].compressedManifest =
            TessellariumRecoveryStoredManifest::ofStoredBytes(bytes);
        changed.retainedSnapshotManifests[0].compressedSize = size;
        changed.checksumSHA256 = recoveryBundleChecksumSHA256(changed);
        return changed;
    };
    Bytes changedByte = stored;
    // Byte 131,072 is within the stored bytes, as more than 196,608 letters stand for more than
    // 147,000 bytes.
    changedByte[2 * kSlice] ^= 1;
    auto otherSize = withManifest(text, stored);
    // Text and digest stay right and the size alone is off by one, so the size is shown to be
    // checked in its own right.
    otherSize.retainedSnapshotManifests[0].compressedSize += 1;
    otherSize.checksumSHA256 = recoveryBundleChecksumSHA256(otherSize);
    const std::string refused =
        "Seed recovery validation failed. Backup manifest manifest_1.json.lzfse failed size "
        "or checksum validation.";
    struct Case {
        const char* name;
        TessellariumRecoveryBundle bundle;
        std::string failure;
    };
    const std::vector<Case> cases = {
        {"as written", withManifest(text, stored), "no failure"},
        {"a letter changed in the third slice", withManifest(altered, stored), refused},
        {"a letter outside the alphabet in the second slice", withManifest(badLetter, stored), refused},
        {"padding ending the first slice", withManifest(padded, spelledBySlices), refused},
        {"a size one byte larger", otherSize, refused},
        {"held as its stored bytes", heldAsBytes(stored, static_cast<std::int64_t>(stored.size())),
         "no failure"},
        {"held as stored bytes with a byte changed in the third slice",
         heldAsBytes(changedByte, static_cast<std::int64_t>(stored.size())), refused},
        {"held as its stored bytes with a size one byte larger",
         heldAsBytes(stored, static_cast<std::int64_t>(stored.size()) + 1), refused},
    };
    const auto services = acceptingServices();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The validation is called on the bundle directly, with no text, stream or box in between.
        // The same sentence comes for all the damaged cases, whichever of the manifest's checks
        // refuses.
        EXPECT_EQ(
            test::failureTextOf([&] { validateRecoveryImportMetadata(c.bundle, std::nullopt, services); }),
            c.failure);
    }
}

TEST(RecoveryBundleCodec, FullRecordsComeFromTheirCompressedListAndAreCheckedWhenDropped)
{
    const auto services = acceptingServices();
    const auto listed = validBundle(3, 40);
    TessellariumRecoveryImportRecords records;
    std::size_t listedBytes = 0;
    for (const auto& record : listed.fullObjectMetadataJSONRecords) {
        // The list takes the record's JSON bytes, so the Base64 is undone first; it is spelled
        // again when records are handed out.
        records.append(record.bucket, record.key, *engine::decodeBase64(record.metadataJSONBase64));
        listedBytes += record.metadataJSONBase64.size();
    }
    // Ends the appending. In these tests it comes before the stored texts are read, while bucket,
    // key and importable can already be asked for before it.
    records.finish();
    std::vector<TessellariumRecoveryObjectMetadataJSONRecord> handedOut;
    // Two passes into one vector: the list can be walked again from the start, and the second
    // forty must equal the first.
    for (int pass = 0; pass < 2; ++pass)
        records.forEach([&](const auto& record) { handedOut.push_back(record); });
    EXPECT_EQ(std::vector(handedOut.begin(), handedOut.begin() + 40), listed.fullObjectMetadataJSONRecords);
    EXPECT_EQ(std::vector(handedOut.begin() + 40, handedOut.end()), listed.fullObjectMetadataJSONRecords);
    // The records share a long shard list, so compressed they take less than a tenth of their
    // Base64 text.
    EXPECT_LT(records.compressedBytes(), listedBytes / 10);

    // The stream is the one the bundle with its list makes, byte for byte.
    auto streamed = listed;
    // From here the bundle and its full records travel apart: the list is empty in the bundle and
    // is given to the encoder as records.
    streamed.fullObjectMetadataJSONRecords.clear();
    const auto database = databaseOf(5000);
    // The reader reads the database as the encoder asks for it, so database has to stay alive
    // until the stream is finished.
    const auto reader = Encoding::databaseReaderOf(database);
    Bytes stream;
    Encoding::compressStreaming(
        streamed, &reader,
        [&](std::span<const std::uint8_t> piece) { stream.insert(stream.end(), piece.begin(), piece.end()); },
        {}, &records);
    EXPECT_EQ(stream, Encoding::compress(listed, database).data);

    // Sealing the bundle with its records apart gives a box that opens like one sealed with the
    // list inside, as the comparison after it shows.
    const auto sealed = sealRecoveryBundle(streamed, records, database, kBundleSeed, services);
    const auto kept = openRecoveryBundle(sealed.sealed, kBundleSeed, false, std::nullopt, services);
    EXPECT_EQ(kept.bundle.fullObjectMetadataJSONRecords, listed.fullObjectMetadataJSONRecords);
    const auto dropped =
        openRecoveryBundle(sealed.sealed, kBundleSeed, false, std::nullopt, services, {}, false);
    // With the last argument false the opened bundle has no full records. The expected bundle is
    // therefore the streamed one, with the placeholder in the database field.
    EXPECT_EQ(dropped.bundle, streamed.withSQLiteBackupBase64(std::string(Encoding::kPlaceholder)));

    // A forward reader hands out the texts asked for, passing over the others, and never goes back.
    auto shared = std::make_shared<TessellariumRecoveryImportRecords>(std::move(records));
    TessellariumRecoveryImportRecords::ForwardReader forward(shared);
    // The steps between the indexes grow from one to twenty-two, so the reader has to pass over
    // records as well as take neighbours.
    for (const std::size_t index : {0, 1, 17, 39}) {
        SCOPED_TRACE(index);
        const auto json = forward.metadataJSON(index);
        EXPECT_EQ(engine::encodeBase64(json), listed.fullObjectMetadataJSONRecords[index].metadataJSONBase64);
    }
    // Index 17 lies behind 39, which was just read, and 40 is one past the last of the forty. Both
    // are refused as errors of the caller.
    EXPECT_THROW((void)forward.metadataJSON(17), std::logic_error);
    EXPECT_THROW((void)forward.metadataJSON(40), std::logic_error);

    // Dropped records are checked all the same.
    const auto reopened = [&](const std::function<void(TessellariumRecoveryBundle&)>& change) {
        // Each change is made to a fresh copy, then compressed and sealed without validation, so
        // that it is the opening with dropped records that has to find it.
        auto bundle = listed;
        change(bundle);
        const auto compressed = Encoding::compress(bundle, database);
        const auto box =
            sealWithSeedDerivedKey(compressed.data, kBundleSeed, TessellariumSeedKeyPurpose::recoveryBundle);
        return test::failureTextOf(
            [&] { openRecoveryBundle(box, kBundleSeed, false, std::nullopt, services, {}, false); });
    };
    const std::string validation = "Seed recovery validation failed. ";
    EXPECT_EQ(reopened([](auto& b) {
                  b.fullObjectMetadataJSONRecords[5].metadataJSONBase64 =
                      engine::encodeBase64(test::textBytes("[1]"));
              }),
              validation + "Recovery import metadata is invalid or duplicated.");
    // Record 9 becomes a second record 8. The count is unchanged, so the duplicate itself must be
    // noticed although the records are not kept.
    EXPECT_EQ(
        reopened([](auto& b) { b.fullObjectMetadataJSONRecords[9] = b.fullObjectMetadataJSONRecords[8]; }),
        validation + "Recovery import metadata is invalid or duplicated.");
    // One record too few gets the sentence about coverage, while a bad or repeated record gets the
    // one about invalid or duplicated metadata.
    EXPECT_EQ(reopened([](auto& b) { b.fullObjectMetadataJSONRecords.pop_back(); }),
              validation +
                  "Recovery import metadata does not exactly cover every retained Backup and Zira payload.");
    EXPECT_EQ(reopened([](auto& b) { b.fullObjectMetadataJSONRecords[3].bucket = "elsewhere"; }),
              validation + "Recovery import metadata is invalid or duplicated.");
    // The same route without a change opens, which shows that the refusals above come from the
    // changes and not from the way the box was made.
    EXPECT_EQ(reopened([](auto&) {}), "no failure");

    // And a compressed list holding a record that is not one JSON object is refused before sealing
    // (the list tells that from the text it is given, not from a parsed copy).
    for (const std::string bad : {"not json", "[1]", "{\"size\": 1", " {} {}", ""}) {
        SCOPED_TRACE(bad);
        // One record of forty, payload_7, gets the bad text. The five texts are no JSON, an array,
        // an object left open, two objects after each other, and nothing at all.
        TessellariumRecoveryImportRecords damaged;
        for (const auto& record : listed.fullObjectMetadataJSONRecords)
            damaged.append(record.bucket, record.key,
                           record.key == "payload_7" ? test::textBytes(bad)
                                                     : *engine::decodeBase64(record.metadataJSONBase64));
        damaged.finish();
        // The append itself accepts the bad text; the refusal comes when the list is used for
        // sealing.
        EXPECT_EQ(test::failureTextOf(
                      [&] { sealRecoveryBundle(streamed, damaged, database, kBundleSeed, services); }),
                  validation + "Recovery import metadata is invalid or duplicated.");
    }
    // Whitespace around the one object is still one object.
    TessellariumRecoveryImportRecords spaced;
    for (const auto& record : listed.fullObjectMetadataJSONRecords) {
        auto json = *engine::decodeBase64(record.metadataJSONBase64);
        // Puts a space and a newline in front and a tab behind, on every record, so that the check
        // must skip whitespace at both ends.
        json.insert(json.begin(), {' ', '\n'});
        json.push_back('\t');
        spaced.append(record.bucket, record.key, json);
    }
    // The key is printed with a failure, since the loop has no trace of its own.
    for (const auto& summary : test::importRecordSummaries(spaced))
        EXPECT_TRUE(summary.importable) << summary.key;
}

// The bytes of the files without a name this process holds open in `folder`.
std::size_t unnamedFileBytesIn(const std::filesystem::path& folder)
{
    // Used to show whether a list has written its blocks out. On Linux each entry of this
    // directory is a link to an open file, and the link's target of a removed file ends in "
    // (deleted)".
    std::size_t bytes = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        // The error code keeps a link that cannot be read from throwing; such an entry is left out
        // of the sum. A descriptor may be gone by the time it is looked at, the directory's own
        // among them.
        std::error_code error;
        const auto target = std::filesystem::read_symlink(entry.path(), error).string();
        struct stat status {};
        // The slash behind the folder's name keeps out files of a folder whose name only begins
        // the same. stat goes through the link to the open file itself, so it finds the size
        // although the name no longer exists.
        if (!error && target.starts_with(folder.string() + "/") && target.ends_with(" (deleted)") &&
            ::stat(entry.path().c_str(), &status) == 0)
            bytes += static_cast<std::size_t>(status.st_size);
    }
    return bytes;
}

// Held in memory, or with its full blocks written to a file of its own as they fill, a list of many
// MiB reads back the same.
TEST(RecoveryBundleCodec, AListOfManyMiBIsReadBackWholeAcrossItsBlocksWithItsSummaries)
{
    // Both ways of holding the list go through the same checks; only the sum of bytes in unnamed
    // files may differ.
    for (const bool spills : {false, true}) {
        SCOPED_TRACE(spills ? "blocks in a file" : "blocks in memory");
        test::TemporaryDirectory folder;
        // Records of random digits barely compress: a few MiB of them fill several of the list's blocks,
        // and records of uneven sizes end anywhere in them.
        std::mt19937 generator(24);
        std::vector<std::pair<std::string, Bytes>> appended;
        std::vector<TessellariumRecoveryImportRecordSummary> summaries;
        TessellariumRecoveryImportRecords records;
        if (spills)
            records.spillFullBlocksTo(folder.path());
        std::size_t rawBytes = 0;
        for (int index = 0; index < 700; ++index) {
            // Sizes go round through seven steps from 1,500 to 16,500: index 9 gives 9 % 7 = 2 and
            // so 6,500 bytes. Records therefore end at irregular places within the blocks.
            Bytes noise(1500 + static_cast<std::size_t>(index % 7) * 2500);
            test::fillWithGeneratorDraws(noise, generator);
            std::string digits;
            // Takes the low four bits of each byte, so a byte gives one digit. The 700 records
            // hold 6.3 million digits of four random bits, about 3 MB that compression cannot
            // remove, hence more than two blocks.
            for (const auto byte : noise)
                digits += "0123456789abcdef"[byte & 0x0f];
            const std::string key = "payload_" + std::to_string(index);
            // Records of two buckets in runs, and now and then one that is no JSON object.
            const std::string bucket = index % 5 < 2 ? "zira" : "tessellarium";
            // Indexes 7, 57, 107 and so on, up to 657, get square brackets in place of braces and
            // so are no JSON object.
            const bool importable = index % 50 != 7;
            auto json = test::textBytes((importable ? R"({"key":"/)" : R"(["/)") + key + R"(","noise":")" +
                                        digits + (importable ? R"("})" : R"("])"));
            rawBytes += json.size();
            records.append(bucket, key, json);
            // The expected summary and text are kept beside the list as the reference for all the
            // readings below.
            summaries.push_back({bucket, key, importable});
            appended.emplace_back(key, std::move(json));
        }
        // The summaries are available while the list is still being filled, before finish.
        EXPECT_EQ(test::importRecordSummaries(records), summaries);
        // Index 0 is in the first bucket and 2 in the second, 7 is the first record that cannot be
        // imported, and 699 is the last one.
        for (const std::size_t index : {0, 2, 7, 699}) {
            EXPECT_EQ(records.bucket(index), summaries[index].bucket);
            EXPECT_EQ(records.key(index), summaries[index].key);
            EXPECT_EQ(records.importable(index), summaries[index].importable);
        }
        records.finish();
        // More than two blocks must be filled, or the checks on the file and on skipping whole
        // blocks would look at too little.
        ASSERT_GT(records.compressedBytes(), std::size_t{2} * 1024 * 1024);
        EXPECT_LT(records.compressedBytes(), rawBytes);
        // Every full block went to the file; only the last, partly filled one stays in memory.
        constexpr std::size_t kBlock = 1024 * 1024;
        // Integer division counts the full blocks: a list of 3.5 MiB would have 3 MiB in the file.
        // Held in memory, the list leaves no unnamed file in the folder.
        EXPECT_EQ(unnamedFileBytesIn(folder.path()),
                  spills ? records.compressedBytes() / kBlock * kBlock : std::size_t{0});

        std::size_t handed = 0;
        records.forEach([&](const TessellariumRecoveryObjectMetadataJSONRecord& record) {
            // Keeps the indexing below within the vector if the list hands out too many. It leaves
            // this one call, not the test, so the count after the loop is still needed.
            ASSERT_LT(handed, appended.size());
            EXPECT_EQ(record.bucket, summaries[handed].bucket);
            EXPECT_EQ(record.key, appended[handed].first);
            EXPECT_EQ(record.metadataJSONBase64, engine::encodeBase64(appended[handed].second)) << handed;
            ++handed;
        });
        // Catches a list that ends early, which the comparisons inside the callback cannot see.
        EXPECT_EQ(handed, appended.size());

        // A forward reader passes over whole blocks between the records asked for.
        auto shared = std::make_shared<TessellariumRecoveryImportRecords>(std::move(records));
        TessellariumRecoveryImportRecords::ForwardReader forward(shared);
        // Neighbours such as 250 and 251 alternate with jumps of hundreds of records, so texts are
        // read both next to each other and several blocks apart.
        for (const std::size_t index : {0, 1, 2, 250, 251, 500, 698, 699}) {
            SCOPED_TRACE(index);
            const auto json = forward.metadataJSON(index);
            EXPECT_TRUE(std::equal(json.begin(), json.end(), appended[index].second.begin(),
                                   appended[index].second.end()));
        }
        // One past the last of 700 records.
        EXPECT_THROW((void)forward.metadataJSON(700), std::logic_error);

        // The list's last reader gives each block back once it is past it, reading the same texts across
        // the blocks; the summaries stay, and no reader reads the texts after it.
        TessellariumRecoveryImportRecords::ForwardReader last(
            shared, TessellariumRecoveryImportRecords::ForwardReader::GivingBackReadBlocks{});
        // Goes to the last record again, but over other indexes than the reader before it, since
        // the blocks are still all there until this reader gives them back.
        for (const std::size_t index : {0, 3, 251, 252, 500, 699}) {
            SCOPED_TRACE(index);
            const auto json = last.metadataJSON(index);
            EXPECT_TRUE(std::equal(json.begin(), json.end(), appended[index].second.begin(),
                                   appended[index].second.end()));
        }
        // Buckets, keys and the importable marks do not need the blocks and can still be asked
        // for.
        EXPECT_EQ(shared->key(251), appended[251].first);
        EXPECT_EQ(test::importRecordSummaries(*shared), summaries);
        // Once the blocks have been given back, a new reader is refused when it is made, and a
        // walk through the list is refused as well. A reader of this kind must therefore be the
        // last user of the texts.
        EXPECT_THROW({ TessellariumRecoveryImportRecords::ForwardReader again(shared); }, std::logic_error);
        EXPECT_THROW(shared->forEach([](const TessellariumRecoveryObjectMetadataJSONRecord&) {}),
                     std::logic_error);
    }
}

TEST(RecoveryBundleCodec, DroppedRecordsOfALargeBundleAreEachCheckedWhereverTheyLie)
{
    // Enough records that their checks are shared out in several batches, the last one short.
    constexpr int kRecords = 330;
    const auto services = acceptingServices();
    const auto listed = validBundle(3, kRecords);
    auto streamed = listed;
    // The bundle expected from an opening that drops the records: everything else equal and this
    // list empty.
    streamed.fullObjectMetadataJSONRecords.clear();
    const auto opened = [&](const std::function<void(TessellariumRecoveryBundle&)>& change) {
        auto bundle = listed;
        change(bundle);
        const auto box = sealWithSeedDerivedKey(Encoding::compress(bundle, std::nullopt).data, kBundleSeed,
                                                TessellariumSeedKeyPurpose::recoveryBundle);
        // Stays as it is when nothing throws. The comparison of the opened bundle runs in that
        // case only, so a refused bundle is judged by its sentence alone.
        std::string failure = "no failure";
        try {
            const auto dropped = openRecoveryBundle(box, kBundleSeed, false, std::nullopt, services, {}, false);
            EXPECT_EQ(dropped.bundle, streamed);
        } catch (const std::exception& error) {
            failure = error.what();
        }
        return failure;
    };
    EXPECT_EQ(opened([](auto&) {}), "no failure");
    const std::string invalid = "Seed recovery validation failed. Recovery import metadata is invalid or duplicated.";
    // Takes the first and last of the 330 records, a pair on either side of a multiple of 64, and
    // one in the middle, so that a check which misses the edge of a batch is noticed.
    for (const int at : {0, 63, 64, 200, kRecords - 1}) {
        SCOPED_TRACE(at);
        EXPECT_EQ(opened([at](auto& b) {
                      b.fullObjectMetadataJSONRecords[static_cast<std::size_t>(at)].metadataJSONBase64 =
                          engine::encodeBase64(test::textBytes("[1]"));
                  }),
                  invalid);
        EXPECT_EQ(opened([at](auto& b) {
                      auto& records = b.fullObjectMetadataJSONRecords;
                      // Copies the previous record over this one. The first has none before it and
                      // takes record 1 instead, so there too the list ends up with a key twice and
                      // another missing.
                      records[static_cast<std::size_t>(at)] = records[static_cast<std::size_t>(at == 0 ? 1 : at - 1)];
                  }),
                  invalid);
    }
    // Removes a record from the middle: those left are all valid and distinct, and the count and
    // coverage have to show the gap.
    EXPECT_EQ(opened([](auto& b) { b.fullObjectMetadataJSONRecords.erase(b.fullObjectMetadataJSONRecords.begin() + 130); }),
              "Seed recovery validation failed. Recovery import metadata does not exactly cover every retained "
              "Backup and Zira payload.");
}

// The bundle's full records kept apart in their own list, as a checkpoint holds them: the list, and the
// bundle without them.
TessellariumRecoveryBundle keptApart(const TessellariumRecoveryBundle& listed, TessellariumRecoveryImportRecords& records)
{
    // Fills the caller's list, which should come in empty, in the order of the bundle's own list.
    // That order matters because the streams made from the two are compared byte for byte.
    for (const auto& record : listed.fullObjectMetadataJSONRecords)
        records.append(record.bucket, record.key, *engine::decodeBase64(record.metadataJSONBase64));
    records.finish();
    auto streamed = listed;
    streamed.fullObjectMetadataJSONRecords.clear();
    return streamed;
}

// Random rows behind the SQLite header.
Bytes randomDatabase(std::size_t size)
{
    // Random bytes hardly compress, so the sealed stream stays about as long as the database. That
    // is what makes it span several sealed steps.
    auto database = crypto::randomBytes(size);
    // Without the header the encoder would refuse the database. Only the first 16 bytes are
    // overwritten, so size must be at least that.
    std::copy_n(Encoding::sqliteHeader().begin(), 16, database.begin());
    return database;
}

TEST(RecoveryBundleCodec, ABundleSealedInPiecesIsTheBundleSealedWholeAndOpensWhereItLies)
{
    const auto services = acceptingServices();
    const auto listed = validBundle(3, 40);
    TessellariumRecoveryImportRecords records;
    // From here the bundle without its list and the list itself are passed side by side.
    const auto streamed = keptApart(listed, records);
    // The stream is larger than one sealed step of 1 MiB.
    const auto database = randomDatabase(1536 * 1024);

    // The daemon's copy as the checkpoint holds it: a file open after its name went.
    test::TemporaryDirectory folder;
    const auto copyPath = folder.path() / "copy.sqlite";
    writeFileAtomically(copyPath,
                        std::string_view(reinterpret_cast<const char*>(database.data()), database.size()));
    // The copy takes over the open descriptor. It has to be opened before the name is removed,
    // since afterwards the file can be reached through the descriptor alone; its content lives on
    // until that is closed.
    const TessellariumRecoveryDatabaseCopy fileCopy(
        OwnedDescriptor(::open(copyPath.c_str(), O_RDONLY | O_CLOEXEC)));
    std::filesystem::remove(copyPath);

    struct Case {
        const char* name;
        std::optional<Encoding::DatabaseReader> source;
    };
    for (const auto& c : {Case{"with the daemon's database in memory", Encoding::databaseReaderOf(database)},
                          Case{"with the daemon's database in an open file", fileCopy.reader()},
                          Case{"without a database", std::nullopt}}) {
        SCOPED_TRACE(c.name);
        // Decides three things alike: whether validation is told of a database, whether a reader
        // is passed or a null pointer, and what the opening must give back.
        const bool carriesDatabase = c.source.has_value();
        const auto reader = c.source.value_or(Encoding::DatabaseReader{});
        Bytes box;
        std::size_t pieces = 0;
        std::size_t largestPiece = 0;
        // Called first because the sealing in pieces does no validation of its own. The two steps
        // together stand for what sealRecoveryBundle does in one call.
        validateRecoveryBundleForSealing(streamed, records, carriesDatabase, services);
        const auto summary = sealRecoveryBundleInPiecesWithoutValidation(
            streamed, records, carriesDatabase ? &reader : nullptr, kBundleSeed,
            [&](std::span<const std::uint8_t> piece) {
                ++pieces;
                largestPiece = std::max(largestPiece, piece.size());
                // Pieces are joined in the order they arrive; together they must be the complete
                // box, nonce and tag included.
                box.insert(box.end(), piece.begin(), piece.end());
            });
        const auto whole = sealRecoveryBundle(
            streamed, records,
            carriesDatabase ? std::optional<std::span<const std::uint8_t>>(database) : std::nullopt,
            kBundleSeed, services);
        // The same stream under a nonce of its own, and the figures of the box as it went out.
        EXPECT_EQ(
            openWithSeedDerivedKey(box, kBundleSeed, TessellariumSeedKeyPurpose::recoveryBundle),
            openWithSeedDerivedKey(whole.sealed, kBundleSeed, TessellariumSeedKeyPurpose::recoveryBundle));
        // The nonces differ, so the two boxes differ as bytes although they hold the same stream.
        // This is why the comparison before it is made on what they open to.
        EXPECT_NE(Bytes(box.begin(), box.begin() + 12),
                  Bytes(whole.sealed.begin(), whole.sealed.begin() + 12));
        // The summary was built while the pieces went out; here it is checked against the
        // collected box.
        EXPECT_EQ(summary.size, static_cast<std::int64_t>(box.size()));
        EXPECT_EQ(summary.sealedSHA256, crypto::sha256Hex(box));
        EXPECT_EQ(summary.plainByteCount, whole.plainByteCount);
        EXPECT_EQ(summary.plainSHA256, whole.plainSHA256);
        EXPECT_EQ(summary.compressedByteCount, whole.compressedByteCount);
        // No piece is larger than 1,048,576 bytes, however large the database is.
        EXPECT_LE(largestPiece, std::size_t(1) << 20);
        // A random database of 1.5 MiB needs several pieces. Without one the box is small, and the
        // number of pieces says nothing.
        if (carriesDatabase) {
            EXPECT_GT(pieces, 3u);
        }

        // Opened where it lies, it is the bundle the one-buffer open gives, records kept or dropped.
        for (const bool keepRecords : {true, false}) {
            const auto opened =
                openRecoveryBundleTakingBytes(std::string(box.begin(), box.end()), kBundleSeed, true,
                                              std::nullopt, services, {}, keepRecords);
            // Opening that takes over a string of bytes must agree with opening a buffer it leaves
            // alone, in the bundle, the database and the records.
            EXPECT_EQ(opened,
                      openRecoveryBundle(box, kBundleSeed, true, std::nullopt, services, {}, keepRecords));
            EXPECT_EQ(opened.sqliteBackupData,
                      carriesDatabase ? std::optional<Bytes>(database) : std::nullopt);
        }
        // A single bit in the middle of the box is changed.
        auto tampered = box;
        tampered[box.size() / 2] ^= 1;
        const auto expected = test::failureTextOf(
            [&] { openRecoveryBundle(tampered, kBundleSeed, false, std::nullopt, services); });
        // Makes sure that the reference really failed. Otherwise both openings could say "no
        // failure", and the next comparison would pass.
        EXPECT_NE(expected, "no failure");
        EXPECT_EQ(test::failureTextOf([&] {
                      openRecoveryBundleTakingBytes(std::string(tampered.begin(), tampered.end()),
                                                    kBundleSeed, false, std::nullopt, services);
                  }),
                  expected);
    }

    // A bundle that fails its checks: the checks refuse it with the sealing's own sentence, and the
    // sealing alone hands out the stream the whole sealing makes.
    TessellariumRecoveryImportRecords damaged;
    // The list is the same but for payload_7, whose text is an array and no object.
    for (const auto& record : listed.fullObjectMetadataJSONRecords)
        damaged.append(record.bucket, record.key,
                       record.key == "payload_7" ? test::textBytes("[1]")
                                                 : *engine::decodeBase64(record.metadataJSONBase64));
    damaged.finish();
    EXPECT_EQ(
        test::failureTextOf([&] { validateRecoveryBundleForSealing(streamed, damaged, false, services); }),
        "Seed recovery validation failed. Recovery import metadata is invalid or duplicated.");
    EXPECT_EQ(test::failureTextOf(
                  [&] { sealRecoveryBundle(streamed, damaged, std::nullopt, kBundleSeed, services); }),
              "Seed recovery validation failed. Recovery import metadata is invalid or duplicated.");
    // The intact list passes, here with a database announced, so the refusal above comes from the
    // one bad record.
    EXPECT_EQ(
        test::failureTextOf([&] { validateRecoveryBundleForSealing(streamed, records, true, services); }),
        "no failure");
    // Collects the box of a sealing without a database, whose stream is compared with that of the
    // complete sealing.
    Bytes apart;
    (void)sealRecoveryBundleInPiecesWithoutValidation(
        streamed, records, nullptr, kBundleSeed,
        [&](std::span<const std::uint8_t> piece) { apart.insert(apart.end(), piece.begin(), piece.end()); });
    EXPECT_EQ(openWithSeedDerivedKey(apart, kBundleSeed, TessellariumSeedKeyPurpose::recoveryBundle),
              openWithSeedDerivedKey(
                  sealRecoveryBundle(streamed, records, std::nullopt, kBundleSeed, services).sealed,
                  kBundleSeed, TessellariumSeedKeyPurpose::recoveryBundle));
}

// A bundle whose database is asked for only where its field comes is the bundle sealed with that
// database (or none) given from the start: the same plain stream, and the text before the field is
// already compressed when it is asked for. A database that never comes ends the sealing as a stop, and
// one without its header is refused as it is when given first.
TEST(RecoveryBundleCodec, ADatabaseAskedForAtItsFieldSealsTheBundleItsGivingFirstSeals)
{
    TessellariumRecoveryImportRecords records;
    const auto streamed = keptApart(validBundle(3, 40), records);
    const auto database = randomDatabase(600 * 1024);
    // Boxes of equal content differ in their nonce, so they are compared by what they open to.
    const auto open = [](const Bytes& box) {
        return openWithSeedDerivedKey(box, kBundleSeed, TessellariumSeedKeyPurpose::recoveryBundle);
    };

    for (const bool carriesDatabase : {true, false}) {
        SCOPED_TRACE(carriesDatabase);
        // A reader of its own for each sealing: a reader goes through the database once.
        const auto readerGiven = Encoding::databaseReaderOf(database);
        // Separate from the first, as a reader that has been read to its end would have nothing
        // left for the second sealing.
        const auto readerAsked = Encoding::databaseReaderOf(database);
        Bytes given;
        const auto first = sealRecoveryBundleInPiecesWithoutValidation(
            streamed, records, carriesDatabase ? &readerGiven : nullptr, kBundleSeed,
            [&](std::span<const std::uint8_t> piece) { given.insert(given.end(), piece.begin(), piece.end()); });
        Bytes asked;
        int asks = 0;
        // Here a function is passed in place of a reader. It is called when the writing reaches
        // the database's place, and a null pointer from it means that there is none.
        const auto later = sealRecoveryBundleInPiecesWithoutValidation(
            streamed, records,
            [&]() -> const Encoding::DatabaseReader* {
                ++asks;
                return carriesDatabase ? &readerAsked : nullptr;
            },
            kBundleSeed,
            [&](std::span<const std::uint8_t> piece) { asked.insert(asked.end(), piece.begin(), piece.end()); });
        // The question is put a single time, with or without a database, so the function may wait
        // for something or take a resource.
        EXPECT_EQ(asks, 1);
        EXPECT_EQ(open(asked), open(given));
        EXPECT_EQ(later.plainByteCount, first.plainByteCount);
        EXPECT_EQ(later.plainSHA256, first.plainSHA256);
        EXPECT_EQ(later.compressedByteCount, first.compressedByteCount);
        // Compared with this box's own digest, not with the first box's, since the nonce makes the
        // sealed bytes differ.
        EXPECT_EQ(later.sealedSHA256, crypto::sha256Hex(asked));

        // The text: everything before the field has gone out when the question comes, and the whole
        // is the text of the field carried as held, or left out.
        Bytes text;
        std::size_t writtenAtTheAsk = 0;
        // Follows the same question one level lower, in the text writer, where the moment it comes
        // can be measured in bytes.
        TessellariumRecoveryBundleDatabaseField field{TessellariumRecoveryBundleDatabaseField::Mode::streamed,
                                                      {}, {}};
        // Appends the four letters that spell "ABC" in Base64 to the same buffer the writer's
        // pieces go to. The member's name and quotes are the writer's part, as the equal reference
        // shows.
        field.writeValue = [&text] { text.insert(text.end(), {'Q', 'U', 'J', 'D'}); };
        field.carriedAtItsPlace = [&] {
            // Remembers how much text had arrived when the question came, then answers it.
            writtenAtTheAsk = text.size();
            return carriesDatabase;
        };
        writeTessellariumRecoveryBundle(streamed, &records, [&text](std::span<const std::uint8_t> piece) {
            text.insert(text.end(), piece.begin(), piece.end());
        }, field);
        Bytes reference;
        const auto write = [&reference](std::span<const std::uint8_t> piece) {
            reference.insert(reference.end(), piece.begin(), piece.end());
        };
        // The reference is written without a question: either the field is held in the bundle or
        // it is left out by its mode.
        if (carriesDatabase)
            writeTessellariumRecoveryBundle(streamed.withSQLiteBackupBase64(std::string("QUJD")), &records, write);
        else
            writeTessellariumRecoveryBundle(streamed, &records, write,
                                            {TessellariumRecoveryBundleDatabaseField::Mode::leftOut, {}, {}});
        EXPECT_EQ(text, reference);
        const std::string whole(text.begin(), text.end());
        // The place is the comma in front of the database field or, without one, in front of the
        // member that follows it in sorted order. The text already written must end right before
        // that comma, since whether the field follows is not yet known.
        const auto place = whole.find(carriesDatabase ? ",\"renterdSQLiteBackupBase64\"" : ",\"retainedManifestIndex\"");
        ASSERT_NE(place, std::string::npos);
        EXPECT_EQ(writtenAtTheAsk, place);
        // The long list of full records comes before the field in the text, so its part of the
        // work is done by the time the database is asked for.
        EXPECT_LT(whole.find("\"fullObjectMetadataJSONRecords\""), place);
    }

    // Seals with the given answer to the question and a sink that discards everything; only the
    // failure's text is of interest.
    const auto sealWith = [&](const Encoding::DatabaseAtItsField& database) {
        return test::failureTextOf([&] {
            (void)sealRecoveryBundleInPiecesWithoutValidation(streamed, records, database, kBundleSeed,
                                                              [](std::span<const std::uint8_t>) {});
        });
    };
    // A cancellation thrown by the function comes out with its own text and is not turned into an
    // encoding failure.
    EXPECT_EQ(sealWith([]() -> const Encoding::DatabaseReader* { throw CancellationError(); }),
              test::failureTextOf([] { throw CancellationError(); }));
    // The right size but all zeros, so it has no header.
    Bytes headless(database.size(), 0);
    const auto headlessReader = Encoding::databaseReaderOf(headless);
    const auto refusedFirst = test::failureTextOf([&] {
        (void)sealRecoveryBundleInPiecesWithoutValidation(streamed, records, &headlessReader, kBundleSeed,
                                                          [](std::span<const std::uint8_t>) {});
    });
    // Confirms that there is a refusal to compare with before the two ways are held against each
    // other.
    EXPECT_NE(refusedFirst, "no failure");
    EXPECT_EQ(sealWith([&] { return &headlessReader; }), refusedFirst);
}

// A read-back takes the sealed object from its reader a sealed step at a time, never all of it: the
// reader here refuses any larger request and answers in short pieces, as a file or a socket may. The
// bundle opened so is the one the one-buffer open gives, and every damage is said as that open says it.
// A bundle read only to answer whether it can be reused checks its object records as they are read
// and keeps none of them: it opens to the same bundle but for that list, and every damaged list fails
// with the very text the held list gives, whichever record comes first in the list's order (its own
// checks before whether it comes again), over a list in identity order and one out of it. (A
// non-finite health cannot be written in the text, so that check is not among them.)

// A sealed object read from bytes in memory, from `offset` on, as much as each read asks.
TessellariumSealedBundleReader readerOverBytes(const Bytes& sealed, std::size_t& offset)
{
    // Both the bytes and the offset are captured by reference and must outlive the reader. The
    // offset moves with each read, so one reader serves one pass; at the end n is 0, which tells
    // the caller that nothing is left.
    return [&sealed, &offset](std::span<std::uint8_t> room) {
        const std::size_t n = std::min(room.size(), sealed.size() - offset);
        std::copy_n(sealed.begin() + static_cast<std::ptrdiff_t>(offset), n, room.begin());
        offset += n;
        return n;
    };
}

TEST(RecoveryBundleCodec, ObjectRecordsCheckedAsTheyAreReadFailAsTheHeldListDoes)
{
    const auto services = acceptingServices();
    const auto database = databaseOf(5000);
    // The last argument decides whether object records are kept or only checked as they pass; full
    // records are dropped and the database is not kept in both cases. A new offset for each
    // opening starts the reading at the front.
    const auto opened = [&](const TessellariumRecoveryBundle& bundle, bool keepObjectRecords) {
        const auto box = sealWithSeedDerivedKey(Encoding::compress(bundle, database).data, kBundleSeed,
                                                TessellariumSeedKeyPurpose::recoveryBundle);
        std::size_t offset = 0;
        const auto reader = readerOverBytes(box, offset);
        return openRecoveryBundleStreamed(reader, kBundleSeed, false, std::nullopt, services, {}, false,
                                          nullptr, keepObjectRecords);
    };
    const auto failureOf = [&](const TessellariumRecoveryBundle& bundle, bool keepObjectRecords) {
        return test::failureTextOf([&] { (void)opened(bundle, keepObjectRecords); });
    };
    using Change = std::function<void(TessellariumRecoveryBundle&)>;
    const auto record = [](std::size_t place,
                           const std::function<void(TessellariumRecoveryObjectMetadataRecord&)>& change) {
        // Places count from zero and the sentences from one, so a change at place 4 is expected to
        // be reported as record 5.
        return Change(
            [place, change](TessellariumRecoveryBundle& b) { change(b.backupObjectMetadata[place]); });
    };
    const auto both = [](Change first, Change second) {
        // Applies the two changes in order to the same bundle; both are copied into the new
        // function, so nothing refers to the arguments later.
        return Change([first, second](TessellariumRecoveryBundle& b) {
            first(b);
            second(b);
        });
    };
    const auto duplicate = [](std::size_t place, std::size_t of) {
        return Change([place, of](TessellariumRecoveryBundle& b) {
            // Only the key is copied. The records share a bucket, so the two then name the same
            // object while their other members stay their own.
            b.backupObjectMetadata[place].key = b.backupObjectMetadata[of].key;
        });
    };
    const std::string validation = "Seed recovery validation failed. ";
    const std::string recordText = validation + "Recovery object metadata record ";
    // When two records are bad, the earlier one is reported; when one record is bad in two ways,
    // its own checks come before the duplicate. Giving place 2 the key of place 9 is reported at
    // record 10, because the repeat is noticed where the key comes the second time.
    const struct {
        const char* name;
        Change change;
        std::string failure;
    } cases[] = {
        {"intact", [](auto&) {}, "no failure"},
        {"another namespace", record(4, [](auto& r) { r.bucket = "elsewhere"; }),
         recordText + "5 uses an unsupported storage namespace."},
        {"an unsafe key", record(3, [](auto& r) { r.key = "../payload_3"; }),
         recordText + "4 uses an unsafe storage key."},
        {"a negative size", record(6, [](auto& r) { r.size = -1; }),
         recordText + "7 contains an invalid size or slab count."},
        {"a negative slab count", record(6, [](auto& r) { r.slabCount = -2; }),
         recordText + "7 contains an invalid size or slab count."},
        {"not fully backed", record(9, [](auto& r) { r.isFullyBackedByRemoteShards = false; }),
         recordText + "10 is not fully backed by remote shards."},
        {"a duplicate before a record that fails its own checks",
         both(duplicate(5, 1), record(8, [](auto& r) { r.size = -1; })),
         recordText + "6 duplicates an earlier object."},
        {"a record that fails its own checks before a duplicate",
         both(duplicate(8, 1), record(5, [](auto& r) { r.size = -1; })),
         recordText + "6 contains an invalid size or slab count."},
        {"a duplicate that fails its own checks",
         both(duplicate(7, 2), record(7, [](auto& r) { r.slabCount = -1; })),
         recordText + "8 contains an invalid size or slab count."},
        {"a duplicate of a later record", duplicate(2, 9), recordText + "10 duplicates an earlier object."},
        {"a record no payload needs",
         [](auto& b) {
             // Valid in itself, with a key the manifests do not name, so it passes the checks on
             // single records and fails the coverage.
             b.backupObjectMetadata.push_back(
                 {"tessellarium", "payload_zz", 1, std::nullopt, std::nullopt, 0, true});
         },
         validation +
             "Recovery object metadata does not exactly cover every retained Backup and Zira payload."},
        {"a payload without its record",
         [](auto& b) { b.backupObjectMetadata.erase(b.backupObjectMetadata.begin() + 3); },
         validation +
             "Recovery object metadata does not exactly cover every retained Backup and Zira payload."},
        {"a record in another bucket than its import record",
         record(0, [](auto& r) { r.bucket = std::string(kRecoveryWarpBucket); }),
         validation +
             "Recovery object metadata does not exactly cover every retained Backup and Zira payload."},
    };
    for (const bool inOrder : {false, true}) {
        // Twelve records in the order payload_a, payload_1 to payload_11. Sorted as text they
        // become payload_1, payload_10, payload_11, payload_2 and so on, with payload_a last, so
        // the same places hit other keys in the two rounds.
        auto bundle = validBundle(3, 12);
        if (inOrder)
            std::sort(bundle.backupObjectMetadata.begin(), bundle.backupObjectMetadata.end(),
                      [](const auto& a, const auto& b) { return a.key.str() < b.key.str(); });
        // Confirms that the first round is really out of order and the second in order, so that
        // both ways of finding a duplicate are exercised.
        ASSERT_EQ(std::is_sorted(bundle.backupObjectMetadata.begin(), bundle.backupObjectMetadata.end(),
                                 [](const auto& a, const auto& b) { return a.key.str() < b.key.str(); }),
                  inOrder);
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (inOrder ? ", in order" : ", out of order"));
            // A fresh copy for each case, so the changes do not add up.
            auto changed = bundle;
            c.change(changed);
            // The held list is opened first as the plain way, then the list that is checked while
            // it is read; both must give the sentence of the case.
            EXPECT_EQ(failureOf(changed, true), c.failure);
            EXPECT_EQ(failureOf(changed, false), c.failure);
        }
        auto expected = opened(bundle, true).bundle;
        EXPECT_EQ(expected.backupObjectMetadata, bundle.backupObjectMetadata);
        // The one permitted difference between the two openings is this list, so it is emptied in
        // the expected bundle before the comparison.
        expected.backupObjectMetadata.clear();
        EXPECT_EQ(opened(bundle, false).bundle, expected);
    }
}

TEST(RecoveryBundleCodec, ABundleReadBackInPiecesHoldsOneSealedStepWhateverItsSize)
{
    const auto services = acceptingServices();
    const auto bundle = validBundle(3, 40);
    // Random rows: the sealed object is several sealed steps long.
    auto database = crypto::randomBytes(3 * Encoding::kDatabaseSliceBytes * 6);
    // The header goes over the random bytes' start, as the sealing would refuse the database
    // without it.
    std::copy_n(Encoding::sqliteHeader().begin(), 16, database.begin());
    const auto whole = sealRecoveryBundle(bundle, database, kBundleSeed, services);
    const auto& box = whole.sealed;
    // With at most three steps the limit on held bytes would show little, as the box would be
    // hardly larger than the limit.
    ASSERT_GT(box.size(), 3 * kSealedBundleReadStepBytes);

    const auto readerOf = [](const Bytes& sealed, std::size_t& offset, std::size_t largestAnswer) {
        return TessellariumSealedBundleReader([&sealed, &offset,
                                               largestAnswer](std::span<std::uint8_t> room) {
            // Thrown as a logic_error whose text is none of the expected ones, so a request above
            // one step fails the test wherever it is made.
            if (room.size() > kSealedBundleReadStepBytes)
                throw std::logic_error("The read-back asked for " + std::to_string(room.size()) + " bytes at once.");
            // The answer is the smallest of the room, what is left and the given limit. Short
            // answers must be taken as progress, and 0 alone means the end.
            const std::size_t n = std::min({room.size(), sealed.size() - offset, largestAnswer});
            std::copy_n(sealed.begin() + static_cast<std::ptrdiff_t>(offset), n, room.begin());
            offset += n;
            return n;
        });
    };
    const auto streamed = [&](const Bytes& sealed, std::string_view seed, bool keep,
                              TessellariumSealedBundleReadFigures* figures, std::size_t largestAnswer) {
        // Starts at zero for each opening; the reader holds a reference to it and is used up when
        // the opening returns.
        std::size_t offset = 0;
        const auto reader = readerOf(sealed, offset, largestAnswer);
        return openRecoveryBundleStreamed(reader, seed, keep, std::nullopt, services, {}, true, figures);
    };
    // The read-back of a bundle just sealed only measures the stream inside, in the same bounded reads.
    const auto measured = [&](const Bytes& sealed, std::string_view seed,
                              TessellariumSealedBundleReadFigures* figures, std::size_t largestAnswer) {
        std::size_t offset = 0;
        const auto reader = readerOf(sealed, offset, largestAnswer);
        return measureSealedRecoveryBundleStreamed(reader, seed, {}, figures);
    };

    // 100,000 bytes at a time makes the opener gather a step from many answers; a whole step at a
    // time lets one answer fill it.
    for (const std::size_t largestAnswer : {std::size_t(100'000), kSealedBundleReadStepBytes}) {
        SCOPED_TRACE(largestAnswer);
        TessellariumSealedBundleReadFigures figures;
        const auto opened = streamed(box, kBundleSeed, true, &figures, largestAnswer);
        EXPECT_EQ(opened, openRecoveryBundle(box, kBundleSeed, true, std::nullopt, services));
        EXPECT_EQ(opened.sqliteBackupData, database);
        EXPECT_EQ(figures.bytesRead, static_cast<std::int64_t>(box.size()));
        // The bound is one step and the GCM tag, which stands at the end of the box. It does not
        // depend on the box's size, which is more than three steps here.
        EXPECT_LE(figures.largestHeldBytes, kSealedBundleReadStepBytes + crypto::kGcmTagByteCount);
        // At least one answer must have been held, which shows that the figure is really being
        // taken and has not stayed at zero.
        EXPECT_GE(figures.largestHeldBytes, std::min(largestAnswer, kSealedBundleReadStepBytes));

        TessellariumSealedBundleReadFigures measuredFigures;
        // The result must be the size and digest that were noted at sealing, so a read-back can
        // confirm a box without building the bundle.
        const auto plain = measured(box, kBundleSeed, &measuredFigures, largestAnswer);
        EXPECT_EQ(plain.byteCount, whole.plainByteCount);
        EXPECT_EQ(plain.sha256, whole.plainSHA256);
        EXPECT_EQ(measuredFigures.bytesRead, static_cast<std::int64_t>(box.size()));
        EXPECT_LE(measuredFigures.largestHeldBytes, kSealedBundleReadStepBytes + crypto::kGcmTagByteCount);
    }
    // Another bundle measures as another stream.
    const auto other = sealRecoveryBundle(validBundle(4, 40), database, kBundleSeed, services);
    // Another generation changes the plain text, and so its digest.
    EXPECT_NE(measured(other.sealed, kBundleSeed, nullptr, kSealedBundleReadStepBytes).sha256,
              whole.plainSHA256);
    // Without the database kept, it is still checked and counted whole.
    EXPECT_EQ(streamed(box, kBundleSeed, false, nullptr, kSealedBundleReadStepBytes).sqliteBackupData, std::nullopt);

    struct Case {
        const char* name;
        Bytes sealed;
        std::string seed;
        std::string failure;
    };
    const std::string authentication = crypto::CryptoError(crypto::CryptoError::Kind::authenticationFailed).what();
    // Changes one bit in a copy of the box; box itself stays intact for the other cases.
    const auto flippedAt = [&](std::size_t at) {
        auto flipped = box;
        flipped[at] ^= 0x20;
        return flipped;
    };
    // Authentication covers the whole box and its tag is at the end. Damage in an early step may
    // first show as a stream that cannot be decompressed, yet the failure reported must be the
    // authentication's. Boxes shorter than a nonce and a tag, 28 bytes together, fail on their
    // length.
    const std::vector<Case> cases{
        // The first sealed step opens into a stream the decompressor cannot read: the tag still speaks.
        {"a byte of the first step flipped", flippedAt(40), kBundleSeed, authentication},
        {"a byte of the tag flipped", flippedAt(box.size() - 3), kBundleSeed, authentication},
        {"another seed", box, "another seed entirely", authentication},
        {"cut in its last step", Bytes(box.begin(), box.end() - 100), kBundleSeed, authentication},
        {"cut below a box", Bytes(box.begin(), box.begin() + 27), kBundleSeed,
         crypto::CryptoError(crypto::CryptoError::Kind::invalidInputLength).what()},
        {"nothing at all", Bytes{}, kBundleSeed, crypto::CryptoError(crypto::CryptoError::Kind::invalidInputLength).what()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The three ways, opening from a reader, opening a buffer and measuring, must give the
        // same sentence for each damaged box.
        EXPECT_EQ(test::failureTextOf([&] { streamed(c.sealed, c.seed, false, nullptr, 300'000); }), c.failure);
        EXPECT_EQ(test::failureTextOf([&] { openRecoveryBundle(c.sealed, c.seed, false, std::nullopt, services); }),
                  c.failure);
        EXPECT_EQ(test::failureTextOf([&] { measured(c.sealed, c.seed, nullptr, 300'000); }), c.failure);
    }
    // An authentic box around what is not the codec's stream, or only the start of one, fails as the
    // codec's failure.
    const auto stream = openWithSeedDerivedKey(box, kBundleSeed, TessellariumSeedKeyPurpose::recoveryBundle);
    // The expected sentence when the box authenticates but its content does not decompress.
    const std::string codec =
        "Snapshot manifest compression failed. Tessellarium could not process the recovery "
        "payload with the built-in codec.";
    for (const auto& inside :
         {crypto::randomBytes(200'000), Bytes(stream.begin(), stream.begin() + 500'000)}) {
        // Sealed anew with the right key, so that authentication passes and the codec's own
        // failure is left to be told.
        const auto sealed =
            sealWithSeedDerivedKey(inside, kBundleSeed, TessellariumSeedKeyPurpose::recoveryBundle);
        EXPECT_EQ(test::failureTextOf([&] { measured(sealed, kBundleSeed, nullptr, 300'000); }), codec);
    }
}

// A sealed file measured ahead of its read-back gives what the read-back of the same bytes gives,
// figures or failure alike, and names those bytes by their digest; a file not read whole names none.
TEST(RecoveryBundleCodec, ASealedFileMeasuredGivesWhatItsBytesReadBackGiveAndNamesThem)
{
    const auto services = acceptingServices();
    auto database = crypto::randomBytes(3 * Encoding::kDatabaseSliceBytes * 6);
    std::copy_n(Encoding::sqliteHeader().begin(), 16, database.begin());
    const auto whole = sealRecoveryBundle(validBundle(3, 40), database, kBundleSeed, services);
    const auto& box = whole.sealed;
    // The file must be longer than three steps, so that measuring it takes several reads.
    ASSERT_GT(box.size(), 3 * kSealedBundleReadStepBytes);
    const auto flippedAt = [&](std::size_t at) {
        auto flipped = box;
        flipped[at] ^= 0x20;
        return flipped;
    };
    // What the read-back of these bytes gives, in the read-back's own reads.
    const auto readBack = [](const Bytes& sealed, std::string_view seed,
                             TessellariumRecoveryPlainStreamFigures& plain,
                             TessellariumSealedBundleReadFigures& figures) {
        // The reference way: the same bytes through a reader in memory. If it fails, plain keeps
        // its initial values, which is why the figures are compared only when there was no
        // failure.
        std::size_t offset = 0;
        const auto reader = readerOverBytes(sealed, offset);
        return test::failureTextOf(
            [&] { plain = measureSealedRecoveryBundleStreamed(reader, seed, {}, &figures); });
    };
    struct Case {
        const char* name;
        Bytes sealed;
        std::string seed;
    };
    // Damage is put in the first step, the last step and the tag, and a box cut short and an empty
    // file are added, so the failure comes at different points of the reading.
    const std::vector<Case> cases{
        {"as sealed", box, kBundleSeed},
        {"a byte of the first step flipped", flippedAt(40), kBundleSeed},
        {"a byte of the last step flipped", flippedAt(box.size() - 40), kBundleSeed},
        {"a byte of the tag flipped", flippedAt(box.size() - 3), kBundleSeed},
        {"another seed", box, "another seed entirely"},
        {"cut in its last step", Bytes(box.begin(), box.end() - 100), kBundleSeed},
        {"nothing at all", Bytes{}, kBundleSeed},
    };
    test::TemporaryDirectory folder;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The same path is written again for each case, so the measuring sees the present case's
        // bytes.
        const auto file = folder.path() / "bundle.sealed";
        test::writeFileBytes(file, c.sealed);
        // Measuring a file does not throw these failures; it returns them as an exception pointer
        // beside the figures.
        const auto measured = measureSealedRecoveryBundleFile(file, c.seed);
        TessellariumRecoveryPlainStreamFigures plain;
        TessellariumSealedBundleReadFigures figures;
        const auto expected = readBack(c.sealed, c.seed, plain, figures);
        // Rethrowing turns the returned failure back into one whose text can be compared. A null
        // pointer throws nothing and gives "no failure".
        EXPECT_EQ(test::failureTextOf([&] {
                      if (measured.failure)
                          std::rethrow_exception(measured.failure);
                  }),
                  expected);
        // Reading from a file must give the same figures as reading from memory, down to the
        // largest number of bytes held, so the two read in the same steps.
        if (!measured.failure) {
            EXPECT_EQ(measured.plain.byteCount, plain.byteCount);
            EXPECT_EQ(measured.plain.sha256, plain.sha256);
            EXPECT_EQ(measured.figures.bytesRead, figures.bytesRead);
            EXPECT_EQ(measured.figures.largestHeldBytes, figures.largestHeldBytes);
        }
        // Named, it is named by exactly the bytes measured.
        if (!measured.sealedSHA256.empty())
            EXPECT_EQ(measured.sealedSHA256, crypto::sha256Hex(c.sealed));
    }
    const auto file = folder.path() / "bundle.sealed";
    test::writeFileBytes(file, box);
    // For an intact file the digest is required and not merely checked if present, so leaving it
    // empty would be noticed here.
    const auto intact = measureSealedRecoveryBundleFile(file, kBundleSeed);
    EXPECT_FALSE(intact.failure);
    EXPECT_EQ(intact.sealedSHA256, crypto::sha256Hex(box));
    EXPECT_EQ(intact.plain.byteCount, whole.plainByteCount);
    EXPECT_EQ(intact.plain.sha256, whole.plainSHA256);
    // Stopped before it read the file whole, or without a file, it names no bytes.
    std::stop_source stop;
    // The stop is requested before the measuring begins, so the outcome does not depend on timing.
    stop.request_stop();
    const auto stopped = measureSealedRecoveryBundleFile(file, kBundleSeed, stop.get_token());
    EXPECT_TRUE(stopped.failure);
    // An empty digest means that no bytes are named, and a caller must not take it for the digest
    // of an empty file.
    EXPECT_EQ(stopped.sealedSHA256, "");
    // A path that does not exist is reported in the same way as a stop: a failure in the result
    // and no digest.
    const auto missing = measureSealedRecoveryBundleFile(folder.path() / "missing.sealed", kBundleSeed);
    EXPECT_TRUE(missing.failure);
    EXPECT_EQ(missing.sealedSHA256, "");
}

TEST(RecoveryBundleCodec, ListsReadRecordByRecordFailInTheWholeTreesOrder)
{
    // A damaged element of either object list is reported where the list is read: after a bad
    // version, with the element's own coding path.
    // (The top-level "version" is the last one in the text.)
    const auto text = textOf(encodeTessellariumRecoveryBundle(validBundle(3, 3)));
    // Works on the finished text, so a member can get a type that no bundle object could hold.
    const auto failureOf = [&](const std::vector<std::pair<std::string, std::string>>& changes) {
        auto changed = text;
        // The last occurrence is replaced, which for "version" is the bundle's own. A pattern that
        // is not in the text makes the replacement throw, so a case cannot pass by changing
        // nothing.
        for (const auto& [from, to] : changes)
            changed.replace(changed.rfind(from), from.size(), to);
        return test::failureTextOf([&] { decodeTessellariumRecoveryBundle(test::textBytes(changed)); });
    };
    // The pattern takes in the following member names because object records and full records
    // share bucket and key. The member metadataJSONBase64 directly behind the key is what singles
    // out the full record.
    const std::pair<std::string, std::string> badBucket{
        R"("bucket":"tessellarium","key":"payload_1","metadataJSONBase64")",
        R"("bucket":7,"key":"payload_1","metadataJSONBase64")"};
    // The size becomes a string with the same digit, so the type is wrong and not the value.
    const std::pair<std::string, std::string> badSize{R"("key":"payload_2","size":3)",
                                                      R"("key":"payload_2","size":"3")"};
    const std::pair<std::string, std::string> version3{R"("version":2)", R"("version":3)"};
    // The path counts from zero: payload_a is at 0, so payload_1 is element 1 and payload_2
    // element 2.
    EXPECT_EQ(failureOf({badBucket}), "The value at fullObjectMetadataJSONRecords[1].bucket is not a text.");
    EXPECT_EQ(failureOf({badSize}),
              "The value at backupObjectMetadata[2].size is not a signed 64-bit integer.");
    // With both lists damaged, the object records are reported, as their list is read first.
    EXPECT_EQ(failureOf({badSize, badBucket}), failureOf({badSize}));
    // The version is the last member of the text and still wins over damage in a list before it.
    // Its failure must therefore be decided before an element's failure is allowed out.
    EXPECT_EQ(failureOf({badBucket, version3}), "The recovery bundle version is not supported.");
}

} // namespace
} // namespace tess

namespace tess {
namespace {

// Rows of a database export made on demand: the stream never exists in memory as a whole.
class GeneratedDatabase {
public:
    // The size is the exact number of bytes that will be produced; the last row is cut off where
    // it is reached.
    explicit GeneratedDatabase(std::uint64_t size) : size_(size) {}

    // Fills the room completely unless the end is reached, and returns 0 from then on. A row that
    // does not fit is continued by the next call from rowOffset_, so the bytes do not depend on
    // how the reads are cut.
    std::size_t read(std::span<std::uint8_t> into)
    {
        largestRequest_ = std::max(largestRequest_, into.size());
        std::size_t n = 0;
        while (n < into.size() && offset_ < size_) {
            // Also true at the very start, when the row is empty and its offset 0, so the first
            // call makes the first row here.
            if (rowOffset_ == row_.size()) {
                // The first row is the 16-byte header, closing zero included. Later rows are
                // numbered from 1, and the multiplication spreads the payload numbers: row 1 names
                // payload_7919, and row 13 names payload_2944, as 13 × 7919 = 102,947.
                row_ = offset_ == 0 ? std::string("SQLite format 3") + '\0'
                                    : "INSERT INTO objects VALUES(" + std::to_string(rowNumber_) + ",'payload_" +
                                          std::to_string(rowNumber_ * 7919 % 100003) + "',x'ff3f');\n";
                ++rowNumber_;
                rowOffset_ = 0;
            }
            // The least of what is left of the row, of the room and of the whole size, so that
            // none of the three is overrun.
            const std::size_t take =
                std::min<std::uint64_t>({row_.size() - rowOffset_, into.size() - n, size_ - offset_});
            std::copy_n(row_.data() + rowOffset_, take, into.data() + n);
            rowOffset_ += take;
            n += take;
            offset_ += take;
        }
        // Hashes just the bytes handed out, in their order, so the digest matches the produced
        // database without any copy of it being kept.
        hash_.update(into.first(n));
        return n;
    }
    std::size_t largestRequest() const { return largestRequest_; }
    // Finishes the hash, so it is asked for once, after the last read.
    std::string digest() { return crypto::lowerHex(hash_.finish()); }

private:
    std::uint64_t size_;
    std::uint64_t offset_ = 0;
    std::uint64_t rowNumber_ = 0;
    // The row being handed out and the place reached in it stay here between calls; this one row
    // is all the content the object holds.
    std::string row_;
    std::size_t rowOffset_ = 0;
    std::size_t largestRequest_ = 0;
    crypto::Sha256 hash_;
};

TEST(RecoveryBundleCodec, ALargeDatabaseFlowsThroughBoundedBuffers)
{
    // Encoder and decoder joined piece by piece: nothing holds the database, its Base64 text or the
    // compressed stream whole; every hand-over is at most one slice or one step.
    constexpr std::uint64_t kSize = 2u << 20;
    // Must outlive the reader, which refers to it, and is asked for its digest after the stream is
    // done.
    GeneratedDatabase database(kSize);
    const Encoding::DatabaseReader reader = [&](std::span<std::uint8_t> into) { return database.read(into); };
    crypto::Sha256 decodedHash;
    std::uint64_t decodedBytes = 0;
    std::size_t largestDecodedPiece = 0;
    // Takes the decoded database piece by piece and keeps a count, a digest and the largest piece,
    // but not the bytes.
    Encoding::StreamingDecoder decoder([&](std::span<const std::uint8_t> piece) {
        largestDecodedPiece = std::max(largestDecodedPiece, piece.size());
        decodedBytes += piece.size();
        decodedHash.update(piece);
    });
    std::size_t largestCompressedPiece = 0;
    std::uint64_t compressedBytes = 0;
    const auto bundle = validBundle();
    // The encoder's sink feeds the decoder directly, so decoding runs while the encoding is still
    // going on and no piece waits in a buffer of the test.
    const auto output = Encoding::compressStreaming(bundle, &reader, [&](std::span<const std::uint8_t> piece) {
        largestCompressedPiece = std::max(largestCompressedPiece, piece.size());
        compressedBytes += piece.size();
        decoder.push(piece);
    });
    // Called after the last piece: it returns the JSON and whether a database was found.
    const auto [json, hadDatabase] = decoder.finish();

    EXPECT_TRUE(hadDatabase);
    EXPECT_EQ(decodedBytes, kSize);
    // The digests of what was generated and what was decoded agree, which stands in for comparing
    // databases that nobody holds.
    EXPECT_EQ(crypto::lowerHex(decodedHash.finish()), database.digest());
    EXPECT_EQ(json, encodeTessellariumRecoveryBundle(bundle.withSQLiteBackupBase64(std::string(Encoding::kPlaceholder))));
    // The plain text held the whole Base64 (and one backslash per escaped "/") in the placeholder's place.
    EXPECT_GE(static_cast<std::uint64_t>(output.plainByteCount),
              json.size() - Encoding::kPlaceholder.size() + (kSize + 2) / 3 * 4);
    // The limits hold for requests to the database, compressed pieces and decoded pieces alike.
    // For the last one, four Base64 letters decode to three bytes, so a full chunk of letters
    // gives three quarters as many bytes.
    EXPECT_LE(database.largestRequest(), Encoding::kDatabaseSliceBytes);
    EXPECT_LE(largestCompressedPiece, Encoding::kStreamStepBytes);
    EXPECT_LE(largestDecodedPiece, Encoding::kBase64ChunkCharacters / 4 * 3);
    // The rows repeat most of their text, so even after the growth by a third through Base64 the
    // stream is less than half the database's size.
    EXPECT_LT(compressedBytes, kSize / 2);
}

} // namespace
} // namespace tess
