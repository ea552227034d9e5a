#include "engine/cache/BackupEngineManifestCache.h"
#include "engine/controller/BackupEngineControllerPartNeeds.h"
#include "engine/restore/BackupEngineBrowserTree.h"
#include "engine/restore/BackupEngineSnapshotRestore.h"
#include "tests/engine/RestoreControllerFixture.h"
#include "tests/support/BackupEngineControllerTestAccess.h"
#include "tests/support/Failures.h"
#include "tests/support/FileContents.h"
#include "tests/support/LiveHeapBytes.h"

#include <cstdio>
#include <functional>
#include <map>

namespace tess {
namespace {

namespace fs = std::filesystem;
using Kind = BackupEngineSnapshotEntryKind;

BackupEngineSnapshotEntry treeEntryAt(std::string path, Kind kind, std::int64_t size = 0)
{
    BackupEngineSnapshotEntry entry;
    entry.path = std::move(path);
    entry.kind = kind;
    entry.size = size;
    entry.modificationTimeNanoseconds = 7;
    return entry;
}

std::vector<std::string> namesOf(const BackupEngineBrowserNode& node)
{
    std::vector<std::string> names;
    for (const auto& child : node.children)
        names.emplace_back(child.name());
    return names;
}

TEST(BrowserTree, AncestorsWithoutEntriesAreFoldersAndSiblingsSortFoldersFirst)
{
    EXPECT_TRUE(buildBrowserTree({}, {}).empty());
    BackupEngineSnapshotManifest manifest;
    manifest.entries = {treeEntryAt("/Users/a/file.txt", Kind::file, 12)};
    const auto roots = buildBrowserTree(manifest, {"/Users/a/file.txt"});
    ASSERT_EQ(roots.size(), 1u);
    EXPECT_EQ(roots[0].name(), "/");
    const auto& users = roots[0].children.at(0);
    EXPECT_EQ(users.path, "/Users");
    EXPECT_FALSE(users.isRestorable);
    EXPECT_EQ(users.kind, Kind::directory);
    EXPECT_EQ(users.size, 0);
    const auto& file = users.children.at(0).children.at(0);
    EXPECT_TRUE(file.isRestorable);
    EXPECT_TRUE(file.isRecentlyDeleted);
    EXPECT_EQ(file.size, 12);
    EXPECT_EQ(collectDirectoryPaths(roots), (std::set<std::string>{"/", "/Users", "/Users/a"}));

    manifest.entries = {treeEntryAt("/d/C.txt", Kind::file), treeEntryAt("/d/b.txt", Kind::file),
                        treeEntryAt("/d/z-folder", Kind::directory, 4096),
                        treeEntryAt("/d/a-link", Kind::symlink), treeEntryAt("/d/y/inner", Kind::file)};
    const auto tree = buildBrowserTree(manifest, {});
    const auto& d = tree[0].children.at(0);
    EXPECT_EQ(namesOf(d), (std::vector<std::string>{"y", "z-folder", "a-link", "b.txt", "C.txt"}));
    EXPECT_TRUE(d.children[1].isRestorable);
    EXPECT_EQ(d.children[1].size, 4096);

    // Case is ignored, accents are not, and names the collation holds equal keep the manifest's order.
    struct Case {
        std::vector<std::string> listed;
        std::vector<std::string> shown;
    };
    const std::vector<Case> cases = {
        {{"f.txt", "\u00e9.txt", "e.txt", "B.txt", "a.txt", "A.txt"},
         {"a.txt", "A.txt", "B.txt", "e.txt", "\u00e9.txt", "f.txt"}},
        {{"A.txt", "f.txt", "a.txt", "B.txt"}, {"A.txt", "a.txt", "B.txt", "f.txt"}},
        {{"readme", "README", "b", "ReadMe"}, {"b", "readme", "README", "ReadMe"}},
        {{"Dir", "x.txt", "dir"}, {"Dir", "dir", "x.txt"}},
    };
    for (const auto& [listed, shown] : cases) {
        manifest.entries.clear();
        for (const auto& name : listed) {
            const bool folder = name == "Dir" || name == "dir";
            manifest.entries.push_back(treeEntryAt("/n/" + name, folder ? Kind::directory : Kind::file));
        }
        EXPECT_EQ(namesOf(buildBrowserTree(manifest, {})[0].children.at(0)), shown) << listed.front();
    }
}

TEST(BrowserTree, PathsOfEveryFormAndDeepChainsLandUnderTheirParents)
{
    // A relative path, a trailing slash and a doubled slash are placed as their parsed parts say.
    BackupEngineSnapshotManifest manifest;
    manifest.entries = {treeEntryAt("a.txt", Kind::file), treeEntryAt("/t/dir/", Kind::file),
                        treeEntryAt("/t//x", Kind::file, 3), treeEntryAt("/t/./v", Kind::file)};
    const auto odd = buildBrowserTree(manifest, {});
    ASSERT_EQ(odd.size(), 1u);
    EXPECT_EQ(namesOf(odd[0]), (std::vector<std::string>{"t", "a.txt"}));
    EXPECT_EQ(odd[0].children[1].path, "a.txt");
    const auto& t = odd[0].children[0];
    EXPECT_EQ(t.path, "/t");
    EXPECT_EQ(namesOf(t), (std::vector<std::string>{".", "dir", "x"}));
    EXPECT_EQ(t.children[0].path, "/t/.");
    EXPECT_EQ(namesOf(t.children[0]), (std::vector<std::string>{"v"}));
    EXPECT_EQ(t.children[1].path, "/t/dir");
    EXPECT_FALSE(t.children[1].isRestorable);
    ASSERT_EQ(t.children[1].children.size(), 1u);
    EXPECT_EQ(t.children[1].children[0].name(), "/t/dir/");
    EXPECT_TRUE(t.children[1].children[0].isRestorable);
    EXPECT_EQ(t.children[2].path, "/t//x");
    EXPECT_EQ(t.children[2].size, 3);

    // Far more folders above an entry than entries, and a later entry of a path replacing the earlier.
    std::string deep;
    for (int level = 1; level <= 300; ++level)
        deep += "/d" + std::to_string(level);
    manifest.entries = {treeEntryAt(deep + "/leaf", Kind::file, 1), treeEntryAt("/d1/d2", Kind::directory, 9),
                        treeEntryAt(deep + "/leaf", Kind::file, 2)};
    const auto chain = buildBrowserTree(manifest, {});
    ASSERT_EQ(chain.size(), 1u);
    const BackupEngineBrowserNode* node = &chain[0];
    std::string path;
    for (int level = 1; level <= 300; ++level) {
        ASSERT_EQ(node->children.size(), 1u) << level;
        node = &node->children[0];
        path += "/d" + std::to_string(level);
        EXPECT_EQ(node->path, path);
        EXPECT_EQ(node->name(), "d" + std::to_string(level));
        EXPECT_EQ(node->isRestorable, level == 2) << level;
    }
    ASSERT_EQ(node->children.size(), 1u);
    EXPECT_EQ(node->children[0].path, deep + "/leaf");
    EXPECT_EQ(node->children[0].size, 2);
}

// A node stands for one item of a snapshot that may hold a million: beside its path's own text it
// holds its few shown fields and its place in its folder's list, and its name is read from its path
// rather than kept as a second text (names over 15 characters were a heap block of their own).
TEST(BrowserTree, ANodeHoldsItsPathsTextAndAFewFieldsBesideIt)
{
    BackupEngineSnapshotManifest manifest;
    for (int folder = 0; folder < 100; ++folder)
        for (int file = 0; file < 200; ++file) {
            char path[96];
            std::snprintf(path, sizeof path,
                          "/Users/ann/Documents/Projects/folder-%03d/quarterly-report-%05d.txt", folder,
                          file);
            manifest.entries.push_back(treeEntryAt(path, Kind::file, file));
        }
    // The collator is made by the first tree of the process: not by the one measured.
    (void)buildBrowserTree(manifest, {});
    const auto before = test::liveHeapBytes();
    const auto roots = buildBrowserTree(manifest, {});
    const auto treeBytes = test::liveHeapBytes() - before;

    std::int64_t nodes = 0;
    std::int64_t pathBytes = 0;
    std::function<void(const BackupEngineBrowserNode&)> walk = [&](const BackupEngineBrowserNode& node) {
        ++nodes;
        pathBytes += static_cast<std::int64_t>(node.path.size()) + 1;
        // The name is the path's last part, whatever it is read from.
        const auto slash = node.path.rfind('/');
        EXPECT_EQ(node.name(), node.path == "/" ? std::string("/") : node.path.substr(slash + 1))
            << node.path;
        for (const auto& child : node.children)
            walk(child);
    };
    ASSERT_EQ(roots.size(), 1u);
    walk(roots[0]);
    ASSERT_EQ(nodes, 1 + 4 + 100 + 100 * 200);
    EXPECT_LT(treeBytes - pathBytes, nodes * 88)
        << (treeBytes - pathBytes) / nodes << " bytes a node beside its path";
}

TEST(BrowserTree, VisibleRowsFollowTheExpandedFolders)
{
    BackupEngineSnapshotManifest manifest;
    manifest.entries = {treeEntryAt("/a/b/c", Kind::file), treeEntryAt("/a/x", Kind::file)};
    BackupEngineBrowserState state;
    state.backupBrowserTreeRoots.set(buildBrowserTree(manifest, {}));
    state.rebuildBackupBrowserVisibleRows();
    EXPECT_EQ(state.backupBrowserVisibleRows.get().size(), 1u);
    // An expanded folder inside a collapsed one stays hidden.
    state.backupBrowserExpandedDirectoryPaths.set({"/a"});
    state.rebuildBackupBrowserVisibleRows();
    EXPECT_EQ(state.backupBrowserVisibleRows.get().size(), 1u);
    state.backupBrowserExpandedDirectoryPaths.set({"/", "/a"});
    state.rebuildBackupBrowserVisibleRows();
    std::vector<std::pair<std::string, std::int64_t>> rows;
    for (const auto& row : state.backupBrowserVisibleRows.get())
        rows.emplace_back(row.path, row.depth);
    EXPECT_EQ(rows, (std::vector<std::pair<std::string, std::int64_t>>{{"/", 0}, {"/a", 1}, {"/a/b", 2}, {"/a/x", 2}}));

    EXPECT_TRUE(isPathWithinBrowserSelection("/a/b", "/a", "/a/"));
    EXPECT_FALSE(isPathWithinBrowserSelection("/ab", "/a", "/a/"));
    EXPECT_TRUE(isPathWithinBrowserSelection("/anything", "/", "/"));
}

TEST(BrowserTree, ExpandAllAndCollapseToTheTopLevel)
{
    BackupEngineBrowserState state;
    state.expandAllBrowserDirectories();
    state.collapseBrowserTreeToTopLevel();
    EXPECT_TRUE(state.backupBrowserExpandedDirectoryPaths.get().empty());
    EXPECT_TRUE(state.backupBrowserVisibleRows.get().empty());

    BackupEngineSnapshotManifest manifest;
    manifest.entries = {treeEntryAt("/a/b/c", Kind::file), treeEntryAt("/d", Kind::file)};
    state.backupBrowserTreeRoots.set(buildBrowserTree(manifest, {}));
    state.backupBrowserDirectoryPaths.set(collectDirectoryPaths(state.backupBrowserTreeRoots.get().roots()));
    state.expandAllBrowserDirectories();
    EXPECT_EQ(state.backupBrowserVisibleRows.get().size(), 5u); // /, /a, /a/b, /a/b/c, /d
    state.collapseBrowserTreeToTopLevel();
    EXPECT_EQ(state.backupBrowserExpandedDirectoryPaths.get(), (std::set<std::string>{"/"}));
    std::vector<std::string> rows;
    for (const auto& row : state.backupBrowserVisibleRows.get())
        rows.push_back(row.path);
    EXPECT_EQ(rows, (std::vector<std::string>{"/", "/a", "/d"}));
}

// Rows refer to the loaded tree's own nodes: opening every folder of a large tree copies no subtree,
// and a row still reads its node after the tree it came from has been replaced.
TEST(BrowserTree, RowsReferToTheTreesNodesAndKeepThemAlive)
{
    BackupEngineSnapshotManifest manifest;
    for (int folder = 0; folder < 20; ++folder)
        for (int file = 0; file < 50; ++file)
            manifest.entries.push_back(treeEntryAt(
                "/data/f" + std::to_string(folder) + "/x" + std::to_string(file), Kind::file, file));
    manifest.entries.push_back(treeEntryAt("/data/f3/deep/er/needle.txt", Kind::file, 7));
    BackupEngineBrowserState state;
    state.backupBrowserTreeRoots.set(buildBrowserTree(manifest, {}));
    state.backupBrowserDirectoryPaths.set(collectDirectoryPaths(state.backupBrowserTreeRoots.get().roots()));
    state.expandAllBrowserDirectories();
    const auto rows = state.backupBrowserVisibleRows.get();
    ASSERT_EQ(rows.size(), 1u + 1 + 20 + 1000 + 2 + 1);
    // Every row points into the one tree: the node a walk of the tree finds at the row's path.
    std::map<std::string, const BackupEngineBrowserNode*> inTree;
    std::function<void(const BackupEngineBrowserNode&)> walk = [&](const BackupEngineBrowserNode& node) {
        inTree[node.path] = &node;
        for (const auto& child : node.children)
            walk(child);
    };
    for (const auto& root : state.backupBrowserTreeRoots.get().roots())
        walk(root);
    for (const auto& row : rows)
        ASSERT_EQ(row.node.get(), inTree.at(row.path)) << row.path;

    // A search lists only what matched, at its own depth, with no folder around it.
    const auto found = searchFilteredBrowserRows(state.backupBrowserTreeRoots.get(), {"/data/f3/deep/er/needle.txt"});
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].depth, 5);
    EXPECT_TRUE(searchFilteredBrowserRows(state.backupBrowserTreeRoots.get(), {}).empty());

