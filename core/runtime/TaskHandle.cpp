/*
 * Posts even from the main thread, so TaskHandle::start returns before run begins.
 */
#include "core/runtime/TaskHandle.h"

#include "platform/EventLoop.h"

#include <utility>

namespace tess::detail {

void queueTaskStart(std::function<void()> start)
{
    eventloop::postToMainThread(std::move(start));
}

} // namespace tess::detail
