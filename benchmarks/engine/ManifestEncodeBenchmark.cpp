// The stored encoding of a snapshot manifest of 100,000 file entries, as the publication makes it after
// a large tree's last upload (its canonical text compressed as one LZFSE stream, then its trailer),
// beside its two halves measured alone in the same run: the text written to a sink that only counts it,
// and the compression of the same text already in memory on the shared workers. The stored encoding
// can go no faster than the slower half; how near it comes tells whether the halves overlap.

#include "engine/cache/BackupEngineManifestCache.h"
#include "engine/model/BackupEnginePackedSnapshotEntries.h"
#include "engine/model/BackupEngineSnapshotManifest.h"
#include "engine/startup/BackupEngineManifestCodec.h"
#include "platform/compression/LzfsePieces.h"

#include "benchmarks/engine/LargeTreeManifest.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

using namespace tess;

constexpr std::size_t kEntries = benchmarks::kLargeTreeManifestEntries;

const BackupEngineSnapshotManifest& manifest()
{
    static const BackupEngineSnapshotManifest made = benchmarks::makeLargeTreeManifest();
    return made;
}

// As the publication holds a large tree's entries while its snapshot becomes durable.
const BackupEnginePackedSnapshotEntries& packedEntries()
{
    static const BackupEnginePackedSnapshotEntries packed = [] {
        auto entries = manifest().entries;
        return BackupEnginePackedSnapshotEntries::taking(entries);
    }();
    return packed;
}

void ManifestStoredEncode(benchmark::State& state)
{
    const auto& m = manifest();
    BackupEngineSnapshotManifest header = m;
    header.entries.clear();
    const auto& packed = packedEntries();
    for (auto _ : state) {
        auto stored = encodeManifestForStorageAsText(header, packed);
        benchmark::DoNotOptimize(stored.data());
    }
    state.counters["entries_per_s"] =
        benchmark::Counter(static_cast<double>(kEntries), benchmark::Counter::kIsIterationInvariantRate);
}

// The peer: the same stream with the text written by one writer (the compression still in pieces).
void ManifestStreamOneWriter(benchmark::State& state)
{
    BackupEngineSnapshotManifest header = manifest();
    header.entries.clear();
    const auto& packed = packedEntries();
    for (auto _ : state) {
        BackupEnginePackedSnapshotEntries::Reader entryAt(packed);
        auto stream = runManifestEncoder(
            [&](const std::function<void(std::span<const std::uint8_t>)>& write) {
                writeBackupEngineSnapshotManifest(header, packed.size(), std::ref(entryAt), write);
            },
            compression::CompressionAlgorithm::lzfse);
        benchmark::DoNotOptimize(stream.data());
    }
    state.counters["entries_per_s"] =
        benchmark::Counter(static_cast<double>(kEntries), benchmark::Counter::kIsIterationInvariantRate);
}

// The first half alone: the text handed out piece by piece, counted and dropped.
void ManifestTextOnly(benchmark::State& state)
{
    const auto& m = manifest();
    std::size_t bytes = 0;
    for (auto _ : state) {
        bytes = 0;
        writeBackupEngineSnapshotManifest(
            m, [&bytes](std::span<const std::uint8_t> piece) { bytes += piece.size(); });
        benchmark::DoNotOptimize(bytes);
    }
    state.counters["text_bytes"] = static_cast<double>(bytes);
    state.counters["entries_per_s"] =
        benchmark::Counter(static_cast<double>(kEntries), benchmark::Counter::kIsIterationInvariantRate);
}

// The second half alone: the same text, already whole, compressed in pieces as wide as the machine.
void ManifestCompressionOnly(benchmark::State& state)
{
    static const std::vector<std::uint8_t> text = encodeBackupEngineSnapshotManifest(manifest());
    const auto settings = compression::defaultLzfsePieceSettings();
    for (auto _ : state) {
        auto stream = compression::lzfseEncodeInPieces(text, settings);
        benchmark::DoNotOptimize(stream.data());
    }
    state.counters["entries_per_s"] =
        benchmark::Counter(static_cast<double>(kEntries), benchmark::Counter::kIsIterationInvariantRate);
}

} // namespace

BENCHMARK(ManifestStoredEncode)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(ManifestStreamOneWriter)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(ManifestTextOnly)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(ManifestCompressionOnly)->Unit(benchmark::kMillisecond)->UseRealTime();
