#pragma once

#include "engine/model/BackupEngineSnapshotManifest.h"

#include <chrono>
#include <cstdint>
#include <map>
#include <span>
#include <filesystem>
#include <set>
#include <string>
#include <utility>
#include <vector>

// The manifest codec of the cache and of the remote manifest object, and the ordering and selection
// rules the engine applies when it picks a manifest from the local manifest index. The cache's file
// operations are members of BackupEngineController.
namespace tess {

// JSON with ISO-8601 dates compressed as one LZFSE stream, and back. Compression failures throw
// BackupEngineError manifestCompressionFailed; decoding failures the manifest decoder's error.
std::vector<std::uint8_t> encodeManifestForStorage(const BackupEngineSnapshotManifest& manifest);
BackupEngineSnapshotManifest decodeManifestFromStorage(std::span<const std::uint8_t> bytes);
// The codec alone, in either direction.
std::vector<std::uint8_t> runManifestCodec(std::span<const std::uint8_t> input, bool encode);

using BackupEngineManifestPair = std::pair<std::string, BackupEngineSnapshotManifest>;

bool manifestPairHasKeyIn(const BackupEngineManifestPair& pair, const std::set<std::string>& keys);
bool manifestPairIsNewer(const BackupEngineManifestPair& a, const BackupEngineManifestPair& b);
bool manifestPairMatchesSourceRoots(const BackupEngineManifestPair& pair, const std::set<std::string>& keys,
                                    const std::vector<std::string>& sortedSourceRoots);
bool manifestPairOrderAroundReferenceDate(const BackupEngineManifestPair& a, const BackupEngineManifestPair& b,
                                          std::chrono::system_clock::time_point referenceDate);
void assignRetentionReasonToUnassignedKeys(const std::vector<std::string>& keys, BackupEngineRetentionReason reason,
                                           const std::set<std::string>& keptKeys,
                                           std::map<std::string, BackupEngineRetentionReason>& reasonsByKey);
// Fewer characters first (counted as grapheme clusters), then by path.
bool urlPathLengthOrder(const std::filesystem::path& a, const std::filesystem::path& b);

} // namespace tess
