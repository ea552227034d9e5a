#include "engine/cache/BackupEngineManifestCache.h"
#include "engine/controller/BackupEngineControllerPartNeeds.h"
#include "engine/restore/BackupEngineBrowserTree.h"
#include "engine/restore/BackupEngineSnapshotRestore.h"
#include "tests/engine/RestoreControllerFixture.h"
#include "tests/support/BackupEngineControllerTestAccess.h"
#include "tests/support/Failures.h"
#include "tests/support/FileContents.h"
#include "tests/support/LiveHeapBytes.h"

#include <algorithm>
#include <cstdio>
#include <functional>
#include <map>
#include <random>
#include <unicode/ucol.h>
#include <unicode/uloc.h>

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

// A manifest as a tree keeps it: shared, never changed.
std::shared_ptr<const BackupEngineSnapshotManifest> shareOf(const BackupEngineSnapshotManifest& manifest)
{
    return std::make_shared<const BackupEngineSnapshotManifest>(manifest);
}

std::vector<std::string> namesOf(const BackupEngineBrowserNode& node)
{
    std::vector<std::string> names;
    for (const auto& child : node.children())
        names.emplace_back(child.name());
    return names;
}

TEST(BrowserTree, AncestorsWithoutEntriesAreFoldersAndSiblingsSortFoldersFirst)
{
    EXPECT_TRUE(buildBrowserTree({}, {}).empty());
    BackupEngineSnapshotManifest manifest;
    manifest.entries = {treeEntryAt("/Users/a/file.txt", Kind::file, 12)};
    const auto roots = buildBrowserTree(shareOf(manifest), {"/Users/a/file.txt"});
    ASSERT_EQ(roots.roots().size(), 1u);
    EXPECT_EQ(roots.roots()[0].name(), "/");
    const auto& users = roots.roots()[0].children()[0];
    EXPECT_EQ(users.path(), "/Users");
    EXPECT_FALSE(users.isRestorable);
    EXPECT_EQ(users.kind, Kind::directory);
    EXPECT_EQ(users.size(), 0);
    const auto& file = users.children()[0].children()[0];
    EXPECT_TRUE(file.isRestorable);
    EXPECT_TRUE(file.isRecentlyDeleted);
    EXPECT_EQ(file.size(), 12);
    EXPECT_EQ(collectDirectoryPaths(roots.roots()), (std::set<std::string>{"/", "/Users", "/Users/a"}));

    manifest.entries = {treeEntryAt("/d/C.txt", Kind::file), treeEntryAt("/d/b.txt", Kind::file),
                        treeEntryAt("/d/z-folder", Kind::directory, 4096),
                        treeEntryAt("/d/a-link", Kind::symlink), treeEntryAt("/d/y/inner", Kind::file)};
    const auto tree = buildBrowserTree(shareOf(manifest), {});
    const auto& d = tree.roots()[0].children()[0];
    EXPECT_EQ(namesOf(d), (std::vector<std::string>{"y", "z-folder", "a-link", "b.txt", "C.txt"}));
    EXPECT_TRUE(d.children()[1].isRestorable);
    EXPECT_EQ(d.children()[1].size(), 4096);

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
        EXPECT_EQ(namesOf(buildBrowserTree(shareOf(manifest), {}).roots()[0].children()[0]), shown)
            << listed.front();
    }
}

