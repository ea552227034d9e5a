/*
 * Checks how much disk space a data directory occupies and how that figure reaches the live state.
 * The measuring function is first called directly on temporary trees with links, a sparse file and
 * unusable paths. The refresher is then driven through a service under a hand-moved clock, where a
 * measurement runs in the background and the event loop has to turn until it finishes.
 */
#include "renterd/livestate/RenterdDataDirectoryDiskUsage.h"
#include "platform/TimeSource.h"
#include "renterd/livestate/RenterdLiveStateRefresher.h"
#include "tests/renterd/RenterdServiceFixture.h"
#include "tests/support/RunSync.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

using namespace tess;
using namespace std::chrono_literals;

namespace {

// The temporary stream is destroyed at the end of its statement, so the file is flushed and closed
// before anyone measures it.
void writeBytes(const std::filesystem::path& path, std::size_t size)
{
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << std::string(size, 'x');
}

// Gives the allocated size in 512-byte units, not the length. lstat looks at a link itself, not at
// its target.
std::uint64_t blocksOf(const std::filesystem::path& path)
{
    struct stat info {};
    EXPECT_EQ(::lstat(path.c_str(), &info), 0);
    return static_cast<std::uint64_t>(info.st_blocks) * 512u;
}

TEST(DataDirectoryDiskUsage, CountsAllocatedSpaceOfRegularFilesOnly)
{
    test::TemporaryDirectory root;
    const auto data = root.path() / "Renterd";
    writeBytes(data / "db" / "db.sqlite", 64 * 1024);
    writeBytes(data / "partial_slabs" / "a" / "b" / "slab", 12345);
    writeBytes(data / "empty", 0);
    // Outside the directory, reached only through links: never counted.
    writeBytes(root.path() / "outside" / "big", 256 * 1024);
    // Following either link would bring the 256 KiB file into the total and break the equality
    // below.
    std::filesystem::create_directory_symlink(root.path() / "outside", data / "linked-folder");
    std::filesystem::create_symlink(root.path() / "outside" / "big", data / "linked-file");
    // A sparse file counts what it occupies, not its length.
    {
        const auto sparse = data / "sparse";
        const int fd = ::open(sparse.c_str(), O_CREAT | O_WRONLY, 0600);
        ASSERT_GE(fd, 0);
        // Extends the file to 64 MiB without writing data, so its length far exceeds the blocks it
        // occupies.
        ASSERT_EQ(::ftruncate(fd, 64 * 1024 * 1024), 0);
        ::close(fd);
    }

    // The empty file and both links are left out of the sum, so they must add nothing.
    const auto expected = blocksOf(data / "db" / "db.sqlite") + blocksOf(data / "partial_slabs/a/b/slab") +
                          blocksOf(data / "sparse");
    // Keeps the next check from passing with zero on both sides.
    EXPECT_GE(blocksOf(data / "db" / "db.sqlite"), 64u * 1024u);
    EXPECT_EQ(dataDirectoryAllocatedBytes(data), expected);
    EXPECT_LT(dataDirectoryAllocatedBytes(data), 64u * 1024u * 1024u);
}

TEST(DataDirectoryDiskUsage, WhatCannotBeListedCountsNothing)
{
    // Each of these paths must give 0 and not throw.
    test::TemporaryDirectory root;
    writeBytes(root.path() / "file", 4096);
    const struct {
        const char* name;
        std::filesystem::path directory;
    } cases[] = {
        {"missing directory", root.path() / "missing"},
        {"a file, not a directory", root.path() / "file"},
        {"empty path", {}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(dataDirectoryAllocatedBytes(c.directory), 0u) << c.name;
}

struct DiskUsageRefresh : test::ServiceFixture {
    VirtualClock::Install clock{VirtualClock::Mode::manual};
    test::TemporaryDirectory data;

    // Runs after the clock member is installed, so the service is created under the manual clock.
    void SetUp() override { makeService(); }
    void waitForMeasurement()
    {
        test::driveEventLoopUntil([&] { return !service->liveStateRefresher().isRefreshingDiskUsage(); });
    }
};

TEST_F(DiskUsageRefresh, PublishesTheSizeAndMeasuresAgainOnlyAfterAMinute)
{
    writeBytes(data.path() / "db" / "db.sqlite", 32 * 1024);
    const auto first = dataDirectoryAllocatedBytes(data.path());
    ASSERT_GT(first, 0u);

    // A trailing separator and a "." component name the same directory. While that measurement runs,
    // a request for another directory starts nothing.
    test::TemporaryDirectory other;
    writeBytes(other.path() / "big", 256 * 1024);
    auto& refresher = service->liveStateRefresher();
    refresher.refreshDataDirectoryDiskUsageIfDue(data.path() / "." / "");
    // The call returns while the measurement is still pending, which is what lets the next request
    // overlap it.
    EXPECT_TRUE(refresher.isRefreshingDiskUsage());
    refresher.refreshDataDirectoryDiskUsageIfDue(other.path());
    waitForMeasurement();
    // The other directory holds 256 KiB against 32 KiB here, so a figure taken from it would show.
    EXPECT_EQ(service->liveState.get().dataSizeOnDiskBytes, first);

    writeBytes(data.path() / "more", 128 * 1024);
    // The manual clock stands still during a measurement, so the steps add up exactly: 59 s after
    // the first one nothing starts, and at 60 s the next is due.
    const struct {
        std::chrono::seconds advance;
        bool measures;
    } steps[] = {{59s, false}, {1s, true}};
    for (const auto& step : steps) {
        clock->advance(step.advance);
        refresher.refreshDataDirectoryDiskUsageIfDue(data.path());
        EXPECT_EQ(refresher.isRefreshingDiskUsage(), step.measures) << step.advance.count();
        // Returns at once when the step started nothing.
        waitForMeasurement();
    }
    EXPECT_EQ(service->liveState.get().dataSizeOnDiskBytes, dataDirectoryAllocatedBytes(data.path()));
    EXPECT_GT(service->liveState.get().dataSizeOnDiskBytes, first);
}

} // namespace
