#pragma once

// The mixed input the LZFSE codec is measured on beside zlib: 64 MiB built from files of this machine
// in four classes of a quarter each (text, source code, JSON and binaries), taken in an order fixed by
// a seeded shuffle and interleaved in 1 MiB slices, so that every run on one machine measures the same
// bytes.

#include <cstdint>
#include <string>
#include <vector>

namespace tess::compression::bench {

struct MixedInput {
    std::vector<std::uint8_t> bytes;
    // One line per class: its name, how many files it took and from where.
    std::string description;
};

// Throws std::runtime_error when the machine does not hold enough of some class.
MixedInput buildMixedInput(std::size_t size = std::size_t{64} << 20);

} // namespace tess::compression::bench
