#include "platform/compression/Lzvn.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>

namespace tess::compression::lzvn {

std::optional<Instruction> parseInstruction(std::span<const std::uint8_t> bytes)
{
    if (bytes.empty())
        return std::nullopt;
    const std::uint32_t op = bytes[0];
    Instruction in;
    in.kind = Instruction::Kind::copy;
    auto need = [&](std::uint32_t n) {
        in.opcodeBytes = n;
        return bytes.size() >= n;
    };

    if (op >= 0xe0 && op <= 0xef) { // literal run
        if (op == 0xe0) {
            if (!need(2))
                return std::nullopt;
            in.literals = bytes[1] + 16u;
        } else {
            in.literals = op & 0xf;
        }
        return in;
    }
    if (op >= 0xf0) { // match continuation at the previous distance
        if (op == 0xf0) {
            if (!need(2))
                return std::nullopt;
            in.match = bytes[1] + 16u;
        } else {
            in.match = op & 0xf;
        }
        in.previousDistance = true;
        return in;
    }
    if (op >= 0xa0 && op <= 0xbf) { // medium distance
        if (!need(3))
            return std::nullopt;
        const std::uint32_t word = bytes[1] | static_cast<std::uint32_t>(bytes[2]) << 8;
        in.literals = (op >> 3) & 3;
        in.match = (((op & 7) << 2) | (word & 3)) + 3;
        in.distance = word >> 2;
        return in;
    }
    if ((op >= 0x70 && op <= 0x7f) || (op >= 0xd0 && op <= 0xdf)) {
        in.kind = Instruction::Kind::invalid;
        return in;
    }
    in.literals = op >> 6;
    in.match = ((op >> 3) & 7) + 3;
    switch (op & 7) {
    case 7: // large distance
        if (!need(3))
            return std::nullopt;
        in.distance = bytes[1] | static_cast<std::uint32_t>(bytes[2]) << 8;
        return in;
    case 6:
        if (in.literals == 0) {
            in.literals = 0;
            in.match = 0;
            if (op == 0x06) {
                in.kind = Instruction::Kind::endOfStream;
                if (!need(kEndOfStreamBytes))
                    return std::nullopt;
            } else if (op == 0x0e || op == 0x16) {
                in.kind = Instruction::Kind::nop;
            } else {
                in.kind = Instruction::Kind::invalid;
            }
            return in;
        }
        in.previousDistance = true;
        return in;
    default: // small distance
        if (!need(2))
            return std::nullopt;
        in.distance = ((op & 7) << 8) | bytes[1];
        return in;
    }
}

namespace {

// The encoder chooses its instructions by the least number of bytes over the whole input (a shortest
// path over the positions, with every match the finder offers at each position), not match by match.
constexpr int kHashBits = 14;
constexpr std::uint32_t kMinMatch = 3;
constexpr int kMaxCandidates = 64;
// Past this length only the longest match is tried, so that long runs stay cheap to parse.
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

// The opcode bytes of matchForm for every match length the parse tries one by one, by number of riding
// literals and distance class (the only things of a distance the forms look at): the parse prices
// dozens of lengths for every way of reaching a position, which makes matchForm its inner loop. A form
// that does not exist costs kNone, more than the price of any input this coder takes (LZFSE hands it
// less than 4 KiB), so that a sum with it never wins a comparison.
struct FormBytes {
    static constexpr std::uint32_t kNone = 1u << 30;
    std::array<std::array<std::array<std::uint32_t, 4>, kEveryLengthUpTo + 1>, kDistanceClasses> bytes{};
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

// A known way to reach a position: its price in bytes (pending literals counted as a run of their
// own), the literals pending there, the distance a previous-distance opcode would repeat, and the step
// that reached it (a literal, or a match of `length` at `distance`) from which way at the position it
// started from.
struct Node {
    std::uint32_t price = kUnreachable;
    std::uint32_t pending = 0;
    std::uint32_t previous = 0;
    std::uint32_t length = 0;
    std::uint32_t distance = 0;
    std::uint32_t from = 0;
};

// Each position keeps its cheapest ways with different previous distances: the cheapest way alone can
// throw away a distance that later repeats would have used for one byte each.
constexpr std::size_t kWaysPerPosition = 4;
using Ways = std::array<Node, kWaysPerPosition>;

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

    const FormBytes& forms = formBytes();
    std::vector<std::int32_t> head(std::size_t{1} << kHashBits, -1);
    std::vector<std::int32_t> chain(n, -1);
    std::vector<Ways> nodes(n + 1);
    nodes[0][0].price = 0;
    // The matches at one position: for each, the nearest distance that reaches its length.
    std::vector<std::pair<std::uint32_t, std::uint32_t>> found;

