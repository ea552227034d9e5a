#include "app/presentation/TessellariumTrayStatusPresentation.h"

#include "engine/controller/BackupEngineLiveState.h"
#include "engine/startup/BackupEngineMessageClassification.h"
#include "platform/TimeSource.h"
#include "platform/base/AsciiText.h"

#include <algorithm>
#include <cstdio>

namespace tess {

using Layer = TessellariumTrayStatusPresentation::IconLayerPresentation;

TessellariumSourceProtectionPresentation TessellariumSourceProtectionPresentation::make(
    const std::vector<std::string>& sourcePaths,
    const std::map<std::string, std::chrono::system_clock::time_point>& confirmedAt,
    bool commonDocumentsEnabled, std::chrono::system_clock::time_point)
{
    TessellariumSourceProtectionPresentation presentation;
    if (sourcePaths.empty() && !commonDocumentsEnabled)
        return presentation;
    presentation.state = State::current;
    for (const auto& path : sourcePaths)
        if (!confirmedAt.contains(path)) {
            presentation.state = State::neverProtected;
            presentation.weakestSourceName = std::filesystem::path(path).filename().string();
            break;
        }
    return presentation;
}

namespace {

// A stored failure that still stands: not a readiness block whose cause has cleared, not the pause's
// own, and not a wait for a recovery checkpoint's confirmation.
bool hasBackupIssue(const BackupEngineLiveState& engine, const RenterdLiveState& renterd,
                    const TessellariumInternetUsageState& internet)
{
    if (!engine.lastErrorDescription || engine.isRunningBackup)
        return false;
    const auto text = trimmedWhitespaceAndNewlines(*engine.lastErrorDescription);
    if (text.empty() || isRecoveryConfirmationWaitMessage(text) ||
        isResolvedReadinessBlockMessage(text, engine.isEnginePaused, !internet.blocksAutomaticTransfers(),
                                        renterd.isUploadReady()))
        return false;
    return !(engine.isEnginePaused && engine.lastErrorCondition == BackupEngineErrorCondition::enginePaused);
}

} // namespace

TessellariumTrayStatusPresentation TessellariumTrayStatusPresentation::make(
    const BackupEngineLiveState& engine, std::size_t sourceFolderCount, const RenterdLiveState& renterd,
    const TessellariumInternetUsageState& internet, const TessellariumOperationGateState& gate,
    std::optional<int> setupStepNumber)
{
    TessellariumTrayStatusPresentation presentation;
    presentation.isAutonomousBackupPaused = engine.isEnginePaused;
    presentation.isOperationInProgress = gate.activeKind != TessellariumOperationKind::idle;
    if (setupStepNumber) {
        presentation.state = State::setupNeeded;
        presentation.title = "Setup needed";
        presentation.detail = "Finish setting up Tessellarium.";
        presentation.colorRole = ColorRole::red;
        presentation.shape = Shape::halfBall;
    } else if (renterd.lastErrorDescription && !renterd.isProcessRunning) {
        presentation.state = State::majorFault;
        presentation.condition = Condition::ziz3OreveOffline;
        presentation.title = "Ziz3 Oreve offline";
        presentation.detail = *renterd.lastErrorDescription;
        presentation.colorRole = ColorRole::red;
    } else if (presentation.isOperationInProgress) {
        presentation.state = State::backingUp;
        presentation.title = "Working";
        // The operation's sentence for the person when it has one, else its own description.
        presentation.detail = gate.customerVisibleDetail().value_or(gate.detail);
        presentation.colorRole = ColorRole::partialGreen;
        presentation.shape = Shape::halfBall;
    } else if (engine.isRunningBackup || engine.isInQueuedPayloadBuildStep ||
               engine.isPublishingPendingSnapshot || engine.isFinalizingSnapshot) {
        presentation.state = State::backingUp;
        presentation.title = "Backing up";
        presentation.detail = engine.isFinalizingSnapshot
                                  ? "Finalizing the backup and confirming seed recovery."
                              : engine.isInQueuedPayloadBuildStep || engine.isPublishingPendingSnapshot
                                  ? "Uploading to Ziz3 Oreve."
                                  : "Scanning protected items.";
        presentation.colorRole =
            renterd.lastErrorDescription || !renterd.isUploadReady() ? ColorRole::yellow : ColorRole::green;
        presentation.shape = Shape::halfBall;
        presentation.isOperationInProgress = true;
    } else if (hasBackupIssue(engine, renterd, internet)) {
        presentation.state = State::majorFault;
        presentation.condition = Condition::backupIssue;
        presentation.title = "Backup issue";
        presentation.detail = "Tessellarium could not finish the last backup. Try Scan now.";
        presentation.colorRole = ColorRole::red;
    } else if (sourceFolderCount == 0) {
        presentation.state = State::warning;
        presentation.title = "Nothing protected yet";
        presentation.detail = "Choose an item to protect.";
        presentation.colorRole = ColorRole::yellow;
    } else {
        presentation.state = State::healthy;
        presentation.title = "Protected";
        presentation.colorRole = ColorRole::green;
    }
    return presentation;
}

std::string TessellariumTrayStatusPresentation::protectionHealthMeaning(
    const TessellariumSourceProtectionPresentation& protection)
{
    using S = TessellariumSourceProtectionPresentation::State;
    const auto name = protection.weakestSourceName.value_or("An item");
    switch (protection.state) {
    case S::setupNeeded:
        return "Protection: Choose an item to protect.";
    case S::checking:
        return "Protection: Checking saved backups.";
    case S::current:
        return "Protection: All protected items are current.";
    case S::aging:
        return "Protection: " + name + " needs a backup soon.";
    case S::overdue:
        return "Protection: " + name + " is overdue.";
    case S::expired:
        return "Protection: " + name + " is out of date.";
    case S::neverProtected:
        return "Protection: " + name + " has no backup yet.";
    }
    return {};
}

Layer TessellariumTrayStatusPresentation::ziz3OreveActivityLayer(
    const RenterdLiveState& renterd, const TessellariumInternetUsageState& internet,
    const TessellariumTrayStatusPresentation& presentation)
{
    using L = Layer::LayerState;
    using C = Layer::ColorRole;
    const auto layer = [](L state, C color, double fill, bool active, std::string meaning) {
        return Layer{Layer::Role::ziz3OreveActivity, state, color, fill, active, std::move(meaning)};
    };
    const bool blocked = internet.blocksAutomaticTransfers();
    const bool satisfied = internet.pathStatus == TessellariumNetworkPathStatus::satisfied;
    const bool answering = renterd.isProcessRunning && renterd.isApiResponsive;
    if (presentation.isOperationInProgress) {
        const bool waiting = blocked || !answering || !renterd.isUploadReady();
        return layer(L::active, waiting ? C::yellow : C::teal, 0.58, true,
                     "Activity: " + presentation.title + (waiting ? ", waiting to continue." : "."));
    }
    if (presentation.isAutonomousBackupPaused)
        return layer(L::paused, C::yellow, 0.72, false, "Automatic backups: Paused.");
    if (blocked)
        return satisfied ? layer(L::idle, C::gray, 1, false, "Ziz3 Oreve: Paused by internet setting.")
                         : layer(L::majorFault, C::red, 1, false, "Ziz3 Oreve: Waiting for internet.");
    if (answering) {
        if (!renterd.isUploadReady())
            return layer(L::warning, C::yellow, renterd.isAwaitingUploadFinalization ? 0.58 : 0.45,
                         renterd.isAwaitingUploadFinalization, "Ziz3 Oreve: Preparing.");
        if (renterd.isAwaitingUploadFinalization)
            return layer(L::active, C::teal, std::clamp(renterd.networkUploadSpeedMegabitsPerSecond / 120, 0.38, 0.92),
                         true, "Ziz3 Oreve: Uploading at " + renterd.uploadSpeedText(tess::now()) + ".");
        using H = RenterdProtectedObjectHealthCondition;
        switch (renterd.protectedObjectHealthCondition()) {
        case H::notCalculated:
            return layer(L::warning, C::yellow, 0.58, false, "Ziz3 Oreve: Checking protection.");
        case H::healthy:
            return layer(L::healthy, C::green, 1, false, "Ziz3 Oreve: Connected.");
        case H::degraded:
            return layer(L::healthy, C::green, 1, false, "Ziz3 Oreve: Repairing protected data.");
        case H::incomplete:
            return layer(L::warning, C::yellow, 0.72, false, "Ziz3 Oreve: Protection repair is urgent.");
        case H::missing:
            return layer(L::majorFault, C::red, 1, false, "Ziz3 Oreve: Protected data is unavailable.");
        }
    }
    return renterd.lastErrorDescription ? layer(L::majorFault, C::red, 0.35, false, "Ziz3 Oreve: Offline.")
                                        : layer(L::warning, C::yellow, 0.35, false, "Ziz3 Oreve: Starting.");
}

Layer TessellariumTrayStatusPresentation::networkPermissionLayer(
    const TessellariumInternetUsageState& internet)
{
    const bool satisfied = internet.pathStatus == TessellariumNetworkPathStatus::satisfied;
    const bool allowed = !internet.blocksAutomaticTransfers();
    Layer layer;
    layer.role = Layer::Role::networkPermission;
    layer.fillFraction = 1;
    layer.state = !satisfied ? Layer::LayerState::majorFault
                  : allowed  ? Layer::LayerState::allowed
                  : internet.policy == TessellariumInternetUsagePolicy::paused
                      ? Layer::LayerState::paused
                      : Layer::LayerState::blockedMetered;
    layer.colorRole = allowed ? Layer::ColorRole::green : Layer::ColorRole::red;
    layer.meaning = satisfied ? "Internet: " + internet.shortStatusLabel() + "." : "Internet: Offline.";
    return layer;
}

std::vector<Layer> TessellariumTrayStatusPresentation::applyMajorFaultLayer(
    std::vector<Layer> layers, const TessellariumTrayStatusPresentation& presentation)
{
    if (presentation.state != State::majorFault)
        return layers;
    if (std::any_of(layers.begin(), layers.end(),
                    [](const Layer& layer) { return layer.state == Layer::LayerState::majorFault; }))
        return layers;
    for (auto& layer : layers)
        if (layer.role == Layer::Role::ziz3OreveActivity)
            layer = {Layer::Role::ziz3OreveActivity,
                     Layer::LayerState::majorFault,
                     Layer::ColorRole::red,
                     1,
                     false,
                     "Ziz3 Oreve: " + presentation.title + "."};
    return layers;
}

TessellariumConsumerActivityPresentation
TessellariumConsumerActivityPresentation::make(const TessellariumTrayStatusPresentation& tray)
{
    TessellariumConsumerActivityPresentation activity;
    activity.kind = tray.isOperationInProgress ? TessellariumConsumerActivityPresentation::Kind::maintenance
                                               : TessellariumConsumerActivityPresentation::Kind::idleHealthy;
    activity.colorRole = tray.colorRole;
    activity.title = tray.title;
    activity.detail = tray.detail;
    activity.isActive = tray.isOperationInProgress;
    return activity;
}

std::string TessellariumConsumerActivityPresentation::statusLine() const
{
    auto line = "Status: " + title;
    if (progressText && !progressText->empty())
        line += " \u00b7 " + *progressText;
    return line;
}

TessellariumTrayColor trayColor(Layer::ColorRole role)
{
    switch (role) {
    case Layer::ColorRole::green:
        return {74, 217, 107};
    case Layer::ColorRole::partialGreen:
        return {148, 199, 77};
    case Layer::ColorRole::yellow:
        return {245, 173, 56};
    case Layer::ColorRole::red:
        return {240, 51, 41};
    case Layer::ColorRole::teal:
        return {59, 214, 219};
    case Layer::ColorRole::gray:
        return {0.6196 * 255, 0.6196 * 255, 0.6196 * 255};
    }
    return {};
}

TessellariumTrayColor trayColor(TessellariumTrayStatusPresentation::ColorRole role, bool darkAppearance)
{
    using R = TessellariumTrayStatusPresentation::ColorRole;
    switch (role) {
    case R::yellow:
        return {245, 173, 56};
    case R::red:
        return {240, 51, 41};
    case R::green:
        return darkAppearance ? TessellariumTrayColor{74, 217, 107} : TessellariumTrayColor{14, 91, 38};
    case R::partialGreen:
        return darkAppearance ? TessellariumTrayColor{148, 199, 77} : TessellariumTrayColor{74, 93, 24};
    }
    return {};
}

bool isTransientNetworkFailureText(const std::string& text)
{
    std::string lower = text;
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    for (const char* phrase : {"network connection was lost", "internet connection appears to be offline",
                               "could not connect to the server", "cannot connect to host", "timed out",
                               "secure connection", "certificate"})
        if (lower.find(phrase) != std::string::npos)
            return true;
    return false;
}

} // namespace tess
