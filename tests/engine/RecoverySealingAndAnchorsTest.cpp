/*
 * Follows a recovery locator from packing to wallet anchor and back: the compact form is
 * compressed, sealed under a key derived from the seed, prefixed or split into chunks, then
 * reassembled, opened and decoded. Early tests pin byte sizes and refusal sentences of the single
 * steps. Later ones run BackupEngineRecoveryCheckpoints over small fake environments on a virtual
 * clock, covering timeouts, replaced state and the order of metadata reads. The last ones check
 * the proof that a journaled checkpoint may be reused. Helpers such as patterned, pinnedJSON and
 * fullLocator feed many of these tests.
 */
#include "core/BackupEngineError.h"
#include "core/TessellariumMaintenanceCoordinator.h"
#include "core/TessellariumOwnerMutationFreezeGate.h"
#include "core/runtime/Continuation.h"
#include "core/runtime/Sleep.h"
#include "engine/cache/BackupEngineManifestCache.h"
#include "engine/controller/BackupEngineController.h"
#include "engine/controller/BackupEngineControllerPartNeeds.h"
#include "engine/model/EngineJSON.h"
#include "engine/recovery/BackupEngineRecoveryCheckpoints.h"
#include "engine/recovery/TessellariumCompactPinnedObject.h"
#include "engine/recovery/TessellariumCompactRecoveryLocator.h"
#include "engine/recovery/TessellariumConfirmedRecoveryCheckpointReuse.h"
#include "engine/recovery/TessellariumRecoveryAnchorChunk.h"
#include "engine/recovery/TessellariumRecoveryAnchorJournalFile.h"
#include "engine/recovery/TessellariumRecoveryAnchorPayloadSet.h"
#include "engine/recovery/TessellariumRecoveryCodec.h"
#include "engine/recovery/TessellariumRecoverySealing.h"
#include "platform/TimeSource.h"
#include "platform/base/AtomicFile.h"
#include "platform/base/Crypto.h"
#include "platform/compression/CompressionStream.h"
#include "renterd/records/RenterdObjectRecords.h"
#include "tests/engine/RecoveryTestSupport.h"
#include "tests/support/BackupEngineControllerTestAccess.h"
#include "tests/support/ConfirmedRecoveryCheckpoint.h"
#include "tests/support/Failures.h"
#include "tests/support/LiveHeapBytes.h"
#include "tests/support/MemorySettings.h"
#include "tests/support/RunSync.h"
#include "tests/support/TemporaryDirectory.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>

