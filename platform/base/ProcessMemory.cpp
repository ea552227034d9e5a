#include "platform/base/ProcessMemory.h"

#include <malloc.h>

#include <algorithm>
#include <cstdlib>
#include <string_view>

#include <unistd.h>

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
// Freed blocks of up to 1 KiB a thread keeps of each size before they go back to its arena. With the
// allocator's seven, a small file's upload (its request and answer texts, coroutine frames, timers)
// freed more of a size than fit, the rest went through the arena's shared bins, and each larger
// request then sorted them all again: a fifth of the upload loop's main thread was in the allocator.
// With 256 a full backup of 100,000 small files without its pauses took 8 % less wall time and 5 % less
// of the engine's processor time (medians of five alternating runs), for 10-20 MiB more at its peak;
// a tree of larger files was unchanged. 2,000 saved little more and held 40 MiB more.
constexpr std::string_view kThreadCacheTunable = "glibc.malloc.tcache_count=256";
constexpr std::string_view kThreadCacheTunableName = "glibc.malloc.tcache_count=";
constexpr const char* kTunablesVariable = "GLIBC_TUNABLES";

} // namespace

std::optional<std::string> allocatorTunablesToStartWith(const char* current)
{
    const std::string_view text = current ? std::string_view(current) : std::string_view();
    // Settings are separated by colons; one that chooses the depth already, in any place, stands.
    std::size_t start = 0;
    while (start <= text.size()) {
        const auto end = std::min(text.find(':', start), text.size());
        if (text.substr(start, end - start).starts_with(kThreadCacheTunableName))
            return std::nullopt;
        start = end + 1;
    }
    if (text.empty())
        return std::string(kThreadCacheTunable);
    return std::string(text) + ":" + std::string(kThreadCacheTunable);
}

void configureProcessAllocator(char** argv)
{
    const char* current = std::getenv(kTunablesVariable);
    if (argv && argv[0]) {
        if (const auto tunables = allocatorTunablesToStartWith(current)) {
            // The started process finds the setting and goes on; one that cannot be started keeps this
            // process's allocator as it is, and the environment as it was.
            const std::optional<std::string> previous =
                current ? std::optional<std::string>(current) : std::nullopt;
            if (::setenv(kTunablesVariable, tunables->c_str(), 1) == 0) {
                ::execv("/proc/self/exe", argv);
                if (previous)
                    ::setenv(kTunablesVariable, previous->c_str(), 1);
                else
                    ::unsetenv(kTunablesVariable);
            }
        }
    }
    // Setting the threshold also stops the allocator from moving it (and the trim threshold) later.
    ::mallopt(M_MMAP_THRESHOLD, kMappedBlockBytes);
    ::mallopt(M_ARENA_MAX, kArenas);
    ::mallopt(M_TOP_PAD, kArenaTopPadBytes);
}

} // namespace tess
