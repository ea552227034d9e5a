#pragma once

#include "platform/compression/CompressionError.h"
#include "platform/compression/CompressionStream.h"

#include <cstdint>
#include <cstdlib>
#include <optional>
#include <span>
#include <vector>

namespace tess::compression::fuzz {

// Decoded output is capped so that a tiny input that expands enormously stays cheap to run.
inline constexpr std::uint64_t kOutputLimit = std::uint64_t{64} << 20;

// Decodes `input` whole, or nothing when the decoder refuses it. Any other exception escapes and
// makes the fuzzer report the input.
inline std::optional<std::vector<std::uint8_t>> decodeWhole(std::span<const std::uint8_t> input,
                                                            CompressionAlgorithm algorithm)
{
    try {
        return decodeBuffer(input, algorithm, {.maxOutputBytes = kOutputLimit});
    } catch (const CompressionError&) {
        return std::nullopt;
    }
}

// The same decode pushed through in pieces of `inPiece` input and `outPiece` output bytes.
inline std::optional<std::vector<std::uint8_t>> decodeInPieces(std::span<const std::uint8_t> input,
                                                               CompressionAlgorithm algorithm,
                                                               std::size_t inPiece, std::size_t outPiece)
{
    try {
        auto stream =
            makeCompressionStream(CompressionOperation::decode, algorithm, {.maxOutputBytes = kOutputLimit});
        std::vector<std::uint8_t> out;
        std::vector<std::uint8_t> buffer(outPiece);
        std::size_t offset = 0;
        for (;;) {
            const std::size_t give = std::min(inPiece, input.size() - offset);
            const bool last = offset + give == input.size();
            const CompressionStep step = stream->process(input.subspan(offset, give), buffer, last);
            offset += step.consumed;
            out.insert(out.end(), buffer.begin(),
                       buffer.begin() + static_cast<std::ptrdiff_t>(step.produced));
            if (step.status == CompressionStatus::end)
                return out;
        }
    } catch (const CompressionError&) {
        return std::nullopt;
    }
}

// Whole and piecewise decoding must agree on every input: same bytes, or both refused.
inline void checkDecoder(const std::uint8_t* data, std::size_t size, CompressionAlgorithm algorithm)
{
    if (size == 0)
        return;
    // The first byte picks the piece sizes; the rest is the stream.
    const std::size_t inPiece = 1 + (data[0] & 0x0f) * 37;
    const std::size_t outPiece = 1 + (data[0] >> 4) * 613;
    const std::span<const std::uint8_t> stream(data + 1, size - 1);
    const auto whole = decodeWhole(stream, algorithm);
    const auto pieces = decodeInPieces(stream, algorithm, inPiece, outPiece);
    if (whole.has_value() != pieces.has_value() || (whole && *whole != *pieces))
        std::abort();
}

} // namespace tess::compression::fuzz
