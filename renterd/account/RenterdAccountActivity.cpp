#include "renterd/account/RenterdAccountActivity.h"

namespace tess {

void RenterdAccountActivity::storeAccountStatusReportTask(TaskHandle<void> task, std::string taskID)
{
    activeAccountTelemetryTask_ = std::move(task);
    activeAccountTelemetryTaskID_ = std::move(taskID);
}

void RenterdAccountActivity::clearAccountStatusTaskIfCurrent(const std::string& taskID)
{
    if (activeAccountTelemetryTaskID_ != taskID)
        return;
    // The report it names has its outcome already (or is at its very end), so dropping the handle
    // stops nothing; a caller that still waits holds that outcome.
    activeAccountTelemetryTask_ = TaskHandle<void>();
    activeAccountTelemetryTaskID_.reset();
}

void RenterdAccountActivity::beginHeartbeat(std::string heartbeatID, TaskHandle<void> task)
{
    activeAccountTelemetryHeartbeatID_ = std::move(heartbeatID);
    isSendingAccountTelemetry_ = true;
    heartbeatTask_ = std::move(task);
}

void RenterdAccountActivity::endHeartbeatIfCurrent(const std::string& heartbeatID)
{
    if (activeAccountTelemetryHeartbeatID_ != heartbeatID)
        return;
    activeAccountTelemetryHeartbeatID_.reset();
    isSendingAccountTelemetry_ = false;
}

void RenterdAccountActivity::cancelAccountTelemetry()
{
    activeAccountTelemetryTask_.cancel();
    activeAccountTelemetryTask_ = TaskHandle<void>();
    activeAccountTelemetryTaskID_.reset();
    activeAccountTelemetryHeartbeatID_.reset();
    isSendingAccountTelemetry_ = false;
}

TaskHandle<void> RenterdAccountActivity::takeAccountTelemetryTask()
{
    auto task = std::exchange(activeAccountTelemetryTask_, TaskHandle<void>());
    task.cancel();
    activeAccountTelemetryTaskID_.reset();
    activeAccountTelemetryHeartbeatID_.reset();
    lastAccountTelemetryAttemptDate_ = distantPast();
    return task;
}

} // namespace tess
