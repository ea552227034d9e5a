#include "platform/base/SerialExchangePlacement.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include <dirent.h>
#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace tess {

std::optional<int> SerialExchangePlacement::beforeWait(int peerProcessor, bool alone,
                                                       const cpu_set_t& allowed)
{
    lastHeld_ = false;
    lastAlone_ = alone;
    // A peer that moves is not chased: each move costs the follower a migration of its own.
    const bool peerMoved = peerProcessor != lastPeer_;
    lastPeer_ = peerProcessor;
    if (pausedFor_ > 0) {
        ++pausedWaits_;
        // The pause's last wait: its delay so far tells what the scheduler's own choice cost.
        wantsFreeLook_ = --pausedFor_ == 0;
    } else if (!alone || peerMoved) {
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
    return wantsFreeLook_ || (lastHeld_ && (!delayAtLook_ || heldWaits_ >= kLookEvery));
}

void SerialExchangePlacement::runDelayIs(std::chrono::nanoseconds total)
{
    if (wantsFreeLook_) {
        wantsFreeLook_ = false;
        if (pausedWaits_ > 0)
            delayRunningFree_ = (total - delayAtPause_) / pausedWaits_;
        return;
    }
    const auto busy = [this](std::chrono::nanoseconds held) {
        // Worse than the pace's own wait, and worse than where the scheduler put the thread itself
        // when it last ran free (on a machine loaded throughout, every processor has other work).
        return held > kBusyDelay && (!delayRunningFree_ || held > *delayRunningFree_);
    };
    if (delayAtLook_ && heldWaits_ > 0 && busy((total - *delayAtLook_) / heldWaits_)) {
        pausedFor_ = kBusyPause;
        pausedWaits_ = 0;
        delayAtPause_ = total;
        steady_ = 0;
        delayAtLook_.reset();
    } else {
        delayAtLook_ = total;
    }
    heldWaits_ = 0;
}

std::chrono::microseconds SerialExchangeLookout::beforeWait(bool alone)
{
    alone_ = alone;
    looked_ = false;
    if (!enough_ || !alone) {
        steady_ = 0;
        return std::chrono::microseconds{0};
    }
    if (restFor_ > 0) {
        --restFor_;
        return std::chrono::microseconds{0};
    }
    if (steady_ < kSteadyWaits)
        return std::chrono::microseconds{0};
    looked_ = true;
    return kLookFor;
}

void SerialExchangeLookout::afterWait(std::chrono::nanoseconds waited, bool whileLooking)
{
    steady_ =
        alone_ && waited <= SerialExchangePlacement::kShortWait ? std::min(steady_ + 1, kSteadyWaits) : 0;
    if (!looked_)
        return;
    if (whileLooking) {
        misses_ = 0;
        nextRest_ = kFirstRestWaits;
    } else if (++misses_ >= kMissesBeforeRest) {
        misses_ = 0;
        restFor_ = nextRest_;
        nextRest_ = std::min(2 * nextRest_, kRestWaits);
    }
}

int callingThreadProcessorCount()
{
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    if (::sched_getaffinity(0, sizeof allowed, &allowed) != 0)
        return 1;
    return std::max(1, CPU_COUNT(&allowed));
}

namespace {

cpu_set_t oneProcessor(int processor)
{
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(processor, &one);
    return one;
}

// The calling thread's hold: the processor and the processors it had before, while it is held.
struct CallingThreadHold {
    int heldOn = -1;
    const cpu_set_t* allowed = nullptr;
};
thread_local CallingThreadHold callingThreadHold;

// What a thread started by a held thread takes back at its first work (see
// takeProcessorsBackIfStartedHeld): the processors the latest held thread had before its hold (one
// thread holds in the program, the main thread; the daemon's held threads have the process's), and
// every processor a thread was held to.
struct StartedHeld {
    std::atomic<bool> anyHeld{false};
    std::mutex mutex;
    cpu_set_t allowed;
    cpu_set_t heldOn;
    StartedHeld()
    {
        CPU_ZERO(&allowed);
        CPU_ZERO(&heldOn);
    }
};

StartedHeld& startedHeld()
{
    static auto* held = new StartedHeld();
    return *held;
}

void noteHold(int processor, const cpu_set_t& allowed)
{
    StartedHeld& held = startedHeld();
    std::lock_guard lock(held.mutex);
    held.allowed = allowed;
    CPU_SET(processor, &held.heldOn);
    held.anyHeld.store(true, std::memory_order_release);
}

bool heldThere(const cpu_set_t& mask, int processor)
{
    return CPU_COUNT(&mask) == 1 && CPU_ISSET(processor, &mask);
}

} // namespace

WaitPlacement::WaitPlacement()
{
    CPU_ZERO(&allowed_);
    // Without the run delay a busy processor cannot be told apart: the thread then is never held.
    known_ = ::sched_getaffinity(0, sizeof allowed_, &allowed_) == 0 && threadRunDelay().has_value();
}

WaitPlacement::~WaitPlacement()
{
    release();
}

void WaitPlacement::beforeWait(int peerProcessor, bool alone)
{
    if (!known_)
        return;
    const std::optional<int> processor = rule_.beforeWait(peerProcessor, alone, allowed_);
    if (!processor) {
        release();
        return;
    }
    if (*processor == heldOn_)
        return;
    const cpu_set_t one = oneProcessor(*processor);
    // Noted before the thread is held, so that whatever it starts from here on finds it.
    noteHold(*processor, allowed_);
    if (::sched_setaffinity(0, sizeof one, &one) == 0) {
        heldOn_ = *processor;
        callingThreadHold = {heldOn_, &allowed_};
    } else {
        release();
    }
}

void WaitPlacement::afterWait(std::chrono::nanoseconds waited)
{
    rule_.afterWait(waited);
    if (rule_.wantsRunDelay()) {
        if (const auto delay = threadRunDelay())
            rule_.runDelayIs(*delay);
    }
    if (!rule_.keepsHold())
        release();
}

void WaitPlacement::release()
{
    if (heldOn_ < 0)
        return;
    callingThreadHold = {};
    cpu_set_t now;
    CPU_ZERO(&now);
    // Someone else set the thread's processors while it was held (a user's taskset): theirs stay.
    if (::sched_getaffinity(0, sizeof now, &now) != 0 || heldThere(now, heldOn_))
        ::sched_setaffinity(0, sizeof allowed_, &allowed_);
    heldOn_ = -1;
}

ThreadStartOutsideHold::ThreadStartOutsideHold()
{
    const CallingThreadHold hold = callingThreadHold;
    if (hold.heldOn < 0 || hold.allowed == nullptr)
        return;
    if (::sched_setaffinity(0, sizeof *hold.allowed, hold.allowed) == 0)
        heldOn_ = hold.heldOn;
}

ThreadStartOutsideHold::~ThreadStartOutsideHold()
{
    if (heldOn_ < 0)
        return;
    const cpu_set_t one = oneProcessor(heldOn_);
    ::sched_setaffinity(0, sizeof one, &one);
}

void takeProcessorsBackIfStartedHeld()
{
    thread_local bool looked = false;
    if (looked)
        return;
    looked = true;
    StartedHeld& held = startedHeld();
    if (!held.anyHeld.load(std::memory_order_acquire))
        return;
    cpu_set_t mine;
    CPU_ZERO(&mine);
    if (::sched_getaffinity(0, sizeof mine, &mine) != 0 || CPU_COUNT(&mine) != 1)
        return;
    std::lock_guard lock(held.mutex);
    cpu_set_t both;
    CPU_AND(&both, &mine, &held.heldOn);
    if (CPU_COUNT(&both) == 1 && CPU_COUNT(&held.allowed) > 1)
        ::sched_setaffinity(0, sizeof held.allowed, &held.allowed);
}

int releaseThreadsStartedHeld(int heldOn)
{
    if (heldOn < 0)
        return 0;
    cpu_set_t allowed;
    {
        StartedHeld& held = startedHeld();
        std::lock_guard lock(held.mutex);
        allowed = held.allowed;
    }
    if (CPU_COUNT(&allowed) <= 1)
        return 0;
    DIR* tasks = ::opendir("/proc/self/task");
    if (tasks == nullptr)
        return 0;
    const auto self = static_cast<pid_t>(::syscall(SYS_gettid));
    int released = 0;
    while (const dirent* entry = ::readdir(tasks)) {
        char* end = nullptr;
        const long tid = std::strtol(entry->d_name, &end, 10);
        if (end == entry->d_name || *end != '\0' || tid <= 0 || tid == self)
            continue;
        cpu_set_t mask;
        CPU_ZERO(&mask);
        if (::sched_getaffinity(static_cast<pid_t>(tid), sizeof mask, &mask) == 0 &&
            heldThere(mask, heldOn) &&
            ::sched_setaffinity(static_cast<pid_t>(tid), sizeof allowed, &allowed) == 0)
            ++released;
    }
    ::closedir(tasks);
    return released;
}

namespace {

// The first line of a small /proc file, up to `size` - 1 bytes; 0 when it cannot be read.
ssize_t readSmallFile(const char* path, char* text, std::size_t size)
{
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return 0;
    ssize_t n = 0;
    do
        n = ::read(fd, text, size - 1);
    while (n < 0 && errno == EINTR);
    ::close(fd);
    if (n <= 0)
        return 0;
    text[n] = '\0';
    return n;
}

} // namespace

int processThreadCount()
{
    char text[1024];
    if (readSmallFile("/proc/self/stat", text, sizeof text) == 0)
        return -1;
    // The fields after the command's closing parenthesis start with the state (field 3); the thread
    // count is field 20.
    const char* field = std::strrchr(text, ')');
    if (field == nullptr)
        return -1;
    ++field;
    for (int index = 2; index < 20 && field != nullptr; ++index)
        field = std::strchr(field + 1, ' ');
    if (field == nullptr)
        return -1;
    char* end = nullptr;
    const long count = std::strtol(field + 1, &end, 10);
    return end == field + 1 ? -1 : static_cast<int>(count);
}

namespace {

// The calling thread's /proc/thread-self/schedstat, opened at its first look and read again from its
// start at each later one: one system call a look instead of the open, the read and the close (the
// path's walk through /proc costs more than the read).
class ThreadSchedStat {
public:
    ThreadSchedStat() : fd_(::open("/proc/thread-self/schedstat", O_RDONLY | O_CLOEXEC)) {}
    ~ThreadSchedStat()
    {
        if (fd_ >= 0)
            ::close(fd_);
    }
    ThreadSchedStat(const ThreadSchedStat&) = delete;
    ThreadSchedStat& operator=(const ThreadSchedStat&) = delete;

    // The file's first line, up to `size` - 1 bytes; 0 when it cannot be read.
    ssize_t read(char* text, std::size_t size) const
    {
        if (fd_ < 0)
            return 0;
        ssize_t n = 0;
        do
            n = ::pread(fd_, text, size - 1, 0);
        while (n < 0 && errno == EINTR);
        if (n <= 0)
            return 0;
        text[n] = '\0';
        return n;
    }

private:
    int fd_;
};

} // namespace

std::optional<std::chrono::nanoseconds> WaitPlacement::threadRunDelay()
{
    // "<time on the processor> <time waiting for it> <slices>", in nanoseconds.
    thread_local const ThreadSchedStat schedStat;
    char text[128];
    if (schedStat.read(text, sizeof text) == 0)
        return std::nullopt;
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
