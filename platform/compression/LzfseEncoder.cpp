#include "platform/compression/LzfseEncoder.h"

#include "platform/compression/Fse.h"
#include "platform/compression/LzfseFormat.h"
#include "platform/compression/Lzvn.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <optional>
#include <type_traits>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace tess::compression {

using namespace lzfse;

namespace {

// The reference encoder's size classes: below 8 bytes nothing is tried, below 4 KiB only LZVN.
constexpr std::uint64_t kMinLzvnInput = 8;
constexpr std::uint64_t kLzvnThreshold = 4096;

// The match finder: a hash table of buckets that each remember the last few positions whose first
// four bytes hash alike, together with those bytes, so that most candidates that cannot match are
// passed over without touching the window. A bucket is one cache line; 2^12 of them (256 KiB) stay
// in a core's second-level cache. Twice as many keep more strings, but their misses cost more time
// than the shorter searches save.
constexpr int kHashBits = 12;
constexpr int kWays = 8;
constexpr std::int64_t kMaxDistance = kMaxDValue;
constexpr std::uint32_t kMinMatch = 4;
// A four-byte match is taken where the last block's tables price it below its bytes as literals, less
// this allowance (in eighths of a bit): a match also ends the search's growing strides through a literal
// run, which finds the matches after it sooner, and one bit made text, JSON and Base64 smallest. Before a
// block was priced, only one within kShortMatchReach is taken.
constexpr int kShortMatchAllowance = 8;
constexpr std::uint32_t kShortMatchReach = 8192;
// A candidate this long ends the search.
constexpr std::uint32_t kNiceLength = 16;
// A match this long is taken at once, without looking for a better one a byte later. Text of short
// words is mostly matches of five to eight bytes: a second search for each of the five-byte ones cost
// more time than the few bytes it saved.
constexpr std::uint32_t kGoodLength = 5;
// Inside a match longer than this only its first and last positions are indexed.
constexpr std::uint32_t kIndexWholeMatch = 16;
constexpr std::int64_t kIndexMatchEdge = 4;
// After 2^kSkipShift positions in a row without a match the search steps over one more byte, up to
// kMaxStride; skipped positions are not indexed.
constexpr int kSkipShift = 5;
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

struct alignas(64) Bucket {
    std::array<std::uint32_t, kWays> position; // the position plus one (0: none)
    std::array<std::uint32_t, kWays> value;    // the four bytes at that position
};

// The slot of a bucket that its next entry replaces. Not a character type, so that storing one does
// not force the compiler to assume that any other state of the encoder has changed.
enum class Cursor : std::uint8_t {};

// The match finder's tables come zeroed from the system, which maps their pages only when they are
// touched: a short input pays for the few it uses, not for all of them. The system's block is
// over-allocated so that the array can start on its own alignment (a bucket is one cache line).
template <typename T> class ZeroedArray {
public:
    ZeroedArray() = default;
    explicit ZeroedArray(std::size_t count)
    {
        static_assert(std::is_trivial_v<T>);
        raw_.reset(std::calloc(count * sizeof(T) + alignof(T), 1));
        if (raw_ == nullptr)
            throw std::bad_alloc();
        const auto address = reinterpret_cast<std::uintptr_t>(raw_.get());
        data_ = reinterpret_cast<T*>((address + alignof(T) - 1) & ~(std::uintptr_t{alignof(T)} - 1));
    }
    T& operator[](std::size_t i) const { return data_[i]; }

private:
    struct FreeDeleter {
        void operator()(void* p) const { std::free(p); }
    };
    std::unique_ptr<void, FreeDeleter> raw_;
    T* data_ = nullptr;
};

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

// The entries of a bucket whose four bytes equal `value`, one bit per entry.
std::uint32_t sameValues(const Bucket& b, std::uint32_t value)
{
#if defined(__SSE2__)
    static_assert(kWays == 8);
    const __m128i v = _mm_set1_epi32(static_cast<int>(value));
    const __m128i low = _mm_load_si128(reinterpret_cast<const __m128i*>(b.value.data()));
    const __m128i high = _mm_load_si128(reinterpret_cast<const __m128i*>(b.value.data() + 4));
    const int lowMask = _mm_movemask_ps(_mm_castsi128_ps(_mm_cmpeq_epi32(low, v)));
    const int highMask = _mm_movemask_ps(_mm_castsi128_ps(_mm_cmpeq_epi32(high, v)));
    return static_cast<std::uint32_t>(lowMask | (highMask << 4));
#else
    std::uint32_t same = 0;
    for (std::size_t k = 0; k < kWays; ++k)
        same |= static_cast<std::uint32_t>(b.value[k] == value) << k;
    return same;
#endif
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

// Symbol tables for the L and M values, so that counting and coding them needs no search.
template <std::size_t N> struct SymbolTable {
    std::array<std::uint8_t, N> symbol{};
    constexpr explicit SymbolTable(int (*of)(std::uint32_t))
    {
        for (std::size_t v = 0; v < N; ++v)
            symbol[v] = static_cast<std::uint8_t>(of(static_cast<std::uint32_t>(v)));
    }
};

const SymbolTable<kMaxLValue + 1>& lSymbols()
{
    static const SymbolTable<kMaxLValue + 1> table(lSymbol);
    return table;
}

const SymbolTable<kMaxMValue + 1>& mSymbols()
{
    static const SymbolTable<kMaxMValue + 1> table(mSymbol);
    return table;
}

// The D symbol without a search: values from 4 on fall in ranges of four symbols per power of two
// of the value plus four.
int fastDSymbol(std::uint32_t value)
{
    const std::uint32_t x = value + 4;
    const int n = std::bit_width(x) - 1;
    return 4 * (n - 2) + static_cast<int>((x >> (n - 2)) & 3);
}

// Eight times log2 of 0..1024, rounded (0 for 0).
const std::array<std::uint16_t, 1025>& eighthBits()
{
    static const std::array<std::uint16_t, 1025> table = [] {
        std::array<std::uint16_t, 1025> t{};
        for (std::size_t f = 1; f < t.size(); ++f)
            t[f] = static_cast<std::uint16_t>(std::lround(8 * std::log2(static_cast<double>(f))));
        return t;
    }();
    return table;
}

} // namespace

struct LzfseEncoder::Impl {
    // The bytes from `base` to `end` are the window the parse sees. A stream copies its input into
    // `window`; an input held whole in memory is read where it lies (`first` then points into it), with
    // the same window bounds as a stream of that input would have, so that its parse is the same.
    std::vector<std::uint8_t> window;
    const std::uint8_t* first = nullptr;
    bool borrowed = false;
    // The fit test answered before the end: what it parsed is still open for a stream to go on from.
    bool stoppedEarly = false;
    std::int64_t end = 0;
    std::int64_t base = 0;
    std::uint64_t totalIn = 0;
    bool lzfse = false;
    bool done = false;

