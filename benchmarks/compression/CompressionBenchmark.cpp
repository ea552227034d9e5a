// Throughput (bytes per second of plain data) and compressed size of the codecs.
//
// Mixed/...: the LZFSE encoder and decoder beside zlib (deflate at level 6, and inflate) on the same
// 64 MiB of mixed text, code, JSON and binaries of this machine (see MixedInput.h), each driven through
// its streaming interface with one 256 KiB output buffer whose pieces are dropped once made (as a file
// writer takes them; the round trips are checked once before the timed runs). Each runs five times; at the
// end the medians and the ratios LZFSE / zlib are printed. Only ratios within one run mean anything on a
// shared machine. Mixed/LzfseDecodeAll decodes through processAll in 256 KiB pieces, as a restore does.
// Mixed/LzfseEncodeInPieces makes the stream a large payload gets, of pieces encoded side by side on the
// machine's cores (its wall MB/s is the one to read), and ...OneCore the same pieces on one core: what
// the pieces cost beside one stream, in time and in size.
//
// Input/<codec>/<file>: every file of the folder TESS_COMPRESSION_INPUTS names (when set), such as the
// texts the program compresses whole (a manifest's text, a recovery checkpoint's), encoded as the
// program does (LZFSE in its 2 MiB pieces, here on one core) beside zlib at level 6, and LZFSE decoded;
// the medians and ratios LZFSE / zlib are printed per file as for the mixed input.
//
// Lzfse.../<vector>, Lzma.../<vector>: every plain file of the LZFSE vector folder; the counters give
// our compressed size, our ratio (compressed / plain) and, for LZFSE, the reference encoder's ratio.
//
// Reference...: when TESS_REFERENCE_LZFSE_LIBRARY names a shared library of the format's public
// reference codec (built outside this tree; see CMakeLists.txt), its one-call encoder and decoder run on
// the same inputs beside ours: Mixed/ReferenceEncode and Mixed/ReferenceDecode, Input/Reference.../<file>
// and Reference.../<vector>, each on the whole buffer at once (the only way its interface works), its
// round trip and its decoding of our streams checked once before the timed runs. The ratio lines then
// give ours / the reference's throughput, and a table per vector gives both speeds and both sizes.

#include "MixedInput.h"

#include "platform/compression/CompressionStream.h"
#include "platform/compression/LzfsePieces.h"

#include <benchmark/benchmark.h>
#include <dlfcn.h>
#include <nlohmann/json.hpp>
#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using namespace tess::compression;
using Bytes = std::vector<std::uint8_t>;

constexpr std::size_t kOutputBuffer = std::size_t{256} << 10;
constexpr int kRepetitions = 5;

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
    Bytes referenceStream;
};

// The reference codec's four public entry points, resolved from the library TESS_REFERENCE_LZFSE_LIBRARY
// names. Each call gets a scratch area of the size the library asks for, made once, so that the timed
// runs measure its coding and not an allocation per call.
class ReferenceLzfse {
public:
    static const ReferenceLzfse* load()
    {
        const char* path = std::getenv("TESS_REFERENCE_LZFSE_LIBRARY");
        if (path == nullptr || *path == '\0')
            return nullptr;
        static const ReferenceLzfse loaded(path);
        return &loaded;
    }

    // The whole input in one call; its stream, or an exception when the library gives up.
    Bytes encode(const Bytes& plain) const
    {
        Bytes out(plain.size() + plain.size() / 8 + 4096);
        const std::size_t size = encodeInto(plain, out);
        out.resize(size);
        return out;
    }

    std::size_t encodeInto(const Bytes& plain, Bytes& out) const
    {
        const std::size_t size =
            encode_(out.data(), out.size(), plain.data(), plain.size(), encodeScratch_.get());
        if (size == 0)
            throw std::runtime_error("The reference encoder gave up.");
        return size;
    }

