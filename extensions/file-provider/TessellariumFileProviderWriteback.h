#pragma once

#include "extensions/file-provider/TessellariumFileProviderTexts.h"
#include "extensions/file-provider/TessellariumFileProviderTree.h"
#include "warp-shared/TessellariumWarpCachedItemsJournal.h"

#include <filesystem>

// Accepting an edited file's new contents. The extension uploads nothing: it copies the bytes into the
// shared pending write-back folder and records the copy in the cached-items journal, from where the
// main program's cache maintenance uploads them as a new generation and clears the record. The steps
// run under "warp-mutation.lock" (then "warp-cached-items.lock" around the journal), so a save waits
// while the main program restores, removes or reconciles the Zira, and the Fresh Installation write
// boundary refuses it. Every step is published as the shared materialization state.
namespace tess::fileprovider {

enum class WritebackOutcome {
    // The bytes equal the stored file: nothing is queued.
    updateComplete,
    // A copy waits in the pending write-back folder, named by the item's journal record.
    updateQueued,
};

// Throws CustomerErrorCondition: warpRestoringOrRemoving while the Zira is destroyed, no longer live
// or frozen by a Fresh Installation; updateFailed (with the entry's path) for any other failure, the
// copy then left in the folder for the main program to clean up.
WritebackOutcome queueEditedContents(const Item& item, const std::filesystem::path& contents,
                                     const std::filesystem::path& warpRoot);

// The copy of a queued edit, when the journal names one for the item and it is still there.
std::optional<std::filesystem::path>
queuedEditCopy(const std::vector<TessellariumWarpSharedCachedItemRecord>& records, const Item& item);

} // namespace tess::fileprovider
