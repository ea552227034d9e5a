#pragma once

#include <QObject>
#include <QString>

#include <functional>

namespace tess {

// Receives the bus signal that carries a notification; lives on the main thread so that the slot,
// and with it every handler, runs there.
class DBusNotificationReceiver : public QObject {
    Q_OBJECT
public:
    using Delivery = std::function<void(const QString& name, bool hasObject, const QString& object)>;
    explicit DBusNotificationReceiver(Delivery delivery) : delivery_(std::move(delivery)) {}

public Q_SLOTS:
    void posted(const QString& name, bool hasObject, const QString& object)
    {
        delivery_(name, hasObject, object);
    }

private:
    Delivery delivery_;
};

} // namespace tess
