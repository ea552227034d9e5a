/*
 * Runs one refresh pass over the renterd daemon. The bus state is asked for first; if it answers,
 * consensus and wallet follow, and on a synced chain the worker, bandwidth, contract and storage
 * figures, which end up in the shared live state. If it fails, another path tells a short hiccup
 * from a lost, starting or stopping daemon. A full read ends in a follow-up that may configure the
 * daemon for uploads. The steps are coroutines, so the service can go away or the database
 * generation can change at a co_await; that is why they test the lifetime handle and the
 * generation again before they go on.
 */
#include "renterd/livestate/RenterdLiveStateRefresher.h"

#include "core/HastingsAmounts.h"
#include "core/TessellariumOperationGate.h"
#include "platform/TimeSource.h"
#include "platform/process/ChildProcess.h"
#include "renterd/RenterdServiceError.h"
#include "renterd/account/RenterdAccountStatus.h"
#include "renterd/client/RenterdDaemonClient.h"
#include "renterd/client/RenterdFailureClassification.h"
#include "renterd/configuration/RenterdConfigurationPolicy.h"
#include "renterd/configuration/RenterdDaemonValueHelpers.h"
#include "renterd/livestate/RenterdLiveStateSupervision.h"
#include "renterd/livestate/RenterdWorthwhilePruning.h"
#include "renterd/maintenance/RenterdAutomaticConsensusMaintenance.h"
#include "renterd/objects/RenterdObjectTransfer.h"
#include "renterd/records/RenterdContractRecords.h"
#include "renterd/records/RenterdStateRecords.h"
#include "renterd/records/RenterdTransferStatisticsRecords.h"
#include "renterd/records/RenterdUploadSettingsRecords.h"
#include "renterd/supervisor/RenterdProcessTable.h"

#include <nlohmann/json.hpp>

#include <cmath>