    std::int64_t parsePos = 0;
    std::int64_t literalStart = 0;
    std::int64_t insertNext = 0;
    std::uint32_t lastDistance = 0;
    std::int64_t misses = 0;
    // What the last block's tables charge, in eighths of a bit: each literal byte, and a four-byte match
    // at each distance symbol (its L, M and D symbols and the distance's extra bits), less the allowance.
    // None before the first block has been coded.
    std::array<std::uint16_t, kLiteralSymbols> literalPrice{};
    std::array<std::uint16_t, kDSymbols> shortMatchPrice{};
    bool priced = false;
    // The match finder's table, made when the input turns out large enough for LZFSE blocks.
    // Positions are kept as 32-bit numbers plus one (0: none) and turned back into distances modulo
    // 2^32; a stale entry from a very long stream can only name some position in the window, and every
    // candidate is compared byte for byte, so such an entry costs time, never correctness.
    ZeroedArray<Bucket> table;
    ZeroedArray<Cursor> cursors;

    // The block being built: its literals (with room for the padding to a multiple of four) and its
    // literal runs and matches. Made with the match finder's tables: a stream of a few bytes needs
    // none of them, and clearing them cost more than its whole encoding.
    std::vector<std::uint8_t> literals;
    std::size_t literalCount = 0;
    std::vector<Lmd> lmds;
    std::int64_t blockStart = 0;
    std::int64_t blockEnd = 0;

    std::vector<std::uint8_t> out;
    std::size_t outPos = 0;
    std::vector<std::uint8_t> block;
    std::vector<std::uint32_t> distances;
    std::vector<std::uint8_t> literalPayload;
    std::vector<std::uint8_t> lmdPayload;

    const std::uint8_t* at(std::int64_t pos) const { return first + (pos - base); }
    std::int64_t dataEnd() const { return end; }
    std::span<const std::uint8_t> visible() const { return {first, static_cast<std::size_t>(end - base)}; }
    // A stream's window after its storage changed.
    void windowChanged()
    {
        first = window.data();
        end = base + static_cast<std::int64_t>(window.size());
    }

