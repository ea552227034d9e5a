#pragma once

#include "platform/network/NetworkPathMonitor.h"

#include <optional>
#include <utility>

namespace tess::test {

// A path monitor that reports what the test tells it, when it tells it; made with a path, it reports
// that path as soon as it is started, as the system's monitor reports the current one.
class ScriptedPathMonitor final : public NetworkPathMonitor {
public:
    ScriptedPathMonitor() = default;
    explicit ScriptedPathMonitor(NetworkPathState initial) : initial_(std::move(initial)) {}

    void start(Handler handler) override
    {
        handler_ = std::move(handler);
        if (initial_)
            handler_(*initial_);
    }
    void report(const NetworkPathState& path) { handler_(path); }

private:
    std::optional<NetworkPathState> initial_;
    Handler handler_;
};

} // namespace tess::test
