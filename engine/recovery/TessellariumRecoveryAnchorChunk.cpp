/*
 * Turns an encrypted recovery locator into one or more anchor payloads and back again. Splitting
 * yields the single form when the locator fits and otherwise a run of chunks that share a group ID
 * and a hash of the whole locator. In the other direction, payloads are decoded, grouped by their
 * header values, checked and joined back into the single form, so callers compare and open just
 * one form. No state is kept between calls; what links the two directions is the fixed header
 * layout, which writer and reader must change together.
 */
#include "engine/recovery/TessellariumRecoveryAnchorChunk.h"

#include "core/BackupEngineError.h"
#include "engine/recovery/TessellariumCompactPinnedObject.h"
#include "platform/base/Crypto.h"

#include <algorithm>
#include <cctype>
#include <map>
#include <string>
#include <tuple>

namespace tess {

namespace {

constexpr std::string_view kAnchorChunkStage = "Recovery anchor";

[[noreturn]] void failAnchorChunk(const std::string& message)
{
    throw BackupEngineError::stageFailed(std::string(kAnchorChunkStage), message);
}

// Shifts in `count` bytes from the most significant down, so the bytes 01 02 read as 258. It does
// no bounds check: the caller must have tested the payload length first, and a count above 8 would
// push the leading bytes out of the result.
std::uint64_t readChunkField(std::span<const std::uint8_t> bytes, std::size_t offset, int count)
{
    std::uint64_t value = 0;
    for (int i = 0; i < count; ++i)
        value = (value << 8) | bytes[offset + static_cast<std::size_t>(i)];
    return value;
}

// Sixteen characters of a version-4 UUID's upper-case text without hyphens.
std::array<std::uint8_t, 16> makeAnchorChunkGroupID()
{
    auto random = crypto::randomBytes(16);
    // A version-4 UUID has 4 in the high half of byte 6 and the bits 10 at the top of byte 8. A
    // random 0xff becomes 0x4f in the first and 0xbf in the second.
    random[6] = static_cast<std::uint8_t>((random[6] & 0x0f) | 0x40);
    random[8] = static_cast<std::uint8_t>((random[8] & 0x3f) | 0x80);
    std::string hex = crypto::lowerHex(random);
    std::array<std::uint8_t, 16> id{};
    // The hex text has 32 characters and the first 16 are taken, so the ID comes from random bytes
    // 0 to 7 and its character 12 is always '4'.
    for (std::size_t i = 0; i < id.size(); ++i)
        id[i] = static_cast<std::uint8_t>(std::toupper(static_cast<unsigned char>(hex[i])));
    return id;
}

} // namespace

// Splitting and reassembly both build the single form here, so a rejoined group is byte for byte
// what an unsplit payload of the same locator would be.
std::vector<std::uint8_t> prefixAnchorPayload(std::span<const std::uint8_t> encryptedLocator)
{
    std::vector<std::uint8_t> payload(kRecoveryAnchorSingleTag.begin(), kRecoveryAnchorSingleTag.end());
    payload.insert(payload.end(), encryptedLocator.begin(), encryptedLocator.end());
    return payload;
}

std::vector<std::vector<std::uint8_t>> splitIntoAnchorPayloads(std::span<const std::uint8_t> encryptedLocator,
                                                               std::int64_t generation,
                                                               std::size_t maximumPayloadBytes)
{
    // A negative generation names no bundle; writing it as 0 would anchor a locator that no reader
    // can tell from a real generation-0 one.
    if (generation < 0)
        failAnchorChunk("Recovery generation " + std::to_string(generation) + " cannot be anchored.");
    const std::size_t n = encryptedLocator.size();
    // The limit is inclusive and counts the tag. With a maximum of 100, a locator of 94 bytes
    // stays single and one of 95 is chunked.
    if (n + kRecoveryAnchorSingleTag.size() <= maximumPayloadBytes)
        return {prefixAnchorPayload(encryptedLocator)};
    // Equality is refused as well, since it would leave no room for data and make the division
    // below divide by zero. A smaller maximum would wrap the unsigned subtraction. An empty
    // locator that misses the single form also ends here, so the loop has at least one byte to
    // write.
    if (maximumPayloadBytes <= kRecoveryAnchorChunkHeaderBytes)
        failAnchorChunk("Recovery anchor chunk size " + std::to_string(maximumPayloadBytes) +
             " is too small for the chunk header.");
    const std::size_t d = maximumPayloadBytes - kRecoveryAnchorChunkHeaderBytes;
    // Division rounded up. With a maximum of 24576, d is 24504, and a locator of 50000 bytes gives
    // 3 chunks of 24504, 24504 and 992 bytes.
    const std::size_t count = (n + d - 1) / d;
    // Index and count are written in two bytes each, so 65535 chunks is the most that the header
    // can express.
    if (count >= 65536)
        failAnchorChunk("Recovery locator needs too many anchor chunks.");
    // The total field is 32 bits wide; a larger maximum must not let a locator past it.
    if (n > 0xffffffffULL)
        failAnchorChunk("Recovery locator needs too many anchor chunks.");
    // The hash covers the locator without any tag and is the same in every chunk.
    // anchorPayloadsOfLocator relies on this when it strips the tag before hashing.
    const auto digest = crypto::sha256(encryptedLocator);
    // One ID serves the whole call. Splitting the same locator twice gives two groups, whose
    // chunks are not mixed on reassembly.
    const auto groupID = makeAnchorChunkGroupID();
    std::vector<std::vector<std::uint8_t>> payloads;
    payloads.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        // The fields take 8 + 8 + 16 + 2 + 2 + 4 + 32 = 72 bytes, which must equal
        // kRecoveryAnchorChunkHeaderBytes. decodeAnchorChunkPayload reads them at the fixed
        // offsets 8, 16, 32, 34, 36 and 40.
        std::vector<std::uint8_t> payload(kRecoveryAnchorChunkTag.begin(), kRecoveryAnchorChunkTag.end());
        appendCompactBigEndian(payload, static_cast<std::uint64_t>(generation), 8);
        payload.insert(payload.end(), groupID.begin(), groupID.end());
        appendCompactBigEndian(payload, i, 2);
        appendCompactBigEndian(payload, count, 2);
        appendCompactBigEndian(payload, n, 4);
        payload.insert(payload.end(), digest.begin(), digest.end());
        const std::size_t begin = d * i;
        const std::size_t end = std::min(begin + d, n);
        payload.insert(payload.end(), encryptedLocator.begin() + static_cast<std::ptrdiff_t>(begin),
                       encryptedLocator.begin() + static_cast<std::ptrdiff_t>(end));
        payloads.push_back(std::move(payload));
    }
    return payloads;
}

