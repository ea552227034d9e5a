/*
 * Checks how the daemon's API password is found, made, stored and guarded, and how a connection
 * snapshot containing it is written. The password tests start from an empty temporary folder and
 * ask mainly through localAPIPassword, whose second argument selects the strict read used under
 * the freeze. With it false, a missing password is filled from a legacy keychain item or newly
 * made, and loose permissions are tightened; with it true, anything not already in order is
 * refused and left as it was. Contents and permission bits are read back from disk after the
 * calls, so side effects are checked as well as returned text.
 */
#include "renterd/client/RenterdAPIPassword.h"
#include "platform/base/AtomicFile.h"
#include "platform/base/TextPattern.h"
#include "platform/keychain/Keychain.h"
#include "renterd/RenterdServiceError.h"
#include "renterd/seed/RenterdWalletSeedCustody.h"
#include "renterd/supervisor/RenterdConnectionSnapshot.h"
#include "renterd/supervisor/RenterdLaunchConfiguration.h"
#include "tests/renterd/RenterdErrorProbes.h"
#include "tests/support/FileModes.h"
#include "tests/support/TemporaryDirectory.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

namespace tess {
namespace {

using test::modeOf;
using test::refusalOf;

// Members are built in the order declared, so root must stay first: the keychain folder and both
// paths derive from it. The two keychain members name the same folder, which is how an item added
// through one is found by code that is handed no keychain.
class APIPasswordTest : public ::testing::Test {
protected:
    test::TemporaryDirectory root;
    Keychain keychain{root.path() / "Keychain"};
    Keychain::ScopedSharedFolder shared{root.path() / "Keychain"};
    std::filesystem::path dataDirectory = root.path() / "Renterd";
    RenterdLaunchConfiguration configuration =
        RenterdLaunchConfiguration::defaultConfiguration(dataDirectory);
    std::filesystem::path file = dataDirectory / "Private" / std::string(kRenterdAPIPasswordFileName);

    // Without a value the attributes serve as a search; with one they describe an item to add.
    // Sharing class, service and account between the two is what makes the search find the item
    // added.
    KeychainAttributes legacyItem(std::optional<std::string> value = std::nullopt)
    {
        KeychainAttributes attributes = {
            {std::string(kSecClass), std::string(kSecClassGenericPassword)},
            {std::string(kSecAttrService), std::string(kLegacyRenterdKeychainService)},
            {std::string(kSecAttrAccount), std::string(kLegacyRenterdAPIPasswordAccount)},
        };
        if (value)
            attributes[std::string(kSecValueData)] = KeychainData(value->begin(), value->end());
        return attributes;
    }
    // The private folder has to exist before the file can be written into it. Taking the mode as
    // an argument lets a test start from permissions that are too open.
    void writePassword(const std::string& text, unsigned mode)
    {
        ensureDataDirectoryPrivateFolder(dataDirectory);
        writeFileAtomically(file, text, mode);
    }
};

TEST_F(APIPasswordTest, CreatedOnceOwnerOnlyAndThenReused)
{
    const auto password = localAPIPassword(configuration, false);
    EXPECT_TRUE(TextPattern("[0-9A-F]{32}").matches(password));
    // Without hyphens, 8 + 4 digits come before the version digit, hence index 12.
    EXPECT_EQ(password[12], '4'); // a version 4 UUID's digits
    EXPECT_EQ(modeOf(file), 0600u);
    EXPECT_EQ(modeOf(dataDirectory / "Private"), 0700u);
    EXPECT_EQ(localAPIPassword(configuration, false), password);
    // Two fresh passwords differ, so the equal answers above can only come from reuse of the
    // stored one.
    EXPECT_NE(makeRenterdAPIPassword(), makeRenterdAPIPassword());
}

// The places a data directory's password is found at are worked out once, but every ask still looks at
// the folder and the file: asks that alternate between two data directories each get their own
// password, and a private folder opened up between asks is owner-only again after the next.
TEST_F(APIPasswordTest, EachDataDirectoryKeepsItsOwnPasswordAndFolderCheck)
{
    const auto otherDirectory = root.path() / "Other Renterd";
    const auto other = RenterdLaunchConfiguration::defaultConfiguration(otherDirectory);
    writePassword("FIRST", 0600);
    // Nothing was written for this directory, so the ask makes a new password there instead of
    // answering with the one just written for the first.
    const auto second = localAPIPassword(other, false);
    EXPECT_NE(second, "FIRST");
    for (int round = 0; round < 2; ++round) {
        // The folder is opened to 0777 in both rounds; the second round would fail if the check
        // ran only on a directory's first ask.
        std::filesystem::permissions(dataDirectory / "Private", std::filesystem::perms::all);
        EXPECT_EQ(localAPIPassword(configuration, false), "FIRST");
        EXPECT_EQ(modeOf(dataDirectory / "Private"), 0700u);
        EXPECT_EQ(localAPIPassword(other, false), second);
    }
    writePassword("CHANGED", 0600);
    EXPECT_EQ(localAPIPassword(configuration, false), "CHANGED");
}

// Asks between changes answer from memory; each kind of change is seen by the very next ask, even one
// that leaves the file's name, size and inode as they were within the same tick of the clock.
TEST_F(APIPasswordTest, EveryChangeToTheFileOrItsFolderIsSeenByTheNextAsk)
{
    // Opening without truncation and writing at offset 0 keeps the inode, and both texts are 14
    // bytes long, so the size stays too. That is the hardest change to notice from the file's
    // metadata.
    const auto writeInPlace = [this](const std::string& text) {
        const int fd = ::open(file.c_str(), O_WRONLY);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::pwrite(fd, text.data(), text.size(), 0), static_cast<ssize_t>(text.size()));
        ::close(fd);
    };
    writePassword("FIRST-PASSWORD", 0600);
    ASSERT_EQ(localAPIPassword(configuration, false), "FIRST-PASSWORD");
    // The repeated ask makes sure a remembered answer exists before the file is changed underneath
    // it.
    ASSERT_EQ(localAPIPassword(configuration, false), "FIRST-PASSWORD");

