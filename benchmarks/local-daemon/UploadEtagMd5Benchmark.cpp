// The MD5 a large upload's answer waits for: the daemon's own stream beside OpenSSL's (the platform's
// hash) over the same bytes, in the 256 KiB pieces the daemon hands its hash while a body arrives. One
// core, one stream: the figure to compare is the bytes per second of the two in the same run.
//
// Run (Release build, -DTESS_BUILD_BENCHMARKS=ON):
//     taskset -c 13 build/release/benchmarks/local-daemon/tessellarium-upload-etag-md5-benchmark
#include "local-daemon/DaemonCrypto.h"
#include "platform/base/Crypto.h"

#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

namespace {

constexpr std::size_t kPiece = 256 * 1024;

const std::vector<std::uint8_t>& body()
{
    static const std::vector<std::uint8_t> bytes = [] {
        std::vector<std::uint8_t> made(16 * 1024 * 1024);
        std::uint32_t seed = 0x2545f491u;
        for (auto& byte : made) {
            seed = seed * 1664525u + 1013904223u;
            byte = static_cast<std::uint8_t>(seed >> 24);
        }
        return made;
    }();
    return bytes;
}

void BM_DaemonMd5(benchmark::State& state)
{
    const auto& bytes = body();
    for (auto _ : state) {
        tess::localdaemon::Md5Stream md5;
        for (std::size_t offset = 0; offset < bytes.size(); offset += kPiece)
            md5.update(bytes.data() + offset, kPiece);
        benchmark::DoNotOptimize(md5.finishHex());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(BM_DaemonMd5)->Unit(benchmark::kMillisecond);

void BM_OpenSslMd5(benchmark::State& state)
{
    const auto& bytes = body();
    for (auto _ : state) {
        tess::crypto::Md5 md5;
        for (std::size_t offset = 0; offset < bytes.size(); offset += kPiece)
            md5.update(tess::crypto::ByteView(bytes.data() + offset, kPiece));
        benchmark::DoNotOptimize(md5.finish());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(BM_OpenSslMd5)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
