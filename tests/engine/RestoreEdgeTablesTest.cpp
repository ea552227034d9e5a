// The restore primitives' edge cases as tables: a retained commit whose previous item vanishes at the
// last moment, where a fresh commit leaves the staged item, the time tolerance on real items of each kind, and the safe-destination walk.

#include "core/BackupEngineError.h"
#include "engine/restore/AtomicStagedReplace.h"
#include "engine/restore/RestoreDestinationSafety.h"
#include "engine/restore/RestoredMetadata.h"
#include "tests/support/Failures.h"
#include "tests/support/FileContents.h"
#include "tests/support/TemporaryDirectory.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tess {
namespace {

namespace fs = std::filesystem;
using test::failureTextOf;

std::vector<std::string> namesIn(const fs::path& folder)
{
    std::vector<std::string> names;
    for (const auto& item : fs::directory_iterator(folder))
        names.push_back(item.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// The item being replaced disappears after the candidate was brought beside it: nothing is installed
// and the candidate is not thrown away. It is back where it was staged or, when that path was taken
// meanwhile, at the retained path the caller chose; the error keeps its fixed wording either way.
TEST(RetainedCommitEdges, TheCandidateIsKeptWhenThePreviousItemVanishesAtTheLastMoment)
{
    struct Case {
        const char* name;
        int moveFailure;            // the staged item cannot be moved and is copied instead
        bool stagedPathTakenMeanwhile; // the candidate cannot go back where it was staged
        bool candidateAtStaged;
    };
    const Case cases[] = {
        {"moved beside, moved back", 0, false, true},
        {"copied beside, the copy removed", EPERM, false, true},
        {"moved beside, its staged path taken meanwhile", 0, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::TemporaryDirectory folder;
        const fs::path staged = folder.path() / "staging" / "candidate";
        const fs::path destination = folder.path() / "dest" / "item";
        const fs::path retained = folder.path() / "dest" / "previous";
        test::writeFileBytes(staged, "new");
        test::writeFileBytes(destination, "old");
        RestoredItemCommitRequest request;
        request.stagedItemURL = staged;
        request.destinationURL = destination;
        request.retainedSupersededItemURL = retained;
        request.verification = [](const fs::path&) {};
        setMoveRenameFailuresForTesting(c.moveFailure == 0 ? 0 : 1, c.moveFailure == 0 ? EXDEV : c.moveFailure);
        setBeforeFinalDestinationCheckForTesting([&](const fs::path&) {
            fs::remove(destination);
            if (c.stagedPathTakenMeanwhile)
                test::writeFileBytes(staged, "somebody else's");
        });
        const std::string text = failureTextOf([&] { commitRestoredItemAtomically(request); });
        setBeforeFinalDestinationCheckForTesting({});
        setMoveRenameFailuresForTesting(0);

        const fs::path candidate = c.candidateAtStaged ? staged : retained;
        EXPECT_EQ(
            text,
            "Restore commit failed. The item being replaced disappeared during the retained atomic commit. "
            "The verified candidate was preserved and no replacement was inferred.");
        EXPECT_EQ(test::readFileText(candidate), "new");
        EXPECT_EQ(namesIn(destination.parent_path()),
                  c.candidateAtStaged ? std::vector<std::string>{} : std::vector<std::string>{"previous"});
        if (c.stagedPathTakenMeanwhile) {
            EXPECT_EQ(test::readFileText(staged), "somebody else's");
        }
    }
}

// A fresh commit says whether the staged item is still where it was staged, which is where its caller
// looks for it afterwards: gone after a move (a rename, or a copy and removal across file systems), still
// there after the move failed and it was copied beside the destination instead.
TEST(FreshCommitEdges, TheCommitSaysWhetherTheStagedItemRemains)
{
    struct Case {
        const char* name;
        int moveFailure; // of the move beside the destination; 0: none
        bool remains;
    };
    const Case cases[] = {
        {"renamed", 0, false},
        {"copied across file systems and removed", EXDEV, false},
        {"could not be moved, copied instead", EPERM, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::TemporaryDirectory folder;
        const fs::path staged = folder.path() / "staging" / "candidate";
        const fs::path destination = folder.path() / "dest" / "item";
        test::writeFileBytes(staged, "new");
        fs::create_directories(destination.parent_path());
        RestoredItemCommitRequest request;
        request.stagedItemURL = staged;
        request.destinationURL = destination;
        request.restoreRootURL = folder.path();
        request.requiresAbsentDestination = true;
        request.verification = [](const fs::path& url) { EXPECT_EQ(test::readFileText(url), "new"); };
        bool remains = !c.remains;
        request.stagedItemRemains = &remains;
        setMoveRenameFailuresForTesting(c.moveFailure == 0 ? 0 : 1, c.moveFailure == 0 ? EXDEV : c.moveFailure);
        const std::string text = failureTextOf([&] { commitRestoredItemAtomically(request); });
        setMoveRenameFailuresForTesting(0);

        EXPECT_EQ(text, "no failure");
        EXPECT_EQ(remains, c.remains);
        EXPECT_EQ(fs::exists(staged), c.remains);
        EXPECT_EQ(test::readFileText(destination), "new");
        EXPECT_EQ(namesIn(destination.parent_path()), std::vector<std::string>{"item"});
    }
}

// The 2 s tolerance on the modification time of real items, files, folders and links alike (a link's
// own time, never its target's), and the birth time that Linux cannot set and so never checks.
TEST(RestoredMetadataTables, TimeToleranceOnRealItemsOfEachKind)
{
    test::TemporaryDirectory folder;
    const std::int64_t written = 1'600'000'000'123'456'789;
    constexpr std::int64_t second = 1'000'000'000;
    struct Offset {
        const char* name;
        std::int64_t modification;
        std::optional<std::int64_t> birth;
        bool matches;
    };
    const Offset offsets[] = {
        {"equal", 0, std::nullopt, true},
        {"2 s later", 2 * second, std::nullopt, true},
        {"2 s earlier", -2 * second, std::nullopt, true},
        {"2 s and 1 ns later", 2 * second + 1, std::nullopt, false},
        {"2 s and 1 ns earlier", -2 * second - 1, std::nullopt, false},
        {"a year away", 365 * 86'400 * second, std::nullopt, false},
        {"a birth time a year away", 0, written - 365 * 86'400 * second, true},
        {"a birth time of 0", 0, 0, true},
        {"a negative birth time", 0, -5, true},
    };
    const std::string kinds[] = {"file", "folder", "link"};
    for (const auto& kind : kinds) {
        const fs::path item = folder.path() / kind;
        if (kind == "file")
            test::writeFileBytes(item, "x");
        else if (kind == "folder")
            fs::create_directory(item);
        else
            fs::create_symlink("file", item);
        const timespec times[2] = {{0, UTIME_OMIT}, {written / second, written % second}};
        ASSERT_EQ(::utimensat(AT_FDCWD, item.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
        for (const auto& offset : offsets) {
            SCOPED_TRACE(kind + ", " + offset.name);
            TessellariumFilesystemMetadataSnapshot record;
            record.itemDescription = kind;
            record.isSymbolicLink = kind == "link";
            record.modificationTimeNanoseconds = written + offset.modification;
            record.birthTimeNanoseconds = offset.birth;
            EXPECT_EQ(failureTextOf([&] { verifyRestoredMetadata(record, item, true); }),
                      offset.matches ? "no failure"
                                     : "Restore metadata for " + kind +
                                           " failed. Restored modification time does not match the manifest.");
        }
    }
    // The link's target keeps its own time.
    struct stat target {};
    ASSERT_EQ(::stat((folder.path() / "file").c_str(), &target), 0);
    EXPECT_EQ(target.st_mtim.tv_sec * second + target.st_mtim.tv_nsec, written);
}

TEST(RestoredMetadataTables, TimesWhoseNanosecondsOverflowSaturate)
{
    constexpr std::int64_t max = std::numeric_limits<std::int64_t>::max();
    constexpr std::int64_t min = std::numeric_limits<std::int64_t>::min();
    struct Case {
        std::int64_t seconds, nanoseconds, recorded;
        bool matches;
    } cases[] = {
        // max / 1e9 seconds fit; the nanoseconds then carry the sum past the largest value.
        {max / 1'000'000'000, 999'999'999, max, true},
        {max / 1'000'000'000, 999'999'999, max - 2'000'000'000, true},
        {max / 1'000'000'000, 999'999'999, max - 2'000'000'001, false},
        // Below the smallest value the actual time saturates to it.
        {min / 1'000'000'000 - 1, 0, min + 2'000'000'000, true},
        {min / 1'000'000'000 - 1, 0, min + 2'000'000'001, false},
        // -1 ns against the largest value: the difference is exactly the smallest value, far apart.
        {-1, 999'999'999, max, false},
        {0, 0, max, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(restoredTimeMatches(c.seconds, c.nanoseconds, c.recorded), c.matches)
            << c.seconds << "s " << c.nanoseconds << "ns vs " << c.recorded;
}

// Walk cases of the safe destination that need no second user: a missing root, standardised spellings,
// a dangling link and a device on the way, and a component the kernel refuses to look up.
TEST(RestoreDestinationSafetyTables, MoreWalkCases)
{
    test::TemporaryDirectory folder;
    const fs::path base = folder.path();
    fs::create_directories(base / "root");
    fs::create_symlink("nowhere", base / "root" / "dangling");
    const std::string prefix = "Restore destination safety failed. ";
    const std::string nonFolder = " is a symbolic link or non-directory item. Tessellarium did not write through it.";
    const std::string tooLong(300, 'n');
    struct Case {
        const char* name;
        fs::path folder;
        fs::path root;
        std::string expected;
        std::optional<fs::path> createdAfter;
    };
    const Case cases[] = {
        {"a missing root is created", base / "new-root", base / "new-root", "no failure", base / "new-root"},
        {"a missing root with a chain below it", base / "r2" / "a" / "b", base / "r2", "no failure", base / "r2" / "a" / "b"},
        {"dots and doubled separators in both", fs::path(base.string() + "/root/./x//y/"),
         fs::path(base.string() + "//root/sub/.."), "no failure", base / "root" / "x" / "y"},
        {"a dangling link on the way", base / "root" / "dangling" / "x", base / "root",
         prefix + (base / "root" / "dangling").string() + nonFolder, std::nullopt},
        {"a device on the way", "/dev/null/x", "/", prefix + "/dev/null" + nonFolder, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(failureTextOf([&] { createRestoreDirectorySafely(c.folder, c.root); }), c.expected);
        if (c.createdAfter) {
            EXPECT_TRUE(fs::is_directory(fs::symlink_status(*c.createdAfter)));
        }
    }
    EXPECT_FALSE(fs::exists(fs::symlink_status(base / "root" / "nowhere")));

    // A name the kernel refuses to look up is that POSIX error, and nothing is created in its place.
    try {
        createRestoreDirectorySafely(base / "root" / tooLong / "x", base / "root");
        ADD_FAILURE() << "no failure";
    } catch (const std::system_error& error) {
        EXPECT_EQ(error.code().value(), ENAMETOOLONG);
    }
    EXPECT_EQ(namesIn(base / "root"), (std::vector<std::string>{"dangling", "x"}));
}

} // namespace
} // namespace tess
