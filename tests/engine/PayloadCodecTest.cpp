#include "core/BackupEngineError.h"
#include "engine/payload/TessellariumPayloadBuffers.h"
#include "engine/payload/TessellariumPayloadStorageCodec.h"
#include "engine/restore/RestoreIntegrityChecks.h"
#include "platform/base/Crypto.h"
#include "platform/compression/CompressionError.h"
#include "platform/compression/CompressionStream.h"
#include "platform/compression/LzfsePieces.h"
#include "tests/support/FileContents.h"
#include "tests/support/GeneratorBytes.h"
#include "tests/support/RunSync.h"
#include "tests/support/TemporaryDirectory.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <random>
#include <sys/stat.h>
#include <system_error>
#include <thread>
#include <unistd.h>
#include <vector>

namespace tess {
namespace {

namespace fs = std::filesystem;
using Codec = TessellariumPayloadStorageCodec;
using Bytes = std::vector<std::uint8_t>;

Bytes textLike(std::size_t size)
{
    Bytes data(size);
    const std::string words = "the quick brown fox jumps over the lazy dog and backs up the folder again ";
    for (std::size_t i = 0; i < size; ++i)
        data[i] = static_cast<std::uint8_t>(words[(i * 7 + i / 131) % words.size()]);
    return data;
}

Bytes noise(std::size_t size, unsigned seed = 7)
{
    std::mt19937 random(seed);
    Bytes data(size);
    tess::test::fillWithGeneratorDraws(data, random);
    return data;
}

// A file of `size` bytes with `data` written at each offset and holes elsewhere.
void writeSparse(const fs::path& path, std::int64_t size,
                 const std::vector<std::pair<std::int64_t, Bytes>>& blocks)
{
    const int fd = ::open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, size), 0);
    for (const auto& [offset, data] : blocks)
        ASSERT_EQ(::pwrite(fd, data.data(), data.size(), offset), static_cast<ssize_t>(data.size()));
    ::close(fd);
}

// One text stored each way a whole payload in memory comes: raw, LZFSE, an LZFSE stream that decodes to
// nothing (its recorded size is all holes) and, where asked, a broken LZFSE stream.
struct StoredPayloads {
    struct Case {
        const char* name;
        TessellariumPayloadEncoding encoding;
        const Bytes* stored;
        std::int64_t size;
    };

    explicit StoredPayloads(std::size_t size)
        : original(textLike(size)),
          compressed(compression::transformBuffer(original, compression::CompressionOperation::encode,
                                                  compression::CompressionAlgorithm::lzfse)),
          broken(compressed.begin(), compressed.begin() + static_cast<std::ptrdiff_t>(compressed.size() / 2))
    {
    }

    std::vector<Case> cases(bool withBroken) const
    {
        const auto size = static_cast<std::int64_t>(original.size());
        std::vector<Case> all = {
            {"raw", TessellariumPayloadEncoding::raw, &original, size},
            {"lzfse", TessellariumPayloadEncoding::lzfse, &compressed, size},
            {"lzfse decoding to nothing", TessellariumPayloadEncoding::lzfse, &endOnly, 5000},
        };
        if (withBroken)
            all.push_back({"broken lzfse", TessellariumPayloadEncoding::lzfse, &broken, size});
        return all;
    }

    Bytes original;
    Bytes compressed;
    Bytes endOnly = {'b', 'v', 'x', '$'};
    Bytes broken;
};

struct PayloadCodec : ::testing::Test {
    test::TemporaryDirectory folder;
    fs::path scratch = folder.path() / "scratch";
    void SetUp() override { Codec::setTemporaryDirectoryForTesting(scratch); }
    void TearDown() override
    {
        Codec::setTemporaryDirectoryForTesting(std::nullopt);
        Codec::setLzfsePieceSettingsForTesting(std::nullopt);
    }

    // Prepares, "uploads" (reads the upload file) and restores, returning the restored bytes.
    Bytes roundTrip(const fs::path& source, Codec::PreparedPayload& prepared)
    {
        const auto size = static_cast<std::int64_t>(fs::file_size(source));
        prepared = Codec::preparePayload(source, size);
        const fs::path downloaded = folder.path() / "downloaded";
        fs::copy_file(prepared.uploadURL, downloaded, fs::copy_options::overwrite_existing);
        EXPECT_EQ(static_cast<std::int64_t>(fs::file_size(downloaded)), prepared.storedSize);
        const fs::path restored = folder.path() / "restored";
        const auto digest =
            Codec::restorePayload(downloaded, restored, prepared.encoding, size, prepared.sparseExtents);
        prepared.removeTemporaryFiles();
        EXPECT_TRUE(!fs::exists(scratch) || fs::is_empty(scratch)) << "temporary files left behind";
        // A whole-file LZFSE payload is hashed on its way, and the digest is that of the file it left.
        const Bytes bytes = test::readFileBytes(restored);
        const bool wholeStream =
            prepared.encoding == TessellariumPayloadEncoding::lzfse && prepared.sparseExtents.empty();
        EXPECT_EQ(digest.has_value(), wholeStream);
        if (digest) {
            EXPECT_EQ(*digest, crypto::sha256Hex(crypto::ByteView(bytes.data(), bytes.size())));
        }
        return bytes;
    }
};

