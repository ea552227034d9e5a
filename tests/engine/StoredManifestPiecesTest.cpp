// A stored manifest's text is decoded as the codec hands it out; these tests hold that to decompressing
// the whole text first: the same manifest, and the same failure, the codec's winning over the text's.

#include "core/BackupEngineError.h"
#include "engine/cache/BackupEngineManifestCache.h"
#include "engine/model/BackupEngineSnapshotManifest.h"
#include "engine/model/EngineJSON.h"
#include "engine/startup/BackupEngineManifestCodec.h"
#include "platform/base/Crypto.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tess {
namespace {

using compression::CompressionAlgorithm;
using compression::CompressionOperation;

BackupEngineSnapshotManifest manifestOfFiles(std::size_t files)
{
    BackupEngineSnapshotManifest manifest;
    manifest.capturedAt = std::chrono::sys_seconds(std::chrono::seconds(1'769'847'300));
    manifest.createdAt = manifest.capturedAt;
    manifest.sourceRoots = {"/data"};
    BackupEngineSnapshotEntry root;
    root.path = "/data";
    root.kind = BackupEngineSnapshotEntryKind::directory;
    manifest.entries.push_back(root);
    for (std::size_t i = 0; i < files; ++i) {
        BackupEngineSnapshotEntry entry;
        entry.path = "/data/folder-" + std::to_string(i % 17) + "/file-" + std::to_string(i) + ".txt";
        entry.size = static_cast<std::int64_t>(i);
        entry.modificationTimeNanoseconds = 1'700'000'000'000'000'001 + static_cast<std::int64_t>(i);
        entry.posixPermissions = 0644;
        entry.payloadKey = "payload_" + std::string(32, static_cast<char>('a' + i % 6));
        entry.storedSize = entry.size;
        entry.contentChecksumSHA256 = std::string(64, 'c');
        manifest.entries.push_back(entry);
    }
    sortEntriesByPath(manifest.entries);
    return manifest;
}

std::vector<std::uint8_t> compressed(const std::string& text)
{
    return runManifestCodec(std::vector<std::uint8_t>(text.begin(), text.end()), CompressionOperation::encode,
                            CompressionAlgorithm::lzfse);
}

// What a decoding ends in: the manifest's entry count, or the failure's text.
template <typename Decode> std::string outcomeOf(const Decode& decode)
{
    try {
        return "entries: " + std::to_string(decode().entries.size());
    } catch (const engine::EngineDecodingError& error) {
        return "decoding: " + error.codingPath() + ": " + error.description();
    } catch (const std::exception& error) {
        return std::string("other: ") + error.what();
    }
}

// Files enough for several of the codec's 64 KiB pieces of text (the first test below holds it to that);
// more only multiply the decodes of every case.
constexpr std::size_t kManyFiles = 1000;

TEST(StoredManifestPieces, AManifestOfManyPiecesDecodesAsItWasStored)
{
    const auto manifest = manifestOfFiles(kManyFiles);
    const auto stored = encodeManifestForStorage(manifest);
    ASSERT_GT(runManifestCodec(stored, CompressionOperation::decode, CompressionAlgorithm::lzfse).size(),
              3u * 64 * 1024);
    EXPECT_EQ(decodeManifestFromStorage(stored), manifest);
}

// The compressed stream of a stored manifest, as manifests were stored before the integrity trailer.
std::vector<std::uint8_t> withoutTrailer(std::vector<std::uint8_t> stored)
{
    stored.resize(stored.size() - kManifestIntegrityTag.size() - 32);
    return stored;
}

TEST(StoredManifestPieces, FailuresAreThoseOfTheWholeTextDecoding)
{
    const auto stored = withoutTrailer(encodeManifestForStorage(manifestOfFiles(kManyFiles)));
    auto corruptLater = stored;
    corruptLater[corruptLater.size() / 2] ^= 0x5A;
    auto corruptFirst = stored;
    corruptFirst[0] ^= 0xFF;
    const std::string good = [&] {
        const auto text = runManifestCodec(stored, CompressionOperation::decode, CompressionAlgorithm::lzfse);
        return std::string(text.begin(), text.end());
    }();
    struct Case {
        const char* name;
        std::vector<std::uint8_t> bytes;
    };
    const std::vector<Case> cases = {
        {"valid", stored},
        // The text decodes as far as it goes; the missing end marker is the failure.
        {"no end marker", std::vector<std::uint8_t>(stored.begin(), stored.end() - 1)},
        {"cut in the middle", std::vector<std::uint8_t>(stored.begin(), stored.begin() + stored.size() / 2)},
        {"corrupt block header", corruptFirst},
        {"corrupt in the middle", corruptLater},
        {"not compressed", std::vector<std::uint8_t>(good.begin(), good.end())},
        {"empty", {}},
        {"text that is not JSON", compressed("not a manifest")},
        {"JSON with trailing text", compressed(good + "x")},
        {"wrong version", compressed(good.substr(0, good.rfind("\"version\":6")) + "\"version\":5}")},
        {"empty text", compressed("")},
    };
    for (const auto& c : cases) {
        const auto whole = outcomeOf([&] {
            return decodeBackupEngineSnapshotManifest(
                runManifestCodec(c.bytes, CompressionOperation::decode, CompressionAlgorithm::lzfse));
        });
        EXPECT_EQ(outcomeOf([&] {
                      return decodeManifestFromStorage(c.bytes, ManifestIntegrityTrailer::absentIfNeverWritten);
                  }),
                  whole)
            << c.name;
    }
}

// The entries read as they come out of a stored manifest are those its whole decode gives, or the
// read says it cannot tell: never an entry of a manifest the whole decode refuses.
TEST(StoredManifestPieces, EntriesReadAsTheyComeAreTheWholeDecodesOrNone)
{
    const auto manifest = manifestOfFiles(kManyFiles);
    const auto stored = encodeManifestForStorage(manifest);
    auto tampered = stored;
    tampered[tampered.size() / 3] ^= 0x01;
    auto reversed = manifest;
    std::reverse(reversed.entries.begin(), reversed.entries.end());
    struct Case {
        const char* name;
        std::vector<std::uint8_t> bytes;
        bool readAsItComes;
    };
    const std::vector<Case> cases = {
        {"stored", stored, true},
        {"stored before the trailer", withoutTrailer(stored), true},
        {"tampered", tampered, false},
        {"cut short", std::vector<std::uint8_t>(stored.begin(), stored.begin() + stored.size() / 2), false},
        {"not compressed", std::vector<std::uint8_t>(stored.begin(), stored.begin() + 10), false},
        {"text that is not JSON", compressed("not a manifest"), false},
        {"empty", {}, false},
        // Sorted by the whole decode: whatever the read says, it never gives other entries.
        {"entries out of order", encodeManifestForStorage(reversed), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<BackupEngineSnapshotEntry> seen;
        const bool read = readManifestEntriesFromStorage(
            c.bytes, [&seen](const BackupEngineSnapshotEntry& entry) { seen.push_back(entry); },
            ManifestIntegrityTrailer::absentIfNeverWritten);
        std::optional<BackupEngineSnapshotManifest> whole;
        try {
            whole = decodeManifestFromStorage(c.bytes, ManifestIntegrityTrailer::absentIfNeverWritten);
        } catch (const std::exception&) {
        }
        if (c.readAsItComes) {
            EXPECT_TRUE(read);
        }
        if (!read)
            continue;
        ASSERT_TRUE(whole);
        sortEntriesByPath(seen);
        EXPECT_EQ(seen, whole->entries);
    }
}

// Every single-bit flip of a stored manifest is refused, also where a manifest stored before the trailer
// would be read: a flip inside the trailer's tag leaves bytes that do not end at the codec's end marker,
// and never another manifest. A trailer cut off, whole or in part, is refused where one was written; a
// manifest stored before the trailer is still read where none was. The text has a bound.
TEST(StoredManifestPieces, EverySingleBitFlipIsRefused)
{
    const auto manifest = manifestOfFiles(6);
    const auto stored = encodeManifestForStorage(manifest);
    ASSERT_EQ(decodeManifestFromStorage(stored), manifest);
    EXPECT_EQ(decodeManifestFromStorage(withoutTrailer(stored), ManifestIntegrityTrailer::absentIfNeverWritten),
              manifest);
    for (const auto rule : {ManifestIntegrityTrailer::required, ManifestIntegrityTrailer::absentIfNeverWritten})
        for (std::size_t bit = 0; bit < stored.size() * 8; ++bit) {
            auto flipped = stored;
            flipped[bit / 8] ^= static_cast<std::uint8_t>(1u << (bit % 8));
            EXPECT_ANY_THROW((void)decodeManifestFromStorage(flipped, rule)) << "bit " << bit;
            EXPECT_FALSE(readManifestEntriesFromStorage(flipped, [](const BackupEngineSnapshotEntry&) {}, rule))
                << "bit " << bit;
        }

    const std::string missing = "other: Backup manifest integrity failed. The stored Backup manifest has no intact "
                                "integrity checksum, so Tessellarium did not use it.";
    struct Cut {
        const char* name;
        std::size_t keptTrailerBytes;
        ManifestIntegrityTrailer rule;
    };
    for (const auto& cut : std::vector<Cut>{
             {"whole trailer, one was written", 0, ManifestIntegrityTrailer::required},
             {"half the digest, one was written", kManifestIntegrityTag.size() + 16, ManifestIntegrityTrailer::required},
             {"half the digest, none known", kManifestIntegrityTag.size() + 16,
              ManifestIntegrityTrailer::absentIfNeverWritten},
             {"half the tag, none known", kManifestIntegrityTag.size() / 2,
              ManifestIntegrityTrailer::absentIfNeverWritten},
         }) {
        auto bytes = withoutTrailer(stored);
        bytes.insert(bytes.end(), stored.end() - static_cast<std::ptrdiff_t>(kManifestIntegrityTag.size() + 32),
                     stored.end() - static_cast<std::ptrdiff_t>(kManifestIntegrityTag.size() + 32 - cut.keptTrailerBytes));
        EXPECT_EQ(outcomeOf([&] { return decodeManifestFromStorage(bytes, cut.rule); }), missing) << cut.name;
    }

    EXPECT_EQ(outcomeOf([&] { return decodeManifestFromStorage(stored, 100); }),
              "other: Backup manifest integrity failed. The Backup manifest is longer than the 100 bytes of text "
              "Tessellarium reads, so it was not used.");
    auto damaged = stored;
    damaged[stored.size() / 3] ^= 0x10;
    EXPECT_EQ(outcomeOf([&] { return decodeManifestFromStorage(damaged); }),
              "other: Backup manifest integrity failed. The stored Backup manifest does not match its integrity "
              "checksum, so Tessellarium did not use it.");
}

// A cached file's bytes are read for one decode alone: the front the codec is done with goes back to
// the system while the entries are made, and the decode is the one of bytes kept whole, manifest or
// failure. The fixture's keys and checksums are digests, so that its stored form spans megabytes.
TEST(StoredManifestPieces, BytesReadOnceDecodeAsBytesKeptAndGoBackBehindTheCodec)
{
    auto manifest = manifestOfFiles(60'000);
    for (std::size_t i = 1; i < manifest.entries.size(); ++i) {
        const std::string seed = std::to_string(i);
        const auto digest = crypto::sha256Hex(crypto::bytesOf(seed));
        manifest.entries[i].payloadKey = "payload_" + digest.substr(0, 32);
        manifest.entries[i].contentChecksumSHA256 = digest;
    }
    const auto stored = encodeManifestForStorage(manifest);
    constexpr std::size_t kMiB = std::size_t{1} << 20;
    ASSERT_GT(stored.size(), 3 * kMiB);
    auto corruptLater = withoutTrailer(stored);
    corruptLater[corruptLater.size() * 3 / 4] ^= 0x5A;
    struct Case {
        const char* name;
        std::vector<std::uint8_t> bytes;
        ManifestIntegrityTrailer rule;
        bool decodes;
    };
    const std::vector<Case> cases = {
        {"stored", stored, ManifestIntegrityTrailer::required, true},
        {"stored before the trailer", withoutTrailer(stored), ManifestIntegrityTrailer::absentIfNeverWritten,
         true},
        {"corrupt past the released front", corruptLater, ManifestIntegrityTrailer::absentIfNeverWritten,
         false},
        {"cut past the released front",
         std::vector<std::uint8_t>(stored.begin(), stored.end() - stored.size() / 5),
         ManifestIntegrityTrailer::absentIfNeverWritten, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A manifest that decodes is held to the fixture itself (the kept decode of one is shown above).
        const auto kept = c.decodes ? "entries: " + std::to_string(manifest.entries.size())
                                    : outcomeOf([&] { return decodeManifestFromStorage(c.bytes, c.rule); });
        auto readOnce = c.bytes;
        std::optional<BackupEngineSnapshotManifest> decoded;
        EXPECT_EQ(outcomeOf([&] { return *(decoded = decodeManifestReadOnceFromStorage(readOnce, c.rule)); }),
                  kept);
        EXPECT_EQ(decoded.has_value(), c.decodes);
        if (decoded) {
            EXPECT_EQ(*decoded, manifest);
            // Well inside the front the codec was done with: its pages went back and read as zeros.
            EXPECT_TRUE(std::all_of(readOnce.begin() + 8192, readOnce.begin() + kMiB,
                                    [](std::uint8_t byte) { return byte == 0; }));
        }
        // The stream's last MiB and what follows it (the trailer) are never given back.
        EXPECT_TRUE(std::equal(readOnce.end() - kMiB, readOnce.end(), c.bytes.end() - kMiB));
    }
}

// A manifest naming a path of 256 MiB (its stored form is a few hundred KiB) is refused once the path
// has passed the decoder's bound on a text, not after the whole path was read and held: the decoder asks
// for little more than the bound's worth of the text. The stored form gives the same refusal.
TEST(StoredManifestPieces, AnOverlongTextIsRefusedBeforeItIsReadWhole)
{
    const std::string start = R"({"entries":[{"path":"/)";
    constexpr std::size_t kPathBytes = std::size_t{256} << 20;
    const std::vector<std::uint8_t> run(64 * 1024, 'a');
    std::size_t given = 0;
    bool started = false;
    const auto nextPiece = [&]() -> std::span<const std::uint8_t> {
        if (!std::exchange(started, true))
            return {reinterpret_cast<const std::uint8_t*>(start.data()), start.size()};
        if (given >= kPathBytes)
            return {};
        given += run.size();
        return run;
    };
    const std::string refusal = "decoding: : The data holds a text longer than the " +
                                std::to_string(kMaximumManifestStringBytes) + " bytes a text of it may have.";
    EXPECT_EQ(outcomeOf([&] { return decodeBackupEngineSnapshotManifestPieces(nextPiece); }), refusal);
    EXPECT_LE(given, kMaximumManifestStringBytes + 2 * run.size());

    given = 0;
    started = false;
    // The read as entries come refuses too: it says it cannot tell, or throws the same failure.
    try {
        EXPECT_FALSE(readBackupEngineSnapshotManifestEntriesPieces(nextPiece, [](const BackupEngineSnapshotEntry&) {}));
    } catch (const engine::EngineDecodingError& error) {
        EXPECT_EQ("decoding: : " + error.description(), refusal);
    }
    EXPECT_LE(given, kMaximumManifestStringBytes + 2 * run.size());

    const std::string text = start + std::string(2 * kMaximumManifestStringBytes, 'a') + R"("}]})";
    auto stored = compressed(text);
    EXPECT_EQ(outcomeOf([&] {
                  return decodeManifestFromStorage(stored, ManifestIntegrityTrailer::absentIfNeverWritten);
              }),
              refusal);
}

} // namespace
} // namespace tess
