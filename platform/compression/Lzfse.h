#pragma once

// One-shot LZFSE helpers over the streaming coder (see CompressionStream.h for the streaming form).

#include "platform/compression/CompressionStream.h"

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace tess::compression {

std::vector<std::uint8_t> lzfseEncode(std::span<const std::uint8_t> input);
// Whether lzfseEncode(input) is at most `bound` bytes long, without always encoding all of it: the
// answer comes as soon as the blocks made so far are too long, or the worst the rest could add fits.
bool lzfseEncodesWithin(std::span<const std::uint8_t> input, std::uint64_t bound);
// lzfseEncode(input) when it is at most `bound` bytes long, else nothing, read from where the input
// lies rather than copied through a stream, and given up once the blocks made so far are too long.
std::optional<std::vector<std::uint8_t>> lzfseEncodeWithin(std::span<const std::uint8_t> input,
                                                           std::uint64_t bound);
// Fails with `CompressionError` on anything but one whole stream; `limits` caps the decoded size.
std::vector<std::uint8_t> lzfseDecode(std::span<const std::uint8_t> input, CompressionLimits limits = {});

} // namespace tess::compression
