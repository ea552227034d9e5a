// Daemon requests read the launch settings again whenever the file may have changed: a file that
// changed between two requests, however little, answers with its new content, and the checks of a read
// apply to every read.

#include "platform/base/AtomicFile.h"
#include "renterd/RenterdServiceError.h"
#include "renterd/supervisor/RenterdLaunchConfiguration.h"
#include "tests/renterd/RenterdErrorProbes.h"
#include "tests/support/TemporaryDirectory.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

namespace tess {
namespace {

class LaunchConfigurationRereadTest : public ::testing::Test {
protected:
    test::TemporaryDirectory root;
    std::filesystem::path dataDirectory = root.path() / "Tessellarium" / "Renterd";
    RenterdLaunchConfigurationStore store{dataDirectory, [] { return false; }};

    RenterdLaunchConfiguration defaults() const
    {
        return RenterdLaunchConfiguration::defaultConfiguration(dataDirectory);
    }
    void writeSettings(const std::string& text)
    {
        std::filesystem::create_directories(dataDirectory);
        std::filesystem::permissions(dataDirectory, std::filesystem::perms::owner_all);
        writeFileAtomically(store.fileURL(), text);
    }
};

TEST_F(LaunchConfigurationRereadTest, EachReadAnswersWithTheFileAsItIsNow)
{
    auto first = defaults();
    first.httpAddress = "127.0.0.1:9980";
    auto second = first;
    // The same length, so that only the bytes themselves tell the two apart.
    second.httpAddress = "127.0.0.1:9981";
    auto third = first;
    third.generatedWalletAddress = "addr";
    for (const auto& expected : {first, first, second, first, third, second}) {
        writeSettings(encodeLaunchConfiguration(expected));
        EXPECT_EQ(store.currentLaunchConfiguration(), expected);
    }
    // Edited in place with the same length, inode and (within the tick) the same times: only the
    // kernel's note of the write tells the two versions apart.
    for (const auto& expected : {first, second, second, first}) {
        const auto text = encodeLaunchConfiguration(expected);
        const int fd = ::open(store.fileURL().c_str(), O_WRONLY | O_TRUNC);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
        ::close(fd);
        EXPECT_EQ(store.currentLaunchConfiguration(), expected);
        EXPECT_EQ(store.currentLaunchConfiguration(), expected);
    }
}

TEST_F(LaunchConfigurationRereadTest, AnUnchangedFileIsSharedAndAChangedOneGivesANewRecord)
{
    auto first = defaults();
    auto second = first;
    second.httpAddress = "127.0.0.1:9981";
    writeSettings(encodeLaunchConfiguration(first));
    const auto held = store.sharedCurrentLaunchConfiguration();
    ASSERT_EQ(*held, first);
    // Asked again with the file as it was: the same record, not a copy of it.
    EXPECT_EQ(store.sharedCurrentLaunchConfiguration(), held);
    EXPECT_EQ(RenterdLaunchConfigurationStore(dataDirectory, [] { return false; }).sharedCurrentLaunchConfiguration(),
              held);
    for (const auto& expected : {second, first}) {
        writeSettings(encodeLaunchConfiguration(expected));
        const auto now = store.sharedCurrentLaunchConfiguration();
        EXPECT_EQ(*now, expected);
        EXPECT_NE(now, held);
        EXPECT_EQ(store.currentLaunchConfiguration(), expected);
    }
    // What a caller holds stays as it was read.
    EXPECT_EQ(*held, first);
}

TEST_F(LaunchConfigurationRereadTest, ARefusedChangeIsRefusedAfterGoodReads)
{
    const auto good = defaults();
    writeSettings(encodeLaunchConfiguration(good));
    ASSERT_EQ(store.currentLaunchConfiguration(), good);

    auto wildcard = good;
    wildcard.httpAddress = "0.0.0.0:9980";
    auto outside = good;
    outside.dataDirectoryPath = (root.path() / "Elsewhere").string();
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"{}",
         "The saved Ziz3 Oreve launch configuration is unreadable. Tessellarium preserved it and refused "
         "to replace it with fresh state."},
        {encodeLaunchConfiguration(wildcard), "The saved Ziz3 Oreve private API addresses are not loopback-only."},
        {encodeLaunchConfiguration(outside),
         "The saved Ziz3 Oreve data directory is outside Tessellarium's private storage."},
    };
    for (const auto& [text, refusal] : cases) {
        SCOPED_TRACE(text);
        writeSettings(text);
        EXPECT_EQ(test::refusalOf([&] { (void)store.currentLaunchConfiguration(); },
                                  RenterdServiceError::Kind::persistedStateUnreadable),
                  refusal);
        EXPECT_EQ(readWholeFile(store.fileURL()), text);
        // The good file read again after the refusal answers as before.
        writeSettings(encodeLaunchConfiguration(good));
        EXPECT_EQ(store.currentLaunchConfiguration(), good);
    }
}

TEST_F(LaunchConfigurationRereadTest, AnOlderFileWrittenAgainIsMigratedAgain)
{
    auto older = defaults();
    older.bundledVersion = "v2.0.0";
    older.usesInstantSync = false;
    const auto olderText = encodeLaunchConfiguration(older);
    for (int read = 0; read < 2; ++read) {
        SCOPED_TRACE(read);
        writeSettings(olderText);
        EXPECT_EQ(store.currentLaunchConfiguration(), defaults());
        EXPECT_EQ(readWholeFile(store.fileURL()), encodeLaunchConfiguration(defaults()));
    }
}

TEST_F(LaunchConfigurationRereadTest, TwoDataDirectoriesWithTheSameBytesAreEachValidated)
{
    // The same text is valid for the folder it names and refused for any other.
    const auto good = defaults();
    const auto text = encodeLaunchConfiguration(good);
    writeSettings(text);
    ASSERT_EQ(store.currentLaunchConfiguration(), good);

    const auto otherDirectory = root.path() / "Other" / "Renterd";
    RenterdLaunchConfigurationStore other{otherDirectory, [] { return false; }};
    std::filesystem::create_directories(otherDirectory);
    std::filesystem::permissions(otherDirectory, std::filesystem::perms::owner_all);
    writeFileAtomically(other.fileURL(), text);
    EXPECT_EQ(test::refusalOf([&] { (void)other.currentLaunchConfiguration(); },
                              RenterdServiceError::Kind::persistedStateUnreadable),
              "The saved Ziz3 Oreve data directory is outside Tessellarium's private storage.");
}

} // namespace
} // namespace tess
