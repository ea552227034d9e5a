#pragma once

#include "platform/compression/CompressionStream.h"

#include <cstdint>
#include <span>
#include <vector>

namespace tess {

// Turns a whole snapshot manifest between its JSON bytes and its compressed bytes. Every failure is
// BackupEngineError manifestCompressionFailed with one of two fixed sentences; a failed call never
// hands out a partial result.
std::vector<std::uint8_t> runManifestCodec(std::span<const std::uint8_t> bytes,
                                           compression::CompressionOperation operation,
                                           compression::CompressionAlgorithm algorithm);

} // namespace tess
