#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

// The password of the daemon's HTTP API: kept in the owner-only Private folder of the daemon's data
// directory, created once, moved once from the keychain item older versions used.
namespace tess {

struct RenterdLaunchConfiguration;

inline constexpr std::string_view kRenterdAPIPasswordFileName = "renterd-local-api-password.txt";

// 32 upper-case hexadecimal digits: a random (version 4) UUID without its hyphens.
std::string makeRenterdAPIPassword();

// The password for launching and addressing the configuration's daemon. Outside an owner freeze it
// may create the Private folder and the file or move the legacy item; under it, it reads strictly.
std::string localAPIPassword(const RenterdLaunchConfiguration& configuration, bool ownerFreezeIsActive);
// The strict read: creates, repairs and writes nothing.
std::string existingAPIPassword(const RenterdLaunchConfiguration& configuration);
// One owner-only regular file of Private, trimmed; none when it does not exist or is blank.
std::optional<std::string> readOwnerOnlySecretFile(std::string_view name,
                                                   const std::filesystem::path& dataDirectory);
// Copies the legacy keychain item into the file, then deletes the item; none without an item.
std::optional<std::string> migrateLegacyAPIPassword(std::string_view account, std::string_view fileName,
                                                    const std::filesystem::path& dataDirectory);

} // namespace tess
