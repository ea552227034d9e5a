/*
 * Exercises the reading, writing, repair and removal of one settings file against real files in a
 * temporary directory. A successful write or read hands back the bytes together with the file's
 * identity, and a later replacement, permission repair or deletion has to present that identity,
 * so the tests pass results from one call into the next. Refusals are compared by error kind. The
 * disk is then mostly inspected with plain filesystem calls, so a wrong result cannot be hidden by
 * the code under test. Forced failures come from a fault injector tied to a write step, or from a
 * callback handed to the operation.
 */
#include "core/TessellariumAuthoritativeFilePersistence.h"

#include "platform/base/Crypto.h"
#include "tests/core/AuthoritativeFaultInjection.h"
#include "tests/support/FileModes.h"
#include "tests/support/TemporaryDirectory.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sys/stat.h>
#include <unistd.h>

namespace authoritative_file_test {

using namespace tess;
namespace fs = std::filesystem;
using Persistence = TessellariumAuthoritativeFilePersistence;
using Kind = TessellariumAuthoritativeFilePersistenceError::Kind;
using Bytes = Persistence::Bytes;
using test::modeOf;
using test::ScopedFaultInjector;

namespace {

// Copies the characters without a terminating zero: "hello" becomes 5 bytes and "" becomes none.
Bytes bytesOf(std::string_view text)
{
    return Bytes(text.begin(), text.end());
}

// Runs the callable and turns its outcome into a comparable value. An empty result means it
// returned normally, so comparing with a Kind also fails when nothing was thrown. Exceptions of
// other types are not caught here and fail the test by themselves.
template <class F> std::optional<Kind> kindThrownBy(F&& f)
{
    try {
        f();
    } catch (const TessellariumAuthoritativeFilePersistenceError& error) {
        return error.kind();
    }
    return std::nullopt;
}

// GoogleTest builds a new fixture object for each test, so files made by one test are not seen by
// another. The folder does not exist at the start, which lets tests check who creates it.
class AuthoritativeFileTest : public ::testing::Test {
protected:
    // The order of these members matters: folder is built from temporary and file from folder, and
    // C++ initialises members in the order they are declared.
    test::TemporaryDirectory temporary;
    fs::path folder = temporary.path() / "Support";
    fs::path file = folder / "Settings.plist";

    // Plants a file without going through the persistence code, so it can have contents or modes
    // that a regular write refuses. The parent is set to 0700 to keep the folder check from being
    // the reason for a refusal. Both modes are set with chmod because the umask may narrow the
    // mode given at creation.
    void writeRaw(const fs::path& path, std::string_view content, mode_t mode = 0600)
    {
        fs::create_directories(path.parent_path());
        ::chmod(path.parent_path().c_str(), 0700);
        // The unnamed stream is destroyed at the end of this statement, so the content is flushed
        // and closed before the mode changes. An existing file is truncated and rewritten in
        // place.
        std::ofstream(path, std::ios::binary) << content;
        ::chmod(path.c_str(), mode);
    }

    // A missing file reads as an empty string, just like an empty one, so absence has to be
    // checked with fs::exists.
    std::string readRaw(const fs::path& path)
    {
        std::ifstream in(path, std::ios::binary);
        return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    }

    // Finds leftovers by the marker in their names. CompanionNamesFollowTheTargetsName pins that
    // marker; if it changed here or there alone, the emptiness checks would pass without looking
    // at anything.
    std::vector<std::string> temporaryLeftovers()
    {
        std::vector<std::string> names;
        // Iterating over a missing folder would throw, and a missing folder has no leftovers.
        if (!fs::exists(folder))
            return names;
        for (const auto& entry : fs::directory_iterator(folder))
            if (entry.path().filename().string().find(".tessellarium-write-") != std::string::npos)
                names.push_back(entry.path().filename().string());
        return names;
    }

