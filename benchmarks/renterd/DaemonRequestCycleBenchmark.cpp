#include "platform/HttpSession.h"
#include "renterd/client/RenterdAPIPassword.h"
#include "renterd/client/RenterdDaemonClient.h"
#include "renterd/client/RenterdRoutes.h"
#include "renterd/supervisor/RenterdLaunchConfiguration.h"
#include "tests/support/LocalDaemonProcess.h"
#include "tests/support/RunSync.h"
#include "tests/support/TemporaryDirectory.h"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <memory>
#include <string>
#include <sys/stat.h>

using namespace tess;

namespace {

double threadCpuSeconds()
{
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

struct Daemon {
    Daemon()
    {
        auto settings = test::LocalDaemonProcess::Settings::in(root.path());
        // TESS_LOCAL_DAEMON names another build's daemon, as for the backup benchmark: one client
        // measured against two daemons.
        const char* other = std::getenv("TESS_LOCAL_DAEMON");
        settings.executable = other && *other ? other : TESS_LOCAL_DAEMON_EXECUTABLE;
        password = settings.password;
        process = std::make_unique<test::LocalDaemonProcess>(settings);
        process->prepareForUploads();
    }
    test::TemporaryDirectory root;
    std::string password;
    std::unique_ptr<test::LocalDaemonProcess> process;
};

Daemon& daemon()
{
    static Daemon shared;
    return shared;
}

QCoro::Task<void> putThenReadBack(std::shared_ptr<http::Session> transfers,
                                  std::shared_ptr<http::Session> reads, const std::string& address,
                                  const std::string& password, int number, const std::string& body,
                                  bool onlyMetadata)
{
    // A new key every cycle, as a backup stores each payload under a key of its own: a key stored before
    // takes the replacement's removals as well.
    const std::string key = "cycle/object-" + std::to_string(number) + ".bin";
    // The route a backup's payload upload takes (the bucket alone): a request with more parameters
    // goes the daemon's slower general way, which no stored file takes.
    auto put = RenterdDaemonClient::makeAuthorizedDaemonRequest(renterdWorkerObjectRoute(key, "tessellarium"),
                                                                "PUT", address, password);
    auto stored = co_await RenterdDaemonClient::performDataRequest(transfers, std::move(put), body, {});
    auto get = RenterdDaemonClient::makeAuthorizedDaemonRequest(
        "/api/bus/object/" + key + "?bucket=tessellarium" + (onlyMetadata ? "&onlymetadata=true" : ""), "GET",
        address, password);
    auto record = co_await RenterdDaemonClient::performDataRequest(reads, std::move(get), std::nullopt, {});
    if (stored.response.statusCode != 200 || record.response.statusCode != 200)
        throw std::runtime_error("the daemon refused a request of the cycle");
}

// One small object's upload cycle, a PUT and then the read-back of its record, one after the other:
// with the two sessions sharing their idle connections (the program's way, argument shared 1) and with
// a pool each (0); reading back the whole record (metadata 0) or only its metadata, as a backup reads
// every stored file back (1). Wall time, and the main thread's and the daemon's processor time per
// cycle.
void smallObjectUploadCycle(benchmark::State& state)
{
    auto& shared = daemon();
    const bool onlyMetadata = state.range(1) == 1;
    auto transfers = std::make_shared<http::Session>(http::SessionConfiguration{});
    auto reads = std::make_shared<http::Session>(http::SessionConfiguration{});
    if (state.range(0) == 1)
        reads->shareIdleConnectionsWith(*transfers);
    const std::string body(4096, 'x');
    const auto address = shared.process->address();
    // Counted on across the cases, which share one daemon.
    static int number = 0;
    // Connections opened before the measurement.
    test::runSync(putThenReadBack(transfers, reads, address, shared.password, number++, body, onlyMetadata));
    const double cpuBefore = threadCpuSeconds();
    const double daemonCpuBefore = shared.process->cpuSeconds();
    for (auto _ : state)
        test::runSync(
            putThenReadBack(transfers, reads, address, shared.password, number++, body, onlyMetadata));
    const double cpu = threadCpuSeconds() - cpuBefore;
    const double daemonCpu = shared.process->cpuSeconds() - daemonCpuBefore;
    const auto cycles = static_cast<double>(state.iterations());
    state.counters["main_thread_us_per_cycle"] = cpu * 1e6 / cycles;
    state.counters["daemon_us_per_cycle"] = daemonCpu * 1e6 / cycles;
}

BENCHMARK(smallObjectUploadCycle)
    ->ArgNames({"shared", "metadata"})
    ->Args({0, 0})
    ->Args({1, 0})
    ->Args({1, 1})
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();

// One short GET after another over a kept connection through the session (the daemon client's way) and,
// as the peer, through a blocking client of the daemon's own HTTP library on one connection.
void sequentialShortRead(benchmark::State& state)
{
    auto& shared = daemon();
    const auto address = shared.process->address();
    const double cpuBefore = threadCpuSeconds();
    if (state.range(0) == 0) {
        auto client = shared.process->client();
        for (auto _ : state) {
            auto answer = client->Get("/api/bus/state");
            if (!answer || answer->status != 200) {
                state.SkipWithError("the peer's read failed");
                return;
            }
        }
    } else {
        auto session = std::make_shared<http::Session>(http::SessionConfiguration{});
        for (auto _ : state) {
            auto request = RenterdDaemonClient::makeAuthorizedDaemonRequest("/api/bus/state", "GET", address,
                                                                            shared.password);
            auto answer = test::runSync(
                RenterdDaemonClient::performDataRequest(session, std::move(request), std::nullopt, {}));
            if (answer.response.statusCode != 200) {
                state.SkipWithError("the session's read failed");
                return;
            }
        }
    }
    const double cpu = threadCpuSeconds() - cpuBefore;
    state.counters["main_thread_us_per_request"] = cpu * 1e6 / static_cast<double>(state.iterations());
}

BENCHMARK(sequentialShortRead)
    ->ArgName("session")
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();

// What every daemon request asks for before it is made: the launch settings and the API password, as
// the program looks them up (argument 1), beside the status reads of the settings file, the private
// folder and the password file alone (argument 0), which is what a look that checks the files each
// time costs at the least. Both in the same run, over the same files.
void launchSettingsAndPasswordLookup(benchmark::State& state)
{
    test::TemporaryDirectory root;
    const auto dataDirectory = root.path() / "Tessellarium" / "Renterd";
    const RenterdLaunchConfigurationStore store(dataDirectory, [] { return false; });
    const auto configuration = store.currentLaunchConfiguration();
    (void)localAPIPassword(configuration, false);
    const auto privateFolder = dataDirectory / kRenterdPrivateFolderName;
    const auto passwordFile = privateFolder / std::string(kRenterdAPIPasswordFileName);
    const auto settingsFile = store.fileURL();
    if (state.range(0) == 0) {
        struct stat info {};
        for (auto _ : state) {
            benchmark::DoNotOptimize(::lstat(settingsFile.c_str(), &info));
            benchmark::DoNotOptimize(::stat(privateFolder.c_str(), &info));
            benchmark::DoNotOptimize(::stat(passwordFile.c_str(), &info));
        }
    } else {
        for (auto _ : state) {
            auto current = store.currentLaunchConfiguration();
            auto password = localAPIPassword(current, false);
            benchmark::DoNotOptimize(password.data());
        }
    }
}

BENCHMARK(launchSettingsAndPasswordLookup)->ArgName("program")->Arg(0)->Arg(1);

} // namespace
