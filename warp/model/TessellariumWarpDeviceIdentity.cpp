/*
 * Decides which device namespace this computer uses by weighing the configured value against the
 * namespaces found in saved manifests. Saved manifests take precedence, and contradictory or
 * malformed evidence gives a refusal with a sentence to show. The decision is only returned;
 * nothing is stored here.
 */
#include "warp/model/TessellariumWarpDeviceIdentity.h"

#include "core/TessellariumActivityLogStore.h"
#include "core/TessellariumSettingsProviding.h"
#include "core/UUID.h"

#include <set>

namespace tess {

namespace {

using Resolution = TessellariumWarpDeviceIdentityResolution;

Resolution refusal(std::string sentence)
{
    return {Resolution::Kind::refuse, std::move(sentence)};
}

} // namespace

std::optional<std::string> configuredWarpDeviceID(TessellariumSettingsProviding& settings)
{
    auto value = settings.string(kWarpDeviceIDSettingsKey);
    if (!value || value->empty())
        return std::nullopt;
    return value;
}

bool isSafeWarpDeviceNamespace(std::string_view deviceID)
{
    // The name becomes one segment of an object key, so separators, dot names and surrounding
    // whitespace are rejected. The explicit length 3 makes the NUL byte part of the searched set;
    // without it the literal would end at the backslash.
    return !deviceID.empty() && trimmedActivityLogMessage(std::string(deviceID)) == deviceID &&
           deviceID != "." && deviceID != ".." &&
           deviceID.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
}

Resolution resolveWarpDeviceIdentity(const std::optional<std::string>& configuredDeviceID,
                                     const std::vector<TessellariumWarpDeviceIdentityCandidate>& candidates,
                                     bool mirrorReadCompletely)
{
    if (!mirrorReadCompletely)
        return refusal("The saved Zira manifest mirror is not completely readable.");
    std::set<std::string> saved;
    for (const auto& candidate : candidates) {
        // The key must lie under the candidate's own namespace: device_a matches
        // devices/device_a/manifests/x but not devices/device_ab/manifests/x.
        if (!isSafeWarpDeviceNamespace(candidate.deviceID) ||
            !candidate.manifestKey.starts_with("devices/" + candidate.deviceID + "/manifests/"))
            return refusal("A saved Zira manifest has an unsafe device namespace.");
        saved.insert(candidate.deviceID);
    }
    if (saved.size() > 1)
        return refusal("Saved Zira manifests span more than one device namespace.");
    if (saved.size() == 1) {
        const auto& only = *saved.begin();
        // A single saved namespace wins even over a different configured one, which is then
        // replaced through adopt.
        if (configuredDeviceID == only)
            return {Resolution::Kind::use, only};
        return {Resolution::Kind::adopt, only};
    }
    if (!configuredDeviceID || configuredDeviceID->empty())
        return {Resolution::Kind::create, {}};
    if (isSafeWarpDeviceNamespace(*configuredDeviceID))
        return {Resolution::Kind::use, *configuredDeviceID};
    return refusal("The configured Zira device namespace is unsafe.");
}

// Dropping the four dashes from the UUID leaves 32 digits, so the name has 39 characters and
// passes the check above.
std::string makeWarpDeviceNamespace()
{
    std::string digits;
    for (const char c : UUID::random().lowercaseUUIDString())
        if (c != '-')
            digits.push_back(c);
    return "device_" + digits;
}

} // namespace tess
