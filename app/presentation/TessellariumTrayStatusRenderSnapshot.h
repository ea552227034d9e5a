#pragma once

#include "app/presentation/TessellariumTrayStatusPresentation.h"
#include "app/presentation/TessellariumZiz3OrevePreparationPresentation.h"

#include <vector>

class QImage;

namespace tess {

// What the status item draws and says, read from the application in one go.
struct TessellariumTrayStatusRenderSnapshot {
    TessellariumZiz3OrevePreparationPresentation ziz3OrevePreparation;
    TessellariumTrayStatusPresentation presentation;
    TessellariumSourceProtectionPresentation sourceProtection;
    RenterdLiveState renterdLiveState;
    TessellariumInternetUsageState internetUsageState;
    std::vector<TessellariumTrayStatusPresentation::IconLayerPresentation> iconLayers;
};

// The 18 x 18 point status icon: the outer ring (protection), the middle ring (Ziz3 Oreve activity)
// and the centre dot (network permission), at `scale` device pixels per point.
QImage
drawTrayStatusIcon(const TessellariumTrayStatusPresentation& presentation,
                   const std::vector<TessellariumTrayStatusPresentation::IconLayerPresentation>& layers,
                   bool darkAppearance, double scale = 2);

} // namespace tess
