#pragma once

#include "core/TessellariumLanguage.h"
#include "core/TessellariumUserInitiatedTransferKind.h"

class QWidget;

namespace tess {

// Asks whether a transfer the person started may use a connection marked as metered or Low Data: a
// modal warning with Continue and Cancel, in the given language. True exactly when Continue was chosen.
bool askToUseMeteredConnection(TessellariumUserInitiatedTransferKind kind, TessellariumLanguage language,
                               QWidget* parent = nullptr);

} // namespace tess
