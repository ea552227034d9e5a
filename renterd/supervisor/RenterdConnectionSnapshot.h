#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>

// What the file extension needs to reach the daemon: its address and API password, in one owner-only
// file of the shared Zira folder. The password is a secret: it is never logged.
namespace tess {

struct RenterdLaunchConfiguration;

inline constexpr std::string_view kWarpConnectionSnapshotFileName = "renterd-connection.json";

struct TessellariumWarpRenterdConnectionSnapshot {
    std::string httpAddress;
    std::string apiPassword;
    std::chrono::system_clock::time_point updatedAt;

    bool operator==(const TessellariumWarpRenterdConnectionSnapshot&) const = default;
};

// Pretty-printed, sorted keys, the date as an ISO 8601 UTC date-time with whole seconds.
std::string encodeWarpConnectionSnapshot(const TessellariumWarpRenterdConnectionSnapshot& snapshot);
// Throws RenterdDecodingError when the text is not a snapshot.
TessellariumWarpRenterdConnectionSnapshot decodeWarpConnectionSnapshot(std::string_view json);

// The app-group container's Zira folder, standardized. Creates nothing.
std::filesystem::path sharedWarpRootURL();

// Writes the snapshot 0600 in an owner-only folder and proves it by an exact read-back of an
// owner-only regular file.
void writeWarpConnectionSnapshot(const RenterdLaunchConfiguration& configuration,
                                 const std::string& apiPassword, std::chrono::system_clock::time_point date);
void writeWarpConnectionSnapshot(const RenterdLaunchConfiguration& configuration,
                                 const std::string& apiPassword, std::chrono::system_clock::time_point date,
                                 const std::filesystem::path& warpRoot);

} // namespace tess
