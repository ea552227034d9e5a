#pragma once

// The account state belongs to the account component; the live state carries it.
#include "renterd/account/TessellariumAccountState.h"
