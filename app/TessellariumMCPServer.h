#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>

namespace tess {

// One accepted connection of the local agent server.
class TessellariumMCPHTTPConnection {
public:
    std::function<void()> cancelConnection;
    std::function<void()> onCompletion;
    bool didComplete = false;
};

// The process-wide local agent server. Nothing in the program starts its listener or accepts a
// connection: it exists idle, and stop() leaves nothing open whatever it holds.
class TessellariumMCPServer {
public:
    static TessellariumMCPServer& shared();

    // Ends every open connection once (a completed one is skipped) and drops the listener.
    void stop();

    std::function<void()> listenerCancel;
    bool isListenerReady = false;
    std::function<void()> listenerRestartTaskCancel;
    std::map<int, std::shared_ptr<TessellariumMCPHTTPConnection>> activeConnections;
};

} // namespace tess
