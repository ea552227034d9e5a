#include "platform/HttpSession.h"
#include "renterd/client/RenterdDaemonClient.h"
#include "renterd/client/RenterdTransferSessionDelegate.h"
#include "tests/support/LocalDaemonProcess.h"
#include "tests/support/RunSync.h"
#include "tests/support/TemporaryDirectory.h"

#include <QCoreApplication>
#include <QTimer>
#include <benchmark/benchmark.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <thread>

using namespace tess;

namespace {

constexpr std::int64_t kMebibyte = 1024 * 1024;

// A field of /proc/self/status ("VmRSS:", "VmHWM:") in bytes; -1 when it cannot be read.
std::int64_t statusBytes(const std::string& field)
{
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind(field, 0) == 0) {
            std::istringstream value(line.substr(field.size()));
            std::int64_t kibibytes = -1;
            value >> kibibytes;
            return kibibytes < 0 ? -1 : kibibytes * 1024;
        }
    }
    return -1;
}

// Sets the peak resident size back to the current one, so the next peak is the download's own.
bool resetPeakResidentSize()
{
    std::ofstream clearRefs("/proc/self/clear_refs");
    clearRefs << "5";
    clearRefs.flush();
    return clearRefs.good();
}

// The daemon receives the object from a generator, so the benchmark itself never holds it.
void uploadObject(test::LocalDaemonProcess& daemon, const std::string& route, std::int64_t size)
{
    auto client = daemon.client();
    std::string block(kMebibyte, '\0');
    std::uint32_t state = 1;
    for (auto& c : block) {
        state = state * 1664525u + 1013904223u;
        c = static_cast<char>(state >> 24);
    }
    const auto result = client->Put(
        route, static_cast<std::size_t>(size),
        [&](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
            const std::size_t at = offset % block.size();
            return sink.write(block.data() + at, std::min(length, block.size() - at));
        },
        "application/octet-stream");
    if (!result || result->status != 200)
        throw std::runtime_error("the benchmark object could not be stored");
}

// Peak resident memory added while one object is downloaded through the transfer delegate into a
// file, against the size of that file. With a busy main thread (the second argument: milliseconds of
// other work in every 10 ms of the main thread's time), the bytes arrive faster than the main thread
// writes them; the session must then slow the socket down instead of queueing the object in memory.
void streamedDownloadPeakMemory(benchmark::State& state)
{
    const std::int64_t size = state.range(0) * kMebibyte;
    const auto busy = std::chrono::milliseconds(state.range(1));
    QTimer otherWork;
    if (busy.count() > 0) {
        otherWork.setInterval(10 - std::min<int>(9, static_cast<int>(busy.count())));
        QObject::connect(&otherWork, &QTimer::timeout, [busy] { std::this_thread::sleep_for(busy); });
        otherWork.start();
    }
    test::TemporaryDirectory root;
    auto settings = test::LocalDaemonProcess::Settings::in(root.path());
    settings.executable = TESS_LOCAL_DAEMON_EXECUTABLE;
    test::LocalDaemonProcess daemon(settings);
    daemon.prepareForUploads();
    // One shard of one: the measurement is of the client, so the daemon writes the body only once.
    const std::string route = "/api/worker/object/benchmark/object.bin?bucket=tessellarium";
    uploadObject(daemon, route + "&minshards=1&totalshards=1", size);

    auto session = std::make_shared<http::Session>(http::SessionConfiguration{});
    RenterdTransferSessionDelegate delegate;
    auto request =
        RenterdDaemonClient::makeAuthorizedDaemonRequest(route, "GET", daemon.address(), settings.password);
    request.timeoutInterval.reset();
    const auto target = root.path() / "download.part";

    std::int64_t largestGrowth = 0;
    bool peakWasReset = true;
    for (auto _ : state) {
        peakWasReset = resetPeakResidentSize() && peakWasReset;
        const auto before = statusBytes("VmRSS:");
        const auto result = test::runSync(delegate.download(session, request, target, {}));
        const auto peak = statusBytes("VmHWM:");
        if (result.response.statusCode != 200 ||
            static_cast<std::int64_t>(std::filesystem::file_size(target)) != size) {
            state.SkipWithError("the download did not deliver the whole object");
            break;
        }
        largestGrowth = std::max(largestGrowth, peak - before);
        std::filesystem::remove(target);
    }
    state.SetBytesProcessed(state.iterations() * size);
    state.counters["file_MiB"] = static_cast<double>(size) / kMebibyte;
    state.counters["peak_growth_MiB"] = static_cast<double>(largestGrowth) / kMebibyte;
    state.counters["peak_growth_share"] = static_cast<double>(largestGrowth) / static_cast<double>(size);
    // 0 when the kernel refused to reset the peak: the growth then also holds earlier peaks.
    state.counters["peak_was_reset"] = peakWasReset ? 1 : 0;
}

BENCHMARK(streamedDownloadPeakMemory)
    ->ArgNames({"MiB", "busyMs"})
    ->Args({64, 0})
    ->Args({256, 0})
    ->Args({256, 8})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

} // namespace

int main(int argc, char** argv)
{
    // The HTTP sessions deliver their callbacks on the main thread's Qt event loop.
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
