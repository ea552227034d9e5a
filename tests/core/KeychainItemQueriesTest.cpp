/*
 * Checks the attribute sets that name a current and a legacy keychain item, and then uses them in
 * real keychain calls. The first test compares the sets alone and needs no keychain. The others
 * run in a fixture that points the keychain at a folder inside a temporary directory, plant a
 * legacy item there, and either carry it over to a current item or see its read refused.
 */
#include "core/KeychainItemQueries.h"

#include "tests/support/TemporaryDirectory.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace tess {
namespace {

namespace fs = std::filesystem;

const std::string kService = "io.quorvatel.Tessellarium.wallet-seed";

KeychainData bytes(std::string_view text)
{
    return KeychainData(text.begin(), text.end());
}

// Throws if the attribute is missing or holds another type, which fails the calling test instead
// of handing back an empty context.
std::shared_ptr<LAContext> contextOf(const KeychainAttributes& query)
{
    return std::get<std::shared_ptr<LAContext>>(query.at(std::string(kSecUseAuthenticationContext)));
}

TEST(KeychainItemQueries, NameTheItemWithExactlyTheirAttributes)
{
    // Whole sets are compared, so an attribute too many fails as well as one missing. The legacy
    // set below differs by having neither the data protection flag nor an access group; with
    // either added it would no longer be the same query.
    const KeychainAttributes current{
        {std::string(kSecClass), std::string(kSecClassGenericPassword)},
        {std::string(kSecAttrService), kService},
        {std::string(kSecAttrAccount), std::string("active-wallet-seed-v2")},
        {std::string(kSecAttrSynchronizable), false},
        {std::string(kSecUseDataProtectionKeychain), true},
        {std::string(kSecAttrAccessGroup), std::string("group.io.quorvatel.Tessellarium")},
    };
    EXPECT_EQ(keychainItemQuery(kService, "active-wallet-seed-v2"), current);
    EXPECT_EQ(keychainItemQuery(kService, "active-wallet-seed-v2"),
              keychainItemQuery(kService, "active-wallet-seed-v2"));

    const KeychainAttributes legacy{
        {std::string(kSecClass), std::string(kSecClassGenericPassword)},
        {std::string(kSecAttrService), kService},
        {std::string(kSecAttrAccount), std::string("active-wallet-seed-v1")},
        {std::string(kSecAttrSynchronizable), false},
    };
    EXPECT_EQ(legacyKeychainItemQuery(kService, "active-wallet-seed-v1"), legacy);

    auto read = legacyKeychainReadQuery(kService, "active-wallet-seed-v1");
    // Seven is the four naming attributes plus three that only a read carries. Those three are
    // checked one by one and then erased, and what remains must be the legacy query itself.
    EXPECT_EQ(read.size(), 7u);
    EXPECT_EQ(read.at(std::string(kSecReturnData)), KeychainValue(true));
    EXPECT_EQ(read.at(std::string(kSecMatchLimit)), KeychainValue(std::string(kSecMatchLimitOne)));
    auto context = contextOf(read);
    ASSERT_TRUE(context);
    EXPECT_TRUE(context->interactionNotAllowed);
    read.erase(std::string(kSecReturnData));
    read.erase(std::string(kSecMatchLimit));
    read.erase(std::string(kSecUseAuthenticationContext));
    EXPECT_EQ(read, legacy);
    // Shared pointers compare by address, and both contexts are alive during the comparison, so
    // equal addresses could only mean one shared object.
    EXPECT_NE(contextOf(legacyKeychainReadQuery(kService, "a")),
              contextOf(legacyKeychainReadQuery(kService, "a")))
        << "every read gets a context of its own";
}

class KeychainItemQueriesWithKeychain : public ::testing::Test {
protected:
    void SetUp() override
    {
        root = temporary.path();
        // From here until the scope is reset, the keychain calls of the test work in this folder.
        scope = std::make_unique<Keychain::ScopedSharedFolder>(root / "Keychain");
    }
    // The scope is ended while its folder still exists. The member order gives the same sequence
    // on destruction: the temporary directory is declared first and so goes last.
    void TearDown() override { scope.reset(); }
    test::TemporaryDirectory temporary;
    fs::path root;
    std::unique_ptr<Keychain::ScopedSharedFolder> scope;
};

TEST_F(KeychainItemQueriesWithKeychain, OwnersMigrateALegacyItemThroughTheseQueries)
{
    // The query that finds an item also serves to add it, once the value is put in.
    auto planted = legacyKeychainItemQuery(kService, "active-wallet-seed-v1");
    planted.emplace(std::string(kSecValueData), bytes("old seed"));
    ASSERT_EQ(SecItemAdd(planted), errSecSuccess);

    KeychainMatch legacyValue;
    ASSERT_EQ(SecItemCopyMatching(legacyKeychainReadQuery(kService, "active-wallet-seed-v1"), &legacyValue),
              errSecSuccess);
    // Fatal because the steps below dereference this data.
    ASSERT_EQ(legacyValue.data, bytes("old seed"));

    // Write of a current item: update, else add with its accessibility.
    auto current = keychainItemQuery(kService, "active-wallet-seed-v2");
    // Updating comes first, and "not found" is the answer that leads on to adding. It also shows
    // that the legacy item planted above is not matched by the current query.
    ASSERT_EQ(SecItemUpdate(current, {{std::string(kSecValueData), *legacyValue.data}}), errSecItemNotFound);
    auto added = current;
    // The accessibility goes into a copy, so that the query used for finding the item stays as it
    // was.
    added.emplace(std::string(kSecValueData), *legacyValue.data);
    added.emplace(std::string(kSecAttrAccessible),
                  std::string(kSecAttrAccessibleAfterFirstUnlockThisDeviceOnly));
    ASSERT_EQ(SecItemAdd(added), errSecSuccess);
    // The legacy item is deleted only after the current one was added, so the seed is stored at
    // least once at each point of the migration.
    ASSERT_EQ(SecItemDelete(legacyKeychainItemQuery(kService, "active-wallet-seed-v1")), errSecSuccess);

    auto readCurrent = current;
    readCurrent.emplace(std::string(kSecReturnData), true);
    readCurrent.emplace(std::string(kSecMatchLimit), std::string(kSecMatchLimitOne));
    // A fresh result object: the bytes checked below cannot be left over from the legacy read.
    KeychainMatch currentValue;
    ASSERT_EQ(SecItemCopyMatching(readCurrent, &currentValue), errSecSuccess);
    EXPECT_EQ(currentValue.data, bytes("old seed"));
    EXPECT_EQ(SecItemCopyMatching(legacyKeychainReadQuery(kService, "active-wallet-seed-v1"), &legacyValue),
              errSecItemNotFound);
    // Deleting again reports "not found", so an owner that repeats the migration has to expect
    // this status.
    EXPECT_EQ(SecItemDelete(legacyKeychainItemQuery(kService, "active-wallet-seed-v1")), errSecItemNotFound);
}

TEST_F(KeychainItemQueriesWithKeychain, LegacyReadThatWouldNeedTheUserFailsAtOnce)
{
    auto planted = legacyKeychainItemQuery(kService, "active-wallet-seed-v1");
    planted.emplace(std::string(kSecValueData), bytes("old seed"));
    // This item asks for the user's confirmation, while the context in the read query forbids
    // interaction. The read therefore ends with an error status and no data, where it would
    // otherwise have to wait for an answer.
    planted.emplace(std::string(kSecAttrAccess), std::string(kSecAttrAccessConfirmationRequired));
    ASSERT_EQ(SecItemAdd(planted), errSecSuccess);
    KeychainMatch match;
    EXPECT_EQ(SecItemCopyMatching(legacyKeychainReadQuery(kService, "active-wallet-seed-v1"), &match),
              errSecInteractionNotAllowed);
    EXPECT_FALSE(match.data.has_value());
}

} // namespace
} // namespace tess
