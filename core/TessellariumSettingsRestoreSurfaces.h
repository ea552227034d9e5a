#pragma once

#include <set>
#include <string>

// The fixed sets of settings keys that change together as one verified step.
namespace tess {

// The 9 keys of the app configuration that seed recovery brings back.
const std::set<std::string>& appConfigurationSettingsKeys();
// The 26 keys any restore may write: the app configuration plus 17 more.
const std::set<std::string>& restorableSettingsKeys();
// The 2 keys a Fresh Installation transaction may restore.
const std::set<std::string>& freshInstallationRestorableSettingsKeys();

struct TessellariumSettingsSurface {
    std::set<std::string> keysToSet;
    std::set<std::string> keysToRemove;

    bool operator==(const TessellariumSettingsSurface&) const = default;
};

// The guided setup's hand-off to a seed recovery, and its completion.
const TessellariumSettingsSurface& setupHandoffSettingsSurface();
const TessellariumSettingsSurface& setupCompletionSettingsSurface();

} // namespace tess
