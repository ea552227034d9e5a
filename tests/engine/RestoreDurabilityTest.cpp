#include "engine/restore/RestoreDurability.h"
#include "tests/support/TemporaryDirectory.h"

#include <gtest/gtest.h>

#include <cerrno>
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

} // namespace
} // namespace tess
