#include "renterd/RenterdActivityLog.h"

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
}

} // namespace tess
