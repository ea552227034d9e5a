#pragma once

#include <sched.h>

#include <initializer_list>

namespace tess::test {

// The set of exactly these processors.
inline cpu_set_t processorSetOf(std::initializer_list<int> list)
{
    cpu_set_t set;
    CPU_ZERO(&set);
    for (const int cpu : list)
        CPU_SET(cpu, &set);
    return set;
}

// Up to `count` of `from`'s processors, the one the calling thread runs on first when it is among them
// (so that narrowing does not move the thread), then the lowest others.
inline cpu_set_t fewProcessorsOf(const cpu_set_t& from, int count)
{
    cpu_set_t few;
    CPU_ZERO(&few);
    const int current = ::sched_getcpu();
    if (current >= 0 && CPU_ISSET(current, &from))
        CPU_SET(current, &few);
    for (int cpu = 0; cpu < CPU_SETSIZE && CPU_COUNT(&few) < count; ++cpu)
        if (CPU_ISSET(cpu, &from))
            CPU_SET(cpu, &few);
    return few;
}

// The processors the calling thread may run on now.
inline cpu_set_t processorsOfThisThread()
{
    cpu_set_t set;
    CPU_ZERO(&set);
    ::sched_getaffinity(0, sizeof set, &set);
    return set;
}

// Holds the calling thread to `processors` for its life, then gives back what the thread had.
class HeldOnProcessors {
public:
    explicit HeldOnProcessors(const cpu_set_t& processors)
        : before_(processorsOfThisThread()),
          held_(::sched_setaffinity(0, sizeof processors, &processors) == 0)
    {
    }
    ~HeldOnProcessors() { ::sched_setaffinity(0, sizeof before_, &before_); }
    HeldOnProcessors(const HeldOnProcessors&) = delete;
    HeldOnProcessors& operator=(const HeldOnProcessors&) = delete;
    bool held() const { return held_; }

private:
    cpu_set_t before_;
    bool held_ = false;
};

} // namespace tess::test