    // Passing no identity states that no file is expected, so a second call is refused while the
    // file is still there. Tests that loop clear the folder first.
    AuthoritativeFileContents writeFresh(std::string_view content)
    {
        return Persistence::writeAuthoritativeFile(bytesOf(content), file, 0600, std::nullopt, nullptr);
    }
};

} // namespace

TEST_F(AuthoritativeFileTest, ErrorSentencesNameTheAuthoritativePath)
{
    // The error only carries the path as text; nothing has to exist there.
    const TessellariumAuthoritativeFilePersistenceError error(Kind::persistedMismatch,
                                                              std::string("/x/Settings.plist"));
    EXPECT_STREQ(error.what(),
                 "The authoritative file at /x/Settings.plist did not read back exactly after replacement.");
    EXPECT_EQ(error.path(), "/x/Settings.plist");
}

TEST_F(AuthoritativeFileTest, AbsentFileOrFolderReadsAsAbsent)
{
    EXPECT_FALSE(Persistence::readAuthoritativeFile(file).has_value());
    // Now the folder exists and only the file is missing. The explicit 0700 matters because a
    // loose umask could leave the folder group-writable, which is refused instead of read as
    // absent.
    fs::create_directories(folder);
    ::chmod(folder.c_str(), 0700);
    EXPECT_FALSE(Persistence::readAuthoritativeFile(file).has_value());
}

TEST_F(AuthoritativeFileTest, WriteCreatesAnOwnerOnlyFileInAnOwnerOnlyFolder)
{
    const auto written = writeFresh("hello");
    EXPECT_EQ(written.bytes, bytesOf("hello"));
    EXPECT_EQ(written.identity.mode, 0600);
    EXPECT_EQ(written.identity.linkCount, 1);
    EXPECT_EQ(written.identity.byteCount, 5);
    EXPECT_EQ(modeOf(file), 0600);
    EXPECT_EQ(modeOf(folder), 0700);
    // Compares an optional with a plain value, so an absent file fails here as well as differing
    // bytes or identity.
    EXPECT_EQ(Persistence::readAuthoritativeFile(file), written);
    EXPECT_TRUE(temporaryLeftovers().empty());

    // The identity from the first write is what permits this replacement; with no identity it
    // would be refused.
    const auto replaced =
        Persistence::writeAuthoritativeFile(bytesOf("world"), file, 0600, written.identity, nullptr);
    EXPECT_EQ(readRaw(file), "world");
    // The old and the new file exist side by side until the rename, so their inode numbers must
    // differ. An equal number would mean the target was rewritten in place.
    EXPECT_NE(replaced.identity.inode, written.identity.inode);
}

TEST_F(AuthoritativeFileTest, EmptyFilesAreWrittenAndReadAsPresent)
{
    // Empty content must stay distinct from absence: the result below holds a value whose byte
    // list is empty.
    writeFresh("");
    const auto read = Persistence::readAuthoritativeFile(file);
    ASSERT_TRUE(read.has_value());
    EXPECT_TRUE(read->bytes.empty());
}

TEST_F(AuthoritativeFileTest, SizeLimitIsExactlySixteenMebibytes)
{
    // The limit itself is still accepted and one byte more is not. Both sizes come from the
    // constant, so the test follows a changed limit.
    const Bytes largest(Persistence::kMaximumByteCount, 'x');
    Persistence::writeAuthoritativeFile(largest, file, 0600, std::nullopt, nullptr);
    EXPECT_EQ(Persistence::readAuthoritativeFile(file)->bytes.size(), largest.size());

    const Bytes tooLarge(Persistence::kMaximumByteCount + 1, 'x');
    // The current identity is supplied so that the size is the one thing wrong with the next
    // write.
    const auto identity = Persistence::readAuthoritativeFile(file)->identity;
    EXPECT_EQ(
        kindThrownBy([&] { Persistence::writeAuthoritativeFile(tooLarge, file, 0600, identity, nullptr); }),
        Kind::candidateUnreadable);

    // A regular write refuses this size, so the file is planted directly. The error kind now
    // blames the existing file, where the oversized write above blamed the candidate.
    writeRaw(folder / "big", std::string(Persistence::kMaximumByteCount + 1, 'y'));
    EXPECT_EQ(kindThrownBy([&] { Persistence::readAuthoritativeFile(folder / "big"); }),
              Kind::existingAuthorityUnreadable);
}

TEST_F(AuthoritativeFileTest, UnsafeFilesAreRefusedAndLeftUntouched)
{
    // One way of making the target unacceptable: make plants it at the given path, and needsRoot
    // marks a setup that takes superuser rights.
    struct Case {
        const char* name;
        std::function<void(const fs::path&)> make;
        bool needsRoot;
    };
    const Case cases[] = {
        {"symbolic link",
         [&](const fs::path& path) {
             // The link leads to a private, regular file, so the link itself is the reason for the
             // refusal.
             writeRaw(folder / "real", "real");
             fs::create_symlink(folder / "real", path);
         },
         false},
        {"dangling symbolic link",
         [&](const fs::path& path) { fs::create_symlink(folder / "nowhere", path); }, false},
        {"second hard link",
         [&](const fs::path& path) {
             // The file is fine on its own, but the extra name raises its link count to 2, where a
             // fresh write reports 1.
             writeRaw(path, "linked");
             fs::create_hard_link(path, folder / "other-link");
         },
         false},
        {"group-writable mode 0620", [&](const fs::path& path) { writeRaw(path, "x", 0620); }, false},
        {"other-writable mode 0602", [&](const fs::path& path) { writeRaw(path, "x", 0602); }, false},
        {"directory", [&](const fs::path& path) { fs::create_directories(path); }, false},
        {"named pipe", [&](const fs::path& path) { ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); }, false},
        {"foreign owner",
         [&](const fs::path& path) {
             writeRaw(path, "theirs");
             // ASSERT leaves just this lambda when it fails; the loop below still goes on with the
             // case.
             ASSERT_EQ(::chown(path.c_str(), 4242, 4242), 0);
         },
         true},
    };
    for (const auto& c : cases) {
        if (c.needsRoot && ::geteuid() != 0)
            continue; // a foreign owner can only be made by the superuser
        // Each case needs the same path for a different type of object, and some leave a second
        // file beside it.
        fs::remove_all(folder);
        fs::create_directories(folder);
        ::chmod(folder.c_str(), 0700);
        c.make(file);
        std::error_code ignored;
        // symlink_status looks at the link itself, so a dangling link is reported as a link and
        // not as a missing file.
        const auto before = fs::symlink_status(file, ignored).type();
        EXPECT_EQ(kindThrownBy([&] { Persistence::readAuthoritativeFile(file); }),
                  Kind::existingAuthorityUnreadable)
            << c.name;
        // Whatever identity a caller believes in, a write over an unsafe file is refused.
        EXPECT_EQ(kindThrownBy([&] {
                      Persistence::writeAuthoritativeFile(bytesOf("new"), file, 0600, SettingsFileIdentity{},
                                                          nullptr);
                  }),
                  Kind::existingAuthorityUnreadable)
            << c.name;
        // An unchanged type shows that the refused write did not put a regular file in place of
        // the link, directory or pipe.
        EXPECT_EQ(fs::symlink_status(file, ignored).type(), before) << c.name;
        EXPECT_TRUE(temporaryLeftovers().empty()) << c.name;
    }
}

