// The test binary started again as a child of a test: what the child finds in its environment. A variable
// the test hands the child is the one the child reads, even where this process has one of that name (a
// test before may have left it, or the harness set it for every test): with both in the child's
// environment the child would read this process's, and a test giving its own folder would see the child
// work in another.

#include "tests/support/SelfChildProcess.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

namespace tess::test {
namespace {

constexpr const char* kChildSwitch = "TESS_SELF_CHILD_SAYS_ITS_VARIABLE";
constexpr const char* kProbe = "TESS_SELF_CHILD_PROBE";

// The child's side: the variable as it finds it.
TEST(SelfChildProcessChild, SaysItsVariable)
{
    if (!std::getenv(kChildSwitch))
        GTEST_SKIP() << "runs only as the child of the environment test";
    const char* value = std::getenv(kProbe);
    std::cout << "PROBE [" << (value ? value : "(unset)") << "]\nPROBE END" << std::endl;
}

TEST(SelfChildProcess, TheChildReadsTheVariablesTheTestGivesAndThisProcessesOthers)
{
    struct Case {
        const char* name;
        const char* here; // this process's value; null: unset
        std::optional<std::string> given;
        std::string read;
    };
    const std::vector<Case> cases = {
        {"given, unset here", nullptr, "given", "given"},
        {"given over this process's", "this process's", "given", "given"},
        {"given empty over this process's", "this process's", "", ""},
        {"this process's alone", "this process's", std::nullopt, "this process's"},
        {"neither", nullptr, std::nullopt, "(unset)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScopedEnvironmentVariable here(kProbe, c.here);
        std::vector<std::string> environment{std::string(kChildSwitch) + "=1"};
        if (c.given)
            environment.push_back(std::string(kProbe) + "=" + *c.given);
        SelfChildProcess child({"SelfChildProcessChild.SaysItsVariable", environment});
        ASSERT_EQ(child.spawnError(), 0);
        ASSERT_TRUE(child.readUntil("PROBE END")) << child.output();
        EXPECT_NE(child.output().find("PROBE [" + c.read + "]\n"), std::string::npos) << child.output();
        EXPECT_EQ(child.wait(), 0);
        // This process keeps its own.
        const char* after = std::getenv(kProbe);
        EXPECT_EQ(after ? std::optional<std::string>(after) : std::nullopt,
                  c.here ? std::optional<std::string>(c.here) : std::nullopt);
    }
}

} // namespace
} // namespace tess::test
