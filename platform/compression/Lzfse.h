#pragma once

// One-shot LZFSE helpers over the streaming coder (see CompressionStream.h for the streaming form).

#include "platform/compression/CompressionStream.h"
#include "platform/compression/LzfseEncoder.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

namespace tess::compression {

std::vector<std::uint8_t> lzfseEncode(std::span<const std::uint8_t> input);
// Fails with `CompressionError` on anything but one whole stream; `limits` caps the decoded size.
std::vector<std::uint8_t> lzfseDecode(std::span<const std::uint8_t> input, CompressionLimits limits = {});

} // namespace tess::compression
