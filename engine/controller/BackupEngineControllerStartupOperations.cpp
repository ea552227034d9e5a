// The controller's start-up and cache parts, wired to the engine state they read and change.

#include "core/TessellariumActivityLogStore.h"
#include "core/TessellariumOperationGate.h"
#include "core/TessellariumOwnerMutationFreezeGate.h"
#include "engine/controller/BackupEngineController.h"

namespace tess {

BackupEngineStorageMutationReadiness::Needs BackupEngineController::storageMutationReadinessNeeds()
{
    return {
        .startupEnvironment = [this]() -> BackupEngineStartupEnvironment& { return *startupEnvironment_; },
        .isOwnerFreezeActive = [this] { return freezeGate_.isActive(); },
        .log = [this](const std::string& message) { log(message); },
        .recordAutomaticFailure =
            [this](const std::string& message) { recordOperationFailure(message, true); },
    };
}

BackupEngineObjectPresence::Needs BackupEngineController::objectPresenceNeeds()
{
    return {
        .startupEnvironment = [this]() -> BackupEngineStartupEnvironment& { return *startupEnvironment_; },
        .refreshLiveStateGuarded =
            [this](std::stop_token token) { return refreshRenterdLiveStateGuarded(token); },
    };
}

BackupEngineIdleDatabaseMaintenance::Needs BackupEngineController::idleDatabaseMaintenanceNeeds()
{
    return {
        .isOperationGateIdle =
            [this] {
                return runsEnvironment_->operationGate().state().activeKind ==
                       TessellariumOperationKind::idle;
            },
        .daemonFigures = [this] { return startupEnvironment_->daemonFigures(); },
        .runDatabaseMaintenance = [this] { return runsEnvironment_->runIdleZiz3OreveDatabaseMaintenance(); },
        .log = [this](const std::string& message) { log(message); },
        .logError =
            [](const std::string& message) {
                TessellariumActivityLogStore::shared().append(
                    kLogSource, TessellariumActivityLogEntryKind::error, message);
            },
    };
}

} // namespace tess