TEST_F(PayloadCodec, SparseFileKeepsItsHolesAndItsBytes)
{
    const fs::path source = folder.path() / "disk.raw";
    const Bytes block = noise(4096);
    writeSparse(source, 1 << 20, {{0, block}});
    Codec::PreparedPayload prepared;
    const Bytes restored = roundTrip(source, prepared);
    EXPECT_EQ(prepared.encoding, TessellariumPayloadEncoding::raw);
    EXPECT_EQ(prepared.storedSize, 4096);
    EXPECT_EQ(prepared.sparseExtents, (std::vector<TessellariumSparseExtent>{{0, 0, 4096}}));
    EXPECT_EQ(restored, test::readFileBytes(source));
    struct stat status {};
    ASSERT_EQ(::stat((folder.path() / "restored").c_str(), &status), 0);
    EXPECT_LT(status.st_blocks * 512, 1 << 19) << "the restored file should keep its hole";
}

TEST_F(PayloadCodec, CompressibleSparseFileIsLZFSEOverSparse)
{
    const fs::path source = folder.path() / "sparse.log";
    writeSparse(source, 4 << 20, {{0, textLike(200000)}, {2 << 20, textLike(100000)}});
    Codec::PreparedPayload prepared;
    const Bytes restored = roundTrip(source, prepared);
    EXPECT_EQ(prepared.encoding, TessellariumPayloadEncoding::lzfse);
    EXPECT_EQ(prepared.sparseExtents.size(), 2u);
    std::int64_t extentBytes = 0;
    for (const auto& extent : prepared.sparseExtents)
        extentBytes += extent.length;
    EXPECT_LT(prepared.storedSize, extentBytes);
    EXPECT_EQ(restored, test::readFileBytes(source));
}

TEST_F(PayloadCodec, CompressibleFileIsStoredAsLZFSE)
{
    const fs::path source = folder.path() / "notes.txt";
    test::writeFileBytes(source, textLike(1 << 20));
    Codec::PreparedPayload prepared;
    EXPECT_EQ(roundTrip(source, prepared), test::readFileBytes(source));
    EXPECT_EQ(prepared.encoding, TessellariumPayloadEncoding::lzfse);
    EXPECT_TRUE(prepared.sparseExtents.empty());
    EXPECT_LT(prepared.storedSize, (1 << 20) * 9 / 10);
}

// The payload made in memory from one read is the one the staged files would hold: the same form,
// size and extents and the same bytes, with the digest of the source, and no temporary file.
TEST_F(PayloadCodec, APayloadPreparedInMemoryIsTheStagedPayloadFromOneRead)
{
    // Compressible at the sampled head, middle and tail only: the sample passes, the whole file does not.
    Bytes sampledOnly = noise(4 << 20, 3);
    for (const std::int64_t start : Codec::compressionSampleStarts(4 << 20)) {
        const auto text = textLike(Codec::kCompressionSampleWindow);
        std::copy(text.begin(), text.end(), sampledOnly.begin() + start);
    }
    struct Case {
        std::string name;
        std::function<void(const fs::path&)> make;
    };
    const std::vector<Case> cases = {
        {"small.txt", [](const fs::path& p) { test::writeFileBytes(p, textLike(1000)); }},
        {"empty.txt", [](const fs::path& p) { test::writeFileBytes(p, std::string_view()); }},
        {"notes.txt", [](const fs::path& p) { test::writeFileBytes(p, textLike(1 << 20)); }},
        {"random.bin", [](const fs::path& p) { test::writeFileBytes(p, noise(300000)); }},
        {"photo.jpg", [](const fs::path& p) { test::writeFileBytes(p, textLike(300000)); }},
        {"sampled.bin", [&](const fs::path& p) { test::writeFileBytes(p, sampledOnly); }},
        {"sparse.bin",
         [](const fs::path& p) {
             writeSparse(p, 1 << 20, {{4096, noise(8192)}, {600000, noise(4096)}});
         }},
        {"sparse.log",
         [](const fs::path& p) {
             writeSparse(p, 4 << 20, {{0, textLike(200000)}, {2 << 20, textLike(100000)}});
         }},
        {"holes-only.bin", [](const fs::path& p) { writeSparse(p, 1 << 20, {}); }},
        // Holes worth leaving out from their least: one byte of holes fewer is sent whole.
        {"holes-at-least.bin",
         [](const fs::path& p) {
             writeSparse(p, Codec::kMinimumUnallocatedBytesForSparsePacking + 4096, {{0, noise(4096)}});
         }},
        {"holes-too-few.bin",
         [](const fs::path& p) {
             writeSparse(p, Codec::kMinimumUnallocatedBytesForSparsePacking + 4095, {{0, noise(4096)}});
         }},
        // Shorter than the holes worth leaving out: sent whole, its hole as zeros.
        {"short-with-a-hole.bin",
         [](const fs::path& p) {
             writeSparse(p, 60 * 1024, {{0, noise(4096)}});
         }},
        // Longer than an encoding piece: both forms cut it into the same pieces.
        {"long.log", [](const fs::path& p) { test::writeFileBytes(p, textLike((5 << 20) + 123)); }},
    };
    // Buffers given back dirty, of sizes around the cases': a payload made in one of them is the same.
    const auto buffers = std::make_shared<TessellariumPayloadBuffers>(std::size_t{64} << 20);
    for (const std::size_t size :
         {std::size_t{1} << 16, std::size_t{300000}, std::size_t{1} << 20, std::size_t{6} << 20})
        buffers->giveBack(Bytes(size, 0xa5));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path source = folder.path() / c.name;
        c.make(source);
        const auto size = static_cast<std::int64_t>(fs::file_size(source));
        const auto staged = Codec::preparePayload(source, size);
        const auto inMemory = Codec::preparePayloadInMemory(source, size);
        ASSERT_TRUE(inMemory);
        {
            const auto inBuffers = Codec::preparePayloadInMemory(source, size, buffers);
            ASSERT_TRUE(inBuffers);
            ASSERT_TRUE(inBuffers->uploadBytes);
            EXPECT_EQ(*inBuffers->uploadBytes, *inMemory->uploadBytes);
            auto same = *inBuffers;
            same.uploadBytes = inMemory->uploadBytes;
            EXPECT_EQ(same, *inMemory);
            // Its bytes go back dirty for the next case.
        }
        EXPECT_EQ(inMemory->encoding, staged.encoding);
        EXPECT_EQ(inMemory->storedSize, staged.storedSize);
        EXPECT_EQ(inMemory->sparseExtents, staged.sparseExtents);
        if (c.name == "holes-at-least.bin")
            EXPECT_EQ(staged.sparseExtents, (std::vector<TessellariumSparseExtent>{{0, 0, 4096}}));
        if (c.name == "holes-too-few.bin" || c.name == "short-with-a-hole.bin") {
            EXPECT_TRUE(staged.sparseExtents.empty());
        }
        EXPECT_EQ(inMemory->originalSize, size);
        EXPECT_TRUE(inMemory->temporaryURLs.empty());
        ASSERT_TRUE(inMemory->uploadBytes);
        EXPECT_EQ(*inMemory->uploadBytes, test::readFileBytes(staged.uploadURL));
        EXPECT_EQ(inMemory->contentSHA256, sha256HexOfFile(source));
        staged.removeTemporaryFiles();
        EXPECT_TRUE(!fs::exists(scratch) || fs::is_empty(scratch)) << "temporary files left behind";
    }
    // A source that cannot be read is left to the staged preparation and its own failures.
    EXPECT_FALSE(Codec::preparePayloadInMemory(folder.path() / "missing.txt", 10));
}