    writeInPlace("OTHER-PASSWORD");
    EXPECT_EQ(localAPIPassword(configuration, false), "OTHER-PASSWORD");

    // This sets 0440. The expected 0600 therefore means both that the group bit is taken away and
    // that the owner's write bit comes back.
    std::filesystem::permissions(file, std::filesystem::perms::owner_read | std::filesystem::perms::group_read);
    EXPECT_EQ(localAPIPassword(configuration, false), "OTHER-PASSWORD");
    EXPECT_EQ(modeOf(file), 0600u);

    std::filesystem::permissions(dataDirectory / "Private", std::filesystem::perms::all);
    EXPECT_EQ(localAPIPassword(configuration, false), "OTHER-PASSWORD");
    EXPECT_EQ(modeOf(dataDirectory / "Private"), 0700u);

    // With file and folder both gone the remembered password must not be given out again; a new
    // one is made, stored and then reused.
    std::filesystem::remove_all(dataDirectory / "Private");
    const auto made = localAPIPassword(configuration, false);
    EXPECT_EQ(made.size(), 32u);
    EXPECT_EQ(readWholeFile(file), made);
    EXPECT_EQ(modeOf(dataDirectory / "Private"), 0700u);
    EXPECT_EQ(localAPIPassword(configuration, false), made);
}

TEST_F(APIPasswordTest, StoredFileIsTrimmedAndTightenedOutsideTheFreeze)
{
    writePassword("SECRET\n", 0644);
    EXPECT_EQ(localAPIPassword(configuration, false), "SECRET");
    EXPECT_EQ(modeOf(file), 0600u);
    // A file holding only whitespace counts as having no password, so it is overwritten with a new
    // one of 32 digits.
    writePassword(" \n", 0600);
    const auto replacement = localAPIPassword(configuration, false);
    EXPECT_EQ(replacement.size(), 32u);
    EXPECT_EQ(readWholeFile(file), replacement);
}

TEST_F(APIPasswordTest, LegacyItemIsMovedIntoTheFileAndDeleted)
{
    // The trailing space must survive into both the answer and the file: the legacy value is moved
    // unchanged, unlike the newline trimmed from a stored file.
    ASSERT_EQ(keychain.add(legacyItem("Legacy Password ")), 0);
    EXPECT_EQ(localAPIPassword(configuration, false), "Legacy Password ");
    EXPECT_EQ(readWholeFile(file), "Legacy Password ");
    EXPECT_EQ(keychain.copyMatching(legacyItem(), nullptr), errSecItemNotFound);
}

TEST_F(APIPasswordTest, UnreadableFileNeverFallsBackToTheLegacyItem)
{
    ASSERT_EQ(keychain.add(legacyItem("Legacy")), 0);
    // A folder where the file belongs makes the read fail; the legacy item is left alone.
    std::filesystem::create_directories(dataDirectory / "Private" / std::string(kRenterdAPIPasswordFileName));
    EXPECT_ANY_THROW(localAPIPassword(configuration, false));
    // The legacy item must still be there because a failed read is not the same as a missing file;
    // treating it as missing would move the item and delete it.
    EXPECT_EQ(keychain.copyMatching(legacyItem(), nullptr), errSecSuccess);
}

TEST_F(APIPasswordTest, StrictReadUnderTheFreeze)
{
    EXPECT_EQ(refusalOf([&] { localAPIPassword(configuration, true); }),
              "The existing Ziz3 Oreve API password was unavailable.");
    // The refusal must leave no trace: not even the data directory is created.
    EXPECT_FALSE(std::filesystem::exists(dataDirectory));

    struct Case {
        std::string contents;
        unsigned mode;
        // Holds either the expected password or the expected error text; the loop below puts both
        // kinds of result into one string to compare.
        const char* outcome;
    };
    // Trimming still applies under the freeze, but one extra read bit for group (0640) or for
    // everyone (0644) is enough to refuse. The bytes ff and fe can never occur in UTF-8.
    const std::vector<Case> cases = {
        {"PASSWORD\n", 0600, "PASSWORD"},
        {"PASSWORD", 0644, "The existing Ziz3 Oreve secret was not one owner-only regular file."},
        {"PASSWORD", 0640, "The existing Ziz3 Oreve secret was not one owner-only regular file."},
        {"\xff\xfe", 0600, "The existing Ziz3 Oreve secret was not valid UTF-8."},
        {"  ", 0600, "The existing Ziz3 Oreve API password was unavailable."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.outcome);
        writePassword(c.contents, c.mode);
        std::string outcome;
        try {
            outcome = localAPIPassword(configuration, true);
        } catch (const RenterdServiceError& error) {
            outcome = error.what();
        }
        EXPECT_EQ(outcome, c.outcome);
        // The mode must be the one written, so the strict read refuses loose permissions without
        // repairing them.
        EXPECT_EQ(modeOf(file), c.mode);
    }
    std::filesystem::remove(file);
    // The link's target does not exist, yet the refusal is about the kind of file and not about a
    // missing password, so the link itself is judged instead of being followed.
    std::filesystem::create_symlink(root.path() / "elsewhere", file);
    EXPECT_EQ(refusalOf([&] { existingAPIPassword(configuration); }),
              "The existing Ziz3 Oreve secret was not one owner-only regular file.");
}

TEST(ConnectionSnapshotTest, WritesOwnerOnlyWithLoopbackAddressAndReplacesLinks)
{
    test::TemporaryDirectory root;
    const auto warpRoot = root.path() / "Zira";
    auto configuration = RenterdLaunchConfiguration::defaultConfiguration(root.path() / "Renterd");
    configuration.httpAddress = "localhost:9990";
    // The extra 700 ms must vanish: the snapshot stores whole seconds, so the text ends in
    // 00:00:00Z and decodes to the plain second.
    const auto date = std::chrono::system_clock::from_time_t(1735689600) + std::chrono::milliseconds(700);
    const auto file = warpRoot / std::string(kWarpConnectionSnapshotFileName);

    std::filesystem::create_directories(warpRoot);
    writeFileAtomically(root.path() / "target", "other");
    // A link waits where the snapshot goes. Its target must still read "other" afterwards, which
    // shows that the link is replaced and not written through.
    std::filesystem::create_symlink(root.path() / "target", file);

    writeWarpConnectionSnapshot(configuration, "PW", date, warpRoot);
    EXPECT_EQ(modeOf(file), 0600u);
    EXPECT_EQ(modeOf(warpRoot), 0700u);
    EXPECT_EQ(readWholeFile(root.path() / "target"), "other");
    const auto text = readWholeFile(file);
    // The whole text is compared, so key order, two-space indentation and the missing final
    // newline are all fixed here, as is localhost turning into 127.0.0.1.
    EXPECT_EQ(text, "{\n  \"apiPassword\": \"PW\",\n  \"httpAddress\": \"127.0.0.1:9990\",\n  \"updatedAt\": "
                    "\"2025-01-01T00:00:00Z\"\n}");
    const auto decoded = decodeWarpConnectionSnapshot(text);
    EXPECT_EQ(decoded, (TessellariumWarpRenterdConnectionSnapshot{
                           "127.0.0.1:9990", "PW", std::chrono::system_clock::from_time_t(1735689600)}));

    // Only the time differs from the first write, so a changed text proves that the existing
    // snapshot is written anew.
    writeWarpConnectionSnapshot(configuration, "PW", date + std::chrono::seconds(5), warpRoot);
    EXPECT_NE(readWholeFile(file), text);
    EXPECT_EQ(decodeWarpConnectionSnapshot(readWholeFile(file)).apiPassword, "PW");
}

} // namespace
} // namespace tess
