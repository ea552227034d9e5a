#include "platform/base/SerialExchangePlacement.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <unistd.h>

namespace tess {

std::optional<int> SerialExchangePlacement::beforeWait(int peerProcessor, bool alone,
                                                       const cpu_set_t& allowed)
{
    lastHeld_ = false;
    lastAlone_ = alone;
    if (pausedFor_ > 0) {
        --pausedFor_;
    } else if (!alone) {
        steady_ = 0;
    } else if (steady_ >= kSteadyWaits && peerProcessor >= 0 && peerProcessor < CPU_SETSIZE &&
               CPU_ISSET(peerProcessor, &allowed) && CPU_COUNT(&allowed) > 1) {
        lastHeld_ = true;
        ++heldWaits_;
        return peerProcessor;
    }
    // The delay is looked at over waits beside the peer only: one anywhere starts the count again.
    delayAtLook_.reset();
    heldWaits_ = 0;
    return std::nullopt;
}

void SerialExchangePlacement::afterWait(std::chrono::nanoseconds waited)
{
    steady_ = lastAlone_ && waited <= kShortWait ? std::min(steady_ + 1, kSteadyWaits) : 0;
}

bool SerialExchangePlacement::wantsRunDelay() const
{
    return lastHeld_ && (!delayAtLook_ || heldWaits_ >= kLookEvery);
}

void SerialExchangePlacement::runDelayIs(std::chrono::nanoseconds total)
{
    if (delayAtLook_ && heldWaits_ > 0 && (total - *delayAtLook_) / heldWaits_ > kBusyDelay) {
        pausedFor_ = kBusyPause;
        steady_ = 0;
        delayAtLook_.reset();
    } else {
        delayAtLook_ = total;
    }
    heldWaits_ = 0;
}

WaitPlacement::WaitPlacement()
{
    CPU_ZERO(&allowed_);
    // Without the run delay a busy processor cannot be told apart: the thread then always waits anywhere.
    known_ = ::sched_getaffinity(0, sizeof allowed_, &allowed_) == 0 && threadRunDelay().has_value();
}

void WaitPlacement::beforeWait(int peerProcessor, bool alone)
{
    if (!known_ || held_)
        return;
    const std::optional<int> processor = rule_.beforeWait(peerProcessor, alone, allowed_);
    if (!processor)
        return;
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(*processor, &one);
    held_ = ::sched_setaffinity(0, sizeof one, &one) == 0;
}

void WaitPlacement::afterWait(std::chrono::nanoseconds waited)
{
    release();
    rule_.afterWait(waited);
    if (rule_.wantsRunDelay()) {
        if (const auto delay = threadRunDelay())
            rule_.runDelayIs(*delay);
    }
}

void WaitPlacement::release()
{
    if (held_) {
        ::sched_setaffinity(0, sizeof allowed_, &allowed_);
        held_ = false;
    }
}

std::optional<std::chrono::nanoseconds> WaitPlacement::threadRunDelay()
{
    // "<time on the processor> <time waiting for it> <slices>", in nanoseconds.
    const int fd = ::open("/proc/thread-self/schedstat", O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return std::nullopt;
    char text[128];
    ssize_t n = 0;
    do
        n = ::read(fd, text, sizeof text - 1);
    while (n < 0 && errno == EINTR);
    ::close(fd);
    if (n <= 0)
        return std::nullopt;
    text[n] = '\0';
    char* end = nullptr;
    std::strtoull(text, &end, 10);
    if (end == text || *end != ' ')
        return std::nullopt;
    const char* waiting = end + 1;
    const unsigned long long delay = std::strtoull(waiting, &end, 10);
    if (end == waiting)
        return std::nullopt;
    return std::chrono::nanoseconds(static_cast<std::int64_t>(delay));
}

} // namespace tess
