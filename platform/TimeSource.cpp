#include "platform/TimeSource.h"

#include "platform/EventLoop.h"

#include <algorithm>
#include <atomic>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <utility>
#include <vector>

namespace tess {

namespace {

using Clock = std::chrono::system_clock;
using Steady = std::chrono::steady_clock;

// Adds without wrapping round: a sleep "for ever" must not turn into a deadline in the past.
template <class Point> Point saturatingAdd(Point base, std::chrono::nanoseconds delta)
{
    using Duration = typename Point::duration;
    const auto step = std::chrono::duration_cast<Duration>(delta);
    const auto since = base.time_since_epoch();
    if (step.count() > 0 && since > Duration::max() - step)
        return Point(Duration::max());
    if (step.count() < 0 && since < Duration::min() - step)
        return Point(Duration::min());
    return base + step;
}

std::chrono::nanoseconds saturatingDifference(Clock::time_point later, Clock::time_point earlier)
{
    const auto a = later.time_since_epoch();
    const auto b = earlier.time_since_epoch();
    using Duration = Clock::duration;
    if (b.count() < 0 && a > Duration::max() + b)
        return std::chrono::nanoseconds::max();
    if (b.count() > 0 && a < Duration::min() + b)
        return std::chrono::nanoseconds::min();
    return std::chrono::duration_cast<std::chrono::nanoseconds>(a - b);
}

struct Installed {
    std::mutex mutex;
    std::shared_ptr<TimeSource> source;
    // Whether `source` holds one, written with it under the lock and read without it: the time without
    // an installed source is the real clock's, which every thread asks for many times a file while a
    // restore runs; the lock and the shared count of the source, taken for each of those, made all the
    // threads queue for one lock and pass one counter among them.
    std::atomic<bool> holdsSource{false};
};

// Never destroyed: a worker thread that still runs while the process exits (a log queue draining its
// last entry) asks for the time after static destructors have begun.
Installed& installed()
{
    static Installed* value = new Installed;
    return *value;
}

// The real clock. Pending wakes are kept in due order and one main-thread timer is armed for the
// earliest, so a thousand sleepers cost one timer.
class SystemTimeSource final : public TimeSource {
public:
    TimePoint now() const override { return Clock::now(); }

    WakeId scheduleAfter(std::chrono::nanoseconds delay, Wake wake) override
    {
        return add(saturatingAdd(Steady::now(), delay), std::nullopt, std::move(wake));
    }

    WakeId scheduleAt(TimePoint deadline, Wake wake) override
    {
        const auto remaining = saturatingDifference(deadline, Clock::now());
        return add(saturatingAdd(Steady::now(), remaining), deadline, std::move(wake));
    }

    void cancelWake(WakeId id) override
    {
        auto found = keys_.find(id);
        if (found == keys_.end())
            return;
        auto entry = entries_.extract(found->second);
        auto key = keys_.extract(found);
        // The wake goes now, as with an erase; its place is kept for the next one.
        entry.mapped() = Entry{};
        keep(spareEntries_, std::move(entry));
        keep(spareKeys_, std::move(key));
        arm();
    }

private:
    using Key = std::pair<Steady::time_point, WakeId>;
    struct Entry {
        Wake wake;
        // For wall-clock deadlines: re-checked when the timer fires, in case the wall clock moved.
        std::optional<TimePoint> wallDeadline;
    };

    WakeId add(Steady::time_point due, std::optional<TimePoint> wallDeadline, Wake wake)
    {
        const WakeId id = ++lastId_;
        const Key key{due, id};
        if (!spareEntries_.empty() && !spareKeys_.empty()) {
            auto entry = std::move(spareEntries_.back());
            spareEntries_.pop_back();
            auto place = std::move(spareKeys_.back());
            spareKeys_.pop_back();
            entry.key() = key;
            entry.mapped() = Entry{std::move(wake), wallDeadline};
            place.key() = id;
            place.mapped() = key;
            entries_.insert(std::move(entry));
            keys_.insert(std::move(place));
        } else {
            entries_.emplace(key, Entry{std::move(wake), wallDeadline});
            keys_.emplace(id, key);
        }
        arm();
        return id;
    }

    // Requests one after another each add a time-out and cancel it as they end: the places of the
    // cancelled ones serve the next instead of being freed and allocated again, a few times a request.
    template <class Node> static void keep(std::vector<Node>& spares, Node node)
    {
        if (spares.size() < kSparePlaces)
            spares.push_back(std::move(node));
    }

