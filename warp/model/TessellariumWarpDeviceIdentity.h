#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tess {

class TessellariumSettingsProviding;

// The settings key that holds this computer's Zira device namespace.
inline constexpr const char* kWarpDeviceIDSettingsKey = "TessellariumWarpDeviceID";

// The namespace and key of one manifest found in the local manifest mirror.
struct TessellariumWarpDeviceIdentityCandidate {
    std::string deviceID;
    std::string manifestKey;
    bool operator==(const TessellariumWarpDeviceIdentityCandidate&) const = default;
};

// Which namespace the next upload uses: the configured one unchanged, a saved one to be written to the
// setting, a new one to be made, or none, with the sentence why.
struct TessellariumWarpDeviceIdentityResolution {
    enum class Kind { use, adopt, create, refuse };
    Kind kind = Kind::refuse;
    // The namespace for `use` and `adopt`; the refusal sentence for `refuse`; empty for `create`.
    std::string value;
    bool operator==(const TessellariumWarpDeviceIdentityResolution&) const = default;
};

// The configured namespace; none when the key is missing or its text is empty.
std::optional<std::string> configuredWarpDeviceID(TessellariumSettingsProviding& settings);

// Not empty, unchanged by trimming white space and line breaks, neither "." nor "..", and without "/",
// backslash or NUL.
bool isSafeWarpDeviceNamespace(std::string_view deviceID);

// Decides from the configured namespace and the saved manifests' namespaces; `mirrorReadCompletely` is
// false when a saved manifest file could not be read.
TessellariumWarpDeviceIdentityResolution
resolveWarpDeviceIdentity(const std::optional<std::string>& configuredDeviceID,
                          const std::vector<TessellariumWarpDeviceIdentityCandidate>& candidates,
                          bool mirrorReadCompletely);

// A new namespace: "device_" and 32 lower-case hexadecimal digits of a random UUID.
std::string makeWarpDeviceNamespace();

} // namespace tess
