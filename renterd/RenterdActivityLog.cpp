#include "renterd/RenterdActivityLog.h"

#include "core/ReplaceableHook.h"
#include "core/TessellariumActivityLogStore.h"
#include "platform/EventLoop.h"

#include <utility>

namespace tess {

namespace {

ReplaceableHook<RenterdActivitySink>& installedSink()
{
    static ReplaceableHook<RenterdActivitySink> sink;
    return sink;
}

void appendToActivityLogStore(std::string source, RenterdActivityKind kind, std::string message)
{
    eventloop::postToMainThread([source = std::move(source), kind, message = std::move(message)] {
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
    return installedSink().replace(std::move(sink));
}

void appendRenterdActivity(std::string_view source, RenterdActivityKind kind, std::string_view message)
{
    const auto sink = installedSink().current();
    if (sink)
        sink(std::string(source), kind, std::string(message));
    else
        appendToActivityLogStore(std::string(source), kind, std::string(message));
}

} // namespace tess
