#pragma once

#include <string_view>

// The identity that the shipped storage-daemon build reports on /api/bus/state. The program adopts a
// running daemon only when it reports exactly these values, so both sides take them from the same
// build settings (TESS_DAEMON_VERSION and TESS_DAEMON_BUILD_IDENTIFIER in platform/CMakeLists.txt).
// A user who ships a different daemon build sets them to what that build reports.
namespace tess::daemonbuild {

inline constexpr std::string_view kVersion = TESS_DAEMON_VERSION;
inline constexpr std::string_view kBuildIdentifier = TESS_DAEMON_BUILD_IDENTIFIER;
// The memory budget per direction that the program launches the daemon with, in bytes.
inline constexpr unsigned long long kWorkerMemoryBytes = 268435456ULL;

} // namespace tess::daemonbuild
