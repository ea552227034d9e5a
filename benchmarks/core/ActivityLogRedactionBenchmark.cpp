#include "core/TessellariumActivityLogFile.h"

#include <benchmark/benchmark.h>

#include <string>

namespace {

// A report as the program writes them, with a path and an address to hide.
void BM_RedactTypicalReport(benchmark::State& state)
{
    const std::string message =
        "Restored 14 files from snapshot 2025-03-02 into /home/alice/Documents/Taxes/2024 "
        "and notified alice@example.org.";
    for (auto _ : state)
        benchmark::DoNotOptimize(tess::redactedActivityLogText(message, "/home/alice"));
}
BENCHMARK(BM_RedactTypicalReport);

// The lines a backup writes for every file it sends: a path, and texts with nothing to hide.
void BM_RedactBackupFileLines(benchmark::State& state)
{
    const std::string lines[] = {"Uploading /home/alice/Pictures/2024/summer/beach-0042.jpg through renterd.",
                                 "Backup Engine"};
    for (auto _ : state)
        for (const auto& line : lines)
            benchmark::DoNotOptimize(tess::redactedActivityLogText(line, "/home/alice"));
}
BENCHMARK(BM_RedactBackupFileLines);

// Redaction runs on the reporting (main) thread, so its cost must grow linearly with the text even for
// texts that are one long word: a response body, a dump of hexadecimal, a run of address characters.
void BM_RedactOneLongWord(benchmark::State& state)
{
    const auto length = static_cast<std::size_t>(state.range(0));
    const std::string kinds[] = {std::string(length, 'a'), std::string(length, '1') + "g",
                                 "/" + std::string(length, 'x'), std::string(length, '.') + "@"};
    const auto& message = kinds[static_cast<std::size_t>(state.range(1))];
    for (auto _ : state)
        benchmark::DoNotOptimize(tess::redactedActivityLogText(message, "/home/alice"));
    state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_RedactOneLongWord)
    ->ArgsProduct({benchmark::CreateRange(4096, 262144, 4), {0, 1, 2, 3}})
    ->Complexity(benchmark::oN);

} // namespace

BENCHMARK_MAIN();
