#include <QCoreApplication>
#include <gtest/gtest.h>

// Every test runs on a main thread that owns a Qt event loop, as the program does.
int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
