#include "core/BackupEngineError.h"
#include "core/runtime/TaskHandle.h"
#include "engine/runs/BackupEngineSourceScanTask.h"
#include "platform/TimeSource.h"
#include "tests/support/RunSync.h"
#include "tests/support/TemporaryDirectory.h"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <optional>
#include <set>
#include <stdexcept>
#include <thread>

namespace tess {
namespace {

namespace fs = std::filesystem;

struct SourceScanTask : ::testing::Test {
    test::TemporaryDirectory folder;
    BackupEngineSourceScanTaskInputs inputs;
    std::vector<BackupEngineSourceScanProgress> reports;

    void SetUp() override
    {
        inputs.exclusionContext =
            makeSourceExclusionContext(BackupEngineProtectionSourceSelection{}, "/home/nobody");
        inputs.cancellationToken = std::make_shared<BackupEngineSourceScanCancellationToken>();
        inputs.progress = [this](const BackupEngineSourceScanProgress& progress) {
            reports.push_back(progress);
        };
    }

    fs::path write(const fs::path& relative, const std::string& text)
    {
        const auto file = folder.path() / relative;
        fs::create_directories(file.parent_path());
        std::ofstream(file) << text;
        return file;
    }

    void addRoot(const fs::path& root) { inputs.contexts.push_back({root, root, {}}); }

    // The folder "tree" with `folders` folders d0, d1, ... of `files` files f0.txt, f1.txt, ... each,
    // the n-th file of the tree n bytes of `fill`.
    fs::path writeTree(int folders, int files, char fill)
    {
        for (int d = 0; d < folders; ++d)
            for (int f = 0; f < files; ++f)
                write(fs::path("tree") / ("d" + std::to_string(d)) / ("f" + std::to_string(f) + ".txt"),
                      std::string(static_cast<std::size_t>(d * files + f), fill));
        return folder.path() / "tree";
    }
};

TEST_F(SourceScanTask, RootsAreScannedInPathOrderWithSharedHardLinksAndAFinalReport)
{
    write("b/one.txt", "1");
    const auto shared = write("b/shared.txt", "s");
    fs::create_directories(folder.path() / "a");
    fs::create_hard_link(shared, folder.path() / "a" / "link.txt");
    addRoot(folder.path() / "b");
    addRoot(folder.path() / "a");

    const auto result = scanSourceRoots(inputs);
    std::vector<std::string> paths;
    for (const auto& entry : result.workingEntries)
        paths.push_back(entry.path);
    EXPECT_TRUE(std::is_sorted(paths.begin(), paths.end()));
    // "a" is scanned first, so its link is the group's primary and "b"'s file points at it.
    const auto sharedEntry = std::find_if(result.workingEntries.begin(), result.workingEntries.end(),
                                          [&](const auto& e) { return e.path == shared.string(); });
    ASSERT_NE(sharedEntry, result.workingEntries.end());
    EXPECT_EQ(sharedEntry->hardLinkPrimaryPath(), (folder.path() / "a" / "link.txt").string());
    EXPECT_EQ(result.queuedUploads.size(), 2u);
    ASSERT_FALSE(reports.empty());
    EXPECT_TRUE(reports.back().currentPath.empty());
    EXPECT_EQ(reports.back().visitedFileCount, 3);
    EXPECT_EQ(reports.back().visitedDirectoryCount, 2);
}

TEST_F(SourceScanTask, StopsRejectedRootsAndNoRoots)
{
    // No roots: four empty parts and one final report with zero counts.
    auto empty = scanSourceRoots(inputs);
    EXPECT_TRUE(empty.workingEntries.empty() && empty.queuedUploads.empty() && empty.warnings.empty());
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0], BackupEngineSourceScanProgress{});

    // A stop requested while the last root is scanned still ends the task as stopped.
    write("r/file.txt", "x");
    addRoot(folder.path() / "r");
    inputs.progress = [this](const BackupEngineSourceScanProgress&) {
        inputs.cancellationToken->requestCancellation();
    };
    try {
        scanSourceRoots(inputs);
        ADD_FAILURE() << "the scan did not stop";
    } catch (const BackupEngineError& error) {
        EXPECT_EQ(error.kind(), BackupEngineError::Kind::sourceScanStopped);
    }

