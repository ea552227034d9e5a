#pragma once

#include "platform/process/ChildProcess.h"
#include "renterd/supervisor/RenterdSupervisor.h"

#include <chrono>
#include <csignal>
#include <memory>

namespace tess::test {

// A daemon the supervisor launched itself (a seed recovery, a clean start or a fresh setup starts the
// bundle's daemon) ends with the test. Nothing else stops it: the program's quit is not run there, and
// once the test's folders are gone the daemon would outlive the test process and keep the default
// address that the next test's supervised daemon needs. Its end is not the supervisor's to answer: no
// restart follows.
inline void endDaemonTheSupervisorLaunched(RenterdSupervisor& supervisor)
{
    const std::shared_ptr<ChildProcess> launched = supervisor.managedProcess();
    if (!launched || !launched->isRunning())
        return;
    launched->removeTerminationHandler();
    launched->sendSignal(SIGTERM);
    if (!launched->waitUntilExit(std::chrono::seconds(10))) {
        launched->sendSignal(SIGKILL);
        launched->waitUntilExit();
    }
}

} // namespace tess::test
