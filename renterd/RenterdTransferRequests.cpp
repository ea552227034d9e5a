#include "core/runtime/Cancellation.h"
#include "core/runtime/Sleep.h"
#include "renterd/RenterdFailureClassification.h"
#include "renterd/RenterdService.h"
#include "renterd/RenterdServiceError.h"
#include "renterd/RenterdText.h"

#include <algorithm>
#include <cctype>

namespace tess {

namespace {

bool isInvalidResponse(const std::exception_ptr& error)
{
    try {
        std::rethrow_exception(error);
    } catch (const RenterdServiceError& e) {
        return e.is(RenterdServiceError::Kind::invalidResponse);
    } catch (...) {
        return false;
    }
}

} // namespace

QCoro::Task<RenterdDataResponse>
RenterdService::performTransferRequest(http::Request request, std::string method, std::stop_token token)
{
    const bool isRead = asciiUppercased(method) == "GET";
    const int budget = isRead ? kTransferReadAttempts : 1;
    for (int attempt = 0;; ++attempt) {
        std::exception_ptr failure;
        try {
            auto answer = co_await performDataRequest(transferSession, request, std::nullopt, token);
            const int status = answer.response.statusCode;
            const bool success = status >= 200 && status <= 299;
            const auto expected = answer.response.expectedContentLength;
            if (isRead && success && expected > 0 && static_cast<std::int64_t>(answer.body.size()) < expected)
                throw RenterdServiceError::plain(RenterdServiceError::Kind::invalidResponse);
            if (!success)
                throw RenterdServiceError::httpStatus(status, renterdResponseText(answer.body));
            co_return answer;
        } catch (...) {
            failure = std::current_exception();
        }

        if (!isRead || attempt + 1 == budget)
            std::rethrow_exception(failure);
        const bool transient = isTransientRenterdFailure(failure);
        // Cancellation is neither, so it is never retried.
        if (!isInvalidResponse(failure) && !transient)
            std::rethrow_exception(failure);

        auto text = errorDescriptionUnlessCancelled(failure);
        const auto lower = asciiLowercased(text ? *text : localizedDescription(failure));
        if (lower.find("prices expired") != std::string::npos ||
            lower.find("prices are invalid") != std::string::npos)
            co_await restartForDurableUploadRecovery(token); // a failed restart ends the request
        else if (transient)
            co_await recoverForBackupObjectRead(token);

        const auto pause =
            std::chrono::seconds(2) + std::min(std::chrono::seconds(2) * attempt, std::chrono::seconds(3));
        try {
            co_await sleepFor(pause, token);
        } catch (const CancellationError&) {
            // The next attempt sees the cancellation and ends with it.
        }
    }
}

void RenterdService::beginTrackedUploadFinalization(
    const WeakReference& weak, const std::shared_ptr<UploadFinalizationPhaseState>& phase)
{
    auto* service = weak.get();
    if (!service || !phase || phase->didBegin)
        return;
    phase->didBegin = true;
    service->activeUploadFinalizationCount += 1;
    service->publishUploadFinalizationState();
    service->refreshLocalNetworkUploadSample();
    const auto description = service->currentOperationDescriptionText();
    service->updateLiveState(
        [&](RenterdLiveState& state) { state.currentOperationDescription = description; });
    if (auto recovery = service->collaborators().uploadFinalizationStallRecovery) {
        phase->recoveryTask = TaskHandle<void>::start([recovery](std::stop_token token) -> QCoro::Task<void> {
            try {
                co_await recovery(token);
            } catch (...) {
            }
        });
    }
}

void RenterdService::endTrackedUploadFinalization(UploadFinalizationPhaseState& phase)
{
    phase.recoveryTask.cancel();
    if (!phase.didBegin)
        return;
    activeUploadFinalizationCount = std::max<std::int64_t>(0, activeUploadFinalizationCount - 1);
    publishUploadFinalizationState();
    refreshLocalNetworkUploadSample();
    const auto description = currentOperationDescriptionText();
    updateLiveState([&](RenterdLiveState& state) { state.currentOperationDescription = description; });
}

} // namespace tess
