// The recovery bundle codec over a database export far larger than memory should hold: the export is
// generated row by row, streamed into the bundle's LZFSE stream, and the stream decoded again as it is
// made. Reports bytes per second and the peak resident set of the whole process.

#include "engine/model/EngineJSONListReader.h"
#include "engine/recovery/TessellariumRecoveryBundleEncoding.h"
#include "engine/recovery/TessellariumRecoveryImportRecords.h"
#include "engine/recovery/TessellariumRecoveryImportValidation.h"
#include "engine/recovery/TessellariumRecoverySealedBundleFile.h"
#include "platform/base/Crypto.h"

#include <benchmark/benchmark.h>

#include <sys/resource.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>

namespace {

using namespace tess;
namespace Encoding = TessellariumRecoveryBundleEncoding;

std::uint64_t databaseBytes()
{
    if (const char* text = std::getenv("TESS_RECOVERY_BENCHMARK_BYTES"))
        return std::max<std::uint64_t>(16, std::strtoull(text, nullptr, 10));
    return (std::uint64_t{2} << 30) + 12345;
}

double peakResidentBytes()
{
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_maxrss) * 1024.0;
}

// Rows of an SQL export, made as they are read.
class GeneratedExport {
public:
    explicit GeneratedExport(std::uint64_t size) : size_(size) {}

    std::size_t read(std::span<std::uint8_t> into)
    {
        std::size_t n = 0;
        while (n < into.size() && offset_ < size_) {
            if (rowOffset_ == row_.size()) {
                row_ = offset_ == 0 ? std::string("SQLite format 3") + '\0'
                                    : "INSERT INTO objects VALUES(" + std::to_string(rowNumber_) + ",'payload_" +
                                          std::to_string(rowNumber_ * 7919 % 1000003) + "'," +
                                          std::to_string(rowNumber_ * 31 % 40960) + ",x'ff3fa0');\n";
                ++rowNumber_;
                rowOffset_ = 0;
            }
            const std::size_t take = std::min<std::uint64_t>({row_.size() - rowOffset_, into.size() - n, size_ - offset_});
            std::copy_n(row_.data() + rowOffset_, take, into.data() + n);
            rowOffset_ += take;
            n += take;
            offset_ += take;
        }
        return n;
    }

private:
    std::uint64_t size_;
    std::uint64_t offset_ = 0;
    std::uint64_t rowNumber_ = 0;
    std::string row_;
    std::size_t rowOffset_ = 0;
};

