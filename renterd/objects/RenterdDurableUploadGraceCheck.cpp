// The last word of a durable commit whose wait ran out, the accounting that closes a commit, and the
// bookkeeping when a commit wait ends.

#include "renterd/objects/RenterdObjectTransfer.h"

#include "core/runtime/Cancellation.h"
#include "core/runtime/Sleep.h"
#include "renterd/client/RenterdFailureClassification.h"
#include "renterd/livestate/RenterdLiveStateRefresher.h"

namespace tess {

namespace {

constexpr std::chrono::seconds kGraceCheckPause{6};

// A pause cut short by cancellation is no error: the check goes on with its next step.
QCoro::Task<void> gracePause(std::stop_token token)
{
    try {
        co_await sleepFor(kGraceCheckPause, token);
    } catch (const CancellationError&) {
    }
}

bool isAnythingLeftForTheNetwork(const RenterdSlabBufferReading& reading)
{
    return reading.bufferedBytes > 0 || !reading.slabBuffers.empty() || reading.bucketStats.numUnfinishedObjects > 0 ||
           reading.bucketStats.totalUnfinishedObjectsSize > 0;
}

} // namespace

void RenterdObjectTransfer::endDurableNetworkCommitWait(bool didChangePruning, RenterdLaunchConfiguration configuration,
                                                        std::string apiPassword)
{
    durableNetworkCommitWaitDepth_ = std::max<std::int64_t>(0, durableNetworkCommitWaitDepth_ - 1);
    if (!didChangePruning)
        return;
    // The switch-back runs later on its own; the task goes with the service, so it never runs on a
    // service that is gone. Its outcome is nobody's concern.
    (void)configuration;
    (void)apiPassword;
    // Only the switch-backs still running are kept: one is started for every commit wait.
    std::erase_if(pruningRestoreTasks_, [](const TaskHandle<void>& task) { return task.isFinished(); });
    pruningRestoreTasks_.push_back(TaskHandle<void>::start(
        [lifetime = needs_.serviceLifetime,
         pruning = needs_.setContractPruningEnabled](std::stop_token stop) -> QCoro::Task<void> {
            if (lifetime.expired())
                co_return;
            if (!pruning)
                co_return;
            try {
                auto off = pruning(false, "after Tessellarium finished the durable Ziz3 Oreve commit", stop);
                co_await off;
            } catch (...) {
            }
        }));
}

QCoro::Task<RenterdNetworkUsageAndSpendingSnapshot>
RenterdObjectTransfer::refreshStorageAccounting(RenterdLaunchConfiguration configuration, std::string apiPassword,
                                                std::stop_token token)
{
    if (refreshStorageAccountingHook) {
        auto refresh = refreshStorageAccountingHook(token);
        co_return co_await refresh;
    }
    auto refresh = needs_.liveStateRefresher.refreshStorageAccounting(std::move(configuration),
                                                                      std::move(apiPassword), token);
    co_return co_await refresh;
}

QCoro::Task<RenterdNetworkUsageAndSpendingSnapshot>
RenterdObjectTransfer::refreshStorageAccountingWithRecovery(RenterdLaunchConfiguration configuration,
                                                            std::string apiPassword, std::stop_token token)
{
    try {
        auto refresh = refreshStorageAccounting(configuration, apiPassword, token);
        co_return co_await refresh;
    } catch (...) {
        if (!isTransientRenterdFailure(std::current_exception()))
            throw;
    }
    auto recovery = recoverForDurablePublication(configuration, apiPassword, token);
    co_await recovery;
    auto again = refreshStorageAccounting(configuration, apiPassword, token);
    co_return co_await again;
}

QCoro::Task<std::optional<RenterdNetworkUsageAndSpendingSnapshot>>
RenterdObjectTransfer::durableUploadTimeoutGraceCheck(std::string bucket, RenterdLaunchConfiguration configuration,
                                                      std::string apiPassword, std::stop_token token)
{
    auto firstPause = gracePause(token);
    co_await firstPause;
    auto first = readSlabBuffersAndBucketStats(configuration, apiPassword, bucket, token);
    const auto reading = co_await first;
    if (!reading.slabBuffers.empty()) {
        needs_.logAction(
            "Durable upload timeout grace check is nudging renterd one final time before Tessellarium "
            "gives up on the backup commit.");
        auto nudge = prepareUploadRecovery(true, token);
        co_await nudge;
        auto secondPause = gracePause(token);
        co_await secondPause;
        auto second = readSlabBuffersAndBucketStats(configuration, apiPassword, bucket, token);
        const auto after = co_await second;
        if (isAnythingLeftForTheNetwork(after))
            co_return std::nullopt;
    } else if (isAnythingLeftForTheNetwork(reading)) {
        co_return std::nullopt;
    }
    auto accounting = refreshStorageAccountingWithRecovery(configuration, apiPassword, token);
    co_return co_await accounting;
}

} // namespace tess
