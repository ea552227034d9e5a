/*
 * Stores one generator draw per element, cut to its low byte, so for equal lengths both overloads
 * write the same bytes and advance the generator equally.
 */
#include "tests/support/GeneratorBytes.h"

namespace tess::test {

void fillWithGeneratorDraws(std::span<char> bytes, std::mt19937& generator)
{
    for (auto& byte : bytes)
        byte = static_cast<char>(generator() & 0xFF);
}

void fillWithGeneratorDraws(std::span<std::uint8_t> bytes, std::mt19937& generator)
{
    for (auto& byte : bytes)
        byte = static_cast<std::uint8_t>(generator() & 0xFF);
}

} // namespace tess::test
