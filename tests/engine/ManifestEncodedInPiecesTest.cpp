// A manifest compressed from its text a piece at a time: what is stored must decode to exactly the
// manifest's canonical text, as the compression of the whole text does.

#include "engine/cache/BackupEngineManifestCache.h"
#include "engine/model/BackupEngineSnapshotManifest.h"
#include "engine/startup/BackupEngineManifestCodec.h"

#include "platform/base/Crypto.h"
#include "platform/compression/LzfsePieces.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <stdexcept>
#include <string>
#include <vector>

namespace tess {
namespace {

BackupEngineSnapshotManifest manifestOf(std::size_t fileCount, std::size_t attributeBytes = 0)
{
    BackupEngineSnapshotManifest m;
    m.capturedAt = m.createdAt = std::chrono::sys_seconds(std::chrono::seconds(1'769'847'300));
    m.sourceRoots = {"/src"};
    BackupEngineSnapshotEntry root;
    root.path = "/src";
    root.kind = BackupEngineSnapshotEntryKind::directory;
    m.entries.push_back(root);
    for (std::size_t i = 0; i < fileCount; ++i) {
        BackupEngineSnapshotEntry file;
        file.path = "/src/d" + std::to_string(i % 9) + "/file-\u00e9-" + std::to_string(i);
        file.size = static_cast<std::int64_t>(i * 7);
        file.storedSize = file.size;
        file.modificationTimeNanoseconds = static_cast<std::int64_t>(i) * 1'000'000'007;
        file.payloadKey = "payload_" + std::string(24, 'b') + std::to_string(100000 + i);
        file.contentChecksumSHA256 = std::string(64, static_cast<char>('a' + i % 6));
        if (attributeBytes > 0) {
            // Base64 text of bytes that repeat rarely, so the codec's window fills with little to match.
            std::string value;
            std::uint64_t state = 0x9e3779b97f4a7c15ull * (i + 1);
            static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
            while (value.size() < attributeBytes) {
                state = state * 6364136223846793005ull + 1442695040888963407ull;
                value.push_back(alphabet[(state >> 33) % 64]);
            }
            file.extendedAttributes = {{"user.blob", value}};
        }
        m.entries.push_back(std::move(file));
    }
    return m;
}

TEST(ManifestEncodedInPieces, DecodesToExactlyTheManifestText)
{
    // Empty, one block of the codec, many entries, and text a few times the codec's 4 MiB window.
    struct Case {
        std::size_t files;
        std::size_t attributeBytes;
    };
    for (const auto& c : {Case{0, 0}, Case{3, 0}, Case{6000, 0}, Case{400, 16 * 1024}}) {
        const auto files = c.files;
        SCOPED_TRACE(files);
        const auto manifest = manifestOf(files, c.attributeBytes);
        const auto text = encodeBackupEngineSnapshotManifest(manifest);
        std::vector<std::uint8_t> pieces;
        std::size_t count = 0;
        writeBackupEngineSnapshotManifest(manifest, [&](std::span<const std::uint8_t> piece) {
            pieces.insert(pieces.end(), piece.begin(), piece.end());
            ++count;
        });
        EXPECT_EQ(pieces, text);
        if (files >= 400) {
            EXPECT_GT(count, 2u);
        }
        if (c.attributeBytes > 0) {
            EXPECT_GT(text.size(), std::size_t{6} << 20);
        }
        const auto stored = encodeManifestForStorage(manifest);
        const auto decoded = runManifestCodec(stored, compression::CompressionOperation::decode,
                                              compression::CompressionAlgorithm::lzfse);
        EXPECT_EQ(decoded, text);
        // The stored form is the text's stream, made in independent pieces of the default size (one
        // LZFSE stream that the plain decoder above reads), followed by its integrity trailer: the tag
        // and the stream's SHA-256. The bytes depend on the text alone, not on how many cores made them.
        auto oneCore = compression::defaultLzfsePieceSettings();
        oneCore.piecesAtOnce = 1;
        oneCore.startHelper = {};
        auto expected = compression::lzfseEncodeInPieces(text, oneCore);
        const auto digest = crypto::sha256(crypto::ByteView(expected.data(), expected.size()));
        expected.insert(expected.end(), kManifestIntegrityTag.begin(), kManifestIntegrityTag.end());
        expected.insert(expected.end(), digest.begin(), digest.end());
        EXPECT_EQ(stored, expected);
        // The text form is the same bytes, whatever room was reserved for it (none, too little, the
        // size of an earlier encoding, more).
        for (const std::size_t reserved : {std::size_t{0}, stored.size() / 3, stored.size(), stored.size() * 2}) {
            SCOPED_TRACE(reserved);
            const auto asText = encodeManifestForStorageAsText(manifest, reserved);
            EXPECT_TRUE(std::equal(asText.begin(), asText.end(), stored.begin(), stored.end(),
                                   [](char a, std::uint8_t b) { return static_cast<std::uint8_t>(a) == b; }));
        }
        // And back, whole and in pieces, past the decoder's blocks of entries (in path order, as the
        // decoder keeps them).
        auto ordered = manifest;
        sortEntriesByPath(ordered.entries);
        EXPECT_EQ(decodeBackupEngineSnapshotManifest(text), ordered);
        EXPECT_EQ(decodeManifestFromStorage(stored), ordered);
    }
}

// The stream appended to a text is the same bytes after what the text held, however much room was
// reserved for it, and leaves the room asked for after it: what does not fit the reservation is made
// beside and joined at the end, and the integrity trailer the cache appends then moves nothing.
TEST(ManifestEncodedInPieces, AStreamAppendedToATextLeavesItsBytesAndTheRoomAskedFor)
{
    const auto manifest = manifestOf(400, 16 * 1024);
    const auto writeText = [&manifest](const std::function<void(std::span<const std::uint8_t>)>& write) {
        writeBackupEngineSnapshotManifest(manifest, write);
    };
    const auto stream = runManifestEncoder(writeText, compression::CompressionAlgorithm::lzfse);
    // Several of the pieces the overflow is made in.
    ASSERT_GT(stream.size(), std::size_t{3} << 20);
    const std::string head = "held before";
    constexpr std::size_t roomAfter = 60;
    const std::size_t needed = head.size() + stream.size() + roomAfter;
    for (const std::size_t reserved :
         {std::size_t{0}, needed / 3, needed - roomAfter - 1, needed, needed * 2}) {
        SCOPED_TRACE(reserved);
        std::string output;
        output.reserve(reserved);
        output = head;
        runManifestEncoder(writeText, compression::CompressionAlgorithm::lzfse, output, roomAfter);
        ASSERT_EQ(output.size(), head.size() + stream.size());
        EXPECT_EQ(output.substr(0, head.size()), head);
        EXPECT_TRUE(std::equal(output.begin() + static_cast<long>(head.size()), output.end(), stream.begin(),
                               stream.end(),
                               [](char a, std::uint8_t b) { return static_cast<std::uint8_t>(a) == b; }));
        EXPECT_GE(output.capacity() - output.size(), roomAfter);
    }
}

TEST(ManifestEncodedInPieces, AFailureOfTheTextComesOutAsItIs)
{
    const auto failing = [](const std::function<void(std::span<const std::uint8_t>)>& write) {
        const std::vector<std::uint8_t> piece(100, 'x');
        write(piece);
        throw std::runtime_error("the text could not be made");
    };
    EXPECT_THROW((void)runManifestEncoder(failing, compression::CompressionAlgorithm::lzfse), std::runtime_error);
    std::string output;
    EXPECT_THROW(runManifestEncoder(failing, compression::CompressionAlgorithm::lzfse, output), std::runtime_error);
}

} // namespace
} // namespace tess
