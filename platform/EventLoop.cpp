#include "platform/EventLoop.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <QPointer>
#include <QThread>
#include <QThreadPool>
#include <QTimer>

#include <algorithm>
#include <atomic>
#include <utility>

namespace tess::eventloop {

namespace {

std::atomic<std::size_t>& outstanding()
{
    static std::atomic<std::size_t> count{0};
    return count;
}

// Counts a piece of work from its hand-over until it has run; work that is dropped unrun (the
// application gone) stays counted, which matters to nobody once the loop is gone.
std::function<void()> counted(std::function<void()> work)
{
    outstanding().fetch_add(1);
    return [work = std::move(work)] {
        work();
        outstanding().fetch_sub(1);
    };
}

} // namespace

std::size_t outstandingWork()
{
    return outstanding().load();
}

bool isMainThread()
{
    const QCoreApplication* app = QCoreApplication::instance();
    return app != nullptr && QThread::currentThread() == app->thread();
}

void postToMainThread(std::function<void()> work)
{
    QCoreApplication* app = QCoreApplication::instance();
    if (app == nullptr || !work)
        return;
    QMetaObject::invokeMethod(app, counted(std::move(work)), Qt::QueuedConnection);
}

void runOnWorkerThread(std::function<void()> work)
{
    if (!work)
        return;
    QThreadPool::globalInstance()->start(counted(std::move(work)));
}

struct MainThreadTimer::Impl {
    // Parented to the application so that the application's end deletes it; the guarded pointer
    // then reads null and the owner never touches a deleted timer.
    QPointer<QTimer> timer;
};

MainThreadTimer::MainThreadTimer(std::function<void()> onTimeout) : impl_(std::make_unique<Impl>())
{
    QCoreApplication* app = QCoreApplication::instance();
    if (app == nullptr)
        return;
    auto* timer = new QTimer(app); // owned by the application object, see Impl
    timer->setSingleShot(true);
    timer->setTimerType(Qt::PreciseTimer);
    QObject::connect(timer, &QTimer::timeout, timer, std::move(onTimeout));
    impl_->timer = timer;
}

MainThreadTimer::~MainThreadTimer()
{
    if (impl_->timer)
        delete impl_->timer.data();
}

void MainThreadTimer::start(std::chrono::milliseconds delay)
{
    if (!impl_->timer)
        return;
    constexpr std::chrono::milliseconds longest = std::chrono::hours(24);
    impl_->timer->start(std::clamp(delay, std::chrono::milliseconds(0), longest));
}

void MainThreadTimer::stop()
{
    if (impl_->timer)
        impl_->timer->stop();
}

} // namespace tess::eventloop