    // A root the exclusions reject rejects the whole scan, even when it does not exist.
    SourceScanTask::SetUp();
    inputs.contexts = {{"/proc", "/proc", {}}};
    try {
        scanSourceRoots(inputs);
        ADD_FAILURE() << "the root was not rejected";
    } catch (const BackupEngineError& error) {
        EXPECT_EQ(error.stageTitle(), "Source root");
        EXPECT_TRUE(error.message().starts_with("Rejected /proc: ")) << error.message();
    }
}

TEST_F(SourceScanTask, TheProgressStreamKeepsOnlyTheNewestReport)
{
    VirtualClock::Install clock;
    auto stream = std::make_shared<BackupEngineSourceScanProgressStream>();
    std::vector<std::int64_t> applied;
    auto consumer = TaskHandle<void>::start([stream, &applied](std::stop_token token) {
        return consumeSourceScanProgress(
            stream,
            [&applied](const BackupEngineSourceScanProgress& p) { applied.push_back(p.visitedItemCount); },
            token);
    });
    // Reports from a worker thread while the reader is not looking: only the newest is read.
    std::thread worker([report = yieldSourceScanProgress(stream)] {
        for (std::int64_t i = 1; i <= 100; ++i)
            report(BackupEngineSourceScanProgress{i, i, 0, "/x"});
    });
    worker.join();
    test::drainEventLoop();
    EXPECT_EQ(applied, std::vector<std::int64_t>{100});

    // As the pass ends: the stream is finished and its reader ends on its own.
    stream->finish();
    test::runSync(consumer.result());
    stream->yield(BackupEngineSourceScanProgress{7, 7, 0, "/y"});
    test::drainEventLoop();
    EXPECT_EQ(applied, std::vector<std::int64_t>{100});
}

