#include "engine/restore/RestoreDurability.h"
#include "core/EarlyWriteback.h"
#include "platform/TimeSource.h"
#include "tests/support/OpenDescriptors.h"
#include "tests/support/TemporaryDirectory.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>
#include <vector>

namespace tess {
namespace {

namespace fs = std::filesystem;

// The folders a restore flushes at its end: a folder the restore never got to make is no reason to
// fail, but anything else that cannot be opened as a folder is reported.
TEST(RestoreDurability, FlushSkipsMissingFoldersAndReportsWhatIsNoFolder)
{
    test::TemporaryDirectory home;
    const fs::path root = home.path() / "restore";
    fs::create_directories(root / "a" / "b");
    std::ofstream(root / "a" / "file.txt") << "restored";

    struct Case {
        const char* name;
        std::vector<fs::path> folders;
        int expectedErrno; // 0: the flush succeeds
    };
    const std::vector<Case> cases = {
        {"folders, repeated", {root, root / "a", root / "a" / "b", root / "a"}, 0},
        {"nothing", {}, 0},
        {"a folder that never came", {root, root / "missing", root / "missing" / "deeper"}, 0},
        {"a file named as a folder", {root, root / "a" / "file.txt"}, ENOTDIR},
        {"a folder below a file", {root / "a" / "file.txt" / "inside"}, ENOTDIR},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        int reported = 0;
        try {
            flushRestoredItems(c.folders);
        } catch (const std::system_error& error) {
            reported = error.code().value();
        }
        EXPECT_EQ(reported, c.expectedErrno);
    }
}

// The flushes' time is read off the engine's clock around each flush, a failed one too: a test's clock
// that does not move adds nothing, the real one adds the flush's own time.
TEST(RestoreDurability, TheFlushTimeCountsEachFlushOnTheEnginesClock)
{
    test::TemporaryDirectory home;
    const fs::path root = home.path() / "restore";
    fs::create_directories(root);
    std::ofstream(root / "file.txt") << "restored";
    {
        const VirtualClock::Install still(VirtualClock::Mode::manual);
        const auto before = restoredItemsFlushTime();
        flushRestoredItems({root});
        EXPECT_EQ(restoredItemsFlushTime(), before);
    }
    const auto before = restoredItemsFlushTime();
    flushRestoredItems({root});
    const auto afterFlush = restoredItemsFlushTime();
    EXPECT_GT(afterFlush, before);
    EXPECT_THROW(flushRestoredItems({root / "file.txt"}), std::system_error);
    EXPECT_GT(restoredItemsFlushTime(), afterFlush);
}

// Only a file large enough to gain from it starts on its way to the disk early; a small one is left
// to the flush at the end of the restore without even being opened.
TEST(RestoreDurability, OnlyLargerFilesStartWritingEarly)
{
    test::TemporaryDirectory home;
    const struct {
        const char* name;
        std::int64_t size;
        bool startsEarly;
    } cases[] = {
        {"empty", 0, false},
        {"a small file", 4096, false},
        {"just below the bound", 64 * 1024 - 1, false},
        {"at the bound", 64 * 1024, true},
        {"a large file", 8 << 20, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(restoredFileStartsWritingEarly(c.size), c.startsEarly);
    }
    // A small file is never opened for it, so nothing of it waits for the write-back thread; a
    // larger one waits there, gathered with others short of a handover, as a duplicate of its
    // descriptor until the flush's start closes it.
    const fs::path file = home.path() / "restored";
    std::ofstream(file) << "restored";
    EarlyWriteback::leaveWaitingToTheFlush();
    startWritingRestoredFile(file, 4096);
    EXPECT_EQ(test::descriptorsOpenOn(file), 0);
    startWritingRestoredFile(file, 64 * 1024);
    EXPECT_EQ(test::descriptorsOpenOn(file), 1);
    EarlyWriteback::leaveWaitingToTheFlush();
    EXPECT_EQ(test::descriptorsOpenOn(file), 0);
}

} // namespace
} // namespace tess
