// The Recovery Lab's hand actions: the few setup changes an engineer starts from a window, each one call
// with the confirmation that only this action passes, ending with the outcome text the window shows.

#include "core/BackupEngineError.h"
#include "engine/restore/BackupEngineSharedUtilities.h"
#include "recovery-lab/TessellariumRecoveryLabActions.h"
#include "recovery-lab/TessellariumRecoveryLabController.h"
#include "recovery-lab/TessellariumRecoveryLabSeedFingerprint.h"

#include <string>
#include <vector>

namespace tess {

namespace {

constexpr const char* kHumanTestStage = "Recovery Lab human recovery test";

// The number decides the ending: 1 gives "1 snapshot", while 0 and 5 give "0 snapshots" and "5
// snapshots".
std::string snapshotsText(std::int64_t count)
{
    return std::to_string(count) + (count == 1 ? " snapshot" : " snapshots");
}

} // namespace

QCoro::Task<std::string> TessellariumRecoveryLabController::archiveSetupAndStartFresh(std::stop_token token)
{
    auto archiving = archiveLocalStateAndReset(TessellariumRecoveryLabResetMode::startFresh,
                                               kArchiveCurrentSeedConfirmation, token);
    // A failure or stop that reaches this await as an exception leaves the coroutine here, so the
    // success text below is built only from a manifest that was returned.
    const auto manifest = co_await std::move(archiving);
    co_return "This setup was saved at " + manifest.archivePath +
        " and a fresh setup begins: no snapshot, no setting and no seed of the old one stay active.";
}

QCoro::Task<std::string> TessellariumRecoveryLabController::resetSetupKeepingSeed(std::stop_token token)
{
    auto resetting = resetLocalStateKeepingSeed(kResetKeepingSeedConfirmation, token);
    co_await std::move(resetting);
    // The path is read from the live state once the reset has ended, because the awaited result is
    // not used here. It is optional: without one the text reads "saved at its archive" rather than
    // failing after a completed reset.
    const auto saved = liveState.get().latestArchivePath;
    co_return "This setup was saved at " + saved.value_or(std::string("its archive")) +
        " and cleared; its seed stays active and waits for the recovery from it.";
}

QCoro::Task<std::string> TessellariumRecoveryLabController::restoreLatestSavedSetup(std::stop_token token)
{
    // No archive is named, so the choice is left to restoreSavedSetup; the outcome then reports
    // the path it returned. runHumanRecoveryTest passes a path instead.
    auto restoring = restoreSavedSetup(std::nullopt, std::nullopt, std::nullopt, token);
    const auto restored = co_await std::move(restoring);
    co_return "The saved setup from " + restored.archivePath +
        " is active again; the setup it replaced was saved first.";
}

// Measures the setup, archives it, restores that archive and measures again. An exception from
// either await skips the comparison, the status and the log entry below.
QCoro::Task<std::string> TessellariumRecoveryLabController::runHumanRecoveryTest(std::stop_token token)
{
    // This reference to a member is used again after both awaits, so the controller must outlive
    // the task.
    auto& s = archiveServices_;
    // All three readers are checked before anything changes, since each is needed both before the
    // archive and after the restore.
    if (!s.readActiveSeed || !s.backupManifestCount || !s.captureRestorableSettings)
        throw BackupEngineError::stageFailed(kHumanTestStage, "The human recovery test is not available.");
    // What the setup holds before it goes, so that the one that comes back can be compared with it.
    const auto seed = s.readActiveSeed();
    if (!seed || seed->empty())
        throw BackupEngineError::stageFailed(kHumanTestStage,
                                             "No active seed exists, so there is no setup to recover.");
    const auto fingerprint = recoveryLabSeedFingerprint(*seed);
    const auto snapshots = s.backupManifestCount();
    const auto settings = s.captureRestorableSettings();

    auto archiving = archiveLocalStateAndReset(TessellariumRecoveryLabResetMode::startFresh,
                                               kArchiveCurrentSeedConfirmation, token);
    const auto saved = co_await std::move(archiving);
    // The path comes from the manifest just returned, so the test asks for the very setup it
    // measured.
    auto restoring = restoreSavedSetup(saved.archivePath, std::nullopt, std::nullopt, token);
    (void)co_await std::move(restoring);

    // Differences are collected rather than thrown one by one. With another seed and 3 snapshots
    // where there were 5, the list reads "the active seed is another; it holds 3 snapshots instead
    // of 5".
    std::vector<std::string> differences;
    const auto seedAfter = s.readActiveSeed();
    // A seed that is missing after the restore counts as a different one, and is tested first so
    // that an empty optional is never dereferenced.
    if (!seedAfter || recoveryLabSeedFingerprint(*seedAfter) != fingerprint)
        differences.emplace_back("the active seed is another");
    if (const auto after = s.backupManifestCount(); after != snapshots)
        differences.push_back("it holds " + snapshotsText(after) + " instead of " +
                              std::to_string(snapshots));
    if (s.captureRestorableSettings() != settings)
        differences.emplace_back("its settings differ");
    if (!differences.empty()) {
        std::string list;
        for (const auto& difference : differences)
            list += (list.empty() ? "" : "; ") + difference;
        // The error is built first and thrown last, so that its text reaches the live state and
        // the activity log before the coroutine ends.
        const auto error = BackupEngineError::stageFailed(
            kHumanTestStage, "The setup that came back differs from the one saved: " + list +
                                 ". The saved setup stays at " + saved.archivePath + ".");
        const auto text = engineErrorText(std::make_exception_ptr(error));
        // This is a local copy; the new error text takes effect only through the set below, with
        // the other fields kept as they were read.
        auto state = liveState.get();
        state.lastErrorDescription = text;
        liveState.set(std::move(state));
        setStatusDescription("The human recovery test failed.");
        environment_.appendActivityLogEntry(kLogSource, "error", text);
        throw error;
    }
    // The count taken at the start can be quoted here, because reaching this line means the count
    // afterwards was equal.
    std::string outcome = "The human recovery test passed: this setup was saved at " + saved.archivePath +
                          ", a fresh setup began, and the saved setup came back with its " +
                          snapshotsText(snapshots) + ", its settings and its seed.";
    setStatusDescription("The human recovery test passed.");
    environment_.appendActivityLogEntry(kLogSource, "action", outcome);
    co_return outcome;
}

// The actions hold a reference to the controller, which must outlive them and the tasks they
// start. The lambdas are plain functions that forward the call, so a running task does not depend
// on the lambda that started it.
TessellariumRecoveryLabActions makeRecoveryLabActions(TessellariumRecoveryLabController& lab)
{
    TessellariumRecoveryLabActions actions;
    actions.archiveSetupAndStartFresh = [&lab](std::stop_token token) {
        return lab.archiveSetupAndStartFresh(token);
    };
    actions.resetSetupKeepingSeed = [&lab](std::stop_token token) {
        return lab.resetSetupKeepingSeed(token);
    };
    actions.restoreLatestSavedSetup = [&lab](std::stop_token token) {
        return lab.restoreLatestSavedSetup(token);
    };
    actions.runHumanRecoveryTest = [&lab](std::stop_token token) { return lab.runHumanRecoveryTest(token); };
    return actions;
}

} // namespace tess
