// A second start of the program and the file manager's actions reach the running program through
// its own socket when there is no session bus: here this test plays the running program (it holds
// the instance lock and listens), and the program itself, started without a bus, is the second start.
#include "app/TessellariumInstanceChannel.h"
#include "platform/base/ExclusiveFileLock.h"
#include "platform/process/ChildProcess.h"
#include "tests/support/TemporaryDirectory.h"

#include <QCoreApplication>
#include <gtest/gtest.h>

#include <fstream>
#include <mutex>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

using namespace tess;
using namespace std::chrono_literals;

namespace {

struct Ran {
    int status = -1;
    std::string output;
};

class InstanceChannelTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        support = home.path() / "Tessellarium";
        std::filesystem::create_directories(support);
        ::chmod(support.c_str(), 0700);
        socket = TessellariumInstanceChannel::socketPath(support);
    }

    // The program with these arguments, over this test's data folder and without a session bus. The
    // channel answers on this thread, so the events run while the program does; the program is a
    // separate process on the wall clock, so the wait is bounded by a guard, not a time-out under test.
    Ran runProgram(const std::vector<std::string>& arguments)
    {
        auto environment = currentProcessEnvironment();
        environment["TESSELLARIUM_HOME"] = home.path().string();
        environment["QT_QPA_PLATFORM"] = "offscreen";
        environment["TESSELLARIUM_RESOURCES"] = TESS_BUNDLE_RESOURCES_DIR;
        environment.erase("DBUS_SESSION_BUS_ADDRESS");
        auto output = std::make_shared<std::string>();
        auto mutex = std::make_shared<std::mutex>();
        const auto process = ChildProcess::launch(
            {std::filesystem::path(TESS_BUNDLE_BIN_DIR) / "tessellarium", arguments, std::nullopt,
             environment},
            [output, mutex](std::string_view chunk) {
                std::lock_guard lock(*mutex);
                output->append(chunk);
            },
            nullptr);
        const auto limit = std::chrono::steady_clock::now() + 60s;
        while (process->isRunning() && std::chrono::steady_clock::now() < limit) {
            QCoreApplication::processEvents();
            std::this_thread::sleep_for(5ms);
        }
        EXPECT_TRUE(process->waitUntilExit(1000ms));
        process->waitForEndOfOutput(5000ms);
        std::lock_guard lock(*mutex);
        return {process->terminationStatus(), *output};
    }

    test::TemporaryDirectory home;
    std::filesystem::path support;
    std::filesystem::path socket;
};

// A request from a thread of this process while the main thread serves the channel.
template <typename Ask> TessellariumInstanceChannel::Answer askFromAnotherThread(Ask ask)
{
    TessellariumInstanceChannel::Answer answer;
    std::atomic<bool> done = false;
    std::thread asker([&] {
        answer = ask();
        done = true;
    });
    while (!done) {
        QCoreApplication::processEvents();
        std::this_thread::sleep_for(1ms);
    }
    asker.join();
    return answer;
}

} // namespace

TEST_F(InstanceChannelTest, ASecondStartWithoutABusAsksTheRunningProgramToReopenAndEnds)
{
    auto lock = ExclusiveFileLock::tryAcquire(support / ".tessellarium-instance.lock");
    ASSERT_TRUE(lock);
    // A socket file left by a program that was killed stands where the running one listens.
    std::ofstream(socket).put('x');
    int reopens = 0;
    TessellariumInstanceChannel channel(socket, {[&] { ++reopens; }, nullptr, nullptr}, ::geteuid());
    ASSERT_EQ(channel.listen(), std::nullopt);
    struct stat status {};
    ASSERT_EQ(::stat(socket.c_str(), &status), 0);
    EXPECT_TRUE(S_ISSOCK(status.st_mode));
    EXPECT_EQ(status.st_mode & 0077, 0u) << "only its owner may connect";

    const auto second = runProgram({});
    EXPECT_EQ(second.status, 0) << second.output;
    EXPECT_NE(second.output.find("Tessellarium is already running."), std::string::npos) << second.output;
    EXPECT_EQ(reopens, 1);
}

// The file manager's action ("tessellarium --service ...") gets the running program's answer, and
// says the program is not running only when none listens.
TEST_F(InstanceChannelTest, AFileManagerActionWithoutABusGetsTheRunningProgramsAnswer)
{
    const std::string refusal = "Select a warped Tessellarium item to restore.";
    struct Case {
        const char* name;
        bool listening;
        std::optional<std::string> answer;
        int status;
        std::string printed; // none: the program says nothing of its own

    } cases[] = {
        {"handed over", true, std::nullopt, 0, ""},
        {"refused by the program", true, refusal, 1, refusal},
        {"no program runs", false, std::nullopt, 1, "Tessellarium is not running."},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        std::vector<std::pair<std::string, std::vector<std::string>>> requests;
        TessellariumInstanceChannel channel(
            socket,
            {nullptr,
             [&](const std::string& method, const std::vector<std::string>& paths) {
                 requests.emplace_back(method, paths);
                 return row.answer;
             },
             nullptr},
            ::geteuid());
        if (row.listening)
            ASSERT_EQ(channel.listen(), std::nullopt);
        else
            std::filesystem::remove(socket);
        const auto ran = runProgram({"--service", "restoreFromTessellarium", "/srv/a folder", "/srv/b"});
        EXPECT_EQ(ran.status, row.status) << ran.output;
        if (row.printed.empty()) {
            EXPECT_EQ(ran.output.find("not running"), std::string::npos) << ran.output;
            EXPECT_EQ(ran.output.find(refusal), std::string::npos) << ran.output;
        } else
            EXPECT_NE(ran.output.find(row.printed), std::string::npos) << ran.output;
        if (row.listening) {
            ASSERT_EQ(requests.size(), 1u);
            EXPECT_EQ(requests[0].first, "restoreFromTessellarium");
            EXPECT_EQ(requests[0].second, (std::vector<std::string>{"/srv/a folder", "/srv/b"}));
        } else {
            EXPECT_TRUE(requests.empty());
        }
    }
}

// Only the program's own user is served: a process of another user (here, a channel that expects
// another user) gets no answer and starts nothing.
TEST_F(InstanceChannelTest, AProcessOfAnotherUserIsNotServed)
{
    int reopens = 0;
    int services = 0;
    TessellariumInstanceChannel channel(socket,
                                        {[&] { ++reopens; },
                                         [&](const std::string&, const std::vector<std::string>&) {
                                             ++services;
                                             return std::optional<std::string>();
                                         },
                                         nullptr},
                                        ::geteuid() + 1);
    ASSERT_EQ(channel.listen(), std::nullopt);
    EXPECT_FALSE(
        askFromAnotherThread([&] { return TessellariumInstanceChannel::reopen(socket, 5000ms); }).reached);
    EXPECT_FALSE(askFromAnotherThread([&] {
                     return TessellariumInstanceChannel::service(socket, "warpToTessellarium", {"/srv/a"},
                                                                 5000ms);
                 }).reached);
    EXPECT_EQ(reopens, 0);
    EXPECT_EQ(services, 0);
}
