#pragma once

#include <QObject>

#include <functional>

namespace tess {

// Watches logind's PrepareForSleep signal on the system bus and reports the resume from sleep. Without
// a system bus (or logind) nothing is ever reported.
class TessellariumSystemWakeWatcher : public QObject {
    Q_OBJECT
public:
    explicit TessellariumSystemWakeWatcher(std::function<void()> didWake);

public Q_SLOTS:
    void prepareForSleep(bool sleeping);

private:
    std::function<void()> didWake_;
    bool isWatching_ = false;
};

} // namespace tess
