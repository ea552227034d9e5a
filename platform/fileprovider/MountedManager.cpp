/*
 * Serves the domain by running a separate file system process and talking to it over pipes. Adding
 * a domain launches the process and keeps the completion until the process prints its "mounted"
 * line or ends; evictions go out as lines on its standard input and are matched by item to the
 * lines it prints back. The process's handlers and the manager's methods share one state under a
 * lock, and completions run in later turns of the event loop, without that lock. Unmounting stops
 * the process and then clears away a mount that remains.
 */
#include "platform/fileprovider/MountedManager.h"

#include "platform/EventLoop.h"
#include "platform/base/Paths.h"
#include "platform/process/ChildProcess.h"

#include <csignal>
#include <fcntl.h>
#include <fstream>
#include <map>
#include <mutex>
#include <pthread.h>
#include <sstream>
#include <unistd.h>

namespace tess::fileprovider {

// The options are set once in the constructor and read without the lock; the process's handlers
// take the lock for the fields they share with the methods. The lock is not recursive, so code
// that holds it must not call finishWaiting, answerEvictions or unmount.
struct MountedManager::State {
    MountOptions options;
    std::mutex lock;
    std::vector<Domain> domains;
    std::shared_ptr<ChildProcess> process;
    // What the process has printed since its launch: searched for the "mounted" line, and quoted
    // in the error if the process ends too early.
    std::string output;
    // The completion of the add that waits for the mount.
    std::vector<Completion> waiting;
    // The process's standard input, for requests; -1 while none runs.
    int requests = -1;
    // Output not yet ended by a newline, and the evictions waiting for their answer, by item.
    std::string partialLine;
    // A multimap, since the same item may be evicted again before its first answer arrives.
    std::multimap<std::string, Completion> evictions;
};

namespace {

template <class Work> void afterTurn(const std::shared_ptr<MountedManager::State>& state, Work work)
{
    eventloop::postToMainThread([weak = std::weak_ptr(state), work = std::move(work)]() mutable {
        if (auto alive = weak.lock())
            work(*alive);
    });
}

ManagerError mountedDomainNotRegistered(const Domain& domain)
{
    return ManagerError{kErrorDomain, -2001,
                        "The file provider domain " + domain.identifier + " is not registered."};
}

// The mount table names a mount point with its spaces and tabs written as octal escapes.
std::string mountTableText(const std::string& path)
{
    // The backslash is escaped too, so a folder whose name really contains \040 is not mistaken
    // for one with a space. For example, "/mnt/my files" becomes "/mnt/my\040files".
    std::string out;
    for (char c : path) {
        if (c == ' ')
            out += "\\040";
        else if (c == '\t')
            out += "\\011";
        else if (c == '\n')
            out += "\\012";
        else if (c == '\\')
            out += "\\134";
        else
            out += c;
    }
    return out;
}

// The completions run without the state's lock: they may call the manager again.
void finishWaiting(MountedManager::State& state, std::optional<ManagerError> error)
{
    std::vector<MountedManager::Completion> waiting;
    {
        std::lock_guard guard(state.lock);
        // Taking the whole list out means each completion is answered once, and an add made from
        // inside a completion joins a fresh list instead of the one being walked.
        waiting = std::move(state.waiting);
        state.waiting.clear();
    }
    for (auto& completion : waiting)
        completion(error);
}

// Writes the whole line; false when the process's end of the pipe is gone. A closed pipe must not
// end the program with SIGPIPE, so the signal is held back for this thread while it writes.
bool writeRequestLine(int descriptor, const std::string& line)
{
    sigset_t pipeSignal, previous;
    sigemptyset(&pipeSignal);
    sigaddset(&pipeSignal, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipeSignal, &previous);
    std::size_t written = 0;
    bool whole = true;
    // A pipe may accept only part of a line: if 12 of 30 bytes went through, the next write starts
    // at offset 12 with 18 left. An interrupted write is simply tried again.
    while (written < line.size()) {
        const auto put = ::write(descriptor, line.data() + written, line.size() - written);
        if (put < 0 && errno == EINTR)
            continue;
        if (put <= 0) {
            whole = false;
            break;
        }
        written += static_cast<std::size_t>(put);
    }
    if (!whole) {
        // A write to a closed pipe leaves SIGPIPE pending while it is blocked. It is taken off
        // here, with a zero timeout so that nothing waits if none is pending; otherwise restoring
        // the mask would deliver it.
        const timespec none{};
        (void)sigtimedwait(&pipeSignal, nullptr, &none);
    }
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    return whole;
}

ManagerError fileSystemNotRunning()
{
    return ManagerError{kErrorDomain, -2002, "The on-demand file system is not running."};
}

// The answers to evictions among the process's output lines, each given to its waiting completion on
// the main thread.
void answerEvictions(const std::shared_ptr<MountedManager::State>& state, std::string_view chunk)
{
    std::vector<std::pair<MountedManager::Completion, std::optional<ManagerError>>> answers;
    {
        std::lock_guard guard(state->lock);
        // A chunk can end in the middle of a line: "evic" followed by "ted a1" and a newline gives
        // one answer for a1. The unfinished tail stays for the next chunk.
        state->partialLine += chunk;
        std::size_t end;
        while ((end = state->partialLine.find('\n')) != std::string::npos) {
            const auto line = state->partialLine.substr(0, end);
            state->partialLine.erase(0, end + 1);
            std::optional<ManagerError> error;
            std::string item;
            if (line.starts_with("evicted ")) {
                item = line.substr(8);
            } else if (line.starts_with("evict-failed ")) {
                // The item runs to the first space and the rest is the reason: "evict-failed a1
                // still open" gives item "a1" and description "still open". Without a space the
                // whole rest is the item and the description is empty.
                const auto rest = line.substr(13);
                const auto space = rest.find(' ');
                item = rest.substr(0, space);
                error = ManagerError{kErrorDomain, -2005,
                                     space == std::string::npos ? std::string() : rest.substr(space + 1)};
            } else {
                // Other lines, "mounted" among them, are no eviction answers; the output handler
                // in addDomain looks for that one itself.
                continue;
            }
            // One answer releases one completion, so two evictions of the same item need two
            // answers. An answer nobody waits for is dropped.
            if (const auto found = state->evictions.find(item); found != state->evictions.end()) {
                answers.emplace_back(std::move(found->second), error);
                state->evictions.erase(found);
            }
        }
    }
    for (auto& [completion, error] : answers)
        afterTurn(state,
                  [completion = std::move(completion), error](MountedManager::State&) { completion(error); });
}

} // namespace

std::filesystem::path fileProviderExtensionExecutable()
{
    // With the variable set, the root is two levels above the resources folder, otherwise one
    // level above the executable's folder: an executable in /opt/t/bin leads to
    // /opt/t/lib/tessellarium/extensions.
    const auto bundle = std::getenv("TESSELLARIUM_RESOURCES")
                            ? paths::resourcesDirectory().parent_path().parent_path()
                            : paths::executableDirectory().parent_path();
    return bundle / "lib" / "tessellarium" / "extensions" / "tessellarium-file-provider";
}

MountedManager::MountedManager(MountOptions options) : state_(std::make_shared<State>())
{
    // Nothing is launched or mounted until a domain is added.
    state_->options = std::move(options);
}

MountedManager::~MountedManager()
{
    // This can block for seconds while the process ends. Turns still queued afterwards find the
    // state gone and do nothing.
    unmount();
}

bool MountedManager::isMounted() const
{
    std::ifstream table("/proc/self/mountinfo");
    // Paths are compared as text after "." and ".." are resolved, so "/mnt/a/../b" is looked up as
    // "/mnt/b"; symbolic links are not followed.
    const auto wanted = mountTableText(state_->options.mountPoint.lexically_normal().string());
    std::string line;
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string id, parent, device, root, point;
        // The mount point is the fifth field. Splitting at whitespace works because the table
        // escapes the blanks inside a path.
        fields >> id >> parent >> device >> root >> point;
        if (point == wanted)
            return true;
    }
    return false;
}

