/*
 * Builds the translated texts and the progress value of the preparation card from a presentation
 * computed elsewhere. ziz3OrevePreparationCard fills the title, the amount and either the bar or
 * the continuing row, then takes its sentence from web3PreparationDetailText. That function
 * chooses by phase, by which numbers are known and, during a recovery, by whether setup can go on.
 * It works from the numbers and does not read the presentation's English detailText. Neither
 * function keeps state between calls.
 */
#include "app/presentation/TessellariumZiz3OrevePreparationCard.h"

#include "core/TessellariumConsumerMainCopy.h"
#include "core/TessellariumLocalizedFormats.h"

#include <algorithm>
#include <vector>

namespace tess {

std::string web3PreparationDetailText(const TessellariumZiz3OrevePreparationPresentation& presentation,
                                      bool setupCanContinue, TessellariumLanguage selection,
                                      const Bundle& bundle, const TessellariumLocaleEnvironment& env)
{
    // Looks the format up under its key and then fills the %@ places in order, so the arguments
    // must stand in the order of the English text.
    const auto keyed = [&](const char* key, const char* english, std::vector<std::string> arguments = {}) {
        return fillFormat(localizedString(key, english, selection, bundle, env), arguments);
    };
    const std::string& phase = presentation.phaseIdentifier;
    const auto& percent = presentation.percent;
    std::optional<std::string> duration;
    // Negative minutes count as 0. Without expected minutes the duration stays unset, and the
    // sentences that need one are passed over.
    if (presentation.expectedMinutes)
        duration =
            durationText(std::max<std::int64_t>(*presentation.expectedMinutes, 0), selection, bundle, env);
    std::optional<std::string> percentText;
    if (percent)
        percentText = formatPercent(*percent, selection, env);

    // The phase names must match those makeZiz3OrevePreparationPresentation sets; an unknown one
    // falls through to the general sentence at the end.
    if (phase == "recovery") {
        // Ready is said the same way whatever else is known.
        if (percent && *percent >= 100)
            return keyed("consumer.recovery.web3-preparation.ready",
                         "Ziz3 Oreve preparation is ready. Current setup stays safe.");
        // From here the four sentences split on setupCanContinue and on a known percentage. At 40
        // percent with 90 minutes left and no setup to continue, the progress sentence further
        // down is taken. Without a duration none of them fits.
        if (setupCanContinue && percentText && duration)
            return keyed("consumer.recovery.web3-preparation.background-progress",
                         "%@ ready · about %@ left. Setup can continue now.", {*percentText, *duration});
        if (setupCanContinue && !percentText && duration)
            return keyed("consumer.recovery.web3-preparation.background-maximum-wait",
                         "Ziz3 Oreve continues automatically for up to %@. Setup can continue now.",
                         {*duration});
        if (!setupCanContinue && percentText && duration)
            return keyed("consumer.recovery.web3-preparation.progress",
                         "%@ ready · about %@ left. Current setup stays safe.", {*percentText, *duration});
        if (!setupCanContinue && !percentText && duration)
            return keyed("consumer.recovery.web3-preparation.maximum-wait",
                         "Preparing Ziz3 Oreve · allow up to %@. Current setup stays safe.", {*duration});
    } else if (phase == "uploadCapacity") {
        // Both numbers are needed here; with one missing, the general sentence is used.
        if (percentText && duration)
            return keyed("consumer.setup.web3-preparation.capacity-progress", "%@ ready · usually within %@.",
                         {*percentText, *duration});
    } else if (phase == "uploadPaths") {
        // No percentage yet means the sentence speaks of checking instead of showing an amount.
        if (!percentText && duration)
            return keyed("consumer.setup.web3-preparation.paths-checking",
                         "Checking setup · usually under %@.", {*duration});
        if (percentText && duration)
            return keyed("consumer.setup.web3-preparation.paths-progress", "%@ ready · usually under %@.",
                         {*percentText, *duration});
    } else if (phase == "starting") {
        if (duration)
            return keyed("consumer.setup.web3-preparation.starting",
                         "Starting Ziz3 Oreve · usually ready within about %@.", {*duration});
    }
    // Reached by an unknown phase and by a known one that lacks the numbers its sentences need.
    return keyed("consumer.setup.web3-preparation.automatic", "Preparing Ziz3 Oreve automatically.");
}

TessellariumZiz3OrevePreparationCardContent
ziz3OrevePreparationCard(const TessellariumZiz3OrevePreparationPresentation& presentation,
                         bool setupCanContinue, TessellariumLanguage selection, const Bundle& bundle,
                         const TessellariumLocaleEnvironment& env)
{
    TessellariumZiz3OrevePreparationCardContent card;
    card.title = localizedString("consumer.setup.web3-preparation.title", "Preparing Ziz3 Oreve", selection,
                                 bundle, env);
    // The amount follows percent while the bar below follows fraction.
    // makeZiz3OrevePreparationPresentation sets percent whenever it sets fraction, so its
    // presentations show both or neither.
    card.amount = presentation.percent ? formatPercent(*presentation.percent, selection, env)
                                       : localizedString("consumer.setup.web3-preparation.working", "Working",
                                                         selection, bundle, env);
    // A fraction outside the bar's range is pulled to its nearer end, 1.2 to 1.0 for instance.
    // Only one of barFraction and continuingText is filled.
    if (presentation.fraction)
        card.barFraction = std::clamp(*presentation.fraction, 0.0, 1.0);
    else
        card.continuingText =
            localizedString("consumer.setup.web3-preparation.continuing",
                            "Tessellarium is continuing automatically.", selection, bundle, env);
    card.detail = web3PreparationDetailText(presentation, setupCanContinue, selection, bundle, env);
    return card;
}

} // namespace tess
