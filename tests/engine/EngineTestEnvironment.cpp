#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

namespace {

// Every engine test runs under a private root, so the activity log, the settings and the engine's
// folders never touch the real user's data.
struct PrivateRoot : ::testing::Environment {
    std::filesystem::path root;
    PrivateRoot()
    {
        std::string pattern = (std::filesystem::temp_directory_path() / "tess-engine-home-XXXXXX").string();
        if (::mkdtemp(pattern.data()) != nullptr) {
            root = pattern;
            ::setenv("TESSELLARIUM_HOME", pattern.c_str(), 1);
        }
    }
    void TearDown() override
    {
        std::error_code ignored;
        if (!root.empty())
            std::filesystem::remove_all(root, ignored);
    }
};

[[maybe_unused]] auto* const environment = ::testing::AddGlobalTestEnvironment(new PrivateRoot);

} // namespace
