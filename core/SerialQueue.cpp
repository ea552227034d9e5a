#include "core/SerialQueue.h"

#include "platform/base/SerialExchangePlacement.h"

#include <pthread.h>

namespace tess {

SerialQueue::SerialQueue(std::string label) : label_(std::move(label))
{
    thread_ = startThreadOutsideHold([this] { run(); });
    // Thread names are limited to 15 bytes; the tail of a reverse-DNS label says the most.
    auto name = label_.size() > 15 ? label_.substr(label_.size() - 15) : label_;
    ::pthread_setname_np(thread_.native_handle(), name.c_str());
}

SerialQueue::~SerialQueue()
{
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_one();
    thread_.join();
}

void SerialQueue::async(std::function<void()> work)
{
    {
        std::lock_guard lock(mutex_);
        pending_.push_back(std::move(work));
    }
    wake_.notify_one();
}

void SerialQueue::lingerUnlessWorkWaits(std::chrono::steady_clock::duration longest)
{
    std::unique_lock lock(mutex_);
    wake_.wait_for(lock, longest, [this] { return stopping_ || !pending_.empty(); });
}

void SerialQueue::run()
{
    for (;;) {
        std::function<void()> work;
        {
            std::unique_lock lock(mutex_);
            wake_.wait(lock, [this] { return stopping_ || !pending_.empty(); });
            if (pending_.empty())
                return;
            work = std::move(pending_.front());
            pending_.pop_front();
        }
        try {
            work();
        } catch (...) {
            // Work handed over without waiting has no one to report to; it keeps its own failures.
        }
    }
}

} // namespace tess
