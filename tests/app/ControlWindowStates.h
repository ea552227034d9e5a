#pragma once

#include "tests/app/AppShellFixture.h"

#include "app/presentation/TessellariumControlWindowPresentation.h"
#include "app/setup/TessellariumGuidedSetupStore.h"
#include "engine/controller/BackupEngineController.h"
#include "platform/TimeSource.h"
#include "tests/support/BackupEngineControllerTestAccess.h"

#include <algorithm>
#include <filesystem>
#include <functional>
#include <vector>

namespace tess::test {

// The control window's main states, each arranged over the one before: first start, the protection
// editor, a backup under way, up to date, the cost details, a daemon that needs attention and the
// actions' Advanced disclosure with the backup level card.
struct ControlWindowState {
    const char* name;
    std::function<void()> arrange;
};

inline std::vector<ControlWindowState> controlWindowStates(AppShellHarness& shell,
                                                           BackupEngineController* engine,
                                                           const std::filesystem::path& photos)
{
    auto& store = TessellariumConsumerWindowStateStore::shared();
    return {
        {"first-start", [] {}},
        {"protection-editor",
         [&shell, engine, photos, &store] {
             shell.guidedSetup->isComplete.set(true);
             engine->addSourceFoldersInEditor({photos});
             engine->updateSourceFolders();
             engine->addCustomExclusions({photos / "cache"});
             engine->addExcludedFileExtensions({"tmp"});
             store.isLowerIslandExpanded.set(true);
             store.selectSection(TessellariumConsumerExpansion::sources);
             store.areSourceExclusionsExpanded.set(true);
         }},
        {"backing-up",
         [&shell, engine, &store] {
             store.selectSection(TessellariumConsumerExpansion::actions);
             // A daemon that answers, has credits and has just sent data to its hosts.
             shell.renterd->updateLiveState([](RenterdLiveState& s) {
                 s.isProcessRunning = s.isApiResponsive = s.isConsensusSynced = true;
                 s.walletConfirmedBalanceHastings = "1000000000000000000000000";
                 s.lastNetworkHostUploadActivityAt = tess::now();
             });
             BackupEngineControllerTestAccess::changeLiveState(*engine, [](BackupEngineLiveState& s) {
                 s.isRunningBackup = true;
                 s.isInQueuedPayloadBuildStep = true;
                 s.currentFlowQueuedPayloadBytesUsed = 10'000'000;
                 s.currentFlowUploadedPayloadBytesUsed = 8'000'000;
             });
         }},
        {"up-to-date",
         [&shell, engine, &store] {
             toggleLowerIsland(store);
             // A daemon ready for the next backup: enough hosts under contract and its upload accounts
             // ready, so the headline is the backup's state and not the storage's preparation.
             shell.renterd->updateLiveState([](RenterdLiveState& s) {
                 s.isUploadPackingEnabled = true;
                 s.goodContractCount = std::max<std::int64_t>(s.requiredUploadShardCount, 1);
                 s.isUploadWorkerAccountReadinessKnown = true;
                 s.uploadWorkerAccountTotalCount = s.uploadWorkerAccountReadyCount =
                     std::max<std::int64_t>(s.uploadWorkerAccountRequiredReadyCount, 1);
             });
             BackupEngineControllerTestAccess::changeLiveState(*engine, [](BackupEngineLiveState& s) {
                 s.isRunningBackup = false;
                 s.isInQueuedPayloadBuildStep = false;
                 s.currentFlowQueuedPayloadBytesUsed = s.currentFlowUploadedPayloadBytesUsed = 0;
                 s.latestManifestKey = "manifest-1";
                 s.manifestCount = 1;
                 s.lastBackupFinishedAt = tess::now();
                 s.latestManifestLogicalBytesUsed = 1'250'000'000;
             });
             BackupEngineControllerTestAccess::publishConfirmedProtectionAtBySourcePath(
                 *engine, {{engine->sourceFolders().get().front().path, tess::now()}});
         }},
        {"cost-details", [&store] { store.isCostDetailsPresented.set(true); }},
        {"needs-attention",
         [&shell, &store] {
             store.isCostDetailsPresented.set(false);
             // The actions open on what needs doing.
             toggleLowerIsland(store);
             store.selectSection(TessellariumConsumerExpansion::actions);
             shell.renterd->updateLiveState([](RenterdLiveState& s) {
                 s.isProcessRunning = s.isApiResponsive = s.isConsensusSynced = false;
                 s.lastErrorDescription = "The storage daemon stopped unexpectedly.";
             });
         }},
        {"backup-level",
         [&shell, &store] {
             // The daemon answers again; the actions' Advanced disclosure shows the backup level card.
             shell.renterd->updateLiveState([](RenterdLiveState& s) {
                 s.isProcessRunning = s.isApiResponsive = s.isConsensusSynced = true;
                 s.lastErrorDescription.reset();
             });
             store.areAdvancedActionsExpanded.set(true);
         }},
    };
}

// Guided setup's steps after the start, the seed entry of a recovery and a recovery going on in the
// background, each arranged over the one before and undone by the last; for the screenshots.
inline std::vector<ControlWindowState> guidedSetupStates(AppShellHarness& shell)
{
    auto& store = TessellariumConsumerWindowStateStore::shared();
    using Step = TessellariumGuidedSetupStep;
    return {
        {"setup-computer-access",
         [&shell] {
             shell.guidedSetup->chooseStart(TessellariumGuidedSetupStore::StartChoice::newTessellarium);
             shell.guidedSetup->setCurrentStep(Step::macAccess);
         }},
        {"setup-protection", [&shell] { shell.guidedSetup->setCurrentStep(Step::protection); }},
        {"setup-recovery-words", [&shell] { shell.guidedSetup->setCurrentStep(Step::recovery); }},
        {"seed-entry",
         [&shell, &store] {
             shell.guidedSetup->chooseStart(TessellariumGuidedSetupStore::StartChoice::recoverExisting);
             store.isSeedRecoveryPanelPresented.set(true);
             store.isRecoverySeedEntryPresented.set(true);
         }},
        {"recovery-progress",
         [&shell, &store] {
             store.isRecoverySeedEntryPresented.set(false);
             shell.guidedSetup->isSeedRecoverySubmitted.set(true);
         }},
        {"setup-done",
         [&shell, &store] {
             shell.guidedSetup->isSeedRecoverySubmitted.set(false);
             store.isSeedRecoveryPanelPresented.set(false);
             shell.guidedSetup->chooseStart(TessellariumGuidedSetupStore::StartChoice::reuseCurrent);
             shell.guidedSetup->setCurrentStep(Step::start);
         }},
    };
}

// Guided setup's states, then the control window's main states, its protected items and, by
// `showRestoreBrowser`, the restore browser: every state a walk over the whole window looks at.
inline std::vector<ControlWindowState> everyControlWindowState(AppShellHarness& shell,
                                                               BackupEngineController* engine,
                                                               const std::filesystem::path& photos,
                                                               std::function<void()> showRestoreBrowser)
{
    auto states = guidedSetupStates(shell);
    for (auto& state : controlWindowStates(shell, engine, photos))
        states.push_back(state);
    auto& store = TessellariumConsumerWindowStateStore::shared();
    states.push_back({"protected items", [&store] {
                          store.isLowerIslandExpanded.set(true);
                          store.selectSection(TessellariumConsumerExpansion::sources);
                      }});
    states.push_back({"restore browser", std::move(showRestoreBrowser)});
    return states;
}

// Arranges the states one after the other and lets the window settle on each (the refresh it asks for,
// a second of the virtual clock and the refresh that brings) before `look` sees it, under its name.
inline void lookAtEachState(const std::vector<ControlWindowState>& states, const VirtualClock::Install& clock,
                            const std::function<void(const ControlWindowState&)>& look)
{
    for (const auto& state : states) {
        SCOPED_TRACE(state.name);
        state.arrange();
        drainEventLoop();
        clock->advance(std::chrono::seconds(1));
        drainEventLoop();
        look(state);
    }
}

} // namespace tess::test
