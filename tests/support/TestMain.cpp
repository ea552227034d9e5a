#include "tests/support/LeakCheck.h"
#include "tests/support/PrivateLocalNetwork.h"

#include <QCoreApplication>
#include <gtest/gtest.h>

// Every test runs on a main thread that owns a Qt event loop, as the program does.
int main(int argc, char** argv)
{
    int result = 0;
    {
        tess::test::RunLocalNetwork runNetwork;
        QCoreApplication app(argc, argv);
        ::testing::InitGoogleTest(&argc, argv);
        ::testing::UnitTest::GetInstance()->listeners().Append(new tess::test::PrivateLocalNetwork);
        result = RUN_ALL_TESTS();
    }
    tess::test::checkForLeaksBeforeExit();
    return result;
}
