#pragma once

#include "core/TessellariumLanguage.h"
#include "extensions/finder-sync/TessellariumFinderSyncEnvironment.h"
#include "warp-shared/TessellariumWarpSharedFinderBadgeUpdate.h"

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// Everything the badge-and-menu extension shows in words, in the language the person chose in the main
// program, and the five badges it registers with the file manager.
namespace tess {

// The most folders one warp takes from the file manager.
inline constexpr std::int64_t kFinderWarpMaximumFolderCount = 25;

struct FinderPresentationCopy {
    TessellariumLanguage selectedLanguage = TessellariumLanguage::systemDefault;
    TessellariumLanguage resolvedLanguage = TessellariumLanguage::english;
    std::string toolbarName;
    std::string toolbarToolTip;
    std::string warpActionTitle;
    std::string restoreActionTitle;
    std::string downloadActionTitle;
    std::string warpFoldersActionTitle;
    std::string warpMaximumActionTitle;
    std::map<TessellariumWarpSharedFinderBadgeState, std::string> badgeLabelsByState;
    bool operator==(const FinderPresentationCopy&) const = default;
};

struct FinderBadgeRegistration {
    std::string label;
    std::string accessibilityDescription;
    bool operator==(const FinderBadgeRegistration&) const = default;
};

// One badge of the table, in registration order.
struct FinderBadgeRow {
    TessellariumWarpSharedFinderBadgeState state;
    std::string_view identifier;
    std::string_view symbolName;
    std::string_view labelKey;
    std::string_view englishLabel;
};
const std::vector<FinderBadgeRow>& finderBadgeRows();
// The badge identifier of a state ("TessellariumWarpedRoot", ...).
std::string_view finderBadgeIdentifier(TessellariumWarpSharedFinderBadgeState state);

// Never fails: every text falls back to its English default.
FinderPresentationCopy finderPresentationCopy(const TessellariumFinderSyncEnvironment& environment);

// Registers the five badges in table order; none as soon as one label is missing or empty, a symbol has
// no image or the image does not describe itself with the label (the badges before it stay registered).
std::optional<std::map<TessellariumWarpSharedFinderBadgeState, FinderBadgeRegistration>>
registerFinderBadgeImages(findersync::Controller& controller, const FinderPresentationCopy& copy);

} // namespace tess
