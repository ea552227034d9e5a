#pragma once

#include "core/TessellariumLanguage.h"

#include <array>
#include <optional>
#include <string>
#include <string_view>

namespace tess {

enum class TessellariumCustomerMessageKind { feedback, bug };
inline constexpr std::array<TessellariumCustomerMessageKind, 2> kTessellariumCustomerMessageKinds{
    TessellariumCustomerMessageKind::feedback, TessellariumCustomerMessageKind::bug};
// "feedback" and "bug"; any other text (also "Feedback") is no kind.
std::string_view rawValue(TessellariumCustomerMessageKind kind);
std::optional<TessellariumCustomerMessageKind> customerMessageKind(std::string_view rawValue);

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
