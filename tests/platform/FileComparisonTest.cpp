#include "platform/base/AtomicFile.h"

#include "tests/support/TemporaryDirectory.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

using namespace tess;

namespace {

// Bytes that differ from one position to the next, so a comparison that skips or repeats a piece of
// the file (its reads come 64 KiB at a time) cannot match by chance.
std::vector<std::uint8_t> patternBytes(std::size_t count)
{
    std::vector<std::uint8_t> bytes(count);
    for (std::size_t i = 0; i < count; ++i)
        bytes[i] = static_cast<std::uint8_t>((i * 131 + i / 251) & 0xff);
    return bytes;
}

} // namespace

TEST(FileComparison, AFileHoldsExactlyTheExpectedBytesOnlyWhenEveryByteAndTheLengthAgree)
{
    constexpr std::size_t kPiece = 65536;
    struct Case {
        const char* name;
        std::size_t fileSize;
        // A byte of the file changed at this place (none when equal to fileSize).
        std::size_t changedAt;
        // How many bytes the expected bytes hold (the file's first bytes, or the file and a tail).
        std::size_t expectedSize;
        bool holds;
    };
    const std::vector<Case> cases = {
        {"both empty", 0, 0, 0, true},
        {"empty file, bytes expected", 0, 0, 1, false},
        {"small and equal", 100, 100, 100, true},
        {"one byte changed in the middle", 100, 50, 100, false},
        {"file longer by one byte", 101, 101, 100, false},
        {"file shorter by one byte", 99, 99, 100, false},
        {"several pieces, equal", 3 * kPiece + 17, 3 * kPiece + 17, 3 * kPiece + 17, true},
        {"several pieces, last byte changed", 3 * kPiece + 17, 3 * kPiece + 16, 3 * kPiece + 17, false},
        {"several pieces, first byte of the second piece changed", 3 * kPiece, kPiece, 3 * kPiece, false},
        {"exactly one piece, a piece more expected", kPiece, kPiece, 2 * kPiece, false},
        {"a piece more in the file", 2 * kPiece, 2 * kPiece, kPiece, false},
    };
    test::TemporaryDirectory folder;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto expected = patternBytes(std::max(c.fileSize, c.expectedSize));
        auto onDisk = std::vector<std::uint8_t>(expected.begin(), expected.begin() + static_cast<long>(c.fileSize));
        expected.resize(c.expectedSize);
        if (c.changedAt < onDisk.size())
            onDisk[c.changedAt] ^= 0x01;
        const auto path = folder.path() / "file";
        writeFileAtomically(path, std::string(onDisk.begin(), onDisk.end()));
        EXPECT_EQ(fileHoldsExactly(path, expected), c.holds);
        // The whole-file reads give the file's bytes, whatever their length.
        EXPECT_EQ(readWholeFileBytes(path), onDisk);
        EXPECT_EQ(readWholeFile(path), std::string(onDisk.begin(), onDisk.end()));
    }
}

TEST(FileComparison, AMissingFileIsAnErrorNotADifference)
{
    test::TemporaryDirectory folder;
    const std::vector<std::uint8_t> nothing;
    EXPECT_THROW((void)fileHoldsExactly(folder.path() / "absent", nothing), std::filesystem::filesystem_error);
}