namespace tess {

using namespace std::chrono_literals;

namespace {

// Each request's failure is that request's result; the pass goes on with the next one.
template <class T> QCoro::Task<std::optional<T>> attemptPassRequest(QCoro::Task<T> task)
{
    try {
        // QCoro keeps an exception thrown inside the task and rethrows it at the co_await, so the
        // await itself has to stand inside the try.
        co_return co_await std::move(task);
    } catch (...) {
        // A cancelled request ends here too: callers see only that there is no answer, not why.
        co_return std::nullopt;
    }
}

// Counts and rates below zero become 0, so -5 is stored as 0 and 5 stays 5.
std::int64_t figureNotNegative(std::int64_t value)
{
    return value < 0 ? 0 : value;
}

// The test is written as "greater than 0" so that NaN, for which every comparison is false, also
// becomes 0. The form used for integers above would let NaN through.
double figureNotNegative(double value)
{
    return value > 0 ? value : 0;
}

// What a pass writes when the daemon's worker figures are unavailable: speeds and worker counts.
void clearSpeedsAndWorkerCounts(RenterdLiveState& state)
{
    // The two networkReported speeds are not touched here and keep their last values.
    state.networkUploadSpeedMegabitsPerSecond = 0;
    state.networkDownloadSpeedMegabitsPerSecond = 0;
    state.networkWorkerSpeedUpdatedAt.reset();
    state.networkUploaderCount = 0;
    state.networkHealthyUploaderCount = 0;
    state.networkDownloaderCount = 0;
    state.networkHealthyDownloaderCount = 0;
}

bool isFunded(const RenterdLiveState& state)
{
    return state.hasPositiveWalletBalance();
}

} // namespace

// A pass remembers the generation it began with. If it began at 4 and the live-state database has
// moved to 5, its answers belong to the old database and are dropped. The owner's freeze stops a
// pass in the same way. This reads needs_, so after a co_await the lifetime handle must be tested
// first.
bool RenterdLiveStateRefresher::isPassCurrent(std::uint64_t generation) const
{
    return !needs_.isOwnerFreezeActive() && needs_.liveStateDatabaseGeneration == generation;
}

// The parameters are taken by value because the coroutine frame has to own them: a reference to a
// caller's object could dangle once the pass suspends. The bus request decides the path, and the
// sync flag then decides whether the daemon's figures are read or cleared.
QCoro::Task<void> RenterdLiveStateRefresher::performLiveStateRefreshPass(RenterdLaunchConfiguration configuration,
                                                                         std::string apiPassword,
                                                                         std::stop_token token)
{
    auto& supervisor = needs_.supervisor();
    if (supervisor.didPrepareForApplicationTermination() || needs_.isOwnerFreezeActive())
        co_return;
    // This copy lives in the coroutine frame, so it can still be tested after the service, and
    // needs_ with it, is gone.
    const auto weak = needs_.serviceLifetime;
    const auto generation = needs_.liveStateDatabaseGeneration;
    // Done before the first request, so it does not depend on the daemon answering.
    refreshDataDirectoryDiskUsageIfDue(configuration.dataDirectoryPath);

    auto& client = needs_.client;
    const auto& address = configuration.httpAddress;
    // C++ allows no co_await inside a catch handler, so the exception is kept here and dealt with
    // after the try block.
    std::exception_ptr failure;
    try {
        // The returned state is not used; only whether the request succeeds matters.
        co_await client.getBusState(address, apiPassword, token);
    } catch (...) {
        failure = std::current_exception();
    }
    // The order counts: expired() stops the evaluation before isPassCurrent touches members of a
    // destroyed object.
    if (weak.expired() || !isPassCurrent(generation))
        co_return;
    if (failure) {
        auto describing = describeUnreachableDaemon(configuration, failure, generation, token);
        co_await describing;
        co_return;
    }

    // The bus answer alone settles these flags. If the consensus or wallet request fails later in
    // the pass, the API still counts as responsive.
    needs_.updateLiveState([](RenterdLiveState& state) {
        state.isProcessRunning = true;
        state.isApiResponsive = true;
        state.lastErrorDescription.reset();
    });
    supervisor.recordAPIAnswer(true);

    auto consensusRequest = attemptPassRequest(client.getConsensusState(address, apiPassword, token));
    auto consensus = co_await consensusRequest;
    // The lifetime alone is enough here, because nothing is written before the next answer; the
    // generation is tested together with it after the wallet request.
    if (weak.expired())
        co_return;
    auto walletRequest = attemptPassRequest(client.getWalletState(address, apiPassword, token));
    auto wallet = co_await walletRequest;
    if (weak.expired() || !isPassCurrent(generation))
        co_return;

    // Without an answer the last height and sync flag stay in the live state, and that older flag
    // then steers the choice between reading and clearing figures further down.
    if (consensus)
        needs_.updateLiveState([&](RenterdLiveState& state) {
            state.blockHeight = static_cast<std::int64_t>(consensus->blockHeight);
            state.isConsensusSynced = consensus->synced;
        });
    if (wallet) {
        const auto confirmed = normalizedHastings(wallet->confirmed);
        const auto spendable = normalizedHastings(wallet->spendable);
        // Both amounts have to be usable before either is stored. One bad amount ends the whole
        // pass, so no figures are read and no follow-up runs after it.
        if (!confirmed || !spendable) {
            needs_.recordLastError(
                RenterdServiceError::plain(RenterdServiceError::Kind::invalidResponse).what());
            co_return;
        }
        // The wallet's figures change together: one publication.
        auto state = needs_.liveState.get();
        state.hasLoadedWalletState = true;
        state.walletAddress = wallet->address;
        state.walletConfirmedBalanceHastings = *confirmed;
        state.walletSpendableBalanceHastings = *spendable;
        state.walletScanHeight = static_cast<std::int64_t>(wallet->scanHeight);
        // The account's balance is the wallet's: what the account service and the windows read.
        try {
            // This works on the local copy. If the update throws, the live state has not been set
            // yet and keeps its former wallet figures and account state as a whole.
            state.accountState = applying(state.accountState,
                                          TessellariumAccountStateUpdate::confirmedWalletBalance(*confirmed));
        } catch (const std::exception& error) {
            needs_.recordLastError(error.what());
            co_return;
        }
        // No co_await lies between taking the copy and setting it, so no other coroutine on this
        // thread can publish a change in between that this would overwrite.
        needs_.liveState.set(state);
        // The configuration is written only when the daemon's wallet address differs from the
        // stored one, not on each pass. The change is made on a copy; the rest of this pass goes
        // on with the configuration it was given.
        if (state.walletAddress != configuration.generatedWalletAddress) {
            try {
                auto updated = configuration;
                updated.generatedWalletAddress = state.walletAddress;
                needs_.persistLaunchConfiguration(updated);
            } catch (...) {
                // The address is persisted again by the next pass.
            }
        }
    }

    // The supervisor gets only what this pass was told. An unanswered request is passed on as an
    // empty optional, not as the older value that the live state still holds.
    std::optional<std::uint64_t> consensusHeight;
    std::optional<bool> consensusSynced;
    if (consensus) {
        consensusHeight = consensus->blockHeight;
        consensusSynced = consensus->synced;
    }
    supervisor.commitRecoveredMetadataHandoffIfSynced(
        consensusHeight, consensusSynced, wallet ? std::optional<std::uint64_t>(wallet->scanHeight) : std::nullopt,
        configuration);
    if (configurationPolicyStepsEnabled_)
        needs_.configurationPolicy().scheduleAutomaticSyncerPeerRefresh(configuration, apiPassword);
    // The marker is looked at before the mode is read below, so a marker that has just appeared
    // already protects contract formation in this pass.
    if (hasRecoveryLabContractFormationMarker(configuration))
        supervisor.markRecoveryLabSeedRecoveryMode();
    const bool protectedFormation = supervisor.isRecoveryLabSeedRecoveryMode();
    const bool sealPinned = needs_.campaignFenceState().isCampaignCleanupRecoverySealSuspensionPinned;
    needs_.updateLiveState([&](RenterdLiveState& state) {
        state.isContractFormationProtected = protectedFormation;
        state.isCampaignCleanupRecoverySealSuspended = sealPinned;
    });
    trackConsensusSyncProgress(configuration, apiPassword);

    // Taken from the live state and not from this pass's answer: when the consensus request
    // failed, the last known flag decides.
    if (needs_.liveState.get().isConsensusSynced) {
        auto figures = readDaemonFigures(configuration, apiPassword, generation, token);
        co_await figures;
        co_return;
    }
    // An unsynced chain has no working figures: the worker's and, in a Recovery Lab restore, the
    // contracts' describe a state that is not there yet.
    needs_.updateLiveState([&](RenterdLiveState& state) {
        clearSpeedsAndWorkerCounts(state);
        // Outside a Recovery Lab restore the contract and storage figures keep their last values
        // while the chain syncs; only a restore sets them to zero.
        if (protectedFormation) {
            state.goodContractCount = 0;
            state.activeContractCount = 0;
            state.pendingContractCount = 0;
            state.confirmedActiveContractCount = 0;
            state.networkStorageBytesUsed = 0;
            state.networkPrunableBytes = 0;
            state.networkReclaimablePrunableBytes = 0;
            state.networkUnavailablePrunableBytes = 0;
            state.networkContractCapacityBytes = 0;
            state.networkFreeReservedBytes = 0;
            state.networkStrandedPaidCapacityBytes = 0;
            state.isNetworkContractCapacityExact = false;
            state.activeContractWindowStartHeights.clear();
        }
    });
    resetLiveWorkerStatistics();
    refreshUploadFinalizationState();
    // The capture's initialiser runs before updateLiveState is entered, so the text is made from
    // the state as the steps above left it, not from inside the update.
    needs_.updateLiveState([text = operationDescription()](RenterdLiveState& state) {
        state.currentOperationDescription = text;
    });
}

// Works out what a failed bus request means, in order: a short streak of failures is absorbed, a
// managed process that no longer matches is reported as lost, and what is left gets a text for
// waiting, preparing, offline or stopping. The awaits between these stages can let a new launch
// begin, so the supervisor is asked again instead of relying on earlier answers.
QCoro::Task<void> RenterdLiveStateRefresher::describeUnreachableDaemon(RenterdLaunchConfiguration configuration,
                                                                       std::exception_ptr failure,
                                                                       std::uint64_t generation,
                                                                       std::stop_token token)
{
    // A cancelled request (the internet policy's pause, termination) says nothing about the daemon.
    if (isCancellationLikeError(failure))
        co_return;
    const auto weak = needs_.serviceLifetime;
    auto& supervisor = needs_.supervisor();
    // Tests the lifetime before the generation, since isPassCurrent needs the object to exist. It
    // has to be called again after each await whose result leads to a write.
    const auto isCurrent = [&] { return !weak.expired() && isPassCurrent(generation); };

    // With a managed process the handle answers directly. Without one, the running processes are
    // searched for a matching daemon, which finds one that this supervisor holds no handle for. A
    // search that throws counts as "not alive".
    const auto process = supervisor.managedProcess();
    bool alive = false;
    if (process) {
        alive = process->isRunning();
    } else {
        try {
            auto listing = isAnyMatchingDaemonRunning(configuration, token);
            alive = co_await listing;
        } catch (...) {
        }
    }
    if (!isCurrent())
        co_return;

    // This copy is the state before the resets below. The check for a daemon that was running or
    // answering, near the end, relies on it: by then the live state's own isApiResponsive is
    // already false.
    const auto state = needs_.liveState.get();
    const auto current = now();
    const auto lastAnswer = supervisor.lastSuccessfulApiResponseDate();
    // An answer counts as recent from 0 to 15 s after it came: 10 s ago does, 16 s ago does not.
    // The lower bound rejects an answer dated in the future, as happens when the clock is set
    // back.
    const bool answeredRecently =
        lastAnswer && current - *lastAnswer >= 0s && current - *lastAnswer <= 15s;
    const bool aliveOrRecent = alive || (state.isProcessRunning && answeredRecently);
    // The failure is recorded before the start of the streak is read, so that this failure can be
    // part of the streak being measured.
    if (aliveOrRecent)
        supervisor.recordAPIRefreshFailure();
    const auto streakStart = supervisor.transientApiRefreshFailureStartDate();
    // A daemon that is busy (a large upload, a database migration) may miss a few requests: a streak
    // of failures is absorbed for 15 s from its first one.
    if (aliveOrRecent && streakStart && current - *streakStart <= 15s) {
        // With the first failure at 0 s, one at 15 s still ends here and one at 16 s goes on to
        // the resets below. isApiResponsive is left as it was, and on a synced chain the operation
        // text stays too.
        needs_.updateLiveState([](RenterdLiveState& record) {
            record.isProcessRunning = true;
            if (!record.isConsensusSynced)
                record.currentOperationDescription =
                    record.blockHeight ? "Syncing Ziz3 Oreve history at block " + std::to_string(*record.blockHeight) + "."
                                       : "Syncing Ziz3 Oreve history.";
            record.lastErrorDescription.reset();
        });
        co_return;
    }

    // The tolerance is used up, or nothing suggests a living daemon. isProcessRunning is left
    // alone here, because an API that gives no answer does not prove that the process has ended.
    needs_.updateLiveState([](RenterdLiveState& record) {
        record.isApiResponsive = false;
        record.isConsensusSynced = false;
        clearSpeedsAndWorkerCounts(record);
    });
    resetLiveWorkerStatistics();

    // The identifier is checked against the configuration, so a process that lives but is not the
    // expected daemon counts as no match. A probe that throws counts as no match as well.
    if (process && !supervisor.isPreparingLaunch()) {
        bool matching = false;
        try {
            auto probing = isMatchingDaemonProcessAlive(configuration, process->processIdentifier(), token);
            matching = co_await probing;
        } catch (...) {
        }
        if (!isCurrent())
            co_return;
        if (!matching) {
            // The probe suspended this coroutine, and the supervisor may hold another process by
            // now. Reporting a loss then would hit the new process for the end of the old one.
            if (supervisor.managedProcess() != process)
                co_return;
            // Which handler runs depends on how far this launch came: a daemon that had reached a
            // stable API was lost while running, any other disappeared before its API was up.
            if (supervisor.didReachStableApiStateForCurrentLaunch())
                supervisor.handleRunningDaemonLost();
            else
                supervisor.handleManagedProcessDisappearedBeforeAPI(process->processIdentifier());
            co_return;
        }
    }

    // The managed process is fetched again inside the lambda, because it may have changed during
    // the awaits since the first look.
    const auto describeWaitingOrOffline = [&] {
        const auto managed = supervisor.managedProcess();
        if (managed && managed->isRunning()) {
            // The daemon's own latest output is shown if there is one, since it tells more about a
            // slow start than the general waiting text. The text is copied before the live state
            // is updated.
            const auto& output = supervisor.outputCapture().latestProcessOutputDescription();
            const auto text = output ? *output : "Waiting for renterd API on " + configuration.httpAddress + "...";
            needs_.updateLiveState([&](RenterdLiveState& record) {
                record.currentOperationDescription = text;
                record.lastErrorDescription.reset();
            });
        } else if (supervisor.isPreparingLaunch()) {
            // The launch writes its own texts.
        } else {
            needs_.updateLiveState(
                [](RenterdLiveState& record) { record.currentOperationDescription = "renterd is offline."; });
            needs_.recordFailure(failure);
        }
    };

    // A launch in preparation outweighs an earlier request to stop: the texts then describe the
    // start and not "Stopping renterd...".
    if (!supervisor.didRequestTermination() || supervisor.isPreparingLaunch()) {
        if (supervisor.managedProcess() || supervisor.isPreparingLaunch()) {
            describeWaitingOrOffline();
        } else if (supervisor.isStartupTaskRunning()) {
            needs_.updateLiveState([](RenterdLiveState& record) {
                record.currentOperationDescription = "Preparing renterd...";
                record.lastErrorDescription.reset();
            });
        } else {
            // Only a daemon that was running (adopted, or answering) can be lost: a refresh before any
            // daemon started (at every launch) finds nothing to reset and leaves the start to the launch.
            if (!state.isProcessRunning && !state.isApiResponsive)
                co_return;
            bool running = false;
            try {
                auto listing = isAnyMatchingDaemonRunning(configuration, token);
                running = co_await listing;
            } catch (...) {
            }
            if (weak.expired())
                co_return;
            // The search suspended the coroutine again. The loss is handled only if no managed
            // process, launch preparation or startup task has turned up meanwhile; otherwise a
            // start already under way would be treated as a lost daemon.
            if (running)
                describeWaitingOrOffline();
            else if (isCurrent() && !supervisor.managedProcess() && !supervisor.isPreparingLaunch() &&
                     !supervisor.isStartupTaskRunning())
                supervisor.handleRunningDaemonLost();
        }
        co_return;
    }
    // Only a requested stop with no new launch gets here. A daemon without a managed handle still
    // counts as stopping while the live state has it running.
    const auto managed = supervisor.managedProcess();
    if ((managed && managed->isRunning()) || needs_.liveState.get().isProcessRunning) {
        needs_.updateLiveState([](RenterdLiveState& record) {
            record.currentOperationDescription = "Stopping renterd...";
            record.lastErrorDescription.reset();
        });
    } else {
        needs_.markRenterdStopped();
    }
}

// Collects all answers first and writes them afterwards. From the generation check after the
// storage accounting up to the follow-up there is no co_await, so that single check covers all the
// writes in between, and other coroutines on this thread do not see half a pass. A new request
// belongs before that check.
QCoro::Task<void> RenterdLiveStateRefresher::readDaemonFigures(RenterdLaunchConfiguration configuration,
                                                               std::string apiPassword, std::uint64_t generation,
                                                               std::stop_token token)
{
    const auto weak = needs_.serviceLifetime;
    auto& client = needs_.client;
    // Refers to the configuration in this coroutine's frame, which is moved away when the
    // follow-up starts; the address must not be used after that.
    const auto& address = configuration.httpAddress;

    // One request after the other; each failure is only that request's result.
    auto autopilotStateRequest = attemptPassRequest(client.getAutopilotState(address, apiPassword, token));
    auto autopilotState = co_await autopilotStateRequest;
    if (weak.expired())
        co_return;
    auto autopilotDocumentRequest = attemptPassRequest(client.getData(address, apiPassword, token));
    auto autopilotDocument = co_await autopilotDocumentRequest;
    if (weak.expired())
        co_return;
    auto uploadSettingsRequest = attemptPassRequest(
        client.getUploadSettings(RenterdDaemonClient::UploadSettingsRoute::settings, address, apiPassword, token));
    auto uploadSettings = co_await uploadSettingsRequest;
    if (weak.expired())
        co_return;
    auto uploadStatsRequest = attemptPassRequest(client.getWorkerUploadStats(address, apiPassword, token));
    auto uploadStats = co_await uploadStatsRequest;
    if (weak.expired())
        co_return;
    auto downloadStatsRequest = attemptPassRequest(client.getWorkerDownloadStats(address, apiPassword, token));
    auto downloadStats = co_await downloadStatsRequest;
    if (weak.expired())
        co_return;
    // Taken before the request goes out and compared when the answer is used. If the limits are
    // changed meanwhile, 7 has become 8 and the limits in the answer are ignored.
    const auto bandwidthGeneration = bandwidthSettingsMutationGeneration_;
    auto bandwidthRequest = attemptPassRequest(client.getBandwidthSettings(address, apiPassword, token));
    auto bandwidth = co_await bandwidthRequest;
    if (weak.expired())
        co_return;
    auto accountsRequest = attemptPassRequest(client.getWorkerAccounts(address, apiPassword, token));
    auto accounts = co_await accountsRequest;
    if (weak.expired())
        co_return;
    auto contractsRequest = attemptPassRequest(client.getContracts(address, apiPassword, token));
    auto contracts = co_await contractsRequest;
    if (weak.expired())
        co_return;
    // The accounting is built from the contract list, so it needs that answer. If either fails the
    // snapshot stays empty, and the live state keeps the storage and cost figures of an earlier
    // pass.
    std::optional<RenterdNetworkUsageAndSpendingSnapshot> snapshot;
    if (contracts) {
        try {
            auto accounting = buildStorageAccountingSnapshot(configuration, apiPassword, *contracts, token);
            snapshot = co_await accounting;
        } catch (...) {
        }
    }
    if (weak.expired() || !isPassCurrent(generation))
        co_return;

    if (autopilotState)
        needs_.updateLiveState([&](RenterdLiveState& state) {
            state.isAutopilotEnabled = autopilotState->enabled;
            state.isAutopilotMigrating = autopilotState->migrating;
            state.isAutopilotPruning = autopilotState->pruning;
            state.isAutopilotScanning = autopilotState->scanning;
        });
    // Written after the autopilot state, so the document's enabled flag wins when both requests
    // were answered.
    if (autopilotDocument) {
        // With exceptions switched off, nlohmann::json returns a discarded value for malformed
        // text. That value is not an object, so the tests below skip it.
        const auto document = nlohmann::json::parse(*autopilotDocument, nullptr, false);
        const auto enabled = document.is_object() ? document.find("enabled") : document.end();
        // Without a boolean "enabled" the whole document is ignored, and the contract terms in the
        // live state stay as they were instead of falling back to defaults.
        if (document.is_object() && enabled != document.end() && enabled->is_boolean()) {
            const auto contractsMember = document.find("contracts");
            const nlohmann::json* terms =
                contractsMember != document.end() && contractsMember->is_object() ? &*contractsMember : nullptr;
            // Gives null both for a missing key and for a missing or malformed "contracts" object,
            // so the two cases share the defaults below.
            const auto member = [&](const char* key) -> const nlohmann::json* {
                if (!terms)
                    return nullptr;
                const auto found = terms->find(key);
                return found == terms->end() ? nullptr : &*found;
            };
            const auto period = integerFromJSONValue(member("period"));
            const auto renewWindow = integerFromJSONValue(member("renewWindow"));
            const auto* prune = member("prune");
            needs_.updateLiveState([&](RenterdLiveState& state) {
                state.isAutopilotEnabled = enabled->get<bool>();
                // Defaults stand in for absent values, not for negative ones. A document without
                // "contracts" gives 13104, 4032 and pruning on, while a period read as -1 gives 0.
                // A "prune" that is not a boolean also counts as on.
                state.contractPeriodBlocks = period ? figureNotNegative(*period) : 13104;
                state.renewWindowBlocks = renewWindow ? figureNotNegative(*renewWindow) : 4032;
                state.isContractPruningEnabled = prune && prune->is_boolean() ? prune->get<bool>() : true;
            });
        }
    }
    if (uploadSettings)
        needs_.updateLiveState([&](RenterdLiveState& state) {
            // Keeps 1 <= minimum <= required whatever the daemon reports: 10 of 30 stays as it is,
            // 0 of 0 becomes 1 of 1, and a minimum of 10 with a total of 5 becomes 10 of 10.
            const auto minimum = std::max<std::int64_t>(uploadSettings->redundancy.minShards, 1);
            state.minimumRequiredUploadShardCount = minimum;
            state.requiredUploadShardCount = std::max<std::int64_t>(uploadSettings->redundancy.totalShards, minimum);
            state.isUploadPackingEnabled = uploadSettings->uploadPackingEnabled;
        });
    // One time stamp is shared by the worker speeds, the transfer counters and the bandwidth
    // settings, so values from the same pass carry the same time.
    const auto at = now();
    needs_.updateLiveState([&](RenterdLiveState& state) {
        if (uploadStats) {
            state.networkReportedUploadSpeedMegabitsPerSecond = figureNotNegative(uploadStats->averageUploadSpeedMegabitsPerSecond);
            state.networkUploadSpeedMegabitsPerSecond = state.networkReportedUploadSpeedMegabitsPerSecond;
            state.networkUploaderCount = figureNotNegative(uploadStats->numUploaders);
            state.networkHealthyUploaderCount = figureNotNegative(uploadStats->healthyUploaders);
            state.networkWorkerSpeedUpdatedAt = at;
        } else {
            // A failed request sets the speeds and counts to 0 so that old ones are not shown as
            // current. networkWorkerSpeedUpdatedAt is not moved and still tells when a worker last
            // reported.
            state.networkReportedUploadSpeedMegabitsPerSecond = 0;
            state.networkUploadSpeedMegabitsPerSecond = 0;
            state.networkUploaderCount = 0;
            state.networkHealthyUploaderCount = 0;
        }
    });
    // Handled apart from the uploads, so one direction failing does not clear the other.
    needs_.updateLiveState([&](RenterdLiveState& state) {
        if (downloadStats) {
            state.networkReportedDownloadSpeedMegabitsPerSecond =
                figureNotNegative(downloadStats->averageDownloadSpeedMegabitsPerSecond);
            state.networkDownloadSpeedMegabitsPerSecond = state.networkReportedDownloadSpeedMegabitsPerSecond;
            state.networkDownloaderCount = figureNotNegative(downloadStats->numDownloaders);
            state.networkHealthyDownloaderCount = figureNotNegative(downloadStats->healthyDownloaders);
            state.networkWorkerSpeedUpdatedAt = at;
        } else {
            state.networkReportedDownloadSpeedMegabitsPerSecond = 0;
            state.networkDownloadSpeedMegabitsPerSecond = 0;
            state.networkDownloaderCount = 0;
            state.networkHealthyDownloaderCount = 0;
        }
    });
    if (bandwidth) {
        // The counters are recorded even when the limits in the same answer are out of date: a
        // change of limits does not make the transferred amounts wrong.
        recordHostTransferCounters(*bandwidth, at);
        // A change of the limits made while the request was out is newer than its answer.
        if (bandwidthGeneration == bandwidthSettingsMutationGeneration_)
            needs_.updateLiveState([&](RenterdLiveState& state) {
                state.bandwidthUploadBytesPerSecond = figureNotNegative(bandwidth->uploadBytesPerSecond);
                state.bandwidthDownloadBytesPerSecond = figureNotNegative(bandwidth->downloadBytesPerSecond);
                state.isBandwidthPaused = bandwidth->paused;
                state.bandwidthSettingsUpdatedAt = at;
            });
    }
    // Has to come after the speeds and limits above, so that it works on this pass's values
    // wherever the requests were answered.
    capNetworkSpeedsToBandwidthLimits();
    if (accounts) {
        const auto readiness = workerAccountReadiness(*accounts);
        needs_.updateLiveState([&](RenterdLiveState& state) {
            state.isUploadWorkerAccountReadinessKnown = true;
            state.uploadWorkerAccountReadyCount = readiness.readyCount;
            state.uploadWorkerAccountRequiresSyncCount = readiness.requiresSyncCount;
            state.uploadWorkerAccountTotalCount = readiness.totalCount;
            state.uploadWorkerAccountRequiredReadyCount = readiness.requiredReadyCount;
        });
    } else {
        resetLiveWorkerStatistics();
    }
    // These counts come from the contract list alone and stand when the accounting failed. A
    // snapshot, written next, replaces the good count and the window start heights with its own.
    if (contracts) {
        const auto summary = summarizeContractUsability(*contracts);
        needs_.updateLiveState([&](RenterdLiveState& state) {
            state.activeContractCount = summary.totalCount;
            state.goodContractCount = summary.goodCount;
            state.pendingContractCount = summary.pendingCount;
            state.confirmedActiveContractCount = summary.activeStateCount;
            state.activeContractWindowStartHeights = summary.windowStartHeights;
        });
    }
    if (snapshot) {
        recordStorageAccounting(*snapshot);
        const auto& s = *snapshot;
        // One update for the whole snapshot, so a reader does not see the bytes of one accounting
        // beside the costs of another.
        needs_.updateLiveState([&](RenterdLiveState& state) {
            state.backupBucketPayloadBytesUsed = s.backupBucketPayloadBytesUsed;
            state.backupBucketManifestBytesUsed = s.backupBucketManifestBytesUsed;
            state.backupBucketOtherBytesUsed = s.backupBucketOtherBytesUsed;
            state.backupBucketBufferedPackedBytesUsed = s.backupBucketBufferedPackedBytesUsed;
            state.backupBucketUploadedBytesUsed = s.backupBucketUploadedBytesUsed;
            state.backupBucketUnfinishedObjectBytesUsed = s.backupBucketUnfinishedObjectBytesUsed;
            state.backupBucketMinimumObjectHealth = s.backupBucketMinimumObjectHealth;
            state.warpBucketUploadedBytesUsed = s.warpBucketUploadedBytesUsed;
            state.warpBucketUnfinishedObjectBytesUsed = s.warpBucketUnfinishedObjectBytesUsed;
            state.warpBucketMinimumObjectHealth = s.warpBucketMinimumObjectHealth;
            const auto& health = s.protectedObjectHealth;
            state.protectedObjectReferenceCount = health.referenceCount;
            state.protectedObjectPresentCount = health.presentCount;
            state.protectedObjectMissingCount = health.missingCount;
            state.protectedObjectUnresolvedHealthCount = health.unresolvedHealthCount;
            state.protectedObjectMinimumHealth = health.minimumHealth;
            state.isProtectedObjectReferenceSetComplete = health.isReferenceSetComplete;
            state.protectedObjectHealthCalculatedAt = health.calculatedAt;
            const auto& footprint = s.crossBucketPhysicalFootprint;
            state.crossBucketUniqueSlabCount = footprint.uniqueSlabCount;
            state.crossBucketUniqueSectorCount = footprint.uniqueSectorCount;
            state.crossBucketUniquePhysicalBytes = footprint.uniquePhysicalBytes;
            state.crossBucketLogicalCapacityBytes = footprint.logicalCapacityBytes;
            state.crossBucketLogicalObjectBytes = footprint.logicalObjectBytes;
            state.crossBucketUnresolvedObjectCount = footprint.unresolvedObjectCount;
            state.crossBucketPhysicalFootprintCalculatedAt = footprint.calculatedAt;
            state.goodContractCount = s.goodContractCount;
            state.networkStorageBytesUsed = s.networkStorageBytesUsed;
            state.networkPrunableBytes = s.networkPrunableBytes;
            state.networkReclaimablePrunableBytes = s.networkReclaimablePrunableBytes;
            state.networkUnavailablePrunableBytes = s.networkUnavailablePrunableBytes;
            state.networkContractCapacityBytes = s.networkContractCapacityBytes;
            state.networkFreeReservedBytes = s.networkFreeReservedBytes;
            state.networkStrandedPaidCapacityBytes = s.networkStrandedPaidCapacityBytes;
            state.isNetworkContractCapacityExact = s.isContractCapacityExact;
            state.activeContractWindowStartHeights = s.activeContractWindowStartHeights;
            state.networkTotalSpendHastings = s.totalSpendHastings;
            state.networkMonthlyActiveStorageCostHastings = s.monthlyActiveStorageCostHastings;
            state.networkMonthlyPaidCapacityStorageCostHastings = s.monthlyPaidCapacityStorageCostHastings;
            state.networkMonthlyFreeReservedStorageCostHastings = s.monthlyFreeReservedStorageCostHastings;
            state.networkMonthlyStrandedPaidCapacityStorageCostHastings = s.monthlyStrandedPaidCapacityStorageCostHastings;
            state.networkMonthlyRetainedStorageCostHastings = s.monthlyRetainedStorageCostHastings;
            state.backupBucketMonthlyUploadedStorageCostHastings = s.monthlyUploadedBackupBucketStorageCostHastings;
            state.warpBucketMonthlyUploadedStorageCostHastings = s.monthlyUploadedWarpBucketStorageCostHastings;
            state.crossBucketUniqueMonthlyStorageCostHastings = s.monthlyUniqueCrossBucketStorageCostHastings;
            state.networkMonthlyPrunableStorageCostHastings = s.monthlyPrunableStorageCostHastings;
            state.networkEffectivePricePerTerabyteMonthHastings = s.effectivePricePerTerabyteMonthHastings;
            // These two values come from the refresher's own members and not from the snapshot.
            state.networkPrunedBytesSinceLaunch = observedNetworkPrunedBytesSinceLaunch_;
            state.lastObservedPruneDate = lastObservedNetworkPruneDate_;
        });
        // Pruning is resumed and reconciled only after a fresh accounting, and after its figures
        // are in the live state; a pass without a snapshot leaves it alone.
        worthwhilePruning_->resumeWorthwhilePruningJournal();
        worthwhilePruning_->reconcileWorthwhilePruningWithAccounting();
    }
    refreshUploadFinalizationState();
    sampleObservedUploadDrain();
    // The configuration, password and answers are moved because nothing here uses them afterwards.
    // The generation goes along unchanged, so the follow-up is measured against the database that
    // the pass began with.
    auto followUp = runLiveStateFollowUp(std::move(configuration), std::move(apiPassword), generation,
                                         std::move(uploadSettings), std::move(autopilotDocument), token);
    co_await followUp;
}

// Acts on what the pass has read: it first configures the daemon if paid work is due, then
// publishes the operation text and starts the periodic checks. The configuring step returns false
// when the pass has to end, and none of the later steps run then.
QCoro::Task<void> RenterdLiveStateRefresher::runLiveStateFollowUp(
    RenterdLaunchConfiguration configuration, std::string apiPassword, std::uint64_t generation,
    std::optional<RenterdUploadSettingsResponse> uploadSettings, std::optional<std::string> autopilotDocument,
    std::stop_token token)
{
    const auto weak = needs_.serviceLifetime;
    // Stricter than the checks while reading: a requested stop also ends the follow-up, because
    // its steps change the daemon's settings and do not merely read them.
    const auto isCurrent = [&] {
        return !weak.expired() && !token.stop_requested() && isPassCurrent(generation);
    };
    if (!isCurrent())
        co_return;
    auto& policy = needs_.configurationPolicy();
    const auto fence = needs_.campaignFenceState();
    // Any one of the four reasons is enough. The value is worked out once for this follow-up and
    // holds back only the configuring; the operation text and the periodic checks still run.
    const bool suspended = needs_.isAutomaticSchedulingSuspended() ||
                           fence.isAutomaticSchedulingExplicitlySuspendedForMCPTests ||
                           fence.isCampaignCleanupRecoverySealSuspensionPinned ||
                           fence.suspendsAutomaticBackupSchedulingUntilCampaignAdmission;
    // The Recovery Lab keeps the autopilot off: the pass configures nothing else.
    const auto suppressForRecoveryLab = [&]() -> QCoro::Task<bool> {
        // The callable is copied into this coroutine's frame, so it stays alive while its task
        // runs even if the service does not.
        auto suppression = needs_.enforceSeedRecoveryAutopilotSuppression;
        try {
            auto suppressing = suppression(token);
            co_await suppressing;
        } catch (...) {
        }
        // Tells only whether the pass may go on. A suppression that failed does not show in the
        // result.
        co_return isCurrent();
    };
    // What keeps the daemon configured for paid work; a test of what a pass reads switches it off.
    const auto configure = [&]() -> QCoro::Task<bool> {
        // True means "carry on with the follow-up", also when there was nothing to configure;
        // false ends it.
        if (suspended || !configurationPolicyStepsEnabled_)
            co_return true;
        // Comes before the tests for sync and funds, so the autopilot is suppressed in a restore
        // even while the chain is syncing or the wallet is empty.
        if (needs_.supervisor().isRecoveryLabSeedRecoveryMode()) {
            auto suppressing = suppressForRecoveryLab();
            co_return co_await suppressing;
        }
        const auto state = needs_.liveState.get();
        if (!state.isConsensusSynced || !isFunded(state))
            co_return true;
        const bool durable = needs_.objectTransfer().isDurableBackupUploadSessionActive();
        const auto gate = needs_.operationGateState();
        if (!isUploadWorkDue(durable, gate, state.goodContractCount, state.requiredUploadShardCount,
                             state.protectedObjectMinimumHealth))
            co_return true;
        // During a durable upload session the packing and redundancy settings are left alone; the
        // autopilot step below still runs.
        if (uploadSettings && !durable) {
            auto apply = policy.applyProtectionSettings(uploadSettings->uploadPackingEnabled,
                                                        uploadSettings->redundancy.minShards,
                                                        uploadSettings->redundancy.totalShards, configuration,
                                                        apiPassword, token);
            co_await apply;
            if (!isCurrent())
                co_return false;
        }
        if (autopilotDocument) {
            // The document read earlier in the pass may be stale by now: read it again while no other
            // writer can change it, so that a change made in between (a pruning switch, the autopilot
            // switched off) is built upon rather than undone.
            // A writer that never lets go ends this pass with its name in the record, not a pass that
            // never ends.
            AsyncMutex::Lock held;
            try {
                auto locking = worthwhilePruning_->holdAutopilotConfigurationWriters(
                    "the live-state pass's autopilot defaults");
                held = co_await std::move(locking);
            } catch (const std::exception& error) {
                needs_.recordLastError(error.what());
                co_return false;
            }
            auto rereading =
                attemptPassRequest(needs_.client.getData(configuration.httpAddress, apiPassword, token));
            const auto fresh = co_await rereading;
            // If the second read fails, no defaults are written: the document from earlier in the
            // pass is not used in its place. The wake-up further down can still happen.
            if (fresh && isCurrent()) {
                // heldByCaller tells the policy that this coroutine already holds the writers.
                auto defaults = policy.applyAutopilotContractDefaults(
                    *fresh, configuration, apiPassword, token,
                    RenterdConfigurationPolicy::AutopilotWriters::heldByCaller);
                co_await defaults;
            }
            // Released by hand, because the lock would otherwise last to the end of this block and
            // still be held during the suppression below.
            held.release();
            // The Recovery Lab's marker may have come since the pass began (the daemon's launch read
            // none): its suppression writes the same document, so it runs now that the writers are
            // free, and the pass wakes no autopilot.
            if (policy.isRecoveryLabSuppressionDue(configuration)) {
                auto suppressing = suppressForRecoveryLab();
                co_return co_await suppressing;
            }
            if (!isCurrent())
                co_return false;
        }
        // Read again, since the awaited steps above may have changed the autopilot flag, the
        // contract count or the required shards.
        const auto after = needs_.liveState.get();
        // A missing, NaN or infinite health does not count as unhealthy. The limit is inclusive:
        // 0.75 is unhealthy, 0.76 is not.
        const bool unhealthy = after.protectedObjectMinimumHealth && std::isfinite(*after.protectedObjectMinimumHealth) &&
                               *after.protectedObjectMinimumHealth <= 0.75;
        // Needs an enabled autopilot plus too few good contracts or poor health. With 30 shards
        // required, 28 good contracts wake it, while 30 with a health of 0.9 do not. The lower
        // bound of 1 means that no good contracts at all wakes it even when the required count is
        // 0.
        if (after.isAutopilotEnabled &&
            (after.goodContractCount < std::max<std::int64_t>(after.requiredUploadShardCount, 1) || unhealthy)) {
            auto wake = policy.triggerAutopilot(configuration, apiPassword, false, true, token);
            co_await wake;
            if (!isCurrent())
                co_return false;
        }
        co_return true;
    };
    auto configuring = configure();
    if (!co_await configuring)
        co_return;
    // Comes after the configuring, so the text reflects what those steps changed.
    needs_.updateLiveState([text = operationDescription()](RenterdLiveState& state) {
        state.currentOperationDescription = text;
    });
    needs_.scheduleAccountStatusHeartbeatIfDue();
    needs_.checkConsensusDatabaseSizeIfDue(configuration);
    if (configurationPolicyStepsEnabled_)
        policy.schedulePostRecoveryResourceRestart();
}

} // namespace tess
