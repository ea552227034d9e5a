#pragma once

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace tess::localdaemon {

// Closes connections whose client takes too long to send a request's head. The HTTP library only
// bounds each single read, so a client that sends a byte now and then would hold its worker forever.
// A connection is watched from its start and again after every answer (allowing for the keep-alive
// wait), and released from the watch once a request's head has arrived.
class ConnectionWatchdog {
public:
    ConnectionWatchdog(std::chrono::milliseconds headTimeout, std::chrono::milliseconds keepAlive);
    ~ConnectionWatchdog();
    ConnectionWatchdog(const ConnectionWatchdog&) = delete;
    ConnectionWatchdog& operator=(const ConnectionWatchdog&) = delete;

    // A connection was accepted on `listeningPort`; returns its token (-1 when it cannot be watched).
    // The HTTP library does not say which socket it accepted, so the process's descriptors are searched
    // for a connected socket on that port not watched yet. The socket is duplicated so that the
    // descriptor the watchdog shuts down is never one the process has reused for something else.
    int addAccepted(int listeningPort);
    // The connection ended (its socket is closed).
    void remove(int token);
    // A request's head arrived on the connection from `peerPort`.
    void headReceived(int peerPort);
    // An answer went out on the connection from `peerPort`; the next head must come in time.
    void answered(int peerPort);

private:
    struct Connection {
        int peerPort = -1;
        std::optional<std::chrono::steady_clock::time_point> deadline;
    };
    void run();

    const std::chrono::milliseconds headTimeout_;
    const std::chrono::milliseconds keepAlive_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::map<int, Connection> connections_; // by duplicated descriptor
    // When the watch wakes next by itself; none while it runs or waits without a deadline.
    std::optional<std::chrono::steady_clock::time_point> wakeAt_;
    bool stopping_ = false;
    int closed_ = 0;
    std::thread thread_;
};

} // namespace tess::localdaemon
