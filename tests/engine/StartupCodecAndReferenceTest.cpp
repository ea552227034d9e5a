/*
 * Checks the startup conversions: manifest bytes to and from an LZFSE stream, payload references
 * to and from text, object keys to a yes or no, namespaces to buckets, and object sizes to
 * download time limits. The codec tests send generated bytes through encode and then decode, and
 * compare the failures of damaged streams by their exact sentence. The other tests mostly walk
 * tables of input and expected result, with SCOPED_TRACE naming the row that failed. The tests
 * share no state, so their order does not matter.
 */
#include "core/BackupEngineError.h"
#include "engine/startup/BackupEngineManifestCodec.h"
#include "engine/startup/BackupEnginePayloadObjectAccess.h"
#include "engine/startup/TessellariumPayloadReferenceText.h"
#include "tests/support/Failures.h"

#include <gtest/gtest.h>

#include <map>
#include <random>

namespace tess {
namespace {

using compression::CompressionAlgorithm;
using compression::CompressionOperation;

// The generator has a fixed seed, so each run sees the same bytes and a failure can be repeated.
// Whole lines are appended until the size is reached or passed, and the surplus is then cut off;
// for size 1 only the opening brace is left.
std::vector<std::uint8_t> manifestLikeBytes(std::size_t size)
{
    // Text with repetition and noise, like a large manifest: it compresses but not to nothing.
    std::mt19937 random(7);
    std::vector<std::uint8_t> bytes;
    while (bytes.size() < size) {
        const std::string line = "{\"path\":\"/home/a/file-" + std::to_string(random() % 100000) +
                                 "\",\"size\":" + std::to_string(random()) + "},";
        bytes.insert(bytes.end(), line.begin(), line.end());
    }
    bytes.resize(size);
    return bytes;
}

// Returns the text instead of letting the error escape, so a codec that wrongly accepts its input
// shows up as a text mismatch in the caller's comparison.
std::string codecFailureText(const std::vector<std::uint8_t>& input, CompressionOperation operation)
{
    return test::failureTextOf<BackupEngineError>(
        [&] { runManifestCodec(input, operation, CompressionAlgorithm::lzfse); });
}

TEST(ManifestCodec, EmptyInputRoundTrips)
{
    // Even empty input encodes to a non-empty stream. Decoding can therefore treat zero bytes as a
    // broken stream, which the failure cases below rely on.
    const auto compressed = runManifestCodec({}, CompressionOperation::encode, CompressionAlgorithm::lzfse);
    EXPECT_FALSE(compressed.empty());
    EXPECT_TRUE(runManifestCodec(compressed, CompressionOperation::decode, CompressionAlgorithm::lzfse).empty());
}

TEST(ManifestCodec, ManifestsOfSeveralChunksRoundTripByteForByte)
{
    // 65536 and 65537 lie on the two sides of a 64 KiB boundary, and 700000 is ten such blocks
    // plus 44640 bytes.
    for (const std::size_t size : {std::size_t{1}, std::size_t{65536}, std::size_t{65537}, std::size_t{700000}}) {
        SCOPED_TRACE(size);
        const auto input = manifestLikeBytes(size);
        const auto compressed = runManifestCodec(input, CompressionOperation::encode, CompressionAlgorithm::lzfse);
        EXPECT_EQ(runManifestCodec(compressed, CompressionOperation::decode, CompressionAlgorithm::lzfse), input);
    }
}

TEST(ManifestCodec, ForeignCorruptAndTruncatedStreamsFailWithTheProcessingSentence)
{
    const std::string sentence = "Snapshot manifest compression failed. Tessellarium could not process the "
                                 "manifest data with the built-in codec.";
    const auto compressed =
        runManifestCodec(manifestLikeBytes(200000), CompressionOperation::encode, CompressionAlgorithm::lzfse);
    auto corrupt = compressed;
    // XOR with 0xFF flips all bits, so the first byte changes whatever its value was.
    corrupt[0] ^= 0xFF;
    const std::vector<std::vector<std::uint8_t>> cases = {
        {'{', '}'},                                                          // JSON, not a stream
        corrupt,                                                             // bad block magic
        std::vector<std::uint8_t>(compressed.begin(), compressed.end() - 1), // no end marker
        std::vector<std::uint8_t>(compressed.begin(), compressed.begin() + 20),
        {},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(codecFailureText(cases[i], CompressionOperation::decode), sentence);
    }
}

TEST(PayloadReferenceText, ParsesOnlyExactNamespaceWordsAndNonEmptyKeys)
{
    using N = TessellariumPayloadNamespace;
    // The text is split at its first bar only: "warp|a|b" gives the key "a|b", and "warp||" gives
    // the key "|". The namespace word is matched with its case, and an empty key is refused.
    const std::vector<std::pair<std::string, std::optional<TessellariumPayloadReference>>> cases = {
        {"backup|payload_1", TessellariumPayloadReference{N::backup, "payload_1"}},
        {"warp|a|b", TessellariumPayloadReference{N::warp, "a|b"}},
        {"warp||", TessellariumPayloadReference{N::warp, "|"}},
        {"backup|", std::nullopt},
        {"Backup|x", std::nullopt},
        {"WARP|x", std::nullopt},
        {"payload_1", std::nullopt},
        {"|x", std::nullopt},
        {"zira|x", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& [text, expected] : cases) {
        SCOPED_TRACE(text);
        EXPECT_EQ(parsePayloadReferenceText(text), expected);
    }
}

TEST(PayloadReferenceText, FormattingAndParsingAreInverse)
{
    using N = TessellariumPayloadNamespace;
    const std::vector<TessellariumPayloadReference> references = {
        {N::backup, "payload_a"}, {N::warp, "x|y"}, {N::warp, "_tessellarium/compaction/t/payloads/1"}};
    const std::vector<std::string> texts = {"backup|payload_a", "warp|x|y",
                                            "warp|_tessellarium/compaction/t/payloads/1"};
    for (std::size_t i = 0; i < references.size(); ++i) {
        EXPECT_EQ(payloadReferenceText(references[i]), texts[i]);
        EXPECT_EQ(parsePayloadReferenceText(texts[i]), references[i]);
    }
}

TEST(PayloadReferenceText, EngineInternalKeys)
{
    // Keys are recognised by exact, case-sensitive prefixes, and nothing needs to follow
    // "payload_". The compaction prefix needs its slash, which is why
    // "_tessellarium/compactionX/y" is not recognised.
    const std::vector<std::pair<std::string, bool>> cases = {
        {"payload_", true},
        {"payload_abc", true},
        {"__tessellarium_internal/staging_manifest_1", true},
        {"__tessellarium_internal/flush_2", true},
        {"_tessellarium/compaction/t/payloads/x", true},
        {"_tessellarium/compaction", false},
        {"_tessellarium/compactionX/y", false},
        {"manifest_1.json.lzfse", false},
        {"Payload_abc", false},
        {"recovery/bundle", false},
        {"__tessellarium_internal/other", false},
    };
    for (const auto& [key, internal] : cases) {
        SCOPED_TRACE(key);
        EXPECT_EQ(isRecognizedBackupDataObjectKey(key), internal);
    }
}

TEST(PayloadObjectAccess, EachNamespaceHasItsOwnBucket)
{
    EXPECT_EQ(payloadObjectBucket(TessellariumPayloadNamespace::backup), "tessellarium");
    EXPECT_EQ(payloadObjectBucket(TessellariumPayloadNamespace::warp), "tessellarium-warped");
}

TEST(PayloadObjectAccess, DownloadTimeLimits)
{
    using std::chrono::milliseconds;
    // The limit is 45 s plus 2 s per MiB, held at 900 s: 10 MiB gives 45 + 20 = 65 s, while 1 GiB
    // would give 2093 s and is capped. Negative sizes count as zero, and INT64_MAX must reach the
    // cap without the multiplication wrapping.
    const std::vector<std::pair<std::int64_t, milliseconds>> cases = {
        {-5, milliseconds(45000)},
        {0, milliseconds(45000)},
        {1, milliseconds(45000)}, // 2 s per MiB, not rounded: a byte adds under a millisecond
        {512 * 1024, milliseconds(46000)},
        {10LL * 1048576, milliseconds(65000)},
        {100LL * 1048576, milliseconds(245000)},
        {1LL << 30, milliseconds(900000)},
        {INT64_MAX, milliseconds(900000)},
    };
    for (const auto& [size, limit] : cases) {
        SCOPED_TRACE(size);
        EXPECT_EQ(payloadObjectDownloadTimeLimit(size), limit);
    }
}

} // namespace
} // namespace tess
