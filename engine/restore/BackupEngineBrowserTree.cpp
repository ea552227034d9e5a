#include "engine/restore/BackupEngineBrowserTree.h"

#include "core/BackupEngineError.h"
#include "core/runtime/RunDetached.h"
#include "engine/cache/BackupEngineManifestCache.h"
#include "platform/base/AtomicFile.h"

#include <algorithm>
#include <map>
#include <memory>
#include <mutex>
#include <unicode/ucol.h>
#include <unicode/uloc.h>

namespace tess {

namespace fs = std::filesystem;

namespace {

// One collator of the user's locale that ignores case, made once and shared under a lock.
int compareNamesIgnoringCase(const std::string& a, const std::string& b)
{
    static std::mutex lock;
    static UCollator* collator = [] {
        UErrorCode status = U_ZERO_ERROR;
        // The C/POSIX locale's collation is plain code-point order, case first: the root order serves.
        const std::string locale = uloc_getDefault();
        UCollator* made = ucol_open(locale.find("POSIX") != std::string::npos ? "" : locale.c_str(), &status);
        if (U_FAILURE(status))
            return static_cast<UCollator*>(nullptr);
        ucol_setStrength(made, UCOL_SECONDARY);
        return made;
    }();
    if (collator == nullptr) {
        std::string lowerA = a, lowerB = b;
        for (auto* text : {&lowerA, &lowerB})
            for (auto& c : *text)
                c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        return lowerA.compare(lowerB);
    }
    std::lock_guard guard(lock);
    UErrorCode status = U_ZERO_ERROR;
    const auto result = ucol_strcollUTF8(collator, a.data(), static_cast<std::int32_t>(a.size()), b.data(),
                                         static_cast<std::int32_t>(b.size()), &status);
    if (U_FAILURE(status))
        return a.compare(b);
    return result == UCOL_LESS ? -1 : result == UCOL_GREATER ? 1 : 0;
}

std::string displayName(const std::string& path)
{
    if (path == "/")
        return "/";
    const std::string last = fs::path(path).filename().string();
    return last.empty() ? path : last;
}

std::string parentOf(const std::string& child)
{
    const std::string parent = fs::path(child).parent_path().string();
    return parent.empty() ? "/" : parent;
}

struct TreeBuilder {
    std::map<std::string, const BackupEngineSnapshotEntry*> entriesByPath;
    std::map<std::string, std::set<std::string>> childrenByParent;
    const std::set<std::string>& deleted;

    BackupEngineSnapshotEntryKind kindOf(const std::string& path) const
    {
        const auto found = entriesByPath.find(path);
        return found == entriesByPath.end() ? BackupEngineSnapshotEntryKind::directory : found->second->kind;
    }

