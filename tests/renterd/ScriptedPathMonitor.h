#pragma once

#include "platform/network/NetworkPathMonitor.h"

namespace tess::test {

// A path monitor that reports what the test tells it, when it tells it.
class ScriptedPathMonitor final : public NetworkPathMonitor {
public:
    void start(Handler handler) override { handler_ = std::move(handler); }
    void report(const NetworkPathState& path) { handler_(path); }

private:
    Handler handler_;
};

} // namespace tess::test
