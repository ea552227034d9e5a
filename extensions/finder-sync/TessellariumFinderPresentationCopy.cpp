/*
 * Turns the stored language and the locale into the words the extension shows, and ties each badge
 * state to its identifier, symbol and label. One static table drives it all: the copy takes its
 * badge labels from the table's keys, registration walks the same rows with those labels, and a
 * lookup by state gives the identifier to set on an item. A copy must therefore be built before
 * badges are registered, and built again after a language change.
 */
#include "extensions/finder-sync/TessellariumFinderPresentationCopy.h"

#include "core/TessellariumConsumerMainCopy.h"
#include "core/TessellariumLocalizedFormats.h"
#include "platform/findersync/FinderSyncHost.h"

namespace tess {

using State = TessellariumWarpSharedFinderBadgeState;

const std::vector<FinderBadgeRow>& finderBadgeRows()
{
    // Built once, at the first call. The views point at string literals, so an identifier taken
    // from a row stays valid for the life of the program.
    static const std::vector<FinderBadgeRow> rows = {
        {State::warpedRoot, "TessellariumWarpedRoot", "arrow.up.folder.fill", "finder.badge.warped",
         "Warped to Tessellarium"},
        {State::remoteOnly, "TessellariumRemoteOnly", "externaldrive.badge.checkmark", "finder.badge.stored",
         "Stored in Tessellarium"},
        {State::cached, "TessellariumCached", "checkmark.circle.fill", "finder.badge.cached",
         "Cached locally"},
        {State::opening, "TessellariumOpening", "arrow.triangle.2.circlepath.circle", "finder.badge.opening",
         "Opening from Tessellarium"},
        {State::issue, "TessellariumIssue", "exclamationmark.triangle.fill", "finder.badge.issue",
         "Tessellarium needs attention"},
    };
    return rows;
}

std::string_view finderBadgeIdentifier(TessellariumWarpSharedFinderBadgeState state)
{
    for (const auto& row : finderBadgeRows())
        if (row.state == state)
            return row.identifier;
    // A state without a row gives an empty identifier, the same value the extension sets to clear
    // a badge.
    return {};
}

FinderPresentationCopy finderPresentationCopy(const TessellariumFinderSyncEnvironment& environment)
{
    // Each environment call may be unset: the language then is the system default, the locale a
    // default one and the bundle one with an empty path.
    FinderPresentationCopy copy;
    copy.selectedLanguage = environment.storedLanguage
                                ? environment.storedLanguage()
                                : TessellariumLanguage(TessellariumLanguage::systemDefault);
    const auto locale =
        environment.localeEnvironment ? environment.localeEnvironment() : TessellariumLocaleEnvironment{};
    copy.resolvedLanguage = TessellariumLanguage::resolved(copy.selectedLanguage, locale.preferredLanguages);
    const Bundle bundle = environment.resources ? environment.resources() : Bundle(std::filesystem::path());
    const auto text = [&](std::string_view key, std::string_view english) {
        return localizedString(key, english, copy.selectedLanguage, bundle, locale);
    };
    copy.toolbarName = text("finder.toolbar.name", "- Tessellarium");
    copy.toolbarToolTip = text("finder.toolbar.tooltip", "Zira selected folders to Tessellarium");
    copy.warpActionTitle = text("finder.action.warp", "- Zira to Tessellarium");
    copy.restoreActionTitle = text("finder.action.restore", "- Restore from Tessellarium");
    copy.downloadActionTitle = text("finder.action.download", "- Download from Tessellarium");
    copy.warpFoldersActionTitle = text("finder.action.warp-folders", "- Zira to Tessellarium (folders)");
    auto maximum = text("finder.action.warp-maximum", "- Zira to Tessellarium (max %lld)");
    // The number is put in by hand because the text comes from a translation. The English default
    // becomes "- Zira to Tessellarium (max 25)" when the digits are plain; a translation without
    // the placeholder is kept unchanged.
    if (const auto at = maximum.find("%lld"); at != std::string::npos)
        maximum.replace(at, 4,
                        formatWholeInteger(kFinderWarpMaximumFolderCount, copy.selectedLanguage, locale));
    copy.warpMaximumActionTitle = std::move(maximum);
    for (const auto& row : finderBadgeRows())
        copy.badgeLabelsByState[row.state] = text(row.labelKey, row.englishLabel);
    return copy;
}

std::optional<std::map<TessellariumWarpSharedFinderBadgeState, FinderBadgeRegistration>>
registerFinderBadgeImages(findersync::Controller& controller, const FinderPresentationCopy& copy)
{
    std::map<TessellariumWarpSharedFinderBadgeState, FinderBadgeRegistration> registrations;
    for (const auto& row : finderBadgeRows()) {
        const auto label = copy.badgeLabelsByState.find(row.state);
        if (label == copy.badgeLabelsByState.end() || label->second.empty())
            return std::nullopt;
        const auto image = findersync::systemSymbolImage(row.symbolName, label->second);
        // Label and description must be the same text, so the words shown and the words read aloud
        // cannot differ.
        if (!image || image->accessibilityDescription != label->second)
            return std::nullopt;
        if (!controller.setBadgeImage(*image, label->second, std::string(row.identifier)))
            return std::nullopt;
        registrations[row.state] = {label->second, image->accessibilityDescription};
    }
    // The map is keyed by state, so two rows with one state would collapse: five rows with a
    // repeated state leave four entries, and the result is none.
    if (registrations.size() != finderBadgeRows().size())
        return std::nullopt;
    return registrations;
}

} // namespace tess
