/*
 * Starts a program with posix_spawn and follows it with two detached threads: one reads its output
 * pipe and passes on the chunks, the other waits for its exit and reaps it. Both threads and the
 * ChildProcess share one State, whose mutex guards the handlers, the exit result and the two flags
 * that the waiting methods watch. Exit and end of output are separate events that may come in
 * either order. runChildProcessToCompletion() builds on this to collect the whole output within a
 * time limit.
 */
#include "platform/process/ChildProcess.h"

#include "platform/base/SerialExchangePlacement.h"

#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace tess {

namespace {

// A system error of 0 leaves the reason out. With ENOENT a failed launch of /opt/x reads "The
// program /opt/x could not be started: No such file or directory."
std::string describe(ChildProcessError::Kind kind, const std::string& executable, int systemError)
{
    const std::string reason = systemError != 0 ? std::string(": ") + std::strerror(systemError) : "";
    switch (kind) {
    case ChildProcessError::Kind::launchFailed:
        return "The program " + executable + " could not be started" + reason + ".";
    case ChildProcessError::Kind::pipeFailed:
        return "The output pipe for " + executable + " could not be created" + reason + ".";
    case ChildProcessError::Kind::timedOut:
        return "The program " + executable + " did not finish in time and was stopped.";
    }
    return "The program " + executable + " failed.";
}

// Ties the release of the actions to the scope, so that they are also freed when launch() throws.
class SpawnFileActions {
public:
    SpawnFileActions() { ::posix_spawn_file_actions_init(&actions_); }
    ~SpawnFileActions() { ::posix_spawn_file_actions_destroy(&actions_); }
    SpawnFileActions(const SpawnFileActions&) = delete;
    SpawnFileActions& operator=(const SpawnFileActions&) = delete;
    posix_spawn_file_actions_t* get() { return &actions_; }

private:
    posix_spawn_file_actions_t actions_;
};

// Does the same for the spawn attributes.
class SpawnAttributes {
public:
    SpawnAttributes() { ::posix_spawnattr_init(&attributes_); }
    ~SpawnAttributes() { ::posix_spawnattr_destroy(&attributes_); }
    SpawnAttributes(const SpawnAttributes&) = delete;
    SpawnAttributes& operator=(const SpawnAttributes&) = delete;
    posix_spawnattr_t* get() { return &attributes_; }

private:
    posix_spawnattr_t attributes_;
};

} // namespace

ChildProcessError::ChildProcessError(Kind kind, std::string executable, int systemError)
    : kind_(kind), systemError_(systemError), sentence_(describe(kind, executable, systemError))
{
}

std::map<std::string, std::string> currentProcessEnvironment()
{
    std::map<std::string, std::string> result;
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
        std::string_view text(*entry);
        // Splits at the first equals sign, so "A=b=c" gives the name A and the value "b=c".
        // Entries without a name or without an equals sign are skipped, and of two entries with
        // the same name the first is kept.
        const auto equals = text.find('=');
        if (equals == std::string_view::npos || equals == 0)
            continue;
        result.emplace(std::string(text.substr(0, equals)), std::string(text.substr(equals + 1)));
    }
    return result;
}

// Outlives the ChildProcess when needed: each detached thread holds its own reference until it has
// finished. The condition variable announces both flags, so each wait tests the one it needs.
struct ChildProcess::State {
    std::mutex mutex;
    std::condition_variable changed;
    bool reaped = false;
    bool outputEnded = false;
    int status = 0;
    ChildProcessTerminationReason reason = ChildProcessTerminationReason::exit;
    OutputHandler output;
    TerminationHandler termination;
};

ChildProcess::ChildProcess(std::int32_t processIdentifier, std::shared_ptr<State> state)
    : processIdentifier_(processIdentifier), state_(std::move(state))
{
}

// Letting go of the object neither stops the child nor its threads. Output still reaches its
// handler and the child is still reaped, but the termination handler is no longer called.
ChildProcess::~ChildProcess() = default;

