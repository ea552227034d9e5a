#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

// Notifications between the program's processes (the main program and its extensions). A
// notification only wakes its receivers; what it is about lives in shared files, so it carries at
// most a short text.
namespace tess {

struct DistributedNotification {
    std::string name;
    std::optional<std::string> object;
    bool operator==(const DistributedNotification&) const = default;
};

using DistributedNotificationHandler = std::function<void(const DistributedNotification&)>;

// Keeps one observation alive; destroying it (or cancel()) stops deliveries. A handler that is
// already queued is not called after cancel() returns on the main thread.
class NotificationObservation {
public:
    NotificationObservation() = default;
    NotificationObservation(NotificationObservation&& other) noexcept;
    NotificationObservation& operator=(NotificationObservation&& other) noexcept;
    NotificationObservation(const NotificationObservation&) = delete;
    NotificationObservation& operator=(const NotificationObservation&) = delete;
    ~NotificationObservation();

    void cancel();
    bool isActive() const { return static_cast<bool>(cancel_); }

private:
    friend class DistributedNotificationCenter;
    explicit NotificationObservation(std::function<void()> cancel) : cancel_(std::move(cancel)) {}
    std::function<void()> cancel_;
};

// Posts and observes notifications as signals on a D-Bus message bus, so that every process of the
// user's session sees them; without a reachable bus it falls back to delivering within this process.
// Handlers always run on the main thread, after post() has returned.
class DistributedNotificationCenter {
public:
    // The process-wide centre on the session bus (or in-process when there is none).
    static DistributedNotificationCenter& shared();

    // A centre on the bus at `address` (a D-Bus address); in-process when it cannot be reached.
    explicit DistributedNotificationCenter(const std::string& address);
    // A centre that only delivers within this process.
    static std::unique_ptr<DistributedNotificationCenter> inProcess();

    ~DistributedNotificationCenter();
    DistributedNotificationCenter(const DistributedNotificationCenter&) = delete;
    DistributedNotificationCenter& operator=(const DistributedNotificationCenter&) = delete;

    // May be called from any thread.
    void post(const std::string& name, const std::optional<std::string>& object = std::nullopt);
    // Delivers a notification that another process of the program posted and that reached this one by
    // another way than the bus (the program's own socket): to this process's observers only, on the
    // main thread, after this returns, as one from the bus arrives. May be called from any thread.
    void deliverHere(const std::string& name, const std::optional<std::string>& object = std::nullopt);

    // Calls handler on the main thread for every notification named `name`, from any sender.
    [[nodiscard]] NotificationObservation observe(const std::string& name,
                                                  DistributedNotificationHandler handler);

    bool usesBus() const;

    struct State;

private:
    struct InProcessTag {};
    struct SessionBusTag {};
    explicit DistributedNotificationCenter(InProcessTag);
    explicit DistributedNotificationCenter(SessionBusTag);
    std::shared_ptr<State> state_;
};

} // namespace tess