TEST(BrowserTree, PathsOfEveryFormAndDeepChainsLandUnderTheirParents)
{
    // A relative path, a trailing slash and a doubled slash are placed as their parsed parts say.
    BackupEngineSnapshotManifest manifest;
    manifest.entries = {treeEntryAt("a.txt", Kind::file), treeEntryAt("/t/dir/", Kind::file),
                        treeEntryAt("/t//x", Kind::file, 3), treeEntryAt("/t/./v", Kind::file)};
    const auto odd = buildBrowserTree(shareOf(manifest), {});
    ASSERT_EQ(odd.roots().size(), 1u);
    EXPECT_EQ(namesOf(odd.roots()[0]), (std::vector<std::string>{"t", "a.txt"}));
    EXPECT_EQ(odd.roots()[0].children()[1].path(), "a.txt");
    const auto& t = odd.roots()[0].children()[0];
    EXPECT_EQ(t.path(), "/t");
    EXPECT_EQ(namesOf(t), (std::vector<std::string>{".", "dir", "x"}));
    EXPECT_EQ(t.children()[0].path(), "/t/.");
    EXPECT_EQ(namesOf(t.children()[0]), (std::vector<std::string>{"v"}));
    EXPECT_EQ(t.children()[1].path(), "/t/dir");
    EXPECT_FALSE(t.children()[1].isRestorable);
    ASSERT_EQ(t.children()[1].children().size(), 1u);
    EXPECT_EQ(t.children()[1].children()[0].name(), "/t/dir/");
    EXPECT_TRUE(t.children()[1].children()[0].isRestorable);
    EXPECT_EQ(t.children()[2].path(), "/t//x");
    EXPECT_EQ(t.children()[2].size(), 3);

    // Far more folders above an entry than entries, and a later entry of a path replacing the earlier.
    std::string deep;
    for (int level = 1; level <= 300; ++level)
        deep += "/d" + std::to_string(level);
    manifest.entries = {treeEntryAt(deep + "/leaf", Kind::file, 1), treeEntryAt("/d1/d2", Kind::directory, 9),
                        treeEntryAt(deep + "/leaf", Kind::file, 2)};
    const auto chain = buildBrowserTree(shareOf(manifest), {});
    ASSERT_EQ(chain.roots().size(), 1u);
    const BackupEngineBrowserNode* node = &chain.roots()[0];
    std::string path;
    for (int level = 1; level <= 300; ++level) {
        ASSERT_EQ(node->children().size(), 1u) << level;
        node = &node->children()[0];
        path += "/d" + std::to_string(level);
        EXPECT_EQ(node->path(), path);
        EXPECT_EQ(node->name(), "d" + std::to_string(level));
        EXPECT_EQ(node->isRestorable, level == 2) << level;
    }
    ASSERT_EQ(node->children().size(), 1u);
    EXPECT_EQ(node->children()[0].path(), deep + "/leaf");
    EXPECT_EQ(node->children()[0].size(), 2);
}

// A node stands for one item of a snapshot that may hold a million: it reads its entry's path, size
// and time where the manifest the tree shares holds them, and beside that holds its few shown fields
// and where its children are in the tree's one array of nodes. A copy of every path in a text of the
// tree's own was 62 B a node more at a million files, and its size and time 16 B more: 48 B a node
// beside the path's text, where 32 serve and no text is held but the few folders' no entry names.
TEST(BrowserTree, ANodeReadsItsEntryAndHoldsAFewFieldsBesideIt)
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
    (void)buildBrowserTree(shareOf(manifest), {});
    auto shared = shareOf(manifest);
    const auto before = test::liveHeapBytes();
    const auto roots = buildBrowserTree(shared, {});
    const auto treeBytes = test::liveHeapBytes() - before;
    shared.reset();

    std::int64_t nodes = 0;
    std::function<void(const BackupEngineBrowserNode&)> walk = [&](const BackupEngineBrowserNode& node) {
        ++nodes;
        // An entry's node reads the entry the tree keeps (the share above is gone).
        if (node.entry() != nullptr) {
            EXPECT_EQ(node.path(), node.entry()->path);
            EXPECT_EQ(node.size(), node.entry()->size);
        }
        // The name is the path's last part, whatever it is read from.
        const auto slash = node.path().rfind('/');
        EXPECT_EQ(node.name(), node.path() == "/" ? std::string("/") : node.path().substr(slash + 1))
            << node.path();
        for (const auto& child : node.children())
            walk(child);
    };
    ASSERT_EQ(roots.roots().size(), 1u);
    walk(roots.roots()[0]);
    ASSERT_EQ(nodes, 1 + 4 + 100 + 100 * 200);
    EXPECT_LT(treeBytes, nodes * 34) << treeBytes / nodes << " bytes a node";
}

