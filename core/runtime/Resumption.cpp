/*
 * Calls work inline on the main thread, where its exceptions reach the caller, or posts it.
 */
#include "core/runtime/Resumption.h"

#include "platform/EventLoop.h"

#include <utility>

namespace tess::detail {

void runOnMainThreadNowOrLater(std::function<void()> work)
{
    if (eventloop::isMainThread())
        work();
    else
        eventloop::postToMainThread(std::move(work));
}

} // namespace tess::detail
