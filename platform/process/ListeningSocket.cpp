#include "platform/process/ListeningSocket.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <system_error>

#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

namespace tess {

namespace fs = std::filesystem;

namespace {

// This system's own process table, whose sockets the kernel can be asked about directly.
constexpr std::string_view kSystemProcessTable = "/proc";

// The kernel's state number of a listening TCP socket in its tables.
constexpr std::string_view kListenState = "0A";

template <typename Number> bool parseNumber(std::string_view text, Number& value, int base)
{
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, base);
    return error == std::errc() && end == text.data() + text.size();
}

// One table's lines: "sl local_address rem_address st tx_queue:rx_queue tr:tm->when retrnsmt uid
// timeout inode ...", with addresses as hexadecimal ADDRESS:PORT.
void collectListeningInodes(const fs::path& table, std::uint16_t port, std::vector<std::uint64_t>& inodes)
{
    std::ifstream in(table);
    std::string line;
    if (!std::getline(in, line)) // the column names
        return;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
        if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >>
              inode))
            continue;
        if (state != kListenState)
            continue;
        const auto colon = local.rfind(':');
        std::uint32_t localPort = 0;
        std::uint64_t number = 0;
        if (colon == std::string::npos || !parseNumber(std::string_view(local).substr(colon + 1), localPort, 16) ||
            localPort != port || !parseNumber(std::string_view(inode), number, 10) || number == 0)
            continue;
        inodes.push_back(number);
    }
}

// The same state's number in the kernel's socket diagnostics.
constexpr unsigned kListenStateNumber = 10;

// The listening sockets of one address family on `port`, asked of the kernel's socket diagnostics: it
// looks through its listening sockets alone, where the kernel makes each text table by walking every
// bucket of the machine's connection table, a quarter of a million of them on a test machine (a read of
// both took 15 ms of the kernel's time, at every look for the daemon's listener while it starts). False
// when the kernel does not answer.
bool askKernelForListeningInodes(int socket, std::uint8_t family, std::uint16_t port,
                                 std::vector<std::uint64_t>& inodes)
{
    struct {
        nlmsghdr header;
        inet_diag_req_v2 request;
    } message{};
    message.header.nlmsg_len = sizeof message;
    message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    message.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    message.header.nlmsg_seq = family;
    message.request.sdiag_family = family;
    message.request.sdiag_protocol = IPPROTO_TCP;
    message.request.idiag_states = 1U << kListenStateNumber;
    message.request.id.idiag_sport = htons(port);
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (::sendto(socket, &message, sizeof message, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) !=
        static_cast<ssize_t>(sizeof message))
        return false;
    alignas(nlmsghdr) std::array<char, 16384> buffer;
    while (true) {
        const ssize_t received = ::recv(socket, buffer.data(), buffer.size(), 0);
        if (received <= 0)
            return false;
        auto remaining = static_cast<std::size_t>(received);
        for (auto* reply = reinterpret_cast<nlmsghdr*>(buffer.data());
             remaining >= sizeof(nlmsghdr) && reply->nlmsg_len >= sizeof(nlmsghdr) &&
             reply->nlmsg_len <= remaining;
             remaining -= std::min<std::size_t>(remaining, NLMSG_ALIGN(reply->nlmsg_len)),
                   reply = reinterpret_cast<nlmsghdr*>(reinterpret_cast<char*>(reply) +
                                                       NLMSG_ALIGN(reply->nlmsg_len))) {
            if (reply->nlmsg_seq != family)
                continue;
            if (reply->nlmsg_type == NLMSG_DONE)
                return true;
            if (reply->nlmsg_type == NLMSG_ERROR || reply->nlmsg_type != SOCK_DIAG_BY_FAMILY ||
                reply->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg)))
                return false;
            inet_diag_msg entry;
            std::memcpy(&entry, NLMSG_DATA(reply), sizeof entry);
            if (entry.idiag_family == family && entry.idiag_state == kListenStateNumber &&
                ntohs(entry.id.idiag_sport) == port && entry.idiag_inode != 0)
                inodes.push_back(entry.idiag_inode);
        }
    }
}

} // namespace

std::optional<std::vector<std::uint64_t>> listeningSocketInodesFromKernel(std::uint16_t port)
{
    const int socket = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
    if (socket < 0)
        return std::nullopt;
    // The kernel answers a dump at once; one that does not within a second is not waited for.
    const timeval limit{1, 0};
    ::setsockopt(socket, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    std::vector<std::uint64_t> inodes;
    const bool answered = askKernelForListeningInodes(socket, AF_INET, port, inodes) &&
                          askKernelForListeningInodes(socket, AF_INET6, port, inodes);
    ::close(socket);
    if (!answered)
        return std::nullopt;
    std::sort(inodes.begin(), inodes.end());
    inodes.erase(std::unique(inodes.begin(), inodes.end()), inodes.end());
    return inodes;
}

std::vector<std::uint64_t> listeningSocketInodes(std::uint16_t port, const fs::path& procRoot)
{
    std::vector<std::uint64_t> inodes;
    if (auto asked = procRoot == kSystemProcessTable ? listeningSocketInodesFromKernel(port) : std::nullopt) {
        inodes = std::move(*asked);
    } else {
        collectListeningInodes(procRoot / "net" / "tcp", port, inodes);
        collectListeningInodes(procRoot / "net" / "tcp6", port, inodes);
    }
    std::sort(inodes.begin(), inodes.end());
    inodes.erase(std::unique(inodes.begin(), inodes.end()), inodes.end());
    return inodes;
}

bool isPortListenedOnOnlyBy(std::uint16_t port, const std::vector<std::int32_t>& processIdentifiers,
                            const fs::path& procRoot)
{
    const auto inodes = listeningSocketInodes(port, procRoot);
    if (inodes.empty())
        return false;
    std::vector<bool> held(inodes.size(), false);
    for (const auto process : processIdentifiers) {
        if (process <= 0)
            continue;
        std::error_code error;
        for (auto it = fs::directory_iterator(procRoot / std::to_string(process) / "fd", error);
             !error && it != fs::directory_iterator(); it.increment(error)) {
            std::error_code linkError;
            const std::string target = fs::read_symlink(it->path(), linkError).string();
            constexpr std::string_view kPrefix = "socket:[";
            if (linkError || !target.starts_with(kPrefix) || !target.ends_with("]"))
                continue;
            std::uint64_t inode = 0;
            if (!parseNumber(std::string_view(target).substr(kPrefix.size(), target.size() - kPrefix.size() - 1),
                             inode, 10))
                continue;
            if (const auto at = std::lower_bound(inodes.begin(), inodes.end(), inode);
                at != inodes.end() && *at == inode)
                held[static_cast<std::size_t>(at - inodes.begin())] = true;
        }
    }
    return std::all_of(held.begin(), held.end(), [](bool b) { return b; });
}

} // namespace tess