// What a tree shows, made the plain way: a node of its own for every item, its path and name its own
// texts, its children a list of their own, sorted by comparing names with the collator itself.
struct PlainNode {
    std::string path;
    std::string name;
    Kind kind = Kind::directory;
    bool isRestorable = false;
    bool isRecentlyDeleted = false;
    std::int64_t size = 0;
    std::int64_t modificationTimeNanoseconds = 0;
    std::vector<std::unique_ptr<PlainNode>> children;
};

std::unique_ptr<PlainNode> plainTreeOf(const std::vector<BackupEngineSnapshotEntry>& entries,
                                       const std::set<std::string>& deleted, bool everyNodeRestorable)
{
    auto root = std::make_unique<PlainNode>();
    root->path = root->name = "/";
    std::map<std::string, PlainNode*> byPath{{"/", root.get()}};
    std::function<PlainNode*(const std::string&)> place = [&](const std::string& path) {
        if (const auto found = byPath.find(path); found != byPath.end())
            return found->second;
        const auto slash = path.rfind('/');
        PlainNode* parent = place(slash == 0 ? std::string("/") : path.substr(0, slash));
        auto& made = parent->children.emplace_back(std::make_unique<PlainNode>());
        made->path = path;
        made->name = path.substr(slash + 1);
        return byPath[path] = made.get();
    };
    for (const auto& entry : entries) {
        PlainNode* node = place(entry.path);
        node->kind = entry.kind;
        node->isRestorable = true;
        node->size = entry.size;
        node->modificationTimeNanoseconds = entry.modificationTimeNanoseconds;
    }
    UErrorCode status = U_ZERO_ERROR;
    const std::string locale = uloc_getDefault();
    UCollator* collator = ucol_open(locale.find("POSIX") != std::string::npos ? "" : locale.c_str(), &status);
    EXPECT_TRUE(U_SUCCESS(status));
    ucol_setStrength(collator, UCOL_SECONDARY);
    std::function<void(PlainNode&)> finish = [&](PlainNode& node) {
        node.isRecentlyDeleted = deleted.contains(node.path);
        node.isRestorable = node.isRestorable || everyNodeRestorable;
        std::stable_sort(node.children.begin(), node.children.end(), [&](const auto& a, const auto& b) {
            const bool aFolder = a->kind == Kind::directory;
            if (aFolder != (b->kind == Kind::directory))
                return aFolder;
            UErrorCode compared = U_ZERO_ERROR;
            return ucol_strcollUTF8(collator, a->name.data(), static_cast<std::int32_t>(a->name.size()),
                                    b->name.data(), static_cast<std::int32_t>(b->name.size()),
                                    &compared) == UCOL_LESS;
        });
        for (auto& child : node.children)
            finish(*child);
    };
    finish(*root);
    ucol_close(collator);
    return root;
}

void expectSameNode(const BackupEngineBrowserNode& node, const PlainNode& plain)
{
    ASSERT_EQ(node.path(), plain.path);
    EXPECT_EQ(node.name(), plain.name) << plain.path;
    EXPECT_EQ(node.kind, plain.kind) << plain.path;
    EXPECT_EQ(node.isRestorable, plain.isRestorable) << plain.path;
    EXPECT_EQ(node.isRecentlyDeleted, plain.isRecentlyDeleted) << plain.path;
    EXPECT_EQ(node.size(), plain.size) << plain.path;
    EXPECT_EQ(node.entry() ? node.entry()->modificationTimeNanoseconds : 0, plain.modificationTimeNanoseconds)
        << plain.path;
    ASSERT_EQ(node.children().size(), plain.children.size()) << plain.path;
    for (std::size_t child = 0; child < plain.children.size(); ++child)
        expectSameNode(node.children()[child], *plain.children[child]);
}

