/*
 * Encodes, decodes and writes the small JSON record that carries the daemon's HTTP address and API
 * password. A write takes the address from the normalized launch configuration, makes the folder,
 * replaces the file, then checks the file's type, owner and mode before comparing its text with a
 * fresh encoding. A failure of either check ends in the same persistedStateUnreadable error, so a
 * normal return means both held. Nothing is kept in memory between calls.
 */
#include "renterd/supervisor/RenterdConnectionSnapshot.h"

#include "platform/base/AtomicFile.h"
#include "platform/base/InternetDate.h"
#include "platform/base/Paths.h"
#include "renterd/RenterdServiceError.h"
#include "renterd/records/RenterdWireCoding.h"
#include "renterd/supervisor/RenterdLaunchConfiguration.h"

#include <nlohmann/json.hpp>

#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>

namespace tess {

namespace {

std::chrono::system_clock::time_point parseSnapshotDate(const nlohmann::json& value, const std::string& path)
{
    const auto date = parseInternetDate(wire::asString(value, path));
    // A string that is no date fails as invalidDate with the field's path, so the error tells
    // which field was wrong.
    if (!date)
        throw RenterdDecodingError(RenterdDecodingError::Kind::invalidDate, path);
    return *date;
}

[[noreturn]] void refuseReadback()
{
    throw RenterdServiceError::withText(
        RenterdServiceError::Kind::persistedStateUnreadable,
        "The replayed Zira connection snapshot failed exact owner-only readback.");
}

} // namespace

std::string encodeWarpConnectionSnapshot(const TessellariumWarpRenterdConnectionSnapshot& snapshot)
{
    const nlohmann::json object = {
        {"apiPassword", snapshot.apiPassword},
        {"httpAddress", snapshot.httpAddress},
        {"updatedAt", formatInternetDate(snapshot.updatedAt)},
    };
    return object.dump(2);
}

TessellariumWarpRenterdConnectionSnapshot decodeWarpConnectionSnapshot(std::string_view json)
{
    const auto document = wire::parse(json);
    const wire::ObjectReader object(document, "");
    TessellariumWarpRenterdConnectionSnapshot snapshot;
    snapshot.apiPassword = object.requiredString("apiPassword");
    snapshot.httpAddress = object.requiredString("httpAddress");
    snapshot.updatedAt =
        object.requiredWith<std::chrono::system_clock::time_point>("updatedAt", parseSnapshotDate);
    return snapshot;
}

std::filesystem::path sharedWarpRootURL()
{
    return standardizedFilePath((paths::appGroupContainer() / "Zira").string());
}

void writeWarpConnectionSnapshot(const RenterdLaunchConfiguration& configuration,
                                 const std::string& apiPassword, std::chrono::system_clock::time_point date)
{
    writeWarpConnectionSnapshot(configuration, apiPassword, date, sharedWarpRootURL());
}

void writeWarpConnectionSnapshot(const RenterdLaunchConfiguration& configuration,
                                 const std::string& apiPassword, std::chrono::system_clock::time_point date,
                                 const std::filesystem::path& warpRoot)
{
    const TessellariumWarpRenterdConnectionSnapshot snapshot{configuration.normalized().httpAddress,
                                                             apiPassword, date};
    const std::filesystem::path file =
        standardizedFilePath((warpRoot / kWarpConnectionSnapshotFileName).string());
    // The file holds a secret: its folder is owner-only and the file is never readable by others,
    // not even between its creation and its mode change.
    ensureOwnerOnlyDirectory(file.parent_path());
    const auto encoded = encodeWarpConnectionSnapshot(snapshot);
    writeFileAtomically(file, encoded, 0600);
    std::error_code ignored;
    // An error here needs no handling of its own: the mode test below decides whether the file is
    // accepted.
    std::filesystem::permissions(file,
                                 std::filesystem::perms::owner_read | std::filesystem::perms::owner_write,
                                 std::filesystem::perm_options::replace, ignored);
    // lstat does not follow links, so a symbolic link under this name fails S_ISREG. The mask 077
    // covers the group and other bits: 0600 gives 0 and passes, 0640 gives 040 and is refused.
    struct stat info {};
    if (::lstat(file.c_str(), &info) != 0 || !S_ISREG(info.st_mode) || info.st_uid != ::geteuid() ||
        (info.st_mode & 077) != 0)
        refuseReadback();
    // The texts are compared, not decoded snapshots: the date is written in whole seconds, so a
    // time with a fraction would not equal its decoded self.
    if (readWholeFile(file) != encodeWarpConnectionSnapshot(snapshot))
        refuseReadback();
}

} // namespace tess
