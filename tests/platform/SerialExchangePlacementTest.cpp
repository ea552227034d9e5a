// Where a thread waits for the other end of a serial exchange: the rule (when a wait is held beside the
// peer, when it goes back to waiting anywhere), and the main thread's waits while an upload holds one.
#include "platform/base/SerialExchangePlacement.h"
#include "platform/EventLoop.h"
#include "platform/process/ChildProcess.h"
#include "tests/support/ProcessorAffinity.h"

#include <gtest/gtest.h>

#include <QAbstractEventDispatcher>
#include <QCoreApplication>
#include <QEventLoop>
#include <QSocketNotifier>
#include <QThread>
#include <QThreadPool>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

using tess::SerialExchangePlacement;
using namespace std::chrono_literals;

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
                        const cpu_set_t& allowed = tess::test::processorSetOf({2, 3, 4}))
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

template <typename T> std::vector<T> operator+(std::vector<T> a, const std::vector<T>& b)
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
        {"the peer moves: let go until it has stayed on its new processor",
         repeated(steady + 1) + repeated(steady + 1, Wait{.peer = 4}),
         anywhere(steady) + on(3, 1) + anywhere(steady) + on(4, 1)},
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
    EXPECT_EQ(chosen(single, repeated(steady + 2), tess::test::processorSetOf({3})), anywhere(steady + 2));
}

// A thread held for a wait stays held until its next one only while the rule would hold that one too:
// a long wait, another exchange under way, or a busy processor lets it go at once.
TEST(SerialExchangePlacement, AHeldThreadStaysHeldBetweenWaitsUntilTheRuleLetsItGo)
{
    constexpr int steady = SerialExchangePlacement::kSteadyWaits;
    const auto kept = [](const std::vector<Wait>& waits) {
        SerialExchangePlacement rule;
        const cpu_set_t allowed = tess::test::processorSetOf({2, 3, 4});
        std::vector<bool> result;
        for (const Wait& wait : waits) {
            rule.beforeWait(wait.peer, wait.alone, allowed);
            rule.afterWait(wait.waited);
            if (rule.wantsRunDelay())
                rule.runDelayIs(wait.runDelay);
            result.push_back(rule.keepsHold());
        }
        return result;
    };
    const auto flags = [](int count, bool value) {
        return std::vector<bool>(static_cast<std::size_t>(count), value);
    };
    const auto join = [](std::vector<bool> a, const std::vector<bool>& b) {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    };
    const auto busyDelay = SerialExchangePlacement::kBusyDelay * 2 * SerialExchangePlacement::kLookEvery;
    struct Case {
        const char* what;
        std::vector<Wait> waits;
        std::vector<bool> expected;
    };
    const std::vector<Case> cases = {
        {"steady waits: held from the first held wait on", repeated(steady + 3),
         join(flags(steady, false), flags(3, true))},
        {"a long wait lets it go as it wakes", repeated(steady + 2) + repeated(1, Wait{.waited = 50ms}),
         join(flags(steady, false), join(flags(2, true), flags(1, false)))},
        {"another exchange under way lets it go", repeated(steady + 2) + repeated(1, Wait{.alone = false}),
         join(flags(steady, false), join(flags(2, true), flags(1, false)))},
        {"a busy processor lets it go at the look that finds it",
         repeated(steady + SerialExchangePlacement::kLookEvery) + repeated(1, Wait{.runDelay = busyDelay}),
         join(flags(steady, false), join(flags(SerialExchangePlacement::kLookEvery, true), flags(1, false)))},
    };
    for (const Case& c : cases)
        EXPECT_EQ(kept(c.waits), c.expected) << c.what;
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

    // After a pause, a hold is weighed against the delay the thread had running free during it: on a
    // machine loaded throughout, a held delay past the bound but below that one keeps the hold; one
    // past both lets go again.
    for (const auto& [heldAfter, letGo] : {std::pair{bound * 2, false}, std::pair{bound * 3 + 1us, true}}) {
        SerialExchangePlacement rule;
        std::vector<Wait> waits = repeated(steady);
        std::chrono::nanoseconds delay = 1ms;
        const auto add = [&](int count, std::chrono::nanoseconds each) {
            for (int i = 0; i < count; ++i) {
                delay += each;
                waits.push_back(Wait{.runDelay = delay});
            }
        };
        // Held, busy: let go for the pause, running free with three times the bound a wait.
        add(look + 1, bound * 2);
        add(pause, bound * 3);
        // Held again (the waits stayed steady): its first look, then a look after `look` more waits.
        add(look + 1, heldAfter);
        add(4, heldAfter);
        const std::vector<int> expected =
            letGo ? anywhere(steady) + on(3, look + 1) + anywhere(pause) + on(3, look + 1) + anywhere(4)
                  : anywhere(steady) + on(3, look + 1) + anywhere(pause) + on(3, look + 1 + 4);
        EXPECT_EQ(chosen(rule, waits), expected) << "held after the pause at " << heldAfter.count() << " ns";
    }
}