    // Buckets are rings filled downwards: the newest entry replaces the oldest, without moving the
    // others, and the cursor is left one below it, so that going up from the cursor runs from the
    // newest entry to the oldest.
    static void put(Bucket& b, Cursor& cursor, std::int64_t p, std::uint32_t value)
    {
        const auto k = static_cast<std::size_t>(cursor);
        b.position[k] = static_cast<std::uint32_t>(p) + 1;
        b.value[k] = value;
        cursor = static_cast<Cursor>((k - 1) % kWays);
    }

    // Indexes the positions of [from, to) that have four bytes before `end` and were not indexed yet.
    [[gnu::always_inline]] void insertRange(std::int64_t from, std::int64_t to, std::int64_t end)
    {
        from = std::max(from, insertNext);
        to = std::min(to, end - static_cast<std::int64_t>(kMinMatch) + 1);
        // The tables and the bytes in locals: a cursor's store may alias any member, which the loop
        // would otherwise load again for every position.
        Bucket* const buckets = &table[0];
        Cursor* const rings = &cursors[0];
        const std::uint8_t* bytes = at(from);
        for (std::int64_t q = from; q < to; ++q, ++bytes) {
            const std::uint32_t value = read32(bytes);
            const std::uint32_t h = hashOf(value);
            put(buckets[h], rings[h], q, value);
        }
        insertNext = std::max(insertNext, to);
    }

    // The best match at `p`, which is then indexed.
    [[gnu::always_inline]] Match searchAndInsert(std::int64_t p, std::int64_t end)
    {
        Match best;
        const std::uint8_t* cur = at(p);
        const std::uint32_t value = read32(cur);
        const std::uint32_t h = hashOf(value);
        Bucket& b = table[h];
        Cursor& ring = cursors[h];
        // The next position is usually searched next: its bucket is fetched while this one is read.
        if (p + 1 + kMinMatch <= end)
            __builtin_prefetch(&table[hashOf(read32(cur + 1))]);
        // The entries whose four bytes are the same, in a mask without branches.
        const std::uint32_t same = sameValues(b, value);
        // The distance of the previous match costs almost nothing to repeat, so it goes first.
        const bool repeats =
            lastDistance != 0 && p - lastDistance >= base && read32(cur - lastDistance) == value;
        // Most positions of literal runs have neither: they are indexed and passed over at once.
        if (same != 0 || repeats)
            best = bestCandidate(b, ring, same, repeats, p, end);
        if (p >= insertNext) {
            put(b, ring, p, value);
            insertNext = p + 1;
        }
        return best;
    }

    // Searches from `p` on, as the parse does, through the positions of a literal run: while a search
    // finds nothing, the position is indexed and the parse steps on (ever more sparsely through data
    // without matches, so that incompressible input costs less). Returns the first match found, with `p`
    // at it, or nothing once `p` reaches `limit`, comes too near the end or a full backlog of literals.
    // The state it changes is kept in locals meanwhile: a store into a bucket could alias the members,
    // which every position would otherwise load again.
    [[gnu::always_inline]] Match scan(std::int64_t& p, std::int64_t limit, std::int64_t end)
    {
        Bucket* const buckets = &table[0];
        Cursor* const rings = &cursors[0];
        const std::uint8_t* const origin = first - base;
        const std::int64_t low = base;
        const std::uint32_t repeatDistance = lastDistance;
        const std::int64_t stop =
            std::min({limit, end - static_cast<std::int64_t>(kMinMatch) + 1, literalStart + kLiteralBacklog});
        std::int64_t q = p;
        std::int64_t next = insertNext;
        std::int64_t missed = misses;
        Match best;
        do {
            const std::uint8_t* cur = origin + q;
            const std::uint32_t value = read32(cur);
            const std::uint32_t h = hashOf(value);
            Bucket& b = buckets[h];
            // The next position is usually searched next: its bucket is fetched while this one is read.
            if (q + 1 + kMinMatch <= end)
                __builtin_prefetch(&buckets[hashOf(read32(cur + 1))]);
            const std::uint32_t same = sameValues(b, value);
            // The distance of the previous match costs almost nothing to repeat, so it goes first.
            const bool repeats =
                repeatDistance != 0 && q - repeatDistance >= low && read32(cur - repeatDistance) == value;
            if (same != 0 || repeats)
                best = bestCandidate(b, rings[h], same, repeats, q, end);
            if (q >= next) {
                put(b, rings[h], q, value);
                next = q + 1;
            }
            if (best.length != 0)
                break;
            q += std::min<std::int64_t>(1 + (missed++ >> kSkipShift), kMaxStride);
        } while (q < stop);
        p = q;
        insertNext = next;
        misses = missed;
        return best;
    }

