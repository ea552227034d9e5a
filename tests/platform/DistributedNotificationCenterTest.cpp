/*
 * Exercises notification centers that deliver posts to observers by name, first inside one process
 * and then over a private D-Bus daemon. In each test an observer is registered, a post is made
 * from the main thread, a worker, a second center or a child process, and then the main event loop
 * is run, because handlers are called from that loop and not from post. Recorder objects collect
 * what arrives and on which thread. The bus tests share a fixture that starts a daemon for each
 * test, and they wait for a condition with a time limit.
 */
#include "platform/notifications/DistributedNotificationCenter.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QProcess>
#include <QProcessEnvironment>
#include <QThread>
#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

namespace tess {
namespace {

constexpr const char* kHandoff = "io.quorvatel.Tessellarium.finderHandoff";
constexpr const char* kMaterialization = "io.quorvatel.Tessellarium.fileProviderMaterializationUpdate";
// Posted after the notification under test, to mark the point by which everything sent earlier has
// arrived.
constexpr const char* kSentinel = "io.quorvatel.Tessellarium.test-sentinel";

// Runs the main thread's event loop until `done` holds. The bound only turns a lost delivery into a
// failure instead of a hang; nothing waits for time to pass.
template <class Predicate> bool runEventsUntil(Predicate done)
{
    QDeadlineTimer bound(20000);
    while (!done() && !bound.hasExpired())
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
    // Asks once more instead of returning true, so running out of time is reported as false and a
    // delivery in the last round still counts.
    return done();
}

// A message bus of the test's own, so that tests neither need nor disturb the user's session bus.
class PrivateBus {
public:
    // If the daemon does not start or prints no address, address_ stays empty; the fixture takes
    // that as the sign of failure.
    PrivateBus()
    {
        daemon_.setProgram(QStringLiteral("dbus-daemon"));
        // Without forking, the daemon stays the direct child of this process, so the destructor
        // can kill it. It prints its address on standard output, where the constructor reads it.
        daemon_.setArguments(
            {QStringLiteral("--session"), QStringLiteral("--nofork"), QStringLiteral("--print-address=1")});
        daemon_.start();
        if (!daemon_.waitForStarted())
            return;
        // Output may come in parts, so this waits for a whole line. It also ends when nothing
        // arrives for 20 seconds or the daemon exits.
        while (!daemon_.canReadLine() && daemon_.waitForReadyRead(20000)) {
        }
        address_ = QString::fromUtf8(daemon_.readLine()).trimmed().toStdString();
    }
    ~PrivateBus()
    {
        daemon_.kill();
        // Waits for the killed daemon to be gone, so that the QProcess is not destroyed while its
        // process still runs.
        daemon_.waitForFinished();
    }
    const std::string& address() const { return address_; }

    // Sends the notification signal from another process, as an extension would.
    bool sendFromChildProcess(const std::string& name, const std::string& object)
    {
        QProcess sender;
        auto environment = QProcessEnvironment::systemEnvironment();
        // dbus-send finds the session bus through this variable. It is set in the child's copy of
        // the environment, so this process keeps its own.
        environment.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), QString::fromStdString(address_));
        sender.setProcessEnvironment(environment);
        // The path, the signal name and the order of the three arguments (name, flag, object) must
        // match what the center listens for, or the signal goes unheard. The flag is true because
        // an object is sent with it.
        sender.start(QStringLiteral("dbus-send"),
                     {QStringLiteral("--session"), QStringLiteral("--type=signal"),
                      QStringLiteral("/io/quorvatel/Tessellarium/DistributedNotification"),
                      QStringLiteral("io.quorvatel.Tessellarium.DistributedNotification.Posted"),
                      QStringLiteral("string:") + QString::fromStdString(name),
                      QStringLiteral("boolean:true"),
                      QStringLiteral("string:") + QString::fromStdString(object)});
        // A child that never started, ran too long, crashed or returned an error counts as not
        // sent.
        return sender.waitForFinished(20000) && sender.exitStatus() == QProcess::NormalExit &&
               sender.exitCode() == 0;
    }

private:
    QProcess daemon_;
    std::string address_;
};

