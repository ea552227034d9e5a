#include "core/BackupEngineError.h"
#include "core/runtime/TaskHandle.h"
#include "engine/runs/BackupEngineSourceScanTask.h"
#include "platform/TimeSource.h"
#include "tests/support/RunSync.h"
#include "tests/support/TemporaryDirectory.h"

#include <gtest/gtest.h>

#include <fstream>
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
        inputs.exclusionContext = makeSourceExclusionContext(BackupEngineProtectionSourceSelection{}, "/home/nobody");
        inputs.cancellationToken = std::make_shared<BackupEngineSourceScanCancellationToken>();
        inputs.progress = [this](const BackupEngineSourceScanProgress& progress) { reports.push_back(progress); };
    }

    fs::path write(const fs::path& relative, const std::string& text)
    {
        const auto file = folder.path() / relative;
        fs::create_directories(file.parent_path());
        std::ofstream(file) << text;
        return file;
    }

    void addRoot(const fs::path& root) { inputs.contexts.push_back({root, root, {}}); }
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
    EXPECT_EQ(sharedEntry->hardLinkPrimaryPath, (folder.path() / "a" / "link.txt").string());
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
    inputs.progress = [this](const BackupEngineSourceScanProgress&) { inputs.cancellationToken->requestCancellation(); };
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
            stream, [&applied](const BackupEngineSourceScanProgress& p) { applied.push_back(p.visitedItemCount); },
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

} // namespace
} // namespace tess
