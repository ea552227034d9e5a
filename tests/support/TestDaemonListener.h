#pragma once

#include "platform/process/ListeningSocket.h"
#include "platform/process/ProcessTable.h"
#include "renterd/supervisor/RenterdLaunchConfiguration.h"
#include "renterd/supervisor/RenterdProcessTable.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <vector>

#include <qcoro/qcorotask.h>

namespace tess::test {

// The check of the daemon's listener for tests whose daemon the test started itself: that daemon runs
// the local daemon's own executable, not one the supervisor would launch or adopt by its name. The
// listener on the configured port must be the process the supervisor names or such a daemon of this
// user (or a daemon the supervisor itself runs), as the program's check asks of its own daemon.
inline QCoro::Task<bool> listenerIsATestDaemon(RenterdLaunchConfiguration configuration,
                                               std::optional<std::int32_t> process, std::stop_token)
{
    const auto port = portOfDaemonAddress(configuration.httpAddress);
    if (!port || listeningSocketInodes(*port).empty())
        co_return false;
    std::vector<std::int32_t> processes;
    if (process)
        processes.push_back(*process);
    std::error_code error;
    const auto testDaemon = std::filesystem::weakly_canonical(TESS_LOCAL_DAEMON_EXECUTABLE, error);
    const auto isTestDaemon = [&](const std::filesystem::path& executable) {
        return executable == testDaemon || isDaemonExecutableName(executable.filename().string());
    };
    for (const auto& entry : readProcessTable(effectiveUserID(), "/proc", isTestDaemon))
        processes.push_back(entry.processIdentifier);
    co_return isPortListenedOnOnlyBy(*port, processes);
}

} // namespace tess::test
