#pragma once

#include <mutex>
#include <utility>

// A process-wide function that tests may replace: installed and read from any thread, and always
// called from a copy taken under the lock so that a replacement never runs into a call in progress.
namespace tess {

template <class Function> class ReplaceableHook {
public:
    // Installs `function` (empty restores the default) and answers the one it replaced.
    Function replace(Function function)
    {
        std::lock_guard lock(mutex_);
        return std::exchange(function_, std::move(function));
    }

    // A copy of what is installed now; empty when nothing is.
    Function current() const
    {
        std::lock_guard lock(mutex_);
        return function_;
    }

private:
    mutable std::mutex mutex_;
    Function function_;
};

} // namespace tess