namespace {

// One wait as the lookout sees it: whether the exchange is alone, how long the wait took, and whether
// the message came while it looked (a wait that did not look has nothing to say there).
struct LookoutWait {
    bool alone = true;
    std::chrono::nanoseconds waited = 60us;
    bool cameWhileLooking = true;
};

// Whether the lookout looked before each wait.
std::vector<bool> looked(tess::SerialExchangeLookout& rule, const std::vector<LookoutWait>& waits)
{
    std::vector<bool> result;
    for (const LookoutWait& wait : waits) {
        const auto look = rule.beforeWait(wait.alone);
        result.push_back(look.count() > 0);
        rule.afterWait(wait.waited, look.count() > 0 && wait.cameWhileLooking);
    }
    return result;
}

template <typename T> std::vector<T> times(int count, T value)
{
    return std::vector<T>(static_cast<std::size_t>(count), value);
}

// The waits of a peer slow throughout, from the first rest until the rests are `longest` waits long:
// `misses` looks that ran out, then a rest that (doubling from `first`) is shorter than `longest`.
std::vector<LookoutWait> restsThatRunOut(int longest, int first, int misses, const LookoutWait& missed,
                                         const LookoutWait& quick)
{
    std::vector<LookoutWait> waits;
    for (int rest = first; rest < longest; rest *= 2) {
        waits.insert(waits.end(), static_cast<std::size_t>(misses), missed);
        waits.insert(waits.end(), static_cast<std::size_t>(rest), quick);
    }
    return waits;
}

// Whether the waits above look: each look that runs out does, no wait of a rest does.
std::vector<bool> restsThatRunOut(int longest, int first, int misses)
{
    std::vector<bool> looks;
    for (int rest = first; rest < longest; rest *= 2) {
        looks.insert(looks.end(), static_cast<std::size_t>(misses), true);
        looks.insert(looks.end(), static_cast<std::size_t>(rest), false);
    }
    return looks;
}

} // namespace

