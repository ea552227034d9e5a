// Encode and decode throughput (bytes per second of plain data) and the compression ratio of the
// LZFSE and LZMA codecs on every plain file of the LZFSE vector folder. The counters report our
// compressed size, our ratio (compressed / plain) and, for LZFSE, the reference encoder's ratio.

#include "platform/compression/CompressionStream.h"

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <vector>

namespace {

using namespace tess::compression;
using Bytes = std::vector<std::uint8_t>;

Bytes readFile(const std::filesystem::path& path)
{
    std::ifstream file(path, std::ios::binary);
    if (!file)
        throw std::runtime_error("Cannot read " + path.string() + ".");
    return Bytes(std::istreambuf_iterator<char>(file), {});
}

std::filesystem::path vectorsDirectory()
{
    if (const char* dir = std::getenv("TESS_LZFSE_VECTORS"); dir != nullptr && *dir != '\0')
        return dir;
    return TESS_DEFAULT_LZFSE_VECTORS;
}

struct Sample {
    std::string name;
    Bytes plain;
    double referenceRatio = 0;
};

void encode(benchmark::State& state, const Sample& sample, CompressionAlgorithm algorithm)
{
    std::size_t size = 0;
    for (auto _ : state) {
        const Bytes out = encodeBuffer(sample.plain, algorithm);
        size = out.size();
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * sample.plain.size()));
    state.counters["compressed"] = static_cast<double>(size);
    state.counters["ratio"] = sample.plain.empty() ? 0 : static_cast<double>(size) / sample.plain.size();
    if (algorithm == CompressionAlgorithm::lzfse)
        state.counters["referenceRatio"] = sample.referenceRatio;
}

void decode(benchmark::State& state, const Sample& sample, CompressionAlgorithm algorithm)
{
    const Bytes compressed = encodeBuffer(sample.plain, algorithm);
    for (auto _ : state) {
        const Bytes out = decodeBuffer(compressed, algorithm);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * sample.plain.size()));
    state.counters["compressed"] = static_cast<double>(compressed.size());
}

} // namespace

int main(int argc, char** argv)
{
    static std::vector<Sample> samples;
    try {
        const std::filesystem::path dir = vectorsDirectory();
        const Bytes indexBytes = readFile(dir / "index.json");
        const auto index = nlohmann::json::parse(indexBytes.begin(), indexBytes.end());
        for (const auto& c : index.at("cases")) {
            if (!c.contains("plain"))
                continue;
            Sample s{c.at("name").get<std::string>(), readFile(dir / c.at("plain").get<std::string>()), 0};
            if (!s.plain.empty())
                s.referenceRatio = c.at("compressedSize").get<double>() / static_cast<double>(s.plain.size());
            samples.push_back(std::move(s));
        }
    } catch (const std::exception& e) {
        std::cerr << e.what() << " Set TESS_LZFSE_VECTORS to the vector folder.\n";
        return 1;
    }
    for (const Sample& s : samples) {
        for (auto [label, algorithm] : {std::pair{"Lzfse", CompressionAlgorithm::lzfse},
                                        std::pair{"Lzma", CompressionAlgorithm::lzma}}) {
            benchmark::RegisterBenchmark((std::string(label) + "Encode/" + s.name).c_str(),
                                         [&s, algorithm](benchmark::State& st) { encode(st, s, algorithm); })
                ->Unit(benchmark::kMillisecond);
            benchmark::RegisterBenchmark((std::string(label) + "Decode/" + s.name).c_str(),
                                         [&s, algorithm](benchmark::State& st) { decode(st, s, algorithm); })
                ->Unit(benchmark::kMillisecond);
        }
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
