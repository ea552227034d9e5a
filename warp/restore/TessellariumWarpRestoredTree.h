#pragma once

#include "engine/restore/RestoredMetadata.h"
#include "warp/model/TessellariumWarpManifest.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>

#include <qcoro/qcorotask.h>

// A warped folder built again from its stored objects, and the proofs that a folder holds exactly what
// a Zira manifest describes. A restored tree replaces a marker folder only after these proofs pass, and
// a leftover transaction folder is removed only when it holds nothing the network does not keep.
namespace tess {

// A restored item carries its tags and label colour exactly as the manifest saved them (`saved`, the
// entry's recorded attributes), whatever the Zira put on its cached or opened copy in between; an item
// the manifest does not know (`saved` none) only loses the Zira's own tags and colour. Never fails.
void resetRestoredFinderCues(const std::vector<BackupEngineSnapshotExtendedAttribute>* saved,
                             const std::filesystem::path& item);

// The last step of a committed restore at `root`: every item looks as it did before it was warped, and
// a marker file the manifest does not list (one a stopped marker left behind) goes. Never fails: an
// item that cannot be visited is reported through `log` ("error") and the walk goes on.
void finalizeRestoredWarpTree(const std::filesystem::path& root, const TessellariumWarpManifest& manifest,
                              const std::function<void(const std::string&, const std::string&)>& log);

// The metadata recorded for an entry, as the restore applies and verifies it (ownership best effort:
// a process that may not give files away restores them as its own).
TessellariumFilesystemMetadataSnapshot metadataSnapshotOfWarpEntry(const TessellariumWarpEntry& entry);

// Throws stageFailed "Zira restore integrity" unless `root` holds every entry of the manifest with its
// kind, size, checksum, link target and recorded metadata, and is not a marker folder. Read-only but for
// file flags put back where they differ.
void verifyRestoredWarpTree(const TessellariumWarpManifest& manifest, const std::filesystem::path& root);

// Throws stageFailed "Zira local cleanup" (or an item's own mismatch) unless the candidate holds only
// unchanged items of the manifest; items the manifest names may be missing. An interrupted cleanup may
// have made items owner-only, which is accepted. Read-only.
void validateInterruptedCleanupCandidate(const TessellariumWarpManifest& manifest,
                                         const std::filesystem::path& candidate);

struct TessellariumWarpTreeDownload {
    // The bytes of one stored object: the Zira bucket's, or the Backup bucket's for a reused payload.
    std::function<QCoro::Task<std::string>(std::string key, bool backupBucket, std::stop_token)> download;
    // Where downloaded parts wait to be decoded (owner-only files, removed after each item).
    std::filesystem::path temporaryFolder;
    // Bytes of file content written so far, and the total.
    std::function<void(std::uint64_t done, std::uint64_t total, const std::string& item)> progress;
};

// Builds the Zira's whole tree inside `stagingRoot` as the folder named by the manifest's display name:
// folders, files from their payload parts (decoded and checked against their checksum), links, hard
// links of one group as one file, then every item's recorded metadata, folders last and deepest first.
// Returns the number of entries restored. Throws the first failure; what was written stays in the
// staging root for the caller to remove.
QCoro::Task<std::int64_t> downloadWarpTree(TessellariumWarpManifest manifest,
                                           std::filesystem::path stagingRoot,
                                           TessellariumWarpTreeDownload how, std::stop_token token);

} // namespace tess
