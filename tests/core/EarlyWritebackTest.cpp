#include "core/EarlyWriteback.h"
#include "tests/support/OpenDescriptors.h"
#include "tests/support/TemporaryDirectory.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <filesystem>
#include <string>
#include <unistd.h>
#include <vector>

namespace tess {
namespace {

using test::descriptorsOpenOn;

// Handing a file to the writeback leaves the writer's own descriptor as it was: still open, at the
// same offset, writable, its bytes intact; so for more files at once than may wait (the rest are
// submitted by the caller) and after the waiting ones were left to a flush.
TEST(EarlyWriteback, AFileHandedOverKeepsItsWritersDescriptorAndBytes)
{
    tess::test::TemporaryDirectory folder;
    struct Written {
        int fd = -1;
        std::string bytes;
    };
    std::vector<Written> files;
    for (int i = 0; i < 2 * EarlyWriteback::kMostWaiting + 3; ++i) {
        Written file;
        const auto path = folder.path() / ("file-" + std::to_string(i));
        file.fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        ASSERT_GE(file.fd, 0);
        file.bytes = std::string(4096 + static_cast<std::size_t>(i), static_cast<char>('a' + i % 26));
        ASSERT_EQ(::write(file.fd, file.bytes.data(), file.bytes.size()),
                  static_cast<ssize_t>(file.bytes.size()));
        EarlyWriteback::start(file.fd);
        if (i == EarlyWriteback::kMostWaiting)
            EarlyWriteback::leaveWaitingToTheFlush();
        files.push_back(std::move(file));
    }
    for (auto& file : files) {
        ASSERT_EQ(::lseek(file.fd, 0, SEEK_CUR), static_cast<off_t>(file.bytes.size()));
        ASSERT_EQ(::write(file.fd, "!", 1), 1);
        std::string back(file.bytes.size() + 1, '\0');
        ASSERT_EQ(::pread(file.fd, back.data(), back.size(), 0), static_cast<ssize_t>(back.size()));
        EXPECT_EQ(back, file.bytes + "!");
        EXPECT_EQ(::close(file.fd), 0);
    }
}

// Small files wait to be handed to the writeback thread together, a large one goes at once with the
// small ones before it, and the flush's start closes the duplicates of those still gathered, so that
// none is left open behind a restore however few files it wrote.
TEST(EarlyWriteback, SmallFilesAreHandedOverTogetherAndTheFlushClosesThoseStillGathered)
{
    tess::test::TemporaryDirectory folder;
    EarlyWriteback::leaveWaitingToTheFlush();
    std::vector<int> descriptors;
    std::vector<std::filesystem::path> paths;
    const auto write = [&](std::size_t bytes) {
        const auto path = folder.path() / ("file-" + std::to_string(paths.size()));
        const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        EXPECT_GE(fd, 0);
        const std::string content(bytes, 'x');
        EXPECT_EQ(::write(fd, content.data(), content.size()), static_cast<ssize_t>(content.size()));
        EarlyWriteback::start(fd, bytes);
        descriptors.push_back(fd);
        paths.push_back(std::filesystem::canonical(path));
    };
    const auto handedBefore = EarlyWriteback::handOversForTesting();
    const struct {
        std::string name;
        std::size_t files;
        std::size_t bytes; // each
        std::uint64_t handOvers; // in all after these, since the start
    } steps[] = {
        {"small ones short of a handful", EarlyWriteback::kGatheredFiles - 1, 100, 0},
        {"the one that completes it", 1, 100, 1},
        {"a few small ones", 3, 100, 1},
        {"a large one takes them along", 1, EarlyWriteback::kGatheredBytes, 2},
        {"small ones that add up", 2, EarlyWriteback::kGatheredBytes / 2, 3},
        {"small ones left for the flush", 5, 100, 3},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.name);
        for (std::size_t i = 0; i < step.files; ++i)
            write(step.bytes);
        EXPECT_EQ(EarlyWriteback::handOversForTesting() - handedBefore, step.handOvers);
    }
    const auto gathered = std::vector(paths.end() - 5, paths.end());
    for (const auto& path : gathered)
        EXPECT_EQ(descriptorsOpenOn(path), 2) << path; // the writer's and the waiting duplicate
    EarlyWriteback::leaveWaitingToTheFlush();
    for (const auto& path : gathered)
        EXPECT_EQ(descriptorsOpenOn(path), 1) << path;
    EXPECT_EQ(EarlyWriteback::handOversForTesting() - handedBefore, 3u);
    for (const int fd : descriptors)
        EXPECT_EQ(::close(fd), 0);
}

} // namespace
} // namespace tess
