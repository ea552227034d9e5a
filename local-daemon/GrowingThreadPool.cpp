#include "local-daemon/GrowingThreadPool.h"

namespace tess::localdaemon {

GrowingThreadPool::GrowingThreadPool(std::size_t maxThreads, std::chrono::milliseconds idleLimit,
                                     std::function<int()> started, std::function<void(int)> finished)
    : maxThreads_(maxThreads == 0 ? 1 : maxThreads), idleLimit_(idleLimit), started_(std::move(started)),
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
    std::vector<std::thread> ended;
    {
        std::lock_guard guard(mutex_);
        ended.swap(ended_);
        jobs_.push_back([this, token, job = std::move(job)] {
            job();
            if (finished_)
                finished_(token);
        });
        // Idle threads that have not woken yet may already be spoken for by earlier jobs.
        if (jobs_.size() > idle_ && threads_.size() < maxThreads_ && !stopping_) {
            std::thread thread([this] { work(); });
            const auto id = thread.get_id();
            threads_.emplace(id, std::move(thread));
        } else {
            wake_.notify_one();
        }
    }
    for (auto& thread : ended)
        thread.join();
}

void GrowingThreadPool::shutdown()
{
    std::vector<std::thread> threads;
    {
        std::lock_guard guard(mutex_);
        stopping_ = true;
        for (auto& [id, thread] : threads_)
            threads.push_back(std::move(thread));
        threads_.clear();
        for (auto& thread : ended_)
            threads.push_back(std::move(thread));
        ended_.clear();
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
        const bool woken = wake_.wait_for(lock, idleLimit_, [this] { return stopping_ || !jobs_.empty(); });
        --idle_;
        if (!woken && !stopping_) {
            // Idle too long: the thread leaves. It joins the threads that left before it, and is joined
            // by the next one to leave (or by a new connection, or the shutdown), so that at most one
            // ended thread waits to be joined at any time.
            if (auto it = threads_.find(std::this_thread::get_id()); it != threads_.end()) {
                std::vector<std::thread> earlier;
                earlier.swap(ended_);
                ended_.push_back(std::move(it->second));
                threads_.erase(it);
                lock.unlock();
                for (auto& thread : earlier)
                    thread.join();
                return;
            }
            continue;
        }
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
