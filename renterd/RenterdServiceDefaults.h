#pragma once

#include "renterd/RenterdServiceCollaborators.h"

#include <functional>

// The defaults of the neighbours that act on the daemon service, each reaching the service it is given
// (the defaults of the service's own collaborators are in RenterdServiceOwnDefaults.h).
namespace tess {

class RenterdService;
struct TessellariumInternetUsageCollaborators;
struct TessellariumRedundancySettingsNeeds;

// The internet usage service's collaborators with every absent entry reaching the daemon service
// that `renterd` returns.
TessellariumInternetUsageCollaborators withInternetUsageDefaults(TessellariumInternetUsageCollaborators c,
                                                                 std::function<RenterdService&()> renterd);

// What the redundancy settings store needs, reaching the daemon service that `renterd` returns when a
// choice is applied.
TessellariumRedundancySettingsNeeds redundancySettingsNeeds(std::function<RenterdService&()> renterd);

} // namespace tess
