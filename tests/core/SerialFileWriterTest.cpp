#include "core/SerialFileWriter.h"
#include "tests/support/FileContents.h"
#include "tests/support/OpenDescriptors.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <fcntl.h>
#include <string>
#include <thread>
#include <unistd.h>

namespace tess {
namespace {

// Both ends of a pipe, closed at the end of the test unless handed over.
struct WriterTestPipe {
    int readEnd = -1;
    int writeEnd = -1;
    WriterTestPipe()
    {
        int ends[2];
        if (::pipe2(ends, O_CLOEXEC) == 0) {
            readEnd = ends[0];
            writeEnd = ends[1];
        }
    }
    ~WriterTestPipe()
    {
        if (readEnd >= 0)
            ::close(readEnd);
    }
    // Everything until the write end is closed.
    std::string readAll() const { return test::readUntilEveryWriterCloses(readEnd); }
};

TEST(SerialFileWriter, PiecesLandInOrderWhileTheQueueStaysWithinItsLimit)
{
    WriterTestPipe pipe;
    ASSERT_GE(pipe.writeEnd, 0);
    // The reader drains the pipe at its own pace, so the writes block now and then and the queue fills.
    std::string received;
    std::thread reader([&] { received = pipe.readAll(); });

    // Pieces below and above the size that waiting pieces join up to.
    constexpr std::size_t limit = 1024 * 1024;
    constexpr std::size_t largestPiece = 400009;
    SerialFileWriter writer(pipe.writeEnd, limit);
    std::string expected;
    std::size_t mostQueued = 0;
    for (std::size_t i = 0; i < 150; ++i) {
        const auto piece = tess::test::patternedBytes(1 + (i * i * 7919) % largestPiece, i);
        expected += piece;
        writer.write(piece);
        mostQueued = std::max(mostQueued, writer.queuedBytes());
    }
    EXPECT_FALSE(writer.finish(false));
    reader.join();

    EXPECT_EQ(received.size(), expected.size());
    EXPECT_TRUE(received == expected) << "the pieces must reach the file whole and in the order given";
    EXPECT_EQ(writer.bytesWritten(), static_cast<std::int64_t>(expected.size()));
    EXPECT_EQ(writer.queuedBytes(), 0u);
    // The limit and the write under way.
    EXPECT_LE(mostQueued, limit + largestPiece);
}

TEST(SerialFileWriter, AFailedWriteDropsWhatFollowsAndIsWhatFinishReturns)
{
    const int full = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
    if (full < 0)
        GTEST_SKIP() << "no /dev/full";
    SerialFileWriter writer(full, 1024 * 1024);
    for (std::size_t i = 0; i < 50; ++i)
        writer.write(tess::test::patternedBytes(100000, i));
    const auto failure = writer.finish(false);
    EXPECT_EQ(failure, std::error_code(ENOSPC, std::generic_category()));
    EXPECT_EQ(writer.failure(), failure);
    EXPECT_EQ(writer.bytesWritten(), 0);
    EXPECT_EQ(writer.queuedBytes(), 0u);
    writer.write("after the end");
    EXPECT_EQ(writer.queuedBytes(), 0u);
    EXPECT_EQ(writer.finish(false), failure) << "finishing again answers the same";
}

// Dropping the queue still waits for a write under way, then closes the descriptor: the reader sees the
// end of the pipe after at most what was handed over, and the writer counts exactly what arrived.
TEST(SerialFileWriter, FinishingWithoutTheQueueOrDestroyingClosesTheDescriptor)
{
    for (const bool destroyInstead : {false, true}) {
        WriterTestPipe pipe;
        ASSERT_GE(pipe.writeEnd, 0);
        std::string expected;
        std::int64_t counted = -1;
        {
            SerialFileWriter writer(pipe.writeEnd, 1024 * 1024);
            for (std::size_t i = 0; i < 3; ++i) {
                expected += tess::test::patternedBytes(4096, i);
                writer.write(tess::test::patternedBytes(4096, i)); // all of it fits the pipe: no write blocks
            }
            if (!destroyInstead) {
                EXPECT_FALSE(writer.finish(true));
                counted = writer.bytesWritten();
                writer.write("after the end");
            }
        }
        const auto received = pipe.readAll();
        EXPECT_LE(received.size(), expected.size()) << destroyInstead;
        EXPECT_TRUE(expected.starts_with(received)) << destroyInstead;
        if (!destroyInstead) {
            EXPECT_EQ(counted, static_cast<std::int64_t>(received.size()));
        }
    }
}

} // namespace
} // namespace tess
