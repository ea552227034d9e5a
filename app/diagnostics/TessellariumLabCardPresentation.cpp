/*
 * Turns a snapshot of each lab's live state into the dials, rows and flags its card shows. Both
 * make functions only read their arguments, so a card has to be made again when the state changes.
 * Long actions are held back while a lab runs, and the Recovery Lab's archive actions also need an
 * archive. The Recovery Lab's action list and failure prefixes both follow the order of the Action
 * enum.
 */
#include "app/diagnostics/TessellariumLabCardPresentation.h"

namespace tess {

namespace {

using LabTone = TessellariumDiagnosticsTone;

// For facts that ought to be true: a "No" is amber, a warning. Dials where nothing yet is normal
// use muted instead.
LabTone labYesNoTone(bool yes)
{
    return yes ? LabTone::green : LabTone::amber;
}

} // namespace

TessellariumInstallLabCardPresentation
TessellariumInstallLabCardPresentation::make(const TessellariumInstallLabLiveState& s,
                                             const std::optional<std::string>& recoveryLabLatestArchive)
{
    TessellariumInstallLabCardPresentation card;
    std::size_t enabled = 0;
    for (const auto& extension : s.extensionStates)
        enabled += extension.isEnabled ? 1 : 0;
    // An empty list does not count as all enabled: it shows "0/0" in amber. Two enabled out of
    // three show "2/3", also amber, and "3/3" is green.
    const bool everyEnabled = !s.extensionStates.empty() && enabled == s.extensionStates.size();
    // The Services and Provider tones come from the registered flag and the domain condition, not
    // from the text shown, so rewording a status cannot change its colour.
    card.dials = {
        {"Lab", s.isRunning ? "Run" : "Idle", s.isRunning ? LabTone::blue : LabTone::muted},
        {"App", s.appInstalled ? "Yes" : "No", labYesNoTone(s.appInstalled)},
        {"Canonical", s.runningFromCanonicalApp ? "Yes" : "No", labYesNoTone(s.runningFromCanonicalApp)},
        {"Extensions", std::to_string(enabled) + "/" + std::to_string(s.extensionStates.size()),
         labYesNoTone(everyEnabled)},
        {"Services", s.servicesStatus, labYesNoTone(s.servicesRegistered)},
        {"Provider", s.fileProviderStatus.empty() ? "Unknown" : s.fileProviderStatus,
         s.fileProviderDomainCondition == TessellariumWarpFileProviderDomainCondition::ready
             ? LabTone::green
             : LabTone::muted},
    };
    // The archive row takes this lab's own path first, then the Recovery Lab's, then the fixed
    // sentence. Only an absent value falls through; a present but empty string would be shown as
    // it is.
    card.details = {
        {"Status", s.statusDescription},
        {"App path", s.appPath},
        {"Permissions", s.permissionStatus},
        {"Latest safe archive",
         s.latestArchivePath.value_or(recoveryLabLatestArchive.value_or("No install/uninstall archive yet"))},
    };
    if (s.lastCheckedAt)
        card.details.push_back({"Checked", diagnosticsTimestampText(s.lastCheckedAt).value_or("Unknown")});
    // The third value sets isError, which marks the row as an error; the other rows leave it
    // false.
    if (s.lastErrorDescription)
        card.details.push_back({"Last error", *s.lastErrorDescription, true});
    for (const auto& extension : s.extensionStates)
        card.extensions.push_back({extension.name, extension.statusDescription, extension.isEnabled});
    card.showsProgress = s.isRunning;
    // This is only the flag the card reads; nothing here stops an action from being started.
    card.canRunLongActions = !s.isRunning;
    return card;
}

TessellariumRecoveryLabCardPresentation
TessellariumRecoveryLabCardPresentation::make(const TessellariumRecoveryLabLiveState& s)
{
    TessellariumRecoveryLabCardPresentation card;
    // Generations count from 1, so 0 or a negative value shows "None" and 3 shows "3". The
    // Prepared and Dry Run tones below use the same limit, which keeps text and colour in step.
    const auto generation = [](std::int64_t value) { return value >= 1 ? std::to_string(value) : "None"; };
    card.dials = {
        {"Lab", s.isRunning ? "Run" : "Idle", s.isRunning ? LabTone::blue : LabTone::muted},
        {"Active Seed", s.activeSeedExists ? "Yes" : "No", labYesNoTone(s.activeSeedExists)},
        {"Archives", std::to_string(s.archiveCount), s.archiveCount >= 1 ? LabTone::green : LabTone::muted},
        {"Consensus", s.activeConsensusKept ? "Kept" : "None",
         s.activeConsensusKept ? LabTone::green : LabTone::muted},
        {"Prepared", generation(s.lastPreparedRecoveryGeneration),
         s.lastPreparedRecoveryGeneration >= 1 ? LabTone::blue : LabTone::muted},
        {"Dry Run", generation(s.lastSeedDryRunGeneration),
         s.lastSeedDryRunGeneration >= 1 ? LabTone::green : LabTone::muted},
    };
    // These four rows are always present, with a sentence in place of a missing path. The two
    // optional rows below bring the list to at most kMostDetailRows, so another row means raising
    // that constant.
    card.details = {
        {"Status", s.statusDescription},
        {"Latest archive", s.latestArchivePath.value_or("No archive yet")},
        // Where the archive keeps its seed copy; never the seed.
        {"Archived seed copy", s.latestArchivedSeedPath.value_or("No archived seed copy yet")},
        {"Prepared test root", s.preparedDataRootPath.value_or("No prepared test data yet")},
    };
    // A launch that found a setup change a stop had interrupted says whether it finished it or rolled it
    // back; the row stays for the rest of that launch.
    if (s.interruptedChangeOutcome)
        card.details.push_back({"Interrupted change", *s.interruptedChangeOutcome});
    // Added last, so an error stays the bottom row whether or not the interrupted change is shown.
    if (s.lastErrorDescription)
        card.details.push_back({"Last error", *s.lastErrorDescription, true});
    card.showsProgress = s.isRunning;
    const bool idle = !s.isRunning;
    // With no archives and the lab idle, only the first two actions are enabled; with one archive
    // all seven are; while the lab runs none is.
    const bool withArchive = idle && s.archiveCount > 0;
    // The order must match the Action enum, whose values are the positions in this list:
    // recoverFromSeed is 4, the fifth entry. The last value marks a prominent button and is false
    // where left out.
    card.actions = {
        {"Prepare Test Backup + Zira Data", "shippingbox.and.arrow.backward.fill", idle, true},
        {"Archive Local State + Start Fresh", "archivebox.fill", idle},
        {"Load Archived Recovery Anchors", "link.badge.plus", withArchive},
        {"Run Seed Recovery Dry Run", "key.horizontal.fill", withArchive},
        {"Recover From Seed", "key.radiowaves.forward.fill", withArchive, true},
        {"Restore Latest Archive", "arrow.uturn.backward.circle.fill", withArchive},
        {"Show Recovery Archives", "folder.fill", withArchive},
    };
    return card;
}

TessellariumDiagnosticsLogEntry
TessellariumRecoveryLabCardPresentation::failureLogEntry(Action action, const std::string& description)
{
    // Indexed by Action, so a new action needs its prefix at the same position.
    // loadArchivedAnchors is 2 and gives "Import archived anchors failed: ".
    static constexpr const char* prefixes[] = {"Prepare test data failed: ",
                                               "Archive/start fresh failed: ",
                                               "Import archived anchors failed: ",
                                               "Seed dry run from archive failed: ",
                                               "Funded seed recovery restore failed: ",
                                               "Restore latest archive failed: ",
                                               "Open archives failed: "};
    // The action must be one of the seven real ones; actionCount is 7, one past the last prefix.
    return {"Recovery Lab", "error", prefixes[action] + description};
}

} // namespace tess
