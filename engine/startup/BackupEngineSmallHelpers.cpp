/*
 * Builds small display values for the engine: the order of optional exclusions, sorted text lists,
 * local timestamps and progress texts. The functions keep no state between calls and work on their
 * arguments alone, apart from the time zone that the timestamps take from the system.
 */
#include "engine/startup/BackupEngineSmallHelpers.h"

#include <algorithm>
#include <ctime>

namespace tess {

namespace {

std::vector<BackupEngineOptionalSourceExclusion> presetExclusionsInOrder(BackupEngineProtectionSourcePreset preset)
{
    using E = BackupEngineOptionalSourceExclusion;
    switch (preset) {
    case BackupEngineProtectionSourcePreset::commonDocuments:
        return {};
    case BackupEngineProtectionSourcePreset::myMacFiles:
        return {E::tessellariumData, E::systemAndApplications, E::cachesLogsTemporaryTrash,
                E::nestedMountedVolumes};
    case BackupEngineProtectionSourcePreset::allPersonalFiles:
        return {E::tessellariumData, E::cachesLogsTemporaryTrash, E::nestedMountedVolumes};
    case BackupEngineProtectionSourcePreset::chooseFolders:
        return {E::tessellariumData, E::systemAndApplications, E::nestedMountedVolumes};
    }
    // Reached only by a value outside the enumerators; it adds no exclusions.
    return {};
}

std::string formatLocalTimestampWith(std::chrono::system_clock::time_point date, const char* pattern)
{
    // Floor rounds towards the past also before 1970: half a second before the epoch becomes
    // second -1, not 0.
    const std::time_t seconds = std::chrono::system_clock::to_time_t(
        std::chrono::floor<std::chrono::seconds>(date));
    std::tm local{};
    ::localtime_r(&seconds, &local);
    // Both patterns in use give at most 19 characters for a four-digit year, which leaves room for
    // the terminator.
    char buffer[32] = {};
    std::strftime(buffer, sizeof buffer, pattern, &local);
    return buffer;
}

} // namespace

std::vector<BackupEngineOptionalSourceExclusion>
optionalExclusionDisplayOrder(const std::set<BackupEngineProtectionSourcePreset>& presets)
{
    using E = BackupEngineOptionalSourceExclusion;
    using P = BackupEngineProtectionSourcePreset;
    std::vector<E> order;
    // The first position of an exclusion wins, so one shared by several presets stays where the
    // earliest preset put it.
    const auto append = [&](E exclusion) {
        if (std::find(order.begin(), order.end(), exclusion) == order.end())
            order.push_back(exclusion);
    };
    for (const P preset : {P::commonDocuments, P::myMacFiles, P::allPersonalFiles, P::chooseFolders})
        if (presets.contains(preset))
            for (const E exclusion : presetExclusionsInOrder(preset))
                append(exclusion);
    // Fills in what the presets left out. With only chooseFolders chosen, its three exclusions
    // lead, then come userLibraryAndAppData, cachesLogsTemporaryTrash and the rest.
    for (const E exclusion :
         {E::tessellariumData, E::systemAndApplications, E::userLibraryAndAppData, E::cachesLogsTemporaryTrash,
          E::timeMachineBackups, E::nestedMountedVolumes, E::cloudOnlyPlaceholders, E::virtualMachines,
          E::developerBuildData, E::largeGeneratedFiles, E::downloads})
        append(exclusion);
    return order;
}

std::vector<std::string> sortedStringsExcluding(std::vector<std::string> texts,
                                                const std::optional<std::string>& excluded)
{
    // Removes every copy of the excluded text; other duplicates stay.
    if (excluded)
        std::erase(texts, *excluded);
    std::sort(texts.begin(), texts.end());
    return texts;
}

std::string formatCompactLocalTimestamp(std::chrono::system_clock::time_point date)
{
    return formatLocalTimestampWith(date, "%Y-%m-%d-%H%M%S");
}

std::string formatLocalTimestamp(std::chrono::system_clock::time_point date)
{
    return formatLocalTimestampWith(date, "%Y-%m-%d %H:%M:%S");
}

std::string progressCountText(std::int64_t position, std::int64_t total, std::string_view label)
{
    // The total is raised first because it is the position's upper limit: 0 of 0 shows as "1 of
    // 1", 9 of 7 as "7 of 7".
    const std::int64_t shownTotal = std::max<std::int64_t>(total, 1);
    const std::int64_t shownPosition = std::min(std::max<std::int64_t>(position, 1), shownTotal);
    return std::to_string(shownPosition) + " of " + std::to_string(shownTotal) + ": " + std::string(label);
}


} // namespace tess