// The read keeps an item that is its newest snapshot's entry as that entry instead of a copy; the
// decision must then give, case by case, what it gives when every item is in the list: the same
// entries (new payload keys aside: they are fresh), the same uploads in the same order, the same
// counts. Only where the tree is that snapshot's, item for item, is the list left unbuilt.
TEST_F(SourceScanTask, ItemsHeldAsTheNewestSnapshotsEntriesDecideAsListedItems)
{
    const auto root = writeTree(3, 12, 'x');
    write("tree/données/ünïcødé — 名前.txt", "non-ASCII");
    write("tree/" + std::string(120, 'l') + "/" + std::string(120, 'm') + "/deep.txt", "long path");
    write("tree/d0/empty.txt", "");
    fs::create_symlink("d0/f1.txt", root / "link");
    addRoot(root);
    inputs.progress = nullptr;

    auto previous = std::make_shared<BackupEngineSnapshotManifest>();
    previous->sourceRoots = {root.string()};
    previous->entries = scanSourceRoots(inputs).workingEntries;
    // As its upload left it: a file read again has none of this until the reuse copies it.
    for (auto& entry : previous->entries)
        if (entry.kind == BackupEngineSnapshotEntryKind::file) {
            entry.contentChecksumSHA256 = std::string(64, 'c');
            entry.payloadEncoding = TessellariumPayloadEncoding::lzfse;
            entry.storedSize = entry.size / 2 + 1;
        }
    std::set<std::string> stored;
    for (const auto& entry : previous->entries)
        for (const auto& key : entry.payloadObjectKeys())
            stored.insert(key);
    ASSERT_FALSE(stored.empty());
    const auto keyOf = [&](const fs::path& file) {
        for (const auto& entry : previous->entries)
            if (entry.path == file.string())
                return *entry.payloadKey;
        throw std::runtime_error("no entry for " + file.string());
    };

    struct Case {
        const char* name;
        std::function<void()> change;
        bool wholeSnapshot;
    };
    const auto notStored = [&](const fs::path& file) { stored.erase(keyOf(file)); };
    bool reuseFromCopy = false;
    bool pending = false;
    std::set<std::string> counted = stored;
    const std::vector<Case> cases = {
        {"unchanged", [] {}, true},
        {"one stored payload missing", [&] { notStored(root / "d1" / "f5.txt"); }, false},
        {"one payload not counted",
         [&] {
             stored = counted;
             counted.erase(keyOf(root / "d2" / "f7.txt"));
         },
         true},
        {"a pending snapshot counts every reuse", [&] { pending = true; }, true},
        {"the reuse list is a copy of the snapshot's",
         [&] {
             pending = false;
             reuseFromCopy = true;
         },
         false},
        {"a file changed",
         [&] {
             reuseFromCopy = false;
             write("tree/d0/f3.txt", "changed, and longer");
         },
         false},
        {"a file added", [&] { write("tree/d2/new.txt", "new"); }, false},
        {"a file removed", [&] { fs::remove(root / "d1" / "f9.txt"); }, false},
        {"a folder's mode changed", [&] { fs::permissions(root / "d2", fs::perms::owner_all); }, false},
        // A hard link's names are decided in the list, by their places in it, beside the held items.
        {"a hard link added", [&] { fs::create_hard_link(root / "d1" / "f2.txt", root / "d2" / "hard.txt"); },
         false},
    };
    // Fresh keys are drawn at random (a new upload's, and a hard link's second name's copy of it).
    const std::set<std::string> previousKeys = stored;
    const auto withoutNewKeys = [&](std::vector<BackupEngineWorkingEntry> entries) {
        for (auto& entry : entries)
            if (entry.payloadKey && !previousKeys.contains(*entry.payloadKey))
                entry.payloadKey.reset();
        return entries;
    };
    const auto queuedPaths = [](const std::vector<BackupEngineQueuedUpload>& queue) {
        std::vector<std::pair<std::string, std::int64_t>> paths;
        for (const auto& upload : queue)
            paths.emplace_back(upload.readURL(), upload.size);
        return paths;
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        testCase.change();
        // The same entries at other addresses: the held items are not the ones the reuse rule finds.
        const auto reused =
            reuseFromCopy ? std::make_shared<BackupEngineSnapshotManifest>(*previous) : previous;
        inputs.reuseEntriesByPath.clear();
        inputs.reuseEntriesByPath.hold(reused);
        ASSERT_TRUE(inputs.reuseEntriesByPath.placeOrdered(reused->entries));
        inputs.knownPayloadKeys = stored;
        inputs.referencedPayloadKeys = counted;
        inputs.pendingSnapshotExisted = pending;

        inputs.newestSnapshot = nullptr;
        auto listed = scanSourceRoots(inputs);
        inputs.newestSnapshot = previous;
        auto held = decideSourceRoots(inputs, readSourceRoots(inputs));

        EXPECT_EQ(held.entriesAsIn != nullptr, testCase.wholeSnapshot);
        if (held.entriesAsIn) {
            EXPECT_EQ(held.entriesAsIn, previous);
            EXPECT_TRUE(held.workingEntries.empty());
        }
        EXPECT_EQ(queuedPaths(held.queuedUploads), queuedPaths(listed.queuedUploads));
        EXPECT_EQ(held.metrics, listed.metrics);
        EXPECT_EQ(held.warnings, listed.warnings);
        EXPECT_EQ(withoutNewKeys(workingEntriesOf(held)), withoutNewKeys(listed.workingEntries));
    }
}

