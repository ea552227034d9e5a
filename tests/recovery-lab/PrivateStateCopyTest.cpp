/*
 * Runs the private state copy, its proof and the tree identity against real files in a temporary
 * directory. The fixture builds one small tree with modes, times, links and an attribute that a
 * careless copy would lose. The copy tests compare source and copy item by item, and the proof
 * test spoils a finished copy in one way at a time and expects the verifier to name that way. The
 * identity test leaves copying aside and compares the HMAC of the source tree before and after
 * single changes. Refusals are compared as whole messages, so a reworded message fails here too.
 */
#include "core/BackupEngineError.h"
#include "recovery-lab/TessellariumRecoveryLabArchiveTree.h"
#include "recovery-lab/TessellariumRecoveryLabPrivateStateCopy.h"
#include "tests/support/Failures.h"
#include "tests/support/FileContents.h"
#include "tests/support/TemporaryDirectory.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace tess {
namespace {

namespace fs = std::filesystem;

// Uses lstat so that a link is described itself; stat would follow it and fail on the dangling
// one. A failed call is recorded without ending the test, and the caller then gets a zeroed
// struct.
struct stat statOf(const fs::path& path)
{
    struct stat info {};
    EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
    return info;
}

// An error gives the same empty string as a missing attribute, and so does a value longer than the
// 256-byte buffer. Callers can therefore compare with an empty string to say that nothing is set.
// Links are followed, so the path should name the item itself.
std::string attributeOf(const fs::path& path, const char* name)
{
    char value[256];
    const auto n = ::getxattr(path.c_str(), name, value, sizeof value);
    return n < 0 ? std::string() : std::string(value, static_cast<std::size_t>(n));
}

// A small daemon-like tree: a private folder with a secret, a database, a link, unusual modes, old times
// and an extended attribute.
struct PrivateState : ::testing::Test {
    test::TemporaryDirectory root;
    // Initialised from root, so it has to stay declared after it.
    fs::path source = root.path() / "Renterd";
    // Set by SetUp. Some file systems refuse user attributes, and the attribute check is then left
    // out rather than failed.
    bool attributesSupported = false;

