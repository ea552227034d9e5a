#pragma once

#include "engine/model/TessellariumRecoveryEncodedRecords.h"

#include <filesystem>

namespace tess {

// Checks that a saved-setup manifest describes the archive folder it was read from, directly inside
// the archives root, and records nothing ambiguous or outside the archive. Throws BackupEngineError
// stageFailed ("Recovery Lab archive") naming the first rule that fails.
void validateSavedSetupArchiveManifest(const TessellariumRecoveryLabArchiveManifest& manifest,
                                       const std::filesystem::path& archiveFolder,
                                       const std::filesystem::path& archivesRoot);

// Checks a setup rollback journal before it is acted on: version 1, and the rollback archive and the
// selected setup (when there is one, and not the rollback archive itself) directly inside the archives
// root. Throws BackupEngineError stageFailed ("Recovery Lab transaction") naming the first rule that fails.
void validateSetupRollbackJournal(const TessellariumRecoveryLabArchiveTransactionJournal& journal,
                                  const std::filesystem::path& archivesRoot);

} // namespace tess
