// Where a thread waits for the other end of a serial exchange: the rule (when a wait is held beside the
// peer, when it goes back to waiting anywhere), and the main thread's waits while an upload holds one.
#include "platform/base/SerialExchangePlacement.h"
#include "platform/EventLoop.h"

#include <gtest/gtest.h>

#include <QAbstractEventDispatcher>
#include <QCoreApplication>
#include <QEventLoop>
#include <QSocketNotifier>

#include <atomic>
#include <chrono>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

using tess::SerialExchangePlacement;
using namespace std::chrono_literals;

cpu_set_t processors(std::initializer_list<int> list)
{
    cpu_set_t set;
    CPU_ZERO(&set);
    for (int cpu : list)
        CPU_SET(cpu, &set);
    return set;
}

// One wait as the rule sees it: the peer's processor, whether the exchange is alone, how long the wait
// took, and (when the rule asks for it) the thread's run delay so far.
struct Wait {
    int peer = 3;
    bool alone = true;
    std::chrono::nanoseconds waited = 100us;
    std::chrono::nanoseconds runDelay = 0ns;
};

// The processors the rule chose for each wait (-1: anywhere).
std::vector<int> chosen(SerialExchangePlacement& rule, const std::vector<Wait>& waits,
                        const cpu_set_t& allowed = processors({2, 3, 4}))
{
    std::vector<int> result;
    for (const Wait& wait : waits) {
        result.push_back(rule.beforeWait(wait.peer, wait.alone, allowed).value_or(-1));
        rule.afterWait(wait.waited);
        if (rule.wantsRunDelay())
            rule.runDelayIs(wait.runDelay);
    }
    return result;
}

std::vector<Wait> repeated(int count, Wait wait = {})
{
    return std::vector<Wait>(static_cast<std::size_t>(count), wait);
}

