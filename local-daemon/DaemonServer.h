#pragma once

#include <chrono>
#include <memory>
#include <string>

namespace tess::localdaemon {

class DaemonCore;

// The HTTP face of the daemon: the storage daemon's routes under /api/bus, /api/worker and (when the
// autopilot is on) /api/autopilot, Basic authentication with the API password, the daemon's status
// codes and plain-text error bodies, and the /api/test routes when test hooks are on.
class DaemonServer {
public:
    DaemonServer(DaemonCore& core, std::string apiPassword);
    ~DaemonServer();
    DaemonServer(const DaemonServer&) = delete;
    DaemonServer& operator=(const DaemonServer&) = delete;

    // Binds the --http address ("host:port", ":port", port 0 picks a free one); returns the bound
    // "host:port" or throws std::runtime_error with the reason.
    std::string bind(const std::string& address);
    // Serves until stop() ends it.
    void serve();
    // Ends serve() promptly, as the storage daemon's own shutdown does: no new connections, idle
    // keep-alive connections closed at once (a client's open connection must not hold the exit for the
    // keep-alive time-out), requests already running given `grace` to finish before their connections
    // are shut down as well. Returns once serve() has returned; safe to call from another thread, and
    // before serve() has started.
    void stop(std::chrono::milliseconds grace);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

} // namespace tess::localdaemon