namespace tess {
namespace {

using Bytes = std::vector<std::uint8_t>;
using compression::CompressionAlgorithm;
using compression::CompressionOperation;

// Twelve lower-case words with single blanks, so the phrase is already in its normalised form. The
// key derivation test relies on that when it feeds these bytes straight to HKDF.
constexpr const char* kSeed = "abandon ability able about above absent absorb abstract absurd abuse access accident";

// Repeatable noise from a linear congruential generator whose unsigned arithmetic may wrap. The
// same seed gives the same bytes, and a shorter result is the beginning of a longer one, so tests
// that need unrelated data must pass another seed. The output hardly compresses, which the codec
// and anchor tests use.
Bytes patterned(std::size_t size, std::uint32_t seed = 7)
{
    Bytes bytes(size);
    for (auto& b : bytes) {
        seed = seed * 1103515245u + 12345u;
        b = static_cast<std::uint8_t>(seed >> 16);
    }
    return bytes;
}

TEST(RecoverySealing, SealsUnderTheNormalisedSeedAndOneKeyPerPurpose)
{
    const Bytes plaintext = test::textBytes("locator");
    const auto box = sealWithSeedDerivedKey(plaintext, kSeed, TessellariumSeedKeyPurpose::recoveryLocator);
    // The seal adds a fixed 28 bytes, room for a 12-byte nonce and a 16-byte tag: the 7 bytes of
    // "locator" become 35. The anchor payload test further down counts on the same overhead.
    EXPECT_EQ(box.size(), plaintext.size() + 28);
    // Spacing, line breaks and letter case of the entered phrase never change the key.
    const std::string reentered = "  ABANDON ability\nable\tabout above absent absorb abstract absurd abuse access Accident \n";
    EXPECT_EQ(openWithSeedDerivedKey(box, reentered, TessellariumSeedKeyPurpose::recoveryLocator), plaintext);
    // A fresh nonce every time.
    const auto second = sealWithSeedDerivedKey(plaintext, kSeed, TessellariumSeedKeyPurpose::recoveryLocator);
    EXPECT_NE(box, second);
    EXPECT_EQ(openWithSeedDerivedKey(second, kSeed, TessellariumSeedKeyPurpose::recoveryLocator), plaintext);

    // Gives the kind of a CryptoError, or nothing when the call succeeds. Another exception type
    // passes through and fails the test, so a wrong error class cannot be mistaken for a match.
    const auto failureKind = [](auto&& run) -> std::optional<crypto::CryptoError::Kind> {
        try {
            run();
        } catch (const crypto::CryptoError& error) {
            return error.kind();
        }
        return std::nullopt;
    };
    // Opening with the key of another purpose fails just as a wrong seed or an altered byte does:
    // authentication is the only signal, so a caller cannot learn from the error which of them was
    // wrong.
    EXPECT_EQ(failureKind([&] { openWithSeedDerivedKey(box, kSeed, TessellariumSeedKeyPurpose::recoveryBundle); }),
              crypto::CryptoError::Kind::authenticationFailed);
    EXPECT_EQ(failureKind([&] { openWithSeedDerivedKey(box, "other words", TessellariumSeedKeyPurpose::recoveryLocator); }),
              crypto::CryptoError::Kind::authenticationFailed);
    auto altered = box;
    altered[14] ^= 1;
    EXPECT_EQ(failureKind([&] { openWithSeedDerivedKey(altered, kSeed, TessellariumSeedKeyPurpose::recoveryLocator); }),
              crypto::CryptoError::Kind::authenticationFailed);

    const auto empty = sealWithSeedDerivedKey({}, kSeed, TessellariumSeedKeyPurpose::recoveryBundle);
    EXPECT_EQ(empty.size(), 28u);
    EXPECT_TRUE(openWithSeedDerivedKey(empty, kSeed, TessellariumSeedKeyPurpose::recoveryBundle).empty());
    // An empty plaintext seals to exactly 28 bytes, the shortest box there is. With 27 bytes the
    // input is refused for its length before authentication is tried, hence the different kind.
    EXPECT_EQ(failureKind([&] {
                  openWithSeedDerivedKey(Bytes(empty.begin(), empty.end() - 1), kSeed,
                                         TessellariumSeedKeyPurpose::recoveryBundle);
              }),
              crypto::CryptoError::Kind::invalidInputLength);
}

TEST(RecoverySealing, EveryPurposeHasItsOwnLabelAndTheCacheFingerprintIsKeyed)
{
    // Sets drop duplicates, so five labels and five keys at the end mean that no two purposes
    // share either one. A new purpose has to be added to the list by hand to be covered.
    std::set<std::string> labels;
    std::set<Bytes> keys;
    for (auto purpose : {TessellariumSeedKeyPurpose::recoveryLocator, TessellariumSeedKeyPurpose::recoveryBundle,
                         TessellariumSeedKeyPurpose::commonDocumentsManifest,
                         TessellariumSeedKeyPurpose::commonDocumentsPayload,
                         TessellariumSeedKeyPurpose::recoveryAuthenticationCache}) {
        labels.insert(std::string(seedKeyDerivationLabel(purpose)));
        keys.insert(seedDerivedKey(kSeed, purpose));
    }
    EXPECT_EQ(labels.size(), 5u);
    EXPECT_EQ(keys.size(), 5u);
    // HKDF-SHA256 without salt over the normalised phrase, the label as info.
    EXPECT_EQ(seedDerivedKey(kSeed, TessellariumSeedKeyPurpose::recoveryBundle),
              crypto::hkdfSha256(crypto::bytesOf(kSeed), {},
                                 crypto::bytesOf(seedKeyDerivationLabel(TessellariumSeedKeyPurpose::recoveryBundle)), 32));

    // The cache names a seed without a plain digest of its words, and the same seed however typed.
    const auto fingerprint = recoveryAuthenticationSeedFingerprint(kSeed);
    EXPECT_EQ(fingerprint.size(), 64u);
    // The added line break is removed by normalising, so both spellings give one fingerprint and a
    // cache entry is found again.
    EXPECT_EQ(fingerprint, recoveryAuthenticationSeedFingerprint(std::string(kSeed) + "\n"));
    EXPECT_NE(fingerprint, crypto::sha256Hex(crypto::bytesOf(kSeed)));
    // The first twelve characters are compared as well, so even a shortened fingerprint does not
    // show the start of the phrase's plain digest.
    EXPECT_NE(fingerprint.substr(0, 12), crypto::sha256Hex(crypto::bytesOf(kSeed)).substr(0, 12));
    EXPECT_NE(fingerprint, recoveryAuthenticationSeedFingerprint("another seed"));
}

TEST(RecoveryCodec, RoundTripsBothAlgorithmsAndRefusesForeignOrCutStreams)
{
    const std::string processing =
        "Snapshot manifest compression failed. Tessellarium could not process the recovery payload with the built-in "
        "codec.";
    for (auto algorithm : {CompressionAlgorithm::lzfse, CompressionAlgorithm::lzma}) {
        // The empty input must survive too: it still encodes to a stream that decodes to nothing.
        for (const auto& input : {Bytes{}, test::textBytes("short"), patterned(200000)}) {
            const auto encoded = transformWithCompressionStream(input, CompressionOperation::encode, algorithm);
            EXPECT_EQ(transformWithCompressionStream(encoded, CompressionOperation::decode, algorithm), input);
        }
        const auto other = algorithm == CompressionAlgorithm::lzfse ? CompressionAlgorithm::lzma : CompressionAlgorithm::lzfse;
        // Each algorithm gets a well-formed stream of the other one and then 300 bytes of noise.
        // Both end in the same sentence, so the decoder has to be told the right algorithm; it
        // does not detect it.
        const auto foreign = transformWithCompressionStream(patterned(1000), CompressionOperation::encode, other);
        EXPECT_EQ(test::failureTextOf<BackupEngineError>(
                      [&] { transformWithCompressionStream(foreign, CompressionOperation::decode, algorithm); }),
                  processing);
        EXPECT_EQ(test::failureTextOf<BackupEngineError>(
                      [&] { transformWithCompressionStream(patterned(300), CompressionOperation::decode, algorithm); }),
                  processing);
    }
    // A stream cut before its end marker ends the loop with the error instead of waiting for input.
    const auto whole = transformWithCompressionStream(patterned(150000), CompressionOperation::encode,
                                                      CompressionAlgorithm::lzfse);
    // The cuts leave one byte, half the stream, and everything but the last byte. The last one
    // matters most, since nearly all of the data could be decoded before the missing end is
    // noticed.
    for (std::size_t cut : {std::size_t{1}, whole.size() / 2, whole.size() - 1}) {
        const Bytes truncated(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(cut));
        EXPECT_EQ(test::failureTextOf<BackupEngineError>([&] {
                      transformWithCompressionStream(truncated, CompressionOperation::decode, CompressionAlgorithm::lzfse);
                  }),
                  processing);
    }
}

// The decoding stream over an input handed out in pieces gives what the whole input gives, whatever
// the pieces' sizes, and an input that ends before its end marker fails as a whole one does.
TEST(RecoveryCodec, AStreamDecodedFromPiecesIsTheWholeInputsStream)
{
    const std::string processing = "Snapshot manifest compression failed. Tessellarium could not process the "
                                   "recovery payload with the built-in "
                                   "codec.";
    const auto plain = patterned(300000);
    const auto whole =
        transformWithCompressionStream(plain, CompressionOperation::encode, CompressionAlgorithm::lzfse);
    // Feeds the decoder through a callback that hands out at most pieceSize bytes and an empty
    // piece once the input is used up. The callback holds rest by reference, so rest must outlive
    // the stream. An empty piece from next() ends the loop, and each piece is copied out before
    // the next call.
    const auto decodedFrom = [](const Bytes& input, std::size_t pieceSize) {
        std::span<const std::uint8_t> rest(input);
        RecoveryCodecDecodingStream stream(
            [&rest, pieceSize] {
                const auto piece = rest.first(std::min(rest.size(), pieceSize));
                rest = rest.subspan(piece.size());
                return piece;
            },
            CompressionAlgorithm::lzfse);
        Bytes out;
        for (auto piece = stream.next(); !piece.empty(); piece = stream.next())
            out.insert(out.end(), piece.begin(), piece.end());
        return out;
    };
    const Bytes cut(whole.begin(), whole.end() - 1);
    // One byte at a time forces the decoder to keep its state across every possible boundary, 7
    // bytes fall out of step with the format, and whole.size() gives the input in a single piece.
    for (const std::size_t pieceSize : {std::size_t{1}, std::size_t{7}, std::size_t{65536}, whole.size()}) {
        SCOPED_TRACE(pieceSize);
        EXPECT_EQ(decodedFrom(whole, pieceSize), plain);
        EXPECT_EQ(test::failureTextOf<BackupEngineError>([&] { (void)decodedFrom(cut, pieceSize); }),
                  processing);
    }
}

TEST(RecoveryAnchorChunks, SplitsAtTheWorkedSizes)
{
    // The single form adds a 6-byte prefix, so 24570 bytes give 24576 and just fit. One byte more
    // would need 24577, and the locator is split instead.
    EXPECT_EQ(splitIntoAnchorPayloads(patterned(24570), 5, 24576), (std::vector<Bytes>{prefixAnchorPayload(patterned(24570))}));

    const auto locator = patterned(24571);
    // A chunk has a 72-byte header, leaving 24576 - 72 = 24504 bytes for data. Of 24571 bytes, 67
    // remain for the second chunk, which is 67 + 72 = 139 bytes long.
    const auto chunks = splitIntoAnchorPayloads(locator, 5, 24576);
    ASSERT_EQ(chunks.size(), 2u);
    EXPECT_EQ(chunks[0].size(), 24576u);
    EXPECT_EQ(chunks[1].size(), 139u);
    const auto first = decodeAnchorChunkPayload(chunks[0]);
    const auto second = decodeAnchorChunkPayload(chunks[1]);
    ASSERT_TRUE(first && second);
    EXPECT_EQ(first->generation, 5);
    EXPECT_EQ(first->chunkIndex, 0);
    EXPECT_EQ(second->chunkIndex, 1);
    EXPECT_EQ(first->chunkCount, 2);
    EXPECT_EQ(first->totalEncryptedByteCount, 24571);
    EXPECT_EQ(first->chunkData.size(), 24504u);
    EXPECT_EQ(second->chunkData.size(), 67u);
    EXPECT_EQ(first->groupID, second->groupID);
    // Each chunk carries the digest of the whole sealed locator, not of its own part, so the
    // pieces can be checked only after they are joined.
    EXPECT_EQ(first->encryptedLocatorSHA256, crypto::sha256(locator));
    // Sixteen upper-case hexadecimal characters of a random UUID.
    for (auto c : first->groupID)
        EXPECT_TRUE((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'));
    // A second split of the same locator gets its own group, so the two never mix.
    EXPECT_NE(decodeAnchorChunkPayload(splitIntoAnchorPayloads(locator, 5, 24576)[0])->groupID, first->groupID);

    // A size of 72 is all header and could never make progress. 73 leaves one data byte, so 100
    // bytes take 100 chunks.
    EXPECT_EQ(test::failureTextOf<BackupEngineError>([] { splitIntoAnchorPayloads(patterned(100), 1, 72); }),
              "Recovery anchor failed. Recovery anchor chunk size 72 is too small for the chunk header.");
    EXPECT_EQ(splitIntoAnchorPayloads(patterned(100), 1, 73).size(), 100u);
    // At one byte a chunk, 65536 bytes would need 65536 chunks, one more than the two-byte count
    // in the header can hold.
    EXPECT_EQ(test::failureTextOf<BackupEngineError>([] { splitIntoAnchorPayloads(patterned(65536), 1, 73); }),
              "Recovery anchor failed. Recovery locator needs too many anchor chunks.");
    // A negative generation is refused rather than anchored as generation 0.
    EXPECT_EQ(test::failureTextOf<BackupEngineError>([] { splitIntoAnchorPayloads(patterned(30000), -1, 24576); }),
              "Recovery anchor failed. Recovery generation -1 cannot be anchored.");
}

TEST(RecoveryAnchorChunks, DecodesOnlyWellFormedChunksAndReassemblesGroups)
{
    const auto locator = patterned(300);
    const auto chunks = splitIntoAnchorPayloads(locator, 9, 172); // 100 data bytes a chunk, 3 chunks
    ASSERT_EQ(chunks.size(), 3u);
    // Returns the first chunk with one byte replaced and leaves the shared chunks alone. Rows that
    // change a second byte do so on the returned copy.
    const auto edited = [&](std::size_t offset, std::uint8_t value) {
        auto copy = chunks[0];
        copy[offset] = value;
        return copy;
    };
    struct Case {
        const char* name;
        Bytes payload;
    };
    // The edits show the header's layout: generation from byte 8, index in bytes 32 and 33, count
    // in 34 and 35, total in 36 to 39, high byte first. Writing 0 and 3 into the index gives 3 of
    // 3, one past the last index of 2. The top bit at byte 8 would make the generation negative.
    for (const auto& c : std::vector<Case>{{"header only", Bytes(chunks[0].begin(), chunks[0].begin() + 72)},
                                           {"count 0", [&] { auto p = edited(34, 0); p[35] = 0; return p; }()},
                                           {"index equal to count", [&] { auto p = edited(32, 0); p[33] = 3; return p; }()},
                                           {"total 0", [&] { auto p = chunks[0]; std::fill_n(p.begin() + 36, 4, 0); return p; }()},
                                           {"generation top bit", edited(8, 0x80)},
                                           {"single form", prefixAnchorPayload(locator)}}) {
        SCOPED_TRACE(c.name);
        EXPECT_FALSE(decodeAnchorChunkPayload(c.payload));
    }

    std::vector<TessellariumRecoveryAnchorChunk> decoded;
    for (const auto& chunk : chunks)
        decoded.push_back(*decodeAnchorChunkPayload(chunk));
    const auto single = prefixAnchorPayload(locator);
    // Reassembly returns the single form, prefix included, so what reads an anchor afterwards need
    // not know whether it had been split. The order of the chunks does not matter.
    EXPECT_EQ(reassembleAnchorChunkGroup(decoded), single);
    EXPECT_EQ(reassembleAnchorChunkGroup({decoded[2], decoded[1], decoded[0]}), single);

    auto flipped = decoded;
    flipped[1].chunkData[0] ^= 1;
    auto cut = decoded;
    cut[2].chunkData.pop_back();
    struct GroupCase {
        const char* name;
        std::vector<TessellariumRecoveryAnchorChunk> chunks;
        const char* message;
    };
    // The rows also fix the order of the checks. Four chunks where three are announced fail on the
    // number alone; 0, 2, 2 has the right number but no index 1. The cut group would fail its hash
    // as well, yet the byte count is reported first, and only the flipped group gets as far as the
    // hash.
    for (const auto& c : std::vector<GroupCase>{
             {"empty", {}, "Recovery anchor chunk group is empty."},
             {"missing", {decoded[0], decoded[1]}, "Recovery anchor chunk group is incomplete."},
             {"repeated", {decoded[0], decoded[1], decoded[1], decoded[2]}, "Recovery anchor chunk group is incomplete."},
             {"0, 2, 2", {decoded[0], decoded[2], decoded[2]}, "Recovery anchor chunk indexes are not contiguous."},
             {"cut", cut, "Recovery anchor chunk byte count mismatch."},
             {"flipped", flipped, "Recovery anchor chunk hash mismatch."}}) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(test::failureTextOf<BackupEngineError>([&] { reassembleAnchorChunkGroup(c.chunks); }),
                  std::string("Recovery anchor failed. ") + c.message);
    }

    // One chunk of a three-chunk group, from another generation and locator. It cannot be
    // completed, so it is left out of the list without failing the others.
    const auto stray = splitIntoAnchorPayloads(patterned(300, 99), 4, 172)[1];
    const auto other = prefixAnchorPayload(patterned(20, 5));
    const auto list = reassembleAnchorPayloads({chunks[2], other, stray, chunks[0], chunks[1]});
    // The single payload has no generation of its own and carries none, while the joined group
    // reports 9 from its headers. The group comes second although one of its chunks was the first
    // input.
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0], (TessellariumReassembledAnchorPayload{std::nullopt, other}));
    EXPECT_EQ(list[1], (TessellariumReassembledAnchorPayload{9, single}));
}

// The anchors a located locator came from: its own chunks (in any order) or its single form, never a
// chunk of another generation or of another locator of the same generation.
TEST(RecoveryAnchorChunks, OnlyTheLocatedLocatorsOwnPayloadsAreItsAnchors)
{
    const auto locator = patterned(300);
    const auto own = splitIntoAnchorPayloads(locator, 9, 172);
    const auto single = prefixAnchorPayload(locator);
    const auto otherGeneration = splitIntoAnchorPayloads(patterned(300, 99), 4, 172);
    // Same generation and same length as the wanted locator, but other bytes. Matching on the
    // generation alone would take this chunk too.
    const auto sameGenerationOtherLocator = splitIntoAnchorPayloads(patterned(300, 8), 9, 172);
    const auto unrelated = prefixAnchorPayload(patterned(20, 5));
    const std::vector<Bytes> wallet = {otherGeneration[0], own[2], unrelated, sameGenerationOtherLocator[1],
                                       own[0], otherGeneration[1], own[1]};
    // The result keeps the wallet's order, 2, 0, 1, not the chunk order.
    EXPECT_EQ(anchorPayloadsOfLocator(wallet, single, 9), (std::vector<Bytes>{own[2], own[0], own[1]}));
    // The same locator named under another generation owns none of those chunks.
    EXPECT_TRUE(anchorPayloadsOfLocator(wallet, single, 8).empty());
    // A single-form anchor is its own payload.
    EXPECT_EQ(anchorPayloadsOfLocator({own[0], unrelated, otherGeneration[0]}, unrelated, 4),
              std::vector<Bytes>{unrelated});
}

// A pinned object of two slabs, keys in mixed case with blanks and host prefixes, as the daemon may
// write them.
std::string pinnedJSON(const std::string& firstMinShards = "2", const std::string& offset = "0")
{
    // The first key has a blank before it and an escaped line break after it, and it is in upper
    // case; one host key lacks the "ed25519:" prefix that the other two have. The slabs are 100
    // and 23 bytes long, so the object measures 123. The two parameters go into the first slab and
    // let the refusal rows push them out of range.
    const std::string a(64, 'A'), b(64, 'b'), c(64, 'c'), d(64, 'd');
    return R"({"encryptionKey":" )" + a + R"(\n","mimeType":"x","slabs":[{"encryptionKey":")" + b +
           R"(","minShards":)" + firstMinShards + R"(,"offset":)" + offset + R"(,"length":100,"sectors":[{"root":")" + c +
           R"(","hostKey":"ed25519:)" + d + R"("},{"root":")" + d + R"(","hostKey":")" + c +
           R"("}]},{"encryptionKey":")" + c + R"(","minShards":1,"offset":7,"length":23,"sectors":[{"root":")" + a +
           R"(","hostKey":"ed25519:)" + b + R"("}]}]})";
}

