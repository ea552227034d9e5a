#pragma once

#include <concepts>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <utility>
#include <vector>

namespace tess {

// Keeps a subscription alive; destroying or cancelling it unsubscribes. It may outlive what it
// subscribed to.
class Subscription {
public:
    Subscription() = default;
    explicit Subscription(std::function<void()> unsubscribe) : unsubscribe_(std::move(unsubscribe)) {}
    Subscription(Subscription&& other) noexcept : unsubscribe_(std::exchange(other.unsubscribe_, {})) {}
    Subscription& operator=(Subscription&& other) noexcept;
    Subscription(const Subscription&) = delete;
    Subscription& operator=(const Subscription&) = delete;
    ~Subscription() { cancel(); }

    void cancel();
    bool isActive() const { return static_cast<bool>(unsubscribe_); }

private:
    std::function<void()> unsubscribe_;
};

// An observable field of a model, used on the main thread. Subscribers are told of each new value
// after it is stored; a set that leaves an equality-comparable value unchanged tells nobody.
// Subscribing does not replay the current value: read get() first. A subscriber may subscribe,
// unsubscribe or set during a notification; one removed meanwhile is not called again.
template <class T> class Published {
    using Callback = std::function<void(const T&)>;
    struct Subscribers {
        std::uint64_t lastId = 0;
        std::map<std::uint64_t, std::shared_ptr<Callback>> callbacks;
    };

public:
    Published() : Published(T{}) {}
    explicit Published(T initial) : value_(std::move(initial)), subscribers_(std::make_shared<Subscribers>())
    {
    }
    Published(const Published&) = delete;
    Published& operator=(const Published&) = delete;

    const T& get() const { return value_; }

    void set(T value)
    {
        if constexpr (std::equality_comparable<T>) {
            if (value_ == value)
                return;
        }
        value_ = std::move(value);
        notify();
    }

    // Changes the value through `change`, as a set of a changed copy would. With nobody subscribed
    // there is nobody to tell, so the value is changed where it lies: a large record changed many
    // times a second (a backup's live state, once or more per file) is then neither copied nor
    // compared. A change that throws leaves the value as it was only when someone is subscribed.
    template <class Change> void update(Change&& change)
    {
        if (subscribers_->callbacks.empty()) {
            change(value_);
            return;
        }
        T changed = value_;
        change(changed);
        set(std::move(changed));
    }

    // Subscribing changes no value, so a read-only view may subscribe too.
    [[nodiscard]] Subscription subscribe(Callback callback) const
    {
        const std::uint64_t id = ++subscribers_->lastId;
        subscribers_->callbacks.emplace(id, std::make_shared<Callback>(std::move(callback)));
        // The subscription holds the list weakly: the field may go first.
        return Subscription([weak = std::weak_ptr<Subscribers>(subscribers_), id] {
            if (auto subscribers = weak.lock())
                subscribers->callbacks.erase(id);
        });
    }

    std::size_t subscriberCount() const { return subscribers_->callbacks.size(); }

private:
    void notify()
    {
        if (subscribers_->callbacks.empty())
            return;
        // The list and the value may change while callbacks run, so both are taken first.
        auto subscribers = subscribers_;
        std::vector<std::pair<std::uint64_t, std::shared_ptr<Callback>>> snapshot(
            subscribers->callbacks.begin(), subscribers->callbacks.end());
        const T value = value_;
        for (auto& [id, callback] : snapshot) {
            if (subscribers->callbacks.count(id) != 0)
                (*callback)(value);
        }
    }

    T value_;
    std::shared_ptr<Subscribers> subscribers_;
};

} // namespace tess
