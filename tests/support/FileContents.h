#pragma once

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

// Whole-file reads and writes for fixtures; a missing file reads as empty.
namespace tess::test {

namespace detail {
// Reads in blocks: a stream iterator's byte-at-a-time reads cost about a second for every 10 MiB in a
// sanitizer build, where the fixtures read back trees of hundreds of MiB.
template <class Bytes> Bytes readWholeFile(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    Bytes bytes;
    constexpr std::size_t kBlock = 1 << 16;
    while (in) {
        const auto used = bytes.size();
        bytes.resize(used + kBlock);
        in.read(reinterpret_cast<char*>(bytes.data()) + used, static_cast<std::streamsize>(kBlock));
        bytes.resize(used + static_cast<std::size_t>(in.gcount()));
    }
    return bytes;
}
} // namespace detail

inline std::vector<std::uint8_t> readFileBytes(const std::filesystem::path& path)
{
    return detail::readWholeFile<std::vector<std::uint8_t>>(path);
}

inline std::string readFileText(const std::filesystem::path& path)
{
    return detail::readWholeFile<std::string>(path);
}

// Creates missing parent folders first.
inline void writeFileBytes(const std::filesystem::path& path, std::string_view bytes)
{
    if (path.has_parent_path())
        std::filesystem::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

inline void writeFileBytes(const std::filesystem::path& path, const std::vector<std::uint8_t>& bytes)
{
    writeFileBytes(path, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

// Bytes in which a byte out of place, lost or repeated shows at every position; `seed` gives another
// sequence of the same kind.
inline std::string patternedBytes(std::size_t size, std::size_t seed = 0)
{
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i)
        bytes[i] = static_cast<char>((i * (131 + 2 * seed) + i / 7919 + seed) % 256);
    return bytes;
}

} // namespace tess::test
