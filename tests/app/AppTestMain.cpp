#include <QApplication>
#include <gtest/gtest.h>

#include <cstdlib>

// The application's tests run on a main thread that owns a widget application, as the program does.
int main(int argc, char** argv)
{
    ::setenv("QT_QPA_PLATFORM", "offscreen", 0);
    QApplication app(argc, argv);
    QApplication::setQuitOnLastWindowClosed(false);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
