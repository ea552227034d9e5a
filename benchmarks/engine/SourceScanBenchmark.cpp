// Files per second of the source-tree scan, beside find(1) printing the same three figures per item
// (size, modification and status-change times) over the same tree in the same run.
//
//   cold:      no earlier manifest: every file is new and gets a fresh payload key.
//   unchanged: the earlier manifest holds every file as it is: every payload is reused.
//
// Both run on a warm page cache (dropping it needs root); find runs on the same warm cache, so the
// ratio compares the work done per item, not the disk.

#include "engine/metadata/TessellariumLinuxMetadataProfile.h"
#include "engine/runs/BackupEngineSourceScanTask.h"
#include "engine/scan/BackupEngineSourceScan.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>

namespace {

namespace fs = std::filesystem;
using namespace tess;

std::int64_t benchmarkFileCount()
{
    if (const char* text = std::getenv("TESS_SCAN_BENCHMARK_FILES"))
        return std::max<std::int64_t>(1, std::atoll(text));
    return 100000;
}

// 100 files per folder, folders ten to a parent, files of 0 to 4 KiB; or, with TESS_SCAN_BENCHMARK_TREE,
// that tree as it is (read, never written).
class ScanTree {
public:
    ScanTree()
    {
        if (const char* given = std::getenv("TESS_SCAN_BENCHMARK_TREE")) {
            root_ = given;
            for (const auto& item : fs::recursive_directory_iterator(root_))
                if (item.is_regular_file())
                    ++fileCount_;
            return;
        }
        const char* base = std::getenv("TESS_SCAN_BENCHMARK_ROOT");
        std::string pattern = ((base ? fs::path(base) : fs::temp_directory_path()) / "tess-scan-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr)
            throw std::runtime_error("The benchmark folder could not be created.");
        folder_ = pattern;
        root_ = folder_ / "Source";
        const std::int64_t files = benchmarkFileCount();
        std::string content(4096, 'x');
        for (std::int64_t i = 0; i < files; ++i) {
            const std::int64_t directory = i / 100;
            const fs::path parent = root_ / ("d" + std::to_string(directory / 10)) / ("e" + std::to_string(directory));
            if (i % 100 == 0)
                fs::create_directories(parent);
            std::ofstream(parent / ("file-" + std::to_string(i) + ".txt"), std::ios::binary)
                .write(content.data(), static_cast<std::streamsize>((i * 37) % 4097));
        }
        fileCount_ = files;
    }
    ~ScanTree()
    {
        std::error_code ignored;
        if (!folder_.empty())
            fs::remove_all(folder_, ignored);
    }
    const fs::path& root() const { return root_; }
    std::int64_t fileCount() const { return fileCount_; }

private:
    fs::path folder_;
    fs::path root_;
    std::int64_t fileCount_ = 0;
};

ScanTree& tree()
{
    static ScanTree shared;
    return shared;
}

struct ScanSetup {
    BackupEngineSourceExclusionContext context;
    std::optional<std::uint64_t> rootDevice;
    // The previous scan's entries, and the reuse index that points into them.
    std::vector<BackupEngineSnapshotEntry> previousEntries;
    BackupEngineReuseEntries previous;
    std::set<std::string> available;
    std::set<std::string> counted;

    ScanSetup()
    {
        context = makeSourceExclusionContext(BackupEngineProtectionSourceSelection{}, "/home/nobody");
        rootDevice = TessellariumLinuxMetadataProfile::readItemStatus(tree().root()).deviceID;
    }

