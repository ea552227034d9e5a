#include "renterd/configuration/RenterdConfigurationPolicy.h"

namespace tess {

RenterdConfigurationPolicy::RenterdConfigurationPolicy(RenterdService& service) : service_(service) {}

} // namespace tess
