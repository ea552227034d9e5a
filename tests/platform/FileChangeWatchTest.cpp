#include "platform/base/FileChangeWatch.h"

#include "platform/base/AtomicFile.h"
#include "tests/support/TemporaryDirectory.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <set>
#include <string>
#include <vector>

using namespace tess;
namespace fs = std::filesystem;

namespace {

void writeWatchedFileInPlace(const fs::path& path, const std::string& text)
{
    // The same length and no new inode: only the kernel's note tells this write from none.
    const int fd = ::open(path.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::pwrite(fd, text.data(), text.size(), 0), static_cast<ssize_t>(text.size()));
    ::close(fd);
}

class FileChangeWatchTest : public ::testing::Test {
protected:
    test::TemporaryDirectory root;
    fs::path folder = root.path() / "Renterd";
    fs::path file = folder / "settings.json";
    FileChangeWatch watch;

    void SetUp() override
    {
        fs::create_directories(folder);
        writeFileAtomically(file, "{\"a\":1}");
    }
    std::optional<std::uint64_t> generation() { return watch.generation(file.string()); }
};

TEST_F(FileChangeWatchTest, EachChangeToTheFileOrItsFolderMovesTheCountAndNothingElseDoes)
{
    struct Case {
        const char* name;
        std::function<void(const fs::path& folder, const fs::path& file)> act;
        bool changes;
    };
    const Case cases[] = {
        {"nothing done", [](auto&, auto&) {}, false},
        {"another file in the folder written", [](auto& d, auto&) { writeFileAtomically(d / "renterd.log", "x"); },
         false},
        {"another file's mode changed",
         [](auto& d, auto&) {
             writeFileAtomically(d / "other", "x");
             fs::permissions(d / "other", fs::perms::owner_read);
         },
         false},
        {"a file in a folder below written",
         [](auto& d, auto&) {
             fs::create_directories(d / "db");
             writeFileAtomically(d / "db" / "settings.json", "x");
         },
         false},
        {"written in place with the same length", [](auto&, auto& f) { writeWatchedFileInPlace(f, "{\"a\":2}"); }, true},
        {"replaced atomically", [](auto&, auto& f) { writeFileAtomically(f, "{\"a\":3}"); }, true},
        {"mode changed", [](auto&, auto& f) { fs::permissions(f, fs::perms::owner_read); }, true},
        {"truncated", [](auto&, auto& f) { fs::resize_file(f, 0); }, true},
        {"removed and written again",
         [](auto&, auto& f) {
             fs::remove(f);
             writeFileAtomically(f, "{\"a\":1}");
         },
         true},
        {"renamed away and back",
         [](auto& d, auto& f) {
             fs::rename(f, d / "aside");
             fs::rename(d / "aside", f);
         },
         true},
        {"the folder's mode changed", [](auto& d, auto&) { fs::permissions(d, fs::perms::owner_all); }, true},
    };
    std::set<std::uint64_t> answered;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto before = generation();
        ASSERT_TRUE(before);
        answered.insert(*before);
        c.act(folder, file);
        const auto after = generation();
        ASSERT_TRUE(after);
        if (c.changes) {
            EXPECT_NE(*after, *before);
            EXPECT_FALSE(answered.contains(*after)) << "a count answered before came back";
        } else {
            EXPECT_EQ(*after, *before);
        }
    }
}

TEST_F(FileChangeWatchTest, AFolderThatGoesIsNotWatchedUntilItIsBackWithACountNeverAnswered)
{
    std::set<std::uint64_t> answered;
    const auto first = generation();
    ASSERT_TRUE(first);
    answered.insert(*first);

    // Moved away: the watch would follow the folder to its new place, so it is dropped.
    fs::rename(folder, root.path() / "Moved");
    EXPECT_EQ(generation(), std::nullopt);
    EXPECT_EQ(watch.generation((root.path() / "Missing" / "settings.json").string()), std::nullopt);

    // A new folder at the old place is watched again.
    fs::create_directories(folder);
    writeFileAtomically(file, "{\"a\":1}");
    const auto second = generation();
    ASSERT_TRUE(second);
    EXPECT_FALSE(answered.contains(*second));
    answered.insert(*second);
    EXPECT_EQ(generation(), second);

    // Removed with everything in it.
    fs::remove_all(folder);
    EXPECT_EQ(generation(), std::nullopt);
    fs::create_directories(folder);
    const auto third = generation();
    ASSERT_TRUE(third);
    EXPECT_FALSE(answered.contains(*third));

    // The moved folder's changes are not this path's.
    writeFileAtomically(root.path() / "Moved" / "settings.json", "{\"a\":9}");
    EXPECT_EQ(generation(), third);
}

