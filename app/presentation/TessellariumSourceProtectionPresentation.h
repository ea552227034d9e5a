#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace tess {

// How old every protected item's last confirmed protection is, and which item is worst off. Pure apart
// from reading the current directory to resolve a relative path; the clock is an argument.
struct TessellariumSourceProtectionPresentation {
    using Time = std::chrono::system_clock::time_point;

    enum class State { setupNeeded, checking, current, aging, overdue, expired, neverProtected };

    struct Source {
        enum class Destination { ziz3Oreve, commonDocuments };
        // The standardized absolute path of a folder, or "commonDocuments".
        std::string identifier;
        std::string displayName;
        Destination destination = Destination::ziz3Oreve;
        std::optional<Time> confirmedAt;
        // Hours since confirmedAt, never below 0; absent with it.
        std::optional<double> ageHours;
        State state = State::neverProtected;
        bool operator==(const Source&) const = default;
    };

    // The weakest source's state; setupNeeded without sources.
    State state = State::setupNeeded;
    // Sorted by identifier.
    std::vector<Source> sources;
    // Absent exactly when there is no source.
    std::optional<Source> weakestSource;

    static constexpr const char* kCommonDocumentsIdentifier = "commonDocuments";

    // The engine's saved folders in their saved order, its confirmation times by standardized path, and
    // the Common Documents source's switch, last snapshot and whether its snapshots are loaded yet.
    static TessellariumSourceProtectionPresentation
    make(const std::vector<std::string>& sourceFolders,
         const std::map<std::string, Time>& confirmedAtBySourcePath, bool isCommonDocumentsEnabled,
         std::optional<Time> commonDocumentsLastSnapshotAt, bool hasLoadedCommonDocumentsSnapshotState,
         Time now);

    // The weakest source's name with its age ("Photos (30h)", "Photos (4d)"); "A protected item"
    // without one.
    static std::string weakestSourceLabel(const TessellariumSourceProtectionPresentation& presentation);

    // How a state ranks when looking for the item worst off (current lowest, setup needed highest).
    static int severityRank(State state);
    // The state of an item confirmed `ageHours` ago.
    static State stateForAge(double ageHours);

    bool operator==(const TessellariumSourceProtectionPresentation&) const = default;
};

} // namespace tess
