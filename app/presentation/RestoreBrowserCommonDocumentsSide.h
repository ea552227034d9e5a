#pragma once

#include "app/presentation/RestoreBrowserAuxiliarySource.h"
#include "common-documents/TessellariumCommonDocumentsBackupRecords.h"

#include <qcoro/qcorotask.h>

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

// The Common Documents side of the restore browser: its restore points, the items of one of them read
// from its sealed manifest, the restore of a selection and the deletion of a whole restore point. The
// browser reaches the Common Documents controller only through these needs.
namespace tess {

class TessellariumCommonDocumentsBackupController;

struct RestoreBrowserCommonDocumentsNeeds {
    // The restore points the controller publishes, newest first.
    std::function<std::vector<TessellariumCommonDocumentsBackupSnapshotSummary>()> snapshotSummaries;
    // A storage folder is usable now (the section's empty text says which).
    std::function<bool()> isAvailable;
    // The items of one restore point, read from its manifest in the storage folder; throws when the
    // folder, the manifest or its seal cannot be read.
    std::function<std::vector<RestoreBrowserAuxiliaryEntry>(const std::string& snapshotID)> loadEntries;
    // Restores the documents at or under the selected paths (all of them for none or "/").
    std::function<QCoro::Task<TessellariumCommonDocumentsRestoreReport>(
        std::string snapshotID, std::vector<std::string> selectedPaths, std::filesystem::path destination)>
        restoreSnapshot;
    std::function<QCoro::Task<void>(std::string snapshotID)> deleteSnapshot;
    // The documents' paths of each listed restore point, for the search; empty when unreadable.
    std::function<QCoro::Task<std::map<std::string, std::vector<std::string>>>()> searchPaths;
    // Finds the storage folder again and reloads its restore points in the background.
    std::function<void()> refreshStorageStatus;
    // The key of what a person needs to know beside an empty list of restore points, if anything: that
    // the folder holds backups of other recovery words, or where another computer's backups are found.
    std::function<std::optional<std::string>()> emptyListNoteKey;
};

// One entry per document of the manifest, in its order: the recorded path as stored, always a file,
// its size (capped at the largest signed 64-bit value), its modification time, restorable.
std::vector<RestoreBrowserAuxiliaryEntry>
commonDocumentsBrowserEntries(const TessellariumCommonDocumentsBackupManifest& manifest);

// The needs answered by the program's controller: the manifest is read whole from the storage folder
// (found without creating anything) and opened with the seed in force.
RestoreBrowserCommonDocumentsNeeds
restoreBrowserCommonDocumentsNeeds(TessellariumCommonDocumentsBackupController& controller);

} // namespace tess
