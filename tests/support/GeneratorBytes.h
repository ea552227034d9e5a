#pragma once

#include <cstdint>
#include <random>
#include <span>

namespace tess::test {

// Fills `bytes` in order with one draw of `generator` each, its low eight bits: the bytes of the plain
// loop `for (auto& b : bytes) b = static_cast<char>(generator());`. Tests that make MiB of such bytes
// spent most of their set-up in that loop in a sanitizer build, unoptimised; this source is compiled
// optimised there (see tests/CMakeLists.txt).
void fillWithGeneratorDraws(std::span<char> bytes, std::mt19937& generator);
void fillWithGeneratorDraws(std::span<std::uint8_t> bytes, std::mt19937& generator);

} // namespace tess::test
