#pragma once

#include "core/runtime/TaskHandle.h"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace tess {

// The account work the daemon service keeps for the account service: the account-state generation
// that marks superseded requests, and the account-status (telemetry) task with its bookkeeping. The
// account service starts and ends that task; the daemon service pauses it when network use stops.
class RenterdAccountActivity {
public:
    using Time = std::chrono::system_clock::time_point;

    // The distant past: the next heartbeat is due at once.
    static Time distantPast() { return Time::min(); }

    std::uint64_t accountStateGeneration() const { return accountStateGeneration_; }
    // Raises the generation by one and answers the new value.
    std::uint64_t advanceAccountStateGeneration() { return ++accountStateGeneration_; }

    Time lastAccountTelemetryAttemptDate() const { return lastAccountTelemetryAttemptDate_; }
    void setLastAccountTelemetryAttemptDate(Time date) { lastAccountTelemetryAttemptDate_ = date; }

    // The one status report in flight, which every caller shares; replaces the one stored.
    void storeAccountStatusReportTask(TaskHandle<void> task, std::string taskID);
    // The stored report's outcome; the stored task must exist.
    QCoro::Task<void> accountStatusReportResult() const { return activeAccountTelemetryTask_.result(); }
    // Forgets the stored report when it is still the one with this identifier.
    void clearAccountStatusTaskIfCurrent(const std::string& taskID);
    // A heartbeat runs from begin until end with its identifier; its handle is kept only so that it
    // ends with the service.
    void beginHeartbeat(std::string heartbeatID, TaskHandle<void> task);
    void endHeartbeatIfCurrent(const std::string& heartbeatID);
    bool hasActiveAccountTelemetryTask() const { return activeAccountTelemetryTask_.isValid(); }
    const std::optional<std::string>& activeAccountTelemetryTaskID() const
    {
        return activeAccountTelemetryTaskID_;
    }
    const std::optional<std::string>& activeAccountTelemetryHeartbeatID() const
    {
        return activeAccountTelemetryHeartbeatID_;
    }
    bool isSendingAccountTelemetry() const { return isSendingAccountTelemetry_; }

    // Cancels and forgets the account-status task and stops counting it as sending.
    void cancelAccountTelemetry();
    // Cancels the account-status task and hands it over for awaiting; its identifiers are forgotten and
    // the next heartbeat is due at once. It is still counted as sending until the caller says otherwise.
    TaskHandle<void> takeAccountTelemetryTask();

private:
    std::uint64_t accountStateGeneration_ = 0;
    Time lastAccountTelemetryAttemptDate_ = distantPast();
    TaskHandle<void> activeAccountTelemetryTask_;
    std::optional<std::string> activeAccountTelemetryTaskID_;
    std::optional<std::string> activeAccountTelemetryHeartbeatID_;
    bool isSendingAccountTelemetry_ = false;
    TaskHandle<void> heartbeatTask_;
};

} // namespace tess