void MountedManager::getDomains(DomainsCompletion completion)
{
    afterTurn(state_, [completion = std::move(completion)](State& state) {
        std::vector<Domain> domains;
        {
            // The list is copied under the lock and handed over after its release, so the
            // completion may call the manager again.
            std::lock_guard guard(state.lock);
            domains = state.domains;
        }
        completion(domains, std::nullopt);
    });
}

void MountedManager::addDomain(const Domain& domain, Completion completion)
{
    // Held until the method returns, so a handler on another thread cannot see the new process
    // before its fields are set. For the same reason completions are only posted or stored here,
    // never run.
    std::lock_guard guard(state_->lock);
    const auto known =
        std::find(state_->domains.begin(), state_->domains.end(), domain) != state_->domains.end();
    if (known && state_->process && state_->process->isRunning()) {
        // A finished mount is answered at once. While earlier adds still wait, this one joins
        // them, even if "mounted" has just been printed, because the turn that answers them is
        // still to come.
        if (state_->waiting.empty() && state_->output.find("mounted\n") != std::string::npos)
            afterTurn(state_, [completion = std::move(completion)](State&) { completion(std::nullopt); });
        else
            state_->waiting.push_back(std::move(completion));
        return;
    }
    state_->waiting.push_back(std::move(completion));
    // A "mounted" line left from an earlier process would otherwise count for the new one.
    state_->output.clear();
    // A file system whose process ended without unmounting it (a crash, a kill) still holds the folder,
    // and every look into it fails; a new one cannot be mounted over it until it is taken down.
    if (!(state_->process && state_->process->isRunning()))
        detachLeftoverMount();
    const auto& o = state_->options;
    ChildProcessLaunch launch;
    launch.executable = o.executable;
    launch.arguments = {"--mount", o.mountPoint.string(), "--zira", o.warpRoot.string(),
                        "--cache", o.cacheFolder.string()};
    if (!o.activityLogFolder.empty()) {
        launch.arguments.push_back("--activity-log");
        launch.arguments.push_back(o.activityLogFolder.string());
    }
    if (!o.programSocket.empty()) {
        launch.arguments.push_back("--program-socket");
        launch.arguments.push_back(o.programSocket.string());
    }
    // The process belongs to the state and keeps these handlers; a strong pointer in them would
    // form a cycle and the state would never be freed.
    std::weak_ptr<State> weak = state_;
    int requestPipe[2] = {-1, -1};
    // Close-on-exec keeps other child processes from inheriting the ends, since a stray copy of
    // the writing end would hold the process's input open. If no pipe can be made, the mount still
    // goes ahead, but evictions are refused because requests becomes -1.
    if (::pipe2(requestPipe, O_CLOEXEC) != 0)
        requestPipe[0] = requestPipe[1] = -1;
    try {
        ChildProcessStandardStreams streams;
        if (requestPipe[0] >= 0)
            streams.inputDescriptor = requestPipe[0];
        state_->process = ChildProcess::launch(
            launch,
            [weak](std::string_view chunk) {
                auto state = weak.lock();
                if (!state)
                    return;
                answerEvictions(state, chunk);
                bool mounted = false;
                {
                    std::lock_guard inner(state->lock);
                    // The search covers all output so far, since the word may arrive in two
                    // chunks. Comparing before and after makes only the chunk that completes the
                    // line announce the mount.
                    const bool before = state->output.find("mounted\n") != std::string::npos;
                    state->output += chunk;
                    mounted = !before && state->output.find("mounted\n") != std::string::npos;
                }
                if (mounted)
                    afterTurn(state, [](State& s) { finishWaiting(s, std::nullopt); });
            },
            [weak](const std::shared_ptr<ChildProcess>& process) {
                auto state = weak.lock();
                if (!state)
                    return;
                const auto status = process->terminationStatus();
                std::multimap<std::string, Completion> evictions;
                {
                    std::lock_guard inner(state->lock);
                    // An ended process answers no more evictions, so all those waiting are taken
                    // out together and fail with -2002.
                    evictions.swap(state->evictions);
                }
                for (auto& [item, completion] : evictions)
                    afterTurn(state, [completion = std::move(completion)](State&) {
                        completion(fileSystemNotRunning());
                    });
                afterTurn(state, [status](State& s) {
                    std::string output;
                    {
                        std::lock_guard inner(s.lock);
                        // No waiting add means the mount was already answered, so the end of the
                        // process is not reported as a failed mount.
                        if (s.waiting.empty())
                            return;
                        // Copied in its own scope because finishWaiting takes the same lock.
                        output = s.output;
                    }
                    while (!output.empty() && output.back() == '\n')
                        output.pop_back();
                    finishWaiting(s,
                                  ManagerError{kErrorDomain, -2002,
                                               "The on-demand file system stopped before it was mounted (" +
                                                   std::to_string(status) + "): " + output});
                });
            },
            streams);
    } catch (const std::exception& error) {
        // Nothing was started, so both ends are closed here. The domain is not added to the list
        // either, as that happens only after a successful launch.
        for (int end : requestPipe)
            if (end >= 0)
                ::close(end);
        auto waiting = std::move(state_->waiting);
        state_->waiting.clear();
        // Posted instead of calling finishWaiting, which would take the lock this method still
        // holds. The message is copied because the exception ends with this block.
        afterTurn(state_, [waiting = std::move(waiting), text = std::string(error.what())](State&) mutable {
            for (auto& c : waiting)
                c(ManagerError{kErrorDomain, -2002, text});
        });
        return;
    }
    // With a reading end still open in this program, a write after the process has ended would not
    // fail, and writeRequestLine could not notice the loss.
    if (requestPipe[0] >= 0)
        ::close(requestPipe[0]);
    if (state_->requests >= 0)
        ::close(state_->requests);
    state_->requests = requestPipe[1];
    // Half a line from an earlier process must not be joined to the first line of this one.
    state_->partialLine.clear();
    // Adding a known domain again after its process has ended only restarts the process; the list
    // keeps its single entry.
    if (!known)
        state_->domains.push_back(domain);
}