void appendPlainRows(const PlainNode& node, std::int64_t depth,
                     std::vector<std::pair<std::string, std::int64_t>>& rows)
{
    rows.emplace_back(node.path, depth);
    for (const auto& child : node.children)
        appendPlainRows(*child, depth + 1, rows);
}

// A home folder as people keep one: names in both cases and with accents, spaces and punctuation,
// names the collation holds equal, folders listed after their contents, links, deep folders, listed
// in no particular order.
std::vector<BackupEngineSnapshotEntry> homeFolderEntries()
{
    std::vector<BackupEngineSnapshotEntry> entries;
    std::int64_t stamp = 1'700'000'000'000'000'000;
    const auto add = [&](std::string path, Kind kind, std::int64_t size) {
        auto entry = treeEntryAt(std::move(path), kind, size);
        entry.modificationTimeNanoseconds = stamp++;
        entries.push_back(std::move(entry));
    };
    const std::string home = "/home/ann";
    const std::vector<std::string> folders = {"Documents", "documents-old", "Photos", "Été 2023",
                                              "Über",      "Music",         "music",  "Projects",
                                              ".config",   "_drafts"};
    const std::vector<std::string> names = {"Readme.md",    "README.md",    "readme.md",     "résumé.docx",
                                            "resume.docx",  "Report 2.pdf", "report 10.pdf", "report-1.pdf",
                                            "a b.txt",      "Zeta.txt",     "zeta.txt",      "ünïcode.txt",
                                            "Ångström.txt", "~backup",      "#notes"};
    for (std::size_t folder = 0; folder < folders.size(); ++folder) {
        const std::string top = home + "/" + folders[folder];
        for (int year = 0; year < 6; ++year) {
            const std::string inner =
                top + "/" + (year % 2 == 0 ? "Year " : "year ") + std::to_string(2018 + year);
            for (std::size_t name = 0; name < names.size(); ++name)
                add(inner + "/" + names[name], Kind::file, static_cast<std::int64_t>(folder * 1000 + name));
            for (int photo = 0; photo < 30; ++photo) {
                char file[32];
                std::snprintf(file, sizeof file, "IMG_%04d.JPG", (photo * 37) % 97);
                add(inner + "/Camera/" + file, Kind::file, photo);
            }
            add(inner + "/latest", Kind::symlink, 0);
            // The folder's own entry after what it holds.
            add(inner, Kind::directory, 4096);
        }
        add(top + "/deep/a/b/c/d/e/f/leaf.txt", Kind::file, 3);
        if (folder % 3 == 0)
            add(top, Kind::directory, 4096);
    }
    add(home, Kind::directory, 4096);
    // A later entry of a path replaces the earlier.
    add(home + "/Photos/Year 2018/Readme.md", Kind::file, 777);
    std::mt19937 order(11);
    std::shuffle(entries.begin(), entries.end() - 1, order);
    return entries;
}

