#include "platform/compression/LzfseEncoder.h"

#include "platform/compression/Fse.h"
#include "platform/compression/LzfseFormat.h"
#include "platform/compression/Lzvn.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <type_traits>

namespace tess::compression {

using namespace lzfse;

namespace {

// The reference encoder's size classes: below 8 bytes nothing is tried, below 4 KiB only LZVN.
constexpr std::uint64_t kMinLzvnInput = 8;
constexpr std::uint64_t kLzvnThreshold = 4096;

constexpr int kHashBits = 17;
constexpr std::int64_t kChainSize = std::int64_t{1} << 18; // more than the longest distance
constexpr std::int64_t kMaxDistance = kMaxDValue;
constexpr std::uint32_t kMinMatch = 4;
constexpr int kMaxChainDepth = 24;
constexpr std::uint32_t kNiceLength = 256;
// After 2^kSkipShift positions in a row without a match the search steps over one more byte, up to
// kMaxStride.
constexpr int kSkipShift = 6;
constexpr std::int64_t kMaxStride = 32;

// A position is parsed only once this many bytes follow it (or the input has ended), so that the
// parse, and with it the output, never depends on where the input was split.
constexpr std::int64_t kLookahead = 4096;
constexpr std::int64_t kParseChunk = std::int64_t{1} << 18;
constexpr std::size_t kWindowCapacity = std::size_t{4} << 20;
constexpr std::int64_t kCompactSlack = std::int64_t{1} << 19;
// A block falls back to uncompressed bytes only when it covers at most this many input bytes; the
// window keeps a block's bytes for that long.
constexpr std::int64_t kMaxRawBlockSpan = std::int64_t{1} << 20;
constexpr std::int64_t kRawSpanSlack = std::int64_t{1} << 16;
// Literals waiting for a match are committed in runs once this many have piled up.
constexpr std::int64_t kLiteralBacklog = 8 * kMaxLValue;
// Block limits, a little under the format's so that one more match with its split literals always fits.
constexpr std::size_t kBlockMatches = kMatchesPerBlock - 8;
constexpr std::size_t kBlockLiterals = kLiteralsPerBlock - 16;

struct Match {
    std::uint32_t length = 0;
    std::uint32_t distance = 0;
    bool repeat = false;
};

struct Link {
    std::uint32_t previous; // the previous position with the same hash, plus one (0: none)
    std::uint32_t value;    // the four bytes at this position
};

// The match finder's tables come zeroed from the system, which maps their pages only when they are
// touched: a short input pays for the few it uses, not for all 2.5 MiB.
struct FreeDeleter {
    void operator()(void* p) const { std::free(p); }
};
template <typename T> using ZeroedArray = std::unique_ptr<T[], FreeDeleter>;
template <typename T> ZeroedArray<T> makeZeroedArray(std::size_t count)
{
    static_assert(std::is_trivial_v<T>);
    void* p = std::calloc(count, sizeof(T));
    if (p == nullptr)
        throw std::bad_alloc();
    return ZeroedArray<T>(static_cast<T*>(p));
}

// One literal run and match; `d` is 0 for a run without a match.
struct Lmd {
    std::uint32_t l = 0;
    std::uint32_t m = 0;
    std::uint32_t d = 0;
};

std::uint32_t read32(const std::uint8_t* p)
{
    std::uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}

std::uint64_t read64(const std::uint8_t* p)
{
    std::uint64_t v;
    std::memcpy(&v, p, 8);
    return v;
}

std::uint32_t hashOf(std::uint32_t v)
{
    return (v * 2654435761u) >> (32 - kHashBits);
}

std::uint32_t matchLength(const std::uint8_t* a, const std::uint8_t* b, std::uint32_t limit)
{
    std::uint32_t n = 0;
    while (n + 8 <= limit) {
        const std::uint64_t diff = read64(a + n) ^ read64(b + n);
        if (diff != 0) {
            if constexpr (std::endian::native == std::endian::little)
                return n + static_cast<std::uint32_t>(std::countr_zero(diff) >> 3);
            else
                return n + static_cast<std::uint32_t>(std::countl_zero(diff) >> 3);
        }
        n += 8;
    }
    while (n < limit && a[n] == b[n])
        ++n;
    return n;
}

// A rough price of a match in bits saved, used to choose between overlapping candidates.
int score(const Match& m)
{
    const int distanceBits = m.repeat ? 0 : std::bit_width(m.distance);
    return static_cast<int>(m.length) * 4 - distanceBits;
}

} // namespace

struct LzfseEncoder::Impl {
    std::vector<std::uint8_t> window;
    std::int64_t base = 0;
    std::uint64_t totalIn = 0;
    bool lzfse = false;
    bool done = false;

