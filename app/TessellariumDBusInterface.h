#pragma once

#include "app/setup/TessellariumDesktopEntry.h"

#include <QObject>
#include <QString>
#include <QStringList>

namespace tess {

class TessellariumFinderServiceProvider;

// The program's object on the session bus: the file-manager services (paths in, an error text out,
// empty on success) and the reopen request of a second start. Only processes of the same user reach
// the session bus; each request goes through the same checks as the services themselves.
class TessellariumDBusInterface : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "io.quorvatel.Tessellarium")
public:
    static constexpr const char* kServiceName = kDesktopApplicationIdentifier;
    static constexpr const char* kObjectPath = "/io/quorvatel/Tessellarium";

    TessellariumDBusInterface(TessellariumFinderServiceProvider& provider, std::function<void()> reopen)
        : provider_(provider), reopen_(std::move(reopen))
    {
    }

public Q_SLOTS:
    QString warpToTessellarium(const QStringList& paths);
    QString restoreFromTessellarium(const QStringList& paths);
    QString materializeFromTessellarium(const QStringList& paths);
    void reopen();

private:
    TessellariumFinderServiceProvider& provider_;
    std::function<void()> reopen_;
};

} // namespace tess
