// The Recovery Lab's hand controls: each one call of the lab, with what only that control passes.

#include "recovery-lab/TessellariumRecoveryLabActions.h"

#include "recovery-lab/TessellariumRecoveryLabController.h"

namespace tess {

namespace {

// Free coroutines, not coroutine lambdas: a lambda's captures would die with the lambda, before its
// task ends.
QCoro::Task<void> prepareTestData(TessellariumRecoveryLabController& lab, std::stop_token token)
{
    (void)co_await lab.prepareRecoveryLabTestData(token);
}

QCoro::Task<void> archiveAndStartFresh(TessellariumRecoveryLabController& lab, std::stop_token token)
{
    // A hand request: no baseline archive kept and no Fresh Installation authorization.
    TessellariumRecoveryLabArchiveOptions options;
    options.retainExactBaselineArchive = false;
    options.isHandRequest = true;
    (void)co_await lab.archiveLocalStateAndReset(
        TessellariumRecoveryLabResetMode::startFresh,
        TessellariumRecoveryLabController::kArchiveCurrentSeedConfirmation, token, false, options);
}

QCoro::Task<void> seedDryRun(TessellariumRecoveryLabController& lab, std::stop_token token)
{
    (void)co_await lab.runSeedRecoveryDryRunFromArchive(token);
}

QCoro::Task<void> recoverFromArchivedSeed(TessellariumRecoveryLabController& lab, std::stop_token token)
{
    // No generation asked for: the newest confirmed one.
    (void)co_await lab.restoreFundedSeedFromArchive(std::nullopt, token);
}

QCoro::Task<void> restoreLatest(TessellariumRecoveryLabController& lab, std::stop_token token)
{
    // No archive named (the lab picks it) and no Fresh Installation guard values.
    (void)co_await lab.restoreSavedSetup(std::nullopt, std::nullopt, std::nullopt, token);
}

} // namespace

TessellariumRecoveryLabActions makeRecoveryLabActions(TessellariumRecoveryLabController& lab)
{
    TessellariumRecoveryLabActions actions;
    actions.liveState = &lab.liveState;
    actions.refreshSeedAndSavedSetups = [&lab] { lab.refreshSeedAndSavedSetups(); };
    actions.prepareTestData = [&lab](std::stop_token token) { return prepareTestData(lab, token); };
    actions.archiveLocalStateAndStartFresh = [&lab](std::stop_token token) {
        return archiveAndStartFresh(lab, token);
    };
    actions.importArchivedRecoveryAnchors = [&lab] { (void)lab.importArchivedRecoveryAnchors(); };
    actions.runSeedRecoveryDryRun = [&lab](std::stop_token token) { return seedDryRun(lab, token); };
    actions.recoverFundedSeedFromArchive = [&lab](std::stop_token token) {
        return recoverFromArchivedSeed(lab, token);
    };
    actions.restoreLatestSavedSetup = [&lab](std::stop_token token) { return restoreLatest(lab, token); };
    actions.archivesDirectory = [&lab] { return lab.archivesFolder(); };
    return actions;
}

} // namespace tess
