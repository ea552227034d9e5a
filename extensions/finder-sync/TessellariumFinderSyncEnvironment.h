#pragma once

#include "core/Bundle.h"
#include "core/TessellariumLanguage.h"

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace tess {

class DistributedNotificationCenter;

namespace findersync {
class Controller;
}

// What the file-manager extensions use of the system, each a replaceable call so that tests run them
// against folders and clocks of their own. `process()` gives the real ones.
struct TessellariumFinderSyncEnvironment {
    // The shared Zira folder; none when it cannot be located.
    std::function<std::optional<std::filesystem::path>()> warpRoot;
    std::function<std::filesystem::path()> homeFolder;
    std::function<std::vector<std::string>()> mountedVolumes;
    // Where the on-demand files domain shows warped items.
    std::function<std::filesystem::path()> fileProviderFolder;
    // The extension's own resources, holding one "<language>.lproj" folder per translation.
    std::function<Bundle()> resources;
    // The language stored in the app-group defaults, read afresh; systemDefault when none is stored.
    std::function<TessellariumLanguage()> storedLanguage;
    std::function<TessellariumLocaleEnvironment()> localeEnvironment;
    // One line to the system log.
    std::function<void(const std::string&)> systemLog;
    // Brings the main program up; the outcome is not observed.
    std::function<void()> openMainApplication;
    std::function<int()> processIdentifier;
    // Where requests and badge updates are announced and observed; none: nothing is posted or observed.
    DistributedNotificationCenter* notifications = nullptr;

    static TessellariumFinderSyncEnvironment process(const std::filesystem::path& resourcesFolder);
};

// The bundle identifier of the main program, which the extensions open.
inline constexpr const char* kMainApplicationBundleIdentifier = "io.quorvatel.Tessellarium";

} // namespace tess