    // The best of the repeat (when `repeats`) and of the bucket's entries in `same` whose four bytes
    // equal those at `p`: nothing, or a match of kMinMatch bytes or more.
    [[gnu::always_inline]] Match bestCandidate(const Bucket& b, Cursor ring, std::uint32_t same, bool repeats,
                                               std::int64_t p, std::int64_t end) const
    {
        Match best;
        const auto limit = static_cast<std::uint32_t>(std::min<std::int64_t>(kMaxMValue, end - p));
        const std::uint8_t* cur = at(p);
        if (repeats)
            best = {matchLength(cur - lastDistance, cur, limit), lastDistance, true};
        // The entries are visited newest first (of two candidates equally long, the nearer one is
        // cheaper): bit j of `order` is the j-th newest entry.
        const std::uint32_t newest = (static_cast<std::uint32_t>(ring) + 1) % kWays;
        std::uint32_t order = ((same >> newest) | (same << (kWays - newest))) & ((1u << kWays) - 1);
        // An empty entry (position 0) lies more than `p - base` back, as does anything outside the window.
        const auto reach = static_cast<std::uint32_t>(std::min<std::int64_t>(kMaxDistance, p - base));
        while (order != 0 && best.length < limit) {
            const std::size_t k = (newest + static_cast<std::uint32_t>(std::countr_zero(order))) % kWays;
            order &= order - 1;
            const std::uint32_t distance = static_cast<std::uint32_t>(p) - (b.position[k] - 1);
            if (distance - 1 >= reach || distance == lastDistance)
                continue;
            const std::uint8_t* c = cur - distance;
            if (c[best.length] != cur[best.length])
                continue;
            const std::uint32_t length = matchLength(c, cur, limit);
            // A four-byte match may cost more bits than its bytes sent as literals.
            if (length < kMinMatch || (length == kMinMatch && !shortMatchPays(cur, distance)) ||
                length < best.length || (length == best.length && (best.repeat || distance > best.distance)))
                continue;
            const Match found{length, distance, false};
            if (!best.repeat || score(found) > score(best))
                best = found;
            if (length >= kNiceLength)
                break;
        }
        return best;
    }

    // Whether a four-byte match at `distance` is worth taking: its price in the last block's tables
    // below that of its bytes as literals. Before any block was coded only a near one is taken.
    [[gnu::always_inline]] bool shortMatchPays(const std::uint8_t* cur, std::uint32_t distance) const
    {
        if (!priced)
            return distance <= kShortMatchReach;
        return shortMatchPrice[static_cast<std::size_t>(fastDSymbol(distance))] <
               literalPrice[cur[0]] + literalPrice[cur[1]] + literalPrice[cur[2]] + literalPrice[cur[3]];
    }

    // The parse and the entropy coder are built twice on x86-64: as the baseline allows, and for
    // processors with BMI1, BMI2 and LZCNT, whose bit counts need no test for zero and whose shifts by a
    // register count need no count register; the choice is made once per process.
    void parse(std::int64_t limit)
    {
#if TESS_LZFSE_BIT_MANIPULATION_CLONES
        if (hasBitManipulation())
            return parseBmi(limit);
#endif
        parseBody(limit);
    }

    void encodeBlock(std::vector<std::uint8_t>& dst)
    {
#if TESS_LZFSE_BIT_MANIPULATION_CLONES
        if (hasBitManipulation())
            return encodeBlockBmi(dst);
#endif
        encodeBlockBody(dst);
    }

#if TESS_LZFSE_BIT_MANIPULATION_CLONES
    [[gnu::target("bmi,bmi2,lzcnt"), gnu::noinline]] void parseBmi(std::int64_t limit)
    {
        parseBody(limit);
    }
    [[gnu::target("bmi,bmi2,lzcnt"), gnu::noinline]] void encodeBlockBmi(std::vector<std::uint8_t>& dst)
    {
        encodeBlockBody(dst);
    }
#endif

