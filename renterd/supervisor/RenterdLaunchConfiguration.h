#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace tess {

// The daemon build this program ships and expects.
inline constexpr std::string_view kRenterdBundledVersion = "v2.9.3";
inline constexpr std::string_view kRenterdLaunchSettingsFileName = "renterd-launch-settings.json";
inline constexpr std::string_view kRenterdPrivateFolderName = "Private";

// How the storage daemon is launched, adopted and addressed.
struct RenterdLaunchConfiguration {
    std::string bundledVersion = std::string(kRenterdBundledVersion);
    std::string dataDirectoryPath;
    std::string logFilePath;
    std::string httpAddress = "127.0.0.1:9980";
    std::string gatewayAddress = ":9981";
    std::string s3Address = "127.0.0.1:8080";
    bool usesInstantSync = true;
    std::optional<std::string> generatedWalletAddress;

    // The defaults, for the data directory below (throws what renterdDataDirectoryURL throws).
    static RenterdLaunchConfiguration defaultConfiguration();
    static RenterdLaunchConfiguration defaultConfiguration(const std::filesystem::path& dataDirectory);

    // Migrates older files: the shipped version, instant sync on, standardized paths, loopback
    // aliases of the API and S3 addresses spelled 127.0.0.1. Pure.
    RenterdLaunchConfiguration normalized() const;

    // Defined out of line: one compiled copy, not one in every unit that copies the record.
    RenterdLaunchConfiguration();
    RenterdLaunchConfiguration(const RenterdLaunchConfiguration&);
    RenterdLaunchConfiguration(RenterdLaunchConfiguration&&) noexcept;
    RenterdLaunchConfiguration& operator=(const RenterdLaunchConfiguration&);
    RenterdLaunchConfiguration& operator=(RenterdLaunchConfiguration&&) noexcept;
    ~RenterdLaunchConfiguration();

    bool operator==(const RenterdLaunchConfiguration&) const;
};

// A path with redundant separators and "." and ".." components removed, made absolute against the
// current folder when relative. No file-system lookup, no tilde expansion.
std::string standardizedFilePath(std::string_view path);

// <Application Support>/Renterd, standardized. Throws RenterdServiceError
// missingApplicationSupportDirectory when there is none. Creates nothing.
std::filesystem::path renterdDataDirectoryURL();

// Confines every path to the data directory and the API and S3 addresses to loopback; throws
// RenterdServiceError persistedStateUnreadable with the refusal's sentence.
void validateLaunchConfiguration(const RenterdLaunchConfiguration& configuration,
                                 const std::filesystem::path& dataDirectory);

// Compact JSON; every key but an absent wallet address.
std::string encodeLaunchConfiguration(const RenterdLaunchConfiguration& configuration);
// Throws RenterdDecodingError when the text is not a launch configuration.
RenterdLaunchConfiguration decodeLaunchConfiguration(std::string_view json);

// The strict read: creates, repairs and writes nothing, and refuses whatever would need a change.
RenterdLaunchConfiguration readExistingLaunchConfiguration(const std::filesystem::path& fileURL,
                                                           const std::filesystem::path& dataDirectory);

// Creates the folder and its missing parents, each 0700 from its creation, then tightens the folder
// to 0700 in case it existed.
void ensureOwnerOnlyDirectory(const std::filesystem::path& directory);

// The launch-settings file of one data directory, read and written with the owner freeze in mind.
class RenterdLaunchConfigurationStore {
public:
    using FreezeTest = std::function<bool()>;

    // ownerFreezeIsActive: none reads the process-wide owner-mutation freeze gate.
    explicit RenterdLaunchConfigurationStore(std::filesystem::path dataDirectory,
                                             FreezeTest ownerFreezeIsActive = {});

    const std::filesystem::path& dataDirectory() const { return dataDirectory_; }
    std::filesystem::path fileURL() const;

    // The configuration in force; may create the data directory and write the file. An API address
    // asked for with TESS_DAEMON_HTTP replaces the recorded one (and is recorded).
    RenterdLaunchConfiguration currentLaunchConfiguration() const;
    // The same answer, shared: while the file stays as it was, every caller gets the one record the
    // last read made (never changed once made), so a daemon request holds it without a copy.
    std::shared_ptr<const RenterdLaunchConfiguration> sharedCurrentLaunchConfiguration() const;
    RenterdLaunchConfiguration existingLaunchConfiguration() const;
    // Writes the normalised configuration and proves it by an exact read-back; answers what it wrote.
    RenterdLaunchConfiguration
    persistLaunchConfiguration(const RenterdLaunchConfiguration& configuration) const;

private:
    bool ownerFreezeIsActive() const;
    std::shared_ptr<const RenterdLaunchConfiguration> recordedLaunchConfiguration() const;

    std::filesystem::path dataDirectory_;
    // The settings file's path as text: the watch is asked about it on every request.
    std::string filePath_;
    FreezeTest ownerFreezeIsActive_;
};

// The daemon API address asked for with the environment's TESS_DAEMON_HTTP: a loopback address with a
// port (localhost and [::1] spelled 127.0.0.1); none when it is unset or names anything else.
std::optional<std::string> requestedDaemonHTTPAddress();

// Whether either Recovery Lab marker exists in the configuration's private folder.
bool hasRecoveryLabContractFormationMarker(const RenterdLaunchConfiguration& configuration);

// Whether the daemon's metadata database exists as a regular file of ours (db/db.sqlite, then
// db.sqlite) in <applicationSupport>/Renterd; false without an Application Support folder.
bool hasExistingRenterdMetadataDatabase();
bool hasExistingRenterdMetadataDatabase(const std::filesystem::path& applicationSupport);

} // namespace tess