    std::int64_t parsePos = 0;
    std::int64_t literalStart = 0;
    std::int64_t insertNext = 0;
    std::uint32_t lastDistance = 0;
    std::int64_t misses = 0;
    // The match finder's tables, made when the input turns out large enough for LZFSE blocks.
    // Positions are kept as 32-bit numbers plus one (0: none) and turned back into distances modulo
    // 2^32; a stale entry from a very long stream can only name some position in the window, and every
    // candidate is checked byte for byte, so such an entry costs time, never correctness.
    ZeroedArray<std::uint32_t> head;
    ZeroedArray<Link> chain;

    std::vector<std::uint8_t> literals;
    std::vector<Lmd> lmds;
    std::int64_t blockStart = 0;
    std::int64_t blockEnd = 0;

    std::vector<std::uint8_t> out;
    std::size_t outPos = 0;
    std::vector<std::uint8_t> block;
    std::vector<std::uint32_t> distances;

    const std::uint8_t* at(std::int64_t pos) const { return window.data() + (pos - base); }
    std::int64_t dataEnd() const { return base + static_cast<std::int64_t>(window.size()); }

    void insertUpTo(std::int64_t p, std::int64_t end)
    {
        for (; insertNext < p && insertNext + kMinMatch <= end; ++insertNext) {
            const std::uint32_t value = read32(at(insertNext));
            const std::uint32_t h = hashOf(value);
            chain[static_cast<std::size_t>(insertNext & (kChainSize - 1))] = {head[h], value};
            head[h] = static_cast<std::uint32_t>(insertNext) + 1;
        }
    }

    Match find(std::int64_t p, std::int64_t end)
    {
        insertUpTo(p, end);
        Match best;
        const auto limit = static_cast<std::uint32_t>(std::min<std::int64_t>(kMaxMValue, end - p));
        const std::uint8_t* cur = at(p);
        // The distance of the previous match costs almost nothing to repeat, so it goes first.
        if (lastDistance != 0 && p - lastDistance >= base) {
            const std::uint32_t length = matchLength(at(p - lastDistance), cur, limit);
            if (length >= kMinMatch)
                best = {length, lastDistance, true};
        }
        const std::uint32_t value = read32(cur);
        std::uint32_t entry = head[hashOf(value)];
        std::int64_t previousDistance = 0;
        for (int depth = 0; entry != 0 && depth < kMaxChainDepth && best.length < limit; ++depth) {
            const std::int64_t distance =
                static_cast<std::uint32_t>(static_cast<std::uint32_t>(p) - (entry - 1));
            // Distances grow along a chain; anything else is a stale entry.
            if (distance <= previousDistance || distance > kMaxDistance || distance > p - base)
                break;
            previousDistance = distance;
            const std::int64_t candidate = p - distance;
            const Link& link = chain[static_cast<std::size_t>(candidate & (kChainSize - 1))];
            const std::uint8_t* c = at(candidate);
            if (link.value == value && c[best.length] == cur[best.length]) {
                const std::uint32_t length = matchLength(c, cur, limit);
                if (length > best.length) {
                    const auto d = static_cast<std::uint32_t>(distance);
                    const Match found{length, d, d == lastDistance};
                    if (!best.repeat || score(found) > score(best))
                        best = found;
                    if (length >= kNiceLength)
                        break;
                }
            }
            entry = link.previous;
        }
        return best;
    }