std::optional<TessellariumRecoveryAnchorChunk> decodeAnchorChunkPayload(std::span<const std::uint8_t> payload)
{
    // The length test must come before the field reads, which are unchecked. It asks for one byte
    // beyond the header, so a chunk without data is not accepted.
    if (!startsWithCompactTag(payload, kRecoveryAnchorChunkTag) || payload.size() < kRecoveryAnchorChunkHeaderBytes + 1)
        return std::nullopt;
    const std::uint64_t generation = readChunkField(payload, 8, 8);
    const std::uint64_t index = readChunkField(payload, 32, 2);
    const std::uint64_t count = readChunkField(payload, 34, 2);
    const std::uint64_t total = readChunkField(payload, 36, 4);
    // A generation with the top bit set would turn negative in the signed field, a value that
    // splitting refuses to write. The total is not compared with the data here, because one chunk
    // holds only a slice; that check needs the whole group.
    if (generation >= (std::uint64_t{1} << 63) || count == 0 || index >= count || total == 0)
        return std::nullopt;
    TessellariumRecoveryAnchorChunk chunk;
    chunk.generation = static_cast<std::int64_t>(generation);
    std::copy_n(payload.begin() + 16, 16, chunk.groupID.begin());
    chunk.chunkIndex = static_cast<std::int64_t>(index);
    chunk.chunkCount = static_cast<std::int64_t>(count);
    chunk.totalEncryptedByteCount = static_cast<std::int64_t>(total);
    std::copy_n(payload.begin() + 40, 32, chunk.encryptedLocatorSHA256.begin());
    chunk.chunkData.assign(payload.begin() + static_cast<std::ptrdiff_t>(kRecoveryAnchorChunkHeaderBytes),
                           payload.end());
    return chunk;
}

