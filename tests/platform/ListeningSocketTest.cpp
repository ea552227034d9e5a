#include "platform/process/ListeningSocket.h"
#include "platform/base/AtomicFile.h"
#include "tests/support/TemporaryDirectory.h"

#include <gtest/gtest.h>

#include <algorithm>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tess {
namespace {

namespace fs = std::filesystem;

// A TCP socket on 127.0.0.1 at a port the system picks: listening, or connected to `connectTo`.
struct LocalSocket {
    int fd = -1;
    std::uint16_t port = 0;
    explicit LocalSocket(std::optional<std::uint16_t> connectTo = std::nullopt)
    {
        fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (connectTo) {
            address.sin_port = htons(*connectTo);
            EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        } else {
            EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
            EXPECT_EQ(::listen(fd, 4), 0);
        }
        socklen_t size = sizeof address;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
        port = ntohs(address.sin_port);
    }
    ~LocalSocket() { ::close(fd); }
};

// Only the process that holds the listening socket listens on its port: not another process (here
// the parent, which may well have sockets of its own), not the process's connected socket's port, not
// a port nobody listens on, and not a port another process listens on as well.
TEST(ListeningSocket, OnlyTheProcessHoldingTheListenerListensOnItsPort)
{
    const LocalSocket listener;
    const LocalSocket client(listener.port);
    EXPECT_TRUE(isPortListenedOnOnlyBy(listener.port, {::getpid()}));
    EXPECT_TRUE(isPortListenedOnOnlyBy(listener.port, {0, ::getppid(), ::getpid()}));
    EXPECT_FALSE(isPortListenedOnOnlyBy(listener.port, {::getppid()}));
    EXPECT_FALSE(isPortListenedOnOnlyBy(listener.port, {}));
    EXPECT_FALSE(isPortListenedOnOnlyBy(client.port, {::getpid()}));
    const std::uint16_t closed = [] {
        const LocalSocket gone;
        return gone.port;
    }();
    EXPECT_FALSE(isPortListenedOnOnlyBy(closed, {::getpid()}));
}

// A socket's own inode, as the process tables and the kernel's socket diagnostics name it.
std::uint64_t inodeOf(int fd)
{
    struct stat status {};
    EXPECT_EQ(::fstat(fd, &status), 0);
    return status.st_ino;
}

// The system's listeners as the kernel names them are those its text tables list (read here through
// /proc/self, the same tables under another root), each by its socket's own inode: an IPv4 and an IPv6
// listener on one port both, not the port's connected socket, and nothing once the listeners are closed.
TEST(ListeningSocket, TheKernelNamesTheListenersItsTextTablesList)
{
    const LocalSocket listener;
    const LocalSocket client(listener.port);
    const int listener6 = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    address.sin6_addr = in6addr_loopback;
    address.sin6_port = htons(listener.port);
    ASSERT_EQ(::bind(listener6, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(listener6, 4), 0);
    auto expected = std::vector<std::uint64_t>{inodeOf(listener.fd), inodeOf(listener6)};
    std::sort(expected.begin(), expected.end());

    EXPECT_EQ(listeningSocketInodesFromKernel(listener.port), expected);
    EXPECT_EQ(listeningSocketInodes(listener.port), expected);
    EXPECT_EQ(listeningSocketInodes(listener.port, "/proc/self"), expected);
    EXPECT_EQ(listeningSocketInodesFromKernel(client.port), std::vector<std::uint64_t>{});
    ::close(listener6);
    EXPECT_EQ(listeningSocketInodesFromKernel(listener.port),
              std::vector<std::uint64_t>{inodeOf(listener.fd)});
    EXPECT_EQ(listeningSocketInodes(listener.port, "/proc/self"),
              std::vector<std::uint64_t>{inodeOf(listener.fd)});
}

// The kernel's tables as they read: listening sockets of both tables, whatever the local address;
// other states, other ports and malformed lines are not listeners; a missing table is none.
TEST(ListeningSocket, ReadsBothTablesListeningSocketsOnly)
{
    test::TemporaryDirectory proc;
    fs::create_directories(proc.path() / "net");
    const std::string header = "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  "
                               "timeout inode\n";
    writeFileAtomically(proc.path() / "net" / "tcp",
                        header +
                            "   0: 0100007F:2382 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1000        0 111 1 0\n"
                            "   1: 00000000:2382 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1000        0 112 1 0\n"
                            "   2: 0100007F:2382 0100007F:D431 01 00000000:00000000 00:00000000 00000000  1000        0 113 1 0\n"
                            "   3: 0100007F:2383 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1000        0 114 1 0\n"
                            "   4: garbage\n",
                        0600);
    EXPECT_EQ(listeningSocketInodes(0x2382, proc.path()), (std::vector<std::uint64_t>{111, 112}));
    writeFileAtomically(proc.path() / "net" / "tcp6",
                        header + "   0: 00000000000000000000000001000000:2382 00000000000000000000000000000000:0000 "
                                 "0A 00000000:00000000 00:00000000 00000000  1000        0 115 1 0\n",
                        0600);
    EXPECT_EQ(listeningSocketInodes(0x2382, proc.path()), (std::vector<std::uint64_t>{111, 112, 115}));

    fs::create_directories(proc.path() / "42" / "fd");
    fs::create_symlink("socket:[113]", proc.path() / "42" / "fd" / "3");
    fs::create_symlink("/dev/null", proc.path() / "42" / "fd" / "0");
    EXPECT_FALSE(isPortListenedOnOnlyBy(0x2382, {42}, proc.path()));
    fs::create_symlink("socket:[111]", proc.path() / "42" / "fd" / "4");
    fs::create_symlink("socket:[112]", proc.path() / "42" / "fd" / "5");
    // Another program listens on the same port over IPv6.
    EXPECT_FALSE(isPortListenedOnOnlyBy(0x2382, {42}, proc.path()));
    fs::create_directories(proc.path() / "43" / "fd");
    fs::create_symlink("socket:[115]", proc.path() / "43" / "fd" / "3");
    EXPECT_FALSE(isPortListenedOnOnlyBy(0x2382, {43}, proc.path()));
    EXPECT_TRUE(isPortListenedOnOnlyBy(0x2382, {42, 43}, proc.path()));
    EXPECT_FALSE(isPortListenedOnOnlyBy(0x2383, {42, 43}, proc.path()));

    test::TemporaryDirectory empty;
    EXPECT_TRUE(listeningSocketInodes(0x2382, empty.path()).empty());
}

} // namespace
} // namespace tess
