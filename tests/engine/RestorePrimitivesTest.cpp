#include "core/BackupEngineError.h"
#include "engine/publication/BackupEngineUploadPlanning.h"
#include "engine/restore/AtomicStagedReplace.h"
#include "engine/restore/BackupEngineSharedUtilities.h"
#include "engine/restore/RecoveredStateDirectoryCommit.h"
#include "engine/restore/RestoreDestinationSafety.h"
#include "engine/restore/RestoreIntegrityChecks.h"
#include "engine/restore/RestoredMetadata.h"
#include "platform/base/Crypto.h"
#include "platform/base/OwnedDescriptor.h"
#include "tests/support/Failures.h"
#include "tests/support/FileContents.h"
#include "tests/support/TemporaryDirectory.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <functional>
#include <set>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <tuple>
#include <unistd.h>

namespace tess {
namespace {

namespace fs = std::filesystem;
using test::failureTextOf;

std::vector<std::string> hiddenCommitItems(const fs::path& folder)
{
    std::vector<std::string> found;
    for (const auto& child : fs::directory_iterator(folder))
        if (child.path().filename().string().find(".tessellarium-") != std::string::npos)
            found.push_back(child.path().filename().string());
    return found;
}

// ---- Shared utilities

TEST(EngineSharedUtilities, LstatReadsTheLinkItselfAndThrowsThePosixErrorOfAMissingPath)
{
    test::TemporaryDirectory folder;
    fs::create_symlink("missing-target", folder.path() / "link");
    EXPECT_TRUE(S_ISLNK(lstatOrThrow(folder.path() / "link").st_mode));
    try {
        (void)lstatOrThrow(folder.path() / "nothing");
        FAIL() << "no error";
    } catch (const std::system_error& error) {
        EXPECT_EQ(error.code(), std::error_code(ENOENT, std::generic_category()));
    }
}

TEST(EngineSharedUtilities, FeedWindowTable)
{
    constexpr std::uint64_t MiB = 1024 * 1024;
    struct Case {
        std::int64_t shards;
        std::uint64_t buffered, unfinished;
        bool room;
    } cases[] = {
        {0, 0, 0, true},          {10, 0, 0, true},           {10, 150 * MiB, 0, false},
        {10, 120 * MiB, 0, true}, {10, 120 * MiB + 1, 0, false}, {10, 100 * MiB, 20 * MiB, true},
        {10, 160 * MiB, 0, false}, {30, 0, 0, true}, {30, 0, 480 * MiB, false},
        {10, 200 * MiB, 0, false}, {30, 360 * MiB, 0, true},    {30, 361 * MiB, 0, false},
        {0, 121 * MiB, 0, false}, {4'398'046'511'104LL, 120 * MiB, 0, true},
        {4'398'046'511'104LL, 121 * MiB, 0, false}, {10, UINT64_MAX, 1, false},
    };
    for (const auto& c : cases) {
        RenterdLiveState live;
        live.minimumRequiredUploadShardCount = c.shards;
        live.backupBucketBufferedPackedBytesUsed = c.buffered;
        live.backupBucketUnfinishedObjectBytesUsed = c.unfinished;
        EXPECT_EQ(renterdFeedWindowHasRoom(live), c.room)
            << c.shards << " " << c.buffered << " " << c.unfinished;
    }
}

TEST(EngineSharedUtilities, StagingNamesKeepTheExtensionAndNeverRepeat)
{
    const fs::path folder = "/staging";
    const auto photo = restoreStagingFileURL("/a/photo.JPG", folder);
    const auto readme = restoreStagingFileURL("/a/README", folder);
    EXPECT_EQ(photo.parent_path(), folder);
    EXPECT_EQ(photo.extension(), ".JPG");
    EXPECT_EQ(readme.extension(), ".restore");
    EXPECT_EQ(readme.stem().string().size(), 36u);
    EXPECT_NE(restoreStagingFileURL("/a/README", folder), readme);
    removeItem("/nonexistent/tess/path"); // returns normally
}

// The staged name's text is the folder's with the name appended as a path appends it: one separator
// between them, none added after one the folder already ends with, none before a name in no folder.
TEST(EngineSharedUtilities, StagingNamesAreTheFolderJoinedWithTheNameAsAPathJoinsThem)
{
    for (const fs::path& folder : {fs::path("/staging"), fs::path("/staging/"), fs::path("/"),
                                   fs::path("relative/staging"), fs::path()}) {
        const auto staged = restoreStagingFileURL("/a/photo.JPG", folder);
        EXPECT_EQ(staged.native(), (folder / staged.filename()).native()) << folder;
        EXPECT_EQ(staged.filename().string().size(), 36u + 4u) << folder;
        EXPECT_EQ(staged.extension(), ".JPG") << folder;
    }
}

TEST(EngineSharedUtilities, PredicateTable)
{
    EXPECT_FALSE(containsNonLowercaseHexCharacter(""));
    EXPECT_FALSE(containsNonLowercaseHexCharacter("0a9f"));
    EXPECT_TRUE(containsNonLowercaseHexCharacter("ABC"));
    EXPECT_TRUE(containsNonLowercaseHexCharacter("0a\xc3\xa9"));
    EXPECT_FALSE(containsNonHexCharacter("0A9f"));
    EXPECT_TRUE(containsNonHexCharacter("0x12"));
    EXPECT_FALSE(containsDisallowedExtensionCharacter("tar_gz"));
    EXPECT_FALSE(containsDisallowedExtensionCharacter("a+b"));
    EXPECT_FALSE(containsDisallowedExtensionCharacter("caf\xc3\xa9"));
    EXPECT_TRUE(containsDisallowedExtensionCharacter("tar.gz"));
    EXPECT_TRUE(containsDisallowedExtensionCharacter("a b"));
    EXPECT_TRUE(allPathsCanonicalAbsolute({"/a", "/"}));
    EXPECT_FALSE(allPathsCanonicalAbsolute({"/a/"}));

    TessellariumRecoveryAnchorJournalEntry confirmed, pending;
    confirmed.generation = 3;
    confirmed.status = "confirmed";
    pending.generation = 5;
    pending.status = "journaledForBroadcast";
    auto capitalised = confirmed;
    capitalised.status = "Confirmed";
    EXPECT_FALSE(allAnchorEntriesConfirmed({confirmed, capitalised}));
    EXPECT_TRUE(allAnchorEntriesConfirmed({}));
    EXPECT_FALSE(anyAnchorEntryAwaitingBroadcast({}));
    EXPECT_TRUE(anyAnchorEntryAwaitingBroadcast({confirmed, pending}));
    EXPECT_EQ(firstUnconfirmedRecoveryAnchorEntry({confirmed, pending}, 4), pending);
    EXPECT_EQ(firstUnconfirmedRecoveryAnchorEntry({confirmed, pending}, 5), std::nullopt);
    EXPECT_EQ(firstUnconfirmedRecoveryAnchorEntry({confirmed, pending}), pending);
}

// ---- Safe restore destinations

TEST(RestoreDestinationSafety, SafeDestinationTable)
{
    test::TemporaryDirectory folder;
    const fs::path root = folder.path() / "root";
    fs::create_directories(root / "inside");
    fs::create_directories(folder.path() / "elsewhere");
    fs::create_directory_symlink(root / "inside", root / "link");
    test::writeFileBytes(root / "file", "x");
    const std::string outside = " is outside the selected restore destination.";
    const std::string nonFolder = " is a symbolic link or non-directory item. Tessellarium did not write through it.";
    const std::string prefix = "Restore destination safety failed. ";
    struct Case {
        std::string name;
        fs::path folder;
        std::string expected;
        std::optional<fs::path> createdAfter;
    } cases[] = {
        {"the root itself", root, "no failure", root},
        {"a missing chain of three", root / "a" / "b" / "c", "no failure", root / "a" / "b" / "c"},
        {"dot-dot leading out", root / ".." / "elsewhere", prefix + (folder.path() / "elsewhere").string() + outside, {}},
        {"a link to a folder inside", root / "link" / "below", prefix + (root / "link").string() + nonFolder, {}},
        {"a file on the way", root / "file" / "below", prefix + (root / "file").string() + nonFolder, {}},
        // Below a real parent only the last name is looked at: it is refused as the walk refuses it.
        {"a file as the folder itself", root / "file", prefix + (root / "file").string() + nonFolder, {}},
        {"a link as the folder itself", root / "link", prefix + (root / "link").string() + nonFolder, {}},
        {"one missing below a real parent", root / "inside" / "new", "no failure", root / "inside" / "new"},
        {"a sibling with the root's name as prefix", folder.path() / "rootish", prefix + (folder.path() / "rootish").string() + outside, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(failureTextOf([&] { createRestoreDirectorySafely(c.folder, root); }), c.expected);
        if (c.createdAfter) {
            EXPECT_TRUE(fs::is_directory(fs::symlink_status(*c.createdAfter)));
        }
        // The form that keeps the folder open judges alike, and holds the very folder it proved.
        std::string folderText;
        OwnedDescriptor proven;
        EXPECT_EQ(failureTextOf([&] { proven = openRestoreDirectorySafely(c.folder.native(), root, folderText); }),
                  c.expected);
        EXPECT_EQ(proven.valid(), c.createdAfter.has_value());
        if (c.createdAfter) {
            struct stat held {};
            struct stat named {};
            ASSERT_EQ(::fstat(proven.get(), &held), 0);
            ASSERT_EQ(::lstat(c.createdAfter->c_str(), &named), 0);
            EXPECT_EQ(held.st_ino, named.st_ino);
            EXPECT_EQ(folderText, c.createdAfter->lexically_normal().string());
        }
    }
    EXPECT_FALSE(fs::exists(root / "link" / "below"));
    EXPECT_FALSE(fs::exists(root / "inside" / "below"));

    // The root is reached through a link: refused at that link.
    fs::create_directory_symlink(root, folder.path() / "rootlink");
    EXPECT_EQ(failureTextOf([&] { createRestoreDirectorySafely(folder.path() / "rootlink" / "x", folder.path() / "rootlink"); }),
              prefix + (folder.path() / "rootlink").string() + nonFolder);
}

// One lookup reads an item as lstat does and proves the folders above it real; anything else on the
// way answers nothing, for the caller's own checks to say what.
TEST(RestoreDestinationSafety, AnItemIsReadThroughRealFoldersOnly)
{
    test::TemporaryDirectory folder;
    const fs::path root = folder.path() / "root";
    fs::create_directories(root / "inside");
    test::writeFileBytes(root / "inside" / "file", "x");
    fs::create_directory_symlink(root / "inside", root / "link");
    fs::create_symlink("file", root / "inside" / "dangling-or-not");
    const struct {
        const char* name;
        fs::path item;
        bool read;
        bool isLink;
    } cases[] = {
        {"a file below real folders", root / "inside" / "file", true, false},
        {"a link at the end, read itself", root / "inside" / "dangling-or-not", true, true},
        {"a folder", root / "inside", true, false},
        {"a link on the way", root / "link" / "file", false, false},
        {"a file on the way", root / "inside" / "file" / "below", false, false},
        {"nothing there", root / "inside" / "missing", false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        struct stat looked {};
        ASSERT_EQ(lstatThroughRealFolders(c.item.string(), looked), c.read);
        if (!c.read)
            continue;
        struct stat expected {};
        ASSERT_EQ(::lstat(c.item.c_str(), &expected), 0);
        EXPECT_EQ(looked.st_ino, expected.st_ino);
        EXPECT_EQ(S_ISLNK(looked.st_mode), c.isLink);
    }
}

// A restore's files prove their folder once and find it held for the next files in it. A folder
// swapped for a link after its proof redirects nothing: the commit through the held folder refuses the
// destination where the look after the link finds it, and leaves nothing in the folder that moved away;
// once the failed file let the folder go, the next file proves it again and is refused there.
TEST(RestoreDestinationSafety, AFolderProvenOnceIsHeldForTheNextFilesUntilItIsLetGo)
{
    test::TemporaryDirectory folder;
    const fs::path root = folder.path() / "root";
    const fs::path outside = folder.path() / "outside";
    fs::create_directories(root / "a");
    fs::create_directories(outside);
    test::writeFileBytes(outside / "item.txt", "theirs");
    ProvenRestoreFolders folders(root);

    const auto first = folders.open((root / "a").native());
    ASSERT_TRUE(first->descriptor.valid());
    EXPECT_EQ(first->text, (root / "a").native());
    struct stat held {};
    struct stat named {};
    ASSERT_EQ(::fstat(first->descriptor.get(), &held), 0);
    ASSERT_EQ(::stat((root / "a").c_str(), &named), 0);
    EXPECT_EQ(held.st_ino, named.st_ino);
    // Its file system is held with it, for the files made in it.
    ASSERT_TRUE(first->device.has_value());
    EXPECT_EQ(*first->device, named.st_dev);
    EXPECT_EQ(folders.open((root / "a").native()), first);

    // A missing folder is made owner-only, as the folders a restore makes are; one outside is refused.
    const auto made = folders.open((root / "b" / "c").native());
    ASSERT_TRUE(made->descriptor.valid());
    EXPECT_EQ(fs::status(root / "b" / "c").permissions() & fs::perms::all, fs::perms::owner_all);
    EXPECT_EQ(failureTextOf([&] { (void)folders.open(outside.native()); }),
              "Restore destination safety failed. " + outside.string() +
                  " is outside the selected restore destination.");

    fs::rename(root / "a", root / "moved-away");
    fs::create_directory_symlink(outside, root / "a");
    const auto stillHeld = folders.open((root / "a").native());
    ASSERT_EQ(stillHeld, first);
    // Made as the restore makes its files in a held folder: by the folder's held file system.
    const OwnedDescriptor unnamed(
        openUnnamedCandidateIn(stillHeld->descriptor.get(), *stillHeld->device, 0600));
    if (!unnamed.valid())
        GTEST_SKIP() << "no unnamed files on this file system";
    struct stat candidate {};
    ASSERT_EQ(::fstat(unnamed.get(), &candidate), 0);
    EXPECT_EQ(candidate.st_dev, *stillHeld->device);
    ASSERT_EQ(::write(unnamed.get(), "new", 3), 3);
    RestoredItemCommitRequest request;
    request.stagedItemURL = folder.path() / "unused-staged-name";
    request.destinationURL = root / "a" / "item.txt";
    request.restoreRootURL = root;
    request.requiresAbsentDestination = true;
    request.stagedItemDescriptor = unnamed.get();
    request.provenDestinationFolder = stillHeld->descriptor.get();
    request.provenDestinationFolderText = stillHeld->text;
    request.stagedDescriptorVerification = [](int) {};
    bool looked = false;
    request.verificationOfLookedItem = [&](const fs::path&, const struct stat&) { looked = true; };
    request.verification = [](const fs::path&) {};
    const std::string refusal = "Restore destination safety failed. " + (root / "a").string() +
                                " is a symbolic link or non-directory item. Tessellarium did not write "
                                "through it.";
    EXPECT_EQ(failureTextOf([&] { (void)commitRestoredItemAtomically(request); }), refusal);
    EXPECT_FALSE(looked);
    EXPECT_TRUE(fs::is_empty(root / "moved-away"));
    EXPECT_EQ(test::readFileText(outside / "item.txt"), "theirs");
    EXPECT_EQ(std::distance(fs::directory_iterator(outside), fs::directory_iterator()), 1);

    folders.forget((root / "a").native());
    EXPECT_EQ(failureTextOf([&] { (void)folders.open((root / "a").native()); }), refusal);
    // Another folder held stays held.
    EXPECT_EQ(folders.open((root / "b" / "c").native()), made);
}

TEST(RestoreDestinationSafety, APermissionErrorOnTheWayIsThrownAsItsPosixError)
{
    if (::geteuid() == 0)
        GTEST_SKIP() << "root searches every folder";
    test::TemporaryDirectory folder;
    fs::create_directories(folder.path() / "locked" / "inner");
    fs::permissions(folder.path() / "locked", fs::perms::none);
    try {
        createRestoreDirectorySafely(folder.path() / "locked" / "inner" / "x", folder.path());
        FAIL();
    } catch (const std::system_error& error) {
        EXPECT_EQ(error.code().value(), EACCES);
    }
}

// Folders a restore makes are owner-only until it gives them their final mode, whatever the umask, and
// the restore learns which ones it made.
TEST(RestoreDestinationSafety, CreatedFoldersAreOwnerOnlyAndNamed)
{
    test::TemporaryDirectory folder;
    fs::create_directories(folder.path() / "there");
    const mode_t before = ::umask(0);
    std::vector<fs::path> created;
    createRestoreDirectorySafely(folder.path() / "there" / "a" / "b", folder.path(), &created);
    EXPECT_EQ(defaultFolderMode(), 0777u);
    ::umask(before);
    EXPECT_EQ(created, (std::vector<fs::path>{folder.path() / "there" / "a", folder.path() / "there" / "a" / "b"}));
    // One missing below a real parent, and one that is already there: only the one made is named.
    createRestoreDirectorySafely(folder.path() / "there" / "a" / "c", folder.path(), &created);
    createRestoreDirectorySafely(folder.path() / "there" / "a", folder.path(), &created);
    EXPECT_EQ(created.back(), folder.path() / "there" / "a" / "c");
    EXPECT_EQ(created.size(), 3u);
    for (const auto& made : created) {
        struct stat status {};
        ASSERT_EQ(::lstat(made.c_str(), &status), 0);
        EXPECT_EQ(status.st_mode & 07777, 0700u) << made;
    }
    EXPECT_EQ(defaultFolderMode(), 0777u & ~static_cast<unsigned int>(before));
}

// The restore hands its targets over as texts.
std::vector<std::string> texts(std::initializer_list<fs::path> paths)
{
    std::vector<std::string> out;
    for (const auto& path : paths)
        out.push_back(path.string());
    return out;
}

// The folders a restore makes come in the order of their path objects, which is not the order of
// their texts ("a-b" before "a/b" as text, after it as a path), and each is named once, in the order
// the targets first name it. A target that is not canonical takes the path objects' own answer.
TEST(RestoreDestinationSafety, TheTargetsFoldersComeInPathOrderEachOnce)
{
    const auto expectedOf = [](const std::vector<std::string>& targets) {
        std::set<fs::path> parents;
        std::vector<fs::path> firstSeen;
        for (const auto& target : targets)
            if (fs::path parent = fs::path(target).parent_path(); parents.insert(parent).second)
                firstSeen.push_back(parent);
        return std::pair(std::vector<fs::path>(parents.begin(), parents.end()), firstSeen);
    };
    const std::vector<std::vector<std::string>> tables = {
        {"/r/a-b/x", "/r/a/b/y", "/r/a/z", "/r/a.b/w", "/r/ab/v", "/r/a/b/u", "/r/a-b/t"},
        {"/r/\xc3\xa9/x", "/r/e/x", "/r/E/x", "/r/e/f/x", "/r/e /x", "/r/e!/x"},
        {"/x", "/y/z", "/y"},
        // Not canonical: a trailing separator and a doubled one, first and after canonical ones.
        {"/r/a/", "/r//b/c", "/r/a-b/x"},
        {"/r/a/x", "/r/b/y", "/r//c/z", "/r/a/w"},
    };
    for (const auto& targets : tables) {
        SCOPED_TRACE(targets.front());
        std::vector<fs::path> firstSeen{"/kept"};
        const auto ordered = distinctParentFolders(targets, firstSeen);
        const auto [expectedOrder, expectedFirstSeen] = expectedOf(targets);
        EXPECT_EQ(ordered, expectedOrder);
        ASSERT_FALSE(firstSeen.empty());
        EXPECT_EQ(firstSeen.front(), fs::path("/kept"));
        EXPECT_EQ(std::vector<fs::path>(firstSeen.begin() + 1, firstSeen.end()), expectedFirstSeen);
    }
}

TEST(RestoreDestinationSafety, AMultiItemDestinationReportsTheFirstExistingTargetInPathOrder)
{
    test::TemporaryDirectory folder;
    const fs::path destination = folder.path() / "dest";
    fs::create_directories(destination / "b");
    test::writeFileBytes(destination / "a", "x");
    fs::create_symlink("dangling", destination / "c");
    const std::string tail = ". Choose a clean destination so Tessellarium never replaces existing files during a "
                             "multi-item restore.";
    EXPECT_EQ(failureTextOf([&] {
                  ensureCleanMultiItemRestoreDestination(texts({destination / "b", destination / "a", destination / "a"}),
                                                         destination);
              }),
              "Restore destination safety failed. The selected destination already contains " +
                  (destination / "a").string() + tail);
    // A target in another form is judged as the path it names, in its place in path order.
    EXPECT_EQ(failureTextOf([&] {
                  ensureCleanMultiItemRestoreDestination(
                      texts({destination / "z", destination / "new" / ".." / "a", destination / "b"}), destination);
              }),
              "Restore destination safety failed. The selected destination already contains " +
                  (destination / "a").string() + tail);
    EXPECT_EQ(failureTextOf([&] {
                  ensureCleanMultiItemRestoreDestination(texts({destination / "new", destination / "x" / ".." / ".." / "y"}),
                                                         destination);
              }),
              "Restore destination safety failed. " + (folder.path() / "y").string() +
                  " is outside the selected restore destination.");
    EXPECT_EQ(failureTextOf([&] { ensureCleanMultiItemRestoreDestination(texts({destination / "c"}), destination); }),
              "Restore destination safety failed. The selected destination already contains " +
                  (destination / "c").string() + tail);
    EXPECT_EQ(failureTextOf([&] { ensureCleanMultiItemRestoreDestination(texts({destination}), destination); }),
              "Restore destination safety failed. The selected destination already contains " + destination.string() + tail);
    EXPECT_EQ(failureTextOf([&] { ensureCleanMultiItemRestoreDestination(texts({folder.path() / "x"}), destination); }),
              "Restore destination safety failed. " + (folder.path() / "x").string() +
                  " is outside the selected restore destination.");
    EXPECT_EQ(failureTextOf([&] { ensureCleanMultiItemRestoreDestination(texts({destination / "new" / "x"}), destination); }),
              "no failure");
}

// Targets made one at a time as the checks ask for them: those that come canonical and ascending (a
// restore's) are judged as they come, any others as one sorted list. Either way the first refusal in
// path order decides, also when the order breaks only after a refused target.
TEST(RestoreDestinationSafety, TargetsMadeOnRequestAreJudgedInPathOrder)
{
    test::TemporaryDirectory folder;
    const fs::path destination = folder.path() / "dest";
    fs::create_directories(destination / "b");
    test::writeFileBytes(destination / "a", "x");
    fs::create_symlink("dangling", destination / "c");
    const std::string contains = "Restore destination safety failed. The selected destination already contains ";
    const std::string tail = ". Choose a clean destination so Tessellarium never replaces existing files during a "
                             "multi-item restore.";
    const std::string outside = (folder.path() / "a-out").string();
    const struct {
        const char* name;
        std::vector<std::string> targets;
        std::string failure;
    } cases[] = {
        {"ascending, repeats", texts({destination / "n1", destination / "n1", destination / "n2"}), "no failure"},
        {"ascending", texts({destination / "a", destination / "b"}), contains + (destination / "a").string() + tail},
        {"order breaks after a refusal", texts({destination / "b", destination / "c", destination / "a"}),
         contains + (destination / "a").string() + tail},
        {"outside first in path order", texts({destination / "b", fs::path(outside)}),
         "Restore destination safety failed. " + outside + " is outside the selected restore destination."},
        {"not canonical late", texts({destination / "n1", destination / "c", destination / "x" / ".." / "b"}),
         contains + (destination / "b").string() + tail},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::size_t asked = 0;
        const RestoreTargetTexts targets{c.targets.size(), [&](std::size_t place) {
                                             ++asked;
                                             EXPECT_LT(place, c.targets.size());
                                             return c.targets.at(place);
                                         }};
        EXPECT_EQ(failureTextOf([&] { ensureCleanMultiItemRestoreDestination(targets, destination); }), c.failure);
        EXPECT_GT(asked, 0u);
    }
}

// ---- Atomic staged replace

struct AtomicReplace : ::testing::Test {
    test::TemporaryDirectory folder;
    fs::path staged = folder.path() / "staging" / "candidate";
    fs::path root = folder.path() / "dest";
    fs::path destination = root / "sub" / "item.txt";
    std::vector<fs::path> verified;

    void SetUp() override { test::writeFileBytes(staged, "new"); }
    RestoredItemCommitRequest request()
    {
        RestoredItemCommitRequest r;
        r.stagedItemURL = staged;
        r.destinationURL = destination;
        r.verification = [this](const fs::path& url) { verified.push_back(url); };
        return r;
    }
    void TearDown() override { setAtomicExchangeUnavailableForTesting(false); }
};

TEST_F(AtomicReplace, AFreshInstallVerifiesTwiceAndLeavesNoScratch)
{
    auto r = request();
    r.restoreRootURL = root;
    r.requiresAbsentDestination = true;
    EXPECT_EQ(commitRestoredItemAtomically(r), std::nullopt);
    EXPECT_EQ(test::readFileText(destination), "new");
    EXPECT_FALSE(fs::exists(staged));
    EXPECT_EQ(verified, (std::vector<fs::path>{staged, destination}));
    EXPECT_TRUE(hiddenCommitItems(destination.parent_path()).empty());
}

TEST_F(AtomicReplace, AReplacementRemovesThePreviousItemWithAndWithoutAnAtomicExchange)
{
    for (const bool exchangeUnavailable : {false, true}) {
        SCOPED_TRACE(exchangeUnavailable);
        setAtomicExchangeUnavailableForTesting(exchangeUnavailable);
        test::writeFileBytes(staged, "new");
        test::writeFileBytes(destination, "old");
        EXPECT_EQ(commitRestoredItemAtomically(request()), std::nullopt);
        EXPECT_EQ(test::readFileText(destination), "new");
        EXPECT_TRUE(hiddenCommitItems(destination.parent_path()).empty());
    }
}

// Without an atomic exchange, every rename of the replacement goes to a name the caller gave (the staged
// path, the retained path, the destination), so that a process stopped between two of them leaves
// nothing at a name only this commit knew.
TEST_F(AtomicReplace, ARetainedPathReceivesThePreviousItemWithAndWithoutAnAtomicExchange)
{
    for (const bool exchangeUnavailable : {false, true}) {
        SCOPED_TRACE(exchangeUnavailable);
        setAtomicExchangeUnavailableForTesting(exchangeUnavailable);
        test::writeFileBytes(staged, "new");
        test::writeFileBytes(destination, "old");
        const fs::path retained = destination.parent_path() / "previous";
        fs::remove(retained);
        auto r = request();
        r.retainedSupersededItemURL = retained;
        fs::path checked;
        r.supersededItemCheck = [&](const fs::path& url) { checked = url; };
        std::set<fs::path> named;
        setItemMoveObserverForTesting([&](std::string_view, const fs::path& from, const fs::path& to) {
            named.insert(from);
            named.insert(to);
        });
        EXPECT_EQ(commitRestoredItemAtomically(r), retained);
        setItemMoveObserverForTesting(nullptr);
        EXPECT_EQ(test::readFileText(retained), "old");
        EXPECT_EQ(test::readFileText(destination), "new");
        EXPECT_EQ(checked, retained);
        EXPECT_TRUE(hiddenCommitItems(destination.parent_path()).empty());
        for (const auto& name : named)
            EXPECT_TRUE(name == staged || name == retained || name == destination) << name;
    }
}

TEST_F(AtomicReplace, UnusableRetainedPathsFailBeforeAnythingMoves)
{
    test::writeFileBytes(destination, "old");
    test::writeFileBytes(destination.parent_path() / "occupied", "x");
    const std::string message = "Restore commit failed. The retained superseded-item path is unavailable or outside "
                                "the destination parent. No customer item was changed.";
    for (const fs::path& retained : {folder.path() / "other-folder", destination, staged,
                                     destination.parent_path() / "occupied",
                                     destination.parent_path() / "." / ".." / "sub" / "item.txt"}) {
        SCOPED_TRACE(retained);
        auto r = request();
        r.retainedSupersededItemURL = retained;
        EXPECT_EQ(failureTextOf([&] { commitRestoredItemAtomically(r); }), message);
        EXPECT_EQ(test::readFileText(staged), "new");
        EXPECT_EQ(test::readFileText(destination), "old");
    }
}

TEST_F(AtomicReplace, ADestinationThatAppearsIsPreservedBeforeAndAfterTheMove)
{
    auto r = request();
    r.requiresAbsentDestination = true;
    test::writeFileBytes(destination, "theirs");
    EXPECT_EQ(failureTextOf([&] { commitRestoredItemAtomically(r); }),
              "Restore destination safety failed. The destination appeared after restore preparation. Tessellarium "
              "preserved it and stopped instead of replacing it.");
    EXPECT_EQ(test::readFileText(staged), "new");
    fs::remove(destination);

    // Somebody creates the destination while the candidate is being verified and moved in.
    r.verification = [&](const fs::path& url) {
        if (url == staged)
            test::writeFileBytes(destination, "theirs");
    };
    EXPECT_EQ(failureTextOf([&] { commitRestoredItemAtomically(r); }),
              "Restore destination safety failed. The destination appeared while restore data was being committed. "
              "Tessellarium preserved it and stopped instead of replacing it.");
    EXPECT_EQ(test::readFileText(destination), "theirs");
    EXPECT_TRUE(hiddenCommitItems(destination.parent_path()).empty());
}

TEST_F(AtomicReplace, AFailedFinalVerificationRollsTheExchangeBack)
{
    test::writeFileBytes(destination, "old");
    auto r = request();
    r.verification = [&](const fs::path& url) {
        if (url == destination)
            throw std::runtime_error("The candidate is wrong.");
    };
    EXPECT_EQ(failureTextOf<std::runtime_error>([&] { commitRestoredItemAtomically(r); }), "The candidate is wrong.");
    EXPECT_EQ(test::readFileText(destination), "old");
    EXPECT_TRUE(hiddenCommitItems(destination.parent_path()).empty());

    // A fresh install whose final verification fails leaves the destination absent.
    fs::remove(destination);
    test::writeFileBytes(staged, "new");
    EXPECT_EQ(failureTextOf<std::runtime_error>([&] { commitRestoredItemAtomically(r); }), "The candidate is wrong.");
    EXPECT_FALSE(fs::exists(fs::symlink_status(destination)));
    EXPECT_TRUE(hiddenCommitItems(destination.parent_path()).empty());
}

TEST_F(AtomicReplace, AFailedRollbackNamesWhereThePreviousItemWasLeft)
{
    test::writeFileBytes(destination, "old");
    auto r = request();
    r.verification = [&](const fs::path& url) {
        if (url != destination)
            return;
        // The previous item, now at the hidden commit path, is taken away: the exchange back fails.
        for (const auto& name : hiddenCommitItems(destination.parent_path()))
            fs::rename(destination.parent_path() / name, folder.path() / "moved-away");
        throw std::runtime_error("The candidate is wrong.");
    };
    const auto text = failureTextOf([&] { commitRestoredItemAtomically(r); });
    EXPECT_TRUE(text.starts_with("Restore commit rollback failed. Final restore verification failed and the atomic "
                                 "rollback also failed. The previous item remains preserved at " +
                                 (destination.parent_path() / ".item.txt.tessellarium-commit-").string()))
        << text;
    EXPECT_NE(text.find(". Verification error: The candidate is wrong.. Rollback error: "), std::string::npos) << text;
    EXPECT_EQ(test::readFileText(destination), "new");
    EXPECT_EQ(test::readFileText(folder.path() / "moved-away"), "old");
}

TEST_F(AtomicReplace, AMoveThatFailsIsReplacedByACopyThatKeepsTheMetadata)
{
    ::chmod(staged.c_str(), 0640);
    ASSERT_EQ(::setxattr(staged.c_str(), "user.k", "v", 1, 0), 0);
    const timespec times[2] = {{0, UTIME_OMIT}, {1'000'000, 5}};
    ::utimensat(AT_FDCWD, staged.c_str(), times, 0);
    setMoveRenameFailuresForTesting(1);
    // The first rename fails as across file systems, the move copies; the commit path then renames.
    EXPECT_EQ(commitRestoredItemAtomically(request()), std::nullopt);
    setMoveRenameFailuresForTesting(0);
    struct stat status {};
    ASSERT_EQ(::lstat(destination.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 07777, 0640u);
    EXPECT_EQ(status.st_mtim.tv_sec, 1'000'000);
    EXPECT_EQ(status.st_mtim.tv_nsec, 5);
    char value[4] = {};
    EXPECT_EQ(::getxattr(destination.c_str(), "user.k", value, sizeof value), 1);
    EXPECT_EQ(test::readFileText(destination), "new");
}

// The move refuses an existing target by itself (no look before it): the error names the target, and
// both items stay as they were.
TEST_F(AtomicReplace, AMoveNeverReplacesAnExistingTarget)
{
    const fs::path target = folder.path() / "taken";
    for (const bool file : {true, false}) {
        SCOPED_TRACE(file);
        if (file)
            test::writeFileBytes(target, "theirs");
        else
            fs::create_directory(target);
        try {
            moveItem(staged, target);
            FAIL() << "the move replaced the target";
        } catch (const std::system_error& error) {
            EXPECT_EQ(error.code().value(), EEXIST);
            EXPECT_NE(std::string(error.what()).find(target.string()), std::string::npos) << error.what();
        }
        EXPECT_EQ(test::readFileText(staged), "new");
        if (file)
            EXPECT_EQ(test::readFileText(target), "theirs");
        else
            EXPECT_TRUE(fs::is_empty(target));
        fs::remove_all(target);
    }
}

// Into another folder or within one, a moved item is the same item under one name: a file keeps its
// inode, bytes, mode, time and attributes with one link, a folder its children, a link its own text.
TEST_F(AtomicReplace, AMovedItemIsTheSameItemUnderOneName)
{
    const fs::path elsewhere = folder.path() / "elsewhere";
    fs::create_directories(elsewhere);
    struct Case {
        std::string name;
        std::function<void(const fs::path&)> make;
        fs::path target;
    };
    const Case cases[] = {
        {"a file into another folder", [](const fs::path& at) { test::writeFileBytes(at, "new"); }, elsewhere / "f"},
        {"a file within its folder", [](const fs::path& at) { test::writeFileBytes(at, "new"); },
         staged.parent_path() / "f"},
        {"a folder into another folder",
         [](const fs::path& at) {
             fs::create_directory(at);
             test::writeFileBytes(at / "child", "new");
         },
         elsewhere / "d"},
        {"a link into another folder", [](const fs::path& at) { fs::create_symlink("../nowhere", at); },
         elsewhere / "l"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path source = staged.parent_path() / "source";
        c.make(source);
        if (fs::is_regular_file(fs::symlink_status(source))) {
            ASSERT_EQ(::chmod(source.c_str(), 0640), 0);
            const timespec times[2] = {{0, UTIME_OMIT}, {1'000'000, 5}};
            ASSERT_EQ(::utimensat(AT_FDCWD, source.c_str(), times, 0), 0);
            ASSERT_EQ(::setxattr(source.c_str(), "user.k", "v", 1, 0), 0);
        }
        struct stat before {};
        ASSERT_EQ(::lstat(source.c_str(), &before), 0);
        moveItem(source, c.target);
        struct stat after {};
        ASSERT_EQ(::lstat(c.target.c_str(), &after), 0);
        EXPECT_FALSE(fs::exists(fs::symlink_status(source)));
        EXPECT_EQ(after.st_ino, before.st_ino);
        EXPECT_EQ(after.st_nlink, before.st_nlink);
        EXPECT_EQ(after.st_mode, before.st_mode);
        EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
        EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
        if (S_ISREG(after.st_mode)) {
            EXPECT_EQ(after.st_nlink, 1u);
            EXPECT_EQ(test::readFileText(c.target), "new");
            char value[2] = {};
            EXPECT_EQ(::getxattr(c.target.c_str(), "user.k", value, sizeof value), 1);
        } else if (S_ISDIR(after.st_mode)) {
            EXPECT_EQ(test::readFileText(c.target / "child"), "new");
        } else {
            EXPECT_EQ(fs::read_symlink(c.target), fs::path("../nowhere"));
        }
    }
}

TEST_F(AtomicReplace, AFailedMoveFallsBackToACopyAndKeepsTheStagedItem)
{
    // The file system refuses to move the staged item (not a cross-device move): it is copied instead.
    setMoveRenameFailuresForTesting(1, EPERM);
    EXPECT_EQ(commitRestoredItemAtomically(request()), std::nullopt);
    EXPECT_EQ(test::readFileText(destination), "new");
    EXPECT_EQ(test::readFileText(staged), "new");
    EXPECT_TRUE(hiddenCommitItems(destination.parent_path()).empty());
}

// An unnamed candidate (the restore's own, made in the staging folder): checked through its descriptor,
// never by a path, then linked straight to the destination that must stay absent, so that neither the
// staging folder nor the destination's folder ever holds another name of it. Where that link fails
// (the destination lies on another file system), it takes its staged name and goes on as a named
// candidate, moved or copied through a commit name. A failed check, a failed check where it lies or
// a destination that appears leaves no name of it anywhere.
TEST_F(AtomicReplace, AnUnnamedCandidateIsFirstNamedBesideTheDestination)
{
    fs::remove(staged);
    const fs::path stagingFolder = staged.parent_path();
    enum class Then { installs, failsItsCheck, failsWhereItLies, meetsANewDestination };
    struct Case {
        const char* name;
        int linkFailure;
        int moveFailure;
        Then then;
        bool stagedRemains;
        // The names in the destination's folder the moment before its last look at the destination.
        std::vector<std::string> besideAtLastLook;
    };
    const std::vector<std::string> nothing;
    const std::vector<std::string> aCommitName{".item.txt.tessellarium-commit-"};
    const Case cases[] = {
        {"linked as the destination", 0, 0, Then::installs, false, nothing},
        {"named in the staging folder and moved", EXDEV, 0, Then::installs, false, aCommitName},
        {"named in the staging folder and copied", EXDEV, EPERM, Then::installs, true, aCommitName},
        {"a failed check", 0, 0, Then::failsItsCheck, false, {}},
        {"a failed check where it lies", 0, 0, Then::failsWhereItLies, false, nothing},
        {"a failed check where it lies, moved there", EXDEV, 0, Then::failsWhereItLies, false, aCommitName},
        {"a destination that appears", 0, 0, Then::meetsANewDestination, false, nothing},
    };
    // The same for a process the kernel refuses the empty-path form of a link: the /proc name links it.
    constexpr std::size_t kCases = std::size(cases);
    for (std::size_t round = 0; round < 2 * kCases; ++round) {
        const bool emptyPathRefused = round >= kCases;
        const auto& c = cases[round % kCases];
        SCOPED_TRACE(c.name);
        SCOPED_TRACE(emptyPathRefused ? "the empty-path form refused" : "the empty-path form given");
        setEmptyPathLinksRefusedForTesting(emptyPathRefused);
        fs::remove_all(root);
        fs::remove_all(stagingFolder);
        fs::create_directories(stagingFolder);
        verified.clear();
        const OwnedDescriptor unnamed(openUnnamedCandidate(stagingFolder));
        if (!unnamed.valid())
            GTEST_SKIP() << "no unnamed files on this file system";
        ASSERT_EQ(::write(unnamed.get(), "new", 3), 3);
        std::vector<std::string> checkedThrough;
        auto r = request();
        r.restoreRootURL = root;
        r.requiresAbsentDestination = true;
        r.stagedItemDescriptor = unnamed.get();
        r.stagedDescriptorVerification = [&](int file) {
            char bytes[8] = {};
            checkedThrough.emplace_back(
                bytes, static_cast<std::size_t>(std::max<ssize_t>(::pread(file, bytes, sizeof bytes, 0), 0)));
            if (c.then == Then::failsItsCheck)
                throw std::runtime_error("the candidate is not the file");
        };
        if (c.then == Then::failsWhereItLies)
            r.verification = [&](const fs::path& url) {
                verified.push_back(url);
                throw std::runtime_error("the file where it lies is not the file");
            };
        bool remains = !c.stagedRemains;
        r.stagedItemRemains = &remains;
        setUnnamedCandidateLinkFailuresForTesting(c.linkFailure > 0 ? 1 : 0,
                                                  c.linkFailure > 0 ? c.linkFailure : EXDEV);
        setMoveRenameFailuresForTesting(c.moveFailure > 0 ? 1 : 0, c.moveFailure > 0 ? c.moveFailure : EXDEV);
        std::optional<std::vector<std::string>> besideAtLastLook;
        setBeforeFinalDestinationCheckForTesting([&](const fs::path& at) {
            // A commit name ends in a fresh random text: its start is what is compared.
            std::vector<std::string> names;
            for (const auto& item : fs::directory_iterator(at.parent_path())) {
                const std::string name = item.path().filename().string();
                const auto marker = name.find("-commit-");
                names.push_back(marker == std::string::npos ? name : name.substr(0, marker + 8));
            }
            besideAtLastLook = names;
            if (c.then == Then::meetsANewDestination)
                test::writeFileBytes(at, "theirs");
        });
        const std::string failure = failureTextOf([&] { (void)commitRestoredItemAtomically(r); });
        setBeforeFinalDestinationCheckForTesting({});
        setUnnamedCandidateLinkFailuresForTesting(0);
        setMoveRenameFailuresForTesting(0);
        // A refusal is learned once a link by the /proc name was made where the other form was refused.
        const bool named = c.then != Then::failsItsCheck && c.then != Then::meetsANewDestination;
        EXPECT_EQ(emptyPathLinksRefusalLearnedForTesting(), emptyPathRefused && named);
        setEmptyPathLinksRefusedForTesting(false);
        EXPECT_EQ(checkedThrough, std::vector<std::string>{"new"});
        EXPECT_TRUE(hiddenCommitItems(destination.parent_path()).empty());
        if (c.then == Then::failsItsCheck) {
            EXPECT_FALSE(besideAtLastLook);
        } else {
            EXPECT_EQ(besideAtLastLook, c.besideAtLastLook);
        }
        switch (c.then) {
        case Then::installs:
            EXPECT_EQ(failure, "no failure");
            EXPECT_EQ(test::readFileText(destination), "new");
            // Only the file where it finally lies is looked at by its path.
            EXPECT_EQ(verified, std::vector<fs::path>{destination});
            EXPECT_EQ(remains, c.stagedRemains);
            EXPECT_EQ(fs::exists(staged), c.stagedRemains);
            break;
        case Then::failsItsCheck:
            EXPECT_EQ(failure, "the candidate is not the file");
            EXPECT_FALSE(fs::exists(fs::symlink_status(destination)));
            EXPECT_TRUE(verified.empty());
            break;
        case Then::failsWhereItLies:
            EXPECT_EQ(failure, "the file where it lies is not the file");
            EXPECT_FALSE(fs::exists(fs::symlink_status(destination)));
            EXPECT_EQ(verified, std::vector<fs::path>{destination});
            break;
        case Then::meetsANewDestination:
            EXPECT_EQ(failure,
                      "Restore destination safety failed. The destination appeared while restore data "
                      "was being committed. Tessellarium preserved it and stopped instead of replacing it.");
            EXPECT_EQ(test::readFileText(destination), "theirs");
            break;
        }
        if (!c.stagedRemains) {
            EXPECT_TRUE(fs::is_empty(stagingFolder));
        }
    }
}

// The destination's folder, proven before the link, is the folder the candidate is linked into: a
// folder on the way swapped for a link in that moment redirects nothing outside the restore, the look
// after the link refuses it, and the candidate's name goes again. Undisturbed, the one look after the
// link is what the last check receives, and nothing is looked at by its path. The same holds for a
// candidate made in the destination's own folder, which the caller proved and handed over open: the
// commit links in that folder without proving it again, and nothing of the candidate, nor of the probe
// of the file system's links, ever stands anywhere else.
TEST_F(AtomicReplace, AnUnnamedCandidateIsLinkedIntoTheFolderTheCommitProved)
{
    const fs::path stagingFolder = folder.path() / "unnamed-staging";
    const fs::path outside = folder.path() / "outside";
    const fs::path moved = root / "moved-away";
    for (const bool madeInTheFolder : {false, true})
        for (const bool swapped : {false, true}) {
            SCOPED_TRACE(madeInTheFolder ? "made in the destination's proven folder"
                                         : "made in the staging folder");
            SCOPED_TRACE(swapped ? "the folder swapped for a link" : "undisturbed");
            fs::remove_all(root);
            fs::remove_all(outside);
            fs::remove_all(stagingFolder);
            if (!madeInTheFolder)
                fs::create_directories(stagingFolder);
            // Outside, a file under the destination's name: a link through the swapped folder would meet it.
            test::writeFileBytes(outside / destination.filename(), "theirs");
            verified.clear();
            std::string folderText;
            OwnedDescriptor proven;
            if (madeInTheFolder) {
                proven = openRestoreDirectorySafely(destination.parent_path().native(), root, folderText);
                ASSERT_TRUE(proven.valid());
                EXPECT_EQ(folderText, destination.parent_path().native());
            }
            const OwnedDescriptor unnamed(madeInTheFolder ? openUnnamedCandidateIn(proven.get(), 0640)
                                                          : openUnnamedCandidate(stagingFolder));
            if (!unnamed.valid())
                GTEST_SKIP() << "no unnamed files on this file system";
            ASSERT_EQ(::write(unnamed.get(), "new", 3), 3);
            struct stat candidate {};
            ASSERT_EQ(::fstat(unnamed.get(), &candidate), 0);
            if (madeInTheFolder) {
                EXPECT_TRUE(fs::is_empty(destination.parent_path()));
                struct stat madeIn {};
                ASSERT_EQ(::stat(destination.parent_path().c_str(), &madeIn), 0);
                EXPECT_EQ(candidate.st_dev, madeIn.st_dev);
                EXPECT_EQ(candidate.st_mode & 07777, 0640 & defaultFolderMode());
            }
            std::vector<ino_t> lookedAt;
            auto r = request();
            r.restoreRootURL = root;
            r.requiresAbsentDestination = true;
            r.stagedItemDescriptor = unnamed.get();
            if (madeInTheFolder) {
                r.provenDestinationFolder = proven.get();
                r.provenDestinationFolderText = folderText;
            }
            r.stagedDescriptorVerification = [](int) {};
            r.verificationOfLookedItem = [&](const fs::path& url, const struct stat& looked) {
                EXPECT_EQ(url, destination);
                EXPECT_TRUE(S_ISREG(looked.st_mode));
                lookedAt.push_back(looked.st_ino);
            };
            setBeforeFinalDestinationCheckForTesting([&](const fs::path& at) {
                if (!swapped)
                    return;
                fs::rename(at.parent_path(), moved);
                fs::create_directory_symlink(outside, at.parent_path());
            });
            const std::string failure = failureTextOf([&] { (void)commitRestoredItemAtomically(r); });
            setBeforeFinalDestinationCheckForTesting({});
            EXPECT_TRUE(verified.empty());
            EXPECT_EQ(test::readFileText(outside / destination.filename()), "theirs");
            EXPECT_EQ(std::distance(fs::directory_iterator(outside), fs::directory_iterator()), 1);
            if (swapped) {
                EXPECT_EQ(failure,
                          "Restore destination safety failed. " + destination.parent_path().string() +
                              " is a symbolic link or non-directory item. Tessellarium did not write "
                              "through it.");
                EXPECT_TRUE(lookedAt.empty());
                EXPECT_TRUE(fs::is_empty(moved));
            } else {
                EXPECT_EQ(failure, "no failure");
                EXPECT_EQ(lookedAt, std::vector<ino_t>{candidate.st_ino});
                EXPECT_EQ(test::readFileText(destination), "new");
                EXPECT_EQ(std::distance(fs::directory_iterator(destination.parent_path()),
                                        fs::directory_iterator()),
                          1);
            }
            if (madeInTheFolder)
                EXPECT_FALSE(fs::exists(stagingFolder));
        }
}

// A destination spelled otherwise than canonically (a dot, a doubled separator) names the same folder
// and the same item as its canonical spelling: the candidate is linked where the canonical path lies,
// into the folder the commit proved, and the look after the link is what the last check receives.
TEST_F(AtomicReplace, AnUnnamedCandidateLiesWhereItsDestinationPointsHoweverItIsSpelled)
{
    const fs::path stagingFolder = folder.path() / "unnamed-staging";
    const fs::path canonical = root / "sub" / "item.txt";
    const struct Case {
        const char* name;
        fs::path spelled;
        fs::path lies;
    } cases[] = {
        {"canonical", canonical, canonical},
        {"in the root itself", root / "item.txt", root / "item.txt"},
        {"with a dot", root / "sub" / "." / "item.txt", canonical},
        {"with a doubled separator", fs::path(root.string() + "/sub//item.txt"), canonical},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(root);
        fs::create_directories(stagingFolder);
        const OwnedDescriptor unnamed(openUnnamedCandidate(stagingFolder));
        if (!unnamed.valid())
            GTEST_SKIP() << "no unnamed files on this file system";
        ASSERT_EQ(::write(unnamed.get(), "new", 3), 3);
        struct stat candidate {};
        ASSERT_EQ(::fstat(unnamed.get(), &candidate), 0);
        std::vector<std::pair<fs::path, ino_t>> lookedAt;
        auto r = request();
        r.destinationURL = c.spelled;
        r.restoreRootURL = root;
        r.requiresAbsentDestination = true;
        r.stagedItemDescriptor = unnamed.get();
        r.stagedDescriptorVerification = [](int) {};
        r.verificationOfLookedItem = [&](const fs::path& url, const struct stat& looked) {
            lookedAt.emplace_back(url, looked.st_ino);
        };
        verified.clear();
        EXPECT_EQ(failureTextOf([&] { (void)commitRestoredItemAtomically(r); }), "no failure");
        EXPECT_EQ(test::readFileText(c.lies), "new");
        EXPECT_EQ(lookedAt, (std::vector<std::pair<fs::path, ino_t>>{{c.spelled, candidate.st_ino}}));
        EXPECT_TRUE(verified.empty());
        EXPECT_TRUE(hiddenCommitItems(c.lies.parent_path()).empty());
    }
}

// ---- Metadata apply and verify

TEST(RestoredMetadata, TimeToleranceTable)
{
    constexpr std::int64_t max = std::numeric_limits<std::int64_t>::max();
    constexpr std::int64_t min = std::numeric_limits<std::int64_t>::min();
    struct Case {
        std::int64_t seconds, nanoseconds, recorded;
        bool matches;
    } cases[] = {
        {10, 0, 10'000'000'000, true},            // equal
        {12, 0, 10'000'000'000, true},            // 2 s later, inclusive
        {8, 0, 10'000'000'000, true},             // 2 s earlier, inclusive
        {12, 1, 10'000'000'000, false},           // 2 s + 1 ns later
        {7, 999'999'999, 10'000'000'000, false},  // 2 s + 1 ns earlier
        {-1, 999'999'999, -1, true},              // -1 ns
        {-1, 999'999'999, 1'999'999'999, true},   // 2 s apart across 1970
        {max / 1'000'000'000 + 1, 0, max, true},  // saturates to the largest value
        {min / 1'000'000'000 - 1, 0, min, true},  // saturates to the smallest value
        {max / 1'000'000'000 + 1, 0, min, false}, // the difference itself overflows
        {0, 0, min, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(restoredTimeMatches(c.seconds, c.nanoseconds, c.recorded), c.matches)
            << c.seconds << "s " << c.nanoseconds << "ns vs " << c.recorded;
}

TEST(RestoredMetadata, ACLTextNormalisationIgnoresOrderBlankLinesAndSpaces)
{
    EXPECT_EQ(normalizedAccessControlListText(""), "");
    EXPECT_EQ(normalizedAccessControlListText("  user:5:r--\n\n\r group::r-x \xe2\x80\xa8user::rw-\xc2\x85"),
              "group::r-x\nuser:5:r--\nuser::rw-");
}

struct MetadataOnFileSystem : ::testing::TestWithParam<std::string> {
    std::optional<test::TemporaryDirectory> ownFolder;
    fs::path base;
    void SetUp() override
    {
        if (GetParam() == "tmpfs") {
            if (!fs::is_directory("/dev/shm"))
                GTEST_SKIP() << "no tmpfs";
            base = fs::path("/dev/shm") / ("tess-meta-" + std::to_string(::getpid()) + "-" +
                                           ::testing::UnitTest::GetInstance()->current_test_info()->name());
            fs::create_directories(base);
        } else {
            ownFolder.emplace();
            base = ownFolder->path();
        }
    }
    void TearDown() override
    {
        if (!ownFolder && !base.empty()) {
            std::error_code ignored;
            fs::remove_all(base, ignored);
        }
    }
    static TessellariumFilesystemMetadataSnapshot recordFor(const fs::path& path)
    {
        struct stat status {};
        ::lstat(path.c_str(), &status);
        TessellariumFilesystemMetadataSnapshot record;
        record.itemDescription = path.string();
        record.ownerUserID = status.st_uid;
        record.ownerGroupID = status.st_gid;
        return record;
    }
};

TEST_P(MetadataOnFileSystem, AppliesAndVerifiesEveryRecordedField)
{
    const fs::path file = base / "file";
    test::writeFileBytes(file, "x");
    ASSERT_EQ(::setxattr(file.c_str(), "user.extra", "e", 1, 0), 0);
    auto record = recordFor(file);
    record.posixPermissions = 0644; // the group bits are the ACL's mask
    record.modificationTimeNanoseconds = -1;
    record.birthTimeNanoseconds = 5; // recorded, never required on Linux
    record.bsdFlags = 0;
    record.hasExtendedAttributesMetadata = true;
    record.extendedAttributes = {{"user.empty", ""}, {"user.k", "dmFsdWU="}};
    record.hasACLMetadata = true;
    record.aclText = "user::rw-\nuser:4321:r--\ngroup::---\nmask::r--\nother::r--";
    EXPECT_FALSE(applyRestoredMetadata(record, file).ownershipNotApplied);
    restoreFileFlagsAndVerifyMetadata(record, file);
    struct stat status {};
    ::lstat(file.c_str(), &status);
    EXPECT_EQ(status.st_mtim.tv_sec, -1);
    EXPECT_EQ(status.st_mtim.tv_nsec, 999'999'999);
    EXPECT_EQ(status.st_mode & 07777, 0644u);
    EXPECT_EQ(::getxattr(file.c_str(), "user.extra", nullptr, 0), -1);
    EXPECT_EQ(::getxattr(file.c_str(), "user.empty", nullptr, 0), 0);
    EXPECT_EQ(normalizedAccessControlListText(readAccessControlListText(file).value_or("")),
              normalizedAccessControlListText(*record.aclText));

    // Each kind of mismatch is found on its own and named in its own words, by the check of the item at
    // its path and by the check through a descriptor of it alike (an unnamed candidate's).
    const std::string title = "Restore metadata for " + file.string() + " failed. ";
    const OwnedDescriptor opened(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(opened.valid());
    const auto verifyText = [&](const TessellariumFilesystemMetadataSnapshot& r, bool flags) {
        const std::string byPath = failureTextOf([&] { verifyRestoredMetadata(r, file, flags); });
        struct stat now {};
        EXPECT_EQ(::fstat(opened.get(), &now), 0);
        const std::string byDescriptor =
            failureTextOf([&] { verifyRestoredMetadataThrough(opened.get(), r, file, flags, now); });
        EXPECT_EQ(byDescriptor, byPath);
        return byPath;
    };
    EXPECT_EQ(verifyText(record, true), "no failure");
    auto other = record;
    other.posixPermissions = 0640;
    EXPECT_EQ(verifyText(other, false), title + "Restored permissions do not match the manifest.");
    other = record;
    other.modificationTimeNanoseconds = 2'000'000'000;
    EXPECT_EQ(verifyText(other, false), title + "Restored modification time does not match the manifest.");
    other = record;
    other.extendedAttributes.pop_back();
    EXPECT_EQ(verifyText(other, false),
              title + "Restored extended-attribute names do not match the manifest.");
    other = record;
    other.extendedAttributes.back().base64Value = "dmFs\ndWU=";
    EXPECT_EQ(verifyText(other, false),
              title + "Restored extended attribute user.k does not match the manifest.");
    EXPECT_EQ(failureTextOf([&] { applyRestoredMetadata(other, file); }),
              title + "Extended attribute user.k is not valid Base64.");
    other = record;
    other.aclText.reset();
    EXPECT_EQ(verifyText(other, false), title + "Restored access-control entries do not match the manifest.");
    other = record;
    other.bsdFlags = 2;
    EXPECT_EQ(verifyText(other, false), "no failure");
    EXPECT_EQ(verifyText(other, true), title + "Restored file flags do not match the manifest.");
    other = record;
    other.ownerUserID = *record.ownerUserID + 1;
    other.ownershipIsBestEffort = false;
    // Root gives files away, so a recorded owner that differs is a mismatch however it is marked.
    if (::geteuid() == 0) {
        other.ownershipIsBestEffort = true;
        EXPECT_EQ(verifyText(other, false), title + "Restored ownership does not match the manifest.");
    }

    // Clearing the ACL, and an unexpected attribute that stays when the list is not authoritative.
    ASSERT_EQ(::setxattr(file.c_str(), "user.extra", "e", 1, 0), 0);
    other = record;
    other.aclText.reset();
    other.hasExtendedAttributesMetadata = false;
    applyRestoredMetadata(other, file);
    EXPECT_EQ(readAccessControlListText(file), std::nullopt);
    EXPECT_EQ(::getxattr(file.c_str(), "user.extra", nullptr, 0), 1);
}

// A record without an ACL, for an item with or without one, where the attributes are listed by the same
// steps or not: the apply step leaves the item without an ACL, and an ACL put on it afterwards is found by
// the check, whether the list of its attribute names or a read of the ACL itself shows it.
TEST_P(MetadataOnFileSystem, AnACLTheRecordDoesNotHoldIsClearedAndFoundWithOrWithoutTheAttributeList)
{
    const std::string acl = "user::rw-\nuser:4321:r--\ngroup::---\nmask::r--\nother::r--";
    for (const bool listsAttributes : {true, false})
        for (const bool carriedOne : {true, false}) {
            SCOPED_TRACE(listsAttributes ? "attributes listed" : "attributes not recorded");
            SCOPED_TRACE(carriedOne ? "the item carried an ACL" : "the item carried none");
            const fs::path file = base / "file";
            std::error_code ignored;
            fs::remove(file, ignored);
            test::writeFileBytes(file, "x");
            auto withACL = recordFor(file);
            withACL.hasACLMetadata = true;
            withACL.aclText = acl;
            if (carriedOne) {
                applyRestoredMetadata(withACL, file);
                ASSERT_TRUE(readAccessControlListText(file).has_value());
            }
            auto record = recordFor(file);
            record.hasExtendedAttributesMetadata = listsAttributes;
            record.extendedAttributes = {{"user.k", "dmFsdWU="}};
            record.hasACLMetadata = true;
            EXPECT_EQ(failureTextOf([&] { applyRestoredMetadata(record, file); }), "no failure");
            EXPECT_EQ(readAccessControlListText(file), std::nullopt);
            EXPECT_EQ(failureTextOf([&] { restoreFileFlagsAndVerifyMetadata(record, file); }), "no failure");

            applyRestoredMetadata(withACL, file, AppliedMetadataCheck::byTheCaller);
            EXPECT_EQ(failureTextOf([&] { verifyRestoredMetadata(record, file, false); }),
                      "Restore metadata for " + file.string() +
                          " failed. Restored access-control entries do not match the manifest.");
        }
}

// The apply step reads the record back itself unless the caller's own check of the same item comes
// next, and it may go through a descriptor of a file the caller holds open: every way, every field is
// applied, an item of the wrong kind is refused untouched, and a result that differs from the record
// (here a mode whose group bits move the ACL's mask) is refused in the same words, by the apply step or
// by the caller's check.
TEST_P(MetadataOnFileSystem, TheRecordIsReadBackOnceByTheApplyStepOrByTheCheckAfterIt)
{
    const std::string acl = "user::rw-\nuser:4321:r--\ngroup::---\nmask::r--\nother::r--";
    for (const bool throughOpenFile : {false, true})
        for (const auto check : {AppliedMetadataCheck::here, AppliedMetadataCheck::byTheCaller}) {
            const bool here = check == AppliedMetadataCheck::here;
            SCOPED_TRACE(here ? "read back by the apply step" : "read back by the caller");
            SCOPED_TRACE(throughOpenFile ? "through the open file" : "by its name");
            const fs::path file = base / "file";
            std::error_code ignored;
            fs::remove(file, ignored);
            test::writeFileBytes(file, "x");
            const int held = ::open(file.c_str(), O_WRONLY | O_CLOEXEC);
            ASSERT_GE(held, 0);
            const auto applyRestoredMetadata = [&](const TessellariumFilesystemMetadataSnapshot& record,
                                                   const fs::path& item, AppliedMetadataCheck check) {
                return throughOpenFile && item == file
                           ? applyRestoredMetadataThrough(held, record, item, check)
                           : tess::applyRestoredMetadata(record, item, check);
            };
            auto record = recordFor(file);
            record.expectedKind = TessellariumFilesystemMetadataSnapshot::ItemKind::regularFile;
            record.posixPermissions = 0644;
            record.modificationTimeNanoseconds = 3'000'000'000;
            record.hasExtendedAttributesMetadata = true;
            record.extendedAttributes = {{"user.k", "dmFsdWU="}};
            record.hasACLMetadata = true;
            record.aclText = acl;
            EXPECT_FALSE(applyRestoredMetadata(record, file, check).ownershipNotApplied);
            restoreFileFlagsAndVerifyMetadata(record, file);
            struct stat status {};
            ASSERT_EQ(::lstat(file.c_str(), &status), 0);
            EXPECT_EQ(status.st_mtim.tv_sec, 3);
            EXPECT_EQ(status.st_mode & 07777, 0644u);

            const std::string mismatch =
                "Restore metadata for " + file.string() +
                " failed. Restored access-control entries do not match the manifest.";
            auto moved = record;
            moved.posixPermissions = 0664;
            EXPECT_EQ(failureTextOf([&] { applyRestoredMetadata(moved, file, check); }),
                      here ? mismatch : "no failure");
            ASSERT_EQ(::lstat(file.c_str(), &status), 0);
            EXPECT_EQ(status.st_mode & 07777, 0664u);
            EXPECT_EQ(failureTextOf([&] { verifyRestoredMetadata(moved, file, false); }), mismatch);

            const fs::path link = base / "link";
            fs::remove(link, ignored);
            fs::create_symlink(file, link);
            auto atLink = record;
            atLink.posixPermissions = 0600;
            EXPECT_NE(failureTextOf([&] {
                          applyRestoredMetadata(atLink, link, check);
                      }).find("is not the kind of item"),
                      std::string::npos);
            ASSERT_EQ(::lstat(file.c_str(), &status), 0);
            EXPECT_EQ(status.st_mode & 07777, 0664u);
            if (throughOpenFile) {
                // A record of a folder or a link is never applied to the open file.
                for (const bool asLink : {false, true}) {
                    auto other = record;
                    other.isSymbolicLink = asLink;
                    other.expectedKind = asLink ? TessellariumFilesystemMetadataSnapshot::ItemKind::any
                                                : TessellariumFilesystemMetadataSnapshot::ItemKind::directory;
                    other.posixPermissions = 0600;
                    EXPECT_NE(failureTextOf([&] {
                                  applyRestoredMetadataThrough(held, other, file, check);
                              }).find("is not the kind of item"),
                              std::string::npos);
                }
                ASSERT_EQ(::lstat(file.c_str(), &status), 0);
                EXPECT_EQ(status.st_mode & 07777, 0664u);
                // The descriptor stays the caller's.
                EXPECT_EQ(::fcntl(held, F_GETFD), FD_CLOEXEC);
            }
            ::close(held);
        }
}

// A mode the file already has is left alone (its change time shows no change of mode), unless an
// owner change has cleared its set-id bits since it was read or an ACL step has set its group bits.
TEST_P(MetadataOnFileSystem, AModeAlreadyInPlaceIsChangedOnlyWhereAnotherStepMovedIt)
{
    const struct {
        const char* name;
        mode_t before;
        mode_t recorded;
        bool givenAway;
        bool withACL;
        bool modeChanged;
    } cases[] = {
        {"in place", 0644, 0644, false, false, false},
        {"another mode", 0600, 0644, false, false, true},
        {"set-id bits cleared by the owner change", 04755, 04755, true, false, true},
        {"group bits after the ACL", 0640, 0640, false, true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.givenAway && ::geteuid() != 0)
            continue;
        const fs::path file = base / "file";
        std::error_code ignored;
        fs::remove(file, ignored);
        test::writeFileBytes(file, "x");
        ASSERT_EQ(::chmod(file.c_str(), c.before), 0);
        auto record = recordFor(file);
        record.expectedKind = TessellariumFilesystemMetadataSnapshot::ItemKind::regularFile;
        record.posixPermissions = c.recorded;
        if (c.givenAway)
            record.ownerUserID = 65534;
        if (c.withACL) {
            record.hasACLMetadata = true;
            // A mask wider than the recorded group bits: the ACL sets them to it, the mode back.
            record.aclText = "user::rw-\nuser:4321:r--\ngroup::r--\nmask::rw-\nother::---";
        }
        struct stat before {};
        ASSERT_EQ(::lstat(file.c_str(), &before), 0);
        // Such a record does not read back as itself: only the mode it leaves is looked at here.
        (void)applyRestoredMetadata(record, file,
                                    c.withACL ? AppliedMetadataCheck::byTheCaller : AppliedMetadataCheck::here);
        struct stat after {};
        ASSERT_EQ(::lstat(file.c_str(), &after), 0);
        EXPECT_EQ(after.st_mode & 07777, c.recorded);
        // A change of owner, mode or ACL moves the change time (to a finer one than the look before
        // it took); none leaves it where it was.
        const bool moved = after.st_ctim.tv_sec != before.st_ctim.tv_sec ||
                           after.st_ctim.tv_nsec != before.st_ctim.tv_nsec;
        if (!c.modeChanged) {
            EXPECT_FALSE(moved);
        }
    }
}

TEST_P(MetadataOnFileSystem, ASymbolicLinkGetsItsOwnTimesAndItsTargetIsNeverTouched)
{
    const fs::path target = base / "target";
    test::writeFileBytes(target, "t");
    ::chmod(target.c_str(), 0600);
    const fs::path link = base / "link";
    fs::create_symlink(target, link);
    struct stat before {};
    ::stat(target.c_str(), &before);
    auto record = recordFor(link);
    record.isSymbolicLink = true;
    record.posixPermissions = 0755; // no lchmod on Linux: neither written nor compared
    record.modificationTimeNanoseconds = 1'500'000'000'000'000'000;
    record.hasACLMetadata = true;
    applyRestoredMetadata(record, link);
    restoreFileFlagsAndVerifyMetadata(record, link);
    struct stat linkStatus {}, after {};
    ::lstat(link.c_str(), &linkStatus);
    ::stat(target.c_str(), &after);
    EXPECT_EQ(linkStatus.st_mtim.tv_sec, 1'500'000'000);
    EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
    EXPECT_EQ(after.st_mode & 07777, 0600u);
}

// An item swapped for a link (or for an item of another kind) after the restore's checks redirects
// nothing: the record is refused there and what the link points at keeps its mode, owner, times and
// attributes.
TEST_P(MetadataOnFileSystem, AnItemSwappedForALinkOrAnotherKindIsRefusedAndNothingOutsideChanges)
{
    const fs::path outsideFolder = base / "outside-folder";
    const fs::path outsideFile = base / "outside-file";
    fs::create_directories(outsideFolder);
    test::writeFileBytes(outsideFile, "secret");
    struct Case {
        const char* name;
        TessellariumFilesystemMetadataSnapshot::ItemKind kind;
        std::function<void(const fs::path&)> swapIn;
    };
    using Kind = TessellariumFilesystemMetadataSnapshot::ItemKind;
    const std::vector<Case> cases = {
        {"a folder swapped for a link to a folder", Kind::directory,
         [&](const fs::path& at) { fs::create_directory_symlink(outsideFolder, at); }},
        {"a file swapped for a link to a file", Kind::regularFile,
         [&](const fs::path& at) { fs::create_symlink(outsideFile, at); }},
        {"a record of any kind at a link", Kind::any, [&](const fs::path& at) { fs::create_symlink(outsideFile, at); }},
        {"a folder swapped for a hard link to a file", Kind::directory,
         [&](const fs::path& at) { fs::create_hard_link(outsideFile, at); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ::chmod(outsideFolder.c_str(), 0700);
        ::chmod(outsideFile.c_str(), 0600);
        const fs::path item = base / "restored";
        std::error_code ignored;
        fs::remove(item, ignored);
        c.swapIn(item);
        auto record = recordFor(outsideFile);
        record.itemDescription = "/restored";
        record.expectedKind = c.kind;
        record.posixPermissions = 0777;
        record.modificationTimeNanoseconds = 7'000'000'000;
        record.hasExtendedAttributesMetadata = true;
        record.extendedAttributes = {{"user.planted", "eA=="}};
        EXPECT_EQ(failureTextOf([&] { applyRestoredMetadata(record, item); }),
                  "Restore metadata for /restored failed. " + item.string() +
                      " is not the kind of item the manifest records (a link or another item was put in its place). "
                      "Tessellarium did not change it.");
        for (const auto& [outside, mode] : {std::pair{outsideFolder, 0700u}, std::pair{outsideFile, 0600u}}) {
            struct stat status {};
            ASSERT_EQ(::stat(outside.c_str(), &status), 0);
            EXPECT_EQ(status.st_mode & 07777, mode) << outside;
            EXPECT_NE(status.st_mtim.tv_sec, 7) << outside;
            EXPECT_EQ(::getxattr(outside.c_str(), "user.planted", nullptr, 0), -1) << outside;
        }
        fs::remove(item, ignored);
    }
}

TEST_P(MetadataOnFileSystem, AnEmptyRecordLeavesTheItemAlone)
{
    const fs::path file = base / "file";
    test::writeFileBytes(file, "x");
    ASSERT_EQ(::setxattr(file.c_str(), "user.extra", "e", 1, 0), 0);
    struct stat before {};
    ::lstat(file.c_str(), &before);
    TessellariumFilesystemMetadataSnapshot record;
    record.itemDescription = "f";
    record.ownerUserID = 12345; // without a group: neither changed nor compared
    applyRestoredMetadata(record, file);
    restoreFileFlagsAndVerifyMetadata(record, file);
    struct stat after {};
    ::lstat(file.c_str(), &after);
    EXPECT_EQ(after.st_uid, before.st_uid);
    EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
    EXPECT_EQ(::getxattr(file.c_str(), "user.extra", nullptr, 0), 1);
}

INSTANTIATE_TEST_SUITE_P(Linux, MetadataOnFileSystem, ::testing::Values("ext4-or-temp", "tmpfs"));

// A restore by a user who may not give files away restores them as that user and says so.
TEST(RestoredMetadata, ANonRootRestoreThatCannotChownReportsItInsteadOfFailing)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to become another user";
    test::TemporaryDirectory folder;
    fs::permissions(folder.path(), fs::perms::all);
    const fs::path file = folder.path() / "file";
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        if (::setgid(65534) != 0 || ::setuid(65534) != 0)
            ::_exit(10);
        int fd = ::open(file.c_str(), O_CREAT | O_WRONLY, 0644);
        if (fd < 0)
            ::_exit(11);
        ::close(fd);
        TessellariumFilesystemMetadataSnapshot record;
        record.itemDescription = "f";
        record.ownerUserID = 0;
        record.ownerGroupID = 0;
        record.posixPermissions = 0600;
        record.ownershipIsBestEffort = true;
        try {
            const auto outcome = applyRestoredMetadata(record, file);
            restoreFileFlagsAndVerifyMetadata(record, file);
            if (!outcome.ownershipNotApplied)
                ::_exit(12);
        } catch (...) {
            ::_exit(13);
        }
        record.ownershipIsBestEffort = false;
        try {
            applyRestoredMetadata(record, file);
            ::_exit(14);
        } catch (const BackupEngineError& error) {
            if (std::string(error.what()).find("Could not restore ownership at ") == std::string::npos)
                ::_exit(15);
        }
        ::_exit(0);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

// ---- Integrity checks

TEST(RestoreIntegrity, DigestsAndSizeAndChecksumChecks)
{
    test::TemporaryDirectory folder;
    const fs::path empty = folder.path() / "empty";
    test::writeFileBytes(empty, "");
    EXPECT_EQ(sha256HexOfFile(empty), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    for (const std::size_t size : {std::size_t{1} << 20, (std::size_t{1} << 20) + 1}) {
        std::string bytes(size, 'a');
        bytes.back() = 'z';
        test::writeFileBytes(folder.path() / "big", bytes);
        EXPECT_EQ(sha256HexOfFile(folder.path() / "big"), crypto::sha256Hex(crypto::bytesOf(bytes)));
    }
    EXPECT_THROW(sha256HexOfFile(folder.path() / "missing"), std::system_error);

    const fs::path file = folder.path() / "file";
    test::writeFileBytes(file, "abcd");
    BackupEngineSnapshotEntry entry;
    entry.path = "/src/file";
    entry.size = 3;
    EXPECT_EQ(failureTextOf([&] { verifyRestoredFileIntegrity(entry, file); }),
              "Restore integrity for /src/file failed. The restored file size was 4 bytes, expected 3 bytes.");
    entry.size = 4;
    entry.contentChecksumSHA256 = "";
    EXPECT_EQ(failureTextOf([&] { verifyRestoredFileIntegrity(entry, file); }), "no failure");
    const std::string digest = crypto::sha256Hex(crypto::bytesOf("abcd"));
    entry.contentChecksumSHA256 = digest;
    EXPECT_EQ(failureTextOf([&] { verifyRestoredFileIntegrity(entry, file); }), "no failure");
    std::string upper = digest;
    for (auto& c : upper)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    entry.contentChecksumSHA256 = upper;
    EXPECT_EQ(failureTextOf([&] { verifyRestoredFileIntegrity(entry, file); }),
              "Restore integrity for /src/file failed. The restored file checksum did not match the snapshot manifest.");
}

// The digest taken while a file was written stands for that file only while it is the same untouched
// file: a proof is believed over the bytes for that file (a wrong digest fails it), and any other file
// at the path, or the same file written since, is read and hashed again.
TEST(RestoreIntegrity, AProofStandsOnlyForTheUntouchedFileItWasTakenFrom)
{
    test::TemporaryDirectory folder;
    const fs::path file = folder.path() / "file";
    test::writeFileBytes(file, "abcd");
    BackupEngineSnapshotEntry entry;
    entry.path = "/src/file";
    entry.size = 4;
    entry.contentChecksumSHA256 = crypto::sha256Hex(crypto::bytesOf("abcd"));
    const std::string mismatch = "Restore integrity for /src/file failed. The restored file checksum did not "
                                 "match the snapshot manifest.";

    const auto right = RestoredFileProof::of(file, *entry.contentChecksumSHA256);
    EXPECT_EQ(failureTextOf([&] { verifyRestoredFileIntegrity(entry, file, &right); }), "no failure");
    const auto wrong = RestoredFileProof::of(file, crypto::sha256Hex(crypto::bytesOf("other")));
    EXPECT_EQ(failureTextOf([&] { verifyRestoredFileIntegrity(entry, file, &wrong); }), mismatch);
    // Taken from the status read through the descriptor that wrote the file, the proof is the one taken
    // by its path, and a wrong digest fails it the same way.
    {
        const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        struct stat status {};
        ASSERT_EQ(::fstat(fd, &status), 0);
        ::close(fd);
        const auto byStatus = RestoredFileProof::of(status, wrong.sha256);
        EXPECT_EQ(std::tie(byStatus.sha256, byStatus.device, byStatus.inode, byStatus.size, byStatus.modifiedSeconds,
                           byStatus.modifiedNanoseconds),
                  std::tie(wrong.sha256, wrong.device, wrong.inode, wrong.size, wrong.modifiedSeconds,
                           wrong.modifiedNanoseconds));
        EXPECT_EQ(failureTextOf([&] { verifyRestoredFileIntegrity(entry, file, &byStatus); }), mismatch);
    }

    // Written since (its modification time moves): read again, so the wrong proof no longer counts.
    const timespec later[2] = {{0, UTIME_OMIT}, {right.modifiedSeconds + 5, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), later, 0), 0);
    EXPECT_EQ(failureTextOf([&] { verifyRestoredFileIntegrity(entry, file, &wrong); }), "no failure");

    // Another file of the same size and time in its place: read, and its own bytes judge it.
    const auto proof = RestoredFileProof::of(file, *entry.contentChecksumSHA256);
    const fs::path other = folder.path() / "other";
    test::writeFileBytes(other, "abce");
    const timespec same[2] = {{0, UTIME_OMIT}, {proof.modifiedSeconds, proof.modifiedNanoseconds}};
    ASSERT_EQ(::utimensat(AT_FDCWD, other.c_str(), same, 0), 0);
    fs::rename(other, file);
    EXPECT_EQ(failureTextOf([&] { verifyRestoredFileIntegrity(entry, file, &proof); }), mismatch);
}

// The staged check of an unnamed candidate, through its descriptor: its size, its bytes read from the
// start whatever the descriptor's offset (a proof of this very file stands for them), its metadata; each
// failure in the words the check by path uses.
TEST(RestoreIntegrity, AnUnnamedCandidateIsCheckedThroughItsDescriptor)
{
    test::TemporaryDirectory folder;
    const OwnedDescriptor unnamed(openUnnamedCandidate(folder.path()));
    if (!unnamed.valid())
        GTEST_SKIP() << "no unnamed files on this file system";
    // Written through the descriptor: its offset stands at the end.
    ASSERT_EQ(::write(unnamed.get(), "abcd", 4), 4);
    ASSERT_EQ(::fchmod(unnamed.get(), 0640), 0);
    const fs::path named = folder.path() / "candidate";
    struct stat status {};
    ASSERT_EQ(::fstat(unnamed.get(), &status), 0);
    const std::string right = crypto::sha256Hex(crypto::bytesOf("abcd"));
    const std::string other = crypto::sha256Hex(crypto::bytesOf("abce"));
    const std::string integrity = "Restore integrity for /src/file failed. ";
    const auto otherFileProof = [&] {
        auto proof = RestoredFileProof::of(status, other);
        proof.inode += 1;
        return proof;
    }();
    const auto rightProof = RestoredFileProof::of(status, right);
    const auto wrongProof = RestoredFileProof::of(status, other);
    struct Case {
        const char* name;
        std::int64_t size;
        std::optional<std::string> checksum;
        std::uint16_t mode;
        const RestoredFileProof* proof;
        std::string failure;
    };
    const Case cases[] = {
        {"read from the start", 4, right, 0640, nullptr, "no failure"},
        {"a proof of this file", 4, right, 0640, &rightProof, "no failure"},
        {"a wrong proof of this file", 4, right, 0640, &wrongProof,
         integrity + "The restored file checksum did not match the snapshot manifest."},
        {"another file's proof is not believed", 4, right, 0640, &otherFileProof, "no failure"},
        {"other bytes", 4, other, 0640, nullptr,
         integrity + "The restored file checksum did not match the snapshot manifest."},
        {"another size", 5, right, 0640, nullptr,
         integrity + "The restored file size was 4 bytes, expected 5 bytes."},
        {"another mode", 4, right, 0600, &rightProof,
         "Restore metadata for /src/file failed. Restored permissions do not match the manifest."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        BackupEngineSnapshotEntry entry;
        entry.path = "/src/file";
        entry.kind = BackupEngineSnapshotEntryKind::file;
        entry.size = c.size;
        entry.contentChecksumSHA256 = c.checksum;
        entry.posixPermissions = c.mode;
        entry.modificationTimeNanoseconds =
            static_cast<std::int64_t>(status.st_mtim.tv_sec) * 1'000'000'000 + status.st_mtim.tv_nsec;
        entry.ownerUserID = status.st_uid;
        entry.ownerGroupID = status.st_gid;
        EXPECT_EQ(
            failureTextOf([&] { verifyRestoredEntryForCommitThrough(entry, unnamed.get(), named, c.proof); }),
            c.failure);
    }
    // Nothing of it has a name.
    EXPECT_TRUE(fs::is_empty(folder.path()));
}

// A file entry /src/item of the four bytes "abcd", recording the permissions, time and owner `status`
// shows, and no access-control list.
namespace {

BackupEngineSnapshotEntry entryOfTheFourBytesAsTheyLie(const struct stat& status)
{
    BackupEngineSnapshotEntry entry;
    entry.path = "/src/item";
    entry.kind = BackupEngineSnapshotEntryKind::file;
    entry.size = 4;
    entry.contentChecksumSHA256 = crypto::sha256Hex(crypto::bytesOf("abcd"));
    entry.posixPermissions = static_cast<std::uint16_t>(status.st_mode & 07777);
    entry.modificationTimeNanoseconds =
        static_cast<std::int64_t>(status.st_mtim.tv_sec) * 1'000'000'000 + status.st_mtim.tv_nsec;
    entry.ownerUserID = status.st_uid;
    entry.ownerGroupID = status.st_gid;
    entry.hasACLMetadata = false;
    return entry;
}

} // namespace

// Where the file at the destination is the one the restore still holds open, its bytes and attributes
// are read through that descriptor; any other file there is read by its path, whatever the descriptor's
// file holds.
TEST(RestoreIntegrity, TheFileWhereItLiesIsReadThroughTheRestoresDescriptorOnlyWhenItIsThatFile)
{
    test::TemporaryDirectory folder;
    const fs::path item = folder.path() / "item";
    const fs::path elsewhere = folder.path() / "elsewhere";
    struct Case {
        const char* name;
        bool itemCarries;      // the item carries user.k = v
        bool descriptorOfItem; // else of another file, with other bytes
        bool otherCarries;     // that other file carries user.k = v
        bool recorded;         // the entry records user.k = v
        std::string failure;
    };
    const std::string names =
        "Restore metadata for /src/item failed. Restored extended-attribute names do not match the manifest.";
    const Case cases[] = {
        {"the item itself", true, true, false, true, "no failure"},
        {"the item itself, an attribute it lacks", false, true, false, true, names},
        {"another file, the item as recorded", true, false, false, true, "no failure"},
        {"another file as recorded, the item not", false, false, true, true, names},
        {"another file with an attribute the item has not", false, false, true, false, "no failure"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(item);
        fs::remove(elsewhere);
        test::writeFileBytes(item, "abcd");
        test::writeFileBytes(elsewhere, "zzzzz");
        if (c.itemCarries) {
            ASSERT_EQ(::setxattr(item.c_str(), "user.k", "v", 1, 0), 0);
        }
        if (c.otherCarries) {
            ASSERT_EQ(::setxattr(elsewhere.c_str(), "user.k", "v", 1, 0), 0);
        }
        const OwnedDescriptor opened(
            ::open((c.descriptorOfItem ? item : elsewhere).c_str(), O_RDONLY | O_CLOEXEC));
        ASSERT_TRUE(opened.valid());
        struct stat status {};
        ASSERT_EQ(::lstat(item.c_str(), &status), 0);
        auto entry = entryOfTheFourBytesAsTheyLie(status);
        if (c.recorded)
            entry.extendedAttributes = {{"user.k", "dg=="}};
        EXPECT_EQ(
            failureTextOf([&] { verifyRestoredEntryForCommit(entry, item, item, nullptr, opened.get()); }),
            c.failure);
    }
}

// The look after an unnamed candidate's link: where the item proves to be the very file whose attributes
// were verified through its descriptor, its status is checked once more and its attributes are not read
// again; any other file found there is read by its path in full.
TEST(RestoreIntegrity, AfterTheLinkOnlyAnotherFilesAttributesAreReadAgain)
{
    test::TemporaryDirectory folder;
    const fs::path item = folder.path() / "item";
    const fs::path elsewhere = folder.path() / "elsewhere";
    struct Case {
        const char* name;
        bool descriptorOfItem; // else of another file: the item was swapped after the link
        bool itemCarries;      // the item carries the recorded user.k = v
        bool modeChanged;      // the item's permissions changed after its check
        std::string failure;
    };
    const std::string names =
        "Restore metadata for /src/item failed. Restored extended-attribute names do not match the manifest.";
    const Case cases[] = {
        {"the verified file, as recorded", true, true, false, "no failure"},
        {"the verified file, its attributes not read again", true, false, false, "no failure"},
        {"the verified file, its permissions changed", true, true, true,
         "Restore metadata for /src/item failed. Restored permissions do not match the manifest."},
        {"another file, as recorded", false, true, false, "no failure"},
        {"another file, an attribute it lacks", false, false, false, names},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(item);
        fs::remove(elsewhere);
        test::writeFileBytes(item, "abcd");
        test::writeFileBytes(elsewhere, "abcd");
        ASSERT_EQ(::chmod(item.c_str(), 0640), 0);
        if (c.itemCarries) {
            ASSERT_EQ(::setxattr(item.c_str(), "user.k", "v", 1, 0), 0);
        }
        const OwnedDescriptor opened(
            ::open((c.descriptorOfItem ? item : elsewhere).c_str(), O_RDONLY | O_CLOEXEC));
        ASSERT_TRUE(opened.valid());
        struct stat openedStatus {};
        ASSERT_EQ(::fstat(opened.get(), &openedStatus), 0);
        struct stat status {};
        ASSERT_EQ(::lstat(item.c_str(), &status), 0);
        auto entry = entryOfTheFourBytesAsTheyLie(status);
        if (c.modeChanged) {
            ASSERT_EQ(::chmod(item.c_str(), 0600), 0);
            ASSERT_EQ(::lstat(item.c_str(), &status), 0);
        }
        entry.extendedAttributes = {{"user.k", "dg=="}};
        EXPECT_EQ(failureTextOf([&] {
                      verifyRestoredEntryForCommit(entry, item, item, nullptr, opened.get(), status,
                                                   openedStatus, true);
                  }),
                  c.failure);
    }
}

TEST(RestoreIntegrity, SymbolicLinkTargetsCompareAsExactText)
{
    test::TemporaryDirectory folder;
    const fs::path link = folder.path() / "link";
    fs::create_symlink("dir/", link);
    BackupEngineSnapshotEntry entry;
    entry.path = "/src/link";
    entry.kind = BackupEngineSnapshotEntryKind::symlink;
    entry.hasModificationTimeMetadata = entry.hasOwnershipMetadata = entry.hasPOSIXPermissionsMetadata = false;
    entry.hasExtendedAttributesMetadata = entry.hasACLMetadata = false;
    EXPECT_EQ(failureTextOf([&] { verifyRestoredSymbolicLinkForCommit(link, "dir", entry, link); }),
              "Restore integrity for /src/link failed. The restored symbolic-link target did not match the snapshot "
              "manifest.");
    EXPECT_EQ(failureTextOf([&] { verifyRestoredSymbolicLinkForCommit(link, "dir/", entry, link); }),
              "no failure");
}

// ---- Recovered-state folder commit

TEST(RecoveredStateCommit, ExchangesVerifiesAndRollsBack)
{
    test::TemporaryDirectory folder;
    const fs::path parent = folder.path() / "engine";
    const fs::path active = parent / "ManifestCache";
    const fs::path staged = parent / ".recovered-backup-manifests-X";
    const auto verifyHas = [](std::string name) {
        return [name](const fs::path& at) {
            if (!fs::exists(at / name))
                throw std::runtime_error("incomplete");
        };
    };
    EXPECT_EQ(failureTextOf([&] { commitRecoveredStateDirectory(folder.path() / "x" / "s", active, verifyHas("a")); }),
              "Recovered state commit failed. The staged and active metadata directories are not on the same atomic "
              "filesystem boundary.");
    EXPECT_EQ(failureTextOf([&] { commitRecoveredStateDirectory(staged, active, verifyHas("a")); }),
              "Recovered state commit failed. The complete staged metadata directory is unavailable.");

    // First recovery: the folder is moved into place, the parent created.
    test::writeFileBytes(staged / "a", "1");
    commitRecoveredStateDirectory(staged, active, verifyHas("a"));
    EXPECT_TRUE(fs::exists(active / "a"));
    EXPECT_FALSE(fs::exists(staged));

    // A verification that fails after the exchange keeps the old generation active.
    test::writeFileBytes(staged / "b", "2");
    int calls = 0;
    const auto failsSecondTime = [&](const fs::path&) {
        if (++calls == 2)
            throw std::runtime_error("incomplete");
    };
    EXPECT_EQ(failureTextOf<std::runtime_error>([&] { commitRecoveredStateDirectory(staged, active, failsSecondTime); }),
              "incomplete");
    EXPECT_TRUE(fs::exists(active / "a"));
    EXPECT_TRUE(fs::exists(staged / "b"));

    // Success removes the old generation.
    commitRecoveredStateDirectory(staged, active, verifyHas("b"));
    EXPECT_TRUE(fs::exists(active / "b"));
    EXPECT_FALSE(fs::exists(staged));
}

} // namespace
} // namespace tess
