#pragma once

#include "engine/model/BackupEngineSnapshotManifest.h"
#include "engine/restore/BackupEngineBrowserTree.h"

#include <chrono>
#include <cstdint>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

// The restore sources that are not backup snapshots: a warped folder of Zira or a Common Documents
// snapshot, as the restore browser keeps them itself, the entries read from their manifests, the tree
// made of those entries and the rules the restore of a warped folder applies to a selection. The
// browser's loaders hand the controllers' manifest entries to these functions.
namespace tess {

enum class RestoreBrowserSourceSection { backups, warpedFiles, commonDocuments };
std::string_view restoreBrowserSourceSectionRawValue(RestoreBrowserSourceSection section);
// Exactly "backups", "warpedFiles" or "commonDocuments".
std::optional<RestoreBrowserSourceSection> restoreBrowserSourceSection(std::string_view rawValue);

enum class RestoreBrowserAuxiliarySourceKind { warp, commonDocuments };
// "warp", and "freeICloud" for Common Documents: the word its stored choices have always used.
std::string_view restoreBrowserAuxiliarySourceKindRawValue(RestoreBrowserAuxiliarySourceKind kind);
std::optional<RestoreBrowserAuxiliarySourceKind> restoreBrowserAuxiliarySourceKind(std::string_view rawValue);

struct RestoreBrowserAuxiliarySource {
    RestoreBrowserAuxiliarySourceKind kind = RestoreBrowserAuxiliarySourceKind::warp;
    std::string id;
    std::optional<std::string> exactWarpPath;
    std::optional<std::string> exactWarpDisplayName;
    std::optional<std::chrono::system_clock::time_point> createdAt;
    std::int64_t fileCount = 0;
    std::uint64_t logicalBytes = 0;
    std::optional<std::string> manifestKey;
    std::optional<std::string> snapshotID;
    std::string restoreRootName;
    std::optional<BackupEngineRetentionReason> retentionReason;
    bool operator==(const RestoreBrowserAuxiliarySource&) const = default;
    // The manifest key, else the snapshot ID: what the search keys the source's paths by.
    std::optional<std::string> keyIdentifier() const { return manifestKey ? manifestKey : snapshotID; }
};

// One item of an auxiliary source as its manifest lists it.
struct RestoreBrowserAuxiliaryEntry {
    std::string path;
    BackupEngineSnapshotEntryKind kind = BackupEngineSnapshotEntryKind::file;
    std::int64_t size = 0;
    std::int64_t modificationTimeNanoseconds = 0;
    bool isRestorable = true;
    bool operator==(const RestoreBrowserAuxiliaryEntry&) const = default;
};

// Which auxiliary source a loading or selection message names: a warped folder by its display name, a
// Common Documents snapshot by when it was made.
struct RestoreBrowserAuxiliaryPresentationSource {
    enum class Case { warp, commonDocuments };
    Case kind = Case::warp;
    std::string exactDisplayName;
    std::chrono::system_clock::time_point createdAt{};
    bool operator==(const RestoreBrowserAuxiliaryPresentationSource&) const = default;
    static RestoreBrowserAuxiliaryPresentationSource warp(std::string displayName)
    {
        return {Case::warp, std::move(displayName), {}};
    }
    static RestoreBrowserAuxiliaryPresentationSource
    commonDocuments(std::chrono::system_clock::time_point createdAt)
    {
        return {Case::commonDocuments, {}, createdAt};
    }
};

struct RestoreBrowserAuxiliaryPresentationState {
    enum class Case {
        loading,
        selectItems,
        restoredWarpItems,
        restoredCommonDocumentsFiles,
        none,
        restoring
    };
    Case kind = Case::none;
    std::optional<RestoreBrowserAuxiliaryPresentationSource> source;
    std::int64_t count = 0;
    bool operator==(const RestoreBrowserAuxiliaryPresentationState&) const = default;
};

// Trimmed; empty or "/" is "/"; otherwise made absolute and standardized ("." and ".." resolved, no
// trailing "/").
std::string normalizedBrowserPath(std::string_view text);
// "/" for "/", else the last component (the whole path when that is empty).
std::string browserNodeName(const std::string& path);

// One root, or none without entries. With the absolute-path check on, an entry whose trimmed path does
// not begin with "/" fails the whole tree ("Zira browser entry path is not absolute."); a later entry
// of the same normalised path replaces an earlier one. A warped folder's tree starts at its root path.
BackupEngineBrowserTree buildAuxiliaryBrowserTree(const std::vector<RestoreBrowserAuxiliaryEntry>& entries,
                                                  const std::optional<std::string>& rootPath,
                                                  bool checksAbsolutePaths);
// The path and every restorable path beneath it in the trees (never a sibling that only shares its
// beginning). The browser hands it the one node of that path, so that only its folder is walked.
std::set<std::string> restorableBrowserPaths(std::span<const BackupEngineBrowserNode> roots,
                                             const std::string& path);
// Normalised, "/" first, then shorter paths first (equal lengths in string order), without a path that
// another kept one holds.
std::vector<std::string> normalizedWarpRestoreSelection(const std::vector<std::string>& paths);
// The item path Zira restores: standardized, the root "/" as the empty string; a relative path fails
// ("Zira restore selection is not an absolute path.").
std::string warpRestoreItemPath(const std::string& path);

} // namespace tess
