// The decode of a stored snapshot manifest of 100,000 file entries (as a large tree's after its last
// upload: the recovery checkpoint reads the retained manifests, the local index reloads the published
// one) beside a plain parse of the same text into one JSON tree, the same run's yardstick for how fast
// the machine reads JSON. Counters: entries per second. To see a change of the decode, run two builds'
// ManifestDecode alternated and compare each to its own run's ManifestParseTreeOnly.

#include "engine/model/BackupEngineSnapshotManifest.h"
#include "engine/model/EngineJSON.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

using namespace tess;

constexpr std::size_t kEntries = 100'000;

const std::vector<std::uint8_t>& manifestBytes()
{
    static const std::vector<std::uint8_t> bytes = [] {
        BackupEngineSnapshotManifest manifest;
        manifest.capturedAt = manifest.createdAt =
            std::chrono::system_clock::time_point(std::chrono::seconds(1'769'847'300));
        manifest.sourceRoots = {"/home/user/tree"};
        for (std::size_t i = 0; i < kEntries; ++i) {
            BackupEngineSnapshotEntry e;
            char name[96];
            std::snprintf(name, sizeof name, "/home/user/tree/folder-%04zu/file-%06zu.dat", i / 100, i);
            e.path = name;
            e.size = static_cast<std::int64_t>(1000 + i % 4000);
            e.storedSize = e.size;
            e.modificationTimeNanoseconds = 1'769'000'000'123'456'789LL + static_cast<std::int64_t>(i);
            e.statusChangeTimeNanoseconds = e.modificationTimeNanoseconds + 17;
            e.ownerUserID = 1000;
            e.ownerGroupID = 1000;
            e.posixPermissions = 0644;
            char key[96];
            std::snprintf(key, sizeof key, "payload_%032zx", i * 2654435761u);
            e.payloadKey = std::string(key);
            char sum[72];
            std::snprintf(sum, sizeof sum, "%064zx", i * 40503u + 7);
            e.contentChecksumSHA256 = std::string(sum);
            manifest.entries.push_back(std::move(e));
        }
        return encodeBackupEngineSnapshotManifest(manifest);
    }();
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
