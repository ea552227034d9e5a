/*
 * Holds the state of a customer message and sends it. canSend gates send, which marks the form
 * busy, copies the input and starts one coroutine; that coroutine submits through the supplied
 * callbacks and writes the outcome back. The coroutine reaches the form only through a weak
 * pointer, so it may outlast the form. setKind and send run the change handler after they update
 * the state, so the handler reads settled values.
 */
#include "app/diagnostics/TessellariumCustomerMessageForm.h"

#include <QString>
#include <QTextBoundaryFinder>

namespace tess {

// self_ holds this object's address without owning the object. The address is taken once, here, so
// the form must stay where it was constructed.
TessellariumCustomerMessageForm::TessellariumCustomerMessageForm(TessellariumCustomerMessageFormNeeds needs)
    : needs_(std::move(needs)), self_(std::make_shared<TessellariumCustomerMessageForm*>(this))
{
}

void TessellariumCustomerMessageForm::setKind(TessellariumCustomerMessageKind kind)
{
    // Choosing the current kind again keeps the last result and does not run the change handler.
    if (kind == kind_)
        return;
    kind_ = kind;
    // The result texts differ by kind, so a kept result would read as the outcome of a message of
    // the new kind.
    resultState_.reset();
    notify();
}

bool TessellariumCustomerMessageForm::hasAccountService() const
{
    // The callback is tested first because calling an empty std::function throws; an unset one
    // counts as no account service.
    return needs_.hasAccountService && needs_.hasAccountService();
}

// Counts grapheme clusters, not bytes or code points, so a letter followed by a combining accent
// is one character.
std::size_t TessellariumCustomerMessageForm::perceivedCharacterCount(const std::string& text)
{
    const QString trimmed = QString::fromStdString(text).trimmed();
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, trimmed);
    std::size_t count = 0;
    // The finder starts at position 0 and returns each later boundary, the end of the text
    // included, then -1. "abc" gives 1, 2, 3, so the count is 3; empty text gives 0.
    while (finder.toNextBoundary() != -1)
        ++count;
    return count;
}

bool TessellariumCustomerMessageForm::canSend() const
{
    // Twelve characters are therefore enough for feedback but not for a bug report, so a change of
    // kind alone can turn canSend around.
    const std::size_t minimum = kind_ == TessellariumCustomerMessageKind::feedback ? 10 : 20;
    return !isSending_ && hasAccountService() && perceivedCharacterCount(description_) >= minimum;
}

std::optional<std::string>
TessellariumCustomerMessageForm::resultMessage(const TessellariumCustomerMessagePresentation& p) const
{
    if (!resultState_)
        return std::nullopt;
    switch (*resultState_) {
    case TessellariumCustomerMessageResultState::sent:
        return p.sentMessage;
    case TessellariumCustomerMessageResultState::queued:
        return p.queuedMessage;
    case TessellariumCustomerMessageResultState::failed:
        return p.failureMessage;
    }
    // Reached only by a value outside the three enumerators.
    return std::nullopt;
}

void TessellariumCustomerMessageForm::notify() const
{
    if (changed_)
        changed_();
}

void TessellariumCustomerMessageForm::send()
{
    if (!canSend())
        return;
    // Set before notify, so the handler already finds canSend false and a second send returns at
    // the check above.
    isSending_ = true;
    resultState_.reset();
    notify();
    // Input and callbacks are captured by copy: edits made while sending do not alter this
    // message, and the callbacks stay usable if the form goes away.
    sending_ = TaskHandle<void>::start([weak = std::weak_ptr<TessellariumCustomerMessageForm*>(self_),
                                        needs = needs_, kind = kind_, email = replyEmail_,
                                        description = description_](std::stop_token) -> QCoro::Task<void> {
        std::optional<TessellariumSubmissionResult> result;
        try {
            if (kind == TessellariumCustomerMessageKind::feedback) {
                auto submitting = needs.submitFeedback(email, description);
                result = co_await std::move(submitting);
            } else {
                // The diagnostics come first, and a failure here ends in the catch below, so no
                // bug report is submitted without them.
                auto exporting = needs.exportRecentDiagnostics();
                std::string diagnostics = co_await std::move(exporting);
                auto submitting = needs.submitBugReport(email, description, std::move(diagnostics));
                result = co_await std::move(submitting);
            }
        } catch (...) {
            // Every failure reads as the one failure sentence; the error's own text is not shown.
            result.reset();
        }
        // The lock fails once the form is gone. The submission may still have been accepted, but
        // then neither a result nor a log line is recorded.
        auto strong = weak.lock();
        if (!strong)
            co_return;
        auto& form = **strong;
        if (result) {
            // A submission that returns counts as accepted, so every status other than "sent"
            // reads as queued; only an exception leads to failed.
            form.resultState_ = result->deliveryStatus == "sent"
                                    ? TessellariumCustomerMessageResultState::sent
                                    : TessellariumCustomerMessageResultState::queued;
            // The log callback is optional. Its line carries the submission's id, not the address
            // or the description.
            if (needs.log) {
                if (kind == TessellariumCustomerMessageKind::feedback)
                    needs.log("Feedback", "action",
                              "Authenticated feedback " + result->id + " was accepted.");
                else
                    needs.log("Bug report", "action",
                              "Authenticated report " + result->id + " was accepted.");
            }
        } else {
            form.resultState_ = TessellariumCustomerMessageResultState::failed;
        }
        // Cleared after the result is set and before notify, so the handler sees the outcome and
        // the end of the send together.
        form.isSending_ = false;
        form.notify();
    });
}

} // namespace tess