// The handlers hold a pointer to their recorder, so it must stay at its address and outlive any
// delivery to it.
struct Recorder {
    std::vector<DistributedNotification> received;
    std::vector<bool> onMainThread;
    DistributedNotificationHandler handler()
    {
        return [this](const DistributedNotification& notification) {
            received.push_back(notification);
            onMainThread.push_back(QThread::currentThread() == QCoreApplication::instance()->thread());
        };
    }
};

TEST(DistributedNotificationCenterInProcess, DeliversLaterOnTheMainThreadToObserversOfThatName)
{
    auto center = DistributedNotificationCenter::inProcess();
    EXPECT_FALSE(center->usesBus());
    Recorder handoff, materialization;
    auto handoffToken = center->observe(kHandoff, handoff.handler());
    auto materializationToken = center->observe(kMaterialization, materialization.handler());

    center->post(kHandoff);
    // Joined at once, so this post is complete before the checks and is certain to come second in
    // the received list.
    std::thread([&] { center->post(kHandoff, "from a worker"); }).join();
    EXPECT_TRUE(handoff.received.empty()) << "delivery happens after post returns, never inside it";

    QCoreApplication::processEvents();
    ASSERT_EQ(handoff.received.size(), 2u);
    // A post without an object arrives as nullopt, which is distinct from an empty string.
    EXPECT_EQ(handoff.received[0], (DistributedNotification{kHandoff, std::nullopt}));
    EXPECT_EQ(handoff.received[1], (DistributedNotification{kHandoff, "from a worker"}));
    EXPECT_EQ(handoff.onMainThread, (std::vector<bool>{true, true}));
    EXPECT_TRUE(materialization.received.empty());
}

TEST(DistributedNotificationCenterInProcess, CancelledObservationsHearNothingMore)
{
    auto center = DistributedNotificationCenter::inProcess();
    Recorder kept, dropped, moved;
    auto keptToken = center->observe(kHandoff, kept.handler());
    auto droppedToken = center->observe(kHandoff, dropped.handler());
    NotificationObservation movedInto;
    {
        // The temporary is destroyed at the end of this block, after its observation has moved
        // out; its destructor must not end what movedInto now holds.
        auto temporary = center->observe(kHandoff, moved.handler());
        movedInto = std::move(temporary);
    }

    center->post(kHandoff); // already queued when the observation ends
    droppedToken.cancel();
    EXPECT_FALSE(droppedToken.isActive());
    QCoreApplication::processEvents();
    EXPECT_EQ(kept.received.size(), 1u);
    EXPECT_TRUE(dropped.received.empty());
    EXPECT_EQ(moved.received.size(), 1u) << "moving a token keeps its observation";

    // A handler that ends another observation during the same delivery silences it.
    NotificationObservation second;
    Recorder silenced;
    // The handler captures second by reference, so it can be registered before second is assigned.
    // The test needs handlers to run in order of registration: the first one cancels while the
    // other is still waiting in the same delivery.
    auto first = center->observe(kMaterialization, [&](const DistributedNotification&) { second.cancel(); });
    second = center->observe(kMaterialization, silenced.handler());
    center->post(kMaterialization);
    QCoreApplication::processEvents();
    EXPECT_TRUE(silenced.received.empty());
}

TEST(DistributedNotificationCenterInProcess, ObservationsOutliveTheirCentreSafely)
{
    Recorder recorder;
    NotificationObservation token;
    {
        auto center = DistributedNotificationCenter::inProcess();
        token = center->observe(kHandoff, recorder.handler());
        // The post is still queued when the center is destroyed at the end of this block, so
        // running the events afterwards must deliver nothing.
        center->post(kHandoff);
    }
    QCoreApplication::processEvents();
    EXPECT_TRUE(recorder.received.empty());
    // Cancelling once the center is gone must do no harm.
    token.cancel();
}

TEST(DistributedNotificationCenterInProcess, UnreachableBusFallsBackToThisProcess)
{
    // Nothing listens at this path, so connecting fails. The constructor does not report that as
    // an error; the center goes on delivering within the process.
    DistributedNotificationCenter center("unix:path=/nonexistent/tessellarium-test-bus");
    EXPECT_FALSE(center.usesBus());
    Recorder recorder;
    auto token = center.observe(kHandoff, recorder.handler());
    center.post(kHandoff);
    QCoreApplication::processEvents();
    EXPECT_EQ(recorder.received.size(), 1u);
}

