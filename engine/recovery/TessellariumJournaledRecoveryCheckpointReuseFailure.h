#pragma once

#include "core/BackupEngineError.h"

#include <string>
#include <utility>

namespace tess {

// Why a journaled recovery checkpoint was not reused. `noCheckpoint` and `stateMismatch` are definite
// answers (a new generation follows); `indeterminate` means the question could not be answered safely
// (a bundle that could not be read or authenticated, a journal that changed meanwhile), so the next
// attempt may well reuse it. The failure stays a titled stage failure, worded and handled as before
// by every caller that does not ask for the kind.
class TessellariumJournaledRecoveryCheckpointReuseFailure : public BackupEngineError {
public:
    enum class Case { noCheckpoint, stateMismatch, indeterminate };

    TessellariumJournaledRecoveryCheckpointReuseFailure(Case reuseCase, std::string message)
        : BackupEngineError(
              BackupEngineError::stageFailed("Journaled recovery checkpoint reuse", std::move(message))),
          case_(reuseCase)
    {
    }

    Case reuseCase() const { return case_; }

private:
    Case case_;
};

} // namespace tess
