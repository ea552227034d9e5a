/*
 * Forwards whole buffers to the shared encode and decode helpers with the algorithm fixed to
 * LZFSE; only decoding takes limits.
 */
#include "platform/compression/Lzfse.h"

namespace tess::compression {

std::vector<std::uint8_t> lzfseEncode(std::span<const std::uint8_t> input)
{
    return encodeBuffer(input, CompressionAlgorithm::lzfse);
}

std::vector<std::uint8_t> lzfseDecode(std::span<const std::uint8_t> input, CompressionLimits limits)
{
    return decodeBuffer(input, CompressionAlgorithm::lzfse, limits);
}

} // namespace tess::compression
