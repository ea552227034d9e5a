/*
 * Gives the store tests a temporary directory and whole-file byte reads and writes under one
 * namespace, forwarding to the shared helpers in tess::test.
 */
#pragma once

#include "tests/support/FileContents.h"
#include "tests/support/TemporaryDirectory.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

namespace tess::testing {

using tess::test::TemporaryDirectory;

inline std::vector<std::uint8_t> readFile(const std::filesystem::path& path)
{
    return test::readFileBytes(path);
}

inline void writeFile(const std::filesystem::path& path, const std::vector<std::uint8_t>& bytes)
{
    test::writeFileBytes(path, bytes);
}

} // namespace tess::testing
