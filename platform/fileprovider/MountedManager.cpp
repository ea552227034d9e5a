#include "platform/fileprovider/MountedManager.h"

#include "platform/EventLoop.h"
#include "platform/base/Paths.h"
#include "platform/process/ChildProcess.h"

#include <csignal>
#include <fstream>
#include <mutex>
#include <sstream>

namespace tess::fileprovider {

struct MountedManager::State {
    MountOptions options;
    std::mutex lock;
    std::vector<Domain> domains;
    std::shared_ptr<ChildProcess> process;
    std::string output;
    // The completion of the add that waits for the mount.
    std::vector<Completion> waiting;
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
        waiting = std::move(state.waiting);
        state.waiting.clear();
    }
    for (auto& completion : waiting)
        completion(error);
}

} // namespace

std::filesystem::path fileProviderExtensionExecutable()
{
    const auto bundle = std::getenv("TESSELLARIUM_RESOURCES")
                            ? paths::resourcesDirectory().parent_path().parent_path()
                            : paths::executableDirectory().parent_path();
    return bundle / "lib" / "tessellarium" / "extensions" / "tessellarium-file-provider";
}

MountedManager::MountedManager(MountOptions options) : state_(std::make_shared<State>())
{
    state_->options = std::move(options);
}

MountedManager::~MountedManager()
{
    unmount();
}

bool MountedManager::isMounted() const
{
    std::ifstream table("/proc/self/mountinfo");
    const auto wanted = mountTableText(state_->options.mountPoint.lexically_normal().string());
    std::string line;
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string id, parent, device, root, point;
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
            std::lock_guard guard(state.lock);
            domains = state.domains;
        }
        completion(domains, std::nullopt);
    });
}

void MountedManager::addDomain(const Domain& domain, Completion completion)
{
    std::lock_guard guard(state_->lock);
    const auto known =
        std::find(state_->domains.begin(), state_->domains.end(), domain) != state_->domains.end();
    if (known && state_->process && state_->process->isRunning()) {
        if (state_->waiting.empty() && state_->output.find("mounted\n") != std::string::npos)
            afterTurn(state_, [completion = std::move(completion)](State&) { completion(std::nullopt); });
        else
            state_->waiting.push_back(std::move(completion));
        return;
    }
    state_->waiting.push_back(std::move(completion));
    state_->output.clear();
    const auto& o = state_->options;
    ChildProcessLaunch launch;
    launch.executable = o.executable;
    launch.arguments = {"--mount", o.mountPoint.string(), "--zira", o.warpRoot.string(),
                        "--cache", o.cacheFolder.string()};
    if (!o.activityLogFolder.empty()) {
        launch.arguments.push_back("--activity-log");
        launch.arguments.push_back(o.activityLogFolder.string());
    }
    std::weak_ptr<State> weak = state_;
    try {
        state_->process = ChildProcess::launch(
            launch,
            [weak](std::string_view chunk) {
                auto state = weak.lock();
                if (!state)
                    return;
                bool mounted = false;
                {
                    std::lock_guard inner(state->lock);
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
                afterTurn(state, [status](State& s) {
                    std::string output;
                    {
                        std::lock_guard inner(s.lock);
                        if (s.waiting.empty())
                            return;
                        output = s.output;
                    }
                    while (!output.empty() && output.back() == '\n')
                        output.pop_back();
                    finishWaiting(s,
                                  ManagerError{kErrorDomain, -2002,
                                               "The on-demand file system stopped before it was mounted (" +
                                                   std::to_string(status) + "): " + output});
                });
            });
    } catch (const std::exception& error) {
        auto waiting = std::move(state_->waiting);
        state_->waiting.clear();
        afterTurn(state_, [waiting = std::move(waiting), text = std::string(error.what())](State&) mutable {
            for (auto& c : waiting)
                c(ManagerError{kErrorDomain, -2002, text});
        });
        return;
    }
    if (!known)
        state_->domains.push_back(domain);
}

void MountedManager::unmount()
{
    std::shared_ptr<ChildProcess> process;
    {
        std::lock_guard guard(state_->lock);
        process = std::move(state_->process);
        state_->process.reset();
    }
    if (!process || !process->isRunning())
        return;
    // The file system unmounts itself on SIGTERM; a mount left behind (a process that could not) is
    // taken down lazily so that the folder is usable again.
    process->sendSignal(SIGTERM);
    if (!process->waitUntilExit(std::chrono::seconds(10)))
        process->sendSignal(SIGKILL);
    if (isMounted()) {
        try {
            (void)runChildProcessToCompletion(
                ChildProcessLaunch{
                    "/bin/fusermount3", {"-u", "-z", state_->options.mountPoint.string()}, {}, {}},
                std::chrono::seconds(10));
        } catch (const ChildProcessError&) {
        }
    }
}

void MountedManager::removeDomain(const Domain& domain, Completion completion)
{
    bool known = false;
    {
        std::lock_guard guard(state_->lock);
        known = std::erase(state_->domains, domain) > 0;
    }
    if (known)
        unmount();
    afterTurn(state_, [known, domain, completion = std::move(completion)](State&) {
        completion(known ? std::nullopt : std::optional(mountedDomainNotRegistered(domain)));
    });
}

void MountedManager::signalEnumerator(const Domain& domain, const std::string&, Completion completion)
{
    bool known = false;
    {
        std::lock_guard guard(state_->lock);
        known = std::find(state_->domains.begin(), state_->domains.end(), domain) != state_->domains.end();
    }
    afterTurn(state_, [known, domain, completion = std::move(completion)](State&) {
        completion(known ? std::nullopt : std::optional(mountedDomainNotRegistered(domain)));
    });
}

} // namespace tess::fileprovider
