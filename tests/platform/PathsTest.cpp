#include "platform/Paths.h"

#include <cstdlib>
#include <gtest/gtest.h>
#include <optional>
#include <string>

namespace {

class ScopedEnv {
public:
    ScopedEnv(const char* name, const char* value) : name_(name)
    {
        if (const char* old = std::getenv(name))
            old_ = old;
        if (value)
            ::setenv(name, value, 1);
        else
            ::unsetenv(name);
    }
    ~ScopedEnv()
    {
        if (old_)
            ::setenv(name_, old_->c_str(), 1);
        else
            ::unsetenv(name_);
    }

private:
    const char* name_;
    std::optional<std::string> old_;
};

} // namespace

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
        ScopedEnv a("TESSELLARIUM_HOME", c.tessHome), b("XDG_DATA_HOME", c.xdg), h("HOME", c.home);
        EXPECT_EQ(tess::paths::root(), std::filesystem::path(c.expected)) << (c.tessHome ? c.tessHome : "-");
    }
}

TEST(Paths, FoldersLiveUnderTheRoot)
{
    ScopedEnv a("TESSELLARIUM_HOME", "/tmp/tess-root");
    EXPECT_EQ(tess::paths::applicationSupport(), "/tmp/tess-root/Tessellarium");
    EXPECT_EQ(tess::paths::appGroupContainer(), "/tmp/tess-root/group.io.quorvatel.Tessellarium");
    EXPECT_EQ(tess::paths::ubiquityContainer(), "/tmp/tess-root/Tessellarium-CloudDocuments");
}
