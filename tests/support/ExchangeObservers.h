#pragma once

#include "platform/HttpSession.h"
#include "tests/support/RunSync.h"

#include <algorithm>
#include <chrono>
#include <functional>
#include <list>
#include <set>

namespace tess::test {

// Several observers of this process's daemon exchanges at once over the session's one hook: a kill
// point and a paced clock may both watch the same requests. Each observes from its construction to its
// destruction, on the main thread.
class ExchangeObservation {
public:
    using Observer = std::function<void(http::ExchangeMoment, const http::Request&)>;

    explicit ExchangeObservation(Observer observer)
    {
        auto& all = observers();
        entry_ = all.insert(all.end(), std::move(observer));
        if (all.size() == 1)
            http::setExchangeObserverForTesting([](http::ExchangeMoment moment, const http::Request& request) {
                // A copy: an observer may end another's observation.
                const auto current = observers();
                for (const auto& each : current)
                    each(moment, request);
            });
    }
    ~ExchangeObservation()
    {
        auto& all = observers();
        all.erase(entry_);
        if (all.empty())
            http::setExchangeObserverForTesting(nullptr);
    }
    ExchangeObservation(const ExchangeObservation&) = delete;
    ExchangeObservation& operator=(const ExchangeObservation&) = delete;

private:
    static std::list<Observer>& observers()
    {
        static std::list<Observer> all;
        return all;
    }
    std::list<Observer>::iterator entry_;
};

// The requests of this process sent and not yet answered (or ended unanswered): while there are any,
// the daemon has work of the program's in hand.
class ExchangesAwaitingAnswer {
public:
    ExchangesAwaitingAnswer()
        : observation_([this](http::ExchangeMoment moment, const http::Request& request) {
              if (moment == http::ExchangeMoment::sending)
                  awaiting_.insert(&request);
              else
                  awaiting_.erase(&request);
          })
    {
    }
    bool any() const { return !awaiting_.empty(); }

private:
    // A task's request stays where it is from its sending to its end.
    std::set<const http::Request*> awaiting_;
    ExchangeObservation observation_;
};

// The end of a walk over the daemon: the loop runs until the requests still with the daemon have their
// answers (the daemon answers in real time; two seconds of the wall clock at most, which only bounds a
// request that is not answered) and what those answers started has run.
inline void letRequestsEnd(const ExchangesAwaitingAnswer& exchanges)
{
    (void)driveEventLoopUntilWithin([&] { return !exchanges.any(); }, std::chrono::seconds(2));
    drainEventLoop();
}

} // namespace tess::test
