#pragma once

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <httplib.h>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <sys/types.h>
#include <thread>
#include <vector>

namespace tess::test {

// User and system time of another process so far, from /proc/<pid>/stat (0 when it cannot be read).
double processCpuSecondsOf(pid_t pid);

// What a run of the daemon executable to its end gave.
struct DaemonCommandResult {
    int exitStatus = -1;
    std::string output; // standard output and standard error, interleaved as written
};

// Runs the daemon executable to completion (for commands such as `seed`, or refused command lines).
// `environment` adds to the test's own environment; a value of "\x01unset" removes the variable.
DaemonCommandResult runLocalDaemonCommand(const std::filesystem::path& executable,
                                          const std::vector<std::string>& arguments,
                                          const std::map<std::string, std::string>& environment = {});

// A fresh 12-word recovery phrase, from the executable's own `seed` command.
std::string freshLocalDaemonSeedPhrase(const std::filesystem::path& executable);

// The test hooks of a daemon that listens on `port` of 127.0.0.1 with its test hooks on, started by this
// class or by the program's own supervisor. See LocalDaemonProcess::failRoute and armedRouteHooks.
void failLocalDaemonRoute(int port, const std::string& password, const std::string& method,
                          const std::string& pathPrefix, int status, const std::string& body, int count);
int armedLocalDaemonRouteHooks(int port, const std::string& password);

// A daemon that ended before it listened: its exit status and everything it printed.
class LocalDaemonStartFailure : public std::runtime_error {
public:
    LocalDaemonStartFailure(int exitStatus, std::string output)
        : std::runtime_error("the daemon did not start: " + output), exitStatus(exitStatus),
          output(std::move(output))
    {
    }
    int exitStatus;
    std::string output;
};

// The local storage daemon as a child process on 127.0.0.1 with a free port of its own, started with
// the program's command line, the API password and the wallet seed in its environment, and (by
// default) its test hooks. The destructor sends SIGTERM and waits for the exit. Start it from the
// main thread: the child is also told to end when the thread that started it ends, so a test that
// dies leaves no daemon behind.
class LocalDaemonProcess {
public:
    using Json = nlohmann::json;

    struct Settings {
        std::filesystem::path executable;
        std::filesystem::path dataDirectory;
        std::filesystem::path networkDirectory;
        std::string password = "test-password";
        std::string seed; // empty: a fresh one
        std::vector<std::string> extraArguments;
        bool autopilotEnabled = true;
        bool testHooks = true;

        // Data and network folders under `root`, the program's command line plus `extra`.
        static Settings in(const std::filesystem::path& root, std::vector<std::string> extra = {})
        {
            Settings s;
            s.dataDirectory = root / "data";
            s.networkDirectory = root / "network";
            s.extraArguments = std::move(extra);
            return s;
        }
    };

    // Throws std::runtime_error when the daemon ends before it names its port.
    explicit LocalDaemonProcess(Settings settings);
    // The daemon another process of the test started with these settings and listens on `port`: a
    // child process of a test talks to its parent's daemon, which it neither starts nor ends.
    LocalDaemonProcess(Settings settings, int port);
    ~LocalDaemonProcess();
    LocalDaemonProcess(const LocalDaemonProcess&) = delete;
    LocalDaemonProcess& operator=(const LocalDaemonProcess&) = delete;

    int port() const { return port_; }
    // The daemon's process id, for figures read from /proc.
    pid_t pid() const { return pid_; }
    // The processor time (user and system) the daemon has used so far.
    double cpuSeconds() const { return processCpuSecondsOf(pid_); }
    // "127.0.0.1:<port>", as a launch configuration's HTTP address.
    std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
    const Settings& settings() const { return settings_; }
    std::unique_ptr<httplib::Client> client(bool authenticated = true) const;

    // Sends SIGTERM and waits for the exit; returns the exit status (or 128 + signal).
    int terminate();
    // Sends SIGTERM and waits at most `limit` for the exit; a daemon still running then is killed
    // (SIGKILL) and nullopt returned. For tests of a prompt stop; `limit` should be generous.
    std::optional<int> terminateWithin(std::chrono::milliseconds limit);
    std::string output();

    // Plain requests with the API password.
    httplib::Result get(const std::string& path);
    httplib::Result post(const std::string& path, const Json& body);
    httplib::Result put(const std::string& path, const Json& body);
    httplib::Result putBytes(const std::string& path, const std::string& bytes);
    httplib::Result del(const std::string& path);
    // The decoded body of a 200 answer; throws std::runtime_error naming the route on anything else.
    Json getJson(const std::string& path);

    // Enables the autopilot so that contracts form, and makes the bucket unless it exists. Throws
    // std::runtime_error when the daemon refuses either.
    void prepareForUploads(const std::string& bucket = "tessellarium");

    // Test hooks: the next `count` calls of `method` (empty: any) whose path starts with `pathPrefix`
    // are answered with `status` and `body`; a negative count means every call. Throws when refused.
    void failRoute(const std::string& method, const std::string& pathPrefix, int status,
                   const std::string& body, int count);
    // The number of route hooks still armed.
    int armedRouteHooks();

private:
    void readOutput();

    Settings settings_;
    pid_t pid_ = -1;
    int outputFd_ = -1;
    int port_ = 0;
    std::optional<int> exitStatus_;
    std::thread reader_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::string output_;
    bool outputClosed_ = false;
};

} // namespace tess::test
