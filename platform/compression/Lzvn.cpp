#include "platform/compression/Lzvn.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>

namespace tess::compression::lzvn {

namespace {

// The encoder takes matches one by one, each the one that saves the most opcode and literal bytes
// among the nearest few whose first three bytes hash alike (and the previous distance), unless the next
// position offers one that saves more. A shortest path over every match at every position made streams
// 3-10 % smaller than this, and took 1 ms for 4 KiB: this coder serves the small texts the program
// stores by the hundred (records, sealed files, manifests of few files), where that cost showed.
constexpr int kHashBits = 12;
constexpr std::uint32_t kMinMatch = 3;
constexpr int kMaxCandidates = 8;
// A match this long is taken at once, without looking for a better one a byte later.
constexpr std::uint32_t kGoodLength = 32;
// Matches up to this length are priced from a table.
constexpr std::uint32_t kEveryLengthUpTo = 64;
constexpr std::size_t kMaxDistance = 65535;
constexpr std::uint32_t kMaxLongRun = 271;
constexpr std::uint32_t kUnreachable = 0xffffffff;

std::uint32_t hashOf(const std::uint8_t* p)
{
    const std::uint32_t v =
        p[0] | static_cast<std::uint32_t>(p[1]) << 8 | static_cast<std::uint32_t>(p[2]) << 16;
    return (v * 2654435761u) >> (32 - kHashBits);
}

// Opcode bytes for a run of `count` literals or a continuation of `count` match bytes: pieces of up to
// 271 in two bytes, and the last piece in one byte when it is under 16.
std::uint32_t runOverhead(std::uint32_t count)
{
    // Nearly every run the parse prices fits one opcode: no division for those.
    if (count < kMaxLongRun)
        return count == 0 ? 0 : count < 16 ? 1 : 2;
    const std::uint32_t rest = count % kMaxLongRun;
    return 2 * (count / kMaxLongRun) + (rest == 0 ? 0 : rest < 16 ? 1 : 2);
}

// The opcodes that carry literals leave less room for the match length: 0-3 literals allow 10, 8, 6
// and 4 bytes of match (the other combinations are undefined opcodes).
std::uint32_t maxHead(std::uint32_t riding)
{
    return 10 - 2 * riding;
}

enum class Form { previous, small, medium, large };

struct Choice {
    std::uint32_t bytes = kUnreachable; // opcode bytes, literals not counted
    Form form = Form::large;
    std::uint32_t head = 0;
};

// The cheapest opcode form for a match of `length` at `distance` that carries `riding` literals.
Choice matchForm(std::uint32_t riding, std::uint32_t length, std::uint32_t distance, bool repeat)
{
    Choice best;
    auto consider = [&](Form form, std::uint32_t opcode, std::uint32_t head) {
        const std::uint32_t bytes = opcode + runOverhead(length - head);
        if (bytes < best.bytes)
            best = {bytes, form, head};
    };
    if (repeat) {
        if (riding == 0)
            consider(Form::previous, 0, 0);
        else if (length >= 3)
            consider(Form::previous, 1, std::min(length, maxHead(riding)));
        return best;
    }
    if (length < 3)
        return best;
    if (distance < 1536)
        consider(Form::small, 2, std::min(length, maxHead(riding)));
    if (distance < (1u << 14))
        consider(Form::medium, 3, std::min<std::uint32_t>(length, 34));
    consider(Form::large, 3, std::min(length, maxHead(riding)));
    return best;
}

// The bytes of `pending` literals and a match after them, with the best number of them riding in the
// match opcode.
struct Priced {
    std::uint32_t bytes = kUnreachable;
    std::uint32_t riding = 0;
    Choice form;
};

Priced priceMatch(std::uint32_t pending, std::uint32_t length, std::uint32_t distance, bool repeat)
{
    Priced best;
    for (std::uint32_t r = 0; r <= std::min<std::uint32_t>(pending, 3); ++r) {
        const Choice c = matchForm(r, length, distance, repeat);
        if (c.bytes == kUnreachable)
            continue;
        const std::uint32_t bytes = pending + runOverhead(pending - r) + c.bytes;
        if (bytes < best.bytes)
            best = {bytes, r, c};
    }
    return best;
}

enum DistanceClass : std::size_t { repeatClass, smallClass, mediumClass, largeClass, kDistanceClasses };

// The opcode bytes of matchForm for match lengths up to kEveryLengthUpTo, by number of riding literals
// and distance class (the only things of a distance the forms look at): the parse prices every
// candidate it finds, which made matchForm its inner loop. A form
// that does not exist costs kNone, more than the price of any input this coder takes (LZFSE hands it
// less than 4 KiB), so that a sum with it never wins a comparison.
struct FormBytes {
    static constexpr std::uint32_t kNone = 1u << 30;
    std::array<std::array<std::array<std::uint32_t, 4>, kEveryLengthUpTo + 1>, kDistanceClasses> bytes{};
    // The forms themselves, as matchForm gives them, for writing the match taken.
    std::array<std::array<std::array<Choice, 4>, kEveryLengthUpTo + 1>, kDistanceClasses> choices{};
};

const FormBytes& formBytes()
{
    static const FormBytes table = [] {
        FormBytes t;
        constexpr std::array<std::uint32_t, kDistanceClasses> distanceOf = {0, 0, 1536, 1u << 14};
        for (std::size_t c = 0; c < kDistanceClasses; ++c)
            for (std::uint32_t r = 0; r < 4; ++r)
                for (std::uint32_t m = 0; m <= kEveryLengthUpTo; ++m) {
                    const Choice choice = matchForm(r, m, distanceOf[c], c == repeatClass);
                    t.bytes[c][m][r] = choice.bytes == kUnreachable ? FormBytes::kNone : choice.bytes;
                    t.choices[c][m][r] = choice;
                }
        return t;
    }();
    return table;
}

DistanceClass distanceClass(std::uint32_t distance, bool repeat)
{
    if (repeat)
        return repeatClass;
    return distance < 1536 ? smallClass : distance < (1u << 14) ? mediumClass : largeClass;
}

// priceMatch from the tables for lengths they hold: the same choice, without working out every form
// of every number of riding literals again for each match written.
Priced priceMatchFrom(const FormBytes& forms, std::uint32_t pending, std::uint32_t length,
                      std::uint32_t distance, bool repeat)
{
    if (length > kEveryLengthUpTo)
        return priceMatch(pending, length, distance, repeat);
    const auto& choices = forms.choices[distanceClass(distance, repeat)][length];
    Priced best;
    for (std::uint32_t r = 0; r <= std::min<std::uint32_t>(pending, 3); ++r) {
        const Choice& c = choices[r];
        if (c.bytes == kUnreachable)
            continue;
        const std::uint32_t bytes = pending + runOverhead(pending - r) + c.bytes;
        if (bytes < best.bytes)
            best = {bytes, r, c};
    }
    return best;
}

// priceMatch's bytes alone, for `pending` literals fixed and lengths that vary: the literal runs' price
// for each number of riding literals is worked out once.
class MatchPrices {
public:
    // Numbers of riding literals beyond those pending cost kNone too: all four are compared.
    MatchPrices(const FormBytes& forms, std::uint32_t pending) : forms_(forms), pending_(pending)
    {
        for (std::uint32_t r = 0; r < 4; ++r)
            lead_[r] = r <= pending ? pending + runOverhead(pending - r) : FormBytes::kNone;
    }