    [[gnu::always_inline]] void parseBody(std::int64_t limit)
    {
        const std::int64_t end = dataEnd();
        std::int64_t p = parsePos;
        while (p < limit && p + kMinMatch <= end) {
            Match m = scan(p, limit, end);
            if (m.length == 0) {
                if (p - literalStart >= kLiteralBacklog)
                    pushLmd(kMaxLValue, 0, 0);
                continue;
            }
            // Lazy evaluation: a better match one byte later is worth a literal.
            while (m.length < kGoodLength && p + 1 + kMinMatch <= end) {
                const Match next = searchAndInsert(p + 1, end);
                if (next.length == 0 || score(next) <= score(m))
                    break;
                ++p;
                m = next;
            }
            // A match found in the middle of a repeat reaches back over the literals before it.
            std::int64_t start = p;
            while (start > literalStart && start - m.distance > base && m.length < kMaxMValue &&
                   *at(start - 1) == *at(start - 1 - m.distance)) {
                --start;
                ++m.length;
            }
            auto l = static_cast<std::uint32_t>(start - literalStart);
            while (l > kMaxLValue) {
                pushLmd(kMaxLValue, 0, 0);
                l -= kMaxLValue;
            }
            pushLmd(l, m.length, m.distance);
            lastDistance = m.distance;
            misses = 0;
            const std::int64_t matchEnd = start + m.length;
            // The search resumes at the match's end: its bucket is fetched while the match is indexed.
            if (matchEnd + kMinMatch <= end)
                __builtin_prefetch(&table[hashOf(read32(at(matchEnd)))]);
            if (m.length <= kIndexWholeMatch) {
                insertRange(p + 1, matchEnd, end);
            } else {
                insertRange(p + 1, p + 1 + kIndexMatchEdge, end);
                insertNext = std::max(insertNext, matchEnd - kIndexMatchEdge);
                insertRange(matchEnd - kIndexMatchEdge, matchEnd, end);
            }
            p = matchEnd;
        }
        parsePos = std::max(p, parsePos);
    }

    [[gnu::always_inline]] void pushLmd(std::uint32_t l, std::uint32_t m, std::uint32_t d)
    {
        if (lmds.size() >= kBlockMatches || literalCount + l > kBlockLiterals)
            flushBlock();
        // Most runs are short: one fixed 16-byte copy (the literal buffer has room past its limit)
        // costs less than a call that works the length out.
        if (l <= 16 && literalStart + 16 <= dataEnd())
            std::memcpy(literals.data() + literalCount, at(literalStart), 16);
        else
            std::memcpy(literals.data() + literalCount, at(literalStart), l);
        literalCount += l;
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
        literalCount = 0;
        lmds.clear();
        blockStart = blockEnd;
    }

