#include "DaemonTestSupport.h"

#include "local-daemon/WalletSeed.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <random>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace tess::localdaemon::test {

TempDir::TempDir()
{
    std::string pattern = (std::filesystem::temp_directory_path() / "tess-local-daemon-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr)
        throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
}

TempDir::~TempDir()
{
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

namespace {

std::vector<std::string> mergedEnvironment(const std::map<std::string, std::string>& overrides)
{
    std::map<std::string, std::string> merged;
    for (char** e = environ; *e != nullptr; ++e) {
        const std::string entry = *e;
        const auto eq = entry.find('=');
        if (eq != std::string::npos)
            merged[entry.substr(0, eq)] = entry.substr(eq + 1);
    }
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

pid_t spawn(const std::vector<std::string>& arguments, const std::map<std::string, std::string>& environment,
            int& outputFd)
{
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe failed");
    std::vector<std::string> args{TESS_LOCAL_DAEMON_EXECUTABLE};
    args.insert(args.end(), arguments.begin(), arguments.end());
    const auto env = mergedEnvironment(environment);
    std::vector<char*> argv, envp;
    for (const auto& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    for (const auto& e : env)
        envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(fds[1], 1);
        ::dup2(fds[1], 2);
        ::execve(argv[0], argv.data(), envp.data());
        ::_exit(127);
    }
    ::close(fds[1]);
    outputFd = fds[0];
    return pid;
}

int decodeStatus(int status)
{
    if (WIFEXITED(status))
        return WEXITSTATUS(status);
    if (WIFSIGNALED(status))
        return 128 + WTERMSIG(status);
    return -1;
}

} // namespace

ProcessResult runDaemonCommand(const std::vector<std::string>& arguments,
                               const std::map<std::string, std::string>& environment)
{
    int fd = -1;
    const pid_t pid = spawn(arguments, environment, fd);
    ProcessResult result;
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n <= 0)
            break;
        result.output.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    int status = 0;
    ::waitpid(pid, &status, 0);
    result.exitStatus = decodeStatus(status);
    return result;
}

DaemonProcess::DaemonProcess(Settings settings) : settings_(std::move(settings))
{
    if (settings_.seed.empty())
        settings_.seed = freshSeedPhrase();
    // The program's own command line (instant sync off, file logging on).
    std::vector<std::string> arguments = {"--openui=false",
                                          "--dir",
                                          settings_.dataDirectory.string(),
                                          "--http",
                                          "127.0.0.1:0",
                                          "--bus.gatewayAddr",
                                          ":9981",
                                          "--s3.address",
                                          "localhost:8080",
                                          "--worker.uploadMaxMemory",
                                          "268435456",
                                          "--worker.downloadMaxMemory",
                                          "268435456",
                                          "--worker.uploadSectorTimeout",
                                          "5m",
                                          "--autopilot.migratorHealthCutoff",
                                          "0.75",
                                          "--autopilot.migratorUploadSectorTimeout",
                                          "5m",
                                          "--log.level",
                                          "warn",
                                          "--log.file.path",
                                          (settings_.dataDirectory / "renterd.log").string(),
                                          "--network-dir",
                                          settings_.networkDirectory.string()};
    if (settings_.testHooks)
        arguments.push_back("--test-hooks");
    if (!settings_.autopilotEnabled)
        arguments.push_back("--autopilot.enabled=false");
    arguments.insert(arguments.end(), settings_.extraArguments.begin(), settings_.extraArguments.end());
    pid_ = spawn(arguments,
                 {{"RENTERD_API_PASSWORD", settings_.password},
                  {"RENTERD_SEED", settings_.seed},
                  {"GOMEMLIMIT", "1GiB"}},
                 outputFd_);
    reader_ = std::thread([this] { readOutput(); });
    std::unique_lock lock(mutex_);
    const std::string marker = "api: Listening on 127.0.0.1:";
    changed_.wait(lock, [&] { return outputClosed_ || output_.find(marker) != std::string::npos; });
    const auto at = output_.find(marker);
    if (at == std::string::npos) {
        const std::string output = output_;
        lock.unlock();
        int status = 0;
        ::waitpid(pid_, &status, 0);
        reader_.join();
        ::close(outputFd_);
        throw DaemonStartFailure(decodeStatus(status), output);
    }
    port_ = std::stoi(output_.substr(at + marker.size()));
}

DaemonProcess::~DaemonProcess()
{
    if (!exitStatus_)
        terminate();
}

void DaemonProcess::readOutput()
{
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(outputFd_, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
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

int DaemonProcess::terminate()
{
    if (exitStatus_)
        return *exitStatus_;
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    exitStatus_ = decodeStatus(status);
    if (reader_.joinable())
        reader_.join();
    ::close(outputFd_);
    return *exitStatus_;
}

std::string DaemonProcess::output()
{
    std::lock_guard guard(mutex_);
    return output_;
}

std::unique_ptr<httplib::Client> DaemonProcess::client(bool authenticated) const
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

httplib::Result DaemonProcess::get(const std::string& path)
{
    return client()->Get(path);
}

Json DaemonProcess::getJson(const std::string& path)
{
    auto res = get(path);
    if (!res || res->status != 200) {
        ADD_FAILURE() << "GET " << path << " gave "
                      << (res ? std::to_string(res->status) + " " + res->body : "no answer");
        return Json();
    }
    return Json::parse(res->body);
}

httplib::Result DaemonProcess::post(const std::string& path, const Json& body)
{
    return client()->Post(path, body.dump(), "application/json");
}

httplib::Result DaemonProcess::put(const std::string& path, const Json& body)
{
    return client()->Put(path, body.dump(), "application/json");
}

httplib::Result DaemonProcess::putBytes(const std::string& path, const std::string& bytes)
{
    return client()->Put(path, bytes, "application/octet-stream");
}

httplib::Result DaemonProcess::del(const std::string& path)
{
    return client()->Delete(path);
}

void DaemonProcess::prepareForUploads(const std::string& bucket)
{
    auto res = put("/api/bus/autopilot", Json{{"enabled", true}});
    ASSERT_TRUE(res && res->status == 200) << (res ? res->body : "no answer");
    auto existing = get("/api/bus/bucket/" + bucket);
    if (existing && existing->status == 404) {
        res = post("/api/bus/buckets", Json{{"name", bucket}});
        ASSERT_TRUE(res && res->status == 200) << (res ? res->body : "no answer");
    }
}

std::string patternBytes(std::size_t size, unsigned seed)
{
    std::mt19937 generator(seed);
    std::string bytes(size, '\0');
    for (auto& c : bytes)
        c = static_cast<char>(generator() & 0xFF);
    return bytes;
}

std::string freshSeedPhrase()
{
    return generateWalletSeed().recoveryPhrase;
}

} // namespace tess::localdaemon::test