    void parse(std::int64_t limit)
    {
        const std::int64_t end = dataEnd();
        std::int64_t p = parsePos;
        while (p < limit && p + kMinMatch <= end) {
            Match m = find(p, end);
            if (m.length < kMinMatch) {
                // Data without matches is searched ever more sparsely (every position is still
                // indexed, so a long repeat of it later is found): incompressible input costs less.
                p += std::min<std::int64_t>(1 + (misses++ >> kSkipShift), kMaxStride);
                if (p - literalStart >= kLiteralBacklog)
                    pushLmd(kMaxLValue, 0, 0);
                continue;
            }
            // One step of lazy evaluation: a better match one byte later is worth a literal.
            while (m.length < kNiceLength && p + 1 + kMinMatch <= end) {
                const Match next = find(p + 1, end);
                if (next.length < kMinMatch || score(next) <= score(m) + 4)
                    break;
                ++p;
                m = next;
            }
            auto l = static_cast<std::uint32_t>(p - literalStart);
            while (l > kMaxLValue) {
                pushLmd(kMaxLValue, 0, 0);
                l -= kMaxLValue;
            }
            pushLmd(l, m.length, m.distance);
            lastDistance = m.distance;
            misses = 0;
            p += m.length;
        }
        parsePos = std::max(p, parsePos);
    }

    void pushLmd(std::uint32_t l, std::uint32_t m, std::uint32_t d)
    {
        if (lmds.size() >= kBlockMatches || literals.size() + l > kBlockLiterals)
            flushBlock();
        const std::uint8_t* src = at(literalStart);
        literals.insert(literals.end(), src, src + l);
        lmds.push_back({l, m, d});
        literalStart += l + m;
        blockEnd = literalStart;
    }

    void flushBlock()
    {
        if (lmds.empty())
            return;
        block.clear();
        encodeBlock(block);
        const std::int64_t raw = blockEnd - blockStart;
        if (raw <= kMaxRawBlockSpan && blockStart >= base &&
            static_cast<std::size_t>(raw) + kUncompressedHeaderSize < block.size()) {
            append32(out, kUncompressedMagic);
            append32(out, static_cast<std::uint32_t>(raw));
            out.insert(out.end(), at(blockStart), at(blockEnd));
        } else {
            out.insert(out.end(), block.begin(), block.end());
        }
        literals.clear();
        lmds.clear();
        blockStart = blockEnd;
    }

