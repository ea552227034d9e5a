#pragma once

#include "renterd/supervisor/RenterdLaunchConfiguration.h"
#include "renterd/supervisor/RenterdOutputCapture.h"

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>

#include <qcoro/qcorotask.h>

namespace tess {

class ChildProcess;

// What the live state's refresh needs of the daemon supervisor: whether a launch, a stop or the
// application's termination is under way, the managed process and its output, the API's answers and
// failures a pass reports, and the loss handling a pass hands a vanished daemon to. The supervisor
// implements it; the refresh never sees the rest of the supervisor.
class RenterdLiveStateSupervision {
public:
    using Time = std::chrono::system_clock::time_point;

    virtual ~RenterdLiveStateSupervision() = default;

    virtual bool didPrepareForApplicationTermination() const = 0;
    virtual bool didRequestTermination() const = 0;
    virtual bool isPreparingLaunch() const = 0;
    virtual bool isStartupTaskRunning() const = 0;
    virtual bool isRenterdStateReplacementActive() const = 0;
    virtual bool isRecoveryLabSeedRecoveryMode() const = 0;
    virtual void markRecoveryLabSeedRecoveryMode() = 0;
    virtual const std::shared_ptr<ChildProcess>& managedProcess() const = 0;
    virtual const RenterdOutputCapture& outputCapture() const = 0;

    virtual void recordAPIAnswer(bool clearsLaunchDiagnostic) = 0;
    virtual void recordAPIRefreshFailure() = 0;
    virtual bool didReachStableApiStateForCurrentLaunch() const = 0;
    virtual const std::optional<Time>& lastSuccessfulApiResponseDate() const = 0;
    virtual const std::optional<Time>& transientApiRefreshFailureStartDate() const = 0;
    virtual QCoro::Task<void> waitForAPIResponse(RenterdLaunchConfiguration configuration,
                                                 std::string apiPassword, std::string timeoutMessage,
                                                 bool isGenericWait, double timeoutSeconds,
                                                 std::stop_token token = {},
                                                 std::shared_ptr<ChildProcess> launched = nullptr) = 0;

    virtual void handleManagedProcessDisappearedBeforeAPI(std::int32_t processIdentifier) = 0;
    virtual void handleRunningDaemonLost() = 0;
    virtual void commitRecoveredMetadataHandoffIfSynced(std::optional<std::uint64_t> consensusBlockHeight,
                                                        std::optional<bool> consensusSynced,
                                                        std::optional<std::uint64_t> walletScanHeight,
                                                        const RenterdLaunchConfiguration& configuration) = 0;
};

} // namespace tess
