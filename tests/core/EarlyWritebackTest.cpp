#include "core/EarlyWriteback.h"
#include "tests/support/TemporaryDirectory.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <string>
#include <unistd.h>
#include <vector>

namespace tess {
namespace {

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

} // namespace
} // namespace tess
