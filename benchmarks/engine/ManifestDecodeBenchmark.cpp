// The decode of a stored snapshot manifest of 100,000 file entries (as a large tree's after its last
// upload: the recovery checkpoint reads the retained manifests, the local index reloads the published
// one) beside a plain parse of the same text into one JSON tree, the same run's yardstick for how fast
// the machine reads JSON. Counters: entries per second. To see a change of the decode, run two builds'
// ManifestDecode alternated and compare each to its own run's ManifestParseTreeOnly.

#include "engine/model/BackupEngineSnapshotManifest.h"
#include "engine/model/EngineJSON.h"

#include "benchmarks/engine/LargeTreeManifest.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

using namespace tess;

constexpr std::size_t kEntries = benchmarks::kLargeTreeManifestEntries;

const std::vector<std::uint8_t>& manifestBytes()
{
    static const std::vector<std::uint8_t> bytes =
        encodeBackupEngineSnapshotManifest(benchmarks::makeLargeTreeManifest());
    return bytes;
}

void ManifestDecode(benchmark::State& state)
{
    const auto& bytes = manifestBytes();
    for (auto _ : state) {
        auto manifest = decodeBackupEngineSnapshotManifest(bytes);
        benchmark::DoNotOptimize(manifest.entries.data());
    }
    state.counters["entries_per_s"] =
        benchmark::Counter(static_cast<double>(kEntries), benchmark::Counter::kIsIterationInvariantRate);
}

// The peer: the same bytes into a JSON tree and nothing more.
void ManifestParseTreeOnly(benchmark::State& state)
{
    const auto& bytes = manifestBytes();
    for (auto _ : state) {
        auto tree = engine::parseEngineJSON(std::span<const std::uint8_t>(bytes));
        benchmark::DoNotOptimize(tree.size());
    }
    state.counters["entries_per_s"] =
        benchmark::Counter(static_cast<double>(kEntries), benchmark::Counter::kIsIterationInvariantRate);
}

} // namespace

BENCHMARK(ManifestDecode)->Unit(benchmark::kMillisecond);
BENCHMARK(ManifestParseTreeOnly)->Unit(benchmark::kMillisecond);