// A scan's queue holds no copy of its files' paths: each record reads its working entry's path where
// it lies, and the entries are moved twice after the records are made (the held items joined at the
// list's end, which may move the whole list, and the sort by path). Each record must still read its
// own entry, with the key and status it was queued with, and a record copied out of the queue must
// outlive the entries.
TEST_F(SourceScanTask, QueuedUploadsReadTheirOwnEntriesPathsWhereverTheScanMovedThem)
{
    const auto root = writeTree(4, 9, 'q');
    write("tree/" + std::string(150, 'p') + "/long.txt", "a path beyond any inline string");
    write("other/z.txt", "z");
    write("other/a.txt", "a");
    inputs.progress = nullptr;
    addRoot(root);
    auto previous = std::make_shared<BackupEngineSnapshotManifest>();
    previous->sourceRoots = {root.string()};
    previous->entries = scanSourceRoots(inputs).workingEntries;
    std::set<std::string> stored;
    for (const auto& entry : previous->entries)
        for (const auto& key : entry.payloadObjectKeys())
            stored.insert(key);

    struct Case {
        const char* name;
        std::function<void()> arrange;
        std::size_t queued;
    };
    const std::vector<Case> cases = {
        {"every file new", [] {}, 37},
        {"a second root, and a root named in another form",
         [&] {
             inputs.contexts.clear();
             addRoot(folder.path() / "." / "other");
             addRoot(root);
         },
         39},
        // Unchanged files are held as the newest snapshot's entries and joined at the end.
        {"held unchanged items beside changed and added files",
         [&] {
             inputs.contexts.clear();
             addRoot(root);
             inputs.newestSnapshot = previous;
             inputs.reuseEntriesByPath.hold(previous);
             ASSERT_TRUE(inputs.reuseEntriesByPath.placeOrdered(previous->entries));
             inputs.knownPayloadKeys = stored;
             inputs.referencedPayloadKeys = stored;
             write("tree/d1/f4.txt", "changed, and longer than before");
             write("tree/d3/added.txt", "added");
             write("tree/added-at-the-top.txt", "added");
         },
         3},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        testCase.arrange();
        auto scanned = decideSourceRoots(inputs, readSourceRoots(inputs));
        // Moved as the pass moves it.
        auto result = std::move(scanned);
        ASSERT_EQ(result.queuedUploads.size(), testCase.queued);
        const auto& entries = result.workingEntries;
        ASSERT_TRUE(std::is_sorted(entries.begin(), entries.end(),
                                   [](const auto& a, const auto& b) { return a.path < b.path; }));
        const auto places = queuedUploadEntryPlaces(result.queuedUploads, entries);
        std::set<std::size_t> distinct;
        std::vector<std::string> queuedOrder;
        std::size_t readElsewhere = 0;
        for (std::size_t k = 0; k < result.queuedUploads.size(); ++k) {
            const auto& upload = result.queuedUploads[k];
            SCOPED_TRACE(upload.readURL());
            ASSERT_TRUE(upload.sourcePath.readsElsewhere());
            ASSERT_NE(places[k], kNotAnEntry);
            const auto& entry = entries[places[k]];
            EXPECT_EQ(upload.sourcePath.view().data(), entry.path.data());
            EXPECT_EQ(upload.sourcePath, entry.path);
            // Its own entry: the fresh key drawn for it, and the status it was read with.
            ASSERT_TRUE(entry.payloadKey.has_value());
            EXPECT_EQ(upload.payloadKey, *entry.payloadKey);
            EXPECT_EQ(upload.size, entry.size);
            EXPECT_EQ(upload.modificationTimeNanoseconds, entry.modificationTimeNanoseconds);
            EXPECT_TRUE(fs::exists(upload.readURL()));
            readElsewhere += upload.fileURL.empty() ? 0 : 1;
            distinct.insert(places[k]);
            queuedOrder.push_back(upload.sourcePath.str());
        }
        EXPECT_EQ(distinct.size(), result.queuedUploads.size());
        // The root in another form: its files are read by that form, their entries keep the standard one.
        EXPECT_EQ(readElsewhere, testCase.queued == 39 ? 2u : 0u);
        if (testCase.queued > 3)
            EXPECT_FALSE(std::is_sorted(queuedOrder.begin(), queuedOrder.end()))
                << "the queue keeps the walk's order, which the sort changed";

        // A package's copy of a record holds its own path, and outlives the entries.
        std::optional<BackupEngineQueuedUpload> copied;
        {
            auto gone = std::move(result);
            copied = gone.queuedUploads.back();
        }
        EXPECT_FALSE(copied->sourcePath.readsElsewhere());
        EXPECT_EQ(copied->sourcePath, queuedOrder.back());
    }
}

} // namespace
} // namespace tess
