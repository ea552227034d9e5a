#pragma once

#include "engine/model/BackupEngineSharedManifest.h"
#include "engine/model/BackupEngineSnapshotManifest.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <span>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// The manifest codec of the cache and of the remote manifest object, and the ordering and selection
// rules the engine applies when it picks a manifest from the local manifest index. The cache's file
// operations are the manifest index's.
namespace tess {

class BackupEnginePackedSnapshotEntries;

// JSON with ISO-8601 dates compressed as one LZFSE stream, followed by an integrity trailer (a tag and
// the SHA-256 of the stream's bytes), and back. The stream ends at its own end marker, so a reader
// that does not know the trailer ignores it; a manifest stored without one (written before it existed)
// is still read where the trailer rule below allows it. Compression failures throw BackupEngineError manifestCompressionFailed; a trailer
// that does not match, or a text longer than kMaximumManifestTextBytes, stageFailed "Backup manifest
// integrity"; decoding failures the manifest decoder's error.
inline constexpr std::string_view kManifestIntegrityTag = "tessellarium-manifest-sha256";
inline constexpr std::size_t kMaximumManifestTextBytes = std::size_t{1} << 30;
// Whether a manifest may come without its trailer. A damaged or cut-off trailer must never let the bytes
// pass as a manifest stored before the trailer existed: only a key for which no trailer was ever written
// (manifestIntegrityTrailerRule says which for the cache) may lack one, and then its bytes must end
// with the codec's own end marker, with nothing after it. A missing trailer that is not allowed is
// stageFailed "Backup manifest integrity".
enum class ManifestIntegrityTrailer { required, absentIfNeverWritten };
// Whether the bytes end in a trailer's tag (its digest is checked only when they are decoded).
bool hasManifestIntegrityTrailer(std::span<const std::uint8_t> bytes);
// What the cache folder knows of a key: once a file of the key was written or read with its trailer,
// the trailer is required of it for ever (a cut-off trailer leaves bytes that end at the codec's own
// end marker); a key never seen with one may still be a manifest stored before the trailer existed.
// The record is one empty file per key in a folder beside the cache ("ManifestCacheIntegrityTrailers").
ManifestIntegrityTrailer manifestIntegrityTrailerRule(const std::filesystem::path& cacheFolder,
                                                      const std::string& manifestKey);
// Records that the key's manifest was seen with its trailer; a record that cannot be written is left
// to the next write or read of the key (it only ever makes the rule stricter).
void recordManifestIntegrityTrailer(const std::filesystem::path& cacheFolder, const std::string& manifestKey) noexcept;
std::vector<std::uint8_t> encodeManifestForStorage(const BackupEngineSnapshotManifest& manifest);
// The same bytes as text, made in place: `reserveBytes` (the size of an earlier encoding of the same
// manifest, when known) is reserved at the start, so that a large tree's manifest is neither grown
// through larger and larger buffers nor copied once made.
std::string encodeManifestForStorageAsText(const BackupEngineSnapshotManifest& manifest, std::size_t reserveBytes = 0);
// The same of `manifest` with `entries` in place of its own entries (which it leaves out).
std::string encodeManifestForStorageAsText(const BackupEngineSnapshotManifest& manifest,
                                           const BackupEnginePackedSnapshotEntries& entries,
                                           std::size_t reserveBytes = 0);
BackupEngineSnapshotManifest
decodeManifestFromStorage(std::span<const std::uint8_t> bytes,
                          ManifestIntegrityTrailer trailer = ManifestIntegrityTrailer::required);
BackupEngineSnapshotManifest
decodeManifestFromStorage(std::span<const std::uint8_t> bytes, std::size_t maximumTextBytes,
                          ManifestIntegrityTrailer trailer = ManifestIntegrityTrailer::required);
// The same of bytes read for this decode alone (a cached file's): the front the codec is done with
// goes back to the system while the entries are made of it, so that a large tree's compressed
// manifest is not held beside them. Only the last MiB of the stream and its trailer stay readable
// afterwards; the rest of `bytes` reads as zeros.
BackupEngineSnapshotManifest
decodeManifestReadOnceFromStorage(std::span<const std::uint8_t> bytes,
                                  ManifestIntegrityTrailer trailer = ManifestIntegrityTrailer::required);
// The entries of a stored manifest handed to `entry` as they are read, without the manifest being held:
// whether the whole decode would give exactly those entries (in some order). When it would not, or
// cannot say without decoding it whole (any failure included), false; `entry` may have seen some of
// them, and decodeManifestFromStorage says what it makes of the bytes.
bool readManifestEntriesFromStorage(std::span<const std::uint8_t> bytes,
                                    const std::function<void(const BackupEngineSnapshotEntry&)>& entry,
                                    ManifestIntegrityTrailer trailer = ManifestIntegrityTrailer::required);
// The codec alone, in either direction.
std::vector<std::uint8_t> runManifestCodec(std::span<const std::uint8_t> input, bool encode);

// A manifest key with its manifest, as an entry of the local index's map.
using BackupEngineManifestPair = BackupEngineManifestsByKey::value_type;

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