    [[gnu::always_inline]] void encodeBlockBody(std::vector<std::uint8_t>& dst)
    {
        while (literalCount % 4 != 0)
            literals[literalCount++] = 0;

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

        const auto& lTable = lSymbols().symbol;
        const auto& mTable = mSymbols().symbol;
        std::array<std::uint32_t, kLSymbols> lCount{};
        std::array<std::uint32_t, kMSymbols> mCount{};
        std::array<std::uint32_t, kDSymbols> dCount{};
        // Four histograms side by side, so that runs of one byte do not wait on one counter.
        std::array<std::array<std::uint32_t, kLiteralSymbols>, 4> partialCounts{};
        for (std::size_t i = 0; i < lmds.size(); ++i) {
            ++lCount[lTable[lmds[i].l]];
            ++mCount[mTable[lmds[i].m]];
            ++dCount[static_cast<std::size_t>(fastDSymbol(distances[i]))];
        }
        for (std::size_t i = 0; i < literalCount; i += 4)
            for (std::size_t j = 0; j < 4; ++j)
                ++partialCounts[j][literals[i + j]];
        std::array<std::uint32_t, kLiteralSymbols> literalCounts{};
        for (std::size_t b = 0; b < kLiteralSymbols; ++b)
            literalCounts[b] =
                partialCounts[0][b] + partialCounts[1][b] + partialCounts[2][b] + partialCounts[3][b];

        BlockHeader h;
        fse::normalizeFrequencies(kLStates, lCount, h.lFreq);
        fse::normalizeFrequencies(kMStates, mCount, h.mFreq);
        fse::normalizeFrequencies(kDStates, dCount, h.dFreq);
        fse::normalizeFrequencies(kLiteralStates, literalCounts, h.literalFreq);
        std::array<fse::EncoderEntry, kLSymbols> lEnc;
        std::array<fse::EncoderEntry, kMSymbols> mEnc;
        std::array<fse::EncoderEntry, kDSymbols> dEnc;
        std::array<fse::EncoderEntry, kLiteralSymbols> literalEnc;
        fse::buildEncoderTable(kLStates, h.lFreq, lEnc);
        fse::buildEncoderTable(kMStates, h.mFreq, mEnc);
        fse::buildEncoderTable(kDStates, h.dFreq, dEnc);
        fse::buildEncoderTable(kLiteralStates, h.literalFreq, literalEnc);
        updatePrices(h, lCount);

        // Both payloads are written last symbol first, so that the decoder, reading backwards, meets
        // them in order. Four literal streams are interleaved. A literal takes at most 10 bits and a
        // match at most 54 (state and extra bits of L, M and D).
        literalPayload.resize(literalCount * 10 / 8 + fse::BitWriter::kSlack + 8);
        {
            fse::BitWriter writer(literalPayload.data());
            // The four states live in registers, not in an array that every store of the writer could
            // alias.
            int s0 = 0;
            int s1 = 0;
            int s2 = 0;
            int s3 = 0;
            const std::uint8_t* const text = literals.data();
            for (std::size_t i = literalCount; i > 0;) {
                i -= 4;
                fse::encodeSymbol(s3, literalEnc[text[i + 3]], writer);
                fse::encodeSymbol(s2, literalEnc[text[i + 2]], writer);
                fse::encodeSymbol(s1, literalEnc[text[i + 1]], writer);
                fse::encodeSymbol(s0, literalEnc[text[i]], writer);
                writer.flush();
            }
            h.literalBits = writer.finish();
            literalPayload.resize(writer.size());
            h.literalState = {static_cast<std::uint16_t>(s0), static_cast<std::uint16_t>(s1),
                              static_cast<std::uint16_t>(s2), static_cast<std::uint16_t>(s3)};
        }
        lmdPayload.resize(lmds.size() * 54 / 8 + fse::BitWriter::kSlack + 8);
        {
            fse::BitWriter writer(lmdPayload.data());
            int l = 0;
            int m = 0;
            int d = 0;
            for (std::size_t i = lmds.size(); i-- > 0;) {
                const std::uint32_t dv = distances[i];
                const auto ds = static_cast<std::size_t>(fastDSymbol(dv));
                writer.push(kDExtraBits[ds], dv - static_cast<std::uint32_t>(kDBaseValue[ds]));
                fse::encodeSymbol(d, dEnc[ds], writer);
                const std::uint32_t mv = lmds[i].m;
                const std::size_t ms = mTable[mv];
                writer.push(kMExtraBits[ms], mv - static_cast<std::uint32_t>(kMBaseValue[ms]));
                fse::encodeSymbol(m, mEnc[ms], writer);
                const std::uint32_t lv = lmds[i].l;
                const std::size_t ls = lTable[lv];
                writer.push(kLExtraBits[ls], lv - static_cast<std::uint32_t>(kLBaseValue[ls]));
                fse::encodeSymbol(l, lEnc[ls], writer);
                writer.flush();
            }
            h.lmdBits = writer.finish();
            lmdPayload.resize(writer.size());
            h.lState = static_cast<std::uint16_t>(l);
            h.mState = static_cast<std::uint16_t>(m);
            h.dState = static_cast<std::uint16_t>(d);
        }

        h.rawBytes = static_cast<std::uint32_t>(blockEnd - blockStart);
        h.literalCount = static_cast<std::uint32_t>(literalCount);
        h.matchCount = static_cast<std::uint32_t>(lmds.size());
        h.literalPayloadBytes = static_cast<std::uint32_t>(literalPayload.size());
        h.lmdPayloadBytes = static_cast<std::uint32_t>(lmdPayload.size());
        h.payloadBytes = h.literalPayloadBytes + h.lmdPayloadBytes;
        writeV2Header(h, dst);
        dst.insert(dst.end(), literalPayload.begin(), literalPayload.end());
        dst.insert(dst.end(), lmdPayload.begin(), lmdPayload.end());
    }

