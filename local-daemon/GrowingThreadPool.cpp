#include "local-daemon/GrowingThreadPool.h"

namespace tess::localdaemon {

GrowingThreadPool::GrowingThreadPool(std::size_t maxThreads, std::function<int()> started,
                                     std::function<void(int)> finished)
    : maxThreads_(maxThreads == 0 ? 1 : maxThreads), started_(std::move(started)),
      finished_(std::move(finished))
{
}

GrowingThreadPool::~GrowingThreadPool()
{
    shutdown();
}

void GrowingThreadPool::enqueue(std::function<void()> job)
{
    const int token = started_ ? started_() : -1;
    std::lock_guard guard(mutex_);
    jobs_.push_back([this, token, job = std::move(job)] {
        job();
        if (finished_)
            finished_(token);
    });
    // Idle threads that have not woken yet may already be spoken for by earlier jobs.
    if (jobs_.size() > idle_ && threads_.size() < maxThreads_ && !stopping_)
        threads_.emplace_back([this] { work(); });
    else
        wake_.notify_one();
}

void GrowingThreadPool::shutdown()
{
    std::vector<std::thread> threads;
    {
        std::lock_guard guard(mutex_);
        stopping_ = true;
        threads.swap(threads_);
    }
    wake_.notify_all();
    for (auto& thread : threads)
        thread.join();
}

void GrowingThreadPool::work()
{
    std::unique_lock lock(mutex_);
    for (;;) {
        ++idle_;
        wake_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
        --idle_;
        if (jobs_.empty())
            return;
        auto job = std::move(jobs_.front());
        jobs_.pop_front();
        lock.unlock();
        job();
        lock.lock();
    }
}

} // namespace tess::localdaemon
