#pragma once

#include "core/runtime/Published.h"
#include "engine/controller/BackupEngineSelectedPaths.h"
#include "engine/model/BackupEngineSnapshotManifest.h"
#include "engine/restore/BackupEngineLoadedBrowserSnapshot.h"
#include "platform/base/Crypto.h"

#include <qcoro/qcorotask.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

// A cached manifest as the restore browser's tree of folders and items, and the rows it shows.
namespace tess {

// One folder or item of a loaded tree. A snapshot may hold a million of them, so a node is a few
// fields beside two views: its entry, in the manifest its tree keeps a share of (its path, size and
// time are the entry's own), or, for a folder no entry names, its path in the small text its tree
// keeps for those; and its children, a run of the one array of nodes its tree keeps. A node is read
// where its tree holds it; it owns nothing and is never copied out of its tree.
struct BackupEngineBrowserNode {
    // The entry when `hasEntry`, otherwise the first character of the path.
    const void* source = nullptr;
    const BackupEngineBrowserNode* firstChild = nullptr;
    std::uint32_t childCount = 0;
    // The name shown is the path's last part ("/" and a path that ends in a slash show whole): where it
    // starts in the path.
    std::uint32_t nameStart = 0;
    std::uint32_t pathLength = 0;
    BackupEngineSnapshotEntryKind kind = BackupEngineSnapshotEntryKind::directory;
    bool isRestorable = false;
    bool isRecentlyDeleted = false;
    bool hasEntry = false;

    const BackupEngineSnapshotEntry* entry() const
    {
        return hasEntry ? static_cast<const BackupEngineSnapshotEntry*>(source) : nullptr;
    }
    std::string_view path() const
    {
        return {hasEntry ? entry()->path.data() : static_cast<const char*>(source), pathLength};
    }
    std::string_view name() const { return path().substr(std::min(nameStart, pathLength)); }
    std::span<const BackupEngineBrowserNode> children() const { return {firstChild, childCount}; }
    // A folder no entry names has no size.
    std::int64_t size() const { return hasEntry ? entry()->size : 0; }
};

// One shown row. It refers to its node inside the loaded tree and shares the tree's ownership, so a
// row costs the same whatever lies beneath its node, and two rows are equal when they show the same
// node of the same tree at the same depth.
struct BackupEngineBrowserVisibleRow {
    std::string path;
    std::shared_ptr<const BackupEngineBrowserNode> node;
    std::int64_t depth = 0;
    bool operator==(const BackupEngineBrowserVisibleRow&) const = default;
};

// A loaded tree: its nodes, the entries they read and its roots, held once and shared by every copy
// and every row that shows one of its nodes. Two trees are equal when they are the same loaded tree,
// which keeps a republished tree from being compared node by node.
class BackupEngineBrowserTree {
public:
    // What a tree holds: every node in one array (a node's children side by side), a share of the
    // entries the nodes read (a large snapshot's paths are not held twice), the paths of the folders no
    // entry names in one text, and where its roots are in the array.
    struct Storage {
        std::shared_ptr<const void> entries;
        std::string madeText;
        std::vector<BackupEngineBrowserNode> nodes;
        std::size_t firstRoot = 0;
        std::size_t rootCount = 0;
    };

    BackupEngineBrowserTree() = default;
    explicit BackupEngineBrowserTree(std::shared_ptr<const Storage> storage);

