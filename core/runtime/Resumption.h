#pragma once

#include <functional>
#include <memory>
#include <stop_token>

// Building blocks shared by the runtime's awaitables. Not for use outside core/runtime.
namespace tess::detail {

// Runs work on the main thread: at once when already there, so that a cancelled task unwinds
// before cancel() returns and never outlives the object whose destructor cancelled it; queued
// otherwise, so that coroutines only ever resume on the main thread.
void runOnMainThreadNowOrLater(std::function<void()> work);

// The stop callback every awaitable registers while it is suspended. Shared, because GCC may copy an
// awaitable on its way into co_await; the callback itself holds only the awaitable's shared state,
// never the awaitable.
//
// With GCC 12 and QCoro, co_await on a temporary awaitable (anything but a QCoro::Task) destroys the
// temporary twice. The runtime's awaitables are therefore always named locals, and its public
// waits are functions returning QCoro::Task.
using StopCallback = std::stop_callback<std::function<void()>>;
using StopHook = std::shared_ptr<StopCallback>;

} // namespace tess::detail
