/*
 * Counts bytes without allocating them: tryTake() lowers the count and the share raises it again
 * through a plain pointer, so the budget must outlive its shares.
 */
#include "core/MemoryBudget.h"

#include <utility>

namespace tess {

MemoryBudget::Share::Share(Share&& other) noexcept
    : budget_(std::exchange(other.budget_, nullptr)), bytes_(std::exchange(other.bytes_, 0))
{
}

MemoryBudget::Share& MemoryBudget::Share::operator=(Share&& other) noexcept
{
    if (this != &other) {
        // Without this the bytes held so far would never return to their budget.
        giveBack();
        budget_ = std::exchange(other.budget_, nullptr);
        bytes_ = std::exchange(other.bytes_, 0);
    }
    return *this;
}

MemoryBudget::Share::~Share()
{
    giveBack();
}

void MemoryBudget::Share::giveBack() noexcept
{
    if (budget_ == nullptr)
        return;
    std::lock_guard guard(budget_->lock_);
    budget_->available_ += bytes_;
    budget_ = nullptr;
    bytes_ = 0;
}

std::optional<MemoryBudget::Share> MemoryBudget::tryTake(std::size_t bytes)
{
    std::lock_guard guard(lock_);
    // Checked before subtracting, as the unsigned count would wrap: with 100 left, 101 is refused
    // and 100 leaves 0.
    if (bytes > available_)
        return std::nullopt;
    available_ -= bytes;
    return Share(*this, bytes);
}

std::size_t MemoryBudget::available() const
{
    std::lock_guard guard(lock_);
    return available_;
}

} // namespace tess