    std::span<const BackupEngineBrowserNode> roots() const;
    // Every node, the roots among them, in the order of the one array.
    std::span<const BackupEngineBrowserNode> nodes() const;
    bool empty() const { return roots().empty(); }
    // A reference to a node of this tree that keeps the whole tree alive.
    std::shared_ptr<const BackupEngineBrowserNode> refer(const BackupEngineBrowserNode& node) const;
    // The same nodes from `node` down, as the only root of a tree that shares this one's storage.
    BackupEngineBrowserTree startingAt(const BackupEngineBrowserNode& node) const;
    bool operator==(const BackupEngineBrowserTree& other) const
    {
        return storage_ == other.storage_ && roots().data() == other.roots().data();
    }

private:
    std::shared_ptr<const Storage> storage_;
    std::span<const BackupEngineBrowserNode> roots_;
};

struct BackupEnginePreparedBrowserSnapshot {
    // Shared with the tree, which reads its entries; none when the tree was built from the index's.
    std::shared_ptr<const BackupEngineSnapshotManifest> manifest;
    BackupEngineBrowserTree tree;
    // Sorted, without repeats: the tree's own nodes by their places in its array, with a share of it.
    BackupEngineSelectedPaths restorableEntryPaths;
    std::set<std::string> directoryPaths;
    // The cache file the manifest was read from, as it was just before the read.
    std::optional<FileIdentity> cacheFile;
    // The SHA-256 of the bytes read, when they were read here (not with an already decoded manifest).
    std::optional<crypto::Sha256Digest> fileDigest;
    // The tree was built from the manifest index's manifest of these bytes: `manifest` stays empty.
    bool builtFromIndexedManifest = false;
};

// A manifest already decoded from the cache file, with the identity the file had when it was read.
using BackupEngineDecodedCachedManifest =
    std::pair<std::shared_ptr<const BackupEngineSnapshotManifest>, FileIdentity>;
// The manifest index's manifest of a key, shared, with the SHA-256 of the bytes it was decoded from.
struct BackupEngineIndexedCachedManifest {
    std::shared_ptr<const BackupEngineSnapshotManifest> manifest;
    crypto::Sha256Digest fileDigest{};
};

// Reads, decodes and builds the tree of one cached manifest off the main thread, with the checks and
// errors of the cache loader. With `decoded` (what that file still holds), the read and decoding are
// left out and the rest is the same. With `indexed`, a file that holds the bytes its manifest was
// decoded from is not decoded again: the tree is built from that manifest.
QCoro::Task<BackupEnginePreparedBrowserSnapshot>
prepareBrowserSnapshot(std::filesystem::path cacheFile, std::string manifestKey,
                       std::set<std::string> recentlyDeletedPaths,
                       std::optional<BackupEngineDecodedCachedManifest> decoded = std::nullopt,
                       std::optional<BackupEngineIndexedCachedManifest> indexed = std::nullopt);
// The same work on the calling thread.
BackupEnginePreparedBrowserSnapshot
prepareBrowserSnapshotNow(const std::filesystem::path& cacheFile, const std::string& manifestKey,
                          const std::set<std::string>& recentlyDeletedPaths,
                          std::optional<BackupEngineDecodedCachedManifest> decoded = std::nullopt,
                          const std::optional<BackupEngineIndexedCachedManifest>& indexed = std::nullopt);

// The tree of a manifest under "/": folders without an entry of their own stand in for the paths above
// each entry; siblings come folders first, then by display name compared case-insensitively in the
// user's locale. The tree keeps the manifest, whose entries its nodes read.
BackupEngineBrowserTree buildBrowserTree(std::shared_ptr<const BackupEngineSnapshotManifest> manifest,
                                         const std::set<std::string>& recentlyDeletedPaths);
// The tree of a source that is not a snapshot (a warped folder, a Common Documents snapshot): the same
// order and folders, every node restorable, folders without an entry made up (size 0). With a root path
// that the tree holds, the tree starts there and the folders above it are left out; otherwise at "/".
// The tree keeps the entries.
BackupEngineBrowserTree
buildRestorableBrowserTree(std::shared_ptr<const std::vector<BackupEngineSnapshotEntry>> entries,
                           const std::optional<std::string>& rootPath);
std::set<std::string> collectDirectoryPaths(std::span<const BackupEngineBrowserNode> roots);
// The one visible-row rule of every browsable tree: each node in order at its depth, and beneath a
// folder its children only when the folder is expanded. Costs what it shows.
void appendBrowserVisibleRows(const BackupEngineBrowserTree& tree,
                              std::span<const BackupEngineBrowserNode> nodes, std::int64_t depth,
                              std::vector<BackupEngineBrowserVisibleRow>& rows,
                              const std::set<std::string>& expandedDirectoryPaths);
std::vector<BackupEngineBrowserVisibleRow> flattenBrowserRows(const BackupEngineBrowserTree& tree,
                                                              const std::set<std::string>& expandedDirectoryPaths);
// The rows of a search: every node whose path is among the matched paths, in tree order at its own
// depth, whether or not its folders are expanded.
std::vector<BackupEngineBrowserVisibleRow> searchFilteredBrowserRows(const BackupEngineBrowserTree& tree,
                                                                     const std::set<std::string>& matchedPaths);
// The top-level folders of a tree: for a loaded snapshot, the root "/" alone.
std::set<std::string> defaultExpandedBrowserDirectoryPaths(std::span<const BackupEngineBrowserNode> roots);
bool isPathWithinBrowserSelection(std::string_view candidate, const std::string& selectedPath,
                                  const std::string& prefix);

// The browser's published tree, expanded folders and visible rows.
class BackupEngineBrowserState {
public:
    Published<BackupEngineBrowserTree> backupBrowserTreeRoots;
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
