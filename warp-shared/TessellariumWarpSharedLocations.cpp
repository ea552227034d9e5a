/*
 * Builds standardized locations for items in the shared Zira root and for the counterparts of
 * absolute paths in the File Provider's folder. It only forms paths and creates nothing.
 */
#include "warp-shared/TessellariumWarpSharedLocations.h"

#include "platform/base/Paths.h"
#include "warp-shared/TessellariumWarpRootPaths.h"

namespace tess {

// The name must be relative: joining an absolute one would discard warpRoot.
std::filesystem::path sharedWarpItemURL(std::string_view name, const std::filesystem::path& warpRoot)
{
    return std::filesystem::path(standardizedPath((warpRoot / std::string(name)).string()));
}

std::filesystem::path sharedWarpItemURL(std::string_view name)
{
    return sharedWarpItemURL(name, sharedWarpRootURL());
}

std::filesystem::path fileProviderDomainFolderURL()
{
    return std::filesystem::path(standardizedPath(
        (paths::root() / "CloudStorage" / "Tessellarium-Tessellarium" / "Warped Files").string()));
}

std::filesystem::path fileProviderDomainItemURL(const std::string& absolutePath,
                                                const std::filesystem::path& domainFolder)
{
    auto url = std::filesystem::path(standardizedPath(domainFolder.string()));
    const auto standardized = standardizedPath(absolutePath);
    std::size_t position = 0;
    // After the last component position becomes size + 1, which ends the loop.
    while (position <= standardized.size()) {
        auto next = standardized.find('/', position);
        if (next == std::string::npos)
            next = standardized.size();
        // A relative path may keep ".." components; none of them may climb out of the domain folder.
        const auto component = standardized.substr(position, next - position);
        // Components are appended singly because joining the absolute path whole would replace the
        // domain folder. "/Users/a//b" adds Users, a and b beneath it.
        if (!component.empty() && component != "." && component != "..")
            url /= component;
        position = next + 1;
    }
    return std::filesystem::path(standardizedPath(url.string()));
}

std::filesystem::path fileProviderDomainItemURL(const std::string& absolutePath)
{
    return fileProviderDomainItemURL(absolutePath, fileProviderDomainFolderURL());
}

} // namespace tess