    BackupEngineBrowserNode node(const std::string& path) const
    {
        BackupEngineBrowserNode made;
        made.path = path;
        made.name = displayName(path);
        made.kind = kindOf(path);
        made.isRecentlyDeleted = deleted.contains(path);
        if (const auto found = entriesByPath.find(path); found != entriesByPath.end()) {
            made.isRestorable = true;
            made.size = found->second->size;
            made.modificationTimeNanoseconds = found->second->modificationTimeNanoseconds;
        }
        if (const auto children = childrenByParent.find(path); children != childrenByParent.end()) {
            std::vector<std::string> ordered(children->second.begin(), children->second.end());
            std::stable_sort(ordered.begin(), ordered.end(), [this](const std::string& a, const std::string& b) {
                return browserChildPrecedes(displayName(a), kindOf(a), displayName(b), kindOf(b));
            });
            for (const auto& child : ordered)
                made.children.push_back(node(child));
        }
        return made;
    }
};

void searchInto(const BackupEngineBrowserTree& tree, const std::vector<BackupEngineBrowserNode>& nodes,
                const std::set<std::string>& matched, std::int64_t depth, std::vector<BackupEngineBrowserVisibleRow>& rows)
{
    for (const auto& node : nodes) {
        if (matched.contains(node.path))
            rows.push_back({node.path, tree.refer(node), depth});
        searchInto(tree, node.children, matched, depth + 1, rows);
    }
}

const std::vector<BackupEngineBrowserNode>& noRoots()
{
    static const std::vector<BackupEngineBrowserNode> none;
    return none;
}

void collectInto(const std::vector<BackupEngineBrowserNode>& nodes, std::set<std::string>& paths)
{
    for (const auto& node : nodes) {
        if (node.kind == BackupEngineSnapshotEntryKind::directory)
            paths.insert(node.path);
        collectInto(node.children, paths);
    }
}

} // namespace

bool browserChildPrecedes(const std::string& aName, BackupEngineSnapshotEntryKind aKind, const std::string& bName,
                          BackupEngineSnapshotEntryKind bKind)
{
    if (aKind != bKind &&
        (aKind == BackupEngineSnapshotEntryKind::directory || bKind == BackupEngineSnapshotEntryKind::directory))
        return aKind == BackupEngineSnapshotEntryKind::directory;
    const int order = compareNamesIgnoringCase(aName, bName);
    // Names the locale holds equal keep a fixed order: their bytes decide.
    return order != 0 ? order < 0 : aName < bName;
}

std::vector<BackupEngineBrowserNode> buildBrowserTree(const BackupEngineSnapshotManifest& manifest,
                                                      const std::set<std::string>& recentlyDeletedPaths)
{
    const auto entries = indexSnapshotEntriesByPath(manifest.entries);
    if (entries.empty())
        return {};
    TreeBuilder builder{{}, {}, recentlyDeletedPaths};
    for (const auto& entry : entries)
        builder.entriesByPath.emplace(entry.path, &entry);
    for (const auto& entry : entries) {
        if (entry.path == "/")
            continue;
        std::string child = entry.path;
        for (;;) {
            const std::string parent = parentOf(child);
            builder.childrenByParent[parent].insert(child);
            if (parent == "/" || parent == child)
                break;
            child = parent;
        }
    }
    return {builder.node("/")};
}

std::set<std::string> collectDirectoryPaths(const std::vector<BackupEngineBrowserNode>& roots)
{
    std::set<std::string> paths;
    collectInto(roots, paths);
    return paths;
}

BackupEngineBrowserTree::BackupEngineBrowserTree(std::vector<BackupEngineBrowserNode> roots)
{
    if (!roots.empty())
        storage_ = std::make_shared<const std::vector<BackupEngineBrowserNode>>(std::move(roots));
}

const std::vector<BackupEngineBrowserNode>& BackupEngineBrowserTree::roots() const
{
    return storage_ ? *storage_ : noRoots();
}

std::shared_ptr<const BackupEngineBrowserNode> BackupEngineBrowserTree::refer(const BackupEngineBrowserNode& node) const
{
    // Shares the tree's count and points at the node inside it: nothing is copied.
    return std::shared_ptr<const BackupEngineBrowserNode>(storage_, &node);
}

void appendBrowserVisibleRows(const BackupEngineBrowserTree& tree, const std::vector<BackupEngineBrowserNode>& nodes,
                              std::int64_t depth, std::vector<BackupEngineBrowserVisibleRow>& rows,
                              const std::set<std::string>& expandedDirectoryPaths)
{
    for (const auto& node : nodes) {
        rows.push_back({node.path, tree.refer(node), depth});
        if (node.kind == BackupEngineSnapshotEntryKind::directory && !node.children.empty() &&
            expandedDirectoryPaths.contains(node.path))
            appendBrowserVisibleRows(tree, node.children, depth + 1, rows, expandedDirectoryPaths);
    }
}

std::vector<BackupEngineBrowserVisibleRow> flattenBrowserRows(const BackupEngineBrowserTree& tree,
                                                              const std::set<std::string>& expandedDirectoryPaths)
{
    std::vector<BackupEngineBrowserVisibleRow> rows;
    appendBrowserVisibleRows(tree, tree.roots(), 0, rows, expandedDirectoryPaths);
    return rows;
}

std::vector<BackupEngineBrowserVisibleRow> searchFilteredBrowserRows(const BackupEngineBrowserTree& tree,
                                                                     const std::set<std::string>& matchedPaths)
{
    std::vector<BackupEngineBrowserVisibleRow> rows;
    if (!matchedPaths.empty())
        searchInto(tree, tree.roots(), matchedPaths, 0, rows);
    return rows;
}

bool isPathWithinBrowserSelection(const std::string& candidate, const std::string& selectedPath,
                                  const std::string& prefix)
{
    return candidate == selectedPath || candidate.starts_with(prefix);
}

BackupEnginePreparedBrowserSnapshot prepareBrowserSnapshotNow(const fs::path& cacheFile, const std::string& manifestKey,
                                                              const std::set<std::string>& recentlyDeletedPaths)
{
    if (!itemExists(cacheFile))
        throw BackupEngineError::withText(BackupEngineError::Kind::manifestNotFound, manifestKey);
    const auto bytes = readWholeFileBytes(cacheFile);
    if (!manifestKey.ends_with(".json.lzfse"))
        throw BackupEngineError::withText(BackupEngineError::Kind::invalidManifestName, manifestKey);
    BackupEnginePreparedBrowserSnapshot prepared;
    prepared.manifest = decodeManifestFromStorage(bytes);
    prepared.treeRoots = buildBrowserTree(prepared.manifest, recentlyDeletedPaths);
    for (const auto& entry : indexSnapshotEntriesByPath(prepared.manifest.entries))
        prepared.restorableEntryPaths.insert(entry.path);
    prepared.directoryPaths = collectDirectoryPaths(prepared.treeRoots);
    return prepared;
}

QCoro::Task<BackupEnginePreparedBrowserSnapshot>
prepareBrowserSnapshot(fs::path cacheFile, std::string manifestKey, std::set<std::string> recentlyDeletedPaths)
{
    auto work = runDetached([cacheFile, manifestKey, recentlyDeletedPaths] {
        return prepareBrowserSnapshotNow(cacheFile, manifestKey, recentlyDeletedPaths);
    });
    co_return co_await work;
}

std::set<std::string> defaultExpandedBrowserDirectoryPaths(const std::vector<BackupEngineBrowserNode>& roots)
{
    std::set<std::string> paths;
    for (const auto& node : roots)
        if (node.kind == BackupEngineSnapshotEntryKind::directory)
            paths.insert(node.path);
    return paths;
}

void BackupEngineBrowserState::expandAllBrowserDirectories()
{
    if (backupBrowserTreeRoots.get().empty())
        return;
    backupBrowserExpandedDirectoryPaths.set(backupBrowserDirectoryPaths.get());
    rebuildBackupBrowserVisibleRows();
}

void BackupEngineBrowserState::collapseBrowserTreeToTopLevel()
{
    if (backupBrowserTreeRoots.get().empty())
        return;
    backupBrowserExpandedDirectoryPaths.set(defaultExpandedBrowserDirectoryPaths(backupBrowserTreeRoots.get().roots()));
    rebuildBackupBrowserVisibleRows();
}

void BackupEngineBrowserState::rebuildBackupBrowserVisibleRows()
{
    backupBrowserVisibleRows.set(
        flattenBrowserRows(backupBrowserTreeRoots.get(), backupBrowserExpandedDirectoryPaths.get()));
}

} // namespace tess