TEST_F(AuthoritativeFileTest, ReadableButNotPrivateFileReadsWithItsMode)
{
    // With 0644 others may read but not write, which is accepted, unlike 0620 and 0602 in the test
    // above.
    writeRaw(file, "shared", 0644);
    const auto read = Persistence::readAuthoritativeFile(file);
    ASSERT_TRUE(read.has_value());
    EXPECT_EQ(read->identity.mode, 0644);
    // The identity still records mode 0644. Once this call has changed the file to 0600 it no
    // longer describes the file, which the repeated call below relies on.
    Persistence::repairAuthoritativeFilePermissions(file, read->identity, 0600);
    EXPECT_EQ(modeOf(file), 0600);
    // A stale identity is refused.
    EXPECT_THROW(Persistence::repairAuthoritativeFilePermissions(file, read->identity, 0600),
                 FileWritePermissionError);
}

TEST_F(AuthoritativeFileTest, ParentFolderModesAreCheckedAndTightened)
{
    fs::create_directories(folder);
    ::chmod(folder.c_str(), 0775);
    // The file does not exist, yet the answer is an error and not "absent": a group-writable
    // folder is refused whatever it holds.
    EXPECT_EQ(kindThrownBy([&] { Persistence::readAuthoritativeFile(file); }),
              Kind::existingAuthorityUnreadable);
    EXPECT_EQ(kindThrownBy([&] { writeFresh("x"); }), Kind::existingAuthorityUnreadable);
    EXPECT_FALSE(fs::exists(file));

    ::chmod(folder.c_str(), 0755);
    // Mode 0755 lets nobody else write, so the folder is accepted, and the write narrows it to
    // 0700. The 0775 folder above was refused instead of being corrected.
    writeFresh("x");
    EXPECT_EQ(modeOf(folder), 0700);

    // A parent path that runs through a regular file cannot be examined: refused, not "absent".
    writeRaw(folder / "plain", "x");
    EXPECT_THROW(Persistence::checkAuthoritativeParentFolder(folder / "plain" / "Settings.plist"),
                 TessellariumAuthoritativeFilePersistenceError);
}

