/*
 * Checks where the data root, the folders under it and the local network folder are found, by
 * setting environment variables and comparing the returned paths. The root is the first usable one
 * of TESSELLARIUM_HOME, XDG_DATA_HOME and HOME, and the network folder has a search order of its
 * own. Variables and the current folder belong to the whole process, so the tests hold them in
 * scoped objects or put them back, and cannot share a process with other threads that change them.
 */
#include "platform/base/Paths.h"

#include "tests/support/TemporaryDirectory.h"

#include <cstdlib>
#include <gtest/gtest.h>
#include <optional>
#include <string>

using tess::test::ScopedEnvironmentVariable;

TEST(Paths, RootPrefersTessellariumHomeThenXdgThenHome)
{
    struct Case {
        const char* tessHome;
        const char* xdg;
        const char* home;
        const char* expected;
    };
    // Each row drops one more source. An empty text counts like a missing one, and a relative
    // XDG_DATA_HOME is passed over, so "relative/xdg" ends at HOME with .local/share added.
    const Case cases[] = {
        {"/tmp/tess-a", "/tmp/xdg", "/tmp/home", "/tmp/tess-a"},
        {nullptr, "/tmp/xdg", "/tmp/home", "/tmp/xdg"},
        {nullptr, "relative/xdg", "/tmp/home", "/tmp/home/.local/share"},
        {nullptr, nullptr, "/tmp/home", "/tmp/home/.local/share"},
        {"", "", "/tmp/home", "/tmp/home/.local/share"},
    };
    for (const auto& c : cases) {
        ScopedEnvironmentVariable a("TESSELLARIUM_HOME", c.tessHome), b("XDG_DATA_HOME", c.xdg),
            h("HOME", c.home);
        EXPECT_EQ(tess::paths::root(), std::filesystem::path(c.expected)) << (c.tessHome ? c.tessHome : "-");
    }
}

// The root is worked out again whenever a variable's text changes, and a relative TESSELLARIUM_HOME
// follows the current folder; nothing from an earlier answer is kept past that.
TEST(Paths, RootFollowsEachChangeOfTheVariablesAndOfTheCurrentFolder)
{
    tess::test::TemporaryDirectory folder;
    const auto first = folder.path() / "first";
    const auto second = folder.path() / "second";
    std::filesystem::create_directories(first);
    std::filesystem::create_directories(second);
    // The current folder is kept here and put back after the block, so later tests do not run
    // inside a folder that goes with this test.
    const auto previous = std::filesystem::current_path();
    {
        // The relative "data" stays the same while the current folder moves from first to second,
        // so a root remembered by the variable's text alone would fail the second pair of checks.
        ScopedEnvironmentVariable a("TESSELLARIUM_HOME", "data"), b("XDG_DATA_HOME", nullptr), h("HOME", "/tmp/home");
        std::filesystem::current_path(first);
        EXPECT_EQ(tess::paths::root(), first / "data");
        EXPECT_EQ(tess::paths::applicationSupport(), first / "data" / "Tessellarium");
        std::filesystem::current_path(second);
        EXPECT_EQ(tess::paths::root(), second / "data");
        EXPECT_EQ(tess::paths::applicationSupport(), second / "data" / "Tessellarium");
    }
    std::filesystem::current_path(previous);

    // From here one variable changes at a time. HOME decides first, then XDG_DATA_HOME outranks
    // it, then TESSELLARIUM_HOME outranks both, and emptying the last one leads back to the
    // /tmp/xdg-b that is still set.
    ScopedEnvironmentVariable a("TESSELLARIUM_HOME", nullptr), b("XDG_DATA_HOME", nullptr), h("HOME", "/tmp/home-a");
    EXPECT_EQ(tess::paths::root(), std::filesystem::path("/tmp/home-a/.local/share"));
    ::setenv("HOME", "/tmp/home-b", 1);
    EXPECT_EQ(tess::paths::root(), std::filesystem::path("/tmp/home-b/.local/share"));
    ::setenv("XDG_DATA_HOME", "/tmp/xdg-b", 1);
    EXPECT_EQ(tess::paths::applicationSupport(), std::filesystem::path("/tmp/xdg-b/Tessellarium"));
    ::setenv("TESSELLARIUM_HOME", "/tmp/tess-b", 1);
    EXPECT_EQ(tess::paths::applicationSupport(), std::filesystem::path("/tmp/tess-b/Tessellarium"));
    ::setenv("TESSELLARIUM_HOME", "", 1);
    EXPECT_EQ(tess::paths::applicationSupport(), std::filesystem::path("/tmp/xdg-b/Tessellarium"));
}

