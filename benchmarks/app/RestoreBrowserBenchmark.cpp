// The restore browser's tree and search over a 100,000-file snapshot, beside find(1) over the same
// tree on disk in the same run. Rows refer to the tree's nodes, so opening a folder costs the rows it
// shows; "copied nodes" counts the nodes the rows would have copied had each row held its subtree.

#include "app/presentation/RestoreBrowserSearch.h"
#include "engine/cache/BackupEngineManifestCache.h"
#include "engine/restore/BackupEngineBrowserTree.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;
using namespace tess;

// TESS_BROWSER_BENCHMARK_FILES gives another count (a million, say; the folders of a hundred grow).
const int kFiles = [] {
    const char* files = std::getenv("TESS_BROWSER_BENCHMARK_FILES");
    // An unset or empty variable gives 100000. Anything else goes through atoi and is raised to at
    // least 10001, so "500" and text that is not a number both end as 10001.
    return files && *files ? std::max(std::atoi(files), 10001) : 100000;
}();
// Must stay below the smallest kFiles, 10001, so that at least one file falls outside the large
// folder.
constexpr int kLargeFolder = 10000;
const std::string kTop = "/Users/ann/Archive";

std::string largeFolder()
{
    return kTop + "/large";
}

// Maps an index to one fixed path. The manifest and the tree on disk both take their names from
// here, which keeps the search and find(1) comparable.
std::string pathOf(int i)
{
    if (i < kLargeFolder)
        return largeFolder() + "/file-" + std::to_string(i) + ".txt";
    // Past the large folder, each e-folder takes 100 files and each d-folder 30 e-folders. For i =
    // 12345, folder is 2345 / 100 = 23 and 23 / 30 = 0, giving d0/e23/file-12345.txt.
    const int folder = (i - kLargeFolder) / 100;
    return kTop + "/d" + std::to_string(folder / 30) + "/e" + std::to_string(folder) + "/file-" + std::to_string(i) +
           ".txt";
}

// Shared, as a loaded tree keeps the manifest its nodes read.
const std::shared_ptr<const BackupEngineSnapshotManifest>& sharedManifest()
{
    // A function-local static: the first call pays for building the entries and later calls share
    // the result. A benchmark that must not time this has to call it before its loop.
    static const auto made = std::make_shared<const BackupEngineSnapshotManifest>([] {
        BackupEngineSnapshotManifest m;
        m.entries.reserve(kFiles);
        for (int i = 0; i < kFiles; ++i) {
            BackupEngineSnapshotEntry entry;
            entry.path = pathOf(i);
            entry.kind = BackupEngineSnapshotEntryKind::file;
            // Sizes cycle from 0 to 4096, so empty files occur too: entry 4097 has size 0 again.
            entry.size = i % 4097;
            m.entries.push_back(std::move(entry));
        }
        return m;
    }());
    return made;
}

const BackupEngineSnapshotManifest& manifest()
{
    return *sharedManifest();
}

// Lets main tell whether the tree exists without calling diskTree(), which would itself create it.
bool diskTreeMade = false;

