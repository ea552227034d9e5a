#pragma once

#include "core/runtime/Published.h"

#include <chrono>
#include <optional>
#include <string>

namespace tess {

struct TessellariumCommonDocumentsBackupLiveState {
    bool isSourceEnabled = false;
    bool hasLoadedSnapshotState = false;
    std::optional<std::chrono::system_clock::time_point> lastSnapshotAt;
    std::string storageStatusDescription = "Not checked.";
    bool operator==(const TessellariumCommonDocumentsBackupLiveState&) const = default;
};

// The Common Documents controller in its least form: the source is never enabled and the storage is
// reported as not available yet. Main thread only.
class TessellariumCommonDocumentsBackupController {
public:
    static TessellariumCommonDocumentsBackupController& shared();

    Published<TessellariumCommonDocumentsBackupLiveState> liveState;
    int storageStatusRefreshCount() const { return storageStatusRefreshCount_; }

    void refreshStorageStatus();

private:
    int storageStatusRefreshCount_ = 0;
};

} // namespace tess
