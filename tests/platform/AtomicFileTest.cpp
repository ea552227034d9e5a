/*
 * Checks that files are replaced whole or not at all, through writeFileAtomically and through the
 * StagedFile steps of create, write, sync and publish. Each test works in a temporary folder of
 * its own and looks at what is left there: contents, mode and stray names. A StagedFile owns its
 * temporary name until it is published or destroyed, so the tests end its scope before they look
 * for leftovers. Its steps report errors as values that test true on failure, so EXPECT_FALSE
 * around a step means it succeeded.
 */
#include "platform/base/AtomicFile.h"

#include "tests/support/FileModes.h"
#include "tests/support/TemporaryDirectory.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <set>
#include <string>

using namespace tess;
namespace fs = std::filesystem;
using test::modeOf;

namespace {

// Lists one level only, names starting with a dot included, so a leftover temporary file makes the
// comparison fail. The set makes the folder's listing order irrelevant.
std::set<std::string> namesIn(const fs::path& folder)
{
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder))
        names.insert(entry.path().filename().string());
    return names;
}

// Narrows the process's umask for one test, so a mode that survives it was set on purpose.
class ScopedUmask {
public:
    // umask() sets the new mask and returns the one before, which the destructor puts back. The
    // mask belongs to the whole process, so files created by other threads meanwhile are affected
    // too.
    explicit ScopedUmask(mode_t mask) : old_(::umask(mask)) {}
    ~ScopedUmask() { ::umask(old_); }
    ScopedUmask(const ScopedUmask&) = delete;
    ScopedUmask& operator=(const ScopedUmask&) = delete;

private:
    mode_t old_;
};

} // namespace

TEST(AtomicFile, WriteReplacesTheWholeFileWithTheAskedModeAndLeavesNothingBehind)
{
    test::TemporaryDirectory folder;
    const auto file = folder.path() / "state.json";
    // This mask would cut 0640 down to 0600, so the group's read bit checked below can only come
    // from setting the mode explicitly.
    ScopedUmask umask(0077);
    writeFileAtomically(file, "first, longer content", 0644);
    writeFileAtomically(file, "second", 0640);
    EXPECT_EQ(readWholeFile(file), "second");
    EXPECT_EQ(modeOf(file), 0640u);
    // The file being replaced has mode 0640; the 0600 expected next shows that the old mode isn't
    // carried over.
    writeFileAtomically(file, "third");
    EXPECT_EQ(modeOf(file), 0600u) << "without a mode the umask applies";
    EXPECT_EQ(namesIn(folder.path()), std::set<std::string>{"state.json"});
}

TEST(AtomicFile, AFailedWriteThrowsWithThePathAndRemovesItsTemporaryFile)
{
    test::TemporaryDirectory folder;
    const auto target = folder.path() / "occupied";
    // A folder with something in it stands where the file should go, so the write fails at a
    // target that exists. The missing parent folder further down makes it fail earlier.
    fs::create_directory(target);
    fs::create_directory(target / "inside");
    try {
        writeFileAtomically(target, "bytes", 0600);
        FAIL() << "no error";
    } catch (const fs::filesystem_error& error) {
        // The error must name the file the caller asked for, not the temporary one.
        EXPECT_EQ(error.path1(), target);
        EXPECT_TRUE(error.code());
    }
    EXPECT_EQ(namesIn(folder.path()), std::set<std::string>{"occupied"});
    EXPECT_THROW(writeFileAtomically(folder.path() / "missing" / "file", "bytes"), fs::filesystem_error);
}

