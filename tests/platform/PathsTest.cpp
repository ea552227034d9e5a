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

TEST(Paths, FoldersLiveUnderTheRoot)
{
    ScopedEnvironmentVariable a("TESSELLARIUM_HOME", "/tmp/tess-root");
    EXPECT_EQ(tess::paths::applicationSupport(), "/tmp/tess-root/Tessellarium");
    EXPECT_EQ(tess::paths::appGroupContainer(), "/tmp/tess-root/group.io.quorvatel.Tessellarium");
    EXPECT_EQ(tess::paths::ubiquityContainer(), "/tmp/tess-root/Tessellarium-CloudDocuments");
}
