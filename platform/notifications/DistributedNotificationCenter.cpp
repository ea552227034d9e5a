/*
 * Carries named notifications between processes as one D-Bus signal, or within this process when
 * there is no bus. A post goes out on the bus and comes back through the receiver's slot, or is
 * queued on the main thread; both ways end in State::deliver, which calls the observers registered
 * under that name. The State is held by the centre alone, while the receiver, queued deliveries
 * and observations keep weak pointers to it, so any of them may outlast the centre and then do
 * nothing. A mutex guards the observer table, and the connection is set only during construction.
 */
#include "platform/notifications/DistributedNotificationCenter.h"

#include "platform/EventLoop.h"

#include "platform/notifications/DBusNotificationReceiver.h"

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QThread>
#include <QUuid>

#include <atomic>
#include <cstdlib>
#include <map>
#include <mutex>
#include <vector>

namespace tess {

namespace {

// Every process of the program speaks this one signal; the notification's own name travels as an
// argument because notification names are not valid bus member names.
const QString kSignalPath = QStringLiteral("/io/quorvatel/Tessellarium/DistributedNotification");
const QString kSignalInterface = QStringLiteral("io.quorvatel.Tessellarium.DistributedNotification");
const QString kSignalMember = QStringLiteral("Posted");

// Shared by the table, by a delivery under way and by the observation's cancel function. The flag
// is atomic because cancelling may happen on another thread than the delivery that reads it.
struct Observer {
    std::string name;
    DistributedNotificationHandler handler;
    std::atomic<bool> active{true};
};

// Qt keeps connections by name within a process. A fresh name gives each centre a connection of
// its own, so closing it cannot cut off another centre or other users of the session bus.
QString uniqueConnectionName()
{
    return QStringLiteral("io.quorvatel.Tessellarium.notifications.") +
           QUuid::createUuid().toString(QUuid::WithoutBraces);
}

} // namespace

struct DistributedNotificationCenter::State : std::enable_shared_from_this<State> {
    std::mutex mutex;
    std::uint64_t nextObserverId = 1;
    std::map<std::uint64_t, std::shared_ptr<Observer>> observers;
    std::optional<QDBusConnection> connection;
    QString connectionName;
    std::unique_ptr<DBusNotificationReceiver> receiver;

    ~State()
    {
        // The subscription is removed while the receiver still exists, and the connection closed
        // after that.
        if (connection) {
            connection->disconnect(QString(), kSignalPath, kSignalInterface, kSignalMember, receiver.get(),
                                   SLOT(posted(QString, bool, QString)));
            QDBusConnection::disconnectFromBus(connectionName);
        }
        // A QObject must not be deleted from another thread while its own may be delivering an
        // event to it, so in that case the deletion is left to the receiver's thread.
        if (receiver && receiver->thread() != QThread::currentThread())
            receiver.release()->deleteLater();
    }

    // Opens the connection and subscribes to the signal; leaves `connection` empty when the bus cannot
    // be reached, which makes the centre deliver in-process.
    void attach(QDBusConnection opened)
    {
        if (!opened.isConnected()) {
            QDBusConnection::disconnectFromBus(connectionName);
            return;
        }
        // Needs a State already owned by a shared_ptr, which is why the constructors call attach()
        // after make_shared and State has no constructor that does so. A strong pointer here would
        // form a cycle, since the State owns the receiver that owns this function.
        std::weak_ptr<State> weak = weak_from_this();
        receiver = std::make_unique<DBusNotificationReceiver>(
            [weak](const QString& name, bool hasObject, const QString& object) {
                if (auto state = weak.lock()) {
                    DistributedNotification notification{name.toStdString(), std::nullopt};
                    // The flag tells a notification without an object from one whose object is an
                    // empty text, as D-Bus has no null value.
                    if (hasObject)
                        notification.object = object.toStdString();
                    state->deliver(notification);
                }
            });
        if (auto* application = QCoreApplication::instance())
            receiver->moveToThread(application->thread());
        if (!opened.connect(QString(), kSignalPath, kSignalInterface, kSignalMember, receiver.get(),
                            SLOT(posted(QString, bool, QString)))) {
            receiver.reset();
            QDBusConnection::disconnectFromBus(connectionName);
            return;
        }
        // Set last, once the subscription stands, so a centre that has a connection can also hear
        // its own posts.
        connection = opened;
    }

