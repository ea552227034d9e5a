#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <random>
#include <stdexcept>

namespace tess::test {

// A loopback port for a daemon that must listen on an address chosen in advance. Ports the kernel
// hands out (binding port 0, or the source port of every outgoing connection) come from its
// ephemeral range, where a port found free here can be taken again before the daemon binds it
// while other tests run in parallel; so the port is drawn at random from below that range.
inline int reserveLoopbackPort()
{
    int ephemeralLow = 32768;
    if (std::ifstream range("/proc/sys/net/ipv4/ip_local_port_range"); range)
        range >> ephemeralLow;
    const int low = 10000;
    const int high = ephemeralLow > low + 1000 ? ephemeralLow - 1 : 30999;
    std::mt19937 random(std::random_device{}());
    std::uniform_int_distribution<int> draw(low, high);
    for (int attempt = 0; attempt < 500; ++attempt) {
        const int port = draw(random);
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        if (fd < 0)
            break;
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(static_cast<std::uint16_t>(port));
        const bool free = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
        ::close(fd);
        if (free)
            return port;
    }
    throw std::runtime_error("No free loopback port.");
}

} // namespace tess::test
