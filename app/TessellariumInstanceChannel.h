#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

class QLocalServer;
class QLocalSocket;

namespace tess {

// How a second start and the file-manager services reach the running program where no session bus
// does (a minimal desktop, a container, or each start on a bus of its own): a local socket beside the
// instance lock in the program's owner-only data folder, so it names exactly the program that holds
// that lock. The socket file is owner-only and each side checks the other's user through the
// kernel's peer credentials before a request is read or sent.
//
// A request is one JSON line, {"request":"reopen"}, {"request":"service","method":M,"paths":[...]} or
// {"request":"notify","name":N} (a notification the program's other processes post on the bus, which
// they send here too, see program_socket::notify); the answer is one JSON line {"error":E}, E empty on
// success, as the bus methods answer.
class TessellariumInstanceChannel {
public:
    using ServiceHandler = std::function<std::optional<std::string>(const std::string& method,
                                                                    const std::vector<std::string>& paths)>;

    struct Handlers {
        std::function<void()> reopen;
        ServiceHandler service;
        // A notification by name; false for one the program does not take from its other processes.
        std::function<bool(const std::string& name)> notify;
    };

    // A request larger than this is refused unread: the services take at most a few dozen paths.
    static constexpr std::size_t kMaximumRequestBytes = 1 << 20;

    static std::filesystem::path socketPath(const std::filesystem::path& dataFolder);

    // The listening side. `allowedPeer` is the user whose processes may ask; the program passes its own.
    TessellariumInstanceChannel(std::filesystem::path socket, Handlers handlers, uid_t allowedPeer);
    ~TessellariumInstanceChannel();
    TessellariumInstanceChannel(const TessellariumInstanceChannel&) = delete;
    TessellariumInstanceChannel& operator=(const TessellariumInstanceChannel&) = delete;

    // Listens on the socket, replacing a file a program that ended left behind. Only the holder of the
    // instance lock may call it, so no live program owns that file. Returns the reason when it cannot.
    std::optional<std::string> listen();

    // The asking side. `reached` is false when no program of this user listens there (nothing to
    // connect to, another user's socket, no answer within `guard`).
    struct Answer {
        bool reached = false;
        std::string error;
    };
    static Answer reopen(const std::filesystem::path& socket, std::chrono::milliseconds guard);
    static Answer service(const std::filesystem::path& socket, const std::string& method,
                          const std::vector<std::string>& paths, std::chrono::milliseconds guard);

private:
    void accept();
    void read(QLocalSocket* connection);
    std::string answer(const std::string& request) const;

    std::filesystem::path socket_;
    Handlers handlers_;
    uid_t allowedPeer_;
    std::unique_ptr<QLocalServer> server_;
};

} // namespace tess
