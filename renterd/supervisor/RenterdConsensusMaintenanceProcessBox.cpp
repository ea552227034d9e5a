#include "renterd/supervisor/RenterdConsensusMaintenanceProcessBox.h"

#include "renterd/RenterdServiceError.h"
#include "renterd/client/RenterdFailureClassification.h"

#include <csignal>

namespace tess {

RenterdConsensusMaintenanceProcessBox::RenterdConsensusMaintenanceProcessBox(SignalSender sendSignal)
    : sendSignal_(std::move(sendSignal))
{
    if (!sendSignal_)
        sendSignal_ = [](std::int32_t pid, int signal) { ::kill(pid, signal); };
}

void RenterdConsensusMaintenanceProcessBox::store(std::shared_ptr<RenterdMaintenanceProcess> process)
{
    std::lock_guard guard(lock_);
    process_ = std::move(process);
}

void RenterdConsensusMaintenanceProcessBox::clear(const std::shared_ptr<RenterdMaintenanceProcess>& process)
{
    std::lock_guard guard(lock_);
    if (process_ && process_ == process)
        process_.reset();
}

std::shared_ptr<RenterdMaintenanceProcess> RenterdConsensusMaintenanceProcessBox::process() const
{
    std::lock_guard guard(lock_);
    return process_;
}

void RenterdConsensusMaintenanceProcessBox::terminate()
{
    const auto process = this->process();
    if (!process || !process->isRunning())
        return;
    process->terminate();
    // The delayed kill must happen even when the box is gone by then: the work keeps its own handle,
    // which is released when it has run.
    auto holder = std::make_shared<ScheduledWake>();
    *holder =
        ScheduledWake::after(std::chrono::seconds(5), [holder, process, sendSignal = sendSignal_]() mutable {
            // A process seen to have stopped is never signalled: its identifier may belong to another one.
            if (process->isRunning())
                sendSignal(process->processIdentifier(), SIGKILL);
            holder.reset();
        });
}

bool isExpectedMaintenanceInterruption(const std::exception_ptr& error, bool interruptionRequested)
{
    if (!interruptionRequested || !error)
        return false;
    try {
        std::rethrow_exception(error);
    } catch (const RenterdServiceError& e) {
        if (e.is(RenterdServiceError::Kind::consensusMaintenanceHelperInterrupted))
            return e.integer() == SIGTERM || e.integer() == SIGKILL;
    } catch (...) {
    }
    return isCancellationLikeError(error) || isTransientURLError(error);
}

} // namespace tess