// A candidate longer than a piece is one stream of pieces encoded side by side, whichever form made it.
TEST_F(PayloadCodec, ALongCandidateIsOneStreamOfPiecesEncodedSideBySide)
{
    compression::LzfsePieceSettings settings;
    settings.pieceBytes = 65536;
    settings.piecesAtOnce = 4;
    settings.startHelper = [](std::function<void()> work) { std::thread(std::move(work)).detach(); };
    Codec::setLzfsePieceSettingsForTesting(settings);
    const fs::path source = folder.path() / "server.log";
    const Bytes text = textLike((1 << 20) + 5000);
    test::writeFileBytes(source, text);
    const auto first = Codec::preparePayload(source, static_cast<std::int64_t>(text.size()));
    const Bytes stored = test::readFileBytes(first.uploadURL);
    first.removeTemporaryFiles();
    Codec::PreparedPayload prepared;
    EXPECT_EQ(roundTrip(source, prepared), text);
    EXPECT_EQ(prepared.encoding, TessellariumPayloadEncoding::lzfse);
    auto alone = settings;
    alone.piecesAtOnce = 1;
    EXPECT_EQ(stored, compression::lzfseEncodeInPieces(text, alone));
    const auto inMemory = Codec::preparePayloadInMemory(source, static_cast<std::int64_t>(text.size()));
    ASSERT_TRUE(inMemory && inMemory->uploadBytes);
    EXPECT_EQ(*inMemory->uploadBytes, stored);
    Codec::setLzfsePieceSettingsForTesting(std::nullopt);
}

// A large file compressed ahead of its upload keeps to a few cores until its demand is raised, and its
// stored bytes are the ones a preparation on every core makes. The helpers asked for are kept, never
// run, so the count is the most that would have been at work at once.
TEST_F(PayloadCodec, APayloadMadeAheadOfItsUploadTakesFewCoresUntilItIsWaitedFor)
{
    std::vector<std::function<void()>> asked;
    compression::LzfsePieceSettings settings;
    settings.pieceBytes = 65536;
    settings.piecesAtOnce = 4;
    settings.startHelper = [&asked](std::function<void()> work) { asked.push_back(std::move(work)); };
    Codec::setLzfsePieceSettingsForTesting(settings);
    const fs::path source = folder.path() / "server.log";
    const Bytes text = textLike((1 << 20) + 5000);
    test::writeFileBytes(source, text);
    const auto size = static_cast<std::int64_t>(text.size());
    const auto wide = Codec::preparePayload(source, size);
    const Bytes wideStored = test::readFileBytes(wide.uploadURL);
    wide.removeTemporaryFiles();
    EXPECT_EQ(asked.size(), 3u);
    for (const bool raised : {false, true}) {
        SCOPED_TRACE(raised ? "waited for" : "not waited for");
        asked.clear();
        auto demand = std::make_shared<compression::LzfseDemand>();
        if (raised)
            demand->raise();
        const auto ahead = Codec::preparePayload(source, size, demand);
        EXPECT_EQ(ahead.encoding, TessellariumPayloadEncoding::lzfse);
        EXPECT_EQ(test::readFileBytes(ahead.uploadURL), wideStored);
        ahead.removeTemporaryFiles();
        EXPECT_EQ(asked.size(), raised ? 3u : 1u);
    }
    Codec::setLzfsePieceSettingsForTesting(std::nullopt);
}

