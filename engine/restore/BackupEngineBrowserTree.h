#pragma once

#include "core/runtime/Published.h"
#include "engine/model/BackupEngineSnapshotManifest.h"

#include <qcoro/qcorotask.h>

#include <cstdint>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

// A cached manifest as the restore browser's tree of folders and items, and the rows it shows.
namespace tess {

struct BackupEngineBrowserNode {
    std::string path;
    std::string name;
    BackupEngineSnapshotEntryKind kind = BackupEngineSnapshotEntryKind::directory;
    bool isRestorable = false;
    std::int64_t size = 0;
    std::int64_t modificationTimeNanoseconds = 0;
    bool isRecentlyDeleted = false;
    std::vector<BackupEngineBrowserNode> children;
    bool operator==(const BackupEngineBrowserNode&) const = default;
};

struct BackupEngineBrowserVisibleRow {
    std::string path;
    BackupEngineBrowserNode node;
    std::int64_t depth = 0;
    bool operator==(const BackupEngineBrowserVisibleRow&) const = default;
};

struct BackupEnginePreparedBrowserSnapshot {
    BackupEngineSnapshotManifest manifest;
    std::vector<BackupEngineBrowserNode> treeRoots;
    std::set<std::string> restorableEntryPaths;
    std::set<std::string> directoryPaths;
    bool operator==(const BackupEnginePreparedBrowserSnapshot&) const = default;
};

// Reads, decodes and builds the tree of one cached manifest off the main thread, with the checks and
// errors of the cache loader.
QCoro::Task<BackupEnginePreparedBrowserSnapshot>
prepareBrowserSnapshot(std::filesystem::path cacheFile, std::string manifestKey, std::set<std::string> recentlyDeletedPaths);
// The same work on the calling thread.
BackupEnginePreparedBrowserSnapshot prepareBrowserSnapshotNow(const std::filesystem::path& cacheFile,
                                                              const std::string& manifestKey,
                                                              const std::set<std::string>& recentlyDeletedPaths);

std::vector<BackupEngineBrowserNode> buildBrowserTree(const BackupEngineSnapshotManifest& manifest,
                                                      const std::set<std::string>& recentlyDeletedPaths);
std::set<std::string> collectDirectoryPaths(const std::vector<BackupEngineBrowserNode>& roots);
// Folders first; otherwise by display name, compared case-insensitively in the user's locale.
bool browserChildPrecedes(const std::string& aName, BackupEngineSnapshotEntryKind aKind, const std::string& bName,
                          BackupEngineSnapshotEntryKind bKind);
std::vector<BackupEngineBrowserVisibleRow> flattenBrowserRows(const std::vector<BackupEngineBrowserNode>& roots,
                                                              const std::set<std::string>& expandedDirectoryPaths);
// The top-level folders of a tree: for a loaded snapshot, the root "/" alone.
std::set<std::string> defaultExpandedBrowserDirectoryPaths(const std::vector<BackupEngineBrowserNode>& roots);
bool isPathWithinBrowserSelection(const std::string& candidate, const std::string& selectedPath,
                                  const std::string& prefix);

// The browser's published tree, expanded folders and visible rows.
class BackupEngineBrowserState {
public:
    Published<std::vector<BackupEngineBrowserNode>> backupBrowserTreeRoots;
    Published<std::set<std::string>> backupBrowserDirectoryPaths;
    Published<std::set<std::string>> backupBrowserExpandedDirectoryPaths;
    Published<std::vector<BackupEngineBrowserVisibleRow>> backupBrowserVisibleRows;
    Published<std::int64_t> backupBrowserLoadGeneration{0};

    // Must run after each change of the tree or of the expanded folders.
    void rebuildBackupBrowserVisibleRows();
    // Open every folder of the loaded tree; fold it back to its top-level folders. Without a loaded
    // tree both change nothing; the selection is never touched.
    void expandAllBrowserDirectories();
    void collapseBrowserTreeToTopLevel();
};

} // namespace tess
