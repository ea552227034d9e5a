#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <vector>

// Which process listens on a local TCP port, read from the process table: the kernel's socket tables
// (net/tcp, net/tcp6) name the listening sockets' inodes, and a process's descriptors link to them. A
// client that is about to send a secret to a port can tell in this way whether the listener is the
// process it means, and not another program that took the port first.
namespace tess {

// The inodes of the sockets listening on `port` (on any local address), from procRoot/net/tcp and
// tcp6. A table that cannot be read gives none of its sockets. This system's own table ("/proc") is
// asked of the kernel's socket diagnostics, which answer for the same sockets without listing every
// connection of the machine; its text tables are read only where the kernel cannot answer.
std::vector<std::uint64_t> listeningSocketInodes(std::uint16_t port,
                                                 const std::filesystem::path& procRoot = "/proc");

// This system's listening sockets on `port` as the kernel's socket diagnostics name them, sorted; nullopt
// where the kernel does not answer.
std::optional<std::vector<std::uint64_t>> listeningSocketInodesFromKernel(std::uint16_t port);

// Whether every socket listening on `port` is held by one of the processes (so that a connection to the
// port, on whichever local address, reaches one of them): false when one is not, when the port has no
// listener, or when what is needed to tell cannot be read (the safe answer).
bool isPortListenedOnOnlyBy(std::uint16_t port, const std::vector<std::int32_t>& processIdentifiers,
                        const std::filesystem::path& procRoot = "/proc");

} // namespace tess