    void SetUp() override
    {
        fs::create_directories(source / "Private");
        test::writeFileBytes(source / "Private" / "api-password", "secret");
        ::chmod((source / "Private" / "api-password").c_str(), 0600);
        ::chmod((source / "Private").c_str(), 0700);
        fs::create_directories(source / "db");
        // Large enough that a copy which stops after a small first block is noticed when the bytes
        // are compared.
        test::writeFileBytes(source / "db" / "db.sqlite", test::patternedBytes(200'000));
        ::chmod((source / "db").c_str(), 01750);
        // Both targets are relative texts, so a link copied as a link points inside the copy and
        // not back into the source.
        fs::create_symlink("db/db.sqlite", source / "current");
        fs::create_symlink("missing-target", source / "dangling");
        // The length 4 leaves out the terminating zero, so the value reads back as exactly "kept".
        attributesSupported =
            ::setxattr((source / "db" / "db.sqlite").c_str(), "user.tess", "kept", 4, 0) == 0;
        // Times come last, because writing the database moves the modification time of the file
        // and of db. The second element is the modification time; its 5 nanoseconds show whether a
        // copy cuts times down to whole seconds.
        const timespec old[2] = {{1'000'000, 5}, {1'000'000, 5}};
        ::utimensat(AT_FDCWD, (source / "db" / "db.sqlite").c_str(), old, AT_SYMLINK_NOFOLLOW);
        ::utimensat(AT_FDCWD, (source / "db").c_str(), old, AT_SYMLINK_NOFOLLOW);
    }
};

TEST_F(PrivateState, ACopyKeepsModesOwnersTimesLinksAndAttributesEvenUnderASetGroupIDFolder)
{
    // A destination folder whose set-group-ID bit every new entry would inherit without the fchmod.
    const auto archive = root.path() / "Archive";
    fs::create_directories(archive);
    ASSERT_EQ(::chmod(archive.c_str(), 02775), 0);
    copyPrivateState(source, archive / "Renterd");

    // The empty item is the top folder itself. The dangling link is not in this list; its target
    // is checked further down.
    for (const char* item : {"", "Private", "Private/api-password", "db", "db/db.sqlite", "current"}) {
        SCOPED_TRACE(item);
        const auto from = statOf(source / item);
        const auto to = statOf(archive / "Renterd" / item);
        // The mode holds the file type as well as the permission bits, so a link that was copied
        // as the file it points to fails here.
        EXPECT_EQ(from.st_mode, to.st_mode);
        EXPECT_EQ(from.st_uid, to.st_uid);
        EXPECT_EQ(from.st_gid, to.st_gid);
    }
    // The mask drops the file type and keeps the permissions with the set-ID and sticky bits. A
    // set-group-ID bit inherited from the archive folder would show up as 03750 instead of 01750.
    EXPECT_EQ(statOf(archive / "Renterd" / "db").st_mode & 07777, 01750u);
    EXPECT_EQ(statOf(archive / "Renterd" / "db" / "db.sqlite").st_mtim.tv_sec, 1'000'000);
    EXPECT_EQ(statOf(archive / "Renterd" / "db" / "db.sqlite").st_mtim.tv_nsec, 5);
    // Creating db.sqlite inside the copied folder moves the folder's time, so this holds only when
    // a folder gets its times after its contents.
    EXPECT_EQ(statOf(archive / "Renterd" / "db").st_mtim.tv_sec, 1'000'000);
    EXPECT_EQ(test::readFileText(archive / "Renterd" / "Private" / "api-password"), "secret");
    // read_symlink returns the stored text without resolving it, so a missing target is no
    // obstacle.
    EXPECT_EQ(fs::read_symlink(archive / "Renterd" / "dangling"), "missing-target");
    if (attributesSupported)
        EXPECT_EQ(attributeOf(archive / "Renterd" / "db" / "db.sqlite", "user.tess"), "kept");

    // A single file under another name, and a link copied as a link.
    copyPrivateState(source / "db" / "db.sqlite", archive / "copy.sqlite");
    EXPECT_EQ(test::readFileBytes(archive / "copy.sqlite"), test::readFileBytes(source / "db" / "db.sqlite"));
    // In its new place the link leads nowhere, since the archive folder has no db of its own. That
    // does not matter: a copied link has to keep its text, not reach its target.
    copyPrivateState(source / "current", archive / "link");
    EXPECT_EQ(fs::read_symlink(archive / "link"), "db/db.sqlite");
}

// A default ACL of the destination that would give another user access to everything made in it.
bool setDefaultAclGrantingAnotherUser(const fs::path& folder)
{
    // Together with the version this mirrors the binary value of the attribute, without padding: 4
    // bytes and then five entries of 8 bytes, 44 in all. A changed field type would change that
    // layout.
    struct Entry {
        std::uint16_t tag, permissions;
        std::uint32_t id;
    };
    struct Acl {
        std::uint32_t version = 2;
        Entry entries[5] = {{0x01, 7, 0xffffffff},
                            {0x02, 7, 12345},
                            {0x04, 5, 0xffffffff},
                            {0x10, 7, 0xffffffff},
                            {0x20, 0, 0xffffffff}};
    } acl;
    // False means that the file system refused the attribute, which the caller takes as a reason
    // to skip.
    return ::setxattr(folder.c_str(), "system.posix_acl_default", &acl, sizeof acl, 0) == 0;
}

TEST_F(PrivateState, ADefaultAclOfTheDestinationGivesTheCopyNothingItsSourceLacks)
{
    const auto archive = root.path() / "Archive";
    fs::create_directories(archive);
    // The skip leaves the test body at once, so nothing below runs without the ACL in place.
    if (!setDefaultAclGrantingAnotherUser(archive))
        GTEST_SKIP() << "this file system keeps no POSIX ACLs";
    copyPrivateState(source, archive / "Renterd");
    for (const char* item : {"", "Private", "Private/api-password", "db/db.sqlite"}) {
        SCOPED_TRACE(item);
        // The source has no ACL, so the copy may have none either, although each item is created
        // below a folder that hands one down.
        EXPECT_EQ(attributeOf(archive / "Renterd" / item, "system.posix_acl_access"), "");
        EXPECT_EQ(attributeOf(archive / "Renterd" / item, "system.posix_acl_default"), "");
        // On an item with an extended ACL the group bits show the ACL's mask, so an inherited ACL
        // could also be seen as a changed mode.
        EXPECT_EQ(statOf(archive / "Renterd" / item).st_mode, statOf(source / item).st_mode);
    }
}

TEST_F(PrivateState, ACopyIsRefusedOrFailsItsProofAndTheSourceStaysAsItWas)
{
    const auto archive = root.path() / "Archive";
    fs::create_directories(archive);
    const std::string prefix = "Recovery Lab archive failed. ";

    // Refusals before anything is copied.
    fs::create_symlink("nowhere", archive / "taken");
    // The destination is a dangling link, for which fs::exists says false. The refusal therefore
    // needs a check that looks at the link itself.
    EXPECT_EQ(test::failureTextOf<BackupEngineError>([&] { copyPrivateState(source, archive / "taken"); }),
              prefix + "A private state source was missing or its archive destination already existed.");
    EXPECT_EQ(test::failureTextOf<BackupEngineError>(
                  [&] { copyPrivateState(root.path() / "absent", archive / "new"); }),
              prefix + "A private state source was missing or its archive destination already existed.");
    EXPECT_FALSE(fs::exists(archive / "new"));

    // A copy altered afterwards fails its proof, by what was changed.
    copyPrivateState(source, archive / "Renterd");
    // One way to spoil the finished copy, the way back, and the message that the proof must then
    // give.
    struct Case {
        const char* name;
        std::function<void()> change;
        std::function<void()> undo;
        std::string message;
    };
    const auto copy = archive / "Renterd";
    // Each row changes one property and leaves the others alone. "secreT" is as long as "secret",
    // so a comparison of sizes would miss it, and going from 01750 to 0750 loses only the sticky
    // bit.
    const std::vector<Case> cases = {
        {"a byte of a file", [&] { test::writeFileBytes(copy / "Private" / "api-password", "secreT"); },
         [&] { test::writeFileBytes(copy / "Private" / "api-password", "secret"); },
         "A copied private state file did not match its source bytes."},
        {"the sticky bit", [&] { ::chmod((copy / "db").c_str(), 0750); },
         [&] { ::chmod((copy / "db").c_str(), 01750); },
         "A copied private state item changed type, ownership, or permissions."},
        {"an extra entry", [&] { test::writeFileBytes(copy / "extra", "x"); },
         [&] { fs::remove(copy / "extra"); },
         "A copied private state directory did not contain the exact source entries."},
        {"a link's target",
         [&] {
             fs::remove(copy / "current");
             fs::create_symlink("db/other", copy / "current");
         },
         [&] {
             fs::remove(copy / "current");
             fs::create_symlink("db/db.sqlite", copy / "current");
         },
         "A copied private state symbolic link changed destination."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.change();
        EXPECT_EQ(test::failureTextOf<BackupEngineError>([&] { verifyPrivateStateCopy(source, copy); }),
                  prefix + c.message);
        c.undo();
        // The proof has to pass again before the next row, or that row could fail for this row's
        // reason. Rewritten files have newer times by now, so the proof cannot depend on those.
        EXPECT_EQ(test::failureTextOf<BackupEngineError>([&] { verifyPrivateStateCopy(source, copy); }),
                  "no failure");
    }

    // A named pipe is never archived incompletely.
    ASSERT_EQ(::mkfifo((source / "db" / "pipe").c_str(), 0600), 0);
    // Uses a fresh destination name, because "Renterd" exists by now and would be refused for that
    // before the pipe is reached.
    EXPECT_EQ(test::failureTextOf<BackupEngineError>([&] { copyPrivateState(source, archive / "again"); }),
              prefix + "An unsupported private state filesystem object was preserved in place rather than "
                       "archived incompletely.");
    EXPECT_EQ(test::readFileText(source / "Private" / "api-password"), "secret");
}

// Two valid nonces of 64 characters that differ only in the last one. Length alone does not make a
// nonce valid: 64 capital letters are refused below.
const std::string kNonce(64, 'a');
const std::string kOtherNonce = std::string(63, 'a') + "b";

TEST_F(PrivateState, TheTreeIdentityNamesEveryEntryModeAndByteButNotTimes)
{
    ::unlink((source / "dangling").c_str());
    // The third argument leaves out the receipt and the fourth asks for the durable commit. This
    // result is the reference for the rest of the test, so each change below has to be undone
    // before the next comparison.
    const auto base = archiveTreeHMAC(source, kNonce, false, false);
    // The folder, Private and its file, db and its file, and the link.
    EXPECT_EQ(base.entryCount, 6);
    // Only file contents count: 6 bytes for "secret" and 200,000 for the database. The link is an
    // entry but adds no bytes.
    EXPECT_EQ(base.logicalBytes, 6u + 200'000u);
    EXPECT_EQ(base.hmacSHA256.size(), 64u);
    // Equality covers the count, the bytes and the HMAC, so the durable commit alone must not
    // alter the identity.
    EXPECT_EQ(archiveTreeHMAC(source, kNonce, false, true), base);
    const auto other = archiveTreeHMAC(source, kOtherNonce, false, false);
    EXPECT_NE(other.hmacSHA256, base.hmacSHA256);
    EXPECT_EQ(other.entryCount, base.entryCount);

    // Times alone change nothing.
    const timespec later[2] = {{2'000'000, 0}, {2'000'000, 0}};
    ::utimensat(AT_FDCWD, (source / "db" / "db.sqlite").c_str(), later, 0);
    EXPECT_EQ(archiveTreeHMAC(source, kNonce, false, false), base);

    struct Case {
        const char* name;
        std::function<void()> change;
        std::function<void()> undo;
    };
    // None of these changes alters the number of entries or bytes, so only the HMAC can reveal
    // them.
    const std::vector<Case> cases = {
        {"a byte", [&] { test::writeFileBytes(source / "Private" / "api-password", "secreT"); },
         [&] { test::writeFileBytes(source / "Private" / "api-password", "secret"); }},
        {"a mode", [&] { ::chmod((source / "Private").c_str(), 0750); },
         [&] { ::chmod((source / "Private").c_str(), 0700); }},
        {"a name", [&] { fs::rename(source / "current", source / "current2"); },
         [&] { fs::rename(source / "current2", source / "current"); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.change();
        EXPECT_NE(archiveTreeHMAC(source, kNonce, false, false).hmacSHA256, base.hmacSHA256);
        c.undo();
        EXPECT_EQ(archiveTreeHMAC(source, kNonce, false, false).hmacSHA256, base.hmacSHA256);
    }

    // The receipt directly in the folder is left out only when asked; with a durable commit it must be
    // one regular file.
    test::writeFileBytes(source / "FreshInstallationArchiveReceipt.json", "{}");
    EXPECT_EQ(archiveTreeHMAC(source, kNonce, true, false), base);
    // Unless it is left out, the receipt is an entry like the others and adds its two bytes.
    EXPECT_NE(archiveTreeHMAC(source, kNonce, false, false), base);
    fs::remove(source / "FreshInstallationArchiveReceipt.json");
    const std::string prefix = "Fresh Installation archive receipt failed. ";
    // The receipt has just been removed, so a missing one is refused in the same words as one of
    // the wrong type.
    EXPECT_EQ(
        test::failureTextOf<BackupEngineError>([&] { (void)archiveTreeHMAC(source, kNonce, true, true); }),
        prefix + "The archive receipt was not one regular file.");

    // An empty folder: itself only.
    fs::create_directories(root.path() / "empty");
    const auto empty = archiveTreeHMAC(root.path() / "empty", kNonce, false, false);
    EXPECT_EQ(empty.entryCount, 1);
    EXPECT_EQ(empty.logicalBytes, 0u);

    // Refusals.
    EXPECT_EQ(test::failureTextOf<BackupEngineError>(
                  [&] { (void)archiveTreeHMAC(source, std::string(64, 'A'), false, false); }),
              prefix + "The owner-only Fresh Installation transaction nonce was invalid.");
    EXPECT_EQ(test::failureTextOf<BackupEngineError>(
                  [&] { (void)archiveTreeHMAC(source / "current", kNonce, false, false); }),
              prefix + "The archive tree root was not one exact directory.");
    ASSERT_EQ(::mkfifo((source / "db" / "pipe").c_str(), 0600), 0);
    EXPECT_EQ(
        test::failureTextOf<BackupEngineError>([&] { (void)archiveTreeHMAC(source, kNonce, false, false); }),
        prefix + "An archive tree contained an unsupported filesystem object.");
    // The pipe has to go first, otherwise its own refusal could be the one that is reported.
    fs::remove(source / "db" / "pipe");
    // The byte 0xff never occurs in UTF-8, yet Linux accepts it in a file name, so such an entry
    // can really turn up.
    test::writeFileBytes(source / std::string("bad\xff"), "x");
    EXPECT_EQ(
        test::failureTextOf<BackupEngineError>([&] { (void)archiveTreeHMAC(source, kNonce, false, false); }),
        prefix + "An archive path was not valid UTF-8 and could not be authenticated.");
}

} // namespace
} // namespace tess
