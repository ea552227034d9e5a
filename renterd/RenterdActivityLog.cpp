#include "renterd/RenterdActivityLog.h"

#include "core/TessellariumActivityLogStore.h"
#include "platform/DelayedWork.h"

#include <mutex>
#include <utility>

namespace tess {

namespace {

std::mutex& sinkMutex()
{
    static std::mutex mutex;
    return mutex;
}

RenterdActivitySink& installedSink()
{
    static RenterdActivitySink sink;
    return sink;
}

void appendToActivityLogStore(std::string source, RenterdActivityKind kind, std::string message)
{
    postToMainThread([source = std::move(source), kind, message = std::move(message)] {
        TessellariumActivityLogStore::shared().append(source,
                                                      kind == RenterdActivityKind::error
                                                          ? TessellariumActivityLogEntryKind::error
                                                          : TessellariumActivityLogEntryKind::action,
                                                      message);
    });
}

} // namespace

RenterdActivitySink setRenterdActivitySink(RenterdActivitySink sink)
{
    std::lock_guard lock(sinkMutex());
    return std::exchange(installedSink(), std::move(sink));
}

void appendRenterdActivity(std::string_view source, RenterdActivityKind kind, std::string_view message)
{
    RenterdActivitySink sink;
    {
        std::lock_guard lock(sinkMutex());
        sink = installedSink();
    }
    if (sink)
        sink(std::string(source), kind, std::string(message));
    else
        appendToActivityLogStore(std::string(source), kind, std::string(message));
}

} // namespace tess
