#include "renterd/client/RenterdAPIPassword.h"

#include "platform/base/AtomicFile.h"
#include "platform/base/Crypto.h"
#include "platform/base/FileChangeWatch.h"
#include "platform/base/FileIdentity.h"
#include "renterd/RenterdServiceError.h"
#include "renterd/RenterdServiceFailures.h"
#include "renterd/RenterdText.h"
#include "renterd/seed/RenterdWalletSeedCustody.h"
#include "renterd/supervisor/RenterdLaunchConfiguration.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <memory>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>

namespace tess {

namespace {

std::filesystem::path secretFilePath(std::string_view name, const std::filesystem::path& dataDirectory)
{
    return std::filesystem::path(standardizedFilePath(dataDirectory.string())) / kRenterdPrivateFolderName /
           std::string(name);
}

void writeSecretFile(std::string_view name, const std::filesystem::path& dataDirectory,
                     std::string_view value)
{
    ensureDataDirectoryPrivateFolder(dataDirectory);
    const auto path = secretFilePath(name, dataDirectory);
    writeFileAtomically(path, value, 0600);
    std::filesystem::permissions(path,
                                 std::filesystem::perms::owner_read | std::filesystem::perms::owner_write,
                                 std::filesystem::perm_options::replace);
}

// The last password file read outside the freeze, with what it held. Every daemon request asks for the
// password; the file is read again only when its identity changed (or its times were too fresh to
// vouch for its content, or its mode was not yet owner-only, which the read tightens).
struct RememberedPassword {
    std::string path;
    std::optional<FileIdentity> file;
    std::string text;
    // The change counts (FileChangeWatch) of the private folder and of the file, taken before the look
    // that read this text: while both stay, neither was touched and neither is looked at again.
    std::optional<std::pair<std::uint64_t, std::uint64_t>> watched;
};

std::mutex& rememberedPasswordLock()
{
    static std::mutex lock;
    return lock;
}

std::optional<RememberedPassword>& rememberedPassword()
{
    static std::optional<RememberedPassword> remembered;
    return remembered;
}

// The folders and file a data directory's password is found at: every daemon request asks for them,
// and working them out from the directory's text each time cost more than the looks at the files.
struct PasswordPaths {
    std::string dataDirectoryPath;
    std::filesystem::path dataDirectory;
    std::filesystem::path privateFolder;
    std::string passwordFile;
};

std::shared_ptr<const PasswordPaths> passwordPathsOf(const std::string& dataDirectoryPath)
{
    static std::mutex lock;
    static std::shared_ptr<const PasswordPaths> last;
    {
        std::lock_guard guard(lock);
        if (last && last->dataDirectoryPath == dataDirectoryPath)
            return last;
    }
    auto paths = std::make_shared<PasswordPaths>();
    paths->dataDirectoryPath = dataDirectoryPath;
    paths->dataDirectory = standardizedFilePath(dataDirectoryPath);
    paths->privateFolder = std::filesystem::path(standardizedFilePath(paths->dataDirectory.string())) /
                           kRenterdPrivateFolderName;
    paths->passwordFile = secretFilePath(kRenterdAPIPasswordFileName, paths->dataDirectory).native();
    std::lock_guard guard(lock);
    last = paths;
    return last;
}

// An owner-only regular file's identity, and whether its times have settled; none for anything else.
// A file reached through a link is followed, but only the link's own name is watched: such a file is
// never vouched for by the watch.
struct OwnerOnlyFileLook {
    FileIdentity identity;
    bool settled = false;
    bool linked = false;
};

std::optional<OwnerOnlyFileLook> ownerOnlyFile(const std::string& path)
{
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0)
        return std::nullopt;
    const bool linked = S_ISLNK(info.st_mode);
    if ((linked && ::stat(path.c_str(), &info) != 0) || !S_ISREG(info.st_mode) ||
        (info.st_mode & 07777) != 0600)
        return std::nullopt;
    return OwnerOnlyFileLook{FileIdentity(info), fileTimesSettled(info), linked};
}

} // namespace

