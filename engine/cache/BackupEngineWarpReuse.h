#pragma once

// A file Zira is about to upload may already be stored by a Backup snapshot; its payload objects can
// then be reused instead of uploaded again. Metadata only says a file probably did not change, so the
// Backup copy is reused only when its content checksum equals the file's.

#include "engine/model/BackupEngineSnapshotManifest.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include <qcoro/qcorotask.h>

namespace tess {

// What Zira knows of one entry of its folder.
struct BackupEngineWarpFileEntry {
    BackupEngineSnapshotEntryKind kind = BackupEngineSnapshotEntryKind::file;
    std::int64_t size = 0;
    std::int64_t modificationTimeNanoseconds = 0;
    std::optional<std::int64_t> statusChangeTimeNanoseconds;
    std::optional<std::int64_t> birthTimeNanoseconds;
    std::optional<TessellariumHardLinkIdentity> hardLinkIdentity;
    // Lower-case hexadecimal SHA-256 of the content when Zira has read it; otherwise the file at the
    // given path is hashed once a candidate is found.
    std::optional<std::string> contentChecksumSHA256;
    bool operator==(const BackupEngineWarpFileEntry&) const = default;
};

// Whether a Backup entry's metadata matches the Zira entry: same kind and size, times within a second,
// and the same hard-link identity or status-change time.
bool warpEntryMetadataMatches(const BackupEngineSnapshotEntry& backup, const BackupEngineWarpFileEntry& warp);

// What the reuse reads of the engine: its published manifests and the stored objects.
struct BackupEngineWarpReuseSources {
    // The local manifest index, read again from the cache: the manifest keys.
    std::function<QCoro::Task<std::vector<std::string>>()> loadLocalManifestIndex;
    // Every key of the backup bucket.
    std::function<QCoro::Task<std::vector<std::string>>(std::stop_token)> listBackupObjectKeys;
    std::function<BackupEngineSnapshotManifest(const std::string& manifestKey)> loadCachedManifest;
};

// One file Zira asks about, by its absolute path.
struct BackupEngineWarpReuseQuestion {
    BackupEngineWarpFileEntry entry;
    std::string absolutePath;
};

// For each question, the newest published Backup entry for its path whose metadata matches, whose
// Backup payload objects are all still stored and whose content checksum equals the file's; none
// otherwise. The whole folder is asked at once: the index and the bucket's listing are read once and
// each manifest is loaded once, newest first, for every file still without an answer. Asked a file at
// a time, a folder of thousands of files read the listing and decoded every manifest once per file.
QCoro::Task<std::vector<std::optional<BackupEngineSnapshotEntry>>>
reusableBackupEntriesForWarp(BackupEngineWarpReuseSources sources,
                             std::vector<BackupEngineWarpReuseQuestion> questions,
                             std::stop_token token = {});

} // namespace tess
