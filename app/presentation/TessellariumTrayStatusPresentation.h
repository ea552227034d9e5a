#pragma once

#include "app/presentation/TessellariumSourceProtectionPresentation.h"
#include "common-documents/TessellariumCommonDocumentsBackupController.h"
#include "core/TessellariumOperationGate.h"
#include "recovery-lab/TessellariumRecoveryLabController.h"
#include "renterd/internet/TessellariumInternetUsageService.h"
#include "renterd/livestate/RenterdLiveState.h"
#include "warp/model/TessellariumWarpRuntimeState.h"

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace tess {

struct BackupEngineLiveState;

struct TessellariumTrayStatusPresentation {
    // How long after a restore finished the status says "Restore complete".
    static constexpr std::chrono::seconds kRestoreCompleteShownFor{2};
    enum class State { setupNeeded, healthy, backingUp, restoring, optimizing, warning, majorFault };
    // Which problem or event the state is about.
    enum class Condition {
        general,
        restoreComplete,
        backupIssue,
        commonDocumentsIssue,
        warpIssue,
        ziz3OreveOffline,
        ziz3OreveIssue
    };
    enum class ColorRole { green, partialGreen, yellow, red };
    enum class Shape { fullBall, halfBall };

    struct IconLayerPresentation {
        enum class Role { protectionHealth, ziz3OreveActivity, networkPermission };
        enum class LayerState {
            healthy,
            warning,
            majorFault,
            active,
            idle,
            allowedUnmeteredAssumed,
            allowed,
            blockedMetered,
            paused
        };
        enum class ColorRole { green, partialGreen, yellow, red, teal, gray };
        Role role = Role::protectionHealth;
        LayerState state = LayerState::healthy;
        ColorRole colorRole = ColorRole::green;
        double fillFraction = 1;
        bool isActive = false;
        std::string meaning;
        bool operator==(const IconLayerPresentation&) const = default;
    };

    State state = State::setupNeeded;
    Condition condition = Condition::general;
    std::string title;
    std::string detail;
    ColorRole colorRole = ColorRole::red;
    Shape shape = Shape::fullBall;
    bool isOperationInProgress = false;
    bool isAutonomousBackupPaused = false;

    // What the status is built from: value snapshots of the published states, and the time as the
    // caller sees it.
    struct Inputs {
        const BackupEngineLiveState& backupEngineLiveState;
        // The engine keeps its pending snapshot beside its record.
        bool pendingSnapshotExists = false;
        // The engine's saved source folders; the Common Documents source is not counted.
        std::size_t sourceFolderCount = 0;
        const TessellariumCommonDocumentsBackupLiveState& commonDocumentsLiveState;
        std::optional<TessellariumSourceProtectionPresentation> sourceProtection = std::nullopt;
        const RenterdLiveState& renterdLiveState;
        const TessellariumInternetUsageState& internetUsageState;
        const TessellariumWarpRuntimeState& warpRuntimeState;
        const TessellariumOperationGateState& operationGateState;
        // None when there is no Recovery Lab.
        const TessellariumRecoveryLabLiveState* recoveryLabLiveState = nullptr;
        bool isSeedRecoverySubmitted = false;
        // 0 once guided setup is complete, else its step counted from 1 and capped at 5.
        int setupStepNumber = 0;
        bool isZiz3OrevePreparationVisible = false;
        bool isGuidedSetupComplete = false;
        std::chrono::system_clock::time_point now = {};
    };

    // The first rule that applies: issues (only while nothing runs), operations, setup and recovery,
    // then health.
    static TessellariumTrayStatusPresentation make(const Inputs& inputs);
    // The status that the protection age alone calls for; none without a presentation or while every
    // item is current.
    static std::optional<TessellariumTrayStatusPresentation>
    sourceProtectionStatus(const std::optional<TessellariumSourceProtectionPresentation>& sourceProtection);
    TessellariumTrayStatusPresentation markingAutonomousBackupPaused(bool flag) const;

    static std::string protectionHealthMeaning(const TessellariumSourceProtectionPresentation& protection);
    static IconLayerPresentation
    ziz3OreveActivityLayer(const RenterdLiveState& renterd, const TessellariumInternetUsageState& internet,
                           const TessellariumTrayStatusPresentation& presentation);
    static IconLayerPresentation networkPermissionLayer(const TessellariumInternetUsageState& internet);
    static std::vector<IconLayerPresentation>
    applyMajorFaultLayer(std::vector<IconLayerPresentation> layers,
                         const TessellariumTrayStatusPresentation& presentation);

    bool operator==(const TessellariumTrayStatusPresentation&) const = default;
};

struct BackupEngineWorkflowPresentation;

struct TessellariumConsumerActivityPresentation {
    enum class Kind {
        setupNeeded,
        idleHealthy,
        scan,
        package,
        ziz3OreveWait,
        finalize,
        restore,
        commonDocumentsBackup,
        commonDocumentsRestore,
        seedRecovery,
        warp,
        warpRestore,
        maintenance,
        paused,
        warning,
        majorFault
    };
    enum class PulseStyle { none, steady, active, attention };

    Kind kind = Kind::idleHealthy;
    std::string title;
    std::string detail;
    TessellariumTrayStatusPresentation::ColorRole colorRole =
        TessellariumTrayStatusPresentation::ColorRole::yellow;
    bool isActive = false;
    bool isBlocking = false;
    std::optional<double> progressFraction;
    std::optional<std::string> progressText;
    std::string iconName;
    PulseStyle pulseStyle = PulseStyle::none;

    // What the full builder reads, as value snapshots of the published states.
    struct Inputs {
        const BackupEngineLiveState& engine;
        bool pendingSnapshotExists = false;
        const RenterdLiveState& renterd;
        const TessellariumOperationGateState& gate;
        std::size_t protectedSourceCount = 0;
        const TessellariumTrayStatusPresentation& tray;
        const BackupEngineWorkflowPresentation& workflow;
        bool isRecoveryLabRunning = false;
        bool isSeedRecoverySubmitted = false;
        std::optional<int> setupStepNumber;
        // None reads as a Zira that does nothing.
        const TessellariumWarpRuntimeState* warp = nullptr;
        // None reads as Common Documents doing nothing.
        const TessellariumCommonDocumentsBackupLiveState* commonDocuments = nullptr;
    };

    // Least form used by the tray: the tray's own texts, active while an operation runs.
    static TessellariumConsumerActivityPresentation make(const TessellariumTrayStatusPresentation& tray);
    // What the system is doing now, for the control window.
    static TessellariumConsumerActivityPresentation make(const Inputs& inputs);
    // "Status: " + title, and " · " + progress text when there is one.
    std::string statusLine() const;
    bool operator==(const TessellariumConsumerActivityPresentation&) const = default;
};

// RGB components out of 255 (alpha 1) of a colour role.
struct TessellariumTrayColor {
    double red = 0, green = 0, blue = 0;
    bool operator==(const TessellariumTrayColor&) const = default;
};
TessellariumTrayColor trayColor(TessellariumTrayStatusPresentation::IconLayerPresentation::ColorRole role);
TessellariumTrayColor trayColor(TessellariumTrayStatusPresentation::ColorRole role, bool darkAppearance);

} // namespace tess
