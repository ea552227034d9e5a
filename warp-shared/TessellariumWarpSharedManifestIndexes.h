#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

// The two small shared files that tell every process which Warps may be presented: the visibility
// index (the Warps the main program last found visible) and the destroyed-manifest index (one
// tombstone per Zira restored or otherwise destroyed here, so that a stale copy of its manifest or
// marker is never presented or acted on again). Both are compact JSON directly in the shared Zira
// folder, replaced whole on every write.
//
// The operations take no lock and keep no state: serialising writers is the callers' task. Failures
// are the shared file errors (TessellariumWarpSharedManifestCoding.h) with code 259 (corrupt), 512
// (write failed) or 514 (invalid name for writing), the decoding errors of the documents, or the
// file system's errors unchanged.
namespace tess {

inline constexpr std::int64_t kDestroyedManifestIndexVersion = 1;

struct TessellariumWarpSharedManifestVisibilityIndex {
    std::chrono::system_clock::time_point generatedAt;
    // Unique, ascending as written.
    std::vector<std::string> visibleWarpIDs;
    bool operator==(const TessellariumWarpSharedManifestVisibilityIndex&) const = default;
};

struct TessellariumWarpSharedDestroyedManifestRecord {
    std::string warpID;
    std::string manifestKey;
    std::string originalFolderPath;
    std::chrono::system_clock::time_point destroyedAt;
    bool operator==(const TessellariumWarpSharedDestroyedManifestRecord&) const = default;
};

struct TessellariumWarpSharedDestroyedManifestIndex {
    std::int64_t version = kDestroyedManifestIndexVersion;
    std::chrono::system_clock::time_point generatedAt;
    // At most one per Zira, newest first, as written.
    std::vector<TessellariumWarpSharedDestroyedManifestRecord> records;
    bool operator==(const TessellariumWarpSharedDestroyedManifestIndex&) const = default;
};

// The compact JSON of each index, and its strict decoding (TessellariumWarpSharedDecodingError; the
// destroyed index reads its version first and refuses any but 1 with "Unsupported restored-Zira
// tombstone index version.").
std::string encodeManifestVisibilityIndex(const TessellariumWarpSharedManifestVisibilityIndex& index);
TessellariumWarpSharedManifestVisibilityIndex decodeManifestVisibilityIndex(std::string_view json);
std::string encodeDestroyedManifestIndex(const TessellariumWarpSharedDestroyedManifestIndex& index);
TessellariumWarpSharedDestroyedManifestIndex decodeDestroyedManifestIndex(std::string_view json);

// Replaces the visibility index with the given identifiers (duplicates dropped, sorted), dated now,
// and reads it back: other bytes fail with 512, another decoded index with 259.
void writeManifestVisibilityIndex(const std::vector<std::string>& visibleWarpIDs,
                                  const std::filesystem::path& warpRoot);
// The identifiers of the visibility index; none (distinct from an empty set) when the file is missing,
// unreadable or undecodable. Never fails.
std::optional<std::set<std::string>> loadVisibleWarpIDs(const std::filesystem::path& warpRoot);

// The validated tombstones; an absent file gives none. A file that cannot be read, decoded or
// validated is an error, and is left exactly as it is: nothing here repairs or rewrites it.
std::vector<TessellariumWarpSharedDestroyedManifestRecord>
loadDestroyedManifestRecords(const std::filesystem::path& warpRoot);
// Replaces the index with the given records, one per Zira (its latest; on equal dates the first
// given), newest first. An index that would not pass validation is refused with 259 before the file
// is touched; after the write the file is read back (512 for other bytes) and loaded again.
void writeDestroyedManifestRecords(const std::vector<TessellariumWarpSharedDestroyedManifestRecord>& records,
                                   const std::filesystem::path& warpRoot);
// Adds or replaces the tombstone of one Zira (any record of the same identifier or manifest key
// goes). Unsafe input fails with 514 before anything is read or written; an index that cannot be
// loaded blocks the addition.
void recordDestroyedManifest(const std::string& warpID, const std::string& manifestKey,
                             const std::string& originalFolderPath,
                             std::chrono::system_clock::time_point destroyedAt,
                             const std::filesystem::path& warpRoot);
// The rules a loaded index must keep; fails with 259 at the first breach.
void validateDestroyedManifestIndex(const TessellariumWarpSharedDestroyedManifestIndex& index);

} // namespace tess