    void encodeBlock(std::vector<std::uint8_t>& dst)
    {
        while (literals.size() % 4 != 0)
            literals.push_back(0);

        // A distance equal to the block's previous one is sent as 0. A run without a match repeats the
        // previous distance, or names distance 1 when the block has none yet (a decoder checks it).
        distances.resize(lmds.size());
        std::int64_t previous = -1;
        for (std::size_t i = 0; i < lmds.size(); ++i) {
            const Lmd& e = lmds[i];
            const std::int64_t d = e.m == 0 ? (previous > 0 ? previous : 1) : e.d;
            distances[i] = d == previous ? 0 : static_cast<std::uint32_t>(d);
            previous = d;
        }

        std::array<std::uint32_t, kLSymbols> lCount{};
        std::array<std::uint32_t, kMSymbols> mCount{};
        std::array<std::uint32_t, kDSymbols> dCount{};
        std::array<std::uint32_t, kLiteralSymbols> literalCount{};
        for (std::size_t i = 0; i < lmds.size(); ++i) {
            ++lCount[static_cast<std::size_t>(lSymbol(lmds[i].l))];
            ++mCount[static_cast<std::size_t>(mSymbol(lmds[i].m))];
            ++dCount[static_cast<std::size_t>(dSymbol(distances[i]))];
        }
        for (std::uint8_t b : literals)
            ++literalCount[b];

        BlockHeader h;
        fse::normalizeFrequencies(kLStates, lCount, h.lFreq);
        fse::normalizeFrequencies(kMStates, mCount, h.mFreq);
        fse::normalizeFrequencies(kDStates, dCount, h.dFreq);
        fse::normalizeFrequencies(kLiteralStates, literalCount, h.literalFreq);
        std::array<fse::EncoderEntry, kLSymbols> lEnc;
        std::array<fse::EncoderEntry, kMSymbols> mEnc;
        std::array<fse::EncoderEntry, kDSymbols> dEnc;
        std::array<fse::EncoderEntry, kLiteralSymbols> literalEnc;
        fse::buildEncoderTable(kLStates, h.lFreq, lEnc);
        fse::buildEncoderTable(kMStates, h.mFreq, mEnc);
        fse::buildEncoderTable(kDStates, h.dFreq, dEnc);
        fse::buildEncoderTable(kLiteralStates, h.literalFreq, literalEnc);

        // Both payloads are written last symbol first, so that the decoder, reading backwards, meets
        // them in order. Four literal streams are interleaved.
        std::vector<std::uint8_t> literalPayload;
        literalPayload.reserve(literals.size() + 16);
        {
            fse::BitWriter writer(literalPayload);
            std::array<int, 4> states{};
            for (std::size_t i = literals.size(); i > 0;) {
                i -= 4;
                for (std::size_t j = 4; j-- > 0;)
                    fse::encodeSymbol(states[j], literalEnc[literals[i + j]], writer);
            }
            h.literalBits = writer.finish();
            for (std::size_t j = 0; j < 4; ++j)
                h.literalState[j] = static_cast<std::uint16_t>(states[j]);
        }
        std::vector<std::uint8_t> lmdPayload;
        lmdPayload.reserve(lmds.size() * 4 + 16);
        {
            fse::BitWriter writer(lmdPayload);
            int l = 0;
            int m = 0;
            int d = 0;
            for (std::size_t i = lmds.size(); i-- > 0;) {
                const std::uint32_t dv = distances[i];
                const int ds = dSymbol(dv);
                writer.push(kDExtraBits[static_cast<std::size_t>(ds)],
                            dv - static_cast<std::uint32_t>(kDBaseValue[static_cast<std::size_t>(ds)]));
                fse::encodeSymbol(d, dEnc[static_cast<std::size_t>(ds)], writer);
                const std::uint32_t mv = lmds[i].m;
                const int ms = mSymbol(mv);
                writer.push(kMExtraBits[static_cast<std::size_t>(ms)],
                            mv - static_cast<std::uint32_t>(kMBaseValue[static_cast<std::size_t>(ms)]));
                fse::encodeSymbol(m, mEnc[static_cast<std::size_t>(ms)], writer);
                const std::uint32_t lv = lmds[i].l;
                const int ls = lSymbol(lv);
                writer.push(kLExtraBits[static_cast<std::size_t>(ls)],
                            lv - static_cast<std::uint32_t>(kLBaseValue[static_cast<std::size_t>(ls)]));
                fse::encodeSymbol(l, lEnc[static_cast<std::size_t>(ls)], writer);
            }
            h.lmdBits = writer.finish();
            h.lState = static_cast<std::uint16_t>(l);
            h.mState = static_cast<std::uint16_t>(m);
            h.dState = static_cast<std::uint16_t>(d);
        }

        h.rawBytes = static_cast<std::uint32_t>(blockEnd - blockStart);
        h.literalCount = static_cast<std::uint32_t>(literals.size());
        h.matchCount = static_cast<std::uint32_t>(lmds.size());
        h.literalPayloadBytes = static_cast<std::uint32_t>(literalPayload.size());
        h.lmdPayloadBytes = static_cast<std::uint32_t>(lmdPayload.size());
        h.payloadBytes = h.literalPayloadBytes + h.lmdPayloadBytes;
        writeV2Header(h, dst);
        dst.insert(dst.end(), literalPayload.begin(), literalPayload.end());
        dst.insert(dst.end(), lmdPayload.begin(), lmdPayload.end());
    }