// A thread looks for its peer's message before it sleeps only once the exchange is steady and alone,
// with processors to spare, and stops looking for a while after its looks kept running out.
TEST(SerialExchangeLookout, AWaitLooksOnlyWhileTheSteadyPeerAnswersWithinTheLook)
{
    using tess::SerialExchangeLookout;
    constexpr int steady = SerialExchangeLookout::kSteadyWaits;
    constexpr int misses = SerialExchangeLookout::kMissesBeforeRest;
    constexpr int rest = SerialExchangeLookout::kFirstRestWaits;
    constexpr int longestRest = SerialExchangeLookout::kRestWaits;
    constexpr int enough = SerialExchangeLookout::kMinProcessors;
    const LookoutWait quick;
    const LookoutWait missed{.waited = 2ms, .cameWhileLooking = false};
    const LookoutWait crowded{.alone = false};
    const LookoutWait idle{.waited = 50ms, .cameWhileLooking = false};
    struct Case {
        const char* what;
        int processors;
        std::vector<LookoutWait> waits;
        std::vector<bool> expected;
    };
    const std::vector<Case> cases = {
        {"steady waits, then every wait looks", enough, times(steady + 3, quick),
         times(steady, false) + times(3, true)},
        {"too few processors: never", enough - 1, times(steady + 3, quick), times(steady + 3, false)},
        {"another exchange under way: no look, and steady again from there", enough,
         times(steady + 1, quick) + times(1, crowded) + times(steady + 1, quick),
         times(steady, false) + times(1, true) + times(1 + steady, false) + times(1, true)},
        {"a long wait (an idle connection) starts the count again", enough,
         times(steady + 1, quick) + times(1, idle) + times(steady + 1, quick),
         times(steady, false) + times(2, true) + times(steady, false) + times(1, true)},
        {"looks that keep running out rest, then look again", enough,
         times(steady, quick) + times(misses, missed) + times(rest + 1, quick),
         times(steady, false) + times(misses, true) + times(rest, false) + times(1, true)},
        {"looks that run out again after a rest rest twice as long", enough,
         times(steady, quick) + times(misses, missed) + times(rest, quick) + times(misses, missed) +
             times(2 * rest + 1, quick),
         times(steady, false) + times(misses, true) + times(rest, false) + times(misses, true) +
             times(2 * rest, false) + times(1, true)},
        {"a message found while looking makes the next rest a first one again", enough,
         times(steady, quick) + times(misses, missed) + times(rest, quick) + times(1, quick) +
             times(misses, missed) + times(rest + 1, quick),
         times(steady, false) + times(misses, true) + times(rest, false) + times(1 + misses, true) +
             times(rest, false) + times(1, true)},
        {"a peer slow throughout rests no longer than the longest rest", enough,
         times(steady, quick) + restsThatRunOut(longestRest, rest, misses, missed, quick) +
             times(misses, missed) + times(longestRest, quick) + times(misses, missed) +
             times(longestRest + 1, quick),
         times(steady, false) + restsThatRunOut(longestRest, rest, misses) + times(misses, true) +
             times(longestRest, false) + times(misses, true) + times(longestRest, false) + times(1, true)},
        {"a message found between looks that ran out keeps it looking", enough,
         times(steady, quick) + times(misses - 1, missed) + times(1, quick) + times(misses - 1, missed) +
             times(1, quick),
         times(steady, false) + times(2 * misses, true)},
    };
    for (const Case& c : cases) {
        SerialExchangeLookout rule(c.processors);
        EXPECT_EQ(looked(rule, c.waits), c.expected) << c.what;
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

// Why the main thread cannot be held here (another event loop than glib's, fewer than `processors`
// processors, no run delay kept by the kernel), or nothing; `whole` gets the processors it may use.
std::optional<std::string> whyTheMainThreadCannotBeHeld(int processors, cpu_set_t& whole)
{
    QAbstractEventDispatcher* dispatcher = QAbstractEventDispatcher::instance();
    if (dispatcher == nullptr || !dispatcher->inherits("QEventDispatcherGlib"))
        return "the main thread's event loop is not glib's";
    CPU_ZERO(&whole);
    if (::sched_getaffinity(0, sizeof whole, &whole) != 0)
        return "its processors are unknown";
    if (CPU_COUNT(&whole) < processors)
        return "fewer than " + std::to_string(processors) + " processors";
    if (!tess::WaitPlacement::threadRunDelay())
        return "no run delay kept by the kernel";
    return std::nullopt;
}

// The calling thread on `count` of `whole`'s processors (the one it runs on among them) for its life,
// then on what it had: with fewer than the lookout's processors the main thread's waits are placed.
class OnFewProcessors {
public:
    OnFewProcessors(cpu_set_t& whole, int count)
        : few_(tess::test::fewProcessorsOf(whole, count)), held_(few_)
    {
        if (held_.held())
            whole = few_;
    }
    bool narrowed() const { return held_.held(); }

private:
    cpu_set_t few_;
    tess::test::HeldOnProcessors held_;
};

} // namespace

// While an upload holds the main thread's exchange on a machine with few processors, the main thread
// stays on the processor it ran on (once its waits have been steady), waiting and running; the
// exchange's end gives its processors back.
TEST(SerialExchangePlacement, TheMainThreadStaysBesideItsPeerOnlyWhileAnExchangeIsHeld)
{
    cpu_set_t whole;
    if (const auto why = whyTheMainThreadCannotBeHeld(2, whole))
        GTEST_SKIP() << *why;
    const OnFewProcessors few(whole, 2);
    ASSERT_TRUE(few.narrowed());
    const std::string wholeList = listOf(whole);
    const pid_t mainThread = static_cast<pid_t>(::syscall(SYS_gettid));

    int wake[2];
    ASSERT_EQ(::pipe(wake), 0);
    QSocketNotifier notifier(wake[0], QSocketNotifier::Read);
    std::vector<ThreadPlace> awake;
    QObject::connect(&notifier, &QSocketNotifier::activated, [&] {
        char byte = 0;
        ASSERT_EQ(::read(wake[0], &byte, 1), 1);
        ThreadPlace place = placeOf(mainThread);
        place.lastProcessor = ::sched_getcpu();
        awake.push_back(place);
    });

    // Another thread looks at the main thread each time it is blocked in its wait, then wakes it.
    // Enough waits for a loaded machine, where the main thread running free moves now and then and
    // each move starts its count of steady waits again; once held it stays.
    constexpr int kWaits = 6 * SerialExchangePlacement::kSteadyWaits;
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
    cpu_set_t afterTheExchange;
    CPU_ZERO(&afterTheExchange);
    ::sched_getaffinity(0, sizeof afterTheExchange, &afterTheExchange);
    waitTimes(SerialExchangePlacement::kSteadyWaits + 2);
    done = true;
    looker.join();
    ::close(wake[0]);
    ::close(wake[1]);

    EXPECT_EQ(listOf(afterTheExchange), wholeList);
    constexpr auto kAll = static_cast<std::size_t>(kWaits + SerialExchangePlacement::kSteadyWaits + 2);
    ASSERT_EQ(waiting.size(), kAll);
    ASSERT_EQ(awake.size(), kAll);
    int heldWaiting = 0;
    int heldAwake = 0;
    for (std::size_t i = 0; i < kAll; ++i) {
        const bool duringTheExchange = i >= SerialExchangePlacement::kSteadyWaits && i < kWaits;
        for (const auto& [place, count, what] :
             {std::tuple{waiting[i], &heldWaiting, "waiting"}, std::tuple{awake[i], &heldAwake, "awake"}}) {
            if (place.allowed == wholeList)
                continue;
            // Held: on one processor, the one it runs or last ran on, and only during the exchange.
            EXPECT_TRUE(duringTheExchange) << what << " " << i << " held to " << place.allowed;
            EXPECT_EQ(place.allowed, std::to_string(place.lastProcessor)) << what << " " << i;
            ++*count;
        }
    }
    // Waits are steady here unless the machine is far too busy to tell: most are held beside the peer,
    // and the main thread stays held while it runs between them.
    EXPECT_GE(heldWaiting, SerialExchangePlacement::kSteadyWaits);
    EXPECT_GE(heldAwake, SerialExchangePlacement::kSteadyWaits);
}

namespace {

// The processors the calling thread may run on.
std::string ownProcessors()
{
    cpu_set_t mask;
    CPU_ZERO(&mask);
    ::sched_getaffinity(0, sizeof mask, &mask);
    return listOf(mask);
}

// Runs the main thread's loop around waits that end at once, with an exchange held, until the main
// thread is held to one processor (or a bound of waits passes); the processor, or -1.
int holdTheMainThread()
{
    int wake[2];
    if (::pipe(wake) != 0)
        return -1;
    int held = -1;
    {
        QSocketNotifier notifier(wake[0], QSocketNotifier::Read);
        QObject::connect(&notifier, &QSocketNotifier::activated, [&] {
            char byte = 0;
            (void)::read(wake[0], &byte, 1);
        });
        for (int wait = 0; wait < 10'000 && held < 0; ++wait) {
            const char byte = 1;
            if (::write(wake[1], &byte, 1) != 1)
                break;
            QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
            cpu_set_t mask;
            CPU_ZERO(&mask);
            if (::sched_getaffinity(0, sizeof mask, &mask) == 0 && CPU_COUNT(&mask) == 1)
                held = ::sched_getcpu();
        }
    }
    ::close(wake[0]);
    ::close(wake[1]);
    return held;
}

} // namespace

// Nothing the held main thread starts keeps its one processor: a thread started outside the hold, a
// child process, a pool thread born for its work, and a thread a library starts (Qt's own), which the
// exchange's end gives its processors back. The main thread gets back the processors the user gave it.
TEST(SerialExchangePlacement, NothingTheHeldMainThreadStartsKeepsItsOneProcessor)
{
    cpu_set_t whole;
    // One processor of the user's choice for the main thread is left out of it, and one more is held.
    if (const auto why = whyTheMainThreadCannotBeHeld(3, whole))
        GTEST_SKIP() << *why;
    const OnFewProcessors few(whole, 3);
    ASSERT_TRUE(few.narrowed());
    // The user's own choice for the main thread (as taskset makes it): all but its last processor.
    cpu_set_t users = whole;
    for (int cpu = CPU_SETSIZE - 1; cpu >= 0; --cpu) {
        if (CPU_ISSET(cpu, &users)) {
            CPU_CLR(cpu, &users);
            break;
        }
    }
    ASSERT_EQ(::sched_setaffinity(0, sizeof users, &users), 0);
    const std::string usersList = listOf(users);

    std::optional<tess::eventloop::MainThreadSerialExchange> exchange;
    QMetaObject::invokeMethod(
        QCoreApplication::instance(), [&] { exchange.emplace(); }, Qt::QueuedConnection);
    QCoreApplication::processEvents();
    ASSERT_TRUE(exchange.has_value());
    const int held = holdTheMainThread();
    ASSERT_GE(held, 0) << "the main thread was never held";
    ASSERT_EQ(ownProcessors(), std::to_string(held));

    // A thread started outside the hold.
    std::string startedOutside;
    tess::startThreadOutsideHold([&] { startedOutside = ownProcessors(); }).join();
    // A child process.
    const auto child = tess::runChildProcessToCompletion(
        {.executable = "/bin/grep", .arguments = {"Cpus_allowed_list", "/proc/self/status"}},
        std::chrono::minutes(1));
    // Pool threads born for the work handed to them now: two more places than the pool had, and work
    // for every place, each piece held until all have started, so that at least two threads are born.
    QThreadPool* pool = QThreadPool::globalInstance();
    const int placesBefore = pool->maxThreadCount();
    pool->setMaxThreadCount(placesBefore + 2);
    const int pieces = pool->maxThreadCount();
    std::mutex mutex;
    std::condition_variable allStarted;
    int started = 0;
    std::vector<std::string> poolProcessors;
    for (int piece = 0; piece < pieces; ++piece) {
        tess::eventloop::runOnWorkerThread([&] {
            std::unique_lock lock(mutex);
            poolProcessors.push_back(ownProcessors());
            ++started;
            allStarted.notify_all();
            allStarted.wait(lock, [&] { return started == pieces; });
        });
    }
    // A thread that a library starts from the held thread, out of reach of the above.
    std::atomic<bool> exchangeOver{false};
    std::string libraryBeforeEnd;
    std::string libraryAfterEnd;
    std::unique_ptr<QThread> library(QThread::create([&] {
        libraryBeforeEnd = ownProcessors();
        while (!exchangeOver.load())
            std::this_thread::yield();
        libraryAfterEnd = ownProcessors();
    }));
    library->start();
    {
        std::unique_lock lock(mutex);
        allStarted.wait(lock, [&] { return started == pieces; });
    }
    while (libraryBeforeEnd.empty())
        std::this_thread::yield();
    // Still held after all that.
    EXPECT_EQ(ownProcessors(), std::to_string(held));

    exchange.reset();
    exchangeOver = true;
    library->wait();
    while (tess::eventloop::outstandingWork() > 0)
        QCoreApplication::processEvents(QEventLoop::AllEvents);
    pool->setMaxThreadCount(placesBefore);
    const std::string mainAfter = ownProcessors();
    ::sched_setaffinity(0, sizeof whole, &whole);

    EXPECT_EQ(mainAfter, usersList);
    EXPECT_EQ(startedOutside, usersList);
    EXPECT_NE(child.output.find(usersList), std::string::npos) << child.output;
    ASSERT_EQ(poolProcessors.size(), static_cast<std::size_t>(pieces));
    for (const std::string& processors : poolProcessors)
        EXPECT_NE(processors, std::to_string(held));
    // The library's thread had the one processor until the exchange ended, then got the user's.
    EXPECT_EQ(libraryBeforeEnd, std::to_string(held));
    EXPECT_EQ(libraryAfterEnd, usersList);
}

// With processors to spare, the main thread looks for its peer's answer awake on a processor of its own
// instead: however steady its waits during a held exchange, it is never held to one processor, and the
// answers are all taken.
TEST(SerialExchangeLookout, TheMainThreadWithProcessorsToSpareLooksInsteadOfBeingHeld)
{
    cpu_set_t whole;
    if (const auto why = whyTheMainThreadCannotBeHeld(tess::SerialExchangeLookout::kMinProcessors, whole))
        GTEST_SKIP() << *why;
    ASSERT_EQ(tess::callingThreadProcessorCount(), CPU_COUNT(&whole));
    std::optional<tess::eventloop::MainThreadSerialExchange> exchange;
    QMetaObject::invokeMethod(
        QCoreApplication::instance(), [&] { exchange.emplace(); }, Qt::QueuedConnection);
    QCoreApplication::processEvents();
    ASSERT_TRUE(exchange.has_value());
    // Far more steady waits than the placement needs to hold the thread.
    EXPECT_EQ(holdTheMainThread(), -1) << "the main thread was held";
    exchange.reset();
    EXPECT_EQ(ownProcessors(), listOf(whole));
}
