#include "platform/compression/Lzvn.h"

#include <algorithm>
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

constexpr int kHashBits = 14;
constexpr std::uint32_t kMinMatch = 4;
constexpr int kMaxChain = 32;
constexpr std::size_t kMaxDistance = 65535;

std::uint32_t read32(const std::uint8_t* p)
{
    std::uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}

std::uint32_t hashOf(std::uint32_t v)
{
    return (v * 2654435761u) >> (32 - kHashBits);
}

class Writer {
public:
    explicit Writer(std::vector<std::uint8_t>& out) : out_(out) {}

    void literalRuns(const std::uint8_t* p, std::size_t count)
    {
        while (count > 15) {
            const std::size_t run = std::min<std::size_t>(count, 271);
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

    // `count` literals at `p`, then a match of `length` (at least 3) at `distance`.
    void match(const std::uint8_t* p, std::size_t count, std::size_t length, std::size_t distance,
               std::size_t previous)
    {
        // Up to three literals ride in the match opcode; longer runs go first on their own.
        if (count > 3) {
            literalRuns(p, count);
            p += count;
            count = 0;
        }
        const auto l = static_cast<std::uint32_t>(count);
        // The opcodes that carry literals leave less room for the length.
        std::size_t head = std::min<std::size_t>(length, 10 - 2 * l);
        std::size_t rest = length - head;
        const auto h = static_cast<std::uint32_t>(head - 3);
        if (distance == previous) {
            if (l == 0)
                out_.push_back(static_cast<std::uint8_t>(0xf0 + head));
            else
                out_.push_back(static_cast<std::uint8_t>((l << 6) | (h << 3) | 6));
        } else if (distance < 1536) {
            out_.push_back(static_cast<std::uint8_t>((l << 6) | (h << 3) | (distance >> 8)));
            out_.push_back(static_cast<std::uint8_t>(distance));
        } else if (distance >= (1u << 14) || rest == 0 || length > 34) {
            out_.push_back(static_cast<std::uint8_t>((l << 6) | (h << 3) | 7));
            out_.push_back(static_cast<std::uint8_t>(distance));
            out_.push_back(static_cast<std::uint8_t>(distance >> 8));
        } else {
            // Medium distance carries the whole length (up to 34).
            const auto m = static_cast<std::uint32_t>(length - 3);
            rest = 0;
            out_.push_back(static_cast<std::uint8_t>(0xa0 | (l << 3) | (m >> 2)));
            const std::uint32_t word = static_cast<std::uint32_t>(distance << 2) | (m & 3);
            out_.push_back(static_cast<std::uint8_t>(word));
            out_.push_back(static_cast<std::uint8_t>(word >> 8));
        }
        out_.insert(out_.end(), p, p + count);
        while (rest > 15) {
            const std::size_t run = std::min<std::size_t>(rest, 271);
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

struct Found {
    std::size_t length = 0;
    std::size_t distance = 0;
};

} // namespace

std::vector<std::uint8_t> encode(std::span<const std::uint8_t> input)
{
    std::vector<std::uint8_t> out;
    out.reserve(input.size() + input.size() / 16 + 16);
    Writer writer(out);
    const std::uint8_t* data = input.data();
    const std::size_t n = input.size();

    std::vector<std::int32_t> head(std::size_t{1} << kHashBits, -1);
    std::vector<std::int32_t> chain(n, -1);
    std::size_t inserted = 0;
    auto insertUpTo = [&](std::size_t end) {
        for (; inserted < end && inserted + 4 <= n; ++inserted) {
            const std::uint32_t h = hashOf(read32(data + inserted));
            chain[inserted] = head[h];
            head[h] = static_cast<std::int32_t>(inserted);
        }
    };
    auto find = [&](std::size_t p) {
        Found best;
        if (p + kMinMatch > n)
            return best;
        insertUpTo(p);
        const std::uint32_t v = read32(data + p);
        std::int32_t candidate = head[hashOf(v)];
        for (int depth = 0; candidate >= 0 && depth < kMaxChain; ++depth) {
            const auto c = static_cast<std::size_t>(candidate);
            const std::size_t distance = p - c;
            if (distance > kMaxDistance)
                break;
            if (read32(data + c) == v) {
                std::size_t length = 4;
                while (p + length < n && data[c + length] == data[p + length])
                    ++length;
                if (length > best.length)
                    best = {length, distance};
            }
            candidate = chain[c];
        }
        return best;
    };

    std::size_t previous = 0;
    std::size_t literalStart = 0;
    std::size_t p = 0;
    while (p < n) {
        Found m = find(p);
        if (m.length < kMinMatch) {
            ++p;
            continue;
        }
        // Look one byte ahead: a clearly longer match there is worth one more literal.
        while (p + 1 < n) {
            const Found next = find(p + 1);
            if (next.length <= m.length + 1)
                break;
            ++p;
            m = next;
        }
        writer.match(data + literalStart, p - literalStart, m.length, m.distance, previous);
        previous = m.distance;
        p += m.length;
        literalStart = p;
    }
    writer.literalRuns(data + literalStart, n - literalStart);
    writer.endOfStream();
    return out;
}

} // namespace tess::compression::lzvn
