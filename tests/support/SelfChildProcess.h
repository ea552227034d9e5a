#pragma once

// This test binary started again as a child process that runs one test, its standard output read
// through a pipe, for the tests that kill the program (SIGKILL) at a moment the child reports.
// The child's temporary folder (TMPDIR) is one of this object's own: a killed child never removes the
// folders its fixtures made there, so they go with this object.

#include <csignal>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "tests/support/TemporaryDirectory.h"

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace tess::test {

class SelfChildProcess {
public:
    struct Options {
        // The one test the child runs, as a gtest filter ("Suite.Name").
        std::string test;
        // Added to this process's environment ("NAME=value").
        std::vector<std::string> environment;
        // Standard error goes into the same pipe.
        bool captureStandardError = false;
    };

    explicit SelfChildProcess(const Options& options)
    {
        int output[2];
        if (::pipe(output) != 0) {
            pipeError_ = errno;
            return;
        }
        readEnd_ = output[0];
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, output[1], STDOUT_FILENO);
        if (options.captureStandardError)
            posix_spawn_file_actions_adddup2(&actions, output[1], STDERR_FILENO);
        posix_spawn_file_actions_addclose(&actions, output[0]);
        std::string executable = std::filesystem::read_symlink("/proc/self/exe").string();
        std::string filter = "--gtest_filter=" + options.test;
        char* argv[] = {executable.data(), filter.data(), nullptr};
        // A variable the test gives (and TMPDIR) takes the place of the one this process has: with both in
        // the child's environment the child would read this process's, whatever the test gave.
        std::vector<std::string> variables{"TMPDIR=" + childTemporaryFolder_.path().string()};
        variables.insert(variables.end(), options.environment.begin(), options.environment.end());
        const auto given = [&variables](std::string_view variable) {
            const auto equals = variable.find('=');
            if (equals == std::string_view::npos)
                return false;
            const auto name = variable.substr(0, equals + 1);
            return std::any_of(variables.begin(), variables.end(),
                               [name](const std::string& each) { return each.starts_with(name); });
        };
        std::vector<std::string> inherited;
        for (char** variable = environ; *variable; ++variable)
            if (!given(*variable))
                inherited.emplace_back(*variable);
        variables.insert(variables.begin(), inherited.begin(), inherited.end());
        std::vector<char*> envp;
        for (auto& variable : variables)
            envp.push_back(variable.data());
        envp.push_back(nullptr);
        spawnError_ = posix_spawn(&pid_, executable.c_str(), &actions, nullptr, argv, envp.data());
        posix_spawn_file_actions_destroy(&actions);
        ::close(output[1]);
    }

    SelfChildProcess(const SelfChildProcess&) = delete;
    SelfChildProcess& operator=(const SelfChildProcess&) = delete;

    // A child the test did not wait for is not left running behind it.
    ~SelfChildProcess()
    {
        (void)killAndWait();
    }

    // 0 when the pipe was made; errno otherwise.
    int pipeError() const { return pipeError_; }
    // posix_spawn's answer: 0 when the child started.
    int spawnError() const { return pipeError_ != 0 ? pipeError_ : spawnError_; }

    // Reads until the child has said `marker` or its output ends; whether it said it.
    bool readUntil(std::string_view marker)
    {
        char buffer[4096];
        while (readEnd_ >= 0 && output_.find(marker) == std::string::npos) {
            const auto n = ::read(readEnd_, buffer, sizeof buffer);
            if (n <= 0)
                break;
            output_.append(buffer, static_cast<std::size_t>(n));
        }
        return output_.find(marker) != std::string::npos;
    }

    const std::string& output() const { return output_; }

    void kill()
    {
        if (pid_ > 0 && !waited_)
            ::kill(pid_, SIGKILL);
    }

    // Waits for the child's end and closes the pipe; the wait status.
    int wait()
    {
        if (pid_ > 0 && !waited_) {
            ::waitpid(pid_, &status_, 0);
            waited_ = true;
        }
        if (readEnd_ >= 0) {
            ::close(readEnd_);
            readEnd_ = -1;
        }
        return status_;
    }

    int killAndWait()
    {
        kill();
        return wait();
    }

private:
    TemporaryDirectory childTemporaryFolder_;
    int pipeError_ = 0;
    int spawnError_ = 0;
    int readEnd_ = -1;
    pid_t pid_ = 0;
    bool waited_ = false;
    int status_ = 0;
    std::string output_;
};

} // namespace tess::test
