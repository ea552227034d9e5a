#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <type_traits>

namespace tess {

// Work items run one at a time, in the order they were handed over, on one dedicated thread.
class SerialQueue {
public:
    explicit SerialQueue(std::string label);
    // Runs what was already handed over, then ends the thread.
    ~SerialQueue();
    SerialQueue(const SerialQueue&) = delete;
    SerialQueue& operator=(const SerialQueue&) = delete;

    const std::string& label() const { return label_; }

    // Hands work over without waiting for it.
    void async(std::function<void()> work);

    // Runs work on the queue after everything handed over before it, waits for it and returns its
    // result (or rethrows its exception). Called from the queue itself it runs at once, since waiting
    // for itself would never end.
    template <class Work> std::invoke_result_t<Work&> sync(Work&& work)
    {
        using Result = std::invoke_result_t<Work&>;
        if (isCurrent())
            return work();
        std::packaged_task<Result()> task(std::forward<Work>(work));
        auto future = task.get_future();
        async([&task] { task(); });
        return future.get();
    }

    bool isCurrent() const { return std::this_thread::get_id() == thread_.get_id(); }

    // Called by work on the queue: waits until other work is handed over, the queue stops or `longest`
    // has passed, so that work which gathers what arrives meanwhile gathers more before it goes on.
    // Returns at once when work already waits.
    void lingerUnlessWorkWaits(std::chrono::steady_clock::duration longest);

private:
    void run();

    std::string label_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::function<void()>> pending_;
    bool stopping_ = false;
    std::thread thread_;
};

} // namespace tess