TEST(AtomicFile, StagedFileIsNeverCreatedThroughALinkAndLeavesAForeignNameAlone)
{
    test::TemporaryDirectory folder;
    const auto victim = folder.path() / "victim";
    writeFileAtomically(victim, "precious");
    const auto temporary = folder.path() / ".target.tmp";
    // If creation followed the link, the write would land in the victim's contents.
    fs::create_symlink(victim, temporary);
    {
        StagedFile staged(temporary, 0600);
        EXPECT_EQ(staged.creationError(), std::errc::file_exists);
        EXPECT_EQ(staged.descriptor(), -1);
        // After a failed creation the later steps must report an error too, and publishing must
        // not move the foreign link to the target.
        EXPECT_TRUE(staged.write("x"));
        EXPECT_TRUE(staged.publish(folder.path() / "target"));
    }
    EXPECT_EQ(readWholeFile(victim), "precious");
    EXPECT_TRUE(fs::is_symlink(temporary)) << "a name the file did not create is not removed";
    EXPECT_FALSE(fs::exists(folder.path() / "target"));
}

TEST(AtomicFile, StagedFilePublishesOnceOrRemovesItself)
{
    struct Case {
        const char* name;
        bool targetExists;
        bool exclusive;
        bool publish;
        const char* expectedTarget; // null: no target file
        bool refused;
    };
    const Case cases[] = {
        {"replaces an existing file", true, false, true, "new", false},
        {"creates a missing file", false, false, true, "new", false},
        {"creates a missing file exclusively", false, true, true, "new", false},
        {"refuses to replace exclusively", true, true, true, "old", true},
        {"dropped without publishing", true, false, false, "old", false},
        {"dropped without publishing or target", false, false, false, nullptr, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::TemporaryDirectory folder;
        const auto target = folder.path() / "item";
        if (c.targetExists)
            writeFileAtomically(target, "old");
        const auto temporary = folder.path() / ".item.staged";
        {
            // The mask would take the owner's write bit as well, leaving 0400 of 0600, so the mode
            // check below fails unless the mode is set in spite of it.
            ScopedUmask umask(0277);
            StagedFile staged(temporary, 0600);
            ASSERT_FALSE(staged.creationError());
            EXPECT_EQ(modeOf(temporary), 0600u);
            // Two writes, one of text and one of bytes, must join up as "new".
            EXPECT_FALSE(staged.write(std::string_view("n")));
            const std::uint8_t rest[] = {'e', 'w'};
            EXPECT_FALSE(staged.write(std::span<const std::uint8_t>(rest)));
            EXPECT_FALSE(staged.sync());
            if (c.publish) {
                const auto error = c.exclusive ? staged.publishExclusively(target) : staged.publish(target);
                // A refusal must be file_exists exactly, and the next line rules out any other
                // error in the cases that should succeed.
                EXPECT_EQ(error == std::errc::file_exists, c.refused) << error.message();
                EXPECT_EQ(!error, !c.refused);
            }
        }
        // symlink_status looks at the name itself, so even a dangling link left there would count.
        // The name must be gone after a refused publish as well.
        EXPECT_FALSE(fs::exists(fs::symlink_status(temporary)));
        if (c.expectedTarget)
            EXPECT_EQ(readWholeFile(target), c.expectedTarget);
        else
            EXPECT_FALSE(fs::exists(target));
    }
}

TEST(AtomicFile, StagedFileWorksInsideAnOpenFolder)
{
    test::TemporaryDirectory folder;
    const int fd = ::open(folder.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    {
        // With a folder descriptor, both the temporary name and the published one are taken
        // relative to that folder, not to the working directory. The descriptor has to stay open
        // until the staged file is destroyed.
        StagedFile staged(".relative.tmp", 0600, fd);
        ASSERT_FALSE(staged.creationError());
        EXPECT_FALSE(staged.write("inside"));
        EXPECT_FALSE(staged.publishExclusively("relative"));
    }
    ::close(fd);
    EXPECT_EQ(readWholeFile(folder.path() / "relative"), "inside");
    EXPECT_EQ(namesIn(folder.path()), std::set<std::string>{"relative"});
    EXPECT_FALSE(syncFolder(folder.path()));
    // Syncing a regular file as a folder must report an error.
    EXPECT_TRUE(syncFolder(folder.path() / "relative"));
}
