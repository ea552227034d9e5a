#include "engine/restore/BackupEngineBrowserTree.h"

#include "core/BackupEngineError.h"
#include "core/IcuText.h"
#include "core/runtime/RunDetached.h"
#include "engine/cache/BackupEngineManifestCache.h"
#include "platform/base/AtomicFile.h"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string_view>
#include <unicode/ucol.h>
#include <unicode/uloc.h>

#include <sys/stat.h>

namespace tess {

namespace fs = std::filesystem;

namespace {

// One collator of the user's locale that ignores case, made once and shared under a lock.
UCollator* namesCollator()
{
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
    return collator;
}

std::mutex& namesCollatorLock()
{
    static std::mutex lock;
    return lock;
}

// The collation keys of many names at once, under one lock: two keys compare as bytes the way the
// collator compares their names, so a sort costs one key per name rather than a collation per
// comparison. Without a collator a key is the name in ASCII lower case.
std::vector<std::string> collationKeysIgnoringCase(const std::vector<std::string_view>& names)
{
    std::vector<std::string> keys(names.size());
    UCollator* collator = namesCollator();
    if (collator == nullptr) {
        for (std::size_t i = 0; i < names.size(); ++i) {
            keys[i].assign(names[i]);
            for (auto& c : keys[i])
                c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        }
        return keys;
    }
    std::lock_guard guard(namesCollatorLock());
    std::vector<std::uint8_t> buffer(256);
    for (std::size_t i = 0; i < names.size(); ++i) {
        const icu::UnicodeString name = icutext::toUnicode(names[i]);
        auto length = ucol_getSortKey(collator, name.getBuffer(), name.length(), buffer.data(),
                                      static_cast<std::int32_t>(buffer.size()));
        if (static_cast<std::size_t>(length) > buffer.size()) {
            buffer.resize(static_cast<std::size_t>(length));
            length = ucol_getSortKey(collator, name.getBuffer(), name.length(), buffer.data(),
                                     static_cast<std::int32_t>(buffer.size()));
        }
        // The key's last byte is its terminating zero, which no other byte of a key is.
        if (length > 0)
            keys[i].assign(reinterpret_cast<const char*>(buffer.data()), static_cast<std::size_t>(length) - 1);
    }
    return keys;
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

// An absolute path without a doubled or trailing slash splits at its last slash into what
// `parentOf` and `displayName` make of it, without the parse of every component they make; any other
// path goes to them.
bool splitsAtLastSlash(std::string_view path)
{
    return path.size() > 1 && path.front() == '/' && path.back() != '/' &&
           path.find("//") == std::string_view::npos;
}

// Each folder and item once, found by path, with its children by position: the tree is laid out
// flat, its siblings sorted by keys made once per name, and only then made into nested nodes.
class TreeBuilder {
public:
    TreeBuilder(const std::vector<BackupEngineSnapshotEntry>& entries, const std::set<std::string>& deleted,
                bool everyNodeRestorable = false)
        : deleted_(deleted), everyNodeRestorable_(everyNodeRestorable)
    {
        // The layout and its lookup are two blocks made at once, not a block every few paths.
        pending_.reserve(entries.size() + kAncestorAllowance);
        table_.assign(std::bit_ceil(2 * (entries.size() + kAncestorAllowance)), kNoSlot);
        slotOf("/");
        // A later entry of the same path replaces an earlier one, as the manifest's own index does.
        for (const auto& entry : entries)
            pending_[slotOf(entry.path)].entry = &entry;
    }

    // The tree's storage: the nodes in one array, each folder's children side by side in their order,
    // level by level from the root at the front, reading the entries `owner` keeps; the paths of the
    // folders no entry names in one text in the same order.
    std::shared_ptr<const BackupEngineBrowserTree::Storage> build(std::shared_ptr<const void> owner)
    {
        // The lookup by path served the layout only; the nodes are made without it.
        std::vector<std::size_t>().swap(table_);
        linkChildren();
        sortSiblings();
        auto storage = std::make_shared<BackupEngineBrowserTree::Storage>();
        storage->entries = std::move(owner);
        makeNodes(*storage);
        return storage;
    }

private:
    // A place a path, made before any node: the whole layout is alive while the nodes are made from
    // it, so each byte here counts once more for every item of a large snapshot at the load's peak.
    // The path is a view of the entry's own (or of a folder's above it), which outlive the build; the
    // name is where it starts in the path, as in the node; the children are a range of one list for
    // the whole tree; and the sort's keys are held apart from the layout, only while the sort runs.
    struct Pending {
        std::string_view path;
        const BackupEngineSnapshotEntry* entry = nullptr;
        std::uint32_t parent = kNoParent;
        std::uint32_t nameStart = 0;
        bool isDirectory() const
        {
            return entry == nullptr || entry->kind == BackupEngineSnapshotEntryKind::directory;
        }
    };

    // The slot of a path, made with the chain of folders above it the first time the path is seen.
    std::uint32_t slotOf(std::string_view path)
    {
        std::size_t& place = tablePlaceOf(path);
        if (place != kNoSlot)
            return static_cast<std::uint32_t>(place);
        if (pending_.size() >= kNoParent)
            throw std::length_error("A snapshot of more items than a browser tree can hold.");
        const auto slot = static_cast<std::uint32_t>(pending_.size());
        place = slot;
        std::string name;
        std::string_view parent;
        if (path == "/") {
            name = "/";
        } else if (splitsAtLastSlash(path)) {
            const std::size_t slash = path.rfind('/');
            name.assign(path.substr(slash + 1));
            parent = slash == 0 ? std::string_view("/") : path.substr(0, slash);
        } else {
            const std::string whole(path);
            name = displayName(whole);
            std::string parentText = parentOf(whole);
            if (parentText == whole)
                parentText = "/";
            // Made here, not a part of the path: kept for as long as the layout views it.
            parent = madePaths_.emplace_back(std::move(parentText));
        }
        pending_.push_back({path, nullptr, kNoParent, 0});
        // A name is always its path's end (the last part, or the whole path when that part is empty).
        if (path.ends_with(name) && path.size() - name.size() <= UINT32_MAX)
            pending_.back().nameStart = static_cast<std::uint32_t>(path.size() - name.size());
        if (2 * pending_.size() > table_.size())
            growTable();
        if (path != "/") {
            const std::uint32_t parentSlot = slotOf(parent);
            pending_[slot].parent = parentSlot;
        }
        return slot;
    }

    // The cell of the table that holds `path`'s slot, or the empty cell where it goes.
    std::size_t& tablePlaceOf(std::string_view path)
    {
        const std::size_t mask = table_.size() - 1;
        for (std::size_t cell = std::hash<std::string_view>()(path) & mask;; cell = (cell + 1) & mask) {
            std::size_t& place = table_[cell];
            if (place == kNoSlot || pending_[place].path == path)
                return place;
        }
    }

    // More paths than the table was made for (folders above the entries that none of them names).
    void growTable()
    {
        table_.assign(2 * table_.size(), kNoSlot);
        for (std::size_t slot = 0; slot < pending_.size(); ++slot)
            tablePlaceOf(pending_[slot].path) = slot;
    }

    // Every slot's children as a range of one list, each range in the order its paths were first seen.
    void linkChildren()
    {
        firstChild_.assign(pending_.size() + 1, 0);
        for (const auto& node : pending_)
            if (node.parent != kNoParent)
                ++firstChild_[node.parent + 1];
        for (std::size_t slot = 0; slot < pending_.size(); ++slot)
            firstChild_[slot + 1] += firstChild_[slot];
        children_.resize(firstChild_.back());
        std::vector<std::uint32_t> next(firstChild_.begin(), firstChild_.end() - 1);
        for (std::size_t slot = 0; slot < pending_.size(); ++slot)
            if (const auto parent = pending_[slot].parent; parent != kNoParent)
                children_[next[parent]++] = static_cast<std::uint32_t>(slot);
    }

    std::string_view nameOf(std::size_t slot) const
    {
        return pending_[slot].path.substr(pending_[slot].nameStart);
    }

    // One folder's children at a time, with the keys of that folder's names only: keys for every name
    // at once were the largest thing a large tree's load held.
    void sortSiblings()
    {
        std::vector<std::string_view> names;
        std::vector<std::uint32_t> order;
        std::vector<std::uint32_t> sorted;
        for (std::size_t slot = 0; slot < pending_.size(); ++slot) {
            const auto first = children_.begin() + firstChild_[slot];
            const auto end = children_.begin() + firstChild_[slot + 1];
            if (end - first < 2)
                continue;
            names.clear();
            for (auto child = first; child != end; ++child)
                names.push_back(nameOf(*child));
            const std::vector<std::string> keys = collationKeysIgnoringCase(names);
            order.resize(names.size());
            for (std::uint32_t place = 0; place < order.size(); ++place)
                order[place] = place;
            // Folders first; then the locale's order ignoring case. Names it holds equal ("a.txt" and
            // "A.txt") keep the order the manifest lists them in, so the sort must be stable.
            std::stable_sort(order.begin(), order.end(), [&](std::uint32_t a, std::uint32_t b) {
                const bool left = pending_[first[a]].isDirectory();
                if (left != pending_[first[b]].isDirectory())
                    return left;
                return keys[a].compare(keys[b]) < 0;
            });
            sorted.clear();
            for (const auto place : order)
                sorted.push_back(first[place]);
            std::copy(sorted.begin(), sorted.end(), first);
        }
    }

    // Level by level, so that the children of each node are made side by side: the array is made at its
    // size first, so that it never moves while nodes point into it. A node of an entry reads the entry;
    // a folder no entry names views the path it was first seen in until the layout is gone, and only
    // then the one text of those paths, made at its size.
    void makeNodes(BackupEngineBrowserTree::Storage& storage)
    {
        auto& nodes = storage.nodes;
        nodes.resize(pending_.size());
        {
            // The slot each place of the array is made from: the root first, then each node's children.
            std::vector<std::uint32_t> slotOfPlace(pending_.size());
            std::size_t made = 1;
            for (std::size_t place = 0; place < nodes.size(); ++place) {
                const Pending& from = pending_[slotOfPlace[place]];
                auto& node = nodes[place];
                node.source = from.path.data();
                node.pathLength = static_cast<std::uint32_t>(from.path.size());
                node.nameStart = from.nameStart;
                node.isRecentlyDeleted = !deleted_.empty() && deleted_.contains(std::string(from.path));
                node.isRestorable = everyNodeRestorable_;
                if (from.entry != nullptr) {
                    node.source = from.entry;
                    node.hasEntry = true;
                    node.kind = from.entry->kind;
                    node.isRestorable = true;
                }
                const std::uint32_t first = firstChild_[slotOfPlace[place]];
                const std::uint32_t end = firstChild_[slotOfPlace[place] + 1];
                node.childCount = end - first;
                node.firstChild = node.childCount == 0 ? nullptr : nodes.data() + made;
                for (std::uint32_t child = first; child < end; ++child)
                    slotOfPlace[made++] = children_[child];
            }
        }
        std::vector<Pending>().swap(pending_);
        std::vector<std::uint32_t>().swap(firstChild_);
        std::vector<std::uint32_t>().swap(children_);
        std::size_t textSize = 0;
        for (const auto& node : nodes)
            if (!node.hasEntry)
                textSize += node.pathLength;
        auto& text = storage.madeText;
        text.reserve(textSize);
        for (auto& node : nodes) {
            if (node.hasEntry)
                continue;
            const char* at = text.data() + text.size();
            text.append(static_cast<const char*>(node.source), node.pathLength);
            node.source = at;
        }
        storage.firstRoot = 0;
        storage.rootCount = nodes.empty() ? 0 : 1;
    }

    static constexpr std::size_t kNoSlot = static_cast<std::size_t>(-1);
    static constexpr std::uint32_t kNoParent = UINT32_MAX;
    // Room for the folders above the entries that are no entries themselves, most often the source
    // root's few ancestors; a layout that needs more grows.
    static constexpr std::size_t kAncestorAllowance = 64;

    const std::set<std::string>& deleted_;
    const bool everyNodeRestorable_;
    std::vector<Pending> pending_;
    // The folders of paths that do not split at their last slash, which no entry's path holds.
    std::deque<std::string> madePaths_;
    // Open addressing: slots by their paths' hashes, at most half full.
    std::vector<std::size_t> table_;
    // A slot's children are children_[firstChild_[slot]] up to children_[firstChild_[slot + 1]].
    std::vector<std::uint32_t> firstChild_;
    std::vector<std::uint32_t> children_;
};

void searchInto(const BackupEngineBrowserTree& tree, std::span<const BackupEngineBrowserNode> nodes,
                const std::set<std::string>& matched, std::int64_t depth,
                std::vector<BackupEngineBrowserVisibleRow>& rows)
{
    for (const auto& node : nodes) {
        std::string path(node.path());
        if (matched.contains(path))
            rows.push_back({std::move(path), tree.refer(node), depth});
        searchInto(tree, node.children(), matched, depth + 1, rows);
    }
}

// A node's path by its place in the tree's array, as the restorable list reads it.
std::string_view pathOfNodeAt(const void* nodes, std::uint32_t place)
{
    return static_cast<const BackupEngineBrowserNode*>(nodes)[place].path();
}

// The places of the restorable nodes, sorted by path, each path once. A publication writes a manifest's
// entries sorted by path, so the entries' own order serves where it is that order, without a sort of a
// large snapshot's every path; otherwise the paths are sorted, each beside its node's place, so that a
// comparison reads the two paths alone.
std::vector<std::uint32_t> restorableNodesInPathOrder(std::span<const BackupEngineBrowserNode> nodes,
                                                      const std::vector<BackupEngineSnapshotEntry>& entries)
{
    constexpr std::uint32_t kNoNode = UINT32_MAX;
    std::vector<std::uint32_t> nodeOfEntry(entries.size(), kNoNode);
    std::size_t restorable = 0;
    bool everyOneAnEntry = true;
    for (std::size_t place = 0; place < nodes.size(); ++place) {
        if (!nodes[place].isRestorable)
            continue;
        ++restorable;
        const auto* entry = nodes[place].entry();
        if (entry == nullptr || entry < entries.data() || entry >= entries.data() + entries.size())
            everyOneAnEntry = false;
        else
            nodeOfEntry[static_cast<std::size_t>(entry - entries.data())] = static_cast<std::uint32_t>(place);
    }
    std::vector<std::uint32_t> ordered;
    if (everyOneAnEntry) {
        ordered.reserve(restorable);
        std::string_view last;
        for (std::size_t index = 0; index < entries.size(); ++index) {
            if (nodeOfEntry[index] == kNoNode)
                continue;
            if (!ordered.empty() && !(last < entries[index].path))
                break;
            last = entries[index].path;
            ordered.push_back(nodeOfEntry[index]);
        }
        if (ordered.size() == restorable)
            return ordered;
    }
    std::vector<std::uint32_t>().swap(nodeOfEntry);
    std::vector<std::pair<std::string_view, std::uint32_t>> byPath;
    byPath.reserve(restorable);
    for (std::size_t place = 0; place < nodes.size(); ++place)
        if (nodes[place].isRestorable)
            byPath.emplace_back(nodes[place].path(), static_cast<std::uint32_t>(place));
    std::sort(byPath.begin(), byPath.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    byPath.erase(std::unique(byPath.begin(), byPath.end(),
                             [](const auto& a, const auto& b) { return a.first == b.first; }),
                 byPath.end());
    ordered.clear();
    ordered.reserve(byPath.size());
    for (const auto& [path, place] : byPath)
        ordered.push_back(place);
    return ordered;
}

void collectInto(std::span<const BackupEngineBrowserNode> nodes, std::set<std::string>& paths)
{
    for (const auto& node : nodes) {
        if (node.kind == BackupEngineSnapshotEntryKind::directory)
            paths.emplace(node.path());
        collectInto(node.children(), paths);
    }
}

const BackupEngineBrowserNode* findNode(const BackupEngineBrowserNode& node, std::string_view path)
{
    if (node.path() == path)
        return &node;
    const std::string prefix = node.path() == "/" ? "/" : std::string(node.path()) + "/";
    if (!path.starts_with(prefix))
        return nullptr;
    for (const auto& child : node.children())
        if (const auto* found = findNode(child, path))
            return found;
    return nullptr;
}

} // namespace

BackupEngineBrowserTree buildBrowserTree(std::shared_ptr<const BackupEngineSnapshotManifest> manifest,
                                         const std::set<std::string>& recentlyDeletedPaths)
{
    if (!manifest || manifest->entries.empty())
        return {};
    const auto& entries = manifest->entries;
    return BackupEngineBrowserTree(TreeBuilder(entries, recentlyDeletedPaths).build(std::move(manifest)));
}

BackupEngineBrowserTree
buildRestorableBrowserTree(std::shared_ptr<const std::vector<BackupEngineSnapshotEntry>> entries,
                           const std::optional<std::string>& rootPath)
{
    if (!entries || entries->empty())
        return {};
    const auto& listed = *entries;
    BackupEngineBrowserTree tree(TreeBuilder(listed, {}, true).build(std::move(entries)));
    if (rootPath)
        if (const auto* start = findNode(tree.roots().front(), *rootPath);
            start && start != &tree.roots().front())
            return tree.startingAt(*start);
    return tree;
}

std::set<std::string> collectDirectoryPaths(std::span<const BackupEngineBrowserNode> roots)
{
    std::set<std::string> paths;
    collectInto(roots, paths);
    return paths;
}

BackupEngineBrowserTree::BackupEngineBrowserTree(std::shared_ptr<const Storage> storage)
{
    if (!storage || storage->rootCount == 0)
        return;
    roots_ = std::span(storage->nodes).subspan(storage->firstRoot, storage->rootCount);
    storage_ = std::move(storage);
}

std::span<const BackupEngineBrowserNode> BackupEngineBrowserTree::roots() const
{
    return roots_;
}

std::span<const BackupEngineBrowserNode> BackupEngineBrowserTree::nodes() const
{
    return storage_ ? std::span<const BackupEngineBrowserNode>(storage_->nodes)
                    : std::span<const BackupEngineBrowserNode>();
}

std::shared_ptr<const BackupEngineBrowserNode> BackupEngineBrowserTree::refer(const BackupEngineBrowserNode& node) const
{
    // Shares the tree's count and points at the node inside it: nothing is copied.
    return std::shared_ptr<const BackupEngineBrowserNode>(storage_, &node);
}

BackupEngineBrowserTree BackupEngineBrowserTree::startingAt(const BackupEngineBrowserNode& node) const
{
    // The folders above stay in the storage, unseen: a source's few ancestors.
    BackupEngineBrowserTree tree;
    tree.storage_ = storage_;
    tree.roots_ = std::span(&node, 1);
    return tree;
}

void appendBrowserVisibleRows(const BackupEngineBrowserTree& tree,
                              std::span<const BackupEngineBrowserNode> nodes, std::int64_t depth,
                              std::vector<BackupEngineBrowserVisibleRow>& rows,
                              const std::set<std::string>& expandedDirectoryPaths)
{
    for (const auto& node : nodes) {
        rows.push_back({std::string(node.path()), tree.refer(node), depth});
        if (node.kind == BackupEngineSnapshotEntryKind::directory && node.childCount != 0 &&
            expandedDirectoryPaths.contains(rows.back().path))
            appendBrowserVisibleRows(tree, node.children(), depth + 1, rows, expandedDirectoryPaths);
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

bool isPathWithinBrowserSelection(std::string_view candidate, const std::string& selectedPath,
                                  const std::string& prefix)
{
    return candidate == selectedPath || candidate.starts_with(prefix);
}

std::optional<FileIdentity> cachedManifestFileIdentity(const fs::path& file)
{
    struct stat status {};
    if (::lstat(file.c_str(), &status) != 0 || !S_ISREG(status.st_mode))
        return std::nullopt;
    return FileIdentity(status);
}

BackupEnginePreparedBrowserSnapshot
prepareBrowserSnapshotNow(const fs::path& cacheFile, const std::string& manifestKey,
                          const std::set<std::string>& recentlyDeletedPaths,
                          std::optional<BackupEngineDecodedCachedManifest> decoded,
                          const std::optional<BackupEngineIndexedCachedManifest>& indexed)
{
    if (!itemExists(cacheFile))
        throw BackupEngineError::withText(BackupEngineError::Kind::manifestNotFound, manifestKey);
    BackupEnginePreparedBrowserSnapshot prepared;
    if (decoded && decoded->first) {
        if (!manifestKey.ends_with(".json.lzfse"))
            throw BackupEngineError::withText(BackupEngineError::Kind::invalidManifestName, manifestKey);
        prepared.cacheFile = decoded->second;
        prepared.manifest = std::move(decoded->first);
    } else {
        prepared.cacheFile = cachedManifestFileIdentity(cacheFile);
        const auto bytes = readWholeFileBytes(cacheFile);
        if (!manifestKey.ends_with(".json.lzfse"))
            throw BackupEngineError::withText(BackupEngineError::Kind::invalidManifestName, manifestKey);
        prepared.fileDigest = crypto::sha256(bytes);
        // The same bytes decode to the index's manifest: a second decode would only hold the entries
        // once more while the tree is built.
        if (indexed && indexed->manifest && indexed->fileDigest == *prepared.fileDigest)
            prepared.builtFromIndexedManifest = true;
        else
            prepared.manifest =
                std::make_shared<const BackupEngineSnapshotManifest>(decodeManifestFromStorage(
                    bytes, manifestIntegrityTrailerRule(cacheFile.parent_path(), manifestKey)));
    }
    const auto& built = prepared.builtFromIndexedManifest ? indexed->manifest : prepared.manifest;
    prepared.tree = buildBrowserTree(built, recentlyDeletedPaths);
    // Every entry of the manifest is a restorable node of the tree, and no other node is. The list names
    // the nodes by their places in the tree's array, which stays where it is for as long as the tree does.
    const auto& roots = prepared.tree.roots();
    const auto nodes = prepared.tree.nodes();
    std::vector<std::uint32_t> restorable = restorableNodesInPathOrder(nodes, built->entries);
    prepared.restorableEntryPaths =
        BackupEngineSelectedPaths(nodes.data(), &pathOfNodeAt, std::move(restorable),
                                  roots.empty() ? nullptr : prepared.tree.refer(roots.front()));
    prepared.directoryPaths = collectDirectoryPaths(roots);
    return prepared;
}

QCoro::Task<BackupEnginePreparedBrowserSnapshot>
prepareBrowserSnapshot(fs::path cacheFile, std::string manifestKey,
                       std::set<std::string> recentlyDeletedPaths,
                       std::optional<BackupEngineDecodedCachedManifest> decoded,
                       std::optional<BackupEngineIndexedCachedManifest> indexed)
{
    auto given = std::make_shared<std::optional<BackupEngineDecodedCachedManifest>>(std::move(decoded));
    // A shared manifest of the index never changes while it is shared, so the worker may read it.
    auto work = runDetached([cacheFile, manifestKey, recentlyDeletedPaths, given, indexed = std::move(indexed)] {
        return prepareBrowserSnapshotNow(cacheFile, manifestKey, recentlyDeletedPaths, std::move(*given), indexed);
    });
    co_return co_await work;
}

std::set<std::string> defaultExpandedBrowserDirectoryPaths(std::span<const BackupEngineBrowserNode> roots)
{
    std::set<std::string> paths;
    for (const auto& node : roots)
        if (node.kind == BackupEngineSnapshotEntryKind::directory)
            paths.emplace(node.path());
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