// The tree of one text and one array answers as a tree of nodes of their own would: every node's path,
// name, kind, marks, size, time and children in the same order, the rows every folder open shows, the
// folders, and a copy that outlives the tree it was copied from.
TEST(BrowserTree, TheCompactTreeAnswersAsATreeOfNodesOfTheirOwn)
{
    BackupEngineSnapshotManifest manifest;
    manifest.entries = homeFolderEntries();
    const std::set<std::string> deleted = {"/home/ann/Music/Year 2018/Zeta.txt", "/home/ann/Über",
                                           "/home/ann/Projects/deep/a/b"};
    const auto plain = plainTreeOf(manifest.entries, deleted, false);
    auto tree = buildBrowserTree(shareOf(manifest), deleted);
    ASSERT_EQ(tree.roots().size(), 1u);
    expectSameNode(tree.roots()[0], *plain);

    std::set<std::string> folders;
    std::function<void(const PlainNode&)> foldersOf = [&](const PlainNode& node) {
        if (node.kind == Kind::directory)
            folders.insert(node.path);
        for (const auto& child : node.children)
            foldersOf(*child);
    };
    foldersOf(*plain);
    EXPECT_EQ(collectDirectoryPaths(tree.roots()), folders);
    std::vector<std::pair<std::string, std::int64_t>> expectedRows;
    appendPlainRows(*plain, 0, expectedRows);
    std::vector<std::pair<std::string, std::int64_t>> rows;
    for (const auto& row : flattenBrowserRows(tree, folders)) {
        EXPECT_EQ(row.node->path(), row.path);
        rows.emplace_back(row.path, row.depth);
    }
    EXPECT_EQ(rows, expectedRows);

    const BackupEngineBrowserTree copy = tree;
    tree = BackupEngineBrowserTree();
    expectSameNode(copy.roots()[0], *plain);

    // A source's tree that starts at a folder inside it, every node restorable.
    const auto documents = buildRestorableBrowserTree(
        std::make_shared<const std::vector<BackupEngineSnapshotEntry>>(manifest.entries),
        std::string("/home/ann/Documents"));
    const auto restorable = plainTreeOf(manifest.entries, {}, true);
    const auto& ann = *restorable->children[0]->children[0];
    const auto found = std::find_if(ann.children.begin(), ann.children.end(),
                                    [](const auto& child) { return child->path == "/home/ann/Documents"; });
    ASSERT_NE(found, ann.children.end());
    const auto& plainDocuments = **found;
    ASSERT_EQ(documents.roots().size(), 1u);
    expectSameNode(documents.roots()[0], plainDocuments);
}

