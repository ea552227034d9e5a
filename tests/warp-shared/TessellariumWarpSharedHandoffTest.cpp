/*
 * Checks how a Finder request travels as a JSON file in the FinderHandoff folder, from the
 * function that writes it to the one that reads it. The writer cleans the folder paths, makes a
 * private folder and a file named by a UUID, and only then posts a notification without an object.
 * The reader takes a file only if it is a regular file of limited size that belongs to the user,
 * that others cannot write to and that decodes fully. Its refusals are of two kinds, not trusted
 * and unreadable, each with a sentence naming the file. The fixture supplies a manual clock and an
 * in-process notification centre.
 */
#include "warp-shared/TessellariumWarpSharedHandoff.h"

#include "core/UUID.h"
#include "platform/TimeSource.h"
#include "platform/base/InternetDate.h"
#include "platform/notifications/DistributedNotificationCenter.h"
#include "tests/support/FileModes.h"
#include "tests/support/RunSync.h"
#include "tests/support/TemporaryDirectory.h"

#include <gtest/gtest.h>

#include <fstream>

#include <sys/stat.h>
#include <unistd.h>

namespace tess {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Action = TessellariumWarpSharedHandoffAction;
using Refusal = TessellariumFinderHandoffFileRefusal;

// A missing folder gives an empty list. The sorting is needed because directory iteration has no
// fixed order; as the writer names files by UUID, the result says nothing about which was written
// first.
std::vector<fs::path> requestFiles(const fs::path& folder)
{
    std::vector<fs::path> files;
    if (fs::exists(folder))
        for (const auto& entry : fs::directory_iterator(folder))
            files.push_back(entry.path());
    std::sort(files.begin(), files.end());
    return files;
}

std::string handoffFileText(const fs::path& file)
{
    std::ifstream in(file);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The handoff notifications posted on an in-process centre, and whether each came after its file.
struct PostedHandoffs {
    std::unique_ptr<DistributedNotificationCenter> center = DistributedNotificationCenter::inProcess();
    fs::path folder;
    int posted = 0;
    std::size_t filesWhenLastPosted = 0;
    // Declared last because its initialiser uses center, and so that it is destroyed first, before
    // the centre and the counters it writes to. The callback captures this, so the struct must not
    // be moved or copied once built.
    NotificationObservation observation =
        center->observe(kFinderHandoffNotificationName, [this](const auto& note) {
            EXPECT_FALSE(note.object);
            posted += 1;
            // Counted when the notification is delivered: a 1 shows that the request file was
            // there by the time an observer heard of it.
            filesWhenLastPosted = requestFiles(folder).size();
        });
};

class FinderHandoffFile : public testing::Test {
protected:
    test::TemporaryDirectory zira;
    VirtualClock::Install clock{VirtualClock::Mode::manual};
    // Only the path is set here; the folder itself is not made, so that tests can see whether the
    // writer makes it.
    fs::path folder = zira.path() / "FinderHandoff";
    PostedHandoffs notes{.folder = folder};

    // Sets the folder to its owner alone and the file to the given mode, whatever the umask.
    // Otherwise a file could be refused for its folder's mode instead of for the defect under
    // test.
    void writeRequest(const fs::path& name, const std::string& text,
                      fs::perms mode = fs::perms::owner_read | fs::perms::owner_write)
    {
        fs::create_directories(folder);
        fs::permissions(folder, fs::perms::owner_all);
        std::ofstream(folder / name) << text;
        fs::permissions(folder / name, mode);
    }

    // Returns the refusal's kind and sentence. When the file is read without a refusal the
    // sentence is "read", which no case expects, so the kind paired with it carries no meaning.
    std::pair<Refusal::Kind, std::string> refusalOf(const fs::path& file)
    {
        try {
            (void)readFinderHandoffRequestFile(file);
        } catch (const Refusal& refusal) {
            return {refusal.kind, refusal.what()};
        }
        return {Refusal::Kind::unreadable, "read"};
    }
};

TEST_F(FinderHandoffFile, WritesOneSortedPrettyRequestAndThenPostsItsNotification)
{
    // Half a second past a whole one, to show that the date is cut down and not rounded: 1.5 s
    // after the start is written as 00:00:01Z and reads back as the start plus 1 s.
    clock->advance(1500ms);
    // "/a/b/" and "/a/b" are one folder once the trailing slash is gone, and "/a/./c" becomes
    // "/a/c", so three paths leave two in the file.
    ASSERT_TRUE(writeFinderHandoffRequest(Action::restoreMarkerFolder, {"/a/b/", "/a/b", "/a/./c"},
                                          zira.path(), *notes.center));
    const auto files = requestFiles(folder);
    ASSERT_EQ(files.size(), 1u);
    const auto name = files[0].filename().string();
    // 36 characters of UUID and 5 of ".json".
    ASSERT_EQ(name.size(), 36u + 5u);
    EXPECT_EQ(name.substr(36), ".json");
    const auto uuid = UUID::fromString(name.substr(0, 36));
    ASSERT_TRUE(uuid);
    // Parsing alone might accept other spellings; writing the UUID out again and comparing pins
    // the name to its standard form.
    EXPECT_EQ(uuid->uuidString(), name.substr(0, 36));
    // The exact text is compared: keys in alphabetical order, two spaces of indentation and no
    // newline at the end.
    EXPECT_EQ(handoffFileText(files[0]), "{\n"
                                         "  \"action\": \"restoreMarkerFolder\",\n"
                                         "  \"createdAt\": \"2025-01-01T00:00:01Z\",\n"
                                         "  \"folderPaths\": [\n"
                                         "    \"/a/b\",\n"
                                         "    \"/a/c\"\n"
                                         "  ]\n"
                                         "}");
    EXPECT_EQ(test::modeOf(files[0]), 0600u);
    EXPECT_EQ(test::modeOf(folder), 0700u);

    // Delivery goes through the event loop, so the counters are valid only after it has been
    // drained.
    test::drainEventLoop();
    EXPECT_EQ(notes.posted, 1);
    EXPECT_EQ(notes.filesWhenLastPosted, 1u);

    const auto request = readFinderHandoffRequestFile(files[0]);
    EXPECT_EQ(request,
              (TessellariumFinderHandoffRequest{
                  Action::restoreMarkerFolder, VirtualClock::defaultStart() + 1s, {"/a/b", "/a/c"}}));
}

TEST_F(FinderHandoffFile, RequestsOfOneSecondAreTwoFilesWithOneDate)
{
    ASSERT_TRUE(writeFinderHandoffRequest(Action::warpFolder, {"/x"}, zira.path(), *notes.center));
    // Still within the same second, so both files carry the same date. They stay apart because
    // each name has its own UUID.
    clock->advance(999ms);
    ASSERT_TRUE(
        writeFinderHandoffRequest(Action::materializeMarkerItem, {"/x/y"}, zira.path(), *notes.center));
    const auto files = requestFiles(folder);
    ASSERT_EQ(files.size(), 2u);
    EXPECT_EQ(readFinderHandoffRequestFile(files[0]).createdAt,
              readFinderHandoffRequestFile(files[1]).createdAt);
    test::drainEventLoop();
    EXPECT_EQ(notes.posted, 2);
}

TEST_F(FinderHandoffFile, NothingUsableOrAFailedWritePostsNothing)
{
    // No paths, or only empty ones, is answered with false before anything touches the disk, so
    // the folder must not exist afterwards. A failed write, in contrast, throws.
    EXPECT_FALSE(writeFinderHandoffRequest(Action::warpFolder, {}, zira.path(), *notes.center));
    EXPECT_FALSE(writeFinderHandoffRequest(Action::warpFolder, {"", ""}, zira.path(), *notes.center));
    EXPECT_FALSE(fs::exists(folder));

    // The handoff folder's name is taken by a file: the folder cannot be made.
    std::ofstream(folder) << "x";
    EXPECT_THROW(writeFinderHandoffRequest(Action::warpFolder, {"/x"}, zira.path(), *notes.center),
                 fs::filesystem_error);
    // Gives a wrongly posted notification the chance to arrive; without this the zero below would
    // prove nothing.
    test::drainEventLoop();
    EXPECT_EQ(notes.posted, 0);
}

TEST_F(FinderHandoffFile, ReadsRequestsWithoutAnActionAsWarps)
{
    // The action is optional and defaults to warpFolder, and a key the reader does not know, such
    // as "extra", is ignored.
    writeRequest("A.json",
                 R"({"createdAt":"2026-01-31T09:15:00Z","folderPaths":["/Users/ann/Plans"],"extra":1})");
    const auto request = readFinderHandoffRequestFile(folder / "A.json");
    EXPECT_EQ(request.action, Action::warpFolder);
    EXPECT_EQ(request.createdAt, *parseInternetDate("2026-01-31T09:15:00Z"));
    EXPECT_EQ(request.folderPaths, std::vector<std::string>{"/Users/ann/Plans"});
}

TEST_F(FinderHandoffFile, RefusesFilesItCannotTrustOrDecode)
{
    const std::string good =
        R"({"action":"warpFolder","createdAt":"2026-01-31T09:15:00Z","folderPaths":["/a"]})";
    const auto owner = fs::perms::owner_read | fs::perms::owner_write;
    writeRequest("good.json", good);
    // The target is the good file, so the link alone must cause the refusal.
    fs::create_symlink(folder / "good.json", folder / "link.json");
    writeRequest("shared.json", good, owner | fs::perms::group_write);
    writeRequest("public.json", good, owner | fs::perms::others_write);
    // One byte over the limit. The content is not JSON either, so the "too large" sentence shows
    // that the size is checked before decoding.
    writeRequest("large.json", std::string(kFinderHandoffMaximumFileBytes + 1, ' '));
    writeRequest("bad.json", "{\"action\":");
    writeRequest("array.json", "[1,2]");
    // An action that is present but unknown is refused, unlike a missing one, which is read as a
    // warp.
    writeRequest("unknown.json",
                 R"({"action":"eraseFolder","createdAt":"2026-01-31T09:15:00Z","folderPaths":[]})");
    writeRequest("date.json", R"({"action":"warpFolder","createdAt":"31 January 2026","folderPaths":[]})");
    // A missing date makes the file no handoff request at all, while a date that cannot be parsed
    // gets the "unknown action or date" sentence.
    writeRequest("undated.json", R"({"action":"warpFolder","folderPaths":["/a"]})");
    writeRequest("pathless.json", R"({"action":"warpFolder","createdAt":"2026-01-31T09:15:00Z"})");
    writeRequest("numbers.json",
                 R"({"action":"warpFolder","createdAt":"2026-01-31T09:15:00Z","folderPaths":[1]})");
    fs::create_directory(folder / "folder.json");
    // A plain open of a FIFO for reading waits until someone opens it for writing, so a reader
    // that did this would hang here instead of failing.
    ASSERT_EQ(::mkfifo((folder / "fifo.json").c_str(), 0600), 0);

    const struct {
        const char* name;
        Refusal::Kind kind;
        const char* sentence;
    } cases[] = {
        {"link.json", Refusal::Kind::notTrusted, "The handoff request link.json is a link."},
        {"shared.json", Refusal::Kind::notTrusted,
         "The handoff request shared.json may be written by other users."},
        {"public.json", Refusal::Kind::notTrusted,
         "The handoff request public.json may be written by other users."},
        {"large.json", Refusal::Kind::unreadable, "The handoff request large.json is too large."},
        {"bad.json", Refusal::Kind::unreadable, "The handoff request bad.json is not a handoff request."},
        {"array.json", Refusal::Kind::unreadable, "The handoff request array.json is not a handoff request."},
        {"unknown.json", Refusal::Kind::unreadable,
         "The handoff request unknown.json names an unknown action or date."},
        {"date.json", Refusal::Kind::unreadable,
         "The handoff request date.json names an unknown action or date."},
        {"undated.json", Refusal::Kind::unreadable,
         "The handoff request undated.json is not a handoff request."},
        {"pathless.json", Refusal::Kind::unreadable,
         "The handoff request pathless.json is not a handoff request."},
        {"numbers.json", Refusal::Kind::unreadable,
         "The handoff request numbers.json is not a handoff request."},
        {"folder.json", Refusal::Kind::unreadable, "The handoff request folder.json is not a regular file."},
        {"fifo.json", Refusal::Kind::unreadable, "The handoff request fifo.json is not a regular file."},
        {"missing.json", Refusal::Kind::unreadable, "The handoff request missing.json could not be opened."},
    };
    for (const auto& c : cases) {
        const auto [kind, sentence] = refusalOf(folder / c.name);
        EXPECT_EQ(kind, c.kind) << c.name;
        EXPECT_EQ(sentence, c.sentence);
    }
    // The good file next to the refused ones is still read, so the refusals come from each file's
    // own defect and not from the folder they share.
    EXPECT_EQ(readFinderHandoffRequestFile(folder / "good.json").folderPaths, std::vector<std::string>{"/a"});
}

TEST_F(FinderHandoffFile, RefusesRequestsOfOtherUsersAndInFoldersOthersMayWrite)
{
    const std::string good =
        R"({"action":"warpFolder","createdAt":"2026-01-31T09:15:00Z","folderPaths":["/a"]})";
    writeRequest("good.json", good);
    // The file itself stays private; write access to its folder is reason enough, since whoever
    // has it can replace the file.
    fs::permissions(folder, fs::perms::owner_all | fs::perms::others_all);
    EXPECT_EQ(
        refusalOf(folder / "good.json"),
        std::pair(Refusal::Kind::notTrusted,
                  std::string("The handoff request good.json lies in a folder that another user owns or may "
                              "write to.")));
    // Makes the folder private again, so that the next refusal can come only from the file's
    // owner. The mode check above has already run for every user before the skip.
    fs::permissions(folder, fs::perms::owner_all);
    if (::geteuid() != 0)
        GTEST_SKIP() << "only a privileged user can give a file away";
    ASSERT_EQ(::lchown((folder / "good.json").c_str(), 65534, 65534), 0);
    EXPECT_EQ(refusalOf(folder / "good.json"),
              std::pair(Refusal::Kind::notTrusted,
                        std::string("The handoff request good.json belongs to another user.")));
    // Gives the file back to root, the user running this part, so that the folder is now the only
    // thing owned by someone else.
    ASSERT_EQ(::lchown((folder / "good.json").c_str(), 0, 0), 0);
    ASSERT_EQ(::lchown(folder.c_str(), 65534, 65534), 0);
    EXPECT_EQ(refusalOf(folder / "good.json").first, Refusal::Kind::notTrusted);
}

} // namespace
} // namespace tess
