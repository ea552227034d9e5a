/*
 * Fills the environment with calls on the running process and the real system. Most fields are
 * lambdas, so nothing is looked up until an extension makes the call; the notification centre
 * alone is fetched at once and held as a plain pointer that the environment does not own.
 */
#include "extensions/finder-sync/TessellariumFinderSyncEnvironment.h"

#include "core/TessellariumLanguageStore.h"
#include "platform/findersync/FinderSyncHost.h"
#include "platform/notifications/DistributedNotificationCenter.h"
#include "renterd/supervisor/RenterdConnectionSnapshot.h"
#include "warp-shared/TessellariumWarpSharedLocations.h"

#include <cstdio>
#include <cstdlib>

#include <syslog.h>
#include <unistd.h>

namespace tess {

TessellariumFinderSyncEnvironment
TessellariumFinderSyncEnvironment::process(const std::filesystem::path& resourcesFolder)
{
    TessellariumFinderSyncEnvironment environment;
    environment.warpRoot = []() -> std::optional<std::filesystem::path> {
        try {
            return sharedWarpRootURL();
        } catch (const std::exception&) {
            // A failure to locate the folder becomes an empty value, which callers test before
            // they read or write there.
            return std::nullopt;
        }
    };
    environment.homeFolder = [] {
        // An unset and an empty HOME are treated alike: both give the root folder.
        const char* home = std::getenv("HOME");
        return std::filesystem::path(home && *home ? home : "/");
    };
    environment.mountedVolumes = [] { return findersync::mountedVolumePaths(); };
    // The domain's own folder, which holds its "Warped Files".
    environment.fileProviderFolder = [] { return fileProviderDomainFolderURL().parent_path(); };
    // The folder is captured by value, so the call outlives the argument it was made from.
    environment.resources = [resourcesFolder] { return Bundle(resourcesFolder); };
    environment.storedLanguage = [] { return TessellariumLanguageStore::readStoredSelection(); };
    environment.localeEnvironment = [] { return TessellariumLocaleEnvironment::system(); };
    environment.systemLog = [](const std::string& line) {
        ::syslog(LOG_NOTICE, "%s", line.c_str());
        std::fprintf(stderr, "%s\n", line.c_str());
    };
    environment.openMainApplication = [] {
        findersync::openApplicationWithDesktopIdentifier(kMainApplicationBundleIdentifier);
    };
    environment.processIdentifier = [] { return static_cast<int>(::getpid()); };
    environment.notifications = &DistributedNotificationCenter::shared();
    return environment;
}

} // namespace tess
