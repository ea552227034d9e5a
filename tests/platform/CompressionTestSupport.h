#pragma once

#include "platform/compression/CompressionError.h"
#include "platform/compression/CompressionStream.h"
#include "platform/compression/LzfseFormat.h"
#include "tests/support/FileContents.h"
#include "tests/support/GeneratorBytes.h"

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <random>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

namespace tess::compression::testing {

using Bytes = std::vector<std::uint8_t>;

inline Bytes readFile(const std::filesystem::path& path)
{
    if (!std::ifstream(path, std::ios::binary))
        throw std::runtime_error("Cannot read " + path.string() + ".");
    return tess::test::readFileBytes(path);
}

// The interoperability vectors: TESS_LZFSE_VECTORS when set, else the shared reference folder beside
// the source tree, else the copy the repository carries for machines without that folder (CTest sets
// TESS_SOURCE_DIR to the repository root and runs from it).
inline std::filesystem::path lzfseVectorsDirectory()
{
    if (const char* dir = std::getenv("TESS_LZFSE_VECTORS"); dir != nullptr && *dir != '\0')
        return dir;
    std::filesystem::path root = ".";
    if (const char* source = std::getenv("TESS_SOURCE_DIR"); source != nullptr && *source != '\0')
        root = source;
    const auto shared = root / ".." / "shared" / "vectors" / "lzfse";
    if (std::filesystem::exists(shared / "index.json"))
        return shared;
    return root / "tests" / "data" / "lzfse-vectors";
}

inline Bytes randomBytes(std::size_t size, std::uint32_t seed)
{
    std::mt19937 rng(seed);
    Bytes out(size);
    tess::test::fillWithGeneratorDraws(out, rng);
    return out;
}

// Text made of a small vocabulary: repetitive enough for long matches, varied enough for many of them.
inline Bytes textBytes(std::size_t size, std::uint32_t seed)
{
    static const char* const kWords[] = {
        "backup", "snapshot", "manifest", "payload", "object", "bucket",  "recovery", "the",  "of",   "and",
        "sector", "host",     "contract", "wallet",  "seed",   "restore", "folder",   "file", "size", "hash"};
    std::mt19937 rng(seed);
    Bytes out;
    out.reserve(size + 16);
    while (out.size() < size) {
        const std::string word = kWords[rng() % std::size(kWords)];
        out.insert(out.end(), word.begin(), word.end());
        out.push_back(rng() % 11 == 0 ? '\n' : ' ');
    }
    out.resize(size);
    return out;
}

struct BlockInfo {
    std::uint32_t magic = 0;
    std::size_t headerBytes = 0;
    std::size_t payloadBytes = 0;
    std::size_t rawBytes = 0;
};

// The blocks of a well-formed LZFSE stream, up to and including the end-of-stream block.
inline std::vector<BlockInfo> lzfseBlocks(std::span<const std::uint8_t> stream)
{
    using namespace tess::compression::lzfse;
    std::vector<BlockInfo> blocks;
    std::size_t at = 0;
    while (at + 4 <= stream.size()) {
        const std::uint8_t* p = stream.data() + at;
        BlockInfo b;
        b.magic = load32(p);
        switch (b.magic) {
        case kEndOfStreamMagic:
            b.headerBytes = 4;
            break;
        case kUncompressedMagic:
            b.headerBytes = kUncompressedHeaderSize;
            b.rawBytes = b.payloadBytes = load32(p + 4);
            break;
        case kLzvnMagic:
            b.headerBytes = kLzvnHeaderSize;
            b.rawBytes = load32(p + 4);
            b.payloadBytes = load32(p + 8);
            break;
        case kCompressedV2Magic: {
            b.headerBytes = v2HeaderSize(stream.subspan(at, kV2FixedHeaderSize));
            const auto h = parseV2Header(stream.subspan(at, b.headerBytes));
            if (!h)
                throw std::runtime_error("Bad v2 header.");
            b.rawBytes = h->rawBytes;
            b.payloadBytes = h->payloadBytes;
            break;
        }
        case kCompressedV1Magic: {
            const BlockHeader h = parseV1Header(stream.subspan(at, kV1HeaderSize));
            b.headerBytes = kV1HeaderSize;
            b.rawBytes = h.rawBytes;
            b.payloadBytes = h.payloadBytes;
            break;
        }
        default:
            throw std::runtime_error("Unknown block magic.");
        }
        blocks.push_back(b);
        at += b.headerBytes + b.payloadBytes;
        if (b.magic == kEndOfStreamMagic)
            break;
    }
    return blocks;
}

// Runs the whole input through a new stream, giving it at most `inPiece` input bytes and `outPiece`
// output bytes a call, the final flag only once the input is all given.
inline Bytes runInPieces(CompressionOperation operation, CompressionAlgorithm algorithm,
                         std::span<const std::uint8_t> input, std::size_t inPiece, std::size_t outPiece,
                         CompressionLimits limits = {})
{
    auto stream = makeCompressionStream(operation, algorithm, limits);
    Bytes out;
    Bytes buffer(outPiece);
    std::size_t offset = 0;
    for (std::size_t calls = 0;; ++calls) {
        if (calls > 100'000'000)
            throw std::runtime_error("The stream does not make progress.");
        const std::size_t give = std::min(inPiece, input.size() - offset);
        const bool last = offset + give == input.size();
        const CompressionStep r = stream->process(input.subspan(offset, give), buffer, last);
        if (r.consumed > give || r.produced > buffer.size())
            throw std::runtime_error("The stream reported more than it was given.");
        offset += r.consumed;
        out.insert(out.end(), buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(r.produced));
        if (r.status == CompressionStatus::end)
            return out;
    }
}

// What decoding a stream gave: its bytes, or the kind of error that refused it (with no bytes: what a
// refused stream made before its error depends on the pieces and is never used).
struct DecodeOutcome {
    Bytes bytes;
    std::optional<CompressionError::Kind> failure;
    bool operator==(const DecodeOutcome&) const = default;
};

// Decodes `input` through processAll in pieces of `piece` bytes, checking that none is larger.
inline DecodeOutcome decodeThroughProcessAll(std::span<const std::uint8_t> input, std::size_t piece,
                                             CompressionLimits limits = {})
{
    DecodeOutcome outcome;
    try {
        auto stream = makeCompressionStream(CompressionOperation::decode, CompressionAlgorithm::lzfse, limits);
        processAll(*stream, input, true, [&](std::span<const std::uint8_t> made) {
            if (made.empty() || made.size() > piece)
                throw std::runtime_error("processAll handed out a piece of " + std::to_string(made.size()) +
                                         " bytes.");
            outcome.bytes.insert(outcome.bytes.end(), made.begin(), made.end());
        }, piece);
    } catch (const CompressionError& e) {
        outcome = {{}, e.kind()};
    }
    return outcome;
}

// Decodes `input` through `process`, into a caller's buffer of `piece` bytes at a time.
inline DecodeOutcome decodeThroughProcess(std::span<const std::uint8_t> input, std::size_t piece,
                                          CompressionLimits limits = {})
{
    DecodeOutcome outcome;
    try {
        outcome.bytes = runInPieces(CompressionOperation::decode, CompressionAlgorithm::lzfse, input,
                                    input.size(), piece, limits);
    } catch (const CompressionError& e) {
        outcome = {{}, e.kind()};
    }
    return outcome;
}

} // namespace tess::compression::testing
