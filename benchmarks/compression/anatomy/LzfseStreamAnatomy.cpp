// Takes LZFSE streams apart block by block, to tell where one encoder's bytes go beside another's:
// the parse (how many literals, how long and how far the matches are) or the entropy stage (how
// close each block's coded payloads come to the entropy of its own symbols, what its frequency
// tables and headers cost, how the input was cut into blocks).
//
//   tess_lzfse_stream_anatomy [--pieces] [--blocks] (--mixed | FILE)
//
// encodes the input with our encoder (one stream, or --pieces: the program's 2 MiB pieces) and, when
// TESS_REFERENCE_LZFSE_LIBRARY names the reference codec's shared library (see ../CMakeLists.txt),
// with the reference encoder too, checks that each stream decodes to the input, and prints one column
// per stream. --blocks adds one line per block.

#include "../MixedInput.h"

#include "platform/compression/CompressionCodec.h"
#include "platform/compression/CompressionStream.h"
#include "platform/compression/Fse.h"
#include "platform/compression/LzfseEncoder.h"
#include "platform/compression/LzfseFormat.h"
#include "platform/compression/LzfsePieces.h"

#include <dlfcn.h>

#include <array>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using namespace tess::compression;
using namespace tess::compression::lzfse;
using Bytes = std::vector<std::uint8_t>;

Bytes readFile(const std::string& path)
{
    // Binary mode and istreambuf_iterator keep every byte, whitespace included. An empty file
    // gives an empty vector, not an error.
    std::ifstream file(path, std::ios::binary);
    if (!file)
        throw std::runtime_error("Cannot read " + path + ".");
    return Bytes(std::istreambuf_iterator<char>(file), {});
}

// The reference codec's one-call encoder and decoder, resolved by name; no header of it is used.
struct Reference {
    using ScratchSize = std::size_t (*)();
    using Coder = std::size_t (*)(std::uint8_t*, std::size_t, const std::uint8_t*, std::size_t, void*);
    // Stays open until the process ends, since encode and decode point into the library.
    void* handle = nullptr;
    Coder encode = nullptr;
    Coder decode = nullptr;
    // Working memory for the two coders, allocated once and reused by each call. The const methods
    // below hand it out for writing, so one Reference must not serve two threads at once.
    std::unique_ptr<std::uint8_t[]> encodeScratch;
    std::unique_ptr<std::uint8_t[]> decodeScratch;

    // RTLD_NOW makes unresolved symbols fail here instead of in the middle of a run, and
    // RTLD_LOCAL keeps the library's names out of the lookup of libraries loaded later. The
    // scratch sizes come from the library itself, so they can be asked for only once it is loaded.
    explicit Reference(const char* path) : handle(dlopen(path, RTLD_NOW | RTLD_LOCAL))
    {
        if (handle == nullptr)
            throw std::runtime_error(std::string("Cannot load the reference codec: ") + dlerror());
        encode = resolve<Coder>("lzfse_encode_buffer");
        decode = resolve<Coder>("lzfse_decode_buffer");
        encodeScratch = std::make_unique<std::uint8_t[]>(resolve<ScratchSize>("lzfse_encode_scratch_size")());
        decodeScratch = std::make_unique<std::uint8_t[]>(resolve<ScratchSize>("lzfse_decode_scratch_size")());
    }
    // The symbol carries no type, so F has to match the library's real signature; a mismatch shows
    // up neither at build time nor here.
    template <typename F> F resolve(const char* name) const
    {
        void* symbol = dlsym(handle, name);
        if (symbol == nullptr)
            throw std::runtime_error(std::string("The reference codec has no ") + name + ".");
        return reinterpret_cast<F>(symbol);
    }
    Bytes compress(const Bytes& plain) const
    {
        // Room for input that grows: an eighth more, plus 4096 bytes so that tiny inputs have
        // space for headers. 64 MiB of input gets 75,501,568 bytes. A result of 0 means the stream
        // did not fit or could not be made.
        Bytes out(plain.size() + plain.size() / 8 + 4096);
        const std::size_t n = encode(out.data(), out.size(), plain.data(), plain.size(), encodeScratch.get());
        if (n == 0)
            throw std::runtime_error("The reference encoder gave up.");
        out.resize(n);
        return out;
    }
    bool decodes(const Bytes& stream, const Bytes& plain) const
    {
        // The spare byte exposes a stream that decodes to too much. For 100 expected bytes the
        // buffer holds 101, so an overlong result comes back as 101 bytes and fails the comparison
        // instead of being cut to a matching 100.
        Bytes back(plain.size() + 1);
        const std::size_t n =
            decode(back.data(), back.size(), stream.data(), stream.size(), decodeScratch.get());
        back.resize(n);
        return back == plain;
    }
};

