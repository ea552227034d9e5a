// Prune + compact of a consensus database built with the chain-store writer: wall time in-process, and
// wall time plus peak resident memory of the helper run as a child process (as the program runs it).
//
// Arguments of each case: tip height, bytes of consensus state per block.

#include "consensus-maintenance/ConsensusMaintenance.h"
#include "tests/consensus-maintenance/ConsensusTestSupport.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <map>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>

namespace {

using tess::testing::TemporaryDirectory;

// Databases are built once per shape and copied before each iteration.
const std::filesystem::path& templateDatabase(std::uint64_t tipHeight, std::size_t stateBytes)
{
    static TemporaryDirectory dir;
    static std::map<std::pair<std::uint64_t, std::size_t>, std::filesystem::path> built;
    auto& path = built[{tipHeight, stateBytes}];
    if (path.empty()) {
        path = dir.path() /
               ("consensus-" + std::to_string(tipHeight) + "-" + std::to_string(stateBytes) + ".db");
        // Built in a child process: a spawned helper starts from this process's memory high-water mark,
        // so this process must stay small for the helper's peak to be its own.
        const pid_t pid = ::fork();
        if (pid == 0) {
            tess::testing::buildConsensusDatabase(path, tipHeight, stateBytes);
            ::_exit(0);
        }
        int status = 0;
        ::waitpid(pid, &status, 0);
    }
    return path;
}

void BM_PruneAndCompactInProcess(benchmark::State& state)
{
    const auto& source = templateDatabase(static_cast<std::uint64_t>(state.range(0)),
                                          static_cast<std::size_t>(state.range(1)));
    TemporaryDirectory dir;
    const auto file = dir.path() / "consensus.db";
    std::int64_t reclaimed = 0;
    for (auto _ : state) {
        state.PauseTiming();
        std::filesystem::copy_file(source, file, std::filesystem::copy_options::overwrite_existing);
        state.ResumeTiming();
        const auto report = tess::runConsensusMaintenance(file, 20000);
        reclaimed = report.reclaimedBytes;
    }
    state.counters["sizeBeforeBytes"] = static_cast<double>(std::filesystem::file_size(source));
    state.counters["reclaimedBytes"] = static_cast<double>(reclaimed);
}

void BM_PruneAndCompactHelperProcess(benchmark::State& state)
{
    const auto& source = templateDatabase(static_cast<std::uint64_t>(state.range(0)),
                                          static_cast<std::size_t>(state.range(1)));
    TemporaryDirectory dir;
    const auto file = dir.path() / "consensus.db";
    long peakKilobytes = 0;
    for (auto _ : state) {
        std::filesystem::copy_file(source, file, std::filesystem::copy_options::overwrite_existing);
        std::string helper = TESS_CONSENSUS_MAINTENANCE_HELPER;
        std::string db = file.string();
        std::vector<std::string> args{helper, "-db", db, "-retain-blocks", "20000"};
        std::vector<char*> argv;
        for (auto& a : args) {
            argv.push_back(a.data());
        }
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        const auto start = std::chrono::steady_clock::now();
        pid_t pid = 0;
        if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) {
            state.SkipWithError("could not start the helper");
            break;
        }
        posix_spawn_file_actions_destroy(&actions);
        int status = 0;
        rusage usage{};
        ::wait4(pid, &status, 0, &usage);
        state.SetIterationTime(
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
            state.SkipWithError("the helper failed");
            break;
        }
        peakKilobytes = std::max(peakKilobytes, usage.ru_maxrss);
    }
    rusage self{};
    ::getrusage(RUSAGE_SELF, &self);
    state.counters["peakMemoryBytes"] = static_cast<double>(peakKilobytes) * 1024;
    // The floor under the figure above (this process's own high-water mark, inherited at spawn).
    state.counters["spawnerPeakBytes"] = static_cast<double>(self.ru_maxrss) * 1024;
}

// The child-process cases run first, while this process is still small.
BENCHMARK(BM_PruneAndCompactHelperProcess)
    ->Args({30000, 200})
    ->Args({30000, 1200})
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PruneAndCompactInProcess)
    ->Args({30000, 200})
    ->Args({30000, 1200})
    ->Unit(benchmark::kMillisecond);
} // namespace

BENCHMARK_MAIN();
