#pragma once

// The scan's own pieces for tests that build snapshot entries by hand: the entry the scan reads for one
// item, and a new payload key as the scan gives a new file.

#include "core/TessellariumPathHelpers.h"
#include "core/UUID.h"
#include "engine/scan/BackupEngineSourceScan.h"

#include <filesystem>
#include <optional>
#include <string>

namespace tess::test {

inline std::string newPayloadKey()
{
    return payloadKeyOf(UUID::random());
}

// The entry the scan reads for the item at `path`, with the path standardized as the walk does.
inline std::optional<BackupEngineSnapshotEntry> sourceEntryOf(const std::filesystem::path& path)
{
    const std::string standardized = resolveStandardizedFileURL(path.string()).string();
    return readStandardizedSourceEntry(standardized, standardized);
}

} // namespace tess::test