    std::uint32_t bytes(std::uint32_t length, std::uint32_t distance, bool repeat) const
    {
        if (length > kEveryLengthUpTo)
            return priceMatch(pending_, length, distance, repeat).bytes;
        const auto& form = forms_.bytes[distanceClass(distance, repeat)][length];
        const std::uint32_t best = std::min(std::min(lead_[0] + form[0], lead_[1] + form[1]),
                                            std::min(lead_[2] + form[2], lead_[3] + form[3]));
        return best >= FormBytes::kNone ? kUnreachable : best;
    }

private:
    const FormBytes& forms_;
    std::uint32_t pending_;
    std::array<std::uint32_t, 4> lead_{};
};

class Writer {
public:
    explicit Writer(std::vector<std::uint8_t>& out) : out_(out) {}

    void literalRuns(const std::uint8_t* p, std::size_t count)
    {
        while (count > 15) {
            const std::size_t run = std::min<std::size_t>(count, kMaxLongRun);
            out_.push_back(0xe0);
            out_.push_back(static_cast<std::uint8_t>(run - 16));
            out_.insert(out_.end(), p, p + run);
            p += run;
            count -= run;
        }
        if (count > 0) {
            out_.push_back(static_cast<std::uint8_t>(0xe0 + count));
            out_.insert(out_.end(), p, p + count);
        }
    }