    // Decodes into `out`, which has room for exactly the plain size; the bytes written.
    std::size_t decodeInto(const Bytes& compressed, Bytes& out) const
    {
        return decode_(out.data(), out.size(), compressed.data(), compressed.size(), decodeScratch_.get());
    }

private:
    using ScratchSize = std::size_t (*)();
    using Coder = std::size_t (*)(std::uint8_t*, std::size_t, const std::uint8_t*, std::size_t, void*);

    explicit ReferenceLzfse(const char* path) : handle_(dlopen(path, RTLD_NOW | RTLD_LOCAL))
    {
        if (handle_ == nullptr)
            throw std::runtime_error(std::string("Cannot load the reference codec: ") + dlerror());
        const auto encodeScratchSize = resolve<ScratchSize>("lzfse_encode_scratch_size");
        const auto decodeScratchSize = resolve<ScratchSize>("lzfse_decode_scratch_size");
        encode_ = resolve<Coder>("lzfse_encode_buffer");
        decode_ = resolve<Coder>("lzfse_decode_buffer");
        encodeScratch_ = std::make_unique<std::uint8_t[]>(encodeScratchSize());
        decodeScratch_ = std::make_unique<std::uint8_t[]>(decodeScratchSize());
    }

    template <typename F> F resolve(const char* name) const
    {
        void* symbol = dlsym(handle_, name);
        if (symbol == nullptr)
            throw std::runtime_error(std::string("The reference codec has no ") + name + ".");
        return reinterpret_cast<F>(symbol);
    }

    void* handle_;
    Coder encode_ = nullptr;
    Coder decode_ = nullptr;
    std::unique_ptr<std::uint8_t[]> encodeScratch_;
    std::unique_ptr<std::uint8_t[]> decodeScratch_;
};

// Checked once before the timed runs: the reference's own round trip of `plain`, and its decoding of our
// stream of the same input.
void checkReference(const ReferenceLzfse& reference, const std::string& name, const Bytes& plain,
                    const Bytes& stream, const Bytes& ours)
{
    Bytes back(plain.size());
    if (reference.decodeInto(stream, back) != plain.size() || back != plain)
        throw std::runtime_error("The reference codec does not round-trip " + name + ".");
    std::fill(back.begin(), back.end(), std::uint8_t{0});
    if (reference.decodeInto(ours, back) != plain.size() || back != plain)
        throw std::runtime_error("The reference decoder does not read our stream of " + name + ".");
}

void referenceEncode(benchmark::State& state, const ReferenceLzfse& reference, const Bytes& plain)
{
    Bytes out(plain.size() + plain.size() / 8 + 4096);
    std::size_t size = 0;
    for (auto _ : state) {
        size = reference.encodeInto(plain, out);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * plain.size()));
    state.counters["compressed"] = static_cast<double>(size);
    state.counters["ratio"] = plain.empty() ? 0 : static_cast<double>(size) / plain.size();
}

void referenceDecode(benchmark::State& state, const ReferenceLzfse& reference, const Bytes& plain,
                     const Bytes& stream)
{
    Bytes out(plain.size());
    for (auto _ : state) {
        benchmark::DoNotOptimize(reference.decodeInto(stream, out));
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * plain.size()));
    state.counters["compressed"] = static_cast<double>(stream.size());
}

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

// Both codecs write through one output buffer of the same size. With `keep` the pieces are gathered
// into a result that has room for everything; without it they are dropped once made, as a file writer
// would take them, so that the timed runs measure the codecs and not the growth of a 64 MiB result.
std::size_t lzfseTransform(const Bytes& input, CompressionOperation operation, Bytes* keep = nullptr)
{
    auto stream = makeCompressionStream(operation, CompressionAlgorithm::lzfse);
    Bytes buffer(kOutputBuffer);
    std::size_t offset = 0;
    std::size_t total = 0;
    for (;;) {
        const CompressionStep step = stream->process(std::span(input).subspan(offset), buffer, true);
        offset += step.consumed;
        total += step.produced;
        if (keep != nullptr)
            keep->insert(keep->end(), buffer.begin(),
                         buffer.begin() + static_cast<std::ptrdiff_t>(step.produced));
        benchmark::DoNotOptimize(buffer.data());
        if (step.status == CompressionStatus::end)
            return total;
    }
}

