/*
 * Bounds how long a client may take over each request's head, by shutting its socket down from one
 * background thread. A connection enters through addAccepted with a deadline, loses it in
 * headReceived, gets a new one in answered and leaves through remove. Callers name it by peer
 * port, or by the duplicated descriptor that serves as its token. The thread sleeps until the
 * earliest deadline, and mutex_ guards the map, the deadlines and the wake time it shares with the
 * callers.
 */
#include "local-daemon/ConnectionWatchdog.h"

#include <fcntl.h>
#include <filesystem>
#include <netdb.h>
#include <netinet/in.h>
#include <set>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tess::localdaemon {

namespace {

// The port of a socket's own (getsockname) or peer's (getpeername) address; -1 when it has none.
int portOf(int socket, int (*which)(int, sockaddr*, socklen_t*))
{
    sockaddr_storage address{};
    socklen_t size = sizeof address;
    if (which(socket, reinterpret_cast<sockaddr*>(&address), &size) != 0)
        return -1;
    // Ports are stored in network byte order: the bytes 0x1F 0x90 become 8080. Other families,
    // such as Unix sockets, end at -1.
    if (address.ss_family == AF_INET)
        return ntohs(reinterpret_cast<const sockaddr_in*>(&address)->sin_port);
    if (address.ss_family == AF_INET6)
        return ntohs(reinterpret_cast<const sockaddr_in6*>(&address)->sin6_port);
    return -1;
}

} // namespace

// The thread starts in the initializer list. thread_ is the last member declared, so the mutex,
// map and flags that run uses exist by then.
ConnectionWatchdog::ConnectionWatchdog(std::chrono::milliseconds headTimeout,
                                       std::chrono::milliseconds keepAlive)
    : headTimeout_(headTimeout), keepAlive_(keepAlive), thread_([this] { run(); })
{
}

ConnectionWatchdog::~ConnectionWatchdog()
{
    {
        std::lock_guard guard(mutex_);
        stopping_ = true;
    }
    changed_.notify_all();
    // Joined before the descriptors are closed, since run may still shut one of them down.
    thread_.join();
    for (const auto& [fd, connection] : connections_)
        ::close(fd);
}

int ConnectionWatchdog::addAccepted(int listeningPort)
{
    std::lock_guard guard(mutex_);
    // The search also meets the duplicates made by earlier calls, which share the local port;
    // their peer ports mark them as already watched.
    std::set<int> watchedPorts;
    for (const auto& [fd, connection] : connections_)
        watchedPorts.insert(connection.peerPort);
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", error)) {
        int fd = -1;
        try {
            fd = std::stoi(entry.path().filename().string());
        } catch (const std::exception&) {
            continue;
        }
        struct stat status {};
        if (fstat(fd, &status) != 0 || !S_ISSOCK(status.st_mode) || portOf(fd, getsockname) != listeningPort)
            continue;
        // The listening socket has this local port too, but no peer, so it is skipped here.
        const int peerPort = portOf(fd, getpeername);
        if (peerPort < 0 || watchedPorts.count(peerPort) > 0)
            continue;
        const int duplicate = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
        if (duplicate < 0)
            return -1;
        connections_[duplicate] = Connection{peerPort, std::chrono::steady_clock::now() + headTimeout_};
        changed_.notify_all();
        return duplicate;
    }
    return -1;
}

void ConnectionWatchdog::remove(int token)
{
    if (token < 0)
        return;
    std::lock_guard guard(mutex_);
    // Erased and closed under one lock, so run cannot shut down a descriptor number that has since
    // been reused.
    if (connections_.erase(token) > 0)
        ::close(token);
}

void ConnectionWatchdog::headReceived(int peerPort)
{
    std::lock_guard guard(mutex_);
    for (auto& [fd, connection] : connections_)
        if (connection.peerPort == peerPort)
            connection.deadline.reset();
}

void ConnectionWatchdog::answered(int peerPort)
{
    bool sooner = false;
    {
        std::lock_guard guard(mutex_);
        const auto deadline = std::chrono::steady_clock::now() + keepAlive_ + headTimeout_;
        for (auto& [fd, connection] : connections_)
            if (connection.peerPort == peerPort)
                connection.deadline = deadline;
        // A deadline after the watch's next wake is seen at that wake: waking the watch for every answer
        // would cost each request two thread switches.
        sooner = !wakeAt_ || deadline < *wakeAt_;
    }
    if (sooner)
        changed_.notify_all();
}

void ConnectionWatchdog::run()
{
    std::unique_lock lock(mutex_);
    while (!stopping_) {
        const auto now = std::chrono::steady_clock::now();
        std::optional<std::chrono::steady_clock::time_point> next;
        for (auto& [fd, connection] : connections_) {
            if (!connection.deadline)
                continue;
            if (*connection.deadline <= now) {
                // The worker reading from it sees the end of the stream and closes the connection.
                ::shutdown(fd, SHUT_RDWR);
                // Without a deadline the entry is shut down just once; it stays in the map until
                // remove closes the duplicate.
                connection.deadline.reset();
                ++closed_;
            } else if (!next || *connection.deadline < *next) {
                next = connection.deadline;
            }
        }
        // Set while the lock is held, which the wait then releases, so answered compares its
        // deadline with the real wake time.
        wakeAt_ = next;
        if (next)
            changed_.wait_until(lock, *next);
        else
            changed_.wait(lock);
        wakeAt_.reset();
    }
}

} // namespace tess::localdaemon
