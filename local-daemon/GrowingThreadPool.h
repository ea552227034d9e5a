#pragma once

#include <httplib.h>

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace tess::localdaemon {

// The HTTP server's workers: a thread per connection being served, started as connections arrive (up to
// `maxThreads`, after which connections wait their turn), so that clients that are slow to send never
// hold every worker while others wait.
class GrowingThreadPool final : public httplib::TaskQueue {
public:
    // `started` runs on the accepting thread as a connection is handed over and returns a token that
    // `finished` gets once the connection has been served.
    GrowingThreadPool(std::size_t maxThreads, std::function<int()> started,
                      std::function<void(int)> finished);
    ~GrowingThreadPool() override;
    GrowingThreadPool(const GrowingThreadPool&) = delete;
    GrowingThreadPool& operator=(const GrowingThreadPool&) = delete;

    void enqueue(std::function<void()> job) override;
    // Runs every queued job, then ends the threads.
    void shutdown() override;

private:
    void work();

    const std::size_t maxThreads_;
    std::function<int()> started_;
    std::function<void(int)> finished_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::function<void()>> jobs_;
    std::vector<std::thread> threads_;
    std::size_t idle_ = 0;
    bool stopping_ = false;
};

} // namespace tess::localdaemon
