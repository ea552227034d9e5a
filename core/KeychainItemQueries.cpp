/*
 * Builds the attribute sets in layers: the four legacy attributes are the base, and the other two
 * queries each add to their own copy, so a change to the base reaches all three.
 */
#include "core/KeychainItemQueries.h"

#include "platform/base/Paths.h"

#include <memory>

namespace tess {

KeychainAttributes legacyKeychainItemQuery(std::string_view service, std::string_view account)
{
    return {
        {std::string(kSecClass), std::string(kSecClassGenericPassword)},
        {std::string(kSecAttrService), std::string(service)},
        {std::string(kSecAttrAccount), std::string(account)},
        // Stated, not left out: an item must never be matched or created as a synchronised one.
        {std::string(kSecAttrSynchronizable), false},
    };
}

KeychainAttributes keychainItemQuery(std::string_view service, std::string_view account)
{
    auto query = legacyKeychainItemQuery(service, account);
    // Without this the query would name an item of the legacy keychain instead.
    query.emplace(std::string(kSecUseDataProtectionKeychain), true);
    query.emplace(std::string(kSecAttrAccessGroup), std::string(paths::kAppGroupIdentifier));
    return query;
}

KeychainAttributes legacyKeychainReadQuery(std::string_view service, std::string_view account)
{
    auto query = legacyKeychainItemQuery(service, account);
    query.emplace(std::string(kSecReturnData), true);
    query.emplace(std::string(kSecMatchLimit), std::string(kSecMatchLimitOne));
    auto context = std::make_shared<LAContext>();
    // A read that would need the user's consent then fails instead of showing a prompt, so callers
    // must expect that failure.
    context->interactionNotAllowed = true;
    query.emplace(std::string(kSecUseAuthenticationContext), std::move(context));
    return query;
}

} // namespace tess
