// The harness's lock and authority, the authoritative reads and the nonce-bound codes of a Fresh
// Installation transaction, each over small folders of the test's own.

#include "core/BackupEngineError.h"
#include "engine/model/EngineJSON.h"
#include "platform/base/Crypto.h"
#include "recovery-lab/TessellariumFreshInstallationInheritedLock.h"
#include "recovery-lab/TessellariumFreshInstallationRecords.h"
#include "recovery-lab/TessellariumFreshInstallationTransaction.h"
#include "tests/support/FreshInstallationHarnessEnvironment.h"
#include "tests/support/TemporaryDirectory.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tess {
namespace {

namespace fs = std::filesystem;

// The mode given to open is cut down by the umask and ignored for a file that already exists, so
// fchmod sets it again. Without that, 0640 under a umask of 077 would become 0600 and the marker
// test would not get the group-readable file it needs.
void writeFile(const fs::path& file, const std::string& bytes, mode_t mode = 0600)
{
    // O_TRUNC lets a test write the same path again with shorter contents and find nothing of the
    // old bytes behind them.
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    // A failed ASSERT leaves only this helper, which must return void for it; the calling test
    // records the failure and runs on.
    ASSERT_GE(fd, 0) << file;
    ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    ::fchmod(fd, mode);
    ::close(fd);
}

// Turns the outcome of a call into one string, so that success and each kind of refusal are
// compared the same way. A BackupEngineError gives its bare message without the title of its
// stage; other standard exceptions give what().
template <class F> std::string messageOf(F&& call)
{
    try {
        call();
    } catch (const BackupEngineError& error) {
        return error.message();
    } catch (const std::exception& error) {
        return error.what();
    }
    // Stands for success: the tests compare with this exact text where a call must not throw.
    return "(no error)";
}

// A well-formed nonce: 64 lower-case hexadecimal digits. Further down, 63 digits or capital
// letters are refused.
const std::string kTransactionNonce(64, 'a');

// A lock as the harness would leave it: a folder with mode 0700 holding a pid and a suite file
// with mode 0600. By default the pid is this test's own process, which is certain to be live while
// the test runs.
struct LockFolder {
    test::TemporaryDirectory root;
    // Members are initialised in the order of their declaration, so root must stay above lock,
    // whose path is built from it.
    fs::path lock = root.path() / "lock";
    LockFolder(const std::string& pid = std::to_string(::getpid()) + "\n",
               const std::string& suite = "Fresh Installation\n")
    {
        ::mkdir(lock.c_str(), 0700);
        writeFile(lock / "pid", pid);
        writeFile(lock / "suite", suite);
    }
    // By default only the folder is read. With verify set, the environment must also describe the
    // same lock, so a caller that verifies has to pass the variables too.
    TessellariumFreshInstallationInheritedLockIdentity
    read(const FreshInstallationEnvironment& environment = {}, bool verify = false) const
    {
        return readCurrentInheritedLockIdentity(environment, verify, lock);
    }
};

TEST(FreshInstallationLock, ReadsThePidAndSuiteFilesExactly)
{
    struct Case {
        std::string pid;
        std::string expected; // empty: read
    };
    const std::string live = std::to_string(::getpid());
    // One line feed may follow the digits. An empty file, a second line feed or a carriage return
    // breaks the one-line rule; a sign, a leading zero or 2147483648, one more than the largest
    // signed 32-bit value, breaks the number rule. The last two cases mark the size limit: 4096
    // bytes are still read and then fail as a number, while 4097 are refused as a file.
    const Case cases[] = {
        {live, ""},
        {live + "\n", ""},
        {live + "\n\n", "The inherited Fresh Installation owner PID is not one exact line."},
        {live + "\r\n", "The inherited Fresh Installation owner PID is not one exact line."},
        {"", "The inherited Fresh Installation owner PID is not one exact line."},
        {"+" + live, "The inherited Fresh Installation lock bytes are malformed."},
        {"-" + live, "The inherited Fresh Installation lock bytes are malformed."},
        {"0" + live, "The inherited Fresh Installation lock bytes are malformed."},
        {"2147483648", "The inherited Fresh Installation lock bytes are malformed."},
        // The largest signed 32-bit value passes the number rule; no process has it.
        {"2147483647", "The inherited Fresh Installation lock owner is not live."},
        {std::string(4096, '1'), "The inherited Fresh Installation lock bytes are malformed."},
        {std::string(4097, '1'), "An inherited Fresh Installation lock file is unsafe."},
    };
    for (const auto& c : cases) {
        // Each case gets a folder of its own, with the default suite file, so that the pid bytes
        // are the one thing that differs.
        LockFolder folder(c.pid);
        if (c.expected.empty()) {
            const auto identity = folder.read();
            EXPECT_EQ(identity.ownerProcessID, ::getpid());
            EXPECT_EQ(identity.directory.mode, "0700");
            // The identity keeps the raw bytes beside the parsed number, line feed included: a
            // file holding "42" and a line feed gives "34320a", and without the line feed "3432".
            EXPECT_EQ(identity.processIDFile.bytesHex, crypto::lowerHex(crypto::bytesOf(c.pid)));
        } else {
            // The label is cut to 20 characters, as two of the cases hold thousands of digits.
            EXPECT_EQ(messageOf([&] { folder.read(); }), c.expected) << c.pid.substr(0, 20);
        }
    }
}

TEST(FreshInstallationLock, LinksAreNeverFollowed)
{
    LockFolder folder;
    const fs::path link = folder.root.path() / "link";
    fs::create_directory_symlink(folder.lock, link);
    // The link leads to a lock that reads correctly by its own path, so the refusal can come only
    // from the link.
    EXPECT_EQ(messageOf([&] { readCurrentInheritedLockIdentity({}, false, link); }),
              "The inherited Fresh Installation lock is not one directory.");
    // The old file has to go first, since create_symlink does not replace an existing name.
    fs::remove(folder.lock / "pid");
    fs::create_symlink(folder.lock / "suite", folder.lock / "pid");
    // The message shows that the link itself was refused. Had it been followed, the suite's text
    // would have been read as a pid and failed the number rule instead.
    EXPECT_EQ(messageOf([&] { folder.read(); }), "An inherited Fresh Installation lock file is unsafe.");
}

TEST(FreshInstallationLock, TheEnvironmentMustNameTheLockExactly)
{
    LockFolder folder;
    const auto identity = folder.read();
    const auto environment = inheritedLockEnvironment(identity);
    // Pins the number of variables the lock is described by; a variable added to or dropped from
    // inheritedLockEnvironment has to be counted here as well.
    EXPECT_EQ(environment.size(), 20u);
    // The round trip: variables made from an identity verify against the same folder and give an
    // equal identity back.
    EXPECT_EQ(folder.read(environment, true), identity);
    struct Case {
        std::string variable;
        std::optional<std::string> value; // none: left out
        std::string expected;
    };
    // The parent-lock flag and the owner pid are judged first, as an incomplete environment. A
    // variable of the lock's identity that is missing or differs counts as a changed one. Values
    // are compared as text, so an inode 42 written as "042" is refused although the number is the
    // same.
    const Case cases[] = {
        {"TESSELLARIUM_FRESH_INSTALL_PARENT_LOCK", "yes",
         "The Fresh Installation parent-lock environment is incomplete."},
        {"TESSELLARIUM_RUNTIME_LOCK_OWNER_PID", "0" + std::to_string(::getpid()),
         "The Fresh Installation parent-lock environment is incomplete."},
        {"TESSELLARIUM_FRESH_INSTALL_LOCK_SUITE_BYTES_HEX", std::nullopt,
         "The inherited Fresh Installation lock environment changed."},
        {"TESSELLARIUM_FRESH_INSTALL_LOCK_DIR_INO", "0" + std::to_string(identity.directory.inode),
         "The inherited Fresh Installation lock environment changed."},
    };
    for (const auto& c : cases) {
        // Every case starts from a copy of the full environment, so that one case's change does
        // not reach the next.
        auto changed = environment;
        if (c.value)
            changed[c.variable] = *c.value;
        else
            changed.erase(c.variable);
        EXPECT_EQ(messageOf([&] { folder.read(changed, true); }), c.expected) << c.variable;
    }
}

// The base that the tests below alter one field at a time. The capability test also depends on its
// values: it asks with kTransactionNonce and generation 7.
TessellariumFreshInstallationOwnerMutationFreezeAuthority
validAuthority(const TessellariumFreshInstallationInheritedLockIdentity& lock)
{
    TessellariumFreshInstallationOwnerMutationFreezeAuthority authority;
    authority.version = 1;
    // The authority holds a commitment derived from the nonce, not the nonce; a caller proves
    // itself by presenting the nonce that leads to the same commitment.
    authority.transactionCommitmentSHA256 = freshInstallationTransactionCommitment(kTransactionNonce);
    authority.expectedConfirmedRecoveryGeneration = 7;
    // Digests filled with one digit are enough here, because validation looks at their shape of 64
    // lower-case hexadecimal digits and has no archives to compare them with.
    authority.baselineArchiveInventoryHMACSHA256 = std::string(64, 'b');
    authority.fundedSeedIdentityHMACSHA256 = std::string(64, 'c');
    authority.inheritedLockIdentity = lock;
    return authority;
}

TEST(FreshInstallationAuthority, OnlyTheShapeAGenuineHarnessWritesIsValid)
{
    LockFolder folder;
    const auto lock = folder.read();
    EXPECT_NO_THROW(validateOwnerMutationFreezeAuthority(validAuthority(lock)));
    using Change = std::function<void(TessellariumFreshInstallationOwnerMutationFreezeAuthority&)>;
    // Each change breaks one rule: the version, a generation above zero, lower-case digests, 0700
    // for the folder, 0600 for its files, and an owner pid that agrees with the recorded bytes of
    // the pid file. Adding one to the pid leaves those bytes as they were, so the two no longer
    // match.
    const Change changes[] = {
        [](auto& a) { a.version = 2; },
        [](auto& a) { a.expectedConfirmedRecoveryGeneration = 0; },
        [](auto& a) { a.fundedSeedIdentityHMACSHA256[3] = 'C'; },
        [](auto& a) { a.inheritedLockIdentity.directory.mode = "0755"; },
        [](auto& a) { a.inheritedLockIdentity.processIDFile.mode = "0644"; },
        [](auto& a) { a.inheritedLockIdentity.ownerProcessID += 1; },
        // A suite file without its line feed reads, but a genuine harness never records it.
        [](auto& a) {
            a.inheritedLockIdentity.suiteFile.bytesHex =
                crypto::lowerHex(crypto::bytesOf("Fresh Installation"));
        },
    };
    for (const auto& change : changes) {
        auto authority = validAuthority(lock);
        change(authority);
        EXPECT_EQ(messageOf([&] { validateOwnerMutationFreezeAuthority(authority); }),
                  "The persisted Fresh Installation owner-freeze authority is malformed.");
    }
}

TEST(FreshInstallationAuthority, TheStrictReaderRefusesUnknownFieldsAndVersions)
{
    LockFolder folder;
    auto json = nlohmann::json::parse(encodeFreshInstallationRecord(validAuthority(folder.read())));
    // The span only borrows the bytes of text. That holds because messageOf runs the call at once,
    // while text still exists.
    const auto decode = [](const nlohmann::json& value) {
        const std::string text = value.dump();
        return messageOf([&] {
            decodeOwnerMutationFreezeAuthority(
                std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
        });
    };
    EXPECT_EQ(decode(json), "(no error)");
    auto extra = json;
    // The names go in as zeta, alpha but are expected as alpha, zeta: nlohmann::json keeps the
    // keys of an object sorted, so the order of insertion is lost.
    extra["zeta"] = 1;
    extra["alpha"] = 2;
    EXPECT_EQ(decode(extra),
              "The Fresh Installation owner mutation freeze authority contained unknown authority "
              "fields: alpha, zeta.");
    // Built from extra, so it has the unknown fields as well as the wrong version. The version
    // message must win: the fields of another version cannot be judged by the rules of this one.
    auto newer = extra;
    newer["version"] = 2;
    EXPECT_EQ(decode(newer),
              "The Fresh Installation owner mutation freeze authority version is not supported.");
    // Nested objects are just as strict, and the message names the object that held the unknown
    // field.
    auto nested = json;
    nested["inheritedLockIdentity"]["directory"]["note"] = "x";
    EXPECT_EQ(decode(nested),
              "The Fresh Installation directory lock identity contained unknown authority fields: note.");
    // A value of the wrong type is reported like a missing one, not as a JSON type error.
    auto textual = json;
    textual["inheritedLockIdentity"] = "lock";
    EXPECT_EQ(decode(textual), "The owner mutation freeze lock identity was missing.");
    auto noSuite = json;
    noSuite["inheritedLockIdentity"].erase("suiteFile");
    EXPECT_EQ(decode(noSuite), "The suiteFile lock identity was missing.");
    EXPECT_EQ(decode(nlohmann::json::array()),
              "The persisted Fresh Installation authority was not one JSON object.");

    // The marker must be the owner's alone, and is refused before it is decoded.
    const fs::path marker = folder.root.path() / "marker.json";
    // The contents are valid here, so the group's read bit is the only fault.
    writeFile(marker, json.dump(), 0640);
    EXPECT_EQ(messageOf([&] { readOwnerMutationFreezeAuthority(marker); }),
              "The persisted owner-freeze authority is not owner-only.");
    // Now the mode is right and the version supported, but the other fields are absent. The file
    // reader answers with one general message instead of the decoder's detail.
    writeFile(marker, "{\"version\":1}", 0600);
    EXPECT_EQ(messageOf([&] { readOwnerMutationFreezeAuthority(marker); }),
              "The persisted owner-freeze authority is unreadable.");
}

TEST(FreshInstallationFiles, AuthoritativeReadsAreBoundedAndNeverFollowLinks)
{
    test::TemporaryDirectory root;
    const fs::path exact = root.path() / "exact";
    // The bound is inclusive: a file of exactly kAuthoritativeFileBound bytes is read whole, and
    // one byte more is refused below.
    writeFile(exact, std::string(kAuthoritativeFileBound, 'x'));
    EXPECT_EQ(readAuthoritativeRecoveryLabFile(exact, kAuthoritativeFileBound).bytes.size(),
              kAuthoritativeFileBound);
    writeFile(exact, std::string(kAuthoritativeFileBound + 1, 'x'));
    EXPECT_EQ(messageOf([&] { readAuthoritativeRecoveryLabFile(exact, kAuthoritativeFileBound); }),
              "An authoritative Recovery Lab file was not one bounded regular file.");
    fs::create_symlink(exact, root.path() / "link");
    EXPECT_EQ(
        messageOf([&] { readAuthoritativeRecoveryLabFile(root.path() / "link", kAuthoritativeFileBound); }),
        "An authoritative Recovery Lab file was not one bounded regular file.");
    // A missing file keeps its filesystem_error, so a caller can tell absence from a file that was
    // refused.
    EXPECT_THROW(readAuthoritativeRecoveryLabFile(root.path() / "missing", 10), fs::filesystem_error);
    EXPECT_FALSE(inspectTransactionOwnedPath(root.path() / "missing"));
    // exact is a regular file, so a path below it fails with "not a directory". That is an error,
    // while the plain missing name above gives an empty result.
    EXPECT_EQ(messageOf([&] { inspectTransactionOwnedPath(exact / "below"); }),
              "A transaction-owned filesystem object could not be inspected safely.");
    fs::create_directory(root.path() / "folder");
    // The target is a folder that has just been synced without complaint, which leaves the link as
    // the only reason for the refusal.
    fs::create_directory_symlink(root.path() / "folder", root.path() / "folderLink");
    EXPECT_NO_THROW(fsyncTransactionDirectory(root.path() / "folder", "Recovery Lab transaction"));
    EXPECT_EQ(
        messageOf([&] { fsyncTransactionDirectory(root.path() / "folderLink", "Recovery Lab transaction"); }),
        "The transaction directory could not be opened without following links.");
}

TEST(FreshInstallationFiles, ListsEntriesInByteOrderAndRefusesNamesThatAreNotUTF8)
{
    test::TemporaryDirectory root;
    // Created out of order. In byte order the space (0x20) comes before "b" (0x62), so "a b"
    // precedes "ab", and "a" comes before both as their prefix.
    for (const char* name : {"b", "ab", "a", "a b"})
        writeFile(root.path() / name, "");
    // The descriptor is only lent to the listing. It is used for two listings, so a call must
    // leave it open and the next must start again from the first entry.
    const int fd = ::open(root.path().c_str(), O_RDONLY | O_DIRECTORY);
    EXPECT_EQ(listArchiveDirectoryEntriesExactly(fd), (std::vector<std::string>{"a", "a b", "ab", "b"}));
    // The byte 0xff occurs nowhere in valid UTF-8. One such name fails the whole listing instead
    // of being skipped, since a skipped entry would go unauthenticated.
    writeFile(root.path() / "\xff", "");
    EXPECT_EQ(messageOf([&] { listArchiveDirectoryEntriesExactly(fd); }),
              "An archive path was not valid UTF-8 and could not be authenticated.");
    ::close(fd);
}

// A valid intent in the phase fundedArchiveActivated, with neither a work folder nor a rollback
// archive. The staging path does not enter into it; the cases that need a work folder set one
// themselves.
TessellariumFreshInstallationArchiveTransactionIntent intentIn(const fs::path& archives,
                                                               const fs::path& staging)
{
    TessellariumFreshInstallationArchiveTransactionIntent intent;
    intent.version = 1;
    intent.createdAt = std::chrono::system_clock::time_point(std::chrono::seconds(1'800'000'000));
    // Equal times are allowed; an update one second before the creation is not.
    intent.updatedAt = intent.createdAt;
    intent.phase = TessellariumFreshInstallationArchiveTransactionIntentPhase::fundedArchiveActivated;
    intent.transactionCommitmentSHA256 = freshInstallationTransactionCommitment(kTransactionNonce);
    intent.expectedConfirmedRecoveryGeneration = 2;
    intent.baselineArchiveInventoryHMACSHA256 = std::string(64, 'b');
    intent.fundedSeedIdentityHMACSHA256 = std::string(64, 'c');
    intent.fundedArchivePath = (archives / "2027-01-15-101010").string();
    // This is no real authentication code, yet the intent passes validation, so
    // validateFreshInstallationIntent judges shape only and the code has to be checked separately.
    intent.receiptAuthenticationHMACSHA256 = std::string(64, 'd');
    (void)staging;
    return intent;
}

TEST(FreshInstallationRecords, AnIntentMustFitItsPhase)
{
    using Phase = TessellariumFreshInstallationArchiveTransactionIntentPhase;
    // The test creates nothing under these two paths; the cases turn on how the paths in the
    // intent relate to them.
    const fs::path archives = "/home/o/Tessellarium/RecoveryLabArchives";
    const fs::path staging = "/home/o/Tessellarium/.FreshInstallationArchiveStaging";
    using Change = std::function<void(TessellariumFreshInstallationArchiveTransactionIntent&)>;
    const auto work = [&](auto& i) { i.workDirectoryPath = (staging / "fundedArchive-building-x").string(); };
    // Device, inode and owner belong together. The case with half an identity sets only the first
    // two and is refused.
    const auto identity = [](auto& i) {
        i.workDirectoryDeviceID = 1;
        i.workDirectoryInode = 2;
        i.workDirectoryOwnerUserID = 3;
    };
    struct Case {
        const char* what;
        Change change;
        bool valid;
    };
    // An activated phase has no work folder. While preparing, the folder may be named before its
    // identity is known, but a retiring intent needs that identity to recognise the archive it
    // moves. A rollback archive must differ from the funded one and lie directly in the archive
    // folder, so archives/x/y is refused.
    const Case cases[] = {
        {"activated as written", [](auto&) {}, true},
        {"activated naming a work folder", work, false},
        {"preparing without identity",
         [&](auto& i) {
             i.phase = Phase::preparingFundedArchive;
             work(i);
         },
         true},
        {"preparing with half an identity",
         [&](auto& i) {
             i.phase = Phase::preparingFundedArchive;
             work(i);
             i.workDirectoryDeviceID = 1;
             i.workDirectoryInode = 2;
         },
         false},
        {"retiring without identity",
         [&](auto& i) {
             i.phase = Phase::retiringFundedArchive;
             work(i);
         },
         false},
        {"retiring with identity",
         [&](auto& i) {
             i.phase = Phase::retiringFundedArchive;
             work(i);
             identity(i);
         },
         true},
        {"rollback equal to funded",
         [](auto& i) {
             i.phase = Phase::rollbackArchiveActivated;
             i.rollbackArchivePath = i.fundedArchivePath;
         },
         false},
        {"rollback in a subfolder",
         [&](auto& i) {
             i.phase = Phase::rollbackArchiveActivated;
             i.rollbackArchivePath = (archives / "x" / "y").string();
         },
         false},
        {"updated before created", [](auto& i) { i.updatedAt = i.createdAt - std::chrono::seconds(1); },
         false},
        {"upper-case digest", [](auto& i) { i.baselineArchiveInventoryHMACSHA256[0] = 'B'; }, false},
    };
    for (const auto& c : cases) {
        auto intent = intentIn(archives, staging);
        c.change(intent);
        const auto message = messageOf([&] { validateFreshInstallationIntent(intent, archives, staging); });
        // All invalid cases share one message, so c.what is needed to see which of them failed.
        EXPECT_EQ(message,
                  c.valid ? "(no error)" : "The persisted Fresh Installation staging intent was invalid.")
            << c.what;
    }
}

TEST(FreshInstallationRecords, CodesBindWholeSecondsAndTheNonce)
{
    const auto intent = intentIn("/a/RecoveryLabArchives", "/a/.FreshInstallationArchiveStaging");
    const auto code = [](std::string_view nonce, const auto& value) {
        return freshInstallationHMACHex(nonce, [&] { return intentAuthenticationMessage(value); });
    };
    auto fraction = intent;
    // The time 1800000000.9 must count as 1800000000. Rounding to the nearest second would give
    // 1800000001 and another code, as the next variant shows.
    fraction.createdAt += std::chrono::milliseconds(900);
    auto second = intent;
    second.createdAt += std::chrono::seconds(1);
    EXPECT_EQ(code(kTransactionNonce, intent).size(), 64u);
    EXPECT_EQ(code(kTransactionNonce, fraction), code(kTransactionNonce, intent));
    EXPECT_NE(code(kTransactionNonce, second), code(kTransactionNonce, intent));
    EXPECT_NE(code(std::string(64, 'b'), intent), code(kTransactionNonce, intent));
    // A malformed nonce gives an empty string here, not an exception, so callers must not take an
    // empty result for a code. archiveInventoryHMAC below throws instead.
    EXPECT_EQ(code(std::string(63, 'a'), intent), "");
    EXPECT_EQ(code(std::string(64, 'A'), intent), "");
    // Having no seed has a code of its own, so a seedless state can be told from a funded one.
    EXPECT_NE(freshInstallationSeedIdentityHMAC(kTransactionNonce, std::nullopt),
              freshInstallationSeedIdentityHMAC(kTransactionNonce, std::string("abandon ability")));
    EXPECT_EQ(messageOf([] { archiveInventoryHMAC({}, std::string(63, 'a')); }),
              "The owner-only Fresh Installation transaction nonce was invalid.");
    // Order does not matter to the inventory; no archives gives the label alone.
    const FreshInstallationInventoryEntry a{"/x/a", {std::string(64, '1'), 2, 3}};
    const FreshInstallationInventoryEntry b{"/x/b", {std::string(64, '2'), 4, 5}};
    EXPECT_EQ(archiveInventoryHMAC({a, b}, kTransactionNonce), archiveInventoryHMAC({b, a}, kTransactionNonce));
    EXPECT_NE(archiveInventoryHMAC({}, kTransactionNonce), archiveInventoryHMAC({a}, kTransactionNonce));
}

TEST(FreshInstallationTree, TheTreeCodeSeesNamesModesBytesAndLinksButNotTimes)
{
    test::TemporaryDirectory root;
    const fs::path archive = root.path() / "archive";
    fs::create_directories(archive / "sub");
    writeFile(archive / "sub" / "file", "bytes");
    fs::create_symlink("/etc", archive / "link");
    const auto base = archiveTreeHMAC(archive, kTransactionNonce, true, false);
    // The four entries are the archive folder itself, sub, sub/file and link. The link counts as
    // one entry and nothing below /etc is visited.
    EXPECT_EQ(base.entryCount, 4);
    // Only the five bytes of the file count; the text of the link's target adds nothing.
    EXPECT_EQ(base.logicalBytes, 5u);
    // The receipt at the top is left out when asked; committing it durably needs one.
    writeFile(archive / kFreshInstallationReceiptFileName, "{}");
    // The whole result is compared, so the receipt must be missing from the counts as well as from
    // the code.
    EXPECT_EQ(archiveTreeHMAC(archive, kTransactionNonce, true, false), base);
    EXPECT_NE(archiveTreeHMAC(archive, kTransactionNonce, false, false).hmacSHA256, base.hmacSHA256);
    // Asking for a durable commit changes what is synced, not the result.
    EXPECT_EQ(archiveTreeHMAC(archive, kTransactionNonce, true, true), base);
    fs::remove(archive / kFreshInstallationReceiptFileName);
    EXPECT_EQ(messageOf([&] { archiveTreeHMAC(archive, kTransactionNonce, true, true); }),
              "The archive receipt was not one regular file.");
    // Another nonce: the same counts, an unrelated code.
    const auto other = archiveTreeHMAC(archive, std::string(64, 'b'), true, false);
    EXPECT_EQ(other.entryCount, base.entryCount);
    EXPECT_NE(other.hmacSHA256, base.hmacSHA256);
    // A time alone changes nothing; a mode or a byte does.
    const timespec times[2] = {{1, 0}, {2, 0}};
    ::utimensat(AT_FDCWD, (archive / "sub" / "file").c_str(), times, 0);
    EXPECT_EQ(archiveTreeHMAC(archive, kTransactionNonce, true, false), base);
    ::chmod((archive / "sub" / "file").c_str(), 0640);
    EXPECT_NE(archiveTreeHMAC(archive, kTransactionNonce, true, false).hmacSHA256, base.hmacSHA256);
    ::chmod((archive / "sub" / "file").c_str(), 0600);
    // The new text is also five bytes long, so the size cannot give the change away; the contents
    // must be part of the code. The mode was set back to 0600 first, so that only this byte
    // differs.
    writeFile(archive / "sub" / "file", "bytez");
    EXPECT_NE(archiveTreeHMAC(archive, kTransactionNonce, true, false).hmacSHA256, base.hmacSHA256);
    // Opening a pipe to read it would normally wait for a writer, so an unsupported object has to
    // be recognised by its type before it is opened.
    ASSERT_EQ(::mkfifo((archive / "pipe").c_str(), 0600), 0);
    EXPECT_EQ(messageOf([&] { archiveTreeHMAC(archive, kTransactionNonce, true, false); }),
              "An archive tree contained an unsupported filesystem object.");
}

TEST(FreshInstallationCapability, EachFactIsCheckedInTurn)
{
    LockFolder folder;
    const auto lock = folder.read();
    const fs::path marker = folder.root.path() / ".FreshInstallationOwnerMutationFreeze.json";
    writeFile(marker, encodeFreshInstallationRecord(validAuthority(lock)));
    bool suspended = true;
    bool frozen = true;
    auto environment = inheritedLockEnvironment(lock);
    TessellariumFreshInstallationCapabilityFacts facts;
    // These callables capture by reference, so the assignments further down reach the same facts.
    // lockDirectory is a plain value and has to be assigned again whenever the lock changes.
    facts.automaticSchedulingSuspended = [&] { return suspended; };
    facts.freezeIsActive = [&] { return frozen; };
    facts.markerPath = [&] { return marker; };
    facts.environment = [&] { return environment; };
    facts.lockDirectory = folder.lock;
    const auto check = [&](const std::string& nonce, std::int64_t generation) {
        return messageOf([&] { verifyFreshInstallationCapability(facts, nonce, generation); });
    };
    EXPECT_EQ(check(kTransactionNonce, 7), "(no error)");
    EXPECT_TRUE(ownerFreezeAuthorityMatchesInheritedLock(facts, marker));
    // A malformed nonce or a generation of zero gets the same answer as a freeze that is not
    // active, so the message does not tell which of them it was.
    EXPECT_EQ(check(std::string(64, 'A'), 7), "The exact transaction-bound owner freeze is not active.");
    EXPECT_EQ(check(kTransactionNonce, 0), "The exact transaction-bound owner freeze is not active.");
    EXPECT_EQ(check(kTransactionNonce, 8),
              "The destructive Fresh mutation did not match the frozen recovery generation.");
    // Well formed, but its last digit differs, so it leads to another commitment than the one in
    // the marker.
    EXPECT_EQ(check(std::string(63, 'a') + "b", 7),
              "The Fresh Installation owner-freeze capability did not match.");
    suspended = false;
    EXPECT_EQ(check(kTransactionNonce, 7), "The exact transaction-bound owner freeze is not active.");
    suspended = true;
    // A harness under another lock: its environment and files agree with each other, not with the marker.
    LockFolder another;
    // Folder and environment are switched together. With only one of them changed, the check of
    // the environment against the files would refuse first and the comparison with the marker
    // would not be reached.
    facts.lockDirectory = another.lock;
    environment = inheritedLockEnvironment(another.read());
    EXPECT_EQ(check(kTransactionNonce, 7), "The inherited Fresh Installation lock object identity changed.");
    // The same mismatch is a plain false here, where the capability check throws.
    EXPECT_FALSE(ownerFreezeAuthorityMatchesInheritedLock(facts, marker));
    // The first lock is put back before the marker is removed, so that the missing marker is the
    // only fault left.
    facts.lockDirectory = folder.lock;
    environment = inheritedLockEnvironment(lock);
    fs::remove(marker);
    EXPECT_EQ(check(kTransactionNonce, 7), "The persisted transaction-bound owner-freeze authority is missing.");
    // The marker is still missing, yet the message is now the freeze's: the freeze is checked
    // before the marker is read.
    frozen = false;
    EXPECT_EQ(check(kTransactionNonce, 7), "The exact transaction-bound owner freeze is not active.");
}

} // namespace
} // namespace tess