// Classes of match length and distance.
constexpr std::array<std::uint32_t, 8> kLengthEdges = {4, 5, 6, 7, 8, 16, 32, 0xffffffff};
// Goes index by index with kLengthEdges: class i holds the lengths below edge i that are not below
// edge i - 1.
const std::array<const char*, 8> kLengthNames = {"<4", "4", "5", "6", "7", "8-15", "16-31", "32+"};
// The first edge is 1, so class 0 can only hold the value 0, which stands for a repeated distance.
constexpr std::array<std::uint32_t, 8> kDistanceEdges = {1,     256,   4096,   8192,
                                                         32768, 65536, 262144, 0xffffffff};
const std::array<const char*, 8> kDistanceNames = {"repeat", "<256", "<4K",   "<8K",
                                                   "<32K",   "<64K", "<256K", "far"};

// Returns the index of the first edge above v. The edges must ascend and v must be below the last
// one, as that edge is what ends the loop. Length 12 passes 4, 5, 6, 7 and 8 and stops at 16,
// giving class 5, "8-15"; distance 5000 stops at 8192, giving class 3, "<8K".
std::size_t classOf(const auto& edges, std::uint32_t v)
{
    std::size_t i = 0;
    while (v >= edges[i])
        ++i;
    return i;
}

// Totals of one stream. dissect adds to them block by block, so each stream needs a fresh object.
// The entropy and table figures are kept in bits, and printColumns turns them into bytes.
struct Anatomy {
    std::size_t streamBytes = 0;
    std::size_t v2Blocks = 0, v1Blocks = 0, lzvnBlocks = 0, rawBlocks = 0;
    std::size_t headerBytes = 0;   // block headers of compressed blocks, frequency tables included
    std::size_t rawBlockBytes = 0; // bytes stored as they are, headers included
    std::size_t lzvnBytes = 0;
    std::size_t literalPayloadBytes = 0, lmdPayloadBytes = 0;
    std::uint64_t literals = 0; // literal bytes of the parse (without the padding)
    std::uint64_t runs = 0;     // L/M/D triples
    std::uint64_t matches = 0;  // with a match
    std::uint64_t matchedBytes = 0;
    std::uint64_t coveredRaw = 0; // plain bytes in compressed blocks
    // Summed over matches, where a repeated distance counts with the distance it stands for.
    double log2DistanceSum = 0;
    // Matches whose coded distance is 0. A distance equal to the last one but written out in full
    // is not counted here.
    std::uint64_t repeats = 0;
    // Ideal bits of each block's own symbols (entropy of its histogram), the bits its normalized
    // tables would give them (log2 of states over frequency), and extra bits.
    double literalIdeal = 0, literalTable = 0;
    // Symbol bits under the best tables bestTableBits can find. The gap between these and the
    // lTable group is what better normalization of the frequencies could save.
    double lBest = 0, mBest = 0, dBest = 0;
    double lIdeal = 0, lTable = 0, mIdeal = 0, mTable = 0, dIdeal = 0, dTable = 0;
    // Bits stored beside the symbols to pick a value within a symbol's range. No frequency table
    // changes their cost, so they are kept apart from the symbol bits.
    std::uint64_t extraBits = 0;
    std::array<std::array<std::uint64_t, 8>, 8> byClass{};      // [length][distance] counts
    std::array<std::array<std::uint64_t, 8>, 8> bytesByClass{}; // matched bytes
    std::array<std::uint64_t, 8> lHistogram{};                  // literal runs 0,1,2,3,4-7,8-15,16-63,64+
};

