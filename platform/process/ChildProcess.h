#pragma once

#include <chrono>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// Child processes started with posix_spawn: a working folder, a full environment, standard output and
// standard error joined on one pipe, and an exit that tells a normal exit from an uncaught signal.
// Forgetting a handle never signals its process; the process is reaped by a waiter of its own.
namespace tess {

class ChildProcessError : public std::exception {
public:
    enum class Kind { launchFailed, pipeFailed, timedOut };

    ChildProcessError(Kind kind, std::string executable, int systemError = 0);

    Kind kind() const { return kind_; }
    int systemError() const { return systemError_; }
    const char* what() const noexcept override { return sentence_.c_str(); }

private:
    Kind kind_;
    int systemError_;
    std::string sentence_;
};

struct ChildProcessLaunch {
    std::filesystem::path executable;
    // The arguments after the program's own name (argv[0] is the executable's path).
    std::vector<std::string> arguments;
    std::optional<std::filesystem::path> workingDirectory;
    // The complete environment; none passes this process's environment on unchanged.
    std::optional<std::map<std::string, std::string>> environment;
    bool operator==(const ChildProcessLaunch&) const = default;
};

// Open descriptors a child writes its standard output or standard error to instead of the shared pipe
// (the caller keeps and closes them); what goes there never reaches the output handler. A child reads
// its standard input from `inputDescriptor` when one is given, else from /dev/null.
struct ChildProcessStandardStreams {
    std::optional<int> inputDescriptor;
    std::optional<int> outputDescriptor;
    std::optional<int> errorDescriptor;
};

// How a process ended: the raw values match the platform's termination reasons.
enum class ChildProcessTerminationReason { exit = 1, uncaughtSignal = 2 };

// This process's environment as a map.
std::map<std::string, std::string> currentProcessEnvironment();

class ChildProcess : public std::enable_shared_from_this<ChildProcess> {
public:
    // Raw output bytes as they arrive, on the process's reader thread.
    using OutputHandler = std::function<void(std::string_view chunk)>;
    // Once, on the process's waiter thread, after the process was reaped.
    using TerminationHandler = std::function<void(const std::shared_ptr<ChildProcess>& process)>;

    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    // Throws ChildProcessError (launchFailed with the errno) when the system refuses to start it.
    static std::shared_ptr<ChildProcess> launch(const ChildProcessLaunch& launch, OutputHandler output,
                                                TerminationHandler termination,
                                                const ChildProcessStandardStreams& streams = {});

    std::int32_t processIdentifier() const { return processIdentifier_; }
    bool isRunning() const;
    // The exit code, or the signal number for an uncaught signal; 0 while running.
    int terminationStatus() const;
    ChildProcessTerminationReason terminationReason() const;

    // After these return no new call of the handler begins (one already under way may finish).
    void removeOutputHandler();
    void removeTerminationHandler();

    // Sends a signal while the process has not been reaped, so the identifier cannot name a
    // stranger; false when it had already ended or the signal failed.
    bool sendSignal(int signal);

    // Blocks until the process has ended, or until the limit has passed (answers whether it ended).
    bool waitUntilExit(std::optional<std::chrono::milliseconds> limit = std::nullopt);
    // Blocks until the reader has seen the end of the output (after the process and every holder
    // of the pipe have ended), or until the limit has passed (answers whether it was seen).
    bool waitForEndOfOutput(std::optional<std::chrono::milliseconds> limit = std::nullopt);

private:
    struct State;
    explicit ChildProcess(std::int32_t processIdentifier, std::shared_ptr<State> state);

    std::int32_t processIdentifier_;
    std::shared_ptr<State> state_;
};

// A short-lived command: its merged output read to the end, then its exit. When the time limit
// passes first, the command is killed (SIGKILL) and ChildProcessError timedOut is thrown.
struct ChildProcessResult {
    int terminationStatus = 0;
    ChildProcessTerminationReason terminationReason = ChildProcessTerminationReason::exit;
    std::string output;

    bool operator==(const ChildProcessResult&) const = default;
};
ChildProcessResult runChildProcessToCompletion(const ChildProcessLaunch& launch,
                                               std::chrono::milliseconds timeLimit);

} // namespace tess