    // `pending` literals at `p`, then a match of `length` at `distance`, in the form `priceMatch` chose.
    void match(const std::uint8_t* p, std::uint32_t pending, std::uint32_t length, std::uint32_t distance,
               const Priced& how)
    {
        const std::uint32_t r = how.riding;
        literalRuns(p, pending - r);
        p += pending - r;
        const std::uint32_t head = how.form.head;
        const auto h = static_cast<std::uint32_t>(head >= 3 ? head - 3 : 0);
        switch (how.form.form) {
        case Form::previous:
            if (r > 0)
                out_.push_back(static_cast<std::uint8_t>((r << 6) | (h << 3) | 6));
            break;
        case Form::small:
            out_.push_back(static_cast<std::uint8_t>((r << 6) | (h << 3) | (distance >> 8)));
            out_.push_back(static_cast<std::uint8_t>(distance));
            break;
        case Form::medium: {
            out_.push_back(static_cast<std::uint8_t>(0xa0 | (r << 3) | (h >> 2)));
            const std::uint32_t word = (distance << 2) | (h & 3);
            out_.push_back(static_cast<std::uint8_t>(word));
            out_.push_back(static_cast<std::uint8_t>(word >> 8));
            break;
        }
        case Form::large:
            out_.push_back(static_cast<std::uint8_t>((r << 6) | (h << 3) | 7));
            out_.push_back(static_cast<std::uint8_t>(distance));
            out_.push_back(static_cast<std::uint8_t>(distance >> 8));
            break;
        }
        out_.insert(out_.end(), p, p + r);
        std::uint32_t rest = length - head;
        while (rest > 15) {
            const std::uint32_t run = std::min(rest, kMaxLongRun);
            out_.push_back(0xf0);
            out_.push_back(static_cast<std::uint8_t>(run - 16));
            rest -= run;
        }
        if (rest > 0)
            out_.push_back(static_cast<std::uint8_t>(0xf0 + rest));
    }