std::string makeRenterdAPIPassword()
{
    auto bytes = crypto::randomBytes(16);
    bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0F) | 0x40);
    bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3F) | 0x80);
    return asciiUppercased(crypto::lowerHex(bytes));
}

std::string localAPIPassword(const RenterdLaunchConfiguration& configuration, bool ownerFreezeIsActive)
{
    if (ownerFreezeIsActive)
        return existingAPIPassword(configuration);
    const auto paths = passwordPathsOf(configuration.dataDirectoryPath);
    const std::filesystem::path& dataDirectory = paths->dataDirectory;
    const std::string& path = paths->passwordFile;
    // Asked before the look, so that a change made during it moves a count past what it read. The
    // folder's own count moves when it is tightened, replaced or removed; the file's when it is.
    const auto watched = FileChangeWatch::shared().generations(paths->privateFolder.native(), path);
    if (watched) {
        std::lock_guard guard(rememberedPasswordLock());
        const auto& remembered = rememberedPassword();
        if (remembered && remembered->path == path && remembered->watched == watched)
            return remembered->text;
    }
    // The data directory's private folder, as ensureDataDirectoryPrivateFolder makes it.
    ensureOwnerOnlyDirectory(paths->privateFolder);
    const auto look = ownerOnlyFile(path);
    const auto identity = look && look->settled ? std::optional(look->identity) : std::nullopt;
    if (identity) {
        std::lock_guard guard(rememberedPasswordLock());
        auto& remembered = rememberedPassword();
        if (remembered && remembered->path == path && remembered->file == *identity) {
            remembered->watched = look->linked ? std::nullopt : watched;
            return remembered->text;
        }
    }
    if (auto stored = readPrivateTextFile(kRenterdAPIPasswordFileName, dataDirectory)) {
        // Remembered under the identity and counts seen before the read: a change during the read
        // leaves a newer one, so the next request reads the file again. A file that was not yet
        // owner-only (which the read tightens) is looked at again the next time.
        if (look) {
            std::lock_guard guard(rememberedPasswordLock());
            rememberedPassword() =
                RememberedPassword{path, identity, *stored, look->linked ? std::nullopt : watched};
        }
        return *stored;
    }
    if (auto moved = migrateLegacyAPIPassword(kLegacyRenterdAPIPasswordAccount, kRenterdAPIPasswordFileName,
                                              dataDirectory))
        return *moved;
    auto password = makeRenterdAPIPassword();
    writeSecretFile(kRenterdAPIPasswordFileName, dataDirectory, password);
    return password;
}

std::string existingAPIPassword(const RenterdLaunchConfiguration& configuration)
{
    auto password = readOwnerOnlySecretFile(kRenterdAPIPasswordFileName, configuration.dataDirectoryPath);
    if (!password)
        refusePersistedState("The existing Ziz3 Oreve API password was unavailable.");
    return *password;
}

std::optional<std::string> readOwnerOnlySecretFile(std::string_view name,
                                                   const std::filesystem::path& dataDirectory)
{
    const auto path = secretFilePath(name, dataDirectory);
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0) {
        if (errno == ENOENT)
            return std::nullopt;
        refusePersistedState("The existing Ziz3 Oreve secret could not be inspected safely.");
    }
    if (!S_ISREG(info.st_mode) || info.st_uid != ::geteuid() || (info.st_mode & 077) != 0)
        refusePersistedState("The existing Ziz3 Oreve secret was not one owner-only regular file.");
    const auto bytes = readWholeFile(path);
    if (!isWellFormedUtf8(bytes))
        refusePersistedState("The existing Ziz3 Oreve secret was not valid UTF-8.");
    auto text = asciiTrimmed(bytes);
    if (text.empty())
        return std::nullopt;
    return text;
}

std::optional<std::string> migrateLegacyAPIPassword(std::string_view account, std::string_view fileName,
                                                    const std::filesystem::path& dataDirectory)
{
    auto legacy = readLegacyRenterdKeychainSecret(account);
    if (!legacy)
        return std::nullopt;
    writeSecretFile(fileName, dataDirectory, *legacy);
    deleteLegacyRenterdKeychainSecret(account);
    return legacy;
}

} // namespace tess
