#pragma once

#include "engine/restore/BackupEngineRestoreServices.h"

namespace tess {

// A restore's services over the daemon service: downloads through it, the engine's test of a passing
// daemon failure (retried up to eight attempts) and the daemon's database-maintenance wait before each
// retry. The internet usage approval and the cost line keep their safe defaults.
BackupEngineRestoreServices makeRenterdRestoreServices(RenterdService& service);

} // namespace tess
