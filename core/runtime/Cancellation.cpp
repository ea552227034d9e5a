/*
 * Gives the cancellation error its fixed text and turns a requested stop into that exception.
 */
#include "core/runtime/Cancellation.h"

namespace tess {

const char* CancellationError::what() const noexcept
{
    return "The operation was cancelled.";
}

void throwIfCancelled(const std::stop_token& token)
{
    if (token.stop_requested())
        throw CancellationError();
}

} // namespace tess