    auto relax = [&](std::size_t to, const Node& candidate) {
        Ways& ways = nodes[to];
        Node* slot = nullptr;
        for (Node& w : ways) {
            if (w.price != kUnreachable && w.previous == candidate.previous) {
                slot = &w;
                break;
            }
        }
        if (slot == nullptr) {
            slot = &ways[0];
            for (Node& w : ways)
                if (w.price > slot->price)
                    slot = &w;
        }
        if (candidate.price < slot->price)
            *slot = candidate;
    };

    auto index = [&](std::size_t i) {
        const std::uint32_t h = hashOf(data + i);
        chain[i] = head[h];
        head[h] = static_cast<std::int32_t>(i);
    };

    for (std::size_t i = 0; i < n; ++i) {
        const std::size_t limit = n - i;
        std::uint32_t longest = 0;
        // The matches the finder offers here, the same for every way of reaching this position.
        found.clear();
        if (i + kMinMatch <= n) {
            const std::uint32_t h = hashOf(data + i);
            int depth = 0;
            for (std::int32_t c = head[h]; c >= 0 && depth < kMaxCandidates;
                 c = chain[static_cast<std::size_t>(c)], ++depth) {
                const std::size_t distance = i - static_cast<std::size_t>(c);
                if (distance > kMaxDistance)
                    break;
                const std::uint32_t length = lengthAt(data + c, data + i, limit);
                if (length >= kMinMatch && length > longest) {
                    longest = length;
                    found.emplace_back(length, static_cast<std::uint32_t>(distance));
                    if (length == limit)
                        break;
                }
            }
            index(i);
        }

        for (std::uint32_t k = 0; k < kWaysPerPosition; ++k) {
            const Node here = nodes[i][k];
            if (here.price == kUnreachable)
                continue;
            // One more literal.
            relax(i + 1, {here.price - runOverhead(here.pending) + 1 + runOverhead(here.pending + 1),
                          here.pending + 1, here.previous, 0, 0, k});
            const std::uint32_t before = here.price - runOverhead(here.pending) - here.pending;
            const MatchPrices prices(forms, here.pending);
            auto tryLengths = [&](std::uint32_t first, std::uint32_t length, std::uint32_t distance,
                                  bool repeat) {
                auto one = [&](std::uint32_t m) {
                    const std::uint32_t bytes = prices.bytes(m, distance, repeat);
                    if (bytes != kUnreachable)
                        relax(i + m, {before + bytes, 0, distance, m, distance, k});
                };
                for (std::uint32_t m = first; m <= std::min(length, kEveryLengthUpTo); ++m)
                    one(m);
                if (length > kEveryLengthUpTo && length >= first)
                    one(length);
            };
            // The previous distance of this way, at every length it reaches.
            if (here.previous != 0 && here.previous <= i) {
                const std::uint32_t length = lengthAt(data + i - here.previous, data + i, limit);
                if (length > 0)
                    tryLengths(1, length, here.previous, true);
                longest = std::max(longest, length);
            }
            // Lengths up to each candidate's that the nearer ones did not reach.
            std::uint32_t from = kMinMatch;
            for (const auto& [length, distance] : found) {
                if (distance != here.previous)
                    tryLengths(from, length, distance, false);
                from = length + 1;
            }
        }
        // A very long match is taken as it is: the positions it covers are indexed but not parsed.
        if (longest > kEveryLengthUpTo) {
            for (std::size_t q = i + 1; q < i + longest && q + kMinMatch <= n; ++q)
                index(q);
            i += longest - 1;
        }
    }

    // Walk back from the cheapest way to the end, then write the steps in order.
    std::uint32_t way = 0;
    for (std::uint32_t k = 1; k < kWaysPerPosition; ++k)
        if (nodes[n][k].price < nodes[n][way].price)
            way = k;
    std::vector<std::pair<std::size_t, std::uint32_t>> matchEnds;
    for (std::size_t at = n; at > 0;) {
        const Node& node = nodes[at][way];
        if (node.length != 0)
            matchEnds.emplace_back(at, way);
        at -= node.length == 0 ? 1 : node.length;
        way = node.from;
    }
    std::size_t literalStart = 0;
    std::uint32_t previous = 0;
    for (auto it = matchEnds.rbegin(); it != matchEnds.rend(); ++it) {
        const Node& node = nodes[it->first][it->second];
        const std::size_t start = it->first - node.length;
        const auto pending = static_cast<std::uint32_t>(start - literalStart);
        const Priced how = priceMatch(pending, node.length, node.distance, node.distance == previous);
        writer.match(data + literalStart, pending, node.length, node.distance, how);
        previous = node.distance;
        literalStart = it->first;
    }
    writer.literalRuns(data + literalStart, n - literalStart);
    writer.endOfStream();
    return out;
}

} // namespace tess::compression::lzvn
