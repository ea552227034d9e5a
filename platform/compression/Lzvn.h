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
// itself (its literals are not needed to decode it).
std::optional<Instruction> parseInstruction(std::span<const std::uint8_t> bytes);

// The LZVN payload of `input` (end-of-stream opcode included).
std::vector<std::uint8_t> encode(std::span<const std::uint8_t> input);

} // namespace tess::compression::lzvn
