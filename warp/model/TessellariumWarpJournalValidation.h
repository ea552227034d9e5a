#pragma once

#include "warp/model/TessellariumWarpJournalRecords.h"

#include <filesystem>
#include <string>
#include <vector>

// The rules a saved Zira journal meets before anything acts on it (the validate members of the journal
// records are defined here), how a record enters the pending list, and how an unreadable file is set
// aside. A journal that fails a rule is never repaired: the error says it was preserved unchanged.
namespace tess {

// The three folders a local mutation of the Zira rooted at `originalFolderPath` may use, beside it.
struct TessellariumWarpTransactionPaths {
    std::string restoreStagingPath;
    std::string deleteCandidatePath;
    std::string markerDeleteCandidatePath;
    bool operator==(const TessellariumWarpTransactionPaths&) const = default;
};
TessellariumWarpTransactionPaths warpTransactionPaths(const std::string& originalFolderPath,
                                                      const std::string& warpID);

// Removes every record of the new record's Zira (by warpID or by manifest key), appends it and keeps
// the list ordered by creation time, oldest first (stable).
void upsertPendingRemoteDestructionRecord(
    const TessellariumWarpPendingRemoteDestructionRecord& record,
    std::vector<TessellariumWarpPendingRemoteDestructionRecord>& records);

// Moves an existing file to its name without the last extension plus ".invalid-<UUID>", in the same
// folder; nothing when no file is there. Throws std::filesystem::filesystem_error when the move fails.
void setAsideInvalidFile(const std::filesystem::path& file);

} // namespace tess
