#pragma once

#include <cstddef>
#include <cstdint>

#include <sys/types.h>

namespace tess {

// Reads or writes the whole of `size` bytes at `offset` of `fd`, going on after a short transfer or an
// interruption; false (with errno set) when it fails or the file ends first.
bool transferWholeAt(int fd, std::uint8_t* data, std::size_t size, off_t offset, bool writes);

} // namespace tess