TEST(Paths, FoldersLiveUnderTheRoot)
{
    // The other variables need no values here, as TESSELLARIUM_HOME comes before them.
    ScopedEnvironmentVariable a("TESSELLARIUM_HOME", "/tmp/tess-root");
    EXPECT_EQ(tess::paths::applicationSupport(), "/tmp/tess-root/Tessellarium");
    EXPECT_EQ(tess::paths::appGroupContainer(), "/tmp/tess-root/group.io.quorvatel.Tessellarium");
    EXPECT_EQ(tess::paths::ubiquityContainer(), "/tmp/tess-root/Tessellarium-CloudDocuments");
}

// Two data roots of one user are two computers on one network, so the network is found apart from the
// data root; only a network an earlier version kept beside the data stays where it is.
TEST(Paths, LocalNetworkIsOnePlacePerUserUnlessChosenOrKeptBesideTheData)
{
    tess::test::TemporaryDirectory folder;
    const auto withOldNetwork = folder.path() / "old-root";
    // The old network counts because its folder exists on disk, so it has to be created, while
    // fresh-root is only a name.
    std::filesystem::create_directories(withOldNetwork / "Tessellarium-LocalNetwork");
    const auto fresh = (folder.path() / "fresh-root").string();
    struct Case {
        const char* chosen;
        std::string dataRoot;
        const char* state;
        std::filesystem::path expected;
    };
    // The rows follow the order of choice: a chosen folder wins even over an old network, the old
    // network over XDG_STATE_HOME, and that over HOME with .local/state added. An empty choice and
    // a relative state folder are both passed over, as the fourth row shows.
    const Case cases[] = {
        {"/tmp/chosen-network", withOldNetwork.string(), "/tmp/state", "/tmp/chosen-network"},
        {nullptr, withOldNetwork.string(), "/tmp/state", withOldNetwork / "Tessellarium-LocalNetwork"},
        {nullptr, fresh, "/tmp/state", "/tmp/state/Tessellarium-LocalNetwork"},
        {"", fresh, "relative/state", "/tmp/home/.local/state/Tessellarium-LocalNetwork"},
        {nullptr, fresh, nullptr, "/tmp/home/.local/state/Tessellarium-LocalNetwork"},
    };
    for (const auto& c : cases) {
        ScopedEnvironmentVariable n("TESS_LOCAL_NETWORK_DIR", c.chosen), r("TESSELLARIUM_HOME", c.dataRoot.c_str()),
            s("XDG_STATE_HOME", c.state), h("HOME", "/tmp/home");
        EXPECT_EQ(tess::paths::localNetwork(), c.expected) << c.dataRoot << " " << (c.state ? c.state : "-");
    }
    // Two fresh data roots of one user meet on the same network.
    ScopedEnvironmentVariable n("TESS_LOCAL_NETWORK_DIR", nullptr), s("XDG_STATE_HOME", "/tmp/state");
    // The lambda is called at once, so its TESSELLARIUM_HOME object is gone before the one for the
    // second data root is made. Neither "a" nor "b" holds an old network, which would otherwise
    // keep the two apart.
    const auto firstComputer = [&] {
        ScopedEnvironmentVariable r("TESSELLARIUM_HOME", (folder.path() / "a").c_str());
        return tess::paths::localNetwork();
    }();
    ScopedEnvironmentVariable r("TESSELLARIUM_HOME", (folder.path() / "b").c_str());
    EXPECT_EQ(tess::paths::localNetwork(), firstComputer);
}