// A piece that fails to encode fails the whole stream: the candidate goes as it is, and no compressed
// file is left behind.
TEST_F(PayloadCodec, AFailedPieceLeavesTheCandidateRaw)
{
    compression::LzfsePieceSettings settings;
    settings.pieceBytes = 65536;
    settings.piecesAtOnce = 3;
    settings.startHelper = [](std::function<void()> work) { std::thread(std::move(work)).detach(); };
    std::atomic<int> pieces = 0;
    settings.encodePiece = [&pieces](std::span<const std::uint8_t> piece) {
        if (++pieces == 4)
            throw compression::CompressionError(compression::CompressionError::Kind::outputLimitExceeded);
        return compression::lzfseEncodePieceBlocks(piece);
    };
    Codec::setLzfsePieceSettingsForTesting(settings);
    const fs::path source = folder.path() / "server.log";
    const Bytes text = textLike(1 << 20);
    test::writeFileBytes(source, text);
    const auto staged = Codec::preparePayload(source, 1 << 20);
    EXPECT_EQ(staged.encoding, TessellariumPayloadEncoding::raw);
    EXPECT_EQ(staged.uploadURL, source);
    EXPECT_EQ(staged.storedSize, 1 << 20);
    EXPECT_TRUE(staged.temporaryURLs.empty());
    EXPECT_TRUE(!fs::exists(scratch) || fs::is_empty(scratch)) << "temporary files left behind";
    pieces = 0;
    const auto inMemory = Codec::preparePayloadInMemory(source, 1 << 20);
    ASSERT_TRUE(inMemory && inMemory->uploadBytes);
    EXPECT_EQ(inMemory->encoding, TessellariumPayloadEncoding::raw);
    EXPECT_EQ(*inMemory->uploadBytes, text);
    Codec::setLzfsePieceSettingsForTesting(std::nullopt);
}

TEST_F(PayloadCodec, IncompressibleFileStaysRawAsTheSourceItself)
{
    const fs::path source = folder.path() / "random.bin";
    test::writeFileBytes(source, noise(300000));
    Codec::PreparedPayload prepared;
    EXPECT_EQ(roundTrip(source, prepared), test::readFileBytes(source));
    EXPECT_EQ(prepared.encoding, TessellariumPayloadEncoding::raw);
    EXPECT_EQ(prepared.uploadURL, source);
    EXPECT_TRUE(prepared.temporaryURLs.empty());
}

TEST_F(PayloadCodec, NeverCompressedExtensionsStayRawWhateverTheContent)
{
    for (const char* name : {"clip.MOV", "photo.jpg", "archive.zip"}) {
        SCOPED_TRACE(name);
        const fs::path source = folder.path() / name;
        test::writeFileBytes(source, textLike(1 << 20));
        Codec::PreparedPayload prepared;
        EXPECT_EQ(roundTrip(source, prepared), test::readFileBytes(source));
        EXPECT_EQ(prepared.encoding, TessellariumPayloadEncoding::raw);
    }
}

TEST_F(PayloadCodec, ZeroByteAndSmallFiles)
{
    const fs::path empty = folder.path() / "empty.txt";
    test::writeFileBytes(empty, Bytes{});
    Codec::PreparedPayload prepared;
    EXPECT_EQ(roundTrip(empty, prepared), Bytes{});
    EXPECT_EQ(prepared.storedSize, 0);
    const fs::path small = folder.path() / "small.txt";
    test::writeFileBytes(small, textLike(65535));
    EXPECT_FALSE(Codec::shouldCompress(small, small, 65535));
    test::writeFileBytes(small, textLike(65536));
    EXPECT_TRUE(Codec::shouldCompress(small, small, 65536));
}

TEST_F(PayloadCodec, HolesBelowTheThresholdAreUploadedUnpacked)
{
    // A never-compressed extension keeps the zeros of the hole from making the file an LZFSE payload.
    const fs::path source = folder.path() / "holes.zip";
    writeSparse(source, 100000, {{0, noise(4096)}, {61440, noise(38560)}});
    const auto prepared = Codec::preparePayload(source, 100000);
    EXPECT_TRUE(prepared.sparseExtents.empty());
    EXPECT_EQ(prepared.storedSize, 100000);
}

