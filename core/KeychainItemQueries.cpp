#include "core/KeychainItemQueries.h"

#include "platform/Paths.h"

#include <memory>

namespace tess {

KeychainAttributes legacyKeychainItemQuery(const std::string& service, const std::string& account)
{
    return {
        {std::string(kSecClass), std::string(kSecClassGenericPassword)},
        {std::string(kSecAttrService), service},
        {std::string(kSecAttrAccount), account},
        // Stated, not left out: an item must never be matched or created as a synchronised one.
        {std::string(kSecAttrSynchronizable), false},
    };
}

KeychainAttributes keychainItemQuery(const std::string& service, const std::string& account)
{
    auto query = legacyKeychainItemQuery(service, account);
    query.emplace(std::string(kSecUseDataProtectionKeychain), true);
    query.emplace(std::string(kSecAttrAccessGroup), std::string(paths::kAppGroupIdentifier));
    return query;
}

KeychainAttributes legacyKeychainReadQuery(const std::string& service, const std::string& account)
{
    auto query = legacyKeychainItemQuery(service, account);
    query.emplace(std::string(kSecReturnData), true);
    query.emplace(std::string(kSecMatchLimit), std::string(kSecMatchLimitOne));
    auto context = std::make_shared<LAContext>();
    context->interactionNotAllowed = true;
    query.emplace(std::string(kSecUseAuthenticationContext), std::move(context));
    return query;
}

} // namespace tess