    // Main thread only.
    void deliver(const DistributedNotification& notification)
    {
        // The matches are copied under the lock and called after it is released, because a handler
        // may itself observe or cancel, which takes the same mutex. They run in the order they
        // were registered, since the map is sorted by rising id.
        std::vector<std::shared_ptr<Observer>> matching;
        {
            std::lock_guard lock(mutex);
            for (const auto& [id, observer] : observers)
                if (observer->name == notification.name)
                    matching.push_back(observer);
        }
        for (const auto& observer : matching) {
            // An observation cancelled by an earlier handler of this same delivery stays silent.
            if (!observer->active.load())
                continue;
            try {
                observer->handler(notification);
            } catch (...) {
                // A handler's failure must not keep the others from hearing the notification.
            }
        }
    }
};

DistributedNotificationCenter::DistributedNotificationCenter(InProcessTag) : state_(std::make_shared<State>())
{
}

DistributedNotificationCenter::DistributedNotificationCenter(const std::string& address)
    : state_(std::make_shared<State>())
{
    state_->connectionName = uniqueConnectionName();
    state_->attach(QDBusConnection::connectToBus(QString::fromStdString(address), state_->connectionName));
}

std::unique_ptr<DistributedNotificationCenter> DistributedNotificationCenter::inProcess()
{
    // The constructor is private, so make_unique could not reach it.
    return std::unique_ptr<DistributedNotificationCenter>(new DistributedNotificationCenter(InProcessTag{}));
}

DistributedNotificationCenter::DistributedNotificationCenter(SessionBusTag)
    : state_(std::make_shared<State>())
{
    // Without an address in the environment no connection is tried and the centre stays
    // in-process.
    if (const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS"); address && *address) {
        state_->connectionName = uniqueConnectionName();
        state_->attach(QDBusConnection::connectToBus(QDBusConnection::SessionBus, state_->connectionName));
    }
}

DistributedNotificationCenter& DistributedNotificationCenter::shared()
{
    // Built on the first call and kept until the program ends; the language makes concurrent first
    // calls wait for one construction.
    static DistributedNotificationCenter center{SessionBusTag{}};
    return center;
}

DistributedNotificationCenter::~DistributedNotificationCenter() = default;

bool DistributedNotificationCenter::usesBus() const
{
    // Read without the lock, as the connection no longer changes after construction.
    return state_->connection.has_value();
}

void DistributedNotificationCenter::post(const std::string& name, const std::optional<std::string>& object)
{
    if (state_->connection) {
        auto message = QDBusMessage::createSignal(kSignalPath, kSignalInterface, kSignalMember);
        // The order and types of the arguments must match the slot's signature (QString, bool,
        // QString), or the signal will not reach it.
        message << QString::fromStdString(name) << object.has_value()
                << QString::fromStdString(object.value_or(std::string()));
        // The bus also hands the signal back to this connection, which subscribes to it.
        // Delivering here as well would call this process's observers twice.
        if (state_->connection->send(message))
            return;
    }
    // Without a bus (or when sending failed) the notification still reaches this process, and like a
    // bus signal it arrives later, on the main thread.
    deliverHere(name, object);
}

void DistributedNotificationCenter::deliverHere(const std::string& name,
                                                const std::optional<std::string>& object)
{
    std::weak_ptr<State> weak = state_;
    // The name and object are copied into the queued call, so the caller's strings need not live
    // until it runs.
    eventloop::postToMainThread([weak, notification = DistributedNotification{name, object}] {
        if (auto state = weak.lock())
            state->deliver(notification);
    });
}

NotificationObservation DistributedNotificationCenter::observe(const std::string& name,
                                                               DistributedNotificationHandler handler)
{
    auto observer = std::make_shared<Observer>();
    observer->name = name;
    observer->handler = std::move(handler);
    std::uint64_t id;
    {
        std::lock_guard lock(state_->mutex);
        id = state_->nextObserverId++;
        state_->observers.emplace(id, observer);
    }
    std::weak_ptr<State> weak = state_;
    // The flag is cleared before the entry is erased: erasing stops later deliveries, while the
    // flag stops one that has already copied its matches. The weak pointer lets an observation be
    // cancelled after its centre is gone.
    return NotificationObservation([weak, id, observer] {
        observer->active.store(false);
        if (auto state = weak.lock()) {
            std::lock_guard lock(state->mutex);
            state->observers.erase(id);
        }
    });
}

// The exchange leaves the source definitely empty, which a plain move of a std::function does not
// promise; otherwise the source's destructor could cancel the observation just handed over.
NotificationObservation::NotificationObservation(NotificationObservation&& other) noexcept
    : cancel_(std::exchange(other.cancel_, nullptr))
{
}

NotificationObservation& NotificationObservation::operator=(NotificationObservation&& other) noexcept
{
    if (this != &other) {
        // The observation held so far ends before the new one is taken over.
        cancel();
        cancel_ = std::exchange(other.cancel_, nullptr);
    }
    return *this;
}

NotificationObservation::~NotificationObservation()
{
    cancel();
}

void NotificationObservation::cancel()
{
    // Emptied before the call, so a second cancel(), or the destructor after an explicit one, does
    // nothing.
    if (auto cancel = std::exchange(cancel_, nullptr))
        cancel();
}

} // namespace tess