TEST_F(AuthoritativeFileTest, AForbiddenModeIsRefusedBeforeAnythingIsCreated)
{
    EXPECT_EQ(kindThrownBy([&] {
                  Persistence::writeAuthoritativeFile(bytesOf("x"), file, 0620, std::nullopt, nullptr);
              }),
              Kind::candidateUnreadable);
    // The test never makes the folder itself, so its absence shows that the mode was checked
    // before any directory was created.
    EXPECT_FALSE(fs::exists(folder));
}

TEST_F(AuthoritativeFileTest, ReplacementRequiresTheIdentityLastRead)
{
    const auto first = writeFresh("first");
    // Differs from a genuine identity by a single nanosecond, to show that the time takes part in
    // the comparison.
    auto staleTime = first.identity;
    staleTime.modificationNanoseconds += 1;

    // A state of the disk paired with an expectation that does not fit it; an empty expected means
    // the caller believes there is no file.
    struct Case {
        const char* name;
        bool fileExists;
        std::optional<SettingsFileIdentity> expected;
    };
    const Case cases[] = {
        {"none expected but a file exists", true, std::nullopt},
        {"identity expected but no file", false, first.identity},
        {"different modification time", true, staleTime},
    };
    for (const auto& c : cases) {
        // The case without a file leaves nothing behind for the next one to remove; fs::remove
        // reports that as false and does not throw.
        fs::remove(file);
        if (c.fileExists)
            writeRaw(file, "current");
        std::error_code ignored;
        EXPECT_EQ(kindThrownBy([&] {
                      Persistence::writeAuthoritativeFile(bytesOf("replacement"), file, 0600, c.expected,
                                                          nullptr);
                  }),
                  Kind::existingAuthorityUnreadable)
            << c.name;
        // For the case without a file, this checks that the refused write did not create one.
        EXPECT_EQ(fs::exists(file), c.fileExists) << c.name;
        if (c.fileExists) {
            EXPECT_EQ(readRaw(file), "current") << c.name;
        }
        EXPECT_TRUE(temporaryLeftovers().empty()) << c.name;
    }
}

TEST_F(AuthoritativeFileTest, AFailingBeforeCommitLeavesTheTargetAndNoTemporaryFile)
{
    const auto first = writeFresh("first");
    // A type unrelated to the persistence errors, so the test shows that the callback's own
    // exception reaches the caller without being wrapped.
    struct Refusal : std::exception {};
    EXPECT_THROW(Persistence::writeAuthoritativeFile(bytesOf("second"), file, 0600, first.identity,
                                                     [] { throw Refusal(); }),
                 Refusal);
    EXPECT_EQ(readRaw(file), "first");
    EXPECT_TRUE(temporaryLeftovers().empty());
}

TEST_F(AuthoritativeFileTest, FailuresBeforeTheRenameKeepTheTargetAndRemoveTheTemporaryFile)
{
    // The rename step belongs in this list because a rename that fails leaves the old target in
    // place.
    for (const auto step :
         {AuthoritativeWriteStep::createTemporaryFile, AuthoritativeWriteStep::writeBytes,
          AuthoritativeWriteStep::syncTemporaryFile, AuthoritativeWriteStep::closeTemporaryFile,
          AuthoritativeWriteStep::replaceTarget}) {
        fs::remove_all(folder);
        // Has to come before the injector, otherwise this preparatory write would hit the fault.
        // The injector lives for one pass of the loop, so the next pass can prepare again.
        const auto first = writeFresh("first");
        ScopedFaultInjector fault(step);
        EXPECT_EQ(kindThrownBy([&] {
                      Persistence::writeAuthoritativeFile(bytesOf("second"), file, 0600, first.identity,
                                                          nullptr);
                  }),
                  Kind::candidateUnreadable)
            << static_cast<int>(step);
        EXPECT_EQ(readRaw(file), "first") << static_cast<int>(step);
        EXPECT_TRUE(temporaryLeftovers().empty()) << static_cast<int>(step);
    }
}

