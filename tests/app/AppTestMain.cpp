#include "tests/support/LeakCheck.h"
#include "tests/support/PrivateLocalNetwork.h"

#include <QApplication>
#include <gtest/gtest.h>

#include <cstdlib>

// The application's tests run on a main thread that owns a widget application, as the program does.
int main(int argc, char** argv)
{
    ::setenv("QT_QPA_PLATFORM", "offscreen", 0);
    // The bundle's resources, as the program finds them beside itself: the windows show the texts of its
    // English table, worded for this desktop, and not the built-in ones. (ctest's environment for these
    // tests holds only the platform: its list of variables loses all but the first.)
    ::setenv("TESSELLARIUM_RESOURCES", TESS_BUNDLE_RESOURCES_DIR, 0);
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