    // Prices for the next block's choice of four-byte matches, from the tables of the block just coded.
    void updatePrices(const BlockHeader& h, const std::array<std::uint32_t, kLSymbols>& lCount)
    {
        const auto& eighths = eighthBits();
        // A symbol the block did not use is priced as if it had a frequency below one state.
        auto price = [&](int statesLog2, std::uint16_t f) {
            return static_cast<int>(8 * statesLog2) - (f == 0 ? -8 : eighths[f]);
        };
        for (std::size_t c = 0; c < kLiteralSymbols; ++c)
            literalPrice[c] = static_cast<std::uint16_t>(price(10, h.literalFreq[c]));
        std::uint64_t runs = 0;
        std::uint64_t lTotal = 0;
        for (std::size_t s = 0; s < kLSymbols; ++s) {
            runs += lCount[s];
            lTotal += std::uint64_t{lCount[s]} *
                      static_cast<std::uint64_t>(price(6, h.lFreq[s]) + 8 * kLExtraBits[s]);
        }
        // The match splits a literal run in two: one more L symbol and its extra bits, of the block's mean
        // price (long runs, as in Base64 text, cost several extra bits each).
        const int base = static_cast<int>(runs != 0 ? lTotal / runs : 48) + price(6, h.mFreq[kMinMatch]) -
                         kShortMatchAllowance;
        for (std::size_t s = 0; s < kDSymbols; ++s)
            shortMatchPrice[s] =
                static_cast<std::uint16_t>(std::max(0, base + price(8, h.dFreq[s]) + 8 * kDExtraBits[s]));
        priced = true;
    }

