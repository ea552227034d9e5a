#pragma once

// The copy of the daemon's database a checkpoint seals into its bundle. At a hundred thousand objects it
// is tens of MB, so the daemon's copy stays in its file (open, its name already gone) and the sealer
// reads it a slice at a time; a copy handed over as bytes is read from memory the same way.

#include "engine/recovery/TessellariumRecoveryBundleEncoding.h"
#include "platform/base/OwnedDescriptor.h"

#include <string>

namespace tess {

class TessellariumRecoveryDatabaseCopy {
public:
    explicit TessellariumRecoveryDatabaseCopy(std::string bytes);
    // An open file, read from its start with positioned reads (the descriptor's offset is never moved).
    explicit TessellariumRecoveryDatabaseCopy(OwnedDescriptor file);
    TessellariumRecoveryDatabaseCopy(TessellariumRecoveryDatabaseCopy&&) noexcept = default;
    TessellariumRecoveryDatabaseCopy& operator=(TessellariumRecoveryDatabaseCopy&&) noexcept = default;

    // A reader from the copy's start; the copy must outlive it. A failed read of the file throws
    // std::filesystem::filesystem_error "Could not read the recovery SQLite backup".
    TessellariumRecoveryBundleEncoding::DatabaseReader reader() const;

private:
    std::string bytes_;
    OwnedDescriptor file_;
};

} // namespace tess