TEST_F(PayloadCodec, AFileWithoutAllocatedBytesIsStoredAsNothing)
{
    const fs::path source = folder.path() / "hole.img";
    writeSparse(source, 10 << 20, {});
    Codec::PreparedPayload prepared;
    const Bytes restored = roundTrip(source, prepared);
    EXPECT_EQ(prepared.storedSize, 0);
    EXPECT_TRUE(prepared.sparseExtents.empty());
    EXPECT_EQ(restored, Bytes(10 << 20, 0));
}

TEST(PayloadBuffers, TakeTheKeptBufferWithTheLeastRoomAndKeepNoMoreThanTheirBound)
{
    constexpr std::size_t kKib = 1024;
    TessellariumPayloadBuffers buffers(1024 * kKib);
    const auto given = [&](std::size_t size) {
        Bytes buffer(size, 0x5a);
        const std::uint8_t* at = buffer.data();
        buffers.giveBack(std::move(buffer));
        return at;
    };
    const std::uint8_t* small = given(100 * kKib);
    const std::uint8_t* large = given(600 * kKib);
    // Too small to keep: the allocator has such blocks at hand anyway.
    given(TessellariumPayloadBuffers::kSmallestKept - 1);
    // Room for 200 KiB: the large one, as the small one has too little. Its bytes are what it held,
    // up to the size wanted.
    Bytes taken = buffers.take(200 * kKib);
    EXPECT_EQ(taken.data(), large);
    EXPECT_EQ(taken.size(), 200 * kKib);
    EXPECT_EQ(taken[200 * kKib - 1], 0x5a);
    // The least room that holds 64 KiB is the small one's; an empty one keeps its room.
    Bytes empty = buffers.takeEmpty(TessellariumPayloadBuffers::kSmallestKept);
    EXPECT_EQ(empty.data(), small);
    EXPECT_TRUE(empty.empty());
    EXPECT_GE(empty.capacity(), 100 * kKib);
    // Nothing kept holds it: a new buffer of zeros.
    const Bytes fresh = buffers.take(300 * kKib);
    EXPECT_NE(fresh.data(), large);
    EXPECT_EQ(fresh, Bytes(300 * kKib, 0));
    // Past the bound smaller buffers make room, smallest first; one they cannot make room for is not
    // kept. Kept here: 100 and 600 KiB, then 300.
    buffers.giveBack(std::move(empty));
    buffers.giveBack(std::move(taken));
    given(300 * kKib);
    given(200 * kKib);
    const std::uint8_t* middle = given(400 * kKib);
    EXPECT_EQ(buffers.take(350 * kKib).data(), middle);
    // Neither the 200 KiB one nor the 300 KiB one is left to hold 150 KiB, nor the small one.
    EXPECT_EQ(buffers.take(150 * kKib).data(), large);
    EXPECT_LT(buffers.takeEmpty(TessellariumPayloadBuffers::kSmallestKept).capacity(), 100 * kKib);
}

TEST(PayloadBuffers, ASharedBufferComesBackWhenItsLastHolderLetsGo)
{
    auto buffers = std::make_shared<TessellariumPayloadBuffers>(std::size_t{4} << 20);
    Bytes bytes(1 << 20, 3);
    const std::uint8_t* at = bytes.data();
    auto shared = buffers->share(std::move(bytes));
    auto second = shared;
    EXPECT_EQ(shared->data(), at);
    EXPECT_EQ(*shared, Bytes(1 << 20, 3));
    shared.reset();
    // Still held: a buffer taken now is another.
    EXPECT_NE(buffers->take(1 << 20).data(), at);
    second.reset();
    EXPECT_EQ(buffers->take(1 << 20).data(), at);
    // A holder that outlives the buffers frees its bytes itself.
    auto outliving = buffers->share(Bytes(1 << 20, 4));
    buffers.reset();
    EXPECT_EQ((*outliving)[0], 4);
    outliving.reset();
}

TEST_F(PayloadCodec, SampleWindows)
{
    EXPECT_EQ(Codec::compressionSampleStarts(200000), (std::vector<std::int64_t>{0, 34464, 68928}));
    EXPECT_EQ(Codec::compressionSampleStarts(100000), (std::vector<std::int64_t>{0}));
}

TEST_F(PayloadCodec, DamageIsDetectedAndLeavesNoTemporaryFile)
{
    const fs::path source = folder.path() / "notes.txt";
    test::writeFileBytes(source, textLike(1 << 20));
    auto prepared = Codec::preparePayload(source, 1 << 20);
    ASSERT_EQ(prepared.encoding, TessellariumPayloadEncoding::lzfse);
    Bytes stored = test::readFileBytes(prepared.uploadURL);
    prepared.removeTemporaryFiles();
    const fs::path restored = folder.path() / "restored";
    struct Damage {
        const char* name;
        std::function<void(Bytes&)> apply;
    };
    const std::vector<Damage> damages = {
        {"truncated", [](Bytes& b) { b.resize(b.size() / 2); }},
        {"garbage header", [](Bytes& b) { std::fill(b.begin(), b.begin() + 8, 0x5a); }},
        {"empty", [](Bytes& b) { b.clear(); }},
    };
    for (const auto& damage : damages) {
        SCOPED_TRACE(damage.name);
        Bytes damaged = stored;
        damage.apply(damaged);
        const fs::path downloaded = folder.path() / "damaged";
        test::writeFileBytes(downloaded, damaged);
        try {
            Codec::restorePayload(downloaded, restored, TessellariumPayloadEncoding::lzfse, 1 << 20, {});
            ADD_FAILURE() << "restored";
        } catch (const BackupEngineError& error) {
            EXPECT_EQ(error.sentence(), "Payload codec failed. LZFSE processing failed.");
        }
        EXPECT_TRUE(!fs::exists(scratch) || fs::is_empty(scratch));
        EXPECT_FALSE(fs::exists(restored)) << "a partly decoded file was left";
    }
}

