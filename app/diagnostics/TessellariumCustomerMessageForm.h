#pragma once

#include "app/diagnostics/TessellariumCustomerMessagePresentation.h"
#include "core/runtime/TaskHandle.h"
#include "renterd/account/TessellariumAccountService.h"

#include <functional>
#include <optional>
#include <string>

#include <qcoro/qcorotask.h>

namespace tess {

enum class TessellariumCustomerMessageResultState { sent, queued, failed };

// What the feedback form sends through: the daemon service's submissions, the activity log's export of
// its recent diagnostics file, the log itself, and whether an account service is set up at all.
struct TessellariumCustomerMessageFormNeeds {
    std::function<QCoro::Task<TessellariumSubmissionResult>(std::string email, std::string message)>
        submitFeedback;
    std::function<QCoro::Task<TessellariumSubmissionResult>(std::string email, std::string description,
                                                            std::string diagnosticLogText)>
        submitBugReport;
    std::function<QCoro::Task<std::string>()> exportRecentDiagnostics;
    std::function<void(const std::string& source, const std::string& kind, const std::string& message)> log;
    // Without an account service address nothing can be sent; the form says so and offers no Send.
    std::function<bool()> hasAccountService;
};

// The feedback window's state and its send sequence, main thread only. A send ends in sent, queued or
// failed; the typed address and description stay whatever the outcome.
class TessellariumCustomerMessageForm {
public:
    explicit TessellariumCustomerMessageForm(TessellariumCustomerMessageFormNeeds needs);

    TessellariumCustomerMessageKind kind() const { return kind_; }
    // A change of kind clears the last result.
    void setKind(TessellariumCustomerMessageKind kind);
    void setReplyEmail(std::string text) { replyEmail_ = std::move(text); }
    const std::string& description() const { return description_; }
    void setDescription(std::string text) { description_ = std::move(text); }
    bool isSending() const { return isSending_; }
    const std::optional<TessellariumCustomerMessageResultState>& resultState() const { return resultState_; }

    bool hasAccountService() const;
    // At least 10 perceived characters of feedback or 20 of a bug report (blanks at both ends not
    // counted), nothing being sent, and an account service to send to.
    bool canSend() const;
    static std::size_t perceivedCharacterCount(const std::string& text);
    std::optional<std::string>
    resultMessage(const TessellariumCustomerMessagePresentation& presentation) const;

    // Starts the send when it may; `changed` runs (on the main thread) whenever the state changes.
    void send();
    void setChangeHandler(std::function<void()> changed) { changed_ = std::move(changed); }

private:
    void notify() const;

    TessellariumCustomerMessageFormNeeds needs_;
    TessellariumCustomerMessageKind kind_ = TessellariumCustomerMessageKind::feedback;
    std::string replyEmail_;
    std::string description_;
    bool isSending_ = false;
    std::optional<TessellariumCustomerMessageResultState> resultState_;
    std::function<void()> changed_;
    TaskHandle<void> sending_;
    std::shared_ptr<TessellariumCustomerMessageForm*> self_;
};

} // namespace tess
