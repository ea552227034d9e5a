/*
 * Blocks the calling thread on turns of the Qt event loop until a condition holds, with one loop
 * beneath both the time-limited wait and the drain.
 */
#include "tests/support/RunSync.h"

#include "platform/EventLoop.h"

#include <QCoreApplication>
#include <QEventLoop>

namespace tess::test {

void driveEventLoopUntil(const std::function<bool()>& done)
{
    while (!done()) {
        // Deferred deletions are part of the work a real turn of the loop does.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        // Sleeps until an event arrives, so whatever makes done() true must also wake this loop.
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
    }
}

bool driveEventLoopUntilWithin(const std::function<bool()>& condition, std::chrono::steady_clock::duration guard)
{
    const auto limit = std::chrono::steady_clock::now() + guard;
    bool expired = false;
    driveEventLoopUntil([&] {
        // Tested before the clock, so a condition found true after the limit still counts as
        // success.
        if (condition())
            return true;
        expired = std::chrono::steady_clock::now() > limit;
        return expired;
    });
    return !expired;
}

void drainEventLoop()
{
    driveEventLoopUntil([] { return eventloop::outstandingWork() == 0; });
}

} // namespace tess::test
