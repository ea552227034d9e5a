#pragma once

#include "platform/TimeSource.h"

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace tess {

// What the box needs of a running helper process; the process layer of the daemon supervisor
// provides the real one.
class RenterdMaintenanceProcess {
public:
    virtual ~RenterdMaintenanceProcess() = default;
    virtual bool isRunning() const = 0;
    // The platform's terminate request (SIGTERM).
    virtual void terminate() = 0;
    virtual std::int32_t processIdentifier() const = 0;
};

// Holds the running consensus-maintenance helper so that a cancellation can stop it.
class RenterdConsensusMaintenanceProcessBox {
public:
    using SignalSender = std::function<void(std::int32_t processIdentifier, int signal)>;

    // The delayed kill runs on the installed time source.
    explicit RenterdConsensusMaintenanceProcessBox(SignalSender sendSignal = {});

    void store(std::shared_ptr<RenterdMaintenanceProcess> process);
    // Forgets the boxed process only when it is this very process (a stale caller changes nothing).
    void clear(const std::shared_ptr<RenterdMaintenanceProcess>& process);
    // SIGTERM now, SIGKILL 5 s later if it still runs; nothing for no process or a finished one. Any
    // thread.
    void terminate();
    std::shared_ptr<RenterdMaintenanceProcess> process() const;

private:
    mutable std::mutex lock_;
    std::shared_ptr<RenterdMaintenanceProcess> process_;
    SignalSender sendSignal_;
};

// Whether a maintenance run that failed with this error was only interrupted because its caller asked
// for it (a helper stopped by SIGTERM or SIGKILL, a cancellation, a passing network fault). Without the
// caller's request every failure is a real one.
bool isExpectedMaintenanceInterruption(const std::exception_ptr& error, bool interruptionRequested);

} // namespace tess
