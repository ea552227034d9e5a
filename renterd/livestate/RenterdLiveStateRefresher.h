#pragma once

#include "core/runtime/TaskHandle.h"
#include "renterd/livestate/RenterdContractCapacityCache.h"
#include "renterd/livestate/RenterdLiveState.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>

#include <qcoro/qcorotask.h>

namespace tess {

class RenterdService;
struct RenterdLaunchConfiguration;
struct TessellariumOperationGateState;

// The refresh that keeps the service's live state current while a daemon runs: one loop per launch
// with a pause that follows the operation gate and the daemon, the measurement of the data
// directory's size on disk, and the contract capacity cache.
class RenterdLiveStateRefresher {
public:
    using Time = std::chrono::system_clock::time_point;

    explicit RenterdLiveStateRefresher(RenterdService& service);
    ~RenterdLiveStateRefresher();
    RenterdLiveStateRefresher(const RenterdLiveStateRefresher&) = delete;
    RenterdLiveStateRefresher& operator=(const RenterdLiveStateRefresher&) = delete;

    // Starts the refresh loop for the daemon on the configuration's address, unless the application
    // is terminating or the owner freeze is active.
    void scheduleLiveStateRefresh(const RenterdLaunchConfiguration& configuration,
                                  const std::string& apiPassword);
    // One pass; a request that arrives while a pass runs is queued for it.
    QCoro::Task<void> refreshLiveState(RenterdLaunchConfiguration configuration, std::string apiPassword,
                                       std::stop_token token = {});
    // The least pass, until the full live-state pass is wired in: reads the consensus state and keeps
    // the API health and the launch's stable state.
    QCoro::Task<void> readConsensusPass(RenterdLaunchConfiguration configuration, std::string apiPassword,
                                        std::stop_token token);
    // The pause after one refresh pass, from the operation gate and the live state.
    static std::chrono::milliseconds liveStateRefreshPause(const TessellariumOperationGateState& gate,
                                                           const RenterdLiveState& state,
                                                           std::chrono::system_clock::time_point now);

    // Whether a refresh loop is stored and not finished.
    bool isRefreshScheduled() const;
    // Whether a pass runs now.
    bool isRefreshingLiveState() const { return isRefreshingLiveState_; }
    // The loop ends; stopRefresh also drops a queued request.
    void endRefreshTask();
    void stopRefresh();
    // The loop is cancelled and handed to the caller (the owner freeze keeps it); a queued request goes.
    TaskHandle<void> takeRefreshTask();

    // Measures the data directory's size on disk off the main thread and publishes it as
    // dataSizeOnDiskBytes, unless a measurement runs or the last one is less than 60 s old.
    void refreshDataDirectoryDiskUsageIfDue(const std::filesystem::path& dataDirectory);
    bool isRefreshingDiskUsage() const { return isRefreshingDiskUsage_; }

    // The paid capacity verified per contract, as loaded at start.
    const RenterdContractCapacityCache& contractCapacityCache() const { return contractCapacityCache_; }
    // Cancels the capacity refresh; one that changed the cache saves it (once the live-state pass
    // that refreshes capacity lands, it is the one that changes the cache).
    void cancelContractCapacityRefresh();
    // Cancels the capacity refresh without saving what it changed.
    void dropContractCapacityRefresh();

private:
    QCoro::Task<void> runLiveStateRefreshLoop(RenterdLaunchConfiguration configuration,
                                              std::string apiPassword, std::stop_token token);
    QCoro::Task<void> measureDataDirectoryDiskUsage(std::filesystem::path directory, std::stop_token token);

    RenterdService& service_;
    TaskHandle<void> liveStateRefreshTask_;
    bool isRefreshingLiveState_ = false;
    // The arguments of one live-state refresh that arrived while another was running.
    struct QueuedLiveStateRefreshRequest {
        std::string httpAddress;
        std::string apiPassword;
    };
    std::optional<QueuedLiveStateRefreshRequest> queuedLiveStateRefreshRequest_;
    Time lastDiskUsageRefreshDate_{};
    bool isRefreshingDiskUsage_ = false;
    TaskHandle<void> diskUsageRefreshTask_;
    RenterdContractCapacityCache contractCapacityCache_;
    TaskHandle<void> contractCapacityRefreshTask_;
};

} // namespace tess
