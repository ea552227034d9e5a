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
// processor time on compressible files. Payload buffers of 64 KiB and more now go back to a pool of
// their own, but smaller blocks still pass through the arenas' tops (the compressor's tables and
// growing output, payloads under the pool's size, request bodies on their way to the socket): a
// compressible backup took a third more page faults and 2-4% more processor time with 4 MiB here,
// half more and 4-9% more with 1 MiB. The room kept here is not what sets a million-file backup's
// highest point: its package loop sat 4 and 8 MiB lower, its peak did not. Two arenas keep at most
// twice this.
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
