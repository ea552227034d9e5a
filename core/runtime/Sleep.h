#pragma once

#include <chrono>
#include <stop_token>

#include <qcoro/qcorotask.h>

namespace tess {

// The one way to wait. Sleeps on the installed time source and ends early with CancellationError
// when stop is requested on the token, before or during the sleep. A span of zero or less does not
// suspend. Must be awaited on the main thread.
QCoro::Task<void> sleepFor(std::chrono::nanoseconds duration, std::stop_token token = {});
QCoro::Task<void> sleepUntil(std::chrono::system_clock::time_point deadline, std::stop_token token = {});

// Gives the event loop one turn: resumes after the work queued by then (a window's refresh that a state
// change queued among it), so a state just published is read as it is before the step after it
// replaces it. Takes no time on any clock. Without an application it does not suspend. Must be awaited
// on the main thread.
QCoro::Task<void> yieldToEventLoop();

} // namespace tess