// The fewest bits any frequency table of `states` could give these counts (every used symbol keeps one
// state; the rest go one at a time where they save the most, which is optimal for this convex cost).
template <std::size_t N> double bestTableBits(const std::array<std::uint64_t, N>& counts, int states)
{
    // With counts 3 and 2 and 4 states, both symbols start at one state. The first spare state
    // saves 3 bits on the first symbol against 2 on the second, so the first gets it; the next
    // would save 3 * log2(3/2) = 1.75 there against 2, so the second gets it. Both end at 2
    // states, and the cost is 5 bits against an entropy of about 4.85.
    std::array<int, N> f{};
    int used = 0;
    for (std::size_t s = 0; s < N; ++s)
        if (counts[s] != 0)
            f[s] = 1, ++used;
    // Without this exit an empty histogram would leave best at N below and write past the end of
    // f.
    if (used == 0)
        return 0;
    for (int left = states - used; left > 0; --left) {
        std::size_t best = N;
        double gain = -1;
        for (std::size_t s = 0; s < N; ++s)
            if (counts[s] != 0) {
                // The saving from one more state: log2(states / f) less log2(states / (f + 1)),
                // times the count. The number of states cancels out.
                const double g = counts[s] * std::log2(double(f[s] + 1) / f[s]);
                if (g > gain)
                    gain = g, best = s;
            }
        ++f[best];
    }
    double bits = 0;
    for (std::size_t s = 0; s < N; ++s)
        if (counts[s] != 0)
            bits += counts[s] * std::log2(double(states) / f[s]);
    return bits;
}

// Adds to ideal and table without clearing them, so a caller can pass running totals. With counts
// 3 and 1, 8 states and frequencies 4 and 4, ideal grows by 3 * 0.415 + 2 = 3.25 bits and table by
// 4 * 1 = 4 bits.
template <std::size_t N>
void entropy(const std::array<std::uint64_t, N>& counts, const std::uint16_t* freq, int states, double& ideal,
             double& table)
{
    std::uint64_t total = 0;
    for (auto c : counts)
        total += c;
    for (std::size_t s = 0; s < N; ++s) {
        // An unused symbol costs nothing; computing it would multiply 0 by infinity and turn the
        // sum into NaN.
        if (counts[s] == 0)
            continue;
        ideal += counts[s] * std::log2(double(total) / counts[s]);
        // A counted symbol without a state is charged as if it had one, because dividing by 0
        // would make the total infinite.
        table += counts[s] * std::log2(double(states) / (freq[s] ? freq[s] : 1));
    }
}