std::vector<Wait> operator+(std::vector<Wait> a, const std::vector<Wait>& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

std::vector<int> anywhere(int count)
{
    return std::vector<int>(static_cast<std::size_t>(count), -1);
}

std::vector<int> on(int cpu, int count)
{
    return std::vector<int>(static_cast<std::size_t>(count), cpu);
}

std::vector<int> operator+(std::vector<int> a, const std::vector<int>& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

} // namespace

TEST(SerialExchangePlacement, AWaitIsHeldBesideThePeerOnlyAfterSteadyExchangesAlone)
{
    constexpr int steady = SerialExchangePlacement::kSteadyWaits;
    struct Case {
        const char* what;
        std::vector<Wait> waits;
        std::vector<int> expected;
    };
    const std::vector<Case> cases = {
        {"steady waits, then beside the peer", repeated(steady + 3), anywhere(steady) + on(3, 3)},
        {"the peer moves: the wait follows it", repeated(steady + 1) + repeated(2, Wait{.peer = 4}),
         anywhere(steady) + on(3, 1) + on(4, 2)},
        {"another exchange under way: anywhere, and steady again from there",
         repeated(steady + 1) + repeated(1, Wait{.alone = false}) + repeated(steady + 1),
         anywhere(steady) + on(3, 1) + anywhere(1 + steady) + on(3, 1)},
        {"a long wait (an idle connection) starts the count again",
         repeated(steady + 1) + repeated(1, Wait{.waited = 50ms}) + repeated(steady + 1),
         anywhere(steady) + on(3, 2) + anywhere(steady) + on(3, 1)},
        {"a peer's processor this thread may not run on", repeated(steady + 2, Wait{.peer = 9}),
         anywhere(steady + 2)},
        {"no processor known", repeated(steady + 2, Wait{.peer = -1}), anywhere(steady + 2)},
    };
    for (const Case& c : cases) {
        SerialExchangePlacement rule;
        EXPECT_EQ(chosen(rule, c.waits), c.expected) << c.what;
    }

    // A thread that may run on one processor only has nowhere else to go.
    SerialExchangePlacement single;
    EXPECT_EQ(chosen(single, repeated(steady + 2), processors({3})), anywhere(steady + 2));
}

// While held beside its peer, a thread that waits for its processor longer than the exchange's own
// pace finds that processor busy with other work: it waits anywhere for a while, then tries again.
TEST(SerialExchangePlacement, AProcessorBusyWithOtherWorkIsLeftForAWhile)
{
    constexpr int steady = SerialExchangePlacement::kSteadyWaits;
    constexpr int look = SerialExchangePlacement::kLookEvery;
    constexpr int pause = SerialExchangePlacement::kBusyPause;
    const auto delayAfter = [](int heldWaits, std::chrono::nanoseconds each) { return each * heldWaits; };
    constexpr std::chrono::nanoseconds bound = SerialExchangePlacement::kBusyDelay;
    // The peer's own turn (about a quarter of the bound), near the bound, past it.
    for (const auto& [each, busy] : {std::pair{bound / 4, false}, std::pair{bound - 1us, false},
                                     std::pair{bound + 1us, true}, std::pair{bound * 10, true}}) {
        SerialExchangePlacement rule;
        std::vector<Wait> waits = repeated(steady);
        // The first wait beside the peer takes the delay as it is; each later look compares with the last.
        for (int held = 0; held <= look; ++held)
            waits.push_back(Wait{.runDelay = 1ms + delayAfter(held, each)});
        waits = waits + repeated(pause + steady + 1, Wait{.runDelay = 1ms + delayAfter(look, each)});
        const std::vector<int> expected =
            busy ? anywhere(steady) + on(3, look + 1) + anywhere(pause) + on(3, steady + 1)
                 : anywhere(steady) + on(3, look + 1 + pause + steady + 1);
        EXPECT_EQ(chosen(rule, waits), expected) << "a delay of " << each.count() << " ns a wait";
    }
}

namespace {

// The processors a thread of this process may run on, as the kernel lists them, and where it ran last.
struct ThreadPlace {
    std::string allowed;
    int lastProcessor = -1;
};

ThreadPlace placeOf(pid_t tid)
{
    ThreadPlace place;
    std::ifstream status("/proc/self/task/" + std::to_string(tid) + "/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("Cpus_allowed_list:", 0) == 0)
            place.allowed = line.substr(line.find_first_not_of(" \t", 18));
    std::ifstream stat("/proc/self/task/" + std::to_string(tid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    // The fields after the command's closing parenthesis; the processor is the 39th field in all.
    std::istringstream fields(text.substr(text.rfind(')') + 2));
    std::string field;
    for (int i = 3; i <= 39 && fields >> field; ++i)
        if (i == 39)
            place.lastProcessor = std::stoi(field);
    return place;
}

// The system call a thread of this process is blocked in, -1 while it runs.
long blockedIn(pid_t tid)
{
    std::ifstream file("/proc/self/task/" + std::to_string(tid) + "/syscall");
    std::string first;
    if (!(file >> first) || first == "running")
        return -1;
    try {
        return std::stol(first);
    } catch (const std::exception&) {
        return -1;
    }
}

std::string listOf(const cpu_set_t& set)
{
    std::string list;
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
        if (!CPU_ISSET(cpu, &set))
            continue;
        int last = cpu;
        while (last + 1 < CPU_SETSIZE && CPU_ISSET(last + 1, &set))
            ++last;
        list +=
            (list.empty() ? "" : ",") + std::to_string(cpu) + (last > cpu ? "-" + std::to_string(last) : "");
        cpu = last;
    }
    return list;
}

} // namespace

// While an upload holds the main thread's exchange, the main thread waits for its events on the
// processor it ran on (once its waits have been steady); it runs free as soon as it is awake, and
// waits anywhere again once the exchange is over.
TEST(SerialExchangePlacement, TheMainThreadWaitsBesideItsPeerOnlyWhileAnExchangeIsHeld)
{
    QAbstractEventDispatcher* dispatcher = QAbstractEventDispatcher::instance();
    if (dispatcher == nullptr || !dispatcher->inherits("QEventDispatcherGlib"))
        GTEST_SKIP() << "the main thread's event loop is not glib's";
    cpu_set_t whole;
    CPU_ZERO(&whole);
    ASSERT_EQ(::sched_getaffinity(0, sizeof whole, &whole), 0);
    if (CPU_COUNT(&whole) < 2 || !tess::WaitPlacement::threadRunDelay())
        GTEST_SKIP() << "one processor, or no run delay kept by the kernel";
    const std::string wholeList = listOf(whole);
    const pid_t mainThread = static_cast<pid_t>(::syscall(SYS_gettid));

    int wake[2];
    ASSERT_EQ(::pipe(wake), 0);
    QSocketNotifier notifier(wake[0], QSocketNotifier::Read);
    std::vector<std::string> awake;
    QObject::connect(&notifier, &QSocketNotifier::activated, [&] {
        char byte = 0;
        ASSERT_EQ(::read(wake[0], &byte, 1), 1);
        cpu_set_t now;
        CPU_ZERO(&now);
        ::sched_getaffinity(0, sizeof now, &now);
        awake.push_back(listOf(now));
    });

    // Another thread looks at the main thread each time it is blocked in its wait, then wakes it.
    constexpr int kWaits = 3 * SerialExchangePlacement::kSteadyWaits;
    std::vector<ThreadPlace> waiting;
    std::atomic<int> toWake{0};
    std::atomic<bool> done{false};
    std::thread looker([&] {
        for (int seen = 0; !done.load();) {
            if (toWake.load() <= seen || blockedIn(mainThread) < 0) {
                std::this_thread::yield();
                continue;
            }
            waiting.push_back(placeOf(mainThread));
            ++seen;
            const char byte = 1;
            if (::write(wake[1], &byte, 1) != 1)
                return;
        }
    });
    const auto waitTimes = [&](int count) {
        for (int i = 0; i < count; ++i) {
            toWake.fetch_add(1);
            QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
        }
    };

    std::optional<tess::eventloop::MainThreadSerialExchange> exchange;
    // Held from work the event loop runs, as an upload holds it.
    QMetaObject::invokeMethod(
        QCoreApplication::instance(), [&] { exchange.emplace(); }, Qt::QueuedConnection);
    QCoreApplication::processEvents();
    ASSERT_TRUE(exchange.has_value());
    waitTimes(kWaits);
    exchange.reset();
    waitTimes(SerialExchangePlacement::kSteadyWaits + 2);
    done = true;
    looker.join();
    ::close(wake[0]);
    ::close(wake[1]);

    ASSERT_EQ(waiting.size(), static_cast<std::size_t>(kWaits + SerialExchangePlacement::kSteadyWaits + 2));
    int held = 0;
    for (std::size_t i = 0; i < waiting.size(); ++i) {
        const ThreadPlace& place = waiting[i];
        const bool duringTheExchange = i >= SerialExchangePlacement::kSteadyWaits && i < kWaits;
        if (place.allowed == wholeList)
            continue;
        // Held: on one processor, the one it ran on before it began to wait, and only while held.
        EXPECT_TRUE(duringTheExchange) << "wait " << i << " held to " << place.allowed;
        EXPECT_EQ(place.allowed, std::to_string(place.lastProcessor)) << "wait " << i;
        ++held;
    }
    // Waits are steady here unless the machine is far too busy to tell: most are held beside the peer.
    EXPECT_GE(held, SerialExchangePlacement::kSteadyWaits);
    // Awake, the main thread always runs wherever it may.
    ASSERT_FALSE(awake.empty());
    for (const std::string& allowed : awake)
        EXPECT_EQ(allowed, wholeList);
}
