/*
 * Listens on D-Bus for logind's sleep signal and runs the stored callback when the machine
 * resumes.
 */
#include "app/TessellariumSystemWakeWatcher.h"

#include <QDBusConnection>

namespace tess {

TessellariumSystemWakeWatcher::TessellariumSystemWakeWatcher(std::function<void()> didWake)
    : didWake_(std::move(didWake))
{
    auto bus = QDBusConnection::systemBus();
    if (bus.isConnected())
        isWatching_ =
            bus.connect("org.freedesktop.login1", "/org/freedesktop/login1", "org.freedesktop.login1.Manager",
                        "PrepareForSleep", this, SLOT(prepareForSleep(bool)));
}

void TessellariumSystemWakeWatcher::prepareForSleep(bool sleeping)
{
    // The signal carries true just before sleep and false after it; an empty callback is skipped.
    if (!sleeping && didWake_)
        didWake_();
}

} // namespace tess