void MountedManager::unmount()
{
    std::shared_ptr<ChildProcess> process;
    {
        std::lock_guard guard(state_->lock);
        // The process is taken out under the lock but waited for without it, because its output
        // and exit handlers need the lock while it shuts down.
        process = std::move(state_->process);
        state_->process.reset();
        if (state_->requests >= 0)
            ::close(state_->requests);
        state_->requests = -1;
    }
    // The file system unmounts itself on SIGTERM; a mount left behind (a process that could not, or one
    // that was killed) is taken down lazily so that the folder is usable again.
    if (process && process->isRunning()) {
        process->sendSignal(SIGTERM);
        if (!process->waitUntilExit(std::chrono::seconds(10)))
            process->sendSignal(SIGKILL);
    }
    // Also runs when there was no process, which clears a mount left by an earlier run of the
    // program.
    detachLeftoverMount();
}

void MountedManager::detachLeftoverMount()
{
    // Spares starting the helper program when there is nothing to take down.
    if (!isMounted())
        return;
    // Best effort: a helper that cannot be run is ignored, and the caller learns nothing of it.
    try {
        (void)runChildProcessToCompletion(
            ChildProcessLaunch{"/bin/fusermount3", {"-u", "-z", state_->options.mountPoint.string()}, {}, {}},
            std::chrono::seconds(10));
    } catch (const ChildProcessError&) {
    }
}