// Walks the blocks with two cursors, p in the stream and pos in the plain bytes. Only the L/M/D
// payload is decoded; the literals are looked up in plain, and matches are measured but not
// copied. This holds only if the stream really decodes to plain, which main checks before it calls
// here.
void dissect(const Bytes& stream, const Bytes& plain, Anatomy& a, bool perBlock)
{
    a.streamBytes = stream.size();
    const std::uint8_t* p = stream.data();
    const std::uint8_t* const streamEnd = p + stream.size();
    std::uint64_t pos = 0;
    for (;;) {
        // A block magic takes 4 bytes, so fewer cannot even hold the end marker.
        if (streamEnd - p < 4)
            throw std::runtime_error("The stream ends without its end marker.");
        const std::uint32_t magic = load32(p);
        if (magic == kEndOfStreamMagic)
            break;
        if (magic == kUncompressedMagic) {
            // The length follows the magic, which makes an 8-byte header, and then come n bytes
            // stored as they are.
            const std::uint32_t n = load32(p + 4);
            ++a.rawBlocks;
            a.rawBlockBytes += 8 + n;
            if (perBlock)
                std::printf("  raw  at %10llu: %u bytes\n", (unsigned long long)pos, n);
            p += 8 + n;
            pos += n;
            continue;
        }
        if (magic == kLzvnMagic) {
            // A 12-byte header gives the plain length and the payload length. Such a block is only
            // counted and stepped over, so its literals and matches are missing from the parse
            // figures.
            const std::uint32_t n = load32(p + 4);
            const std::uint32_t payload = load32(p + 8);
            ++a.lzvnBlocks;
            a.lzvnBytes += 12 + payload;
            p += 12 + payload;
            pos += n;
            continue;
        }
        // Both header versions are brought into this one form, so the code after the branches need
        // not tell them apart.
        BlockHeader h;
        std::size_t headerSize = 0;
        if (magic == kCompressedV2Magic) {
            // A v2 header varies in length because its frequency tables are packed. Its size is
            // read from the first 32 bytes, and then the whole header is parsed.
            headerSize = v2HeaderSize(std::span(p, 32));
            auto parsed = parseV2Header(std::span(p, headerSize));
            if (!parsed)
                throw std::runtime_error("A block header does not parse.");
            h = *parsed;
            ++a.v2Blocks;
        } else if (magic == kCompressedV1Magic) {
            headerSize = kV1HeaderSize;
            h = parseV1Header(std::span(p, headerSize));
            ++a.v1Blocks;
        } else {
            throw std::runtime_error("Unknown block magic.");
        }
        a.headerBytes += headerSize;
        a.literalPayloadBytes += h.literalPayloadBytes;
        a.lmdPayloadBytes += h.lmdPayloadBytes;
        a.coveredRaw += h.rawBytes;
        // The literal payload follows the header and the L/M/D payload follows that, so this is
        // both where the block ends and where backward reading begins.
        const std::uint8_t* const lmdEnd = p + headerSize + h.literalPayloadBytes + h.lmdPayloadBytes;

        // Indexed by decoder state. They are rebuilt for each block, since every header brings its
        // own frequencies.
        std::array<fse::ValueDecoderEntry, kLStates> lt;
        std::array<fse::ValueDecoderEntry, kMStates> mt;
        std::array<fse::ValueDecoderEntry, kDStates> dt;
        if (!fse::buildValueDecoderTable(kLStates, h.lFreq, kLExtraBits, kLBaseValue, lt) ||
            !fse::buildValueDecoderTable(kMStates, h.mFreq, kMExtraBits, kMBaseValue, mt) ||
            !fse::buildValueDecoderTable(kDStates, h.dFreq, kDExtraBits, kDBaseValue, dt))
            throw std::runtime_error("A block's tables do not build.");
        // FSE payloads are read from their end towards their start. The span begins at the block's
        // header, so the bytes before the payload belong to it too.
        fse::BackwardBitReader reader;
        if (!reader.init(std::span(p, lmdEnd), h.lmdBits))
            throw std::runtime_error("A block's match payload does not start.");
        std::uint32_t ls = h.lState, ms = h.mState, ds = h.dState;
        // Counted per block because each block is coded with its own tables; one histogram for the
        // whole stream would give an entropy that no block's tables aim at.
        std::array<std::uint64_t, kLSymbols> lCount{};
        std::array<std::uint64_t, kMSymbols> mCount{};
        std::array<std::uint64_t, kDSymbols> dCount{};
        std::array<std::uint64_t, kLiteralSymbols> litCount{};
        std::uint64_t blockLiterals = 0, blockMatches = 0, blockMatched = 0;
        // Starts at 0 in each block, so a block whose first match asks for a repeat has no
        // distance to use and is rejected below.
        std::uint32_t previous = 0;
        // Splits one coded field: the low valueBits are the extra bits of the value, and the state
        // bits sit just above them. With valueBits 2, stateMask 7 and low bits 10110, the value is
        // base + 2 and the next state is delta + 5. The masks drop higher bits, which belong to
        // fields already read.
        auto value = [&](int position, std::uint32_t& state, const fse::ValueDecoderEntry& e) {
            const std::uint64_t field = reader.above(position);
            state = e.delta + (static_cast<std::uint32_t>(field >> e.valueBits) & e.stateMask);
            return static_cast<std::uint32_t>(e.base) +
                   (static_cast<std::uint32_t>(field) & ((std::uint32_t{1} << e.valueBits) - 1));
        };
        for (std::uint32_t i = 0; i < h.matchCount; ++i) {
            // One refill has to cover the L, M and D fields together, as none follows until the
            // next triple.
            if (!reader.refill())
                throw std::runtime_error("A block's match payload runs out.");
            const auto& le = lt[ls];
            const auto& me = mt[ms];
            const auto& de = dt[ds];
            // L is topmost, then M, then D, each found by its distance from the top. With 60 bits
            // available and fields of 10, 12 and 15 bits, they start at 50, 38 and 23. The 37 bits
            // are dropped in one step afterwards, so the positions stay valid for all three reads.
            const int bits = reader.available();
            const std::uint32_t l = value(bits - le.totalBits, ls, le);
            const std::uint32_t m = value(bits - le.totalBits - me.totalBits, ms, me);
            const std::uint32_t d = value(bits - le.totalBits - me.totalBits - de.totalBits, ds, de);
            reader.skip(le.totalBits + me.totalBits + de.totalBits);
            // The histograms count symbols, not values: values that share a symbol differ only in
            // their extra bits, which are added up separately.
            ++lCount[lSymbol(l)];
            ++mCount[mSymbol(m)];
            ++dCount[dSymbol(d)];
            a.extraBits += le.valueBits + me.valueBits + de.valueBits;
            // at() turns a run past the end of the input into an exception, which main reports.
            for (std::uint32_t k = 0; k < l; ++k)
                ++litCount[plain.at(pos + k)];
            // Slots 0 to 3 hold exact lengths and the rest hold ranges: 5 goes to slot 4 and 20 to
            // slot 6. lNames in printColumns has to keep the same order.
            a.lHistogram[l < 4 ? l : l < 8 ? 4 : l < 16 ? 5 : l < 64 ? 6 : 7]++;
            blockLiterals += l;
            // Moves to the start of the match before the distance is checked, so a match may reach
            // back into the literals of its own triple.
            pos += l;
            ++a.runs;
            const std::uint32_t distance = d != 0 ? d : previous;
            // A triple with m of 0 carries literals only. It counts as a run but not as a match.
            if (m > 0) {
                ++blockMatches;
                blockMatched += m;
                const std::size_t lc = classOf(kLengthEdges, m);
                // Repeats get a class of their own whatever distance they stand for, since it is
                // the coded 0 that makes them cheap.
                const std::size_t dc = d == 0 ? 0 : classOf(kDistanceEdges, d);
                ++a.byClass[lc][dc];
                a.bytesByClass[lc][dc] += m;
                if (d == 0)
                    ++a.repeats;
                a.log2DistanceSum += std::log2(double(distance));
                if (distance == 0 || distance > pos)
                    throw std::runtime_error("A match reaches before the stream.");
            }
            pos += m;
            // A coded 0 leaves the remembered distance alone, so several repeats in a row all
            // refer to the same one.
            if (d != 0)
                previous = d;
        }
        a.literals += blockLiterals;
        a.matches += blockMatches;
        a.matchedBytes += blockMatched;
        // The padding literals are coded too: count them as the encoder's block does.
        litCount[0] += h.literalCount - blockLiterals;
        // Kept apart from the totals because the line printed for the block needs this block's
        // figure alone.
        double li = 0, lt2 = 0;
        entropy(litCount, h.literalFreq.data(), kLiteralStates, li, lt2);
        a.literalIdeal += li;
        a.literalTable += lt2;
        // Worked out block by block, like the real tables, so that the two sums can be compared.
        a.lBest += bestTableBits(lCount, kLStates);
        a.mBest += bestTableBits(mCount, kMStates);
        a.dBest += bestTableBits(dCount, kDStates);
        entropy(lCount, h.lFreq.data(), kLStates, a.lIdeal, a.lTable);
        entropy(mCount, h.mFreq.data(), kMStates, a.mIdeal, a.mTable);
        entropy(dCount, h.dFreq.data(), kDStates, a.dIdeal, a.dTable);
        // Both figures per literal divide by literalCount, padding included, because the payload
        // and the histogram include it too. pos has already passed the block, so taking rawBytes
        // off gives its start.
        if (perBlock)
            std::printf("  v%c   at %10llu: raw %7u hdr %4zu lit %6llu (%7u B, %.3f b/lit, ideal %.3f) "
                        "lmd %5u (%7u B) matched %7llu\n",
                        magic == kCompressedV2Magic ? '2' : '1', (unsigned long long)(pos - h.rawBytes),
                        h.rawBytes, headerSize, (unsigned long long)blockLiterals, h.literalPayloadBytes,
                        8.0 * h.literalPayloadBytes / std::max<std::uint64_t>(1, h.literalCount),
                        li / std::max<std::uint64_t>(1, h.literalCount), h.matchCount, h.lmdPayloadBytes,
                        (unsigned long long)blockMatched);
        p = lmdEnd;
    }
    // Block lengths that add up to more or less than the input would make the totals meaningless,
    // so the stream is refused.
    if (pos != plain.size())
        throw std::runtime_error("The stream's blocks do not add up to the input.");
}