TEST_F(AuthoritativeFileTest, FailuresAfterTheRenameLeaveTheNewBytesInPlace)
{
    // Once the rename is done the kind depends on the step that failed, so each step carries its
    // own.
    struct Case {
        AuthoritativeWriteStep step;
        Kind kind;
    };
    for (const auto& c : {Case{AuthoritativeWriteStep::syncParentFolder, Kind::candidateUnreadable},
                          Case{AuthoritativeWriteStep::readBack, Kind::persistedMismatch}}) {
        fs::remove_all(folder);
        const auto first = writeFresh("first");
        ScopedFaultInjector fault(c.step);
        EXPECT_EQ(kindThrownBy([&] {
                      Persistence::writeAuthoritativeFile(bytesOf("second"), file, 0600, first.identity,
                                                          nullptr);
                  }),
                  c.kind);
        // The call threw, yet the new bytes are in place. Callers must not take an error from a
        // write as proof that the old content survived.
        EXPECT_EQ(readRaw(file), "second");
        EXPECT_TRUE(temporaryLeftovers().empty());
    }
}

TEST_F(AuthoritativeFileTest, CompareAndDeleteRemovesOnlyTheExpectedFile)
{
    // With no file present the deletion reports a failure instead of counting the missing file as
    // already removed.
    EXPECT_EQ(kindThrownBy(
                  [&] { Persistence::removeAuthoritativeFileIfUnchanged(file, {}, SettingsFileIdentity{}); }),
              Kind::rollbackFailed);
    const auto written = writeFresh("content");
    // The identity is right and the bytes are wrong: both have to match before the file is
    // deleted.
    EXPECT_EQ(kindThrownBy([&] {
                  Persistence::removeAuthoritativeFileIfUnchanged(file, bytesOf("other"), written.identity);
              }),
              Kind::rollbackFailed);
    EXPECT_TRUE(fs::exists(file));
    Persistence::removeAuthoritativeFileIfUnchanged(file, written.bytes, written.identity);
    EXPECT_FALSE(fs::exists(file));
}

