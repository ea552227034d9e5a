/*
 * Moves and ends subscriptions, running a held unsubscribe function once at most.
 */
#include "core/runtime/Published.h"

namespace tess {

Subscription& Subscription::operator=(Subscription&& other) noexcept
{
    if (this != &other) {
        cancel();
        unsubscribe_ = std::exchange(other.unsubscribe_, {});
    }
    return *this;
}

void Subscription::cancel()
{
    // Emptied before the call, so a nested or repeated cancel does nothing.
    if (auto unsubscribe = std::exchange(unsubscribe_, {}))
        unsubscribe();
}

} // namespace tess
