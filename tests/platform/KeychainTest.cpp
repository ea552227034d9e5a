/*
 * Drives a Keychain kept in a folder on disk and checks three things together: the status a call
 * returns, the data it hands back and the files it leaves. The helpers build attribute maps for
 * two kinds of item, current and legacy, and derive changed copies of them, so a case can differ
 * from a working query in one attribute. The fixture supplies paths inside a temporary directory,
 * and most tests build their own Keychain on its folder. The last test instead goes through the
 * SecItem functions, which reach the process-wide shared keychain while a scope object points it
 * at the test's folder.
 */
#include "platform/keychain/Keychain.h"

#include "tests/support/FileModes.h"
#include "tests/support/TemporaryDirectory.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <sys/stat.h>
#include <thread>

namespace tess {
namespace {

namespace fs = std::filesystem;
using test::modeOf;

// Takes the characters without a terminating null, so bytes("v") is one byte and can be compared
// directly with the data of a match.
KeychainData bytes(std::string_view text)
{
    return KeychainData(text.begin(), text.end());
}

// Holds only what identifies the item, no kSecValueData: the same map then serves as the query for
// copyMatching, update and remove, and add gets the data through with().
KeychainAttributes currentItem(const std::string& service, const std::string& account)
{
    return {{std::string(kSecClass), std::string(kSecClassGenericPassword)},
            {std::string(kSecAttrService), service},
            {std::string(kSecAttrAccount), account},
            {std::string(kSecAttrSynchronizable), false},
            {std::string(kSecUseDataProtectionKeychain), true},
            {std::string(kSecAttrAccessGroup), std::string("group.io.quorvatel.Tessellarium")}};
}

// Leaving out the data protection flag and the access group is what makes an item a legacy one,
// filed under "Legacy" instead of "DataProtection".
KeychainAttributes legacyItem(const std::string& service, const std::string& account)
{
    return {{std::string(kSecClass), std::string(kSecClassGenericPassword)},
            {std::string(kSecAttrService), service},
            {std::string(kSecAttrAccount), account},
            {std::string(kSecAttrSynchronizable), false}};
}

// Takes the map by value, so the caller's copy stays as it was and a test can go on using `item`
// after deriving variants from it.
KeychainAttributes with(KeychainAttributes attributes, std::string_view key, KeychainValue value)
{
    // Must replace a value already present: plain insert would keep the old one, and a case such
    // as the service set to `true` would silently query the unchanged item.
    attributes.insert_or_assign(std::string(key), std::move(value));
    return attributes;
}

// Asks for the data as well as the status. One is the match limit the keychain accepts; "all" is
// refused with errSecParam.
KeychainAttributes readQuery(KeychainAttributes query)
{
    query = with(std::move(query), kSecReturnData, true);
    return with(std::move(query), kSecMatchLimit, std::string(kSecMatchLimitOne));
}

class KeychainTest : public ::testing::Test {
protected:
    // Only names the folder and does not create it, so a Keychain has to cope with a missing
    // folder on lookup and make it on the first add.
    void SetUp() override
    {
        root = temporary.path();
        folder = root / "group" / "Keychain";
    }

    // The iterator throws if the store's folder does not exist, so call this after an add to that
    // store. The order of the files is unspecified; callers use front() only where the store holds
    // a single item.
    std::vector<fs::path> itemFiles(std::string_view store) const
    {
        std::vector<fs::path> files;
        for (const auto& entry : fs::directory_iterator(folder / store))
            if (entry.path().extension() == ".item")
                files.push_back(entry.path());
        return files;
    }

