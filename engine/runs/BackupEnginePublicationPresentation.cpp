/*
 * Merges confirmed protection times into the controller's published map, then saves a
 * configuration built from its published folders, pause state and selection together with that
 * map.
 */
#include "engine/controller/BackupEngineController.h"

#include "core/TessellariumActivityLogStore.h"
#include "core/TessellariumPathHelpers.h"
#include "engine/restore/AtomicStagedReplace.h"
#include "engine/scan/BackupEngineSourceConfiguration.h"
#include "platform/TimeSource.h"
#include "renterd/RenterdText.h"
#include "renterd/records/RenterdReportsAndJournals.h"

#include <cmath>
#include <sys/stat.h>

namespace tess {

namespace fs = std::filesystem;

void BackupEngineController::recordConfirmedProtection(const std::vector<std::string>& sourceRoots, Date time)
{
    // A copy is edited and published once after the last root, before the save is tried.
    auto confirmed = confirmedProtectionAtBySourcePath_.get();
    for (const auto& root : sourceRoots) {
        const std::string path = resolveStandardizedFileURL(root).string();
        // An existing entry survives emplace, and the comparison lets only a later time replace
        // it: a stored 10:00 stays against 09:00 and gives way to 11:00.
        auto [it, inserted] = confirmed.emplace(path, time);
        if (!inserted && it->second < time)
            it->second = time;
    }
    confirmedProtectionAtBySourcePath_.set(confirmed);
    BackupEngineConfiguration configuration;
    for (const auto& folder : sourceFolders_.get())
        configuration.sourceFolders.push_back({folder.id, resolveStandardizedFileURL(folder.path).string()});
    configuration.isEnginePaused = liveState_.get().isEnginePaused;
    configuration.protectionSourceSelection = protectionSourceSelection_.get();
    configuration.confirmedProtectionAtBySourcePath = confirmed;
    // A refused save records its own fault; the confirmation stays in memory for this launch.
    (void)saveConfiguration(configuration, false);
}

} // namespace tess
