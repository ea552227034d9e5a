#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

// Our stand-in for the system keychain: generic-password items with the attribute dictionaries,
// calls and status codes the program's owners of secrets already speak. Items live as owner-only
// files under the private app-group folder; nothing here ever logs an item's value.
namespace tess {

using OSStatus = std::int32_t;

inline constexpr OSStatus errSecSuccess = 0;
inline constexpr OSStatus errSecIO = -36;
inline constexpr OSStatus errSecParam = -50;
inline constexpr OSStatus errSecNotAvailable = -25291;
inline constexpr OSStatus errSecAuthFailed = -25293;
inline constexpr OSStatus errSecDuplicateItem = -25299;
inline constexpr OSStatus errSecItemNotFound = -25300;
inline constexpr OSStatus errSecInteractionNotAllowed = -25308;
inline constexpr OSStatus errSecDecode = -26275;

// A local-authentication context. With interaction not allowed, a read of an item that would need
// the user's confirmation fails at once instead of asking.
struct LAContext {
    bool interactionNotAllowed = false;
};

// Attribute keys.
inline constexpr std::string_view kSecClass = "class";
inline constexpr std::string_view kSecAttrService = "service";
inline constexpr std::string_view kSecAttrAccount = "account";
inline constexpr std::string_view kSecAttrSynchronizable = "synchronizable";
inline constexpr std::string_view kSecUseDataProtectionKeychain = "useDataProtectionKeychain";
inline constexpr std::string_view kSecAttrAccessGroup = "accessGroup";
inline constexpr std::string_view kSecAttrAccessible = "accessible";
inline constexpr std::string_view kSecReturnData = "returnData";
inline constexpr std::string_view kSecMatchLimit = "matchLimit";
inline constexpr std::string_view kSecValueData = "valueData";
inline constexpr std::string_view kSecUseAuthenticationContext = "authenticationContext";
// Legacy items only: kSecAttrAccessConfirmationRequired marks an item whose access list does not
// name this program, so that reading it needs the user's confirmation. Older versions signed
// differently leave such items behind.
inline constexpr std::string_view kSecAttrAccess = "access";

// Attribute values.
inline constexpr std::string_view kSecClassGenericPassword = "genericPassword";
inline constexpr std::string_view kSecMatchLimitOne = "matchLimitOne";
inline constexpr std::string_view kSecAttrAccessibleAfterFirstUnlockThisDeviceOnly =
    "afterFirstUnlockThisDeviceOnly";
inline constexpr std::string_view kSecAttrAccessConfirmationRequired = "confirmationRequired";

using KeychainData = std::vector<std::uint8_t>;
using KeychainValue = std::variant<bool, std::string, KeychainData, std::shared_ptr<LAContext>>;
using KeychainAttributes = std::map<std::string, KeychainValue, std::less<>>;

// A result of a copy-matching call: the item's data when the query asked for it.
struct KeychainMatch {
    std::optional<KeychainData> data;
    bool operator==(const KeychainMatch&) const = default;
};

// One keychain, kept in a folder with two stores: "DataProtection" for the current items (keyed by
// access group, service and account) and "Legacy" for items older versions left in the file-based
// keychain (keyed by service and account). A query with kSecUseDataProtectionKeychain true addresses
// the first, any other query the second. Safe to use from any thread and from several processes at
// once: every call holds an exclusive lock on its store for its whole duration.
class Keychain {
public:
    // folder: where both stores live; created owner-only (0700) on first use.
    explicit Keychain(std::filesystem::path folder);

    // The program's keychain: <app-group container>/Keychain, or the folder a ScopedSharedFolder names.
    static Keychain shared();

    // Points shared() at another folder for as long as it lives (tests of the secrets' owners).
    class ScopedSharedFolder {
    public:
        explicit ScopedSharedFolder(std::filesystem::path folder);
        ~ScopedSharedFolder();
        ScopedSharedFolder(const ScopedSharedFolder&) = delete;
        ScopedSharedFolder& operator=(const ScopedSharedFolder&) = delete;

    private:
        std::optional<std::filesystem::path> previous_;
    };

    const std::filesystem::path& folder() const { return folder_; }

    // attributes: class, service, account, optional access group, synchronizable false, value data,
    // accessibility. errSecDuplicateItem when the item exists.
    OSStatus add(const KeychainAttributes& attributes) const;
    // query names one item; with kSecReturnData true the result carries its data.
    OSStatus copyMatching(const KeychainAttributes& query, KeychainMatch* result) const;
    // attributesToUpdate may hold kSecValueData and kSecAttrAccessible.
    OSStatus update(const KeychainAttributes& query, const KeychainAttributes& attributesToUpdate) const;
    OSStatus remove(const KeychainAttributes& query) const;

private:
    std::filesystem::path folder_;
};

// The system calls, on Keychain::shared().
OSStatus SecItemAdd(const KeychainAttributes& attributes);
OSStatus SecItemCopyMatching(const KeychainAttributes& query, KeychainMatch* result);
OSStatus SecItemUpdate(const KeychainAttributes& query, const KeychainAttributes& attributesToUpdate);
OSStatus SecItemDelete(const KeychainAttributes& query);

} // namespace tess
