#pragma once

// One-shot LZFSE helpers over the streaming coder (see CompressionStream.h for the streaming form).

#include "platform/compression/CompressionStream.h"

#include <span>
#include <vector>

namespace tess::compression {

std::vector<std::uint8_t> lzfseEncode(std::span<const std::uint8_t> input);
// Whether lzfseEncode(input) is at most `bound` bytes long, without always encoding all of it: the
// answer comes as soon as the blocks made so far are too long, or the worst the rest could add fits.
bool lzfseEncodesWithin(std::span<const std::uint8_t> input, std::uint64_t bound);
// Fails with `CompressionError` on anything but one whole stream; `limits` caps the decoded size.
std::vector<std::uint8_t> lzfseDecode(std::span<const std::uint8_t> input, CompressionLimits limits = {});

} // namespace tess::compression
