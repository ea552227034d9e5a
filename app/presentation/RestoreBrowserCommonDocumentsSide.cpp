/*
 * Connects the restore browser to the Common Documents controller by filling a set of callbacks,
 * and converts a manifest's documents into the browser's entries. The callbacks share one plain
 * pointer to the controller and keep no copy of its data, so the controller must outlive them and
 * each call asks it anew. Loading entries goes from the storage root to the manifest's location,
 * its sealed bytes, the opened manifest and then the conversion.
 */
#include "app/presentation/RestoreBrowserCommonDocumentsSide.h"

#include "common-documents/TessellariumCommonDocumentsBackupController.h"
#include "platform/base/AtomicFile.h"

#include <limits>

namespace tess {

std::vector<RestoreBrowserAuxiliaryEntry>
commonDocumentsBrowserEntries(const TessellariumCommonDocumentsBackupManifest& manifest)
{
    constexpr auto kLargest = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    std::vector<RestoreBrowserAuxiliaryEntry> entries;
    entries.reserve(manifest.entries.size());
    for (const auto& entry : manifest.entries) {
        RestoreBrowserAuxiliaryEntry made;
        made.path = entry.absolutePath;
        // The entry's own kind word is not used: a Common Documents snapshot holds documents only.
        made.kind = BackupEngineSnapshotEntryKind::file;
        // The manifest's size is unsigned and the browser's is signed. Capping before the cast
        // keeps a size above the signed maximum from turning negative.
        made.size = static_cast<std::int64_t>(std::min(entry.size, kLargest));
        made.modificationTimeNanoseconds = entry.modificationTimeNanoseconds;
        made.isRestorable = true;
        entries.push_back(std::move(made));
    }
    return entries;
}

RestoreBrowserCommonDocumentsNeeds
restoreBrowserCommonDocumentsNeeds(TessellariumCommonDocumentsBackupController& controller)
{
    auto* documents = &controller;
    RestoreBrowserCommonDocumentsNeeds needs;
    needs.snapshotSummaries = [documents] { return documents->liveState.get().snapshotSummaries; };
    needs.isAvailable = [documents] { return documents->liveState.get().isAvailable(); };
    // Nothing is caught here, so a failure to find, read or open the manifest reaches the caller
    // as an exception rather than as an empty list.
    needs.loadEntries = [documents](const std::string& snapshotID) {
        const auto root = documents->resolveStorageRoot(false).root;
        const auto location = TessellariumCommonDocumentsBackupController::manifestURL(root, snapshotID);
        const auto sealed = readWholeFileBytes(location);
        return commonDocumentsBrowserEntries(documents->loadManifest(sealed));
    };
    needs.restoreSnapshot = [documents](std::string snapshotID, std::vector<std::string> selectedPaths,
                                        std::filesystem::path destination) {
        return documents->restoreSnapshot(std::move(snapshotID), std::move(selectedPaths),
                                          std::move(destination));
    };
    // The controller's result is dropped because this need returns no value, but awaiting it still
    // makes the caller wait for the end and passes on an exception.
    needs.deleteSnapshot = [documents](std::string snapshotID) -> QCoro::Task<void> {
        auto deleting = documents->deleteSnapshot(std::move(snapshotID));
        (void)co_await std::move(deleting);
    };
    needs.searchPaths = [documents] { return documents->publishedSnapshotIDs(); };
    needs.refreshStorageStatus = [documents] { documents->refreshStorageStatus(); };
    // One copy of the live state serves all the tests, so they agree with one another. The error
    // about other words is tested first and wins over the note about another computer, which needs
    // a loaded, empty list and no chosen folder.
    needs.emptyListNoteKey = [documents]() -> std::optional<std::string> {
        const auto state = documents->liveState.get();
        if (state.lastErrorDescription &&
            state.lastErrorDescription->find(kCommonDocumentsSealedWithOtherWords) != std::string::npos)
            return "consumer.restore-browser.common-documents.other-words";
        // This computer's own folder, found empty: the backups of another computer are in the folder that
        // computer synced, which this one reaches only once it is chosen here.
        if (state.isSourceEnabled && state.isAvailable() && state.hasLoadedSnapshotState &&
            state.snapshotSummaries.empty() && !documents->chosenSyncedFolder())
            return "consumer.restore-browser.common-documents.other-computer";
        return std::nullopt;
    };
    return needs;
}

} // namespace tess
