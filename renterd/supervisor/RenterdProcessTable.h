#pragma once

#include "platform/process/ProcessTable.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include <qcoro/qcorotask.h>

// The daemon processes that serve one data directory: found in the process table, signalled and
// awaited. A process counts only when it belongs to this user, runs a daemon executable, and names
// exactly this data directory with --dir. A table that cannot be read is an error, never "none".
namespace tess {

struct RenterdLaunchConfiguration;

inline constexpr std::string_view kBundledDaemonExecutableName = "duv3ozodozu";

// "renterd" or the bundled executable's name, in any case.
bool isDaemonExecutableName(std::string_view fileName);

// argv[0] names a daemon executable and "--dir" is followed by the standardized data directory
// (also as "--dir=<path>"); the path must be equal, not merely begin with ours.
bool isMatchingDaemonCommandLine(const std::vector<std::string>& arguments,
                                 const RenterdLaunchConfiguration& configuration);
bool isMatchingDaemonProcess(const ProcessTableEntry& entry, const RenterdLaunchConfiguration& configuration,
                             std::uint32_t ownerUID);

// Blocking. In proof mode an unreadable table is the absence-proof refusal (RenterdServiceError
// databaseMaintenanceFailed); otherwise ProcessTableError is thrown.
std::vector<ProcessTableEntry> listMatchingDaemonProcesses(const RenterdLaunchConfiguration& configuration,
                                                           bool absenceProof = false,
                                                           const std::filesystem::path& procRoot = "/proc");
std::vector<std::int32_t>
listMatchingDaemonProcessIdentifiers(const RenterdLaunchConfiguration& configuration,
                                     bool absenceProof = false);

// Blocking. Signals every matching process still the one that was listed; true when any was listed.
bool signalMatchingDaemonsNow(const RenterdLaunchConfiguration& configuration, bool force);

// The same off the main thread; the waits poll every 250 ms on the program's time source.
// A stop on a token ends the wait at once with CancellationError; the blocking work itself runs to its
// end and its answer is dropped.
QCoro::Task<bool> isAnyMatchingDaemonRunning(RenterdLaunchConfiguration configuration,
                                             std::stop_token token = {});
QCoro::Task<bool> signalMatchingDaemons(RenterdLaunchConfiguration configuration, bool force,
                                        std::stop_token token = {});
QCoro::Task<bool> waitForMatchingDaemonsToExit(RenterdLaunchConfiguration configuration,
                                               std::chrono::duration<double> timeout,
                                               std::stop_token token = {});
QCoro::Task<bool> isMatchingDaemonProcessAlive(RenterdLaunchConfiguration configuration,
                                               std::int32_t processIdentifier, std::stop_token token = {});
// What stopping the matching daemons found: whether any was listed, and whether none remains.
struct RenterdMatchingDaemonStop {
    bool listed = false;
    bool gone = true;
};
// SIGTERM to every matching daemon, up to 10 s for them to exit, then SIGKILL and up to 5 s more.
// Throws what the process table's reads throw.
QCoro::Task<RenterdMatchingDaemonStop> stopMatchingDaemons(RenterdLaunchConfiguration configuration,
                                                           std::stop_token token = {});
// SIGTERM, up to 10 s, SIGKILL, up to 5 s, each signal sent only while the identifier still names
// the matching daemon. Throws RenterdServiceError terminationSignalFailed.
QCoro::Task<void> terminateDaemonProcess(RenterdLaunchConfiguration configuration,
                                         std::int32_t processIdentifier, std::stop_token token = {});

// Whether every socket listening on the port of the daemon's HTTP address belongs to `process` or,
// without one, to a matching daemon: a request that carries the API password goes to the port only
// then, never to another program that took it. False when the address names no port or the tables
// cannot be read. Blocking; the task runs it off the main thread.
// The port of a daemon HTTP address ("host:port"); none when it names none.
std::optional<std::uint16_t> portOfDaemonAddress(const std::string& httpAddress);
bool isDaemonListenerNow(const RenterdLaunchConfiguration& configuration, std::optional<std::int32_t> process);
QCoro::Task<bool> isDaemonListener(RenterdLaunchConfiguration configuration, std::optional<std::int32_t> process,
                                   std::stop_token token = {});

} // namespace tess
