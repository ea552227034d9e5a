#include "renterd/supervisor/RenterdConnectionSnapshot.h"

#include "platform/base/AtomicFile.h"
#include "platform/base/InternetDate.h"
#include "platform/base/Paths.h"
#include "renterd/supervisor/RenterdLaunchConfiguration.h"
#include "renterd/RenterdServiceError.h"
#include "renterd/supervisor/RenterdLaunchConfiguration.h"

#include <nlohmann/json.hpp>

#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>

namespace tess {

namespace {

std::chrono::system_clock::time_point parseSnapshotDate(const std::string& text)
{
    const auto date = parseInternetDate(text);
    if (!date)
        throw std::invalid_argument("The snapshot date is not an ISO 8601 date-time.");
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
    try {
        const auto object = nlohmann::json::parse(json);
        TessellariumWarpRenterdConnectionSnapshot snapshot;
        snapshot.apiPassword = object.at("apiPassword").get<std::string>();
        snapshot.httpAddress = object.at("httpAddress").get<std::string>();
        snapshot.updatedAt = parseSnapshotDate(object.at("updatedAt").get<std::string>());
        return snapshot;
    } catch (const nlohmann::json::exception&) {
        throw std::invalid_argument("The connection snapshot is not readable.");
    }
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
    std::filesystem::permissions(file,
                                 std::filesystem::perms::owner_read | std::filesystem::perms::owner_write,
                                 std::filesystem::perm_options::replace, ignored);
    struct stat info {};
    if (::lstat(file.c_str(), &info) != 0 || !S_ISREG(info.st_mode) || info.st_uid != ::geteuid() ||
        (info.st_mode & 077) != 0)
        refuseReadback();
    if (readWholeFile(file) != encodeWarpConnectionSnapshot(snapshot))
        refuseReadback();
}

} // namespace tess
