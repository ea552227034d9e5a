// The recovery-bootstrap folder's clean-up removes only what the program made there: never through a
// linked or shared folder, never a linked or shared file.

#include "renterd/RenterdServiceError.h"
#include "renterd/objects/RenterdDatabaseFiles.h"
#include "tests/renterd/RenterdErrorProbes.h"
#include "tests/support/FileContents.h"
#include "tests/support/TemporaryDirectory.h"

#include <gtest/gtest.h>

#include <unistd.h>

namespace tess {
namespace {

namespace fs = std::filesystem;

constexpr const char* kCopy = "renterd-0a1b2c3d-0000-4000-8000-00000000000a.sqlite";

TEST(RecoveryBootstrapFolder, OnlyTheUsersOwnUnlinkedCopiesInAnUnsharedFolderAreRemoved)
{
    test::TemporaryDirectory root;
    const auto folder = root.path() / "RecoveryBootstrap";
    fs::create_directories(folder);
    fs::permissions(folder, fs::perms(0700));
    const auto owner = static_cast<std::uint32_t>(::geteuid());

    // A family: the copy and its companions go, other names stay.
    test::writeFileBytes(folder / kCopy, "db");
    test::writeFileBytes(folder / (std::string(kCopy) + "-wal"), "wal");
    test::writeFileBytes(folder / "notes.txt", "kept");
    EXPECT_EQ(reconcileRecoveryBootstrapTemporaryFiles(folder, owner), 1);
    EXPECT_FALSE(fs::exists(folder / kCopy));
    EXPECT_FALSE(fs::exists(folder / (std::string(kCopy) + "-wal")));
    EXPECT_TRUE(fs::exists(folder / "notes.txt"));

    // A copy with a second link elsewhere: refused and left in place.
    test::writeFileBytes(folder / kCopy, "db");
    fs::create_hard_link(folder / kCopy, root.path() / "elsewhere.sqlite");
    EXPECT_EQ(test::refusalOf([&] { removeRecoveryBootstrapSQLiteFile(folder / kCopy, owner); }),
              std::string("Recovery-bootstrap SQLite cleanup preserved unsafe or linked item ") + kCopy +
                  ".");
    EXPECT_TRUE(fs::exists(folder / kCopy));
    fs::remove(root.path() / "elsewhere.sqlite");

    // A copy others may write: refused as well.
    fs::permissions(folder / kCopy, fs::perms(0666));
    EXPECT_NE(test::refusalOf([&] {
                  removeRecoveryBootstrapSQLiteFile(folder / kCopy, owner);
              }).find("preserved unsafe"),
              std::string::npos);
    fs::permissions(folder / kCopy, fs::perms(0600));

    // A folder others may write into, or a link to a folder: nothing is read or removed.
    const std::string unsafeFolder =
        "RecoveryBootstrap is missing, linked, not owner-controlled, or writable by another user.";
    fs::permissions(folder, fs::perms(0775));
    EXPECT_EQ(test::refusalOf([&] { reconcileRecoveryBootstrapTemporaryFiles(folder, owner); }),
              unsafeFolder);
    fs::permissions(folder, fs::perms(0700));
    const auto linked = root.path() / "linked" / "RecoveryBootstrap";
    fs::create_directories(linked.parent_path());
    fs::create_directory_symlink(folder, linked);
    EXPECT_EQ(test::refusalOf([&] { removeRecoveryBootstrapSQLiteFile(linked / kCopy, owner); }),
              unsafeFolder);
    EXPECT_TRUE(fs::exists(folder / kCopy));

    // A companion's name is no copy of its own.
    EXPECT_EQ(test::refusalOf(
                  [&] { removeRecoveryBootstrapSQLiteFile(folder / (std::string(kCopy) + "-shm"), owner); }),
              "Recovery-bootstrap SQLite cleanup rejected a noncanonical temporary path.");
    removeRecoveryBootstrapSQLiteFile(folder / kCopy, owner);
    EXPECT_FALSE(fs::exists(folder / kCopy));
}

} // namespace
} // namespace tess
