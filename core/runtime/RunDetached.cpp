/*
 * Forwards work to the event loop's worker threads or main-thread queue, moving the callable
 * rather than copying it.
 */
#include "core/runtime/RunDetached.h"

#include "platform/EventLoop.h"

#include <utility>

namespace tess::detail {

void runOnWorkerThread(std::function<void()> work)
{
    eventloop::runOnWorkerThread(std::move(work));
}

void postToMainThread(std::function<void()> work)
{
    eventloop::postToMainThread(std::move(work));
}

} // namespace tess::detail