class DistributedNotificationCenterBus : public ::testing::Test {
protected:
    void SetUp() override
    {
        // A fatal failure in SetUp makes GoogleTest skip the test body, so no test runs against an
        // empty address.
        if (bus.address().empty())
            GTEST_FAIL() << "dbus-daemon could not be started";
    }
    PrivateBus bus;
};

TEST_F(DistributedNotificationCenterBus, OwnPostArrivesExactlyOnceOnTheMainThread)
{
    DistributedNotificationCenter center(bus.address());
    ASSERT_TRUE(center.usesBus());
    Recorder recorder, sentinel;
    auto token = center.observe(kHandoff, recorder.handler());
    auto sentinelToken = center.observe(kSentinel, sentinel.handler());

    // The worker is joined before the sentinel is posted, which fixes the order in which the two
    // go out.
    std::thread([&] { center.post(kHandoff); }).join();
    center.post(kSentinel);
    // Signals of one connection arrive in order: once the later one is here, any duplicate of the
    // first would be too.
    ASSERT_TRUE(runEventsUntil([&] { return !sentinel.received.empty(); }));
    // The center hears its own signals on the bus. Delivering a post locally as well as on its
    // return would make this 2.
    ASSERT_EQ(recorder.received.size(), 1u);
    EXPECT_EQ(recorder.received[0], (DistributedNotification{kHandoff, std::nullopt}));
    EXPECT_EQ(recorder.onMainThread, std::vector<bool>{true});
}

TEST_F(DistributedNotificationCenterBus, CrossesConnectionsAndCarriesTheObject)
{
    // Two centers in one process still have a connection each, so the posts really travel through
    // the daemon.
    DistributedNotificationCenter extension(bus.address());
    DistributedNotificationCenter program(bus.address());
    ASSERT_TRUE(extension.usesBus());
    ASSERT_TRUE(program.usesBus());
    Recorder recorder;
    auto token = program.observe(kMaterialization, recorder.handler());

    extension.post(kMaterialization, "");
    extension.post(kMaterialization, "ziz-1");
    ASSERT_TRUE(runEventsUntil([&] { return recorder.received.size() >= 2; }));
    EXPECT_EQ(recorder.received[0], (DistributedNotification{kMaterialization, ""}))
        << "an empty object is still an object";
    EXPECT_EQ(recorder.received[1], (DistributedNotification{kMaterialization, "ziz-1"}));
}

TEST_F(DistributedNotificationCenterBus, HearsAnotherProcess)
{
    DistributedNotificationCenter program(bus.address());
    ASSERT_TRUE(program.usesBus());
    Recorder recorder, other;
    auto token = program.observe(kHandoff, recorder.handler());
    auto otherToken = program.observe(kMaterialization, other.handler());

    // The observers are registered first, because a bus does not keep signals for those who start
    // listening later.
    ASSERT_TRUE(bus.sendFromChildProcess(kHandoff, "from the extension"));
    ASSERT_TRUE(runEventsUntil([&] { return !recorder.received.empty(); }));
    EXPECT_EQ(recorder.received[0], (DistributedNotification{kHandoff, "from the extension"}));
    EXPECT_TRUE(other.received.empty());
}

TEST_F(DistributedNotificationCenterBus, SharedCentreUsesTheSessionBus)
{
    ::setenv("DBUS_SESSION_BUS_ADDRESS", bus.address().c_str(), 1);
    auto& center = DistributedNotificationCenter::shared();
    ASSERT_TRUE(center.usesBus());
    Recorder recorder;
    auto token = center.observe(kHandoff, recorder.handler());
    ASSERT_TRUE(bus.sendFromChildProcess(kHandoff, "x"));
    ASSERT_TRUE(runEventsUntil([&] { return !recorder.received.empty(); }));
    EXPECT_EQ(recorder.received.size(), 1u);
}

} // namespace
} // namespace tess