    BackupEngineSourceScanAccumulator scan() const
    {
        BackupEngineSourceScanAccumulator accumulator;
        BackupEngineSourceScanInputs inputs{tree().root(), tree().root(), &context,   rootDevice,
                                            &previous,     &available,    &counted,   false,
                                            std::make_shared<BackupEngineSourceScanCancellationToken>(),
                                            nullptr};
        readSourceDirectory(inputs, accumulator);
        decideSourceDirectoryRead(inputs, accumulator);
        return accumulator;
    }
};

// find over the same tree, its output read and dropped; the wall time it took.
double findSeconds()
{
    const auto command = "find '" + tree().root().string() + "' -printf '%s %T@ %C@\\n'";
    const auto start = std::chrono::steady_clock::now();
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe)
        throw std::runtime_error("find could not be started.");
    char buffer[1 << 16];
    std::size_t bytes = 0;
    while (const auto count = std::fread(buffer, 1, sizeof buffer, pipe))
        bytes += count;
    if (::pclose(pipe) != 0 || bytes == 0)
        throw std::runtime_error("find failed.");
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void report(benchmark::State& state, double scanSeconds, double findTotal, std::int64_t runs)
{
    const double files = static_cast<double>(tree().fileCount());
    state.counters["files"] = files;
    state.counters["scan_files_per_s"] = files * static_cast<double>(runs) / scanSeconds;
    state.counters["find_files_per_s"] = files * static_cast<double>(runs) / findTotal;
    // Above 1 the scan is faster than find; below 1, slower.
    state.counters["scan_vs_find"] = findTotal / scanSeconds;
}

// Each iteration times one scan and one find, back to back, so both see the same cache and load.
void runScanBeside(benchmark::State& state, const ScanSetup& setup, std::size_t expectedQueuedUploads)
{
    double scanTotal = 0;
    double findTotal = 0;
    std::int64_t runs = 0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        auto result = setup.scan();
        const double scanSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        if (result.queuedUploads.size() != expectedQueuedUploads) {
            state.SkipWithError("the scan did not queue or reuse what it should have");
            return;
        }
        benchmark::DoNotOptimize(result);
        const double seconds = findSeconds();
        state.SetIterationTime(scanSeconds);
        scanTotal += scanSeconds;
        findTotal += seconds;
        ++runs;
    }
    report(state, scanTotal, findTotal, runs);
}

void BM_SourceScanCold(benchmark::State& state)
{
    const ScanSetup setup;
    // The tree is in the page cache for both sides; every file is new to the scan.
    const auto first = setup.scan();
    runScanBeside(state, setup, first.queuedUploads.size());
}

void BM_SourceScanUnchanged(benchmark::State& state)
{
    ScanSetup setup;
    const auto first = setup.scan();
    setup.previousEntries = first.workingEntries;
    for (const auto& working : setup.previousEntries) {
        setup.previous.place(working);
        if (working.payloadKey)
            setup.available.insert(*working.payloadKey);
    }
    runScanBeside(state, setup, 0);
}

// The scan's entries, in the order its walk read them, put in path order as the scan's end does,
// beside a sort of their indices that compares whole paths (the order found the plain way) in the same
// run. Each iteration sorts a fresh copy of the walk's list.
void BM_WorkingEntrySort(benchmark::State& state)
{
    const ScanSetup setup;
    const auto walked = setup.scan().workingEntries;
    double sortTotal = 0;
    double peerTotal = 0;
    for (auto _ : state) {
        auto entries = walked;
        auto start = std::chrono::steady_clock::now();
        sortWorkingEntriesByPath(entries);
        const double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        std::vector<std::uint32_t> order(walked.size());
        for (std::size_t i = 0; i < order.size(); ++i)
            order[i] = static_cast<std::uint32_t>(i);
        start = std::chrono::steady_clock::now();
        std::sort(order.begin(), order.end(),
                  [&](std::uint32_t a, std::uint32_t b) { return walked[a].path < walked[b].path; });
        peerTotal += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        for (std::size_t i = 0; i < order.size(); ++i)
            if (entries[i].path != walked[order[i]].path) {
                state.SkipWithError("the sorted list is not in path order");
                return;
            }
        state.SetIterationTime(seconds);
        sortTotal += seconds;
    }
    state.counters["entries"] = static_cast<double>(walked.size());
    // Above 1 the entries are put in order faster than the peer finds the order alone.
    state.counters["sort_vs_index_sort"] = peerTotal / sortTotal;
}

BENCHMARK(BM_SourceScanCold)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_SourceScanUnchanged)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_WorkingEntrySort)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

} // namespace

BENCHMARK_MAIN();
