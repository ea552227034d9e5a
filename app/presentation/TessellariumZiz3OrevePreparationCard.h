#pragma once

#include "app/presentation/TessellariumZiz3OrevePreparationPresentation.h"
#include "core/Bundle.h"
#include "core/TessellariumLanguage.h"

#include <optional>
#include <string>

namespace tess {

// The recovery panel's card while Ziz3 Oreve is being prepared, in the chosen language: the heading's
// title and amount, a bar when the progress is known (else a row saying the program goes on by itself)
// and one sentence of detail.
struct TessellariumZiz3OrevePreparationCardContent {
    std::string title;
    // The percentage, or "Working" while none is known.
    std::string amount;
    // Absent: the continuing row is shown instead of the bar.
    std::optional<double> barFraction;
    std::string continuingText;
    std::string detail;
    bool operator==(const TessellariumZiz3OrevePreparationCardContent&) const = default;
};

// The detail sentence: how far the preparation is and how long it usually or at most takes, said for a
// setup that goes on meanwhile (`setupCanContinue`: a seed recovery was submitted or a new account is
// being set up) or for a current setup that stays safe.
std::string
web3PreparationDetailText(const TessellariumZiz3OrevePreparationPresentation& presentation,
                          bool setupCanContinue, TessellariumLanguage selection,
                          const Bundle& bundle = Bundle::main(),
                          const TessellariumLocaleEnvironment& env = TessellariumLocaleEnvironment::system());

TessellariumZiz3OrevePreparationCardContent
ziz3OrevePreparationCard(const TessellariumZiz3OrevePreparationPresentation& presentation,
                         bool setupCanContinue, TessellariumLanguage selection,
                         const Bundle& bundle = Bundle::main(),
                         const TessellariumLocaleEnvironment& env = TessellariumLocaleEnvironment::system());

} // namespace tess
