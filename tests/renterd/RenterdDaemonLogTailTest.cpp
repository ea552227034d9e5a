/*
 * Checks incremental reading of a log file: the caller keeps a byte offset, and a read returns the
 * text past it and moves the offset to the end of the file. Real files in a temporary folder stand
 * in for the log.
 */
#include "renterd/objects/RenterdDaemonLogTail.h"
#include "tests/support/TemporaryDirectory.h"

#include <gtest/gtest.h>

#include <fstream>

using namespace tess;

namespace {

struct DaemonLogTail : ::testing::Test {
    test::TemporaryDirectory folder;
    // Built from folder, so it must stay declared after it.
    std::filesystem::path log = folder.path() / "renterd.log";

    void write(const std::string& bytes, bool append = false)
    {
        std::ofstream out(log, std::ios::binary | (append ? std::ios::app : std::ios::trunc));
        out << bytes;
    }
};

} // namespace

TEST_F(DaemonLogTail, ReadsWhatWasAppendedSinceTheCursor)
{
    struct Case {
        std::uint64_t size;
        std::uint64_t cursorBefore;
        std::optional<std::size_t> returned;
        std::uint64_t cursorAfter;
    };
    for (const auto& c : std::vector<Case>{
             {1000, 1000, std::nullopt, 1000},
             {1500, 1000, 500, 1500},
             {200, 1000, 200, 200}, // shortened or replaced: from the start
             {0, 0, std::nullopt, 0},
         }) {
        write(std::string(c.size, 'x'));
        auto cursor = c.cursorBefore;
        const auto text = readRenterdDaemonLogSince(cursor, log);
        EXPECT_EQ(text ? std::optional<std::size_t>(text->size()) : std::nullopt, c.returned) << c.size;
        EXPECT_EQ(cursor, c.cursorAfter) << c.size;
        EXPECT_EQ(renterdDaemonLogEndOffset(log), c.size);
    }
}

TEST_F(DaemonLogTail, ACharacterSplitAcrossReadsIsReplacedOnBothSides)
{
    // The euro sign is E2 82 AC, and this write stops after two of its bytes. They come back as
    // one replacement character (EF BF BD) and are not read again, so the next read starts at a
    // lone AC.
    write("price \xE2\x82");
    std::uint64_t cursor = 0;
    EXPECT_EQ(readRenterdDaemonLogSince(cursor, log), "price \xEF\xBF\xBD");
    // The literal is split because "\xAC5" would be taken as one hex escape.
    write("\xAC" "5\n", true);
    EXPECT_EQ(readRenterdDaemonLogSince(cursor, log), "\xEF\xBF\xBD" "5\n");
    // Counts file bytes, 8 + 3, not the 14 bytes of returned text.
    EXPECT_EQ(cursor, 11u);
}

TEST_F(DaemonLogTail, AMissingLogHasNothingToSay)
{
    std::uint64_t cursor = 42;
    EXPECT_EQ(renterdDaemonLogEndOffset(log), 0u);
    EXPECT_EQ(readRenterdDaemonLogSince(cursor, log), std::nullopt);
    EXPECT_EQ(cursor, 42u);
}
