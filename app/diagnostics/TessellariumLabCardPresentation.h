#pragma once

#include "app/diagnostics/TessellariumDiagnosticsFormatting.h"
#include "app/setup/TessellariumInstallLabController.h"
#include "recovery-lab/TessellariumRecoveryLabController.h"

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace tess {

// The Install Lab card: six dials, the detail rows (the latest archive falls back on the Recovery
// Lab's), one row per integration part, and whether the two long actions may start.
struct TessellariumInstallLabCardPresentation {
    struct ExtensionRow {
        std::string name;
        std::string statusDescription;
        bool isEnabled = false;
        bool operator==(const ExtensionRow&) const = default;
    };
    std::vector<TessellariumDiagnosticsDial> dials;
    std::vector<TessellariumDiagnosticsDetail> details;
    std::vector<ExtensionRow> extensions;
    bool showsProgress = false;
    // "Prepare / Register App" and "Archive + Disable Install"; the opening actions always may.
    bool canRunLongActions = true;

    static TessellariumInstallLabCardPresentation
    make(const TessellariumInstallLabLiveState& state,
         const std::optional<std::string>& recoveryLabLatestArchive);
};

// The Recovery Lab card (the human recovery test): six dials, the detail rows and the seven buttons,
// each disabled while the lab runs, and those that need an archive while there is none.
struct TessellariumRecoveryLabCardPresentation {
    enum Action {
        prepareTestData,
        archiveAndStartFresh,
        loadArchivedAnchors,
        seedDryRun,
        recoverFromSeed,
        restoreLatestArchive,
        showArchives,
        actionCount
    };
    // Status, latest archive, archived seed copy, prepared test root, then the two that show only when
    // there is something to say: what this launch did with an interrupted setup change, and the last error.
    static constexpr std::size_t kMostDetailRows = 6;
    std::vector<TessellariumDiagnosticsDial> dials;
    std::vector<TessellariumDiagnosticsDetail> details;
    bool showsProgress = false;
    std::vector<TessellariumDiagnosticsAction> actions;

    static TessellariumRecoveryLabCardPresentation make(const TessellariumRecoveryLabLiveState& state);
    // What a failed action leaves in the activity log (source "Recovery Lab", kind error).
    static TessellariumDiagnosticsLogEntry failureLogEntry(Action action, const std::string& description);
};

} // namespace tess