TEST_F(PayloadCodec, AStreamLongerThanTheLogicalSizeIsRefused)
{
    const fs::path source = folder.path() / "notes.txt";
    test::writeFileBytes(source, textLike(1 << 20));
    auto prepared = Codec::preparePayload(source, 1 << 20);
    EXPECT_THROW(Codec::restorePayload(prepared.uploadURL, folder.path() / "restored",
                                       TessellariumPayloadEncoding::lzfse, 1000, {}),
                 BackupEngineError);
    prepared.removeTemporaryFiles();
}

TEST_F(PayloadCodec, ASparsePayloadShorterThanItsExtentsFails)
{
    const fs::path downloaded = folder.path() / "short";
    test::writeFileBytes(downloaded, noise(100));
    try {
        Codec::restorePayload(downloaded, folder.path() / "restored", TessellariumPayloadEncoding::raw,
                              1 << 20, {{0, 0, 4096}});
        ADD_FAILURE();
    } catch (const BackupEngineError& error) {
        EXPECT_EQ(error.sentence(),
                  "Payload codec failed. The source changed while Tessellarium was reading it.");
    }
}

TEST_F(PayloadCodec, StagingAShrunkSourceFailsAndPreparationFallsBack)
{
    const fs::path source = folder.path() / "shrunk.bin";
    test::writeFileBytes(source, noise(1000));
    EXPECT_THROW(Codec::stageAllocatedExtents(source, folder.path() / "staged", {{0, 0, 4096}}),
                 BackupEngineError);
}

// A whole payload held in memory is written (or decoded) into its file and hashed on the way. A restore's
// fresh candidate name is made exclusively: whatever is already there (a file, or a link planted at the
// name) fails the write and is left as it was, where the ordinary form clears the name first.
TEST_F(PayloadCodec, AWholePayloadFromMemoryGoesOnlyWhereItsNameAllows)
{
    const Bytes original = textLike(300 * 1024);
    const fs::path source = folder.path() / "notes.txt";
    test::writeFileBytes(source, original);
    auto prepared = Codec::preparePayload(source, static_cast<std::int64_t>(original.size()));
    ASSERT_EQ(prepared.encoding, TessellariumPayloadEncoding::lzfse);
    const Bytes compressed = test::readFileBytes(prepared.uploadURL);
    prepared.removeTemporaryFiles();
    const std::string digest = crypto::sha256Hex(crypto::ByteView(original.data(), original.size()));

    enum class AtName { nothing, file, link };
    struct Case {
        const char* name;
        TessellariumPayloadEncoding encoding;
        Codec::CandidateWriting writing;
        AtName atName;
        bool written;
    };
    using Encoding = TessellariumPayloadEncoding;
    const Case cases[] = {
        {"raw, ordinary, free name", Encoding::raw, {}, AtName::nothing, true},
        {"lzfse, ordinary, free name", Encoding::lzfse, {}, AtName::nothing, true},
        {"raw, fresh, free name", Encoding::raw, {true, true}, AtName::nothing, true},
        {"lzfse, fresh, free name", Encoding::lzfse, {true, true}, AtName::nothing, true},
        {"lzfse, fresh without writeback", Encoding::lzfse, {true, false}, AtName::nothing, true},
        {"lzfse, ordinary, a file at the name", Encoding::lzfse, {}, AtName::file, true},
        {"raw, fresh, a file at the name", Encoding::raw, {true, true}, AtName::file, false},
        {"lzfse, fresh, a file at the name", Encoding::lzfse, {true, true}, AtName::file, false},
        {"lzfse, fresh, a link at the name", Encoding::lzfse, {true, true}, AtName::link, false},
    };
    const Bytes kept = {'k', 'e', 'p', 't'};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path destination = folder.path() / "candidate";
        const fs::path elsewhere = folder.path() / "elsewhere";
        fs::remove(destination);
        test::writeFileBytes(elsewhere, kept);
        if (c.atName == AtName::file)
            test::writeFileBytes(destination, kept);
        if (c.atName == AtName::link)
            fs::create_symlink(elsewhere, destination);
        const Bytes& stored = c.encoding == Encoding::lzfse ? compressed : original;
        const auto write = [&] {
            return Codec::restoreWholePayloadFromMemory(std::span(stored.data(), stored.size()), destination,
                                                        c.encoding, static_cast<std::int64_t>(original.size()),
                                                        c.writing);
        };
        if (!c.written) {
            EXPECT_THROW(write(), std::system_error);
            EXPECT_EQ(test::readFileBytes(elsewhere), kept);
            if (c.atName == AtName::file) {
                EXPECT_EQ(test::readFileBytes(destination), kept);
            } else {
                EXPECT_TRUE(fs::is_symlink(destination));
            }
            continue;
        }
        EXPECT_EQ(write(), std::optional<std::string>(digest));
        EXPECT_EQ(test::readFileBytes(destination), original);
        EXPECT_EQ(test::readFileBytes(elsewhere), kept);
        struct stat status {};
        ASSERT_EQ(::lstat(destination.c_str(), &status), 0);
        EXPECT_TRUE(S_ISREG(status.st_mode));
        EXPECT_EQ(status.st_mode & 0777, 0600u);
    }
}

