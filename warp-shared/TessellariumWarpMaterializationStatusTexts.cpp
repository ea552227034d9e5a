#include "warp-shared/TessellariumWarpMaterializationStatusTexts.h"

#include "core/TessellariumActivityLogStore.h"

namespace tess {

std::string materializationProgressText(const TessellariumWarpSharedMaterializationState& state)
{
    using Phase = TessellariumWarpSharedMaterializationPhase;
    // Blank means nothing but Unicode white space and line breaks; a path that is not blank is shown
    // exactly as stored.
    const std::string name = state.relativePath && !trimmedActivityLogMessage(*state.relativePath).empty()
                                 ? *state.relativePath
                                 : std::string("the selected Zira item");
    const std::string end = state.readyAccountCount && state.requiredAccountCount
                                ? " (" + std::to_string(*state.readyAccountCount) + "/" +
                                      std::to_string(*state.requiredAccountCount) + " ready)."
                                : std::string(".");
    switch (state.phase) {
    case Phase::opening:
        return "Opening " + name + ".";
    case Phase::openComplete:
        return "Opened " + name + ".";
    case Phase::openFailed:
        return "Tessellarium could not open " + name + ". Try again.";
    case Phase::updating:
        return "Saving " + name + " to Tessellarium.";
    case Phase::updateComplete:
        return name + " is stored in Tessellarium.";
    case Phase::updateQueued:
        return "Tessellarium will upload " + name + ", then remove its local copy.";
    case Phase::updateFailed:
        return "Tessellarium could not save changes to " + name +
               ". Copy your changes to another file, then try again.";
    case Phase::preparingZiz3Oreve:
        return "Preparing Ziz3 Oreve to open " + name + end;
    case Phase::stillPreparingZiz3Oreve:
        return "Ziz3 Oreve is still preparing to open " + name + end;
    }
    return "Opening " + name + ".";
}

} // namespace tess