    state.backupBrowserTreeRoots.set({});
    state.rebuildBackupBrowserVisibleRows();
    EXPECT_TRUE(state.backupBrowserVisibleRows.get().empty());
    EXPECT_EQ(found[0].node->size, 7);
    EXPECT_EQ(found[0].node->name(), "needle.txt");
}

struct BrowserPreparation : test::RestoreControllerFixture {};

TEST_F(BrowserPreparation, PreparesOffTheMainThreadWithTheCacheLoadersErrors)
{
    BackupEngineSnapshotManifest manifest;
    manifest.entries = {treeEntryAt("/x/y", Kind::file, 3)};
    const std::string key = "manifest_1.json.lzfse";
    BackupEngineControllerTestAccess::writeCachedManifest(*controller, encodeManifestForStorage(manifest),
                                                          key);
    const fs::path file = BackupEngineControllerTestAccess::manifestCacheDirectoryURL(*controller) / key;
    const auto prepared = test::runSync(prepareBrowserSnapshot(file, key, {}));
    EXPECT_EQ(prepared.manifest, manifest);
    EXPECT_EQ(prepared.restorableEntryPaths, (std::vector<std::string>{"/x/y"}));
    EXPECT_EQ(prepared.directoryPaths, (std::set<std::string>{"/", "/x"}));
    EXPECT_EQ(test::failureTextOf([&] { test::runSync(prepareBrowserSnapshot(file.parent_path() / "none", "none", {})); }),
              "The snapshot manifest none could not be found.");
    EXPECT_EQ(test::failureTextOf([&] { test::runSync(prepareBrowserSnapshot(file, "manifest_1", {})); }),
              "The snapshot manifest name manifest_1 is invalid.");
}

