#pragma once

// What every setup change of the saved setups shares: the two Zira locks it holds (acquired in this
// order, each within the time-out, let go in reverse), the existence test that never follows a link,
// and the failure of a step kept for the way back.

#include <chrono>
#include <exception>
#include <filesystem>
#include <system_error>

namespace tess::recoverylab {

inline constexpr const char* kWarpMutationLockName = "warp-mutation.lock";
inline constexpr const char* kWarpCachedItemsLockName = "warp-cached-items.lock";
inline constexpr auto kWarpLockTimeout = std::chrono::seconds(30);

// Something is at `path`, a link (dangling or not) included.
inline bool existsUnfollowed(const std::filesystem::path& path)
{
    std::error_code error;
    return std::filesystem::exists(std::filesystem::symlink_status(path, error));
}

// Runs `step`; its failure, or none.
template <class F> std::exception_ptr failureOf(F&& step)
{
    try {
        step();
    } catch (...) {
        return std::current_exception();
    }
    return nullptr;
}

} // namespace tess::recoverylab