    void endOfStream()
    {
        out_.push_back(0x06);
        out_.insert(out_.end(), kEndOfStreamBytes - 1, 0);
    }

private:
    std::vector<std::uint8_t>& out_;
};

std::uint32_t lengthAt(const std::uint8_t* a, const std::uint8_t* b, std::size_t limit)
{
    std::size_t n = 0;
    while (n + 8 <= limit) {
        std::uint64_t x;
        std::uint64_t y;
        std::memcpy(&x, a + n, 8);
        std::memcpy(&y, b + n, 8);
        if (x != y) {
            if constexpr (std::endian::native == std::endian::little)
                return static_cast<std::uint32_t>(n + (std::countr_zero(x ^ y) >> 3));
            break;
        }
        n += 8;
    }
    while (n < limit && a[n] == b[n])
        ++n;
    return static_cast<std::uint32_t>(n);
}

} // namespace

std::vector<std::uint8_t> encode(std::span<const std::uint8_t> input)
{
    std::vector<std::uint8_t> out;
    out.reserve(input.size() + input.size() / 16 + 16);
    Writer writer(out);
    const std::uint8_t* data = input.data();
    const std::size_t n = input.size();

    // Positions plus one by hash of their first three bytes, and for each position the one before it
    // with the same hash: a few kilobytes, set up in far less time than the input takes to parse.
    std::array<std::uint32_t, std::size_t{1} << kHashBits> head{};
    std::vector<std::uint32_t> chain(n);
    std::size_t indexed = 0;
    auto indexUpTo = [&](std::size_t to) {
        for (; indexed < to && indexed + kMinMatch <= n; ++indexed) {
            const std::uint32_t h = hashOf(data + indexed);
            chain[indexed] = head[h];
            head[h] = static_cast<std::uint32_t>(indexed) + 1;
        }
    };

    std::size_t literalStart = 0;
    std::uint32_t previous = 0;
    // What a match saves against sending its bytes as literals too, with `pending` literals before it.
    const FormBytes& forms = formBytes();
    auto gain = [&](const MatchPrices& prices, std::uint32_t pending, std::uint32_t length,
                    std::uint32_t distance, bool repeat) {
        const std::uint32_t bytes = prices.bytes(length, distance, repeat);
        if (bytes == kUnreachable)
            return std::int32_t{-1};
        const std::uint32_t literals = pending + length;
        return static_cast<std::int32_t>(literals + runOverhead(literals)) - static_cast<std::int32_t>(bytes);
    };
    // The match at `i` that saves the most (the nearest of those that save as much), or none.
    struct Found {
        std::uint32_t length = 0;
        std::uint32_t distance = 0;
        std::int32_t gain = 0;
    };
    auto bestAt = [&](std::size_t i) {
        Found best;
        if (i + kMinMatch > n)
            return best;
        const std::size_t limit = n - i;
        const auto pending = static_cast<std::uint32_t>(i - literalStart);
        const MatchPrices prices(forms, pending);
        if (previous != 0 && previous <= i) {
            const std::uint32_t length = lengthAt(data + i - previous, data + i, limit);
            if (length >= kMinMatch) {
                const std::int32_t g = gain(prices, pending, length, previous, true);
                if (g > best.gain)
                    best = {length, previous, g};
            }
        }
        indexUpTo(i);
        int depth = 0;
        for (std::uint32_t c = head[hashOf(data + i)]; c != 0 && depth < kMaxCandidates;
             c = chain[c - 1], ++depth) {
            const std::size_t distance = i - (c - 1);
            if (distance > kMaxDistance)
                break;
            const std::uint8_t* candidate = data + (c - 1);
            if (best.length != 0 && (best.length >= limit || candidate[best.length] != data[i + best.length]))
                continue;
            const std::uint32_t length = lengthAt(candidate, data + i, limit);
            // A nearer candidate of the same length costs no more.
            if (length < kMinMatch || length <= best.length)
                continue;
            const std::int32_t g = gain(prices, pending, length, static_cast<std::uint32_t>(distance), false);
            if (g > best.gain)
                best = {length, static_cast<std::uint32_t>(distance), g};
        }
        return best;
    };

    for (std::size_t i = 0; i + kMinMatch <= n;) {
        Found here = bestAt(i);
        if (here.length == 0) {
            ++i;
            continue;
        }
        // A match one byte later that saves more than the byte it leaves behind is taken instead.
        while (here.length < kGoodLength) {
            const Found next = bestAt(i + 1);
            if (next.gain <= here.gain)
                break;
            here = next;
            ++i;
        }
        const auto pending = static_cast<std::uint32_t>(i - literalStart);
        const Priced how =
            priceMatchFrom(forms, pending, here.length, here.distance, here.distance == previous);
        writer.match(data + literalStart, pending, here.length, here.distance, how);
        previous = here.distance;
        i += here.length;
        literalStart = i;
    }
    writer.literalRuns(data + literalStart, n - literalStart);
    writer.endOfStream();
    return out;
}

} // namespace tess::compression::lzvn
