/*
 * Checks where the shared folders lie and how a path maps into the file provider's domain folder,
 * by comparing computed paths with literal ones. The first test points TESSELLARIUM_HOME at a
 * temporary directory, so its results follow that variable and not the real home; the second
 * passes the domain folder in and works on paths alone.
 */
#include "warp-shared/TessellariumWarpSharedLocations.h"

#include "platform/base/Paths.h"
#include "tests/support/TemporaryDirectory.h"

#include <gtest/gtest.h>

#include <fstream>

namespace tess {
namespace {

namespace fs = std::filesystem;

TEST(TessellariumWarpSharedLocations, TheZiraFolderIsInTheAppGroupContainerOnly)
{
    test::TemporaryDirectory root;
    // Declared after root because it needs root's path; destruction runs in reverse, so the
    // variable's scope ends before the directory's.
    test::ScopedEnvironmentVariable home("TESSELLARIUM_HOME", root.path().c_str());
    // A folder of the same name under Application Support, with files, is not the shared folder.
    fs::create_directories(paths::applicationSupport() / "Zira");
    std::ofstream(paths::applicationSupport() / "Zira" / "finder-badge-update.json") << "{}";

    EXPECT_EQ(sharedWarpRootURL(), root.path() / "group.io.quorvatel.Tessellarium" / "Zira");
    // Finding it creates nothing.
    EXPECT_FALSE(fs::exists(paths::appGroupContainer()));
    EXPECT_EQ(sharedWarpItemURL(sharedWarpNames::finderBadgeUpdateLock),
              root.path() / "group.io.quorvatel.Tessellarium" / "Zira" / "finder-badge-update.lock");
    // An explicit base replaces the app group folder and is normalised: "/z/./Zira/" loses its "."
    // component and its trailing slash.
    EXPECT_EQ(sharedWarpItemURL(sharedWarpNames::renterdConnection, "/z/./Zira/"),
              "/z/Zira/renterd-connection.json");
    EXPECT_EQ(fileProviderDomainFolderURL(),
              root.path() / "CloudStorage" / "Tessellarium-Tessellarium" / "Warped Files");
}

TEST(TessellariumWarpSharedLocations, DomainItemsMirrorTheirPathsBeforeTheWarp)
{
    const fs::path domain = "/home/ann/.local/share/CloudStorage/Tessellarium-Tessellarium/Warped Files";
    // The result equals the normalised path appended to the domain: "/Users/ann/./x/../Plans" ends
    // up as "Users/ann/Plans" below it, and "/" is the domain itself.
    const struct {
        std::string path;
        fs::path expected;
    } cases[] = {
        {"/Users/ann/Documents/Plans", domain / "Users" / "ann" / "Documents" / "Plans"},
        {"/", domain},
        {"//Users//ann/Documents/Plans/", domain / "Users" / "ann" / "Documents" / "Plans"},
        {"/Users/ann/./x/../Plans", domain / "Users" / "ann" / "Plans"},
        // A path that is not absolute never leads out of the domain folder.
        {"../../../etc/passwd", domain / "etc" / "passwd"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(fileProviderDomainItemURL(c.path, domain), c.expected) << c.path;
}

} // namespace
} // namespace tess