std::size_t zlibDeflate(const Bytes& input, Bytes* keep = nullptr)
{
    z_stream z{};
    if (deflateInit(&z, 6) != Z_OK)
        throw std::runtime_error("deflateInit failed.");
    Bytes buffer(kOutputBuffer);
    z.next_in = const_cast<Bytef*>(input.data());
    z.avail_in = static_cast<uInt>(input.size());
    std::size_t total = 0;
    int status = Z_OK;
    while (status != Z_STREAM_END) {
        z.next_out = buffer.data();
        z.avail_out = static_cast<uInt>(buffer.size());
        status = deflate(&z, Z_FINISH);
        if (status != Z_OK && status != Z_STREAM_END && status != Z_BUF_ERROR)
            throw std::runtime_error("deflate failed.");
        total += buffer.size() - z.avail_out;
        if (keep != nullptr)
            keep->insert(keep->end(), buffer.begin(), buffer.end() - z.avail_out);
        benchmark::DoNotOptimize(buffer.data());
    }
    deflateEnd(&z);
    return total;
}

std::size_t zlibInflate(const Bytes& input, Bytes* keep = nullptr)
{
    z_stream z{};
    if (inflateInit(&z) != Z_OK)
        throw std::runtime_error("inflateInit failed.");
    Bytes buffer(kOutputBuffer);
    z.next_in = const_cast<Bytef*>(input.data());
    z.avail_in = static_cast<uInt>(input.size());
    std::size_t total = 0;
    int status = Z_OK;
    while (status != Z_STREAM_END) {
        z.next_out = buffer.data();
        z.avail_out = static_cast<uInt>(buffer.size());
        status = inflate(&z, Z_NO_FLUSH);
        if (status != Z_OK && status != Z_STREAM_END)
            throw std::runtime_error("inflate failed.");
        total += buffer.size() - z.avail_out;
        if (keep != nullptr)
            keep->insert(keep->end(), buffer.begin(), buffer.end() - z.avail_out);
        benchmark::DoNotOptimize(buffer.data());
    }
    inflateEnd(&z);
    return total;
}

struct Mixed {
    Bytes plain;
    Bytes lzfse;
    Bytes zlib;
    Bytes reference;
};

enum class MixedCase {
    lzfseEncode,
    lzfseEncodeInPiecesOneCore,
    lzfseEncodeInPieces,
    zlibEncode,
    lzfseDecode,
    lzfseDecodeAll,
    zlibDecode
};

std::size_t lzfseDecodeAll(const Bytes& input)
{
    auto stream = makeCompressionStream(CompressionOperation::decode, CompressionAlgorithm::lzfse);
    std::size_t total = 0;
    processAll(*stream, input, true, [&](std::span<const std::uint8_t> piece) {
        total += piece.size();
        benchmark::DoNotOptimize(piece.data());
    }, kOutputBuffer);
    return total;
}

void mixed(benchmark::State& state, const Mixed& m, MixedCase which)
{
    std::size_t size = 0;
    for (auto _ : state) {
        switch (which) {
        case MixedCase::lzfseEncode:
            size = lzfseTransform(m.plain, CompressionOperation::encode);
            break;
        case MixedCase::lzfseEncodeInPiecesOneCore: {
            // What a large payload's pieces cost on one core, and the size the pieces give up.
            auto settings = defaultLzfsePieceSettings();
            settings.piecesAtOnce = 1;
            size = lzfseEncodeInPieces(m.plain, settings).size();
            break;
        }
        case MixedCase::lzfseEncodeInPieces:
            size = lzfseEncodeInPieces(m.plain, defaultLzfsePieceSettings()).size();
            break;
        case MixedCase::zlibEncode:
            size = zlibDeflate(m.plain);
            break;
        case MixedCase::lzfseDecode:
            size = lzfseTransform(m.lzfse, CompressionOperation::decode);
            break;
        case MixedCase::lzfseDecodeAll:
            size = lzfseDecodeAll(m.lzfse);
            break;
        case MixedCase::zlibDecode:
            size = zlibInflate(m.zlib);
            break;
        }
        benchmark::DoNotOptimize(size);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * m.plain.size()));
    const bool encoding = which == MixedCase::lzfseEncode || which == MixedCase::zlibEncode ||
                          which == MixedCase::lzfseEncodeInPiecesOneCore ||
                          which == MixedCase::lzfseEncodeInPieces;
    state.counters["compressed"] = static_cast<double>(
        encoding ? size : (which == MixedCase::zlibDecode ? m.zlib.size() : m.lzfse.size()));
}