    void compact()
    {
        std::int64_t keep = std::min({parsePos - kMaxDistance - 1, literalStart, insertNext});
        if (parsePos - blockStart <= kMaxRawBlockSpan + kRawSpanSlack)
            keep = std::min(keep, blockStart);
        if (keep - base < kCompactSlack)
            return;
        if (!borrowed) {
            window.erase(window.begin(), window.begin() + (keep - base));
            base = keep;
            windowChanged();
        } else {
            first += keep - base;
            base = keep;
        }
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

    // The most bytes the stream can still grow by from here, once all of its input is in the window:
    // every byte from the open block on ends in some block, and a block is never written larger than
    // its bytes stored as they are plus that form's header (see flushBlock), as long as it covers at
    // most kMaxRawBlockSpan bytes that are all still in the window. A block that is not the last covers
    // more than kBlockLiterals - kMaxLValue bytes (its literals filled up, or kBlockMatches runs of at
    // least kMinMatch bytes each), so counting one for every 16 KiB, and two more, counts enough headers.
    // Nothing when that does not hold.
    std::optional<std::uint64_t> remainingGrowthBound() const
    {
        if (base != 0 || dataEnd() > kMaxRawBlockSpan)
            return std::nullopt;
        const auto rest = static_cast<std::uint64_t>(dataEnd() - blockStart);
        return rest + kUncompressedHeaderSize * (rest / 16384 + 2) + 4;
    }

    // Whether the stream of the whole window (all of the input) comes to at most `bound` bytes: parsed
    // a stretch at a time, it stops as soon as the blocks written so far exceed the bound, or the worst
    // the rest could add still fits. The parse in stretches is the parse in one go (a parse carries its
    // state over and never looks past the window's end), so the answer is that of the whole stream.
    bool encodesWithin(std::uint64_t bound)
    {
        if (end - base < static_cast<std::int64_t>(kLzvnThreshold)) {
            encodeSmall();
            return out.size() <= bound;
        }
        constexpr std::int64_t kStretch = 8192;
        const std::int64_t end = dataEnd();
        while (parsePos < end) {
            parse(std::min(parsePos + kStretch, end));
            if (parsePos < end && parsePos + static_cast<std::int64_t>(kMinMatch) > end)
                break; // too few bytes left for a match: finish takes them as literals
            // The end-of-stream marker follows whatever was written.
            if (out.size() + 4 > bound)
                return false;
            if (const auto growth = remainingGrowthBound(); growth && out.size() + *growth <= bound) {
                stoppedEarly = true;
                return true;
            }
        }
        finish();
        return out.size() <= bound;
    }

    void encodeSmall()
    {
        const std::span<const std::uint8_t> input = visible();
        const auto n = static_cast<std::uint32_t>(input.size());
        if (n >= kMinLzvnInput) {
            const std::vector<std::uint8_t> payload = lzvn::encode(input);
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
        out.insert(out.end(), input.begin(), input.end());
        append32(out, kEndOfStreamMagic);
    }

    void startLzfse()
    {
        lzfse = true;
        literals.resize(kLiteralsPerBlock + 8);
        table = ZeroedArray<Bucket>(std::size_t{1} << kHashBits);
        cursors = ZeroedArray<Cursor>(std::size_t{1} << kHashBits);
    }

    // The whole stream of `input`, read where it lies, as `step` makes it when it is given all of the
    // input at once: the window is filled up to its capacity and parsed and compacted on the same
    // bounds, so every choice is the same; only the bytes are not copied. Nothing once the stream
    // would be longer than `bound`.
    bool encodeWhole(std::span<const std::uint8_t> input, std::uint64_t bound)
    {
        first = input.data();
        borrowed = true;
        const auto size = static_cast<std::int64_t>(input.size());
        // Room for the longest stream wanted, whose pages are only touched as it is written: it never
        // moves as it grows.
        out.reserve(
            static_cast<std::size_t>(std::min<std::uint64_t>(bound, input.size() + input.size() / 8 + 64)));
        // The end-of-stream marker follows whatever was written.
        const auto fits = [&] { return out.size() + 4 <= bound; };
        for (;;) {
            end = std::min(size, base + static_cast<std::int64_t>(kWindowCapacity));
            totalIn = static_cast<std::uint64_t>(end);
            const bool inputDone = end == size;
            if (!lzfse && totalIn >= kLzvnThreshold)
                startLzfse();
            if (!lzfse) {
                encodeSmall();
                return out.size() <= bound;
            }
            if (inputDone)
                break;
            if (end - parsePos < kLookahead + kParseChunk)
                return false; // never: a full window leaves more than that to parse
            parse(end - kLookahead);
            compact();
            if (!fits())
                return false;
        }
        // As `finish`, with the rest parsed a stretch at a time (a parse carries its state over, so
        // this is the parse in one go) to stop once the blocks written are too long already.
        constexpr std::int64_t kStretch = std::int64_t{1} << 16;
        while (parsePos < end && parsePos + static_cast<std::int64_t>(kMinMatch) <= end) {
            parse(std::min(parsePos + kStretch, end));
            if (!fits())
                return false;
        }
        finish();
        return out.size() <= bound;
    }
};

LzfseTrial::LzfseTrial(std::span<const std::uint8_t> sample, std::uint64_t bound)
    : state_(std::make_unique<LzfseEncoder::Impl>())
{
    LzfseEncoder::Impl& s = *state_;
    s.first = sample.data();
    s.borrowed = true;
    s.end = static_cast<std::int64_t>(sample.size());
    s.totalIn = sample.size();
    if (sample.size() >= kLzvnThreshold)
        s.startLzfse();
    fits_ = s.encodesWithin(bound);
}

LzfseTrial::~LzfseTrial() = default;
LzfseTrial::LzfseTrial(LzfseTrial&&) noexcept = default;
LzfseTrial& LzfseTrial::operator=(LzfseTrial&&) noexcept = default;

std::optional<std::vector<std::uint8_t>> LzfseTrial::encodeWithin(std::span<const std::uint8_t> input,
                                                                  std::size_t sharedPrefix,
                                                                  std::uint64_t bound,
                                                                  std::vector<std::uint8_t> into)
{
    // Every choice of the parse up to a position reads no further than a longest match (and the one
    // a byte later) past it; a parse that stopped that far inside the shared bytes is the input's own.
    constexpr auto kReadAhead = static_cast<std::int64_t>(kMaxMValue) + 64;
    const std::unique_ptr<LzfseEncoder::Impl> s = std::move(state_);
    const auto shared = static_cast<std::int64_t>(std::min(sharedPrefix, input.size()));
    if (s && s->stoppedEarly && s->base == 0 && s->parsePos + kReadAhead <= shared &&
        s->parsePos + kReadAhead <= s->end) {
        s->stoppedEarly = false;
        // What the test wrote goes first; the stream goes on after it.
        into.assign(s->out.begin(), s->out.end());
        s->out = std::move(into);
        if (!s->encodeWhole(input, bound))
            return std::nullopt;
        return std::move(s->out);
    }
    return lzfseEncodeWithin(input, bound, std::move(into));
}

std::optional<std::vector<std::uint8_t>>
lzfseEncodeWithin(std::span<const std::uint8_t> input, std::uint64_t bound, std::vector<std::uint8_t> into)
{
    LzfseEncoder::Impl s;
    into.clear();
    s.out = std::move(into);
    if (!s.encodeWhole(input, bound))
        return std::nullopt;
    return std::move(s.out);
}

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
        s.windowChanged();
        consumed += take;
        s.totalIn += take;
        const bool inputDone = finalInput && consumed == input.size();

        if (!s.lzfse && s.totalIn >= kLzvnThreshold)
            s.startLzfse();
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