    test::TemporaryDirectory temporary;
    fs::path root;
    fs::path folder;
};

TEST_F(KeychainTest, ItemLifecycleReportsTheStatusesOwnersRelyOn)
{
    Keychain keychain(folder);
    auto item = currentItem("io.quorvatel.Tessellarium.wallet-seed", "active-wallet-seed-v2");
    KeychainMatch match;

    // Nothing has been stored yet, and that must read as a missing item, not as an I/O failure.
    EXPECT_EQ(keychain.copyMatching(readQuery(item), &match), errSecItemNotFound);
    EXPECT_EQ(keychain.update(item, {{std::string(kSecValueData), bytes("x")}}), errSecItemNotFound);
    EXPECT_EQ(keychain.remove(item), errSecItemNotFound);

    auto added = with(item, kSecValueData, bytes("first secret"));
    added = with(added, kSecAttrAccessible, std::string(kSecAttrAccessibleAfterFirstUnlockThisDeviceOnly));
    EXPECT_EQ(keychain.add(added), errSecSuccess);
    // Identity alone decides what a duplicate is: the data differs and no accessibility is given,
    // yet the add is refused, and the read below still finds the first secret.
    EXPECT_EQ(keychain.add(with(item, kSecValueData, bytes("second"))), errSecDuplicateItem);

    ASSERT_EQ(keychain.copyMatching(readQuery(item), &match), errSecSuccess);
    EXPECT_EQ(match.data, bytes("first secret"));

    // Without asking for data, a match only says the item exists.
    KeychainMatch existence;
    EXPECT_EQ(keychain.copyMatching(item, &existence), errSecSuccess);
    EXPECT_FALSE(existence.data.has_value());

    // The first map selects the item and the second holds only what changes; the new value
    // replaces the old one whole.
    EXPECT_EQ(keychain.update(item, {{std::string(kSecValueData), bytes("replaced")}}), errSecSuccess);
    ASSERT_EQ(keychain.copyMatching(readQuery(item), &match), errSecSuccess);
    EXPECT_EQ(match.data, bytes("replaced"));

    EXPECT_EQ(keychain.remove(item), errSecSuccess);
    EXPECT_EQ(keychain.remove(item), errSecItemNotFound);
    EXPECT_EQ(keychain.copyMatching(readQuery(item), &match), errSecItemNotFound);
}

TEST_F(KeychainTest, ItemsAreKeyedByStoreAccessGroupServiceAndAccount)
{
    Keychain keychain(folder);
    auto base = currentItem("service", "account");
    ASSERT_EQ(keychain.add(with(base, kSecValueData, bytes("current"))), errSecSuccess);

    struct Case {
        const char* name;
        KeychainAttributes query;
    };
    // Apart from the legacy item, which has neither flag nor group, these differ from `base` in
    // one part of the key.
    const Case others[] = {
        {"legacy store", legacyItem("service", "account")},
        {"other access group", with(base, kSecAttrAccessGroup, std::string("group.other"))},
        {"other service", currentItem("service2", "account")},
        {"other account", currentItem("service", "account2")},
        {"account differing in case", currentItem("service", "Account")},
    };
    for (const auto& other : others) {
        KeychainMatch match;
        // Looked up before it is added: the stored `base` must not answer for a near miss.
        EXPECT_EQ(keychain.copyMatching(readQuery(other.query), &match), errSecItemNotFound) << other.name;
        // The case's own name is the stored value, so the read that follows shows which item
        // answered.
        ASSERT_EQ(keychain.add(with(other.query, kSecValueData, bytes(other.name))), errSecSuccess)
            << other.name;
        ASSERT_EQ(keychain.copyMatching(readQuery(other.query), &match), errSecSuccess) << other.name;
        EXPECT_EQ(match.data, bytes(other.name)) << other.name;
    }
    KeychainMatch match;
    // Five more items now sit beside `base`; its old value shows that none of those adds overwrote
    // it.
    ASSERT_EQ(keychain.copyMatching(readQuery(base), &match), errSecSuccess);
    EXPECT_EQ(match.data, bytes("current"));

    // The app group is the access group of a current item that names none.
    auto withoutGroup = base;
    withoutGroup.erase(std::string(kSecAttrAccessGroup));
    ASSERT_EQ(keychain.copyMatching(readQuery(withoutGroup), &match), errSecSuccess);
    EXPECT_EQ(match.data, bytes("current"));
}

TEST_F(KeychainTest, MalformedQueriesAreRefused)
{
    Keychain keychain(folder);
    auto item = currentItem("service", "account");
    // The item really exists, so a refusal below comes from the altered query and not from an
    // empty keychain.
    ASSERT_EQ(keychain.add(with(item, kSecValueData, bytes("v"))), errSecSuccess);

    auto withoutAccount = item;
    withoutAccount.erase(std::string(kSecAttrAccount));
    struct Case {
        const char* name;
        KeychainAttributes query;
        OSStatus expected;
    };
    // A malformed query gives errSecParam, while asking for a synchronizable item is well formed
    // and simply matches nothing.
    const Case cases[] = {
        {"no account", withoutAccount, errSecParam},
        {"other class", with(item, kSecClass, std::string("internetPassword")), errSecParam},
        {"service of the wrong type", with(item, kSecAttrService, true), errSecParam},
        {"unknown attribute", with(item, "colour", std::string("blue")), errSecParam},
        {"match limit other than one", with(item, kSecMatchLimit, std::string("all")), errSecParam},
        {"synchronizable items never exist here", with(item, kSecAttrSynchronizable, true),
         errSecItemNotFound},
    };
    for (const auto& c : cases) {
        KeychainMatch match;
        EXPECT_EQ(keychain.copyMatching(c.query, &match), c.expected) << c.name;
    }
    EXPECT_EQ(keychain.add(with(currentItem("s", "a"), kSecAttrSynchronizable, true)), errSecParam);
    EXPECT_EQ(keychain.add(with(currentItem("s", "a"), kSecReturnData, true)), errSecParam);
    // The account is part of the key, so an update cannot be used to rename an item.
    EXPECT_EQ(keychain.update(item, {{std::string(kSecAttrAccount), std::string("renamed")}}), errSecParam);
    // Refused although the value equals the stored one: data is not accepted as a search criterion
    // for deletion.
    EXPECT_EQ(keychain.remove(with(item, kSecValueData, bytes("v"))), errSecParam);
}

TEST_F(KeychainTest, FoldersAreOwnerOnlyAndItemFilesAre0600WhateverTheUmask)
{
    // With a umask of 0 the system masks no permission bits, so the modes checked below are those
    // the keychain itself set. The umask belongs to the whole process, hence the old value is kept
    // and put back after the writes.
    mode_t previous = ::umask(0);
    fs::create_directories(folder);
    fs::permissions(folder, fs::perms::all); // a folder left too open is tightened on use
    Keychain keychain(folder);
    ASSERT_EQ(keychain.add(with(currentItem("s", "a"), kSecValueData, bytes("v"))), errSecSuccess);
    ASSERT_EQ(keychain.add(with(legacyItem("s", "a"), kSecValueData, bytes("v"))), errSecSuccess);
    // An update writes the item again, so the rewritten file has to come out as 0600 too.
    ASSERT_EQ(keychain.update(currentItem("s", "a"), {{std::string(kSecValueData), bytes("w")}}),
              errSecSuccess);
    ::umask(previous);

    EXPECT_EQ(modeOf(folder), 0700u);
    for (const char* store : {"DataProtection", "Legacy"}) {
        EXPECT_EQ(modeOf(folder / store), 0700u) << store;
        // One file, even in the store that had an add and an update: the update replaced the file.
        // Its name is 64 digest characters plus the 5 of ".item".
        auto files = itemFiles(store);
        ASSERT_EQ(files.size(), 1u) << store;
        EXPECT_EQ(modeOf(files.front()), 0600u) << store;
        // Item files are named by digest, never by the service or account text.
        EXPECT_EQ(files.front().filename().string().size(), 64u + 5u);
    }
    // No temporary file is left behind by the atomic writes.
    for (const auto& entry : fs::directory_iterator(folder / "DataProtection"))
        EXPECT_NE(entry.path().extension(), ".tmp") << entry.path();
}

TEST_F(KeychainTest, LinksAreNeverFollowed)
{
    Keychain keychain(folder);
    auto item = currentItem("s", "a");
    ASSERT_EQ(keychain.add(with(item, kSecValueData, bytes("v"))), errSecSuccess);
    // The file name is a digest, so the test finds it by listing the store.
    auto file = itemFiles("DataProtection").front();
    auto elsewhere = root / "elsewhere";
    std::ofstream(elsewhere) << "outside";
    // The real file has to go first, as create_symlink fails on a name that exists.
    fs::remove(file);
    fs::create_symlink(elsewhere, file);

    KeychainMatch match;
    // A link in the item's place is an error of its own, not a missing item.
    EXPECT_EQ(keychain.copyMatching(readQuery(item), &match), errSecIO);
    EXPECT_EQ(keychain.update(item, {{std::string(kSecValueData), bytes("w")}}), errSecIO);
    std::string content;
    std::getline(std::ifstream(elsewhere), content);
    EXPECT_EQ(content, "outside");

    // A store folder replaced by a link makes the keychain unavailable rather than used through it.
    auto legacyTarget = root / "legacy-target";
    fs::create_directories(legacyTarget);
    // Possible because only a current item was added so far, so "Legacy" does not exist yet.
    fs::create_directory_symlink(legacyTarget, folder / "Legacy");
    EXPECT_EQ(keychain.add(with(legacyItem("s", "a"), kSecValueData, bytes("v"))), errSecNotAvailable);
    EXPECT_TRUE(fs::is_empty(legacyTarget));
}

TEST_F(KeychainTest, DamagedItemFileReadsAsDecodeFailure)
{
    Keychain keychain(folder);
    auto item = currentItem("s", "a");
    ASSERT_EQ(keychain.add(with(item, kSecValueData, bytes("v"))), errSecSuccess);
    // The temporary stream is flushed and closed at the end of this statement, before the keychain
    // reads the file.
    std::ofstream(itemFiles("DataProtection").front(), std::ios::trunc) << "{not json";
    KeychainMatch match;
    EXPECT_EQ(keychain.copyMatching(readQuery(item), &match), errSecDecode);
    // Deleting a damaged item still works, so its owner can start over.
    EXPECT_EQ(keychain.remove(item), errSecSuccess);
}

TEST_F(KeychainTest, LegacyItemNeedingConfirmationIsNeverReadSilently)
{
    Keychain keychain(folder);
    auto item = legacyItem("io.quorvatel.Tessellarium.wallet-seed", "active-wallet-seed-v1");
    // Kept without the access list, so the same item can be added again further down as the
    // unprotected counterpart.
    auto planted = with(item, kSecValueData, bytes("old seed"));
    ASSERT_EQ(keychain.add(with(planted, kSecAttrAccess, std::string(kSecAttrAccessConfirmationRequired))),
              errSecSuccess);

    auto context = std::make_shared<LAContext>();
    context->interactionNotAllowed = true;
    KeychainMatch match;
    // The two refusals differ: a context that forbids interaction gives
    // errSecInteractionNotAllowed, no context gives errSecAuthFailed. Neither may hand out data.
    EXPECT_EQ(keychain.copyMatching(with(readQuery(item), kSecUseAuthenticationContext, context), &match),
              errSecInteractionNotAllowed);
    EXPECT_FALSE(match.data.has_value());
    EXPECT_EQ(keychain.copyMatching(readQuery(item), &match), errSecAuthFailed);
    EXPECT_FALSE(match.data.has_value());
    EXPECT_EQ(keychain.update(item, {{std::string(kSecValueData), bytes("new")}}), errSecAuthFailed);
    // Confirmation guards reading and changing the secret; learning that the item exists and
    // deleting it do not need it.
    EXPECT_EQ(keychain.copyMatching(item, &match), errSecSuccess);
    EXPECT_EQ(keychain.remove(item), errSecSuccess);

    // An item without that access list reads normally, context or not.
    ASSERT_EQ(keychain.add(planted), errSecSuccess);
    EXPECT_EQ(keychain.copyMatching(with(readQuery(item), kSecUseAuthenticationContext, context), &match),
              errSecSuccess);
    EXPECT_EQ(match.data, bytes("old seed"));

    // Only legacy items can carry it.
    EXPECT_EQ(keychain.add(with(with(currentItem("s", "a"), kSecValueData, bytes("v")), kSecAttrAccess,
                                std::string(kSecAttrAccessConfirmationRequired))),
              errSecParam);
}

TEST_F(KeychainTest, ConcurrentAddsOfOneItemLetExactlyOneWin)
{
    Keychain keychain(folder);
    auto item = currentItem("io.quorvatel.Tessellarium.account-device", "device-identity-v3");
    constexpr int kWriters = 8;
    std::atomic<int> successes = 0;
    std::atomic<int> duplicates = 0;
    std::vector<std::thread> writers;
    // `i` is captured by value because the loop changes it while the threads run; the rest is
    // captured by reference and outlives them, since they are joined below.
    for (int i = 0; i < kWriters; ++i)
        writers.emplace_back([&, i] {
            auto status = keychain.add(with(item, kSecValueData, bytes("writer " + std::to_string(i))));
            (status == errSecSuccess ? successes : duplicates)++;
            // The counter above files any failure under duplicates, so this check makes sure that
            // it was that status.
            EXPECT_TRUE(status == errSecSuccess || status == errSecDuplicateItem) << status;
        });
    for (auto& writer : writers)
        writer.join();
    // Of 8 writers, 1 succeeds and 7 find a duplicate; the single item file shows that the losers
    // stored nothing beside it.
    EXPECT_EQ(successes.load(), 1);
    EXPECT_EQ(duplicates.load(), kWriters - 1);
    EXPECT_EQ(itemFiles("DataProtection").size(), 1u);
}

TEST_F(KeychainTest, SystemCallsUseTheSharedFolderATestNames)
{
    auto item = currentItem("s", "a");
    {
        // Redirects the shared keychain for as long as it lives, which is why the calls sit in a
        // block of their own.
        Keychain::ScopedSharedFolder scope(folder);
        EXPECT_EQ(Keychain::shared().folder(), folder);
        ASSERT_EQ(SecItemAdd(with(item, kSecValueData, bytes("v"))), errSecSuccess);
        KeychainMatch match;
        ASSERT_EQ(SecItemCopyMatching(readQuery(item), &match), errSecSuccess);
        EXPECT_EQ(match.data, bytes("v"));
        EXPECT_EQ(SecItemUpdate(item, {{std::string(kSecValueData), bytes("w")}}), errSecSuccess);
        EXPECT_EQ(SecItemDelete(item), errSecSuccess);
        EXPECT_EQ(SecItemDelete(item), errSecItemNotFound);
    }
    // The scope has ended. Both paths end in "Keychain", so only the comparison of the whole paths
    // tells the usual folder from the test's. No item is touched there.
    EXPECT_NE(Keychain::shared().folder(), folder);
    EXPECT_EQ(Keychain::shared().folder().filename(), "Keychain");
}

} // namespace
} // namespace tess
