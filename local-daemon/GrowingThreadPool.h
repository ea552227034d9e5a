#pragma once

#include <httplib.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace tess::localdaemon {

// The HTTP server's workers: a thread per connection being served, started as connections arrive (up to
// `maxThreads`, after which connections wait their turn), so that clients that are slow to send never
// hold every worker while others wait. A worker that finds nothing to do for `idleLimit` ends, so that a
// burst of connections does not leave its threads (and their stacks) behind for the process's life.
class GrowingThreadPool final : public httplib::TaskQueue {
public:
    // `started` runs on the accepting thread as a connection is handed over and returns a token that
    // `finished` gets once the connection has been served.
    GrowingThreadPool(std::size_t maxThreads, std::chrono::milliseconds idleLimit,
                      std::function<int()> started, std::function<void(int)> finished);
    ~GrowingThreadPool() override;
    GrowingThreadPool(const GrowingThreadPool&) = delete;
    GrowingThreadPool& operator=(const GrowingThreadPool&) = delete;

    void enqueue(std::function<void()> job) override;
    // Runs every queued job, then ends the threads.
    void shutdown() override;

private:
    void work();

    const std::size_t maxThreads_;
    const std::chrono::milliseconds idleLimit_;
    std::function<int()> started_;
    std::function<void(int)> finished_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::function<void()>> jobs_;
    std::map<std::thread::id, std::thread> threads_;
    // Threads that ended by themselves, joined by the next call that holds the lock.
    std::vector<std::thread> ended_;
    std::size_t idle_ = 0;
    bool stopping_ = false;
};

} // namespace tess::localdaemon
