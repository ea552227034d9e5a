#include "renterd/account/RenterdAccountActivity.h"

namespace tess {

void RenterdAccountActivity::storeAccountTelemetryTask(TaskHandle<void> task, std::string taskID,
                                                       std::string heartbeatID)
{
    activeAccountTelemetryTask_ = std::move(task);
    activeAccountTelemetryTaskID_ = std::move(taskID);
    activeAccountTelemetryHeartbeatID_ = std::move(heartbeatID);
    isSendingAccountTelemetry_ = true;
}

void RenterdAccountActivity::cancelAccountTelemetry()
{
    activeAccountTelemetryTask_.cancel();
    activeAccountTelemetryTask_ = TaskHandle<void>();
    activeAccountTelemetryTaskID_.reset();
    activeAccountTelemetryHeartbeatID_.reset();
    isSendingAccountTelemetry_ = false;
}

} // namespace tess