// names and all must run in parallel, one entry per stream. Labels take 34 characters and each
// stream a column of 16.
void printColumns(const std::vector<std::string>& names, const std::vector<Anatomy>& all)
{
    // The type get returns has to fit format, as printf cannot convert it; that is why the
    // counters are cast to unsigned long long for %llu.
    auto row = [&](const char* label, auto get, const char* format) {
        std::printf("%-34s", label);
        for (const Anatomy& a : all)
            std::printf(format, get(a));
        std::printf("\n");
    };
    std::printf("%-34s", "");
    for (const auto& n : names)
        std::printf("%16s", n.c_str());
    std::printf("\n");
    using A = const Anatomy&;
    row(
        "stream bytes", [](A a) { return (unsigned long long)a.streamBytes; }, "%16llu");
    row(
        "v2 / v1 / lzvn / raw blocks",
        [](A a) {
            // Static because the pointer is used after the lambda returns. Each call overwrites
            // the buffer, which works because row prints one cell before it asks for the next.
            static char s[64];
            std::snprintf(s, sizeof s, "%zu/%zu/%zu/%zu", a.v2Blocks, a.v1Blocks, a.lzvnBlocks, a.rawBlocks);
            return s;
        },
        "%16s");
    row(
        "header bytes", [](A a) { return (unsigned long long)a.headerBytes; }, "%16llu");
    row(
        "raw block bytes", [](A a) { return (unsigned long long)a.rawBlockBytes; }, "%16llu");
    row(
        "lzvn block bytes", [](A a) { return (unsigned long long)a.lzvnBytes; }, "%16llu");
    row(
        "literal payload bytes", [](A a) { return (unsigned long long)a.literalPayloadBytes; }, "%16llu");
    row(
        "L/M/D payload bytes", [](A a) { return (unsigned long long)a.lmdPayloadBytes; }, "%16llu");
    row(
        "literals", [](A a) { return (unsigned long long)a.literals; }, "%16llu");
    row(
        "L/M/D runs", [](A a) { return (unsigned long long)a.runs; }, "%16llu");
    row(
        "matches", [](A a) { return (unsigned long long)a.matches; }, "%16llu");
    row(
        "matched bytes", [](A a) { return (unsigned long long)a.matchedBytes; }, "%16llu");
    // The divisor is at least 1, so a stream without matches shows 0 instead of NaN. The other
    // averages do the same.
    row(
        "mean match length",
        [](A a) { return double(a.matchedBytes) / std::max<std::uint64_t>(1, a.matches); }, "%16.2f");
    row(
        "mean log2 distance", [](A a) { return a.log2DistanceSum / std::max<std::uint64_t>(1, a.matches); },
        "%16.2f");
    row(
        "repeat distances", [](A a) { return (unsigned long long)a.repeats; }, "%16llu");
    // Divides by the literals of the parse alone, while the payload also codes the padding, so
    // padding raises this figure.
    row(
        "bits a literal (payload)",
        [](A a) { return 8.0 * a.literalPayloadBytes / std::max<std::uint64_t>(1, a.literals); }, "%16.4f");
    // To be read against the literal payload bytes: what the payload takes beyond this is the loss
    // of the entropy stage.
    row(
        "literal bytes: block entropy", [](A a) { return a.literalIdeal / 8; }, "%16.0f");
    row(
        "literal bytes: by tables", [](A a) { return a.literalTable / 8; }, "%16.0f");
    // Covers the symbols and their extra bits for all three values of a triple.
    row(
        "bits a run (L/M/D payload)",
        [](A a) { return 8.0 * a.lmdPayloadBytes / std::max<std::uint64_t>(1, a.runs); }, "%16.3f");
    row(
        "L symbol bytes: entropy", [](A a) { return a.lIdeal / 8; }, "%16.0f");
    row(
        "L symbol bytes: by tables", [](A a) { return a.lTable / 8; }, "%16.0f");
    // Tells apart two losses: from entropy to here is the price of a limited number of states, and
    // from here to the tables row is the price of how the encoder chose its frequencies.
    row(
        "L symbol bytes: best tables", [](A a) { return a.lBest / 8; }, "%16.0f");
    row(
        "M symbol bytes: entropy", [](A a) { return a.mIdeal / 8; }, "%16.0f");
    row(
        "M symbol bytes: by tables", [](A a) { return a.mTable / 8; }, "%16.0f");
    row(
        "M symbol bytes: best tables", [](A a) { return a.mBest / 8; }, "%16.0f");
    row(
        "D symbol bytes: entropy", [](A a) { return a.dIdeal / 8; }, "%16.0f");
    row(
        "D symbol bytes: by tables", [](A a) { return a.dTable / 8; }, "%16.0f");
    row(
        "D symbol bytes: best tables", [](A a) { return a.dBest / 8; }, "%16.0f");
    row(
        "extra bits bytes", [](A a) { return (unsigned long long)(a.extraBits / 8); }, "%16llu");
    static const char* lNames[8] = {"0", "1", "2", "3", "4-7", "8-15", "16-63", "64+"};
    for (std::size_t i = 0; i < 8; ++i) {
        const std::string label = std::string("literal runs of ") + lNames[i];
        row(
            label.c_str(), [i](A a) { return (unsigned long long)a.lHistogram[i]; }, "%16llu");
    }
    std::printf("matches by length x distance (count / bytes):\n");
    for (std::size_t lc = 1; lc < 8; ++lc)
        for (std::size_t dc = 0; dc < 8; ++dc) {
            const std::string label =
                std::string("  len ") + kLengthNames[lc] + " dist " + kDistanceNames[dc];
            // A row is left out only if it is empty for all streams, so the columns still line up
            // when just one encoder makes such matches.
            bool any = false;
            for (const Anatomy& a : all)
                any = any || a.byClass[lc][dc] != 0;
            if (!any)
                continue;
            std::printf("%-34s", label.c_str());
            for (const Anatomy& a : all) {
                // Count and bytes are joined first so that the pair can be right-aligned as a
                // single column.
                char cell[40];
                std::snprintf(cell, sizeof cell, "%llu/%llu", (unsigned long long)a.byClass[lc][dc],
                              (unsigned long long)a.bytesByClass[lc][dc]);
                std::printf("%16s", cell);
            }
            std::printf("\n");
        }
}

