#include "platform/base/ProcessMemory.h"

#include <malloc.h>

namespace tess {

namespace {

// Blocks from this size on are mapped on their own (the allocator's initial value, held fixed).
constexpr int kMappedBlockBytes = 256 * 1024;
constexpr int kArenas = 2;
// Free memory an arena keeps at its top when it gives pages back, and adds beyond a request when it
// grows. The allocator's own 128 KiB made every prepared file give its codec's and reader's smaller
// blocks back and fault them in again, pages cleared, for the next file: a fifth of a backup's
// processor time on compressible files. Two arenas keep at most twice this.
constexpr int kArenaTopPadBytes = 16 * 1024 * 1024;

} // namespace

void configureProcessAllocator()
{
    // Setting the threshold also stops the allocator from moving it (and the trim threshold) later.
    ::mallopt(M_MMAP_THRESHOLD, kMappedBlockBytes);
    ::mallopt(M_ARENA_MAX, kArenas);
    ::mallopt(M_TOP_PAD, kArenaTopPadBytes);
}

} // namespace tess
