#pragma once

#include "core/TessellariumLanguage.h"

#include <string>

namespace tess {

enum class TessellariumCustomerMessageKind { feedback, bug };

// Every word the feedback window shows, for one kind in one presentation language: the shared texts and
// the ten per-kind ones, each looked up by key with its English default.
struct TessellariumCustomerMessagePresentation {
    std::string windowTitle;
    std::string eyebrow;
    std::string pickerLabel;
    std::string pickerHelp;
    std::string emailTitle;
    std::string emailPlaceholder;
    std::string emailHelp;
    std::string emailDetail;
    std::string kindTitle;
    std::string heading;
    std::string summary;
    std::string fieldTitle;
    std::string fieldHelp;
    std::string privacyDetail;
    std::string privacyHelp;
    std::string sendButtonTitle;
    std::string sendingButtonTitle;
    std::string sendButtonHelp;
    std::string sentMessage;
    std::string queuedMessage;
    std::string failureMessage;
    bool operator==(const TessellariumCustomerMessagePresentation&) const = default;

    static TessellariumCustomerMessagePresentation make(TessellariumCustomerMessageKind kind,
                                                        TessellariumLanguage language);
};

} // namespace tess
