#pragma once

#include "platform/chainstore/ChainDB.h"
#include "tests/support/LocalDaemonProcess.h"
#include "tests/support/TemporaryDirectory.h"

#include <arpa/inet.h>
#include <array>
#include <cstring>
#include <netinet/tcp.h>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <map>
#include <netinet/in.h>
#include <nlohmann/json.hpp>
#include <optional>
#include <poll.h>
#include <stdexcept>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace tess::localdaemon::test {

using Json = nlohmann::json;

using tess::test::TemporaryDirectory;

constexpr std::size_t kMiB = 1 << 20;

using ProcessResult = tess::test::DaemonCommandResult;
using DaemonStartFailure = tess::test::LocalDaemonStartFailure;

// Runs the daemon executable to completion (for commands such as `seed`, or refused command lines).
ProcessResult runDaemonCommand(const std::vector<std::string>& arguments,
                               const std::map<std::string, std::string>& environment = {});

// The shared launcher, with this build's daemon executable and a seed made in process unless the test
// names them.
class DaemonProcess : public tess::test::LocalDaemonProcess {
public:
    explicit DaemonProcess(Settings settings);
};

// A repeatable pseudo-random body of the given size.
std::string patternBytes(std::size_t size, unsigned seed);

// Flushes a file and drops its pages from the page cache, so that its next read goes to the device;
// false when it cannot be opened.
bool dropFileFromPageCache(const std::filesystem::path& file);
// How many pages of the file the page cache holds, read or on their way from the device; nullopt when
// the file cannot be opened or the kernel cannot tell (no cachestat).
std::optional<std::uint64_t> cachedPagesOfFile(const std::filesystem::path& file);

// A fresh 12-word recovery phrase.
std::string freshSeedPhrase();

// Basic authentication with an empty user name and the launcher's password, "test-password".
inline const std::string kAuthorization = "Authorization: Basic OnRlc3QtcGFzc3dvcmQ=\r\n";

// A plain TCP connection to the daemon, for requests no well-behaved client sends.
class RawConnection {
public:
    explicit RawConnection(int port, int receiveBuffer = 0)
    {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (receiveBuffer > 0)
            ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
        // A bound on every wait, so that a daemon that never answers fails the test instead of hanging it.
        timeval limit{30, 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<std::uint16_t>(port));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
            throw std::runtime_error("cannot connect to the daemon");
    }
    ~RawConnection() { ::close(fd_); }
    // Bounds every later wait for the daemon by `limit` instead.
    void limitWaits(std::chrono::seconds limit)
    {
        timeval value{static_cast<time_t>(limit.count()), 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &value, sizeof value);
        ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &value, sizeof value);
    }
    RawConnection(const RawConnection&) = delete;
    RawConnection& operator=(const RawConnection&) = delete;

    // False once the daemon has closed the connection.
    bool send(const std::string& bytes)
    {
        std::size_t done = 0;
        while (done < bytes.size()) {
            const ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
            if (n <= 0)
                return false;
            done += static_cast<std::size_t>(n);
        }
        return true;
    }

    void endSending() { ::shutdown(fd_, SHUT_WR); }

    // How many segments that carried data this end has received so far: tcpi_data_segs_in of the
    // kernel's struct tcp_info, whose header cannot be included beside the C library's netinet/tcp.h
    // (the kernel only ever appends to the struct; the count has been at byte 152 since Linux 4.6).
    std::uint32_t dataSegmentsIn() const
    {
        constexpr std::size_t kDataSegmentsIn = 152;
        std::array<std::uint8_t, 512> info{};
        socklen_t size = info.size();
        if (::getsockopt(fd_, IPPROTO_TCP, TCP_INFO, info.data(), &size) != 0 || size < kDataSegmentsIn + 4)
            throw std::runtime_error("the kernel does not count the segments received");
        std::uint32_t count = 0;
        std::memcpy(&count, info.data() + kDataSegmentsIn, sizeof count);
        return count;
    }

    // Reads up to `size` bytes (fewer once the connection ends).
    std::string receive(std::size_t size)
    {
        std::string out;
        char buffer[65536];
        while (out.size() < size) {
            const ssize_t n = ::recv(fd_, buffer, std::min(sizeof buffer, size - out.size()), 0);
            if (n <= 0)
                break;
            out.append(buffer, static_cast<std::size_t>(n));
        }
        return out;
    }

    // Everything until the daemon closes the connection or a whole answer has arrived.
    std::string receiveAnswer()
    {
        std::string out;
        char buffer[65536];
        for (;;) {
            const auto headEnd = out.find("\r\n\r\n");
            if (headEnd != std::string::npos) {
                const auto at = out.find("Content-Length: ");
                const std::size_t length =
                    at == std::string::npos || at > headEnd ? 0 : std::stoull(out.substr(at + 16));
                if (out.size() >= headEnd + 4 + length)
                    return out;
            }
            const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
            if (n <= 0)
                return out;
            out.append(buffer, static_cast<std::size_t>(n));
        }
    }

    // Exactly one answer (its head read a byte at a time, then its Content-Length of body), leaving
    // whatever follows it for the next call.
    std::string receiveOneAnswer()
    {
        std::string out;
        while (out.size() < 65536 && out.find("\r\n\r\n") == std::string::npos) {
            const std::string byte = receive(1);
            if (byte.empty())
                return out;
            out += byte;
        }
        const auto at = out.find("Content-Length: ");
        return at == std::string::npos ? out : out + receive(std::stoull(out.substr(at + 16)));
    }

    // Whether the daemon has closed the connection, looking only at what already arrived.
    bool closedByPeer()
    {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, 0) <= 0)
            return false;
        char byte = 0;
        return ::recv(fd_, &byte, 1, MSG_PEEK | MSG_DONTWAIT) == 0;
    }

    // Waits (bounded by the receive time-out) until the daemon closes the connection.
    bool waitUntilClosed()
    {
        char buffer[4096];
        for (;;) {
            const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
            if (n == 0)
                return true;
            if (n < 0)
                return errno == ECONNRESET;
        }
    }

private:
    int fd_ = -1;
};

inline int statusOf(const std::string& answer)
{
    if (answer.rfind("HTTP/1.1 ", 0) != 0)
        return 0; // no answer: the connection ended
    return std::stoi(answer.substr(9, 3));
}

// An object as a test stores it and expects to read it back.
struct StoredObject {
    std::string key;
    std::string bytes;
};

// Options that open a daemon's chain database without changing it.
inline tess::chainstore::ChainDB::Options readOnlyOptions()
{
    tess::chainstore::ChainDB::Options options;
    options.readOnly = true;
    return options;
}

} // namespace tess::localdaemon::test