    void fire()
    {
        // The timer is single-shot: it holds no wake any more.
        armedFor_.reset();
        while (!entries_.empty()) {
            auto first = entries_.begin();
            const auto steadyNow = Steady::now();
            if (first->first.first > steadyNow)
                break;
            const WakeId id = first->first.second;
            Entry entry = std::move(first->second);
            entries_.erase(first);
            keys_.erase(id);
            if (entry.wallDeadline && Clock::now() < *entry.wallDeadline) {
                const auto remaining = saturatingDifference(*entry.wallDeadline, Clock::now());
                const Key key{saturatingAdd(steadyNow, remaining), id};
                entries_.emplace(key, std::move(entry));
                keys_.emplace(id, key);
                continue;
            }
            // The woken sleeper may schedule or cancel other wakes; nothing here is held across it.
            entry.wake(true);
        }
        arm();
    }

    void arm()
    {
        // A timer running for a moment no later than the earliest wake is left as it is, even when the
        // wake it was started for is gone: firing early finds nothing due and starts it again for the
        // earliest then. Requests one after another each add their time-out and cancel it as they end,
        // mostly with no other wake pending: stopping the timer at each cancel and starting it at the
        // next add cost more than the rest of the time-out, where a kept timer fires once per time-out
        // span.
        if (timer_ && armedFor_ && (entries_.empty() || armedFor_->first <= entries_.begin()->first.first))
            return;
        if (entries_.empty()) {
            if (timer_)
                timer_->stop();
            armedFor_.reset();
            return;
        }
        if (!timer_)
            timer_ = std::make_unique<eventloop::MainThreadTimer>([this] { fire(); });
        armedFor_ = entries_.begin()->first;
        const auto remaining = entries_.begin()->first.first - Steady::now();
        timer_->start(
            std::chrono::ceil<std::chrono::milliseconds>(std::max(remaining, Steady::duration::zero())));
    }

    static constexpr std::size_t kSparePlaces = 16;
    std::map<Key, Entry> entries_;
    std::map<WakeId, Key> keys_;
    std::vector<std::map<Key, Entry>::node_type> spareEntries_;
    std::vector<std::map<WakeId, Key>::node_type> spareKeys_;
    WakeId lastId_ = 0;
    std::unique_ptr<eventloop::MainThreadTimer> timer_;
    // The wake the timer is running for, none while it holds none.
    std::optional<Key> armedFor_;
};

} // namespace

std::shared_ptr<TimeSource> systemTimeSource()
{
    // Never destroyed, as `installed()`.
    static const auto* source = new std::shared_ptr<TimeSource>(std::make_shared<SystemTimeSource>());
    return *source;
}

std::shared_ptr<TimeSource> currentTimeSource()
{
    Installed& state = installed();
    {
        std::lock_guard lock(state.mutex);
        if (state.source)
            return state.source;
    }
    return systemTimeSource();
}

std::chrono::system_clock::time_point now()
{
    if (!installed().holdsSource.load(std::memory_order_acquire))
        return Clock::now();
    return currentTimeSource()->now();
}

ScopedTimeSource::ScopedTimeSource(std::shared_ptr<TimeSource> source)
{
    Installed& state = installed();
    std::lock_guard lock(state.mutex);
    previous_ = std::exchange(state.source, std::move(source));
    state.holdsSource.store(state.source != nullptr, std::memory_order_release);
}

ScopedTimeSource::~ScopedTimeSource()
{
    Installed& state = installed();
    std::shared_ptr<TimeSource> replaced;
    {
        std::lock_guard lock(state.mutex);
        replaced = std::exchange(state.source, std::move(previous_));
        state.holdsSource.store(state.source != nullptr, std::memory_order_release);
    }
    // `replaced` may be the last owner of a test clock; it ends outside the lock.
}

// ---------------------------------------------------------------------------------------------------

struct VirtualClock::State {
    using Key = std::pair<TimePoint, WakeId>;

    mutable std::mutex mutex;
    TimePoint now;
    Mode mode;
    std::map<Key, Wake> wakes;
    std::map<WakeId, TimePoint> deadlines;
    // Wakes that are time-outs: automatic steps never move time to them for their own sake.
    std::set<WakeId> timeouts;
    // Wakes after a span rather than at a wall-clock deadline; a wall-clock jump carries them along.
    std::set<WakeId> spans;
    WakeId lastId = 0;
    bool stepQueued = false;

