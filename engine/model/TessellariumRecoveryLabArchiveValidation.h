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

} // namespace tess
