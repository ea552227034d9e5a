#pragma once

namespace tess {

// What a person-started transfer on a metered or Low Data link asks approval for.
enum class TessellariumUserInitiatedTransferKind { seedRecovery, restore, warpRestore, warpDownload };

} // namespace tess