// Prints, after the usual table, the medians of the repeated runs (by CPU time and by wall time),
// LZFSE's throughput as a multiple of zlib's and, with the reference codec loaded, as a multiple of the
// reference's, and a table of both LZFSE codecs per vector. With --benchmark_report_aggregates_only the
// runs arrive as aggregates, and the median aggregate stands for them.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override
    {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& run : runs) {
            const bool median = run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
            if ((run.run_type != Run::RT_Iteration && !median) || run.error_occurred)
                continue;
            const auto rate = run.counters.find("bytes_per_second");
            const auto compressed = run.counters.find("compressed");
            if (rate == run.counters.end() || run.real_accumulated_time <= 0)
                continue;
            Samples& s = samples_[run.run_name.function_name];
            s.cpu.push_back(rate->second.value);
            s.wall.push_back(rate->second.value * run.cpu_accumulated_time / run.real_accumulated_time);
            if (compressed != run.counters.end())
                s.compressed = compressed->second.value;
        }
    }

    void Finalize() override
    {
        ConsoleReporter::Finalize();
        bool header = false;
        for (const auto& [name, s] : samples_) {
            if (name.rfind("Mixed/", 0) != 0 && name.rfind("Input/", 0) != 0)
                continue;
            if (!header) {
                std::printf("\nMedians (MB/s = 10^6 bytes of plain data per second):\n");
                std::printf("  %-44s %10s %10s %14s\n", "", "CPU MB/s", "wall MB/s", "compressed");
                header = true;
            }
            std::printf("  %-44s %10.1f %10.1f %14.0f\n", name.c_str(), median(s.cpu) / 1e6,
                        median(s.wall) / 1e6, s.compressed);
        }
        ratio("LZFSE encode / zlib", "Mixed/LzfseEncode", "Mixed/ZlibDeflate6");
        ratio("LZFSE decode / zlib", "Mixed/LzfseDecode", "Mixed/ZlibInflate");
        ratio("LZFSE decode (processAll) / zlib", "Mixed/LzfseDecodeAll", "Mixed/ZlibInflate");
        ratio("LZFSE encode / reference", "Mixed/LzfseEncode", "Mixed/ReferenceEncode");
        ratio("LZFSE encode in 2 MiB pieces, one core / reference", "Mixed/LzfseEncodeInPiecesOneCore",
              "Mixed/ReferenceEncode");
        ratio("LZFSE decode / reference", "Mixed/LzfseDecode", "Mixed/ReferenceDecode");
        ratio("LZFSE decode (processAll) / reference", "Mixed/LzfseDecodeAll", "Mixed/ReferenceDecode");
        size("LZFSE size / reference", "Mixed/LzfseEncode", "Mixed/ReferenceEncode");
        for (const auto& [name, s] : samples_) {
            const std::string prefix = "Input/LzfseEncode/";
            if (name.rfind(prefix, 0) != 0)
                continue;
            const std::string file = name.substr(prefix.size());
            ratio(("LZFSE encode of " + file + " / zlib").c_str(), name, "Input/ZlibDeflate6/" + file);
            ratio(("LZFSE encode of " + file + " / reference").c_str(), name,
                  "Input/ReferenceEncode/" + file);
            ratio(("LZFSE decode of " + file + " / reference").c_str(), "Input/LzfseDecode/" + file,
                  "Input/ReferenceDecode/" + file);
            size(("LZFSE size of " + file + " / reference").c_str(), name, "Input/ReferenceEncode/" + file);
        }
        vectorTable();
    }

