#include "renterd/supervisor/RenterdLaunchConfiguration.h"

#include <algorithm>
#include <cstdlib>

#include "core/TessellariumOwnerMutationFreezeGate.h"
#include "core/TessellariumPathHelpers.h"
#include "platform/base/AtomicFile.h"
#include "platform/base/FileChangeWatch.h"
#include "platform/base/FileIdentity.h"
#include "platform/base/Paths.h"
#include "renterd/RenterdServiceError.h"
#include "renterd/RenterdServiceFailures.h"
#include "renterd/records/RenterdWireCoding.h"

#include <nlohmann/json.hpp>

#include <cerrno>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>

namespace tess {

namespace {

std::string replacingAll(std::string text, std::string_view from, std::string_view to)
{
    std::size_t position = 0;
    while ((position = text.find(from, position)) != std::string::npos) {
        text.replace(position, from.size(), to);
        position += to.size();
    }
    return text;
}

std::string normalizedLoopbackAddress(std::string_view address)
{
    auto trimmed = asciiTrimmed(address);
    if (trimmed.starts_with("localhost:"))
        return replacingAll(std::move(trimmed), "localhost:", "127.0.0.1:");
    if (trimmed.starts_with("[::1]:"))
        return replacingAll(std::move(trimmed), "[::1]:", "127.0.0.1:");
    return trimmed;
}

std::string logFileInside(std::string_view dataDirectory)
{
    return standardizedFilePath(std::string(dataDirectory) + "/renterd.log");
}

bool isOwnedByUs(const struct stat& info)
{
    return info.st_uid == ::geteuid();
}

} // namespace

std::string standardizedFilePath(std::string_view path)
{
    // Every daemon request works out its data directory's paths from text that is already standard;
    // such text is its own answer, without splitting it into components and joining them again.
    if (isCanonicalAbsolutePath(path))
        return std::string(path);
    // A leading tilde is a plain folder name here, as it is for file URLs.
    if (!path.empty() && path.front() == '~')
        return resolveStandardizedFileURL("./" + std::string(path)).string();
    return resolveStandardizedFileURL(path).string();
}

std::filesystem::path renterdDataDirectoryURL()
{
    std::filesystem::path applicationSupport;
    try {
        applicationSupport = paths::applicationSupport();
    } catch (const std::exception&) {
        throw RenterdServiceError::plain(RenterdServiceError::Kind::missingApplicationSupportDirectory);
    }
    return standardizedFilePath((applicationSupport / "Renterd").string());
}

RenterdLaunchConfiguration RenterdLaunchConfiguration::defaultConfiguration()
{
    return defaultConfiguration(renterdDataDirectoryURL());
}

RenterdLaunchConfiguration
RenterdLaunchConfiguration::defaultConfiguration(const std::filesystem::path& dataDirectory)
{
    RenterdLaunchConfiguration configuration;
    configuration.dataDirectoryPath = standardizedFilePath(dataDirectory.string());
    configuration.logFilePath = logFileInside(configuration.dataDirectoryPath);
    return configuration;
}

RenterdLaunchConfiguration RenterdLaunchConfiguration::normalized() const
{
    RenterdLaunchConfiguration copy = *this;
    copy.bundledVersion = std::string(kRenterdBundledVersion);
    copy.dataDirectoryPath = standardizedFilePath(dataDirectoryPath);
    copy.logFilePath = standardizedFilePath(logFilePath);
    copy.httpAddress = normalizedLoopbackAddress(httpAddress);
    copy.s3Address = normalizedLoopbackAddress(s3Address);
    copy.usesInstantSync = true;
    return copy;
}

void validateLaunchConfiguration(const RenterdLaunchConfiguration& configuration,
                                 const std::filesystem::path& dataDirectory)
{
    const auto expected = standardizedFilePath(dataDirectory.string());
    if (standardizedFilePath(configuration.dataDirectoryPath) != expected)
        refusePersistedState(
            "The saved Ziz3 Oreve data directory is outside Tessellarium's private storage.");
    if (!standardizedFilePath(configuration.logFilePath).starts_with(expected + "/"))
        refusePersistedState("The saved Ziz3 Oreve log path is outside Tessellarium's private storage.");
    if (!configuration.httpAddress.starts_with("127.0.0.1:") ||
        !configuration.s3Address.starts_with("127.0.0.1:"))
        refusePersistedState("The saved Ziz3 Oreve private API addresses are not loopback-only.");
}

std::string encodeLaunchConfiguration(const RenterdLaunchConfiguration& configuration)
{
    nlohmann::json object = {
        {"bundledVersion", configuration.bundledVersion},
        {"dataDirectoryPath", configuration.dataDirectoryPath},
        {"logFilePath", configuration.logFilePath},
        {"httpAddress", configuration.httpAddress},
        {"gatewayAddress", configuration.gatewayAddress},
        {"s3Address", configuration.s3Address},
        {"usesInstantSync", configuration.usesInstantSync},
    };
    if (configuration.generatedWalletAddress)
        object["generatedWalletAddress"] = *configuration.generatedWalletAddress;
    return object.dump();
}

RenterdLaunchConfiguration decodeLaunchConfiguration(std::string_view json)
{
    const auto document = wire::parse(json);
    const wire::ObjectReader object(document, "");
    RenterdLaunchConfiguration configuration;
    configuration.dataDirectoryPath = object.requiredString("dataDirectoryPath");
    configuration.bundledVersion =
        object.optionalString("bundledVersion").value_or(std::string(kRenterdBundledVersion));
    configuration.logFilePath =
        object.optionalString("logFilePath").value_or(logFileInside(configuration.dataDirectoryPath));
    configuration.httpAddress = object.optionalString("httpAddress").value_or(configuration.httpAddress);
    configuration.gatewayAddress =
        object.optionalString("gatewayAddress").value_or(configuration.gatewayAddress);
    configuration.s3Address = object.optionalString("s3Address").value_or(configuration.s3Address);
    configuration.usesInstantSync =
        object.optionalBool("usesInstantSync").value_or(configuration.usesInstantSync);
    configuration.generatedWalletAddress = object.optionalString("generatedWalletAddress");
    return configuration;
}

RenterdLaunchConfiguration readExistingLaunchConfiguration(const std::filesystem::path& fileURL,
                                                           const std::filesystem::path& dataDirectory)
{
    struct stat info {};
    if (::lstat(fileURL.c_str(), &info) != 0 || !S_ISREG(info.st_mode) || !isOwnedByUs(info) ||
        (info.st_mode & 022) != 0)
        refusePersistedState("The existing Ziz3 Oreve launch configuration was missing or unsafe.");
    const auto bytes = readWholeFile(fileURL);
    RenterdLaunchConfiguration decoded;
    try {
        decoded = decodeLaunchConfiguration(bytes);
    } catch (const RenterdDecodingError&) {
        refusePersistedState("The existing Ziz3 Oreve launch configuration was unreadable.");
    }
    if (decoded != decoded.normalized())
        refusePersistedState(
            "The existing Ziz3 Oreve launch configuration required a write-producing migration.");
    validateLaunchConfiguration(decoded, dataDirectory);
    if (!decoded.generatedWalletAddress || asciiTrimmed(*decoded.generatedWalletAddress).empty())
        refusePersistedState("The existing Ziz3 Oreve wallet address was unavailable.");
    const auto directory = standardizedFilePath(dataDirectory.string());
    if (::lstat(directory.c_str(), &info) != 0 || !S_ISDIR(info.st_mode) || !isOwnedByUs(info) ||
        (info.st_mode & 077) != 0)
        refusePersistedState("The existing Ziz3 Oreve data directory was missing or not owner-only.");
    return decoded;
}

void ensureOwnerOnlyDirectory(const std::filesystem::path& directory)
{
    // Every daemon request asks for the private folder: one that is already there costs a status read
    // (and a tightening only when it is looser), not a creation attempt for each folder above it.
    struct stat existing {};
    if (::stat(directory.c_str(), &existing) == 0 && S_ISDIR(existing.st_mode)) {
        if ((existing.st_mode & 07777) != 0700)
            std::filesystem::permissions(directory, std::filesystem::perms::owner_all,
                                         std::filesystem::perm_options::replace);
        return;
    }
    // Each missing folder, parents included, is made 0700 by mkdir itself, so none is ever wider for a
    // moment; folders that already exist above the last are left as their owner set them.
    std::filesystem::path prefix;
    for (const auto& component : directory) {
        prefix /= component;
        if (::mkdir(prefix.c_str(), 0700) == 0) {
            // The umask can only have narrowed it; owner access is what the folder is for.
            std::filesystem::permissions(prefix, std::filesystem::perms::owner_all,
                                         std::filesystem::perm_options::replace);
            continue;
        }
        const int error = errno;
        struct stat info {};
        if (error == EEXIST && ::stat(prefix.c_str(), &info) == 0 && S_ISDIR(info.st_mode))
            continue;
        throw std::filesystem::filesystem_error("The folder could not be created", prefix,
                                                std::error_code(error, std::generic_category()));
    }
    std::filesystem::permissions(directory, std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::replace);
}

RenterdLaunchConfigurationStore::RenterdLaunchConfigurationStore(std::filesystem::path dataDirectory,
                                                                 FreezeTest ownerFreezeIsActive)
    : dataDirectory_(standardizedFilePath(dataDirectory.string())),
      filePath_((dataDirectory_ / kRenterdLaunchSettingsFileName).native()),
      ownerFreezeIsActive_(std::move(ownerFreezeIsActive))
{
}

std::filesystem::path RenterdLaunchConfigurationStore::fileURL() const
{
    return filePath_;
}

bool RenterdLaunchConfigurationStore::ownerFreezeIsActive() const
{
    return ownerFreezeIsActive_ ? ownerFreezeIsActive_()
                                : TessellariumOwnerMutationFreezeGate::shared().isActive();
}

namespace {

// The last launch-settings text that decoded and validated, with what it gave. Daemon requests ask for
// the configuration all the time; the file is read again only when its identity changed (or was too
// fresh to vouch for its content), and only bytes identical to these (for the same data directory)
// skip the parse. The answer then is the one a parse would give: decoding, normalising and validating
// depend on the bytes and the data directory alone once every path in them is absolute (a relative
// one would depend on the current folder, so such a file is never remembered).
struct DecodedLaunchSettings {
    std::string dataDirectory;
    std::string bytes;
    // Shared with every caller it was handed to; never changed once made.
    std::shared_ptr<const RenterdLaunchConfiguration> normalized;
    bool alreadyNormalized = false;
    // The file these bytes were read from, when its times had settled before the read.
    std::optional<FileIdentity> file;
    // The file's change count (FileChangeWatch) taken before the look that gave these bytes: while the
    // count stays, the file is as it was and is not looked at again.
    std::optional<std::uint64_t> watchedGeneration;
};

std::mutex& decodedLaunchSettingsLock()
{
    static std::mutex lock;
    return lock;
}

std::optional<DecodedLaunchSettings>& decodedLaunchSettings()
{
    static std::optional<DecodedLaunchSettings> remembered;
    return remembered;
}

bool dependsOnNoCurrentFolder(const RenterdLaunchConfiguration& configuration)
{
    return configuration.dataDirectoryPath.starts_with('/') && configuration.logFilePath.starts_with('/');
}

} // namespace

namespace {

std::optional<std::string> requestedDaemonHTTPAddressIn(const char* raw)
{
    if (!raw)
        return std::nullopt;
    const auto address = normalizedLoopbackAddress(raw);
    constexpr std::string_view host = "127.0.0.1:";
    if (!address.starts_with(host))
        return std::nullopt;
    const auto port = std::string_view(address).substr(host.size());
    if (port.empty() || port.size() > 5 ||
        !std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return std::nullopt;
    const int number = std::stoi(std::string(port));
    if (number < 1 || number > 65535)
        return std::nullopt;
    return std::string(host) + std::to_string(number);
}

// The environment's text and the address it asks for, as last worked out: every request asks, and
// the text is the same from one request to the next.
struct RequestedAddressText {
    std::string raw;
    std::optional<std::string> address;
};

} // namespace

std::optional<std::string> requestedDaemonHTTPAddress()
{
    const char* raw = std::getenv("TESS_DAEMON_HTTP");
    if (!raw)
        return std::nullopt;
    thread_local std::optional<RequestedAddressText> last;
    if (!last || last->raw != raw)
        last = RequestedAddressText{raw, requestedDaemonHTTPAddressIn(raw)};
    return last->address;
}

RenterdLaunchConfiguration RenterdLaunchConfigurationStore::currentLaunchConfiguration() const
{
    return *sharedCurrentLaunchConfiguration();
}

std::shared_ptr<const RenterdLaunchConfiguration>
RenterdLaunchConfigurationStore::sharedCurrentLaunchConfiguration() const
{
    auto configuration = recordedLaunchConfiguration();
    if (ownerFreezeIsActive())
        return configuration;
    if (const auto requested = requestedDaemonHTTPAddress(); requested && *requested != configuration->httpAddress) {
        auto changed = *configuration;
        changed.httpAddress = *requested;
        return std::make_shared<const RenterdLaunchConfiguration>(persistLaunchConfiguration(changed));
    }
    return configuration;
}

std::shared_ptr<const RenterdLaunchConfiguration> RenterdLaunchConfigurationStore::recordedLaunchConfiguration() const
{
    if (ownerFreezeIsActive())
        return std::make_shared<const RenterdLaunchConfiguration>(existingLaunchConfiguration());
    // Asked before the look, so that a change made during the look moves the count past it.
    const auto watched = FileChangeWatch::shared().generation(filePath_);
    if (watched) {
        std::lock_guard guard(decodedLaunchSettingsLock());
        const auto& remembered = decodedLaunchSettings();
        if (remembered && remembered->alreadyNormalized && remembered->watchedGeneration == watched &&
            remembered->dataDirectory == dataDirectory_.native())
            return remembered->normalized;
    }
    // Made only past the answer kept for an unchanged file, which every daemon request takes: a path
    // object splits its text into components each time it is made.
    const std::filesystem::path file = filePath_;
    struct stat info {};
    if (::lstat(file.c_str(), &info) != 0 && errno == ENOENT) {
        const auto defaults = RenterdLaunchConfiguration::defaultConfiguration(dataDirectory_);
        persistLaunchConfiguration(defaults);
        return std::make_shared<const RenterdLaunchConfiguration>(defaults);
    }
    const std::optional<FileIdentity> identity =
        S_ISREG(info.st_mode) && fileTimesSettled(info) ? std::optional(FileIdentity(info)) : std::nullopt;
    // The watch sees a change to the name alone: a link's target is looked at every time, as before.
    // A fresh file is vouched for by the watch, which notes changes within a tick of the clock.
    const auto vouched = S_ISREG(info.st_mode) ? watched : std::nullopt;
    std::optional<DecodedLaunchSettings> known;
    if (identity) {
        std::lock_guard guard(decodedLaunchSettingsLock());
        auto& remembered = decodedLaunchSettings();
        if (remembered && remembered->file == identity &&
            remembered->dataDirectory == dataDirectory_.native()) {
            // Only the configuration is copied, not the text it came from.
            if (remembered->alreadyNormalized) {
                remembered->watchedGeneration = watched;
                return remembered->normalized;
            }
            known = remembered;
        }
    }
    const auto bytes = known ? known->bytes : readWholeFile(file);
    if (!known) {
        std::lock_guard guard(decodedLaunchSettingsLock());
        auto& remembered = decodedLaunchSettings();
        if (remembered && remembered->bytes == bytes && remembered->dataDirectory == dataDirectory_.native()) {
            remembered->file = identity;
            remembered->watchedGeneration = vouched;
            known = remembered;
        }
    }
    if (known) {
        if (known->alreadyNormalized)
            return std::move(known->normalized);
        return std::make_shared<const RenterdLaunchConfiguration>(persistLaunchConfiguration(*known->normalized));
    }
    RenterdLaunchConfiguration decoded;
    try {
        decoded = decodeLaunchConfiguration(bytes);
    } catch (const RenterdDecodingError&) {
        refusePersistedState(
            "The saved Ziz3 Oreve launch configuration is unreadable. Tessellarium preserved it and "
            "refused to "
            "replace it with fresh state.");
    }
    auto normalized = std::make_shared<const RenterdLaunchConfiguration>(decoded.normalized());
    validateLaunchConfiguration(*normalized, dataDirectory_);
    const bool alreadyNormalized = decoded == *normalized;
    if (dependsOnNoCurrentFolder(decoded) && dependsOnNoCurrentFolder(*normalized)) {
        std::lock_guard guard(decodedLaunchSettingsLock());
        decodedLaunchSettings() = DecodedLaunchSettings{dataDirectory_.native(), bytes, normalized,
                                                        alreadyNormalized, identity, vouched};
    }
    if (alreadyNormalized)
        return normalized;
    return std::make_shared<const RenterdLaunchConfiguration>(persistLaunchConfiguration(*normalized));
}

RenterdLaunchConfiguration RenterdLaunchConfigurationStore::existingLaunchConfiguration() const
{
    return readExistingLaunchConfiguration(fileURL(), dataDirectory_);
}

RenterdLaunchConfiguration RenterdLaunchConfigurationStore::persistLaunchConfiguration(
    const RenterdLaunchConfiguration& configuration) const
{
    if (ownerFreezeIsActive())
        refusePersistedState(
            "The Fresh Installation owner freeze preserved the existing Ziz3 Oreve launch configuration.");
    const auto normalized = configuration.normalized();
    validateLaunchConfiguration(normalized, dataDirectory_);
    ensureOwnerOnlyDirectory(dataDirectory_);
    const auto encoded = encodeLaunchConfiguration(normalized);
    writeFileAtomically(fileURL(), encoded);
    if (readWholeFile(fileURL()) != encoded)
        refusePersistedState("The Ziz3 Oreve launch configuration did not persist exactly.");
    return normalized;
}

bool hasRecoveryLabContractFormationMarker(const RenterdLaunchConfiguration& configuration)
{
    const std::filesystem::path privateFolder =
        std::filesystem::path(standardizedFilePath(configuration.dataDirectoryPath)) /
        kRenterdPrivateFolderName;
    for (const char* name :
         {"recovery-lab-contract-formation-disabled.txt", "recovery-lab-fresh-seed-recovery.txt"}) {
        struct stat info {};
        if (::lstat((privateFolder / name).c_str(), &info) == 0)
            return true;
    }
    return false;
}

bool hasExistingRenterdMetadataDatabase()
{
    std::filesystem::path applicationSupport;
    try {
        applicationSupport = paths::applicationSupport();
    } catch (const std::exception&) {
        return false;
    }
    return hasExistingRenterdMetadataDatabase(applicationSupport);
}

bool hasExistingRenterdMetadataDatabase(const std::filesystem::path& applicationSupport)
{
    const auto directory = applicationSupport / "Renterd";
    for (const auto& candidate : {directory / "db" / "db.sqlite", directory / "db.sqlite"}) {
        struct stat info {};
        if (::lstat(candidate.c_str(), &info) == 0 && S_ISREG(info.st_mode) && isOwnedByUs(info))
            return true;
    }
    return false;
}

} // namespace tess

namespace tess {

RenterdLaunchConfiguration::RenterdLaunchConfiguration() = default;
RenterdLaunchConfiguration::RenterdLaunchConfiguration(const RenterdLaunchConfiguration&) = default;
RenterdLaunchConfiguration::RenterdLaunchConfiguration(RenterdLaunchConfiguration&&) noexcept = default;
RenterdLaunchConfiguration&
RenterdLaunchConfiguration::operator=(const RenterdLaunchConfiguration&) = default;
RenterdLaunchConfiguration&
RenterdLaunchConfiguration::operator=(RenterdLaunchConfiguration&&) noexcept = default;
RenterdLaunchConfiguration::~RenterdLaunchConfiguration() = default;
bool RenterdLaunchConfiguration::operator==(const RenterdLaunchConfiguration&) const = default;

} // namespace tess
