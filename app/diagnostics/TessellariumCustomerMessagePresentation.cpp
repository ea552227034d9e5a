/*
 * Builds the complete set of texts for one message kind and language in a single call. Two local
 * helpers do the lookups: one for texts common to both kinds, one that picks the key and the
 * English default by kind. The result holds plain strings, so a change of kind or language needs a
 * new call to make. The form's resultMessage later picks one of the three outcome texts from it.
 */
#include "app/diagnostics/TessellariumCustomerMessagePresentation.h"

#include "core/TessellariumConsumerMainCopy.h"

namespace tess {

TessellariumCustomerMessagePresentation
TessellariumCustomerMessagePresentation::make(TessellariumCustomerMessageKind kind,
                                              TessellariumLanguage language)
{
    const bool bug = kind == TessellariumCustomerMessageKind::bug;
    // Both helpers capture by reference, which holds because they are used only inside this call.
    const auto shared = [&](std::string_view key, std::string_view english) {
        return localizedString(key, english, language);
    };
    const auto perKind = [&](const char* suffix, std::string_view feedbackEnglish,
                             std::string_view bugEnglish) {
        // The kind becomes the middle part of the key: "title" gives "customer-message.bug.title"
        // for a bug and "customer-message.feedback.title" for feedback. Renaming a suffix
        // therefore changes two keys.
        const std::string key = std::string("customer-message.") + (bug ? "bug." : "feedback.") + suffix;
        return localizedString(key, bug ? bugEnglish : feedbackEnglish, language);
    };
    TessellariumCustomerMessagePresentation p;
    p.windowTitle = shared("customer-message.window-title", "Send feedback to quorvatel.io");
    // The key here is the English text itself, without the "customer-message." prefix, so
    // rewording the default must leave the first argument alone.
    p.eyebrow = shared("Help improve Tessellarium", "Help improve Tessellarium");
    p.pickerLabel = shared("customer-message.picker-label", "Message type");
    p.pickerHelp = shared("customer-message.picker-help",
                          "Choose Feedback for ideas, or Bug when something did not work.");
    p.emailTitle = shared("customer-message.email-title", "Email \u00B7 Optional");
    p.emailPlaceholder = shared("customer-message.email-placeholder", "you@example.com");
    p.emailHelp =
        shared("customer-message.email-help", "Optional reply address. A response is not guaranteed.");
    p.emailDetail = shared("customer-message.email-detail",
                           "Add an email if you would like a possible reply. A response is not guaranteed.");
    // Each perKind call takes the feedback wording first and the bug wording second; swapped
    // arguments would still compile.
    p.kindTitle = perKind("title", "Feedback", "Bug");
    p.heading = perKind("heading", "Share your thoughts", "Tell us what happened");
    p.summary = perKind("summary", "Your ideas help us make Tessellarium better.",
                        "Reproduction steps help us find the problem faster.");
    p.fieldTitle = perKind("field-title", "Your feedback", "What happened?");
    p.fieldHelp = perKind("field-help", "Tell us what would make Tessellarium better for you.",
                          "Describe the issue and how to reproduce it, if possible.");
    // This wording has to agree with the form's send, which exports diagnostics for a bug report
    // and passes only address and text for feedback.
    p.privacyDetail =
        perKind("privacy-detail",
                "No diagnostic logs are sent with feedback. Add an email only if you want a possible reply.",
                "Send lightweight diagnostics from the last 48 hours and basic account status. Private "
                "files, filenames, seeds, and keys are never included.");
    p.privacyHelp =
        perKind("privacy-help", "Feedback includes no diagnostics. An optional email lets us reply.",
                "Bug reports include sanitized 48-hour diagnostics, never private files or keys.");
    p.sendButtonTitle = perKind("send-button", "Send feedback", "Send bug report");
    p.sendingButtonTitle = shared("customer-message.sending-button", "Sending");
    p.sendButtonHelp = shared("customer-message.send-help", "Verify your account and send this securely.");
    // The sent and queued texts depend on the kind, so the form must be given the presentation
    // made for the kind it is showing.
    p.sentMessage =
        perKind("sent", "Feedback sent. Thank you for helping us improve.", "Bug report sent. Thank you.");
    p.queuedMessage =
        perKind("queued", "Feedback saved. Delivery is queued.", "Bug report saved. Delivery is queued.");
    // One text serves both kinds and every cause, as the form keeps no detail of a failure.
    p.failureMessage = shared("customer-message.failure", "Could not send this message. Please try again.");
    return p;
}

} // namespace tess
