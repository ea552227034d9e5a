// The restore's move of each candidate out of its one staging folder to a name beside the file's
// target, by twelve threads at once as the restore's file window runs them, beside a plain no-replace
// rename between the same folders in the same run: processor time and wall time per file.
//
// Both sides move the same files (4 KiB, owner-only) from one folder into folders of 100; only the
// moves are timed, each thread taking the next file as it finishes one.

#include "engine/restore/AtomicStagedReplace.h"

#include <benchmark/benchmark.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <fcntl.h>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

namespace fs = std::filesystem;

constexpr int kThreads = 12;
constexpr int kFiles = 6000;

double processSeconds()
{
    timespec now{};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

struct MoveTree {
    fs::path folder;
    fs::path staging;
    std::vector<fs::path> sources;
    std::vector<fs::path> targets;

    MoveTree()
    {
        const char* base = std::getenv("TESS_MOVE_BENCHMARK_ROOT");
        std::string pattern = ((base ? fs::path(base) : fs::temp_directory_path()) / "tess-move-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr)
            throw std::runtime_error("The benchmark folder could not be created.");
        folder = pattern;
        staging = folder / "RestoreStaging";
        fs::create_directories(staging);
        const std::string content(4096, 'x');
        for (int i = 0; i < kFiles; ++i) {
            const fs::path into = folder / "restore" / ("d" + std::to_string(i / 100));
            if (i % 100 == 0)
                fs::create_directories(into);
            sources.push_back(staging / (std::to_string(i) + ".txt"));
            targets.push_back(into / (".file-" + std::to_string(i) + ".txt.commit"));
            const int fd = ::open(sources.back().c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
            if (fd < 0 || ::write(fd, content.data(), content.size()) != static_cast<ssize_t>(content.size()))
                throw std::runtime_error("A benchmark file could not be written.");
            ::close(fd);
        }
    }
    ~MoveTree()
    {
        std::error_code ignored;
        fs::remove_all(folder, ignored);
    }
};

template <typename Move>
void runMoves(benchmark::State& state, Move move)
{
    double cpu = 0;
    double wall = 0;
    std::int64_t moved = 0;
    for (auto _ : state) {
        state.PauseTiming();
        MoveTree tree;
        state.ResumeTiming();
        std::atomic<int> next{0};
        const double cpuBefore = processSeconds();
        const auto wallBefore = std::chrono::steady_clock::now();
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t)
            threads.emplace_back([&] {
                for (int i = next++; i < kFiles; i = next++)
                    move(tree.sources[static_cast<std::size_t>(i)], tree.targets[static_cast<std::size_t>(i)]);
            });
        for (auto& thread : threads)
            thread.join();
        wall += std::chrono::duration<double>(std::chrono::steady_clock::now() - wallBefore).count();
        cpu += processSeconds() - cpuBefore;
        moved += kFiles;
        state.PauseTiming();
        for (const auto& target : tree.targets)
            if (!fs::is_regular_file(fs::symlink_status(target)))
                state.SkipWithError("A file did not arrive.");
        state.ResumeTiming();
    }
    state.counters["cpu_us_per_file"] = 1e6 * cpu / static_cast<double>(moved);
    state.counters["wall_us_per_file"] = 1e6 * wall / static_cast<double>(moved);
}

void BM_RestoreMove(benchmark::State& state)
{
    runMoves(state, [](const fs::path& source, const fs::path& target) { tess::moveItem(source, target); });
}

void BM_RenameBetweenFolders(benchmark::State& state)
{
    runMoves(state, [](const fs::path& source, const fs::path& target) {
        if (::renameat2(AT_FDCWD, source.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) != 0)
            throw std::system_error(errno, std::generic_category(), source.string());
    });
}

} // namespace

BENCHMARK(BM_RestoreMove)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(BM_RenameBetweenFolders)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
