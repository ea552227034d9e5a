#pragma once

#include "platform/keychain/Keychain.h"

#include <string>
#include <string_view>

// The attribute sets through which the owners of the program's small secrets (the wallet seed, the
// account's device identity) name their keychain items, so that every read, write and delete names
// an item in exactly the same way. Each call builds a fresh dictionary; any thread.
namespace tess {

// An item of the data-protection keychain, shared through the app group and never synchronised:
// class, service, account, synchronizable false, data-protection keychain true, access group.
KeychainAttributes keychainItemQuery(std::string_view service, std::string_view account);

// An item that an older version left in the legacy keychain, for update or deletion: class, service,
// account, synchronizable false.
KeychainAttributes legacyKeychainItemQuery(std::string_view service, std::string_view account);

// Reading one legacy item without ever asking the user: the legacy attributes plus return data, match
// limit one and a new authentication context that does not allow interaction.
KeychainAttributes legacyKeychainReadQuery(std::string_view service, std::string_view account);

} // namespace tess
