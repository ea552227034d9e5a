#pragma once

#include <exception>
#include <stop_token>

namespace tess {

// What a wait throws when the task that waits was cancelled.
class CancellationError : public std::exception {
public:
    const char* what() const noexcept override;
};

// Throws CancellationError when stop was requested on the token.
void throwIfCancelled(const std::stop_token& token);

} // namespace tess