TEST_F(FileChangeWatchTest, TwoPathsAskedTogetherAnswerAsEachAskedAlone)
{
    // A folder and a file inside it, as the password's look asks about them.
    const auto inner = folder / "Private";
    const auto secret = (inner / "password.txt").string();
    fs::create_directories(inner);
    writeFileAtomically(secret, "secret");
    const auto first = watch.generations(inner.string(), secret);
    ASSERT_TRUE(first);
    EXPECT_EQ(watch.generation(inner.string()), first->first);
    EXPECT_EQ(watch.generation(secret), first->second);
    EXPECT_EQ(watch.generations(inner.string(), secret), first);

    struct Case {
        const char* name;
        std::function<void()> act;
        bool folderMoves;
        bool fileMoves;
    };
    const Case cases[] = {
        {"the file replaced", [&] { writeFileAtomically(secret, "changed"); }, false, true},
        {"the folder's mode changed", [&] { fs::permissions(inner, fs::perms::owner_all); }, true, true},
        {"another file beside the folder", [&] { writeFileAtomically(folder / "other", "x"); }, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto before = watch.generations(inner.string(), secret);
        ASSERT_TRUE(before);
        c.act();
        const auto after = watch.generations(inner.string(), secret);
        ASSERT_TRUE(after);
        EXPECT_EQ(after->first != before->first, c.folderMoves);
        EXPECT_EQ(after->second != before->second, c.fileMoves);
    }
    // Either path unwatchable gives no counts at all.
    EXPECT_EQ(watch.generations("relative/x", secret), std::nullopt);
    EXPECT_EQ(watch.generations(inner.string(), (root.path() / "missing" / "x").string()), std::nullopt);
}

TEST_F(FileChangeWatchTest, NamesInOneFolderHaveCountsOfTheirOwn)
{
    const auto other = (folder / "password.txt").string();
    writeFileAtomically(other, "secret");
    const auto settings = generation();
    const auto password = watch.generation(other);
    ASSERT_TRUE(settings && password);
    writeFileAtomically(other, "changed");
    EXPECT_EQ(generation(), settings);
    EXPECT_NE(watch.generation(other), password);
    // Paths it cannot watch are refused rather than guessed at.
    for (const std::string& path : std::vector<std::string>{"relative/settings.json", "", "/", folder.string() + "/"})
        EXPECT_EQ(watch.generation(path), std::nullopt) << path;
}

TEST_F(FileChangeWatchTest, ManyPathsAskedInTurnEachKeepTheirOwnCount)
{
    // More paths than the watch keeps at hand, in three folders, asked in turn: each answer is the
    // path's own, whichever paths were asked in between.
    std::vector<std::string> paths;
    for (const char* sub : {"A", "B", "C"}) {
        fs::create_directories(folder / sub);
        for (const char* name : {"one", "two", "three"}) {
            paths.push_back((folder / sub / name).string());
            writeFileAtomically(paths.back(), "x");
        }
    }
    std::vector<std::uint64_t> counts;
    std::set<std::size_t> moved;
    for (const auto& path : paths) {
        const auto count = watch.generation(path);
        ASSERT_TRUE(count) << path;
        counts.push_back(*count);
    }
    for (std::size_t changed = 0; changed < paths.size(); ++changed) {
        SCOPED_TRACE(paths[changed]);
        writeFileAtomically(paths[changed], "changed " + std::to_string(changed));
        // Each path asked twice running and the first one after each: paths asked a moment ago and
        // paths not asked for a while.
        for (int round = 0; round < 2; ++round)
            for (std::size_t i = 0; i < paths.size(); ++i)
                for (const std::size_t asked : {i, i, std::size_t{0}}) {
                    const auto count = watch.generation(paths[asked]);
                    ASSERT_TRUE(count) << paths[asked];
                    if (*count != counts[asked]) {
                        EXPECT_EQ(asked, changed) << paths[asked] << " round " << round;
                        counts[asked] = *count;
                        EXPECT_TRUE(moved.insert(asked).second) << paths[asked] << " moved twice";
                    }
                }
        EXPECT_TRUE(moved.contains(changed));
        moved.clear();
    }
    // A folder that goes takes its paths' answers with it, however recently they were asked.
    const auto gone = folder / "B";
    fs::remove_all(gone);
    for (std::size_t i = 0; i < paths.size(); ++i)
        EXPECT_EQ(watch.generation(paths[i]).has_value(), !paths[i].starts_with(gone.string() + "/"))
            << paths[i];
}

TEST_F(FileChangeWatchTest, QuestionsUnderOneSharedReadTakeTheQueueOnceAndTheNextReadSeesWhatCameBetween)
{
    const auto first = generation();
    ASSERT_TRUE(first);
    FileChangeWatch other;
    const auto otherFile = (root.path() / "other.json").string();
    writeFileAtomically(otherFile, "x");
    std::optional<std::uint64_t> otherFirst;
    std::optional<std::uint64_t> seenUnderTheRead;
    {
        const FileChangeWatch::SharedRead oneRead;
        // The first question under it reads the queue: a change made before it is seen.
        writeFileAtomically(file, "{\"a\":2}");
        const auto changed = generation();
        ASSERT_TRUE(changed);
        EXPECT_NE(*changed, *first);
        // A later one takes the counts as they stand: a change since is left to the next read.
        writeFileAtomically(file, "{\"a\":3}");
        EXPECT_EQ(generation(), changed);
        // Each watch's queue is read once: another watch's first question reads its own.
        otherFirst = other.generation(otherFile);
        ASSERT_TRUE(otherFirst);
        writeFileAtomically(otherFile, "y");
        EXPECT_EQ(other.generation(otherFile), otherFirst);
        // Nested, it is still the same read.
        {
            const FileChangeWatch::SharedRead inner;
            EXPECT_EQ(generation(), changed);
        }
        EXPECT_EQ(generation(), changed);
        seenUnderTheRead = changed;
    }
    // The first question after it reads the queue: the change left to it moves the count.
    const auto after = generation();
    ASSERT_TRUE(after);
    EXPECT_NE(after, seenUnderTheRead);
    EXPECT_NE(other.generation(otherFile), otherFirst);
    // Without one, every question reads the queue again.
    const auto settled = generation();
    writeFileAtomically(file, "{\"a\":4}");
    EXPECT_NE(generation(), settled);
}

} // namespace