// What the caller does before the candidate closes sees the whole file (a stream that decodes to nothing
// has its recorded size by then), what it changes through the descriptor stays after the close, and a
// failure there fails the write with nothing left at the candidate's name.
TEST_F(PayloadCodec, WorkBeforeClosingSeesTheWholeCandidateAndItsFailureRemovesIt)
{
    const StoredPayloads payloads(70000);
    for (const auto& c : payloads.cases(false)) {
        SCOPED_TRACE(c.name);
        const fs::path destination = folder.path() / "candidate";
        for (const bool fails : {false, true}) {
            int seen = -1;
            std::int64_t sizeSeen = -1;
            const auto beforeClosing = [&](int file) {
                seen = file;
                struct stat status {};
                ASSERT_EQ(::fstat(file, &status), 0);
                sizeSeen = static_cast<std::int64_t>(status.st_size);
                const timespec times[2] = {{0, UTIME_OMIT}, {1234, 5}};
                ASSERT_EQ(::futimens(file, times), 0);
                ASSERT_EQ(::fchmod(file, 0640), 0);
                if (fails)
                    throw std::runtime_error("refused");
            };
            const auto write = [&] {
                return Codec::restoreWholePayloadFromMemory(
                    std::span(c.stored->data(), c.stored->size()), destination, c.encoding, c.size,
                    {.freshName = true, .startsWriting = true}, beforeClosing);
            };
            if (fails) {
                EXPECT_THROW(write(), std::runtime_error);
                EXPECT_FALSE(fs::exists(fs::symlink_status(destination)));
            } else {
                (void)write();
                struct stat status {};
                ASSERT_EQ(::lstat(destination.c_str(), &status), 0);
                EXPECT_EQ(status.st_size, c.size);
                EXPECT_EQ(status.st_mode & 07777, 0640u);
                EXPECT_EQ(status.st_mtim.tv_sec, 1234);
                EXPECT_EQ(status.st_mtim.tv_nsec, 5);
                fs::remove(destination);
            }
            EXPECT_EQ(sizeSeen, c.size);
            // The descriptor was the codec's and is closed with the candidate.
            ASSERT_GE(seen, 0);
            EXPECT_EQ(::fcntl(seen, F_GETFD), -1);
        }
    }
}