    void compact()
    {
        std::int64_t keep = std::min({parsePos - kMaxDistance - 1, literalStart, insertNext});
        if (parsePos - blockStart <= kMaxRawBlockSpan + kRawSpanSlack)
            keep = std::min(keep, blockStart);
        if (keep - base < kCompactSlack)
            return;
        window.erase(window.begin(), window.begin() + (keep - base));
        base = keep;
    }

    void finish()
    {
        parse(dataEnd());
        std::int64_t rest = dataEnd() - literalStart;
        while (rest > 0) {
            const auto l = static_cast<std::uint32_t>(std::min<std::int64_t>(rest, kMaxLValue));
            pushLmd(l, 0, 0);
            rest -= l;
        }
        flushBlock();
        append32(out, kEndOfStreamMagic);
    }

    void encodeSmall()
    {
        const auto n = static_cast<std::uint32_t>(window.size());
        if (n >= kMinLzvnInput) {
            const std::vector<std::uint8_t> payload = lzvn::encode(window);
            if (payload.size() < n) {
                append32(out, kLzvnMagic);
                append32(out, n);
                append32(out, static_cast<std::uint32_t>(payload.size()));
                out.insert(out.end(), payload.begin(), payload.end());
                append32(out, kEndOfStreamMagic);
                return;
            }
        }
        append32(out, kUncompressedMagic);
        append32(out, n);
        out.insert(out.end(), window.begin(), window.end());
        append32(out, kEndOfStreamMagic);
    }
};

LzfseEncoder::LzfseEncoder(CompressionLimits limits)
    : CompressionStream(limits), impl_(std::make_unique<Impl>())
{
}

LzfseEncoder::~LzfseEncoder() = default;

CompressionStep LzfseEncoder::step(std::span<const std::uint8_t> input, std::span<std::uint8_t> output,
                                   bool finalInput)
{
    Impl& s = *impl_;
    std::size_t consumed = 0;
    std::size_t produced = 0;
    for (;;) {
        if (s.outPos < s.out.size()) {
            const std::size_t n = std::min(output.size() - produced, s.out.size() - s.outPos);
            std::memcpy(output.data() + produced, s.out.data() + s.outPos, n);
            s.outPos += n;
            produced += n;
            if (s.outPos < s.out.size())
                return {consumed, produced, CompressionStatus::ok};
        }
        if (s.done)
            return {consumed, produced, CompressionStatus::end};
        s.out.clear();
        s.outPos = 0;

        const std::size_t take = std::min(input.size() - consumed, kWindowCapacity - s.window.size());
        s.window.insert(s.window.end(), input.begin() + static_cast<std::ptrdiff_t>(consumed),
                        input.begin() + static_cast<std::ptrdiff_t>(consumed + take));
        consumed += take;
        s.totalIn += take;
        const bool inputDone = finalInput && consumed == input.size();

        if (!s.lzfse && s.totalIn >= kLzvnThreshold) {
            s.lzfse = true;
            s.head = makeZeroedArray<std::uint32_t>(std::size_t{1} << kHashBits);
            s.chain = makeZeroedArray<Link>(static_cast<std::size_t>(kChainSize));
        }
        if (s.lzfse) {
            if (inputDone) {
                s.finish();
                s.done = true;
                continue;
            }
            if (s.dataEnd() - s.parsePos >= kLookahead + kParseChunk) {
                s.parse(s.dataEnd() - kLookahead);
                s.compact();
                continue;
            }
        } else if (inputDone) {
            s.encodeSmall();
            s.done = true;
            continue;
        }
        return {consumed, produced, CompressionStatus::ok};
    }
}

} // namespace tess::compression
