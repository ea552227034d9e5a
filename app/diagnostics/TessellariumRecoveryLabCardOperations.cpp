#include "app/diagnostics/TessellariumRecoveryLabCardOperations.h"

#include <stdexcept>

namespace tess {

namespace {

class RecoveryLabControllerCardOperations final : public TessellariumRecoveryLabCardOperations {
public:
    explicit RecoveryLabControllerCardOperations(TessellariumRecoveryLabController& lab) : lab_(lab) {}

    const Published<TessellariumRecoveryLabLiveState>& liveState() const override { return lab_.liveState; }
    void refreshSeedAndSavedSetups() override { lab_.refreshSeedAndSavedSetups(); }

    QCoro::Task<void> prepareTestData(std::stop_token token) override
    {
        co_await lab_.prepareRecoveryLabTestData(token);
    }

    QCoro::Task<void> archiveLocalStateAndStartFresh(std::stop_token token) override
    {
        // The confirmation is this action's own: no other control passes it.
        co_await lab_.archiveLocalStateAndReset(
            TessellariumRecoveryLabResetMode::startFresh,
            TessellariumRecoveryLabController::kArchiveCurrentSeedConfirmation, token);
    }

    void importArchivedRecoveryAnchors() override { (void)lab_.importArchivedRecoveryAnchors(); }

    QCoro::Task<void> runSeedRecoveryDryRun(std::stop_token token) override
    {
        co_await lab_.runSeedRecoveryDryRunFromArchive(token);
    }

    QCoro::Task<void> recoverFundedSeedFromArchive(std::stop_token token) override
    {
        co_await lab_.restoreFundedSeedFromArchive(std::nullopt, token);
    }

    QCoro::Task<void> restoreLatestSavedSetup(std::stop_token token) override
    {
        // No archive named: the lab picks it; no Fresh Installation guard values.
        co_await lab_.restoreSavedSetup(std::nullopt, std::nullopt, std::nullopt, token);
    }

    std::filesystem::path archivesDirectory() override
    {
        // The controller keeps its archives folder to itself; every saved setup is a folder inside it,
        // so the newest one's parent is that folder.
        const auto latest = lab_.latestArchivePath();
        if (!latest)
            throw std::runtime_error("No Recovery Lab archive exists yet.");
        return std::filesystem::path(*latest).parent_path();
    }

private:
    TessellariumRecoveryLabController& lab_;
};

} // namespace

std::unique_ptr<TessellariumRecoveryLabCardOperations>
makeRecoveryLabCardOperations(TessellariumRecoveryLabController& lab)
{
    return std::make_unique<RecoveryLabControllerCardOperations>(lab);
}

} // namespace tess