TEST(RecoveryCompactPinnedObject, EncodesAndDecodesTheDaemonsDescription)
{
    const auto record = encodePinnedObjectBinary(test::textBytes(pinnedJSON()), false);
    // Fixed-size fields: 34 bytes are the 32-byte key and a two-byte slab count. A slab takes 43,
    // namely key 32, minimum shards 1, offset 4, length 4 and sector count 2, and a sector takes
    // 64 for its root and host key. Two slabs with two and one sectors give 34 + 171 + 107 = 312.
    EXPECT_EQ(record.size(), 34u + (43 + 2 * 64) + (43 + 64));
    const auto decoded = decodePinnedObjectBinary(record, "_tessellarium/recovery/generation-000001.tsr", false);
    // The size is not stored but added up from the slab lengths, 100 + 23.
    EXPECT_EQ(decoded.objectSize, 123);
    const auto json = engine::parseEngineJSON(decoded.json);
    // Decoding rebuilds a normalised description, not the input: the key comes from the argument
    // and gains a leading slash, the type "x" is replaced, hex digits are lower-case and a missing
    // host prefix is supplied.
    EXPECT_EQ(json["key"], "/_tessellarium/recovery/generation-000001.tsr");
    EXPECT_EQ(json["mimeType"], "application/octet-stream");
    EXPECT_EQ(json["encryptionKey"], std::string(64, 'a'));
    EXPECT_EQ(json["slabs"][0]["sectors"][1]["hostKey"], "ed25519:" + std::string(64, 'c'));
    EXPECT_EQ(json["slabs"][1]["offset"], 7);
    // Canonical text: sorted keys, "\/" for every slash.
    EXPECT_NE(std::string(decoded.json.begin(), decoded.json.end()).find("\\/_tessellarium\\/recovery"), std::string::npos);
    // A key that already starts with a slash does not get a second one.
    EXPECT_EQ(engine::parseEngineJSON(decodePinnedObjectBinary(record, "/already", false).json)["key"], "/already");

    // The standalone form is the same record behind 8 more bytes: a magic value and a version
    // whose low byte is the last of the eight. The flag given to the decoder has to match the
    // form, as the "headerless as standalone" row shows.
    const auto standalone = encodePinnedObjectBinary(test::textBytes(pinnedJSON()), true);
    EXPECT_EQ(Bytes(standalone.begin() + 8, standalone.end()), record);
    EXPECT_EQ(decodePinnedObjectBinary(standalone, "k", true).json, decodePinnedObjectBinary(record, "k", false).json);

    const auto empty = encodePinnedObjectBinary(test::textBytes(R"({"encryptionKey":")" + std::string(64, '1') + R"(","slabs":[]})"), false);
    EXPECT_EQ(empty.size(), 34u);
    EXPECT_EQ(decodePinnedObjectBinary(empty, "k", false).objectSize, 0);

    struct Case {
        const char* name;
        std::string json;
        std::string message;
    };
    // The limits follow from the field widths: minimum shards must fit one byte and not be zero,
    // and an offset must fit four bytes, so 4294967296 is refused and 4294967295 passes below. The
    // slab without sectors also has the bad key "x", but missing fields are reported before the
    // key is looked at.
    for (const auto& c : std::vector<Case>{
             {"not an object", "[]", "Pinned object metadata is not valid JSON."},
             {"63 digits", R"({"encryptionKey":")" + std::string(63, '1') + R"(","slabs":[]})",
              "Compact pinned object encryption key is not valid 32-byte hex."},
             {"a g", R"({"encryptionKey":")" + std::string(63, '1') + R"(g","slabs":[]})",
              "Compact pinned object encryption key is not valid 32-byte hex."},
             {"minShards 0", pinnedJSON("0"), "Pinned slab 0 has an invalid minimum shard count."},
             {"minShards 256", pinnedJSON("256"), "Pinned slab 0 has an invalid minimum shard count."},
             {"offset 2^32", pinnedJSON("2", "4294967296"), "Pinned slab 0 offset or length is too large."},
             {"offset -1", pinnedJSON("2", "-1"), "Pinned slab 0 offset or length is too large."},
             {"slab without sectors", R"({"encryptionKey":")" + std::string(64, '1') + R"(","slabs":[{"encryptionKey":"x"}]})",
              "Pinned slab 0 is missing required fields."}}) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(test::failureTextOf<BackupEngineError>([&] { encodePinnedObjectBinary(test::textBytes(c.json), false); }),
                  "Recovery anchor failed. " + c.message);
    }
    EXPECT_NO_THROW(encodePinnedObjectBinary(test::textBytes(pinnedJSON("2", "4294967295")), false));

    auto needsMore = record;
    // Byte 66 is the first slab's minimum shard count: 34 bytes before the slab, then its 32-byte
    // key.
    needsMore[34 + 32] = 3; // first slab: minimum shards 3 with 2 sectors
    auto zeroShards = record;
    zeroShards[34 + 32] = 0;
    auto version2 = standalone;
    version2[7] = 2;
    struct DecodeCase {
        const char* name;
        Bytes record;
        bool header;
        std::string message;
    };
    // The cuts name the field that ran out. Without its last byte the record ends inside the final
    // host key, and 33 bytes end inside the slab count. A record with one byte too many is refused
    // as well, so a decoded record has been read to its exact end.
    for (const auto& c : std::vector<DecodeCase>{
             {"trailing byte", [&] { auto r = record; r.push_back(0); return r; }(), false,
              "The pinned-object binary locator has trailing unread bytes."},
             {"last byte cut", Bytes(record.begin(), record.end() - 1), false, "Compact pinned sector host key is truncated."},
             {"slab count cut", Bytes(record.begin(), record.begin() + 33), false, "Compact pinned slab count is truncated."},
             {"too few sectors", needsMore, false, "Pinned slab 0 does not contain enough sectors."},
             {"zero minimum shards", zeroShards, false, "Pinned slab 0 does not contain enough sectors."},
             {"headerless as standalone", record, true, "The pinned-object binary locator has an invalid magic value."},
             {"version 2", version2, true, "Unsupported pinned-object binary locator version 2."}}) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(test::failureTextOf<BackupEngineError>([&] { decodePinnedObjectBinary(c.record, "k", c.header); }),
                  "Seed recovery locator failed. " + c.message);
    }
}

// A locator complete enough to encode, with a bundle size that agrees with the 123 bytes of
// pinnedJSON. The creation time and the redundancy shape do not survive packing, so tests compare
// with a decoded copy and not with this value.
TessellariumRecoveryLocator fullLocator(std::int64_t generation)
{
    TessellariumRecoveryLocator locator;
    locator.version = 7;
    locator.generation = generation;
    locator.createdAt = std::chrono::system_clock::now();
    locator.bucketName = "tessellarium";
    locator.bundleKey = recoveryBundleObjectKey(generation);
    locator.bundleSize = 123;
    locator.bundleHashSHA256 = crypto::sha256Hex(crypto::bytesOf("bundle"));
    locator.bundlePinnedObjectJSONBase64 = engine::encodeBase64(test::textBytes(pinnedJSON()));
    locator.encryption = "AES-256-GCM";
    locator.redundancyShape = "minShards=1,minShards=2";
    return locator;
}

