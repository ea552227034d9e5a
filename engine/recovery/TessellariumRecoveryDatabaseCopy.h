#pragma once

// The copy of the daemon's database a checkpoint seals into its bundle. At a hundred thousand objects it
// is tens of MB, so the daemon's copy stays in its file (open, its name already gone) and the sealer
// reads it a slice at a time.

#include "engine/recovery/TessellariumRecoveryBundleEncoding.h"
#include "platform/base/OwnedDescriptor.h"

#include <cstdint>
#include <optional>

namespace tess {

class TessellariumRecoveryDatabaseCopy {
public:
    // An open file, read from its start with positioned reads (the descriptor's offset is never moved).
    explicit TessellariumRecoveryDatabaseCopy(OwnedDescriptor file);
    TessellariumRecoveryDatabaseCopy(TessellariumRecoveryDatabaseCopy&&) noexcept = default;
    TessellariumRecoveryDatabaseCopy& operator=(TessellariumRecoveryDatabaseCopy&&) noexcept = default;

    // A reader from the copy's start; the copy must outlive it. A failed read of the file throws
    // std::filesystem::filesystem_error "Could not read the recovery SQLite backup".
    TessellariumRecoveryBundleEncoding::DatabaseReader reader() const;
    // The copy's size in bytes; none when the file cannot be examined.
    std::optional<std::int64_t> size() const;

private:
    OwnedDescriptor file_;
};

} // namespace tess