// Written into a descriptor the caller holds (an unnamed candidate's), a payload gives the bytes and the
// digest a named candidate gets, a stream that decodes to nothing gives its recorded size of holes and no
// digest, a broken stream fails in the same words; the descriptor stays open and the caller's.
TEST_F(PayloadCodec, AnOpenCandidateTakesWhatANamedOneTakes)
{
    const StoredPayloads payloads(300000);
    for (const auto& c : payloads.cases(true)) {
        SCOPED_TRACE(c.name);
        const fs::path named = folder.path() / "named";
        const fs::path opened = folder.path() / "opened";
        const auto stored = std::span(c.stored->data(), c.stored->size());
        std::string namedResult;
        std::optional<std::string> namedDigest;
        try {
            namedDigest = Codec::restoreWholePayloadFromMemory(stored, named, c.encoding, c.size,
                                                               {.freshName = true, .startsWriting = false});
        } catch (const std::exception& error) {
            namedResult = error.what();
        }
        const int file = ::open(opened.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        ASSERT_GE(file, 0);
        std::string openResult;
        std::optional<std::string> openDigest;
        try {
            openDigest = Codec::writeWholePayloadFromMemory(stored, file, c.encoding, c.size, true);
        } catch (const std::exception& error) {
            openResult = error.what();
        }
        EXPECT_EQ(::fcntl(file, F_GETFD), FD_CLOEXEC);
        ::close(file);
        EXPECT_EQ(openResult, namedResult);
        EXPECT_EQ(openDigest, namedDigest);
        if (namedResult.empty()) {
            EXPECT_EQ(test::readFileBytes(opened), test::readFileBytes(named));
            EXPECT_EQ(static_cast<std::int64_t>(fs::file_size(opened)), c.size);
        } else {
            EXPECT_FALSE(fs::exists(named));
        }
        fs::remove(named);
        fs::remove(opened);
    }
}

TEST_F(PayloadCodec, AStreamInMemoryDecodesWholeAroundTheStreamChunkAndNeverPastTheRecordedSize)
{
    // The decoded bytes reach the candidate in pieces of at most the stream chunk: files around its edges
    // must come out whole, and a stream that makes one byte more than the recorded size is refused with
    // nothing left at the candidate's name.
    const std::size_t chunk = Codec::kStreamChunk;
    const std::size_t sizes[] = {1, 4097, chunk - 1, chunk, chunk + 1, 2 * chunk + 12345};
    for (const std::size_t size : sizes) {
        SCOPED_TRACE(size);
        const Bytes original = textLike(size);
        const Bytes stored = compression::transformBuffer(original, compression::CompressionOperation::encode,
                                                          compression::CompressionAlgorithm::lzfse);
        const fs::path destination = folder.path() / ("candidate-" + std::to_string(size));
        const auto restore = [&](std::int64_t recorded) {
            return Codec::restoreWholePayloadFromMemory(std::span(stored.data(), stored.size()), destination,
                                                        TessellariumPayloadEncoding::lzfse, recorded,
                                                        {.freshName = true, .startsWriting = false});
        };
        EXPECT_EQ(restore(static_cast<std::int64_t>(size)),
                  std::optional<std::string>(crypto::sha256Hex(crypto::ByteView(original.data(), original.size()))));
        EXPECT_EQ(test::readFileBytes(destination), original);
        fs::remove(destination);
        EXPECT_THROW(restore(static_cast<std::int64_t>(size) - 1), BackupEngineError);
        EXPECT_FALSE(fs::exists(fs::symlink_status(destination)));
    }
}

// Whatever way a whole candidate is written, it ends with no more blocks than its written bytes need:
// a stream that decodes to nothing leaves only holes, and one shorter than its record leaves nothing
// allocated past its bytes (blocks taken ahead of the writes would have to be given back).
TEST_F(PayloadCodec, AWholeCandidateHoldsNoBlocksPastItsBytes)
{
    const auto blockBytes = [](const fs::path& file) {
        struct stat status {};
        EXPECT_EQ(::stat(file.c_str(), &status), 0);
        return static_cast<std::int64_t>(status.st_blocks) * 512;
    };
    const auto roundedUp = [](std::int64_t size) { return (size + 4095) / 4096 * 4096; };
    const StoredPayloads payloads(3 * 1024 * 1024 + 123);
    struct Case {
        const char* name;
        TessellariumPayloadEncoding encoding;
        const Bytes* stored;
        std::int64_t recorded;
        std::int64_t written;
    };
    const auto size = static_cast<std::int64_t>(payloads.original.size());
    const Case cases[] = {
        {"raw", TessellariumPayloadEncoding::raw, &payloads.original, size, size},
        {"lzfse", TessellariumPayloadEncoding::lzfse, &payloads.compressed, size, size},
        {"lzfse shorter than its record", TessellariumPayloadEncoding::lzfse, &payloads.compressed, 2 * size, size},
        {"lzfse decoding to nothing", TessellariumPayloadEncoding::lzfse, &payloads.endOnly, size, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto stored = std::span(c.stored->data(), c.stored->size());
        const fs::path opened = folder.path() / "opened";
        const int file = ::open(opened.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        ASSERT_GE(file, 0);
        (void)Codec::writeWholePayloadFromMemory(stored, file, c.encoding, c.recorded, false);
        ::close(file);
        const fs::path named = folder.path() / "named";
        (void)Codec::restoreWholePayloadFromMemory(stored, named, c.encoding, c.recorded,
                                                   {.freshName = true, .startsWriting = false});
        const fs::path staged = folder.path() / "staged";
        {
            std::ofstream out(staged, std::ios::binary);
            out.write(reinterpret_cast<const char*>(stored.data()), static_cast<std::streamsize>(stored.size()));
        }
        const fs::path decoded = folder.path() / "decoded";
        if (c.encoding == TessellariumPayloadEncoding::lzfse)
            (void)Codec::restorePayload(staged, decoded, c.encoding, c.recorded, {});
        for (const auto& candidate : {opened, named, decoded}) {
            if (!fs::exists(candidate))
                continue;
            SCOPED_TRACE(candidate.filename().string());
            const bool holes = c.written == 0;
            EXPECT_EQ(static_cast<std::int64_t>(fs::file_size(candidate)), holes ? c.recorded : c.written);
            if (holes)
                EXPECT_EQ(blockBytes(candidate), 0);
            else
                EXPECT_LE(blockBytes(candidate), roundedUp(c.written) + 4096);
            EXPECT_EQ(test::readFileBytes(candidate),
                      holes ? Bytes(static_cast<std::size_t>(c.recorded), 0) : payloads.original);
        }
        for (const auto& name : {opened, named, staged, decoded})
            fs::remove(name);
    }
}

TEST_F(PayloadCodec, TemporaryFilesAreOwnerOnly)
{
    const fs::path source = folder.path() / "notes.txt";
    test::writeFileBytes(source, textLike(1 << 20));
    auto prepared = Codec::preparePayload(source, 1 << 20);
    ASSERT_FALSE(prepared.temporaryURLs.empty());
    struct stat status {};
    ASSERT_EQ(::stat(prepared.temporaryURLs.back().c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 0777, 0600u);
    EXPECT_TRUE(prepared.temporaryURLs.back().filename().string().starts_with("tessellarium-payload-"));
    prepared.removeTemporaryFiles();
}

} // namespace
} // namespace tess