TEST(RecoveryCompactLocator, PacksAndRebuildsTheLocator)
{
    EXPECT_EQ(recoveryBundleObjectKey(1), "_tessellarium/recovery/generation-000001.tsr");
    // The number is padded to six digits but not cut to six, so 1234567 keeps all seven and two
    // generations never share a key.
    EXPECT_EQ(recoveryBundleObjectKey(1234567), "_tessellarium/recovery/generation-1234567.tsr");
    EXPECT_EQ(test::failureTextOf<BackupEngineError>([] { recoveryBundleObjectKey(-1); }),
              "Recovery checkpoint failed. Recovery generation -1 does not name a recovery bundle.");

    const auto locator = fullLocator(42);
    const auto compact = encodeCompactLocator(locator);
    const auto decoded = decodeCompactLocator(compact);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->generation, 42);
    EXPECT_EQ(decoded->bundleHashSHA256, locator.bundleHashSHA256);
    // The compact form leaves the creation time out, so it comes back as the clock's epoch and
    // must not be read as a real date.
    EXPECT_EQ(decoded->createdAt, std::chrono::system_clock::time_point{});
    // Size and key are worked out again: the size from the pinned slabs, the key from generation
    // 42.
    EXPECT_EQ(decoded->bundleSize, 123);
    EXPECT_EQ(decoded->bundleKey, "_tessellarium/recovery/generation-000042.tsr");
    EXPECT_EQ(decoded->bundleObjectMetadata,
              (TessellariumRecoveryObjectMetadataRecord{"tessellarium", decoded->bundleKey, 123, std::nullopt,
                                                        std::nullopt, 0, true}));
    EXPECT_FALSE(decoded->bundleObjectMetadataJSONBase64);
    EXPECT_FALSE(decoded->bundleBootstrapDatabaseState);
    EXPECT_EQ(decoded->redundancyShape, "pinned-direct-minimal-binary-v1");
    // Encoding the decoded locator gives the same bytes, so the fields that were filled in or
    // dropped have no part in the compact form.
    EXPECT_EQ(encodeCompactLocator(*decoded), compact);

    // Nothing comes back for bytes that are not a compact locator, which lets a caller try another
    // reading. Once the TSLOC2 magic is there, a defect is an error instead: the six characters
    // alone already fail for their missing version.
    EXPECT_FALSE(decodeCompactLocator({}));
    EXPECT_FALSE(decodeCompactLocator(test::textBytes("TSLOC1xxxxxxxx")));
    EXPECT_EQ(test::failureTextOf<BackupEngineError>([] { decodeCompactLocator(test::textBytes("TSLOC2")); }),
              "Seed recovery locator failed. Compact compact locator version is truncated.");
    auto version6 = compact;
    // The version's low byte follows the six-byte magic and one high byte.
    version6[7] = 6;
    EXPECT_EQ(test::failureTextOf<BackupEngineError>([&] { decodeCompactLocator(version6); }),
              "Seed recovery locator failed. Unsupported compact locator version 6.");
    // Twenty bytes reach past magic and version but end inside the bundle hash.
    EXPECT_EQ(test::failureTextOf<BackupEngineError>([&] { decodeCompactLocator(Bytes(compact.begin(), compact.begin() + 20)); }),
              "Seed recovery locator failed. Compact bundle hash is truncated.");

    // The generation is kept in 32 bits, so 4294967295 is the last one that fits. 0 can be encoded
    // even though numbering starts at 1. The key "k" belongs to no generation and is still
    // accepted, since the key is not stored.
    for (auto [generation, passes] : std::vector<std::pair<std::int64_t, bool>>{
             {0, true}, {4294967295LL, true}, {4294967296LL, false}, {-1, false}}) {
        auto l = locator;
        l.generation = generation;
        l.bundleKey = "k";
        EXPECT_EQ(test::failureTextOf<BackupEngineError>([&] { encodeCompactLocator(l); }),
                  passes ? "no failure" : "Recovery anchor failed. Recovery generation is too large for compact pinned locator v7.")
            << generation;
    }
    auto unpinned = locator;
    unpinned.bundlePinnedObjectJSONBase64.reset();
    EXPECT_EQ(test::failureTextOf<BackupEngineError>([&] { encodeCompactLocator(unpinned); }),
              "Recovery anchor failed. Only the current TSLOC7 pinned-object locator can be encoded.");
    // Asking for version 6 is refused with the same sentence as a missing pinned object: there is
    // one form to write, version 7 with a pinned object.
    EXPECT_EQ(test::failureTextOf<BackupEngineError>([&] { encodeCompactLocator(locator, 6); }),
              "Recovery anchor failed. Only the current TSLOC7 pinned-object locator can be encoded.");
}

TEST(RecoveryCompactLocator, GenerationNumberingAndExactHashRules)
{
    struct Case {
        std::set<std::int64_t> known;
        std::optional<std::int64_t> current;
        std::optional<std::int64_t> next;
    };
    // The next number is one above the highest of the known and current ones: 3, 7 and 5 give 8.
    // With nothing known, or only 0 and -2, it starts at 1. After 4294967295 it fails instead of
    // wrapping round to a number that may already be in use.
    for (const auto& c : std::vector<Case>{{{3, 7}, 5, 8},
                                           {{}, std::nullopt, 1},
                                           {{0, -2}, std::nullopt, 1},
                                           {{4294967294LL}, std::nullopt, 4294967295LL},
                                           {{4294967295LL}, std::nullopt, std::nullopt}}) {
        if (c.next)
            EXPECT_EQ(nextCompactRecoveryGeneration(c.known, c.current), *c.next);
        else
            EXPECT_EQ(test::failureTextOf<BackupEngineError>([&] { nextCompactRecoveryGeneration(c.known, c.current); }),
                      "Recovery checkpoint failed. The compact recovery generation range is exhausted. Existing "
                      "recovery state was preserved.");
    }
    const std::string hash = crypto::sha256Hex(crypto::bytesOf("x"));
    const std::string refused = "Seed recovery locator failed. An exact recovery-bundle hash requires its positive "
                                "generation and 64 lowercase hexadecimal characters.";
    // Both values may be absent together, but a hash needs a generation above zero. Upper-case
    // digits are refused and not folded, so text comparison of hashes stays exact.
    EXPECT_EQ(test::failureTextOf<BackupEngineError>([] { validateExactRecoveryBundleHash(std::nullopt, std::nullopt); }), "no failure");
    EXPECT_EQ(test::failureTextOf<BackupEngineError>([&] { validateExactRecoveryBundleHash(3, hash); }), "no failure");
    EXPECT_EQ(test::failureTextOf<BackupEngineError>([&] { validateExactRecoveryBundleHash(0, hash); }), refused);
    EXPECT_EQ(test::failureTextOf<BackupEngineError>([&] { validateExactRecoveryBundleHash(std::nullopt, hash); }), refused);
    EXPECT_EQ(test::failureTextOf<BackupEngineError>([&] { validateExactRecoveryBundleHash(3, std::string(64, 'A')); }), refused);
}

TEST(RecoveryCompactLocator, ObjectMetadataRecordAndRedundancyShape)
{
    // A shard under host "h" with one contract or with an empty contract list. The empty list
    // stands for a shard whose host is known but which no contract holds.
    const auto shard = [](std::string root, bool withContract) {
        RenterdObjectShardMetadata s;
        s.root = std::move(root);
        s.contracts = std::map<std::string, std::vector<std::string>>{{"h", withContract ? std::vector<std::string>{"c"} : std::vector<std::string>{}}};
        return s;
    };
    // One slab holding the given shards. The size is 10, not 0, because an empty object counts as
    // backed without shards. The slashes around the key are removed when the record is made.
    const auto object = [&](std::optional<std::int64_t> minShards, std::vector<RenterdObjectShardMetadata> shards) {
        RenterdObjectMetadata m;
        m.bucket = "tessellarium";
        m.key = "/payload_a/";
        m.size = 10;
        RenterdObjectSlabSliceMetadata slice;
        slice.slab.minShards = minShards;
        slice.slab.shards = std::move(shards);
        m.slabs = std::vector{slice};
        return m;
    };
    const auto record = makeRecoveryObjectMetadataRecord(object(3, {shard("r1", true), shard("r2", true), shard("r3", true)}));
    EXPECT_EQ(record.key, "payload_a");
    EXPECT_EQ(record.slabCount, 1);
    // A shard counts when it has a root and a contract. Three good ones meet a minimum of 3; with
    // one root empty only two are left, and one contract of two misses a minimum of 2. With no
    // minimum recorded, one good shard is enough.
    EXPECT_TRUE(record.isFullyBackedByRemoteShards);
    EXPECT_FALSE(makeRecoveryObjectMetadataRecord(object(3, {shard("r1", true), shard("r2", true), shard("", true)}))
                     .isFullyBackedByRemoteShards);
    EXPECT_FALSE(makeRecoveryObjectMetadataRecord(object(2, {shard("r1", true), shard("r2", false)})).isFullyBackedByRemoteShards);
    EXPECT_TRUE(makeRecoveryObjectMetadataRecord(object(std::nullopt, {shard("r1", true)})).isFullyBackedByRemoteShards);
    EXPECT_TRUE(makeRecoveryObjectMetadataRecord(object(1, {shard("r1", true)})).isFullyBackedByRemoteShards);
    auto noSlabs = object(1, {});
    noSlabs.slabs.reset();
    // Without slabs the answer depends on the size: 10 bytes with no place to be are not backed, 0
    // bytes are. An empty slab list is treated like a missing one.
    EXPECT_FALSE(makeRecoveryObjectMetadataRecord(noSlabs).isFullyBackedByRemoteShards);
    noSlabs.size = 0;
    EXPECT_TRUE(makeRecoveryObjectMetadataRecord(noSlabs).isFullyBackedByRemoteShards);
    auto emptySlabs = object(1, {});
    emptySlabs.slabs = std::vector<RenterdObjectSlabSliceMetadata>{};
    EXPECT_FALSE(makeRecoveryObjectMetadataRecord(emptySlabs).isFullyBackedByRemoteShards);
}

