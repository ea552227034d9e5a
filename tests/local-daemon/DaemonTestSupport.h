#pragma once

#include <condition_variable>
#include <filesystem>
#include <httplib.h>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace tess::localdaemon::test {

using Json = nlohmann::json;

// A folder removed with everything in it when the test ends.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

struct ProcessResult {
    int exitStatus = -1;
    std::string output;
};

// Runs the daemon executable to completion (for commands such as `seed`, or refused command lines).
ProcessResult runDaemonCommand(const std::vector<std::string>& arguments,
                               const std::map<std::string, std::string>& environment = {});

// A daemon that ended before it listened: its exit status and everything it printed.
class DaemonStartFailure : public std::runtime_error {
public:
    DaemonStartFailure(int exitStatus, std::string output)
        : std::runtime_error("the daemon did not start: " + output), exitStatus(exitStatus),
          output(std::move(output))
    {
    }
    int exitStatus;
    std::string output;
};

// A daemon process on 127.0.0.1 with a port of its own, started with the program's command line.
class DaemonProcess {
public:
    struct Settings {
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

    // Throws DaemonStartFailure when the daemon ends before it listens.
    explicit DaemonProcess(Settings settings);
    ~DaemonProcess();
    DaemonProcess(const DaemonProcess&) = delete;
    DaemonProcess& operator=(const DaemonProcess&) = delete;

    int port() const { return port_; }
    const Settings& settings() const { return settings_; }
    std::unique_ptr<httplib::Client> client(bool authenticated = true) const;

    // Sends SIGTERM and waits for the exit; returns the exit status (or 128 + signal).
    int terminate();
    std::string output();

    // JSON helpers that fail the test on an unexpected status.
    Json getJson(const std::string& path);
    httplib::Result get(const std::string& path);
    httplib::Result post(const std::string& path, const Json& body);
    httplib::Result put(const std::string& path, const Json& body);
    httplib::Result putBytes(const std::string& path, const std::string& bytes);
    httplib::Result del(const std::string& path);

    // Enables the autopilot so that contracts form, and makes the bucket.
    void prepareForUploads(const std::string& bucket = "tessellarium");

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

// A repeatable pseudo-random body of the given size.
std::string patternBytes(std::size_t size, unsigned seed);

// A fresh 12-word recovery phrase.
std::string freshSeedPhrase();

} // namespace tess::localdaemon::test
