#include "platform/EventLoop.h"

#include <QAbstractEventDispatcher>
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

// Whether the calling thread is running work of the shared pool.
thread_local bool onPoolThread = false;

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
    outstanding().fetch_add(1);
    QThreadPool::globalInstance()->start([work = std::move(work)]() mutable {
        {
            // The work and everything it holds end before the count falls.
            auto job = std::move(work);
            onPoolThread = true;
            job();
            onPoolThread = false;
        }
        // Someone on the main thread may be waiting for the count to reach zero; let its loop look again
        // then. A wake for any other count only made the main thread turn its loop once more for
        // nothing, in the middle of the completions it was resuming.
        if (outstanding().fetch_sub(1) != 1)
            return;
        if (QCoreApplication* app = QCoreApplication::instance()) {
            if (QAbstractEventDispatcher* dispatcher = app->thread()->eventDispatcher())
                dispatcher->wakeUp();
        }
    });
}

WorkerThreadWait::WorkerThreadWait(int sideBySide)
{
    if (!onPoolThread || QThreadPool::globalInstance()->maxThreadCount() >= sideBySide)
        return;
    // Lends the place: the pool may start one more thread while this one waits.
    QThreadPool::globalInstance()->releaseThread();
    lent_ = true;
}

WorkerThreadWait::~WorkerThreadWait()
{
    if (lent_)
        QThreadPool::globalInstance()->reserveThread();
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