// The index's manifest stands in for a decode only for the bytes it was decoded from. The indexed
// manifest here has another entry than the file, so which one built the tree shows in its paths.
TEST_F(BrowserPreparation, TheIndexedManifestBuildsTheTreeOnlyForItsOwnBytes)
{
    BackupEngineSnapshotManifest manifest;
    manifest.entries = {treeEntryAt("/x/y", Kind::file, 3)};
    const std::string key = "manifest_1.json.lzfse";
    const auto bytes = encodeManifestForStorage(manifest);
    BackupEngineControllerTestAccess::writeCachedManifest(*controller, bytes, key);
    const fs::path file = BackupEngineControllerTestAccess::manifestCacheDirectoryURL(*controller) / key;
    auto other = manifest;
    other.entries = {treeEntryAt("/z", Kind::file, 1)};
    const auto indexedOther = std::make_shared<const BackupEngineSnapshotManifest>(other);
    BackupEngineIndexedCachedManifest sameBytes;
    sameBytes.manifest = indexedOther;
    sameBytes.fileDigest = crypto::sha256(bytes);
    BackupEngineIndexedCachedManifest otherBytes;
    otherBytes.manifest = indexedOther;
    otherBytes.fileDigest = crypto::sha256(encodeManifestForStorage(other));
    BackupEngineIndexedCachedManifest noManifest;
    noManifest.fileDigest = crypto::sha256(bytes);
    struct Case {
        std::string name;
        std::optional<BackupEngineIndexedCachedManifest> indexed;
        bool fromIndex;
    };
    const std::vector<Case> cases = {
        {"no indexed manifest", std::nullopt, false},
        {"the bytes it came from", sameBytes, true},
        {"other bytes", otherBytes, false},
        {"no manifest", noManifest, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto prepared = test::runSync(prepareBrowserSnapshot(file, key, {}, std::nullopt, c.indexed));
        EXPECT_EQ(prepared.builtFromIndexedManifest, c.fromIndex);
        EXPECT_EQ(prepared.fileDigest, crypto::sha256(bytes));
        EXPECT_EQ(prepared.manifest, c.fromIndex ? BackupEngineSnapshotManifest{} : manifest);
        EXPECT_EQ(prepared.restorableEntryPaths,
                  c.fromIndex ? std::vector<std::string>{"/z"} : std::vector<std::string>{"/x/y"});
    }
}

// The list of restorable paths is what a selection of everything shares for as long as the snapshot is
// loaded, through a restore of all of it: it views the tree's own paths rather than holding each path
// once more (about a hundred bytes a file of a large snapshot). It still lists every entry's path once,
// sorted, and outlives the prepared snapshot that made it.
TEST_F(BrowserPreparation, TheRestorablePathsViewTheTreesOwnPaths)
{
    constexpr int kFolders = 100;
    constexpr int kFilesAFolder = 200;
    BackupEngineSnapshotManifest manifest;
    std::vector<std::string> expected;
    for (int folder = kFolders - 1; folder >= 0; --folder) {
        char name[64];
        std::snprintf(name, sizeof name, "/Users/ann/Documents/Projects/folder-%03d", folder);
        manifest.entries.push_back(treeEntryAt(name, Kind::directory));
        expected.push_back(name);
        for (int file = 0; file < kFilesAFolder; ++file) {
            char path[96];
            std::snprintf(path, sizeof path, "/Users/ann/Documents/Projects/folder-%03d/file-%05d.txt",
                          folder, file);
            manifest.entries.push_back(treeEntryAt(path, Kind::file, file));
            expected.push_back(path);
        }
    }
    std::sort(expected.begin(), expected.end());
    const std::string key = "manifest_1.json.lzfse";
    const auto bytes = encodeManifestForStorage(manifest);
    BackupEngineControllerTestAccess::writeCachedManifest(*controller, bytes, key);
    const fs::path file = BackupEngineControllerTestAccess::manifestCacheDirectoryURL(*controller) / key;
    BackupEngineIndexedCachedManifest indexed;
    indexed.manifest = std::make_shared<const BackupEngineSnapshotManifest>(manifest);
    indexed.fileDigest = crypto::sha256(bytes);

    // The collator is made by the first tree of the process: not by the one measured.
    (void)buildBrowserTree(*indexed.manifest, {});
    const auto beforeTree = test::liveHeapBytes();
    std::optional<BackupEngineBrowserTree> tree(buildBrowserTree(*indexed.manifest, {}));
    const auto treeBytes = test::liveHeapBytes() - beforeTree;
    const auto beforePrepared = test::liveHeapBytes();
    std::optional<BackupEnginePreparedBrowserSnapshot> prepared(
        prepareBrowserSnapshotNow(file, key, {}, std::nullopt, indexed));
    const auto preparedBytes = test::liveHeapBytes() - beforePrepared;
    ASSERT_TRUE(prepared->builtFromIndexedManifest);
    // Beside its tree, the prepared snapshot holds a view a path and the folders' own paths.
    const auto entries = static_cast<std::int64_t>(expected.size());
    EXPECT_LT(preparedBytes - treeBytes, entries * 24)
        << (preparedBytes - treeBytes) / entries << " bytes a path beside the tree";

    EXPECT_EQ(prepared->restorableEntryPaths, expected);
    const auto kept = prepared->restorableEntryPaths;
    tree.reset();
    prepared.reset();
    EXPECT_EQ(kept, expected);
}

TEST_F(BrowserPreparation, RestoreProgressAddsRunningFilesAndCapsTheFraction)
{
    auto state = controller->liveState().get();
    state.currentRestoreTotalBytes = 0;
    state.currentRestoreProgressFraction = 0.25;
    BackupEngineControllerTestAccess::publishLiveState(*controller, state);
    BackupEngineSnapshotRestore restore(snapshotRestoreNeeds(*controller), *operationGate, {});
    restore.currentRestoreCompletedBytes = 10;
    restore.recordRestoreFileProgress("/a", 5, 2.5);
    restore.recordRestoreFileProgress("/b", -3, -1);
    EXPECT_EQ(controller->liveState().get().currentRestoreProcessedBytes, 15u);
    EXPECT_EQ(controller->liveState().get().currentRestoreSpeedBytesPerSecond, 2.5);
    EXPECT_EQ(controller->liveState().get().currentRestoreProgressFraction, 0.25);
    state = controller->liveState().get();
    state.currentRestoreTotalBytes = 12;
    BackupEngineControllerTestAccess::publishLiveState(*controller, state);
    restore.publishRestoreProgress();
    EXPECT_EQ(controller->liveState().get().currentRestoreProgressFraction, 1.0);
    restore.resetRestoreProgress();
    EXPECT_TRUE(restore.currentRestoreInFlightBytesByPath.empty());
    EXPECT_EQ(controller->liveState().get().currentRestoreSpeedBytesPerSecond, 0);
}

// A restore that begins within a tick of the one before measures its speed from its own first bytes,
// not from when the earlier restore's began to move.
TEST_F(BrowserPreparation, ARestoreStartedRightAfterAnotherMeasuresItsSpeedFromItsOwnStart)
{
    BackupEngineSnapshotRestore restore(snapshotRestoreNeeds(*controller), *operationGate, {});
    const auto start = tess::now();
    const auto moved = [&](std::uint64_t bytes, std::chrono::seconds at) {
        auto state = controller->liveState().get();
        state.isRestoring = true;
        state.currentRestoreProcessedBytes = bytes;
        BackupEngineControllerTestAccess::publishLiveState(*controller, state);
        BackupEngineControllerTestAccess::updateRestoreSpeedPresentation(*controller, start + at);
        return controller->liveState().get().currentRestoreSpeedBytesPerSecond;
    };
    (void)moved(1'000, std::chrono::seconds(0));
    EXPECT_DOUBLE_EQ(moved(10'000, std::chrono::seconds(10)), 1'000);

    restore.resetRestoreProgress();
    (void)moved(1'000, std::chrono::seconds(11));
    EXPECT_DOUBLE_EQ(moved(3'000, std::chrono::seconds(12)), 3'000);
}

} // namespace
} // namespace tess
