/*
 * Turns an elapsed time into a spring-shaped position and keeps the window store's island flags in
 * step with what is open. A motion keeps only its two ends and a start time, so each reading is
 * worked out from the time passed in and no per-frame state is kept. The two sync methods share
 * one order: opening cancels staleness by number, makes room, then shows; closing hides first and
 * gives the room back after a delay. Deferred steps check the store again before they act, because
 * it may have changed while they waited.
 */
#include "app/presentation/TessellariumIslandMotion.h"

#include "app/presentation/TessellariumConsumerWindowState.h"
#include "core/runtime/Sleep.h"
#include "platform/EventLoop.h"
#include "platform/TimeSource.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace tess {

// Closed-form answer of a damped spring released at 0 with no speed and pulled to 1. With the
// header's constants it gives about 0.50 after 40 ms and about 1.003 after 180 ms, so callers must
// accept values slightly above 1.
double islandSpringProgress(std::chrono::nanoseconds elapsed)
{
    const double t = std::chrono::duration<double>(elapsed).count();
    if (t <= 0)
        return 0;
    // An underdamped spring whose undamped period is the response.
    const double omega = 2 * std::numbers::pi / std::chrono::duration<double>(kIslandSpringResponse).count();
    const double zeta = kIslandSpringDampingFraction;
    // Real only for a damping fraction below 1; at exactly 1 this is zero and the division below
    // breaks down.
    const double damped = omega * std::sqrt(1 - zeta * zeta);
    const double decay = std::exp(-zeta * omega * t);
    return 1 - decay * (std::cos(damped * t) + zeta * omega / damped * std::sin(damped * t));
}

double TessellariumIslandMotion::value(std::chrono::system_clock::time_point now) const
{
    // A settled move returns its exact end, not a spring value that is merely close to it.
    if (!startedAt || isSettled(now))
        return to;
    return from + (to - from) * islandSpringProgress(now - *startedAt);
}

bool TessellariumIslandMotion::isSettled(std::chrono::system_clock::time_point now) const
{
    return !startedAt || now - *startedAt >= kIslandSpringSettleTime;
}

void TessellariumIslandMotion::retarget(double target, std::chrono::system_clock::time_point now,
                                        bool animated)
{
    // Must come first: value() reads the old from, to and startedAt, which the next two lines
    // overwrite. Only the position carries over, so the new move starts at rest.
    from = animated ? value(now) : target;
    to = target;
    startedAt = animated ? std::optional(now) : std::nullopt;
}

TessellariumIslandPresentationSync::TessellariumIslandPresentationSync(
    TessellariumConsumerWindowStateStore& store, std::function<void(bool wide)> layoutWindow)
    : store_(store), layoutWindow_(std::move(layoutWindow))
{
}

void TessellariumIslandPresentationSync::layoutWindow(bool wide) const
{
    if (layoutWindow_)
        layoutWindow_(wide);
}

void TessellariumIslandPresentationSync::syncRestoreIsland(bool animated)
{
    // Closing bumps the number too, so a show posted by an earlier opening finds itself stale.
    const auto generation = ++*restoreGeneration_;
    if (store_.isRestoreSectionShown()) {
        narrow_ = TaskHandle<void>();
        layoutWindow(true);
        if (!animated) {
            store_.isRestoreIslandVisuallyPresented.set(true);
            return;
        }
        // Shown on the next turn, once the wide window has been laid out with the island hidden.
        eventloop::postToMainThread(
            [&store = store_, generation, current = std::weak_ptr(restoreGeneration_)] {
                const auto latest = current.lock();
                if (latest && *latest == generation && store.isRestoreSectionShown())
                    store.isRestoreIslandVisuallyPresented.set(true);
            });
        return;
    }
    store_.isRestoreIslandVisuallyPresented.set(false);
    if (!animated) {
        layoutWindow(false);
        return;
    }
    const auto deadline = tess::now() + kIslandUnmountDelay;
    narrow_ = TaskHandle<void>::start([this, deadline](std::stop_token token) -> QCoro::Task<void> {
        co_await sleepUntil(deadline, token);
        // Asked again after the wait, since the section may have been reopened meanwhile.
        if (!store_.isRestoreSectionShown())
            layoutWindow(false);
    });
}

void TessellariumIslandPresentationSync::syncLowerIsland(bool animated)
{
    const auto generation = ++*generation_;
    if (store_.isLowerIslandExpanded.get()) {
        // Drops the handle of a pending unmount before mounting, so the earlier closing no longer
        // owns a task here.
        unmount_ = TaskHandle<void>();
        store_.isLowerIslandLayoutMounted.set(true);
        if (!animated) {
            store_.isLowerIslandVisuallyPresented.set(true);
            return;
        }
        // Shown on the next turn, once the mounted island has been laid out hidden.
        eventloop::postToMainThread([&store = store_, generation, current = std::weak_ptr(generation_)] {
            const auto latest = current.lock();
            if (latest && *latest == generation && store.isLowerIslandExpanded.get())
                store.isLowerIslandVisuallyPresented.set(true);
        });
        return;
    }
    store_.isLowerIslandVisuallyPresented.set(false);
    if (!animated) {
        store_.isLowerIslandLayoutMounted.set(false);
        return;
    }
    // The delay runs from the hiding, not from when the task's body begins.
    const auto deadline = tess::now() + kIslandUnmountDelay;
    unmount_ = TaskHandle<void>::start([this, deadline](std::stop_token token) -> QCoro::Task<void> {
        co_await sleepUntil(deadline, token);
        if (!store_.isLowerIslandExpanded.get())
            store_.isLowerIslandLayoutMounted.set(false);
    });
}

} // namespace tess
