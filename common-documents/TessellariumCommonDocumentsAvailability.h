#pragma once

#include "common-documents/TessellariumCommonDocumentsBackupController.h"
#include "core/Bundle.h"
#include "core/TessellariumLanguage.h"

#include <string>

namespace tess {

// The one sentence on where Common Documents keeps its snapshots, chosen by the availability condition
// alone. In English, for the tray's status; with test storage it is the "needs attention" sentence.
std::string availabilityStatusText(const TessellariumCommonDocumentsBackupLiveState& state);
// The same sentence in the chosen language, for the control window's Common Documents row; with test
// storage it is the controller's own storage description, as it is.
std::string localizedAvailabilityStatusText(const TessellariumCommonDocumentsBackupLiveState& state,
                                            TessellariumLanguage selection,
                                            const Bundle& bundle = Bundle::main());

} // namespace tess
