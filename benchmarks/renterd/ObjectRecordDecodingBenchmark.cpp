#include "renterd/objects/RenterdStagedData.h"
#include "renterd/records/RenterdObjectRecords.h"

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include <string>

using namespace tess;

namespace {

// A full object record as the daemon writes it (two spaces a level): `slabs` slabs of 30 shards, each
// shard on one host's contract.
std::string fullObjectRecord(int slabs)
{
    nlohmann::json slices = nlohmann::json::array();
    for (int slab = 0; slab < slabs; ++slab) {
        nlohmann::json shards = nlohmann::json::array();
        for (int shard = 0; shard < 30; ++shard) {
            const std::string host = "ed25519:" + std::string(62, 'a') + std::to_string(10 + shard);
            shards.push_back({{"contracts", {{host, {std::string(62, 'c') + std::to_string(10 + shard)}}}},
                              {"root", std::string(62, 'r') + std::to_string(10 + shard)}});
        }
        slices.push_back({{"length", 4194304},
                          {"offset", 0},
                          {"slab",
                           {{"encryptionKey", "key:" + std::string(64, 'e')},
                            {"health", 1},
                            {"minShards", 10},
                            {"shards", shards}}}});
    }
    return nlohmann::json{{"bucket", "tessellarium"},
                          {"eTag", std::string(32, 'd')},
                          {"encryptionKey", "key:" + std::string(64, '0')},
                          {"health", 1},
                          {"key", "/payloads/" + std::string(64, 'p')},
                          {"modTime", "2025-03-01T10:15:30Z"},
                          {"size", 4194304 * slabs},
                          {"slabs", slices}}
               .dump(2);
}

// The record as the program reads it after an upload and in every durable wait.
void BM_ObjectRecordRead(benchmark::State& state)
{
    const auto body = fullObjectRecord(static_cast<int>(state.range(0)));
    for (auto _ : state)
        benchmark::DoNotOptimize(decodeRenterdJSON<RenterdObjectMetadata>(body));
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(body.size()));
}
BENCHMARK(BM_ObjectRecordRead)->Arg(1)->Arg(8);

// The peer: the same record through a tree of values, as a recovery export reads it (with the plain
// numbers of that tree, which costs little beside it).
void BM_ObjectRecordReadThroughValueTree(benchmark::State& state)
{
    const auto body = fullObjectRecord(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        nlohmann::json value;
        benchmark::DoNotOptimize(decodeRenterdObjectMetadataWithValue(body, value));
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(body.size()));
}
BENCHMARK(BM_ObjectRecordReadThroughValueTree)->Arg(1)->Arg(8);

// A durable wait's decode of each record it keeps, as it was: the whole record with its canonical text,
// then the verdict and the summary taken of it (the peer of the next).
void BM_ObjectRecordSummaryThroughWholeRecord(benchmark::State& state)
{
    const auto body = fullObjectRecord(static_cast<int>(state.range(0)));
    std::vector<std::uint8_t> canonical;
    for (auto _ : state) {
        auto record = decodePlainRenterdObjectMetadataWithCanonicalText(body, canonical);
        benchmark::DoNotOptimize(summarizeRenterdObjectRecord(*record));
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(body.size()));
}
BENCHMARK(BM_ObjectRecordSummaryThroughWholeRecord)->Arg(1)->Arg(8);

// The same summary and text read in one pass without the shards' contracts, as the wait reads them.
void BM_ObjectRecordSummaryRead(benchmark::State& state)
{
    const auto body = fullObjectRecord(static_cast<int>(state.range(0)));
    std::vector<std::uint8_t> canonical;
    for (auto _ : state)
        benchmark::DoNotOptimize(decodePlainRenterdObjectRecordSummary(body, &canonical));
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(body.size()));
}
BENCHMARK(BM_ObjectRecordSummaryRead)->Arg(1)->Arg(8);

} // namespace
