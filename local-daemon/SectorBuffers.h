#pragma once

// Sector-sized byte buffers for uploads and downloads. A fresh 4 MiB buffer costs a mapping and a page
// fault per page on its first write, which shows on every large transfer; released buffers are kept
// for the next one (while transfers run, as many as they held at once; a few once none does, so an
// idle daemon holds little: the rest keep their mappings, but their pages go back to the kernel
// whenever it needs them).
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>

namespace tess::localdaemon {

using SectorBytes = std::shared_ptr<std::uint8_t[]>;

// Sector buffers start on a page, so that sector files can be written past the page cache.
inline constexpr std::size_t kSectorBufferAlignment = 4096;

// A buffer of kSectorSize bytes with undefined contents; returned for reuse when the last owner lets go.
SectorBytes takeSectorBuffer();
// How many given-back buffers wait for reuse: as many as transfers held at once (within a bound) while
// any buffer is out, a few once none is.
std::size_t keptSectorBufferCount();
// How many given-back buffers rest, their pages free for the kernel to take: those past the few kept
// once no buffer was out, up to as many as transfers held at once. They are handed out after the kept
// ones, before any fresh buffer.
std::size_t restingSectorBufferCount();

// Bounds how many buffers one transfer holds at once: taking one waits while `limit` are out, so a fast
// sender cannot run ahead of the slowest stage of the pipeline without bound.
class SectorBufferBudget : public std::enable_shared_from_this<SectorBufferBudget> {
public:
    explicit SectorBufferBudget(std::size_t limit) : limit_(limit) {}
    SectorBytes take();
    // A buffer only when one is within the limit now; none (an empty pointer) otherwise.
    SectorBytes tryTake();
    // How many of the budget's buffers are out.
    std::size_t outCount();

private:
    // A buffer for a place already counted in out_, given back to the budget when released.
    SectorBytes handOut();

    std::mutex mutex_;
    std::condition_variable released_;
    std::size_t limit_;
    std::size_t out_ = 0;
};

} // namespace tess::localdaemon
