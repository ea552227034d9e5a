#pragma once

#include "recovery-lab/TessellariumRecoveryLabController.h"

#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tess::test {

// A Recovery Lab over `home`/Tessellarium with no active seed, whose log lines ("source/kind: message")
// go into `logLines`.
inline std::unique_ptr<TessellariumRecoveryLabController>
makeSeedlessRecoveryLab(TessellariumSettingsProviding& settings, const std::filesystem::path& home,
                        std::vector<std::string>& logLines)
{
    TessellariumRecoveryLabEnvironment environment;
    environment.programFolder = [home] {
        return std::optional<std::filesystem::path>(home / "Tessellarium");
    };
    environment.readActiveWalletSeedPhrase = [] { return std::optional<std::string>(); };
    environment.appendActivityLogEntry = [&logLines](const std::string& source, const std::string& kind,
                                                     const std::string& message) {
        logLines.push_back(source + "/" + kind + ": " + message);
    };
    return std::make_unique<TessellariumRecoveryLabController>(settings, std::move(environment));
}

// A recovery from entered words over the lab `lab` answers (whichever lab the test holds when a step
// runs), with its own archive, journal release and rollback, as the composition installs them; whether
// this computer waits for a recovery is asked of `needsRecovery` and cleared by `clearNeedsRecovery`.
// The steps of the recovery itself are the test's.
inline TessellariumRecoveryLabSeedRecoveryServices
recoveryOverTheLab(std::function<TessellariumRecoveryLabController&()> lab,
                   std::function<bool()> needsRecovery, std::function<void()> clearNeedsRecovery)
{
    TessellariumRecoveryLabSeedRecoveryServices r;
    r.freshInstallationOwnsState = [] { return false; };
    r.beginUserInitiatedTransfer = []() -> QCoro::Task<std::optional<std::string>> {
        co_return std::nullopt;
    };
    r.endUserInitiatedTransfer = [](const std::optional<std::string>&) {};
    r.needsSeedRecoveryAfterLocalReset = std::move(needsRecovery);
    r.clearNeedsSeedRecoveryAfterLocalReset = std::move(clearNeedsRecovery);
    r.archiveLocalStateAndReset = [lab](std::stop_token token) -> QCoro::Task<void> {
        (void)co_await lab().archiveLocalStateAndReset(
            TessellariumRecoveryLabResetMode::startFresh,
            TessellariumRecoveryLabController::kArchiveCurrentSeedConfirmation, token, true);
    };
    r.releaseArchiveJournal = [lab] { lab().releaseSetupArchiveJournal(); };
    r.rollBackArchiveJournal =
        [lab](std::exception_ptr cause) -> QCoro::Task<TessellariumRecoveryLabRollbackOutcome> {
        co_return co_await lab().rollBackHeldSetupArchive(std::move(cause));
    };
    r.ensureNoOtherCoreOperationIsActive = [](const std::string&, bool) {};
    r.beginSeedRecovery = [](std::string) { return TessellariumOperationKind::seedRecovery; };
    r.finishOperation = [](TessellariumOperationKind) {};
    return r;
}

} // namespace tess::test
