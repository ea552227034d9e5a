/*
 * Adapts bus calls to the service provider: the string list is converted, the provider decides,
 * and its optional error becomes the reply text.
 */
#include "app/TessellariumDBusInterface.h"

#include "app/TessellariumFinderServiceProvider.h"

namespace tess {

namespace {
std::vector<std::string> toPaths(const QStringList& list)
{
    std::vector<std::string> paths;
    for (const auto& item : list)
        paths.push_back(item.toStdString());
    return paths;
}

// Success gives a null QString, which travels over the bus as an empty string.
QString toReply(const std::optional<std::string>& error)
{
    return error ? QString::fromStdString(*error) : QString();
}
} // namespace

QString TessellariumDBusInterface::warpToTessellarium(const QStringList& paths)
{
    return toReply(provider_.warpToTessellarium(toPaths(paths)));
}

QString TessellariumDBusInterface::restoreFromTessellarium(const QStringList& paths)
{
    return toReply(provider_.restoreFromTessellarium(toPaths(paths)));
}

QString TessellariumDBusInterface::materializeFromTessellarium(const QStringList& paths)
{
    return toReply(provider_.materializeFromTessellarium(toPaths(paths)));
}

void TessellariumDBusInterface::reopen()
{
    // Calling an empty std::function would throw std::bad_function_call.
    if (reopen_)
        reopen_();
}

} // namespace tess
