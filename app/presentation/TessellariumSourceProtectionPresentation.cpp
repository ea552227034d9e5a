/*
 * Turns saved folders, their confirmation times and the Common Documents switch into a rated list
 * and picks the item that is worst off. make builds one Source per distinct item, has those with a
 * known time rated through stateForAge, then compares them by severityRank and age. The winner is
 * copied out before the list is sorted, and its state becomes the state of the whole.
 * weakestSourceLabel reads only that copy. Nothing is kept between calls.
 */
#include "app/presentation/TessellariumSourceProtectionPresentation.h"

#include "engine/scan/BackupEngineSourceConfiguration.h"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <set>

namespace tess {

using SourceProtection = TessellariumSourceProtectionPresentation;

int SourceProtection::severityRank(State state)
{
    switch (state) {
    case State::current:
        return 0;
    case State::checking:
        return 1;
    case State::aging:
        return 2;
    case State::overdue:
        return 3;
    case State::expired:
        return 4;
    case State::neverProtected:
        return 5;
    case State::setupNeeded:
        return 6;
    }
    return 6;
}

// Upper bounds belong to the milder state: exactly 24 hours is still current, 24.5 is aging, 72
// still aging, 168 (seven days) still overdue, and beyond that expired.
SourceProtection::State SourceProtection::stateForAge(double ageHours)
{
    if (ageHours <= 24)
        return State::current;
    if (ageHours <= 72)
        return State::aging;
    if (ageHours <= 168)
        return State::overdue;
    return State::expired;
}

namespace {

void confirmSourceProtection(SourceProtection::Source& source, SourceProtection::Time confirmedAt,
                             SourceProtection::Time now)
{
    source.confirmedAt = confirmedAt;
    // A confirmation later than now, as after the clock was set back, gives a negative age; it is
    // cut to 0 and the item counts as current.
    const double hours = std::chrono::duration<double>(now - confirmedAt).count() / 3600;
    source.ageHours = hours > 0 ? hours : 0;
    source.state = SourceProtection::stateForAge(*source.ageHours);
}

} // namespace

SourceProtection SourceProtection::make(const std::vector<std::string>& sourceFolders,
                                        const std::map<std::string, Time>& confirmedAtBySourcePath,
                                        bool isCommonDocumentsEnabled,
                                        std::optional<Time> commonDocumentsLastSnapshotAt,
                                        bool hasLoadedCommonDocumentsSnapshotState, Time now)
{
    SourceProtection presentation;
    std::set<std::string> seen;
    for (const auto& path : sourceFolders) {
        // The same standard form the engine keys its confirmation times by.
        const std::string identifier = resolvedPathText(path);
        // Two spellings of one folder that resolve to the same text become one source, placed
        // where the first stood.
        if (!seen.insert(identifier).second)
            continue;
        Source source;
        source.identifier = identifier;
        source.displayName = std::filesystem::path(identifier).filename().string();
        if (source.displayName.empty())
            source.displayName = "Mac";
        source.destination = Source::Destination::ziz3Oreve;
        if (const auto found = confirmedAtBySourcePath.find(identifier);
            found != confirmedAtBySourcePath.end())
            confirmSourceProtection(source, found->second, now);
        presentation.sources.push_back(std::move(source));
    }
    if (isCommonDocumentsEnabled) {
        Source source;
        source.identifier = kCommonDocumentsIdentifier;
        source.displayName = "Common Documents";
        source.destination = Source::Destination::commonDocuments;
        // Before loading this must read checking, or an unread state would look like no backup.
        // Once loaded, a missing snapshot time leaves the default neverProtected.
        if (!hasLoadedCommonDocumentsSnapshotState)
            source.state = State::checking;
        else if (commonDocumentsLastSnapshotAt)
            confirmSourceProtection(source, *commonDocumentsLastSnapshotAt, now);
        presentation.sources.push_back(std::move(source));
    }
    if (presentation.sources.empty())
        return presentation;
    // weakest points into the vector, so nothing may be added or sorted until it has been copied
    // out below.
    const Source* weakest = &presentation.sources.front();
    const auto age = [](const Source& source) { return source.ageHours.value_or(-INFINITY); };
    for (const auto& source : presentation.sources) {
        const int rank = severityRank(source.state);
        const int weakestRank = severityRank(weakest->state);
        // Rank decides first, age only within one rank: of two aging items at 30 and 60 hours the
        // second wins. The strict comparison keeps the earlier item on a full tie, and a missing
        // age ranks below a real one.
        if (rank > weakestRank || (rank == weakestRank && age(source) > age(*weakest)))
            weakest = &source;
    }
    presentation.weakestSource = *weakest;
    presentation.state = weakest->state;
    std::stable_sort(presentation.sources.begin(), presentation.sources.end(),
                     [](const Source& a, const Source& b) { return a.identifier < b.identifier; });
    return presentation;
}

std::string SourceProtection::weakestSourceLabel(const SourceProtection& presentation)
{
    if (!presentation.weakestSource)
        return "A protected item";
    const auto& source = *presentation.weakestSource;
    if (!source.ageHours)
        return source.displayName;
    // Rounds down: 47.9 hours reads 47h, 48 hours 2d, 100 hours 4d.
    const double hours = *source.ageHours;
    if (hours < 48)
        return source.displayName + " (" + std::to_string(static_cast<long long>(std::floor(hours))) + "h)";
    return source.displayName + " (" + std::to_string(static_cast<long long>(std::floor(hours / 24))) + "d)";
}

} // namespace tess