    // The deadline of the earliest wake that is not a time-out.
    std::optional<TimePoint> earliestSleeper() const
    {
        for (const auto& [key, wake] : wakes) {
            if (!timeouts.contains(key.second))
                return key.first;
        }
        return std::nullopt;
    }

    // Takes the earliest wake when it is due by `limit`, moving time to its deadline.
    std::optional<Wake> takeDue(std::optional<TimePoint> limit)
    {
        if (wakes.empty())
            return std::nullopt;
        auto first = wakes.begin();
        if (limit && first->first.first > *limit)
            return std::nullopt;
        now = std::max(now, first->first.first);
        Wake wake = std::move(first->second);
        deadlines.erase(first->first.second);
        timeouts.erase(first->first.second);
        spans.erase(first->first.second);
        wakes.erase(first);
        return wake;
    }
};

// One sleeper per turn of the event loop, so whatever a woken sleeper starts runs before time moves
// on to the next one.
void VirtualClock::runAutomaticStep(const std::weak_ptr<State>& weak)
{
    auto state = weak.lock();
    if (!state)
        return;
    std::optional<Wake> wake;
    {
        std::lock_guard lock(state->mutex);
        state->stepQueued = false;
        // Time moves to the earliest sleeper; time-outs due on the way fire first.
        if (const auto sleeper = state->earliestSleeper())
            wake = state->takeDue(*sleeper);
    }
    if (wake)
        (*wake)(true);
    queueAutomaticStep(state);
}

void VirtualClock::queueAutomaticStep(const std::shared_ptr<State>& state)
{
    {
        std::lock_guard lock(state->mutex);
        if (state->mode != Mode::automatic || state->stepQueued || !state->earliestSleeper())
            return;
        state->stepQueued = true;
    }
    eventloop::postToMainThread([weak = std::weak_ptr<State>(state)] { runAutomaticStep(weak); });
}

VirtualClock::TimePoint VirtualClock::defaultStart()
{
    return TimePoint(std::chrono::seconds(1735689600));
}

VirtualClock::VirtualClock(TimePoint start, Mode mode) : state_(std::make_shared<State>())
{
    state_->now = start;
    state_->mode = mode;
}

VirtualClock::~VirtualClock()
{
    std::map<State::Key, Wake> pending;
    {
        std::lock_guard lock(state_->mutex);
        pending.swap(state_->wakes);
        state_->deadlines.clear();
        state_->timeouts.clear();
        state_->spans.clear();
    }
    for (auto& [key, wake] : pending)
        wake(false);
}

VirtualClock::TimePoint VirtualClock::now() const
{
    std::lock_guard lock(state_->mutex);
    return state_->now;
}

VirtualClock::WakeId VirtualClock::scheduleAfter(std::chrono::nanoseconds delay, Wake wake)
{
    WakeId id;
    {
        std::lock_guard lock(state_->mutex);
        id = ++state_->lastId;
        const auto deadline = saturatingAdd(state_->now, delay);
        state_->wakes.emplace(State::Key{deadline, id}, std::move(wake));
        state_->deadlines.emplace(id, deadline);
        state_->spans.insert(id);
    }
    queueAutomaticStep(state_);
    return id;
}

VirtualClock::WakeId VirtualClock::scheduleAt(TimePoint deadline, Wake wake)
{
    WakeId id;
    {
        std::lock_guard lock(state_->mutex);
        id = ++state_->lastId;
        state_->wakes.emplace(State::Key{deadline, id}, std::move(wake));
        state_->deadlines.emplace(id, deadline);
    }
    queueAutomaticStep(state_);
    return id;
}

VirtualClock::WakeId VirtualClock::scheduleTimeoutAfter(std::chrono::nanoseconds delay, Wake wake)
{
    WakeId id;
    {
        std::lock_guard lock(state_->mutex);
        id = ++state_->lastId;
        const auto deadline = saturatingAdd(state_->now, delay);
        state_->wakes.emplace(State::Key{deadline, id}, std::move(wake));
        state_->deadlines.emplace(id, deadline);
        state_->timeouts.insert(id);
        state_->spans.insert(id);
    }
    return id;
}

void VirtualClock::cancelWake(WakeId id)
{
    Wake dropped;
    std::lock_guard lock(state_->mutex);
    auto found = state_->deadlines.find(id);
    if (found == state_->deadlines.end())
        return;
    auto entry = state_->wakes.find(State::Key{found->second, id});
    dropped = std::move(entry->second);
    state_->wakes.erase(entry);
    state_->deadlines.erase(found);
    state_->timeouts.erase(id);
    state_->spans.erase(id);
}

void VirtualClock::advance(std::chrono::nanoseconds by)
{
    const TimePoint target = saturatingAdd(now(), by);
    for (;;) {
        std::optional<Wake> wake;
        {
            std::lock_guard lock(state_->mutex);
            wake = state_->takeDue(target);
            if (!wake) {
                state_->now = std::max(state_->now, target);
                return;
            }
        }
        (*wake)(true);
    }
}

void VirtualClock::jumpWallClock(std::chrono::nanoseconds by)
{
    {
        std::lock_guard lock(state_->mutex);
        state_->now = saturatingAdd(state_->now, by);
        std::map<State::Key, Wake> moved;
        for (auto entry = state_->wakes.begin(); entry != state_->wakes.end();) {
            const auto id = entry->first.second;
            if (!state_->spans.contains(id)) {
                ++entry;
                continue;
            }
            const auto deadline = saturatingAdd(entry->first.first, by);
            moved.emplace(State::Key{deadline, id}, std::move(entry->second));
            state_->deadlines[id] = deadline;
            entry = state_->wakes.erase(entry);
        }
        state_->wakes.merge(moved);
    }
    queueAutomaticStep(state_);
}

bool VirtualClock::wakeNext()
{
    std::optional<Wake> wake;
    {
        std::lock_guard lock(state_->mutex);
        wake = state_->takeDue(std::nullopt);
    }
    if (!wake)
        return false;
    (*wake)(true);
    return true;
}

std::size_t VirtualClock::pendingWakes() const
{
    std::lock_guard lock(state_->mutex);
    return state_->wakes.size();
}

VirtualClock::Install::Install(TimePoint start, Mode mode)
    : clock_(std::make_shared<VirtualClock>(start, mode)), guard_(clock_)
{
}

struct ScheduledWake::State {
    std::mutex mutex;
    bool ended = false; // cancelled, or the work ran
    std::optional<TimeSource::WakeId> id;
    std::shared_ptr<TimeSource> source;
    std::function<void()> work;