std::vector<std::uint8_t> reassembleAnchorChunkGroup(const std::vector<TessellariumRecoveryAnchorChunk>& chunks)
{
    if (chunks.empty())
        failAnchorChunk("Recovery anchor chunk group is empty.");
    const auto& reference = chunks.front();
    // A repeated chunk fails as surely as a lost one: for a count of 3, the indexes 0, 1, 1, 2
    // make four chunks and are refused.
    if (static_cast<std::int64_t>(chunks.size()) != reference.chunkCount)
        failAnchorChunk("Recovery anchor chunk group is incomplete.");
    std::vector<const TessellariumRecoveryAnchorChunk*> sorted;
    for (const auto& chunk : chunks)
        sorted.push_back(&chunk);
    std::stable_sort(sorted.begin(), sorted.end(),
                     [](const auto* a, const auto* b) { return a->chunkIndex < b->chunkIndex; });
    std::vector<std::uint8_t> joined;
    for (std::size_t j = 0; j < sorted.size(); ++j) {
        // Catches what the size test lets through: with a count of 3, the indexes 0, 1, 1 have the
        // right number of chunks, but position 2 holds index 1.
        if (sorted[j]->chunkIndex != static_cast<std::int64_t>(j))
            failAnchorChunk("Recovery anchor chunk indexes are not contiguous.");
    }
    for (const auto* chunk : sorted)
        joined.insert(joined.end(), chunk->chunkData.begin(), chunk->chunkData.end());
    if (static_cast<std::int64_t>(joined.size()) != reference.totalEncryptedByteCount)
        failAnchorChunk("Recovery anchor chunk byte count mismatch.");
    // Hashing comes last, after the cheaper checks, and proves that the joined bytes are the
    // locator that the header describes.
    if (crypto::sha256(joined) != reference.encryptedLocatorSHA256)
        failAnchorChunk("Recovery anchor chunk hash mismatch.");
    return prefixAnchorPayload(joined);
}

std::vector<TessellariumReassembledAnchorPayload>
reassembleAnchorPayloads(const std::vector<std::vector<std::uint8_t>>& payloads)
{
    using GroupKey = std::tuple<std::int64_t, std::array<std::uint8_t, 16>, std::array<std::uint8_t, 32>>;
    std::vector<TessellariumReassembledAnchorPayload> result;
    // The map orders groups by generation, then group ID, then hash, so the rejoined payloads
    // follow that order and not the order of arrival. Two complete groups of one generation give
    // two results.
    std::map<GroupKey, std::vector<TessellariumRecoveryAnchorChunk>> groups;
    for (const auto& payload : payloads) {
        if (auto chunk = decodeAnchorChunkPayload(payload)) {
            // The key copies its values out of the chunk before the next line moves the chunk
            // away.
            GroupKey key{chunk->generation, chunk->groupID, chunk->encryptedLocatorSHA256};
            groups[key].push_back(std::move(*chunk));
        } else {
            result.push_back({std::nullopt, payload});
        }
    }
    for (const auto& [key, chunks] : groups) {
        try {
            result.push_back({std::get<0>(key), reassembleAnchorChunkGroup(chunks)});
        } catch (const BackupEngineError&) {
            // A damaged or incomplete group is simply not an anchor.
        }
    }
    return result;
}

std::vector<std::vector<std::uint8_t>> anchorPayloadsOfLocator(const std::vector<std::vector<std::uint8_t>>& payloads,
                                                               std::span<const std::uint8_t> located,
                                                               std::int64_t generation)
{
    std::optional<std::array<std::uint8_t, 32>> digest;
    // Chunk headers hold the hash of the untagged locator, so the tag is cut off first. If
    // `located` is not in single form there is no digest, and only payloads equal to it can match.
    if (startsWithCompactTag(located, kRecoveryAnchorSingleTag))
        digest = crypto::sha256(located.subspan(kRecoveryAnchorSingleTag.size()));
    std::vector<std::vector<std::uint8_t>> result;
    for (const auto& payload : payloads) {
        if (const auto chunk = decodeAnchorChunkPayload(payload)) {
            if (digest && chunk->generation == generation && chunk->encryptedLocatorSHA256 == *digest)
                result.push_back(payload);
        } else if (std::equal(payload.begin(), payload.end(), located.begin(), located.end())) {
            result.push_back(payload);
        }
    }
    return result;
}

std::optional<TessellariumRecoveryAnchorChunkView>
recoveryAnchorChunkView(std::span<const std::uint8_t> payload)
{
    const auto chunk = decodeAnchorChunkPayload(payload);
    if (!chunk)
        return std::nullopt;
    return TessellariumRecoveryAnchorChunkView{
        std::vector<std::uint8_t>(chunk->groupID.begin(), chunk->groupID.end()),
        std::vector<std::uint8_t>(chunk->encryptedLocatorSHA256.begin(), chunk->encryptedLocatorSHA256.end()),
        chunk->chunkIndex, chunk->chunkCount};
}

} // namespace tess
