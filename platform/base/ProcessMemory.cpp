#include "platform/base/ProcessMemory.h"

#include <malloc.h>

namespace tess {

namespace {

// Blocks from this size on are mapped on their own (the allocator's initial value, held fixed).
constexpr int kMappedBlockBytes = 256 * 1024;
constexpr int kArenas = 2;

} // namespace

void configureProcessAllocator()
{
    // Setting the threshold also stops the allocator from moving it (and the trim threshold) later.
    ::mallopt(M_MMAP_THRESHOLD, kMappedBlockBytes);
    ::mallopt(M_ARENA_MAX, kArenas);
}

} // namespace tess
