#pragma once

// Streams of the program's two codecs, and the helpers that drive one over a whole input.

#include "platform/compression/CompressionCodec.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <vector>

namespace tess::compression {

std::unique_ptr<CompressionStream> makeCompressionStream(CompressionOperation operation,
                                                         CompressionAlgorithm algorithm,
                                                         CompressionLimits limits = {});

// The whole input encoded or decoded in one call. Decoding stops at the end marker (bytes after it are
// ignored, as the platform stream does) and fails on anything short of it.
std::vector<std::uint8_t> transformBuffer(std::span<const std::uint8_t> input, CompressionOperation operation,
                                          CompressionAlgorithm algorithm, CompressionLimits limits = {});
inline std::vector<std::uint8_t> encodeBuffer(std::span<const std::uint8_t> input,
                                              CompressionAlgorithm algorithm, CompressionLimits limits = {})
{
    return transformBuffer(input, CompressionOperation::encode, algorithm, limits);
}
inline std::vector<std::uint8_t> decodeBuffer(std::span<const std::uint8_t> input,
                                              CompressionAlgorithm algorithm, CompressionLimits limits = {})
{
    return transformBuffer(input, CompressionOperation::decode, algorithm, limits);
}

} // namespace tess::compression
