#pragma once

#include "warp-shared/TessellariumWarpCachedItemsJournal.h"

#include <filesystem>
#include <optional>
#include <string>

namespace tess {

// What a cache pass asked about one item (by a Zira or a path) needs beyond the journal: the domain's
// copies that hold data but have no record (the extension was stopped between its fetch and its
// record), and whether a record that is not due yet was changed meanwhile. Main thread only; nothing
// here throws.

// A real file at the item's own place (a placeholder there is a link into the domain, never this);
// none for the marker file or a path that is not absolute.
std::optional<std::filesystem::path> samePlaceLocalFile(const std::string& relativePath,
                                                        const std::string& originalFolderPath);

// Records, up to `limit` files (none for 0 or less), the files of the live warped folders (only those
// of `warpID` when given, only `relativePath` when given) whose copy in the domain holds data and that
// the journal does not name. Returns how many were recorded. A copy that cannot be examined, and a
// journal that cannot be locked, read or written while the write boundary is open, records nothing.
int adoptUntrackedMaterializedItems(const std::filesystem::path& warpRoot,
                                    const std::filesystem::path& domainFolder, int limit,
                                    const std::optional<std::string>& warpID,
                                    const std::optional<std::string>& relativePath);

// Whether the cached file differs from what its manifest entry holds: always for an edit not yet
// durable; otherwise by size (and with `verifiesChecksum` by SHA-256) of the real file at its own place
// when there is one, else of the domain's copy while it holds data. False whenever that cannot be read.
bool isCachedItemModified(const TessellariumWarpSharedCachedItemRecord& record, bool verifiesChecksum,
                          const std::filesystem::path& warpRoot, const std::filesystem::path& domainFolder);

} // namespace tess
