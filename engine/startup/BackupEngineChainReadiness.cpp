/*
 * Holds startup work back until the daemon's chain and wallet have caught up, or gives up at a
 * time limit. One function judges a single live-state reading, and a coroutine applies it again
 * and again to what a set of callbacks supplies, so the wait itself never touches the service, the
 * freeze gate or the log directly. It asks for a refresh at most once, before the first look;
 * later looks use whatever state is published by then.
 */
#include "engine/startup/BackupEngineChainReadiness.h"

#include "core/TessellariumActivityLogStore.h"
#include "core/TessellariumOwnerMutationFreezeGate.h"
#include "core/runtime/Cancellation.h"
#include "core/runtime/Sleep.h"
#include "platform/TimeSource.h"
#include "renterd/RenterdService.h"
#include "renterd/livestate/RenterdLiveStateRefresher.h"
#include "renterd/supervisor/RenterdLaunchConfiguration.h"
#include "renterd/supervisor/RenterdSupervisor.h"

#include <chrono>

namespace tess {

namespace {

constexpr auto kChainReadinessWaitLimit = std::chrono::seconds(1800);
constexpr auto kChainReadinessLookInterval = std::chrono::seconds(2);
constexpr std::int64_t kWalletReplayAllowanceBlocks = 3;

} // namespace

bool isRenterdChainReady(const RenterdLiveState& state)
{
    const std::int64_t height = state.blockHeight.value_or(0);
    const std::int64_t scanned = state.walletScanHeight.value_or(0);
    // At height 100 a scan height of 97 passes and 96 does not. Heights 1 to 3 pass even with no
    // scan height at all.
    return state.isProcessRunning && state.isApiResponsive && state.isConsensusSynced && height > 0 &&
           (height <= kWalletReplayAllowanceBlocks || scanned >= height - kWalletReplayAllowanceBlocks);
}

RenterdChainReadinessWaitEnvironment renterdChainReadinessWaitEnvironment(RenterdService& service,
                                                                          TessellariumOwnerMutationFreezeGate& gate,
                                                                          TessellariumActivityLogStore& log)
{
    RenterdChainReadinessWaitEnvironment environment;
    // The callbacks capture references, so the service, the gate and the log must outlive the
    // environment and any wait that holds it.
    environment.currentLiveState = [&service] { return service.liveState.get(); };
    environment.mayRequestRefresh = [&service, &gate] {
        return !service.supervisor().didPrepareForApplicationTermination() && !gate.isActive();
    };
    environment.refreshLiveStateOnce = [&service](std::stop_token token) -> QCoro::Task<void> {
        RenterdLaunchConfiguration configuration = service.currentLaunchConfiguration();
        // The password is looked up with this same configuration, so this has to happen before the
        // configuration is moved into the refresh.
        std::string password = service.localAPIPassword(configuration);
        auto refresh =
            service.liveStateRefresher().refreshLiveState(std::move(configuration), std::move(password), token);
        co_await std::move(refresh);
    };
    environment.logAction = [&log](const std::string& message) {
        log.append("Backup Engine", TessellariumActivityLogEntryKind::action, message);
    };
    return environment;
}

QCoro::Task<bool> waitForRenterdChainReady(RenterdChainReadinessWaitEnvironment environment, std::stop_token token)
{
    bool ready = false;
    if (!token.stop_requested()) {
        // Set before the refresh, so the time the refresh takes counts against the limit.
        const auto deadline = now() + kChainReadinessWaitLimit;
        if (!token.stop_requested() && environment.mayRequestRefresh()) {
            try {
                auto refresh = environment.refreshLiveStateOnce(token);
                co_await std::move(refresh);
            } catch (...) {
                // The watch below goes on with whatever live state the service publishes.
            }
        }
        bool readyBefore = false;
        for (;;) {
            if (token.stop_requested() || now() >= deadline)
                break;
            const bool readyNow = isRenterdChainReady(environment.currentLiveState());
            if (readyNow && readyBefore) {
                ready = true;
                break;
            }
            // One unready look starts the count again: ready, unready, ready, ready succeeds on
            // the fourth look.
            readyBefore = readyNow;
            try {
                auto pause = sleepFor(kChainReadinessLookInterval, token);
                co_await std::move(pause);
            } catch (const CancellationError&) {
                break;
            }
        }
    }
    if (!ready && !token.stop_requested())
        environment.logAction("Deferred startup recovery metadata reconciliation because Ziz3 Oreve consensus or "
                              "wallet replay was not ready.");
    // A stop that arrives after the second ready look still turns the result to false.
    co_return ready && !token.stop_requested();
}

} // namespace tess