TEST(RecoveryAnchorPayloadSets, SealAnchorAndDecodeTheLocatorAgain)
{
    const auto locator = fullLocator(6);
    const auto sets = makeAnchorPayloadSets(locator, kSeed);
    ASSERT_EQ(sets.size(), 1u);
    const auto& set = sets.front();
    const auto compact = encodeCompactLocator(locator);
    EXPECT_EQ(set.role, "pinned-direct");
    // The digest and the raw count describe the compact bytes before compression and sealing, so
    // they can be compared with a fresh encoding although the sealed payload differs each time.
    EXPECT_EQ(set.plaintextSHA256, crypto::sha256Hex(compact));
    EXPECT_EQ(set.rawByteCount, static_cast<std::int64_t>(compact.size()));
    // Sealing adds 28 bytes and the anchor prefix 6, so the payload is 34 bytes longer than the
    // compressed locator. At this size it fits a single anchor.
    EXPECT_EQ(set.encryptedByteCount, set.compressedByteCount + 28);
    ASSERT_EQ(set.anchorPayloads.size(), 1u);
    EXPECT_EQ(set.anchorPayloads[0].size(), static_cast<std::size_t>(set.encryptedByteCount) + 6);

    // The expected value goes through the compact form once, because the decoded locator has no
    // creation time and a redundancy shape of its own.
    auto expected = *decodeCompactLocator(compact);
    EXPECT_EQ(decodeRecoveryLocatorFromAnchor(set.anchorPayloads[0], kSeed), expected);

    // Each compression choice decodes; LZMA records the LZFSE failure first and still succeeds.
    for (auto [name, algorithm] : std::vector<std::pair<std::string, std::optional<CompressionAlgorithm>>>{
             {"None", std::nullopt}, {"LZFSE", CompressionAlgorithm::lzfse}, {"LZMA", CompressionAlgorithm::lzma}}) {
        SCOPED_TRACE(name);
        // Without an algorithm the compact bytes are sealed as they are. The payload does not say
        // which choice was made; the reader finds out by trying.
        const auto plain = algorithm ? transformWithCompressionStream(compact, CompressionOperation::encode, *algorithm) : compact;
        const auto payload = prefixAnchorPayload(sealWithSeedDerivedKey(plain, kSeed, TessellariumSeedKeyPurpose::recoveryLocator));
        EXPECT_EQ(decodeRecoveryLocatorFromAnchor(payload, kSeed), expected);
    }

    // A plaintext that carries the magic with another version fails at once, without decompression.
    auto version6 = compact;
    version6[7] = 6;
    EXPECT_EQ(test::failureTextOf<BackupEngineError>([&] {
                  decodeRecoveryLocatorFromAnchor(
                      prefixAnchorPayload(sealWithSeedDerivedKey(version6, kSeed, TessellariumSeedKeyPurpose::recoveryLocator)), kSeed);
              }),
              "Seed recovery locator failed. Unsupported compact locator version 6.");
    const auto garbage = prefixAnchorPayload(sealWithSeedDerivedKey(test::textBytes("not a locator"), kSeed,
                                                                    TessellariumSeedKeyPurpose::recoveryLocator));
    // When neither the plain reading nor a codec yields a locator, the failure lists the reasons
    // of both codecs, LZFSE first.
    const auto garbageText = test::failureTextOf<BackupEngineError>([&] { decodeRecoveryLocatorFromAnchor(garbage, kSeed); });
    EXPECT_TRUE(garbageText.starts_with("Seed recovery locator failed. The decrypted recovery locator could not be decoded. LZFSE: "));
    EXPECT_NE(garbageText.find(" | LZMA: "), std::string::npos);
    EXPECT_EQ(test::failureTextOf<BackupEngineError>([&] { decodeRecoveryLocatorFromAnchor(test::textBytes("TSREX1abc"), kSeed); }),
              "Seed recovery locator failed. The recovery anchor is missing the TSREC1 prefix.");
    // Another seed fails with the opening error, not with the decoding sentence.
    EXPECT_THROW(decodeRecoveryLocatorFromAnchor(set.anchorPayloads[0], "other seed"), crypto::CryptoError);
}

// The checkpoint compresses a locator of a few hundred bytes with LZMA every time: its window is sized
// to that input, not the preset's 8 MiB (about 90 MiB of match finder besides), and the coded bytes are
// the preset's own, so each candidate is as long as before and the same one is chosen.
TEST(RecoveryAnchorPayloadSets, TheLzmaCandidateIsWindowedToItsLocatorAndCodesThePresetsBytes)
{
    // The xz block header (after the 12-byte stream header) holds the LZMA2 dictionary size in its
    // fifth byte: size, flags, filter id, property size, then the property.
    const auto blockHeaderAt = std::size_t{12};
    // Works out the dictionary size from its one-byte code: the lowest bit picks a factor of 2 or
    // 3, the rest a shift. Code 0 gives 2 << 11 = 4096, the smallest; code 22 gives 2 << 22 = 8
    // MiB, the preset's window.
    const auto windowNamedBy = [&](const Bytes& xz) {
        const unsigned bits = xz.at(blockHeaderAt + 4) & 0x3Fu;
        return std::uint64_t{2u | (bits & 1u)} << (bits / 2 + 11);
    };
    // Repetitive names with varying numbers, long enough for a codec to gain on. Next to the noise
    // and the empty input, this helps the table reach each of the three outcomes.
    std::string words;
    for (std::size_t i = 0; words.size() < 20000; ++i)
        words += std::string(i % 3 == 0 ? "/home/user/Documents/" : "report-") +
                 std::to_string(i * 7919 % 613) + ".txt ";
    const std::vector<std::pair<std::string, Bytes>> inputs{
        {"locator", encodeCompactLocator(fullLocator(6))},
        {"another locator", encodeCompactLocator(fullLocator(1234567))},
        {"random bytes", patterned(300)},
        {"text", test::textBytes(words)},
        {"more than one step", patterned(70000)},
        {"empty", Bytes{}},
    };
    std::set<std::string> winners;
    for (const auto& [name, input] : inputs) {
        SCOPED_TRACE(name);
        // This stream is not told how long its input is and so keeps the preset's window. It is
        // the reference the sized encoder is measured against.
        auto presetStream =
            compression::makeCompressionStream(CompressionOperation::encode, CompressionAlgorithm::lzma);
        const auto preset = compression::processWhole(*presetStream, input);
        const auto windowed =
            transformWithCompressionStream(input, CompressionOperation::encode, CompressionAlgorithm::lzma);
        // Only the block header differs (its dictionary byte and CRC), never its length; an empty
        // stream has no block at all.
        ASSERT_EQ(windowed.size(), preset.size());
        if (input.empty()) {
            EXPECT_EQ(windowed, preset);
        } else {
            EXPECT_EQ(windowNamedBy(preset), std::uint64_t{8} << 20);
            // The window must cover the input, or matches reaching far back would be lost and the
            // coded bytes would change. Only sizes of the form 2 or 3 times a power of two can be
            // named, hence the slack: for 70000 bytes the next one is 98304, below the 140000
            // allowed.
            EXPECT_GE(windowNamedBy(windowed), input.size());
            EXPECT_LE(windowNamedBy(windowed), std::max<std::uint64_t>(4096, 2 * input.size()));
            // An xz block header gives its length as (first byte + 1) * 4. A first byte of 2 means
            // 12 bytes, so the compared remainder would start at 24. Before the block header and
            // after it, the two streams have to agree byte for byte.
            const std::size_t headerEnd = blockHeaderAt + (std::size_t{preset[blockHeaderAt]} + 1) * 4;
            EXPECT_TRUE(std::equal(windowed.begin(), windowed.begin() + blockHeaderAt, preset.begin()));
            EXPECT_TRUE(std::equal(windowed.begin() + static_cast<std::ptrdiff_t>(headerEnd), windowed.end(),
                                   preset.begin() + static_cast<std::ptrdiff_t>(headerEnd)));
        }
        EXPECT_EQ(transformWithCompressionStream(windowed, CompressionOperation::decode,
                                                 CompressionAlgorithm::lzma),
                  input);

        // The candidate chosen is the one the preset's encoding would have won with.
        const auto lzfse =
            transformWithCompressionStream(input, CompressionOperation::encode, CompressionAlgorithm::lzfse);
        // Ties go to LZFSE first and then to LZMA, because both comparisons allow equality. "None"
        // is left for inputs that both codecs make longer.
        const std::string expected = lzfse.size() <= preset.size() && lzfse.size() <= input.size() ? "LZFSE"
                                     : preset.size() <= input.size()                               ? "LZMA"
                                                                                                   : "None";
        const auto set =
            buildAnchorPayloadSet(kRecoveryAnchorRolePinnedDirect, input, crypto::sha256Hex(input), kSeed, 6);
        EXPECT_EQ(set.compressionName, expected);
        EXPECT_EQ(set.compressedByteCount, static_cast<std::int64_t>(expected == "LZFSE"  ? lzfse.size()
                                                                     : expected == "LZMA" ? preset.size()
                                                                                          : input.size()));
        winners.insert(set.compressionName);
    }
    // Guards the table itself: if a change to the inputs left one outcome unreached, the
    // comparison above would no longer test that branch.
    EXPECT_EQ(winners, (std::set<std::string>{"None", "LZFSE", "LZMA"}));

    // An encoder told its whole input holds a small fraction of the preset's working memory.
    const auto locator = encodeCompactLocator(fullLocator(6));
    // Measured before the stream exists, so the difference holds the encoder's working memory plus
    // the 64 KiB output buffer. The stream has to be alive at the second reading, or its memory
    // would already be returned.
    const auto before = test::liveHeapBytes();
    auto stream = compression::makeCompressionStream(CompressionOperation::encode, CompressionAlgorithm::lzma,
                                                     {.wholeInputBytes = locator.size()});
    Bytes room(65536);
    stream->process(locator, room, false);
    EXPECT_LT(test::liveHeapBytes() - before, std::int64_t{4} << 20);
}

TEST(RecoveryAnchorPayloadSets, ExactJournaledLocatorNeedsOneUnambiguousLocator)
{
    // Builds a confirmed journal entry around a payload. The digest is that of the decoded payload
    // bytes, not of their Base64 text.
    const auto entryOf = [](std::int64_t generation, const Bytes& payload) {
        TessellariumRecoveryAnchorJournalEntry e;
        e.generation = generation;
        e.payloadBase64 = engine::encodeBase64(payload);
        e.payloadSHA256 = crypto::sha256Hex(payload);
        e.status = "confirmed";
        return e;
    };
    const auto payloadOf = [](const TessellariumRecoveryLocator& l) { return makeAnchorPayloadSets(l, kSeed)[0].anchorPayloads[0]; };
    const auto locator = fullLocator(8);
    const auto one = entryOf(8, payloadOf(locator));
    // Sealed a second time, so its bytes and digest differ from the first entry while the locator
    // inside is the same. The two must count as one locator, and the entry that cannot be decoded
    // must not spoil the result.
    const auto again = entryOf(8, payloadOf(locator));
    const auto expected = *decodeCompactLocator(encodeCompactLocator(locator));
    EXPECT_EQ(exactJournaledRecoveryLocator(8, {one, again, entryOf(8, test::textBytes("junk"))}, kSeed), expected);

    auto otherHash = locator;
    otherHash.bundleHashSHA256 = crypto::sha256Hex(crypto::bytesOf("other"));
    const std::string refused = "Durable recovery checkpoint reuse failed. The exact encrypted recovery locator is "
                                "missing, ambiguous, or malformed.";
    // Two entries of one generation that name different bundle hashes leave no way to choose, so
    // the call refuses instead of taking the first.
    EXPECT_EQ(test::failureTextOf<BackupEngineError>(
                  [&] { exactJournaledRecoveryLocator(8, {one, entryOf(8, payloadOf(otherHash))}, kSeed); }),
              refused);
    EXPECT_EQ(test::failureTextOf<BackupEngineError>([&] { exactJournaledRecoveryLocator(9, {one}, kSeed); }), refused);
    // This locator opens and decodes, but a pinned object without slabs describes a bundle of 0
    // bytes, which nothing could be restored from. It is refused as malformed.
    auto empty = locator;
    empty.bundlePinnedObjectJSONBase64 = engine::encodeBase64(
        test::textBytes(R"({"encryptionKey":")" + std::string(64, '1') + R"(","slabs":[]})"));
    EXPECT_EQ(test::failureTextOf<BackupEngineError>([&] { exactJournaledRecoveryLocator(8, {entryOf(8, payloadOf(empty))}, kSeed); }),
              refused);
}

} // namespace
} // namespace tess

