#include "platform/base/ProcessMemory.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace tess {
namespace {

// The threads' cache depth is added once to whatever the environment already chooses, and a process
// whose environment chooses it (the one started again, or a person's own choice) is not started again:
// an answer other than none for such a text would start the program over and over.
TEST(ProcessMemory, TheThreadCacheDepthIsAddedOnceAndAnEnvironmentThatChoosesItStands)
{
    struct Case {
        const char* current;
        std::optional<std::string> expected;
    };
    const Case cases[] = {
        {nullptr, "glibc.malloc.tcache_count=256"},
        {"", "glibc.malloc.tcache_count=256"},
        {"glibc.malloc.mxfast=0", "glibc.malloc.mxfast=0:glibc.malloc.tcache_count=256"},
        {"glibc.malloc.tcache_count=256", std::nullopt},
        {"glibc.malloc.tcache_count=7", std::nullopt},
        {"glibc.malloc.mxfast=0:glibc.malloc.tcache_count=64", std::nullopt},
        {"glibc.malloc.tcache_count=64:glibc.malloc.mxfast=0", std::nullopt},
        // A name that only ends like the setting's is another setting.
        {"glibc.malloc.tcache_max=512", "glibc.malloc.tcache_max=512:glibc.malloc.tcache_count=256"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.current ? c.current : "(unset)");
        EXPECT_EQ(allocatorTunablesToStartWith(c.current), c.expected);
        // What the process is started with chooses the depth, so it is never started again from there.
        if (const auto started = allocatorTunablesToStartWith(c.current))
            EXPECT_EQ(allocatorTunablesToStartWith(started->c_str()), std::nullopt);
    }
}

} // namespace
} // namespace tess
