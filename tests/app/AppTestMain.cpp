#include "tests/support/LeakCheck.h"
#include "tests/support/PrivateLocalNetwork.h"

#include <QApplication>
#include <gtest/gtest.h>

#include <cstdlib>

// The application's tests run on a main thread that owns a widget application, as the program does.
int main(int argc, char** argv)
{
    ::setenv("QT_QPA_PLATFORM", "offscreen", 0);
    int result = 0;
    {
        tess::test::RunLocalNetwork runNetwork;
        QApplication app(argc, argv);
        QApplication::setQuitOnLastWindowClosed(false);
        ::testing::InitGoogleTest(&argc, argv);
        ::testing::UnitTest::GetInstance()->listeners().Append(new tess::test::PrivateLocalNetwork);
        result = RUN_ALL_TESTS();
    }
    tess::test::checkForLeaksBeforeExit();
    return result;
}