void BM_RecoveryBundleLargeDatabaseRoundTrip(benchmark::State& state)
{
    const std::uint64_t size = databaseBytes();
    TessellariumRecoveryBundle bundle;
    bundle.generation = 1;
    bundle.latestManifestKey = std::string(kWarpOnlyRecoveryStateKey);
    bundle.partialSlabSummary = "No backup partial slabs remained at recovery checkpoint time.";
    std::uint64_t compressedBytes = 0;
    for (auto _ : state) {
        GeneratedExport source(size);
        const Encoding::DatabaseReader reader = [&](std::span<std::uint8_t> into) { return source.read(into); };
        std::uint64_t decodedBytes = 0;
        Encoding::StreamingDecoder decoder([&](std::span<const std::uint8_t> piece) { decodedBytes += piece.size(); });
        compressedBytes = 0;
        Encoding::compressStreaming(bundle, &reader, [&](std::span<const std::uint8_t> piece) {
            compressedBytes += piece.size();
            decoder.push(piece);
        });
        const auto result = decoder.finish();
        if (!result.second || decodedBytes != size)
            throw std::runtime_error("The database did not come back whole.");
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
    state.counters["databaseBytes"] = static_cast<double>(size);
    state.counters["compressedBytes"] = static_cast<double>(compressedBytes);
    state.counters["peakResidentBytes"] = peakResidentBytes();
}
// Wall time: the compression runs on a thread of its own beside the writing of the text.
BENCHMARK(BM_RecoveryBundleLargeDatabaseRoundTrip)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

// A sealed bundle carrying a large database export, written to a file as checkpoint creation writes
// one and read back from that file as every read-back does: a sealed step at a time, the database
// checked and counted but not kept. The peak resident set stays near the buffers', not the bundle's.
void BM_RecoveryBundleReadBackFromFile(benchmark::State& state)
{
    const std::uint64_t size = databaseBytes();
    TessellariumRecoveryBundle bundle;
    bundle.generation = 1;
    bundle.createdAt = std::chrono::sys_seconds{std::chrono::seconds{1'760'000'000}};
    bundle.latestManifestKey = std::string(kWarpOnlyRecoveryStateKey);
    bundle.partialSlabSummary = "No backup partial slabs remained at recovery checkpoint time.";
    bundle.appConfiguration.internetPolicyRawValue = "automatic";
    bundle.appConfiguration.customUploadMegabitsPerSecond = 20;
    bundle.appConfiguration.customDownloadMegabitsPerSecond = 40;
    bundle.checksumSHA256 = recoveryBundleChecksumSHA256(bundle);
    TessellariumRecoveryValidationServices services;
    services.isSupportedBackupLevel = [](const std::map<std::string, std::int64_t>&) { return true; };
    const std::string seed = "legal winner thank year wave sausage worth useful legal winner thank yellow";
    const auto folder = std::filesystem::temp_directory_path() / "tess-recovery-readback-benchmark";
    std::filesystem::create_directories(folder);
    std::int64_t sealedBytes = 0;
    double peakAfterSealing = 0;
    for (auto _ : state) {
        state.PauseTiming();
        {
            TessellariumRecoverySealedBundleFile file(folder);
            GeneratedExport source(size);
            const Encoding::DatabaseReader reader = [&](std::span<std::uint8_t> into) { return source.read(into); };
            TessellariumRecoveryImportRecords records;
            records.finish();
            const auto summary = sealRecoveryBundleInPiecesWithoutValidation(
                bundle, records, &reader, seed, [&](std::span<const std::uint8_t> piece) { file.write(piece); });
            file.close();
            sealedBytes = summary.size;
            peakAfterSealing = peakResidentBytes();
            state.ResumeTiming();
            TessellariumSealedBundleFileReader read(file.path());
            const auto opened = openRecoveryBundleStreamed(std::ref(read), seed, false, std::nullopt, services);
            benchmark::DoNotOptimize(opened.bundle.generation);
        }
    }
    std::filesystem::remove_all(folder);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * sealedBytes);
    state.counters["databaseBytes"] = static_cast<double>(size);
    state.counters["sealedBytes"] = static_cast<double>(sealedBytes);
    state.counters["peakResidentBytesAfterSealing"] = peakAfterSealing;
    state.counters["peakResidentBytes"] = peakResidentBytes();
}
BENCHMARK(BM_RecoveryBundleReadBackFromFile)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

// A full object record as the daemon writes one for a small file: a slab whose shards name 30 hosts.
std::string objectRecordText()
{
    std::string shards;
    for (int host = 0; host < 30; ++host)
        shards += std::string(host ? "," : "") + R"({"contracts":{"ed25519:)" +
                  std::string(64, char('a' + host % 6)) + R"(":["fcid:)" +
                  std::string(64, char('0' + host % 10)) + R"("]},"latestHost":"ed25519:)" +
                  std::string(64, char('a' + host % 6)) + R"(","root":"h:)" + std::string(64, 'f') + R"("})";
    return R"({"etag":"d41d8cd98f00b204e9800998ecf8427e","health":1,"key":"/payload_1","modTime":"2026-12-21T08:00:00Z",)"
           R"("size":4096,"slabs":[{"slab":{"health":1,"key":"key:)" +
           std::string(64, 'c') + R"(","minShards":10,"shards":[)" + shards +
           R"(]},"offset":0,"length":4096}]})";
}

// The check every record of a read-back gets, by the engine's reader and by the library's accept as
// the peer in the same run: bytes per second of record text.
void BM_ImportRecordCheckByEngineReader(benchmark::State& state)
{
    const std::string text = objectRecordText();
    const auto bytes = crypto::bytesOf(text);
    for (auto _ : state)
        if (!engine::isJSONText(bytes))
            throw std::runtime_error("The record was refused.");
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ImportRecordCheckByEngineReader);

void BM_ImportRecordCheckByLibraryAccept(benchmark::State& state)
{
    const std::string text = objectRecordText();
    for (auto _ : state)
        if (!engine::Json::accept(text))
            throw std::runtime_error("The record was refused.");
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ImportRecordCheckByLibraryAccept);

} // namespace

BENCHMARK_MAIN();