void MountedManager::removeDomain(const Domain& domain, Completion completion)
{
    bool known = false;
    {
        std::lock_guard guard(state_->lock);
        known = std::erase(state_->domains, domain) > 0;
    }
    // Only a registered domain takes the mount down; an unknown one leaves it alone. The lock has
    // been released by now, as unmount takes it itself.
    if (known)
        unmount();
    afterTurn(state_, [known, domain, completion = std::move(completion)](State&) {
        completion(known ? std::nullopt : std::optional(mountedDomainNotRegistered(domain)));
    });
}

void MountedManager::signalEnumerator(const Domain& domain, const std::string&, Completion completion)
{
    // Nothing is sent to the process: the answer says only whether the domain is registered,
    // whatever the container. That is decided at the call, not in the later turn.
    bool known = false;
    {
        std::lock_guard guard(state_->lock);
        known = std::find(state_->domains.begin(), state_->domains.end(), domain) != state_->domains.end();
    }
    afterTurn(state_, [known, domain, completion = std::move(completion)](State&) {
        completion(known ? std::nullopt : std::optional(mountedDomainNotRegistered(domain)));
    });
}

void MountedManager::waitForStabilization(const Domain& domain, Completion completion)
{
    // The container makes no difference to the answer, so the root stands in for it.
    signalEnumerator(domain, kRootContainer, std::move(completion));
}

void MountedManager::requestContentModification(const Domain& domain, const std::string&,
                                                Completion completion)
{
    signalEnumerator(domain, kRootContainer, std::move(completion));
}

void MountedManager::evictItem(const Domain& domain, const std::string& itemIdentifier, Completion completion)
{
    std::optional<ManagerError> refusal;
    {
        // The lock spans both the write and the entry in evictions. Released in between, it would
        // let a quick answer be handled before its completion is stored, and that answer would be
        // dropped. A newline in the identifier would split the request into two lines, so it is
        // refused before writing.
        std::lock_guard guard(state_->lock);
        const bool known =
            std::find(state_->domains.begin(), state_->domains.end(), domain) != state_->domains.end();
        if (!known)
            refusal = mountedDomainNotRegistered(domain);
        else if (!state_->process || !state_->process->isRunning() || state_->requests < 0 ||
                 itemIdentifier.find('\n') != std::string::npos)
            refusal = fileSystemNotRunning();
        else if (!writeRequestLine(state_->requests, "evict " + itemIdentifier + "\n"))
            refusal = fileSystemNotRunning();
        else
            state_->evictions.emplace(itemIdentifier, std::move(completion));
    }
    // The completion is moved into evictions only when the request was written, so it is still
    // here to carry the refusal.
    if (refusal)
        afterTurn(state_, [refusal, completion = std::move(completion)](State&) { completion(refusal); });
}

} // namespace tess::fileprovider