std::shared_ptr<ChildProcess> ChildProcess::launch(const ChildProcessLaunch& launch, OutputHandler output,
                                                   TerminationHandler termination,
                                                   const ChildProcessStandardStreams& streams)
{
    // posix_spawn does not search PATH, so this must be a path. A relative one is looked up from
    // the child's working directory, because the change of directory happens before the program is
    // loaded.
    const std::string executable = launch.executable.string();
    int fds[2];
    // Close-on-exec keeps both ends out of other programs started meanwhile; a stray copy of the
    // write end would hold back the end of the output. The copies made for the child's standard
    // streams do not carry the flag.
    if (::pipe2(fds, O_CLOEXEC) != 0)
        throw ChildProcessError(ChildProcessError::Kind::pipeFailed, executable, errno);

    // These steps run in the child, in the order added. Each output stream without a descriptor of
    // its own goes to the pipe, so by default output and errors arrive mixed. If both have one,
    // nothing writes to the pipe and the output ends at once.
    SpawnFileActions actions;
    if (streams.inputDescriptor)
        ::posix_spawn_file_actions_adddup2(actions.get(), *streams.inputDescriptor, STDIN_FILENO);
    else
        ::posix_spawn_file_actions_addopen(actions.get(), STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    ::posix_spawn_file_actions_adddup2(actions.get(), streams.outputDescriptor.value_or(fds[1]), STDOUT_FILENO);
    ::posix_spawn_file_actions_adddup2(actions.get(), streams.errorDescriptor.value_or(fds[1]), STDERR_FILENO);
    std::string workingDirectory;
    if (launch.workingDirectory) {
        workingDirectory = launch.workingDirectory->string();
        ::posix_spawn_file_actions_addchdir_np(actions.get(), workingDirectory.c_str());
    }

    // Threads of this program may block signals; the child starts with none blocked or ignored.
    SpawnAttributes attributes;
    sigset_t none;
    sigset_t all;
    sigemptyset(&none);
    sigfillset(&all);
    ::posix_spawnattr_setsigmask(attributes.get(), &none);
    ::posix_spawnattr_setsigdefault(attributes.get(), &all);
    ::posix_spawnattr_setflags(attributes.get(), POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    // The argument array points into these strings, so all of them are in place before the first
    // pointer is taken; a later growth of the vector could move them. For /bin/echo with the
    // argument "hi" the array holds "/bin/echo", "hi" and a null pointer.
    std::vector<std::string> argumentStorage;
    argumentStorage.reserve(launch.arguments.size() + 1);
    argumentStorage.push_back(executable);
    argumentStorage.insert(argumentStorage.end(), launch.arguments.begin(), launch.arguments.end());
    std::vector<char*> argv;
    for (auto& argument : argumentStorage)
        argv.push_back(argument.data());
    argv.push_back(nullptr);

    std::vector<std::string> environmentStorage;
    std::vector<char*> envp;
    char** environment = environ;
    // No map lets the child inherit this process's environment, whereas an empty map starts it
    // with none. The entries are completed before pointers to them are taken, as with the
    // arguments.
    if (launch.environment) {
        for (const auto& [name, value] : *launch.environment)
            environmentStorage.push_back(name + "=" + value);
        for (auto& entry : environmentStorage)
            envp.push_back(entry.data());
        envp.push_back(nullptr);
        environment = envp.data();
    }

    // The child and the two threads that watch it start with the processors the spawning thread had
    // before any hold to one processor, never with that one.
    const ThreadStartOutsideHold start;
    pid_t pid = 0;
    // The error comes back as the result, not in errno. The parent's write end is closed right
    // afterwards in either case, because the reader would never see the end of the output while
    // this process held it open.
    const int spawnError =
        ::posix_spawn(&pid, executable.c_str(), actions.get(), attributes.get(), argv.data(), environment);
    ::close(fds[1]);
    if (spawnError != 0) {
        ::close(fds[0]);
        throw ChildProcessError(ChildProcessError::Kind::launchFailed, executable, spawnError);
    }

    // The handlers are stored before the threads start, so even the first chunk or an immediate
    // exit finds them.
    auto state = std::make_shared<State>();
    state->output = std::move(output);
    state->termination = std::move(termination);
    std::shared_ptr<ChildProcess> process(new ChildProcess(pid, state));
    // The waiting thread gets only a weak pointer, so that it does not keep the object alive for
    // as long as the child runs.
    std::weak_ptr<ChildProcess> weakProcess = process;

    std::thread([state, fd = fds[0]] {
        // Chunks hold at most 16384 bytes and may break anywhere, even within a line or a
        // character: 20000 bytes take at least two calls. The view passed to the handler is valid
        // only during the call, as the buffer is used again.
        std::vector<char> buffer(16384);
        for (;;) {
            const ssize_t count = ::read(fd, buffer.data(), buffer.size());
            if (count < 0 && errno == EINTR)
                continue;
            if (count <= 0)
                break;
            // Copied under the lock and called without it, so the handler may use the
            // ChildProcess, even to remove itself. It must not throw, since an exception that
            // leaves a thread ends the whole program.
            OutputHandler handler;
            {
                std::lock_guard lock(state->mutex);
                handler = state->output;
            }
            if (handler)
                handler(std::string_view(buffer.data(), static_cast<std::size_t>(count)));
        }
        ::close(fd);
        // The pipe ends only when every holder of its write end has closed it, so a grandchild
        // that inherited it can delay this beyond the child's own exit.
        std::lock_guard lock(state->mutex);
        state->outputEnded = true;
        state->changed.notify_all();
    }).detach();

    std::thread([state, pid, weakProcess] {
        // Wait without reaping first, so that a signal sent under the lock can never reach a
        // recycled identifier.
        siginfo_t info{};
        while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
        }
        TerminationHandler handler;
        {
            std::lock_guard lock(state->mutex);
            // The child has already exited, so this returns without a real wait although the lock
            // is held. Reaping and setting reaped under one lock means sendSignal() sees either a
            // child not yet reaped or the flag.
            int status = 0;
            while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
            }
            // A child that calls exit(3) gives status 3 with reason exit; one ended by SIGKILL
            // gives 9 with reason uncaughtSignal. The status must therefore be read together with
            // the reason.
            if (WIFSIGNALED(status)) {
                state->status = WTERMSIG(status);
                state->reason = ChildProcessTerminationReason::uncaughtSignal;
            } else {
                state->status = WEXITSTATUS(status);
                state->reason = ChildProcessTerminationReason::exit;
            }
            state->reaped = true;
            handler = state->termination;
            state->changed.notify_all();
        }
        // Runs after reaped is set and the lock released, so the handler can ask for the status.
        // Threads in waitUntilExit() may go on before it has run, and output may still be
        // arriving.
        if (handler) {
            if (auto process = weakProcess.lock())
                handler(process);
        }
    }).detach();

    return process;
}

