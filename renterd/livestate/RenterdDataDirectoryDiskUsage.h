#pragma once

#include <cstdint>
#include <filesystem>

namespace tess {

// The space the daemon's data directory takes on disk: the allocated size of every regular file below
// it (symbolic links are neither followed nor counted). An entry that cannot be read counts nothing; a
// directory that cannot be listed at all gives 0. Blocking: one pass over the tree, run off the main
// thread.
std::uint64_t dataDirectoryAllocatedBytes(const std::filesystem::path& directory);

} // namespace tess