TEST(BrowserTree, VisibleRowsFollowTheExpandedFolders)
{
    BackupEngineSnapshotManifest manifest;
    manifest.entries = {treeEntryAt("/a/b/c", Kind::file), treeEntryAt("/a/x", Kind::file)};
    BackupEngineBrowserState state;
    state.backupBrowserTreeRoots.set(buildBrowserTree(shareOf(manifest), {}));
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
    state.backupBrowserTreeRoots.set(buildBrowserTree(shareOf(manifest), {}));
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
    state.backupBrowserTreeRoots.set(buildBrowserTree(shareOf(manifest), {}));
    state.backupBrowserDirectoryPaths.set(collectDirectoryPaths(state.backupBrowserTreeRoots.get().roots()));
    state.expandAllBrowserDirectories();
    const auto rows = state.backupBrowserVisibleRows.get();
    ASSERT_EQ(rows.size(), 1u + 1 + 20 + 1000 + 2 + 1);
    // Every row points into the one tree: the node a walk of the tree finds at the row's path.
    std::map<std::string, const BackupEngineBrowserNode*> inTree;
    std::function<void(const BackupEngineBrowserNode&)> walk = [&](const BackupEngineBrowserNode& node) {
        inTree[std::string(node.path())] = &node;
        for (const auto& child : node.children())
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
    EXPECT_EQ(found[0].node->size(), 7);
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
    ASSERT_TRUE(prepared.manifest);
    EXPECT_EQ(*prepared.manifest, manifest);
    EXPECT_EQ(prepared.restorableEntryPaths, (std::vector<std::string>{"/x/y"}));
    EXPECT_EQ(prepared.directoryPaths, (std::set<std::string>{"/", "/x"}));
    EXPECT_EQ(test::failureTextOf([&] { test::runSync(prepareBrowserSnapshot(file.parent_path() / "none", "none", {})); }),
              "The snapshot manifest none could not be found.");
    EXPECT_EQ(test::failureTextOf([&] { test::runSync(prepareBrowserSnapshot(file, "manifest_1", {})); }),
              "The snapshot manifest name manifest_1 is invalid.");
}

// The restorable paths come sorted by their bytes, whether the manifest lists its entries
// in that order (as a publication writes them, where the entries' order serves) or in any other: the
// tree's own order (folders first, names ignoring case) is another.
TEST_F(BrowserPreparation, TheRestorablePathsAreInPathOrderWhateverTheManifestsOrder)
{
    const std::vector<std::string> sorted = [] {
        std::vector<std::string> paths = {"/a",
                                          "/a b",
                                          "/a/B",
                                          "/a/b",
                                          "/a/b/c",
                                          "/a/c.txt",
                                          "/a-z",
                                          "/a.d",
                                          "/a.d/x",
                                          "/b",
                                          "/\xc3\xa9t\xc3\xa9"};
        std::sort(paths.begin(), paths.end());
        return paths;
    }();
    const std::set<std::string> folders = {"/a", "/a/b", "/a.d"};
    auto reversed = sorted;
    std::reverse(reversed.begin(), reversed.end());
    auto shuffled = sorted;
    std::shuffle(shuffled.begin(), shuffled.end(), std::mt19937(7));
    const struct {
        std::string name;
        std::vector<std::string> listed;
    } cases[] = {{"sorted", sorted}, {"reversed", reversed}, {"shuffled", shuffled}};
    const std::string key = "manifest_1.json.lzfse";
    const fs::path file = BackupEngineControllerTestAccess::manifestCacheDirectoryURL(*controller) / key;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        BackupEngineSnapshotManifest manifest;
        for (const auto& path : c.listed)
            manifest.entries.push_back(
                treeEntryAt(path, folders.contains(path) ? Kind::directory : Kind::file));
        fs::remove(file);
        BackupEngineControllerTestAccess::writeCachedManifest(*controller, encodeManifestForStorage(manifest),
                                                              key);
        const auto prepared = prepareBrowserSnapshotNow(file, key, {});
        EXPECT_EQ(prepared.restorableEntryPaths, sorted);
    }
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
        EXPECT_EQ(prepared.manifest == nullptr, c.fromIndex);
        if (prepared.manifest)
            EXPECT_EQ(*prepared.manifest, manifest);
        EXPECT_EQ(prepared.restorableEntryPaths,
                  c.fromIndex ? std::vector<std::string>{"/z"} : std::vector<std::string>{"/x/y"});
    }
}

// The list of restorable paths is what a selection of everything shares for as long as the snapshot is
// loaded, through a restore of all of it: it reads the tree's own nodes rather than holding each path
// once more (about a hundred bytes a file of a large snapshot). It still lists every entry's path once,
// sorted, and outlives the prepared snapshot that made it and the manifest share it was built from.
TEST_F(BrowserPreparation, TheRestorablePathsReadTheTreesOwnNodes)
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
    (void)buildBrowserTree(indexed.manifest, {});
    const auto beforeTree = test::liveHeapBytes();
    std::optional<BackupEngineBrowserTree> tree(buildBrowserTree(indexed.manifest, {}));
    const auto treeBytes = test::liveHeapBytes() - beforeTree;
    const auto beforePrepared = test::liveHeapBytes();
    std::optional<BackupEnginePreparedBrowserSnapshot> prepared(
        prepareBrowserSnapshotNow(file, key, {}, std::nullopt, indexed));
    const auto preparedBytes = test::liveHeapBytes() - beforePrepared;
    ASSERT_TRUE(prepared->builtFromIndexedManifest);
    // Beside its tree, the prepared snapshot holds a node's number a path (a place in a text was twice
    // its size, a view four times) and the folders' own paths.
    const auto entries = static_cast<std::int64_t>(expected.size());
    EXPECT_LT(preparedBytes - treeBytes, entries * 6)
        << (preparedBytes - treeBytes) / entries << " bytes a path beside the tree";

    EXPECT_EQ(prepared->restorableEntryPaths, expected);
    const auto kept = prepared->restorableEntryPaths;
    tree.reset();
    prepared.reset();
    indexed.manifest.reset();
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
