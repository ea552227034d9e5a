#pragma once

#include "platform/compression/CompressionStream.h"

#include <cstdint>
#include <functional>
#include <span>
#include <vector>

namespace tess {

// Turns a whole snapshot manifest between its JSON bytes and its compressed bytes. Every failure is
// BackupEngineError manifestCompressionFailed with one of two fixed sentences; a failed call never
// hands out a partial result.
std::vector<std::uint8_t> runManifestCodec(std::span<const std::uint8_t> bytes,
                                           compression::CompressionOperation operation,
                                           compression::CompressionAlgorithm algorithm);
// Compresses the bytes `writeInput` hands to the function it is given, a piece at a time, so that the
// whole input is never held. The same failures as runManifestCodec; a failure of `writeInput` itself
// comes out as it is.
std::vector<std::uint8_t>
runManifestEncoder(const std::function<void(const std::function<void(std::span<const std::uint8_t>)>&)>& writeInput,
                   compression::CompressionAlgorithm algorithm);

} // namespace tess
