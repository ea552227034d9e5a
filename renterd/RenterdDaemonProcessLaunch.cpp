#include "core/runtime/Cancellation.h"
#include "core/runtime/Sleep.h"
#include "core/runtime/TimeSource.h"
#include "platform/DelayedWork.h"
#include "platform/base/DaemonBuildIdentity.h"
#include "platform/process/ChildProcess.h"
#include "renterd/RenterdCommandLine.h"
#include "renterd/RenterdJSON.h"
#include "renterd/RenterdRuntimeIdentity.h"
#include "renterd/RenterdService.h"
#include "renterd/RenterdServiceError.h"
#include "renterd/RenterdText.h"

// The daemon process the service owns: its launch from the bundle with the one command line and
// environment, its console output, and the wait until its API answers as this build's daemon.
namespace tess {

namespace {

using namespace std::chrono_literals;

constexpr auto kAPIPollInterval = 250ms;

// A sentence without its closing full stop, for texts that continue after it.
std::string withoutFinalStop(std::string text)
{
    while (!text.empty() && text.back() == '.')
        text.pop_back();
    return text;
}

[[noreturn]] void throwDatabaseMaintenanceFailed(const std::string& sentence)
{
    throw RenterdServiceError::withText(RenterdServiceError::Kind::databaseMaintenanceFailed, sentence);
}

} // namespace

void RenterdService::launchRenterdProcess(const std::filesystem::path& executable,
                                          const RenterdLaunchConfiguration& configuration,
                                          const std::string& apiPassword, const std::string& seedPhrase,
                                          const std::optional<std::string>& walletAddress, bool usesLogFile)
{
    if (usesLogFile) {
        try {
            if (const auto reclaimed = trimDaemonLogFile(standardizedFilePath(configuration.logFilePath)))
                logAction("Trimmed the previous Ziz3 Oreve diagnostic log and reclaimed " +
                          renterdFileStyleByteCount(*reclaimed) + ".");
        } catch (const std::exception& error) {
            appendActivity("renterd", "error",
                           "The previous Ziz3 Oreve diagnostic log could not be trimmed safely: " +
                               withoutFinalStop(error.what()) + ". Startup continued.");
        }
    }

    bool disablesAutopilot = false;
    if (hasRecoveryLabContractFormationMarker(configuration)) {
        isRecoveryLabSeedRecoveryMode = true;
        disablesAutopilot = true;
    } else {
        disablesAutopilot =
            isRecoveryLabSeedRecoveryMode || ownerFreezeIsActive() || isAutomaticSchedulingSuspended();
    }

    ChildProcessLaunch launch;
    launch.executable = executable;
    launch.arguments = buildDaemonArguments(configuration, disablesAutopilot, !usesLogFile);
    launch.workingDirectory = std::filesystem::path(standardizedFilePath(configuration.dataDirectoryPath));
    launch.environment = buildDaemonEnvironment(currentProcessEnvironment(), apiPassword, seedPhrase);

    // Both handlers run on the process's own threads; they decode or capture and then hop to the main
    // thread, where the service is looked up again (it may be gone by then).
    auto output = [weak = weakReference()](std::string_view chunk) {
        if (chunk.empty())
            return;
        postToMainThread([weak, text = decodeUTF8Replacing(chunk)] {
            if (auto* service = weak.get())
                service->handleDaemonOutputText(text);
        });
    };
    auto termination = [weak = weakReference()](const std::shared_ptr<ChildProcess>& process) {
        postToMainThread([weak, process] {
            auto* service = weak.get();
            if (!service)
                return;
            std::erase_if(service->daemonTerminationTasks,
                          [](const TaskHandle<void>& task) { return task.isFinished(); });
            service->daemonTerminationTasks.push_back(
                TaskHandle<void>::start([weak, process](std::stop_token token) -> QCoro::Task<void> {
                    if (auto* current = weak.get())
                        co_await current->handleDaemonTermination(process, token);
                }));
        });
    };
    auto process = ChildProcess::launch(launch, std::move(output), std::move(termination));

    renterdProcess = process;
    renterdOutputPipe = RenterdOutputPipe{process};
    automaticRestartTask = TaskHandle<void>();
    outputCapture.resetForLaunch();
    currentManagedLaunchDate = now();
    didReachStableApiStateForCurrentLaunch = false;
    lastSuccessfulApiResponseDate.reset();
    transientApiRefreshFailureStartDate.reset();

    const auto publishedAddress =
        configuration.generatedWalletAddress ? configuration.generatedWalletAddress : walletAddress;
    updateLiveState([&](RenterdLiveState& state) {
        state.walletAddress = publishedAddress;
        state.isProcessRunning = true;
        state.isApiResponsive = false;
        state.currentOperationDescription = "Launching renterd on " + configuration.httpAddress + "...";
        state.lastErrorDescription.reset();
    });
}

QCoro::Task<void> RenterdService::waitForAPIResponse(RenterdLaunchConfiguration configuration,
                                                     std::string apiPassword, std::string timeoutMessage,
                                                     bool isGenericWait, double timeoutSeconds,
                                                     std::stop_token token)
{
    const auto weak = weakReference();
    if (isGenericWait && ownerFreezeIsActive())
        throwDatabaseMaintenanceFailed(
            "Fresh Installation owner freeze rejected generic Ziz3 Oreve API recovery.");
    const auto deadline = now() + std::chrono::duration_cast<std::chrono::nanoseconds>(
                                      std::chrono::duration<double>(timeoutSeconds));
    while (now() < deadline) {
        if (isGenericWait && ownerFreezeIsActive())
            throwDatabaseMaintenanceFailed(
                "Fresh Installation owner freeze began during generic Ziz3 Oreve API recovery.");
        if (token.stop_requested() || didRequestTermination || didPrepareForApplicationTermination ||
            isAutomaticStartSuppressed || isNetworkSuspendedByInternetPolicy.get())
            throw CancellationError();
        bool answered = false;
        try {
            answered = co_await readRuntimeIdentity(configuration, apiPassword, token);
        } catch (...) {
            // Not answering yet, or answering with the wrong password: the daemon may still be starting.
        }
        if (!weak.get())
            throw CancellationError();
        throwIfCancelled(token);
        if (answered) {
            if (isGenericWait && ownerFreezeIsActive())
                throwDatabaseMaintenanceFailed(
                    "Fresh Installation owner freeze rejected a generic Ziz3 Oreve API result.");
            updateLiveState([](RenterdLiveState& state) {
                state.isProcessRunning = true;
                state.isApiResponsive = true;
            });
            lastSuccessfulApiResponseDate = now();
            transientApiRefreshFailureStartDate.reset();
            if (renterdProcess && !didReachStableApiStateForCurrentLaunch) {
                didReachStableApiStateForCurrentLaunch = true;
                unexpectedTerminationCount = 0;
            }
            updateLiveState([](RenterdLiveState& state) { state.lastErrorDescription.reset(); });
            if (isGenericWait && !isStored(liveStateRefreshTask))
                scheduleLiveStateRefresh(configuration, apiPassword);
            co_return;
        }
        co_await sleepFor(kAPIPollInterval, token);
        if (!weak.get())
            throw CancellationError();
    }
    throwDatabaseMaintenanceFailed(timeoutMessage);
}

QCoro::Task<bool> RenterdService::readRuntimeIdentity(RenterdLaunchConfiguration configuration,
                                                      std::string apiPassword, std::stop_token token)
{
    const auto weak = weakReference();
    const auto admit = [this, &weak] {
        if (!weak.get())
            throw CancellationError();
        if (didPrepareForApplicationTermination)
            throw RenterdServiceError::plain(RenterdServiceError::Kind::applicationTerminationInProgress);
        if (isNetworkSuspendedByInternetPolicy.get())
            throw CancellationError();
    };
    // Named strings: GCC 12 mishandles string literals inside a co_await expression.
    const std::string get = "GET";
    const std::string busState = "/api/bus/state";
    const std::string workerMemory = "/api/worker/memory";
    admit();
    const auto stateAnswer =
        co_await sendDaemonRequest(get, busState, std::nullopt, kAPIRequestTimeout, configuration.httpAddress,
                                   apiPassword, std::nullopt, token);
    const auto state = decodeRenterdJSON<RenterdBusStateResponse>(stateAnswer.body);
    throwIfCancelled(token);
    admit();
    const auto memoryAnswer =
        co_await sendDaemonRequest(get, workerMemory, std::nullopt, kAPIRequestTimeout,
                                   configuration.httpAddress, apiPassword, std::nullopt, token);
    const auto memory = decodeRenterdJSON<RenterdWorkerMemoryResponse>(memoryAnswer.body);
    const auto asSigned = [](std::uint64_t value) {
        return value > static_cast<std::uint64_t>(INT64_MAX) ? std::int64_t{-1}
                                                             : static_cast<std::int64_t>(value);
    };
    co_return isExpectedRuntimeIdentity(state.version, state.commit, asSigned(memory.upload.total),
                                        asSigned(memory.download.total), daemonbuild::kBuildIdentifier);
}

void RenterdService::handleDaemonOutputText(std::string_view chunk)
{
    if (const auto status = outputCapture.handleDaemonOutputText(chunk, liveState.get().isApiResponsive))
        updateLiveState([&](RenterdLiveState& state) { state.currentOperationDescription = *status; });
}

void RenterdService::recordLaunchFailureDiagnostic(const ChildProcess& process, std::string_view context)
{
    outputCapture.recordLaunchFailureDiagnostic(
        context, RenterdProcessExit{process.processIdentifier(), process.terminationStatus(),
                                    static_cast<int>(process.terminationReason())});
}

bool RenterdService::isCleanDaemonExit(const ChildProcess& process) const
{
    return outputCapture.isCleanDaemonExit(process.terminationStatus());
}

std::string RenterdService::daemonExitDescription(const ChildProcess& process, double secondsSinceLaunch,
                                                  bool hasNoLaunchTime) const
{
    return outputCapture.daemonExitDescription(process.terminationStatus(), secondsSinceLaunch,
                                               hasNoLaunchTime, didReachStableApiStateForCurrentLaunch);
}

} // namespace tess