    // On the main thread.
    static void arm(const std::shared_ptr<State>& state, std::chrono::nanoseconds delay)
    {
        std::lock_guard lock(state->mutex);
        if (state->ended)
            return;
        state->id =
            state->source->scheduleTimeoutAfter(delay, [weak = std::weak_ptr<State>(state)](bool reached) {
                auto self = weak.lock();
                if (!self)
                    return;
                std::function<void()> work;
                {
                    std::lock_guard lock(self->mutex);
                    if (self->ended)
                        return;
                    self->ended = true;
                    self->id.reset();
                    work = std::move(self->work);
                }
                if (reached && work)
                    work();
            });
    }
};

ScheduledWake ScheduledWake::after(std::chrono::nanoseconds delay, std::function<void()> work)
{
    ScheduledWake wake;
    wake.state_ = std::make_shared<State>();
    wake.state_->source = currentTimeSource();
    wake.state_->work = std::move(work);
    const auto delayOrNone = std::max(delay, std::chrono::nanoseconds::zero());
    if (eventloop::isMainThread())
        State::arm(wake.state_, delayOrNone);
    else
        eventloop::postToMainThread([state = wake.state_, delayOrNone] { State::arm(state, delayOrNone); });
    return wake;
}

ScheduledWake::~ScheduledWake()
{
    cancel();
}

ScheduledWake& ScheduledWake::operator=(ScheduledWake&& other) noexcept
{
    if (this != &other) {
        cancel();
        state_ = std::move(other.state_);
    }
    return *this;
}

void ScheduledWake::cancel()
{
    if (!state_)
        return;
    std::optional<TimeSource::WakeId> id;
    {
        std::lock_guard lock(state_->mutex);
        state_->ended = true;
        state_->work = nullptr;
        id = std::exchange(state_->id, std::nullopt);
    }
    if (id) {
        // The time source is the main thread's; a cancel from elsewhere is carried there.
        if (eventloop::isMainThread())
            state_->source->cancelWake(*id);
        else
            eventloop::postToMainThread([source = state_->source, id] { source->cancelWake(*id); });
    }
    state_.reset();
}

} // namespace tess