namespace tess {
namespace {

// An anchor awaiting its broadcast is a duplicate only when another anchor that counts carries the same
// locator: one confirmed or broadcast, or one the wallet shows.
TEST(RecoveryAnchorPayloadSets, ALocatorIsCarriedOnlyByAnotherAnchorThatCounts)
{
    const auto payloadOf = [](const TessellariumRecoveryLocator& l) {
        return makeAnchorPayloadSets(l, kSeed)[0].anchorPayloads[0];
    };
    const auto entryOf = [](std::int64_t generation, const Bytes& payload, std::string status) {
        TessellariumRecoveryAnchorJournalEntry e;
        e.generation = generation;
        e.payloadBase64 = engine::encodeBase64(payload);
        e.payloadSHA256 = crypto::sha256Hex(payload);
        e.status = std::move(status);
        return e;
    };
    const auto locator = fullLocator(8);
    auto otherBundle = locator;
    otherBundle.bundleHashSHA256 = crypto::sha256Hex(crypto::bytesOf("other"));
    const auto waiting = entryOf(8, payloadOf(locator), "pendingBroadcastRetry");
    // Another sealing of the same locator, so its digest differs from the waiting entry's. The
    // check must open payloads to see that they agree; comparing digests would find nothing.
    const auto sameLocator = payloadOf(locator);
    struct Case {
        const char* name;
        TessellariumRecoveryAnchorJournalEntry other;
        std::set<std::string> wallet;
        bool carried;
    };
    // The wallet column holds payload digests. It turns a merely journaled entry into one that
    // counts, while a confirmed or broadcast status counts on its own. The exact copy has the
    // digest of the waiting entry and is taken for that same anchor, so it is not a second
    // carrier.
    const std::vector<Case> cases = {
        {"confirmed, same locator", entryOf(8, sameLocator, "confirmed"), {}, true},
        {"broadcast, same locator", entryOf(8, sameLocator, "broadcasted"), {}, true},
        {"journaled and in the wallet", entryOf(8, sameLocator, "journaledForBroadcast"),
         {crypto::sha256Hex(sameLocator)}, true},
        {"journaled, not in the wallet", entryOf(8, sameLocator, "journaledForBroadcast"), {}, false},
        {"superseded", entryOf(8, sameLocator, "supersededByCompactAnchor"), {}, false},
        {"another generation", entryOf(9, sameLocator, "confirmed"), {}, false},
        {"another bundle", entryOf(8, payloadOf(otherBundle), "confirmed"), {}, false},
        {"an exact copy of its own payload", [&] { auto copy = waiting; copy.status = "confirmed"; return copy; }(), {},
         false},
        {"a payload that does not decode", entryOf(8, test::textBytes("junk"), "confirmed"), {}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The waiting entry is in the list as well, as it would be in a journal, and must not be
        // found to carry its own locator.
        EXPECT_EQ(isLocatorCarriedByAnotherLiveAnchor(waiting, {waiting, c.other}, kSeed, c.wallet), c.carried);
    }
    // Under another seed nothing decodes, so nothing is carried.
    EXPECT_FALSE(isLocatorCarriedByAnotherLiveAnchor(waiting, {waiting, cases[0].other}, "other seed", {}));
}

// The least an engine needs here: a program folder to work in. Requests about the write boundary
// are taken and ignored.
struct ProgramFolderOnly : BackupEngineControllerEnvironment {
    std::filesystem::path program;
    std::optional<std::filesystem::path> programFolder() override { return program; }
    void setZiraWriteBoundaryOpen(bool) override {}
};

// An engine on the virtual clock with a program folder of its own and nothing else, for checkpoints
// over a test's own environment.
struct EngineOnVirtualClock {
    // The order of the members matters. The clock is installed before the engine exists, the
    // folder comes before the environment that builds a path in it, and the engine is last because
    // it is given the settings, the freeze gate and the coordinator. Destruction runs the other
    // way, so the engine goes first.
    VirtualClock::Install clock;
    test::TemporaryDirectory folder;
    std::shared_ptr<ProgramFolderOnly> environment = [this] {
        auto made = std::make_shared<ProgramFolderOnly>();
        made->program = folder.path() / "Tessellarium";
        std::filesystem::create_directories(made->program);
        return made;
    }();
    test::MemorySettings settings;
    TessellariumOwnerMutationFreezeGate freeze{folder.path() / "no-marker"};
    TessellariumMaintenanceCoordinator coordinator;
    BackupEngineController engine{settings, environment, freeze, coordinator, true};
};

// A wallet that names one anchor whose bundle read never ends: the read is cancelled when it is
// given up, and the search ends by saying so instead of waiting for good.
struct StalledBundleRead : BackupEngineRecoveryCheckpointEnvironment {
    std::vector<std::uint8_t> anchor;
    int readsStarted = 0;
    bool readWasStopped = false;
    // Answers the same anchor whichever way the flag is set, so the search meets it in both of its
    // listings.
    QCoro::Task<std::vector<std::vector<std::uint8_t>>> walletAnchorPayloads(bool, std::stop_token) override
    {
        co_return std::vector<std::vector<std::uint8_t>>{anchor};
    }
    QCoro::Task<std::string> downloadPinnedObject(std::string, std::stop_token token) override
    {
        ++readsStarted;
        // Nothing ever resumes this continuation with a value, so a stop through the token is its
        // only way out. The cancellation is noted and thrown on, so the caller still sees the read
        // end as cancelled.
        Continuation<std::string> never(token);
        try {
            co_return co_await never;
        } catch (const CancellationError&) {
            readWasStopped = true;
            throw;
        }
    }
};

TEST(RecoveryAnchorCandidates, AValidationThatNeverEndsIsGivenUpAfterItsLimitAndSaysSo)
{
    EngineOnVirtualClock fixture;
    auto& engine = fixture.engine;
    auto stalled = std::make_shared<StalledBundleRead>();
    stalled->anchor = makeAnchorPayloadSets(fullLocator(6), kSeed)[0].anchorPayloads[0];
    BackupEngineRecoveryCheckpoints checkpoints(recoveryCheckpointNeeds(engine), stalled);

    const auto started = tess::now();
    const auto text = test::failureTextOf<BackupEngineError>(
        [&] { (void)test::runSync(checkpoints.discoverRecoveryAnchor(std::string(kSeed), "Seed recovery", {})); });
    // Found in the confirmed events and listed again with the pending ones: read once, given up at 480 s,
    // and not waited for a second time.
    const std::string givenUp = "generation 6: Seed recovery failed. Recovery anchor validation timed out for "
                                "generation 6.";
    EXPECT_EQ(text, "Seed recovery failed. No valid recovery anchor could be validated. " + givenUp);
    EXPECT_EQ(stalled->readsStarted, 1);
    EXPECT_TRUE(stalled->readWasStopped);
    // The bounds separate one limit from two: a single wait of 480 s passes, while waiting again
    // for the anchor's second listing would reach 960 s. The test never advances the clock itself.
    EXPECT_GE(tess::now() - started, std::chrono::seconds(480));
    EXPECT_LT(tess::now() - started, std::chrono::seconds(960));
    // Cancels whatever the coordinator may still have under way while the engine and its
    // environment exist.
    fixture.coordinator.cancelAll();
}

// A bucket without bundles, whose listing is answered only after the engine's state was replaced
// (a reset, say) while the listing was under way.
struct ListingOverwhichTheStateIsReplaced : BackupEngineRecoveryCheckpointEnvironment {
    std::function<void()> whileListing;
    bool isConsensusSynced() override { return true; }
    QCoro::Task<std::vector<std::string>> listBackupObjectKeys(std::string, std::stop_token) override
    {
        // The callback is taken out before it runs, so it fires during the first listing only. The
        // second refresh then lists the bucket undisturbed.
        if (whileListing)
            std::exchange(whileListing, {})();
        co_return std::vector<std::string>{};
    }
};

// A recovery inventory refresh that began before the engine's state was replaced describes the state
// that is gone: it publishes nothing over the new one. A refresh begun afterwards publishes.
TEST(RecoveryLiveStateRefresh, ARefreshBegunBeforeTheStateWasReplacedPublishesNothing)
{
    EngineOnVirtualClock fixture;
    auto& engine = fixture.engine;
    auto bucket = std::make_shared<ListingOverwhichTheStateIsReplaced>();
    BackupEngineRecoveryCheckpoints checkpoints(recoveryCheckpointNeeds(engine), bucket);
    const std::string key = "_tessellarium/recovery/generation-000003.tsr";
    const std::string protectedByOne = "Protected by 1 independently authenticated recovery bundle(s)";
    // Runs in the middle of the refresh: it resets the run and then fills in values that the
    // refresh would overwrite if it published. Both steps are needed, since the reset alone would
    // leave nothing to tell the two states apart.
    bucket->whileListing = [&] {
        engine.resetRunState("Replaced.");
        BackupEngineControllerTestAccess::changeLiveState(engine, [&](BackupEngineLiveState& state) {
            state.latestRecoveryBundleGeneration = 3;
            state.latestRecoveryBundleKey = key;
            state.latestRecoveryBundleUploadStatus = "Durable";
            state.recoveryReferenceProtectionStatus = protectedByOne;
        });
    };
    // The result is false here and for the later refresh too, so it does not show whether
    // something was published. The fields read afterwards do.
    EXPECT_FALSE(test::runSync(checkpoints.refreshRecoveryBundleInventory(false, true, {})));
    auto state = engine.liveState().get();
    EXPECT_EQ(state.latestRecoveryBundleKey, key);
    EXPECT_EQ(state.latestRecoveryBundleUploadStatus, "Durable");
    EXPECT_EQ(state.activityDescription, "Replaced.");
    EXPECT_EQ(state.recoveryReferenceProtectionStatus, protectedByOne);

    EXPECT_FALSE(test::runSync(checkpoints.refreshRecoveryBundleInventory(false, true, {})));
    state = engine.liveState().get();
    // The refresh begun on the new state finds no bundle in the bucket, so it clears the key and
    // replaces the values planted above. This shows that the first one held back because of its
    // age and not because the listing was empty.
    EXPECT_FALSE(state.latestRecoveryBundleKey);
    EXPECT_EQ(state.latestRecoveryBundleUploadStatus, "Checking storage");
    EXPECT_EQ(state.recoveryBundlePruneStatus, "Checking recovery bundles");
    EXPECT_EQ(state.recoveryReferenceProtectionStatus, "No confirmed recovery bundles");
    fixture.coordinator.cancelAll();
}

// The bucket holds one earlier snapshot of three files; every record the export asks for is empty (so
// fully backed) unless the test takes it away.
struct BucketCheckedExportRecords : BackupEngineRecoveryCheckpointEnvironment {
    std::string earlier = "manifest_20260307120000_" + std::string(32, 'e') + ".json.lzfse";
    std::vector<std::string> payloads = {"payload_" + std::string(32, '1'), "payload_" + std::string(32, '2'),
                                         "payload_" + std::string(32, '3')};
    std::set<std::string> missing;
    std::vector<std::string> calls;
    QCoro::Task<std::vector<std::string>> listBackupObjectKeys(std::string, std::stop_token) override
    {
        // The second name is the key the tests pass as the snapshot being exported. The earlier
        // one is dated a day before it.
        co_return std::vector<std::string>{earlier,
                                           "manifest_20260308120000_" + std::string(32, 'f') + ".json.lzfse"};
    }
    // Answers with the same manifest whichever key is asked for: a root folder and one file per
    // payload key. It reads payloads when called, so a derived environment can change the list in
    // its constructor.
    QCoro::Task<std::string> downloadBackupObject(std::string, std::stop_token) override
    {
        BackupEngineSnapshotManifest manifest;
        manifest.capturedAt = manifest.createdAt = tess::now();
        manifest.sourceRoots = {"/src"};
        BackupEngineSnapshotEntry root;
        root.path = "/src";
        root.kind = BackupEngineSnapshotEntryKind::directory;
        manifest.entries = {root};
        for (std::size_t i = 0; i < payloads.size(); ++i) {
            BackupEngineSnapshotEntry file;
            file.path = "/src/" + std::to_string(i);
            file.kind = BackupEngineSnapshotEntryKind::file;
            file.contentChecksumSHA256 = std::string(64, 'a');
            file.payloadKey = payloads[i];
            manifest.entries.push_back(file);
        }
        const auto bytes = encodeManifestForStorage(manifest);
        co_return std::string(bytes.begin(), bytes.end());
    }
    QCoro::Task<void> ensureObjectMetadataBucket(std::string bucket, std::stop_token) override
    {
        calls.push_back("ensure " + bucket);
        co_return;
    }
    QCoro::Task<std::optional<std::string>>
    objectMetadataJSONInEnsuredBucket(std::string key, std::string bucket, std::stop_token) override
    {
        // The log keeps checks and reads in one list, which is what lets a test compare their
        // order. It is written before the answer is chosen, so a missing record still shows up as
        // read.
        calls.push_back("read " + bucket + " " + key);
        if (missing.contains(key))
            co_return std::nullopt;
        // A size of 0 needs no slabs to count as backed. The key comes back with a leading slash,
        // as the names in the export have none.
        co_return R"({"bucket":")" + bucket + R"(","key":"/)" + key + R"(","size":0,"eTag":"e","health":1})";
    }
};

TEST(RecoveryObjectMetadataExport, EachBucketIsCheckedOnceBeforeAnyOfItsRecordsIsRead)
{
    EngineOnVirtualClock fixture;
    auto& engine = fixture.engine;
    auto records = std::make_shared<BucketCheckedExportRecords>();
    BackupEngineRecoveryCheckpoints checkpoints(recoveryCheckpointNeeds(engine), records);
    const auto newKey = "manifest_20260308120000_" + std::string(32, 'f') + ".json.lzfse";

    // A checkpoint reads thousands of records of one bucket: one check before them, not one per record.
    test::runSync(checkpoints.exportRecoveryObjectMetadata(newKey, {}));
    // The expected log is exact: one check of the bucket, then one read per payload in the
    // manifest's order. An extra check or a repeated read would fail the comparison.
    std::vector<std::string> expected = {"ensure tessellarium"};
    for (const auto& key : records->payloads)
        expected.push_back("read tessellarium " + key);
    EXPECT_EQ(records->calls, expected);

    // A record the daemon does not have still ends the export with its own sentence.
    records->calls.clear();
    records->missing = {records->payloads[1]};
    const auto text = test::failureTextOf<BackupEngineError>(
        [&] { test::runSync(checkpoints.exportRecoveryObjectMetadata(newKey, {})); });
    EXPECT_NE(text.find("Ziz3 Oreve has no metadata for retained object " + records->payloads[1] + "."),
              std::string::npos)
        << text;
    ASSERT_FALSE(records->calls.empty());
    // The second export checks the bucket again, so the check holds for one export and is not
    // remembered for the next.
    EXPECT_EQ(records->calls.front(), "ensure tessellarium");
    // The reads made ahead of the failing one end before the test does.
    test::drainEventLoop();
    fixture.coordinator.cancelAll();
}

// Twenty records, each read over a short wait so that reads overlap; one read fails once.
struct WindowedExportRecords : BucketCheckedExportRecords {
    std::string failsOnce;
    int underway = 0;
    int mostUnderway = 0;
    // Replaces the three inherited payloads by twenty. The numbers are padded to two digits so
    // that sorting by text and by number gives the same order.
    WindowedExportRecords()
    {
        payloads.clear();
        for (int i = 0; i < 20; ++i)
            payloads.push_back("payload_" + std::string(30, '0') + (i < 10 ? "0" : "") + std::to_string(i));
    }
    QCoro::Task<std::optional<std::string>>
    objectMetadataJSONInEnsuredBucket(std::string key, std::string bucket, std::stop_token token) override
    {
        calls.push_back("read " + key);
        // Counts the reads that have started and not yet finished. The highest value is kept,
        // because underway itself is back at 0 when the export is done.
        mostUnderway = std::max(mostUnderway, ++underway);
        // The wait runs from 1 to 3 ms depending on the log's length. With the bucket check
        // already logged, the first read waits 3 ms, the second 1 and the third 2, so reads finish
        // in another order than they start.
        co_await sleepFor(std::chrono::milliseconds(1 + static_cast<int>(calls.size() % 3)), token);
        --underway;
        if (key == failsOnce) {
            // Cleared before the throw, so a second request for this key would succeed. The
            // failure comes after the wait, while other reads are still under way.
            failsOnce.clear();
            calls.push_back("failed " + key);
            throw std::runtime_error("The connection was reset.");
        }
        co_return R"({"bucket":")" + bucket + R"(","key":"/)" + key + R"(","size":0,"eTag":"e","health":1})";
    }
    QCoro::Task<std::optional<std::string>> objectMetadataJSON(std::string key, std::string bucket,
                                                               std::stop_token) override
    {
        // The read used for a repeat. It logs under "read again", which keeps it apart from first
        // reads, and it does not enter the count of reads under way.
        calls.push_back("read again " + key);
        co_return R"({"bucket":")" + bucket + R"(","key":"/)" + key + R"(","size":0,"eTag":"e","health":1})";
    }
};

TEST(RecoveryObjectMetadataExport, ReadsGoOnSixAtATimeAndAFailedReadIsMadeAgainInItsTurn)
{
    EngineOnVirtualClock fixture;
    auto records = std::make_shared<WindowedExportRecords>();
    // The eighth of twenty, so that reads come both before and after the failure.
    records->failsOnce = records->payloads[7];
    BackupEngineRecoveryCheckpoints checkpoints(recoveryCheckpointNeeds(fixture.engine), records);
    const auto newKey = "manifest_20260308120000_" + std::string(32, 'f') + ".json.lzfse";

    test::runSync(checkpoints.exportRecoveryObjectMetadata(newKey, {}));
    // Six reads are under way at once (the daemon's connections), never more, started in the keys'
    // order; each record is read once, the failed one once more through the recovering read.
    EXPECT_EQ(records->mostUnderway, 6);
    std::vector<std::string> reads;
    // "read again payload" does not begin with "read payload", so repeats are left out here.
    // Cutting 5 characters removes "read " and leaves the key.
    for (const auto& call : records->calls)
        if (call.starts_with("read payload"))
            reads.push_back(call.substr(5));
    EXPECT_EQ(reads, records->payloads);
    // Gives an entry's position in the log, or the log's length when it is missing. A missing
    // repeat would therefore pass the comparison below and is caught by the count at the end.
    const auto at = [&](const std::string& call) {
        return std::find(records->calls.begin(), records->calls.end(), call) - records->calls.begin();
    };
    const auto failed = at("failed " + records->payloads[7]);
    const auto again = at("read again " + records->payloads[7]);
    ASSERT_LT(failed, again);
    // Between the failure and its read again only the reads already under way may start: no new
    // window of reads opens while the failure waits for its turn.
    const auto startedBetween =
        std::count_if(records->calls.begin() + failed, records->calls.begin() + again,
                      [](const std::string& call) { return call.starts_with("read payload"); });
    EXPECT_LE(startedBetween, 6);
    EXPECT_EQ(std::count(records->calls.begin(), records->calls.end(), "read again " + records->payloads[7]),
              1);
    fixture.coordinator.cancelAll();
}

// Twenty records read in one go, two of which first come back as text that is no record at all.
struct GarbledExportRecords : BucketCheckedExportRecords {
    std::set<std::string> garbledOnce;
    GarbledExportRecords()
    {
        payloads.clear();
        for (int i = 0; i < 20; ++i)
            payloads.push_back("payload_" + std::string(30, '1') + (i < 10 ? "0" : "") + std::to_string(i));
    }
    QCoro::Task<std::optional<std::string>>
    objectMetadataJSONInEnsuredBucket(std::string key, std::string bucket, std::stop_token) override
    {
        calls.push_back("read " + key);
        // erase returns 1 only the first time a key is found, so a key is garbled for one read.
        // The text breaks off after "key": and cannot be parsed.
        if (garbledOnce.erase(key))
            co_return std::string(R"({"bucket":")") + bucket + R"(","key":)";
        co_return R"({"bucket":")" + bucket + R"(","key":"/)" + key + R"(","size":0,"eTag":"e","health":1})";
    }
    QCoro::Task<std::optional<std::string>> objectMetadataJSON(std::string key, std::string bucket,
                                                               std::stop_token) override
    {
        calls.push_back("read again " + key);
        // "[]" is well-formed JSON but no object, so this covers a repeat that fails for another
        // reason than the first read did.
        if (key == garbledAgain)
            co_return std::string("[]");
        co_return R"({"bucket":")" + bucket + R"(","key":"/)" + key + R"(","size":0,"eTag":"e","health":1})";
    }
    std::string garbledAgain;
};

TEST(RecoveryObjectMetadataExport,
     ARecordThatCannotBeDecodedIsReadAgainInItsTurnAndSparesTheOthersDecodedWithIt)
{
    EngineOnVirtualClock fixture;
    auto records = std::make_shared<GarbledExportRecords>();
    const auto newKey = "manifest_20260308120000_" + std::string(32, 'f') + ".json.lzfse";
    BackupEngineRecoveryCheckpoints checkpoints(recoveryCheckpointNeeds(fixture.engine), records);

    // Records are decoded many at a time: one that fails takes none of the others with it.
    records->garbledOnce = {records->payloads[3], records->payloads[9]};
    test::runSync(checkpoints.exportRecoveryObjectMetadata(newKey, {}));
    std::vector<std::string> again;
    for (const auto& call : records->calls)
        if (call.starts_with("read again "))
            again.push_back(call.substr(11));
    // The two repeats come in the order of the keys, and the count below shows that the eighteen
    // sound records were not read a second time.
    EXPECT_EQ(again, (std::vector<std::string>{records->payloads[3], records->payloads[9]}));
    EXPECT_EQ(std::count_if(records->calls.begin(), records->calls.end(),
                            [](const std::string& call) { return call.starts_with("read payload"); }),
              20);

    // A record that is still no object when read again ends the export; it is read again only once.
    records->calls.clear();
    records->garbledOnce = {records->payloads[12]};
    records->garbledAgain = records->payloads[12];
    EXPECT_ANY_THROW(test::runSync(checkpoints.exportRecoveryObjectMetadata(newKey, {})));
    EXPECT_EQ(std::count(records->calls.begin(), records->calls.end(), "read again " + records->payloads[12]),
              1);
    // Lets work that the failed export left in the event loop finish while the environment still
    // exists.
    test::drainEventLoop();
    fixture.coordinator.cancelAll();
}

// What the proof reads in the test: state that reads safely, the seed, the journal in a folder of its own.
struct CheckpointReuseSources {
    test::TemporaryDirectory folder;
    // The names of the sources in the order they were asked, which is how the refusal test sees
    // where the proof stopped.
    std::vector<std::string> reads;
    std::optional<std::string> seed = kSeed;
    // By default both state checks accept by doing nothing. A test makes one refuse by putting a
    // function there that throws.
    std::function<void(const std::string&)> engineState = [](const std::string&) {};
    std::function<void(const std::string&)> warpState = [](const std::string&) {};

    std::filesystem::path journal() const { return folder.path() / "RecoveryAnchorJournal.json"; }
    // Builds a new set of sources for each call. The callbacks point back to this object, which
    // must outlive them, and they read seed and the checks when they run, so a change made between
    // two proofs takes effect.
    TessellariumCheckpointReuseSources operator()(std::int64_t retainedBundleCount = 0)
    {
        TessellariumCheckpointReuseSources sources;
        sources.requirePersistedEngineStateSafe = [this](const std::string& title) {
            reads.push_back("engine state: " + title);
            engineState(title);
        };
        sources.requireSavedWarpStateReadable = [this](const std::string& title) {
            reads.push_back("Zira state: " + title);
            warpState(title);
        };
        sources.activeSeedPhrase = [this] {
            reads.push_back("seed");
            return seed;
        };
        sources.anchorJournal = journal();
        sources.retainedBundleCount = retainedBundleCount;
        return sources;
    }
};

// The evidence a Fresh Installation asks for before the owner's seed leaves the keyring: the newest
// journaled checkpoint, of the expected generation, anchored at least by broadcast, its locator sealed
// under the seed; taken twice unchanged it is the same, the journal's digest included.
TEST(ConfirmedRecoveryCheckpointReuse, ProvesTheNewestBroadcastCheckpointOfTheExpectedGeneration)
{
    CheckpointReuseSources sources;
    const auto journal = sources.journal();
    const std::string refused = "Durable recovery checkpoint reuse failed. ";
    // The journal file has not been written yet. Its absence is reported as no checkpoint, not as
    // a read error.
    EXPECT_EQ(test::failureTextOf<BackupEngineError>(
                  [&] { validateConfirmedRecoveryCheckpointReuse(sources(), 3); }),
              refused + "No local journaled recovery checkpoint exists.");
    test::writeConfirmedRecoveryCheckpointJournal(journal, kSeed, 3);
    const auto evidence = validateConfirmedRecoveryCheckpointReuse(sources(2), 3);
    EXPECT_EQ(evidence.checkpoint.generation, 3);
    EXPECT_EQ(evidence.checkpoint.bundleKey, recoveryBundleObjectKey(3));
    EXPECT_EQ(evidence.checkpoint.anchorStatus, "confirmed");
    // The number handed in with the sources is passed through to the evidence; the journal is not
    // asked for it.
    EXPECT_EQ(evidence.checkpoint.retainedBundleCount, 2);
    EXPECT_EQ(evidence.checkpoint.disposition, TessellariumRecoveryCheckpointDisposition::reused);
    const auto stored = readRecoveryAnchorJournal(journal);
    EXPECT_EQ(evidence.anchorPayloadSHA256s, std::vector<std::string>{stored.entries.front().payloadSHA256});
    // The digest covers the file's bytes as they lie on disk, so rewriting the journal with other
    // text changes the evidence even if its entries mean the same.
    EXPECT_EQ(evidence.anchorJournalSHA256, crypto::sha256Hex(crypto::bytesOf(readWholeFile(journal))));
    EXPECT_EQ(validateConfirmedRecoveryCheckpointReuse(sources(2), 3), evidence);

    // The newest journaled generation is 3. Asking for 2 is refused with both numbers, because a
    // caller that expects another generation is working from a stale view.
    EXPECT_EQ(test::failureTextOf<BackupEngineError>(
                  [&] { validateConfirmedRecoveryCheckpointReuse(sources(), 2); }),
              refused + "Expected confirmed generation 2, but current state resolves to generation 3.");
    // Starts from the stored journal on each call, so the statuses do not build on one another,
    // and writes the result back for the next proof to read.
    const auto withStatus = [&](const char* status) {
        auto changed = stored;
        changed.entries.front().status = status;
        saveRecoveryAnchorJournal(changed, journal);
    };
    withStatus("broadcasted");
    EXPECT_EQ(validateConfirmedRecoveryCheckpointReuse(sources(), 3).checkpoint.anchorStatus, "broadcasted");
    withStatus("journaledForBroadcast");
    EXPECT_EQ(test::failureTextOf<BackupEngineError>(
                  [&] { validateConfirmedRecoveryCheckpointReuse(sources(), 3); }),
              refused + "Every active anchor for generation 3 must already be broadcast.");
    withStatus("confirmed");
    // A valid-looking phrase that did not seal this journal. The entry cannot be opened, so no
    // locator is found, and the sentence is the one exactJournaledRecoveryLocator gives.
    sources.seed = "zoo zone zero youth young yellow year yard wrong write wrist wrap";
    EXPECT_EQ(test::failureTextOf<BackupEngineError>(
                  [&] { validateConfirmedRecoveryCheckpointReuse(sources(), 3); }),
              refused + "The exact encrypted recovery locator is missing, ambiguous, or malformed.");
}

// Before the journal is read, the state it speaks for must read safely, the engine's first, then
// Zira's, each asked under the proof's title, and the seed must be there: the first that fails is the
// proof's failure, unchanged, and nothing after it is read.
TEST(ConfirmedRecoveryCheckpointReuse, RefusesWhileTheSavedStateCannotBeReadOrNoSeedExists)
{
    const std::string title = "Validating confirmed recovery checkpoint reuse";
    // Makes a check that throws with the stage given and with the operation title it was asked
    // under. The title appears in the expected sentence, which proves that the proof passes its
    // own title on.
    const auto unsafe = [](const char* stage) {
        return [stage](const std::string& operation) {
            throw BackupEngineError::stageFailed(stage, operation + " was stopped because it is unsafe.");
        };
    };
    struct Case {
        const char* name;
        std::function<void(CheckpointReuseSources&)> arrange;
        std::string failure;
        std::vector<std::string> reads;
    };
    // Each row fails one step later than the row before, and the list of reads grows by one entry
    // each time.
    const std::vector<Case> cases{
        {"engine state unsafe",
         [&](auto& s) { s.engineState = unsafe("Saved backup state"); },
         "Saved backup state failed. " + title + " was stopped because it is unsafe.",
         {"engine state: " + title}},
        {"Zira state unreadable",
         [&](auto& s) { s.warpState = unsafe("Saved Zira state"); },
         "Saved Zira state failed. " + title + " was stopped because it is unsafe.",
         {"engine state: " + title, "Zira state: " + title}},
        {"no seed",
         [](auto& s) { s.seed.reset(); },
         "No persisted renterd wallet seed phrase exists yet.",
         {"engine state: " + title, "Zira state: " + title, "seed"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CheckpointReuseSources sources;
        // The journal is valid in every row, so a failure can come only from the source that the
        // row spoils.
        test::writeConfirmedRecoveryCheckpointJournal(sources.journal(), kSeed, 3);
        c.arrange(sources);
        // Catches std::exception because a row compares the sentence and not the type: the one
        // about the seed carries no stage in front, unlike the other two.
        EXPECT_EQ(test::failureTextOf<std::exception>(
                      [&] { validateConfirmedRecoveryCheckpointReuse(sources(), 3); }),
                  c.failure);
        EXPECT_EQ(sources.reads, c.reads);
    }
    // Without the checks to ask, nothing is proved.
    CheckpointReuseSources sources;
    test::writeConfirmedRecoveryCheckpointJournal(sources.journal(), kSeed, 3);
    auto unchecked = sources();
    // An empty callback is refused as unavailable. Skipping it would let a proof go through with
    // one of its checks never made.
    unchecked.requireSavedWarpStateReadable = nullptr;
    EXPECT_EQ(test::failureTextOf<BackupEngineError>(
                  [&] { validateConfirmedRecoveryCheckpointReuse(unchecked, 3); }),
              "Durable recovery checkpoint reuse failed. The saved state this proof reads is not available.");
}

} // namespace
} // namespace tess
