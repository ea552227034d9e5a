#pragma once

#include "core/TessellariumLanguage.h"
#include "engine/controller/BackupEngineLiveState.h"
#include "renterd/livestate/RenterdLiveState.h"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace tess {

// A scan whose changes stayed below the upload threshold uploads nothing and leaves no pending snapshot:
// without this the window would look as if the scan had done nothing. It says that the changes wait,
// why, how much waits and when they go up without the user doing anything.
struct TessellariumUploadWaitPresentation {
    // The workflow's word for the wait, and its sentence.
    std::string state;
    std::string summary;
    std::int64_t files = 0;
    std::uint64_t bytes = 0;
    std::uint64_t thresholdBytes = 0;
    // When the first scan after it uploads the changes whatever their size; none when not known.
    std::optional<std::chrono::system_clock::time_point> uploadsBy;
    // That time has come: the next scan uploads them.
    bool uploadsWithNextScan = false;
    // The short line the status island shows, and the whole sentence under "Scan now".
    std::string shortText;
    std::string text;
    bool operator==(const TessellariumUploadWaitPresentation&) const = default;
};

struct TessellariumUploadWaitInputs {
    const BackupEngineLiveState& engine;
    bool pendingSnapshotExists = false;
    const RenterdLiveState& daemon;
    // When a scan first held changes back (the engine's run scheduling keeps it).
    std::optional<std::chrono::system_clock::time_point> firstDroppedSmallChangeObservedAt;
    std::size_t sourceFolderCount = 0;
    std::chrono::system_clock::time_point now;
};

// None unless the latest scan's changes were held back below the threshold and nothing has moved since.
std::optional<TessellariumUploadWaitPresentation>
makeUploadWaitPresentation(const TessellariumUploadWaitInputs& in);

// The short line and the whole sentence in the chosen language, each looked up by its key: the count,
// the sizes and the time written the presentation locale's way (a Japanese window reads neither the
// English sentence nor an English date).
struct TessellariumUploadWaitTexts {
    std::string shortText;
    std::string text;
    bool operator==(const TessellariumUploadWaitTexts&) const = default;
};
TessellariumUploadWaitTexts
localizedUploadWaitTexts(const TessellariumUploadWaitPresentation& wait, TessellariumLanguage selection,
                         const TessellariumLocaleEnvironment& env = TessellariumLocaleEnvironment::system());

} // namespace tess
