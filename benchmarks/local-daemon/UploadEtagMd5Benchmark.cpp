// The MD5 a large upload's answer waits for: the platform's hash (crypto::Md5, the daemon's) beside
// OpenSSL's over the same bytes, in the 256 KiB pieces the daemon hands its hash while a body arrives;
// and the one-shot crypto::md5 beside OpenSSL's on the short inputs most of the program's other callers
// hash, where the start and the end of a hash are most of its cost. One core, one stream: the figures
// to compare are the bytes per second of the two in the same run.
//
// Run (Release build, -DTESS_BUILD_BENCHMARKS=ON):
//     taskset -c 13 build/release/benchmarks/local-daemon/tessellarium-upload-etag-md5-benchmark
#include "platform/base/Crypto.h"

#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <cstdint>
#include <memory>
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

// OpenSSL's MD5 as a careful caller uses it: fetched once, not looked up in the providers each time.
const EVP_MD* openSslMd5()
{
    static EVP_MD* const md = EVP_MD_fetch(nullptr, "MD5", nullptr);
    return md;
}

void BM_Md5(benchmark::State& state)
{
    const auto& bytes = body();
    for (auto _ : state) {
        tess::crypto::Md5 md5;
        for (std::size_t offset = 0; offset < bytes.size(); offset += kPiece)
            md5.update(bytes.data() + offset, kPiece);
        benchmark::DoNotOptimize(md5.finish());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(BM_Md5)->Unit(benchmark::kMillisecond);

void BM_OpenSslMd5(benchmark::State& state)
{
    const auto& bytes = body();
    for (auto _ : state) {
        std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), EVP_MD_CTX_free);
        EVP_DigestInit_ex(context.get(), openSslMd5(), nullptr);
        for (std::size_t offset = 0; offset < bytes.size(); offset += kPiece)
            EVP_DigestUpdate(context.get(), bytes.data() + offset, kPiece);
        tess::crypto::Md5Digest digest{};
        unsigned int length = 0;
        EVP_DigestFinal_ex(context.get(), digest.data(), &length);
        benchmark::DoNotOptimize(digest);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(BM_OpenSslMd5)->Unit(benchmark::kMillisecond);

// The short inputs: a few bytes, under one block, one block and a bit, a few blocks.
void shortSizes(benchmark::internal::Benchmark* benchmark)
{
    for (const int size : {0, 16, 55, 64, 100, 1024, 4096})
        benchmark->Arg(size);
}

void BM_Md5OneShot(benchmark::State& state)
{
    const tess::crypto::ByteView input(body().data(), static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) {
        benchmark::DoNotOptimize(input.data());
        benchmark::DoNotOptimize(tess::crypto::md5(input));
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * input.size()));
}
BENCHMARK(BM_Md5OneShot)->Apply(shortSizes);

void BM_OpenSslMd5OneShot(benchmark::State& state)
{
    const tess::crypto::ByteView input(body().data(), static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) {
        benchmark::DoNotOptimize(input.data());
        tess::crypto::Md5Digest digest{};
        unsigned int length = 0;
        EVP_Digest(input.data(), input.size(), digest.data(), &length, openSslMd5(), nullptr);
        benchmark::DoNotOptimize(digest);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * input.size()));
}
BENCHMARK(BM_OpenSslMd5OneShot)->Apply(shortSizes);

} // namespace

BENCHMARK_MAIN();
