/*
 * Runs the seed custody functions against a Keychain and a data directory inside a temporary
 * folder. Each test plants Keychain items or private files, calls a read, store or delete
 * function, and checks both the answer and what is left behind. Reads can have side effects: the
 * first cached read moves an older copy of the seed into the active item. The cache and the
 * activity sink are process-wide, so the fixture resets or restores them around every test.
 */
#include "renterd/seed/RenterdWalletSeedCustody.h"
#include "core/TessellariumSeedPhraseWords.h"
#include "platform/base/AtomicFile.h"
#include "renterd/RenterdActivityLog.h"
#include "renterd/RenterdServiceError.h"
#include "renterd/supervisor/RenterdLaunchConfiguration.h"
#include "tests/support/RunSync.h"
#include "tests/support/TemporaryDirectory.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

namespace tess {
namespace {

// Twelve lower-case words with single blanks, so this text is its own normalised form and can be
// compared directly with what a migration returns.
const std::string kActiveSeed =
    "abandon ability able about above absent absorb abstract absurd abuse access accident";

// Builds one attribute set for two uses: with a value it is an item to add, without one it is a
// query that finds or removes that item.
KeychainAttributes item(std::string_view service, std::string_view account, bool dataProtection,
                        std::optional<std::string> value)
{
    KeychainAttributes attributes = {
        {std::string(kSecClass), std::string(kSecClassGenericPassword)},
        {std::string(kSecAttrService), std::string(service)},
        {std::string(kSecAttrAccount), std::string(account)},
    };
    // These attributes separate the active item from the legacy ones, which are added and looked
    // up without them.
    if (dataProtection) {
        attributes[std::string(kSecAttrSynchronizable)] = false;
        attributes[std::string(kSecUseDataProtectionKeychain)] = true;
        attributes[std::string(kSecAttrAccessGroup)] = std::string("group.io.quorvatel.Tessellarium");
    }
    // An empty string still counts as a value and stores zero bytes, which the damaged-item test
    // needs; only nullopt leaves the data out.
    if (value)
        attributes[std::string(kSecValueData)] = KeychainData(value->begin(), value->end());
    return attributes;
}

// Member order matters: root comes first because the Keychain and the paths below are built from
// it, and it is destroyed last.
class WalletSeedCustodyTest : public ::testing::Test {
protected:
    test::TemporaryDirectory root;
    Keychain keychain{root.path() / "Keychain"};
    // Names the same folder as the member above, so items planted through keychain are the ones
    // the custody functions work on, though they take no Keychain argument.
    Keychain::ScopedSharedFolder shared{root.path() / "Keychain"};
    std::filesystem::path dataDirectory = root.path() / "Renterd";
    RenterdLaunchConfiguration configuration =
        RenterdLaunchConfiguration::defaultConfiguration(dataDirectory);
    std::vector<std::string> log;
    RenterdActivitySink previousSink;

    void SetUp() override
    {
        // The cache outlives a test; without this, a seed loaded by an earlier test would answer
        // here.
        resetActiveWalletSeedCache();
        previousSink = setRenterdActivitySink(
            [this](const std::string& source, RenterdActivityKind, const std::string& message) {
                log.push_back(source + ": " + message);
            });
    }
    void TearDown() override
    {
        // The installed lambda holds this fixture's address, so it must be replaced before the
        // fixture is destroyed.
        setRenterdActivitySink(previousSink);
        resetActiveWalletSeedCache();
    }

