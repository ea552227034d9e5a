#include "engine/cache/BackupEngineManifestCache.h"

#include "engine/model/BackupEnginePackedSnapshotEntries.h"
#include "engine/startup/BackupEngineManifestCodec.h"

#include "core/BackupEngineError.h"
#include "platform/EventLoop.h"
#include "platform/base/AtomicFile.h"
#include "platform/base/Crypto.h"
#include "platform/compression/CompressionStream.h"

#include <algorithm>
#include <array>
#include <sys/stat.h>
#include <unicode/ubrk.h>
#include <unicode/ustring.h>

#include <type_traits>

namespace tess {

namespace fs = std::filesystem;

std::vector<std::uint8_t> runManifestCodec(std::span<const std::uint8_t> input, bool encode)
{
    // One codec for every manifest of the engine, with its own two failure sentences.
    return runManifestCodec(input,
                            encode ? compression::CompressionOperation::encode : compression::CompressionOperation::decode,
                            compression::CompressionAlgorithm::lzfse);
}

namespace {

constexpr const char* kManifestIntegrityStage = "Backup manifest integrity";
constexpr std::size_t kManifestTrailerBytes = kManifestIntegrityTag.size() + 32;

// The codec's end-of-stream block ("bvx$"): the last bytes of a manifest stored without a trailer.
constexpr std::array<std::uint8_t, 4> kStreamEndMarker = {'b', 'v', 'x', '$'};

bool endsWithStreamEndMarker(std::span<const std::uint8_t> bytes)
{
    return bytes.size() >= kStreamEndMarker.size() &&
           std::equal(kStreamEndMarker.begin(), kStreamEndMarker.end(), bytes.end() - kStreamEndMarker.size());
}

[[noreturn]] void refuseMissingTrailer()
{
    throw BackupEngineError::stageFailed(kManifestIntegrityStage,
                                         "The stored Backup manifest has no intact integrity checksum, so "
                                         "Tessellarium did not use it.");
}

struct CheckedManifestStream {
    std::span<const std::uint8_t> stream;
    // No trailer: the whole bytes are the stream, which must end at the codec's own end marker.
    bool trailerless = false;
};

// The compressed stream of a stored manifest, its trailer checked and taken off. Without a trailer the
// whole bytes are the stream (a manifest stored before the trailer existed), where the rule allows one.
CheckedManifestStream checkedManifestStream(std::span<const std::uint8_t> bytes, ManifestIntegrityTrailer rule)
{
    if (!hasManifestIntegrityTrailer(bytes)) {
        if (rule == ManifestIntegrityTrailer::required)
            refuseMissingTrailer();
        return {bytes, true};
    }
    const auto trailer = bytes.subspan(bytes.size() - kManifestTrailerBytes);
    const auto stream = bytes.first(bytes.size() - kManifestTrailerBytes);
    const auto digest = crypto::sha256(crypto::ByteView(stream.data(), stream.size()));
    if (!crypto::constantTimeEqual(digest, trailer.subspan(kManifestIntegrityTag.size())))
        throw BackupEngineError::stageFailed(kManifestIntegrityStage,
                                             "The stored Backup manifest does not match its integrity "
                                             "checksum, so Tessellarium did not use it.");
    return {stream, false};
}

} // namespace

bool hasManifestIntegrityTrailer(std::span<const std::uint8_t> bytes)
{
    if (bytes.size() < kManifestTrailerBytes)
        return false;
    const auto trailer = bytes.subspan(bytes.size() - kManifestTrailerBytes);
    return std::equal(kManifestIntegrityTag.begin(), kManifestIntegrityTag.end(), trailer.begin(),
                      [](char a, std::uint8_t b) { return static_cast<std::uint8_t>(a) == b; });
}

namespace {
// Beside the cache, not in it: the cache holds manifests alone, and a cache emptied and filled again
// from the hosts still finds what was written with a trailer.
fs::path integrityTrailerRecordFolder(const fs::path& cacheFolder)
{
    auto folder = cacheFolder.lexically_normal();
    if (!folder.has_filename())
        folder = folder.parent_path();
    return folder.parent_path() / (folder.filename().string() + "IntegrityTrailers");
}
} // namespace

ManifestIntegrityTrailer manifestIntegrityTrailerRule(const fs::path& cacheFolder, const std::string& manifestKey)
{
    if (!isValidManifestKey(manifestKey))
        return ManifestIntegrityTrailer::required;
    std::error_code error;
    const auto status = fs::symlink_status(integrityTrailerRecordFolder(cacheFolder) / manifestKey, error);
    // A record that cannot be looked at is taken as there: the stricter rule.
    if (error && error != std::errc::no_such_file_or_directory)
        return ManifestIntegrityTrailer::required;
    return fs::exists(status) ? ManifestIntegrityTrailer::required : ManifestIntegrityTrailer::absentIfNeverWritten;
}

void recordManifestIntegrityTrailer(const fs::path& cacheFolder, const std::string& manifestKey) noexcept
{
    try {
        if (!isValidManifestKey(manifestKey))
            return;
        const auto folder = integrityTrailerRecordFolder(cacheFolder);
        std::error_code error;
        if (fs::exists(fs::symlink_status(folder / manifestKey, error)))
            return;
        fs::create_directories(folder, error);
        ::chmod(folder.c_str(), 0700);
        writeFileAtomically(folder / manifestKey, std::string_view{}, 0600);
    } catch (...) {
    }
}

bool readManifestEntriesFromStorage(std::span<const std::uint8_t> bytes,
                                    const std::function<void(const BackupEngineSnapshotEntry&)>& entry,
                                    ManifestIntegrityTrailer trailer)
{
    try {
        const auto checked = checkedManifestStream(bytes, trailer);
        if (checked.trailerless && !endsWithStreamEndMarker(bytes))
            return false;
        ManifestDecodingStream text(checked.stream, compression::CompressionAlgorithm::lzfse);
        std::size_t textBytes = 0;
        const auto roots = readBackupEngineSnapshotManifestEntriesPieces(
            [&] {
                const auto piece = text.next();
                textBytes += piece.size();
                if (textBytes > kMaximumManifestTextBytes)
                    throw std::length_error("The manifest text is longer than Tessellarium reads.");
                return piece;
            },
            entry);
        // The codec's own end is part of the stream's validity.
        return roots && !text.failed() && text.next().empty();
    } catch (...) {
        return false;
    }
}

namespace {

using ManifestTextWriter = std::function<void(const std::function<void(std::span<const std::uint8_t>)>&)>;

// The stream of the text `writeText` writes, then its integrity trailer.
template <typename Stored>
void encodeStoredManifestTextInto(const ManifestTextWriter& writeText, Stored& stored)
{
    if constexpr (std::is_same_v<Stored, std::string>)
        runManifestEncoder(writeText, compression::CompressionAlgorithm::lzfse, stored,
                           kManifestTrailerBytes);
    else
        stored = runManifestEncoder(writeText, compression::CompressionAlgorithm::lzfse);
    const auto digest = crypto::sha256(crypto::ByteView(reinterpret_cast<const std::uint8_t*>(stored.data()), stored.size()));
    stored.insert(stored.end(), kManifestIntegrityTag.begin(), kManifestIntegrityTag.end());
    stored.insert(stored.end(), digest.begin(), digest.end());
}

template <typename Stored>
void encodeStoredManifestInto(const BackupEngineSnapshotManifest& manifest, Stored& stored)
{
    // The text goes to the compressor a piece at a time: a large tree's manifest text would otherwise
    // be held whole at publication, beside the pending snapshot and the manifest's own entries.
    encodeStoredManifestTextInto(
        [&manifest](const std::function<void(std::span<const std::uint8_t>)>& write) {
            writeBackupEngineSnapshotManifest(manifest, write);
        },
        stored);
}

} // namespace

std::vector<std::uint8_t> encodeManifestForStorage(const BackupEngineSnapshotManifest& manifest)
{
    std::vector<std::uint8_t> stored;
    encodeStoredManifestInto(manifest, stored);
    return stored;
}

std::string encodeManifestForStorageAsText(const BackupEngineSnapshotManifest& manifest, std::size_t reserveBytes)
{
    std::string stored;
    stored.reserve(reserveBytes);
    encodeStoredManifestInto(manifest, stored);
    return stored;
}

std::string encodeManifestForStorageAsText(const BackupEngineSnapshotManifest& manifest,
                                           const BackupEnginePackedSnapshotEntries& entries,
                                           std::size_t reserveBytes)
{
    std::string stored;
    stored.reserve(reserveBytes);
    // The entries' texts are made side by side on the shared workers, each batch by a reader of its
    // own (the list is read from any number of threads), while the writer hands the text on to the
    // compression's pieces.
    ManifestEntryTextSideBySide sideBySide;
    sideBySide.startHelper = [](std::function<void()> work) {
        eventloop::runOnWorkerThread(std::move(work));
    };
    encodeStoredManifestTextInto(
        [&](const std::function<void(std::span<const std::uint8_t>)>& write) {
            writeBackupEngineSnapshotManifestSideBySide(
                manifest, entries.size(),
                [&entries] {
                    return [reader = std::make_shared<BackupEnginePackedSnapshotEntries::Reader>(entries)](
                               std::size_t index) -> const BackupEngineSnapshotEntry& {
                        return (*reader)(index);
                    };
                },
                write, sideBySide);
        },
        stored);
    return stored;
}

BackupEngineSnapshotManifest decodeManifestFromStorage(std::span<const std::uint8_t> bytes,
                                                       ManifestIntegrityTrailer trailer)
{
    return decodeManifestFromStorage(bytes, kMaximumManifestTextBytes, trailer);
}

namespace {

BackupEngineSnapshotManifest decodeStoredManifest(std::span<const std::uint8_t> bytes,
                                                  std::size_t maximumTextBytes,
                                                  ManifestIntegrityTrailer trailer,
                                                  ManifestDecodingStream::ReadInput readInput)
{
    // The text is decoded as it comes out of the codec: a large tree's manifest text would otherwise
    // be held whole beside the entries made of it. A codec failure anywhere in the stream still wins
    // over what the text's decoding found, as when the whole text was decompressed first.
    const auto checked = checkedManifestStream(bytes, trailer);
    ManifestDecodingStream text(checked.stream, compression::CompressionAlgorithm::lzfse, readInput);
    std::size_t textBytes = 0;
    bool tooLong = false;
    try {
        auto manifest = decodeBackupEngineSnapshotManifestPieces([&] {
            const auto piece = text.next();
            textBytes += piece.size();
            if (textBytes > maximumTextBytes) {
                tooLong = true;
                const std::string bound = maximumTextBytes % (std::size_t{1} << 30) == 0
                                              ? std::to_string(maximumTextBytes >> 30) + " GiB"
                                              : std::to_string(maximumTextBytes) + " bytes";
                throw BackupEngineError::stageFailed(kManifestIntegrityStage, "The Backup manifest is longer than the " +
                                                                                  bound + " of text Tessellarium reads, "
                                                                                  "so it was not used.");
            }
            return piece;
        });
        // The codec stops at its end marker: bytes after it are what is left of a damaged trailer.
        if (checked.trailerless && !endsWithStreamEndMarker(bytes))
            refuseMissingTrailer();
        return manifest;
    } catch (...) {
        if (!text.failed() && !tooLong)
            text.drain();
        throw;
    }
}

} // namespace

BackupEngineSnapshotManifest decodeManifestFromStorage(std::span<const std::uint8_t> bytes,
                                                       std::size_t maximumTextBytes,
                                                       ManifestIntegrityTrailer trailer)
{
    return decodeStoredManifest(bytes, maximumTextBytes, trailer, ManifestDecodingStream::ReadInput::kept);
}

BackupEngineSnapshotManifest decodeManifestReadOnceFromStorage(std::span<const std::uint8_t> bytes,
                                                               ManifestIntegrityTrailer trailer)
{
    return decodeStoredManifest(bytes, kMaximumManifestTextBytes, trailer,
                                ManifestDecodingStream::ReadInput::released);
}

bool manifestPairHasKeyIn(const BackupEngineManifestPair& pair, const std::set<std::string>& keys)
{
    return keys.contains(pair.first);
}

bool manifestPairIsNewer(const BackupEngineManifestPair& a, const BackupEngineManifestPair& b)
{
    if (a.second->createdAt != b.second->createdAt)
        return a.second->createdAt > b.second->createdAt;
    return b.first < a.first;
}

bool manifestPairMatchesSourceRoots(const BackupEngineManifestPair& pair, const std::set<std::string>& keys,
                                    const std::vector<std::string>& sortedSourceRoots)
{
    if (!keys.contains(pair.first))
        return false;
    auto roots = pair.second->sourceRoots;
    std::sort(roots.begin(), roots.end());
    return roots == sortedSourceRoots;
}

bool manifestPairOrderAroundReferenceDate(const BackupEngineManifestPair& a, const BackupEngineManifestPair& b,
                                          std::chrono::system_clock::time_point referenceDate)
{
    const bool aAfter = a.second->createdAt > referenceDate;
    const bool bAfter = b.second->createdAt > referenceDate;
    if (aAfter != bAfter)
        return aAfter;
    if (a.second->createdAt != b.second->createdAt)
        return a.second->createdAt < b.second->createdAt;
    return a.first < b.first;
}

void assignRetentionReasonToUnassignedKeys(const std::vector<std::string>& keys, BackupEngineRetentionReason reason,
                                           const std::set<std::string>& keptKeys,
                                           std::map<std::string, BackupEngineRetentionReason>& reasonsByKey)
{
    for (const auto& key : keys)
        if (keptKeys.contains(key) && !reasonsByKey.contains(key))
            reasonsByKey.emplace(key, reason);
}

namespace {

std::size_t graphemeClusterCount(const std::string& text)
{
    UErrorCode status = U_ZERO_ERROR;
    std::int32_t length = 0;
    u_strFromUTF8(nullptr, 0, &length, text.data(), static_cast<std::int32_t>(text.size()), &status);
    status = U_ZERO_ERROR;
    std::u16string utf16(static_cast<std::size_t>(length), u'\0');
    u_strFromUTF8WithSub(utf16.data(), length, nullptr, text.data(), static_cast<std::int32_t>(text.size()),
                         0xFFFD, nullptr, &status);
    if (U_FAILURE(status))
        return text.size();
    UBreakIterator* iterator = ubrk_open(UBRK_CHARACTER, "", utf16.data(), length, &status);
    if (U_FAILURE(status))
        return utf16.size();
    std::size_t count = 0;
    for (std::int32_t at = ubrk_first(iterator); (at = ubrk_next(iterator)) != UBRK_DONE;)
        ++count;
    ubrk_close(iterator);
    return count;
}

} // namespace

bool urlPathLengthOrder(const fs::path& a, const fs::path& b)
{
    const std::size_t lengthA = graphemeClusterCount(a.string());
    const std::size_t lengthB = graphemeClusterCount(b.string());
    if (lengthA != lengthB)
        return lengthA < lengthB;
    return a.string() < b.string();
}

} // namespace tess