private:
    struct Samples {
        std::vector<double> cpu;
        std::vector<double> wall;
        double compressed = 0;
    };

    static double median(std::vector<double> v)
    {
        std::sort(v.begin(), v.end());
        const std::size_t n = v.size();
        return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
    }

    void ratio(const char* what, const std::string& ours, const std::string& theirs)
    {
        const auto a = samples_.find(ours);
        const auto b = samples_.find(theirs);
        if (a == samples_.end() || b == samples_.end())
            return;
        std::printf("  %s: %.2fx by CPU time, %.2fx by wall time\n", what,
                    median(a->second.cpu) / median(b->second.cpu),
                    median(a->second.wall) / median(b->second.wall));
    }

    void size(const char* what, const std::string& ours, const std::string& theirs)
    {
        const auto a = samples_.find(ours);
        const auto b = samples_.find(theirs);
        if (a == samples_.end() || b == samples_.end() || b->second.compressed <= 0)
            return;
        std::printf("  %s: %.0f / %.0f bytes = %.4f\n", what, a->second.compressed, b->second.compressed,
                    a->second.compressed / b->second.compressed);
    }

    // Per vector, by CPU time: encode and decode MB/s of ours and of the reference, and both sizes.
    void vectorTable()
    {
        bool header = false;
        for (const auto& [name, s] : samples_) {
            const std::string prefix = "ReferenceEncode/";
            if (name.rfind(prefix, 0) != 0)
                continue;
            const std::string vector = name.substr(prefix.size());
            const auto oursEncode = samples_.find("LzfseEncode/" + vector);
            const auto oursDecode = samples_.find("LzfseDecode/" + vector);
            const auto theirsDecode = samples_.find("ReferenceDecode/" + vector);
            if (oursEncode == samples_.end() || oursDecode == samples_.end() ||
                theirsDecode == samples_.end())
                continue;
            if (!header) {
                std::printf(
                    "\nLZFSE beside the reference per vector (CPU MB/s; ratio = ours / reference):\n");
                std::printf("  %-22s %9s %9s %6s   %9s %9s %6s   %10s %10s %7s\n", "vector", "enc ours",
                            "enc ref", "ratio", "dec ours", "dec ref", "ratio", "size ours", "size ref",
                            "ratio");
                header = true;
            }
            const double ea = median(oursEncode->second.cpu) / 1e6;
            const double eb = median(s.cpu) / 1e6;
            const double da = median(oursDecode->second.cpu) / 1e6;
            const double db = median(theirsDecode->second.cpu) / 1e6;
            std::printf("  %-22s %9.1f %9.1f %6.2f   %9.1f %9.1f %6.2f   %10.0f %10.0f %7.4f\n",
                        vector.c_str(), ea, eb, ea / eb, da, db, da / db, oursEncode->second.compressed,
                        s.compressed, s.compressed > 0 ? oursEncode->second.compressed / s.compressed : 0);
        }
    }

    std::map<std::string, Samples> samples_;
};

struct InputFile {
    std::string name;
    Bytes plain;
    Bytes lzfse;
    Bytes reference;
};

enum class InputCase { lzfseEncode, zlibEncode, lzfseDecode };

void inputFile(benchmark::State& state, const InputFile& f, InputCase which)
{
    auto settings = defaultLzfsePieceSettings();
    settings.piecesAtOnce = 1;
    std::size_t size = 0;
    for (auto _ : state) {
        switch (which) {
        case InputCase::lzfseEncode:
            size = lzfseEncodeInPieces(f.plain, settings).size();
            break;
        case InputCase::zlibEncode:
            size = zlibDeflate(f.plain);
            break;
        case InputCase::lzfseDecode:
            size = lzfseTransform(f.lzfse, CompressionOperation::decode);
            break;
        }
        benchmark::DoNotOptimize(size);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * f.plain.size()));
    state.counters["compressed"] =
        static_cast<double>(which == InputCase::lzfseDecode ? f.lzfse.size() : size);
}

} // namespace

