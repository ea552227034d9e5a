#pragma once

#include "platform/compression/CompressionStream.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

namespace tess {

// yyyyMMddHHmmss of the time in UTC.
std::string compactUTCTimestamp(std::chrono::system_clock::time_point time);

// "devices/<device namespace>/manifests/warp_<UTC yyyyMMddHHmmss>_<warpID>.json.lzfse": where a Zira
// manifest is stored in the Zira bucket. The time text is the same whatever the local time zone.
std::string warpManifestObjectKey(const std::string& deviceID, std::chrono::system_clock::time_point time,
                                  const std::string& warpID);

// One whole manifest between its JSON bytes and its stored LZFSE stream (no header or framing of its
// own), through a 64 KiB working buffer. Throws BackupEngineError manifestCompressionFailed with
// "Tessellarium could not initialize the Zira manifest codec." or "Tessellarium could not process the
// Zira manifest data."; a truncated or foreign stream is the second. No partial result.
std::vector<std::uint8_t> processWarpManifestData(std::span<const std::uint8_t> input,
                                                  compression::CompressionOperation operation,
                                                  compression::CompressionAlgorithm algorithm);

struct TessellariumWarpManifest;

// Writes the manifest's JSON to the file atomically and reads it back: the bytes must be exactly those
// written (else stageFailed with `stage` and `notExact`) and decode to a manifest in absolute-path form
// of the same Zira and key (else `stage` and `otherZira`).
void writeWarpManifestFileVerified(const std::filesystem::path& file,
                                   const TessellariumWarpManifest& manifest, const std::string& stage,
                                   const std::string& notExact, const std::string& otherZira);

} // namespace tess
