#pragma once

#include <cstddef>
#include <mutex>
#include <optional>

namespace tess {

// An allowance of bytes that work takes before it holds that much in memory and gives back when it is
// done: work that finds too little left takes a way that needs less memory instead of waiting. Safe
// from any thread.
class MemoryBudget {
public:
    // A taken part of the budget, given back when it goes.
    class Share {
    public:
        Share(Share&& other) noexcept;
        Share& operator=(Share&& other) noexcept;
        Share(const Share&) = delete;
        Share& operator=(const Share&) = delete;
        ~Share();
        std::size_t bytes() const { return bytes_; }

    private:
        friend class MemoryBudget;
        Share(MemoryBudget& budget, std::size_t bytes) : budget_(&budget), bytes_(bytes) {}
        void giveBack() noexcept;
        MemoryBudget* budget_ = nullptr;
        std::size_t bytes_ = 0;
    };

    explicit MemoryBudget(std::size_t total) : total_(total), available_(total) {}
    MemoryBudget(const MemoryBudget&) = delete;
    MemoryBudget& operator=(const MemoryBudget&) = delete;

    // A share of `bytes`, or none when less than that is left.
    std::optional<Share> tryTake(std::size_t bytes);
    std::size_t available() const;
    std::size_t total() const { return total_; }

private:
    const std::size_t total_;
    mutable std::mutex lock_;
    std::size_t available_;
};

} // namespace tess