int main(int argc, char** argv)
{
    static std::vector<Sample> samples;
    static Mixed mixedInput;
    const ReferenceLzfse* reference = nullptr;
    try {
        reference = ReferenceLzfse::load();
    } catch (const std::exception& e) {
        std::cerr << e.what() << "\n";
        return 1;
    }
    try {
        const std::filesystem::path dir = vectorsDirectory();
        const Bytes indexBytes = readFile(dir / "index.json");
        const auto index = nlohmann::json::parse(indexBytes.begin(), indexBytes.end());
        for (const auto& c : index.at("cases")) {
            if (!c.contains("plain"))
                continue;
            Sample s{
                c.at("name").get<std::string>(), readFile(dir / c.at("plain").get<std::string>()), 0, {}};
            if (!s.plain.empty())
                s.referenceRatio = c.at("compressedSize").get<double>() / static_cast<double>(s.plain.size());
            samples.push_back(std::move(s));
        }
    } catch (const std::exception& e) {
        std::cerr << e.what() << " Set TESS_LZFSE_VECTORS to the vector folder.\n";
        return 1;
    }
    if (reference != nullptr) {
        try {
            for (Sample& s : samples) {
                s.referenceStream = reference->encode(s.plain);
                checkReference(*reference, s.name, s.plain, s.referenceStream,
                               encodeBuffer(s.plain, CompressionAlgorithm::lzfse));
            }
        } catch (const std::exception& e) {
            std::cerr << e.what() << "\n";
            return 1;
        }
    }
    try {
        auto built = tess::compression::bench::buildMixedInput();
        std::cout << "Mixed input: " << built.bytes.size() << " bytes\n" << built.description;
        mixedInput.plain = std::move(built.bytes);
        // The round trips are checked once here; the timed runs only count what they make.
        lzfseTransform(mixedInput.plain, CompressionOperation::encode, &mixedInput.lzfse);
        zlibDeflate(mixedInput.plain, &mixedInput.zlib);
        Bytes lzfseBack;
        Bytes zlibBack;
        lzfseTransform(mixedInput.lzfse, CompressionOperation::decode, &lzfseBack);
        zlibInflate(mixedInput.zlib, &zlibBack);
        if (lzfseBack != mixedInput.plain || zlibBack != mixedInput.plain ||
            decodeBuffer(mixedInput.lzfse, CompressionAlgorithm::lzfse) != mixedInput.plain) {
            std::cerr << "The mixed input does not round-trip.\n";
            return 1;
        }
        if (reference != nullptr) {
            mixedInput.reference = reference->encode(mixedInput.plain);
            checkReference(*reference, "the mixed input", mixedInput.plain, mixedInput.reference,
                           mixedInput.lzfse);
        }
    } catch (const std::exception& e) {
        std::cerr << e.what() << "\n";
        return 1;
    }

    static std::vector<InputFile> inputFiles;
    if (const char* dir = std::getenv("TESS_COMPRESSION_INPUTS"); dir != nullptr && *dir != '\0') {
        try {
            std::vector<std::filesystem::path> paths;
            for (const auto& entry : std::filesystem::directory_iterator(dir))
                if (entry.is_regular_file())
                    paths.push_back(entry.path());
            std::sort(paths.begin(), paths.end());
            for (const auto& path : paths) {
                InputFile f{path.filename().string(), readFile(path), {}, {}};
                auto settings = defaultLzfsePieceSettings();
                settings.piecesAtOnce = 1;
                f.lzfse = lzfseEncodeInPieces(f.plain, settings);
                if (decodeBuffer(f.lzfse, CompressionAlgorithm::lzfse) != f.plain) {
                    std::cerr << path << " does not round-trip.\n";
                    return 1;
                }
                if (reference != nullptr) {
                    f.reference = reference->encode(f.plain);
                    checkReference(*reference, f.name, f.plain, f.reference, f.lzfse);
                }
                inputFiles.push_back(std::move(f));
            }
        } catch (const std::exception& e) {
            std::cerr << e.what() << "\n";
            return 1;
        }
    }
    for (const InputFile& f : inputFiles) {
        for (auto [label, which] : {std::pair{"Input/LzfseEncode/", InputCase::lzfseEncode},
                                    std::pair{"Input/ZlibDeflate6/", InputCase::zlibEncode},
                                    std::pair{"Input/LzfseDecode/", InputCase::lzfseDecode}}) {
            benchmark::RegisterBenchmark((label + f.name).c_str(),
                                         [&f, which](benchmark::State& st) { inputFile(st, f, which); })
                ->Unit(benchmark::kMillisecond)
                ->Repetitions(kRepetitions);
        }
        if (reference != nullptr) {
            benchmark::RegisterBenchmark(
                ("Input/ReferenceEncode/" + f.name).c_str(),
                [&f, reference](benchmark::State& st) { referenceEncode(st, *reference, f.plain); })
                ->Unit(benchmark::kMillisecond)
                ->Repetitions(kRepetitions);
            benchmark::RegisterBenchmark(("Input/ReferenceDecode/" + f.name).c_str(),
                                         [&f, reference](benchmark::State& st) {
                                             referenceDecode(st, *reference, f.plain, f.reference);
                                         })
                ->Unit(benchmark::kMillisecond)
                ->Repetitions(kRepetitions);
        }
    }
    for (auto [label, which] :
         {std::pair{"Mixed/LzfseEncode", MixedCase::lzfseEncode},
          std::pair{"Mixed/LzfseEncodeInPiecesOneCore", MixedCase::lzfseEncodeInPiecesOneCore},
          std::pair{"Mixed/LzfseEncodeInPieces", MixedCase::lzfseEncodeInPieces},
          std::pair{"Mixed/ZlibDeflate6", MixedCase::zlibEncode},
          std::pair{"Mixed/LzfseDecode", MixedCase::lzfseDecode},
          std::pair{"Mixed/LzfseDecodeAll", MixedCase::lzfseDecodeAll},
          std::pair{"Mixed/ZlibInflate", MixedCase::zlibDecode}}) {
        benchmark::RegisterBenchmark(label, [which](benchmark::State& st) { mixed(st, mixedInput, which); })
            ->Unit(benchmark::kMillisecond)
            ->Repetitions(kRepetitions);
    }
    if (reference != nullptr) {
        benchmark::RegisterBenchmark(
            "Mixed/ReferenceEncode",
            [reference](benchmark::State& st) { referenceEncode(st, *reference, mixedInput.plain); })
            ->Unit(benchmark::kMillisecond)
            ->Repetitions(kRepetitions);
        benchmark::RegisterBenchmark("Mixed/ReferenceDecode",
                                     [reference](benchmark::State& st) {
                                         referenceDecode(st, *reference, mixedInput.plain,
                                                         mixedInput.reference);
                                     })
            ->Unit(benchmark::kMillisecond)
            ->Repetitions(kRepetitions);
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
        if (reference != nullptr) {
            benchmark::RegisterBenchmark(("ReferenceEncode/" + s.name).c_str(), [&s, reference](
                                                                                    benchmark::State& st) {
                referenceEncode(st, *reference, s.plain);
            })->Unit(benchmark::kMillisecond);
            benchmark::RegisterBenchmark(("ReferenceDecode/" + s.name).c_str(), [&s, reference](
                                                                                    benchmark::State& st) {
                referenceDecode(st, *reference, s.plain, s.referenceStream);
            })->Unit(benchmark::kMillisecond);
        }
    }
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