TEST_F(AuthoritativeFileTest, CompanionNamesFollowTheTargetsName)
{
    const auto temporaryName = Persistence::temporaryFileURL(file).filename().string();
    const std::string prefix = ".Settings.plist.tessellarium-write-";
    // 36 characters of UUID and 4 of ".tmp" follow the prefix.
    ASSERT_EQ(temporaryName.size(), prefix.size() + 36 + 4);
    EXPECT_TRUE(temporaryName.starts_with(prefix));
    EXPECT_TRUE(temporaryName.ends_with(".tmp"));
    const auto uuid = temporaryName.substr(prefix.size(), 36);
    for (std::size_t i = 0; i < uuid.size(); ++i) {
        // Dashes at 8, 13, 18 and 23 split the 36 characters into groups of 8, 4, 4, 4 and 12.
        const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        // Hex letters must be lowercase. isupper runs only after isxdigit has accepted the
        // character, so its plain char argument cannot be negative.
        EXPECT_TRUE(dash ? uuid[i] == '-'
                         : std::isxdigit(static_cast<unsigned char>(uuid[i])) && !std::isupper(uuid[i]))
            << uuid;
    }
    // Temporary names differ from call to call, while the evidence name below is derived from the
    // contents, so the same bytes lead to the same file.
    EXPECT_NE(Persistence::temporaryFileURL(file), Persistence::temporaryFileURL(file));
    EXPECT_EQ(Persistence::previousCopyURL(file), folder / ".Settings.plist.tessellarium-previous");
    EXPECT_EQ(Persistence::unreadableEvidenceURL(file, bytesOf("abc")),
              folder / ".Settings.plist.tessellarium-unreadable-"
                       "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST_F(AuthoritativeFileTest, AnUnreadableFileIsPreservedAsEvidenceOnce)
{
    // The callback answers whether the bytes decode; false makes any content count as unreadable.
    const auto decodesNothing = [](const Bytes&) { return false; };
    writeRaw(file, "garbage");

    const auto repair = Persistence::prepareUnreadableSettingsRepair(file, decodesNothing, nullptr);
    EXPECT_TRUE(repair.createdEvidence);
    EXPECT_EQ(repair.originalData, bytesOf("garbage"));
    EXPECT_EQ(repair.evidenceURL, Persistence::unreadableEvidenceURL(file, bytesOf("garbage")));
    EXPECT_EQ(readRaw(repair.evidenceURL), "garbage");
    EXPECT_EQ(modeOf(repair.evidenceURL), 0600);

    ::chmod(repair.evidenceURL.c_str(), 0400);
    // The evidence from the first call is found and reused, so createdEvidence is false, and its
    // mode, set to 0400 just before, is brought back to 0600.
    const auto again = Persistence::prepareUnreadableSettingsRepair(file, decodesNothing, nullptr);
    EXPECT_FALSE(again.createdEvidence);
    EXPECT_EQ(modeOf(repair.evidenceURL), 0600);

    EXPECT_EQ(kindThrownBy([&] {
                  Persistence::prepareUnreadableSettingsRepair(
                      file, [](const Bytes&) { return true; }, nullptr);
              }),
              Kind::existingAuthorityUnreadable)
        << "a file that decodes has nothing to repair";
}

TEST_F(AuthoritativeFileTest, AFileChangingDuringRepairPreparationWithdrawsTheEvidence)
{
    writeRaw(file, "garbage");
    // The last argument is called during the preparation and rewrites the file, so the bytes read
    // at the start are no longer the current ones.
    EXPECT_EQ(kindThrownBy([&] {
                  Persistence::prepareUnreadableSettingsRepair(
                      file, [](const Bytes&) { return false; }, [&] { writeRaw(file, "changed"); });
              }),
              Kind::rollbackPreparationFailed);
    // The evidence name follows from the contents, so it is looked up with the old bytes.
    EXPECT_FALSE(fs::exists(Persistence::unreadableEvidenceURL(file, bytesOf("garbage"))));
    EXPECT_EQ(readRaw(file), "changed");
}

TEST_F(AuthoritativeFileTest, RollbackRestoresTheUnreadableBytesAndWithdrawsEvidence)
{
    // Mode 0644 is chosen so that the rollback has to restore the original mode; with 0600 a
    // forgotten mode would go unnoticed.
    writeRaw(file, "garbage", 0644);
    const auto repair = Persistence::prepareUnreadableSettingsRepair(
        file, [](const Bytes&) { return false; }, nullptr);
    // The original identity is accepted here, which also shows that the preparation left the file
    // itself unchanged.
    Persistence::writeAuthoritativeFile(bytesOf("replacement"), file, 0600, repair.originalIdentity, nullptr);

    // The last argument names the bytes the caller put in place; the rollback goes ahead only if
    // the file still holds them.
    Persistence::rollBackUnreadableSettingsRepair(file, repair, bytesOf("replacement"));
    EXPECT_EQ(readRaw(file), "garbage");
    EXPECT_EQ(modeOf(file), 0644);
    EXPECT_FALSE(fs::exists(repair.evidenceURL));
}

TEST_F(AuthoritativeFileTest, RollbackRefusesBytesItDidNotWrite)
{
    writeRaw(file, "garbage");
    const auto repair = Persistence::prepareUnreadableSettingsRepair(
        file, [](const Bytes&) { return false; }, nullptr);
    // Plays another writer: the file now holds "someone else", while the rollback below claims to
    // have written "ours".
    Persistence::writeAuthoritativeFile(bytesOf("someone else"), file, 0600, repair.originalIdentity,
                                        nullptr);
    EXPECT_EQ(
        kindThrownBy([&] { Persistence::rollBackUnreadableSettingsRepair(file, repair, bytesOf("ours")); }),
        Kind::rollbackFailed);
    EXPECT_EQ(readRaw(file), "someone else");
    EXPECT_TRUE(fs::exists(repair.evidenceURL)) << "the evidence is kept when the rollback fails";
}

} // namespace authoritative_file_test
