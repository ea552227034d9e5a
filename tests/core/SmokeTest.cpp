/*
 * Checks that tests run on the thread of an existing QCoreApplication.
 */
#include <QCoreApplication>
#include <QThread>
#include <gtest/gtest.h>

TEST(TestHarness, RunsOnTheApplicationMainThread)
{
    ASSERT_NE(QCoreApplication::instance(), nullptr);
    EXPECT_EQ(QThread::currentThread(), QCoreApplication::instance()->thread());
}
