/*
 * Starts a daemon executable as a child process, gathers what it prints, sends it HTTP requests
 * over the loopback address and ends it. One-shot commands and the long-running daemon share one
 * spawn step, which hands back the read end of a pipe carrying both standard output and standard
 * error. The long-running case learns its port from that output, and a reader thread goes on
 * appending to the text under a mutex until the pipe ends. A stored exit status marks the child as
 * already reaped, so later calls to end it neither signal nor wait again.
 */
#include "tests/support/LocalDaemonProcess.h"
#include "tests/support/OpenDescriptors.h"

#include "renterd/supervisor/RenterdCommandLine.h"
#include "renterd/supervisor/RenterdLaunchConfiguration.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace tess::test {

double processCpuSecondsOf(pid_t pid)
{
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    // The process name stands in parentheses and may itself hold spaces or parentheses, so the
    // last closing one is the reliable end of it: in "7 (a) b) S 1" the fields go on at "S".
    const auto close = text.rfind(')');
    // A process that is gone leaves the text empty and counts as zero seconds.
    if (close == std::string::npos)
        return 0;
    std::istringstream fields(text.substr(close + 2));
    std::string field;
    double ticks = 0;
    // After the name: state is field 3; utime and stime are fields 14 and 15.
    for (int index = 3; index <= 15 && fields >> field; ++index)
        if (index >= 14)
            ticks += std::atof(field.c_str());
    // The kernel counts in clock ticks: 250 user and 50 system ticks at 100 a second make 3
    // seconds.
    return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

namespace {

std::vector<std::string> mergedEnvironment(const std::map<std::string, std::string>& overrides)
{
    std::map<std::string, std::string> merged;
    for (char** e = environ; *e != nullptr; ++e) {
        const std::string entry = *e;
        // Split at the first equals sign, since a value may contain more of them: "A=b=c" gives A
        // the value "b=c".
        const auto eq = entry.find('=');
        if (eq != std::string::npos)
            merged[entry.substr(0, eq)] = entry.substr(eq + 1);
    }
    // Overrides win over the inherited variables. The special value removes a variable altogether,
    // which differs from an empty value: that one leaves the variable set.
    for (const auto& [k, v] : overrides) {
        if (v == "\x01unset")
            merged.erase(k);
        else
            merged[k] = v;
    }
    std::vector<std::string> list;
    for (const auto& [k, v] : merged)
        list.push_back(k + "=" + v);
    return list;
}

// Everything the child needs is prepared before fork, so that the child only calls functions that are
// safe between fork and exec in a process with threads.
pid_t spawn(const std::filesystem::path& executable, const std::vector<std::string>& arguments,
            const std::map<std::string, std::string>& environment, int& outputFd)
{
    if (executable.empty())
        throw std::runtime_error("No daemon executable was named.");
    int fds[2];
    // With close-on-exec, a child started at the same moment by another thread does not keep the
    // write end open and so delay the end of this output. The copies that dup2 makes on
    // descriptors 1 and 2 do not carry the flag and survive the exec.
    if (::pipe2(fds, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe failed");
    std::vector<std::string> args{executable.string()};
    args.insert(args.end(), arguments.begin(), arguments.end());
    const auto env = mergedEnvironment(environment);
    // These arrays only point into the strings of args and env, so neither vector may change from
    // here until the fork.
    std::vector<char*> argv, envp;
    for (const auto& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    for (const auto& e : env)
        envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid < 0) {
        ::close(fds[0]);
        ::close(fds[1]);
        throw std::runtime_error("fork failed");
    }
    // The death signal is tied to the thread that forked, not to the whole process: the child gets
    // SIGTERM when that thread ends, so the thread must outlive the daemon.
    if (pid == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGTERM);
        // If the parent died before the death signal was set up, that signal would never come. The
        // changed parent id shows it, and the child leaves at once.
        if (::getppid() != parent)
            ::_exit(127);
        ::dup2(fds[1], 1);
        ::dup2(fds[1], 2);
        ::execve(argv[0], argv.data(), envp.data());
        ::_exit(127);
    }
    ::close(fds[1]);
    // The caller owns the read end and must close it. With the parent's write end closed, reading
    // ends once the child and whatever inherited its output have closed theirs.
    outputFd = fds[0];
    return pid;
}

// Follows the shell's convention, so one number tells both endings apart: an exit with 3 gives 3,
// an end by SIGTERM (15) gives 143.
int decodeStatus(int status)
{
    if (WIFEXITED(status))
        return WEXITSTATUS(status);
    if (WIFSIGNALED(status))
        return 128 + WTERMSIG(status);
    return -1;
}

std::string describe(const httplib::Result& result)
{
    return result ? std::to_string(result->status) + " " + result->body
                  : std::string("no answer (") + httplib::to_string(result.error()) + ")";
}

} // namespace

// An executable that cannot be run does not throw here: the child exits with 127, which arrives as
// the exit status.
DaemonCommandResult runLocalDaemonCommand(const std::filesystem::path& executable,
                                          const std::vector<std::string>& arguments,
                                          const std::map<std::string, std::string>& environment)
{
    int fd = -1;
    const pid_t pid = spawn(executable, arguments, environment, fd);
    DaemonCommandResult result;
    // The output is read to its end before the wait. A child that filled the pipe would otherwise
    // block in its write while this process waited for its exit.
    result.output = readUntilEveryWriterCloses(fd);
    ::close(fd);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    result.exitStatus = decodeStatus(status);
    return result;
}

std::string freshLocalDaemonSeedPhrase(const std::filesystem::path& executable)
{
    const auto result = runLocalDaemonCommand(executable, {"seed"});
    const std::string marker = "Recovery Phrase: ";
    const auto at = result.output.find(marker);
    if (result.exitStatus != 0 || at == std::string::npos)
        throw std::runtime_error("The daemon made no recovery phrase: " + result.output);
    const auto start = at + marker.size();
    // The phrase is the rest of the marker's line. Without a newline the length is still huge, and
    // substr stops at the end of the text.
    return result.output.substr(start, result.output.find('\n', start) - start);
}

LocalDaemonProcess::LocalDaemonProcess(Settings settings) : settings_(std::move(settings))
{
    if (settings_.seed.empty())
        settings_.seed = freshLocalDaemonSeedPhrase(settings_.executable);
    // The program's own command line (instant sync off, file logging on), from the code the program
    // launches the daemon with, and the environment it gives the daemon.
    RenterdLaunchConfiguration configuration;
    configuration.dataDirectoryPath = settings_.dataDirectory.string();
    configuration.logFilePath = (settings_.dataDirectory / "renterd.log").string();
    // Port 0 has the system pick a free port, so several daemons can run side by side; the real
    // number is read from the output below.
    configuration.httpAddress = "127.0.0.1:0";
    configuration.usesInstantSync = false;
    auto arguments = buildDaemonArguments(configuration, !settings_.autopilotEnabled, false);
    arguments.insert(arguments.end(), {"--network-dir", settings_.networkDirectory.string()});
    if (settings_.testHooks)
        arguments.push_back("--test-hooks");
    arguments.insert(arguments.end(), settings_.extraArguments.begin(), settings_.extraArguments.end());
    pid_ = spawn(settings_.executable, arguments,
                 buildDaemonEnvironment({}, settings_.password, settings_.seed), outputFd_);
    // The reader runs for the daemon's whole life, not just until the port is known: a pipe nobody
    // empties fills up and blocks the daemon's next write.
    reader_ = std::thread([this] { readOutput(); });
    std::unique_lock lock(mutex_);
    const std::string marker = "api: Listening on 127.0.0.1:";
    // One read may end in the middle of the number, so the newline after it must have arrived too;
    // otherwise 9980 could be taken as 99. The end of the output also wakes the wait, so a daemon
    // that dies early does not hang it.
    changed_.wait(lock, [&] {
        const auto at = output_.find(marker);
        return outputClosed_ || (at != std::string::npos && output_.find('\n', at) != std::string::npos);
    });
    const auto at = output_.find(marker);
    if (at == std::string::npos) {
        const std::string output = output_;
        lock.unlock();
        // The destructor does not run when a constructor throws, so the child has to be reaped and
        // the reader joined here; destroying a joinable thread would end the whole test process.
        throw LocalDaemonStartFailure(terminate(), output);
    }
    port_ = std::stoi(output_.substr(at + marker.size()));
}

// Speaks to a daemon that this object did not start. The preset exit status makes the destructor
// and both terminate methods return without signalling any process, and no reader runs, so
// output() stays empty.
LocalDaemonProcess::LocalDaemonProcess(Settings settings, int port)
    : settings_(std::move(settings)), port_(port), exitStatus_(0), outputClosed_(true)
{
}

LocalDaemonProcess::~LocalDaemonProcess()
{
    if (!exitStatus_)
        terminate();
}

void LocalDaemonProcess::readOutput()
{
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(outputFd_, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        // The lock is taken only after the read returns, so a silent daemon does not hold up
        // output() or the constructor. A read error ends the loop just as the end of the pipe
        // does.
        std::lock_guard guard(mutex_);
        if (n <= 0) {
            outputClosed_ = true;
            changed_.notify_all();
            return;
        }
        output_.append(buffer, static_cast<std::size_t>(n));
        changed_.notify_all();
    }
}

int LocalDaemonProcess::terminate()
{
    // Once reaped, the process id may belong to another process, so a repeated call must return
    // the stored status and send no signal.
    if (exitStatus_)
        return *exitStatus_;
    ::kill(pid_, SIGTERM);
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    exitStatus_ = decodeStatus(status);
    // The reader is joined before the descriptor is closed, as the number could otherwise be
    // reused while the thread still reads from it. The join returns when the last writer has
    // closed the pipe.
    if (reader_.joinable())
        reader_.join();
    ::close(outputFd_);
    return *exitStatus_;
}

std::optional<int> LocalDaemonProcess::terminateWithin(std::chrono::milliseconds limit)
{
    // After an earlier call that ran out of time, this returns the status recorded then, not none.
    if (exitStatus_)
        return exitStatus_;
    ::kill(pid_, SIGTERM);
    const auto deadline = std::chrono::steady_clock::now() + limit;
    int status = 0;
    pid_t ended = 0;
    // With WNOHANG the result is 0 while the child still runs. The child is asked before the
    // clock, so it is checked at least once even with a limit of zero.
    while ((ended = ::waitpid(pid_, &status, WNOHANG)) == 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    const bool inTime = ended == pid_;
    if (!inTime) {
        ::kill(pid_, SIGKILL);
        while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
    }
    // The status is recorded in both cases: a child ended by SIGKILL leaves 137 here, although the
    // caller gets none for the missed limit.
    exitStatus_ = decodeStatus(status);
    if (reader_.joinable())
        reader_.join();
    ::close(outputFd_);
    return inTime ? exitStatus_ : std::nullopt;
}

std::string LocalDaemonProcess::output()
{
    // Returns a copy made under the lock, since the reader may append at any moment.
    std::lock_guard guard(mutex_);
    return output_;
}

// Each call makes a new client, so callers share no connection. The user name is empty and only
// the password counts; reads and writes may stall for up to 600 seconds before they fail.
std::unique_ptr<httplib::Client> LocalDaemonProcess::client(bool authenticated) const
{
    auto c = std::make_unique<httplib::Client>("127.0.0.1", port_);
    c->set_keep_alive(true);
    c->set_tcp_nodelay(true);
    c->set_read_timeout(600, 0);
    c->set_write_timeout(600, 0);
    if (authenticated)
        c->set_basic_auth("", settings_.password.c_str());
    return c;
}

httplib::Result LocalDaemonProcess::get(const std::string& path)
{
    return client()->Get(path);
}

LocalDaemonProcess::Json LocalDaemonProcess::getJson(const std::string& path)
{
    auto res = get(path);
    // An empty result means that no HTTP answer came at all; it must be ruled out before the
    // status is looked at.
    if (!res || res->status != 200)
        throw std::runtime_error("GET " + path + " gave " + describe(res));
    return Json::parse(res->body);
}

httplib::Result LocalDaemonProcess::post(const std::string& path, const Json& body)
{
    return client()->Post(path, body.dump(), "application/json");
}

httplib::Result LocalDaemonProcess::put(const std::string& path, const Json& body)
{
    return client()->Put(path, body.dump(), "application/json");
}

httplib::Result LocalDaemonProcess::putBytes(const std::string& path, const std::string& bytes)
{
    return client()->Put(path, bytes, "application/octet-stream");
}

httplib::Result LocalDaemonProcess::del(const std::string& path)
{
    return client()->Delete(path);
}

void LocalDaemonProcess::prepareForUploads(const std::string& bucket)
{
    auto res = put("/api/bus/autopilot", Json{{"enabled", true}});
    if (!res || res->status != 200)
        throw std::runtime_error("enabling the autopilot gave " + describe(res));
    // Only a 404 leads to a creation, so preparing the same bucket twice does not try to create it
    // again.
    auto existing = get("/api/bus/bucket/" + bucket);
    if (existing && existing->status == 404) {
        res = post("/api/bus/buckets", Json{{"name", bucket}});
        if (!res || res->status != 200)
            throw std::runtime_error("creating bucket " + bucket + " gave " + describe(res));
    }
}

namespace {

httplib::Client hookClient(int port, const std::string& password)
{
    httplib::Client c("127.0.0.1", port);
    c.set_read_timeout(60, 0);
    c.set_basic_auth("", password.c_str());
    return c;
}

} // namespace

// Needs only the port and the password, so code without a LocalDaemonProcess object can arm a hook
// as well.
void failLocalDaemonRoute(int port, const std::string& password, const std::string& method,
                          const std::string& pathPrefix, int status, const std::string& body, int count)
{
    const auto res = hookClient(port, password)
                         .Post("/api/test/routes",
                               nlohmann::json{{"method", method},
                                              {"path", pathPrefix},
                                              {"action", "fail"},
                                              {"status", status},
                                              {"body", body},
                                              {"count", count}}
                                   .dump(),
                               "application/json");
    if (!res || res->status != 200)
        throw std::runtime_error("arming a route hook gave " + describe(res));
}

int armedLocalDaemonRouteHooks(int port, const std::string& password)
{
    const auto res = hookClient(port, password).Get("/api/test/state");
    if (!res || res->status != 200)
        throw std::runtime_error("GET /api/test/state gave " + describe(res));
    // A body that is not JSON or lacks the count throws, so an unexpected answer is not mistaken
    // for zero armed hooks.
    return nlohmann::json::parse(res->body).at("routeHooks").get<int>();
}

void LocalDaemonProcess::failRoute(const std::string& method, const std::string& pathPrefix, int status,
                                   const std::string& body, int count)
{
    failLocalDaemonRoute(port_, settings_.password, method, pathPrefix, status, body, count);
}

int LocalDaemonProcess::armedRouteHooks()
{
    return armedLocalDaemonRouteHooks(port_, settings_.password);
}

} // namespace tess::test
