#include "platform/compression/Fse.h"

#include <bit>
#include <cmath>
#include <vector>

namespace tess::compression::fse {

namespace {

// The shift that puts a frequency f into [states, 2 * states) once shifted.
int shiftFor(int frequency, int states)
{
    return std::countl_zero(static_cast<std::uint32_t>(frequency)) -
           std::countl_zero(static_cast<std::uint32_t>(states));
}

template <typename Entry, typename Fill>
bool buildTable(int states, std::span<const std::uint16_t> frequencies, std::span<Entry> table, Fill fill)
{
    int used = 0;
    for (std::size_t symbol = 0; symbol < frequencies.size(); ++symbol) {
        const int f = frequencies[symbol];
        if (f == 0)
            continue;
        if (f > states - used)
            return false;
        const int k = shiftFor(f, states);
        // The first j0 states of the symbol read k bits, the rest k - 1; 0 < j0 <= f.
        const int j0 = ((2 * states) >> k) - f;
        Entry* const at = table.data() + used;
        for (int j = 0; j < j0; ++j)
            fill(at[j], symbol, k, ((f + j) << k) - states);
        for (int j = j0; j < f; ++j)
            fill(at[j], symbol, k - 1, (j - j0) << (k - 1));
        used += f;
    }
    // Only the states that no symbol owns are left invalid: every other one was just written whole.
    for (std::size_t i = static_cast<std::size_t>(used); i < table.size(); ++i)
        table[i] = Entry::invalid();
    return true;
}

} // namespace

bool buildDecoderTable(int states, std::span<const std::uint16_t> frequencies, std::span<DecoderEntry> table)
{
    return buildTable(states, frequencies, table,
                      [](DecoderEntry& e, std::size_t symbol, int bits, int delta) {
                          e = DecoderEntry{static_cast<std::int16_t>(delta), static_cast<std::uint8_t>(bits),
                                           static_cast<std::uint8_t>(symbol), (std::uint32_t{1} << bits) - 1};
                      });
}

bool buildValueDecoderTable(int states, std::span<const std::uint16_t> frequencies,
                            std::span<const std::uint8_t> extraBits, std::span<const std::int32_t> baseValues,
                            std::span<ValueDecoderEntry> table)
{
    // An entry's state fields are a byte each.
    if (states > 256)
        return false;
    return buildTable(states, frequencies, table,
                      [&](ValueDecoderEntry& e, std::size_t symbol, int bits, int delta) {
                          e = ValueDecoderEntry{static_cast<std::uint8_t>(bits + extraBits[symbol]),
                                                extraBits[symbol], static_cast<std::uint8_t>((1u << bits) - 1),
                                                static_cast<std::uint8_t>(delta), baseValues[symbol]};
                      });
}

void buildEncoderTable(int states, std::span<const std::uint16_t> frequencies, std::span<EncoderEntry> table)
{
    int offset = 0;
    for (std::size_t symbol = 0; symbol < frequencies.size(); ++symbol) {
        const int f = frequencies[symbol];
        EncoderEntry& e = table[symbol];
        e = EncoderEntry{};
        if (f == 0)
            continue;
        const int k = shiftFor(f, states);
        e.s0 = static_cast<std::int16_t>((f << k) - states);
        e.k = static_cast<std::int16_t>(k);
        e.delta[0] = static_cast<std::int16_t>(offset - f + (states >> k));
        e.delta[1] = static_cast<std::int16_t>(offset - f + (k > 0 ? (states >> (k - 1)) : 2 * states));
        offset += f;
    }
}

void normalizeFrequencies(int states, std::span<const std::uint32_t> counts,
                          std::span<std::uint16_t> frequencies)
{
    std::uint64_t total = 0;
    for (std::uint32_t c : counts)
        total += c;
    for (auto& f : frequencies)
        f = 0;
    if (total == 0)
        return;

    int assigned = 0;
    for (std::size_t i = 0; i < counts.size(); ++i) {
        if (counts[i] == 0)
            continue;
        // Round to nearest, but never below one state for a used symbol.
        const std::uint64_t scaled =
            (static_cast<std::uint64_t>(counts[i]) * states * 2 + total) / (2 * total);
        const int f = scaled == 0 ? 1 : static_cast<int>(scaled);
        frequencies[i] = static_cast<std::uint16_t>(f);
        assigned += f;
    }

    // Move single states to or from the symbol where that costs the fewest bits (count times the change
    // of log2 of its frequency), until the frequencies fill the states exactly. Only the symbol that
    // changed needs its price computed again.
    const bool shrinking = assigned > states;
    auto price = [&](std::size_t i) {
        const double f = frequencies[i];
        if (shrinking)
            return frequencies[i] <= 1 ? -1.0 : counts[i] * std::log2(f / (f - 1));
        return counts[i] * std::log2((f + 1) / f);
    };
    std::vector<double> prices(counts.size(), -1.0);
    for (std::size_t i = 0; i < counts.size(); ++i)
        if (counts[i] != 0)
            prices[i] = price(i);
    while (assigned != states) {
        std::size_t best = counts.size();
        for (std::size_t i = 0; i < counts.size(); ++i) {
            if (prices[i] < 0)
                continue;
            if (best == counts.size() || (shrinking ? prices[i] < prices[best] : prices[i] > prices[best]))
                best = i;
        }
        if (shrinking) {
            --frequencies[best];
            --assigned;
        } else {
            ++frequencies[best];
            ++assigned;
        }
        prices[best] = price(best);
    }
}

bool BackwardBitReader::init(std::span<const std::uint8_t> data, std::int32_t initialBits)
{
    lower_ = data.data();
    at_ = data.data() + data.size();
    if (initialBits < -7 || initialBits > 0)
        return false;
    // A full last byte starts with 7 bytes (56 bits); a padded one with 8 minus its padding.
    const std::size_t bytes = initialBits != 0 ? 8 : 7;
    if (data.size() < bytes)
        return false;
    at_ -= bytes;
    accum_ = 0;
    for (std::size_t i = 0; i < bytes; ++i)
        accum_ |= static_cast<std::uint64_t>(at_[i]) << (8 * i);
    bits_ = static_cast<int>(bytes * 8) + initialBits;
    // The padding bits above the stream must be zero, as the encoder leaves them.
    return (accum_ >> bits_) == 0;
}

} // namespace tess::compression::fse
