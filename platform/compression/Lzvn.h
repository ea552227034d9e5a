#pragma once

// LZVN, the byte-oriented coder that LZFSE streams use for small inputs. Internal to the LZFSE codec.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace tess::compression::lzvn {

// One decoded opcode: `literals` bytes follow the opcode bytes, then `match` bytes are copied from
// `distance` bytes back (the previous distance when `previousDistance` is set).
struct Instruction {
    enum class Kind { copy, nop, endOfStream, invalid };
    Kind kind = Kind::invalid;
    std::uint32_t opcodeBytes = 1;
    std::uint32_t literals = 0;
    std::uint32_t match = 0;
    std::uint32_t distance = 0;
    bool previousDistance = false;
    bool operator==(const Instruction&) const = default;
};

// The end-of-stream opcode and its seven zero bytes.
inline constexpr std::uint32_t kEndOfStreamBytes = 8;
// The most bytes one instruction writes (a long literal run or a long match continuation).
inline constexpr std::uint32_t kMaxInstructionOutput = 271;

// Reads the opcode at the front of `bytes`; nothing when `bytes` is too short to hold the opcode
// itself (its literals are not needed to decode it). Inline: the decoder reads one for every few
// bytes it writes.
[[gnu::always_inline]] inline std::optional<Instruction> parseInstruction(std::span<const std::uint8_t> bytes)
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

// The LZVN payload of `input` (end-of-stream opcode included).
std::vector<std::uint8_t> encode(std::span<const std::uint8_t> input);

} // namespace tess::compression::lzvn