// The same tree on disk, empty files, made once for find(1).
const fs::path& diskTree()
{
    static const fs::path root = [] {
        diskTreeMade = true;
        const char* base = std::getenv("TESS_BROWSER_BENCHMARK_ROOT");
        // mkdtemp replaces the X characters in place, so the pattern has to be a writable string;
        // afterwards it holds the real folder name.
        std::string pattern = ((base ? fs::path(base) : fs::temp_directory_path()) / "tess-browser-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr)
            throw std::runtime_error("The benchmark folder could not be created.");
        const fs::path made = pattern;
        for (int i = 0; i < kFiles; ++i) {
            // pathOf returns absolute paths, and joining an absolute path with / would discard the
            // temporary folder. relative_path() drops the leading slash, so the files land below
            // it.
            const fs::path file = made / fs::path(pathOf(i)).relative_path();
            // Folders are made only where a new one can begin: at file 0 and at every hundredth
            // index, instead of once per file. Inside the large folder the repeated calls find it
            // already there and change nothing.
            if (i == 0 || i == kLargeFolder || (i - kLargeFolder) % 100 == 0)
                fs::create_directories(file.parent_path());
            std::ofstream(file, std::ios::binary);
        }
        return made;
    }();
    return root;
}

std::map<std::string, std::vector<std::string>> searchPaths()
{
    std::map<std::string, std::vector<std::string>> paths;
    auto& list = paths["backup:manifest_1.json.lzfse"];
    for (const auto& entry : manifest().entries)
        list.push_back(entry.path);
    return paths;
}

// The constructor's order matters: the folder paths and the default expansion are computed from
// the roots stored just before, and the visible rows are rebuilt last, from that finished state.
struct LoadedTree {
    BackupEngineBrowserState state;
    LoadedTree()
    {
        state.backupBrowserTreeRoots.set(buildBrowserTree(sharedManifest(), {}));
        state.backupBrowserDirectoryPaths.set(collectDirectoryPaths(state.backupBrowserTreeRoots.get().roots()));
        state.backupBrowserExpandedDirectoryPaths.set(
            defaultExpandedBrowserDirectoryPaths(state.backupBrowserTreeRoots.get().roots()));
        state.rebuildBackupBrowserVisibleRows();
    }
};

// Counts the node itself plus all its descendants, so a file gives 1 and a folder of 100 files
// gives 101.
std::int64_t subtreeSize(const BackupEngineBrowserNode& node)
{
    std::int64_t count = 1;
    for (const auto& child : node.children())
        count += subtreeSize(child);
    return count;
}

// Opening: the tree, its folders and the first rows, as the engine prepares a loaded snapshot.
void BM_Open(benchmark::State& state)
{
    (void)manifest();
    // The manifest was built just above, so the first iteration is not charged for it. The tree is
    // destroyed inside the loop, so its release is part of the time.
    for (auto _ : state) {
        LoadedTree tree;
        benchmark::DoNotOptimize(tree.state.backupBrowserVisibleRows.get().size());
    }
    state.counters["files"] = kFiles;
}
BENCHMARK(BM_Open)->Unit(benchmark::kMillisecond);

// Opening as the engine opens a snapshot it has cached: the stored manifest read from its file, checked
// and decoded, the tree, its folders and restorable paths, then the first rows.
void BM_OpenCachedManifest(benchmark::State& state)
{
    const std::string key = "manifest_1.json.lzfse";
    // The file sits in the temporary tree, so main removes it with the rest. This call also builds
    // the whole tree on disk if no earlier benchmark did, outside the timed loop.
    const fs::path file = diskTree() / key;
    {
        const auto bytes = encodeManifestForStorage(manifest());
        // The temporary stream closes at the end of the statement, so the bytes are written out
        // before the loop reads the file.
        std::ofstream(file, std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
        state.counters["stored bytes"] = static_cast<double>(bytes.size());
    }
    for (auto _ : state) {
        auto prepared = prepareBrowserSnapshotNow(file, key, {});
        BackupEngineBrowserState browser;
        browser.backupBrowserTreeRoots.set(std::move(prepared.tree));
        browser.backupBrowserDirectoryPaths.set(std::move(prepared.directoryPaths));
        // The roots are read back from the browser state because prepared.tree has been moved from
        // by now.
        browser.backupBrowserExpandedDirectoryPaths.set(
            defaultExpandedBrowserDirectoryPaths(browser.backupBrowserTreeRoots.get().roots()));
        browser.rebuildBackupBrowserVisibleRows();
        benchmark::DoNotOptimize(browser.backupBrowserVisibleRows.get().size());
    }
    state.counters["files"] = kFiles;
}
BENCHMARK(BM_OpenCachedManifest)->Unit(benchmark::kMillisecond);

void BM_ExpandFolderOf10000(benchmark::State& state)
{
    LoadedTree tree;
    auto expanded = tree.state.backupBrowserExpandedDirectoryPaths.get();
    // The large folder's ancestors are expanded first; otherwise its files would stay hidden and
    // opening it would add no rows.
    for (const auto* path : {"/Users", "/Users/ann", "/Users/ann/Archive"})
        expanded.insert(path);
    tree.state.backupBrowserExpandedDirectoryPaths.set(expanded);
    tree.state.rebuildBackupBrowserVisibleRows();
    for (auto _ : state) {
        // Each iteration starts from a copy of the base set and restores that set at the end, so
        // every pass opens a closed folder. The time covers both the opening and the closing, with
        // one rebuild for each.
        auto open = expanded;
        open.insert(largeFolder());
        tree.state.backupBrowserExpandedDirectoryPaths.set(std::move(open));
        tree.state.rebuildBackupBrowserVisibleRows();
        benchmark::DoNotOptimize(tree.state.backupBrowserVisibleRows.get().size());
        tree.state.backupBrowserExpandedDirectoryPaths.set(expanded);
        tree.state.rebuildBackupBrowserVisibleRows();
    }
    state.counters["rows"] = static_cast<double>(kLargeFolder + 5);
}
BENCHMARK(BM_ExpandFolderOf10000)->Unit(benchmark::kMillisecond);

void BM_ExpandAll(benchmark::State& state)
{
    LoadedTree tree;
    std::int64_t copiedBefore = 0;
    for (auto _ : state) {
        tree.state.expandAllBrowserDirectories();
        benchmark::DoNotOptimize(tree.state.backupBrowserVisibleRows.get().size());
        tree.state.collapseBrowserTreeToTopLevel();
    }
    // The loop leaves the tree collapsed, so it is expanded once more, untimed, for the counters.
    // The sum counts a node once for its own row and once for each ancestor's row.
    tree.state.expandAllBrowserDirectories();
    for (const auto& row : tree.state.backupBrowserVisibleRows.get())
        copiedBefore += subtreeSize(*row.node);
    state.counters["rows"] = static_cast<double>(tree.state.backupBrowserVisibleRows.get().size());
    state.counters["nodes a copying row would copy"] = static_cast<double>(copiedBefore);
}
BENCHMARK(BM_ExpandAll)->Unit(benchmark::kMillisecond);

void BM_SearchIndexBuild(benchmark::State& state)
{
    // Prepared outside the loop, so only the index build is timed, not the copying of the paths.
    const auto paths = searchPaths();
    for (auto _ : state)
        benchmark::DoNotOptimize(RestoreBrowserSearchIndex::build(paths));
}
BENCHMARK(BM_SearchIndexBuild)->Unit(benchmark::kMillisecond);

void BM_Search(benchmark::State& state)
{
    const auto index = RestoreBrowserSearchIndex::build(searchPaths());
    std::size_t found = 0;
    for (auto _ : state) {
        const auto result = RestoreBrowserSearchIndex::match("file-12345", index);
        // searchPaths() fills a single source key, so the first entry holds all the matches.
        found = result.pathsBySourceKey.begin()->second.size();
        benchmark::DoNotOptimize(found);
    }
    state.counters["matches"] = static_cast<double>(found);
}
BENCHMARK(BM_Search)->Unit(benchmark::kMillisecond);

// The same question of the same tree on disk (warm page cache).
void BM_FindName(benchmark::State& state)
{
    // Building the command also creates the tree, before timing starts. Each iteration includes
    // starting a shell as well as find itself.
    const std::string command = "find '" + diskTree().string() + "' -name '*file-12345*' > /dev/null";
    for (auto _ : state)
        if (std::system(command.c_str()) != 0)
            state.SkipWithError("find failed");
}
BENCHMARK(BM_FindName)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::error_code ignored;
    // A filtered run, such as one of BM_Search alone, never makes the tree; without this check,
    // diskTree() would create all the files just to delete them. The error_code overload keeps a
    // failed removal from throwing, and the exit status stays 0.
    if (diskTreeMade)
        fs::remove_all(diskTree(), ignored);
    return 0;
}