bool ChildProcess::isRunning() const
{
    std::lock_guard lock(state_->mutex);
    return !state_->reaped;
}

int ChildProcess::terminationStatus() const
{
    std::lock_guard lock(state_->mutex);
    // While the child runs this is 0, the same as after a successful exit; isRunning() tells the
    // two apart.
    return state_->reaped ? state_->status : 0;
}

ChildProcessTerminationReason ChildProcess::terminationReason() const
{
    std::lock_guard lock(state_->mutex);
    // Reads as exit until the child has been reaped.
    return state_->reason;
}

// Stops later chunks only. A call already under way on the reading thread may continue after this
// returns.
void ChildProcess::removeOutputHandler()
{
    std::lock_guard lock(state_->mutex);
    state_->output = nullptr;
}

// Has no effect on a call for which the waiting thread has already taken its copy.
void ChildProcess::removeTerminationHandler()
{
    std::lock_guard lock(state_->mutex);
    state_->termination = nullptr;
}

bool ChildProcess::sendSignal(int signal)
{
    // While this lock is held the child cannot be reaped, so its identifier cannot pass to another
    // process between the test and kill().
    std::lock_guard lock(state_->mutex);
    if (state_->reaped)
        return false;
    return ::kill(processIdentifier_, signal) == 0;
}

// True once the child has been reaped, false when the limit passes first. A limit of zero only
// looks at the present state, and no limit waits as long as it takes.
bool ChildProcess::waitUntilExit(std::optional<std::chrono::milliseconds> limit)
{
    std::unique_lock lock(state_->mutex);
    if (!limit) {
        state_->changed.wait(lock, [&] { return state_->reaped; });
        return true;
    }
    return state_->changed.wait_for(lock, *limit, [&] { return state_->reaped; });
}

// Can time out although the child has exited, or succeed while it still runs if it closed its
// output early.
bool ChildProcess::waitForEndOfOutput(std::optional<std::chrono::milliseconds> limit)
{
    std::unique_lock lock(state_->mutex);
    if (!limit) {
        state_->changed.wait(lock, [&] { return state_->outputEnded; });
        return true;
    }
    return state_->changed.wait_for(lock, *limit, [&] { return state_->outputEnded; });
}

ChildProcessResult runChildProcessToCompletion(const ChildProcessLaunch& launch,
                                               std::chrono::milliseconds timeLimit)
{
    // Shared with the output handler, because after a time-out the reading thread may still be
    // using it when this function has returned.
    auto collected = std::make_shared<std::pair<std::mutex, std::string>>();
    auto process = ChildProcess::launch(
        launch,
        [collected](std::string_view chunk) {
            std::lock_guard lock(collected->first);
            collected->second.append(chunk);
        },
        nullptr);
    // Both waits draw on one deadline: with a limit of 10 s and an exit after 7 s, the output has
    // 3 s left to end. Once the deadline has passed, remaining() gives 0 rather than a negative
    // time. The steady clock is unaffected by changes to the system time.
    const auto deadline = std::chrono::steady_clock::now() + timeLimit;
    const auto remaining = [&] {
        return std::max(std::chrono::milliseconds(0), std::chrono::duration_cast<std::chrono::milliseconds>(
                                                          deadline - std::chrono::steady_clock::now()));
    };
    if (!process->waitUntilExit(remaining()) || !process->waitForEndOfOutput(remaining())) {
        // The wait after the signal has no limit, so the child is reaped before the error is
        // thrown. If it had already exited and only its output was still open, the signal is not
        // sent and the wait returns at once.
        process->sendSignal(SIGKILL);
        process->waitUntilExit();
        process->removeOutputHandler();
        throw ChildProcessError(ChildProcessError::Kind::timedOut, launch.executable.string());
    }
    // A nonzero status or an end by signal is returned as a result, not thrown; judging it is left
    // to the caller.
    ChildProcessResult result;
    result.terminationStatus = process->terminationStatus();
    result.terminationReason = process->terminationReason();
    std::lock_guard lock(collected->first);
    result.output = collected->second;
    return result;
}

} // namespace tess
