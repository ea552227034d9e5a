#pragma once

#include "tests/support/TemporaryDirectory.h"

#include <gtest/gtest.h>

#include <optional>

namespace tess::test {

// Local daemons find their simulated network apart from their data root, once per user. A test's
// daemons (its own and those the program's supervisor launches) share a network of that test's own,
// and nothing reaches the user's real one: each test gets a fresh folder, and whatever runs outside a
// test (suite set-ups) the folder of the whole run that the test main keeps.
class PrivateLocalNetwork : public ::testing::EmptyTestEventListener {
public:
    void OnTestStart(const ::testing::TestInfo&) override
    {
        folder_.emplace();
        variable_.emplace("TESS_LOCAL_NETWORK_DIR", (folder_->path() / "Tessellarium-LocalNetwork").c_str());
    }
    void OnTestEnd(const ::testing::TestInfo&) override
    {
        variable_.reset();
        folder_.reset();
    }

private:
    std::optional<TemporaryDirectory> folder_;
    std::optional<ScopedEnvironmentVariable> variable_;
};

// The network of a whole test run, for what runs outside any one test.
struct RunLocalNetwork {
    TemporaryDirectory folder;
    ScopedEnvironmentVariable variable{"TESS_LOCAL_NETWORK_DIR",
                                       (folder.path() / "Tessellarium-LocalNetwork").c_str()};
};

} // namespace tess::test