    // Plants the item directly, without touching the cache. A failed ASSERT in this helper ends
    // the helper only, not the test that called it.
    void addActive(const std::string& value)
    {
        ASSERT_EQ(keychain.add(item(kWalletSeedKeychainService, kActiveWalletSeedAccount, true, value)), 0);
    }
    void addLegacy(std::string_view service, std::string_view account, const std::string& value,
                   bool needsConfirmation = false)
    {
        auto attributes = item(service, account, false, value);
        if (needsConfirmation)
            attributes[std::string(kSecAttrAccess)] = std::string(kSecAttrAccessConfirmationRequired);
        ASSERT_EQ(keychain.add(attributes), 0);
    }
    bool exists(std::string_view service, std::string_view account, bool dataProtection)
    {
        return keychain.copyMatching(item(service, account, dataProtection, std::nullopt), nullptr) == 0;
    }
    // Reads the stored item past the cache and with the lock held, so tests can tell what was
    // written from what is merely remembered.
    std::optional<std::string> activeItem()
    {
        std::lock_guard lock(walletSeedLock());
        return readActiveWalletSeedItem();
    }
};

TEST_F(WalletSeedCustodyTest, NormalizesWordsCaseAndWhitespace)
{
    EXPECT_EQ(splitSeedPhraseWords(" a\tb\n\nc "), (std::vector<std::string>{"a", "b", "c"}));
    // The no-break space U+00A0 and the carriage return separate words just as a plain blank does.
    EXPECT_EQ(normalizedSeedPhrase("  ABANDON\u00a0Ability\r\nable  "), "abandon ability able");
    EXPECT_EQ(normalizedSeedPhrase(" \n"), "");
}

TEST_F(WalletSeedCustodyTest, NoSeedAnywhereLoadsAnEmptyCacheAndCreatesPrivate)
{
    EXPECT_EQ(activeWalletSeedPhrase(configuration), std::nullopt);
    struct stat info {};
    ASSERT_EQ(::stat((dataDirectory / "Private").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);
    // The cache answers now, without the keychain: an item added behind its back is not seen.
    addActive(kActiveSeed);
    EXPECT_EQ(readCachedActiveWalletSeed(), std::nullopt);
    // This read goes to the Keychain each time, so it sees the item that the cached read missed.
    EXPECT_EQ(readActiveWalletSeedPhrase(), kActiveSeed);
}

TEST_F(WalletSeedCustodyTest, LegacyFileIsMovedIntoTheKeychainAndRemoved)
{
    ensureDataDirectoryPrivateFolder(dataDirectory);
    const auto file = dataDirectory / "Private" / std::string(kLegacyWalletSeedFileName);
    writeFileAtomically(file,
                        "  ABANDON  ability able about above absent absorb abstract absurd abuse access "
                        "ACCIDENT\n");
    EXPECT_EQ(activeWalletSeedPhrase(configuration), kActiveSeed);
    EXPECT_EQ(activeItem(), kActiveSeed);
    EXPECT_FALSE(std::filesystem::exists(file));
    // Comparing the whole list also proves that nothing else was logged.
    EXPECT_EQ(log, (std::vector<std::string>{"renterd: Migrated the active Tessellarium seed from its legacy "
                                             "private file into this Mac's Keychain."}));
}

TEST_F(WalletSeedCustodyTest, BlankLegacyFileStaysAndTheLegacyDaemonSecretIsUsed)
{
    ensureDataDirectoryPrivateFolder(dataDirectory);
    const auto file = dataDirectory / "Private" / std::string(kLegacyWalletSeedFileName);
    // A file of blanks holds no seed, so the search goes on to the daemon's old Keychain secret.
    writeFileAtomically(file, " \n");
    addLegacy(kLegacyRenterdKeychainService, kLegacyRenterdSeedAccount,
              "Abandon ABILITY able about above absent "
              "absorb abstract absurd abuse access accident");
    EXPECT_EQ(activeWalletSeedPhrase(configuration), kActiveSeed);
    EXPECT_TRUE(std::filesystem::exists(file));
    EXPECT_FALSE(exists(kLegacyRenterdKeychainService, kLegacyRenterdSeedAccount, false));
    EXPECT_EQ(activeItem(), kActiveSeed);
    EXPECT_TRUE(log.empty());
}

TEST_F(WalletSeedCustodyTest, LegacyActiveItemIsCopiedByteForByteVerifiedAndDeleted)
{
    // Capitals and a double blank would not survive normalising (it would give "legacy words
    // kept"), so equality proves that this route copies the text unchanged.
    const std::string legacy = "Legacy  Words Kept";
    addLegacy(kWalletSeedKeychainService, kLegacyActiveWalletSeedAccount, legacy);
    EXPECT_EQ(readCachedActiveWalletSeed(), legacy);
    EXPECT_EQ(activeItem(), legacy);
    EXPECT_FALSE(exists(kWalletSeedKeychainService, kLegacyActiveWalletSeedAccount, false));
    EXPECT_EQ(log, (std::vector<std::string>{"renterd: Migrated the active Tessellarium seed to the signed "
                                             "data-protection Keychain without changing the seed."}));
}

TEST_F(WalletSeedCustodyTest, LegacyActiveItemOfAnOlderSignatureIsRefusedAndKept)
{
    addLegacy(kWalletSeedKeychainService, kLegacyActiveWalletSeedAccount, kActiveSeed, true);
    try {
        readCachedActiveWalletSeed();
        FAIL() << "no refusal";
    } catch (const RenterdServiceError& error) {
        EXPECT_EQ(error.kind(), RenterdServiceError::Kind::persistedStateUnreadable);
        // rfind with position 0 tests for a prefix; the rest of the message is left open.
        EXPECT_EQ(std::string(error.what())
                      .rfind("The saved Tessellarium seed belongs to an older app signature", 0),
                  0u);
    }
    // The refusal must leave both sides alone: nothing written to the active item, and the old
    // item still there as the only copy.
    EXPECT_EQ(activeItem(), std::nullopt);
    EXPECT_TRUE(exists(kWalletSeedKeychainService, kLegacyActiveWalletSeedAccount, false));
}

TEST_F(WalletSeedCustodyTest, BothItemsPresentReturnsTheActiveOneAndStoreRemovesTheLegacy)
{
    addActive(kActiveSeed);
    addLegacy(kWalletSeedKeychainService, kLegacyActiveWalletSeedAccount, "other");
    EXPECT_EQ(readCachedActiveWalletSeed(), kActiveSeed);
    EXPECT_TRUE(exists(kWalletSeedKeychainService, kLegacyActiveWalletSeedAccount, false));
    // Storing must also renew the cache, which still holds kActiveSeed from the read above.
    storeActiveWalletSeed("new seed");
    EXPECT_FALSE(exists(kWalletSeedKeychainService, kLegacyActiveWalletSeedAccount, false));
    EXPECT_EQ(readCachedActiveWalletSeed(), "new seed");
}

TEST_F(WalletSeedCustodyTest, DamagedActiveItemsAreReportedNotReplaced)
{
    struct Case {
        std::string value;
        RenterdServiceError::Kind kind;
        std::string sentence;
    };
    // Two failures are kept apart: data that gives no text (no bytes, or bytes that are not UTF-8)
    // and readable text made only of blanks.
    const std::vector<Case> cases = {
        {"", RenterdServiceError::Kind::unreadableLegacyKeychainSecret,
         "Tessellarium could not read the old keychain value for active-wallet-seed-v2."},
        {"\xff\xfe", RenterdServiceError::Kind::unreadableLegacyKeychainSecret,
         "Tessellarium could not read the old keychain value for active-wallet-seed-v2."},
        {"   ", RenterdServiceError::Kind::persistedStateUnreadable,
         "The existing active Tessellarium seed was empty."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        // Clears the previous round's item so the add below succeeds; in the first round there is
        // nothing to remove.
        keychain.remove(item(kWalletSeedKeychainService, kActiveWalletSeedAccount, true, std::nullopt));
        addActive(c.value);
        try {
            readActiveWalletSeedPhrase();
            FAIL() << "no refusal";
        } catch (const RenterdServiceError& error) {
            EXPECT_EQ(error.kind(), c.kind);
            EXPECT_EQ(error.what(), c.sentence);
        }
    }
    // Read through the service, a seed of blanks is empty text rather than a failure.
    EXPECT_EQ(activeWalletSeedPhrase(configuration), "");
}

TEST_F(WalletSeedCustodyTest, DeleteAndArchivedStore)
{
    // Deleting when nothing is stored must not throw.
    deleteActiveWalletSeed();
    EXPECT_EQ(readCachedActiveWalletSeed(), std::nullopt);
    try {
        storeArchivedWalletSeed(" \t ");
        FAIL() << "no refusal";
    } catch (const RenterdServiceError& error) {
        EXPECT_EQ(error.kind(), RenterdServiceError::Kind::seedGenerationFailed);
        EXPECT_STREQ(error.what(), "The archived Tessellarium seed is empty.");
    }
    // The refused store must not have written anything.
    EXPECT_EQ(activeItem(), std::nullopt);
    storeArchivedWalletSeed(" ABANDON\nability ");
    EXPECT_EQ(activeItem(), "abandon ability");
    deleteActiveWalletSeed();
    EXPECT_EQ(activeItem(), std::nullopt);
    EXPECT_EQ(test::runSync(loadCachedActiveWalletSeed()), std::nullopt);
}

TEST_F(WalletSeedCustodyTest, PrivateTextFileIsTrimmedAndTightened)
{
    ensureDataDirectoryPrivateFolder(dataDirectory);
    const auto file = dataDirectory / "Private" / "secret.txt";
    // The wide mode 0644 is deliberate: reading the file is what narrows it to 0600.
    writeFileAtomically(file, "value\n", 0644);
    EXPECT_EQ(readPrivateTextFile("secret.txt", dataDirectory), "value");
    struct stat info {};
    ASSERT_EQ(::stat(file.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    EXPECT_EQ(readPrivateTextFile("missing.txt", dataDirectory), std::nullopt);
}

TEST_F(WalletSeedCustodyTest, PrivateTextFileThatIsNotUtf8IsRefused)
{
    ensureDataDirectoryPrivateFolder(dataDirectory);
    // 0xFF never occurs in UTF-8, 0xC3 opens a two-byte sequence that is not finished, and C0 AF
    // is an overlong spelling of "/". The last literal is split because "\xAFb" would be read as
    // one longer hex escape.
    const std::pair<const char*, std::string> cases[] = {
        {"stray byte", "pass\xFFword"},
        {"cut-off sequence", "password\xC3"},
        {"overlong slash", "a\xC0\xAF"
                           "b"},
    };
    for (const auto& [name, bytes] : cases) {
        const auto file = dataDirectory / "Private" / "secret.txt";
        writeFileAtomically(file, bytes, 0644);
        try {
            readPrivateTextFile("secret.txt", dataDirectory);
            ADD_FAILURE() << name << ": accepted";
        } catch (const std::filesystem::filesystem_error& error) {
            EXPECT_EQ(error.code(), std::errc::illegal_byte_sequence) << name;
        }
    }
    // Accented text is UTF-8 and reads as it is.
    writeFileAtomically(dataDirectory / "Private" / "secret.txt", "caf\xC3\xA9\n", 0600);
    EXPECT_EQ(readPrivateTextFile("secret.txt", dataDirectory), "caf\xC3\xA9");
}

} // namespace
} // namespace tess