Bytes decodeOurs(const Bytes& stream)
{
    return decodeBuffer(stream, CompressionAlgorithm::lzfse);
}

} // namespace

// Encodes, verifies, dissects and then prints, so the summary table appears only if every check
// has passed. Returns 0 on success, 1 on an exception and 2 when no input is named.
int main(int argc, char** argv)
{
    try {
        bool pieces = false;
        bool perBlock = false;
        std::string input;
        // Whatever is not one of the two flags becomes the input, --mixed included, and the last
        // one given wins.
        for (int i = 1; i < argc; ++i) {
            const std::string arg = argv[i];
            if (arg == "--pieces")
                pieces = true;
            else if (arg == "--blocks")
                perBlock = true;
            else
                input = arg;
        }
        if (input.empty()) {
            std::fprintf(stderr, "usage: %s [--pieces] [--blocks] (--mixed | FILE)\n", argv[0]);
            return 2;
        }
        const Bytes plain = input == "--mixed" ? bench::buildMixedInput().bytes : readFile(input);
        std::vector<std::string> names;
        std::vector<Bytes> streams;
        if (pieces) {
            LzfsePieceSettings settings;
            settings.piecesAtOnce = 1;
            streams.push_back(lzfseEncodeInPieces(plain, settings));
            names.push_back("ours (pieces)");
        } else {
            streams.push_back(encodeBuffer(plain, CompressionAlgorithm::lzfse));
            names.push_back("ours");
        }
        // Has to come before dissect, which takes the literals from plain and not from the stream.
        if (decodeOurs(streams.back()) != plain)
            throw std::runtime_error("Our stream does not decode to the input.");
        std::unique_ptr<Reference> reference;
        // An unset or empty variable leaves the reference out, and the report then has a single
        // column.
        if (const char* path = std::getenv("TESS_REFERENCE_LZFSE_LIBRARY");
            path != nullptr && *path != '\0') {
            reference = std::make_unique<Reference>(path);
            // Decoding our stream with the other codec catches an error that our encoder and
            // decoder share, which the check above cannot see.
            if (!reference->decodes(streams.front(), plain))
                throw std::runtime_error("The reference does not decode our stream.");
            streams.push_back(reference->compress(plain));
            names.push_back("reference");
            if (!reference->decodes(streams.back(), plain))
                throw std::runtime_error("The reference does not decode its own stream.");
        }
        // Value-initialized, so every total starts at zero, with one entry per stream in the order
        // of names.
        std::vector<Anatomy> all(streams.size());
        for (std::size_t i = 0; i < streams.size(); ++i) {
            if (perBlock)
                std::printf("%s:\n", names[i].c_str());
            dissect(streams[i], plain, all[i], perBlock);
        }
        std::printf("input %zu bytes\n", plain.size());
        printColumns(names, all);
        return 0;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }
}
