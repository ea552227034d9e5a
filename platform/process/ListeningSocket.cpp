#include "platform/process/ListeningSocket.h"

#include <algorithm>
#include <charconv>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <system_error>

namespace tess {

namespace fs = std::filesystem;

namespace {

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

} // namespace

std::vector<std::uint64_t> listeningSocketInodes(std::uint16_t port, const fs::path& procRoot)
{
    std::vector<std::uint64_t> inodes;
    collectListeningInodes(procRoot / "net" / "tcp", port, inodes);
    collectListeningInodes(procRoot / "net" / "tcp6", port, inodes);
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
