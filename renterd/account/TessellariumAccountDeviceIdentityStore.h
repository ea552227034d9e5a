#pragma once

#include "platform/keychain/Keychain.h"

#include <cstdint>
#include <exception>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

// This machine's half of the account identity: a device ID created once, kept in the keychain and
// never derived from the seed, so that two machines restoring one seed stay two devices.
namespace tess {

inline constexpr std::string_view kAccountDeviceKeychainService = "io.quorvatel.Tessellarium.account-device";
inline constexpr std::string_view kAccountDeviceIdentityAccount = "device-identity-v3";
inline constexpr std::string_view kLegacyAccountDeviceIdentityAccount = "device-identity-v2";

class TessellariumAccountDeviceIdentityStoreError : public std::exception {
public:
    enum class Kind { unreadableKeychainValue, keychainFailure, migrationReadbackFailed };

    static TessellariumAccountDeviceIdentityStoreError unreadableKeychainValue(std::string itemName);
    static TessellariumAccountDeviceIdentityStoreError keychainFailure(OSStatus status);
    static TessellariumAccountDeviceIdentityStoreError migrationReadbackFailed();

    Kind kind() const { return kind_; }
    const std::string& itemName() const { return itemName_; }
    OSStatus status() const { return status_; }
    const char* what() const noexcept override { return description_.c_str(); }
    bool operator==(const TessellariumAccountDeviceIdentityStoreError& other) const
    {
        return kind_ == other.kind_ && itemName_ == other.itemName_ && status_ == other.status_;
    }

private:
    TessellariumAccountDeviceIdentityStoreError(Kind kind, std::string itemName, OSStatus status);
    Kind kind_;
    std::string itemName_;
    OSStatus status_ = 0;
    std::string description_;
};

// "mac_" and 32 lower-case hex digits.
bool isWellFormedAccountDeviceID(std::string_view deviceID);

// The label under which the account ID is derived from the seed; fixed once accounts exist.
inline constexpr std::string_view kAccountIDDerivationLabel = "Tessellarium account ID v1";

// The account ID of a canonical seed phrase: HKDF-SHA256 under the account-ID label, as 64 lower-case
// hex digits. Accepts any text.
std::string deriveAccountID(std::string_view seedText);
// The canonical form callers pass: the words joined by single spaces, lower-cased.
std::string canonicalAccountSeedPhrase(std::string_view seedPhrase);
// One "%02x" pair per byte.
std::vector<std::string> hexDigitPairsOfData(const std::vector<std::uint8_t>& bytes);

class TessellariumAccountDeviceIdentityStore {
public:
    // logMigration: runs once after a legacy device ID moved into the current item; the store does not
    // wait for what it does.
    explicit TessellariumAccountDeviceIdentityStore(std::function<void()> logMigration = {});

    // The device ID: the current item's when it is well formed, else the legacy item's moved over, else
    // a new one. Any thread; one process-wide lock makes concurrent callers agree on one ID. Throws
    // TessellariumAccountDeviceIdentityStoreError.
    std::string loadOrCreateDeviceID() const;

private:
    std::function<void()> logMigration_;
};

} // namespace tess
