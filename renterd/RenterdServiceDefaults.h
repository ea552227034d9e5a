#pragma once

#include "renterd/RenterdServiceCollaborators.h"

#include <functional>

// The defaults of the daemon service's collaborators, and of the neighbours that act on the service,
// each reaching the service it is given.
namespace tess {

class RenterdService;
struct TessellariumInternetUsageCollaborators;
struct TessellariumRedundancySettingsNeeds;

// The collaborators with every absent entry replaced by its default. The defaults that are the
// service's own work call the service they are given, which owns the result.
RenterdServiceCollaborators withRenterdServiceDefaults(RenterdServiceCollaborators collaborators,
                                                       RenterdService& service);

// The internet usage service's collaborators with every absent entry reaching the daemon service
// that `renterd` returns.
TessellariumInternetUsageCollaborators withInternetUsageDefaults(TessellariumInternetUsageCollaborators c,
                                                                 std::function<RenterdService&()> renterd);

// What the redundancy settings store needs, reaching the daemon service that `renterd` returns when a
// choice is applied.
TessellariumRedundancySettingsNeeds redundancySettingsNeeds(std::function<RenterdService&()> renterd);

} // namespace tess
