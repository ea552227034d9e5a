#include "renterd/livestate/RenterdLiveStateRefresher.h"

#include "core/TessellariumOperationGate.h"
#include "core/runtime/Cancellation.h"
#include "core/runtime/RunDetached.h"
#include "core/runtime/Sleep.h"
#include "platform/TimeSource.h"
#include "renterd/RenterdService.h"
#include "renterd/client/RenterdDaemonClient.h"
#include "renterd/client/RenterdFailureClassification.h"
#include "renterd/livestate/RenterdDataDirectoryDiskUsage.h"
#include "renterd/supervisor/RenterdLaunchConfiguration.h"
#include "renterd/supervisor/RenterdSupervisor.h"

namespace tess {

using namespace std::chrono_literals;

namespace {

bool isStored(const TaskHandle<void>& task)
{
    return task.isValid() && !task.isFinished();
}

} // namespace

RenterdLiveStateRefresher::RenterdLiveStateRefresher(RenterdService& service)
    : service_(service), contractCapacityCache_(RenterdContractCapacityCache::loadSaved(service.userDefaults))
{
}

RenterdLiveStateRefresher::~RenterdLiveStateRefresher()
{
    liveStateRefreshTask_.cancel();
    diskUsageRefreshTask_.cancel();
    contractCapacityRefreshTask_.cancel();
}

bool RenterdLiveStateRefresher::isRefreshScheduled() const
{
    return isStored(liveStateRefreshTask_);
}

void RenterdLiveStateRefresher::endRefreshTask()
{
    liveStateRefreshTask_ = TaskHandle<void>();
}

void RenterdLiveStateRefresher::stopRefresh()
{
    liveStateRefreshTask_ = TaskHandle<void>();
    queuedLiveStateRefreshRequest_.reset();
}

TaskHandle<void> RenterdLiveStateRefresher::takeRefreshTask()
{
    queuedLiveStateRefreshRequest_.reset();
    liveStateRefreshTask_.cancel();
    return std::exchange(liveStateRefreshTask_, TaskHandle<void>());
}

void RenterdLiveStateRefresher::cancelContractCapacityRefresh()
{
    // The capacity refresh of the full live-state pass saves the cache it changed; until it lands, a
    // cancelled refresh has nothing of its own to save.
    contractCapacityRefreshTask_ = TaskHandle<void>();
}

void RenterdLiveStateRefresher::dropContractCapacityRefresh()
{
    contractCapacityRefreshTask_ = TaskHandle<void>();
}

void RenterdLiveStateRefresher::scheduleLiveStateRefresh(const RenterdLaunchConfiguration& configuration,
                                                         const std::string& apiPassword)
{
    if (service_.supervisor().didPrepareForApplicationTermination() || service_.isOwnerFreezeActive())
        return;
    liveStateRefreshTask_ =
        TaskHandle<void>::start([weak = service_.weakReference(), configuration,
                                 apiPassword](std::stop_token token) -> QCoro::Task<void> {
            if (auto* service = weak.get())
                co_await service->liveStateRefresher().runLiveStateRefreshLoop(configuration, apiPassword,
                                                                               token);
        });
}

QCoro::Task<void> RenterdLiveStateRefresher::refreshLiveState(RenterdLaunchConfiguration configuration,
                                                              std::string apiPassword, std::stop_token token)
{
    if (isRefreshingLiveState_) {
        queuedLiveStateRefreshRequest_ =
            QueuedLiveStateRefreshRequest{configuration.httpAddress, apiPassword};
        co_return;
    }
    const auto weak = service_.weakReference();
    isRefreshingLiveState_ = true;
    try {
        auto pass = service_.collaborators().liveStateRefreshPass;
        co_await pass(configuration, apiPassword, token);
    } catch (...) {
        // A pass that fails leaves the live state as the next pass finds it.
    }
    if (!weak.get())
        co_return;
    isRefreshingLiveState_ = false;
    queuedLiveStateRefreshRequest_.reset();
}

QCoro::Task<void> RenterdLiveStateRefresher::readConsensusPass(RenterdLaunchConfiguration configuration,
                                                               std::string apiPassword, std::stop_token token)
{
    const auto weak = service_.weakReference();
    std::exception_ptr failure;
    try {
        const auto consensus =
            co_await service_.client().getConsensusState(configuration.httpAddress, apiPassword, token);
        if (!weak.get())
            co_return;
        service_.updateLiveState([synced = consensus.synced](RenterdLiveState& state) {
            state.isApiResponsive = true;
            state.isConsensusSynced = synced;
        });
        service_.supervisor().recordAPIAnswer(true);
        co_return;
    } catch (...) {
        failure = std::current_exception();
    }
    if (weak.get() && !isCancellationLikeError(failure))
        service_.supervisor().recordAPIRefreshFailure();
}

std::chrono::milliseconds
RenterdLiveStateRefresher::liveStateRefreshPause(const TessellariumOperationGateState& gate,
                                                 const RenterdLiveState& state,
                                                 std::chrono::system_clock::time_point now)
{
    if (state.isAwaitingUploadFinalization)
        return 500ms;
    if (gate.activeKind != TessellariumOperationKind::idle) {
        if (state.isApiResponsive)
            return state.isConsensusSynced ? 1000ms : 10000ms;
        return 1000ms;
    }
    if (state.isApiResponsive && !state.isConsensusSynced)
        return 10000ms;
    if (gate.pendingForegroundKind || state.isAutopilotMigrating || state.isAutopilotPruning)
        return 1000ms;
    const auto lastActivity = state.lastNetworkHostUploadActivityAt ? state.lastNetworkHostUploadActivityAt
                                                                    : state.lastNetworkHostDownloadActivityAt;
    if (lastActivity) {
        const auto since = now - *lastActivity;
        if (since >= 0ms && since <= 2500ms)
            return 1000ms;
    }
    return 15000ms;
}

QCoro::Task<void> RenterdLiveStateRefresher::runLiveStateRefreshLoop(RenterdLaunchConfiguration configuration,
                                                                     std::string apiPassword,
                                                                     std::stop_token token)
{
    const auto weak = service_.weakReference();
    while (true) {
        if (token.stop_requested() || service_.supervisor().didPrepareForApplicationTermination() ||
            service_.isOwnerFreezeActive())
            co_return;
        co_await refreshLiveState(configuration, apiPassword, token);
        if (!weak.get() || token.stop_requested())
            co_return;
        const auto gate = service_.collaborators().operationGateState();
        const auto pause = liveStateRefreshPause(gate, service_.liveState.get(), now());
        try {
            co_await sleepFor(pause, token);
        } catch (const CancellationError&) {
            co_return;
        }
    }
}

void RenterdLiveStateRefresher::refreshDataDirectoryDiskUsageIfDue(const std::filesystem::path& dataDirectory)
{
    if (isRefreshingDiskUsage_ || now() - lastDiskUsageRefreshDate_ < std::chrono::seconds(60))
        return;
    isRefreshingDiskUsage_ = true;
    diskUsageRefreshTask_ = TaskHandle<void>::start(
        [weak = service_.weakReference(),
         directory = std::filesystem::path(standardizedFilePath(dataDirectory.string()))](
            std::stop_token token) -> QCoro::Task<void> {
            if (auto* service = weak.get())
                co_await service->liveStateRefresher().measureDataDirectoryDiskUsage(directory, token);
        });
}

QCoro::Task<void> RenterdLiveStateRefresher::measureDataDirectoryDiskUsage(std::filesystem::path directory,
                                                                           std::stop_token token)
{
    auto weak = service_.weakReference();
    // Named, not built inside the co_await: GCC 12 destroys such temporaries twice.
    auto walk = [directory = std::move(directory)] { return dataDirectoryAllocatedBytes(directory); };
    std::optional<std::uint64_t> bytes;
    try {
        auto measuring = runDetached(std::move(walk), token);
        bytes = co_await std::move(measuring);
    } catch (...) {
    }
    if (!bytes) {
        // Stopped before the walk finished: the next refresh measures again.
        if (auto* service = weak.get())
            service->liveStateRefresher().isRefreshingDiskUsage_ = false;
        co_return;
    }
    auto* service = weak.get();
    if (!service)
        co_return;
    service->updateLiveState([bytes](RenterdLiveState& state) { state.dataSizeOnDiskBytes = *bytes; });
    service->liveStateRefresher().lastDiskUsageRefreshDate_ = now();
    service->liveStateRefresher().isRefreshingDiskUsage_ = false;
}

} // namespace tess
