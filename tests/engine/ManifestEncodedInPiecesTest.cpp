// A manifest compressed from its text a piece at a time: what is stored must decode to exactly the
// manifest's canonical text, as the compression of the whole text does.

#include "engine/cache/BackupEngineManifestCache.h"
#include "engine/model/BackupEnginePackedSnapshotEntries.h"
#include "engine/model/BackupEngineSnapshotManifest.h"
#include "engine/startup/BackupEngineManifestCodec.h"

#include "platform/base/Crypto.h"
#include "platform/compression/LzfsePieces.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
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

// Helpers as the program's pool gives them: each on a thread of its own, joined when the test ends.
class TestHelpers {
public:
    ~TestHelpers() { joinAll(); }
    std::function<void(std::function<void()>)> starter()
    {
        return [this](std::function<void()> work) {
            const std::lock_guard guard(lock_);
            threads_.emplace_back(std::move(work));
        };
    }
    // Helpers asked for but run only when the test says so: every batch is then the writer's own.
    std::function<void(std::function<void()>)> deferred()
    {
        return [this](std::function<void()> work) {
            const std::lock_guard guard(lock_);
            later_.push_back(std::move(work));
        };
    }
    void runDeferred()
    {
        for (auto& work : later_)
            work();
        later_.clear();
    }
    void joinAll()
    {
        for (auto& thread : threads_)
            thread.join();
        threads_.clear();
    }

private:
    std::mutex lock_;
    std::vector<std::thread> threads_;
    std::vector<std::function<void()>> later_;
};

TEST(ManifestEncodedInPieces, EntriesWrittenSideBySideAreTheManifestsTextWhateverTheHelpersDo)
{
    constexpr std::size_t kBatch = 16;
    enum class Helpers { none, threads, neverInTime };
    for (const std::size_t files : {std::size_t{0}, kBatch - 2, kBatch - 1, 5 * kBatch + 2}) {
        // The directory entry comes first: counts of 0, a batch less one, a whole batch and a few batches.
        const auto manifest = manifestOf(files);
        const auto text = encodeBackupEngineSnapshotManifest(manifest);
        for (const auto helpers : {Helpers::none, Helpers::threads, Helpers::neverInTime}) {
            SCOPED_TRACE(testing::Message()
                         << manifest.entries.size() << " entries, helpers " << int(helpers));
            TestHelpers pool;
            ManifestEntryTextSideBySide settings;
            settings.batchEntries = kBatch;
            settings.batchesAhead = 3;
            if (helpers == Helpers::threads)
                settings.startHelper = pool.starter();
            else if (helpers == Helpers::neverInTime)
                settings.startHelper = pool.deferred();
            std::atomic<std::size_t> readers = 0;
            std::vector<std::uint8_t> written;
            writeBackupEngineSnapshotManifestSideBySide(
                manifest, manifest.entries.size(),
                [&] {
                    ++readers;
                    return [&manifest](std::size_t index) -> const BackupEngineSnapshotEntry& {
                        return manifest.entries.at(index);
                    };
                },
                [&](std::span<const std::uint8_t> piece) {
                    written.insert(written.end(), piece.begin(), piece.end());
                },
                settings);
            EXPECT_EQ(std::string(written.begin(), written.end()), std::string(text.begin(), text.end()));
            EXPECT_EQ(readers.load(), (manifest.entries.size() + kBatch - 1) / kBatch);
            // A helper that starts after the writing ended finds nothing left to make.
            pool.runDeferred();
        }
    }
}

TEST(ManifestEncodedInPieces, AnEntryThatCannotBeReadEndsTheSideBySideTextAfterTheBatchesBeforeIt)
{
    const auto manifest = manifestOf(200);
    const auto text = encodeBackupEngineSnapshotManifest(manifest);
    constexpr std::size_t kFailing = 70;
    TestHelpers pool;
    ManifestEntryTextSideBySide settings;
    settings.batchEntries = 16;
    settings.batchesAhead = 4;
    settings.startHelper = pool.starter();
    std::vector<std::uint8_t> written;
    EXPECT_THROW(writeBackupEngineSnapshotManifestSideBySide(
                     manifest, manifest.entries.size(),
                     [&] {
                         return [&manifest](std::size_t index) -> const BackupEngineSnapshotEntry& {
                             if (index == kFailing)
                                 throw std::runtime_error("the entry could not be read");
                             return manifest.entries.at(index);
                         };
                     },
                     [&](std::span<const std::uint8_t> piece) {
                         written.insert(written.end(), piece.begin(), piece.end());
                     },
                     settings),
                 std::runtime_error);
    // What went out is the text up to the end of the last whole batch before the failing entry's
    // (entries 0 to 63): where the text of the manifest cut there parts from the whole one's.
    auto cut = manifest;
    cut.entries.resize(64);
    const auto cutText = encodeBackupEngineSnapshotManifest(cut);
    const auto parting = std::mismatch(cutText.begin(), cutText.end(), text.begin(), text.end());
    ASSERT_EQ(*parting.first, ']');
    ASSERT_EQ(*parting.second, ',');
    EXPECT_EQ(written.size(), static_cast<std::size_t>(parting.second - text.begin()));
    EXPECT_TRUE(std::equal(written.begin(), written.end(), text.begin()));
}

// The publication's own form: the entries packed, their texts made on the shared workers, the stored
// bytes those of the manifest whose entries they are.
TEST(ManifestEncodedInPieces, TheStoredFormOfPackedEntriesIsTheManifestsOwn)
{
    const auto manifest = manifestOf(6000);
    const auto expected = encodeManifestForStorage(manifest);
    auto header = manifest;
    const auto packed = BackupEnginePackedSnapshotEntries::taking(header.entries);
    const auto stored = encodeManifestForStorageAsText(header, packed);
    EXPECT_TRUE(std::equal(stored.begin(), stored.end(), expected.begin(), expected.end(),
                           [](char a, std::uint8_t b) { return static_cast<std::uint8_t>(a) == b; }));
}

} // namespace
} // namespace tess
