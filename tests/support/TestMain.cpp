#include "tests/support/LeakCheck.h"
#include "tests/support/TemporaryDirectory.h"

#include <QCoreApplication>
#include <gtest/gtest.h>
#include <optional>

namespace {

// Local daemons find their simulated network apart from their data root, once per user. A test's
// daemons (its own and those the program's supervisor launches) share a network of that test's own,
// and nothing reaches the user's real one: each test gets a fresh folder, and whatever runs outside a
// test (suite set-ups) one of the whole run.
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
    std::optional<tess::test::TemporaryDirectory> folder_;
    std::optional<tess::test::ScopedEnvironmentVariable> variable_;
};

} // namespace

// Every test runs on a main thread that owns a Qt event loop, as the program does.
int main(int argc, char** argv)
{
    int result = 0;
    {
        tess::test::TemporaryDirectory runNetwork;
        tess::test::ScopedEnvironmentVariable runVariable(
            "TESS_LOCAL_NETWORK_DIR", (runNetwork.path() / "Tessellarium-LocalNetwork").c_str());
        QCoreApplication app(argc, argv);
        ::testing::InitGoogleTest(&argc, argv);
        ::testing::UnitTest::GetInstance()->listeners().Append(new PrivateLocalNetwork);
        result = RUN_ALL_TESTS();
    }
    tess::test::checkForLeaksBeforeExit();
    return result;
}
